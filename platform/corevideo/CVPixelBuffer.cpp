/*
 * Makes pixel buffers as counted CoreFoundation objects, either singly or from a pool that
 * recycles their memory. Both creation routes gather a Geometry from their arguments and
 * attributes and hand it to MakeBuffer, which computes the plane layout, obtains one zeroed block
 * and fills in the object. The getters only read what was stored then. A pooled buffer retains its
 * pool and gives its block back when destroyed, so the pool lives at least as long as its buffers.
 * The pool's list of spare blocks is guarded by a mutex.
 */
#include <CoreVideo/CVPixelBuffer.h>

#include "platform/corefoundation/CFInternal.h"

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFNumber.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

CF_CONSTANT_STRING(kCVPixelBufferPixelFormatTypeKey, "PixelFormatType");
CF_CONSTANT_STRING(kCVPixelBufferWidthKey, "Width");
CF_CONSTANT_STRING(kCVPixelBufferHeightKey, "Height");
CF_CONSTANT_STRING(kCVPixelBufferExtendedPixelsLeftKey, "ExtendedPixelsLeft");
CF_CONSTANT_STRING(kCVPixelBufferExtendedPixelsTopKey, "ExtendedPixelsTop");
CF_CONSTANT_STRING(kCVPixelBufferExtendedPixelsRightKey, "ExtendedPixelsRight");
CF_CONSTANT_STRING(kCVPixelBufferExtendedPixelsBottomKey, "ExtendedPixelsBottom");
CF_CONSTANT_STRING(kCVPixelBufferBytesPerRowAlignmentKey, "BytesPerRowAlignment");
CF_CONSTANT_STRING(kCVPixelBufferPoolMinimumBufferCountKey, "MinimumBufferCount");
CF_CONSTANT_STRING(kCVImageBufferGammaLevelKey, "CVImageBufferGammaLevel");
CF_CONSTANT_STRING(kCVImageBufferYCbCrMatrixKey, "CVImageBufferYCbCrMatrix");
CF_CONSTANT_STRING(kCVImageBufferYCbCrMatrix_ITU_R_601_4, "ITU_R_601_4");
CF_CONSTANT_STRING(kCVImageBufferYCbCrMatrix_ITU_R_709_2, "ITU_R_709_2");

namespace {

// Type identifiers beside those of the CoreFoundation stand-in.
constexpr CFTypeID kTypePixelBuffer = 120;
constexpr CFTypeID kTypePixelBufferPool = 121;
// These limits keep the size arithmetic far from overflow. The largest 32-bit picture has (1024 +
// 16384 + 1024) * 4 = 73728 bytes a row and 18432 rows, about 1.36 billion bytes, which is below
// 2^32.
constexpr size_t kMaxSide = 16384;
constexpr size_t kMaxExtension = 1024;
constexpr size_t kMaxAlignment = 4096;

// Extensions are counted in pixels and rows, not bytes. The alignment must be a power of two,
// because LayOut rounds with bit masks. A pool keeps the geometry as requested; a buffer keeps it
// as adjusted by MakeBuffer.
struct Geometry {
    size_t width = 0, height = 0;
    OSType format = 0;
    size_t left = 0, right = 0, top = 0, bottom = 0;
    size_t alignment = 16;
};

// Returns false for a missing key as well as for a value that is no number, so callers can't tell
// the two apart: an optional attribute of the wrong type is ignored like an absent one.
bool NumberAt(CFDictionaryRef dict, CFStringRef key, SInt64* out)
{
    if (!dict)
        return false;
    CFTypeRef value = CFDictionaryGetValue(dict, key);
    // An array stands for its first element. An empty array stays an array and fails the number
    // check below.
    if (value && CFGetTypeID(value) == CFArrayGetTypeID() && CFArrayGetCount(CFArrayRef(value)) > 0)
        value = CFArrayGetValueAtIndex(CFArrayRef(value), 0);
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID())
        return false;
    return CFNumberGetValue(CFNumberRef(value), kCFNumberSInt64Type, out);
}

