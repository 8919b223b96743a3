#pragma once
// MPEG-4 Visual stream headers: visual object, video object layer, GOV and VOP headers with their readers
// and writers, the VOP timing statistics of a decoder configuration, VOP time rewriting, the MPEG-4
// Systems descriptor-length encodings and an "mp4v" image description builder. Parsers take a cursor just
// after a start code; missing data reads as 0 bits.

#include "foundation/BitStream.h"

#include <MacTypes.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>

struct MPEG4VisualObjectHeader {
    int32_t is_visual_object_identifier;
    int32_t visual_object_verid;
    int32_t visual_object_priority;
    int32_t visual_object_type;
    int32_t video_signal_type;
    int32_t video_format;
    int32_t video_range;
    int32_t colour_description;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
};

struct MPEG4ComplexityEstimation {
    int32_t estimation_method;
    int32_t shape_complexity_estimation_disable;
    int32_t opaque;
    int32_t transparent;
    int32_t intra_cae;
    int32_t inter_cae;
    int32_t no_update;
    int32_t upsampling;
    int32_t texture_complexity_estimation_set_1_disable;
    int32_t intra_blocks;
    int32_t inter_blocks;
    int32_t inter4v_blocks;
    int32_t not_coded_blocks;
    int32_t texture_complexity_estimation_set_2_disable;
    int32_t dct_coefs;
    int32_t dct_lines;
    int32_t vlc_symbols;
    int32_t vlc_bits;
    int32_t motion_compensation_complexity_disable;
    int32_t apm;
    int32_t npm;
    int32_t interpolate_mc_q;
    int32_t forw_back_mc_q;
    int32_t halfpel2;
    int32_t halfpel4;
    int32_t version2_complexity_estimation_disable;
    int32_t sadct;
    int32_t quarterpel;
};

// The per-VOP complexity values (dcecs_…), one per enabled flag of the definition.
struct MPEG4VOPComplexityValues {
    int32_t opaque;
    int32_t transparent;
    int32_t intra_cae;
    int32_t inter_cae;
    int32_t no_update;
    int32_t upsampling;
    int32_t intra_blocks;
    int32_t not_coded_blocks;
    int32_t dct_coefs;
    int32_t dct_lines;
    int32_t vlc_symbols;
    int32_t vlc_bits;
    int32_t inter_blocks;
    int32_t inter4v_blocks;
    int32_t apm;
    int32_t npm;
    int32_t interpolate_mc_q;
    int32_t forw_back_mc_q;
    int32_t halfpel2;
    int32_t halfpel4;
    int32_t sadct;
    int32_t quarterpel;
};

struct MPEG4VOLHeader {
    // Quantiser matrices in bitstream (zigzag) order.
    uint8_t intra_quant_mat[64];
    uint8_t nonintra_quant_mat[64];
    int32_t load_intra_quant_mat_grayscale[3];
    uint8_t intra_quant_mat_grayscale[3][64];
    int32_t load_nonintra_quant_mat_grayscale[3];
    uint8_t nonintra_quant_mat_grayscale[3][64];
    int32_t random_accessible_vol;
    int32_t video_object_type_indication;
    int32_t is_object_layer_identifier;
    int32_t video_object_layer_verid;
    int32_t video_object_layer_priority;
    int32_t aspect_ratio_info;
    int32_t par_width;
    int32_t par_height;
    int32_t vol_control_parameters;
    int32_t chroma_format;
    int32_t low_delay;
    int32_t vbv_parameters;
    int32_t bit_rate;   // bits per second
    int32_t vbv_buffer_size;   // bytes
    int32_t vbv_occupancy;   // bytes
    int32_t video_object_layer_shape;
    int32_t video_object_layer_shape_extension;
    int32_t aux_comp_count;
    int32_t vop_time_increment_resolution;
    int32_t fixed_vop_rate;
    int32_t fixed_vop_time_increment;
    int32_t video_object_layer_width;
    int32_t video_object_layer_height;
    int32_t interlaced;
    int32_t obmc_disable;
    int32_t sprite_enable;
    int32_t sprite_width;
    int32_t sprite_height;
    int32_t sprite_left_coordinate;
    int32_t sprite_top_coordinate;
    int32_t no_of_sprite_warping_points;
    int32_t sprite_warping_accuracy;
    int32_t sprite_brightness_change;
    int32_t low_latency_sprite_enable;
    int32_t sadct_disable;
    int32_t not_8_bit;
    int32_t quant_precision;
    int32_t bits_per_pixel;
    int32_t no_gray_quant_update;
    int32_t composition_method;
    int32_t linear_composition;
    int32_t quant_type;
    int32_t load_intra_quant_mat;
    int32_t load_nonintra_quant_mat;
    int32_t quarter_sample;
    int32_t complexity_estimation_disable;
    MPEG4ComplexityEstimation complexity;
    int32_t resync_marker_disable;
    int32_t data_partitioned;
    int32_t reversible_vlc;
    int32_t newpred_enable;
    int32_t requested_upstream_message_type;
    int32_t newpred_segment_type;
    int32_t reduced_resolution_vop_enable;
    int32_t scalability;
    int32_t hierarchy_type;
    int32_t ref_layer_id;
    int32_t ref_layer_sampling_direc;
    int32_t hor_sampling_factor_n;
    int32_t hor_sampling_factor_m;
    int32_t vert_sampling_factor_n;
    int32_t vert_sampling_factor_m;
    int32_t enhancement_type;
    int32_t use_ref_shape;
    int32_t use_ref_texture;
    int32_t shape_hor_sampling_factor_n;
    int32_t shape_hor_sampling_factor_m;
    int32_t shape_vert_sampling_factor_n;
    int32_t shape_vert_sampling_factor_m;
};

