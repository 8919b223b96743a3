/*
 * Reads H.264 parameter sets, slice headers and three SEI payloads into an AVCStreamInfo, and
 * derives picture size, pixel aspect, frame duration and picture order from them.
 * ParseAVCStreamInfo walks the start codes and hands each NAL unit it knows to a Parse function;
 * this unescapes a bounded stretch of bytes into a stack buffer and runs the matching Read
 * function over the copy. The shared state is the record: its found flags say which parts are
 * filled, and the walk sets them, except for SEI, where ParseAVCSEI does. Order matters, because a
 * PPS, a buffering period and a picture timing need the SPS before them, and slices need both
 * parameter sets. Counted slices then feed UpdateAVCPictureTiming, which carries its picture order
 * state from one call to the next.
 */
#include "AVCStreamInfo.h"

#include "foundation/FourCCCase.h"
#include "foundation/SmallFraction.h"

#include <MacTypes.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The windows count escaped input bytes. Unescaping can only shrink the data, so a buffer of the
// same size holds the result.
constexpr int32_t kParameterSetWindow = 1024;
constexpr int32_t kSliceHeaderWindow = 128;
constexpr int32_t kExtensionWindow = 16;
// Sizes the payload buffer on the stack of ParseAVCSEI and also bounds the sum in ReadSEIValue.
constexpr int32_t kSEIPayloadMax = 8192;
// Lengths of the frame_num and pic_order_cnt_lsb fields; the standard allows 4 to 16 bits.
constexpr uint32_t kMaxFieldExponent = 16;

// The index is the coded position and the value the raster position: entry 2 is 4, so the third
// coded coefficient goes to row 1, column 0.
constexpr uint8_t kZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t kZigZag8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Pixel aspect (sar_height / sar_width) of aspect_ratio_idc 1 to 16.
constexpr double kAspectTable[17] = {0.0,         1.0,         11.0 / 12.0, 11.0 / 10.0, 11.0 / 16.0, 33.0 / 40.0,
                                     11.0 / 24.0, 11.0 / 20.0, 11.0 / 32.0, 33.0 / 80.0, 11.0 / 18.0, 11.0 / 15.0,
                                     33.0 / 64.0, 99.0 / 160.0, 3.0 / 4.0,  2.0 / 3.0,   1.0 / 2.0};

// The mask drops nal_ref_idc but keeps the top bit, which must be 0 in a valid header. 0x67 gives
// 7, an SPS, while 0xE7 gives 0x87, which matches no type tested here.
int32_t NalType(int32_t header) { return header & 0x9F; }

// Copies at most window bytes from the reader's position to the end of its buffer, unescaped.
int32_t CopyUnescaped(const BitStream& reader, uint8_t* out, int32_t window)
{
    // The reader is const and only asked for its position, so the caller's walk stays where it
    // was. The copy may run on past the end of the NAL unit into the next one, as no start code is
    // looked for.
    const int32_t position = reader.GetBytePosition();
    const int32_t available = reader.GetSize() - position;
    if (available <= 0)
        return 0;
    return RemoveAVCEmulationPrevention(reader.GetData() + position, out, std::min(available, window));
}

bool HasAll(const AVCStreamInfo* info, uint32_t flags) { return (info->found & flags) == flags; }

// Bounds the loops whose count comes from the stream: a damaged count near 2^32 ends with the data
// instead of running on.
bool HasData(const BitStream& r) { return r.GetBitsLeft() > 0; }

// Frame-coding part of the SPS shared by the full reader and the slice-parameter peek. False when an
// exponent is out of range or a high-profile flag comes in the wrong place.
bool ReadSPSBody(BitStream& r, AVCSequenceParameterSet* sps, bool untilFrameMbs)
{
    // Fields the syntax leaves out are not written, so the structure must come in zeroed; the
    // callers here all pass a fresh one.
    sps->profile_idc = int32_t(r.ReadBits(8));
    sps->constraint_flags = int32_t(r.ReadBits(8));
    sps->level_idc = int32_t(r.ReadBits(8));
    sps->seq_parameter_set_id = int32_t(r.ReadExpGolomb());
    // The value 1, 4:2:0, is what the standard infers for profiles that do not code the field. The
    // crop units and the number of scaling lists depend on it.
    sps->chroma_format_idc = 1;
    if (IsAVCHighProfile(sps->profile_idc)) {
        sps->chroma_format_idc = int32_t(r.ReadExpGolomb());
        if (sps->chroma_format_idc == 3) {
            // Profile 144 has a different flag in this one bit position; the slice header reader
            // looks only at separate_colour_plane_flag, which adds colour_plane_id to each slice.
            if (sps->profile_idc == 144)
                sps->residual_colour_transform_flag = int32_t(r.ReadBit());
            else
                sps->separate_colour_plane_flag = int32_t(r.ReadBit());
        }
        sps->bit_depth_luma_minus8 = int32_t(r.ReadExpGolomb());
        sps->bit_depth_chroma_minus8 = int32_t(r.ReadExpGolomb());
        sps->qpprime_y_zero_transform_bypass_flag = int32_t(r.ReadBit());
        sps->seq_scaling_matrix_present_flag = int32_t(r.ReadBit());
        if (sps->seq_scaling_matrix_present_flag) {
            // Six 4x4 lists are followed by two 8x8 lists, or by six for 4:4:4 outside profile
            // 144. Indexes 6 to 11 therefore land in scaling_list_8x8[0] to [5].
            const int lists = (sps->profile_idc == 144 || sps->chroma_format_idc != 3) ? 8 : 12;
            for (int i = 0; i < lists; i++) {
                sps->seq_scaling_list_present_flag[i] = int32_t(r.ReadBit());
                if (!sps->seq_scaling_list_present_flag[i])
                    continue;
                if (i < 6)
                    ReadAVCScalingList(r, sps->scaling_list_4x4[i], 16);
                else
                    ReadAVCScalingList(r, sps->scaling_list_8x8[i - 6], 64);
            }
        }
    }
    const uint32_t log2MaxFrameNumMinus4 = r.ReadExpGolomb();
    // The comparison is made before the cast to a signed type, so huge values fail as well. Later
    // code relies on the limit: the field width is at most 16 bits, and 1 << width cannot
    // overflow.
    if (log2MaxFrameNumMinus4 > kMaxFieldExponent - 4)
        return false;
    sps->log2_max_frame_num_minus4 = int32_t(log2MaxFrameNumMinus4);
    sps->pic_order_cnt_type = int32_t(r.ReadExpGolomb());
    if (sps->pic_order_cnt_type == 0) {
        const uint32_t log2MaxLsbMinus4 = r.ReadExpGolomb();
        if (log2MaxLsbMinus4 > kMaxFieldExponent - 4)
            return false;
        sps->log2_max_pic_order_cnt_lsb_minus4 = int32_t(log2MaxLsbMinus4);
    } else if (sps->pic_order_cnt_type == 1) {
        sps->delta_pic_order_always_zero_flag = int32_t(r.ReadBit());
        sps->offset_for_non_ref_pic = r.ReadSignedExpGolomb();
        sps->offset_for_top_to_bottom_field = r.ReadSignedExpGolomb();
        sps->num_ref_frames_in_pic_order_cnt_cycle = int32_t(r.ReadExpGolomb());
        // Once the copy is used up every further value reads as 0, so the loop may stop there.
        const uint32_t cycle = uint32_t(sps->num_ref_frames_in_pic_order_cnt_cycle);
        // Values past the 256th are still read, though not kept, because the fields after the loop
        // are found only by consuming each one.
        for (uint32_t i = 0; i < cycle && HasData(r); i++) {
            const int32_t offset = r.ReadSignedExpGolomb();
            if (i < 256)
                sps->offset_for_ref_frame[i] = offset;
        }
    }
    sps->max_num_ref_frames = int32_t(r.ReadExpGolomb());
    sps->gaps_in_frame_num_value_allowed_flag = int32_t(r.ReadBit());
    sps->pic_width_in_mbs_minus1 = int32_t(r.ReadExpGolomb());
    sps->pic_height_in_map_units_minus1 = int32_t(r.ReadExpGolomb());
    sps->frame_mbs_only_flag = int32_t(r.ReadBit());
    if (!sps->frame_mbs_only_flag)
        sps->mb_adaptive_frame_field_flag = int32_t(r.ReadBit());
    // The peek for slice parameters stops here, with what it needs already read. The fields below
    // then keep their zeros.
    if (untilFrameMbs)
        return true;
    sps->direct_8x8_inference_flag = int32_t(r.ReadBit());
    sps->frame_cropping_flag = int32_t(r.ReadBit());
    if (sps->frame_cropping_flag) {
        sps->frame_crop_left_offset = int32_t(r.ReadExpGolomb());
        sps->frame_crop_right_offset = int32_t(r.ReadExpGolomb());
        sps->frame_crop_top_offset = int32_t(r.ReadExpGolomb());
        sps->frame_crop_bottom_offset = int32_t(r.ReadExpGolomb());
    }
    sps->vui_parameters_present_flag = int32_t(r.ReadBit());
    if (sps->vui_parameters_present_flag)
        ReadAVCVUIParameters(r, &sps->vui);
    return true;
}

