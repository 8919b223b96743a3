/*
 * Encodes pixels as compressed image files, PNG pictures and one-page PDF files. CompressGWorld
 * does the encoding for the first two and returns a heap buffer, which its callers here put into a
 * Buffer at once so that it is freed on every path. Pictures and Quartz images are first drawn
 * into a temporary world and then go the way of any other world. The PDF writer stands apart:
 * Quartz draws the image straight onto the page.
 */
#include "UQTUtilsImageFiles.h"

#include "UQTUtilsCGImage.h"
#include "UQTUtilsGWorld.h"
#include "UQTUtilsImageWorlds.h"

#include "foundation/CBigFile.h"

#include <CarbonCore/MacMemory.h>
#include <CoreGraphics/CoreGraphics.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace UQTUtils {
namespace {

constexpr CodecQ kNormalQuality = 512;
constexpr OSType kPreviewCreator = FourCC("prvw");

// CompressGWorld allocates with calloc and gives out a plain pointer, so the memory has to go back
// through free, not delete.
struct FreeBuffer {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeBuffer>;

}   // namespace

void* CompressGWorld(GWorldPtr world, CodecType codec, long& byteCount, const Rect* srcRect,
                     ImageDescriptionHandle* description)
{
    // Both outputs are reset before anything can fail, so a null result never comes with an old
    // count or handle.
    byteCount = 0;
    if (description)
        *description = nullptr;
    PixMapHandle pm = GetGWorldPixMap(world);
    if (!pm)
        return nullptr;
    const Rect area = srcRect ? *srcRect : GetGWorldBounds(world);
    long size = 0;
    // This is the codec's upper bound at the world's own depth, so the buffer allocated from it is
    // usually larger than the compressed data.
    if (GetMaxCompressionSize(pm, &area, (**pm).pixelSize, kNormalQuality, codec, nullptr, &size) != noErr || size <= 0)
        return nullptr;
    Buffer buffer(std::calloc(size_t(size), 1));
    // The handle starts empty because the compressor resizes it to fit the description it writes.
    Handle desc = NewHandle(0);
    if (!buffer || !desc) {
        if (desc)
            DisposeHandle(desc);
        return nullptr;
    }
    auto idh = reinterpret_cast<ImageDescriptionHandle>(desc);
    if (CompressImage(pm, &area, kNormalQuality, codec, idh, static_cast<Ptr>(buffer.get())) != noErr) {
        DisposeHandle(desc);
        return nullptr;
    }
    // The real length is known only from the description, so it is read before the handle may be
    // disposed of.
    byteCount = (**idh).dataSize;
    if (description)
        *description = idh;
    else
        DisposeHandle(desc);
    return buffer.release();
}

OSStatus WriteCompressedImageFile(GWorldPtr world, CodecType codec, const TFSSpec& file)
{
    long count = 0;
    // Compressing comes before the delete: a world that fails here, or data too long for the
    // SInt32 count of WriteAt, leaves an existing file untouched.
    const Buffer data(CompressGWorld(world, codec, count, nullptr, nullptr));
    if (!data || count < 0 || count > INT32_MAX)
        return -50;
    (void)file.Delete(true, false);   // throws what is not "missing"
    file.CreateFile(kPreviewCreator, GetGraphicsFileType(codec));
    CBigFile out(file);
    out.Open(3);
    out.WriteAt(data.get(), SInt32(count), 0);
    out.Close();
    return noErr;
}

OSType GetGraphicsFileType(CodecType codec)
{
    switch (codec) {
    case FourCC("jpeg"): return FourCC("JPEG");
    case FourCC("png "): return FourCC("PNGf");
    case FourCC("tiff"): return FourCC("TIFF");
    default: return 0;
    }
}

TCFString GetImageFileExtension(CodecType codec)
{
    switch (codec) {
    case FourCC("png "): return TCFString(".png");
    case FourCC("tiff"): return TCFString(".tif");
    case FourCC("jpeg"): return TCFString(".jpg");
    default: return TCFString("");
    }
}

OSStatus WritePictureAsImageFile(PicHandle picture, const Rect* bounds, CodecType codec, const TFSSpec& file)
{
    CGWorldOwner world(CreateGWorldFromPicture(picture, 32, bounds));
    if (!world.Get())
        return -208;
    return WriteCompressedImageFile(world.Get(), codec, file);
}

OSStatus WriteCGImageAsImageFile(const AspectImage& image, const Rect* bounds, CodecType codec, const TFSSpec& file)
{
    CGWorldOwner world(CreateGWorldFromCGImage(image, bounds));
    if (!world.Get())
        return -208;
    return WriteCompressedImageFile(world.Get(), codec, file);
}

PicHandle CreatePNGPictureFromGWorld(GWorldPtr world, const Rect* rect, ImageDescriptionHandle* description)
{
    if (description)
        *description = nullptr;
    long count = 0;
    ImageDescriptionHandle desc = nullptr;
    const Buffer data(CompressGWorld(world, FourCC("png "), count, nullptr, &desc));
    if (!data)
        return nullptr;
    const Rect frame = rect ? *rect : GetGWorldBounds(world);
    // The recording is what counts: the drawing itself goes to a world of one pixel.
    CGWorldOwner target(CreateGWorld(Rect{0, 0, 1, 1}, 32));
    PicHandle picture = target.Get() ? OpenPicture(&frame) : nullptr;
    if (picture) {
        // The null source rectangle takes the whole image, which is scaled into the frame; the
        // open picture records the call together with its compressed data.
        const OSErr err = DecompressImage(static_cast<Ptr>(data.get()), desc, GetGWorldPixMap(target.Get()), nullptr,
                                          &frame, 0, nullptr);
        // The recording must be closed before the picture can be killed, so the error is tested
        // only afterwards.
        ClosePicture();
        if (err != noErr) {
            KillPicture(picture);
            picture = nullptr;
        }
    }
    // The caller owns the description only when a picture is returned; otherwise it is disposed of
    // here and the output stays null.
    if (description && picture)
        *description = desc;
    else
        DisposeHandle(reinterpret_cast<Handle>(desc));
    return picture;
}

PicHandle CreatePNGPictureFromCGImage(const AspectImage& image, const Rect* rect)
{
    // The world has the image's own size and rect only sets the frame, so the stored PNG keeps its
    // full resolution however small the frame is.
    CGWorldOwner world(CreateGWorldFromCGImage(image, nullptr));
    if (!world.Get())
        return nullptr;
    return CreatePNGPictureFromGWorld(world.Get(), rect, nullptr);
}

OSStatus WriteCGImageAsPDF(const AspectImage& image, const Rect* bounds, const TFSSpec& file)
{
    if (image.IsEmpty())
        return -50;
    (void)file.Delete(true, false);   // throws what is not "missing"
    file.CreateFile(FourCC("prvw"), FourCC("PDF "));
    const TCFString path = file.CopyPath();
    const TCFType<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false));
    if (!url.Get())
        return -50;
    // Only the size of the bounds counts: left 10, top 20, right 110, bottom 70 gives a page of
    // 100 by 50 at the origin.
    const CGRect box = bounds ? CGRectMake(0, 0, bounds->right - bounds->left, bounds->bottom - bounds->top)
                              : CGRectMake(0, 0, image.GetSquarePixelWidth(), image.GetHeight());
    CGContextRef pdf = CGPDFContextCreateWithURL(url.Get(), &box, nullptr);
    if (!pdf)
        return -50;
    CGContextBeginPage(pdf, &box);
    CGContextSetRenderingIntent(pdf, kCGRenderingIntentPerceptual);
    CGContextDrawImage(pdf, box, image.GetImage());
    CGContextEndPage(pdf);
    CGContextRelease(pdf);   // writes the document
    return noErr;
}

}   // namespace UQTUtils
