#pragma once
// Checks of a saved reference movie against its source file through ffprobe and ffmpeg's framemd5 (the
// movie's alias data references are followed with -enable_drefs). Header-only so the FLV tests reuse it.

#include "MediaFixtures.h"

#include <gtest/gtest.h>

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

}  // namespace reftest
