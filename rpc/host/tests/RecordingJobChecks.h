#pragma once
// What the recording job's end-to-end tests check of a run, against ffprobe, ffmpeg, mediainfo and
// AtomicParsley: the movie's information against the recording, the progress callbacks, the split
// parts against the unsplit flatten, the parent's own sound, and the finished MPEG-4 file.

#include "rpc/host/CRecordingJob.h"
#include "rpc/host/tests/EndToEndSupport.h"

#include <CoreFoundation/CFString.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace recjob {

struct Recording {
    const char* name;
    const char* audio;   // ffmpeg's audio options
    int seconds;
    bool ac3;
    int splitParts;
};

// testsrc2 pictures and on each channel a tone whose pitch swings slowly (200 to 1800 Hz and 500 to
// 2500 Hz, never repeating within a search window), so that no shift of the sound looks like itself and
// every part of it stays where the encoders keep it.
inline std::string MakeRecording(const Recording& r)
{
    const std::string path = FixtureFolder() + "/" + r.name + ".mpg";
    const std::string args = "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i "
                             "\"aevalsrc=0.3*sin(2*PI*1000*t+800/0.05*(1-cos(2*PI*0.05*t)))|"
                             "0.3*sin(2*PI*1500*t+1000/0.07*(1-cos(2*PI*0.07*t))):s=48000\" -t " +
                             std::to_string(r.seconds) + " -c:v mpeg2video -b:v 1500k -g 12 -bf 2 " + r.audio +
                             " -f vob";
    return MakeFixture(path, args) ? path : std::string();
}

/// The whole job on the recording: split as the case says beside an unsplit flatten, chapters and
/// captions every 30 s, metadata, and the own sound when asked.
inline CRecordingJobOptions FullJob(const Recording& r, const std::string& recording, const std::string& folder,
                                    double ownSoundSeconds, const char* title)
{
    CRecordingJobOptions o;
    o.recording = recording;
    o.folder = folder;
    o.keepAC3 = r.ac3;
    o.splitParts = r.splitParts;
    o.unsplitFlatten = true;
    o.ownSoundSeconds = ownSoundSeconds;
    o.markEvery = 30;
    o.title = title;
    o.show = "Kinoport";
    o.description = std::to_string(r.seconds) + " seconds of test pictures";
    return o;
}

inline double Ratio(const std::string& r)
{
    const size_t slash = r.find('/');
    return slash == std::string::npos ? std::atof(r.c_str())
                                      : std::atof(r.substr(0, slash).c_str()) / std::atof(r.substr(slash + 1).c_str());
}

inline const TJsonValue* Stream(const TJsonValue& probe, const char* type)
{
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == type)
            return &s;
    return nullptr;
}

/// Decoded stereo 16-bit samples at 48 kHz of the first sound stream.
inline std::vector<int16_t> DecodeSound(const std::string& path)
{
    const std::string pcm = RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) +
                                       " -map 0:a:0 -f s16le -ac 2 -ar 48000 - 2>/dev/null");
    std::vector<int16_t> out(pcm.size() / 2);
    std::memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

/// The lag (in frames, within ±range) at which `ours` best matches `reference` over a window of `frames`
/// frames from `from`, and the SNR there: ours[i + lag] against reference[i].
inline double BestLag(const std::vector<int16_t>& ours, const std::vector<int16_t>& reference, int64_t from,
                      int64_t frames, int range, int* lagOut)
{
    double best = -1000;
    for (int lag = -range; lag <= range; ++lag) {
        double signal = 0, noise = 0;
        for (int64_t i = from; i < from + frames; ++i) {
            const int64_t j = i + lag;
            if (j < 0 || size_t(j * 2 + 1) >= ours.size() || size_t(i * 2 + 1) >= reference.size())
                continue;
            for (int c = 0; c < 2; ++c) {
                const double ref = reference[size_t(i * 2 + c)], got = ours[size_t(j * 2 + c)];
                signal += ref * ref;
                noise += (got - ref) * (got - ref);
            }
        }
        const double snr = noise == 0 ? 99 : 10 * std::log10(signal / noise);
        if (snr > best) {
            best = snr;
            *lagOut = lag;
        }
    }
    return best;
}

/// In order, from 0 to the whole: open at 0, updates that never go back, close at the whole.
inline void ExpectProgressInOrder(const std::vector<CHostProgress::Call>& calls, const char* step)
{
    SCOPED_TRACE(step);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().message, 0);
    EXPECT_EQ(calls.front().percent, 0);
    EXPECT_EQ(calls.back().message, 2);
    EXPECT_EQ(calls.back().percent, 0x10000);
    int32_t last = 0;
    for (size_t i = 1; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].message, 1) << i;
        EXPECT_GE(calls[i].percent, last) << i;
        last = calls[i].percent;
    }
    EXPECT_GE(last, 0x10000 * 9 / 10);
}

inline std::string Utf8(const TCFString& s)
{
    char text[256] = {};
    if (s.Get())
        CFStringGetCString(s.Get(), text, sizeof text, kCFStringEncodingUTF8);
    return text;
}

