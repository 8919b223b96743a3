// A 1080p H.264 + AAC export through the MPEG-4 exporter ('spit'/'mpg4') from procedures delivering '2vuy'
// frames and 16-bit PCM, against the same encode done with libavcodec directly (swscale to 4:2:0,
// libx264 and aac) into libavformat's mp4 muxer, alternating in one run. Same settings on both sides:
// 8 Mbit/s, a key frame every 25 frames, two B frames in a fixed pattern, AAC at 128 kbit/s, 48 kHz
// stereo. Goal: within 1.15x.

#include <ByteOrder.h>
#include <QuickTime/ImageCompression.h>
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
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Encodes four seconds of generated picture and sound to MP4 in two ways and compares the times.
// Source prepares the frames and PCM once, outside the timing, and both sides read from it. Ours
// drives the exporter, which pulls data through the Procedures callbacks under the choices packed
// by Settings; Baseline pushes the same data through the encoders itself and muxes the packets.
// Bench runs each side once untimed, stops if either failed, then alternates them. Changing a
// constant alters both sides, except for the values written as literal bytes in Settings.
constexpr int kWidth = 1920, kHeight = 1080, kFrames = 100, kFps = 25;
constexpr int kRate = 48000, kChannels = 2;
constexpr int kVideoBitRate = 8000000, kSoundBitRate = 128000;
constexpr int kRounds = 3;
constexpr int kPatterns = 8;   // distinct frames, cycled
// With scenecut=0 x264 adds no key frames at scene changes, and b-adapt=0 stops it from varying
// the B-frame pattern, so the GOP size and B-frame count set in Baseline decide the frame types.
const char* const kX264Params = "scenecut=0:sync-lookahead=0:sliced-threads=1:rc-lookahead=2:b-adapt=0";

// Holds the input in the byte layouts the callbacks hand out, so that they can return pointers
// into it without converting or copying.
struct Source {
    std::vector<std::vector<UInt8>> frames;   // '2vuy'
    std::vector<UInt8> pcm;                   // big-endian 16-bit, interleaved
    std::vector<UInt8> block;
    Source()
    {
        for (int k = 0; k < kPatterns; ++k) {
            std::vector<UInt8> f(size_t(kWidth) * kHeight * 2);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    UInt8* p = &f[(size_t(y) * kWidth + x) * 2];
                    // Chroma runs from 96 to 159 around the neutral 128. Pattern 1 at x = 0 gives
                    // 128 + 8 - 32 = 104.
                    p[0] = UInt8(128 + ((x + k * 8) & 63) - 32);   // chroma
                    // Luma runs from 16 to 235, the video range. The k term shifts the gradient
                    // from frame to frame, so the encoder has motion to code.
                    p[1] = UInt8(16 + ((x + y + k * 12) % 220));    // luma
                }
            frames.push_back(std::move(f));
        }
        // 48000 * 100 / 25 is 192000 sample frames, as long as the video.
        const size_t n = size_t(kRate) * kFrames / kFps;
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < kChannels; ++c) {
                // A sawtooth between -8192 and 8191 whose slope differs per channel. The
                // arithmetic is unsigned, so subtracting 0x2000 may wrap; the cast to 16 bits
                // restores the sign, and i = 0 gives -8192.
                const SInt16 v = SInt16(((i * (c + 3) * 97) & 0x3FFF) - 0x2000);
                pcm.push_back(UInt8(UInt16(v) >> 8));
                pcm.push_back(UInt8(v));
            }
    }
};

