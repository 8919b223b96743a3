// Null-call round trip over the socketpair test transport (stub, 'Qcal', dispatch, 'Rcal', reply read)
// against a raw socketpair ping-pong of the same byte counts with a thread that echoes, in the same run.
// Prints the median ratio ours/baseline.

#include "rpc/MxMethod.h"
#include "rpc/testing/MxTestTransports.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
void Null() {}
const MxMethodRow kRows[] = {MxServe<&Null>(kMxStatic, "MxCallBench::Null", {"void"})};
const bool kRegistered = MxRegisterMethods(kRows);

MxStub<void()>& NullStub()
{
    static MxStub<void()> stub(kMxStatic, "MxCallBench::Null", {"void"});
    return stub;
}

// Byte counts of one null call on the wire: 'Qcal' {'MuID', type 9} and 'Rcal' {type 1}.
constexpr size_t kRequestSize = 8 + 24 + 16;
constexpr size_t kReplySize = 8 + 9;

void BM_MxNullCall(benchmark::State& state)
{
    MxTestLink link(MxTestTransportKind::kSocket);
    if (link.Status() != 0 || !kRegistered) {
        state.SkipWithError("link did not come up");
        return;
    }
    NullStub()();   // binds
    for (auto _ : state)
        NullStub()();
    link.Stop();
}

bool Move(int fd, uint8_t* p, size_t n, bool write)
{
    while (n > 0) {
        const ssize_t k = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

void BM_RawPingPong(benchmark::State& state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = fds[1]] {
        uint8_t request[kRequestSize], reply[kReplySize] = {};
        while (Move(fd, request, sizeof request, false) && Move(fd, reply, sizeof reply, true)) {
        }
    });
    uint8_t request[kRequestSize] = {}, reply[kReplySize];
    for (auto _ : state) {
        Move(fds[0], request, sizeof request, true);
        Move(fds[0], reply, sizeof reply, false);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

BENCHMARK(BM_MxNullCall)->UseRealTime();
BENCHMARK(BM_RawPingPong)->UseRealTime();

}   // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_MxNullCall", "BM_RawPingPong"}, 9);
    reporter.PrintRatio("Mx null call vs raw ping-pong", "BM_MxNullCall", "BM_RawPingPong");
    benchmark::Shutdown();
}
