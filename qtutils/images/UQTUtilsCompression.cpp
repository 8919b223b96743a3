/*
 * Runs an image compressor over a blank world, either to estimate a data rate or to hand back the
 * compressed picture. Both functions ask for the largest possible compressed size, allocate that
 * much and compress into it. They draw in a temporary world while a CGWorldSaver guards the
 * current port.
 */
#include "UQTUtilsCompression.h"

#include "UQTUtilsGWorld.h"

#include <CarbonCore/MacMemory.h>

#include <climits>
#include <cmath>
#include <cstdlib>

namespace UQTUtils {
namespace {

// QuickDraw rectangles hold 16-bit coordinates, so larger sides would be cut by the SInt16 casts.
bool FitsRect(int width, int height) { return width > 0 && height > 0 && width <= SHRT_MAX && height <= SHRT_MAX; }

}   // namespace

int GetVideoCompressorDataRate(CodecType codec, int width, int height, int depth, CodecQ quality, double frameRate)
{
    // Written as a negated comparison so that NaN is refused too.
    if (width <= 0 || height <= 0 || !(frameRate > 0) || !FitsRect(width, height))
        return 0;
    const int used = depth >= 8 && depth <= 32 ? depth : 32;
    CGWorldSaver saver;
    const Rect bounds{0, 0, SInt16(height), SInt16(width)};
    CGWorldOwner world(CreateGWorld(bounds, used));
    if (!world.Get())
        return 0;
    SetGWorld(world.Get(), nullptr);
    PixMapHandle pm = GetGWorldPixMap(world.Get());
    long size = 0;
    if (GetMaxCompressionSize(pm, &bounds, SInt16(used), quality, codec, nullptr, &size) != noErr) {
        size = 0;
    } else if (codec != FourCC("raw ") && size > 0) {
        void* buffer = std::calloc(size_t(size), 1);
        Handle desc = NewHandle(0);
        if (buffer && desc &&
            CompressImage(pm, &bounds, quality, codec, reinterpret_cast<ImageDescriptionHandle>(desc),
                          static_cast<Ptr>(buffer)) == noErr)
            size = (**reinterpret_cast<ImageDescriptionHandle>(desc)).dataSize;
        if (desc)
            DisposeHandle(desc);
        std::free(buffer);
    }
    // 10000 bytes at 25 frames a second give 2000000 bits a second.
    const double rate = double(size) * 8.0 * frameRate;
    if (!(rate == rate))
        return 0;
    // Limits come before the cast, because converting a double outside the int range is undefined.
    if (rate >= double(INT_MAX))
        return INT_MAX;
    if (rate <= double(INT_MIN))
        return INT_MIN;
    return int(rate);
}

void* CompressBlankImage(int width, int height, CodecType codec, ImageDescriptionHandle description)
{
    if (!description || !FitsRect(width, height))
        return nullptr;
    CGWorldSaver saver;
    const Rect bounds{0, 0, SInt16(height), SInt16(width)};
    CGWorldOwner world(CreateGWorld(bounds, 32));
    if (!world.Get())
        return nullptr;
    SetGWorld(world.Get(), nullptr);
    // CreateGWorld leaves a 32-bit world zeroed, which is black; erasing paints it in the port's
    // white background.
    EraseRect(&bounds);
    PixMapHandle pm = GetGWorldPixMap(world.Get());
    long size = 0;
    if (GetMaxCompressionSize(pm, &bounds, 32, codecNormalQuality, codec, nullptr, &size) != noErr || size <= 0)
        return nullptr;
    void* buffer = std::calloc(size_t(size), 1);
    if (!buffer)
        return nullptr;
    if (CompressImage(pm, &bounds, codecNormalQuality, codec, description, static_cast<Ptr>(buffer)) != noErr) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

}   // namespace UQTUtils
