// The PMT parser against libdvbpsi's decoder and ffprobe, on transport streams that ffmpeg writes here.
#include "ts/tables/TSSectionPMT.h"

#include "ts/testing/TSSectionBuilder.h"

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/pmt.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The shell's exit status is the answer: "command -v" returns zero only when the tool is found.
// The name goes into the command unquoted, so it must be a plain word.
bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// Collects what the command prints on standard output. The exit status is dropped and a failed
// popen gives an empty string, so a caller notices trouble only by missing content.
std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        // fread may return fewer bytes than asked and adds no terminator, so exactly n bytes are
        // appended.
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// One ffmpeg run. The name is also the file's stem and the key in sMade, so names must be unique.
struct Fixture {
    const char* name;
    const char* options;              // codecs and muxer flags
    // Compared as a whole list, so order counts: programs in PAT order, and within each the
    // streams in PMT order.
    std::vector<int> streamTypes;     // what ffmpeg writes, over every program: the cases these files cover
};

// Video is input 0 and audio is input 1, which the -map options in SetUpTestSuite rely on.
const char kVideo[] = "-f lavfi -i testsrc=size=64x64:rate=25:duration=0.4";
const char kAudio[] = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.4";
// In two_programs the video (st=0) goes to program A and the audio (st=1) to program B. Each PMT
// then has one stream, and the joined type list is still {0x02, 0x03}.
const Fixture kFixtures[] = {
    {"mpeg2_mp2", "-c:v mpeg2video -c:a mp2 -metadata:s:a:0 language=deu", {0x02, 0x03}},
    {"h264_ac3", "-c:v libx264 -preset ultrafast -c:a ac3", {0x1B, 0x81}},                        // "AC-3"
    {"h264_ac3_system_b", "-c:v libx264 -preset ultrafast -c:a ac3 -mpegts_flags system_b", {0x1B, 0x06}},   // 0x6A
    {"h264_eac3", "-c:v libx264 -preset ultrafast -c:a eac3", {0x1B, 0x87}},                      // "EAC3"
    {"h264_eac3_system_b", "-c:v libx264 -preset ultrafast -c:a eac3 -mpegts_flags system_b", {0x1B, 0x06}}, // 0x7A
    {"h264_aac", "-c:v libx264 -preset ultrafast -c:a aac", {0x1B, 0x0F}},
    {"h264_latm", "-c:v libx264 -preset ultrafast -c:a aac -mpegts_flags latm", {0x1B, 0x11}},
    {"mpeg4_mp2", "-c:v mpeg4 -c:a mp2 -metadata:s:a:0 language=fra", {0x10, 0x03}},
    {"mpeg2_s302m", "-c:v mpeg2video -c:a s302m -ac 2 -strict -2", {0x02, 0x06}},                // "BSSD"
    {"mpeg2_dts", "-c:v mpeg2video -c:a dca -ac 2 -strict -2", {0x02, 0x82}},
    {"two_programs", "-c:v mpeg2video -c:a mp2 -program title=A:st=0 -program title=B:st=1", {0x02, 0x03}},
};

// ffprobe's codec_name -> our kind. ffmpeg's DTS stream (0x82 without descriptors) is unspecified here.
const std::map<std::string, int32_t> kKindOfCodec = {
    {"h264", 13}, {"ac3", 6},  {"eac3", 20},  {"aac", 12},       {"aac_latm", 11},
    {"mpeg4", 10}, {"s302m", 8}, {"mp2", 1}, {"mpeg2video", 0}, {"dts", 5},
};

// Holds the same PMT in the two forms the decoders take: a bare section for our parser and whole
// transport packets for libdvbpsi.
struct Program {
    uint16_t number = 0;
    uint16_t pmtPID = 0;
    std::vector<uint8_t> section;   // the first complete PMT section on that PID
    std::vector<std::vector<uint8_t>> packets;
};

