// Opening a file as a reference movie the way the utility library does (probe, Open with no cluster or
// time limit, BuildMovie, reader destroyed) for a 20-minute low-resolution H.264 + AAC Matroska file
// (mkvmerge output) and a 30-minute FLV of the same content, each against ffprobe listing the same file's
// packets as a child process in the same run.
#include "parsers/flv/FLVImporter.h"
#include "parsers/matroska/MatroskaReader.h"

#include "bench/BenchRatioReporter.h"
#include <QuickTime/Movies.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Generates two media files, opens each through its own reader and times that against a child
// process. Make skips the command when its file is already there, and otherwise wants both a zero
// exit status and the file. The two open functions return the track count or -1, so one table of
// function pointers drives both cases. EnterMovies has to succeed before a movie is built, and the
// folder is removed only after both cases have run.
bool Make(const std::string& command, const std::string& file)
{
    if (std::filesystem::exists(file))
        return true;
    return std::system(command.c_str()) == 0 && std::filesystem::exists(file);
}

// Probes, opens and builds in that order, and gives -1 as soon as one step fails. The tracks are
// counted before DisposeMovie, which ends the movie's life, and the reader is destroyed last, on
// return.
int OpenMatroska(const std::string& path)
{
    if (!MatroskaReader::IsMatroskaFile(path.c_str()))
        return -1;
    MatroskaReader reader;
    Movie movie = nullptr;
    if (reader.Open(path.c_str(), -1) != 0 || reader.BuildMovie(&movie) != 0)
        return -1;
    const int tracks = GetMovieTrackCount(movie);
    DisposeMovie(movie);
    return tracks;
}

int OpenFLV(const std::string& path)
{
    if (!FLVImporter::IsFLVFile(path.c_str()))
        return -1;
    FLVImporter importer;
    Movie movie = nullptr;
    if (importer.Open(path.c_str(), -1) != 0 || importer.BuildMovie(&movie) != 0)
        return -1;
    const int tracks = GetMovieTrackCount(movie);
    DisposeMovie(movie);
    return tracks;
}

}  // namespace

int main()
{
    if (EnterMovies() != noErr)
        return 1;
    const std::string folder = (std::filesystem::temp_directory_path() / "kinoport-refmoviebench").string();
    std::filesystem::create_directories(folder);
    const std::string source = folder + "/source.mkv", mkv = folder + "/movie.mkv", flv = folder + "/movie.flv";
    const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
    const std::string content = "-f lavfi -i testsrc=size=96x64:rate=25:duration=";
    const std::string codecs = " -f lavfi -i sine=frequency=440:duration=";
    // The && runs mkvmerge only after ffmpeg has succeeded, and the single quotes keep a path with
    // spaces in one piece. 1200 seconds at 25 frames per second make 30000 video frames.
    if (!Make(ffmpeg + content + "1200" + codecs + "1200 -c:v libx264 -preset ultrafast -g 50 -c:a aac -b:a 32k '" +
                  source + "' && mkvmerge -q -o '" + mkv + "' '" + source + "'",
              mkv) ||
        !Make(ffmpeg + content + "1800" + codecs + "1800 -c:v libx264 -preset ultrafast -g 50 -c:a aac -b:a 32k '" +
                  flv + "'",
              flv)) {
        std::fprintf(stderr, "could not make the test files (ffmpeg, mkvmerge)\n");
        return 1;
    }
    struct Case {
        const char* label;
        // Refers to the path strings of main, which outlive the table.
        const std::string& path;
        int (*open)(const std::string&);
    } cases[] = {{"MatroskaReader.Open+BuildMovie vs ffprobe -show_packets", mkv, OpenMatroska},
                 {"FLVImporter.Open+BuildMovie vs ffprobe -show_packets", flv, OpenFLV}};
    for (const Case& c : cases) {
        const int tracks = c.open(c.path);
        // One video and one audio track are expected; the test also catches the -1 of a failed
        // open before anything is timed.
        if (tracks != 2) {
            std::fprintf(stderr, "%s: the movie has %d tracks\n", c.label, tracks);
            return 1;
        }
        const std::string probe = "ffprobe -v error -show_packets -of compact '" + c.path + "' >/dev/null";
        const auto ratios = BenchAlternate([&] { (void)c.open(c.path); }, [&] { (void)std::system(probe.c_str()); }, 5);
        BenchPrintRatios(c.label, ratios);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
