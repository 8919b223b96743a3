/*
 * Exercises image compression from the caller's side: splitting Annex B streams and building the
 * avcC record, one-shot CompressImage calls, and compression sessions with their options and frame
 * callbacks. The one-shot tests fill a GWorld with a known pattern, ask GetMaxCompressionSize for
 * a bound, compress into a buffer of at least that size and then check the bytes or the image
 * description, in one test decoding the result to measure its error. The session tests create a
 * session, push pixel buffers with display times, drain it where frames are collected, and release
 * it. Tests that look up or run compressors call EnterMovies first. The component registry is
 * shared by the whole process, so the test that changes it has to put it back.
 */
#include "GuardedBytes.h"
#include "platform/quicktime/icm/AnnexB.h"

#include <CarbonCore/MacMemory.h>
#include <CoreVideo/CVPixelBuffer.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Packs the first four characters with the first in the top byte, so "raw " becomes 0x72617720.
// The string needs at least four characters, which is why short types carry a trailing space.
// Going through UInt8 keeps a character above 127 from sign-extending over its neighbours.
OSType Tag(const char* s)
{
    return OSType(UInt8(s[0])) << 24 | OSType(UInt8(s[1])) << 16 | OSType(UInt8(s[2])) << 8 | UInt8(s[3]);
}

// Takes ints so that the tables can mix decimal, hex and small literals without a cast on each;
// the iterator-range constructor converts them, where a braced UInt8 list would reject
// non-constant ints. Values are expected to lie in 0 to 255, as larger ones would silently wrap.
std::vector<UInt8> Bytes(std::initializer_list<int> v) { return std::vector<UInt8>(v.begin(), v.end()); }

// Each stream is split by AnnexBUnits and compared with the payloads expected between its start
// codes, in stream order. An escaped 0, 0, 3 belongs to the payload and stays as it is, since
// splitting does not unescape.
TEST(AnnexB, UnitsBetweenStartCodes)
{
    struct Case {
        const char* what;
        std::vector<UInt8> stream;
        std::vector<std::vector<UInt8>> units;
    } cases[] = {
        {"four- and three-byte start codes", Bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}),
         {Bytes({0x67, 1, 2}), Bytes({0x68, 3})}},
        {"the zero of a four-byte start code is not data", Bytes({0, 0, 1, 0x65, 9, 0, 0, 0, 1, 0x41, 7}),
         {Bytes({0x65, 9}), Bytes({0x41, 7})}},
        {"trailing zeros dropped", Bytes({0, 0, 1, 0x06, 5, 0, 0}), {Bytes({0x06, 5})}},
        {"leading garbage skipped", Bytes({9, 9, 0, 0, 1, 0x09, 0xF0}), {Bytes({0x09, 0xF0})}},
        {"escaped zeros kept", Bytes({0, 0, 1, 0x65, 0, 0, 3, 1, 4}), {Bytes({0x65, 0, 0, 3, 1, 4})}},
        {"no start code", Bytes({1, 2, 3, 4}), {}},
        {"empty units skipped", Bytes({0, 0, 1, 0, 0, 1, 0x68, 1}), {Bytes({0x68, 1})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<UInt8>> got;
        // A unit is only a pointer and a size, so its bytes are copied out before the vectors are
        // compared.
        for (const icm::NalUnit& u : icm::AnnexBUnits(c.stream.data(), c.stream.size()))
            got.emplace_back(u.data, u.data + u.size);
        EXPECT_EQ(got, c.units);
    }
    std::vector<UInt8> prefixed;
    const std::vector<UInt8> two = Bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3});
    icm::AppendLengthPrefixed(two.data(), two.size(), prefixed);
    // Every start code becomes a four-byte big-endian length, whichever form it had. The output
    // can therefore be longer than the input: the three-byte code before 0x68 turns into 0, 0, 0,
    // 2, and 12 bytes become 13.
    EXPECT_EQ(prefixed, Bytes({0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3}));
}

