// ParseAVCStreamInfo over every access unit of two libx264 streams, against libavcodec's h264 parser
// (av_parser_parse2) over the same bytes in the same run: 60 s of 1080p, and 30 s of 1080i as recordings
// carry it (interlaced, CABAC and B-frames, HRD timing messages, in an MPEG-TS copied out as Annex B).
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

// A complete Annex B stream with the bounds of its access units. The units lie back to back and
// together cover all of bytes.
struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> units;   // offset and size of each access unit
};

// Splits an Annex B stream at its access unit delimiters.
void SplitUnits(Stream& s)
{
    // The search begins at 4 so that the delimiter opening the stream is not taken for a boundary,
    // which would give an empty first unit; start already covers it.
    size_t start = 0;
    for (size_t i = 4; i + 4 < s.bytes.size(); i++) {
        if (s.bytes[i] == 0 && s.bytes[i + 1] == 0 && s.bytes[i + 2] == 1 && (s.bytes[i + 3] & 0x1F) == 9) {
            // A zero before 00 00 01 makes a four-byte start code, and it goes with the new unit:
            // a match at 100 with a zero at 99 puts the boundary at 99.
            const size_t unit = s.bytes[i - 1] == 0 ? i - 1 : i;
            s.units.emplace_back(start, unit - start);
            start = unit;
        }
    }
    // The last unit has no delimiter after it and runs to the end. An empty stream gets no units
    // at all.
    if (start < s.bytes.size())
        s.units.emplace_back(start, s.bytes.size() - start);
}

// Runs the ffmpeg commands (each given the private folder as $0) and reads the stream they leave in s.h264.
Stream MakeStream(const std::vector<std::string>& commands)
{
    Stream s;
    std::string folder = (std::filesystem::temp_directory_path() / "kinoport-bench-XXXXXX").string();
    if (!mkdtemp(folder.data()))
        return s;
    bool made = true;
    // The outer shell sees the command in single quotes and leaves $0 alone; the inner sh then
    // expands it to the folder. A command therefore must not contain a single quote itself. After
    // one failure the remaining commands are not run.
    for (const std::string& command : commands)
        made = made && std::system(("sh -c '" + command + "' '" + folder + "'").c_str()) == 0;
    if (made) {
        std::ifstream in(folder + "/s.h264", std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove_all(folder);
    // Also reached when a command failed; bytes is empty then, and the benchmarks skip on the
    // missing units.
    SplitUnits(s);
    return s;
}

const std::string kFFmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

// Made on first use and kept. aud=1 is needed here because SplitUnits cuts only at delimiters.
const Stream& ProgressiveStream()
{
    static const Stream stream = MakeStream(
        {kFFmpeg + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 -pix_fmt yuv420p -c:v libx264 "
                   "-preset ultrafast -x264-params aud=1 -f h264 \"$0/s.h264\""});
    return stream;
}

// Made in two steps: encoded into a transport stream, then copied out as Annex B without encoding
// again. No aud=1 is passed, as the mpegts muxer adds the delimiters that SplitUnits relies on.
const Stream& InterlacedStream()
{
    static const Stream stream = MakeStream(
        {kFFmpeg + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 -pix_fmt yuv420p -c:v libx264 "
                   "-preset veryfast -b:v 10M -maxrate 12M -bufsize 12M -x264-params interlaced=1:tff=1:nal-hrd=vbr "
                   "-f mpegts \"$0/s.ts\"",
         kFFmpeg + "-i \"$0/s.ts\" -c copy -f h264 \"$0/s.h264\""});
    return stream;
}

const Stream& TestStream(int which) { return which == 0 ? ProgressiveStream() : InterlacedStream(); }

// Parses the units in stream order into one info object, which is cleared at the start of each
// pass. What one unit leaves in it is thus there for the next, but nothing carries over between
// passes.
void BM_Ours(benchmark::State& state)
{
    const Stream& s = TestStream(int(state.range(0)));
    if (s.units.size() < 100) {
        state.SkipWithError("no stream (ffmpeg with libx264 missing?)");
        return;
    }
    auto info = std::make_unique<AVCStreamInfo>();
    for (auto _ : state) {
        *info = AVCStreamInfo{};
        // Combining the results keeps every call's return value in use, so the compiler cannot
        // drop the work.
        int32_t status = 0;
        for (const auto& [offset, size] : s.units)
            status |= ParseAVCStreamInfo(s.bytes.data() + offset, int32_t(size), info.get());
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(info->estimatedDuration);
    }
    // Counts access units, so the reported rate is units per second; the baseline counts the same
    // way.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.units.size()));
}

// The parser keeps state between calls, so each pass creates a new one along with its codec
// context. The context is never opened: no pictures are decoded, and the parser only needs it to
// hold stream properties.
void BM_Libavcodec(benchmark::State& state)
{
    const Stream& s = TestStream(int(state.range(0)));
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
            // One call may use only part of the unit, so the rest is offered again until nothing
            // is left.
            while (left > 0) {
                uint8_t* out = nullptr;
                int outSize = 0;
                const int used = av_parser_parse2(parser, context, &out, &outSize, data, left, AV_NOPTS_VALUE,
                                                  AV_NOPTS_VALUE, 0);
                // Without progress the loop would never end, so zero or an error gives up on this
                // unit.
                if (used <= 0)
                    break;
                data += used;
                left -= used;
                // outSize stays 0 until the parser has a complete frame, which it knows only on
                // seeing the next one begin. Output therefore lags behind the input.
                produced += outSize;
            }
        }
        benchmark::DoNotOptimize(produced);
        av_parser_close(parser);
        avcodec_free_context(&context);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.units.size()));
}

// Argument 0: the progressive stream; 1: the interlaced one.
BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libavcodec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    // The library appends the argument to the name, so /0 is the progressive and /1 the interlaced
    // stream. The names here and in PrintRatio have to follow the registrations above.
    BenchRunPaired(reporter, {"BM_Ours/0", "BM_Libavcodec/0", "BM_Ours/1", "BM_Libavcodec/1"}, 7);
    reporter.PrintRatio("ParseAVCStreamInfo vs av_parser_parse2 (h264)", "BM_Ours/0", "BM_Libavcodec/0");
    reporter.PrintRatio("ParseAVCStreamInfo vs av_parser_parse2 (h264, 1080i TS)", "BM_Ours/1", "BM_Libavcodec/1");
    benchmark::Shutdown();
}
