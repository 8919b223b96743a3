/*
 * Implements a media handler component for MPEG media: it answers questions about the media, draws
 * the picture at a given time, and gives exporters decoded pictures or PCM sound. Calls arrive at
 * Entry, which owns one MPEGState per open instance and passes media selectors to Dispatch. The
 * media must be set before Load can read its description; later calls reuse the fields it filled.
 * For export, NewDecodedSource puts a DecodedSource in a global list and returns two callbacks
 * with a refcon that finds it again. Each source keeps its decoder between calls, so consecutive
 * requests continue decoding and other requests reopen it.
 */
#include "MPEGMediaHandler.h"
#include "MPEGDecoder.h"
#include "MPEGStream.h"

#include "platform/quicktime/icm/FramePlanes.h"
#include "platform/quicktime/icm/SlackScale.h"
#include "platform/quicktime/private/MovieModel.h"

#include <QuickTime/GraphicsImport.h>
#include <QuickTime/QuickDraw.h>

#include <CarbonCore/MacMemory.h>
#include <ExceptionStatus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

using namespace qtimport;

namespace {

// The core's own selector by which GetMediaHandler tells an instance its media.
constexpr SInt16 kMediaSetOwnerSelect = 0x7F01;
// Start decoding this many frames before the target, so that leading B pictures of an open GOP are never
// the target of a decode that began at their own I picture.
constexpr SInt64 kReorderMargin = 4;

// State of one open component instance, created in Entry on open and deleted on close. Apart from
// the media and the graphics mode and colour, the fields are filled by Load.
struct MPEGState {
    Media media = nullptr;
    // Set once the description has been looked at, even if it held nothing usable; hasVideo and
    // hasAudio tell what was found.
    bool loaded = false;
    bool hasVideo = false, hasAudio = false, mpeg2 = false;
    bool audioUnusable = false;   // the description names sound no MPEG audio or AC-3 stream carries
    Fixed frameRate = 0;
    UInt32 audioRate = 0, audioChannels = 0;
    MPEGTiming timing;
    SInt32 graphicsMode = 0;
    RGBColor opColor{};
};

// The rates MPEG-1, MPEG-2 and MPEG-2.5 audio carry; AC-3 (with its reduced-rate forms) gives the same
// ones. Half a second of decoded sound is buffered at the description's rate: no other rate is taken.
bool IsStreamSoundRate(UInt32 rate)
{
    // A description giving 44100 passes and one giving 96000 does not; Load then sets
    // audioUnusable and no sound source is made.
    static constexpr UInt32 kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}
// AC-3 has at most 5.1; more than that fits no stream we decode.
constexpr UInt32 kMaxSoundChannels = 8;

template <class T>
T Arg(ComponentParameters* cp, int i)
{
    return ComponentSlots::FromSlot<T>(ComponentParameter(cp, i));
}

// What the description says; false when the media is no MPEG media of ours.
bool Load(MPEGState* s)
{
    if (s->loaded)
        return true;
    // Without a known media loaded stays false, so a later call tries again once the media has
    // been set.
    if (!s->media || !LookUpMedia(s->media))
        return false;
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(s->media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
    const Size n = GetHandleSize(desc);
    // The atoms follow the 16-byte sample description header. A description too short to hold them
    // leaves the flags untouched but still counts as loaded.
    if (n > 16 + 12) {
        // The atom calls take a whole handle as their container, so the part behind the header is
        // copied into a handle of its own.
        Handle c = NewHandle(n - 16);
        std::memcpy(*c, *desc + 16, size_t(n - 16));
        QTAtomID id = 0;
        SInt32 size = 0;
        Ptr data = nullptr;
        if (QTAtom v = QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("m12v"), 1, &id)) {
            QTAtom g = QTFindChildByIndex(c, v, FourCC("genl"), 1, &id);
            // The exact size check keeps the fixed offsets below in bounds: the last read covers
            // bytes 72 to 75 of 80.
            if (g && QTGetAtomDataPtr(c, g, &size, &data) == noErr && size == 80) {
                s->hasVideo = true;
                UInt32 flags = 0, rate = 0;
                std::memcpy(&flags, data + 24, 4), std::memcpy(&rate, data + 72, 4);
                s->mpeg2 = flags & 4;
                s->frameRate = Fixed(rate);
            }
        }
        if (QTAtom a = QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("m12a"), 1, &id)) {
            QTAtom g = QTFindChildByIndex(c, a, FourCC("genl"), 1, &id);
            if (g && QTGetAtomDataPtr(c, g, &size, &data) == noErr && size == 32) {
                UInt16 channels = 0;
                // The reads end at byte 31 of the 32 checked above. The data pointer leads into
                // the container, so everything is copied out before the container is disposed of.
                std::memcpy(&channels, data + 24, 2), std::memcpy(&s->audioRate, data + 28, 4);
                s->audioChannels = channels;
                s->hasAudio = s->audioRate > 0 && channels > 0;
                // hasAudio stays true for unusable sound: the media still reports that it has
                // sound, while NewDecodedSource refuses to decode it.
                s->audioUnusable = s->hasAudio && (!IsStreamSoundRate(s->audioRate) || channels > kMaxSoundChannels);
            }
        }
        if (QTAtom t = QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("time"), 1, &id))
            if (QTGetAtomDataPtr(c, t, &size, &data) == noErr && size == 24)
                MPEGTiming::Load(reinterpret_cast<const UInt8*>(data), &s->timing);
        DisposeHandle(c);
    }
    DisposeHandle(desc);
    s->loaded = true;
    return true;
}