// Zero marks a format that buffers can't be made in; callers test for it before any layout is
// computed.
size_t BytesPerPixel(OSType format)
{
    switch (format) {
    case kCVPixelFormatType_32ARGB: return 4;
    case kCVPixelFormatType_422YpCbCr8: return 2;
    case kCVPixelFormatType_420YpCbCr8Planar: return 1;   // of each plane
    default: return 0;
    }
}

// One plane's rows: where its first visible pixel lies in the block, and its size.
struct Plane {
    // Counted from the start of the whole block, not from the start of this plane.
    size_t offset = 0;   // of the first visible pixel
    size_t rowBytes = 0;
    size_t width = 0, height = 0;
};

// Reads the optional geometry attributes; false when one is out of range.
bool ReadExtras(CFDictionaryRef attributes, Geometry& g)
{
    struct Field {
        CFStringRef key;
        size_t* out;
    } fields[] = {{kCVPixelBufferExtendedPixelsLeftKey, &g.left},
                  {kCVPixelBufferExtendedPixelsRightKey, &g.right},
                  {kCVPixelBufferExtendedPixelsTopKey, &g.top},
                  {kCVPixelBufferExtendedPixelsBottomKey, &g.bottom}};
    for (const Field& f : fields) {
        SInt64 v = 0;
        if (NumberAt(attributes, f.key, &v)) {
            // The sign is tested before the cast, and the bound is applied here so that no huge
            // value reaches the layout.
            if (v < 0 || size_t(v) > kMaxExtension)
                return false;
            *f.out = size_t(v);
        }
    }
    SInt64 align = 0;
    if (NumberAt(attributes, kCVPixelBufferBytesPerRowAlignmentKey, &align)) {
        if (align < 0 || size_t(align) > kMaxAlignment)
            return false;
        // A request of 100 gives 128, and 0 gives 16. Without the attribute the default of 16
        // stays.
        size_t a = 16;
        while (a < size_t(align))
            a <<= 1;   // the next power of two, at least 16
        g.alignment = a;
    }
    return true;
}

}   // namespace

// Everything here is set once by MakeBuffer and not changed by the functions below. The base
// pointer points into the block and must never be freed itself.
struct __CVPixelBuffer : cf::CFObject {
    __CVPixelBuffer() : CFObject(kTypePixelBuffer) {}
    ~__CVPixelBuffer() override;
    std::u16string Description() const override { return cf::Ascii("<CVPixelBuffer>"); }

    Geometry geometry;
    size_t bytesPerRow = 0;
    // Covers the extended rows of the first plane, without the slack and without the chroma
    // planes.
    size_t dataSize = 0;
    UInt8* block = nullptr;   // the first extended row
    UInt8* base = nullptr;    // the first visible pixel
    size_t planeCount = 0;    // 0: packed
    Plane planes[3];
    __CVPixelBufferPool* pool = nullptr;   // retained; gets the block back
};

// All buffers of a pool share one fixed geometry, so every spare block has the same size and fits
// the next buffer.
struct __CVPixelBufferPool : cf::CFObject {
    __CVPixelBufferPool() : CFObject(kTypePixelBufferPool) {}
    // Needs no lock: each buffer holds a reference to the pool, so by now every buffer has
    // returned its block.
    ~__CVPixelBufferPool() override
    {
        for (UInt8* block : free)
            std::free(block);
        if (attributes)
            CFRelease(attributes);
    }
    std::u16string Description() const override { return cf::Ascii("<CVPixelBufferPool>"); }

    Geometry geometry;
    CFDictionaryRef attributes = nullptr;
    // Guards the list of spare blocks; buffers may be made and destroyed on different threads.
    std::mutex lock;
    std::vector<UInt8*> free;   // blocks of released buffers, reused before allocating
};

