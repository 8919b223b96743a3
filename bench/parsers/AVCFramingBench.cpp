// ConvertAVCLengthPrefixedToAnnexB (in place) and ConvertAVCAnnexBToLengthPrefixed over the access units
// of a 60 s 1080p libx264 stream, against libavcodec's h264_mp4toannexb bitstream filter on the same
// units in the same run.
#include "bench/BenchRatioReporter.h"
#include "parsers/h264/AVCFraming.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The same access units in both framings, with equal indexes in prefixed and annexB, plus the
// configuration record the libavcodec filter needs as its extradata.
struct Stream {
    std::vector<uint8_t> avcC;
    std::vector<std::vector<uint8_t>> prefixed;   // access units, 4-byte lengths
    std::vector<std::vector<uint8_t>> annexB;     // the same units with start codes
};

// Made once by ffmpeg (libx264) into a private temporary folder, split at the access unit delimiters.
const Stream& TestStream()
{
    static const Stream stream = [] {
        Stream s;
        std::string folder = (std::filesystem::temp_directory_path() / "kinoport-bench-XXXXXX").string();
        if (!mkdtemp(folder.data()))
            return s;
        const std::string path = folder + "/s.h264";
        // aud=1 makes libx264 start each access unit with a delimiter; without it the search below
        // would find no place to split.
        const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                                    "testsrc2=size=1920x1080:rate=25:duration=60 -pix_fmt yuv420p -c:v libx264 "
                                    "-preset ultrafast -x264-params aud=1 -f h264 '" + path + "'";
        std::vector<uint8_t> bytes;
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::filesystem::remove_all(folder);
        std::vector<size_t> starts;
        // Looks for the start code 00 00 01 followed by a NAL unit whose low five bits are 9, the
        // delimiter type. If a zero stands before it, the start code is the four-byte form and
        // that zero belongs to the new unit: in 00 00 00 01 09 the match is at 1 and the unit
        // starts at 0.
        for (size_t i = 0; i + 4 < bytes.size(); i++)
            if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 9)
                starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
        // The end of the data closes the last unit. With no data this is the only entry, and the
        // loop below makes no units.
        starts.push_back(bytes.size());
        for (size_t u = 0; u + 1 < starts.size(); u++) {
            std::vector<uint8_t> unit(bytes.begin() + long(starts[u]), bytes.begin() + long(starts[u + 1]));
            // A three-byte start code becomes a four-byte length, so the output can be larger than
            // the input by one byte per NAL unit. Each such start code takes three input bytes, so
            // a third extra is enough: 3000 bytes get a buffer of 4008.
            std::vector<uint8_t> prefixed(unit.size() + unit.size() / 3 + 8);
            // Cuts the buffer down to the length the conversion returns, so that size() is the
            // true unit size in the benchmarks.
            prefixed.resize(size_t(ConvertAVCAnnexBToLengthPrefixed(unit.data(), prefixed.data(), int32_t(unit.size()))));
            // The record is made from the first unit alone, as that one carries the parameter sets
            // the stream opens with. The buffer is sized generously first and then cut to the
            // returned length.
            if (u == 0) {
                s.avcC.resize(unit.size() + 11);
                s.avcC.resize(size_t(MakeAVCConfigRecordFromAnnexB(unit.data(), int32_t(unit.size()), s.avcC.data())));
            }
            // The move empties unit, so it has to come after the conversion and the record, which
            // both read it.
            s.annexB.push_back(std::move(unit));
            s.prefixed.push_back(std::move(prefixed));
        }
        return s;
    }();
    return stream;
}

bool Ready(benchmark::State& state, const Stream& s)
{
    // 60 s at 25 pictures a second should give 1500 units. An empty avcC is refused too, as the
    // filter benchmark copies its extradata from it.
    if (s.prefixed.size() < 100 || s.avcC.empty()) {
        state.SkipWithError("no stream (ffmpeg with libx264 missing?)");
        return false;
    }
    return true;
}

