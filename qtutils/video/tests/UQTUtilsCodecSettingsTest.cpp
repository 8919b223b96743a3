// Compression settings: output size atoms, the intermediate preset, MPEG-4 bit rates, the lossless cookie
// and 'alac' / 'mp4a' settings patched in place, against hand-written containers and handles.

#include "qtutils/video/UQTUtilsCodecSettings.h"

#include "qtutils/support/UQTUtilsAtomData.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy, so the result stays valid after the handle is changed or disposed of.
Bytes HandleBytes(Handle h)
{
    const auto* p = reinterpret_cast<const uint8_t*>(*h);
    return Bytes(p, p + GetHandleSize(h));
}

// Returns null when the allocation fails, which the caller has to check, and hands over ownership
// of the handle. An empty vector skips the copy because its data pointer may be null.
Handle HandleOf(const Bytes& bytes)
{
    Handle h = NewHandle(Size(bytes.size()));
    if (h && !bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    return h;
}

// Owns an atom container for one scope, so that an assertion that leaves a test early still
// disposes of it. Copying is ruled out because two owners would dispose of the same handle twice.
struct Container {
    // An expectation is used because the fatal assertions contain a return and do not compile in a
    // constructor.
    Container() { EXPECT_EQ(QTNewAtomContainer(&handle), noErr); }
    ~Container() { QTDisposeAtomContainer(handle); }
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    QTAtomContainer handle = nullptr;
};

// The rate depends on the number of 16x16 blocks, with both sides rounded up: 640x480 is 40 x 30 =
// 1200. The rows sit on the borders of the formula's pieces, where a wrong comparison or rounding
// shows first.
TEST(UQTUtilsCodecSettingsTest, BitRatesFollowTheMacroblockCount)
{
    const OSType kM4VH = FourCC("M4VH"), kOther = FourCC("mp4v");
    const struct {
        const char* name;
        OSType codec;
        // The quotient is cut to a whole number before it is multiplied by 1000. For 1200 blocks,
        // 1200 x 372 / 215 is 2076, giving 2076000 + 249000 = 2325000. For 400 blocks of another
        // codec, 400 x 8 / 3 is 1066, giving 1066000 - 100000 = 966000.
        int width, height, rate;
    } kCases[] = {
        {"M4VH 640x480: 1200 blocks", kM4VH, 640, 480, 2076 * 1000 + 249000},
        {"other 640x480", kOther, 640, 480, 1500000},
        {"M4VH floor at 300 blocks", kM4VH, 320, 240, 768000},
        {"other floor at 300 blocks", kOther, 320, 240, 700000},
        {"M4VH 301 blocks", kM4VH, 16 * 301, 16, (301 * 372 / 215) * 1000 + 249000},
        {"M4VH 1591 blocks", kM4VH, 16 * 1591, 16, (1591 * 200 / 201) * 1000 + 1418000},
        {"M4VH 1280x720: 3600 blocks", kM4VH, 1280, 720, 5000000},
        {"M4VH 3601 blocks", kM4VH, 16 * 3601, 16, 5000000},
        {"other 301 blocks", kOther, 16 * 301, 16, (301 * 8 / 3) * 1000 - 100000},
        {"other 600 blocks", kOther, 16 * 600, 16, 1500000},
        {"width 1 is one column", kOther, 1, 16 * 400, 966000},
        {"width 16 is one column", kOther, 16, 16 * 400, 966000},
        {"width 17 is two columns", kOther, 17, 16 * 400, 1500000},
        // width + 15 wraps to a negative column count: 268435456 blocks at 480 lines, negative at 16.
        {"widest, M4VH, 480 lines", kM4VH, INT_MAX, 480, 5000000},
        {"widest, other, 480 lines", kOther, INT_MAX, 480, 1500000},
        {"widest, M4VH, 16 lines", kM4VH, INT_MAX, 16, 768000},
        {"widest, other, 16 lines", kOther, INT_MAX, 16, 700000},
        {"zero size", kM4VH, 0, 0, 768000},
    };
    // The pieces meet without a jump. At 300 blocks the M4VH line gives 519000 + 249000 = 768000,
    // its floor, and at 1591 both of its lines give 3001000. At 3600 it reaches 3582000 + 1418000
    // = 5000000, its ceiling. In the widest rows, -134217728 columns times 30 rows leave 268435456
    // in 32 bits, which hits the ceiling, while a negative count falls to the floor.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UQTUtils::GetM4VBitrateForDimensions(c.codec, c.width, c.height), c.rate);
    }
}

