// Decompression sequences: a libavcodec decoder per sequence, drawing through libswscale into the
// destination world, scaled and translated and clipped to the world's bounds.

#include "FramePlanes.h"
#include "ImageCodecs.h"
#include "SequenceTimes.h"
#include "SlackScale.h"
#include "StillImageHooks.h"

#include <LiveObjectRegistry.h>
#include <LowArena.h>

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include "platform/quicktime/private/MoviesErrors.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

struct ImageSequenceRecord : CLowArenaObject {
    ImageSequenceRecord() { TLiveObjectRegistry<ImageSequenceRecord>::Add(this); }
    ~ImageSequenceRecord()
    {
        TLiveObjectRegistry<ImageSequenceRecord>::Remove(this);
        if (codec && !ended)
            (void)CallComponent(codec, kICMDecompressorEndSelect);
        if (codec && ownsCodec)
            (void)CloseComponent(codec);
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
    }

    AVCodecContext* decoder = nullptr;
    ComponentInstance codec = nullptr;   // a decompressor that is not built in, which decodes and draws
    bool ownsCodec = false;              // opened for the sequence, else the caller's instance
    bool ended = false;                  // End was sent
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    PixMapHandle pixMap = nullptr;   // checked against the live worlds before every use
    // Where the image's origin lands in the port and how much it is scaled.
    double originX = 0, originY = 0, scaleX = 1, scaleY = 1;
    Rect clip{};   // the destination rectangle, in port coordinates
    SInt32 flags = 0;
    std::vector<UInt8> scratch;   // the scaled image, drawn from here into the world
    Rect source{};                // the image's rectangle that is drawn
    std::vector<UInt8> wholeDesc; // a type the hooks decode whole: its description, and no decoder
    bool draining = false;        // the decoder was told the input ended; frames come out one per call
    TimeValue64 frameTime = kICMNoFrameTime;   // given with the frame being fed
    TimeValue64 drawnTime = kICMNoFrameTime;   // carried by the frame drawn last
    std::vector<UInt8>* planes = nullptr;      // pictures go here as 'y420' in place of the world
    int planesWidth = 0, planesHeight = 0;
};

namespace {

std::atomic<const ICMStillImageHooks*> sStillHooks{nullptr};

ImageSequenceRecord* Sequence(ImageSequence seq)
{
    return TLiveObjectRegistry<ImageSequenceRecord>::Find(uint64_t(reinterpret_cast<uintptr_t>(seq)));
}

AVPixelFormat PortFormat(OSType format)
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

// Draws the decoded frame into the sequence's port.
OSErr Draw(ImageSequenceRecord& s, const AVFrame* f)
{
    s.drawnTime = f->pts != AV_NOPTS_VALUE ? TimeValue64(f->pts) : kICMNoFrameTime;
    if (s.planes)
        return icm::FrameToPlanes(f, s.planesWidth, s.planesHeight, *s.planes, &s.sws) ? OSErr(noErr) : OSErr(codecErr);
    PixMapHandle pm = s.pixMap;
    if (!GetPixBaseAddr(pm))
        return paramErr;
    const PixMap& map = **pm;
    const AVPixelFormat dstFormat = PortFormat(map.pixelFormat);
    if (dstFormat == AV_PIX_FMT_NONE)
        return paramErr;
    const int bpp = av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(dstFormat)) / 8;
    const SInt32 rowBytes = GetPixRowBytes(pm);

    // The scaled image, in port coordinates, then the part of it that is drawn.
    const int w = std::max(1, int(std::lround(f->width * s.scaleX)));
    const int h = std::max(1, int(std::lround(f->height * s.scaleY)));
    if (w > 2 * icm::kMaxPictureSide || h > 2 * icm::kMaxPictureSide)
        return paramErr;
    const int x0 = int(std::lround(s.originX)), y0 = int(std::lround(s.originY));
    int left = std::max({x0, int(s.clip.left), int(map.bounds.left)});
    int top = std::max({y0, int(s.clip.top), int(map.bounds.top)});
    const int right = std::min({x0 + w, int(s.clip.right), int(map.bounds.right)});
    const int bottom = std::min({y0 + h, int(s.clip.bottom), int(map.bounds.bottom)});
    const bool pairs = dstFormat == AV_PIX_FMT_UYVY422 || dstFormat == AV_PIX_FMT_YUYV422;
    if (pairs && ((left - map.bounds.left) & 1))
        ++left;   // 4:2:2 pixels pair up from the row start
    if (left >= right || top >= bottom)
        return noErr;

