/*
 * Computes any byte range of an endless stream of padding sectors from the position alone, with no
 * state between calls. The read function turns the position into a sector number and clock value,
 * then has the pack writer build each sector it touches. Whole sectors are built straight in the
 * destination, while a partial one at either end goes through a stack buffer.
 */
#include "MPEGPaddingStream.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr UInt32 kMinSector = 2048;
constexpr UInt32 kMaxSector = 2352;
constexpr UInt32 kClockRate = 90000;

bool ValidArguments(UInt32 sectorSize, UInt32 packsPerSecond, const UInt8* out)
{
    return sectorSize >= kMinSector && sectorSize <= kMaxSector && packsPerSecond != 0 && out;
}

}   // namespace

OSErr MakeMPEGPaddingPack(UInt64 scr, UInt32 sectorSize, UInt32 packsPerSecond, UInt8* out)
{
    if (!ValidArguments(sectorSize, packsPerSecond, out))
        return paramErr;
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = 0xBA;
    // '0010', SCR[32..30], marker; SCR[29..15], marker; SCR[14..0], marker.
    out[4] = UInt8(0x21 | ((scr >> 29) & 0x0E));
    // Each 15-bit clock part is shifted up by one so that bit 0 can hold the marker. Clock bits
    // above 32 are masked away, so the written value wraps at 2^33.
    const UInt32 mid = UInt32((scr >> 15) & 0x7FFF) << 1 | 1;
    out[5] = UInt8(mid >> 8);
    out[6] = UInt8(mid);
    const UInt32 low = UInt32(scr & 0x7FFF) << 1 | 1;
    out[7] = UInt8(low >> 8);
    out[8] = UInt8(low);
    // marker, mux_rate in units of 50 bytes per second (22 bits), marker. 64-bit so that no rate can
    // carry into the markers.
    const UInt32 rate = UInt32(((UInt64(packsPerSecond) * kMaxSector / 25) & 0x7FFFFE) | 0x800001);
    // Dividing by 25 instead of 50 leaves the rate already shifted past the low marker bit. For 75
    // packs, 75 * 2352 / 25 = 7056 = 0x1B90, and with both markers 0x801B91.
    out[9] = UInt8(rate >> 16);
    out[10] = UInt8(rate >> 8);
    out[11] = UInt8(rate);
    // The padding packet: start code, stream 0xBE, its length, then stuffing.
    out[12] = 0x00;
    out[13] = 0x00;
    out[14] = 0x01;
    out[15] = 0xBE;
    // The length counts what follows its own field: 12 bytes of pack header and 6 of packet header
    // are left out, so a 2352-byte sector gives 2334.
    const UInt32 length = sectorSize - 18;
    out[16] = UInt8(length >> 8);
    out[17] = UInt8(length);
    out[18] = 0x0F;
    std::memset(out + 19, 0xFF, sectorSize - 19);
    return noErr;
}

OSErr ReadMPEGPaddingStream(UInt64 startSCR, UInt32 sectorSize, UInt32 packsPerSecond, UInt64 position,
                            UInt8* destination, UInt32 count)
{
    if (!ValidArguments(sectorSize, packsPerSecond, destination))
        return paramErr;
    if (count == 0)
        return noErr;
    const UInt64 step = kClockRate / packsPerSecond;
    const UInt64 first = position / sectorSize;
    const UInt32 within = UInt32(position % sectorSize);
    UInt64 scr = startSCR + first * step;
    UInt8 scratch[kMaxSector];
    OSErr result = noErr;
    // Position 5000 with 2048-byte sectors is sector 2, byte 904, so at most 1144 bytes come from
    // this first pack.
    if (within != 0) {
        result = MakeMPEGPaddingPack(scr, sectorSize, packsPerSecond, scratch);
        const UInt32 n = std::min(count, sectorSize - within);
        std::memcpy(destination, scratch + within, n);
        destination += n;
        count -= n;
        scr += step;
    }
    for (; count >= sectorSize; count -= sectorSize, destination += sectorSize, scr += step)
        result = MakeMPEGPaddingPack(scr, sectorSize, packsPerSecond, destination);
    if (count > 0) {
        result = MakeMPEGPaddingPack(scr, sectorSize, packsPerSecond, scratch);
        std::memcpy(destination, scratch, count);
    }
    return result;
}
