// kinoport-job: runs the recording job as the application does. It starts Kinoport, drives it over the
// link through the whole job on one recording (open, inspect, MPEG-4 export with progress, split
// flatten, the parent's own sound, finishing), shows the progress callbacks as a bar, opens what it
// wrote again in Kinoport to report it, releases Kinoport and reports its exit status.
//
//   kinoport-job RECORDING [--out FOLDER] [--split N] [--sound SECONDS] [--whole] [--ac3]
//                [--cancel-at FRACTION] [--kinoport PATH]
//
// Its exit status is Kinoport's when the job succeeded, else 3 (2 when Kinoport could not be reached).

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostUQTUtils64Chapters.h"
#include "rpc/host/CHostUQTUtils64Inspection.h"
#include "rpc/host/CKinoportParent.h"
#include "rpc/host/ProgramOutput.h"
#include "rpc/host/CRecordingJob.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <CoreFoundation/CFString.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using hostprogram::Say;

std::string FourCCText(uint32_t c)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(char(c >> shift) >= ' ' ? char(c >> shift) : '?');
    return s;
}

// A bar redrawn in place on a terminal; elsewhere a line per tenth, which a caller can wait for.
class ProgressBar {
public:
    ProgressBar() : mTerminal(isatty(STDOUT_FILENO) != 0) {}
    void Show(const std::string& step, double fraction)
    {
        // Progress arrives from callbacks, which may run on the link's threads. End takes no lock
        // itself because it is called from here with the lock held, and the mutex is not
        // recursive.
        const std::lock_guard<std::mutex> hold(mLock);
        // The small addition makes up for binary fractions: 0.29 * 100 comes out just under 29 and
        // would be cut to 28.
        const int percent = int(fraction * 100 + 1e-9);
        // A new step closes the old bar's line and forgets its percentage, so the new step is
        // shown even if it starts at the same number.
        if (step != mStep) {
            End();
            mStep = step;
            mShown = -1;
        }
        if (mTerminal) {
            if (percent == mShown)
                return;
            // The bar has 40 cells: 50 percent fills 20 and leaves 20 dashes. The percentage has
            // to stay within 0 to 100, as both lengths are converted to unsigned.
            const int filled = percent * 40 / 100;
            std::printf("\r  %-8s [%s%s] %3d%%", step.c_str(), std::string(size_t(filled), '#').c_str(),
                        std::string(size_t(40 - filled), '-').c_str(), percent);
            // The bar has no newline until End, so it would stay in the buffer without a flush.
            std::fflush(stdout);
            // The test below compares tenths: going from 37 to 39 prints nothing, going to 40
            // prints a line. The check for a negative value is needed because -1 / 10 is 0 in C++,
            // which would swallow the first report of a step that starts below 10 percent.
            mOpen = true;
        } else if (percent / 10 != mShown / 10 || mShown < 0) {
            Say("progress %s %d%%", step.c_str(), percent);
        }
        mShown = percent;
    }
    // Ends the bar's line if one is open; a second call prints nothing.
    void End()
    {
        if (mOpen)
            std::printf("\n");
        mOpen = false;
    }

private:
    std::mutex mLock;
    const bool mTerminal;
    bool mOpen = false;
    std::string mStep;
    int mShown = -1;
};

// The conversion fails when the text and its terminator do not fit into 256 bytes, so a longer
// title comes back empty, not cut.
std::string Utf8(const TCFString& s)
{
    char text[256] = {};
    if (!s.Get() || !CFStringGetCString(s.Get(), text, sizeof text, kCFStringEncodingUTF8))
        return "";
    return text;
}

