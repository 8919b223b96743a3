/*
 * Runs a program as a child process, takes its standard output through a pipe and lets a test wait
 * for lines of it. Bytes read from the pipe gather in a pending string, and completed lines move
 * to a list that keeps growing, so a wait also finds a line that arrived before it began. Nothing
 * reads in the background: output is taken in only while one of the waiting calls runs.
 */
#include "LinkTestProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

LinkTestProcess::LinkTestProcess(const std::string& program, const std::vector<std::string>& args, bool errorsToo,
                                 const char* environment, const char* environment2)
{
    int fds[2];
    // After a failed pipe mPid and mOut keep their -1, so the waits return at once and Wait gives
    // -1.
    if (pipe(fds) != 0)
        return;
    mPid = fork();
    if (mPid == 0) {
        dup2(fds[1], 1);
        if (errorsToo)
            dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        for (const char* e : {environment, environment2})
            if (e)
                putenv(const_cast<char*>(e));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit leaves out the exit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    // While the parent held this end open, read would never report the end of the output.
    close(fds[1]);
    mOut = fds[0];
}

LinkTestProcess::~LinkTestProcess()
{
    Kill();
    if (mOut >= 0)
        close(mOut);
}

int64_t LinkTestProcess::NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool LinkTestProcess::ReadSome(int ms)
{
    if (mOut < 0)
        return false;
    pollfd p{mOut, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = read(mOut, buffer, sizeof buffer);
    // With mOut at -1 the waits stop early; an unfinished last line stays in mPending and shows
    // only in Output.
    if (n <= 0) {
        close(mOut);
        mOut = -1;
        return false;
    }
    mPending.append(buffer, size_t(n));
    // Reading "ab\ncd" adds the line "ab" and keeps "cd" until its newline comes.
    for (size_t end; (end = mPending.find('\n')) != std::string::npos;) {
        mLines.push_back(mPending.substr(0, end));
        mPending.erase(0, end + 1);
    }
    return true;
}

bool LinkTestProcess::WaitForLine(const std::string& line, int ms)
{
    const int64_t end = NowMs() + ms;
    for (;;) {
        if (HasLine(line))
            return true;
        const int64_t left = end - NowMs();
        if (left <= 0 || mOut < 0)
            return HasLine(line);
        (void)ReadSome(int(left));
    }
}

std::string LinkTestProcess::WaitForLineStarting(const std::string& prefix, int ms)
{
    const int64_t end = NowMs() + ms;
    for (;;) {
        for (const std::string& l : mLines)
            if (l.compare(0, prefix.size(), prefix) == 0)
                return l;
        const int64_t left = end - NowMs();
        if (left <= 0 || mOut < 0)
            return "";
        (void)ReadSome(int(left));
    }
}

int LinkTestProcess::CountLines(const std::string& line) const
{
    int n = 0;
    for (const std::string& l : mLines)
        n += l == line ? 1 : 0;
    return n;
}

bool LinkTestProcess::HasLine(const std::string& line) const { return LineIndex(line) >= 0; }

int LinkTestProcess::LineIndex(const std::string& line) const
{
    for (size_t i = 0; i < mLines.size(); ++i)
        if (mLines[i] == line)
            return int(i);
    return -1;
}

std::string LinkTestProcess::Output() const
{
    std::string text;
    for (const std::string& l : mLines)
        text += l + "\n";
    return text + mPending;
}

int LinkTestProcess::Wait(int ms)
{
    if (mPid <= 0)
        return mStatus;
    const int64_t end = NowMs() + ms;
    for (;;) {
        // The pipe is emptied before each look at the child, because a child blocked on a full
        // pipe could not end.
        while (ReadSome(0)) {
        }
        int status = 0;
        const pid_t r = waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            mPid = -1;
            // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 1009.
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            // Takes in what the child wrote between the last read and its end.
            while (ReadSome(0)) {
            }
            return mStatus;
        }
        if (NowMs() > end)
            return -1;
        (void)ReadSome(20);
    }
}

void LinkTestProcess::Kill()
{
    if (mPid <= 0)
        return;
    kill(mPid, SIGKILL);
    int status = 0;
    (void)waitpid(mPid, &status, 0);
    mPid = -1;
    mStatus = 1000 + SIGKILL;
}
