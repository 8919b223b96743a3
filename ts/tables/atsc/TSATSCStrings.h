#pragma once
// ATSC text and rating records: the multiple string structure (a list of per-language strings made of
// possibly Huffman-compressed segments, each naming a Unicode page), decoded to CFStrings at parse time, and
// the rating regions of the content advisory descriptor.

#include "ts/core/TSSectionEnvironment.h"

#include <CoreFoundation/CFString.h>

#include <cstdint>
#include <vector>

class BitStream;
class TSDebugEntry;

// One decoded segment. Copies share (retain) the same text, which is never null.
struct ATSC_String_Segment {
    ATSC_String_Segment();
    // Reads compression_type (when hasCompressionType), mode, number_bytes and the bytes; the reader ends after
    // the segment's bytes (number_bytes cut to the data left) whatever could be decoded.
    ATSC_String_Segment(const TSSectionEnvironmentRef& environment, BitStream& reader, bool hasCompressionType);
    ATSC_String_Segment(const ATSC_String_Segment& other);
    ATSC_String_Segment& operator=(const ATSC_String_Segment& other);
    ~ATSC_String_Segment();

    CFStringRef text;
};

struct ATSC_String {
    ATSC_String() = default;
    ATSC_String(const TSSectionEnvironmentRef& environment, BitStream& reader);

    uint32_t language = 0;   // the ISO 639-2 code through UQTUtils::ISO639_2ToISO639_1
    std::vector<ATSC_String_Segment> segments;
};

class ATSC_Multiple_String_Structure {
public:
    ATSC_Multiple_String_Structure() = default;
    ATSC_Multiple_String_Structure(const TSSectionEnvironmentRef& environment, int32_t length, const uint8_t* bytes);
    virtual ~ATSC_Multiple_String_Structure() = default;

    // Replaces the strings by those in the length bytes.
    virtual void Parse(int32_t length, const uint8_t* bytes);
    // The first segment's text of the first string in that language (0: any); an empty text falls back to
    // the first non-empty one walked before it. The caller owns the result, never null.
    virtual CFStringRef GetString(uint32_t language) const;
    // One "String_Structure" entry per string, each holding one "string" entry per segment with its text.
    void FillDebugEntry(TSDebugEntry& entry) const;

    TSSectionEnvironmentRef environment;
    std::vector<ATSC_String> strings;
};

class ATSC_Rating_Dimension {
public:
    ATSC_Rating_Dimension() = default;
    ATSC_Rating_Dimension(const TSSectionEnvironmentRef& environment, BitStream& reader);
    virtual ~ATSC_Rating_Dimension() = default;

    virtual void Parse(BitStream& reader);
    void FillDebugEntry(TSDebugEntry& entry) const;

    TSSectionEnvironmentRef environment;
    uint8_t rating_dimension_j = 0;
    uint8_t rating_value = 0;   // 4 bits
};

class ATSC_Rating_Region {
public:
    ATSC_Rating_Region() = default;
    ATSC_Rating_Region(const TSSectionEnvironmentRef& environment, BitStream& reader);
    ATSC_Rating_Region(const ATSC_Rating_Region& other) = default;   // deep: the members copy by value
    ATSC_Rating_Region& operator=(const ATSC_Rating_Region& other) = default;
    virtual ~ATSC_Rating_Region() = default;

    // A region that runs out of bytes keeps the fields read so far; the reader ends after the description.
    virtual void Parse(BitStream& reader);
    // rating_region, one "dimension" entry per dimension, then the description's strings.
    void FillDebugEntry(TSDebugEntry& entry) const;

    TSSectionEnvironmentRef environment;
    uint8_t rating_region = 0;
    std::vector<ATSC_Rating_Dimension> dimensions;
    ATSC_Multiple_String_Structure rating_description;
};

// Segment text buffer: at most 4095 characters and a terminating zero.
inline constexpr int32_t kATSCTextBufferSize = 4096;

// Huffman-decodes bitCount bits of bytes with the title (1) or description (2) table into out (room for
// kATSCTextBufferSize bytes, zero-terminated). Stops at the end-of-text symbol, when the bits run out (the
// characters so far are kept) or at 4095 characters. Returns the characters written; other tables give 0.
int32_t ATSC_HuffmanDecode(int compressionType, const uint8_t* bytes, int64_t bitCount, uint8_t* out);

// The raw decode table of compression_type 1 or 2 (null for others), and its size in bytes.
const uint8_t* ATSC_HuffmanTable(int compressionType, int32_t* size);
