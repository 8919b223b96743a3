#pragma once
// Transport streams for the scan tests, written by hand: PES packets of elementary-stream bytes, sections,
// the private table and null packets, interleaved into one file in a private temporary folder.

#include "ts/testing/TSPacketiser.h"
#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace scantest {

inline std::vector<uint8_t> Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
constexpr uint32_t L3(const char (&s)[4]) { return uint32_t(uint8_t(s[0])) << 16 | uint32_t(uint8_t(s[1])) << 8 | uint8_t(s[2]); }

struct ListEntry {
    uint32_t kind;
    uint32_t pid;
    uint32_t language;   // three ISO 639-2 letters, 0 for none
};

// The private table listing entries (with their languages), padded by an unknown descriptor of padding
// bytes so that it spans more packets.
inline std::vector<uint8_t> PrivateTable(const std::vector<ListEntry>& entries, int padding = 0,
                                         uint32_t contentFlags = 0)
{
    auto b = TSSectionBuilder::Long(0xFE, 1);
    b.Bytes({'Q', 'u', 'i', 'l'}).Field(16, 0x1234).BeginLoop();
    std::vector<uint8_t> list = {4, uint8_t(entries.size())};
    for (const ListEntry& e : entries)
        for (const auto& part : {Be32(e.kind), Be32(e.pid), Be32(e.language)})
            list.insert(list.end(), part.begin(), part.end());
    b.Descriptor(0xFE, list);
    if (contentFlags) {
        std::vector<uint8_t> flags = {8};
        const auto v = Be32(contentFlags);
        flags.insert(flags.end(), v.begin(), v.end());
        b.Descriptor(0xFE, flags);
    }
    while (padding > 0) {
        const int n = std::min(padding, 255);
        b.Descriptor(0x80, std::vector<uint8_t>(size_t(n), 0x55));
        padding -= n + 2;
    }
    b.EndLoop();
    return b.Build();
}

struct PMTStream {
    uint8_t streamType;
    uint16_t pid;
    std::vector<uint8_t> descriptors;   // raw tag, length, data
};

inline std::vector<uint8_t> PMT(const std::vector<PMTStream>& streams, uint16_t pcrPID = 0x100)
{
    auto b = TSSectionBuilder::Long(0x02, 1);
    b.Field(3, 7).Field(13, pcrPID).BeginLoop();
    b.EndLoop();
    for (const PMTStream& s : streams) {
        b.Field(8, s.streamType).Field(3, 7).Field(13, s.pid).BeginLoop();
        b.Bytes(s.descriptors);
        b.EndLoop();
    }
    return b.Build();
}

// The packets of sections on one PID; with startOnSecond the second packet also has
// payload_unit_start_indicator.
inline std::vector<uint8_t> SectionPackets(uint16_t pid, const std::vector<uint8_t>& section, bool startOnSecond = false)
{
    TSPacketiser packetiser(pid);
    auto packets = packetiser.Packetise(section);
    if (startOnSecond && packets.size() > 188)
        packets[188 + 1] |= 0x40;
    return packets;
}

