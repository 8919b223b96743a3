/*
 * Starts the built program as a child process with several argument lists and checks that it exits
 * by itself with status 0 and writes nothing to either output. RunCorvallo spawns the child and
 * waits for it, and the test judges the figures it returns. Both output files are truncated at
 * each spawn, so one scratch folder serves the runs in turn.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ProgramRun {
    // The starting values can't pass for a quiet success, so a failed spawn also fails the test's
    // later checks.
    int exitStatus = -1;
    bool exited = false;
    off_t outBytes = -1, errBytes = -1;
};

// Runs the built program with these arguments after its path, its output into files.
ProgramRun RunCorvallo(const std::vector<std::string>& arguments, const std::string& scratch)
{
    const std::string out = scratch + "/out", err = scratch + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv borrows the characters of these strings, so the vector is filled before the pointers
    // are taken; growing it afterwards could move them.
    std::vector<std::string> all{CORVALLO_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ProgramRun run;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, CORVALLO_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0)
        return run;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR alone repeats it.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    run.exited = WIFEXITED(status);
    // WEXITSTATUS has a meaning only after a normal exit; a child ended by a signal gives -1.
    run.exitStatus = run.exited ? WEXITSTATUS(status) : -1;
    struct stat info;
    run.outBytes = stat(out.c_str(), &info) == 0 ? info.st_size : -1;
    run.errBytes = stat(err.c_str(), &info) == 0 ? info.st_size : -1;
    return run;
}

TEST(CorvalloProgramTest, EveryRunQuitsWithZeroAndSaysNothing)
{
    std::string scratch = std::string(KINOPORT_BINARY_DIR) + "/corvallo-run-XXXXXX";
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    const std::string missing = "No Such Triggered Script " + std::to_string(getpid());
    const std::vector<std::vector<std::string>> kRuns = {
        {},
        {missing},
        {missing, "some text"},   // two arguments, for a script the folder does not hold
        {missing, "some text", "one more"},
    };
    for (const auto& arguments : kRuns) {
        SCOPED_TRACE(arguments.size());
        const ProgramRun run = RunCorvallo(arguments, scratch);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.outBytes, 0);
        EXPECT_EQ(run.errBytes, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}   // namespace