// Builds the record from a stream holding one SPS and one PPS, for profiles with and without the
// trailing chroma and depth fields, then checks streams that must be refused.
TEST(AnnexB, DecoderConfigurationRecord)
{
    // Main profile: the record ends after the picture parameter sets.
    const std::vector<UInt8> main = Bytes({0, 0, 0, 1, 0x67, 77, 0x40, 31, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80});
    std::vector<UInt8> avcc;
    ASSERT_TRUE(icm::MakeAvcC(main.data(), main.size(), avcc));
    // Version 1, then profile, compatibility and level copied from SPS bytes 1 to 3. 0xFF is six
    // set bits plus 3, meaning four-byte lengths; 0xE1 is three set bits plus a count of one SPS.
    // Each parameter set follows a 16-bit size, here 5 and 4, and the PPS list has its own count
    // of 1.
    EXPECT_EQ(avcc, Bytes({1, 77, 0x40, 31, 0xFF, 0xE1, 0, 5, 0x67, 77, 0x40, 31, 0xAC, 1, 0, 4, 0x68, 0xEE, 0x3C,
                           0x80}));
    // High profile: chroma format and depths from the SPS (id 0 '1', chroma_format_idc 1 '010', depths 0 '1' '1').
    const std::vector<UInt8> high = Bytes({0, 0, 1, 0x67, 100, 0, 30, 0xAF, 0x80, 0, 0, 1, 0x68, 0xEB});
    ASSERT_TRUE(icm::MakeAvcC(high.data(), high.size(), avcc));
    // SPS byte 0xAF is 1 010 1 1 11 in bits, giving chroma format 1 and both depths 0. The tail is
    // then 0xFC | 1 = 0xFD, 0xF8 | 0 twice, and a count of zero SPS extensions. The same vector is
    // passed as before, so equality also shows that the earlier record was replaced and not
    // appended to.
    EXPECT_EQ(avcc, Bytes({1, 100, 0, 30, 0xFF, 0xE1, 0, 6, 0x67, 100, 0, 30, 0xAF, 0x80, 1, 0, 2, 0x68, 0xEB, 0xFD,
                           0xF8, 0xF8, 0}));
    // 4:4:4 ('00100' = 3, then the separate-plane flag) with 10-bit luma ('011' = 2).
    const std::vector<UInt8> hi444 = Bytes({0, 0, 1, 0x67, 244, 0, 30, 0x90, 0xE0, 0, 0, 1, 0x68, 0xEB});
    ASSERT_TRUE(icm::MakeAvcC(hi444.data(), hi444.size(), avcc));
    // Guards the end() - 4 below, which would be out of range on a shorter record.
    ASSERT_GE(avcc.size(), 4u);
    // 0x90, 0xE0 reads as 1, 00100, 0, 011, 1: id 0, chroma format 3, plane flag 0, luma depth 2,
    // chroma depth 0. That yields 0xFC | 3 = 0xFF, 0xF8 | 2 = 0xFA and 0xF8. Reading the depths
    // without first stepping over the plane flag would shift them by a bit.
    EXPECT_EQ(std::vector<UInt8>(avcc.end() - 4, avcc.end()), Bytes({0xFF, 0xFA, 0xF8, 0}));
    // In the short SPS case the zeros after 77 already belong to the next start code, so the unit
    // is just 0x67, 77 and has no level byte. The cut high profile SPS does have its level, 30,
    // but no bits left to read a chroma format from.
    struct Refusal {
        const char* what;
        std::vector<UInt8> stream;
    } refusals[] = {
        {"no PPS", Bytes({0, 0, 1, 0x67, 77, 0x40, 31, 0xAC})},
        {"no SPS", Bytes({0, 0, 1, 0x68, 0xEE})},
        {"SPS too short", Bytes({0, 0, 1, 0x67, 77, 0, 0, 1, 0x68, 0xEE})},
        {"high profile SPS cut before its chroma format", Bytes({0, 0, 1, 0x67, 100, 0, 30, 0, 0, 1, 0x68, 0xEE})},
    };
    for (const Refusal& r : refusals)
        EXPECT_FALSE(icm::MakeAvcC(r.stream.data(), r.stream.size(), avcc)) << r.what;
}

// A world filled with a smooth picture (or noise) in the world's format.
GWorldPtr Picture(OSType format, int w, int h, bool noise)
{
    // The caller owns the returned world and disposes of it; null means that it could not be
    // created.
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, SInt16(h), SInt16(w)};
    if (QTNewGWorld(&world, format, &bounds, nullptr, nullptr, 0) != noErr)
        return nullptr;
    PixMapHandle pm = GetGWorldPixMap(world);
    auto* base = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm));
    const SInt32 rowBytes = GetPixRowBytes(pm);
    // A fixed start makes the noise identical on every run, so a failure can be reproduced.
    UInt32 seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < rowBytes; ++x) {
            // The multiplication wraps modulo 2^32 by design. Bits 16 to 23 are used as the sample
            // because the low bits of such a generator repeat after very few steps.
            seed = seed * 1103515245 + 12345;
            // The smooth pattern assumes four bytes per pixel, alpha first; noise ignores this
            // split and so also suits the two-byte formats. With ARGB, pixel 10 of row 5 has red
            // 40 + 10 + 5 + 30 = 85, and sums above 255 are clamped. The loop covers the whole row
            // stride, padding included.
            const int pixel = x / 4, channel = x % 4;
            base[y * rowBytes + x] = noise ? UInt8(seed >> 16)
                                           : UInt8(format == k32ARGBPixelFormat && channel == 0
                                                       ? 255
                                                       : std::min(255, 40 + pixel + y + channel * 30));
        }
    return world;
}

