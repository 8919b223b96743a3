// The finisher's lists, its states and refusals, and the layouts it leaves, on small movie files built here.

#include "qtutils/chapters/CMovieFileFinisher.h"

#include "qtutils/chapters/tests/ChapterTestMovies.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"

#include <CoreFoundation/CFString.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace chapters_test;

namespace {

// Marker and caption times count 90000 units a second, while the movies built below use a time
// scale of 600, so their default duration of 600 is one second, or 90000 in these units.
constexpr SInt64 kSecond = 90000;

// The buffer takes 255 bytes and a terminator, and CFStringGetCString fails on longer text, so
// titles used in the cases have to stay short.
std::string Utf8(CFStringRef s)
{
    char text[256] = {};
    CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    return text;
}

ChapterMarkersSample Marker(SInt64 start, const char* title = "")
{
    ChapterMarkersSample m;
    m.start = start;
    m.title = TCFString(title);
    return m;
}

// The default first byte, 0x94, differs from the 0x80 0x80 filler that the finisher puts in front,
// so Layouts can tell the two samples apart by one byte.
ClosedCaptionSample Caption(SInt64 time, Bytes bytes = {0x94, 0x20})
{
    ClosedCaptionSample c;
    c.time = time;
    c.bytes = std::move(bytes);
    return c;
}

// A chapter lasts until the next marker, and the last one until the end d. When the first marker
// lies after 0, a leading chapter fills the gap and takes no number: markers at 10 s and 60 s give
// "Beginning" for 0 to 10 s, then "Chapter 1" for 50 s and "Chapter 2" for 60 s.
TEST(MovieFileFinisherTest, ChapterLists)
{
    const SInt64 d = 120 * kSecond;
    struct Item {
        SInt64 start, duration;
        const char* title;
    };
    // An empty prefix or first name selects the default wording. The expected list is empty where
    // no chapter is worth writing: a lone untitled marker at 0, or markers that all lie past the
    // end. A marker exactly at d is dropped as well, as its chapter would last 0.
    const struct {
        const char* name;
        std::vector<ChapterMarkersSample> markers;
        const char *prefix, *first;
        std::vector<Item> expected;
    } kCases[] = {
        {"untitled at 0 and 1 minute",
         {Marker(0), Marker(60 * kSecond)},
         "",
         "",
         {{0, 60 * kSecond, "Chapter 1"}, {60 * kSecond, 60 * kSecond, "Chapter 2"}}},
        {"untitled at 10 s and 1 minute",
         {Marker(10 * kSecond), Marker(60 * kSecond)},
         "",
         "",
         {{0, 10 * kSecond, "Beginning"},
          {10 * kSecond, 50 * kSecond, "Chapter 1"},
          {60 * kSecond, 60 * kSecond, "Chapter 2"}}},
        {"own names",
         {Marker(10 * kSecond), Marker(20 * kSecond, "Titled")},
         "Teil",
         "Anfang",
         {{0, 10 * kSecond, "Anfang"},
          {10 * kSecond, 10 * kSecond, "Teil 1"},
          {20 * kSecond, 100 * kSecond, "Titled"}}},
        {"a single untitled marker at 0", {Marker(0)}, "", "", {}},
        {"a single titled marker at 0", {Marker(0, "All")}, "", "", {{0, d, "All"}}},
        {"none", {}, "", "", {}},
        {"at and after the end dropped", {Marker(0, "A"), Marker(d), Marker(d + 1, "C")}, "", "", {{0, d, "A"}}},
        {"first after the end", {Marker(d + 5)}, "", "", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto list = CMovieFileFinisher::MakeChapterList(c.markers, d, TCFString(c.prefix), TCFString(c.first));
        // This check must stop the case, because the loop below indexes the expected items with
        // positions of the returned list.
        ASSERT_EQ(list.size(), c.expected.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].start, c.expected[i].start) << i;
            EXPECT_EQ(list[i].duration, c.expected[i].duration) << i;
            EXPECT_EQ(Utf8(list[i].title), c.expected[i].title) << i;
        }
    }
}

