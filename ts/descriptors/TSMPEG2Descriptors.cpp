/*
 * Decodes the MPEG-2 systems descriptors into fields and writes those fields out as debug lines.
 * Each constructor first checks that the payload holds the whole fixed part and returns with the
 * fields at their initial values if it does not. It then reads the bit fields in transmission
 * order, reserved bits included, because skipping one would shift everything after it. Trailing
 * bytes of variable length are copied raw from just behind the fixed part. FillDebugEntry uses the
 * stored fields, except for the language descriptor, which goes back to the payload.
 */
#include "TSMPEG2Descriptors.h"

#include "TSDescriptorSupport.h"

#include "qtutils/support/UQTUtilsLanguage.h"

namespace {
// Reads n bits and narrows them to the field's type. Nothing checks the width, so n must not
// exceed the bits of T: 14 bits read as uint8_t would lose the upper six.
template <class T> T Bits(BitStream& r, uint32_t n) { return T(r.ReadBits(n)); }
}   // namespace

// Writes the constructor head, so each use is followed directly by a body in braces. In there
// this->length is the base member, whereas a bare length would be the unsigned parameter.
#define TS_BASE(Class)                                                                                          \
    Class::Class(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes) \
        : TSSectionDescriptor(environment, tag, length, bytes)

// ---- Video stream

TS_BASE(TSSectionDescriptor_Video_Stream)
{
    if (this->length < 1)
        return;
    BitStream r(data, this->length);
    multiple_frame_rate_flag = Bits<uint8_t>(r, 1);
    // The first byte holds five fields: 0x1A gives a frame_rate_code of 3 and sets
    // constrained_parameter_flag, with the other flags 0.
    frame_rate_code = Bits<uint8_t>(r, 4);
    MPEG_1_only_flag = Bits<uint8_t>(r, 1);
    constrained_parameter_flag = Bits<uint8_t>(r, 1);
    still_picture_flag = Bits<uint8_t>(r, 1);
    // The extension needs 8 + 2 + 1 = 11 bits, hence more than 10. Payloads come in whole bytes,
    // so in practice the length must be at least 3; the last five bits are left unread.
    if (MPEG_1_only_flag == 0 && r.GetBitsLeft() > 10) {
        profile_and_level_indication = Bits<uint8_t>(r, 8);
        chroma_format = Bits<uint8_t>(r, 2);
        frame_rate_extension_flag = Bits<uint8_t>(r, 1);
    }
}
TSSectionDescriptor_Video_Stream::~TSSectionDescriptor_Video_Stream() = default;
void TSSectionDescriptor_Video_Stream::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "multiple_frame_rate_flag", kTSDebugDecimal, multiple_frame_rate_flag);
    TSAddValue(entry, "frame_rate_code", kTSDebugHex, frame_rate_code);
    TSAddValue(entry, "MPEG_1_only_flag", kTSDebugDecimal, MPEG_1_only_flag);
    TSAddValue(entry, "constarint_parameter_flag", kTSDebugDecimal, constrained_parameter_flag);
    TSAddValue(entry, "still_picture_flag", kTSDebugDecimal, still_picture_flag);
    // This tests the flag alone, not the length. A payload too short for the extension still gets
    // these three lines, with the initial values.
    if (MPEG_1_only_flag == 0) {
        TSAddValue(entry, "profile_and_level_indication", kTSDebugDecimal, profile_and_level_indication);
        TSAddValue(entry, "chroma_format", kTSDebugDecimal, chroma_format);
        TSAddValue(entry, "frame_rate_extension_flag", kTSDebugDecimal, frame_rate_extension_flag);
    }
}

// ---- Audio stream

