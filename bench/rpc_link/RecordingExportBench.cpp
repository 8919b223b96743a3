// The recording job's MPEG-4 export of an MPEG-2 + MP2 program stream (720 x 576 at 25 fps, 48 kHz
// stereo) driven through Kinoport from this parent (open, inspect, export with the parent's progress
// object), paired in one run with the same steps in this process (the same opener, components and
// exporter; goal within 1.1x), and with ffmpeg transcoding the recording to H.264 + AAC (goal within 1.0x).
// ffmpeg is given what our export did, read back from our file: x264's rate factor, profile and B-frame
// pattern, the frame size, the AAC rate, channels and bit rate, and one decoding thread as ours has. The
// rounds time all three in turn (the order rotating); each line prints both files' sizes and rates, and
// the x264 options that still differ between them. Beside the wall-time ratios the same ratios of CPU time
// (user and system, every thread: Kinoport's and this parent's for the remote side, this process's in
// process, ffmpeg's own) are printed, which hold better than wall times on a loaded machine.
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

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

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

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// CPU seconds used so far by this process, or by the children it has waited for.
double UsageSeconds(int who)
{
    rusage r{};
    getrusage(who, &r);
    return Seconds(r.ru_utime) + Seconds(r.ru_stime);
}

// CPU seconds used so far by a live process, from its /proc record (user and system ticks are the 14th
// and 15th fields; the name before them may hold spaces, so counting starts behind its parenthesis).
double ProcessSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            system = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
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

