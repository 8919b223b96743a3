// The finisher on ffmpeg movies: each layout it leaves tiles, and ffprobe, ffmpeg's caption decoder and
// AtomicParsley read the chapters, captions and tags it added while the original streams stay the same.

#include "qtutils/chapters/CMovieFileFinisher.h"
#include "qtutils/chapters/UQTUtilsChapterImport.h"

#include "qtutils/chapters/tests/ChaptersOracleSupport.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace chapters_test;

namespace {

// One run of the finisher. `inFront` and `reserve` go to Open(), `tracks` adds chapters and
// captions, `meta` adds a tag atom, and `layout` lists the top-level atom types expected
// afterwards, in order.
struct Scenario {
    const char* name;
    const char* fixture;   // in the fixture folder
    const char* args;
    bool inFront;
    int reserve;
    bool tracks, meta;
    std::vector<std::string> layout;
};

// The faststart flag makes ffmpeg put the movie atom before the media data.
const char* const kFront = "-f lavfi -i testsrc=duration=4:size=160x120:rate=25 -f lavfi -i sine=duration=4 -c:v "
                           "libx264 -c:a aac -movflags +faststart";

// Each added track brings an 'mdat' of its own, so the runs with tracks show three and the reserve
// alone shows one. Finished in front, the added ones stand before the original media; finished at
// the end, behind it. Scenarios that share a fixture name must share its arguments too, because
// the name alone tells the files in the fixture folder apart.
const Scenario kScenarios[] = {
    {"moov in front, finished in front with a reserve",
     "finisher-front.mov",
     kFront,
     true,
     4096,
     true,
     false,
     {"ftyp", "free", "moov", "free", "mdat", "mdat", "wide", "mdat"}},
    {"moov in front, finished at the end",
     "finisher-front.mov",
     kFront,
     false,
     4096,
     true,
     false,
     {"ftyp", "free", "wide", "mdat", "mdat", "mdat", "moov"}},
    {"moov last, finished at the end",
     "chapters-av.mov",
     kVideoAudio,
     false,
     0,
     true,
     false,
     {"ftyp", "wide", "mdat", "mdat", "mdat", "moov"}},
    {"moov last, finished in front",
     "chapters-av.mov",
     kVideoAudio,
     true,
     0,
     true,
     false,
     {"ftyp", "moov", "mdat", "mdat", "wide", "mdat"}},
    {"a reserve alone",
     "chapters-av.mov",
     kVideoAudio,
     true,
     4096,
     false,
     false,
     {"ftyp", "moov", "free", "wide", "mdat"}},
    {"mp4 with a meta atom, in front",
     "chapters-av.mp4",
     kVideoAudio,
     true,
     4096,
     true,
     true,
     {"ftyp", "moov", "free", "mdat", "mdat", "free", "mdat"}},
    {"mp4 with a meta atom, at the end",
     "chapters-av.mp4",
     kVideoAudio,
     false,
     0,
     true,
     true,
     {"ftyp", "free", "mdat", "mdat", "mdat", "moov"}},
};

// Gives each scenario a private copy of its fixture and takes the frame hashes of the two original
// streams before the finisher touches the file. The test body compares against those hashes
// afterwards.
class FinisherOracle : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override
    {
        // Skipping here also skips the test body, but TearDown still runs.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        mFolder = TempFolder();
        const std::string source = Fixture(GetParam().fixture, GetParam().args);
        ASSERT_FALSE(source.empty());
        // The finisher edits the file in place, so it must work on a copy and leave the shared
        // fixture as it is.
        mPath = CopyTo(source, mFolder,
                       std::string("movie") + (std::string(GetParam().fixture).ends_with(".mp4") ? ".mp4" : ".mov"));
        mFrames = OriginalFrames(mPath, 2);
        ASSERT_FALSE(mFrames.empty());
    }
    void TearDown() override
    {
        // The folder name is still empty when SetUp skipped the test, and then there is nothing to
        // delete.
        if (!mFolder.empty())
            std::system(("rm -rf " + ShellQuote(mFolder)).c_str());
    }
    std::string mFolder, mPath;
    std::vector<std::string> mFrames;
};

