#pragma once
// Streams made by ffmpeg at test set-up into a private scratch folder, and the oracle's answers about them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mpegpstest {

using Bytes = std::vector<uint8_t>;

bool HaveTool(const char* tool);
/// Runs ffmpeg with `arguments` writing `name` in the scratch folder; its path, or "" when ffmpeg failed.
std::string Make(const std::string& name, const std::string& arguments);
std::string ScratchPath(const std::string& name);
std::string Run(const std::string& command);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
/// ffprobe's "key=value" lines of the first stream of a kind ("a" or "v") of a file.
std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& selector);

}  // namespace mpegpstest

#define NEED_FFMPEG()                                   \
    if (!mpegpstest::HaveTool("ffmpeg") || !mpegpstest::HaveTool("ffprobe")) \
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
