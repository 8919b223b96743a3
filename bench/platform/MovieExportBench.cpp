// A flatten export through the QuickTime movie exporter of a generated 1 GiB movie ('2vuy' frames and
// 16-bit PCM) against libavformat's remux of the same file (every packet read and written interleaved
// to a .mov), alternating in one run. The source is made at run time: sample data in one file, a movie
// over it exported once into a self-contained .mov. Goal: within 1.2x.

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include "bench/BenchRatioReporter.h"
#include "bench/platform/BenchFiles.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Compares two ways of writing the same movie out as a new .mov. MakeSource fills a data file with
// alternating frames and sound, references those bytes from two tracks and exports that movie
// once; Bench then hands the result to the flatten lambda and to Remux. Both run once untimed so
// that a failure stops the benchmark early, then alternate under the timer. A failure in a later
// round still reaches the exit code through the shared flag.
constexpr int kWidth = 320, kHeight = 240, kFrames = 6800;   // 153600 bytes a frame: about 1 GiB
constexpr int kRate = 48000;
constexpr int kRounds = 3;

bool MakeSource(const std::string& data, const std::string& movie)
{
    const size_t frameBytes = size_t(kWidth) * kHeight * 2;
    // One video frame lasts 1/25 s, so it is paired with 48000 / 25 = 1920 stereo sample frames of
    // 4 bytes, 7680 bytes in all.
    const size_t soundPerFrame = size_t(kRate / 25) * 4;
    FILE* f = std::fopen(data.c_str(), "wb");
    if (!f)
        return false;
    std::vector<UInt8> frame(frameBytes), sound(soundPerFrame);
    for (int k = 0; k < kFrames; ++k) {
        // Touching one byte in 64 keeps generation quick; the bytes between stay zero from the
        // vector's construction, and adding k makes successive frames differ.
        for (size_t i = 0; i < frame.size(); i += 64)
            frame[i] = UInt8(k + i);
        for (size_t i = 0; i < sound.size(); ++i)
            sound[i] = UInt8(i * 3 + size_t(k));
        if (std::fwrite(frame.data(), 1, frame.size(), f) != frame.size() ||
            std::fwrite(sound.data(), 1, sound.size(), f) != sound.size()) {
            std::fclose(f);
            return false;
        }
    }
    std::fclose(f);
    Handle alias = BenchAliasOf(data, true);
    Movie m = NewMovie(0);
    Track vt = NewMovieTrack(m, kWidth << 16, kHeight << 16, 0);
    // Both media take the same alias as their data reference, so the offsets below count from the
    // start of the one data file.
    Media vm = NewTrackMedia(vt, FourCC("vide"), 25, alias, FourCC("alis"));
    Track st = NewMovieTrack(m, 0, 0, 0x100);
    Media sm = NewTrackMedia(st, FourCC("soun"), kRate, alias, FourCC("alis"));
    Handle vd = NewHandleClear(sizeof(ImageDescription));
    auto* id = reinterpret_cast<ImageDescription*>(*vd);
    id->idSize = sizeof(ImageDescription);
    id->cType = FourCC("2vuy");
    id->width = kWidth;
    id->height = kHeight;
    // Resolution is 16.16 fixed point, so this is 72 dpi both ways.
    id->hRes = id->vRes = 72 << 16;
    id->frameCount = 1;
    id->depth = 24;
    id->clutID = -1;
    Handle sd = NewHandleClear(sizeof(SoundDescription));
    auto* s = reinterpret_cast<SoundDescription*>(*sd);
    s->descSize = sizeof(SoundDescription);
    s->dataFormat = FourCC("twos");
    s->numChannels = 2;
    s->sampleSize = 16;
    // The unsigned type matters: 48000 << 16 is 3145728000, which fits 32 unsigned bits but not 32
    // signed ones.
    s->sampleRate = UnsignedFixed(kRate) << 16;
    std::vector<SampleReference64Record> vrefs, srefs;
    UInt64 at = 0;
    for (int k = 0; k < kFrames; ++k) {
        // Offsets follow the order of the writes above. Frame 0 is at 0 and its sound at 153600,
        // and frame 1 starts at 161280. The sound record covers 1920 samples of duration 1, which
        // matches one video unit at 25 per second.
        SampleReference64Record v{{UInt32(at), SInt32(at >> 32)}, UInt32(frameBytes), 1, 1, 0};
        at += frameBytes;
        SampleReference64Record a{{UInt32(at), SInt32(at >> 32)}, UInt32(soundPerFrame), 1, UInt32(kRate / 25), 0};
        at += soundPerFrame;
        vrefs.push_back(v);
        srefs.push_back(a);
    }
    // The references go in first, because GetMediaDuration has to cover them when the media is
    // inserted into its track.
    bool ok = AddMediaSampleReferences64(vm, vd, SInt32(vrefs.size()), vrefs.data(), nullptr) == noErr &&
              AddMediaSampleReferences64(sm, sd, SInt32(srefs.size()), srefs.data(), nullptr) == noErr &&
              InsertMediaIntoTrack(vt, 0, 0, GetMediaDuration(vm), 0x10000) == noErr &&
              InsertMediaIntoTrack(st, 0, 0, GetMediaDuration(sm), 0x10000) == noErr;
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    Handle out = BenchAliasOf(movie, true);
    ok = ok && e && out &&
         MovieExportToDataRef(e, out, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)) == noErr;
    if (e)
        CloseComponent(e);
    DisposeMovie(m);
    DisposeHandle(vd);
    DisposeHandle(sd);
    DisposeHandle(alias);
    if (out)
        DisposeHandle(out);
    // The exported movie holds its own copy of the samples, so the raw data can go before timing
    // starts.
    unlink(data.c_str());
    return ok;
}

