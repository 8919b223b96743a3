/*
 * Reads, writes and patches MPEG-4 Visual headers and turns them into a QuickTime image
 * description. ParseMPEG4VideoConfig walks the start codes and gathers the results in one
 * MPEG4VideoStreamInfo, whose flags tell which headers are filled in. The layer header has to come
 * first: VOP parsing, VOP timing and the image description all refuse to work without its flag.
 * The layer and complexity syntax are each written once as a visitor that serves both reading and
 * writing. The VOP time functions near the end use none of that shared state; they work on raw
 * bytes and take the time resolution as an argument.
 */
#include "MPEG4VideoStreamInfo.h"

#include "foundation/FourCCCase.h"
#include "foundation/SmallFraction.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Entries must be in upper case, because IsMPEG4VisualFourCC converts the code to upper case
// before it searches here.
constexpr uint32_t kVisualFourCCs[] = {
    FourCC("MP4V"), FourCC("DX50"), FourCC("MP4S"), FourCC("DIVX"), FourCC("XVID"), FourCC("3IV2"),
    FourCC("M4S2"), FourCC("RMP4"), FourCC("BLZ0"), FourCC("UMP4"), FourCC("XVIX"), FourCC("DMK2"),
    FourCC("SEDG"), FourCC("DM4V"), FourCC("M4CC"), FourCC("FMP4"), FourCC("WV1F"), FourCC("HDX4"),
    FourCC("SMP4"), FourCC("FVFW"), FourCC("VIDM"), FourCC("DX45"), FourCC("DIVX")};

constexpr int32_t kAuxCompCount[16] = {1, 1, 2, 2, 3, 1, 2, 1, 1, 2, 3, 2, 3, 3, 3, 3};

enum : int32_t { kShapeRectangular = 0, kShapeBinary = 1, kShapeBinaryOnly = 2, kShapeGrayscale = 3 };
enum : int32_t { kSpriteStatic = 1, kSpriteGMC = 2 };
enum : int32_t { kVOPI = 0, kVOPP = 1, kVOPB = 2, kVOPS = 3 };

// Bits of a vop_time_increment: as many as resolution - 1 needs, at least 1.
uint32_t IncrementBits(int32_t resolution)
{
    // For a resolution of 25 the largest increment is 24, and 24 >> 4 is still 1 while 24 >> 5 is
    // 0, so the result is 5 bits. A resolution of 30000 gives 15. Resolutions 0 and 1 leave the
    // loop at once with 1 bit.
    uint32_t bits = 1;
    while (bits < 32 && (int64_t(resolution) - 1) >> bits > 0)
        bits++;
    return bits;
}

// The bit's value is ignored, so a marker that reads 0 does not stop a parse; it just keeps the
// position right.
void Marker(BitStream& r) { r.ReadBit(); }

int32_t Bits(BitStream& r, uint32_t n) { return int32_t(r.ReadBits(n)); }

int32_t AuxCompCount(const MPEG4VOLHeader& h)
{
    // The extension is in the header just for grayscale layers past version 1; other layers count
    // one component. The mask keeps the index inside the 16 entries, also for a header a caller
    // filled in for writing.
    if (h.video_object_layer_shape == kShapeGrayscale && h.video_object_layer_verid != 1)
        return kAuxCompCount[h.video_object_layer_shape_extension & 15];
    return 1;
}

// Ticks for a count of increments at a resolution; at 60 (59.94 Hz material) 3000 becomes 3003.
int64_t IncrementsToTicks(int64_t increments, int32_t resolution)
{
    // A header can carry a resolution of 0, which would divide by zero below.
    if (resolution == 0)
        return 0;
    // At resolution 25 one increment is 3600 ticks. The 59.94 Hz step touches multiples of 3000
    // alone: two increments at 60 give 3000 and become 3003, one gives 1500 and stays. Negative
    // counts keep their sign, as B-VOPs step back in time.
    int64_t ticks = increments * 90000 / resolution;
    if (resolution == 60 && ticks % 3000 == 0)
        ticks = ticks / 3000 * 3003;
    return ticks;
}

// Bit 0 is the top bit of the first byte, the order of the bit stream; bit 10 is byte 1 shifted
// right by 5. SetBit uses the same numbering.
bool GetBit(const uint8_t* bytes, int64_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

void SetBit(uint8_t* bytes, int64_t bit, bool value)
{
    const uint8_t mask = uint8_t(0x80 >> (bit % 8));
    bytes[bit / 8] = uint8_t(value ? bytes[bit / 8] | mask : bytes[bit / 8] & ~mask);
}

}  // namespace

bool IsMPEG4VisualFourCC(uint32_t code)
{
    const uint32_t upper = UpperCaseFourCC(code);
    return std::find(std::begin(kVisualFourCCs), std::end(kVisualFourCCs), upper) != std::end(kVisualFourCCs);
}

bool ParseMPEG4VisualObjectHeader(BitStream& r, MPEG4VisualObjectHeader* h)
{
    *h = MPEG4VisualObjectHeader{};
    // These values stand when the stream leaves the fields out. They must be set before the reads,
    // which overwrite just the fields present.
    h->visual_object_verid = 1;
    h->visual_object_priority = 4;
    h->video_format = 5;
    h->colour_primaries = h->transfer_characteristics = h->matrix_coefficients = 1;
    h->is_visual_object_identifier = Bits(r, 1);
    if (h->is_visual_object_identifier) {
        h->visual_object_verid = Bits(r, 4);
        h->visual_object_priority = Bits(r, 3);
    }
    h->visual_object_type = Bits(r, 4);
    if (h->visual_object_type == 1 || h->visual_object_type == 2) {
        h->video_signal_type = Bits(r, 1);
        if (h->video_signal_type) {
            h->video_format = Bits(r, 3);
            h->video_range = Bits(r, 1);
            h->colour_description = Bits(r, 1);
            if (h->colour_description) {
                h->colour_primaries = Bits(r, 8);
                h->transfer_characteristics = Bits(r, 8);
                h->matrix_coefficients = Bits(r, 8);
            }
        }
    }
    r.AlignToByte(false);
    return true;
}

