/*
 * Runs ffmpeg and ffprobe through the shell and hands their files and text to the tests. One
 * scratch folder, created on first use, is shared by the functions that build paths and make
 * streams, and is removed at normal program exit. A failed run shows up as an empty path or as
 * missing text, so callers check results before using them.
 */
#include "FfmpegFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace mpegpstest {
namespace {

struct Scratch {
    std::string folder;
    Scratch()
    {
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer. On failure folder stays empty, and Make then returns an empty path without
        // starting ffmpeg.
        std::string tmpl = std::string(KINOPORT_BINARY_DIR) + "/mpegps-fixtures-XXXXXX";
        if (mkdtemp(tmpl.data()))
            folder = tmpl;
    }
    ~Scratch()
    {
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
    }
};

Scratch& GetScratch()
{
    static Scratch s;
    return s;
}

}  // namespace

bool HaveTool(const char* tool)
{
    return std::system((std::string(tool) + " -hide_banner -version >/dev/null 2>&1").c_str()) == 0;
}

std::string ScratchPath(const std::string& name) { return GetScratch().folder + "/" + name; }

std::string Make(const std::string& name, const std::string& arguments)
{
    if (GetScratch().folder.empty())
        return "";
    const std::string path = ScratchPath(name);
    const std::string command = "ffmpeg -hide_banner -loglevel error -y " + arguments + " '" + path + "'";
    return std::system(command.c_str()) == 0 ? path : "";
}

std::string Run(const std::string& command)
{
    // Collects standard output only; a command that wants its error text must redirect it. The
    // exit status is dropped.
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::map<std::string, std::string> ProbeStream(const std::string& path, const std::string& selector)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(Run("ffprobe -v error -select_streams " + selector +
                                 ":0 -show_streams -of default=noprint_wrappers=1 '" + path + "'"));
    // Splits at the first equals sign, so a value may contain more of them. A repeated key keeps
    // its first value.
    for (std::string line; std::getline(lines, line);)
        if (size_t eq = line.find('='); eq != std::string::npos && !values.count(line.substr(0, eq)))
            values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

}  // namespace mpegpstest
