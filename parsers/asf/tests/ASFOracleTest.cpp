/*
 * Checks the ASF parser against ffmpeg: the tests have ffmpeg write short two-stream files, parse
 * them with ASFHeader and ASFDataPacket, and compare the results with the command's inputs or with
 * ffprobe's report. A test parses the header first, because FindPackets needs the header size and
 * the file properties to locate the packets. Reassemble then joins payloads into media objects,
 * while Probe lists the same packets as ffprobe sees them. Two tests also change bytes, packet
 * times in one and a header object in the other, and read the result back. Without ffmpeg and
 * ffprobe the tests are skipped.
 */
#include "parsers/asf/ASFDataPacket.h"
#include "parsers/asf/ASFHeader.h"
#include "parsers/asf/WMSampleDescriptions.h"

#include "MediaFixtures.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Make appends the codec options directly, so the trailing space is needed. The width of 176 and
// the sine source's default rate of 44100 Hz return as expected values below.
const char* kInputs = "-f lavfi -i testsrc=size=176x144:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 ";

class ASFOracleTest : public testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the tests may assume that
    // both tools are there.
    void SetUp() override
    {
        if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg or ffprobe missing";
    }
    Bytes Make(const std::string& name, const std::string& extra)
    {
        // The extra options stand after the inputs and before the output format, so ffmpeg applies
        // them to the output file.
        return mFolder.Make(name, std::string(kInputs) + "-c:v wmv2 -c:a wmav2 " + extra + " -f asf");
    }
    mediatest::FixtureFolder mFolder;
};

// The Data Object's packets: their start, count and size.
struct DataPackets {
    // Points into the caller's file bytes, which must outlive this struct.
    const uint8_t* first = nullptr;
    // 0 when no usable Data Object was found; check this before using the other fields.
    uint64_t count = 0;
    uint32_t size = 0;
};

// Relies on the Data Object following the header directly. Its own header takes 50 bytes: GUID,
// size, file ID, the packet count at offset 40 and two reserved bytes. The packet size comes from
// the minimum packet size at offset 92 of the File Properties Object.
DataPackets FindPackets(const Bytes& file, const ASFHeader& header)
{
    DataPackets d;
    const uint64_t at = header.GetHeaderSize();
    // The size test has to come first, since it keeps the GUID comparison and the loads below
    // inside the file.
    if (file.size() < at + 50 || std::memcmp(&file[at], kASFDataObject.bytes, 16) != 0)
        return d;
    d.size = LoadLE32(header.GetFileProperties() + 92);
    d.count = LoadLE64(&file[at + 40]);
    d.first = &file[at + 50];
    // A count that promises more packets than the file holds becomes 0, so the callers' ASSERT_GT
    // stops the test before a packet is read.
    if (at + 50 + d.count * d.size > file.size())
        d.count = 0;
    return d;
}

