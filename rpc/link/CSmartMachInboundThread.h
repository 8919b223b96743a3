#pragma once
// The serving end of one calling transport that the peer opened: a thread, a transport and the serving
// logic in one object. It runs the accepting side of the link handshake, then serves requests on itself
// (mode 0) or one at a time on the main thread (mode 1) until the link is gone.

#include "rpc/link/CSmartMachTransport.h"

#include "foundation/MxThreadRunner.h"

#include <atomic>
#include <cstdint>

/// Serving by mode; shared with the socket transport's threads.
class CInboundThreadLogic {
public:
    explicit CInboundThreadLogic(MxRemoteTransport* transport) : mTransport(transport) {}
    virtual ~CInboundThreadLogic() = default;
    /// A serving mode (0 or more) or a negative status.
    virtual int32_t AcceptLink() { return 0; }
    /// Serves in the accepted mode until a status other than 0; an LException with code 1 passes on.
    virtual int32_t RunLogic();

protected:
    MxRemoteTransport* mTransport;
};

class CSmartMachInboundThread : public MxThreadRunner, public CSmartMachTransport, public CInboundThreadLogic {
public:
    /// A thread with a fresh receive port, not yet started; the status of the port allocation.
    static int32_t Create(CSmartMachConnectionManager* manager, CSmartMachInboundThread** thread, mach_port_t peerPort);

    void Run() override;
    /// Reports itself detached when it was attached.
    ~CSmartMachInboundThread() override;
    /// The options' first child (a bool) chooses the serving mode; anything else is a protocol fault.
    int32_t AcceptLinkMode(int32_t mode, MxElement& welcome, const MxElement& options) override;
    int32_t AcceptLink() override;
    /// For a thread that will never serve: it starts, ends at once and deletes itself.
    void Abandon();
    uint8_t GetServingMode() const { return mServingMode.load(); }

private:
    CSmartMachInboundThread(CSmartMachConnectionManager* manager, mach_port_t ownPort, mach_port_t peerPort);

    std::atomic<uint8_t> mServingMode{0};
    std::atomic<bool> mAttached{false};
    std::atomic<bool> mAbandoned{false};
};