void ReadHRDDelays(BitStream& r, const AVCHRDParameters& hrd, int32_t* delay, int32_t* offset)
{
    // The length field has 5 bits, so the width is 1 to 32. It comes from the SPS, which is why
    // the SPS has to be read before this message.
    const uint32_t bits = uint32_t(hrd.initial_cpb_removal_delay_length_minus1) + 1;
    // The count is widened before adding 1, since an all-ones cpb_cnt_minus1 would wrap to 0. The
    // cap of 32 matches the entries that ReadAVCHRDParameters keeps.
    const int64_t count = std::min<int64_t>(int64_t(uint32_t(hrd.cpb_cnt_minus1)) + 1, 32);
    for (int64_t i = 0; i < count; i++) {
        delay[i] = int32_t(r.ReadBits(bits));
        offset[i] = int32_t(r.ReadBits(bits));
    }
}

// Reads a payloadType or payloadSize: bytes up to and including the first that is not 0xFF.
bool ReadSEIValue(const uint8_t* data, int32_t size, int32_t* position, int32_t* value)
{
    // Each 0xFF adds 255 and announces another byte, so FF 05 gives 260. The position moves past
    // the consumed bytes even when the value is refused.
    int32_t sum = 0;
    while (*position < size) {
        const uint8_t byte = data[(*position)++];
        sum += byte;
        if (byte != 0xFF) {
            *value = sum;
            return true;
        }
        // The 33rd 0xFF in a row brings the sum to 8415, above 8192, and ends the read.
        if (sum > kSEIPayloadMax)   // no accepted value can follow
            break;
    }
    *value = sum;
    return false;
}

}  // namespace

int32_t RemoveAVCEmulationPrevention(const uint8_t* source, uint8_t* destination, int32_t size)
{
    // Holds the last two input bytes. Starting from 0xFFFF keeps the first bytes from looking as
    // if zeros came before them.
    uint32_t history = 0xFFFF;
    int32_t written = 0;
    for (int32_t i = 0; i < size; i++) {
        const uint8_t byte = source[i];
        // A 03 after two zeros is dropped whatever follows it: 00 00 03 01 becomes 00 00 01. It
        // still enters the history, so two new zeros are needed before another 03 is dropped.
        if (!(history == 0 && byte == 0x03))
            destination[written++] = byte;
        history = ((history << 8) | byte) & 0xFFFF;
    }
    return written;
}

int32_t InsertAVCEmulationPrevention(const uint8_t* source, uint8_t* destination, int32_t size)
{
    // The history begins afresh in each call, so bytes written earlier, such as a NAL header, play
    // no part. The output can grow by almost half: six zero bytes become eight, and the
    // destination needs room for that.
    uint32_t history = 0xFFFF;
    int32_t written = 0;
    for (int32_t i = 0; i < size; i++) {
        const uint8_t byte = source[i];
        // Bytes 00 to 03 after two zeros would form a start code prefix or look like an escape, so
        // a 03 goes in front of them.
        if (history == 0 && byte <= 0x03) {
            destination[written++] = 0x03;
            destination[written++] = byte;
            // The inserted 03 takes the place of the older byte in the history. A 00 written after
            // it thus counts as the first zero of a new run, as it will for the unescaping side.
            history = 0x0300u | byte;
        } else {
            destination[written++] = byte;
            history = ((history << 8) | byte) & 0xFFFF;
        }
    }
    return written;
}

void ReadAVCScalingList(BitStream& r, int32_t* list, int32_t size)
{
    // Any size other than 16 is handled as 64, so the list must then have room for 64 entries.
    const uint8_t* scan = size == 16 ? kZigZag4x4 : kZigZag8x8;
    const int32_t count = size == 16 ? 16 : 64;
    // Entries are coded as differences from the one before, with 8 as the starting point. Once
    // nextScale becomes 0 no more bits are read and the last value fills the rest: a delta of -16
    // after the value 16 repeats 16 to the end.
    int32_t lastScale = 8, nextScale = 8;
    for (int32_t j = 0; j < count; j++) {
        if (nextScale != 0) {
            const int64_t delta = r.ReadSignedExpGolomb();
            // The remainder is taken twice because % keeps the sign of its left side. With
            // lastScale 8 and delta -300 the first step gives -36 and the second 220. The sum is
            // made in 64 bits, so an extreme delta cannot overflow.
            nextScale = int32_t((((lastScale + delta + 256) % 256) + 256) % 256);
        }
        // The stored value is never 0: it is either a nonzero nextScale or the previous value,
        // which began at 8.
        const int32_t value = nextScale == 0 ? lastScale : nextScale;
        list[scan[j]] = value;
        lastScale = value;
    }
}

void ReadAVCHRDParameters(BitStream& r, AVCHRDParameters* hrd)
{
    std::memset(hrd, 0, sizeof *hrd);
    hrd->cpb_cnt_minus1 = int32_t(r.ReadExpGolomb());
    hrd->bit_rate_scale = int32_t(r.ReadBits(4));
    hrd->cpb_size_scale = int32_t(r.ReadBits(4));
    // Widened to 64 bits so that adding 1 to an all-ones value does not give 0 rounds.
    const uint64_t count = uint64_t(uint32_t(hrd->cpb_cnt_minus1)) + 1;
    for (uint64_t i = 0; i < count && HasData(r); i++) {
        const int32_t bitRate = int32_t(r.ReadExpGolomb());
        const int32_t cpbSize = int32_t(r.ReadExpGolomb());
        const int32_t cbr = int32_t(r.ReadBit());
        // Entries past the 32nd are consumed but not stored, which keeps the reader in step for
        // the four length fields below.
        if (i < 32) {
            hrd->bit_rate_value_minus1[i] = bitRate;
            hrd->cpb_size_value_minus1[i] = cpbSize;
            hrd->cbr_flag[i] = cbr;
        }
    }
    // Three of these lengths are stored minus 1 and stand for 1 to 32 bits. time_offset_length is
    // the width itself, and 0 means that no time offset follows in the picture timing message.
    hrd->initial_cpb_removal_delay_length_minus1 = int32_t(r.ReadBits(5));
    hrd->cpb_removal_delay_length_minus1 = int32_t(r.ReadBits(5));
    hrd->dpb_output_delay_length_minus1 = int32_t(r.ReadBits(5));
    hrd->time_offset_length = int32_t(r.ReadBits(5));
}

