// ParseAVCStreamInfo against ffmpeg's header trace, access unit by access unit, on libx264 streams made at
// run time; derived values against ffprobe.
#include "parsers/h264/AVCFraming.h"
#include "parsers/h264/AVCParameterSetWriters.h"
#include "parsers/h264/AVCStreamInfo.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The fields stay in the order of the trace and may repeat a name. The comparisons rely on that
// order to tell apart lists and HRD blocks that use the same names.
struct TraceUnit {
    std::string kind;
    std::vector<std::pair<std::string, int64_t>> fields;
};

// The size is the packet's byte count in the file. Adding the sizes up gives the place where the
// next packet starts.
struct TracePacket {
    int64_t size = 0;
    std::vector<TraceUnit> units;
};

// Turns the trace into packets of units of name = value lines; what comes before the first packet (the
// extradata) is left out.
std::vector<TracePacket> ParseTrace(const std::string& text)
{
    std::vector<TracePacket> packets;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Lines of other ffmpeg output lack this tag and are passed over.
        const size_t at = line.find("[trace_headers @ ");
        if (at == std::string::npos)
            continue;
        const size_t close = line.find("] ", at);
        if (close == std::string::npos)
            continue;
        const std::string body = line.substr(close + 2);
        // rfind with position 0 tests for a prefix; 8 is the length of "Packet: ".
        if (body.rfind("Packet: ", 0) == 0) {
            packets.emplace_back();
            packets.back().size = std::atoll(body.c_str() + 8);
            continue;
        }
        if (packets.empty())
            continue;
        // Field lines begin with a bit position. A line that begins with anything else is the
        // title of a new unit.
        if (body.empty() || !std::isdigit(uint8_t(body[0]))) {
            packets.back().units.push_back({body, {}});
            continue;
        }
        std::istringstream fields(body);
        std::string position, name;
        fields >> position >> name;
        // The value is what follows the last equals sign. "8 profile_idc 01100100 = 100" becomes
        // the pair profile_idc and 100, with the position and the bit pattern dropped.
        const size_t equals = body.rfind(" = ");
        if (equals == std::string::npos || packets.back().units.empty())
            continue;
        packets.back().units.back().fields.emplace_back(name, std::atoll(body.c_str() + equals + 3));
    }
    return packets;
}

// "name[3]" -> ("name", 3); "name" -> ("name", -1).
std::pair<std::string, int> SplitIndex(const std::string& name)
{
    const size_t open = name.find('[');
    if (open == std::string::npos)
        return {name, -1};
    return {name.substr(0, open), std::atoi(name.c_str() + open + 1)};
}

// Scaling list values in coded order from the trace's delta_scale run, as the standard derives them.
std::vector<int> CodedScalingList(const std::vector<int64_t>& deltas, int size)
{
    std::vector<int> values;
    // Both start at 8, so the first delta is relative to 8.
    int last = 8, next = 8;
    size_t d = 0;
    for (int j = 0; j < size; j++) {
        // Once next becomes 0 no more deltas are read, and the rest of the list repeats the last
        // value.
        if (next != 0)
            next = int(((last + (d < deltas.size() ? deltas[d++] : 0)) % 256 + 256) % 256);
        values.push_back(next == 0 ? last : next);
        last = values.back();
    }
    return values;
}

// Zigzag order as raster indexes, four to a row: the third coded value goes to index 4, the start
// of the second row. The trace lists values in coded order while the record stores them by raster
// index.
constexpr int kScan4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// The same for 8x8 lists with eight to a row, so the third coded value goes to index 8.
constexpr int kScan8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Returns the address of the member that a trace name refers to, or null for a name it does not
// know. The map holds pointers to members, so one table serves both the NAL and the VCL block.
// Array members are picked by index, and only within their 32 entries.
int32_t* HRDField(AVCHRDParameters& h, const std::string& name, int index)
{
    static const std::map<std::string, int32_t AVCHRDParameters::*> scalars = {
        {"cpb_cnt_minus1", &AVCHRDParameters::cpb_cnt_minus1},
        {"bit_rate_scale", &AVCHRDParameters::bit_rate_scale},
        {"cpb_size_scale", &AVCHRDParameters::cpb_size_scale},
        {"initial_cpb_removal_delay_length_minus1", &AVCHRDParameters::initial_cpb_removal_delay_length_minus1},
        {"cpb_removal_delay_length_minus1", &AVCHRDParameters::cpb_removal_delay_length_minus1},
        {"dpb_output_delay_length_minus1", &AVCHRDParameters::dpb_output_delay_length_minus1},
        {"time_offset_length", &AVCHRDParameters::time_offset_length}};
    if (auto it = scalars.find(name); it != scalars.end())
        return &(h.*(it->second));
    if (index >= 0 && index < 32) {
        if (name == "bit_rate_value_minus1")
            return &h.bit_rate_value_minus1[index];
        if (name == "cpb_size_value_minus1")
            return &h.cpb_size_value_minus1[index];
        if (name == "cbr_flag")
            return &h.cbr_flag[index];
    }
    return nullptr;
}

// Makes a table entry from one spelling, so the key is the member's own name. A member whose name
// differs from the trace needs a separate case.
#define F(group, field) {#field, &group::field}