// The programs of the first PAT and the first PMT of each; the sections fit in one packet.
std::vector<Program> ReadPrograms(const std::vector<uint8_t>& ts)
{
    std::vector<Program> programs;
    bool havePAT = false;
    // Walks in fixed steps of 188 bytes from the start of the file. A packet without the sync byte
    // is skipped without searching for a new alignment, and a partial packet at the end is left
    // out.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        if (p[0] != 0x47)
            continue;
        const bool start = p[1] & 0x40;
        // The PID is 13 bits over two bytes: 0x50 0x00 has the start flag set and gives PID
        // 0x1000.
        const uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
        size_t offset = 4;
        // An adaptation field is a length byte plus that many bytes, so a length of 7 moves the
        // payload from offset 4 to 12.
        if (p[3] & 0x20)
            offset += 1 + p[4];
        // Either the packet has no payload, or its adaptation field leaves no room for one.
        if (!(p[3] & 0x10) || offset >= 188)
            continue;
        if (pid == 0 && start && !havePAT) {
            // The first payload byte of a starting packet is the pointer field: the count of bytes
            // to skip, after itself, to reach the section.
            const uint8_t* s = p + offset + 1 + p[offset];
            const int length = (s[1] & 0x0F) << 8 | s[2];
            // Entries are 4 bytes each, from byte 8 up to the CRC. With two programs the length is
            // 17, the bound is 17 + 3 - 4 = 16, and i takes 8 and 12.
            for (int i = 8; i + 4 <= length + 3 - 4; i += 4) {
                const uint16_t number = uint16_t(s[i] << 8 | s[i + 1]);
                // Program number 0 names the network PID, not a PMT.
                if (number != 0)
                    programs.push_back({number, uint16_t((s[i + 2] & 0x1F) << 8 | s[i + 3]), {}, {}});
            }
            havePAT = true;
            continue;
        }
        // PMT packets ahead of the first PAT are lost here, because no program is known yet.
        for (Program& program : programs) {
            if (pid != program.pmtPID)
                continue;
            program.packets.emplace_back(p, p + 188);
            if (start && program.section.empty()) {
                const uint8_t* s = p + offset + 1 + p[offset];
                const size_t length = size_t((s[1] & 0x0F) << 8 | s[2]) + 3;
                // A section running past this packet is not taken. The field stays empty, and the
                // next starting packet on the PID gets its turn.
                if (s + length <= p + 188)
                    program.section.assign(s, s + length);
            }
        }
    }
    return programs;
}

// Neutral form to which both parsers' results are reduced, so that one equality covers tags,
// lengths and bytes. It owns its data and outlives libdvbpsi's structures.
struct DecodedDescriptor {
    uint8_t tag;
    std::vector<uint8_t> data;
    bool operator==(const DecodedDescriptor&) const = default;
};
struct DecodedStream {
    uint8_t type;
    uint16_t pid;
    std::vector<DecodedDescriptor> descriptors;
    bool operator==(const DecodedStream&) const = default;
};
struct DecodedPMT {
    // Tells a PMT that never arrived from one that arrived with nothing in it.
    bool seen = false;
    uint16_t pcrPID = 0;
    std::vector<DecodedDescriptor> descriptors;
    std::vector<DecodedStream> streams;
};

// Copies the bytes out of the linked list, since OnPMT frees the list right after.
std::vector<DecodedDescriptor> Copy(const dvbpsi_descriptor_t* d)
{
    std::vector<DecodedDescriptor> out;
    for (; d; d = d->p_next)
        out.push_back({d->i_tag, std::vector<uint8_t>(d->p_data, d->p_data + d->i_length)});
    return out;
}

std::vector<DecodedDescriptor> Copy(const std::vector<TSSectionDescriptor>& descriptors)
{
    std::vector<DecodedDescriptor> out;
    for (const TSSectionDescriptor& d : descriptors)
        out.push_back({d.tag, std::vector<uint8_t>(d.data, d.data + d.length)});
    return out;
}

