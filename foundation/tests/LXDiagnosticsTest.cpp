/*
 * Checks the diagnostic output: the thread dump, the fatal-error path, call-stack texts with their
 * memo table, error texts and the periodic dump file. Dumps are compared by pattern, since
 * addresses, priorities and counts vary from run to run. Where a thread must be caught in a given
 * state, semaphores hold it there while the dump is taken. The fatal path runs in a child process,
 * whose SIGTERM handler prints the recorded dump so that the parent can match it.
 */
#include "LXTestSupport.h"

#include "foundation/LXCallStack.h"
#include "foundation/LXFatalError.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Exported (not in an anonymous namespace) so that the call-stack text can name them.
namespace lxdiagnostics {

__attribute__((noinline)) void CaptureInner(LXCallStack& stack)
{
    LXCaptureCallStack(stack, true);
    // Keeps the call above from becoming a tail call, which would drop this function's frame from
    // the stack being captured.
    asm volatile("");
}

__attribute__((noinline)) void CaptureOuter(LXCallStack& stack, int depth)
{
    if (depth > 0)
        CaptureOuter(stack, depth - 1);
    else
        CaptureInner(stack);
    // As in CaptureInner: without it the recursion could turn into a loop and lose its frames.
    asm volatile("");
}

}   // namespace lxdiagnostics

namespace {

std::string Dump()
{
    // Static keeps a large array off the stack; the caller gets a string copy, so a later dump
    // does not change it.
    static char buffer[kLXThreadDumpSize];
    LXLockGlobal();   // the fatal path reads without it; here other tests' threads may run
    LXFormatThreadDump(buffer, sizeof buffer);
    LXUnlockGlobal();
    return buffer;
}

// On SIGTERM, writes the recorded dump to stderr and dies of the signal.
void PrintDumpAndDie(int)
{
    // write may be called from a signal handler, unlike the stdio functions.
    const ssize_t ignored = write(2, gLXThreadDumpRecord, strlen(gLXThreadDumpRecord));
    (void)ignored;
    // With this handler still installed, raise would only lead back here and the process would not
    // die of the signal.
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
}

}   // namespace

TEST(LXDiagnosticsTest, DumpNamesEveryThread)
{
    const std::string text = Dump();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("THREADS:\n", 0), 0u);
    EXPECT_TRUE(std::regex_search(text, std::regex("\nTID1 \\(obj:[0-9a-f]+ pthread:[0-9a-f]+ mach:0 index:-1\\): "
                                                   "Running, Group 2, priority [0-9]+, [0-9]+ yields, [0-9]+ "
                                                   "transitions\n")))
        << text;
    EXPECT_NE(text.find("PRIMITIVES: requires setting LXTHREAD_INTROSPECT to 1\n"), std::string::npos);

    char small[64];
    LXFormatThreadDump(small, sizeof small);
    // A 64-byte buffer holds 63 characters and the terminator.
    EXPECT_EQ(strlen(small), sizeof small - 1);   // cut at the end of the buffer
}

TEST(LXDiagnosticsTest, DumpShowsExceptionModeAndGroupStack)
{
    LXSemaphore ready(0), release(0), deleted(0);
    std::atomic<int> id{0};
    (new TestRunner(
         [&] {
             id = LXGetCurrentThreadID();
             // Pushed before the exception exists, so the dump has both a group stack and a
             // nominal group to show.
             LXPushFreeGroup();
             LException held(-1, "held");   // group 2, locked, nominal group 1
             ready.Signal();
             (void)release.Wait(InMs(5000));   // bounded: waits even in exception mode
             LXPopGroup();
         },
         &deleted))
        ->Start();
    // From here until release is signalled the worker stays inside its exception, which is the
    // state the dump must show.
    ASSERT_EQ(ready.Wait(InMs(5000)), 0);
    const std::string text = Dump();
    // Let the worker go and wait for its deletion before matching, since it uses this function's
    // semaphores.
    release.Signal();
    ASSERT_EQ(deleted.Wait(InMs(10000)), 0);
    const std::regex line("\nTID" + std::to_string(id.load()) +
                          " [^\n]*, Group 2 \\(nominal group 1, locked group 2\\), Group Stack -->1[^\n]*, 1 "
                          "outstanding LExceptions, priority");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
}

