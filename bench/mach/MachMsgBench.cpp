// Two-process message costs: a 64-byte round trip through mach_msg against a raw SOCK_SEQPACKET
// socketpair ping-pong, and 64 MiB of out-of-line data against memcpy. The other process is this
// program started again (fork and exec) in an echo role.
// Out-of-line data from ordinary memory travels as a new sealed memory file: writing one is printed
// against memcpy too, as the floor of that case on the machine at hand (its pages are new each time).

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Measures message passing between two processes against cheaper ways to move the same bytes. main
// runs an echo role if it was started as a child; otherwise it fills its 64 MiB buffers, has
// gPeers start one child on a socket pair and one on Mach ports, and times exchanges with them.
// The timed functions take peers and buffers from globals, so Start must have succeeded before the
// exchanges run, and a failed exchange aborts the program. Results come first from the benchmark
// library, then as paired ratios.
constexpr size_t kOolSize = 64u << 20;
constexpr mach_msg_id_t kPing = 0x4D78436C;
constexpr mach_msg_id_t kOol = 0x4F4F4C20;
constexpr mach_msg_id_t kHello = 0x4D784374;

#pragma pack(push, 4)
struct Message64 {
    mach_msg_header_t header;
    uint8_t body[64 - sizeof(mach_msg_header_t)];
};
struct PortMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t port;
};
struct OolMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t data;
};
#pragma pack(pop)
// RawRoundTrip and RawEcho move 64-byte packets, so the Mach message must have the same size for a
// fair ratio.
static_assert(sizeof(Message64) == 64);

struct Buffer {
    mach_msg_header_t header;
    // Room beyond the messages sent here, because a received Mach message is followed by a
    // trailer.
    uint8_t rest[256];
};

int RawEcho(int fd)
{
    char b[64];
    for (;;) {
        // A SOCK_SEQPACKET socket keeps message borders, so one recv yields one whole message. It
        // returns 0 once the parent closes its end, which is how this role finishes.
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return 0;
        if (send(fd, b, size_t(n), MSG_NOSIGNAL) != n)
            return 1;
    }
}

// Receives on its own port and answers to the parent's port in one call per message, as a serving thread.
int MachEcho(const char* service)
{
    mach_port_t parent = MACH_PORT_NULL;
    // Up to 200 tries with 50 ms between them, about 10 seconds, as long as the parent waits for
    // the hello.
    for (int i = 0; i < 200 && bootstrap_look_up(bootstrap_port, service, &parent) != KERN_SUCCESS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!parent)
        return 1;
    mach_port_t own;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &own);
    PortMessage hello{};
    hello.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
    hello.header.msgh_remote_port = parent;
    hello.header.msgh_id = kHello;
    hello.body.msgh_descriptor_count = 1;
    hello.port.name = own;
    // Makes a send right from the receive right and passes it to the parent, which addresses its
    // messages to it from then on.
    hello.port.disposition = MACH_MSG_TYPE_MAKE_SEND;
    hello.port.type = MACH_MSG_PORT_DESCRIPTOR;
    if (mach_msg(&hello.header, MACH_SEND_MSG, sizeof hello, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL) != KERN_SUCCESS)
        return 1;
    Buffer b;
    if (mach_msg(&b.header, MACH_RCV_MSG, 0, sizeof b, own, 0, MACH_PORT_NULL) != KERN_SUCCESS)
        return 0;
    for (;;) {
        mach_msg_size_t size = b.header.msgh_size;
        if (b.header.msgh_id == kOol) {
            auto* m = reinterpret_cast<OolMessage*>(&b);
            // The received data is mapped into this process; unless released, each message would
            // leave another 64 MiB behind. This happens before the reply, so the parent's timing
            // includes it.
            vm_deallocate(mach_task_self(), vm_address_t(m->data.address), m->data.size);
            size = sizeof(Message64);
        }
        // Receiving rewrote the header, so it is filled in again. Without the complex bit the
        // reply is a plain message, and the old descriptor bytes in it are not taken for a
        // descriptor. COPY_SEND keeps the right to the parent for the next reply.
        b.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
        b.header.msgh_remote_port = parent;
        b.header.msgh_local_port = MACH_PORT_NULL;
        if (mach_msg(&b.header, MACH_SEND_MSG | MACH_RCV_MSG, size, sizeof b, own, 0, MACH_PORT_NULL) != KERN_SUCCESS)
            return 0;
    }
}