// What a written file holds, as Kinoport opens it again.
void Describe(CHostQT64& qt, CHostUQTUtils64Inspection& inspection, CHostUQTUtils64Chapters& chapters,
              const std::string& path, bool withChapters)
{
    struct stat st {};
    const long long bytes = ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
    uint64_t movie = 0;
    // On success the movie belongs to this function until DisposeMovie at the end; the early
    // return has none to dispose of.
    const int32_t opened = inspection.NewMovieExtended(TFSSpec(path.c_str()), 1, movie);
    if (opened != 0 || !movie) {
        Say("  %s: %lld bytes, does not open (%d)", path.c_str(), bytes, opened);
        return;
    }
    CHostBasicMovieInfo info;
    (void)inspection.GetBasicMovieInfo(movie, info, false);
    using namespace RecordingJobInfo;
    std::string tracks;
    // A codec of 0 leaves the picture out of the list, as for a sound-only file.
    if (const uint32_t video = RecordingJobInfoField<uint32_t>(info, kVideoCodec))
        tracks = "video '" + FourCCText(video) + "' " + std::to_string(RecordingJobInfoField<int32_t>(info, kWidth)) +
                 "x" + std::to_string(RecordingJobInfoField<int32_t>(info, kHeight));
    // Caps what is read from the fixed record: track i's format lies at 68 + 28 * i, so track 7's
    // is at 264 and its channel count at 276. A count of 0 or less skips the loop.
    const int audio = std::min(RecordingJobInfoField<int32_t>(info, kAudioCount), 8);
    for (int i = 0; i < audio; ++i)
        tracks += std::string(tracks.empty() ? "" : ", ") + "sound '" +
                  FourCCText(RecordingJobInfoField<uint32_t>(info, AudioFormat(i))) + "' " +
                  std::to_string(RecordingJobInfoField<int32_t>(info, AudioRate(i))) + " Hz " +
                  std::to_string(RecordingJobInfoField<int32_t>(info, AudioChannels(i))) + " ch";
    Say("  %s: %lld bytes, %.3f s; %s", path.c_str(), bytes, RecordingJobInfoField<double>(info, kDuration),
        tracks.c_str());
    if (withChapters) {
        // The markers are read through the file's path, not through the movie opened above.
        std::vector<ChapterMarkersSample> markers;
        if (chapters.ImportChapterMarkers(TFSSpec(path.c_str()), markers) == 0) {
            std::string list;
            // Starts count in 1/90000 s: 2700000 gives 30, printed as "30.000000" and cut to
            // "30.000".
            for (const ChapterMarkersSample& m : markers)
                list += (list.empty() ? "" : ", ") + Utf8(m.title) + " at " +
                        std::to_string(double(m.start) / 90000).substr(0, 6) + " s";
            Say("  chapters: %zu (%s)", markers.size(), list.c_str());
        }
    }
    qt.DisposeMovie(movie);
}

int Usage()
{
    std::fprintf(stderr, "usage: kinoport-job RECORDING [--out FOLDER] [--split N] [--sound SECONDS] [--whole] [--ac3] "
                         "[--cancel-at FRACTION] [--kinoport PATH]\n");
    return 2;
}

// Works without a slash because npos + 1 is 0, and without a dot because substr up to npos keeps
// the rest. Just the last extension goes: "/rec/show.1.mpg" gives "show.1".
std::string BaseNameOf(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    return name.substr(0, name.rfind('.'));
}

std::string DefaultKinoport(const char* argv0)
{
    std::string path = argv0;
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/../kinoport/Kinoport";
}

}   // namespace

