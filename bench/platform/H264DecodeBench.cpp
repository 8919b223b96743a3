// 1080p H.264 (Main, two B frames) decoded through a decompression sequence into a 32-bit world, against
// libavcodec's decoder and sws_scale into 32-bit rows set up the same way (one decoding thread, bicubic,
// BT.601), alternating in one run. The stream is made once by a compression session. Goal: within 1.05x.

#include "bench/BenchRatioReporter.h"
#include "bench/platform/H264SessionFixture.h"

#include <CarbonCore/MacMemory.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace bench_h264;

constexpr int kFrames = 50;
constexpr int kRounds = 9;

// Filled once before the timing and then only read, so both decoders get identical input in every
// round.
struct Stream {
    std::vector<std::vector<UInt8>> frames;   // length-prefixed units, in decode order
};

OSStatus Keep(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*)
{
    // The bytes are copied because they belong to the encoded frame, while the stream has to
    // outlive the session that made it.
    const UInt8* p = ICMEncodedFrameGetDataPtr(frame);
    static_cast<Stream*>(refCon)->frames.emplace_back(p, p + ICMEncodedFrameGetDataSize(frame));
    return noErr;
}

// The payload of the description's 'avcC'.
std::vector<UInt8> AvcC(ImageDescriptionHandle desc)
{
    const auto* p = reinterpret_cast<const UInt8*>(*desc);
    const size_t end = size_t((**desc).idSize);
    // Walks the atoms that follow the first 86 bytes of the description. Each starts with a
    // four-byte big-endian size, which includes its own eight header bytes, and a four-byte type.
    // The loop condition guarantees that a whole header can be read.
    for (size_t pos = 86; pos + 8 <= end;) {
        const size_t size = size_t(p[pos]) << 24 | size_t(p[pos + 1]) << 16 | size_t(p[pos + 2]) << 8 | p[pos + 3];
        // A size below 8 would stall the walk or step inside the header, and one beyond the
        // remaining bytes would read past the end. Comparing with end - pos avoids an overflow in
        // pos + size.
        if (size < 8 || size > end - pos)
            break;
        // The header is left out of the result: an atom of size 40 gives 32 bytes.
        if (std::memcmp(p + pos + 4, "avcC", 4) == 0)
            return std::vector<UInt8>(p + pos + 8, p + pos + size);
        pos += size;
    }
    // An empty vector means that no such atom was found.
    return {};
}

}   // namespace