// keepFd is the one descriptor the child inherits.
pid_t Spawn(std::vector<std::string> args, int keepFd = -1)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The socket pair is created close-on-exec. The flag is cleared after the fork, in the
        // child only, so the parent's copy keeps it.
        if (keepFd >= 0)
            fcntl(keepFd, F_SETFD, 0);
        execv("/proc/self/exe", argv.data());
        // _exit leaves out the exit handlers and buffered output that the fork has duplicated from
        // the parent.
        _exit(127);
    }
    return pid;
}

struct Peers {
    int rawFd = -1;
    pid_t rawChild = -1;
    mach_port_t own = MACH_PORT_NULL;
    mach_port_t child = MACH_PORT_NULL;
    pid_t machChild = -1;

    bool Start(const char* self)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return false;
        rawFd = fds[0];
        rawChild = Spawn({self, "--raw-echo", std::to_string(fds[1])}, fds[1]);
        close(fds[1]);

        // The process id keeps two simultaneous runs from claiming one name.
        const std::string service = "kinoport.bench.mach." + std::to_string(getpid());
        mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &own);
        if (bootstrap_register(bootstrap_port, service.c_str(), own) != KERN_SUCCESS)
            return false;
        machChild = Spawn({self, "--mach-echo", service});
        Buffer b;
        if (mach_msg(&b.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof b, own, 10000, MACH_PORT_NULL) != KERN_SUCCESS)
            return false;
        // The name in the received message is already the one that denotes the send right in this
        // process.
        child = reinterpret_cast<PortMessage*>(&b)->port.name;
        return true;
    }
    void Stop()
    {
        // The raw child ends when its socket closes; the Mach child sits in a receive without a
        // timeout and has to be signalled.
        close(rawFd);
        kill(machChild, SIGTERM);
        waitpid(rawChild, nullptr, 0);
        waitpid(machChild, nullptr, 0);
    }
};

Peers gPeers;
std::unique_ptr<uint8_t[]> gOolSource, gCopyTarget;

void RawRoundTrip()
{
    char b[64] = {1};
    if (send(gPeers.rawFd, b, sizeof b, 0) != 64 || recv(gPeers.rawFd, b, sizeof b, 0) != 64)
        std::abort();
}

void MachRoundTrip()
{
    // The reply overwrites the request in the same storage, so the request is built anew for each
    // call. The Buffer member gives the reply room for its trailer.
    union {
        Message64 m;
        Buffer b;
    } u{};
    u.m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    u.m.header.msgh_remote_port = gPeers.child;
    u.m.header.msgh_id = kPing;
    if (mach_msg(&u.m.header, MACH_SEND_MSG | MACH_RCV_MSG, sizeof u.m, sizeof u.b, gPeers.own, 0, MACH_PORT_NULL) !=
        KERN_SUCCESS)
        std::abort();
}

void MachOol()
{
    union {
        OolMessage m;
        Buffer b;
    } u{};
    u.m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
    u.m.header.msgh_remote_port = gPeers.child;
    u.m.header.msgh_id = kOol;
    u.m.body.msgh_descriptor_count = 1;
    // The descriptor's deallocate flag stays zero, so the source remains mapped here and can be
    // sent again. The child does not read the data, so the time covers passing it, not touching it
    // there.
    u.m.data.address = gOolSource.get();
    u.m.data.size = kOolSize;
    u.m.data.copy = MACH_MSG_VIRTUAL_COPY;
    u.m.data.type = MACH_MSG_OOL_DESCRIPTOR;
    if (mach_msg(&u.m.header, MACH_SEND_MSG | MACH_RCV_MSG, sizeof u.m, sizeof u.b, gPeers.own, 0, MACH_PORT_NULL) !=
        KERN_SUCCESS)
        std::abort();
}

