// A 1080p compression session (the system's encoder settings: Main, two B frames, 8 Mbit/s, a key frame
// every 25) against libx264 through libavcodec with the same settings, alternating in one run. Both take
// the same '2vuy' pictures and convert them to 4:2:0 with libswscale; each round encodes every picture and
// drains. Goal: within 1.1x.

#include "bench/BenchRatioReporter.h"
#include "bench/platform/H264SessionFixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace bench_h264;

constexpr int kFrames = 40;
constexpr int kRounds = 7;

// The totals run on over all rounds and are never reset, so main checks them against pictures
// times rounds, 40 * 7 = 280.
struct Counter {
    size_t frames = 0, bytes = 0;
};

// The session calls this for each frame it emits, with the Counter from the output record as
// refCon. Frames arrive in encode order, which doesn't matter for a count.
OSStatus Count(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*)
{
    auto* c = static_cast<Counter*>(refCon);
    ++c->frames;
    c->bytes += ICMEncodedFrameGetDataSize(frame);
    return noErr;
}

// The encoder the session opens, set up by hand.
AVCodecContext* OpenBaseline()
{
    // The lookup gives null when libavcodec was built without libx264. That falls through to the
    // null return below, and runBaseline then marks the run as failed.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx)
        return nullptr;
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // The same 90000 units the session counts in, so one pts formula serves both sides: picture 1
    // is at 3600, which is 1/25 s.
    ctx->time_base = AVRational{1, 90000};
    ctx->framerate = AVRational{kFrameRate, 1};
    // The parameter sets go to extradata instead of in front of key frames, which keeps them out
    // of the packet bytes that drain adds up.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->color_range = AVCOL_RANGE_MPEG;
    // An equal minimum and maximum, together with scenecut=0 below, fix the key frames at pictures
    // 0 and 25 of the 40.
    ctx->gop_size = kInterval;
    ctx->keyint_min = kInterval;
    ctx->max_b_frames = kBFrames;
    ctx->bit_rate = kBitRate;
    ctx->level = 31;
    ctx->sample_aspect_ratio = AVRational{1, 1};
    // These are libx264's private options and must be set before avcodec_open2. The lookahead
    // comes out as 2, b-adapt=0 keeps the B-frame pattern fixed, and sliced threads split each
    // picture instead of running several pictures at once, which would add delay.
    av_opt_set(ctx->priv_data, "x264-params",
               ("scenecut=0:sync-lookahead=0:sliced-threads=1:rc-lookahead=" + std::to_string(kBFrames) + ":b-adapt=0").c_str(), 0);
    av_opt_set(ctx->priv_data, "profile", "main", 0);
    // avcodec_free_context also nulls ctx, so the single return below hands back null on failure.
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

}   // namespace

int main()
{
    if (EnterMovies() != noErr)
        return 1;
    Counter ours;
    ICMEncodedFrameOutputRecord record{Count, &ours, nullptr};
    ICMCompressionSessionRef session = OpenSession(&record);
    if (!session) {
        std::fprintf(stderr, "no session\n");
        return 1;
    }
    // The pictures, drawn once into the session's own buffers and once into plain rows for the baseline.
    std::vector<CVPixelBufferRef> buffers(kFrames);
    // '2vuy' stores two pixels in four bytes, so a row takes 1920 * 2 = 3840 bytes.
    const size_t packedRow = size_t(kWidth) * 2;
    std::vector<std::vector<UInt8>> pictures(kFrames, std::vector<UInt8>(packedRow * kHeight));
    for (int i = 0; i < kFrames; ++i) {
        if (CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session), &buffers[i]))
            return 1;
        DrawPicture(static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffers[i])),
                    CVPixelBufferGetBytesPerRow(buffers[i]), i);
        DrawPicture(pictures[i].data(), packedRow, i);
    }
    bool failed = false;
    auto runOurs = [&] {
        // One session serves every round, so the time stamps start again at 0 each time. The
        // buffers were drawn beforehand and are only read here.
        for (int i = 0; i < kFrames; ++i)
            failed |= ICMCompressionSessionEncodeFrame(session, buffers[i], TimeValue64(i) * kDuration, kDuration,
                                                       kICMValidTime_DisplayTimeStampIsValid |
                                                           kICMValidTime_DisplayDurationIsValid,
                                                       nullptr, nullptr, nullptr) != noErr;
        // With B frames the encoder holds pictures back. Completing them here charges each round
        // for all of its own output.
        failed |= ICMCompressionSessionCompleteFrames(session, true, 0, 0) != noErr;
    };
    Counter base;
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    // The format and size must be set before this call, because the plane sizes are computed from
    // them.
    if (av_frame_get_buffer(frame, 0) < 0)
        return 1;
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_UYVY422, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    auto drain = [&](AVCodecContext* ctx) {
        // With reordering, a sent picture may yield no packet or several. The loop ends at the
        // first nonzero result, either "needs more input" or "end of stream".
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            ++base.frames;
            base.bytes += size_t(pkt->size);
            av_packet_unref(pkt);
        }
    };
    auto runBaseline = [&] {
        // A new encoder is opened each round, since one that was drained with a null frame takes
        // no further pictures.
        AVCodecContext* ctx = OpenBaseline();
        if (!ctx) {
            failed = true;
            return;
        }
        for (int i = 0; i < kFrames; ++i) {
            // The encoder may still hold a reference to the frame sent before. This call moves to
            // a fresh buffer in that case, so the conversion doesn't overwrite a picture waiting
            // to be encoded.
            av_frame_make_writable(frame);
            const uint8_t* in[4] = {pictures[i].data()};
            const int stride[4] = {int(packedRow)};
            sws_scale(sws, in, stride, 0, kHeight, frame->data, frame->linesize);
            frame->pts = TimeValue64(i) * kDuration;
            failed |= avcodec_send_frame(ctx, frame) < 0;
            drain(ctx);
        }
        // A null frame starts the drain. Without it the last delayed pictures would be missing
        // from the count.
        avcodec_send_frame(ctx, nullptr);
        drain(ctx);
        avcodec_free_context(&ctx);
    };
    const std::vector<double> ratios = BenchAlternate(runOurs, runBaseline, kRounds);
    if (failed || ours.frames != base.frames || ours.frames != size_t(kFrames) * kRounds) {
        std::fprintf(stderr, "encodes failed or differ: %zu vs %zu frames\n", ours.frames, base.frames);
        return 1;
    }
    char extra[96];
    // Tells whether a speed difference comes with a different output size; 1.000 means equal bytes
    // over all rounds.
    std::snprintf(extra, sizeof extra, "bytes ours/baseline %.3f", double(ours.bytes) / double(base.bytes));
    BenchPrintRatios("1080p H.264 compression session vs libx264", ratios, extra);
    for (CVPixelBufferRef b : buffers)
        CVPixelBufferRelease(b);
    ICMCompressionSessionRelease(session);
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    return 0;
}
