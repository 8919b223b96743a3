/*
 * Parses the generic header of a table section out of a private copy of its bytes and leaves a bit
 * reader behind that header, where a derived class goes on. Create asks the installed factory for
 * a typed class and falls back to a plain section. Construction also computes the 64-bit key that
 * IsSameTable compares; the free functions build such keys, and masks for them, from raw bytes or
 * loose fields. Dump and GetSummary turn the parsed fields into text. The factory has to be
 * installed before Create can return typed sections.
 */
#include "TSSection.h"

#include "TSDebugEntry.h"
#include "TSDumpNames.h"

#include "foundation/CRC32MPEG2.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

TSSectionFactory sSectionFactory = nullptr;

// Turns a null pointer or a negative length into 0, so no caller below reads through null.
int32_t UsableLength(const uint8_t* bytes, int32_t length) { return bytes && length > 0 ? length : 0; }

}   // namespace

// The reader runs over the copy, so bytes and length must stay declared before reader in the
// class: members are initialized in declaration order.
TSSection::TSSection(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length,
                     bool hasLongHeader, bool hasCRC)
    : environment(environment),
      bytes(UsableLength(bytes, length), true),
      length(UsableLength(bytes, length)),
      hasLongHeader(hasLongHeader),
      hasCRC(hasCRC),
      reader(reinterpret_cast<uint8_t*>(this->bytes.Get()), this->length)
{
    if (this->length > 0)
        std::memcpy(this->bytes.Get(), bytes, size_t(this->length));

    // With fewer than 24 bits the header fields keep their zero defaults and the reader stays at
    // the start.
    if (reader.GetBitsLeft() >= 24) {
        table_id = uint8_t(reader.ReadBits(8));
        section_syntax_indicator = uint8_t(reader.ReadBits(1));
        reader.SkipBits(1);   // private_indicator
        reader.SkipBits(2);
        section_length = uint16_t(reader.ReadBits(12));
        if (hasLongHeader) {
            table_id_extension = uint16_t(reader.ReadBits(16));
            reader.SkipBits(2);
            version_number = uint8_t(reader.ReadBits(5));
            current_next_indicator = uint8_t(reader.ReadBits(1));
            section_number = uint8_t(reader.ReadBits(8));
            last_section_number = uint8_t(reader.ReadBits(8));
        }
        // A header cut short leaves the reader at the end of the copy, byte-aligned.
        reader.SetBytePosition(hasLongHeader ? 8 : 3);
    }

    // Under 3 bytes the cut would be negative; an empty payload says the same.
    payloadLength = std::max(0, std::min<int32_t>(section_length, this->length - 3));
    // payloadLength counts from byte 3, so it includes the five extension bytes of a long header.
    // Example: 16 bytes with section_length 13 give 13, less 4 for the CRC is 9, and the CRC_32 is
    // read at offset 12.
    if (hasCRC && payloadLength > 4) {
        payloadLength -= 4;
        const int32_t resume = reader.GetBytePosition();
        const int32_t crcOffset = payloadLength + 3;
        if (crcOffset <= this->length - 4) {
            reader.SetBytePosition(crcOffset);
            CRC_32 = reader.ReadUInt32();
        }
        // Derived classes start reading right after the header, so the detour to the CRC must be
        // undone.
        reader.SetBytePosition(resume);
    }
    // The parameter hides the member here, so the key comes from the caller's bytes. It follows
    // the syntax bit and not hasLongHeader: a generic section can have table_id_extension 0 while
    // its key holds the extension.
    key = TSSectionKey(bytes, this->length);
}

TSSection::~TSSection() = default;

std::unique_ptr<TSSection> TSSection::CreateTyped() const
{
    // Parses the copy again into an object with its own bytes. The PID is not part of those bytes
    // and has to be carried over.
    std::unique_ptr<TSSection> typed = Create(environment, reinterpret_cast<const uint8_t*>(bytes.Get()), length);
    typed->SetPID(PID);
    return typed;
}

bool TSSection::Matches(const uint8_t* value, const uint8_t* mask, int32_t count) const
{
    const auto* copy = reinterpret_cast<const uint8_t*>(bytes.Get());
    for (int32_t i = 0; i < count; i++) {
        if (mask[i] == 0)
            continue;
        // The value is not masked: with mask 0xF0, value 0x40 matches 0x4E, but value 0x42 can
        // match nothing.
        if (i >= length || (mask[i] & copy[i]) != value[i])
            return false;
    }
    return true;
}

