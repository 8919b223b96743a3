// The buffered byte reader, the bit source with its scanners and the NAL-unit source.

#include "datasockets/CBitSource.h"

#include "DataTestSupport.h"
#include "NALTestSupport.h"
#include "datasockets/CDataBufferNONSocket.h"
#include "datasockets/CNALSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Tests three layers on in-memory sources: the byte buffer that refills from a source, the bit
// source that scans its bytes or the blocks of a block source, and the NAL-unit source that hands
// out payloads. Small capacities force refills and growth in the middle of a unit. Scanners leave
// the bit position at the find, so the tests step mBitPosition on before they search again. Fixed
// cases pin down lengths, positions and status codes; the random tests compare with a plain model
// or a whole-buffer splitter.
std::vector<uint8_t> Counting(int32_t n)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    // As 7 is odd, the values run through all 256 bytes before they repeat, so data shifted by
    // fewer than 256 bytes does not compare equal.
    for (int32_t i = 0; i < n; ++i)
        v[size_t(i)] = uint8_t(i * 7 + 3);
    return v;
}

}   // namespace

TEST(CDataBufferNONSocketTest, FillRoundsToGranulesAndReadsAheadBelowTheThreshold)
{
    const auto data = Counting(20000);
    MemoryNONSource source(data.data(), 20000, true);
    CDataBufferNONSocket buffer(&source, 8192, 2048, 4, 0);
    EXPECT_EQ(buffer.Seek(5000), 5000);
    EXPECT_EQ(buffer.Fill(100, false, false), 100);
    // 100 bytes rounded to end at 6144, then granule by granule while the next still fits in 8192.
    ASSERT_EQ(source.mReads.size(), 1u);
    // Rounding takes 6144 - 5000 = 1144 bytes; three more granules of 2048 make 7288, and a fourth
    // would give 9336, more than the capacity. The single recorded read also shows that Seek
    // itself reads nothing.
    EXPECT_EQ(source.mReads[0], (MemoryNONSource::Call{7288, 5000}));
    EXPECT_EQ((source.mReads[0].position + source.mReads[0].bytes) % 2048, 0);
    EXPECT_EQ(buffer.GetAvailable(), 7288);
    EXPECT_EQ(std::memcmp(buffer.PeekAt(0), data.data() + 5000, 7288), 0);

    MemoryNONSource exactSource(data.data(), 20000, true);
    CDataBufferNONSocket exact(&exactSource, 8192, 2048, 4, 0);
    // The exact flag turns off both the rounding and the reading ahead.
    EXPECT_EQ(exact.Fill(100, false, true), 100);
    EXPECT_EQ(exactSource.mReads[0], (MemoryNONSource::Call{100, 0}));
    // At or above the threshold a request is only rounded.
    MemoryNONSource bigSource(data.data(), 20000, true);
    // 3000 rounds up to 4096, two granules, which meets the threshold of 2. The buffer has room
    // for 16384 bytes, so any reading ahead would show as a longer read.
    CDataBufferNONSocket big(&bigSource, 16384, 2048, 2, 0);
    EXPECT_EQ(big.Fill(3000, false, false), 3000);
    EXPECT_EQ(bigSource.mReads[0], (MemoryNONSource::Call{4096, 0}));
}

TEST(CDataBufferNONSocketTest, TheEndOfTheSourceSetsOrBreaksTheLength)
{
    const auto data = Counting(300);
    MemoryNONSource unknown(data.data(), 300, false);
    CDataBufferNONSocket buffer(&unknown, 1024, 64, 1, 0);
    // As long as the length is unknown, the largest int32_t stands for the remaining bytes; the
    // short fill below then replaces it with a real count.
    EXPECT_EQ(buffer.GetRemaining(), 2147483647);
    EXPECT_EQ(buffer.Fill(500, false, false), 300);
    EXPECT_EQ(buffer.GetTotalLength(), 300);
    EXPECT_EQ(buffer.GetRemaining(), 300);
    EXPECT_EQ(buffer.Fill(500, false, false), 300);   // cut to the length found

    // A source that says 400 but holds 300 breaks its word: -39.
    struct Lying : MemoryNONSource {
        using MemoryNONSource::MemoryNONSource;
        // Only the reported length is raised; the reads still end after the 300 bytes given to the
        // base.
        int32_t GetLength() override { return 400; }
    } lying(data.data(), 300, true);
    CDataBufferNONSocket broken(&lying, 1024, 64, 1, 0);
    // The request has to lie between the two lengths: 350 is allowed by the claimed 400 but cannot
    // be met by 300 bytes. With an unknown length the same shortfall would just set the length.
    EXPECT_EQ(DataStatusOf([&] { (void)broken.Fill(350, false, true); }), -39);
}

