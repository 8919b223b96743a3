// A hostile local client of a Mach link: a process of the same user that writes frames straight to a
// service's bootstrap socket, without the Mach layer.
//
//   LinkHostilePeer connect <service> <kind> [<pid to outlive>]
//       One 'MxCt' whose port right is a descriptor of the kind: devnull, pipe, memfd, closed (a socket whose
//       other end is closed), dgram, vanishing (its other end closes once the frame is read), full (a
//       connected socket whose queue is full) or live (a connected socket this process keeps and never
//       answers on). Prints "sent" once the service has
//       read the frame. A live squatter then waits until the pid's process ends and prints "answered" or
//       "unanswered": whether the service answered the connect.
//   LinkHostilePeer flood <service> <kind> <count>
//       Frames that pass the layer's checks but that a hub does not expect: reply (a reply right),
//       twoports ('MxPt' with two port descriptors), ool (out-of-line memory), connect2 ('MxCt' with two
//       ports). Prints "flooded <count>" once the service has read every one.
//   LinkHostilePeer idle <host> <port> <count> <ms>
//       Opens count TCP connections that never log in, prints "idle <open>", keeps them for ms (or until
//       each is closed by the other side) and prints "closed at once <n>" (within 1.5 s) and
//       "closed <n>": how many the other side closed.

#include "platform/mach/MachWire.h"
#include "platform/mach/testing/MachForgedFrames.h"

#include <mach/message.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace mach_impl;

namespace {

constexpr mach_msg_id_t FourCC(const char (&s)[5])
{
    return mach_msg_id_t(uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
                         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3])));
}

void Say(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Right {
    uint8_t kind;
    int fd;   // -1: none
    uint64_t size = 0;
    bool outOfLine = false;
};

// A frame of the layer's wire format: the message (header, descriptors) and one record per right.
bool SendFrame(int connection, mach_msg_id_t id, const std::vector<Right>& rights, const Right* reply)
{
    machforge::ForgedFrame frame;
    frame.id = id;
    frame.portDisposition = MACH_MSG_TYPE_MAKE_SEND;
    frame.inlineBytes = 8;
    if (reply) {
        frame.hasReply = true;
        frame.localBits = MACH_MSG_TYPE_MAKE_SEND;
        frame.AddRecord(reply->kind, reply->fd, reply->size);
    }
    for (const Right& r : rights) {
        if (r.outOfLine)
            frame.AddOutOfLine(r.kind, r.fd, r.size);
        else
            frame.AddPort(r.kind, r.fd);
    }
    for (;;) {
        if (frame.Send(connection))
            return true;
        if (errno != ETOOMANYREFS && errno != ENOBUFS && errno != EINTR)
            return false;
        // Too many descriptors in flight: wait until the service has read what is queued.
        for (int outq = 1; ioctl(connection, SIOCOUTQ, &outq) == 0 && outq > 0;)
            std::this_thread::yield();
    }
}

// Waits until the service has read everything sent on the connection (the socket's queue is empty).
bool WaitUntilRead(int connection, int64_t ms)
{
    const int64_t end = NowMs() + ms;
    for (;;) {
        int outq = 0;
        if (ioctl(connection, SIOCOUTQ, &outq) != 0)
            return false;
        if (outq == 0)
            return true;
        if (NowMs() > end)
            return false;
        poll(nullptr, 0, 1);
    }
}

int Memfd(uint64_t size)
{
    const int fd = memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
        std::exit(3);
    return fd;
}

int RunConnect(const std::string& service, const std::string& kind, pid_t outlive)
{
    const int connection = machforge::ConnectToService(service);
    if (connection < 0) {
        Say("no service");
        return 2;
    }
    int kept = -1, sent = -1;
    if (kind == "devnull") {
        sent = open("/dev/null", O_RDWR | O_CLOEXEC);
    } else if (kind == "pipe") {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return 3;
        kept = p[0];
        sent = p[1];
    } else if (kind == "memfd") {
        sent = Memfd(4096);
    } else if (kind == "closed" || kind == "live" || kind == "vanishing" || kind == "dgram" || kind == "full") {
        int s[2];
        if (socketpair(AF_UNIX, (kind == "dgram" ? SOCK_DGRAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0, s) != 0)
            return 3;
        sent = s[1];
        kept = s[0];
        if (kind == "closed") {
            close(kept);
            kept = -1;
        }
        // A connection that takes nothing more: whatever the service sends through it cannot leave.
        const uint8_t filler[256] = {};
        while (kind == "full" && send(sent, filler, sizeof filler, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    } else {
        Say("unknown kind");
        return 2;
    }
    if (!SendFrame(connection, FourCC("MxCt"), {Right{kWireSend, sent}}, nullptr))
        return 4;
    close(sent);
    if (!WaitUntilRead(connection, 20000))
        return 5;
    if (kind == "vanishing" && kept >= 0) {
        close(kept);
        kept = -1;
    }
    Say("sent");
    if (kind != "live")
        return 0;
    // Stays silent until the process it outlives has ended (or twenty seconds have passed).
    const int pidfd = outlive > 0 ? int(syscall(SYS_pidfd_open, outlive, 0)) : -1;
    const int64_t end = NowMs() + 20000;
    while (NowMs() < end) {
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd < 0 || poll(&p, 1, 20) != 0)
            break;
    }
    uint8_t buffer[4096];
    const ssize_t got = recv(kept, buffer, sizeof buffer, MSG_DONTWAIT);
    Say(got > 0 ? "answered" : "unanswered");
    return 0;
}

int RunFlood(const std::string& service, const std::string& kind, int count)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int connection = machforge::ConnectToService(service);
    if (connection < 0) {
        Say("no service");
        return 2;
    }
    int s[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) != 0)
        return 3;
    const int memfd = Memfd(64 * 1024);
    const Right send{kWireSend, s[1]};
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        if (kind == "reply")
            ok = SendFrame(connection, FourCC("junk"), {}, &send);
        else if (kind == "twoports")
            ok = SendFrame(connection, FourCC("MxPt"), {send, send}, nullptr);
        else if (kind == "ool")
            ok = SendFrame(connection, FourCC("MxCt"), {Right{kWireOolMemory, memfd, 64 * 1024, true}}, nullptr);
        else if (kind == "connect2")
            ok = SendFrame(connection, FourCC("MxCt"), {send, send}, nullptr);
        if (!ok) {
            Say("send failed");
            return 4;
        }
    }
    if (!WaitUntilRead(connection, 30000))
        return 5;
    std::printf("flooded %d\n", count);
    std::fflush(stdout);
    return 0;
}

