#pragma once
// A link test peer started with fork and exec, its standard output read line by line.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class LinkTestProcess {
public:
#ifdef LINK_TEST_PEER
    /// Starts the peer program with the arguments and up to two optional "NAME=value" in its environment.
    explicit LinkTestProcess(const std::vector<std::string>& args, const char* environment = nullptr,
                             const char* environment2 = nullptr)
        : LinkTestProcess(LINK_TEST_PEER, args, false, environment, environment2)
    {
    }
#endif
    /// Starts the program; with errorsToo its standard error stream is read as well.
    LinkTestProcess(const std::string& program, const std::vector<std::string>& args, bool errorsToo,
                    const char* environment = nullptr, const char* environment2 = nullptr);
    pid_t Pid() const { return mPid; }
    /// Kills the process when it still runs.
    ~LinkTestProcess();
    LinkTestProcess(const LinkTestProcess&) = delete;
    LinkTestProcess& operator=(const LinkTestProcess&) = delete;

    /// Reads output until a line equal to the text arrives or the time is up.
    bool WaitForLine(const std::string& line, int ms);
    /// Reads output until a line beginning with the text arrives; that line, or empty when time is up.
    std::string WaitForLineStarting(const std::string& prefix, int ms);
    int CountLines(const std::string& line) const;
    bool HasLine(const std::string& line) const;
    /// The index of the first line equal to the text, or -1.
    int LineIndex(const std::string& line) const;
    std::string Output() const;
    const std::vector<std::string>& Lines() const { return mLines; }
    /// The exit status (0..255), 1000 + signal for a killed process, -1 when it did not end in time.
    int Wait(int ms);
    void Kill();
    static int64_t NowMs();

private:
    bool ReadSome(int ms);
    pid_t mPid = -1;
    int mOut = -1;
    std::string mPending;
    std::vector<std::string> mLines;
    int mStatus = -1;
};
