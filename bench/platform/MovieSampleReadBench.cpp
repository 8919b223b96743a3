// GetMediaSample2 over every sample of a 1 GiB movie on an 'alis' data ref, against pread of the same byte
// ranges, alternating in one run. The file is written at run time in a temporary folder and removed at the
// end; both sides read it from the page cache. Goal: within 1.1x (the read-ahead window must not cost more).

#include <QuickTime/Movies.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include "bench/BenchRatioReporter.h"
#include "bench/platform/BenchFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFileSize = size_t(1) << 30;
constexpr int kRounds = 9;

struct Range {
    SInt64 offset;
    UInt32 size;
};

// Writes the file in 1 MiB blocks of varying bytes; false on any short write.
bool WriteFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    std::vector<UInt8> block(1 << 20);
    UInt32 x = 1;
    bool ok = true;
    for (size_t done = 0; ok && done < kFileSize; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 4) {
            x = x * 1664525u + 1013904223u;
            std::memcpy(&block[i], &x, 4);
        }
        ok = write(fd, block.data(), block.size()) == ssize_t(block.size());
    }
    return close(fd) == 0 && ok;
}

// Back-to-back samples of 2..64 KiB, sizes like a video stream's mix of small and key frames.
std::vector<Range> Layout()
{
    std::vector<Range> ranges;
    UInt32 x = 7;
    SInt64 at = 0;
    while (true) {
        x = x * 1103515245u + 12345u;
        UInt32 size = 2048 + (x >> 8) % (62 * 1024);
        if (at + size > SInt64(kFileSize))
            break;
        ranges.push_back({at, size});
        at += size;
    }
    return ranges;
}

int Bench(const std::string& path)
{
    if (!WriteFile(path)) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return 1;
    }
    if (EnterMovies() != noErr)
        return 1;
    FSRef ref;
    AliasHandle alias = nullptr;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
        FSNewAlias(nullptr, &ref, &alias) != noErr)
        return 1;
    const std::vector<Range> ranges = Layout();
    Movie movie = NewMovie(0);
    Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0), FourCC("vide"), 600,
                                reinterpret_cast<Handle>(alias), FourCC("alis"));
    Handle desc = NewHandleClear(sizeof(ImageDescription));
    reinterpret_cast<ImageDescription*>(*desc)->idSize = sizeof(ImageDescription);
    if (!media)
        return 1;
    for (const Range& r : ranges)
        if (AddMediaSampleReference(media, SInt32(r.offset), r.size, 1,
                                    reinterpret_cast<SampleDescriptionHandle>(desc), 1, 0, nullptr) != noErr)
            return 1;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 1;

    std::vector<UInt8> buf(64 * 1024), check(64 * 1024);
    bool failed = false;
    unsigned sink = 0;
    auto ours = [&] {
        for (size_t i = 0; i < ranges.size(); ++i) {
            ByteCount size = 0;
            if (GetMediaSample2(media, buf.data(), ByteCount(buf.size()), &size, TimeValue64(i), nullptr, nullptr,
                                nullptr, nullptr, nullptr, 1, nullptr, nullptr) != noErr ||
                size != ranges[i].size)
                failed = true;
            sink += buf[size / 2];
        }
    };
    auto baseline = [&] {
        for (const Range& r : ranges) {
            if (pread(fd, buf.data(), r.size, off_t(r.offset)) != ssize_t(r.size))
                failed = true;
            sink += buf[r.size / 2];
        }
    };
    // Both sides must read the same bytes: a sample from the start, the middle and the end.
    for (size_t i : {size_t(0), ranges.size() / 2, ranges.size() - 1}) {
        ByteCount size = 0;
        GetMediaSample2(media, buf.data(), ByteCount(buf.size()), &size, TimeValue64(i), nullptr, nullptr, nullptr,
                        nullptr, nullptr, 1, nullptr, nullptr);
        if (pread(fd, check.data(), ranges[i].size, off_t(ranges[i].offset)) != ssize_t(ranges[i].size) ||
            size != ranges[i].size || std::memcmp(buf.data(), check.data(), size) != 0) {
            std::fprintf(stderr, "sample %zu differs from the file's bytes\n", i);
            failed = true;
        }
    }
    baseline();   // warm the page cache for both
    ours();
    double oursTotal = 0, baseTotal = 0;
    const std::vector<double> ratios = BenchAlternate([&] { oursTotal += BenchSeconds(ours); },
                                                      [&] { baseTotal += BenchSeconds(baseline); }, kRounds);
    char extra[128];
    std::snprintf(extra, sizeof extra, "%zu samples, %.2f GB/s against %.2f GB/s", ranges.size(),
                  kFileSize * double(kRounds) / oursTotal / 1e9, kFileSize * double(kRounds) / baseTotal / 1e9);
    BenchPrintRatios("GetMediaSample2.Alias1GiB vs pread", ratios, extra);
    benchmark::DoNotOptimize(sink);
    close(fd);
    DisposeMovie(movie);
    DisposeHandle(desc);
    DisposeHandle(reinterpret_cast<Handle>(alias));
    if (failed) {
        std::fprintf(stderr, "a read failed or returned the wrong size\n");
        return 1;
    }
    return 0;
}

}   // namespace

int main()
{
    return BenchInTemporaryFolder("qtbench", [](const std::string& dir) {
        const std::string path = dir + "/movie data.bin";
        const int rc = Bench(path);
        unlink(path.c_str());
        return rc;
    });
}
