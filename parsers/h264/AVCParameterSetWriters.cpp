/*
 * Serialises the fields of an AVCStreamInfo into H.264 syntax and packs the parameter sets into an
 * avcC record, an Annex B sequence or a QuickTime image description. The writers of whole
 * structures append to the caller's BitStream, end on a byte boundary and return the bytes added;
 * they leave the NAL header and emulation prevention to the caller. The container builders run
 * each writer through Scratch into a temporary buffer and hand the result to an Output, which
 * checks capacity and escapes where the format needs it. A structure that does not fit comes back
 * as -1 and puts the Output into a lasting failed state, so builders test for failure only at the
 * end.
 */
#include "AVCParameterSetWriters.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>

namespace {

// Raster index of each list entry in coding order: the third coded entry is index 4, which is row
// 1, column 0. Lists in the info are therefore read as raster order.
constexpr uint8_t kZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t kZigZag8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Largest structure in bytes before escaping. Escaped, Scratch and the atom buffer of the image
// description are sized from it, so they have to change together.
constexpr int32_t kScratch = 1024;

void U(BitStream& w, uint32_t n, int32_t v) { w.WriteBits(n, uint32_t(v)); }
// A negative value converts modulo 2^32: -1 becomes 4294967295, whose code is 32 zeros, a one and
// 32 more bits, the 65-bit case that Room allows for.
void UE(BitStream& w, int32_t v) { w.WriteExpGolomb(uint32_t(v)); }
void SE(BitStream& w, int32_t v) { w.WriteSignedExpGolomb(v); }
// The longest single write, a 65-bit Exp-Golomb code, in bytes. The writer drops a write that does not
// fit without moving, so "full" must mean "no room for the longest one".
constexpr int32_t kLongestWrite = 9;
// Loops over counts from the stream stop once the writer is full: nothing more can be written.
bool Room(const BitStream& w) { return w.GetBytePosition() + kLongestWrite <= w.GetLimit(); }

// Writes a present flag per list and the list itself only when that flag is set. Indices 0 to 5
// are 4x4 lists and 6 upward take lists8 from its start, so a count of 8 means six small lists and
// two large ones.
void WriteScalingLists(BitStream& w, const int32_t* flags, const int32_t (*lists4)[16], const int32_t (*lists8)[64],
                       int count)
{
    for (int i = 0; i < count; i++) {
        U(w, 1, flags[i]);
        if (!flags[i])
            continue;
        if (i < 6)
            WriteAVCScalingList(w, lists4[i], 16);
        else
            WriteAVCScalingList(w, lists8[i - 6], 64);
    }
}

// Appends bytes to a bounded output; a write that does not fit marks the whole as failed.
class Output {
public:
    Output(uint8_t* data, int32_t capacity) : mData(data), mCapacity(capacity) {}
    void Bytes(const uint8_t* bytes, int32_t n)
    {
        // Comparing n with the room left avoids the overflow that mLength + n could have. The
        // failure is sticky: a later, shorter write that would fit is refused too, so the output
        // can't continue after a gap.
        if (mFailed || n < 0 || n > mCapacity - mLength) {
            mFailed = true;
            return;
        }
        std::memcpy(mData + mLength, bytes, size_t(n));
        mLength += n;
    }
    void Byte(uint8_t b) { Bytes(&b, 1); }
    void BE16(uint32_t v)
    {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        Bytes(b, 2);
    }
    void BE32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        Bytes(b, 4);
    }
    // Escaped copy of raw syntax bytes.
    void Escaped(const uint8_t* bytes, int32_t n)
    {
        // Also catches the -1 that Scratch returns, so callers can pass its result straight in.
        if (n < 0 || n > kScratch) {
            mFailed = true;
            return;
        }
        // Escaping adds at most one byte for every two input bytes, so 1024 bytes grow to 1536 at
        // worst, within the 1538 here.
        uint8_t escaped[kScratch * 3 / 2 + 2];
        Bytes(escaped, InsertAVCEmulationPrevention(bytes, escaped, n));
    }
    // Fills in a 16-bit length that was reserved with BE16(0), once the data behind it has been
    // written. It touches only bytes already in the output and does not move the end.
    void Patch16(int32_t at, uint32_t v)
    {
        if (!mFailed && at >= 0 && at + 2 <= mLength) {
            mData[at] = uint8_t(v >> 8);
            mData[at + 1] = uint8_t(v);
        }
    }
    // Zero doubles as the failure result. Bytes written before the failure remain in the caller's
    // buffer, so a caller must go by the length alone.
    int32_t Length() const { return mFailed ? 0 : mLength; }
    // Stays at the last good length after a failure; offsets computed from it are harmless then
    // because Patch16 does nothing.
    int32_t Position() const { return mLength; }

private:
    uint8_t* mData;
    int32_t mCapacity;
    int32_t mLength = 0;
    bool mFailed = false;
};

