// EnforceMovieAtomInFront on a 1 GB movie whose movie atom is at the end, against
// `ffmpeg -i in -c copy -movflags +faststart out` of the same file, paired round by round in one run.
// Each round works on fresh copies made outside the timing; ours moves the media once, in place, where
// ffmpeg writes a new file and then moves its media again. Goal: ours/baseline at most 1.0.

#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include "bench/BenchRatioReporter.h"
#include "bench/platform/BenchFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kRounds = 5;

int Run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Whether the atom behind the leading type atom is the movie atom.
bool MovieAtomSecond(const std::string& path)
{
    unsigned char h[8] = {};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bool found = std::fread(h, 1, 8, f) == 8 && std::memcmp(h + 4, "ftyp", 4) == 0;
    const long typeSize = (long(h[0]) << 24) | (long(h[1]) << 16) | (long(h[2]) << 8) | long(h[3]);
    found = found && std::fseek(f, typeSize, SEEK_SET) == 0 && std::fread(h, 1, 8, f) == 8 &&
            std::memcmp(h + 4, "moov", 4) == 0;
    std::fclose(f);
    return found;
}

int Bench(const std::string& dir)
{
    const std::string source = dir + "/source.mov", ours = dir + "/ours.mov", input = dir + "/input.mov",
                      output = dir + "/faststart.mov";
    // About 1 GB of uncompressed 640x480 4:2:2 frames; ffmpeg leaves the movie atom behind the media.
    if (Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -frames:v 1650 -c:v rawvideo "
            "-pix_fmt uyvy422 '" +
            source + "'") != 0) {
        std::fprintf(stderr, "ffmpeg could not make the source movie\n");
        return 1;
    }
    struct stat st;
    if (::stat(source.c_str(), &st) != 0)
        return 1;
    std::printf("source: %.2f GB\n", double(st.st_size) / 1e9);

    std::vector<double> ratios, oursTimes, theirTimes;
    int rc = 0;
    for (int r = 0; r < kRounds && rc == 0; ++r) {
        std::filesystem::copy_file(source, ours, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(source, input, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(output);
        const TFSSpec spec(ours.c_str());
        auto mine = [&] {
            if (UQTUtils::EnforceMovieAtomInFront(spec, false, 0) != 0)
                rc = 1;
        };
        auto theirs = [&] {
            if (Run("ffmpeg -nostdin -v error -y -i '" + input + "' -c copy -movflags +faststart '" + output + "'") !=
                0)
                rc = 1;
        };
        double o, b;
        if (r % 2) {
            o = BenchSeconds(mine);
            b = BenchSeconds(theirs);
        } else {
            b = BenchSeconds(theirs);
            o = BenchSeconds(mine);
        }
        if (!MovieAtomSecond(ours)) {
            std::fprintf(stderr, "the movie atom is not behind the type atom\n");
            rc = 1;
        }
        oursTimes.push_back(o);
        theirTimes.push_back(b);
        ratios.push_back(o / b);
    }
    for (const std::string& f : {source, ours, input, output})
        std::filesystem::remove(f);
    if (rc != 0) {
        std::fprintf(stderr, "a round failed\n");
        return rc;
    }
    char extra[96];
    std::snprintf(extra, sizeof extra, "ours %.2f s, ffmpeg %.2f s", Median(oursTimes), Median(theirTimes));
    BenchPrintRatios("EnforceMovieAtomInFront 1 GB vs ffmpeg +faststart", ratios, extra);
    return 0;
}

}   // namespace

int main() { return BenchInTemporaryFolder("movie-atom-front", Bench); }
