/*
 * Parses two section types by walking the base class's bit reader from the end of the header, then
 * lists the decoded fields for debugging. The parsing happens in the constructors: a length check
 * comes first, then fields in wire order, then descriptor loops through TSReadDescriptorLoop.
 * Since the reader is shared and only moves as fields are read, the order of the reads is the
 * format itself. The guide table hands its reader to one entry object after another, and each
 * leaves it where the next begins.
 */
#include "TSSectionMGT.h"

#include "TSATSCDump.h"

#include "foundation/BitStream.h"

TSSectionMGT_Table::TSSectionMGT_Table(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // The fixed part is 16+3+13+3+5+32+4+12 = 88 bits, so 11 bytes must be left. On a shorter rest
    // nothing is consumed.
    if (reader.GetBytesLeft() <= 10)
        return;
    table_type = uint16_t(reader.ReadBits(16));
    reserved1 = uint8_t(reader.ReadBits(3));
    table_type_PID = uint16_t(reader.ReadBits(13));
    reserved2 = uint8_t(reader.ReadBits(3));
    table_type_version_number = uint8_t(reader.ReadBits(5));
    number_bytes = reader.ReadBits(32);
    reserved3 = uint8_t(reader.ReadBits(4));
    table_type_descriptors_length = uint16_t(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, table_type_descriptors_length);
}

TSSectionMGT::TSSectionMGT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    if (reader.GetBytesLeft() <= 2)
        return;
    protocol_version = uint8_t(reader.ReadBits(8));
    tables_defined = uint16_t(reader.ReadBits(16));
    // The count comes from the stream, so the bytes left limit the loop too. The test matches the
    // entry's own length check: an entry built here takes at least 11 bytes, and tables may end up
    // shorter than tables_defined.
    while (tables.size() < tables_defined && reader.GetBytesLeft() > 10)
        tables.emplace_back(this->environment, reader);
    // The table's own descriptor header is 4+12 bits. If it is cut off, the entries read so far
    // are kept and both fields stay 0.
    if (reader.GetBytesLeft() < 2)
        return;
    reserved = uint8_t(reader.ReadBits(4));
    descriptors_length = uint16_t(reader.ReadBits(12));
    TSReadDescriptorLoop(this->environment, descriptors, reader, descriptors_length);
}

TSSectionMGT::~TSSectionMGT() = default;

TSSectionSTT::TSSectionSTT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // 8+32+8+16 bits make the 8 fixed bytes.
    if (reader.GetBytesLeft() <= 7)
        return;
    protocol_version = uint8_t(reader.ReadBits(8));
    system_time = TSGPSTimeToAbsoluteTime(reader.ReadBits(32));
    GPS_UTC_offset = uint8_t(reader.ReadBits(8));
    daylight_savings = uint16_t(reader.ReadBits(16));
    // This table has no length field for its descriptors, so the size is what remains before the 4
    // CRC bytes: with length 30 and the reader at byte 16, 10 bytes.
    TSReadDescriptorLoop(this->environment, descriptors, reader, this->length - reader.GetBytePosition() - 4);
}

TSSectionSTT::~TSSectionSTT() = default;

void TSSectionMGT_Table::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "table_type", kTSDebugHex, table_type, 2);
    ATSCDumpNumber(entry, "reserved1", kTSDebugHex, reserved1, 1);
    ATSCDumpNumber(entry, "table_type_PID ", kTSDebugDecimal, table_type_PID, 2);
    ATSCDumpNumber(entry, "reserved2", kTSDebugHex, reserved2, 1);
    ATSCDumpNumber(entry, "table_type_version_number", kTSDebugDecimal, table_type_version_number, 1);
    ATSCDumpNumber(entry, "reserved3", kTSDebugHex, reserved3, 1);
    ATSCDumpNumber(entry, "table_type_descriptors_length", kTSDebugDecimal, table_type_descriptors_length, 2);
    TSDebugAddDescriptorList(entry, descriptors);
}

void TSSectionMGT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    ATSCDumpNumber(entry, "tables_defined", kTSDebugDecimal, tables_defined, 2);
    // A heading entry per table keeps the repeated field names of different tables apart.
    for (const TSSectionMGT_Table& table : tables)
        table.FillDebugEntry(ATSCDumpHeading(entry, "Table"));
    ATSCDumpNumber(entry, "reserved", kTSDebugHex, reserved, 1);
    ATSCDumpNumber(entry, "descriptors_length", kTSDebugDecimal, descriptors_length, 2);
    TSDebugAddDescriptorList(entry, descriptors);
}

void TSSectionSTT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    ATSCDumpNumber(entry, "protocol_version", kTSDebugDecimal, protocol_version, 1);
    ATSCDumpNumber(entry, "system_time", kTSDebugDateTime, uint64_t(system_time), 8);
    ATSCDumpNumber(entry, "GPS_UTC_offset", kTSDebugDecimal, GPS_UTC_offset, 1);
    ATSCDumpNumber(entry, "daylight_savings", kTSDebugHex, daylight_savings, 2);
    TSDebugAddDescriptorList(entry, descriptors);
}