// Of the captions at 3 s, 5 s, 10 s and 2 s in a movie of 10 s, the one at the end is dropped, and
// so is the one at 2 s that comes out of order; nothing is sorted. A filler of 0x80 0x80 covers 0
// to 3 s, so the durations 3, 2 and 5 s add up to the whole movie.
TEST(MovieFileFinisherTest, CaptionLists)
{
    const SInt64 d = 10 * kSecond;
    const auto list = CMovieFileFinisher::MakeCaptionList(
        {Caption(3 * kSecond, {1, 2}), Caption(5 * kSecond, {3}), Caption(d, {4}), Caption(2 * kSecond, {5})}, d);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].time, 0);
    EXPECT_EQ(list[0].duration, 3 * kSecond);
    EXPECT_EQ(list[0].bytes, (Bytes{0x80, 0x80}));
    EXPECT_EQ(list[1].bytes, (Bytes{1, 2}));
    EXPECT_EQ(list[1].duration, 2 * kSecond);
    EXPECT_EQ(list[2].duration, 5 * kSecond);
    // A caption at 0 leaves no gap, so no filler is added; when no caption is left, the list stays
    // empty instead of holding a filler alone.
    EXPECT_EQ(CMovieFileFinisher::MakeCaptionList({Caption(0), Caption(kSecond)}, d).size(), 2u);
    EXPECT_TRUE(CMovieFileFinisher::MakeCaptionList({Caption(d)}, d).empty());
}

// ---- Files.

Bytes Ftyp() { return Atom(FourCC("ftyp"), {U32(FourCC("qt  ")), U32(0), U32(FourCC("qt  "))}); }
// 400 bytes make up the four chunks of 100 bytes that Moov lists.
const Bytes kMedia(400, 0x5A);

// The atom's size does not depend on mediaAt, so a test can build it once with 0 to measure it and
// again with the real offset. A duration of 0 serves as a refusal case.
Bytes Moov(UInt32 mediaAt, UInt32 duration = 600)
{
    return Atom(FourCC("moov"),
                {Mvhd(600, duration, 2), VideoTrak(1, {mediaAt, mediaAt + 100, mediaAt + 200, mediaAt + 300}, 100)});
}

// Asks for a new folder on each call, so cases don't meet each other's files; if none can be made,
// the path falls back to /tmp/movie.mov.
std::string TempPath()
{
    const std::string dir = MakeTempFolder("/tmp/chapters-finisher-XXXXXX");
    return (dir.empty() ? std::string("/tmp") : dir) + "/movie.mov";
}

// The movie atom of a finished file and the chunk offsets of its first track.
struct Finished {
    Bytes file;
    std::vector<std::pair<std::string, size_t>> atoms;   // type, offset
    size_t moovAt = 0;
    /// The chunk offsets of the first track of the handler.
    std::vector<UInt64> Offsets(OSType handler) const
    {
        // The atom buffer works on a copy of the movie atom, which leaves the file bytes untouched
        // for later comparisons. The copy needs moovAt to be set, which Read does when it meets a
        // 'moov'.
        UInt8* copy = static_cast<UInt8*>(std::calloc(1, file.size() - moovAt + 8));
        const UInt32 size = LoadBE32(&file[moovAt]);
        std::memcpy(copy, &file[moovAt], size);
        CMovieAtomBuffer m(copy, SInt32(size), SInt32(size));
        // A negative position means not found, so the loop ends at the first track whose handler
        // matches.
        SInt32 trak = -1;
        for (SInt32 i = 0; i < m.CountTracks() && trak < 0; ++i)
            if (m.GetTrackHandlerType(m.GetTrack(i)) == handler)
                trak = m.GetTrack(i);
        const SInt32 stbl =
            m.FindChild(m.FindChild(m.FindChild(trak, FourCC("mdia"), 0), FourCC("minf"), 0), FourCC("stbl"), 0);
        std::vector<UInt64> out;
        // Offsets come from 'stco' or, if that is absent, from 'co64'. In both, the entry count
        // sits 12 bytes into the atom and the entries begin at 16; they take 4 bytes each in
        // 'stco' and 8 in 'co64', high half first. Callers get 64-bit values either way.
        SInt32 stco = m.FindChild(stbl, FourCC("stco"), 0);
        const bool wide = stco < 0;
        if (wide)
            stco = m.FindChild(stbl, FourCC("co64"), 0);
        for (UInt32 i = 0; i < m.Read32(stco + 12); ++i)
            out.push_back(wide ? (UInt64(m.Read32(stco + 16 + 8 * SInt32(i))) << 32) |
                                     m.Read32(stco + 20 + 8 * SInt32(i))
                               : m.Read32(stco + 16 + 4 * SInt32(i)));
        return out;
    }
};