// The PES packets (MPEG-2 headers with a PTS) of an elementary stream cut into pieces of chunk bytes, each
// cut into transport packets; the last packet of each PES is padded by an adaptation field.
inline std::vector<std::vector<uint8_t>> PESPackets(uint16_t pid, uint8_t streamId, const std::vector<uint8_t>& es,
                                                    size_t chunk)
{
    std::vector<std::vector<uint8_t>> packets;
    uint8_t continuity = 0;
    for (size_t at = 0; at < es.size(); at += chunk) {
        const size_t n = std::min(chunk, es.size() - at);
        static constexpr uint8_t kHeader[] = {0, 0, 1, 0, 0, 0, 0x84, 0x80, 5, 0x21, 0x00, 0x01, 0x00, 0x01};
        std::vector<uint8_t> pes(sizeof kHeader + n);
        std::memcpy(pes.data(), kHeader, sizeof kHeader);
        pes[3] = streamId;
        std::memcpy(pes.data() + sizeof kHeader, es.data() + at, n);
        for (size_t p = 0; p < pes.size(); p += 184) {
            std::vector<uint8_t> packet(188, 0xFF);
            const size_t left = std::min<size_t>(184, pes.size() - p);
            packet[0] = 0x47;
            packet[1] = uint8_t((p == 0 ? 0x40 : 0) | pid >> 8);
            packet[2] = uint8_t(pid);
            size_t header = 4;
            if (left < 184) {
                packet[3] = uint8_t(0x30 | (continuity & 0x0F));
                packet[4] = uint8_t(183 - left);
                if (left < 183)
                    packet[5] = 0;
                header = 188 - left;
            } else {
                packet[3] = uint8_t(0x10 | (continuity & 0x0F));
            }
            std::memcpy(packet.data() + header, pes.data() + p, left);
            continuity++;
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

inline std::vector<uint8_t> NullPacket()
{
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFF;
    p[3] = 0x10;
    return p;
}

// Interleaves the streams' packets one by one (each stream repeated from its start when it runs out) into
// total packets, with the tables' packets every tableEvery packets (0: never; atStartOnly: only once).
struct Mux {
    std::vector<std::vector<std::vector<uint8_t>>> streams;
    std::vector<uint8_t> tablePackets;
    int tableEvery = 0;
    bool tableOnceAtStart = false;
    int nullsBetween = 0;   // null packets after each round of the streams

    std::vector<uint8_t> Build(size_t total) const
    {
        std::vector<uint8_t> out;
        out.reserve(total * 188);
        std::vector<size_t> next(streams.size(), 0);
        size_t count = 0, stream = 0, sinceTable = size_t(tableEvery);
        bool tableWritten = false;
        const auto put = [&](const uint8_t* p, size_t n) {
            out.insert(out.end(), p, p + n);
            count += n / 188;
        };
        while (count < total) {
            if (!tablePackets.empty() && ((tableOnceAtStart && !tableWritten) ||
                                          (!tableOnceAtStart && tableEvery > 0 && sinceTable >= size_t(tableEvery)))) {
                put(tablePackets.data(), tablePackets.size());
                tableWritten = true;
                sinceTable = 0;
                continue;
            }
            if (streams.empty()) {
                put(NullPacket().data(), 188);
            } else {
                auto& s = streams[stream];
                put(s[next[stream]].data(), 188);
                next[stream] = (next[stream] + 1) % s.size();
                if (++stream == streams.size()) {
                    stream = 0;
                    for (int i = 0; i < nullsBetween; i++)
                        put(NullPacket().data(), 188);
                }
            }
            sinceTable++;
        }
        out.resize(total * 188);
        return out;
    }
};

// A private temporary folder, removed with its files.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/qsxscan.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made)
            mPath = made;
    }
    ~TempFolder()
    {
        for (const std::string& f : mFiles)
            unlink(f.c_str());
        if (!mPath.empty())
            rmdir(mPath.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = Path(name);
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_TRUE(f);
        if (f) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            std::fclose(f);
        }
        return path;
    }
    std::string Path(const std::string& name)
    {
        const std::string path = mPath + "/" + name;
        if (std::find(mFiles.begin(), mFiles.end(), path) == mFiles.end())
            mFiles.push_back(path);
        return path;
    }

private:
    std::string mPath;
    std::vector<std::string> mFiles;
};

// rchar of /proc/self/io: bytes this process has read so far.
inline int64_t ReadBytes()
{
    char text[1024] = {};
    const int fd = open("/proc/self/io", O_RDONLY);
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    const char* at = std::strstr(text, "rchar:");
    return at ? std::strtoll(at + 6, nullptr, 10) : -1;
}

}   // namespace scantest
