/*
 * Runs command-line tools through the shell to make media files for tests, and hands back their
 * bytes or printed text. A FixtureFolder owns one directory created by mkdtemp: Make has ffmpeg
 * write a file there, then loads it through ReadFile. If mkdtemp fails, mFolder stays empty, which
 * makes Make return no bytes and the destructor remove nothing.
 */
#include "MediaFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace mediatest {

bool HaveTool(const char* name)
{
    const std::string command = std::string(name) + " -hide_banner -version >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

FixtureFolder::FixtureFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kinoport-fixtures-XXXXXX").string();
    if (mkdtemp(pattern.data()))
        mFolder = pattern;
}

FixtureFolder::~FixtureFolder()
{
    if (!mFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
}

std::string FixtureFolder::Path(const std::string& name) const { return mFolder + "/" + name; }

std::vector<uint8_t> FixtureFolder::Make(const std::string& name, const std::string& arguments)
{
    if (mFolder.empty())
        return {};
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments + " '" + Path(name) + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    return ReadFile(Path(name));
}

std::string RunCapture(const std::string& command, bool errorStream)
{
    // Redirections apply left to right: 2>&1 first points standard error at the pipe, then
    // >/dev/null drops standard output alone. Swapped, both streams would be dropped.
    const std::string full = errorStream ? command + " 2>&1 >/dev/null" : command + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(full.c_str(), "r")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace mediatest
