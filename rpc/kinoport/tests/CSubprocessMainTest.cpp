#include "rpc/kinoport/CSubprocessMain.h"

#include "datasockets/address/CNetworkAddress.h"
#include "foundation/LException.h"
#include "rpc/MxModule.h"
#include "rpc/MxRefRegisteredHub.h"
#include "rpc/testing/MxTestTransports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

// Declared at global scope, outside the unnamed namespace below, so that the hub lists checked in
// the first test belong to these types and not to new local ones.
class CSharedPool;
class CSharedBlock;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one run saw: the link the main object opened and everything it was told or asked.
struct Record {
    // Covers what the driver and Run's thread may touch at the same time; the tests read the
    // results without it, after RunWith has joined the driver.
    std::mutex mutex;
    std::condition_variable changed;
    CSubprocessMain* client = nullptr;
    std::string serviceName;
    LXTime retry = 0, deadline = 0;
    size_t localModules = 0;
    // Starts at -1 so that a run that sets no policy fails the check for 1.
    int policy = -1;
    int registrations = 0;
    Clock::time_point linkDestroyed{};
    MxTransport* firstTransport = nullptr;
    bool upWhenAdded = false;
};

class StandInLink : public CSubprocessLink {
public:
    // Keeps a reference, so the record must outlive the main object that owns this link; the tests
    // declare it first.
    explicit StandInLink(Record& record) : mRecord(record) {}
    ~StandInLink() override
    {
        std::lock_guard<std::mutex> lock(mRecord.mutex);
        mRecord.linkDestroyed = Clock::now();
    }
    void AddClient(CSmartLinkNotifier::Client* client) override
    {
        // Reported before the client is published below, so registration has finished by the time
        // the driver starts its script.
        if (mRecord.upWhenAdded)
            client->LinkChanged(true);   // a link that came up before the client was added
        {
            std::lock_guard<std::mutex> lock(mRecord.mutex);
            // The scripts also call functions that are not part of the link client, such as
            // UseCountChanged, so they need the whole main object.
            mRecord.client = dynamic_cast<CSubprocessMain*>(client);
        }
        mRecord.changed.notify_all();
    }
    void SetThreadLinkPolicy(int policy) override { mRecord.policy = policy; }
    MxTransport* GetFirstLinkTransport() override { return mRecord.firstTransport; }

private:
    Record& mRecord;
};

class TestMain : public CSubprocessMain {
public:
    // The null run loop selects the semaphore form, whose count remembers a wake that comes first,
    // so a script may end the run before Run starts to wait.
    TestMain(Record& record, std::function<int()> registration)
        : CSubprocessMain(nullptr), mRecord(record), mRegistration(std::move(registration)) {}

protected:
    std::unique_ptr<CSubprocessLink> OpenLink(const CNetworkAddress& address, const MxModuleList& modules,
                                              LXTime retryInterval, LXTime linkDeadline) override
    {
        std::lock_guard<std::mutex> lock(mRecord.mutex);
        // Only a Mach address is asked for its service name; another family fails the name
        // comparison in the first test.
        mRecord.serviceName = address.Family() == kMachAddressFamily ? address.ServiceName() : "";
        mRecord.retry = retryInterval;
        mRecord.deadline = linkDeadline;
        mRecord.localModules = modules.size();
        return std::make_unique<StandInLink>(mRecord);
    }
    // An empty reference is enough, since the replaced registration ignores it; constructing a
    // real factory throws when no parent is linked.
    CSubprocessBaseFactoryRef CreateFactory() override { return {}; }
    int RegisterWithParent(const CSubprocessBaseFactoryRef&) override
    {
        // Counted before the call, so a registration that throws is counted as well.
        ++mRecord.registrations;
        return mRegistration();
    }

private:
    Record& mRecord;
    std::function<int()> mRegistration;
};

// Counts module events heard by the link-state listeners.
struct EventLog : MxModuleNotifications::Notifier {
    std::mutex mutex;
    std::vector<int> events;
    void ModuleEvent(const MxModuleDescription&, int event) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
};

CSubprocessMain* WaitForClient(Record& record)
{
    std::unique_lock<std::mutex> lock(record.mutex);
    // The predicate also covers a client added before this wait began; after 10 s without one the
    // result is null.
    record.changed.wait_for(lock, 10s, [&] { return record.client != nullptr; });
    return record.client;
}

struct Outcome {
    int result = -1;
    int32_t endCode = 0;
    Clock::time_point runReturned{};
};