TS_BASE(TSSectionDescriptor_Audio_Stream)
{
    if (this->length < 1)
        return;
    BitStream r(data, this->length);
    free_format_flag = Bits<uint8_t>(r, 1);
    ID = Bits<uint8_t>(r, 1);
    // The fields use the upper five bits of the byte and the lower three are not kept: 0x67 gives
    // ID 1 and layer 2, with both flags 0.
    layer = Bits<uint8_t>(r, 2);
    variable_rate_audio_indicator = Bits<uint8_t>(r, 1);
}
TSSectionDescriptor_Audio_Stream::~TSSectionDescriptor_Audio_Stream() = default;
void TSSectionDescriptor_Audio_Stream::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "free_format_flag", kTSDebugDecimal, free_format_flag);
    TSAddValue(entry, "ID", kTSDebugDecimal, ID);
    TSAddValue(entry, "layer", kTSDebugDecimal, layer);
    TSAddValue(entry, "variable_rate_audio_indicator", kTSDebugDecimal, variable_rate_audio_indicator);
}

// ---- Hierarchy

TS_BASE(TSSectionDescriptor_Hierarchy)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    // The eight fields pair up into one byte each, a reserved part followed by a value, so an
    // error in one width would misplace all the later ones.
    reserved1 = Bits<uint8_t>(r, 4);
    hierarchy_type = Bits<uint8_t>(r, 4);
    reserved2 = Bits<uint8_t>(r, 2);
    hierarchy_layer_index = Bits<uint8_t>(r, 6);
    reserved3 = Bits<uint8_t>(r, 2);
    hierarchy_embedded_layer_index = Bits<uint8_t>(r, 6);
    reserved4 = Bits<uint8_t>(r, 2);
    hierarchy_channel = Bits<uint8_t>(r, 6);
}
TSSectionDescriptor_Hierarchy::~TSSectionDescriptor_Hierarchy() = default;
void TSSectionDescriptor_Hierarchy::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "reserved1", kTSDebugHex, reserved1);
    TSAddValue(entry, "hierarchy_type", kTSDebugDecimal, hierarchy_type);
    TSAddValue(entry, "reserved2", kTSDebugHex, reserved2);
    TSAddValue(entry, "hierarchy_layer_index", kTSDebugDecimal, hierarchy_layer_index);
    TSAddValue(entry, "reserved3", kTSDebugHex, reserved3);
    TSAddValue(entry, "hierarchy_embedded_layer_index", kTSDebugDecimal, hierarchy_embedded_layer_index);
    TSAddValue(entry, "reserved4", kTSDebugHex, reserved4);
    TSAddValue(entry, "hierarchy_channel", kTSDebugDecimal, hierarchy_channel);
}

// ---- Registration

TS_BASE(TSSectionDescriptor_Registration)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    format_identifier = r.ReadBits(32);
    // A payload of exactly 4 bytes gives a count of 0 and a null array. The dump handles that pair
    // as a line without data.
    additional_identification_info_count = this->length - 4;
    additional_identification_info = TSCopyBytes(data + 4, additional_identification_info_count);
}
TSSectionDescriptor_Registration::~TSSectionDescriptor_Registration() = default;
void TSSectionDescriptor_Registration::FillDebugEntry(TSDebugEntry& entry) const
{
    // The identifier is normally four characters, so it is shown as such: 0x41432D33 reads as
    // AC-3.
    TSAddValue(entry, "format_identifier", kTSDebugFourCC, format_identifier);
    TSAddBytes(entry, "additional_identification_infos", kTSDebugHexBytes, additional_identification_info.get(),
               additional_identification_info_count);
}

// ---- Data stream alignment

TS_BASE(TSSectionDescriptor_Data_Stream_Alignement)
{
    // The payload is a single byte, so it is read directly without a bit reader, and further bytes
    // are ignored.
    if (this->length >= 1)
        alignment_type = data[0];
}
TSSectionDescriptor_Data_Stream_Alignement::~TSSectionDescriptor_Data_Stream_Alignement() = default;
void TSSectionDescriptor_Data_Stream_Alignement::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "alignement_type", kTSDebugDecimal, alignment_type);
}

