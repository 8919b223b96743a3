/*
 * Carries requests and replies between processes, and routes them to the module they are meant
 * for. A transport starts closed; the handshake exchanges module lists and fixes the routes, and
 * Open then registers those routes with their modules. Outgoing calls go through MxCallModule,
 * which picks a transport and runs CallAndServe, while incoming requests go through ServeRequest
 * to a handler that answers here or forwards. One atomic word ties this together: it is kClosed,
 * kChanging, or, when open, the number of calls in progress. Module table and routes change only
 * from the closed state, so they hold still during calls.
 */
#include "rpc/MxTransport.h"

#include "rpc/MxErrors.h"
#include "rpc/MxException.h"
#include "rpc/MxMarshalPeer.h"
#include "rpc/MxMethodRegistry.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"
#include "foundation/LXTime.h"

#include <cinttypes>
#include <cstdio>

namespace {
// Q tags are requests and R tags their replies. Rexc and Rerr can answer any request, and
// SendAndWait handles both before its caller looks at the tag.
constexpr uint32_t kQbeg = FourCC("Qbeg"), kRbeg = FourCC("Rbeg"), kQcal = FourCC("Qcal"), kRcal = FourCC("Rcal");
constexpr uint32_t kQhsk = FourCC("Qhsk"), kRhsk = FourCC("Rhsk"), kQlkp = FourCC("Qlkp"), kRlkp = FourCC("Rlkp");
constexpr uint32_t kRexc = FourCC("Rexc"), kRerr = FourCC("Rerr");

/// Ends a call begun on a transport on every path.
struct CallHold {
    MxTransport& transport;
    ~CallHold() { transport.EndCall(); }
};

// The order here (uid, name, then the 'SSet' of further names) is the order ReadDescription
// expects, so both must change together.
MxElement WriteDescription(const MxModuleDescription& d)
{
    MxElement e(FourCC("MdSc"), 0);
    MxAppendMxUID(e, d.uid);
    MxAppendString(e, d.name.c_str());
    MxElement names(FourCC("SSet"), 0);
    for (const std::string& n : d.names)
        MxAppendString(names, n.c_str());
    e.Append(names);
    return e;
}

MxModuleDescription ReadDescription(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("MdSc"))
        MxThrowProtocolError();
    MxElementReader r(element);
    MxModuleDescription d;
    d.uid = MxReadMxUID(r);
    d.name = MxReadString(r);
    const uint8_t* names = r.Next();
    if (!names || MxTagOf(names) != FourCC("SSet"))
        MxThrowProtocolError();
    MxElementReader n(names);
    // Next is given false so that the element stays in place for MxReadString, which reads the
    // same one; here it only tells whether another name is left.
    while (const uint8_t* s = n.Next(false)) {
        (void)s;
        d.names.push_back(MxReadString(n));
    }
    return d;
}
}   // namespace

MxElement MxWriteModuleList(const MxModuleList& modules)
{
    MxElement list(FourCC("StVc"), 0);
    for (const MxModuleListEntry& m : modules) {
        MxElement entry(FourCC("MmEn"), 0);
        entry.Append(WriteDescription(m.description));
        MxAppendType8(entry, m.cost);
        list.Append(entry);
    }
    return list;
}

MxModuleList MxReadModuleList(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("StVc"))
        MxThrowProtocolError();
    MxModuleList modules;
    MxElementReader r(element);
    while (const uint8_t* entry = r.Next()) {
        if (MxTagOf(entry) != FourCC("MmEn"))
            MxThrowProtocolError();
        MxElementReader e(entry);
        MxModuleListEntry m;
        // The description has to be read before the cost, as written by MxWriteModuleList. If it
        // is absent, ReadDescription gets null and throws a protocol error.
        m.description = ReadDescription(e.Next());
        m.cost = MxReadType8(e);
        modules.push_back(std::move(m));
    }
    return modules;
}

// ---- MxTransport ----

MxTransport::MxTransport(bool inProcess, uint64_t ownerThread) : mOwnerThread(ownerThread), mInProcess(inProcess) {}

