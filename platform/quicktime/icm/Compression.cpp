// Still-image compression. 'raw ' is written here (rows of 32-bit A R G B or 24-bit R G B, unpadded), as
// are the 4:2:2 types; 'avc1' (libx264), 'mp4v' and DV go through libavcodec. Every encoder's output is
// checked against the bound GetMaxCompressionSize announces before a byte of it is copied out.

#include "AnnexB.h"
#include "ImageCodecs.h"
#include "SlackScale.h"
#include "StillImageHooks.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include "platform/quicktime/private/MoviesErrors.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// AV_PIX_FMT_NONE doubles as the refusal: Area rejects a pixel map whose format is not listed
// here.
AVPixelFormat WorldFormat(OSType format)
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

// How each compressed type is made.
enum class Kind { Raw, Packed422, H264, Mpeg4, DV };

// TargetOf fills this in; Bound, Convert and Encode all work from it. Its size can exceed the
// source area by a padding column or row, and for DV it is unrelated to the area.
struct Target {
    Kind kind;
    AVPixelFormat format;   // what the encoder or the packer takes
    int width, height;      // the coded picture
};

// The part of the pixel map that is compressed; false when it is empty or the map is not a live world's.
bool Area(PixMapHandle src, const Rect* srcRect, Rect& area)
{
    if (!GetPixBaseAddr(src) || WorldFormat((**src).pixelFormat) == AV_PIX_FMT_NONE)
        return false;
    Rect bounds;
    GetPixBounds(src, &bounds);
    // A rectangle reaching outside the pixel map is clipped, not refused: with bounds 0 to 100, a
    // request for 90 to 120 becomes 90 to 100. One that lies wholly outside ends up with right <=
    // left or bottom <= top and fails the test below. Convert relies on this clipping when it
    // computes addresses.
    area = srcRect ? *srcRect : bounds;
    area.left = std::max(area.left, bounds.left);
    area.top = std::max(area.top, bounds.top);
    area.right = std::min(area.right, bounds.right);
    area.bottom = std::min(area.bottom, bounds.bottom);
    return area.right > area.left && area.bottom > area.top &&
           area.right - area.left <= icm::kMaxPictureSide && area.bottom - area.top <= icm::kMaxPictureSide;
}

// Only a 24-bit RGB world is stored at 24 bits; the other accepted formats, 16-bit and 4:2:2
// included, are widened to 32-bit ARGB.
int RawDepth(PixMapHandle src) { return (**src).pixelFormat == k24RGBPixelFormat ? 24 : 32; }

// The compressed picture for the area; false for a type we do not compress.
bool TargetOf(CodecType type, PixMapHandle src, const Rect& area, Target& t)
{
    // A 5 by 3 area becomes 6 by 4 for 'avc1' and 6 by 3 for '2vuy', whose chroma is shared only
    // along a row; 'raw ' keeps 5 by 3.
    const int w = area.right - area.left, h = area.bottom - area.top;
    // 4:2:0 and 4:2:2 pictures are coded at even sizes, the last column and row repeated.
    const int evenW = w + (w & 1), evenH = h + (h & 1);
    switch (type) {
    case FourCC("raw "):
        t = {Kind::Raw, RawDepth(src) == 24 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_ARGB, w, h};
        return true;
    case FourCC("2vuy"): t = {Kind::Packed422, AV_PIX_FMT_UYVY422, evenW, h}; return true;
    // Both types are packed in the same byte order here. CompressImage turns the chroma of 'yuv2'
    // signed afterwards.
    case FourCC("yuvs"):
    case FourCC("yuv2"): t = {Kind::Packed422, AV_PIX_FMT_YUYV422, evenW, h}; return true;
    case FourCC("avc1"): t = {Kind::H264, AV_PIX_FMT_YUV420P, evenW, evenH}; return true;
    case FourCC("mp4v"): t = {Kind::Mpeg4, AV_PIX_FMT_YUV420P, evenW, evenH}; return true;
    // DV frames have one size: the picture is scaled to it.
    case FourCC("dvc "): t = {Kind::DV, AV_PIX_FMT_YUV411P, 720, 480}; return true;
    case FourCC("dvcp"): t = {Kind::DV, AV_PIX_FMT_YUV420P, 720, 576}; return true;
    default: return false;
    }
}

