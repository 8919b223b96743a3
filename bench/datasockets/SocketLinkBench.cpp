// Null-call round trips between two processes over the UNIX-domain socket transport, served on the
// peer's inbound thread (mode 0) and on its main thread (mode 1), beside a raw UNIX-domain stream
// ping-pong between two processes in the same run. Prints the median ratio ours/baseline for each mode.

#include "rpc/link/CSmartTransport.h"

#include "rpc/MxMethod.h"

#include "foundation/LXThread.h"

#include "bench/BenchLink.h"
#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
pid_t StartPeer(const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) {
        (void)!freopen("/dev/null", "w", stdout);   // the peer's event lines are not the benchmark's
        execl(SOCKET_PEER, SOCKET_PEER, "server", path.c_str(), "0", "serve", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

/// A link over a UNIX-domain path to a peer started for it; the path goes with it.
struct Link {
    Link(const std::string& socketPath, bool mainThreadServing)
        : path(socketPath),
          link(StartPeerAndWait(path), path, mainThreadServing, "SocketPeer"),
          add(link.add)
    {
    }
    ~Link() { unlink(path.c_str()); }
    static pid_t StartPeerAndWait(const std::string& path)
    {
        const pid_t pid = StartPeer(path);
        usleep(200000);   // the peer listens; the client would otherwise wait one retry interval
        return pid;
    }
    std::string path;
    BenchLink link;
    MxStub<int(int, int)>& add;
};

Link* sLinks[2] = {};

void BM_SocketNullCall(benchmark::State& state)
{
    Link& link = *sLinks[state.range(0)];
    int x = 0;
    for (auto _ : state)
        x = link.add(x, 1);
    benchmark::DoNotOptimize(x);
}

/// The bytes of a null call each way, about what the call and its reply carry.
constexpr size_t kPingBytes = 64;

void BM_RawStreamPingPong(benchmark::State& state)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        char buffer[kPingBytes];
        for (;;) {
            const ssize_t n = read(fds[1], buffer, sizeof buffer);
            if (n <= 0 || write(fds[1], buffer, size_t(n)) != n)
                _exit(0);
        }
    }
    close(fds[1]);
    char buffer[kPingBytes] = {};
    for (auto _ : state) {
        if (write(fds[0], buffer, kPingBytes) != ssize_t(kPingBytes) ||
            read(fds[0], buffer, sizeof buffer) != ssize_t(kPingBytes)) {
            state.SkipWithError("ping-pong");
            break;
        }
    }
    close(fds[0]);
    int status;
    (void)waitpid(pid, &status, 0);
}

}   // namespace

BENCHMARK(BM_RawStreamPingPong)->UseRealTime();
BENCHMARK(BM_SocketNullCall)->Arg(0)->Arg(1)->UseRealTime();

int main(int argc, char** argv)
{
    if (LXInitialize() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    const std::string base = "/tmp/kpsocketbench." + std::to_string(getpid());
    sLinks[0] = new Link(base + ".0", false);
    sLinks[1] = new Link(base + ".1", true);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_SocketNullCall/0", "BM_SocketNullCall/1", "BM_RawStreamPingPong"}, 5);
    reporter.PrintRatio("socket null call, mode 0 vs raw", "BM_SocketNullCall/0", "BM_RawStreamPingPong/");
    reporter.PrintRatio("socket null call, mode 1 vs raw", "BM_SocketNullCall/1", "BM_RawStreamPingPong/");
    delete sLinks[0];
    delete sLinks[1];
    benchmark::Shutdown();
}
