#include "CSubprocessMain.h"

#include "datasockets/address/CNetworkAddress.h"
#include "foundation/LException.h"
#include "foundation/LXThread.h"
#include "rpc/MxRefRegisteredHub.h"
#include "rpc/MxTransport.h"
#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartTransport.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

class CSharedPool;
class CSharedBlock;

namespace {
std::atomic<CSubprocessMain*> sCurrentMain{nullptr};
const bool kFactoryClass = CSubprocessBaseFactory::InitClass();

// The connecting side of the link to the parent: only the parent's service is linked to, so a process
// that registers the name first gets nothing from this one.
class CSubprocessSmartLink : public CSubprocessLink {
public:
    CSubprocessSmartLink(const CNetworkAddress& address, const MxModuleList& modules, LXTime retryInterval,
                         LXTime linkDeadline)
        : mTransport(false, address, false, modules, retryInterval, linkDeadline, int32_t(getppid())) {}
    void AddClient(CSmartLinkNotifier::Client* client) override { mTransport.AddClient(client); }
    void SetThreadLinkPolicy(int policy) override { mTransport.SetThreadLinkPolicy(policy); }
    MxTransport* GetFirstLinkTransport() override { return mTransport.GetFirstLinkTransport(); }

private:
    CSmartTransport mTransport;
};
}   // namespace

std::unique_ptr<CSubprocessLink> CSubprocessMain::OpenLink(const CNetworkAddress& address, const MxModuleList& modules,
                                                           LXTime retryInterval, LXTime linkDeadline)
{
    return std::make_unique<CSubprocessSmartLink>(address, modules, retryInterval, linkDeadline);
}

CSubprocessMain::CSubprocessMain(CSubprocessRunLoop* runLoop)
    : mProcessID(static_cast<int32_t>(getpid())),
      mRunLoop(runLoop ? runLoop : new CSubprocessAnyThreadRunLoop)
{
    CSubprocessMain* expected = nullptr;
    if (!sCurrentMain.compare_exchange_strong(expected, this, std::memory_order_acq_rel))
        std::exit(1);
}

