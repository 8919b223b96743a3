#pragma once
// What the H.264 readers gather from an Annex B stream: parameter sets, slice headers, SEI messages and the
// values derived from them, in one flat record that the caller zero-fills before its first use. The record
// is tens of kilobytes: keep it on the heap or inside its owner, never on a thread's stack.

#include "foundation/BitStream.h"

#include <cstdint>

// Found flags (AVCStreamInfo::found).
enum : uint32_t {
    kAVCFoundSPS = 0x001,
    kAVCFoundSPSExtension = 0x002,
    kAVCFoundPPS = 0x004,
    kAVCFoundSlice = 0x008,
    kAVCFoundAuxiliarySlice = 0x010,
    kAVCFoundAccessUnitDelimiter = 0x020,
    kAVCFoundBufferingPeriod = 0x040,
    kAVCFoundPictureTiming = 0x080,
    kAVCFoundRecoveryPoint = 0x100,
};

struct AVCHRDParameters {
    int32_t cpb_cnt_minus1;
    int32_t bit_rate_scale;
    int32_t cpb_size_scale;
    int32_t bit_rate_value_minus1[32];
    int32_t cpb_size_value_minus1[32];
    int32_t cbr_flag[32];
    int32_t initial_cpb_removal_delay_length_minus1;
    int32_t cpb_removal_delay_length_minus1;
    int32_t dpb_output_delay_length_minus1;
    int32_t time_offset_length;
};

struct AVCVUIParameters {
    int32_t aspect_ratio_info_present_flag;
    int32_t aspect_ratio_idc;
    int32_t sar_width;
    int32_t sar_height;
    int32_t overscan_info_present_flag;
    int32_t overscan_appropriate_flag;
    int32_t video_signal_type_present_flag;
    int32_t video_format;
    int32_t video_full_range_flag;
    int32_t colour_description_present_flag;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t chroma_loc_info_present_flag;
    int32_t chroma_sample_loc_type_top_field;
    int32_t chroma_sample_loc_type_bottom_field;
    int32_t timing_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    int32_t fixed_frame_rate_flag;
    int32_t nal_hrd_parameters_present_flag;
    AVCHRDParameters nal_hrd;
    int32_t vcl_hrd_parameters_present_flag;
    AVCHRDParameters vcl_hrd;
    int32_t low_delay_hrd_flag;
    int32_t pic_struct_present_flag;
    int32_t bitstream_restriction_flag;
    int32_t motion_vectors_over_pic_boundaries_flag;
    int32_t max_bytes_per_pic_denom;
    int32_t max_bits_per_mb_denom;
    int32_t log2_max_mv_length_horizontal;
    int32_t log2_max_mv_length_vertical;
    int32_t max_num_reorder_frames;
    int32_t max_dec_frame_buffering;
};

struct AVCSequenceParameterSet {
    int32_t profile_idc;
    int32_t constraint_flags;   // constraint_set0..5 flags and the two reserved bits, as read
    int32_t level_idc;
    int32_t seq_parameter_set_id;
    int32_t chroma_format_idc;
    int32_t residual_colour_transform_flag;
    int32_t separate_colour_plane_flag;
    int32_t bit_depth_luma_minus8;
    int32_t bit_depth_chroma_minus8;
    int32_t qpprime_y_zero_transform_bypass_flag;
    int32_t seq_scaling_matrix_present_flag;
    int32_t seq_scaling_list_present_flag[12];
    int32_t scaling_list_4x4[6][16];   // raster order
    int32_t scaling_list_8x8[6][64];   // raster order
    int32_t log2_max_frame_num_minus4;
    int32_t pic_order_cnt_type;
    int32_t log2_max_pic_order_cnt_lsb_minus4;
    int32_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t num_ref_frames_in_pic_order_cnt_cycle;
    int32_t offset_for_ref_frame[256];
    int32_t max_num_ref_frames;
    int32_t gaps_in_frame_num_value_allowed_flag;
    int32_t pic_width_in_mbs_minus1;
    int32_t pic_height_in_map_units_minus1;
    int32_t frame_mbs_only_flag;
    int32_t mb_adaptive_frame_field_flag;
    int32_t direct_8x8_inference_flag;
    int32_t frame_cropping_flag;
    int32_t frame_crop_left_offset;
    int32_t frame_crop_right_offset;
    int32_t frame_crop_top_offset;
    int32_t frame_crop_bottom_offset;
    int32_t vui_parameters_present_flag;
    AVCVUIParameters vui;
};

struct AVCSequenceParameterSetExtension {
    int32_t seq_parameter_set_id;
    int32_t aux_format_idc;
    int32_t bit_depth_aux_minus8;
    int32_t alpha_incr_flag;
    int32_t alpha_opaque_value;
    int32_t alpha_transparent_value;
    int32_t additional_extension_flag;
};

