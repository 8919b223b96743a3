#pragma once
// The base of the entries of a table's loops (a PMT stream, an SDT service ...), and the part-list block of
// the table dumps.

#include "TSDebugEntry.h"

#include <memory>

class TSSectionPart {
public:
    TSSectionPart() = default;
    TSSectionPart(const TSSectionPart&) = default;
    TSSectionPart& operator=(const TSSectionPart&) = default;
    virtual ~TSSectionPart();

    // Prints a "TSSectionPart" heading filled through FillDebugEntry.
    virtual void Dump() const;
    // Empty here; each entry class adds its fields.
    virtual void FillDebugEntry(TSDebugEntry& entry) const;
};

namespace TSDebugDetail {
inline const TSSectionPart& PartOf(const TSSectionPart& part) { return part; }
inline const TSSectionPart& PartOf(const TSSectionPart* part) { return *part; }
template <class T> const TSSectionPart& PartOf(const std::unique_ptr<T>& part) { return *part; }
}   // namespace TSDebugDetail

// One heading with the given label per loop entry, filled by the entry (whose first field replaces the
// label) and added to entry. Takes entries by value, by pointer or by unique_ptr.
template <class Range> void TSDebugAddPartList(TSDebugEntry& entry, const char* label, const Range& parts)
{
    for (const auto& part : parts) {
        auto heading = std::make_unique<TSDebugEntry>(label);
        TSDebugDetail::PartOf(part).FillDebugEntry(*heading);
        entry.AddChild(std::move(heading));
    }
}
