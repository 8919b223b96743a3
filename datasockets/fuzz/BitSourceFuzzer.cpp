// Fuzz target over the byte reader and the bit source: the input, behind a header that picks the reader's
// settings, goes through the NAL-unit, AC-3 and pattern scanners, which must agree with the whole-buffer
// references; then RequireBits and ReplaceLast32; then the same bytes in block mode, in blocks of random
// sizes, which must stay in bounds and hand every block back.

#include "datasockets/CBitSource.h"
#include "datasockets/CDataBufferNONSocket.h"
#include "datasockets/CNALSource.h"

#include "../tests/NALTestSupport.h"

#include "foundation/LException.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct Settings {
    bool known;
    int32_t capacity, granularity, threshold, guard, tail;
    uint32_t mask, pattern;
};

std::unique_ptr<CBitSource> Reader(MemoryNONSource& source, const Settings& s)
{
    return std::make_unique<CBitSource>(
        std::make_unique<CDataBufferNONSocket>(&source, s.capacity, s.granularity, s.threshold, s.guard), s.tail);
}

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return 0;
    const Settings s{bool(data[0] & 1),
                     1 + data[1],
                     1 + (data[2] & 63),
                     data[3] & 7,
                     data[4] & 15,
                     (data[5] & 31) * 8,
                     uint32_t(data[6]) << 24 | 0xFFFF00u,
                     uint32_t(data[7]) << 24 | 0x000100u};
    // The stream is a copy, so that reads past it show.
    const std::vector<uint8_t> stream(data + 12, data + size);
    const int32_t n = int32_t(stream.size());
    const uint8_t* bytes = stream.data();

    try {
        {   // NAL units against the splitter.
            MemoryNONSource source(bytes, n, s.known);
            CNALSource nal(&source, s.capacity, s.granularity, s.threshold, s.guard, s.tail);
            const auto reference = ReferenceUnits(bytes, n);
            size_t index = 0;
            int32_t length = 0;
            while (const uint8_t* unit = nal.Next(length)) {
                Check(index < reference.size());
                const RefUnit& r = reference[index++];
                const auto expected = r.emulation ? WithoutEmulationBytes(bytes + r.header, r.length)
                                                  : std::vector<uint8_t>(bytes + r.header, bytes + r.header + r.length);
                Check(std::vector<uint8_t>(unit, unit + length) == expected);
                if (nal.LastWasCopied())
                    for (int i = 0; i < 6; ++i)
                        Check(unit[length + i] == 0);
            }
            Check(index == reference.size());
        }
        {   // AC-3 syncs, one byte past each find.
            MemoryNONSource source(bytes, n, s.known);
            auto bits = Reader(source, s);
            const auto reference = ReferenceAC3Syncs(bytes, n);
            size_t index = 0;
            int32_t fscod = 0, frmsizecod = 0;
            while (bits->FindAC3Sync(fscod, frmsizecod)) {
                Check(index < reference.size() && bits->GetAbsoluteBitPosition() == int64_t(reference[index++]) * 8);
                bits->mBitPosition += 8;
            }
            Check(index == reference.size());
        }
        {   // A pattern from the header, one byte past each find; then the bit helpers.
            MemoryNONSource source(bytes, n, s.known);
            auto bits = Reader(source, s);
            int32_t expected = 0;
            while (const uint32_t word = bits->FindPattern(s.mask, s.pattern)) {
                while (expected + 5 <= n) {
                    const uint32_t w = uint32_t(bytes[expected]) << 24 | uint32_t(bytes[expected + 1]) << 16 |
                                       uint32_t(bytes[expected + 2]) << 8 | bytes[expected + 3];
                    if ((w & s.mask) == s.pattern)
                        break;
                    ++expected;
                }
                Check(bits->GetAbsoluteBitPosition() == int64_t(expected) * 8 && (word & s.mask) == s.pattern);
                bits->mBitPosition += 8;
                ++expected;
            }
            MemoryNONSource again(bytes, n, s.known);
            auto helpers = Reader(again, s);
            helpers->mBitPosition = data[8] & 7;
            try {
                helpers->RequireBits(data[9] * 4);
            } catch (const LException&) {
            }
            try {
                (void)helpers->ReplaceLast32(0xA5A5A5A5);
            } catch (const LException&) {
            }
            (void)CBitSource::FormatBits(data[10], bytes, data[8], n * 8 < data[11] * 8 ? n * 8 : data[11] * 8);
        }
        {   // Block mode: blocks of 1 to 64 bytes, sizes taken from the stream itself.
            std::vector<int32_t> sizes;
            for (int32_t i = 0; i < n && sizes.size() < 64; ++i)
                sizes.push_back(1 + (bytes[i] & 63));
            SliceBlockSource blocks(bytes, n, sizes);
            {
                CBitSource bits(&blocks, s.tail);
                bool emulation = false;
                int32_t guard = 0;
                while (bits.FindNALUnit(emulation) > 0 && ++guard < 100000)
                    bits.mBitPosition += 8;
                Check(blocks.mOutstanding <= 1);
            }
            Check(blocks.mOutstanding == 0);
            SliceBlockSource more(bytes, n, sizes);
            CBitSource ac3(&more, 0);
            int32_t fscod = 0, frmsizecod = 0;
            while (ac3.FindAC3Sync(fscod, frmsizecod))
                ac3.mBitPosition += 8;
            SliceBlockSource last(bytes, n, sizes);
            CBitSource pattern(&last, 0);
            while (pattern.FindPattern(s.mask, s.pattern))
                pattern.mBitPosition += 8;
        }
    } catch (const LException&) {
        // Only the helpers above may throw, and they are caught there.
        __builtin_trap();
    }
    return 0;
}