// Called by libdvbpsi for a decoded PMT, with the DecodedPMT as its user data. Only the first one
// is recorded, but each one delivered belongs to the callback and is deleted here.
void OnPMT(void* data, dvbpsi_pmt_t* pmt)
{
    auto* out = static_cast<DecodedPMT*>(data);
    if (!out->seen) {
        out->seen = true;
        out->pcrPID = pmt->i_pcr_pid;
        out->descriptors = Copy(pmt->p_first_descriptor);
        for (const dvbpsi_pmt_es_t* es = pmt->p_first_es; es; es = es->p_next)
            out->streams.push_back({es->i_type, es->i_pid, Copy(es->p_first_descriptor)});
    }
    dvbpsi_pmt_delete(pmt);
}

// The callback runs inside dvbpsi_packet_push, so the local result is filled by the time the loop
// ends. Program is taken non-const because the push wants a mutable packet pointer.
DecodedPMT DecodeWithLibdvbpsi(Program& program)
{
    DecodedPMT decoded;
    dvbpsi_t* handle = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    // A null handle short-circuits the attach. The failure is recorded without ending the test;
    // the caller's check of "seen" does that.
    if (!handle || !dvbpsi_pmt_attach(handle, program.number, &OnPMT, &decoded)) {
        ADD_FAILURE() << "libdvbpsi set-up";
        if (handle)
            dvbpsi_delete(handle);
        return decoded;
    }
    for (auto& packet : program.packets)
        dvbpsi_packet_push(handle, packet.data());
    // The decoder has to be detached before its handle is deleted.
    dvbpsi_pmt_detach(handle);
    dvbpsi_delete(handle);
    return decoded;
}

struct ProbedStream {
    std::string codec;
    int pid = -1;
    std::string language;
};

// By PID: ffprobe lists each stream under its program and again on its own, with the tags only once.
std::map<int, ProbedStream> Probe(const fs::path& file)
{
    const std::string out = Capture("ffprobe -v error -show_entries stream=codec_name,id:stream_tags=language "
                                    "-of compact=p=0 '" + file.string() + "'");
    std::map<int, ProbedStream> streams;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A line looks like codec_name=mp2|id=0x101|tag:language=deu. Fields are matched by key,
        // so their order does not matter, and base 0 lets strtol read the hexadecimal id.
        ProbedStream s;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "codec_name")
                s.codec = value;
            else if (key == "id")
                s.pid = int(std::strtol(value.c_str(), nullptr, 0));
            else if (key == "tag:language")
                s.language = value;
        }
        if (s.pid < 0)
            continue;
        // Merges repeated listings of a PID. An empty language never overwrites a known one,
        // whichever listing comes first.
        ProbedStream& known = streams[s.pid];
        known.pid = s.pid;
        known.codec = s.codec;
        if (!s.language.empty())
            known.language = s.language;
    }
    return streams;
}

// The files are made once for the suite and shared by its tests, which only read them. An empty
// sDirectory means the tools are absent, and then each test is skipped.
class TSSectionPMTOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!HaveTool("ffmpeg") || !HaveTool("ffprobe"))
            return;
        // One folder per process: ctest runs the tests of this binary side by side.
        sDirectory = fs::path(KINOPORT_BINARY_DIR) / ("ts_tables_oracle." + std::to_string(getpid()));
        fs::create_directories(sDirectory);
        for (const Fixture& f : kFixtures) {
            const fs::path file = sDirectory / (std::string(f.name) + ".ts");
            const std::string command = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y ") + kVideo + " " +
                                        kAudio + " -map 0:v -map 1:a " + f.options + " -f mpegts '" + file.string() +
                                        "'";
            // Only recorded here, so one failed encode does not stop the remaining files from
            // being written.
            sMade[f.name] = std::system(command.c_str()) == 0;
        }
    }
    static void TearDownTestSuite()
    {
        // The error_code overload keeps a failed clean-up from throwing.
        std::error_code ignored;
        if (!sDirectory.empty())
            fs::remove_all(sDirectory, ignored);
    }
    void SetUp() override
    {
        if (sDirectory.empty())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }

    static fs::path sDirectory;
    static std::map<std::string, bool> sMade;
};
fs::path TSSectionPMTOracleTest::sDirectory;
std::map<std::string, bool> TSSectionPMTOracleTest::sMade;

