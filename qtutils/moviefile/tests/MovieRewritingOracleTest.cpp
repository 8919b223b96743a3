// The in-place patches, the metadata copy and the M4A conversion on ffmpeg movies, checked by ffprobe,
// ffmpeg's frame hashes and AtomicParsley.

#include "qtutils/metadata/CMetaItemList.h"
#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MetaDataCopy.h"
#include "qtutils/moviefile/MovieFilePatches.h"
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/moviefile/tests/MovieBuilders.h"

#include "foundation/CBigFile.h"
#include "parsers/h264/AVCFraming.h"
#include "parsers/h264/AVCParameterSetWriters.h"
#include "parsers/h264/AVCStreamInfo.h"

#include <CarbonCore/Files.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace moviefile_test;

namespace {

// The %s takes the frame size. setsar=0 leaves the sample aspect ratio undefined, so an aspect
// that ffprobe reports after a patch does not come from the encoder. Video is the first input and
// sound the second, which gives them streams 0 and 1; the packet filters and the GetTrack(0) check
// below rely on that order.
const char* const kVideo = "-f lavfi -i testsrc=duration=1:size=%s:rate=25 -f lavfi -i sine=duration=1 -vf setsar=0 "
                           "-pix_fmt yuv420p -c:v libx264 -c:a aac";

// The expanded arguments must fit in 511 characters, because snprintf cuts off the rest without an
// error. A size such as "720x576" leaves ample room.
std::string VideoArgs(const char* size)
{
    char args[512];
    std::snprintf(args, sizeof args, kVideo, size);
    return args;
}

class MovieRewritingOracle : public testing::Test {
protected:
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
    // count on both programs and on the private folder.
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(mFolder.Ok());
    }
    // A copy of an ffmpeg fixture in the private folder.
    std::string Fixture(const std::string& name, const std::string& args)
    {
        // The patches write in place, so they get a copy and the source in the fixture folder
        // keeps its bytes. A second call with the same name overwrites the patched copy with an
        // unpatched one, which the loops over several cases need.
        const std::string source = FixtureFolder() + "/" + name;
        EXPECT_TRUE(MakeFixture(source, args)) << name;
        const std::string copy = mFolder / name;
        WriteBytes(copy, ReadBytes(source));
        return copy;
    }
    // With countFrames set, ffprobe reads the stream through and fills nb_read_frames; a test that
    // compares frame counts has to ask for it. A failed probe is recorded as a test failure, but
    // the value is still returned and the test goes on.
    TJsonValue Probe(const std::string& path, bool countFrames = false)
    {
        TJsonValue probe;
        TProbeOptions options;
        options.countFrames = countFrames;
        EXPECT_TRUE(FFprobe(path, options, &probe)) << path;
        return probe;
    }
    TempFolder mFolder;
};

// The index counts streams of the given kind, not positions in the file: it is decremented only
// when the kind matches. For index 1 the first video stream compares 1 with 0 and the second
// compares 0 with 0 and is returned. The result refers into probe, so a temporary probe may be
// used only within the same full expression. Without a match a static empty value is returned.
const TJsonValue& StreamOf(const TJsonValue& probe, const std::string& kind, int index = 0)
{
    static const TJsonValue none;
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == kind && index-- == 0)
            return s;
    return none;
}

// Returns the raw 16.16 fixed-point width from the track header of the first track with this
// handler. 0xFFFFFFFF means that no movie atom or no such track was found; 0 could not serve for
// that, as it is the width expected of a sound track.
UInt32 TrackWidth(const std::string& path, OSType handler)
{
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length);
    if (block == nullptr)
        return 0xFFFFFFFF;
    CMovieAtomBuffer editor(block, length, length + 4096);
    for (SInt32 i = 0; editor.GetTrack(i) >= 0; ++i) {
        const SInt32 track = editor.GetTrack(i);
        // In a version 0 header the width follows 8 bytes of atom header, 40 bytes of fields and
        // the 36-byte matrix, hence 84.
        if (editor.GetTrackHandlerType(track) == handler)
            return editor.Read32(editor.FindChild(track, FourCC("tkhd"), 0) + 84);
    }
    return 0xFFFFFFFF;
}