/// The movie's information and the flatten and MPEG-4 outputs against the recording.
inline void CheckAgainstRecording(const std::string& recording, const CRecordingJobResult& r, bool ac3)
{
    using namespace RecordingJobInfo;
    TJsonValue source;
    ASSERT_TRUE(FFprobe(recording, {true}, &source));
    const TJsonValue* video = Stream(source, "video");
    const TJsonValue* audio = Stream(source, "audio");
    ASSERT_TRUE(video && audio);
    const double fps = Ratio((*video)["r_frame_rate"].text);
    ASSERT_GT(fps, 0);

    // The basic information is ffprobe's view of the recording.
    EXPECT_NEAR(RecordingJobInfoField<double>(r.info, kDuration), std::atof(source["format"]["duration"].text.c_str()),
                1 / fps);
    EXPECT_EQ(RecordingJobInfoField<int32_t>(r.info, kWidth), (*video)["width"].Int());
    EXPECT_EQ(RecordingJobInfoField<int32_t>(r.info, kHeight), (*video)["height"].Int());
    EXPECT_EQ(r.normalWidth, (*video)["width"].Int());
    EXPECT_EQ(r.normalHeight, (*video)["height"].Int());
    EXPECT_NEAR(RecordingJobInfoField<double>(r.info, kFrameRate), fps, 1e-6);
    EXPECT_NEAR(r.frameRate / 65536.0, fps, 1e-3);
    ASSERT_EQ(RecordingJobInfoField<int32_t>(r.info, kAudioCount), 1);
    EXPECT_EQ(RecordingJobInfoField<int32_t>(r.info, AudioRate(0)), (*audio)["sample_rate"].Int());
    EXPECT_EQ(RecordingJobInfoField<int32_t>(r.info, AudioChannels(0)), (*audio)["channels"].Int());

    ExpectProgressInOrder(r.mpeg4Progress, "mpeg4");
    ExpectProgressInOrder(r.flattenProgress, "flatten");

    // Every frame of the recording, decoded without a complaint; the codecs asked for.
    ASSERT_FALSE(r.mpeg4.empty());
    TJsonValue out;
    ASSERT_TRUE(FFprobe(r.mpeg4, {true}, &out));
    const TJsonValue* outVideo = Stream(out, "video");
    const TJsonValue* outAudio = Stream(out, "audio");
    ASSERT_TRUE(outVideo && outAudio);
    EXPECT_EQ((*outVideo)["codec_name"].text, "h264");
    EXPECT_EQ((*outAudio)["codec_name"].text, ac3 ? "ac3" : "aac");
    EXPECT_EQ((*outVideo)["nb_read_frames"].Int(), (*video)["nb_read_frames"].Int());
    EXPECT_EQ(Ratio((*outVideo)["r_frame_rate"].text), fps);
    int status = -1;
    EXPECT_EQ(RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(r.mpeg4) + " -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);

    // The decoded sound is ffmpeg's decode of the recording, sample for sample, in windows over the whole
    // length. Both start at 0 with the picture, so it lags ffmpeg's decode by as many samples as the
    // recording's first sound time stamp follows its first picture's (a sound that starts earlier is cut
    // there).
    EXPECT_EQ(std::atof((*outVideo)["start_time"].text.c_str()), 0.0);
    EXPECT_EQ(std::atof((*outAudio)["start_time"].text.c_str()), 0.0);
    EXPECT_EQ((*video)["time_base"].text, "1/90000");
    EXPECT_EQ((*audio)["time_base"].text, "1/90000");
    const int expectedLag = int(std::llround(double((*audio)["start_pts"].Int() - (*video)["start_pts"].Int()) *
                                             double((*audio)["sample_rate"].Int()) / 90000.0));
    const std::vector<int16_t> ours = DecodeSound(r.mpeg4), theirs = DecodeSound(recording);
    EXPECT_NEAR(double(ours.size()), double(theirs.size()), 2 * 2048.0);
    const int64_t frames = int64_t(theirs.size() / 2);
    for (const double at : {0.02, 0.5, 0.95}) {
        int lag = 99999;
        const double snr = BestLag(ours, theirs, int64_t(at * double(frames - 48000)), 48000, 2048, &lag);
        std::printf("recording's sound at %.2f: lag %d, %.1f dB\n", at, lag, snr);
        EXPECT_EQ(lag, expectedLag) << "at " << at << ", snr " << snr;
        EXPECT_GE(snr, 20.0) << "at " << at;
    }
}

/// The finished file's chapters, captions and metadata as ffprobe, ffmpeg, mediainfo and AtomicParsley
/// read them.
inline void CheckFinished(const CRecordingJobResult& r, const CRecordingJobOptions& o)
{
    ASSERT_FALSE(r.chapters.empty());
    ASSERT_FALSE(r.captions.empty());
    TJsonValue probe;
    TProbeOptions options;
    options.chapters = true;
    ASSERT_TRUE(FFprobe(r.mpeg4, options, &probe));
    EXPECT_EQ(probe["format"]["tags"]["title"].text, o.title);
    EXPECT_EQ(probe["format"]["tags"]["show"].text, o.show);
    EXPECT_EQ(probe["format"]["tags"]["description"].text, o.description);
    ASSERT_EQ(probe["chapters"].items.size(), r.chapters.size());
    for (size_t i = 0; i < r.chapters.size(); ++i) {
        SCOPED_TRACE(i);
        const TJsonValue& c = probe["chapters"].items[i];
        EXPECT_EQ(c["tags"]["title"].text, Utf8(r.chapters[i].title));
        EXPECT_NEAR(std::atof(c["start_time"].text.c_str()), double(r.chapters[i].start) / 90000, 0.002);
    }
    // Each caption shows its chapter's title from 1 s to 3 s after the chapter starts.
    const std::string srt =
        RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(r.mpeg4) + " -map 0:s:0 -f srt - 2>/dev/null");
    for (size_t i = 0; i + 1 < r.captions.size(); i += 2) {
        const int64_t ms = r.captions[i].time / 90;
        char at[64];
        std::snprintf(at, sizeof at, "%02d:%02d:%02d,%03d --> ", int(ms / 3600000), int(ms / 60000 % 60),
                      int(ms / 1000 % 60), int(ms % 1000));
        const size_t where = srt.find(at);
        ASSERT_NE(where, std::string::npos) << at << "\n" << srt;
        EXPECT_NE(srt.find(Utf8(r.chapters[i / 2].title), where), std::string::npos) << srt;
    }

    TJsonValue info;
    ASSERT_TRUE(MediaInfo(r.mpeg4, &info));
    int menus = 0, texts = 0;
    for (const TJsonValue& t : info["media"]["track"].items) {
        menus += t["@type"].text == "Menu";
        texts += t["@type"].text == "Text";
        if (t["@type"].text == "General") {
            EXPECT_EQ(t["Title"].text, o.title);
            EXPECT_EQ(t["Description"].text, o.description);
        }
    }
    EXPECT_EQ(menus, 1);
    EXPECT_GE(texts, 1);
    const std::string listing = RunCapture("AtomicParsley " + ShellQuote(r.mpeg4) + " -t 2>&1");
    EXPECT_NE(listing.find("\"\xC2\xA9nam\" contains: " + o.title), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"tvsh\" contains: " + o.show), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"desc\" contains: " + o.description), std::string::npos) << listing;

    const std::vector<TAtomLine> atoms = AtomicParsleyTree(r.mpeg4);
    int traks = 0, chap = 0;
    for (const TAtomLine& a : atoms) {
        traks += a.type == "trak";
        chap += a.type == "chap";
    }
    EXPECT_EQ(traks, 4);   // video, sound, chapters, captions
    EXPECT_EQ(chap, 1);
}

