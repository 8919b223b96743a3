/*
 * Builds wire frames by hand and sends them over a raw socket connection, so a test decides what
 * each record says. Descriptors, records and file descriptors gather in a ForgedFrame; Bytes joins
 * them into one packet, and SendPacket passes it on with the file descriptors alongside. Kind,
 * descriptor and size are taken as given, with no check that they agree.
 */
#include "MachForgedFrames.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace mach_impl;

namespace machforge {

int ConnectToService(const std::string& service)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    char name[108];
    const int n = std::snprintf(name, sizeof name, "kpm%08x:%s", unsigned(geteuid()), service.c_str());
    if (n <= 0 || size_t(n) >= sizeof address.sun_path) {
        close(fd);
        return -1;
    }
    // The zero byte left at sun_path[0] selects the abstract name space, where the length ends the
    // name. User 1000 and service "svc" give the 15 characters "kpm000003e8:svc", so the length is
    // 2 + 1 + 15 = 18.
    std::memcpy(address.sun_path + 1, name, size_t(n));
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(n));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendPacket(int connection, const void* bytes, size_t size, const std::vector<int>& fds, int flags)
{
    iovec iov{const_cast<void*>(bytes), size};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // The extra slot keeps the buffer non-empty; msg_controllen counts only the real descriptors.
    std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * (fds.size() + 1)));
    if (!fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    // The kernel duplicates the descriptors, so the caller still owns its own. A closed peer gives
    // false, not SIGPIPE.
    return sendmsg(connection, &mh, flags | MSG_NOSIGNAL) == ssize_t(size);
}

void ForgedFrame::AddPort(uint8_t kind, int fd)
{
    mach_msg_port_descriptor_t d{};
    d.disposition = portDisposition;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    const auto* b = reinterpret_cast<const uint8_t*>(&d);
    // Descriptor and record are appended together because the two lists are matched by order.
    descriptors.insert(descriptors.end(), b, b + sizeof d);
    AddRecord(kind, fd, 0);
}

void ForgedFrame::AddOutOfLine(uint8_t kind, int fd, uint64_t size)
{
    mach_msg_ool_descriptor_t d{};
    // This field has 32 bits, while the record keeps the full 64-bit size.
    d.size = mach_msg_size_t(size);
    d.copy = MACH_MSG_VIRTUAL_COPY;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    const auto* b = reinterpret_cast<const uint8_t*>(&d);
    descriptors.insert(descriptors.end(), b, b + sizeof d);
    AddRecord(kind, fd, size);
}

void ForgedFrame::AddRecord(uint8_t kind, int fd, uint64_t size)
{
    // A fresh port every time, so that the receiver never merges two records into one right.
    static std::atomic<uint64_t> sNextPort{1};
    WireRight r{};
    r.kind = kind;
    r.type = MACH_MSG_TYPE_PORT_SEND;
    // Taken before the push below, so it is the slot fd will get: with two already held, the third
    // gets index 2.
    r.fdIndex = fd >= 0 ? int32_t(fds.size()) : -1;
    // The process id keeps ids from different test processes apart.
    r.idHi = 0xBAD0000000000000ull | uint64_t(getpid());
    r.idLo = sNextPort.fetch_add(1);
    r.size = size;
    records.push_back(r);
    if (fd >= 0)
        fds.push_back(fd);
}

std::vector<uint8_t> ForgedFrame::Bytes() const
{
    const bool complex = !descriptors.empty();
    // With descriptors present, inlineBytes is ignored; otherwise it adds that many zero bytes
    // after the header.
    std::vector<uint8_t> message(complex ? sizeof(mach_msg_base_t) + descriptors.size()
                                         : sizeof(mach_msg_header_t) + inlineBytes);
    mach_msg_header_t header{};
    header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, localBits) | (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    header.msgh_size = mach_msg_size_t(message.size());
    header.msgh_id = id;
    std::memcpy(message.data(), &header, sizeof header);
    if (complex) {
        // The reply record has no descriptor, so three records with hasReply set give a count of
        // 2. It must be the first record added.
        const mach_msg_size_t count = mach_msg_size_t(records.size() - (hasReply ? 1 : 0));
        std::memcpy(message.data() + sizeof header, &count, sizeof count);
        std::memcpy(message.data() + sizeof(mach_msg_base_t), descriptors.data(), descriptors.size());
    }
    const WireHeader wire{kFrameMagic, header.msgh_size, uint16_t(records.size()), MACH_MSG_TYPE_PORT_SEND,
                          uint8_t(hasReply ? 1 : 0), 0};
    std::vector<uint8_t> frame(sizeof wire + message.size() + records.size() * sizeof(WireRight));
    std::memcpy(frame.data(), &wire, sizeof wire);
    std::memcpy(frame.data() + sizeof wire, message.data(), message.size());
    if (!records.empty())
        std::memcpy(frame.data() + sizeof wire + message.size(), records.data(), records.size() * sizeof(WireRight));
    return frame;
}

bool ForgedFrame::Send(int connection, int flags) const
{
    // Rebuilt on each call, so one frame can be sent repeatedly.
    const std::vector<uint8_t> frame = Bytes();
    return SendPacket(connection, frame.data(), frame.size(), fds, flags);
}

}   // namespace machforge
