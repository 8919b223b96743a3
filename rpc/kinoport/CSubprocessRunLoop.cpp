#include "CSubprocessRunLoop.h"

#include "foundation/LException.h"
#include "foundation/LXMainThreadSwitcher.h"
#include "foundation/LXThread.h"
#include "foundation/LXTime.h"

#include <CoreFoundation/CFDate.h>

namespace {
constexpr CFTimeInterval kYieldInterval = 0.1;
// The loop woken for main-thread work; read by the wake hook and changed under the global LX lock, which
// the hook runs under, so the loop cannot go while the hook uses it.
CSubprocessCFRunLoop* sWokenLoop = nullptr;
}   // namespace

void CSubprocessCFRunLoop::WakeHook()
{
    if (CSubprocessCFRunLoop* loop = sWokenLoop) {
        CFRunLoopSourceSignal(loop->mWakeSource);
        CFRunLoopWakeUp(loop->mRunLoop);
    }
}

void CSubprocessCFRunLoop::WakeSourcePerform(void*)
{
    (void)LXYield();   // the main thread's pass through the scheduler drains its queue
}

CSubprocessCFRunLoop::CSubprocessCFRunLoop(CFRunLoopRef runLoop)
    : mRunLoop(runLoop ? runLoop : CFRunLoopGetCurrent())
{
    CFRunLoopTimerContext context = {0, this, nullptr, nullptr, nullptr};
    mTimer.Adopt(CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kYieldInterval,
                                      kYieldInterval, 0, 0, &CSubprocessCFRunLoop::TimerCallback, &context));
    if (mTimer)
        CFRunLoopAddTimer(mRunLoop, mTimer, kCFRunLoopCommonModes);
    if (LXIsMainThread() && mRunLoop == CFRunLoopGetCurrent()) {
        CFRunLoopSourceContext source = {};
        source.info = this;
        source.perform = &CSubprocessCFRunLoop::WakeSourcePerform;
        mWakeSource.Adopt(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &source));
        if (mWakeSource) {
            CFRunLoopAddSource(mRunLoop, mWakeSource, kCFRunLoopCommonModes);
            LXLockGlobal();
            sWokenLoop = this;
            LXUnlockGlobal();
            LXSetMainThreadWakeHook(&CSubprocessCFRunLoop::WakeHook);
        }
    }
}

CSubprocessCFRunLoop::~CSubprocessCFRunLoop()
{
    if (mWakeSource) {
        LXLockGlobal();
        if (sWokenLoop == this)
            sWokenLoop = nullptr;
        LXUnlockGlobal();
        CFRunLoopSourceInvalidate(mWakeSource);
    }
    if (mTimer)
        CFRunLoopTimerInvalidate(mTimer);
}

void CSubprocessCFRunLoop::RunLoop()
{
    if (mRunLoop != CFRunLoopGetCurrent())
        ThrowLException(-50);
    CFRunLoopRun();
}

void CSubprocessCFRunLoop::WakeRunLoop()
{
    // Stopping must happen on the loop's own thread, which is the main LX thread.
    class abc : public LXMainThreadSwitcher {
    public:
        explicit abc(CSubprocessCFRunLoop* loop) : mLoop(loop) {}
        int Perform() override
        {
            CFRunLoopStop(mLoop->mRunLoop);
            CFRunLoopWakeUp(mLoop->mRunLoop);
            return 0;
        }

    private:
        CSubprocessCFRunLoop* mLoop;
    };
    abc* stopper = new abc(this);
    stopper->Run(false);
    delete stopper;
}

void CSubprocessCFRunLoop::TimerFired()
{
    (void)LXYield();   // outside the LX system there is nothing to hand over to
}

void CSubprocessCFRunLoop::TimerCallback(CFRunLoopTimerRef, void* info)
{
    static_cast<CSubprocessCFRunLoop*>(info)->TimerFired();
}

void CSubprocessAnyThreadRunLoop::RunLoop()
{
    (void)mSemaphore.Wait(kLXDeadlineForever);   // a forever wait only returns with a count
}

void CSubprocessAnyThreadRunLoop::WakeRunLoop()
{
    mSemaphore.Signal();
}