// The width follows from height times 16/9. 576 gives exactly 1024. 480 gives 853.33, for which
// 852 is expected, and 852:480 reduces to the 71:40 that ffprobe must report.
TEST_F(MovieRewritingOracle, DisplayAspectRatioWidths)
{
    const struct {
        const char* size;
        UInt32 width;
        const char* dar;
    } cases[] = {{"720x576", 1024, "16:9"}, {"640x480", 852, "71:40"}};
    for (const auto& c : cases) {
        const std::string path = Fixture(std::string("dar") + c.size + ".mp4", VideoArgs(c.size));
        const std::vector<std::string> frames = FrameMD5(path);
        ASSERT_EQ(UQTUtils::ApplyQTDisplayAspectRatio(TFSSpec(path.c_str()), 16.0 / 9), 0);
        // Track header widths are 16.16 fixed point, so 1024 pixels are stored as 1024 << 16.
        EXPECT_EQ(TrackWidth(path, FourCC("vide")), c.width << 16) << c.size;
        EXPECT_EQ(TrackWidth(path, FourCC("soun")), 0u) << c.size;
        const TJsonValue probe = Probe(path);
        EXPECT_EQ(StreamOf(probe, "video")["display_aspect_ratio"].text, c.dar) << c.size;
        // The frame hashes were taken before the patch; equal hashes show that the new shape left
        // the media alone.
        EXPECT_EQ(FrameMD5(path), frames);
    }
}

// The argument is pixel height over pixel width, while ffprobe prints width to height. The
// expected ratios are therefore reciprocals: 11/12 becomes 12:11 and 0.7 becomes 10:7.
TEST_F(MovieRewritingOracle, PixelAspectInTheSequenceParameterSet)
{
    const struct {
        double aspect;
        const char* sar;
    } cases[] = {{11.0 / 12, "12:11"}, {0.7, "10:7"}};
    for (const auto& c : cases) {
        const std::string path = Fixture("par720x576.mp4", VideoArgs("720x576"));
        const std::vector<std::string> frames = FrameMD5(path);
        const long long count = StreamOf(Probe(path, true), "video")["nb_read_frames"].Int();
        // Without this, a file in which no frame can be read would pass the later comparison as 0
        // equals 0.
        ASSERT_GT(count, 0);
        ASSERT_EQ(UQTUtils::ApplyAVCPixelAspectRatio(TFSSpec(path.c_str()), c.aspect), 0) << c.sar;
        const TJsonValue probe = Probe(path, true);
        EXPECT_EQ(StreamOf(probe, "video")["sample_aspect_ratio"].text, c.sar);
        EXPECT_EQ(StreamOf(probe, "video")["nb_read_frames"].Int(), count);
        EXPECT_EQ(FrameMD5(path), frames);
        // The order of the redirections matters: stderr goes to the captured pipe first, then
        // stdout is dropped. The empty string therefore means that ffprobe read the packets
        // without reporting an error.
        EXPECT_EQ(RunCapture("ffprobe -v error -show_packets " + ShellQuote(path) + " 2>&1 >/dev/null"), "");
    }
}

// The last atom of an ffmpeg .mp4, its movie atom, in an editor; the file rebuilt around the edit.
struct LastMovieAtom {
    explicit LastMovieAtom(const std::string& path) : file(ReadBytes(path))
    {
        // Steps from atom to atom by the 32-bit size. A size below 8, which includes the special
        // values 0 and 1, ends the walk, as it could not be stepped over this way. If there are
        // several movie atoms, the last one counts.
        for (size_t a = 0; a + 8 <= file.size() && LoadBE32(file.data() + a) >= 8; a += LoadBE32(file.data() + a))
            if (LoadBE32(file.data() + a + 4) == FourCC("moov"))
                at = SInt64(a);
        if (at < 0)
            return;
        // The length runs to the end of the file, not to the end of the atom, so this is right
        // only while nothing follows the movie atom.
        const SInt32 length = SInt32(file.size() - size_t(at));
        // The 4096 spare bytes give edits room to grow the atom, and the editor is told of them as
        // its capacity.
        UInt8* block = static_cast<UInt8*>(std::calloc(1, size_t(length) + 4096));
        std::memcpy(block, file.data() + at, size_t(length));
        editor = std::make_unique<CMovieAtomBuffer>(block, length, length + 4096);
    }
    // The bytes in front of the movie atom are copied unchanged, so media data there keeps its
    // file offsets however much the atom grows. Needs a movie atom to have been found: with at
    // still -1 there is no editor.
    Bytes Rebuilt() const
    {
        Bytes out(file.begin(), file.begin() + at);
        out.insert(out.end(), editor->GetBlock(), editor->GetBlock() + editor->GetLength());
        return out;
    }
    Bytes file;
    // Stays -1 when the file has no movie atom; the tests check it before they touch the editor.
    SInt64 at = -1;
    std::unique_ptr<CMovieAtomBuffer> editor;
};