void ReadAVCVUIParameters(BitStream& r, AVCVUIParameters* vui)
{
    // Clearing first makes each absent field read as 0, so the derivations can test values without
    // checking every present flag.
    std::memset(vui, 0, sizeof *vui);
    vui->aspect_ratio_info_present_flag = int32_t(r.ReadBit());
    if (vui->aspect_ratio_info_present_flag) {
        vui->aspect_ratio_idc = int32_t(r.ReadBits(8));
        // 255 means that the ratio is written out as two 16-bit numbers; other values index the
        // fixed table.
        if (vui->aspect_ratio_idc == 255) {
            vui->sar_width = int32_t(r.ReadBits(16));
            vui->sar_height = int32_t(r.ReadBits(16));
        }
    }
    vui->overscan_info_present_flag = int32_t(r.ReadBit());
    if (vui->overscan_info_present_flag)
        vui->overscan_appropriate_flag = int32_t(r.ReadBit());
    vui->video_signal_type_present_flag = int32_t(r.ReadBit());
    if (vui->video_signal_type_present_flag) {
        vui->video_format = int32_t(r.ReadBits(3));
        vui->video_full_range_flag = int32_t(r.ReadBit());
        vui->colour_description_present_flag = int32_t(r.ReadBit());
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = int32_t(r.ReadBits(8));
            vui->transfer_characteristics = int32_t(r.ReadBits(8));
            vui->matrix_coefficients = int32_t(r.ReadBits(8));
        }
    }
    vui->chroma_loc_info_present_flag = int32_t(r.ReadBit());
    if (vui->chroma_loc_info_present_flag) {
        vui->chroma_sample_loc_type_top_field = int32_t(r.ReadExpGolomb());
        vui->chroma_sample_loc_type_bottom_field = int32_t(r.ReadExpGolomb());
    }
    vui->timing_info_present_flag = int32_t(r.ReadBit());
    if (vui->timing_info_present_flag) {
        vui->num_units_in_tick = r.ReadBits(32);
        vui->time_scale = r.ReadBits(32);
        vui->fixed_frame_rate_flag = int32_t(r.ReadBit());
    }
    vui->nal_hrd_parameters_present_flag = int32_t(r.ReadBit());
    if (vui->nal_hrd_parameters_present_flag)
        ReadAVCHRDParameters(r, &vui->nal_hrd);
    vui->vcl_hrd_parameters_present_flag = int32_t(r.ReadBit());
    if (vui->vcl_hrd_parameters_present_flag)
        ReadAVCHRDParameters(r, &vui->vcl_hrd);
    // The flag is coded once, after both HRD structures, and only if at least one of them was
    // present.
    if (vui->nal_hrd_parameters_present_flag || vui->vcl_hrd_parameters_present_flag)
        vui->low_delay_hrd_flag = int32_t(r.ReadBit());
    vui->pic_struct_present_flag = int32_t(r.ReadBit());
    vui->bitstream_restriction_flag = int32_t(r.ReadBit());
    if (vui->bitstream_restriction_flag) {
        vui->motion_vectors_over_pic_boundaries_flag = int32_t(r.ReadBit());
        vui->max_bytes_per_pic_denom = int32_t(r.ReadExpGolomb());
        vui->max_bits_per_mb_denom = int32_t(r.ReadExpGolomb());
        vui->log2_max_mv_length_horizontal = int32_t(r.ReadExpGolomb());
        vui->log2_max_mv_length_vertical = int32_t(r.ReadExpGolomb());
        vui->max_num_reorder_frames = int32_t(r.ReadExpGolomb());
        vui->max_dec_frame_buffering = int32_t(r.ReadExpGolomb());
    }
}

bool ReadAVCSequenceParameterSetSyntax(BitStream& r, AVCSequenceParameterSet* sps)
{
    *sps = AVCSequenceParameterSet{};
    // The profile is only peeked at, since ReadSPSBody reads the same byte again. A refusal by the
    // body can leave the structure partly filled, so its contents count only when the result is
    // true.
    if (!IsAVCKnownProfile(int32_t(r.PeekBits(8))) || !ReadSPSBody(r, sps, false))
        return false;
    r.ReadBit();
    r.AlignToByte(false);
    return true;
}

