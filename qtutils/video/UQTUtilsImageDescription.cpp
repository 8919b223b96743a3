/*
 * Builds QuickTime image descriptions with optional trailing extensions, reads those extensions
 * back, and converts packed RGB to and from 4:2:2. The builder computes the full size first, fills
 * the head in host order, then appends the extensions big-endian. The readers share one
 * bounds-checked lookup that returns a pointer into the caller's description, and each decodes a
 * payload of known length. The colour conversions use no description.
 */
#include "UQTUtilsImageDescription.h"

#include "foundation/LException.h"
#include "qtutils/support/UQTUtilsTiming.h"
#include "qtutils/support/UQTUtilsVideoConfiguration.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kHead = UQTUtils::kImageDescriptionHeadSize;

// The payload of the first extension of the given type when it has exactly the expected size; a later one
// of the same type is not looked for, and a type-0 atom ends the list.
const uint8_t* FindExtension(const ImageDescription* d, OSType type, uint32_t exactSize)
{
    if (!d)
        return nullptr;
    bool bigEndian;
    const uint32_t size = UQTUtils::ImageDescriptionSize(d, bigEndian);
    int16_t clutID;
    // Zero reads the same in either byte order, so clutID needs no swap. In QuickTime a clutID of
    // 0 means a colour table follows the head, so the bytes there cannot be walked as extensions.
    std::memcpy(&clutID, &d->clutID, 2);
    if (size <= kHead || clutID == 0)
        return nullptr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(d);
    // 64 bits keep offset + extSize from wrapping: at offset 86 a stored size of 0xFFFFFFFF would
    // give 85 in 32 bits and pass the bounds check.
    uint64_t offset = kHead;
    while (offset + 8 < size) {
        const uint32_t extSize = LoadBE32(bytes + offset);
        const uint32_t extType = LoadBE32(bytes + offset + 4);
        // A size below 8 cannot cover its own header, and 0 would leave the offset where it is and
        // loop for ever.
        if (extSize < 8 || offset + extSize > size)
            return nullptr;
        if (extType == type)
            return extSize == exactSize ? bytes + offset + 8 : nullptr;
        if (extType == 0)
            return nullptr;
        offset += extSize;
    }
    return nullptr;
}

unsigned Clamp(int v, int lo, int hi) { return unsigned(std::clamp(v, lo, hi)); }

}   // namespace

