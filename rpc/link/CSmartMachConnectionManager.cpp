/*
 * Brings up and keeps one Mach link to a peer process. Start obtains a receive port and joins the
 * incoming hub; after that the link needs two halves, this side's connect message sent by Connect
 * and the peer's one taken by PeerConnected, and it counts as up only with both. LinkLost undoes
 * both halves but leaves the manager usable, while Shutdown is final. ConnectLink opens calling
 * transports over the link. The inbound threads and the ports of transports still being made are
 * listed under one mutex, so that taking the link down can end their waits from another thread.
 */
#include "rpc/link/CSmartMachConnectionManager.h"

#include "rpc/link/CMachIncomingHub.h"
#include "rpc/link/CSmartMachInboundThread.h"
#include "rpc/link/CSmartMachTransport.h"

#include "rpc/MxErrors.h"

#include "foundation/LException.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Returned when the peer slot is in the wrong state for the call: already filled when an accepting
// side gets a connect, or empty when a connecting side gets one or the link is reported lost.
constexpr int32_t kPeerPortState = -12313;
// A manager port's message is 40 bytes: a peer that cannot take one within this is not answered.
constexpr int64_t kPeerSendLimit = 1000000000;
constexpr uint32_t kRamg = FourCC("Ramg"), kVmRS = FourCC("vmRS"), kMuID = FourCC("MuID"), kQasm = FourCC("Qasm");

// Each hook is loaded and stored on its own, so a thread that reads during an installation may see
// new and old hooks mixed.
std::atomic<decltype(CSmartMachRegionHooks::answer)> sRegionAnswer{nullptr};
std::atomic<decltype(CSmartMachRegionHooks::withdrawn)> sRegionWithdrawn{nullptr};
std::atomic<decltype(CSmartMachRegionHooks::refresh)> sRegionRefresh{nullptr};

// 0 is the null port and 0xFFFFFFFF the dead name; neither stands for a right that can be used or
// released.
bool HasPort(uint32_t name) { return name != 0 && name != 0xFFFFFFFF; }

/// 'vmRS' {'MuID' of 16 bytes, uint64 base, uint64 size}; false when malformed.
bool ReadRegionReference(const uint8_t* element)
{
    // Checks the shape only: the children must come in this order, and no value is taken from
    // them. Callers pass the raw element on to a hook, which may then rely on the shape.
    if (!element || MxTagOf(element) != kVmRS)
        return false;
    MxElementReader r(element);
    const uint8_t* uid = r.Next();
    const uint8_t* base = r.Next();
    const uint8_t* size = r.Next();
    auto isU64 = [](const uint8_t* e) { return e && MxTagOf(e) == MxTypedTag(9) && MxLengthOf(e) == 8; };
    return uid && MxTagOf(uid) == kMuID && MxLengthOf(uid) == 16 && isU64(base) && isU64(size);
}
}   // namespace

void SetSmartMachRegionHooks(const CSmartMachRegionHooks& hooks)
{
    sRegionAnswer.store(hooks.answer);
    sRegionWithdrawn.store(hooks.withdrawn);
    sRegionRefresh.store(hooks.refresh);
}

CSmartMachRegionHooks GetSmartMachRegionHooks()
{
    return {sRegionAnswer.load(), sRegionWithdrawn.load(), sRegionRefresh.load()};
}

LXTime SmartLinkDeadlineSetting(LXTime given)
{
    // The static is initialised once, even with several threads calling. The text is in
    // milliseconds and the result in nanoseconds: "250" gives 250000000. An unset or empty
    // variable gives -1, which selects the given deadline.
    static const int64_t setting = [] {
        const char* text = std::getenv("MX_LINK_DEADLINE_MS");
        if (!text || !*text)
            return int64_t(-1);
        char* end = nullptr;
        const long long ms = std::strtoll(text, &end, 10);
        // The number must reach the end of the text: "250ms", "0" and "-5" all fall back to the
        // given deadline.
        return *end == 0 && ms > 0 ? int64_t(ms) * 1000000 : int64_t(-1);
    }();
    return setting > 0 ? LXTime(setting) : given;
}

// The transport's link deadline is a duration and becomes an absolute time here, so it runs from
// construction and not from Start; 0 or less means no limit. No retry is due until a Connect has
// failed.
CSmartMachConnectionManager::CSmartMachConnectionManager(bool accepting, const CNetworkAddress& address,
                                                         CSmartTransport* transport, LXTime retryInterval)
    : mAccepting(accepting),
      mTransport(transport),
      mLinkDeadline(transport->GetLinkDeadline() > 0 ? int64_t(LXCurrentTime() + transport->GetLinkDeadline())
                                                     : int64_t(kLXDeadlineForever)),
      mRetryInterval(retryInterval),
      mNextRetry(int64_t(kLXDeadlineForever))
{
    if (address.Family() != kMachAddressFamily)
        ThrowLException(-50);
    std::memcpy(&mAddress, &address, sizeof mAddress);
}

