// The MPEG-4 Visual probe over video object layers written by the layer writer: frame-rate rules, sizes
// and the visual object's colour fields.
#include "ts/prober/QSXCodecProbes.h"

#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include <MacTypes.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {

// The defaults describe a progressive 720x576 layer with square pixels, resolution 25 and no fixed
// rate, so a test sets only the fields it is about.
struct Layer {
    int32_t resolution = 25, fixed = 0, increment = 0;
    int32_t aspect = 1, width = 720, height = 576, interlaced = 0;
    std::optional<MPEG4VisualObjectHeader> visualObject;
};

// Writes the start codes in stream order: sequence, optional visual object, video object, layer,
// then a VOP. Without a visual object the video object start code stands at offset 5, after a
// 4-byte start code and the profile byte, and that is the position the probe is expected to
// return.
std::vector<uint8_t> Build(const Layer& l)
{
    std::vector<uint8_t> bytes(512, 0);
    BitStream w(bytes.data(), 0, int32_t(bytes.size()));
    w.WriteUInt32(0x000001B0);
    w.WriteUInt8(0xF3);
    if (l.visualObject) {
        w.WriteUInt32(0x000001B5);
        (void)WriteMPEG4VisualObjectHeader(w, &*l.visualObject);
    }
    w.WriteUInt32(0x00000100);
    w.WriteUInt32(0x00000120);
    MPEG4VOLHeader vol;
    // Clears the fields that are not set below, so the writer sees zeros there and the stream is
    // the same on each run.
    std::memset(&vol, 0, sizeof vol);
    vol.video_object_type_indication = 1;
    vol.video_object_layer_verid = 1;
    vol.video_object_layer_priority = 4;
    vol.aspect_ratio_info = l.aspect;
    vol.vop_time_increment_resolution = l.resolution;
    vol.fixed_vop_rate = l.fixed;
    vol.fixed_vop_time_increment = l.increment;
    vol.video_object_layer_width = l.width;
    vol.video_object_layer_height = l.height;
    vol.interlaced = l.interlaced;
    vol.obmc_disable = 1;
    vol.complexity_estimation_disable = 1;
    vol.resync_marker_disable = 1;
    (void)WriteMPEG4VOLHeader(w, &vol);
    w.WriteUInt32(0x000001B6);   // a VOP follows
    // Cuts the buffer down to what was written but keeps 64 bytes after it, so the headers are not
    // the end of the data. The probe wants a minimum length from the video object start code on.
    bytes.resize(size_t(w.GetBytePosition()) + 64, 0x55);
    return bytes;
}

// Where the video object start code stands in a built stream.
int32_t VideoObjectOffset(const std::vector<uint8_t>& bytes)
{
    // The start code alone could be matched too early, so the byte seven further on must be the
    // 0x20 that ends the layer start code right behind it. The limit i + 8 keeps that byte inside
    // the buffer.
    for (size_t i = 0; i + 8 <= bytes.size(); i++)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0 && bytes[i + 7] == 0x20)
            return int32_t(i);
    return -1;
}

TEST(QSXMPEG4ProbeTest, FrameRates)
{
    struct Case {
        const char* name;
        Layer layer;
        double frameRate;
    };
    const auto layer = [](int32_t resolution, int32_t fixed, int32_t increment, int32_t aspect = 1) {
        Layer l;
        l.resolution = resolution;
        l.fixed = fixed;
        l.increment = increment;
        l.aspect = aspect;
        return l;
    };
    // With a fixed rate the result is resolution over step: 60 / 2 is 30, reported as 30000/1001,
    // and a step of 0 gives 0. Otherwise the resolution and the aspect code decide: 50 becomes 25
    // with aspect 2, and 24, 10 and 15 give 0 for unknown.
    const Case kCases[] = {
        {"res 60 step 2", layer(60, 1, 2), 30000.0 / 1001},
        {"res 30000 step 1001", layer(30000, 1, 1001), 30000.0 / 1001},
        {"res 50 step 1", layer(50, 1, 1), 50},
        {"fixed step 0", layer(25, 1, 0), 0},
        {"res 25 square, not fixed", layer(25, 0, 0), 25},
        {"res 50 PAL-shaped, not fixed", layer(50, 0, 0, 2), 25},
        {"res 60 PAL-shaped, not fixed", layer(60, 0, 0, 2), 30000.0 / 1001},
        {"res 30000 square, not fixed", layer(30000, 0, 0), 30000.0 / 1001},
        {"res 60000 square, not fixed", layer(60000, 0, 0), 60000.0 / 1001},
        {"res 24 square, not fixed", layer(24, 0, 0), 0},
        {"res 10 square, not fixed", layer(10, 0, 0), 0},
        {"res 15 PAL-shaped, not fixed", layer(15, 0, 0, 2), 0},
        {"res 90 square, not fixed", layer(90, 0, 0), 30},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto bytes = Build(c.layer);
        QSXVideoInfo info;
        // Fills the result with a pattern first, so a field the probe does not write, such as the
        // bit rate expected to be 0, cannot pass by chance.
        std::memset(&info, 0xA5, sizeof info);
        ASSERT_EQ(QSXProbeMPEG4Video(bytes.data(), int32_t(bytes.size()), &info), 5);
        EXPECT_EQ(info.fourcc, FourCC("mp4v"));
        EXPECT_DOUBLE_EQ(info.frameRate, c.frameRate);
        EXPECT_EQ(info.bitRate, 0);
    }
}

