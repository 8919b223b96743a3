// Fuzz target over the codec header probes: the first byte picks the probe, the rest (at most 8192 bytes)
// is its buffer. No probe may read outside the buffer, and a refusal must leave the record all zero.
#include "ts/prober/QSXCodecProbes.h"

#include "parsers/aac/LATMParser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

template <class Record> void CheckRefusal(int32_t result, const Record& r)
{
    if (result >= 0)
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; i++)
        if (bytes[i] != 0)
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static auto* latm = new LATMState{};
    const uint8_t selector = data[0];
    // A copy of exactly the buffer's size, so that a read past it shows.
    std::vector<uint8_t> bytes(data + 1, data + 1 + std::min<size_t>(size - 1, 8192));
    const uint8_t* b = bytes.data();
    const int32_t n = int32_t(bytes.size());
    const bool verify = (selector & 0x80) == 0;
    QSXAudioInfo audio;
    QSXVideoInfo video;
    switch (selector % 11) {
    case 0: CheckRefusal(QSXProbeHDMVLPCM(b, n, &audio), audio); break;
    case 1: CheckRefusal(QSXProbeS302M(b, n, &audio), audio); break;
    case 2: CheckRefusal(QSXProbeADTS(b, n, &audio, verify), audio); break;
    case 3: CheckRefusal(QSXProbeDTS(b, n, &audio, verify), audio); break;
    case 4: CheckRefusal(QSXProbeAC3(b, n, &audio, verify), audio); break;
    case 5: CheckRefusal(QSXProbeMPEGAudio(b, n, &audio, verify), audio); break;
    case 6:
        if (selector & 0x40)
            *latm = LATMState{};   // else the state carries over from earlier inputs, as a stream's does
        CheckRefusal(QSXProbeLOAS(b, n, &audio, verify, latm), audio);
        break;
    case 7: CheckRefusal(QSXProbeMPEGVideo(b, n, &video), video); break;
    case 8: CheckRefusal(QSXProbeH264(b, n, &video), video); break;
    case 9: CheckRefusal(QSXProbeMPEG4Video(b, n, &video), video); break;
    case 10: CheckRefusal(QSXProbeVC1(b, n, &video), video); break;
    }
    return 0;
}