void BM_OursToAnnexB(benchmark::State& state)
{
    const Stream& s = TestStream();
    if (!Ready(state, s))
        return;
    // 4 MiB, allocated outside the timed loop. The copy below does not check sizes, so the largest
    // unit has to fit.
    std::vector<uint8_t> work(4 << 20);
    for (auto _ : state) {
        int64_t total = 0;
        // Each unit is copied into a work buffer and converted there in place, as the filter copies each
        // unit into its packet.
        for (const std::vector<uint8_t>& unit : s.prefixed) {
            std::memcpy(work.data(), unit.data(), unit.size());
            total += ConvertAVCLengthPrefixedToAnnexB(work.data(), work.data(), int32_t(unit.size()));
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_OursToLengthPrefixed(benchmark::State& state)
{
    const Stream& s = TestStream();
    if (!Ready(state, s))
        return;
    // Has to hold the largest converted unit, which may be longer than its Annex B form.
    std::vector<uint8_t> out(4 << 20);
    for (auto _ : state) {
        int64_t total = 0;
        for (const std::vector<uint8_t>& unit : s.annexB)
            total += ConvertAVCAnnexBToLengthPrefixed(unit.data(), out.data(), int32_t(unit.size()));
        benchmark::DoNotOptimize(total);
    }
}

// The baseline: each pass sets up a fresh filter, feeds it the length-prefixed units and adds up
// the bytes that come out. Creating and freeing the filter is part of the time, but small beside
// 1500 units.
void BM_Mp4ToAnnexBFilter(benchmark::State& state)
{
    const Stream& s = TestStream();
    if (!Ready(state, s))
        return;
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (!filter) {
        state.SkipWithError("no h264_mp4toannexb filter");
        return;
    }
    AVPacket* packet = av_packet_alloc();
    for (auto _ : state) {
        AVBSFContext* context = nullptr;
        // The input parameters have to be filled in between av_bsf_alloc and av_bsf_init, because
        // init reads the extradata to learn the length size and the parameter sets.
        av_bsf_alloc(filter, &context);
        context->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
        context->par_in->codec_id = AV_CODEC_ID_H264;
        // Allocated with libavutil's allocator because the context owns it from here and
        // av_bsf_free releases it. The zeroed padding after the record is required by libavcodec.
        context->par_in->extradata = static_cast<uint8_t*>(av_mallocz(s.avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(context->par_in->extradata, s.avcC.data(), s.avcC.size());
        context->par_in->extradata_size = int(s.avcC.size());
        av_bsf_init(context);
        int64_t total = 0;
        for (const std::vector<uint8_t>& unit : s.prefixed) {
            av_new_packet(packet, int(unit.size()));
            std::memcpy(packet->data, unit.data(), unit.size());
            // On success the filter takes over the packet's data and leaves packet blank, which is
            // why the same packet can receive the output and be filled again for the next unit.
            av_bsf_send_packet(context, packet);
            // Runs until the filter asks for more input. Emptying it after each send matters,
            // since it refuses a new packet while it still holds one.
            while (av_bsf_receive_packet(context, packet) == 0) {
                total += packet->size;
                av_packet_unref(packet);
            }
        }
        benchmark::DoNotOptimize(total);
        av_bsf_free(&context);
    }
    av_packet_free(&packet);
}

BENCHMARK(BM_OursToAnnexB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursToLengthPrefixed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mp4ToAnnexBFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The stream is made inside the first benchmark that runs, but ahead of its state loop, so
// ffmpeg's time is not measured.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_OursToAnnexB", "BM_OursToLengthPrefixed", "BM_Mp4ToAnnexBFilter"}, 7);
    reporter.PrintRatio("ConvertAVCLengthPrefixedToAnnexB vs h264_mp4toannexb", "BM_OursToAnnexB", "BM_Mp4ToAnnexBFilter");
    reporter.PrintRatio("ConvertAVCAnnexBToLengthPrefixed vs h264_mp4toannexb", "BM_OursToLengthPrefixed",
                        "BM_Mp4ToAnnexBFilter");
    benchmark::Shutdown();
}
