#pragma once
// The 128-byte address record of a link end: {length byte, family byte, family data}, in the layout of BSD
// socket addresses. Families: 0 empty, 1 UNIX-domain path, 2 IPv4, 30 IPv6, 46 the Mach pseudo-family
// (a port name or a bootstrap service name). Ports are big-endian in the record. Linux's own sockaddr
// types differ (no length byte, IPv6 is 10): ToSockaddr/FromSockaddr translate at each system call.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct sockaddr_storage;

enum : uint8_t {
    kEmptyAddressFamily = 0,
    kUnixAddressFamily = 1,
    kInetAddressFamily = 2,
    kInet6AddressFamily = 30,
    kMachAddressFamily = 46,
};

// Longest UNIX-domain path and bootstrap service name a record holds.
constexpr size_t kMaxSocketPathLength = 103;
constexpr size_t kMaxServiceNameLength = 95;

struct CNetworkAddress {
    uint8_t mLength = 16;
    uint8_t mFamily = kEmptyAddressFamily;
    uint8_t mData[126] = {};

    CNetworkAddress() = default;
    // Parses the text; unreadable text gives the empty record, never an error. A null text sets only
    // the first 16 bytes to the empty record and leaves the rest as it was.
    explicit CNetworkAddress(const char* text);

    uint8_t Length() const { return mLength; }
    uint8_t Family() const { return mFamily; }
    // IPv4/IPv6 port in host order.
    uint16_t Port() const { return uint16_t(mData[0] << 8 | mData[1]); }
    // Mach family: the port name at byte 8 (0 when a service name is given).
    uint32_t MachPortName() const
    {
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(this) + 8, 4);
        return v;
    }
    // Mach family: the NUL-terminated service name from byte 12.
    const char* ServiceName() const { return reinterpret_cast<const char*>(this) + 12; }
    // UNIX family: the NUL-terminated path from byte 2.
    const char* Path() const { return reinterpret_cast<const char*>(mData); }
    // The text form ("(Error)" for a record that has none).
    std::string ToString() const;
    bool IsUnset() const;
    bool IsEmpty() const { return mFamily == kEmptyAddressFamily; }
    // Copies by family: UNIX 106 bytes, IPv4 16, IPv6 28, any other family the whole record.
    void CopyFrom(const CNetworkAddress& other);

    bool operator==(const CNetworkAddress& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};
static_assert(sizeof(CNetworkAddress) == 128);

extern const CNetworkAddress kEmptyNetworkAddress;
extern const CNetworkAddress kUnsetNetworkAddress;

// Fills the record from text (the parser of the CNetworkAddress constructor).
void ParseNetworkAddress(CNetworkAddress& address, const char* text);
// Writes the text form into buffer (size bytes); 0 on success, -1 with "(Error)" in the buffer otherwise.
int32_t FormatNetworkAddress(const CNetworkAddress& address, char* buffer, int32_t size);

// The Linux socket address of a UNIX, IPv4 or IPv6 record; 0 for any other family.
size_t ToSockaddr(const CNetworkAddress& address, sockaddr_storage& out);
// The record of a Linux socket address (the empty record for a family the record has no form for).
CNetworkAddress FromSockaddr(const void* sockaddrBytes, size_t length);
