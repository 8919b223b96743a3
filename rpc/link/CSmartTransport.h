#pragma once
// One process's connection to one address (a Mach bootstrap service, or a socket address when the socket
// transport is linked in), accepting or connecting, with its calling transports (one per link record), the
// modules it advertises and the threads that serve it.

#include "rpc/link/CSmartLinkNotifier.h"

#include "rpc/MxModule.h"
#include "rpc/MxTransport.h"

#include "datasockets/address/CNetworkAddress.h"
#include "foundation/LXMutex.h"
#include "foundation/LXTime.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CSmartConnectionManager;
class LXThreadController;
class MxThreadRunner;

class CSmartTransport : public CSmartLinkNotifier, private CSmartLinkNotifier::Client {
public:
    /// Names a link record.
    struct LinkKey {
        int32_t kind = kDefaultLink;
        uint64_t thread = 0;
        bool mainThreadServing = false;
    };
    enum : int32_t { kThreadLink = 1, kSharedLink = 2, kNewSharedLink = 3, kDefaultLink = 4 };
    /// What a thread gets when the default link is busy: nothing, a thread link or a new shared link.
    enum : int32_t { kPolicyNone = 0, kPolicyThreadLink = 1, kPolicySharedLink = 2 };
    struct LinkRecord {
        LinkKey key;
        MxTransport* transport = nullptr;   // owned; null while the link is down
    };

    /// Builds the manager by address family and starts it; failures throw LException (-50 for a socket
    /// address in a program without the socket transport).
    /// An accepting transport given a peer process takes connects from that process only (the side that
    /// started its peer itself); a connecting one sends its connect only to a service that process
    /// registered and takes the answer from it only (the side started by its peer).
    CSmartTransport(bool accepting, const CNetworkAddress& address, bool mainThreadServing,
                    const MxModuleList& modules, LXTime retryInterval, LXTime linkDeadline, int32_t peerProcess = 0);
    /// Detaches and closes every link record, stops the link's threads, deletes the manager.
    ~CSmartTransport() override;

    void AddLink(const LinkKey& key);
    /// By the thread-link policy, a link record for the calling thread. Gives up (adding nothing) when
    /// the link goes down meanwhile, so that a caller holding a call never waits on the link's closing.
    void AddThreadLink();
    MxTransport* GetFirstLinkTransport();
    /// The calling transport of the record at the index in list order; null when there is none.
    MxTransport* GetLinkTransport(size_t index);
    LXThreadController* GetThreadController() const { return mThreadController; }
    void AddRunner(MxThreadRunner* runner);
    CSmartConnectionManager* GetManager() const { return mManager; }
    bool GetMainThreadServing() const { return mMainThreadServing; }
    /// The only process this transport links with; 0 for any process of this user.
    int32_t GetPeerProcess() const { return mPeerProcess; }
    size_t GetLinkCount();

    int32_t GetThreadLinkPolicy() const { return mThreadLinkPolicy.load(std::memory_order_acquire); }
    void SetThreadLinkPolicy(int32_t policy) { mThreadLinkPolicy.store(policy, std::memory_order_release); }

private:
    void LinkChanged(bool up) override;
    void AddLinkFor(const LinkKey& key, bool onlyWhileUp);
    bool LockLinks(bool onlyWhileUp);
    bool IsListedLocked(const LinkKey& key) const;
    static bool IsShared(int32_t kind) { return kind == kSharedLink || kind == kNewSharedLink || kind == kDefaultLink; }

    CSmartConnectionManager* mManager = nullptr;
    const MxModuleList mModules;
    LXThreadController* mThreadController;
    LXRecursiveMutex mLinkLock;
    std::vector<LinkRecord*> mLinks;   // guarded by mLinkLock
    std::atomic<int32_t> mThreadLinkPolicy{kPolicyNone};
    // Whether this transport has handled the link-up (and not yet the link-down) that makes calling
    // transports. The notifier's link-up state turns true only after every client has handled the
    // event, and calls already flow meanwhile: a record added in that window must get its transport too.
    std::atomic<bool> mTransportsMade{false};   // written under mLinkLock
    const bool mMainThreadServing;
    const int32_t mPeerProcess;
    bool mClosing = false;   // guarded by mLinkLock: the destructor has taken the link records
};

/// The manager that links a CSmartTransport for one address family.
class CSmartConnectionManager {
public:
    virtual ~CSmartConnectionManager() = default;
    /// Begins accepting or connecting; failures throw LException.
    virtual int32_t Start() = 0;
    /// A new calling transport for the record, or null when none could be made; may throw LException.
    virtual MxTransport* ConnectLink(const CSmartTransport::LinkKey& key, const MxModuleList& modules) = 0;
    /// Called by the transport's destructor before its threads are stopped: ends what serves the link.
    virtual void Shutdown() {}
};

/// Makes the manager of a socket address (any family but the Mach one). The socket transport library
/// installs it at static initialisation, so that programs that link only over Mach do not carry it.
using CSmartNetworkManagerFactory = CSmartConnectionManager* (*)(bool accepting, const CNetworkAddress& address,
                                                                 CSmartTransport* transport, LXTime retryInterval);
void SetSmartNetworkManagerFactory(CSmartNetworkManagerFactory factory);