// One structure written into a cleared scratch buffer; returns its size, or -1 when it did not fit: the
// writer ended within the longest write of its limit, where writes that did not fit may have been dropped.
template <class Write>
int32_t Scratch(uint8_t* scratch, Write&& write)
{
    std::memset(scratch, 0, kScratch);
    BitStream w(scratch, 0, kScratch);
    const int32_t n = write(w);
    // With a limit of 1024 the end position may be 1015 at most, so a structure of 1016 bytes or
    // more is refused even if all of it was written.
    return n >= 0 && n <= kScratch && Room(w) ? n : -1;
}

// Counts valid slots up to the first gap: with slots 0 and 2 valid the result is 1. It is never
// below 1, which matches the PPS writer's fallback to slot 0.
int32_t PPSCount(const AVCStreamInfo* info)
{
    int32_t count = 0;
    while (count < 8 && info->pps[count].valid)
        count++;
    return std::max(count, 1);
}

bool HasParameterSets(const AVCStreamInfo* info)
{
    // Comparing with the full mask demands both flags; a plain non-zero test would accept an SPS
    // without a PPS.
    return (info->found & (kAVCFoundSPS | kAVCFoundPPS)) == (kAVCFoundSPS | kAVCFoundPPS);
}

}  // namespace

// Writes a one bit and then zeros up to the byte boundary. At bit offset 3 that is the five bits
// 10000; at offset 0 it is a whole extra byte, 0x80, so at least one bit is always added.
void WriteAVCTrailingBits(BitStream& w)
{
    const int32_t b = w.GetBitOffset();
    w.WriteBits(uint32_t(8 - b), 1u << (7 - b));
}

// Codes each entry as the difference from the one before, starting from 8. An entry of 0 is
// written as the delta that leads to 0 and ends the list, since a decoder then reads no more
// deltas. Any size other than 16 is treated as 64.
void WriteAVCScalingList(BitStream& w, const int32_t* list, int32_t size)
{
    const uint8_t* scan = size == 16 ? kZigZag4x4 : kZigZag8x8;
    const int32_t count = size == 16 ? 16 : 64;
    int32_t lastScale = 8, nextScale = 8;
    for (int32_t j = 0; j < count && nextScale != 0; j++) {
        const int32_t value = list[scan[j]];
        int32_t delta = value - lastScale;
        // Brings the delta into -128 to 127, which works because decoders add it modulo 256. Going
        // from 8 to 200 gives 192, written as -64, and 8 - 64 + 256 is 200 again.
        if (delta >= 128)
            delta -= 256;
        else if (delta < -128)
            delta += 256;
        SE(w, delta);
        nextScale = value;
        if (value != 0)
            lastScale = value;
    }
}

// Used for both the NAL and the VCL set of the VUI. The length fields written last set the bit
// widths used by the buffering period and picture timing SEI writers, so those must work from the
// same info.
void WriteAVCHRDParameters(BitStream& w, const AVCHRDParameters* h)
{
    UE(w, h->cpb_cnt_minus1);
    U(w, 4, h->bit_rate_scale);
    U(w, 4, h->cpb_size_scale);
    // The sum is done in 64 bits because a count field of -1 would wrap to 0 in 32 bits. Entries
    // from 32 on are written as zeros, which keeps the number of entries in step with the count
    // already written, and Room ends the loop when the count is absurd.
    const uint64_t count = uint64_t(uint32_t(h->cpb_cnt_minus1)) + 1;
    for (uint64_t i = 0; i < count && Room(w); i++) {
        UE(w, i < 32 ? h->bit_rate_value_minus1[i] : 0);
        UE(w, i < 32 ? h->cpb_size_value_minus1[i] : 0);
        U(w, 1, i < 32 ? h->cbr_flag[i] : 0);
    }
    U(w, 5, h->initial_cpb_removal_delay_length_minus1);
    U(w, 5, h->cpb_removal_delay_length_minus1);
    U(w, 5, h->dpb_output_delay_length_minus1);
    U(w, 5, h->time_offset_length);
}

