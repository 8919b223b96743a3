#pragma once
// Elementary streams written by hand for the scan tests and for readers of whole recordings: MPEG-2 video
// that the video probe identifies, and AC-3 that the audio probe identifies.

#include "QSXProbeTestSupport.h"

#include <cstdint>
#include <vector>

namespace scantest {

using probetest::BitWriter;
using probetest::FrameRun;

// MPEG-2 video at 25 frames/s: a sequence header with its extension and a picture every 1500 bytes.
inline std::vector<uint8_t> MPEG2Video(uint32_t width, uint32_t height, int repeats = 40)
{
    std::vector<uint8_t> es;
    for (int n = 0; n < repeats; n++) {
        BitWriter w;
        w.StartCode(0xB3).Put(12, width).Put(12, height).Put(4, 3).Put(4, 3);
        w.Put(18, 15000).Put(1, 1).Put(10, 112).Put(1, 0).Put(1, 0).Put(1, 0);
        w.StartCode(0xB5).Put(4, 1).Put(8, 0x48).Put(1, 0).Put(2, 1);
        w.Put(2, 0).Put(2, 0).Put(12, 0).Put(1, 1).Put(8, 0).Put(1, 0).Put(2, 0).Put(5, 0);
        w.StartCode(0xB8).Bytes({0x00, 0x08, 0x00, 0x40});
        w.StartCode(0x00).Put(10, 0).Put(3, 1).Put(16, 0xFFFF).Put(3, 0);
        w.StartCode(0x01).Bytes({0x0A, 0x80});
        auto bytes = w.Take();
        bytes.resize(1500, 0x55);
        es.insert(es.end(), bytes.begin(), bytes.end());
    }
    return es;
}

inline std::vector<uint8_t> AC3Header(uint32_t frmsizecod, uint32_t acmod, uint32_t lfeon)
{
    static const uint32_t kLFEPosition[8] = {0, 0, 2, 2, 2, 4, 2, 4};
    BitWriter w;
    w.Put(16, 0x0B77).Put(16, 0).Put(2, 0).Put(6, frmsizecod).Put(5, 8).Put(3, 0).Put(3, acmod);
    if (kLFEPosition[acmod])
        w.Put(kLFEPosition[acmod], 0);
    w.Put(1, lfeon).Put(16, 0);
    return w.Take();
}

// 48 kHz AC-3: stereo at 128 kbit/s (512-byte frames) or 5.1 at 448 kbit/s (1792-byte frames).
inline std::vector<uint8_t> AC3Stereo() { return FrameRun(AC3Header(16, 2, 0), 512, 60); }
inline std::vector<uint8_t> AC3Surround() { return FrameRun(AC3Header(30, 7, 1), 1792, 20); }

}   // namespace scantest
