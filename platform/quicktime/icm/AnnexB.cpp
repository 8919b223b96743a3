/*
 * Splits H.264 Annex B streams at their start codes and rewrites them as length-prefixed units or
 * as an 'avcC' record. AnnexBUnits does the scanning for both writers and returns views into the
 * caller's buffer, which must therefore outlive them. MakeAvcC sorts the parameter sets out of
 * those views and uses BitReader to fetch the chroma format and bit depths that the higher
 * profiles add to the record.
 */
#include "AnnexB.h"

#include <ByteOrder.h>

namespace icm {
namespace {

// Exp-Golomb reads over an escaped payload (emulation prevention bytes skipped); reads past the end fail.
class BitReader {
public:
    // Unescapes everything up front: 00 00 03 01 is stored as 00 00 01. The zero count restarts
    // after a dropped 3, so consecutive escapes are each recognised.
    BitReader(const UInt8* data, size_t size)
    {
        int zeros = 0;
        for (size_t i = 0; i < size; ++i) {
            if (zeros >= 2 && data[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            mBytes.push_back(data[i]);
        }
    }
    bool Bit(UInt32& b)
    {
        if (mPos >= mBytes.size() * 8)
            return false;
        b = (mBytes[mPos / 8] >> (7 - mPos % 8)) & 1;
        ++mPos;
        return true;
    }
    // Most significant bit first. Zero bits read as 0, which Ue relies on for the one-bit code
    // "1".
    bool Bits(int n, UInt32& v)
    {
        v = 0;
        for (int i = 0; i < n; ++i) {
            UInt32 b;
            if (!Bit(b))
                return false;
            v = v << 1 | b;
        }
        return true;
    }
    // Counts leading zeros, then reads that many bits after the 1. The code 00101 has two zeros
    // and a rest of 1, giving 4 - 1 + 1 = 4.
    bool Ue(UInt32& v)
    {
        int zeros = 0;
        UInt32 b;
        while (true) {
            if (!Bit(b))
                return false;
            if (b)
                break;
            // More than 31 zeros would shift past 32 bits.
            if (++zeros > 31)
                return false;
        }
        UInt32 rest;
        if (!Bits(zeros, rest))
            return false;
        v = (UInt32(1) << zeros) - 1 + rest;
        return true;
    }

private:
    std::vector<UInt8> mBytes;
    size_t mPos = 0;
};

}   // namespace

std::vector<NalUnit> AnnexBUnits(const UInt8* p, size_t n)
{
    std::vector<NalUnit> units;
    size_t i = 0;
    // The first start code.
    while (i + 3 <= n && !(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1))
        ++i;
    if (i + 3 > n)
        return units;
    i += 3;
    while (i < n) {
        size_t j = i;
        while (j + 3 <= n && !(p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1))
            ++j;
        // Without a further start code the unit runs to the end, and next + 3 then ends the loop.
        const size_t next = j + 3 <= n ? j : n;
        size_t end = next;
        while (end > i && p[end - 1] == 0)
            --end;   // the zero of a 4-byte start code, or trailing zero bytes
        // Empty units are dropped, so a caller may read data[0] of each result.
        if (end > i)
            units.push_back({p + i, end - i});
        i = next + 3;
    }
    return units;
}

void AppendLengthPrefixed(const UInt8* stream, size_t size, std::vector<UInt8>& out)
{
    for (const NalUnit& u : AnnexBUnits(stream, size)) {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(UInt8(u.size >> s));
        out.insert(out.end(), u.data, u.data + u.size);
    }
}

bool MakeAvcC(const UInt8* stream, size_t size, std::vector<UInt8>& out)
{
    out.clear();
    std::vector<NalUnit> sps, pps, spsExt;
    for (const NalUnit& u : AnnexBUnits(stream, size)) {
        // The low five bits are the NAL type: 7 is an SPS, 8 a PPS, 13 an SPS extension.
        switch (u.data[0] & 0x1F) {
        case 7: sps.push_back(u); break;
        case 8: pps.push_back(u); break;
        case 13: spsExt.push_back(u); break;
        default: break;
        }
    }
    // The record has five bits for the SPS count and a byte for each of the others. The first SPS
    // needs four bytes because its profile, compatibility and level bytes are copied below.
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255 || spsExt.size() > 255 || sps[0].size < 4)
        return false;
    for (const auto* list : {&sps, &pps, &spsExt})
        for (const NalUnit& u : *list)
            if (u.size > 0xFFFF)
                return false;
    const UInt8 profile = sps[0].data[1];
    // The low two bits of 0xFF hold the length size minus one, 3, matching the four bytes
    // AppendLengthPrefixed writes.
    out = {1, profile, sps[0].data[2], sps[0].data[3], 0xFF, UInt8(0xE0 | sps.size())};
    for (const NalUnit& u : sps) {
        AppendBE16(out, u.size);
        out.insert(out.end(), u.data, u.data + u.size);
    }
    out.push_back(UInt8(pps.size()));
    for (const NalUnit& u : pps) {
        AppendBE16(out, u.size);
        out.insert(out.end(), u.data, u.data + u.size);
    }
    if (profile != 66 && profile != 77 && profile != 88) {
        // Profiles above Main carry the chroma format and bit depths of the SPS.
        UInt32 chroma = 1, lumaDepth = 0, chromaDepth = 0;
        BitReader bits(sps[0].data + 4, sps[0].size - 4);
        // The SPS id is read only to get past it.
        UInt32 id;
        if (!bits.Ue(id))
            return false;
        if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
            profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
            profile == 135) {
            UInt32 separate;
            // The plane flag exists only for chroma format 3. Depths are stored minus 8, so 6
            // means 14 bits.
            if (!bits.Ue(chroma) || chroma > 3 || (chroma == 3 && !bits.Bit(separate)) || !bits.Ue(lumaDepth) ||
                !bits.Ue(chromaDepth) || lumaDepth > 6 || chromaDepth > 6)
                return false;
        }
        out.push_back(UInt8(0xFC | chroma));
        out.push_back(UInt8(0xF8 | lumaDepth));
        out.push_back(UInt8(0xF8 | chromaDepth));
        out.push_back(UInt8(spsExt.size()));
        for (const NalUnit& u : spsExt) {
            AppendBE16(out, u.size);
            out.insert(out.end(), u.data, u.data + u.size);
        }
    }
    return true;
}

}   // namespace icm
