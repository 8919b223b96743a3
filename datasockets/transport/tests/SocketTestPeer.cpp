// A process at one end of a socket link, driven by the socket link tests and the benchmark:
//   SocketTestPeer server|client <address> <main-thread serving 0|1> <scenario>
// It prints one line per event ("link up", "call ended ...") and exits 0 when its checks passed.

#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartTransport.h"
#include "rpc/link/tests/LinkTestSupport.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"
#include "foundation/LXThreadSet.h"

#include <atomic>
#include <sys/resource.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
std::atomic<bool> sPhaseB{false};
std::atomic<int> sFinished{-1};

// ---- Methods both ends serve ----
int Add(int a, int b) { return a + b; }
int Twice(int x);
int CallBack(int x);
bool ServedOnMain() { return LXIsMainThread(); }
std::atomic<int> sSlowCalls{0};
int Slow(int ms)
{
    Say("slow %d", ++sSlowCalls);   // the peer's test knows from this that the call is under way
    LXSleepMilliseconds(uint32_t(ms));
    return ms;
}
void StartPhaseB() { sPhaseB = true; }
void Finish(int failures) { sFinished = failures; }
int Fails(int code) { ThrowLException(code); }
int FailsNested(int code);
void Null() {}

MxStub<int(int, int)> sAdd(kMxStatic, "SocketPeer::Add", {"int", "int", "int"});
MxStub<int(int)> sTwice(kMxStatic, "SocketPeer::Twice", {"int", "int"});
MxStub<int(int)> sCallBack(kMxStatic, "SocketPeer::CallBack", {"int", "int"});
MxStub<bool()> sServedOnMain(kMxStatic, "SocketPeer::ServedOnMain", {"bool"});
MxStub<int(int)> sSlow(kMxStatic, "SocketPeer::Slow", {"int", "int"});
MxStub<void()> sStartPhaseB(kMxStatic, "SocketPeer::StartPhaseB", {"void"});
MxStub<void(int)> sFinish(kMxStatic, "SocketPeer::Finish", {"void", "int"});
MxStub<int(int)> sFails(kMxStatic, "SocketPeer::Fails", {"int", "int"});
MxStub<int(int)> sFailsNested(kMxStatic, "SocketPeer::FailsNested", {"int", "int"});

// Nested: the peer's Add runs while this process waits for its own caller's reply.
int Twice(int x) { return sAdd(x, x); }
int CallBack(int x) { return sTwice(x) + 1; }
// The caller's own Fails throws inside this call; the exception comes back through both calls.
int FailsNested(int code) { return sFails(code); }

const MxMethodRow kRows[] = {
    MxServe<&Add>(kMxStatic, "SocketPeer::Add", {"int", "int", "int"}),
    MxServe<&Twice>(kMxStatic, "SocketPeer::Twice", {"int", "int"}),
    MxServe<&CallBack>(kMxStatic, "SocketPeer::CallBack", {"int", "int"}),
    MxServe<&ServedOnMain>(kMxStatic, "SocketPeer::ServedOnMain", {"bool"}),
    MxServe<&Slow>(kMxStatic, "SocketPeer::Slow", {"int", "int"}),
    MxServe<&StartPhaseB>(kMxStatic, "SocketPeer::StartPhaseB", {"void"}),
    MxServe<&Finish>(kMxStatic, "SocketPeer::Finish", {"void", "int"}),
    MxServe<&Fails>(kMxStatic, "SocketPeer::Fails", {"int", "int"}),
    MxServe<&FailsNested>(kMxStatic, "SocketPeer::FailsNested", {"int", "int"}),
    MxServe<&Null>(kMxStatic, "SocketPeer::Null", {"void"}),
};
const bool kRegistered = MxRegisterMethods(kRows);



