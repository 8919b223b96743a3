/*
 * Checks pixel buffers and pools through the public calls alone. The geometry tests make a buffer
 * from number attributes, work back from the base address to the first extended byte, and write
 * over all the memory the buffer promises, so that a sanitizer build catches a block that is too
 * small. The remaining tests cover packed buffers without planes, block reuse by a pool, and
 * refused arguments. Attribute dictionaries are released right after the pool is made, since the
 * pool holds its own reference.
 */
#include <CoreVideo/CoreVideo.h>

#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// A dictionary of number attributes, released by the caller.
CFDictionaryRef Attributes(std::initializer_list<std::pair<CFStringRef, SInt64>> entries)
{
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto& [key, value] : entries) {
        CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
        CFDictionarySetValue(dict, key, number);
        // The dictionary's value callbacks retain the number, so the reference from its creation
        // is given up here.
        CFRelease(number);
    }
    return dict;
}

// The requested values as passed in the attributes, with the bytes per pixel that the format
// should have.
struct PoolCase {
    OSType format;
    SInt64 width, height, left, right, top, bottom, alignment;
    size_t bytesPerPixel;
};

class PoolGeometry : public testing::TestWithParam<PoolCase> {};

// Extensions are requested as given but may be widened on the left and right to keep 4:2:2 pixels
// in pairs. Those two are compared with "at least", the top and bottom exactly.
TEST_P(PoolGeometry, BuffersHaveTheAlignmentAndExtendedPixelsAskedFor)
{
    const PoolCase c = GetParam();
    CFDictionaryRef attrs = Attributes({{kCVPixelBufferPixelFormatTypeKey, SInt64(c.format)},
                                        {kCVPixelBufferWidthKey, c.width},
                                        {kCVPixelBufferHeightKey, c.height},
                                        {kCVPixelBufferExtendedPixelsLeftKey, c.left},
                                        {kCVPixelBufferExtendedPixelsRightKey, c.right},
                                        {kCVPixelBufferExtendedPixelsTopKey, c.top},
                                        {kCVPixelBufferExtendedPixelsBottomKey, c.bottom},
                                        {kCVPixelBufferBytesPerRowAlignmentKey, c.alignment}});
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attrs, &pool), kCVReturnSuccess);
    CFRelease(attrs);
    // The pool hands out the very dictionary it was given, not a copy, so the pointers match. Its
    // own reference keeps the dictionary alive after the release above.
    EXPECT_EQ(CVPixelBufferPoolGetPixelBufferAttributes(pool), attrs);

    CVPixelBufferRef buf = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &buf), kCVReturnSuccess);
    EXPECT_EQ(CFGetTypeID(buf), CVPixelBufferGetTypeID());
    EXPECT_EQ(CVPixelBufferGetWidth(buf), size_t(c.width));
    EXPECT_EQ(CVPixelBufferGetHeight(buf), size_t(c.height));
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buf), c.format);
    size_t l, r, t, b;
    CVPixelBufferGetExtendedPixels(buf, &l, &r, &t, &b);
    EXPECT_GE(l, size_t(c.left));
    EXPECT_GE(r, size_t(c.right));
    EXPECT_EQ(t, size_t(c.top));
    EXPECT_EQ(b, size_t(c.bottom));
    const size_t rowBytes = CVPixelBufferGetBytesPerRow(buf);
    size_t alignment = 16;   // an alignment is rounded up to a power of two
    while (alignment < size_t(c.alignment))
        alignment <<= 1;
    EXPECT_EQ(rowBytes % alignment, 0u);
    // Uses the reported extensions rather than the requested ones, as these are what the rows
    // really hold.
    EXPECT_GE(rowBytes, (l + size_t(c.width) + r) * c.bytesPerPixel);

    // The visible pixels sit inside the block with the extensions around them: writing every byte of
    // the whole extended area must stay within the reported data size (checked under the sanitizers).
    ASSERT_EQ(CVPixelBufferLockBaseAddress(buf, 0), kCVReturnSuccess);
    auto* base = static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buf));
    // Undoes the offset of the visible pixels. This must be the aligned start of the block, and
    // the reported data size is counted from here, not from the base address.
    UInt8* first = base - t * rowBytes - l * c.bytesPerPixel;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % alignment, 0u);
    EXPECT_EQ(size_t(t + c.height + b) * rowBytes, CVPixelBufferGetDataSize(buf));
    std::memset(first, 0xAB, CVPixelBufferGetDataSize(buf));
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buf, 0), kCVReturnSuccess);

    CVPixelBufferRelease(buf);
    CVPixelBufferPoolRelease(pool);
}