TEST(CDataBufferNONSocketTest, SeekSkipCutEndAndShrink)
{
    const auto data = Counting(5000);
    MemoryNONSource source(data.data(), 5000, true);
    CDataBufferNONSocket buffer(&source, 1000, 1, 0, 8);
    (void)buffer.Fill(500, false, true);
    EXPECT_EQ(buffer.Seek(200), 200);
    // The buffer holds bytes 0 to 499, so moving to 200 only drops the first 200 and needs no new
    // read.
    EXPECT_EQ(buffer.GetAvailable(), 300);   // inside: start only
    EXPECT_EQ(source.mReads.size(), 1u);
    EXPECT_EQ(buffer.Seek(100), 100);        // before Tell: emptied
    EXPECT_EQ(buffer.GetAvailable(), 0);
    (void)buffer.Fill(50, false, true);
    EXPECT_EQ(buffer.Seek(150), 150);        // at the source position: emptied
    EXPECT_EQ(buffer.GetAvailable(), 0);
    // Positions outside the data are clamped to 0 and to the length rather than refused.
    EXPECT_EQ(buffer.Seek(-5), 0);
    EXPECT_EQ(buffer.Seek(9000), 5000);
    EXPECT_EQ(buffer.Seek(0), 0);
    (void)buffer.Fill(100, false, true);
    EXPECT_EQ(buffer.Skip(40), 40);
    EXPECT_EQ(*buffer.PeekAt(0), data[40]);
    // Of 100 bytes, 60 are left after the skip, so index 60 is the first one outside the buffer.
    EXPECT_EQ(buffer.PeekAt(60), nullptr);
    // A skip may go beyond the buffered bytes: 40 + 1000 = 1040, although only 60 were buffered.
    EXPECT_EQ(buffer.Skip(1000), 1040);
    EXPECT_EQ(buffer.GetRemaining(), 5000 - 1040);

    (void)buffer.Fill(200, false, true);
    // Shrink never enlarges: a size above the capacity leaves it at 1000 and returns that.
    EXPECT_EQ(buffer.Shrink(2000), 1000);
    EXPECT_EQ(buffer.Shrink(50), 50);         // keeps the first 50 buffered bytes
    EXPECT_EQ(buffer.GetAvailable(), 50);
    // The guard must move with the capacity. Its new place held buffered data before, so it has to
    // be cleared again.
    EXPECT_EQ(std::memcmp(buffer.GetBuffer() + 50, std::vector<uint8_t>(8, 0).data(), 8), 0);   // guard
    (void)buffer.Skip(50);
    (void)buffer.Fill(10, false, true);
    // Bytes 1040 to 1239 had been read, but shrinking kept only those up to 1089. The source has
    // to go back to 1090, otherwise the buffer would go on at 1240 and lose 150 bytes.
    EXPECT_EQ(source.mReads.back(), (MemoryNONSource::Call{10, 1090}));   // the dropped bytes again
    EXPECT_EQ(*buffer.PeekAt(0), data[1090]);

    buffer.CutEnd(4000);   // total 1000: everything buffered lies behind it
    EXPECT_EQ(buffer.GetTotalLength(), 1000);
    EXPECT_EQ(buffer.GetAvailable(), 0);
    // The position was 1090, behind the new end, and is pulled back to it.
    EXPECT_EQ(buffer.Tell(), 1000);

    MemoryNONSource unknown(data.data(), 10, false);
    CDataBufferNONSocket open(&unknown, 10, 1, 0, 0);
    // Without a known length there is no end to cut from. The two refusals below are a granularity
    // of 0 and a negative capacity.
    EXPECT_EQ(DataStatusOf([&] { open.CutEnd(1); }), -50);
    EXPECT_EQ(DataStatusOf([&] { CDataBufferNONSocket b(&unknown, 10, 0, 0, 0); }), -50);
    EXPECT_EQ(DataStatusOf([&] { CDataBufferNONSocket b(&unknown, -1, 1, 0, 0); }), -50);
}

