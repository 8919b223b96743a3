#pragma once
// Names that the dump prints for table_ids, descriptor tags, stream types and the ISO/IEC 14496-1 values.
// Every function writes a NUL-terminated text, cut to size bytes, and returns buffer; unlisted values give
// "0x%02X" of the value unless stated.

#include <cstddef>
#include <cstdint>
#include <vector>

class TSSectionDescriptor;

// Looks at the low 8 bits.
char* TSTableIDName(uint32_t tableID, char* buffer, size_t size);
// With mpegTags, tags 0x02-0x2A take their MPEG names first; every other tag is looked up in the DVB set.
char* TSDescriptorName(uint32_t tag, char* buffer, size_t size, bool mpegTags);
// "0x%02X - %s" of the whole value and its text, refined by the stream's and the program's descriptors
// when they are given.
char* TSStreamTypeName(uint64_t streamType, char* buffer, size_t size,
                       const std::vector<TSSectionDescriptor>* esDescriptors = nullptr,
                       const std::vector<TSSectionDescriptor>* programDescriptors = nullptr);
char* TSMP4StreamTypeName(uint32_t value, char* buffer, size_t size);
char* TSMP4ObjectTypeName(uint32_t value, char* buffer, size_t size);
char* TSMP4CommandTagName(uint32_t value, char* buffer, size_t size);
char* TSMP4DescriptorTagName(uint32_t value, char* buffer, size_t size);

// Looked up by the dump tree's value types 10 and 16.
// The genre of the first content nibble, 0 to 15; null above.
const char* TSContentGenreName(uint64_t value);
// The name of a stream kind, 0 to 30; null for any other value and for the unnamed kind 23.
const char* TSStreamKindName(uint64_t kind);
