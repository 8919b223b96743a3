#pragma once
// Checks of a saved reference movie against its source file through ffprobe and ffmpeg's framemd5 (the
// movie's alias data references are followed with -enable_drefs). Header-only so the FLV tests reuse it.

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace reftest {

inline std::string Drefs(bool reference) { return reference ? " -enable_drefs 1 -use_absolute_path 1" : ""; }

// Stream index to its fields (codec_type, codec_name, codec_tag_string, width, height, sample_rate, channels).
inline std::map<int, std::map<std::string, std::string>> Streams(const std::string& path, bool reference)
{
    std::map<int, std::map<std::string, std::string>> streams;
    std::istringstream lines(mediatest::RunCapture(
        "ffprobe -v error" + Drefs(reference) +
        " -show_entries stream=index,codec_type,codec_name,codec_tag_string,width,height,sample_rate,channels"
        " -of compact '" + path + "'"));
    static const std::regex kField(R"(\|([a-z_]+)=([^|]*))");
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> fields;
        for (std::sregex_iterator it(line.begin(), line.end(), kField), end; it != end; ++it)
            fields[(*it)[1]] = (*it)[2];
        if (fields.count("index"))
            streams[std::stoi(fields["index"])] = fields;
    }
    return streams;
}

// Per stream index, each packet's size and MD5 as ffmpeg copies them out.
inline std::map<int, std::vector<std::string>> Packets(const std::string& path, bool reference)
{
    std::map<int, std::vector<std::string>> packets;
    std::istringstream lines(mediatest::RunCapture("ffmpeg -v error -nostdin" + Drefs(reference) + " -i '" + path +
                                                   "' -map 0 -c copy -f framemd5 -"));
    static const std::regex kPacket(R"(^\s*(\d+),\s*-?\d+,\s*-?\d+,\s*\d+,\s*(\d+),\s*([0-9a-f]+))");
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, kPacket))
            packets[std::stoi(m[1])].push_back(std::string(m[2]) + " " + std::string(m[3]));
    }
    return packets;
}

// The stream of a type (first one) in a listing; -1 when none.
inline int StreamOfType(const std::map<int, std::map<std::string, std::string>>& streams, const std::string& type)
{
    for (const auto& [index, fields] : streams)
        if (fields.count("codec_type") && fields.at("codec_type") == type)
            return index;
    return -1;
}

// The movie lists the source's streams with their sizes, rates and channels; the codec where ffmpeg knows
// the movie's codec tag. The packets of the codecs named are the source's, the audio possibly cut at the end.
inline void ExpectSameStreamsAndPackets(const std::string& source, const std::string& movie,
                                        const std::set<std::string>& copiedCodecs)
{
    const auto original = Streams(source, false);
    const auto saved = Streams(movie, true);
    ASSERT_FALSE(original.empty());
    ASSERT_EQ(saved.size(), original.size());
    const auto sourcePackets = Packets(source, false);
    const auto moviePackets = copiedCodecs.empty() ? decltype(sourcePackets){} : Packets(movie, true);
    for (const char* type : {"video", "audio"}) {
        SCOPED_TRACE(type);
        const int a = StreamOfType(original, type), b = StreamOfType(saved, type);
        ASSERT_EQ(a < 0, b < 0);
        if (a < 0)
            continue;
        auto from = original.at(a), to = saved.at(b);
        for (const char* field : {"width", "height", "sample_rate", "channels"})
            EXPECT_EQ(to[field], from[field]) << field;
        if (to["codec_name"] != "unknown") {
            EXPECT_EQ(to["codec_name"], from["codec_name"]);
        }
        if (!copiedCodecs.count(from["codec_name"]))
            continue;
        const std::vector<std::string>& want = sourcePackets.at(a);
        const std::vector<std::string>& got = moviePackets.count(b) ? moviePackets.at(b) : std::vector<std::string>{};
        ASSERT_GT(want.size(), 10u);
        if (std::string(type) == "video") {
            ASSERT_EQ(got.size(), want.size());
        } else {
            ASSERT_GE(got.size() * 10, want.size() * 9) << "audio cut to the video by more than a tenth";
        }
        ASSERT_LE(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "packet " << i;
    }
}

// One stream as ffprobe reads it: time base, start and packets in the order it reads them.
struct TimedPacket {
    double pts = 0, duration = 0;   // seconds
    std::string data;               // size and MD5
};
struct TimedStream {
    std::string type;
    double tick = 0, start = 0;
    std::vector<TimedPacket> packets;
};

inline std::map<int, TimedStream> TimedStreams(const std::string& path, bool reference)
{
    std::map<int, TimedStream> streams;
    std::istringstream lines(mediatest::RunCapture(
        "ffprobe -v error" + Drefs(reference) +
        " -show_packets -show_streams -show_data_hash md5"
        " -show_entries packet=stream_index,pts,duration,size,data_hash:stream=index,codec_type,time_base,start_time"
        " -of compact '" + path + "'"));
    static const std::regex kField(R"(\|([a-z_]+)=([^|]*))");
    std::vector<std::pair<int, std::map<std::string, std::string>>> packets;
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> f;
        for (std::sregex_iterator it(line.begin(), line.end(), kField), end; it != end; ++it)
            f[(*it)[1]] = (*it)[2];
        if (line.rfind("packet|", 0) == 0 && f.count("stream_index")) {
            packets.push_back({std::stoi(f["stream_index"]), f});
        } else if (line.rfind("stream|", 0) == 0 && f.count("index")) {
            TimedStream& s = streams[std::stoi(f["index"])];
            s.type = f["codec_type"];
            const size_t slash = f["time_base"].find('/');
            if (slash != std::string::npos)
                s.tick = std::stod(f["time_base"].substr(0, slash)) / std::stod(f["time_base"].substr(slash + 1));
            s.start = f["start_time"] == "N/A" ? NAN : std::stod(f["start_time"]);
        }
    }
    for (auto& [index, f] : packets) {
        TimedStream& s = streams[index];
        TimedPacket p;
        p.pts = f["pts"] == "N/A" ? NAN : std::stod(f["pts"]) * s.tick;
        p.duration = f["duration"] == "N/A" ? 0 : std::stod(f["duration"]) * s.tick;
        p.data = f["size"] + " " + f["data_hash"];
        s.packets.push_back(p);
    }
    return streams;
}