std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// ffprobe's "key=value" lines for the first stream of a kind ("v" or "a").
std::map<std::string, std::string> Probe(const std::string& path, const char* kind)
{
    std::map<std::string, std::string> m;
    std::istringstream lines(Output(std::string("ffprobe -v error -select_streams ") + kind +
                                    ":0 -show_entries stream=codec_name,profile,width,height,bit_rate,sample_rate,"
                                    "channels,avg_frame_rate -of default=nw=1 '" +
                                    path + "'"));
    for (std::string line; std::getline(lines, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos)
            m[line.substr(0, eq)] = line.substr(eq + 1);
    return m;
}

// The options x264 writes into its stream, by name; empty when the stream has none.
std::map<std::string, std::string> X264Options(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> m;
    const size_t core = bytes.find("x264 - core");
    const size_t at = core == std::string::npos ? core : bytes.find("options: ", core);
    if (at == std::string::npos)
        return m;
    const size_t end = bytes.find('\0', at);
    std::istringstream words(bytes.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
    for (std::string w; words >> w;)
        if (const size_t eq = w.find('='); eq != std::string::npos)
            m[w.substr(0, eq)] = w.substr(eq + 1);
    return m;
}

std::string Value(const std::map<std::string, std::string>& m, const std::string& key, const std::string& none = "")
{
    const auto it = m.find(key);
    return it == m.end() || it->second == "N/A" ? none : it->second;
}

std::string Kbits(const std::map<std::string, std::string>& m)
{
    const std::string v = Value(m, "bit_rate");
    return v.empty() ? "?" : std::to_string(std::atoll(v.c_str()) / 1000);
}

// Size, frame size and both bit rates of an output, for printing beside the ratio.
std::string Describe(const std::string& path)
{
    const auto v = Probe(path, "v"), a = Probe(path, "a");
    return std::to_string(FileBytes(path)) + " bytes, " + Value(v, "width", "?") + "x" + Value(v, "height", "?") + " " +
           Value(v, "profile", "?") + " " + Kbits(v) + " kbit/s, " + Value(a, "codec_name", "?") + " " +
           Value(a, "sample_rate", "?") + " Hz " + Value(a, "channels", "?") + " ch " + Kbits(a) + " kbit/s";
}

// The x264 options that differ between two outputs, "name ours/theirs"; "none" when they agree.
std::string OptionDifferences(const std::string& ours, const std::string& theirs)
{
    const auto a = X264Options(ours), b = X264Options(theirs);
    if (a.empty() || b.empty())
        return a.empty() && b.empty() ? "no x264 options in either" : "x264 options in one file only";
    std::string d;
    for (const auto& [key, value] : a)
        if (Value(b, key, "-") != value)
            d += (d.empty() ? "" : " ") + key + " " + value + "/" + Value(b, key, "-");
    for (const auto& [key, value] : b)
        if (!a.count(key))
            d += (d.empty() ? "" : " ") + key + " -/" + value;
    return d.empty() ? "none" : d;
}

// ffmpeg doing what our export did to the recording, as our file shows it.
std::string TranscodeCommand(const std::string& recording, const std::string& ours, const std::string& out)
{
    const auto x = X264Options(ours);
    const auto v = Probe(ours, "v"), a = Probe(ours, "a");
    std::string profile = Value(v, "profile");
    for (char& c : profile)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string bframes = Value(x, "bframes", "2");
    // The encoder's fixed pattern and short pipeline, as the session sets them.
    std::string params =
        "scenecut=0:sync-lookahead=0:sliced-threads=1:rc-lookahead=" + Value(x, "rc_lookahead", bframes);
    if (bframes != "0")
        params += ":b-adapt=0";
    if (const std::string keyint = Value(x, "keyint"); !keyint.empty())
        params += ":keyint=" + keyint + ":min-keyint=" + Value(x, "keyint_min", keyint);
    std::string rate = Value(x, "crf").empty() ? " -b:v " + Value(v, "bit_rate", "0") : " -crf " + Value(x, "crf");
    return "ffmpeg -nostdin -v error -y -threads 1 -i '" + recording + "' -c:v libx264" +
           (profile.empty() ? "" : " -profile:v " + profile) + " -bf " + bframes + rate + " -x264-params " + params +
           " -s " + Value(v, "width", "720") + "x" + Value(v, "height", "576") + " -r 25 -c:a aac -ar " +
           Value(a, "sample_rate", "48000") + " -ac " + Value(a, "channels", "2") + " -b:a " +
           std::to_string((std::atoll(Value(a, "bit_rate", "128000").c_str()) + 500) / 1000) + "k -f mp4 '" + out + "'";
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
        remote();   // warm both sides before timing; the transcode copies what the export did
        local();
        const std::string transcode = TranscodeCommand(recording, folder + "/remote.mp4", folder + "/ffmpeg.mp4");
        std::printf("ffmpeg side: %s\n", transcode.c_str());
        const auto ffmpeg = [&] { failed |= std::system(transcode.c_str()) != 0; };
        ffmpeg();
        const pid_t kinoport = parent.GetChild().GetPID();
        // The CPU seconds each side has used so far.
        const auto used = [&](int which) {
            return which == 0   ? ProcessSeconds(kinoport) + UsageSeconds(RUSAGE_SELF)
                   : which == 1 ? UsageSeconds(RUSAGE_SELF)
                                : UsageSeconds(RUSAGE_CHILDREN);
        };
        std::vector<double> ratios[2][3];   // wall, CPU; Kinoport / in process, Kinoport / ffmpeg, in process / ffmpeg
        for (int r = 0; r < rounds; ++r) {
            double t[3] = {}, cpu[3] = {};
            for (int i = 0; i < 3; ++i) {
                const int which = (r + i) % 3;
                const double before = used(which);
                t[which] = BenchSeconds([&] { which == 0 ? remote() : which == 1 ? local() : ffmpeg(); });
                cpu[which] = used(which) - before;
            }
            for (int k = 0; k < 2; ++k) {
                const double* v = k ? cpu : t;
                ratios[k][0].push_back(v[0] / v[1]);
                ratios[k][1].push_back(v[0] / v[2]);
                ratios[k][2].push_back(v[1] / v[2]);
            }
        }
        const std::string label = std::to_string(seconds) + " s 720x576 MPEG-2 + MP2 to H.264 + AAC";
        for (int k = 0; k < 2; ++k) {
            const std::string kind = k ? "CPU time: " : "";
            BenchPrintRatios(kind + "through Kinoport / in process, " + label, ratios[k][0]);
            BenchPrintRatios(kind + "through Kinoport / ffmpeg, " + label, ratios[k][1]);
            BenchPrintRatios(kind + "in process / ffmpeg, " + label, ratios[k][2]);
        }
        std::printf("  ours:   %s\n  ffmpeg: %s\n  x264 options differing (ours/ffmpeg): %s\n",
                    Describe(folder + "/remote.mp4").c_str(), Describe(folder + "/ffmpeg.mp4").c_str(),
                    OptionDifferences(folder + "/remote.mp4", folder + "/ffmpeg.mp4").c_str());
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
