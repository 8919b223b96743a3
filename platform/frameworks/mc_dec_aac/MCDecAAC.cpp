// The multichannel AAC decoder framework: raw AAC payloads in, interleaved 16-bit samples out in AAC
// channel order (C, L, R, Ls, Rs, LFE), at the core rate or twice it when the parameters ask for 2x.
// Decoding is libavcodec's; format and rate conversion libswresample's, so ffmpeg's s16 output is its
// oracle.

#include "platform/frameworks/MCDecoderFramework.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The state behind one open decoder. A null codec means unconfigured, and Decode goes by that to
// tell configuration bytes from payloads. The packet and the frame are allocated once at creation
// and reused for every payload. The object owns its libav objects, while output stays the
// caller's.
struct AACStream {
    MCDecoderObject base;   // first: callers see only the table pointer
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* resampler = nullptr;
    // What the resampler was built for; PrepareResampler compares these with the frame at hand. A
    // format of -1 matches no real sample format.
    int resamplerInRate = 0, resamplerOutRate = 0, resamplerFormat = -1;
    AVChannelLayout resamplerLayout{};
    bool primed = false;   // the resampler's delay has been made up with leading silence
    std::vector<uint8_t> config;   // the AudioSpecificConfig fed before the parameters
    int32_t params[32];
    MCDecoderOutputBuffer* output = nullptr;
    bool ready = false;
    int32_t description[16] = {};
    std::vector<int16_t> converted;
};

// Drops decoder and resampler together but keeps the configuration bytes and the parameters, so
// that SetParameters can call this and reopen from the same configuration. The free calls null
// their pointers, so a second call does nothing more and Decode is back in its unconfigured state.
void CloseCodec(AACStream* s)
{
    avcodec_free_context(&s->codec);
    swr_free(&s->resampler);
    av_channel_layout_uninit(&s->resamplerLayout);
    s->resamplerFormat = -1;
    s->primed = false;
    s->ready = false;
}

// Position of a channel in AAC's element order: centre, the front pairs inner to outer, sides, backs, LFE.
int AACRank(AVChannel channel)
{
    // Only the relative order of the ranks matters. For 5.1 stored as L, R, C, LFE, Ls, Rs with
    // back surrounds the ranks are 3, 4, 0, 10, 7, 8, so AACOrder yields the indices 2, 0, 1, 4,
    // 5, 3.
    switch (channel) {
    case AV_CHAN_FRONT_CENTER: return 0;
    case AV_CHAN_FRONT_LEFT_OF_CENTER: return 1;
    case AV_CHAN_FRONT_RIGHT_OF_CENTER: return 2;
    case AV_CHAN_FRONT_LEFT: return 3;
    case AV_CHAN_FRONT_RIGHT: return 4;
    case AV_CHAN_SIDE_LEFT: return 5;
    case AV_CHAN_SIDE_RIGHT: return 6;
    case AV_CHAN_BACK_LEFT: return 7;
    case AV_CHAN_BACK_RIGHT: return 8;
    case AV_CHAN_BACK_CENTER: return 9;
    case AV_CHAN_LOW_FREQUENCY: return 10;
    default: return 11 + int(channel);
    }
}

// Needs the configuration fed through Decode beforehand and fails without it. The caller must have
// closed the previous codec, because the pointer is overwritten here.
bool OpenCodec(AACStream* s)
{
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!decoder || s->config.empty())
        return false;
    s->codec = avcodec_alloc_context3(decoder);
    if (!s->codec)
        return false;
    // libavcodec may read past the end of extradata, hence the zeroed padding. The buffer must
    // come from the av_malloc family because the context takes ownership and frees it.
    s->codec->extradata = static_cast<uint8_t*>(av_mallocz(s->config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!s->codec->extradata)
        return false;
    std::memcpy(s->codec->extradata, s->config.data(), s->config.size());
    s->codec->extradata_size = int(s->config.size());
    // Parameters start out as -1, so zero and negative words count as not given and leave the
    // context's own value alone.
    if (s->params[kMCParamSampleRate] > 0)
        s->codec->sample_rate = s->params[kMCParamSampleRate];
    if (s->params[kMCParamChannels] > 0)
        av_channel_layout_default(&s->codec->ch_layout, s->params[kMCParamChannels]);
    // After a refused open the pointer goes back to null, and Decode then takes the next bytes as
    // a new configuration.
    if (avcodec_open2(s->codec, decoder, nullptr) < 0) {
        avcodec_free_context(&s->codec);
        return false;
    }
    return true;
}

