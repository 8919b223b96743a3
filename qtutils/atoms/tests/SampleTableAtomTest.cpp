// The sample tables byte for byte: the seven tables' growth and limits, the description conversion by
// media type, and the sample-reference records turned into table entries.

#include "AtomTestSupport.h"
#include "qtutils/atoms/CMovieAtom.h"

#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace atoms_test;

namespace {

// Runs once before the first test, because the toolbox calls made by the tests need EnterMovies to
// have succeeded. The ASSERT makes a failure there fatal, and googletest then runs none of the
// tests.
class MoviesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};
// The initialiser registers the environment during static initialisation, before RUN_ALL_TESTS can
// start. Googletest takes ownership of the object, so it must not be deleted here.
const auto* const kMovies = ::testing::AddGlobalTestEnvironment(new MoviesEnvironment);

// The size is that of the whole record and not of one sample: 10000 bytes with 10 samples means
// 1000 bytes each. The trailing zero leaves the sample flags clear.
SampleReferenceRecord MakeRef32(SInt32 offset, SInt32 size, TimeValue duration, SInt32 samples)
{
    return SampleReferenceRecord{offset, size, duration, samples, 0};
}
SampleReference64Record MakeRef64(SInt64 offset, UInt32 size, TimeValue duration, UInt32 samples)
{
    // Value initialisation clears the sample flags, which are not set below.
    SampleReference64Record r{};
    // The offset is split into a signed high and an unsigned low half. Going through UInt64 keeps
    // the shift free of sign effects: 0x123456789A gives hi 0x12 and lo 0x3456789A.
    r.dataOffset.hi = SInt32(UInt64(offset) >> 32);
    r.dataOffset.lo = UInt32(UInt64(offset));
    r.dataSize = size;
    r.durationPerSample = duration;
    r.numberOfSamples = samples;
    return r;
}

// A native 'soun' description of a version with the size it needs.
Bytes NativeSound(UInt16 version, size_t size, OSType format = FourCC("twos"))
{
    // Filled as a whole version-0 description, then cut to the size asked for.
    Bytes d(std::max<size_t>(size, 36), 0);
    // The size field carries the requested size even when that is too short for its version, so
    // the field and the handle length agree and a refusal comes from the version's minimum alone.
    PutNative<UInt32>(d, 0, UInt32(size));
    PutNative<UInt32>(d, 4, format);
    // Data reference index 1, the first reference of the media.
    PutNative<UInt16>(d, 14, 1);
    PutNative<UInt16>(d, 16, version);
    PutNative<UInt16>(d, 24, 2);
    PutNative<UInt16>(d, 26, 16);
    // The rate is 16.16 fixed point. 48000 << 16 is 0xBB800000, which does not fit a signed 32-bit
    // int, hence the unsigned literal.
    PutNative<UInt32>(d, 32, 48000u << 16);
    // Cuts only when the size is under 36. Above that the buffer already has its length, and the
    // bytes from 36 on stay zero.
    d.resize(size);
    return d;
}

// A movie with one track and one media, the least that AddSampleReferences can be called on. The
// media pointer is never deleted here and is reached through the movie, so it must not be used
// after this object is gone.
struct TestMedia {
    CMovieAtom movie;
    CMediaAtom* media;
    explicit TestMedia(OSType type = FourCC("soun"))
    {
        media = movie.AddTrack(0, 0, 0)->NewMedia(type, 600, nullptr, 0);
    }
    // The table that AddSampleReferences fills, so that a test can serialise one of its child
    // atoms alone.
    CSampleTableAtom* Table() { return media->mediaInfo->sampleTable; }
};

}   // namespace

TEST(SampleTableAtom, EmptyTableIsEightBytes)
{
    // Without children only the header remains: four bytes of size, holding 8, and four of type.
    CSampleTableAtom stbl(nullptr);
    EXPECT_EQ(Serialise(stbl), Atom("stbl"));
}

