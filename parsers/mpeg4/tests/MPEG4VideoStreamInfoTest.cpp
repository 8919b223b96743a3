/*
 * Checks the MPEG-4 visual header code by building inputs bit by bit and reading them back. Single
 * layer records go through RoundTrip, which writes one, parses it and hands it back for
 * comparison. Whole streams are put together by Config from a layer and a list of coded pictures,
 * and Parse walks them into a record whose flags, defaults and timing are then inspected. The
 * other tests call small helpers directly, and the last takes an image description apart byte by
 * byte. Expected durations are in 90 kHz ticks, so a frame at 25 Hz lasts 3600.
 */
#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include "foundation/BitStream.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Packs four characters with the first in the top byte, the order LoadBE32 gives for the same
// bytes in memory. The parameter is an array of five, four characters and the terminator, so a
// literal of another length does not compile.
constexpr uint32_t Code(const char (&s)[5])
{
    // Going through uint8_t keeps a character above 0x7F from sign-extending over the other bytes.
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// The smallest rectangular layer that survives a round trip. The record starts zeroed, and the
// non-zero values include ones the bits do not carry here: with no layer identifier, the version 1
// and priority 4 have to come back as the parser's defaults, or the memcmp in the round-trip test
// fails.
MPEG4VOLHeader BasicLayer(int width = 720, int height = 576, int resolution = 25)
{
    MPEG4VOLHeader h{};
    h.video_object_type_indication = 1;
    h.video_object_layer_verid = 1;
    h.video_object_layer_priority = 4;
    h.aspect_ratio_info = 1;
    h.vop_time_increment_resolution = resolution;
    h.video_object_layer_width = width;
    h.video_object_layer_height = height;
    h.obmc_disable = 1;
    h.complexity_estimation_disable = 1;
    h.aux_comp_count = 1;
    return h;
}

// Starts from BasicLayer so that a table row states just its differences. The callback may also
// replace the record outright, as the binary-only row does.
MPEG4VOLHeader Modified(std::function<void(MPEG4VOLHeader&)> change)
{
    MPEG4VOLHeader h = BasicLayer();
    change(h);
    return h;
}

// Writes a layer and parses it back.
MPEG4VOLHeader RoundTrip(const MPEG4VOLHeader& h, int32_t* written = nullptr)
{
    uint8_t bytes[1024] = {};
    BitStream w(bytes, 0, sizeof bytes);
    const int32_t n = WriteMPEG4VOLHeader(w, &h);
    if (written)
        *written = n;
    // The reader gets the written length n, not the buffer size, so a parser that wants more bits
    // than the writer produced does not find the zeros behind them.
    BitStream r(bytes, n);
    MPEG4VOLHeader back;
    // A non-fatal check, since gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(ParseMPEG4VOLHeader(r, &back));
    // The parser ends where the writer did, or one byte short when the stuffing was a whole 0x7F byte.
    EXPECT_TRUE(r.GetBytePosition() == n || (r.GetBytePosition() == n - 1 && bytes[n - 1] == 0x7F));
    return back;
}

TEST(MPEG4VideoStreamInfoTest, FourCCFamily)
{
    for (const char* yes : {"divx", "Xvid", "dx50", "MP4V", "fmp4", "3iv2", "DX45"}) {
        // Spelled out because Code takes an array literal, and yes has already decayed to a
        // pointer.
        const uint32_t code = uint32_t(uint8_t(yes[0])) << 24 | uint32_t(uint8_t(yes[1])) << 16 |
                              uint32_t(uint8_t(yes[2])) << 8 | uint8_t(yes[3]);
        EXPECT_TRUE(IsMPEG4VisualFourCC(code)) << yes;
    }
    EXPECT_FALSE(IsMPEG4VisualFourCC(Code("H264")));
    // One letter away from mp4v, so a match on the first three characters alone would fail here.
    EXPECT_FALSE(IsMPEG4VisualFourCC(Code("mp4a")));
}

TEST(MPEG4VideoStreamInfoTest, LayerRoundTripsThroughTheWriter)
{
    struct Case {
        const char* name;
        MPEG4VOLHeader header;
    };
    MPEG4ComplexityEstimation method0{};
    method0.opaque = method0.intra_cae = method0.upsampling = 1;
    method0.intra_blocks = method0.not_coded_blocks = 1;
    method0.dct_coefs = method0.vlc_bits = 1;
    method0.apm = method0.halfpel4 = method0.interpolate_mc_q = 1;
    MPEG4ComplexityEstimation method1 = method0;
    // Method 1 adds the two version 2 estimates. Its second texture set is disabled, so dct_coefs
    // and vlc_bits are not in the bits and must be cleared here to compare equal after parsing.
    method1.estimation_method = 1;
    method1.sadct = method1.quarterpel = 1;
    method1.texture_complexity_estimation_set_2_disable = 1;
    method1.dct_coefs = method1.vlc_bits = 0;
    const Case cases[] = {
        {"basic", BasicLayer()},
        {"extended aspect, control and VBV", Modified([](MPEG4VOLHeader& h) {
             h.aspect_ratio_info = 15, h.par_width = 64, h.par_height = 45, h.vol_control_parameters = 1;
             h.chroma_format = 1, h.low_delay = 1, h.vbv_parameters = 1;
             // The bits hold these values in units of 400, 2048 and 8, so the record needs exact
             // multiples to come back unchanged. The factors are large enough to fill both halves
             // of the split fields: 123456 does not fit in 15 bits and goes out as 3 and 25152.
             h.bit_rate = 123456 * 400, h.vbv_buffer_size = 0x2ABCD * 2048, h.vbv_occupancy = 0x2345678 * 8;
         })},
        {"identifier, fixed rate, interlaced", Modified([](MPEG4VOLHeader& h) {
             // The identifier is needed to carry version 2, and version 2 is needed for
             // quarter_sample, newpred and reduced resolution to be in the bits.
             h.random_accessible_vol = 1, h.is_object_layer_identifier = 1, h.video_object_layer_verid = 2;
             h.video_object_layer_priority = 3, h.vop_time_increment_resolution = 30000, h.fixed_vop_rate = 1;
             h.fixed_vop_time_increment = 1001, h.interlaced = 1, h.quarter_sample = 1, h.newpred_enable = 1;
             h.requested_upstream_message_type = 2, h.newpred_segment_type = 1, h.reduced_resolution_vop_enable = 1;
         })},
        {"quantiser matrices", Modified([](MPEG4VOLHeader& h) {
             h.quant_type = 1, h.load_intra_quant_mat = 1, h.load_nonintra_quant_mat = 1;
             for (int i = 0; i < 64; i++) {
                 h.intra_quant_mat[i] = uint8_t(8 + i);
                 // The values rise to 56 at index 40 and stay there, a constant tail that can be
                 // cut short by a zero byte because the reader repeats the last value.
                 h.nonintra_quant_mat[i] = uint8_t(16 + (i < 40 ? i : 40));
             }
         })},
        {"static sprite", Modified([](MPEG4VOLHeader& h) {
             h.sprite_enable = 1, h.sprite_width = 800, h.sprite_height = 600, h.sprite_left_coordinate = 17;
             h.sprite_top_coordinate = 4000, h.no_of_sprite_warping_points = 3, h.sprite_warping_accuracy = 2;
             h.sprite_brightness_change = 1, h.low_latency_sprite_enable = 1;
         })},
        {"GMC sprite, version 2", Modified([](MPEG4VOLHeader& h) {
             // Sprite mode 2 depends on version 2: the field is a single bit in version 1 and two
             // bits later.
             h.is_object_layer_identifier = 1, h.video_object_layer_verid = 2, h.sprite_enable = 2;
             h.no_of_sprite_warping_points = 2, h.sprite_warping_accuracy = 1;
         })},
        {"complexity method 0", Modified([&](MPEG4VOLHeader& h) {
             h.complexity_estimation_disable = 0, h.complexity = method0;
         })},
        {"complexity method 1", Modified([&](MPEG4VOLHeader& h) {
             h.complexity_estimation_disable = 0, h.complexity = method1;
         })},
        {"grayscale version 2", Modified([](MPEG4VOLHeader& h) {
             // Width and height are 0 because just a rectangular layer carries a size. Shape
             // extension 4 stands for three auxiliary components, so the matrix filled below,
             // index 2, is the last of them.
             h.is_object_layer_identifier = 1, h.video_object_layer_verid = 2, h.video_object_layer_shape = 3;
             h.video_object_layer_shape_extension = 4, h.aux_comp_count = 3, h.video_object_layer_width = 0;
             h.video_object_layer_height = 0, h.sadct_disable = 1, h.not_8_bit = 1, h.quant_precision = 6;
             h.bits_per_pixel = 10, h.no_gray_quant_update = 1, h.composition_method = 1, h.quant_type = 1;
             h.load_intra_quant_mat_grayscale[2] = 1;
             for (int i = 0; i < 64; i++)
                 h.intra_quant_mat_grayscale[2][i] = uint8_t(100 + i);
         })},
        {"binary shape with scalability", Modified([](MPEG4VOLHeader& h) {
             h.video_object_layer_shape = 1, h.video_object_layer_width = 0, h.video_object_layer_height = 0;
             h.scalability = 1, h.ref_layer_id = 9, h.ref_layer_sampling_direc = 1, h.hor_sampling_factor_n = 2;
             h.hor_sampling_factor_m = 3, h.vert_sampling_factor_n = 4, h.vert_sampling_factor_m = 5;
             h.use_ref_shape = 1, h.shape_hor_sampling_factor_n = 7, h.shape_vert_sampling_factor_m = 31;
             h.data_partitioned = 1, h.reversible_vlc = 1, h.resync_marker_disable = 1;
         })},
        {"binary only, version 2", Modified([](MPEG4VOLHeader& h) {
             // Begins from an empty record: a binary-only layer has no bits for settings such as
             // obmc_disable and complexity_estimation_disable, so the ones from BasicLayer would
             // not come back.
             h = MPEG4VOLHeader{};
             h.video_object_layer_verid = 2, h.is_object_layer_identifier = 1, h.video_object_layer_priority = 1;
             h.video_object_layer_shape = 2, h.vop_time_increment_resolution = 1000, h.scalability = 1;
             h.ref_layer_id = 3, h.shape_hor_sampling_factor_n = 1, h.shape_hor_sampling_factor_m = 2;
             h.shape_vert_sampling_factor_n = 3, h.shape_vert_sampling_factor_m = 4, h.resync_marker_disable = 1;
             h.aux_comp_count = 1;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MPEG4VOLHeader back = RoundTrip(c.header);
        // Comparing the whole record also catches a field the parser forgot to set. The two checks
        // after it repeat single fields to give a readable value on failure.
        EXPECT_EQ(std::memcmp(&back, &c.header, sizeof back), 0);
        EXPECT_EQ(back.bit_rate, c.header.bit_rate);
        EXPECT_EQ(back.aux_comp_count, c.header.aux_comp_count);
    }
}

// Four bytes are read for the 64 entries: 8, 9, 10, then the zero that ends the list and makes 10
// fill entries 3 to 63. The position of 4 shows that the zero is consumed and the 77 is left for
// the next field.
TEST(MPEG4VideoStreamInfoTest, QuantMatrixEndsAtAZeroByte)
{
    const uint8_t bytes[] = {8, 9, 10, 0, 77};
    BitStream r(bytes, sizeof bytes);
    uint8_t m[64];
    ReadMPEG4QuantMatrix(r, m);
    EXPECT_EQ(m[0], 8);
    EXPECT_EQ(m[2], 10);
    for (int i = 3; i < 64; i++)
        EXPECT_EQ(m[i], 10);
    EXPECT_EQ(r.GetBytePosition(), 4);
    // With a zero in first place there is no earlier value to repeat, so the matrix becomes 0. The
    // array still holds 10s from above, which shows that it really is overwritten.
    const uint8_t zero[] = {0};
    BitStream z(zero, 1);
    ReadMPEG4QuantMatrix(z, m);
    EXPECT_EQ(m[63], 0);
}

// The result is pixel height over width, the inverse of the usual ratio. Code 2 on 720 x 576 means
// a 4:3 picture: 720/576 is 1.25, and 1.25 divided by 4/3 is 0.9375. Code 15 takes the explicit
// pair, so 64:45 gives 45/64 = 0.703125. A zero pair, an unlisted code or a height of 0 falls back
// to 1.0.
TEST(MPEG4VideoStreamInfoTest, PixelAspectOfTheAspectCodes)
{
    struct Case {
        int info, parWidth, parHeight, width, height;
        double aspect;
    };
    const Case cases[] = {
        {2, 0, 0, 720, 576, 0.9375},     {3, 0, 0, 720, 480, 1.125},      {4, 0, 0, 720, 576, 0.703125},
        {15, 64, 45, 720, 576, 0.703125}, {15, 16, 15, 720, 576, 0.9375}, {15, 10, 11, 720, 576, 1.1},
        {15, 0, 0, 720, 576, 1.0},       {1, 0, 0, 720, 576, 1.0},        {6, 0, 0, 720, 576, 1.0},
        {2, 0, 0, 720, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        MPEG4VOLHeader h = BasicLayer(c.width, c.height);
        h.aspect_ratio_info = c.info;
        h.par_width = c.parWidth;
        h.par_height = c.parHeight;
        EXPECT_DOUBLE_EQ(GetMPEG4VOLPixelAspect(&h), c.aspect);
    }
}

// A length is stored seven bits to a byte, with the top bit set while more follow: 0x81 0x01 is 1
// * 128 + 1 = 129. Four bytes is the limit, so a fourth byte that still asks for more gives -1, as
// does input that ends too early.
TEST(MPEG4VideoStreamInfoTest, DescriptorLengths)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t size, used;
    };
    const Case cases[] = {
        {{0x80, 0x80, 0x80, 0x22}, 34, 4},
        {{0x81, 0x01}, 129, 2},
        {{0x05}, 5, 1},
        {{0x80, 0x80, 0x80, 0x80, 0x22}, -1, 4},
        {{0x81}, -1, 1},
        {{}, -1, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so the call must store the count even for empty
        // input.
        int32_t used = -5;
        EXPECT_EQ(ReadMPEG4DescriptorLength(c.bytes.data(), int32_t(c.bytes.size()), &used), c.size);
        EXPECT_EQ(used, c.used);
    }
    // The writer uses the full four bytes whatever the value, which lets a length be stored in a
    // field of fixed size. The largest value is 28 one-bits, 0x0FFFFFFF.
    EXPECT_EQ(MakeMPEG4DescriptorLength(34), 0x80808022u);
    EXPECT_EQ(MakeMPEG4DescriptorLength(0x0FFFFFFF), 0xFFFFFF7Fu);
    // 200000 splits into the groups 0, 12, 26 and 64, so the bytes are 0x80, 0x8C, 0x9A and 0x40.
    const uint32_t form = MakeMPEG4DescriptorLength(200000);
    const uint8_t bytes[4] = {uint8_t(form >> 24), uint8_t(form >> 16), uint8_t(form >> 8), uint8_t(form)};
    int32_t used = 0;
    EXPECT_EQ(ReadMPEG4DescriptorLength(bytes, 4, &used), 200000);
}

// The return value tells whether the fraction is exact. 0.9375 is 15/16, while 3.14159 gets the
// near value 245/78, about 3.14103, together with false. A negative input carries its sign in the
// numerator.
TEST(MPEG4VideoStreamInfoTest, ApproximateRational)
{
    int32_t n = 0, d = 0;
    EXPECT_TRUE(ApproximateRational(0.9375, &n, &d));
    EXPECT_EQ(n, 15);
    EXPECT_EQ(d, 16);
    EXPECT_FALSE(ApproximateRational(3.14159, &n, &d));
    EXPECT_EQ(n, 245);
    EXPECT_EQ(d, 78);
    EXPECT_TRUE(ApproximateRational(-4.0, &n, &d));
    EXPECT_EQ(n, -4);
    EXPECT_FALSE(ApproximateRational(INFINITY, &n, &d));
}

// A coded VOP of a rectangular layer without complexity estimation.
std::vector<uint8_t> VOP(int type, int seconds, int increment, int resolution, bool interlaced = false,
                         int topFieldFirst = 1)
{
    std::vector<uint8_t> bytes(32, 0);
    BitStream w(bytes.data(), 0, int32_t(bytes.size()));
    w.WriteUInt32(0x000001B6);
    w.WriteBits(2, uint32_t(type));
    // Whole seconds are counted in unary: one 1-bit for each second, then a 0 that ends the run.
    for (int i = 0; i < seconds; i++)
        w.WriteBit(1);
    w.WriteBit(0);
    w.WriteBit(1);
    // The increment takes as many bits as resolution - 1 needs, and at least one. For 25 that is
    // 24, or 5 bits; for 30000 it is 15. A resolution of 0 or 1 leaves the loop at once with one
    // bit.
    int bits = 1;
    while (bits < 16 && ((resolution - 1) >> bits) > 0)
        bits++;
    w.WriteBits(uint32_t(bits), uint32_t(increment));
    w.WriteBit(1);
    w.WriteBit(1);   // vop_coded
    // Just a P-VOP (type 1) has this bit; writing it for another type would shift the fields
    // behind it.
    if (type == 1)
        w.WriteBit(0);   // vop_rounding_type
    w.WriteBits(3, 5);   // intra_dc_vlc_thr
    if (interlaced) {
        w.WriteBit(uint32_t(topFieldFirst));
        w.WriteBit(1);
    }
    w.WriteBits(16, 0xAAAA);
    bytes.resize(size_t(w.AlignToByte(false)) + 8, 0x55);
    return bytes;
}

// Assembles a stream in the order the walk expects: sequence, visual object, video object, layer,
// GOV, then the VOPs. With sequence false the first two are left out, so the parser must supply
// its defaults. The GOV time is fixed at 1:02:03.
std::vector<uint8_t> Config(const MPEG4VOLHeader& layer, const std::vector<std::vector<uint8_t>>& vops,
                            bool sequence = true, bool closedGov = false)
{
    std::vector<uint8_t> out;
    uint8_t buffer[1024] = {};
    BitStream w(buffer, 0, sizeof buffer);
    if (sequence) {
        w.WriteUInt32(0x000001B0);
        w.WriteUInt8(0xF5);
        w.WriteUInt32(0x000001B5);
        MPEG4VisualObjectHeader vo{};
        vo.visual_object_type = 1;
        vo.video_signal_type = 1;
        vo.video_format = 1;
        vo.colour_description = 1;
        vo.colour_primaries = 5, vo.transfer_characteristics = 6, vo.matrix_coefficients = 7;
        WriteMPEG4VisualObjectHeader(w, &vo);
    }
    w.WriteUInt32(0x00000100);
    // The low four bits of a layer start code are the layer number, hence the layerId of 1
    // expected later.
    w.WriteUInt32(0x00000121);
    WriteMPEG4VOLHeader(w, &layer);
    w.WriteUInt32(0x000001B3);
    w.WriteBits(5, 1);
    w.WriteBits(6, 2);
    w.WriteBit(1);
    w.WriteBits(6, 3);
    w.WriteBit(closedGov);
    w.WriteBit(0);
    // Stuffing brings the writer back to a byte boundary, so that GetBytePosition counts the GOV's
    // last bits too.
    WriteMPEG4Stuffing(w);
    out.assign(buffer, buffer + w.GetBytePosition());
    // The fill is 0xFF because those bytes cannot form a 00 00 01 prefix and be taken for another
    // unit.
    out.resize(out.size() + 128, 0xFF);   // the video object wants 128 bytes after its start code
    for (const auto& v : vops)
        out.insert(out.end(), v.begin(), v.end());
    out.resize(out.size() + 8, 0);
    return out;
}

// The record is value-initialised by make_unique, so a field left alone by the parser reads as
// zero instead of as garbage. It is returned for a failed parse as well, and the caller can look
// at what was set.
std::unique_ptr<MPEG4VideoStreamInfo> Parse(const std::vector<uint8_t>& bytes, int32_t expected = 0)
{
    auto info = std::make_unique<MPEG4VideoStreamInfo>();
    EXPECT_EQ(ParseMPEG4VideoConfig(bytes.data(), int32_t(bytes.size()), info.get()), expected);
    return info;
}

TEST(MPEG4VideoStreamInfoTest, ConfigWalkAndVOPTiming)
{
    MPEG4VOLHeader layer = BasicLayer(720, 576, 30000);
    auto info = Parse(Config(layer, {VOP(0, 0, 0, 30000), VOP(1, 0, 1001, 30000), VOP(1, 0, 2002, 30000)}));
    // Bits 0x17 stand for sequence, visual object, layer and VOP, and 0x08 for the GOV that Config
    // writes.
    EXPECT_EQ(info->flags, 0x1Fu);
    EXPECT_EQ(info->profileAndLevel, 0xF5);
    EXPECT_EQ(info->layerId, 1);
    EXPECT_EQ(info->visualObject.colour_primaries, 5);
    EXPECT_EQ(info->gov.time_code_hours, 1);
    EXPECT_EQ(info->gov.time_code_seconds, 3);
    // One step is 1001 of 30000 units, and 1001 * 90000 / 30000 = 3003.
    EXPECT_EQ(info->frameDuration, 3003);
    EXPECT_EQ(info->totalTime, 2 * 3003);
    EXPECT_EQ(info->vopCount, 3);
    // The newest increment comes first: 2002, 1001, 0. The fourth slot was not reached by three
    // VOPs and still holds -1.
    EXPECT_EQ(info->recentIncrements[0], 2002);
    EXPECT_EQ(info->recentIncrements[2], 0);
    EXPECT_EQ(info->recentIncrements[3], -1);
    EXPECT_EQ(info->vop.intra_dc_vlc_thr, 5);
    EXPECT_EQ(GetMPEG4FramesSinceGOP(info.get()), 2);
    EXPECT_TRUE(IsMPEG4PALLike(info.get())) << "video_format 1";

    // Resolution 60, a delta of 2: 3000 ticks become 3003.
    info = Parse(Config(BasicLayer(720, 480, 60), {VOP(0, 0, 0, 60), VOP(1, 0, 2, 60)}, false));
    EXPECT_EQ(info->totalTime, 3003);
    EXPECT_EQ(info->frameDuration, 3003);
    EXPECT_EQ(info->profileAndLevel, 0xF3) << "default for a progressive layer";
    EXPECT_EQ(info->visualObject.colour_description, 1);
    EXPECT_FALSE(IsMPEG4PALLike(info.get()));

    // A wrap of the increment across a second keeps the delta small.
    info = Parse(Config(BasicLayer(720, 576, 25), {VOP(0, 0, 24, 25), VOP(1, 1, 0, 25)}));
    // The increment goes from 24 back to 0. The difference of -24 is taken modulo 25 as +1, which
    // is 3600 ticks.
    EXPECT_EQ(info->totalTime, 3600);
    EXPECT_EQ(info->frameDuration, 3600);
}

TEST(MPEG4VideoStreamInfoTest, BRunsAndGOPStart)
{
    // I P B B P I in decode order at 25 Hz, increments in display order.
    const int32_t R = 25;
    auto info = Parse(Config(BasicLayer(720, 576, R), {VOP(0, 0, 0, R), VOP(1, 0, 3, R), VOP(2, 0, 1, R),
                                                       VOP(2, 0, 2, R), VOP(1, 0, 6, R), VOP(0, 0, 9, R)}));
    // The increments step by 3, -2, 1, 4 and 3 units, so decode order goes backwards once. The
    // expected frame duration is nevertheless a single unit, 90000 / 25 = 3600, and the two B-VOPs
    // in a row make the longest run. The run counter is back at 0 because P- and I-VOPs follow.
    EXPECT_EQ(info->maxBRun, 2);
    EXPECT_EQ(info->bRun, 0);
    EXPECT_EQ(info->frameDuration, 3600);
    // The last I-VOP's GOP starts maxBRun frames before it (an open GOV).
    EXPECT_EQ(info->gopStartTime, info->totalTime - 2 * 3600);
    // This stream has a B-VOP too, but its GOV is marked closed, so the start of the GOP is not
    // moved back.
    auto closed = Parse(Config(BasicLayer(720, 576, R), {VOP(0, 0, 0, R), VOP(2, 0, 1, R), VOP(0, 0, 3, R)}, true, true));
    EXPECT_EQ(closed->gopStartTime, closed->totalTime);
}

TEST(MPEG4VideoStreamInfoTest, FixedRateAndDivisorsOfZero)
{
    MPEG4VOLHeader fixed = BasicLayer(720, 576, 30000);
    fixed.fixed_vop_rate = 1;
    fixed.fixed_vop_time_increment = 1001;
    // A single VOP gives no difference to measure, so the duration has to come from the layer's
    // fixed increment.
    auto info = Parse(Config(fixed, {VOP(0, 0, 0, 30000)}));
    EXPECT_EQ(info->frameDuration, 3003);
    // A fixed increment of 0 and a resolution of 0 divide nothing.
    fixed.fixed_vop_time_increment = 0;
    info = Parse(Config(fixed, {VOP(0, 0, 0, 30000), VOP(1, 0, 1001, 30000)}));
    EXPECT_EQ(info->frameDuration, 0);
    // The total is still measured from the VOP increments, although the duration taken from the
    // fixed increment is 0.
    EXPECT_EQ(info->totalTime, 3003);
    MPEG4VOLHeader none = BasicLayer(720, 576, 0);
    info = Parse(Config(none, {VOP(0, 0, 0, 0), VOP(1, 0, 1, 0)}));
    EXPECT_EQ(info->frameDuration, 0);
    EXPECT_EQ(info->totalTime, 0);
    // Without a layer there is nothing to describe.
    const std::vector<uint8_t> noLayer = {0, 0, 1, 0xB0, 0xF3, 0, 0, 0, 0, 0, 0, 0};
    auto bare = Parse(noLayer, -208);
    // The pixel aspect is set to the neutral 1.0 even when the parse fails.
    EXPECT_EQ(bare->pixelAspect, 1.0);
}

TEST(MPEG4VideoStreamInfoTest, NearestWrappedDeltaAndPALRules)
{
    // Of the difference itself and the ones a full period away, the closest to zero wins: 20 with
    // a period of 25 becomes -5. For 12 with a period of 24 both 12 and -12 are equally near.
    EXPECT_EQ(NearestWrappedDelta(-24, 25), 1);
    EXPECT_EQ(NearestWrappedDelta(20, 25), -5);
    EXPECT_EQ(NearestWrappedDelta(3, 25), 3);
    EXPECT_EQ(NearestWrappedDelta(12, 24), 12) << "ties keep the earlier candidate";
    MPEG4VideoStreamInfo info{};
    // With just the layer flag set, the answer must come from the aspect fields. Codes 2 and 4 and
    // an explicit 16:15 are the 625-line shapes; square pixels, also when given as 4:4, say
    // nothing and count as false.
    info.flags = kMPEG4FoundLayer;
    struct Case {
        int aspect, parWidth, parHeight;
        bool pal;
    };
    const Case cases[] = {{2, 0, 0, true}, {4, 0, 0, true}, {3, 0, 0, false}, {5, 0, 0, false},
                          {15, 16, 15, true}, {15, 10, 11, false}, {15, 4, 4, false}, {1, 0, 0, false}};
    for (const Case& c : cases) {
        info.layer.aspect_ratio_info = c.aspect;
        info.layer.par_width = c.parWidth;
        info.layer.par_height = c.parHeight;
        EXPECT_EQ(IsMPEG4PALLike(&info), c.pal) << c.aspect;
    }
    info.flags |= kMPEG4FoundVisualObject;
    info.visualObject.video_signal_type = 1;
    info.visualObject.video_format = 3;
    // The last row left square pixels in the layer, which gave false, so true here comes from the
    // video format alone.
    EXPECT_TRUE(IsMPEG4PALLike(&info));
}

TEST(MPEG4VideoStreamInfoTest, VOLTimingAndOneBitIncrement)
{
    MPEG4VOLHeader h = Modified([](MPEG4VOLHeader& l) {
        l.aspect_ratio_info = 15, l.par_width = 12, l.par_height = 11, l.vol_control_parameters = 1;
        l.vbv_parameters = 1, l.bit_rate = 400 * 1000, l.vop_time_increment_resolution = 1, l.fixed_vop_rate = 1;
        l.fixed_vop_time_increment = 1;
    });
    uint8_t bytes[64] = {};
    BitStream w(bytes, 0, sizeof bytes);
    WriteMPEG4VOLHeader(w, &h);
    int32_t fixed = -1;
    // The result packs two numbers: the resolution in the low 32 bits and the fixed increment in
    // the high 32. The extended aspect and VBV fields lie before them in the bits and have to be
    // passed over correctly.
    EXPECT_EQ(ParseMPEG4VOLTiming(bytes, sizeof bytes, &fixed), 1u | uint64_t(1) << 32);
    EXPECT_EQ(fixed, 1);
    // A resolution of 1 takes one increment bit: the bit after the increment is the next marker.
    MPEG4VOLHeader back = RoundTrip(h);
    EXPECT_EQ(back.fixed_vop_time_increment, 1);
    EXPECT_EQ(back.video_object_layer_width, 720);
    MPEG4VOLHeader wide = h;
    wide.vop_time_increment_resolution = 30000;
    wide.fixed_vop_time_increment = 1001;
    BitStream w2(bytes, 0, sizeof bytes);
    WriteMPEG4VOLHeader(w2, &wide);
    EXPECT_EQ(ParseMPEG4VOLTiming(bytes, sizeof bytes, &fixed), 30000u | uint64_t(1001) << 32);
}

TEST(MPEG4VideoStreamInfoTest, NotCodedVOPTimeRewrite)
{
    uint8_t vop[16] = {};
    // The time 64004 at resolution 30000 is two whole seconds and 4004 units, so two 1-bits come
    // before the increment.
    const int32_t n = WriteMPEG4NotCodedVOP(vop, 2 * 30000 + 4004, 30000);
    ASSERT_GT(n, 6);
    EXPECT_EQ(LoadBE32(vop), 0x000001B6u);
    int32_t type = -1;
    // The reader starts behind the four-byte start code and puts the seconds and the increment
    // together again.
    EXPECT_EQ(ReadMPEG4VOPTime(vop + 4, n - 4, 30000, &type), 2 * 30000 + 4004);
    EXPECT_EQ(type, 1);
    // The walker sees a not-coded VOP: it counts nothing.
    std::vector<uint8_t> stream(vop, vop + n);
    ASSERT_TRUE(RewriteMPEG4VOPTime(stream.data(), int32_t(stream.size()), 30000, 7007));
    EXPECT_EQ(ReadMPEG4VOPTime(stream.data() + 4, n - 4, 30000, &type), 7007);
    EXPECT_EQ(type, 1);
    // The bits after the increment moved up by the two one-bits: vop_coded 0, then stuffing 0 and ones.
    BitStream r(stream.data() + 4, n - 4);
    // Passes the type (2 bits), the ending 0 of the seconds, a marker, the 15-bit increment and
    // another marker, to stand on vop_coded.
    r.ReadBits(2 + 1 + 1 + 15 + 1);
    EXPECT_EQ(r.ReadBits(1), 0u);
    // The new increment replaces the old one in the same 15 bits, and nothing behind it has to
    // move.
    SetMPEG4VOPTimeIncrement(stream.data() + 4, n - 4, 30000, 12345);
    EXPECT_EQ(ReadMPEG4VOPTime(stream.data() + 4, n - 4, 30000, &type), 12345);
    uint8_t many[16] = {};
    WriteMPEG4NotCodedVOP(many, 5 * 25, 25);
    std::vector<uint8_t> four(many, many + 16);
    EXPECT_FALSE(RewriteMPEG4VOPTime(four.data(), 16, 25, 0)) << "more than 3 modulo_time_base bits";
    const uint8_t none[8] = {0, 0, 1, 0xB6, 0, 0, 0};
    // The array is const, so the call must refuse before it writes anything; the cast just
    // satisfies the parameter type.
    EXPECT_FALSE(RewriteMPEG4VOPTime(const_cast<uint8_t*>(none), 7, 25, 0));
    // A resolution of 0 gives no time base, so nothing is written and the length is 0.
    EXPECT_EQ(WriteMPEG4NotCodedVOP(many, 10, 0), 0);
}

TEST(MPEG4VideoStreamInfoTest, StuffingBits)
{
    // Filled with ones beforehand, so that the 0 that opens the stuffing can be seen to be
    // written.
    uint8_t bytes[2] = {0xFF, 0xFF};
    BitStream w(bytes, 0, 2);
    WriteMPEG4Stuffing(w);
    EXPECT_EQ(bytes[0], 0x7F);
    w.WriteBits(3, 0x7);
    WriteMPEG4Stuffing(w);
    // Three 1-bits, then 0 and four ones: 1110 1111. On a byte boundary the stuffing is a whole
    // byte, 0x7F, as in the check above.
    EXPECT_EQ(bytes[1], 0xEF);
    EXPECT_EQ(w.GetBytePosition(), 2);
}

TEST(MPEG4VideoStreamInfoTest, ImageDescriptionLayout)
{
    MPEG4VideoStreamInfo none{};
    // The record has no layer flag, so there is nothing to describe and no handle to dispose of.
    EXPECT_EQ(MakeMPEG4VideoImageDescription(&none, Code("mp4v"), Code("appl"), nullptr), nullptr);

    MPEG4VOLHeader layer = BasicLayer();
    layer.aspect_ratio_info = 2;
    layer.interlaced = 1;
    auto info = Parse(Config(layer, {VOP(0, 0, 0, 25, true, 0)}, false));
    ASSERT_DOUBLE_EQ(info->pixelAspect, 0.9375);
    // A Pascal string: the first byte is the length 5, which is why six bytes are compared below.
    const uint8_t name[] = "\x05MPEG4";
    ImageDescriptionHandle h = MakeMPEG4VideoImageDescription(info.get(), Code("mp4v"), Code("appl"), name);
    ASSERT_NE(h, nullptr);
    const ImageDescription& d = **h;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(*h);
    EXPECT_EQ(GetHandleSize(reinterpret_cast<Handle>(h)), d.idSize);
    EXPECT_EQ(d.cType, Code("mp4v"));
    EXPECT_EQ(d.vendor, int32_t(Code("appl")));
    EXPECT_EQ(d.dataRefIndex, 1);
    EXPECT_EQ(d.width, 720);
    EXPECT_EQ(d.height, 576);
    // Resolution is 16.16 fixed point, so this is 72 dots per inch.
    EXPECT_EQ(d.hRes, 72 << 16);
    EXPECT_EQ(d.frameCount, 1);
    EXPECT_EQ(d.depth, 24);
    EXPECT_EQ(d.clutID, -1);
    EXPECT_EQ(std::memcmp(d.name, name, 6), 0);

    // esds: header, then ES_Descriptor, DecoderConfig, DecoderSpecificInfo, SLConfig.
    const uint8_t* esds = bytes + 86;
    const uint32_t esdsSize = LoadBE32(esds);
    EXPECT_EQ(LoadBE32(esds + 4), Code("esds"));
    EXPECT_EQ(LoadBE32(esds + 8), 0u);
    EXPECT_EQ(esds[12], 3);
    int32_t used = 0;
    // The length covers what follows it: 17 bytes are already used by the atom size, type,
    // version, tag and the length itself.
    EXPECT_EQ(ReadMPEG4DescriptorLength(esds + 13, 4, &used), int32_t(esdsSize - 17));
    EXPECT_EQ(esds[17], 0);
    EXPECT_EQ(esds[18], 0);
    EXPECT_EQ(esds[19], 0x1F);
    EXPECT_EQ(esds[20], 4);
    const int32_t configLength = ReadMPEG4DescriptorLength(esds + 21, 4, &used);
    EXPECT_EQ(esds[25], 0x20);
    // Stream type 4, visual, in the upper six bits, then a 0 and a reserved 1: 4 << 2 | 1 = 0x11.
    EXPECT_EQ(esds[26], 0x11);
    for (int i = 27; i < 38; i++)
        EXPECT_EQ(esds[i], 0) << i;
    EXPECT_EQ(esds[38], 5);
    const int32_t specificLength = ReadMPEG4DescriptorLength(esds + 39, 4, &used);
    // 13 bytes of fixed decoder fields, 5 for the tag and length of the nested descriptor, then
    // its content.
    EXPECT_EQ(configLength, 13 + 5 + specificLength);
    EXPECT_EQ(LoadBE32(esds + 43), 0x000001B0u);
    EXPECT_EQ(esds[47], 0xF3);
    EXPECT_EQ(LoadBE32(esds + 48), 0x000001B5u);
    // The configuration inside parses back to the same layer.
    auto inner = std::make_unique<MPEG4VideoStreamInfo>();
    std::vector<uint8_t> config(esds + 43, esds + 43 + specificLength);
    // Padding for the parser, which wants 128 bytes after the video object's start code.
    config.resize(config.size() + 160, 0);
    ASSERT_EQ(ParseMPEG4VideoConfig(config.data(), int32_t(config.size()), inner.get()), 0);
    EXPECT_EQ(std::memcmp(&inner->layer, &info->layer, sizeof inner->layer), 0);
    const uint8_t* sl = esds + 43 + specificLength;
    const uint8_t slExpected[] = {6, 0x80, 0x80, 0x80, 1, 2};
    EXPECT_EQ(std::memcmp(sl, slExpected, 6), 0);
    EXPECT_EQ(uint32_t(sl + 6 - esds), esdsSize);

    const uint8_t* p = esds + esdsSize;
    // The atom holds horizontal and vertical spacing, 16 and 15, the inverse of the pixel aspect
    // 0.9375.
    const uint8_t pasp[] = {0, 0, 0, 16, 'p', 'a', 's', 'p', 0, 0, 0, 16, 0, 0, 0, 15};
    EXPECT_EQ(std::memcmp(p, pasp, 16), 0);
    p += 16;
    // The default visual object header describes its colours as 1, 1, 1.
    const uint8_t colr[] = {0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(std::memcmp(p, colr, 18), 0);
    p += 18;
    // 0x00023333 is 2.2 in 16.16 fixed point.
    const uint8_t gama[] = {0, 0, 0, 12, 'g', 'a', 'm', 'a', 0x00, 0x02, 0x33, 0x33};
    EXPECT_EQ(std::memcmp(p, gama, 12), 0);
    p += 12;
    // Two fields, with order 6 for the bottom field first, as the VOP was made with topFieldFirst
    // 0.
    const uint8_t fiel[] = {0, 0, 0, 10, 'f', 'i', 'e', 'l', 2, 6};
    EXPECT_EQ(std::memcmp(p, fiel, 10), 0);
    p += 10;
    // Ending exactly at idSize shows that no further atom or padding follows.
    EXPECT_EQ(p - bytes, d.idSize);
    DisposeHandle(reinterpret_cast<Handle>(h));

    // Without a colour description: 6, 1, 6 up to 720 x 576, 1, 1, 1 above; no pasp for square pixels.
    struct Case {
        int width, height;
        uint8_t primaries, matrix;
    };
    for (const Case& c : {Case{720, 576, 6, 6}, Case{1280, 720, 1, 1}}) {
        info->visualObject.colour_description = 0;
        info->layer.video_object_layer_width = c.width;
        info->layer.video_object_layer_height = c.height;
        info->pixelAspect = 1.0;
        h = MakeMPEG4VideoImageDescription(info.get(), Code("mp4v"), 0, nullptr);
        ASSERT_NE(h, nullptr);
        const uint8_t* atoms = reinterpret_cast<const uint8_t*>(*h) + 86;
        // The first atom's own size leads to the next one, which is the colour atom because square
        // pixels leave no pasp between them.
        const uint8_t* next = atoms + LoadBE32(atoms);
        EXPECT_EQ(LoadBE32(next + 4), Code("colr"));
        // The colour values are big-endian 16-bit numbers from byte 12 on, so 13, 15 and 17 are
        // their low bytes.
        EXPECT_EQ(next[13], c.primaries);
        EXPECT_EQ(next[15], 1);
        EXPECT_EQ(next[17], c.matrix);
        EXPECT_EQ((**h).name[0], 0);
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
}

}  // namespace