// The two timing values num_units_in_tick and time_scale are not in this table, because CompareSPS
// handles them before it looks here.
int32_t* VUIField(AVCVUIParameters& v, const std::string& name)
{
    static const std::map<std::string, int32_t AVCVUIParameters::*> fields = {
        F(AVCVUIParameters, aspect_ratio_info_present_flag), F(AVCVUIParameters, aspect_ratio_idc),
        F(AVCVUIParameters, sar_width), F(AVCVUIParameters, sar_height),
        F(AVCVUIParameters, overscan_info_present_flag), F(AVCVUIParameters, overscan_appropriate_flag),
        F(AVCVUIParameters, video_signal_type_present_flag), F(AVCVUIParameters, video_format),
        F(AVCVUIParameters, video_full_range_flag), F(AVCVUIParameters, colour_description_present_flag),
        F(AVCVUIParameters, colour_primaries), F(AVCVUIParameters, transfer_characteristics),
        F(AVCVUIParameters, matrix_coefficients), F(AVCVUIParameters, chroma_loc_info_present_flag),
        F(AVCVUIParameters, chroma_sample_loc_type_top_field),
        F(AVCVUIParameters, chroma_sample_loc_type_bottom_field), F(AVCVUIParameters, timing_info_present_flag),
        F(AVCVUIParameters, fixed_frame_rate_flag), F(AVCVUIParameters, nal_hrd_parameters_present_flag),
        F(AVCVUIParameters, vcl_hrd_parameters_present_flag), F(AVCVUIParameters, low_delay_hrd_flag),
        F(AVCVUIParameters, pic_struct_present_flag), F(AVCVUIParameters, bitstream_restriction_flag),
        F(AVCVUIParameters, motion_vectors_over_pic_boundaries_flag), F(AVCVUIParameters, max_bytes_per_pic_denom),
        F(AVCVUIParameters, max_bits_per_mb_denom), F(AVCVUIParameters, log2_max_mv_length_horizontal),
        F(AVCVUIParameters, log2_max_mv_length_vertical), F(AVCVUIParameters, max_num_reorder_frames),
        F(AVCVUIParameters, max_dec_frame_buffering)};
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &(v.*(it->second));
}

// A null result sends the caller on to the VUI and HRD tables.
int32_t* SPSField(AVCSequenceParameterSet& s, const std::string& name, int index)
{
    static const std::map<std::string, int32_t AVCSequenceParameterSet::*> fields = {
        F(AVCSequenceParameterSet, profile_idc), F(AVCSequenceParameterSet, level_idc),
        F(AVCSequenceParameterSet, seq_parameter_set_id), F(AVCSequenceParameterSet, chroma_format_idc),
        F(AVCSequenceParameterSet, separate_colour_plane_flag), F(AVCSequenceParameterSet, bit_depth_luma_minus8),
        F(AVCSequenceParameterSet, bit_depth_chroma_minus8),
        F(AVCSequenceParameterSet, qpprime_y_zero_transform_bypass_flag),
        F(AVCSequenceParameterSet, seq_scaling_matrix_present_flag),
        F(AVCSequenceParameterSet, log2_max_frame_num_minus4), F(AVCSequenceParameterSet, pic_order_cnt_type),
        F(AVCSequenceParameterSet, log2_max_pic_order_cnt_lsb_minus4),
        F(AVCSequenceParameterSet, delta_pic_order_always_zero_flag),
        F(AVCSequenceParameterSet, offset_for_non_ref_pic), F(AVCSequenceParameterSet, offset_for_top_to_bottom_field),
        F(AVCSequenceParameterSet, num_ref_frames_in_pic_order_cnt_cycle),
        F(AVCSequenceParameterSet, max_num_ref_frames), F(AVCSequenceParameterSet, pic_width_in_mbs_minus1),
        F(AVCSequenceParameterSet, pic_height_in_map_units_minus1), F(AVCSequenceParameterSet, frame_mbs_only_flag),
        F(AVCSequenceParameterSet, mb_adaptive_frame_field_flag),
        F(AVCSequenceParameterSet, direct_8x8_inference_flag), F(AVCSequenceParameterSet, frame_cropping_flag),
        F(AVCSequenceParameterSet, frame_crop_left_offset), F(AVCSequenceParameterSet, frame_crop_right_offset),
        F(AVCSequenceParameterSet, frame_crop_top_offset), F(AVCSequenceParameterSet, frame_crop_bottom_offset),
        F(AVCSequenceParameterSet, vui_parameters_present_flag)};
    // The trace's name for this flag lacks the word "value" that the member has, so the table
    // cannot match it.
    if (name == "gaps_in_frame_num_allowed_flag")
        return &s.gaps_in_frame_num_value_allowed_flag;
    // The limits of 12 lists and 256 offsets keep an index from the trace inside the arrays.
    if (name == "seq_scaling_list_present_flag" && index >= 0 && index < 12)
        return &s.seq_scaling_list_present_flag[index];
    if (name == "offset_for_ref_frame" && index >= 0 && index < 256)
        return &s.offset_for_ref_frame[index];
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &(s.*(it->second));
}

