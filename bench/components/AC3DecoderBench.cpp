// Decoding speed of the AC-3 decoder against liba52 and libavcodec's AC-3 decoder on the same 10-minute
// 5.1 448 kbit/s stream (made by ffmpeg at start), stereo downmix and all channels.
#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3FrameInfo.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <a52dec/a52.h>
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Holds the test stream cut into single AC-3 frames, the shared input of all three decoders.
// MakeStream must fill it before anything is timed, and the decoders only read it. Each decoder
// function runs the full stream through a fresh decoder and returns a sum of a few output samples,
// which keeps the work observable to the optimiser. The program first runs them as ordinary Google
// Benchmark entries, then again in alternating pairs for the ratios.
std::vector<std::vector<uint8_t>> gFrames;

// mkstemp reserves a unique name and creates the file, which is why ffmpeg needs -y to overwrite
// it. Returns false when no frame could be cut from the result.
bool MakeStream() {
    char path[] = "/tmp/ac3benchXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    // Tones and some noise in every channel, so that the bit allocation has real work.
    const std::string cmd =
        std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc='") +
        "0.2*sin(2*PI*440*t)+0.02*(random(0)-0.5)|0.2*sin(2*PI*660*t)|0.15*sin(2*PI*1500*t)+0.01*(random(1)-0.5)|"
        "0.1*sin(2*PI*250*t)|0.1*sin(2*PI*3000*t)+0.03*(random(2)-0.5)|0.3*sin(2*PI*60*t)':s=48000:d=600:c=5.1\" "
        "-c:a ac3 -b:a 448k -f ac3 " + path;
    const bool ok = std::system(cmd.c_str()) == 0;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    std::remove(path);
    size_t at = 0;
    // A failed ffmpeg run skips the loop, leaving gFrames empty. Cutting stops at the first bad
    // header or incomplete frame, so each stored frame is whole. At 448 kbit/s a 32 ms frame takes
    // 0.032 * 448000 / 8 = 1792 bytes.
    while (ok && at + 8 <= data.size()) {
        AC3FrameInfo info;
        if (ParseAC3FrameHeader(&data[at], data.size() - at, &info) != 0 ||
            size_t(info.frameBytes) > data.size() - at)
            break;
        gFrames.emplace_back(data.begin() + long(at), data.begin() + long(at) + info.frameBytes);
        at += size_t(info.frameBytes);
    }
    return !gFrames.empty();
}

double Ours(bool all) {
    auto state = std::make_unique<AC3DecoderState>();
    (void)CreateAC3Decoder(state.get());  // checked by the tests; a failure shows as silence here
    // Mode 7 with the low-frequency channel gives six output channels, which is what the 1536 * 6
    // buffer is sized for; without this call the decoder keeps the output configuration it was
    // created with.
    if (all) SetAC3OutputConfig(state.get(), 7, true, 1, 1, 1);
    std::vector<float> out(1536 * 6);
    double sum = 0;
    for (const auto& f : gFrames) {
        DecodeAC3Frame(state.get(), f.data(), f.size(), true, out.data());
        sum += out[100];
    }
    DestroyAC3Decoder(state.get());
    return sum;
}

double Liba52(bool all) {
    a52_state_t* st = a52_init(0);
    double sum = 0;
    for (const auto& f : gFrames) {
        // a52_frame writes the actual output mode and level back through these pointers, so both
        // are set afresh for every frame.
        int flags = all ? (A52_3F2R | A52_LFE) : A52_DOLBY;
        sample_t level = 1;
        if (a52_frame(st, const_cast<uint8_t*>(f.data()), &flags, &level, 0) != 0) continue;
        // An AC-3 frame is six blocks of 256 samples, and a52_samples exposes just the current
        // block, so each must be read before the next a52_block call.
        for (int b = 0; b < 6; ++b) {
            a52_block(st);
            sum += a52_samples(st)[100];
        }
    }
    a52_free(st);
    return sum;
}

double Libavcodec(bool all) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AC3);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // The downmix option belongs to the codec's private context, hence the child search, and it
    // has to be set before avcodec_open2 to take effect.
    if (!all) av_opt_set(ctx, "downmix", "stereo", AV_OPT_SEARCH_CHILDREN);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // libavcodec may read beyond the packet's end, so the input needs padding that the vectors in
    // gFrames lack. 4096 bytes cover the largest AC-3 frame, 3840 bytes.
    std::vector<uint8_t> buffer(4096 + AV_INPUT_BUFFER_PADDING_SIZE);
    double sum = 0;
    for (const auto& f : gFrames) {
        std::copy(f.begin(), f.end(), buffer.begin());
        pkt->data = buffer.data();
        pkt->size = int(f.size());
        if (avcodec_send_packet(ctx, pkt) < 0) continue;
        // One packet may yield zero or more frames, so the decoder is emptied before the next
        // packet is sent.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            sum += reinterpret_cast<const float*>(frame->extended_data[0])[100];
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return sum;
}

void BM_Ours(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(Ours(s.range(0)));
}
void BM_Liba52(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(Liba52(s.range(0)));
}
void BM_Libavcodec(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(Libavcodec(s.range(0)));
}
// Arg(0) selects stereo and Arg(1) all channels. A single iteration already decodes the complete
// stream.
BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Liba52)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Libavcodec)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Our decoder alternates with each baseline; prints the paired ratios and our time per second of audio.
void PrintRatios(int runs) {
    for (bool all : {false, true}) {
        double ours = 0;
        // Times our decoder a second time, inside BenchAlternate's own timing, because that
        // function returns ratios and not absolute times.
        auto oursRun = [&] {
            const double t = BenchSeconds([&] { benchmark::DoNotOptimize(Ours(all)); });
            ours += t;
        };
        const auto vsA52 = BenchAlternate(oursRun, [&] { benchmark::DoNotOptimize(Liba52(all)); }, runs);
        const auto vsLavc = BenchAlternate(oursRun, [&] { benchmark::DoNotOptimize(Libavcodec(all)); }, runs);
        // Every frame is taken as 1536 samples at 48 kHz, matching the generated stream: 18750
        // frames would be 600 s.
        const double audio = gFrames.size() * 1536.0 / 48000;
        char extra[64];
        // Our decoder ran in both pairings, hence 2 * runs. With 7 runs, a total of 8.4 s over 600
        // s of audio gives 8.4 / 14 * 1000 / 600 = 1.00 ms.
        std::snprintf(extra, sizeof extra, "ours %.2f ms per second of audio", ours / (2 * runs) * 1000 / audio);
        const std::string name = std::string("AC3Decoder.") + (all ? "AllChannels" : "Stereo");
        BenchPrintRatios(name + " vs liba52", vsA52, extra);
        BenchPrintRatios(name + " vs libavcodec", vsLavc);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!MakeStream()) {
        std::fprintf(stderr, "cannot make the test stream (is ffmpeg installed?)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // An odd number of rounds makes the printed median the true middle value, index 3 of 7.
    PrintRatios(7);
    return 0;
}