// Each present flag is written before the fields it governs, and fields whose flag is 0 are
// skipped, so values left in them do not reach the stream.
void WriteAVCVUIParameters(BitStream& w, const AVCVUIParameters* v)
{
    U(w, 1, v->aspect_ratio_info_present_flag);
    if (v->aspect_ratio_info_present_flag) {
        U(w, 8, v->aspect_ratio_idc);
        // 255 is the extended ratio, the only code followed by an explicit width and height.
        if (v->aspect_ratio_idc == 255) {
            U(w, 16, v->sar_width);
            U(w, 16, v->sar_height);
        }
    }
    U(w, 1, v->overscan_info_present_flag);
    if (v->overscan_info_present_flag)
        U(w, 1, v->overscan_appropriate_flag);
    U(w, 1, v->video_signal_type_present_flag);
    if (v->video_signal_type_present_flag) {
        U(w, 3, v->video_format);
        U(w, 1, v->video_full_range_flag);
        U(w, 1, v->colour_description_present_flag);
        if (v->colour_description_present_flag) {
            U(w, 8, v->colour_primaries);
            U(w, 8, v->transfer_characteristics);
            U(w, 8, v->matrix_coefficients);
        }
    }
    U(w, 1, v->chroma_loc_info_present_flag);
    if (v->chroma_loc_info_present_flag) {
        UE(w, v->chroma_sample_loc_type_top_field);
        UE(w, v->chroma_sample_loc_type_bottom_field);
    }
    U(w, 1, v->timing_info_present_flag);
    if (v->timing_info_present_flag) {
        w.WriteBits(32, v->num_units_in_tick);
        w.WriteBits(32, v->time_scale);
        U(w, 1, v->fixed_frame_rate_flag);
    }
    U(w, 1, v->nal_hrd_parameters_present_flag);
    if (v->nal_hrd_parameters_present_flag)
        WriteAVCHRDParameters(w, &v->nal_hrd);
    U(w, 1, v->vcl_hrd_parameters_present_flag);
    if (v->vcl_hrd_parameters_present_flag)
        WriteAVCHRDParameters(w, &v->vcl_hrd);
    // One flag serves both HRD sets, so it is written once, after them, and only if at least one
    // is present.
    if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
        U(w, 1, v->low_delay_hrd_flag);
    U(w, 1, v->pic_struct_present_flag);
    U(w, 1, v->bitstream_restriction_flag);
    if (v->bitstream_restriction_flag) {
        U(w, 1, v->motion_vectors_over_pic_boundaries_flag);
        UE(w, v->max_bytes_per_pic_denom);
        UE(w, v->max_bits_per_mb_denom);
        UE(w, v->log2_max_mv_length_horizontal);
        UE(w, v->log2_max_mv_length_vertical);
        UE(w, v->max_num_reorder_frames);
        UE(w, v->max_dec_frame_buffering);
    }
}

// Writes the SPS from profile_idc to the trailing bits. The writer should be at a byte boundary on
// entry, since the size returned is a difference of byte positions.
int32_t WriteAVCSequenceParameterSet(BitStream& w, const AVCStreamInfo* info)
{
    const int32_t start = w.GetBytePosition();
    const AVCSequenceParameterSet& s = info->sps;
    U(w, 8, s.profile_idc);
    U(w, 8, s.constraint_flags);
    U(w, 8, s.level_idc);
    UE(w, s.seq_parameter_set_id);
    // Only the high profiles carry this block. A decoder makes the same decision from profile_idc,
    // so writing it for another profile would shift every later field.
    if (IsAVCHighProfile(s.profile_idc)) {
        UE(w, s.chroma_format_idc);
        // The same bit position holds a different flag for profile 144, and exists only with
        // chroma_format_idc 3.
        if (s.chroma_format_idc == 3)
            U(w, 1, s.profile_idc == 144 ? s.residual_colour_transform_flag : s.separate_colour_plane_flag);
        UE(w, s.bit_depth_luma_minus8);
        UE(w, s.bit_depth_chroma_minus8);
        U(w, 1, s.qpprime_y_zero_transform_bypass_flag);
        U(w, 1, s.seq_scaling_matrix_present_flag);
        if (s.seq_scaling_matrix_present_flag)
            WriteScalingLists(w, s.seq_scaling_list_present_flag, s.scaling_list_4x4, s.scaling_list_8x8,
                              (s.profile_idc == 144 || s.chroma_format_idc != 3) ? 8 : 12);
    }
    UE(w, s.log2_max_frame_num_minus4);
    UE(w, s.pic_order_cnt_type);
    if (s.pic_order_cnt_type == 0) {
        UE(w, s.log2_max_pic_order_cnt_lsb_minus4);
    } else if (s.pic_order_cnt_type == 1) {
        U(w, 1, s.delta_pic_order_always_zero_flag);
        SE(w, s.offset_for_non_ref_pic);
        SE(w, s.offset_for_top_to_bottom_field);
        UE(w, s.num_ref_frames_in_pic_order_cnt_cycle);
        const uint32_t cycle = uint32_t(s.num_ref_frames_in_pic_order_cnt_cycle);
        // An index past 255 reuses entry 0 to keep reads within the first 256 entries, while Room
        // stops the loop once the buffer is nearly full.
        for (uint32_t i = 0; i < cycle && Room(w); i++)
            SE(w, s.offset_for_ref_frame[i < 256 ? i : 0]);
    }
    UE(w, s.max_num_ref_frames);
    U(w, 1, s.gaps_in_frame_num_value_allowed_flag);
    UE(w, s.pic_width_in_mbs_minus1);
    UE(w, s.pic_height_in_map_units_minus1);
    U(w, 1, s.frame_mbs_only_flag);
    if (!s.frame_mbs_only_flag)
        U(w, 1, s.mb_adaptive_frame_field_flag);
    U(w, 1, s.direct_8x8_inference_flag);
    U(w, 1, s.frame_cropping_flag);
    if (s.frame_cropping_flag) {
        UE(w, s.frame_crop_left_offset);
        UE(w, s.frame_crop_right_offset);
        UE(w, s.frame_crop_top_offset);
        UE(w, s.frame_crop_bottom_offset);
    }
    U(w, 1, s.vui_parameters_present_flag);
    if (s.vui_parameters_present_flag)
        WriteAVCVUIParameters(w, &s.vui);
    WriteAVCTrailingBits(w);
    return w.GetBytePosition() - start;
}