// Peak signal-to-noise ratio in dB over the three colour channels of the top left w by h pixels.
// Both maps must hold 32-bit ARGB and be at least that large. Identical pictures would divide by
// zero, so they score 99.
double Psnr(PixMapHandle a, PixMapHandle b, int w, int h)
{
    const auto* pa = reinterpret_cast<const UInt8*>(GetPixBaseAddr(a));
    const auto* pb = reinterpret_cast<const UInt8*>(GetPixBaseAddr(b));
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 4; ++x) {
            if (x % 4 == 0)
                continue;   // alpha
            // Each map is stepped by its own row size, since a decoded world may be wider than the
            // source, 34 against 33 pixels for instance.
            const double d = double(pa[y * GetPixRowBytes(a) + x]) - pb[y * GetPixRowBytes(b) + x];
            sum += d * d;
        }
    const double mse = sum / (double(w) * h * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// One compressor type with a source size and what its description must then say. The coded size
// differs from the source where the format demands it: 33x17 becomes 34x17 for '2vuy' and 34x18
// for 'avc1', while the DV types turn any listed source into a full 720-pixel-wide frame. A
// minPsnr of 99 amounts to an exact match, as one sample off by one in a 33x17 picture already
// scores about 80.
struct BoundCase {
    const char* type;
    int width, height;
    int codedWidth, codedHeight;
    const char* extension;   // the description's first extension atom, or null
    double minPsnr;          // of the smooth picture decoded back at normal quality and above; 0: not checked
};

// Runs ten type and size pairs with smooth and noisy pictures at four qualities, 80 compressions
// in all. Noise is there because it compresses worst and so presses hardest on the announced
// bound.
TEST(Compression, NeverPastTheAnnouncedSize)
{
    ASSERT_EQ(EnterMovies(), noErr);
    const BoundCase cases[] = {
        {"raw ", 33, 17, 33, 17, nullptr, 99},      {"2vuy", 33, 17, 34, 17, nullptr, 30},
        {"yuvs", 64, 48, 64, 48, nullptr, 30},      {"yuv2", 64, 48, 64, 48, nullptr, 30},
        {"avc1", 64, 48, 64, 48, "avcC", 30},       {"avc1", 33, 17, 34, 18, "avcC", 30},
        {"mp4v", 64, 48, 64, 48, "esds", 28},       {"mp4v", 33, 17, 34, 18, "esds", 28},
        {"dvc ", 64, 48, 720, 480, nullptr, 0},     {"dvcp", 160, 120, 720, 576, nullptr, 0},
    };
    const CodecQ qualities[] = {codecMinQuality, codecNormalQuality, codecMaxQuality, codecLosslessQuality};
    for (const BoundCase& c : cases) {
        for (const bool noise : {false, true}) {
            for (const CodecQ q : qualities) {
                SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                             (noise ? " noise" : " smooth") + " quality " + std::to_string(q));
                GWorldPtr world = Picture(k32ARGBPixelFormat, c.width, c.height, noise);
                ASSERT_NE(world, nullptr);
                PixMapHandle pm = GetGWorldPixMap(world);
                long bound = 0;
                // The bound holds for this quality and type, so CompressImage below has to be
                // given the same ones.
                ASSERT_EQ(GetMaxCompressionSize(pm, nullptr, 0, q, Tag(c.type), nullptr, &bound), noErr);
                ASSERT_GT(bound, 0);
                // The 256 extra bytes carry a marker value, so that writing past the bound shows
                // up as a changed byte instead of corrupting the heap unnoticed.
                std::vector<UInt8> out(size_t(bound) + 256, 0xA5);
                // Starts empty: CompressImage sizes the handle itself, and the check against
                // idSize below relies on that.
                auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
                ASSERT_EQ(CompressImage(pm, nullptr, q, Tag(c.type), desc, reinterpret_cast<Ptr>(out.data())), noErr);
                for (size_t i = size_t(bound); i < out.size(); ++i)
                    ASSERT_EQ(out[i], 0xA5) << "written past the announced size at " << i;
                // Taken only after CompressImage, because growing the handle can move its block
                // and leave an earlier reference dangling.
                const ImageDescription& id = **desc;
                EXPECT_EQ(id.cType, Tag(c.type));
                EXPECT_EQ(id.width, c.codedWidth);
                EXPECT_EQ(id.height, c.codedHeight);
                EXPECT_GT(id.dataSize, 0);
                EXPECT_LE(id.dataSize, bound);
                EXPECT_EQ(GetHandleSize(Handle(desc)), id.idSize);
                if (Tag(c.type) == FourCC("dvc ") || Tag(c.type) == FourCC("dvcp")) {
                    EXPECT_EQ(id.dataSize, bound);   // a DV frame has one size
                }
                if (c.extension) {
                    // The fixed part of an image description is 86 bytes, and an atom needs 8 more
                    // for its size and type. Without this check the reads below could run off the
                    // handle.
                    ASSERT_GE(id.idSize, 86 + 8);
                    const UInt8* atom = reinterpret_cast<const UInt8*>(*desc) + 86;
                    EXPECT_EQ(std::string(reinterpret_cast<const char*>(atom + 4), 4), c.extension);
                    // The atom's size is big-endian and counts its own header. It must equal all
                    // that follows the fixed part, so exactly one extension atom is present.
                    EXPECT_EQ(SInt32(atom[0] << 24 | atom[1] << 16 | atom[2] << 8 | atom[3]), id.idSize - 86);
                } else {
                    EXPECT_EQ(id.idSize, 86);
                }
                if (!noise && q >= codecNormalQuality && c.minPsnr > 0) {
                    // Decoded back: the same picture, colours included.
                    GWorldPtr back = nullptr;
                    // The world has the coded size, which may exceed the source by a row or
                    // column; Psnr then compares only the source's area.
                    const Rect r{0, 0, id.height, id.width};
                    ASSERT_EQ(QTNewGWorld(&back, k32ARGBPixelFormat, &r, nullptr, nullptr, 0), noErr);
                    ASSERT_EQ(DecompressImage(reinterpret_cast<Ptr>(out.data()), desc, GetGWorldPixMap(back), nullptr,
                                              nullptr, 64, nullptr),
                              noErr);
                    EXPECT_GE(Psnr(pm, GetGWorldPixMap(back), c.width, c.height), c.minPsnr);
                    DisposeGWorld(back);
                }
                DisposeHandle(Handle(desc));
                DisposeGWorld(world);
            }
        }
    }
}

