#pragma once
// Decoded pictures and sound of an MPEG movie through the QuickTime exporter's data-source procedures,
// compared with ffmpeg's decode of the file the movie was made from.

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace importtest {

inline double BytePSNR(const UInt8* a, const UInt8* b, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Audio samples by which ffprobe's first audio time stamp follows its first video one.
inline SInt32 AudioLeadOf(const TJsonValue& video, const TJsonValue& audio)
{
    EXPECT_EQ(video["time_base"].text, "1/90000");
    EXPECT_EQ(audio["time_base"].text, "1/90000");
    const double ticks = double(audio["start_pts"].Int() - video["start_pts"].Int());
    return SInt32(std::llround(ticks * double(audio["sample_rate"].Int()) / 90000.0));
}

// The procedures selector 256 makes over a movie's first track of a type.
struct SourceProcs {
    TimeScale scale = 0;
    MovieExportGetPropertyUPP getProperty = nullptr;
    MovieExportGetDataUPP getData = nullptr;
    SRefCon refcon = nullptr;
    OSErr Open(ComponentInstance exporter, Movie movie, OSType trackType)
    {
        return OSErr(MovieExportNewGetDataAndPropertiesProcs(exporter, trackType, &scale, movie, nullptr, 0, 0,
                                                             &getProperty, &getData, &refcon));
    }
};

// Decoded video and sound through the QuickTime exporter's data-source procedures (selector 256):
// every picture once, in display order, as '2vuy' against ffmpeg's decode; PCM against ffmpeg's s16le,
// placed audioLead samples after the first picture (before it when negative), as the streams' first time
// stamps put it. *videoFrames, when given, gets the number of pictures delivered.
inline void ExpectDecodedSourcesMatch(Movie movie, const std::string& path, bool video, bool audio, UInt32 w, UInt32 h,
                                      size_t* videoFrames = nullptr, SInt32 audioLead = 0)
{
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(exporter, nullptr);
    if (video) {
        SourceProcs source;
        ASSERT_EQ(source.Open(exporter, movie, FourCC("vide")), noErr);
        const auto& [scale, getProperty, getData, refcon] = source;
        Fixed width = 0;
        EXPECT_EQ(getProperty(refcon, 1, FourCC("wdth"), &width), noErr);
        EXPECT_EQ(width, Fixed(w << 16));
        const std::string raw = RunCapture("ffmpeg -v error -i " + ShellQuote(path) +
                                           " -map 0:v:0 -vsync 0 -f rawvideo -pix_fmt uyvy422 -");
        const size_t frameBytes = size_t(w) * h * 2;
        size_t count = 0;
        double worst = 99;
        MovieExportGetDataParams params{};
        for (TimeValue at = 0;;) {
            params = {};
            params.recordSize = sizeof(params);
            params.requestedTime = at;
            const OSErr err = getData(refcon, &params);
            if (err == eofErr)
                break;
            ASSERT_EQ(err, noErr);
            ASSERT_EQ(params.descType, FourCC("2vuy"));
            ASSERT_EQ(size_t(params.dataSize), frameBytes);
            ASSERT_EQ(params.actualSampleCount, 1);
            if ((count + 1) * frameBytes <= raw.size())
                worst = std::min(worst,
                                 BytePSNR(reinterpret_cast<const UInt8*>(params.dataPtr),
                                          reinterpret_cast<const UInt8*>(raw.data()) + count * frameBytes, frameBytes));
            ++count;
            at = params.actualTime + params.durationPerSample;
        }
        if (videoFrames)
            *videoFrames = count;
        EXPECT_GT(count, 10u);
        EXPECT_EQ(count, raw.size() / frameBytes);
        EXPECT_GE(worst, 45.0);
        EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(exporter, getProperty, getData, refcon), noErr);
    }
    if (audio) {
        SourceProcs source;
        ASSERT_EQ(source.Open(exporter, movie, FourCC("soun")), noErr);
        const auto& [scale, getProperty, getData, refcon] = source;
        SInt16 channels = 0;
        EXPECT_EQ(getProperty(refcon, 1, FourCC("sscc"), &channels), noErr);
        const std::string raw = RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:a:0 -f s16le -");
        std::vector<SInt16> want(raw.size() / 2);
        std::memcpy(want.data(), raw.data(), want.size() * 2);
        ASSERT_FALSE(want.empty());
        const size_t shift = size_t(std::abs(audioLead)) * size_t(std::max<SInt16>(channels, 1));
        if (audioLead > 0)
            want.insert(want.begin(), shift, 0);
        else
            want.erase(want.begin(), want.begin() + std::ptrdiff_t(std::min(shift, want.size())));
        // Nothing is delivered past the media's end.
        Media media = GetTrackMedia(GetMovieIndTrack(movie, 1));
        const double mediaSeconds = double(GetMediaDuration(media)) / GetMediaTimeScale(media);
        want.resize(std::min(want.size(), size_t(std::llround(mediaSeconds * scale)) * size_t(channels)));
        std::vector<SInt16> got;
        for (TimeValue at = 0;;) {
            MovieExportGetDataParams params{};
            params.recordSize = sizeof(params);
            params.requestedTime = at;
            const OSErr err = getData(refcon, &params);
            if (err == eofErr)
                break;
            ASSERT_EQ(err, noErr);
            ASSERT_EQ(params.descType, FourCC("sowt"));
            ASSERT_EQ(params.dataSize, params.actualSampleCount * channels * 2);
            // About half a second per call.
            EXPECT_LE(params.actualSampleCount, scale / 2);
            const size_t old = got.size();
            got.resize(old + size_t(params.dataSize) / 2);
            std::memcpy(&got[old], params.dataPtr, size_t(params.dataSize));
            at = params.actualTime + params.actualSampleCount;
        }
        ASSERT_EQ(got.size(), want.size());
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
        EXPECT_LE(worst, 1);
        EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(exporter, getProperty, getData, refcon), noErr);
    }
    CloseComponent(exporter);
}

}   // namespace importtest
