#pragma once
// What the chapter oracle tests share: ffmpeg fixtures, the chapters and captions third-party readers
// find, the original streams' frame hashes and the top-level layout by our own walk.

#include "qtutils/chapters/ChapterSamples.h"
#include "qtutils/chapters/tests/ChapterTestMovies.h"

#include "qtutils/moviefile/MovieFileWalk.h"

#include "foundation/CBigFile.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Files.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace chapters_test {

/// One 90 kHz tick, and the microsecond ffprobe prints to.
constexpr double kOneTick = 1.0 / 90000 + 1e-6;

struct ProbedChapter {
    double start, end;   // seconds
    std::string title;
};

/// The chapters `ffprobe -show_chapters` lists.
inline std::vector<ProbedChapter> ProbeChapters(const std::string& path)
{
    std::vector<ProbedChapter> out;
    TJsonValue probe;
    TProbeOptions options;
    options.chapters = true;
    if (!FFprobe(path, options, &probe))
        return out;
    for (const TJsonValue& c : probe["chapters"].items)
        out.push_back(
            {std::atof(c["start_time"].text.c_str()), std::atof(c["end_time"].text.c_str()), c["tags"]["title"].text});
    return out;
}

/// The first subtitle stream as SubRip text, through ffmpeg's caption decoder.
inline std::string CaptionsAsSrt(const std::string& path)
{
    return RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:s:0 -f srt - 2>/dev/null");
}

/// The frame hashes of the streams below `streams` (the original ones).
inline std::vector<std::string> OriginalFrames(const std::string& path, int streams)
{
    std::vector<std::string> out;
    const std::string command =
        "ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:v? -map 0:a? -c copy -f framemd5 - 2>/dev/null";
    std::istringstream in(RunCapture(command));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#' && std::atoi(line.c_str()) < streams)
            out.push_back(line);
    return out;
}

/// The codec names of the streams, in order.
inline std::vector<std::string> StreamCodecs(const std::string& path)
{
    std::vector<std::string> out;
    TJsonValue probe;
    if (FFprobe(path, {}, &probe))
        for (const TJsonValue& s : probe["streams"].items)
            out.push_back(s["codec_type"].text + ":" + s["codec_tag_string"].text);
    return out;
}

/// The top-level types by our walk; a file that does not tile fails the test.
inline std::vector<std::string> Layout(const std::string& path)
{
    CBigFile file(TFSSpec(path.c_str()), true);
    file.Open(fsRdPerm);
    std::vector<std::string> out;
    const SInt64 end = UQTUtils::WalkTopLevelAtoms(file, 0, file.GetSize(), [&](const UQTUtils::TopLevelAtom& a) {
        const char c[4] = {char(a.type >> 24), char(a.type >> 16), char(a.type >> 8), char(a.type)};
        out.emplace_back(c, 4);
        return true;
    });
    EXPECT_EQ(end, file.GetSize()) << path << " does not tile";
    return out;
}

inline std::string TempFolder() { return MakeTempFolder("/tmp/chapters-oracle-XXXXXX"); }

inline std::string CopyTo(const std::string& from, const std::string& folder, const std::string& name)
{
    const std::string to = folder + "/" + name;
    WriteFile(to, ReadFile(from));
    return to;
}

/// The fixture of that name in the fixture folder, made by ffmpeg with the arguments.
inline std::string Fixture(const std::string& name, const std::string& args)
{
    const std::string path = FixtureFolder() + "/" + name;
    return MakeFixture(path, args) ? path : std::string();
}

inline const char* kVideoAudio =
    "-f lavfi -i testsrc=duration=4:size=160x120:rate=25 -f lavfi -i sine=duration=4 -c:v libx264 -c:a aac";

inline ChapterMarkersSample Marker(SInt64 start, const char* title)
{
    ChapterMarkersSample m;
    m.start = start;
    m.title = TCFString(title);
    return m;
}

inline ClosedCaptionSample Caption(SInt64 time, Bytes bytes)
{
    ClosedCaptionSample c;
    c.time = time;
    c.bytes = std::move(bytes);
    return c;
}

/// Pop-on "HI": resume caption loading, the two letters, end of caption (odd parity, each pair twice).
inline Bytes PopOnHI() { return {0x94, 0x20, 0x94, 0x20, 0xC8, 0x49, 0x94, 0x2F, 0x94, 0x2F}; }
/// Erase displayed memory.
inline Bytes EraseDisplayed() { return {0x94, 0x2C, 0x94, 0x2C}; }

}   // namespace chapters_test
