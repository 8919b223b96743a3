// CAACDecoder (through the 'adec' codec) and CAACDecoderMC (through the decoder framework) decoding 10
// minutes of 5.1 AAC to stereo floats, against libavcodec's aac decoder on the same units followed by
// the interleave into AAC order and MixFloatsToStereoFloats, in the same run.

#include "bench/BenchRatioReporter.h"
#include "parsers/aac/AACDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <QuickTime/Movies.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The whole encoded file and its cut into frames. TestStream fills both once; the benchmarks then
// read each frame as an offset and size into bytes, so bytes must not change after the split.
struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> units;   // ADTS frames
};

// Builds the stream on the first call and returns the same object afterwards. Any failure on the
// way leaves units empty or short, which Ready turns into a skipped benchmark instead of a crash.
const Stream& TestStream()
{
    static const Stream stream = [] {
        Stream s;
        std::string folder = (std::filesystem::temp_directory_path() / "kinoport-bench-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so folder has to be a writable
        // string and holds the real path only after this call.
        if (!mkdtemp(folder.data()))
            return s;
        const std::string path = folder + "/a.aac";
        // Six sines, one per channel, at 48000 samples a second for 600 s: 28,800,000 samples per
        // channel, or 28,125 AAC frames of 1024.
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"aevalsrc='0.2*sin(2*PI*300*t)|"
            "0.2*sin(2*PI*500*t)|0.2*sin(2*PI*700*t)|0.2*sin(2*PI*60*t)|0.2*sin(2*PI*1100*t)|"
            "0.2*sin(2*PI*1300*t)':channel_layout=5.1:sample_rate=48000:duration=600\" -c:a aac -b:a 384k -f adts '" +
            path + "'";
        if (std::system(command.c_str()) == 0) {
            std::ifstream in(path, std::ios::binary);
            s.bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // The file is in memory by now, so the folder goes whether or not ffmpeg succeeded.
        std::filesystem::remove_all(folder);
        // Walks from header to header, each frame's length giving the place of the next. The walk
        // ends at the first header that does not parse or frame that runs past the data, so a
        // cut-off tail is dropped and no unit reaches beyond bytes.
        for (size_t at = 0; at < s.bytes.size();) {
            AACFrameInfo info{};
            if (GetADTSFrameInfo(s.bytes.data() + at, int32_t(s.bytes.size() - at), &info) != 0 ||
                size_t(info.frameBytes) > s.bytes.size() - at)
                break;
            s.units.emplace_back(at, size_t(info.frameBytes));
            at += size_t(info.frameBytes);
        }
        return s;
    }();
    return stream;
}

bool Ready(benchmark::State& state)
{
    // About 28,125 units are expected, so fewer than 20000 means that ffmpeg failed or the stream
    // was cut short.
    if (TestStream().units.size() < 20000) {
        state.SkipWithError("no stream (ffmpeg missing?)");
        return false;
    }
    return true;
}

// Works for any default-constructible type with this Decode signature, so both decoders run
// exactly the same loop.
template <class Decoder> void RunOurs(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const Stream& s = TestStream();
    // Room for one frame of stereo: 1024 samples times 2 channels.
    std::vector<float> out(2048);
    for (auto _ : state) {
        // Made anew in each pass, so set-up and tear-down are timed, as opening and freeing the
        // context are in the baseline.
        Decoder decoder;
        int64_t total = 0;
        for (const auto& [offset, size] : s.units)
            total += decoder.Decode(s.bytes.data() + offset, int32_t(size), true, out.data(), kAACFrameFormatADTS);
        benchmark::DoNotOptimize(total);
        // Each unit must yield 1024 samples * 2 channels * 4 bytes = 8192 bytes. A single unit
        // that gives less makes the sum differ and the result is reported as an error, not as a
        // fast time.
        if (total != int64_t(s.units.size()) * 8192)
            state.SkipWithError("short output");
    }
}

void BM_CodecDecoder(benchmark::State& state) { RunOurs<CAACDecoder>(state); }
void BM_FrameworkDecoder(benchmark::State& state) { RunOurs<CAACDecoderMC>(state); }

void BM_LibavcodecAndMix(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const Stream& s = TestStream();
    const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Indexed by AAC channel, giving the libavcodec plane to read. AAC starts with the centre,
    // which is plane 2 in libavcodec's left, right, centre, LFE, surround order; AAC's last
    // channel, the LFE, is plane 3.
    static const int kFrom[6] = {2, 0, 1, 4, 5, 3};   // libavcodec's 5.1 order to AAC's
    std::vector<float> interleaved(1024 * 6), out(2048);
    for (auto _ : state) {
        AVCodecContext* context = avcodec_alloc_context3(aac);
        avcodec_open2(context, aac, nullptr);
        int64_t total = 0;
        for (const auto& [offset, size] : s.units) {
            // av_new_packet allocates the padding past the data that libavcodec's bit readers may
            // touch; a pointer straight into bytes would have the next frame there instead.
            av_new_packet(packet, int(size));
            std::memcpy(packet->data, s.bytes.data() + offset, size);
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            while (avcodec_receive_frame(context, frame) == 0) {
                // Caps the count at what interleaved and out were sized for, so a longer frame
                // could not overrun them.
                const int n = std::min(frame->nb_samples, 1024);
                for (int c = 0; c < 6; c++) {
                    // The decoder's output is planar float, one plane per channel. The cast and
                    // the fixed six planes hold only for this 5.1 stream.
                    const float* plane = reinterpret_cast<const float*>(frame->extended_data[kFrom[c]]);
                    for (int i = 0; i < n; i++)
                        interleaved[size_t(i) * 6 + size_t(c)] = plane[i];
                }
                UQTUtils::MixFloatsToStereoFloats(interleaved.data(), out.data(), n, 6, &GetAACStereoMixMatrix(6));
                total += n;
                av_frame_unref(frame);
            }
        }
        benchmark::DoNotOptimize(total);
        avcodec_free_context(&context);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
}

// One iteration is already a pass over ten minutes of audio, so the library is not left to pick a
// count.
BENCHMARK(BM_CodecDecoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FrameworkDecoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LibavcodecAndMix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}   // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // QuickTime has to be started before the decoders are used, so this comes ahead of the
    // benchmarks.
    if (EnterMovies() != noErr) {
        std::fprintf(stderr, "EnterMovies failed\n");
        return 1;
    }
    (void)TestStream();   // made before any timing
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_CodecDecoder", "BM_FrameworkDecoder", "BM_LibavcodecAndMix"}, 5);
    std::printf("%zu units of 10 minutes of 5.1 AAC at 48 kHz, to stereo floats\n", TestStream().units.size());
    reporter.PrintRatio("CAACDecoder::Decode vs libavcodec + MixFloatsToStereoFloats", "BM_CodecDecoder",
                        "BM_LibavcodecAndMix");
    reporter.PrintRatio("CAACDecoderMC::Decode vs libavcodec + MixFloatsToStereoFloats", "BM_FrameworkDecoder",
                        "BM_LibavcodecAndMix");
    benchmark::Shutdown();
}
