/*
 * Runs QuickTime media reads and direct data-handler writes on temporary files while the recording
 * 'alis' handler is installed, then compares its log with the bytes on disk. The log gives
 * selectors in order, file positions, sizes and the paths that aliases name. A second test checks
 * that the override goes away with its object and that an armed failure hits a single call. The
 * recorder has to exist before a data handler is opened, because it sees only calls made through
 * its own instances.
 */
#include <QuickTimeTesting/TRecordingAliasHandler.h>

#include "TempFolderTest.h"

#include <QuickTime/Movies.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class RecordingAliasTest : public TempFolderTest {
protected:
    // Makes an alias to a file that must already exist, since FSPathMakeRef fails on a missing
    // one. The caller owns the handle and disposes of it.
    static Handle Alias(const std::string& path)
    {
        FSRef ref;
        EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
        AliasHandle alias = nullptr;
        EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
        return reinterpret_cast<Handle>(alias);
    }
};

TEST_F(RecordingAliasTest, SeesTheMovieReadsAndEveryWrite)
{
    TRecordingAliasHandler recorder;
    ASSERT_TRUE(recorder.Installed());
    std::vector<UInt8> bytes(300000);
    // The pattern repeats after 256 bytes, and 2000 is not a multiple of that, so reading a
    // neighbouring sample by mistake gives different bytes.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = UInt8(i * 31);
    const std::string path = Write("media.bin", bytes);
    Handle alias = Alias(path);
    Movie movie = NewMovie(0);
    Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0), FourCC("soun"), 1000, alias, FourCC("alis"));
    Handle desc = NewHandleClear(sizeof(SoundDescription));
    reinterpret_cast<SoundDescription*>(*desc)->descSize = sizeof(SoundDescription);
    // Describes 100 samples of 2000 bytes, each lasting 1, from byte 1000 on. They end at 201000,
    // inside the 300000-byte file.
    ASSERT_EQ(AddMediaSampleReference(media, 1000, 200000, 1, desc, 100, 0, nullptr), noErr);
    std::vector<UInt8> buf(2000);
    // With a duration of 1 per sample, time 5 is the sample with index 5, which starts at 1000 + 5
    // * 2000 = 11000.
    ASSERT_EQ(GetMediaSample2(media, buf.data(), 2000, nullptr, 5, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                              nullptr, nullptr),
              noErr);
    EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + 1000 + 5 * 2000, 2000), 0);
    const auto setRefs = recorder.Calls(kDataHSetDataRefSelect);
    ASSERT_EQ(setRefs.size(), 1u);
    EXPECT_EQ(setRefs[0].path, path);
    const auto reads = recorder.Calls(kDataHScheduleData64Select);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 1000 + 5 * 2000);   // the window starts at the first sample read
    EXPECT_EQ(reads[0].result, noErr);
    DisposeMovie(movie);
    // Disposing of the movie closes the media's data handler, which is logged too. The alias stays
    // the test's own and is used again below.
    EXPECT_EQ(recorder.Calls(kComponentCloseSelect).size(), 1u);

    // Writes, and a re-target by CloseForWrite, SetDataRef, OpenForWrite.
    recorder.Clear();
    // The file is written empty first because an alias can only be made to something that exists.
    const std::string other = Write("other.bin", {});
    Handle otherAlias = Alias(other);
    DataHandler dh = nullptr;
    ASSERT_EQ(OpenADataHandler(alias, FourCC("alis"), nullptr, 0, nullptr, 0, &dh), noErr);
    ASSERT_EQ(DataHCreateFileWithFlags(dh, FourCC("KINO"), true, 0), noErr);
    ASSERT_EQ(DataHOpenForWrite(dh), noErr);
    char first[] = "first";
    // The low word comes first in this wide, so {4096, 0} means position 4096.
    const wide at{4096, 0};
    ASSERT_EQ(DataHWrite64(dh, first, &at, 5, nullptr, nullptr), noErr);
    ASSERT_EQ(DataHCloseForWrite(dh), noErr);
    ASSERT_EQ(DataHSetDataRef(dh, otherAlias), noErr);
    ASSERT_EQ(DataHOpenForWrite(dh), noErr);
    char second[] = "second";
    ASSERT_EQ(DataHWrite(dh, second, 0, 6, nullptr, nullptr), noErr);
    ASSERT_EQ(DataHCloseForWrite(dh), noErr);
    CloseComponent(dh);
    // The file held 300000 bytes before. The tail is exactly "first" only because the create call,
    // told to delete the existing file, replaced it; otherwise old bytes would follow.
    EXPECT_EQ(Read(path).substr(4096), "first");
    EXPECT_EQ(Read(other), "second");
    std::vector<SInt16> order;
    for (const RecordedDataCall& c : recorder.Calls())
        order.push_back(c.selector);
    // The first two entries both come from OpenADataHandler, which opens the component and then
    // sets its data reference.
    EXPECT_EQ(order, (std::vector<SInt16>{kComponentOpenSelect, kDataHSetDataRefSelect, kDataHCreateFileWithFlagsSelect,
                                          kDataHOpenForWriteSelect, kDataHWrite64Select, kDataHCloseForWriteSelect,
                                          kDataHSetDataRefSelect, kDataHOpenForWriteSelect, kDataHWriteSelect,
                                          kDataHCloseForWriteSelect, kComponentCloseSelect}));
    // The second write went through DataHWrite, which has its own selector, so just the 64-bit one
    // is found here.
    const auto writes = recorder.Calls(kDataHWrite64Select);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 4096);
    EXPECT_EQ(writes[0].size, 5);
    EXPECT_EQ(recorder.Calls(kDataHSetDataRefSelect).back().path, other);
    DisposeHandle(desc);
    DisposeHandle(alias);
    DisposeHandle(otherAlias);
}

TEST_F(RecordingAliasTest, UninstallsAndTheFailureSwitchAnswersOnce)
{
    {
        TRecordingAliasHandler recorder;
        ASSERT_TRUE(recorder.Installed());
        TRecordingAliasHandler second;   // one at a time
        EXPECT_FALSE(second.Installed());
    }
    // Zero fields and masks act as wildcards, so this counts 'alis' handlers of any maker; a
    // leftover override would make it 2.
    ComponentDescription looking{DataHandlerType, FourCC("alis"), 0, 0, 0};
    EXPECT_EQ(CountComponents(&looking), 1);   // the built-in handler is back on its own

    TFailNextMovieCall(kTMovieFailSampleTable, -108);
    QTMutableSampleTableRef table = nullptr;
    // The first call uses up the armed error, and the identical call after it must succeed.
    EXPECT_EQ(QTSampleTableCreateMutable(nullptr, 600, nullptr, &table), -108);
    ASSERT_EQ(QTSampleTableCreateMutable(nullptr, 600, nullptr, &table), noErr);
    QTSampleTableRelease(table);
    Movie movie = NewMovie(0);
    Track track = NewMovieTrack(movie, 0, 0, 0);
    TFailNextMovieCall(kTMovieFailEdits, -2033);
    EXPECT_EQ(InsertEmptyTrackSegment(track, 0, 100), -2033);
    EXPECT_EQ(InsertEmptyTrackSegment(track, 0, 100), noErr);
    DisposeMovie(movie);
}

}  // namespace
