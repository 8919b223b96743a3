// The 'MPEG' media handler's decoded sound over Layer II streams made here: every rate MPEG audio carries
// comes out whole, at most half a second per call; a description whose rate or channel count no MPEG
// audio or AC-3 stream carries is refused before any sound is buffered; frames at another rate than the
// description's are resampled to it, frames of another channel count mixed to its count.

#include "DecodedSourceChecks.h"
#include "ImportTestSupport.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

using namespace importtest;

namespace {

constexpr size_t kFrameSamples = 1152;   // per channel, every Layer II frame

// Layer II frames without a single bit allocated: silence. MPEG-1, MPEG-2 and MPEG-2.5 by the rate.
std::vector<UInt8> SilentLayerII(UInt32 rate, bool stereo, int frames)
{
    struct Version {
        UInt8 bits;        // the header's version field
        UInt32 rates[3];   // by rate index
        UInt32 kbps;       // bit-rate index 8
    };
    static constexpr Version kVersions[] = {
        {3, {44100, 48000, 32000}, 128}, {2, {22050, 24000, 16000}, 64}, {0, {11025, 12000, 8000}, 64}};
    for (const Version& v : kVersions)
        for (UInt8 index = 0; index < 3; ++index) {
            if (v.rates[index] != rate)
                continue;
            const size_t size = v.kbps * 144000 / rate;
            std::vector<UInt8> out;
            for (int f = 0; f < frames; ++f) {
                const UInt8 head[4] = {0xFF, UInt8(0xE0 | v.bits << 3 | 2 << 1 | 1), UInt8(0x80 | index << 2),
                                       UInt8(stereo ? 0x00 : 0xC0)};
                out.insert(out.end(), head, head + 4);
                out.resize(out.size() + size - 4, 0);
            }
            return out;
        }
    ADD_FAILURE() << "no Layer II rate " << rate;
    return {};
}

// Layer II at 48 kHz by libavcodec's encoder: a 1 kHz tone of the given peak in each channel (0: silence).
std::vector<UInt8> LayerIITone(int channels, int frames, double left, double right)
{
    std::vector<UInt8> out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP2);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (!ctx || !frame || !packet) {
        ADD_FAILURE() << "no Layer II encoder";
    } else {
        ctx->sample_fmt = AV_SAMPLE_FMT_S16;
        ctx->sample_rate = 48000;
        ctx->bit_rate = 192000;
        av_channel_layout_default(&ctx->ch_layout, channels);
        EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = 48000;
        frame->nb_samples = ctx->frame_size;
        EXPECT_EQ(av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout), 0);
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        const auto take = [&] {
            while (avcodec_receive_packet(ctx, packet) == 0) {
                out.insert(out.end(), packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        };
        for (int f = 0; f < frames; ++f) {
            EXPECT_EQ(av_frame_make_writable(frame), 0);
            auto* pcm = reinterpret_cast<SInt16*>(frame->data[0]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                const double wave = std::sin(2 * M_PI * 1000.0 * double(f * frame->nb_samples + i) / 48000.0);
                for (int c = 0; c < channels; ++c)
                    pcm[i * channels + c] = SInt16(std::lround(wave * (c == 0 ? left : right)));
            }
            EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
            take();
        }
        EXPECT_EQ(avcodec_send_frame(ctx, nullptr), 0);
        take();
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// One part of an AC-3 stream: a 1 kHz tone of the given peak in one channel of a layout.
struct AC3Part {
    int channels, frames;
    int toned;         // the channel that carries the tone
    double level[6];   // of each delivered channel, in the tone's level
};

int AppendTo(void* opaque, uint8_t* data, int size)
{
    auto* out = static_cast<std::vector<UInt8>*>(opaque);
    out->insert(out->end(), data, data + size);
    return size;
}

// AC-3 at 48 kHz by libavcodec's encoder, each part in its own layout, in one program stream by
// libavformat's DVD muxer; the frames of each part come back in frames.
std::vector<UInt8> AC3ProgramStream(const std::vector<AC3Part>& parts, double peak, std::vector<size_t>* frames)
{
    std::vector<UInt8> out;
    // The muxer's buffer model complains of frames larger than its audio buffer; every call is checked.
    const int logLevel = av_log_get_level();
    av_log_set_level(AV_LOG_FATAL);
    AVFormatContext* mux = nullptr;
    if (avformat_alloc_output_context2(&mux, nullptr, "vob", nullptr) < 0 || !mux) {
        ADD_FAILURE() << "no program stream muxer";
        av_log_set_level(logLevel);
        return out;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
    mux->pb = avio_alloc_context(buffer, 4096, 1, &out, nullptr, AppendTo, nullptr);
    AVStream* stream = avformat_new_stream(mux, nullptr);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AC3);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    EXPECT_TRUE(mux->pb && stream && codec && packet && frame);
    int64_t pts = 0;
    bool header = false;
    for (const AC3Part& p : parts) {
        AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!ctx || !stream || !mux->pb || !packet || !frame)
            break;
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = 48000;
        ctx->bit_rate = p.channels > 2 ? 448000 : 192000;
        ctx->time_base = {1, 48000};
        av_channel_layout_default(&ctx->ch_layout, p.channels);
        EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        if (!header) {
            // The stream is described by its first part, as a recording's is.
            EXPECT_GE(avcodec_parameters_from_context(stream->codecpar, ctx), 0);
            stream->time_base = {1, 90000};
            EXPECT_GE(avformat_write_header(mux, nullptr), 0);
            header = true;
        }
        av_frame_unref(frame);
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = 48000;
        frame->nb_samples = ctx->frame_size;
        EXPECT_EQ(av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout), 0);
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        size_t made = 0;
        const auto take = [&] {
            while (avcodec_receive_packet(ctx, packet) == 0) {
                packet->stream_index = 0;
                packet->pts = packet->dts = av_rescale_q(pts, {1, 48000}, stream->time_base);
                packet->duration = av_rescale_q(ctx->frame_size, {1, 48000}, stream->time_base);
                pts += ctx->frame_size;
                ++made;
                EXPECT_GE(av_write_frame(mux, packet), 0);
            }
        };
        for (int f = 0; f < p.frames; ++f) {
            EXPECT_EQ(av_frame_make_writable(frame), 0);
            for (int c = 0; c < p.channels; ++c) {
                auto* pcm = reinterpret_cast<float*>(frame->data[c]);
                for (int i = 0; i < frame->nb_samples; ++i)
                    pcm[i] = c == p.toned
                                 ? float(peak / 32768.0 *
                                         std::sin(2 * M_PI * 1000.0 * double(f * frame->nb_samples + i) / 48000.0))
                                 : 0.0f;
            }
            EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
            take();
        }
        EXPECT_EQ(avcodec_send_frame(ctx, nullptr), 0);
        take();
        frames->push_back(made);
        avcodec_free_context(&ctx);
    }
    if (header) {
        EXPECT_EQ(av_write_trailer(mux), 0);
    }
    if (mux->pb) {
        avio_flush(mux->pb);
        av_freep(&mux->pb->buffer);
        avio_context_free(&mux->pb);
    }
    avformat_free_context(mux);
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_log_set_level(logLevel);
    return out;
}

Movie ImportStream(const std::vector<UInt8>& stream, const char* name = "silence.mp2")
{
    Movie movie = nullptr;
    EXPECT_EQ(OpenMovie(HandleRef(stream, name), FourCC("hndl"), &movie), noErr);
    return movie;
}

// A movie of one 'MPEG' track over the source's data (one sample of its bytes) whose description names
// another rate and channel count, as a movie file from elsewhere could.
Movie WithSoundClaim(Movie source, UInt32 bytes, UInt32 rate, UInt16 channels)
{
    Media from = FirstMedia(source, FourCC("MPEG"));
    EXPECT_NE(from, nullptr);
    std::vector<UInt8> desc = Description(from);
    EXPECT_GT(desc.size(), 16u);
    Handle body = nullptr;
    EXPECT_EQ(PtrToHand(desc.data() + 16, &body, Size(desc.size() - 16)), noErr);
    QTAtomID id = 0;
    const QTAtom sound = QTFindChildByIndex(body, kParentAtomIsContainer, FourCC("m12a"), 1, &id);
    const QTAtom genl = sound ? QTFindChildByIndex(body, sound, FourCC("genl"), 1, &id) : 0;
    SInt32 size = 0;
    Ptr data = nullptr;
    EXPECT_EQ(QTGetAtomDataPtr(body, genl, &size, &data), noErr);
    EXPECT_EQ(size, 32);
    if (data && size == 32) {
        std::memcpy(data + 24, &channels, 2);
        std::memcpy(data + 28, &rate, 4);
    }
    std::memcpy(desc.data() + 16, *body, desc.size() - 16);
    DisposeHandle(body);

    Handle ref = nullptr;
    OSType refType = 0;
    EXPECT_EQ(GetMediaDataRef(from, 1, &ref, &refType, nullptr), noErr);
    Movie movie = NewMovie(0);
    Track track = NewMovieTrack(movie, 0, 0, 0x100);
    Media media = NewTrackMedia(track, FourCC("MPEG"), GetMediaTimeScale(from), ref, refType);
    DisposeHandle(ref);
    Handle dh = nullptr;
    EXPECT_EQ(PtrToHand(desc.data(), &dh, Size(desc.size())), noErr);
    EXPECT_EQ(AddMediaSampleReference(media, 0, bytes, GetMediaDuration(from),
                                      reinterpret_cast<SampleDescriptionHandle>(dh), 1, 0, nullptr),
              noErr);
    DisposeHandle(dh);
    EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
    return movie;
}

struct Delivered {
    OSErr open = noErr;
    UnsignedFixed rate = 0;
    SInt16 channels = 0;
    size_t samples = 0;       // per channel
    SInt32 largestCall = 0;   // samples per channel
    bool silent = true;
    std::vector<SInt16> pcm;   // interleaved, all of it
};

// The root mean square of one channel of the delivered sound over [from, to) samples.
double Level(const Delivered& d, int channel, size_t from, size_t to)
{
    const size_t n = size_t(std::max<SInt16>(d.channels, 1));
    double sum = 0;
    to = std::min(to, d.pcm.size() / n);
    for (size_t i = from; i < to; ++i)
        sum += double(d.pcm[i * n + size_t(channel)]) * d.pcm[i * n + size_t(channel)];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// A stretch of the delivered sound and the level each channel should have there, in the tone's.
struct Stretch {
    size_t samples;
    const double* level;
};

// Each stretch's levels away from its edges, where the decoders' filters overlap the neighbours.
void ExpectLevels(const Delivered& d, const std::vector<Stretch>& stretches, size_t edge, double tone)
{
    size_t at = 0;
    for (const Stretch& s : stretches) {
        for (int ch = 0; ch < d.channels; ++ch) {
            SCOPED_TRACE("from sample " + std::to_string(at) + ", channel " + std::to_string(ch));
            const double level = Level(d, ch, at + edge, at + s.samples - edge);
            if (s.level[ch] == 0)
                EXPECT_LT(level, 0.02 * tone);
            else
                EXPECT_NEAR(level, s.level[ch] * tone, 0.08 * s.level[ch] * tone);
        }
        at += s.samples;
    }
}

// All the sound the exporter's data-source procedures hand out for the movie's first track, named.
Delivered ReadSound(Movie movie)
{
    Delivered d;
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    EXPECT_NE(exporter, nullptr);
    SourceProcs source;
    d.open = OSErr(MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("soun"), &source.scale, movie,
                                                           GetMovieIndTrack(movie, 1), 0, 0, &source.getProperty,
                                                           &source.getData, &source.refcon));
    if (d.open == noErr) {
        EXPECT_EQ(source.getProperty(source.refcon, 1, FourCC("ssrt"), &d.rate), noErr);
        EXPECT_EQ(source.getProperty(source.refcon, 1, FourCC("sscc"), &d.channels), noErr);
        for (TimeValue at = 0;;) {
            MovieExportGetDataParams params{};
            params.recordSize = sizeof(params);
            params.requestedTime = at;
            const OSErr err = source.getData(source.refcon, &params);
            if (err == eofErr)
                break;
            EXPECT_EQ(err, noErr);
            if (err != noErr)
                break;
            EXPECT_EQ(params.descType, FourCC("sowt"));
            EXPECT_EQ(params.dataSize, params.actualSampleCount * d.channels * 2);
            const auto* pcm = reinterpret_cast<const SInt16*>(params.dataPtr);
            for (SInt32 i = 0; i < params.dataSize / 2; ++i)
                d.silent = d.silent && pcm[i] == 0;
            d.pcm.insert(d.pcm.end(), pcm, pcm + params.dataSize / 2);
            d.samples += size_t(params.actualSampleCount);
            d.largestCall = std::max(d.largestCall, params.actualSampleCount);
            at = params.actualTime + params.actualSampleCount;
        }
        EXPECT_EQ(
            MovieExportDisposeGetDataAndPropertiesProcs(exporter, source.getProperty, source.getData, source.refcon),
            noErr);
    }
    CloseComponent(exporter);
    return d;
}

class MPEGSoundRateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

TEST_F(MPEGSoundRateTest, EveryLayerIIRateIsDeliveredWholeInHalfSeconds)
{
    constexpr int kFrames = 30;
    for (UInt32 rate : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u})
        for (bool stereo : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (stereo ? " stereo" : " mono"));
            Movie movie = ImportStream(SilentLayerII(rate, stereo, kFrames));
            ASSERT_NE(movie, nullptr);
            const Delivered d = ReadSound(movie);
            ASSERT_EQ(d.open, noErr);
            EXPECT_EQ(d.rate, UnsignedFixed(rate << 16));
            EXPECT_EQ(d.channels, stereo ? 2 : 1);
            EXPECT_EQ(d.samples, kFrames * kFrameSamples);
            EXPECT_LE(d.largestCall, SInt32(rate / 2));
            EXPECT_TRUE(d.silent);
            DisposeMovie(movie);
        }
}