// Compressing a packed 4:2:2 world to its own layout has to be a plain copy of the chosen
// rectangle, with no colour conversion and no row padding. Noise is used so that a misplaced byte
// cannot go unnoticed among similar neighbours.
TEST(Compression, PackedTypesFromTheirOwnWorldsAreExact)
{
    ASSERT_EQ(EnterMovies(), noErr);
    struct Case {
        OSType world;
        const char* type;
        UInt8 chromaFlip;   // what 'yuv2' does to the chroma bytes
    } cases[] = {{k2vuyPixelFormat, "2vuy", 0}, {kYUVSPixelFormat, "yuvs", 0}, {kYUVSPixelFormat, "yuv2", 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        GWorldPtr world = Picture(c.world, 40, 12, true);
        ASSERT_NE(world, nullptr);
        PixMapHandle pm = GetGWorldPixMap(world);
        // Rect order is top, left, bottom, right, so this is 26 pixels wide and 9 high. At two
        // bytes per pixel a packed row takes 52 bytes and the whole picture 468.
        const Rect area{2, 4, 11, 30};   // an even left edge keeps pixel pairs whole
        long bound = 0;
        ASSERT_EQ(GetMaxCompressionSize(pm, &area, 0, codecNormalQuality, Tag(c.type), nullptr, &bound), noErr);
        EXPECT_EQ(bound, 26 * 2 * 9);
        std::vector<UInt8> out(static_cast<size_t>(bound));
        auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
        ASSERT_EQ(CompressImage(pm, &area, codecNormalQuality, Tag(c.type), desc, reinterpret_cast<Ptr>(out.data())),
                  noErr);
        const auto* base = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 52; ++x) {
                // The first source byte is at row 2, column 4, hence the 8 bytes added within the
                // row.
                const UInt8 src = base[(2 + y) * GetPixRowBytes(pm) + 8 + x];
                // In the 'yuvs' layout the odd bytes are chroma. XOR with 0x80 turns values
                // centred on 128 into signed ones, so 0x90 becomes 0x10. For '2vuy' the odd bytes
                // are luma, but its flip is 0 and changes nothing.
                ASSERT_EQ(out[size_t(y) * 52 + x], x % 2 ? UInt8(src ^ c.chromaFlip) : src) << y << "," << x;
            }
        // An odd left edge would split a pair.
        const Rect odd{0, 3, 4, 9};
        EXPECT_EQ(CompressImage(pm, &odd, codecNormalQuality, Tag(c.type), desc, reinterpret_cast<Ptr>(out.data())),
                  paramErr);
        DisposeHandle(Handle(desc));
        DisposeGWorld(world);
    }
}

