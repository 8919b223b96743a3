// The core header reader against libdca's frame sync on the frames ffmpeg writes.

#include "components/rawaudio/DTSExtensionHeaders.h"

#include "RawAudioTestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <dca.h>
}

#include <string>

namespace {

using rawtest::Bytes;

TEST(DTSHeaderOracle, CoreHeadersAgreeWithLibdcaSyncInfo)
{
    if (!rawtest::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg makes the streams";
    const struct {
        const char* layout;
        int rate;
    } cases[] = {{"5.1", 48000}, {"stereo", 48000}, {"stereo", 24000}};
    // One decoder state serves all streams; each sync info call is given a complete frame.
    dca_state_t* state = dca_init(0);
    ASSERT_NE(state, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.rate));
        // The option -strict -2 admits ffmpeg's experimental encoders, which its DTS encoder
        // needs.
        const Bytes& stream = rawtest::FFmpegStream(c.layout, c.rate, 0.5, "-c:a dca -strict -2 -f dts");
        const auto frames = rawtest::SplitDTSFrames(stream);
        // Without a minimum count, a stream that failed to split would pass with no frame
        // compared.
        ASSERT_GE(frames.size(), 5u);
        for (const Bytes& f : frames) {
            DTSCoreHeader h{};
            ASSERT_GT(ParseDTSCoreHeader(&h, f.data(), SInt32(f.size())), 0);
            // The library takes a pointer to non-const data, and the 16 zero bytes leave room for
            // reads beyond the frame's end.
            Bytes copy = f;
            copy.resize(f.size() + 16, 0);
            int flags = 0, sampleRate = 0, bitRate = 0, frameLength = 0;
            // libdca returns the frame length in bytes, while frameSize holds the header field,
            // which is one less.
            ASSERT_EQ(dca_syncinfo(state, copy.data(), &flags, &sampleRate, &bitRate, &frameLength), h.frameSize + 1);
            EXPECT_EQ(frameLength, (h.blocks + 1) * 32);   // samples per channel
            // Both sides give the core's own rate here, without the factor that frame descriptions
            // apply to low rates.
            EXPECT_EQ(sampleRate, DTSTables::kCoreSampleRate[h.sfreq]);
            // Codes 29 to 31 share the table's entry 28, so the index is capped.
            EXPECT_EQ(bitRate, DTSTables::kCoreBitRate[std::min(h.rate, 28)]);
            EXPECT_EQ(flags & DCA_CHANNEL_MASK, h.amode);
            EXPECT_EQ((flags & DCA_LFE) != 0, h.lff != 0);
        }
    }
    dca_free(state);
}

}   // namespace