// Same scheme as SPSField, for one PPS slot. A name without an entry gives null, and ComparePPS
// then leaves the field out of its count.
int32_t* PPSField(AVCPictureParameterSet& p, const std::string& name, int index)
{
    static const std::map<std::string, int32_t AVCPictureParameterSet::*> fields = {
        F(AVCPictureParameterSet, pic_parameter_set_id), F(AVCPictureParameterSet, seq_parameter_set_id),
        F(AVCPictureParameterSet, entropy_coding_mode_flag),
        F(AVCPictureParameterSet, bottom_field_pic_order_in_frame_present_flag),
        F(AVCPictureParameterSet, num_slice_groups_minus1),
        F(AVCPictureParameterSet, num_ref_idx_l0_default_active_minus1),
        F(AVCPictureParameterSet, num_ref_idx_l1_default_active_minus1),
        F(AVCPictureParameterSet, weighted_pred_flag), F(AVCPictureParameterSet, weighted_bipred_idc),
        F(AVCPictureParameterSet, pic_init_qp_minus26), F(AVCPictureParameterSet, pic_init_qs_minus26),
        F(AVCPictureParameterSet, chroma_qp_index_offset),
        F(AVCPictureParameterSet, deblocking_filter_control_present_flag),
        F(AVCPictureParameterSet, constrained_intra_pred_flag),
        F(AVCPictureParameterSet, redundant_pic_cnt_present_flag), F(AVCPictureParameterSet, transform_8x8_mode_flag),
        F(AVCPictureParameterSet, pic_scaling_matrix_present_flag),
        F(AVCPictureParameterSet, second_chroma_qp_index_offset)};
    if (name == "pic_scaling_list_present_flag" && index >= 0 && index < 12)
        return &p.pic_scaling_list_present_flag[index];
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &(p.*(it->second));
}

// Covers the slice fields that sit in the record under the trace's name. The slice type is missing
// on purpose: the record stores it in two parts, which CompareSlice puts together.
int32_t* SliceField(AVCSliceHeader& h, const std::string& name, int index)
{
    static const std::map<std::string, int32_t AVCSliceHeader::*> fields = {
        F(AVCSliceHeader, first_mb_in_slice), F(AVCSliceHeader, pic_parameter_set_id),
        F(AVCSliceHeader, colour_plane_id), F(AVCSliceHeader, frame_num), F(AVCSliceHeader, field_pic_flag),
        F(AVCSliceHeader, bottom_field_flag), F(AVCSliceHeader, idr_pic_id), F(AVCSliceHeader, pic_order_cnt_lsb),
        F(AVCSliceHeader, delta_pic_order_cnt_bottom), F(AVCSliceHeader, redundant_pic_cnt),
        F(AVCSliceHeader, direct_spatial_mv_pred_flag)};
    if (name == "delta_pic_order_cnt" && index >= 0 && index < 2)
        return &h.delta_pic_order_cnt[index];
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &(h.*(it->second));
}

// The index in the trace name selects the timestamp, which the caller does beforehand, so a plain
// name is enough here.
int32_t* ClockField(AVCClockTimestamp& c, const std::string& name)
{
    static const std::map<std::string, int32_t AVCClockTimestamp::*> fields = {
        F(AVCClockTimestamp, clock_timestamp_flag), F(AVCClockTimestamp, ct_type),
        F(AVCClockTimestamp, nuit_field_based_flag), F(AVCClockTimestamp, counting_type),
        F(AVCClockTimestamp, full_timestamp_flag), F(AVCClockTimestamp, discontinuity_flag),
        F(AVCClockTimestamp, cnt_dropped_flag), F(AVCClockTimestamp, n_frames), F(AVCClockTimestamp, seconds_flag),
        F(AVCClockTimestamp, seconds_value), F(AVCClockTimestamp, minutes_flag), F(AVCClockTimestamp, minutes_value),
        F(AVCClockTimestamp, hours_flag), F(AVCClockTimestamp, hours_value), F(AVCClockTimestamp, time_offset)};
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &(c.*(it->second));
}
#undef F

// Compares one trace unit with the record; returns the number of fields compared.
int CompareSPS(const TraceUnit& unit, AVCSequenceParameterSet& sps)
{
    int compared = 0, constraint = 0;
    // No HRD block applies until one of the two present flags has been seen.
    AVCHRDParameters* hrd = nullptr;
    // The list whose deltas are being collected, or -1 for none.
    int list = -1;
    std::vector<int64_t> deltas;
    // Compares a finished scaling list with the stored one and starts over. Lists 0 to 5 are 4x4
    // with 16 values, later ones 8x8 with 64. Each coded position goes through the scan table to
    // find its place in the stored raster order.
    auto flushList = [&]() {
        if (list < 0)
            return;
        const int size = list < 6 ? 16 : 64;
        const std::vector<int> coded = CodedScalingList(deltas, size);
        for (int j = 0; j < size; j++) {
            const int32_t stored = list < 6 ? sps.scaling_list_4x4[list][kScan4[j]] : sps.scaling_list_8x8[list - 6][kScan8[j]];
            EXPECT_EQ(stored, coded[j]) << "SPS scaling list " << list << " position " << j;
            compared++;
        }
        list = -1;
        deltas.clear();
    };
    for (const auto& [full, value] : unit.fields) {
        const auto [name, index] = SplitIndex(full);
        if (name == "delta_scale") {
            deltas.push_back(value);
            continue;
        }
        // Deltas follow their present flag, so any other field means the list is complete. This
        // has to run before the next lines pick a new list, or the deltas would be compared with
        // the wrong one.
        flushList();
        if (name == "seq_scaling_list_present_flag" && value == 1)
            list = index;
        if (name.rfind("constraint_set", 0) == 0) {
            // The digit is character 14 of the name. Flag 0 becomes bit 7 and flag 5 bit 2, as
            // they lie in the byte of the SPS.
            constraint |= int(value) << (7 - (name[14] - '0'));
            continue;
        }
        // These two bits complete the constraint byte, so the flags gathered so far can now be
        // compared as a whole.
        if (name == "reserved_zero_2bits") {
            EXPECT_EQ(sps.constraint_flags, constraint | int(value)) << "constraint byte";
            compared++;
            continue;
        }
        // Both HRD blocks use the same field names. The flag seen last decides which of the two
        // the following names belong to.
        if (name == "nal_hrd_parameters_present_flag")
            hrd = &sps.vui.nal_hrd;
        else if (name == "vcl_hrd_parameters_present_flag")
            hrd = &sps.vui.vcl_hrd;
        // Both sides are widened to 64 bits for these two values.
        if (name == "num_units_in_tick" || name == "time_scale") {
            EXPECT_EQ(int64_t(name == "time_scale" ? sps.vui.time_scale : sps.vui.num_units_in_tick), value) << name;
            compared++;
            continue;
        }
        // The tables are tried in the order SPS, VUI, HRD. A name found in none is skipped without
        // failing, which is why the test also checks the returned count.
        int32_t* field = SPSField(sps, name, index);
        if (!field)
            field = VUIField(sps.vui, name);
        if (!field && hrd)
            field = HRDField(*hrd, name, index);
        if (field) {
            EXPECT_EQ(*field, value) << "SPS " << full;
            compared++;
        }
    }
    // A list that ends the unit has no later field to set off its comparison.
    flushList();
    return compared;
}

