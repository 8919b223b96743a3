#pragma once
// Recordings written by hand for the transport-stream tests: MPEG-2 video and AC-3 with their PMT, which
// the stream prober identifies in a file of 128 packets.

#include "ts/prober/tests/QSXScanTestSupport.h"
#include "ts/prober/tests/QSXStreamFixtures.h"

#include <MacTypes.h>

#include <vector>

namespace tsfixtures {

using Bytes = std::vector<UInt8>;

inline constexpr SInt32 kVideoPID = 0x100;
inline constexpr SInt32 kAudioPID = 0x101;

/// packets packets of video on 0x100 (stream id 0xE0) and AC-3 on 0x101 (private stream 1, 0x80).
inline Bytes Recording(size_t packets, bool video = true, bool audio = true)
{
    using namespace scantest;
    Mux mux;
    if (video)
        mux.streams.push_back(PESPackets(kVideoPID, 0xE0, MPEG2Video(720, 576), 3000));
    if (audio)
        mux.streams.push_back(PESPackets(kAudioPID, 0xBD, AC3Stereo(), 2048));
    mux.tablePackets = SectionPackets(0x1000, PMT({{0x02, kVideoPID, {}}, {0x06, kAudioPID, {0x6A, 1, 0x00}}}));
    mux.tableEvery = 10;
    return mux.Build(packets);
}

}   // namespace tsfixtures
