// Random buffers from a fixed seed: every probe refuses them and leaves its record all zero.
#include "ts/prober/QSXCodecProbes.h"

#include "parsers/aac/LATMParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

// Compares whole objects, padding included, so a probe has to clear the record as a block of
// memory. Record must be a type for which memset and memcmp are valid.
template <class Record> bool AllZero(const Record& r)
{
    static const Record zero = [] {
        Record z;
        std::memset(&z, 0, sizeof z);
        return z;
    }();
    return std::memcmp(&r, &zero, sizeof r) == 0;
}

// The record is passed as void* so that audio and video probes share one signature. The video flag
// tells the caller which type to hand over, and it must match the cast inside run.
struct Probe {
    const char* name;
    std::function<int32_t(std::vector<uint8_t>&, void* record)> run;
    bool video;
};

// The loas entry keeps the latm pointer, so the state must outlive the returned list.
std::vector<Probe> AllProbes(LATMState* latm)
{
    auto audio = [](auto probe) {
        return [probe](std::vector<uint8_t>& b, void* r) {
            return probe(b.data(), int32_t(b.size()), static_cast<QSXAudioInfo*>(r), true);
        };
    };
    auto video = [](auto probe) {
        return [probe](std::vector<uint8_t>& b, void* r) {
            return probe(b.data(), int32_t(b.size()), static_cast<QSXVideoInfo*>(r));
        };
    };
    return {
        // The two PCM probes look at the first 4 bytes only: make those fail their checks.
        {"hdmv lpcm",
         [](std::vector<uint8_t>& b, void* r) {
             b[2] = 0x00;   // channel_assignment 0, sampling_frequency 0
             return QSXProbeHDMVLPCM(b.data(), int32_t(b.size()), static_cast<QSXAudioInfo*>(r));
         },
         false},
        {"s302m",
         [](std::vector<uint8_t>& b, void* r) {
             b[3] |= 0x01;   // alignment_bits not 0
             return QSXProbeS302M(b.data(), int32_t(b.size()), static_cast<QSXAudioInfo*>(r));
         },
         false},
        {"adts", audio(QSXProbeADTS), false},
        {"dts", audio(QSXProbeDTS), false},
        {"ac3", audio(QSXProbeAC3), false},
        {"mpeg audio", audio(QSXProbeMPEGAudio), false},
        {"loas",
         [latm](std::vector<uint8_t>& b, void* r) {
             *latm = LATMState{};
             // The state is reset before each buffer, so nothing parsed in an earlier round can
             // affect this one.
             return QSXProbeLOAS(b.data(), int32_t(b.size()), static_cast<QSXAudioInfo*>(r), true, latm);
         },
         false},
        {"mpeg video", video(QSXProbeMPEGVideo), true},
        {"mpeg4 video", video(QSXProbeMPEG4Video), true},
        {"h264", video(QSXProbeH264), true},
        {"vc1", video(QSXProbeVC1), true},
    };
}

TEST(QSXProbeJunkTest, RandomBuffersAreRefused)
{
    auto latm = std::make_unique<LATMState>();
    // One generator feeds all the probes in turn, so adding, removing or reordering entries
    // changes the buffers that later probes receive.
    std::mt19937 random(20261219);
    for (const Probe& probe : AllProbes(latm.get())) {
        SCOPED_TRACE(probe.name);
        for (int round = 0; round < 24; round++) {
            // Sizes run from 4096 to 4096 + 170 * 23 = 8006 bytes, so the buffers end at different
            // places.
            std::vector<uint8_t> bytes(size_t(4096 + 170 * round));
            for (uint8_t& b : bytes)
                b = uint8_t(random());
            QSXVideoInfo video;
            QSXAudioInfo audio;
            // Both records start out non-zero, so a probe that returns early without clearing its
            // record fails the check.
            std::memset(&video, 0x5A, sizeof video);
            std::memset(&audio, 0x5A, sizeof audio);
            // The cast gives both branches of the conditional the common type void*.
            const int32_t result = probe.run(bytes, probe.video ? static_cast<void*>(&video) : &audio);
            EXPECT_LT(result, 0) << "round " << round;
            EXPECT_TRUE(probe.video ? AllZero(video) : AllZero(audio)) << "round " << round;
        }
    }
}

}  // namespace
