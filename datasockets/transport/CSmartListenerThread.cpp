#include "datasockets/transport/CSmartListenerThread.h"

#include "datasockets/DataSocketErrors.h"
#include "datasockets/transport/CSmartNetworkConnectionManager.h"
#include "datasockets/transport/CSmartUsingTransport.h"

#include "rpc/link/CSmartTransport.h"
#include "rpc/link/SmartHandshake.h"

#include "foundation/LException.h"
#include "foundation/LXThreadController.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kListenBacklog = SOMAXCONN;
/// Longest single wait of the listener, so that a moved listening deadline is taken up soon.
constexpr int64_t kListenSlice = 200000000;

LXTime DeadlineAfter(LXTime duration) { return duration > 0 ? LXTime(LXTime::Now() + duration) : kLXDeadlineForever; }
}   // namespace

// ---- CSmartListenerThread ----

CCountedPtr<CNetworkListeningSocket> CSmartListenerThread::MakeListeningSocket(const CNetworkAddress& address)
{
    if (address.Family() == kUnixAddressFamily)
        (void)CNetworkListeningSocket::RemoveStaleSocketPath(address);   // only a socket file is removed
    const CCountedPtr<CNetworkSocketControlAgent> agent(new LXSocketThread::Agent());
    return CCountedPtr<CNetworkListeningSocket>(new CNetworkListeningSocket(address, agent, kListenBacklog));
}

CSmartListenerThread::CSmartListenerThread(const CNetworkAddress& address, CSmartNetworkConnectionManager* manager)
    : LXSocketListenThread(MakeListeningSocket(address), manager->GetTransport()->GetThreadController()),
      mManager(manager),
      mListenDeadline(DeadlineAfter(manager->GetTransport()->GetLinkDeadline()))
{
    static_cast<LXSocketThread::Agent*>(GetSocket()->GetControlAgent().Get())->SetThread(this);
    mManager->GetTransport()->AddClient(this);
}

CSmartListenerThread::~CSmartListenerThread() { mManager->GetTransport()->RemoveClient(this); }

void CSmartListenerThread::Body()
{
    try {
        AcceptLoop();
    } catch (const LException& e) {
        if (e.GetCode() == 1)
            throw;
        // Accepting failed for good: the listener ends; the link's other threads go on.
    }
}

void CSmartListenerThread::LinkChanged(bool up)
{
    CSmartTransport* transport = mManager->GetTransport();
    if (up) {
        if (transport->IsDeadlinePassed())
            transport->NotifyTimeout(false);
        else
            mListenDeadline.store(kLXDeadlineForever);
    } else if (!transport->IsDeadlinePassed() && transport->GetLinkDeadline() > 0) {
        mListenDeadline.store(DeadlineAfter(transport->GetLinkDeadline()));
    }
}

LXSocketThread* CSmartListenerThread::CreateConnectionThread(int descriptor) { return MakeInboundThread(descriptor); }

CSmartInboundThread* CSmartListenerThread::MakeInboundThread(int descriptor)
{
    CCountedPtr<CNetworkIOSocket> socket;
    try {
        const CCountedPtr<CNetworkSocketControlAgent> agent(new LXSocketThread::Agent());
        socket = new CNetworkIOSocket(descriptor, agent, 1);
    } catch (...) {
        close(descriptor);   // the socket did not take it over
        throw;
    }
    return new CSmartInboundThread(socket, mManager);   // from here on the socket closes it
}

void CSmartListenerThread::AcceptLoop()
{
    CSmartTransport* transport = mManager->GetTransport();
    for (;;) {
        const CCountedPtr<CNetworkSocket> socket = GetSocket();
        auto* listening = dynamic_cast<CNetworkListeningSocket*>(socket.Get());
        if (!listening)
            ThrowIfError(kDataSocketParamErr);
        // The listening deadline moves with the link state. The wait is sliced rather than interrupted:
        // a thread that raises an exception waits for the main thread's group, so the listener keeps
        // exceptions out of its ordinary path (a slice ends without one).
        const LXTime deadline(mListenDeadline.load());
        const LXTime slice(std::min<int64_t>(deadline, LXTime::Now() + kListenSlice));
        if (!listening->Wait(true, false, listening->GetDescriptor(), slice)) {
            if (LXTime::Now() >= deadline) {
                if (!transport->IsDeadlinePassed())
                    transport->NotifyTimeout(true);
                int64_t expected = deadline;
                (void)mListenDeadline.compare_exchange_strong(expected, kLXDeadlineForever);
            }
            continue;
        }
        listening->SetDeadline(kLXDeadlineImmediate);   // ready: accept without waiting again
        int descriptor;
        try {
            descriptor = listening->Accept();
        } catch (const LException& e) {
            if (e.GetCode() == kNetworkDeadlineErr)
                continue;   // the connection went away before it was accepted
            throw;
        }
        if (mManager->IsShutDown()) {
            close(descriptor);
            return;
        }
        if (!mManager->TakeHandshakeSlot()) {
            close(descriptor);   // too many connections that have not logged in yet
            continue;
        }
        CSmartInboundThread* connection;
        try {
            connection = MakeInboundThread(descriptor);
        } catch (const LException& e) {
            mManager->ReleaseHandshakeSlot();
            if (e.GetCode() == 1)
                throw;
            continue;   // e.g. a peer that closed at once: no socket to serve
        }
        connection->HoldHandshakeSlot();
        if (!CInboundTransport::AddToTransport(transport, connection))
            connection->Abandon();
        (void)connection->Start();
    }
}

