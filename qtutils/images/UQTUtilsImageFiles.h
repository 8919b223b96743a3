#pragma once
// Pictures of worlds, images and pictures compressed into image files, PNG pictures and one-page PDF files.

#include "AspectImage.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <QuickTime/GraphicsImport.h>

namespace UQTUtils {

/// The world's pixels (srcRect, null: all of them) compressed at normal quality into a zero-filled buffer
/// of the caller's (free()); byteCount gets the compressed size, description (when not null) the image
/// description (else it is disposed of). Null on failure.
void* CompressGWorld(GWorldPtr world, CodecType codec, long& byteCount, const Rect* srcRect,
                     ImageDescriptionHandle* description);
/// The compressed world written as a new file (an old one is deleted first), creator 'prvw' and the type
/// of GetGraphicsFileType. -50 when compression fails; file errors are thrown.
OSStatus WriteCompressedImageFile(GWorldPtr world, CodecType codec, const TFSSpec& file);
/// 'JPEG', 'PNGf' and 'TIFF' for 'jpeg', 'png ' and 'tiff'; else 0.
OSType GetGraphicsFileType(CodecType codec);
/// ".jpg", ".png" and ".tif" for 'jpeg', 'png ' and 'tiff'; else the empty string.
TCFString GetImageFileExtension(CodecType codec);
/// The picture at depth 32 (over the bounds, null: its frame) written as a compressed file; -208 without a world.
OSStatus WritePictureAsImageFile(PicHandle picture, const Rect* bounds, CodecType codec, const TFSSpec& file);
/// The image (at its square-pixel size, or the bounds) written as a compressed file; -208 without a world.
OSStatus WriteCGImageAsImageFile(const AspectImage& image, const Rect* bounds, CodecType codec, const TFSSpec& file);
/// A picture framed by rect (null: the world's bounds) that decompresses the world's pixels, stored as one
/// 'png ' image; description (when not null) gets its image description. Null on failure.
PicHandle CreatePNGPictureFromGWorld(GWorldPtr world, const Rect* rect, ImageDescriptionHandle* description);
PicHandle CreatePNGPictureFromCGImage(const AspectImage& image, const Rect* rect);
/// A new PDF file of one page whose media box is the image's square-pixel size (or the bounds) and shows
/// the image. -50 without an image, a URL or a PDF context.
OSStatus WriteCGImageAsPDF(const AspectImage& image, const Rect* bounds, const TFSSpec& file);

}   // namespace UQTUtils
