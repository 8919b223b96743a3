#pragma once
// The data-broadcast sections that carry datagrams: multiprotocol encapsulation (0x3E, an IP or LLC/SNAP
// datagram) and MPE-FEC (0x78, Reed-Solomon columns), both with the time-slicing parameters in the places of
// the upper MAC address bytes; and the dumps of what they carry.

#include "ts/core/TSSection.h"

#include <cstddef>
#include <cstdint>

class TSSectionMPE : public TSSection {
public:
    // Fields come from the section bytes; those whose bytes the copy does not reach stay 0.
    TSSectionMPE(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionMPE() override;

    // The short header, the fields, then the datagram (LLC/SNAP or IP).
    void FillDebugEntry(TSDebugEntry& entry) const override;
    // The datagram bytes: from byte 12, section_length - 13 bytes cut at the end of the copy; 0 when none.
    int32_t PayloadLength() const;
    const uint8_t* Payload() const;

    uint8_t mac_address_lo[2] = {};   // MAC_address_5 (byte 4), MAC_address_6 (byte 3)
    uint8_t payload_scrambling_control = 0;
    uint8_t address_scrambling_control = 0;
    uint8_t llc_snap_flag = 0;
    uint16_t delta_t = 0;   // 12 bits
    uint8_t table_boundary = 0;
    uint8_t frame_boundary = 0;
    uint32_t address = 0;   // 18 bits
};

class TSSectionMPEFEC : public TSSection {
public:
    // Fields come from the section bytes; those whose bytes the copy does not reach stay 0.
    TSSectionMPEFEC(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionMPEFEC() override;

    // The short header, the fields, then the RS data.
    void FillDebugEntry(TSDebugEntry& entry) const override;
    // As for the MPE section.
    int32_t PayloadLength() const;
    const uint8_t* Payload() const;

    uint8_t padding_columns = 0;
    uint8_t reserved_for_future_use = 0;
    uint8_t reserved_for_future_use2 = 0;   // 5 bits
    uint16_t delta_t = 0;                   // 12 bits
    uint8_t table_boundary = 0;
    uint8_t frame_boundary = 0;
    uint32_t address = 0;   // 18 bits
};

// "%d.%d.%d.%d" of the 4 bytes; returns buffer.
char* TSFormatIPv4Address(const uint8_t* address, char* buffer, size_t size);
// "%X:%X:%X:%X:%X:%X:%X:%X" of the eight big-endian 16-bit groups of the 16 bytes; returns buffer.
char* TSFormatIPv6Address(const uint8_t* address, char* buffer, size_t size);

// The payload dumps: a separator heading added to entry, then the fields and hex lines beside it. Nothing is
// read at or past bytes + length; a header field whose bytes are not all there is left out.
void TSDumpRSData(TSDebugEntry& entry, const uint8_t* bytes, int32_t length);
void TSDumpLLCSNAP(TSDebugEntry& entry, const uint8_t* bytes, int32_t length);
void TSDumpIPDatagram(TSDebugEntry& entry, const uint8_t* bytes, int32_t length);
void TSDumpUDPDatagram(TSDebugEntry& entry, const uint8_t* bytes, int32_t length);
