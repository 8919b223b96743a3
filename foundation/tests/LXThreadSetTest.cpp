/*
 * Drives groups of threads through a thread set and through a controller, which is a set that also
 * reacts when a member fails, and checks runners that attach themselves to a controller. Threads
 * are created first, added by ID and only then started, so that membership is settled before a
 * body can end. Most bodies park on a semaphore until the test stops or releases them. Runners
 * report their deletion from their destructors, and the tests wait for those reports because the
 * threads use objects in the test's frame.
 */
#include "LXTestSupport.h"

#include "foundation/LXThreadController.h"
#include "foundation/LXThreadSet.h"
#include "foundation/MxThreadRunner.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// n threads that wait until stopped (or released).
struct Sleepers {
    LXSemaphore deleted{0};
    // Each Signal lets one sleeper end normally.
    LXSemaphore release{0};
    std::vector<int> ids;
    // Runners keep raw pointers to these codes, so each is allocated separately and stays put
    // while the vector grows. A value of -1000 means the body has not ended.
    std::vector<std::unique_ptr<std::atomic<int>>> codes;
    explicit Sleepers(int n)
    {
        for (int i = 0; i < n; ++i) {
            codes.push_back(std::make_unique<std::atomic<int>>(-1000));
            // Created but not started; the tests start them by ID. The body captures this object,
            // which must therefore outlive its threads: wait with AllDeleted before it goes out of
            // scope.
            auto* r = new TestRunner([this] { (void)release.Wait(kLXDeadlineForever); }, &deleted, codes.back().get());
            ids.push_back(r->GetThread()->GetID());
        }
    }
    // Started, and waiting in their bodies.
    bool AllWaiting()
    {
        // Tests that check end codes need this first: a thread stopped before its body starts
        // never runs it, and its code would stay at -1000.
        return WaitFor([this] {
            for (int id : ids) {
                LXThread* t = LXFindThread(id);
                if (!t || t->GetState() != kLXThreadPrimWait)
                    return false;
            }
            return true;
        });
    }
    // Uses up one signal per runner, so n must be the number of runners still expected to go. The
    // 10 s limit applies to each wait, not to the whole call.
    bool AllDeleted(int n)
    {
        for (int i = 0; i < n; ++i)
            if (deleted.Wait(InMs(10000)) != 0)
                return false;
        return true;
    }
};

// Counts OnStopped calls in a counter owned by the test, which can still be read after the
// controller has deleted itself.
class CountingController : public LXThreadController {
public:
    CountingController(int capacity, bool deleteWhenStopped, std::atomic<int>& stopped)
        : LXThreadController(capacity, deleteWhenStopped), mStopped(stopped)
    {
    }
    void OnStopped() override { ++mStopped; }

private:
    std::atomic<int>& mStopped;
};

}   // namespace

TEST(LXThreadSetTest, AddRemoveAndGrow)
{
    Sleepers s(3);
    // Thread 1, the main thread, and the first sleeper fill the capacity of 2. The third member
    // doubles it to 4, and the fourth just fits.
    LXThreadSet set(2);
    EXPECT_FALSE(set.Add(999999));   // no such thread
    EXPECT_TRUE(set.Add(1));
    EXPECT_FALSE(set.Add(1));        // already present
    EXPECT_TRUE(set.Add(s.ids[0]));
    EXPECT_EQ(set.GetCapacity(), 2);
    EXPECT_TRUE(set.Add(s.ids[1]));
    EXPECT_EQ(set.GetCapacity(), 4);
    EXPECT_TRUE(set.Add(s.ids[2]));
    EXPECT_EQ(set.GetCount(), 4);
    // The thread exists but was never started, and either of these states is accepted for it.
    const int notStarted = set.GetState(s.ids[0]);
    EXPECT_TRUE(notStarted == kLXThreadWaiting || notStarted == kLXThreadStopped) << notStarted;
    EXPECT_EQ(set.GetGroup(1), 2);
    EXPECT_EQ(set.GetState(999999), 0);
    EXPECT_TRUE(set.Remove(s.ids[0], false));
    EXPECT_FALSE(set.Remove(s.ids[0], false));
    // Removal closes the gap and keeps the order: {1, a, b, c} without a becomes {1, b, c}, and
    // the freed last slot reads 0.
    EXPECT_EQ(set.GetAt(0), 1);
    EXPECT_EQ(set.GetAt(1), s.ids[1]);
    EXPECT_EQ(set.GetAt(2), s.ids[2]);
    EXPECT_EQ(set.GetAt(3), 0);

    // The copy is independent of its source. RetainOnly intersects, so {1, b, c} with {c} leaves
    // {c}; RemoveAll subtracts, so the source becomes {1, b}. Assign then replaces the copy's
    // contents instead of merging them, giving 2 members and not 3.
    LXThreadSet other(set, 1);
    EXPECT_EQ(other.GetCount(), 3);
    LXThreadSet only(4);
    only.Add(s.ids[2]);
    other.RetainOnly(only);
    EXPECT_EQ(other.GetCount(), 1);
    EXPECT_EQ(other.GetAt(0), s.ids[2]);
    set.RemoveAll(only);
    EXPECT_FALSE(set.Contains(s.ids[2]));
    other.Assign(set);
    EXPECT_EQ(other.GetCount(), 2);

    // Stopped by ID and not through the set, because the first sleeper is no longer a member.
    for (int id : s.ids)
        LXFindThread(id)->Stop(1, true);
    ASSERT_TRUE(s.AllDeleted(3));
    EXPECT_FALSE(set.Contains(s.ids[1]));   // finished threads leave every set
    EXPECT_EQ(set.GetCount(), 1);
    // Starting an ID that is not a member returns 1, where a successful start returns 0.
    EXPECT_EQ(set.Start(s.ids[1]), 1);
}