// Writes the PPS of a slot; a slot out of range or not valid falls back to slot 0, which is not
// checked itself. The SPS in the info decides whether and how the high-profile tail is written,
// whatever seq_parameter_set_id the PPS names.
int32_t WriteAVCPictureParameterSet(BitStream& w, const AVCStreamInfo* info, int32_t slot)
{
    const int32_t start = w.GetBytePosition();
    if (slot < 0 || slot > 7 || !info->pps[slot].valid)
        slot = 0;
    const AVCPictureParameterSet& p = info->pps[slot];
    UE(w, p.pic_parameter_set_id);
    UE(w, p.seq_parameter_set_id);
    U(w, 1, p.entropy_coding_mode_flag);
    U(w, 1, p.bottom_field_pic_order_in_frame_present_flag);
    UE(w, p.num_slice_groups_minus1);
    // Held in 64 bits so that the i <= groups loop below can end by count even when the field is
    // -1, which reads as 4294967295.
    const uint64_t groups = uint32_t(p.num_slice_groups_minus1);
    if (groups > 0) {
        UE(w, p.slice_group_map_type);
        switch (p.slice_group_map_type) {
        case 0:
            // Runs once more than the field's value, because groups is the number of slice groups
            // minus one: a value of 1 gives two run lengths.
            for (uint64_t i = 0; i <= groups && Room(w); i++)
                UE(w, i < 8 ? p.run_length_minus1[i] : 0);
            break;
        case 2:
            // One rectangle fewer than there are slice groups; the last group takes whatever the
            // rectangles leave uncovered.
            for (uint64_t i = 0; i < groups && Room(w); i++) {
                UE(w, i < 8 ? p.top_left[i] : 0);
                UE(w, i < 8 ? p.bottom_right[i] : 0);
            }
            break;
        case 3:
        case 4:
        case 5:
            U(w, 1, p.slice_group_change_direction_flag);
            UE(w, p.slice_group_change_rate_minus1);
            break;
        case 6: {
            UE(w, p.pic_size_in_map_units_minus1);
            // Width of one group id, the base-2 logarithm of the group count rounded up: two
            // groups need 1 bit, three or four need 2, and five to eight need 3.
            const uint32_t bits = groups == 1 ? 1 : groups <= 3 ? 2 : 3;
            const uint64_t ids = uint64_t(uint32_t(p.pic_size_in_map_units_minus1)) + 1;
            for (uint64_t i = 0; i < ids && Room(w); i++)
                w.WriteBits(bits, 0);
            break;
        }
        default:
            break;
        }
    }
    UE(w, p.num_ref_idx_l0_default_active_minus1);
    UE(w, p.num_ref_idx_l1_default_active_minus1);
    U(w, 1, p.weighted_pred_flag);
    U(w, 2, p.weighted_bipred_idc);
    SE(w, p.pic_init_qp_minus26);
    SE(w, p.pic_init_qs_minus26);
    SE(w, p.chroma_qp_index_offset);
    U(w, 1, p.deblocking_filter_control_present_flag);
    U(w, 1, p.constrained_intra_pred_flag);
    U(w, 1, p.redundant_pic_cnt_present_flag);
    const AVCSequenceParameterSet& s = info->sps;
    // The tail is optional and decoders infer its values when it is absent: no 8x8 transform, no
    // scaling matrix and a second chroma offset equal to the first. It is written only if one of
    // these differs.
    if (IsAVCHighProfile(s.profile_idc) && (p.transform_8x8_mode_flag || p.pic_scaling_matrix_present_flag ||
                                            p.second_chroma_qp_index_offset != p.chroma_qp_index_offset)) {
        U(w, 1, p.transform_8x8_mode_flag);
        U(w, 1, p.pic_scaling_matrix_present_flag);
        if (p.pic_scaling_matrix_present_flag) {
            // Number of 8x8 lists that follow the six 4x4 ones when the 8x8 transform is on. With
            // chroma_format_idc 1 the total is 6 + 2 = 8, with 3 it is 6 + 6 = 12, and without the
            // transform it stays 6.
            const int n = (s.profile_idc == 144 || s.chroma_format_idc != 3) ? 2 : 6;
            WriteScalingLists(w, p.pic_scaling_list_present_flag, p.scaling_list_4x4, p.scaling_list_8x8,
                              6 + n * (p.transform_8x8_mode_flag ? 1 : 0));
        }
        SE(w, p.second_chroma_qp_index_offset);
    }
    WriteAVCTrailingBits(w);
    return w.GetBytePosition() - start;
}