bool ReadAVCSequenceParameterSet(BitStream& r, AVCStreamInfo* info)
{
    if (!IsAVCKnownProfile(int32_t(r.PeekBits(8))))
        return false;
    // Read into a copy, so that an SPS refused for its values leaves the record as it was.
    AVCSequenceParameterSet sps{};
    if (!ReadSPSBody(r, &sps, false))
        return false;
    r.ReadBit();   // rbsp_stop_one_bit
    r.AlignToByte(false);

    // Sizes in 64 bits: ue(v) values can make them as large as 2^37.
    const int64_t cropUnitX = (sps.chroma_format_idc == 1 || sps.chroma_format_idc == 2) ? 2 : 1;
    // Without frame_mbs_only_flag a map unit covers two macroblock rows, so height and vertical
    // crop units double.
    const int64_t fieldFactor = 2 - sps.frame_mbs_only_flag;
    // Crop offsets count in chroma samples, and 4:2:0 halves the chroma vertically. A 4:2:0 stream
    // with field coding thus crops in steps of 4 luma rows.
    const int64_t cropUnitY = sps.chroma_format_idc == 1 ? 2 * fieldFactor : fieldFactor;
    const int64_t width = 16 * (int64_t(uint32_t(sps.pic_width_in_mbs_minus1)) + 1) -
                          cropUnitX * (int64_t(uint32_t(sps.frame_crop_left_offset)) +
                                       uint32_t(sps.frame_crop_right_offset));
    // For example 34 map units with fieldFactor 2 give 16 * 34 * 2 = 1088 rows, and a bottom
    // offset of 2 in units of 4 takes away 8, leaving 1080.
    int64_t height = 16 * (int64_t(uint32_t(sps.pic_height_in_map_units_minus1)) + 1) * fieldFactor -
                     cropUnitY * (int64_t(uint32_t(sps.frame_crop_top_offset)) +
                                  uint32_t(sps.frame_crop_bottom_offset));
    // Cropping can exceed the coded size and make a result zero or negative. The test comes before
    // anything is stored in the record.
    if (width < 1 || width > INT32_MAX || height < 1 || height > INT32_MAX)
        return false;
    // 1080 is not a multiple of 16, so 1088 coded rows without cropping are taken as 1080 visible
    // ones. The aspect and duration steps below work with the corrected height.
    if (height == 1088)
        height = 1080;

    // The SPS is accepted from here on. pixelAspect and frameDuration are not cleared, so values
    // already in the record stay unless the new VUI supplies others; the defaults below apply only
    // to a 0.
    info->sps = sps;
    info->width = int32_t(width);
    info->height = int32_t(height);
    const AVCVUIParameters& vui = info->sps.vui;
    const bool hasVUI = info->sps.vui_parameters_present_flag != 0;

    if (hasVUI && vui.aspect_ratio_info_present_flag) {
        // A 255 with sar_width 0 names no finite ratio and is treated like an unknown idc.
        if (vui.aspect_ratio_idc == 255 && vui.sar_width != 0)
            info->pixelAspect = double(vui.sar_height) / double(vui.sar_width);
        else if (vui.aspect_ratio_idc >= 1 && vui.aspect_ratio_idc <= 16)
            info->pixelAspect = kAspectTable[vui.aspect_ratio_idc];
    }
    const double ratio = double(width) / double(height);
    // The pixel aspects, height over width, that would make the picture exactly 4:3 or 16:9. For
    // 720x576 the ratio is 1.25, which gives 0.9375 and 0.703125.
    const double a43 = ratio * 0.75, a169 = ratio * 0.5625;
    // With no aspect known, wide pictures are taken as 16:9 and others as 4:3, so 1920x1080 gets
    // 1.0. A known aspect within 0.02 of either is moved onto it: idc 4 at 720x576 is 0.6875 and
    // becomes 0.703125.
    if (info->pixelAspect == 0)
        info->pixelAspect = ratio > 1.5 ? a169 : a43;
    else if (std::fabs(info->pixelAspect - a43) <= 0.02)
        info->pixelAspect = a43;
    else if (std::fabs(info->pixelAspect - a169) <= 0.02)
        info->pixelAspect = a169;

    if (hasVUI && vui.timing_info_present_flag && vui.time_scale != 0) {
        // The duration is in units of 1/90000 second and counts two ticks per frame. One unit at a
        // time_scale of 50 gives 3600, or 25 frames per second; 1001 at 60000 gives 3003.
        double d = double(vui.num_units_in_tick) * 90000.0 * 2.0 / double(vui.time_scale);
        const bool large = width > 352 || height > 288;
        // A duration this long is taken as a tick that already spans a whole frame, and is halved.
        // One unit at a time_scale of 25 gives 7200, which becomes 3600 for a large picture; small
        // pictures keep anything below 12000, as low frame rates are likelier there.
        if ((large && d >= 6000) || (!large && d >= 12000))
            d /= 2;
        info->frameDuration = d;
    }
    // Also reached when num_units_in_tick is 0. The guess goes from video_format (1 PAL, 2 NTSC, 3
    // SECAM) to typical picture sizes, and ends at 3000, or 30 frames per second. The duration is
    // therefore nonzero whenever this function succeeds.
    if (info->frameDuration == 0) {
        const int32_t format = vui.video_format;
        if (hasVUI && vui.video_signal_type_present_flag && (format == 1 || format == 3))
            info->frameDuration = 3600;
        else if (hasVUI && vui.video_signal_type_present_flag && format == 2)
            info->frameDuration = 3003;
        else if (height == 288 || height == 576)
            info->frameDuration = 3600;
        else if ((height == 240 || height == 480) && (width == 352 || width == 704 || width == 720))
            info->frameDuration = 3003;
        else
            info->frameDuration = 3000;
    }
    return true;
}

bool ReadAVCPictureParameterSet(BitStream& r, AVCStreamInfo* info)
{
    // The last part of a PPS cannot be read without the SPS, whose profile decides whether it
    // exists and whose chroma format sets the number of lists.
    if (!(info->found & kAVCFoundSPS))
        return false;
    AVCPictureParameterSet pps{};
    pps.pic_parameter_set_id = int32_t(r.ReadExpGolomb());
    pps.seq_parameter_set_id = int32_t(r.ReadExpGolomb());
    pps.entropy_coding_mode_flag = int32_t(r.ReadBit());
    pps.bottom_field_pic_order_in_frame_present_flag = int32_t(r.ReadBit());
    pps.num_slice_groups_minus1 = int32_t(r.ReadExpGolomb());
    const uint64_t groups = uint32_t(pps.num_slice_groups_minus1);
    if (groups > 0) {
        pps.slice_group_map_type = int32_t(r.ReadExpGolomb());
        switch (pps.slice_group_map_type) {
        case 0:
            // Type 0 codes a run for each of the groups + 1 slice groups. Type 2 codes a rectangle
            // for all but the last group, which takes what is left over; hence the different loop
            // bounds. Type 1 has no further syntax.
            for (uint64_t i = 0; i <= groups && HasData(r); i++) {
                const int32_t v = int32_t(r.ReadExpGolomb());
                if (i < 8)
                    pps.run_length_minus1[i] = v;
            }
            break;
        case 2:
            for (uint64_t i = 0; i < groups && HasData(r); i++) {
                const int32_t topLeft = int32_t(r.ReadExpGolomb());
                const int32_t bottomRight = int32_t(r.ReadExpGolomb());
                if (i < 8) {
                    pps.top_left[i] = topLeft;
                    pps.bottom_right[i] = bottomRight;
                }
            }
            break;
        case 3:
        case 4:
        case 5:
            pps.slice_group_change_direction_flag = int32_t(r.ReadBit());
            pps.slice_group_change_rate_minus1 = int32_t(r.ReadExpGolomb());
            break;
        case 6: {
            pps.pic_size_in_map_units_minus1 = int32_t(r.ReadExpGolomb());
            // The width of one group id is the base-2 logarithm of the group count, rounded up:
            // two groups need 1 bit, three or four need 2, five to eight need 3. The ids are read
            // just to get past them.
            const uint32_t bits = groups == 1 ? 1 : groups <= 3 ? 2 : 3;
            const uint64_t ids = uint64_t(uint32_t(pps.pic_size_in_map_units_minus1)) + 1;
            for (uint64_t i = 0; i < ids && HasData(r); i++)
                r.ReadBits(bits);
            break;
        }
        default:
            break;
        }
    }
    pps.num_ref_idx_l0_default_active_minus1 = int32_t(r.ReadExpGolomb());
    pps.num_ref_idx_l1_default_active_minus1 = int32_t(r.ReadExpGolomb());
    pps.weighted_pred_flag = int32_t(r.ReadBit());
    pps.weighted_bipred_idc = int32_t(r.ReadBits(2));
    pps.pic_init_qp_minus26 = r.ReadSignedExpGolomb();
    pps.pic_init_qs_minus26 = r.ReadSignedExpGolomb();
    pps.chroma_qp_index_offset = r.ReadSignedExpGolomb();
    // The second offset equals the first when the optional last part is absent, so the default is
    // set before that part is tested.
    pps.second_chroma_qp_index_offset = pps.chroma_qp_index_offset;
    pps.deblocking_filter_control_present_flag = int32_t(r.ReadBit());
    pps.constrained_intra_pred_flag = int32_t(r.ReadBit());
    pps.redundant_pic_cnt_present_flag = int32_t(r.ReadBit());
    // A stop bit followed by 15 zeros means that the PPS ends here. This also holds if the copy
    // runs into the next NAL unit, since a start code begins with zero bytes.
    if (IsAVCHighProfile(info->sps.profile_idc) && r.PeekBits(16) != 0x8000) {
        pps.transform_8x8_mode_flag = int32_t(r.ReadBit());
        pps.pic_scaling_matrix_present_flag = int32_t(r.ReadBit());
        if (pps.pic_scaling_matrix_present_flag) {
            const int n = (info->sps.profile_idc == 144 || info->sps.chroma_format_idc != 3) ? 2 : 6;
            // 8x8 lists are coded only with the 8x8 transform, so the total is 6, 8 or 12.
            const int lists = 6 + n * pps.transform_8x8_mode_flag;
            for (int i = 0; i < lists; i++) {
                pps.pic_scaling_list_present_flag[i] = int32_t(r.ReadBit());
                if (!pps.pic_scaling_list_present_flag[i])
                    continue;
                if (i < 6)
                    ReadAVCScalingList(r, pps.scaling_list_4x4[i], 16);
                else
                    ReadAVCScalingList(r, pps.scaling_list_8x8[i - 6], 64);
            }
        }
        pps.second_chroma_qp_index_offset = r.ReadSignedExpGolomb();
    }
    r.ReadBit();
    r.AlignToByte(false);
    pps.valid = 1;
    // A PPS replaces the one with the same id or takes the first empty slot. When all eight hold
    // other ids, the last slot is overwritten.
    int slot = 7;
    for (int i = 0; i < 8; i++) {
        if (!info->pps[i].valid || info->pps[i].pic_parameter_set_id == pps.pic_parameter_set_id) {
            slot = i;
            break;
        }
    }
    info->pps[slot] = pps;
    return true;
}