int CodeOf(int (*call)(int), int argument)
{
    try {
        (void)call(argument);
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

/// The calls of one direction: plain, nested two deep, exceptions plain and nested, and on the serving
/// thread the caller asked for.
void CallPeer(bool peerServesOnMain)
{
    try {
        Check(sAdd(2, 3) == 5, "Add");
        Check(sCallBack(10) == 21, "nested CallBack");
        Check(sServedOnMain() == peerServesOnMain, "serving thread");
        Check(CodeOf([](int c) { return sFails(c); }, -4321) == -4321, "exception from the peer");
        Check(CodeOf([](int c) { return sFailsNested(c); }, -4322) == -4322, "exception through a callback");
        Check(sAdd(7, 8) == 15, "Add after exceptions");
    } catch (const LException& e) {
        Say("call threw %d", e.GetCode());
        ++LinkTestFailures();
    }
}

/// An LX thread that makes one slow call, for a call blocked on a second link.
class CallingThread : public LXThreadRunner {
public:
    void Run() override
    {
        try {
            mResult = sSlow(100000);
        } catch (const LException& e) {
            mResult = e.GetCode();
        }
        Say("thread call ended %d", mResult.load());
        mDone = true;
    }
    static std::atomic<int> mResult;
    static std::atomic<bool> mDone;
};
std::atomic<int> CallingThread::mResult{0};
std::atomic<bool> CallingThread::mDone{false};

/// A client that links ten times over ("tries"), one new transport after the other, with one call each,
/// and says how long each took to link; or links once and asks the server to finish ("finish").
int RunTries(const char* address, bool finish)
{
    for (int i = 1; i <= (finish ? 1 : 10); ++i) {
        const LXTime started = LXCurrentTime();
        CSmartTransport* transport = nullptr;
        try {
            transport = new CSmartTransport(false, CNetworkAddress(address), false, MxListLocalModules(), 50000000,
                                            45000000000LL);
            Check(WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 30000), "link up");
            const int64_t ms = (LXCurrentTime() - started) / 1000000;
            Check(sAdd(i, i) == 2 * i, "Add");
            Say("try %d linked in %lld ms", i, (long long)ms);
            if (finish)
                sFinish(0);
        } catch (const LException& e) {
            Say("try %d threw %d", i, e.GetCode());
            ++LinkTestFailures();
        }
        delete transport;
    }
    Say("exiting %d", LinkTestFailures().load());
    LXJoinFinishedThreads();
    return LinkTestFailures().load() == 0 ? 0 : 1;
}

int RunPeer(bool server, const char* address, bool mainServing, const std::string& scenario)
{
    (void)kRegistered;
    LinkTestEvents events;
    if (const char* files = std::getenv("PEER_FILE_LIMIT")) {
        // The usual soft limit of a process, whatever the test runner's is.
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = rlim_t(std::atoll(files));
            (void)setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    if (!server && (scenario == "tries" || scenario == "finish"))
        return RunTries(address, scenario == "finish");
    const char* deadlineText = std::getenv("PEER_LINK_DEADLINE_MS");
    const int64_t deadlineMs = deadlineText ? std::atoll(deadlineText) : 45000;
    CSmartTransport* transport = nullptr;
    try {
        transport = new CSmartTransport(server, CNetworkAddress(address), mainServing, MxListLocalModules(),
                                        50000000, SmartLinkDeadlineSetting(deadlineMs * 1000000));
    } catch (const LException& e) {
        Say("start failed %d", e.GetCode());
        return 1;
    }
    transport->SetThreadLinkPolicy(CSmartTransport::kPolicyThreadLink);
    transport->AddClient(&events);
    Say("started");
    if (std::getenv("PEER_SAY_PID"))
        Say("pid %d %s %s", int(getpid()), server ? "server" : "client", scenario.c_str());
    const bool peerServesOnMain = std::getenv("PEER_SERVES_ON_MAIN") != nullptr;
    auto linked = [&] { return transport->GetFirstLinkTransport() != nullptr; };

    try {
        if (scenario == "deadline") {
            Check(WaitFor([&] { return events.mPassed.load() > 0; }, 10000), "deadline event");
        } else if (server && scenario == "calls") {
            Check(WaitFor([] { return sPhaseB.load(); }, 20000), "phase B asked");
            // The server's calling transport comes from a reverse connect.
            Check(WaitFor(linked, 20000), "calling transport");
            Say("server calls");
            CallPeer(peerServesOnMain);
            sFinish(LinkTestFailures().load());
            WaitFor([] { return false; }, 200);   // let the last reply leave before the link goes
        } else if (scenario == "calls") {
            Check(WaitFor(linked, 20000), "link up");
            CallPeer(peerServesOnMain);
            sStartPhaseB();
            Check(WaitFor([] { return sFinished.load() >= 0; }, 20000), "phase B done");
            Check(sFinished.load() == 0, "peer's checks");
            WaitFor([] { return false; }, 200);   // let the reply to Finish leave before the link goes
        } else if (scenario == "kill") {
            // Blocked calls on two links; the peer is killed meanwhile.
            Check(WaitFor(linked, 20000), "link up");
            (new CallingThread)->Start();
            Say("calling");
            int status = 0;
            try {
                status = sSlow(100000);
            } catch (const LException& e) {
                status = e.GetCode();
            }
            Say("call ended %d", status);
            Check(status == -30396, "call ends with the peer gone");
            Check(WaitFor([] { return CallingThread::mDone.load(); }, 5000), "thread call ended");
            Check(CallingThread::mResult.load() == -30396, "thread call ends with the peer gone");
            Check(WaitFor([&] { return events.mDowns.load() > 0; }, 5000), "link down");
        } else if (scenario == "relink") {
            // Linked, the peer goes away and comes back: linked again, and calls work again.
            Check(WaitFor(linked, 20000), "link up");
            Check(sAdd(1, 2) == 3, "first Add");
            // Counted from here: what happened while the first link was being set up is not this
            // scenario's concern.
            const int downs = events.mDowns.load(), ups = events.mUps.load();
            Say("first link");
            Check(WaitFor([&] { return events.mDowns.load() > downs; }, 20000), "link down");
            Check(WaitFor([&] { return events.mUps.load() > ups && linked(); }, 20000), "link up again");
            Check(sAdd(3, 4) == 7, "Add after relinking");
            Say("relinked");
            sFinish(0);
        } else if (scenario == "serve") {
            // Serves until the peer has finished (it calls Finish), e.g. for the benchmark or a client
            // that links many times.
            WaitFor([] { return sFinished.load() >= 0; }, 600000);
            WaitFor([] { return false; }, 100);
        }
    } catch (const LException& e) {
        Say("threw %d", e.GetCode());
        ++LinkTestFailures();
    }
    Say("exiting %d", LinkTestFailures().load());
    transport->RemoveClient(&events);
    delete transport;
    if (std::getenv("PEER_SAY_PID"))
        Say("threads left %d", int(LXGetAllThreads()->GetCount()));
    LXJoinFinishedThreads();   // threads that are just ending free their per-thread state before exit
    return LinkTestFailures().load() == 0 ? 0 : 1;
}
}   // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || LXInitialize() != 0)
        return 2;
    return RunPeer(std::strcmp(argv[1], "server") == 0, argv[2], argv[3][0] == '1', argv[4]);
}
