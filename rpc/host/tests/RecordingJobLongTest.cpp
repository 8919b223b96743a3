// The recording job on a six-minute MPEG-2 + MP2 program stream, whose flatten is split into three parts:
// the same checks as the shorter runs, over a recording long enough that a part boundary falls inside
// the media. About a minute, so it carries the label "long" and runs outside the default set
// (ctest --preset long).

#include "rpc/host/tests/RecordingJobChecks.h"

#include "rpc/host/CKinoportParent.h"

#include <dirent.h>

namespace {

using namespace recjob;

TEST(RecordingJobLong, SixMinutesOfMPEG2AndMP2SplitIntoThreeParts)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe") || !HaveProgram("mediainfo") || !HaveProgram("AtomicParsley"))
        GTEST_SKIP() << "ffmpeg, ffprobe, mediainfo and AtomicParsley are needed";
    const Recording rec{"recjob-swing-mp2-6min", "-c:a mp2 -b:a 192k", 360, false, 3};
    const std::string recording = MakeRecording(rec);
    ASSERT_FALSE(recording.empty());
    const CPrivateFolder dir("recording-job-long");
    ASSERT_FALSE(dir.path.empty());
    const std::string& folder = dir.path;

    CRecordingJobResult r;
    const CRecordingJobOptions o = FullJob(rec, recording, folder, 0, "Sechs Minuten");
    {
        CLinkedChild child(KINOPORT_PROGRAM);
        ASSERT_TRUE(child.Linked());
        r = CRecordingJob(child.Module()).Run(o);
        ASSERT_EQ(r.status, 0) << r.failedStep;
    }
    CheckAgainstRecording(recording, r, rec.ac3);
    CheckSplit(r, rec.splitParts);
    CheckFinished(r, o);
    EXPECT_EQ(r.chapters.size(), 12u);
}

}   // namespace
