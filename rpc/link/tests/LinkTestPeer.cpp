// A process at one end of a Mach link, driven by the link tests and the benchmark:
//   LinkTestPeer server|client <service> <main-thread serving 0|1> <scenario>
// It prints one line per event ("link up", "result ...") and exits 0 when its checks passed; "address ..."
// comes before its transport is made, "transport started" once it is.

#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartMachTransport.h"
#include "rpc/link/CSmartTransport.h"
#include "rpc/link/SmartHandshake.h"
#include "LinkTestSupport.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"

#ifdef LINK_PEER_RUN_LOOP
#include "rpc/kinoport/CSubprocessRunLoop.h"

#include <CoreFoundation/CFDate.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {
std::atomic<bool> sPhaseB{false};
std::atomic<int> sFinished{-1};

// ---- Methods both ends serve ----
int Add(int a, int b) { return a + b; }
int Twice(int x);
int CallBack(int x);
bool ServedOnMain() { return LXIsMainThread(); }
int Slow(int ms)
{
    LXSleepMilliseconds(uint32_t(ms));
    return ms;
}
void StartPhaseB() { sPhaseB = true; }
LXThreadRunner* sOnEntered = nullptr;
/// Told by the peer's HoldUntilReleased, nested in the caller's own call: the caller's link is busy now.
void Entered()
{
    if (LXThreadRunner* r = std::exchange(sOnEntered, nullptr))
        r->Start();
}
std::atomic<bool> sReleased{false};
/// Holds the caller's link until the peer's second thread has been served (Release) or the time is up;
/// whether it was released. A plain sleep would not do: on the main thread, work posted to it ends a
/// sleep early.
int HoldUntilReleased(int ms);
int Release(int x)
{
    sReleased = true;
    return x;
}
void Finish(int failures) { sFinished = failures; }

MxStub<int(int, int)> sAdd(kMxStatic, "LinkPeer::Add", {"int", "int", "int"});
MxStub<int(int)> sTwice(kMxStatic, "LinkPeer::Twice", {"int", "int"});
MxStub<int(int)> sCallBack(kMxStatic, "LinkPeer::CallBack", {"int", "int"});
MxStub<bool()> sServedOnMain(kMxStatic, "LinkPeer::ServedOnMain", {"bool"});
MxStub<int(int)> sSlow(kMxStatic, "LinkPeer::Slow", {"int", "int"});
MxStub<void()> sStartPhaseB(kMxStatic, "LinkPeer::StartPhaseB", {"void"});
MxStub<void(int)> sFinish(kMxStatic, "LinkPeer::Finish", {"void", "int"});
MxStub<void()> sEntered(kMxStatic, "LinkPeer::Entered", {"void"});
MxStub<int(int)> sHoldUntilReleased(kMxStatic, "LinkPeer::HoldUntilReleased", {"int", "int"});
MxStub<int(int)> sRelease(kMxStatic, "LinkPeer::Release", {"int", "int"});
int HoldUntilReleased(int ms)
{
    sReleased = false;
    sEntered();
    const LXTime end = LXCurrentTime() + int64_t(ms) * 1000000;
    while (!sReleased.load() && LXCurrentTime() < end)
        LXSleepMilliseconds(2);
    return sReleased.load() ? 1 : 0;
}

// Nested: the peer's Add runs while this process waits for its own caller's reply.
int Twice(int x) { return sAdd(x, x); }
int CallBack(int x) { return sTwice(x) + 1; }

