#pragma once
// Helpers shared by the runtime's tests: runners built from lambdas and deadline-bound waits.

#include "foundation/LException.h"
#include "foundation/LXSemaphore.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"

#include <atomic>
#include <functional>

// A runner whose body is a function; it records how the body ended and signals when it is deleted.
class TestRunner : public LXThreadRunner {
public:
    explicit TestRunner(std::function<void()> body, LXSemaphore* deleted = nullptr,
                        std::atomic<int>* endCode = nullptr)
        : mBody(std::move(body)), mDeleted(deleted), mEndCode(endCode)
    {
    }
    ~TestRunner() override
    {
        if (mDeleted)
            mDeleted->Signal();
    }
    void Run() override
    {
        try {
            mBody();
            if (mEndCode)
                mEndCode->store(0);
        } catch (const LException& e) {
            if (mEndCode)
                mEndCode->store(e.GetCode());
            throw;
        }
    }
    void Interrupt() override
    {
        if (mOnInterrupt)
            mOnInterrupt();
    }
    std::function<void()> mOnInterrupt;

private:
    std::function<void()> mBody;
    LXSemaphore* mDeleted;
    std::atomic<int>* mEndCode;
};

// How late a wait may return: loose, since a loaded machine may leave a woken thread unscheduled for a
// long while; it catches waits that ignore their deadline, not lateness.
constexpr int64_t kLooseLateBound = 5000000000;

// Deadline in milliseconds from now.
inline LXTime InMs(int64_t ms) { return LXCurrentTime() + ms * 1000000; }

// Waits for a runner's signal: false when it did not come in time, after which it waits on without limit,
// so that no thread of a test can touch the test's frame once the test has returned.
inline bool WaitForSignal(LXSemaphore& signal, int64_t ms = 30000)
{
    if (signal.Wait(InMs(ms)) == 0)
        return true;
    (void)signal.Wait(kLXDeadlineForever);
    return false;
}

// Spins (passing through the scheduler) until the predicate holds or the deadline passes.
template <class P> bool WaitFor(P predicate, int64_t ms = 5000)
{
    const LXTime deadline = InMs(ms);
    while (!predicate()) {
        if (LXCurrentTime() > deadline)
            return false;
        LXSleepMilliseconds(1);
    }
    return true;
}
