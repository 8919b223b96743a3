/*
 * Carries message elements over a pull and a push socket and lets threads take turns on the
 * shareable form. Sending and receiving copy a counted socket reference under the mutex and do the
 * blocking work after letting it go, so another thread can still reach the sockets to shut them
 * down. A receive reads the header, checks its length against the limit for the current state, and
 * only then sizes the element and reads the payload. Shareable transports refuse to be acquired
 * until they are marked ready.
 */
#include "datasockets/transport/CBasicSocketTransport.h"

#include "datasockets/CNetworkSocket.h"
#include "datasockets/DataSocketErrors.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"

CBasicSocketTransport::CBasicSocketTransport(const CCountedPtr<CDataPullSocket>& pull,
                                             const CCountedPtr<CDataPushSocket>& push, bool bindToCaller,
                                             const MxModuleList& modules)
    : MxRemoteTransport(bindToCaller ? LXCurrentThreadID() : 0)
{
    (void)SetModuleTable(modules);   // a new transport is closed, so the table always takes
    SetSockets(pull, push);
}

CBasicSocketTransport::~CBasicSocketTransport()
{
    LXMutexHolder hold(mSocketsMutex);
    mPull.Reset();
    mPush.Reset();
}

void CBasicSocketTransport::SetSockets(const CCountedPtr<CDataPullSocket>& pull, const CCountedPtr<CDataPushSocket>& push)
{
    CCountedPtr<CDataPushSocket> pushSocket = push;
    if (!pushSocket && pull)
        pushSocket = dynamic_cast<CDataPushSocket*>(pull.Get());
    // Declared ahead of the lock holder because locals are destroyed in reverse order: the mutex
    // is free again before these let go of the old sockets.
    CCountedPtr<CDataPullSocket> oldPull;
    CCountedPtr<CDataPushSocket> oldPush;
    LXMutexHolder hold(mSocketsMutex);
    oldPull = mPull;   // released after the lock: the last release closes a descriptor
    oldPush = mPush;
    mPull = pull;
    mPush = pushSocket;
}

CCountedPtr<CDataPullSocket> CBasicSocketTransport::GetPullSocket() const
{
    LXMutexHolder hold(mSocketsMutex);
    return mPull;
}

void CBasicSocketTransport::ShutdownSockets()
{
    // The counted copy keeps the socket alive during the shutdown even if SetSockets replaces it
    // meanwhile. A pull socket of another kind fails the cast and is left alone.
    CCountedPtr<CDataPullSocket> pull = GetPullSocket();
    if (auto* socket = dynamic_cast<CNetworkSocket*>(pull.Get())) {
        try {
            (void)socket->Shutdown(true, true);
        } catch (const LException&) {
            // not connected any more: nothing is blocked on it
        }
    }
}

uint32_t CBasicSocketTransport::MessageLimit() const
{
    // Looked up again for each message, so the larger limit applies from the first receive after
    // the transport leaves the closed state.
    return GetState() == kClosed ? kSocketHandshakeMessageLimit : kSocketMessageLimit;
}

int32_t CBasicSocketTransport::SendMessage(const MxElement& message)
{
    CCountedPtr<CDataPushSocket> push;
    {
        LXMutexHolder hold(mSocketsMutex);
        push = mPush;
    }
    if (!push || message.IsEmpty())
        return kDataSocketParamErr;
    push->Write(message.Bytes(), message.WholeSize(), kPositionCurrent);
    return 0;
}

int32_t CBasicSocketTransport::ReceiveMessage(MxElement& message)
{
    const CCountedPtr<CDataPullSocket> pull = GetPullSocket();
    if (!pull)
        return kDataSocketParamErr;
    uint8_t header[kMxHeaderSize];
    if (pull->Read(header, kMxHeaderSize, kPositionCurrent) != kMxHeaderSize)
        return kNetworkConnectionLostErr;
    const uint32_t tag = MxLoad32(header), length = MxLoad32(header + 4);
    // A length equal to the limit still passes: while closed, 65536 is taken and 65537 drops the
    // connection.
    if (length > MessageLimit()) {
        // The stream cannot be resynchronised past a payload we will not read: drop the connection.
        ShutdownSockets();
        return kNetworkConnectionLostErr;
    }
    message.Assign(tag, length);
    // An element without payload is complete after its header. A payload cut short clears the
    // element, so the caller never sees a partly filled one.
    if (length != 0 && pull->Read(message.Payload(), length, kPositionCurrent) != int64_t(length)) {
        message.Clear();
        return kNetworkConnectionLostErr;
    }
    return 0;
}

// ---- CBasicShareableSocketTransport ----

CBasicShareableSocketTransport::CBasicShareableSocketTransport(const CCountedPtr<CDataPullSocket>& pull,
                                                               const CCountedPtr<CDataPushSocket>& push,
                                                               bool bindToCaller, const MxModuleList& modules)
    : CBasicSocketTransport(pull, push, bindToCaller, modules)
{
    SetReady(false);   // not handed out before its handshakes are done
}

bool CBasicShareableSocketTransport::TryAcquire()
{
    if (!IsReady())
        return false;
    // An owned transport is used without the lock, so there is nothing to wait for.
    if (GetOwnerThread() != 0)
        return true;
    return mLock.Lock(kLXDeadlineImmediate);
}

bool CBasicShareableSocketTransport::Acquire()
{
    if (!IsReady())
        return false;
    if (GetOwnerThread() == 0)
        (void)mLock.Lock(kLXDeadlineForever);
    return true;
}

void CBasicShareableSocketTransport::Release()
{
    // Makes the same owner test as the acquiring calls, so the owner must not change in between,
    // or the lock and unlock would no longer pair up.
    if (GetOwnerThread() == 0)
        mLock.Unlock();
}

// ---- CSmartServiceTransport ----

CSmartServiceTransport::~CSmartServiceTransport() { (void)Close(); }
