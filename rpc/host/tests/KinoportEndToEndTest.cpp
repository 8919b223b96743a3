// Kinoport as a real child process.

#include "rpc/host/CChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a loaded machine may add to a run (start, link, teardown, exit) beyond the times Kinoport
// keeps itself. It stays far below the default link deadline of 45 s, so that a run which ends at a
// deadline other than the one it was given, or only when it is killed, still fails.
constexpr auto kLoadAllowance = 20s;
// Deadlines for runs that do not measure one: the link may take as long as the machine needs.
constexpr const char* kPatientDeadlineMs = "60000";

// Without a parent offering its service the link never comes up: status 1 once the deadline has passed
// (and the half-second pause before the link is closed).
TEST(KinoportEndToEndTest, NoParentEndsAtTheDeadline)
{
    CChildProcess child;
    const auto start = Clock::now();
    ASSERT_EQ(child.Start(KINOPORT_PROGRAM, {{"MX_LINK_DEADLINE_MS", "800"}}), 0);
    ASSERT_TRUE(child.WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(45s + kLoadAllowance).count()))
        << "Kinoport did not end";
    const auto took = Clock::now() - start;
    EXPECT_EQ(child.DescribeStatus(), "exit status 1");
    EXPECT_GE(took, 800ms + 500ms);
    EXPECT_LT(took, 800ms + 500ms + kLoadAllowance);
}

struct HostRun {
    int status = -1;      // kinoport-host's exit status: Kinoport's, or 2 when the host failed
    std::string output;
};

// Runs kinoport-host (which starts Kinoport) to its end and keeps what it printed.
HostRun RunHost(const std::string& options, const char* deadlineMs = kPatientDeadlineMs,
                const char* kinoport = KINOPORT_PROGRAM)
{
    const std::string command = std::string("MX_LINK_DEADLINE_MS=") + deadlineMs + " '" + KINOPORT_HOST_PROGRAM +
                                "' --kinoport '" + kinoport + "' " + options + " 2>&1";
    HostRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool Has(const HostRun& run, const std::string& line)
{
    return run.output.find(line) != std::string::npos;
}

// How long Kinoport took to end after the host let go of it, as the host reports it.
long EndedAfterMs(const HostRun& run)
{
    std::smatch match;
    static const std::regex kEnded("Kinoport ended after ([0-9]+) ms");
    return std::regex_search(run.output, match, kEnded) ? std::stol(match[1]) : -1;
}

// Link, registration, the parent's calls into Kinoport, release: Kinoport ends with 0 soon after.
TEST(KinoportEndToEndTest, NormalRunEndsWithZeroAfterTheRelease)
{
    const HostRun run = RunHost("");
    SCOPED_TRACE(run.output);
    EXPECT_TRUE(Has(run, "RegisterFactory: pid "));
    EXPECT_TRUE(Has(run, "factory given, answered 0"));
    EXPECT_FALSE(Has(run, "the registered pid is not the child's"));
    EXPECT_TRUE(Has(run, "child module \"Kinoport\", cost 100"));
    EXPECT_TRUE(Has(run, "held the factory"));
    EXPECT_TRUE(Has(run, "released the factory"));
    EXPECT_TRUE(Has(run, "factory objects: 1 made, 1 destroyed"));
    EXPECT_TRUE(Has(run, "exit status 0"));
    EXPECT_EQ(run.status, 0);
    // The half-second pause, then the end: not the link deadline, which is a minute away.
    const long ms = EndedAfterMs(run);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, std::chrono::duration_cast<std::chrono::milliseconds>(500ms + kLoadAllowance).count());
}

// The host owns a 64 MiB chunk and passes pointers into it to the test build of Kinoport: Kinoport maps
// the chunk once, reads the right bytes, reuses the mapping, refuses malformed and out-of-chunk pointers,
// and unmaps the chunk when the host releases it.
TEST(KinoportEndToEndTest, PoolPointersReachKinoportThroughOneMapping)
{
    const HostRun run = RunHost("--pool-test", kPatientDeadlineMs, KINOPORT_TEST_PROGRAM);
    SCOPED_TRACE(run.output);
    EXPECT_TRUE(Has(run, "pool: chunk of 67108864 bytes"));
    EXPECT_TRUE(Has(run, "pool: first checksum right; queries 1; mappings 1\n"));
    EXPECT_TRUE(Has(run, "pool: second checksum right; queries 1; mappings 1\n"));
    EXPECT_TRUE(Has(run, "pool: raw chunk pointer right"));
    EXPECT_TRUE(Has(run, "pool: region pointer (vmAd) right"));
    // Heap memory travels as a region, but no memory entry can be made for it: null in Kinoport.
    EXPECT_TRUE(Has(run, "pool: heap pointer (vmAd): -50 "));
    for (const char* refused : {"ShRP with a type-9 reference", "vmAd without vmRS", "offset past the chunk",
                                "bytes past the chunk", "chunk 0 with an address", "raw chunk 0 with an address"})
        EXPECT_TRUE(Has(run, std::string("pool: ") + refused + ": -10101002 MxError\n")) << refused;
    EXPECT_TRUE(Has(run, "pool: attached chunks 1\n"));
    EXPECT_TRUE(Has(run, "pool: released; mappings 0; attached chunks 0\n"));
    EXPECT_TRUE(Has(run, "pool: attached chunks after release 0\n"));
    // Kinoport allocates, grows and frees memory of the host's default pool, and reads a block of it
    // whose pointer its proxy fetched once.
    EXPECT_TRUE(Has(run, "pool: default pool allocations 2, written right, freed both\n"));
    EXPECT_TRUE(Has(run, "pool: block checksums right; fetches 1; mappings 1\n"));
    EXPECT_TRUE(Has(run, "pool: block past its chunk: -10101002 MxError\n"));
    EXPECT_TRUE(Has(run, "pool: default pool released; mappings 0\n"));
    EXPECT_FALSE(Has(run, "failed"));
    EXPECT_TRUE(Has(run, "exit status 0"));
    EXPECT_EQ(run.status, 0);
}