// Finds the slot by the id in the trace before comparing, since the position of a PPS in the
// record does not have to equal its id.
int ComparePPS(const TraceUnit& unit, AVCStreamInfo& info)
{
    std::optional<int64_t> id;
    for (const auto& [name, value] : unit.fields)
        if (name == "pic_parameter_set_id")
            id = value;
    AVCPictureParameterSet* pps = nullptr;
    for (AVCPictureParameterSet& p : info.pps)
        if (p.valid && id && p.pic_parameter_set_id == *id)
            pps = &p;
    // Without a slot there is nothing to compare with; the failure is recorded and 0 fields are
    // counted.
    EXPECT_NE(pps, nullptr) << "no slot holds the PPS";
    if (!pps)
        return 0;
    int compared = 0, list = -1;
    std::vector<int64_t> deltas;
    // Works as in CompareSPS, on the PPS's own lists.
    auto flushList = [&]() {
        if (list < 0)
            return;
        const int size = list < 6 ? 16 : 64;
        const std::vector<int> coded = CodedScalingList(deltas, size);
        for (int j = 0; j < size; j++) {
            const int32_t stored = list < 6 ? pps->scaling_list_4x4[list][kScan4[j]] : pps->scaling_list_8x8[list - 6][kScan8[j]];
            EXPECT_EQ(stored, coded[j]) << "PPS scaling list " << list << " position " << j;
            compared++;
        }
        list = -1;
        deltas.clear();
    };
    for (const auto& [full, value] : unit.fields) {
        const auto [name, index] = SplitIndex(full);
        if (name == "delta_scale") {
            deltas.push_back(value);
            continue;
        }
        // Closes the previous list before a new present flag can replace its number.
        flushList();
        if (name == "pic_scaling_list_present_flag" && value == 1)
            list = index;
        if (int32_t* field = PPSField(*pps, name, index)) {
            EXPECT_EQ(*field, value) << "PPS " << full;
            compared++;
        }
    }
    flushList();
    return compared;
}

int CompareSlice(const TraceUnit& unit, AVCSliceHeader& slice)
{
    int compared = 0;
    for (const auto& [full, value] : unit.fields) {
        const auto [name, index] = SplitIndex(full);
        if (name == "slice_type") {
            // The trace gives the coded value 0 to 9, where 5 and up says that all slices share
            // the type. The record keeps type and flag apart: 7 is type 2 with the flag set, 2 + 5
            // * 1.
            EXPECT_EQ(slice.slice_type + 5 * slice.all_slices_same_type_flag, value) << "slice_type";
            compared++;
        } else if (int32_t* field = SliceField(slice, name, index)) {
            EXPECT_EQ(*field, value) << "slice " << full;
            compared++;
        }
    }
    return compared;
}

// NAL and VCL delays have the same names in the trace, so the order decides which array a value is
// compared with.
int CompareBufferingPeriod(const TraceUnit& unit, AVCStreamInfo& info)
{
    int compared = 0;
    // The NAL HRD's pairs come first when it is present; a second run of index 0 starts the VCL ones.
    bool vcl = !info.sps.vui.nal_hrd_parameters_present_flag;
    bool seenDelay = false;
    for (const auto& [full, value] : unit.fields) {
        const auto [name, index] = SplitIndex(full);
        if (name == "seq_parameter_set_id") {
            EXPECT_EQ(info.bufferingPeriod.seq_parameter_set_id, value);
            compared++;
        } else if ((name == "initial_cpb_removal_delay" || name == "initial_cpb_removal_delay_offset") && index >= 0 &&
                   index < 32) {
            // With both HRDs present the trace runs through the NAL entries and then starts again
            // at index 0; that second delay[0] switches to the VCL arrays. Without a NAL HRD, vcl
            // is already true from the start.
            if (name == "initial_cpb_removal_delay" && index == 0) {
                if (seenDelay)
                    vcl = true;
                seenDelay = true;
            }
            AVCBufferingPeriod& bp = info.bufferingPeriod;
            int32_t* field = name == "initial_cpb_removal_delay"
                                 ? (vcl ? bp.vcl_initial_cpb_removal_delay : bp.nal_initial_cpb_removal_delay)
                                 : (vcl ? bp.vcl_initial_cpb_removal_delay_offset : bp.nal_initial_cpb_removal_delay_offset);
            EXPECT_EQ(field[index], value) << "buffering period " << full;
            compared++;
        }
    }
    return compared;
}

