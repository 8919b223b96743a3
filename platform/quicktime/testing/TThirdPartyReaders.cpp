// Third-party readers run as programs and their output parsed.

#include "QuickTimeTesting/TThirdPartyReaders.h"

#include <ByteOrder.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Recursive descent over a borrowed string. Every method reads at mAt and moves it past what it
// accepted, so after a failure the position and the output are of no further use. Numbers and
// booleans are kept as text and converted when asked for.
class CJsonParser {
public:
    explicit CJsonParser(const std::string& s) : mS(s) {}
    bool Parse(TJsonValue* out)
    {
        if (!Value(out, 0))
            return false;
        // Trailing space is allowed, but anything else after the value is an error: "{} x" is
        // refused.
        Space();
        return mAt == mS.size();
    }

private:
    void Space()
    {
        // The cast matters because isspace is undefined for negative char values, which bytes of
        // UTF-8 text can be.
        while (mAt < mS.size() && std::isspace(static_cast<unsigned char>(mS[mAt])))
            ++mAt;
    }
    // Moves on only after a full match, so a failed attempt leaves the position for the next one
    // to try.
    bool Literal(const char* word)
    {
        const std::string w(word);
        if (mS.compare(mAt, w.size(), w) != 0)
            return false;
        mAt += w.size();
        return true;
    }
    // Appends the unescaped text to out and leaves the position after the closing quote.
    bool String(std::string* out)
    {
        if (mAt >= mS.size() || mS[mAt] != '"')
            return false;
        ++mAt;
        while (mAt < mS.size() && mS[mAt] != '"') {
            char c = mS[mAt++];
            // The character after a backslash is consumed here, so an escaped quote does not end
            // the string.
            if (c == '\\' && mAt < mS.size()) {
                const char e = mS[mAt++];
                switch (e) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'u':
                    if (mAt + 4 > mS.size())
                        return false;
                    c = char(std::strtol(mS.substr(mAt, 4).c_str(), nullptr, 16) & 0x7F);
                    mAt += 4;
                    break;
                // Covers the quote, backslash and slash, which stand for themselves.
                default: c = e;
                }
            }
            out->push_back(c);
        }
        // The text ran out before a closing quote.
        if (mAt >= mS.size())
            return false;
        ++mAt;
        return true;
    }
    bool Value(TJsonValue* v, int depth)
    {
        // Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The
        // outermost value has depth 0 and depth 64 is still accepted.
        if (depth > 64)
            return false;
        Space();
        if (mAt >= mS.size())
            return false;
        const char c = mS[mAt];
        if (c == '{') {
            v->kind = TJsonValue::kObject;
            ++mAt;
            Space();
            // The empty object is handled apart because the loop below insists on a key. For the
            // same reason a comma before the closing brace is an error.
            if (mAt < mS.size() && mS[mAt] == '}')
                return ++mAt, true;
            for (;;) {
                Space();
                std::string key;
                if (!String(&key))
                    return false;
                Space();
                if (mAt >= mS.size() || mS[mAt++] != ':')
                    return false;
                if (!Value(&v->members[key], depth + 1))
                    return false;
                Space();
                if (mAt < mS.size() && mS[mAt] == ',') {
                    ++mAt;
                    continue;
                }
                return mAt < mS.size() && mS[mAt++] == '}';
            }
        }
        if (c == '[') {
            v->kind = TJsonValue::kArray;
            ++mAt;
            Space();
            if (mAt < mS.size() && mS[mAt] == ']')
                return ++mAt, true;
            for (;;) {
                // The element is created first and filled in place. The pointer stays valid
                // because the nested call adds to the element's own items, not to this list.
                v->items.emplace_back();
                if (!Value(&v->items.back(), depth + 1))
                    return false;
                Space();
                if (mAt < mS.size() && mS[mAt] == ',') {
                    ++mAt;
                    continue;
                }
                return mAt < mS.size() && mS[mAt++] == ']';
            }
        }
        if (c == '"') {
            v->kind = TJsonValue::kString;
            return String(&v->text);
        }
        if (Literal("true")) {
            v->kind = TJsonValue::kBool;
            v->text = "true";
            return true;
        }
        if (Literal("false")) {
            v->kind = TJsonValue::kBool;
            v->text = "false";
            return true;
        }
        // The kind is left as the value was constructed, so a null reads like a missing member.
        if (Literal("null"))
            return true;
        const size_t start = mAt;
        // Takes the whole run of characters that may occur in a number, without checking their
        // order; "1.5e-3" is kept as it stands for a later conversion.
        while (mAt < mS.size() && (std::isdigit(static_cast<unsigned char>(mS[mAt])) || mS[mAt] == '-' ||
                                   mS[mAt] == '+' || mS[mAt] == '.' || mS[mAt] == 'e' || mS[mAt] == 'E'))
            ++mAt;
        // No progress means the character starts no known value.
        if (mAt == start)
            return false;
        v->kind = TJsonValue::kNumber;
        v->text = mS.substr(start, mAt - start);
        return true;
    }

    // The string must outlive the parser, which ParseJson ensures by using it within one
    // expression.
    const std::string& mS;
    size_t mAt = 0;
};

}   // namespace