CSmartMachConnectionManager::~CSmartMachConnectionManager()
{
    // The order matters: first the waits on the ports are ended, then the hub lets go of this
    // manager, and only then are the manager's own ports released.
    Shutdown();
    if (mInHub)
        (void)CMachIncomingHub::Get()->RemoveManager(this);
    const mach_port_t peer = mPeerPort.exchange(MACH_PORT_NULL);
    if (HasPort(peer))
        (void)MachPortDeallocate(peer);
    const mach_port_t own = mOwnPort.exchange(MACH_PORT_NULL);
    // A port that came in with the address was not made here and is left alone; only one
    // registered or allocated by Start is destroyed.
    if (mOwnPortRegistered && HasPort(own))
        (void)MachPortDestroy(own);
}

int32_t CSmartMachConnectionManager::Start()
{
    const uint32_t given = mAddress.MachPortName();
    if (mAccepting) {
        if (HasPort(given)) {
            mOwnPort = given;
        } else {
            mach_port_t port = MACH_PORT_NULL;
            // The service name is used only when the address holds port 0; with the dead name as
            // its port, registration gets no name.
            const int32_t status = MachBootstrapRegister(&port, given == 0 ? mAddress.ServiceName() : nullptr);
            if (status != 0)
                ThrowLException(status);
            mOwnPort = port;
            mOwnPortRegistered = true;
        }
        // Asks to be told when the last send right to this port is gone. The connecting side asks
        // in Connect instead, once its message has created such a right.
        const int32_t status = MachPortRequestNoSenders(mOwnPort);
        if (status != 0)
            ThrowLException(status);
    } else {
        mOwnPort = MachPortAllocateOrThrow(MACH_PORT_RIGHT_RECEIVE);
        mOwnPortRegistered = true;
    }
    // The hub must know the manager before Connect runs, since the peer's answer arrives through
    // the hub. mInHub is set only after success, so the destructor does not remove a manager that
    // was never added.
    const int32_t status = CMachIncomingHub::Get()->AddManager(this);
    if (status != 0)
        ThrowLException(status);
    mInHub = true;
    // A failure only schedules the next attempt; the hub, waiting since before it was set, must see it.
    if (!mAccepting && Connect() != 0)
        CMachIncomingHub::Get()->WakeHub();
    return 0;
}

// Sends this side's half of the link and, on a connecting side, finds the peer first. Success
// clears the retry time; failure sets it to now plus the retry interval. A call on a connected
// link sends nothing.
int32_t CSmartMachConnectionManager::Connect()
{
    if (mConnected) {
        mNextRetry = int64_t(kLXDeadlineForever);
        return 0;
    }
    int32_t status = 0;
    // A right found by an earlier attempt is kept, so a retry after a failed send skips the
    // look-up.
    if (!mAccepting && !HasPort(mPeerPort)) {
        const uint32_t given = mAddress.MachPortName();
        if (HasPort(given)) {
            mPeerPort = given;
        } else {
            mach_port_t port = MACH_PORT_NULL;
            const char* name = given == 0 ? mAddress.ServiceName() : nullptr;
            // 0 means that no particular process is expected, and whoever registered the service
            // will do.
            const int32_t expected = mTransport->GetPeerProcess();
            int32_t registrant = 0;
            // With a peer named, a service that another process registered first gets no 'MxCt': that
            // would hand it a right to this side's port.
            status = MachBootstrapLookUpRegisteredBy(&port, name, expected, &registrant);
            if (status == 0)
                mPeerPort = port;
            else if (expected != 0 && registrant != 0 && registrant != expected && !mSquatterReported.exchange(true))
                std::fprintf(stderr, "%s: not linking to %s: it is offered by process %d, not by process %d\n",
                             program_invocation_short_name, name ? name : "the service", int(registrant),
                             int(expected));
        }
    }
    if (status == 0) {
        CMachExchanger exchanger(mOwnPort, mPeerPort);
        const mach_port_t own = mOwnPort;
        // Nothing is received here. The peer gets a send right made from our receive right, and
        // its own connect message comes later by way of the hub.
        status = exchanger.ExchangePort(nullptr, &own, MACH_MSG_TYPE_MAKE_SEND, kMachIdConnect,
                                        LXCurrentTime() + kPeerSendLimit);
    }
    if (status == 0 && !mAccepting)
        status = MachPortRequestNoSenders(mOwnPort);
    if (status == 0) {
        mConnected = true;
        // Whichever half completes last wakes the notifier. On the accepting side PeerConnected
        // calls Connect while mConfirmed is still false, so the wake comes from PeerConnected; on
        // the connecting side Connect normally finishes first, with the same result.
        if (mConfirmed)
            (void)WakeNotifier();
        mNextRetry = int64_t(kLXDeadlineForever);
    } else {
        mNextRetry = int64_t(LXCurrentTime() + mRetryInterval);
    }
    return status;
}

