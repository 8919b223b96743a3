/*
 * Connects an MxThreadRunner to an LX thread through a helper that owns it. Start goes to the
 * helper, whose Run executes the body, stores an LException's code as exit code, tells the
 * listener and deletes the runner. Other exceptions end here without setting an exit code.
 */
#include "MxThreadRunner.h"
#include "LException.h"
#include "LXThread.h"
#include "LXThreadController.h"
#include "LXThreadRunner.h"

#include <atomic>
#include <utility>

class MxThreadRunnerHelper : public LXThreadRunner {
public:
    explicit MxThreadRunnerHelper(MxThreadRunner* runner) : mRunner(runner) {}
    // A thread stopped before its body started never runs Run: the object it would have deleted goes here.
    ~MxThreadRunnerHelper() override { delete mRunner; }
    void Run() override
    {
        try {
            mRunner->Run();
        } catch (const LException& e) {
            SetExitCode(e.GetCode());
        } catch (...) {
        }
        // Read only after the body has ended, so a listener set during Run is told too.
        if (MxThreadRunnerListener* listener = mRunner->GetFinishListener())
            listener->ThreadRunnerFinished(mRunner);
        // The member is cleared as part of the delete, so the helper's destructor does not delete
        // the runner a second time.
        delete std::exchange(mRunner, nullptr);
    }

private:
    MxThreadRunner* mRunner;
};

MxThreadRunnerListener::~MxThreadRunnerListener() = default;

MxThreadRunner::MxThreadRunner() : mHelper(new MxThreadRunnerHelper(this)) {}

MxThreadRunner::~MxThreadRunner() = default;

void MxThreadRunner::Start() { (void)mHelper->Start(); }

void MxThreadRunner::AddToController(LXThreadController* controller)
{
    if (mHelper && mHelper->GetThread() && controller)
        (void)controller->Add(mHelper->GetThread()->GetID());
}

namespace {
std::atomic<int> sDebugLevel{5};
}

int MxSetDebugLevel(int level)
{
    // A level outside the range changes nothing: 0 or 6 just returns the current level.
    if (level >= 1 && level <= 5)
        sDebugLevel.store(level);
    return sDebugLevel.load();
}

int MxGetDebugLevel() { return sDebugLevel.load(); }
