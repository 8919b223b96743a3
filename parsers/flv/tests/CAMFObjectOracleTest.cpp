// The first script tag of FLVs made by ffmpeg at run time parses to the metadata it was made with.
#include "parsers/flv/CAMFObject.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Parses the tag's two values back to back, the name and then the metadata. The size the first
// reports decides where the second starts, so a wrong GetSize shows up as a failed second parse.
TEST(CAMFObjectOracleTest, OnMetaDataOfFfmpegFLV)
{
    if (!mediatest::HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    struct Case {
        int width, height;
        const char* rate;
        double frameRate;
    };
    // The second rate goes to ffmpeg as a fraction and is compared as a double, about 29.97003, so
    // a rate rounded to 29.97 would miss the 1e-6 tolerance.
    for (const Case& c : {Case{320, 240, "25", 25.0}, Case{640, 360, "30000/1001", 30000.0 / 1001}}) {
        SCOPED_TRACE(c.width);
        mediatest::FixtureFolder folder;
        const std::vector<uint8_t> flv =
            folder.Make("a.flv", "-f lavfi -i testsrc=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                     ":rate=" + c.rate + ":duration=2 -c:v flv1 -f flv");
        ASSERT_GT(flv.size(), 13u + 11u);
        // File header (9 bytes) and the first previous-tag size (4), then a script tag (type 18).
        ASSERT_EQ(flv[13], 18);
        // DataSize is 24 bits, big-endian, and leaves out the 11-byte tag header.
        const int32_t dataSize = flv[14] << 16 | flv[15] << 8 | flv[16];
        const uint8_t* data = flv.data() + 13 + 11;
        ASSERT_LE(size_t(13 + 11 + dataSize), flv.size());
        std::unique_ptr<CAMFObject> name(CAMFObject::Parse(data, dataSize));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->GetString(), "onMetaData");
        // 13 here: a marker byte, a two-byte length and ten characters.
        const int64_t used = name->GetSize();
        std::unique_ptr<CAMFObject> meta(CAMFObject::Parse(data + used, int32_t(dataSize - used)));
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->GetKind(), kAMFECMAArray);
        EXPECT_EQ(meta->GetSize(), dataSize - used) << "the value spans the rest of the tag";
        ASSERT_NE(meta->GetProperty("width"), nullptr);
        EXPECT_EQ(meta->GetProperty("width")->GetNumber(), c.width);
        EXPECT_EQ(meta->GetProperty("height")->GetNumber(), c.height);
        EXPECT_NEAR(meta->GetProperty("framerate")->GetNumber(), c.frameRate, 1e-6);
        // The duration may be off by two frames at 25 fps, 0.08 s, and still pass.
        EXPECT_NEAR(meta->GetProperty("duration")->GetNumber(), 2.0, 0.1);
    }
}

}  // namespace
