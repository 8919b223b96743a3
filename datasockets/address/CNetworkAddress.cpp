/*
 * Converts link addresses between text, the 128-byte record and Linux socket addresses.
 * ParseNetworkAddress clears the record, picks one family from the first character and the
 * character set of the text, and lets that family's parser fill it. FormatNetworkAddress goes the
 * other way by the family byte, and ToSockaddr and FromSockaddr copy field by field because the
 * two layouts differ. Unused bytes are kept zero by the parsers, which matters because records are
 * compared over all 128 bytes.
 */
#include "CNetworkAddress.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

CNetworkAddress MakeUnset()
{
    CNetworkAddress a;
    a.mLength = 16;
    a.mFamily = kInetAddressFamily;
    a.mData[2] = a.mData[3] = a.mData[4] = a.mData[5] = 0xFF;
    return a;
}

// The leading decimal digits as the C library's atoi reads them, but without its overflow: the value is
// kept modulo 2^32, which preserves the low 16 bits a port keeps.
uint32_t LeadingNumber(std::string_view s)
{
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + uint32_t(c - '0');
    }
    return v;
}

bool OnlyChars(std::string_view s, std::string_view allowed) { return s.find_first_not_of(allowed) == std::string_view::npos; }

void StorePort(CNetworkAddress& a, uint32_t port)
{
    // The casts drop everything above 16 bits: 70000 is 0x11170, stored as 0x11 0x70, which reads
    // back as 4464.
    a.mData[0] = uint8_t(port >> 8);
    a.mData[1] = uint8_t(port);
}

void SetEmpty(CNetworkAddress& a)
{
    std::memset(static_cast<void*>(&a), 0, sizeof a);
    a.mLength = 16;
}

// Reads what follows "$Mach:", either a service name in brackets or a decimal port name. Text
// after the closing bracket is ignored, so "[abc]tail" gives the name "abc". The record must
// already be zeroed: the unused one of the two fields stays 0, and the name gets its terminator
// that way.
bool ParseMach(CNetworkAddress& a, std::string_view rest)
{
    auto* bytes = reinterpret_cast<uint8_t*>(&a);
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']', 1);
        if (close == std::string_view::npos)
            return false;
        const std::string_view name = rest.substr(1, close - 1);
        if (name.empty() || name.size() > kMaxServiceNameLength || name.find('\0') != std::string_view::npos)
            return false;
        a.mLength = 108;
        a.mFamily = kMachAddressFamily;
        std::memcpy(bytes + 12, name.data(), name.size());
        return true;
    }
    // Ten digits at most keep stoull within 64 bits. A ten-digit value such as 4294967296 still
    // gets this far and is refused by the range check below.
    if (rest.empty() || !OnlyChars(rest, "0123456789") || rest.size() > 10)
        return false;
    const uint64_t value = std::stoull(std::string(rest));
    // Port name 0 is refused because a zero at byte 8 means that a service name is given instead.
    if (value == 0 || value > 0xFFFFFFFFu)
        return false;
    const uint32_t port = uint32_t(value);
    a.mLength = 108;
    a.mFamily = kMachAddressFamily;
    // Stored in host byte order, unlike the big-endian IPv4 and IPv6 ports.
    std::memcpy(bytes + 8, &port, 4);
    return true;
}

bool ParseInet(CNetworkAddress& a, std::string_view text)
{
    std::string_view host = text;
    uint32_t port = 0;
    const size_t colon = text.rfind(':');
    // A colon past index 199 is not taken as a port separator; the whole text is then the host,
    // which inet_pton refuses.
    if (colon != std::string_view::npos && colon <= 199) {
        port = LeadingNumber(text.substr(colon + 1));
        host = text.substr(0, colon);
    }
    // The address is parsed into a local, so a failure leaves the record untouched. The
    // std::string supplies the terminator that a string_view lacks.
    in_addr address{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1)
        return false;
    a.mLength = 16;
    a.mFamily = kInetAddressFamily;
    StorePort(a, port);
    std::memcpy(a.mData + 2, &address, 4);
    return true;
}

bool ParseInet6(CNetworkAddress& a, std::string_view text)
{
    std::string_view host = text;
    uint32_t port = 0;
    // Only the bracketed form can carry a port, since a bare IPv6 address has colons of its own.
    // In "[::1]:631" the search for the port's colon starts at the closing bracket and finds the
    // one at index 5.
    const size_t open = text.find('[');
    const size_t close = text.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos) {
        if (close < open || close - open - 1 >= 200)
            return false;
        host = text.substr(open + 1, close - open - 1);
        const size_t colon = text.find(':', close);
        if (colon != std::string_view::npos && colon <= 199)
            port = LeadingNumber(text.substr(colon + 1));
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1)
        return false;
    a.mLength = 28;
    a.mFamily = kInet6AddressFamily;
    StorePort(a, port);
    std::memcpy(a.mData + 6, &address, 16);   // after the port and the 32-bit flow information
    return true;
}

