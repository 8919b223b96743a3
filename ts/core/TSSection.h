#pragma once
// A section of an MPEG-2 PSI, DVB SI, ATSC PSIP or private table: a private copy of its bytes, the generic
// header, a reader left after that header for the derived class, and a key that identifies the same
// section of the same table across repetitions. Parsing never fails: what the data does not reach stays 0.

#include "TSSectionEnvironment.h"

#include "foundation/BitStream.h"
#include "foundation/CAutoPtr.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class TSDebugEntry;

class TSSection {
public:
    // Copies length bytes (an allocation failure throws) and reads the header: the 5-byte extension only
    // with hasLongHeader, the CRC_32 (stored, never checked) only with hasCRC.
    TSSection(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length, bool hasLongHeader,
              bool hasCRC);
    TSSection(const TSSection&) = delete;
    TSSection& operator=(const TSSection&) = delete;
    virtual ~TSSection();

    // The typed section for these bytes, carrying this section's PID.
    virtual std::unique_ptr<TSSection> CreateTyped() const;
    // For each of count positions a mask byte of 0 matches anything, else (mask AND byte) must equal the
    // value byte; positions past the copy match only where the mask is 0.
    virtual bool Matches(const uint8_t* value, const uint8_t* mask, int32_t count) const;
    virtual void SetPID(int32_t pid);
    // The table_id name; returns buffer.
    virtual char* GetTableName(char* buffer, size_t size) const;
    // All 64 bits of the keys are equal.
    virtual bool IsSameTable(const TSSection& other) const;
    virtual bool IsSameVersion(const TSSection& other) const;
    virtual uint64_t GetKey() const;
    virtual uint8_t GetVersion() const;
    // Hands the one-line summary of the header to the dump sink at depth 0.
    virtual void GetSummary() const;
    // Prints a "TSSection" heading filled through FillDebugEntry.
    virtual void Dump() const;
    // The header fields; the extension fields only for a class built with the long header.
    virtual void FillDebugEntry(TSDebugEntry& entry) const;

    // The typed class of bytes[0] from the installed factory; a generic section (no long header, no CRC)
    // when there is none; under 3 bytes a generic section over 16 zero bytes.
    static std::unique_ptr<TSSection> Create(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                             int32_t length);

    TSSectionEnvironmentRef environment;
    CAutoPtr bytes;
    int32_t length;
    bool hasLongHeader;
    bool hasCRC;
    int32_t PID = -2;
    uint8_t table_id = 0;
    uint8_t section_syntax_indicator = 0;
    uint16_t section_length = 0;
    uint16_t table_id_extension = 0;
    uint8_t version_number = 0;
    uint8_t current_next_indicator = 0;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
    uint32_t CRC_32 = 0;
    BitStream reader;            // over the copy; after construction at byte 3, or 8 with the long header
    int32_t payloadLength = 0;   // where the entry loops of derived classes end
    uint64_t key = 0;
};

// The section factory a higher library installs: the typed class of bytes[0], or null when it has none.
// Installed before main, read-only afterwards.
using TSSectionFactory = std::unique_ptr<TSSection> (*)(const TSSectionEnvironmentRef& environment,
                                                        const uint8_t* bytes, int32_t length);
// Returns the factory it replaces.
TSSectionFactory TSSetSectionFactory(TSSectionFactory factory);

// The table key of raw section bytes (0xC1: extension from bytes 12-13; 0xC2-0xC4: from a CRC of the
// content).
uint64_t TSSectionKey(const uint8_t* bytes, int32_t length);
// table_id << 48 | extension << 32 | cni << 24 | section_number << 16 | last_section_number << 8; the version
// is not part of it.
uint64_t TSSectionComposeKey(uint8_t tableID, uint16_t extension, uint8_t version, uint8_t cni,
                             uint8_t sectionNumber, uint8_t lastSectionNumber);
// A mask for comparing keys.
uint64_t TSSectionKeyMask(bool matchExtension, bool matchCNI, bool matchSectionNumber, bool matchLastSectionNumber);
// version_number of raw bytes when section_syntax_indicator is 1, else 0.
uint8_t TSSectionVersionOf(const uint8_t* bytes, int32_t length);
// (byte0 AND 0x0F) << 8 | byte1.
int TSReadLength12(const uint8_t* bytes);
int TSBCDToInt(uint8_t byte);
// hours * 60 + minutes of four BCD digits hhmm.
int TSBCDTimeToMinutes(uint16_t bcd);
// Seconds since 2001-01-01 of GPS seconds; the 1904-based sum wraps modulo 2^32.
int64_t TSGPSTimeToAbsoluteTime(uint32_t gpsSeconds);