// The file with its H.264 configuration rebuilt without VUI parameters; the movie atom is last.
TEST_F(MovieRewritingOracle, SequenceParameterSetWithoutVUIIsRefused)
{
    const std::string path = Fixture("novui.mp4", VideoArgs("320x240"));
    LastMovieAtom movie(path);
    ASSERT_GT(movie.at, 0);
    CMovieAtomBuffer& editor = *movie.editor;
    SInt32 description = -1;
    for (SInt32 i = 0; editor.GetTrack(i) >= 0; ++i)
        if (editor.GetTrackHandlerType(editor.GetTrack(i)) == FourCC("vide"))
            description = editor.GetSampleDescription(editor.GetTrack(i), 0);
    ASSERT_GT(description, 0);
    const UInt8* d = editor.GetBlock() + description;
    // The fixed part of a video sample description is 86 bytes. The first extension atom follows
    // with its size at 86, its type at 90 and its payload at 94, so the payload is t - 8 bytes
    // long.
    ASSERT_EQ(LoadBE32(d + 90), FourCC("avcC"));
    const SInt32 t = SInt32(LoadBE32(d + 86));
    std::vector<uint8_t> annexB(4096);
    const int32_t n = AVCConfigToAnnexB(d + 94, t - 8, annexB.data(), 4096);
    auto info = std::make_unique<AVCStreamInfo>();
    std::memset(info.get(), 0, sizeof *info);
    ASSERT_GT(n, 0);
    ASSERT_EQ(ParseAVCStreamInfo(annexB.data(), int32_t(annexB.size()), info.get()), 0);
    // Makes sure that the flag was set to begin with, so that clearing it really takes something
    // out of the file.
    ASSERT_EQ(info->sps.vui_parameters_present_flag, 1);
    info->sps.vui_parameters_present_flag = 0;
    std::vector<uint8_t> record(4096);
    const int32_t l = MakeAVCConfigRecord(info.get(), record.data(), 4096);
    ASSERT_GT(l, 0);
    const SInt32 size = SInt32(LoadBE32(d));
    // The new description is the fixed 86 bytes, the new avcC and whatever followed the old one,
    // from 86 + t up to the old size. The leading size field is copied from the old description
    // and has to be corrected once the total is known.
    Bytes rebuilt(d, d + 86);
    Bytes avcC = Atom(FourCC("avcC"), {Bytes(record.begin(), record.begin() + l)});
    rebuilt.insert(rebuilt.end(), avcC.begin(), avcC.end());
    rebuilt.insert(rebuilt.end(), d + 86 + t, d + size);
    StoreBE32(rebuilt.data(), UInt32(rebuilt.size()));
    ASSERT_EQ(editor.ReplaceAtom(description, rebuilt.data()), 0);
    const Bytes file = movie.Rebuilt();
    WriteBytes(path, file);
    // The rebuilt file must still be readable as H.264; otherwise the refusal below could be due
    // to a broken file instead of the absent VUI.
    EXPECT_EQ(StreamOf(Probe(path), "video")["codec_name"].text, "h264");
    EXPECT_EQ(UQTUtils::ApplyAVCPixelAspectRatio(TFSSpec(path.c_str()), 11.0 / 12), -208);
    // A refusal must leave the file as it was, byte for byte.
    EXPECT_EQ(ReadBytes(path), file);
}