// snprintf limited to size - 1 bytes; true when the whole text fitted.
template <class... Args>
bool Print(char* buffer, int32_t size, const char* format, Args... args)
{
    if (size < 2)
        return false;
    // snprintf gets one byte less than the buffer has, so a text of n characters needs n + 2
    // bytes: "$Mach:517" has 9 and needs 11.
    const int n = std::snprintf(buffer, size_t(size - 1), format, args...);
    return n >= 0 && n < size - 1;
}

int32_t Fail(char* buffer, int32_t size)
{
    // Writes as much of "(Error)" as fits, again leaving one byte unused: size 6 gives "(Err".
    // Size 1 gives an empty string.
    if (size >= 1)
        buffer[0] = 0;
    if (size >= 2)
        std::snprintf(buffer, size_t(size - 1), "(Error)");
    return -1;
}

}   // namespace

const CNetworkAddress kEmptyNetworkAddress{};
const CNetworkAddress kUnsetNetworkAddress = MakeUnset();

CNetworkAddress::CNetworkAddress(const char* text) { ParseNetworkAddress(*this, text); }

void ParseNetworkAddress(CNetworkAddress& a, const char* text)
{
    if (!text) {
        std::memcpy(static_cast<void*>(&a), &kEmptyNetworkAddress, 16);
        return;
    }
    // The parsers write only their own fields, so anything left from an earlier address would
    // break comparison and termination.
    SetEmpty(a);
    const std::string_view t(text);
    bool ok = false;
    if (!t.empty() && t[0] == '$') {
        // A leading '$' commits to the Mach form: if that fails, the text is not tried as a path.
        ok = t.substr(1, 5) == "Mach:" && ParseMach(a, t.substr(6));
    } else if (t.find('.') != std::string_view::npos && OnlyChars(t, ".0123456789:")) {
        ok = ParseInet(a, t);
    } else if (t.find(':') != std::string_view::npos && OnlyChars(t, ".0123456789abcdefABCDEF[]:")) {
        ok = ParseInet6(a, t);
    } else if (t.size() <= kMaxSocketPathLength) {
        // The length counts the two header bytes but no terminator, so the longest path of 103
        // gives 105. Empty text also lands here, as a UNIX record of length 2.
        a.mLength = uint8_t(t.size() + 2);
        a.mFamily = kUnixAddressFamily;
        std::memcpy(a.mData, t.data(), t.size());
        ok = true;
    }
    if (!ok)
        SetEmpty(a);
}

int32_t FormatNetworkAddress(const CNetworkAddress& a, char* buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return -1;
    switch (a.mFamily) {
    case kUnixAddressFamily: {
        // Looking one byte past the limit tells a path of exactly 103 characters from one that has
        // no terminator in range.
        const size_t n = strnlen(a.Path(), kMaxSocketPathLength + 1);
        if (n == 0 || n > kMaxSocketPathLength || int64_t(n) >= size)
            return Fail(buffer, size);
        std::memcpy(buffer, a.Path(), n + 1);
        return 0;
    }
    case kInetAddressFamily: {
        if (!inet_ntop(AF_INET, a.mData + 2, buffer, socklen_t(size)))
            return Fail(buffer, size);
        if (a.Port() != 0) {
            const size_t used = std::strlen(buffer);
            // Seven bytes hold the longest port text: a colon, five digits and the terminator.
            // They are required even for a shorter port.
            if (int64_t(size) - int64_t(used) < 7)
                return Fail(buffer, size);
            std::snprintf(buffer + used, size_t(size) - used, ":%d", int(a.Port()));
        }
        return 0;
    }
    case kInet6AddressFamily: {
        // Port 0 is printed without brackets, which parses back as port 0. Flow information and
        // scope id have no place in the text.
        if (a.Port() == 0) {
            if (!inet_ntop(AF_INET6, a.mData + 6, buffer, socklen_t(size)))
                return Fail(buffer, size);
            return 0;
        }
        // A fixed minimum for the form with a port, applied even where the text is shorter:
        // "[::1]:631" is refused at 19 bytes.
        if (size < 20)
            return Fail(buffer, size);
        buffer[0] = '[';
        bool ok = inet_ntop(AF_INET6, a.mData + 6, buffer + 1, socklen_t(size - 1)) != nullptr;
        if (ok) {
            const size_t used = std::strlen(buffer);
            // At least eight bytes must remain, for "]:65535" and its terminator.
            ok = int64_t(size) - int64_t(used) > 7;
            if (ok)
                std::snprintf(buffer + used, size_t(size) - used, "]:%d", int(a.Port()));
        }
        if (!ok) {
            std::snprintf(buffer + 1, size_t(size - 2), "(Error)");
            return -1;
        }
        return 0;
    }
    case kMachAddressFamily: {
        const uint32_t port = a.MachPortName();
        const char* name = a.ServiceName();
        // A non-zero port name wins over a service name; the name is printed only when the port is
        // 0.
        const bool hasName = strnlen(name, kMaxServiceNameLength + 1) != 0;
        const bool fits = (port != 0 || !hasName) ? Print(buffer, size, "$Mach:%u", unsigned(port))
                                                  : Print(buffer, size, "$Mach:[%.95s]", name);
        return fits ? 0 : Fail(buffer, size);
    }
    default:
        return Fail(buffer, size);
    }
}

