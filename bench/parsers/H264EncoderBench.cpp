// 300 pictures of 1280x720 "2vuy" through the H.264 encoder (Main, two B frames, 4 Mbit/s, 25 fps, Annex B
// output) against libx264 through libavcodec with the options the session gives it, on the same pictures
// already in 4:2:0, alternating in one run. The difference is the conversion into the session's buffers,
// the unit post-processing and the copies. Goal: within 1.15x.

#include "bench/BenchRatioReporter.h"
#include "parsers/video/H264Encoder.h"

#include <QuickTime/Movies.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The picture size and counts are shared by the drawing, both encoders and the final check, so a
// change here reaches all of them.
constexpr int kWidth = 1280, kHeight = 720, kFrames = 300, kRounds = 3;
constexpr int kFrameRate = 25, kBitRate = 4000000, kBFrames = 2;

// Draws picture n as "2vuy", where four bytes hold two pixels in the order Cb, Y, Cr, Y; hence the
// step of 2 in x. The pattern moves 6 pixels across and 3 down per picture, which gives the
// encoders real motion to search.
void Draw(uint8_t* rows, int rowBytes, int n)
{
    for (int y = 0; y < kHeight; y++) {
        uint8_t* row = rows + size_t(y) * size_t(rowBytes);
        for (int x = 0; x < kWidth; x += 2) {
            const int X = x + n * 6, Y = y + n * 3;
            // A box 96 pixels wide that moves 5 pixels a picture and wraps at 1000: at n = 10 it
            // covers x 50 to 145, at n = 210 again. Its right edge stays below 1096, inside the
            // picture.
            const bool box = x >= (n * 5) % 1000 && x < (n * 5) % 1000 + 96 && y >= 200 && y < 296;
            row[x * 2 + 0] = uint8_t(128 + ((X / 64 + Y / 48) % 2 ? 40 : -40));
            // The ramp runs from 16 to 16 + 218 = 234 and the box is 235, so luma stays within
            // video range.
            row[x * 2 + 1] = box ? 235 : uint8_t(16 + (X * 3 + Y) / 8 % 219);
            row[x * 2 + 2] = uint8_t(128 + (Y / 32 % 2 ? 30 : -30));
            row[x * 2 + 3] = box ? 235 : uint8_t(16 + (X * 3 + Y + 5) / 8 % 219);
        }
    }
}

// Fields not set here are zero. The row length of 2560 bytes must match the pictures main draws.
VideoCodecSettings Settings()
{
    VideoCodecSettings s{};
    s.codecType = FourCC("h264");
    s.pixelFormat = kVideoPixelFormat2vuy;
    s.width = kWidth;
    s.height = kHeight;
    s.rowBytes = kWidth * 2;
    s.pixelAspect = 1;
    s.frameRate = kFrameRate;
    s.bitRate = kBitRate;
    s.keyFrameInterval = 0;
    s.bFrameCount = kBFrames;
    return s;
}

// libx264 as the session opens it for these settings.
AVCodecContext* OpenBaseline()
{
    // Asked for by name, since a search by codec id could return another H.264 encoder. The result
    // is null if libavcodec was built without libx264.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx)
        return nullptr;
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Time stamps count in 1/90000 s, which is why main spaces the pictures 90000 / 25 = 3600
    // apart.
    ctx->time_base = AVRational{1, 90000};
    ctx->framerate = AVRational{kFrameRate, 1};
    // Puts the parameter sets into the context's extradata and not into the packets, so they are
    // not part of the baseline's byte count.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->color_range = AVCOL_RANGE_MPEG;
    // Equal largest and smallest intervals, together with scenecut=0 below, put a key frame at
    // every 25th picture whatever the content.
    ctx->gop_size = kFrameRate;
    ctx->keyint_min = kFrameRate;
    ctx->max_b_frames = kBFrames;
    ctx->bit_rate = kBitRate;
    ctx->level = 31;
    // These private options, like the fields above, take effect only if set before avcodec_open2.
    av_opt_set(ctx->priv_data, "x264-params",
               ("scenecut=0:sync-lookahead=0:sliced-threads=1:rc-lookahead=" + std::to_string(kBFrames) + ":b-adapt=0")
                   .c_str(),
               0);
    av_opt_set(ctx->priv_data, "profile", "main", 0);
    // avcodec_free_context also sets ctx to null, so a failed open returns null to the caller.
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

}   // namespace

