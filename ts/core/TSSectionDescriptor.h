#pragma once
// The descriptor record that every descriptor loop is read into, the loop reader, and the frame of the
// descriptor factory and of the tagged dump.

#include "TSSectionEnvironment.h"

#include <cstdint>
#include <memory>
#include <vector>

class BitStream;
class TSDebugEntry;

// Tag, length and an inline copy of the payload; a value type, and the base of every typed descriptor.
class TSSectionDescriptor {
public:
    // Keeps the low 8 bits of tag and length and copies length bytes (the rest of data is zero).
    TSSectionDescriptor(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length,
                        const uint8_t* bytes);
    TSSectionDescriptor(const TSSectionDescriptor&) = default;
    TSSectionDescriptor& operator=(const TSSectionDescriptor&) = default;
    virtual ~TSSectionDescriptor();

    // Prints the tagged dump of this record (MPEG tags first) through the dump sink.
    virtual void Dump() const;
    // The tag entry by the filling rule, the typed class's fields, then the raw bytes under "Raw Data".
    virtual void FillDebugEntryTyped(TSDebugEntry& entry, bool mpegTags) const;
    // The fields; the base form adds "Length" and the data as hex bytes and as characters.
    virtual void FillDebugEntry(TSDebugEntry& entry) const;

    // The typed class of the tag (the installed factory), else a generic record; never null.
    static std::unique_ptr<TSSectionDescriptor> Create(const TSSectionEnvironmentRef& environment, uint32_t tag,
                                                       uint32_t length, const uint8_t* bytes, bool mpegTags);

    uint8_t tag;
    uint8_t length;
    uint8_t data[256];
    TSSectionEnvironmentRef environment;
};

// Appends the descriptors of the loop of loopLength bytes at the reader's byte position and leaves the
// reader at the loop end (clamped to its size, and to 0 for a negative length), which it returns. A
// descriptor that starts before the end is taken whole while its bytes lie inside the reader.
int TSReadDescriptorLoop(const TSSectionEnvironmentRef& environment, std::vector<TSSectionDescriptor>& out,
                         BitStream& reader, int loopLength);

// The descriptor factory a higher library installs: the typed class of (tag, mpegTags), or null when it
// has none. Installed before main, read-only afterwards.
using TSDescriptorFactory = std::unique_ptr<TSSectionDescriptor> (*)(const TSSectionEnvironmentRef& environment,
                                                                     uint8_t tag, uint8_t length,
                                                                     const uint8_t* bytes, bool mpegTags);
// Returns the factory it replaces.
TSDescriptorFactory TSSetDescriptorFactory(TSDescriptorFactory factory);

// The descriptor list of a table dump: one "Descriptor" heading per record, filled with MPEG tags first.
void TSDebugAddDescriptorList(TSDebugEntry& entry, const std::vector<TSSectionDescriptor>& descriptors);