int32_t WriteMPEG4VisualObjectHeader(BitStream& w, const MPEG4VisualObjectHeader* h)
{
    // The conditions have to mirror ParseMPEG4VisualObjectHeader field by field, or a reader loses
    // its place. The result counts the bytes written, stuffing included.
    const int32_t start = w.GetBytePosition();
    w.WriteBits(1, uint32_t(h->is_visual_object_identifier));
    if (h->is_visual_object_identifier) {
        w.WriteBits(4, uint32_t(h->visual_object_verid));
        w.WriteBits(3, uint32_t(h->visual_object_priority));
    }
    w.WriteBits(4, uint32_t(h->visual_object_type));
    if (h->visual_object_type == 1 || h->visual_object_type == 2) {
        w.WriteBits(1, uint32_t(h->video_signal_type));
        if (h->video_signal_type) {
            w.WriteBits(3, uint32_t(h->video_format));
            w.WriteBits(1, uint32_t(h->video_range));
            w.WriteBits(1, uint32_t(h->colour_description));
            if (h->colour_description) {
                w.WriteBits(8, uint32_t(h->colour_primaries));
                w.WriteBits(8, uint32_t(h->transfer_characteristics));
                w.WriteBits(8, uint32_t(h->matrix_coefficients));
            }
        }
    }
    WriteMPEG4Stuffing(w);
    return w.GetBytePosition() - start;
}

void ReadMPEG4QuantMatrix(BitStream& r, uint8_t* m)
{
    uint8_t last = 0;
    int i = 0;
    for (; i < 64; i++) {
        const uint8_t v = uint8_t(r.ReadBits(8));
        // A zero ends the list early and the last value fills the rest: 8, 17, 0 gives m[0] = 8
        // and 17 in the other 63 places. With all 64 values present no closing zero is read.
        if (v == 0)
            break;
        m[i] = last = v;
    }
    for (; i < 64; i++)
        m[i] = last;
}

void WriteMPEG4QuantMatrix(BitStream& w, const uint8_t* m)
{
    // Writes all 64 values without the short form, so a matrix read from the three bytes 8, 17, 0
    // takes 64 bytes here.
    for (int i = 0; i < 64; i++)
        w.WriteBits(8, m[i]);
}

// One routine for both directions keeps the definition's reader and writer in step.
template <class Field>
void VisitComplexityDefinition(MPEG4ComplexityEstimation* d, Field&& field)
{
    int32_t marker = 1;
    field(2, d->estimation_method);
    // For other methods the layout ends after these two bits. When reading, the remaining fields
    // then keep the zeros they were cleared to.
    if (d->estimation_method != 0 && d->estimation_method != 1)
        return;
    field(1, d->shape_complexity_estimation_disable);
    // The flags are inverted: a group of fields follows when its disable bit is 0.
    if (!d->shape_complexity_estimation_disable) {
        field(1, d->opaque);
        field(1, d->transparent);
        field(1, d->intra_cae);
        field(1, d->inter_cae);
        field(1, d->no_update);
        field(1, d->upsampling);
    }
    field(1, d->texture_complexity_estimation_set_1_disable);
    if (!d->texture_complexity_estimation_set_1_disable) {
        field(1, d->intra_blocks);
        field(1, d->inter_blocks);
        field(1, d->inter4v_blocks);
        field(1, d->not_coded_blocks);
    }
    field(1, marker);
    field(1, d->texture_complexity_estimation_set_2_disable);
    if (!d->texture_complexity_estimation_set_2_disable) {
        field(1, d->dct_coefs);
        field(1, d->dct_lines);
        field(1, d->vlc_symbols);
        field(1, d->vlc_bits);
    }
    field(1, d->motion_compensation_complexity_disable);
    if (!d->motion_compensation_complexity_disable) {
        field(1, d->apm);
        field(1, d->npm);
        field(1, d->interpolate_mc_q);
        field(1, d->forw_back_mc_q);
        field(1, d->halfpel2);
        field(1, d->halfpel4);
    }
    // The field callback takes its value by reference, so a reader has stored the first marker
    // here. It goes back to 1 before the second use.
    marker = 1;
    field(1, marker);
    if (d->estimation_method == 1) {
        field(1, d->version2_complexity_estimation_disable);
        if (!d->version2_complexity_estimation_disable) {
            field(1, d->sadct);
            field(1, d->quarterpel);
        }
    }
}

void ReadMPEG4ComplexityEstimationDefinition(BitStream& r, MPEG4ComplexityEstimation* d)
{
    *d = MPEG4ComplexityEstimation{};
    // The definition was cleared just before, so flags of a disabled group stay 0 and
    // ReadMPEG4VOPComplexityEstimation reads no values for them.
    VisitComplexityDefinition(d, [&](uint32_t n, int32_t& v) { v = Bits(r, n); });
}

void WriteMPEG4ComplexityEstimationDefinition(BitStream& w, const MPEG4ComplexityEstimation* definition)
{
    // The visitor takes a non-const definition, so writing works on a copy and the caller's stays
    // as it is.
    MPEG4ComplexityEstimation d = *definition;
    VisitComplexityDefinition(&d, [&](uint32_t n, int32_t& v) { w.WriteBits(n, uint32_t(v)); });
}

void ReadMPEG4VOPComplexityEstimation(BitStream& r, const MPEG4ComplexityEstimation* d, int32_t type,
                                      int32_t spriteEnable, MPEG4VOPComplexityValues* v)
{
    // Only method 0 puts values into the VOP header here; for other methods the reader does not
    // move.
    if (d->estimation_method != 0)
        return;
    // A value takes bits only when the layer's definition switched it on, and the order of the
    // calls is the bit order. With just opaque and vlc_bits on, an I-VOP takes 8 + 4 = 12 bits.
    // One bit too many or too few would shift every VOP header field read afterwards.
    auto value = [&](int32_t flag, int32_t& out, uint32_t bits = 8) {
        if (flag)
            out = Bits(r, bits);
    };
    auto shape = [&]() {
        value(d->opaque, v->opaque);
        value(d->transparent, v->transparent);
        value(d->intra_cae, v->intra_cae);
        value(d->inter_cae, v->inter_cae);
        value(d->no_update, v->no_update);
        value(d->upsampling, v->upsampling);
    };
    auto texture = [&]() {
        value(d->intra_blocks, v->intra_blocks);
        value(d->not_coded_blocks, v->not_coded_blocks);
        value(d->dct_coefs, v->dct_coefs);
        value(d->dct_lines, v->dct_lines);
        value(d->vlc_symbols, v->vlc_symbols);
        value(d->vlc_bits, v->vlc_bits, 4);
    };
    auto motion = [&](bool interpolate) {
        value(d->inter_blocks, v->inter_blocks);
        value(d->inter4v_blocks, v->inter4v_blocks);
        value(d->apm, v->apm);
        value(d->npm, v->npm);
        value(d->forw_back_mc_q, v->forw_back_mc_q);
        value(d->halfpel2, v->halfpel2);
        value(d->halfpel4, v->halfpel4);
        if (interpolate)
            value(d->interpolate_mc_q, v->interpolate_mc_q);
    };
    switch (type) {
    case kVOPI:
        shape();
        texture();
        value(d->sadct, v->sadct);
        break;
    case kVOPP:
    case kVOPB:
        shape();
        texture();
        motion(type == kVOPB);
        value(d->sadct, v->sadct);
        value(d->quarterpel, v->quarterpel);
        break;
    case kVOPS:
        // Sprite VOPs carry values for static sprites alone; with global motion compensation
        // nothing is read.
        if (spriteEnable == kSpriteStatic) {
            texture();
            motion(true);
        }
        break;
    default:
        break;
    }
}

