/*
 * Checks what an LException carries (code, text, message string and ID) and what its mere
 * existence does to the thread that holds it. On a scheduler thread a live exception moves the
 * thread from group 1 to group 2 and counts as unwinding until it is destroyed; a plain pthread is
 * left alone. Work runs in TestRunner threads that signal a semaphore on deletion, and the tests
 * wait for that before reading results held in their own locals. The last tests cover the
 * platform's exception guards and the wake-up of a main thread that holds group 2.
 */
#include "LXTestSupport.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LXMainThreadSwitcher.h"
#include "foundation/MxUID.h"

#include <ExceptionStatus.h>
#include <QuickTime/Components.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <unistd.h>

TEST(LExceptionTest, ThrowLExceptionCarriesTheCodeAsItsText)
{
    try {
        ThrowLException(-43);
        FAIL();
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -43);
        EXPECT_STREQ(e.what(), "(ID=-43)");
    }
}

TEST(LExceptionTest, Messages)
{
    struct Case {
        const char* name;
        LException e;
        const char* text;
    };
    // Declared before the table, so the string outlives the exceptions built from it.
    const TCFString cf("from a string");
    const Case cases[] = {
        {"C string", LException(-36, "disk trouble"), "disk trouble"},
        {"null", LException(-50, static_cast<const char*>(nullptr)), "(ID=-50)"},
        {"empty", LException(-50, ""), "(ID=-50)"},
        {"CF string", LException(-208, cf.Get()), "from a string"},
        {"empty CF string", LException(7, EmptyCFString()), "(ID=7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.e.what(), c.text);
        EXPECT_NE(c.e.GetMessage(), nullptr);
    }
}

TEST(LExceptionTest, LongMessagesAreCutInTheTextOnly)
{
    const std::string longText(300, 'x');
    LException e(-1, longText.c_str());
    // what() keeps the first 254 characters, while the message string below still has the full
    // 300.
    EXPECT_EQ(std::string(e.what()), std::string(254, 'x'));
    EXPECT_EQ(CFStringGetLength(e.GetMessage()), 300);
}

TEST(LExceptionTest, IdsAreUniqueAndCarryTheProcess)
{
    LException a(1, "a");
    LException b(1, "b");
    // The low half tells exceptions of one process apart and has bit 0x20000000 set; the high half
    // is shared by them and derived from the process ID.
    const uint32_t lowA = uint32_t(a.GetExceptionID()), lowB = uint32_t(b.GetExceptionID());
    EXPECT_NE(lowA, lowB);
    EXPECT_TRUE(lowA & 0x20000000);
    EXPECT_TRUE(lowB & 0x20000000);
    const uint32_t high = uint32_t(uint64_t(a.GetExceptionID()) >> 32);
    EXPECT_EQ(high, uint32_t(uint64_t(b.GetExceptionID()) >> 32));
    EXPECT_EQ(high, 0x7F000001u ^ uint32_t(getpid()));
    // A copy stands for the same exception, so it keeps the ID instead of drawing a new one.
    LException copy(a);
    EXPECT_EQ(copy.GetExceptionID(), a.GetExceptionID());
    EXPECT_EQ(copy.GetCode(), 1);
    EXPECT_STREQ(copy.what(), "a");
    // An exception received from elsewhere keeps the ID it arrived with.
    LException received(5, CFSTR("remote"), 0x123456789LL, kLExceptionReceived);
    EXPECT_EQ(received.GetExceptionID(), 0x123456789LL);
}

TEST(LExceptionTest, ExceptionModeOnAWorker)
{
    // afterUnwinding starts at 1 because 0 is expected: the worker must really store it for the
    // test to pass.
    std::atomic<int> before{0}, during{0}, unwinding{0}, after{0}, afterUnwinding{1}, outstanding{0};
    LXSemaphore deleted(0);
    (new TestRunner(
         [&] {
             before = LXGetCurrentThread()->GetGroup();
             {
                 // Nothing is thrown: constructing the object is enough to enter group 2, and the
                 // end of this block leaves it.
                 LException e(-1, "held");
                 during = LXGetCurrentThread()->GetGroup();
                 unwinding = LXIsUnwinding();
                 LXThreadDumpInfo info;
                 LXGetCurrentThread()->GetDumpInfo(info);
                 outstanding = info.outstandingExceptions;
             }
             after = LXGetCurrentThread()->GetGroup();
             afterUnwinding = LXIsUnwinding();
         },
         &deleted))
        ->Start();
    // Must come before the checks, since the worker writes to this function's locals by reference.
    ASSERT_EQ(deleted.Wait(InMs(5000)), 0);
    EXPECT_EQ(before.load(), 1);
    EXPECT_EQ(during.load(), 2);
    EXPECT_EQ(unwinding.load(), 1);
    EXPECT_EQ(outstanding.load(), 1);
    EXPECT_EQ(after.load(), 1);
    EXPECT_EQ(afterUnwinding.load(), 0);
}

TEST(LExceptionTest, OutsideTheSystemNothingIsRegistered)
{
    pthread_t t;
    // Static so that the captureless thread function can reach it, and therefore reset on each
    // run.
    static bool ok;
    ok = false;
    pthread_create(
        &t, nullptr,
        [](void*) -> void* {
            try {
                ThrowLException(-2);
            } catch (const LException& e) {
                ok = e.GetCode() == -2 && LXGetCurrentThread() == nullptr && !LXIsUnwinding();
            }
            return nullptr;
        },
        nullptr);
    pthread_join(t, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(LXIsUnwinding());
}

TEST(LExceptionTest, UnwindingIsSeenByDestructors)
{
    struct Probe {
        bool* seen;
        // Evaluated while the stack unwinds. The thrown value is an int, so this shows that
        // LXIsUnwinding does not depend on an LException.
        ~Probe() { *seen = std::uncaught_exceptions() > 0 && LXIsUnwinding(); }
    };
    bool seen = false;
    try {
        Probe p{&seen};
        throw 5;
    } catch (int) {
    }
    EXPECT_TRUE(seen);
}

namespace {

ComponentResult ThrowsFileNotFound(Handle) { ThrowLException(-43); }

ComponentResult GuardedEntry(ComponentParameters* cp, Handle storage)
{
    // Open and close must succeed, or there would be no instance to call; any other selector
    // reaches the throwing function.
    if (cp->what == kComponentOpenSelect || cp->what == kComponentCloseSelect)
        return noErr;
    return CallComponentFunctionWithStorage(storage, cp, ThrowsFileNotFound);
}

}   // namespace

// The platform's exception guards learn an LException's code through the hook this library installs.
TEST(LExceptionTest, PlatformGuardsReportTheCode)
{
    EXPECT_EQ(StatusOfCall([]() -> OSStatus { ThrowLException(-43); }), -43);
    // An exception that carries no code is reported as -1.
    EXPECT_EQ(StatusOfCall([]() -> OSStatus { throw std::bad_alloc(); }), -1);

    ComponentDescription cd{FourCC("tlex"), FourCC("thro"), FourCC("test"), 0, 0};
    Component c = RegisterComponent(&cd, GuardedEntry, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(CallComponent(ci, 1), -43);
    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(UnregisterComponent(c), noErr);
}

namespace {
std::mutex sWakeMutex;
std::condition_variable sWakeCondition;
int sWakes = 0;
void CountWake()
{
    std::lock_guard<std::mutex> lock(sWakeMutex);
    ++sWakes;
    sWakeCondition.notify_all();
}
}   // namespace

// A main thread that waits outside the scheduler (as in a run loop) keeps the exclusive group. A worker
// whose exception needs that group must ask for the main thread's wake-up, not wait for its next timer.
TEST(LExceptionTest, AnExceptionOnAWorkerWakesAnIdleMainThread)
{
    // The premise of the test: the main thread holds the group that the worker's exception is
    // going to need.
    ASSERT_EQ(LXGetCurrentThread()->GetGroup(), 2);
    {
        std::lock_guard<std::mutex> lock(sWakeMutex);
        sWakes = 0;
    }
    LXSetMainThreadWakeHook(&CountWake);
    std::atomic<int> during{0};
    LXSemaphore deleted(0);
    (new TestRunner(
         [&] {
             // Cannot finish until the main thread gives up group 2, which happens only after the
             // wake-up below.
             LException e(-1, "held");
             during = LXGetCurrentThread()->GetGroup();
         },
         &deleted))
        ->Start();
    bool woken;
    {
        std::unique_lock<std::mutex> lock(sWakeMutex);
        // The predicate covers a wake that came before this wait began, as well as spurious
        // returns; sWakes is guarded by the same mutex.
        woken = sWakeCondition.wait_for(lock, std::chrono::seconds(20), [] { return sWakes > 0; });
    }
    // The hook is global, so it is removed before an assertion below can leave the test.
    LXSetMainThreadWakeHook(nullptr);
    (void)LXYield();   // the pass the wake-up asks for
    ASSERT_EQ(deleted.Wait(InMs(20000)), 0);
    EXPECT_TRUE(woken);
    EXPECT_EQ(during.load(), 2);
}
