/*
 * Does the file work behind three shim calls: writing a scaled JPEG preview, adding a resource to
 * a file and making an alias. The preview path decodes one frame into an offscreen world,
 * compresses that world into memory and only then touches the target file, so an earlier failure
 * leaves an existing file as it was. Errors of the system calls come back as status codes, while a
 * missing file makes MakeFSRef throw, and the resource and alias calls let that exception through.
 */
#include "components/shims64/UQTShims.h"

#include "qtutils/images/UQTUtilsGWorld.h"

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <QuickTime/QuickDraw.h>

#include <cstdlib>
#include <memory>

namespace UQTShims {

namespace {

constexpr short kDitherCopy = 64;
constexpr OSType kPreviewType = FourCC("prvw");
constexpr OSType kPreviewCreator = FourCC("JPEG");
constexpr OSType kJPEGCodec = FourCC("jpeg");

// DisposeHandle is used since memory from NewHandle may not go to delete or free.
struct HandleDisposer {
    void operator()(void* h) const { DisposeHandle(static_cast<Handle>(h)); }
};
using ImageDescriptionOwner = std::unique_ptr<ImageDescriptionPtr, HandleDisposer>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The sequence ends whatever the frame's result was.
OSErr DecodeInto(GWorldPtr world, ImageDescriptionHandle description, const void* data, int count, const Rect& frame,
                 MatrixRecord& matrix)
{
    ImageSequence sequence = 0;
    OSErr err =
        DecompressSequenceBeginS(&sequence, description, static_cast<Ptr>(const_cast<void*>(data)), count, world,
                                 nullptr, &frame, &matrix, kDitherCopy, nullptr, 0, codecLosslessQuality, nullptr);
    if (err)
        return err;
    CodecFlags outFlags = 0;
    err = DecompressSequenceFrameS(sequence, static_cast<Ptr>(const_cast<void*>(data)), count, 0, &outFlags, nullptr);
    // The frame's error wins; a failing end is reported only after a good frame.
    const OSErr ended = CDSequenceEnd(sequence);
    return err ? err : ended;
}

// The four sizes become 16-bit coordinates: one beyond the largest picture a world or codec takes is
// refused rather than cut to another size.
constexpr int kMaxSide = 8192;

// Zero and below give paramErr, 1 to 8192 pass, and 8193 gives memFullErr; callers must ask before
// narrowing to SInt16.
OSErr CheckSide(int side)
{
    if (side <= 0)
        return paramErr;
    if (side > kMaxSide)
        return memFullErr;
    return noErr;
}

OSStatus WritePreviewFile(const TFSSpec& file, const void* bytes, SInt32 count)
{
    try {
        // The old file goes first, so a shorter picture cannot leave old bytes behind its end.
        if (file.Exists())
            file.Delete(true, false);
        file.CreateFile(kPreviewCreator, kPreviewType);
        CBigFile out(file, true);
        out.Open(fsRdWrPerm);
        out.WriteAt(bytes, count, 0);
        out.Close();
    } catch (const LException& e) {
        return e.GetCode();
    }
    return noErr;
}

}   // namespace

OSStatus SavePreview(const TFSSpec& file, int previewWidth, int previewHeight, int frameWidth, int frameHeight,
                     ImageDescriptionHandle description, const void* data, int count)
{
    ImageDescriptionOwner jpeg(reinterpret_cast<ImageDescriptionHandle>(NewHandle(0)));
    // Declared before the world, so that the world is gone before the port comes back.
    CGWorldSaver saved;
    if (!jpeg)
        return memFullErr;
    if (!data)
        return fnfErr;
    if (file.Exists() && file.IsDirectory())
        return fnfErr;
    for (const int side : {previewWidth, previewHeight, frameWidth, frameHeight})
        if (OSErr err = CheckSide(side))
            return err;

    // Rect lists top, left, bottom, right, hence the height before the width.
    const Rect frame{0, 0, SInt16(frameHeight), SInt16(frameWidth)};
    const Rect preview{0, 0, SInt16(previewHeight), SInt16(previewWidth)};
    MatrixRecord matrix;
    RectMatrix(&matrix, &frame, &preview);

    GWorldPtr made = nullptr;
    if (OSErr err = NewGWorld(&made, 32, &preview, nullptr, nullptr, 0))
        return err;
    CGWorldOwner world(made);
    SetGWorld(world.Get(), nullptr);
    PixMapHandle pixels = GetGWorldPixMap(world.Get());
    LockPixels(pixels);

    if (OSErr err = DecodeInto(world.Get(), description, data, count, frame, matrix))
        return err;

    long capacity = 0;
    if (OSErr err = GetMaxCompressionSize(pixels, &preview, 0, codecNormalQuality, kJPEGCodec, nullptr, &capacity))
        return err;
    // malloc(0) may answer null, which would look like lack of memory, so at least one byte is
    // asked for.
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(capacity > 0 ? size_t(capacity) : 1)));
    if (!buffer)
        return memFullErr;
    if (OSErr err = CompressImage(pixels, &preview, codecNormalQuality, kJPEGCodec, jpeg.get(), buffer.get()))
        return err;
    // dataSize, set by CompressImage, counts the bytes used; capacity was only the upper bound.
    return WritePreviewFile(file, buffer.get(), (**jpeg).dataSize);
}

OSStatus AddResourceToFile(const TFSSpec& file, Handle data, OSType type, short id, bool createFork)
{
    const FSRef ref = file.MakeFSRef();
    if (createFork) {
        static const UniChar kForkName[] = {'R', 'E', 'S', 'O', 'U', 'R', 'C', 'E', '_', 'F', 'O', 'R', 'K'};
        // The 13 is the number of characters in the name, which has no terminator. A fork that
        // already exists makes this fail, and nothing is added then.
        if (OSErr err = FSCreateResourceFork(&ref, 13, kForkName, 0))
            return err;
    }
    const ResFileRefNum resources = FSOpenResFile(&ref, fsRdWrPerm);
    if (resources < 0)
        return fnfErr;
    AddResource(data, type, id, reinterpret_cast<ConstStr255Param>("\0"));
    OSErr err = ResError();
    if (err) {
        // AddResource failed, so the handle never became a resource and needs no detaching.
        CloseResFile(resources);
        return err;
    }
    WriteResource(data);
    err = ResError();
    if (!err) {
        UpdateResFile(resources);
        err = ResError();
    }
    // Closing the file frees the resources it holds; detaching first keeps the handle with the
    // caller, after a failed write too.
    DetachResource(data);
    CloseResFile(resources);
    // A failed write is not hidden behind a close that went well.
    return err ? err : ResError();
}

OSStatus NewAliasMinimal(AliasHandle& alias, const TFSSpec& file)
{
    // Cleared before MakeFSRef can throw, so the caller is not left with a stale value. The old
    // handle is not disposed of.
    alias = nullptr;
    const FSRef ref = file.MakeFSRef();
    AliasHandle made = nullptr;
    const OSErr err = FSNewAliasMinimal(&ref, &made);
    alias = err ? nullptr : made;
    if (err && made)
        DisposeHandle(reinterpret_cast<Handle>(made));
    return OSStatus(err);
}

}   // namespace UQTShims
