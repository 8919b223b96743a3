/*
 * Writes a section bit by bit into a growing byte vector and fills in the lengths once they are
 * known. Headers and loops first get zero length fields; EndLoop patches those of the loops and
 * Build that of the section, in a copy. Runs of bytes, loop ends and the finished section must
 * fall on byte boundaries, and misuse throws.
 */
#include "TSSectionBuilder.h"

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

#include <stdexcept>

TSSectionBuilder TSSectionBuilder::Long(uint8_t tableID, uint16_t extension, uint8_t version, bool currentNext,
                                        uint8_t sectionNumber, uint8_t lastSectionNumber)
{
    TSSectionBuilder b;
    b.Field(8, tableID).Field(1, 1).Field(1, 0).Field(2, 3).Field(12, 0);
    b.Field(16, extension).Field(2, 3).Field(5, version).Field(1, currentNext ? 1 : 0);
    b.Field(8, sectionNumber).Field(8, lastSectionNumber);
    return b;
}

TSSectionBuilder TSSectionBuilder::Short(uint8_t tableID, bool syntax)
{
    TSSectionBuilder b;
    b.Field(8, tableID).Field(1, syntax ? 1 : 0).Field(1, 1).Field(2, 3).Field(12, 0);
    return b;
}

TSSectionBuilder& TSSectionBuilder::Field(int bits, uint64_t value)
{
    if (bits < 1 || bits > 64)
        throw std::invalid_argument("field width");
    // A fresh zero byte is added at each multiple of eight bits, so only the 1 bits need setting.
    // Bits of value above the width are ignored.
    for (int i = bits - 1; i >= 0; i--) {
        if (mBitCount % 8 == 0)
            mBytes.push_back(0);
        if ((value >> i) & 1)
            mBytes.back() |= uint8_t(0x80 >> (mBitCount % 8));
        mBitCount++;
    }
    return *this;
}

void TSSectionBuilder::Align() const
{
    if (mBitCount % 8 != 0)
        throw std::logic_error("byte run at a bit offset");
}

TSSectionBuilder& TSSectionBuilder::Bytes(std::initializer_list<uint8_t> bytes)
{
    return Bytes(std::vector<uint8_t>(bytes));
}

TSSectionBuilder& TSSectionBuilder::Bytes(const std::vector<uint8_t>& bytes)
{
    Align();
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    mBitCount += int(bytes.size() * 8);
    return *this;
}

TSSectionBuilder& TSSectionBuilder::Descriptor(uint8_t tag, const std::vector<uint8_t>& payload)
{
    if (payload.size() > 255)
        throw std::invalid_argument("descriptor payload");
    Field(8, tag).Field(8, payload.size());
    return Bytes(payload);
}

TSSectionBuilder& TSSectionBuilder::BeginLoop(int reservedBits, int lengthBits)
{
    // Field rejects a width of 0, so a loop needs at least one reserved bit.
    Field(reservedBits, ~0ull).Field(lengthBits, 0);
    Align();
    mLoops.push_back({mBytes.size(), reservedBits, lengthBits});
    return *this;
}

TSSectionBuilder& TSSectionBuilder::EndLoop()
{
    Align();
    if (mLoops.empty())
        throw std::logic_error("no open loop");
    // The loop opened last is closed first, which lets an inner loop's bytes count towards the
    // outer one.
    const Loop loop = mLoops.back();
    mLoops.pop_back();
    // The field ends where the loop starts; fill it from its last bit backwards.
    const uint64_t length = mBytes.size() - loop.offset;
    // Only the length bits change and the reserved ones stay set: with 4 and 12 bits, a 300-byte
    // loop (0x12C) turns F0 00 into F1 2C.
    for (int bit = 0; bit < loop.lengthBits; bit++) {
        uint8_t& byte = mBytes[loop.offset - 1 - size_t(bit / 8)];
        const int shift = bit % 8;
        byte = uint8_t((byte & ~(1u << shift)) | (((length >> bit) & 1) << shift));
    }
    return *this;
}

std::vector<uint8_t> TSSectionBuilder::Build(bool withCRC, std::optional<int> sectionLength) const
{
    Align();
    if (!mLoops.empty())
        throw std::logic_error("open loop");
    std::vector<uint8_t> out = mBytes;
    if (out.size() < 3)
        throw std::logic_error("no header");
    // The 3 bytes up to and including the length field are not counted. An override changes the
    // field alone, not the number of bytes written.
    const int length = sectionLength ? *sectionLength : int(out.size() - 3 + (withCRC ? 4 : 0));
    out[1] = uint8_t((out[1] & 0xF0) | ((length >> 8) & 0x0F));
    out[2] = uint8_t(length);
    if (withCRC) {
        // The CRC covers the length field, so it must come after the patch above.
        const uint32_t crc = TSTestCRC32(out.data(), out.size());
        out.push_back(uint8_t(crc >> 24));
        out.push_back(uint8_t(crc >> 16));
        out.push_back(uint8_t(crc >> 8));
        out.push_back(uint8_t(crc));
    }
    return out;
}

// The register starts at all ones and is not inverted at the end, as MPEG-2 sections require.
uint32_t TSTestCRC32(const uint8_t* bytes, size_t length)
{
    // libavutil's big-endian table yields the byte-swapped register.
    return av_bswap32(av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0xFFFFFFFFu, bytes, length));
}
