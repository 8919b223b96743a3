// libavcodec's VC-1 decoder opens with the codec private data of an advanced record as extradata and
// takes the coded size from its sequence header.
#include "parsers/vc1/VC1StreamInfo.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <vector>

namespace {

TEST(VC1StreamInfoOracleTest, DecoderOpensWithOurPrivateData)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_VC1);
    // A libavcodec build can leave this decoder out, which says nothing about the private data, so
    // the test is skipped and not failed.
    if (!codec)
        GTEST_SKIP() << "no VC-1 decoder in libavcodec";
    struct Size {
        int maxWidth, maxHeight;
        bool hrd;
    };
    // The coded sizes are 1920 x 1080, 720 x 576 and 1280 x 720. The middle one adds HRD data,
    // which lengthens both the sequence header and the entry point.
    for (const Size& size : {Size{959, 539, false}, Size{359, 287, true}, Size{639, 359, false}}) {
        SCOPED_TRACE(size.maxWidth);
        VC1StreamInfo s{};
        s.found = kVC1FoundSequenceHeader;
        s.form = 2;
        s.PROFILE = 3;
        s.LEVEL = 3;
        s.COLORDIFF_FORMAT = 1;
        s.FRMRTQ_POSTPROC = 7;
        s.BITRTQ_POSTPROC = 31;
        s.MAX_CODED_WIDTH = size.maxWidth;
        s.MAX_CODED_HEIGHT = size.maxHeight;
        s.DISPLAY_EXT = 1;
        // One less than the coded size: 959 gives 1919 for a width of 1920.
        s.DISP_HORIZ_SIZE = 2 * size.maxWidth + 1;
        s.DISP_VERT_SIZE = 2 * size.maxHeight + 1;
        s.ASPECT_RATIO_FLAG = 1;
        s.ASPECT_RATIO = 1;
        s.FRAMERATE_FLAG = 1;
        s.FRAMERATENR = 2;
        s.FRAMERATEDR = 1;
        if (size.hrd) {
            s.HRD_PARAM_FLAG = 1;
            s.HRD_NUM_LEAKY_BUCKETS = 2;
            s.hrd[0] = {1000, 2000};
            s.hrd[1] = {3000, 4000};
            // The bucket count in the sequence header makes the entry point carry one fullness
            // byte per bucket, so both are filled.
            s.entryPoint.HRD_FULLNESS[0] = 10;
            s.entryPoint.HRD_FULLNESS[1] = 20;
        }
        s.entryPoint.CLOSED_ENTRY = 1;
        s.entryPoint.LOOPFILTER = 1;
        std::vector<uint8_t> data(1024);
        const int32_t n = MakeVC1CodecPrivateData(s, data.data(), int32_t(data.size()));
        ASSERT_GT(n, 0);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        ASSERT_NE(context, nullptr);
        // libavcodec requires zeroed padding behind extradata, and the buffer must come from its
        // own allocator because avcodec_free_context releases it with the context.
        context->extradata = static_cast<uint8_t*>(av_mallocz(size_t(n) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(context->extradata, data.data(), size_t(n));
        context->extradata_size = n;
        EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
        // The decoder can know this size from the extradata alone, as no frame is sent.
        EXPECT_EQ(context->coded_width, 2 * size.maxWidth + 2);
        EXPECT_EQ(context->coded_height, 2 * size.maxHeight + 2);
        avcodec_free_context(&context);
    }
}

}  // namespace
