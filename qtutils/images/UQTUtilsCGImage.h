#pragma once
// Quartz images of graphics worlds, pixel buffers, PNG and JPEG data, picture files, graphics importers and
// pictures. Failures to allocate throw LException 'nilP'; unsupported layouts throw -50; the current port
// is restored before anything leaves.

#include "AspectImage.h"

#include "foundation/TFSSpec.h"

#include <QuickTime/GraphicsImport.h>

#include <cstddef>
#include <cstdint>

namespace UQTUtils {

constexpr int kNilPointerError = 0x6E696C50;   // 'nilP'
constexpr int kAssertionError = 0x61737274;    // 'asrt'

/// count x size zero-filled bytes from the C allocator (free() them); throws 'nilP' when there are none.
void* CallocOrThrow(size_t count, size_t size);

/// True when the first byte of any 4-byte pixel differs from that of the first pixel.
bool HasVaryingAlpha(const void* pixels, int width, int height, int rowBytes);

/// A copy of the world's pixels as an image: '2vuy' (as 32-bit pixels), 8-bit indexed and grey (an indexed
/// space over the world's table), 16-bit x555, 24-bit and 32-bit (alpha first when keepAlpha, the map has
/// four components and its alpha varies). Throws -50 for any other layout.
AspectImage CreateCGImageFromGWorld(GWorldPtr world, bool keepAlpha);
/// An image of a pixel buffer: 32-bit ARGB, '2vuy' or planar 'y420' (six big-endian words first: offset and
/// row bytes of the Y, Cb and Cr planes), with the ratio; empty for another format.
AspectImage CreateCGImageFromPixels(const void* pixels, OSType format, int width, int height, int rowBytes,
                                    double pixelAspectRatio);
/// Quartz's decoders over the caller's bytes (not copied: they must outlive the image).
AspectImage CreateCGImageFromPNGData(const void* bytes, size_t count);
AspectImage CreateCGImageFromJPEGData(const void* bytes, size_t count);
/// JPEG or PNG files by name or Finder type, read through a URL; empty for other files.
AspectImage CreateCGImageFromFile(const TFSSpec& file);
/// CreateCGImageFromFile, else the world of CreateGWorldFromImageFile with its alpha.
AspectImage CreateCGImageFromImageFile(const TFSSpec& file);
AspectImage CreateCGImageFromGraphicsImporter(GraphicsImportComponent importer, bool keepAlpha);
/// The picture drawn into a 32-bit world of its frame. With keepAlpha and a drawing of one alpha, the pixels
/// that the picture leaves black over black and white over white become transparent.
AspectImage CreateCGImageFromPicture(PicHandle picture, bool keepAlpha);
AspectImage ResizeGWorldToCGImage(GWorldPtr world, const Rect& bounds, bool keepAlpha);
/// Redraws the image with square pixels at its square-pixel width; ratio 1.0 afterwards. -50 without an
/// image, -108 when none can be made.
OSStatus NormalizeImageAspect(AspectImage& image);

}   // namespace UQTUtils