// ---- Target background grid and video window share one layout

TS_BASE(TSSectionDescriptor_Target_Background_Grid)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    // Two 14-bit sizes and a 4-bit code share 32 bits and cross byte boundaries. The bytes 0B 40
    // 24 02 give 720 by 576 with aspect code 2.
    horizontal_size = Bits<uint16_t>(r, 14);
    vertical_size = Bits<uint16_t>(r, 14);
    aspect_ratio_information = Bits<uint8_t>(r, 4);
}
TSSectionDescriptor_Target_Background_Grid::~TSSectionDescriptor_Target_Background_Grid() = default;
void TSSectionDescriptor_Target_Background_Grid::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "horizontal_size", kTSDebugDecimal, horizontal_size);
    TSAddValue(entry, "vertical_size", kTSDebugDecimal, vertical_size);
    TSAddValue(entry, "aspect_ratio_information", kTSDebugDecimal, aspect_ratio_information);
}

TS_BASE(TSSectionDescriptor_Video_Window)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    // The offsets are 14 bits wide, up to 16383, and therefore need 16-bit reads.
    horizontal_offset = Bits<uint16_t>(r, 14);
    vertical_offset = Bits<uint16_t>(r, 14);
    window_priority = Bits<uint8_t>(r, 4);
}
TSSectionDescriptor_Video_Window::~TSSectionDescriptor_Video_Window() = default;
void TSSectionDescriptor_Video_Window::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "horizontal_offset", kTSDebugDecimal, horizontal_offset);
    TSAddValue(entry, "vertical_offset", kTSDebugDecimal, vertical_offset);
    TSAddValue(entry, "window_priority", kTSDebugDecimal, window_priority);
}

// ---- CA

TS_BASE(TSSectionDescriptor_CA)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    CA_system_ID = Bits<uint16_t>(r, 16);
    reserved = Bits<uint8_t>(r, 3);
    // The PID is the lower 13 bits of its two bytes: E1 F4 gives reserved 7 and PID 500.
    CA_PID = Bits<uint16_t>(r, 13);
    private_data_count = this->length - 4;
    // Private data starts behind the 4 fixed bytes. The copy is taken by offset from data, so it
    // does not depend on the reader's position.
    private_data_byte = TSCopyBytes(data + 4, private_data_count);
}
TSSectionDescriptor_CA::~TSSectionDescriptor_CA() = default;
void TSSectionDescriptor_CA::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "CA_system_id", kTSDebugHex, CA_system_ID);
    TSAddValue(entry, "reserved", kTSDebugHex, reserved);
    TSAddValue(entry, "CA_PID", kTSDebugDecimal, CA_PID);
    TSAddBytes(entry, "private_data_bytes", kTSDebugHexBytes, private_data_byte.get(), private_data_count);
}

// ---- ISO 639 language

TS_BASE(TSSectionDescriptor_ISO_639_Language)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    // Each language takes 4 bytes, and an incomplete last one is ignored: a length of 10 gives 2.
    count = this->length / 4;
    languages = std::make_unique<uint32_t[]>(size_t(count));
    for (int32_t i = 0; i < count; i++) {
        languages[i] = UQTUtils::ISO639_2ToISO639_1(r.ReadBits(24));
        // The read is still needed, since it moves the reader to the next entry; without it the
        // second code would begin with this byte.
        r.ReadBits(8);   // audio_type is not kept
    }
}
TSSectionDescriptor_ISO_639_Language::~TSSectionDescriptor_ISO_639_Language() = default;
void TSSectionDescriptor_ISO_639_Language::FillDebugEntry(TSDebugEntry& entry) const
{
    // The dump shows each code as carried, not the converted value.
    for (int32_t i = 0; i < count; i++) {
        // This reads the payload again, so data must still be valid when the dump is made. As
        // count is length / 4, the last index stays within the payload.
        const uint8_t* p = data + 4 * i;
        // The three letters are packed with the first one on top, so "eng" becomes 0x656E67.
        const uint32_t code = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        TSAddValue(entry, "language_data", kTSDebugLanguage, code);
    }
}

