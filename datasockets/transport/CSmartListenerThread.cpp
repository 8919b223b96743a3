#include "datasockets/transport/CSmartListenerThread.h"

#include "datasockets/DataSocketErrors.h"
#include "datasockets/transport/CSmartNetworkConnectionManager.h"
#include "datasockets/transport/CSmartUsingTransport.h"

#include "rpc/link/CSmartTransport.h"
#include "rpc/link/SmartHandshake.h"

#include "foundation/LException.h"
#include "foundation/LXThreadController.h"

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kListenBacklog = SOMAXCONN;
/// Longest single wait of the listener, so that a moved listening deadline is taken up soon.
constexpr int64_t kListenSlice = 200000000;
/// Connections taken from the backlog between two looks at the logins.
constexpr int kAcceptsPerRound = 32;
/// How long the backlog waits when the process has no descriptor left and none of ours to give up.
constexpr int64_t kFullPause = 100000000;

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

LXSocketThread* CSmartListenerThread::CreateConnectionThread(int descriptor)
{
    close(descriptor);
    return nullptr;
}

void CSmartListenerThread::AcceptLoop()
{
    CSmartTransport* transport = mManager->GetTransport();
    const CCountedPtr<CNetworkSocket> socket = GetSocket();
    auto* listening = dynamic_cast<CNetworkListeningSocket*>(socket.Get());
    if (!listening)
        ThrowIfError(kDataSocketParamErr);
    const CCountedPtr<CNetworkSocketControlAgent> agent = listening->GetControlAgent();
    CSmartLoginQueue queue(kSocketAllowedModes);   // closes what still waits when the loop ends
    std::vector<pollfd> entries;
    std::vector<CSmartLoginQueue::Answered> answered;
    LXTime acceptFrom = kLXDeadlineImmediate;
    LXTime lastClosing = kLXDeadlineImmediate;
    for (;;) {
        if (mManager->IsShutDown())
            return;
        LXTime now = LXTime::Now();
        queue.CloseExpired(now);
        // The listening deadline moves with the link state; it is looked at whatever arrives meanwhile.
        const LXTime deadline(mListenDeadline.load());
        if (now >= deadline) {
            if (!transport->IsDeadlinePassed())
                transport->NotifyTimeout(true);
            int64_t expected = deadline;
            (void)mListenDeadline.compare_exchange_strong(expected, kLXDeadlineForever);
        }
        const bool accepting = now >= acceptFrom;
        int64_t wake = std::min<int64_t>(mListenDeadline.load(), now + kListenSlice);
        if (!accepting)
            wake = std::min<int64_t>(wake, acceptFrom);
        if (queue.OldestAccepted() != kLXDeadlineForever)
            wake = std::min<int64_t>(wake, queue.OldestAccepted() + CSmartLoginQueue::kLoginWindow);
        entries.clear();
        entries.push_back({agent ? agent->GetReadDescriptor() : -1, POLLIN, 0});
        entries.push_back({accepting ? listening->GetDescriptor() : -1, POLLIN, 0});
        queue.AddPollEntries(entries);
        const int timeout = int(std::clamp<int64_t>((wake - now + 999999) / 1000000, 0, 1000));
        void* token = agent ? agent->EnterBlocking() : nullptr;
        const int ready = poll(entries.data(), nfds_t(entries.size()), timeout);
        const int error = errno;
        if (agent)
            agent->LeaveBlocking(token);   // a stop ends the loop here
        if (ready < 0 && error != EINTR)
            ThrowIfError(kNetworkSelectErr);
        if (ready <= 0)
            continue;
        if (entries[0].revents)
            agent->DrainControl();
        // Logins first: a connection that has answered is never closed to make room for a new one.
        answered.clear();
        queue.ReadReady(entries.data() + 2, entries.size() - 2, answered);
        for (CSmartLoginQueue::Answered& login : answered)
            TakeLogin(queue, login);
        if (entries[1].revents)
            acceptFrom = AcceptWaiting(queue, listening->GetDescriptor(), lastClosing);
    }
}

LXTime CSmartListenerThread::AcceptWaiting(CSmartLoginQueue& queue, int listening, LXTime& lastClosing)
{
    for (int n = 0; n < kAcceptsPerRound; ++n) {
        if (mManager->IsShutDown())
            return kLXDeadlineImmediate;
        const LXTime now = LXTime::Now();
        CSmartLoginQueue::Accepted accepted = CSmartLoginQueue::Accepted::kNoDescriptor;
        if (!queue.IsFull(listening))
            accepted = queue.AcceptFrom(listening, now);
        if (accepted == CSmartLoginQueue::Accepted::kNoneWaiting)
            break;
        if (accepted == CSmartLoginQueue::Accepted::kOne)
            continue;
        // Descriptors run short: the oldest waiting connection goes, but not before it has had its least
        // login time, so that newcomers cannot push each other out faster than a client can answer. The
        // closings are spread over that time too: waiting connections then come and go one by one, and
        // one that arrives meanwhile waits in the backlog for a moment, never for a whole wave.
        const LXTime oldest = queue.OldestAccepted();
        if (oldest == kLXDeadlineForever)
            return LXTime(now + kFullPause);   // nothing of ours to give up: the backlog waits
        const int64_t spacing = CSmartLoginQueue::kLeastLoginTime / int64_t(std::max<size_t>(queue.Size(), 1));
        const int64_t allowed = std::max<int64_t>(oldest + CSmartLoginQueue::kLeastLoginTime, lastClosing + spacing);
        if (now < allowed)
            return LXTime(allowed);
        (void)queue.CloseOldest();
        lastClosing = now;
    }
    return kLXDeadlineImmediate;
}