TEST_F(MPEGSoundRateTest, DescriptionsBeyondWhatTheStreamsCarryAreRefused)
{
    // 48 kHz mono, 3.7 seconds: more than any half-second buffer the rates below would allow.
    const std::vector<UInt8> stream = SilentLayerII(48000, false, 150);
    Movie source = ImportStream(stream);
    ASSERT_NE(source, nullptr);
    struct Case {
        const char* name;
        UInt32 rate;
        UInt16 channels;
        OSErr open;
        SInt32 largestCall;   // when opened
    };
    const Case cases[] = {
        {"as imported", 48000, 1, noErr, 24000},
        {"another carried rate: its own half second", 8000, 1, noErr, 4000},
        {"LPCM's 96 kHz, which no MPEG audio or AC-3 stream has", 96000, 1, invalidSampleDescription, 0},
        {"192 kHz", 192000, 1, invalidSampleDescription, 0},
        {"near a carried rate", 48001, 1, invalidSampleDescription, 0},
        {"1 Hz", 1, 1, invalidSampleDescription, 0},
        {"largest signed", 0x7FFFFFFF, 1, invalidSampleDescription, 0},
        {"largest", 0xFFFFFFFF, 1, invalidSampleDescription, 0},
        {"nine channels", 48000, 9, invalidSampleDescription, 0},
        {"every channel count", 48000, 0xFFFF, invalidSampleDescription, 0},
        {"no rate: no sound at all", 0, 1, invalidTrack, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Movie movie = WithSoundClaim(source, UInt32(stream.size()), c.rate, c.channels);
        const Delivered d = ReadSound(movie);
        EXPECT_EQ(d.open, c.open);
        if (c.open == noErr) {
            EXPECT_EQ(d.rate, UnsignedFixed(c.rate << 16));
            EXPECT_EQ(d.largestCall, c.largestCall);
            EXPECT_GT(d.samples, 0u);
            EXPECT_TRUE(d.silent);
        }
        DisposeMovie(movie);
    }
    DisposeMovie(source);
}

// Not naming a track, the exporters' procedures and exports report the media handler's refusal of the
// description; "no track" stays for a kind the movie has none of.
TEST_F(MPEGSoundRateTest, RefusalsComeThroughWhenNoTrackIsNamed)
{
    const std::vector<UInt8> stream = SilentLayerII(48000, false, 20);
    Movie source = ImportStream(stream);
    ASSERT_NE(source, nullptr);
    char folder[] = "/tmp/soundrefusedXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string out = std::string(folder) + "/out.mp4";
    enum Call { Procedures, ToDataRef, ToFile };
    struct Case {
        const char* name;
        UInt32 rate;   // claimed by the description
        OSType exporter, trackType;
        Call call;
        OSErr expected;
    };
    const Case cases[] = {
        {"procedures, refused sound", 96000, FourCC("MooV"), FourCC("soun"), Procedures, invalidSampleDescription},
        {"procedures, no video in the movie", 96000, FourCC("MooV"), FourCC("vide"), Procedures, invalidTrack},
        {"procedures, sound as imported", 48000, FourCC("MooV"), FourCC("soun"), Procedures, noErr},
        {"procedures, no video, sound as imported", 48000, FourCC("MooV"), FourCC("vide"), Procedures, invalidTrack},
        {"MPEG-4 to a data ref, refused sound", 96000, FourCC("mpg4"), 0, ToDataRef, invalidSampleDescription},
        {"MPEG-4 to a file, refused sound", 96000, FourCC("mpg4"), 0, ToFile, invalidSampleDescription},
        {"MPEG-4 to a data ref, sound as imported", 48000, FourCC("mpg4"), 0, ToDataRef, noErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Movie movie = WithSoundClaim(source, UInt32(stream.size()), c.rate, 1);
        ComponentInstance exporter = OpenDefaultComponent(MovieExportType, c.exporter);
        ASSERT_NE(exporter, nullptr);
        if (c.call == Procedures) {
            SourceProcs procs;
            const OSErr opened = procs.Open(exporter, movie, c.trackType);
            EXPECT_EQ(opened, c.expected);
            if (opened == noErr) {
                EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(exporter, procs.getProperty, procs.getData,
                                                                      procs.refcon),
                          noErr);
            }
        } else {
            std::remove(out.c_str());
            std::FILE* f = std::fopen(out.c_str(), "wb");   // an alias names a file that exists
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            OSErr err = noErr;
            if (c.call == ToDataRef) {
                Handle alias = AliasRef(out);
                ASSERT_NE(alias, nullptr);
                err = OSErr(
                    MovieExportToDataRef(exporter, alias, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie)));
                DisposeHandle(alias);
            } else {
                FSRef ref;
                ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder), &ref, nullptr), noErr);
                FSSpec parent{};
                FSCatalogInfo info{};
                ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoNodeID, &info, nullptr, &parent, nullptr), noErr);
                FSSpec spec{};
                spec.vRefNum = parent.vRefNum;
                spec.parID = SInt32(info.nodeID);
                std::memcpy(spec.name, "\x07out.mp4", 8);
                err = OSErr(MovieExportToFile(exporter, &spec, movie, nullptr, 0, GetMovieDuration(movie)));
            }
            EXPECT_EQ(err, c.expected);
            if (c.expected == noErr) {
                Movie back = nullptr;
                ASSERT_EQ(OpenMovie(AliasRef(out), FourCC("alis"), &back), noErr);
                EXPECT_NE(GetMovieIndTrackType(back, 1, FourCC("soun"), movieTrackMediaType), nullptr);
                EXPECT_EQ(GetMovieIndTrackType(back, 1, FourCC("vide"), movieTrackMediaType), nullptr);
                DisposeMovie(back);
            }
        }
        CloseComponent(exporter);
        DisposeMovie(movie);
    }
    std::remove(out.c_str());
    rmdir(folder);
    DisposeMovie(source);
}

