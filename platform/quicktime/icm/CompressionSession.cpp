// Compression sessions over libx264 ('avc1') and libavcodec's MPEG-4 Part 2 encoder ('mp4v'): options kept
// by id, the ones the encoder honours applied at creation, pictures from CoreVideo buffers converted to
// 4:2:0 and encoded with global headers; every packet becomes a counted encoded frame ('avc1': 4-byte
// length-prefixed NAL units), handed to the client inside the call.

#include "AnnexB.h"
#include "ImageCodecs.h"
#include "SlackScale.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>
#include <CoreVideo/CVPixelBuffer.h>
#include <QuickTime/QTAtomContainers.h>

#include "platform/corefoundation/CFInternal.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr CFTypeID kTypeOptions = 130;
constexpr CFTypeID kTypeSession = 131;
constexpr CFTypeID kTypeEncodedFrame = 132;

// The compressor settings read out of a 'cost' container.
const OSType kSettingKeys[] = {kH264CompressorSetting_Profile,           kH264CompressorSetting_Level,
                               kH264CompressorSetting_AspectRatioIdc,    kH264CompressorSetting_SampleAspectWidth,
                               kH264CompressorSetting_SampleAspectHeight, kH264CompressorSetting_BFrames};

}   // namespace

struct OpaqueICMCompressionSessionOptions : cf::CFObject {
    OpaqueICMCompressionSessionOptions() : CFObject(kTypeOptions) {}
    std::u16string Description() const override { return cf::Ascii("<ICMCompressionSessionOptions>"); }

    bool allowTemporal = false;
    bool allowReordering = false;
    bool durationsNeeded = false;
    SInt32 maxKeyFrameInterval = 0;
    std::map<OSType, std::vector<UInt8>> properties;   // 'icso' values by id
    std::map<OSType, UInt32> settings;                 // from 'cost'
};

struct OpaqueICMEncodedFrame : cf::CFObject {
    OpaqueICMEncodedFrame() : CFObject(kTypeEncodedFrame) {}
    ~OpaqueICMEncodedFrame() override;
    std::u16string Description() const override { return cf::Ascii("<ICMEncodedFrame>"); }

    std::vector<UInt8> data;
    ICMFrameType type = kICMFrameType_Unknown;
    TimeValue64 display = 0, decode = 0, duration = 0;
    ICMValidTimeFlags valid = 0;
    bool droppable = false;
    ICMCompressionSessionRef session = nullptr;   // retained: its description outlives the frame
};

struct OpaqueICMCompressionSession : cf::CFObject {
    OpaqueICMCompressionSession() : CFObject(kTypeSession) {}
    ~OpaqueICMCompressionSession() override
    {
        avcodec_free_context(&encoder);
        av_frame_free(&picture);
        av_packet_free(&packet);
        sws_freeContext(sws);
        if (pool)
            CVPixelBufferPoolRelease(pool);
        if (description)
            DisposeHandle(Handle(description));
    }
    std::u16string Description() const override { return cf::Ascii("<ICMCompressionSession>"); }

    std::recursive_mutex lock;   // the callback may call back into the session
    CodecType codecType = 0;
    int width = 0, height = 0;
    TimeScale timescale = 0;
    // 'mp4v': the stream's time base holds at most 16 bits, so the encoder counts in ticks of
    // timescale / tickDivisor; display times are given back exactly through this table.
    int tickDivisor = 1;
    std::map<int64_t, TimeValue64> displayOfTick;
    int64_t lastTick = INT64_MIN;
    OpaqueICMCompressionSessionOptions options;   // a copy taken at creation
    ICMEncodedFrameOutputRecord output{};
    CVPixelBufferPoolRef pool = nullptr;
    AVCodecContext* encoder = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    OSType swsFormat = 0;
    bool drained = false;
    TimeValue64 nextDisplay = 0;
    TimeValue64 lastDuration = 0;
    std::map<TimeValue64, TimeValue64> durations;   // by display time, until the frame comes out
    ImageDescriptionHandle description = nullptr;
};

OpaqueICMEncodedFrame::~OpaqueICMEncodedFrame()
{
    if (session)
        CFRelease(session);
}

