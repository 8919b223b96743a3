#include "MPEGDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <deque>

namespace qtimport {

namespace {
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
}   // namespace

struct Coded {
    std::vector<UInt8> bytes;
    int64_t pts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE;
};

struct CMPEGDecoder::State {
    MPEGTiming timing;
    bool video = true;
    CImportSource src;
    std::unique_ptr<CPackReader> reader;
    SInt64 esAt = 0;   // elementary layouts: the next byte to read
    std::vector<UInt8> block;
    std::vector<UInt8> padded;   // what the parser reads: the input and AV_INPUT_BUFFER_PADDING_SIZE zeros
    std::unique_ptr<AVCodecContext, CodecDeleter> codec;
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<SwrContext, ResamplerDeleter> resampler;
    // What the resampler was made for: a frame of another layout, format or rate gets one of its own.
    AVChannelLayout audioLayout{};
    int audioFormat = -1, audioRate = 0, outRate = 0, outChannels = 0;
    int madeChannels = 0;        // what the resampler gives
    bool audioPending = false;   // the frame is held until what the last resampler kept has come out
    ~State() { av_channel_layout_uninit(&audioLayout); }
    SInt64 decodeIndex = 0, gopBase = 0;
    bool ended = false, flushed = false, drained = false, started = false;
    std::deque<Coded> queue;
};

CMPEGDecoder::CMPEGDecoder() : mState(std::make_unique<State>()) {}
CMPEGDecoder::~CMPEGDecoder() = default;

OSErr CMPEGDecoder::Open(const MPEGTiming& timing, bool video, bool mpeg2, OSType dataRefType,
                         const std::vector<UInt8>& dataRef, SInt64 offset, SInt64 firstIndex)
{
    State& s = *mState;
    s.timing = timing;
    s.video = video;
    if (const OSErr err = s.src.Open(dataRefType, dataRef))
        return err;
    AVCodecID id = AV_CODEC_ID_NONE, parserId = AV_CODEC_ID_NONE;
    if (video) {
        id = mpeg2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_MPEG1VIDEO;
        parserId = AV_CODEC_ID_MPEG2VIDEO;
    } else {
        id = parserId = timing.audioKind == AudioKind::kAC3 ? AV_CODEC_ID_AC3 : AV_CODEC_ID_MP2;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    s.codec.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
    s.parser.reset(av_parser_init(parserId));
    s.packet.reset(av_packet_alloc());
    s.frame.reset(av_frame_alloc());
    if (!s.codec || !s.parser || !s.packet || !s.frame)
        return memFullErr;
    s.codec->thread_count = 1;
    if (avcodec_open2(s.codec.get(), codec, nullptr) < 0)
        return -8961;   // no codec
    if (timing.layout == MPEGLayout::kProgramStream)
        s.reader = std::make_unique<CPackReader>(s.src, offset, s.src.Size());
    s.esAt = offset;
    s.decodeIndex = s.gopBase = firstIndex;
    return noErr;
}

bool CMPEGDecoder::Pull()
{
    State& s = *mState;
    if (s.ended)
        return false;
    const UInt8* data = nullptr;
    size_t size = 0;
    if (s.reader) {
        PESPayload pes{};
        const UInt8 want = s.video ? s.timing.videoId : s.timing.audioId;
        for (;;) {
            if (!s.reader->Next(s.timing.privateMode, &pes)) {
                s.ended = true;
                break;
            }
            if (pes.streamId != want)
                continue;
            if (want == 0xBD && s.timing.privateMode == PrivateMode::kDVDSubstreams && pes.substream != 0x80)
                continue;
            data = pes.data, size = pes.size;
            break;
        }
    } else {
        const bool ours = s.video ? s.timing.layout == MPEGLayout::kVideoElementary
                                  : s.timing.layout == MPEGLayout::kAudioElementary;
        s.block.resize(1 << 18);
        size = ours ? s.src.ReadSome(s.esAt, s.block.data(), s.block.size()) : 0;
        s.esAt += SInt64(size);
        data = s.block.data();
        if (!size)
            s.ended = true;
    }
    // Split into coded frames (a null input flushes the parser's last frame); they wait in the queue until
    // the decoder takes them, since it may refuse input while its output is full.
    const auto send = [&](UInt8* f, int n) {
        Coded c;
        c.bytes.assign(f, f + n);
        if (s.video) {
            const MPEGPicture pic = ParsePicture(f, size_t(n));
            if (pic.type < 1)
                return;
            // Pictures before the first GOP (or I picture) of a decode are the previous group's tail: they
            // need pictures we never decoded, so they are counted but not decoded.
            if (!s.started && !pic.gop && pic.type != 1) {
                ++s.decodeIndex;
                return;
            }
            s.started = true;
            if (pic.gop)
                s.gopBase = s.decodeIndex;
            c.pts = s.gopBase + pic.temporalReference;
            c.dts = s.decodeIndex++;
        }
        s.queue.push_back(std::move(c));
    };
    // The parsers read past what they are given, so they get a copy that ends in zero padding.
    if (size > 0) {
        s.padded.assign(data, data + size);
        s.padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        data = s.padded.data();
    }
    do {
        UInt8* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(s.parser.get(), s.codec.get(), &out, &outSize, data, int(size),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0)
            break;
        data += used, size -= size_t(used);
        if (outSize > 0)
            send(out, outSize);
        if (used == 0 && outSize == 0)
            break;
    } while (size > 0);
    if (s.ended && !s.flushed) {
        UInt8* out = nullptr;
        int outSize = 0;
        av_parser_parse2(s.parser.get(), s.codec.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0)
            send(out, outSize);
        s.flushed = true;
    }
    return true;
}

bool CMPEGDecoder::Feed()
{
    State& s = *mState;
    for (;;) {
        if (!s.queue.empty()) {
            Coded& c = s.queue.front();
            s.packet->data = c.bytes.data();
            s.packet->size = int(c.bytes.size());
            s.packet->pts = c.pts;
            s.packet->dts = c.dts;
            const int r = avcodec_send_packet(s.codec.get(), s.packet.get());
            if (r == AVERROR(EAGAIN))
                return true;   // take output first
            s.queue.pop_front();
            return true;
        }
        if (s.flushed) {
            if (s.drained)
                return false;
            avcodec_send_packet(s.codec.get(), nullptr);
            s.drained = true;
            return true;
        }
        if (!Pull() && s.queue.empty() && s.flushed && s.drained)
            return false;
    }
}

bool CMPEGDecoder::NextPicture(AVFrame* out)
{
    State& s = *mState;
    for (;;) {
        const int r = avcodec_receive_frame(s.codec.get(), out);
        if (r == 0)
            return true;
        // EAGAIN wants more input; after the flush only frames or the end come.
        if (r != AVERROR(EAGAIN) || !Feed())
            return false;
    }
}

void CMPEGDecoder::SetAudioOutput(UInt32 rate, UInt32 channels)
{
    mState->outRate = int(rate);
    mState->outChannels = int(channels);
}

namespace {
// What a resampler still holds, as interleaved samples; false when it holds none.
bool DrainResampler(SwrContext* swr, int channels, std::vector<SInt16>* pcm)
{
    const int room = swr ? swr_get_out_samples(swr, 0) : 0;
    if (room <= 0)
        return false;
    pcm->resize(size_t(room) * size_t(channels));
    uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(pcm->data())};
    const int got = swr_convert(swr, dst, room, nullptr, 0);
    pcm->resize(size_t(std::max(got, 0)) * size_t(channels));
    return got > 0;
}
}   // namespace

bool CMPEGDecoder::NextAudio(std::vector<SInt16>* pcm, UInt32* channels, UInt32* rate)
{
    State& s = *mState;
    AVFrame* f = s.frame.get();
    const auto drained = [&] {
        if (!DrainResampler(s.resampler.get(), s.madeChannels, pcm))
            return false;
        *channels = UInt32(s.madeChannels);
        *rate = UInt32(s.outRate > 0 ? s.outRate : s.audioRate);
        return true;
    };
    if (!s.audioPending)
        for (;;) {
            const int r = avcodec_receive_frame(s.codec.get(), f);
            if (r == 0)
                break;
            if (r != AVERROR(EAGAIN) || !Feed())
                return drained();   // the end: the tail of the last frames comes out once
        }
    s.audioPending = false;
    const int in = f->ch_layout.nb_channels, outRate = s.outRate > 0 ? s.outRate : f->sample_rate;
    const int n = s.outChannels > 0 ? s.outChannels : in;
    if (!s.resampler || s.audioFormat != f->format || s.audioRate != f->sample_rate ||
        av_channel_layout_compare(&s.audioLayout, &f->ch_layout) != 0) {
        if (s.resampler && drained()) {
            s.audioPending = true;   // this frame follows what the last resampler kept
            return true;
        }
        s.resampler.reset();
        // Another channel count is mixed, as the decoders do, from the frame's layout to the standard one
        // of the output's count: more channels are mixed down, mono goes to the centre, stereo to the
        // front pair.
        AVChannelLayout from{}, to{};
        const bool remix = in != n;
        if (!remix || f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
            (void)av_channel_layout_copy(&from, &f->ch_layout);
        else
            av_channel_layout_default(&from, in);
        if (remix)
            av_channel_layout_default(&to, n);
        else
            (void)av_channel_layout_copy(&to, &f->ch_layout);
        SwrContext* swr = nullptr;
        const bool made = f->sample_rate > 0 && from.nb_channels == in && to.nb_channels == n &&
                          (!remix || (from.order == AV_CHANNEL_ORDER_NATIVE && to.order == AV_CHANNEL_ORDER_NATIVE)) &&
                          swr_alloc_set_opts2(&swr, &to, AV_SAMPLE_FMT_S16, outRate, &from, AVSampleFormat(f->format),
                                              f->sample_rate, 0, nullptr) >= 0 &&
                          swr_init(swr) >= 0 && av_channel_layout_copy(&s.audioLayout, &f->ch_layout) >= 0;
        av_channel_layout_uninit(&from);
        av_channel_layout_uninit(&to);
        if (!made) {
            swr_free(&swr);
            av_frame_unref(f);
            return false;
        }
        s.resampler.reset(swr);
        s.madeChannels = n;
        s.audioFormat = f->format;
        s.audioRate = f->sample_rate;
    }
    const int room = swr_get_out_samples(s.resampler.get(), f->nb_samples);
    pcm->resize(size_t(std::max(room, 0)) * size_t(n));
    uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(pcm->data())};
    const int got = swr_convert(s.resampler.get(), dst, std::max(room, 0),
                                const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    pcm->resize(size_t(std::max(got, 0)) * size_t(n));
    *channels = UInt32(n);
    *rate = UInt32(outRate);
    av_frame_unref(f);
    return true;
}

}   // namespace qtimport