// The layer syntax in one routine for reading and writing; markers read anything and write 1.
template <class Field, class Matrix, class Complexity>
void VisitVOLHeader(MPEG4VOLHeader* h, Field&& field, Matrix&& matrix, Complexity&& complexity)
{
    // Each condition below tests a field after it has gone through the callback. A reader thus
    // sees the value just read and a writer the one supplied, which makes the order of the
    // statements the syntax itself. mark resets the variable each time because a reader overwrites
    // it.
    int32_t marker = 1;
    auto mark = [&]() {
        marker = 1;
        field(1, marker);
    };
    field(1, h->random_accessible_vol);
    field(8, h->video_object_type_indication);
    field(1, h->is_object_layer_identifier);
    if (h->is_object_layer_identifier) {
        field(4, h->video_object_layer_verid);
        field(3, h->video_object_layer_priority);
    }
    field(4, h->aspect_ratio_info);
    if (h->aspect_ratio_info == 15) {
        field(8, h->par_width);
        field(8, h->par_height);
    }
    field(1, h->vol_control_parameters);
    if (h->vol_control_parameters) {
        field(2, h->chroma_format);
        field(1, h->low_delay);
        field(1, h->vbv_parameters);
        if (h->vbv_parameters) {
            // The struct holds full values while the stream holds units of 400, 2048 and 8, split
            // around marker bits. A bit rate of 40000000 is 100000 units: the high part is 3
            // (98304) and the low part 1696. When reading, these start from zeroed fields and the
            // reads below replace them.
            const uint32_t bitRate = uint32_t(h->bit_rate) / 400, buffer = uint32_t(h->vbv_buffer_size) / 2048,
                           occupancy = uint32_t(h->vbv_occupancy) / 8;
            int32_t rateHigh = int32_t((bitRate >> 15) & 0x7FFF), rateLow = int32_t(bitRate & 0x7FFF);
            int32_t bufferHigh = int32_t((buffer >> 3) & 0x7FFF), bufferLow = int32_t(buffer & 7);
            int32_t occupancyHigh = int32_t((occupancy >> 15) & 0x7FF), occupancyLow = int32_t(occupancy & 0x7FFF);
            field(15, rateHigh);
            mark();
            field(15, rateLow);
            mark();
            field(15, bufferHigh);
            mark();
            field(3, bufferLow);
            field(11, occupancyHigh);
            mark();
            field(15, occupancyLow);
            mark();
            // Puts the halves together again, which is how a reader gets its values: (3 * 32768 +
            // 1696) * 400 = 40000000. A writer changes its own copy here, rounded down to whole
            // units. The arithmetic is unsigned because a 30-bit count times 400 can exceed 32
            // bits.
            h->bit_rate = int32_t((uint32_t(rateHigh) * 32768 + uint32_t(rateLow)) * 400u);
            h->vbv_buffer_size = int32_t((uint32_t(bufferHigh) * 8 + uint32_t(bufferLow)) * 2048u);
            h->vbv_occupancy = int32_t((uint32_t(occupancyHigh) * 32768 + uint32_t(occupancyLow)) * 8u);
        }
    }
    field(2, h->video_object_layer_shape);
    const int32_t shape = h->video_object_layer_shape;
    // Without an object layer identifier a reader assumes version 1. So a header to be written
    // with another verid needs is_object_layer_identifier set, or the extra fields below would be
    // read as something else.
    const bool version1 = h->video_object_layer_verid == 1;
    if (shape == kShapeGrayscale && !version1)
        field(4, h->video_object_layer_shape_extension);
    // This count is not in the stream. It is worked out once the verid, shape and extension are
    // known, and bounds the grayscale matrix loop below.
    h->aux_comp_count = AuxCompCount(*h);
    mark();
    field(16, h->vop_time_increment_resolution);
    mark();
    field(1, h->fixed_vop_rate);
    // The width of the increment depends on the resolution read just before: 5 bits at 25, 15 bits
    // at 30000.
    if (h->fixed_vop_rate)
        field(IncrementBits(h->vop_time_increment_resolution), h->fixed_vop_time_increment);
    // A binary-only layer ends here, so a parsed header keeps zeros in the fields below. That
    // includes complexity_estimation_disable, where 0 would mean a definition is present;
    // ParseMPEG4VOPHeader returns for this shape before it tests that flag.
    if (shape == kShapeBinaryOnly) {
        if (!version1) {
            field(1, h->scalability);
            if (h->scalability) {
                field(4, h->ref_layer_id);
                field(5, h->shape_hor_sampling_factor_n);
                field(5, h->shape_hor_sampling_factor_m);
                field(5, h->shape_vert_sampling_factor_n);
                field(5, h->shape_vert_sampling_factor_m);
            }
        }
        field(1, h->resync_marker_disable);
        return;
    }
    // Other shapes give their size in each VOP, so a parsed layer of such a shape has width and
    // height 0. GetMPEG4VOLPixelAspect allows for that.
    if (shape == kShapeRectangular) {
        mark();
        field(13, h->video_object_layer_width);
        mark();
        field(13, h->video_object_layer_height);
        mark();
    }
    field(1, h->interlaced);
    field(1, h->obmc_disable);
    // Version 1 has a single bit, which can say none or static; global motion compensation needs
    // the two bits of later versions.
    field(version1 ? 1 : 2, h->sprite_enable);
    if (h->sprite_enable == kSpriteStatic || h->sprite_enable == kSpriteGMC) {
        if (h->sprite_enable == kSpriteStatic) {
            field(13, h->sprite_width);
            mark();
            field(13, h->sprite_height);
            mark();
            field(13, h->sprite_left_coordinate);
            mark();
            field(13, h->sprite_top_coordinate);
            mark();
        }
        field(6, h->no_of_sprite_warping_points);
        field(2, h->sprite_warping_accuracy);
        field(1, h->sprite_brightness_change);
        if (h->sprite_enable == kSpriteStatic)
            field(1, h->low_latency_sprite_enable);
    }
    if (!version1 && shape != kShapeRectangular)
        field(1, h->sadct_disable);
    field(1, h->not_8_bit);
    if (h->not_8_bit) {
        field(4, h->quant_precision);
        field(4, h->bits_per_pixel);
    }
    if (shape == kShapeGrayscale) {
        field(1, h->no_gray_quant_update);
        field(1, h->composition_method);
        field(1, h->linear_composition);
    }
    field(1, h->quant_type);
    // A matrix whose load flag is 0 stays all zero after parsing, so test the flag before using
    // its values.
    if (h->quant_type) {
        field(1, h->load_intra_quant_mat);
        if (h->load_intra_quant_mat)
            matrix(h->intra_quant_mat);
        field(1, h->load_nonintra_quant_mat);
        if (h->load_nonintra_quant_mat)
            matrix(h->nonintra_quant_mat);
        if (shape == kShapeGrayscale) {
            for (int i = 0; i < h->aux_comp_count && i < 3; i++) {
                field(1, h->load_intra_quant_mat_grayscale[i]);
                if (h->load_intra_quant_mat_grayscale[i])
                    matrix(h->intra_quant_mat_grayscale[i]);
                field(1, h->load_nonintra_quant_mat_grayscale[i]);
                if (h->load_nonintra_quant_mat_grayscale[i])
                    matrix(h->nonintra_quant_mat_grayscale[i]);
            }
        }
    }
    if (!version1)
        field(1, h->quarter_sample);
    field(1, h->complexity_estimation_disable);
    // The flag is inverted: 0 means that a definition follows.
    if (!h->complexity_estimation_disable)
        complexity(&h->complexity);
    field(1, h->resync_marker_disable);
    field(1, h->data_partitioned);
    if (h->data_partitioned)
        field(1, h->reversible_vlc);
    if (!version1) {
        field(1, h->newpred_enable);
        if (h->newpred_enable) {
            field(2, h->requested_upstream_message_type);
            field(1, h->newpred_segment_type);
        }
        field(1, h->reduced_resolution_vop_enable);
    }
    field(1, h->scalability);
    if (h->scalability) {
        field(1, h->hierarchy_type);
        field(4, h->ref_layer_id);
        field(1, h->ref_layer_sampling_direc);
        field(5, h->hor_sampling_factor_n);
        field(5, h->hor_sampling_factor_m);
        field(5, h->vert_sampling_factor_n);
        field(5, h->vert_sampling_factor_m);
        field(1, h->enhancement_type);
        if (shape == kShapeBinary && h->hierarchy_type == 0) {
            field(1, h->use_ref_shape);
            field(1, h->use_ref_texture);
            field(5, h->shape_hor_sampling_factor_n);
            field(5, h->shape_hor_sampling_factor_m);
            field(5, h->shape_vert_sampling_factor_n);
            field(5, h->shape_vert_sampling_factor_m);
        }
    }
}