// Types with no compressor give noCodecErr, and so does a real compressor named for a type that is
// not its own.
TEST(Compression, UnknownTypesAndForeignCompressors)
{
    ASSERT_EQ(EnterMovies(), noErr);
    GWorldPtr world = Picture(k32ARGBPixelFormat, 16, 16, false);
    ASSERT_NE(world, nullptr);
    PixMapHandle pm = GetGWorldPixMap(world);
    // Any non-zero start will do: it lets the loop see that a failed call sets the size to 0
    // instead of leaving it alone.
    long size = 7;
    for (const char* type : {"m2v1", "WVC1", "zzzz"}) {
        EXPECT_EQ(GetMaxCompressionSize(pm, nullptr, 0, 0, Tag(type), nullptr, &size), noCodecErr) << type;
        EXPECT_EQ(size, 0);
    }
    // A named compressor must be the type's own.
    ComponentDescription mp4v{compressorComponentType, FourCC("mp4v"), 0, 0, 0};
    Component mpeg4 = FindNextComponent(nullptr, &mp4v);
    ASSERT_NE(mpeg4, nullptr);
    EXPECT_EQ(GetMaxCompressionSize(pm, nullptr, 0, 0, FourCC("avc1"), mpeg4, &size), noCodecErr);
    // The same component is accepted for its own type, which shows that the refusal above came
    // from the mismatch. It also supplies a real size for the buffer below.
    EXPECT_EQ(GetMaxCompressionSize(pm, nullptr, 0, 0, FourCC("mp4v"), mpeg4, &size), noErr);
    std::vector<UInt8> out(static_cast<size_t>(size));
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
    EXPECT_EQ(CompressImage(pm, nullptr, 0, FourCC("mjpb"), desc, reinterpret_cast<Ptr>(out.data())), noCodecErr);
    DisposeHandle(Handle(desc));
    DisposeGWorld(world);
}

// Sets properties with right and wrong classes, sizes and values, then reads them back to show
// that only the accepted ones were kept.
TEST(CompressionSessionOptions, KeptByIdWithTheirSizesChecked)
{
    ICMCompressionSessionOptionsRef options = nullptr;
    ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
    const OSType icso = kQTPropertyClass_ICMCompressionSessionOptions;
    const SInt32 psfr = 25;
    const UInt8 eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The rows run in order on one options object. The valid 'psfr' must come before the two-byte
    // one, because the later read checks that the refused value left 25 in place.
    struct Case {
        OSType cls, id;
        ByteCount size;
        const void* value;
        OSStatus result;
    } cases[] = {
        {icso, FourCC("psfr"), 4, &psfr, noErr},
        {icso, FourCC("frco"), 8, eight, noErr},              // any size for what is only kept
        {icso, FourCC("psfr"), 2, &psfr, paramErr},           // a 32-bit value
        {icso, FourCC("fran"), 8, eight, paramErr},
        {icso, FourCC("+ftc"), 4, &psfr, paramErr},           // a Boolean
        {FourCC("xxxx"), FourCC("psfr"), 4, &psfr, paramErr},
        {icso, FourCC("aver"), 4, nullptr, paramErr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(options, c.cls, c.id, c.size, c.value), c.result) << c.id;
    UInt8 back[16] = {};
    ByteCount used = 99;
    // The buffer is larger than the property, so the call has to report the 8 bytes it really
    // used.
    ASSERT_EQ(ICMCompressionSessionOptionsGetProperty(options, icso, FourCC("frco"), sizeof back, back, &used), noErr);
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(0, std::memcmp(back, eight, 8));
    SInt32 got = 0;
    ASSERT_EQ(ICMCompressionSessionOptionsGetProperty(options, icso, FourCC("psfr"), 4, &got, &used), noErr);
    EXPECT_EQ(got, 25);   // the refused 2-byte value did not replace it
    // The only attempt to set 'aver' had a null value and was refused, so nothing is stored: the
    // read fails and reports 0 bytes used.
    EXPECT_EQ(ICMCompressionSessionOptionsGetProperty(options, icso, FourCC("aver"), 4, &got, &used), paramErr);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, -1), paramErr);
    ICMCompressionSessionOptionsRelease(options);
}

// Answers only open and close, so it can be registered and opened as a component while having no
// compression of its own to offer.
ComponentResult AnotherMakersCompressor(ComponentParameters* cp, Handle)
{
    return cp->what == kComponentOpenSelect || cp->what == kComponentCloseSelect ? ComponentResult(noErr)
                                                                                   : ComponentResult(badComponentSelector);
}