// Follows 'stsz' from its compact form, one size for every sample, to the form with one entry per
// sample, and checks that the other tables grow along with it.
TEST(SampleTableAtom, SizesStayConstantUntilTheyDiffer)
{
    TestMedia m;
    Handle desc = MakeHandle(NativeSound(0, 36));
    // 10000 bytes over 10 samples make 1000 bytes per sample, and 10 samples of 10 units last 100
    // units.
    SampleReferenceRecord one = MakeRef32(100, 10000, 10, 10);
    ASSERT_EQ(m.media->AddSampleReferences(desc, 1, &one, nullptr), noErr);
    // The fields are version and flags, the constant size and the sample count. While the constant
    // is not zero, no table follows.
    EXPECT_EQ(Serialise(*m.Table()->sampleSizes), Atom("stsz", {U32(0), U32(1000), U32(10)}));
    // 1500 bytes over 3 samples make 500 each, which differs from the constant 1000 and forces the
    // table.
    SampleReferenceRecord two = MakeRef32(20000, 1500, 20, 3);
    // Preset to a value that no start time can have, so the check below proves that the call wrote
    // it.
    TimeValue start = -1;
    ASSERT_EQ(m.media->AddSampleReferences(desc, 1, &two, &start), noErr);
    DisposeHandle(desc);
    // The second batch begins where the first ended, after 10 samples of 10 units.
    EXPECT_EQ(start, 100);
    Bytes sizes;
    // The ten samples stored earlier only as a constant must now be written out one by one, ahead
    // of the three new ones.
    for (int i = 0; i < 10; ++i)
        sizes = Cat({sizes, U32(1000)});
    for (int i = 0; i < 3; ++i)
        sizes = Cat({sizes, U32(500)});
    // A constant of zero tells a reader that the table follows, here with 13 entries.
    EXPECT_EQ(Serialise(*m.Table()->sampleSizes), Atom("stsz", {U32(0), U32(0), U32(13), sizes}));
    // Each entry holds first chunk, samples per chunk and description index. Chunk 1 has 10
    // samples with description 1, chunk 2 has 3 samples with description 2.
    EXPECT_EQ(Serialise(*m.Table()->sampleToChunk),
              Atom("stsc", {U32(0), U32(2), U32(1), U32(10), U32(1), U32(2), U32(3), U32(2)}));
    // Pairs of sample count and duration per sample: 10 of 10 units, then 3 of 20.
    EXPECT_EQ(Serialise(*m.Table()->timeToSample), Atom("stts", {U32(0), U32(2), U32(10), U32(10), U32(3), U32(20)}));
    EXPECT_EQ(Serialise(*m.Table()->chunkOffsets), Atom("stco", {U32(0), U32(2), U32(100), U32(20000)}));
    EXPECT_EQ(m.media->GetDuration(), 10 * 10 + 3 * 20);
    // The same handle was passed in both calls and still gave two descriptions: equal descriptions
    // are not merged.
    EXPECT_EQ(m.Table()->descriptions->count, 2);
}

TEST(SampleTableAtom, OneDescriptionPerCallAndItsIndexInTheChunks)
{
    TestMedia m;
    Handle desc = MakeHandle(NativeSound(0, 36));
    // Two adjoining runs, as 8 + 4000 is 4008. Both have 4 bytes per sample, 4000 / 1000 and 2000
    // / 500, so only the number of samples per chunk differs.
    SampleReference64Record refs[2] = {MakeRef64(8, 4000, 1, 1000), MakeRef64(4008, 2000, 1, 500)};
    ASSERT_EQ(m.media->AddSampleReferences64(desc, 2, refs, nullptr), noErr);
    DisposeHandle(desc);
    // Both chunks point to description 1 because they came in one call. The second still needs its
    // own entry, since it holds 500 samples instead of 1000.
    EXPECT_EQ(Serialise(*m.Table()->sampleToChunk),
              Atom("stsc", {U32(0), U32(2), U32(1), U32(1000), U32(1), U32(2), U32(500), U32(1)}));
    // Equal sample sizes across records keep the constant form, and only the count grows to 1500.
    EXPECT_EQ(Serialise(*m.Table()->sampleSizes), Atom("stsz", {U32(0), U32(4), U32(1500)}));
    EXPECT_EQ(m.media->GetDuration(), 1500);
    EXPECT_EQ(m.Table()->descriptions->count, 1);
}

