/*
 * Turns the first eight bytes of an AC-3 or E-AC-3 sync frame into a plain description, and goes
 * the other way by writing an AC-3 header followed by zeros. Both directions use the same code
 * tables, so a built frame can be parsed again to learn which nominal rate was picked. Neither
 * function keeps state between calls.
 */
#include "AC3FrameInfo.h"

#include "AC3Tables.h"

#include <cstring>

using namespace ac3tables;

int32_t ParseAC3FrameHeader(const uint8_t* bytes, size_t length, AC3FrameInfo* info) {
    if (info == nullptr) return -50;
    *info = AC3FrameInfo{};
    if (bytes == nullptr || length < 8) return -50;
    const uint32_t w0 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    const uint32_t w1 = uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
    if ((w0 >> 16) != 0x0B77) return -208;
    // bsid sits in bits 40 to 44 of both syntaxes, so it can be read before deciding which layout
    // the other fields follow.
    const uint32_t bsid = (w1 >> 19) & 0x1F;
    AC3FrameInfo r{};
    if (bsid <= 10) {
        const uint32_t fscod = w1 >> 30, frmsizecod = (w1 >> 24) & 0x3F, acmod = (w1 >> 13) & 7;
        if (fscod == 3 || (frmsizecod >> 1) > 18) return -208;
        int32_t rate = kSampleRate[fscod];
        int32_t bitRate = kBitRateKbps[frmsizecod >> 1] * 1000;
        // bsid 9 halves and bsid 10 quarters both rates, so the word count computed from their
        // ratio does not change.
        if (bsid > 8) {
            rate >>= bsid - 8;
            bitRate >>= bsid - 8;
        }
        // A frame holds 1536 samples and a word 16 bits, hence the factor 1536 / 16 = 96. At 32
        // kbit/s and 44100 Hz this gives 3072000 / 44100 = 69 words, and an odd frmsizecod rounds
        // up to 70.
        const int64_t product = int64_t(bitRate) * 96;
        int32_t words = int32_t(product / rate);
        if ((frmsizecod & 1) && product % rate != 0) ++words;
        // lfeon follows the optional mix-level bits, whose number depends on acmod: it is bit 12
        // for mode 1 and bit 8 for mode 7.
        const uint32_t lfeon = (w1 >> (12 - kOptionalBsiBits[acmod])) & 1;
        r.format = kAC3FormatAC3;
        r.channels = kChannelsOfMode[acmod] + int32_t(lfeon);
        r.sampleRate = rate;
        r.bitRate = bitRate;
        r.frameBytes = words * 2;
        r.samplesPerFrame = 1536;
        r.channelLayout = int32_t(kLayoutOfMode[acmod] | lfeon << 8);
    } else {
        const uint32_t strmtyp = (w0 >> 14) & 3, substreamid = (w0 >> 11) & 7, frmsiz = w0 & 0x7FF;
        const uint32_t fscod = w1 >> 30, code = (w1 >> 28) & 3, acmod = (w1 >> 25) & 7, lfeon = (w1 >> 24) & 1;
        int32_t rate, blocks;
        if (fscod == 3) {
            if (code == 3) return -208;
            rate = kSampleRate[code] / 2;
            blocks = 6;
        } else {
            rate = kSampleRate[fscod];
            blocks = kBlocksPerFrame[code];
        }
        if (bsid != 16) return -208;
        const int32_t frameBytes = int32_t(frmsiz + 1) * 2;
        if (frameBytes < blocks * 16) return -208;
        r.format = kAC3FormatEAC3;
        r.channels = kChannelsOfMode[acmod] + int32_t(lfeon);
        r.sampleRate = rate;
        r.samplesPerFrame = blocks * 256;
        r.frameBytes = frameBytes;
        r.bitRate = int32_t(int64_t(frmsiz + 1) * 16 * rate / r.samplesPerFrame);
        r.channelLayout = int32_t(kLayoutOfMode[acmod] | lfeon << 8);
        r.streamType = int32_t(strmtyp);
        r.substreamId = int32_t(substreamid);
    }
    *info = r;
    return 0;
}

int32_t BuildSilentAC3Frame(const AC3FrameInfo& info, uint8_t* out) {
    const int half = info.sampleRate < 24001 ? 1 : 0;
    const uint32_t bsid = 8 + half;
    uint32_t fscod;
    int32_t base;
    if (info.sampleRate >= (half ? 24000 : 48000)) {
        fscod = 0;
        base = 48000 >> half;
    } else if (info.sampleRate < (44100 >> half)) {
        fscod = 2;
        base = 32000 >> half;
    } else {
        fscod = 1;
        base = 44100 >> half;
    }
    // The lowest step not below the requested rate wins, so 200000 bit/s at 48000 Hz becomes 224
    // kbit/s; the top step is used when no lower one is enough.
    int index = 18;
    if ((32000 >> half) >= info.bitRate) {
        index = 0;
    } else {
        for (int i = 1; i <= 17; ++i) {
            if ((int32_t(kBitRateKbps[i]) * 1000 >> half) >= info.bitRate) {
                index = i;
                break;
            }
        }
    }
    const int32_t rate = int32_t(kBitRateKbps[index]) * 1000 >> half;
    const uint32_t frmsizecod = uint32_t(index) * 2;
    uint32_t acmod = 0, lfeBit = 0;
    const uint32_t layout = uint32_t(info.channelLayout) & 0xFFFF0000u;
    // A layout that matches no mode leaves acmod 0 and the LFE bit clear.
    for (uint32_t m = 0; m < 8; ++m) {
        if (kLayoutOfMode[m] == layout) {
            acmod = m;
            if (uint32_t(info.channelLayout) & 0xFF00) lfeBit = 1u << (12 - kOptionalBsiBits[m]);
            break;
        }
    }
    // The even frmsizecod stands for the rounded-down size, so no extra word is added. The largest
    // case, 640 kbit/s at 32000 Hz, is 1920 words or 3840 bytes.
    const int32_t length = 2 * int32_t(int64_t(rate) * 96 / base);
    std::memset(out, 0, size_t(length));
    const uint32_t w1 = fscod << 30 | frmsizecod << 24 | bsid << 19 | acmod << 13 | lfeBit;
    out[0] = 0x0B;
    out[1] = 0x77;
    out[4] = uint8_t(w1 >> 24);
    out[5] = uint8_t(w1 >> 16);
    out[6] = uint8_t(w1 >> 8);
    out[7] = uint8_t(w1);
    return length;
}