// Without a compressor named, a session runs on the first registered for the type, and only when it is
// one of ours: hidden behind another maker's, the built-in one is not used.
TEST(CompressionSession, RunsOnTheRegisteredCompressorOnly)
{
    ASSERT_EQ(EnterMovies(), noErr);
    ComponentDescription looking{compressorComponentType, FourCC("avc1"), 0, 0, 0};
    const Component builtIn = FindNextComponent(nullptr, &looking);
    ASSERT_NE(builtIn, nullptr);
    ComponentDescription other{compressorComponentType, FourCC("avc1"), FourCC("XMPL"), 0, 0};
    const Component capturing = RegisterComponent(&other, AnotherMakersCompressor, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(capturing, nullptr);
    // Capturing hides the built-in compressor from component searches, which leaves the other
    // maker's as the one found for 'avc1'.
    ASSERT_EQ(CaptureComponent(builtIn, capturing), builtIn);
    // A non-null start value shows that a failed create clears the output. It is never
    // dereferenced.
    ICMCompressionSessionRef session = reinterpret_cast<ICMCompressionSessionRef>(1);
    EXPECT_EQ(ICMCompressionSessionCreate(nullptr, 64, 48, FourCC("avc1"), 90000, nullptr, nullptr, nullptr, &session),
              noCodecErr);
    EXPECT_EQ(session, nullptr);
    // Undone before the second create, which must then succeed, and so that later tests in the
    // process find the built-in compressor again.
    ASSERT_EQ(UncaptureComponent(builtIn), noErr);
    EXPECT_EQ(UnregisterComponent(capturing), noErr);
    ASSERT_EQ(ICMCompressionSessionCreate(nullptr, 64, 48, FourCC("avc1"), 90000, nullptr, nullptr, nullptr, &session),
              noErr);
    ICMCompressionSessionRelease(session);
}

// Covers bad sizes, types, time scales and options when a session is created, then bad buffers,
// frame options and times when frames are encoded.
TEST(CompressionSession, Refusals)
{
    ASSERT_EQ(EnterMovies(), noErr);
    ICMCompressionSessionRef session = reinterpret_cast<ICMCompressionSessionRef>(1);
    // Each row breaks one rule: a type that cannot be used, an odd width or height, a zero or
    // excessive width, or a time scale of 0. The remaining fields are valid, so the result points
    // at that rule.
    struct Case {
        int w, h;
        OSType type;
        TimeScale scale;
        OSStatus result;
    } cases[] = {{64, 48, FourCC("jpeg"), 90000, noCodecErr}, {63, 48, FourCC("avc1"), 90000, paramErr},
                 {0, 48, FourCC("avc1"), 90000, paramErr},    {9000, 48, FourCC("avc1"), 90000, paramErr},
                 {64, 48, FourCC("avc1"), 0, paramErr},       {64, 47, FourCC("mp4v"), 90000, paramErr}};
    for (const Case& c : cases) {
        EXPECT_EQ(ICMCompressionSessionCreate(nullptr, c.w, c.h, c.type, c.scale, nullptr, nullptr, nullptr, &session),
                  c.result)
            << c.w << "x" << c.h;
        EXPECT_EQ(session, nullptr);
    }
    // Another type's compressor named in the options.
    ICMCompressionSessionOptionsRef options = nullptr;
    ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
    ComponentDescription cd{compressorComponentType, FourCC("mp4v"), 0, 0, 0};
    Component mpeg4 = FindNextComponent(nullptr, &cd);
    // The property's value is the component reference itself, so the address and size of the
    // variable are passed.
    ASSERT_EQ(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                      FourCC("imco"), sizeof mpeg4, &mpeg4),
              noErr);
    EXPECT_EQ(ICMCompressionSessionCreate(nullptr, 64, 48, FourCC("avc1"), 90000, options, nullptr, nullptr, &session),
              noCodecErr);
    ICMCompressionSessionOptionsRelease(options);

    // A session without attributes pools '2vuy' of its size and takes only pictures of that size.
    ASSERT_EQ(ICMCompressionSessionCreate(nullptr, 64, 48, FourCC("avc1"), 600, nullptr, nullptr, nullptr, &session),
              noErr);
    CVPixelBufferRef fromPool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session), &fromPool),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(fromPool), kCVPixelFormatType_422YpCbCr8);
    EXPECT_EQ(CVPixelBufferGetWidth(fromPool), 64u);
    CVPixelBufferRef other = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 32, 48, kCVPixelFormatType_32ARGB, nullptr, &other), kCVReturnSuccess);
    // Only the width differs from the session's. The 32ARGB format is not the reason for the
    // refusal, since the same format at 64x48 is accepted further down.
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, other, 0, 20, kICMValidTime_DisplayTimeStampIsValid, nullptr,
                                               nullptr, nullptr),
              paramErr);
    // The options pointer is no real object, so the refusal has to come without reading through
    // it.
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, fromPool, 0, 20, kICMValidTime_DisplayTimeStampIsValid,
                                               reinterpret_cast<ICMCompressionFrameOptionsRef>(1), nullptr, nullptr),
              paramErr);
    // Time 0 is still accepted after two refusals at time 0: a refused frame does not move the
    // session's clock. The next call repeats the time and fails, as equal times do not count as
    // forward.
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, fromPool, 0, 20, kICMValidTime_DisplayTimeStampIsValid, nullptr,
                                               nullptr, nullptr),
              noErr);
    // Display times must move forward.
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, fromPool, 0, 20, kICMValidTime_DisplayTimeStampIsValid, nullptr,
                                               nullptr, nullptr),
              paramErr);
    CVPixelBufferRelease(other);
    CVPixelBufferRelease(fromPool);
    // 32-bit pictures of the session's size are taken too.
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_32ARGB, nullptr, &other), kCVReturnSuccess);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, other, 40, 20, kICMValidTime_DisplayTimeStampIsValid, nullptr,
                                               nullptr, nullptr),
              noErr);
    CVPixelBufferRelease(other);
    // Without a callback the frames are dropped; the release frees what the encoder still holds.
    ICMCompressionSessionRelease(session);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr), paramErr);
}