// Random operations against the source bytes: PeekAt(i) is data[Tell + i], the counts agree with a plain
// model and the guard stays zero, also after growth and shrinking.
TEST(CDataBufferNONSocketTest, RandomOperationsMatchAPlainModel)
{
    for (const bool known : {true, false}) {
        std::mt19937 rng(known ? 2024 : 4202);
        const int32_t length = 6000;
        const auto data = Counting(length);
        MemoryNONSource source(data.data(), length, known);
        const int32_t guard = 5;
        CDataBufferNONSocket buffer(&source, 64, 16, 3, guard);
        int32_t tell = 0;
        // The model clamps positions only once the length is known, either from the start or
        // because a fill met the end.
        bool lengthFound = known;
        for (int op = 0; op < 6000; ++op) {
            SCOPED_TRACE(op);
            const int kind = int(rng() % 6);
            if (kind <= 1) {
                const int32_t n = int32_t(rng() % 200);
                const bool growth = rng() % 2, exact = rng() % 2;
                // Both are taken before the fill, since a fill with growth may change the capacity
                // and the expected result depends on the old one.
                const int32_t capacity = buffer.GetCapacity(), available = buffer.GetAvailable();
                const int32_t result = buffer.Fill(n, growth, exact);
                int32_t expected = n;
                // When enough is buffered, the result is simply n. Otherwise it is cut by the
                // remaining length and, without growth, by the capacity: 150 bytes from a capacity
                // of 64 give 64.
                if (available < n) {
                    if (lengthFound)
                        expected = std::min(expected, length - tell);
                    if (!growth && expected > capacity)
                        expected = capacity;
                    // Whether this fill met the end can only be seen afterwards, from the length
                    // the buffer now reports.
                    if (!lengthFound && buffer.GetTotalLength() != kNONLengthUnknown) {
                        lengthFound = true;   // this fill met the end
                        expected = std::min(expected, length - tell);
                    }
                }
                EXPECT_EQ(result, expected);
                EXPECT_GE(buffer.GetAvailable(), std::min(expected, length - tell));
            } else if (kind == 2) {
                const int32_t n = int32_t(rng() % 100) - 10;
                // n runs from -10 to 89; zero and negative skips must leave the position where it
                // is.
                if (n > 0)
                    tell = lengthFound ? std::min(tell + n, length) : tell + n;
                EXPECT_EQ(buffer.Skip(n), tell);
            } else if (kind == 3) {
                const int32_t p = int32_t(rng() % (length + 400)) - 100;
                tell = std::max(p, 0);
                if (lengthFound)
                    tell = std::min(tell, length);
                EXPECT_EQ(buffer.Seek(p), tell);
            } else if (kind == 4 && rng() % 8 == 0) {
                const int32_t n = 1 + int32_t(rng() % 100);
                const int32_t before = buffer.GetCapacity();
                // Shrinking may drop buffered bytes but not move the position, which the common
                // checks below verify after every operation.
                EXPECT_EQ(buffer.Shrink(n), n < before ? n : before);
            } else {
                const int32_t available = buffer.GetAvailable();
                // Also keeps the modulo below from dividing by zero when the buffer is empty.
                if (available > 0) {
                    const int32_t i = int32_t(rng() % available);
                    ASSERT_EQ(*buffer.PeekAt(i), data[size_t(tell + i)]);
                }
                EXPECT_EQ(buffer.PeekAt(available), nullptr);
            }
            ASSERT_EQ(buffer.Tell(), tell);
            ASSERT_EQ(buffer.GetRemaining(), lengthFound ? length - tell : 2147483647);
            ASSERT_LE(buffer.GetAvailable(), buffer.GetCapacity());
            if (buffer.GetAvailable() > 0) {
                ASSERT_EQ(std::memcmp(buffer.PeekAt(0), data.data() + tell, size_t(buffer.GetAvailable())), 0);
            }
            for (int32_t b = 0; b < guard; ++b)
                ASSERT_EQ(buffer.GetBuffer()[buffer.GetCapacity() + b], 0);
        }
    }
}