CSubprocessMain::~CSubprocessMain()
{
    if (mNotifierAdded)
        MxModuleNotifications::RemoveNotifier(this);
    mLinkSeen.store(nullptr, std::memory_order_release);
    mLink.reset();
    mRunLoop.reset();
    CSubprocessMain* self = this;
    (void)sCurrentMain.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

CSubprocessMain* CSubprocessMain::GetCurrent()
{
    return sCurrentMain.load(std::memory_order_acquire);
}

std::string CSubprocessMain::LinkAddressText(int32_t processID)
{
    char text[64];
    std::snprintf(text, sizeof text, "$Mach:[com.varnow.CSubIN.%d]", static_cast<int>(processID));
    return text;
}

LXTime CSubprocessMain::LinkDeadline()
{
    return SmartLinkDeadlineSetting(kLinkDeadline);
}

MxModuleList CSubprocessMain::GetModuleList() const
{
    LXMutexHolder hold(mModulesMutex);
    return mModules;
}

void CSubprocessMain::SetState(int32_t state, int32_t code)
{
    if (state == kDone) {
        // The code is stored before the state, and both before the wake-up, so the woken main thread
        // sees a done state together with its code.
        mEndCode.store(code, std::memory_order_release);
        mState.store(state, std::memory_order_release);
        mRunLoop->WakeRunLoop();
        return;
    }
    mState.store(state, std::memory_order_release);
}

void CSubprocessMain::NotifyModules(int event)
{
    const MxModuleList modules = GetModuleList();
    if (!modules.empty())
        MxModuleNotifications::NotifyModulesEvent(modules, event);
}

void CSubprocessMain::LinkChanged(bool up)
{
    const int32_t state = GetState();
    if (state == kLinked && !up) {
        SetState(kInterrupted, 0);
        NotifyModules(1);
    } else if (state == kInterrupted && up) {
        SetState(kLinked, 0);
        NotifyModules(2);
    } else if (state == kLinking && up) {
        int32_t code = 0;
        CSubprocessBaseFactoryRef factory;
        try {
            factory = CreateFactory();
            code = RegisterWithParent(factory);
            RefreshModules(nullptr, false, false, false);
        } catch (const LException& e) {
            code = e.GetCode();
        } catch (...) {
            code = -2;
        }
        // Linked before this reference goes: the parent may have released the factory already, and then
        // letting go of it here is the last release, which must find the state linked to end the run.
        if (code == 0)
            SetState(kLinked, 0);
        else
            SetState(kDone, code);
    }
}

void CSubprocessMain::TimedOut(bool passed)
{
    if (!passed)
        return;
    const int32_t state = GetState();
    if (state == kLinking) {
        SetState(kDone, -30395);   // the link never came up
    } else if (state == kInterrupted) {
        NotifyModules(0);
        SetState(kDone, -30396);   // the parent went away
    }
}

void CSubprocessMain::TransportChanged(void* object, bool attached, bool inbound, bool shared)
{
    RefreshModules(object, attached, inbound, shared);
}

void CSubprocessMain::RefreshModules(void*, bool, bool, bool)
{
    CSubprocessLink* link = mLinkSeen.load(std::memory_order_acquire);
    if (!link)
        return;
    {
        LXMutexHolder hold(mModulesMutex);
        if (!mModules.empty())
            return;
    }
    MxTransport* transport = link->GetFirstLinkTransport();
    if (!transport)
        return;
    MxModuleList peers = transport->ListPeerModules();
    LXMutexHolder hold(mModulesMutex);
    if (mModules.empty())
        mModules = std::move(peers);
}

int CSubprocessMain::RegisterWithParent(const CSubprocessBaseFactoryRef& factory)
{
    return CSubprocessBaseFactory::RegisterFactory(mProcessID, MxModuleRef(MxGetLocalModule()), factory);
}

void CSubprocessMain::UseCountChanged(bool up)
{
    if (!up && GetState() == kLinked)
        SetState(kDone, 0);
}

int CSubprocessMain::Run(int, char**)
{
    (void)kFactoryClass;
    SetState(kStarting, 0);
    // From here on only the factory's hubs keep the process alive.
    MxRefRegisteredHub<CSharedPool, 1>::SwitchOffUseCount();
    MxRefRegisteredHub<CSharedBlock, 1>::SwitchOffUseCount();
    const CNetworkAddress address(LinkAddressText(mProcessID).c_str());

    int result;
    try {
        {
            const MxModuleList modules = MxListLocalModules();
            mLink = OpenLink(address, modules, kRetryInterval, LinkDeadline());
        }
        mLinkSeen.store(mLink.get(), std::memory_order_release);
        SetState(kLinking, 0);
        // The use-count listener comes first: once the client is added the parent may register, use
        // and release the factory before this thread runs again, and that last release must be heard.
        MxModuleNotifications::AddNotifier(this);
        mNotifierAdded = true;
        mLink->SetThreadLinkPolicy(1);
        mLink->AddClient(this);
        while (GetState() != kDone)
            mRunLoop->RunLoop();
        result = GetEndCode() != 0 ? 1 : 0;
    } catch (const LException& e) {
        result = e.GetCode() != 0 ? 1 : 0;
    } catch (...) {
        result = 1;
    }

    if (mNotifierAdded) {
        MxModuleNotifications::RemoveNotifier(this);
        mNotifierAdded = false;
    }
    // Half a second for the last replies to leave. On the main thread work posted to it ends a sleep
    // early, so the pause is made up to its end.
    const LXTime pauseEnd = LXCurrentTime() + 500000000;
    for (LXTime now = LXCurrentTime(); now < pauseEnd; now = LXCurrentTime())
        LXSleepMilliseconds(uint32_t((pauseEnd - now + 999999) / 1000000));
    mLinkSeen.store(nullptr, std::memory_order_release);
    mLink.reset();   // closes the link
    return result;
}
