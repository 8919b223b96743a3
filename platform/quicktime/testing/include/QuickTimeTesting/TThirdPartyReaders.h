#pragma once
// Third-party readers as oracles of the movie files the layer writes and reads: ffprobe and ffmpeg,
// mediainfo and AtomicParsley run as programs, their JSON or text parsed here, and small fixtures made
// by ffmpeg from lavfi sources. For test programs only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A parsed JSON value (objects keep their keys sorted; numbers keep their text).
struct TJsonValue {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    std::string text;   // strings, numbers ("1.5"), booleans ("true"/"false")
    std::vector<TJsonValue> items;
    std::map<std::string, TJsonValue> members;

    /// The member of an object (a null value when absent).
    const TJsonValue& operator[](const std::string& key) const;
    /// A number or a numeric string as an integer (fallback when it is neither).
    long long Int(long long fallback = -1) const;
    bool Has(const std::string& key) const { return members.count(key) != 0; }
};

/// Parses JSON text; false on malformed text.
bool ParseJson(const std::string& text, TJsonValue* out);

/// Whether a program runs (`name -version` or `--version` answers).
bool HaveProgram(const std::string& name);
/// Runs a shell command and returns its standard output; *status gets the exit status.
std::string RunCapture(const std::string& command, int* status = nullptr);
/// A path quoted for the shell.
std::string ShellQuote(const std::string& s);

struct TProbeOptions {
    bool countFrames = false;
    bool followReferences = false;   // -enable_drefs 1 -use_absolute_path 1
    bool ignoreEditList = false;
    bool chapters = false;
};
/// `ffprobe -v error -print_format json -show_streams -show_packets -show_format` of a file.
bool FFprobe(const std::string& path, const TProbeOptions& options, TJsonValue* out);
/// `mediainfo --Output=JSON` of a file.
bool MediaInfo(const std::string& path, TJsonValue* out);

struct TAtomLine {
    int depth;
    std::string type;
    long long offset, size;
};
/// The atom tree `AtomicParsley FILE -T` prints, in file order.
std::vector<TAtomLine> AtomicParsleyTree(const std::string& path);

/// The packet lines of `ffmpeg -i FILE -map 0 -c copy -f framemd5 -` (comment lines dropped).
std::vector<std::string> FrameMD5(const std::string& path, bool followReferences = false);

/// Makes a fixture with `ffmpeg -v error -y ARGS PATH` unless it exists already and ffprobe reads it (probed
/// once per process while the file stays as it was); false when ffmpeg fails or ffprobe cannot read what
/// it wrote.
bool MakeFixture(const std::string& path, const std::string& args);
/// The folder for generated fixtures in the build tree (created).
std::string FixtureFolder();
/// Remuxes source into path with `mkvmerge -q -o PATH SOURCE` unless path exists already; false when
/// mkvmerge fails.
bool MakeRemuxFixture(const std::string& path, const std::string& source);
/// The value of ffprobe's "n/d" (separator '/') or "n:d" text; 0 without a separator or for a zero d.
double FFprobeRatio(const std::string& text, char separator);

/// The first video stream's codec private data ("extradata") as ffprobe prints it; empty when it has none.
std::vector<uint8_t> FFprobeExtradata(const std::string& path);

/// The first sample-description entry of each track of a QuickTime or MP4 file, as the file stores it
/// (big-endian), with the track's handler subtype ('vide', 'soun' ...), in track order.
struct TFileSampleDescription {
    uint32_t handlerType = 0;
    std::vector<uint8_t> bytes;
};
std::vector<TFileSampleDescription> FileSampleDescriptions(const std::string& path);
