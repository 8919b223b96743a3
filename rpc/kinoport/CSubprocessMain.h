#pragma once
// The main object of a subprocess: links the process to the parent that started it, registers the
// process's factory once the link is up, keeps the run going while the parent uses the process, and ends
// it when the last remote use goes, when the link never comes up, or when the parent goes away for good.

#include "CSubprocessBaseFactory.h"
#include "CSubprocessRunLoop.h"

#include "foundation/LXMutex.h"
#include "foundation/LXTime.h"
#include "rpc/MxModule.h"
#include "rpc/link/CSmartLinkNotifier.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CNetworkAddress;
class CSubprocessMain;
class MxTransport;

/// The link to the parent as the main object drives it.
class CSubprocessLink {
public:
    virtual ~CSubprocessLink() = default;
    /// Adds a client of the link's notifier; a link already up is reported at once.
    virtual void AddClient(CSmartLinkNotifier::Client* client) = 0;
    /// 1: a thread that finds the default link busy gets a link of its own.
    virtual void SetThreadLinkPolicy(int policy) = 0;
    /// The calling transport of the first link record, or null.
    virtual MxTransport* GetFirstLinkTransport() = 0;
};

class CSubprocessMain : public CSmartLinkNotifier::Client, public MxModuleNotifications::Notifier {
public:
    enum : int32_t { kBuilt = 0, kStarting = 1, kLinking = 2, kLinked = 3, kInterrupted = 4, kDone = 5 };
    static constexpr LXTime kRetryInterval = 50'000'000;         // 50 ms
    static constexpr LXTime kLinkDeadline = 45'000'000'000;      // 45 s

    /// Takes the run loop; null builds a CSubprocessAnyThreadRunLoop. A second main object in the process
    /// ends the process at once with status 1.
    explicit CSubprocessMain(CSubprocessRunLoop* runLoop);
    ~CSubprocessMain() override;
    CSubprocessMain(const CSubprocessMain&) = delete;
    CSubprocessMain& operator=(const CSubprocessMain&) = delete;

    /// Link events, on the thread that raises them.
    void LinkChanged(bool up) override;
    void TimedOut(bool passed) override;
    /// A link attached to or detached from the transport: calls RefreshModules.
    void TransportChanged(void* object, bool attached, bool inbound, bool shared) override;
    /// The first link with a calling transport fills the module list once.
    virtual void RefreshModules(void* object, bool attached, bool inbound, bool shared);
    /// The whole life of the link, on the main thread: 0 after the last remote use, else 1.
    virtual int Run(int argc, char** argv);
    void UseCountChanged(bool up) override;

    /// For state 5 also stores the end code and wakes the run loop.
    void SetState(int32_t state, int32_t code);
    int32_t GetState() const { return mState.load(std::memory_order_acquire); }
    int32_t GetEndCode() const { return mEndCode.load(std::memory_order_acquire); }
    int32_t GetProcessID() const { return mProcessID; }
    MxModuleList GetModuleList() const;
    CSubprocessRunLoop* GetRunLoop() const { return mRunLoop.get(); }

    /// The process's current main object, or null.
    static CSubprocessMain* GetCurrent();
    /// "$Mach:[com.varnow.CSubIN.<pid>]".
    static std::string LinkAddressText(int32_t processID);
    /// The link deadline: 45 s, unless the link setting MX_LINK_DEADLINE_MS shortens it.
    static LXTime LinkDeadline();

protected:
    /// Creates the connecting link to the parent (a CSmartTransport); it starts connecting at once.
    virtual std::unique_ptr<CSubprocessLink> OpenLink(const CNetworkAddress& address, const MxModuleList& modules,
                                                      LXTime retryInterval, LXTime linkDeadline);
    /// A new factory of this process, held once.
    virtual CSubprocessBaseFactoryRef CreateFactory() = 0;
    /// Registers the factory with the parent (CSubprocessBaseFactory::RegisterFactory); 0 accepts.
    virtual int RegisterWithParent(const CSubprocessBaseFactoryRef& factory);

private:
    void NotifyModules(int event);

    std::atomic<int32_t> mState{kBuilt};
    const int32_t mProcessID;
    std::atomic<int32_t> mEndCode{0};
    std::unique_ptr<CSubprocessRunLoop> mRunLoop;
    std::unique_ptr<CSubprocessLink> mLink;   // set and cleared by Run, read by link events in between
    std::atomic<CSubprocessLink*> mLinkSeen{nullptr};
    mutable LXMutex mModulesMutex;
    MxModuleList mModules LX_GUARDED_BY(mModulesMutex);
    bool mNotifierAdded = false;
};
