/*
 * Turns VC-1 frames into pictures by way of a QuickTime decompression sequence that draws into
 * memory held by the context. VC1DecoderInit comes first, then VC1DecoderOpen with the settings,
 * one VC1DecoderDecode per frame and VC1DecoderClose at the end. The chain of description, pixel
 * memory, offscreen world and sequence is built by the first decode that finds a picture size, not
 * at opening, and again when that size changes. The size lives in vc1Info, which closing leaves
 * alone, so a decode can tear the chain down and rebuild it from the size just parsed.
 */
#include "VC1Decoder.h"

#include "PixelConversion.h"

#include "foundation/LException.h"
#include "parsers/asf/WMSampleDescriptions.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr OSErr kParamErr = -50;
constexpr int32_t kPrivateDataLimit = 4096;
constexpr size_t kSpare = 4096;
constexpr int32_t kLargestSide = 8192;   // the largest picture the decompressors take

uint32_t LoadBE32At(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool StartsWithCode(const uint8_t* p, int32_t length, uint8_t code)
{
    return length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}

// Offset of the first frame start code 00 00 01 0D, or -1.
int32_t FindFrameStart(const uint8_t* p, int32_t length)
{
    for (int32_t i = 0; i + 4 <= length; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0x0D)
            return i;
    return -1;
}

// Next multiple of 16 for the non-negative sizes used here: 1080 gives 1088, 720 stays 720.
int32_t RoundUp16(int32_t v) { return (v + 15) & ~15; }

bool IsOutputFormat(OSType f)
{
    return f == kVideoPixelFormat2vuy || f == kVideoPixelFormatYuvs || f == kVideoPixelFormatY420;
}

}   // namespace

Component FindVC1Decompressor()
{
    // The static keeps the first answer for the life of the process, a null one too, so a
    // component registered later is not seen.
    static const Component found = [] {
        ComponentDescription looking{FourCC("imdc"), FourCC("WVC1"), FourCC("TELE"), 0, 0};
        return FindNextComponent(nullptr, &looking);
    }();
    return found;
}

ComponentInstance OpenVC1Decompressor()
{
    const Component c = FindVC1Decompressor();
    return c ? OpenComponent(c) : nullptr;
}

bool IsVC1DecompressorAvailable() { return FindVC1Decompressor() != nullptr; }

Component VC1DecoderInit(VC1DecoderContext* context)
{
    // Overwrites without releasing, so a context that still holds a sequence or memory must go
    // through VC1DecoderClose first.
    if (context)
        std::memset(static_cast<void*>(context), 0, sizeof *context);
    return FindVC1Decompressor();
}

// The order matters: the sequence draws into the world, and the world uses gworldPixels without
// owning it, so they go in that order. Each pointer is nulled, which makes a second call find
// nothing to release and tells VC1DecoderDecode to rebuild.
void VC1DecoderClose(VC1DecoderContext* context)
{
    if (!context)
        return;
    if (context->sequence)
        (void)CDSequenceEnd(context->sequence);   // nothing to report at the end
    context->sequence = nullptr;
    if (context->component)
        (void)CloseComponent(context->component);
    context->component = nullptr;
    if (context->gworld)
        DisposeGWorld(context->gworld);
    context->gworld = nullptr;
    if (context->imageDescription)
        DisposeHandle(Handle(context->imageDescription));
    context->imageDescription = nullptr;
    std::free(context->gworldPixels);
    context->gworldPixels = nullptr;
    std::free(context->planarPixels);
    context->planarPixels = nullptr;
}

OSErr VC1DecoderOpen(VC1DecoderContext* context, const VideoCodecSettings* settings)
{
    if (!context)
        return kParamErr;
    // Releases whatever the pointers hold, so the context must have been cleared by VC1DecoderInit
    // before its first opening. Wiping vc1Info afterwards makes the next decode parse a size
    // afresh. Without settings the earlier ones stay in force.
    VC1DecoderClose(context);
    std::memset(static_cast<void*>(&context->vc1Info), 0, sizeof context->vc1Info);
    if (settings)
        context->settings = *settings;
    context->component = OpenVC1Decompressor();
    return IsOutputFormat(context->settings.pixelFormat) ? OSErr(noErr) : kParamErr;
}

