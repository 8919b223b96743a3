/*
 * Runs small shell scripts through CChildProcess and checks what it reports of their start,
 * running and end. Script writes a script and returns its path, Start launches it, and WaitForExit
 * or Kill brings the end that the status calls then describe. Exit codes come back as they are and
 * signals as negative numbers.
 */
#include "rpc/host/CChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A small shell script as the child: it is a real program started by path, like Kinoport.
std::string Script(const std::string& name, const std::string& body)
{
    // A second script with the same name replaces the first, so names must differ between tests.
    const std::string path = std::string(KINOPORT_BINARY_DIR) + "/rpc_host_" + name + ".sh";
    // The stream is a temporary: the file is flushed and closed before chmod and before the child
    // is started from it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
}

TEST(CChildProcessTest, ReportsTheExitCode)
{
    struct Case {
        const char* name;
        const char* body;
        int status;
        const char* text;
    };
    const Case kCases[] = {
        {"zero", "exit 0", 0, "exit status 0"},
        {"one", "exit 1", 1, "exit status 1"},
        {"signal", "kill -TERM $$", -15, "killed by signal 15"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CChildProcess child;
        ASSERT_EQ(child.Start(Script(c.name, c.body)), 0);
        EXPECT_GT(child.GetPID(), 0);
        ASSERT_TRUE(child.WaitForExit(10'000));
        EXPECT_FALSE(child.IsRunning());
        EXPECT_EQ(child.GetExitStatus(), c.status);
        EXPECT_EQ(child.DescribeStatus(), c.text);
    }
}

TEST(CChildProcessTest, SettingsReachTheChildAndReplaceInheritedOnes)
{
    setenv("RPC_HOST_TEST_A", "inherited", 1);
    setenv("RPC_HOST_TEST_B", "kept", 1);
    CChildProcess child;
    // Only 7 means that the replaced, inherited and new settings were all right; one wrong value
    // ends in 3.
    ASSERT_EQ(child.Start(Script("env", "[ \"$RPC_HOST_TEST_A\" = replaced ] && [ \"$RPC_HOST_TEST_B\" = kept ] && "
                                        "[ \"$RPC_HOST_TEST_C\" = new ] && exit 7; exit 3"),
                          {{"RPC_HOST_TEST_A", "replaced"}, {"RPC_HOST_TEST_C", "new"}}),
              0);
    ASSERT_TRUE(child.WaitForExit(10'000));
    EXPECT_EQ(child.GetExitStatus(), 7);
    unsetenv("RPC_HOST_TEST_A");
    unsetenv("RPC_HOST_TEST_B");
}

TEST(CChildProcessTest, WaitGivesUpAtItsLimitAndKillEndsTheChild)
{
    CChildProcess child;
    // With exec the shell becomes sleep, so Kill hits the sleeper itself and leaves no orphan.
    ASSERT_EQ(child.Start(Script("sleeper", "exec sleep 30")), 0);
    const auto start = Clock::now();
    EXPECT_FALSE(child.WaitForExit(200));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    // The upper bound is loose for a busy machine, yet far below the 30 seconds of sleep.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE(child.IsRunning());
    EXPECT_EQ(child.DescribeStatus(), "still running");
    child.Kill();
    EXPECT_FALSE(child.IsRunning());
    // Read with no wait after Kill, so Kill must itself have collected the status.
    EXPECT_EQ(child.GetExitStatus(), -9);
}

TEST(CChildProcessTest, MissingProgramFailsToStart)
{
    CChildProcess child;
    // Start itself returns the errno value; the failure does not show up later as an exit status.
    EXPECT_EQ(child.Start(std::string(KINOPORT_BINARY_DIR) + "/no-such-program"), ENOENT);
    EXPECT_FALSE(child.IsRunning());
    EXPECT_EQ(child.DescribeStatus(), "not started");
}

}   // namespace
