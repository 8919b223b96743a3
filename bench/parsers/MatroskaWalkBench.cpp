// Walking every Cluster and block header of a 20-minute low-resolution H.264 + AAC file (mkvmerge output,
// laced audio), which is the work of opening a Matroska file, against ffprobe listing the same file's
// packets as a child process in the same run. No frame data is read by the walk.
#include "parsers/matroska/EBMLWalker.h"

#include "bench/BenchRatioReporter.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The EBML header, then every Cluster under the Segment walked with its table; the frame count.
int64_t WalkClusters(int fd)
{
    EBMLStream stream;
    if (stream.Init(fd) != 0)
        return -1;
    EBMLWalker walker;
    walker.stream = &stream;
    int64_t frames = 0;
    while (stream.Remaining() > 0) {
        uint32_t id = 0;
        uint64_t size = 0;
        if (stream.ReadID(&id) < 0 || stream.ReadVInt(8, &size) < 0)
            break;
        const int64_t start = stream.Tell();
        if (id != 0x18538067) {
            stream.Seek(start + static_cast<int64_t>(size));
            continue;
        }
        while (stream.Remaining() > 0) {
            uint32_t childID = 0;
            uint64_t childSize = 0;
            if (stream.ReadID(&childID) < 0 || stream.ReadVInt(8, &childSize) < 0)
                break;
            const int64_t childStart = stream.Tell();
            if (childID == 0x1F43B675) {
                MatroskaCluster cluster{};
                walker.depth = 2;
                walker.stack[0] = {start, size};
                walker.stack[1] = {childStart, childSize};
                if (walker.Walk(kClusterSchema, &cluster) == 0)
                    for (int i = 0; i < cluster.BlockGroup.count; ++i)
                        frames += EBMLElementAt<MatroskaBlockGroup>(cluster.BlockGroup, i)->Block.laceCount + 1;
                EBMLFreeRecord(kClusterSchema, &cluster);
            }
            stream.Seek(childStart + static_cast<int64_t>(childSize));
        }
    }
    stream.Release();
    return frames;
}

}  // namespace

int main()
{
    const std::string folder = (std::filesystem::temp_directory_path() / "kinoport-mkvbench").string();
    std::filesystem::create_directories(folder);
    const std::string source = folder + "/source.mkv", file = folder + "/laced.mkv";
    if (!std::filesystem::exists(file)) {
        const std::string make =
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=96x64:rate=25:duration=1200 "
            "-f lavfi -i sine=frequency=440:duration=1200 -c:v libx264 -preset ultrafast -g 50 -c:a aac -b:a 32k '" +
            source + "' && mkvmerge -q -o '" + file + "' --engage lacing_xiph '" + source + "'";
        if (std::system(make.c_str()) != 0 && !std::filesystem::exists(file)) {
            std::fprintf(stderr, "could not make the test file (ffmpeg, mkvmerge)\n");
            return 1;
        }
    }
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return 1;
    const int64_t frames = WalkClusters(fd);
    const std::string probe = "ffprobe -v error -show_packets -of compact '" + file + "' >/dev/null";
    const auto ratios = BenchAlternate([&] { (void)WalkClusters(fd); },
                                       [&] { (void)std::system(probe.c_str()); }, 7);
    BenchPrintRatios("MatroskaWalk.Clusters vs ffprobe -show_packets", ratios,
                     "(" + std::to_string(frames) + " frames)");
    close(fd);
    std::filesystem::remove_all(folder);
    return 0;
}