bool ParseMPEG4VOLHeader(BitStream& r, MPEG4VOLHeader* h)
{
    std::memset(h, 0, sizeof *h);
    // Both defaults must be in place before the visit. The version decides which fields exist even
    // when the header has no identifier to state it.
    h->video_object_layer_verid = 1;
    h->video_object_layer_priority = 4;
    VisitVOLHeader(
        h, [&](uint32_t n, int32_t& v) { v = Bits(r, n); }, [&](uint8_t* m) { ReadMPEG4QuantMatrix(r, m); },
        [&](MPEG4ComplexityEstimation* d) { ReadMPEG4ComplexityEstimationDefinition(r, d); });
    r.AlignToByte(false);
    return true;
}

int32_t WriteMPEG4VOLHeader(BitStream& w, const MPEG4VOLHeader* header)
{
    const int32_t start = w.GetBytePosition();
    // The visitor stores into the header even when writing (the component count and the rounded
    // buffer values), so it gets a copy.
    MPEG4VOLHeader h = *header;
    VisitVOLHeader(
        &h, [&](uint32_t n, int32_t& v) { w.WriteBits(n, uint32_t(v)); },
        [&](uint8_t* m) { WriteMPEG4QuantMatrix(w, m); },
        [&](MPEG4ComplexityEstimation* d) { WriteMPEG4ComplexityEstimationDefinition(w, d); });
    WriteMPEG4Stuffing(w);
    return w.GetBytePosition() - start;
}

void WriteMPEG4Stuffing(BitStream& w)
{
    // Writes a 0 and then ones up to the byte boundary. At bit offset 3 that is 01111, at offset 7
    // a single 0. On a boundary it still writes, adding a whole 0x7F byte.
    const int32_t k = w.GetBitOffset();
    w.WriteBits(uint32_t(8 - k), 0x7Fu >> k);
}

double GetMPEG4VOLPixelAspect(const MPEG4VOLHeader* h)
{
    // The aspect here is pixel height over pixel width. A 4:3 picture of 720x576 gives 0.75 * 720
    // / 576 = 0.9375, and a 16:9 one 0.703.
    const double w = h->video_object_layer_width, ht = h->video_object_layer_height;
    // A layer without a height has no picture ratio to take the aspect from.
    const double a43 = ht > 0 ? 0.75 * w / ht : 1.0, a169 = ht > 0 ? 0.5625 * w / ht : 1.0;
    switch (h->aspect_ratio_info) {
    case 2:
    case 3:
        return a43;
    case 4:
    case 5:
        return a169;
    case 15: {
        if (h->par_width == 0)
            return 1.0;
        // A stored ratio close to one that makes the picture exactly 4:3 or 16:9 is replaced by
        // it. At 704x576 the 4:3 value is 0.9167, so 59:54 (0.9153) becomes 0.9167. At 720x576 a
        // ratio of 12:11 (0.9167) is 0.0208 away from 0.9375 and stays as stored.
        const double c = double(h->par_height) / h->par_width;
        if (std::fabs(c - a43) <= 0.02)
            return a43;
        if (std::fabs(c - a169) <= 0.02)
            return a169;
        return c;
    }
    default:
        return 1.0;
    }
}

int32_t ReadMPEG4DescriptorLength(const uint8_t* bytes, int32_t count, int32_t* bytesUsed)
{
    *bytesUsed = 0;
    if (count <= 0)
        return -1;
    // Each byte carries seven bits, and its top bit says that another follows: 81 05 is 1 * 128 +
    // 5 = 133 with two bytes used. If the data or the four-byte limit ends while the top bit is
    // still set, the result is -1 and bytesUsed counts the bytes looked at.
    const int32_t n = std::min(count, 4);
    int32_t size = 0;
    for (int32_t i = 0; i < n; i++) {
        size = (size << 7) | (bytes[i] & 0x7F);
        *bytesUsed = i + 1;
        if (!(bytes[i] & 0x80))
            return size;
    }
    return -1;
}

