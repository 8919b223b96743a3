// H264DecoderDecode through the decoder framework against libavcodec's h264 decoder driven directly (send
// each access unit, receive what comes out, and for "2vuy" the same packing with ConvertYUV420To2vuy), on
// the same units, alternating in one run. The stream is 30 s of 1080p25 with two B frames that ffmpeg's
// libx264 makes at start-up. Goal: within 1.1x.

#include "parsers/video/H264Decoder.h"
#include "parsers/video/PixelConversion.h"

#include <sys/sysctl.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "bench/BenchRatioReporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kRounds = 5;

// Encodes the test stream and returns its access units as separate copies. Every failure ends in
// an empty list, which main checks by count.
std::vector<std::vector<uint8_t>> MakeUnits()
{
    // A local array, not a string literal, because mkdtemp writes the chosen name into it.
    char folder[] = "/tmp/kinoport-bench-XXXXXX";
    if (!mkdtemp(folder))
        return {};
    const std::string path = std::string(folder) + "/s.h264";
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=30 "
        "-pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 2 -x264-params aud=1 -f h264 '" + path + "'";
    std::vector<uint8_t> s;
    if (std::system(command.c_str()) == 0)
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            uint8_t buffer[1 << 16];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                s.insert(s.end(), buffer, buffer + n);
            std::fclose(f);
        }
    // rmdir removes only an empty folder, so the file has to go first.
    std::remove(path.c_str());
    rmdir(folder);
    std::vector<size_t> starts;
    // Matches only the four-byte start code 00 00 00 01 followed by a delimiter (type 9 in the low
    // five bits), so i is already the first byte of the unit and no step back is needed.
    for (size_t i = 0; i + 4 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9)
            starts.push_back(i);
    std::vector<std::vector<uint8_t>> units;
    // A unit ends where the next one starts, the last one at the end of the stream.
    for (size_t k = 0; k < starts.size(); ++k)
        units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(k + 1 < starts.size() ? starts[k + 1] : s.size()));
    return units;
}

// The processor count for the baseline's thread_count. A failed query or a value below 1 falls
// back to a single thread.
int Threads()
{
    int32_t count = 1;
    size_t size = sizeof count;
    if (sysctlbyname("hw.ncpu", &count, &size, nullptr, 0) != 0 || count < 1)
        count = 1;
    return count;
}

// One complete run, from init to dispose, so opening the decoder is timed as it is in Baseline.
// Returns the number of pictures, or -1 if the decoder does not open.
int Ours(const std::vector<std::vector<uint8_t>>& units, OSType format, std::vector<uint8_t>& picture)
{
    H264DecoderContext c;
    if (H264DecoderInit(&c) != noErr)
        return -1;
    VideoCodecSettings s{};
    s.magic = kVideoDecoderMagicH264;
    s.pixelFormat = format;
    s.width = kWidth;
    s.height = kHeight;
    // "2vuy" takes two bytes a pixel: 2 * 1920 = 3840 bytes a row, the same row length Baseline
    // packs to.
    s.rowBytes = 2 * kWidth;
    if (H264DecoderOpen(&c, &s) != noErr)
        return -1;
    PlanarPicture planes{};
    // What the destination points to depends on the format: a PlanarPicture for 4:2:0, or a pixel
    // buffer of 3840 * 1080 = 4,147,200 bytes for "2vuy". Passing the wrong kind would have the
    // decoder write over something else.
    void* destination = format == kVideoPixelFormatY420 ? static_cast<void*>(&planes) : picture.data();
    int pictures = 0;
    // The comparison adds 1 for a positive result and nothing otherwise, so a call that gives no
    // picture yet does not disturb the count.
    for (const auto& u : units)
        pictures += H264DecoderDecode(&c, u.data(), int32_t(u.size()), destination) > 0;
    // With B frames, pictures come out later than their data goes in. Null input asks for those
    // still held, until none is left.
    while (H264DecoderDecode(&c, nullptr, 0, destination) > 0)
        ++pictures;
    H264DecoderDispose(&c);
    return pictures;
}

// The same work through libavcodec directly, also timed from opening to freeing. With pack false
// the frames are only received and released, which matches the planar format, where no packing is
// asked for.
int Baseline(const std::vector<std::vector<uint8_t>>& units, bool pack, std::vector<uint8_t>& picture)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Has to be set before avcodec_open2, which creates the threads.
    ctx->thread_count = Threads();
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        return -1;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int pictures = 0;
    // Takes every picture that is ready; one send may give none or several, because of reordering
    // and frame threads.
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (pack)
                ConvertYUV420To2vuy(frame->data[0], frame->data[1], frame->data[2], picture.data(), frame->width,
                                    frame->height, frame->linesize[0], frame->linesize[1], frame->linesize[2],
                                    2 * kWidth);
            ++pictures;
            av_frame_unref(frame);
        }
    };
    for (const auto& u : units) {
        av_new_packet(packet, int(u.size()));
        std::memcpy(packet->data, u.data(), u.size());
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        receive();
    }
    // A null packet starts draining, and the receive after it collects the pictures still held
    // back. Without it the count would fall short of the number of units.
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return pictures;
}

}   // namespace

int main()
{
    av_log_set_level(AV_LOG_QUIET);
    const std::vector<std::vector<uint8_t>> units = MakeUnits();
    // 30 s at 25 pictures a second is 750 units; clearly fewer means the encode failed or stopped
    // early.
    if (units.size() < 700) {
        std::fprintf(stderr, "no stream (ffmpeg with libx264 is needed)\n");
        return 1;
    }
    std::vector<uint8_t> ours(size_t(2) * kWidth * kHeight), base(ours.size());
    for (const auto& [name, format] : {std::pair{"y420", kVideoPixelFormatY420}, std::pair{"2vuy", kVideoPixelFormat2vuy}}) {
        const bool pack = format == kVideoPixelFormat2vuy;
        int oursCount = 0, baseCount = 0;
        // The counts are overwritten in each round, so the check below sees those of the last one.
        const std::vector<double> ratios = BenchAlternate([&] { oursCount = Ours(units, format, ours); },
                                                          [&] { baseCount = Baseline(units, pack, base); }, kRounds);
        // Both sides must give the same number of pictures and at least one per unit. The second
        // test also catches the case where both return -1 and so agree.
        if (oursCount != baseCount || oursCount < int(units.size())) {
            std::fprintf(stderr, "%s: %d pictures against %d\n", name, oursCount, baseCount);
            return 1;
        }
        BenchPrintRatios(std::string("H264DecoderDecode.1080p25x30s.") + name, ratios,
                         std::to_string(oursCount) + " pictures");
    }
    return 0;
}