// The production program has no test methods.
TEST(KinoportEndToEndTest, ProductionKinoportHasNoTestMethods)
{
    const HostRun run = RunHost("--pool-test");
    SCOPED_TRACE(run.output);
    EXPECT_TRUE(Has(run, "pool: failed "));
    EXPECT_TRUE(Has(run, "unresolvable stub"));
    EXPECT_FALSE(Has(run, "checksum"));
    EXPECT_EQ(run.status, 0);
}

TEST(KinoportEndToEndTest, RefusedRegistrationEndsWithOne)
{
    const HostRun run = RunHost("--answer 7");
    SCOPED_TRACE(run.output);
    EXPECT_TRUE(Has(run, "answered 7"));
    EXPECT_TRUE(Has(run, "exit status 1"));
    EXPECT_EQ(run.status, 1);
}

TEST(KinoportEndToEndTest, WrongLinkKeyEndsWithOne)
{
    // The link never comes up: both sides end at the deadline.
    const HostRun run = RunHost("--child-key 00112233445566778899aabbccddeeff", "3000");
    SCOPED_TRACE(run.output);
    EXPECT_FALSE(Has(run, "RegisterFactory: pid "));
    // Each side says once that the handshake refused the link, with the status and nothing of the key.
    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = run.output.find(line); at != std::string::npos; at = run.output.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("kinoport-host: link refused by the handshake, status -7111\n"), 1u);
    EXPECT_EQ(count("Kinoport: link refused by the handshake, status -7111\n"), 1u);
    EXPECT_EQ(count("link refused"), 2u);
    EXPECT_FALSE(Has(run, "link up"));
    EXPECT_FALSE(Has(run, "00112233"));
    EXPECT_TRUE(Has(run, "exit status 1"));
    EXPECT_EQ(run.status, 1);
}

// The parent dies once Kinoport is linked: Kinoport ends with 1 when the deadline after the loss passes.
// The same deadline bounds the link's coming up, so it leaves a loaded machine time for that.
TEST(KinoportEndToEndTest, KilledParentEndsAtTheDeadlineAfterTheLoss)
{
    // Kinoport, orphaned, is then reparented to this process, which can reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string out = std::string(KINOPORT_BINARY_DIR) + "/rpc_host_hang.out";
    const std::string script = std::string(KINOPORT_BINARY_DIR) + "/rpc_host_hang.sh";
    std::ofstream(script) << "#!/bin/sh\nexec '" << KINOPORT_HOST_PROGRAM << "' --kinoport '" << KINOPORT_PROGRAM
                          << "' --hang-after-link > '" << out << "' 2>&1\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    CChildProcess host;
    ASSERT_EQ(host.Start(script, {{"MX_LINK_DEADLINE_MS", "5000"}}), 0);
    std::string text;
    const auto until = Clock::now() + 5s + kLoadAllowance;
    while (text.find("hanging") == std::string::npos && Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(text.find("hanging"), std::string::npos) << text;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex("started Kinoport, pid ([0-9]+)"))) << text;
    const pid_t kinoport = pid_t(std::stol(match[1]));

    const auto killed = Clock::now();
    host.Kill();
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(kinoport, &status, WNOHANG)) == 0 && Clock::now() < killed + 5s + kLoadAllowance)
        std::this_thread::sleep_for(10ms);
    if (got == 0) {
        kill(kinoport, SIGKILL);
        (void)waitpid(kinoport, &status, 0);
        FAIL() << "Kinoport did not end after its parent died";
    }
    const auto took = Clock::now() - killed;
    ASSERT_EQ(got, kinoport);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_GE(took, 5000ms);
    EXPECT_LT(took, 5000ms + kLoadAllowance);
    (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}   // namespace