uint32_t MakeMPEG4DescriptorLength(uint32_t size)
{
    // Uses the four-byte form even for small sizes, so a caller can reserve four bytes and fill
    // them in later without moving data. 133 becomes 80 80 81 05. Sizes need to stay below 2^28,
    // as higher bits are dropped.
    return (0x80u | ((size >> 21) & 0x7F)) << 24 | (0x80u | ((size >> 14) & 0x7F)) << 16 |
           (0x80u | ((size >> 7) & 0x7F)) << 8 | (size & 0x7F);
}

bool ParseMPEG4GOVHeader(BitStream& r, MPEG4GOVHeader* h)
{
    h->time_code_hours = Bits(r, 5);
    h->time_code_minutes = Bits(r, 6);
    Marker(r);
    h->time_code_seconds = Bits(r, 6);
    h->closed_gov = Bits(r, 1);
    h->broken_link = Bits(r, 1);
    r.AlignToByte(false);
    return true;
}

bool ParseMPEG4VOPHeader(BitStream& r, MPEG4VideoStreamInfo* info)
{
    // The width of the time increment and the presence of many later fields follow from the layer,
    // so nothing can be read before it is known.
    if (!(info->flags & kMPEG4FoundLayer))
        return false;
    const MPEG4VOLHeader& l = info->layer;
    MPEG4VOPHeader& v = info->vop;
    v = MPEG4VOPHeader{};
    v.vop_coding_type = Bits(r, 2);
    // Counts the one-bits up to the closing 0, one for each whole second. The test for bits left
    // ends the loop when the data runs out.
    while (r.GetBitsLeft() > 0 && r.ReadBit())
        v.modulo_time_base++;
    Marker(r);
    const uint32_t bits = IncrementBits(l.vop_time_increment_resolution);
    v.vop_time_increment = Bits(r, bits);
    Marker(r);
    v.vop_coded = Bits(r, 1);
    // A VOP that is not coded ends here. That is a successful parse with the remaining fields at
    // zero, but UpdateMPEG4VOPTiming will not count it.
    if (!v.vop_coded)
        return true;
    const int32_t shape = l.video_object_layer_shape;
    if (l.newpred_enable) {
        // The id is three bits wider than the increment, up to 15: at resolution 25 it has 8 bits,
        // at 30000 it has 15 and not 18.
        const uint32_t idBits = std::min(bits + 3, 15u);
        v.vop_id = Bits(r, idBits);
        v.vop_id_for_prediction_indication = Bits(r, 1);
        if (v.vop_id_for_prediction_indication) {
            v.vop_id_for_prediction = Bits(r, idBits);
            Marker(r);
        }
    }
    if (shape != kShapeBinaryOnly &&
        (v.vop_coding_type == kVOPP || (v.vop_coding_type == kVOPS && l.sprite_enable == kSpriteGMC)))
        v.vop_rounding_type = Bits(r, 1);
    if (l.reduced_resolution_vop_enable && shape == kShapeRectangular &&
        (v.vop_coding_type == kVOPP || v.vop_coding_type == kVOPI))
        v.vop_reduced_resolution = Bits(r, 1);
    if (shape != kShapeRectangular) {
        // The I-VOP of a static sprite has no size or position of its own.
        if (!(l.sprite_enable == kSpriteStatic && v.vop_coding_type == kVOPI)) {
            v.vop_width = Bits(r, 13);
            Marker(r);
            v.vop_height = Bits(r, 13);
            Marker(r);
            v.vop_horizontal_mc_spatial_ref = Bits(r, 13);
            Marker(r);
            v.vop_vertical_mc_spatial_ref = Bits(r, 13);
            Marker(r);
        }
        if (shape != kShapeBinaryOnly && l.scalability && l.enhancement_type)
            v.background_composition = Bits(r, 1);
        v.change_conv_ratio_disable = Bits(r, 1);
        v.vop_constant_alpha = Bits(r, 1);
        if (v.vop_constant_alpha)
            v.vop_constant_alpha_value = Bits(r, 8);
    }
    if (shape == kShapeBinaryOnly)
        return true;
    // These values stand between the shape fields and intra_dc_vlc_thr, so they have to be read
    // even if nobody wants them.
    if (!l.complexity_estimation_disable)
        ReadMPEG4VOPComplexityEstimation(r, &l.complexity, v.vop_coding_type, l.sprite_enable, &v.complexity);
    v.intra_dc_vlc_thr = Bits(r, 3);
    if (l.interlaced) {
        v.top_field_first = Bits(r, 1);
        v.alternate_vertical_scan_flag = Bits(r, 1);
    }
    return true;
}

int64_t NearestWrappedDelta(int64_t d, int32_t resolution)
{
    // Increments start again at 0 each second, so the difference is also tried one second up and
    // down and the smallest step wins. At resolution 30, going from 29 to 0 gives -29, then 1.
    // Going from 1 to 29 gives 28, then -2, a step back. A step therefore has to be shorter than
    // half a second to be recognised.
    int64_t best = d;
    for (int64_t candidate : {d + resolution, d - resolution})
        if (std::llabs(candidate) < std::llabs(best))
            best = candidate;
    return best;
}

bool IsMPEG4PALLike(const MPEG4VideoStreamInfo* info)
{
    if (info->flags & kMPEG4FoundLayer) {
        const MPEG4VOLHeader& l = info->layer;
        switch (l.aspect_ratio_info) {
        case 2:
        case 4:
            return true;
        case 3:
        case 5:
            return false;
        case 15:
            // Pixels wider than high, such as 12:11, count as PAL, and narrower ones, such as
            // 10:11, do not. Square pixels decide nothing and leave the answer to the visual
            // object header.
            if (l.par_width != l.par_height)
                return l.par_width > l.par_height;
            break;
        default:
            break;
        }
    }
    const MPEG4VisualObjectHeader& vo = info->visualObject;
    return (info->flags & kMPEG4FoundVisualObject) && vo.video_signal_type &&
           (vo.video_format == 1 || vo.video_format == 3);
}