// Lets unique_ptr own a frame, so that each early return frees both the frame and the picture data
// it refers to.
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Maps a pixel map's format to the scaler's. AV_PIX_FMT_NONE marks a format that cannot be drawn
// into, which DrawFrameAtTime turns into paramErr.
AVPixelFormat PixelFormatOf(OSType format)
{
    switch (format) {
    case k32ARGBPixelFormat: return AV_PIX_FMT_ARGB;
    case k32BGRAPixelFormat: return AV_PIX_FMT_BGRA;
    case k24RGBPixelFormat: return AV_PIX_FMT_RGB24;
    case k2vuyPixelFormat: return AV_PIX_FMT_UYVY422;
    default: return AV_PIX_FMT_NONE;
    }
}

// *sws is kept for the next call, and freed by the caller.
OSErr Convert(const AVFrame* f, AVPixelFormat to, int w, int h, UInt8* dst, int rowBytes, SwsContext** sws)
{
    *sws = sws_getCachedContext(*sws, f->width, f->height, AVPixelFormat(f->format), w, h, to, SWS_BICUBIC, nullptr,
                                nullptr, nullptr);
    // A cached context is reused while sizes and formats stay the same and replaced when they
    // change. On failure *sws is null, which the caller's later sws_freeContext accepts.
    if (!*sws)
        return memFullErr;
    // The decoder's frames have room behind their rows; the world and the sample buffer do not.
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    // Each target format used here is packed, so one plane and one stride describe the whole
    // destination.
    int strides[4] = {rowBytes, 0, 0, 0};
    const int rows = icm::ScaleWithSlack(*sws, f->data, f->linesize, planes, strides, icm::kScaleSourcePadded);
    return rows < 0 ? OSErr(memFullErr) : OSErr(noErr);
}

// A video decoder positioned so that the picture displayed at display index `target` comes out of it:
// it starts at the last sync sample at least a reorder margin before the target.
OSErr OpenVideoAt(const MPEGState* s, MediaRecord& md, SInt64 target, CMPEGDecoder* dec)
{
    const TimeValue frameDur = s->timing.frameDuration;
    SInt64 start = 0;
    for (SInt64 i = 0; i < md.samples.Count(); ++i) {
        // The scan relies on decode times that do not decrease. For target 10 it stops at the
        // first sample past index 6 and keeps the last sync sample seen; targets 0 to 4 clamp to
        // 0. If no sync sample is found, decoding starts at sample 0.
        if (md.samples.DecodeTime(i) / frameDur > std::max<SInt64>(0, target - kReorderMargin))
            break;
        if (md.samples.IsSync(i))
            start = i;
    }
    SInt64 offset = 0;
    if (!md.ChunkOfSample(SInt64(start), &offset) || md.dataRefs.empty())
        return invalidMedia;
    // The start sample's index goes along with its byte offset, because the callers compare the
    // pictures' pts with display indices counted from the start of the media, not from where
    // decoding began.
    return dec->Open(s->timing, true, s->mpeg2, md.dataRefs[0].type, md.dataRefs[0].bytes, offset,
                     md.samples.DecodeTime(start) / frameDur);
}

