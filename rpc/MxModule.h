#pragma once
// Modules (processes reachable over some route), references to them, method bindings, and the
// process-wide module notifications (use count, link state).

#include "foundation/LXMutex.h"
#include "foundation/MxUID.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class MxTransport;
class MxMethodBinding;

struct MxModuleDescription {
    MxUID uid{};
    std::string name;
    std::vector<std::string> names;   // aliases, in order
};
struct MxModuleListEntry {
    MxModuleDescription description;
    int32_t cost = 0;
};
using MxModuleList = std::vector<MxModuleListEntry>;

/// The record of one module; one per MxUID, never freed while the process runs.
class MxModule {
public:
    static MxModule* FindOrCreate(const MxUID& uid);
    /// A new record takes the description; an unnamed record takes a named description.
    static MxModule* FindOrCreate(const MxModuleDescription& description);
    static MxModule* Find(const MxUID& uid);
    static MxModule* FindByName(const char* name);
    static MxModule* FindByAlias(const char* name);
    /// All records, newest first (a snapshot).
    static std::vector<MxModule*> ListNewestFirst();
    /// The module list's mutex, held by a look-up walk over all modules.
    static LXRecursiveMutex& ListMutex();

    MxUID GetUID() const { return mUID; }
    MxModuleDescription Description() const;

    void AddRoute(MxTransport* transport, int32_t cost);
    /// Removes the first matching route; a module left without routes resets its bindings.
    void RemoveRoute(MxTransport* transport, int32_t cost);
    /// Chooses a route and returns its transport with a call begun and its lock taken, or null.
    MxTransport* AcquireTransport();
    size_t RouteCount() const;

    /// Takes the name when it has none (true); otherwise keeps and returns its own in existing.
    bool SetNameIfUnnamed(const char* name, std::string* existing);
    void AddAlias(const char* name);

    void AddReference(MxMethodBinding* binding);
    void RemoveReference(MxMethodBinding* binding);

private:
    explicit MxModule(const MxModuleDescription& description) : mUID(description.uid), mDescription(description) {}
    void ResetReferences();

    struct Route {
        MxTransport* transport;
        int32_t cost;
    };
    const MxUID mUID;
    mutable LXRecursiveMutex mDescriptionMutex;
    MxModuleDescription mDescription LX_GUARDED_BY(mDescriptionMutex);
    mutable LXRecursiveMutex mRoutesMutex;
    std::vector<Route> mRoutes LX_GUARDED_BY(mRoutesMutex);   // oldest first
    LXRecursiveMutex mReferencesMutex;
    std::vector<MxMethodBinding*> mReferences LX_GUARDED_BY(mReferencesMutex);
};

/// A reference to a module; it travels as the module's 'MuID'.
class MxModuleRef {
public:
    MxModuleRef() = default;
    explicit MxModuleRef(MxModule* module) : mModule(module) {}
    MxModuleRef(const MxModuleRef& other) : mModule(other.GetModule()) {}
    MxModuleRef& operator=(const MxModuleRef& other)
    {
        mModule.store(other.GetModule(), std::memory_order_release);
        return *this;
    }
    MxModule* GetModule() const { return mModule.load(std::memory_order_acquire); }
    void SetModule(MxModule* module) { mModule.store(module, std::memory_order_release); }

protected:
    std::atomic<MxModule*> mModule{nullptr};
};

/// A call site's binding of a remote method: module, entry (typed entry when local, else method id).
class MxMethodBinding : public MxModuleRef {
public:
    MxMethodBinding() = default;
    MxMethodBinding(const MxMethodBinding&) = delete;
    MxMethodBinding& operator=(const MxMethodBinding&) = delete;
    /// Leaves its module's reference list.
    ~MxMethodBinding();

    uint64_t Entry() const { return mEntry.load(std::memory_order_acquire); }
    bool IsLocal() const { return mLocal.load(std::memory_order_acquire); }
    bool Failed() const { return mFailed.load(std::memory_order_acquire); }
    bool KeepsModule() const { return mKeepModule; }
    void SetKeepModule(bool keep) { mKeepModule = keep; }
    void SetFailed(bool failed) { mFailed.store(failed, std::memory_order_release); }
    void Bind(MxModule* module, uint64_t entry, bool local);
    /// Clears the binding (the module too unless it is kept); the next call binds again.
    void Reset();

private:
    friend class MxModule;
    std::atomic<uint64_t> mEntry{0};
    std::atomic<bool> mLocal{false};
    std::atomic<bool> mFailed{false};
    bool mKeepModule = false;
    MxModule* mRegisteredWith = nullptr;   // guarded by that module's reference mutex
};

/// This process's own module (found or created from MxMakeProcessUID).
MxModule* MxGetLocalModule();
/// Gives this process's module a name unless it has one; returns the existing name, or "" when it took it.
std::string MxSetModuleName(const char* name);
void MxAddModuleAlias(const char* name);
/// {this process's module description, cost 0}.
MxModuleList MxListLocalModules();

namespace MxModuleNotifications {
/// Listener of module events (0 gone, 1 interrupted, 2 restored) and of the use count crossing zero.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void ModuleEvent(const MxModuleDescription& module, int event);
    virtual void UseCountChanged(bool up);
};
/// A listener of module events that calls one function.
class LinkStateSingleton : public Notifier {
public:
    using Function = void (*)(const MxModuleDescription& module, int event);
    explicit LinkStateSingleton(Function function);
    ~LinkStateSingleton() override;
    void ModuleEvent(const MxModuleDescription& module, int event) override;

private:
    Function mFunction;
};

void AdjustUseCount(bool up);
int32_t GetUseCount();
void AddNotifier(Notifier* notifier);
void RemoveNotifier(Notifier* notifier);
void AddLinkStateListener(Notifier* notifier);
void RemoveLinkStateListener(Notifier* notifier);
void NotifyModuleEvent(const MxModuleDescription& module, int event);
void NotifyModulesEvent(const MxModuleList& modules, int event);
}   // namespace MxModuleNotifications
