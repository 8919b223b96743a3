// Null-call round trips between two processes over the Mach link, served on the peer's inbound thread
// (mode 0) and on its main thread (mode 1: the main thread waiting in LX sleeps, and waiting in its
// CoreFoundation run loop), beside a raw SOCK_SEQPACKET ping-pong between two processes in the same run.
// Prints the median ratio ours/baseline for each.

#include "rpc/link/CSmartTransport.h"

#include "rpc/MxMethod.h"

#include "foundation/LXThread.h"

#include "bench/BenchLink.h"
#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
pid_t StartPeer(const std::string& service, const char* scenario)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl(LINK_PEER, LINK_PEER, "server", service.c_str(), "0", scenario, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

/// A Mach link to a peer started for it under the service name.
struct Link {
    Link(const std::string& service, bool mainThreadServing, const char* scenario)
        : link(StartPeer(service, scenario), "$Mach:[" + service + "]", mainThreadServing, "LinkPeer"), add(link.add)
    {
    }
    BenchLink link;
    MxStub<int(int, int)>& add;
};

Link* sLinks[3] = {};

void BM_MachNullCall(benchmark::State& state)
{
    Link& link = *sLinks[state.range(0)];
    int x = 0;
    for (auto _ : state)
        x = link.add(x, 1);
    benchmark::DoNotOptimize(x);
}

void BM_RawSeqPacketPingPong(benchmark::State& state)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        char buffer[64];
        for (;;) {
            const ssize_t n = read(fds[1], buffer, sizeof buffer);
            if (n <= 0 || write(fds[1], buffer, size_t(n)) != n)
                _exit(0);
        }
    }
    close(fds[1]);
    char buffer[64] = {};
    for (auto _ : state) {
        if (write(fds[0], buffer, 44) != 44 || read(fds[0], buffer, sizeof buffer) != 44) {
            state.SkipWithError("ping-pong");
            break;
        }
    }
    close(fds[0]);
    int status;
    (void)waitpid(pid, &status, 0);
}

}   // namespace

BENCHMARK(BM_RawSeqPacketPingPong)->UseRealTime();
BENCHMARK(BM_MachNullCall)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

int main(int argc, char** argv)
{
    if (LXInitialize() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    const std::string base = "com.kinoport.linkbench." + std::to_string(getpid());
    sLinks[0] = new Link(base + ".0", false, "serve");
    sLinks[1] = new Link(base + ".1", true, "serve");
    sLinks[2] = new Link(base + ".2", true, "serveloop");
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_MachNullCall/0", "BM_MachNullCall/1", "BM_MachNullCall/2", "BM_RawSeqPacketPingPong"}, 5);
    reporter.PrintRatio("Mach null call, mode 0 vs raw", "BM_MachNullCall/0", "BM_RawSeqPacketPingPong/");
    reporter.PrintRatio("Mach null call, mode 1 vs raw", "BM_MachNullCall/1", "BM_RawSeqPacketPingPong/");
    reporter.PrintRatio("Mach null call, mode 1 in run loop vs raw", "BM_MachNullCall/2", "BM_RawSeqPacketPingPong/");
    for (Link* link : sLinks)
        delete link;
    benchmark::Shutdown();
}