namespace UQTUtils {

ImageDescriptionHandle CreateImageDescription(OSType codecType, int width, int height, int rowBytes,
                                              double pixelAspectRatio, unsigned char fieldCount,
                                              unsigned char fieldOrdering)
{
    const bool withRowBytes = rowBytes > 0, withAspect = pixelAspectRatio > 0, withFields = fieldCount != 0;
    // With all three extensions this is 86 + 12 + 16 + 10 = 124 bytes; the writes below must add
    // up to the same sum.
    const int32_t size = int32_t(kHead) + (withRowBytes ? 12 : 0) + (withAspect ? 16 : 0) + (withFields ? 10 : 0);
    Handle h = NewHandleClear(size);
    if (!h || !*h)
        ThrowLException(FourCC("nilP"));
    auto* d = reinterpret_cast<ImageDescription*>(*h);
    d->idSize = size;
    d->cType = codecType;
    d->dataRefIndex = 1;
    d->version = 1;
    d->temporalQuality = 0x400;
    d->spatialQuality = 0x400;
    d->width = SInt16(width);
    d->height = SInt16(height);
    d->hRes = 72 << 16;
    d->vRes = 72 << 16;
    d->frameCount = 1;
    d->depth = codecType == FourCC("raw ") ? 32 : 24;
    // The cleared handle would leave 0 here, which FindExtension refuses, so the extensions
    // written below could not be read back.
    d->clutID = -1;

    auto* p = reinterpret_cast<uint8_t*>(*h) + kHead;
    if (withRowBytes) {
        StoreBE32(p, 12);
        StoreBE32(p + 4, FourCC("rowb"));
        StoreBE32(p + 8, uint32_t(rowBytes));
        p += 12;
    }
    if (withAspect) {
        int num = 1, den = 1;
        DoubleToRational(pixelAspectRatio, 255, 255, num, den);
        StoreBE32(p, 16);
        StoreBE32(p + 4, FourCC("pasp"));
        // Horizontal spacing is stored first and the ratio is vertical over horizontal, so the
        // denominator leads: 3/2 is stored as 2, 3 and read back as 1.5.
        StoreBE32(p + 8, uint32_t(den));
        StoreBE32(p + 12, uint32_t(num));
        p += 16;
    }
    if (withFields) {
        StoreBE32(p, 10);
        StoreBE32(p + 4, FourCC("fiel"));
        p[8] = fieldCount;
        p[9] = fieldOrdering;
    }
    return reinterpret_cast<ImageDescriptionHandle>(h);
}

double GetPixelAspectRatioFromImageDescriptionExtension(const ImageDescription* description)
{
    const uint8_t* p = FindExtension(description, FourCC("pasp"), 16);
    if (!p)
        return 0;
    // Read as signed, a spacing of 0x80000000 or more turns negative and yields 0, just as a zero
    // spacing does.
    const auto h = int32_t(LoadBE32(p)), v = int32_t(LoadBE32(p + 4));
    return h > 0 && v > 0 ? double(v) / double(h) : 0;
}

bool GetNativeColorInfoFromImageDescriptionExtension(const ImageDescription* description,
                                                     QT64NCLCColorInfoImageDescriptionExtension& info)
{
    info = {};
    const uint8_t* p = FindExtension(description, FourCC("colr"), 18);
    if (!p || LoadBE32(p) != FourCC("nclc"))
        return false;
    info.colorParamType = LoadBE32(p);
    info.primaries = LoadBE16(p + 4);
    info.transferFunction = LoadBE16(p + 6);
    info.matrix = LoadBE16(p + 8);
    return true;
}

bool GetFieldInfoFromImageDescriptionExtension(const ImageDescription* description,
                                               QT64FieldInfoImageDescriptionExtension2& info)
{
    info = {1, 0};
    const uint8_t* p = FindExtension(description, FourCC("fiel"), 10);
    if (!p)
        return false;
    info = {p[0], p[1]};
    return true;
}

int GetRowBytesFromImageDescriptionExtension(const ImageDescription* description)
{
    const uint8_t* p = FindExtension(description, FourCC("rowb"), 12);
    return p ? int(int32_t(LoadBE32(p))) : 0;
}

unsigned RGBToYUV422(unsigned rgb)
{
    const double r = double((rgb >> 16) & 0xFF) / 255, g = double((rgb >> 8) & 0xFF) / 255,
                 b = double(rgb & 0xFF) / 255;
    // Pure red, 0xFF0000, gives Y 81.48, Cb 90.14 and Cr 240, truncated to 81, 90 and 240 and
    // packed as 0x5A51F051.
    const auto y = unsigned(int(((0.299 * r + 0.587 * g) + 0.114 * b) * 219 + 16));
    const auto cb = unsigned(int(((-0.169 * r - 0.331 * g) + 0.5 * b) * 224 + 128));
    const auto cr = unsigned(int(((0.5 * r - 0.419 * g) - 0.081 * b) * 224 + 128));
    return (cb & 0xFF) << 24 | (y & 0xFF) << 16 | (cr & 0xFF) << 8 | (y & 0xFF);
}

unsigned YUV422ToRGB(unsigned yuv)
{
    const int luma = int(((yuv >> 16) & 0xFF) + (yuv & 0xFF)) >> 1;
    // Bytes outside the studio range are clamped first, so y stays within 0 to 1 and the chroma
    // within -0.5 to 0.5.
    const double y = (double(Clamp(luma, 16, 235)) - 16) / 219;
    const double cb = (double(Clamp(int(yuv >> 24), 16, 240)) - 128) / 224;
    const double cr = (double(Clamp(int((yuv >> 8) & 0xFF), 16, 240)) - 128) / 224;
    // In-range Y'CbCr can still fall outside RGB: y 1 with cr 0.5 gives 433 for red, held at 255.
    // Both directions truncate, so 0x5A51F051 comes back as 0xFE0000, not 0xFF0000.
    const unsigned r = Clamp(int((y + 1.402 * cr) * 255), 0, 255);
    const unsigned g = Clamp(int((y - 0.34414 * cb - 0.71414 * cr) * 255), 0, 255);
    const unsigned b = Clamp(int((y + 1.772 * cb) * 255), 0, 255);
    return r << 16 | g << 8 | b;
}

}   // namespace UQTUtils