TEST(SampleTableAtom, ChunkOffsetWidths)
{
    // Each case fills a new atom through one of the two entry points and compares all of its
    // bytes, so the type, the count and the width of the offsets are checked together.
    struct Case {
        const char* name;
        std::function<void(CChunkOffsetAtom&)> add;
        Bytes expected;
    };
    const Case cases[] = {
        {"18-byte record at 0x80000000 turns every offset 64-bit",
         [](CChunkOffsetAtom& a) {
             // 0x7FFFFFFF is the last offset kept in 32 bits. 0x80000000 is negative as SInt32 but
             // has to be taken as unsigned, so the expected 64-bit entry has a zero high half and
             // no sign extension.
             const SInt32 offsets[3] = {0x10, 0x7FFFFFFF, SInt32(0x80000000u)};
             ASSERT_EQ(a.AddChunkOffsets(offsets, 2), noErr);
             // Added in a second call, so the first two offsets are already stored in 32 bits when
             // the atom has to widen them.
             ASSERT_EQ(a.AddChunkOffsets(offsets + 2, 1), noErr);
         },
         Atom("co64", {U32(0), U32(3), U64(0x10), U64(0x7FFFFFFF), U64(0x80000000u)})},
        {"64-bit offsets at or below 0x7FFFFFFF stay 32-bit",
         [](CChunkOffsetAtom& a) {
             // The values decide the width, not the entry point: both fit, so the atom stays
             // 'stco'.
             const SInt64 offsets[2] = {0, 0x7FFFFFFF};
             ASSERT_EQ(a.AddChunkOffsets64(offsets, 2), noErr);
         },
         Atom("stco", {U32(0), U32(2), U32(0), U32(0x7FFFFFFF)})},
        {"a large 64-bit offset widens the ones before it",
         [](CChunkOffsetAtom& a) {
             // The second offset needs more than 32 bits. It comes in a call of its own, after
             // 0x1234 has been stored in the narrow form.
             const SInt64 offsets[2] = {0x1234, 0x123456789ALL};
             ASSERT_EQ(a.AddChunkOffsets64(offsets, 1), noErr);
             ASSERT_EQ(a.AddChunkOffsets64(offsets + 1, 1), noErr);
         },
         Atom("co64", {U32(0), U32(2), U64(0x1234), U64(0x123456789AULL)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CChunkOffsetAtom atom(nullptr);
        // An ASSERT that fails inside the lambda leaves only the lambda, so the comparison below
        // still runs and reports the bytes reached.
        c.add(atom);
        EXPECT_EQ(Serialise(atom), c.expected);
    }
}

TEST(SampleTableAtom, TablesStopAtOneMegabyte)
{
    // The limits follow from 1,048,576 table bytes: 8 bytes per entry give 131072, 4 bytes give
    // 262144, and 12 bytes give 87381 with 4 bytes left over. For 'stco' 131072 offsets reach the
    // limit when counted at the 64-bit width of 8 bytes.
    struct Case {
        const char* name;
        long most;
        // The count is in entries and not in SInt32 values: one 'stts' entry takes two values from
        // the array, one 'stsc' entry three.
        std::function<OSStatus(CSampleTableAtom&, const SInt32*, long)> add;
        std::function<UInt32(CSampleTableAtom&)> size;
    };
    const Case cases[] = {
        {"stts", 131072, [](CSampleTableAtom& t, const SInt32* v, long n) { return t.timeToSample->AddEntries(v, n); },
         [](CSampleTableAtom& t) { return t.timeToSample->GetSize(); }},
        {"stsc", 87381, [](CSampleTableAtom& t, const SInt32* v, long n) { return t.sampleToChunk->AddEntries(v, n); },
         [](CSampleTableAtom& t) { return t.sampleToChunk->GetSize(); }},
        {"stss", 262144,
         [](CSampleTableAtom& t, const SInt32* v, long n) { return t.syncSamples->AddSyncSamples(v, n); },
         [](CSampleTableAtom& t) { return t.syncSamples->GetSize(); }},
        {"stsh", 131072, [](CSampleTableAtom& t, const SInt32* v, long n) { return t.shadowSync->AddEntries(v, n); },
         [](CSampleTableAtom& t) { return t.shadowSync->GetSize(); }},
        {"stco", 131072,
         [](CSampleTableAtom& t, const SInt32* v, long n) { return t.chunkOffsets->AddChunkOffsets(v, n); },
         [](CSampleTableAtom& t) { return t.chunkOffsets->GetSize(); }},
    };
    // Long enough for the widest entry, three values, at a count above every limit in the list, so
    // no call reads past the end.
    const std::vector<SInt32> values(3 * 262145, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSampleTableAtom stbl(nullptr);
        // Grown in two steps, so the buffer doubles past its first block on the way.
        ASSERT_EQ(c.add(stbl, values.data(), 1), noErr);
        // One entry is already in, so this lands exactly on the limit and must still succeed.
        ASSERT_EQ(c.add(stbl, values.data(), c.most - 1), noErr);
        const UInt32 full = c.size(stbl);
        EXPECT_EQ(c.add(stbl, values.data(), 1), -50);
        // A refused entry must leave the table as it was, without a partial write or a raised
        // count.
        EXPECT_EQ(c.size(stbl), full);
        // Zero and negative counts would not exceed the limit even on a full table, so these
        // refusals come from the count itself.
        EXPECT_EQ(c.add(stbl, values.data(), 0), -50);
        EXPECT_EQ(c.add(stbl, values.data(), -1), -50);
    }
}

// Reaches the same limit one entry at a time, so the table has to grow many times, and then checks
// the content as well as the size.
TEST(SampleTableAtom, TheTimeToSampleEntryPastTheLimitIsRefused)
{
    CTimeToSampleNumAtom stts(nullptr);
    for (int i = 0; i < 131072; ++i) {
        // The rising first value makes each entry distinct, so the last one can be recognised by
        // its position. All durations are 1, and the entries still stay separate.
        const SInt32 entry[2] = {i, 1};
        ASSERT_EQ(stts.AddEntries(entry, 1), noErr);
    }
    const SInt32 entry[2] = {7, 7};
    EXPECT_EQ(stts.AddEntries(entry, 1), -50);
    const Bytes bytes = Serialise(stts);
    // 16 bytes come before the entries: 8 of header, 4 of version and flags, 4 of count. The
    // ASSERT also keeps the reads below inside the buffer.
    ASSERT_EQ(bytes.size(), 16u + 8 * 131072);
    EXPECT_EQ(LoadBE32(bytes.data() + 12), 131072u);
    // The last entry, at index 131071, still begins with 131071, so the refused pair of sevens did
    // not overwrite it.
    EXPECT_EQ(LoadBE32(bytes.data() + 16 + 8 * 131071), 131071u);
}

TEST(SampleTableAtom, SampleSizeRefusalsLeaveItUnchanged)
{
    CSampleSizeAtom stsz(nullptr);
    // The arguments are the size and the number of samples. A size of zero is refused too; in the
    // atom a zero constant means that a table follows.
    EXPECT_EQ(stsz.AddSampleSizes(0, 1), -50);
    EXPECT_EQ(stsz.AddSampleSizes(4, 0), -50);
    EXPECT_EQ(stsz.AddSampleSizes(-4, 1), -50);
    // 262000 equal samples need no table, so this is far from the byte limit.
    ASSERT_EQ(stsz.AddSampleSizes(4, 262000), noErr);
    // Another size would need 4 x 262,145 table bytes, beyond 1 MB: refused, the constant stays.
    EXPECT_EQ(stsz.AddSampleSizes(8, 145), -50);
    // Still the compact form with the old count, so the refused call neither expanded the table
    // nor counted its samples.
    EXPECT_EQ(Serialise(stsz), Atom("stsz", {U32(0), U32(4), U32(262000)}));
    // 262000 + 144 is 262144, which at 4 bytes each fills 1 MB exactly. This also shows that the
    // 145 refused samples left nothing behind.
    ASSERT_EQ(stsz.AddSampleSizes(8, 144), noErr);
    // The 20 bytes are the header of 8, then version and flags, the constant size and the count at
    // 4 each.
    EXPECT_EQ(stsz.GetSize(), 20u + 4 * 262144);
}

// ---- descriptions

TEST(SampleTableAtom, DescriptionRefusalsLeaveStsdUnchanged)
{
    // Each case is a description that must be refused, offered to an atom that already holds a
    // good one, so that any damage to existing content shows.
    struct Case {
        const char* name;
        OSType mediaType;
        Bytes bytes;
    };
    Bytes bigSize = NativeSound(0, 36);
    PutNative<UInt32>(bigSize, 0, 0x10000);
    Bytes longer = NativeSound(0, 36);
    // The handle has 36 bytes and its size field claims 37, one more than can be read.
    PutNative<UInt32>(longer, 0, 37);
    Bytes tiny = NativeSound(0, 36);
    // One byte less than the 16 that all descriptions share, whatever their media type.
    PutNative<UInt32>(tiny, 0, 15);
    // One byte short in both cases. The converted video fields run to byte 86, and a text
    // description needs byte 58 for the length of its font name.
    Bytes video(85, 0), text(58, 0);
    PutNative<UInt32>(video, 0, 85);
    PutNative<UInt32>(text, 0, 58);
    const Case cases[] = {
        {"sound version 3", FourCC("soun"), NativeSound(3, 36)},
        {"sound version 1 under 52", FourCC("soun"), NativeSound(1, 51)},
        {"sound version 2 under 72", FourCC("soun"), NativeSound(2, 71)},
        {"sound under 36", FourCC("soun"), NativeSound(0, 35)},
        {"video of 85 bytes", FourCC("vide"), video},
        {"text of 58 bytes", FourCC("text"), text},
        {"size field of 64 KB", FourCC("soun"), bigSize},
        {"size field beyond the handle", FourCC("soun"), longer},
        {"size field of 15", FourCC("soun"), tiny},
        {"handle of 15 bytes", FourCC("zzzz"), Bytes(15, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSampleDescriptionAtom stsd(nullptr);
        Handle ok = MakeHandle(NativeSound(0, 36));
        int index = -1;
        ASSERT_EQ(stsd.AddSampleDescription(&index, ok, FourCC("soun")), noErr);
        // Disposed before the atom is serialised, which works only because the atom keeps its own
        // converted copy.
        DisposeHandle(ok);
        EXPECT_EQ(index, 1);
        const Bytes before = Serialise(stsd);
        Handle h = MakeHandle(c.bytes);
        EXPECT_EQ(stsd.AddSampleDescription(&index, h, c.mediaType), -50);
        DisposeHandle(h);
        // The index was 1 from the good description, so a refusal actively resets it to 0 and does
        // not just leave it alone.
        EXPECT_EQ(index, 0);
        EXPECT_EQ(stsd.count, 1);
        EXPECT_EQ(Serialise(stsd), before);
    }
    // A null handle and an empty one hold no size field to read, and both are refused like a bad
    // description.
    CSampleDescriptionAtom stsd(nullptr);
    int index = -1;
    EXPECT_EQ(stsd.AddSampleDescription(&index, nullptr, FourCC("soun")), -50);
    Handle empty = NewHandle(0);
    EXPECT_EQ(stsd.AddSampleDescription(&index, empty, FourCC("soun")), -50);
    DisposeHandle(empty);
    // Without descriptions the atom reports size 0, not the size of an empty header, so it adds
    // nothing to the table around it.
    EXPECT_EQ(stsd.GetSize(), 0u);
}

TEST(SampleTableAtom, DescriptionsConvertedByMediaType)
{
    // Each field is given a distinct value in native order; the expected bytes are built big-endian.
    struct Case {
        const char* name;
        OSType mediaType;
        std::function<Bytes()> native;
        Bytes expected;
    };
    // The 16 bytes common to all media types, in big-endian order. The leading zero is a
    // placeholder for the size that withSize fills in.
    const Bytes head = Cat({U32(0), U32(FourCC("fmt ")), U32(0x01020304), U16(0x0506), U16(1)});
    // Writes the same 16 bytes in native order. It takes the size field from the buffer's length,
    // so the buffer must have its final length first.
    auto nativeHead = [](Bytes& d) {
        PutNative<UInt32>(d, 0, UInt32(d.size()));
        PutNative<UInt32>(d, 4, FourCC("fmt "));
        PutNative<UInt32>(d, 8, 0x01020304);
        PutNative<UInt16>(d, 12, 0x0506);
        PutNative<UInt16>(d, 14, 1);
    };
    // Takes a copy and puts its total length into the first four bytes, so no case has to count
    // its own bytes.
    auto withSize = [](Bytes b) {
        const Bytes s = U32(UInt32(b.size()));
        std::copy(s.begin(), s.end(), b.begin());
        return b;
    };
    // A 32-byte Pascal string: the length byte 4, the four characters, then zeros. It is text and
    // has to come through without any swapping.
    const Bytes name32 = [] {
        Bytes n(32, 0);
        n[0] = 4;
        n[1] = 'r', n[2] = 'a', n[3] = 'w', n[4] = ' ';
        return n;
    }();
    const Case cases[] = {
        {"vide",
         FourCC("vide"),
         [&] {
             // 86 bytes of fixed fields and a 4-byte extension, which must be carried over
             // unchanged.
             Bytes d(90, 0);
             nativeHead(d);
             PutNative<UInt16>(d, 16, 0x1112);
             PutNative<UInt16>(d, 18, 0x1314);
             PutNative<UInt32>(d, 20, FourCC("appl"));
             PutNative<UInt32>(d, 24, 0x21222324);
             PutNative<UInt32>(d, 28, 0x31323334);
             PutNative<UInt16>(d, 32, 1920);
             PutNative<UInt16>(d, 34, 1080);
             PutNative<UInt32>(d, 36, 72u << 16);
             PutNative<UInt32>(d, 40, 96u << 16);
             PutNative<UInt32>(d, 44, 0x41424344);
             PutNative<UInt16>(d, 48, 1);
             std::copy(name32.begin(), name32.end(), d.begin() + 50);
             PutNative<UInt16>(d, 82, 32);
             PutNative<UInt16>(d, 84, 0xFFFF);
             d[86] = 'e', d[87] = 'x', d[88] = 't', d[89] = '!';
             return d;
         },
         withSize(Cat({head, U16(0x1112), U16(0x1314), U32(FourCC("appl")), U32(0x21222324), U32(0x31323334),
                       U16(1920), U16(1080), U32(72u << 16), U32(96u << 16), U32(0x41424344), U16(1), name32,
                       U16(32), U16(0xFFFF), Bytes{'e', 'x', 't', '!'}}))},
        {"soun version 1",
         FourCC("soun"),
         [&] {
             // 52 bytes of version 1 fields and 4 bytes of extension. The four 32-bit values at 36
             // to 51 are what version 1 adds to the 36 bytes of version 0.
             Bytes d(56, 0);
             nativeHead(d);
             PutNative<UInt16>(d, 16, 1);
             PutNative<UInt16>(d, 18, 0x1314);
             PutNative<UInt32>(d, 20, FourCC("appl"));
             PutNative<UInt16>(d, 24, 2);
             PutNative<UInt16>(d, 26, 16);
             PutNative<UInt16>(d, 28, 0xFFFE);
             PutNative<UInt16>(d, 30, 0x0102);
             PutNative<UInt32>(d, 32, 44100u << 16);
             PutNative<UInt32>(d, 36, 1);
             PutNative<UInt32>(d, 40, 2);
             PutNative<UInt32>(d, 44, 4);
             PutNative<UInt32>(d, 48, 2);
             d[52] = 0xAA, d[53] = 0xBB, d[54] = 0xCC, d[55] = 0xDD;
             return d;
         },
         withSize(Cat({head, U16(1), U16(0x1314), U32(FourCC("appl")), U16(2), U16(16), U16(0xFFFE), U16(0x0102),
                       U32(44100u << 16), U32(1), U32(2), U32(4), U32(2), Bytes{0xAA, 0xBB, 0xCC, 0xDD}}))},
        {"soun version 2",
         FourCC("soun"),
         [&] {
             // 72 bytes of version 2 fields and 4 bytes of extension.
             Bytes d(76, 0);
             nativeHead(d);
             PutNative<UInt16>(d, 16, 2);
             PutNative<UInt16>(d, 24, 3);
             PutNative<UInt16>(d, 26, 16);
             PutNative<UInt16>(d, 28, 0xFFFE);
             PutNative<UInt32>(d, 32, 0x00010000);
             PutNative<UInt32>(d, 36, 72);
             // The rate is a double, so all eight bytes are reversed as one unit. 96000.0 has the
             // bit pattern 0x40F7700000000000, which the expected bytes spell out.
             PutNative<double>(d, 40, 96000.0);
             PutNative<UInt32>(d, 48, 6);
             PutNative<UInt32>(d, 52, 0x7F000000);
             PutNative<UInt32>(d, 56, 24);
             PutNative<UInt32>(d, 60, 0x0E);
             PutNative<UInt32>(d, 64, 18);
             PutNative<UInt32>(d, 68, 1);
             d[72] = 1, d[73] = 2, d[74] = 3, d[75] = 4;
             return d;
         },
         withSize(Cat({head, U16(2), U16(0), U32(0), U16(3), U16(16), U16(0xFFFE), U16(0), U32(0x00010000), U32(72),
                       U64(0x40F7700000000000ULL), U32(6), U32(0x7F000000), U32(24), U32(0x0E), U32(18), U32(1),
                       Bytes{1, 2, 3, 4}}))},
        {"soun version 0 keeps what follows",
         FourCC("soun"),
         [&] {
             // The fixed part of version 0 ends at 36, so the last four bytes are an extension and
             // are copied as they are.
             Bytes d(40, 0);
             nativeHead(d);
             PutNative<UInt16>(d, 24, 1);
             PutNative<UInt16>(d, 26, 8);
             PutNative<UInt32>(d, 32, 8000u << 16);
             d[36] = 9, d[37] = 8, d[38] = 7, d[39] = 6;
             return d;
         },
         withSize(Cat({head, U16(0), U16(0), U32(0), U16(1), U16(8), U16(0), U16(0), U32(8000u << 16),
                       Bytes{9, 8, 7, 6}}))},
        {"text",
         FourCC("text"),
         [&] {
             // The fixed fields end at 58, followed by the font name as a Pascal string of one
             // length byte and three characters.
             Bytes d(62, 0);
             nativeHead(d);
             PutNative<UInt32>(d, 16, 0x00020000);
             PutNative<UInt32>(d, 20, UInt32(-1));
             PutNative<UInt16>(d, 24, 0x1111);
             PutNative<UInt16>(d, 26, 0x2222);
             PutNative<UInt16>(d, 28, 0x3333);
             PutNative<UInt16>(d, 30, 1);
             PutNative<UInt16>(d, 32, 2);
             PutNative<UInt16>(d, 34, 480);
             PutNative<UInt16>(d, 36, 720);
             PutNative<UInt32>(d, 38, 0x01020304);
             PutNative<UInt16>(d, 42, 16);
             PutNative<UInt16>(d, 44, 12);
             PutNative<UInt16>(d, 46, 0x0809);
             // Two single-byte fields between 16-bit ones. Swapping them as a pair would exchange
             // 0x01 and 0x7F.
             d[48] = 0x01, d[49] = 0x7F;
             PutNative<UInt16>(d, 50, 18);
             PutNative<UInt16>(d, 52, 0xAAAA);
             PutNative<UInt16>(d, 54, 0xBBBB);
             PutNative<UInt16>(d, 56, 0xCCCC);
             d[58] = 3, d[59] = 'S', d[60] = 'a', d[61] = 'n';
             return d;
         },
         withSize(Cat({head, U32(0x00020000), U32(0xFFFFFFFF), U16(0x1111), U16(0x2222), U16(0x3333), U16(1), U16(2),
                       U16(480), U16(720), U32(0x01020304), U16(16), U16(12), U16(0x0809), Bytes{0x01, 0x7F}, U16(18),
                       U16(0xAAAA), U16(0xBBBB), U16(0xCCCC), Bytes{3, 'S', 'a', 'n'}}))},
        {"other media copied after the first 16 bytes",
         FourCC("tmcd"),
         [&] {
             Bytes d(24, 0);
             nativeHead(d);
             // Each byte holds its own offset, so any swap or shift in the copied part would show
             // in the comparison.
             for (int i = 16; i < 24; ++i)
                 d[size_t(i)] = UInt8(i);
             return d;
         },
         withSize(Cat({head, Bytes{16, 17, 18, 19, 20, 21, 22, 23}}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSampleDescriptionAtom stsd(nullptr);
        Handle h = MakeHandle(c.native());
        SetHandleSize(h, GetHandleSize(h) + 8);   // bytes past the size field are not copied
        int index = 0;
        ASSERT_EQ(stsd.AddSampleDescription(&index, h, c.mediaType), noErr);
        // The same handle again: it gets index 2 and a second identical entry, and the first
        // conversion must not have changed the source.
        ASSERT_EQ(stsd.AddSampleDescription(&index, h, c.mediaType), noErr);
        DisposeHandle(h);
        EXPECT_EQ(index, 2);
        EXPECT_EQ(Serialise(stsd), Atom("stsd", {U32(0), U32(2), c.expected, c.expected}));
    }
}

// ---- sample references

TEST(SampleTableAtom, SampleReferenceRefusals)
{
    // Sets which records are refused and how many entries remain. Records are taken in order, so
    // those before the bad one stay in the tables: in the first case one of two.
    struct Case {
        const char* name;
        std::vector<SampleReferenceRecord> records;
        OSStatus status;
        SInt32 sttsAfter;   // entries left in 'stts'
    };
    const Case cases[] = {
        {"a record of no samples adds nothing", {MakeRef32(0, 100, 1, 100), MakeRef32(100, 100, 1, 0)}, -50, 1},
        {"a negative sample count adds nothing", {MakeRef32(0, 100, 1, -5)}, -50, 0},
        {"no records adds the description only", {}, noErr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMedia m;
        Handle desc = MakeHandle(NativeSound(0, 36));
        EXPECT_EQ(m.media->AddSampleReferences(desc, long(c.records.size()), c.records.data(), nullptr), c.status);
        DisposeHandle(desc);
        // The three tables gain one entry per accepted record in these cases, so a single expected
        // count serves for all of them.
        EXPECT_EQ(m.Table()->timeToSample->count, c.sttsAfter);
        EXPECT_EQ(m.Table()->sampleToChunk->count, c.sttsAfter);
        EXPECT_EQ(m.Table()->chunkOffsets->count, c.sttsAfter);
        // The description goes in before the records are looked at, so it is there even when a
        // record is refused or the list is empty.
        EXPECT_EQ(m.Table()->descriptions->count, 1);
    }
    TestMedia m;
    SampleReferenceRecord r = MakeRef32(0, 100, 1, 100);
    // An unsupported version fails at the description, before the good record is reached.
    Handle bad = MakeHandle(NativeSound(3, 36));
    TimeValue start = -1;
    EXPECT_EQ(m.media->AddSampleReferences(bad, 1, &r, &start), -50);
    DisposeHandle(bad);
    EXPECT_EQ(start, 0);
    // Eight bytes are the bare header, so the refused description left no child atom with content.
    EXPECT_EQ(m.Table()->GetSize(), 8u);
}

TEST(SampleTableAtom, WrittenTreeOpensWithTheSameSamples)
{
    // The layer's own reader takes the serialised tree: the counts it finds are the records'.
    TestMedia m(FourCC("soun"));
    // The sound description names data reference 1, and this call adds the first one.
    ASSERT_EQ(m.media->AddDataRef(nullptr, nullptr, FourCC("alis")), noErr);
    Handle desc = MakeHandle(NativeSound(0, 36));
    SampleReference64Record refs[2] = {MakeRef64(40, 4000, 1, 1000), MakeRef64(4040, 800, 1, 200)};
    ASSERT_EQ(m.media->AddSampleReferences64(desc, 2, refs, nullptr), noErr);
    DisposeHandle(desc);
    // Puts the whole media into the track at time 0. The rate 0x10000 is 1.0 in 16.16 fixed point,
    // so media time and track time run alike.
    ASSERT_EQ(m.movie.tracks[0]->InsertMedia(0, 0, TimeValue(m.media->GetDuration()), 0x10000), noErr);
    Handle h = m.movie.CreateMovieHandle();
    ASSERT_NE(h, nullptr);
    Movie movie = nullptr;
    ASSERT_EQ(NewMovieFromHandle(&movie, h, 0, nullptr), noErr);
    ASSERT_EQ(GetMovieTrackCount(movie), 1);
    Media media = GetTrackMedia(GetMovieIndTrack(movie, 1));
    // 1000 + 200 samples of one unit each, so the count and the duration are both 1200.
    EXPECT_EQ(GetMediaSampleCount(media), 1200);
    EXPECT_EQ(GetMediaDuration(media), 1200);
    // Media and movie units are both 1/600 second here, so the conversion leaves 1200 as it is.
    EXPECT_EQ(GetMovieDuration(movie), 1200 * 600 / 600);
    DisposeMovie(movie);
    DisposeHandle(h);
}