// ---- System clock

TS_BASE(TSSectionDescriptor_System_Clock)
{
    if (this->length < 2)
        return;
    BitStream r(data, this->length);
    external_clock_reference_indicator = Bits<uint8_t>(r, 1);
    reserved1 = Bits<uint8_t>(r, 1);
    // The accuracy is kept in its two transmitted parts and never combined here. The bytes 5B 3F
    // give integer 27 and exponent 1, with reserved2 at 31.
    clock_accuracy_integer = Bits<uint8_t>(r, 6);
    clock_accuracy_exponent = Bits<uint8_t>(r, 3);
    reserved2 = Bits<uint8_t>(r, 5);
}
TSSectionDescriptor_System_Clock::~TSSectionDescriptor_System_Clock() = default;
void TSSectionDescriptor_System_Clock::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "external_clock_reference_indicator", kTSDebugDecimal, external_clock_reference_indicator);
    TSAddValue(entry, "reserved1", kTSDebugDecimal, reserved1);
    TSAddValue(entry, "clock_accuracy_integer", kTSDebugDecimal, clock_accuracy_integer);
    TSAddValue(entry, "clock_accuracy_exponent", kTSDebugDecimal, clock_accuracy_exponent);
    TSAddValue(entry, "reserved2", kTSDebugDecimal, reserved2);
}

// ---- Multiplex buffer utilization

TS_BASE(TSSectionDescriptor_Multiplex_Buffer_Utilization)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    bound_valid_flag = Bits<uint8_t>(r, 1);
    // Flag and bound fill the first two bytes together, so the bound can reach 32767.
    LTW_offset_lower_bound = Bits<uint16_t>(r, 15);
    reserved = Bits<uint8_t>(r, 1);
    LTW_offset_upper_bound = Bits<uint16_t>(r, 14);   // 14 bits: the last payload bit is left
}
TSSectionDescriptor_Multiplex_Buffer_Utilization::~TSSectionDescriptor_Multiplex_Buffer_Utilization() = default;
void TSSectionDescriptor_Multiplex_Buffer_Utilization::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "bound_valid_flag", kTSDebugDecimal, bound_valid_flag);
    TSAddValue(entry, "LTW_offset_lower_bound", kTSDebugDecimal, LTW_offset_lower_bound);
    TSAddValue(entry, "reserved", kTSDebugDecimal, reserved);
    TSAddValue(entry, "LTW_offset_upper_bound", kTSDebugDecimal, LTW_offset_upper_bound);
}

// ---- Copyright

TS_BASE(TSSectionDescriptor_Copyright)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    // Same layout as the registration descriptor: a 32-bit identifier, then raw bytes up to the
    // end of the payload.
    copyright_identifier = r.ReadBits(32);
    additional_copyright_info_count = this->length - 4;
    additional_copyright_info = TSCopyBytes(data + 4, additional_copyright_info_count);
}
TSSectionDescriptor_Copyright::~TSSectionDescriptor_Copyright() = default;
void TSSectionDescriptor_Copyright::FillDebugEntry(TSDebugEntry& entry) const
{
    // The identifier is shown as a decimal number here, where the registration descriptor shows
    // four characters.
    TSAddValue(entry, "copyright_identifier", kTSDebugDecimal, copyright_identifier);
    TSAddBytes(entry, "additional_copyright_info", kTSDebugHexBytes, additional_copyright_info.get(),
               additional_copyright_info_count);
}

// ---- Maximum bitrate

