/*
 * Keeps one record per known module, with its names, its routes and the call bindings that point
 * at it, and sends module events to listeners. Records are found or created under the list mutex
 * and are not freed, so a pointer stays usable after the mutex is released. A call takes a
 * transport from the record's routes; when the last route goes, the bindings registered with the
 * record are cleared. The notification half stands apart, with its own listener lists, mutex and
 * use counter.
 */
#include "rpc/MxModule.h"

#include "rpc/MxTransport.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"

#include <algorithm>
#include <cstring>

namespace {
struct ModuleList {
    LXRecursiveMutex mutex;
    std::vector<MxModule*> modules;   // oldest first; records are never freed
};
ModuleList& Modules()
{
    static ModuleList* list = new ModuleList;
    return *list;
}
}   // namespace

LXRecursiveMutex& MxModule::ListMutex() { return Modules().mutex; }

MxModule* MxModule::Find(const MxUID& uid)
{
    ModuleList& l = Modules();
    LXRecursiveMutexHolder hold(l.mutex);
    for (MxModule* m : l.modules)
        if (m->mUID == uid)
            return m;
    return nullptr;
}

MxModule* MxModule::FindOrCreate(const MxUID& uid)
{
    MxModuleDescription d;
    d.uid = uid;
    return FindOrCreate(d);
}

MxModule* MxModule::FindOrCreate(const MxModuleDescription& description)
{
    ModuleList& l = Modules();
    // Held from the search to the push_back, so two threads asking for one uid get the same
    // record.
    LXRecursiveMutexHolder hold(l.mutex);
    for (MxModule* m : l.modules)
        if (m->mUID == description.uid) {
            LXRecursiveMutexHolder d(m->mDescriptionMutex);
            // The whole description is replaced, aliases included. A record that has a name keeps
            // what it has.
            if (m->mDescription.name.empty() && !description.name.empty())
                m->mDescription = description;
            return m;
        }
    MxModule* m = new MxModule(description);
    l.modules.push_back(m);
    return m;
}

MxModule* MxModule::FindByName(const char* name)
{
    for (MxModule* m : ListNewestFirst())
        if (name && m->Description().name == name)
            return m;
    return nullptr;
}

MxModule* MxModule::FindByAlias(const char* name)
{
    for (MxModule* m : ListNewestFirst()) {
        const MxModuleDescription d = m->Description();
        if (name && std::find(d.names.begin(), d.names.end(), name) != d.names.end())
            return m;
    }
    return nullptr;
}

std::vector<MxModule*> MxModule::ListNewestFirst()
{
    ModuleList& l = Modules();
    LXRecursiveMutexHolder hold(l.mutex);
    return std::vector<MxModule*>(l.modules.rbegin(), l.modules.rend());
}

MxModuleDescription MxModule::Description() const
{
    LXRecursiveMutexHolder hold(mDescriptionMutex);
    return mDescription;
}

bool MxModule::SetNameIfUnnamed(const char* name, std::string* existing)
{
    // Test and assignment share one hold, so of two threads naming the module one wins and the
    // other gets the winner's name. existing is written only on false.
    LXRecursiveMutexHolder hold(mDescriptionMutex);
    if (!mDescription.name.empty()) {
        *existing = mDescription.name;
        return false;
    }
    mDescription.name = name;
    return true;
}

void MxModule::AddAlias(const char* name)
{
    LXRecursiveMutexHolder hold(mDescriptionMutex);
    if (std::find(mDescription.names.begin(), mDescription.names.end(), name) == mDescription.names.end())
        mDescription.names.push_back(name);
}

void MxModule::AddRoute(MxTransport* transport, int32_t cost)
{
    LXRecursiveMutexHolder hold(mRoutesMutex);
    mRoutes.push_back({transport, cost});
}

void MxModule::RemoveRoute(MxTransport* transport, int32_t cost)
{
    bool empty = false;
    {
        LXRecursiveMutexHolder hold(mRoutesMutex);
        // One call removes one entry: after two AddRoute calls with the same transport and cost,
        // the first removal leaves a route and the bindings stay.
        for (auto it = mRoutes.begin(); it != mRoutes.end(); ++it)
            if (it->transport == transport && it->cost == cost) {
                mRoutes.erase(it);
                break;
            }
        empty = mRoutes.empty();
    }
    // Done after the routes mutex is released, so it is not held while the references mutex is
    // taken.
    if (empty)
        ResetReferences();
}

