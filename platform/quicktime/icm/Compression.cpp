// Still-image compression. 'raw ' is written here: rows of 32-bit A R G B or 24-bit R G B, unpadded.

#include "ImageCodecs.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include "platform/quicktime/private/MoviesErrors.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace {

AVPixelFormat WorldFormat(OSType format)
{
    switch (format) {
    case k32ARGBPixelFormat: return AV_PIX_FMT_ARGB;
    case k32BGRAPixelFormat: return AV_PIX_FMT_BGRA;
    case k24RGBPixelFormat: return AV_PIX_FMT_RGB24;
    case k16BE555PixelFormat: return AV_PIX_FMT_RGB555BE;
    case k2vuyPixelFormat: return AV_PIX_FMT_UYVY422;
    case kYUVSPixelFormat: return AV_PIX_FMT_YUYV422;
    default: return AV_PIX_FMT_NONE;
    }
}

// The part of the pixel map that is compressed; false when it is empty or the map is not a live world's.
bool Area(PixMapHandle src, const Rect* srcRect, Rect& area)
{
    if (!GetPixBaseAddr(src) || WorldFormat((**src).pixelFormat) == AV_PIX_FMT_NONE)
        return false;
    Rect bounds;
    GetPixBounds(src, &bounds);
    area = srcRect ? *srcRect : bounds;
    area.left = std::max(area.left, bounds.left);
    area.top = std::max(area.top, bounds.top);
    area.right = std::min(area.right, bounds.right);
    area.bottom = std::min(area.bottom, bounds.bottom);
    return area.right > area.left && area.bottom > area.top &&
           area.right - area.left <= icm::kMaxPictureSide && area.bottom - area.top <= icm::kMaxPictureSide;
}

int RawDepth(PixMapHandle src) { return (**src).pixelFormat == k24RGBPixelFormat ? 24 : 32; }

long RawSize(const Rect& area, int depth)
{
    return long(area.right - area.left) * (depth / 8) * (area.bottom - area.top);
}

}   // namespace

OSErr GetMaxCompressionSize(PixMapHandle src, const Rect* srcRect, short, CodecQ, CodecType cType, CompressorComponent,
                            long* size)
{
    if (!size)
        return QTReportMoviesError(paramErr);
    *size = 0;
    Rect area;
    if (!Area(src, srcRect, area))
        return QTReportMoviesError(paramErr);
    if (cType != FourCC("raw "))
        return QTReportMoviesError(noCodecErr);
    *size = RawSize(area, RawDepth(src));
    return QTReportMoviesError(noErr);
}

OSErr CompressImage(PixMapHandle src, const Rect* srcRect, CodecQ quality, CodecType cType,
                    ImageDescriptionHandle desc, Ptr data)
{
    Rect area;
    if (!data || !desc || !IsHandleValid(Handle(desc)) || !Area(src, srcRect, area))
        return QTReportMoviesError(paramErr);
    if (cType != FourCC("raw "))
        return QTReportMoviesError(noCodecErr);
    const int depth = RawDepth(src);
    const int width = area.right - area.left, height = area.bottom - area.top;
    const AVPixelFormat from = WorldFormat((**src).pixelFormat);
    const AVPixelFormat to = depth == 24 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_ARGB;
    Rect bounds;
    GetPixBounds(src, &bounds);
    const SInt32 rowBytes = GetPixRowBytes(src);
    const UInt8* base = reinterpret_cast<const UInt8*>(GetPixBaseAddr(src));
    const int bpp = (**src).pixelSize / 8;
    int left = area.left - bounds.left;
    if ((from == AV_PIX_FMT_UYVY422 || from == AV_PIX_FMT_YUYV422) && (left & 1))
        return QTReportMoviesError(paramErr);   // 4:2:2 pairs cannot be split
    const UInt8* first = base + ptrdiff_t(area.top - bounds.top) * rowBytes + ptrdiff_t(left) * bpp;
    if (from == to) {
        const size_t row = size_t(width) * (depth / 8);
        for (int y = 0; y < height; ++y)
            std::memcpy(data + size_t(y) * row, first + ptrdiff_t(y) * rowBytes, row);
    } else {
        SwsContext* sws = sws_getContext(width, height, from, width, height, to, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws)
            return QTReportMoviesError(codecErr);
        const uint8_t* in[4] = {first};
        const int inStride[4] = {int(rowBytes)};
        uint8_t* out[4] = {reinterpret_cast<uint8_t*>(data)};
        const int outStride[4] = {width * (depth / 8)};
        sws_scale(sws, in, inStride, 0, height, out, outStride);
        sws_freeContext(sws);
    }
    SetHandleSize(Handle(desc), kQTImageDescriptionSize);
    if (MemError() != noErr)
        return QTReportMoviesError(memFullErr);
    ImageDescription& id = **desc;
    std::memset(&id, 0, sizeof id);
    id.idSize = kQTImageDescriptionSize;
    id.cType = cType;
    id.dataRefIndex = 0;
    id.version = 1;
    id.vendor = SInt32(FourCC("appl"));
    id.temporalQuality = 0;
    id.spatialQuality = quality;
    id.width = SInt16(width);
    id.height = SInt16(height);
    id.hRes = id.vRes = 72 << 16;
    id.dataSize = SInt32(RawSize(area, depth));
    id.frameCount = 1;
    static const char kName[] = "None";
    id.name[0] = sizeof kName - 1;
    std::memcpy(id.name + 1, kName, sizeof kName - 1);
    id.depth = SInt16(depth);
    id.clutID = -1;
    return QTReportMoviesError(noErr);
}