// Frames at another rate than the description's are resampled to it: the sound keeps its speed, and so
// its length in the description's samples, whether the stream changes rate or the description differs.
TEST_F(MPEGSoundRateTest, FramesAtAnotherRateAreResampledToTheDescriptions)
{
    // 24 kHz for 10 frames, 48 kHz for 20, 24 kHz for 10: 1.44 s, imported at the first frame's rate.
    std::vector<UInt8> changing = SilentLayerII(24000, false, 10);
    for (const auto& part : {SilentLayerII(48000, false, 20), SilentLayerII(24000, false, 10)})
        changing.insert(changing.end(), part.begin(), part.end());
    const std::vector<UInt8> low = SilentLayerII(24000, false, 30);
    struct Case {
        const char* name;
        const std::vector<UInt8>* stream;
        UInt32 claim;   // 0: as imported
        UInt32 rate;
        size_t samples;   // per channel, at that rate
    };
    const Case cases[] = {
        {"rate changes in the stream", &changing, 0, 24000, 20 * kFrameSamples + 20 * kFrameSamples / 2},
        {"24 kHz frames described as 48 kHz", &low, 48000, 48000, 30 * kFrameSamples * 2},
        {"24 kHz frames described as 8 kHz", &low, 8000, 8000, 30 * kFrameSamples / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Movie source = ImportStream(*c.stream);
        ASSERT_NE(source, nullptr);
        Movie movie = c.claim ? WithSoundClaim(source, UInt32(c.stream->size()), c.claim, 1) : source;
        const Delivered d = ReadSound(movie);
        ASSERT_EQ(d.open, noErr);
        EXPECT_EQ(d.rate, UnsignedFixed(c.rate << 16));
        EXPECT_EQ(d.channels, 1);
        // The resampler's delay may cost a sample at each change of rate.
        EXPECT_NEAR(double(d.samples), double(c.samples), 4.0);
        EXPECT_LE(d.largestCall, SInt32(c.rate / 2));
        EXPECT_TRUE(d.silent);
        if (movie != source)
            DisposeMovie(movie);
        DisposeMovie(source);
    }
}

// A stream that goes from stereo to mono and back, silent: each layout is converted as its own and every
// frame's time is delivered.
TEST_F(MPEGSoundRateTest, FramesOfAnotherLayoutAreConvertedAsTheirOwn)
{
    std::vector<UInt8> stream = SilentLayerII(48000, true, 10);
    for (const auto& part : {SilentLayerII(48000, false, 10), SilentLayerII(48000, true, 10)})
        stream.insert(stream.end(), part.begin(), part.end());
    Movie movie = ImportStream(stream);
    ASSERT_NE(movie, nullptr);
    const Delivered d = ReadSound(movie);
    ASSERT_EQ(d.open, noErr);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.samples, 30 * kFrameSamples);
    EXPECT_TRUE(d.silent);
    DisposeMovie(movie);
}