// On a status other than 0 the right in port still belongs to the caller. On 0 it has been used
// up: kept as the peer port when accepting, released when connecting.
int32_t CSmartMachConnectionManager::PeerConnected(mach_port_t port)
{
    if (mAccepting) {
        if (HasPort(mPeerPort))
            return kPeerPortState;
        // Set before Connect, which sends its message to mPeerPort.
        mPeerPort = port;
        const int32_t status = Connect();
        if (status != 0) {
            // A peer that cannot be answered does not hold the slot: the next connect is served.
            mPeerPort = MACH_PORT_NULL;
            // Connect has just scheduled a retry, but without a peer there is nobody to retry.
            mNextRetry = int64_t(kLXDeadlineForever);
            return status;   // the caller releases the right
        }
    } else {
        if (!HasPort(mPeerPort))
            return kPeerPortState;
        (void)MachPortDeallocate(port);   // the look-up's right is the one in use
    }
    if (!HasPort(mPeerPort))
        return kPeerPortState;
    mConfirmed = true;
    if (mConnected)
        (void)WakeNotifier();
    return 0;
}

bool CSmartMachConnectionManager::AcceptsConnectFrom(int32_t process)
{
    // With process 500 expected, a sender reported as 0 (not known) is refused just like process
    // 600.
    const int32_t expected = mTransport->GetPeerProcess();
    if (expected == 0 || process == expected)
        return true;
    if (!mForeignReported.exchange(true))
        std::fprintf(stderr, "%s: refused a link from process %d, which is not %s\n", program_invocation_short_name,
                     int(process), mAccepting ? "the one started here" : "the one that offers the service");
    return false;
}

void CSmartMachConnectionManager::ReportRefusal(int32_t status)
{
    if (!mRefusalReported.exchange(true))
        std::fprintf(stderr, "%s: link refused by the handshake, status %d\n", program_invocation_short_name,
                     int(status));
}

// Counts anew from each call, so every transport gets the full limit, unlike mLinkDeadline, which
// the constructor fixes once.
LXTime CSmartMachConnectionManager::SetUpDeadline() const
{
    const LXTime limit = mTransport->GetLinkDeadline();
    return limit > 0 ? LXTime(LXCurrentTime() + limit) : kLXDeadlineForever;
}

bool CSmartMachConnectionManager::AddPending(mach_port_t port)
{
    // The test and the insertion share one hold of the mutex; otherwise a port could be listed
    // just after Shutdown had emptied the list, and its wait would not be ended.
    LXMutexHolder hold(mInboundMutex);
    if (mShutDown)
        return false;
    mPending.push_back(port);
    return true;
}

// The result decides ownership: true hands the port back to the caller, false means it has been
// destroyed. Mach reuses port names, so destroying one twice could hit an unrelated port.
bool CSmartMachConnectionManager::RemovePending(mach_port_t port)
{
    LXMutexHolder hold(mInboundMutex);
    for (auto it = mPending.begin(); it != mPending.end(); ++it)
        if (*it == port) {
            mPending.erase(it);
            return true;
        }
    return false;
}

// The caller holds mInboundMutex.
void CSmartMachConnectionManager::DestroyPendingLocked()
{
    for (mach_port_t port : mPending)
        (void)MachPortDestroy(port);   // the waiting exchange wakes with -30396
    mPending.clear();
}

int32_t CSmartMachConnectionManager::LinkLost()
{
    // The exchange lets only one caller take the link down. The slot must be emptied before the
    // pending ports are destroyed; ConnectLink relies on that order.
    const mach_port_t peer = mPeerPort.exchange(MACH_PORT_NULL);
    if (!HasPort(peer))
        return kPeerPortState;
    {
        // Calling transports still being made wait for a peer that has gone.
        LXMutexHolder hold(mInboundMutex);
        DestroyPendingLocked();
    }
    // Cleared before the notifier is woken, so that it finds the link down.
    mConfirmed = false;
    mConnected = false;
    (void)MachPortDeallocate(peer);
    (void)WakeNotifier();
    return 0;
}

int32_t CSmartMachConnectionManager::WakeNotifier()
{
    CMachIncomingHub::Get()->WakeNotifier();
    return 0;
}