// Names with an index from 0 to 2 go to that clock timestamp, the three plain ones to the message
// itself. Fields with no match are not counted.
int ComparePictureTiming(const TraceUnit& unit, AVCPictureTiming& pt)
{
    int compared = 0;
    for (const auto& [full, value] : unit.fields) {
        const auto [name, index] = SplitIndex(full);
        int32_t* field = nullptr;
        if (name == "cpb_removal_delay")
            field = &pt.cpb_removal_delay;
        else if (name == "dpb_output_delay")
            field = &pt.dpb_output_delay;
        else if (name == "pic_struct")
            field = &pt.pic_struct;
        else if (index >= 0 && index < 3)
            field = ClockField(pt.clock[index], name);
        if (field) {
            EXPECT_EQ(*field, value) << "picture timing " << full;
            compared++;
        }
    }
    return compared;
}

// Gives the first field of that name, or -1 when it is missing. No NAL unit type or picture type
// is negative, so a missing field makes the comparison fail.
int64_t FieldValue(const TraceUnit& unit, const std::string& name)
{
    for (const auto& [n, v] : unit.fields)
        if (n == name)
            return v;
    return -1;
}

// The pixel aspect the SPS reader derives from a sample aspect ratio (0 when there is none).
double ExpectedPixelAspect(int sarNum, int sarDen, int width, int height)
{
    // The value is height over width, the inverse of the ratio in the stream: 4:3 gives 0.75.
    double aspect = sarNum > 0 && sarDen > 0 ? double(sarDen) / sarNum : 0;
    // These are the pixel shapes that would make the picture exactly 4:3 or 16:9. For 720 x 576, r
    // is 1.25 and they are 0.9375 and 0.703125.
    const double r = double(width) / height, a43 = r * 0.75, a169 = r * 0.5625;
    // With no ratio given the picture shape decides: wider than 1.5 is taken as 16:9, anything
    // else as 4:3.
    if (aspect == 0)
        return r > 1.5 ? a169 : a43;
    // A ratio within 0.02 of either shape is replaced by the exact one. For 720 x 576 with square
    // pixels, 1 is 0.0625 away from 0.9375, so it stays 1.
    if (std::fabs(aspect - a43) <= 0.02)
        return a43;
    if (std::fabs(aspect - a169) <= 0.02)
        return a169;
    return aspect;
}

// The name also becomes the suffix of the test, so it must be unique and keep to letters, digits
// and underscores. The frame duration is in ticks of 1/90000 second: 90000 / 25 = 3600, and 90000
// * 1001 / 30000 = 3003.
struct StreamCase {
    const char* name;
    const char* size;
    const char* rate;
    const char* extra;   // further ffmpeg output options
    const char* x264;    // -x264-params beyond aud=1
    double frameDuration;
};

// Both test suites run over these rows. Between them they cover frame rates, pixel aspects, HRD
// and timing messages, interlacing, 4:4:4 and scaling matrices. The tests look for "nal-hrd" and
// "pic-struct" in the x264 text to decide whether SEI messages must turn up.
const StreamCase kStreams[] = {
    {"p1080_25", "1920x1080", "25", "", "", 3600},
    {"p1080_2997", "1920x1080", "30000/1001", "", "", 3003},
    {"pal_square", "720x576", "25", "", "", 3600},
    {"pal_wide", "720x576", "25", "-aspect 16:9", "", 3600},
    {"hdv_sar43", "1440x1080", "25", "-vf setsar=4/3", "", 3600},
    {"nal_hrd", "720x576", "25", "-b:v 1M -maxrate 1M -bufsize 2M", "nal-hrd=vbr", 3600},
    {"pic_struct", "720x576", "25", "", "pic-struct=1", 3600},
    {"interlaced_tff", "720x576", "25", "", "interlaced=1:tff=1", 3600},
    {"yuv444_jvt", "352x288", "25", "-pix_fmt yuv444p", "cqm=jvt", 3600},
    {"b_pyramid", "720x576", "30000/1001", "", "bframes=3:b-pyramid=normal", 3003},
    {"custom_cqm", "352x288", "25", "",
     "cqm4=6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21:cqm8=" // 64 values
     "8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,"
     "40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64,65,66,67,68,69,70,71",
     3600},
};

class AVCStreamInfoOracleTest : public testing::TestWithParam<StreamCase> {};

