/*
 * Reverses the bytes of each 16-, 24-, 32- or 64-bit sample. The in-place and copying forms for 16
 * and 32 bits share one loop per width, which loads a whole word before storing it, so source and
 * destination may be the same buffer. Those loops go through memcpy and need no alignment.
 * Trailing bytes too few for a sample are not written.
 */
#include "SampleSwapping.h"

#include <cstring>

namespace {

// Two 16-bit samples in one 32-bit word: reversing the word's bytes and rotating by 16 swaps each pair.
inline uint32_t SwapPairs(uint32_t w) {
    // For 0xAABBCCDD the byte reversal gives 0xDDCCBBAA, and the rotation puts the samples back in
    // their order: 0xBBAADDCC.
    w = __builtin_bswap32(w);
    return (w >> 16) | (w << 16);
}

void Swap16(const uint8_t* src, uint8_t* dst, int32_t byteCount) {
    if (byteCount < 2) return;
    const int32_t words = byteCount / 4;
    for (int32_t i = 0; i < words; ++i) {
        uint32_t w;
        std::memcpy(&w, src + 4 * i, 4);
        w = SwapPairs(w);
        std::memcpy(dst + 4 * i, &w, 4);
    }
    // One sample may remain after the whole words: for 7 bytes, bytes 4 and 5 are swapped here and
    // byte 6 is left alone.
    if (byteCount & 2) {
        const uint8_t* s = src + 4 * words;
        uint8_t* d = dst + 4 * words;
        // Both bytes are read before either is written, because s and d are the same address in
        // place.
        const uint8_t a = s[0], b = s[1];
        d[0] = b;
        d[1] = a;
    }
}

void Swap32(const uint8_t* src, uint8_t* dst, int32_t byteCount) {
    for (int32_t i = 0; i + 4 <= byteCount; i += 4) {
        uint32_t w;
        std::memcpy(&w, src + i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(dst + i, &w, 4);
    }
}

}  // namespace

void SwapInt16SamplesInPlace(void* buffer, int32_t byteCount) {
    Swap16(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer), byteCount);
}

void SwapInt16SamplesCopy(const void* source, void* destination, int32_t byteCount) {
    Swap16(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), byteCount);
}

void SwapInt16SamplesCopy(const int16_t* source, int16_t* destination, int32_t byteCount) {
    SwapInt16SamplesCopy(static_cast<const void*>(source), static_cast<void*>(destination), byteCount);
}

void SwapInt24SamplesInPlace(void* buffer, int32_t byteCount) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // The middle byte of a sample keeps its place, so exchanging the outer two is enough.
    for (int32_t i = 0; i + 3 <= byteCount; i += 3) {
        const uint8_t t = p[i];
        p[i] = p[i + 2];
        p[i + 2] = t;
    }
}

void SwapInt32SamplesInPlace(void* buffer, int32_t byteCount) {
    Swap32(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer), byteCount);
}

void SwapInt32SamplesCopy(const void* source, void* destination, int32_t byteCount) {
    Swap32(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), byteCount);
}

void SwapInt32SamplesCopy(const int32_t* source, int32_t* destination, int32_t byteCount) {
    SwapInt32SamplesCopy(static_cast<const void*>(source), static_cast<void*>(destination), byteCount);
}

void SwapInt64SamplesInPlace(void* buffer, int32_t byteCount) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i + 8 <= byteCount; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w = __builtin_bswap64(w);
        std::memcpy(p + i, &w, 8);
    }
}

void SwapCDSectorSamplesInPlace(void* buffer, int32_t sectorCount) {
    if (sectorCount <= 0) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // The offset is computed in 64 bits, since s * 2352 would overflow 32 bits from sector 913046
    // on.
    for (int32_t s = 0; s < sectorCount; ++s) SwapInt16SamplesInPlace(p + int64_t(s) * 2352, 2352);
}

int32_t MapSampleCode(uint8_t code) { return code == 1 ? 3 : code == 2 ? 2 : 1; }