// Returns null when no port pair can be set up with the peer; a handshake that fails afterwards
// throws out of the transport's constructor instead.
MxTransport* CSmartMachConnectionManager::ConnectLink(const CSmartTransport::LinkKey& key, const MxModuleList& modules)
{
    mach_port_t port = MACH_PORT_NULL;
    if (MachPortAllocate(&port, MACH_PORT_RIGHT_RECEIVE) != 0)
        return nullptr;
    if (!AddPending(port)) {
        (void)MachPortDestroy(port);   // the link is being taken down
        return nullptr;
    }
    // Read only after the port is listed. LinkLost empties the slot first and destroys the listed
    // ports second, so either the port is found there and the wait ends, or the slot is already
    // seen empty here.
    const mach_port_t peer = mPeerPort;
    CMachExchanger exchanger(port, peer);
    mach_port_t inbound = MACH_PORT_NULL;
    // A peer that never answers is given up at the link deadline; ending the link ends the wait at once.
    if (!HasPort(peer) ||
        exchanger.ExchangePort(&inbound, &port, MACH_MSG_TYPE_MAKE_SEND, kMachIdPort, SetUpDeadline()) != 0) {
        // If the port is no longer listed, the teardown has destroyed it already.
        if (RemovePending(port))
            (void)MachPortDestroy(port);
        return nullptr;
    }
    // A call waiting on this transport ends with -30396 when the peer goes, instead of waiting for good.
    (void)MachPortRequestNoSenders(port);
    // The port stays listed while the constructor runs, because its handshake also waits for the
    // peer and must end with the link.
    try {
        auto* transport = new CSmartMachUsingTransport(port, inbound, key, modules, this);
        (void)RemovePending(port);
        return transport;
    } catch (...) {
        (void)RemovePending(port);   // the transport has released its ports
        throw;
    }
}

// May run more than once: the destructor calls it again, and ports already released are skipped.
// Setting the flag under the same hold keeps later threads and ports from being added.
void CSmartMachConnectionManager::Shutdown()
{
    // Under the mutex a listed thread cannot finish its destruction, so its pointer stays good.
    LXMutexHolder hold(mInboundMutex);
    mShutDown = true;
    for (CSmartMachInboundThread* t : mInbound)
        t->ReleasePorts();
    DestroyPendingLocked();
}

bool CSmartMachConnectionManager::AddInbound(CSmartMachInboundThread* thread)
{
    LXMutexHolder hold(mInboundMutex);
    if (mShutDown)
        return false;
    mInbound.push_back(thread);
    return true;
}

// Blocks while Shutdown walks the list. A thread that was never listed, such as an abandoned one,
// is simply not found.
void CSmartMachConnectionManager::RemoveInbound(CSmartMachInboundThread* thread)
{
    LXMutexHolder hold(mInboundMutex);
    for (auto it = mInbound.begin(); it != mInbound.end(); ++it)
        if (*it == thread) {
            mInbound.erase(it);
            break;
        }
}

void CSmartMachConnectionManager::StartInboundThread(CSmartMachInboundThread* thread)
{
    // Added before it starts, so the thread cannot end before the transport knows it.
    mTransport->AddRunner(thread);
    thread->Start();
}

// A refusal shows as a null port, whatever the status; ServeRegionQueries ignores the status and
// sends the port as it is.
int32_t CSmartMachConnectionManager::AnswerRegionQuery(mach_port_t* port, const MxElement& query)
{
    *port = MACH_PORT_NULL;
    if (query.Tag() != kQasm)
        return kMxErrTableFull;
    MxElementReader r(query);
    const uint8_t* region = r.Next();
    const uint8_t* asking = r.Next();
    // The length must be known to be 16 before the asker's id is read.
    if (!ReadRegionReference(region) || !asking || MxTagOf(asking) != kMuID || MxLengthOf(asking) != 16)
        return kMxErrTableFull;
    // Loaded once into a local, so a hook removed between the test and the call cannot lead to a
    // null call.
    if (const auto answer = sRegionAnswer.load())
        return answer(region, MxMxUIDOf(asking), port);
    return 0;   // no region bookkeeping in this process: refused
}

// A malformed notice throws, unlike a malformed query. A well-formed one gets the empty 'Ramg'
// reply even when no hook is installed.
int32_t CSmartMachConnectionManager::HandleRegionWithdrawn(MxElement& reply, const MxElement& request)
{
    MxElementReader r(request);
    const uint8_t* region = r.Next();
    if (!ReadRegionReference(region))
        MxThrowProtocolError();
    if (const auto withdrawn = sRegionWithdrawn.load())
        withdrawn(region);
    reply.Assign(kRamg, 0);
    return 0;
}
