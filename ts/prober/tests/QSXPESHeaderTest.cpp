// The PES header parser and the video PES search over hand-built headers and packets.
#include "ts/prober/QSXFileInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The five bytes of a time stamp with the given four-bit prefix.
std::vector<uint8_t> Stamp(uint8_t prefix, int64_t t)
{
    // The 33 bits are cut into 3, 15 and 15, and each group ends in a marker bit of 1. With prefix
    // 2, kPTS gives 29 8D 15 CF 13: its top three bits are 4, so the first byte is 0x20 | 4 << 1 |
    // 1. The casts drop the bits that belong to earlier bytes.
    return {uint8_t(prefix << 4 | ((t >> 30) & 7) << 1 | 1), uint8_t(t >> 22), uint8_t(((t >> 15) & 0x7F) << 1 | 1),
            uint8_t(t >> 7), uint8_t((t & 0x7F) << 1 | 1)};
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bit 32 is set, so a parser that keeps only 32 bits of the stamp returns a different value.
constexpr int64_t kPTS = 0x1'2345'6789;   // 33 bits
// Differs from kPTS in its top bits too, so reading the two stamps in the wrong order shows up.
constexpr int64_t kDTS = 0x0'89AB'CDEF;

// One row of the table: expected is the offset of the first payload byte, or -1 for a refused
// header. A stamp the header does not carry is expected as 0.
struct PESCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int expected;
    int64_t pts, dts;
};

std::vector<PESCase> Cases()
{
    // Two payload bytes put the payload offset inside the buffer. Rows that leave them out end
    // exactly at that offset, and those expect -1.
    const std::vector<uint8_t> pay = {0xAA, 0xBB};
    // MPEG-2 rows expect 9 fixed bytes plus the header data length, as in 9 + 5 = 14 and 9 + 3 =
    // 12. MPEG-1 rows have no such length and add up what follows byte 6: stuffing, two bytes of
    // STD fields, then stamps or a single 0x0F. One stuffing byte, the STD fields and both stamps
    // give 6 + 1 + 2 + 10 = 19.
    return {
        {"mpeg2 pts, header data 5", Cat({{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5}, Stamp(2, kPTS), pay}), 14, kPTS, 0},
        {"mpeg2 pts and dts", Cat({{0, 0, 1, 0xC0, 0, 0, 0x84, 0xC0, 10}, Stamp(3, kPTS), Stamp(1, kDTS), pay}), 19, kPTS, kDTS},
        {"mpeg2 no stamps, stuffing", Cat({{0, 0, 1, 0xBD, 0, 0, 0x80, 0x00, 3, 0xFF, 0xFF, 0xFF}, pay}), 12, 0, 0},
        {"mpeg2 0xFD", Cat({{0, 0, 1, 0xFD, 0, 0, 0x80, 0x00, 0}, pay}), 9, 0, 0},
        {"mpeg2 0xEF", Cat({{0, 0, 1, 0xEF, 0, 0, 0x80, 0x00, 0}, pay}), 9, 0, 0},
        {"mpeg1 stuffing, no stamps", Cat({{0, 0, 1, 0xC0, 0, 0, 0xFF, 0xFF, 0x0F}, pay}), 9, 0, 0},
        {"mpeg1 STD fields", Cat({{0, 0, 1, 0xE0, 0, 0, 0x60, 0x2E, 0x0F}, pay}), 9, 0, 0},
        {"mpeg1 pts", Cat({{0, 0, 1, 0xE0, 0, 0}, Stamp(2, kPTS), pay}), 11, kPTS, 0},
        {"mpeg1 stuffing, STD, pts and dts", Cat({{0, 0, 1, 0xE0, 0, 0, 0xFF, 0x40, 0x00}, Stamp(3, kPTS), Stamp(1, kDTS), pay}), 19, kPTS, kDTS},
        {"stream id 0xBE", Cat({{0, 0, 1, 0xBE, 0, 0, 0x80, 0x00, 0}, pay}), -1, 0, 0},
        {"stream id 0xF0", Cat({{0, 0, 1, 0xF0, 0, 0, 0x80, 0x00, 0}, pay}), -1, 0, 0},
        {"no start code", Cat({{0, 1, 1, 0xE0, 0, 0, 0x80, 0x00, 0}, pay}), -1, 0, 0},
        {"length 6", {0, 0, 1, 0xE0, 0, 0}, -1, 0, 0},
        {"mpeg2 length 9", {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0}, -1, 0, 0},
        {"mpeg2 payload at length", Cat({{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5}, Stamp(2, kPTS)}), -1, 0, 0},
        {"mpeg1 only stuffing", {0, 0, 1, 0xE0, 0, 0, 0xFF, 0xFF, 0xFF}, -1, 0, 0},
        {"mpeg1 STD fields to the end", {0, 0, 1, 0xE0, 0, 0, 0xFF, 0x40, 0x00}, -1, 0, 0},
        {"mpeg1 pts to the end", Cat({{0, 0, 1, 0xE0, 0, 0}, Stamp(2, kPTS)}), -1, 0, 0},
        {"mpeg1 no stamps to the end", {0, 0, 1, 0xE0, 0, 0, 0x0F}, -1, 0, 0},
    };
}