bool ReadAVCSequenceParameterSetExtension(BitStream& r, AVCStreamInfo* info)
{
    AVCSequenceParameterSetExtension& ext = info->spsExtension;
    // Cleared before reading, so the alpha fields are 0 when aux_format_idc is 0.
    std::memset(&ext, 0, sizeof ext);
    ext.seq_parameter_set_id = int32_t(r.ReadExpGolomb());
    ext.aux_format_idc = int32_t(r.ReadExpGolomb());
    if (ext.aux_format_idc != 0) {
        ext.bit_depth_aux_minus8 = int32_t(r.ReadExpGolomb());
        ext.alpha_incr_flag = int32_t(r.ReadBit());
        // ReadBits gives 0 for a width above 32, so an absurd depth reads nothing.
        const uint32_t bits = uint32_t(ext.bit_depth_aux_minus8) + 9;
        // Both alpha values have one bit more than the auxiliary samples: 8-bit samples, stored as
        // 0, give 9 bits.
        ext.alpha_opaque_value = int32_t(r.ReadBits(bits));
        ext.alpha_transparent_value = int32_t(r.ReadBits(bits));
    }
    ext.additional_extension_flag = int32_t(r.ReadBit());
    r.ReadBit();
    r.AlignToByte(false);
    return true;
}

namespace {

// The slice-header syntax shared by primary and auxiliary slices, after the NAL type tests.
void ReadSliceFields(BitStream& r, const AVCStreamInfo* info, AVCSliceHeader* slice)
{
    // Only fields present in the syntax are written, so both callers clear the structure first.
    // Each width and condition comes from the SPS or PPS, and a wrong one would shift all fields
    // that follow.
    const AVCSequenceParameterSet& sps = info->sps;
    slice->first_mb_in_slice = int32_t(r.ReadExpGolomb());
    uint32_t sliceType = r.ReadExpGolomb();
    if (sliceType >= 5 && sliceType <= 9) {
        sliceType -= 5;
        slice->all_slices_same_type_flag = 1;
    }
    slice->slice_type = int32_t(sliceType);
    slice->pic_parameter_set_id = int32_t(r.ReadExpGolomb());
    if (sps.separate_colour_plane_flag)
        slice->colour_plane_id = int32_t(r.ReadBits(2));
    // Slot 0 serves as the fallback when no stored PPS has the id named by the slice.
    const AVCPictureParameterSet* pps = &info->pps[0];
    for (const AVCPictureParameterSet& p : info->pps) {
        if (p.valid && p.pic_parameter_set_id == slice->pic_parameter_set_id) {
            pps = &p;
            break;
        }
    }
    slice->frame_num = int32_t(r.ReadBits(uint32_t(sps.log2_max_frame_num_minus4) + 4));
    if (!sps.frame_mbs_only_flag) {
        slice->field_pic_flag = int32_t(r.ReadBit());
        if (slice->field_pic_flag)
            slice->bottom_field_flag = int32_t(r.ReadBit());
    }
    // Set by ReadAVCSliceHeader just before this call. An auxiliary slice does not set it and uses
    // the value left by the last primary slice.
    if (info->idrFlag)
        slice->idr_pic_id = int32_t(r.ReadExpGolomb());
    // The extra delta for the bottom field exists only in frame pictures, because a single field
    // has one picture order count of its own.
    const bool bottomField = pps->bottom_field_pic_order_in_frame_present_flag && !slice->field_pic_flag;
    if (sps.pic_order_cnt_type == 0) {
        slice->pic_order_cnt_lsb = int32_t(r.ReadBits(uint32_t(sps.log2_max_pic_order_cnt_lsb_minus4) + 4));
        if (bottomField)
            slice->delta_pic_order_cnt_bottom = r.ReadSignedExpGolomb();
    } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        slice->delta_pic_order_cnt[0] = r.ReadSignedExpGolomb();
        if (bottomField)
            slice->delta_pic_order_cnt[1] = r.ReadSignedExpGolomb();
    }
    if (pps->redundant_pic_cnt_present_flag)
        slice->redundant_pic_cnt = int32_t(r.ReadExpGolomb());
    // Slice type 1 is a B slice, the only kind that codes this flag.
    if (slice->slice_type == 1)
        slice->direct_spatial_mv_pred_flag = int32_t(r.ReadBit());
}

}  // namespace

bool ReadAVCSliceHeader(BitStream& r, AVCStreamInfo* info)
{
    if (!HasAll(info, kAVCFoundSPS | kAVCFoundPPS))
        return false;
    // The caller has to store the NAL header in the record first; both the type and the IDR
    // decision come from it.
    const int32_t type = NalType(info->nalHeader);
    // Partitions B and C of a partitioned slice do not repeat the full header, so the one already
    // read stays valid for them.
    if ((info->found & kAVCFoundSlice) && (type == 3 || type == 4))
        return true;
    // Any other type clears the stored slice, even when the call then returns false.
    std::memset(&info->slice, 0, sizeof info->slice);
    if (type != 1 && type != 2 && type != 5)
        return false;
    info->idrFlag = type == 5;
    ReadSliceFields(r, info, &info->slice);
    return true;
}

bool ReadAVCAuxiliarySliceHeader(BitStream& r, AVCStreamInfo* info)
{
    // Cleared ahead of the tests, so a refused slice leaves zeros and not the header of an earlier
    // one.
    std::memset(&info->auxiliarySlice, 0, sizeof info->auxiliarySlice);
    if (!HasAll(info, kAVCFoundSPS | kAVCFoundPPS))
        return false;
    if (NalType(info->nalHeader) != 19)
        return false;
    ReadSliceFields(r, info, &info->auxiliarySlice);
    return true;
}

bool ReadAVCBufferingPeriodSEI(BitStream& r, AVCStreamInfo* info)
{
    AVCBufferingPeriod& bp = info->bufferingPeriod;
    std::memset(&bp, 0, sizeof bp);
    if (!(info->found & kAVCFoundSPS))
        return false;
    const AVCVUIParameters& vui = info->sps.vui;
    // The delays carry no lengths or counts of their own: both come from the HRD parameters in the
    // SPS. The NAL set precedes the VCL set.
    bp.seq_parameter_set_id = int32_t(r.ReadExpGolomb());
    if (vui.nal_hrd_parameters_present_flag)
        ReadHRDDelays(r, vui.nal_hrd, bp.nal_initial_cpb_removal_delay, bp.nal_initial_cpb_removal_delay_offset);
    if (vui.vcl_hrd_parameters_present_flag)
        ReadHRDDelays(r, vui.vcl_hrd, bp.vcl_initial_cpb_removal_delay, bp.vcl_initial_cpb_removal_delay_offset);
    return true;
}

