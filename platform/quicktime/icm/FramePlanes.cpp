/*
 * Turns decoded libavcodec frames into tightly packed 4:2:0 planes in one byte vector, copying
 * when the frame already has that form and size and otherwise converting through libswscale.
 * FrameToPlanes sizes the vector with PlanarBytes and lays it out with PlanesOf, so the two must
 * keep the same rounding. Nothing is kept here between calls: the scaler context belongs to the
 * caller.
 */
#include "FramePlanes.h"
#include "SlackScale.h"

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace icm {

namespace {

// Decoders store a stream's colour codes as they stand, which may lie outside the enum's range: read them
// as plain ints, as loading such a value through the enum type is undefined.
template <class Enum> int CodeOf(const Enum& field)
{
    // The memcpy fills exactly one int, so an enum of another size must not compile.
    static_assert(sizeof(Enum) == sizeof(int));
    int code;
    std::memcpy(&code, &field, sizeof code);
    return code;
}

}   // namespace

bool FullRange(const AVFrame* f)
{
    switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: return CodeOf(f->color_range) == AVCOL_RANGE_JPEG;
    }
}

int SwsColorspace(const AVFrame* f)
{
    switch (CodeOf(f->colorspace)) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
    }
}

size_t PlanarBytes(int width, int height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // 5 x 3 gives 15 luma bytes plus two 3 x 2 chroma planes, 27 in all; widening before
    // multiplying keeps large sizes from overflowing int.
    return size_t(width) * size_t(height) + 2 * size_t((width + 1) / 2) * size_t((height + 1) / 2);
}

void PlanesOf(uint8_t* data, int width, int height, uint8_t* planes[4], int strides[4])
{
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    planes[0] = data;
    planes[1] = data + size_t(width) * size_t(height);
    planes[2] = planes[1] + size_t(cw) * size_t(ch);
    planes[3] = nullptr;
    strides[0] = width, strides[1] = strides[2] = cw, strides[3] = 0;
}

bool FrameToPlanes(const AVFrame* f, int width, int height, std::vector<uint8_t>& out, SwsContext** sws)
{
    out.resize(PlanarBytes(width, height));
    uint8_t* planes[4];
    int strides[4];
    PlanesOf(out.data(), width, height, planes, strides);
    // Copying row by row drops the padding that linesize may include; *sws stays untouched on this
    // path.
    if (f->format == AV_PIX_FMT_YUV420P && !FullRange(f) && f->width == width && f->height == height) {
        for (int p = 0; p < 3; ++p)
            av_image_copy_plane(planes[p], strides[p], f->data[p], f->linesize[p], strides[p],
                                p ? (height + 1) / 2 : height);
        return true;
    }
    *sws = sws_getCachedContext(*sws, f->width, f->height, AVPixelFormat(f->format), width, height, AV_PIX_FMT_YUV420P,
                                SWS_BICUBIC, nullptr, nullptr, nullptr);
    // sws_getCachedContext may free the old context, so its result replaces *sws even when it is
    // null.
    if (!*sws)
        return false;
    // Set for each conversion, since a reused context keeps the previous frame's colour settings.
    // The output is studio range whatever the input.
    const int* coefficients = sws_getCoefficients(SwsColorspace(f));
    sws_setColorspaceDetails(*sws, coefficients, FullRange(f) ? 1 : 0, coefficients, 0, 0, 1 << 16, 1 << 16);
    // Decoders' frames have room behind their rows; the packed planes have none behind any of them.
    return ScaleWithSlack(*sws, f->data, f->linesize, planes, strides, kScaleSourcePadded) >= 0;
}

}   // namespace icm