const MxMethodRow kRows[] = {
    MxServe<&Add>(kMxStatic, "LinkPeer::Add", {"int", "int", "int"}),
    MxServe<&Twice>(kMxStatic, "LinkPeer::Twice", {"int", "int"}),
    MxServe<&CallBack>(kMxStatic, "LinkPeer::CallBack", {"int", "int"}),
    MxServe<&ServedOnMain>(kMxStatic, "LinkPeer::ServedOnMain", {"bool"}),
    MxServe<&Slow>(kMxStatic, "LinkPeer::Slow", {"int", "int"}),
    MxServe<&StartPhaseB>(kMxStatic, "LinkPeer::StartPhaseB", {"void"}),
    MxServe<&Finish>(kMxStatic, "LinkPeer::Finish", {"void", "int"}),
    MxServe<&Entered>(kMxStatic, "LinkPeer::Entered", {"void"}),
    MxServe<&HoldUntilReleased>(kMxStatic, "LinkPeer::HoldUntilReleased", {"int", "int"}),
    MxServe<&Release>(kMxStatic, "LinkPeer::Release", {"int", "int"}),
};
const bool kRegistered = MxRegisterMethods(kRows);



/// The calls of one direction: plain, nested two deep, and on the serving thread the caller asked for.
void CallPeer(bool peerServesOnMain)
{
    try {
        Check(sAdd(2, 3) == 5, "Add");
        Check(sCallBack(10) == 21, "nested CallBack");
        Check(sServedOnMain() == peerServesOnMain, "serving thread");
    } catch (const LException& e) {
        Say("call threw %d", e.GetCode());
        ++LinkTestFailures();
    }
}

/// A second LX thread that makes one call (Slow, or Release with a negative time) while another call
/// holds the default link.
class CallingThread : public LXThreadRunner {
public:
    explicit CallingThread(int ms) : mMs(ms) {}
    void Run() override
    {
        try {
            mResult = mMs < 0 ? sRelease(-mMs) : sSlow(mMs);
        } catch (const LException& e) {
            mResult = e.GetCode();
        }
        Say("thread call ended %d", mResult.load());
        mDone = true;
    }
    static std::atomic<int> mResult;
    static std::atomic<bool> mDone;

private:
    int mMs;
};
std::atomic<int> CallingThread::mResult{0};
std::atomic<bool> CallingThread::mDone{false};

/// A calling transport opened by hand, so that its link handshake can ask for any serving mode; it
/// records the requests it serves.
class RawLink : public CSmartMachTransport {
public:
    RawLink(mach_port_t own, mach_port_t peer, CSmartMachConnectionManager* manager)
        : CSmartMachTransport(LXCurrentThreadID(), own, peer, manager)
    {
        (void)SetModuleTable(MxListLocalModules());
    }
    int32_t HandleRequest(MxElement& reply, const MxElement& request) override
    {
        {
            std::lock_guard<std::mutex> hold(mServedMutex);
            mServed.push_back(request.Tag());
        }
        return CSmartMachTransport::HandleRequest(reply, request);
    }
    bool Served(uint32_t tag)
    {
        std::lock_guard<std::mutex> hold(mServedMutex);
        return std::find(mServed.begin(), mServed.end(), tag) != mServed.end();
    }

private:
    std::mutex mServedMutex;
    std::vector<uint32_t> mServed;

public:

    /// 'MxPt' to the peer's manager for a new inbound thread, then the link handshake asking for the mode.
    static RawLink* Open(CSmartMachConnectionManager* manager, uint8_t mode, int32_t* status)
    {
        mach_port_t port = MACH_PORT_NULL, inbound = MACH_PORT_NULL;
        *status = MachPortAllocate(&port, MACH_PORT_RIGHT_RECEIVE);
        if (*status != 0)
            return nullptr;
        CMachExchanger exchanger(port, manager->GetPeerPort());
        *status = exchanger.ExchangePort(&inbound, &port, MACH_MSG_TYPE_MAKE_SEND, kMachIdPort,
                                         LXCurrentTime() + 10000000000LL);
        if (*status != 0)
            return nullptr;
        (void)MachPortRequestNoSenders(port);
        auto* link = new RawLink(port, inbound, manager);
        MxElement options(kHandshakeMachOptions, 0);
        options.Append(MxMakeTyped(2, &mode, 1));
        MxElement welcome;
        *status = SmartHandshakeConnect(*link, welcome, 0, options);
        return link;
    }
};