// A missing key, or a value that is not an object, gives a shared empty value. Lookups can
// therefore be chained, as in v["a"]["b"], without testing each step. The reference lasts as long
// as the object it was found in.
const TJsonValue& TJsonValue::operator[](const std::string& key) const
{
    static const TJsonValue none;
    const auto it = members.find(key);
    return it == members.end() ? none : it->second;
}

// Strings are accepted because readers often quote their numbers. Conversion stops at the first
// character that doesn't fit, so "24.5" gives 24, while "N/A" has no leading digits and gives the
// fallback.
long long TJsonValue::Int(long long fallback) const
{
    if ((kind != kNumber && kind != kString) || text.empty())
        return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    return end && end != text.c_str() ? v : fallback;
}

// The output is cleared first, so nothing from an earlier parse remains. When the result is false
// it may be partly filled.
bool ParseJson(const std::string& text, TJsonValue* out)
{
    *out = TJsonValue{};
    return CJsonParser(text).Parse(out);
}

// Inside single quotes the shell takes everything literally except the quote itself. That one is
// written by closing the quotes, adding an escaped quote and opening them again: it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the command through the shell and returns its standard output; error output is included
// only where the command redirects it. The status may be null. It is the exit code, 127 from the
// shell for a program not found, or -1 if the command could not be started or did not exit
// normally.
std::string RunCapture(const std::string& command, int* status)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    // Reads to the end before pclose, so a command with much output does not stall on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

bool HaveProgram(const std::string& name)
{
    int status = -1;
    // Programs differ in which spelling they accept, so the second is tried when the first fails.
    // A program that is not installed fails both.
    RunCapture(name + " -version >/dev/null 2>&1 || " + name + " --version >/dev/null 2>&1", &status);
    return status == 0;
}

// True means that ffprobe exited with 0 and its output parsed in full. A zero exit alone is not
// enough.
bool FFprobe(const std::string& path, const TProbeOptions& options, TJsonValue* out)
{
    std::string command = "ffprobe -v error -print_format json -show_streams -show_packets -show_format";
    // Counting makes ffprobe decode the streams, which is slow, so it is done on request.
    if (options.countFrames)
        command += " -count_frames";
    if (options.chapters)
        command += " -show_chapters";
    if (options.ignoreEditList)
        command += " -ignore_editlist 1";
    // Lets the demuxer open media kept in other files, including those named by absolute paths.
    if (options.followReferences)
        command += " -enable_drefs 1 -use_absolute_path 1";
    int status = -1;
    // Error text is dropped so that it cannot mix with the JSON.
    const std::string text = RunCapture(command + " " + ShellQuote(path) + " 2>/dev/null", &status);
    return status == 0 && ParseJson(text, out);
}

bool MediaInfo(const std::string& path, TJsonValue* out)
{
    int status = -1;
    const std::string text = RunCapture("mediainfo --Output=JSON " + ShellQuote(path) + " 2>/dev/null", &status);
    return status == 0 && ParseJson(text, out);
}

