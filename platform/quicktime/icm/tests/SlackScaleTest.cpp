// Scaling through slack rows: neither picture is touched past its last row byte, the output is the
// scaler's own (as scaled into roomy memory of the same strides), and row padding is left alone.

#include "platform/quicktime/icm/SlackScale.h"
#include "GuardedBytes.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// rowBytes counts the bytes of a row that carry samples, stride the distance from one row start to
// the next. Entries from count on stay zero.
struct Planes {
    int count = 0;
    int rowBytes[4] = {}, rows[4] = {}, stride[4] = {};
};

// The planes of a picture whose strides are its row bytes plus pad.
Planes PlanesOf(AVPixelFormat f, int w, int h, int pad)
{
    Planes p;
    av_image_fill_linesizes(p.rowBytes, f, w);
    p.count = av_pix_fmt_count_planes(f);
    // Negating around the shift rounds up, so an odd height keeps its last chroma row: with a
    // shift of 1, h = 3 gives -((-3) >> 1) = 2 and h = 1 gives 1. A plain shift would give 1 and
    // 0.
    const int chromaRows = -((-h) >> av_pix_fmt_desc_get(f)->log2_chroma_h);
    for (int i = 0; i < p.count; ++i) {
        p.rows[i] = i == 1 || i == 2 ? chromaRows : h;
        p.stride[i] = p.rowBytes[i] + pad;
    }
    return p;
}

// The last row counts without its padding, so a buffer of this size ends exactly at the last
// sample byte. For 17 row bytes, pad 3 and 2 rows that is 20 * 1 + 17 = 37, not 40. Needs at least
// one row.
size_t PlaneBytes(const Planes& p, int i) { return size_t(p.stride[i]) * size_t(p.rows[i] - 1) + p.rowBytes[i]; }

// A repeatable pattern that depends on plane, row and column, so a swapped plane or a shifted row
// shows up as a mismatch. The sum wraps at 256.
uint8_t Sample(int plane, int y, int x) { return uint8_t(plane * 71 + y * 37 + x * 13 + (x * y) % 7); }

struct Case {
    AVPixelFormat from, to;
};

// Runs 12 format pairs over 5 widths, 2 heights, 2 growths and 2 pads, 480 pictures in all. Each
// is scaled twice, once between roomy buffers for the expected bytes and once through
// ScaleWithSlack between guarded ones.
TEST(SlackScale, NeverPastEitherPictureAndAsTheScalerDrawsIt)
{
    // The conversions the graphics worlds, pixel buffers and export frames go through.
    const Case kCases[] = {
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_ARGB},  {AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24}, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_UYVY422},
        {AV_PIX_FMT_ARGB, AV_PIX_FMT_YUV420P},  {AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUV420P},
        {AV_PIX_FMT_RGB24, AV_PIX_FMT_ARGB},    {AV_PIX_FMT_ARGB, AV_PIX_FMT_UYVY422},
        {AV_PIX_FMT_RGB24, AV_PIX_FMT_UYVY422}, {AV_PIX_FMT_UYVY422, AV_PIX_FMT_ARGB},
        {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUYV422},  {AV_PIX_FMT_ARGB, AV_PIX_FMT_YUV411P},
    };
    // The odd widths leave the last chroma sample covering fewer pixels than the others, and width
    // 1 leaves nothing but such a sample.
    const int kWidths[] = {1, 3, 17, 33, 721};
    const int kHeights[] = {1, 2};
    for (const Case& c : kCases)
        for (const int w : kWidths)
            for (const int h : kHeights)
                for (const int grow : {0, 5})   // the same size, and scaled up
                    for (const int pad : {0, 3}) {
                        // grow / 5 turns a growth of 5 columns into one extra row, so 17x2 becomes
                        // 22x3.
                        const int outW = w + grow, outH = h + grow / 5;
                        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.from)) + " -> " + av_get_pix_fmt_name(c.to) +
                                     " " + std::to_string(w) + "x" + std::to_string(h) + " to " + std::to_string(outW) +
                                     "x" + std::to_string(outH) + " pad " + std::to_string(pad));
                        const Planes in = PlanesOf(c.from, w, h, pad), out = PlanesOf(c.to, outW, outH, pad);
                        std::vector<std::unique_ptr<GuardedBytes>> guardedIn, guardedOut;
                        std::vector<std::vector<uint8_t>> roomyIn, roomyOut;
                        const uint8_t* src[4] = {};
                        const uint8_t* roomySrc[4] = {};
                        uint8_t* dst[4] = {};
                        uint8_t* roomyDst[4] = {};
                        for (int i = 0; i < in.count; ++i) {
                            guardedIn.push_back(std::make_unique<GuardedBytes>(PlaneBytes(in, i)));
                            // The 4096 spare bytes take whatever the plain scaler reads behind the
                            // last row; the guarded copy has no such room.
                            roomyIn.emplace_back(PlaneBytes(in, i) + 4096);
                            // Both copies get the same samples at the same offsets, so a
                            // difference in the output cannot come from the input.
                            for (int y = 0; y < in.rows[i]; ++y)
                                for (int x = 0; x < in.rowBytes[i]; ++x)
                                    guardedIn.back()->data()[size_t(y) * in.stride[i] + x] =
                                        roomyIn.back()[size_t(y) * in.stride[i] + x] = Sample(i, y, x);
                            src[i] = guardedIn.back()->data(), roomySrc[i] = roomyIn.back().data();
                        }
                        for (int i = 0; i < out.count; ++i) {
                            // 0xC3 marks bytes nobody has written; the padding check below looks
                            // for it after scaling.
                            guardedOut.push_back(std::make_unique<GuardedBytes>(PlaneBytes(out, i), 0xC3));
                            roomyOut.emplace_back(PlaneBytes(out, i) + 4096, 0xC3);
                            dst[i] = guardedOut.back()->data(), roomyDst[i] = roomyOut.back().data();
                        }
                        SwsContext* sws = sws_getContext(w, h, c.from, outW, outH, c.to, SWS_BICUBIC | SWS_ACCURATE_RND,
                                                         nullptr, nullptr, nullptr);
                        ASSERT_NE(sws, nullptr);
                        // Both calls share one context and the same strides, so the buffers and
                        // the path through ScaleWithSlack are what differ. Each must report all
                        // outH rows.
                        ASSERT_EQ(sws_scale(sws, roomySrc, in.stride, 0, h, roomyDst, out.stride), outH);
                        ASSERT_EQ(icm::ScaleWithSlack(sws, src, in.stride, dst, out.stride), outH);
                        sws_freeContext(sws);
                        for (int i = 0; i < out.count; ++i)
                            for (int y = 0; y < out.rows[i]; ++y) {
                                const uint8_t* got = dst[i] + size_t(y) * out.stride[i];
                                const uint8_t* want = roomyDst[i] + size_t(y) * out.stride[i];
                                ASSERT_EQ(std::vector<uint8_t>(got, got + out.rowBytes[i]),
                                          std::vector<uint8_t>(want, want + out.rowBytes[i]))
                                    << "plane " << i << " row " << y;
                                // The last row is left out because the guarded plane ends at its
                                // last row byte, and reading padding there would itself run past
                                // the buffer. With pad 0 the inner loop has nothing to do.
                                if (y + 1 < out.rows[i]) {
                                    for (int x = out.rowBytes[i]; x < out.stride[i]; ++x)
                                        ASSERT_EQ(got[x], 0xC3) << "row padding written, plane " << i << " row " << y;
                                }
                            }
                    }
}

