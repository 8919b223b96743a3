// A flatten export of a generated 1 GiB movie through the alias override tied to an in-process object
// that splits the output every 256 MiB, paired in one run with the same export untied (the override only
// delegating). Goal: within 1.05x.
//
// Usage: components_dhoverride_split_bench [rounds] [folder]

#include "components/dhoverride/DHOverride.h"

#include "bench/BenchRatioReporter.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds a raw video file with a movie that refers to it, then times exports of that movie with
// and without an override object attached to the destination alias. Both variants go through the
// same lambda, exporter and movie and differ only in the object and file prefix, so the ratio
// isolates the cost of splitting. The splitter's segment table is filled once and must stay alive
// through all exports. The source file must also remain until the last export, because the movie
// references its data.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int64_t kFrame = int64_t(kWidth) * kHeight * 2;
// Rounds up past 1 GiB: a frame is 4147200 bytes, 2^30 / 4147200 is 258 whole frames, and one more
// makes 259, or 1074124800 bytes.
constexpr int kFrames = int((int64_t(1) << 30) / kFrame) + 1;
constexpr int64_t kPiece = int64_t(256) << 20;

class Splitter : public DHOverride {
public:
    void WriteCallback(char*, int32_t, int64_t) override {}
    // Hands out a pointer to the member, so changes to info are seen through it and it is valid
    // only as long as this object.
    AVFileChunkInfo* GetFileChunkInfo() override { return &info; }
    int64_t GetHeaderSize() override { return 0; }
    AVFileChunkInfo info;
};

// Append mode creates a missing file without truncating an existing one; FSPathMakeRef needs the
// file to exist. Returns null on failure, otherwise a handle the caller disposes.
Handle AliasOf(const std::string& path)
{
    if (FILE* f = std::fopen(path.c_str(), "ab"))
        std::fclose(f);
    FSRef ref;
    AliasHandle alias = nullptr;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
        FSNewAlias(nullptr, &ref, &alias) != noErr)
        return nullptr;
    return reinterpret_cast<Handle>(alias);
}

Movie MakeMovie(const std::string& path)
{
    std::vector<char> frame(static_cast<size_t>(kFrame));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return nullptr;
    for (int k = 0; k < kFrames; ++k) {
        // Touches one byte in every 4096. As 4096 is a multiple of 256, i drops out of the char
        // and frame 3 gets the value 3 at each touched position.
        for (size_t i = 0; i < frame.size(); i += 4096)
            frame[i] = char(k + i);
        if (std::fwrite(frame.data(), 1, frame.size(), f) != frame.size())
            return nullptr;
    }
    std::fclose(f);
    Handle alias = AliasOf(path);
    Movie m = NewMovie(0);
    // Track dimensions are 16.16 fixed point, so the pixel counts are shifted up by 16.
    Track t = NewMovieTrack(m, Fixed(kWidth) << 16, Fixed(kHeight) << 16, 0);
    Media md = NewTrackMedia(t, FourCC("vide"), 600, alias, FourCC("alis"));
    Handle d = NewHandleClear(sizeof(ImageDescription));
    auto* id = reinterpret_cast<ImageDescription*>(*d);
    id->idSize = sizeof(ImageDescription);
    id->cType = FourCC("2vuy");
    id->width = kWidth;
    id->height = kHeight;
    id->hRes = id->vRes = 72 << 16;
    id->frameCount = 1;
    id->depth = 24;
    id->clutID = -1;
    // Each sample lasts 24 units of the 600 time scale, which is 25 frames a second. The last
    // offset, 258 * 4147200 = 1069977600, still fits the signed 32-bit parameter.
    for (int k = 0; k < kFrames; ++k)
        if (AddMediaSampleReference(md, SInt32(int64_t(k) * kFrame), UInt32(kFrame), 24, d, 1, 0, nullptr) != noErr)
            return nullptr;
    InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(md), 0x10000);
    DisposeHandle(d);
    DisposeHandle(alias);
    return m;
}

void Remove(const std::string& folder, const std::string& prefix)
{
    // The wildcard stays outside the quotes so that the shell expands it; -f keeps a run with
    // nothing to delete quiet.
    std::system(("rm -f '" + folder + "'/" + prefix + "*").c_str());
}

}   // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    if (EnterMovies() != noErr || !DHOverride::Register()) {
        std::fprintf(stderr, "no alias override\n");
        return 1;
    }
    const std::string source = folder + "/dhoverride-bench-source.raw";
    Movie movie = MakeMovie(source);
    if (!movie) {
        std::fprintf(stderr, "could not make the source movie\n");
        return 1;
    }
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    Splitter splitter;
    std::vector<AVFileChunk> segments;
    // Segments start at 0, 256, 512, 768, 1024 and 1280 MiB. The media data alone runs 382976
    // bytes past 1024 MiB, so the fifth is needed too.
    for (int k = 0; k < 6; ++k)
        segments.push_back(
            {TFSSpec((folder + "/dhoverride-bench-split" + std::to_string(k)).c_str()), int64_t(k) * kPiece, 0});
    splitter.info.SetSegments(segments);
    splitter.info.positionMultiplier = 1;
    splitter.info.positionDivisor = 0;

    auto run = [&](DHOverride* object, const std::string& prefix) {
        Remove(folder, prefix);
        // The destination is recreated empty after the old output is removed, so no round writes
        // over earlier results. For the split run this name is also that of the first segment.
        Handle alias = AliasOf(folder + "/" + prefix + "0");
        // Has to come before the export, which finds the object through this alias; null gives the
        // untied baseline.
        DHOverride::SetAliasOverride(alias, object);
        const ComponentResult r =
            MovieExportToDataRef(exporter, alias, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie));
        DisposeHandle(alias);
        if (r != noErr) {
            std::fprintf(stderr, "export failed: %d\n", int(r));
            std::exit(1);
        }
    };
    const std::vector<double> ratios = BenchAlternate([&] { run(&splitter, "dhoverride-bench-split"); },
                                                      [&] { run(nullptr, "dhoverride-bench-whole"); }, rounds);
    // The goal is only printed beside the ratio; exceeding it does not change the exit code.
    BenchPrintRatios("1 GiB flatten split every 256 MiB / untied", ratios, "goal <= 1.05");
    // This shorter prefix matches the source file as well as the split and whole outputs.
    Remove(folder, "dhoverride-bench-");
    CloseComponent(exporter);
    DisposeMovie(movie);
    return 0;
}