int main()
{
    if (EnterMovies() != noErr || !IsH264CompressorAvailable()) {
        std::fprintf(stderr, "no H.264 compressor\n");
        return 1;
    }
    const size_t rowBytes = size_t(kWidth) * 2;
    std::vector<std::vector<uint8_t>> pictures(kFrames, std::vector<uint8_t>(rowBytes * kHeight));
    std::vector<AVFrame*> planar(kFrames);
    // UYVY422 is libavcodec's name for the "2vuy" byte order. The conversion is done here, ahead
    // of the runs, so the baseline's time does not include it.
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_UYVY422, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
    for (int i = 0; i < kFrames; i++) {
        Draw(pictures[i].data(), int(rowBytes), i);
        planar[i] = av_frame_alloc();
        planar[i]->format = AV_PIX_FMT_YUV420P;
        planar[i]->width = kWidth;
        planar[i]->height = kHeight;
        // Format, width and height have to be set first, as the plane sizes are worked out from
        // them.
        if (av_frame_get_buffer(planar[i], 0) < 0)
            return 1;
        const uint8_t* in[4] = {pictures[i].data()};
        const int stride[4] = {int(rowBytes)};
        sws_scale(sws, in, stride, 0, kHeight, planar[i]->data, planar[i]->linesize);
        planar[i]->pts = int64_t(i) * (90000 / kFrameRate);
    }
    sws_freeContext(sws);

    // These add up over all rounds and are not reset in between, so the final check compares with
    // kFrames * kRounds = 900.
    size_t oursUnits = 0, oursBytes = 0, baseFrames = 0, baseBytes = 0;
    bool failed = false;
    // As large as a raw picture, 2560 * 720 = 1,843,200 bytes, and reused for each encoded unit.
    std::vector<uint8_t> out(rowBytes * kHeight);
    const VideoCodecSettings settings = Settings();
    auto runOurs = [&] {
        auto ctx = std::make_unique<H264EncoderContext>();
        if (!H264EncoderInit(ctx.get()) || H264EncoderOpen(ctx.get(), &settings) != noErr) {
            failed = true;
            return;
        }
        // Counts a positive result as one unit and passes n on, so the draining loop can test it.
        // The clamp keeps a negative result from wrapping to a huge size_t.
        auto take = [&](int32_t n) {
            oursUnits += n > 0;
            oursBytes += size_t(std::max(n, 0));
            return n;
        };
        for (int i = 0; i < kFrames; i++)
            take(H264EncoderEncode(ctx.get(), pictures[i].data(), out.data(), int32_t(out.size())));
        // Null input brings out the units held back for B frames; the loop stops at the first
        // result that is not positive.
        while (take(H264EncoderEncode(ctx.get(), nullptr, out.data(), int32_t(out.size()))) > 0) {
        }
        H264EncoderDispose(ctx.get());
    };
    AVPacket* pkt = av_packet_alloc();
    // Opens a new encoder each round, so time stamps may start at 0 again. The planar frames are
    // only read and serve every round.
    auto runBaseline = [&] {
        AVCodecContext* ctx = OpenBaseline();
        if (!ctx) {
            failed = true;
            return;
        }
        auto drain = [&] {
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                baseFrames++;
                baseBytes += size_t(pkt->size);
                av_packet_unref(pkt);
            }
        };
        for (int i = 0; i < kFrames; i++) {
            failed |= avcodec_send_frame(ctx, planar[i]) < 0;
            drain();
        }
        // The null frame ends the input, after which drain gets the packets still delayed by the B
        // frames and the lookahead.
        avcodec_send_frame(ctx, nullptr);
        drain();
        avcodec_free_context(&ctx);
    };
    const std::vector<double> ratios = BenchAlternate(runOurs, runBaseline, kRounds);
    // Both sides must give one unit per picture in every round. This also rules out a zero divisor
    // for the byte ratio below.
    if (failed || oursUnits != baseFrames || oursUnits != size_t(kFrames) * kRounds) {
        std::fprintf(stderr, "encodes failed or differ: %zu units vs %zu frames\n", oursUnits, baseFrames);
        return 1;
    }
    char extra[96];
    std::snprintf(extra, sizeof extra, "bytes ours/baseline %.3f", double(oursBytes) / double(baseBytes));
    BenchPrintRatios("720p H264EncoderEncode (2vuy) vs libx264 (yuv420p)", ratios, extra);
    av_packet_free(&pkt);
    // Taken by reference because av_frame_free sets the caller's pointer to null.
    for (AVFrame*& f : planar)
        av_frame_free(&f);
    return 0;
}