// The picture displayed at the target (the last one before it when the target itself is missing).
ComponentResult DrawFrameAtTime(MPEGState* s, TimeValue mediaTime, PixMapHandle pm)
{
    if (!pm || !*pm)
        return paramErr;
    if (!Load(s) || !s->hasVideo || s->timing.frameDuration <= 0)
        return badComponentSelector;
    MediaRecord* md = LookUpMedia(s->media);
    if (!md || md->samples.Empty())
        return invalidMedia;
    // The end is exclusive: a time equal to DecodeEnd lies outside the media.
    if (mediaTime < 0 || mediaTime >= md->DecodeEnd())
        return timeNotInMedia;
    const AVPixelFormat to = PixelFormatOf((**pm).pixelFormat);
    Rect b;
    GetPixBounds(pm, &b);
    if (to == AV_PIX_FMT_NONE || b.right <= b.left || b.bottom <= b.top)
        return paramErr;
    // The division rounds down, so a time inside a picture's span selects that picture: with a
    // frame duration of 1001, time 2500 gives target 2.
    const SInt64 target = mediaTime / s->timing.frameDuration;
    CMPEGDecoder dec;
    if (const OSErr err = OpenVideoAt(s, *md, target, &dec))
        return err;
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc()), best(av_frame_alloc());
    if (!frame || !best)
        return memFullErr;
    // The loop keeps the latest picture not after the target. For target 7 and pictures 4, 5, 6, 8
    // it holds 6, then sees 8, does not take it, and stops.
    bool have = false;
    while (dec.NextPicture(frame.get())) {
        // Read before the move below, which resets the frame it takes from, pts included.
        const SInt64 shown = frame->pts;
        if (shown <= target && (!have || shown >= best->pts)) {
            av_frame_unref(best.get());
            av_frame_move_ref(best.get(), frame.get());
            have = true;
        }
        av_frame_unref(frame.get());
        if (shown >= target)
            break;
    }
    // Reached when decoding ended with no picture, or when the first one already lay after the
    // target.
    if (!have)
        return codecErr;
    SwsContext* sws = nullptr;
    const OSErr err = Convert(best.get(), to, b.right - b.left, b.bottom - b.top,
                              reinterpret_cast<UInt8*>(GetPixBaseAddr(pm)), int(GetPixRowBytes(pm)), &sws);
    sws_freeContext(sws);
    return err;
}

// ---- Decoded sources: what an exporter's source cursor hands out for 'MPEG' media.

struct DecodedSource {
    // Only compared, never dereferenced: it tells which instance's sources to dispose of.
    const MPEGState* owner = nullptr;
    Media media = nullptr;
    bool video = true;
    // Being a copy, it stays as it was when the source was made, even if the instance is later
    // given another media.
    MPEGState info;                 // a copy of what the description says
    TimeScale movieScale = 600;
    TimeValue64 rangeDuration = 0;  // movie scale
    TimeValue64 start = 0, end = 0; // range in media units (video) or audio samples
    OSType format = k2vuyPixelFormat;
    SInt16 depth = 24;
    int width = 0, height = 0;
    std::unique_ptr<CMPEGDecoder> decoder;
    // Counted from the start of the range, like requestedTime. A request for another time makes
    // the source open a new decoder.
    TimeValue64 expected = -1;      // where the next call is expected to ask
    // Channels are interleaved, so the number of audio samples in time is the size divided by the
    // channel count.
    std::vector<SInt16> carry;      // decoded audio not delivered yet
    TimeValue64 carryAt = 0;        // audio sample index of carry[0]
    // Holds the data of the latest delivery. The exporter is given a pointer into it, valid until
    // the next request to this source or its disposal.
    std::vector<UInt8> buffer;
    Handle desc = nullptr;
    SwsContext* sws = nullptr;   // the pictures' conversion, kept from frame to frame
    ~DecodedSource()
    {
        if (desc)
            DisposeHandle(desc);
        sws_freeContext(sws);
    }
};

// The registry of live sources. The lock covers the list and lookups in it; the fields of a source
// are used outside the lock.
struct Sources {
    std::mutex lock;
    std::vector<std::unique_ptr<DecodedSource>> live;
};
Sources& AllSources()
{
    static Sources* s = new Sources;   // never destroyed: procedures may run late
    return *s;
}
// The refcon is compared with the addresses in the list and not dereferenced, so one that is not
// listed yields null instead of an access to freed memory.
DecodedSource* FindSource(SRefCon refcon)
{
    Sources& all = AllSources();
    std::lock_guard<std::mutex> hold(all.lock);
    for (auto& s : all.live)
        if (s.get() == refcon)
            return s.get();
    return nullptr;
}

// Builds the description of the data as delivered, not as stored in the media. SourceProperty and
// Deliver both take it from here, so the announced picture type and the delivered one agree.
std::vector<UInt8> DeliveredDescription(const DecodedSource& src)
{
    if (src.video) {
        ImageDescription id{};
        id.idSize = sizeof(id);
        id.cType = src.format == k2vuyPixelFormat ? FourCC("2vuy") : src.format;
        id.dataRefIndex = 1;
        id.width = SInt16(src.width), id.height = SInt16(src.height);
        id.hRes = id.vRes = 72 << 16;
        id.frameCount = 1;
        id.depth = src.depth;
        id.clutID = -1;
        std::vector<UInt8> d(sizeof(id));
        std::memcpy(d.data(), &id, sizeof(id));
        return d;
    }
    SoundDescription sd{};
    sd.descSize = sizeof(sd);
    sd.dataFormat = FourCC("sowt");   // native 16-bit PCM
    sd.dataRefIndex = 1;
    sd.numChannels = SInt16(src.info.audioChannels);
    sd.sampleSize = 16;
    // The rate is 16.16 fixed point. NewDecodedSource admits no rate above 48000, and 48000 << 16
    // is 3145728000, which still fits 32 unsigned bits.
    sd.sampleRate = UnsignedFixed(src.info.audioRate << 16);
    std::vector<UInt8> d(sizeof(sd));
    std::memcpy(d.data(), &sd, sizeof(sd));
    return d;
}