int TargetRate(const AACStream* s, int coreRate)
{
    // Exactly 1 asks for doubling, for example 24000 to 48000; the initial -1 and other values
    // keep the core rate.
    return s->params[kMCParamUpsample2x] == 1 ? 2 * coreRate : coreRate;
}

// Keeps the resampler as long as rates, format and layout stay the same: its filter holds samples
// from earlier frames, and rebuilding it between frames would lose them and break the signal at
// the joins.
bool PrepareResampler(AACStream* s, const AVFrame* f, int outRate)
{
    if (s->resampler && s->resamplerInRate == f->sample_rate && s->resamplerOutRate == outRate &&
        s->resamplerFormat == f->format && av_channel_layout_compare(&s->resamplerLayout, &f->ch_layout) == 0)
        return true;
    swr_free(&s->resampler);
    av_channel_layout_uninit(&s->resamplerLayout);
    AVChannelLayout* layout = const_cast<AVChannelLayout*>(&f->ch_layout);   // the call takes it unqualified
    // The same layout goes in and out, so nothing is mixed; channels are put in AAC order later,
    // in DeliverFrame.
    if (swr_alloc_set_opts2(&s->resampler, layout, AV_SAMPLE_FMT_S16, outRate, layout,
                            AVSampleFormat(f->format), f->sample_rate, 0, nullptr) < 0 ||
        swr_init(s->resampler) < 0) {
        // A half-made resampler must not survive, or the comparison at the top could accept it for
        // a later frame.
        swr_free(&s->resampler);
        return false;
    }
    // A copy of its own, because Decode unreferences the frame after delivery while this layout is
    // needed for the next comparison.
    av_channel_layout_copy(&s->resamplerLayout, &f->ch_layout);
    s->resamplerInRate = f->sample_rate;
    s->resamplerOutRate = outRate;
    s->resamplerFormat = f->format;
    s->primed = outRate == f->sample_rate;   // no rate change, no delay
    return true;
}

// The channels of a frame in AAC order.
int AACOrder(const AVFrame* f, int* order)
{
    // The caller's array has 64 entries, and DeliverFrame turns away frames with more channels.
    const int n = std::min(f->ch_layout.nb_channels, 64);
    for (int c = 0; c < n; c++)
        order[c] = c;
    // An unspecified layout has no channel names to rank, so the decoder's order stands. The
    // stable sort keeps that order between equal ranks too.
    if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        std::stable_sort(order, order + n, [&](int a, int b) {
            return AACRank(av_channel_layout_channel_from_index(&f->ch_layout, unsigned(a))) <
                   AACRank(av_channel_layout_channel_from_index(&f->ch_layout, unsigned(b)));
        });
    return n;
}

// Planar floats at the output rate straight to interleaved 16-bit samples in AAC order, rounded to
// nearest and saturated as libswresample converts them.
void ConvertPlanarFloats(const AVFrame* f, const int* order, int channels, int frames, int16_t* dst)
{
    // One channel at a time: sample i of output channel c lands at i * channels + c, read from the
    // plane that order[c] names.
    for (int c = 0; c < channels; c++) {
        const float* plane = reinterpret_cast<const float*>(f->extended_data[order[c]]);
        int16_t* out = dst + c;
        int i = 0;
#if defined(__SSE2__)
        const __m128 scale = _mm_set1_ps(32768.0f), low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
        // Clamping comes before the integer conversion because an out-of-range float would convert
        // to the most negative integer: 1.0 scales to 32768 and is held at 32767. Both this
        // conversion and lrintf follow the current rounding mode, so the two loops agree.
        for (; i + 8 <= frames; i += 8) {
            const __m128 a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(plane + i), scale), low), high);
            const __m128 b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(plane + i + 4), scale), low), high);
            alignas(16) int16_t v[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(v), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
            for (int k = 0; k < 8; k++)
                out[size_t(i + k) * size_t(channels)] = v[k];
        }
