/*
 * Builds small H.264 streams bit by bit and checks what the stream parser stores in its
 * AVCStreamInfo record. A spec struct describes a parameter set or slice, a writer turns it into
 * payload bits, and Nal wraps these into an escaped unit with start code. The joined units then go
 * through Parse. The record carries state between calls, so many tests load an SPS and a PPS first
 * and then feed more units into the same record. A slice must be written from the same SPSSpec as
 * the SPS before it, because that spec decides which slice fields exist and how wide they are.
 * Other tests call the lookup, escaping and SEI functions directly.
 */
#include "parsers/h264/AVCStreamInfo.h"

#include "foundation/BitStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The array reference accepts exactly four characters plus the terminator, so a literal of another
// length does not compile.
constexpr uint32_t Code(const char (&s)[5])
{
    // The first character lands in the top byte: "avc1" gives 0x61766331. The casts through
    // uint8_t keep a negative char from spreading sign bits over the other bytes.
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// RBSP bytes written by body, with the stop bit, escaped, behind a 4-byte start code and the NAL header.
std::vector<uint8_t> Nal(uint8_t header, const std::function<void(BitStream&)>& body)
{
    // The writer works in this fixed buffer, so a body has to stay within 2048 bytes together with
    // its stop bit.
    std::vector<uint8_t> rbsp(2048, 0);
    BitStream w(rbsp.data(), 0, int32_t(rbsp.size()));
    body(w);
    w.WriteBit(1);
    // The result is used as the payload length in bytes, so it has to be taken after the stop bit
    // is written.
    const int32_t size = w.AlignToByte(false);
    std::vector<uint8_t> out = {0, 0, 0, 1, header};
    // Escaping adds at most one byte per two input bytes, which happens in a run of zeros, so half
    // as much again plus a small margin is enough. The header byte is not passed through the
    // escaping; it is non-zero for the units built here, so no zero run starts in it.
    std::vector<uint8_t> escaped(size_t(size) * 3 / 2 + 2);
    const int32_t n = InsertAVCEmulationPrevention(rbsp.data(), escaped.data(), size);
    out.insert(out.end(), escaped.begin(), escaped.begin() + n);
    return out;
}

// The defaults describe a valid progressive 720 x 576 stream with a 4-bit frame_num and a 6-bit
// POC lsb. A test changes only the fields it is about.
struct SPSSpec {
    int profile = 66;
    int widthMbs = 45, heightMapUnits = 36;   // 720 x 576
    // With 0, a map unit covers two macroblock rows: 18 map units then give 18 x 2 x 16 = 576
    // lines, the same height as 36 units with 1.
    int frameMbsOnly = 1;
    // Counted in crop units, not lines. For the progressive streams here a unit is two lines, so 4
    // turns 68 x 16 = 1088 lines into 1080.
    int cropBottom = -1;   // -1: no cropping
    uint32_t log2MaxFrameNumMinus4 = 0;
    int pocType = 0;
    uint32_t log2LsbMinus4 = 2;
    std::vector<int> pocCycle;   // offset_for_ref_frame of type 1
    int offsetForNonRef = 0;
    bool vui = false;
    int aspectIdc = -1;   // -1: no aspect information
    int sarWidth = 0, sarHeight = 0;
    int videoFormat = -1;
    uint32_t unitsInTick = 0, timeScale = 0;   // both 0: no timing
    bool picStruct = false;
    bool nalHrd = false;
};

// The fields have no markers in the stream, so their order and widths must follow the SPS syntax
// exactly. One bit too many or too few shifts everything the parser reads after it.
void WriteSPS(BitStream& w, const SPSSpec& s)
{
    w.WriteBits(8, uint32_t(s.profile));
    w.WriteBits(8, 0xC0);   // constraint_set0 and 1
    w.WriteBits(8, 30);
    w.WriteExpGolomb(0);   // seq_parameter_set_id
    if (s.profile == 100) {
        w.WriteExpGolomb(1);   // chroma_format_idc
        w.WriteExpGolomb(0);
        w.WriteExpGolomb(0);
        w.WriteBit(0);
        w.WriteBit(0);
    }
    w.WriteExpGolomb(s.log2MaxFrameNumMinus4);
    w.WriteExpGolomb(uint32_t(s.pocType));
    if (s.pocType == 0) {
        w.WriteExpGolomb(s.log2LsbMinus4);
    } else if (s.pocType == 1) {
        // Zero here means that slices carry a POC delta, which is why Slice writes deltaPoc0 for
        // POC type 1. The two have to change together.
        w.WriteBit(0);   // delta_pic_order_always_zero_flag
        w.WriteSignedExpGolomb(s.offsetForNonRef);
        w.WriteSignedExpGolomb(0);
        w.WriteExpGolomb(uint32_t(s.pocCycle.size()));
        for (int o : s.pocCycle)
            w.WriteSignedExpGolomb(o);
    }
    w.WriteExpGolomb(1);   // max_num_ref_frames
    w.WriteBit(0);
    // Sizes are coded minus one, so 45 macroblocks are written as 44. A spec value of 0 would wrap
    // to a huge number.
    w.WriteExpGolomb(uint32_t(s.widthMbs - 1));
    w.WriteExpGolomb(uint32_t(s.heightMapUnits - 1));
    w.WriteBit(uint32_t(s.frameMbsOnly));
    // The macroblock-adaptive flag exists only when frame_mbs_only_flag is 0.
    if (!s.frameMbsOnly)
        w.WriteBit(0);
    // The standard requires 1 here when frame_mbs_only_flag is 0, so the constant fits both kinds
    // of spec.
    w.WriteBit(1);   // direct_8x8_inference_flag
    w.WriteBit(s.cropBottom >= 0);
    if (s.cropBottom >= 0) {
        // Left, right and top offsets are zero; only the bottom is ever cropped.
        w.WriteExpGolomb(0);
        w.WriteExpGolomb(0);
        w.WriteExpGolomb(0);
        w.WriteExpGolomb(uint32_t(s.cropBottom));
    }
    w.WriteBit(s.vui);
    if (!s.vui)
        return;
    w.WriteBit(s.aspectIdc >= 0);
    if (s.aspectIdc >= 0) {
        w.WriteBits(8, uint32_t(s.aspectIdc));
        // Only the value 255 is followed by an explicit width and height; other values name a
        // ratio from the standard's table.
        if (s.aspectIdc == 255) {
            w.WriteBits(16, uint32_t(s.sarWidth));
            w.WriteBits(16, uint32_t(s.sarHeight));
        }
    }
    w.WriteBit(0);   // overscan
    w.WriteBit(s.videoFormat >= 0);
    if (s.videoFormat >= 0) {
        w.WriteBits(3, uint32_t(s.videoFormat));
        w.WriteBit(0);
        w.WriteBit(0);
    }
    w.WriteBit(0);   // chroma_loc_info_present_flag
    // One non-zero value is enough to write the timing block. That lets a case send units_in_tick
    // 1 with time_scale 0 and check that the parser does not divide by it.
    w.WriteBit(s.timeScale != 0 || s.unitsInTick != 0);
    if (s.timeScale != 0 || s.unitsInTick != 0) {
        w.WriteBits(32, s.unitsInTick);
        w.WriteBits(32, s.timeScale);
        w.WriteBit(1);
    }
    w.WriteBit(s.nalHrd);
    if (s.nalHrd) {
        // Coded minus one, so 2 announces three entries and has to match the loop count below.
        w.WriteExpGolomb(2);   // cpb_cnt_minus1
        w.WriteBits(4, 1);
        w.WriteBits(4, 2);
        for (int i = 0; i < 3; i++) {
            w.WriteExpGolomb(uint32_t(1000 + i));
            w.WriteExpGolomb(uint32_t(2000 + i));
            w.WriteBit(uint32_t(i & 1));
        }
        // These are lengths minus one, except the last. The values 15 and 4 give the 16-bit and
        // 5-bit delays, and 8 the time offset width, that the picture timing test writes by hand.
        // Changing them here breaks that test.
        w.WriteBits(5, 23);
        w.WriteBits(5, 15);
        w.WriteBits(5, 4);
        w.WriteBits(5, 8);   // time_offset_length
    }
    w.WriteBit(0);   // vcl_hrd_parameters_present_flag
    // The low delay flag is present only when at least one HRD block is, and the VCL one is never
    // written.
    if (s.nalHrd)
        w.WriteBit(0);   // low_delay_hrd_flag
    w.WriteBit(s.picStruct);
    w.WriteBit(0);   // bitstream_restriction_flag
}

std::vector<uint8_t> SPS(const SPSSpec& s)
{
    // 0x67 is nal_ref_idc 3 with unit type 7, an SPS.
    return Nal(0x67, [&](BitStream& w) { WriteSPS(w, s); });
}

std::vector<uint8_t> PPS(int id, int bottomFieldPresent = 0)
{
    // 0x68 is nal_ref_idc 3 with unit type 8, a PPS. The second field refers to SPS id 0, the only
    // id WriteSPS produces. The optional tail with a second chroma offset is left out, so the
    // parser has to infer that value from the first.
    return Nal(0x68, [&](BitStream& w) {
        w.WriteExpGolomb(uint32_t(id));
        w.WriteExpGolomb(0);
        w.WriteBit(0);
        w.WriteBit(uint32_t(bottomFieldPresent));
        w.WriteExpGolomb(0);   // one slice group
        w.WriteExpGolomb(0);
        w.WriteExpGolomb(0);
        w.WriteBit(0);
        w.WriteBits(2, 0);
        w.WriteSignedExpGolomb(-3);   // pic_init_qp_minus26
        w.WriteSignedExpGolomb(0);
        w.WriteSignedExpGolomb(2);   // chroma_qp_index_offset
        w.WriteBit(1);
        w.WriteBit(0);
        w.WriteBit(0);
    });
}

// The defaults give a non-IDR reference P slice; its header byte is 2 << 5 | 1 = 0x41.
struct SliceSpec {
    int nalType = 1;
    int refIdc = 2;
    int sliceType = 0;
    int frameNum = 0;
    int pocLsb = 0;
    int deltaPoc0 = 0;
};

// A slice NAL unit for an SPS with log2_max_frame_num 4, followed by a run of slice data.
std::vector<uint8_t> Slice(const SPSSpec& sps, const SliceSpec& s)
{
    // No field_pic_flag and no bottom field delta are written, so the spec must have frameMbsOnly
    // 1 and the PPS must have bottomFieldPresent 0. Otherwise the parser would read the following
    // bits as those fields.
    std::vector<uint8_t> nal = Nal(uint8_t(s.refIdc << 5 | s.nalType), [&](BitStream& w) {
        w.WriteExpGolomb(0);   // first_mb_in_slice
        w.WriteExpGolomb(uint32_t(s.sliceType));
        w.WriteExpGolomb(0);   // pic_parameter_set_id
        w.WriteBits(sps.log2MaxFrameNumMinus4 + 4, uint32_t(s.frameNum));
        // Only IDR slices carry idr_pic_id.
        if (s.nalType == 5)
            w.WriteExpGolomb(0);
        if (sps.pocType == 0)
            w.WriteBits(sps.log2LsbMinus4 + 4, uint32_t(s.pocLsb));
        else if (sps.pocType == 1)
            w.WriteSignedExpGolomb(s.deltaPoc0);
        // Slice type 1 is a B slice, which carries direct_spatial_mv_pred_flag at this place.
        if (s.sliceType == 1)
            w.WriteBit(1);
        w.WriteBits(16, 0xA5A5);   // stands for the slice data
    });
    // The filler contains no zero bytes, so it cannot form a start code and end the unit early.
    nal.insert(nal.end(), 16, 0x5A);
    return nal;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> Padded(std::vector<uint8_t> v)
{
    // A run of 0xFF can neither form a start code nor an escape sequence, so the padding stays
    // part of the unit in front of it.
    v.insert(v.end(), 128, 0xFF);
    return v;
}

// make_unique value-initialises the record, so tests can rely on found being 0 before the first
// parse.
std::unique_ptr<AVCStreamInfo> NewInfo() { return std::make_unique<AVCStreamInfo>(); }

// The status describes the record as a whole, not just these bytes: a buffer without a usable SPS
// still returns 0 if an earlier call supplied the parameter sets.
int32_t Parse(const std::vector<uint8_t>& bytes, AVCStreamInfo* info)
{
    return ParseAVCStreamInfo(bytes.data(), int32_t(bytes.size()), info);
}

// The same SPS and PPS are refused when they end at their last byte and accepted once padding
// follows.
TEST(AVCStreamInfoTest, ParameterSetsNeedRoomAfterTheirHeaders)
{
    SPSSpec spec;
    const std::vector<uint8_t> bare = Join({SPS(spec), PPS(0)});
    auto info = NewInfo();
    EXPECT_EQ(Parse(bare, info.get()), -208);
    EXPECT_EQ(info->found, 0u);

    // Padded after each header: 128 0xFF bytes after the SPS, and after the PPS.
    const std::vector<uint8_t> padded = Join({Padded(SPS(spec)), Padded(PPS(0))});
    info = NewInfo();
    EXPECT_EQ(Parse(padded, info.get()), 0);
    EXPECT_EQ(info->found, kAVCFoundSPS | kAVCFoundPPS);
    EXPECT_EQ(info->sps.profile_idc, 66);
    EXPECT_EQ(info->sps.constraint_flags, 0xC0);
    EXPECT_EQ(info->pps[0].pic_init_qp_minus26, -3);
    EXPECT_EQ(info->pps[0].chroma_qp_index_offset, 2);
    // The stream holds no second offset; 2 is copied from chroma_qp_index_offset.
    EXPECT_EQ(info->pps[0].second_chroma_qp_index_offset, 2);
}

// pixelAspect is height over width of a pixel, the inverse of the coded ratio, so 4:3 is 0.75.
// frameDuration is in 90 kHz ticks: 3600 is 25 frames per second, 3003 is 29.97 and 3000 is 30.
struct DerivedCase {
    const char* name;
    SPSSpec spec;
    int width, height;
    double pixelAspect, frameDuration;
};

// Lets a table entry name only what differs from the defaults.
SPSSpec Make(std::function<void(SPSSpec&)> f)
{
    SPSSpec s;
    f(s);
    return s;
}

// Without aspect information the standard definition sizes get the pixel shape of a 4:3 display:
// 720 / 576 x 0.75 = 0.9375 and 720 / 480 x 0.75 = 1.125. Without timing, the duration depends on
// the video format and then on the picture size. A height of 1088 lines is reported as 1080 even
// when the stream does not crop it.
const DerivedCase kDerived[] = {
    {"1088 lines cropped by 4", Make([](SPSSpec& s) { s.widthMbs = 120, s.heightMapUnits = 68, s.cropBottom = 4; }),
     1920, 1080, 1.0, 3000},
    {"1088 lines uncropped", Make([](SPSSpec& s) { s.widthMbs = 120, s.heightMapUnits = 68; }), 1920, 1080, 1.0, 3000},
    {"720x576 no aspect", SPSSpec{}, 720, 576, 0.9375, 3600},
    {"1440x1080 no aspect", Make([](SPSSpec& s) { s.widthMbs = 90, s.heightMapUnits = 68, s.cropBottom = 4; }), 1440,
     1080, 1.0, 3000},
    {"1440x1080 idc 14", Make([](SPSSpec& s) {
         // Table entry 14 is the ratio 4:3, so the expected value is 3 / 4.
         s.widthMbs = 90, s.heightMapUnits = 68, s.cropBottom = 4, s.vui = true, s.aspectIdc = 14;
     }),
     1440, 1080, 0.75, 3000},
    {"1080 timing 1001/60000", Make([](SPSSpec& s) {
         // A frame lasts two ticks: 2 x 1001 / 60000 x 90000 = 3003.
         s.widthMbs = 120, s.heightMapUnits = 68, s.cropBottom = 4, s.vui = true, s.unitsInTick = 1001,
         s.timeScale = 60000;
     }),
     1920, 1080, 1.0, 3003},
    {"1080 timing 1/25 halved", Make([](SPSSpec& s) {
         // The formula gives 2 x 1 / 25 x 90000 = 7200, which is halved to 3600 at this picture
         // size.
         s.widthMbs = 120, s.heightMapUnits = 68, s.cropBottom = 4, s.vui = true, s.unitsInTick = 1, s.timeScale = 25;
     }),
     1920, 1080, 1.0, 3600},
    {"CIF timing 1/25 kept", Make([](SPSSpec& s) {
         // The same timing as in the case above, but the small picture keeps its 7200.
         s.widthMbs = 22, s.heightMapUnits = 18, s.vui = true, s.unitsInTick = 1, s.timeScale = 25;
     }),
     352, 288, 352.0 / 288 * 0.75, 7200},
    {"NTSC video format", Make([](SPSSpec& s) { s.widthMbs = 80, s.heightMapUnits = 45, s.vui = true, s.videoFormat = 2; }),
     1280, 720, 1.0, 3003},
    {"1280x720 no VUI", Make([](SPSSpec& s) { s.widthMbs = 80, s.heightMapUnits = 45; }), 1280, 720, 1.0, 3000},
    {"720x480 no VUI", Make([](SPSSpec& s) { s.heightMapUnits = 30; }), 720, 480, 1.125, 3003},
    {"PAL video format", Make([](SPSSpec& s) { s.heightMapUnits = 30, s.vui = true, s.videoFormat = 1; }), 720, 480,
     1.125, 3600},
    {"sar 16:11 on 720x576", Make([](SPSSpec& s) { s.vui = true, s.aspectIdc = 255, s.sarWidth = 16, s.sarHeight = 11; }),
     720, 576, 0.703125, 3600},   // 11/16 lies within 0.02 of the 16:9 value
    {"time_scale 0 takes the fallback", Make([](SPSSpec& s) { s.vui = true, s.unitsInTick = 1; }), 720, 576, 0.9375,
     3600},
    {"interlaced map units", Make([](SPSSpec& s) { s.heightMapUnits = 18, s.frameMbsOnly = 0; }), 720, 576, 0.9375,
     3600},
};

TEST(AVCStreamInfoTest, DerivesSizeAspectAndDuration)
{
    for (const DerivedCase& c : kDerived) {
        SCOPED_TRACE(c.name);
        auto info = NewInfo();
        ASSERT_EQ(Parse(Join({Padded(SPS(c.spec)), Padded(PPS(0))}), info.get()), 0);
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        EXPECT_DOUBLE_EQ(info->pixelAspect, c.pixelAspect);
        EXPECT_DOUBLE_EQ(info->frameDuration, c.frameDuration);
        // PAL is recognised by the duration alone in these cases, whatever the picture size; the
        // CIF case at 7200 does not count.
        EXPECT_EQ(IsAVCPALFormat(info.get()), c.frameDuration == 3600);
    }
}

TEST(AVCStreamInfoTest, AspectOfALaterSPSKeepsAnEarlierOne)
{
    auto info = NewInfo();
    // 2 / 3 is more than 0.02 away from the 16:9 value 0.703125, so it is kept unrounded and is
    // easy to tell from the default 0.9375.
    SPSSpec wide = Make([](SPSSpec& s) { s.vui = true, s.aspectIdc = 255, s.sarWidth = 3, s.sarHeight = 2; });
    ASSERT_EQ(Parse(Join({Padded(SPS(wide)), Padded(PPS(0))}), info.get()), 0);
    EXPECT_DOUBLE_EQ(info->pixelAspect, 2.0 / 3.0);
    // 255 with sar_width 0 has no finite ratio: the aspect stays as it was.
    SPSSpec broken = Make([](SPSSpec& s) { s.vui = true, s.aspectIdc = 255, s.sarWidth = 0, s.sarHeight = 9; });
    ASSERT_EQ(Parse(Padded(SPS(broken)), info.get()), 0);
    EXPECT_DOUBLE_EQ(info->pixelAspect, 2.0 / 3.0);
    EXPECT_TRUE(std::isfinite(info->pixelAspect));
    // The same on a fresh record falls back to the picture's default.
    info = NewInfo();
    ASSERT_EQ(Parse(Join({Padded(SPS(broken)), Padded(PPS(0))}), info.get()), 0);
    EXPECT_DOUBLE_EQ(info->pixelAspect, 0.9375);
}

// A refused SPS must leave no trace, both when a good one is already stored and when the record is
// new.
TEST(AVCStreamInfoTest, RefusesSPSOfUnknownProfileOrOutOfRangeValues)
{
    struct Case {
        const char* name;
        SPSSpec spec;
    };
    // The frame_num and POC lsb cases give 13 + 4 = 17 bits, one above the limit of 16. 0xFFFFFFF0
    // plus 4 is negative as a signed number, so an upper bound alone would let it pass. A width of
    // 0x40000000 macroblocks is 2^34 pixels, and one row of 16 lines loses 8 x 2 = 16 to the crop.
    const Case cases[] = {
        {"unknown profile", Make([](SPSSpec& s) { s.profile = 65; })},
        {"frame_num of 17 bits", Make([](SPSSpec& s) { s.log2MaxFrameNumMinus4 = 13; })},
        {"frame_num exponent wraps", Make([](SPSSpec& s) { s.log2MaxFrameNumMinus4 = 0xFFFFFFF0u; })},
        {"poc lsb of 17 bits", Make([](SPSSpec& s) { s.log2LsbMinus4 = 13; })},
        {"width past 32 bits", Make([](SPSSpec& s) { s.widthMbs = 0x40000000; })},
        {"cropped to nothing", Make([](SPSSpec& s) { s.heightMapUnits = 1, s.cropBottom = 8; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = NewInfo();
        ASSERT_EQ(Parse(Join({Padded(SPS(SPSSpec{})), Padded(PPS(0))}), info.get()), 0);
        // The status is 0 whether or not the SPS was taken, so a byte comparison with this copy is
        // what shows the refusal.
        const AVCStreamInfo before = *info;
        EXPECT_EQ(Parse(Padded(SPS(c.spec)), info.get()), 0);   // the earlier SPS still stands
        EXPECT_EQ(std::memcmp(&before, info.get(), sizeof before), 0) << "the record changed";
        auto fresh = NewInfo();
        EXPECT_EQ(Parse(Join({Padded(SPS(c.spec)), Padded(PPS(0))}), fresh.get()), -208);
        EXPECT_EQ(fresh->found & kAVCFoundSPS, 0u);
    }
}

// The ids are multiples of ten, so slot and id differ: this shows that slots are filled in order
// of arrival and are searched by id.
TEST(AVCStreamInfoTest, PPSSlotsFillByIdAndTheNinthIdTakesTheLastSlot)
{
    auto info = NewInfo();
    std::vector<uint8_t> stream = Padded(SPS(SPSSpec{}));
    for (int id = 0; id < 8; id++)
        stream = Join({stream, Padded(PPS(id * 10))});
    ASSERT_EQ(Parse(stream, info.get()), 0);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(info->pps[i].valid, 1);
        EXPECT_EQ(info->pps[i].pic_parameter_set_id, i * 10);
    }
    // Same id again replaces its own slot.
    ASSERT_EQ(Parse(Padded(PPS(30, 1)), info.get()), 0);
    EXPECT_EQ(info->pps[3].pic_parameter_set_id, 30);
    EXPECT_EQ(info->pps[3].bottom_field_pic_order_in_frame_present_flag, 1);
    EXPECT_EQ(info->pps[7].pic_parameter_set_id, 70);
    // A ninth distinct id overwrites slot 7.
    ASSERT_EQ(Parse(Padded(PPS(99)), info.get()), 0);
    EXPECT_EQ(info->pps[7].pic_parameter_set_id, 99);
    EXPECT_EQ(info->pps[6].pic_parameter_set_id, 60);
}

// The PPS is well formed, yet it is not recorded without an SPS, so found stays 0.
TEST(AVCStreamInfoTest, PPSAndSlicesNeedAnSPSFirst)
{
    auto info = NewInfo();
    SPSSpec spec;
    EXPECT_EQ(Parse(Join({Padded(PPS(0)), Slice(spec, {.nalType = 5})}), info.get()), -208);
    EXPECT_EQ(info->found, 0u);
}

TEST(AVCStreamInfoTest, AspectRatioIdcAndFractions)
{
    struct Case {
        double aspect;
        int idc, sarWidth, sarHeight;
    };
    // The input is height over width, so 11 / 12 is the ratio 12:11, entry 2. 0.75 is expected as
    // an explicit 4:3 under 255, although entry 14 reads back as the same value.
    const Case cases[] = {{11.0 / 12.0, 2, 0, 0}, {0.75, 255, 4, 3}, {1.0, 1, 0, 0}, {11.0 / 10.0, 3, 0, 0},
                          {0.5, 255, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspect);
        // Starting from -1 shows that the two sizes are really set to 0 when a table entry is
        // used.
        int32_t idc = -1, w = -1, h = -1;
        GetAVCAspectRatioIdc(c.aspect, &idc, &w, &h);
        EXPECT_EQ(idc, c.idc);
        EXPECT_EQ(w, c.sarWidth);
        EXPECT_EQ(h, c.sarHeight);
    }
    int32_t n = 0, d = 0;
    EXPECT_TRUE(ApproximateAVCAspectRatio(3.0, &n, &d));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(d, 1);
    // False means that no fraction is close enough, but n and d still receive the nearest one,
    // which the search below verifies.
    EXPECT_FALSE(ApproximateAVCAspectRatio(0.7071, &n, &d));
    // The closest fraction with both terms at most 255, found independently.
    double best = 1e9;
    for (int dd = 1; dd <= 255; dd++)
        for (int nn = 1; nn <= 255; nn++)
            best = std::min(best, std::fabs(double(nn) / dd - 0.7071));
    // Distances are compared rather than terms, because several fractions can have the same value,
    // such as 1/2 and 2/4.
    EXPECT_DOUBLE_EQ(std::fabs(double(n) / d - 0.7071), best);
    EXPECT_FALSE(ApproximateAVCAspectRatio(NAN, &n, &d));
    EXPECT_FALSE(ApproximateAVCAspectRatio(1e300, &n, &d));
}

TEST(AVCStreamInfoTest, LookupsOfCodesProfilesAndLevels)
{
    EXPECT_TRUE(IsAVCFourCC(Code("avc1")));
    EXPECT_TRUE(IsAVCFourCC(Code("H264")));
    EXPECT_TRUE(IsAVCFourCC(Code("x264")));
    EXPECT_TRUE(IsAVCFourCC(Code("dAvC")));
    EXPECT_FALSE(IsAVCFourCC(Code("mp4v")));
    EXPECT_FALSE(IsAVCFourCC(Code("avc3")));
    EXPECT_TRUE(IsAVCKnownProfile(77));
    EXPECT_FALSE(IsAVCKnownProfile(78));
    EXPECT_TRUE(IsAVCHighProfile(100));
    EXPECT_FALSE(IsAVCHighProfile(77));
    EXPECT_TRUE(IsAVCKnownLevel(13));
    EXPECT_TRUE(IsAVCKnownLevel(51));
    EXPECT_FALSE(IsAVCKnownLevel(14));
    EXPECT_FALSE(IsAVCKnownLevel(52));
    // Width and height are zero here, so the default must not be computed from their quotient.
    AVCStreamInfo empty{};
    EXPECT_EQ(GetAVCPixelAspect(&empty), 1.0);
}

TEST(AVCStreamInfoTest, EmulationPreventionBothWays)
{
    struct Case {
        std::vector<uint8_t> in, out;
    };
    // A 3 is inserted after two zeros when the next byte is 3 or less, which is why 4 passes
    // unchanged. The count of zeros restarts after an insertion: four zeros become 0 0 3 0 0.
    const Case insert[] = {{{0, 0, 1}, {0, 0, 3, 1}},
                           {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
                           {{0, 0, 4}, {0, 0, 4}},
                           {{0, 0, 3, 0, 0, 2}, {0, 0, 3, 3, 0, 0, 3, 2}}};
    for (const Case& c : insert) {
        // Room for the worst case, rounded up: 3 input bytes get 5, 4 get 6. The returned length
        // then trims it.
        std::vector<uint8_t> out((c.in.size() * 3 + 1) / 2);
        out.resize(size_t(InsertAVCEmulationPrevention(c.in.data(), out.data(), int32_t(c.in.size()))));
        EXPECT_EQ(out, c.out);
        std::vector<uint8_t> back(out.size());
        back.resize(size_t(RemoveAVCEmulationPrevention(out.data(), back.data(), int32_t(out.size()))));
        EXPECT_EQ(back, c.in);
    }
    // Only a 3 directly after two zeros is dropped, and the one behind it is data. In the last
    // case no two zeros are adjacent, so both stay.
    const Case remove[] = {{{0, 0, 3, 1}, {0, 0, 1}}, {{0, 0, 3, 3}, {0, 0, 3}}, {{0, 3, 0, 3}, {0, 3, 0, 3}}};
    for (const Case& c : remove) {
        std::vector<uint8_t> out(c.in.size());
        out.resize(size_t(RemoveAVCEmulationPrevention(c.in.data(), out.data(), int32_t(c.in.size()))));
        EXPECT_EQ(out, c.out);
    }
}

TEST(AVCStreamInfoTest, PictureTimingClockTimestampsByPicStruct)
{
    auto info = NewInfo();
    SPSSpec spec = Make([](SPSSpec& s) { s.vui = true, s.picStruct = true, s.nalHrd = true; });
    ASSERT_EQ(Parse(Join({Padded(SPS(spec)), Padded(PPS(0))}), info.get()), 0);
    ASSERT_EQ(info->sps.vui.nal_hrd.cpb_cnt_minus1, 2);
    EXPECT_EQ(info->sps.vui.nal_hrd.cpb_size_value_minus1[2], 2002);
    EXPECT_EQ(info->sps.vui.nal_hrd.cbr_flag[1], 1);
    // The order matters. Value 5 stands for three clock timestamps and fills them; 9 has none, so
    // the second pass on the same record also shows that the old flags are cleared.
    for (int picStruct : {5, 9}) {
        SCOPED_TRACE(picStruct);
        uint8_t bytes[64] = {};
        BitStream w(bytes, 0, sizeof bytes);
        w.WriteBits(16, 1234);   // cpb_removal_delay: 16 bits
        w.WriteBits(5, 17);      // dpb_output_delay: 5 bits
        w.WriteBits(4, uint32_t(picStruct));
        for (int i = 0; i < 3; i++) {
            w.WriteBit(1);         // clock_timestamp_flag
            w.WriteBits(2, 1);     // ct_type
            w.WriteBit(0);
            w.WriteBits(5, 4);     // counting_type
            // A full timestamp carries seconds, minutes and hours without flags of their own. The
            // parser has to set minutes_flag to 1 itself, which is checked below.
            w.WriteBit(i == 0);    // full_timestamp_flag
            w.WriteBit(0);
            w.WriteBit(0);
            w.WriteBits(8, uint32_t(10 + i));   // n_frames
            if (i == 0) {
                w.WriteBits(6, 59);
                w.WriteBits(6, 30);
                w.WriteBits(5, 23);
            } else {
                w.WriteBit(1);   // seconds_flag
                w.WriteBits(6, uint32_t(i));
                w.WriteBit(0);   // minutes_flag
            }
            // The top bit is set on purpose: the expected value is 0x80 = 128, so it must not be
            // sign-extended.
            w.WriteBits(8, 0x80 + uint32_t(i));   // time_offset
        }
        BitStream r(bytes, sizeof bytes);
        ASSERT_TRUE(ReadAVCPictureTimingSEI(r, info.get()));
        const AVCPictureTiming& pt = info->pictureTiming;
        EXPECT_EQ(pt.cpb_removal_delay, 1234);
        EXPECT_EQ(pt.dpb_output_delay, 17);
        EXPECT_EQ(pt.pic_struct, picStruct);
        if (picStruct == 5) {
            EXPECT_EQ(pt.clock[0].hours_value, 23);
            EXPECT_EQ(pt.clock[0].minutes_flag, 1);
            EXPECT_EQ(pt.clock[0].time_offset, 0x80);
            EXPECT_EQ(pt.clock[2].clock_timestamp_flag, 1);
            EXPECT_EQ(pt.clock[2].n_frames, 12);
            EXPECT_EQ(pt.clock[2].seconds_value, 2);
            EXPECT_EQ(pt.clock[2].minutes_flag, 0);
            EXPECT_EQ(pt.clock[2].time_offset, 0x82);
        } else {
            for (const AVCClockTimestamp& ct : pt.clock)
                EXPECT_EQ(ct.clock_timestamp_flag, 0);
        }
    }
}

TEST(AVCStreamInfoTest, SEIWalkSetsAndClearsItsFlags)
{
    auto info = NewInfo();
    ASSERT_EQ(Parse(Join({Padded(SPS(SPSSpec{})), Padded(PPS(0))}), info.get()), 0);
    // Recovery point (type 6, 2 bytes), then an unknown type 5 message, then the trailing byte.
    const std::vector<uint8_t> sei = {0, 0, 1, 0x06, 6, 2, 0xB8, 0x80, 5, 3, 0xAA, 0xBB, 0xCC, 0x80,
                                      0, 0, 1, 0x09, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(Parse(sei, info.get()), 0);
    // 0xB8 is 1 0 1 11 000 in bits: a frame count of 0, exact match 0, broken link 1 and slice
    // group value 3.
    EXPECT_TRUE(info->found & kAVCFoundRecoveryPoint);
    EXPECT_EQ(info->recoveryPoint.recovery_frame_cnt, 0);
    EXPECT_EQ(info->recoveryPoint.exact_match_flag, 0);
    EXPECT_EQ(info->recoveryPoint.broken_link_flag, 1);
    EXPECT_EQ(info->recoveryPoint.changing_slice_group_idc, 3);
    // One bit per payload type, set for the unknown type 5 as well.
    EXPECT_EQ(info->seiPayloadTypes, (uint64_t(1) << 6) | (uint64_t(1) << 5));
    EXPECT_TRUE(info->found & kAVCFoundAccessUnitDelimiter);
    EXPECT_EQ(info->primary_pic_type, 7);
    // A payload cut by a start code ends the reading before its message.
    const std::vector<uint8_t> cut = {0, 0, 1, 0x06, 6, 4, 0x9C, 0, 0, 1, 0x09, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A one-bit flag can never be 7, so finding 7 afterwards proves that the cut message was not
    // read. It announces 4 bytes but only one precedes the start code.
    info->recoveryPoint.broken_link_flag = 7;
    ASSERT_EQ(Parse(cut, info.get()), 0);
    EXPECT_EQ(info->recoveryPoint.broken_link_flag, 7);
    // The mask starts again with a new SEI unit; the bits of types 5 and 6 are gone.
    EXPECT_EQ(info->seiPayloadTypes, 0u);
}

// Feeds IDR/non-IDR frame slices and returns the record.
std::unique_ptr<AVCStreamInfo> RunSlices(const SPSSpec& spec, const std::vector<SliceSpec>& slices)
{
    auto info = NewInfo();
    EXPECT_EQ(Parse(Join({Padded(SPS(spec)), Padded(PPS(0))}), info.get()), 0);
    // One call per slice, so the POC state has to survive in the record between calls. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    for (const SliceSpec& s : slices)
        EXPECT_EQ(Parse(Slice(spec, s), info.get()), 0);
    return info;
}

TEST(AVCStreamInfoTest, PictureOrderAccumulatesTheDuration)
{
    SPSSpec spec;   // 720x576: 3600 ticks per frame; 6-bit poc lsb
    // POC advancing by 2 per frame: one frame duration per picture.
    auto info = RunSlices(spec, {{.nalType = 5, .sliceType = 7}, {.frameNum = 1, .pocLsb = 2}, {.frameNum = 2, .pocLsb = 4}});
    EXPECT_EQ(info->picturesCounted, 3);
    EXPECT_EQ(GetAVCLastPictureOrderCount(info.get()), 4);
    // The first picture adds nothing; two steps of 2 POC units, each half a frame, add two frames.
    EXPECT_DOUBLE_EQ(info->estimatedDuration, 2 * 3600);
    EXPECT_EQ(info->fieldStep, 0);
    // POC 0, 1, 2, 3: half a frame for the step to 1 is not taken; the odd POC turns on one step per frame.
    info = RunSlices(spec, {{.nalType = 5, .sliceType = 7}, {.frameNum = 1, .pocLsb = 1}, {.frameNum = 2, .pocLsb = 2},
                            {.frameNum = 3, .pocLsb = 3}});
    EXPECT_EQ(info->fieldStep, 1);
    EXPECT_DOUBLE_EQ(info->estimatedDuration, 3 * 3600);
    // An IDR after a largest POC of 10 and a last POC of 6 adds (10 + 2 - 6) half frames.
    info = RunSlices(spec, {{.nalType = 5, .sliceType = 7}, {.frameNum = 1, .pocLsb = 10}, {.frameNum = 2, .pocLsb = 6}});
    // Only the growth caused by the next IDR is compared, so the earlier steps do not matter.
    const double before = info->estimatedDuration;
    EXPECT_EQ(info->largestPicOrderCnt, 10);
    EXPECT_EQ(Parse(Slice(spec, {.nalType = 5, .sliceType = 7}), info.get()), 0);
    EXPECT_DOUBLE_EQ(info->estimatedDuration - before, 6 * 3600 / 2.0);
    EXPECT_EQ(info->largestPicOrderCnt, 0);
    // The lsb wraps: 60 then 2 with a 64-value lsb carries into the msb.
    info = RunSlices(spec, {{.nalType = 5, .sliceType = 7}, {.frameNum = 1, .pocLsb = 20}, {.frameNum = 2, .pocLsb = 40},
                            {.frameNum = 3, .pocLsb = 60}, {.frameNum = 4, .pocLsb = 2}});
    // Jumps of 20 stay below half the lsb range of 32. A direct jump from 0 to 60 would be read as
    // a step back to -4. From 60 to 2 the drop is 58, so 64 is added and the POC is 66.
    EXPECT_EQ(GetAVCLastPictureOrderCount(info.get()), 66);
    EXPECT_EQ(info->prevPicOrderCntMsb, 64);
}

TEST(AVCStreamInfoTest, PictureOrderTypesOneAndTwo)
{
    // One cycle covers two reference frames and adds 2 + 4 = 6.
    SPSSpec one = Make([](SPSSpec& s) { s.pocType = 1, s.pocCycle = {2, 4}, s.offsetForNonRef = -1; });
    auto info = RunSlices(one, {{.nalType = 5, .sliceType = 7}, {.frameNum = 1}, {.frameNum = 2, .deltaPoc0 = 1},
                                {.refIdc = 0, .frameNum = 3}});
    // frame 1: abs 1 -> 2; frame 2: abs 2 -> 2 + 4 + delta 1 = 7; non-reference frame 3: abs 2 -> 6 - 1 = 5.
    EXPECT_EQ(GetAVCLastPictureOrderCount(info.get()), 5);
    EXPECT_EQ(info->prevFrameNum, 3);
    // frame_num wrapping past 16 adds MaxFrameNum to the offset.
    info = RunSlices(one, {{.nalType = 5, .sliceType = 7}, {.frameNum = 15}, {.frameNum = 1}});
    // frame_num falls from 15 to 1, which is taken as a wrap of the 4-bit counter.
    EXPECT_EQ(info->prevFrameNumOffset, 16);
    EXPECT_EQ(GetAVCLastPictureOrderCount(info.get()), 8 * 6 + 2);   // abs 17: 8 cycles and one offset

    SPSSpec two = Make([](SPSSpec& s) { s.pocType = 2; });
    info = RunSlices(two, {{.nalType = 5, .sliceType = 7}, {.frameNum = 1}, {.refIdc = 0, .frameNum = 2}});
    EXPECT_EQ(GetAVCLastPictureOrderCount(info.get()), 3);   // 2 x 2 - 1 for a non-reference picture
    // The odd POC 3 switches to one unit per frame, as in the duration test.
    EXPECT_EQ(info->fieldStep, 1);
}

TEST(AVCStreamInfoTest, SliceHeaderFieldsAndTypes)
{
    SPSSpec spec;
    auto info = RunSlices(spec, {{.nalType = 5, .sliceType = 7}, {.sliceType = 1, .frameNum = 3, .pocLsb = 9}});
    EXPECT_EQ(info->slice.slice_type, 1);
    EXPECT_EQ(info->slice.all_slices_same_type_flag, 0);
    EXPECT_EQ(info->slice.frame_num, 3);
    EXPECT_EQ(info->slice.pic_order_cnt_lsb, 9);
    EXPECT_EQ(info->slice.direct_spatial_mv_pred_flag, 1);
    EXPECT_EQ(info->idrFlag, 0);
    // The header byte of the last slice: 2 << 5 | 1.
    EXPECT_EQ(info->nalHeader, 0x41);
    info = RunSlices(spec, {{.nalType = 5, .sliceType = 7}});
    // Types 5 to 9 mean the same as 0 to 4 but promise one type for the whole picture, so 7 is
    // stored as 2 with the flag set.
    EXPECT_EQ(info->slice.slice_type, 2);
    EXPECT_EQ(info->slice.all_slices_same_type_flag, 1);
    EXPECT_EQ(info->idrFlag, 1);
}

TEST(AVCStreamInfoTest, SliceParsingParametersFromEscapedSPS)
{
    SPSSpec spec = Make([](SPSSpec& s) { s.log2MaxFrameNumMinus4 = 5, s.frameMbsOnly = 0; });
    std::vector<uint8_t> nal = Padded(SPS(spec));
    AVCSliceParsingParameters p{-1, -1, -1};
    // The 5 skips the start code and the header byte; the data is still escaped.
    GetAVCSliceParsingParameters(nal.data() + 5, int32_t(nal.size() - 5), &p);
    EXPECT_EQ(p.frameNumBits, 9);
    EXPECT_EQ(p.frame_mbs_only_flag, 0);
    // Profile 66 has no such field in the stream, so the -1 must be replaced by 0.
    EXPECT_EQ(p.separate_colour_plane_flag, 0);
    AVCSliceParsingParameters untouched{-1, -1, -1};
    // Sixteen bytes are too few, and the output must then stay as it was.
    GetAVCSliceParsingParameters(nal.data() + 5, 16, &untouched);
    EXPECT_EQ(untouched.frameNumBits, -1);
}

TEST(AVCStreamInfoTest, TruncatedAndHostileBuffersStayInBounds)
{
    const std::vector<uint8_t> full = Join({Padded(SPS(SPSSpec{})), Padded(PPS(0))});
    for (size_t n = 0; n < full.size(); n += 7) {
        // A copy of just n bytes, so a read past the end leaves the allocation instead of hitting
        // the rest of the stream.
        std::vector<uint8_t> cut(full.begin(), full.begin() + long(n));
        auto info = NewInfo();
        (void)Parse(cut, info.get());   // any status; the sanitizer builds check the reads
        EXPECT_TRUE(std::isfinite(info->pixelAspect));
    }
    // ue(v) counts of 2^32 - 1 in the loops of the PPS and the POC cycle end with the data.
    std::vector<uint8_t> huge = Nal(0x68, [](BitStream& w) {
        w.WriteExpGolomb(0);
        w.WriteExpGolomb(0);
        w.WriteBit(0);
        w.WriteBit(0);
        w.WriteExpGolomb(0xFFFFFFFEu);   // num_slice_groups_minus1
        w.WriteExpGolomb(6);
        w.WriteExpGolomb(0xFFFFFFFEu);   // pic_size_in_map_units_minus1
    });
    auto info = NewInfo();
    EXPECT_EQ(Parse(Join({Padded(SPS(SPSSpec{})), Padded(huge)}), info.get()), 0);
    // The oversized count is stored as it was read, which is -2 as a signed number, so code that
    // uses it later must not take it as a loop limit.
    EXPECT_EQ(info->pps[0].num_slice_groups_minus1, int32_t(0xFFFFFFFEu));
}

}  // namespace

namespace {

TEST(AVCStreamInfoTest, BufferingPeriodOfAHugeCpbCount)
{
    // cpb_cnt_minus1 from ue(v) may be 2^31 - 1 or wrap negative: at most 32 pairs are read.
    for (int32_t count : {INT32_MAX, -1, 40}) {
        auto info = std::make_unique<AVCStreamInfo>();
        // The SPS fields are set by hand, since a count like these is what the test needs and
        // WriteSPS always writes three entries.
        info->found = kAVCFoundSPS;
        info->sps.vui.nal_hrd_parameters_present_flag = 1;
        info->sps.vui.nal_hrd.cpb_cnt_minus1 = count;
        info->sps.vui.nal_hrd.initial_cpb_removal_delay_length_minus1 = 7;
        // One bit for the id and 32 pairs of 8-bit values take 513 bits, or 65 bytes, so 80 are
        // enough. With all bits set, the values are 0xFF at any bit offset.
        const std::vector<uint8_t> bytes(80, 0xFF);   // seq_parameter_set_id 0, then 8-bit values of 0xFF
        BitStream r(bytes.data(), int32_t(bytes.size()));
        EXPECT_TRUE(ReadAVCBufferingPeriodSEI(r, info.get()));
        EXPECT_EQ(info->bufferingPeriod.nal_initial_cpb_removal_delay[0], 0xFF);
        // Index 31 is filled for -1 too, so a negative count is treated as a huge one and not as
        // zero pairs.
        EXPECT_EQ(info->bufferingPeriod.nal_initial_cpb_removal_delay_offset[31], 0xFF);
    }
}

}  // namespace
