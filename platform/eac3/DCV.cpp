// The kit over libavcodec's E-AC-3 decoder.
#include <DCV/DCV.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/downmix_info.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <new>

namespace {

// The 11-bit size field read in DCVCompleteFrame reaches 2047, so the longest frame it can declare
// is (2047 + 1) * 2 = 4096 bytes.
constexpr uint32_t kMaxFrameBytes = 4096;
constexpr uint32_t kFrameInputMagic = 0x44435646;  // 'DCVF'

// Lives in caller memory behind the opaque frameInput pointer. The calls that gather, complete,
// decode and release return 1 when magic does not match.
struct FrameInput {
    uint32_t magic;
    uint32_t bytes;
    bool complete;
    // The padding lies past the 4096 usable bytes, so even a full-size frame leaves room for the
    // zeros DCVProcessFrame writes behind it.
    uint8_t data[kMaxFrameBytes + AV_INPUT_BUFFER_PADDING_SIZE];
};

constexpr int kAC3FrameSamples = 1536;

// libavcodec's AC-3 encoder and the decoded samples queued for it, made on the first conversion.
struct Converter {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // What the encoder was opened for; a change reopens it.
    int sampleRate = 0, bitRate = 0, dialnorm = 0;
    double centerMixLevel = 0, surroundMixLevel = 0;
    AVChannelLayout layout{};
    int64_t pts = 0;
    int queued = 0;  // samples per channel in queue
    // One row per channel. Fewer than 1536 samples left over plus a decoded frame of at most 1536
    // fit in the 3072.
    float queue[8][2 * kAC3FrameSamples] = {};

    ~Converter() { Close(); }
    // Doubles as the reset between two settings: the libav free functions null the pointers they
    // are given, so a repeated Close finds nothing to free, and the null codec makes OpenConverter
    // start over.
    void Close() {
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_packet_free(&packet);
        av_channel_layout_uninit(&layout);
        queued = 0;
    }
};

}  // namespace

// Sits in caller memory, but the libav objects and the converter are on the heap, so DCVClose has
// to run before that memory is released.
struct DCVInstance {
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    Converter* converter = nullptr;
    int16_t params[16] = {};
    double scales[16] = {};
    DCVStreamInfo info{};
};

int16_t DCVFrameInputSize(uint32_t* bytes) {
    *bytes = sizeof(FrameInput);
    return 0;
}

int16_t DCVFrameInputOpen(void* frameInput) {
    // The block must hold DCVFrameInputSize bytes. data stays uninitialised, as bytes marks how
    // much of it counts.
    auto* in = new (frameInput) FrameInput;
    in->magic = kFrameInputMagic;
    in->bytes = 0;
    in->complete = false;
    return 0;
}

int16_t DCVFrameInputClose(void* frameInput) {
    static_cast<FrameInput*>(frameInput)->magic = 0;
    return 0;
}

int16_t DCVQueryMemory(DCVMemoryRequirement* requirement) {
    requirement->size = sizeof(DCVInstance);
    return 0;
}

int16_t DCVOpen(void* memory, DCVInstance** instance) {
    *instance = nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_EAC3);
    if (!codec) return 1;
    // Damaged frames are normal input here; the kit reports them through its results, not the log.
    av_log_set_level(AV_LOG_QUIET);
    auto* in = new (memory) DCVInstance;
    in->codec = avcodec_alloc_context3(codec);
    in->packet = av_packet_alloc();
    in->frame = av_frame_alloc();
    if (!in->codec || !in->packet || !in->frame || avcodec_open2(in->codec, codec, nullptr) < 0) {
        // DCVClose copes with a half-built instance because its free calls accept null pointers;
        // the caller's pointer stays null.
        DCVClose(in);
        return 2;
    }
    in->scales[kDCVParamCutScale] = in->scales[kDCVParamBoostScale] = in->scales[kDCVParamPcmScale] = 1.0;
    *instance = in;
    return 0;
}

int16_t DCVClose(DCVInstance* instance) {
    if (!instance) return 0;
    avcodec_free_context(&instance->codec);
    av_packet_free(&instance->packet);
    av_frame_free(&instance->frame);
    delete instance->converter;
    // Ends the object's lifetime only; the block itself still belongs to the caller.
    instance->~DCVInstance();
    return 0;
}

int16_t DCVSetParam(DCVInstance* instance, int16_t number, const void* value) {
    if (number < 0 || number >= 16 || !value) return 1;
    // value must point to the type its number implies: 6 copies a double into scales[6], 13 copies
    // an int16_t into params[13].
    if (number >= kDCVParamCutScale && number <= kDCVParamPcmScale)
        std::memcpy(&instance->scales[number], value, sizeof(double));
    else
        std::memcpy(&instance->params[number], value, sizeof(int16_t));
    return 0;
}