// Answers an exporter's questions about a source before or between data requests. Picture
// properties asked of a sound source, and the reverse, give paramErr, as do unknown properties.
OSErr SourceProperty(SRefCon refcon, SInt32, OSType property, void* value)
{
    DecodedSource* src = FindSource(refcon);
    if (!src || !value)
        return paramErr;
    const bool v = src->video;
    switch (property) {
    case FourCC("dura"): {
        // The duration is given in the movie's time scale, unlike the data requests, which count
        // in the scale NewDecodedSource returned.
        TimeRecord r{};
        r.value = src->rangeDuration;
        r.scale = src->movieScale;
        std::memcpy(value, &r, sizeof(r));
        return noErr;
    }
    case FourCC("wdth"):
    case FourCC("hegt"): {
        if (!v)
            return paramErr;
        // Dimensions are given as 16.16 fixed point: a width of 720 becomes 0x02D00000.
        const Fixed f = Fixed((property == FourCC("wdth") ? src->width : src->height) << 16);
        std::memcpy(value, &f, 4);
        return noErr;
    }
    case FourCC("sptl"): {
        if (!v)
            return paramErr;
        const std::vector<UInt8> d = DeliveredDescription(*src);
        SCSpatialSettings sp{reinterpret_cast<const ImageDescription*>(d.data())->cType, {}, src->depth, codecNormalQuality};
        std::memcpy(value, &sp, sizeof(sp));
        return noErr;
    }
    case FourCC("ssrt"): {
        if (v)
            return paramErr;
        const UnsignedFixed rate = UnsignedFixed(src->info.audioRate << 16);
        std::memcpy(value, &rate, 4);
        return noErr;
    }
    case FourCC("ssct"): {
        if (v)
            return paramErr;
        const OSType f = FourCC("sowt");
        std::memcpy(value, &f, 4);
        return noErr;
    }
    case FourCC("ssss"):
    case FourCC("sscc"): {
        if (v)
            return paramErr;
        const SInt16 x = property == FourCC("ssss") ? 16 : SInt16(src->info.audioChannels);
        std::memcpy(value, &x, 2);
        return noErr;
    }
    case FourCC("isbd"): {
        if (v)
            return paramErr;
        UInt8 asbd[40] = {};
        const Float64 rate = src->info.audioRate;
        // Packed PCM has one frame per packet, so the same byte count serves for packet and frame:
        // 4 for stereo, 2 bytes for each of 2 channels.
        const UInt32 id = FourCC("lpcm"), flags = 4 | 8, channels = src->info.audioChannels, bytes = 2 * channels,
                     one = 1, bits = 16;
        // The fields are placed at their byte offsets in the 40-byte stream description; the last
        // four bytes stay zero.
        std::memcpy(asbd, &rate, 8), std::memcpy(asbd + 8, &id, 4), std::memcpy(asbd + 12, &flags, 4);
        std::memcpy(asbd + 16, &bytes, 4), std::memcpy(asbd + 20, &one, 4), std::memcpy(asbd + 24, &bytes, 4);
        std::memcpy(asbd + 28, &channels, 4), std::memcpy(asbd + 32, &bits, 4);
        std::memcpy(value, asbd, 40);
        return noErr;
    }
    default:
        return paramErr;
    }
}

// Fills in the parts of the reply common to pictures and sound. The caller must have put the data
// in src->buffer first; the source keeps ownership of both the buffer and the description.
OSErr Deliver(DecodedSource* src, MovieExportGetDataParams* params)
{
    const std::vector<UInt8> d = DeliveredDescription(*src);
    // The description is made at the first delivery and reused, since a source's format does not
    // change. That is also why the seed below can stay constant.
    if (!src->desc) {
        src->desc = NewHandle(Size(d.size()));
        if (!src->desc)
            return memFullErr;
        std::memcpy(*src->desc, d.data(), d.size());
    }
    params->dataPtr = reinterpret_cast<Ptr>(src->buffer.data());
    params->dataSize = SInt32(src->buffer.size());
    params->desc = reinterpret_cast<SampleDescriptionHandle>(src->desc);
    params->descType = src->video ? reinterpret_cast<const ImageDescription*>(d.data())->cType : FourCC("sowt");
    params->descSeed = 1;
    params->sampleFlags = 0;
    return noErr;
}

