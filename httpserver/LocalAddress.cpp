/*
 * Finds the machine's own IPv4 address in two independent ways: from the local end of a real TCP
 * connection to a configured host, or from a walk over the kernel's interface list. Either way the
 * address leaves in host byte order and -1 stands for failure. The walk takes its records and its
 * up test as arguments, so it runs without a socket.
 */
#include "LocalAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Names in the reserved ".invalid" domain never resolve, so they are refused without asking a resolver.
bool IsReservedInvalidName(const char* host)
{
    std::string_view name(host);
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);   // a fully qualified "x.invalid."
    const std::string_view suffix = ".invalid";
    // The bare name "invalid" has 7 characters against 8 in the suffix, so it is compared without
    // the dot. "notinvalid" fails below, because its last 8 characters are "tinvalid".
    if (name.size() == suffix.size() - 1)
        return strncasecmp(name.data(), suffix.data() + 1, name.size()) == 0;
    return name.size() > suffix.size() &&
           strncasecmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

}   // namespace

int32_t GetLocalIPv4Address()
{
    const char* host = std::getenv(kAddressProbeHostVariable);
    if (!host || !*host || IsReservedInvalidName(host))
        return -1;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, "80", &hints, &found) != 0 || !found)
        return -1;
    sockaddr_in target;
    // The AF_INET hint makes each result a sockaddr_in, so copying that size fits.
    std::memcpy(&target, found->ai_addr, sizeof target);
    freeaddrinfo(found);

    int32_t result = -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_in local;
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET)
            result = int32_t(ntohl(local.sin_addr.s_addr));
    }
    close(fd);
    return result;
}

int32_t PickInterfaceIPv4Address(const InterfaceRecord* records, size_t count, size_t recordSize,
                                 const InterfaceUpQuery& isUp)
{
    int32_t result = -1;
    // With records of 40 bytes, 4000 / 40 = 100 are looked at; a record size of 0 gives none and
    // so -1.
    const size_t seen = recordSize ? kInterfaceListBytes / recordSize : 0;
    for (size_t i = 0; i < count && i < seen; ++i) {
        const InterfaceRecord& r = records[i];
        if (r.family != AF_INET)
            continue;
        // A 16-character name may fill its field without a NUL, so the copy has one byte more.
        char name[sizeof r.name + 1];
        std::memcpy(name, r.name, sizeof r.name);
        name[sizeof r.name] = '\0';
        if (char* colon = std::strchr(name, ':'))
            *colon = '\0';
        if (isUp(name))
            result = r.address == kLoopback ? -1 : int32_t(r.address);
    }
    return result;
}

int32_t GetInterfaceIPv4Address()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Linux lists fixed-size records, one struct ifreq each.
    alignas(ifreq) char buffer[kInterfaceListBytes];
    std::memset(buffer, 0, sizeof buffer);
    ifconf list;
    list.ifc_len = sizeof buffer;
    list.ifc_buf = buffer;
    int32_t result = -1;
    if (ioctl(fd, SIOCGIFCONF, &list) == 0) {
        // The ioctl has replaced ifc_len with the bytes it filled, at most the buffer size, so
        // count fits the records array.
        const size_t count = size_t(list.ifc_len) / sizeof(ifreq);
        InterfaceRecord records[kInterfaceListBytes / sizeof(ifreq)];
        for (size_t i = 0; i < count; ++i) {
            ifreq entry;
            std::memcpy(&entry, buffer + i * sizeof(ifreq), sizeof entry);
            InterfaceRecord& r = records[i];
            static_assert(sizeof r.name == sizeof entry.ifr_name);
            std::memcpy(r.name, entry.ifr_name, sizeof r.name);
            r.family = entry.ifr_addr.sa_family;
            sockaddr_in address;
            std::memcpy(&address, &entry.ifr_addr, sizeof address);
            r.address = ntohl(address.sin_addr.s_addr);
        }
        // The query uses fd for its flag requests, so the walk must finish before the close below.
        result = PickInterfaceIPv4Address(records, count, sizeof(ifreq), [fd](const char* name) {
            ifreq request;
            std::memset(&request, 0, sizeof request);
            std::strncpy(request.ifr_name, name, sizeof request.ifr_name - 1);
            return ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
        });
    }
    close(fd);
    return result;
}