ImageDescriptionHandle MakeVC1DecoderImageDescription(VC1DecoderContext* context, int32_t width, int32_t height,
                                                      const uint8_t* frame, int32_t length)
{
    if (context->imageDescription && context->vc1Info.width == width && context->vc1Info.height == height)
        return context->imageDescription;
    const int32_t frameStart = frame ? FindFrameStart(frame, length) : -1;
    // Bounds header, marker byte and private data together: the furthest frame start accepted is
    // 4055, which makes exactly 4096 bytes.
    if (frameStart < 0 || frameStart + 41 > kPrivateDataLimit)
        ThrowLException(kParamErr);
    // Sized for the larger layout, a 40-byte header, one marker byte and the bytes before the
    // frame start. The zero fill supplies the header fields and high bytes not set below.
    std::vector<uint8_t> bi(40 + 1 + size_t(frameStart), 0);
    OSType compression = FourCC("WVC1");
    int32_t privateSize = 0;
    const bool sequenceFirst = StartsWithCode(frame, length, 0x0F);
    // The frameStart test comes first, so the four bytes at offset 8 - 4 exist when they are
    // loaded. This layout passes on what lies between offset 8 and the frame start: a start at 12
    // gives 4 private bytes and a header size of 44.
    if (frameStart > 8 && sequenceFirst && (LoadBE32At(frame + 4) & 0xC000C000u) == 0) {
        compression = FourCC("WMV3");
        privateSize = frameStart - 8;
        std::memcpy(&bi[40], frame + 8, size_t(privateSize));
    } else if (frameStart > 4 && sequenceFirst) {
        // Here the bytes before the frame start go along whole behind a marker byte: a start at 40
        // gives 41 private bytes and a header size of 81. When neither branch applies, the bare
        // 40-byte header is used.
        privateSize = 1 + frameStart;
        bi[40] = 0x01;
        std::memcpy(&bi[41], frame, size_t(frameStart));
    }
    StoreLE32(&bi[0], uint32_t(40 + privateSize));   // the header size counts the private data
    StoreLE32(&bi[4], uint32_t(width));
    StoreLE32(&bi[8], uint32_t(height));
    bi[12] = 1;    // planes
    bi[14] = 24;   // bits per pixel
    bi[16] = uint8_t(compression >> 24);   // the code's characters in file order
    bi[17] = uint8_t(compression >> 16);
    bi[18] = uint8_t(compression >> 8);
    bi[19] = uint8_t(compression);
    ImageDescriptionHandle made = MakeImageDescriptionFromBitmapInfo(bi.data(), FourCC("TELE"), 0, 0, nullptr);
    if (!made)
        ThrowLException(FourCC("nilP"));
    // The old handle goes only once the new one exists, so a throw above leaves the context's
    // description intact.
    if (context->imageDescription)
        DisposeHandle(Handle(context->imageDescription));
    context->imageDescription = made;
    return made;
}