OSErr VideoData(DecodedSource* src, MediaRecord& md, MovieExportGetDataParams* params)
{
    const TimeValue frameDur = src->info.timing.frameDuration;
    const TimeValue64 want = src->start + TimeValue64(params->requestedTime);
    // Consecutive requests read on from the open decoder. The first request, or a jump, opens one
    // at a sync sample before the wanted picture.
    if (!src->decoder || TimeValue64(params->requestedTime) != src->expected) {
        src->decoder = std::make_unique<CMPEGDecoder>();
        if (const OSErr err = OpenVideoAt(&src->info, md, want / frameDur, src->decoder.get()))
            return err;
    }
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!frame)
        return memFullErr;
    for (;;) {
        if (!src->decoder->NextPicture(frame.get()))
            return eofErr;
        const TimeValue64 at = TimeValue64(frame->pts) * frameDur;
        // The range end is exclusive, so a picture that starts exactly there is not delivered.
        if (at >= src->end)
            return eofErr;
        // A picture is skipped only when its whole span lies before the wanted time. With a frame
        // duration of 100 and a wanted time of 250, pictures at 0 and 100 are skipped and the one
        // at 200 is delivered.
        if (at + frameDur <= want) {   // before the asked-for time: decoded only as a reference
            av_frame_unref(frame.get());
            continue;
        }
        OSErr err = noErr;
        if (src->format == FourCC("y420")) {
            err = icm::FrameToPlanes(frame.get(), src->width, src->height, src->buffer, &src->sws) ? OSErr(noErr)
                                                                                                   : OSErr(memFullErr);
        } else {
            // Only 'raw ' pictures depend on the depth: 24 gives three bytes per pixel, 32 gives
            // four.
            const AVPixelFormat to = src->format == k2vuyPixelFormat ? AV_PIX_FMT_UYVY422
                                     : src->depth == 24              ? AV_PIX_FMT_RGB24
                                                                     : AV_PIX_FMT_ARGB;
            const int bpp = to == AV_PIX_FMT_UYVY422 ? 2 : to == AV_PIX_FMT_RGB24 ? 3 : 4;
            // Rows are packed without padding: 720 by 480 needs 691200 bytes at two bytes per
            // pixel and 1036800 at three.
            src->buffer.resize(size_t(src->width) * size_t(src->height) * size_t(bpp));
            err = Convert(frame.get(), to, src->width, src->height, src->buffer.data(), src->width * bpp, &src->sws);
        }
        av_frame_unref(frame.get());
        if (err)
            return err;
        // Times are reported from the range start. A picture already showing when the range begins
        // is reported at 0: with a start of 250, the one at 200 does not give -50.
        params->actualTime = TimeValue(std::max<TimeValue64>(at, src->start) - src->start);
        params->actualSampleCount = 1;
        params->durationPerSample = frameDur;
        src->expected = TimeValue64(params->actualTime) + frameDur;
        return Deliver(src, params);
    }
}

