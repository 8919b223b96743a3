/*
 * Decodes program name, PIM and PCI sections and lists them for debugging. The name section is the
 * involved one: its texts have variable length, so each is decoded from the reader's current byte
 * and the reader is then moved by what the decoder consumed. The language code has to be read
 * before the texts, since it is passed to their decoding. The PCI section has a fixed layout with
 * a descriptor loop, and the PIM section adds nothing to the base class.
 */
#include "TSSectionPNM.h"

#include "TSATSCDump.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/text/TSDecodeText.h"

#include "foundation/BitStream.h"

namespace {

// A length-prefixed text at the reader's byte position, never read past the section's bytes.
TCFString ReadName(const TSSectionEnvironmentRef& environment, BitStream& reader, uint32_t language)
{
    // The text decoder takes a pointer and not the reader, so the reader must stand on a byte
    // boundary here, which the callers ensure by reading whole bytes in total.
    const int32_t position = reader.GetBytePosition();
    const int32_t available = reader.GetSize() - position;
    TCFString text;
    // A position beyond the end would give a negative size; it is passed as 0 instead.
    const int consumed =
        TSDecodeLengthPrefixedText(environment, reader.GetData() + position, available > 0 ? available : 0, text,
                                   language);
    // The decoder worked on raw bytes, so the reader is moved by hand to the field behind the
    // text.
    reader.SetBytePosition(position + consumed);
    return text;
}

}   // namespace

TSSectionATSC_PNM::TSSectionATSC_PNM(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                     int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
    // The fields before the first name take 80 bits, 10 bytes, so at least one byte of name data
    // must follow.
    if (reader.GetBytesLeft() <= 10)
        return;
    reader.SkipBits(3);
    version_number = uint8_t(reader.ReadBits(5));
    ISO_639_language_code = reader.ReadBits(24);
    // The section is built with the short header, so table_id_extension is filled from the body
    // here; the listing shows it as ID.
    table_id_extension = uint16_t(reader.ReadBits(16));
    reader.SkipBits(8);
    sequence = uint8_t(reader.ReadBits(8));
    program_epoch_number = uint8_t(reader.ReadBits(8));
    display_name_when_not_auth = uint8_t(reader.ReadBits(1));
    use_alt_name_in_purchase_history = uint8_t(reader.ReadBits(1));
    use_alt_name_if_not_auth = uint8_t(reader.ReadBits(1));
    display_ratings = uint8_t(reader.ReadBits(1));
    reader.SkipBits(4);
    program_name = ReadName(this->environment, reader, ISO_639_language_code);
    alternate_program_name = ReadName(this->environment, reader, ISO_639_language_code);
    // 5 skipped bits and a 3-bit count make one byte, which keeps the following names on byte
    // boundaries and limits them to 7.
    reader.SkipBits(5);
    additional_name_count = int32_t(reader.ReadBits(3));
    for (int32_t i = 0; i < additional_name_count; ++i)
        additional_names.push_back(ReadName(this->environment, reader, ISO_639_language_code));
    // What lies between the last name and the 4 CRC bytes; the names must be read first, as their
    // lengths decide where this starts.
    TSReadDescriptorLoop(this->environment, descriptors, reader, this->length - reader.GetBytePosition() - 4);
}

TSSectionATSC_PNM::~TSSectionATSC_PNM() = default;

void TSSectionATSC_PNM::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "ID", kTSDebugDecimal, table_id_extension, 2);
    ATSCDumpNumber(entry, "ISO_639_language_code", kTSDebugLanguage, ISO_639_language_code, 4);
    ATSCDumpNumber(entry, "sequence", kTSDebugDecimal, sequence, 1);
    ATSCDumpNumber(entry, "program_epoch_number", kTSDebugDecimal, program_epoch_number, 1);
    ATSCDumpNumber(entry, "display_name_when_not_auth", kTSDebugDecimal, display_name_when_not_auth, 1);
    ATSCDumpNumber(entry, "use_alt_name_in_purchase_history", kTSDebugDecimal, use_alt_name_in_purchase_history, 1);
    ATSCDumpNumber(entry, "use_alt_name_if_not_auth", kTSDebugDecimal, use_alt_name_if_not_auth, 1);
    ATSCDumpNumber(entry, "display_ratings", kTSDebugHex, display_ratings, 1);
    ATSCDumpText(entry, "program_name", program_name, 32);
    ATSCDumpText(entry, "alternate_program_name", alternate_program_name, 32);
    TSDebugAddDescriptorList(entry, descriptors);
}

// The body is left undecoded; only what the base class reads is available.
TSSectionATSC_PIM::TSSectionATSC_PIM(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                     int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
}

TSSectionATSC_PIM::~TSSectionATSC_PIM() = default;

void TSSectionATSC_PIM::FillDebugEntry(TSDebugEntry& entry) const { TSSection::FillDebugEntry(entry); }

TSSectionPCI::TSSectionPCI(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // 32+24+4+12 bits are 9 bytes.
    if (reader.GetBytesLeft() <= 8)
        return;
    contentID = reader.ReadBits(32);
    durationHMS = reader.ReadBits(24);
    reader.SkipBits(4);
    const int descriptorsLength = int(reader.ReadBits(12));
    // This section states the size of its loop, up to 4095 bytes, so it is not derived from the
    // section length as in the name section.
    TSReadDescriptorLoop(this->environment, descriptors, reader, descriptorsLength);
}

TSSectionPCI::~TSSectionPCI() = default;

void TSSectionPCI::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "contentID", kTSDebugHex, contentID, 4);
    // Listed in hex because the 24 bits are kept as read, with no conversion to seconds.
    ATSCDumpNumber(entry, "durationHMS", kTSDebugHex, durationHMS, 4);
    TSDebugAddDescriptorList(entry, descriptors);
}