bool ReadAVCPictureTimingSEI(BitStream& r, AVCStreamInfo* info)
{
    AVCPictureTiming& pt = info->pictureTiming;
    std::memset(&pt, 0, sizeof pt);
    if (!(info->found & kAVCFoundSPS))
        return false;
    const AVCVUIParameters& vui = info->sps.vui;
    // The NAL lengths are used when both HRD structures are present. The message holds a single
    // pair of delays.
    const AVCHRDParameters& hrd = vui.nal_hrd_parameters_present_flag ? vui.nal_hrd : vui.vcl_hrd;
    if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) {
        pt.cpb_removal_delay = int32_t(r.ReadBits(uint32_t(hrd.cpb_removal_delay_length_minus1) + 1));
        pt.dpb_output_delay = int32_t(r.ReadBits(uint32_t(hrd.dpb_output_delay_length_minus1) + 1));
    }
    if (vui.pic_struct_present_flag) {
        // Number of clock timestamps for each pic_struct: 1 for a frame or a single field, 2 or 3
        // for field pairs, repeated fields and repeated frames. Reserved values have 0, and the
        // 4-bit read cannot go past the table.
        static constexpr int kClockCount[16] = {1, 1, 1, 2, 2, 3, 3, 2, 3, 0, 0, 0, 0, 0, 0, 0};
        pt.pic_struct = int32_t(r.ReadBits(4));
        for (int i = 0; i < kClockCount[pt.pic_struct]; i++) {
            AVCClockTimestamp& ct = pt.clock[i];
            ct.clock_timestamp_flag = int32_t(r.ReadBit());
            if (!ct.clock_timestamp_flag)
                continue;
            ct.ct_type = int32_t(r.ReadBits(2));
            ct.nuit_field_based_flag = int32_t(r.ReadBit());
            ct.counting_type = int32_t(r.ReadBits(5));
            ct.full_timestamp_flag = int32_t(r.ReadBit());
            ct.discontinuity_flag = int32_t(r.ReadBit());
            ct.cnt_dropped_flag = int32_t(r.ReadBit());
            ct.n_frames = int32_t(r.ReadBits(8));
            if (ct.full_timestamp_flag) {
                // A full timestamp codes all three values without flags. Setting the flags lets
                // later code test them the same way for both forms.
                ct.seconds_flag = ct.minutes_flag = ct.hours_flag = 1;
                ct.seconds_value = int32_t(r.ReadBits(6));
                ct.minutes_value = int32_t(r.ReadBits(6));
                ct.hours_value = int32_t(r.ReadBits(5));
            } else {
                ct.seconds_flag = int32_t(r.ReadBit());
                // The short form is nested: minutes can follow only seconds, and hours only
                // minutes.
                if (ct.seconds_flag) {
                    ct.seconds_value = int32_t(r.ReadBits(6));
                    ct.minutes_flag = int32_t(r.ReadBit());
                    if (ct.minutes_flag) {
                        ct.minutes_value = int32_t(r.ReadBits(6));
                        ct.hours_flag = int32_t(r.ReadBit());
                        if (ct.hours_flag)
                            ct.hours_value = int32_t(r.ReadBits(5));
                    }
                }
            }
            if (hrd.time_offset_length > 0)
                ct.time_offset = int32_t(r.ReadBits(uint32_t(hrd.time_offset_length)));
        }
    }
    return true;
}

bool ReadAVCRecoveryPointSEI(BitStream& r, AVCStreamInfo* info)
{
    AVCRecoveryPoint& rp = info->recoveryPoint;
    std::memset(&rp, 0, sizeof rp);
    // Nothing here depends on the SPS, so unlike the other two payloads this one can be read at
    // any time.
    rp.recovery_frame_cnt = int32_t(r.ReadExpGolomb());
    rp.exact_match_flag = int32_t(r.ReadBit());
    rp.broken_link_flag = int32_t(r.ReadBit());
    rp.changing_slice_group_idc = int32_t(r.ReadBits(2));
    return true;
}

bool ParseAVCSequenceParameterSet(const BitStream& reader, AVCStreamInfo* info)
{
    // The bit reader works on this local copy, so nothing may keep a pointer into it after the
    // return. Setting the found flag is left to the caller.
    uint8_t copy[kParameterSetWindow];
    BitStream r(copy, CopyUnescaped(reader, copy, kParameterSetWindow));
    return ReadAVCSequenceParameterSet(r, info);
}

bool ParseAVCPictureParameterSet(const BitStream& reader, AVCStreamInfo* info)
{
    uint8_t copy[kParameterSetWindow];
    BitStream r(copy, CopyUnescaped(reader, copy, kParameterSetWindow));
    return ReadAVCPictureParameterSet(r, info);
}

bool ParseAVCSequenceParameterSetExtension(const BitStream& reader, AVCStreamInfo* info)
{
    uint8_t copy[kExtensionWindow];
    BitStream r(copy, CopyUnescaped(reader, copy, kExtensionWindow));
    return ReadAVCSequenceParameterSetExtension(r, info);
}

bool ParseAVCSliceHeader(const BitStream& reader, AVCStreamInfo* info)
{
    // Only the start of the slice is needed, so the picture data beyond the window is not copied.
    uint8_t copy[kSliceHeaderWindow];
    BitStream r(copy, CopyUnescaped(reader, copy, kSliceHeaderWindow));
    return ReadAVCSliceHeader(r, info);
}

bool ParseAVCAuxiliarySliceHeader(const BitStream& reader, AVCStreamInfo* info)
{
    uint8_t copy[kSliceHeaderWindow];
    BitStream r(copy, CopyUnescaped(reader, copy, kSliceHeaderWindow));
    return ReadAVCAuxiliarySliceHeader(r, info);
}

bool ParseAVCSEI(const BitStream& reader, AVCStreamInfo* info)
{
    // The mask describes this NAL unit alone, while the found flags last from one unit to the
    // next.
    info->seiPayloadTypes = 0;
    const uint8_t* data = reader.GetData();
    const int32_t size = reader.GetSize();
    int32_t position = reader.GetBytePosition();
    bool result = false;
    uint8_t payload[kSEIPayloadMax];
    // One NAL unit can hold several messages, and each round handles one. The result is that of
    // the last message of a type read here.
    while (int64_t(position) + 3 < size) {
        int32_t payloadType = 0, payloadSize = 0;
        // This is also the normal way out: the trailing byte 0x80 reads as type 128 and ends the
        // loop.
        if (!ReadSEIValue(data, size, &position, &payloadType) || payloadType > 127)
            break;
        if (!ReadSEIValue(data, size, &position, &payloadSize) || payloadSize == 0 ||
            payloadSize > size - position || payloadSize > kSEIPayloadMax)
            break;
        // Unescape through a 24-bit window of input bytes; a start-code prefix ends the payload.
        uint32_t window = 0xFFFFFF;
        int32_t copied = 0, used = 0;
        while (copied < payloadSize && position + used < size) {
            const uint8_t byte = data[position + used++];
            window = ((window << 8) | byte) & 0xFFFFFF;
            if (window <= 2)
                break;
            // payloadSize counts unescaped bytes. A 03 after two zeros raises used but not copied,
            // so a payload of 10 bytes with one escape takes 11 bytes of input.
            if (window != 3)
                payload[copied++] = byte;
        }
        // A payload cut short by the end of the data or by a start code is not read at all.
        if (copied < payloadSize)
            break;
        // Types from 64 up share bits with lower ones: type 70 sets the same bit as type 6.
        info->seiPayloadTypes |= uint64_t(1) << (payloadType % 64);
        BitStream r(payload, copied);
        uint32_t flag = 0;
        bool read = false;
        switch (payloadType) {
        case 0:
            read = ReadAVCBufferingPeriodSEI(r, info);
            flag = kAVCFoundBufferingPeriod;
            break;
        case 1:
            read = ReadAVCPictureTimingSEI(r, info);
            flag = kAVCFoundPictureTiming;
            break;
        case 6:
            read = ReadAVCRecoveryPointSEI(r, info);
            flag = kAVCFoundRecoveryPoint;
            break;
        default:
            break;
        }
        if (flag) {
            // A failed read takes the flag away, because the reader has already cleared the old
            // contents.
            info->found = read ? (info->found | flag) : (info->found & ~flag);
            result = read;
        }
        // Moves by the input bytes used, escapes included, to reach the next message.
        position += used;
    }
    return result;
}

