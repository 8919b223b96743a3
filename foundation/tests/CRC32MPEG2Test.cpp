/*
 * Pins CRC32MPEG2 down by known values, by its algebra and by two independent references:
 * libavutil's CRC and the tables in a stream that ffmpeg writes. The third argument is the running
 * register, so a caller starts with 0xFFFFFFFF and passes each result on to continue over the next
 * piece. Running over data followed by its own CRC gives 0, which is the check used on whole
 * sections.
 */
#include "foundation/CRC32MPEG2.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

TEST(CRC32MPEG2Test, KnownValues)
{
    // The catalogue check value of this CRC over "123456789".
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CRC32MPEG2(check, 9, 0xFFFFFFFF), 0x0376E6E7u);

    const uint8_t pat[] = {
        0x00,                    // table_id: PAT
        0xB0, 0x0D,              // syntax=1, section_length=13
        0x00, 0x01,              // transport_stream_id=1
        0xC1,                    // version=0, current_next=1
        0x00, 0x00,              // section_number, last_section_number
        0x00, 0x01, 0xE1, 0x00,  // program 1 -> PMT PID 0x100
        0xE8, 0xF9, 0x5E, 0x7D,  // CRC_32
    };
    EXPECT_EQ(CRC32MPEG2(pat, 12, 0xFFFFFFFF), 0xE8F95E7Du);
    EXPECT_EQ(CRC32MPEG2(pat, 16, 0xFFFFFFFF), 0u);   // a valid section checks to 0
    // With no bytes to process, or a negative length, the starting value comes back unchanged.
    EXPECT_EQ(CRC32MPEG2(pat, 0, 0x12345678), 0x12345678u);
    EXPECT_EQ(CRC32MPEG2(pat, -3, 0x12345678), 0x12345678u);
}

TEST(CRC32MPEG2Test, PiecesAndAppendedCRC)
{
    std::mt19937 rng(11);
    std::vector<uint8_t> data(1000);
    for (auto& b : data)
        b = uint8_t(rng());
    const uint32_t whole = CRC32MPEG2(data.data(), int32_t(data.size()), 0xFFFFFFFF);
    uint32_t pieces = 0xFFFFFFFF;
    // 1000 bytes make twelve pieces of 77 and a last one of 76, so the min keeps the final call
    // inside the buffer.
    for (size_t at = 0; at < data.size(); at += 77)
        pieces = CRC32MPEG2(data.data() + at, int32_t(std::min<size_t>(77, data.size() - at)), pieces);
    EXPECT_EQ(pieces, whole);
    // The CRC must follow high byte first; in another byte order the remainder would not cancel to
    // 0.
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(uint8_t(whole >> shift));
    EXPECT_EQ(CRC32MPEG2(data.data(), int32_t(data.size()), 0xFFFFFFFF), 0u);
}

TEST(CRC32MPEG2Test, AgreesWithLibavutil)
{
    const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE);
    std::mt19937 rng(5);
    for (int round = 0; round < 200; round++) {
        // Lengths run from 0 to 599, so an empty buffer can come up too.
        std::vector<uint8_t> data(rng() % 600);
        for (auto& b : data)
            b = uint8_t(rng());
        // libavutil processes this big-endian CRC in swapped form.
        const uint32_t theirs = av_bswap32(av_crc(table, 0xFFFFFFFF, data.data(), data.size()));
        ASSERT_EQ(CRC32MPEG2(data.data(), int32_t(data.size()), 0xFFFFFFFF), theirs) << data.size();
    }
}

// The tables of a transport stream written by a real encoder all check to 0.
TEST(CRC32MPEG2Test, SectionsOfAnEncodedTransportStream)
{
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg not installed";
    char path[] = "/tmp/crc-ts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; ffmpeg reopens the file itself, and -y lets it overwrite the
    // empty one.
    close(fd);
    const std::string command = std::string("ffmpeg -v error -y -f lavfi -i sine=duration=0.2 -c:a mp2 -f mpegts ") + path;
    ASSERT_EQ(std::system(command.c_str()), 0);
    FILE* f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> ts(1 << 20);
    ts.resize(std::fread(ts.data(), 1, ts.size(), f));
    std::fclose(f);
    std::remove(path);

    int sections = 0;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        ASSERT_EQ(p[0], 0x47);
        // The PID is 13 bits across two bytes: 0x50 0x00 gives 0x10 << 8 = 0x1000, while the 0x40
        // bit of the first byte is the start flag.
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const bool start = p[1] & 0x40;
        if (!start || (pid != 0 && pid != 0x1000 && pid != 0x11))   // PAT, PMT, SDT as this encoder lays them out
            continue;
        const uint8_t* section = p + 4 + 1 + p[4];   // skip the pointer field
        // The 12-bit length counts what follows it, so the three bytes up to its end are added: 13
        // gives a 16-byte section.
        const int length = 3 + ((section[1] & 0x0F) << 8 | section[2]);
        // Stops before the CRC would read past this packet; a section continued in the next packet
        // is not reassembled.
        ASSERT_LE(section + length, p + 188);
        EXPECT_EQ(CRC32MPEG2(section, length, 0xFFFFFFFF), 0u) << "PID " << pid;
        sections++;
    }
    EXPECT_GE(sections, 3);
}