// Feeds the encoder's file to the parser packet by packet and holds the record against ffmpeg's
// reading of the same packet. The derived values are checked once, after the last packet.
TEST_P(AVCStreamInfoOracleTest, MatchesTraceUnitByUnit)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const StreamCase& c = GetParam();
    mediatest::FixtureFolder folder;
    // A case that names its own pixel format must not get a second one.
    const std::string pixFmt = std::string(c.extra).find("-pix_fmt") == std::string::npos ? "-pix_fmt yuv420p " : "";
    // Every stream gets access unit delimiters; the writers' test below finds its access units by
    // them.
    const std::string params = std::string("aud=1") + (*c.x264 ? std::string(":") + c.x264 : "");
    const std::vector<uint8_t> stream =
        folder.Make("s.h264", std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=" + c.rate +
                                  ":duration=1 " + pixFmt + c.extra + " -c:v libx264 -preset veryfast -x264-params " +
                                  params + " -f h264");
    ASSERT_FALSE(stream.empty());
    const std::string path = folder.Path("s.h264");
    // Stream copy keeps the coded bytes, so the trace describes exactly the file that was read
    // above.
    const std::vector<TracePacket> packets = ParseTrace(mediatest::RunCapture(
        "ffmpeg -hide_banner -nostats -nostdin -i '" + path + "' -c copy -bsf:v trace_headers -f null -", true));
    ASSERT_GT(packets.size(), 10u);

    // One record serves all packets. Later packets may hold just a slice, which can be read only
    // with the parameter sets kept from earlier ones.
    auto info = std::make_unique<AVCStreamInfo>();   // zero-filled, on the heap
    size_t offset = 0;
    int spsCompared = 0, ppsCompared = 0, slicesCompared = 0, seiCompared = 0;
    for (size_t p = 0; p < packets.size(); p++) {
        SCOPED_TRACE("packet " + std::to_string(p));
        const TracePacket& packet = packets[p];
        // Stops before the parser could be handed bytes past the end of the file.
        ASSERT_LE(offset + size_t(packet.size), stream.size());
        ASSERT_EQ(ParseAVCStreamInfo(stream.data() + offset, int32_t(packet.size), info.get()), 0);
        offset += size_t(packet.size);
        const TraceUnit *sps = nullptr, *pps = nullptr, *slice = nullptr, *bp = nullptr, *pt = nullptr, *aud = nullptr;
        // The record holds the state after the whole packet, so the units are gathered first. If a
        // kind repeats, its last unit is the one compared.
        for (const TraceUnit& u : packet.units) {
            if (u.kind == "Sequence Parameter Set")
                sps = &u;
            else if (u.kind == "Picture Parameter Set")
                pps = &u;
            else if (u.kind == "Slice Header")
                slice = &u;
            else if (u.kind == "Buffering Period")
                bp = &u;
            else if (u.kind == "Picture Timing")
                pt = &u;
            else if (u.kind == "Access Unit Delimiter")
                aud = &u;
        }
        if (sps)
            spsCompared += CompareSPS(*sps, info->sps);
        if (pps)
            ppsCompared += ComparePPS(*pps, *info);
        if (slice) {
            EXPECT_EQ(info->nalHeader & 0x1F, FieldValue(*slice, "nal_unit_type"));
            // NAL unit type 5 is the IDR slice.
            EXPECT_EQ(info->idrFlag, FieldValue(*slice, "nal_unit_type") == 5 ? 1 : 0);
            slicesCompared += CompareSlice(*slice, info->slice);
        }
        if (bp) {
            EXPECT_TRUE(info->found & kAVCFoundBufferingPeriod);
            seiCompared += CompareBufferingPeriod(*bp, *info);
        }
        if (pt) {
            EXPECT_TRUE(info->found & kAVCFoundPictureTiming);
            seiCompared += ComparePictureTiming(*pt, info->pictureTiming);
        }
        if (aud) {
            EXPECT_TRUE(info->found & kAVCFoundAccessUnitDelimiter);
            EXPECT_EQ(info->primary_pic_type, FieldValue(*aud, "primary_pic_type"));
        }
    }
    // If the sizes did not add up to the file, the packets would have been cut at the wrong
    // offsets.
    EXPECT_EQ(offset, stream.size()) << "the packets cover the file";
    // Fields with unknown names are skipped, so these lower limits keep the test from passing with
    // little or nothing compared.
    EXPECT_GT(spsCompared, 25);
    EXPECT_GT(ppsCompared, 15);
    EXPECT_GT(slicesCompared, 5 * int(packets.size()));
    const std::string params2 = c.x264;
    if (params2.find("nal-hrd") != std::string::npos || params2.find("pic-struct") != std::string::npos) {
        EXPECT_GT(seiCompared, int(packets.size()));
    }

    // The zeros stay when ffprobe reports no ratio, since sscanf then finds no number to store.
    // ExpectedPixelAspect takes that as an unknown ratio.
    int width = 0, height = 0, sarNum = 0, sarDen = 0;
    const std::string probe = mediatest::RunCapture(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height,sample_aspect_ratio -of "
        "default=nw=1 '" + path + "'");
    std::istringstream lines(probe);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("width=", 0) == 0)
            width = std::atoi(line.c_str() + 6);
        else if (line.rfind("height=", 0) == 0)
            height = std::atoi(line.c_str() + 7);
        else if (line.rfind("sample_aspect_ratio=", 0) == 0)
            std::sscanf(line.c_str() + 20, "%d:%d", &sarNum, &sarDen);
    }
    ASSERT_GT(width, 0);
    EXPECT_EQ(info->width, width);
    EXPECT_EQ(info->height, height);
    // Both sides come from the same arithmetic on the same integers, so near-exact equality can be
    // asked for.
    EXPECT_DOUBLE_EQ(info->pixelAspect, ExpectedPixelAspect(sarNum, sarDen, width, height));
    EXPECT_DOUBLE_EQ(info->frameDuration, c.frameDuration);
    EXPECT_GT(info->estimatedDuration, 0);
}