// GetMaxCompressionSize announces this value and CompressImage checks its result against it, so
// both must derive the target in the same way. A 20 by 18 H.264 picture covers 2 by 2 macroblocks:
// 4 * 1536 + 16384 = 22528 bytes.
long Bound(const Target& t)
{
    const long macroblocks = long((t.width + 15) / 16) * ((t.height + 15) / 16);
    switch (t.kind) {
    case Kind::Raw: return long(t.width) * (t.format == AV_PIX_FMT_RGB24 ? 3 : 4) * t.height;
    case Kind::Packed422: return long(t.width) * 2 * t.height;
    // Four times the 4:2:0 samples: more than any intra macroblock can take, escapes included.
    case Kind::H264: return macroblocks * 1536 + 16384;
    case Kind::Mpeg4: return macroblocks * 1536 + 4096;
    // DV frames have a fixed size for each line standard, so nothing is estimated here.
    case Kind::DV: return t.height == 480 ? 120000 : 144000;
    }
    return 0;
}

// The encoder's type: the type itself, or the compressor's when one was named.
OSErr FindCompressorOf(CodecType cType, CompressorComponent codec)
{
    // With a named component its own description is used, otherwise that of the first compressor
    // found for the type.
    ComponentDescription cd{};
    if (codec) {
        if (GetComponentInfo(codec, &cd, nullptr, nullptr, nullptr) != noErr)
            return noCodecErr;
    } else {
        ComponentDescription looking{compressorComponentType, cType, 0, 0, 0};
        const Component found = FindNextComponent(nullptr, &looking);
        if (!found || GetComponentInfo(found, &cd, nullptr, nullptr, nullptr) != noErr)
            return noCodecErr;
    }
    // A named component must really be a compressor of this type. Being registered is not enough
    // either: its subtype and manufacturer must also be known to icm::FindCompressor.
    if (cd.componentType != compressorComponentType || cd.componentSubType != cType ||
        !icm::FindCompressor(cd.componentSubType, cd.componentManufacturer))
        return noCodecErr;
    return noErr;
}

// Converts the area of src into planes of the target format and size (scaled for DV, else edge-padded);
// padded planes (a frame's) have room behind their rows.
bool Convert(PixMapHandle src, const Rect& area, const Target& t, uint8_t* const planes[4], const int strides[4],
             bool padded)
{
    Rect bounds;
    GetPixBounds(src, &bounds);
    const AVPixelFormat from = WorldFormat((**src).pixelFormat);
    const int w = area.right - area.left, h = area.bottom - area.top;
    const int left = area.left - bounds.left;
    // An area starting at an odd distance from the map's left edge would begin in the middle of a
    // pair, with its luma and chroma bytes swapped in meaning.
    if ((from == AV_PIX_FMT_UYVY422 || from == AV_PIX_FMT_YUYV422) && (left & 1))
        return false;   // 4:2:2 pairs cannot be split
    // The bounds need not start at 0, so offsets are taken relative to them: with bounds.left 10
    // and area.left 14, a 32-bit world is entered 16 bytes into the row.
    const SInt32 rowBytes = GetPixRowBytes(src);
    const UInt8* first = reinterpret_cast<const UInt8*>(GetPixBaseAddr(src)) +
                         ptrdiff_t(area.top - bounds.top) * rowBytes + ptrdiff_t(left) * ((**src).pixelSize / 8);
    const bool scaled = t.kind == Kind::DV;
    // Except for DV the converter writes only the area's own size; a padding column or row is
    // filled in further down.
    const int outW = scaled ? t.width : w, outH = scaled ? t.height : h;
    // Source and destination rows can have different strides, so even an identical layout is
    // copied row by row.
    if (from == t.format && !scaled) {
        const int bpp = (**src).pixelSize / 8;
        for (int y = 0; y < h; ++y)
            std::memcpy(planes[0] + ptrdiff_t(y) * strides[0], first + ptrdiff_t(y) * rowBytes, size_t(w) * bpp);
    } else {
        SwsContext* sws = sws_getContext(w, h, from, outW, outH, t.format, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                                         nullptr, nullptr);
        if (!sws)
            return false;
        // The world's last row ends its memory.
        const uint8_t* in[4] = {first};
        const int inStride[4] = {int(rowBytes)};
        // Encode's frame has spare room behind its rows, while the tightly packed buffer of
        // CompressImage has none; the flag passes that difference on.
        const int rows = icm::ScaleWithSlack(sws, in, inStride, planes, strides,
                                             padded ? unsigned(icm::kScaleDestinationPadded) : 0u);
        sws_freeContext(sws);
        if (rows < 0)
            return false;
    }
    // The scaler has already filled the whole DV frame, so there is nothing to pad.
    if (scaled)
        return true;
    // Edge padding of odd sizes: the luma of a 4:2:0 picture, and the last row of everything.
    if (t.format == AV_PIX_FMT_YUV420P && t.width > w)
        for (int y = 0; y < h; ++y)
            planes[0][ptrdiff_t(y) * strides[0] + w] = planes[0][ptrdiff_t(y) * strides[0] + w - 1];
    // This follows the column padding so that the repeated row carries its corner pixel along. The
    // chroma planes need no such step, as their sizes are rounded up: 3 luma rows already have 2
    // chroma rows, the same as 4.
    if (t.height > h)
        std::memcpy(planes[0] + ptrdiff_t(h) * strides[0], planes[0] + ptrdiff_t(h - 1) * strides[0],
                    size_t(strides[0]));
    if (t.kind == Kind::Packed422 && t.width > w) {
        // The unpaired last pixel: its pair partner repeats it (the chroma of the pair is already shared).
        for (int y = 0; y < h; ++y) {
            // The last pair starts two pixels before the padded width, at two bytes a pixel. Luma
            // sits at bytes 1 and 3 in UYVY and at 0 and 2 in YUYV.
            UInt8* pair = planes[0] + ptrdiff_t(y) * strides[0] + ptrdiff_t(t.width - 2) * 2;
            if (t.format == AV_PIX_FMT_UYVY422)
                pair[3] = pair[1];
            else
                pair[2] = pair[0];
        }
    }
    return true;
}

