#pragma once
// A connecting link to a benchmark's peer process, with the peer's null call and its finish call.

#include "rpc/link/CSmartTransport.h"

#include "rpc/MxMethod.h"

#include "datasockets/address/CNetworkAddress.h"

#include "foundation/LXThread.h"

#include <string>
#include <sys/types.h>
#include <sys/wait.h>

/// Links to the peer at the address (its calls served on its main thread when asked) and binds
/// "<peer>::Add" and "<peer>::Finish" to the peer's module. Ending it finishes the peer and reaps it.
struct BenchLink {
    BenchLink(pid_t peerProcess, const std::string& address, bool mainThreadServing, const std::string& peer)
        : pid(peerProcess),
          transport(new CSmartTransport(false, CNetworkAddress(address.c_str()), mainThreadServing,
                                        MxListLocalModules(), 50000000, 45000000000LL)),
          add{kMxStatic, (peer + "::Add").c_str(), {"int", "int", "int"}},
          finish{kMxStatic, (peer + "::Finish").c_str(), {"void", "int"}}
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
    ~BenchLink()
    {
        try {
            finish(0);
        } catch (...) {
        }
        delete transport;
        int status;
        (void)waitpid(pid, &status, 0);
    }
    BenchLink(const BenchLink&) = delete;
    BenchLink& operator=(const BenchLink&) = delete;

    pid_t pid;
    CSmartTransport* transport;
    MxStub<int(int, int)> add;
    MxStub<void(int)> finish;
};
