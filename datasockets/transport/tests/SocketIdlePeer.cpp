// A hostile local client of a socket server: it holds connections that never log in and opens each one
// again as soon as the server closes it.
//   SocketIdlePeer <address> <count> <ms>
// The address is "host:port" (IPv4) or a UNIX-domain path. Prints "idle <count>" once every connection
// has been greeted by the server at least once, "every one closed, longest <ms>" once the server has
// closed every one at least once (with the longest time any of them stayed open, from its connect),
// and after ms "closed <n>" and "longest <ms>" over the whole run.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

bool Parse(const std::string& text, Address& a)
{
    if (!text.empty() && text[0] == '/') {
        auto* u = reinterpret_cast<sockaddr_un*>(&a.storage);
        if (text.size() >= sizeof u->sun_path)
            return false;
        u->sun_family = AF_UNIX;
        std::memcpy(u->sun_path, text.c_str(), text.size() + 1);
        a.length = sizeof *u;
        a.family = AF_UNIX;
        return true;
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(std::atoi(text.c_str() + colon + 1)));
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &in->sin_addr) != 1)
        return false;
    a.length = sizeof *in;
    a.family = AF_INET;
    return true;
}

int Open(const Address& a)
{
    const int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Slot {
    int fd = -1;
    int64_t opened = 0;
    bool greeted = false;
    bool closed = false;
};

}   // namespace

int main(int argc, char** argv)
{
    Address address;
    if (argc != 4 || !Parse(argv[1], address)) {
        std::fprintf(stderr, "usage: SocketIdlePeer <host:port|path> <count> <ms>\n");
        return 2;
    }
    const size_t count = size_t(std::atoi(argv[2]));
    const int64_t end = NowMs() + std::atoll(argv[3]);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<Slot> slots(count);
    size_t greeted = 0, closedOnce = 0;
    int64_t closings = 0, longest = 0, openFailures = 0;
    bool saidIdle = false, saidClosed = false;
    std::vector<pollfd> entries;
    std::vector<size_t> owners;
    while (NowMs() < end) {
        for (Slot& s : slots)
            if (s.fd < 0) {
                s.fd = Open(address);
                s.opened = NowMs();
                openFailures += s.fd < 0 ? 1 : 0;
            }
        if (!saidIdle && greeted == count) {
            std::printf("idle %zu\n", count);
            std::fflush(stdout);
            saidIdle = true;
        }
        entries.clear();
        owners.clear();
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i].fd >= 0) {
                entries.push_back({slots[i].fd, POLLIN, 0});
                owners.push_back(i);
            }
        if (poll(entries.data(), nfds_t(entries.size()), 20) <= 0)
            continue;
        for (size_t k = 0; k < entries.size(); ++k) {
            if (!entries[k].revents)
                continue;
            Slot& s = slots[owners[k]];
            uint8_t buffer[512];
            const ssize_t got = recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                // The greeting: read and left unanswered.
                if (!s.greeted)
                    ++greeted;
                s.greeted = true;
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            ++closings;
            longest = std::max(longest, NowMs() - s.opened);
            if (!s.closed)
                ++closedOnce;
            s.closed = true;
            close(s.fd);
            s.fd = -1;   // opened again at the top of the loop
        }
        if (!saidClosed && closedOnce == count) {
            std::printf("every one closed, longest %lld\n", (long long)longest);
            std::fflush(stdout);
            saidClosed = true;
        }
    }
    std::printf("closed %lld\n", (long long)closings);
    std::printf("longest %lld\n", (long long)longest);
    std::printf("open failures %lld\n", (long long)openFailures);
    std::fflush(stdout);
    return 0;
}
