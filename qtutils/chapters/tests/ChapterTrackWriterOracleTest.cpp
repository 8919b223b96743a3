// A chapter or caption track that an adder put into an ffmpeg movie, swapped for the writer-built track
// over the same samples: ffprobe's chapters and the caption decoder's text stay as they were.

#include "qtutils/chapters/UQTUtilsChapterTrackWriter.h"

#include "qtutils/chapters/UQTUtilsChapterImport.h"
#include "qtutils/chapters/UQTUtilsChapterTracks.h"
#include "qtutils/chapters/tests/ChaptersOracleSupport.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include <QuickTime/Movies.h>

#include <cstdlib>
#include <memory>

using namespace chapters_test;

namespace {

using Block = std::unique_ptr<UInt8, decltype(&std::free)>;

// Replaces the last track of the file's movie atom, which must be the file's last atom, with `trak`.
void SwapLastTrack(const std::string& path, const UInt8* trak)
{
    std::vector<std::string> layout = Layout(path);
    ASSERT_FALSE(layout.empty());
    ASSERT_EQ(layout.back(), "moov");
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length);
    ASSERT_NE(block, nullptr);
    // The third argument is the buffer's capacity, here 4096 bytes more than the atom's length.
    CMovieAtomBuffer moov(block, length, length + 4096);
    const SInt32 last = moov.GetTrack(moov.CountTracks() - 1);
    // Offsets count from the start of the movie atom, whose own header sits at 0, so a real track
    // lies above 0.
    ASSERT_GT(last, 0);
    // The current length plus the whole new track is more than the replacement needs, because the
    // old track's bytes go away. The track is held as an offset, not a pointer, so it still holds
    // if the block moves here.
    moov.Reserve(moov.GetLength() + SInt32(LoadBE32(trak)));
    ASSERT_EQ(moov.ReplaceAtom(last, trak), noErr);
    Bytes file = ReadFile(path);
    // This uses the length read from the file, not the buffer's length, which the replacement may
    // have changed. The atom type four bytes in is checked before anything is cut off.
    const SInt64 at = SInt64(file.size()) - length;
    ASSERT_EQ(LoadBE32(&file[size_t(at) + 4]), FourCC("moov"));
    // Only the tail is rewritten. The bytes ahead of the movie atom keep their places, so the
    // sample offsets in all tracks stay valid.
    file.resize(size_t(at));
    file.insert(file.end(), moov.GetBlock(), moov.GetBlock() + moov.GetLength());
    WriteFile(path, file);
}

// What the swap needs from the adder's last track: its ID, size, time scales and first sample offset.
struct AddedTrack {
    SInt32 trackID = 0;
    int width = 0, height = 0;
    TimeScale movieScale = 0, mediaScale = 0;
    // Stays -1 when no sample could be read; both tests stop on a negative value.
    SInt64 base = -1;
};

// Relies on the adder having put its track last. A movie atom that can't be read gives the
// defaults, with base at -1.
AddedTrack ReadAddedTrack(const std::string& path, OSType handler)
{
    AddedTrack t;
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length);
    if (!block)
        return t;
    CMovieAtomBuffer moov(block, length, length);
    const SInt32 trak = moov.GetTrack(moov.CountTracks() - 1);
    const SInt32 tkhd = moov.FindChild(trak, FourCC("tkhd"), 0);
    const SInt32 mdia = moov.FindChild(trak, FourCC("mdia"), 0);
    const SInt32 mdhd = moov.FindChild(mdia, FourCC("mdhd"), 0);
    const SInt32 mvhd = moov.FindChild(0, FourCC("mvhd"), 0);
    // In a version 0 'tkhd' the ID follows the 8-byte atom header, version and flags, and two
    // 4-byte dates: 8 + 4 + 4 + 4 = 20.
    t.trackID = SInt32(moov.Read32(tkhd + 20));
    // Width and height are 16.16 fixed point, so the shift keeps the whole pixels: 0x02D00000
    // gives 720.
    t.width = int(moov.Read32(tkhd + 84) >> 16);
    t.height = int(moov.Read32(tkhd + 88) >> 16);
    t.movieScale = TimeScale(moov.Read32(mvhd + 20));
    t.mediaScale = TimeScale(moov.Read32(mdhd + 20));
    std::vector<UQTUtils::TrackSampleRecord> samples;
    // The first sample's file offset becomes the base for the rebuilt references, which must point
    // at the bytes the adder already wrote.
    if (UQTUtils::ReadTrackSamples(moov.GetBlock() + trak, handler, samples) && !samples.empty())
        t.base = samples[0].offset;
    return t;
}

class ChapterTrackWriterOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_EQ(EnterMovies(), noErr);
        mFolder = TempFolder();
        ASSERT_FALSE(mFolder.empty());
        const std::string source = Fixture("chapters-av.mov", kVideoAudio);
        ASSERT_FALSE(source.empty());
        // The tests edit the movie in place, so each works on its own copy and the fixture stays
        // as it was made.
        mPath = CopyTo(source, mFolder, "movie.mov");
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, when no folder was made and the name is still
        // empty.
        if (!mFolder.empty())
            std::system(("rm -rf " + ShellQuote(mFolder)).c_str());
    }
    std::string mFolder, mPath;
};

}   // namespace

TEST_F(ChapterTrackWriterOracle, SwappedChapterTrackKeepsTheChapters)
{
    std::vector<ChapterMarkersSample> markers = {Marker(0, "Opening"), Marker(135000, "Middle"), Marker(270000, "End")};
    // No later marker ends the last chapter, so it gets its own length: 270000 + 90000 is 360000,
    // or 4 s at 90000 units a second.
    markers[2].duration = 90000;
    ASSERT_EQ(UQTUtils::AddChapterTrack(TFSSpec(mPath.c_str()), markers), 0);
    const std::vector<ProbedChapter> before = ProbeChapters(mPath);
    ASSERT_EQ(before.size(), 3u);

    const AddedTrack added = ReadAddedTrack(mPath, FourCC("text"));
    ASSERT_GE(added.base, 0);
    std::vector<UQTUtils::SampleReference> refs;
    SInt32 dataLength = 0;
    // Called for the references it fills in. The returned bytes are not written to the file, since
    // the swapped track points at the adder's samples from the same base.
    Block data(UQTUtils::MakeChapterSampleData(markers, added.base, added.mediaScale, refs, dataLength), &std::free);
    ASSERT_NE(data, nullptr);
    SInt32 length = 0;
    // The adder's track ID is kept because the 'chap' reference in another track names the chapter
    // track by ID; a new ID would leave it pointing at nothing.
    Block trak(
        UQTUtils::MakeChapterTrackAtomWithWriter(refs, 0, 0, added.movieScale, added.mediaScale, added.trackID, length),
        &std::free);
    ASSERT_NE(trak, nullptr);
    SwapLastTrack(mPath, trak.get());

    const std::vector<ProbedChapter> after = ProbeChapters(mPath);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].title, before[i].title);
        EXPECT_NEAR(after[i].start, before[i].start, kOneTick);
        EXPECT_NEAR(after[i].end, before[i].end, kOneTick);
    }
    // Equal lists alone would not show that the titles were right to begin with, so one is pinned
    // to its text.
    EXPECT_EQ(after[1].title, "Middle");
}

TEST_F(ChapterTrackWriterOracle, SwappedCaptionTrackKeepsTheText)
{
    const std::vector<ClosedCaptionSample> captions = {Caption(90000, PopOnHI()), Caption(270000, EraseDisplayed())};
    ASSERT_EQ(UQTUtils::AddClosedCaptionTrack(TFSSpec(mPath.c_str()), captions), 0);
    const std::string before = CaptionsAsSrt(mPath);
    // Without this check, two empty decodings would compare equal at the end and the test would
    // prove nothing.
    ASSERT_NE(before.find("HI"), std::string::npos) << before;

    const AddedTrack added = ReadAddedTrack(mPath, FourCC("clcp"));
    ASSERT_GE(added.base, 0);
    std::vector<UQTUtils::SampleReference> refs;
    SInt32 dataLength = 0;
    Block data(UQTUtils::MakeCaptionSampleData(captions, added.base, added.mediaScale, refs, dataLength), &std::free);
    ASSERT_NE(data, nullptr);
    SInt32 length = 0;
    // Unlike the chapter track, which is built with 0 by 0, this one takes over the size read from
    // the adder's 'tkhd'.
    Block trak(UQTUtils::MakeCaptionTrackAtomWithWriter(refs, added.width, added.height, added.movieScale,
                                                        added.mediaScale, added.trackID, length),
               &std::free);
    ASSERT_NE(trak, nullptr);
    SwapLastTrack(mPath, trak.get());
    // The whole text is compared, so the caption times must match as well as the words.
    EXPECT_EQ(CaptionsAsSrt(mPath), before);
}