bool UpdateAVCPictureTiming(AVCStreamInfo* info)
{
    const int32_t type = NalType(info->nalHeader);
    const AVCSliceHeader& slice = info->slice;
    // Counts each picture once: later slices have a nonzero first_mb_in_slice, and a bottom field
    // belongs to the frame its top field started.
    if (!HasAll(info, kAVCFoundSPS | kAVCFoundPPS | kAVCFoundSlice) || (type != 1 && type != 2 && type != 5) ||
        slice.first_mb_in_slice != 0 || slice.bottom_field_flag != 0)
        return false;
    const AVCSequenceParameterSet& sps = info->sps;
    const bool idr = type == 5;
    // These two bits are nal_ref_idc; 0 marks a picture that no other refers to. Types 1 and 2
    // below give such pictures a different order.
    const bool reference = (info->nalHeader & 0x60) != 0;
    if (idr) {
        info->prevPicOrderCntLsb = info->prevPicOrderCntMsb = 0;
        info->prevFrameNum = info->prevFrameNumOffset = 0;
    }
    // 64-bit arithmetic throughout: the offsets are se(v) values from the stream.
    int64_t poc = 0;
    // Counts the wraps of frame_num. With a 4-bit field, a step from 15 to 0 adds 16 to the
    // offset. It reads prevFrameNum, so it has to run before the branches below store the new one.
    auto frameNumOffset = [&]() -> int64_t {
        if (idr)
            return 0;
        const int64_t maxFrameNum = int64_t(1) << (sps.log2_max_frame_num_minus4 + 4);
        return info->prevFrameNum > slice.frame_num ? int64_t(info->prevFrameNumOffset) + maxFrameNum
                                                    : info->prevFrameNumOffset;
    };
    if (sps.pic_order_cnt_type == 0) {
        const int64_t maxLsb = int64_t(1) << (sps.log2_max_pic_order_cnt_lsb_minus4 + 4);
        const int64_t lsb = slice.pic_order_cnt_lsb, prevLsb = info->prevPicOrderCntLsb;
        int64_t msb = info->prevPicOrderCntMsb;
        // The field holds only the low bits of the order, and a jump of half its range or more
        // counts as a wrap. With a range of 16, going from 14 to 2 adds 16 and gives 18; going
        // from 2 to 14 takes 16 away.
        if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
            msb += maxLsb;
        else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
            msb -= maxLsb;
        // A stream joined in the middle may start with a high value, which looks like a step back
        // from the initial 0. The first counted picture is not allowed to go negative for that
        // reason.
        if (msb < 0 && info->picturesCounted == 0)
            msb = 0;
        poc = msb + lsb;
        info->prevPicOrderCntLsb = int32_t(lsb);
        info->prevPicOrderCntMsb = int32_t(msb);
    } else if (sps.pic_order_cnt_type == 1) {
        const int64_t offset = frameNumOffset();
        // Only 256 offsets are kept, the most the standard allows.
        const int64_t cycle = std::min<int64_t>(uint32_t(sps.num_ref_frames_in_pic_order_cnt_cycle), 256);
        // An empty cycle forces 0 here, which also keeps the divisions by cycle below from being
        // reached.
        int64_t absFrameNum = cycle != 0 ? offset + slice.frame_num : 0;
        if (!reference && absFrameNum > 0)
            absFrameNum--;
        int64_t expected = 0;
        if (absFrameNum > 0) {
            int64_t cycleSum = 0;
            for (int64_t i = 0; i < cycle; i++)
                cycleSum += sps.offset_for_ref_frame[i];
            // Whole cycles are added first, then the offsets up to the current position. With
            // offsets 2 and 4 and absFrameNum 5, two cycles give 12 and the first offset makes it
            // 14.
            expected = ((absFrameNum - 1) / cycle) * cycleSum;
            for (int64_t i = 0; i <= (absFrameNum - 1) % cycle; i++)
                expected += sps.offset_for_ref_frame[i];
        }
        if (!reference)
            expected += sps.offset_for_non_ref_pic;
        poc = expected + slice.delta_pic_order_cnt[0];
        info->prevFrameNum = slice.frame_num;
        info->prevFrameNumOffset = int32_t(offset);
    } else if (sps.pic_order_cnt_type == 2) {
        const int64_t offset = frameNumOffset();
        // In type 2 the output order is the decoding order. Reference pictures get even counts and
        // the others the odd count just below: frame_num 3 with offset 0 gives 6 or 5.
        poc = idr ? 0 : 2 * (offset + slice.frame_num) - (reference ? 0 : 1);
        info->prevFrameNum = slice.frame_num;
        info->prevFrameNumOffset = int32_t(offset);
    }
    const int32_t pictureOrder = int32_t(poc);

    int64_t delta = 0;
    // An IDR picture restarts the count, so it is placed one frame, or 2 counts, after the highest
    // order so far. With 20 as the highest and 16 as the last, delta is 6. For other pictures
    // delta may be negative, as B pictures go back in order.
    if (info->picturesCounted > 0)
        delta = idr ? int64_t(info->largestPicOrderCnt) + 2 - info->lastPicOrderCnt
                    : int64_t(pictureOrder) - info->lastPicOrderCnt;
    if (idr) {
        info->largestPicOrderCnt = info->picOrderCntAfterLastI = pictureOrder;
    } else {
        if (slice.slice_type == 2 || slice.slice_type == 4)
            info->picOrderCntAfterLastI =
                info->picturesCounted == 0 ? pictureOrder : int32_t(int64_t(info->largestPicOrderCnt) + 2);
        if (pictureOrder > info->largestPicOrderCnt)
            info->largestPicOrderCnt = pictureOrder;
    }
    // Frames normally advance the order by 2. An odd order in a frame picture shows steps of 1,
    // and the setting then holds until a field picture resets it.
    if (slice.field_pic_flag == 1)
        info->fieldStep = 0;
    else if (pictureOrder & 1)
        info->fieldStep = 1;
    info->lastPicOrderCnt = pictureOrder;
    // The signed steps add up to the time from the first counted picture to this one. A normal
    // frame step of 2 is halved and adds one frameDuration.
    info->estimatedDuration += info->frameDuration * double(delta) / (info->fieldStep ? 1.0 : 2.0);
    info->picturesCounted++;
    return true;
}