// Waits until the calls in progress have ended, then withdraws the routes, which were registered
// with a pointer to this object.
MxTransport::~MxTransport() { (void)Close(0); }

// The object must have been created with new and must not be touched after this call.
void MxTransport::CloseAndDelete()
{
    (void)Close(0);
    delete this;
}

std::string MxTransport::Describe() const
{
    std::string text;
    char item[512];
    auto add = [&](const std::vector<Entry>& list) {
        const char* separator = "";
        for (const Entry& e : list) {
            const MxModuleDescription d = e.module->Description();
            // Each entry reads half-half-"name"-D:cost, and one longer than 511 characters is cut.
            std::snprintf(item, sizeof item, "%s%lld-%lld-\"%s\"-D:%d", separator, (long long)d.uid.Half(0),
                          (long long)d.uid.Half(1), d.name.c_str(), e.cost);
            text += item;
            separator = ", ";
        }
    };
    add(mAdvertised);
    LXRecursiveMutexHolder hold(mRoutesMutex);
    add(mRoutes);
    return text;
}

// The base class has no call mutex, so locking only reports whether the transport is ready.
bool MxTransport::TryLock() { return IsReady(); }
bool MxTransport::Lock() { return IsReady(); }
void MxTransport::Unlock() {}

bool MxTransport::Open()
{
    int32_t expected = kClosed;
    // Only a closed transport can be opened; a second Open returns false and registers nothing
    // twice.
    if (!mState.compare_exchange_strong(expected, kChanging, std::memory_order_acq_rel))
        return false;
    {
        LXRecursiveMutexHolder hold(mRoutesMutex);
        for (const Entry& r : mRoutes)
            r.module->AddRoute(this, r.cost);
    }
    // Calls are admitted from here on. Until this store BeginCall sees a negative state and
    // refuses, even though the modules may already know the route.
    mState.store(0, std::memory_order_release);
    return true;
}

// Waits for the call count to drop to zero before it takes the routes away. Without a limit it
// does not return while a call is held, so a thread must not call it that way from inside its own
// call on this transport.
bool MxTransport::Close(int64_t limit)
{
    int32_t state = mState.load(std::memory_order_acquire);
    if (state < 0)
        return state == kClosed;
    for (;;) {
        int32_t expected = 0;
        if (mState.compare_exchange_strong(expected, kChanging, std::memory_order_acq_rel))
            break;
        // A failed exchange puts the current state in expected. Negative means another thread is
        // closing or has closed the transport, and this call then reports false; positive is the
        // number of calls still running.
        if (expected < 0)
            return false;
        LXSleepFor(5000000);
        if (limit > 0) {
            // The limit is counted in whole sleeps of 5 ms: 12000000 falls to 7000000, 2000000 and
            // -3000000, so the wait gives up after the third sleep.
            limit -= 5000000;
            if (limit <= 0)
                return false;
        }
    }
    {
        LXRecursiveMutexHolder hold(mRoutesMutex);
        // These are the same module and cost pairs that Open added, because SetPeerRoutes refuses
        // to change them while the transport is open.
        for (const Entry& r : mRoutes)
            r.module->RemoveRoute(this, r.cost);
    }
    mState.store(kClosed, std::memory_order_release);
    return true;
}