// A file that cannot be opened gives an empty vector, which ReadPrograms turns into no programs.
std::vector<uint8_t> ReadFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TSSectionPMTOracleTest, AgreesWithLibdvbpsiAndFfprobe)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(sMade[f.name]) << "ffmpeg could not write the file";
        const fs::path file = sDirectory / (std::string(f.name) + ".ts");
        std::vector<Program> programs = ReadPrograms(ReadFile(file));
        ASSERT_EQ(programs.size(), std::string(f.name) == "two_programs" ? 2u : 1u);

        std::map<int, TSStreamEntry> entries;   // by PID, over every program
        std::vector<int> types;
        for (Program& program : programs) {
            // Fatal on purpose, as the parser is about to be given this section's bytes.
            ASSERT_FALSE(program.section.empty());
            const TSSectionPMT pmt(nullptr, program.section.data(), int32_t(program.section.size()));
            EXPECT_EQ(pmt.table_id_extension, program.number);

            const DecodedPMT decoded = DecodeWithLibdvbpsi(program);
            ASSERT_TRUE(decoded.seen);
            EXPECT_EQ(pmt.PCR_PID, decoded.pcrPID);
            EXPECT_EQ(Copy(pmt.descriptors), decoded.descriptors);
            std::vector<DecodedStream> ours;
            for (const TSSectionPMT_Stream& s : pmt.streams) {
                ours.push_back({s.stream_type, s.elementary_PID, Copy(s.descriptors)});
                types.push_back(s.stream_type);
            }
            EXPECT_EQ(ours, decoded.streams);

            std::vector<TSStreamEntry> streams;
            pmt.GetStreams(streams, false);
            for (const TSStreamEntry& e : streams)
                entries[e.PID] = e;
        }

        EXPECT_EQ(types, f.streamTypes);

        const std::map<int, ProbedStream> probed = Probe(file);
        // Equal sizes, together with the lookup of each probed PID below, mean that both sides
        // name the same set of PIDs.
        ASSERT_EQ(probed.size(), entries.size());
        for (const auto& [pid, s] : probed) {
            SCOPED_TRACE(s.codec);
            ASSERT_TRUE(entries.count(s.pid)) << s.pid;
            ASSERT_TRUE(kKindOfCodec.count(s.codec));
            EXPECT_EQ(entries[s.pid].kind, kKindOfCodec.at(s.codec));
            // Three letters are packed first letter highest, so "deu" is 0x646575. Any other
            // length, such as no tag, expects 0.
            uint32_t language = 0;
            if (s.language.size() == 3)
                language = uint32_t(uint8_t(s.language[0])) << 16 | uint32_t(uint8_t(s.language[1])) << 8 |
                           uint8_t(s.language[2]);
            EXPECT_EQ(entries[s.pid].language, language);
        }
    }
}

TEST_F(TSSectionPMTOracleTest, SerializeReproducesEveryPMT)
{
    int count = 0;
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        if (!sMade[f.name])
            continue;   // reported by the test above
        for (Program& program : ReadPrograms(ReadFile(sDirectory / (std::string(f.name) + ".ts")))) {
            TSSectionPMT pmt(nullptr, program.section.data(), int32_t(program.section.size()));
            // Saved first, because Serialize stores the CRC it computes in this field.
            const uint32_t parsedCRC = pmt.CRC_32;
            uint8_t out[kTSSectionPMTBufferSize];
            const int n = pmt.Serialize(out);
            EXPECT_EQ(std::vector<uint8_t>(out, out + n), program.section);
            EXPECT_EQ(pmt.CRC_32, parsedCRC);
            // Running the CRC over a section including its own CRC leaves zero.
            EXPECT_EQ(TSTestCRC32(out, size_t(n)), 0u);
            count++;
        }
    }
    // One PMT per file and a second one for two_programs: 11 + 1 = 12. A file skipped above makes
    // this fail too.
    EXPECT_EQ(count, int(std::size(kFixtures)) + 1);
}

}   // namespace
