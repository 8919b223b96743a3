// Round trips of a message through CNetworkIOSocket over a UNIX-domain socket, beside a raw blocking socket
// ping-pong in the same run. Both talk to the same raw echo peer; ours waits in select (with and without a
// control agent) before each read and write. Prints the median ratio ours/baseline for each size.

#include "datasockets/CNetworkIOSocket.h"
#include "datasockets/CNetworkListeningSocket.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Measures how long a message takes to an echo thread in this process and back, once through
// CNetworkIOSocket and once through plain system calls. The first call of Peer starts the echo
// side. Each client then connects to its path, sends the message size as 4 bytes and exchanges
// messages of exactly that size, since the stream itself has no message boundaries. ReadAll and
// WriteAll serve both the echo thread and the raw client: they loop over partial transfers and
// return false if the full count can't be moved.
bool ReadAll(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        // Zero means the other end closed and a negative value an error. Either way a message cut
        // short is not passed on as complete.
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise
        // SIGPIPE would end the whole benchmark.
        const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

// Echoes every connection it accepts, message by message (the size is the first 4 bytes of the first
// message of a connection), until the client goes away.
class EchoPeer {
public:
    EchoPeer()
    {
        char pattern[] = "/tmp/kpbenchXXXXXX";
        mFolder = mkdtemp(pattern) ? pattern : "/tmp";
        mPath = mFolder + "/echo";
        static std::string folder;
        folder = mFolder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        mListener = new CNetworkListeningSocket(CNetworkAddress(mPath.c_str()), {}, 8);
        // The thread gets a descriptor of its own, independent of when the listener closes its
        // one. A duplicate still shares the status flags, so accept may return EAGAIN if the
        // listener is non-blocking.
        const int fd = dup(mListener->GetDescriptor());
        mAcceptor = std::thread([fd] {
            for (;;) {
                const int c = accept(fd, nullptr, nullptr);
                if (c < 0) {
                    if (errno == EAGAIN || errno == EINTR) {
                        // Waits without a timeout until a connection is pending, then tries accept
                        // again instead of spinning. The set is rebuilt each time because select
                        // modifies it.
                        fd_set r;
                        FD_ZERO(&r);
                        FD_SET(fd, &r);
                        (void)select(fd + 1, &r, nullptr, nullptr, nullptr);
                        continue;
                    }
                    break;
                }
                // Each connection has its own thread, so one that stays open doesn't hold up the
                // next client.
                std::thread([c] {
                    uint32_t size = 0;
                    // The size travels in host byte order, as both ends run on this machine. It is
                    // capped at 16 MiB before the buffer is allocated.
                    if (!ReadAll(c, reinterpret_cast<uint8_t*>(&size), 4) || size > (1u << 24)) {
                        close(c);
                        return;
                    }
                    std::vector<uint8_t> buffer(size);
                    // The whole message is read before any of it is echoed. A client can therefore
                    // finish writing 262144 bytes before it starts to read, without both sides
                    // blocking on full socket buffers.
                    while (ReadAll(c, buffer.data(), size) && WriteAll(c, buffer.data(), size)) {
                    }
                    close(c);
                }).detach();
            }
        });
        mAcceptor.detach();
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mFolder, mPath;
    CCountedPtr<CNetworkListeningSocket> mListener;
    std::thread mAcceptor;
};

EchoPeer& Peer()
{
    // Allocated and never deleted, so no destructor runs at exit while the detached threads are
    // still going.
    static EchoPeer* peer = new EchoPeer;   // lives until the process ends
    return *peer;
}

// Opens the baseline's connection and announces the message size. It aborts on failure, because
// without a connection there is nothing to compare against.
int RawConnect(uint32_t size)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", Peer().Path().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !WriteAll(fd, reinterpret_cast<uint8_t*>(&size), 4))
        std::abort();
    return fd;
}

void BM_RawRoundTrip(benchmark::State& state)
{
    const auto size = uint32_t(state.range(0));
    const int fd = RawConnect(size);
    std::vector<uint8_t> out(size, 0x5A), in(size);
    for (auto _ : state) {
        if (!WriteAll(fd, out.data(), size) || !ReadAll(fd, in.data(), size))
            state.SkipWithError("echo failed");
        benchmark::DoNotOptimize(in.data());
    }
    close(fd);
    // Counts both directions: a 64-byte message is 128 bytes per round trip.
    state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void RoundTrips(benchmark::State& state, const CCountedPtr<CNetworkSocketControlAgent>& agent)
{
    const auto size = uint32_t(state.range(0));
    CCountedPtr<CNetworkIOSocket> socket(new CNetworkIOSocket(CNetworkAddress(Peer().Path().c_str()), agent, 1));
    socket->Connect();
    // Must come before the first message. Otherwise the peer would take four 0x5A bytes as the
    // size, 1515870810, which is over its limit, and close the connection.
    socket->Write(&size, 4, kPositionCurrent);
    std::vector<uint8_t> out(size, 0x5A), in(size);
    for (auto _ : state) {
        socket->Write(out.data(), size, kPositionCurrent);
        // A single Read has to deliver the whole message here, where the raw side loops in
        // ReadAll.
        if (socket->Read(in.data(), size, kPositionCurrent) != size)
            state.SkipWithError("echo failed");
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void BM_SocketRoundTrip(benchmark::State& state) { RoundTrips(state, {}); }

void BM_SocketWithAgentRoundTrip(benchmark::State& state)
{
    RoundTrips(state, CCountedPtr<CNetworkSocketControlAgent>(new CNetworkSocketControlAgent));
}


// Has to match the Arg values below and the names in main, since the ratio names are built from
// these numbers.
const int kSizes[] = {64, 4096, 262144};

}   // namespace

// Wall-clock time is needed because much of a round trip is spent waiting for the echo thread,
// which the CPU time of this thread would not show.
BENCHMARK(BM_RawRoundTrip)->Arg(64)->Arg(4096)->Arg(262144)->UseRealTime();
BENCHMARK(BM_SocketRoundTrip)->Arg(64)->Arg(4096)->Arg(262144)->UseRealTime();
BENCHMARK(BM_SocketWithAgentRoundTrip)->Arg(64)->Arg(4096)->Arg(262144)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_SocketRoundTrip/64", "BM_SocketWithAgentRoundTrip/64", "BM_RawRoundTrip/64", "BM_SocketRoundTrip/4096", "BM_SocketWithAgentRoundTrip/4096", "BM_RawRoundTrip/4096", "BM_SocketRoundTrip/262144", "BM_SocketWithAgentRoundTrip/262144", "BM_RawRoundTrip/262144"}, 5);
    for (int size : kSizes) {
        const std::string arg = std::to_string(size);
        reporter.PrintRatio("CNetworkIOSocket round trip " + arg + " B vs raw", "BM_SocketRoundTrip/" + arg,
                            "BM_RawRoundTrip/" + arg);
        reporter.PrintRatio("  with a control agent, " + arg + " B vs raw", "BM_SocketWithAgentRoundTrip/" + arg,
                            "BM_RawRoundTrip/" + arg);
    }
    benchmark::Shutdown();
}
