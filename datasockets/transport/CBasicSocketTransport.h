#pragma once
// RPC transports over connected stream sockets: a message element travels as its own image (8-byte
// header of tag and length, then the payload) with no framing of its own. The shareable form adds the
// lock through which several threads take turns on one transport; the service transport is the
// server's transport for calling the client over its service connection.

#include "datasockets/CDataSocket.h"

#include "rpc/MxTransport.h"

#include "foundation/CCountedObject.h"
#include "foundation/LXMutex.h"
#include "foundation/LXTimedLock.h"

#include <cstdint>

/// Largest payload a transport takes before its session handshake has opened it: the link and session
/// handshake messages are far smaller, so a stranger cannot make us allocate more.
constexpr uint32_t kSocketHandshakeMessageLimit = 64 * 1024;
/// Largest payload an open transport takes from its peer.
constexpr uint32_t kSocketMessageLimit = 256u * 1024 * 1024;

class CBasicSocketTransport : public MxRemoteTransport {
public:
    /// A missing push socket is the pull socket when that is a push socket too. Bound: the calling
    /// thread becomes the owner thread.
    CBasicSocketTransport(const CCountedPtr<CDataPullSocket>& pull, const CCountedPtr<CDataPushSocket>& push,
                          bool bindToCaller, const MxModuleList& modules);
    ~CBasicSocketTransport() override;

    int32_t Send(const MxElement& message) override { return SendMessage(message); }
    int32_t Receive(MxElement& message) override { return ReceiveMessage(message); }
    /// One write of the element's whole image; socket failures arrive as their LExceptions.
    virtual int32_t SendMessage(const MxElement& message);
    /// Reads one element; -30396 when the header or the payload comes short, or when the header's length
    /// is above the limit (nothing is allocated for it then, and the connection is shut down).
    virtual int32_t ReceiveMessage(MxElement& message);
    /// The payload limit of the next receive: the handshake limit while the transport is closed.
    uint32_t MessageLimit() const;

    /// Only by the thread that owns the transport, between messages.
    void SetSockets(const CCountedPtr<CDataPullSocket>& pull, const CCountedPtr<CDataPushSocket>& push);
    CCountedPtr<CDataPullSocket> GetPullSocket() const;
    /// Shuts the connection down both ways (network sockets only), so that a thread blocked on it wakes.
    void ShutdownSockets();

private:
    mutable LXMutex mSocketsMutex;
    CCountedPtr<CDataPullSocket> mPull LX_GUARDED_BY(mSocketsMutex);
    CCountedPtr<CDataPushSocket> mPush LX_GUARDED_BY(mSocketsMutex);
};

/// A transport shared by threads: closed (not ready) until its handshakes are done; without an owner
/// thread every call takes the lock.
class CBasicShareableSocketTransport : public CBasicSocketTransport {
public:
    CBasicShareableSocketTransport(const CCountedPtr<CDataPullSocket>& pull, const CCountedPtr<CDataPushSocket>& push,
                                   bool bindToCaller, const MxModuleList& modules);

    bool TryLock() override { return TryAcquire(); }
    bool Lock() override { return Acquire(); }
    void Unlock() override { Release(); }
    virtual bool TryAcquire();
    virtual bool Acquire();
    virtual void Release();

protected:
    LXTimedLock mLock;
};

/// The server's transport over the client's service connection; closes itself when destroyed.
class CSmartServiceTransport : public CBasicSocketTransport {
public:
    using CBasicSocketTransport::CBasicSocketTransport;
    ~CSmartServiceTransport() override;
};
