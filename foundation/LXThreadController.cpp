/*
 * Moves a controller from Running through Stopping to Stopped, with its state kept under the
 * global LX lock. OnRemove passes a thread's exit code to OnThreadEnded, which may queue a cleanup
 * item whose Perform calls StopAll; StopAll can also be called directly. mStopCount counts the
 * stops queued or in progress, and the one that brings it to 0 sets Stopped and, if asked, deletes
 * the controller.
 */
#include "LXThreadController.h"
#include "LXMainThreadSwitcher.h"
#include "LXThread.h"

#include <MacErrors.h>

#include <cstdio>

namespace {

// Stops a controller's threads on the main thread, so that a finishing thread never waits for its siblings.
class LXThreadControllerCleanup : public LXMainThreadSwitcher {
public:
    explicit LXThreadControllerCleanup(LXThreadController* controller) : mController(controller) {}
    int Perform() override;

private:
    LXThreadController* mController;
};

}   // namespace

// Friend-free access to the stop count: the cleanup item is the only outside user.
struct LXThreadControllerAccess {
    static int32_t& StopCount(LXThreadController& c);
};

LXThreadController::LXThreadController(int capacity, bool deleteWhenStopped)
    : LXThreadSet(capacity), mDeleteWhenStopped(deleteWhenStopped)
{
}

LXThreadController::~LXThreadController()
{
    LXLockGlobal();
    // Keeps the StopAll below from deleting an object already being destroyed.
    mDeleteWhenStopped = false;
    if (mState == kStopping)
        std::fprintf(stderr, "LXThreadController: destroyed while stopping; use Release\n");
    const bool running = mState == kRunning;
    LXUnlockGlobal();
    if (running)
        (void)LXThreadController::StopAll();
}

void LXThreadController::SetDeleteWhenStopped(bool on)
{
    LXLockGlobal();
    mDeleteWhenStopped = on;
    LXUnlockGlobal();
}

int LXThreadController::GetControllerState() const
{
    LXLockGlobal();
    const int s = mState;
    LXUnlockGlobal();
    return s;
}

int LXThreadController::GetStopCode() const
{
    LXLockGlobal();
    const int s = mStopCode;
    LXUnlockGlobal();
    return s;
}

int LXThreadController::GetPrincipalThread() const
{
    LXLockGlobal();
    const int s = mPrincipalThread;
    LXUnlockGlobal();
    return s;
}

void LXThreadController::SetPrincipalThread(int id)
{
    LXLockGlobal();
    mPrincipalThread = id;
    LXUnlockGlobal();
}

bool LXThreadController::IsRunningWithThreads() const
{
    LXLockGlobal();
    const bool r = mState == kRunning && GetCount() > 0;
    LXUnlockGlobal();
    return r;
}

bool LXThreadController::Add(int id)
{
    // Checking the state and adding under one hold keeps a thread from joining after a stop has
    // begun.
    LXLockGlobal();
    const bool r = mState == kRunning && LXThreadSet::Add(id);
    LXUnlockGlobal();
    return r;
}

void LXThreadController::OnRemove(int id)
{
    LXThread* t = LXFindThread(id);
    // An id no longer in the table counts as exit code 0 and so stops nothing.
    OnThreadEnded(t, t ? t->GetExitCode() : 0);
}

void LXThreadController::OnThreadEnded(LXThread* thread, int exitCode)
{
    LXLockGlobal();
    // StopAll ends threads with code 1, so 0 and 1 are not failures: code 5 stops the set, code 0
    // only from the principal thread.
    if (mState == kRunning &&
        ((exitCode != 0 && exitCode != 1) || (thread && thread->GetID() == mPrincipalThread)))
        KillAllThreadsLater(exitCode);
    LXUnlockGlobal();
}

int LXThreadController::StopAll(int exitCode, bool wait) { return LXThreadSet::StopAll(exitCode, wait); }

void LXThreadController::KillAllThreadsLater(int exitCode)
{
    LXLockGlobal();
    if (mState == kRunning) {
        mStopCode = exitCode;
        mState = kStopping;
        // Reserves a place for the queued item, so a direct StopAll meanwhile goes from 1 to 2 and
        // back to 1 and cannot delete the controller before Perform runs.
        ++mStopCount;
        (void)(new LXThreadControllerCleanup(this))->Run(true);
    }
    LXUnlockGlobal();
}

int LXThreadController::StopAll()
{
    // From here the lock is held once and released on return, even if the caller brought that
    // hold.
    if (!LXEnterLockRule())
        return threadBadAppContextErr;
    int result = 0;
    if (mState != kStopped) {
        mState = kStopping;
        ++mStopCount;
        result = LXThreadSet::StopAll(1, true);   // releases the lock
        LXLockGlobal();
    }
    if (mState != kStopped) {
        if (--mStopCount <= 0) {
            mState = kStopped;
            if (mDeleteWhenStopped) {
                OnStopped();
                LXUnlockGlobal();
                delete this;
                return result;
            }
        }
    }
    LXUnlockGlobal();
    return result;
}

void LXThreadController::Release()
{
    LXLockGlobal();
    if (mState != kStopped) {
        // The last stop to finish does the deleting, so the object may be gone when StopAll
        // returns.
        mDeleteWhenStopped = true;
        LXUnlockGlobal();
        (void)StopAll();
        return;
    }
    OnStopped();
    LXUnlockGlobal();
    delete this;
}

void LXThreadController::OnStopped() {}

int32_t& LXThreadControllerAccess::StopCount(LXThreadController& c) { return c.mStopCount; }

int LXThreadControllerCleanup::Perform()
{
    LXLockGlobal();
    // Gives back the queued place; StopAll counts itself again under the same hold, so no other
    // thread sees the gap.
    --LXThreadControllerAccess::StopCount(*mController);
    (void)mController->StopAll();   // uses this hold
    return 0;
}