int32_t VC1DecoderDecode(VC1DecoderContext* context, const uint8_t* frame, int32_t length, void* destination)
{
    if (!context || !frame || length <= 0)
        return 0;
    VC1StreamInfo& info = context->vc1Info;
    // Taken before parsing, which may overwrite them; the comparison below uses them to notice a
    // new picture size.
    const int32_t previousWidth = info.width, previousHeight = info.height;
    if (info.width == 0 || info.height == 0 || StartsWithCode(frame, length, 0x0F))
        (void)ParseVC1StreamInfo(frame, length, info);   // the sizes below tell whether it found one
    if (info.width <= 0 || info.height <= 0)
        return 0;
    if (info.width > kLargestSide || info.height > kLargestSide)
        return 0;   // no decompressor takes it, and its memory is not to be had from stream bytes
    const int32_t width = info.width;
    // A height of 1088 is shown as 1080 lines, while the pixel memory keeps room for the full
    // 1088.
    const int32_t height = info.height == 1088 ? 1080 : info.height;
    const int32_t paddedHeight = info.height == 1088 ? 1088 : RoundUp16(info.height);
    const int32_t paddedWidth = RoundUp16(width);
    const OSType format = context->settings.pixelFormat;

    if (!context->gworldPixels || !context->gworld || !context->sequence || info.width != previousWidth ||
        info.height != previousHeight) {
        if (!IsOutputFormat(format))
            return 0;
        // Must precede the description: vc1Info already holds the new size, so
        // MakeVC1DecoderImageDescription could otherwise take the old description for a match.
        VC1DecoderClose(context);
        context->component = OpenVC1Decompressor();
        ImageDescriptionHandle desc = MakeVC1DecoderImageDescription(context, width, height, frame, length);
        // Two bytes per pixel in either packed layout: 1920 x 1080 pads to 1920 x 1088 and takes
        // 4177920 bytes, plus the spare.
        const size_t gworldBytes = size_t(paddedWidth) * 2 * size_t(paddedHeight);
        context->gworldPixels = static_cast<uint8_t*>(std::calloc(gworldBytes + kSpare, 1));
        if (format == kVideoPixelFormatY420)
            context->planarPixels =
                static_cast<uint8_t*>(std::calloc(size_t(paddedWidth) * size_t(paddedHeight) * 3 / 2 + kSpare, 1));
        if (!context->gworldPixels || (format == kVideoPixelFormatY420 && !context->planarPixels))
            return 0;
        const Rect bounds{0, 0, int16_t(height), int16_t(width)};
        // Planar output is decoded as "2vuy" first and split into planes at the end.
        const OSType worldFormat = format == kVideoPixelFormatY420 ? kVideoPixelFormat2vuy : format;
        if (QTNewGWorldFromPtr(&context->gworld, worldFormat, &bounds, nullptr, nullptr, 0, context->gworldPixels,
                               paddedWidth * 2) != noErr) {
            context->gworld = nullptr;
            return 0;
        }
        MatrixRecord identity;
        SetIdentityMatrix(&identity);
        if (DecompressSequenceBeginS(&context->sequence, desc, nullptr, 0, context->gworld, nullptr, nullptr,
                                     &identity, 64, nullptr, 0, 1024, nullptr) != noErr) {
            context->sequence = nullptr;
            return 0;
        }
        (void)SetDSequenceFlags(context->sequence, 0x300, 0x300);   // flags only steer the installed decoder
    }

    const uint8_t* data = frame;
    int32_t size = length;
    if (info.form == 1 && length > 4) {
        const int32_t start = FindFrameStart(frame, length);
        // Moves past the four bytes of the start code as well: a code at offset 20 drops 24 bytes.
        // Without one the frame goes in whole.
        if (start >= 0) {
            data += start + 4;
            size -= start + 4;
        }
    }
    if (DecompressSequenceFrameS(context->sequence, reinterpret_cast<Ptr>(const_cast<uint8_t*>(data)), size, 0,
                                 nullptr, nullptr) != noErr)
        return 0;
    context->settings.width = width;
    context->settings.height = height;

    const int32_t sourceStride = 2 * paddedWidth;
    if (format == kVideoPixelFormat2vuy || format == kVideoPixelFormatYuvs) {
        // Tested after decoding, so a call without a destination still advances the sequence
        // though it returns 0.
        if (!destination || context->settings.rowBytes <= 0)
            return 0;
        CopyPlaneRows(context->gworldPixels, static_cast<uint8_t*>(destination), width, height, sourceStride,
                      context->settings.rowBytes);
        return height * context->settings.rowBytes;
    }
    if (format != kVideoPixelFormatY420 || !destination)
        return 0;
    // The caller receives pointers into planarPixels, not a copy: the next decoded frame
    // overwrites them and a rebuild or close frees them.
    PlanarPicture* picture = static_cast<PlanarPicture*>(destination);
    // Cb follows the padded luma and Cr a quarter of it later. For 720 x 576 luma takes 414720
    // bytes, Cb starts there, Cr at 518400, and the planes end at 622080, which is the
    // allocation's size before the spare.
    const size_t lumaBytes = size_t(paddedWidth) * size_t(paddedHeight);
    *picture = {context->planarPixels, context->planarPixels + lumaBytes, context->planarPixels + lumaBytes * 5 / 4,
                paddedWidth, paddedWidth / 2, paddedWidth / 2};
    Convert2vuyToYUV420(context->gworldPixels, picture->y, picture->cb, picture->cr, width, height, sourceStride,
                        picture->yStride, picture->cbStride, picture->crStride);
    return int32_t(sizeof(PlanarPicture));
}