// Walks the top-level atoms by their 32-bit sizes and notes where each begins. The sizes must lead
// exactly to the end of the file, so an atom that runs past it fails the test. Sizes 0 and 1,
// which have special meanings in the format, fail here too.
Finished Read(const std::string& path)
{
    Finished f;
    f.file = ReadFile(path);
    for (size_t at = 0; at + 8 <= f.file.size();) {
        const UInt32 size = LoadBE32(&f.file[at]);
        const char type[4] = {char(f.file[at + 4]), char(f.file[at + 5]), char(f.file[at + 6]), char(f.file[at + 7])};
        f.atoms.emplace_back(std::string(type, 4), at);
        if (std::string(type, 4) == "moov")
            f.moovAt = at;
        EXPECT_GE(size, 8u);
        // Without this exit a size of 0 would keep the loop at the same offset for ever.
        if (size < 8)
            break;
        at += size;
        EXPECT_LE(at, f.file.size()) << "the file does not tile";
    }
    return f;
}

std::vector<std::string> Types(const Finished& f)
{
    std::vector<std::string> out;
    for (const auto& a : f.atoms)
        out.push_back(a.first);
    return out;
}

// Runs one whole pass: open, hand over the lists if asked, finish. A failing Open is returned at
// once, so the caller sees a single status for either step. Null chapter names leave the default
// wording in place.
OSStatus FinishFile(const std::string& path, int reserve, bool inFront, bool tracks)
{
    CMovieFileFinisher finisher;
    finisher.SetChapterNames(nullptr, nullptr);
    if (const OSStatus status = finisher.Open(TFSSpec(path.c_str()), reserve, inFront); status != 0)
        return status;
    if (tracks) {
        // Both markers lie inside the one-second movie. The second has no title and becomes
        // "Chapter 2", since the titled first one is counted too.
        EXPECT_EQ(finisher.SetChapterMarkers({Marker(0, "One"), Marker(kSecond / 2)}), 0);
        // The caption starts at a quarter of a second, so a filler sample precedes it and the
        // caption track ends up with two samples.
        EXPECT_EQ(finisher.SetClosedCaptions({Caption(kSecond / 4)}), 0);
    }
    return finisher.Finish();
}

