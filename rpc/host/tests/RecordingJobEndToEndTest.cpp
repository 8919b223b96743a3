// The recording job driven by a real parent in the real Kinoport, on MPEG-2 program streams that ffmpeg
// makes, checked by the third-party readers; a cancel from the progress callback, and a parent killed in
// the middle of an export.

#include "rpc/host/tests/RecordingJobChecks.h"

#include "rpc/host/CKinoportParent.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>

namespace {

using namespace recjob;

class RecordingJobEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe") || !HaveProgram("mediainfo") ||
            !HaveProgram("AtomicParsley"))
            GTEST_SKIP() << "ffmpeg, ffprobe, mediainfo and AtomicParsley are needed";
        ASSERT_FALSE(folder.empty());
    }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(folder.c_str())) {
            while (const dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    CPrivateFolder mFolder{"recording-job"};
    const std::string& folder = mFolder.path;
};

TEST_F(RecordingJobEndToEnd, TheWholeJobOnATwoMinuteAC3Recording)
{
    const Recording rec{"recjob-swing-ac3-2min", "-c:a ac3 -b:a 192k", 120, true, 2};
    const std::string recording = MakeRecording(rec);
    ASSERT_FALSE(recording.empty());
    CRecordingJobResult r;
    CRecordingJobOptions o = FullJob(rec, recording, folder, 60, "Die Sendung");
    std::vector<std::string> steps;
    o.onProgress = [&](const std::string& step, double) {
        if (steps.empty() || steps.back() != step)
            steps.push_back(step);
    };
    {
        CLinkedChild child(KINOPORT_PROGRAM);
        ASSERT_TRUE(child.Linked());
        r = CRecordingJob(child.Module()).Run(o);
        ASSERT_EQ(r.status, 0) << r.failedStep;
        EXPECT_EQ(steps, (std::vector<std::string>{"mpeg4", "flatten", "sound"}));
        EXPECT_NE(r.components.dataHandlerOverride, 0u);
        EXPECT_NE(r.components.movieExportDataHandler, 0u);
        EXPECT_NE(r.components.movieExporterOverride, 0u);
    }   // Kinoport is released here and must end with status 0
    CheckAgainstRecording(recording, r, rec.ac3);
    CheckSplit(r, rec.splitParts);
    CheckOwnSound(r, 60);
    CheckFinished(r, o);
    ASSERT_EQ(r.chapters.size(), 4u);
    // Under their names only what was finished; nothing partial is left.
    for (const std::string& name : Files())
        EXPECT_EQ(name.find("partial"), std::string::npos) << name;
}

TEST_F(RecordingJobEndToEnd, ACancelFromTheProgressCallbackEndsTheExportAndLeavesNoFile)
{
    const Recording rec{"recjob-swing-mp2-20s", "-c:a mp2 -b:a 192k", 20, false, 0};
    const std::string recording = MakeRecording(rec);
    ASSERT_FALSE(recording.empty());
    CLinkedChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.Linked());
    CRecordingJobOptions o;
    o.recording = recording;
    o.folder = folder;
    o.splitParts = 0;
    o.cancelMpeg4At = 0.3;
    const CRecordingJobResult r = CRecordingJob(child.Module()).Run(o);
    EXPECT_EQ(r.status, -128);
    EXPECT_EQ(r.failedStep, "mpeg4");
    EXPECT_TRUE(r.mpeg4.empty());
    // The export stopped at the cancel: the last update is the one that answered it.
    ASSERT_GE(r.mpeg4Progress.size(), 2u);
    EXPECT_EQ(r.mpeg4Progress.front().message, 0);
    const CHostProgress::Call last = r.mpeg4Progress.back();
    EXPECT_TRUE(last.message == 1 || last.message == 2) << last.message;
    for (const CHostProgress::Call& c : r.mpeg4Progress) {
        if (c.message == 1) {
            EXPECT_LE(c.percent, 0x10000 * 4 / 10);
        }
    }
    EXPECT_EQ(Files(), std::vector<std::string>{});

    // The child still serves, and the same job without the cancel writes the file.
    o.cancelMpeg4At = -1;
    o.finish = false;
    const CRecordingJobResult again = CRecordingJob(child.Module()).Run(o);
    ASSERT_EQ(again.status, 0) << again.failedStep;
    EXPECT_EQ(Files(),
              (std::vector<std::string>{"._" + std::string(rec.name) + ".mp4", std::string(rec.name) + ".mp4"}));
}

// ---- The parent killed in the middle of an export ----

int PidFD(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

/// Waits for the process to end within the limit (through its pidfd); its wait status, or -1.
int WaitEnded(pid_t pid, int64_t limitMs)
{
    const int fd = PidFD(pid);
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, int(limitMs));
    close(fd);
    int status = 0;
    if (ready != 1 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

std::set<std::string> Names(const char* folder)
{
    std::set<std::string> names;
    if (DIR* d = opendir(folder)) {
        while (const dirent* e = readdir(d))
            names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

TEST_F(RecordingJobEndToEnd, AParentKilledInAnExportLeavesKinoportToEndAtItsDeadline)
{
    const Recording rec{"recjob-swing-ac3-60s", "-c:a ac3 -b:a 192k", 60, true, 0};
    const std::string recording = MakeRecording(rec);
    ASSERT_FALSE(recording.empty());
    const std::string tmp = folder + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);

    // Kinoport, orphaned, is reparented to this process, which can reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t job = fork();
    ASSERT_GE(job, 0);
    if (job == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("MX_LINK_DEADLINE_MS", "5000", 1);
        setenv("TMPDIR", tmp.c_str(), 1);
        execl(KINOPORT_JOB_PROGRAM, KINOPORT_JOB_PROGRAM, recording.c_str(), "--out", folder.c_str(), "--split", "0",
              "--sound", "0", "--ac3", "--kinoport", KINOPORT_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    ASSERT_NE(lines, nullptr);
    std::string text;
    pid_t kinoport = 0;
    char line[512];
    while (std::fgets(line, sizeof line, lines)) {   // blocks until the job reports, or ends
        text += line;
        std::cmatch m;
        if (std::regex_search(line, m, std::regex("started Kinoport, pid ([0-9]+)")))
            kinoport = pid_t(std::stol(m[1]));
        int percent = -1;
        if (std::sscanf(line, "progress mpeg4 %d%%", &percent) == 1 && percent >= 30)
            break;
    }
    ASSERT_NE(kinoport, 0) << text;
    ASSERT_NE(text.find("progress mpeg4 3"), std::string::npos) << text;

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(job, SIGKILL), 0);
    fclose(lines);
    int status = WaitEnded(job, 10000);
    EXPECT_TRUE(WIFSIGNALED(status));
    status = WaitEnded(kinoport, 5000 + CKinoportParent::DefaultLimitMs());
    const auto took = std::chrono::steady_clock::now() - killed;
    if (status == -1) {
        kill(kinoport, SIGKILL);
        (void)waitpid(kinoport, &status, 0);
        FAIL() << "Kinoport did not end after its parent died";
    }
    (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The link's deadline after the loss, then the status of a lost link.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_GE(took, std::chrono::milliseconds(5000));
    EXPECT_LT(took, std::chrono::milliseconds(5000 + CKinoportParent::DefaultLimitMs()));

    // Nothing of Kinoport's is left: no temporary file, no output under a finished name.
    EXPECT_EQ(Names(tmp.c_str()), (std::set<std::string>{".", ".."}));
    for (const std::string& name : Files())
        EXPECT_TRUE(name == "tmp" || name.find(".partial") != std::string::npos) << name;
}

}   // namespace
