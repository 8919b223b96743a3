#include "rpc/link/CSmartTransport.h"

#include "rpc/link/CSmartMachConnectionManager.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadController.h"
#include "foundation/MxThreadRunner.h"

namespace {
// Constant-initialised, so a factory installed by another file's static initialiser is never overwritten.
std::atomic<CSmartNetworkManagerFactory> sNetworkManagerFactory{nullptr};
}   // namespace

void SetSmartNetworkManagerFactory(CSmartNetworkManagerFactory factory) { sNetworkManagerFactory.store(factory); }

CSmartTransport::CSmartTransport(bool accepting, const CNetworkAddress& address, bool mainThreadServing,
                                 const MxModuleList& modules, LXTime retryInterval, LXTime linkDeadline,
                                 int32_t peerProcess)
    : CSmartLinkNotifier(linkDeadline),
      mModules(modules),
      mThreadController(new LXThreadController(32, false)),
      mMainThreadServing(mainThreadServing),
      mPeerProcess(peerProcess)
{
    mThreadController->SetDeleteWhenStopped(false);
    AddClient(this);
    try {
        if (address.Family() == kMachAddressFamily) {
            mManager = new CSmartMachConnectionManager(accepting, address, this, retryInterval);
        } else {
            const CSmartNetworkManagerFactory factory = sNetworkManagerFactory.load();
            if (!factory)
                ThrowLException(-50);   // the socket transport is not linked into this program
            mManager = factory(accepting, address, this, retryInterval);
        }
        AddLink({kDefaultLink, 0, mainThreadServing});
        (void)mManager->Start();
    } catch (...) {
        delete mManager;
        mManager = nullptr;
        for (LinkRecord* r : mLinks)
            delete r;
        mLinks.clear();
        (void)mThreadController->StopAll();
        mThreadController->Release();
        throw;
    }
}

CSmartTransport::~CSmartTransport()
{
    {
        LXRecursiveMutexHolder hold(mLinkLock);
        mClosing = true;   // a link-up walk or AddLink waiting on the peer leaves the records alone now
        while (!mLinks.empty()) {
            LinkRecord* r = mLinks.front();
            try {
                NotifyTransport(r, false, false, IsShared(r->key.kind));
            } catch (...) {
            }
            mLinks.erase(mLinks.begin());
            if (r->transport)
                r->transport->CloseAndDelete();
            delete r;
        }
    }
    if (mManager)
        mManager->Shutdown();   // ends the waits on the peer, which run without the link lock
    (void)mThreadController->StopAll();
    delete mManager;
    mThreadController->Release();
    RemoveClient(this);
}

bool CSmartTransport::LockLinks(bool onlyWhileUp)
{
    if (!onlyWhileUp) {
        mLinkLock.Lock();
        return true;
    }
    while (!mLinkLock.TryLock()) {
        if (!mTransportsMade.load())
            return false;
        LXSleepFor(1000000);
    }
    return true;
}

bool CSmartTransport::IsListedLocked(const LinkKey& key) const
{
    if (key.kind == kThreadLink)
        for (const LinkRecord* r : mLinks)
            if (r->key.kind == kThreadLink && r->key.thread == key.thread)
                return true;
    return false;
}

void CSmartTransport::AddLink(const LinkKey& key) { AddLinkFor(key, false); }

void CSmartTransport::AddLinkFor(const LinkKey& key, bool onlyWhileUp)
{
    // The calling transport is made without the link lock: making it waits on the peer.
    MxTransport* made = nullptr;
    bool tried = false;
    for (;;) {
        if (!LockLinks(onlyWhileUp)) {
            if (made)
                made->CloseAndDelete();
            return;
        }
        try {
            if (mClosing || IsListedLocked(key)) {
                if (made)
                    made->CloseAndDelete();
                mLinkLock.Unlock();
                return;
            }
            if (made && !mTransportsMade.load()) {
                made->CloseAndDelete();   // the link went down meanwhile
                made = nullptr;
            }
            if (!mTransportsMade.load() || tried) {
                auto* record = new LinkRecord{key, made};
                mLinks.push_back(record);
                NotifyTransport(record, true, false, IsShared(key.kind));
                mLinkLock.Unlock();
                return;
            }
        } catch (...) {
            mLinkLock.Unlock();
            throw;
        }
        mLinkLock.Unlock();
        tried = true;
        made = mManager->ConnectLink(key, mModules);
    }
}

void CSmartTransport::AddThreadLink()
{
    const int32_t policy = GetThreadLinkPolicy();
    if (policy != kPolicyThreadLink && policy != kPolicySharedLink)
        return;
    const LinkKey key{policy == kPolicyThreadLink ? kThreadLink : kNewSharedLink, LXCurrentThreadID(),
                      mMainThreadServing};
    // The caller holds a call on the busy default link; the link-down walk holds the link lock while it
    // waits for that call to end, so wait for the lock only while the link stays up.
    AddLinkFor(key, true);
}

MxTransport* CSmartTransport::GetFirstLinkTransport()
{
    LXRecursiveMutexHolder hold(mLinkLock);
    return mLinks.empty() ? nullptr : mLinks.front()->transport;
}

MxTransport* CSmartTransport::GetLinkTransport(size_t index)
{
    LXRecursiveMutexHolder hold(mLinkLock);
    return index < mLinks.size() ? mLinks[index]->transport : nullptr;
}

size_t CSmartTransport::GetLinkCount()
{
    LXRecursiveMutexHolder hold(mLinkLock);
    return mLinks.size();
}

void CSmartTransport::AddRunner(MxThreadRunner* runner) { runner->AddToController(mThreadController); }

void CSmartTransport::LinkChanged(bool up)
{
    if (!up) {
        LXRecursiveMutexHolder hold(mLinkLock);
        mTransportsMade = false;
        for (LinkRecord* r : mLinks) {
            MxTransport* t = r->transport;
            r->transport = nullptr;
            if (t)
                t->CloseAndDelete();
        }
        return;
    }
    std::vector<std::pair<LinkRecord*, LinkKey>> pending;
    {
        LXRecursiveMutexHolder hold(mLinkLock);
        if (mClosing)
            return;
        mTransportsMade = true;
        for (LinkRecord* r : mLinks)
            if (!r->transport)
                pending.emplace_back(r, r->key);
    }
    // Each peer wait runs without the link lock, so that teardown can take the lock and end the wait.
    // Records live until the destructor, which marks the transport closing first.
    for (const auto& [record, key] : pending) {
        MxTransport* t = mManager->ConnectLink(key, mModules);   // an exception ends the walk
        LXRecursiveMutexHolder hold(mLinkLock);
        if (mClosing || !mTransportsMade.load() || record->transport) {
            if (t)
                t->CloseAndDelete();
            if (mClosing || !mTransportsMade.load())
                return;
            continue;
        }
        record->transport = t;
    }
}