// Without a found extension it still produces a valid minimal structure, with aux_format_idc 0 and
// no alpha fields.
int32_t WriteAVCSequenceParameterSetExtension(BitStream& w, const AVCStreamInfo* info)
{
    const int32_t start = w.GetBytePosition();
    const AVCSequenceParameterSetExtension& e = info->spsExtension;
    UE(w, e.seq_parameter_set_id);
    if (!(info->found & kAVCFoundSPSExtension)) {
        UE(w, 0);
    } else {
        UE(w, e.aux_format_idc);
        if (e.aux_format_idc != 0) {
            UE(w, e.bit_depth_aux_minus8);
            U(w, 1, e.alpha_incr_flag);
            // Alpha values take one bit more than the auxiliary bit depth: a minus8 value of 0,
            // meaning 8-bit alpha, gives 9 bits.
            const uint32_t bits = uint32_t(e.bit_depth_aux_minus8) + 9;
            U(w, bits, e.alpha_opaque_value);
            U(w, bits, e.alpha_transparent_value);
        }
    }
    U(w, 1, 0);   // additional_extension_flag
    WriteAVCTrailingBits(w);
    return w.GetBytePosition() - start;
}

// Writes the payload fields and trailing bits, without the SEI type and size. Returns 0 without an
// SPS, because the entry count and the field widths come from its HRD parameters.
int32_t WriteAVCBufferingPeriodSEI(BitStream& w, const AVCStreamInfo* info)
{
    if (!(info->found & kAVCFoundSPS))
        return 0;
    const int32_t start = w.GetBytePosition();
    const AVCVUIParameters& vui = info->sps.vui;
    const AVCBufferingPeriod& bp = info->bufferingPeriod;
    UE(w, bp.seq_parameter_set_id);
    auto pairs = [&](const AVCHRDParameters& hrd, const int32_t* delay, const int32_t* offset) {
        // A stored 23 means 24 bits. One entry with parameter set id 0 then takes 1 + 24 + 24
        // bits, and the stop bit and padding bring it to 7 bytes.
        const uint32_t bits = uint32_t(hrd.initial_cpb_removal_delay_length_minus1) + 1;
        // Capped at 32 entries to bound the reads from the delay arrays; the 64-bit sum keeps a
        // field of -1 from wrapping to 0.
        const int64_t count = std::min<int64_t>(int64_t(uint32_t(hrd.cpb_cnt_minus1)) + 1, 32);
        for (int64_t i = 0; i < count; i++) {
            U(w, bits, delay[i]);
            U(w, bits, offset[i]);
        }
    };
    if (vui.nal_hrd_parameters_present_flag)
        pairs(vui.nal_hrd, bp.nal_initial_cpb_removal_delay, bp.nal_initial_cpb_removal_delay_offset);
    if (vui.vcl_hrd_parameters_present_flag)
        pairs(vui.vcl_hrd, bp.vcl_initial_cpb_removal_delay, bp.vcl_initial_cpb_removal_delay_offset);
    WriteAVCTrailingBits(w);
    return w.GetBytePosition() - start;
}

