// The stand-alone adders and the chapter import on ffmpeg movies, checked by ffprobe, ffmpeg's caption
// decoder, AtomicParsley and our own walk.

#include "qtutils/chapters/UQTUtilsChapterImport.h"
#include "qtutils/chapters/UQTUtilsChapterTracks.h"

#include "qtutils/chapters/tests/ChaptersOracleSupport.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include <CarbonCore/Aliases.h>
#include <QuickTime/Movies.h>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace chapters_test;

namespace {

// A null `args` marks the fixture that is made from another fixture, whose path is known only at
// run time. `streams` is also the zero-based index of the first track an adder appends.
struct Source {
    const char* name;
    const char* file;
    const char* args;
    int streams;
    bool sparse;   // the media data grown past 2^31 in a sparse copy, behind a 'wide'
};

// The layouts differ in where the movie atom sits, whether there is room beside it, and which
// track comes first. The last entry shares its fixture with the first, and only the copy is grown.
const Source kSources[] = {
    {"movie atom last", "chapters-av.mov", kVideoAudio, 2, false},
    {"mp4", "chapters-av.mp4", kVideoAudio, 2, false},
    {"sound only", "chapters-sound.mov", "-f lavfi -i sine=duration=4 -c:a aac", 1, false},
    {"sound first", "chapters-sound-first.mov",
     "-f lavfi -i testsrc=duration=4:size=160x120:rate=25 -f lavfi -i sine=duration=4 -map 1 -map 0 -c:v libx264 -c:a "
     "aac",
     2, false},
    {"movie atom in front", "chapters-front.mov",
     "-f lavfi -i testsrc=duration=4:size=160x120:rate=25 -f lavfi -i sine=duration=4 -c:v libx264 -c:a aac "
     "-movflags +faststart",
     2, false},
    {"movie atom in front with room", "chapters-room.mov", nullptr, 2, false},
    {"media past 2 GiB", "chapters-av.mov", kVideoAudio, 2, true},
};

class StandAloneOracle : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        mFolder = TempFolder();
        ASSERT_FALSE(mFolder.empty());
        const Source& s = GetParam();
        std::string source;
        if (s.args == nullptr) {
            const std::string plain = Fixture("chapters-av.mov", kVideoAudio);
            ASSERT_FALSE(plain.empty());
            // The streams are copied, not encoded again, and -moov_size makes ffmpeg reserve 20000
            // bytes for the movie atom at the front of the file.
            source = Fixture(s.file, "-i " + ShellQuote(plain) + " -c copy -moov_size 20000");
        } else {
            source = Fixture(s.file, s.args);
        }
        ASSERT_FALSE(source.empty()) << "ffmpeg could not make " << s.file;
        // The extension is kept because the AtomicParsley check is chosen by it.
        mPath =
            CopyTo(source, mFolder, std::string("movie") + (std::string(s.file).ends_with(".mp4") ? ".mp4" : ".mov"));
        if (s.sparse)
            MakeSparse();
        // Taken after any growing and before the first edit, as the state that the media must
        // still have once tracks were added.
        mFrames = OriginalFrames(mPath, s.streams);
        ASSERT_FALSE(mFrames.empty());
    }
    void TearDown() override
    {
        if (!mFolder.empty())
            std::system(("rm -rf " + ShellQuote(mFolder)).c_str());
    }
    // ftyp, wide, mdat, moov with the media data's 8-byte size just below 2^31 and the gap left sparse.
    void MakeSparse()
    {
        const Bytes file = ReadFile(mPath);
        // The fixed offset below holds only for this order of atoms, so any other layout stops
        // here.
        ASSERT_EQ(Layout(mPath), (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
        // A 20-byte 'ftyp' and the 8-byte 'wide' come first: 20 + 8 = 28.
        const size_t mdatAt = 28;
        // An atom's size counts its own header, so start plus size is where the next atom begins.
        const size_t moovAt = mdatAt + LoadBE32(&file[mdatAt]);
        // This is 256 below 2^31. With the 28 bytes in front, the movie atom starts at 0x7FFFFF1C,
        // 228 bytes short of 2^31, and runs across it.
        const UInt32 grown = 0x7FFFFF00;
        // The samples keep their offsets and only the size of 'mdat' changes, so the old movie
        // atom can go back unaltered.
        Bytes head(file.begin(), file.begin() + SInt64(moovAt));
        const Bytes size = U32(grown);
        std::copy(size.begin(), size.end(), head.begin() + mdatAt);
        WriteFile(mPath, head);
        FILE* f = std::fopen(mPath.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Writing after a seek past the end leaves a gap that reads as zeros, so the file grows to
        // 2 GiB without writing that much.
        ASSERT_EQ(fseeko(f, off_t(mdatAt) + grown, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(&file[moovAt], 1, file.size() - moovAt, f), file.size() - moovAt);
        std::fclose(f);
    }

    std::string mFolder, mPath;
    std::vector<std::string> mFrames;
};

// The middle title has characters outside ASCII to test the text encoding. Its literal is split
// because the 'c' of "code" is a hex digit and would otherwise join the escape before it.
const char* const kTitles[] = {"Opening",
                               "\xC3\x9Cn\xC3\xAF"
                               "code \xE2\x9C\x93",
                               "End"};

TEST_P(StandAloneOracle, ChaptersAndCaptionsReadByThirdParties)
{
    // Marker times count 90000 to the second: 135000 is 1.5 s and 270000 is 3 s. With the last
    // duration of 90000 the chapters end at 4 s.
    std::vector<ChapterMarkersSample> markers = {Marker(0, kTitles[0]), Marker(135000, kTitles[1]),
                                                 Marker(270000, kTitles[2])};
    markers[2].duration = 90000;
    ASSERT_EQ(UQTUtils::AddChapterTrack(TFSSpec(mPath.c_str()), markers), 0);
    // Works on the file the chapter adder has just changed, so the caption track lands behind the
    // chapter track.
    ASSERT_EQ(UQTUtils::AddClosedCaptionTrack(TFSSpec(mPath.c_str()),
                                              {Caption(90000, PopOnHI()), Caption(270000, EraseDisplayed())}),
              0);

    Layout(mPath);
    const std::vector<ProbedChapter> chapters = ProbeChapters(mPath);
    ASSERT_EQ(chapters.size(), 3u);
    const double starts[] = {0, 1.5, 3.0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chapters[i].title, kTitles[i]);
        EXPECT_NEAR(chapters[i].start, starts[i], 0.002);
    }
    EXPECT_NEAR(chapters[2].end, 4.0, 0.002);

    // The first caption sample starts the track, so "HI" shows from 0 until the erase at 3 s.
    const std::string srt = CaptionsAsSrt(mPath);
    EXPECT_NE(srt.find("HI"), std::string::npos) << srt;
    // The end is matched only as far as ",0", so an erase shown anywhere from 3.000 to 3.099 s
    // passes.
    EXPECT_NE(srt.find("00:00:00,000 --> 00:00:03,0"), std::string::npos) << srt;
    // A sample offset left wrong when the movie atom grew or moved would show up here as changed
    // frames.
    EXPECT_EQ(OriginalFrames(mPath, GetParam().streams), mFrames);

    // The reference sits in the first video or sound track in child order.
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(mPath.c_str()), length);
    ASSERT_NE(block, nullptr);
    CMovieAtomBuffer moov(block, length, length);
    ASSERT_EQ(moov.CountTracks(), GetParam().streams + 2);
    // Track indexes start at 0, so with two original streams index 2 is the chapter track and 3
    // the caption track.
    const SInt32 chapterTrack = moov.GetTrack(GetParam().streams);
    const UInt32 chapterID = moov.Read32(moov.FindChild(chapterTrack, FourCC("tkhd"), 0) + 20);
    const SInt32 first = moov.GetTrack(0);
    const SInt32 tref = moov.FindChild(first, FourCC("tref"), 0);
    // FindChild gives a negative offset when there is no such child.
    ASSERT_GE(tref, 0);
    // Inside 'tref' the first reference atom starts at 8, so its type is at 12 and the first track
    // ID it names at 16.
    EXPECT_EQ(moov.Read32(tref + 12), FourCC("chap"));
    EXPECT_EQ(moov.Read32(tref + 16), chapterID);
    if (GetParam().streams == 2) {
        // With two streams, the second must carry no reference at all.
        EXPECT_LT(moov.FindChild(moov.GetTrack(1), FourCC("tref"), 0), 0);
    }
    if (std::string(GetParam().name) == "sound first") {
        // Shows that the track order decides: the sound track gets the reference although the file
        // also has video.
        EXPECT_EQ(moov.GetTrackHandlerType(first), FourCC("soun"));
    }

    if (mPath.ends_with(".mp4") && HaveProgram("AtomicParsley")) {
        // AtomicParsley's tree: the reference under the first track, the new tracks last.
        int traks = 0;
        bool chapInFirst = false;
        for (const TAtomLine& a : AtomicParsleyTree(mPath)) {
            traks += a.type == "trak";
            // The count is still 1 only between the first 'trak' line and the second, so a 'chap'
            // seen then belongs to the first track.
            chapInFirst |= a.type == "chap" && traks == 1;
        }
        // Two original streams, the chapter track and the caption track.
        EXPECT_EQ(traks, 4);
        EXPECT_TRUE(chapInFirst);
    }

    // Both imports read back what ffprobe lists.
    std::vector<ChapterMarkersSample> imported;
    ASSERT_EQ(UQTUtils::ImportChapterMarkers(TFSSpec(mPath.c_str()), imported), 0);
    // The caption track is in the file too and must not add to the chapters.
    ASSERT_EQ(imported.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        char title[256] = {};
        CFStringGetCString(imported[i].title, title, sizeof title, kCFStringEncodingUTF8);
        EXPECT_STREQ(title, kTitles[i]);
        EXPECT_NEAR(double(imported[i].start) / 90000, chapters[i].start, kOneTick);
        // The import gives start and duration, ffprobe start and end, so the sum is divided by
        // 90000 to compare seconds.
        EXPECT_NEAR(double(imported[i].start + imported[i].duration) / 90000, chapters[i].end, kOneTick);
    }
}

// A second call must add to the first one's work, not replace it, and must still leave the
// original media readable.
TEST_P(StandAloneOracle, EachCallAddsOneMoreTrack)
{
    ASSERT_EQ(UQTUtils::AddChapterTrack(TFSSpec(mPath.c_str()), {Marker(0, "First")}), 0);
    ASSERT_EQ(UQTUtils::AddChapterTrack(TFSSpec(mPath.c_str()), {Marker(0, "Second")}), 0);
    Layout(mPath);
    // The newest reference comes first in the track's 'tref', and ffprobe follows it.
    const std::vector<ProbedChapter> chapters = ProbeChapters(mPath);
    ASSERT_FALSE(chapters.empty());
    EXPECT_EQ(OriginalFrames(mPath, GetParam().streams), mFrames);
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(mPath.c_str()), length);
    ASSERT_NE(block, nullptr);
    CMovieAtomBuffer moov(block, length, length);
    // Both chapter tracks remain, one for each call.
    EXPECT_EQ(moov.CountTracks(), GetParam().streams + 2);
}

