// The virtual program stream of recordings that ffmpeg writes at run time: ffmpeg's program-stream reader
// takes MPEG-2 video and MP2 audio out of it bit-exact and with the recording's time stamps; for AC-3 (in
// private stream 1), H.264, AAC and E-AC-3 the payload of its PES packets equals the recording's, byte for
// byte.

#include "components/datahandlers/CTSFile.h"

#include "MediaFixtures.h"
#include "ts/testing/TSPESGatherer.h"

#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Three seconds at 25 frames a second give about 75 pictures. The streamid options fix the video
// PID at 0x100 and the audio PID at 0x101, which TSPayload is asked for later. The constant mux
// rate makes ffmpeg fill up with null packets, so the recording also holds packets of a foreign
// PID.
std::string Source(const std::string& video, const std::string& audio)
{
    return "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 " + video +
           " -g 12 " + audio + " -streamid 0:0x100 -streamid 1:0x101 -muxrate 3000000 -f mpegts";
}

// The whole virtual file, read in pieces of odd sizes so that partial first and last blocks are converted.
Bytes ReadVirtual(const std::string& path)
{
    CTSFile f(TFSSpec(path.c_str()), true);
    f.Open(fsRdPerm);
    EXPECT_TRUE(f.IsConverting());
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded above and the caller gets an empty file, which its own size checks then catch.
    if (!f.IsConverting())
        return {};
    const SInt64 size = f.GetSize();
    Bytes out(static_cast<size_t>(size));
    // Sizes just beside the block size of 198 move the read edges through the blocks. The first
    // read ends at 100003 = 505 × 198 + 13, so block 505 is cut after 13 bytes; the one-byte read
    // takes byte 13 of it, and the next read of 197 ends 13 bytes into block 506.
    static const SInt32 kPieces[] = {100003, 1, 197, 199, 24064 * 3 + 5, 65536};
    SInt64 at = 0;
    for (size_t n = 0; at < size; ++n) {
        // The last piece is cut to what is left, because a read past the end of the virtual file
        // is refused and not shortened.
        const SInt32 count = SInt32(std::min<SInt64>(kPieces[n % 6], size - at));
        f.ReadAt(out.data() + at, count, at);
        at += count;
    }
    return out;
}

// The payload of the program stream's PES packets per stream id, read from the pack and PES headers.
std::map<int, Bytes> PSPayloads(const Bytes& ps)
{
    std::map<int, Bytes> streams;
    // One step per block, since each holds at most one PES packet. Its start code is at 14 behind
    // a pack header, at 5 in an MPEG-2 continuation block and at 7 in an MPEG-1 one; blocks of
    // zeros match none of these and are skipped.
    for (size_t at = 0; at + 198 <= ps.size(); at += 198) {
        const uint8_t* b = ps.data() + at;
        size_t pes;
        if (b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA)
            pes = 14;
        else if (b[5] == 0 && b[6] == 0 && b[7] == 1)
            pes = 5;
        else if (b[7] == 0 && b[8] == 0 && b[9] == 1)
            pes = 7;
        else
            continue;
        // The PES length counts from behind its own two bytes. A full MPEG-2 continuation block
        // has length 187, so it ends at 5 + 6 + 187 = 198.
        const size_t end = pes + 6 + (size_t(b[pes + 4]) << 8 | b[pes + 5]);
        size_t payload = pes + 6;
        // The top bits 10 mark an MPEG-2 header: two flag bytes, a length byte, then that many
        // header bytes. With 80 00 00 in a continuation block the payload starts at 5 + 6 + 3 =
        // 14.
        if ((b[payload] >> 6) == 2) {
            payload += 3 + b[payload + 2];
        } else {   // MPEG-1 form
            // Stuffing bytes come first, then the optional two bytes of STD buffer fields, then
            // the time stamps: 5 bytes for prefix 2, 10 for prefix 3, or the single byte 0x0F. A
            // continuation block thus has its payload at 7 + 6 + 1 = 14.
            while (b[payload] == 0xFF)
                ++payload;
            if ((b[payload] >> 6) == 1)
                payload += 2;
            payload += (b[payload] >> 4) == 2 ? 5 : (b[payload] >> 4) == 3 ? 10 : 1;
        }
        EXPECT_LE(end, 198u) << at;
        Bytes& s = streams[b[pes + 3]];
        // The check above does not stop the function, so the end is limited to the block here as
        // well.
        s.insert(s.end(), b + payload, b + std::min<size_t>(end, 198));
    }
    return streams;
}

// The reference side of the comparison: the payloads of this PID's PES packets joined in the order
// of the recording, taken from the transport stream without CTSFile.
Bytes TSPayload(const Bytes& ts, int pid)
{
    Bytes out;
    for (const TSPESPacket& p : GatherTSPESPackets(ts, 188, pid))
        out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
}

bool HaveTools() { return mediatest::HaveTool("ffmpeg") && mediatest::HaveTool("ffprobe"); }