size_t MxModule::RouteCount() const
{
    LXRecursiveMutexHolder hold(mRoutesMutex);
    return mRoutes.size();
}

MxTransport* MxModule::AcquireTransport()
{
    const uint64_t self = LXCurrentThreadID();
    // Both steps or neither: a refused Lock gives back the call begun just before.
    auto take = [](MxTransport* t) {
        if (!t->BeginCall())
            return false;
        if (t->Lock())
            return true;
        t->EndCall();
        return false;
    };
    std::vector<Route> routes;
    // Copies the routes so that take runs without mRoutesMutex; a Lock that adds a route would
    // otherwise change the list being walked.
    auto snapshot = [&] {
        LXRecursiveMutexHolder hold(mRoutesMutex);
        routes.assign(mRoutes.rbegin(), mRoutes.rend());   // newest first
    };
    snapshot();
    // Pass 1: the cheapest route this thread may use; a transport owned by this thread costs 100 less.
    MxTransport* best = nullptr;
    int64_t bestCost = 0;
    for (const Route& r : routes) {
        const uint64_t owner = r.transport->GetOwnerThread();
        if (owner != 0 && owner != self)
            continue;
        // An owned route of cost 50 counts as -50 and beats an unowned one of cost 0; an owned one
        // of 120 counts as 20 and loses to 10. The 64-bit sum keeps a cost near the int32 minimum
        // from wrapping. On a tie the strict comparison below keeps the newer route.
        const int64_t cost = int64_t(r.cost) - (owner == self ? 100 : 0);
        if (!best || cost < bestCost) {
            best = r.transport;
            bestCost = cost;
        }
    }
    if (best && take(best))
        return best;
    // Passes 2 to 4: owned by this thread, then unowned, then any, newest first.
    // Each pass reads the list again: a failed Lock may just have added a route (a busy shared link
    // that gives the calling thread a link of its own).
    for (int pass = 2; pass <= 4; ++pass) {
        snapshot();
        for (const Route& r : routes) {
            const uint64_t owner = r.transport->GetOwnerThread();
            if ((pass == 2 && owner != self) || (pass == 3 && owner != 0))
                continue;
            if (take(r.transport))
                return r.transport;
        }
    }
    return nullptr;
}

void MxModule::AddReference(MxMethodBinding* binding)
{
    LXRecursiveMutexHolder hold(mReferencesMutex);
    // A binding last registered here is already in the list.
    if (binding->mRegisteredWith == this)
        return;
    mReferences.push_back(binding);
    binding->mRegisteredWith = this;
}

void MxModule::RemoveReference(MxMethodBinding* binding)
{
    LXRecursiveMutexHolder hold(mReferencesMutex);
    auto it = std::find(mReferences.begin(), mReferences.end(), binding);
    if (it != mReferences.end())
        mReferences.erase(it);
    if (binding->mRegisteredWith == this)
        binding->mRegisteredWith = nullptr;
}

void MxModule::ResetReferences()
{
    LXRecursiveMutexHolder hold(mReferencesMutex);
    // Reset does not touch mReferences, so the walk is not disturbed. A binding being destroyed on
    // another thread waits in RemoveReference until this mutex is free.
    for (MxMethodBinding* b : mReferences) {
        b->mRegisteredWith = nullptr;
        b->Reset();
    }
    mReferences.clear();
}

MxMethodBinding::~MxMethodBinding()
{
    // A binding moved from one module to another stays in the first one's list, and
    // mRegisteredWith names only the latest, so the walk goes over all the modules.
    for (MxModule* m : MxModule::ListNewestFirst())
        m->RemoveReference(this);
}

void MxMethodBinding::Bind(MxModule* module, uint64_t entry, bool local)
{
    // mEntry is stored last with release order: a reader that loads the new entry also sees the
    // module and the local flag that say how to use it.
    SetModule(module);
    mLocal.store(local, std::memory_order_release);
    mFailed.store(false, std::memory_order_release);
    mEntry.store(entry, std::memory_order_release);
    if (module)
        module->AddReference(this);
}