// One instance stands for one track. Its address is the refcon for both callbacks and type selects
// the branch, so it has to outlive the export.
struct Procedures {
    Source* s;
    OSType type;
    static OSErr GetProperty(SRefCon refcon, SInt32, OSType property, void* value)
    {
        auto* p = static_cast<Procedures*>(refcon);
        const bool video = p->type == FourCC("vide");
        switch (property) {
        case FourCC("dura"): {
            TimeRecord r{};
            // The duration is in the track's own scale: 100 at 25 for video and 192000 at 48000
            // for sound, 4 s each.
            r.value = video ? kFrames : SInt64(kRate) * kFrames / kFps;
            r.scale = video ? kFps : kRate;
            std::memcpy(value, &r, sizeof r);
            return noErr;
        }
        case FourCC("wdth"):
        case FourCC("hegt"): {
            if (!video)
                return paramErr;
            // Dimensions are returned as 16.16 fixed point, so the pixel count goes into the upper
            // half.
            const Fixed v = Fixed(property == FourCC("wdth") ? kWidth : kHeight) << 16;
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("ssrt"): {
            const UnsignedFixed v = UnsignedFixed(kRate) << 16;
            std::memcpy(value, &v, 4);
            return video ? OSErr(paramErr) : OSErr(noErr);
        }
        case FourCC("sscc"):
        case FourCC("ssss"): {
            const SInt16 v = property == FourCC("sscc") ? kChannels : 16;
            std::memcpy(value, &v, 2);
            return video ? OSErr(paramErr) : OSErr(noErr);
        }
        default:
            return paramErr;
        }
    }
    // Answers a request for data at requestedTime, counted in the scale given to
    // MovieExportAddDataSource. That makes it a frame number for video and a sample frame number
    // for sound. The pointers returned belong to Source, which must not change during the export.
    static OSErr GetData(SRefCon refcon, MovieExportGetDataParams* d)
    {
        auto* p = static_cast<Procedures*>(refcon);
        d->actualTime = d->requestedTime;
        d->desc = nullptr;
        d->sampleFlags = 0;
        d->durationPerSample = 1;
        if (p->type == FourCC("vide")) {
            // eofErr at or past the end tells the exporter that the track is finished.
            if (d->requestedTime >= kFrames)
                return eofErr;
            // Frames repeat with a period of 8, so frame 9 is pattern 1.
            auto& f = p->s->frames[size_t(d->requestedTime) % kPatterns];
            d->dataPtr = reinterpret_cast<Ptr>(f.data());
            d->dataSize = SInt32(f.size());
            d->actualSampleCount = 1;
            d->descType = FourCC("2vuy");
            return noErr;
        }
        const SInt64 total = SInt64(p->s->pcm.size()) / (2 * kChannels);
        if (d->requestedTime >= total)
            return eofErr;
        // Hands out at most half a second, 24000 sample frames, and less near the end: a request
        // at 180000 gets the remaining 12000.
        const SInt64 n = std::min<SInt64>(kRate / 2, total - d->requestedTime);
        d->dataPtr = reinterpret_cast<Ptr>(p->s->pcm.data() + d->requestedTime * 2 * kChannels);
        d->dataSize = SInt32(n * 2 * kChannels);
        d->actualSampleCount = SInt32(n);
        d->descType = FourCC("twos");
        return noErr;
    }
};

// root › 'vide' › 'sptl', 'tprl', 'drat'; root › 'soun' › 'ssct', 'ssrt', 'sscc', 'ssss', 'cdec' (an 'esds'
// whose avgBitrate is the AAC bit rate).
QTAtomContainer Settings()
{
    QTAtomContainer c = nullptr;
    QTNewAtomContainer(&c);
    std::vector<UInt8> sptl, tprl, drat, esds;
    // Fields in order: codec type, a codec of 0 for no particular component, a 16-bit depth of 24
    // and the spatial quality.
    AppendBE32(sptl, FourCC("avc1"));
    AppendBE32(sptl, 0);
    sptl.push_back(0), sptl.push_back(24);
    AppendBE32(sptl, codecNormalQuality);
    AppendBE32(tprl, codecNormalQuality);
    // The frame rate is 16.16 fixed point; the plain count after it is the key frame interval, 25
    // frames or one second.
    AppendBE32(tprl, UInt32(kFps) << 16);
    AppendBE32(tprl, kFps);
    // The data rate is in bytes per second, so 8000000 bits become 1000000.
    AppendBE32(drat, kVideoBitRate / 8);
    AppendBE32(drat, 0);
    AppendBE32(drat, 0);
    AppendBE32(drat, 0);
    // Version and flags; ES descriptor (ID, flags) holding the decoder configuration (AAC, audio stream,
    // buffer size, maximum and average bit rate, AAC LC 48 kHz stereo) and the SL configuration.
    const UInt8 es[] = {0, 0, 0, 0, 3, 25, 0, 0, 0, 4, 17, 0x40, 0x15, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        5, 2, 0x11, 0x90, 6, 1, 2};
    // The offset used for the bit rate below is counted by hand from this layout, so a change in
    // length has to fail the build.
    static_assert(sizeof es == 31);
    AppendBE32(esds, 8 + sizeof es);
    AppendBE32(esds, FourCC("esds"));
    esds.insert(esds.end(), es, es + sizeof es);
    // After the 8-byte atom header come 4 bytes of version and flags, 5 of ES descriptor start, 2
    // of decoder tag and length, 5 of type and buffer size, and 4 of maximum bit rate: 20 in all.
    const size_t avg = 8 + 20;   // avgBitrate, right after maxBitrate
    // 128000 is 0x0001F400, stored as 00 01 F4 00.
    esds[avg] = UInt8(kSoundBitRate >> 24), esds[avg + 1] = UInt8(kSoundBitRate >> 16);
    esds[avg + 2] = UInt8(kSoundBitRate >> 8), esds[avg + 3] = UInt8(kSoundBitRate);
    QTAtom vide = 0, soun = 0;
    QTInsertChild(c, kParentAtomIsContainer, FourCC("vide"), 1, 0, 0, nullptr, &vide);
    QTInsertChild(c, vide, scSpatialSettingsType, 1, 0, SInt32(sptl.size()), sptl.data(), nullptr);
    // A QTAtom is an offset into the container and an insertion can move things, so the parent is
    // looked up again before each further child.
    vide = QTFindChildByID(c, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
    QTInsertChild(c, vide, scTemporalSettingsType, 1, 0, SInt32(tprl.size()), tprl.data(), nullptr);
    vide = QTFindChildByID(c, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
    QTInsertChild(c, vide, scDataRateSettingsType, 1, 0, SInt32(drat.size()), drat.data(), nullptr);
    QTInsertChild(c, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &soun);
    // The sample rate is big-endian 16.16 fixed point: 0xBB80 is 48000 in the upper half.
    const UInt8 ssct[4] = {'a', 'a', 'c', ' '}, ssrt[4] = {0xBB, 0x80, 0, 0}, sscc[2] = {0, kChannels},
                ssss[2] = {0, 16};
    struct {
        OSType type;
        SInt32 size;
        const void* data;
    } leaves[] = {{scSoundCompressionType, 4, ssct}, {scSoundSampleRateType, 4, ssrt}, {scSoundChannelCountType, 2, sscc},
                  {scSoundSampleSizeType, 2, ssss}, {scCodecSettingsType, SInt32(esds.size()), esds.data()}};
    for (const auto& l : leaves) {
        soun = QTFindChildByID(c, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
        QTInsertChild(c, soun, l.type, 1, 0, l.size, l.data, nullptr);
    }
    return c;
}

bool Ours(Source& s, QTAtomContainer settings, Handle out)
{
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
    if (!e)
        return false;
    Procedures video{&s, FourCC("vide")}, sound{&s, FourCC("soun")};
    SInt32 id = 0;
    // The settings go in before the sources are added, and each source's scale is its frame or
    // sample rate, which GetData relies on.
    bool ok = MovieExportSetSettingsFromAtomContainer(e, settings) == noErr &&
              MovieExportAddDataSource(e, FourCC("vide"), kFps, &id, Procedures::GetProperty, Procedures::GetData,
                                       &video) == noErr &&
              MovieExportAddDataSource(e, FourCC("soun"), kRate, &id, Procedures::GetProperty, Procedures::GetData,
                                       &sound) == noErr;
    const OSErr err = ok ? OSErr(MovieExportFromProceduresToDataRef(e, out, FourCC("alis"))) : OSErr(paramErr);
    if (err)
        std::fprintf(stderr, "export: %d\n", err);
    CloseComponent(e);
    return ok && !err;
}

// The same encode with the libraries directly.
bool Baseline(Source& s, const std::string& path)
{
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()) < 0)
        return false;
    const AVCodec* vc = avcodec_find_encoder_by_name("libx264");
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    // A missing encoder leaves its context null; ok then turns false and the code falls through to
    // the common cleanup.
    AVCodecContext* v = vc ? avcodec_alloc_context3(vc) : nullptr;
    AVCodecContext* a = ac ? avcodec_alloc_context3(ac) : nullptr;
    bool ok = v && a;
    if (ok) {
        v->width = kWidth, v->height = kHeight;
        v->pix_fmt = AV_PIX_FMT_YUV420P;
        v->time_base = {1, kFps};
        v->framerate = {kFps, 1};
        // MP4 keeps codec headers in the sample description instead of the stream, so the encoder
        // must put them in extradata. The flag has to be set before avcodec_open2.
        v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        v->colorspace = AVCOL_SPC_SMPTE170M;
        v->color_range = AVCOL_RANGE_MPEG;
        // Equal maximum and minimum intervals pin key frames to every 25th frame.
        v->gop_size = v->keyint_min = kFps;
        v->max_b_frames = 2;
        v->bit_rate = kVideoBitRate;
        av_opt_set(v->priv_data, "x264-params", kX264Params, 0);
        a->sample_rate = kRate;
        // FFmpeg's AAC encoder takes planar float, hence the conversion from interleaved 16-bit
        // further down.
        a->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&a->ch_layout, kChannels);
        a->bit_rate = kSoundBitRate;
        a->time_base = {1, kRate};
        a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ok = avcodec_open2(v, vc, nullptr) >= 0 && avcodec_open2(a, ac, nullptr) >= 0;
    }
    AVStream* vs = ok ? avformat_new_stream(oc, nullptr) : nullptr;
    AVStream* as = ok ? avformat_new_stream(oc, nullptr) : nullptr;
    // Copied only after the encoders are open, because opening them fills in the extradata the
    // muxer needs.
    ok = ok && vs && as && avcodec_parameters_from_context(vs->codecpar, v) >= 0 &&
         avcodec_parameters_from_context(as->codecpar, a) >= 0;
    if (ok) {
        vs->time_base = v->time_base;
        as->time_base = a->time_base;
    }
    ok = ok && avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    // '2vuy' has the byte order FFmpeg calls UYVY422.
    SwsContext* sws = ok ? sws_getContext(kWidth, kHeight, AV_PIX_FMT_UYVY422, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                          SWS_BILINEAR, nullptr, nullptr, nullptr)
                         : nullptr;
    AVFrame* vf = av_frame_alloc();
    AVFrame* af = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    // Writes out every packet the encoder has ready. EAGAIN means it wants more input and EOF that
    // it is fully flushed; both are normal ends, while other errors clear ok.
    auto drain = [&](AVCodecContext* ctx, AVStream* st) {
        while (ok) {
            const int r = avcodec_receive_packet(ctx, pkt);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            if (r < 0) {
                ok = false;
                return;
            }
            // The stream's time base can differ from the encoder's once the header is written, so
            // timestamps are converted here.
            av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
            pkt->stream_index = st->index;
            ok = av_interleaved_write_frame(oc, pkt) >= 0;
        }
    };
    if (ok && sws) {
        vf->format = AV_PIX_FMT_YUV420P, vf->width = kWidth, vf->height = kHeight;
        af->format = AV_SAMPLE_FMT_FLTP, af->nb_samples = a->frame_size, af->sample_rate = kRate;
        av_channel_layout_copy(&af->ch_layout, &a->ch_layout);
        ok = av_frame_get_buffer(vf, 0) >= 0 && av_frame_get_buffer(af, 0) >= 0;
    }
    const SInt64 soundFrames = SInt64(s.pcm.size()) / (2 * kChannels);
    SInt64 soundAt = 0;
    // Interleaved as the exporter pulls: the source furthest behind goes next.
    for (int k = 0; ok && k <= kFrames;) {
        // Compares both positions in seconds. Frame 0 goes first at 0 <= 0; frame 1 at 0.04 s
        // waits for two blocks of 1024 samples, which bring the sound to about 0.043 s. Once the
        // sound runs out, video always goes next.
        const bool videoNext = k < kFrames && (soundAt >= soundFrames || double(k) / kFps <= double(soundAt) / kRate);
        if (videoNext) {
            // The encoder may still hold a reference to the last frame sent, so the buffer is
            // replaced if it is shared before being overwritten.
            ok = av_frame_make_writable(vf) >= 0;
            const uint8_t* src[1] = {s.frames[size_t(k) % kPatterns].data()};
            const int stride[1] = {kWidth * 2};
            sws_scale(sws, src, stride, 0, kHeight, vf->data, vf->linesize);
            vf->pts = k;
            ok = ok && avcodec_send_frame(v, vf) >= 0;
            drain(v, vs);
            ++k;
        } else if (soundAt < soundFrames) {
            ok = av_frame_make_writable(af) >= 0;
            // 192000 / 1024 is 187.5, so the last block has only 512 samples, which the encoder
            // accepts as the final frame.
            const int n = int(std::min<SInt64>(a->frame_size, soundFrames - soundAt));
            af->nb_samples = n;
            for (int c = 0; c < kChannels; ++c) {
                auto* out = reinterpret_cast<float*>(af->data[c]);
                for (int i = 0; i < n; ++i) {
                    const UInt8* p = &s.pcm[size_t((soundAt + i) * kChannels + c) * 2];
                    // Joins the big-endian bytes, restores the sign and scales to -1 up to just
                    // below 1: E0 00 is -8192, or -0.25.
                    out[i] = float(SInt16(UInt16(p[0] << 8 | p[1]))) / 32768.0f;
                }
            }
            af->pts = soundAt;
            soundAt += n;
            ok = ok && avcodec_send_frame(a, af) >= 0;
            drain(a, as);
        } else {
            break;
        }
    }
    if (ok) {
        // A null frame starts the flush. B frames and lookahead leave packets inside the encoder,
        // and these have to be written before the trailer.
        avcodec_send_frame(v, nullptr);
        drain(v, vs);
        avcodec_send_frame(a, nullptr);
        drain(a, as);
        ok = av_write_trailer(oc) >= 0;
    }
    av_packet_free(&pkt);
    av_frame_free(&vf);
    av_frame_free(&af);
    sws_freeContext(sws);
    avcodec_free_context(&v);
    avcodec_free_context(&a);
    // The output file is closed before its context is freed, since the context holds the only
    // pointer to it.
    if (oc->pb)
        avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

int Bench(const std::string& dir)
{
    if (EnterMovies() != noErr)
        return 1;
    Source source;
    const std::string ours = dir + "/ours.mp4", theirs = dir + "/theirs.mp4";
    Handle out = BenchAliasOf(ours, true);
    QTAtomContainer settings = Settings();
    bool failed = !out || !settings;
    auto runOurs = [&] {
        if (!Ours(source, settings, out))
            failed = true;
    };
    auto runBaseline = [&] {
        if (!Baseline(source, theirs))
            failed = true;
    };
    // The first run of each side is untimed and is skipped if the setup already failed.
    if (!failed) {
        runOurs();
        runBaseline();
    }
    if (failed) {
        std::fprintf(stderr, "one of the exports failed\n");
        return 1;
    }
    double oursTotal = 0, baseTotal = 0;
    const std::vector<double> ratios = BenchAlternate([&] { oursTotal += BenchSeconds(runOurs); },
                                                      [&] { baseTotal += BenchSeconds(runBaseline); }, kRounds);
    char extra[160];
    std::snprintf(extra, sizeof extra, "%d frames 1080p + AAC, %.0f ms against %.0f ms per export", kFrames,
                  oursTotal * 1000 / kRounds, baseTotal * 1000 / kRounds);
    BenchPrintRatios("MPEG-4 export vs libavcodec + mp4 muxer", ratios, extra);
    QTDisposeAtomContainer(settings);
    DisposeHandle(out);
    unlink(ours.c_str());
    unlink(theirs.c_str());
    return failed ? 1 : 0;
}

}   // namespace

int main() { return BenchInTemporaryFolder("qtexport", Bench); }
