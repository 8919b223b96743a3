// The opener against the calls it wraps, alternating in one run: NewMovieExtended of a generated 1-hour
// low-resolution H.264 + AAC .mp4 against NewMovieFromDataRef on the same alias, and of its mkvmerge remux
// against MatroskaReader's Open and BuildMovie. Goal: <= 1.05 each.

#include "qtutils/movies/UQTUtilsOpenMovie.h"

#include "parsers/matroska/MatroskaReader.h"

#include "bench/BenchRatioReporter.h"

#include <CarbonCore/Aliases.h>
#include <QuickTime/Movies.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kRounds = 9;

// True only for exit status 0; the command goes through the shell unquoted, so paths in it must
// not contain spaces.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Timed as a whole, disposal included, as on the baseline sides. A failed open aborts the run, so
// a quick failure can't pass for a fast open.
void OpenExtended(const std::string& path)
{
    Movie movie = nullptr;
    if (UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0x804, &movie) != noErr || !movie)
        std::abort();
    DisposeMovie(movie);
}

// Borrows the alias, which main makes once and reuses for each call, so building it stays out of
// the baseline's time.
void OpenFromDataRef(Handle alias)
{
    Movie movie = nullptr;
    short id = 0;
    if (NewMovieFromDataRef(&movie, 0x804, &id, alias, FourCC("alis")) != noErr || !movie)
        std::abort();
    DisposeMovie(movie);
}

void OpenMatroska(const std::string& path)
{
    MatroskaReader reader;
    Movie movie = nullptr;
    if (reader.Open(path.c_str(), -1) != noErr || reader.BuildMovie(&movie) != noErr || !movie)
        std::abort();
    // The movie goes first; the reader it was built from is destroyed only on return.
    DisposeMovie(movie);
}

}   // namespace

int main()
{
    if (EnterMovies() != noErr)
        return 1;
    const std::string folder = "/tmp/open-movie-bench";
    const std::string mp4 = folder + "/hour.mp4", mkv = folder + "/hour.mkv";
    Run("mkdir -p " + folder);
    // A non-empty file from an earlier run is reused. At 10 frames a second, -g 50 puts key frames
    // at most 5 s apart, so the hour's 36000 frames hold at least 720.
    if (!Run("test -s " + mp4) &&
        !Run("ffmpeg -v error -y -f lavfi -i testsrc=duration=3600:size=64x36:rate=10 -f lavfi -i "
             "sine=duration=3600 -c:v libx264 -preset ultrafast -g 50 -c:a aac -b:a 32k " +
             mp4))
        return 1;
    if (!Run("test -s " + mkv) && !Run("mkvmerge -q -o " + mkv + " " + mp4))
        return 1;

    FSRef ref;
    AliasHandle alias = nullptr;
    // Needs the .mp4 in place, since the FSRef is taken from the existing file.
    if (!TFSSpec(mp4.c_str()).GetFSRef(&ref) || FSNewAliasMinimal(&ref, &alias) != noErr)
        return 1;
    BenchPrintRatios(
        "NewMovieExtended .mp4 / NewMovieFromDataRef",
        BenchAlternate([&] { OpenExtended(mp4); }, [&] { OpenFromDataRef(reinterpret_cast<Handle>(alias)); }, kRounds));
    BenchPrintRatios("NewMovieExtended .mkv / MatroskaReader",
                     BenchAlternate([&] { OpenExtended(mkv); }, [&] { OpenMatroska(mkv); }, kRounds));
    DisposeHandle(reinterpret_cast<Handle>(alias));
    return 0;
}