int main()
{
    if (EnterMovies() != noErr)
        return 1;
    Stream stream;
    ICMEncodedFrameOutputRecord record{Keep, &stream, nullptr};
    ICMCompressionSessionRef session = OpenSession(&record);
    if (!session)
        return 1;
    for (int i = 0; i < kFrames; ++i) {
        // Each picture gets its own pool buffer, so drawing the next one can't change a picture
        // the encoder still holds for reordering.
        CVPixelBufferRef buffer = nullptr;
        if (CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session), &buffer))
            return 1;
        DrawPicture(static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffer)), CVPixelBufferGetBytesPerRow(buffer), i);
        ICMCompressionSessionEncodeFrame(session, buffer, TimeValue64(i) * kDuration, kDuration,
                                         kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid,
                                         nullptr, nullptr, nullptr);
        CVPixelBufferRelease(buffer);
    }
    // Pushes out the pictures held back for B frames; the check below needs all 50 in the stream.
    ICMCompressionSessionCompleteFrames(session, true, 0, 0);
    ImageDescriptionHandle sessionDesc = nullptr;
    if (ICMCompressionSessionGetImageDescription(session, &sessionDesc) != noErr || stream.frames.size() != kFrames)
        return 1;
    // HandToHand replaces desc with a handle to a copy. The copy stays valid after the session is
    // released, and main disposes of it at the end.
    Handle desc = Handle(sessionDesc);
    HandToHand(&desc);
    ICMCompressionSessionRelease(session);
    const std::vector<UInt8> avcc = AvcC(ImageDescriptionHandle(desc));

    GWorldPtr world = nullptr;
    // Rect lists top, left, bottom, right, so the height comes before the width.
    const Rect bounds{0, 0, kHeight, kWidth};
    // The bytes lie as A, R, G, B, the same order as the baseline's AV_PIX_FMT_ARGB. The final
    // memcmp depends on this match.
    if (QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0) != noErr)
        return 1;
    PixMapHandle pm = GetGWorldPixMap(world);
    int baseDrawn = 0;
    bool failed = false;
    // The sequence is opened and ended in every round, as the baseline opens and frees its
    // decoder, so setup time counts on both sides.
    auto ours = [&] {
        ImageSequence seq = nullptr;
        if (DecompressSequenceBeginS(&seq, ImageDescriptionHandle(desc), nullptr, 0, world, nullptr, nullptr, nullptr,
                                     0, nullptr, 0, codecNormalQuality, nullptr) != noErr) {
            failed = true;
            return;
        }
        for (const auto& f : stream.frames) {
            CodecFlags out = 0;
            failed |= DecompressSequenceFrameS(seq, Ptr(f.data()), long(f.size()), 0, &out, nullptr) != noErr;
        }
        failed |= CDSequenceEnd(seq) != noErr;
    };

    const size_t rowBytes = size_t(kWidth) * 4;
    std::vector<UInt8> rows(rowBytes * kHeight);
    SwsContext* sws = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto draw = [&](AVCodecContext* ctx) {
        // Pictures come out in display order, and the decoder may give none for a packet while it
        // waits for a later one. The loop stops at the first nonzero result.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            // The scaler is built for the first picture and reused while size and format stay the
            // same, also across rounds.
            sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), kWidth, kHeight,
                                       AV_PIX_FMT_ARGB, SWS_BICUBIC, nullptr, nullptr, nullptr);
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
            // The source is video range (0) and the output full range (1). Brightness 0 is
            // neutral, and 1 << 16 is 1.0 in 16.16 fixed point for contrast and saturation.
            sws_setColorspaceDetails(sws, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
            uint8_t* dst[4] = {rows.data()};
            const int stride[4] = {int(rowBytes)};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
            ++baseDrawn;
            av_frame_unref(frame);
        }
    };
    auto baseline = [&] {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        // The context owns extradata and frees it, so it must come from libavutil's allocator. The
        // zeroed padding is required because the decoder may read past the end. These bytes carry
        // the parameter sets and tell the decoder that the units are length-prefixed.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, avcc.data(), avcc.size());
        ctx->extradata_size = int(avcc.size());
        ctx->width = kWidth;
        ctx->height = kHeight;
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            failed = true;
            avcodec_free_context(&ctx);
            return;
        }
        for (const auto& f : stream.frames) {
            // av_new_packet allocates the padding the decoder needs after the data, which the
            // stream's vectors don't have.
            av_new_packet(pkt, int(f.size()));
            std::memcpy(pkt->data, f.data(), f.size());
            failed |= avcodec_send_packet(ctx, pkt) < 0;
            av_packet_unref(pkt);
            draw(ctx);
        }
        // A null packet makes the decoder give up the pictures it kept for reordering; without it
        // a round would draw fewer than 50.
        avcodec_send_packet(ctx, nullptr);
        draw(ctx);
        avcodec_free_context(&ctx);
    };
    const std::vector<double> ratios = BenchAlternate(ours, baseline, kRounds);
    // Both sides drew every picture, and the same last one.
    const auto* base = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
    // Rows are compared one by one because the world's row stride may exceed the 7680 bytes of
    // pixels. Each decode overwrites the one before, so this sees just the last picture of the
    // last round, alpha bytes included.
    bool same = true;
    for (int y = 0; y < kHeight && same; ++y)
        same = std::memcmp(base + size_t(y) * GetPixRowBytes(pm), rows.data() + size_t(y) * rowBytes, rowBytes) == 0;
    // baseDrawn adds up over the rounds, so it must reach 50 * 9 = 450.
    if (failed || baseDrawn != kFrames * kRounds || !same) {
        std::fprintf(stderr, "decodes failed or differ: %d drawn by the baseline, last pictures %s\n", baseDrawn,
                     same ? "equal" : "differ");
        return 1;
    }
    char extra[64];
    std::snprintf(extra, sizeof extra, "%d pictures a round", kFrames);
    BenchPrintRatios("1080p H.264 decode into a 32-bit world", ratios, extra);
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    DisposeGWorld(world);
    DisposeHandle(desc);
    return 0;
}