int32_t ParseAVCStreamInfo(const uint8_t* data, int32_t size, AVCStreamInfo* info)
{
    // The record is not cleared here, so a call with the next buffer continues the flags, counters
    // and picture order of the one before. A new stream needs a fresh record.
    BitStream walk(data, size);
    const int32_t limit = size - 4;
    while (walk.FindStartCode(limit)) {
        const uint32_t word = walk.ReadUInt32();
        const int32_t remaining = size - walk.GetBytePosition();
        if (remaining < 4)
            break;
        // The low byte of the word is the NAL header, and the walk now stands on the first byte
        // after it, where the Parse functions start to copy.
        const int32_t header = int32_t(word & 0xFF);
        const int32_t type = NalType(header);
        bool stop = false;
        switch (type) {
        case 1:
        case 2:
        case 5:
            // Too little data behind the header ends the whole walk without an error. What was
            // found up to then still decides the result.
            if (remaining < 8) {
                stop = true;
                break;
            }
            // Stored ahead of the parse, because the slice reader and UpdateAVCPictureTiming both
            // take the NAL type from the record.
            info->nalHeader = header;
            if (ParseAVCSliceHeader(walk, info)) {
                info->found |= kAVCFoundSlice;
                (void)UpdateAVCPictureTiming(info);   // false only for slices that do not start a picture
            }
            break;
        case 6:
            if (remaining < 8) {
                stop = true;
                break;
            }
            (void)ParseAVCSEI(walk, info);   // the found flags record what was read
            break;
        case 7:
            // Asks for 128 bytes up to the end of the buffer, not of the NAL unit, so that a
            // parameter set cut off by the buffer is not read. An SPS or PPS close to the end of
            // the data therefore ends the walk unread.
            if (remaining < 128) {
                stop = true;
                break;
            }
            if (ParseAVCSequenceParameterSet(walk, info))
                info->found |= kAVCFoundSPS;
            break;
        case 8:
            if (remaining < 128) {
                stop = true;
                break;
            }
            if (ParseAVCPictureParameterSet(walk, info))
                info->found |= kAVCFoundPPS;
            break;
        case 9:
            // The type is the top three bits of the byte after the header. Peeking leaves the walk
            // in place for the next search.
            info->primary_pic_type = int32_t(walk.PeekBits(3));
            info->found |= kAVCFoundAccessUnitDelimiter;
            break;
        case 13:
            if (ParseAVCSequenceParameterSetExtension(walk, info))
                info->found |= kAVCFoundSPSExtension;
            break;
        case 19:
            if (remaining < 8) {
                stop = true;
                break;
            }
            info->nalHeader = header;
            if (ParseAVCAuxiliarySliceHeader(walk, info))
                info->found |= kAVCFoundAuxiliarySlice;
            break;
        default:
            break;
        }
        if (stop)
            break;
    }
    if (info->pixelAspect == 0)
        info->pixelAspect = 1.0;
    // Success depends only on the two parameter sets; slices or SEI messages are not required.
    return HasAll(info, kAVCFoundSPS | kAVCFoundPPS) ? 0 : -208;
}

void GetAVCSliceParsingParameters(const uint8_t* spsBytes, int32_t size, AVCSliceParsingParameters* out)
{
    // On this and the other early returns the output stays untouched, so the caller can set
    // defaults beforehand. The bytes must start at profile_idc, without the NAL header.
    if (size <= 16)
        return;
    uint8_t copy[kParameterSetWindow];
    const int32_t copied = RemoveAVCEmulationPrevention(spsBytes, copy, std::min(size, kParameterSetWindow));
    BitStream r(copy, copied);
    AVCSequenceParameterSet sps{};
    if (!ReadSPSBody(r, &sps, true))
        return;
    // A reader that has reached the end of the copy may have run out of data and returned zeros,
    // so the values are not used.
    if (r.GetBytePosition() >= copied)
        return;
    out->frameNumBits = sps.log2_max_frame_num_minus4 + 4;
    out->frame_mbs_only_flag = sps.frame_mbs_only_flag;
    out->separate_colour_plane_flag = sps.separate_colour_plane_flag;
}

void GetAVCAspectRatioIdc(double pixelAspect, int32_t* aspectRatioIdc, int32_t* sarWidth, int32_t* sarHeight)
{
    // Entries 14 to 16 of the table are not tried. An aspect of 0.75 therefore gets idc 255 and an
    // explicit ratio, with the height as numerator because the aspect is height over width.
    for (int32_t idc = 1; idc <= 13; idc++) {
        if (std::fabs(kAspectTable[idc] - pixelAspect) < 0.00001) {
            *aspectRatioIdc = idc;
            *sarWidth = *sarHeight = 0;
            return;
        }
    }
    *aspectRatioIdc = 255;
    (void)ApproximateAVCAspectRatio(pixelAspect, sarHeight, sarWidth);   // inexact fractions are used as they are
}

bool ApproximateAVCAspectRatio(double value, int32_t* numerator, int32_t* denominator)
{
    return ApproximateSmallFraction(value, numerator, denominator);
}

bool IsAVCFourCC(uint32_t code)
{
    // The comparison is made in upper case, so avc1 and AVC1 are both accepted.
    const uint32_t upper = UpperCaseFourCC(code);
    for (uint32_t known : {FourCC("H264"), FourCC("AVC1"), FourCC("JVT2"), FourCC("X264"), FourCC("VSSH"),
                           FourCC("DAVC")}) {
        if (upper == known)
            return true;
    }
    return false;
}

bool IsAVCKnownProfile(int32_t p)
{
    // An SPS with a profile outside this list is refused by both SPS readers.
    switch (p) {
    case 44: case 66: case 77: case 83: case 86: case 88: case 100: case 110: case 122: case 144: case 244:
        return true;
    default:
        return false;
    }
}

bool IsAVCHighProfile(int32_t p)
{
    // The profiles whose SPS carries chroma format, bit depths and scaling lists: the known ones
    // without 66, 77 and 88. Adding a profile means deciding on both lists, as a wrong entry here
    // makes the SPS fields after level and id read wrongly.
    switch (p) {
    case 44: case 83: case 86: case 100: case 110: case 122: case 144: case 244:
        return true;
    default:
        return false;
    }
}

bool IsAVCKnownLevel(int32_t l)
{
    // level_idc is ten times the level number, so 31 stands for level 3.1. Values between the
    // groups, such as 14 or 23, are refused.
    return (l >= 10 && l <= 13) || (l >= 20 && l <= 22) || (l >= 30 && l <= 32) || (l >= 40 && l <= 42) ||
           l == 50 || l == 51;
}

bool IsAVCPALFormat(const AVCStreamInfo* info)
{
    // In units of 1/90000 second these are 50 and 25 pictures per second. A successful SPS read
    // always sets a duration, so the tests below serve records that have none.
    if (info->frameDuration != 0)
        return info->frameDuration == 1800 || info->frameDuration == 3600;
    const AVCVUIParameters& vui = info->sps.vui;
    if (info->sps.vui_parameters_present_flag && vui.video_signal_type_present_flag)
        return vui.video_format == 1 || vui.video_format == 3;
    return info->height == 144 || info->height == 288 || info->height == 576;
}

// A stored 0 means that no aspect is known, and square pixels are assumed.
double GetAVCPixelAspect(const AVCStreamInfo* info) { return info->pixelAspect == 0 ? 1.0 : info->pixelAspect; }

// The order of the picture counted last in decoding order, which B pictures can make lower than
// the highest order.
int32_t GetAVCLastPictureOrderCount(const AVCStreamInfo* info) { return info->lastPicOrderCnt; }