int16_t DCVAddFrameWords(void* frameInput, const DCVFrameDescriptor* frame) {
    auto* in = static_cast<FrameInput*>(frameInput);
    if (in->magic != kFrameInputMagic || !frame || !frame->words) return 1;
    const uint32_t bytes = uint32_t(frame->wordsValid) * 2;
    // With 4000 bytes held, 48 more words fit and 49 are refused; a refused call adds nothing.
    if (bytes > kMaxFrameBytes - in->bytes) return 2;
    for (uint32_t i = 0; i < frame->wordsValid; ++i) {
        // High byte first turns native words into stream order: 0x0B77 becomes 0x0B, 0x77.
        in->data[in->bytes + 2 * i] = uint8_t(frame->words[i] >> 8);
        in->data[in->bytes + 2 * i + 1] = uint8_t(frame->words[i]);
    }
    in->bytes += bytes;
    return 0;
}

// A short frame or a missing sync word is not an error: the call returns 0 and leaves *incomplete
// at 1, so callers must check both.
int16_t DCVCompleteFrame(void* frameInput, const DCVFrameDescriptor*, int16_t, void*, int16_t* incomplete) {
    auto* in = static_cast<FrameInput*>(frameInput);
    if (in->magic != kFrameInputMagic) return 1;
    *incomplete = 1;
    if (in->bytes < 8 || in->data[0] != 0x0B || in->data[1] != 0x77) return 0;
    uint32_t frameBytes = 0;
    // The top five bits of byte 5: 0x80 gives 16, which is above 10 and so takes its length from
    // the header.
    const int bsid = in->data[5] >> 3;
    // The field holds the word count minus one: bytes 0x00, 0x0F give (15 + 1) * 2 = 32 bytes.
    if (bsid > 10) frameBytes = ((uint32_t(in->data[2] & 7) << 8 | in->data[3]) + 1) * 2;
    else frameBytes = in->bytes;  // AC-3: the caller hands whole frames
    if (frameBytes > in->bytes) return 0;
    // Cuts off surplus input: 40 bytes gathered for a 32-byte frame leave 32 for the decoder.
    in->bytes = frameBytes;
    in->complete = true;
    *incomplete = 0;
    return 0;
}

namespace {

// Goes by speaker position, not index, because libav orders channels differently from the kit's L,
// C, R slots. Side and back channels share the surround slots, a single back center takes slot 3,
// and -1 means the position has no slot.
int SlotOf(const AVChannelLayout& layout, int index) {
    switch (av_channel_layout_channel_from_index(&layout, unsigned(index))) {
    case AV_CHAN_FRONT_LEFT: return 0;
    case AV_CHAN_FRONT_CENTER: return 1;
    case AV_CHAN_FRONT_RIGHT: return 2;
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_BACK_CENTER: return 3;
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_BACK_RIGHT: return 4;
    case AV_CHAN_LOW_FREQUENCY: return 5;
    default: return -1;
    }
}

}  // namespace

