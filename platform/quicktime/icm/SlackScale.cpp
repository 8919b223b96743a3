#include "SlackScale.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace icm {

namespace {

struct Freer {
    void operator()(uint8_t* p) const { av_free(p); }
};

// The planes of a picture: the bytes of one row and the number of rows of each.
struct Layout {
    int planes = 0;
    int rowBytes[4] = {};
    int rows[4] = {};
};

bool LayoutOf(AVPixelFormat format, int width, int height, Layout& l)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d || (d->flags & AV_PIX_FMT_FLAG_PAL) || width <= 0 || height <= 0 ||
        av_image_fill_linesizes(l.rowBytes, format, width) < 0)
        return false;
    l.planes = av_pix_fmt_count_planes(format);
    if (l.planes <= 0 || l.planes > 4)
        return false;
    const int chromaRows = -((-height) >> d->log2_chroma_h);
    for (int p = 0; p < l.planes; ++p)
        l.rows[p] = p == 1 || p == 2 ? chromaRows : height;
    return true;
}

bool Int(SwsContext* sws, const char* name, int64_t& v) { return av_opt_get_int(sws, name, 0, &v) >= 0; }

// The bytes of a plane up to the last byte of its last row.
size_t Span(const Layout& l, const int stride[], int p)
{
    return size_t(stride[p]) * size_t(l.rows[p] - 1) + size_t(std::min(l.rowBytes[p], stride[p]));
}

// Scratch planes with the caller's row strides and zeroed slack behind each plane: the scaler sees the
// geometry it would have seen in the caller's memory.
uint8_t* Scratch(const Layout& l, const int stride[], uint8_t* planes[4], std::unique_ptr<uint8_t, Freer>& block)
{
    size_t offsets[5] = {};
    for (int p = 0; p < l.planes; ++p) {
        if (stride[p] <= 0)
            return nullptr;
        const size_t bytes = size_t(stride[p]) * size_t(l.rows[p] - 1) + size_t(l.rowBytes[p]) + kScalerSlack;
        offsets[p + 1] = offsets[p] + ((bytes + 63) & ~size_t(63));
    }
    block.reset(static_cast<uint8_t*>(av_malloc(offsets[l.planes])));
    if (!block)
        return nullptr;
    for (int p = 0; p < l.planes; ++p) {
        planes[p] = block.get() + offsets[p];
        std::memset(planes[p] + Span(l, stride, p), 0, offsets[p + 1] - offsets[p] - Span(l, stride, p));
    }
    return block.get();
}

// A source's planes whole, padding between rows included (the scaler reads into it), up to the last
// byte of the last row.
void CopySource(const Layout& l, const uint8_t* const from[], uint8_t* const to[], const int stride[])
{
    for (int p = 0; p < l.planes; ++p)
        std::memcpy(to[p], from[p], Span(l, stride, p));
}

// The pixels of each output row, between the caller's memory and scratch of the same strides; rows that
// overlap (a stride shorter than a row, as odd 4:2:2 widths give) keep only what their stride holds.
void CopyRows(const Layout& l, const uint8_t* const from[], uint8_t* const to[], const int stride[])
{
    for (int p = 0; p < l.planes; ++p)
        av_image_copy_plane(to[p], stride[p], from[p], stride[p], std::min(l.rowBytes[p], stride[p]), l.rows[p]);
}

}   // namespace

int ScaleWithSlack(SwsContext* sws, const uint8_t* const src[], const int srcStride[], uint8_t* const dst[],
                   const int dstStride[], unsigned padded)
{
    int64_t srcW = 0, srcH = 0, srcF = 0, dstW = 0, dstH = 0, dstF = 0;
    if (!sws || !Int(sws, "srcw", srcW) || !Int(sws, "srch", srcH) || !Int(sws, "src_format", srcF) ||
        !Int(sws, "dstw", dstW) || !Int(sws, "dsth", dstH) || !Int(sws, "dst_format", dstF))
        return AVERROR(EINVAL);
    Layout in, out;
    if (!LayoutOf(AVPixelFormat(srcF), int(srcW), int(srcH), in) ||
        !LayoutOf(AVPixelFormat(dstF), int(dstW), int(dstH), out))
        return AVERROR(EINVAL);

    std::unique_ptr<uint8_t, Freer> inBlock, outBlock;
    const uint8_t* source[4] = {src[0], src[1], src[2], src[3]};
    if (!(padded & kScaleSourcePadded)) {
        uint8_t* copy[4] = {};
        if (!Scratch(in, srcStride, copy, inBlock))
            return AVERROR(ENOMEM);
        CopySource(in, src, copy, srcStride);
        for (int p = 0; p < 4; ++p)
            source[p] = copy[p];
    }
    if (padded & kScaleDestinationPadded)
        return sws_scale(sws, source, srcStride, 0, int(srcH), dst, dstStride);

    uint8_t* scaled[4] = {};
    if (!Scratch(out, dstStride, scaled, outBlock))
        return AVERROR(ENOMEM);
    // Pixels the scaler leaves alone (some converters skip a lone last chroma row) keep what they held.
    CopyRows(out, dst, scaled, dstStride);
    const int rows = sws_scale(sws, source, srcStride, 0, int(srcH), scaled, dstStride);
    if (rows > 0)
        CopyRows(out, scaled, dst, dstStride);
    return rows;
}

}   // namespace icm