// Gathers what the session's callback reports, one entry per frame in each sequence, so index i
// describes the same frame throughout. Collect is static to fit the C callback type and gets its
// object back through the refcon, which must outlive the session.
struct Mpeg4Frames {
    std::vector<TimeValue64> display, decode;
    std::string types;
    static OSStatus Collect(void* refcon, ICMCompressionSessionRef, OSStatus error, ICMEncodedFrameRef frame, void*)
    {
        auto* self = static_cast<Mpeg4Frames*>(refcon);
        EXPECT_EQ(error, noErr);
        self->display.push_back(ICMEncodedFrameGetDisplayTimeStamp(frame));
        self->decode.push_back(ICMEncodedFrameGetDecodeTimeStamp(frame));
        // Frame types are character codes such as 'I' and 'P', so a run of frames reads as a
        // string.
        self->types += char(ICMEncodedFrameGetFrameType(frame));
        EXPECT_GT(ICMEncodedFrameGetDataSize(frame), 0u);
        return noErr;
    }
};

// 'mp4v' counts time in 16 bits: a 90 kHz session's frames still come back at the exact times given, in
// display order (no B frames, reordering allowed or not), key frames at the interval.
TEST(CompressionSession, Mpeg4FramesKeepTheirTimesWithoutReordering)
{
    ASSERT_EQ(EnterMovies(), noErr);
    ICMCompressionSessionOptionsRef options = nullptr;
    ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
    ASSERT_EQ(ICMCompressionSessionOptionsSetAllowTemporalCompression(options, true), noErr);
    ASSERT_EQ(ICMCompressionSessionOptionsSetAllowFrameReordering(options, true), noErr);
    ASSERT_EQ(ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, 4), noErr);
    Mpeg4Frames got;
    // Holds a pointer to got, so got has to stay alive until the session is released.
    ICMEncodedFrameOutputRecord record{Mpeg4Frames::Collect, &got, nullptr};
    ICMCompressionSessionRef session = nullptr;
    ASSERT_EQ(ICMCompressionSessionCreate(nullptr, 64, 48, FourCC("mp4v"), 90000, options, nullptr, &record, &session),
              noErr);
    // Released before any frame is encoded, so the interval checked below must hold without the
    // caller's reference.
    ICMCompressionSessionOptionsRelease(options);
    ImageDescriptionHandle desc = nullptr;
    // Asked for before the first frame, so the 'esds' extension has to be there without any
    // encoded data.
    ASSERT_EQ(ICMCompressionSessionGetImageDescription(session, &desc), noErr);
    EXPECT_EQ((**desc).cType, FourCC("mp4v"));
    const auto* d = reinterpret_cast<const UInt8*>(*desc);
    ASSERT_GT(GetHandleSize(Handle(desc)), Size(kQTImageDescriptionSize + 8));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d) + kQTImageDescriptionSize + 4, 4), "esds");

    // Odd times, which the coarser clock of the stream cannot hold.
    const TimeValue64 times[] = {0, 3003, 6007, 9009, 12013, 15015, 18019, 21021, 24025};
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session), &buffer),
              kCVReturnSuccess);
    for (const TimeValue64 t : times)
        ASSERT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, t, 3003,
                                                   kICMValidTime_DisplayTimeStampIsValid |
                                                       kICMValidTime_DisplayDurationIsValid,
                                                   nullptr, nullptr, nullptr),
                  noErr);
    // Forces out every pending frame; until then the collected lists may be incomplete.
    ASSERT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
    EXPECT_EQ(got.display, std::vector<TimeValue64>(std::begin(times), std::end(times)));
    EXPECT_EQ(got.decode, got.display);
    // With an interval of 4, frames 0, 4 and 8 are key frames. One buffer is sent for all nine, so
    // changes in the picture cannot be what triggers them.
    EXPECT_EQ(got.types, "IPPPIPPPI");
    // After draining, the next frame starts again with a key frame.
    ASSERT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, 30000, 3003, kICMValidTime_DisplayTimeStampIsValid,
                                               nullptr, nullptr, nullptr),
              noErr);
    ASSERT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
    EXPECT_EQ(got.types, "IPPPIPPPII");
    EXPECT_EQ(got.display.back(), 30000);
    CVPixelBufferRelease(buffer);
    ICMCompressionSessionRelease(session);
}

}   // namespace