// NAL units of an Annex B buffer: header byte and the unescaped payload after it.
std::vector<std::pair<int, std::vector<uint8_t>>> NALUnits(const uint8_t* data, size_t size)
{
    // Holds the offset of each unit's header byte, just behind the 00 00 01.
    std::vector<size_t> starts;
    // i + 3 < size makes sure that a header byte follows the start code.
    for (size_t i = 0; i + 3 < size; i++)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<std::pair<int, std::vector<uint8_t>>> units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
        // A NAL unit does not end in a zero byte, so zeros at the end belong to the next start
        // code or to padding.
        while (end > starts[k] && data[end - 1] == 0)
            end--;   // the zero before a 4-byte start code, trailing zeros
        std::vector<uint8_t> rbsp(end - starts[k]);
        // Removing the escape bytes can only shorten the data, so the unit's own length is room
        // enough. The header byte is left out here and returned separately.
        rbsp.resize(size_t(RemoveAVCEmulationPrevention(data + starts[k] + 1, rbsp.data(), int32_t(end - starts[k] - 1))));
        units.emplace_back(data[starts[k]], std::move(rbsp));
    }
    return units;
}

// Runs a writer on an empty 2048-byte buffer and keeps as many bytes as it returns. A writer that
// refuses returns 0 and so leaves an empty vector, which no real unit equals.
template <class Write>
std::vector<uint8_t> Written(Write&& write)
{
    std::vector<uint8_t> bytes(2048, 0);
    BitStream w(bytes.data(), 0, int32_t(bytes.size()));
    bytes.resize(size_t(write(w)));
    return bytes;
}

// Searches for the four type letters anywhere in the file instead of walking the nested atoms, and
// returns the content without the 8-byte header. With the letters at 104 and a size of 50, the
// atom runs from 100 to 150 and the content from 108.
std::vector<uint8_t> FindAtom(const std::vector<uint8_t>& file, const char* type)
{
    for (size_t i = 4; i + 4 <= file.size(); i++) {
        if (std::memcmp(&file[i], type, 4) == 0) {
            const size_t size = size_t(file[i - 4]) << 24 | size_t(file[i - 3]) << 16 | size_t(file[i - 2]) << 8 | file[i - 1];
            // Rejects a chance match of the letters whose supposed size is too small or reaches
            // past the file.
            if (size >= 8 && i - 4 + size <= file.size())
                return std::vector<uint8_t>(file.begin() + long(i) + 4, file.begin() + long(i - 4 + size));
        }
    }
    return {};
}

class AVCWritersOracleTest : public testing::TestWithParam<StreamCase> {};

