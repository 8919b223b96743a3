/*
 * Tests the kit through its public calls, with hand-made words instead of real audio. Each test
 * builds its own Kit, which opens a frame input and a decoder instance, then feeds words in and
 * checks return codes and the incomplete flag. Decoded sample values are not compared.
 */
#include <DCV/DCV.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Kit {
    void* input = nullptr;
    void* memory = nullptr;
    DCVInstance* instance = nullptr;
    Kit() {
        uint32_t size = 0;
        EXPECT_EQ(DCVFrameInputSize(&size), 0);
        input = std::calloc(1, size);
        EXPECT_EQ(DCVFrameInputOpen(input), 0);
        DCVMemoryRequirement req{};
        EXPECT_EQ(DCVQueryMemory(&req), 0);
        // aligned_alloc wants a size that is a multiple of the alignment, so 200 bytes would
        // become 256.
        memory = std::aligned_alloc(64, (req.size + 63) / 64 * 64);
        EXPECT_EQ(DCVOpen(memory, &instance), 0);
    }
    ~Kit() {
        // Both objects live inside the blocks, so they are closed before the memory is freed.
        DCVClose(instance);
        DCVFrameInputClose(input);
        std::free(memory);
        std::free(input);
    }
};

TEST(DCVTest, FrameInputWantsAWholeFrame) {
    Kit k;
    // E-AC-3 header of a 16-word frame; only 8 words handed in.
    std::vector<uint16_t> words = {0x0B77, 0x000F, 0x3C80, 0, 0, 0, 0, 0};
    DCVFrameDescriptor d{words.data(), 8, 8};
    ASSERT_EQ(DCVAddFrameWords(k.input, &d), 0);
    int16_t incomplete = 0;
    ASSERT_EQ(DCVCompleteFrame(k.input, &d, 0, nullptr, &incomplete), 0);
    EXPECT_EQ(incomplete, 1);
    // The repeat only adds length: 16 + 16 bytes reach the 32 the header declares.
    ASSERT_EQ(DCVAddFrameWords(k.input, &d), 0);
    ASSERT_EQ(DCVCompleteFrame(k.input, &d, 0, nullptr, &incomplete), 0);
    EXPECT_EQ(incomplete, 0);
    EXPECT_EQ(DCVReleaseFrame(k.input), 0);
}

TEST(DCVTest, GarbageFramesFailWithoutHarm) {
    Kit k;
    std::vector<uint16_t> words(16, 0xA5A5);
    words[0] = 0x0B77;
    words[1] = 0x000F;
    words[2] = 0x3C80;
    DCVFrameDescriptor d{words.data(), 16, 16};
    ASSERT_EQ(DCVAddFrameWords(k.input, &d), 0);
    int16_t incomplete = 1;
    ASSERT_EQ(DCVCompleteFrame(k.input, &d, 0, nullptr, &incomplete), 0);
    ASSERT_EQ(incomplete, 0);
    std::vector<double> pcm(1536 * 6, 7.0);
    DCVChannelDescriptor ch[6];
    void* outputs[kDCVOutputSlots] = {};
    for (int i = 0; i < 6; ++i) {
        // Interleaves six channels in one buffer: each starts at its own offset and steps by 6.
        ch[i] = {pcm.data() + i, 1536, 0, 6};
        outputs[i] = &ch[i];
    }
    (void)DCVProcessFrame(k.instance, k.input, outputs);  // may decode noise or fail: must not crash
    EXPECT_EQ(DCVReleaseFrame(k.input), 0);
    EXPECT_NE(DCVProcessFrame(k.instance, k.input, outputs), 0);  // nothing completed
}

TEST(DCVTest, RejectsOversizedInputAndBadParameters) {
    Kit k;
    std::vector<uint16_t> words(3000, 0);
    DCVFrameDescriptor d{words.data(), 3000, 3000};
    // 3000 words are 6000 bytes, over the 4096 limit.
    EXPECT_NE(DCVAddFrameWords(k.input, &d), 0);
    const int16_t v = 1;
    // The first number past the valid range of 0 to 15.
    EXPECT_NE(DCVSetParam(k.instance, 16, &v), 0);
    EXPECT_EQ(DCVSetParam(k.instance, kDCVParamLfe, &v), 0);
}

}  // namespace