TS_BASE(TSSectionDescriptor_Maximum_Bitrate)
{
    if (this->length < 3)
        return;
    BitStream r(data, this->length);
    reserved = Bits<uint8_t>(r, 2);
    // Kept in the transmitted unit of 50 bytes per second. The bytes C0 9C 40 give 40000, which is
    // 16 Mbit/s, and anyone who needs bits per second has to multiply by 400.
    maximum_bitrate = r.ReadBits(22);
}
TSSectionDescriptor_Maximum_Bitrate::~TSSectionDescriptor_Maximum_Bitrate() = default;
void TSSectionDescriptor_Maximum_Bitrate::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "reserved", kTSDebugHex, reserved);
    TSAddValue(entry, "maximum_bitrate", kTSDebugDecimal, maximum_bitrate);
}

// ---- Private data indicator

TS_BASE(TSSectionDescriptor_Private_Data_Indicator)
{
    if (this->length < 4)
        return;
    BitStream r(data, this->length);
    // Only the first four bytes are used; a longer payload is accepted and its rest is not stored.
    private_data_indicator = r.ReadBits(32);
}
TSSectionDescriptor_Private_Data_Indicator::~TSSectionDescriptor_Private_Data_Indicator() = default;
void TSSectionDescriptor_Private_Data_Indicator::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "private_data_indicator", kTSDebugFourCC, private_data_indicator);
}

// ---- Smoothing buffer

TS_BASE(TSSectionDescriptor_Smoothing_Buffer)
{
    if (this->length < 6)
        return;
    BitStream r(data, this->length);
    // Two groups of 2 reserved and 22 value bits make up the 6 bytes required above. Both values
    // can reach 4194303, so they are read at full width without the narrowing helper.
    reserved1 = Bits<uint8_t>(r, 2);
    sb_leak_rate = r.ReadBits(22);
    reserved2 = Bits<uint8_t>(r, 2);
    sb_size = r.ReadBits(22);
}
TSSectionDescriptor_Smoothing_Buffer::~TSSectionDescriptor_Smoothing_Buffer() = default;
void TSSectionDescriptor_Smoothing_Buffer::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "reserved1", kTSDebugDecimal, reserved1);
    TSAddValue(entry, "sb_leak_rate", kTSDebugDecimal, sb_leak_rate);
    TSAddValue(entry, "reserved2", kTSDebugDecimal, reserved2);
    TSAddValue(entry, "sb_size", kTSDebugDecimal, sb_size);
}

// ---- STD

TS_BASE(TSSectionDescriptor_STD)
{
    if (this->length < 1)
        return;
    BitStream r(data, this->length);
    reserved = Bits<uint8_t>(r, 7);
    // The flag is the lowest bit of the byte, so the seven reserved bits must be read first: 0xFE
    // leaves it 0 and 0xFF sets it.
    leak_valid_flag = Bits<uint8_t>(r, 1);
}
TSSectionDescriptor_STD::~TSSectionDescriptor_STD() = default;
void TSSectionDescriptor_STD::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "reserved", kTSDebugHex, reserved);
    TSAddValue(entry, "leak_valid_flag", kTSDebugDecimal, leak_valid_flag);
}

// ---- IBP

TS_BASE(TSSectionDescriptor_IBP)
{
    if (this->length < 2)
        return;
    BitStream r(data, this->length);
    closed_gop_flag = Bits<uint8_t>(r, 1);
    identical_gop_flag = Bits<uint8_t>(r, 1);
    // The two flags are the top bits of the first byte and the length takes the remaining 14. The
    // bytes 80 0C give a closed_gop_flag of 1, an identical_gop_flag of 0 and a length of 12.
    max_gop_length = Bits<uint16_t>(r, 14);
}
TSSectionDescriptor_IBP::~TSSectionDescriptor_IBP() = default;
void TSSectionDescriptor_IBP::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "closed_gop_flag", kTSDebugDecimal, closed_gop_flag);
    TSAddValue(entry, "identical_gop_flag", kTSDebugDecimal, identical_gop_flag);
    TSAddValue(entry, "max_gop_length", kTSDebugDecimal, max_gop_length);
}
