/*
 * Reverses the bytes of frames that an inner socket has delivered. Aligned buffers of 2- or 4-byte
 * frames go through SSE2 in groups of eight, and a scalar loop handles the remainder and other
 * cases.
 */
#include "CEndianSwapperPullSocket.h"

#include <cstring>
#include <emmintrin.h>
#include <utility>

namespace {

void SwapOne(uint8_t* f, int32_t frameSize)
{
    switch (frameSize) {
    case 2:
        std::swap(f[0], f[1]);
        break;
    case 3:
        std::swap(f[0], f[2]);
        break;
    case 4: {
        uint32_t v;
        std::memcpy(&v, f, 4);
        v = __builtin_bswap32(v);
        std::memcpy(f, &v, 4);
        break;
    }
    // The ends meet in the middle, so the centre byte of an odd size stays put.
    default:
        for (int32_t i = 0, j = frameSize - 1; i < j; ++i, --j)
            std::swap(f[i], f[j]);
    }
}

// For 0x1234 the shifts give 0x3400 and 0x0012, joined to 0x3412.
inline __m128i Swap16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

// 0x11223344 becomes 0x33441122, then 0x44332211.
inline __m128i Swap32(__m128i v)
{
    // Exchange the 16-bit halves of each word, then the bytes of each half.
    return Swap16(_mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16)));
}

}   // namespace

void SwapFramesInPlace(void* buffer, int64_t frames, int32_t frameSize)
{
    if (frameSize <= 1 || frames <= 0)
        return;
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t i = 0;
    // The vector loads and stores used here require a 16-byte boundary and fault without it.
    if ((reinterpret_cast<uintptr_t>(p) & 15) == 0 && (frameSize == 2 || frameSize == 4)) {
        // Of 21 frames, 16 go through vectors and 5 to the loop below; eight 4-byte frames fill
        // two vectors.
        const int64_t vectorFrames = frames - frames % 8;
        if (frameSize == 2) {
            for (; i < vectorFrames; i += 8) {
                auto* v = reinterpret_cast<__m128i*>(p + i * 2);
                _mm_store_si128(v, Swap16(_mm_load_si128(v)));
            }
        } else {
            for (; i < vectorFrames; i += 8) {
                auto* v = reinterpret_cast<__m128i*>(p + i * 4);
                _mm_store_si128(v, Swap32(_mm_load_si128(v)));
                _mm_store_si128(v + 1, Swap32(_mm_load_si128(v + 1)));
            }
        }
    }
    for (; i < frames; ++i)
        SwapOne(p + i * frameSize, frameSize);
}

void SwapFramesCopy(const void* data, void* out, int64_t frames, int32_t frameSize)
{
    if (frames <= 0 || frameSize <= 0)
        return;
    std::memcpy(out, data, size_t(frames) * size_t(frameSize));
    SwapFramesInPlace(out, frames, frameSize);
}

CEndianSwapperPullSocket::CEndianSwapperPullSocket(CDataPullSocket& inner)
    : CDataPullSocket(inner.GetFrameSize()), mInner(&inner)
{
}

int64_t CEndianSwapperPullSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                   CSidebandList& sideband)
{
    const int64_t got = mInner->ReadWithSideband(buffer, frames, position, sideband);
    // Only delivered frames are swapped, so a short read leaves the rest of the buffer alone.
    SwapFramesInPlace(buffer, got, mFrameSize);
    return got;
}
