// The chapter import over small movie files built here: timing, edits, encodings, which track is the
// chapter track, and the sample-table reader's refusals.

#include "qtutils/chapters/UQTUtilsChapterImport.h"

#include "qtutils/chapters/tests/ChapterTestMovies.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CoreFoundation/CFString.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace chapters_test;

namespace {

// The buffer takes 511 bytes of UTF-8 and a terminator, which is ample for the short titles
// compared here.
std::string Utf8(CFStringRef s)
{
    char text[512] = {};
    CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    return text;
}

Bytes Encd(UInt32 encoding) { return Cat({U32(12), U32(FourCC("encd")), U32(encoding)}); }
// The length field counts the text alone, not the atoms in `after`. With kUtf16A and an Encd atom
// the sample is 2 + 4 + 12 = 18 bytes and its length field says 4.
Bytes TextSample(const Bytes& text, const Bytes& after = {}) { return Cat({U16(UInt16(text.size())), text, after}); }

// The delta is the sample's duration in media units, 600 to the second.
struct Sample {
    Bytes bytes;
    UInt32 delta;
};

// The cases fill this by position, so the order of the fields matters: {samples}, true, true means
// referenced and with an empty edit. The default media duration of 900 is the sum of the deltas in
// the cases, for example 300 + 600.
struct Plan {
    std::vector<Sample> samples;
    bool referenced = true;
    bool emptyEdit = false;
    UInt32 mediaDuration = 900;
    std::vector<Sample> second = {};   // samples of a second chapter track, when any
};

// ftyp, mdat of the samples, moov {mvhd 600, a video track naming the chapter tracks, the text tracks}.
Bytes MovieFile(const Plan& plan)
{
    // The sample tables hold absolute file offsets, so the atoms in front of the samples must keep
    // their size and place. This 'ftyp' is 20 bytes and the 'mdat' header 8, which puts the first
    // sample at offset 28.
    const Bytes ftyp = Atom(FourCC("ftyp"), {U32(FourCC("qt  ")), U32(0), U32(FourCC("qt  "))});
    Bytes media;
    // Appends the samples to the shared media run and notes where each one lands. An 18-byte first
    // sample at 28 is followed by the next at 46. It has to run before the track atoms are built,
    // as they take these offsets.
    const auto place = [&](const std::vector<Sample>& samples) {
        std::vector<std::pair<UInt32, UInt32>> at;   // offset, size
        for (const Sample& s : samples) {
            at.emplace_back(UInt32(ftyp.size() + 8 + media.size()), UInt32(s.bytes.size()));
            media.insert(media.end(), s.bytes.begin(), s.bytes.end());
        }
        return at;
    };
    // Builds a text track with one time entry, one size and one offset per sample. The single
    // 'stsc' run puts one sample in each chunk, which is why the chunk offsets can be the sample
    // offsets themselves.
    const auto text = [&](UInt32 id, const std::vector<Sample>& samples,
                          const std::vector<std::pair<UInt32, UInt32>>& at) {
        Bytes stts = Cat({U32(0), U32(UInt32(samples.size()))});
        Bytes stsz = Cat({U32(0), U32(0), U32(UInt32(samples.size()))});
        Bytes stco = Cat({U32(0), U32(UInt32(samples.size()))});
        for (size_t i = 0; i < samples.size(); ++i) {
            stts = Cat({stts, U32(1), U32(samples[i].delta)});
            stsz = Cat({stsz, U32(at[i].second)});
            stco = Cat({stco, U32(at[i].first)});
        }
        // The description is 16 bytes of common header and 49 zero bytes, 65 in all, the same size
        // as the 'text' description of CreateTextSampleDescription.
        const Bytes entry = Cat({U32(16 + 49), U32(FourCC("text")), Zeros(6), U16(1), Zeros(49)});
        const Bytes stbl =
            Atom(FourCC("stbl"), {Atom(FourCC("stsd"), {U32(0), U32(1), entry}), Atom(FourCC("stts"), {stts}),
                                  Atom(FourCC("stsc"), {U32(0), U32(1), U32(1), U32(1), U32(1)}),
                                  Atom(FourCC("stsz"), {stsz}), Atom(FourCC("stco"), {stco})});
        // The first edit has media time -1, which marks it as empty: 1200 movie units, or two
        // seconds, pass before the media starts. The second plays 600 units from media time 0, so
        // the two add up to the movie's duration of 1800.
        const Bytes edts = plan.emptyEdit ? Atom(FourCC("edts"),
                                                 {Atom(FourCC("elst"), {U32(0), U32(2), U32(1200), U32(0xFFFFFFFF),
                                                                        U32(0x10000), U32(600), U32(0), U32(0x10000)})})
                                          : Bytes();
        return Trak({Tkhd(id, 600, 0, 0, 0xE), edts,
                     Atom(FourCC("mdia"), {Mdhd(600, plan.mediaDuration), Hdlr(FourCC("text")),
                                           Atom(FourCC("minf"), {Dinf(), stbl})})});
    };
    const auto first = place(plan.samples);
    const auto second = place(plan.second);
    // Padding goes behind the samples, so the offsets already noted stay right.
    media.resize(std::max<size_t>(media.size(), 2400), 0);   // the loader wants 2048 bytes
    Bytes chap = Cat({U32(2)});
    if (!plan.second.empty())
        chap = Cat({chap, U32(3)});
    // The video sample's offset is the start of the media run, where the first text sample lies
    // too; the import tests do not look at picture data.
    Bytes video = VideoTrak(1, {UInt32(ftyp.size() + 8)}, 10);
    if (plan.referenced) {
        const Bytes tref = Atom(FourCC("tref"), {Atom(FourCC("chap"), {chap})});
        // The reference goes behind the 8-byte 'trak' header and the 92-byte 'tkhd'. The insertion
        // leaves the size in the first four bytes too small, so it is rewritten below; otherwise a
        // reader would cut the track short and misread what follows it.
        video.insert(video.begin() + 8 + 92, tref.begin(), tref.end());
        const Bytes size = U32(UInt32(video.size()));
        std::copy(size.begin(), size.end(), video.begin());
    }
    Bytes moov = Atom(FourCC("moov"), {Mvhd(600, 1800, 4), video, text(2, plan.samples, first)});
    if (!plan.second.empty())
        moov = Atom(FourCC("moov"),
                    {Mvhd(600, 1800, 4), video, text(2, plan.samples, first), text(3, plan.second, second)});
    return Cat({ftyp, Atom(FourCC("mdat"), {media}), moov});
}

std::string TempFile(const Bytes& bytes)
{
    const std::string dir = MakeTempFolder("/tmp/chapters-import-XXXXXX");
    const std::string path = (dir.empty() ? std::string("/tmp") : dir) + "/movie.mov";
    WriteFile(path, bytes);
    return path;
}

// Failures are reported with EXPECT and the function goes on, so the result can be null and the
// caller has to check it. The caller also disposes of the movie; the alias is released here once
// the movie has been opened.
Movie OpenMovie(const std::string& path)
{
    EXPECT_EQ(EnterMovies(), noErr);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    Movie movie = nullptr;
    EXPECT_EQ(NewMovieFromDataRef(&movie, 0, nullptr, reinterpret_cast<Handle>(alias), FourCC("alis")), noErr);
    DisposeHandle(reinterpret_cast<Handle>(alias));
    return movie;
}

// Times are in units of 90000 per second, so one media unit at 600 per second is 150 of them: a
// delta of 300 gives 45000.
struct Expected {
    SInt64 start, duration;
    const char* title;
};

const Bytes kUtf16A = Cat({{0xFE, 0xFF}, U16('A')});
const Bytes kUtf16B = Cat({{0xFE, 0xFF}, U16('B')});

TEST(ChapterImportTest, MarkersFromTheFileAndTheMovie)
{
    // A sample that gives no title adds its time to the marker before it: in the case over 4096
    // bytes, A lasts 45000 + 45000 = 90000 and C starts at 90000. With no marker before it the
    // time stays a gap, so B starts at 45000 after an empty first sample. Behind the empty edit B
    // keeps its full 90000, although the edit shows only 300 of its 600 units.
    const struct {
        const char* name;
        // The case without an encoding atom expects byte 0x8E to become an e with an acute accent,
        // which holds when the system encoding is MacRoman.
        Plan plan;
        std::vector<Expected> file;
        std::vector<Expected> movie;   // when it differs from the file's
        // A flag is needed because an empty `movie` list would not tell "same as the file's" from
        // "no markers expected".
        bool movieDiffers = false;
    } kCases[] = {
        {"two samples",
         {{{TextSample(kUtf16A, Encd(0x100)), 300}, {TextSample(kUtf16B, Encd(0x100)), 600}}},
         {{0, 45000, "A"}, {45000, 90000, "B"}},
         {}},
        {"empty edit in front",
         {{{TextSample(kUtf16A, Encd(0x100)), 300}, {TextSample(kUtf16B, Encd(0x100)), 600}}, true, true},
         {{180000, 45000, "A"}, {225000, 90000, "B"}},
         {}},
        {"UTF-8 behind Unicode without a mark",
         {{{TextSample(Text("\xC3\xA9t\xC3\xA9"), Encd(0x100)), 900}}},
         {{0, 135000, "\xC3\xA9t\xC3\xA9"}},
         {}},
        {"no encoding atom: the system's",
         {{{TextSample({0x8E, 't', 0x8E}), 900}}},
         {{0, 135000, "\xC3\xA9t\xC3\xA9"}},
         {}},
        {"little-endian mark", {{{TextSample({0xFF, 0xFE, 'Z', 0}, Encd(0x100)), 900}}}, {{0, 135000, "Z"}}, {}},
        {"empty text gives no marker",
         {{{TextSample({}), 300}, {TextSample(kUtf16B, Encd(0x100)), 600}}},
         {{45000, 90000, "B"}},
         {}},
        {"not referenced", {{{TextSample(kUtf16A, Encd(0x100)), 900}}, false}, {}, {}},
        {"a sample over 4096 bytes",
         {{{TextSample(kUtf16A, Encd(0x100)), 300},
           {TextSample(Bytes(4200, 'x')), 300},
           {TextSample(Text("C"), Encd(0x08000100)), 300}}},
         {{0, 90000, "A"}, {90000, 45000, "C"}},
         {{0, 135000, "A"}},
         true},
        {"first chapter track says nothing",
         {{{TextSample({}), 900}}, true, false, 900, {{TextSample(kUtf16B, Encd(0x100)), 900}}},
         {{0, 135000, "B"}},
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempFile(MovieFile(c.plan));
        // The list starts with two stale markers, so the import must replace the contents and not
        // append. The unreferenced case shows this best: it succeeds and leaves nothing.
        std::vector<ChapterMarkersSample> markers(2);
        ASSERT_EQ(UQTUtils::ImportChapterMarkers(TFSSpec(path.c_str()), markers), 0);
        ASSERT_EQ(markers.size(), c.file.size());
        for (size_t i = 0; i < markers.size(); ++i) {
            EXPECT_EQ(markers[i].start, c.file[i].start) << i;
            EXPECT_EQ(markers[i].duration, c.file[i].duration) << i;
            EXPECT_EQ(Utf8(markers[i].title), c.file[i].title) << i;
        }
        Movie movie = OpenMovie(path);
        ASSERT_NE(movie, nullptr);
        // One stale entry serves the same purpose for the movie import.
        std::vector<ChapterMarkersSample> fromMovie(1);
        EXPECT_EQ(UQTUtils::ImportChapterMarkersFromMovie(movie, fromMovie), 0);
        DisposeMovie(movie);
        if (std::string(c.name) == "first chapter track says nothing")
            continue;   // the movie import takes the first chapter track, as it is
        // Only start and title are compared for the movie import. The oversized sample ends its
        // list, so A is the one marker expected there, while the file import goes on to C.
        const std::vector<Expected>& expected = c.movieDiffers ? c.movie : c.file;
        ASSERT_EQ(fromMovie.size(), expected.size());
        for (size_t i = 0; i < fromMovie.size(); ++i) {
            EXPECT_EQ(fromMovie[i].start, expected[i].start) << i;
            EXPECT_EQ(Utf8(fromMovie[i].title), expected[i].title) << i;
        }
    }
    std::vector<ChapterMarkersSample> none;
    EXPECT_EQ(UQTUtils::ImportChapterMarkersFromMovie(nullptr, none), -43);
    EXPECT_EQ(UQTUtils::ImportChapterMarkers(TFSSpec("/tmp/chapters-import-missing.mov"), none), -43);
    // The file exists but its 400 zero bytes hold no movie, so the result is -208 and not the -43
    // of a missing file.
    const std::string junk = TempFile(Bytes(400, 0));
    EXPECT_EQ(UQTUtils::ImportChapterMarkers(TFSSpec(junk.c_str()), none), -208);
}

TEST(ChapterImportTest, DecodesTextSamples)
{
    // The length field must fit the sample: 9 over three bytes of text gives no title. A damaged
    // trailing atom does less harm: the 'encd' that claims 12 bytes but has 8 is ignored and "a"
    // is still decoded. A byte order mark with no text behind it counts as empty.
    const struct {
        const char* name;
        Bytes sample;
        const char* title;   // null: none
    } kCases[] = {
        {"UTF-16 with mark", TextSample(kUtf16A, Encd(0x100)), "A"},
        {"UTF-8", TextSample(Text("ok"), Encd(0x08000100)), "ok"},
        {"MacRoman", TextSample({0xA5}), "\xE2\x80\xA2"},
        {"length 0", TextSample({}, Encd(0x100)), nullptr},
        {"length past the sample", Cat({U16(9), Text("abc")}), nullptr},
        {"encd too short to count", Cat({U16(1), Text("a"), U32(12), U32(FourCC("encd"))}), "a"},
        {"only a mark", TextSample({0xFE, 0xFF}, Encd(0x100)), nullptr},
        {"one byte", {0x00}, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CFStringRef title = UQTUtils::DecodeTextSample(c.sample.data(), SInt64(c.sample.size()));
        // A null title must not reach CFRelease, which crashes on null, so these cases end here.
        if (c.title == nullptr) {
            EXPECT_EQ(title, nullptr);
            continue;
        }
        // The caller owns the returned string and releases it after the comparison.
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(Utf8(title), c.title);
        CFRelease(title);
    }
    // Bytes 0 and 1 are the big-endian mark, bytes 2 and 3 the little-endian one. Starting at byte
    // 1 gives FF FF, which is neither, and a single byte is too short to be a mark.
    const UInt8 marks[] = {0xFE, 0xFF, 0xFF, 0xFE, 0xFE};
    EXPECT_TRUE(UQTUtils::HasByteOrderMark(marks, 2));
    EXPECT_TRUE(UQTUtils::HasByteOrderMark(marks + 2, 2));
    EXPECT_FALSE(UQTUtils::HasByteOrderMark(marks, 1));
    EXPECT_FALSE(UQTUtils::HasByteOrderMark(marks + 1, 2));
}

TEST(ChapterImportTest, FindAtomStaysInsideTheRun)
{
    // The atoms take 12, 8 and 16 bytes, so they start at 0, 12 and 20 and the run ends at 36.
    // FindAtom returns a pointer to the atom's header, not to its payload.
    const Bytes run = Cat({Atom(FourCC("aaaa"), {Zeros(4)}), Atom(FourCC("bbbb")), Atom(FourCC("cccc"), {Zeros(8)})});
    EXPECT_EQ(UQTUtils::FindAtom(run.data(), SInt64(run.size()), FourCC("bbbb")), run.data() + 12);
    EXPECT_EQ(UQTUtils::FindAtom(run.data(), SInt64(run.size()), FourCC("dddd")), nullptr);
    // The last atom ends past a shortened run: not found.
    EXPECT_EQ(UQTUtils::FindAtom(run.data(), SInt64(run.size()) - 1, FourCC("cccc")), nullptr);
    Bytes tiny = run;
    // This is the low byte of the first atom's size, which drops from 12 to 4. A size that cannot
    // cover its own header gives no reliable next position, so 'bbbb' is not found although it is
    // intact.
    tiny[3] = 4;   // a size below 8 stops the walk
    EXPECT_EQ(UQTUtils::FindAtom(tiny.data(), SInt64(tiny.size()), FourCC("bbbb")), nullptr);
}

// 'stbl' children from parts, read with time scale 600.
std::vector<UQTUtils::TrackSampleRecord> Read(std::initializer_list<Bytes> children)
{
    // The children are taken in the order given. At time scale 600 each media unit becomes 150
    // units of the records' times.
    const Bytes stbl = Atom(FourCC("stbl"), children);
    std::vector<UQTUtils::TrackSampleRecord> samples;
    UQTUtils::ReadSampleTable(stbl.data(), FourCC("text"), 600, samples);
    return samples;
}

TEST(ChapterImportTest, SampleTableReader)
{
    const Bytes stsd = Atom(FourCC("stsd"), {U32(0), U32(1), U32(16), U32(FourCC("tx3g")), Zeros(6), U16(1)});
    // Two samples of 300 and one of 600 start at 0, 300 and 600, which gives decode times of 0,
    // 45000 and 90000.
    const Bytes stts = FullTable(FourCC("stts"), {{2, 300}, {1, 600}});
    // Two runs: from chunk 1 on two samples per chunk, from chunk 2 on one. The second sample
    // therefore lies behind the first in chunk 1, at 1000 + 10 = 1010, and the third opens chunk 2
    // at 5000.
    const Bytes stsc = Atom(FourCC("stsc"), {U32(0), U32(2), U32(1), U32(2), U32(1), U32(2), U32(1), U32(1)});
    const Bytes stsz = Atom(FourCC("stsz"), {U32(0), U32(0), U32(3), U32(10), U32(20), U32(30)});
    const Bytes stco = Atom(FourCC("stco"), {U32(0), U32(2), U32(1000), U32(5000)});
    // Both offsets need more than 32 bits, so a reader that narrowed them would fail the checks on
    // samples 1 and 2.
    const Bytes co64 = Atom(FourCC("co64"), {U32(0), U32(2), U64(0x100000000), U64(0x200000000)});
    // The first sample is shown 600 units after its decode time, the other two at theirs. Display
    // times become 90000, 45000 and 90000, so display order differs from table order.
    const Bytes ctts = FullTable(FourCC("ctts"), {{1, 600}, {2, 0}});

    auto samples = Read({stsd, stts, stsc, stsz, stco, ctts});
    ASSERT_EQ(samples.size(), 3u);
    const SInt64 offsets[] = {1000, 1010, 5000}, sizes[] = {10, 20, 30}, decode[] = {0, 45000, 90000},
                 display[] = {90000, 45000, 90000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(samples[i].offset, offsets[i]) << i;
        EXPECT_EQ(samples[i].size, sizes[i]) << i;
        EXPECT_EQ(samples[i].decodeTime, decode[i]) << i;
        EXPECT_EQ(samples[i].displayTime, display[i]) << i;
        EXPECT_EQ(samples[i].format, FourCC("tx3g")) << i;
    }
    samples = Read({stsd, stts, stsc, stsz, co64});
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[1].offset, 0x100000000 + 10);
    EXPECT_EQ(samples[2].offset, 0x200000000);

    // Each case spoils one table and leaves the rest usable. The reader has to give up the whole
    // list and not return the samples it could still place. For instance, time entries of 2 + 2
    // cover four samples where there are three, and one chunk of two samples leaves the third
    // without a place.
    const struct {
        const char* name;
        std::vector<Bytes> children;
    } kDropped[] = {
        {"no stts", {stsd, stsc, stsz, stco}},
        {"no chunk offsets", {stsd, stts, stsc, stsz}},
        {"times cover two of three", {stsd, FullTable(FourCC("stts"), {{2, 300}}), stsc, stsz, stco}},
        {"times pass the count", {stsd, FullTable(FourCC("stts"), {{2, 300}, {2, 1}}), stsc, stsz, stco}},
        {"chunks hold too few", {stsd, stts, stsc, stsz, Atom(FourCC("stco"), {U32(0), U32(1), U32(1000)})}},
        {"first chunk not 1", {stsd, stts, Atom(FourCC("stsc"), {U32(0), U32(1), U32(2), U32(3), U32(1)}), stsz, stco}},
        {"no runs", {stsd, stts, Atom(FourCC("stsc"), {U32(0), U32(0)}), stsz, stco}},
        {"sizes past their atom", {stsd, stts, stsc, Atom(FourCC("stsz"), {U32(0), U32(0), U32(3), U32(10)}), stco}},
        {"offsets past their atom", {stsd, stts, stsc, stsz, Atom(FourCC("stco"), {U32(0), U32(9), U32(1000)})}},
        {"runs past their atom",
         {stsd, stts, Atom(FourCC("stsc"), {U32(0), U32(7), U32(1), U32(2), U32(1)}), stsz, stco}},
    };
    for (const auto& c : kDropped) {
        SCOPED_TRACE(c.name);
        // The children are in a vector, so the atom is joined by hand with a size of 0, which is
        // replaced once the total length is known.
        Bytes stbl = Cat({U32(0), U32(FourCC("stbl"))});
        for (const Bytes& b : c.children)
            stbl = Cat({stbl, b});
        const Bytes size = U32(UInt32(stbl.size()));
        std::copy(size.begin(), size.end(), stbl.begin());
        std::vector<UQTUtils::TrackSampleRecord> out;
        UQTUtils::ReadSampleTable(stbl.data(), FourCC("text"), 600, out);
        EXPECT_TRUE(out.empty());
    }

    // A table with more samples than the budget is dropped before anything is read.
    const SInt64 budget = UQTUtils::GetSampleTableBudget();
    // The budget is shared by all readers, so the old value is put back afterwards; otherwise
    // later tests would lose their tables too. Three samples exceed a budget of 2, and the same
    // table reads in full once it is restored.
    UQTUtils::SetSampleTableBudget(2);
    EXPECT_TRUE(Read({stsd, stts, stsc, stsz, stco}).empty());
    UQTUtils::SetSampleTableBudget(budget);
    EXPECT_EQ(Read({stsd, stts, stsc, stsz, stco}).size(), 3u);
}

TEST(ChapterImportTest, TrackAndMovieReaders)
{
    // The same two samples and empty edit as in the import test, now read at the level of sample
    // records.
    const Plan plan{{{TextSample(kUtf16A, Encd(0x100)), 300}, {TextSample(kUtf16B, Encd(0x100)), 600}}, true, true};
    const Bytes file = MovieFile(plan);
    // The 'moov' is the file's last atom.
    size_t at = 0;
    // The walk steps from atom to atom by size: 20 bytes of 'ftyp', then 8 + 2400 of 'mdat', which
    // puts the 'moov' at 2428. It ends because MovieFile puts a 'moov' in each file it builds.
    while (LoadBE32(&file[at + 4]) != FourCC("moov"))
        at += LoadBE32(&file[at]);
    const UInt8* moov = &file[at];
    std::vector<UQTUtils::TrackSampleRecord> samples;
    SInt32 count = -1;
    // The result points at the sample description entry, size field first, so its format is read
    // four bytes in.
    const UInt8* entry = UQTUtils::ReadMovieTrackSamples(moov, FourCC("text"), samples, count);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(LoadBE32(entry + 4), FourCC("text"));
    ASSERT_EQ(count, 2);
    // Shifted by the empty edit of 1200 units at 600 per second.
    EXPECT_EQ(samples[0].decodeTime, 180000);
    // The second sample starts 300 units into the media: (1200 + 300) * 150 = 225000.
    EXPECT_EQ(samples[1].displayTime, 225000);
    samples.clear();
    EXPECT_NE(UQTUtils::ReadMovieTrackSamples(moov, FourCC("vide"), samples, count), nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(UQTUtils::ReadMovieTrackSamples(moov, FourCC("soun"), samples, count), nullptr);
    EXPECT_EQ(count, 0);
    // The file starts with 'ftyp', so the reader must refuse an atom that is not a 'moov'.
    EXPECT_EQ(UQTUtils::ReadMovieTrackSamples(file.data(), FourCC("text"), samples, count), nullptr);

    // The buffer gets a copy of the 'moov' alone, so positions inside it count from the 'moov'
    // header and not from the start of the file.
    UInt8* copy = static_cast<UInt8*>(std::calloc(1, file.size() - at));
    std::memcpy(copy, moov, file.size() - at);
    CMovieAtomBuffer buffer(copy, SInt32(file.size() - at), SInt32(file.size() - at));
    // The stale ID 99 must be gone afterwards: the set is replaced, and it holds track 2, the ID
    // listed in the video track's 'chap' reference.
    std::set<int> ids = {99};
    EXPECT_EQ(UQTUtils::FindChapterTrackIDs(buffer, ids), 1);
    EXPECT_EQ(ids, (std::set<int>{2}));
    // A track of another handler is not read.
    samples.clear();
    // GetTrack counts from 0 and gives an offset into the block, so index 1 is the text track
    // behind the video track. Asking it for 'vide' must give null and add no records.
    EXPECT_EQ(UQTUtils::ReadTrackSamples(buffer.GetBlock() + buffer.GetTrack(1), FourCC("vide"), samples), nullptr);
    EXPECT_TRUE(samples.empty());
}

}   // namespace