namespace {

OpaqueICMCompressionSessionOptions* Options(ICMCompressionSessionOptionsRef ref)
{
    return const_cast<OpaqueICMCompressionSessionOptions*>(
        cf::As<OpaqueICMCompressionSessionOptions>(ref, kTypeOptions));
}

OpaqueICMCompressionSession* Session(ICMCompressionSessionRef ref)
{
    return const_cast<OpaqueICMCompressionSession*>(cf::As<OpaqueICMCompressionSession>(ref, kTypeSession));
}

OpaqueICMEncodedFrame* Frame(ICMEncodedFrameRef ref)
{
    return const_cast<OpaqueICMEncodedFrame*>(cf::As<OpaqueICMEncodedFrame>(ref, kTypeEncodedFrame));
}

// The stored value of a 4-byte property, or fallback.
SInt32 Int(const OpaqueICMCompressionSessionOptions& o, OSType id, SInt32 fallback)
{
    const auto it = o.properties.find(id);
    if (it == o.properties.end() || it->second.size() != 4)
        return fallback;
    SInt32 v;
    std::memcpy(&v, it->second.data(), 4);
    return v;
}

UInt32 Setting(const OpaqueICMCompressionSessionOptions& o, OSType key, UInt32 fallback)
{
    const auto it = o.settings.find(key);
    return it == o.settings.end() ? fallback : it->second;
}

// The size a property's value must have; 0 for one of any size.
size_t PropertySize(OSType id)
{
    switch (id) {
    case kICMCompressionSessionOptionsPropertyID_PreferredSyncFrameInterval:
    case kICMCompressionSessionOptionsPropertyID_Depth:
    case kICMCompressionSessionOptionsPropertyID_Quality:
    case kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate:
    case kICMCompressionSessionOptionsPropertyID_AverageDataRate:
    case kICMCompressionSessionOptionsPropertyID_ReorderWindow: return 4;
    case kICMCompressionSessionOptionsPropertyID_AllowFrameTimeChanges: return 1;
    case kICMCompressionSessionOptionsPropertyID_CompressorSettings: return sizeof(QTAtomContainer);
    case kICMCompressionSessionOptionsPropertyID_CompressorComponent: return sizeof(Component);
    default: return 0;
    }
}

constexpr size_t kMaxPropertySize = 4096;

// The x264 profile of the settings' profile value.
const char* ProfileName(UInt32 profile)
{
    switch (profile) {
    case 1: return "baseline";
    case 2: return "main";
    case 3: return "high";
    default: return nullptr;
    }
}

bool IsMpeg4(const OpaqueICMCompressionSession& s) { return s.codecType == FourCC("mp4v"); }

// The session's image description from the encoder's parameter sets.
OSStatus MakeDescription(OpaqueICMCompressionSession& s)
{
    std::vector<UInt8> config;
    if (IsMpeg4(s)) {
        if (s.encoder->extradata_size <= 0)
            return codecErr;
        config = icm::Mpeg4VisualEsds(
            std::vector<UInt8>(s.encoder->extradata, s.encoder->extradata + s.encoder->extradata_size));
    } else if (!icm::MakeAvcC(s.encoder->extradata, size_t(s.encoder->extradata_size), config)) {
        return codecErr;
    }
    std::vector<UInt8> ext;
    AppendBE32(ext, 8 + config.size());
    ext.insert(ext.end(), IsMpeg4(s) ? std::initializer_list<UInt8>{'e', 's', 'd', 's'}
                                     : std::initializer_list<UInt8>{'a', 'v', 'c', 'C'});
    ext.insert(ext.end(), config.begin(), config.end());
    const AVRational sar = s.encoder->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) {
        AppendBE32(ext, 16);
        ext.insert(ext.end(), {'p', 'a', 's', 'p'});
        AppendBE32(ext, size_t(sar.num));
        AppendBE32(ext, size_t(sar.den));
    }
    const Size total = Size(kQTImageDescriptionSize + ext.size());
    Handle h = NewHandleClear(total);
    if (!h)
        return memFullErr;
    ImageDescription& id = *reinterpret_cast<ImageDescription*>(*h);
    id.idSize = SInt32(total);
    id.cType = s.codecType;
    id.version = 1;
    id.vendor = SInt32(FourCC("appl"));
    id.spatialQuality = CodecQ(Int(s.options, kICMCompressionSessionOptionsPropertyID_Quality, codecNormalQuality));
    id.temporalQuality = id.spatialQuality;
    id.width = SInt16(s.width);
    id.height = SInt16(s.height);
    id.hRes = id.vRes = 72 << 16;
    id.frameCount = 1;
    const std::string name = IsMpeg4(s) ? "MPEG-4 Video" : "H.264";
    id.name[0] = UInt8(name.size());
    std::memcpy(id.name + 1, name.data(), name.size());
    id.depth = 24;
    id.clutID = -1;
    std::memcpy(*h + kQTImageDescriptionSize, ext.data(), ext.size());
    if (s.description)
        DisposeHandle(Handle(s.description));
    s.description = reinterpret_cast<ImageDescriptionHandle>(h);
    return noErr;
}