// Decodes sound forward into carry and hands out at most half a second per call; what is left over
// serves the next request. SourceData has already checked the media and its data references.
OSErr AudioData(DecodedSource* src, MovieExportGetDataParams* params)
{
    const TimeValue64 want = src->start + TimeValue64(params->requestedTime);
    const UInt32 channels = std::max<UInt32>(src->info.audioChannels, 1);
    if (!src->decoder || TimeValue64(params->requestedTime) != src->expected) {
        // Audio frames are counted from the start of the data: the decode begins there.
        MediaRecord* md = LookUpMedia(src->media);
        src->decoder = std::make_unique<CMPEGDecoder>();
        if (const OSErr err = src->decoder->Open(src->info.timing, false, false, md->dataRefs[0].type,
                                                 md->dataRefs[0].bytes, 0, 0))
            return err;
        // A stream whose frames change rate or channels, or that differs from its description, keeps its
        // speed and its length.
        src->decoder->SetAudioOutput(src->info.audioRate, channels);
        // The sound sits where its time stamps put it against the first picture: what comes before that
        // picture is left out, a later start is preceded by silence.
        // The importer writes at most 10 s of MPEG audio or AC-3 (48 kHz, 6 channels at most); a description
        // from elsewhere gets no more.
        const SInt64 limit = channels <= 8 ? SInt64(std::min<UInt32>(src->info.audioRate, 48000)) * 10 : 0;
        const SInt32 lead = std::abs(SInt64(src->info.timing.audioLead)) <= limit ? src->info.timing.audioLead : 0;
        // Sample 0 is the first picture's time. A lead of 480 puts 480 silent samples in front, so
        // decoded sound begins at index 480. A lead of -480 numbers the first decoded sample -480,
        // and the drop step below removes the 480 samples before index 0.
        src->carry.assign(size_t(std::max<SInt32>(lead, 0)) * channels, 0);
        src->carryAt = std::min<SInt32>(lead, 0);
    }
    // At 48000 this is 24000 samples. The lower bound of 1 keeps a request from asking for
    // nothing.
    const TimeValue64 half = std::max<TimeValue64>(src->info.audioRate / 2, 1);
    std::vector<SInt16> pcm;
    UInt32 ch = 0, rate = 0;
    // Decodes until the carry reaches half a second past the wanted time. At the end of the
    // stream, or on a different channel count, the loop stops and whatever is in the carry is
    // still delivered.
    while (src->carryAt + TimeValue64(src->carry.size() / channels) < want + half) {
        if (!src->decoder->NextAudio(&pcm, &ch, &rate) || ch != channels)
            break;
        src->carry.insert(src->carry.end(), pcm.begin(), pcm.end());
    }
    // Drop what lies before the asked-for time, deliver up to half a second within the range.
    if (want > src->carryAt) {
        // No more than the carry holds can be dropped. carryAt moves by the same count, so that it
        // keeps naming the index of the first sample left.
        const size_t drop = size_t(std::min<TimeValue64>(want - src->carryAt, TimeValue64(src->carry.size() / channels)));
        src->carry.erase(src->carry.begin(), src->carry.begin() + SInt64(drop * channels));
        src->carryAt += TimeValue64(drop);
    }
    // Sound decoded past the range end stays out of the delivery. When the range is used up this
    // becomes 0 and the call returns eofErr.
    const TimeValue64 avail = std::min<TimeValue64>(TimeValue64(src->carry.size() / channels),
                                                    std::max<TimeValue64>(src->end - src->carryAt, 0));
    const TimeValue64 n = std::min(avail, half);
    if (n <= 0)
        return eofErr;
    src->buffer.resize(size_t(n) * channels * 2);
    std::memcpy(src->buffer.data(), src->carry.data(), src->buffer.size());
    // Reports where the delivered sound really begins, which can be later than requested if the
    // carry starts after the wanted time.
    params->actualTime = TimeValue(src->carryAt - src->start);
    params->actualSampleCount = SInt32(n);
    params->durationPerSample = 1;
    src->carry.erase(src->carry.begin(), src->carry.begin() + SInt64(size_t(n) * channels));
    src->carryAt += n;
    // The next request continues without reopening the decoder only if it asks for the sample
    // right after this block.
    src->expected = TimeValue64(params->actualTime) + n;
    return Deliver(src, params);
}

OSErr SourceData(SRefCon refcon, MovieExportGetDataParams* params)
{
    DecodedSource* src = FindSource(refcon);
    if (!src || !params)
        return paramErr;
    // The media is looked up again on each call, so a source whose media is gone returns
    // invalidMedia instead of using a stale record.
    MediaRecord* md = LookUpMedia(src->media);
    if (!md || md->dataRefs.empty())
        return invalidMedia;
    // The counts are cleared first, so that a failing call does not leave the sizes of an earlier
    // delivery in the record.
    params->recordSize = sizeof(*params);
    params->dataSize = 0;
    params->actualSampleCount = 0;
    return StatusOfCall([&]() -> OSErr { return src->video ? VideoData(src, *md, params) : AudioData(src, params); });
}

