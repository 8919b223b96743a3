/*
 * Sets up the connections behind a socket address, for a server or a client. A client's calls dial
 * the server directly; a server's calls go through ReverseConnect, which sends a numbered request
 * over the service transport and polls until another thread parks the matching socket.
 * SetUpServiceLink and ReverseConnect exclude each other through mLock, while mSocketsMutex is
 * held only briefly around the shared pointers, so that ParkSocket and Shutdown get through during
 * a poll. Where both locks are needed, mLock is taken first.
 */
#include "datasockets/transport/CSmartNetworkConnectionManager.h"

#include "datasockets/DataSocketErrors.h"
#include "datasockets/transport/CBasicSocketTransport.h"
#include "datasockets/transport/CSmartListenerThread.h"
#include "datasockets/transport/CSmartServiceThread.h"
#include "datasockets/transport/CSmartUsingTransport.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <algorithm>

namespace {
constexpr uint64_t kNoThread = ~uint64_t(0);
// At 10 ms each, a reverse connect waits about one second for the client's connection.
constexpr int kReverseConnectWaits = 100;
constexpr uint32_t kReverseConnectPollMs = 10;

void ShutdownQuietly(CNetworkSocket& socket)
{
    try {
        (void)socket.Shutdown(true, true);
    } catch (const LException&) {
        // not connected (yet): nothing waits on it
    }
}

class TimedLockHolder {
public:
    explicit TimedLockHolder(LXTimedLock& lock) : mLock(lock) { (void)mLock.Lock(kLXDeadlineForever); }
    ~TimedLockHolder() { mLock.Unlock(); }
    TimedLockHolder(const TimedLockHolder&) = delete;
    TimedLockHolder& operator=(const TimedLockHolder&) = delete;

private:
    LXTimedLock& mLock;
};

CSmartConnectionManager* MakeNetworkManager(bool accepting, const CNetworkAddress& address, CSmartTransport* transport,
                                            LXTime retryInterval)
{
    return new CSmartNetworkConnectionManager(accepting, address, transport, retryInterval);
}

// Socket addresses reach the smart transport through this factory, installed when this library is linked.
const bool kRegistered = [] {
    SetSmartNetworkManagerFactory(&MakeNetworkManager);
    return true;
}();
}   // namespace

CSmartNetworkConnectionManager::CSmartNetworkConnectionManager(bool server, const CNetworkAddress& address,
                                                               CSmartTransport* transport, LXTime retryInterval)
    : mServer(server), mTransport(transport)
{
    (void)kRegistered;
    mAddress.CopyFrom(address);
    if (mAddress.Family() != kUnixAddressFamily && mAddress.Family() != kInetAddressFamily &&
        mAddress.Family() != kInet6AddressFamily)
        ThrowIfError(kDataSocketParamErr);
    if (server) {
        // The listener receives a pointer to an object still under construction, so it must not
        // call on it before Start.
        mListener = new CSmartListenerThread(mAddress, this);
        (void)CInboundTransport::AddToTransport(mTransport, mListener);   // a new transport's threads run
    } else {
        const CCountedPtr<LXSocketThread::Agent> agent(new LXSocketThread::Agent());
        mServiceThread = new CSmartServiceThread(mAddress, mTransport, retryInterval, agent);
        (void)CInboundTransport::AddToTransport(mTransport, mServiceThread);
    }
}

CSmartNetworkConnectionManager::~CSmartNetworkConnectionManager()
{
    // The exchange has released the mutex by the time delete runs, so the transport is destroyed
    // outside the lock.
    delete ExchangeServiceTransport(nullptr);
    LXMutexHolder hold(mSocketsMutex);
    mParkedSocket.Reset();
    mServiceSocket.Reset();
}

int32_t CSmartNetworkConnectionManager::Start()
{
    LXThreadRunner* thread = mServer ? static_cast<LXThreadRunner*>(mListener) : mServiceThread;
    return thread->Start();
}

MxTransport* CSmartNetworkConnectionManager::Connect(const CSmartTransport::LinkKey& key, const MxModuleList& modules)
{
    MxTransport* transport = nullptr;
    ThrowIfError(TryConnect(key, modules, &transport));
    return transport;
}

