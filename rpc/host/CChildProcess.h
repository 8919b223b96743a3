#pragma once
// A child program started by the test parent: started from a path with extra environment settings, waited
// for with a time limit, and killed when it overstays.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CChildProcess {
public:
    CChildProcess() = default;
    /// A child still running is killed and reaped.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    /// Starts the program with no arguments but its name and this process's environment, each setting
    /// {name, value} added or replacing. 0, or the errno of the failed start.
    int Start(const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings = {});
    pid_t GetPID() const { return mPID; }
    bool IsRunning() const { return mPID > 0 && !mReaped; }

    /// Waits up to limitMs for the child to end: true when it did, with its status in GetExitStatus.
    bool WaitForExit(int64_t limitMs);
    /// SIGKILL, then reaps it.
    void Kill();

    /// The exit code of a child that exited, or -(signal) of one that was killed by a signal.
    int GetExitStatus() const { return mStatus; }
    /// "exit status 0", "killed by signal 9", "still running", "not started".
    std::string DescribeStatus() const;

private:
    bool Reap(bool block);

    pid_t mPID = -1;
    bool mReaped = false;
    int mStatus = 0;
};