namespace {

// Opens the encoder for the decoded frame's rate and layout and the instance's conversion settings,
// unless it is open for them already (a change drops what was queued).
int16_t OpenConverter(DCVInstance* instance, const AVFrame* f) {
    if (!instance->converter) instance->converter = new (std::nothrow) Converter;
    Converter* c = instance->converter;
    if (!c) return 5;
    const int bitRate = int(instance->params[kDCVParamConvertedBitRate]) * 1000;
    const int code = instance->params[kDCVParamConvertedDialnorm];
    // The encoder option takes the level in negative dB, so code 27 is passed on as -27 and an
    // unset 0 as -31.
    const int dialnorm = code >= 1 && code <= 31 ? code : 31;
    // These must already belong to the current frame, which is why DCVProcessFrame fills info
    // before it converts.
    const double cmix = instance->info.centerMixLevel, smix = instance->info.surroundMixLevel;
    if (c->codec && c->sampleRate == f->sample_rate && c->bitRate == bitRate && c->dialnorm == dialnorm &&
        c->centerMixLevel == cmix && c->surroundMixLevel == smix &&
        av_channel_layout_compare(&c->layout, &f->ch_layout) == 0)
        return 0;
    c->Close();
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AC3);
    // The rate parameter starts at 0, so conversion fails with 6 until a caller sets it.
    if (!encoder || bitRate <= 0) return 6;
    c->codec = avcodec_alloc_context3(encoder);
    c->frame = av_frame_alloc();
    c->packet = av_packet_alloc();
    if (!c->codec || !c->frame || !c->packet || av_channel_layout_copy(&c->layout, &f->ch_layout) < 0) {
        c->Close();
        return 5;
    }
    AVCodecContext* ctx = c->codec;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = f->sample_rate;
    ctx->bit_rate = bitRate;
    // One tick per sample, so the frames sent get pts 0, 1536, 3072 and so on.
    ctx->time_base = AVRational{1, f->sample_rate};
    // The stream's own metadata goes along: its dialogue level and its downmix levels.
    av_opt_set_int(ctx->priv_data, "dialnorm", -dialnorm, 0);
    av_opt_set_double(ctx->priv_data, "center_mixlev", cmix, 0);
    av_opt_set_double(ctx->priv_data, "surround_mixlev", smix, 0);
    if (av_channel_layout_copy(&ctx->ch_layout, &f->ch_layout) < 0 || avcodec_open2(ctx, encoder, nullptr) < 0) {
        c->Close();
        return 7;
    }
    // av_frame_get_buffer sizes the planes from format, sample count and layout, so these come
    // first.
    c->frame->format = AV_SAMPLE_FMT_FLTP;
    c->frame->nb_samples = kAC3FrameSamples;
    c->frame->sample_rate = f->sample_rate;
    if (av_channel_layout_copy(&c->frame->ch_layout, &f->ch_layout) < 0 || av_frame_get_buffer(c->frame, 0) < 0) {
        c->Close();
        return 5;
    }
    // Recorded after the last step that can fail; the failing paths leave codec null, so stale
    // settings cannot pass for an open encoder.
    c->sampleRate = f->sample_rate;
    c->bitRate = bitRate;
    c->dialnorm = dialnorm;
    c->centerMixLevel = cmix;
    c->surroundMixLevel = smix;
    c->pts = 0;
    return 0;
}

// Queues the decoded frame and writes one AC-3 frame into out once 1536 samples are queued.
int16_t Convert(DCVInstance* instance, const AVFrame* f, DCVBitstreamDescriptor* out) {
    // Cleared first, so that merely queueing and failing both report no output.
    out->wordsWritten = 0;
    // Has to precede the queueing, since reopening empties the queue.
    if (const int16_t r = OpenConverter(instance, f)) return r;
    Converter* c = instance->converter;
    const int channels = f->ch_layout.nb_channels;
    if (channels > 8 || f->nb_samples > kAC3FrameSamples) return 8;
    for (int ch = 0; ch < channels; ++ch)
        std::memcpy(c->queue[ch] + c->queued, f->extended_data[ch], size_t(f->nb_samples) * sizeof(float));
    c->queued += f->nb_samples;
    // With 256-sample frames, five calls queue 1280 and stop here; the sixth reaches 1536 and
    // encodes.
    if (c->queued < kAC3FrameSamples) return 0;
    // The encoder may still hold a reference to the buffer sent last time.
    if (av_frame_make_writable(c->frame) < 0) return 5;
    for (int ch = 0; ch < channels; ++ch) {
        std::memcpy(c->frame->extended_data[ch], c->queue[ch], kAC3FrameSamples * sizeof(float));
        // Moves the surplus to the front: 1280 queued plus a frame of 768 make 2048, of which 512
        // remain.
        std::memmove(c->queue[ch], c->queue[ch] + kAC3FrameSamples,
                     size_t(c->queued - kAC3FrameSamples) * sizeof(float));
    }
    c->queued -= kAC3FrameSamples;
    c->frame->pts = c->pts;
    c->pts += kAC3FrameSamples;
    if (avcodec_send_frame(c->codec, c->frame) < 0) return 9;
    const int got = avcodec_receive_packet(c->codec, c->packet);
    // The encoder took the frame but has no packet yet, which counts as success with 0 words.
    if (got == AVERROR(EAGAIN)) return 0;
    if (got < 0) return 9;
    const int bytes = c->packet->size;
    // Sizes are reported in 16-bit words, so an odd byte count cannot be expressed; 1792 bytes
    // need a capacity of 896 words.
    const bool fits = bytes > 0 && bytes % 2 == 0 && bytes <= int(out->capacityWords) * 2;
    if (fits) {
        std::memcpy(out->bytes, c->packet->data, size_t(bytes));
        out->wordsWritten = uint16_t(bytes / 2);
    }
    // Released whether it fitted or not; a packet that did not fit is lost and reported as 10.
    av_packet_unref(c->packet);
    return fits ? 0 : 10;
}

}  // namespace