// The key-frame interval: the maximum, or 'psfr' when the maximum is unbounded; 1 without temporal
// compression; 0 leaves it to the encoder.
int KeyFrameInterval(const OpaqueICMCompressionSessionOptions& o)
{
    int interval = o.maxKeyFrameInterval;
    if (interval == INT_MAX || interval <= 0)
        interval = Int(o, kICMCompressionSessionOptionsPropertyID_PreferredSyncFrameInterval, 0);
    if (!o.allowTemporal)
        interval = 1;
    return interval;
}

// An encoder context for the session's pictures: its size, 4:2:0 in the video range of BT.601, the
// parameter sets kept out of the stream (they go into the description).
AVCodecContext* NewPictureEncoder(const AVCodec* codec, const OpaqueICMCompressionSession& s, int ticksPerSecond)
{
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return nullptr;
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, ticksPerSecond};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->color_range = AVCOL_RANGE_MPEG;
    return ctx;
}

// Opens the configured context as the session's encoder and describes what it makes.
OSStatus StartEncoder(OpaqueICMCompressionSession& s, AVCodecContext* ctx, const AVCodec* codec)
{
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return codecErr;
    }
    s.encoder = ctx;
    s.drained = false;
    return MakeDescription(s);
}

// MPEG-4 Part 2 in its Simple Profile: no B frames, no quarter-pel, no global motion.
OSStatus OpenMpeg4(OpaqueICMCompressionSession& s)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec)
        return noCodecErr;
    s.tickDivisor = (s.timescale + 65534) / 65535;
    AVCodecContext* ctx = NewPictureEncoder(codec, s, s.timescale / s.tickDivisor);
    if (!ctx)
        return memFullErr;
    const OpaqueICMCompressionSessionOptions& o = s.options;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    const Fixed rate = Int(o, kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, 0);
    if (rate > 0)
        ctx->framerate = av_d2q(rate / 65536.0, 1 << 16);
    const int interval = KeyFrameInterval(o);
    if (interval > 0)
        ctx->gop_size = interval;
    const SInt32 bytesPerSecond = Int(o, kICMCompressionSessionOptionsPropertyID_AverageDataRate, 0);
    if (bytesPerSecond > 0) {
        ctx->bit_rate = int64_t(bytesPerSecond) * 8;
        ctx->bit_rate_tolerance = int(std::min<int64_t>(ctx->bit_rate, INT_MAX));
    } else {
        // Quality 0 (minimum) to maximum onto the quantiser scale 31 .. 1.
        const CodecQ q = std::min<CodecQ>(
            CodecQ(Int(o, kICMCompressionSessionOptionsPropertyID_Quality, codecNormalQuality)), codecMaxQuality);
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ctx->global_quality = (31 - int(30 * q / codecMaxQuality)) * FF_QP2LAMBDA;
    }
    s.displayOfTick.clear();
    s.lastTick = INT64_MIN;
    return StartEncoder(s, ctx, codec);
}