struct MPEG4GOVHeader {
    int32_t time_code_hours;
    int32_t time_code_minutes;
    int32_t time_code_seconds;
    int32_t closed_gov;
    int32_t broken_link;
};

struct MPEG4VOPHeader {
    int32_t vop_coding_type;   // 0 I, 1 P, 2 B, 3 S
    int32_t modulo_time_base;   // count of one-bits
    int32_t vop_time_increment;
    int32_t vop_coded;
    int32_t vop_id;
    int32_t vop_id_for_prediction_indication;
    int32_t vop_id_for_prediction;
    int32_t vop_rounding_type;
    int32_t vop_reduced_resolution;
    int32_t vop_width;
    int32_t vop_height;
    int32_t vop_horizontal_mc_spatial_ref;
    int32_t vop_vertical_mc_spatial_ref;
    int32_t background_composition;
    int32_t change_conv_ratio_disable;
    int32_t vop_constant_alpha;
    int32_t vop_constant_alpha_value;
    MPEG4VOPComplexityValues complexity;
    int32_t intra_dc_vlc_thr;
    int32_t top_field_first;
    int32_t alternate_vertical_scan_flag;
};

// MPEG4VideoStreamInfo::flags bits.
enum : uint32_t {
    kMPEG4FoundSequence = 0x01,
    kMPEG4FoundVisualObject = 0x02,
    kMPEG4FoundLayer = 0x04,
    kMPEG4FoundGOV = 0x08,
    kMPEG4FoundVOP = 0x10,
};

struct MPEG4VideoStreamInfo {
    uint32_t flags;
    int32_t profileAndLevel;
    MPEG4VisualObjectHeader visualObject;
    int32_t shortVideoHeader;
    int32_t layerId;
    MPEG4VOLHeader layer;
    MPEG4GOVHeader gov;
    MPEG4VOPHeader vop;   // the last VOP
    double pixelAspect;   // vertical over horizontal pixel spacing
    int32_t frameDuration;   // 90 kHz ticks
    int64_t totalTime;   // 90 kHz ticks over the VOPs
    int32_t vopCount;
    int32_t recentIncrements[4];   // newest first, -1 when not yet seen
    int64_t gopStartTime;   // 90 kHz ticks
    int32_t bRun;
    int32_t maxBRun;
};