// Runs a main object on this (the main) thread while the script plays link events on another thread.
Outcome RunWith(Record& record, std::function<int()> registration, std::function<void(CSubprocessMain&)> script)
{
    Outcome outcome;
    TestMain main(record, std::move(registration));
    std::thread driver([&] {
        CSubprocessMain* client = WaitForClient(record);
        if (client)
            script(*client);
        else
            ADD_FAILURE() << "the main object never became a client of its link";
    });
    outcome.result = main.Run(0, nullptr);
    // Taken straight after Run, before the join, so the link's destruction can be ordered against
    // Run's return.
    outcome.runReturned = Clock::now();
    outcome.endCode = main.GetEndCode();
    // A script may still read the main object after ending the run, so the object has to live
    // until the driver is done.
    driver.join();
    return outcome;
}

TEST(CSubprocessMainTest, OpensTheParentsServiceAndWaitsForTheLink)
{
    Record record;
    const Outcome outcome = RunWith(record, [] { return 0; }, [](CSubprocessMain& main) {
        EXPECT_EQ(main.GetState(), CSubprocessMain::kLinking);
        main.TimedOut(true);
    });
    EXPECT_EQ(record.serviceName, "com.varnow.CSubIN." + std::to_string(getpid()));
    EXPECT_EQ(record.retry, 50'000'000);
    // In nanoseconds, as is the 50 ms retry above; it holds only while MX_LINK_DEADLINE_MS does
    // not shorten the deadline.
    EXPECT_EQ(record.deadline, 45'000'000'000);
    EXPECT_EQ(record.localModules, 1u);
    EXPECT_EQ(record.policy, 1);
    // Only the factory's hubs keep the process alive once the run has started.
    EXPECT_FALSE((MxRefRegisteredHub<CSharedPool, 1>::HubList().IsCounting()));
    EXPECT_FALSE((MxRefRegisteredHub<CSharedBlock, 1>::HubList().IsCounting()));
    EXPECT_TRUE(CSubprocessBaseFactory::HubList().IsCounting());
    // The code for a link that never came up; one that was up and then lost for good ends with
    // -30396.
    EXPECT_EQ(outcome.endCode, -30395);
    EXPECT_EQ(outcome.result, 1);
}

// Registration outcomes: the parent's answer, or what the registration threw.
TEST(CSubprocessMainTest, RegistrationDecidesBetweenLinkedAndDone)
{
    struct Case {
        const char* name;
        std::function<int()> registration;
        int32_t stateAfterLinkUp;
        int32_t endCode;
    };
    // A thrown LException is judged by its code like a returned answer, so code 0 still links,
    // while an exception of another type becomes -2.
    const Case kCases[] = {
        {"accepted", [] { return 0; }, CSubprocessMain::kLinked, 0},
        {"refused", [] { return 7; }, CSubprocessMain::kDone, 7},
        {"LException", []() -> int { ThrowLException(-108); }, CSubprocessMain::kDone, -108},
        {"LException 0", []() -> int { ThrowLException(0); }, CSubprocessMain::kLinked, 0},
        {"other exception", []() -> int { throw std::runtime_error("x"); }, CSubprocessMain::kDone, -2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Record record;
        int32_t seen = -1;
        const Outcome outcome = RunWith(record, c.registration, [&](CSubprocessMain& main) {
            main.LinkChanged(true);
            seen = main.GetState();
            // Only an accepted run is still going here and needs an end; it comes through the
            // process-wide use count instead of a direct UseCountChanged.
            if (seen == CSubprocessMain::kLinked) {
                MxModuleNotifications::AdjustUseCount(true);
                MxModuleNotifications::AdjustUseCount(false);   // the parent's last use goes
            }
        });
        EXPECT_EQ(seen, c.stateAfterLinkUp);
        EXPECT_EQ(record.registrations, 1);
        EXPECT_EQ(outcome.endCode, c.endCode);
        EXPECT_EQ(outcome.result, c.endCode == 0 ? 0 : 1);
    }
}

TEST(CSubprocessMainTest, LinkUpBeforeTheClientWasAddedStillRegisters)
{
    Record record;
    record.upWhenAdded = true;
    const Outcome outcome = RunWith(record, [] { return 0; }, [](CSubprocessMain& main) {
        // The script raises no link event: the one raised inside AddClient has already registered
        // the factory.
        EXPECT_EQ(main.GetState(), CSubprocessMain::kLinked);
        main.UseCountChanged(false);
    });
    EXPECT_EQ(record.registrations, 1);
    EXPECT_EQ(outcome.result, 0);
}

TEST(CSubprocessMainTest, InterruptedLinkComesBackOrEndsTheRun)
{
    // One end of the pair is given a single peer module, so the first link-up fills the module
    // list with one entry and later link changes have a module to report.
    auto peers = MxMakeTestTransportPair(MxTestTransportKind::kQueue);
    MxModuleDescription parent;
    parent.uid = MxUID{};
    parent.uid.words[0] = 0x5A5A;
    parent.name = "Parent";
    ASSERT_TRUE(peers.first->SetPeerRoutes({{parent, 0}}, 100));

    for (const bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "comes back" : "gone for good");
        Record record;
        record.firstTransport = peers.first.get();
        EventLog log;
        MxModuleNotifications::AddLinkStateListener(&log);
        int32_t afterDrop = -1;
        size_t modules = 0;
        const Outcome outcome = RunWith(record, [] { return 0; }, [&](CSubprocessMain& main) {
            main.LinkChanged(true);
            modules = main.GetModuleList().size();
            main.LinkChanged(false);
            main.UseCountChanged(false);   // not acted on while interrupted
            afterDrop = main.GetState();
            if (comesBack) {
                main.LinkChanged(true);
                EXPECT_EQ(main.GetState(), CSubprocessMain::kLinked);
                main.UseCountChanged(false);
            } else {
                main.TimedOut(true);
            }
        });
        // The log is local to this pass of the loop, so it must be taken off the listeners before
        // it goes.
        MxModuleNotifications::RemoveLinkStateListener(&log);
        EXPECT_EQ(modules, 1u);
        EXPECT_EQ(afterDrop, CSubprocessMain::kInterrupted);
        // The first link-up reports nothing; the drop gives 1, then the return gives 2 or the
        // final loss gives 0.
        EXPECT_EQ(log.events, (comesBack ? std::vector<int>{1, 2} : std::vector<int>{1, 0}));
        EXPECT_EQ(outcome.endCode, comesBack ? 0 : -30396);
        EXPECT_EQ(outcome.result, comesBack ? 0 : 1);
    }
}

TEST(CSubprocessMainTest, EventsThatChangeNothing)
{
    Record record;
    EventLog log;
    MxModuleNotifications::AddLinkStateListener(&log);
    const Outcome outcome = RunWith(record, [] { return 0; }, [](CSubprocessMain& main) {
        main.LinkChanged(false);       // down while linking
        main.TimedOut(false);
        main.UseCountChanged(false);   // not linked yet
        EXPECT_EQ(main.GetState(), CSubprocessMain::kLinking);
        main.LinkChanged(true);        // no first transport: the module list stays empty
        EXPECT_TRUE(main.GetModuleList().empty());
        main.TimedOut(true);           // linked: a passed deadline means nothing
        main.LinkChanged(false);       // empty module list: nobody hears of it
        main.LinkChanged(true);
        EXPECT_EQ(main.GetState(), CSubprocessMain::kLinked);
        main.UseCountChanged(true);
        EXPECT_EQ(main.GetState(), CSubprocessMain::kLinked);
        main.UseCountChanged(false);
        main.LinkChanged(true);        // after the end nothing moves
        EXPECT_EQ(main.GetState(), CSubprocessMain::kDone);
    });
    MxModuleNotifications::RemoveLinkStateListener(&log);
    EXPECT_TRUE(log.events.empty());
    // The script raises the link three times, but only the first registers: the second finds the
    // factory registered and the third finds the run over.
    EXPECT_EQ(record.registrations, 1);
    EXPECT_EQ(outcome.result, 0);
}

TEST(CSubprocessMainTest, PausesHalfASecondBeforeClosingTheLink)
{
    Record record;
    Clock::time_point ended;
    const Outcome outcome = RunWith(record, [] { return 0; }, [&](CSubprocessMain& main) {
        // Read before the event that ends the run, so the measured time covers the whole pause and
        // a slow machine can only lengthen it.
        ended = Clock::now();
        main.TimedOut(true);
    });
    EXPECT_GE(record.linkDestroyed - ended, 500ms);
    // The link must go inside Run, not later with the main object's destructor.
    EXPECT_LE(record.linkDestroyed, outcome.runReturned);
}

TEST(CSubprocessMainTest, OnlyOneMainObjectPerProcess)
{
    Record record;
    TestMain first(record, [] { return 0; });
    // Construction alone makes the object current; Run has not been called.
    EXPECT_EQ(CSubprocessMain::GetCurrent(), &first);
    // The statement runs in a child process, so the exit with status 1 does not end the test
    // program.
    EXPECT_EXIT(TestMain second(record, [] { return 0; }), testing::ExitedWithCode(1), "");
}

}   // namespace