// One picture source is mapped twice, as MPEG-4 and then as H.264 Main. The patch must find the
// H.264 track although it is not the first video track, and both tracks must keep their frame
// counts.
TEST_F(MovieRewritingOracle, ProfilePatchOnTheSecondVideoTrack)
{
    const std::string path =
        Fixture("profile.mov", "-f lavfi -i testsrc=duration=1:size=320x240:rate=25 -map 0:v -map 0:v -pix_fmt yuv420p "
                               "-c:v:0 mpeg4 -c:v:1 libx264 -profile:v:1 main");
    const TJsonValue before = Probe(path, true);
    ASSERT_EQ(StreamOf(before, "video", 1)["profile"].text, "Main");
    const long long count = StreamOf(before, "video", 1)["nb_read_frames"].Int();
    ASSERT_EQ(UQTUtils::PatchAVCProfile(TFSSpec(path.c_str())), 0);
    const TJsonValue after = Probe(path, true);
    const TJsonValue& avc = StreamOf(after, "video", 1);
    // ffprobe gives this name to profile 66 when the constraint_set1 flag is set; 0xE0, checked
    // below, sets the first three constraint flags.
    EXPECT_EQ(avc["profile"].text, "Constrained Baseline");
    EXPECT_EQ(avc["level"].Int(), 13);
    EXPECT_EQ(avc["nb_read_frames"].Int(), count);
    EXPECT_EQ(StreamOf(after, "video", 0)["nb_read_frames"].Int(),
              StreamOf(before, "video", 0)["nb_read_frames"].Int());
    const auto descriptions = FileSampleDescriptions(path);
    ASSERT_EQ(descriptions.size(), 2u);
    for (const auto& d : descriptions) {
        ASSERT_GE(d.bytes.size(), 20u);
        // Offset 16 holds the version and revision words of the description, both expected to be
        // zero in both tracks.
        EXPECT_EQ(LoadBE32(d.bytes.data() + 16), 0u);
    }
    // The avcC payload starts at 94 with its version byte, followed by profile, compatibility
    // flags and level at 95, 96 and 97. Level 13 stands for 1.3.
    EXPECT_EQ(descriptions[1].bytes[95], 66);
    EXPECT_EQ(descriptions[1].bytes[96], 0xE0);
    EXPECT_EQ(descriptions[1].bytes[97], 13);
}

TEST_F(MovieRewritingOracle, CleanApertureInFrontOfTheTerminator)
{
    const std::string path = Fixture("clap.mp4", VideoArgs("720x480"));
    // The description gets a 4-byte zero terminator; the movie atom is the file's last atom.
    LastMovieAtom movie(path);
    ASSERT_GT(movie.at, 0);
    CMovieAtomBuffer& editor = *movie.editor;
    const SInt32 description = editor.GetSampleDescription(editor.GetTrack(0), 0);
    // The description above was taken from track 0, so that track has to be the video track.
    ASSERT_EQ(editor.GetTrackHandlerType(editor.GetTrack(0)), FourCC("vide"));
    const UInt8* d = editor.GetBlock() + description;
    Bytes terminated(d, d + LoadBE32(d));
    terminated.insert(terminated.end(), 4, 0);
    StoreBE32(terminated.data(), UInt32(terminated.size()));
    ASSERT_EQ(editor.ReplaceAtom(description, terminated.data()), 0);
    const Bytes file = movie.Rebuilt();
    WriteBytes(path, file);
    const long long count = StreamOf(Probe(path, true), "video")["nb_read_frames"].Int();

    // 800 is wider than the 720 stored pixels, so the aperture is refused and the file must stay
    // as it is.
    EXPECT_EQ(UQTUtils::ApplyCleanAperture(TFSSpec(path.c_str()), 800, 480), -208);
    EXPECT_EQ(ReadBytes(path), file);
    ASSERT_EQ(UQTUtils::ApplyCleanAperture(TFSSpec(path.c_str()), 704, 480), 0);
    const auto descriptions = FileSampleDescriptions(path);
    ASSERT_FALSE(descriptions.empty());
    const Bytes& out = descriptions[0].bytes;
    // The added clap atom takes 40 bytes: an 8-byte header and eight 32-bit numbers.
    ASSERT_EQ(out.size(), terminated.size() + 40);
    // Four fractions, each a numerator and a denominator: width 704/1, height 480/1 and two
    // offsets of 0/1, which keep the aperture centred.
    const Bytes clap = Atom(FourCC("clap"), {U32(704), U32(1), U32(480), U32(1), U32(0), U32(1), U32(0), U32(1)});
    // The last 44 bytes are the 40 of clap and then the 4 of the terminator. An atom appended
    // behind the terminator would be missed by a reader that stops at the zero.
    EXPECT_EQ(Bytes(out.end() - 44, out.end() - 4), clap);
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0));
    // The comparison starts at byte 4 because the size field in front has grown by 40; the rest of
    // the old description must be unchanged.
    EXPECT_EQ(Bytes(out.begin() + 4, out.end() - 44), Bytes(terminated.begin() + 4, terminated.end() - 4));

    if (HaveProgram("AtomicParsley")) {
        const auto tree = AtomicParsleyTree(path);
        bool taptBehindHeader = false;
        for (size_t i = 1; i < tree.size(); ++i)
            if (tree[i].type == "tapt" && tree[i - 1].type == "tkhd" && tree[i].depth == tree[i - 1].depth)
                taptBehindHeader = tree[i].size == 68;
        EXPECT_TRUE(taptBehindHeader);
    }
    EXPECT_EQ(StreamOf(Probe(path, true), "video")["nb_read_frames"].Int(), count);
}

