#pragma once
// A thread of the system: a heap object whose Run is the thread's body and which owns its LXThread.

class LXThread;

class LXThreadRunner {
public:
    /// Creates the LXThread, whose POSIX thread waits Stopped until Start.
    LXThreadRunner();
    /// The LXThread is not touched: the runner is deleted by its own thread when Run has returned.
    virtual ~LXThreadRunner();
    LXThreadRunner(const LXThreadRunner&) = delete;
    LXThreadRunner& operator=(const LXThreadRunner&) = delete;

    /// The thread body, run once.
    virtual void Run() = 0;
    /// Called by a stopper every 50 ms while the thread is inside a blocking call; must be safe to call
    /// from another thread. Empty by default.
    virtual void Interrupt();

    int Start();
    LXThread* GetThread() const { return mThread; }
    void SetExitCode(int code);

private:
    LXThread* mThread;
};
