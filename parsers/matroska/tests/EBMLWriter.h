#pragma once
// A small EBML writer for synthetic Matroska files in tests: ids, sizes (any length, unknown size),
// payloads, masters and laced blocks. Header-only so other folders' tests can reuse it.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace ebmltest {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// An id as written: its marker bit is part of the value.
inline Bytes ID(uint32_t id)
{
    Bytes out;
    int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(id >> (8 * i)));
    return out;
}

// A variable-length integer of exactly length bytes (0: the shortest that holds value).
inline Bytes VInt(uint64_t value, int length = 0)
{
    if (length == 0) {
        length = 1;
        while (length < 8 && value >= (uint64_t{1} << (7 * length)) - 1)
            ++length;
    }
    Bytes out(length);
    for (int i = length - 1; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
    out[0] |= static_cast<uint8_t>(0x80 >> (length - 1));
    return out;
}

// The size that means "unknown": all value bits set.
inline Bytes UnknownSize(int length = 8)
{
    Bytes out(length, 0xFF);
    out[0] = static_cast<uint8_t>(0xFF >> (length - 1));
    return out;
}

// A signed variable-length integer (EBML lacing) of the shortest length.
inline Bytes SignedVInt(int64_t value)
{
    for (int n = 1; n <= 8; ++n) {
        const int64_t bias = (int64_t{1} << (7 * n - 1)) - 1;
        if (value >= -bias && value <= bias)
            return VInt(static_cast<uint64_t>(value + bias), n);
    }
    return {};
}

inline Bytes Element(uint32_t id, const Bytes& payload, int sizeLength = 0)
{
    Bytes out = ID(id);
    Append(out, VInt(payload.size(), sizeLength));
    Append(out, payload);
    return out;
}

inline Bytes BigEndian(uint64_t value, int n)
{
    Bytes out(n);
    for (int i = n - 1; i >= 0; --i, value >>= 8)
        out[i] = static_cast<uint8_t>(value);
    return out;
}

inline Bytes Unsigned(uint32_t id, uint64_t value, int n = 0)
{
    if (n == 0) {
        n = 1;
        while (n < 8 && (value >> (8 * n)) != 0)
            ++n;
    }
    return Element(id, BigEndian(value, n));
}

inline Bytes Signed(uint32_t id, int64_t value, int n = 8) { return Element(id, BigEndian(value, n)); }

inline Bytes Float(uint32_t id, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return Element(id, BigEndian(bits, 8));
}

inline Bytes Float32(uint32_t id, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return Element(id, BigEndian(bits, 4));
}

inline Bytes String(uint32_t id, const std::string& text) { return Element(id, Bytes(text.begin(), text.end())); }

inline Bytes Master(uint32_t id, std::initializer_list<Bytes> children)
{
    Bytes payload;
    for (const Bytes& child : children)
        Append(payload, child);
    return Element(id, payload);
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        Append(out, part);
    return out;
}

enum class Lacing { None = 0, Xiph = 1, Fixed = 2, EBML = 3 };

// The data of a Block or SimpleBlock: track number, relative timecode, flags with the lacing bits,
// the lace header and the frames.
inline Bytes BlockData(uint64_t track, int16_t timecode, uint8_t flags, const std::vector<Bytes>& frames,
                       Lacing lacing = Lacing::None)
{
    Bytes out = VInt(track);
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(timecode) >> 8));
    out.push_back(static_cast<uint8_t>(timecode));
    out.push_back(static_cast<uint8_t>((flags & ~0x06) | (static_cast<int>(lacing) << 1)));
    if (lacing != Lacing::None) {
        out.push_back(static_cast<uint8_t>(frames.size() - 1));
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            if (lacing == Lacing::Xiph) {
                size_t size = frames[i].size();
                for (; size >= 255; size -= 255)
                    out.push_back(255);
                out.push_back(static_cast<uint8_t>(size));
            } else if (lacing == Lacing::EBML) {
                if (i == 0)
                    Append(out, VInt(frames[0].size()));
                else
                    Append(out, SignedVInt(static_cast<int64_t>(frames[i].size()) -
                                           static_cast<int64_t>(frames[i - 1].size())));
            }
        }
    }
    for (const Bytes& frame : frames)
        Append(out, frame);
    return out;
}

}  // namespace ebmltest