TEST(QSXPESHeaderTest, Table)
{
    for (const PESCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Exact-size heap copies, so that ASan sees any read past the end.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size()]);
        std::memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
        // Neither 0 nor a stamp of the table, so the checks below prove that the parser writes
        // both outputs, even when it returns -1.
        int64_t pts = -7, dts = -7;
        EXPECT_EQ(QSXParsePESHeader(bytes.get(), int32_t(c.bytes.size()), pts, dts), c.expected);
        EXPECT_EQ(pts, c.pts);
        EXPECT_EQ(dts, c.dts);
    }
}

TEST(QSXPESHeaderTest, MPEG2StampsPastTheEndStayZero)
{
    // PES_header_data_length 0 puts the payload at 9, inside the buffer, while the flags claim stamps the
    // buffer does not hold: they are not read.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t pts, dts;
    };
    // A PTS takes bytes 9 to 13 and a DTS bytes 14 to 18. The first buffer ends after 12 bytes,
    // inside the PTS. The second has 9 + 5 + 2 = 16 bytes, so its PTS is whole and is returned
    // while the DTS stays 0.
    const std::vector<Case> cases = {
        {"pts claimed, 12 bytes", {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0, 0x21, 0x00, 0x01}, 0, 0},
        {"pts and dts claimed, pts whole", Cat({{0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 0}, Stamp(3, kPTS), {0x11, 0x00}}), kPTS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size()]);
        std::memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
        int64_t pts = -7, dts = -7;
        EXPECT_EQ(QSXParsePESHeader(bytes.get(), int32_t(c.bytes.size()), pts, dts), 9);
        EXPECT_EQ(pts, c.pts);
        EXPECT_EQ(dts, c.dts);
    }
}

// One 188-byte packet: PID, flags, optional adaptation field of afl bytes, then payload.
std::vector<uint8_t> Packet(int pid, bool start, bool payload, int afl, std::vector<uint8_t> data)
{
    // Bytes that are not written below stay 0xFF, both inside the adaptation field and after the
    // data.
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    // The high PID bits are not masked, so pid must stay below 0x2000 or it would spill into the
    // flag bits.
    p[1] = uint8_t((start ? 0x40 : 0) | pid >> 8);
    p[2] = uint8_t(pid);
    // An afl of -1 means no adaptation field, while 0 still writes a length byte and moves the
    // payload to offset 5.
    p[3] = uint8_t((afl >= 0 ? 0x20 : 0) | (payload ? 0x10 : 0));
    size_t at = 4;
    if (afl >= 0) {
        p[4] = uint8_t(afl);
        at = 5 + size_t(afl);
    }
    // Data that does not fit is cut at the packet's end: with afl 180 the payload starts at 185
    // and only three bytes remain.
    for (size_t i = 0; i < data.size() && at + i < 188; i++)
        p[at + i] = data[i];
    return p;
}

TEST(QSXPESHeaderTest, FindVideoPESPID)
{
    const std::vector<uint8_t> video = {0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
    const std::vector<uint8_t> audio = {0, 0, 1, 0xC0, 0, 0, 0x80, 0, 0};
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> packets;
        int expected;
    };
    // The accepted PIDs run from 0x10 to 0x1FFD, tested on both sides of each limit except 0x10
    // itself. An adaptation field of 180 leaves three payload bytes, too few for a start code with
    // its stream id, while 179 leaves exactly four. A lone packet is refused even though it holds
    // a video header.
    const std::vector<Case> cases = {
        {"audio then video", {Packet(0x101, true, true, -1, audio), Packet(0x100, true, true, -1, video)}, 0x100},
        {"0xFD after adaptation field", {Packet(0x20, true, true, -1, audio), Packet(0x30, true, true, 10, {0, 0, 1, 0xFD})}, 0x30},
        {"no start indicator", {Packet(0x100, false, true, -1, video), Packet(0x101, false, true, -1, video)}, -1},
        {"PID below 0x10", {Packet(0x0F, true, true, -1, video), Packet(0x1FFE, true, true, -1, video)}, -1},
        {"PID 0x1FFD", {Packet(0x1FFD, true, true, -1, video), Packet(0x100, true, true, -1, video)}, 0x1FFD},
        {"no payload", {Packet(0x100, true, false, 183, {}), Packet(0x101, true, true, -1, audio)}, -1},
        {"adaptation field 180 skipped", {Packet(0x100, true, true, 180, video), Packet(0x101, true, true, 179, {0, 0, 1, 0xE1})}, 0x101},
        {"second packet lost sync", {Packet(0x101, true, true, -1, audio), Packet(0x100, true, true, -1, video)}, -1},
        {"one packet only", {Packet(0x100, true, true, -1, video)}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        for (const auto& p : c.packets)
            bytes.insert(bytes.end(), p.begin(), p.end());
        // The row has the same packets as "audio then video", so the broken sync byte alone turns
        // 0x100 into -1. The match is by name: renaming the row without this line leaves the
        // packets intact.
        if (std::string(c.name) == "second packet lost sync")
            bytes[188] = 0x48;
        std::unique_ptr<uint8_t[]> heap(new uint8_t[bytes.size()]);
        std::memcpy(heap.get(), bytes.data(), bytes.size());
        EXPECT_EQ(QSXFindVideoPESPID(heap.get(), int32_t(bytes.size())), c.expected);
    }
}

}   // namespace