MxTransport* CSmartNetworkConnectionManager::ConnectLink(const CSmartTransport::LinkKey& key,
                                                         const MxModuleList& modules)
{
    MxTransport* transport = nullptr;
    (void)TryConnect(key, modules, &transport);   // a failure leaves the record without a transport
    return transport;
}

int32_t CSmartNetworkConnectionManager::TryConnect(const CSmartTransport::LinkKey& key, const MxModuleList& modules,
                                                   MxTransport** transport)
{
    *transport = nullptr;
    if (IsShutDown())
        return kNetworkConnectionLostErr;
    if (mServer)
        return ReverseConnect(key, modules, transport);
    const CCountedPtr<CNetworkIOSocket> socket(new CNetworkIOSocket(mAddress, MakeCallerSocketAgent(), 1));
    // Tracked before the connect begins, so that Shutdown can wake a thread blocked in it. A
    // shutdown that slipped in after the check above is caught inside TrackSettingUp.
    TrackSettingUp(CCountedPtr<CNetworkSocket>(socket.Get()), true);
    int32_t status = 0;
    *transport = CSmartUsingTransport::MakeConnecting(socket, key, modules, mTransport, &status);
    TrackSettingUp(CCountedPtr<CNetworkSocket>(socket.Get()), false);
    return status;
}

void CSmartNetworkConnectionManager::Shutdown()
{
    // The flag goes up before the lock is taken: a socket tracked earlier is in the list, and one
    // tracked later sees the flag and is shut down there. Holding the lock also keeps the service
    // transport alive, since it is swapped out under this lock before it is deleted.
    mShutDown.store(true, std::memory_order_release);
    // A reverse connect may wait on the service connection; its thread's own agent cannot reach it.
    LXMutexHolder hold(mSocketsMutex);
    if (mServiceTransport)
        mServiceTransport->ShutdownSockets();
    for (const CCountedPtr<CNetworkSocket>& socket : mSettingUp)
        ShutdownQuietly(*socket);
}

void CSmartNetworkConnectionManager::TrackSettingUp(const CCountedPtr<CNetworkSocket>& socket, bool add)
{
    LXMutexHolder hold(mSocketsMutex);
    if (!add) {
        std::erase(mSettingUp, socket);
        return;
    }
    mSettingUp.push_back(socket);
    if (IsShutDown())
        ShutdownQuietly(*socket);   // Shutdown has run already
}

bool CSmartNetworkConnectionManager::ParkSocket(int32_t counter, const CCountedPtr<CNetworkSocket>& socket)
{
    CCountedPtr<CNetworkSocket> old;
    LXMutexHolder hold(mSocketsMutex);
    // Checked under the same lock that a timed-out request holds to raise the counter. If request
    // 7 times out, the counter becomes 8, so its late connection is refused, and the next request
    // is number 9.
    if (counter != mReverseCounter.load(std::memory_order_acquire))
        return false;
    old = mParkedSocket;   // released after the lock
    mParkedSocket = socket;
    return true;
}

CCountedPtr<CNetworkSocket> CSmartNetworkConnectionManager::TakeParkedSocket()
{
    LXMutexHolder hold(mSocketsMutex);
    CCountedPtr<CNetworkSocket> socket = std::move(mParkedSocket);
    return socket;
}

void CSmartNetworkConnectionManager::SetServiceSocket(const CCountedPtr<CNetworkSocket>& socket)
{
    // Declared before the lock holder and so destroyed after the unlock, which keeps the release
    // of a last reference outside the lock.
    CCountedPtr<CNetworkSocket> old;
    LXMutexHolder hold(mSocketsMutex);
    old = mServiceSocket;
    mServiceSocket = socket;
}

CSmartServiceTransport* CSmartNetworkConnectionManager::ExchangeServiceTransport(CSmartServiceTransport* transport)
{
    LXMutexHolder hold(mSocketsMutex);
    CSmartServiceTransport* old = mServiceTransport;
    mServiceTransport = transport;
    return old;
}