namespace {

// 00 00 01 65 .. 00 00 03 01 .. 00 00 01 41 .. 00 00 00 01 06 .. 00 00 01, with units longer than the
// reader's capacity so that they straddle its refills.
std::vector<uint8_t> AnnexBStream()
{
    // The filler runs contain no zero byte, so the start codes and the one emulation sequence
    // written out here are the only ones. The first header byte is at 3, the second at 151 and the
    // third at 196.
    std::vector<uint8_t> s = {0x00, 0x00, 0x01, 0x65};
    for (int i = 0; i < 90; ++i)
        s.push_back(uint8_t(0x10 + i % 200));
    s.insert(s.end(), {0x00, 0x00, 0x03, 0x01});
    for (int i = 0; i < 50; ++i)
        s.push_back(uint8_t(0x20 + i));
    s.insert(s.end(), {0x00, 0x00, 0x01, 0x41});
    for (int i = 0; i < 40; ++i)
        s.push_back(uint8_t(0x80 + i));
    s.insert(s.end(), {0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x04});
    s.insert(s.end(), {0x00, 0x00, 0x01});
    return s;
}

// The bit source owns the buffer made here, but the buffer only points to source, which must
// therefore outlive the returned object.
std::unique_ptr<CBitSource> Buffered(MemoryNONSource& source, int32_t capacity, int32_t granularity, int32_t margin)
{
    return std::make_unique<CBitSource>(std::make_unique<CDataBufferNONSocket>(&source, capacity, granularity, 1, 8),
                                        margin);
}

}   // namespace

TEST(CBitSourceTest, FindNALUnitAcrossRefillsGivesLengthsAndEmulationFlags)
{
    const auto stream = AnnexBStream();
    MemoryNONSource source(stream.data(), int32_t(stream.size()), true);
    auto bits = Buffered(source, 64, 16, 0);
    bool emulation = false;
    // Header, 90 filler bytes, the four bytes 00 00 03 01 and 50 more make 145 bytes, given in
    // bits. That is more than twice the capacity of 64, so the unit must be kept together across
    // refills. The 03 is still counted.
    EXPECT_EQ(bits->FindNALUnit(emulation), (1 + 90 + 4 + 50) * 8);
    EXPECT_TRUE(emulation);
    EXPECT_EQ(bits->GetAbsoluteBitPosition(), 3 * 8);
    // The find leaves the position on the unit's header byte, so the caller has to step over the
    // unit, or the next search would start inside it.
    bits->mBitPosition += (1 + 90 + 4 + 50) * 8;
    EXPECT_EQ(bits->FindNALUnit(emulation), (1 + 40 + 1) * 8);   // keeps the 4-byte code's leading 00
    EXPECT_FALSE(emulation);
    bits->mBitPosition += (1 + 40 + 1) * 8;
    EXPECT_EQ(bits->FindNALUnit(emulation), 3 * 8);
    bits->mBitPosition += 3 * 8;
    EXPECT_EQ(bits->FindNALUnit(emulation), 0);   // a trailing 00 00 01 starts no unit
    const auto reference = ReferenceUnits(stream.data(), int32_t(stream.size()));
    ASSERT_EQ(reference.size(), 3u);
    // Header offset, raw length and emulation flag of the splitter agree with the first find
    // above, so the reference used in the random test is itself checked once against known
    // numbers.
    EXPECT_EQ(reference[0], (RefUnit{3, 145, true}));
}

