#pragma once
// What the still-image codecs, the importers, the pictures and GetMoviePict share.

#include <ByteOrder.h>
#include <QuickTime/GraphicsImport.h>

#include "platform/imaging/StillImages.h"

#include <cstddef>
#include <vector>

namespace grip {

constexpr OSType kApple = FourCC("appl");
constexpr OSType kPictureCodec = FourCC("qdrw");
constexpr SInt32 kComponentVersion = 0x00010000;

// The still format a codec type carries ('png ', 'jpeg', 'tiff', 'gif ', 'WRLE'); kUnknown otherwise.
imaging::ImageFormat FormatOfCodec(OSType cType);
OSType CodecOfFormat(imaging::ImageFormat format);
// The compressor name ("PNG", "Photo - JPEG", ...) of a still codec type.
const char* CodecName(OSType cType);

// A new 86-byte description of a still image (the caller disposes of it); null when out of memory.
ImageDescriptionHandle NewStillDescription(OSType cType, int width, int height, SInt32 dataSize, int depth,
                                           CodecQ quality);

enum class Blend { kCopy, kOver };
// Draws srcRect of the image (straight RGBA) onto dstRect of the pixel map (its own coordinates), clipped
// to its bounds: copied, or composited source-over with straight alpha in the map. Scaling goes through
// the Quartz rasteriser; an unscaled drawing is exact. Indexed and grey maps (1 to 8 bits) get the nearest
// entry of their colour table. paramErr for a map of another pixel format.
OSErr DrawRGBA(const imaging::RGBAImage& image, const Rect& srcRect, PixMapHandle dst, const Rect& dstRect,
               Blend blend);
// The area of a pixel map as straight RGBA; hasAlpha is false when every alpha byte is 0, or every one is
// 255 (or the map has none). False for a pixel format read nowhere here.
bool ReadPixMap(PixMapHandle src, const Rect& area, imaging::RGBAImage& out, bool* hasAlpha);
bool PixMapFormatSupported(PixMapHandle pm);

// A whole image of a still codec type from data (PICT for 'qdrw'), as straight RGBA.
bool DecodeStill(OSType cType, const UInt8* data, size_t size, imaging::RGBAImage& out);

// Pictures.
void SetQDError(OSErr err);
// Records a DecompressImage call into this thread's open picture, if any (and not while a picture draws).
void RecordDecompressImage(const UInt8* data, size_t size, ImageDescriptionHandle desc, const Rect& srcRect,
                           const Rect& dstRect);
// While one lives, this thread's drawing is not recorded into an open picture (the layer's own drawing).
struct RecordingPause {
    RecordingPause();
    ~RecordingPause();
};
// Draws PICT data (no file header) into the map, its frame mapped onto dstRect. noPictureContentErr, with
// nothing drawn, for content other than compressed-image opcodes; paramErr for malformed data.
OSErr DrawPictureData(const UInt8* data, size_t size, PixMapHandle dst, const Rect& dstRect);
// The frame of PICT data; false when it is not a version 2 picture within size.
bool PictureFrame(const UInt8* data, size_t size, Rect& frame);
// A picture of one compressed-image opcode showing the whole image onto frame.
PicHandle NewPictureOfImage(const Rect& frame, ImageDescriptionHandle desc, const UInt8* data, size_t size);
PicHandle NewEmptyPicture(const Rect& frame);

}   // namespace grip