std::vector<TAtomLine> AtomicParsleyTree(const std::string& path)
{
    // Lines such as "     Atom mvhd @ 40 of size: 108, ends @ 148"; the indentation gives the depth.
    std::vector<TAtomLine> atoms;
    // The exit status is not looked at: a program that is missing or fails gives an empty list, or
    // the lines printed before it stopped.
    std::istringstream in(RunCapture("AtomicParsley " + ShellQuote(path) + " -T 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        // A byte order mark would push the first line three columns to the right and falsify its
        // depth.
        if (line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        const size_t atom = line.find("Atom ");
        const size_t at = line.find(" @ ");
        const size_t size = line.find("of size: ");
        // The last test keeps the type's length, at - atom - 5, from going below zero.
        if (atom == std::string::npos || at == std::string::npos || size == std::string::npos || at < atom + 5)
            continue;
        TAtomLine a;
        // The column of the word, not a count of levels. In the line above it is 5, the " @ " is
        // found at 14, and so the type is the four characters from column 10, "mvhd", with offset
        // 40 and size 108.
        a.depth = int(atom);
        a.type = line.substr(atom + 5, at - atom - 5);
        a.offset = std::atoll(line.c_str() + at + 3);
        a.size = std::atoll(line.c_str() + size + 9);
        atoms.push_back(a);
    }
    return atoms;
}

// Streams are copied, not decoded, so the hashes cover the packets as stored and two files match
// only if their compressed data does. Header lines starting with # are left out.
std::vector<std::string> FrameMD5(const std::string& path, bool followReferences)
{
    std::string command = "ffmpeg -v error";
    if (followReferences)
        command += " -enable_drefs 1 -use_absolute_path 1";
    command += " -i " + ShellQuote(path) + " -map 0 -c copy -f framemd5 - 2>/dev/null";
    std::vector<std::string> lines;
    std::istringstream in(RunCapture(command));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

std::string FixtureFolder()
{
    // An empty variable counts as unset, and the folder chosen at build time is used.
    const char* base = std::getenv("KINOPORT_FIXTURES");
    std::string dir = base && *base ? base : std::string(KINOPORT_QT_FIXTURE_DIR);
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

namespace {

// Raw sample or pixel data has no container for ffprobe to read back.
bool WritesRawData(const std::string& args)
{
    std::istringstream in(args);
    std::string word, format;
    // With several -f options the last one counts, as the format is overwritten each time.
    while (in >> word)
        if (word == "-f")
            in >> format;
    if (format == "rawvideo")
        return true;
    // Matches sample format names such as s16le, u8 or f32le: one of three letters, then a digit.
    // "flac" starts with f but fails on its second character.
    return format.size() >= 2 && std::strchr("suf", format[0]) != nullptr &&
           std::isdigit(static_cast<unsigned char>(format[1]));
}

// A file that can't be opened reads as empty, so a missing .args file does not match a fixture's
// non-empty arguments.
std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWhole(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the state is tested, so that an error while flushing the last bytes is
    // reported too.
    out.close();
    return bool(out);
}

// ffmpeg can exit 0 with a file cut short (a full disk drops the trailing 'moov'): such a file must not be kept.
bool ReadsBack(const std::string& path, const std::string& args)
{
    if (WritesRawData(args))
        return true;
    // Just the exit status counts; the format name is requested to keep the output short.
    int status = -1;
    RunCapture("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + ShellQuote(path) + " 2>&1", &status);
    return status == 0;
}

// Fixtures this process has made or read back, with the size and change time they had then: each is
// probed once per process, not on every call (a probe starts ffprobe). A file changed since is probed again.
struct CheckedFixtures {
    // Held for the lookups and updates, not while a probe runs, so a slow ffprobe does not block
    // other threads.
    std::mutex mutex;
    std::map<std::string, std::pair<off_t, struct timespec>> files;   // by path and arguments

    // The zero byte keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would
    // share a key.
    static std::string Key(const std::string& path, const std::string& args) { return path + '\0' + args; }
    // The change time is compared to the nanosecond, so a rewrite that keeps the size is still
    // noticed.
    bool Holds(const std::string& key, const struct stat& st)
    {
        std::lock_guard lock(mutex);
        auto it = files.find(key);
        return it != files.end() && it->second.first == st.st_size && it->second.second.tv_sec == st.st_ctim.tv_sec &&
               it->second.second.tv_nsec == st.st_ctim.tv_nsec;
    }
    void Note(const std::string& key, const std::string& path)
    {
        // If the file is gone nothing is noted, and the next request probes again.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return;
        std::lock_guard lock(mutex);
        files[key] = {st.st_size, st.st_ctim};
    }
};
CheckedFixtures& Checked()
{
    static CheckedFixtures* checked = new CheckedFixtures;   // fixtures may be asked for during exit
    return *checked;
}

}   // namespace

// Returns true when path holds a file made with these arguments that could be read back. The
// arguments go to the shell as they are, so whoever passes them has to quote what needs it. A
// failure to build leaves no temporary files behind.
bool MakeFixture(const std::string& path, const std::string& args)
{
    const std::string key = CheckedFixtures::Key(path, args);
    // The arguments a fixture was made with are kept beside it: a cached file made by other arguments
    // (a changed test, or two tests naming one file) is made again rather than used.
    const std::string argsPath = path + ".args";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0 && ReadWhole(argsPath) == args) {
        // The cheap answer comes first; ffprobe is started just when this process has not yet seen
        // the file in its present state.
        if (Checked().Holds(key, st))
            return true;
        if (ReadsBack(path, args)) {
            Checked().Note(key, path);
            return true;
        }
    }
    // Written under temporary names first (keeping the extension) and renamed over the old ones, so a
    // half-made file is never used and a reader of the old one keeps it.
    const size_t slash = path.find_last_of('/');
    // The same folder is used so that the rename stays within one file system, and the process id
    // keeps parallel test runs apart: "/f/a.mov" in process 12 is written as "/f/tmp12-a.mov".
    // Without a slash, npos + 1 wraps to 0, so the folder is empty and the whole path is the name.
    const std::string prefix = path.substr(0, slash + 1) + "tmp" + std::to_string(::getpid()) + "-";
    const std::string tmp = prefix + path.substr(slash + 1);
    const std::string tmpArgs = tmp + ".args";
    int status = -1;
    RunCapture("ffmpeg -nostdin -v error -y " + args + " " + ShellQuote(tmp) + " 2>&1", &status);
    // Checked in this order so the arguments are written just for a file that was made and read
    // back.
    if (status != 0 || !ReadsBack(tmp, args) || !WriteWhole(tmpArgs, args)) {
        std::remove(tmp.c_str());
        std::remove(tmpArgs.c_str());
        return false;
    }
    if (std::rename(tmpArgs.c_str(), argsPath.c_str()) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        std::remove(tmpArgs.c_str());
        return false;
    }
    // Noted after the rename, because renaming can alter the change time that Holds compares.
    Checked().Note(key, path);
    return true;
}

// Unlike MakeFixture, this keeps no record of how the file was made: any non-empty file at path is
// reused. After changing the source, delete the old result or use another name.
bool MakeRemuxFixture(const std::string& path, const std::string& source)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return true;
    // Written under a temporary name first, as MakeFixture does.
    const size_t slash = path.find_last_of('/');
    const std::string tmp =
        path.substr(0, slash + 1) + "tmp" + std::to_string(::getpid()) + "-" + path.substr(slash + 1);
    int status = -1;
    RunCapture("mkvmerge -q -o " + ShellQuote(tmp) + " " + ShellQuote(source) + " 2>&1", &status);
    // mkvmerge exits with 1 for mere warnings, and that is treated as a failure here too.
    if (status != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Reads fractions as ffprobe prints them: "30000/1001" with '/' gives about 29.97, and "16:9" with
// ':' about 1.78. A missing separator or a zero denominator, as in "0/0", gives 0.
double FFprobeRatio(const std::string& text, char separator)
{
    const size_t at = text.find(separator);
    if (at == std::string::npos)
        return 0;
    const double d = std::strtod(text.c_str() + at + 1, nullptr);
    return d ? std::strtod(text.c_str(), nullptr) / d : 0;
}

namespace {

// The payload ranges of the children of type under [at, end), each as [begin, end).
std::vector<std::pair<size_t, size_t>> Children(const std::vector<uint8_t>& f, size_t at, size_t end, uint32_t type)
{
    std::vector<std::pair<size_t, size_t>> found;
    // At least eight bytes must remain for a header, a 32-bit size and a type. An atom of size 16
    // at offset 100 has the payload [108, 116), and the next one starts at 116.
    while (at + 8 <= end) {
        uint64_t size = LoadBE32(&f[at]);
        size_t head = 8;
        // A size of 1 means that the real size follows the type in 64 bits. If there is no room
        // for it, size stays 1 and the check below ends the walk.
        if (size == 1 && at + 16 <= end) {
            size = uint64_t(LoadBE32(&f[at + 8])) << 32 | LoadBE32(&f[at + 12]);
            head = 16;
        } else if (size == 0) {
            // A size of 0 means that the atom runs to the end of its parent.
            size = end - at;
        }
        // Sizes include the header, so a smaller one is malformed, and zero progress would loop
        // for ever. Comparing with end - at, rather than adding to at, cannot overflow for huge
        // 64-bit sizes.
        if (size < head || size > end - at)
            break;
        if (LoadBE32(&f[at + 4]) == type)
            found.push_back({at + head, at + size_t(size)});
        at += size_t(size);
    }
    return found;
}

}   // namespace

// Walks moov, trak, mdia, minf, stbl and stsd, and returns the first sample description of each
// track with the track's media type. Tracks lacking a needed atom are left out, and an unreadable
// file gives an empty list.
std::vector<TFileSampleDescription> FileSampleDescriptions(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> f(std::istreambuf_iterator<char>(in), {});
    std::vector<TFileSampleDescription> out;
    auto one = [&](size_t at, size_t end, const char* type) {
        const auto c = Children(f, at, end, LoadBE32(reinterpret_cast<const uint8_t*>(type)));
        // A missing atom becomes the empty range [0, 0), which has no children either. The lookups
        // can thus run on to the end, with one check after them.
        return c.empty() ? std::pair<size_t, size_t>{0, 0} : c.front();
    };
    for (const auto& moov : Children(f, 0, f.size(), LoadBE32(reinterpret_cast<const uint8_t*>("moov"))))
        for (const auto& trak :
             Children(f, moov.first, moov.second, LoadBE32(reinterpret_cast<const uint8_t*>("trak")))) {
            const auto mdia = one(trak.first, trak.second, "mdia");
            // Taken from mdia directly, because minf can hold a second 'hdlr' that describes the
            // data handler, not the media.
            const auto hdlr = one(mdia.first, mdia.second, "hdlr");
            const auto minf = one(mdia.first, mdia.second, "minf");
            const auto stbl = one(minf.first, minf.second, "stbl");
            const auto stsd = one(stbl.first, stbl.second, "stsd");
            // Twelve bytes cover the fields read below: the media type at offset 8 of 'hdlr', and
            // the first entry's size at offset 8 of 'stsd'.
            if (hdlr.second < hdlr.first + 12 || stsd.second < stsd.first + 12)
                continue;
            // Skips the version and flags and the entry count, four bytes each.
            const size_t entry = stsd.first + 8;
            const uint32_t size = LoadBE32(&f[entry]);
            // The size counts its own field and the type, hence at least 8, and the entry must end
            // within 'stsd'.
            if (size < 8 || size > stsd.second - entry)
                continue;
            out.push_back({LoadBE32(&f[hdlr.first + 8]),
                           std::vector<uint8_t>(f.begin() + long(entry), f.begin() + long(entry + size))});
        }
    return out;
}

// Returns the codec configuration of the first video stream, taken from ffprobe's printed dump.
// The result is empty if there is none or ffprobe fails.
std::vector<uint8_t> FFprobeExtradata(const std::string& path)
{
    const std::string text = RunCapture("ffprobe -v error -select_streams v:0 -show_entries stream=extradata "
                                        "-show_data -of default=nw=1 " +
                                        ShellQuote(path) + " 2>/dev/null");
    // Hex dump lines: "00000000: 0164 000a ffe1 ...  text".
    std::vector<uint8_t> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Dump lines have an eight-digit offset before the colon; the other lines ffprobe prints
        // are passed over.
        if (line.size() < 10 || line.find(": ") != 8)
            continue;
        // Sixteen bytes take eight groups of four digits with seven spaces between, 39 characters,
        // and one more space follows. Stopping at 40 keeps the text column from being read as hex.
        const std::string hex = line.substr(10, 40);
        for (size_t i = 0; i + 1 < hex.size();) {
            if (hex[i] == ' ') {
                ++i;
                continue;
            }
            // Two digits make a byte, so "0164 000a" gives 01, 64, 00, 0a. On a short last line
            // the padding is skipped as spaces.
            out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}
