#pragma once
// Base of the RPC framework's threads: runs an object's Run on an LX thread, turns an escaping LException
// into the thread's exit code, tells a listener of the end and deletes the object.

class LXThreadController;
class MxThreadRunner;
class MxThreadRunnerHelper;

/// Told when an MxThreadRunner has finished (just before it is deleted).
class MxThreadRunnerListener {
public:
    virtual ~MxThreadRunnerListener();
    virtual void ThreadRunnerFinished(MxThreadRunner* runner) = 0;
};

class MxThreadRunner {
public:
    MxThreadRunner();
    virtual void Start();
    /// The body.
    virtual void Run() = 0;
    virtual ~MxThreadRunner();
    MxThreadRunner(const MxThreadRunner&) = delete;
    MxThreadRunner& operator=(const MxThreadRunner&) = delete;

    /// Adds the thread to the controller (when both exist).
    void AddToController(LXThreadController* controller);
    void SetFinishListener(MxThreadRunnerListener* listener) { mListener = listener; }
    MxThreadRunnerListener* GetFinishListener() const { return mListener; }
    MxThreadRunnerHelper* GetHelper() const { return mHelper; }

private:
    MxThreadRunnerHelper* mHelper;   // deleted by its own thread
    MxThreadRunnerListener* mListener = nullptr;
};

/// Process-wide debug level (1..5, initially 5); both return the level in force.
int MxSetDebugLevel(int level);
int MxGetDebugLevel();
