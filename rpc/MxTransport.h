#pragma once
// Link ends: the transport base with its state word, advertised modules and routes; the dispatcher of
// requests; calls that serve the peer's requests while they wait; the session handshake and look-ups.

#include "rpc/MxElement.h"
#include "rpc/MxModule.h"

#include "foundation/LXMutex.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

/// What the dispatcher hands a message entry: the 'Qcal', the offset after the method id, the reply
/// (an empty 'Rcal').
struct MxMessageContext {
    const MxElement& request;
    uint32_t offset;
    MxElement& reply;
};

class MxTransport {
public:
    static constexpr int32_t kClosed = -0x20000;
    static constexpr int32_t kChanging = -0x10000;

    MxTransport(bool inProcess, uint64_t ownerThread);
    /// Closes without time limit.
    virtual ~MxTransport();
    MxTransport(const MxTransport&) = delete;
    MxTransport& operator=(const MxTransport&) = delete;

    virtual void CloseAndDelete();
    virtual std::string Describe() const;
    virtual bool TryLock();
    virtual bool Lock();
    virtual void Unlock();
    /// Sends the request and interprets the reply: 'Rexc' rethrows, 'Rerr' returns its code.
    virtual int32_t SendAndWait(MxElement& reply, const MxElement& request);
    virtual int32_t SendAndReceive(MxElement& received, const MxElement& message) = 0;
    /// The dispatcher: 'Qbeg', 'Qcal', 'Qhsk', 'Qlkp'; the reply is rewritten.
    virtual int32_t HandleRequest(MxElement& reply, const MxElement& request);
    /// HandleRequest with every status turned into 'Rerr' and every exception into 'Rexc'; returns 0.
    int32_t ServeRequest(MxElement& reply, const MxElement& request);

    bool Open();
    /// True when closed at the end; limit in nanoseconds, 0 or below for none.
    bool Close(int64_t limit = 0);
    bool BeginCall();
    void EndCall();
    bool SetModuleTable(const MxModuleList& modules);
    bool SetPeerRoutes(const MxModuleList& peerModules, int32_t linkCost);
    MxModule* FindAdvertisedModule(const MxUID& uid);
    /// One entry per route {module description, route cost}.
    MxModuleList ListPeerModules() const;
    /// The module at the other end itself: the peer route of lowest cost (none before the handshake).
    MxUID GetDirectPeer() const;
    MxModuleList ListAdvertisedModules() const;

    /// The caller's side of the session handshake ('Qhsk', then 'Qbeg'); opens the transport.
    static int32_t Handshake(MxTransport& transport, int32_t linkCost);

    int32_t GetState() const { return mState.load(std::memory_order_acquire); }
    uint64_t GetOwnerThread() const { return mOwnerThread.load(std::memory_order_acquire); }
    void SetOwnerThread(uint64_t thread) { mOwnerThread.store(thread, std::memory_order_release); }
    bool IsInProcess() const { return mInProcess; }
    bool IsReady() const { return mReady.load(std::memory_order_acquire); }
    void SetReady(bool ready) { mReady.store(ready, std::memory_order_release); }

private:
    bool ChangeWhileClosed();
    int32_t HandleCall(MxElement& reply, const MxElement& request);
    int32_t HandleHandshake(MxElement& reply, const MxElement& request);
    int32_t HandleLookup(MxElement& reply, const MxElement& request);
    int32_t Forward(MxElement& reply, const MxElement& request, const MxUID& target, uint32_t expectedTag);

    struct Entry {
        MxModule* module;
        int32_t cost;
    };
    std::atomic<int32_t> mState{kClosed};
    std::atomic<uint64_t> mOwnerThread;
    const bool mInProcess;
    std::atomic<bool> mReady{true};
    std::vector<Entry> mAdvertised;   // changed only while the state is 'changing'
    mutable LXRecursiveMutex mRoutesMutex;
    std::vector<Entry> mRoutes LX_GUARDED_BY(mRoutesMutex);
};

/// A transport to another process: blocking send and receive of one element, the serving loop.
class MxRemoteTransport : public MxTransport {
public:
    explicit MxRemoteTransport(uint64_t ownerThread) : MxTransport(false, ownerThread) {}

    // The mutex is taken only by transports without owner thread, so the analysis cannot follow it.
    bool TryLock() override LX_NO_THREAD_SAFETY_ANALYSIS;
    bool Lock() override LX_NO_THREAD_SAFETY_ANALYSIS;
    void Unlock() override LX_NO_THREAD_SAFETY_ANALYSIS;
    int32_t SendAndReceive(MxElement& received, const MxElement& message) override;
    /// Receives requests and answers them until a send or receive fails (or after one with once);
    /// -10100997 on a thread that does not own the transport.
    virtual int32_t Serve(bool once);
    /// The accepting side of the link handshake: turns the requested mode and options into this
    /// transport's way of serving; may fill the welcome element. Accepts everything by default.
    virtual int32_t AcceptLinkMode(int32_t mode, MxElement& welcome, const MxElement& options);
    virtual int32_t Send(const MxElement& message) = 0;
    virtual int32_t Receive(MxElement& message) = 0;

    /// Sends the request and waits for the expected reply, serving the peer's requests meanwhile.
    static int32_t CallAndServe(MxTransport& transport, MxElement& reply, const MxElement& request, uint32_t expectedTag);

private:
    LXMutex mMutex;   // serialises whole calls on a transport without owner thread
};

/// Calls a module over its best route (-10100999 when there is none).
int32_t MxCallModule(MxModule* module, MxElement& reply, const MxElement& request, uint32_t expectedTag,
                     bool* inProcess = nullptr);

/// A client stub's call under construction.
struct MxCallRequest {
    MxElement request;
    MxElement reply;
    MxElementReader reader;
};
/// 'Qcal' {'MuID' of the bound module, type 9 method id}.
void MxBuildCallRequest(const MxMethodBinding& binding, MxCallRequest& call);
/// Calls the bound module; a failure status throws it; on success the reader is at the reply's start.
MxCallRequest& MxSendCallRequest(const MxMethodBinding& binding, MxCallRequest& call);

/// The 'Qlkp' exchange with the reference's module, or with each known module (newest first) when it has
/// none; -10101010 when no module answers for itself.
int32_t MxLookupMethod(const char* signature, uint64_t* typedEntry, uint64_t* messageEntry, MxModuleRef& module,
                       bool* inProcess);
/// Looks the method up and binds it (typed entry when local, else the method id).
int32_t MxBindMethod(MxMethodBinding& binding, const char* signature, const MxModuleRef& module);

/// 'StVc' of 'MmEn' {'MdSc', type 8 cost} and its reader.
MxElement MxWriteModuleList(const MxModuleList& modules);
MxModuleList MxReadModuleList(const uint8_t* element);