/// Serves a raw link on its own thread until the link ends, then sets the flag (the runner deletes
/// itself when it ends, so the flag lives outside it).
class LinkServer : public LXThreadRunner {
public:
    LinkServer(RawLink* link, std::atomic<bool>* done) : mLink(link), mDone(done) {}
    void Run() override
    {
        mLink->SetOwnerThread(LXCurrentThreadID());
        mLink->SetReady(true);
        (void)mLink->Serve(false);
        *mDone = true;
    }

private:
    RawLink* mLink;
    std::atomic<bool>* mDone;
};

/// The address: a service name, or (PEER_BY_PORT) a port name that this side registered or looked up.
std::string PeerAddress(bool server, const char* service)
{
    char text[160];
    std::snprintf(text, sizeof text, "$Mach:[%s]", service);
    if (!std::getenv("PEER_BY_PORT"))
        return text;
    mach_port_t port = MACH_PORT_NULL;
    if (server) {
        if (MachBootstrapRegister(&port, service) != 0)
            return "";
    } else {
        // The server may not have registered yet.
        const LXTime end = LXCurrentTime() + 10000000000LL;
        while (MachBootstrapLookUp(&port, service) != 0) {
            if (LXCurrentTime() > end)
                return "";
            LXSleepMilliseconds(20);
        }
    }
    std::snprintf(text, sizeof text, "$Mach:%u", unsigned(port));
    return text;
}