#endif
        // The remainder below eight samples, or the whole plane without SSE2. Of 1020 samples, the
        // vector loop does 1016 and this one the last 4.
        for (; i < frames; i++)
            out[size_t(i) * size_t(channels)] = int16_t(std::clamp(std::lrintf(plane[i] * 32768.0f), -32768L, 32767L));
    }
}

// One decoded frame into the output area; the frames written.
int DeliverFrame(AACStream* s, const AVFrame* f, int64_t written)
{
    // Two paths: planar floats at an unchanged rate are converted straight into the output area,
    // everything else goes through the resampler and an intermediate buffer. Samples that don't
    // fit are dropped.
    const int channels = f->ch_layout.nb_channels;
    const int outRate = TargetRate(s, f->sample_rate);
    if (channels <= 0 || channels > 64 || f->sample_rate <= 0)
        return 0;
    const int64_t frameBytes = int64_t(channels) * 2;
    const int64_t capacity = s->output ? s->output->size : 0;
    // Room counts whole sample frames after what this payload has already written. With six
    // channels a frame takes 12 bytes, so 12288 free bytes hold 1024. Without an output area the
    // room is 0, and both paths return before they touch the pointer.
    const int64_t room = (capacity - written) / frameBytes;
    int order[64];
    AACOrder(f, order);
    if (outRate == f->sample_rate && f->format == AV_SAMPLE_FMT_FLTP) {
        const int fit = int(std::min<int64_t>(f->nb_samples, room));
        if (fit <= 0)
            return 0;
        ConvertPlanarFloats(f, order, channels, fit, reinterpret_cast<int16_t*>(s->output->data + written));
        s->description[kMCFrameSampleRate] = outRate;
        s->description[kMCFrameChannels] = channels;
        return fit;
    }
    if (!PrepareResampler(s, f, outRate))
        return 0;
    // The count the rate ratio calls for: 1024 samples at 24000 become 2048 at 48000. The space on
    // the next line is an upper bound that also covers samples the resampler has buffered.
    const int expected = int(int64_t(f->nb_samples) * outRate / f->sample_rate);
    const int space = swr_get_out_samples(s->resampler, f->nb_samples);
    if (space < 0)
        return 0;
    // Sized for the larger of the two, since the silence added below can extend the block to the
    // expected count.
    s->converted.resize(size_t(std::max(space, expected)) * size_t(channels));
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(s->converted.data())};
    int got = swr_convert(s->resampler, out, space, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got < 0)
        return 0;
    if (!s->primed) {
        // The resampler holds back its filter delay at the start: lead with that much silence so every
        // payload gives the full count.
        if (got < expected) {
            const size_t missing = size_t(expected - got) * size_t(channels);
            std::memmove(s->converted.data() + missing, s->converted.data(), size_t(got) * size_t(channels) * 2);
            std::fill_n(s->converted.data(), missing, int16_t(0));
            got = expected;
        }
        // Set even when nothing was missing, so silence can be inserted only into the first block
        // after a resampler is built.
        s->primed = true;
    }
    const int fit = int(std::min<int64_t>(got, room));
    if (fit <= 0)
        return 0;
    int16_t* dst = reinterpret_cast<int16_t*>(s->output->data + written);
    for (int i = 0; i < fit; i++) {
        const int16_t* src = s->converted.data() + size_t(i) * size_t(channels);
        for (int c = 0; c < channels; c++)
            dst[size_t(i) * size_t(channels) + size_t(c)] = src[order[c]];
    }
    s->description[kMCFrameSampleRate] = outRate;
    s->description[kMCFrameChannels] = channels;
    return fit;
}