    s.sws = sws_getCachedContext(s.sws, f->width, f->height, AVPixelFormat(f->format), w, h, dstFormat,
                                 SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!s.sws)
        return codecErr;
    const int* coefficients = sws_getCoefficients(icm::SwsColorspace(f));
    const bool dstYUV = pairs;
    sws_setColorspaceDetails(s.sws, coefficients, icm::FullRange(f) ? 1 : 0, coefficients, dstYUV ? 0 : 1, 0, 1 << 16,
                             1 << 16);

    UInt8* base = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm));
    // The scaler's vector code writes whole blocks past a row's last pixel, so it draws into scratch rows
    // with room behind them, never straight into the world's pixels.
    const size_t scratchRow = size_t(w) * bpp;
    s.scratch.resize(scratchRow * h + icm::kScalerSlack);
    uint8_t* dst[4] = {s.scratch.data()};
    int dstStride[4] = {int(scratchRow)};
    sws_scale(s.sws, f->data, f->linesize, 0, f->height, dst, dstStride);
    for (int y = top; y < bottom; ++y)
        std::memcpy(base + ptrdiff_t(y - map.bounds.top) * rowBytes + ptrdiff_t(left - map.bounds.left) * bpp,
                    s.scratch.data() + size_t(y - y0) * scratchRow + size_t(left - x0) * bpp,
                    size_t(right - left) * bpp);
    return noErr;
}