// Takes over the caller's reference and releases it, which suits the results of the Copy methods;
// s must not be null. Text that does not fit in 1024 bytes of UTF-8 with its terminator comes back
// as an empty string, since the buffer starts out empty.
std::string Text(CFStringRef s)
{
    char buffer[1024] = "";
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(s);
    return buffer;
}

// The block's leading size field tells how many bytes go into *atom, and the block is then freed.
// The list is handed a pointer into *atom, so the caller keeps that buffer in place while it uses
// the list. Returns null when the file yields no metadata.
std::unique_ptr<CMetaItemList> ListOf(const std::string& path, Bytes* atom)
{
    UInt8* block = UQTUtils::GetMetaData(TFSSpec(path.c_str()));
    if (block == nullptr)
        return nullptr;
    atom->assign(block, block + LoadBE32(block));
    std::free(block);
    return std::make_unique<CMetaItemList>(atom->data(), long(atom->size()), false);
}

TEST_F(MovieRewritingOracle, TagsOfOtherWritersReadBack)
{
    if (!HaveProgram("AtomicParsley"))
        GTEST_SKIP() << "AtomicParsley is not installed";
    const std::string cover = mFolder / "cover.png";
    // The echo runs only if ffmpeg succeeds, so "ok" stands in for an exit status.
    ASSERT_EQ(RunCapture("ffmpeg -v error -y -f lavfi -i color=red:size=16x16 -frames:v 1 " + ShellQuote(cover) +
                         " && echo ok"),
              "ok\n");
    const Bytes png = ReadBytes(cover);
    const std::string tagged = Fixture("tagged.mp4", VideoArgs("320x240"));
    int status = -1;
    RunCapture("AtomicParsley " + ShellQuote(tagged) +
                   " --title 'A title' --TVShowName 'The show' --TVSeasonNum 3 --artwork " + ShellQuote(cover) +
                   " --rDNSatom ' 00000A00' name=iTunNORM domain=com.apple.iTunes --overWrite >/dev/null",
               &status);
    ASSERT_EQ(status, 0);
    Bytes atom;
    auto list = ListOf(tagged, &atom);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->IsValid());
    EXPECT_EQ(Text(list->CopyTitle()), "A title");
    EXPECT_EQ(Text(list->CopyTVShow()), "The show");
    EXPECT_EQ(list->GetTVSeason(), 3);
    // The leading space belongs to the value and must survive the reading.
    EXPECT_EQ(Text(list->CopyNormalization()), " 00000A00");
    long length = 0;
    OSType kind = 0;
    const UInt8* picture = list->GetCoverArt(&length, &kind);
    ASSERT_NE(picture, nullptr);
    // The bytes 50 4E 47 00 spell "PNG" followed by a zero.
    EXPECT_EQ(kind, 0x504E4700u);
    EXPECT_EQ(Bytes(picture, picture + length), png);

    const std::string titled = mFolder / "titled.mp4";
    ASSERT_TRUE(MakeFixture(titled, VideoArgs("320x240") + " -metadata title=Elsewhere -metadata artist=Someone"));
    // This refills atom, whose earlier bytes were given to the first list, so neither list nor
    // picture is used from here on.
    auto other = ListOf(titled, &atom);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Text(other->CopyTitle()), "Elsewhere");
    EXPECT_EQ(Text(other->CopyArtist()), "Someone");
}

