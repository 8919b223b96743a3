/*
 * Runs the serving end of a transport in its own thread. Run enters RunLogic, which calls
 * AcceptLink for the handshake and then serves in the mode it returns. The transport's owner
 * thread and ready flag are set by mode just before serving begins. On destruction the object
 * reports itself detached, leaves the manager's list and releases its ports.
 */
#include "rpc/link/CSmartMachInboundThread.h"

#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/SmartHandshake.h"

#include "rpc/MxErrors.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"
#include "foundation/LXMainThreadSwitcher.h"
#include "foundation/LXThread.h"

namespace {
// Marks a transport that no thread owns at the moment. It must not be 0, which makes the
// transport's Lock use the shared mutex.
constexpr uint64_t kNoThread = ~uint64_t(0);
constexpr int32_t kAllowedMachModes = 1;

/// One request served on the main thread, which owns the transport meanwhile.
class MainThreadRequest : public LXMainThreadSwitcher {
public:
    MainThreadRequest(MxTransport& transport, MxElement& reply, const MxElement& request)
        : mTransport(transport), mReply(reply), mRequest(request) {}
    // All exceptions become a status, so the owner is always reset and nothing escapes into the
    // main thread's caller. A status other than 0 ends the serving loop in RunLogic.
    int Perform() override
    {
        mTransport.SetOwnerThread(LXCurrentThreadID());
        int32_t status;
        try {
            status = mTransport.ServeRequest(mReply, mRequest);
        } catch (const LException& e) {
            status = e.GetCode();
        } catch (...) {
            status = -1;
        }
        mTransport.SetOwnerThread(kNoThread);
        return status;
    }

private:
    MxTransport& mTransport;
    MxElement& mReply;
    const MxElement& mRequest;
};
}   // namespace

int32_t CInboundThreadLogic::RunLogic()
{
    try {
        const int32_t mode = AcceptLink();
        // AcceptLink returns modes and failures in one number; a negative status matches no case
        // and is returned by the default.
        switch (mode) {
        case 0:
            mTransport->SetOwnerThread(LXCurrentThreadID());
            mTransport->SetReady(true);
            return mTransport->Serve(false);
        // This thread does the waiting and the main thread the serving. SendAndReceive sends the
        // reply and puts the next request into the same element, so each turn begins with a fresh
        // request and only the reply needs a reset.
        case 1: {
            mTransport->SetOwnerThread(kNoThread);
            mTransport->SetReady(true);
            MxElement request, reply;
            int32_t status = mTransport->Receive(request);
            while (status == 0) {
                reply.Reset(0);
                MainThreadRequest task(*mTransport, reply, request);
                status = task.Run(false);
                if (status != 0)
                    break;
                status = mTransport->SendAndReceive(request, reply);
            }
            return status;
        }
        case 2: {
            const int32_t status = MxTransport::Handshake(*mTransport, 100);
            if (status != 0)
                return status;
            // Owner 0 opens the transport to any thread through its lock. This thread then only
            // sleeps, which keeps the object alive for them; nothing but an exception leaves the
            // loop.
            mTransport->SetOwnerThread(0);
            mTransport->SetReady(true);
            for (;;)
                LXSleepMilliseconds(10000);
        }
        case 3:
            return 0;
        default:
            return mode;
        }
    } catch (const LException& e) {
        // Code 1 is a stop and has to reach the thread runner; other codes end as a plain status.
        if (e.GetCode() == 1)
            throw;
        return e.GetCode();
    } catch (...) {
        return -1;
    }
}

CSmartMachInboundThread::CSmartMachInboundThread(CSmartMachConnectionManager* manager, mach_port_t ownPort,
                                                 mach_port_t peerPort)
    : CSmartMachTransport(0, ownPort, peerPort, manager), CInboundThreadLogic(this)
{
    // Keeps Lock and TryLock from succeeding until RunLogic has accepted the link.
    SetReady(false);
    (void)SetModuleTable(MxListLocalModules());
}

// The thread is handed out only once the manager has listed it, and StartInboundThread must still
// start it.
int32_t CSmartMachInboundThread::Create(CSmartMachConnectionManager* manager, CSmartMachInboundThread** thread,
                                        mach_port_t peerPort)
{
    *thread = nullptr;
    mach_port_t port = MACH_PORT_NULL;
    const int32_t status = MachPortAllocate(&port, MACH_PORT_RIGHT_RECEIVE);
    if (status != 0)
        return status;
    auto* t = new CSmartMachInboundThread(manager, port, peerPort);
    if (!manager->AddInbound(t)) {
        // The object deletes itself after this, so it must not be touched again.
        t->Abandon();   // the link is being taken down
        return -1;
    }
    *thread = t;
    return 0;
}

CSmartMachInboundThread::~CSmartMachInboundThread()
{
    // Only an attachment that was reported is taken back. Exceptions are swallowed because a
    // destructor must not let them out.
    if (mAttached && mManager) {
        try {
            mManager->GetTransport()->NotifyTransport(static_cast<CSmartMachTransport*>(this), false, true, false);
        } catch (...) {
        }
    }
    // Waits for a running Shutdown to finish with this pointer before the members go away.
    if (mManager)
        mManager->RemoveInbound(this);
    ReleasePorts();
}

void CSmartMachInboundThread::Abandon()
{
    // Set before Start, because Run reads it at once.
    mAbandoned = true;
    Start();
}

void CSmartMachInboundThread::Run()
{
    if (mAbandoned)
        return;
    (void)RunLogic();   // the status is not kept: only a stop's LException becomes the exit code
}

int32_t CSmartMachInboundThread::AcceptLinkMode(int32_t, MxElement&, const MxElement& options)
{
    MxElementReader r(options);
    uint8_t flag = 0;
    MxReadTypedValue(options.IsEmpty() ? nullptr : r.Next(), 2, &flag, 1);
    // The bool is itself the mode: false gives 0, serving on this thread, and true gives 1,
    // serving on the main thread.
    mServingMode = flag;
    return 0;
}

int32_t CSmartMachInboundThread::AcceptLink()
{
    // A peer that opens a transport and never logs in is given up at the link deadline.
    if (mManager)
        mSetUpDeadline = mManager->SetUpDeadline();
    const int32_t status = SmartHandshakeAccept(*this, kAllowedMachModes);
    // The limit covers the handshake only; waiting for the next request may take any time.
    mSetUpDeadline = kLXDeadlineForever;
    if (status != 0 && mManager && SmartHandshakeRefused(status))
        mManager->ReportRefusal(status);
    if (status < 0)
        return status;
    // A positive status would be read by RunLogic as a mode: 2, for one, would start the sleeping
    // loop.
    if (status > 0)
        return -1;
    mManager->GetTransport()->NotifyTransport(static_cast<CSmartMachTransport*>(this), true, true, false);
    mAttached = true;
    return mServingMode;
}