ComponentResult NewDecodedSource(MPEGState* s, OSType trackType, Movie movie, Track track, TimeValue start,
                                 TimeValue duration, SampleDescriptionHandle format, TimeScale* scale,
                                 MovieExportGetPropertyProcPtr* getProperty, MovieExportGetDataProcPtr* getData,
                                 SRefCon* refcon)
{
    if (!scale || !getProperty || !getData || !refcon)
        return paramErr;
    if (!Load(s))
        return invalidMedia;
    const bool video = trackType == FourCC("vide");
    if ((video && !s->hasVideo) || (trackType == FourCC("soun") && !s->hasAudio) || (!video && trackType != FourCC("soun")))
        return invalidTrack;
    if (!video && s->audioUnusable)
        return invalidSampleDescription;
    MediaRecord* md = LookUpMedia(s->media);
    // The track and movie passed in must be the ones that hold this instance's media, since the
    // range is worked out from their durations.
    if (!md || GetMediaTrack(s->media) != track || GetTrackMovie(track) != movie || start < 0)
        return invalidTrack;
    auto src = std::make_unique<DecodedSource>();
    src->owner = s;
    src->media = s->media;
    src->video = video;
    src->info = *s;
    src->movieScale = GetMovieTimeScale(movie);
    const TimeValue64 whole = md->DecodeEnd();
    const TimeValue64 movieEnd = TimeValue64(GetTrackDuration(track));
    // A duration of zero or less means up to the track's end, and a longer one is cut there. A
    // start past the end gives a negative span, which the next line turns into an empty range.
    const TimeValue64 span = duration > 0 ? std::min<TimeValue64>(duration, movieEnd - start) : movieEnd - start;
    src->rangeDuration = std::max<TimeValue64>(span, 0);
    // Movie time to media time: the importer's one edit maps them linearly.
    const auto toMedia = [&](TimeValue64 t) {
        // The product is formed in 128 bits so that large times cannot overflow before the
        // division. With a track of 6000 units and media of 300000, movie time 1500 maps to 75000.
        return movieEnd > 0 ? TimeValue64(__int128(t) * whole / movieEnd) : 0;
    };
    const TimeValue64 mediaStart = toMedia(start), mediaEnd = toMedia(start + src->rangeDuration);
    if (video) {
        src->start = mediaStart, src->end = mediaEnd;
        Fixed w = 0, h = 0;
        GetTrackDimensions(track, &w, &h);
        // The width is rounded down to an even number, because 2vuy stores pixels in pairs sharing
        // their colour samples: 853 becomes 852.
        src->width = (w >> 16) & ~1, src->height = h >> 16;
        // A format is optional. Without one, or with a type not handled here, the source keeps its
        // default of 2vuy.
        if (format && IsHandleValid(format) && GetHandleSize(reinterpret_cast<Handle>(format)) >= Size(sizeof(ImageDescription))) {
            const auto* id = reinterpret_cast<const ImageDescription*>(*format);
            if (id->cType == FourCC("raw ") && (id->depth == 24 || id->depth == 32))
                src->format = FourCC("raw "), src->depth = id->depth;
            else if (id->cType == FourCC("y420"))
                src->format = FourCC("y420");   // the decoder's own planes, for an encoder that takes them
        }
        if (src->width <= 0 || src->height <= 0)
            return invalidTrack;
        *scale = md->timeScale;
    } else {
        // Sound ranges are counted in audio samples. With a media time scale of 600 and a rate of
        // 48000 one unit is 80 samples, so media time 300 becomes 24000; adding 0.5 rounds to the
        // nearest.
        const double perUnit = double(s->audioRate) / double(md->timeScale);
        src->start = TimeValue64(double(mediaStart) * perUnit + 0.5);
        src->end = TimeValue64(double(mediaEnd) * perUnit + 0.5);
        *scale = TimeScale(s->audioRate);
    }
    *getProperty = SourceProperty;
    *getData = SourceData;
    *refcon = src.get();
    // The refcon taken above stays valid after the move: the list holds pointers, so the source
    // itself keeps its address even when the vector grows.
    Sources& all = AllSources();
    std::lock_guard<std::mutex> hold(all.lock);
    all.live.push_back(std::move(src));
    return noErr;
}

// Removes the owner's sources from the list, or just one if a refcon is given. A source belonging
// to another instance is left alone.
ComponentResult DisposeDecodedSources(const MPEGState* owner, SRefCon refcon)
{
    // Declared before the lock guard and therefore destroyed after it: the sources, with their
    // decoders and handles, are freed once the lock has been released.
    std::vector<std::unique_ptr<DecodedSource>> gone;
    Sources& all = AllSources();
    std::lock_guard<std::mutex> hold(all.lock);
    for (auto it = all.live.begin(); it != all.live.end();) {
        if ((*it)->owner == owner && (!refcon || it->get() == refcon)) {
            gone.push_back(std::move(*it));
            it = all.live.erase(it);
        } else {
            ++it;
        }
    }
    // Finding nothing is an error only when a particular source was named; closing an instance
    // without sources succeeds.
    return gone.empty() && refcon ? OSErr(paramErr) : OSErr(noErr);
}