TEST(CBitSourceTest, NALSourceCopiesUnitsWithEmulationBytesAndHandsOthersOutInPlace)
{
    auto stream = AnnexBStream();
    // Trailing filler keeps the third unit far from the end: it is handed out in place.
    stream.insert(stream.end(), {0x42, 0x43, 0x44});
    stream.insert(stream.end(), 200, 0x55);
    MemoryNONSource source(stream.data(), int32_t(stream.size()), true);
    CNALSource nal(&source, 64, 16, 1, 8, 64);
    int32_t length = 0;
    const uint8_t* unit = nal.Next(length);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(nal.LastWasCopied());
    // One less than the raw 145 bytes of the unit.
    EXPECT_EQ(length, 144);   // the 03 left out
    EXPECT_EQ(unit[0], 0x65);
    // The header is byte 0 and the filler bytes 1 to 90, so the sequence 00 00 03 01 starts at 91
    // and reads 00 00 01 once the 03 is gone.
    EXPECT_EQ(std::vector<uint8_t>(unit + 91, unit + 94), (std::vector<uint8_t>{0x00, 0x00, 0x01}));
    // A copied unit is followed by six zero bytes, which lie behind the reported length and are
    // not part of the payload.
    EXPECT_EQ(std::vector<uint8_t>(unit + length, unit + length + 6), std::vector<uint8_t>(6, 0));

    unit = nal.Next(length);
    ASSERT_NE(unit, nullptr);
    EXPECT_FALSE(nal.LastWasCopied());
    EXPECT_EQ(length, 42);
    EXPECT_EQ(unit[0], 0x41);
    EXPECT_EQ(unit[41], 0x00);

    unit = nal.Next(length);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::vector<uint8_t>(unit, unit + 3), (std::vector<uint8_t>{0x06, 0x05, 0x04}));
    unit = nal.Next(length);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(nal.LastWasCopied());   // ends at the end of the data: copied
    // The header 42, then 43 44 and 200 filler bytes. It holds no emulation byte, so only its
    // place at the end of the data makes it a copy.
    EXPECT_EQ(length, 203);
    EXPECT_EQ(nal.Next(length), nullptr);

    // A second bit source reads the payloads block by block.
    MemoryNONSource again(stream.data(), int32_t(stream.size()), true);
    CNALSource units(&again, 64, 16, 1, 8, 64);
    // This bit source pulls its blocks out of units, so units is declared first and thereby
    // destroyed last.
    CBitSource payloads(units.AsBlockSource(), 0);
    std::vector<int32_t> headers;
    // Each NextBlock moves mData to the next payload, whose first byte is the unit's header byte.
    while (payloads.NextBlock())
        headers.push_back(payloads.mData[0]);
    EXPECT_EQ(headers, (std::vector<int32_t>{0x65, 0x41, 0x06, 0x42}));
}

// Random streams with many start codes and emulation bytes, through small buffers, against the whole-buffer
// reference splitter.
TEST(CBitSourceTest, NALSourceMatchesAReferenceSplitterOnRandomStreams)
{
    std::mt19937 rng(8086);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> stream;
        const int32_t size = 200 + int32_t(rng() % 4000);
        // Start codes, emulation sequences and single zeros are far more frequent than in uniform
        // random bytes, so runs of zeros often touch a code or one another. The last piece may
        // take the stream a few bytes past size.
        while (int32_t(stream.size()) < size) {
            const uint32_t r = rng() % 100;
            if (r < 4)
                stream.insert(stream.end(), {0, 0, 1, uint8_t(1 + rng() % 255)});
            else if (r < 6)
                stream.insert(stream.end(), {0, 0, 3});
            else if (r < 8)
                stream.insert(stream.end(), {0, 0, 0, 1});
            else if (r < 20)
                stream.push_back(0);
            else
                stream.push_back(uint8_t(1 + rng() % 255));
        }
        const bool known = rng() % 2;
        // Capacities from 16 to 215 bytes are often smaller than a unit, and the granularity
        // varies separately, so refills fall at many places within units and start codes.
        const int32_t capacity = 16 + int32_t(rng() % 200), granularity = 1 + int32_t(rng() % 32);
        const int32_t tail = int32_t(rng() % 256);
        MemoryNONSource source(stream.data(), int32_t(stream.size()), known);
        CNALSource nal(&source, capacity, granularity, int32_t(rng() % 4), int32_t(rng() % 16), tail);
        const auto reference = ReferenceUnits(stream.data(), int32_t(stream.size()));
        size_t index = 0;
        int32_t length = 0;
        while (const uint8_t* unit = nal.Next(length)) {
            ASSERT_LT(index, reference.size());
            const RefUnit& r = reference[index++];
            const uint8_t* raw = stream.data() + r.header;
            const auto expected = r.emulation ? WithoutEmulationBytes(raw, r.length)
                                              : std::vector<uint8_t>(raw, raw + r.length);
            ASSERT_EQ(std::vector<uint8_t>(unit, unit + length), expected);
            // The rule holds in one direction only: a unit handed out in place must have no
            // emulation bytes, but a copied one may have none either, for instance at the end of
            // the data.
            if (nal.LastWasCopied())
                ASSERT_EQ(std::vector<uint8_t>(unit + length, unit + length + 6), std::vector<uint8_t>(6, 0));
            else
                ASSERT_FALSE(r.emulation);
        }
        // The check in the loop catches units too many; this one catches units that were left out.
        EXPECT_EQ(index, reference.size());
    }
}