TEST(SlackScale, PaddedPicturesAreScaledInPlace)
{
    // Frames of av_frame_get_buffer have room behind their rows: scaled into directly, and the same.
    AVFrame* in = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    ASSERT_TRUE(in && out);
    // Format, width and height must be set before av_frame_get_buffer, which derives the plane
    // sizes from them.
    in->format = AV_PIX_FMT_UYVY422, in->width = 33, in->height = 2;
    out->format = AV_PIX_FMT_YUV420P, out->width = 33, out->height = 2;
    ASSERT_EQ(av_frame_get_buffer(in, 0), 0);
    ASSERT_EQ(av_frame_get_buffer(out, 0), 0);
    // UYVY stores two pixels in four bytes, so 33 pixels round up to 17 pairs and 68 bytes.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 68; ++x)
            in->data[0][y * in->linesize[0] + x] = Sample(0, y, x);
    SwsContext* sws =
        sws_getContext(33, 2, AV_PIX_FMT_UYVY422, 33, 2, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    ASSERT_EQ(icm::ScaleWithSlack(sws, in->data, in->linesize, out->data, out->linesize,
                                  icm::kScaleSourcePadded | icm::kScaleDestinationPadded),
              2);
    // Collects the 33 luma bytes of both rows and skips the alignment bytes behind them, which are
    // not part of the picture.
    std::vector<uint8_t> direct, through;
    for (int y = 0; y < 2; ++y)
        direct.insert(direct.end(), out->data[0] + y * out->linesize[0], out->data[0] + y * out->linesize[0] + 33);
    // Clears the first result, so the second call has to write the luma itself to match.
    std::memset(out->data[0], 0, size_t(out->linesize[0]) * 2);
    // Without the flags the same frames go in as if nothing were known about the room behind their
    // rows.
    ASSERT_EQ(icm::ScaleWithSlack(sws, in->data, in->linesize, out->data, out->linesize), 2);
    for (int y = 0; y < 2; ++y)
        through.insert(through.end(), out->data[0] + y * out->linesize[0], out->data[0] + y * out->linesize[0] + 33);
    EXPECT_EQ(through, direct);
    sws_freeContext(sws);
    av_frame_free(&in);
    av_frame_free(&out);
}

TEST(SlackScale, RefusesWhatItCannotLayOut)
{
    // The null context comes with null planes and zero strides, so the call has to fail without
    // using any of them.
    const uint8_t* src[4] = {};
    uint8_t* dst[4] = {};
    const int strides[4] = {};
    EXPECT_LT(icm::ScaleWithSlack(nullptr, src, strides, dst, strides), 0);
    SwsContext* sws =
        sws_getContext(4, 4, AV_PIX_FMT_ARGB, 4, 4, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    // Exact sizes for 4x4: ARGB takes 16 bytes a row and 64 in all, RGB24 takes 12 and 48.
    std::vector<uint8_t> a(64), b(48);
    const uint8_t* in[4] = {a.data()};
    uint8_t* out[4] = {b.data()};
    const int noRows[4] = {0}, inStride[4] = {16}, negative[4] = {-12};
    // The first call has a zero source stride as well as a negative destination stride. The second
    // has a valid source stride, so its refusal must come from the destination.
    EXPECT_LT(icm::ScaleWithSlack(sws, in, noRows, out, negative), 0);
    EXPECT_LT(icm::ScaleWithSlack(sws, in, inStride, out, negative), 0);
    sws_freeContext(sws);
}

}   // namespace