// Frames of another channel count than the description's are mixed to it, so that the sound after them
// keeps its time: stereo is mixed down to mono, mono goes to both channels of stereo (-3 dB each, as
// libswresample's matrix puts the centre into the front pair).
TEST_F(MPEGSoundRateTest, FramesOfAnotherChannelCountAreMixedToTheDescriptions)
{
    constexpr double kPeak = 8000, kTone = kPeak / M_SQRT2;   // the tone's level
    struct Part {
        int channels, frames;
        double left, right;   // the tone's peak in each
        double level[2];      // of each delivered channel, in kTone
    };
    struct Case {
        const char* name;
        std::vector<Part> parts;
        UInt16 claim;   // 0: as imported
    };
    const Case cases[] = {
        {"stereo, mono, stereo",
         {{2, 10, kPeak, 0, {1, 0}}, {1, 10, kPeak, 0, {M_SQRT1_2, M_SQRT1_2}}, {2, 10, kPeak, 0, {1, 0}}},
         0},
        {"mono, stereo, mono", {{1, 10, kPeak, 0, {1}}, {2, 10, kPeak, kPeak, {1}}, {1, 10, kPeak, 0, {1}}}, 0},
        {"mono frames in a stereo description", {{1, 30, kPeak, 0, {M_SQRT1_2, M_SQRT1_2}}}, 2},
        {"stereo frames in a mono description", {{2, 30, 0, kPeak, {0.5}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UInt8> stream;
        size_t frames = 0;
        std::vector<Stretch> stretches;
        for (const Part& p : c.parts) {
            const std::vector<UInt8> part = LayerIITone(p.channels, p.frames, p.left, p.right);
            stream.insert(stream.end(), part.begin(), part.end());
            frames += size_t(p.frames);
            stretches.push_back({size_t(p.frames) * kFrameSamples, p.level});
        }
        Movie source = ImportStream(stream);
        ASSERT_NE(source, nullptr);
        Movie movie = c.claim ? WithSoundClaim(source, UInt32(stream.size()), 48000, c.claim) : source;
        const Delivered d = ReadSound(movie);
        ASSERT_EQ(d.open, noErr);
        const int channels = c.claim ? c.claim : c.parts.front().channels;
        ASSERT_EQ(d.channels, channels);
        EXPECT_NEAR(double(d.samples), double(frames * kFrameSamples), 4.0);
        ExpectLevels(d, stretches, kFrameSamples, kTone);
        if (movie != source)
            DisposeMovie(movie);
        DisposeMovie(source);
    }
}

// AC-3 that changes layout in a program stream, as a broadcast does between a programme and its advert
// break: a stereo part of a 5.1 track goes to the front pair, a 5.1 part of a stereo track is mixed down
// (its centre into both channels at -3 dB, the matrix scaled by 1 + 2 * -3 dB so that no sum can clip).
TEST_F(MPEGSoundRateTest, AC3LayoutChangesAreMixedToTheDescriptions)
{
    constexpr size_t kAC3Samples = 1536;
    constexpr double kPeak = 8000, kTone = kPeak / M_SQRT2;
    const double centreDown = M_SQRT1_2 / (1 + 2 * M_SQRT1_2);
    struct Case {
        const char* name;
        std::vector<AC3Part> parts;
    };
    const Case cases[] = {
        {"5.1, stereo, 5.1", {{6, 8, 2, {0, 0, 1}}, {2, 8, 0, {1}}, {6, 8, 2, {0, 0, 1}}}},
        {"stereo, 5.1, stereo", {{2, 8, 1, {0, 1}}, {6, 8, 2, {centreDown, centreDown}}, {2, 8, 1, {0, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> frames;
        const std::vector<UInt8> stream = AC3ProgramStream(c.parts, kPeak, &frames);
        ASSERT_EQ(frames.size(), c.parts.size());
        Movie movie = ImportStream(stream, "advert.vob");
        ASSERT_NE(movie, nullptr);
        const Delivered d = ReadSound(movie);
        ASSERT_EQ(d.open, noErr);
        ASSERT_EQ(d.channels, c.parts.front().channels);
        std::vector<Stretch> stretches;
        size_t total = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            stretches.push_back({frames[i] * kAC3Samples, c.parts[i].level});
            total += frames[i] * kAC3Samples;
        }
        EXPECT_NEAR(double(d.samples), double(total), 4.0);
        ExpectLevels(d, stretches, kAC3Samples, kTone);
        DisposeMovie(movie);
    }
}

}   // namespace
