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
                                 const MxModuleList& modules, LXTime retryInterval, LXTime linkDeadline)
    : CSmartLinkNotifier(linkDeadline),
      mModules(modules),
      mThreadController(new LXThreadController(32, false)),
      mMainThreadServing(mainThreadServing)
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
        mManager->Shutdown();
    (void)mThreadController->StopAll();
    delete mManager;
    mThreadController->Release();
    RemoveClient(this);
}

void CSmartTransport::AddLink(const LinkKey& key)
{
    LXRecursiveMutexHolder hold(mLinkLock);
    AddLinkLocked(key);
}

void CSmartTransport::AddLinkLocked(const LinkKey& key)
{
    if (key.kind == kThreadLink)
        for (const LinkRecord* r : mLinks)
            if (r->key.kind == kThreadLink && r->key.thread == key.thread)
                return;
    auto* record = new LinkRecord{key, nullptr};
    try {
        if (mTransportsMade.load())
            record->transport = mManager->ConnectLink(key, mModules);
    } catch (...) {
        delete record;
        throw;
    }
    mLinks.push_back(record);
    NotifyTransport(record, true, false, IsShared(key.kind));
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
    while (!mLinkLock.TryLock()) {
        if (!mTransportsMade.load())
            return;
        LXSleepFor(1000000);
    }
    try {
        AddLinkLocked(key);
    } catch (...) {
        mLinkLock.Unlock();
        throw;
    }
    mLinkLock.Unlock();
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
    LXRecursiveMutexHolder hold(mLinkLock);
    mTransportsMade = up;
    if (up) {
        for (LinkRecord* r : mLinks)
            if (!r->transport)
                r->transport = mManager->ConnectLink(r->key, mModules);
        return;
    }
    for (LinkRecord* r : mLinks) {
        MxTransport* t = r->transport;
        r->transport = nullptr;
        if (t)
            t->CloseAndDelete();
    }
}