TEST(CTSFileOracleTest, FFmpegDemuxesMPEG2AndMP2BitExactWithTheirTimeStamps)
{
    if (!HaveTools())
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    mediatest::FixtureFolder folder;
    const Bytes ts = folder.Make("rec.ts", Source("-c:v mpeg2video -b:v 1M", "-ac 2 -c:a mp2 -b:a 192k"));
    ASSERT_GT(ts.size(), 100000u);
    const Bytes ps = ReadVirtual(folder.Path("rec.ts"));
    // Each packet of 188 bytes becomes one block of 198, including those of other PIDs, so the
    // packet count is kept.
    ASSERT_EQ(ps.size(), ts.size() / 188 * 198);
    const std::string psPath = folder.Path("virtual.mpg");
    {
        FILE* f = std::fopen(psPath.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(ps.data(), 1, ps.size(), f), ps.size());
        std::fclose(f);
    }
    const std::string ref = "-f mpegts -i '" + folder.Path("rec.ts") + "' ";
    const std::string ours = "-f mpeg -i '" + psPath + "' ";
    // Stream copy passes the coded bytes on undecoded, so equal files mean that both demuxers
    // found the same elementary stream.
    const Bytes videoRef = folder.Make("ref.m2v", ref + "-map 0:v -c copy -f mpeg2video");
    const Bytes videoOurs = folder.Make("ours.m2v", ours + "-map 0:v -c copy -f mpeg2video");
    const Bytes audioRef = folder.Make("ref.mp2", ref + "-map 0:a -c copy -f mp2");
    const Bytes audioOurs = folder.Make("ours.mp2", ours + "-map 0:a -c copy -f mp2");
    ASSERT_GT(videoRef.size(), 10000u);
    ASSERT_GT(audioRef.size(), 10000u);
    // Compared as a bool so that a failure prints the two sizes and not the contents of both
    // vectors.
    EXPECT_TRUE(videoOurs == videoRef) << videoOurs.size() << " against " << videoRef.size();
    EXPECT_TRUE(audioOurs == audioRef) << audioOurs.size() << " against " << audioRef.size();

    for (const char* stream : {"v", "a"}) {
        SCOPED_TRACE(stream);
        const auto pts = [&](const std::string& format, const std::string& path) {
            const std::string text =
                mediatest::RunCapture("ffprobe -v error -f " + format + " -select_streams " + stream +
                                      " -show_entries packet=pts -of csv=p=0 '" + path + "'");
            // Only the time stamps: the transport-stream reader adds side-data lines.
            std::vector<long> stamps;
            std::istringstream lines(text);
            // Lines that do not start with a digit are dropped, and stol stops at the first
            // character that is no digit, so a trailing comma does no harm.
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                    stamps.push_back(std::stol(line));
            return stamps;
        };
        const std::vector<long> expected = pts("mpegts", folder.Path("rec.ts"));
        // Keeps two empty lists, as a failed ffprobe run would give, from passing as equal.
        EXPECT_GT(expected.size(), 20u);
        EXPECT_EQ(pts("mpeg", psPath), expected);
    }
}

TEST(CTSFileOracleTest, PESPayloadOfOtherCodecsEqualsTheRecordings)
{
    if (!HaveTools())
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    struct Case {
        const char* name;
        std::string arguments;
        // AC-3 and E-AC-3 travel in private stream 1, 0xBD, while AAC keeps an MPEG audio id,
        // 0xC0.
        int videoId, audioId;   // stream ids in the program stream
    } cases[] = {
        {"mpeg-2 and ac-3 stereo", Source("-c:v mpeg2video -b:v 1M", "-ac 2 -c:a ac3 -b:a 192k"), 0xE0, 0xBD},
        {"mpeg-2 and ac-3 5.1", Source("-c:v mpeg2video -b:v 1M", "-ac 6 -c:a ac3 -b:a 448k"), 0xE0, 0xBD},
        {"h.264 and ac-3", Source("-c:v libx264 -preset ultrafast -b:v 1M", "-ac 2 -c:a ac3 -b:a 192k"), 0xE0, 0xBD},
        // The codecs the MPEG importer does not read reach it just as whole.
        {"mpeg-2 and aac", Source("-c:v mpeg2video -b:v 1M", "-ac 2 -c:a aac -b:a 128k"), 0xE0, 0xC0},
        {"h.264 and e-ac-3", Source("-c:v libx264 -preset ultrafast -b:v 1M", "-ac 2 -c:a eac3 -b:a 192k"), 0xE0, 0xBD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mediatest::FixtureFolder folder;
        const Bytes ts = folder.Make("rec.ts", c.arguments);
        ASSERT_GT(ts.size(), 100000u);
        const std::map<int, Bytes> ps = PSPayloads(ReadVirtual(folder.Path("rec.ts")));
        const Bytes video = TSPayload(ts, 0x100), audio = TSPayload(ts, 0x101);
        ASSERT_GT(video.size(), 10000u);
        ASSERT_GT(audio.size(), 10000u);
        // Stops here if an id is missing, because at() below would throw.
        ASSERT_TRUE(ps.count(c.videoId) && ps.count(c.audioId));
        EXPECT_TRUE(ps.at(c.videoId) == video) << ps.at(c.videoId).size() << " against " << video.size();
        EXPECT_TRUE(ps.at(c.audioId) == audio) << ps.at(c.audioId).size() << " against " << audio.size();
        // Start blocks keep the stream id of their packet while continuation blocks get the chosen
        // one. If the two disagreed, the payload would be split over a third id.
        EXPECT_EQ(ps.size(), 2u);
    }
}

}   // namespace
