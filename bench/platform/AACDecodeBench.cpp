// AAC decode through the AudioCodec calls (one append and one produce per access unit, interleaved float
// out, as the AAC reader does) against libavcodec directly (send, receive and interleave), alternating in
// one run. The stream is 30 s of stereo 44.1 kHz at 128 kbit/s that libavcodec's encoder makes at start-up.
// Goal: within 1.1x.

#include <AudioUnit/AudioCodec.h>
#include <QuickTime/Movies.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "bench/BenchRatioReporter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Encodes a synthetic stereo signal once, then decodes the same access units by two routes and
// reports the time ratio. MakeStream fills a Stream with the codec configuration and the units;
// DecodeOurs wraps the configuration in a descriptor with Cookie, while DecodeDirect passes it on
// as extradata. Each decode call opens and closes its own decoder, so that cost is timed on both
// sides. A false result from either route makes main fail instead of printing a ratio.
constexpr int kRate = 44100;
constexpr int kSeconds = 30;
constexpr int kRounds = 21;

struct Stream {
    std::vector<uint8_t> config;   // AudioSpecificConfig
    std::vector<std::vector<uint8_t>> units;
};

bool MakeStream(Stream& s)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!enc)
        return false;
    enc->sample_rate = kRate;
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = 128000;
    // Asks the encoder to put its configuration in extradata, which is filled once the encoder is
    // open and is copied to s.config then.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_channel_layout_default(&enc->ch_layout, 2);
    bool ok = avcodec_open2(enc, codec, nullptr) >= 0;
    if (ok)
        s.config.assign(enc->extradata, enc->extradata + enc->extradata_size);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(enc, pkt) >= 0) {
            s.units.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    // Advances by whole encoder frames, so the last one may run past the end: with 1024 samples
    // per frame, 1,323,000 samples take 1292 frames, 8 samples more than asked.
    for (int64_t at = 0; ok && at < int64_t(kRate) * kSeconds; at += enc->frame_size) {
        frame->format = enc->sample_fmt;
        frame->nb_samples = enc->frame_size;
        frame->sample_rate = kRate;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        ok = av_frame_get_buffer(frame, 0) >= 0;
        for (int c = 0; ok && c < 2; ++c) {
            // One plane per channel: 440 Hz on the left, 550 Hz on the right, and a weaker 5 kHz
            // tone on both. Using at + i keeps the phase continuous from frame to frame.
            float* p = reinterpret_cast<float*>(frame->data[c]);
            for (int i = 0; i < frame->nb_samples; ++i)
                p[i] = float(0.3 * std::sin(2 * M_PI * (440.0 + 110 * c) * double(at + i) / kRate) +
                             0.05 * std::sin(2 * M_PI * 5000.0 * double(at + i) / kRate));
        }
        frame->pts = at;
        ok = ok && avcodec_send_frame(enc, frame) >= 0;
        av_frame_unref(frame);
        drain();
    }
    // A null frame tells the encoder that the input has ended, so the second drain can collect the
    // packets it was still holding.
    avcodec_send_frame(enc, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&enc);
    return ok && !s.units.empty();
}

// The descriptor the AAC reader hands the codec (no atom header, four-byte lengths).
std::vector<uint8_t> Cookie(const std::vector<uint8_t>& config)
{
    // Each length counts what follows it. The inner one is 13 fixed bytes, a 5-byte header and the
    // config; the outer one is 3 bytes, a 5-byte header, that inner content and the 6 bytes at the
    // end, hence 18 and 32. A 2-byte config gives 34, 20 and 2. Only the last length byte holds a
    // value, so the outer sum must stay below 128.
    std::vector<uint8_t> v{0x03, 0x80, 0x80, 0x80, uint8_t(32 + config.size()), 0, 0, 0,
                           0x04, 0x80, 0x80, 0x80, uint8_t(18 + config.size()), 0x40, 0x15, 0x00, 0x18, 0x00,
                           0, 1, 0xF4, 0, 0, 1, 0xF4, 0, 0x05, 0x80, 0x80, 0x80, uint8_t(config.size())};
    v.insert(v.end(), config.begin(), config.end());
    v.insert(v.end(), {0x06, 0x80, 0x80, 0x80, 1, 0x02});
    return v;
}

