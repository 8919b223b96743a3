// NewMovieFromDataRef on a generated 200 MB MPEG-2 program stream plus a full pull of its pictures as
// '2vuy' through the QuickTime exporter's data-source procedures, against libavformat and libavcodec
// demuxing, decoding and converting the same file to UYVY directly, alternating in one run. The file is
// made by ffmpeg at run time (the bench says so and stops without it). Goal: within 1.2x.

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include "bench/BenchRatioReporter.h"
#include "bench/platform/BenchFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRounds = 3;

// Ours: import, then every picture through selector 256.
long Ours(const std::string& path)
{
    Handle alias = BenchAliasOf(path);
    Movie movie = nullptr;
    if (!alias || NewMovieFromDataRef(&movie, 0, nullptr, alias, FourCC("alis")) != noErr)
        return -1;
    DisposeHandle(alias);
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    TimeScale scale = 0;
    MovieExportGetPropertyUPP getProperty = nullptr;
    MovieExportGetDataUPP getData = nullptr;
    SRefCon refcon = nullptr;
    long frames = 0;
    if (exporter && MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("vide"), &scale, movie, nullptr, 0, 0,
                                                            &getProperty, &getData, &refcon) == noErr) {
        for (TimeValue at = 0;;) {
            MovieExportGetDataParams p{};
            p.recordSize = sizeof(p);
            p.requestedTime = at;
            if (getData(refcon, &p) != noErr)
                break;
            ++frames;
            at = p.actualTime + p.durationPerSample;
        }
        (void)MovieExportDisposeGetDataAndPropertiesProcs(exporter, getProperty, getData, refcon);   // bench only
    }
    if (exporter)
        CloseComponent(exporter);
    DisposeMovie(movie);
    return frames;
}

// Baseline: libavformat's demuxer, libavcodec's decoder, libswscale to UYVY.
long Baseline(const std::string& path)
{
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    avformat_find_stream_info(fc, nullptr);
    const int vs = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fc->streams[vs]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fc->streams[vs]->codecpar);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> out;
    SwsContext* sws = nullptr;
    long frames = 0;
    const auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_UYVY422, SWS_BICUBIC, nullptr, nullptr, nullptr);
            out.resize(size_t(frame->width) * frame->height * 2);
            uint8_t* dst[4] = {out.data()};
            int stride[4] = {frame->width * 2};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
            ++frames;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fc, pkt) >= 0) {
        if (pkt->stream_index == vs && avcodec_send_packet(ctx, pkt) == 0)
            drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fc);
    return frames;
}

}   // namespace

int main()
{
    if (EnterMovies() != noErr)
        return 1;
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/mpeg_import_bench_" + std::to_string(getpid()) + ".vob";
    std::printf("making a 200 MB MPEG-2 program stream with ffmpeg ...\n");
    std::fflush(stdout);
    // Temporal noise keeps the encoder at its rate, so about 200 MB come out.
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000 -t 58 -vf noise=alls=24:allf=t -c:v mpeg2video "
                             "-b:v 28M -minrate 28M -maxrate 28M -bufsize 9M -c:a mp2 -b:a 192k -f vob " + path;
    struct stat st {};
    if (std::system(make.c_str()) != 0 || stat(path.c_str(), &st) != 0) {
        std::printf("ffmpeg could not make the source; nothing measured\n");
        return 1;
    }
    long ours = 0, base = 0;
    const std::vector<double> ratios = BenchAlternate([&] { ours = Ours(path); }, [&] { base = Baseline(path); }, kRounds);
    unlink(path.c_str());
    if (ours != base)
        std::printf("frame counts differ: ours %ld, libavcodec %ld\n", ours, base);
    BenchPrintRatios("MPEG-2 PS import + 'vide' pull (" + std::to_string(st.st_size >> 20) + " MB)", ratios,
                     "frames " + std::to_string(ours));
    return ours == base ? 0 : 1;
}