// Serves the media selectors for one instance. Argument indices count from 0 in each selector's
// own parameter order.
ComponentResult Dispatch(ComponentParameters* cp, MPEGState* s)
{
    switch (cp->what) {
    case kMediaSetOwnerSelect:
        s->media = Arg<Media>(cp, 0);
        // Makes the next Load read the description of the new media.
        s->loaded = false;
        return noErr;
    case kMediaHasCharacteristicSelect: {
        Boolean* has = Arg<Boolean*>(cp, 1);
        if (!has)
            return paramErr;
        const OSType what = Arg<OSType>(cp, 0);
        // The result is not needed: without a media the flags keep their values and the answer is
        // given from them.
        Load(s);
        *has = what == kCharacteristicIsAnMpegTrack || what == FourCC("vfrr") ||
               (what == FourCC("eyes") && s->hasVideo) || (what == FourCC("ears") && s->hasAudio);
        return noErr;
    }
    case kMediaGetPublicInfoSelect: {
        const OSType what = Arg<OSType>(cp, 0);
        void* out = Arg<void*>(cp, 1);
        Size* size = Arg<Size*>(cp, 2);
        if (what != FourCC("orat"))
            return paramErr;
        if (!Load(s) || !s->hasVideo)
            return paramErr;
        // The size is optional. With a null output pointer the caller only learns the size needed;
        // a buffer of fewer than 4 bytes is refused.
        if (size && *size < 4 && out)
            return paramErr;
        if (out)
            std::memcpy(out, &s->frameRate, 4);
        if (size)
            *size = 4;
        return noErr;
    }
    case kMediaGetNameSelect: {
        StringPtr name = Arg<StringPtr>(cp, 0);
        SInt32* actual = Arg<SInt32*>(cp, 2);
        if (!name)
            return paramErr;
        static const char kName[] = "MPEG";
        // A Pascal string: the first byte holds the length, 4 here, and no terminating zero is
        // written.
        name[0] = sizeof(kName) - 1;
        std::memcpy(name + 1, kName, name[0]);
        if (actual)
            *actual = 0;
        return noErr;
    }
    case kMediaSetGraphicsModeSelect:
        s->graphicsMode = Arg<SInt32>(cp, 0);
        if (const RGBColor* c = Arg<const RGBColor*>(cp, 1))
            s->opColor = *c;
        return noErr;
    case kMediaGetGraphicsModeSelect:
        if (SInt32* mode = Arg<SInt32*>(cp, 0))
            *mode = s->graphicsMode;
        if (RGBColor* c = Arg<RGBColor*>(cp, 1))
            *c = s->opColor;
        return noErr;
    case kMediaDrawFrameAtTimeSelect:
        return DrawFrameAtTime(s, Arg<TimeValue>(cp, 0), Arg<PixMapHandle>(cp, 1));
    case kMediaNewDecodedSourceSelect:
        return NewDecodedSource(s, Arg<OSType>(cp, 0), Arg<Movie>(cp, 1), Arg<Track>(cp, 2), Arg<TimeValue>(cp, 3),
                                Arg<TimeValue>(cp, 4), Arg<SampleDescriptionHandle>(cp, 5), Arg<TimeScale*>(cp, 6),
                                Arg<MovieExportGetPropertyProcPtr*>(cp, 7), Arg<MovieExportGetDataProcPtr*>(cp, 8),
                                Arg<SRefCon*>(cp, 9));
    case kMediaDisposeDecodedSourceSelect:
        return DisposeDecodedSources(s, Arg<SRefCon>(cp, 0));
    default:
        return badComponentSelector;
    }
}

ComponentResult Entry(ComponentParameters* cp, Handle storage)
{
    // The storage is a plain pointer to the MPEGState and not a real memory handle. It is null
    // until the open call has set it.
    MPEGState* s = reinterpret_cast<MPEGState*>(storage);
    switch (cp->what) {
    case kComponentOpenSelect: {
        ComponentInstance self = Arg<ComponentInstance>(cp, 0);
        SetComponentInstanceStorage(self, reinterpret_cast<Handle>(new MPEGState));
        return noErr;
    }
    case kComponentCloseSelect:
        // The instance's sources go first: they are found by its address, which means nothing once
        // the state is deleted.
        if (s)
            DisposeDecodedSources(s, nullptr);
        delete s;
        return noErr;
    case kComponentCanDoSelect: {
        const SInt16 what = Arg<SInt16>(cp, 0);
        // This list has to agree with the cases in Dispatch: a selector added there is reported as
        // missing until it is added here too.
        return what == kMediaHasCharacteristicSelect || what == kMediaGetNameSelect ||
               what == kMediaGetPublicInfoSelect || what == kMediaSetGraphicsModeSelect ||
               what == kMediaGetGraphicsModeSelect || what == kMediaDrawFrameAtTimeSelect ||
               what == kMediaNewDecodedSourceSelect || what == kMediaDisposeDecodedSourceSelect;
    }
    case kComponentVersionSelect:
        return 0x00010000;
    default:
        if (!s)
            return badComponentInstance;
        return ComponentEntryGuard([&] { return Dispatch(cp, s); });
    }
}

}   // namespace

// Builds the name as a Pascal string in a handle and registers Entry under the media type 'MPEG'.
// A null component from the registration is reported as -1.
OSErr RegisterMPEGMediaHandler()
{
    ComponentDescription cd{MediaHandlerType, FourCC("MPEG"), FourCC("appl"), 0, 0};
    static const char kName[] = "Apple MPEG Media Handler";
    Str255 pascal;
    pascal[0] = sizeof(kName) - 1;
    std::memcpy(pascal + 1, kName, pascal[0]);
    Handle name = nullptr;
    // The extra byte is the length byte: 24 characters make a handle of 25 bytes.
    PtrToHand(pascal, &name, Size(pascal[0]) + 1);
    const Component c = RegisterComponent(&cd, Entry, 0, name, nullptr, nullptr);
    DisposeHandle(name);
    return c ? OSErr(noErr) : OSErr(-1);
}
