/*
 * Starts one program with posix_spawn and learns of its end through waitpid. The state is a pid, a
 * reaped flag and a decoded status; Reap alone turns a running child into a reaped one, and both
 * WaitForExit and Kill go through it. The pid is kept after the end, so the status stays readable
 * and an object that has started a child refuses another Start.
 */
#include "CChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

CChildProcess::~CChildProcess()
{
    if (IsRunning())
        Kill();
}

int CChildProcess::Start(const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings)
{
    if (mPID > 0)
        return EBUSY;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const size_t nameLength = equals ? size_t(equals - *entry) : std::strlen(*entry);
        bool replaced = false;
        // Lengths are compared first, so a setting named PATH drops "PATH=/bin" but leaves
        // "PATHEXT=x", whose name has 7 characters, not 4.
        for (const auto& setting : settings)
            replaced = replaced || (setting.first.size() == nameLength &&
                                    std::strncmp(*entry, setting.first.c_str(), nameLength) == 0);
        if (!replaced)
            environment.emplace_back(*entry);
    }
    for (const auto& setting : settings)
        environment.push_back(setting.first + "=" + setting.second);
    std::vector<char*> envp;
    // The pointers lead into the strings of environment, which must not change from here until
    // posix_spawn returns.
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string name = path;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data());
    if (error != 0)
        return error;
    mPID = pid;
    mReaped = false;
    mStatus = 0;
    return 0;
}

bool CChildProcess::Reap(bool block)
{
    if (mPID <= 0)
        return false;
    if (mReaped)
        return true;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(mPID, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // Without blocking, waitpid gives 0 while the child still runs; that and an error both leave
    // the state untouched.
    if (got != mPID)
        return false;
    mReaped = true;
    // An exit(3) is stored as 3 and a death by SIGKILL as -9, so the sign tells the two apart.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    return true;
}

bool CChildProcess::WaitForExit(int64_t limitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (Reap(false))
            return true;
        // The deadline is tested after a reap attempt, so a limit of 0 still notices a child that
        // has already ended.
        if (mPID <= 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));   // polling keeps SIGCHLD free for others
    }
}

void CChildProcess::Kill()
{
    if (!IsRunning())
        return;
    (void)kill(mPID, SIGKILL);   // it may have ended meanwhile; the reap below tells
    (void)Reap(true);
}

std::string CChildProcess::DescribeStatus() const
{
    if (mPID <= 0)
        return "not started";
    if (!mReaped)
        return "still running";
    if (mStatus < 0)
        return "killed by signal " + std::to_string(-mStatus);
    return "exit status " + std::to_string(mStatus);
}