/// The parent's own sound decoded from its MPEG-4 file against what it supplied.
inline void CheckOwnSound(const CRecordingJobResult& r, double seconds)
{
    ASSERT_FALSE(r.ownSound.empty());
    ExpectProgressInOrder(r.ownSoundProgress, "sound");
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(r.ownSound, {true}, &probe));
    const TJsonValue* audio = Stream(probe, "audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ((*audio)["codec_name"].text, "aac");
    EXPECT_EQ((*audio)["sample_rate"].Int(), kRecordingJobSoundRate);
    EXPECT_EQ((*audio)["channels"].Int(), 2);
    EXPECT_NEAR(std::atof((*audio)["duration"].text.c_str()), seconds, 0.03);
    const std::vector<int16_t> ours = DecodeSound(r.ownSound);
    const int64_t frames = int64_t(seconds * kRecordingJobSoundRate);
    std::vector<int16_t> supplied(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            supplied[size_t(i * 2 + c)] = RecordingJobToneAt(i, c);
    EXPECT_NEAR(double(ours.size()), double(supplied.size()), 2 * 2048);
    // Windows at the start, the middle and the end.
    for (const double at : {0.05, 0.5, 0.9}) {
        int lag = 99999;
        const double snr = BestLag(ours, supplied, int64_t(at * double(frames - 48000)), 48000, 2048, &lag);
        std::printf("own sound at %.2f: lag %d, %.1f dB\n", at, lag, snr);
        EXPECT_EQ(lag, 0) << "at " << at << ", snr " << snr;
        EXPECT_GE(snr, 30.0) << "at " << at;
    }
}

inline void CheckSplit(const CRecordingJobResult& r, int parts)
{
    ASSERT_EQ(int(r.parts.size()), parts);
    ASSERT_FALSE(r.unsplit.empty());
    std::string joined;
    for (const std::string& p : r.parts) {
        const std::string bytes = ReadAll(p);
        EXPECT_FALSE(bytes.empty()) << p;
        joined += bytes;
    }
    const std::string whole = ReadAll(r.unsplit);
    EXPECT_GT(whole.size(), 100000u);
    EXPECT_TRUE(joined == whole) << joined.size() << " for " << whole.size();
}

}   // namespace recjob