// Takes every frame the decoder has ready and draws the last.
OSErr DrawReady(ImageSequenceRecord& s, bool* drew)
{
    bool any = false;
    for (;;) {
        const int r = avcodec_receive_frame(s.decoder, s.frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            break;
        if (r < 0)
            return codecErr;
        any = true;
        const OSErr err = Draw(s, s.frame);
        av_frame_unref(s.frame);
        if (err != noErr)
            return err;
    }
    if (drew)
        *drew = any;
    return noErr;
}

// Draws the next frame a drained decoder still holds, if any.
OSErr DrawHeld(ImageSequenceRecord& s, bool* drew)
{
    *drew = false;
    if (!s.draining) {
        const int r = avcodec_send_packet(s.decoder, nullptr);
        if (r < 0 && r != AVERROR_EOF)
            return codecErr;
        s.draining = true;
    }
    const int r = avcodec_receive_frame(s.decoder, s.frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
        return noErr;
    if (r < 0)
        return codecErr;
    const OSErr err = Draw(s, s.frame);
    av_frame_unref(s.frame);
    *drew = err == noErr;
    return err;
}

OSErr Feed(ImageSequenceRecord& s, Ptr data, long dataSize, bool* drew)
{
    if (dataSize < 0 || (dataSize > 0 && !data))
        return paramErr;
    if (s.draining) {
        // New data after a drain starts the decoder over (the stream goes on from a key frame).
        avcodec_flush_buffers(s.decoder);
        s.draining = false;
    }
    if (av_new_packet(s.packet, int(std::min<long>(dataSize, 1 << 30))) < 0)
        return memFullErr;
    if (dataSize)
        std::memcpy(s.packet->data, data, size_t(s.packet->size));
    s.packet->pts = s.frameTime != kICMNoFrameTime ? int64_t(s.frameTime) : AV_NOPTS_VALUE;
    int r = avcodec_send_packet(s.decoder, s.packet);
    bool drewAny = false;
    if (r == AVERROR(EAGAIN)) {
        // The decoder is full: take what it has, then send again.
        const OSErr err = DrawReady(s, &drewAny);
        if (err != noErr) {
            av_packet_unref(s.packet);
            return err;
        }
        r = avcodec_send_packet(s.decoder, s.packet);
    }
    av_packet_unref(s.packet);
    if (r < 0 && r != AVERROR_EOF)
        return codecErr;
    bool drewNow = false;
    const OSErr err = DrawReady(s, &drewNow);
    if (drew)
        *drew = drewAny || drewNow;
    return err;
}

OSErr Drain(ImageSequenceRecord& s)
{
    const int r = avcodec_send_packet(s.decoder, nullptr);
    if (r < 0 && r != AVERROR_EOF)
        return codecErr;
    return DrawReady(s, nullptr);
}

// Sets up the sequence's mapping of srcRect by matrix into the port.
OSErr Place(ImageSequenceRecord& s, const ImageDescription& id, const Rect* srcRect, const MatrixRecord* matrix,
            const Rect* dstRect)
{
    Rect src = srcRect ? *srcRect : Rect{0, 0, id.height, id.width};
    if (src.right <= src.left || src.bottom <= src.top)
        return paramErr;
    Rect dst = src;
    if (dstRect) {
        dst = *dstRect;
    } else if (matrix) {
        if (GetMatrixType(matrix) >= linearMatrixType)
            return paramErr;   // rotation, skew and perspective are not drawn
        TransformRect(matrix, &dst, nullptr);
    }
    if (dst.right <= dst.left || dst.bottom <= dst.top)
        return paramErr;
    s.scaleX = double(dst.right - dst.left) / (src.right - src.left);
    s.scaleY = double(dst.bottom - dst.top) / (src.bottom - src.top);
    if (id.width * s.scaleX > 2 * icm::kMaxPictureSide || id.height * s.scaleY > 2 * icm::kMaxPictureSide)
        return paramErr;
    s.source = src;
    s.originX = dst.left - src.left * s.scaleX;
    s.originY = dst.top - src.top * s.scaleY;
    s.clip = dst;
    return noErr;
}

// A decompressor's result as a status: its own error, codecErr for anything outside an OSErr's errors.
OSErr CodecStatus(ComponentResult r)
{
    if (r == noErr)
        return noErr;
    return r >= -32768 && r < 0 ? OSErr(r) : OSErr(codecErr);
}

// A registered decompressor that is not one of the built-in codecs: the one named, else the first of the
// description's type. Such a decompressor is sent Begin on an instance of its own (or on the instance the
// caller named); *taken is false when the built-in codecs decode instead.
OSErr BeginOther(ImageSequenceRecord& s, ImageDescriptionHandle desc, DecompressorComponent codec,
                 const ICMDecompressorBegin& begin, bool* taken)
{
    *taken = false;
    if (!desc || !IsHandleValid(Handle(desc)) || !*desc || GetHandleSize(Handle(desc)) < Size(kQTImageDescriptionSize))
        return noErr;   // the built-in set-up refuses it
    Component c = codec;
    if (!c) {
        ComponentDescription looking{decompressorComponentType, (**desc).cType, 0, 0, 0};
        c = FindNextComponent(nullptr, &looking);
    }
    ComponentDescription cd{};
    if (!c || icm::IsBuiltInCodec(c) || GetComponentInfo(c, &cd, nullptr, nullptr, nullptr) != noErr ||
        cd.componentType != decompressorComponentType)
        return noErr;
    ComponentInstance ci = nullptr;
    const OSErr opened = OpenAComponent(c, &ci);
    if (opened == noErr) {
        s.ownsCodec = true;
    } else if (opened == invalidComponentID) {
        ci = reinterpret_cast<ComponentInstance>(c);   // an instance (GetComponentInfo knew it)
    } else {
        return opened;
    }
    const ComponentResult r = CallComponent(ci, kICMDecompressorBeginSelect, &begin);
    if (r == badComponentSelector && !s.ownsCodec)
        return noErr;   // an instance of a built-in codec
    *taken = true;
    s.codec = ci;
    if (r != noErr) {
        s.ended = true;   // nothing began
        return r > 0 ? OSErr(noCodecErr) : CodecStatus(r);
    }
    return noErr;
}

OSErr Begin(ImageSequenceRecord& s, ImageDescriptionHandle desc, DecompressorComponent codec)
{
    const OSErr err = icm::OpenDecoder(desc, codec, &s.decoder);
    if (err != noErr)
        return err;
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    return s.packet && s.frame ? OSErr(noErr) : OSErr(memFullErr);
}

}   // namespace

OSErr DecompressSequenceBeginS(ImageSequence* seqID, ImageDescriptionHandle desc, Ptr, long, CGrafPtr port, GDHandle,
                               const Rect* srcRect, MatrixRecordPtr matrix, short mode, RgnHandle mask,
                               CodecFlags flags, CodecQ accuracy, DecompressorComponent codec)
{
    if (!seqID)
        return QTReportMoviesError(paramErr);
    *seqID = nullptr;
    if (!port) {
        CGrafPtr current;
        GetGWorld(&current, nullptr);
        port = current;
    }
    PixMapHandle pm = GetGWorldPixMap(port);
    if (!pm || PortFormat((**pm).pixelFormat) == AV_PIX_FMT_NONE)
        return QTReportMoviesError(paramErr);
    ImageSequenceRecord* s = nullptr;
    try {
        s = new ImageSequenceRecord;
    } catch (const std::bad_alloc&) {
        return QTReportMoviesError(memFullErr);
    }
    s->pixMap = pm;
    OSErr err = noErr;
    const ICMStillImageHooks* hooks = sStillHooks.load();
    if (desc && IsHandleValid(Handle(desc)) && *desc && GetHandleSize(Handle(desc)) >= Size(kQTImageDescriptionSize) &&
        hooks && hooks->decodesWhole && hooks->decompressImage && hooks->decodesWhole((**desc).cType)) {
        const UInt8* d = reinterpret_cast<const UInt8*>(*desc);
        s->wholeDesc.assign(d, d + GetHandleSize(Handle(desc)));
    } else {
        const ICMDecompressorBegin begin{desc, pm, srcRect, matrix, mode, mask, flags, accuracy};
        bool taken = false;
        err = BeginOther(*s, desc, codec, begin, &taken);
        if (err == noErr && !taken)
            err = Begin(*s, desc, codec);
    }
    if (err == noErr)
        err = Place(*s, **desc, srcRect, matrix, nullptr);
    if (err != noErr) {
        delete s;
        return QTReportMoviesError(err);
    }
    *seqID = s;
    return QTReportMoviesError(noErr);
}

OSErr DecompressSequenceFrameS(ImageSequence seqID, Ptr data, long dataSize, CodecFlags, CodecFlags* outFlags,
                               void* asyncCompletionProc)
{
    ImageSequenceRecord* s = Sequence(seqID);
    if (!s)
        return QTReportMoviesError(paramErr);
    if (asyncCompletionProc)
        return QTReportMoviesError(paramErr);
    if (!GetPixBaseAddr(s->pixMap))
        return QTReportMoviesError(paramErr);   // the world went away
    bool drew = false;
    OSErr err = noErr;
    if (!s->wholeDesc.empty()) {
        // Each frame is a whole image: its description says its size; nothing is ever held back.
        if (dataSize == 0) {
            if (outFlags)
                *outFlags = 0;
            return QTReportMoviesError(noErr);
        }
        if (!data || dataSize < 0)
            return QTReportMoviesError(paramErr);
        Handle desc = nullptr;
        if (PtrToHand(s->wholeDesc.data(), &desc, Size(s->wholeDesc.size())) != noErr)
            return QTReportMoviesError(memFullErr);
        (**reinterpret_cast<ImageDescriptionHandle>(desc)).dataSize = SInt32(std::min<long>(dataSize, 0x7FFFFFFF));
        err = sStillHooks.load()->decompressImage(data, reinterpret_cast<ImageDescriptionHandle>(desc), s->pixMap,
                                                  &s->source, &s->clip);
        DisposeHandle(desc);
        if (err == kICMHookPassed)
            err = noCodecErr;
        drew = err == noErr;
        if (drew)
            s->drawnTime = s->frameTime;
    } else if (s->codec) {
        CodecFlags out = 0;
        const ComponentResult r = CallComponent(s->codec, kICMDecompressorFrameSelect, data, dataSize, s->pixMap, &out);
        if (outFlags)
            *outFlags = r == noErr ? out : 0;
        if (r == noErr)
            s->drawnTime = s->frameTime;
        return QTReportMoviesError(CodecStatus(r));
    } else if (dataSize == 0) {
        err = DrawHeld(*s, &drew);
    } else {
        err = Feed(*s, data, dataSize, &drew);
    }
    if (outFlags)
        *outFlags = drew ? codecFlagUsedNewImageBuffer : 0;
    return QTReportMoviesError(err);
}

OSErr SetDSequenceFlags(ImageSequence seqID, SInt32 flags, SInt32 flagsMask)
{
    ImageSequenceRecord* s = Sequence(seqID);
    if (!s)
        return QTReportMoviesError(paramErr);
    s->flags = (s->flags & ~flagsMask) | (flags & flagsMask);
    if (s->codec) {
        const ComponentResult r = CallComponent(s->codec, kICMDecompressorFlagsSelect, flags, flagsMask);
        if (r != noErr && r != badComponentSelector)
            return QTReportMoviesError(CodecStatus(r));
    }
    return QTReportMoviesError(noErr);
}

OSErr CDSequenceEnd(ImageSequence seqID)
{
    ImageSequenceRecord* s = Sequence(seqID);
    if (!s)
        return QTReportMoviesError(paramErr);
    OSErr err = noErr;
    if (s->decoder && GetPixBaseAddr(s->pixMap))
        err = Drain(*s);
    if (s->codec && !s->ended) {
        s->ended = true;
        const ComponentResult r = CallComponent(s->codec, kICMDecompressorEndSelect);
        if (r != noErr && r != badComponentSelector)
            err = CodecStatus(r);
    }
    delete s;
    return QTReportMoviesError(err);
}

OSErr DecompressImage(Ptr data, ImageDescriptionHandle desc, PixMapHandle dst, const Rect* srcRect,
                      const Rect* dstRect, short mode, RgnHandle mask)
{
    if (!data || !desc || !dst || !IsHandleValid(Handle(desc)) || !*desc)
        return QTReportMoviesError(paramErr);
    if (!GetPixBaseAddr(dst))
        return QTReportMoviesError(paramErr);   // not the pixel map of a live world
    // Still images draw themselves, also into the indexed and grey worlds the decoders cannot.
    if (const ICMStillImageHooks* hooks = sStillHooks.load(); hooks && hooks->decompressImage) {
        const OSErr err = hooks->decompressImage(data, desc, dst, srcRect, dstRect);
        if (err != kICMHookPassed)
            return QTReportMoviesError(err);
    }
    if (PortFormat((**dst).pixelFormat) == AV_PIX_FMT_NONE)
        return QTReportMoviesError(paramErr);
    ImageSequenceRecord s;
    s.pixMap = dst;
    Rect bounds;
    GetPixBounds(dst, &bounds);
    const long size = (**desc).dataSize > 0 ? (**desc).dataSize : 0;
    // The source rectangle onto the destination one, for a decompressor that is not built in.
    const Rect whole{0, 0, (**desc).height, (**desc).width};
    MatrixRecord placed;
    RectMatrix(&placed, srcRect ? srcRect : &whole, dstRect ? dstRect : &bounds);
    const ICMDecompressorBegin begin{desc, dst, srcRect, &placed, mode, mask, 0, codecNormalQuality};
    bool taken = false;
    OSErr err = BeginOther(s, desc, nullptr, begin, &taken);
    if (taken) {
        if (err == noErr) {
            CodecFlags out = 0;
            const ComponentResult r = CallComponent(s.codec, kICMDecompressorFrameSelect, data, size, dst, &out);
            err = CodecStatus(r);
        }
        return QTReportMoviesError(err);
    }
    if (err == noErr)
        err = Begin(s, desc, nullptr);
    if (err == noErr)
        err = Place(s, **desc, srcRect, nullptr, dstRect ? dstRect : &bounds);
    if (err == noErr)
        err = size > 0 ? Feed(s, data, size, nullptr) : OSErr(paramErr);
    if (err == noErr)
        err = Drain(s);
    return QTReportMoviesError(err);
}

OSErr ICMSequenceFrameAt(ImageSequence seqID, Ptr data, long dataSize, TimeValue64 time, CodecFlags* outFlags)
{
    ImageSequenceRecord* s = Sequence(seqID);
    if (!s)
        return QTReportMoviesError(paramErr);
    s->frameTime = time;
    const OSErr err = DecompressSequenceFrameS(seqID, data, dataSize, 0, outFlags, nullptr);
    s->frameTime = kICMNoFrameTime;
    return err;
}

TimeValue64 ICMSequenceDrawnTime(ImageSequence seqID)
{
    const ImageSequenceRecord* s = Sequence(seqID);
    return s ? s->drawnTime : kICMNoFrameTime;
}

void ICMSetStillImageHooks(const ICMStillImageHooks* hooks) { sStillHooks.store(hooks); }
const ICMStillImageHooks* ICMGetStillImageHooks() { return sStillHooks.load(); }

OSErr ICMSequenceSetPlanarOutput(ImageSequence seqID, std::vector<UInt8>* planes, int width, int height)
{
    ImageSequenceRecord* s = Sequence(seqID);
    if (!s || !planes || !s->decoder || width <= 0 || height <= 0 || width > 2 * icm::kMaxPictureSide ||
        height > 2 * icm::kMaxPictureSide)
        return paramErr;
    s->planes = planes;
    s->planesWidth = width;
    s->planesHeight = height;
    return noErr;
}