namespace {

// A world over pixels that end exactly at an inaccessible page, or over roomy pixels of the same rows.
struct EdgeWorld {
    // Fills tight rows with the same pattern in either memory, so two worlds of equal format and
    // size differ only in what lies after the last row: the inaccessible page, or 4096 spare zero
    // bytes. The sum wraps at 256, for example 30 + 40 * 7 = 310 becomes 54, and ARGB alpha is set
    // to 255. If the world cannot be made, world stays null and the caller has to check it.
    EdgeWorld(OSType format, int w, int h, int rowBytes, bool guarded)
        : guard(guarded ? new GuardedBytes(size_t(rowBytes) * h) : nullptr),
          roomy(guarded ? 0 : size_t(rowBytes) * h + 4096)
    {
        UInt8* base = guard ? guard->data() : roomy.data();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < rowBytes; ++x)
                base[size_t(y) * rowBytes + x] =
                    UInt8(format == k32ARGBPixelFormat && x % 4 == 0 ? 255 : 30 + x * 7 + y * 50);
        const Rect bounds{0, 0, SInt16(h), SInt16(w)};
        if (QTNewGWorldFromPtr(&world, format, &bounds, nullptr, nullptr, 0, base, rowBytes) != noErr)
            world = nullptr;
    }
    // The world only borrows the pixels. It is disposed of here in the body, before the members
    // that own the memory are destroyed.
    ~EdgeWorld()
    {
        if (world)
            DisposeGWorld(world);
    }
    std::unique_ptr<GuardedBytes> guard;
    std::vector<UInt8> roomy;
    GWorldPtr world = nullptr;
};

// Compresses the whole map at normal quality and returns exactly the bytes produced. The buffer
// starts at the announced bound and is cut to dataSize. Any failure gives an empty vector, so
// callers must rule that out before comparing, or two failures would look equal.
std::vector<UInt8> Compressed(PixMapHandle pm, const char* type)
{
    long bound = 0;
    if (GetMaxCompressionSize(pm, nullptr, 0, codecNormalQuality, Tag(type), nullptr, &bound) != noErr || bound <= 0)
        return {};
    std::vector<UInt8> out(static_cast<size_t>(bound));
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
    const OSErr err =
        CompressImage(pm, nullptr, codecNormalQuality, Tag(type), desc, reinterpret_cast<Ptr>(out.data()));
    out.resize(err == noErr ? size_t((**desc).dataSize) : 0);
    DisposeHandle(Handle(desc));
    return out;
}

}   // namespace

// Compresses the same picture from guarded and from roomy memory. A read into the guard page
// faults at once, and equal output shows that the result does not depend on bytes past the
// picture.
TEST(Compression, ReadsNothingPastTheWorldsLastRow)
{
    // Tight rows whose last one ends the world's memory: the scaler's vector reads run past a row's end.
    ASSERT_EQ(EnterMovies(), noErr);
    struct Case {
        OSType format;
        int bytesPerPixel;
        const char* type;
    } kCases[] = {
        {k32ARGBPixelFormat, 4, "2vuy"}, {k32ARGBPixelFormat, 4, "yuvs"}, {k32ARGBPixelFormat, 4, "avc1"},
        {k24RGBPixelFormat, 3, "raw "},  {k24RGBPixelFormat, 3, "2vuy"},  {k2vuyPixelFormat, 2, "raw "},
        {k2vuyPixelFormat, 2, "mp4v"},   {k32ARGBPixelFormat, 4, "dvc "},
    };
    for (const Case& c : kCases)
        for (const int w : {1, 3, 17, 33, 721})
            for (const int h : {1, 2}) {
                if (c.format == k2vuyPixelFormat && (w & 1))
                    continue;   // a '2vuy' world holds pixel pairs
                SCOPED_TRACE(std::string(c.type) + " from " + std::to_string(c.bytesPerPixel * 8) + " bits " +
                             std::to_string(w) + "x" + std::to_string(h));
                // No padding at all: 33 pixels of 24 bits make 99 bytes, a row that does not
                // divide evenly into vector-sized reads.
                const int rowBytes = w * c.bytesPerPixel;
                EdgeWorld edge(c.format, w, h, rowBytes, true), roomy(c.format, w, h, rowBytes, false);
                ASSERT_TRUE(edge.world && roomy.world);
                const std::vector<UInt8> got = Compressed(GetGWorldPixMap(edge.world), c.type);
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got, Compressed(GetGWorldPixMap(roomy.world), c.type));
            }
}