// GoogleTest allows only letters, digits and underscores in these names, so "movie atom last"
// becomes "movie_atom_last". The names must also stay distinct once changed.
INSTANTIATE_TEST_SUITE_P(Layouts, StandAloneOracle, ::testing::ValuesIn(kSources), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

// ---- The import of chapter tracks ffmpeg made: UTF-8 titles behind 'encd' Unicode, no mark.

std::string ChapterMetadata(const std::string& folder)
{
    const std::string path = folder + "/meta.txt";
    // The time base makes the numbers milliseconds: the chapters run 0 to 1.5, 1.5 to 2.75 and
    // 2.75 to 4 s without a gap. The title ahead of the first section belongs to the whole file.
    const std::string text = ";FFMETADATA1\ntitle=Kino\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Opening\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=2750\ntitle=\xC3\x9Cn\xC3\xAF"
                             "code\n"
                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2750\nEND=4000\ntitle=Last one\n";
    WriteFile(path, Bytes(text.begin(), text.end()));
    return path;
}

// Goes from path to FSRef to alias, the data reference the movie is opened from. Gives null on any
// failure; otherwise the caller must dispose of the movie.
Movie OpenMovie(const std::string& path)
{
    if (EnterMovies() != noErr)
        return nullptr;
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr)
        return nullptr;
    AliasHandle alias = nullptr;
    if (FSNewAlias(nullptr, &ref, &alias) != noErr)
        return nullptr;
    Movie movie = nullptr;
    const OSErr err = NewMovieFromDataRef(&movie, 0, nullptr, reinterpret_cast<Handle>(alias), FourCC("alis"));
    // Disposed before the error is looked at, so neither outcome leaves the handle behind.
    DisposeHandle(reinterpret_cast<Handle>(alias));
    return err == noErr ? movie : nullptr;
}