// The sample aspect of 'spar' (an aspect_ratio_idc), else of 'arwd'/'arht'; 0:1 when none is asked.
AVRational SampleAspect(const OpaqueICMCompressionSessionOptions& o)
{
    // Width:height of aspect_ratio_idc 1 to 16.
    static constexpr int kTable[17][2] = {{0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                          {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                          {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
    const UInt32 idc = Setting(o, kH264CompressorSetting_AspectRatioIdc, 255);
    if (idc >= 1 && idc <= 16)
        return AVRational{kTable[idc][0], kTable[idc][1]};
    const UInt32 sarW = Setting(o, kH264CompressorSetting_SampleAspectWidth, 0);
    const UInt32 sarH = Setting(o, kH264CompressorSetting_SampleAspectHeight, 0);
    if (idc == 255 && sarW > 0 && sarH > 0 && sarW <= 65535 && sarH <= 65535)
        return AVRational{int(sarW), int(sarH)};
    return AVRational{0, 1};
}

OSStatus OpenH264(OpaqueICMCompressionSession& s)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        return noCodecErr;
    AVCodecContext* ctx = NewPictureEncoder(codec, s, s.timescale);
    if (!ctx)
        return memFullErr;
    const OpaqueICMCompressionSessionOptions& o = s.options;
    const Fixed rate = Int(o, kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, 0);
    if (rate > 0)
        ctx->framerate = av_d2q(rate / 65536.0, 1 << 20);
    const int interval = KeyFrameInterval(o);
    if (interval > 0) {
        ctx->gop_size = interval;
        ctx->keyint_min = interval;
    }
    int bFrames = 0;
    if (o.allowReordering && o.allowTemporal && interval != 1 && interval != 2) {
        const UInt32 count = Setting(o, kH264CompressorSetting_BFrames, 0);
        const SInt32 window = Int(o, kICMCompressionSessionOptionsPropertyID_ReorderWindow, 0);
        bFrames = count > 0 ? int(std::min<UInt32>(count, 16)) : window > 0 ? std::min(window, 16) : 2;
    }
    ctx->max_b_frames = bFrames;
    // Key frames only at the interval, and a short pipeline: a frame comes out a few pictures after it went in
    // (clients hold only a few frames at a time), so no look-ahead beyond the B frames and no frame threads.
    // B frames in a fixed pattern: their count is what the client asked for, not a look-ahead guess.
    std::string params = "scenecut=0:sync-lookahead=0:sliced-threads=1:rc-lookahead=" + std::to_string(bFrames);
    if (bFrames > 0)
        params += ":b-adapt=0";
    av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
    const char* profile = ProfileName(Setting(o, kH264CompressorSetting_Profile, 0));
    if (profile) {
        av_opt_set(ctx->priv_data, "profile", profile, 0);
        if (std::strcmp(profile, "baseline") == 0)
            ctx->max_b_frames = 0;
    }
    const UInt32 level = Setting(o, kH264CompressorSetting_Level, 0);
    if (level > 0 && level <= 62)
        ctx->level = int(level);
    ctx->sample_aspect_ratio = SampleAspect(o);
    const SInt32 bytesPerSecond = Int(o, kICMCompressionSessionOptionsPropertyID_AverageDataRate, 0);
    if (bytesPerSecond > 0) {
        ctx->bit_rate = int64_t(bytesPerSecond) * 8;
    } else {
        const CodecQ q = std::min<CodecQ>(
            CodecQ(Int(o, kICMCompressionSessionOptionsPropertyID_Quality, codecNormalQuality)), codecLosslessQuality);
        av_opt_set_double(ctx->priv_data, "crf", 38.0 - 38.0 * q / double(codecLosslessQuality), 0);
    }
    return StartEncoder(s, ctx, codec);
}

OSStatus OpenEncoder(OpaqueICMCompressionSession& s)
{
    avcodec_free_context(&s.encoder);
    return IsMpeg4(s) ? OpenMpeg4(s) : OpenH264(s);
}

ICMFrameType TypeOf(const AVPacket* pkt)
{
    size_t size = 0;
    const uint8_t* stats = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
    if (stats && size >= 5) {
        switch (stats[4]) {
        case AV_PICTURE_TYPE_I: return kICMFrameType_I;
        case AV_PICTURE_TYPE_P: return kICMFrameType_P;
        case AV_PICTURE_TYPE_B: return kICMFrameType_B;
        default: break;
        }
    }
    return (pkt->flags & AV_PKT_FLAG_KEY) ? kICMFrameType_I : kICMFrameType_Unknown;
}

// Hands every packet the encoder has ready to the client.
OSStatus Deliver(OpaqueICMCompressionSession& s)
{
    while (true) {
        const int got = avcodec_receive_packet(s.encoder, s.packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return noErr;
        if (got < 0)
            return codecErr;
        auto* frame = new (std::nothrow) OpaqueICMEncodedFrame;
        if (!frame) {
            av_packet_unref(s.packet);
            return memFullErr;
        }
        frame->type = TypeOf(s.packet);
        frame->droppable = (s.packet->flags & AV_PKT_FLAG_DISPOSABLE) != 0;
        if (IsMpeg4(s)) {
            frame->data.assign(s.packet->data, s.packet->data + s.packet->size);
            // No reordering: every frame decodes when it is shown.
            const auto tick = s.displayOfTick.find(s.packet->pts);
            frame->display = tick != s.displayOfTick.end() ? tick->second : s.packet->pts * s.tickDivisor;
            frame->decode = frame->display;
            if (tick != s.displayOfTick.end())
                s.displayOfTick.erase(tick);
        } else {
            icm::AppendLengthPrefixed(s.packet->data, size_t(s.packet->size), frame->data);
            frame->display = s.packet->pts;
            frame->decode = s.packet->dts;
        }
        const auto d = s.durations.find(frame->display);
        if (d != s.durations.end()) {
            frame->duration = d->second;
            s.durations.erase(d);
        }
        frame->valid = kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DecodeTimeStampIsValid |
                       kICMValidTime_DisplayOffsetIsValid | (frame->duration > 0 ? ICMValidTimeFlags(kICMValidTime_DisplayDurationIsValid) : 0u);
        CFRetain(&s);
        frame->session = &s;
        av_packet_unref(s.packet);
        if (s.output.encodedFrameOutputCallback)
            s.output.encodedFrameOutputCallback(s.output.encodedFrameOutputRefCon, &s, noErr, frame, nullptr);
        CFRelease(frame);
    }
}

CFNumberRef Number(SInt32 v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

// Every pixel buffer has room behind its rows for the scaler to read past.
static_assert(kCVPixelBufferSlackBytes >= icm::kScalerSlack);

// The pool's attributes: the client's, with the session's size and '2vuy' where they do not say.
CFDictionaryRef PoolAttributes(CFDictionaryRef given, int width, int height)
{
    CFMutableDictionaryRef d = given && CFGetTypeID(given) == CFDictionaryGetTypeID()
                                   ? CFDictionaryCreateMutableCopy(nullptr, 0, given)
                                   : CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    if (!d)
        return nullptr;
    struct Default {
        CFStringRef key;
        SInt32 value;
    } defaults[] = {{kCVPixelBufferWidthKey, width},
                    {kCVPixelBufferHeightKey, height},
                    {kCVPixelBufferPixelFormatTypeKey, SInt32(kCVPixelFormatType_422YpCbCr8)}};
    for (const Default& def : defaults) {
        if (!CFDictionaryGetValue(d, def.key)) {
            CFNumberRef n = Number(def.value);
            CFDictionarySetValue(d, def.key, n);
            CFRelease(n);
        }
    }
    return d;
}

}   // namespace

OSStatus ICMCompressionSessionOptionsCreate(CFAllocatorRef, ICMCompressionSessionOptionsRef* options)
{
    if (!options)
        return paramErr;
    *options = new (std::nothrow) OpaqueICMCompressionSessionOptions;
    return *options ? OSStatus(noErr) : OSStatus(memFullErr);
}

ICMCompressionSessionOptionsRef ICMCompressionSessionOptionsRetain(ICMCompressionSessionOptionsRef options)
{
    if (Options(options))
        CFRetain(options);
    return options;
}

void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options)
{
    if (Options(options))
        CFRelease(options);
}

OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef options, Boolean allow)
{
    auto* o = Options(options);
    if (!o)
        return paramErr;
    o->allowTemporal = allow;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetAllowFrameReordering(ICMCompressionSessionOptionsRef options, Boolean allow)
{
    auto* o = Options(options);
    if (!o)
        return paramErr;
    o->allowReordering = allow;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef options, Boolean needed)
{
    auto* o = Options(options);
    if (!o)
        return paramErr;
    o->durationsNeeded = needed;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options, SInt32 interval)
{
    auto* o = Options(options);
    if (!o || interval < 0)
        return paramErr;
    o->maxKeyFrameInterval = interval;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass, ComponentPropertyID inPropID,
                                                 ByteCount inPropValueSize, ConstComponentValuePtr inPropValueAddress)
{
    auto* o = Options(options);
    if (!o || inPropClass != kQTPropertyClass_ICMCompressionSessionOptions ||
        (inPropValueSize > 0 && !inPropValueAddress) || inPropValueSize > kMaxPropertySize)
        return paramErr;
    const size_t expected = PropertySize(inPropID);
    if (expected && inPropValueSize != expected)
        return paramErr;
    const auto* bytes = static_cast<const UInt8*>(inPropValueAddress);
    if (inPropID == kICMCompressionSessionOptionsPropertyID_CompressorSettings) {
        // The container may be disposed of as soon as the call returns: its settings are read now.
        QTAtomContainer container;
        std::memcpy(&container, bytes, sizeof container);
        std::map<OSType, UInt32> settings;
        if (container) {
            if (!IsHandleValid(container))
                return paramErr;
            for (const OSType key : kSettingKeys) {
                const QTAtom atom = QTFindChildByID(container, kParentAtomIsContainer, QTAtomType(key), 1, nullptr);
                SInt32 size = 0;
                Ptr data = nullptr;
                if (atom && QTGetAtomDataPtr(container, atom, &size, &data) == noErr && size == 4)
                    settings[key] = LoadBE32(reinterpret_cast<const UInt8*>(data));
            }
        }
        o->settings = std::move(settings);
    }
    o->properties[inPropID].assign(bytes, bytes + inPropValueSize);
    return noErr;
}

OSStatus ICMCompressionSessionOptionsGetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass, ComponentPropertyID inPropID,
                                                 ByteCount inPropValueSize, ComponentValuePtr outPropValueAddress,
                                                 ByteCount* outPropValueSizeUsed)
{
    auto* o = Options(options);
    if (outPropValueSizeUsed)
        *outPropValueSizeUsed = 0;
    if (!o || inPropClass != kQTPropertyClass_ICMCompressionSessionOptions || !outPropValueAddress)
        return paramErr;
    const auto it = o->properties.find(inPropID);
    if (it == o->properties.end())
        return paramErr;
    const size_t n = std::min<size_t>(inPropValueSize, it->second.size());
    std::memcpy(outPropValueAddress, it->second.data(), n);
    if (outPropValueSizeUsed)
        *outPropValueSizeUsed = ByteCount(n);
    return noErr;
}

OSStatus ICMCompressionSessionCreate(CFAllocatorRef, int width, int height, CodecType cType, TimeScale timescale,
                                     ICMCompressionSessionOptionsRef compressionOptions,
                                     CFDictionaryRef sourcePixelBufferAttributes,
                                     ICMEncodedFrameOutputRecord* encodedFrameOutputRecord,
                                     ICMCompressionSessionRef* compressionSessionOut)
{
    if (!compressionSessionOut)
        return paramErr;
    *compressionSessionOut = nullptr;
    const auto* o = compressionOptions ? Options(compressionOptions) : nullptr;
    if ((compressionOptions && !o) || timescale <= 0)
        return paramErr;
    if (cType != FourCC("avc1") && cType != FourCC("mp4v"))
        return noCodecErr;
    // Both code 4:2:0 at even sizes.
    if (width <= 0 || height <= 0 || width > icm::kMaxPictureSide || height > icm::kMaxPictureSide || (width & 1) ||
        (height & 1))
        return paramErr;
    // The compressor named, else the first registered for the type, as for still images: a session runs
    // only on a compressor that the Component Manager knows.
    Component c = nullptr;
    if (o) {
        const auto it = o->properties.find(kICMCompressionSessionOptionsPropertyID_CompressorComponent);
        if (it != o->properties.end())
            std::memcpy(&c, it->second.data(), sizeof c);
    }
    if (!c) {
        ComponentDescription looking{compressorComponentType, cType, 0, 0, 0};
        c = FindNextComponent(nullptr, &looking);
    }
    ComponentDescription cd{};
    if (!c || GetComponentInfo(c, &cd, nullptr, nullptr, nullptr) != noErr ||
        cd.componentType != compressorComponentType || cd.componentSubType != cType ||
        !icm::FindCompressor(cd.componentSubType, cd.componentManufacturer))
        return noCodecErr;
    auto* s = new (std::nothrow) OpaqueICMCompressionSession;
    if (!s)
        return memFullErr;
    s->codecType = cType;
    s->width = width;
    s->height = height;
    s->timescale = timescale;
    if (o) {
        s->options.allowTemporal = o->allowTemporal;
        s->options.allowReordering = o->allowReordering;
        s->options.durationsNeeded = o->durationsNeeded;
        s->options.maxKeyFrameInterval = o->maxKeyFrameInterval;
        s->options.properties = o->properties;
        s->options.settings = o->settings;
    }
    if (encodedFrameOutputRecord)
        s->output = *encodedFrameOutputRecord;
    OSStatus err = memFullErr;
    CFDictionaryRef attributes = PoolAttributes(sourcePixelBufferAttributes, width, height);
    s->picture = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (attributes && s->picture && s->packet) {
        err = CVPixelBufferPoolCreate(nullptr, nullptr, attributes, &s->pool) == kCVReturnSuccess ? OSStatus(noErr) : OSStatus(paramErr);
        if (!err) {
            s->picture->format = AV_PIX_FMT_YUV420P;
            s->picture->width = width;
            s->picture->height = height;
            err = av_frame_get_buffer(s->picture, 0) < 0 ? memFullErr : OpenEncoder(*s);
        }
    }
    if (attributes)
        CFRelease(attributes);
    if (err) {
        CFRelease(s);
        return err;
    }
    *compressionSessionOut = s;
    return noErr;
}

ICMCompressionSessionRef ICMCompressionSessionRetain(ICMCompressionSessionRef session)
{
    if (Session(session))
        CFRetain(session);
    return session;
}

void ICMCompressionSessionRelease(ICMCompressionSessionRef session)
{
    if (Session(session))
        CFRelease(session);
}

CVPixelBufferPoolRef ICMCompressionSessionGetPixelBufferPool(ICMCompressionSessionRef session)
{
    auto* s = Session(session);
    return s ? s->pool : nullptr;
}

TimeScale ICMCompressionSessionGetTimeScale(ICMCompressionSessionRef session)
{
    auto* s = Session(session);
    return s ? s->timescale : 0;
}

OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64 displayDuration,
                                          ICMValidTimeFlags validTimeFlags, ICMCompressionFrameOptionsRef frameOptions,
                                          ICMSourceTrackingCallbackRecord* sourceTrackingCallback,
                                          void* sourceFrameRefCon)
{
    auto* s = Session(session);
    if (!s || frameOptions || !pixelBuffer || CFGetTypeID(pixelBuffer) != CVPixelBufferGetTypeID())
        return paramErr;
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    const OSType format = CVPixelBufferGetPixelFormatType(pixelBuffer);
    const AVPixelFormat from = format == kCVPixelFormatType_422YpCbCr8         ? AV_PIX_FMT_UYVY422
                               : format == kCVPixelFormatType_32ARGB           ? AV_PIX_FMT_ARGB
                               : format == kCVPixelFormatType_420YpCbCr8Planar ? AV_PIX_FMT_YUV420P
                                                                               : AV_PIX_FMT_NONE;
    if (from == AV_PIX_FMT_NONE || int(CVPixelBufferGetWidth(pixelBuffer)) != s->width ||
        int(CVPixelBufferGetHeight(pixelBuffer)) != s->height)
        return paramErr;
    if (s->drained) {
        if (OSStatus err = OpenEncoder(*s))
            return err;
    }
    if (from != AV_PIX_FMT_YUV420P && (!s->sws || s->swsFormat != format)) {
        sws_freeContext(s->sws);
        s->sws = sws_getContext(s->width, s->height, from, s->width, s->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                nullptr, nullptr, nullptr);
        s->swsFormat = format;
        if (!s->sws)
            return codecErr;
    }
    if (av_frame_make_writable(s->picture) < 0)
        return memFullErr;
    CVPixelBufferLockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    int rows = 0;
    if (from == AV_PIX_FMT_YUV420P) {
        // The encoder's own form: the planes as they stand, nothing converted.
        for (int p = 0; p < 3; ++p)
            av_image_copy_plane(s->picture->data[p], s->picture->linesize[p],
                                static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, size_t(p))),
                                int(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, size_t(p))),
                                int(CVPixelBufferGetWidthOfPlane(pixelBuffer, size_t(p))),
                                int(CVPixelBufferGetHeightOfPlane(pixelBuffer, size_t(p))));
        rows = s->height;
    } else {
        const uint8_t* in[4] = {static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer))};
        const int inStride[4] = {int(CVPixelBufferGetBytesPerRow(pixelBuffer))};
        // Both the frame and the pixel buffer have room behind their rows.
        rows = icm::ScaleWithSlack(s->sws, in, inStride, s->picture->data, s->picture->linesize,
                                   icm::kScaleDestinationPadded | icm::kScaleSourcePadded);
    }
    CVPixelBufferUnlockBaseAddress(pixelBuffer, kCVPixelBufferLock_ReadOnly);
    if (rows < 0)
        return memFullErr;
    if (sourceTrackingCallback && sourceTrackingCallback->sourceTrackingCallback)
        sourceTrackingCallback->sourceTrackingCallback(
            sourceTrackingCallback->sourceTrackingRefCon,
            kICMSourceTracking_LastCall | kICMSourceTracking_ReleasedPixelBuffer | kICMSourceTracking_CopiedPixelBuffer,
            sourceFrameRefCon, nullptr);
    const TimeValue64 display = (validTimeFlags & kICMValidTime_DisplayTimeStampIsValid) ? displayTimeStamp
                                                                                          : s->nextDisplay;
    const TimeValue64 duration = (validTimeFlags & kICMValidTime_DisplayDurationIsValid) ? displayDuration
                                                                                          : s->lastDuration;
    if (!s->durations.empty() && display <= s->durations.rbegin()->first)
        return paramErr;   // display times must increase
    s->picture->pts = display;
    if (IsMpeg4(*s)) {
        // Ticks of the encoder's coarser clock, kept increasing; the table gives the exact time back.
        int64_t tick = display / s->tickDivisor;
        if (s->lastTick != INT64_MIN && tick <= s->lastTick)
            tick = s->lastTick + 1;
        s->lastTick = tick;
        s->picture->pts = tick;
        s->picture->quality = s->encoder->global_quality;
    }
    s->picture->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(s->encoder, s->picture) < 0)
        return codecErr;
    if (IsMpeg4(*s))
        s->displayOfTick[s->picture->pts] = display;
    s->durations[display] = duration;
    s->lastDuration = duration;
    s->nextDisplay = display + duration;
    return Deliver(*s);
}

OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, Boolean completeAllFrames,
                                             TimeValue64, TimeValue64)
{
    auto* s = Session(session);
    if (!s)
        return paramErr;
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    if (!completeAllFrames || s->drained)
        return noErr;
    if (avcodec_send_frame(s->encoder, nullptr) < 0)
        return codecErr;
    const OSStatus err = Deliver(*s);
    s->drained = true;
    s->durations.clear();
    return err;
}

OSStatus ICMCompressionSessionGetImageDescription(ICMCompressionSessionRef session,
                                                  ImageDescriptionHandle* imageDescOut)
{
    auto* s = Session(session);
    if (!s || !imageDescOut)
        return paramErr;
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    *imageDescOut = s->description;
    return s->description ? OSStatus(noErr) : OSStatus(codecErr);
}

ICMEncodedFrameRef ICMEncodedFrameRetain(ICMEncodedFrameRef frame)
{
    if (Frame(frame))
        CFRetain(frame);
    return frame;
}

void ICMEncodedFrameRelease(ICMEncodedFrameRef frame)
{
    if (Frame(frame))
        CFRelease(frame);
}

UInt8* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f && !f->data.empty() ? f->data.data() : nullptr;
}

ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f ? ByteCount(f->data.size()) : 0;
}

ICMFrameType ICMEncodedFrameGetFrameType(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f ? f->type : ICMFrameType(kICMFrameType_Unknown);
}

TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f ? f->display : 0;
}

TimeValue64 ICMEncodedFrameGetDecodeTimeStamp(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f ? f->decode : 0;
}

TimeValue64 ICMEncodedFrameGetDisplayDuration(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f ? f->duration : 0;
}

TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f ? f->display - f->decode : 0;
}

TimeScale ICMEncodedFrameGetTimeScale(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f && f->session ? Session(f->session)->timescale : 0;
}

ICMValidTimeFlags ICMEncodedFrameGetValidTimeFlags(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    return f ? f->valid : 0;
}

MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef frame)
{
    auto* f = Frame(frame);
    if (!f)
        return 0;
    MediaSampleFlags flags = 0;
    if (f->type != kICMFrameType_I)
        flags |= mediaSampleNotSync;
    if (f->droppable)
        flags |= mediaSampleDroppable;
    return flags;
}

OSStatus ICMEncodedFrameGetImageDescription(ICMEncodedFrameRef frame, ImageDescriptionHandle* imageDescOut)
{
    auto* f = Frame(frame);
    if (!f || !imageDescOut || !f->session)
        return paramErr;
    return ICMCompressionSessionGetImageDescription(f->session, imageDescOut);
}