// The 'meta' atom of an ffmpeg .mp4 made with a title, lifted with the buffer editor.
Bytes MetaAtom(const std::string& folder)
{
    // Returns the whole atom with its header, or no bytes when ffmpeg fails or a level is not
    // found; the caller asserts that it got some.
    const std::string tagged = folder + "/tagged.mp4";
    int status = -1;
    RunCapture("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 -c:a aac -metadata title=Kinoport-Titel " +
                   ShellQuote(tagged) + " 2>&1",
               &status);
    if (status != 0)
        return {};
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(tagged.c_str()), length);
    if (block == nullptr)
        return {};
    CMovieAtomBuffer moov(block, length, length);
    // The tags lie in 'meta' inside 'udta' inside the movie atom. FindChild gives a negative
    // offset for a missing child, which must not be used as a parent for the next search.
    const SInt32 udta = moov.FindChild(0, FourCC("udta"), 0);
    const SInt32 meta = udta < 0 ? -1 : moov.FindChild(udta, FourCC("meta"), 0);
    if (meta < 0)
        return {};
    return Bytes(moov.GetBlock() + meta, moov.GetBlock() + meta + moov.Read32(meta));
}

TEST_P(FinisherOracle, ReadersSeeWhatWasAdded)
{
    const Scenario& s = GetParam();
    TFSSpec spec(mPath.c_str());
    // 'TVOD' is passed first and is read back below as the creator. The type 'mpg4' is expected to
    // come back as 'M4V ', while 'MooV' stays.
    spec.SetTypeAndCreator(FourCC("TVOD"), s.meta ? FourCC("mpg4") : FourCC("MooV"));
    CMovieFileFinisher finisher;
    // With no names given, the built-in ones are used: "Beginning" for the added first chapter and
    // "Chapter" with a number for untitled markers.
    finisher.SetChapterNames(nullptr, nullptr);
    ASSERT_EQ(finisher.Open(spec, s.reserve, s.inFront), 0);
    // Declared outside the block that fills it, so the bytes live until after Finish(), whether or
    // not SetMetaData copies them.
    Bytes meta;
    if (s.tracks) {
        // The first marker and caption come late: "Beginning" and a blank caption go in front.
        ASSERT_EQ(finisher.SetChapterMarkers({Marker(90000, ""), Marker(180000, "Zweiter"), Marker(270000, "")}), 0);
        // The erase at 3 s ends the "HI" shown from 1 s. The last caption, at 10 s, lies past the
        // end of the four-second movie.
        ASSERT_EQ(finisher.SetClosedCaptions(
                      {Caption(90000, PopOnHI()), Caption(270000, EraseDisplayed()), Caption(10 * 90000, PopOnHI())}),
                  0);
    }
    if (s.meta) {
        meta = MetaAtom(mFolder);
        ASSERT_FALSE(meta.empty());
        // Only a pointer is passed, so the atom's own size field has to tell its length.
        ASSERT_EQ(finisher.SetMetaData(meta.data()), 0);
    }
    ASSERT_EQ(finisher.Finish(), 0);

    EXPECT_EQ(Layout(mPath), s.layout);
    EXPECT_EQ(OriginalFrames(mPath, 2), mFrames);
    // The order of the redirections matters: errors go to the captured output first, and only then
    // is the packet list thrown away. An empty result means ffprobe had nothing to complain about.
    EXPECT_EQ(RunCapture("ffprobe -v error -show_packets " + ShellQuote(mPath) + " 2>&1 >/dev/null"), "");
    OSType creator = 0, type = 0;
    spec.GetCreatorAndType(&creator, &type);
    EXPECT_EQ(creator, FourCC("TVOD"));
    EXPECT_EQ(type, s.meta ? FourCC("M4V ") : FourCC("MooV"));

    if (s.tracks) {
        const std::vector<ProbedChapter> chapters = ProbeChapters(mPath);
        // The numbers follow the position in the finished list, with the added chapter as 0. The
        // untitled marker behind "Zweiter" is therefore "Chapter 3", not "Chapter 2".
        const char* const titles[] = {"Beginning", "Chapter 1", "Zweiter", "Chapter 3"};
        ASSERT_EQ(chapters.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(chapters[i].title, titles[i]);
            EXPECT_NEAR(chapters[i].start, double(i), 0.002);
        }
        EXPECT_NEAR(chapters[3].end, 4.0, 0.05);   // the movie's own end
        // The leading blank caption keeps "HI" at its own time.
        const std::string srt = CaptionsAsSrt(mPath);
        // The last two digits of the end time are left open, since media time units do not hit the
        // millisecond exactly.
        EXPECT_NE(srt.find("00:00:01,000 --> 00:00:03,0"), std::string::npos) << srt;
        EXPECT_NE(srt.find("HI"), std::string::npos) << srt;
        const std::vector<std::string> codecs = StreamCodecs(mPath);
        EXPECT_NE(std::find(codecs.begin(), codecs.end(), "subtitle:c608"), codecs.end());

        // The same four chapters must come back through the project's own importer, in 90 kHz
        // ticks again. The markers were set without durations, so the one second each comes from
        // the next start or the movie's end.
        std::vector<ChapterMarkersSample> imported;
        ASSERT_EQ(UQTUtils::ImportChapterMarkers(spec, imported), 0);
        ASSERT_EQ(imported.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            char title[64] = {};
            CFStringGetCString(imported[i].title, title, sizeof title, kCFStringEncodingUTF8);
            EXPECT_STREQ(title, titles[i]);
            EXPECT_NEAR(double(imported[i].start) / 90000, double(i), 0.002);
            EXPECT_NEAR(double(imported[i].duration) / 90000, 1.0, 0.05);
        }
    }
    if (s.meta && HaveProgram("AtomicParsley")) {
        const std::string tags = RunCapture("AtomicParsley " + ShellQuote(mPath) + " -t 2>&1");
        EXPECT_NE(tags.find("Kinoport-Titel"), std::string::npos) << tags;
    }
}

