/*
 * Carries calls over a pair of Mach ports. Each exchange is bounded by Deadline and passes through
 * Checked, which takes the transport out of use after a timeout. A peer may send region queries
 * before the awaited message, so received elements go through ServeRegionQueries until a different
 * one arrives. A transport with an owner thread is used without locking; one with owner 0 is
 * shared through mTransportLock. The calling end performs its handshakes in the constructor, so it
 * exists only with a working link.
 */
#include "rpc/link/CSmartMachTransport.h"

#include "rpc/link/CMachIncomingHub.h"
#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/SmartHandshake.h"

#include "rpc/MxErrors.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"

namespace {
constexpr uint32_t kQasm = FourCC("Qasm"), kRasm = FourCC("Rasm"), kQamg = FourCC("Qamg");

/// Whether a region request comes from the process at the other end of the transport: a 'Qasm' must
/// name it as the asker (its second child), a 'Qamg' as the owner of the withdrawn region. Any linked
/// process could otherwise map memory sent to another one, or unmap what another one sent us.
bool FromDirectPeer(const MxElement& request, const MxUID& peer)
{
    MxElementReader r(request);
    const uint8_t* region = r.Next();
    const uint8_t* uid = nullptr;
    if (request.Tag() == FourCC("Qasm")) {
        uid = r.Next();
    } else if (region && MxTagOf(region) == FourCC("vmRS")) {
        MxElementReader inner(region);
        uid = inner.Next();
    }
    // A missing or misshapen id counts as not coming from the peer. The length test comes before
    // the 16 bytes are read.
    return uid && MxTagOf(uid) == FourCC("MuID") && MxLengthOf(uid) == 16 && MxMxUIDOf(uid) == peer;
}
/// Bound of a blocking exchange on the notifier thread: far beyond any healthy answer.
constexpr int64_t kNotifierCallLimit = 120LL * 1000000000;
}   // namespace

CSmartMachTransport::CSmartMachTransport(uint64_t ownerThread, mach_port_t ownPort, mach_port_t peerPort,
                                         CSmartMachConnectionManager* manager)
    : MxRemoteTransport(ownerThread),
      mExchanger(ownPort, peerPort),
      mManager(manager),
      mOwnPort(ownPort),
      mPeerPort(peerPort)
{
}

CSmartMachTransport::~CSmartMachTransport() { ReleasePorts(); }

// Called by the manager's Shutdown from another thread as well as by the destructors, so the flag
// and mutex make sure the ports go once; a reused port name could otherwise be released.
// Destroying the receive port also ends a wait on it.
void CSmartMachTransport::ReleasePorts()
{
    LXMutexHolder hold(mPortsMutex);
    if (mPortsReleased)
        return;
    mPortsReleased = true;
    if (MACH_PORT_VALID(mOwnPort))
        (void)MachPortDestroy(mOwnPort);   // nothing more to do if it is gone already
    if (MACH_PORT_VALID(mPeerPort))
        (void)MachPortDeallocate(mPeerPort);
}

// Set-up has its own limit, the notifier thread gets 120 seconds from now, and other calls wait
// without limit, since a served request may take long.
LXTime CSmartMachTransport::Deadline() const
{
    if (mSetUpDeadline != kLXDeadlineForever)
        return mSetUpDeadline;
    return CMachNotifierThread::IsCurrentThread() ? LXTime(LXCurrentTime() + kNotifierCallLimit) : kLXDeadlineForever;
}

// After a timeout the answer may still arrive and would be taken for the answer to the next call.
// Clearing the ready flag makes TryLock and Lock refuse the transport from then on.
int32_t CSmartMachTransport::Checked(int32_t status)
{
    if (status == kLinkTimedOut)
        SetReady(false);
    return status;
}

bool CSmartMachTransport::TryLock()
{
    if (!IsReady())
        return false;
    // A non-zero owner means that one thread has the transport to itself, so the mutex is not
    // taken.
    if (GetOwnerThread() != 0)
        return true;
    return mTransportLock.Lock(kLXDeadlineImmediate);
}

bool CSmartMachTransport::Lock()
{
    if (!IsReady())
        return false;
    if (GetOwnerThread() != 0)
        return true;
    (void)mTransportLock.Lock(kLXDeadlineForever);
    return true;
}

void CSmartMachTransport::Unlock()
{
    // Repeats the test made by Lock, so the owner must not change in between, or the mutex would
    // stay locked.
    if (GetOwnerThread() == 0)
        mTransportLock.Unlock();
}

