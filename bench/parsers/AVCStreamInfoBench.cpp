// ParseAVCStreamInfo over every access unit of a 60 s 1080p libx264 stream, against libavcodec's h264
// parser (av_parser_parse2) over the same bytes in the same run.
#include "bench/BenchRatioReporter.h"
#include "parsers/h264/AVCStreamInfo.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> units;   // offset and size of each access unit
};

// Made once by ffmpeg (libx264) into a private temporary folder; split at the access unit delimiters.
const Stream& TestStream()
{
    static const Stream stream = [] {
        Stream s;
        std::string folder = (std::filesystem::temp_directory_path() / "kinoport-bench-XXXXXX").string();
        if (!mkdtemp(folder.data()))
            return s;
        const std::string path = folder + "/s.h264";
        const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                                    "testsrc2=size=1920x1080:rate=25:duration=60 -pix_fmt yuv420p -c:v libx264 "
                                    "-preset ultrafast -x264-params aud=1 -f h264 '" + path + "'";
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(path, std::ios::binary);
            s.bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::filesystem::remove_all(folder);
        size_t start = 0;
        for (size_t i = 4; i + 4 < s.bytes.size(); i++) {
            if (s.bytes[i] == 0 && s.bytes[i + 1] == 0 && s.bytes[i + 2] == 1 && (s.bytes[i + 3] & 0x1F) == 9) {
                const size_t unit = s.bytes[i - 1] == 0 ? i - 1 : i;
                s.units.emplace_back(start, unit - start);
                start = unit;
            }
        }
        if (start < s.bytes.size())
            s.units.emplace_back(start, s.bytes.size() - start);
        return s;
    }();
    return stream;
}

void BM_Ours(benchmark::State& state)
{
    const Stream& s = TestStream();
    if (s.units.size() < 100) {
        state.SkipWithError("no stream (ffmpeg with libx264 missing?)");
        return;
    }
    auto info = std::make_unique<AVCStreamInfo>();
    for (auto _ : state) {
        *info = AVCStreamInfo{};
        int32_t status = 0;
        for (const auto& [offset, size] : s.units)
            status |= ParseAVCStreamInfo(s.bytes.data() + offset, int32_t(size), info.get());
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(info->estimatedDuration);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.units.size()));
}

void BM_Libavcodec(benchmark::State& state)
{
    const Stream& s = TestStream();
    if (s.units.size() < 100) {
        state.SkipWithError("no stream (ffmpeg with libx264 missing?)");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    for (auto _ : state) {
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        int64_t produced = 0;
        for (const auto& [offset, size] : s.units) {
            const uint8_t* data = s.bytes.data() + offset;
            int left = int(size);
            while (left > 0) {
                uint8_t* out = nullptr;
                int outSize = 0;
                const int used = av_parser_parse2(parser, context, &out, &outSize, data, left, AV_NOPTS_VALUE,
                                                  AV_NOPTS_VALUE, 0);
                if (used <= 0)
                    break;
                data += used;
                left -= used;
                produced += outSize;
            }
        }
        benchmark::DoNotOptimize(produced);
        av_parser_close(parser);
        avcodec_free_context(&context);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.units.size()));
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libavcodec)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_Ours", "BM_Libavcodec"}, 7);
    reporter.PrintRatio("ParseAVCStreamInfo vs av_parser_parse2 (h264)", "BM_Ours", "BM_Libavcodec");
    benchmark::Shutdown();
}
