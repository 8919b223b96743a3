#pragma once
// Test fixtures made at run time by ffmpeg from lavfi sources into a private temporary folder that is
// removed with the object. Shared by the parser folders' tests.

#include <cstdint>
#include <string>
#include <vector>

namespace mediatest {

// True when the named program (ffmpeg, ffprobe) runs.
bool HaveTool(const char* name);

class FixtureFolder {
public:
    FixtureFolder();
    ~FixtureFolder();
    FixtureFolder(const FixtureFolder&) = delete;
    FixtureFolder& operator=(const FixtureFolder&) = delete;

    // The path of a file named name inside the folder.
    std::string Path(const std::string& name) const;
    // Runs "ffmpeg -hide_banner -loglevel error -nostdin -y <arguments> <folder>/<name>"; the file's bytes,
    // empty when ffmpeg fails.
    std::vector<uint8_t> Make(const std::string& name, const std::string& arguments);

private:
    std::string mFolder;
};

// Runs a shell command; its standard output (or, with errorStream, its standard error) as text.
std::string RunCapture(const std::string& command, bool errorStream = false);
std::vector<uint8_t> ReadFile(const std::string& path);

}  // namespace mediatest
