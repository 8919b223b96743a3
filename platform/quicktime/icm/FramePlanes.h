#pragma once
// Decoded pictures as packed 4:2:0 planes ('y420': the luma plane, then Cb and Cr of half the width and
// height rounded up, rows unpadded), the form the session encoders take as it stands; and how a decoded
// frame's colour is read.

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

namespace icm {

/// Whether the frame's samples use the whole 0-255 range (the JPEG forms, or its colour range says so).
bool FullRange(const AVFrame* f);
/// libswscale's coefficient set for the frame's colour space (BT.601 when unstated or unknown, as ffmpeg's
/// scaler takes it).
int SwsColorspace(const AVFrame* f);

/// The bytes of packed 4:2:0 planes of width x height; 0 for an empty size.
size_t PlanarBytes(int width, int height);
/// The three planes and their row lengths in packed 4:2:0 bytes of width x height.
void PlanesOf(uint8_t* data, int width, int height, uint8_t* planes[4], int strides[4]);

/// The frame as packed 4:2:0 planes of width x height into out: the planes as they stand when the frame
/// is studio-range 4:2:0 of that size, else scaled and converted through *sws (kept for the next call;
/// the caller frees it). False when no scaler can be made for the frame.
bool FrameToPlanes(const AVFrame* f, int width, int height, std::vector<uint8_t>& out, SwsContext** sws);

}   // namespace icm