// A new sealed memory file holding the 64 MiB, as each send of ordinary memory makes; its pages are
// freed on another thread, as the receiver's are.
void FreshSealedFile64MiB()
{
    const int fd = memfd_create("bench-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    size_t done = 0;
    // write may take less than asked, so the loop goes on from done. If the file could not be
    // created, the loop is skipped and the check below aborts.
    while (fd >= 0 && done < kOolSize) {
        const ssize_t n = write(fd, gOolSource.get() + done, kOolSize - done);
        if (n <= 0)
            std::abort();
        done += size_t(n);
    }
    if (fd < 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        std::abort();
    std::thread([fd] { close(fd); }).detach();
}

void Memcpy64MiB()
{
    std::memcpy(gCopyTarget.get(), gOolSource.get(), kOolSize);
    // Makes the compiler assume the target is read, so the copy is not dropped.
    benchmark::ClobberMemory();
}

void BM_RawSeqpacketRoundTrip64(benchmark::State& state)
{
    for (auto _ : state)
        RawRoundTrip();
}
void BM_MachMsgRoundTrip64(benchmark::State& state)
{
    for (auto _ : state)
        MachRoundTrip();
}
void BM_Memcpy64MiB(benchmark::State& state)
{
    for (auto _ : state)
        Memcpy64MiB();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kOolSize));
}
void BM_MachOutOfLine64MiB(benchmark::State& state)
{
    for (auto _ : state)
        MachOol();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kOolSize));
}
BENCHMARK(BM_RawSeqpacketRoundTrip64);
BENCHMARK(BM_MachMsgRoundTrip64);
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachOutOfLine64MiB)->Unit(benchmark::kMillisecond);

template <class F>
double Time(F f, int reps)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Alternates ours and the baseline, reps calls each a round, and prints the paired ratio.
template <class Ours, class Base>
void PrintRatio(const char* name, Ours ours, Base base, int reps, int rounds = 15)
{
    std::vector<double> oursTimes, baseTimes;
    // Wraps a function so that each call runs it reps times and appends the seconds per single
    // call; times is held by reference and outlives the wrapper.
    auto timed = [reps](auto f, std::vector<double>& times) {
        return [f, reps, &times] { times.push_back(Time(f, reps) / reps); };
    };
    const std::vector<double> ratios = BenchAlternate(timed(ours, oursTimes), timed(base, baseTimes), rounds);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    char extra[96];
    // Seconds become microseconds: 0.0125 prints as 12500.0. These medians are taken per side, so
    // their quotient need not equal the median of the paired ratios.
    std::snprintf(extra, sizeof extra, "median %.1f us against %.1f us", median(oursTimes) * 1e6,
                  median(baseTimes) * 1e6);
    BenchPrintRatios(name, ratios, extra);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--raw-echo") == 0)
        return RawEcho(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--mach-echo") == 0)
        return MachEcho(argv[2]);

    gOolSource.reset(new uint8_t[kOolSize]);
    gCopyTarget.reset(new uint8_t[kOolSize]);
    // Writing every byte makes the pages exist before anything is timed. The values start 7, 138,
    // 13 and repeat every 256 bytes.
    for (size_t i = 0; i < kOolSize; ++i)
        gOolSource[i] = uint8_t(i * 131 + 7);
    std::memset(gCopyTarget.get(), 0, kOolSize);
    if (!gPeers.Start(argv[0])) {
        std::fprintf(stderr, "could not start the echo processes\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // A short round trip needs many calls a round to be measurable; for 64 MiB three are enough.
    PrintRatio("MachMsg.RoundTrip64", MachRoundTrip, RawRoundTrip, 10000);
    PrintRatio("MachMsg.OutOfLine64MiB", MachOol, Memcpy64MiB, 3);
    PrintRatio("MachMsg.FreshSealedFile64MiB (floor)", FreshSealedFile64MiB, Memcpy64MiB, 3);
    PrintRatio("MachMsg.OutOfLine64MiB vs its floor", MachOol, FreshSealedFile64MiB, 3);
    gPeers.Stop();
    benchmark::Shutdown();
    return 0;
}