void CSmartNetworkConnectionManager::SetUpServiceLink(const CCountedPtr<CNetworkIOSocket>& socket)
{
    // Held to the end, handshake included, so that no reverse connect is using the old transport
    // when it is deleted or sees the new one before its handshake is done.
    TimedLockHolder hold(mLock);
    CCountedPtr<CNetworkSocket> serviceSocket;
    {
        LXMutexHolder holdSockets(mSocketsMutex);
        serviceSocket = mServiceSocket;
    }
    delete ExchangeServiceTransport(nullptr);
    if (!serviceSocket || IsShutDown())
        return;   // a service connection without a watched one: the client sees it closed
    auto* service = new CSmartServiceTransport(CCountedPtr<CDataPullSocket>(socket.Get()), nullptr, true, MxModuleList());
    service->SetOwnerThread(kNoThread);   // never a route for calls; only the reverse connect uses it
    int32_t status;
    try {
        status = MxTransport::Handshake(*service, 100);
    } catch (const LException& e) {
        delete service;
        // Code 1 is the stop of this thread and has to unwind it; other failures just leave the
        // server without a service link.
        if (e.GetCode() == 1)
            throw;
        return;
    } catch (...) {
        delete service;
        return;
    }
    if (status != 0) {
        delete service;
        return;
    }
    {
        LXMutexHolder holdSockets(mSocketsMutex);
        mServiceTransport = service;
        // A newer watched connection may have arrived during the handshake, since SetServiceSocket
        // does not take mLock. It must stay for the service connection that follows it.
        if (mServiceSocket == serviceSocket)
            mServiceSocket.Reset();   // the watcher holds it from now on
    }
    auto* watcher = new CSmartWatcherThread(serviceSocket, mTransport);
    if (!CInboundTransport::AddToTransport(mTransport, watcher))
        watcher->Abandon();   // the link's threads are being stopped
    (void)watcher->Start();
}

int32_t CSmartNetworkConnectionManager::ReverseConnect(const CSmartTransport::LinkKey& key,
                                                       const MxModuleList& modules, MxTransport** transport)
{
    CCountedPtr<CNetworkSocket> parked;
    {
        // Covers the request and the polling but not the set-up at the end, so a slow handshake
        // there does not hold up other reverse connects.
        TimedLockHolder hold(mLock);
        CSmartServiceTransport* service;
        {
            LXMutexHolder holdSockets(mSocketsMutex);
            service = mServiceTransport;   // replaced only under mLock, which this thread holds
            if (service && mParkedSocket)
                return kReverseConnectPending;
        }
        if (!service)
            return kNetworkConnectionLostErr;
        // fetch_add returns the old value, so the first request carries 1, the same value
        // ParkSocket then compares with.
        const int32_t counter = mReverseCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
        MxElement request(kReverseConnectRequest, 0);
        MxAppendType8(request, counter);
        request.Append(MxMakeTyped<uint8_t>(2, key.mainThreadServing ? 1 : 0));
        MxElement reply;
        if (const int32_t status = MxRemoteTransport::CallAndServe(*service, reply, request, kReverseConnectReply);
            status != 0)
            return status;
        // The reply only says that the client has started its connecting thread, so the socket may
        // be parked before or after it. The loop looks up to 101 times, with 100 sleeps between.
        for (int waits = 0; !(parked = TakeParkedSocket()); ++waits) {
            if (waits >= kReverseConnectWaits || IsShutDown()) {
                // A late answer to this request must not stay parked: it would refuse every later
                // reverse connect with -22821.
                CCountedPtr<CNetworkSocket> late;
                LXMutexHolder holdSockets(mSocketsMutex);
                // Raising the counter and emptying the slot under one lock leaves no gap: a late
                // socket is either parked already and dropped here, or refused by ParkSocket.
                mReverseCounter.fetch_add(1, std::memory_order_acq_rel);
                late = std::move(mParkedSocket);
                return kReverseConnectTimedOut;
            }
            LXSleepMilliseconds(kReverseConnectPollMs);
        }
    }
    // The slot holds the base type while MakeAccepted needs a CNetworkIOSocket, so a socket of
    // another kind is refused.
    const CCountedPtr<CNetworkIOSocket> io(dynamic_cast<CNetworkIOSocket*>(parked.Get()));
    if (!io)
        return kDataSocketParamErr;
    TrackSettingUp(parked, true);
    int32_t status = 0;
    *transport = CSmartUsingTransport::MakeAccepted(io, key, modules, mTransport, &status);
    TrackSettingUp(parked, false);
    return status;
}