std::string MD5(const Bytes& b)
{
    uint8_t digest[16];
    av_md5_sum(digest, b.data(), int(b.size()));
    // 32 digits and a terminator. Each snprintf writes two digits and a zero that the next one
    // overwrites; the last zero lands in text[32].
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// ffprobe's packets per stream index: "size,MD5:hash" or the pts.
std::map<int, std::vector<std::string>> Probe(const std::string& path, const std::string& entries)
{
    std::map<int, std::vector<std::string>> streams;
    // "csv=p=0" drops the section name, so a line begins with the stream index. The single quotes
    // keep a path with spaces in one piece for the shell.
    std::istringstream lines(mediatest::RunCapture("ffprobe -v error -show_data_hash md5 -show_entries packet=stream_index," +
                                                   entries + " -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        // A line "0,512,MD5:ab" is stored under stream 0 as "512,MD5:ab". The order of the lines
        // is kept, so position i is the stream's packet i.
        streams[std::stoi(line.substr(0, comma))].push_back(line.substr(comma + 1));
    }
    return streams;
}

TEST_F(ASFOracleTest, HeaderStreamsAndDescriptions)
{
    const Bytes file = Make("a.asf", "");
    ASSERT_FALSE(file.empty());
    ASFHeader header(file.data(), uint32_t(file.size()));
    header.Parse();
    ASSERT_TRUE(header.IsValid()) << header.Dump();
    EXPECT_EQ(header.CountStreams(nullptr), 2);
    EXPECT_EQ(header.CountVideoStreams(), 1);
    EXPECT_EQ(header.CountAudioStreams(), 1);

    const uint8_t *extended, *typeSpecific, *bitmap, *wave, *spread;
    ASSERT_NE(header.FindVideoStream(0, &extended, &typeSpecific, &bitmap), nullptr);
    EXPECT_EQ(extended, nullptr);   // ffmpeg writes no Extended Stream Properties Object
    // Offsets 16 and 4 of a bitmap information header are its compression code and its width.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bitmap + 16), 4), "WMV2");
    EXPECT_EQ(LoadLE32(bitmap + 4), 176u);
    ASSERT_NE(header.FindAudioStream(0, &extended, &wave, &spread), nullptr);
    EXPECT_EQ(LoadLE16(wave), 0x161);

    // This size counts the codec's private data behind the 40-byte header as well, so it is the
    // number of bytes the description has to carry.
    const uint32_t bitmapSize = LoadLE32(bitmap);
    for (OSType vendor : {OSType(0), FourCC("POPW")}) {
        for (int32_t asf : {0, 5}) {
            SCOPED_TRACE(testing::Message() << "vendor " << vendor << ", ASF values " << asf);
            ImageDescriptionHandle image = MakeImageDescriptionFromBitmapInfo(bitmap, vendor, asf, asf, "WMV8");
            ASSERT_NE(image, nullptr);
            const uint32_t size = uint32_t(GetHandleSize(reinterpret_cast<Handle>(image)));
            // 98 is 86 bytes of image description, the 8-byte header of "strf" and the 4-byte end
            // of the list. For a bitmap header of 44 bytes the four rounds expect 142, 158, 414
            // and 430 bytes.
            EXPECT_EQ(size, bitmapSize + 98 + (asf ? 16 : 0) + (vendor ? 272 : 0));
            EXPECT_EQ((**image).cType, vendor ? FourCC("WMV ") : FourCC("WMV2"));
            EXPECT_EQ((**image).width, 176);
            const uint8_t* d = reinterpret_cast<const uint8_t*>(*image);
            EXPECT_EQ(std::memcmp(d + 94, bitmap, bitmapSize), 0);
            DisposeHandle(reinterpret_cast<Handle>(image));

            SoundDescriptionHandle sound = MakeSoundDescriptionFromWaveFormat(wave, vendor, asf, asf);
            ASSERT_NE(sound, nullptr);
            const SoundDescriptionV1& v = *reinterpret_cast<const SoundDescriptionV1*>(*sound);
            EXPECT_EQ(v.desc.dataFormat, vendor ? FourCC("WMA ") : FourCC("WMA2"));
            // The rate is 16.16 fixed point. 44100 << 16 does not fit a signed 32-bit integer,
            // hence the unsigned literal.
            EXPECT_EQ(v.desc.sampleRate, 44100u << 16);
            // The fixed wave header takes 18 bytes, and the count at offset 16 tells how many
            // codec bytes follow it.
            const uint32_t carried = 18 + LoadLE16(wave + 16);
            // The terms are the description (52), the "wave" header (8), "frma" (12), the header
            // of the atom with the wave data (8), that data, the optional "ASF " atom and the
            // terminator (8). With 10 codec bytes, 28 are carried, giving 116, or 132 with ASF
            // values. The vendor form stays at 104 either way.
            EXPECT_EQ(uint32_t(v.desc.descSize), vendor ? 104 : 52 + 8 + 12 + 8 + carried + (asf ? 16 : 0) + 8);
            DisposeHandle(reinterpret_cast<Handle>(sound));
        }
    }
}

// Media objects of each stream, in the order they start.
std::map<int, std::vector<Bytes>> Reassemble(const DataPackets& d, bool& allValid)
{
    std::map<int, std::vector<Bytes>> objects;
    std::map<int, uint32_t> current;   // media object number being filled, per stream
    allValid = true;
    for (uint64_t i = 0; i < d.count; ++i) {
        // ASFDataPacket is given a writable buffer while d.first points to const bytes, so it
        // works on a copy that lives for one round.
        Bytes copy(d.first + i * d.size, d.first + (i + 1) * d.size);
        ASFDataPacket p(copy.data(), d.size, d.size);
        // Once false this stays false, yet the payloads of a bad packet are still collected, so
        // the caller has to check the flag as well as the objects.
        allValid = allValid && p.IsValid() && !p.IsOpaque();
        for (int k = 0; k < p.GetPayloadCount(); ++k) {
            // The top bit of the stream byte is the key-frame flag; the stream number is in the
            // low seven bits.
            const int stream = p.GetStreamNumber(k) & 0x7F;
            const uint8_t* data = copy.data() + p.GetPayloadDataOffset(k);
            if (p.IsCompressedPayload(k)) {
                // Sub-payloads, each a whole media object behind a one-byte length.
                for (uint32_t at = 0; at < p.GetPayloadLength(k);) {
                    // For a payload of 10 bytes holding lengths 3 and 5, at runs 0, 4, 10 and two
                    // objects are added. A length of 0 adds an empty object and still advances by
                    // one byte.
                    const uint32_t n = data[at];
                    objects[stream].emplace_back(data + at + 1, data + at + 1 + n);
                    at += 1 + n;
                }
                continue;
            }
            auto& list = objects[stream];
            // list.empty() covers a first fragment with a nonzero offset: back() needs an element,
            // and current[stream] would start at 0 and could match object number 0 by chance.
            if (p.GetOffsetIntoMediaObject(k) == 0 || list.empty() || current[stream] != p.GetMediaObjectNumber(k)) {
                list.emplace_back();
                current[stream] = p.GetMediaObjectNumber(k);
            }
            // The fragment's offset must equal the bytes gathered so far: after a first fragment
            // of 1400 bytes the next must say 1400. A lost, repeated or misplaced fragment fails
            // here. ASSERT is not possible in a function that returns a value.
            EXPECT_EQ(list.back().size(), p.GetOffsetIntoMediaObject(k));
            list.back().insert(list.back().end(), data, data + p.GetPayloadLength(k));
        }
    }
    return objects;
}

TEST_F(ASFOracleTest, PacketsReassembleToFFprobesPackets)
{
    for (const char* extra : {"", "-packet_size 1500"}) {
        SCOPED_TRACE(extra);
        const std::string name = std::string(extra).empty() ? "b.asf" : "c.asf";
        const Bytes file = Make(name, extra);
        ASSERT_FALSE(file.empty());
        ASFHeader header(file.data(), uint32_t(file.size()));
        header.Parse();
        ASSERT_TRUE(header.IsValid());
        const DataPackets d = FindPackets(file, header);
        ASSERT_GT(d.count, 0u);
        if (*extra) {
            EXPECT_EQ(d.size, 1500u);
        }
        bool allValid;
        const auto objects = Reassemble(d, allValid);
        EXPECT_TRUE(allValid);

        const auto probed = Probe(mFolder.Path(name), "size,data_hash");
        ASSERT_EQ(probed.size(), 2u);
        for (const auto& [index, packets] : probed) {
            SCOPED_TRACE(index);
            // ffprobe counts streams from 0, while payloads carry the ASF stream number, so the
            // number is taken from the low seven bits of the flags at offset 72 of the Stream
            // Properties Object.
            const int stream = LoadLE16(header.FindStream(nullptr, index, nullptr) + 72) & 0x7F;
            const auto it = objects.find(stream);
            ASSERT_NE(it, objects.end());
            // Equal counts are required first, because the loop indexes both lists with the same
            // i.
            ASSERT_EQ(it->second.size(), packets.size());
            for (size_t i = 0; i < packets.size(); ++i)
                ASSERT_EQ(std::to_string(it->second[i].size()) + ",MD5:" + MD5(it->second[i]), packets[i]) << i;
        }
    }
}

TEST_F(ASFOracleTest, ShiftedTimesAreReadOneSecondLater)
{
    const Bytes file = Make("d.asf", "");
    ASSERT_FALSE(file.empty());
    ASFHeader header(file.data(), uint32_t(file.size()));
    header.Parse();
    ASSERT_TRUE(header.IsValid());
    const DataPackets d = FindPackets(file, header);
    ASSERT_GT(d.count, 0u);
    Bytes shifted = file;
    // d.first points into the unchanged file, so its offset is carried over to the copy. The
    // original stays as it was for the comparison at the end.
    uint8_t* first = shifted.data() + (d.first - file.data());
    for (uint64_t i = 0; i < d.count; ++i) {
        ASFDataPacket p(first + i * d.size, d.size, d.size);
        ASSERT_TRUE(p.IsValid());
        p.ShiftTimes(1000);
    }
    const std::string path = mFolder.Path("shifted.asf");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(shifted.data()), long(shifted.size()));
    // At this log level ffmpeg prints errors only, and the echo adds its exit status. The exact
    // text "status=0\n" therefore stands for a successful decode with nothing else captured.
    const std::string errors = mediatest::RunCapture("ffmpeg -nostdin -v error -i '" + path + "' -f null - ; echo status=$?", false);
    EXPECT_EQ(errors, "status=0\n");
    EXPECT_EQ(mediatest::RunCapture("ffmpeg -nostdin -v error -i '" + path + "' -f null -", true), "");

    const auto before = Probe(mFolder.Path("d.asf"), "pts");
    const auto after = Probe(path, "pts");
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    for (const auto& [index, pts] : before) {
        SCOPED_TRACE(index);
        const auto& later = after.at(index);
        ASSERT_EQ(later.size(), pts.size());
        for (size_t i = 0; i < pts.size(); ++i)
            ASSERT_EQ(std::stoll(later[i]), std::stoll(pts[i]) + 1000) << i;   // milliseconds
    }
}

TEST_F(ASFOracleTest, InsertedExtendedStreamPropertiesMatchTheirStream)
{
    const Bytes file = Make("e.asf", "");
    ASSERT_FALSE(file.empty());
    ASFHeader original(file.data(), uint32_t(file.size()));
    original.Parse();
    ASSERT_TRUE(original.IsValid());
    const uint8_t* video = original.FindVideoStream(0, nullptr, nullptr, nullptr);
    ASSERT_NE(video, nullptr);
    const uint16_t videoNumber = LoadLE16(video + 72) & 0x7F;
    // Both counts being equal means the extension holds nothing but metadata objects, so the
    // object added below is the sole candidate for the later lookup.
    EXPECT_EQ(original.CountExtensionObjects(&kASFMetadataObject), original.CountExtensionObjects(nullptr));

    // An Extended Stream Properties Object for the video stream, appended to the header extension.
    Bytes esp(88, 0);
    std::memcpy(esp.data(), kASFExtendedStreamPropertiesObject.bytes, 16);
    StoreLE64(&esp[16], 88);
    StoreLE32(&esp[40], 250000);   // data bitrate
    esp[72] = uint8_t(videoNumber);
    StoreLE64(&esp[76], 400000);   // 40 ms per frame
    const uint64_t headerSize = original.GetHeaderSize();
    const size_t extension = size_t(original.GetHeaderExtension() - file.data());
    const uint64_t extensionSize = LoadLE64(&file[extension + 16]);
    Bytes edited(file.begin(), file.begin() + long(headerSize));
    // The insertion point is the end of the header extension, behind the three size fields patched
    // next, so their offsets are still right afterwards.
    edited.insert(edited.begin() + long(extension + extensionSize), esp.begin(), esp.end());
    // Three sizes cover the new bytes and must all grow by 88: the whole header, the extension
    // object and, at its offset 42, the length of the extension's data. Leaving one out would make
    // the nested sizes disagree.
    StoreLE64(&edited[16], headerSize + 88);
    StoreLE64(&edited[extension + 16], extensionSize + 88);
    StoreLE32(&edited[extension + 42], LoadLE32(&file[extension + 42]) + 88);

    ASFHeader header(edited.data(), uint32_t(edited.size()));
    header.Parse();
    ASSERT_TRUE(header.IsValid()) << header.Dump();
    EXPECT_EQ(header.CountExtensionObjects(&kASFExtendedStreamPropertiesObject), 1);
    const uint8_t* extended = nullptr;
    ASSERT_NE(header.FindVideoStream(0, &extended, nullptr, nullptr), nullptr);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(LoadLE32(extended + 40), 250000u);
    // extended still points to the video stream's object here, so the nullptr expected next shows
    // that the lookup clears it when a stream has none.
    ASSERT_NE(header.FindAudioStream(0, &extended, nullptr, nullptr), nullptr);
    EXPECT_EQ(extended, nullptr);
    // 400000 units of 100 ns are 0.04 s, printed with seven decimals.
    EXPECT_NE(header.Dump().find("average time per frame: 00:00.0400000"), std::string::npos);
}

}   // namespace
