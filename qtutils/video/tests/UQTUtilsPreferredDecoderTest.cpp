// The MPEG-2 decoder choice in a program that never enters the Toolbox: only the fakes it registers exist.

#include "qtutils/video/UQTUtilsCodecSettings.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(UQTUtilsPreferredDecoderTest, FakesDecideTheDecoder)
{
    EXPECT_EQ(UQTUtils::GetPreferredMPEG2CodecType(), FourCC("mp2v"));
    auto m2v1 = std::make_unique<TFakeComponent>(FakeComponentTable{
        {decompressorComponentType, FourCC("m2v1"), FourCC("kino"), 0, 0}, "m2v1", {}, badComponentSelector, {}});
    ASSERT_NE(m2v1->Component(), nullptr);
    EXPECT_EQ(UQTUtils::GetPreferredMPEG2CodecType(), FourCC("m2v1"));
    {
        // Any maker and any flags: a flagged 'xdhd' of another maker comes first.
        TFakeComponent xdhd({{decompressorComponentType, FourCC("xdhd"), FourCC("othr"), 0x40, 0},
                             "xdhd",
                             {},
                             badComponentSelector,
                             {}});
        ASSERT_NE(xdhd.Component(), nullptr);
        EXPECT_EQ(UQTUtils::GetPreferredMPEG2CodecType(), FourCC("xdhd"));
    }
    EXPECT_EQ(UQTUtils::GetPreferredMPEG2CodecType(), FourCC("m2v1"));
    // An 'm2v1' of another kind does not count.
    TFakeComponent compressor(
        {{FourCC("imco"), FourCC("m2v1"), FourCC("kino"), 0, 0}, "m2v1 compressor", {}, badComponentSelector, {}});
    m2v1.reset();
    EXPECT_EQ(UQTUtils::GetPreferredMPEG2CodecType(), FourCC("mp2v"));
}

}   // namespace