// Which fields exist, and how wide they are, depends on the VUI of the SPS, so nothing is written
// and 0 is returned when no SPS was found.
int32_t WriteAVCPictureTimingSEI(BitStream& w, const AVCStreamInfo* info)
{
    if (!(info->found & kAVCFoundSPS))
        return 0;
    const int32_t start = w.GetBytePosition();
    const AVCVUIParameters& vui = info->sps.vui;
    const AVCPictureTiming& pt = info->pictureTiming;
    // The NAL set takes precedence when both are present. The delays are written once, and the
    // chosen set also gives the width of time_offset further down.
    const AVCHRDParameters& hrd = vui.nal_hrd_parameters_present_flag ? vui.nal_hrd : vui.vcl_hrd;
    if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) {
        U(w, uint32_t(hrd.cpb_removal_delay_length_minus1) + 1, pt.cpb_removal_delay);
        U(w, uint32_t(hrd.dpb_output_delay_length_minus1) + 1, pt.dpb_output_delay);
    }
    if (vui.pic_struct_present_flag) {
        // Number of timestamp slots for each pic_struct: 0 gives one, 5 gives three, and 9 to 15
        // give none. The mask in the loop keeps any other value inside the table.
        static constexpr int kClockCount[16] = {1, 1, 1, 2, 2, 3, 3, 2, 3, 0, 0, 0, 0, 0, 0, 0};
        U(w, 4, pt.pic_struct);
        for (int i = 0; i < kClockCount[pt.pic_struct & 15]; i++) {
            const AVCClockTimestamp& ct = pt.clock[i];
            U(w, 1, ct.clock_timestamp_flag);
            // An absent timestamp costs just its flag bit, and the next slot follows directly.
            if (!ct.clock_timestamp_flag)
                continue;
            U(w, 2, ct.ct_type);
            U(w, 1, ct.nuit_field_based_flag);
            U(w, 5, ct.counting_type);
            U(w, 1, ct.full_timestamp_flag);
            U(w, 1, ct.discontinuity_flag);
            U(w, 1, ct.cnt_dropped_flag);
            U(w, 8, ct.n_frames);
            // A full timestamp has all three values with no flags between them. Otherwise each
            // unit has its own flag and depends on the smaller one, so hours can't appear without
            // minutes, nor minutes without seconds.
            if (ct.full_timestamp_flag) {
                U(w, 6, ct.seconds_value);
                U(w, 6, ct.minutes_value);
                U(w, 5, ct.hours_value);
            } else {
                U(w, 1, ct.seconds_flag);
                if (ct.seconds_flag) {
                    U(w, 6, ct.seconds_value);
                    U(w, 1, ct.minutes_flag);
                    if (ct.minutes_flag) {
                        U(w, 6, ct.minutes_value);
                        U(w, 1, ct.hours_flag);
                        if (ct.hours_flag)
                            U(w, 5, ct.hours_value);
                    }
                }
            }
            if (hrd.time_offset_length > 0)
                U(w, uint32_t(hrd.time_offset_length), ct.time_offset);
        }
    }
    WriteAVCTrailingBits(w);
    return w.GetBytePosition() - start;
}

// Needs no SPS, as no field width depends on one. With a count of 0, exact_match_flag 1 and the
// rest 0, the bits are 1 1 0 00 and the trailing 100, so the payload is the single byte 0xC4.
int32_t WriteAVCRecoveryPointSEI(BitStream& w, const AVCStreamInfo* info)
{
    const int32_t start = w.GetBytePosition();
    const AVCRecoveryPoint& rp = info->recoveryPoint;
    UE(w, rp.recovery_frame_cnt);
    U(w, 1, rp.exact_match_flag);
    U(w, 1, rp.broken_link_flag);
    U(w, 2, rp.changing_slice_group_idc);
    WriteAVCTrailingBits(w);
    return w.GetBytePosition() - start;
}

