/*
 * Declares one record class per descriptor, all derived from TSSectionDescriptor and given the
 * same constructor macro, with decoded values in public members that callers read directly. Flags
 * and narrow bit fields are widened to whole integers, so no caller needs masks. The in-class
 * initialisers supply the zeros that a short payload leaves behind, so a new member needs one too.
 * Variable-length data is a signed count beside a unique_ptr array, and the two must change
 * together.
 */
#pragma once
// The MPEG-2 systems descriptors (tags 0x02 to 0x12): fixed bit layouts, and owned byte runs for
// registration, CA and copyright and the codes of the ISO 639 descriptor. A payload below a class's
// minimum leaves every member zero.

#include "TSTypedDescriptor.h"

#include <cstdint>
#include <memory>

class TSSectionDescriptor_Video_Stream : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Video_Stream);
    // In the standard the fields from profile_and_level_indication on are coded only when
    // MPEG_1_only_flag is 0, so test that flag before taking a zero there as a coded value.
    uint8_t multiple_frame_rate_flag = 0, frame_rate_code = 0, MPEG_1_only_flag = 0, constrained_parameter_flag = 0,
            still_picture_flag = 0, profile_and_level_indication = 0, chroma_format = 0,
            frame_rate_extension_flag = 0;
};

class TSSectionDescriptor_Audio_Stream : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Audio_Stream);
    uint8_t free_format_flag = 0, ID = 0, layer = 0, variable_rate_audio_indicator = 0;
};

class TSSectionDescriptor_Hierarchy : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Hierarchy);
    // Reserved bits get members of their own, kept in payload order between the named fields.
    uint8_t reserved1 = 0, hierarchy_type = 0, reserved2 = 0, hierarchy_layer_index = 0, reserved3 = 0,
            hierarchy_embedded_layer_index = 0, reserved4 = 0, hierarchy_channel = 0;
};

class TSSectionDescriptor_Registration : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Registration);
    uint32_t format_identifier = 0;
    // The array below carries no length, so this count is the bound for every index into it.
    int32_t additional_identification_info_count = 0;
    std::unique_ptr<uint8_t[]> additional_identification_info;
};

class TSSectionDescriptor_Data_Stream_Alignement : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Data_Stream_Alignement);
    uint8_t alignment_type = 0;
};

class TSSectionDescriptor_Target_Background_Grid : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Target_Background_Grid);
    // The coded sizes are 14 bits each, which is why they need 16-bit members.
    uint16_t horizontal_size = 0, vertical_size = 0;
    uint8_t aspect_ratio_information = 0;
};

class TSSectionDescriptor_Video_Window : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Video_Window);
    uint16_t horizontal_offset = 0, vertical_offset = 0;
    uint8_t window_priority = 0;
};

class TSSectionDescriptor_CA : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_CA);
    uint16_t CA_system_ID = 0;
    uint8_t reserved = 0;
    // A PID has 13 bits; the 3 bits above it in the same two bytes belong to reserved.
    uint16_t CA_PID = 0;
    int32_t private_data_count = 0;
    std::unique_ptr<uint8_t[]> private_data_byte;
};

class TSSectionDescriptor_ISO_639_Language : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_ISO_639_Language);
    // Counts whole codes, one uint32_t each, not payload bytes.
    int32_t count = 0;
    std::unique_ptr<uint32_t[]> languages;   // converted to the two-letter form where known
};

class TSSectionDescriptor_System_Clock : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_System_Clock);
    // The standard reads the accuracy pair as integer times ten to the minus exponent, in parts
    // per million: 5 with exponent 1 means 0.5.
    uint8_t external_clock_reference_indicator = 0, reserved1 = 0, clock_accuracy_integer = 0,
            clock_accuracy_exponent = 0, reserved2 = 0;
};

class TSSectionDescriptor_Multiplex_Buffer_Utilization : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Multiplex_Buffer_Utilization);
    // The two offset bounds carry meaning only when this flag is 1.
    uint8_t bound_valid_flag = 0;
    uint16_t LTW_offset_lower_bound = 0;
    uint8_t reserved = 0;
    uint16_t LTW_offset_upper_bound = 0;
};

class TSSectionDescriptor_Copyright : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Copyright);
    uint32_t copyright_identifier = 0;
    int32_t additional_copyright_info_count = 0;
    std::unique_ptr<uint8_t[]> additional_copyright_info;
};

class TSSectionDescriptor_Maximum_Bitrate : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Maximum_Bitrate);
    uint8_t reserved = 0;
    // The coded field is 22 bits wide, too wide for uint16_t.
    uint32_t maximum_bitrate = 0;
};

class TSSectionDescriptor_Private_Data_Indicator : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Private_Data_Indicator);
    uint32_t private_data_indicator = 0;
};

class TSSectionDescriptor_Smoothing_Buffer : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Smoothing_Buffer);
    uint8_t reserved1 = 0;
    uint32_t sb_leak_rate = 0;
    uint8_t reserved2 = 0;
    uint32_t sb_size = 0;
};

class TSSectionDescriptor_STD : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_STD);
    uint8_t reserved = 0, leak_valid_flag = 0;
};

class TSSectionDescriptor_IBP : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_IBP);
    uint8_t closed_gop_flag = 0, identical_gop_flag = 0;
    // Shares two bytes with the two flags above, which leaves it 14 bits.
    uint16_t max_gop_length = 0;
};