int RunPeer(bool server, const char* service, bool mainServing, const std::string& scenario)
{
    (void)kRegistered;
    const std::string address = PeerAddress(server, service);
    if (address.empty()) {
        Say("no port for %s", service);
        return 1;
    }
    Say("address %s", address.c_str());
    LinkTestEvents events;
    CSmartTransport* transport = nullptr;
    try {
        transport = new CSmartTransport(server, CNetworkAddress(address.c_str()), mainServing,
                                        MxListLocalModules(), 50000000, SmartLinkDeadlineSetting(45000000000LL));
    } catch (const LException& e) {
        Say("start failed %d", e.GetCode());
        return 1;
    }
    const bool sharedPolicy = std::getenv("PEER_SHARED_LINKS") != nullptr;
    transport->SetThreadLinkPolicy(sharedPolicy ? CSmartTransport::kPolicySharedLink
                                                : CSmartTransport::kPolicyThreadLink);
    transport->AddClient(&events);
    // A server's service is registered now: a peer that skips the look-up retries may connect.
    Say("transport started");

    try {
        if (scenario == "deadline") {
            Check(WaitFor([&] { return events.mPassed.load() > 0; }, 10000), "deadline event");
        } else if (scenario == "wrongkey") {
            Check(WaitFor([&] { return events.mUps.load() > 0; }, 10000), "link up");
            Check(transport->GetFirstLinkTransport() == nullptr, "no calling transport");
            try {
                delete transport->GetManager()->ConnectLink({CSmartTransport::kDefaultLink, 0, false}, MxListLocalModules());
                Say("connect 0");
            } catch (const LException& e) {
                Say("connect %d", e.GetCode());
            }
        } else if (server && scenario == "calls") {
            Check(WaitFor([] { return sPhaseB.load(); }, 20000), "phase B asked");
            Check(WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 20000), "calling transport");
            CallPeer(std::getenv("PEER_SERVES_ON_MAIN") != nullptr);
            sFinish(LinkTestFailures().load());
            WaitFor([] { return false; }, 200);   // let the last reply leave before the link goes
        } else if (scenario == "calls") {
            Check(WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 20000), "link up");
            CallPeer(std::getenv("PEER_SERVES_ON_MAIN") != nullptr);
            // A busy default link gives a second thread its own calling transport.
            CallingThread::mDone = false;
            // The held call ends only once the other thread's call has been served, so that call finds
            // the default link busy in every serving mode.
            auto* other = new CallingThread(-5);
            const size_t before = transport->GetLinkCount();
            sOnEntered = other;
            Check(sHoldUntilReleased(15000) == 1, "held call released by the second thread");
            Check(WaitFor([] { return CallingThread::mDone.load(); }, 10000), "second thread ended");
            Check(CallingThread::mResult.load() == 5, "second thread's call");
            Check(transport->GetLinkCount() == before + 1, "a thread link was added");
            // A thread link stays the thread's own; a new shared link is shared from its first use on.
            if (auto* link = dynamic_cast<CSmartMachUsingTransport*>(transport->GetLinkTransport(before))) {
                const CSmartTransport::LinkKey key = link->GetKey();
                Say("added link kind %d owned %d", key.kind, link->GetOwnerThread() != 0 ? 1 : 0);
            } else {
                Check(false, "the added link has a calling transport");
            }
            Say("links %zu", transport->GetLinkCount());
            sStartPhaseB();
            Check(WaitFor([] { return sFinished.load() >= 0; }, 20000), "phase B done");
            Check(sFinished.load() == 0, "peer's checks");
            WaitFor([] { return false; }, 200);   // let the reply to Finish leave before the link goes
        } else if (scenario == "kill") {
            // Blocked calls on two links; the peer is killed meanwhile.
            Check(WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 20000), "link up");
            auto* other = new CallingThread(100000);
            struct Starter : LXThreadRunner {
                LXThreadRunner* other;
                void Run() override
                {
                    LXSleepMilliseconds(100);
                    other->Start();
                }
            };
            auto* starter = new Starter;
            starter->other = other;
            starter->Start();
            Say("calling");
            int status = 0;
            try {
                status = sSlow(100000);
            } catch (const LException& e) {
                status = e.GetCode();
            }
            const int passedBefore = events.mPassed.load();   // a deadline may have passed before the first link-up
            Say("call ended %d", status);
            Check(status == -30396, "main call ends with peer gone");
            Check(WaitFor([] { return CallingThread::mDone.load(); }, 2000), "thread call ended");
            Check(CallingThread::mResult.load() == -30396, "thread call ends with peer gone");
            Check(WaitFor([&] { return events.mPassed.load() > passedBefore; }, 10000), "deadline after loss");
            Say("deadline passed after loss");
        } else if (scenario == "serve") {
            // Serves until the peer has finished (it calls Finish), e.g. for the benchmark.
            WaitFor([] { return sFinished.load() >= 0; }, 600000);
            WaitFor([] { return false; }, 100);
        } else if (scenario == "timedcalls") {
            // Calls one at a time with pauses between them, each timed from call to answer; the server
            // serves them on its main thread, which waits in its run loop meanwhile.
            Check(WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 20000), "link up");
            std::vector<int64_t> times;
            for (int i = 0; i < 15; ++i) {
                LXSleepMilliseconds(uint32_t(3 + 7 * i % 23));   // answers land at varied points of any timer
                const LXTime start = LXCurrentTime();
                Check(sServedOnMain(), "served on the main thread");
                times.push_back((LXCurrentTime() - start) / 1000000);
            }
            std::sort(times.begin(), times.end());
            Say("median %lld slowest %lld", (long long)times[times.size() / 2], (long long)times.back());
            sFinish(LinkTestFailures().load());
        } else if (scenario == "simplecall") {
            Check(WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 20000), "link up");
            Check(sAdd(2, 3) == 5, "Add");
            // Stays linked for a while (a second client may knock meanwhile), then calls again.
            WaitFor([] { return false; }, std::getenv("PEER_LINGER") ? 1500 : 0);
            Check(sAdd(4, 5) == 9, "Add after a while");
            Check(events.mDowns.load() == 0, "the link stayed up");
            sFinish(LinkTestFailures().load());
            WaitFor([] { return false; }, 200);   // let the reply to Finish leave before the link goes
        } else if (scenario == "modes") {
            // Links opened by hand that ask for serving modes 3 and 2.
            Check(WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 20000), "link up");
            auto* manager = static_cast<CSmartMachConnectionManager*>(transport->GetManager());
            int32_t status = 0;
            // Mode 3: the peer's thread ends at once, which ends this link.
            RawLink* idle = RawLink::Open(manager, 3, &status);
            Say("mode 3 handshake %d", status);
            if (idle) {
                MxElement message;
                idle->SetReady(true);
                Say("mode 3 link ended %d", idle->Receive(message));
                delete idle;
            }
            // Mode 2: the peer runs the session handshake as a client over the link, then keeps it.
            RawLink* kept = RawLink::Open(manager, 2, &status);
            Say("mode 2 handshake %d", status);
            if (kept) {
                std::atomic<bool> servingDone{false};
                (new LinkServer(kept, &servingDone))->Start();
                const bool handshaken = WaitFor([&] { return kept->Served(FourCC("Qhsk")) && kept->Served(FourCC("Qbeg")); }, 10000);
                Say("mode 2 session handshake %s", handshaken ? "served" : "missing");
                WaitFor([] { return false; }, 300);
                Say("mode 2 link %s", servingDone.load() ? "ended" : "kept");
                kept->ReleasePorts();   // ends the serving thread
                Check(WaitFor([&] { return servingDone.load(); }, 5000), "mode 2 serving thread ended");
                delete kept;   // the serving runner deleted itself; the link is ours
            }
            sFinish(LinkTestFailures().load());
            WaitFor([] { return false; }, 200);
