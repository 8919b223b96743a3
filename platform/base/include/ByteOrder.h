#pragma once
// Loads and stores of fixed byte order on byte buffers, whatever the host's order: movie atoms, resource
// forks, transport streams, FLV, Matroska and the RPC wire are big-endian; ASF, RIFF and BMP are
// little-endian. Here, below every folder, so that the platform stand-ins and the system read and
// write those fields the same way.

#include <cstdint>

constexpr uint16_t LoadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
constexpr uint32_t LoadBE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
constexpr uint64_t LoadBE64(const uint8_t* p) { return uint64_t(LoadBE32(p)) << 32 | LoadBE32(p + 4); }

constexpr void StoreBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
constexpr void StoreBE32(uint8_t* p, uint32_t v)
{
    StoreBE16(p, uint16_t(v >> 16));
    StoreBE16(p + 2, uint16_t(v));
}
constexpr void StoreBE64(uint8_t* p, uint64_t v)
{
    StoreBE32(p, uint32_t(v >> 32));
    StoreBE32(p + 4, uint32_t(v));
}

/// Appends to any byte container with push_back (std::vector<uint8_t>, std::string).
template <class Bytes> void AppendBE16(Bytes& out, uint16_t v)
{
    out.push_back(typename Bytes::value_type(v >> 8));
    out.push_back(typename Bytes::value_type(v & 0xFF));
}
template <class Bytes> void AppendBE32(Bytes& out, uint32_t v)
{
    AppendBE16(out, uint16_t(v >> 16));
    AppendBE16(out, uint16_t(v));
}
template <class Bytes> void AppendBE64(Bytes& out, uint64_t v)
{
    AppendBE32(out, uint32_t(v >> 32));
    AppendBE32(out, uint32_t(v));
}

constexpr uint16_t LoadLE16(const uint8_t* p) { return uint16_t(p[1] << 8 | p[0]); }
constexpr uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
constexpr uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p + 4)) << 32 | LoadLE32(p); }

constexpr void StoreLE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
constexpr void StoreLE32(uint8_t* p, uint32_t v)
{
    StoreLE16(p, uint16_t(v));
    StoreLE16(p + 2, uint16_t(v >> 16));
}
constexpr void StoreLE64(uint8_t* p, uint64_t v)
{
    StoreLE32(p, uint32_t(v));
    StoreLE32(p + 4, uint32_t(v >> 32));
}

template <class Bytes> void AppendLE16(Bytes& out, uint16_t v)
{
    out.push_back(typename Bytes::value_type(v & 0xFF));
    out.push_back(typename Bytes::value_type(v >> 8));
}
template <class Bytes> void AppendLE32(Bytes& out, uint32_t v)
{
    AppendLE16(out, uint16_t(v));
    AppendLE16(out, uint16_t(v >> 16));
}
template <class Bytes> void AppendLE64(Bytes& out, uint64_t v)
{
    AppendLE32(out, uint32_t(v));
    AppendLE32(out, uint32_t(v >> 32));
}
