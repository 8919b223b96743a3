// A process of the same user that takes a bootstrap name before the process it belongs to registers it:
//   ServiceSquatter <service> <pid>
// Prints "registered" once the name is its own, "received <id>" for every message that reaches it until
// the process <pid> has ended, and last "received <count> messages".

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void FourCCText(uint32_t id, char (&text)[5])
{
    for (int i = 0; i < 4; ++i) {
        const char c = char(id >> (24 - 8 * i));
        text[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    text[4] = 0;
}

bool Ended(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ServiceSquatter <service> <pid>\n");
        return 2;
    }
    const int pidfd = int(syscall(SYS_pidfd_open, pid_t(std::atol(argv[2])), 0));
    if (pidfd < 0) {
        std::printf("no such process\n");
        return 2;
    }
    mach_port_t port = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port) != KERN_SUCCESS ||
        bootstrap_register(bootstrap_port, argv[1], port) != KERN_SUCCESS) {
        std::printf("not registered\n");
        return 3;
    }
    std::printf("registered\n");
    std::fflush(stdout);
    int count = 0;
    // A last look after the end takes in what the process sent just before it.
    for (bool last = false;;) {
        struct {
            mach_msg_header_t header;
            uint8_t rest[4096];
        } buffer{};
        const mach_msg_return_t mr =
            mach_msg(&buffer.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, 50, MACH_PORT_NULL);
        if (mr == MACH_MSG_SUCCESS) {
            char text[5];
            FourCCText(uint32_t(buffer.header.msgh_id), text);
            std::printf("received %s\n", text);
            std::fflush(stdout);
            ++count;
            continue;
        }
        if (last)
            break;
        last = Ended(pidfd);
    }
    std::printf("received %d messages\n", count);
    return 0;
}
