#pragma once
// Image descriptions built for uncompressed or custom video, the readers of their 'pasp', 'colr', 'fiel' and
// 'rowb' extensions (descriptions in host order or wholly big-endian; extensions always big-endian), and
// packed RGB <-> 4:2:2 Y'CbCr pixel conversion (BT.601 studio range). Any thread.

#include <CarbonCore/MacMemory.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>

#pragma pack(push, 2)
/// A 'colr' extension of parameter type 'nclc', host order.
struct QT64NCLCColorInfoImageDescriptionExtension {
    OSType colorParamType;
    UInt16 primaries;
    UInt16 transferFunction;
    UInt16 matrix;
};
#pragma pack(pop)
static_assert(sizeof(QT64NCLCColorInfoImageDescriptionExtension) == 10);

/// A 'fiel' extension.
struct QT64FieldInfoImageDescriptionExtension2 {
    UInt8 fields;
    UInt8 detail;
};
static_assert(sizeof(QT64FieldInfoImageDescriptionExtension2) == 2);

namespace UQTUtils {

/// A new description in host order, owned by the caller: the 86-byte head, then 'rowb' when rowBytes > 0,
/// 'pasp' when pixelAspectRatio > 0 (vertical over horizontal spacing) and 'fiel' when fieldCount != 0.
/// Throws 'nilP' when the handle cannot be allocated.
ImageDescriptionHandle CreateImageDescription(OSType codecType, int width, int height, int rowBytes,
                                              double pixelAspectRatio, unsigned char fieldCount,
                                              unsigned char fieldOrdering);

/// Vertical spacing / horizontal spacing of 'pasp'; 0 when absent or either spacing is not positive.
double GetPixelAspectRatioFromImageDescriptionExtension(const ImageDescription* description);
/// The 'colr' of type 'nclc'; false with a zeroed record when there is none.
bool GetNativeColorInfoFromImageDescriptionExtension(const ImageDescription* description,
                                                     QT64NCLCColorInfoImageDescriptionExtension& info);
/// The 'fiel' bytes; false with {1, 0} when there are none.
bool GetFieldInfoFromImageDescriptionExtension(const ImageDescription* description,
                                               QT64FieldInfoImageDescriptionExtension2& info);
/// The 'rowb' value; 0 when absent.
int GetRowBytesFromImageDescriptionExtension(const ImageDescription* description);

/// 0x00RRGGBB -> Cb << 24 | Y << 16 | Cr << 8 | Y, one '2vuy' pixel pair of that colour.
unsigned RGBToYUV422(unsigned rgb);
/// A '2vuy' pixel pair (its two lumas averaged) -> 0x00RRGGBB.
unsigned YUV422ToRGB(unsigned yuv);

}   // namespace UQTUtils
