#pragma once
// libswscale over memory it may not run past: its vector code reads beyond the last pixel of source rows
// and writes beyond the last pixel of output rows, so pictures in memory without room behind their rows
// (graphics worlds, pixel buffers, callers' frames, exact-size vectors) go through scratch rows.

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstdint>

namespace icm {

/// Bytes the scaler's scratch rows keep behind the last row of each plane.
inline constexpr size_t kScalerSlack = 256;

/// What of a scaling's memory has room behind its rows (av_frame_get_buffer's frames do).
enum SlackScalePadding : unsigned {
    kScaleSourcePadded = 1,
    kScaleDestinationPadded = 2,
};

/// sws_scale of the whole picture the context was made for: a source without room behind it is first
/// copied into scratch rows, and a destination without it is scaled into scratch rows and copied out, so
/// neither is touched past the last byte of a row. The result is sws_scale's (the output height), or
/// negative when the formats' planes cannot be laid out.
int ScaleWithSlack(SwsContext* sws, const uint8_t* const src[], const int srcStride[], uint8_t* const dst[],
                   const int dstStride[], unsigned padded = 0);

}   // namespace icm