// Without a codec the bytes replace the stored configuration, and decoding starts only after
// SetParameters has opened the codec. With one, the bytes are a payload whose frames are appended
// one after another in the output area.
int32_t Decode(MCDecoderObject* object, const uint8_t* data, int32_t count)
{
    AACStream* s = reinterpret_cast<AACStream*>(object);
    if (!data || count <= 0)
        return 0;
    if (!s->codec) {
        s->config.assign(data, data + count);   // unconfigured: the AudioSpecificConfig
        return count;
    }
    s->ready = false;
    int64_t written = 0;
    int frames = 0;
    // The packet gets its own buffer with the padding libavcodec requires, so the caller's data
    // needs none.
    if (av_new_packet(s->packet, count) == 0) {
        std::memcpy(s->packet->data, data, size_t(count));
        // A payload the decoder refuses yields no frames: ready stays false and the size becomes
        // 0, but the bytes still count as taken.
        if (avcodec_send_packet(s->codec, s->packet) == 0)
            while (avcodec_receive_frame(s->codec, s->frame) == 0) {
                const int got = DeliverFrame(s, s->frame, written);
                frames += got;
                written += int64_t(got) * s->frame->ch_layout.nb_channels * 2;
                av_frame_unref(s->frame);
            }
        av_packet_unref(s->packet);
    }
    // DeliverFrame read this field as the capacity, and now it holds the bytes written. The caller
    // has to set the capacity again before the next call.
    if (s->output)
        s->output->size = int32_t(written);
    s->description[kMCFrameCount] = frames;
    s->ready = frames > 0;
    return count;   // a payload is always taken whole
}

// The order for a new stream is configuration through Decode, then SetParameters, then payloads.
// Parameters sent first return -1 because there is no configuration to open with.
int32_t Control(MCDecoderObject* object, int32_t, int32_t command, void* data, int32_t size)
{
    AACStream* s = reinterpret_cast<AACStream*>(object);
    switch (command) {
    case kMCDecoderReset:
        CloseCodec(s);
        s->config.clear();
        return 0;
    case kMCDecoderSetParameters:
        if (!data || size < int32_t(sizeof s->params))
            return -1;
        std::memcpy(s->params, data, sizeof s->params);
        CloseCodec(s);
        return OpenCodec(s) ? 0 : -1;
    case kMCDecoderSetOutputBuffer:
        if (!data || size < int32_t(sizeof(MCDecoderOutputBuffer)))
            return -1;
        // The pointer is kept, not the contents, so the caller's structure must stay alive while
        // payloads are decoded.
        s->output = static_cast<MCDecoderOutputBuffer*>(data);
        return 0;
    case kMCDecoderGetStatus:
        return s->ready ? int32_t(kMCDecoderFrameReady) : 0;
    case kMCDecoderGetFrameDescription:
        // The caller receives an address inside this object, and the next payload overwrites the
        // words there.
        if (!data || size < int32_t(sizeof(void*)) || !s->ready)
            return -1;
        *static_cast<int32_t**>(data) = s->description;
        return 0;
    default:
        return -1;
    }
}

// Configuration, parameters, packet and frame survive; Release ends the object itself.
void Close(MCDecoderObject* object, uint32_t)
{
    CloseCodec(reinterpret_cast<AACStream*>(object));
}

// Also cleans up a half-built object from the entry function, since the libav free calls accept
// pointers that are null. The object is gone afterwards.
void Release(MCDecoderObject* object)
{
    AACStream* s = reinterpret_cast<AACStream*>(object);
    CloseCodec(s);
    av_packet_free(&s->packet);
    av_frame_free(&s->frame);
    delete s;
}

// One constant table serves every object because the frame object slot is null here. The
// initializers follow the slot order of MCDecoderTable.
const MCDecoderTable kTable = {{}, Decode, nullptr, Control, nullptr, Close, Release, {}, nullptr};

}   // namespace

extern "C" __attribute__((visibility("default"))) MCDecoderObject* open_AACin_Audio_stream(void)
{
    AACStream* s = new (std::nothrow) AACStream;
    if (!s)
        return nullptr;
    s->base.table = &kTable;
    // Marks each parameter as not given until SetParameters copies a full record over them.
    std::fill_n(s->params, 32, -1);
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    if (!s->packet || !s->frame) {
        Release(&s->base);
        return nullptr;
    }
    return &s->base;
}