void CSmartListenerThread::TakeLogin(CSmartLoginQueue& queue, CSmartLoginQueue::Answered& login)
{
    // A served connection waits with select: it gets a low descriptor, and its agent two more, before
    // any waiting connection that holds one.
    int descriptor = CSmartLoginQueue::BelowSelectLimit(login.descriptor);
    while (descriptor < 0 && queue.CloseOldestBelowSelectLimit())
        descriptor = CSmartLoginQueue::BelowSelectLimit(login.descriptor);
    if (descriptor < 0) {
        close(login.descriptor);
        return;
    }
    CCountedPtr<CNetworkIOSocket> socket;
    for (;;) {
        try {
            socket = new CNetworkIOSocket(descriptor, MakeCallerSocketAgent(), 1);
            break;
        } catch (const LException& e) {
            if (e.GetCode() == 1 || !queue.CloseOldestBelowSelectLimit()) {
                close(descriptor);   // the socket did not take it over
                if (e.GetCode() == 1)
                    throw;
                return;
            }
        }
    }
    int32_t mode = 0;
    uint8_t mainThreadServing = 0;
    int32_t counter = 0;
    MxElement reply;
    int32_t status;
    try {
        status = SmartHandshakeAnswer(
            login.answer, login.challenge, kSocketAllowedModes,
            [&](int32_t wanted, MxElement&, const MxElement& options) {
                MxElementReader r(options);
                const uint8_t* first = options.IsEmpty() ? nullptr : r.Next();
                if (wanted == kSocketLinkCall) {
                    MxReadTypedValue(first, 2, &mainThreadServing, 1);
                } else if (wanted == kSocketLinkReverse) {
                    MxReadTypedValue(first, 8, &counter, 4);
                } else if (wanted == kSocketLinkWatch) {
                    // Known before the welcome goes out: the client opens its service connection as soon
                    // as it has the welcome, and a service connection that finds no watched one is closed.
                    mManager->SetServiceSocket(CCountedPtr<CNetworkSocket>(socket.Get()));
                }
                mode = wanted;
                return 0;
            },
            reply);
    } catch (const LException& e) {
        if (e.GetCode() == 1)
            throw;
        return;   // a malformed login: closed unanswered
    } catch (const std::exception&) {
        return;
    }
    if (!reply.IsEmpty() && !CSmartLoginQueue::SendAtOnce(socket->GetDescriptor(), reply))
        return;
    if (status != 0)
        return;
    switch (mode) {
    case kSocketLinkCall:
    case kSocketLinkService: {
        CSmartInboundThread* connection;
        try {
            connection = new CSmartInboundThread(socket, mManager, mode, mainThreadServing != 0);
        } catch (const LException& e) {
            if (e.GetCode() == 1)
                throw;
            return;   // no thread for it: the connection closes
        }
        if (!CInboundTransport::AddToTransport(mManager->GetTransport(), connection))
            connection->Abandon();
        (void)connection->Start();
        break;
    }
    case kSocketLinkReverse:
        (void)mManager->ParkSocket(counter, CCountedPtr<CNetworkSocket>(socket.Get()));
        break;
    default:
        break;   // mode 4 was recorded as the watched connection while it was accepted
    }
}

// ---- CSmartInboundThread ----

CSmartInboundThread::CSmartInboundThread(const CCountedPtr<CNetworkIOSocket>& socket,
                                         CSmartNetworkConnectionManager* manager, int32_t mode,
                                         bool mainThreadServing)
    : CInboundTransport(socket, MxModuleList()), mManager(manager), mMode(mode), mMainThreadServing(mainThreadServing)
{
}

CSmartInboundThread::~CSmartInboundThread()
{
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

int32_t CSmartInboundThread::AcceptLink()
{
    switch (mMode) {
    case kSocketLinkCall:
        // Set here rather than by the listener: a thread that looks a method up holds the module list
        // while its reverse connect waits for the listener to accept the connection back.
        (void)SetModuleTable(MxListLocalModules());
        mManager->GetTransport()->NotifyTransport(static_cast<MxTransport*>(this), true, true, false);
        mAttached = true;
        return mMainThreadServing ? 1 : 0;
    case kSocketLinkService:
        mManager->SetUpServiceLink(GetIOSocket());
        return 3;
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
