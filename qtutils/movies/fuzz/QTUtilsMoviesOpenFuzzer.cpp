// Arbitrary bytes as a movie file under each name the opener tells apart, then opened and inspected.
// Statuses and thrown toolbox errors are answers; only a crash or a sanitizer report is a finding.

#include "qtutils/movies/UQTUtilsBasicMovieInfo.h"
#include "qtutils/movies/UQTUtilsMovieFileGeometry.h"
#include "qtutils/movies/UQTUtilsMovieInspection.h"
#include "qtutils/movies/UQTUtilsOpenMovie.h"

#include "foundation/LException.h"

#include <QuickTime/Movies.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const char* const kNames[] = {"input.mp4", "input.mov", "input.itc", "input.flv", "input.mkv"};

std::string Folder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/movies-open-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern) ? pattern : "/tmp");
    }();
    return folder;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool entered = EnterMovies() == noErr;
    if (!entered)
        return 0;
    for (const char* name : kNames) {
        const std::string path = Folder() + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            return 0;
        if (size)
            fwrite(data, 1, size, f);
        fclose(f);
        const TFSSpec file(path.c_str());
        try {
            int w = 0, h = 0;
            double aspect = 0;
            (void)UQTUtils::GetMovieFileVideoGeometry(file, w, h, aspect);
            Movie movie = nullptr;
            if (UQTUtils::NewMovieExtended(file, short(0x804), &movie) == noErr && movie) {
                BasicMovieInfo info;
                (void)UQTUtils::GetBasicMovieInfo(movie, info, false);
                MovieStreamSummary summary;
                summary.request = 1;
                (void)UQTUtils::GetMovieStreamSummary(movie, summary);
                DisposeMovie(movie);
            }
        } catch (const LException&) {
            // a toolbox or memory failure thrown as the opener documents
        }
        unlink(path.c_str());
    }
    return 0;
}
