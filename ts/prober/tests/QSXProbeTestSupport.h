#pragma once
// Hand-built headers for the probe tests: a bit writer over a growing byte vector, and frame runs.

#include "foundation/BitStream.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace probetest {

// Writes fields MSB first through BitStream's writer into a byte vector.
class BitWriter {
public:
    BitWriter() : mBytes(4096, 0), mStream(mBytes.data(), 0, int32_t(mBytes.size())) {}
    BitWriter& Put(uint32_t bits, uint32_t value)
    {
        mStream.WriteBits(bits, value);
        return *this;
    }
    BitWriter& Bytes(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            Put(8, b);
        return *this;
    }
    BitWriter& Align()
    {
        while (mStream.GetBitOffset())
            Put(1, 0);
        return *this;
    }
    // Zero bits to the byte boundary, then 00 00 01 code.
    BitWriter& StartCode(uint8_t code) { return Align().Bytes({0x00, 0x00, 0x01, code}); }
    // Pads with zero bits to the byte boundary and returns the bytes.
    std::vector<uint8_t> Take()
    {
        int32_t size = mStream.GetBytePosition() + (mStream.GetBitOffset() ? 1 : 0);
        return std::vector<uint8_t>(mBytes.begin(), mBytes.begin() + size);
    }

private:
    std::vector<uint8_t> mBytes;
    BitStream mStream;
};

// count frames of frameSize bytes, each starting with header and filled with fill.
inline std::vector<uint8_t> FrameRun(const std::vector<uint8_t>& header, size_t frameSize, int count,
                                     uint8_t fill = 0)
{
    std::vector<uint8_t> out;
    for (int n = 0; n < count; n++) {
        std::vector<uint8_t> frame(frameSize, fill);
        std::copy(header.begin(), header.begin() + long(std::min(header.size(), frameSize)), frame.begin());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace probetest
