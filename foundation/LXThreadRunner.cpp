/*
 * Forwards starting and the exit code to the LXThread that the constructor creates for this
 * runner.
 */
#include "LXThreadRunner.h"
#include "LXThread.h"

LXThreadRunner::LXThreadRunner() : mThread(new LXThread(this)) {}

LXThreadRunner::~LXThreadRunner() = default;

void LXThreadRunner::Interrupt() {}

int LXThreadRunner::Start() { return mThread->Start(); }

void LXThreadRunner::SetExitCode(int code) { mThread->SetExitCode(code); }