void MxMethodBinding::Reset()
{
    // The entry goes first here, the reverse of Bind, so it is withdrawn before the module it
    // belongs to.
    mEntry.store(0, std::memory_order_release);
    mLocal.store(false, std::memory_order_release);
    mFailed.store(false, std::memory_order_release);
    if (!mKeepModule)
        SetModule(nullptr);
}

MxModule* MxGetLocalModule()
{
    static MxModule* local = MxModule::FindOrCreate(MxMakeProcessUID());
    return local;
}

std::string MxSetModuleName(const char* name)
{
    std::string existing;
    // A null or empty name is ignored and also returns "", the same result as for a name that was
    // taken.
    if (name && *name)
        (void)MxGetLocalModule()->SetNameIfUnnamed(name, &existing);
    return existing;
}

void MxAddModuleAlias(const char* name)
{
    if (name && *name)
        MxGetLocalModule()->AddAlias(name);
}

MxModuleList MxListLocalModules() { return {{MxGetLocalModule()->Description(), 0}}; }

namespace MxModuleNotifications {
namespace {
struct Listeners {
    LXRecursiveMutex mutex;
    std::vector<Notifier*> useCount;
    std::vector<Notifier*> linkState;
    std::atomic<int32_t> count{0};
};
Listeners& Get()
{
    static Listeners* l = new Listeners;
    return *l;
}

template <class F>
void CallAll(std::vector<Notifier*>& list, F&& f)
{
    LXRecursiveMutexHolder hold(Get().mutex);
    // Callbacks run with the recursive mutex held, so they can add or remove listeners on this
    // thread; such changes alter the list, not this copy, and count from the next round.
    const std::vector<Notifier*> snapshot = list;
    for (Notifier* n : snapshot) {
        try {
            f(n);
        } catch (const LException& e) {
            // Other exceptions are dropped so that one listener cannot keep the rest from being
            // called.
            if (e.GetCode() == 1)
                throw;   // a thread stop passes on
        } catch (...) {
        }
    }
}
}   // namespace

void Notifier::ModuleEvent(const MxModuleDescription&, int) {}
void Notifier::UseCountChanged(bool) {}

LinkStateSingleton::LinkStateSingleton(Function function) : mFunction(function) { AddLinkStateListener(this); }
LinkStateSingleton::~LinkStateSingleton() { RemoveLinkStateListener(this); }
void LinkStateSingleton::ModuleEvent(const MxModuleDescription& module, int event)
{
    if (mFunction)
        mFunction(module, event);
}

void AdjustUseCount(bool up)
{
    Listeners& l = Get();
    // fetch_add returns the value before the change, so the step is added again to get the value
    // after. Going from 0 to 1 reports true and from 1 to 0 reports false; 1 to 2 reports nothing.
    const int32_t after = l.count.fetch_add(up ? 1 : -1, std::memory_order_acq_rel) + (up ? 1 : -1);
    if ((up && after == 1) || (!up && after == 0))
        CallAll(l.useCount, [up](Notifier* n) { n->UseCountChanged(up); });
}

int32_t GetUseCount() { return Get().count.load(std::memory_order_acquire); }

void AddNotifier(Notifier* n)
{
    LXRecursiveMutexHolder hold(Get().mutex);
    Get().useCount.push_back(n);
}
void RemoveNotifier(Notifier* n)
{
    LXRecursiveMutexHolder hold(Get().mutex);
    auto& v = Get().useCount;
    // Takes out all entries of n, so a listener added twice needs one removal.
    v.erase(std::remove(v.begin(), v.end(), n), v.end());
}
void AddLinkStateListener(Notifier* n)
{
    LXRecursiveMutexHolder hold(Get().mutex);
    Get().linkState.push_back(n);
}
void RemoveLinkStateListener(Notifier* n)
{
    LXRecursiveMutexHolder hold(Get().mutex);
    auto& v = Get().linkState;
    v.erase(std::remove(v.begin(), v.end(), n), v.end());
}
void NotifyModuleEvent(const MxModuleDescription& module, int event)
{
    CallAll(Get().linkState, [&](Notifier* n) { n->ModuleEvent(module, event); });
}
void NotifyModulesEvent(const MxModuleList& modules, int event)
{
    for (const MxModuleListEntry& e : modules)
        NotifyModuleEvent(e.description, event);
}
}   // namespace MxModuleNotifications