// The cookie of 16 bits, 2 channels, 44100 Hz, field by field.
const Bytes kCookie16Stereo44100 = {
    0,  0,    0,    12,   'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c',   // 'frma' names 'alac'
    0,  0,    0,    36,   'a', 'l', 'a', 'c', 0,   0,   0,   0,     // 'alac', version and flags
    0,  0,    0x10, 0,                                              // frame length 4096
    0,                                                              // compatible version
    16,                                                             // bit depth
    40, 10,   14,                                                   // rice history mult, initial history, limit
    2,                                                              // channels
    0,  255,                                                        // maximum run
    0,  0,    0x2A, 0xAA,                                           // maximum frame bytes: 131072 / 12 = 10922
    0,  0x0A, 0xC4, 0x40,                                           // average bit rate 705600
    0,  0,    0xAC, 0x44,                                           // sample rate 44100
    0,  0,    0,    8,    0,   0,   0,   0,                         // terminator
};

Bytes CookieBytes(short depth, short channels, int rate)
{
    QT64LosslessCookie cookie;
    // Fills the cookie with a pattern first, so that a byte which GetLosslessCookie leaves
    // unwritten shows up as a difference instead of passing as a zero.
    std::memset(&cookie, 0xEE, sizeof cookie);
    UQTUtils::GetLosslessCookie(cookie, depth, channels, rate);
    const auto* p = reinterpret_cast<const uint8_t*>(&cookie);
    return Bytes(p, p + sizeof cookie);
}

// Works on its own copy, so the shared cookie stays whole. The atom sizes inside keep their old
// values, which is what makes the shortened settings inconsistent.
Bytes Cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Overwrites bytes from the offset on and leaves the length alone. The replacement has to fit
// between that offset and the end, since nothing here checks it.
Bytes Patched(Bytes bytes, size_t at, const Bytes& with)
{
    std::copy(with.begin(), with.end(), bytes.begin() + long(at));
    return bytes;
}

