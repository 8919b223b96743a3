// Sample data, descriptions and lifted track atoms byte for byte, and the stand-alone adders' layouts and
// refusals on small movie files built here.

#include "qtutils/chapters/UQTUtilsChapterTracks.h"

#include "qtutils/chapters/tests/ChapterTestMovies.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace chapters_test;

namespace {

using Block = std::unique_ptr<UInt8, decltype(&std::free)>;

// Times and durations count 90 kHz ticks, so 90000 is one second. The tests hand these ticks to
// the sample makers together with a media time scale, and the makers convert: at a scale of 2997 a
// duration of 90000 becomes 2997 units.
ClosedCaptionSample Caption(SInt64 time, SInt64 duration, Bytes bytes)
{
    ClosedCaptionSample c;
    c.time = time;
    c.duration = duration;
    c.bytes = std::move(bytes);
    return c;
}

// An empty title is a valid marker: it still yields a sample of its own, as the UTF-16 test below
// shows.
ChapterMarkersSample Marker(SInt64 start, SInt64 duration, const char* title)
{
    ChapterMarkersSample m;
    m.start = start;
    m.duration = duration;
    m.title = TCFString(title);
    return m;
}

// The high half is widened before the shift because a 32-bit value cannot be shifted by 32. With
// hi 1 and lo 10 the result is 0x10000000A.
SInt64 OffsetOf(const UQTUtils::SampleReference& r) { return (SInt64(r.dataOffset.hi) << 32) | r.dataOffset.lo; }

// The timing rule: durations and offsets of the references made from the captions.
TEST(ChapterSampleDataTest, CaptionTimingCases)
{
    const Bytes pair = {0x94, 0x20};
    const struct {
        const char* name;
        std::vector<ClosedCaptionSample> captions;
        // Each duration runs from the end of the sample before to the caption's own end, and is at
        // least 1. A first caption from 5 s to 6 s therefore gets 6 * 2997 = 17982. In "equal
        // times" the ends are 2997, 2997 and 5994: the second sample would get 0 and is given 1,
        // and the third gets 5994 - 2998 = 2996, so the total is right again.
        std::vector<TimeValue> durations;
        // Samples lie back to back, and a two-byte caption takes 10 bytes: 4 for the size, 4 for
        // the type and 2 for the pair.
        std::vector<SInt64> offsets;   // from the base
        // The length of the whole block. A caption without bytes gets no reference but still
        // counts 8 bytes here, hence 10 + 10 + 8 = 28 for "empty between".
        SInt32 length;
    } kCases[] = {
        {"one second each",
         {Caption(0, 90000, pair), Caption(90000, 90000, pair), Caption(180000, 90000, pair)},
         {2997, 2997, 2997},
         {0, 10, 20},
         30},
        {"first at five seconds", {Caption(5 * 90000, 90000, pair)}, {17982}, {0}, 10},
        {"equal times",
         {Caption(0, 90000, pair), Caption(90000, 0, pair), Caption(90000, 90000, pair)},
         {2997, 1, 2996},
         {0, 10, 20},
         30},
        {"empty between",
         {Caption(0, 90000, pair), Caption(90000, 90000, {}), Caption(180000, 90000, pair)},
         {2997, 5994},
         {0, 10},
         28},
        {"negative time", {Caption(-90000, 45000, pair)}, {1}, {0}, 10},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Three stale references and a length of -1 go in, so the checks below also show that the
        // call replaces both instead of adding to them.
        std::vector<UQTUtils::SampleReference> refs(3);
        SInt32 length = -1;
        // The base is exactly 4 GiB, which lies in the high half of the offset alone. Offsets cut
        // to 32 bits would come back as 0, 10 and 20 and fail.
        Block block(UQTUtils::MakeCaptionSampleData(c.captions, 0x100000000LL, 2997, refs, length), &std::free);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(length, c.length);
        // This has to stop the test on a mismatch, since the loop indexes the expected values by
        // the number of references.
        ASSERT_EQ(refs.size(), c.durations.size());
        for (size_t i = 0; i < refs.size(); ++i) {
            // The record is packed: its fields are copied out before they are compared.
            const TimeValue duration = refs[i].durationPerSample;
            const UInt32 size = refs[i].dataSize, samples = refs[i].numberOfSamples;
            const SInt16 flags = refs[i].sampleFlags;
            EXPECT_EQ(duration, c.durations[i]) << i;
            EXPECT_EQ(OffsetOf(refs[i]), 0x100000000LL + c.offsets[i]) << i;
            EXPECT_EQ(size, 10u);
            EXPECT_EQ(samples, 1u);
            EXPECT_EQ(flags, 0);
        }
    }
}

TEST(ChapterSampleDataTest, CaptionBlockBytes)
{
    std::vector<UQTUtils::SampleReference> refs;
    SInt32 length = 0;
    // The empty caption stands in the middle to show where its 8 bytes go: to the end of the
    // block, not between the samples. The third caption follows the first directly at 12, and the
    // block is 12 + 10 + 8 = 30 bytes long.
    Block block(UQTUtils::MakeCaptionSampleData({Caption(0, 90000, {0x94, 0x20, 0xC8, 0x49}), Caption(90000, 9000, {}),
                                                 Caption(99000, 9000, {0x94, 0x2F})},
                                                500, 2997, refs, length),
                &std::free);
    ASSERT_NE(block, nullptr);
    const Bytes expected = Cat({U32(12),
                                U32(FourCC("cdat")),
                                {0x94, 0x20, 0xC8, 0x49},   // first caption
                                U32(10),
                                U32(FourCC("cdat")),
                                {0x94, 0x2F},   // third caption
                                Zeros(8)});     // the empty one's room
    EXPECT_EQ(Bytes(block.get(), block.get() + length), expected);
}

TEST(ChapterSampleDataTest, ChapterSamplesAreUtf16WithTheirMark)
{
    std::vector<UQTUtils::SampleReference> refs;
    SInt32 length = 0;
    std::vector<ChapterMarkersSample> markers = {Marker(0, 90000, "Intro"), Marker(90000, 90000, "")};
    // A title outside ASCII, from UTF-8: "Été ✓".
    markers.push_back(Marker(180000, 90000, "\xC3\x89t\xC3\xA9 \xE2\x9C\x93"));
    Block block(UQTUtils::MakeChapterSampleData(markers, 0, 600, refs, length), &std::free);
    ASSERT_NE(block, nullptr);
    // This atom follows the text of each sample. It counts in the sample's size but not in the
    // 16-bit length in front of the text, which counts bytes and includes the byte order mark:
    // "Intro" gives 2 + 5 * 2 = 12.
    const Bytes encd = Cat({U32(12), U32(FourCC("encd")), U32(0x100)});
    const Bytes expected = Cat({U16(12),
                                {0xFE, 0xFF},
                                U16('I'),
                                U16('n'),
                                U16('t'),
                                U16('r'),
                                U16('o'),
                                encd,   // 26
                                U16(2),
                                {0xFE, 0xFF},
                                encd,   // 16
                                U16(12),
                                {0xFE, 0xFF},
                                U16(0xC9),
                                U16('t'),
                                U16(0xE9),
                                U16(' '),
                                U16(0x2713),
                                encd});
    EXPECT_EQ(Bytes(block.get(), block.get() + length), expected);
    ASSERT_EQ(refs.size(), 3u);
    const UInt32 sizes[] = {refs[0].dataSize, refs[1].dataSize};
    const TimeValue durations[] = {refs[0].durationPerSample, refs[2].durationPerSample};
    // A title of n UTF-16 units makes a sample of 2 + 2 + 2n + 12 bytes: 26 for five units and 16
    // for none. The third sample thus starts at 26 + 16 = 42.
    EXPECT_EQ(sizes[0], 26u);
    EXPECT_EQ(sizes[1], 16u);
    EXPECT_EQ(OffsetOf(refs[2]), 42);
    EXPECT_EQ(durations[0], 600);
    EXPECT_EQ(durations[1], 600);
}

// Both refusals, an empty list and a time that does not fit, return null with a length of 0 and no
// references. The time of 2^50 ticks comes to about 3.7 * 10^13 at a scale of 2997, far above the
// 2^31 - 1 of a 32-bit media time.
TEST(ChapterSampleDataTest, NothingToMake)
{
    // The outputs start out filled, so that a call which returned early without clearing them
    // would fail.
    std::vector<UQTUtils::SampleReference> refs(2);
    SInt32 length = 7;
    EXPECT_EQ(UQTUtils::MakeCaptionSampleData({}, 0, 2997, refs, length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(refs.empty());
    EXPECT_EQ(UQTUtils::MakeChapterSampleData({}, 0, 2997, refs, length), nullptr);
    // An end past what a media time holds cannot be a sample.
    EXPECT_EQ(UQTUtils::MakeCaptionSampleData({Caption(0, SInt64(1) << 50, {1, 2})}, 0, 2997, refs, length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(refs.empty());
}

// Copies the contents out, so the result stays valid after the handle is disposed of. The handle
// must not be null, as it is dereferenced twice.
Bytes HandleBytes(Handle h)
{
    return Bytes(reinterpret_cast<UInt8*>(*h), reinterpret_cast<UInt8*>(*h) + GetHandleSize(h));
}

// The fixed fields of a sample description in memory are in the host's little-endian order, unlike
// the big-endian atoms that U16 and U32 build.
Bytes LE16(UInt16 v) { return {UInt8(v), UInt8(v >> 8)}; }
Bytes LE32(UInt32 v) { return {UInt8(v), UInt8(v >> 8), UInt8(v >> 16), UInt8(v >> 24)}; }

TEST(TextSampleDescriptionTest, BothLayoutsByteForByte)
{
    // Only the fixed part is little-endian; the 'ftab' atom behind it stays big-endian as in a
    // file. Its size is 8 + 2 + 2 + 1 + 13 = 26 with the 13 letters of the font name, and 46 + 26
    // gives the 72 in front. The text box runs top, left, bottom, right, so the height of 240
    // comes before the width of 320.
    const Bytes timed = Cat({LE32(72),
                             LE32(FourCC("tx3g")),
                             Zeros(6),
                             LE16(1),          // size, format, data ref 1
                             LE32(0),          // display flags
                             {0, 0},           // justification
                             {0, 0, 0, 255},   // background RGBA
                             LE16(0),
                             LE16(0),
                             LE16(240),
                             LE16(320),   // text box
                             LE16(0),
                             LE16(25),   // style characters
                             LE16(1),
                             {0, 13},                // font ID, face, size
                             {255, 255, 255, 255},   // text colour
                             U32(26),
                             U32(FourCC("ftab")),
                             U16(1),
                             U16(1),
                             {13},
                             Text("Lucida Grande")});
    // The font name is a Pascal string: its length byte 6 stands in front of the letters, and both
    // count in the 65.
    const Bytes plain = Cat({LE32(65),      LE32(FourCC("text")),
                             Zeros(6),      LE16(1),
                             LE32(0),       LE32(0),   // display flags, justification
                             Zeros(6),                 // background
                             LE16(0),       LE16(0),
                             LE16(240),     LE16(320),   // text box
                             LE32(0),       LE16(11),
                             LE16(9),       LE16(4),   // style start, line height, ascent, font
                             {0, 0},        LE16(9),   // face, font size
                             LE16(0xFFFF),  LE16(0xFFFF),
                             LE16(0xFFFF),  {6},
                             Text("Monaco")});
    // Checks the hand-written bytes against the size field each of them starts with, before they
    // serve as the measure.
    ASSERT_EQ(timed.size(), 72u);
    ASSERT_EQ(plain.size(), 65u);
    // 'sbtl' is expected to give the very bytes of 'text', so its format field reads 'text' too.
    const struct {
        OSType format;
        const Bytes& expected;
    } kCases[] = {{FourCC("tx3g"), timed}, {FourCC("text"), plain}, {FourCC("sbtl"), plain}};
    for (const auto& c : kCases) {
        Handle h = UQTUtils::CreateTextSampleDescription(c.format, 320, 240);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(HandleBytes(h), c.expected);
        DisposeHandle(h);
    }
}

// A lifted track atom read as a movie atom's only track.
struct Lifted {
    // The whole atom with its own 8-byte header; the offsets Find returns count from the start of
    // that header.
    Bytes trak;
    // Walks down one level per type and returns the offset of the last one, or -1 as soon as a
    // level lacks its type. Among siblings of the same type the first is taken, and an empty path
    // gives 0, the track atom itself.
    SInt32 Find(std::initializer_list<OSType> path) const
    {
        SInt32 at = 8;
        SInt32 end = SInt32(LoadBE32(trak.data()));
        SInt32 found = 0;
        for (OSType type : path) {
            found = -1;
            while (at + 8 <= end) {
                const SInt32 size = SInt32(LoadBE32(&trak[size_t(at)]));
                // A size below 8 would not carry the walk past the header, and a size of 0 would
                // keep it on the same atom for good.
                if (size < 8)
                    return -1;
                if (LoadBE32(&trak[size_t(at) + 4]) == type) {
                    found = at;
                    break;
                }
                at += size;
            }
            if (found < 0)
                return -1;
            // The next level is searched inside the found atom only, so a type in a later sibling
            // cannot match.
            end = found + SInt32(LoadBE32(&trak[size_t(found)]));
            // 'stsd' and 'dref' hold 4 bytes of version and flags and a 4-byte entry count before
            // their first child, so the children start at 16 instead of 8.
            at = found + (type == FourCC("stsd") || type == FourCC("dref") ? 16 : 8);
        }
        return found;
    }
};

TEST(ChapterTrackAtomTest, LiftedTracks)
{
    std::vector<UQTUtils::SampleReference> refs;
    SInt32 length = 0;
    // One set of references serves both kinds of track below, as an atom depends on sizes, offsets
    // and durations and not on what the samples contain.
    Block data(
        UQTUtils::MakeChapterSampleData({Marker(0, 0, "A"), Marker(90000, 90000, "B")}, 4000, 2997, refs, length),
        &std::free);
    ASSERT_NE(data, nullptr);
    // The lowest flag bit marks a track as enabled: the chapter track, with 0xE, is left disabled,
    // while the caption track, with 0xF, is enabled. The 65 is the size of the plain text
    // description checked above.
    const struct {
        bool captions;
        OSType media, format;
        UInt32 flags, descriptionSize;
    } kCases[] = {{false, FourCC("text"), FourCC("text"), 0xE, 65}, {true, FourCC("clcp"), FourCC("c608"), 0xF, 16}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.captions ? "captions" : "chapters");
        SInt32 atomLength = 0;
        Block atom(c.captions ? UQTUtils::MakeCaptionTrackAtom(refs, 320, 240, 600, 2997, 9, atomLength)
                              : UQTUtils::MakeChapterTrackAtom(refs, 0, 0, 600, 2997, 9, atomLength),
                   &std::free);
        ASSERT_NE(atom, nullptr);
        Lifted t{Bytes(atom.get(), atom.get() + atomLength)};
        EXPECT_EQ(LoadBE32(t.trak.data()), UInt32(atomLength));
        EXPECT_EQ(LoadBE32(t.trak.data() + 4), FourCC("trak"));
        const SInt32 tkhd = t.Find({FourCC("tkhd")});
        // The header must be the first child, directly behind the track atom's own 8 bytes.
        ASSERT_EQ(tkhd, 8);
        EXPECT_EQ(LoadBE32(&t.trak[size_t(tkhd) + 8]), c.flags);
        EXPECT_EQ(LoadBE32(&t.trak[size_t(tkhd) + 20]), 9u);
        // The width is a 16.16 fixed-point number, so 320 is stored as 320 << 16. The chapter
        // track is made with no size at all.
        EXPECT_EQ(LoadBE32(&t.trak[size_t(tkhd) + 84]), c.captions ? 320u << 16 : 0u);
        const SInt32 hdlr = t.Find({FourCC("mdia"), FourCC("hdlr")});
        ASSERT_GT(hdlr, 0);
        EXPECT_EQ(LoadBE32(&t.trak[size_t(hdlr) + 16]), c.media);
        const SInt32 mdhd = t.Find({FourCC("mdia"), FourCC("mdhd")});
        ASSERT_GT(mdhd, 0);
        EXPECT_EQ(LoadBE32(&t.trak[size_t(mdhd) + 20]), 2997u);
        EXPECT_EQ(LoadBE32(&t.trak[size_t(mdhd) + 24]), 5994u);   // the second ends at 2 s
        const SInt32 url = t.Find({FourCC("mdia"), FourCC("minf"), FourCC("dinf"), FourCC("dref"), FourCC("url ")});
        ASSERT_GT(url, 0);
        // The flag 1 without a location says that the media lies in the same file as the movie
        // atom.
        EXPECT_EQ(Bytes(&t.trak[size_t(url)], &t.trak[size_t(url)] + 12), Cat({U32(12), U32(FourCC("url ")), U32(1)}));
        const SInt32 entry = t.Find({FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stsd"), c.format});
        ASSERT_GT(entry, 0);
        EXPECT_EQ(LoadBE32(&t.trak[size_t(entry)]), c.descriptionSize);
        const SInt32 stco = t.Find({FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stco")});
        ASSERT_GT(stco, 0);
        // Each sample is a chunk of its own. "A" takes 2 * 1 + 16 = 18 bytes at 4000, so the
        // second chunk offset is 4018.
        EXPECT_EQ(LoadBE32(&t.trak[size_t(stco) + 12]), 2u);
        EXPECT_EQ(LoadBE32(&t.trak[size_t(stco) + 16]), 4000u);
        const UInt32 firstSize = refs[0].dataSize;
        EXPECT_EQ(LoadBE32(&t.trak[size_t(stco) + 20]), 4000u + firstSize);
    }
    // A track without samples is refused, and the length is set to 0 rather than left at its old
    // value.
    SInt32 none = 5;
    EXPECT_EQ(UQTUtils::MakeChapterTrackAtom({}, 0, 0, 600, 2997, 9, none), nullptr);
    EXPECT_EQ(none, 0);
}

// ---- The stand-alone adders on small files.

std::string TempPath(const char* name)
{
    // A folder is requested on each call, so a test keeps the returned path instead of asking for
    // the name again. The result is empty when no folder could be made.
    const std::string dir = MakeTempFolder("/tmp/chapters-tracks-XXXXXX");
    return dir.empty() ? std::string() : dir + "/" + name;
}

// Four samples of 100 bytes, matching the four chunk offsets in Moov below.
const Bytes kMedia(400, 0x55);

// The argument is the file offset of the first media byte, behind the header of the 'mdat' and not
// at it.
Bytes Moov(UInt32 mediaAt)
{
    return Atom(FourCC("moov"),
                {Mvhd(600, 600, 2), VideoTrak(1, {mediaAt, mediaAt + 100, mediaAt + 200, mediaAt + 300}, 100)});
}

Bytes Ftyp() { return Atom(FourCC("ftyp"), {U32(FourCC("qt  ")), U32(0), U32(FourCC("qt  "))}); }

// Layouts the adders refuse, each unchanged afterwards.
TEST(StandAloneAddTest, RefusedLayoutsLeaveTheFileAsItWas)
{
    const Bytes ftyp = Ftyp();
    // The 'ftyp' takes 20 bytes and the 'mdat' header 8, so the media starts at 28.
    const UInt32 mediaAt = UInt32(ftyp.size() + 8);
    const Bytes moov = Moov(mediaAt);
    const Bytes mdat = Atom(FourCC("mdat"), {kMedia});
    Bytes moovWide = moov;   // a 64-bit header on the movie atom
    // The size field of 1 announces a 64-bit size behind the type. The header grows from 8 to 16
    // bytes, hence the old size plus 8.
    moovWide = Cat({U32(1), U32(FourCC("moov")), U64(moov.size() + 8), Bytes(moov.begin() + 8, moov.end())});
    // The cases expect -208, the Carbon code badFileFormat, from both adders.
    const struct {
        const char* name;
        Bytes file;
        OSStatus expected;
    } kCases[] = {
        {"atom after the media", Cat({ftyp, mdat, moov, Atom(FourCC("uuid"), {Zeros(8)})}), -208},
        {"movie atom with a 64-bit header", Cat({ftyp, mdat, moovWide}), -208},
        {"no media data", Cat({ftyp, moov}), -208},
        {"no movie atom", Cat({ftyp, mdat, Atom(FourCC("free"), {Zeros(300)})}), -208},
        {"first atom of another type", Cat({Atom(FourCC("junk"), {Zeros(8)}), mdat, moov}), -208},
        {"atom past the end", Cat({ftyp, mdat, Bytes(moov.begin(), moov.end() - 1)}), -208},
        {"short file", Cat({ftyp, Atom(FourCC("mdat"), {Zeros(16)})}), -208},
        {"movie atom without a leading header",
         Cat({ftyp, mdat, Atom(FourCC("moov"), {VideoTrak(1, {mediaAt}, 100), Zeros(100)})}), -208},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath("refused.mov");
        WriteFile(path, c.file);
        EXPECT_EQ(UQTUtils::AddChapterTrack(TFSSpec(path.c_str()), {Marker(0, 90000, "A")}), c.expected);
        // Runs on the file the first adder has just refused, so the one comparison below covers
        // both calls.
        EXPECT_EQ(UQTUtils::AddClosedCaptionTrack(TFSSpec(path.c_str()), {Caption(0, 90000, {0x94, 0x20})}),
                  c.expected);
        EXPECT_EQ(ReadFile(path), c.file);
    }
    const std::string path = TempPath("fine.mov");
    WriteFile(path, Cat({ftyp, mdat, moov}));
    // On a layout that is accepted, an empty list gives paramErr (-50). The last call passes a
    // marker, so its fnfErr (-43) comes from the missing file and not from the list.
    EXPECT_EQ(UQTUtils::AddChapterTrack(TFSSpec(path.c_str()), {}), -50);
    EXPECT_EQ(UQTUtils::AddClosedCaptionTrack(TFSSpec(path.c_str()), {}), -50);
    EXPECT_EQ(UQTUtils::AddChapterTrack(TFSSpec((path + ".missing").c_str()), {Marker(0, 1, "A")}), -43);
}

// An 8-byte media header whose grown size passes 31 bits takes the 'wide' in front, else is refused.
TEST(StandAloneAddTest, MediaHeaderNearTwoGigabytes)
{
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "with wide" : "without wide");
        const std::string path = TempPath("big.mov");
        const Bytes ftyp = Ftyp();
        // Here this is the offset of the 'mdat' atom itself, 20 or 28, and the media starts 8
        // bytes further on.
        const SInt64 mediaAt = SInt64(ftyp.size()) + (wide ? 8 : 0);
        // The sample for "Chapter" takes 2 * 7 + 16 = 30 bytes, and only 18 are left below
        // 0x7FFFFFFF.
        const SInt64 mdatSize = 0x7FFFFFFF - 8 - 10;   // leaves room for less than one more sample
        const Bytes moov = Moov(UInt32(mediaAt + 8));
        {
            Bytes head = Cat({ftyp, wide ? Atom(FourCC("wide")) : Bytes(), U32(UInt32(mdatSize)), U32(FourCC("mdat"))});
            WriteFile(path, head);
            // Opened for update, since "wb" would drop the head just written. Seeking past the end
            // before writing leaves a gap that reads as zeros, so the media need not be written
            // out.
            FILE* f = std::fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fseeko(f, mediaAt + mdatSize, SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(moov.data(), 1, moov.size(), f), moov.size());
            std::fclose(f);
        }
        const SInt64 before = SInt64(mediaAt + mdatSize + SInt64(moov.size()));
        const OSStatus status = UQTUtils::AddChapterTrack(TFSSpec(path.c_str()), {Marker(0, 90000, "Chapter")});
        // Opened at the end, so the position is the file's length. Only the few bytes of the head
        // are read, never the two gigabytes.
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        const SInt64 after = SInt64(in.tellg());
        if (!wide) {
            EXPECT_EQ(status, -208);
            EXPECT_EQ(after, before);
            Bytes head(28);
            in.seekg(0);
            in.read(reinterpret_cast<char*>(head.data()), 28);
            EXPECT_EQ(LoadBE32(&head[20]), UInt32(mdatSize));
            EXPECT_EQ(LoadBE32(&head[24]), FourCC("mdat"));
        } else {
            ASSERT_EQ(status, 0);
            Bytes head(36);
            in.seekg(0);
            in.read(reinterpret_cast<char*>(head.data()), 36);
            // The 'wide' became the 16-byte header of the grown media data.
            EXPECT_EQ(LoadBE32(&head[20]), 1u);
            EXPECT_EQ(LoadBE32(&head[24]), FourCC("mdat"));
            // The old size grows by the 8 bytes of the 'wide' and the 30 of the sample. The new
            // header covers 20 to 36, where the media already began, so the old chunk offsets
            // still hold.
            EXPECT_EQ(SInt64(LoadBE64(&head[28])), mdatSize + 8 + 30);   // "Chapter": 2 * 7 + 16 bytes
        }
        std::remove(path.c_str());
    }
}

// The reference goes into the first video or sound track in child order; the new track gets the next ID.
TEST(StandAloneAddTest, ChapterReferenceAndTrackID)
{
    const Bytes ftyp = Ftyp();
    const UInt32 mediaAt = UInt32(ftyp.size() + 8);
    Bytes sound = VideoTrak(4, {mediaAt}, 400);
    // The same track as sound: its handler subtype is the only difference that matters here.
    const Bytes vide = U32(FourCC("vide"));
    // Replaces the four letters wherever they occur, at any byte offset; both codes are equally
    // long, so no atom size changes.
    for (size_t i = 0; i + 4 <= sound.size(); ++i)
        if (std::memcmp(&sound[i], vide.data(), 4) == 0)
            std::memcpy(&sound[i], U32(FourCC("soun")).data(), 4);
    // The sound track with ID 4 stands before the video track with ID 2, so a choice by lowest ID
    // or by video first would pick the wrong one.
    const Bytes moov = Atom(FourCC("moov"), {Mvhd(600, 600, 3), sound, VideoTrak(2, {mediaAt}, 400)});
    const std::string path = TempPath("sound-first.mov");
    WriteFile(path, Cat({ftyp, Atom(FourCC("mdat"), {kMedia}), moov}));
    ASSERT_EQ(UQTUtils::AddChapterTrack(TFSSpec(path.c_str()), {Marker(0, 90000, "One")}), 0);
    const Bytes out = ReadFile(path);
    // The media data grew by the sample block, and the movie atom was written again behind it: 20
    // + 8 + 400 + 22 = 450.
    const size_t moovAt = ftyp.size() + 8 + kMedia.size() + 22;   // the block: "One" is 2 * 3 + 16 bytes
    ASSERT_EQ(LoadBE32(&out[moovAt + 4]), FourCC("moov"));
    UInt8* copy = static_cast<UInt8*>(std::calloc(1, out.size() - moovAt));
    std::memcpy(copy, &out[moovAt], out.size() - moovAt);
    CMovieAtomBuffer m(copy, SInt32(out.size() - moovAt), SInt32(out.size() - moovAt));
    ASSERT_EQ(m.CountTracks(), 3);
    // Next track ID 3 was below an existing ID (4): the new track takes 5 and the header 6.
    const SInt32 mvhd = m.FindChild(0, FourCC("mvhd"), 0);
    // The next track ID is the last field of the 108-byte movie header.
    EXPECT_EQ(m.Read32(mvhd + 104), 6u);
    EXPECT_EQ(m.Read32(m.FindChild(m.GetTrack(2), FourCC("tkhd"), 0) + 20), 5u);
    const SInt32 tref = m.FindChild(m.GetTrack(0), FourCC("tref"), 0);
    ASSERT_GE(tref, 0);
    // Behind the 8-byte 'tref' header lies one child: its size at 8, its type at 12 and the
    // chapter track's ID at 16.
    EXPECT_EQ(m.Read32(tref + 12), FourCC("chap"));
    EXPECT_EQ(m.Read32(tref + 16), 5u);
    EXPECT_LT(m.FindChild(m.GetTrack(1), FourCC("tref"), 0), 0);
    // No 'mdia' from child 2 on (tkhd, mdia): the reference goes last.
    OSType type = 0;
    m.GetChild(m.GetTrack(0), 2, &type);
    EXPECT_EQ(type, FourCC("tref"));
    EXPECT_EQ(LoadBE32(&out[ftyp.size()]), UInt32(8 + kMedia.size() + 22));
}

TEST(StandAloneAddTest, MovieAtomInFrontMovesWhenItHasNoRoom)
{
    const Bytes ftyp = Ftyp();
    for (int room : {0, 4000}) {
        SCOPED_TRACE(room);
        // The room includes the 'free' atom's own header, so the zeros are 8 fewer.
        const Bytes free = room ? Atom(FourCC("free"), {Zeros(size_t(room) - 8)}) : Bytes();
        // Built once just to learn its size, which the chunk offsets depend on. The offsets are
        // fixed-width fields, so the second build with the real ones is equally long.
        const Bytes probe = Moov(0);
        const UInt32 mediaAt = UInt32(ftyp.size() + probe.size() + free.size() + 8);
        const Bytes moov = Moov(mediaAt);
        const std::string path = TempPath("front.mov");
        WriteFile(path, Cat({ftyp, moov, free, Atom(FourCC("mdat"), {kMedia})}));
        ASSERT_EQ(UQTUtils::AddClosedCaptionTrack(TFSSpec(path.c_str()), {Caption(0, 90000, {0x94, 0x20})}), 0);
        const Bytes out = ReadFile(path);
        // Without room the old movie atom turns into free space of the same size. In neither case
        // does the media move, so the existing chunk offsets stay valid.
        EXPECT_EQ(LoadBE32(&out[ftyp.size() + 4]), room ? FourCC("moov") : FourCC("free"));
        const size_t mdatAt = ftyp.size() + moov.size() + free.size();
        EXPECT_EQ(LoadBE32(&out[mdatAt]), UInt32(8 + kMedia.size() + 10));
        EXPECT_EQ(Bytes(&out[mdatAt + 8 + kMedia.size()], &out[mdatAt + 18 + kMedia.size()]),
                  Cat({U32(10), U32(FourCC("cdat")), {0x94, 0x20}}));
        if (room) {
            // In place, the rest of the room a 'free' behind it.
            const UInt32 newLength = LoadBE32(&out[ftyp.size()]);
            EXPECT_EQ(LoadBE32(&out[ftyp.size() + newLength + 4]), FourCC("free"));
            EXPECT_EQ(LoadBE32(&out[ftyp.size() + newLength]), UInt32(moov.size() + free.size() - newLength));
            // The file grew by the 10 bytes of the caption sample and nothing else; no second
            // movie atom was added.
            EXPECT_EQ(out.size(), mdatAt + 18 + kMedia.size());
        } else {
            EXPECT_EQ(LoadBE32(&out[ftyp.size()]), UInt32(moov.size()));
            // The new movie atom follows the grown media data and is the last thing in the file.
            const size_t appended = mdatAt + 18 + kMedia.size();
            EXPECT_EQ(LoadBE32(&out[appended + 4]), FourCC("moov"));
            EXPECT_EQ(out.size(), appended + LoadBE32(&out[appended]));
        }
    }
}

}   // namespace
