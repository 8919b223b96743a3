/*
 * Opens a real AAC decoder on the bytes that MakeM4ADescriptor writes, so that an independent
 * reader judges them. For each case the descriptor is made without its atom header, the
 * configuration is cut out of it and handed over as extradata, and the open must succeed.
 */
#include "qtutils/support/UQTUtilsSoundDescription.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <cstring>

namespace {

// libavcodec's AAC decoder takes each AudioSpecificConfig we write as its extradata and reads its channels.
TEST(UQTUtilsSoundDescriptionOracleTest, AACDecoderOpensWithEachConfig)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec)
        GTEST_SKIP() << "no AAC decoder in libavcodec";
    struct Case {
        const char* name;
        int rate;
        AudioChannelLayoutTag tag;
        uint8_t type;
        // 0 skips the channel check, as in the PS case.
        int channels;
    };
    const Case kCases[] = {
        {"LC 44100 stereo", 44100, kAudioChannelLayoutTag_Stereo, 2, 2},
        {"LC 48000 5.1", 48000, kAudioChannelLayoutTag_MPEG_5_1_D, 2, 6},
        {"LC 50000 mono", 50000, kAudioChannelLayoutTag_Mono, 2, 1},
        {"SBR 48000 stereo", 48000, kAudioChannelLayoutTag_Stereo, 5, 2},
        {"PS 44100", 44100, kAudioChannelLayoutTag_Stereo, 29, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[256];
        const int n = UQTUtils::MakeM4ADescriptor(buffer, c.rate, c.tag, 96000, false, c.type);
        ASSERT_GT(n, 31);
        // Without the atom header, 31 bytes stand before the configuration, and the last of them
        // is its length.
        const int configSize = buffer[30];
        AVCodecContext* context = avcodec_alloc_context3(codec);
        ASSERT_NE(context, nullptr);
        // The decoder may read beyond extradata_size, so zeroed padding must follow. The context
        // owns this buffer, and avcodec_free_context releases both.
        context->extradata = static_cast<uint8_t*>(av_mallocz(size_t(configSize) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(context->extradata, buffer + 31, size_t(configSize));
        context->extradata_size = configSize;
        EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
        if (c.channels) {
            EXPECT_EQ(context->ch_layout.nb_channels, c.channels);
        }
        avcodec_free_context(&context);
    }
}

}   // namespace