void TSSection::SetPID(int32_t pid) { PID = pid; }

char* TSSection::GetTableName(char* buffer, size_t size) const { return TSTableIDName(table_id, buffer, size); }

// The key includes the section numbers, so sections 0 and 1 of one table count as different here.
bool TSSection::IsSameTable(const TSSection& other) const { return GetKey() == other.GetKey(); }

bool TSSection::IsSameVersion(const TSSection& other) const
{
    // The key leaves the version out, which is why it is compared separately.
    return IsSameTable(other) && GetVersion() == other.GetVersion();
}

uint64_t TSSection::GetKey() const { return key; }

uint8_t TSSection::GetVersion() const { return version_number; }

void TSSection::GetSummary() const
{
    char name[64];
    GetTableName(name, sizeof name);
    char line[1024];
    snprintf(line, sizeof line, "%s ID=%5d V=%2d CNI=%d SN=%3d LSN=%3d", name, int(table_id_extension),
             int(version_number), int(current_next_indicator), int(section_number), int(last_section_number));
    TSDebugOutput(line, 0);
}

void TSSection::Dump() const
{
    // The heading is a placeholder: table_id, the first field added, replaces it, and the later
    // fields become its children.
    TSDebugEntry root("TSSection");
    FillDebugEntry(root);
    root.Print(0);
}

void TSSection::FillDebugEntry(TSDebugEntry& entry) const
{
    TSDebugAddField(entry, "table_id", kTSDebugTableId, &table_id, 1);
    TSDebugAddField(entry, "PID", kTSDebugDecimal, &PID, 4);
    TSDebugAddField(entry, "section_syntax_indicator", kTSDebugDecimal, &section_syntax_indicator, 1);
    TSDebugAddField(entry, "section_length", kTSDebugDecimal, &section_length, 2);
    if (!hasLongHeader)
        return;
    TSDebugAddField(entry, "ID", kTSDebugDecimal, &table_id_extension, 2);
    TSDebugAddField(entry, "version_number", kTSDebugDecimal, &version_number, 1);
    TSDebugAddField(entry, "current_next_indicator", kTSDebugDecimal, &current_next_indicator, 1);
    TSDebugAddField(entry, "section_number", kTSDebugDecimal, &section_number, 1);
    TSDebugAddField(entry, "last_section_number", kTSDebugDecimal, &last_section_number, 1);
}

std::unique_ptr<TSSection> TSSection::Create(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                             int32_t length)
{
    // The zero bytes give a section whose header fields are all 0, so callers get an object even
    // for unusable input. The factory is not asked.
    if (!bytes || length < 3) {
        static const uint8_t kZeros[16] = {};
        return std::make_unique<TSSection>(environment, kZeros, int32_t(sizeof kZeros), false, false);
    }
    if (sSectionFactory)
        if (auto typed = sSectionFactory(environment, bytes, length))
            return typed;
    return std::make_unique<TSSection>(environment, bytes, length, false, false);
}

TSSectionFactory TSSetSectionFactory(TSSectionFactory factory)
{
    // Handing back the old pointer lets a caller reinstall it later.
    TSSectionFactory previous = sSectionFactory;
    sSectionFactory = factory;
    return previous;
}