TEST(LXThreadSetTest, StopAllWaitsForEveryMember)
{
    Sleepers s(3);
    LXThreadSet set(4);
    for (int id : s.ids) {
        set.Add(id);
        EXPECT_EQ(set.Start(id), 0);
    }
    ASSERT_TRUE(s.AllWaiting());
    // The code given here reaches each body as the code of the exception that ends its wait.
    EXPECT_EQ(set.StopAll(8, true), 0);
    EXPECT_EQ(set.GetCount(), 0);
    ASSERT_TRUE(s.AllDeleted(3));
    for (auto& code : s.codes)
        EXPECT_EQ(code->load(), 8);
}

TEST(LXThreadSetTest, ControllerStopsEveryoneWhenOneFails)
{
    std::atomic<int> stopped{0};
    LXThreadController controller(4, false);
    Sleepers s(2);
    LXSemaphore failedDeleted(0);
    // This body returns normally; its exit code of -36 alone marks it as failed. It starts last,
    // once the sleepers are waiting, so that the resulting stop finds them inside their bodies.
    auto* failing = new TestRunner(
        [] {
            LXSleepMilliseconds(20);
            LXGetCurrentThread()->SetExitCode(-36);
        },
        &failedDeleted);
    for (int id : s.ids)
        ASSERT_TRUE(controller.Add(id));
    ASSERT_TRUE(controller.Add(failing->GetThread()->GetID()));
    for (int id : s.ids)
        controller.Start(id);
    ASSERT_TRUE(s.AllWaiting());
    failing->Start();
    ASSERT_EQ(failedDeleted.Wait(InMs(5000)), 0);
    ASSERT_TRUE(s.AllDeleted(2));   // stopped by the main thread's passes
    // The sleepers are stopped with code 1, while the controller keeps the -36 of the thread that
    // failed.
    for (auto& code : s.codes)
        EXPECT_EQ(code->load(), 1);
    EXPECT_EQ(controller.GetStopCode(), -36);
    EXPECT_TRUE(WaitFor([&] { return controller.GetControllerState() == LXThreadController::kStopped; }));
    EXPECT_FALSE(controller.Add(1));   // no longer running
    (void)stopped;
}

TEST(LXThreadSetTest, ControllerIgnoresNormalEnds)
{
    LXThreadController controller(4, false);
    Sleepers s(1);
    LXSemaphore deleted(0);
    // Exit codes 0 and 1 both count as normal ends: the two threads leave the set, the sleeper
    // stays, and the controller keeps running.
    auto* zero = new TestRunner([] {}, &deleted);
    auto* one = new TestRunner([] { LXGetCurrentThread()->SetExitCode(1); }, &deleted);
    controller.Add(s.ids[0]);
    controller.Add(zero->GetThread()->GetID());
    controller.Add(one->GetThread()->GetID());
    controller.Start(s.ids[0]);
    zero->Start();
    one->Start();
    ASSERT_EQ(deleted.Wait(InMs(5000)), 0);
    ASSERT_EQ(deleted.Wait(InMs(5000)), 0);
    LXSleepMilliseconds(20);   // passes of the main thread: nothing is queued for it
    EXPECT_EQ(controller.GetControllerState(), LXThreadController::kRunning);
    EXPECT_EQ(controller.GetCount(), 1);
    s.release.Signal();
    ASSERT_TRUE(s.AllDeleted(1));
}

