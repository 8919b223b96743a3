// Null calls over the UNIX-domain socket transport from 1, 2, 4 and 8 threads at once, each thread with
// its own thread link, served on the peer's connection threads. Prints calls per second and the rate
// against one thread, paired round by round.

#include "rpc/link/CSmartTransport.h"

#include "foundation/LXThread.h"

#include "bench/BenchCallThreads.h"
#include "bench/BenchLink.h"

#include <cstdio>
#include <string>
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
    usleep(200000);   // the peer listens; the client would otherwise wait one retry interval
    return pid;
}

}   // namespace

int main()
{
    if (LXInitialize() != 0)
        return 1;
    const std::string path = "/tmp/kinoport-socket-threads-bench." + std::to_string(getpid());
    {
        BenchLink link(StartPeer(path), path, false, "SocketPeer");
        link.transport->SetThreadLinkPolicy(CSmartTransport::kPolicyThreadLink);
        BenchCallCrew crew(8, [&](int worker) { benchmark::DoNotOptimize(link.add(worker, 1)); });
        crew.PrintTable("Socket transport null call", 2000, 7);
    }
    unlink(path.c_str());
    return 0;
}