// ---- CSmartInboundThread ----

CSmartInboundThread::CSmartInboundThread(const CCountedPtr<CNetworkIOSocket>& socket,
                                         CSmartNetworkConnectionManager* manager)
    : CInboundTransport(socket, MxModuleList()), mManager(manager)
{
}

CSmartInboundThread::~CSmartInboundThread()
{
    ReleaseHandshakeSlot();   // a thread that never ran its handshake
    if (mAttached) {
        try {
            mManager->GetTransport()->NotifyTransport(static_cast<MxTransport*>(this), false, true, false);
        } catch (...) {
        }
    }
}

void CSmartInboundThread::Abandon() { mAbandoned = true; }

void CSmartInboundThread::Run()
{
    if (mAbandoned)
        return;
    CInboundTransport::Run();
}

int32_t CSmartInboundThread::AcceptLinkMode(int32_t mode, MxElement&, const MxElement& options)
{
    MxElementReader r(options);
    const uint8_t* first = options.IsEmpty() ? nullptr : r.Next();
    if (mode == kSocketLinkCall) {
        uint8_t flag = 0;
        MxReadTypedValue(first, 2, &flag, 1);
        mMainThreadServing = flag;
    } else if (mode == kSocketLinkReverse) {
        int32_t counter = 0;
        MxReadTypedValue(first, 8, &counter, 4);
        mCounter = counter;
    } else if (mode == kSocketLinkWatch) {
        // Known before the welcome goes out: the client opens its service connection as soon as it has
        // the welcome, and a service connection that finds no watched one is closed.
        mManager->SetServiceSocket(CCountedPtr<CNetworkSocket>(GetIOSocket().Get()));
    }
    mMode = mode;
    return 0;
}

void CSmartInboundThread::ReleaseHandshakeSlot()
{
    if (mHoldsSlot.exchange(false))
        mManager->ReleaseHandshakeSlot();
}

int32_t CSmartInboundThread::AcceptLink()
{
    // A connection that does not log in within the link deadline is closed.
    const CCountedPtr<CNetworkIOSocket> socket = GetIOSocket();
    const LXTime limit = mManager->GetTransport()->GetLinkDeadline();
    socket->SetDeadline(limit > 0 ? LXTime(LXTime::Now() + limit) : kLXDeadlineForever);
    struct EndOfHandshake {
        CSmartInboundThread* thread;
        ~EndOfHandshake() { thread->ReleaseHandshakeSlot(); }
    } end{this};
    const int32_t status = SmartHandshakeAccept(*this, kSocketAllowedModes);
    socket->SetDeadline(kLXDeadlineForever);
    if (status < 0)
        return status;
    if (status > 0)
        return -1;
    switch (mMode.load()) {
    case kSocketLinkCall:
        // Set here rather than by the listener: a thread that looks a method up holds the module list
        // while its reverse connect waits for the listener to accept the connection back.
        (void)SetModuleTable(MxListLocalModules());
        mManager->GetTransport()->NotifyTransport(static_cast<MxTransport*>(this), true, true, false);
        mAttached = true;
        return mMainThreadServing.load();
    case kSocketLinkReverse:
        (void)mManager->ParkSocket(mCounter.load(), CCountedPtr<CNetworkSocket>(socket.Get()));
        return 3;
    case kSocketLinkService:
        mManager->SetUpServiceLink(socket);
        return 3;
    case kSocketLinkWatch:
        return 3;   // recorded as the watched connection while the handshake accepted it
    default:
        return -1;
    }
}

// ---- CSmartWatcherThread ----

CSmartWatcherThread::CSmartWatcherThread(const CCountedPtr<CNetworkSocket>& socket, CSmartTransport* transport)
    : LXSocketThread(socket), mTransport(transport)
{
    if (auto* agent = dynamic_cast<LXSocketThread::Agent*>(socket->GetControlAgent().Get()))
        agent->SetThread(this);
}

void CSmartWatcherThread::Body()
{
    if (mAbandoned)
        return;
    mTransport->NotifyLinkState(true);
    try {
        const CCountedPtr<CNetworkSocket> socket = GetSocket();
        socket->SetDeadline(kLXDeadlineForever);
        uint8_t byte;
        if (auto* io = dynamic_cast<CNetworkIOSocket*>(socket.Get()))
            (void)io->Read(&byte, 1, kPositionCurrent);
    } catch (const LException& e) {
        if (e.GetCode() == 1)
            throw;
    }
    mTransport->NotifyLinkState(false);
}