#ifdef LINK_PEER_RUN_LOOP
        } else if (scenario == "serveloop") {
            // Serves as "serve" does, with the main thread waiting in its CoreFoundation run loop.
            CSubprocessCFRunLoop loop;
            CFRunLoopTimerContext context = {0, nullptr, nullptr, nullptr, nullptr};
            TCFType<CFRunLoopTimerRef> check(CFRunLoopTimerCreate(
                kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.05, 0.05, 0, 0,
                [](CFRunLoopTimerRef, void*) {
                    if (sFinished.load() >= 0)
                        CFRunLoopStop(CFRunLoopGetCurrent());
                },
                &context));
            CFRunLoopAddTimer(CFRunLoopGetCurrent(), check, kCFRunLoopCommonModes);
            loop.RunLoop();
            CFRunLoopTimerInvalidate(check);
            WaitFor([] { return false; }, 100);
#endif
        } else if (scenario == "squatted") {
            // A peer that linked and never answers; the transport is destroyed while its calling
            // transport still waits for that peer.
            auto* manager = static_cast<CSmartMachConnectionManager*>(transport->GetManager());
            Check(WaitFor([&] { return manager->IsLinkUp(); }, 20000), "linked to the squatter");
            WaitFor([] { return false; }, 300);
            Check(transport->GetFirstLinkTransport() == nullptr, "no calling transport to the squatter");
            Say("last step");
        } else if (scenario == "linkonly") {
            Check(WaitFor([&] { return events.mUps.load() > 0; }, 20000), "link up");
        }
    } catch (const LException& e) {
        Say("threw %d", e.GetCode());
        ++LinkTestFailures();
    }
    const LXTime ending = LXCurrentTime();
    Say("exiting %d", LinkTestFailures().load());
    transport->RemoveClient(&events);
    delete transport;
    // Timed here rather than by the test, whose own scheduling on a loaded machine would add to it.
    Say("torn down in %lld ms", (long long)((LXCurrentTime() - ending) / 1000000));
    return LinkTestFailures().load() == 0 ? 0 : 1;
}
}   // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || LXInitialize() != 0)
        return 2;
    return RunPeer(std::strcmp(argv[1], "server") == 0, argv[2], argv[3][0] == '1', argv[4]);
}