bool UpdateMPEG4VOPTiming(MPEG4VideoStreamInfo* info)
{
    if ((info->flags & (kMPEG4FoundLayer | kMPEG4FoundVOP)) != (kMPEG4FoundLayer | kMPEG4FoundVOP) ||
        !info->vop.vop_coded)
        return false;
    // Call this once for each parsed VOP, in stream order. totalTime follows the presentation time
    // of the latest VOP relative to the first, in 90000ths of a second, so it goes back for
    // B-VOPs. At resolution 25, increments 0, 3, 1, 2 move it to 0, 10800, 3600 and 7200.
    const int32_t R = info->layer.vop_time_increment_resolution;
    int32_t* recent = info->recentIncrements;
    // -1 marks an empty slot. Without it the first VOP would be measured against a previous
    // increment of 0 that never existed.
    if (info->vopCount == 0)
        recent[0] = recent[1] = recent[2] = recent[3] = -1;
    // The newest increment is at index 0, so four VOPs, or three steps, are remembered.
    std::memmove(recent + 1, recent, 3 * sizeof *recent);
    recent[0] = info->vop.vop_time_increment;
    bool frameKnown = info->layer.fixed_vop_rate != 0;
    int64_t F = frameKnown ? info->layer.fixed_vop_time_increment : 0;
    bool deltaKnown = false;
    int64_t delta = 0;
    if (recent[1] != -1) {
        deltaKnown = true;
        delta = NearestWrappedDelta(int64_t(recent[0]) - recent[1], R);
        if (!frameKnown) {
            F = std::llabs(delta);
            // Without a fixed rate the smallest recent step is taken as the frame length. After
            // increments 0, 3, 1, 2 the steps are 1, 2 and 3, which gives 1 even though the P-VOP
            // jumped by three frames.
            for (int i = 1; i < 3 && recent[i + 1] != -1; i++)
                F = std::min<int64_t>(F, std::llabs(NearestWrappedDelta(int64_t(recent[i]) - recent[i + 1], R)));
            frameKnown = true;
        } else if (F != 0 && delta % F != 0) {
            // An increment may have lost its top bit: try each with bit 15 set against its predecessor.
            for (int i = 0; i < 3 && recent[i + 1] != -1; i++) {
                const int64_t d = NearestWrappedDelta(int64_t(recent[i] | 0x8000) - recent[i + 1], R);
                delta = d;
                if (d % F == 0) {
                    // The repaired increment is stored back so that the next call measures from
                    // it.
                    recent[i] |= 0x8000;
                    break;
                }
            }
        }
    }
    // Reached by the first VOP of a layer without a fixed rate, when there is no step to measure.
    // Resolution 30000 gives 1001 when not PAL-like. Small resolutions can give 0, which
    // GetMPEG4FramesSinceGOP guards against.
    if (!frameKnown)
        F = IsMPEG4PALLike(info) ? R / 25 : int64_t(R) * 3003 / 90000;
    if (deltaKnown && R != 0)
        info->totalTime += IncrementsToTicks(delta, R);
    if (R != 0)
        info->frameDuration = int32_t(IncrementsToTicks(F, R));
    switch (info->vop.vop_coding_type) {
    case kVOPI:
        info->gopStartTime = info->totalTime;
        // In an open group the B-VOPs that follow the I-VOP in the stream are shown before it, so
        // the group starts earlier by the longest B run seen so far. With two B-VOPs of 3600 ticks
        // and the I-VOP at 36000, the start is 28800. closed_gov comes from the latest GOV header,
        // which has to be parsed before this VOP.
        if (info->vopCount > 0 && !info->gov.closed_gov)
            info->gopStartTime -= int64_t(info->frameDuration) * info->maxBRun;
        info->bRun = 0;
        break;
    case kVOPB:
        info->bRun++;
        break;
    default:
        info->bRun = 0;
        break;
    }
    info->maxBRun = std::max(info->maxBRun, info->bRun);
    info->vopCount++;
    return true;
}

int64_t GetMPEG4FramesSinceGOP(const MPEG4VideoStreamInfo* info)
{
    if ((info->flags & (kMPEG4FoundLayer | kMPEG4FoundVOP)) != (kMPEG4FoundLayer | kMPEG4FoundVOP) ||
        info->frameDuration <= 0)
        return 0;
    // Counts whole frames from the start of the group. For an open group's I-VOP at 36000 with the
    // start at 28800 and 3600 ticks a frame, the result is 2.
    return (info->totalTime - info->gopStartTime) / info->frameDuration;
}

int32_t ParseMPEG4VideoConfig(const uint8_t* bytes, int32_t length, MPEG4VideoStreamInfo* info)
{
    // info is not cleared here, so flags and timing carry over from one call to the next. The
    // caller has to initialise it before the first.
    BitStream r(bytes, length);
    while (r.FindStartCode(length - 4)) {
        const uint32_t code = r.ReadUInt32();
        const int32_t left = length - r.GetBytePosition();
        if (left < 4)
            break;
        if (code == 0x00000100) {
            if (left < 128)
                break;
            const uint32_t next = r.PeekBits(32);
            // The layer start code has to follow the video object code directly. Its low four bits
            // are the layer number, so 0x00000123 gives layerId 3.
            if ((next & 0xFFFFFFF0u) == 0x00000120) {
                r.ReadUInt32();
                info->layerId = int32_t(next & 15);
                info->shortVideoHeader = 0;
                if (ParseMPEG4VOLHeader(r, &info->layer)) {
                    info->flags |= kMPEG4FoundLayer;
                    info->pixelAspect = GetMPEG4VOLPixelAspect(&info->layer);
                }
            } else if (r.PeekBits(22) == 0x20) {
                info->shortVideoHeader = 1;
            }
        } else if (code == 0x000001B0) {
            info->profileAndLevel = r.ReadUInt8();
            info->flags |= kMPEG4FoundSequence;
        } else if (code == 0x000001B3) {
            if (ParseMPEG4GOVHeader(r, &info->gov))
                info->flags |= kMPEG4FoundGOV;
        } else if (code == 0x000001B5) {
            if (left < 32)
                break;
            if (ParseMPEG4VisualObjectHeader(r, &info->visualObject))
                info->flags |= kMPEG4FoundVisualObject;
        } else if (code == 0x000001B6 && (info->flags & kMPEG4FoundLayer)) {
            if (left < 8)
                break;
            if (ParseMPEG4VOPHeader(r, info)) {
                info->flags |= kMPEG4FoundVOP;
                (void)UpdateMPEG4VOPTiming(info);   // false for a not-coded VOP, which adds no time
            }
        }
    }
    // Stays the result unless this call or an earlier one on the same info found a layer header.
    int32_t result = -208;
    if (info->flags & kMPEG4FoundLayer) {
        // With a layer present, the missing headers are filled in and their flags set. From here
        // on these flags mean that the fields are usable, not that the stream contained the
        // header.
        if (!(info->flags & kMPEG4FoundSequence)) {
            info->profileAndLevel = info->layer.interlaced ? 0xF5 : 0xF3;
            info->flags |= kMPEG4FoundSequence;
        }
        if (!(info->flags & kMPEG4FoundVisualObject)) {
            MPEG4VisualObjectHeader& vo = info->visualObject;
            vo = MPEG4VisualObjectHeader{};
            vo.visual_object_verid = 1;
            vo.visual_object_priority = 4;
            vo.visual_object_type = 1;
            vo.video_signal_type = 1;
            vo.video_format = 5;
            vo.colour_description = 1;
            vo.colour_primaries = vo.transfer_characteristics = vo.matrix_coefficients = 1;
            info->flags |= kMPEG4FoundVisualObject;
        }
        result = 0;
    }
    // Zero means that no layer has set the aspect; later code then sees square pixels.
    if (info->pixelAspect == 0)
        info->pixelAspect = 1.0;
    return result;
}