namespace {

std::vector<uint8_t> Frame(std::initializer_list<uint8_t> bytes) { return bytes; }

}   // namespace

TEST(CBitSourceTest, FindAC3SyncInEitherByteOrderSkipsImplausibleCodes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool found;
        int32_t offset, fscod, frmsizecod;
    };
    // The code byte holds fscod in its upper two bits and frmsizecod in the lower six: 0x5E is 01
    // 011110, so 1 and 30, and 0x84 gives 2 and 4. It is the fifth byte of the frame, or the sixth
    // when the byte pairs are swapped. Rejected are fscod 3 (0xC4) and frmsizecod 38 (0x26).
    const Case cases[] = {
        {"0B 77 with code 0x1E", Frame({0x12, 0x0B, 0x77, 0xAA, 0xBB, 0x1E, 0, 0, 0}), true, 1, 0, 30},
        {"swapped 77 0B", Frame({0x77, 0x0B, 0xBB, 0xAA, 0x00, 0x5E, 0, 0}), true, 0, 1, 30},
        {"fscod 3 skipped", Frame({0x0B, 0x77, 0, 0, 0xC4, 0, 0, 0, 0x0B, 0x77, 0, 0, 0x84, 0, 0, 0}), true, 8, 2, 4},
        {"frmsizecod 38 skipped", Frame({0x0B, 0x77, 0, 0, 0x26, 0, 0, 0, 0, 0}), false, 0, 0, 0},
        {"too close to the end", Frame({0, 0x0B, 0x77, 0, 0, 0x10, 0}), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryNONSource source(c.bytes.data(), int32_t(c.bytes.size()), true);
        // A capacity of 4 does not even reach the code byte, so the scan has to get more data than
        // the buffer was made for.
        auto bits = Buffered(source, 4, 1, 0);
        int32_t fscod = -1, frmsizecod = -1;
        ASSERT_EQ(bits->FindAC3Sync(fscod, frmsizecod), c.found);
        if (c.found) {
            EXPECT_EQ(bits->GetAbsoluteBitPosition(), c.offset * 8);
            EXPECT_EQ(fscod, c.fscod);
            EXPECT_EQ(frmsizecod, c.frmsizecod);
        }
        // The reference is asked only whether there is a sync at all; its offset is fixed by the
        // table.
        EXPECT_EQ(ReferenceAC3Syncs(c.bytes.data(), int32_t(c.bytes.size())).empty(), !c.found);
    }
}