// Builds the avcC record and returns its size, or 0 when the SPS or PPS is missing, the capacity
// is below 512 or something did not fit. The 512 is only an entry condition; larger records are
// still checked write by write.
int32_t MakeAVCConfigRecord(const AVCStreamInfo* info, uint8_t* output, int32_t capacity)
{
    if (!HasParameterSets(info) || capacity < 512)
        return 0;
    uint8_t scratch[kScratch];
    const bool extension = (info->found & kAVCFoundSPSExtension) != 0;
    Output out(output, capacity);
    out.Byte(1);
    out.Byte(uint8_t(info->sps.profile_idc));
    out.Byte(uint8_t(info->sps.constraint_flags));
    out.Byte(uint8_t(info->sps.level_idc));
    // Six reserved ones and a length size minus one of 3, so samples use 4-byte NAL lengths. The
    // next byte is three reserved ones and an SPS count of 1.
    out.Byte(0xFF);
    out.Byte(0xE1);
    const int32_t lengthAt = out.Position();
    out.BE16(0);
    out.Byte(0x67);
    out.Escaped(scratch, Scratch(scratch, [&](BitStream& w) { return WriteAVCSequenceParameterSet(w, info); }));
    // The extension is packed into the same entry directly after the SPS, without a length of its
    // own. This is the form that SplitAVCPackedSPSExtension takes apart.
    if (extension) {
        out.Byte(0x6D);
        out.Escaped(scratch,
                    Scratch(scratch, [&](BitStream& w) { return WriteAVCSequenceParameterSetExtension(w, info); }));
    }
    // The length leaves out its own two bytes. It sits at offset 6, so an entry that ends at
    // position 30 gets 30 - 6 - 2 = 22. Patching after the extension makes the length cover both
    // units.
    out.Patch16(lengthAt, uint32_t(out.Position() - lengthAt - 2));
    const int32_t count = PPSCount(info);
    out.Byte(uint8_t(count));
    for (int32_t i = 0; i < count; i++) {
        const int32_t at = out.Position();
        out.BE16(0);
        out.Byte(0x68);
        out.Escaped(scratch, Scratch(scratch, [&](BitStream& w) { return WriteAVCPictureParameterSet(w, info, i); }));
        out.Patch16(at, uint32_t(out.Position() - at - 2));
    }
    if (extension) {
        // The upper bits are reserved ones: chroma format 1 becomes 0xFD and a bit depth of 8
        // becomes 0xF8. The extension then follows a second time, as an entry with its own length.
        out.Byte(uint8_t(info->sps.chroma_format_idc | 0xFC));
        out.Byte(uint8_t(info->sps.bit_depth_luma_minus8 | 0xF8));
        out.Byte(uint8_t(info->sps.bit_depth_chroma_minus8 | 0xF8));
        out.Byte(1);
        const int32_t at = out.Position();
        out.BE16(0);
        out.Byte(0x6D);
        out.Escaped(scratch,
                    Scratch(scratch, [&](BitStream& w) { return WriteAVCSequenceParameterSetExtension(w, info); }));
        out.Patch16(at, uint32_t(out.Position() - at - 2));
    }
    return out.Length();
}

// Same conditions and failure result as MakeAVCConfigRecord, but each unit gets a 4-byte start
// code, and the SPS extension is a NAL unit of its own instead of being packed behind the SPS.
int32_t MakeAVCAnnexBParameterSets(const AVCStreamInfo* info, uint8_t* output, int32_t capacity)
{
    if (!HasParameterSets(info) || capacity < 512)
        return 0;
    uint8_t scratch[kScratch];
    Output out(output, capacity);
    out.BE32(1);
    out.Byte(0x67);
    out.Escaped(scratch, Scratch(scratch, [&](BitStream& w) { return WriteAVCSequenceParameterSet(w, info); }));
    if (info->found & kAVCFoundSPSExtension) {
        out.BE32(1);
        out.Byte(0x6D);
        out.Escaped(scratch,
                    Scratch(scratch, [&](BitStream& w) { return WriteAVCSequenceParameterSetExtension(w, info); }));
    }
    const int32_t count = PPSCount(info);
    for (int32_t i = 0; i < count; i++) {
        out.BE32(1);
        out.Byte(0x68);
        out.Escaped(scratch, Scratch(scratch, [&](BitStream& w) { return WriteAVCPictureParameterSet(w, info, i); }));
    }
    return out.Length();
}

