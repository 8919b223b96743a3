/*
 * Exercises how CSmartLinkNotifier passes link, timeout and transport events to its registered
 * clients. Single-threaded cases register recording clients that append to one shared log, so
 * comparing that log checks the call order across clients as well as each call's arguments. The
 * threaded case instead holds a handler open with atomic flags while other calls remove clients
 * around it. Together they pin down delivery order, dropped repeats, exceptions, replay to late
 * clients, and removal during a dispatch.
 */
#include "rpc/link/CSmartLinkNotifier.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace {
struct Recorder : CSmartLinkNotifier::Client {
    Recorder(CSmartLinkNotifier& n, std::vector<std::string>& log, const char* name) : notifier(n), log(log), name(name) {}
    void LinkChanged(bool up) override
    {
        // Logged before any throw, so a client that faults still leaves its entry. The sizes 2 and
        // 3 in ThrowingClients count on this.
        log.push_back(name + (up ? " up" : " down") + (notifier.IsLinkUp() ? " (state up)" : " (state down)"));
        // Code 1 goes out through ThrowLException, while another nonzero value, such as -5,
        // becomes a std::runtime_error. The notifier treats the two differently.
        if (throwCode == 1)
            ThrowLException(1);
        if (throwCode != 0)
            throw std::runtime_error("client fault");
    }
    void TimedOut(bool passed) override { log.push_back(name + (passed ? " passed" : " cleared")); }
    void TransportChanged(void*, bool attached, bool inbound, bool shared) override
    {
        // Each bool prints as 0 or 1, so attached, inbound and not shared gives "110".
        log.push_back(name + " transport " + std::to_string(attached) + std::to_string(inbound) + std::to_string(shared));
    }
    CSmartLinkNotifier& notifier;
    std::vector<std::string>& log;
    std::string name;
    int throwCode = 0;
};
}   // namespace

TEST(CSmartLinkNotifierTest, RepeatsAreDroppedAndStateOrdersAroundClients)
{
    CSmartLinkNotifier n(0);
    std::vector<std::string> log;
    Recorder a(n, log, "a"), b(n, log, "b");
    n.AddClient(&a);
    n.AddClient(&b);
    n.NotifyLinkState(true);
    // A repeat of the current state adds nothing to the log: the expected list holds a single pair
    // of "up" entries.
    n.NotifyLinkState(true);
    EXPECT_TRUE(n.IsLinkUp());
    n.NotifyLinkState(false);
    n.NotifyTimeout(true);
    n.NotifyTimeout(true);
    EXPECT_TRUE(n.IsDeadlinePassed());
    n.NotifyTimeout(false);
    n.NotifyTransport(nullptr, true, true, false);
    const std::vector<std::string> expected = {
        "a up (state down)", "b up (state down)",       // link up is stored after every client ran
        "a down (state down)", "b down (state down)",   // link down before the first
        "a passed", "b passed", "a cleared", "b cleared", "a transport 110", "b transport 110"};
    EXPECT_EQ(log, expected);
}

TEST(CSmartLinkNotifierTest, ThrowingClients)
{
    CSmartLinkNotifier n(0);
    std::vector<std::string> log;
    Recorder a(n, log, "a"), b(n, log, "b");
    n.AddClient(&a);
    n.AddClient(&b);
    a.throwCode = -5;
    n.NotifyLinkState(true);   // an ordinary fault does not keep b from hearing
    EXPECT_EQ(log.size(), 2u);
    EXPECT_TRUE(n.IsLinkUp());
    a.throwCode = 1;
    EXPECT_THROW(n.NotifyLinkState(false), LException);
    EXPECT_EQ(log.size(), 3u);   // b was not told
}

TEST(CSmartLinkNotifierTest, LateClientHearsTheCurrentStateAndTwiceAddedHearsTwice)
{
    CSmartLinkNotifier n(0);
    std::vector<std::string> log;
    Recorder a(n, log, "a"), late(n, log, "late");
    n.AddClient(&a);
    n.NotifyLinkState(true);
    n.NotifyTimeout(true);
    n.AddClient(&late);
    // The late client is told of the passed deadline first, then of the link. It reads "state up"
    // where a read "state down", because the state was stored before it joined.
    EXPECT_EQ(log, (std::vector<std::string>{"a up (state down)", "a passed", "late passed", "late up (state up)"}));
    n.AddClient(&a);
    n.RemoveClient(&late);
    // Discards whatever the second AddClient logged, leaving only the transport event to compare.
    log.clear();
    n.NotifyTransport(nullptr, false, false, true);
    EXPECT_EQ(log, (std::vector<std::string>{"a transport 001", "a transport 001"}));
}

namespace {
// Blocks in its transport handler until released; counts the calls it gets.
struct Blocker : CSmartLinkNotifier::Client {
    void TransportChanged(void*, bool, bool, bool) override
    {
        ++calls;
        entered = true;
        while (!release)
            std::this_thread::yield();
        // Set last, so a remover that returned too early would find it still false.
        finished = true;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false}, release{false}, finished{false};
};
}   // namespace

TEST(CSmartLinkNotifierTest, RemovalWaitsForARunningHandlerAndLaterDispatchesSkipIt)
{
    CSmartLinkNotifier n(0);
    Blocker first, second;
    n.AddClient(&first);
    n.AddClient(&second);
    // Released in advance so that a wrong call to it would show up in its count instead of
    // blocking the dispatcher.
    second.release = true;
    std::thread dispatcher([&] { n.NotifyTransport(nullptr, true, false, false); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!first.entered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(first.entered);

    // The dispatcher's list still names `second`; removing it before its turn means it is never called.
    std::atomic<bool> removedFirst{false};
    n.RemoveClient(&second);
    std::thread remover([&] {
        n.RemoveClient(&first);   // must not return while first's handler runs on the dispatcher
        removedFirst = true;
    });
    // Gives the remover time to return wrongly; the check after it can only catch a return within
    // these 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removedFirst);
    first.release = true;
    remover.join();
    EXPECT_TRUE(first.finished);   // seen by the remover before it returned
    // The dispatch must be over before the counts are read, or a late call to the second client
    // could be missed.
    dispatcher.join();
    EXPECT_EQ(first.calls.load(), 1);
    EXPECT_EQ(second.calls.load(), 0);
}

TEST(CSmartLinkNotifierTest, AClientMayRemoveItselfFromItsOwnHandler)
{
    CSmartLinkNotifier n(0);
    struct SelfRemover : CSmartLinkNotifier::Client {
        explicit SelfRemover(CSmartLinkNotifier& n) : notifier(n) {}
        void LinkChanged(bool) override
        {
            ++calls;
            notifier.RemoveClient(this);   // its own thread's call is not waited for
        }
        CSmartLinkNotifier& notifier;
        int calls = 0;
    } client(n);
    n.AddClient(&client);
    n.NotifyLinkState(true);
    n.NotifyLinkState(false);
    // The second notification changes the state from up to down, so it is no dropped repeat; the
    // count stays 1 because the client is gone.
    EXPECT_EQ(client.calls, 1);
}