// One picture through a libavcodec encoder: its packet and the configuration it announces.
OSErr Encode(const Target& t, CodecQ quality, PixMapHandle src, const Rect& area, std::vector<UInt8>& packet,
             std::vector<UInt8>& config)
{
    const AVCodec* codec = t.kind == Kind::H264   ? avcodec_find_encoder_by_name("libx264")
                           : t.kind == Kind::Mpeg4 ? avcodec_find_encoder(AV_CODEC_ID_MPEG4)
                                                   : avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
    if (!codec)
        return noCodecErr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    // This value covers the three allocations and the frame buffer further down. All exits after
    // this point go through done, where the free functions accept null pointers. Locals added
    // between here and that label need their own block, because a goto may not jump past an
    // initialised variable into its scope.
    OSErr err = memFullErr;
    if (!ctx || !frame || !pkt)
        goto done;
    ctx->width = t.width;
    ctx->height = t.height;
    ctx->pix_fmt = t.format;
    // For DV the rate must agree with the frame height: 30000/1001 for 480 lines, 25 for 576. A
    // single picture of the other kinds merely needs some valid time base.
    ctx->time_base = t.kind == Kind::DV ? (t.height == 480 ? AVRational{1001, 30000} : AVRational{1, 25})
                                        : AVRational{1, 25};
    ctx->framerate = av_inv_q(ctx->time_base);
    // A single intra picture is wanted, so there is no prediction between frames and no
    // reordering.
    ctx->gop_size = 1;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->color_range = AVCOL_RANGE_MPEG;
    if (t.kind == Kind::H264) {
        // The global header flag moves the parameter sets into extradata. CompressImage builds the
        // 'avcC' atom from there, and MakeAvcC fails when it finds none.
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Quality 0 (minimum) to 1024 (lossless) onto the constant rate factor 38 .. 0.
        const double crf = 38.0 - 38.0 * std::min<CodecQ>(quality, codecLosslessQuality) / double(codecLosslessQuality);
        // A quality of 512 gives 38 - 19 = 19. Values above lossless are clamped, so the factor
        // cannot become negative.
        av_opt_set_double(ctx->priv_data, "crf", crf, 0);
    } else if (t.kind == Kind::Mpeg4) {
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_QSCALE;
        // Integer arithmetic maps the quality onto the quantiser scale 31 (coarsest) to 1
        // (finest). With codecMaxQuality at 1023, a quality of 512 gives 30 * 512 / 1023 = 15 and
        // so 16. Lossless is clamped to the maximum, since 1 is the lowest scale.
        const int qscale = 31 - int(30 * std::min<CodecQ>(quality, codecMaxQuality) / codecMaxQuality);
        ctx->global_quality = qscale * FF_QP2LAMBDA;
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        err = codecErr;
        goto done;
    }
    frame->format = t.format;
    frame->width = t.width;
    frame->height = t.height;
    if (av_frame_get_buffer(frame, 0) < 0)
        goto done;
    // The frame needs its buffers by now, because Convert writes straight into its planes.
    if (!Convert(src, area, t, frame->data, frame->linesize, true)) {
        err = paramErr;
        goto done;
    }
    frame->pts = 0;
    // With the fixed quantiser flag set, the MPEG-4 encoder takes the scale from the frame, not
    // just from the context.
    frame->quality = ctx->global_quality;
    frame->pict_type = AV_PICTURE_TYPE_I;
    err = codecErr;
    // The null frame that follows the picture starts draining. Without it an encoder that looks
    // ahead may hold the picture back and ask for more input.
    if (avcodec_send_frame(ctx, frame) < 0 || avcodec_send_frame(ctx, nullptr) < 0)
        goto done;
    if (avcodec_receive_packet(ctx, pkt) < 0)
        goto done;
    // Packet and extradata belong to objects freed at done, so both are copied out first. An
    // encoder that announces no configuration leaves config empty.
    packet.assign(pkt->data, pkt->data + pkt->size);
    config.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    err = noErr;
done:
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return err;
}