// Keeps the packet lines of streams 0 and 1. That drops the header lines, which start with '#',
// and the picture stream that a cover adds, so the result can be compared before and after
// tagging.
std::vector<std::string> MediaPackets(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& line : FrameMD5(path))
        if (line.rfind("0,", 0) == 0 || line.rfind("1,", 0) == 0)
            out.push_back(line);
    return out;
}

TEST_F(MovieRewritingOracle, OurListReadByOtherReaders)
{
    const std::string cover = mFolder / "cover.png";
    ASSERT_EQ(RunCapture("ffmpeg -v error -y -f lavfi -i color=blue:size=24x24 -frames:v 1 " + ShellQuote(cover) +
                         " && echo ok"),
              "ok\n");
    const Bytes png = ReadBytes(cover);
    CMetaItemList list;
    list.SetMediaKind(10);
    list.SetTitle(CFSTR("Our title"));
    list.SetArtist(CFSTR("Our artist"));
    list.SetTVShow(CFSTR("Our show"));
    list.SetTVSeason(4);
    list.SetTVEpisode(7);
    list.SetCoverArt(png.data(), long(png.size()));
    list.SetNormalization(CFSTR(" 00000100 00000200"));
    MetaMovieInfo info{1000,      CFSTR("1:720p"), true,         CFSTR(""), CFSTR(""), CFSTR("Ann\nBob"),
                       CFSTR(""), CFSTR(""),       CFSTR("Dee"), CFSTR(""), CFSTR(""), CFSTR("Studio")};
    list.SetMovieInfo(info);
    long size = 0;
    const UInt8* meta = list.GetMetaAtom(&size);
    ASSERT_NE(meta, nullptr);

    const std::string path = Fixture("ours.mp4", VideoArgs("320x240"));
    const std::vector<std::string> frames = MediaPackets(path);
    ASSERT_EQ(UQTUtils::AddMetaData(TFSSpec(path.c_str()), reinterpret_cast<const QT64AtomHeader*>(meta)), 0);
    // The cover shows up as a third, attached-picture stream; the media streams stay as they were.
    EXPECT_EQ(MediaPackets(path), frames);
    // Taken as a copy, because the probe it comes from is a temporary that is gone after this
    // statement.
    const TJsonValue tags = Probe(path)["format"]["tags"];
    EXPECT_EQ(tags["title"].text, "Our title");
    EXPECT_EQ(tags["artist"].text, "Our artist");
    EXPECT_EQ(tags["show"].text, "Our show");
    EXPECT_EQ(tags["season_number"].text, "4");
    EXPECT_EQ(tags["episode_sort"].text, "7");
    EXPECT_EQ(tags["media_type"].text, "10");
    Bytes back;
    auto read = ListOf(path, &back);
    ASSERT_NE(read, nullptr);
    // Beyond the single tags, the whole metadata atom must come back from the file byte for byte.
    EXPECT_EQ(back, Bytes(meta, meta + size));

    // The ffprobe checks and the comparison of the atom have run by now, so a missing
    // AtomicParsley costs only the rest of the test.
    if (!HaveProgram("AtomicParsley"))
        GTEST_SKIP() << "AtomicParsley is not installed";
    const std::string listing = RunCapture("AtomicParsley " + ShellQuote(path) + " -t");
    for (const char* line :
         {"contains: Our title", "contains: Our artist", "\"tvsh\" contains: Our show", "\"tvsn\" contains: 4",
          "\"tves\" contains: 7", "iTunNORM", "iTunMOVI", "\"covr\" contains: 1 piece of artwork"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
    // Run from inside the private folder with a bare file name, so that the extracted picture ends
    // up there.
    RunCapture("cd " + ShellQuote(mFolder / "") + " && AtomicParsley ours.mp4 -E >/dev/null");
    EXPECT_EQ(ReadBytes(mFolder / "ours_artwork_1.png"), png);
}

// Cuts the stream number off each line and keeps the text from the first comma on. Sound that
// moves from stream 1 to stream 0 then still compares equal if its timestamps, sizes and hashes
// are the same.
std::vector<std::string> AudioPackets(const std::string& path, const std::string& stream)
{
    std::vector<std::string> out;
    for (const std::string& line : FrameMD5(path))
        if (line.rfind(stream + ",", 0) == 0)
            out.push_back(line.substr(line.find(',')));
    return out;
}

TEST_F(MovieRewritingOracle, ConvertedToM4A)
{
    const struct {
        const char* name;
        const char* audio;
        const char* codec;
    } cases[] = {{"m4a-aac.mp4", "aac", "aac"}, {"m4a-alac.mp4", "alac", "alac"}};
    for (const auto& c : cases) {
        const std::string path = Fixture(c.name, "-f lavfi -i testsrc=duration=1:size=320x240:rate=25 -f lavfi -i "
                                                 "sine=duration=1 -pix_fmt yuv420p -c:v libx264 -c:a " +
                                                     std::string(c.audio));
        const Bytes before = ReadBytes(path);
        // Pins down the layout the conversion starts from: a 32-byte first atom, an 8-byte free
        // atom at 32 and the media data atom at 40. The types are therefore found at 36 and 44.
        ASSERT_EQ(LoadBE32(before.data()), 32u) << c.name;
        ASSERT_EQ(LoadBE32(before.data() + 36), FourCC("free")) << c.name;
        ASSERT_EQ(LoadBE32(before.data() + 44), FourCC("mdat")) << c.name;
        const std::vector<std::string> packets = AudioPackets(path, "1");
        ASSERT_FALSE(packets.empty());
        ASSERT_EQ(UQTUtils::ConvertFileToM4A(TFSSpec(path.c_str())), 0) << c.name;
        const TJsonValue probe = Probe(path);
        EXPECT_EQ(probe["format"]["tags"]["major_brand"].text, "M4A ") << c.name;
        // The video stream must be gone, which makes the sound stream 0 in the comparison below.
        ASSERT_EQ(probe["streams"].items.size(), 1u) << c.name;
        EXPECT_EQ(StreamOf(probe, "audio")["codec_name"].text, c.codec);
        EXPECT_EQ(AudioPackets(path, "0"), packets) << c.name;
        CBigFile file(TFSSpec(path.c_str()), true);
        file.Open(fsRdPerm);
        // The callback accepts each atom, and a walk that comes out exactly at the file size shows
        // that the top-level atoms still add up to the whole file.
        EXPECT_EQ(
            UQTUtils::WalkTopLevelAtoms(file, 0, file.GetSize(), [](const UQTUtils::TopLevelAtom&) { return true; }),
            file.GetSize());
        if (HaveProgram("AtomicParsley")) {
            const auto tree = AtomicParsleyTree(path);
            ASSERT_FALSE(tree.empty());
            EXPECT_EQ(tree.front().type, "ftyp");
        }
    }
}

// Each case has one thing wrong: AAC, which converts from an .mp4 in the test above, sits in a
// .mov, and the .mp4 carries AC-3. Both must give -43 and leave the file's bytes alone.
TEST_F(MovieRewritingOracle, M4ARefusals)
{
    const struct {
        const char* name;
        std::string args;
    } cases[] = {
        {"m4a-refused.mov", "-f lavfi -i sine=duration=1 -c:a aac"},
        {"m4a-ac3.mp4", "-f lavfi -i sine=duration=1 -c:a ac3"},
    };
    for (const auto& c : cases) {
        const std::string path = Fixture(c.name, c.args);
        const Bytes before = ReadBytes(path);
        EXPECT_EQ(UQTUtils::ConvertFileToM4A(TFSSpec(path.c_str())), -43) << c.name;
        EXPECT_EQ(ReadBytes(path), before) << c.name;
    }
}

}   // namespace
