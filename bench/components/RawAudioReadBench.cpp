// The 'AC-3' handler's read path over a whole recording: a 10-minute 5.1 448 kbit/s raw AC-3 file read from
// the start of its virtual AIFC file to the end in 1 MiB DataHScheduleData64 reads (every frame decoded to
// stereo float on the way), paired in one run with libavformat + libavcodec decoding the same file to
// stereo float (goal: within 1.3x) and with our own DecodeAC3Frame loop over the same frames in memory
// (goal: within 1.05x, the cost of the handler, the cache and the file reads).
//
// Usage: components_rawaudio_read_bench [rounds]

#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3FrameInfo.h"
#include "components/rawaudio/AudioStreamDataHandler.h"

#include "bench/BenchRatioReporter.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr SInt32 kRead = 1 << 20;

bool MakeRecording(const std::string& path)
{
    if (std::ifstream(path).good())
        return true;
    const std::string cmd =
        std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc='") +
        "0.2*sin(2*PI*440*t)+0.02*(random(0)-0.5)|0.2*sin(2*PI*660*t)|0.15*sin(2*PI*1500*t)+0.01*(random(1)-0.5)|"
        "0.1*sin(2*PI*250*t)|0.1*sin(2*PI*3000*t)+0.03*(random(2)-0.5)|0.3*sin(2*PI*60*t)':s=48000:d=600:c=5.1\" "
        "-c:a ac3 -b:a 448k -f ac3 '" +
        path + "'";
    return std::system(cmd.c_str()) == 0;
}

// Ours: the handler instance read whole; the bytes delivered.
SInt64 Ours(ComponentInstance ci, SInt64 virtualSize, std::vector<UInt8>& buffer)
{
    SInt64 total = 0;
    for (SInt64 at = 0; at < virtualSize; at += kRead) {
        const SInt32 n = SInt32(std::min<SInt64>(kRead, virtualSize - at));
        const wide w{UInt32(UInt64(at)), SInt32(at >> 32)};
        if (DataHScheduleData64(ci, reinterpret_cast<Ptr>(buffer.data()), &w, n, 0, nullptr, nullptr) != noErr)
            return -1;
        total += n;
    }
    return total;
}

// libavformat + libavcodec: the file demuxed and decoded with the stereo downmix; the sample frames.
SInt64 Libav(const std::string& path)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AC3);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    av_opt_set(ctx, "downmix", "stereo", AV_OPT_SEARCH_CHILDREN);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SInt64 samples = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (avcodec_send_packet(ctx, pkt) >= 0)
            while (avcodec_receive_frame(ctx, frame) == 0) {
                samples += frame->nb_samples;
                av_frame_unref(frame);
            }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return samples;
}

// Our decoder over the frames in memory, to stereo float; the sample frames.
SInt64 DecodeLoop(const std::vector<std::vector<UInt8>>& frames)
{
    auto state = std::make_unique<AC3DecoderState>();
    (void)CreateAC3Decoder(state.get());
    std::vector<float> out(1536 * 2);
    SInt64 samples = 0;
    for (const auto& f : frames)
        samples += DecodeAC3Frame(state.get(), f.data(), f.size(), true, out.data()) / 8;
    DestroyAC3Decoder(state.get());
    return samples;
}

}   // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string path = KINOPORT_BENCH_RECORDING_DIR "/ten-minutes-448k.ac3";
    std::system("mkdir -p '" KINOPORT_BENCH_RECORDING_DIR "'");
    if (!MakeRecording(path)) {
        std::fprintf(stderr, "could not make %s (is ffmpeg installed?)\n", path.c_str());
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<UInt8> data((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<UInt8>> frames;
    for (size_t at = 0; at + 8 <= data.size();) {
        AC3FrameInfo info{};
        if (ParseAC3FrameHeader(&data[at], data.size() - at, &info) != 0 || size_t(info.frameBytes) > data.size() - at)
            break;
        frames.emplace_back(data.begin() + long(at), data.begin() + long(at) + info.frameBytes);
        at += size_t(info.frameBytes);
    }

    ComponentInstance ci = nullptr;
    FSRef ref{};
    AliasHandle alias = nullptr;
    const Component component = AC3DataHandler::Register();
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
    if (virtualSize != 98 + SInt64(frames.size()) * 1536 * 8) {
        std::fprintf(stderr, "%s is served as %lld bytes, not its %zu frames\n", path.c_str(),
                     static_cast<long long>(virtualSize), frames.size());
        return 1;
    }
    std::vector<UInt8> buffer(kRead);
    SInt64 got = 0, lav = 0, loop = 0;
    const auto vsLibav =
        BenchAlternate([&] { got = Ours(ci, virtualSize, buffer); }, [&] { lav = Libav(path); }, rounds);
    const auto vsLoop =
        BenchAlternate([&] { got = Ours(ci, virtualSize, buffer); }, [&] { loop = DecodeLoop(frames); }, rounds);
    CloseComponent(ci);
    const SInt64 expected = SInt64(frames.size()) * 1536;
    if (got != virtualSize || loop != expected || lav < expected - 1536) {
        std::printf("short: handler %lld of %lld bytes, loop %lld and libav %lld of %lld samples\n",
                    static_cast<long long>(got), static_cast<long long>(virtualSize), static_cast<long long>(loop),
                    static_cast<long long>(lav), static_cast<long long>(expected));
        return 1;
    }
    BenchPrintRatios("'AC-3' 1 MiB reads vs libavformat + libavcodec", vsLibav, "goal <= 1.3");
    BenchPrintRatios("'AC-3' 1 MiB reads vs DecodeAC3Frame loop", vsLoop, "goal <= 1.05");
    return 0;
}