inline const TimedStream* TimedStreamOfType(const std::map<int, TimedStream>& streams, const std::string& type)
{
    for (const auto& [index, s] : streams)
        if (s.type == type)
            return &s;
    return nullptr;
}

// The movie holds every packet of the source, in order, with its size and MD5, shown at the source's
// presentation time (within one tick of the coarser time base), and each stream starts where the
// source's does. Two departures are the reference movie's own: the first frame of a video that starts
// after 0 covers the time before it (it may be shown from 0 on), and sound past the video's end is cut a whole packet at a time (the packet the
// video ends in may stay: the cut is an edit in the movie's coarser time scale).
inline void ExpectSameTimes(const std::string& source, const std::string& movie)
{
    const auto original = TimedStreams(source, false);
    const auto saved = TimedStreams(movie, true);
    const TimedStream* sourceVideo = TimedStreamOfType(original, "video");
    double videoEnd = INFINITY;
    if (sourceVideo && !sourceVideo->packets.empty()) {
        videoEnd = -INFINITY;
        for (const TimedPacket& p : sourceVideo->packets)
            videoEnd = std::max(videoEnd, p.pts + p.duration);
    }
    for (const char* type : {"video", "audio"}) {
        SCOPED_TRACE(type);
        const TimedStream* from = TimedStreamOfType(original, type);
        const TimedStream* to = TimedStreamOfType(saved, type);
        ASSERT_EQ(from == nullptr, to == nullptr);
        if (!from)
            continue;
        ASSERT_FALSE(from->packets.empty());
        const double tick = std::max(from->tick, to->tick) * 1.001;
        const bool video = std::string(type) == "video";
        double firstShown = INFINITY;
        for (const TimedPacket& p : from->packets)
            firstShown = std::min(firstShown, p.pts);
        // The first frame of a late video covers the time before it: it may be shown from 0 on.
        const bool lateVideo = video && from->start > tick;
        if (lateVideo)
            EXPECT_TRUE(to->start >= -tick && to->start <= from->start + tick) << to->start;
        else
            EXPECT_NEAR(to->start, from->start, tick);
        size_t kept = 0;
        for (size_t i = 0; i < from->packets.size(); ++i) {
            const TimedPacket& want = from->packets[i];
            const double end = want.pts + want.duration;
            if (video || end <= videoEnd - tick) {
                ASSERT_LT(i, to->packets.size()) << "packet " << i << " at " << want.pts << " lost";
            } else if (want.pts >= videoEnd + tick) {
                EXPECT_GE(i, to->packets.size()) << "packet " << i << " at " << want.pts << " past the video kept";
                continue;
            } else if (i >= to->packets.size()) {
                continue;
            }
            const TimedPacket& got = to->packets[i];
            EXPECT_EQ(got.data, want.data) << "packet " << i;
            if (lateVideo && want.pts == firstShown && got.pts >= -tick && got.pts <= want.pts + tick)
                continue;
            EXPECT_NEAR(got.pts, want.pts, tick) << "packet " << i;
            ++kept;
        }
        EXPECT_LE(to->packets.size(), from->packets.size());
        EXPECT_GT(kept, 0u);
    }
}

}  // namespace reftest