// A pooled block goes back to the list, other blocks are freed.
__CVPixelBuffer::~__CVPixelBuffer()
{
    if (pool) {
        {
            // The inner scope ends the lock before the release below. That release may destroy the
            // pool together with this mutex, which must not be held at that moment.
            std::lock_guard<std::mutex> hold(pool->lock);
            pool->free.push_back(block);
        }
        // Comes after the block is handed back: if this was the last reference, the pool's
        // destructor frees that block with the others.
        CFRelease(pool);
    } else {
        std::free(block);
    }
}

namespace {

// Lays out one plane of `width` x `height` with its extensions from `at` on; returns the offset behind
// it and its slack.
size_t LayOut(size_t at, size_t width, size_t height, size_t left, size_t right, size_t top, size_t bottom, size_t bpp,
              size_t alignment, Plane* plane, size_t* dataSize)
{
    // Rounds the row up to the alignment. In 4:2:2, 4 + 99 + 1 pixels of 2 bytes are 208 bytes,
    // which an alignment of 128 makes 256.
    const size_t rowBytes = ((left + width + right) * bpp + alignment - 1) & ~(alignment - 1);
    const size_t size = rowBytes * (top + height + bottom);
    // Skips the rows above and the pixels to the left. With 2 rows on top, 256-byte rows and 4
    // pixels of 2 bytes on the left, the offset is 2 * 256 + 8 = 520.
    plane->offset = at + top * rowBytes + left * bpp;
    plane->rowBytes = rowBytes;
    plane->width = width;
    plane->height = height;
    *dataSize = size;
    // The slack is rounded up too. As the rows are already multiples of the alignment, the next
    // plane starts aligned and the final total is a multiple as well, which aligned_alloc asks
    // for.
    return at + size + ((kCVPixelBufferSlackBytes + alignment - 1) & ~(alignment - 1));
}

// Does the work of both creation routes; a null pool means a block of the buffer's own. The output
// is written only on success, so callers clear it beforehand.
CVReturn MakeBuffer(const Geometry& g, __CVPixelBufferPool* pool, CVPixelBufferRef* out)
{
    const size_t bpp = BytesPerPixel(g.format);
    if (!bpp)
        return kCVReturnInvalidPixelFormat;
    if (g.width == 0 || g.height == 0 || g.width > kMaxSide || g.height > kMaxSide)
        return kCVReturnInvalidSize;
    // The adjustment is made on a copy. It depends only on the geometry, so a pool's buffers all
    // come out alike.
    Geometry geo = g;
    if (geo.format == kCVPixelFormatType_422YpCbCr8) {
        // Pixels pair up: keep every row's visible part and its extensions on pair boundaries.
        geo.left += geo.left & 1;
        // Makes visible width plus right extension even. A width of 99 with no right extension
        // gets 1 extra pixel, while the reported width stays 99.
        geo.right += (geo.width + geo.right) & 1;
    }
    Plane planes[3];
    size_t planeCount = 0, dataSize = 0, size = 0;
    if (geo.format == kCVPixelFormatType_420YpCbCr8Planar) {
        // Rounds up, so a luma width of 99 gives chroma rows of 50 and a single pixel still gets a
        // chroma sample.
        const auto half = [](size_t v) { return (v + 1) / 2; };
        size = LayOut(0, geo.width, geo.height, geo.left, geo.right, geo.top, geo.bottom, 1, geo.alignment, &planes[0],
                      &dataSize);
        size_t chromaSize = 0;
        // Each call starts where the one before ended. For 99 x 7 with left 3, right 1, top 2,
        // bottom 5 and alignment 64, luma takes 14 rows of 128 bytes plus 256 of slack, so the
        // chroma planes start at 2048 and 2816.
        for (int p = 1; p < 3; ++p)
            size = LayOut(size, half(geo.width), half(geo.height), half(geo.left), half(geo.right), half(geo.top),
                          half(geo.bottom), 1, geo.alignment, &planes[p], &chromaSize);
        planeCount = 3;
    } else {
        size = LayOut(0, geo.width, geo.height, geo.left, geo.right, geo.top, geo.bottom, bpp, geo.alignment,
                      &planes[0], &dataSize);
    }
    UInt8* block = nullptr;
    if (pool) {
        // The lock covers only the list; allocating and clearing happen outside it.
        std::lock_guard<std::mutex> hold(pool->lock);
        if (!pool->free.empty()) {
            block = pool->free.back();
            pool->free.pop_back();
        }
    }
    if (!block) {
        block = static_cast<UInt8*>(std::aligned_alloc(geo.alignment, size));
        if (!block)
            return pool ? kCVReturnPoolAllocationFailed : kCVReturnAllocationFailed;
    }
    // Reused blocks still hold the last picture, so clearing is needed for them as well as for
    // fresh memory. It includes the slack.
    std::memset(block, 0, size);
    auto* buffer = new (std::nothrow) __CVPixelBuffer;
    if (!buffer) {
        // The block has no owner yet, so it is freed here even if it came from the pool's list.
        std::free(block);
        return kCVReturnAllocationFailed;
    }
    buffer->geometry = geo;
    buffer->bytesPerRow = planes[0].rowBytes;
    buffer->dataSize = dataSize;
    buffer->block = block;
    buffer->base = block + planes[0].offset;
    buffer->planeCount = planeCount;
    std::copy(std::begin(planes), std::end(planes), buffer->planes);
    if (pool) {
        // The reference matches the release in the buffer's destructor and keeps the pool alive
        // after its creator lets go.
        CFRetain(pool);
        buffer->pool = pool;
    }
    *out = buffer;
    return kCVReturnSuccess;
}

// The type check behind every public call: an object of another CoreFoundation type gives null,
// which callers turn into an error code, null or 0.
__CVPixelBuffer* Buffer(CVPixelBufferRef ref)
{
    return const_cast<__CVPixelBuffer*>(cf::As<__CVPixelBuffer>(ref, kTypePixelBuffer));
}

__CVPixelBufferPool* Pool(CVPixelBufferPoolRef ref)
{
    return const_cast<__CVPixelBufferPool*>(cf::As<__CVPixelBufferPool>(ref, kTypePixelBufferPool));
}

}   // namespace

