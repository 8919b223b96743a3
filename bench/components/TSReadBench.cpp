// The 'MPTS' handler's read path over a whole recording: DataHScheduleData64 in 1 MiB reads from the start
// of the virtual program stream to its end, as the movie reader walks it, against pread of the same
// packets of the recording (each 1 MiB of blocks is 1 MiB x 188 / 198 bytes of the file), alternating in
// one run. The recording is bench/ts/make_recording.sh's (about 525 MB), made once into the build tree.
// Goal: within 1.5x (the conversion writes every byte once more than the read).
//
// Usage: components_ts_read_bench [recording.ts [rounds]]

#include "components/datahandlers/CTSFile.h"
#include "components/datahandlers/TSDataHandler.h"

#include "bench/BenchRatioReporter.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr SInt32 kRead = 1 << 20;

// Ours: the handler instance on the recording's alias, read whole; the bytes it delivered.
SInt64 Ours(ComponentInstance ci, SInt64 virtualSize, std::vector<UInt8>& buffer)
{
    SInt64 total = 0;
    for (SInt64 at = 0; at < virtualSize; at += kRead) {
        const SInt32 n = SInt32(std::min<SInt64>(kRead, virtualSize - at));
        const wide w{UInt32(UInt64(at)), SInt32(at >> 32)};
        if (DataHScheduleData64(ci, reinterpret_cast<Ptr>(buffer.data()), &w, n, nullptr, nullptr, nullptr) != noErr)
            return -1;
        total += n;
    }
    return total;
}

// Baseline: pread of the packets behind each of those reads; the bytes read.
SInt64 Baseline(int fd, SInt64 virtualSize, std::vector<UInt8>& buffer)
{
    SInt64 total = 0;
    for (SInt64 at = 0; at < virtualSize; at += kRead) {
        const SInt64 end = std::min<SInt64>(at + kRead, virtualSize);
        const SInt64 first = at / kTSBlockSize, last = (end + kTSBlockSize - 1) / kTSBlockSize;
        const size_t n = size_t(last - first) * kTSPacketSize;
        if (pread(fd, buffer.data(), n, off_t(first * kTSPacketSize)) != ssize_t(n))
            return -1;
        total += SInt64(n);
    }
    return total;
}

}   // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 && argv[1][0] ? argv[1] : KINOPORT_BENCH_RECORDING_DIR "/plain.ts";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    if (std::system(("sh '" KINOPORT_BENCH_SOURCE_DIR "/make_recording.sh' '" + path + "'").c_str()) != 0) {
        std::fprintf(stderr, "could not make the recording %s\n", path.c_str());
        return 1;
    }
    struct stat st {};
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    const Component component = TSDataHandler::Register();
    ComponentInstance ci = nullptr;
    FSRef ref{};
    AliasHandle alias = nullptr;
    if (!component || OpenAComponent(component, &ci) != noErr ||
        FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
        FSNewAliasMinimal(&ref, &alias) != noErr || DataHSetDataRef(ci, reinterpret_cast<Handle>(alias)) != noErr) {
        std::fprintf(stderr, "the handler does not take %s\n", path.c_str());
        return 1;
    }
    DisposeHandle(reinterpret_cast<Handle>(alias));
    wide size{};
    DataHGetFileSize64(ci, &size);
    const SInt64 virtualSize = SInt64(UInt64(UInt32(size.hi)) << 32 | size.lo);
    if (virtualSize != SInt64(st.st_size) / kTSPacketSize * kTSBlockSize) {
        std::fprintf(stderr, "%s is not served as a converted recording\n", path.c_str());
        return 1;
    }
    std::vector<UInt8> ours(kRead), base(kRead);
    SInt64 got = 0, read = 0;
    const std::vector<double> ratios = BenchAlternate([&] { got = Ours(ci, virtualSize, ours); },
                                                      [&] { read = Baseline(fd, virtualSize, base); }, rounds);
    CloseComponent(ci);
    close(fd);
    // A block that straddles two reads has its packet read twice.
    if (got != virtualSize || read < SInt64(st.st_size)) {
        std::printf("short reads: ours %lld of %lld, pread %lld of %lld\n", static_cast<long long>(got),
                    static_cast<long long>(virtualSize), static_cast<long long>(read),
                    static_cast<long long>(st.st_size));
        return 1;
    }
    BenchPrintRatios("'MPTS' 1 MiB reads vs pread (" + std::to_string(st.st_size >> 20) + " MB)", ratios);
    return 0;
}