TEST(LXThreadSetTest, ReleaseDeletesTheController)
{
    std::atomic<int> stopped{0};
    auto* idle = new CountingController(2, false, stopped);
    // With no members there is nothing to wait for, so the controller is stopped as soon as the
    // call returns.
    EXPECT_EQ(idle->StopAll(), 0);
    EXPECT_EQ(idle->GetControllerState(), LXThreadController::kStopped);
    idle->Release();   // stopped: deleted at once
    EXPECT_EQ(stopped.load(), 1);

    auto* busy = new CountingController(2, false, stopped);
    Sleepers s(2);
    for (int id : s.ids) {
        busy->Add(id);
        busy->Start(id);
    }
    // The pointer must not be used after this, as the controller deletes itself once its threads
    // have ended.
    busy->Release();   // stops its threads, then deletes itself
    ASSERT_TRUE(s.AllDeleted(2));
    EXPECT_EQ(stopped.load(), 2);
}

namespace {

// Turns the finish callback into a semaphore the test can wait on. It must outlive the runner that
// reports to it.
class Finished : public MxThreadRunnerListener {
public:
    void ThreadRunnerFinished(MxThreadRunner*) override { mDone.Signal(); }
    LXSemaphore mDone{0};
};

// Lets an exception escape its body and counts its own deletion.
class Throwing : public MxThreadRunner {
public:
    Throwing(std::atomic<int>* deleted) : mDeleted(deleted) {}
    ~Throwing() override { ++*mDeleted; }
    void Run() override { ThrowLException(-36); }
    std::atomic<int>* mDeleted;
};

}   // namespace

TEST(LXThreadSetTest, MxThreadRunnerTurnsTheExceptionIntoTheExitCode)
{
    std::atomic<int> deleted{0};
    LXThreadSet watch(2);
    Finished listener;
    auto* runner = new Throwing(&deleted);
    // Listener and controller are attached before Start, because the runner deletes itself after
    // its body and the pointer may be stale from then on.
    runner->SetFinishListener(&listener);
    LXThreadController controller(2, false);
    runner->AddToController(&controller);
    ASSERT_EQ(controller.GetCount(), 1);
    runner->Start();
    ASSERT_EQ(listener.mDone.Wait(InMs(5000)), 0);
    EXPECT_TRUE(WaitFor([&] { return deleted.load() == 1; }));
    // The exception's code becomes the thread's exit code, which the controller treats as a
    // failure. Polled, since this may happen after the listener was told.
    EXPECT_TRUE(WaitFor([&] { return controller.GetStopCode() == -36; }));
}

namespace {

// Records separately whether its body ran and that it was deleted, so that the test can see one
// without the other.
class Deleted : public MxThreadRunner {
public:
    Deleted(LXSemaphore* deleted, std::atomic<int>* ran) : mDeleted(deleted), mRan(ran) {}
    ~Deleted() override { mDeleted->Signal(); }
    void Run() override { ++*mRan; }
    LXSemaphore* mDeleted;
    std::atomic<int>* mRan;
};

}   // namespace

// Stopped before its body starts, the thread never runs the body, and the object is still deleted.
TEST(LXThreadSetTest, MxThreadRunnerStoppedBeforeItStartsIsDeleted)
{
    LXSemaphore deleted(0);
    std::atomic<int> ran{0};
    Finished listener;
    auto* runner = new Deleted(&deleted, &ran);
    runner->SetFinishListener(&listener);
    LXThreadController controller(2, false);
    runner->AddToController(&controller);
    ASSERT_EQ(controller.GetCount(), 1);
    // The thread was added but never started, so this stop comes before its body could run.
    EXPECT_EQ(controller.StopAll(5, true), 0);
    ASSERT_EQ(deleted.Wait(InMs(10000)), 0);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(listener.mDone.GetCount(), 0);   // it never finished a body
}

TEST(LXThreadSetTest, DebugLevel)
{
    EXPECT_EQ(MxGetDebugLevel(), 5);
    // The setter returns the level in force after the call. Asking for 7 leaves it at 5, while 3
    // is accepted.
    EXPECT_EQ(MxSetDebugLevel(7), 5);
    EXPECT_EQ(MxSetDebugLevel(3), 3);
    EXPECT_EQ(MxGetDebugLevel(), 3);
    // Puts back the level the first check expects, so that the test can run again in the same
    // process.
    MxSetDebugLevel(5);
}