TEST(UQTUtilsCodecSettingsTest, LosslessCookieIsWrittenWhole)
{
    EXPECT_EQ(CookieBytes(16, 2, 44100), kCookie16Stereo44100);
    // Offset 29 is the bit depth: 12 bytes of 'frma', 8 of header, 4 of version, 4 of frame length
    // and 1 of compatible version come before it. The 19 bytes replaced run to offset 47 and stop
    // just before the terminator.
    const struct {
        const char* name;
        short depth, channels;
        int rate;
        // For 24 bits, 6 channels and 96 kHz the largest frame is 24 x 4096 x 6 / 12 = 49152, or
        // 0xC000, and the average rate is 24 x 6 x 96000 / 2 = 6912000, or 0x697800. In the
        // wrapping rate row, 24 x 8 x INT_MAX leaves -192 in 32 bits, and half of that is -96, or
        // 0xFFFFFFA0.
        Bytes expected;
    } kCases[] = {
        {"24 bits, 6 channels, 96 kHz", 24, 6, 96000,
         Patched(kCookie16Stereo44100, 29,
                 {24, 40, 10, 14, 6, 0, 255, 0, 0, 0xC0, 0, 0, 0x69, 0x78, 0, 0, 1, 0x77, 0})},
        // Depth -1 keeps its low byte; (-1 x 4096 x 2) / 12 rounds toward zero: -682.
        {"negative depth", -1, 2, 8000,
         Patched(kCookie16Stereo44100, 29,
                 {0xFF, 40, 10, 14, 2, 0, 255, 0xFF, 0xFF, 0xFD, 0x56, 0xFF, 0xFF, 0xE0, 0xC0, 0, 0, 0x1F, 0x40})},
        // Products wrap in 32 bits before they are divided.
        {"wrapping rate", 24, 8, INT_MAX,
         Patched(kCookie16Stereo44100, 29,
                 {24, 40, 10, 14, 8, 0, 255, 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xA0, 0x7F, 0xFF, 0xFF, 0xFF})},
        {"wrapping depth", 32767, 32767, INT_MAX,
         Patched(
             kCookie16Stereo44100, 29,
             {0xFF, 40, 10, 14, 0xFF, 0, 255, 0xFE, 0xAA, 0xAC, 0x00, 0x20, 0x00, 0x7F, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CookieBytes(c.depth, c.channels, c.rate), c.expected);
    }
}

// frma › mp4a › esds with 1-byte descriptor sizes around a 2-byte AudioSpecificConfig; each hook breaks one
// field.
Bytes AacSettings(uint16_t config, const std::function<void(Bytes&)>& change = {})
{
    // The result is 12 + 12 + 39 = 63 bytes. The sizes nest exactly: the ES descriptor's 25 bytes
    // begin at 38 and end at 63, and the decoder config's 17 begin at 43 and end at 60. One more
    // byte in a size field therefore runs past its parent.
    Bytes b;
    AppendBE32(b, 12), AppendBE32(b, FourCC("frma")), AppendBE32(b, FourCC("mp4a"));
    AppendBE32(b, 12), AppendBE32(b, FourCC("mp4a")), AppendBE32(b, 0);
    AppendBE32(b, 39), AppendBE32(b, FourCC("esds")), AppendBE32(b, 0);   // at 24: 'esds', version and flags
    b.insert(b.end(), {3, 25, 0, 1, 0});                             // at 36: ES descriptor, size, ES_ID, flags
    b.insert(b.end(), {4, 17, 0x40, 0x15});                          // at 41: decoder config, size, MPEG-4 audio, type
    b.insert(b.end(), {0, 0x18, 0, 0, 1, 0xF4, 0, 0, 1, 0xF4, 0});   // buffer size, maximum and average rate
    // The tag is at 56, the size at 57 and the two bytes of the config at 58 and 59. Those two are
    // the bytes in which the successful AAC rows differ before and after.
    b.insert(b.end(), {5, 2, uint8_t(config >> 8), uint8_t(config)});   // at 58: decoder-specific info
    b.insert(b.end(), {6, 1, 2});                                       // SL config
    // Runs on the finished bytes, so the offsets used by a hook are those of the whole buffer. An
    // empty function tests false and leaves the settings valid.
    if (change)
        change(b);
    return b;
}

// AAC-LC (2), samplingFrequencyIndex, channelConfiguration, then the three low bits 101.
constexpr uint16_t Asc(unsigned rateIndex, unsigned channels)
{
    // The rate index sits in bits 7 to 10 and the channels in bits 3 to 6. Asc(4, 2) is 0x1215 for
    // 44.1 kHz stereo and Asc(3, 2) is 0x1195 for 48 kHz. The low bits are set so that an
    // adjustment which clears them instead of keeping them fails the comparison.
    return uint16_t(2 << 11 | rateIndex << 7 | channels << 3 | 5);
}

// Runs the adjustment over settings that fit and over settings with a single field out of place. A
// refused handle must come back byte for byte as it was, so the whole structure has to be checked
// before the first write.
TEST(UQTUtilsCodecSettingsTest, AdjustPatchesLosslessAndAacSettings)
{
    const Bytes cookie = kCookie16Stereo44100;
    Bytes frame1024 = cookie;
    // The frame length occupies bytes 24 to 27, and 0x10 at 26 makes it 4096. With 0x04 it is
    // 1024, and the adjusted largest frame has to follow: 24 x 1024 x 2 / 12 = 4096 instead of
    // 16384.
    frame1024[26] = 0x04;   // frame length 1024
    Bytes lpcm = cookie;
    // Byte 8 is the first letter of the format named in 'frma'. The 'alac' atom behind it stays
    // valid, so the refusal has to come from the name alone.
    lpcm[8] = 'l';
    const struct {
        // The rows that cut or resize miss a border by one byte where they can: 47 bytes end one
        // short of the 'alac' atom at 48, and an 'esds' of 40 bytes from offset 24 ends at 64 in a
        // handle of 63. A decoder config of 21 bytes ends at 64 where its parent ends at 63.
        const char* name;
        Bytes before;
        // The channel count is limited to 1 through 7 for AAC: 0 becomes 1 and 8 becomes 7. A
        // count of -1 is taken as 65535 and so ends at 7, not at 1.
        int rate, channels, depth;
        // The stream dependence and URL flags are refused because they announce extra fields ahead
        // of the decoder config, which would move what follows. The low five bits of the same byte
        // hold only a priority, so 0x1F is accepted and kept.
        OSStatus status;
        // The expected bytes of an accepted row. An empty value can mean "unchanged" because the
        // table has no row whose result is an empty handle.
        Bytes after;   // empty: unchanged
    } kCases[] = {
        {"alac to 48 kHz, 2 channels, 24 bits", cookie, 48000, 2, 24, 0,
         Patched(cookie, 29, {24, 40, 10, 14, 2, 0, 255, 0, 0, 0x40, 0, 0, 0x11, 0x94, 0, 0, 0, 0xBB, 0x80})},
        {"alac keeps its frame length", frame1024, 48000, 2, 24, 0,
         Patched(frame1024, 29, {24, 40, 10, 14, 2, 0, 255, 0, 0, 0x10, 0, 0, 0x11, 0x94, 0, 0, 0, 0xBB, 0x80})},
        {"alac atom of 35 bytes", Patched(cookie, 15, {35}), 48000, 2, 24, paramErr, {}},
        {"alac cut to 47 bytes", Cut(cookie, 47), 48000, 2, 24, paramErr, {}},
        {"31 bytes", Cut(cookie, 31), 48000, 2, 24, paramErr, {}},
        {"first atom not 'frma'", Patched(cookie, 4, {'f', 'r', 'm', 'b'}), 48000, 2, 24, paramErr, {}},
        {"'frma' of 13 bytes", Patched(cookie, 3, {13}), 48000, 2, 24, paramErr, {}},
        {"'frma' names 'llac'", lpcm, 48000, 2, 24, paramErr, {}},
        {"aac 44.1 to 48 kHz", AacSettings(Asc(4, 2)), 48000, 2, 16, 0, AacSettings(Asc(3, 2))},
        {"aac to 22050 Hz mono", AacSettings(Asc(4, 2)), 22050, 1, 16, 0, AacSettings(Asc(7, 1))},
        {"aac 0 channels become 1", AacSettings(Asc(4, 2)), 48000, 0, 16, 0, AacSettings(Asc(3, 1))},
        {"aac 8 channels become 7", AacSettings(Asc(4, 2)), 48000, 8, 16, 0, AacSettings(Asc(3, 7))},
        {"aac -1 channels are 65535", AacSettings(Asc(4, 2)), 48000, -1, 16, 0, AacSettings(Asc(3, 7))},
        {"aac explicit frequency", AacSettings(Asc(15, 2)), 48000, 2, 16, paramErr, {}},
        {"aac channel configuration 0", AacSettings(Asc(4, 0)), 48000, 2, 16, paramErr, {}},
        {"aac channel configuration 8", AacSettings(Asc(4, 8)), 48000, 2, 16, paramErr, {}},
        {"second atom not {12, 'mp4a'}",
         AacSettings(Asc(4, 2), [](Bytes& b) { b[15] = 13; }),
         48000,
         2,
         16,
         paramErr,
         {}},
        {"'esds' past the handle", AacSettings(Asc(4, 2), [](Bytes& b) { b[27] = 40; }), 48000, 2, 16, paramErr, {}},
        {"'esds' of 31 bytes", AacSettings(Asc(4, 2), [](Bytes& b) { b[27] = 31; }), 48000, 2, 16, paramErr, {}},
        {"'esds' version 1", AacSettings(Asc(4, 2), [](Bytes& b) { b[32] = 1; }), 48000, 2, 16, paramErr, {}},
        {"ES descriptor tag 4", AacSettings(Asc(4, 2), [](Bytes& b) { b[36] = 4; }), 48000, 2, 16, paramErr, {}},
        {"ES descriptor of 15 bytes", AacSettings(Asc(4, 2), [](Bytes& b) { b[37] = 15; }), 48000, 2, 16, paramErr, {}},
        {"ES descriptor past the 'esds'",
         AacSettings(Asc(4, 2), [](Bytes& b) { b[37] = 26; }),
         48000,
         2,
         16,
         paramErr,
         {}},
        {"stream dependence flag", AacSettings(Asc(4, 2), [](Bytes& b) { b[40] = 0x80; }), 48000, 2, 16, paramErr, {}},
        {"URL flag", AacSettings(Asc(4, 2), [](Bytes& b) { b[40] = 0x40; }), 48000, 2, 16, paramErr, {}},
        {"stream priority is fine", AacSettings(Asc(4, 2), [](Bytes& b) { b[40] = 0x1F; }), 48000, 2, 16, 0,
         AacSettings(Asc(3, 2), [](Bytes& b) { b[40] = 0x1F; })},
        {"decoder config tag 5", AacSettings(Asc(4, 2), [](Bytes& b) { b[41] = 5; }), 48000, 2, 16, paramErr, {}},
        {"decoder config of 16 bytes",
         AacSettings(Asc(4, 2), [](Bytes& b) { b[42] = 16; }),
         48000,
         2,
         16,
         paramErr,
         {}},
        {"decoder config past its parent",
         AacSettings(Asc(4, 2), [](Bytes& b) { b[42] = 21; }),
         48000,
         2,
         16,
         paramErr,
         {}},
        {"object type 0x6B", AacSettings(Asc(4, 2), [](Bytes& b) { b[43] = 0x6B; }), 48000, 2, 16, paramErr, {}},
        {"specific info tag 6", AacSettings(Asc(4, 2), [](Bytes& b) { b[56] = 6; }), 48000, 2, 16, paramErr, {}},
        {"specific info of 1 byte", AacSettings(Asc(4, 2), [](Bytes& b) { b[57] = 1; }), 48000, 2, 16, paramErr, {}},
        {"specific info past its parent",
         AacSettings(Asc(4, 2), [](Bytes& b) { b[57] = 3; }),
         48000,
         2,
         16,
         paramErr,
         {}},
        {"specific info size runs on",
         AacSettings(Asc(4, 2), [](Bytes& b) { b[57] = 0x80; }),
         48000,
         2,
         16,
         paramErr,
         {}},
        {"aac cut inside the 'esds'", Cut(AacSettings(Asc(4, 2)), 50), 48000, 2, 16, paramErr, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new handle for each row, because the function writes into the one it is given.
        Handle h = HandleOf(c.before);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(UQTUtils::AdjustCodecSettings(h, c.rate, c.channels, c.depth), c.status);
        // Comparing whole vectors checks the length as well, so settings that grew or shrank would
        // fail even where the shared bytes agree.
        EXPECT_EQ(HandleBytes(h), c.after.empty() ? c.before : c.after);
        DisposeHandle(h);
    }
    // Two kinds of nothing are refused: a null handle here, and below a real handle without a
    // block, whose master pointer is null. Both have to be caught before the data is read.
    EXPECT_EQ(UQTUtils::AdjustCodecSettings(nullptr, 48000, 2, 16), paramErr);
    Handle emptied = NewEmptyHandle();
    EXPECT_EQ(UQTUtils::AdjustCodecSettings(emptied, 48000, 2, 16), paramErr);
    DisposeHandle(emptied);
}

// Follows one container through reading, writing and replacing, then tries a blocked atom and a
// malformed container. The mask tells which values were really found: 1 for the width, 2 for the
// height, 4 for the mode.
TEST(UQTUtilsCodecSettingsTest, OutputSizeAtomsReadAndWrite)
{
    Container c;
    // The starting values differ from the expected zeros, so the comparison proves that the call
    // set all four outputs even though the container is empty.
    int width = -1, height = -1, mask = -1;
    OSType mode = 1;
    UQTUtils::GetVideoSizeAtomInfo(c.handle, width, height, mode, mask);
    EXPECT_EQ((std::vector<int>{width, height, int(mode), mask}), (std::vector<int>{0, 0, 0, 0}));

    // Only the height: width 0, mask 2.
    QTAtom isiz = 0;
    ASSERT_EQ(QTInsertChild(c.handle, kParentAtomIsContainer, FourCC("isiz"), 1, 0, 0, nullptr, &isiz), noErr);
    const uint8_t h240[4] = {0, 0, 0, 240};
    ASSERT_EQ(QTInsertChild(c.handle, isiz, FourCC("ihgt"), 1, 0, 4, h240, nullptr), noErr);
    // The mode atom exists but holds three bytes where four are needed. It counts as absent: the
    // mode reads 0 and its mask bit stays clear.
    const uint8_t three[3] = {0, 0, 1};
    ASSERT_EQ(QTInsertChild(c.handle, isiz, FourCC("scam"), 1, 0, 3, three, nullptr), noErr);
    UQTUtils::GetVideoSizeAtomInfo(c.handle, width, height, mode, mask);
    EXPECT_EQ((std::vector<int>{width, height, int(mode), mask}), (std::vector<int>{0, 240, 0, 2}));

    Container fresh;
    ASSERT_EQ(UQTUtils::SetVideoSizeAtomData(fresh.handle, 320, -240, FourCC("trim")), noErr);
    // An empty container takes 32 bytes, 'isiz' adds a 20-byte header, and the three leaves take
    // 20 bytes of header and 4 of data each: 124 in all. The total shows that no atom was added
    // twice.
    EXPECT_EQ(GetHandleSize(fresh.handle), 32 + 20 + 3 * 24);
    UQTUtils::GetVideoSizeAtomInfo(fresh.handle, width, height, mode, mask);
    EXPECT_EQ((std::vector<int>{width, height, int(mode), mask}),
              (std::vector<int>{320, -240, int(FourCC("trim")), 7}));
    // The reader could hide a wrong byte order by undoing the writer's, so the raw atom is fetched
    // as well. The pointer leads into the container itself and is used before the next write can
    // move the data.
    const QTAtom parent = QTFindChildByID(fresh.handle, kParentAtomIsContainer, FourCC("isiz"), 1, nullptr);
    Ptr data = nullptr;
    SInt32 size = 0;
    ASSERT_EQ(
        QTGetAtomDataPtr(fresh.handle, QTFindChildByID(fresh.handle, parent, FourCC("ihgt"), 1, nullptr), &size, &data),
        noErr);
    EXPECT_EQ(Bytes(data, data + size), (Bytes{0xFF, 0xFF, 0xFF, 0x10})) << "stored big-endian";
    // Again: replaced in place.
    ASSERT_EQ(UQTUtils::SetVideoSizeAtomData(fresh.handle, 1920, 1080, FourCC("letb")), noErr);
    // The unchanged total means that the second call reused the three leaves instead of adding new
    // ones next to them.
    EXPECT_EQ(GetHandleSize(fresh.handle), 32 + 20 + 3 * 24);
    UQTUtils::GetVideoSizeAtomInfo(fresh.handle, width, height, mode, mask);
    EXPECT_EQ((std::vector<int>{width, height, int(mode), mask}),
              (std::vector<int>{1920, 1080, int(FourCC("letb")), 7}));

    // A width atom that holds children takes no data: that failure is reported, the rest still written.
    Container odd;
    QTAtom oddSize = 0, oddWidth = 0;
    ASSERT_EQ(QTInsertChild(odd.handle, kParentAtomIsContainer, FourCC("isiz"), 1, 0, 0, nullptr, &oddSize), noErr);
    ASSERT_EQ(QTInsertChild(odd.handle, oddSize, FourCC("iwdt"), 1, 0, 0, nullptr, &oddWidth), noErr);
    // With a child inside it, the width atom is no longer a leaf and cannot take the four bytes of
    // a width.
    ASSERT_EQ(QTInsertChild(odd.handle, oddWidth, FourCC("kid "), 1, 0, 4, h240, nullptr), noErr);
    EXPECT_EQ(UQTUtils::SetVideoSizeAtomData(odd.handle, 320, 240, FourCC("trim")), notLeafAtomErr);
    UQTUtils::GetVideoSizeAtomInfo(odd.handle, width, height, mode, mask);
    // Mask 6 is the height and the mode, so the writer went on after the width failed, and its
    // result still reported that first error.
    EXPECT_EQ((std::vector<int>{width, height, int(mode), mask}), (std::vector<int>{0, 240, int(FourCC("trim")), 6}));

    // A malformed container: the insertion's answer.
    Handle junk = NewHandleClear(40);
    // Forty zero bytes form a handle but not a valid container. Writing has to report that, and
    // reading below has to end with an empty mask.
    EXPECT_EQ(UQTUtils::SetVideoSizeAtomData(junk, 320, 240, FourCC("trim")), invalidAtomContainerErr);
    UQTUtils::GetVideoSizeAtomInfo(junk, width, height, mode, mask);
    EXPECT_EQ(mask, 0);
    DisposeHandle(junk);
}

// 'vide' › 'sptl' naming the codec and 'vide' › 'cdec' of the size, beginning with the tag.
void IntermediateSettings(QTAtomContainer c, OSType codec, size_t cdecSize, OSType cdecTag, OSType preset)
{
    // A failed assertion in this helper returns only from the helper, so the calling test would go
    // on with an incomplete container. The codec fills the first four bytes in host order and the
    // rest of the record stays zero.
    uint8_t spatial[14] = {};
    std::memcpy(spatial, &codec, 4);
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(c, FourCC("vide"), FourCC("sptl"), 14, spatial, 7), noErr);
    // Four-byte values in big-endian order put the tag at 0 and the preset at 8.
    Bytes cdec;
    AppendBE32(cdec, cdecTag);
    AppendBE32(cdec, 0);
    AppendBE32(cdec, preset);
    // The filler is not zero, so a preset read from the wrong offset would give 0x33333333 instead
    // of an answer that looks like "none". The size must be at least 12, or this would cut into
    // the preset.
    cdec.resize(cdecSize, 0x33);
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(c, FourCC("vide"), FourCC("cdec"), int(cdec.size()), cdec.data(), 0), noErr);
}

// A preset is reported only if the spatial settings name 'icod', the 'cdec' atom carries the same
// tag and it is long enough. The refused rows break one of these conditions each and expect 0.
TEST(UQTUtilsCodecSettingsTest, IntermediatePresetNeedsCodecAndSettings)
{
    const OSType kIcod = FourCC("icod"), kPreset = FourCC("apch");
    const struct {
        const char* name;
        OSType codec;
        // The smallest accepted size is 84 bytes: 83 gives 0 although the preset at offset 8 is
        // there, and 100 shows that a longer atom is fine.
        size_t cdecSize;
        OSType cdecTag;
        OSType preset;
    } kCases[] = {
        {"84 bytes", kIcod, 84, kIcod, kPreset},
        {"100 bytes", kIcod, 100, kIcod, kPreset},
        {"83 bytes", kIcod, 83, kIcod, 0},
        {"spatial codec 'avc1'", FourCC("avc1"), 84, kIcod, 0},
        {"settings of another codec", kIcod, 84, FourCC("avc1"), 0},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        // A new container per row, so atoms stored for an earlier row cannot supply an answer.
        Container c;
        IntermediateSettings(c.handle, k.codec, k.cdecSize, k.cdecTag, kPreset);
        EXPECT_EQ(UQTUtils::GetIntermediatePreset(c.handle), k.preset);
    }
    Container none;
    // Without any atoms the answer is 0, the same as for settings that do not fit.
    EXPECT_EQ(UQTUtils::GetIntermediatePreset(none.handle), 0u);
    uint8_t spatial[14] = {};
    std::memcpy(spatial, &kIcod, 4);
    // Now the codec matches but there is no 'cdec' to read, so the codec alone must not be enough
    // for a preset.
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(none.handle, FourCC("vide"), FourCC("sptl"), 14, spatial, 7), noErr);
    EXPECT_EQ(UQTUtils::GetIntermediatePreset(none.handle), 0u) << "no 'cdec'";
}

TEST(UQTUtilsCodecSettingsTest, PreferredMPEG2DecoderAfterEnterMovies)
{
    // The preferred type is asked for after the start-up has registered its components, and the
    // expected 'xdhd' belongs to that state. A failed start-up ends the test before the
    // comparison.
    ASSERT_EQ(EnterMovies(), noErr);
    EXPECT_EQ(UQTUtils::GetPreferredMPEG2CodecType(), FourCC("xdhd"));
}

}   // namespace