uint64_t TSSectionKey(const uint8_t* bytes, int32_t length)
{
    length = UsableLength(bytes, length);
    BitStream r(bytes, length);
    const uint8_t tableID = uint8_t(r.ReadBits(8));
    const uint32_t syntax = r.ReadBits(1);
    r.SkipBits(3);
    r.ReadBits(12);   // section_length
    uint16_t extension = 0;
    uint8_t version = 0, cni = 0, sectionNumber = 0, lastSectionNumber = 0;
    // Without the syntax bit there is no extension header, so these parts of the key stay 0 unless
    // a table_id below sets them.
    if (syntax == 1) {
        extension = uint16_t(r.ReadBits(16));
        r.SkipBits(2);
        version = uint8_t(r.ReadBits(5));
        cni = uint8_t(r.ReadBits(1));
        sectionNumber = uint8_t(r.ReadBits(8));
        lastSectionNumber = uint8_t(r.ReadBits(8));
    }
    if (tableID == 0xC1) {
        // With the syntax bit set the reader stands at byte 8, and skipping four leads to bytes 12
        // and 13.
        r.SkipBytes(4);
        extension = uint16_t(r.ReadBits(16));
    } else if (tableID >= 0xC2 && tableID <= 0xC4) {
        // These tables carry no distinguishing extension: the content itself tells sections apart.
        const uint32_t c = CRC32MPEG2(bytes, std::max(0, length - 4), 0xFFFFFFFF);
        // The CRC leaves out the last four bytes and is spread over three key fields: 0x12345678
        // gives extension 0x1234, section number 0x56 and last section number 0x78.
        extension = uint16_t(c >> 16);
        sectionNumber = uint8_t(c >> 8);
        lastSectionNumber = uint8_t(c);
    }
    return TSSectionComposeKey(tableID, extension, version, cni, sectionNumber, lastSectionNumber);
}

uint64_t TSSectionComposeKey(uint8_t tableID, uint16_t extension, uint8_t, uint8_t cni, uint8_t sectionNumber,
                             uint8_t lastSectionNumber)
{
    // Example: table_id 0x02, extension 1, cni 1 and both section numbers 0 give
    // 0x0002000101000000. The lowest byte stays 0.
    const uint64_t high = uint64_t(tableID) << 16 | extension;
    const uint64_t low = uint64_t(cni) << 24 | uint64_t(sectionNumber) << 16 | uint64_t(lastSectionNumber) << 8;
    return high << 32 | low;
}

uint64_t TSSectionKeyMask(bool matchExtension, bool matchCNI, bool matchSectionNumber, bool matchLastSectionNumber)
{
    // The table_id takes part in the comparison whatever the arguments are; with all four false
    // the mask is 0x00FF000000000000.
    const uint64_t high = matchExtension ? 0x00FFFFFF : 0x00FF0000;
    uint64_t low = 0;
    if (matchCNI)
        low |= 0xFF000000;
    if (matchSectionNumber)
        low |= 0x00FF0000;
    if (matchLastSectionNumber)
        low |= 0x0000FF00;
    return high << 32 | low;
}

uint8_t TSSectionVersionOf(const uint8_t* bytes, int32_t length)
{
    BitStream r(bytes, UsableLength(bytes, length));
    r.SkipBits(8);
    if (r.ReadBits(1) != 1)
        return 0;
    // Together with the 9 bits already read this reaches bit 42, two bits into byte 5. A byte 5 of
    // 0xC5 gives version 2.
    r.SkipBits(3 + 12 + 16 + 2);
    return uint8_t(r.ReadBits(5));
}

// The caller must have two readable bytes. Example: 0xB0 0x0D gives 13, the high nibble being
// ignored.
int TSReadLength12(const uint8_t* bytes) { return (bytes[0] & 0x0F) << 8 | bytes[1]; }

// 0x59 gives 59. Nibbles above 9 are not refused: 0x1F gives 15 + 10 = 25.
int TSBCDToInt(uint8_t byte) { return (byte & 0x0F) + (byte >> 4) * 10; }

// Example: 0x0130 gives 1 * 60 + 30 = 90.
int TSBCDTimeToMinutes(uint16_t bcd) { return TSBCDToInt(uint8_t(bcd >> 8)) * 60 + TSBCDToInt(uint8_t(bcd)); }

int64_t TSGPSTimeToAbsoluteTime(uint32_t gpsSeconds)
{
    // 0x0EFAEE00 + 2^31 = 2398809600 s from 1904-01-01 to the GPS epoch; the sum wraps in 32 bits.
    const uint32_t shifted = gpsSeconds + 0x0EFAEE00u;
    // Reading the sum as signed and adding 2^31 back keeps since1904 within 0 to 2^32 - 1. GPS
    // second 0 gives 2398809600 and so returns -662342400; from 1896157696 on the sum starts again
    // at 0.
    double since1904 = double(int32_t(shifted)) + 2147483648.0;
    return int64_t(since1904 - kCFAbsoluteTimeIntervalSince1904);
}