// Runs the finisher on sources with the movie atom before or after the media and checks the order
// of the atoms, the corrected chunk offsets, the contents of the new media atoms and the reserve.
// With the movie atom at the end the old media keeps its place, even if a reserve was given; with
// it in front, new atoms go before the old media and its offsets must grow.
TEST(MovieFileFinisherTest, Layouts)
{
    const Bytes ftyp = Ftyp();
    // Only the size of this atom is used: it has to be known before the media offset that goes
    // into the real one.
    const Bytes probe = Moov(0);
    const struct {
        const char* name;
        bool front;   // moov in front of the media in the source
        bool wide;    // a 'wide' before the media
        int reserve;
        bool inFront, tracks;
        std::vector<std::string> layout;
        SInt64 shift;   // of the old chunk offsets, -1: computed from the layout
    } kCases[] = {
        {"front, in front with reserve",
         true,
         false,
         4096,
         true,
         true,
         {"ftyp", "free", "moov", "free", "mdat", "mdat", "mdat"},
         -1},
        {"front, at the end", true, false, 4096, false, true, {"ftyp", "free", "mdat", "mdat", "mdat", "moov"}, 0},
        {"wide, mdat, moov at the end",
         false,
         true,
         0,
         false,
         true,
         {"ftyp", "wide", "mdat", "mdat", "mdat", "moov"},
         0},
        {"wide, mdat, moov in front", false, true, 0, true, true, {"ftyp", "moov", "mdat", "mdat", "wide", "mdat"}, -1},
        {"reserve alone in front", true, false, 4096, true, false, {"ftyp", "free", "moov", "free", "mdat"}, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Bytes wide = c.wide ? Atom(FourCC("wide")) : Bytes();
        // The media bytes begin after everything in front of them plus the 8-byte header of their
        // 'mdat'.
        const size_t mediaAt = ftyp.size() + (c.front ? probe.size() : 0) + wide.size() + 8;
        const Bytes moov = Moov(UInt32(mediaAt));
        const Bytes mdat = Atom(FourCC("mdat"), {kMedia});
        const Bytes source = c.front ? Cat({ftyp, moov, wide, mdat}) : Cat({ftyp, wide, mdat, moov});
        const std::string path = TempPath();
        WriteFile(path, source);
        ASSERT_EQ(FinishFile(path, c.reserve, c.inFront, c.tracks), 0);
        const Finished f = Read(path);
        EXPECT_EQ(Types(f), c.layout);
        // The old media atom holds the same bytes where its chunk offsets now say.
        const std::vector<UInt64> offsets = f.Offsets(FourCC("vide"));
        ASSERT_EQ(offsets.size(), 4u);
        // The old media atom is recognised by its size of 408. The chapter atom is 64 bytes (56 of
        // samples and a header) and the caption atom is smaller still, so neither can be mistaken
        // for it.
        SInt64 mediaNow = -1;
        for (const auto& [type, at] : f.atoms)
            if (type == "mdat" && LoadBE32(&f.file[at]) == kMedia.size() + 8)
                mediaNow = SInt64(at) + 8;
        ASSERT_GE(mediaNow, 0);
        // The first chunk starts with the media, so its offset must equal the place where the
        // media lies now, however far it moved.
        EXPECT_EQ(SInt64(offsets[0]), mediaNow);
        if (c.shift >= 0) {
            EXPECT_EQ(SInt64(offsets[0]) - SInt64(mediaAt), c.shift);
        }
        EXPECT_EQ(Bytes(f.file.begin() + mediaNow, f.file.begin() + mediaNow + SInt64(kMedia.size())), kMedia);
        if (c.tracks) {
            // Chapter block first: "One" (22 bytes) and "Chapter 2" (34 bytes).
            const std::vector<UInt64> chapter = f.Offsets(FourCC("text"));
            ASSERT_EQ(chapter.size(), 2u);
            // The leading 16-bit length counts two bytes per character and two more: "One" gives 3
            // * 2 + 2 = 8 and "Chapter 2" gives 9 * 2 + 2 = 20.
            EXPECT_EQ(LoadBE16(&f.file[chapter[0]]), 8u);
            EXPECT_EQ(LoadBE16(&f.file[chapter[1]]), 20u);
            // The four bytes before the first sample are the type of its atom, which shows that
            // the chapter samples begin right at the start of a new 'mdat'.
            EXPECT_EQ(LoadBE32(&f.file[chapter[0] - 4]), FourCC("mdat"));
            const std::vector<UInt64> caption = f.Offsets(FourCC("clcp"));
            ASSERT_EQ(caption.size(), 2u);   // the leading 0x80 0x80, then the caption
            // A caption sample is an atom of its own: size, 'cdat', then the caption bytes from
            // offset 8.
            EXPECT_EQ(LoadBE32(&f.file[caption[0] + 4]), FourCC("cdat"));
            EXPECT_EQ(f.file[caption[0] + 8], 0x80);
            EXPECT_EQ(f.file[caption[1] + 8], 0x94);
            EXPECT_EQ(caption[0], chapter[0] + 56 + 8);   // right behind the chapter 'mdat'
        }
        // In both cases that pass this condition the reserve is the fourth atom, behind 'moov'.
        // The reserve counts its own 8-byte header, so 4096 leaves 4088 zero bytes.
        if (c.reserve && c.inFront) {
            const size_t free = f.atoms[3].second;
            EXPECT_EQ(LoadBE32(&f.file[free]), UInt32(c.reserve));
            EXPECT_EQ(Bytes(f.file.begin() + SInt64(free) + 8, f.file.begin() + SInt64(free) + c.reserve),
                      Zeros(size_t(c.reserve) - 8));
        }
    }
}

// The source starts with a 'free' of 108 bytes and has its 'ftyp' second. The finisher swaps the
// two, and as their sizes add up to 128 in either order, the media behind them stays where it was.
TEST(MovieFileFinisherTest, FileTypeAtomComesFirst)
{
    const Bytes ftyp = Ftyp();
    const Bytes free = Atom(FourCC("free"), {Zeros(100)});
    const size_t mediaAt = free.size() + ftyp.size() + 8;
    const std::string path = TempPath();
    WriteFile(path, Cat({free, ftyp, Atom(FourCC("mdat"), {kMedia}), Moov(UInt32(mediaAt))}));
    ASSERT_EQ(FinishFile(path, 0, false, true), 0);
    const Finished f = Read(path);
    EXPECT_EQ(Types(f), (std::vector<std::string>{"ftyp", "free", "mdat", "mdat", "mdat", "moov"}));
    EXPECT_EQ(Bytes(f.file.begin(), f.file.begin() + SInt64(ftyp.size())), ftyp);
    EXPECT_EQ(LoadBE32(&f.file[ftyp.size()]), UInt32(free.size()));
}

// A file that Open refuses gives -208, leaves the finisher with nothing to finish (-50) and is not
// changed by a byte. Setters work before Open, so lists may be handed over first.
TEST(MovieFileFinisherTest, StatesAndRefusals)
{
    const Bytes ftyp = Ftyp();
    const size_t mediaAt = ftyp.size() + 8;
    const Bytes good = Cat({ftyp, Atom(FourCC("mdat"), {kMedia}), Moov(UInt32(mediaAt))});
    const Bytes moov = Moov(UInt32(mediaAt));
    // Each file breaks one condition of Open: exactly one movie atom, media data, a known first
    // atom, a duration above 0, and atoms that fill the file. The last case leaves 7 stray bytes,
    // too few for an atom header.
    const struct {
        const char* name;
        Bytes file;
        OSStatus open, finish;
    } kCases[] = {
        {"two movie atoms", Cat({ftyp, Atom(FourCC("mdat"), {kMedia}), moov, moov}), -208, -50},
        {"no media data", Cat({ftyp, moov}), -208, -50},
        {"no movie atom", Cat({ftyp, Atom(FourCC("mdat"), {kMedia})}), -208, -50},
        {"first atom of another type", Cat({Atom(FourCC("junk")), Atom(FourCC("mdat"), {kMedia}), moov}), -208, -50},
        {"short", Cat({ftyp, Atom(FourCC("mdat"), {Zeros(100)})}), -208, -50},
        {"duration 0", Cat({ftyp, Atom(FourCC("mdat"), {kMedia}), Moov(UInt32(mediaAt), 0)}), -208, -50},
        {"does not tile", Cat({good, Zeros(3), U32(99)}), -208, -50},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath();
        WriteFile(path, c.file);
        CMovieFileFinisher finisher;
        EXPECT_EQ(finisher.SetChapterMarkers({Marker(0, "A"), Marker(1000)}), 0);
        EXPECT_EQ(finisher.Open(TFSSpec(path.c_str()), 0, true), c.open);
        EXPECT_EQ(finisher.Finish(), c.finish);
        EXPECT_EQ(ReadFile(path), c.file);
    }

    const std::string path = TempPath();
    WriteFile(path, good);
    {
        CMovieFileFinisher finisher;
        // The early Finish is refused but does no harm: the same finisher can still be opened and
        // finished.
        EXPECT_EQ(finisher.Finish(), -50);   // never opened: still new
        EXPECT_EQ(finisher.Open(TFSSpec(path.c_str()), 0, true), 0);
        EXPECT_EQ(finisher.Finish(), 0);
    }
    {
        CMovieFileFinisher finisher;
        EXPECT_EQ(finisher.Open(TFSSpec(path.c_str()), 0, true), 0);
        // A second Open on a finisher already open fails with -43 and leaves the first one in
        // force, so the Finish below still succeeds. Finish ends that state, and a second one gets
        // -50.
        EXPECT_EQ(finisher.Open(TFSSpec(path.c_str()), 0, true), -43);
        // Nothing to add and no reserve: the file stays as it was.
        EXPECT_EQ(finisher.Finish(), 0);
        EXPECT_EQ(finisher.Finish(), -50);
        EXPECT_EQ(ReadFile(path), good);
    }
    {
        CMovieFileFinisher finisher;
        EXPECT_EQ(finisher.Open(TFSSpec((path + "-missing").c_str()), 0, true), -43);
        EXPECT_EQ(finisher.Finish(), -50);
    }
    CMovieFileFinisher finisher;
    // SetMetaData gets only a pointer, so it has to take the length from the atom's own header.
    // The limit is a total of 64 bytes: 8 + 56 passes and 8 + 55 is refused, as are null and an
    // atom of another type.
    const Bytes meta = Atom(FourCC("meta"), {Zeros(56)});
    const Bytes shortMeta = Atom(FourCC("meta"), {Zeros(55)});
    const Bytes other = Atom(FourCC("udta"), {Zeros(56)});
    EXPECT_EQ(finisher.SetMetaData(nullptr), -50);
    EXPECT_EQ(finisher.SetMetaData(shortMeta.data()), -50);
    EXPECT_EQ(finisher.SetMetaData(other.data()), -50);
    EXPECT_EQ(finisher.SetMetaData(meta.data()), 0);
}

// A last atom that runs to the end of the file over 4 GiB cannot get a 32-bit size: refused unchanged.
TEST(MovieFileFinisherTest, OpenEndedMediaPastFourGigabytes)
{
    const Bytes ftyp = Ftyp();
    const Bytes probe = Moov(0);
    // The size field of 0 makes the 'mdat' run to the end of the file, so it grows with the
    // truncate call below.
    const Bytes head = Cat({ftyp, Moov(UInt32(ftyp.size() + probe.size() + 8)), U32(0), U32(FourCC("mdat")), kMedia});
    const std::string path = TempPath();
    WriteFile(path, head);
    const off_t length = (off_t(1) << 32) + 4096;
    ASSERT_EQ(truncate(path.c_str(), length), 0);   // sparse
    CMovieFileFinisher finisher;
    // Open accepts the file; the refusal comes only in Finish, when atoms have to be added behind
    // the media and it would need a real size.
    ASSERT_EQ(finisher.Open(TFSSpec(path.c_str()), 0, false), 0);
    EXPECT_EQ(finisher.SetChapterMarkers({Marker(0, "A"), Marker(kSecond / 2)}), 0);
    EXPECT_EQ(finisher.Finish(), -208);
    // Only the length and the first bytes are compared, which avoids reading more than 4 GiB into
    // memory.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    EXPECT_EQ(off_t(in.tellg()), length);
    Bytes now(head.size());
    in.seekg(0);
    in.read(reinterpret_cast<char*>(now.data()), std::streamsize(now.size()));
    EXPECT_EQ(now, head);
    std::remove(path.c_str());
}

// With tracks added, the types 'M4VP', 'mpg4' and none at all become 'M4V ', while 'MooV' stays.
// The creator is kept in each case.
TEST(MovieFileFinisherTest, FinderTypeBecomesM4VWithTracks)
{
    const Bytes ftyp = Ftyp();
    const Bytes file = Cat({ftyp, Atom(FourCC("mdat"), {kMedia}), Moov(UInt32(ftyp.size() + 8))});
    const struct {
        OSType before, after;
        bool tracks;
    } kCases[] = {{FourCC("M4VP"), FourCC("M4V "), true},
                  {FourCC("mpg4"), FourCC("M4V "), true},
                  {0, FourCC("M4V "), true},
                  {FourCC("MooV"), FourCC("MooV"), true},
                  {FourCC("mpg4"), FourCC("mpg4"), false}};
    for (const auto& c : kCases) {
        const std::string path = TempPath();
        WriteFile(path, file);
        TFSSpec spec(path.c_str());
        spec.SetTypeAndCreator(FourCC("TVOD"), c.before);
        // The case without tracks asks for a reserve, because with neither Finish would leave the
        // file alone and the unchanged type would prove nothing.
        ASSERT_EQ(FinishFile(path, c.tracks ? 0 : 4096, true, c.tracks), 0);
        OSType creator = 0, type = 0;
        spec.GetCreatorAndType(&creator, &type);
        EXPECT_EQ(type, c.after);
        EXPECT_EQ(creator, FourCC("TVOD"));
    }
}

}   // namespace
