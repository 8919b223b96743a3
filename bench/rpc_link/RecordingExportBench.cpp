// The recording job's MPEG-4 export of an MPEG-2 + MP2 program stream (720 x 576 at 25 fps, 48 kHz
// stereo) driven through Kinoport from this parent (open, inspect, export with the parent's progress
// object), paired in one run with the same steps in this process (the same opener, components and
// exporter; goal within 1.1x), and with ffmpeg transcoding the recording to H.264 + AAC at the same frame
// and sample rates (goal within 1.0x).
//
// Usage: rpc_link_recording_export_bench [rounds] [seconds]

#include "rpc/host/CKinoportParent.h"
#include "rpc/host/CRecordingJob.h"

#include "components/datahandlers/MovieExportOverride.h"
#include "qtutils/movies/UQTUtilsBasicMovieInfo.h"
#include "qtutils/movies/UQTUtilsOpenMovie.h"

#include "bench/BenchRatioReporter.h"
#include "bench/platform/BenchFiles.h"

#include "foundation/LXThread.h"
#include "foundation/TFSSpec.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The same steps as the job's, in this process.
bool ExportInProcess(const std::string& recording, const std::string& out)
{
    Movie movie = nullptr;
    if (const OSErr e = UQTUtils::NewMovieExtended(TFSSpec(recording.c_str()), 1, &movie); e != noErr || !movie) {
        std::fprintf(stderr, "in process: no movie (%d)\n", e);
        return false;
    }
    BasicMovieInfo info;
    bool ok = UQTUtils::GetBasicMovieInfo(movie, info, false) == noErr;
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
    // Truncated first: the export writes into what the alias names.
    if (FILE* f = std::fopen(out.c_str(), "wb"))
        std::fclose(f);
    Handle alias = BenchAliasOf(out);
    const ComponentResult result = exporter && alias ? MovieExportToDataRef(exporter, alias, FourCC("alis"), movie,
                                                                            nullptr, 0, GetMovieDuration(movie))
                                                     : -1;
    if (!ok || result != noErr)
        std::fprintf(stderr, "in process: information %s, export %d\n", ok ? "read" : "not read", int(result));
    ok = ok && result == noErr;
    if (alias)
        DisposeHandle(alias);
    if (exporter)
        CloseComponent(exporter);
    DisposeMovie(movie);
    return ok;
}

long long FileBytes(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    std::fseek(f, 0, SEEK_END);
    const long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

}   // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    char pattern[] = "/tmp/recording-export-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;
    const std::string recording = folder + "/recording.mpg";
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                             "\"aevalsrc=0.3*sin(2*PI*(300+20*t)*t)|0.3*sin(2*PI*(500+30*t)*t):s=48000\" -t " +
                             std::to_string(seconds) +
                             " -c:v mpeg2video -b:v 4000k -g 12 -bf 2 -c:a mp2 -b:a 192k -f vob " + recording;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the recording\n");
        return 1;
    }

    (void)LXInitialize();
    (void)MxSetModuleName("rpc_link_recording_export_bench");
    CKinoportParent parent;
    if (!parent.Link(KINOPORT_PROGRAM, {}, CKinoportParent::DefaultLimitMs())) {
        std::fprintf(stderr, "Kinoport did not link\n");
        return 1;
    }
    if (EnterMovies() != noErr || !MovieExportOverride::Register()) {
        std::fprintf(stderr, "no movie toolbox here\n");
        return 1;
    }

    CRecordingJobOptions options;
    options.recording = recording;
    options.folder = folder;
    options.name = "remote";
    options.splitParts = 0;
    options.finish = false;
    bool failed = false;
    {
        CRecordingJob job(parent.GetChildModule());
        const auto remote = [&] { failed |= job.Run(options).status != 0; };
        const auto local = [&] { failed |= !ExportInProcess(recording, folder + "/local.mp4"); };
        // ffmpeg with the exporter's encoder choices: a key frame every 12 pictures as the recording has,
        // two B frames in a fixed pattern, no look-ahead, AAC.
        const std::string transcode = "ffmpeg -nostdin -v error -y -i " + recording +
                                      " -c:v libx264 -bf 2 -x264-params "
                                      "scenecut=0:sync-lookahead=0:sliced-threads=1:rc-lookahead=2:b-adapt=0 "
                                      "-r 25 -c:a aac -ar 48000 -ac 2 -f mp4 " +
                                      folder + "/ffmpeg.mp4";
        const auto ffmpeg = [&] { failed |= std::system(transcode.c_str()) != 0; };
        remote();   // warm both sides before timing
        local();
        const std::string label = std::to_string(seconds) + " s 720x576 MPEG-2 + MP2 to H.264 + AAC";
        BenchPrintRatios("through Kinoport / in process, " + label, BenchAlternate(remote, local, rounds));
        const std::vector<double> againstFFmpeg = BenchAlternate(remote, ffmpeg, rounds);
        BenchPrintRatios("through Kinoport / ffmpeg, " + label, againstFFmpeg,
                         "bytes " + std::to_string(FileBytes(folder + "/remote.mp4")) + " vs " +
                             std::to_string(FileBytes(folder + "/ffmpeg.mp4")));
    }
    parent.ReleaseFactory();
    (void)parent.WaitForExit(CKinoportParent::DefaultLimitMs());
    parent.Close();
    std::system(("rm -rf '" + folder + "'").c_str());
    if (failed)
        std::fprintf(stderr, "an export failed\n");
    std::fflush(stdout);
    _exit(failed ? 1 : 0);
}
