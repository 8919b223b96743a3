#pragma once
// New graphics worlds of other worlds, pictures, graphics importers, Quartz images and picture files.

#include "AspectImage.h"

#include "foundation/TFSSpec.h"

#include <QuickTime/GraphicsImport.h>

#include <cstdint>

namespace UQTUtils {

/// A new 32-bit world of the bounds' size holding the 32-bit source area-averaged; null for another source.
GWorldPtr ScaleGWorld(GWorldPtr world, const Rect& bounds);
/// Area-averaging rescale of 32-bit pixels: each destination byte is the rounded mean of the source bytes
/// under it, each weighted by the area it covers.
void ScaleARGBPixels(const uint8_t* src, int srcWidth, int srcHeight, int srcRowBytes, uint8_t* dst, int dstWidth,
                     int dstHeight, int dstRowBytes);
/// The world redrawn through Quartz at the bounds' size: indexed and grey sources give 8-bit worlds (grey
/// when their table's seed is above 32), 16-bit stays, others give 32 bits (only those keep alpha). Throws
/// as CreateCGImageFromGWorld does, 'nilP' when no world can be made.
GWorldPtr ResizeGWorld(GWorldPtr world, const Rect& bounds, bool keepAlpha);
/// The picture drawn into a new world of the depth over the bounds (null: its frame); null without a world.
GWorldPtr CreateGWorldFromPicture(PicHandle picture, int depth, const Rect* bounds);
/// A 32-bit world of the importer's natural bounds that it draws into; its own world is given back.
GWorldPtr CreateGWorldFromGraphicsImporter(GraphicsImportComponent importer);
/// A world of the image's square-pixel size (or the bounds) and bits per pixel, cleared and holding the
/// image scaled to it. Null for an empty image; throws 'nilP' when no world can be made.
GWorldPtr CreateGWorldFromCGImage(const AspectImage& image, const Rect* bounds);
/// A 32-bit world of an image file: BMP files read here, others (and BMP files not read) through a
/// graphics importer. Null for names of other files or files nothing reads.
GWorldPtr CreateGWorldFromImageFile(const TFSSpec& file);

}   // namespace UQTUtils