// A googletest parameter name may hold letters, digits and underscores only and must be unique. "a
// reserve alone" becomes "a_reserve_alone". The cast is needed because isalnum is undefined for
// negative values.
INSTANTIATE_TEST_SUITE_P(Scenarios, FinisherOracle, ::testing::ValuesIn(kScenarios), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

// Media just below 4 GiB behind a sparse atom that is no free space: moving it for a movie atom in front passes 32 bits, so
// the chunk offsets become 64-bit and the packets are read where the media now lies.
TEST(FinisherLargeOracle, ChunkOffsetsPastFourGigabytes)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string folder = TempFolder();
    const std::string source = Fixture("chapters-av.mov", kVideoAudio);
    ASSERT_FALSE(source.empty());
    const Bytes original = ReadFile(source);
    ASSERT_EQ(Layout(source), (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
    // The source starts with a 20-byte 'ftyp' and an 8-byte 'wide', which puts the media data at
    // 28. The large file leaves the 'wide' out.
    const size_t mdatAt = 28, moovAt = mdatAt + LoadBE32(&original[mdatAt]);
    // The media data ends 200 bytes below 4 GiB.
    const SInt64 freeSize = 0xFFFFFFFFLL - 200 - SInt64(moovAt - mdatAt) - 20;
    const SInt64 newMdatAt = 20 + freeSize;
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(source.c_str()), length);
    ASSERT_NE(block, nullptr);
    CMovieAtomBuffer moov(block, length, length);
    // The editor's shift is 32-bit: in steps.
    for (SInt64 left = newMdatAt - SInt64(mdatAt); left > 0;) {
        // Steps of 1 GiB fit a signed 32-bit argument, while the whole shift of almost 4 GiB does
        // not.
        const SInt64 step = std::min<SInt64>(left, 0x40000000);
        ASSERT_EQ(moov.OffsetChunkOffsets(SInt32(step)), 0);
        left -= step;
    }

    const std::string path = folder + "/large.mov";
    // Only the filler's header is written. Its body is the gap left by the seek below, so the file
    // takes little real disk space.
    WriteFile(path, Cat({Bytes(original.begin(), original.begin() + 20), U32(UInt32(freeSize)), U32(FourCC("junk"))}));
    {
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseeko(f, off_t(newMdatAt), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(&original[mdatAt], 1, moovAt - mdatAt, f), moovAt - mdatAt);
        ASSERT_EQ(std::fwrite(moov.GetBlock(), 1, size_t(moov.GetLength()), f), size_t(moov.GetLength()));
        std::fclose(f);
    }
    const std::vector<std::string> frames = OriginalFrames(path, 2);
    ASSERT_FALSE(frames.empty());

    CMovieFileFinisher finisher;
    // The movie atom and the 4096 bytes of reserve go in front of the media, which alone is more
    // than the 200 bytes left below 4 GiB.
    ASSERT_EQ(finisher.Open(TFSSpec(path.c_str()), 4096, true), 0);
    ASSERT_EQ(finisher.SetChapterMarkers({Marker(0, "Eins"), Marker(180000, "Zwei")}), 0);
    ASSERT_EQ(finisher.Finish(), 0);
    EXPECT_EQ(Layout(path), (std::vector<std::string>{"ftyp", "junk", "moov", "free", "mdat", "mdat"}));
    EXPECT_EQ(OriginalFrames(path, 2), frames);

    SInt32 finishedLength = 0;
    UInt8* finished = UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), finishedLength);
    ASSERT_NE(finished, nullptr);
    CMovieAtomBuffer result(finished, finishedLength, finishedLength);
    const SInt32 stbl =
        result.FindChild(result.FindChild(result.FindChild(result.GetTrack(0), FourCC("mdia"), 0), FourCC("minf"), 0),
                         FourCC("stbl"), 0);
    // The 64-bit table must replace the 32-bit one, not stand beside it.
    EXPECT_GE(result.FindChild(stbl, FourCC("co64"), 0), 0);
    EXPECT_LT(result.FindChild(stbl, FourCC("stco"), 0), 0);

    // ffprobe's packet positions lie in the moved media atom, shifted by what went in front of it.
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(path, {}, &probe));
    TJsonValue before;
    ASSERT_TRUE(FFprobe(source, {}, &before));
    const auto positions = [](const TJsonValue& p) {
        std::vector<SInt64> out;
        // Keeps the two original streams; the added chapter track has no counterpart in the
        // source.
        for (const TJsonValue& packet : p["packets"].items)
            if (packet["stream_index"].Int() < 2)
                out.push_back(std::atoll(packet["pos"].text.c_str()));
        return out;
    };
    const std::vector<SInt64> now = positions(probe), then = positions(before);
    ASSERT_EQ(now.size(), then.size());
    ASSERT_FALSE(now.empty());
    // The media moved as one block, so one shift, taken from the first packet, must fit every
    // packet. It exceeds the distance to the large file's old media position by what the finisher
    // inserted.
    const SInt64 shift = now[0] - then[0];
    EXPECT_GT(shift, newMdatAt - SInt64(mdatAt));
    EXPECT_GT(now.back(), 0xFFFFFFFFLL);
    for (size_t i = 0; i < now.size(); ++i)
        EXPECT_EQ(now[i], then[i] + shift) << i;
    std::system(("rm -rf " + ShellQuote(folder)).c_str());
}

}   // namespace
