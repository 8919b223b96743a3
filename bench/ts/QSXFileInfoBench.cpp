// The stream prober's scan against ffprobe -show_streams on a recording of about 512 MiB in three
// variants: as ffmpeg writes it; with our private table over null packets every 4 MiB; and as the second
// with one more listed audio PID whose packets never probe. Wall time with a warm and a cold cache, bytes
// read (rchar), and whether both found the same streams.
#include "ts/prober/QSXFileInfo.h"

#include "bench/BenchRatioReporter.h"
#include "ts/testing/TSPacketiser.h"
#include "ts/testing/TSSectionBuilder.h"

#include <MacTypes.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// Times an in-process stream scan against a spawned ffprobe on the same three files and checks
// that both report the same streams. main has a shell script make the plain recording, derives the
// other two files with WriteVariant, and reuses those two when they are already readable. Each
// side leaves its latest result behind: the scan in a QSXScanResult, ffprobe in a JSON file that
// its next run overwrites. Both are reduced to a StreamSet, so the order of streams does not
// matter. Bytes come from the rchar counter in /proc, taken as a difference for this process and
// as a total less a baseline for ffprobe.
extern char** environ;

namespace {

using StreamSet = std::set<std::tuple<int, uint32_t, int, int>>;   // PID, fourcc, width or channels, height or rate

// rchar counts the bytes that read calls returned, from the page cache or from disk alike, so a
// warm and a cold run are comparable. Gives -1 when the counter cannot be read.
int64_t RCharOf(const std::string& ioPath)
{
    char text[1024] = {};
    const int fd = open(ioPath.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    // One byte less than the zeroed buffer, so that strstr finds a terminator.
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    const char* at = n > 0 ? std::strstr(text, "rchar:") : nullptr;
    return at ? std::strtoll(at + 6, nullptr, 10) : -1;
}

std::vector<uint8_t> Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Each entry takes 12 bytes after the two leading ones: kind, PID and language as big-endian
// 32-bit words, with "eng" packed as 0x00656E67. Three entries make a list of 38 bytes. An MPEG
// descriptor has a single length byte, so 21 entries are the most that fit.
std::vector<uint8_t> PrivateTable(const std::vector<std::tuple<uint32_t, uint32_t, const char*>>& entries)
{
    auto b = TSSectionBuilder::Long(0xFE, 1);
    b.Bytes({'Q', 'u', 'i', 'l'}).Field(16, 1).BeginLoop();
    std::vector<uint8_t> list = {4, uint8_t(entries.size())};
    for (const auto& [kind, pid, language] : entries) {
        const uint32_t code = uint32_t(uint8_t(language[0])) << 16 | uint32_t(uint8_t(language[1])) << 8 | uint8_t(language[2]);
        for (const auto& part : {Be32(kind), Be32(pid), Be32(code)})
            list.insert(list.end(), part.begin(), part.end());
    }
    b.Descriptor(0xFE, list);
    b.EndLoop();
    return b.Build();
}

// Copies the recording, writing the table's packets over null packets once every 4 MiB and, with junkPID,
// packets of that PID whose payload never probes over every 40th of the other null packets.
bool WriteVariant(const std::string& from, const std::string& to, const std::vector<uint8_t>& section, int junkPID)
{
    FILE* in = std::fopen(from.c_str(), "rb");
    FILE* out = std::fopen((to + ".part").c_str(), "wb");
    if (!in || !out) {
        if (in)
            std::fclose(in);
        if (out)
            std::fclose(out);
        return false;
    }
    TSPacketiser packetiser(0x1FFE);
    const std::vector<uint8_t> table = packetiser.Packetise(section);
    const size_t tablePackets = table.size() / 188;
    std::vector<uint8_t> packet(188);
    int64_t at = 0, nextTable = 0;
    // tableIndex equal to tablePackets means that no table is being written. With nextTable at 0,
    // the first null packet starts the first table.
    size_t tableIndex = tablePackets, nulls = 0;
    uint8_t junkContinuity = 0;
    // Packets are replaced and not inserted, so every variant keeps the packet offsets of the
    // recording. A trailing partial packet is dropped.
    while (std::fread(packet.data(), 1, 188, in) == 188) {
        // A null packet has PID 0x1FFF. The mask removes the three flag bits that share the byte
        // with the PID's top five bits.
        const bool null = packet[0] == 0x47 && (packet[1] & 0x1F) == 0x1F && packet[2] == 0xFF;
        if (null) {
            // A new table waits until the previous one is complete, even if its packets were
            // spread over distant null packets. The 4 MiB count from the offset where the last
            // table started.
            if (tableIndex == tablePackets && at >= nextTable) {
                tableIndex = 0;
                nextTable = at + (4 << 20);
            }
            if (tableIndex < tablePackets) {
                std::memcpy(packet.data(), table.data() + tableIndex * 188, 188);
                tableIndex++;
            } else if (junkPID >= 0 && ++nulls % 40 == 0) {
                std::memset(packet.data(), 0x11, 188);
                packet[0] = 0x47;
                // PID 0x103 becomes the bytes 0x01 and 0x03, with the unit start flag clear. In
                // the next byte 0x10 says payload only, and the low four bits count 0 to 15 and
                // wrap, so the packets form a continuous stream.
                packet[1] = uint8_t(junkPID >> 8);
                packet[2] = uint8_t(junkPID);
                packet[3] = uint8_t(0x10 | (junkContinuity++ & 0x0F));
            }
        }
        std::fwrite(packet.data(), 1, 188, out);
        at += 188;
    }
    std::fclose(in);
    const bool ok = std::fclose(out) == 0;
    // The final name appears only through this rename. An interrupted run leaves just the .part
    // file, and the access check in main then has the variant written again.
    return ok && std::rename((to + ".part").c_str(), to.c_str()) == 0;
}

void DropCache(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        // POSIX_FADV_DONTNEED does not drop dirty pages, so a file just written has to reach the
        // disk first. The length 0 below means up to the end of the file.
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

StreamSet Ours(const QSXScanResult& r)
{
    StreamSet s;
    for (int i = 0; i < r.videoCount; i++)
        s.emplace(r.video[i].PID, r.video[i].fourcc, r.video[i].width, r.video[i].height);
    for (int i = 0; i < r.audioCount; i++)
        s.emplace(r.audio[i].PID, r.audio[i].fourcc, r.audio[i].channels, r.audio[i].sampleRate);
    return s;
}

// An unlisted codec gives 0 and its stream still enters the set, so it shows up as a difference
// unless the scan reports 0 as well.
uint32_t FourCCOf(const std::string& codec)
{
    if (codec == "h264") return FourCC("h264");
    if (codec == "ac3") return FourCC("ac-3");
    if (codec == "eac3") return FourCC("ec-3");
    if (codec == "mpeg2video") return FourCC("mpv ");
    if (codec == "mp2") return FourCC("mpa ");
    if (codec == "aac") return FourCC("aac ");
    return 0;
}

// The value after "key": in one stream's JSON text ("" when absent); strings without their quotes.
std::string JSONValue(const std::string& text, const std::string& key)
{
    // The opening quote in the pattern keeps "id" from matching the end of a longer key. The first
    // match wins.
    const size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "";
    size_t v = at + key.size() + 3;
    while (v < text.size() && text[v] == ' ')
        v++;
    if (v < text.size() && text[v] == '"') {
        const size_t end = text.find('"', v + 1);
        return text.substr(v + 1, end - v - 1);
    }
    size_t end = v;
    while (end < text.size() && text[end] != ',' && text[end] != '\n' && text[end] != '}')
        end++;
    return text.substr(v, end - v);
}

// Cuts the text at each "index" key, so a stream's fields are those between its own key and the
// next one. An id such as "0x100" is parsed with base 0 and becomes 256. Streams other than video
// and audio are left out.
StreamSet FromFFProbe(const std::string& json)
{
    StreamSet s;
    for (size_t at = json.find("\"index\":"); at != std::string::npos;) {
        const size_t next = json.find("\"index\":", at + 1);
        const std::string stream = json.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const std::string type = JSONValue(stream, "codec_type");
        const int pid = int(std::strtol(JSONValue(stream, "id").c_str(), nullptr, 0));
        const uint32_t fourcc = FourCCOf(JSONValue(stream, "codec_name"));
        if (type == "video")
            s.emplace(pid, fourcc, std::atoi(JSONValue(stream, "width").c_str()), std::atoi(JSONValue(stream, "height").c_str()));
        else if (type == "audio")
            s.emplace(pid, fourcc, std::atoi(JSONValue(stream, "channels").c_str()),
                      std::atoi(JSONValue(stream, "sample_rate").c_str()));
        at = next;
    }
    return s;
}

// Runs ffprobe with the arguments, its output into outputPath; the rchar of the child read after it exits
// and before it is reaped, or -1.
int64_t RunFFProbe(const std::vector<std::string>& arguments, const std::string& outputPath)
{
    std::vector<char*> argv;
    std::vector<std::string> all = {"ffprobe"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // argv points into the strings of all, which must not change from here until the spawn.
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "ffprobe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error)
        return -1;
    siginfo_t info{};
    int64_t rchar = -1;
    // WNOWAIT leaves the exited child as a zombie, which keeps its /proc entry with the final
    // counters until waitpid below reaps it.
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) == 0)
        rchar = RCharOf("/proc/" + std::to_string(pid) + "/io");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? rchar : -1;
}

std::string ReadText(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

struct Variant {
    const char* name;
    std::string path;
};

}   // namespace

int main(int argc, char** argv)
{
    // An empty first argument selects the default folder, so the number of rounds can be given
    // alone. A round count that is not a number parses as 0 and is raised to 1.
    const std::string folder = argc > 1 && argv[1][0] ? argv[1] : KINOPORT_BENCH_RECORDING_DIR;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const std::string plain = folder + "/plain.ts";
    if (std::system(("sh '" KINOPORT_BENCH_SOURCE_DIR "/make_recording.sh' '" + plain + "'").c_str()) != 0) {
        std::fprintf(stderr, "could not make the recording %s\n", plain.c_str());
        return 1;
    }
    const auto table = PrivateTable({{13, 0x100, "und"}, {6, 0x101, "eng"}, {6, 0x102, "deu"}});
    // The extra PID 0x103 is the one WriteVariant gets as junkPID below, so it is both listed and
    // present in the stream.
    const auto tableExtra = PrivateTable({{13, 0x100, "und"}, {6, 0x101, "eng"}, {6, 0x102, "deu"}, {6, 0x103, "fra"}});
    const std::vector<Variant> variants = {
        {"as written", plain}, {"private table", folder + "/table.ts"}, {"table, unprobed PID", folder + "/extra.ts"}};
    // Existing variants are kept as they are. After a change to the tables or to WriteVariant,
    // delete them or the old content is measured.
    if ((access(variants[1].path.c_str(), R_OK) != 0 && !WriteVariant(plain, variants[1].path, table, -1)) ||
        (access(variants[2].path.c_str(), R_OK) != 0 && !WriteVariant(plain, variants[2].path, tableExtra, 0x103))) {
        std::fprintf(stderr, "could not write the variants\n");
        return 1;
    }
    const std::string output = folder + "/ffprobe.json";
    // What ffprobe reads merely to start, subtracted from each of its runs below. If ffprobe
    // cannot run, both values are -1 and the difference is 0.
    const int64_t versionBytes = RunFFProbe({"-version"}, output);

    for (const Variant& v : variants) {
        QSXScanResult result{};
        int64_t ourBytes = 0, theirBytes = 0;
        const auto ours = [&] {
            const int64_t before = RCharOf("/proc/self/io");
            QSXFileInfo info(TFSSpec(v.path.c_str()));
            info.Scan(result, -1);
            ourBytes = RCharOf("/proc/self/io") - before;
        };
        const auto theirs = [&] {
            theirBytes = RunFFProbe({"-v", "error", "-show_streams", "-of", "json", v.path}, output) - versionBytes;
        };
        ours();
        theirs();   // warms the cache
        const std::vector<double> warm = BenchAlternate(ours, theirs, rounds);
        // Two failed runs would both give an empty set and compare equal, hence the second
        // condition.
        const bool same = Ours(result) == FromFFProbe(ReadText(output)) && !Ours(result).empty();
        const double byteRatio = theirBytes > 0 ? double(ourBytes) / double(theirBytes) : 0;

        std::vector<double> cold;
        for (int r = 0; r < rounds; r++) {
            double o, t;
            // The order swaps each round so that drift favours neither side. The cache is dropped
            // before both runs, because the first would otherwise warm it for the second.
            if (r % 2) {
                DropCache(v.path);
                o = BenchSeconds(ours);
                DropCache(v.path);
                t = BenchSeconds(theirs);
            } else {
                DropCache(v.path);
                t = BenchSeconds(theirs);
                DropCache(v.path);
                o = BenchSeconds(ours);
            }
            if (o > 0 && t > 0)
                cold.push_back(o / t);
        }
        char extra[160];
        std::snprintf(extra, sizeof extra, "bytes read %lld/%lld = %.2f, same streams: %s", (long long)ourBytes,
                      (long long)theirBytes, byteRatio, same ? "yes" : "NO");
        BenchPrintRatios(std::string(v.name) + ", warm cache", warm, extra);
        BenchPrintRatios(std::string(v.name) + ", cold cache", cold);
    }
    return 0;
}