// Admits a call and counts it. True obliges the caller to call EndCall exactly once, or Close will
// wait for a call that never ends. A transport with an owner thread admits calls from that thread
// alone.
bool MxTransport::BeginCall()
{
    const uint64_t owner = GetOwnerThread();
    if (owner != 0 && owner != LXCurrentThreadID())
        return false;
    if (mState.load(std::memory_order_acquire) < 0)
        return false;
    // The state may have turned negative since the load. The sum is then still below zero, for
    // example -0x10000 + 1, so the call is refused.
    if (mState.fetch_add(1, std::memory_order_acq_rel) + 1 > 0)
        return true;
    mState.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

void MxTransport::EndCall() { mState.fetch_sub(1, std::memory_order_acq_rel); }

// On true the caller holds the state at kChanging and must store kClosed when done; until then
// Open, Close and BeginCall all fail.
bool MxTransport::ChangeWhileClosed()
{
    int32_t expected = kClosed;
    return mState.compare_exchange_strong(expected, kChanging, std::memory_order_acq_rel);
}

bool MxTransport::SetModuleTable(const MxModuleList& modules)
{
    if (!ChangeWhileClosed())
        return false;
    mAdvertised.clear();
    for (const MxModuleListEntry& m : modules)
        mAdvertised.push_back({MxModule::FindOrCreate(m.description), m.cost});
    mState.store(kClosed, std::memory_order_release);
    return true;
}

bool MxTransport::SetPeerRoutes(const MxModuleList& peerModules, int32_t linkCost)
{
    if (!ChangeWhileClosed())
        return false;
    {
        LXRecursiveMutexHolder hold(mRoutesMutex);
        mRoutes.clear();
        // The cost of the link is added to what the peer reported: costs 0 and 5 over a link of
        // cost 10 become 10 and 15.
        for (const MxModuleListEntry& m : peerModules)
            mRoutes.push_back({MxModule::FindOrCreate(m.description), linkCost + m.cost});
    }
    mState.store(kClosed, std::memory_order_release);
    return true;
}

MxModule* MxTransport::FindAdvertisedModule(const MxUID& uid)
{
    // The caller must hold a call. A positive state keeps mAdvertised from being replaced during
    // the search.
    if (GetState() <= 0)
        return nullptr;
    for (const Entry& e : mAdvertised)
        if (e.module->GetUID() == uid)
            return e.module;
    return nullptr;
}

MxModuleList MxTransport::ListPeerModules() const
{
    MxModuleList list;
    LXRecursiveMutexHolder hold(mRoutesMutex);
    for (const Entry& r : mRoutes)
        list.push_back({r.module->Description(), r.cost});
    return list;
}

MxUID MxTransport::GetDirectPeer() const
{
    LXRecursiveMutexHolder hold(mRoutesMutex);
    const Entry* best = nullptr;
    for (const Entry& r : mRoutes)
        if (!best || r.cost < best->cost)
            best = &r;
    return best ? best->module->GetUID() : MxUID{};
}

MxModuleList MxTransport::ListAdvertisedModules() const
{
    MxModuleList list;
    for (const Entry& e : mAdvertised)
        list.push_back({e.module->Description(), e.cost});
    return list;
}

// Only Rexc and Rerr are interpreted. Any other tag is handed back with status 0, so the caller
// must check it; it may even be a request from the peer, which CallAndServe relies on. A returned
// status can come from the link or from the peer's Rerr.
int32_t MxTransport::SendAndWait(MxElement& reply, const MxElement& request)
{
    const int32_t status = SendAndReceive(reply, request);
    if (status != 0)
        return status;
    const uint32_t tag = reply.Tag();
    if (tag == kRexc) {
        MxReplyBlock block;
        block.Store(MxElementReader(reply).Next());
        MxRethrowReplyException(true, block);
        return 0;
    }
    if (tag == kRerr) {
        MxElementReader r(reply);
        return MxReadType8(r);
    }
    return 0;
}

int32_t MxTransport::ServeRequest(MxElement& reply, const MxElement& request)
{
    MxReplyBlock block;
    // Tells an exception that could not be stored from no exception at all, since block.element is
    // null in both cases.
    bool caught = false;
    try {
        const int32_t status = HandleRequest(reply, request);
        if (status != 0) {
            // Drops whatever the handler had already written, so that a failure never travels with
            // half a result.
            reply.Reset(kRerr);
            MxAppendType8(reply, status);
        }
    } catch (...) {
        caught = true;
        MxStoreCurrentException(block);
    }
    if (block.element) {
        reply.Reset(kRexc);
        reply.Append(block.element);
        block.Release();
    } else if (caught) {
        // The exception could not even be written (out of memory): answer with a bare failure.
        reply.Reset(kRerr);
        MxAppendType8(reply, -1);
    }
    return 0;
}

int32_t MxTransport::HandleRequest(MxElement& reply, const MxElement& request)
{
    if (request.IsEmpty())
        return kMxErrBadRequest;
    switch (request.Tag()) {
    case kQbeg:
        // Fails unless the transport is closed, so a repeated 'Qbeg' is answered with
        // kMxErrTransportState.
        if (!Open())
            return kMxErrTransportState;
        reply.Reset(kRbeg);
        return 0;
    case kQcal:
        return HandleCall(reply, request);
    case kQhsk:
        return HandleHandshake(reply, request);
    case kQlkp:
        return HandleLookup(reply, request);
    default:
        return kMxErrBadRequest;
    }
}

int32_t MxTransport::HandleCall(MxElement& reply, const MxElement& request)
{
    MxElementReader r(request);
    const MxUID target = MxReadMxUID(r);
    // A request for another process is passed on whole, with its target uid, so the receiver
    // parses it just as this one does.
    if (target != MxMakeProcessUID())
        return Forward(reply, request, target, kRcal);
    const uint64_t methodId = MxReadType9(r);
    reply.Reset(kRcal);
    // The id is a plain number from the peer. It is resolved by MxFindMessageEntry and not cast to
    // a pointer here; without an entry the call ends in kMxErrUnknownMethod.
    const MxMessageEntry entry = MxFindMessageEntry(methodId);
    if (!entry)
        return kMxErrUnknownMethod;
    // The uid and method id have been consumed, so r.Offset() is where the arguments begin.
    MxMessageContext context{request, r.Offset(), reply};
    // The reply goes back to the process at the other end of this transport.
    const MxMarshalPeerScope peer(GetDirectPeer());
    return entry(context);
}

int32_t MxTransport::Forward(MxElement& reply, const MxElement& request, const MxUID& target, uint32_t expectedTag)
{
    // Holding a call on the incoming transport makes the state positive, as FindAdvertisedModule
    // requires, and delays Close until the forwarded call is over. MxCallModule holds a second
    // call on the outgoing side.
    if (!BeginCall())
        return kMxErrForeignModule;
    CallHold hold{*this};
    MxModule* module = FindAdvertisedModule(target);
    if (!module)
        return kMxErrForeignModule;
    return MxCallModule(module, reply, request, expectedTag);
}

int32_t MxTransport::HandleHandshake(MxElement& reply, const MxElement& request)
{
    MxElementReader r(request);
    const int32_t version = MxReadType8(r);
    // Versions 1 to 65535 are accepted: 0 is too low and 65536 too high. Handshake applies the
    // same range to the reply.
    if (version < 1)
        return kMxErrHandshakeVersionLow;
    if (version > 65535)
        return kMxErrHandshakeVersionHigh;
    const int32_t linkCost = MxReadType8(r);
    const MxModuleList peers = MxReadModuleList(r.Next());
    // Works only while closed, so a handshake on an open transport is refused. The transport stays
    // closed afterwards, until 'Qbeg' opens it.
    if (!SetPeerRoutes(peers, linkCost))
        return kMxErrTransportState;
    reply.Reset(kRhsk);
    MxAppendType8(reply, 1);
    reply.Append(MxWriteModuleList(ListAdvertisedModules()));
    return 0;
}

int32_t MxTransport::HandleLookup(MxElement& reply, const MxElement& request)
{
    MxElementReader r(request);
    const MxUID target = MxReadMxUID(r);
    if (target != MxMakeProcessUID())
        return Forward(reply, request, target, kRlkp);
    const std::string signature = MxReadString(r);
    MxMethodEntries entries;
    if (!MxFindMethodEntries(signature.c_str(), &entries))
        return kMxErrLookupFailed;
    reply.Reset(kRlkp);
    // The answer names the process that found the method, and LookupAt compares this uid with the
    // module it asked.
    MxAppendMxUID(reply, MxMakeProcessUID());
    // Both entries travel as numbers. The typed one is an address in this process, and
    // MxBindMethod uses it only if the call was in-process.
    MxAppendType9(reply, uint64_t(uintptr_t(entries.typed)));
    MxAppendType9(reply, uint64_t(uintptr_t(entries.message)));
    return 0;
}

int32_t MxTransport::Handshake(MxTransport& transport, int32_t linkCost)
{
    MxElement request(kQhsk, 0);
    MxAppendType8(request, 1);
    MxAppendType8(request, linkCost);
    request.Append(MxWriteModuleList(transport.ListAdvertisedModules()));
    MxElement reply;
    // Sent directly and not through MxCallModule, because the transport is still closed and
    // BeginCall would refuse it.
    int32_t status = transport.SendAndWait(reply, request);
    if (status != 0)
        return status;
    if (reply.Tag() != kRhsk)
        MxThrowProtocolError();
    MxElementReader r(reply);
    const int32_t version = MxReadType8(r);
    if (version < 1)
        return kMxErrReplyVersionLow;
    if (version > 65535)
        return kMxErrReplyVersionHigh;
    const MxModuleList peers = MxReadModuleList(r.Next());
    // Has to come before Open, which registers the routes set here and after which they can no
    // longer be changed.
    if (!transport.SetPeerRoutes(peers, linkCost))
        return kMxErrTransportState;
    request.Reset(kQbeg);
    // The peer opens its end when it handles 'Qbeg', and this end follows only after the reply.
    status = transport.SendAndWait(reply, request);
    if (status != 0)
        return status;
    if (reply.Tag() != kRbeg)
        MxThrowProtocolError();
    if (!transport.Open())
        return kMxErrTransportState;
    return 0;
}

// ---- MxRemoteTransport ----

bool MxRemoteTransport::TryLock()
{
    if (!IsReady())
        return false;
    // With an owner thread no mutex is needed, since BeginCall turns other threads away.
    return GetOwnerThread() != 0 || mMutex.TryLock();
}

bool MxRemoteTransport::Lock()
{
    if (!IsReady())
        return false;
    if (GetOwnerThread() == 0)
        (void)mMutex.Lock();
    return true;
}

void MxRemoteTransport::Unlock()
{
    // Tests the owner again, so it must not change between Lock and Unlock; otherwise the mutex
    // would stay locked or be released without having been taken.
    if (GetOwnerThread() == 0)
        (void)mMutex.Unlock();
}

int32_t MxRemoteTransport::SendAndReceive(MxElement& received, const MxElement& message)
{
    const int32_t status = Send(message);
    // After a failed send there is no reply to wait for, so Receive is skipped.
    return status != 0 ? status : Receive(received);
}

int32_t MxRemoteTransport::AcceptLinkMode(int32_t, MxElement&, const MxElement&) { return 0; }

int32_t MxRemoteTransport::Serve(bool once)
{
    if (GetOwnerThread() != LXCurrentThreadID())
        return kMxErrTransportState;
    MxElement request;
    MxElement reply;
    int32_t status = Receive(request);
    while (status == 0) {
        reply.Reset(0);
        status = ServeRequest(reply, request);
        if (status != 0)
            break;
        if (once)
            return Send(reply);
        // One exchange sends this reply and brings in the next request, so only the first request
        // needs a Receive of its own.
        status = SendAndReceive(request, reply);
    }
    return status;
}

int32_t MxRemoteTransport::CallAndServe(MxTransport& transport, MxElement& reply, const MxElement& request,
                                        uint32_t expectedTag)
{
    const MxElement* outgoing = &request;
    MxElement incoming;
    MxElement answer;
    for (;;) {
        // Each round sends one element and gets one back. If our 'Qcal' is met by a callback
        // 'Qcal', the callback is served and its 'Rcal' goes out in the next round, which may then
        // bring the 'Rcal' we wait for. An 'Rexc' or 'Rerr' from the peer ends the loop through
        // SendAndWait.
        const int32_t status = transport.SendAndWait(reply, *outgoing);
        if (status != 0)
            return status;
        if (reply.Tag() == expectedTag)
            return 0;
        // The peer sent a request of its own while we wait (a callback): serve it here, then wait on.
        incoming = std::move(reply);
        answer.Reset(0);
        const int32_t served = transport.ServeRequest(answer, incoming);
        if (served != 0)
            return served;
        outgoing = &answer;
    }
}

// ---- Calls ----

int32_t MxCallModule(MxModule* module, MxElement& reply, const MxElement& request, uint32_t expectedTag, bool* inProcess)
{
    // The transport comes back locked and with a call begun, which Release undoes on every path,
    // exceptions included.
    MxTransport* transport = module ? module->AcquireTransport() : nullptr;
    if (!transport)
        return kMxErrNoRoute;
    struct Release {
        MxTransport* t;
        ~Release()
        {
            // Unlock has to come first: once EndCall lowers the count, a waiting Close may finish
            // and the transport may be deleted.
            t->Unlock();
            t->EndCall();
        }
    } release{transport};
    const int32_t status = MxRemoteTransport::CallAndServe(*transport, reply, request, expectedTag);
    // Written only on success; after a failure the caller's value is unchanged.
    if (status == 0 && inProcess)
        *inProcess = transport->IsInProcess();
    return status;
}

void MxBuildCallRequest(const MxMethodBinding& binding, MxCallRequest& call)
{
    call.request.Reset(kQcal);
    MxModule* module = binding.GetModule();
    // An unbound method still gives a request, with a default uid. Sending it fails with
    // kMxErrNoRoute, as MxCallModule refuses a null module.
    MxAppendMxUID(call.request, module ? module->GetUID() : MxUID{});
    MxAppendType9(call.request, binding.Entry());
}

MxCallRequest& MxSendCallRequest(const MxMethodBinding& binding, MxCallRequest& call)
{
    const int32_t status = MxCallModule(binding.GetModule(), call.reply, call.request, kRcal);
    if (status != 0)
        MxThrowError(status);
    // Set only now, because the call has just filled the reply that it reads.
    call.reader = MxElementReader(call.reply);
    return call;
}

namespace {
int32_t LookupAt(MxModule* module, const char* signature, uint64_t* typedEntry, uint64_t* messageEntry, bool* inProcess)
{
    MxElement request(kQlkp, 0);
    MxAppendMxUID(request, module->GetUID());
    MxAppendString(request, signature);
    MxElement reply;
    bool local = false;
    int32_t status;
    try {
        status = MxCallModule(module, reply, request, kRlkp, &local);
    } catch (const LException& e) {
        // An exception with code 1 passes to the caller; any other LException counts as a failed
        // look-up, so MxLookupMethod can go on to the next module.
        if (e.GetCode() == 1)
            throw;
        status = kMxErrLookupFailed;
    }
    if (status != 0)
        return kMxErrLookupFailed;
    MxElementReader r(reply);
    const MxUID answered = MxReadMxUID(r);
    const uint64_t typed = MxReadType9(r);
    const uint64_t message = MxReadType9(r);
    // An answer in another module's name is rejected, and the output values are written only after
    // this check.
    if (answered != module->GetUID())
        return kMxErrLookupFailed;
    *typedEntry = typed;
    *messageEntry = message;
    if (inProcess)
        *inProcess = local;
    return 0;
}
}   // namespace

int32_t MxLookupMethod(const char* signature, uint64_t* typedEntry, uint64_t* messageEntry, MxModuleRef& module,
                       bool* inProcess)
{
    if (MxModule* m = module.GetModule())
        return LookupAt(m, signature, typedEntry, messageEntry, inProcess);
    // Held for the whole walk, so that no module is added or found meanwhile by another thread.
    LXRecursiveMutexHolder hold(MxModule::ListMutex());
    for (MxModule* m : MxModule::ListNewestFirst()) {
        // A module without a route cannot be called, so it is passed over.
        if (m->RouteCount() == 0)
            continue;
        if (LookupAt(m, signature, typedEntry, messageEntry, inProcess) == 0) {
            // Records which module answered, so that MxBindMethod binds to that one. The first
            // success ends the walk.
            module.SetModule(m);
            return 0;
        }
    }
    return kMxErrLookupFailed;
}

int32_t MxBindMethod(MxMethodBinding& binding, const char* signature, const MxModuleRef& module)
{
    // The look-up may fill in the module, so it works on a copy and the caller's reference stays
    // as it was. On failure the binding is untouched as well.
    MxModuleRef target(module.GetModule());
    uint64_t typed = 0, message = 0;
    bool local = false;
    const int32_t status = MxLookupMethod(signature, &typed, &message, target, &local);
    if (status != 0)
        return status;
    binding.Bind(target.GetModule(), local ? typed : message, local);
    return 0;
}
