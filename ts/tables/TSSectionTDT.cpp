/*
 * Parses the small DVB tables for time, running status and discontinuity. The two time tables
 * share one reader for the 40-bit date and time and never count as a repeat of an earlier section.
 * The running status table is a plain run of 9-byte records without descriptors, and the
 * discontinuity table is a single byte.
 */
#include "TSSectionTDT.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/text/TSMJDTime.h"

#include "foundation/BitStream.h"

namespace {

// Reads 16 bits of Modified Julian Date and then 24 bits of BCD time, where 0x124530 stands for
// 12:45:30. It does not check the length, so callers must make sure that 40 bits are left.
int64_t ReadUTCTime(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    TSMJDUTCTimeRecord record;
    record.mjd = uint16_t(reader.ReadBits(16));
    record.bcdTime = reader.ReadBits(24);
    return TSDecodeMJDUTCTime(environment, record);
}

}   // namespace

TSSectionTDT::TSSectionTDT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, false, false)
{
    if (reader.GetBitsLeft() >= 40)
        UTC_time = ReadUTCTime(environment, reader);
}

TSSectionTDT::~TSSectionTDT() = default;

// The time moves on with each section, so even two equal ones are reported as different.
bool TSSectionTDT::IsSameVersion(const TSSection&) const { return false; }

void TSSectionTDT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "time", kTSDebugDateTime, &UTC_time, 8);
}

TSSectionTOT::TSSectionTOT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, false, true)
{
    // Time, reserved bits and loop length take 40 + 4 + 12 = 56 bits. With less, the time stays 0
    // too, even if its own 40 bits are present.
    if (reader.GetBitsLeft() <= 55)
        return;
    UTC_time = ReadUTCTime(environment, reader);
    reader.SkipBits(4);
    // The loop length is used only here and not kept as a field.
    const int loopLength = int(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, loopLength);
}

TSSectionTOT::~TSSectionTOT() = default;

bool TSSectionTOT::IsSameVersion(const TSSection&) const { return false; }

void TSSectionTOT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "time", kTSDebugDateTime, &UTC_time, 8);
    TSDebugAddDescriptorList(entry, descriptors);
}

TSSectionRST_Info::TSSectionRST_Info(BitStream& reader)
{
    // Four 16-bit ids and one byte split into 5 and 3 bits make 72 bits.
    if (reader.GetBitsLeft() < 72)
        return;
    transport_stream_id = uint16_t(reader.ReadBits(16));
    original_network_id = uint16_t(reader.ReadBits(16));
    service_id = uint16_t(reader.ReadBits(16));
    event_id = uint16_t(reader.ReadBits(16));
    reserved_future_use = uint8_t(reader.ReadBits(5));
    running_status = uint8_t(reader.ReadBits(3));
}

TSSectionRST_Info::~TSSectionRST_Info() = default;

void TSSectionRST_Info::FillDebugEntry(TSDebugEntry& entry) const
{
    TSDebugAddField(entry, "transport_stream_id", kTSDebugDecimal, &transport_stream_id, 2);
    TSDebugAddField(entry, "original_network_id", kTSDebugDecimal, &original_network_id, 2);
    TSDebugAddField(entry, "service_id", kTSDebugDecimal, &service_id, 2);
    TSDebugAddField(entry, "event_id", kTSDebugDecimal, &event_id, 2);
    TSDebugAddField(entry, "reserved_future_use", kTSDebugHex, &reserved_future_use, 1);
    TSDebugAddField(entry, "running_status", kTSDebugHex, &running_status, 1);
}

TSSectionRST::TSSectionRST(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, false, false)
{
    // Uses the same 72-bit limit as the record's constructor, so no empty record is added. With 20
    // bytes left, two records are read and the last 2 bytes stay unread.
    while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() >= 72)
        infos.emplace_back(reader);
}

TSSectionRST::~TSSectionRST() = default;

void TSSectionRST::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddPartList(entry, "RSTInfo", infos);
}

TSSectionDIT::TSSectionDIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, false, false)
{
    // One whole byte is needed, with the flag in its top bit: 0x80 gives transition_flag 1 and
    // reserved 0.
    if (reader.GetBitsLeft() > 7) {
        transition_flag = uint8_t(reader.ReadBits(1));
        reserved = uint8_t(reader.ReadBits(7));
    }
}

TSSectionDIT::~TSSectionDIT() = default;

void TSSectionDIT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "transition_flag", kTSDebugHex, &transition_flag, 1);
    TSDebugAddField(entry, "reserved_furure_use", kTSDebugHex, &reserved, 1);
}
