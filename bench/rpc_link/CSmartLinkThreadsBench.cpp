// Null calls over the Mach link from 1, 2, 4 and 8 threads at once, each thread with its own thread
// link (the policy Kinoport's link runs with), served on the peer's inbound threads. Prints calls per
// second and the rate against one thread, paired round by round.

#include "rpc/link/CSmartTransport.h"

#include "foundation/LXThread.h"

#include "bench/BenchCallThreads.h"
#include "bench/BenchLink.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

pid_t StartPeer(const std::string& service)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl(LINK_PEER, LINK_PEER, "server", service.c_str(), "0", "serve", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

}   // namespace

int main()
{
    if (LXInitialize() != 0)
        return 1;
    const std::string service = "com.kinoport.linkthreadsbench." + std::to_string(getpid());
    BenchLink link(StartPeer(service), "$Mach:[" + service + "]", false, "LinkPeer");
    link.transport->SetThreadLinkPolicy(CSmartTransport::kPolicyThreadLink);
    {
        BenchCallCrew crew(8, [&](int worker) { benchmark::DoNotOptimize(link.add(worker, 1)); });
        crew.PrintTable("Mach link null call", 2000, 7);
    }
    return 0;
}
