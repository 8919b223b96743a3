// MPEG sample descriptions: recognising them, reading their records, and building them, on containers
// written atom by atom here, checked byte for byte.

#include "qtutils/video/UQTUtilsMPEGDescription.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One atom of a serialised container: header (size, type, ID, 2 reserved, child count, 4 reserved), then
// its children or its data.
struct Atom {
    uint32_t type;
    uint32_t id;
    // Written only when children is empty; a serialised atom carries either data or children, not
    // both.
    std::vector<uint8_t> data;
    std::vector<Atom> children;
};

// Builds the children first, because the header in front needs the total size, its own 20 bytes
// included. Sizes nest: an 80-byte genl is 20 + 80 = 100, the m12v around it 120 and a root
// holding only that 140.
std::vector<uint8_t> Serialise(const Atom& a)
{
    std::vector<uint8_t> body;
    for (const Atom& c : a.children) {
        const std::vector<uint8_t> child = Serialise(c);
        body.insert(body.end(), child.begin(), child.end());
    }
    if (a.children.empty())
        body = a.data;
    std::vector<uint8_t> out;
    AppendBE32(out, uint32_t(20 + body.size()));
    AppendBE32(out, a.type);
    AppendBE32(out, a.id);
    AppendBE16(out, 0);
    AppendBE16(out, uint16_t(a.children.size()));
    AppendBE32(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The container bytes: 10 reserved bytes, the lock count, then the root 'sean' with the atoms.
std::vector<uint8_t> ContainerBytes(const std::vector<Atom>& atoms)
{
    // Leaves the lock count at 0 too. The root starts at container offset 12, hence its type at
    // 16, which becomes byte 32 of a description once the 16-byte header is in front. With no
    // atoms the container is 12 + 20 = 32 bytes.
    std::vector<uint8_t> out(12, 0);
    const std::vector<uint8_t> root = Serialise({FourCC("sean"), 1, {}, atoms});
    out.insert(out.end(), root.begin(), root.end());
    return out;
}

// The 16-byte header in host order (size field as given, data reference index 1) and the bytes behind it.
std::vector<uint8_t> DescriptionBytes(OSType format, const std::vector<uint8_t>& container, int64_t sizeField = -1)
{
    std::vector<uint8_t> d(16, 0);
    // A non-negative sizeField is written as it stands, whatever the real length. A 32-bit signed
    // parameter would turn 0xFFFFFFF0 negative and so select the true length instead.
    const uint32_t size = sizeField < 0 ? uint32_t(16 + container.size()) : uint32_t(sizeField);
    const uint16_t index = 1;
    std::memcpy(&d[0], &size, 4);
    std::memcpy(&d[4], &format, 4);
    std::memcpy(&d[14], &index, 2);
    d.insert(d.end(), container.begin(), container.end());
    return d;
}

// Owns one handle and disposes of it at scope end, whether it was returned by the code under test
// or filled from bytes here. Null is allowed, because several calls are expected to return it.
struct OwnedHandle {
    Handle h = nullptr;
    explicit OwnedHandle(Handle handle) : h(handle) {}
    explicit OwnedHandle(const std::vector<uint8_t>& bytes)
    {
        h = NewHandle(Size(bytes.size()));
        if (!bytes.empty())
            std::memcpy(*h, bytes.data(), bytes.size());
    }
    ~OwnedHandle()
    {
        if (h)
            DisposeHandle(h);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    std::vector<uint8_t> Bytes() const
    {
        // Needs a non-null handle, so the tests assert that on returned handles first. The length
        // is the handle's own, not the size field's.
        const auto* p = reinterpret_cast<const uint8_t*>(*h);
        return std::vector<uint8_t>(p, p + GetHandleSize(h));
    }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // Since 7 is odd, the bytes do not repeat within 256, so data copied from a wrong offset
    // differs. Seed 1 gives 1, 8, 15; a different seed marks a different record.
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

// A general record with its flags word (host order) at the given byte.
std::vector<uint8_t> General(size_t n, size_t flagsAt, uint32_t flags, uint8_t seed)
{
    // The word overwrites four bytes of the pattern: offset 24 in an 80-byte video record, 16 in a
    // 32-byte audio record.
    std::vector<uint8_t> v = Pattern(n, seed);
    std::memcpy(&v[flagsAt], &flags, 4);
    return v;
}

std::string Text(OSType t)
{
    // Turns a type code into its four characters for readable failures, high byte first; 0 becomes
    // "0" and not four NUL characters.
    std::string s;
    for (int i = 24; i >= 0; i -= 8)
        s += char(t >> i);
    return t ? s : "0";
}

TEST(GetMPEGDescriptionInfo, RecordsFlagsAndSizes)
{
    // Bit 0x4 of the flags word separates the two: 4 is expected to read as MPEG-2, 0 and 0x10 as
    // MPEG-1.
    const std::vector<uint8_t> video2 = General(80, 24, 4, 1), video1 = General(80, 24, 0, 2);
    const std::vector<uint8_t> audio2 = General(32, 16, 4, 3), audio1 = General(32, 16, 0x10, 4);
    const std::vector<uint8_t> timing = Pattern(24, 5);
    // Atoms are looked up by type and position; the m12v and m12a IDs vary and do not matter. The
    // result is true once a usable video or audio record is found, while timing sets its own flag
    // without affecting it. A record of 79, 31 or 25 bytes instead of 80, 32 or 24 counts as
    // absent, and the others are still read.
    const struct Case {
        const char* name;
        OSType format;
        std::vector<Atom> atoms;
        bool result;
        OSType video, audio;
        bool hasTiming;
    } kCases[] = {
        {"mpeg-2 video",
         FourCC("m2v "),
         {{FourCC("m12v"), 1023, {}, {{FourCC("genl"), 1, video2, {}}}}},
         true,
         FourCC("m2v "),
         0,
         false},
        {"flags 0 is mpeg-1 whatever the format",
         FourCC("m2v "),
         {{FourCC("m12v"), 7, {}, {{FourCC("genl"), 1, video1, {}}}}},
         true,
         FourCC("m1v "),
         0,
         false},
        {"timing alone does not count", FourCC("m2s "), {{FourCC("time"), 1, timing, {}}}, false, 0, 0, true},
        {"79-byte video record is absent, the rest is read",
         FourCC("m2s "),
         {{FourCC("m12v"), 1024, {}, {{FourCC("genl"), 1, Pattern(79, 9), {}}}},
          {FourCC("m12a"), 1024, {}, {{FourCC("genl"), 1, audio2, {}}}},
          {FourCC("time"), 1, timing, {}}},
         true,
         0,
         FourCC("m2a "),
         true},
        {"31-byte audio record and 25-byte timing are absent",
         FourCC("m1s "),
         {{FourCC("m12v"), 1024, {}, {{FourCC("genl"), 1, video1, {}}}},
          {FourCC("m12a"), 1024, {}, {{FourCC("genl"), 1, Pattern(31, 1), {}}}},
          {FourCC("time"), 1, Pattern(25, 1), {}}},
         true,
         FourCC("m1v "),
         0,
         false},
        {"the first genl under the first m12v",
         FourCC("MPEG"),
         {{FourCC("m12v"), 3, {}, {{FourCC("genl"), 5, video2, {}}, {FourCC("genl"), 6, video1, {}}}},
          {FourCC("m12v"), 4, {}, {{FourCC("genl"), 1, video1, {}}}},
          {FourCC("m12a"), 9, {}, {{FourCC("genl"), 1, audio1, {}}}}},
         true,
         FourCC("m2v "),
         FourCC("m1a "),
         false},
        {"genl directly under the root is not a stream record",
         FourCC("m1v "),
         {{FourCC("genl"), 1, video2, {}}, {FourCC("m12v"), 1, {}, {{FourCC("nqm "), 1, Pattern(64, 1), {}}}}},
         false,
         0,
         0,
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const OwnedHandle d(DescriptionBytes(c.format, ContainerBytes(c.atoms)));
        MPEGDescriptionInfo info;
        // Filled with junk so that a record left untouched when absent fails the comparison with
        // zeros below.
        std::memset(&info, 0xA5, sizeof info);
        EXPECT_EQ(UQTUtils::GetMPEGDescriptionInfo(d.h, info), c.result);
        EXPECT_EQ(Text(info.dataFormat), Text(c.format));
        EXPECT_EQ(Text(info.videoFormat), Text(c.video));
        EXPECT_EQ(Text(info.audioFormat), Text(c.audio));
        EXPECT_EQ(info.hasVideo, c.video ? 1 : 0);
        EXPECT_EQ(info.hasAudio, c.audio ? 1 : 0);
        EXPECT_EQ(info.hasTiming, c.hasTiming ? 1 : 0);
        const std::vector<uint8_t> v(info.videoGeneral, info.videoGeneral + 80);
        const std::vector<uint8_t> a(info.audioGeneral, info.audioGeneral + 32);
        const std::vector<uint8_t> t(info.timing, info.timing + 24);
        EXPECT_EQ(v, c.video == FourCC("m2v ") ? video2 : c.video ? video1 : std::vector<uint8_t>(80, 0));
        EXPECT_EQ(a, c.audio == FourCC("m2a ") ? audio2 : c.audio ? audio1 : std::vector<uint8_t>(32, 0));
        EXPECT_EQ(t, c.hasTiming ? timing : std::vector<uint8_t>(24, 0));
    }
}

TEST(GetMPEGDescriptionInfo, OtherDescriptionsGiveAZeroRecord)
{
    // The container holds a good video record, so a false result is due to the header or the
    // damaged byte, not to a lack of data.
    const std::vector<uint8_t> container =
        ContainerBytes({{FourCC("m12v"), 1, {}, {{FourCC("genl"), 1, General(80, 24, 4, 1), {}}}}});
    const std::vector<std::vector<uint8_t>> kDescriptions = {
        DescriptionBytes(FourCC("mp4v"), container),
        DescriptionBytes(FourCC("m2v "), container, 47),
        // A malformed container behind a valid header: nothing found, the format kept.
        [&] {
            std::vector<uint8_t> d = DescriptionBytes(FourCC("m2v "), container);
            // Byte 28 is the top byte of the root's size, which goes from 140 to 0x7F00008C, far
            // past the end. The type at 32 is untouched, so the description still passes as MPEG
            // and only the atom search fails.
            d[16 + 12] = 0x7F;
            return d;
        }(),
    };
    const uint8_t zero[sizeof(MPEGDescriptionInfo)] = {};
    for (size_t i = 0; i < kDescriptions.size(); ++i) {
        SCOPED_TRACE(i);
        const OwnedHandle d(kDescriptions[i]);
        MPEGDescriptionInfo info;
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_FALSE(UQTUtils::GetMPEGDescriptionInfo(d.h, info));
        // The first two are refused as not MPEG, so the whole record must be zero; the third has
        // passed that test and keeps its format.
        if (i < 2)
            EXPECT_EQ(std::memcmp(&info, zero, sizeof info), 0);
        else
            EXPECT_EQ(Text(info.dataFormat), "m2v ");
        EXPECT_FALSE(info.hasVideo || info.hasAudio || info.hasTiming);
    }
}

TEST(IsMPEGSampleDescription, FormatSizeFieldAndRoot)
{
    const std::vector<uint8_t> container = ContainerBytes({{FourCC("time"), 1, Pattern(24, 1), {}}});
    // The smallest size field accepted is 48: 16 for the header, 12 before the root and 20 for an
    // empty root. It is compared unsigned: 0xFFFFFFF0 read as signed would be -16 and fail.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool mpeg;
    } kCases[] = {
        {"m2s ", DescriptionBytes(FourCC("m2s "), container), true},
        {"MPEG", DescriptionBytes(FourCC("MPEG"), container), true},
        {"m2ts", DescriptionBytes(FourCC("m2ts"), container), true},
        {"m1a ", DescriptionBytes(FourCC("m1a "), container), true},
        {"mp4v", DescriptionBytes(FourCC("mp4v"), container), false},
        {"size field 48", DescriptionBytes(FourCC("m1v "), container, 48), true},
        {"size field 47", DescriptionBytes(FourCC("m1v "), container, 47), false},
        {"size field 0", DescriptionBytes(FourCC("m1v "), container, 0), false},
        {"size field compared unsigned", DescriptionBytes(FourCC("m1v "), container, 0xFFFFFFF0u), true},
        {"no root at 32",
         [&] {
             // The root type occupies bytes 32 to 35, so this turns 'sean' into 'seam'.
             std::vector<uint8_t> d = DescriptionBytes(FourCC("m2v "), container);
             d[35] = 'm';
             return d;
         }(),
         false},
        {"root bytes are the last the handle holds",
         [&] {
             std::vector<uint8_t> d = DescriptionBytes(FourCC("m2v "), container);
             // Bytes 0 to 35 remain, just enough for the root type, while the size field still
             // says 92. The minimum of 48 is held against that field, not against the handle's
             // length.
             d.resize(36);
             return d;
         }(),
         true},
        {"handle ends inside the root type",
         [&] {
             std::vector<uint8_t> d = DescriptionBytes(FourCC("m2v "), container);
             d.resize(35);
             return d;
         }(),
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const OwnedHandle d(c.bytes);
        EXPECT_EQ(UQTUtils::IsMPEGSampleDescription(d.h), c.mpeg);
    }
}

// A 48-byte MPEG description cut to 20 bytes is refused by every operation, and nothing past the handle
// is read (the sanitizers would see it).
TEST(IsMPEGSampleDescription, HandleCutShortIsRefused)
{
    std::vector<uint8_t> bytes = DescriptionBytes(FourCC("m2v "), ContainerBytes({}));
    ASSERT_EQ(bytes.size(), 48u);
    const OwnedHandle d(bytes);
    EXPECT_TRUE(UQTUtils::IsMPEGSampleDescription(d.h));
    // The size field inside still says 48; only the handle's own length tells that the root type
    // at 32 is gone.
    SetHandleSize(d.h, 20);
    ASSERT_EQ(GetHandleSize(d.h), 20);
    EXPECT_FALSE(UQTUtils::IsMPEGSampleDescription(d.h));
    EXPECT_EQ(UQTUtils::CopyMPEGDescriptionContainer(d.h), nullptr);
    MPEGDescriptionInfo info;
    EXPECT_FALSE(UQTUtils::GetMPEGDescriptionInfo(d.h, info));
    // info was not initialised here, so the 0 has to come from the refused call.
    EXPECT_EQ(info.dataFormat, 0u);
}

TEST(CopyMPEGDescriptionContainer, BytesFromSixteenOn)
{
    const std::vector<uint8_t> container =
        ContainerBytes({{FourCC("m12a"), 1023, {}, {{FourCC("genl"), 1, Pattern(32, 3), {}}}}});
    // The data format is not looked at; the size comes from the handle, not from the size field.
    std::vector<uint8_t> bytes = DescriptionBytes(FourCC("mp4v"), container, 1);
    // A size field of 1 and a format of mp4v would each make IsMPEGSampleDescription refuse this
    // one; copying goes ahead all the same.
    const OwnedHandle d(bytes);
    const OwnedHandle copy(UQTUtils::CopyMPEGDescriptionContainer(d.h));
    ASSERT_NE(copy.h, nullptr);
    EXPECT_NE(copy.h, d.h);
    EXPECT_EQ(copy.Bytes(), container);

    EXPECT_EQ(UQTUtils::CopyMPEGDescriptionContainer(nullptr), nullptr);
    // Changes the second letter of 'sean'; the length is unaffected, so the refusal is due to the
    // type.
    bytes[33] = 'S';
    const OwnedHandle noRoot(bytes);
    EXPECT_EQ(UQTUtils::CopyMPEGDescriptionContainer(noRoot.h), nullptr);
    std::vector<uint8_t> shortOne = DescriptionBytes(FourCC("m2v "), ContainerBytes({}));
    // Leaves 47 bytes with the root type intact. Copying wants the full 48, unlike recognition,
    // which accepts a handle of 36.
    shortOne.pop_back();
    const OwnedHandle tooShort(shortOne);
    EXPECT_EQ(UQTUtils::CopyMPEGDescriptionContainer(tooShort.h), nullptr);
}

TEST(MakeMPEGSampleDescription, HeaderThenTheContainer)
{
    const std::vector<uint8_t> container = ContainerBytes({{FourCC("time"), 1, Pattern(24, 8), {}}});
    const OwnedHandle c(container);
    const OwnedHandle d(UQTUtils::MakeMPEGSampleDescription(c.h, FourCC("m1s ")));
    ASSERT_NE(d.h, nullptr);
    EXPECT_EQ(d.Bytes(), DescriptionBytes(FourCC("m1s "), container));
    // The container is copied and stays the caller's: unchanged, and disposed of by c.
    EXPECT_EQ(c.Bytes(), container);
    EXPECT_EQ(UQTUtils::MakeMPEGSampleDescription(nullptr, FourCC("m1s ")), nullptr);
}

TEST(CreateMPEGSampleDescription, AtomsIDsAndFormats)
{
    // Bit 0x4 is set in 5 and 0x84 and clear in 0x10 and 0x3, so video2 and audio2 stand for
    // MPEG-2 whatever the other bits hold.
    const std::vector<uint8_t> video1 = General(80, 24, 0x10, 1), video2 = General(80, 24, 5, 2);
    const std::vector<uint8_t> audio1 = General(32, 16, 0x3, 3), audio2 = General(32, 16, 0x84, 4);
    const std::vector<uint8_t> timing = Pattern(24, 5);
    const std::vector<uint8_t> m[4] = {Pattern(64, 10), Pattern(64, 20), Pattern(64, 30), Pattern(64, 40)};
    // An odd length: the atom comes to 20 + 13 = 33 bytes with no padding after it.
    const std::vector<uint8_t> ttfo = Pattern(13, 50);

    // The stream atoms get ID 1023 when there is one stream and 1024 when there are both. Either
    // stream being MPEG-2 is enough for m2s. Children keep a fixed order, genl first, then the
    // matrices, then ttfo, and timing comes last under the root.
    const struct Case {
        const char* name;
        const std::vector<uint8_t>* video;
        int matrices;   // how many of the four, in argument order
        bool withTtfo;
        const std::vector<uint8_t>* audio;
        bool withTiming;
        // 0 leaves the audio atom as m12a; another value replaces that type.
        OSType audioType;
        OSType format;
        std::vector<Atom> atoms;
    } kCases[] = {
        {"audio only, mpeg-2",
         nullptr,
         0,
         false,
         &audio2,
         false,
         0,
         FourCC("m2a "),
         {{FourCC("m12a"), 1023, {}, {{FourCC("genl"), 1, audio2, {}}}}}},
        {"audio only, mpeg-1, own type, timing",
         nullptr,
         0,
         false,
         &audio1,
         true,
         FourCC("m12b"),
         FourCC("m1a "),
         {{FourCC("m12b"), 1023, {}, {{FourCC("genl"), 1, audio1, {}}}}, {FourCC("time"), 1, timing, {}}}},
        {"video only, mpeg-2, matrices and ttfo",
         &video2,
         4,
         true,
         nullptr,
         true,
         0,
         FourCC("m2v "),
         {{FourCC("m12v"),
           1023,
           {},
           {{FourCC("genl"), 1, video2, {}},
            {FourCC("nqm "), 1, m[0], {}},
            {FourCC("iqm "), 1, m[1], {}},
            {FourCC("nqmc"), 1, m[2], {}},
            {FourCC("iqmc"), 1, m[3], {}},
            {FourCC("ttfo"), 1, ttfo, {}}}},
          {FourCC("time"), 1, timing, {}}}},
        {"both mpeg-1",
         &video1,
         1,
         false,
         &audio1,
         true,
         0,
         FourCC("m1s "),
         {{FourCC("m12v"), 1024, {}, {{FourCC("genl"), 1, video1, {}}, {FourCC("nqm "), 1, m[0], {}}}},
          {FourCC("m12a"), 1024, {}, {{FourCC("genl"), 1, audio1, {}}}},
          {FourCC("time"), 1, timing, {}}}},
        {"both, mpeg-2 from the audio",
         &video1,
         0,
         false,
         &audio2,
         false,
         0,
         FourCC("m2s "),
         {{FourCC("m12v"), 1024, {}, {{FourCC("genl"), 1, video1, {}}}},
          {FourCC("m12a"), 1024, {}, {{FourCC("genl"), 1, audio2, {}}}}}},
        {"both, mpeg-2 from the video",
         &video2,
         0,
         false,
         &audio1,
         false,
         0,
         FourCC("m2s "),
         {{FourCC("m12v"), 1024, {}, {{FourCC("genl"), 1, video2, {}}}},
          {FourCC("m12a"), 1024, {}, {{FourCC("genl"), 1, audio1, {}}}}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const OwnedHandle ttfoHandle(ttfo);
        // Entries from c.matrices on stay null, and a null matrix adds no atom.
        const void* mp[4] = {};
        for (int i = 0; i < c.matrices; ++i)
            mp[i] = m[i].data();
        const OwnedHandle d(UQTUtils::CreateMPEGSampleDescription(
            c.video ? c.video->data() : nullptr, mp[0], mp[1], mp[2], mp[3], c.withTtfo ? ttfoHandle.h : nullptr,
            c.audio ? c.audio->data() : nullptr, c.withTiming ? timing.data() : nullptr, c.audioType));
        ASSERT_NE(d.h, nullptr);
        const std::vector<uint8_t> expected = DescriptionBytes(c.format, ContainerBytes(c.atoms));
        EXPECT_EQ(d.Bytes(), expected);
        // Bit 0x80 of the state is the Memory Manager's lock flag.
        EXPECT_EQ(HGetState(ttfoHandle.h) & 0x80, 0) << "the ttfo handle is left unlocked";
        EXPECT_TRUE(UQTUtils::IsMPEGSampleDescription(d.h));

        MPEGDescriptionInfo info;
        // GetMPEGDescriptionInfo does not find audio stored under m12b. That case therefore
        // reports no audio, and having no video either it returns false, though its timing is
        // still read.
        EXPECT_EQ(UQTUtils::GetMPEGDescriptionInfo(d.h, info), c.audioType == 0 || c.video);
        EXPECT_EQ(info.hasVideo, c.video ? 1 : 0);
        EXPECT_EQ(info.hasAudio, c.audio && c.audioType == 0 ? 1 : 0);
        EXPECT_EQ(info.hasTiming, c.withTiming ? 1 : 0);
        if (c.video) {
            EXPECT_EQ(std::memcmp(info.videoGeneral, c.video->data(), 80), 0);
        }
    }
}

TEST(CreateMPEGSampleDescription, NothingToDescribeOrAnEmptyTtfo)
{
    const std::vector<uint8_t> timing = Pattern(24, 5), matrix = Pattern(64, 1);
    // Timing alone, and below it a matrix alone, do not make a description: without a video or
    // audio record the result is null.
    EXPECT_EQ(UQTUtils::CreateMPEGSampleDescription(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    timing.data(), 0),
              nullptr);
    EXPECT_EQ(UQTUtils::CreateMPEGSampleDescription(nullptr, matrix.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, 0),
              nullptr);
    // An empty 'ttfo' handle adds nothing; a matrix without its predecessors takes its own position's type.
    const std::vector<uint8_t> video = General(80, 24, 0, 1);
    const OwnedHandle empty(NewHandle(0));
    // The matrix is passed as the third of the four, so it becomes nqmc although the first two are
    // null.
    const OwnedHandle d(UQTUtils::CreateMPEGSampleDescription(video.data(), nullptr, nullptr, matrix.data(), nullptr,
                                                              empty.h, nullptr, nullptr, 0));
    ASSERT_NE(d.h, nullptr);
    EXPECT_EQ(
        d.Bytes(),
        DescriptionBytes(
            FourCC("m1v "),
            ContainerBytes(
                {{FourCC("m12v"), 1023, {}, {{FourCC("genl"), 1, video, {}}, {FourCC("nqmc"), 1, matrix, {}}}}})));
}

}   // namespace