int32_t WriteMPEG4NotCodedVOP(uint8_t* buffer, int64_t time, int32_t resolution)
{
    if (resolution <= 0 || time < 0)
        return 0;
    // The buffer needs room for 16 bytes. For time 70 at resolution 30 the output is 00 00 01 B6
    // 75 53 7F: type P, two one-bits for two seconds, the closing 0, a marker, 10 in five bits, a
    // marker, and a 0 for not coded.
    BitStream w(buffer, 0, 16);
    w.WriteUInt32(0x000001B6);
    w.WriteBits(2, 1);
    // Ones past the 16 bytes would be dropped anyway; stop there.
    for (int64_t i = 0; i < time / resolution && w.GetBytePosition() < 16; i++)
        w.WriteBit(1);
    w.WriteBit(0);
    w.WriteBit(1);
    w.WriteBits(IncrementBits(resolution), uint32_t(time % resolution));
    w.WriteBit(1);
    w.WriteBit(0);
    WriteMPEG4Stuffing(w);
    // The first stuffing ended on a byte boundary, so this one adds a full 0x7F byte.
    WriteMPEG4Stuffing(w);
    return w.GetBytePosition();
}

int64_t ReadMPEG4VOPTime(const uint8_t* bytes, int32_t length, int32_t resolution, int32_t* vopCodingType)
{
    // The bytes start right after the VOP start code. The result is in increments, the inverse of
    // what WriteMPEG4NotCodedVOP stores: two one-bits and increment 10 at resolution 30 give 10 +
    // 30 * 2 = 70.
    BitStream r(bytes, std::min(length, 16));
    *vopCodingType = Bits(r, 2);
    int64_t seconds = 0;
    while (r.GetBitsLeft() > 0 && r.ReadBit())
        seconds++;
    Marker(r);
    const int64_t increment = r.ReadBits(IncrementBits(resolution));
    return increment + int64_t(resolution) * seconds;
}

void SetMPEG4VOPTimeIncrement(uint8_t* bytes, int32_t length, int32_t resolution, int64_t time)
{
    if (resolution <= 0 || time < 0)
        return;
    BitStream r(bytes, std::min(length, 16));
    r.ReadBits(2);
    // Steps over the one-bits and the 0 that closes them.
    while (r.GetBitsLeft() > 0 && r.ReadBit()) {
    }
    Marker(r);
    // Overwrites the increment at the position the reads have reached. The one-bits stay as they
    // were, so time 70 at resolution 30 stores 10 and leaves the seconds alone.
    r.WriteBits(IncrementBits(resolution), uint32_t(time % resolution));
}

bool RewriteMPEG4VOPTime(uint8_t* bytes, int32_t length, int32_t resolution, int64_t time)
{
    if (resolution <= 0 || time < 0)
        return false;
    int32_t at = -1;
    // Finds the first VOP start code itself, unlike the two functions above. The bound leaves four
    // bytes after the code for the word read below.
    for (int32_t p = 0; int64_t(p) + 8 <= length; p++) {
        if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1 && bytes[p + 3] == 0xB6) {
            at = p + 4;
            break;
        }
    }
    if (at < 0)
        return false;
    const uint32_t word = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
                          bytes[at + 3];
    int32_t ones = 0;
    // The top two bits of the word are the coding type, so the one-bits start at bit 29. With more
    // than three of them the function gives up before changing a byte.
    while (ones < 30 && ((word >> (29 - ones)) & 1))
        ones++;
    if (ones > 3)
        return false;
    BitStream w(bytes, length);
    // The increment follows two type bits, the one-bits, their closing 0 and a marker. With two
    // one-bits that is bit 6 after the start code.
    w.SetBytePosition(at + (ones + 4) / 8);
    w.SetBitOffset((ones + 4) % 8);
    w.WriteBits(IncrementBits(resolution), uint32_t(time % resolution));
    if (ones > 0) {
        // Pull everything after the type j bits towards the start, dropping the one-bits.
        const int64_t total = int64_t(length) * 8, from = int64_t(at) * 8 + 2;
        // Each bit takes the value found ones places further on, and going forward reads that
        // value before it is overwritten. The new increment moves along with the rest. The length
        // stays the same, zeros fill the end, and the whole seconds of time are not stored.
        for (int64_t bit = from; bit < total; bit++)
            SetBit(bytes, bit, bit + ones < total && GetBit(bytes, bit + ones));
    }
    return true;
}

uint64_t ParseMPEG4VOLTiming(const uint8_t* bytes, int32_t length, int32_t* fixedIncrement)
{
    // A short walk through the layer header, from just after its start code to the fixed
    // increment. The skipped widths have to match the start of VisitVOLHeader.
    BitStream r(bytes, std::min(length, 32));
    r.ReadBits(1 + 8);
    int32_t verid = 1;
    if (r.ReadBit()) {
        verid = Bits(r, 4);
        r.ReadBits(3);
    }
    if (r.ReadBits(4) == 15)
        r.ReadBits(16);
    if (r.ReadBit()) {
        r.ReadBits(3);
        if (r.ReadBit()) {
            // The buffer fields and their markers take 15+1+15+1+15+1+3+11+1+15+1 = 79 bits,
            // skipped as 32 + 32 + 15.
            r.ReadBits(32);
            r.ReadBits(32);
            r.ReadBits(15);
        }
    }
    if (r.ReadBits(2) == kShapeGrayscale && verid != 1)
        r.ReadBits(4);
    Marker(r);
    const int32_t resolution = Bits(r, 16);
    Marker(r);
    int32_t fixed = 0;
    if (r.ReadBit())
        fixed = Bits(r, IncrementBits(resolution));
    *fixedIncrement = fixed;
    // The resolution is in the low half and the fixed increment, 0 if there is none, in the high
    // half. Resolution 25 with increment 1 gives 0x0000000100000019.
    return uint64_t(uint32_t(resolution)) | uint64_t(uint32_t(fixed)) << 32;
}

bool ApproximateRational(double value, int32_t* numerator, int32_t* denominator)
{
    return ApproximateSmallFraction(value, numerator, denominator);
}