int32_t CSmartMachTransport::Send(const MxElement& message)
{
    return Checked(mExchanger.ExchangeElement(nullptr, &message, kMachIdCall, Deadline()));
}

int32_t CSmartMachTransport::Receive(MxElement& message)
{
    const int32_t status = Checked(mExchanger.ExchangeElement(&message, nullptr, kMachIdCall, Deadline()));
    return status != 0 ? status : ServeRegionQueries(message);
}

int32_t CSmartMachTransport::SendAndReceive(MxElement& received, const MxElement& message)
{
    // The answer to a region query is a port right and not an element. It is wrapped as a 'Rasm'
    // with a 4-byte payload, the port name, or 0 when the exchange failed.
    if (message.Tag() == kQasm) {
        mach_port_t port = MACH_PORT_NULL;
        const int32_t status = Checked(mExchanger.SendElementReceivePort(&port, message, Deadline()));
        received.Assign(kRasm, 4);
        MxStore32(received.Payload(), status == 0 ? port : 0);
        return status;
    }
    const int32_t status = Checked(mExchanger.ExchangeElement(&received, &message, kMachIdCall, Deadline()));
    return status != 0 ? status : ServeRegionQueries(received);
}

int32_t CSmartMachTransport::HandleRequest(MxElement& reply, const MxElement& request)
{
    // Withdrawals are handled here because they need the manager; other requests, and all of them
    // without a manager, go to the base class.
    if (request.Tag() == kQamg && mManager) {
        if (FromDirectPeer(request, GetDirectPeer()))
            return mManager->HandleRegionWithdrawn(reply, request);
        reply.Assign(FourCC("Ramg"), 0);   // not the region's owner: nothing of ours goes
        return 0;
    }
    return MxRemoteTransport::HandleRequest(reply, request);
}

int32_t CSmartMachTransport::ServeRegionQueries(MxElement& element)
{
    // Each send also receives the next element into the same variable. If two queries come before
    // the reply, the loop sends two ports and returns with the reply in element.
    while (element.Tag() == kQasm) {
        // Reset on each turn, so a refused query cannot send the port of the one before.
        mach_port_t port = MACH_PORT_NULL;
        if (mManager && FromDirectPeer(element, GetDirectPeer()))
            (void)mManager->AnswerRegionQuery(&port, element);   // a refusal still answers, with port 0
        const int32_t status = Checked(
            mExchanger.SendPortReceiveElement(element, &port, MACH_MSG_TYPE_COPY_SEND, Deadline()));
        // The message carried a copy of the send right, so our own reference still has to be
        // dropped, even when the exchange failed.
        if (MACH_PORT_VALID(port))
            (void)MachPortDeallocate(port);
        if (status != 0)
            return status;
    }
    return 0;
}

// ---- CSmartMachUsingTransport ----

CSmartMachUsingTransport::CSmartMachUsingTransport(mach_port_t ownPort, mach_port_t peerPort,
                                                   const CSmartTransport::LinkKey& key, const MxModuleList& modules,
                                                   CSmartMachConnectionManager* manager)
    : CSmartMachTransport(LXCurrentThreadID(), ownPort, peerPort, manager), mRecord(key)
{
    // Not ready until both handshakes are done. If one throws, the base destructor releases both
    // ports, so ConnectLink must not.
    SetReady(false);
    (void)SetModuleTable(modules);
    // One deadline covers both handshakes together.
    if (manager)
        mSetUpDeadline = manager->SetUpDeadline();
    MxElement welcome;
    int32_t status = SmartHandshakeConnect(*this, welcome, 0, SmartHandshakeMachOptions(key.mainThreadServing));
    if (status != 0) {
        if (manager && SmartHandshakeRefused(status))
            manager->ReportRefusal(status);
        ThrowLException(status);
    }
    status = MxTransport::Handshake(*this, 100);
    if (status != 0)
        ThrowLException(status);
    mSetUpDeadline = kLXDeadlineForever;
    // These two kinds belong to the key's thread and need no lock; any other kind gets owner 0 and
    // is shared. Until here the constructing thread was the owner.
    const bool own = key.kind == CSmartTransport::kThreadLink || key.kind == CSmartTransport::kNewSharedLink;
    SetOwnerThread(own ? key.thread : 0);
    SetReady(true);
}

CSmartTransport::LinkKey CSmartMachUsingTransport::GetKey() { return mRecord.GetKey(); }

bool CSmartMachUsingTransport::Lock()
{
    // The record decides how to lock, given this transport's mutex; without a manager it gets a
    // null transport.
    return mRecord.Lock(*this, mTransportLock, mManager ? mManager->GetTransport() : nullptr);
}