TEST(LXDiagnosticsTest, FatalErrorRecordsTheDumpThenEndsTheProcess)
{
    EXPECT_EXIT(
        {
            signal(SIGTERM, PrintDumpAndDie);
            std::terminate();
        },
        testing::KilledBySignal(SIGTERM), "THREADS:\nTID1 \\(obj:");
}

TEST(LXDiagnosticsTest, CallStackNamesOurFunctionsDemangled)
{
    LXCallStack stack;
    lxdiagnostics::CaptureOuter(stack, 2);
    // CaptureInner and the three levels of CaptureOuter, for depths 2, 1 and 0, already make four
    // frames.
    ASSERT_GE(stack.count, 4);
    const char* text = LXCallStackText(stack);
    const std::string s = text;
    EXPECT_EQ(s.find("LXCaptureCallStack"), std::string::npos) << "frame 0 is skipped";
    EXPECT_EQ(s.rfind("[foundation_tests] lxdiagnostics::CaptureInner(LXCallStack&)+0x", 0), 0u) << s;
    EXPECT_NE(s.find(" <-- lxdiagnostics::CaptureOuter(LXCallStack&, int)+0x"), std::string::npos) << s;
    // Compares pointers, not characters: the second call must return the stored text.
    EXPECT_EQ(LXCallStackText(stack), text);   // memoised

    EXPECT_EQ(std::string(LXSkipCallStackFrames(text, 1)).rfind("lxdiagnostics::CaptureOuter", 0), 0u);
    // Skipping more frames than there are stops with no separator left.
    EXPECT_EQ(std::string(LXSkipCallStackFrames(text, 100000)).find("<-- "), std::string::npos);
    char copy[16];
    EXPECT_EQ(LXCopyCallStackText(stack, copy, sizeof copy), 15);
    EXPECT_EQ(std::string(copy), s.substr(0, 15));

    LXCallStack one;
    LXCaptureCallStack(one, true);
    // The single remaining frame is frame 0, which the text leaves out, so the result is empty.
    one.count = 1;
    EXPECT_STREQ(LXCallStackText(one), "");
    LXCaptureCallStack(one, false);
    EXPECT_EQ(one.count, 0);
}

TEST(LXDiagnosticsTest, ErrorTexts)
{
    char small[20];
    const int n = MxFormatErrorText(small, sizeof small, "File.cpp", 12, "bad thing");
    // Nine characters of message and ten of marker make 19, which with the terminator fills the 20
    // bytes exactly.
    EXPECT_STREQ(small, "bad thing(BUFSMALL)");
    EXPECT_EQ(n, 19);
    char tiny[10];
    MxFormatErrorText(tiny, sizeof tiny, "File.cpp", 12, "bad thing");
    // Ten bytes hold the message and its terminator, so there is no room for the marker.
    EXPECT_STREQ(tiny, "bad thing");

    const std::string full = LXErrorText("File.cpp", 12, "bad thing");
    EXPECT_EQ(full.rfind("bad thing (File.cpp:12): ", 0), 0u) << full;
    EXPECT_NE(full.find("ErrorTexts"), std::string::npos) << full;   // the caller's frame is named
    EXPECT_LE(full.size(), 2046u);
    // Eight buffers in turn.
    const char* first = LXErrorText("a", 1, "x");
    // The first call and these seven use up the eight buffers, so the next one returns to the
    // first. A text is therefore good only until eight more calls have been made.
    for (int i = 0; i < 7; ++i)
        EXPECT_NE(LXErrorText("a", 1, "x"), first);
    EXPECT_EQ(LXErrorText("a", 1, "x"), first);
}