ImageDescriptionHandle MakeMPEG4VideoImageDescription(const MPEG4VideoStreamInfo* info, OSType format,
                                                      OSType vendor, ConstStringPtr name)
{
    if (!(info->flags & kMPEG4FoundLayer))
        return nullptr;
    // The descriptors are nested, and a length is known only after its contents are written. Four
    // bytes are reserved for each length and patched afterwards, which works because
    // MakeMPEG4DescriptorLength fills exactly four.
    uint8_t esds[1024] = {};
    BitStream w(esds, 0, sizeof esds);
    w.WriteUInt32(0);   // size, patched below
    w.WriteUInt32(FourCC("esds"));
    w.WriteUInt32(0);   // version and flags
    w.WriteUInt8(3);   // ES_Descriptor
    const int32_t esLength = w.GetBytePosition();
    w.WriteUInt32(0);
    w.WriteUInt16(0);   // ES_ID
    w.WriteUInt8(0x1F);   // no dependence, URL or OCR; priority 31
    w.WriteUInt8(4);   // DecoderConfigDescriptor
    const int32_t configLength = w.GetBytePosition();
    w.WriteUInt32(0);
    w.WriteUInt8(0x20);   // MPEG-4 Visual
    w.WriteUInt8(4 << 2 | 0 << 1 | 1);   // visual stream, not upstream, reserved 1
    w.WriteUInt24(0);   // bufferSizeDB
    w.WriteUInt32(0);   // maxBitrate
    w.WriteUInt32(0);   // avgBitrate
    w.WriteUInt8(5);   // DecoderSpecificInfo
    const int32_t specificLength = w.GetBytePosition();
    w.WriteUInt32(0);
    w.WriteUInt32(0x000001B0);
    w.WriteUInt8(0xF3);
    w.WriteUInt32(0x000001B5);
    WriteMPEG4VisualObjectHeader(w, &info->visualObject);
    w.WriteUInt32(0x00000100);
    w.WriteUInt32(0x00000120);
    WriteMPEG4VOLHeader(w, &info->layer);
    const int32_t specificEnd = w.GetBytePosition();
    // Both descriptors end at the same place. Each length leaves out its own four bytes, hence the
    // - 4.
    StoreBE32(esds + specificLength, MakeMPEG4DescriptorLength(uint32_t(specificEnd - specificLength - 4)));
    StoreBE32(esds + configLength, MakeMPEG4DescriptorLength(uint32_t(specificEnd - configLength - 4)));
    w.WriteUInt8(6);   // SLConfigDescriptor
    w.WriteUInt32(MakeMPEG4DescriptorLength(1));
    w.WriteUInt8(2);   // predefined: MP4 file
    const int32_t esdsSize = w.GetBytePosition();
    // An exact fit is refused as well, because a position at the end cannot be told from data that
    // was cut off there.
    if (esdsSize >= int32_t(sizeof esds))
        return nullptr;   // the headers did not fit the atom's buffer
    StoreBE32(esds + esLength, MakeMPEG4DescriptorLength(uint32_t(esdsSize - esLength - 4)));
    StoreBE32(esds, uint32_t(esdsSize));

    std::vector<uint8_t> atoms(esds, esds + esdsSize);
    // Appends one atom; the stored size includes the 8 header bytes, so a two-byte body gives 10.
    auto atom = [&](const char (&type)[5], std::initializer_list<uint8_t> body) {
        const size_t at = atoms.size();
        atoms.resize(at + 8);
        StoreBE32(&atoms[at], uint32_t(8 + body.size()));
        StoreBE32(&atoms[at + 4], FourCC(type));
        atoms.insert(atoms.end(), body);
    };
    if (info->pixelAspect > 0 && info->pixelAspect != 1) {
        int32_t n = 1, d = 1;
        (void)ApproximateRational(info->pixelAspect, &n, &d);   // the nearest fraction serves when inexact
        // The horizontal spacing goes first. pixelAspect is height over width, so the denominator
        // is the horizontal part: 15/16 is stored as 16, then 15.
        atom("pasp", {uint8_t(uint32_t(d) >> 24), uint8_t(uint32_t(d) >> 16), uint8_t(uint32_t(d) >> 8), uint8_t(d),
                      uint8_t(uint32_t(n) >> 24), uint8_t(uint32_t(n) >> 16), uint8_t(uint32_t(n) >> 8), uint8_t(n)});
    }
    int32_t primaries = 6, transfer = 1, matrix = 6;
    const MPEG4VOLHeader& layer = info->layer;
    // The stream's own description wins. Without one the picture size decides: 720x576 and smaller
    // keep 6, 1, 6, while 1920x1080 gets 1, 1, 1.
    if (info->visualObject.colour_description) {
        primaries = info->visualObject.colour_primaries;
        transfer = info->visualObject.transfer_characteristics;
        matrix = info->visualObject.matrix_coefficients;
    } else if (layer.video_object_layer_width > 720 || layer.video_object_layer_height > 576) {
        primaries = transfer = matrix = 1;
    }
    atom("colr", {'n', 'c', 'l', 'c', uint8_t(primaries >> 8), uint8_t(primaries), uint8_t(transfer >> 8),
                  uint8_t(transfer), uint8_t(matrix >> 8), uint8_t(matrix)});
    atom("gama", {0x00, 0x02, 0x33, 0x33});   // 2.2 in 16.16
    if (layer.interlaced) {
        // The field order counts only if the latest VOP was coded, because otherwise
        // top_field_first is just a cleared field.
        const bool bottomFirst = (info->flags & kMPEG4FoundVOP) && info->vop.vop_coded && !info->vop.top_field_first;
        atom("fiel", {2, uint8_t(bottomFirst ? 6 : 1)});
    }

    // The atoms follow the fixed structure directly, and idSize has to cover both.
    const Size total = Size(sizeof(ImageDescription) + atoms.size());
    Handle h = NewHandleClear(total);
    if (!h)
        return nullptr;
    ImageDescription d{};
    d.idSize = SInt32(total);
    d.cType = format;
    d.dataRefIndex = 1;
    d.vendor = SInt32(vendor);
    d.width = SInt16(layer.video_object_layer_width);
    d.height = SInt16(layer.video_object_layer_height);
    d.hRes = d.vRes = 72 << 16;
    d.frameCount = 1;
    if (name) {
        // A Pascal string: the first byte is the length. Names are cut to the 31 characters that
        // fit after the length byte.
        const size_t length = std::min<size_t>(name[0], 31);
        d.name[0] = uint8_t(length);
        std::memcpy(d.name + 1, name + 1, length);
    }
    d.depth = 24;
    d.clutID = -1;
    std::memcpy(*h, &d, sizeof d);
    std::memcpy(*h + sizeof d, atoms.data(), atoms.size());
    // The handle now belongs to the caller, who releases it with DisposeHandle.
    return reinterpret_cast<ImageDescriptionHandle>(h);
}