// Results 1 to 4 come before outputs or info are touched. Later codes come from the conversion,
// when decoded samples and info are already written.
int16_t DCVProcessFrame(DCVInstance* instance, void* frameInput, void* const* outputs) {
    auto* in = static_cast<FrameInput*>(frameInput);
    if (in->magic != kFrameInputMagic || !in->complete) return 1;
    // libavcodec's bit readers may read past the end of the packet and require zeroed padding
    // there.
    std::memset(in->data + in->bytes, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    AVPacket* pkt = instance->packet;
    av_packet_unref(pkt);
    pkt->data = in->data;
    pkt->size = int(in->bytes);
    if (avcodec_send_packet(instance->codec, pkt) < 0) return 2;
    AVFrame* f = instance->frame;
    if (avcodec_receive_frame(instance->codec, f) < 0) return 3;
    if (f->format != AV_SAMPLE_FMT_FLTP) {
        av_frame_unref(f);
        return 4;
    }
    // Our own channel descriptors: every slot gets its channel or silence.
    bool written[6] = {};
    const int channels = f->ch_layout.nb_channels;
    for (int c = 0; c < channels; ++c) {
        const int slot = SlotOf(f->ch_layout, c);
        // The first channel to claim a slot keeps it, so in a layout with both side and back left
        // the later one is skipped.
        if (slot < 0 || written[slot] || !outputs[slot]) continue;
        auto* desc = static_cast<DCVChannelDescriptor*>(outputs[slot]);
        const float* src = reinterpret_cast<const float*>(f->extended_data[c]);
        // A descriptor longer than the frame keeps its old values past the decoded samples;
        // info.samples gives the frame's length.
        const int count = f->nb_samples < desc->count ? f->nb_samples : desc->count;
        for (int i = 0; i < count; ++i) desc->samples[size_t(i) * desc->stride] = src[i];
        written[slot] = true;
    }
    for (int slot = 0; slot < 6; ++slot) {
        if (written[slot] || !outputs[slot]) continue;
        auto* desc = static_cast<DCVChannelDescriptor*>(outputs[slot]);
        for (int i = 0; i < desc->count; ++i) desc->samples[size_t(i) * desc->stride] = 0;
    }

    DCVStreamInfo& info = instance->info;
    info = DCVStreamInfo{};
    info.samples = int16_t(f->nb_samples);
    // Unlike written, this ignores which outputs were passed, so info describes the stream itself.
    bool has[6] = {};
    for (int c = 0; c < channels; ++c) {
        const int slot = SlotOf(f->ch_layout, c);
        if (slot >= 0) has[slot] = true;
    }
    info.lfeon = has[5];
    const int fronts = (has[0] ? 1 : 0) + (has[1] ? 1 : 0) + (has[2] ? 1 : 0);
    const int rears = (has[3] ? 1 : 0) + (has[4] ? 1 : 0);
    // Rows count rears, columns fronts minus one: three fronts and two rears give 7. A -1 marks a
    // combination without a mode, replaced by 2 below.
    static constexpr int16_t kMode[4][3] = {{1, 2, 3}, {-1, 4, 5}, {-1, 6, 7}, {-1, -1, -1}};
    info.acmod = fronts >= 1 ? kMode[rears][fronts - 1] : 1;
    if (info.acmod < 0) info.acmod = 2;
    // About -3 dB, kept when the frame carries no downmix side data.
    info.centerMixLevel = info.centerMixLevelLtRt = 0.707107;
    info.surroundMixLevel = info.surroundMixLevelLtRt = 0.707107;
    if (const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_DOWNMIX_INFO)) {
        const auto* dm = reinterpret_cast<const AVDownmixInfo*>(sd->data);
        info.preferredDownmix = dm->preferred_downmix_type == AV_DOWNMIX_TYPE_LORO   ? 1
                                : dm->preferred_downmix_type == AV_DOWNMIX_TYPE_LTRT ? 2
                                                                                     : 0;
        info.centerMixLevel = dm->center_mix_level;
        info.centerMixLevelLtRt = dm->center_mix_level_ltrt;
        info.surroundMixLevel = dm->surround_mix_level;
        info.surroundMixLevelLtRt = dm->surround_mix_level_ltrt;
    }
    int16_t result = 0;
    if (outputs[kDCVOutputConverted])
        result = Convert(instance, f, static_cast<DCVBitstreamDescriptor*>(outputs[kDCVOutputConverted]));
    // Has to wait until Convert has read the planes.
    av_frame_unref(f);
    return result;
}

// Needed between frames: DCVProcessFrame leaves bytes and complete set, so new words would
// otherwise land behind the old frame.
int16_t DCVReleaseFrame(void* frameInput) {
    auto* in = static_cast<FrameInput*>(frameInput);
    if (in->magic != kFrameInputMagic) return 1;
    in->bytes = 0;
    in->complete = false;
    return 0;
}

int16_t DCVGetStreamInfo(const DCVInstance* instance, DCVStreamInfo* info) {
    *info = instance->info;
    return 0;
}
