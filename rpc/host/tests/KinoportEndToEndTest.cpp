// Kinoport as a real child process.

#include "rpc/host/CChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Without a parent offering its service the link never comes up: status 1 once the deadline has passed
// (and the half-second pause before the link is closed).
TEST(KinoportEndToEndTest, NoParentEndsAtTheDeadline)
{
    CChildProcess child;
    const auto start = Clock::now();
    ASSERT_EQ(child.Start(KINOPORT_PROGRAM, {{"MX_LINK_DEADLINE_MS", "800"}}), 0);
    ASSERT_TRUE(child.WaitForExit(20'000)) << "Kinoport did not end";
    const auto took = Clock::now() - start;
    EXPECT_EQ(child.DescribeStatus(), "exit status 1");
    EXPECT_GE(took, 800ms + 500ms);
    EXPECT_LT(took, 10s);
}

}   // namespace
