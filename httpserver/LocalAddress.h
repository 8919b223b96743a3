#pragma once
// The machine's own IPv4 address, for a server that hands out links to itself. Addresses are IPv4 in host
// byte order in a signed 32-bit value (192.168.1.20 is 0xC0A80114); -1 means none.

#include <cstddef>
#include <cstdint>
#include <functional>

/// The host that GetLocalIPv4Address connects to on port 80 is read from this environment variable.
inline constexpr const char* kAddressProbeHostVariable = "AddressProbeHost";

/// The local address of a blocking TCP connection to the probe host on port 80; -1 when the variable is
/// unset or empty (nothing is looked up), the name does not resolve or the connection fails.
int32_t GetLocalIPv4Address();

/// The address of the last up IPv4 interface the system lists; -1 for none, or when that one is 127.0.0.1.
int32_t GetInterfaceIPv4Address();

/// One record of the interface list, as the walk sees it.
struct InterfaceRecord {
    char name[16];      // may carry an alias suffix (":1")
    int family;         // AF_INET and the like
    uint32_t address;   // host byte order, for AF_INET
};

/// Whether the named interface is up; false when its flags cannot be read.
using InterfaceUpQuery = std::function<bool(const char* name)>;

/// Bytes of the interface list the system is asked for; records past them are not seen.
inline constexpr size_t kInterfaceListBytes = 4000;

/// The walk of GetInterfaceIPv4Address over records of recordSize bytes each, as they would lie in the
/// list: the last up AF_INET record wins, 127.0.0.1 turning the result into -1; names are cut at ":"
/// before isUp is asked.
int32_t PickInterfaceIPv4Address(const InterfaceRecord* records, size_t count, size_t recordSize,
                                 const InterfaceUpQuery& isUp);