// The cases run from no extensions at all to odd sizes. The last asks for 99 pixels with 3 on the
// left and an alignment of 100: the left side grows to 4, the right to 1, and 104 pixels of 2
// bytes make 208, rounded up to rows of 256 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, PoolGeometry,
                         testing::Values(PoolCase{kCVPixelFormatType_32ARGB, 640, 480, 0, 0, 0, 0, 0, 4},
                                         PoolCase{kCVPixelFormatType_32ARGB, 1279, 719, 16, 16, 16, 16, 64, 4},
                                         PoolCase{kCVPixelFormatType_422YpCbCr8, 720, 486, 0, 0, 0, 10, 16, 2},
                                         PoolCase{kCVPixelFormatType_422YpCbCr8, 99, 7, 3, 0, 2, 0, 100, 2}));

// Every buffer keeps kCVPixelBufferSlackBytes behind its last row for vector code that runs past a row's
// end: writing them stays inside the block (checked under the sanitizers).
TEST(CVPixelBuffer, PackedBuffersHaveSlackBehindTheirLastRowAndNoPlanes)
{
    // An odd width of 33 makes both formats pad their rows: 132 bytes become 144 in 32-bit, and
    // 4:2:2 gets one more pixel, so 68 bytes become 80.
    for (const OSType format : {kCVPixelFormatType_32ARGB, kCVPixelFormatType_422YpCbCr8}) {
        SCOPED_TRACE(format);
        CVPixelBufferRef buf = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, 33, 7, format, nullptr, &buf), kCVReturnSuccess);
        auto* base = static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buf));
        // Without extensions the base address is the start of the block, so data size plus slack
        // can be counted from it directly. In 32-bit that is 7 * 144 + 256 = 1264 bytes.
        std::memset(base, 0xCD, CVPixelBufferGetDataSize(buf) + kCVPixelBufferSlackBytes);
        EXPECT_FALSE(CVPixelBufferIsPlanar(buf));
        EXPECT_EQ(CVPixelBufferGetPlaneCount(buf), 0u);
        // Plane 0 does not exist for a packed buffer either; the plane calls don't fall back to
        // the whole picture.
        EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buf, 0), nullptr);
        EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buf, 0), 0u);
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buf, 0), 0u);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buf, 0), 0u);
        CVPixelBufferRelease(buf);
    }
}

// The values are those of the luma plane; the test derives the chroma ones by halving.
struct PlanarCase {
    SInt64 width, height, left, right, top, bottom, alignment;
};

class PlanarGeometry : public testing::TestWithParam<PlanarCase> {};

