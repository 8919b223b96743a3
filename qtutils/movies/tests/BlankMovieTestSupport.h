#pragma once
// A walker over serialised movie atoms for the blank-movie tests: children by type and path, and the
// sample-table fields read back big-endian.

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <MacTypes.h>

#include <cstring>
#include <string>
#include <vector>

namespace blank_test {

using Bytes = std::vector<UInt8>;

struct AtomView {
    const UInt8* start = nullptr;   // the header
    UInt32 size = 0;
    OSType type = 0;
    const UInt8* Body() const { return start + 8; }
    explicit operator bool() const { return start != nullptr; }
};

/// The children of a container body that lies whole in memory.
inline std::vector<AtomView> Children(const UInt8* body, size_t length)
{
    std::vector<AtomView> out;
    size_t at = 0;
    while (at + 8 <= length) {
        const UInt32 size = LoadBE32(body + at);
        if (size < 8 || size > length - at)
            break;
        out.push_back(AtomView{body + at, size, LoadBE32(body + at + 4)});
        at += size;
    }
    return out;
}
inline std::vector<AtomView> Children(const AtomView& a, size_t skip = 0)
{
    return Children(a.Body() + skip, a.size - 8 - skip);
}
inline AtomView Child(const AtomView& a, OSType type, size_t skip = 0)
{
    for (const AtomView& c : Children(a, skip))
        if (c.type == type)
            return c;
    return {};
}
inline OSType FourCC4(const std::string& s)
{
    return (OSType(UInt8(s[0])) << 24) | (OSType(UInt8(s[1])) << 16) | (OSType(UInt8(s[2])) << 8) | UInt8(s[3]);
}
/// A descendant by a path of types ("mdia/minf/stbl/stsc").
inline AtomView Path(AtomView a, const std::string& path)
{
    size_t at = 0;
    while (a && at < path.size()) {
        const std::string t = path.substr(at, 4);
        a = Child(a, FourCC4(t));
        at += 5;
    }
    return a;
}

/// The 'moov' a handle holds and its 'trak' atoms in order.
inline AtomView Moov(Handle h)
{
    return AtomView{reinterpret_cast<const UInt8*>(*h), UInt32(GetHandleSize(h)),
                    LoadBE32(reinterpret_cast<const UInt8*>(*h) + 4)};
}
inline std::vector<AtomView> Tracks(const AtomView& moov)
{
    std::vector<AtomView> out;
    for (const AtomView& c : Children(moov))
        if (c.type == FourCC("trak"))
            out.push_back(c);
    return out;
}

/// A fixed table's entries as rows of 32-bit fields.
inline std::vector<std::vector<UInt32>> Rows(const AtomView& table, int fields)
{
    std::vector<std::vector<UInt32>> rows;
    if (!table)
        return rows;
    const UInt32 n = LoadBE32(table.Body() + 4);
    for (UInt32 i = 0; i < n; ++i) {
        std::vector<UInt32> row;
        for (int f = 0; f < fields; ++f)
            row.push_back(LoadBE32(table.Body() + 8 + 4 * (size_t(i) * fields + f)));
        rows.push_back(row);
    }
    return rows;
}

/// The chunk offsets of an 'stco' or 'co64'.
inline std::vector<UInt64> ChunkOffsets(const AtomView& stbl)
{
    std::vector<UInt64> out;
    if (AtomView stco = Child(stbl, FourCC("stco"))) {
        for (const auto& row : Rows(stco, 1))
            out.push_back(row[0]);
    } else if (AtomView co64 = Child(stbl, FourCC("co64"))) {
        const UInt32 n = LoadBE32(co64.Body() + 4);
        for (UInt32 i = 0; i < n; ++i)
            out.push_back(LoadBE64(co64.Body() + 8 + 8 * size_t(i)));
    }
    return out;
}

/// The data-reference entries of a 'dref': {type, bytes after the entry header}.
struct DataRefEntry {
    OSType type;
    UInt32 flags;
    Bytes bytes;
    bool operator==(const DataRefEntry&) const = default;
};
inline std::vector<DataRefEntry> DataRefs(const AtomView& dref)
{
    std::vector<DataRefEntry> out;
    if (!dref)
        return out;
    for (const AtomView& e : Children(dref, 8))
        out.push_back(DataRefEntry{e.type, LoadBE32(e.Body()), Bytes(e.Body() + 4, e.start + e.size)});
    return out;
}

}   // namespace blank_test