int RunIdle(const char* host, int port, int count, int ms)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> open;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host, &a.sin_addr);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        open.push_back(fd);
    }
    std::printf("idle %zu\n", open.size());
    std::fflush(stdout);
    // A connection the other side closed reads the end of the stream (or an error); the login greeting
    // the server sends first is read and ignored.
    std::vector<bool> closed(open.size(), false);
    size_t closedCount = 0, closedAtOnce = 0;
    const int64_t start = NowMs(), end = start + ms;
    while (closedCount < open.size() && NowMs() < end) {
        std::vector<pollfd> fds;
        for (size_t i = 0; i < open.size(); ++i)
            if (!closed[i])
                fds.push_back({open[i], POLLIN, 0});
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        for (const pollfd& p : fds) {
            if (!p.revents)
                continue;
            uint8_t buffer[512];
            const ssize_t got = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                for (size_t i = 0; i < open.size(); ++i)
                    if (open[i] == p.fd && !closed[i]) {
                        closed[i] = true;
                        ++closedCount;
                        closedAtOnce += NowMs() - start < 1500 ? 1 : 0;
                    }
            }
        }
    }
    std::printf("closed at once %zu\n", closedAtOnce);
    std::printf("closed %zu\n", closedCount);
    std::fflush(stdout);
    return 0;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "connect") == 0)
        return RunConnect(argv[2], argv[3], argc >= 5 ? pid_t(std::atol(argv[4])) : 0);
    if (argc == 5 && std::strcmp(argv[1], "flood") == 0)
        return RunFlood(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 6 && std::strcmp(argv[1], "idle") == 0)
        return RunIdle(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr, "usage: LinkHostilePeer connect|flood|idle ...\n");
    return 2;
}