// Holds up to 511 bytes of text and the terminating zero, enough for the titles used here.
std::string Utf8(CFStringRef s)
{
    char text[512] = {};
    CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    return text;
}

TEST(ChapterImportOracle, BothPathsAgreeWithFfprobe)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string folder = TempFolder();
    const std::string plain = Fixture("chapters-av.mov", kVideoAudio);
    ASSERT_FALSE(plain.empty());
    const std::string meta = ChapterMetadata(folder);
    for (const char* extension : {".mov", ".mp4"}) {
        SCOPED_TRACE(extension);
        const std::string path = folder + "/ffmpeg" + extension;
        int status = -1;
        // Tracks come from the first input, metadata and chapters from the second. With -nostdin
        // ffmpeg does not wait for input, and its messages join the captured output.
        RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(plain) + " -i " + ShellQuote(meta) +
                       " -map 0 -map_metadata 1 -map_chapters 1 -c copy " + ShellQuote(path) + " 2>&1",
                   &status);
        // The status starts at -1, so a command that never reported one counts as failed.
        ASSERT_EQ(status, 0);
        const std::vector<ProbedChapter> probed = ProbeChapters(path);
        ASSERT_EQ(probed.size(), 3u);

        std::vector<ChapterMarkersSample> fromFile, fromMovie;
        ASSERT_EQ(UQTUtils::ImportChapterMarkers(TFSSpec(path.c_str()), fromFile), 0);
        Movie movie = OpenMovie(path);
        ASSERT_NE(movie, nullptr);
        EXPECT_EQ(UQTUtils::ImportChapterMarkersFromMovie(movie, fromMovie), 0);
        std::set<Track> tracks;
        // Every track of ffmpeg's file names the chapter track; the set holds it once.
        EXPECT_EQ(UQTUtils::GetChapterTracks(movie, tracks), 1);
        SInt32 naming = 0;
        // Movie Toolbox track indexes start at 1, so the loop includes the count itself. A total
        // of at least 2 proves that the single entry in the set stands for several references.
        for (SInt32 i = 1; i <= GetMovieTrackCount(movie); ++i)
            naming += GetTrackReferenceCount(GetMovieIndTrack(movie, i), FourCC("chap"));
        EXPECT_GE(naming, 2);
        // The tracks in the set belong to the movie and must not be used after this.
        DisposeMovie(movie);

        // Either import is held against ffprobe, which gives seconds, so the times may differ by a
        // tick.
        for (const auto* markers : {&fromFile, &fromMovie}) {
            ASSERT_EQ(markers->size(), 3u);
            for (size_t i = 0; i < 3; ++i) {
                SCOPED_TRACE(i);
                const ChapterMarkersSample& m = (*markers)[i];
                EXPECT_EQ(Utf8(m.title), probed[i].title);
                EXPECT_NEAR(double(m.start) / 90000, probed[i].start, kOneTick);
                EXPECT_NEAR(double(m.start + m.duration) / 90000, probed[i].end, kOneTick);
            }
        }
        for (size_t i = 0; i < 3; ++i) {
            // The two imports must agree exactly with each other; the tolerance above would let
            // them drift apart unseen.
            EXPECT_EQ(fromFile[i].start, fromMovie[i].start);
            EXPECT_EQ(fromFile[i].duration, fromMovie[i].duration);
        }
    }
    std::system(("rm -rf " + ShellQuote(folder)).c_str());
}

}   // namespace