std::string CNetworkAddress::ToString() const
{
    char buffer[256];
    FormatNetworkAddress(*this, buffer, sizeof buffer);
    return buffer;
}

bool CNetworkAddress::IsUnset() const
{
    // Only the first 16 bytes are compared, the extent of an IPv4 record; later bytes do not
    // matter.
    return mLength <= 128 && mLength == 16 && std::memcmp(this, &kUnsetNetworkAddress, 16) == 0;
}

// Bytes beyond the copied size keep their old values, so operator==, which looks at all 128, can
// still report a difference afterwards. The 106 bytes for a path are the header, 103 characters
// and a terminator.
void CNetworkAddress::CopyFrom(const CNetworkAddress& other)
{
    switch (other.mFamily) {
    case kUnixAddressFamily: std::memcpy(static_cast<void*>(this), &other, 106); break;
    case kInetAddressFamily: std::memcpy(static_cast<void*>(this), &other, 16); break;
    case kInet6AddressFamily: std::memcpy(static_cast<void*>(this), &other, 28); break;
    default: std::memcpy(static_cast<void*>(this), &other, sizeof *this); break;
    }
}

size_t ToSockaddr(const CNetworkAddress& a, sockaddr_storage& out)
{
    std::memset(&out, 0, sizeof out);
    switch (a.mFamily) {
    case kUnixAddressFamily: {
        auto* un = reinterpret_cast<sockaddr_un*>(&out);
        un->sun_family = AF_UNIX;
        const size_t n = strnlen(a.Path(), kMaxSocketPathLength);
        std::memcpy(un->sun_path, a.Path(), n);
        // The length covers the path and its terminator and is worked out from the path itself,
        // not from mLength.
        return offsetof(sockaddr_un, sun_path) + n + 1;
    }
    case kInetAddressFamily: {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_port, a.mData, 2);   // both big-endian
        std::memcpy(&in->sin_addr, a.mData + 2, 4);
        return sizeof(sockaddr_in);
    }
    case kInet6AddressFamily: {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_port, a.mData, 2);
        std::memcpy(&in6->sin6_flowinfo, a.mData + 2, 4);
        std::memcpy(&in6->sin6_addr, a.mData + 6, 16);
        std::memcpy(&in6->sin6_scope_id, a.mData + 22, 4);
        return sizeof(sockaddr_in6);
    }
    default:
        return 0;
    }
}

CNetworkAddress FromSockaddr(const void* bytes, size_t length)
{
    CNetworkAddress a;
    if (!bytes || length < sizeof(sa_family_t))
        return a;
    sockaddr_storage s{};
    // Copying into zeroed, aligned storage makes fields beyond a short length read as 0.
    std::memcpy(&s, bytes, std::min(length, sizeof s));
    switch (s.ss_family) {
    case AF_UNIX: {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&s);
        // The kernel may report a path without a terminator, so the scan is bounded by the
        // reported length. An address that ends before sun_path gives an empty path, with record
        // length 2.
        const size_t room = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        const size_t n = strnlen(un->sun_path, std::min(room, sizeof un->sun_path));
        // Linux allows longer paths than the record holds; such an address becomes the empty
        // record instead of a cut path.
        if (n > kMaxSocketPathLength)
            return a;
        a.mLength = uint8_t(n + 2);
        a.mFamily = kUnixAddressFamily;
        std::memcpy(a.mData, un->sun_path, n);
        return a;
    }
    case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
        a.mLength = 16;
        a.mFamily = kInetAddressFamily;
        std::memcpy(a.mData, &in->sin_port, 2);
        std::memcpy(a.mData + 2, &in->sin_addr, 4);
        return a;
    }
    case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
        a.mLength = 28;
        a.mFamily = kInet6AddressFamily;
        std::memcpy(a.mData, &in6->sin6_port, 2);
        std::memcpy(a.mData + 2, &in6->sin6_flowinfo, 4);
        std::memcpy(a.mData + 6, &in6->sin6_addr, 16);
        std::memcpy(a.mData + 22, &in6->sin6_scope_id, 4);
        return a;
    }
    default:
        return a;
    }
}
