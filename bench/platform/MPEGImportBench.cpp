// NewMovieFromDataRef on a generated 200 MB MPEG-2 program stream plus a full pull of its pictures as
// '2vuy' through the QuickTime exporter's data-source procedures, against libavformat and libavcodec
// demuxing, decoding and converting the same file to UYVY directly, alternating in one run; then the same
// for an MPEG-2 + AC-3 transport-stream recording opened through the 'MPTS' data handler (a minimal alias,
// as recordings are opened), against libavformat reading the recording itself. The files are made by
// ffmpeg at run time (the bench says so and stops without it). Goal: within 1.2x.

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include "bench/BenchRatioReporter.h"
#include "bench/platform/BenchFiles.h"
#include "components/datahandlers/TSDataHandler.h"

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

// A minimal alias of a recording, as the utility library makes for 'MPTS'.
Handle MinimalAliasOf(const std::string& path)
{
    FSRef ref;
    AliasHandle alias = nullptr;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
        FSNewAliasMinimal(&ref, &alias) != noErr)
        return nullptr;
    return reinterpret_cast<Handle>(alias);
}

// Ours: import, then every picture through selector 256; a recording through the 'MPTS' handler.
long Ours(const std::string& path, bool recording)
{
    Handle alias = recording ? MinimalAliasOf(path) : BenchAliasOf(path);
    Movie movie = nullptr;
    const OSErr err =
        alias ? NewMovieFromDataRef(&movie, 0, nullptr, alias, recording ? TSDataHandler::kSubtype : FourCC("alis"))
              : OSErr(fnfErr);
    DisposeHandle(alias);
    if (err != noErr)
        return -1;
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

// Makes the file with ffmpeg, then measures ours against the baseline; false when they differ or ffmpeg fails.
bool Measure(const std::string& what, const std::string& path, const std::string& args, bool recording)
{
    std::printf("making %s with ffmpeg ...\n", what.c_str());
    std::fflush(stdout);
    struct stat st {};
    if (std::system(("ffmpeg -v error -y " + args + " " + path).c_str()) != 0 || stat(path.c_str(), &st) != 0) {
        std::printf("ffmpeg could not make the source; nothing measured\n");
        return false;
    }
    long ours = 0, base = 0;
    const std::vector<double> ratios =
        BenchAlternate([&] { ours = Ours(path, recording); }, [&] { base = Baseline(path); }, kRounds);
    unlink(path.c_str());
    if (ours != base)
        std::printf("frame counts differ: ours %ld, libavcodec %ld\n", ours, base);
    BenchPrintRatios(what + " import + 'vide' pull (" + std::to_string(st.st_size >> 20) + " MB)", ratios,
                     "frames " + std::to_string(ours));
    return ours == base;
}

int main()
{
    if (EnterMovies() != noErr || !TSDataHandler::Register())
        return 1;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = std::string(tmp ? tmp : "/tmp") + "/mpeg_import_bench_" + std::to_string(getpid());
    // Temporal noise keeps the encoder at its rate, so about 200 MB come out.
    const std::string video =
        "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 58 -vf noise=alls=24:allf=t -c:v mpeg2video -b:v 28M -minrate 28M -maxrate 28M "
        "-bufsize 9M ";
    const bool ps = Measure("MPEG-2 PS", base + ".vob", video + "-c:a mp2 -b:a 192k -f vob", false);
    const bool ts = Measure("MPEG-2 + AC-3 TS through 'MPTS'", base + ".ts",
                            video + "-g 12 -c:a ac3 -b:a 192k -ac 2 -streamid 0:0x100 -streamid 1:0x101 "
                                    "-muxrate 31000000 -f mpegts",
                            true);
    return ps && ts ? 0 : 1;
}
