#pragma once
// A thread set that stops all its threads when one fails (or its principal thread ends) and can delete
// itself once all have stopped.

#include "foundation/LXThreadSet.h"

class LXThread;

class LXThreadController : public LXThreadSet {
public:
    enum : int32_t { kRunning = 1, kStopping = 2, kStopped = 3 };

    LXThreadController(int capacity, bool deleteWhenStopped);
    /// A running controller stops its threads first. Destroying a stopping controller is a programming
    /// error: use Release.
    ~LXThreadController() override;

    void SetDeleteWhenStopped(bool on);
    int GetControllerState() const;
    int GetStopCode() const;
    int GetPrincipalThread() const;
    void SetPrincipalThread(int id);
    /// Running with at least one thread.
    bool IsRunningWithThreads() const;

    /// Only while running.
    bool Add(int id) override;
    void OnRemove(int id) override;
    int StopAll(int exitCode, bool wait) override;

    /// Stopped: deletes itself at once; otherwise once all its threads have stopped.
    virtual void Release();
    /// Stops every thread (exit code 1) and waits; 0, or -619 when the caller holds the lock twice.
    virtual int StopAll();
    /// Records the code and stops all threads later, on the main thread.
    virtual void KillAllThreadsLater(int exitCode);
    /// A thread ending with a code other than 0 or 1, or the principal thread, stops the others.
    virtual void OnThreadEnded(LXThread* thread, int exitCode);
    /// Called before the controller deletes itself.
    virtual void OnStopped();

private:
    friend struct LXThreadControllerAccess;
    int32_t mState = kRunning;
    int32_t mStopCode = 0;
    int32_t mPrincipalThread = 0;
    int32_t mStopCount = 0;
    bool mDeleteWhenStopped;
};