TEST(CBitSourceTest, FindPatternInBufferedAndBlockMode)
{
    const uint8_t bytes[] = {0x47, 0x00, 0x00, 0x01, 0xB3, 0x11, 0x22, 0x00, 0x00, 0x01, 0xB8, 0x33, 0x44};
    MemoryNONSource source(bytes, sizeof bytes, true);
    auto bits = Buffered(source, 4, 1, 0);
    EXPECT_EQ(bits->FindPattern(0xFFFFFFFF, 0x000001B8), 0x000001B8u);
    EXPECT_EQ(bits->GetAbsoluteBitPosition(), 7 * 8);
    // Bit 57 is not on a byte border, so the search goes on at byte 8, one past the start of the
    // last match. A result of 0 means that nothing was found.
    bits->mBitPosition += 1;
    EXPECT_EQ(bits->FindPattern(0xFFFFFF00, 0x00000100), 0u);   // rounded up past the match: none left

    // In block mode a match across two blocks is not seen; one inside a block is.
    SliceBlockSource blocks(bytes, sizeof bytes, {5, 8});
    CBitSource blockBits(&blocks, 0);
    EXPECT_EQ(blockBits.FindPattern(0xFFFFFF00, 0x00000100), 0x000001B8u);
    // Absolute positions run on across blocks: 5 bytes of the first block plus 2 in the second.
    EXPECT_EQ(blockBits.GetAbsoluteBitPosition(), 7 * 8);
    blockBits.Close();
    // The current block stays on loan until Close, which gives it back.
    EXPECT_EQ(blocks.mOutstanding, 0);
}

TEST(CBitSourceTest, RequireBitsReplaceLast32AndFormatBits)
{
    const uint8_t bytes[] = {0xA5, 0x01, 0x02, 0x03, 0x04, 0x05};
    MemoryNONSource source(bytes, sizeof bytes, true);
    auto bits = Buffered(source, 16, 1, 0);
    bits->RequireBits(48);
    EXPECT_EQ(DataStatusOf([&] { bits->RequireBits(49); }), -111);
    // The last four bytes, 02 03 04 05, are returned as a big-endian word and replaced by the new
    // one in the reader's data, highest byte first.
    EXPECT_EQ(bits->ReplaceLast32(0xDEADBEEF), 0x02030405u);
    EXPECT_EQ(bits->mData[2], 0xDE);
    EXPECT_EQ(bits->mData[5], 0xEF);
    bits->mBitPosition = 24;   // 24 bits left: too few
    EXPECT_EQ(DataStatusOf([&] { (void)bits->ReplaceLast32(0); }), -111);

    // The third and fourth arguments are the first bit and the bit behind the last; the first
    // argument caps the number of digits. Bits 4 onwards of A5 are 0101, of which a limit of 3
    // leaves 010.
    EXPECT_EQ(std::string(CBitSource::FormatBits(100, bytes, 0, 8)), "<10100101>");
    EXPECT_EQ(std::string(CBitSource::FormatBits(3, bytes, 4, 16)), "<010>");
    EXPECT_EQ(std::string(CBitSource::FormatBits(10, bytes, 5, 5)), "<>");
    // 2^17 bytes are exactly 2^20 bits, so the data covers the whole range asked for and only the
    // text buffer limits the output.
    const std::vector<uint8_t> many(1 << 17, 0xFF);
    const std::string longest = CBitSource::FormatBits(1 << 20, many.data(), 0, 1 << 20);
    EXPECT_LT(longest.size(), 1100u);   // clamped to the buffer
    EXPECT_EQ(longest.front(), '<');
    EXPECT_EQ(longest.back(), '>');

    SliceBlockSource blocks(bytes, sizeof bytes, {2});
    CBitSource blockBits(&blocks, 0);
    EXPECT_EQ(blockBits.EnsureBits(8), 0);   // nothing before the first block
    EXPECT_TRUE(blockBits.NextBlock());
    // The result is the number of bits at hand, here one block of 2 bytes, and may be less than
    // requested; RequireBits is the call that throws in that case.
    EXPECT_EQ(blockBits.EnsureBits(32), 16);   // block mode never refills
    EXPECT_EQ(DataStatusOf([&] { blockBits.RequireBits(17); }), -111);
    EXPECT_TRUE(blockBits.NextBlock());
    EXPECT_EQ(blockBits.GetAbsoluteBitPosition(), 16);
    EXPECT_TRUE(blockBits.NextBlock());
    // The six bytes make three blocks of 2. The call that finds no fourth one also hands the third
    // back, so nothing is outstanding even without Close.
    EXPECT_FALSE(blockBits.NextBlock());
    EXPECT_EQ(blocks.mOutstanding, 0);
}