CFTypeID CVPixelBufferGetTypeID(void) { return kTypePixelBuffer; }
CFTypeID CVPixelBufferPoolGetTypeID(void) { return kTypePixelBufferPool; }

// The output is cleared before anything can fail. Bad extensions are reported first, then an
// unknown format, then a bad size.
CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut)
{
    if (!pixelBufferOut)
        return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    Geometry g;
    g.width = width;
    g.height = height;
    g.format = pixelFormatType;
    if (!ReadExtras(pixelBufferAttributes, g))
        return kCVReturnInvalidArgument;
    return MakeBuffer(g, nullptr, pixelBufferOut);
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer)
{
    // An object of another type is handed back without its count being touched.
    if (Buffer(buffer))
        CFRetain(buffer);
    return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer)
{
    if (Buffer(buffer))
        CFRelease(buffer);
}

// Locking keeps no state: it only confirms that the object is a pixel buffer. The base address is
// fixed for the buffer's life and does not depend on it.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags)
{
    return Buffer(pixelBuffer) ? kCVReturnSuccess : kCVReturnInvalidArgument;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags)
{
    return Buffer(pixelBuffer) ? kCVReturnSuccess : kCVReturnInvalidArgument;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b ? b->base : nullptr;
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b ? b->bytesPerRow : 0;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b ? b->geometry.width : 0;
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b ? b->geometry.height : 0;
}

size_t CVPixelBufferGetDataSize(CVPixelBufferRef pixelBuffer)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b ? b->dataSize : 0;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b ? b->geometry.format : 0;
}