// The size field counts its own eight header bytes: a payload of 20 bytes gives 28. The type must
// supply at least four characters.
void AppendAtom(std::vector<UInt8>& v, const char* type, const std::vector<UInt8>& payload)
{
    AppendBE32(v, 8 + payload.size());
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), payload.begin(), payload.end());
}

}   // namespace

// Builds the descriptors from the inside out, because each one states the length of its body: vol
// goes into tag 5, that into tag 4, and that with tag 6 into tag 3. Four zero bytes of version and
// flags come first.
std::vector<UInt8> icm::Mpeg4VisualEsds(const std::vector<UInt8>& vol)
{
    auto descriptor = [](UInt8 tag, const std::vector<UInt8>& body) {
        std::vector<UInt8> d{tag};
        // The length is written in the four-byte form whatever its value, seven bits a byte with
        // the top bit set on all but the last: 300 becomes 80 80 82 2C.
        for (int shift = 21; shift > 0; shift -= 7)
            d.push_back(UInt8(0x80 | ((body.size() >> shift) & 0x7F)));
        d.push_back(UInt8(body.size() & 0x7F));
        d.insert(d.end(), body.begin(), body.end());
        return d;
    };
    std::vector<UInt8> dcd{0x20, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};   // visual, ISO 14496-2
    const std::vector<UInt8> dsi = descriptor(5, vol);
    dcd.insert(dcd.end(), dsi.begin(), dsi.end());
    std::vector<UInt8> es{0, 1, 0};
    const std::vector<UInt8> d = descriptor(4, dcd);
    es.insert(es.end(), d.begin(), d.end());
    const std::vector<UInt8> sl = descriptor(6, {2});
    es.insert(es.end(), sl.begin(), sl.end());
    std::vector<UInt8> out{0, 0, 0, 0};
    const std::vector<UInt8> e = descriptor(3, es);
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

OSErr GetMaxCompressionSize(PixMapHandle src, const Rect* srcRect, short, CodecQ quality, CodecType cType,
                            CompressorComponent codec, long* size)
{
    if (!size)
        return QTReportMoviesError(paramErr);
    *size = 0;
    // An installed hook is asked first, and any result but kICMHookPassed is final. The built-in
    // answer below does not depend on the quality; only the hook receives it.
    if (const ICMStillImageHooks* hooks = ICMGetStillImageHooks(); hooks && hooks->maxCompressionSize) {
        const OSErr err = hooks->maxCompressionSize(src, srcRect, quality, cType, codec, size);
        if (err != kICMHookPassed)
            return QTReportMoviesError(err);
    }
    Rect area;
    if (!Area(src, srcRect, area))
        return QTReportMoviesError(paramErr);
    Target t;
    if (FindCompressorOf(cType, codec) != noErr || !TargetOf(cType, src, area, t))
        return QTReportMoviesError(noCodecErr);
    *size = Bound(t);
    return QTReportMoviesError(noErr);
}

// The call has no parameter for the size of data, so the caller must provide at least what
// GetMaxCompressionSize reports for the same picture and type. The built-in path assembles
// everything in its own vectors and writes to data only after the last check, so an error there
// leaves the buffer untouched.
OSErr CompressImage(PixMapHandle src, const Rect* srcRect, CodecQ quality, CodecType cType,
                    ImageDescriptionHandle desc, Ptr data)
{
    if (const ICMStillImageHooks* hooks = ICMGetStillImageHooks(); hooks && hooks->compressImage) {
        const OSErr err = hooks->compressImage(src, srcRect, quality, cType, desc, data);
        if (err != kICMHookPassed)
            return QTReportMoviesError(err);
    }
    Rect area;
    if (!data || !desc || !IsHandleValid(Handle(desc)) || !Area(src, srcRect, area))
        return QTReportMoviesError(paramErr);
    Target t;
    if (FindCompressorOf(cType, nullptr) != noErr || !TargetOf(cType, src, area, t))
        return QTReportMoviesError(noCodecErr);
    const long bound = Bound(t);
    std::vector<UInt8> out, extensions;
    if (t.kind == Kind::Raw || t.kind == Kind::Packed422) {
        // Rows are packed without padding: a 4:2:2 picture 6 pixels wide takes 12 bytes a row.
        const int rowBytes = t.width * (t.kind == Kind::Raw ? (t.format == AV_PIX_FMT_RGB24 ? 3 : 4) : 2);
        out.resize(size_t(rowBytes) * t.height);
        uint8_t* planes[4] = {out.data()};
        const int strides[4] = {rowBytes};
        if (!Convert(src, area, t, planes, strides, false))
            return QTReportMoviesError(paramErr);
        // In this byte order the odd bytes are chroma. Flipping the top bit moves the neutral
        // value from 0x80 to 0, and 0x90 becomes 16.
        if (cType == FourCC("yuv2"))
            for (size_t i = 1; i < out.size(); i += 2)
                out[i] ^= 0x80;   // signed chroma
    } else {
        std::vector<UInt8> packet, config;
        if (OSErr err = Encode(t, quality, src, area, packet, config))
            return QTReportMoviesError(err);
        // The encoder emits start codes, but the 'avcC' atom promises four-byte lengths, so the
        // packet is reframed to match.
        if (t.kind == Kind::H264) {
            icm::AppendLengthPrefixed(packet.data(), packet.size(), out);
            std::vector<UInt8> avcc;
            if (!icm::MakeAvcC(config.data(), config.size(), avcc))
                return QTReportMoviesError(codecErr);
            AppendAtom(extensions, "avcC", avcc);
        } else {
            out = std::move(packet);
            // DV frames describe themselves and get no extension atom.
            if (t.kind == Kind::Mpeg4)
                AppendAtom(extensions, "esds", icm::Mpeg4VisualEsds(config));
        }
    }
    if (out.size() > size_t(bound))
        return QTReportMoviesError(codecSpoolErr);
    // Resizing may move the block, so the handle is dereferenced only afterwards. The extension
    // atoms need their space before they are copied in at the end.
    SetHandleSize(Handle(desc), Size(kQTImageDescriptionSize + extensions.size()));
    if (MemError() != noErr)
        return QTReportMoviesError(memFullErr);
    std::memcpy(data, out.data(), out.size());
    ImageDescription& id = **desc;
    std::memset(&id, 0, sizeof id);
    // The size covers the fixed fields and the atoms behind them, so a reader can tell from it
    // whether extensions follow.
    id.idSize = SInt32(kQTImageDescriptionSize + extensions.size());
    id.cType = cType;
    id.version = 1;
    id.vendor = SInt32(FourCC("appl"));
    id.spatialQuality = quality;
    // This is the coded size, not that of the requested area: a 5 by 3 area compressed as 'avc1'
    // is described as 6 by 4.
    id.width = SInt16(t.width);
    id.height = SInt16(t.height);
    // Resolutions are 16.16 fixed point, hence the shift for 72 dpi.
    id.hRes = id.vRes = 72 << 16;
    id.dataSize = SInt32(out.size());
    id.frameCount = 1;
    std::string name = icm::FindCompressor(cType, FourCC("appl"))->name;
    // Cuts the suffix by length without comparing it, so the compressor's name has to end in
    // exactly this word.
    name.resize(name.size() - std::strlen(" Compressor"));
    if (cType == FourCC("raw "))
        name = "None";
    // The name field is a 32-byte Pascal string: one length byte and up to 31 characters.
    name.resize(std::min<size_t>(name.size(), 31));
    id.name[0] = UInt8(name.size());
    std::memcpy(id.name + 1, name.data(), name.size());
    // For 'raw ' the depth tells a reader whether rows hold three or four bytes a pixel, so it
    // must agree with the format TargetOf chose.
    id.depth = SInt16(t.kind == Kind::Raw ? RawDepth(src) : 24);
    id.clutID = -1;
    if (!extensions.empty())
        std::memcpy(reinterpret_cast<UInt8*>(*desc) + kQTImageDescriptionSize, extensions.data(), extensions.size());
    return QTReportMoviesError(noErr);
}
