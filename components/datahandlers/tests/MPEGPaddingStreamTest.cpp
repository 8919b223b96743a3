/*
 * Checks the MPEG-1 padding packs, each filling one sector, and the endless-looking stream made of
 * them. Single packs are compared with literal bytes and decoded again by arithmetic written out
 * here. Those packs, laid end to end, are then the reference for reads at arbitrary positions.
 * Buffers start as 0xEE, so that bytes left out or written by mistake can be seen.
 */
#include "components/datahandlers/MPEGPaddingStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UInt8>;

Bytes Pack(UInt64 scr, UInt32 sectorSize, UInt32 packsPerSecond)
{
    Bytes b(sectorSize, 0xEE);
    EXPECT_EQ(MakeMPEGPaddingPack(scr, sectorSize, packsPerSecond, b.data()), noErr);
    return b;
}

// The SCR read back from bytes 4 to 8 as ISO/IEC 11172-1 places it, or -1 when a marker is wrong.
long long DecodeSCR(const Bytes& p)
{
    // The mask keeps the four fixed bits and the marker and drops the three clock bits between
    // them, so 0x29 passes as well as 0x21.
    if ((p[4] & 0xF1) != 0x21 || (p[6] & 1) != 1 || (p[8] & 1) != 1)
        return -1;
    const unsigned long long high = (p[4] >> 1) & 7;
    const unsigned long long mid = (unsigned(p[5]) << 8 | p[6]) >> 1;
    const unsigned long long low = (unsigned(p[7]) << 8 | p[8]) >> 1;
    // The parts have 3, 15 and 15 bits, 33 in all. A first byte of 0x29 gives a high part of 4,
    // which is 2 to the power 32.
    return (long long)(high << 30 | mid << 15 | low);
}

TEST(MPEGPaddingStreamTest, PackOfACDSector)
{
    const Bytes p = Pack(0, 2352, 75);
    const Bytes head = {
        0x00, 0x00, 0x01, 0xBA,         // pack start code
        0x21, 0x00, 0x01, 0x00, 0x01,   // '0010', SCR 0 and its markers
        0x80, 0x1B, 0x91,               // marker, mux_rate 3528 (75 x 2352 / 50), marker
        0x00, 0x00, 0x01, 0xBE,         // padding stream
        0x09, 0x1E,                     // packet length 2334
        0x0F,                           // first byte of the padding
    };
    ASSERT_EQ(p.size(), 2352u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 19), head);
    // The header takes 18 bytes, so the packet length is 2352 - 18 = 2334: the byte 0x0F and 2333
    // bytes of 0xFF.
    EXPECT_EQ(Bytes(p.begin() + 19, p.end()), Bytes(2333, 0xFF));
}

TEST(MPEGPaddingStreamTest, SystemClockReferenceFieldsAndSectorSizes)
{
    EXPECT_EQ(Pack(UInt64(1) << 32, 2352, 75)[4], 0x29);
    // The values lie on both sides of the joins between the parts, at bits 15 and 30, and end with
    // the largest 33-bit clock.
    const UInt64 scrs[] = {0, 1, 0x7FFF, 0x8000, 0x3FFFFFFF, 0x40000000, 0x123456789, 0x1FFFFFFFF};
    for (UInt64 scr : scrs) {
        SCOPED_TRACE(scr);
        EXPECT_EQ(DecodeSCR(Pack(scr, 2048, 75)), (long long)scr);
    }
    struct Case {
        UInt32 sectorSize, packsPerSecond;
        // The rate counts 2352 bytes for a pack whatever the sector size: 2048 at 75 still gives
        // 3528, not 3072. Fractions are dropped, so 2352 / 50 = 47.04 gives 47.
        UInt32 muxRate;   // in units of 50 bytes per second
    } cases[] = {{2048, 75, 3528}, {2352, 1, 47}, {2324, 150, 7056}, {2048, 25, 1176}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectorSize);
        const Bytes p = Pack(90000, c.sectorSize, c.packsPerSecond);
        EXPECT_EQ(p.size(), c.sectorSize);
        const UInt32 field = UInt32(p[9]) << 16 | UInt32(p[10]) << 8 | p[11];
        EXPECT_EQ(field & 0x800001, 0x800001u) << "markers";
        EXPECT_EQ((field >> 1) & 0x3FFFFF, c.muxRate);
        EXPECT_EQ(UInt32(p[16]) << 8 | p[17], c.sectorSize - 18);
        EXPECT_EQ(p[18], 0x0F);
        EXPECT_EQ(p.back(), 0xFF);
    }
}