double g_sink = 0;   // keeps the outputs alive

bool DecodeOurs(const Stream& s, std::vector<float>& out)
{
    AudioCodec ci = nullptr;
    if (OpenADefaultComponent(kAudioDecoderComponentType, kAudioFormatMPEG4AAC, &ci) != noErr)
        return false;
    AudioStreamBasicDescription in{};
    in.mSampleRate = kRate;
    in.mFormatID = kAudioFormatMPEG4AAC;
    in.mFramesPerPacket = 1024;
    in.mChannelsPerFrame = 2;
    // Two channels of 32-bit floats make 8 bytes per frame, and a linear PCM packet is one frame.
    AudioStreamBasicDescription outFormat{kRate, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
    const std::vector<uint8_t> cookie = Cookie(s.config);
    bool ok = AudioCodecInitialize(ci, &in, &outFormat, cookie.data(), UInt32(cookie.size())) == noErr;
    for (const auto& u : s.units) {
        if (!ok)
            break;
        UInt32 bytes = UInt32(u.size()), packets = 1;
        AudioStreamPacketDescription d{0, 1024, UInt32(u.size())};
        ok = AudioCodecAppendInputData(ci, u.data(), &bytes, &packets, &d) == noErr;
        // Set again for every unit because the call takes them by pointer. The buffer offers 4096
        // * 4 = 16384 bytes, and 1024 stereo frames need 8192.
        UInt32 size = UInt32(out.size() * 4), n = 1024, status = 0;
        ok = ok && AudioCodecProduceOutputPackets(ci, out.data(), &size, &n, nullptr, &status) == noErr;
        g_sink += out[0];
    }
    CloseComponent(ci);
    return ok;
}

bool DecodeDirect(const Stream& s, std::vector<float>& out)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // The context frees extradata itself, so it must come from libavutil's allocator, with zeroed
    // padding after the data for libavcodec's readers.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(s.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, s.config.data(), s.config.size());
    ctx->extradata_size = int(s.config.size());
    // Keeps the decoding on one thread, so that threading does not affect the ratio.
    ctx->thread_count = 1;
    bool ok = avcodec_open2(ctx, codec, nullptr) >= 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& u : s.units) {
        if (!ok)
            break;
        av_new_packet(pkt, int(u.size()));
        std::memcpy(pkt->data, u.data(), u.size());
        ok = avcodec_send_packet(ctx, pkt) >= 0;
        av_packet_unref(pkt);
        while (ok && avcodec_receive_frame(ctx, frame) >= 0) {
            const float* l = reinterpret_cast<const float*>(frame->extended_data[0]);
            const float* r = reinterpret_cast<const float*>(frame->extended_data[1]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                out[2 * size_t(i)] = l[i];
                out[2 * size_t(i) + 1] = r[i];
            }
            av_frame_unref(frame);
        }
        g_sink += out[0];
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return ok;
}

}   // namespace

int main()
{
    av_log_set_level(AV_LOG_ERROR);
    if (EnterMovies() != noErr) {
        std::fprintf(stderr, "EnterMovies failed\n");
        return 1;
    }
    Stream s;
    if (!MakeStream(s)) {
        std::fprintf(stderr, "no AAC encoder\n");
        return 1;
    }
    std::vector<float> a(2048 * 2), b(2048 * 2);
    bool ok = true;
    // The decode call stands before && ok, so it runs in every round, and one failure keeps ok
    // false to the end.
    const std::vector<double> ratios =
        BenchAlternate([&] { ok = DecodeOurs(s, a) && ok; }, [&] { ok = DecodeDirect(s, b) && ok; }, kRounds);
    if (!ok) {
        std::fprintf(stderr, "decoding failed\n");
        return 1;
    }
    char extra[64];
    std::snprintf(extra, sizeof extra, "%zu access units, goal <= 1.1", s.units.size());
    BenchPrintRatios("AAC decode via AudioCodec vs libavcodec", ratios, extra);
    // Reading g_sink here makes the sums count as used, so the decoded output cannot be dropped.
    return g_sink == 12345.678 ? 2 : 0;
}