// 4:2:0 buffers: a luma plane and two chroma planes of half the size (rounded up), each with its own
// extended pixels (halved for chroma), aligned rows and slack, one after the other in one block.
TEST_P(PlanarGeometry, PlanesAreLaidOutOneAfterTheOtherWithSlack)
{
    const PlanarCase c = GetParam();
    CFDictionaryRef attrs = Attributes({{kCVPixelBufferPixelFormatTypeKey, SInt64(kCVPixelFormatType_420YpCbCr8Planar)},
                                        {kCVPixelBufferWidthKey, c.width},
                                        {kCVPixelBufferHeightKey, c.height},
                                        {kCVPixelBufferExtendedPixelsLeftKey, c.left},
                                        {kCVPixelBufferExtendedPixelsRightKey, c.right},
                                        {kCVPixelBufferExtendedPixelsTopKey, c.top},
                                        {kCVPixelBufferExtendedPixelsBottomKey, c.bottom},
                                        {kCVPixelBufferBytesPerRowAlignmentKey, c.alignment}});
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attrs, &pool), kCVReturnSuccess);
    CFRelease(attrs);
    CVPixelBufferRef buf = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &buf), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buf), kCVPixelFormatType_420YpCbCr8Planar);
    EXPECT_TRUE(CVPixelBufferIsPlanar(buf));
    ASSERT_EQ(CVPixelBufferGetPlaneCount(buf), 3u);
    // Index 3 is the first one past the end and must give null.
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buf, 3), nullptr);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(buf), CVPixelBufferGetBaseAddressOfPlane(buf, 0));
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buf), CVPixelBufferGetBytesPerRowOfPlane(buf, 0));
    size_t alignment = 16;
    while (alignment < size_t(c.alignment))
        alignment <<= 1;
    // Mirrors the rounding of the layout: 99 gives 50, and 1 gives 1.
    const auto half = [](SInt64 v) { return size_t(v + 1) / 2; };
    UInt8* firsts[3] = {};   // each plane's first extended row
    UInt8* ends[3] = {};     // behind each plane's last extended row
    for (size_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        const bool luma = p == 0;
        const size_t w = luma ? size_t(c.width) : half(c.width), h = luma ? size_t(c.height) : half(c.height);
        const size_t l = luma ? size_t(c.left) : half(c.left), r = luma ? size_t(c.right) : half(c.right);
        const size_t t = luma ? size_t(c.top) : half(c.top), b = luma ? size_t(c.bottom) : half(c.bottom);
        EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buf, p), w);
        EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buf, p), h);
        const size_t rowBytes = CVPixelBufferGetBytesPerRowOfPlane(buf, p);
        EXPECT_EQ(rowBytes % alignment, 0u);
        EXPECT_GE(rowBytes, l + w + r);
        auto* base = static_cast<UInt8*>(CVPixelBufferGetBaseAddressOfPlane(buf, p));
        // One byte per sample in each plane, so the left extension is subtracted without a factor.
        firsts[p] = base - t * rowBytes - l;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(firsts[p]) % alignment, 0u);
        ends[p] = firsts[p] + (t + h + b) * rowBytes;
        if (p > 0) {
            // Only a lower bound is checked, since the slack is itself rounded up to the alignment
            // and can be larger than 256 bytes.
            EXPECT_GE(firsts[p] - ends[p - 1], std::ptrdiff_t(kCVPixelBufferSlackBytes))
                << "slack behind the plane before";
        }
    }
    // The whole extended planes and the slack behind each are the buffer's; a plane's slack, written after
    // the plane behind it, leaves that plane's pixels alone.
    for (size_t p = 3; p-- > 0;)
        std::memset(firsts[p], int(0x40 + p), size_t(ends[p] - firsts[p]) + kCVPixelBufferSlackBytes);
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(*firsts[p], UInt8(0x40 + p));
        EXPECT_EQ(*(ends[p] - 1), UInt8(0x40 + p));
    }
    CVPixelBufferRelease(buf);
    CVPixelBufferPoolRelease(pool);
}

// The smallest case, 1 x 1, still has three planes of one visible sample each. The second has odd
// values almost throughout, so that the rounding of halves shows: a left extension of 3 becomes 2
// for chroma, and a bottom of 5 becomes 3.
INSTANTIATE_TEST_SUITE_P(Cases, PlanarGeometry,
                         testing::Values(PlanarCase{720, 576, 0, 0, 0, 0, 0}, PlanarCase{99, 7, 3, 1, 2, 5, 64},
                                         PlanarCase{1, 1, 0, 0, 0, 0, 16}, PlanarCase{1920, 1080, 16, 16, 8, 8, 100}));

TEST(CVPixelBuffer, PoolReusesReleasedBuffersAndOutlivesItsRelease)
{
    CFDictionaryRef attrs = Attributes({{kCVPixelBufferPixelFormatTypeKey, SInt64(kCVPixelFormatType_32ARGB)},
                                        {kCVPixelBufferWidthKey, 32},
                                        {kCVPixelBufferHeightKey, 8}});
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attrs, &pool), kCVReturnSuccess);
    CFRelease(attrs);
    CVPixelBufferRef a = nullptr, b = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &a), kCVReturnSuccess);
    // Remembered only to compare addresses later. After the release below the memory belongs to
    // the pool, not to this test.
    void* pixels = CVPixelBufferGetBaseAddress(a);
    std::memset(pixels, 0x55, CVPixelBufferGetDataSize(a));
    CVPixelBufferRelease(a);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &b), kCVReturnSuccess);
    // The same address shows that the block came from the pool's list instead of a new allocation.
    EXPECT_EQ(CVPixelBufferGetBaseAddress(b), pixels);
    EXPECT_EQ(static_cast<UInt8*>(pixels)[0], 0) << "a reused buffer starts cleared";
    // Buffers keep their pool: releasing the pool first leaves b usable.
    CVPixelBufferPoolRelease(pool);
    CVPixelBufferRetain(b);
    // Creation gives a count of 1 and the retain makes it 2, which shows that the buffer's own
    // calls and CFRetain work on one count.
    EXPECT_EQ(CFGetRetainCount(b), 2);
    CVPixelBufferRelease(b);
    std::memset(CVPixelBufferGetBaseAddress(b), 1, CVPixelBufferGetDataSize(b));
    // Drops the last reference to the buffer, which returns its block and then drops the last
    // reference to the pool, so the pool is destroyed here as well.
    CFRelease(b);
}

TEST(CVPixelBuffer, RefusesBadArguments)
{
    // Starts as a non-null value that is never dereferenced, so the null found after the first
    // refusal must have been stored by the call.
    CVPixelBufferRef buf = reinterpret_cast<CVPixelBufferRef>(1);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 16, 16, FourCC("yuv9"), nullptr, &buf), kCVReturnInvalidPixelFormat);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 16, kCVPixelFormatType_32ARGB, nullptr, &buf), kCVReturnInvalidSize);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 100000, 100000, kCVPixelFormatType_32ARGB, nullptr, &buf),
              kCVReturnInvalidSize);
    // 2^40 pixels must be refused while the attributes are read, before any row size is computed
    // from them. The code is therefore the one for a bad argument, not for a bad size.
    CFDictionaryRef huge = Attributes({{kCVPixelBufferExtendedPixelsLeftKey, SInt64(1) << 40}});
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 16, 16, kCVPixelFormatType_32ARGB, huge, &buf), kCVReturnInvalidArgument);
    CFRelease(huge);

    CVPixelBufferPoolRef pool = nullptr;
    // A pool can't be made without width and height. Missing keys count as a bad argument; the
    // size error is for values that are present but out of range.
    CFDictionaryRef noSize = Attributes({{kCVPixelBufferPixelFormatTypeKey, SInt64(kCVPixelFormatType_32ARGB)}});
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, noSize, &pool), kCVReturnInvalidArgument);
    EXPECT_EQ(pool, nullptr);
    CFRelease(noSize);
    // Other CoreFoundation objects are not buffers.
    CFStringRef notABuffer = CFSTR("buffer");
    // The cast only satisfies the compiler. The calls look at the object's type at run time and
    // answer with null or an error code.
    EXPECT_EQ(CVPixelBufferGetBaseAddress(CVPixelBufferRef(notABuffer)), nullptr);
    EXPECT_EQ(CVPixelBufferLockBaseAddress(CVPixelBufferRef(notABuffer), 0), kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, CVPixelBufferPoolRef(notABuffer), &buf),
              kCVReturnInvalidArgument);
}

}   // namespace