struct AVCPictureParameterSet {
    int32_t valid;
    int32_t pic_parameter_set_id;
    int32_t seq_parameter_set_id;
    int32_t entropy_coding_mode_flag;
    int32_t bottom_field_pic_order_in_frame_present_flag;
    int32_t num_slice_groups_minus1;
    int32_t slice_group_map_type;
    int32_t run_length_minus1[8];
    int32_t top_left[8];
    int32_t bottom_right[8];
    int32_t slice_group_change_direction_flag;
    int32_t slice_group_change_rate_minus1;
    int32_t pic_size_in_map_units_minus1;
    int32_t num_ref_idx_l0_default_active_minus1;
    int32_t num_ref_idx_l1_default_active_minus1;
    int32_t weighted_pred_flag;
    int32_t weighted_bipred_idc;
    int32_t pic_init_qp_minus26;
    int32_t pic_init_qs_minus26;
    int32_t chroma_qp_index_offset;
    int32_t deblocking_filter_control_present_flag;
    int32_t constrained_intra_pred_flag;
    int32_t redundant_pic_cnt_present_flag;
    int32_t transform_8x8_mode_flag;
    int32_t pic_scaling_matrix_present_flag;
    int32_t pic_scaling_list_present_flag[12];
    int32_t scaling_list_4x4[6][16];
    int32_t scaling_list_8x8[6][64];
    int32_t second_chroma_qp_index_offset;
};

struct AVCSliceHeader {
    int32_t first_mb_in_slice;
    int32_t slice_type;   // 0 to 4
    int32_t all_slices_same_type_flag;   // the coded slice_type was 5 to 9
    int32_t pic_parameter_set_id;
    int32_t colour_plane_id;
    int32_t frame_num;
    int32_t field_pic_flag;
    int32_t bottom_field_flag;
    int32_t idr_pic_id;
    int32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    int32_t redundant_pic_cnt;
    int32_t direct_spatial_mv_pred_flag;
};

struct AVCBufferingPeriod {
    int32_t seq_parameter_set_id;
    int32_t nal_initial_cpb_removal_delay[32];
    int32_t nal_initial_cpb_removal_delay_offset[32];
    int32_t vcl_initial_cpb_removal_delay[32];
    int32_t vcl_initial_cpb_removal_delay_offset[32];
};

struct AVCClockTimestamp {
    int32_t clock_timestamp_flag;
    int32_t ct_type;
    int32_t nuit_field_based_flag;
    int32_t counting_type;
    int32_t full_timestamp_flag;
    int32_t discontinuity_flag;
    int32_t cnt_dropped_flag;
    int32_t n_frames;
    int32_t seconds_flag;
    int32_t seconds_value;
    int32_t minutes_flag;
    int32_t minutes_value;
    int32_t hours_flag;
    int32_t hours_value;
    int32_t time_offset;
};

struct AVCPictureTiming {
    int32_t cpb_removal_delay;
    int32_t dpb_output_delay;
    int32_t pic_struct;
    AVCClockTimestamp clock[3];
};

struct AVCRecoveryPoint {
    int32_t recovery_frame_cnt;
    int32_t exact_match_flag;
    int32_t broken_link_flag;
    int32_t changing_slice_group_idc;
};

struct AVCStreamInfo {
    uint32_t found;   // kAVCFound… bits
    int32_t nalHeader;   // NAL header byte of the last primary or auxiliary slice
    int32_t idrFlag;
    int32_t primary_pic_type;
    uint64_t seiPayloadTypes;   // bit payloadType % 64 of each message of the last SEI NAL unit
    AVCSequenceParameterSet sps;
    AVCSequenceParameterSetExtension spsExtension;
    AVCPictureParameterSet pps[8];
    AVCSliceHeader slice;
    AVCSliceHeader auxiliarySlice;
    AVCBufferingPeriod bufferingPeriod;
    AVCPictureTiming pictureTiming;
    AVCRecoveryPoint recoveryPoint;
    // Derived values.
    int32_t width;
    int32_t height;
    double pixelAspect;   // vertical over horizontal size of a pixel; 0 while unknown
    double frameDuration;   // 90 kHz ticks; 0 while unknown
    double estimatedDuration;   // 90 kHz ticks
    // Picture-order state of the timing accumulator.
    int32_t lastPicOrderCnt;
    int32_t fieldStep;   // 1 when the picture order count advances by one per frame
    int32_t picturesCounted;
    int32_t prevPicOrderCntLsb;
    int32_t prevPicOrderCntMsb;
    int32_t prevFrameNum;
    int32_t prevFrameNumOffset;
    int32_t largestPicOrderCnt;   // since the last IDR picture
    int32_t picOrderCntAfterLastI;
};