bool IsMPEG4VisualFourCC(uint32_t fourCC);
bool ParseMPEG4VisualObjectHeader(BitStream& cursor, MPEG4VisualObjectHeader* header);
bool ParseMPEG4VOLHeader(BitStream& cursor, MPEG4VOLHeader* header);
// Vertical over horizontal pixel spacing of a layer.
double GetMPEG4VOLPixelAspect(const MPEG4VOLHeader* header);
// The size of an expandable descriptor length, or -1; bytesUsed receives the bytes it took.
int32_t ReadMPEG4DescriptorLength(const uint8_t* bytes, int32_t count, int32_t* bytesUsed);
// The 4-byte form of a descriptor length, as one value whose big-endian bytes are the form.
uint32_t MakeMPEG4DescriptorLength(uint32_t size);
// Walks a decoder configuration (zero-filled info): 0, or -208 without a video object layer.
[[nodiscard]] int32_t ParseMPEG4VideoConfig(const uint8_t* bytes, int32_t length, MPEG4VideoStreamInfo* info);
bool ParseMPEG4GOVHeader(BitStream& cursor, MPEG4GOVHeader* header);
// Reads a VOP header into info->vop against info->layer; false without a layer.
bool ParseMPEG4VOPHeader(BitStream& cursor, MPEG4VideoStreamInfo* info);
void ReadMPEG4QuantMatrix(BitStream& cursor, uint8_t* matrix);
void WriteMPEG4QuantMatrix(BitStream& cursor, const uint8_t* matrix);
void ReadMPEG4ComplexityEstimationDefinition(BitStream& cursor, MPEG4ComplexityEstimation* definition);
void WriteMPEG4ComplexityEstimationDefinition(BitStream& cursor, const MPEG4ComplexityEstimation* definition);
void ReadMPEG4VOPComplexityEstimation(BitStream& cursor, const MPEG4ComplexityEstimation* definition,
                                      int32_t vopCodingType, int32_t spriteEnable, MPEG4VOPComplexityValues* values);
// Writers emit the fields their parsers read, then stuffing; they return the bytes written.
int32_t WriteMPEG4VisualObjectHeader(BitStream& cursor, const MPEG4VisualObjectHeader* header);
int32_t WriteMPEG4VOLHeader(BitStream& cursor, const MPEG4VOLHeader* header);
void WriteMPEG4Stuffing(BitStream& cursor);
// A not-coded P-VOP with its start code for a time in units of 1/resolution, into at most 16 bytes.
int32_t WriteMPEG4NotCodedVOP(uint8_t* buffer, int64_t time, int32_t resolution);
// The time of a VOP (bytes after its start code, at most 16 read) in units of 1/resolution.
int64_t ReadMPEG4VOPTime(const uint8_t* bytes, int32_t length, int32_t resolution, int32_t* vopCodingType);
// Overwrites a VOP's increment (bytes after its start code) with time modulo the resolution.
void SetMPEG4VOPTimeIncrement(uint8_t* bytes, int32_t length, int32_t resolution, int64_t time);
// Rewrites the time of the first VOP in a buffer to time modulo the resolution, dropping its
// modulo_time_base bits; false when there is no VOP or it has more than 3 of them.
bool RewriteMPEG4VOPTime(uint8_t* bytes, int32_t length, int32_t resolution, int64_t time);
// The resolution (low 32 bits) and fixed increment (high 32 bits) of a layer (bytes after its start code,
// at most 32 read); fixedIncrement receives the increment, 0 when the rate is not fixed.
uint64_t ParseMPEG4VOLTiming(const uint8_t* bytes, int32_t length, int32_t* fixedIncrement);
bool UpdateMPEG4VOPTiming(MPEG4VideoStreamInfo* info);
// Of d, d + resolution and d - resolution, the one nearest 0.
int64_t NearestWrappedDelta(int64_t delta, int32_t resolution);
int64_t GetMPEG4FramesSinceGOP(const MPEG4VideoStreamInfo* info);
bool IsMPEG4PALLike(const MPEG4VideoStreamInfo* info);
// Nearest fraction with terms up to 255; true when it equals the value exactly.
bool ApproximateRational(double value, int32_t* numerator, int32_t* denominator);
// An "mp4v" image description with esds, pasp, colr, gama and fiel atoms; null without a layer.
// name is a length-prefixed string or null.
ImageDescriptionHandle MakeMPEG4VideoImageDescription(const MPEG4VideoStreamInfo* info, OSType format,
                                                      OSType vendor, ConstStringPtr name);