// Copies packets without decoding. Each step runs only while ok holds, and the cleanup at the end
// copes with contexts that were never opened.
bool Remux(const std::string& in, const std::string& out)
{
    AVFormatContext* ic = nullptr;
    AVFormatContext* oc = nullptr;
    bool ok = avformat_open_input(&ic, in.c_str(), nullptr, nullptr) == 0 &&
              avformat_find_stream_info(ic, nullptr) >= 0 &&
              avformat_alloc_output_context2(&oc, nullptr, "mov", out.c_str()) >= 0;
    // Output streams are created in input order, so a packet's stream_index is valid on both
    // sides.
    for (unsigned i = 0; ok && i < ic->nb_streams; ++i) {
        AVStream* s = avformat_new_stream(oc, nullptr);
        ok = s && avcodec_parameters_copy(s->codecpar, ic->streams[i]->codecpar) >= 0;
        if (ok) {
            s->time_base = ic->streams[i]->time_base;
            // Clearing the tag lets the mov muxer choose its own instead of refusing one carried
            // over from the input.
            s->codecpar->codec_tag = 0;
        }
    }
    ok = ok && avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    AVPacket* pkt = av_packet_alloc();
    while (ok && av_read_frame(ic, pkt) >= 0) {
        // The muxer may replace the requested time base while writing the header, so timestamps
        // are converted to whatever the output stream now has.
        av_packet_rescale_ts(pkt, ic->streams[pkt->stream_index]->time_base, oc->streams[pkt->stream_index]->time_base);
        // This call takes over the packet's reference and leaves the packet blank, which is why
        // one packet serves the whole loop.
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
    }
    av_packet_free(&pkt);
    // The trailer may only follow a header that was written, and ok implies that here.
    if (ok)
        ok = av_write_trailer(oc) >= 0;
    if (oc) {
        if (oc->pb)
            avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
    avformat_close_input(&ic);
    return ok;
}

int Bench(const std::string& dir)
{
    if (EnterMovies() != noErr)
        return 1;
    const std::string source = dir + "/source.mov", ours = dir + "/ours.mov", theirs = dir + "/theirs.mov";
    if (!MakeSource(dir + "/data.bin", source)) {
        std::fprintf(stderr, "could not make the source movie\n");
        return 1;
    }
    Handle sourceAlias = BenchAliasOf(source, true);
    Handle outAlias = BenchAliasOf(ours, true);
    bool failed = false;
    // The timed work includes opening the component and the movie and disposing of both, just as
    // Remux opens and closes its contexts.
    auto flatten = [&] {
        Movie m = nullptr;
        ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        if (NewMovieFromDataRef(&m, 0, nullptr, sourceAlias, FourCC("alis")) != noErr || !e ||
            MovieExportToDataRef(e, outAlias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)) != noErr)
            failed = true;
        if (e)
            CloseComponent(e);
        if (m)
            DisposeMovie(m);
    };
    auto remux = [&] {
        if (!Remux(source, theirs))
            failed = true;
    };
    flatten();
    remux();
    if (failed) {
        std::fprintf(stderr, "one of the exports failed\n");
        return 1;
    }
    double oursTotal = 0, baseTotal = 0;
    const std::vector<double> ratios = BenchAlternate([&] { oursTotal += BenchSeconds(flatten); },
                                                      [&] { baseTotal += BenchSeconds(remux); }, kRounds);
    char extra[128];
    // Totals are in seconds over all rounds: 1.5 s over 3 rounds prints as 500 ms.
    std::snprintf(extra, sizeof extra, "1 GiB, %.0f ms against %.0f ms per export", oursTotal * 1000 / kRounds,
                  baseTotal * 1000 / kRounds);
    BenchPrintRatios("MooV flatten vs libavformat remux", ratios, extra);
    DisposeHandle(sourceAlias);
    DisposeHandle(outAlias);
    unlink(source.c_str());
    unlink(ours.c_str());
    unlink(theirs.c_str());
    return failed ? 1 : 0;
}

}   // namespace

int main() { return BenchInTemporaryFolder("qtexport", Bench); }