TEST(QSXMPEG4ProbeTest, SizesAspectAndColour)
{
    MPEG4VisualObjectHeader colour{};
    colour.visual_object_verid = 1;
    colour.visual_object_priority = 4;
    colour.visual_object_type = 1;
    colour.video_signal_type = 1;
    colour.video_format = 5;
    colour.video_range = 1;
    colour.colour_description = 1;
    colour.colour_primaries = 5;
    colour.transfer_characteristics = 6;
    colour.matrix_coefficients = 7;
    // The copy keeps the colour numbers 5, 6 and 7 but switches the description off, so the probe
    // must fall back to 1 and not pick them up.
    MPEG4VisualObjectHeader noColour = colour;
    noColour.colour_description = 0;
    noColour.video_range = 0;

    Layer hd;
    hd.width = 1920;
    hd.height = 1088;
    hd.interlaced = 1;
    hd.visualObject = colour;
    auto bytes = Build(hd);
    QSXVideoInfo info;
    // The sequence start code, the profile byte and the visual object start code take 9 bytes, so
    // a larger offset shows that the visual object was really written.
    ASSERT_GT(VideoObjectOffset(bytes), 9);
    ASSERT_EQ(QSXProbeMPEG4Video(bytes.data(), int32_t(bytes.size()), &info), VideoObjectOffset(bytes));
    EXPECT_EQ(info.width, 1920);
    // The coded height of 1088 is a multiple of 16; the probe reports the 1080 visible lines.
    EXPECT_EQ(info.height, 1080);
    EXPECT_DOUBLE_EQ(info.pixelAspect, 1.0);
    EXPECT_EQ(info.hasSequenceExtension, 1);
    EXPECT_EQ(info.progressiveSequence, 0);
    EXPECT_EQ(info.chromaFormat, 1);
    EXPECT_EQ(info.fullRange, 1);
    EXPECT_EQ(info.hasColourDescription, 1);
    EXPECT_EQ(info.colourPrimaries, 5);
    EXPECT_EQ(info.transferCharacteristics, 6);
    EXPECT_EQ(info.matrixCoefficients, 7);

    Layer sd;
    sd.aspect = 2;
    sd.visualObject = noColour;
    bytes = Build(sd);
    // The same info is used again, so values from the first layer, such as full range 1, must be
    // overwritten.
    ASSERT_GT(QSXProbeMPEG4Video(bytes.data(), int32_t(bytes.size()), &info), 0);
    // Works out at 0.9375, the pixel shape that turns 720x576 into a 4:3 picture.
    EXPECT_DOUBLE_EQ(info.pixelAspect, 0.75 * 720 / 576);
    EXPECT_EQ(info.progressiveSequence, 1);
    EXPECT_EQ(info.fullRange, 0);
    EXPECT_EQ(info.hasColourDescription, 0);
    EXPECT_EQ(info.colourPrimaries, 1);
    EXPECT_EQ(info.matrixCoefficients, 1);

    // A layer of 15 lines is passed over; so is one without 36 bytes from its video object start code.
    Layer tiny;
    tiny.height = 15;
    bytes = Build(tiny);
    EXPECT_EQ(QSXProbeMPEG4Video(bytes.data(), int32_t(bytes.size()), &info), -1);
    // A failed probe also clears the result, which still held the previous layer.
    EXPECT_EQ(info.fourcc, 0u);
    bytes = Build(Layer{});
    // Only the length passed in is shortened; the buffer goes on behind it. The start code stands
    // at 5, so 40 bytes leave 35 and fail, while 41 leave 36 and are enough.
    EXPECT_EQ(QSXProbeMPEG4Video(bytes.data(), 5 + 35, &info), -1);
    EXPECT_EQ(QSXProbeMPEG4Video(bytes.data(), 5 + 36, &info), 5);
}

}  // namespace