struct AVCSliceParsingParameters {
    int32_t frameNumBits;   // log2_max_frame_num_minus4 + 4
    int32_t frame_mbs_only_flag;
    int32_t separate_colour_plane_flag;
};

// Walks the NAL units of an Annex B buffer into the record: 0 once both an SPS and a PPS are in it, else
// -208. Parameter sets need 128 bytes after their NAL header in the buffer (pad short buffers with 0xFF).
[[nodiscard]] int32_t ParseAVCStreamInfo(const uint8_t* data, int32_t size, AVCStreamInfo* info);

// The Parse… readers take a reader standing after the NAL header, copy a window of its bytes free of
// emulation prevention and read that; the caller's reader does not move.
bool ParseAVCSequenceParameterSet(const BitStream& reader, AVCStreamInfo* info);
bool ParseAVCPictureParameterSet(const BitStream& reader, AVCStreamInfo* info);
bool ParseAVCSequenceParameterSetExtension(const BitStream& reader, AVCStreamInfo* info);
bool ParseAVCSliceHeader(const BitStream& reader, AVCStreamInfo* info);
bool ParseAVCAuxiliarySliceHeader(const BitStream& reader, AVCStreamInfo* info);
// Reads the messages of an SEI NAL unit; the result of the last payload reader called (false for none).
bool ParseAVCSEI(const BitStream& reader, AVCStreamInfo* info);

// The Read… readers take a reader over bytes already free of emulation prevention.
// An SPS of an unknown profile, or one whose sizes or exponents are out of range, leaves the record alone.
bool ReadAVCSequenceParameterSet(BitStream& reader, AVCStreamInfo* info);
bool ReadAVCPictureParameterSet(BitStream& reader, AVCStreamInfo* info);
bool ReadAVCSequenceParameterSetExtension(BitStream& reader, AVCStreamInfo* info);
bool ReadAVCSliceHeader(BitStream& reader, AVCStreamInfo* info);
bool ReadAVCAuxiliarySliceHeader(BitStream& reader, AVCStreamInfo* info);
bool ReadAVCBufferingPeriodSEI(BitStream& reader, AVCStreamInfo* info);
bool ReadAVCPictureTimingSEI(BitStream& reader, AVCStreamInfo* info);
bool ReadAVCRecoveryPointSEI(BitStream& reader, AVCStreamInfo* info);
// The SPS syntax alone, through the stop bit and the alignment, without the profile test's effect on a
// record and without derived values; false for an unknown profile or out-of-range exponents.
bool ReadAVCSequenceParameterSetSyntax(BitStream& reader, AVCSequenceParameterSet* sps);
void ReadAVCVUIParameters(BitStream& reader, AVCVUIParameters* vui);
void ReadAVCHRDParameters(BitStream& reader, AVCHRDParameters* hrd);
// Reads a scaling list in coded order and stores it de-scanned (raster order); size is 16 or 64.
void ReadAVCScalingList(BitStream& reader, int32_t* list, int32_t size);

// Counts the last primary slice into the picture-order and duration accumulator when it starts a picture.
bool UpdateAVCPictureTiming(AVCStreamInfo* info);
// Peeks the slice-parsing values from SPS bytes after the NAL header (still escaped); out is set only on
// success.
void GetAVCSliceParsingParameters(const uint8_t* sps, int32_t size, AVCSliceParsingParameters* out);

// Emulation prevention; both return the bytes written (insertion writes at most 3/2 of size, rounded up).
int32_t RemoveAVCEmulationPrevention(const uint8_t* source, uint8_t* destination, int32_t size);
int32_t InsertAVCEmulationPrevention(const uint8_t* source, uint8_t* destination, int32_t size);

// aspect_ratio_idc 1 to 13 for a pixel aspect (vertical / horizontal) with sar 0 x 0, else 255 with the sar.
void GetAVCAspectRatioIdc(double pixelAspect, int32_t* aspectRatioIdc, int32_t* sarWidth, int32_t* sarHeight);
// Nearest fraction with terms up to 255; true when it equals the value exactly.
bool ApproximateAVCAspectRatio(double value, int32_t* numerator, int32_t* denominator);

bool IsAVCFourCC(uint32_t fourCC);
bool IsAVCKnownProfile(int32_t profileIdc);
bool IsAVCHighProfile(int32_t profileIdc);
bool IsAVCKnownLevel(int32_t levelIdc);
// True for 25 Hz and 50 Hz material.
bool IsAVCPALFormat(const AVCStreamInfo* info);
// The pixel aspect, 1.0 while none is known.
double GetAVCPixelAspect(const AVCStreamInfo* info);
int32_t GetAVCLastPictureOrderCount(const AVCStreamInfo* info);