// Parses a real stream and writes its parameter sets and SEI messages again; the bytes must equal
// those of the encoder. The configuration record is compared with ffmpeg's, and finally a decoder
// has to accept the converted sets.
TEST_P(AVCWritersOracleTest, WritersReproduceTheStream)
{
    if (!mediatest::HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    const StreamCase& c = GetParam();
    mediatest::FixtureFolder folder;
    const std::string pixFmt = std::string(c.extra).find("-pix_fmt") == std::string::npos ? "-pix_fmt yuv420p " : "";
    const std::string params = std::string("aud=1") + (*c.x264 ? std::string(":") + c.x264 : "");
    const std::vector<uint8_t> stream =
        folder.Make("s.h264", std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=" + c.rate +
                                  ":duration=1 " + pixFmt + c.extra + " -c:v libx264 -preset veryfast -x264-params " +
                                  params + " -f h264");
    ASSERT_FALSE(stream.empty());
    // Stream copy into mp4 makes ffmpeg build its own configuration record from the same parameter
    // sets.
    const std::vector<uint8_t> mp4 = folder.Make("s.mp4", "-i '" + folder.Path("s.h264") + "' -c copy -f mp4");
    const std::vector<uint8_t> avcC = FindAtom(mp4, "avcC");
    ASSERT_GT(avcC.size(), 10u);

    // Access units start at each delimiter.
    std::vector<size_t> units;
    // Type 9 is the delimiter. If a zero stands in front of 00 00 01 it is part of a 4-byte start
    // code, so the access unit starts one byte earlier.
    for (size_t i = 0; i + 4 < stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1F) == 9)
            units.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    // The end of the file closes the last access unit, which makes the list one longer than the
    // number of units.
    units.push_back(stream.size());
    auto info = std::make_unique<AVCStreamInfo>();
    int sets = 0, messages = 0;
    for (size_t u = 0; u + 1 < units.size(); u++) {
        const uint8_t* data = stream.data() + units[u];
        const size_t size = units[u + 1] - units[u];
        // The writers below work from the record as it stands after this access unit.
        ASSERT_EQ(ParseAVCStreamInfo(data, int32_t(size), info.get()), 0);
        for (const auto& [header, rbsp] : NALUnits(data, size)) {
            const int type = header & 0x1F;
            if (type == 7) {
                // Both sides are without the header byte and without escape bytes, and both end
                // with the trailing bits.
                EXPECT_EQ(Written([&](BitStream& w) { return WriteAVCSequenceParameterSet(w, info.get()); }), rbsp);
                sets++;
            } else if (type == 8) {
                EXPECT_EQ(Written([&](BitStream& w) { return WriteAVCPictureParameterSet(w, info.get(), 0); }), rbsp);
                // Types 0 and 1 are buffering period and picture timing. A size byte of 0xFF would
                // mean that the size goes on in the next byte, and such messages are left out.
                sets++;
            } else if (type == 6 && rbsp.size() > 2 && (rbsp[0] == 0 || rbsp[0] == 1) && rbsp[1] < 0xFF) {
                // One message: its payload, trailing bits included, is what the writer gives.
                const std::vector<uint8_t> payload(rbsp.begin() + 2, rbsp.begin() + 2 + rbsp[1]);
                const std::vector<uint8_t> written = Written([&](BitStream& w) {
                    return rbsp[0] == 0 ? WriteAVCBufferingPeriodSEI(w, info.get()) : WriteAVCPictureTimingSEI(w, info.get());
                });
                EXPECT_EQ(written, payload) << "SEI type " << int(rbsp[0]);
                messages++;
            }
        }
        // The first access unit brings the parameter sets and the encoder's text message.
        if (u == 0) {
            // The record of the first unit against ffmpeg's, less the block ffmpeg adds to High-profile ones.
            std::vector<uint8_t> record(1024);
            record.resize(size_t(MakeAVCConfigRecord(info.get(), record.data(), int32_t(record.size()))));
            std::vector<uint8_t> expected = avcC;
            // The extra block is four bytes long, so it is cut off only when the length differs by
            // exactly that much. Any other difference still fails the comparison.
            if (IsAVCHighProfile(info->sps.profile_idc) && expected.size() == record.size() + 4)
                expected.resize(record.size());
            EXPECT_EQ(record, expected);
            // Length-prefixed output of libx264 carries its text.
            std::vector<uint8_t> prefixed(size + size / 3 + 8);
            const int32_t n = ConvertAVCAnnexBToLengthPrefixed(data, prefixed.data(), int32_t(size));
            int32_t length = 0;
            const uint8_t* text = FindAVCEncoderInfoSEI(prefixed.data(), n, 4, &length);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), 4), "x264");
            EXPECT_GT(length, 20);
        }
    }
    EXPECT_GE(sets, 2);
    const std::string x264 = c.x264;
    if (x264.find("nal-hrd") != std::string::npos || x264.find("pic-struct") != std::string::npos) {
        EXPECT_GT(messages, 10);
    }
    // ffmpeg's own record as Annex B, padded with 0xFF, walks to both parameter sets.
    std::vector<uint8_t> annexB(2048);
    ASSERT_GT(AVCConfigToAnnexB(avcC.data(), int32_t(avcC.size()), annexB.data(), int32_t(annexB.size())), 0);
    auto fromRecord = std::make_unique<AVCStreamInfo>();
    EXPECT_EQ(ParseAVCStreamInfo(annexB.data(), int32_t(annexB.size()), fromRecord.get()), 0);
    EXPECT_EQ(fromRecord->width, info->width);
    // Going through ffmpeg's record and back to Annex B must leave the same SPS as reading the
    // stream directly.
    EXPECT_EQ(std::memcmp(&fromRecord->sps, &info->sps, sizeof info->sps), 0);

    // Those parameter sets, then the stream's units without their own, decode with libavcodec.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // The return value leaves out the 0xFF filling, and just that many bytes may go to the
    // decoder.
    const int32_t setsLength = AVCConfigToAnnexB(avcC.data(), int32_t(avcC.size()), annexB.data(), int32_t(annexB.size()));
    int decoded = 0;
    // Takes frames until the decoder has none ready. It runs after each packet so that the decoder
    // can accept the next one.
    auto drain = [&]() {
        while (avcodec_receive_frame(context, frame) == 0) {
            EXPECT_EQ(frame->width, info->width);
            decoded++;
        }
    };
    for (size_t u = 0; u + 1 < units.size(); u++) {
        std::vector<uint8_t> unit;
        // The converted sets go in once, ahead of the first slice, as the only parameter sets the
        // decoder gets to see.
        if (u == 0)
            unit.assign(annexB.begin(), annexB.begin() + setsLength);
        const uint8_t* data = stream.data() + units[u];
        const size_t size = units[u + 1] - units[u];
        // Keep every NAL unit but the stream's own parameter sets.
        std::vector<size_t> starts;
        for (size_t i = 0; i + 3 < size; i++)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
                starts.push_back(i);
        // The end of the access unit serves as the end of its last NAL unit.
        starts.push_back(size);
        for (size_t k = 0; k + 1 < starts.size(); k++) {
            const int type = data[starts[k] + 3] & 0x1F;
            if (type != 7 && type != 8) {
                // The added zero turns 00 00 01 into a 4-byte start code. A zero that already
                // stood before the next start code is copied as a harmless trailing zero of this
                // unit.
                unit.insert(unit.end(), {0});
                unit.insert(unit.end(), data + starts[k], data + starts[k + 1]);
            }
        }
        // The packet comes with the padding that libavcodec wants behind its input, which the
        // vector does not have.
        ASSERT_EQ(av_new_packet(packet, int(unit.size())), 0);
        std::memcpy(packet->data, unit.data(), unit.size());
        EXPECT_EQ(avcodec_send_packet(context, packet), 0);
        av_packet_unref(packet);
        drain();
    }
    // An empty packet tells the decoder that the stream is over, so the frames it held back for
    // reordering come out.
    avcodec_send_packet(context, nullptr);
    drain();
    // One frame per access unit is expected; the last entry of units is just the end of the file.
    EXPECT_EQ(decoded, int(units.size()) - 1);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

// The row's name replaces the running number in the test name, so a failure shows which stream it
// was.
INSTANTIATE_TEST_SUITE_P(Streams, AVCWritersOracleTest, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Streams, AVCStreamInfoOracleTest, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace
