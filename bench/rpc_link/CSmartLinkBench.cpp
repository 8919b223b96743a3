// Null-call round trips between two processes over the Mach link, served on the peer's inbound thread
// (mode 0) and on its main thread (mode 1: the main thread waiting in LX sleeps, and waiting in its
// CoreFoundation run loop), beside a raw SOCK_SEQPACKET ping-pong between two processes in the same run.
// Prints the median ratio ours/baseline for each.

#include "rpc/link/CSmartTransport.h"

#include "rpc/MxMethod.h"

#include "foundation/LXThread.h"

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

/// One connecting transport to a peer process; its calls are served in the given mode.
struct Link {
    Link(const std::string& service, bool mainThreadServing, const char* scenario)
        : pid(StartPeer(service, scenario)),
          transport(new CSmartTransport(false, CNetworkAddress(("$Mach:[" + service + "]").c_str()), mainThreadServing,
                                        MxListLocalModules(), 50000000, 45000000000LL))
    {
        const LXTime end = LXCurrentTime() + 10000000000LL;
        while (!transport->GetFirstLinkTransport() && LXCurrentTime() < end)
            LXSleepMilliseconds(2);
        if (MxTransport* t = transport->GetFirstLinkTransport()) {
            const MxModuleList peers = t->ListPeerModules();
            if (!peers.empty()) {
                add.SetModule(MxModule::Find(peers.front().description.uid));
                finish.SetModule(add.Binding().GetModule());
            }
        }
    }
    ~Link()
    {
        try {
            finish(0);
        } catch (...) {
        }
        delete transport;
        int status;
        (void)waitpid(pid, &status, 0);
    }
    pid_t pid;
    CSmartTransport* transport;
    MxStub<int(int, int)> add{kMxStatic, "LinkPeer::Add", {"int", "int", "int"}};
    MxStub<void(int)> finish{kMxStatic, "LinkPeer::Finish", {"void", "int"}};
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

BENCHMARK(BM_RawSeqPacketPingPong)->Repetitions(5);
BENCHMARK(BM_MachNullCall)->Arg(0)->Arg(1)->Arg(2)->Repetitions(5);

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
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("Mach null call, mode 0 vs raw", "BM_MachNullCall/0", "BM_RawSeqPacketPingPong/");
    reporter.PrintRatio("Mach null call, mode 1 vs raw", "BM_MachNullCall/1", "BM_RawSeqPacketPingPong/");
    reporter.PrintRatio("Mach null call, mode 1 in run loop vs raw", "BM_MachNullCall/2", "BM_RawSeqPacketPingPong/");
    for (Link* link : sLinks)
        delete link;
    benchmark::Shutdown();
}