TEST(MPEGPaddingStreamTest, RefusedArguments)
{
    // 2047 and 2353 lie just outside the accepted sizes; 2048 and 2352 are used successfully
    // above.
    struct Case {
        const char* name;
        UInt32 sectorSize, packsPerSecond;
        bool nullOut;
    } cases[] = {{"sector 2047", 2047, 75, false}, {"sector 2353", 2353, 75, false}, {"sector 0", 0, 75, false},
                 {"0 packs per second", 2048, 0, false},  {"null destination", 2048, 75, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b(4096, 0xEE);
        UInt8* out = c.nullOut ? nullptr : b.data();
        EXPECT_EQ(MakeMPEGPaddingPack(0, c.sectorSize, c.packsPerSecond, out), paramErr);
        EXPECT_EQ(ReadMPEGPaddingStream(0, c.sectorSize, c.packsPerSecond, 0, out, 100), paramErr);
        // A count of 0 does not excuse bad arguments: they are checked first.
        EXPECT_EQ(ReadMPEGPaddingStream(0, c.sectorSize, c.packsPerSecond, 0, out, 0), paramErr);
        EXPECT_EQ(b, Bytes(4096, 0xEE));
    }
    UInt8 one = 0xEE;
    // With valid arguments a count of 0 succeeds at any position and writes nothing.
    EXPECT_EQ(ReadMPEGPaddingStream(0, 2048, 75, 5000, &one, 0), noErr);
    EXPECT_EQ(one, 0xEE);
}

TEST(MPEGPaddingStreamTest, StreamReadsAreTheSectorsBuiltOneByOne)
{
    const UInt64 start = 1000;
    const UInt64 step = 90000 / 75;
    Bytes stream;
    for (int n = 0; n < 3; ++n) {
        const Bytes sector = Pack(start + UInt64(n) * step, 2048, 75);
        stream.insert(stream.end(), sector.begin(), sector.end());
    }
    Bytes got(3000, 0xEE);
    // The read starts and ends inside a sector: 48 bytes of the first, all 2048 of the second and
    // 904 of the third. The second sector's header is thus at offset 48 of the result.
    ASSERT_EQ(ReadMPEGPaddingStream(start, 2048, 75, 2000, got.data(), 3000), noErr);
    EXPECT_EQ(got, Bytes(stream.begin() + 2000, stream.begin() + 5000));
    EXPECT_EQ(DecodeSCR(Bytes(got.begin() + 48, got.begin() + 60)), (long long)(start + step));
    EXPECT_EQ(DecodeSCR(Bytes(got.begin() + 48 + 2048, got.begin() + 60 + 2048)), (long long)(start + 2 * step));

    // Every boundary case of a four-sector stream at an odd rate.
    const UInt32 sector = 2324;
    const UInt32 pps = 7;   // step 12857
    Bytes four;
    for (int n = 0; n < 4; ++n) {
        const Bytes s = Pack(UInt64(n) * (90000 / pps), sector, pps);
        four.insert(four.end(), s.begin(), s.end());
    }
    const UInt64 positions[] = {0, 1, sector - 1, sector, sector + 1, 2 * sector - 5, 3 * sector};
    // The longest count covers at least three sectors, from any position.
    const UInt32 counts[] = {1, 5, sector - 1, sector, sector + 1, 2 * sector + 7};
    for (UInt64 at : positions)
        for (UInt32 count : counts) {
            // The reference has only four sectors, 9296 bytes. From 3 * 2324 = 6972, a read of
            // 2325 would need 9297 and is left out.
            if (at + count > four.size())
                continue;
            SCOPED_TRACE(std::to_string(count) + " at " + std::to_string(at));
            // One byte more than requested, to catch a write past the end.
            Bytes dst(count + 1, 0xEE);
            ASSERT_EQ(ReadMPEGPaddingStream(0, sector, pps, at, dst.data(), count), noErr);
            EXPECT_EQ(Bytes(dst.begin(), dst.end() - 1), Bytes(four.begin() + long(at), four.begin() + long(at + count)));
            EXPECT_EQ(dst.back(), 0xEE);
        }
}

}   // namespace