// Reports the extensions in use, which for 4:2:2 can be one pixel wider on a side than requested.
// Null outputs are skipped, and an object that is no buffer gives zeros.
void CVPixelBufferGetExtendedPixels(CVPixelBufferRef pixelBuffer, size_t* left, size_t* right, size_t* top,
                                    size_t* bottom)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    const Geometry g = b ? b->geometry : Geometry{};
    if (left)
        *left = g.left;
    if (right)
        *right = g.right;
    if (top)
        *top = g.top;
    if (bottom)
        *bottom = g.bottom;
}

Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b && b->planeCount > 0;
}

size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b ? b->planeCount : 0;
}

namespace {

// Packed buffers have a plane count of 0, so every index gives null for them even though their
// layout is stored in the first entry.
const Plane* PlaneOf(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    __CVPixelBuffer* b = Buffer(pixelBuffer);
    return b && planeIndex < b->planeCount ? &b->planes[planeIndex] : nullptr;
}

}   // namespace

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    const Plane* p = PlaneOf(pixelBuffer, planeIndex);
    // Offsets are relative to the block, not to the base address, which already lies past the
    // extensions.
    return p ? Buffer(pixelBuffer)->block + p->offset : nullptr;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    const Plane* p = PlaneOf(pixelBuffer, planeIndex);
    return p ? p->rowBytes : 0;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    const Plane* p = PlaneOf(pixelBuffer, planeIndex);
    return p ? p->width : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex)
{
    const Plane* p = PlaneOf(pixelBuffer, planeIndex);
    return p ? p->height : 0;
}

// Checks everything up front, so that making a buffer later fails only for want of memory. The
// pool itself allocates no pixels yet.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef, CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut)
{
    if (!poolOut)
        return kCVReturnInvalidArgument;
    *poolOut = nullptr;
    if (!pixelBufferAttributes || CFGetTypeID(pixelBufferAttributes) != CFDictionaryGetTypeID())
        return kCVReturnInvalidArgument;
    Geometry g;
    SInt64 width = 0, height = 0, format = 0;
    if (!NumberAt(pixelBufferAttributes, kCVPixelBufferWidthKey, &width) ||
        !NumberAt(pixelBufferAttributes, kCVPixelBufferHeightKey, &height) ||
        !NumberAt(pixelBufferAttributes, kCVPixelBufferPixelFormatTypeKey, &format) ||
        !ReadExtras(pixelBufferAttributes, g))
        return kCVReturnInvalidArgument;
    // Tested while still signed, before the values are converted to size_t. Unlike in
    // CVPixelBufferCreate, a bad size is reported ahead of an unknown format.
    if (width <= 0 || height <= 0 || size_t(width) > kMaxSide || size_t(height) > kMaxSide)
        return kCVReturnInvalidSize;
    g.width = size_t(width);
    g.height = size_t(height);
    g.format = OSType(format);
    if (!BytesPerPixel(g.format))
        return kCVReturnInvalidPixelFormat;
    auto* pool = new (std::nothrow) __CVPixelBufferPool;
    if (!pool)
        return kCVReturnAllocationFailed;
    pool->geometry = g;
    // Kept only to be handed out again and released with the pool; buffers are made from the
    // parsed geometry.
    pool->attributes = CFDictionaryRef(CFRetain(pixelBufferAttributes));
    *poolOut = pool;
    return kCVReturnSuccess;
}

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool)
{
    if (Pool(pool))
        CFRetain(pool);
    return pool;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool)
{
    if (Pool(pool))
        CFRelease(pool);
}

CFDictionaryRef CVPixelBufferPoolGetPixelBufferAttributes(CVPixelBufferPoolRef pool)
{
    __CVPixelBufferPool* p = Pool(pool);
    return p ? p->attributes : nullptr;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef, CVPixelBufferPoolRef pixelBufferPool,
                                            CVPixelBufferRef* pixelBufferOut)
{
    if (!pixelBufferOut)
        return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    __CVPixelBufferPool* p = Pool(pixelBufferPool);
    if (!p)
        return kCVReturnInvalidArgument;
    // Takes the most recently returned block if there is one and allocates otherwise, so the
    // number of live buffers is not limited.
    return MakeBuffer(p->geometry, p, pixelBufferOut);
}