int main(int argc, char** argv)
{
    std::string kinoport = DefaultKinoport(argv[0]);
    CRecordingJobOptions options;
    // The program's own defaults, which ask for more than the options' defaults do: two split
    // files and ten seconds of the parent's sound.
    options.splitParts = 2;
    options.ownSoundSeconds = 10;
    options.folder = ".";
    // The first argument without a dash is the recording; a second one, or an option without its
    // value, ends in the usage text.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--out" && more)
            options.folder = argv[++i];
        else if (arg == "--split" && more)
            options.splitParts = std::atoi(argv[++i]);
        else if (arg == "--sound" && more)
            options.ownSoundSeconds = std::atof(argv[++i]);
        else if (arg == "--ac3")
            options.keepAC3 = true;
        else if (arg == "--whole")
            options.unsplitFlatten = true;
        else if (arg == "--cancel-at" && more)
            options.cancelMpeg4At = std::atof(argv[++i]);
        else if (arg == "--kinoport" && more)
            kinoport = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && options.recording.empty())
            options.recording = arg;
        else
            return Usage();
    }
    if (options.recording.empty())
        return Usage();
    // Drops one trailing slash, since the names are joined with a slash later; the size test keeps
    // "/" itself.
    if (options.folder.size() > 1 && options.folder.back() == '/')
        options.folder.pop_back();
    // The path is used in another process as well, so it is made absolute and does not depend on
    // that process's working directory. If getcwd fails it stays as given.
    if (options.recording[0] != '/') {
        char here[4096];
        if (getcwd(here, sizeof here))
            options.recording = std::string(here) + "/" + options.recording;
    }
    // The default "." becomes the current directory itself, with no "/." at the end.
    if (options.folder[0] != '/') {
        char here[4096];
        if (getcwd(here, sizeof here))
            options.folder = std::string(here) + (options.folder == "." ? "" : "/" + options.folder);
    }

    (void)LXInitialize();
    (void)MxSetModuleName("kinoport-job");
    CKinoportParent parent;
    if (!parent.Link(kinoport, {}, CKinoportParent::DefaultLimitMs())) {
        Say("Kinoport did not link: %s", parent.GetChild().DescribeStatus().c_str());
        return 2;
    }
    Say("started Kinoport, pid %d", int(parent.GetChild().GetPID()));
    Say("recording %s", options.recording.c_str());

    ProgressBar bar;
    options.onProgress = [&](const std::string& step, double fraction) { bar.Show(step, fraction); };
    // Takes effect because no chapters or captions are given here: a 95 s movie gets markers every
    // 30 s, each with its caption.
    options.markEvery = 30;
    options.title = BaseNameOf(options.recording);
    options.show = "Kinoport";
    options.description = "Recorded, exported and finished by Kinoport";
    int32_t status = 0;
    {
        // The job and the wrappers below live in this block, so they are gone before the factory
        // is released.
        CRecordingJob job(parent.GetChildModule());
        CRecordingJobResult result = job.Run(options);
        // Closes a bar still open on the terminal, so that the next line does not run on behind
        // it.
        bar.End();
        using namespace RecordingJobInfo;
        const double seconds = RecordingJobInfoField<double>(result.info, kDuration);
        status = result.status;
        // Printed for a failed job too, with whatever had been found by then. The movie's rate is
        // fixed 16.16, so 1638400 / 65536 is 25.
        Say("movie: %.3f s, %dx%d (normal %dx%d) at %.3f fps (movie %.3f), %d sound track(s)", seconds,
            RecordingJobInfoField<int32_t>(result.info, kWidth), RecordingJobInfoField<int32_t>(result.info, kHeight),
            result.normalWidth, result.normalHeight, RecordingJobInfoField<double>(result.info, kFrameRate),
            result.frameRate / 65536.0, RecordingJobInfoField<int32_t>(result.info, kAudioCount));
        if (status != 0) {
            Say("job failed at %s: %d", result.failedStep.c_str(), status);
        } else {
            CHostQT64 qt(parent.GetChildModule());
            CHostUQTUtils64Inspection inspection(parent.GetChildModule());
            CHostUQTUtils64Chapters chapters(parent.GetChildModule());
            // A failure while reading the files back is reported but leaves the status alone, as
            // the job itself has succeeded.
            try {
                Say("read:");
                Describe(qt, inspection, chapters, options.recording, false);
                Say("wrote:");
                if (!result.mpeg4.empty())
                    Describe(qt, inspection, chapters, result.mpeg4, true);
                // The parts are reported by size from the file system and not opened in Kinoport,
                // unlike the other outputs.
                for (size_t k = 0; k < result.parts.size(); ++k) {
                    struct stat st {};
                    const long long bytes = ::stat(result.parts[k].c_str(), &st) == 0 ? (long long)st.st_size : -1;
                    Say("  %s: %lld bytes, part %zu of %zu of the flatten", result.parts[k].c_str(), bytes, k + 1,
                        result.parts.size());
                }
                if (!result.unsplit.empty())
                    Describe(qt, inspection, chapters, result.unsplit, false);
                if (!result.ownSound.empty())
                    Describe(qt, inspection, chapters, result.ownSound, false);
            } catch (const LException& e) {
                Say("  cannot describe: %d %s", e.GetCode(), e.what());
            }
        }
    }

    // Done after a failed job as well, so that Kinoport can end by itself before the wait below
    // runs out.
    try {
        parent.ReleaseFactory();
    } catch (const LException& e) {
        Say("release failed: %d %s", e.GetCode(), e.what());
    }
    if (!parent.WaitForExit(CKinoportParent::DefaultLimitMs())) {
        Say("Kinoport did not end; killing it");
        parent.GetChild().Kill();
    }
    Say("Kinoport ended: %s", parent.GetChild().DescribeStatus().c_str());
    parent.Close();
    const int child = parent.GetChild().GetExitStatus();
    std::fflush(stdout);
    LXJoinFinishedThreads();
    // A failed job gives 3 whatever Kinoport's own status is. Otherwise that status is passed on,
    // or 2 when it is negative.
    _exit(status != 0 ? 3 : child >= 0 ? child : 2);
}