TEST(LXDiagnosticsTest, MemoTableGrowsByTheListedPrimes)
{
    EXPECT_EQ(LXCallStackTable::PrimeAtLeast(1), 53);
    EXPECT_EQ(LXCallStackTable::PrimeAtLeast(512), 769);
    EXPECT_EQ(LXCallStackTable::PrimeAtLeast(1520), 1543);
    LXCallStack empty{};
    EXPECT_EQ(LXCallStackTable::Hash(empty), 45887u);
    LXCallStack two{};
    two.count = 2;
    two.addresses[0] = reinterpret_cast<void*>(1);
    two.addresses[1] = reinterpret_cast<void*>(2);
    // Shifting before mixing makes the order count: addresses 1, 2 give 32 ^ 2 = 34, while 2, 1
    // would give 64 ^ 1 = 65.
    EXPECT_EQ(LXCallStackTable::Hash(two), (1u << 5) ^ 2u);

    LXCallStackTable table(512);
    EXPECT_EQ(table.GetSlotCount(), 769);
    // A tenth of the 769 slots, rounded down.
    EXPECT_EQ(table.GetLimit(), 76);
    LXCallStack s{};
    s.count = 1;
    // Fills the table to its limit with distinct addresses; reaching 76 does not grow it, the 77th
    // entry does.
    for (int i = 1; i <= 76; ++i) {
        s.addresses[0] = reinterpret_cast<void*>(uintptr_t(i) * 16);
        table.Insert(s, "t");
    }
    EXPECT_EQ(table.GetSlotCount(), 769);
    s.addresses[0] = reinterpret_cast<void*>(uintptr_t(77) * 16);
    table.Insert(s, "77th");
    EXPECT_EQ(table.GetSlotCount(), 1543);
    EXPECT_EQ(table.GetUsed(), 77);
    EXPECT_STREQ(table.Find(s), "77th");
    s.addresses[0] = reinterpret_cast<void*>(uintptr_t(5) * 16);
    EXPECT_STREQ(table.Find(s), "t");   // rehashed
    table.Insert(s, "replaced");
    EXPECT_STREQ(table.Find(s), "replaced");
    // Inserting a key that is already there replaces its text and does not use another slot.
    EXPECT_EQ(table.GetUsed(), 77);
    s.addresses[0] = reinterpret_cast<void*>(uintptr_t(999) * 16);
    EXPECT_EQ(table.Find(s), nullptr);
}

TEST(LXDiagnosticsTest, PeriodicDumpGoesToAPrivateFolder)
{
    // The folder goes when the test ends, however it ends; the dump thread keeps writing to its open file.
    struct RemoveDumpFolder {
        ~RemoveDumpFolder()
        {
            const std::string made = LXThreadDumpFilePath();
            // The overload with an error code does not throw on a file-system error, which matters
            // in a destructor.
            std::error_code ignored;
            if (!made.empty())
                std::filesystem::remove_all(made.substr(0, made.rfind('/')), ignored);
        }
    } removeDumpFolder;
    ASSERT_TRUE(LXStartThreadDumpThread());
    const std::string path = LXThreadDumpFilePath();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("/LXThreadDump.") , std::string::npos);
    struct stat folder {};
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &folder), 0);
    // Only the owner may enter the folder.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    std::string content;
    // The dump thread writes in its own time, so the file is read afresh on each try until the
    // PRIMITIVES line has arrived, for up to 6 seconds.
    EXPECT_TRUE(WaitFor(
        [&] {
            std::ifstream in(path);
            std::stringstream ss;
            ss << in.rdbuf();
            content = ss.str();
            return content.find("PRIMITIVES:") != std::string::npos;
        },
        6000));
    EXPECT_EQ(content.rfind("THREADS:\nTID", 0), 0u);
}
