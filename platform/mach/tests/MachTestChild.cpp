// The other process of the Mach tests: started by fork and exec with a role and a service name.

#include "MachTestSupport.h"
#include "platform/mach/MachBootstrap.h"
#include "platform/mach/MachWire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace machtest;

namespace {

// Acts as the far side of the cross-process tests: picks one role from the command line, runs it
// to its end and reports through the exit code, 0 for success, 3 for a failed step and 2 for bad
// arguments. The echo role looks up the parent's service, sends it a right to a fresh port and
// then serves commands chosen by message id. The register-late role owns the service itself, and
// the foreign role changes user and checks that it is refused.
constexpr mach_msg_timeout_t kIdle = 30000;  // an orphaned child ends by itself

// Returns the exit code, so that a role can leave with one statement. It also takes errno values,
// which print in hex too: 13 appears as 0xd.
int Fail(const char* what, kern_return_t kr)
{
    std::fprintf(stderr, "child: %s: 0x%x\n", what, unsigned(kr));
    return 3;
}

// Answers on the right that came with the request. The disposition is taken from the request's
// header, so the same call serves send-once and ordinary send rights.
mach_msg_return_t Reply(const mach_msg_header_t& request, mach_msg_id_t id, uint32_t word)
{
    return SendInline(request.msgh_remote_port, ReplyDisposition(request), id, word);
}

// Serves the parent's requests on a fresh port whose send right it sends first to the service.
int Echo(const std::string& service)
{
    mach_port_t parent;
    kern_return_t kr = LookUpWithRetry(service, &parent, std::chrono::seconds(10));
    if (kr != KERN_SUCCESS)
        return Fail("look-up", kr);
    mach_port_t own = NewReceivePort();
    // The process id travels as the value, for the parent to compare with the audit trailer.
    kr = SendPort(parent, MACH_MSG_TYPE_COPY_SEND, FourCC("MxCt"), own, MACH_MSG_TYPE_MAKE_SEND, getpid());
    if (kr != KERN_SUCCESS)
        return Fail("hello", kr);
    // Rights kept here are not released while the loop runs, so they go away only when the process
    // ends.
    std::vector<mach_port_t> held;
    uint8_t* mapped = nullptr;
    uint64_t mappedSize = 0;
    for (;;) {
        ReceiveBuffer b;
        kr = ReceiveOn(own, b, kIdle);
        if (kr != KERN_SUCCESS)
            return Fail("receive", kr);
        const mach_msg_header_t& h = b.header;
        // Both pointers view the same buffer; each is meaningful only for message ids sent in that
        // layout.
        auto* pm = reinterpret_cast<PortMessage*>(&b);
        auto* om = reinterpret_cast<OolMessage*>(&b);
        switch (h.msgh_id) {
        case FourCC("quit"):
            return 0;
        case FourCC("drop"):
            // Sends no answer: the parent learns of the release from its no-senders notification.
            kr = mach_port_deallocate(mach_task_self(), pm->port.name);
            if (kr != KERN_SUCCESS)
                return Fail("drop", kr);
            break;
        case FourCC("hold"):
            // Stored before the reply, because the parent takes the reply as proof that the right
            // is held.
            held.push_back(pm->port.name);
            Reply(h, FourCC("hldg"), 0);
            break;
        case FourCC("ping"): {
            const auto* im = reinterpret_cast<const InlineMessage*>(&b);
            Reply(h, FourCC("pong"), im->words[0] + 1);
            break;
        }
        case FourCC("port"):
            // Answers on the carried right, then again on the same right after the first use.
            kr = SendInline(pm->port.name, MACH_MSG_TYPE_COPY_SEND, FourCC("viaQ"), uint32_t(pm->value));
            if (kr == KERN_SUCCESS)
                kr = SendInline(pm->port.name, MACH_MSG_TYPE_COPY_SEND, FourCC("viaQ"), uint32_t(pm->value) + 1);
            if (kr != KERN_SUCCESS)
                return Fail("answer on carried right", kr);
            break;
        case FourCC("ool "): {
            // The reply reads from the received region, so the region is released only after the
            // send.
            kr = SendOol(h.msgh_remote_port, ReplyDisposition(h), FourCC("oolr"), om->data.address, om->data.size);
            if (kr != KERN_SUCCESS)
                return Fail("ool echo", kr);
            vm_deallocate(mach_task_self(), vm_address_t(om->data.address), om->data.size);
            break;
        }
        case FourCC("ment"): {
            // A memory entry of pm->value bytes: the first half holds pattern 1; write pattern 2 to the second.
            mach_vm_address_t at = 0;
            kr = mach_vm_map(mach_task_self(), &at, pm->value, 0, VM_FLAGS_ANYWHERE, pm->port.name, 0, false,
                             VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_NONE);
            uint32_t ok = kr == KERN_SUCCESS;
            if (ok) {
                mapped = reinterpret_cast<uint8_t*>(at);
                mappedSize = pm->value;
                // Stops at the first wrong byte, leaving ok at 0.
                for (uint64_t i = 0; i < mappedSize / 2 && ok; ++i)
                    ok = mapped[i] == PatternByte(i, 1);
                // Writes even when the check failed, so the parent's test of the second half
                // stands on its own.
                for (uint64_t i = mappedSize / 2; i < mappedSize; ++i)
                    mapped[i] = PatternByte(i, 2);
            }
            Reply(h, FourCC("mapd"), ok);
            break;
        }
        case FourCC("chk2"): {
            // Without an earlier successful mapping the answer is 0. The mapping is kept between
            // commands so that this check reads the parent's later writes.
            uint32_t ok = mapped != nullptr;
            for (uint64_t i = 0; i < mappedSize / 2 && ok; ++i)
                ok = mapped[i] == PatternByte(i, 3);
            Reply(h, FourCC("chkd"), ok);
            break;
        }
        default:
            return Fail("unexpected id", h.msgh_id);
        }
    }
}

// Registers the service only after a delay, then answers one ping.
int RegisterLate(const std::string& service, int delayMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    mach_port_t port = NewReceivePort();
    kern_return_t kr = bootstrap_register(bootstrap_port, service.c_str(), port);
    if (kr != KERN_SUCCESS)
        return Fail("register", kr);
    for (;;) {
        ReceiveBuffer b;
        kr = ReceiveOn(port, b, kIdle);
        if (kr != KERN_SUCCESS)
            return Fail("receive", kr);
        // Pings are answered until quit arrives; other ids are ignored.
        if (b.header.msgh_id == FourCC("quit"))
            return 0;
        if (b.header.msgh_id == FourCC("ping"))
            Reply(b.header, FourCC("pong"), 0);
    }
}

// Runs as another user and tries to reach a service of the parent's user, both through the look-up and
// with a well-formed frame on a raw connection.
int Foreign(const std::string& service, uid_t owner)
{
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0)
        return Fail("drop privileges", errno);
    mach_port_t port;
    // Names the owner's name space explicitly, since this process now runs under a different user
    // id.
    kern_return_t kr = mach_impl::BootstrapLookUpInNameSpaceOf(owner, service.c_str(), &port);
    // An unknown service counts as a failure too; only an outright refusal passes.
    if (kr != BOOTSTRAP_NOT_PRIVILEGED)
        return Fail("foreign look-up was not refused", kr);
    sockaddr_un address;
    socklen_t length;
    if (!mach_impl::BootstrapAddress(service.c_str(), owner, address, length))
        return Fail("address", 0);
    // A SEQPACKET socket keeps message boundaries, so one send is one whole frame.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return Fail("raw connect", errno);
    uint8_t frame[sizeof(mach_impl::WireHeader) + sizeof(mach_msg_header_t)] = {};
    // The length covers only the Mach header behind this one, as the message has no body.
    mach_impl::WireHeader wh{mach_impl::kFrameMagic, sizeof(mach_msg_header_t), 0, MACH_MSG_TYPE_PORT_SEND, 0, 0};
    mach_msg_header_t mh{};
    mh.msgh_size = sizeof mh;
    mh.msgh_id = FourCC("evil");
    std::memcpy(frame, &wh, sizeof wh);
    std::memcpy(frame + sizeof wh, &mh, sizeof mh);
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a fatal
    // SIGPIPE.
    ssize_t sent = send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    close(fd);
    // Success means only that the frame left this process; the parent checks that it is not
    // delivered.
    return sent == ssize_t(sizeof frame) ? 0 : Fail("raw send", errno);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s echo|register-late|foreign <service> [arg]\n", argv[0]);
        return 2;
    }
    const std::string role = argv[1];
    const std::string service = argv[2];
    if (role == "echo")
        return Echo(service);
    // A role without its extra argument falls through to the final return of 2.
    if (role == "register-late" && argc > 3)
        return RegisterLate(service, std::atoi(argv[3]));
    if (role == "foreign" && argc > 3)
        return Foreign(service, uid_t(std::strtoul(argv[3], nullptr, 10)));
    return 2;
}