// Returns a new handle that the caller must dispose of, or null when parameter sets are missing,
// something does not fit or memory runs out. The atoms are collected on the stack first, so the
// handle is allocated once at its final size and no failure after that can leak it.
ImageDescriptionHandle MakeAVCImageDescription(const AVCStreamInfo* info, OSType codecType, OSType vendor,
                                               ConstStringPtr name, bool addUUID)
{
    if (!HasParameterSets(info))
        return nullptr;
    uint8_t atoms[kScratch + 512] = {};
    Output out(atoms, sizeof atoms);
    uint8_t scratch[kScratch];
    // The size field counts the 8-byte header too. If n is -1 from Scratch the size is
    // meaningless, but Bytes then fails the whole output, so it is never used.
    auto atom = [&](uint32_t type, const uint8_t* payload, int32_t n) {
        out.BE32(uint32_t(8 + n));
        out.BE32(type);
        out.Bytes(payload, n);
    };
    // This type takes the raw structures, with neither NAL header byte nor escaping, and only the
    // PPS of slot 0. Each atom is copied out before scratch is reused for the next.
    if (codecType == FourCC("Jvt2")) {
        const uint8_t zero[4] = {};
        atom(FourCC("nalu"), zero, 4);
        atom(FourCC("spsn"), scratch,
             Scratch(scratch, [&](BitStream& w) { return WriteAVCSequenceParameterSet(w, info); }));
        atom(FourCC("ppsn"), scratch,
             Scratch(scratch, [&](BitStream& w) { return WriteAVCPictureParameterSet(w, info, 0); }));
    } else {
        // 1016 bytes plus the 8-byte atom header fill exactly kScratch, leaving the other 512
        // bytes of atoms for the small atoms below, which need 84 at most.
        uint8_t record[1016];
        const int32_t n = MakeAVCConfigRecord(info, record, sizeof record);
        if (n == 0)
            return nullptr;
        atom(FourCC("avcC"), record, n);
    }
    if (addUUID) {
        const uint8_t uuid[20] = {0x6B, 0x68, 0x40, 0xF2, 0x5F, 0x24, 0x4F, 0xC5, 0xBA, 0x39,
                                  0xA5, 0x1B, 0xCF, 0x03, 0x23, 0xF3, 0x00, 0x00, 0x00, 0x01};
        atom(FourCC("uuid"), uuid, 20);
    }
    // Square pixels need no atom, and a value of 0 or less is treated as unknown.
    if (info->pixelAspect > 0 && info->pixelAspect != 1.0) {
        int32_t n = 1, d = 1;
        (void)ApproximateAVCAspectRatio(info->pixelAspect, &n, &d);   // the nearest fraction serves when inexact
        const uint8_t pasp[8] = {uint8_t(uint32_t(d) >> 24), uint8_t(uint32_t(d) >> 16), uint8_t(uint32_t(d) >> 8),
                                 uint8_t(d), uint8_t(uint32_t(n) >> 24), uint8_t(uint32_t(n) >> 16),
                                 uint8_t(uint32_t(n) >> 8), uint8_t(n)};
        atom(FourCC("pasp"), pasp, 8);
    }
    const AVCSequenceParameterSet& s = info->sps;
    int32_t primaries = 6, transfer = 1, matrix = 6;
    // The colour fields count only if all three nested flags are set. Otherwise the picture size
    // picks the codes: 720 by 576 still gets 6, 1, 6, while 1280 by 720 gets 1, 1, 1.
    if (s.vui_parameters_present_flag && s.vui.video_signal_type_present_flag &&
        s.vui.colour_description_present_flag) {
        primaries = s.vui.colour_primaries;
        transfer = s.vui.transfer_characteristics;
        matrix = s.vui.matrix_coefficients;
    } else if (info->width > 720 || info->height > 576) {
        primaries = transfer = matrix = 1;
    }
    const uint8_t colr[10] = {'n', 'c', 'l', 'c', uint8_t(primaries >> 8), uint8_t(primaries),
                              uint8_t(transfer >> 8), uint8_t(transfer), uint8_t(matrix >> 8), uint8_t(matrix)};
    atom(FourCC("colr"), colr, 10);
    const uint8_t gama[4] = {0x00, 0x02, 0x33, 0x33};   // 2.2 in 16.16
    atom(FourCC("gama"), gama, 4);
    // Only streams that may contain field coding get this atom. Bottom field first is reported
    // only if a picture timing was found with pic_struct 4; all else counts as top first.
    if (!s.frame_mbs_only_flag) {
        const bool bottomFirst = (info->found & kAVCFoundPictureTiming) && info->pictureTiming.pic_struct == 4;
        const uint8_t fiel[2] = {2, uint8_t(bottomFirst ? 6 : 1)};
        atom(FourCC("fiel"), fiel, 2);
    }
    // The colr and gama atoms are always added, so a length of 0 can only mean that a write
    // failed.
    const int32_t atomBytes = out.Length();
    if (atomBytes == 0)
        return nullptr;
    const Size total = Size(sizeof(ImageDescription)) + atomBytes;
    Handle h = NewHandleClear(total);
    if (!h)
        return nullptr;
    ImageDescription d{};
    // The atoms directly follow the fixed structure and are part of its size, which is how readers
    // find them.
    d.idSize = SInt32(total);
    d.cType = codecType;
    d.dataRefIndex = 1;
    d.vendor = SInt32(vendor);
    d.width = SInt16(info->width);
    d.height = SInt16(info->height);
    // 72 dots per inch as a 16.16 fixed-point number.
    d.hRes = d.vRes = 72 << 16;
    d.frameCount = 1;
    if (name) {
        // The name is a Pascal string with its length in the first byte. A name of 40 characters
        // is cut to 31, which with the length byte fills the 32-byte field.
        const size_t length = std::min<size_t>(name[0], 31);
        d.name[0] = uint8_t(length);
        std::memcpy(d.name + 1, name + 1, length);
    }
    // A depth of 32 announces an alpha channel, which here goes with the SPS extension.
    d.depth = (info->found & kAVCFoundSPSExtension) ? 32 : 24;
    d.clutID = -1;
    // The handle is dereferenced only for these copies, with no allocation in between that could
    // move its block.
    std::memcpy(*h, &d, sizeof d);
    std::memcpy(*h + sizeof d, atoms, size_t(atomBytes));
    return reinterpret_cast<ImageDescriptionHandle>(h);
}
