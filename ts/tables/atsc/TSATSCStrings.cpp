/*
 * Decodes ATSC text and rating regions from bytes into CFStrings and plain fields. A structure's
 * Parse builds strings, each string builds its segments, and a segment unpacks its bytes into a
 * stack buffer, which is then converted according to the mode. Declared counts and lengths are
 * checked against the data left, so truncated input gives fewer records. Each segment owns one
 * reference to its text, and lookups return an extra reference that the caller must release.
 */
#include "TSATSCStrings.h"

#include "TSATSCDump.h"

#include "foundation/BitStream.h"
#include "foundation/CAutoPtr.h"
#include "qtutils/support/UQTUtilsLanguage.h"

#include <CoreFoundation/CFBase.h>

#include <cstring>

namespace {

#include "ATSCHuffmanTables.inc"

constexpr uint8_t kEndOfText = 0x00;
// Announces a character sent as 8 plain bits instead of a tree code.
constexpr uint8_t kEscape = 0x1B;

CFStringRef EmptyText()
{
    return CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingUTF8);
}

// Modes whose bytes are the low halves of the code units of page mode × 256.
bool IsUnicodePage(uint8_t mode)
{
    return (mode >= 0x01 && mode <= 0x06) || (mode >= 0x09 && mode <= 0x0E) || mode == 0x10 ||
           (mode >= 0x20 && mode <= 0x27) || (mode >= 0x30 && mode <= 0x33);
}

// Needs a zero after the count bytes, because mode 0 reads the buffer as a C string. The caller
// owns the result; unhandled modes and failed conversions end as an empty text.
CFStringRef MakeText(uint8_t mode, const uint8_t* buffer, int32_t count)
{
    CFStringRef text = nullptr;
    if (mode == 0x00) {
        const char* s = reinterpret_cast<const char*>(buffer);
        // UTF-8 goes first because it rejects most Latin-1 text: a lone 0xE9 is invalid and falls
        // through to Windows Latin-1, while 0xC3 0xA9 becomes a single é.
        text = CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8);
        if (text && CFStringGetLength(text) == 0) {
            CFRelease(text);
            text = nullptr;
        }
        if (!text)
            text = CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingWindowsLatin1);
    } else if (IsUnicodePage(mode)) {
        // The text ends at the first zero byte. Mode 0x04 with byte 0x10 gives the unit 0x0410.
        const int32_t n = int32_t(strnlen(reinterpret_cast<const char*>(buffer), size_t(count)));
        CAutoPtr block(SInt32(2 * (n + 1)), true);   // ends with a zero unit (cleared)
        UniChar* units = reinterpret_cast<UniChar*>(block.Get());
        for (int32_t i = 0; i < n; ++i)
            units[i] = UniChar(mode << 8 | buffer[i]);
        text = CFStringCreateWithCharacters(kCFAllocatorDefault, units, CFIndex(n));
    } else if (mode == 0x3F) {
        // High byte first; an odd last byte is no whole code unit and is dropped.
        const int32_t n = count / 2;
        CAutoPtr block(SInt32(2 * (n + 1)), true);
        UniChar* units = reinterpret_cast<UniChar*>(block.Get());
        // Zero bytes don't end the text here, since they are ordinary high halves: 0x00 0x41 is
        // "A".
        for (int32_t i = 0; i < n; ++i)
            units[i] = UniChar(buffer[2 * i] << 8 | buffer[2 * i + 1]);
        text = CFStringCreateWithCharacters(kCFAllocatorDefault, units, CFIndex(n));
    }
    return text ? text : EmptyText();
}

}   // namespace

const uint8_t* ATSC_HuffmanTable(int compressionType, int32_t* size)
{
    switch (compressionType) {
    case 1:
        *size = int32_t(sizeof kATSCTitleDecodeTable);
        return kATSCTitleDecodeTable;
    case 2:
        *size = int32_t(sizeof kATSCDescriptionDecodeTable);
        return kATSCDescriptionDecodeTable;
    default:
        *size = 0;
        return nullptr;
    }
}

// The table starts with 128 two-byte offsets, high byte first, one for each preceding character.
// Each leads to a tree of two-byte nodes, with one byte for a 0 bit and one for a 1 bit. A byte
// with its top bit set holds the decoded character in the other seven; otherwise it is the index
// of the next node.
int32_t ATSC_HuffmanDecode(int compressionType, const uint8_t* bytes, int64_t bitCount, uint8_t* out)
{
    int32_t tableSize = 0;
    const uint8_t* table = ATSC_HuffmanTable(compressionType, &tableSize);
    int32_t count = 0;
    out[0] = 0;
    if (!table || bitCount <= 0)
        return 0;
    int64_t bit = 0;
    // Takes the highest bit of a byte first: bit 10 is in byte 1, shifted right by 5.
    auto nextBit = [&]() { return (bytes[bit >> 3] >> (7 - (bit & 7))) & 1; };
    uint8_t prior = 0;
    while (count < kATSCTextBufferSize - 1) {
        // Picks the tree by the previous character, starting with the one for zero. Escaped
        // characters can exceed 0x7F, so the mask keeps the index within the 128 offsets.
        const int32_t tree = int32_t(table[2 * (prior & 0x7F)]) << 8 | table[2 * (prior & 0x7F) + 1];
        int32_t node = 0;
        int32_t character = -1;
        while (character < 0) {
            // Every step uses up one bit, so this check also bounds the walk. A symbol cut off
            // midway is dropped.
            if (bit >= bitCount)
                goto done;
            // With a tree at 256, node 3 and a 1 bit, this reads byte 263.
            const int32_t at = tree + 2 * node + nextBit();
            ++bit;
            if (at >= tableSize)   // the committed tables never lead outside themselves
                goto done;
            const uint8_t branch = table[at];
            if (branch & 0x80)
                character = branch & 0x7F;
            else
                node = branch;
        }
        if (character == kEscape) {
            if (bit + 8 > bitCount)
                goto done;
            character = 0;
            for (int i = 0; i < 8; ++i, ++bit)
                character = character << 1 | nextBit();
        }
        // An escaped zero ends the text as well.
        if (character == kEndOfText)
            break;
        out[count++] = uint8_t(character);
        prior = uint8_t(character);
    }
done:
    out[count] = 0;
    return count;
}

// ---- Segments ----

ATSC_String_Segment::ATSC_String_Segment() : text(EmptyText()) {}

ATSC_String_Segment::ATSC_String_Segment(const TSSectionEnvironmentRef&, BitStream& reader, bool hasCompressionType)
    : text(nullptr)
{
    const uint8_t compressionType = hasCompressionType ? reader.ReadUInt8() : 0;
    const uint8_t mode = reader.ReadUInt8();
    int32_t numberBytes = reader.ReadUInt8();
    // Keeps both the copy below and the final skip within the data.
    if (numberBytes > reader.GetBytesLeft())
        numberBytes = reader.GetBytesLeft();
    const uint8_t* bytes = reader.GetData() + reader.GetBytePosition();

    uint8_t buffer[kATSCTextBufferSize];
    int32_t count = 0;
    if (compressionType == 0) {
        count = numberBytes;   // at most 255
        std::memcpy(buffer, bytes, size_t(count));
    } else if (compressionType == 1 || compressionType == 2) {
        // Other compression types leave count at 0, so their bytes are skipped without being
        // decoded.
        count = ATSC_HuffmanDecode(compressionType, bytes, int64_t(numberBytes) * 8, buffer);
    }
    buffer[count] = 0;
    text = MakeText(mode, buffer, count);
    // Moves by the encoded size, not by the characters decoded, so the next segment is found even
    // when decoding stopped early.
    reader.SkipBytes(numberBytes);
}

// Also runs when a vector of segments grows, so each copy needs a reference to match its
// destructor's release.
ATSC_String_Segment::ATSC_String_Segment(const ATSC_String_Segment& other) : text(other.text)
{
    CFRetain(text);
}

ATSC_String_Segment& ATSC_String_Segment::operator=(const ATSC_String_Segment& other)
{
    if (this != &other) {
        CFRetain(other.text);
        CFRelease(text);
        text = other.text;
    }
    return *this;
}

ATSC_String_Segment::~ATSC_String_Segment()
{
    if (text)
        CFRelease(text);
}

// ---- Strings ----

ATSC_String::ATSC_String(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    language = UQTUtils::ISO639_2ToISO639_1(reader.ReadUInt24());
    // Another segment is read only if its three header bytes are there.
    const uint32_t numberSegments = reader.ReadUInt8();
    while (segments.size() < numberSegments && reader.GetBitsLeft() >= 24)
        segments.emplace_back(environment, reader, true);
}

ATSC_Multiple_String_Structure::ATSC_Multiple_String_Structure(const TSSectionEnvironmentRef& environment,
                                                               int32_t length, const uint8_t* bytes)
    : environment(environment)
{
    Parse(length, bytes);
}

// Clears first, so null or empty input leaves no strings from an earlier call. The strings keep
// only decoded text, not pointers into bytes.
void ATSC_Multiple_String_Structure::Parse(int32_t length, const uint8_t* bytes)
{
    strings.clear();
    if (!bytes || length <= 0)
        return;
    BitStream reader(bytes, length);
    if (reader.GetBitsLeft() < 8)
        return;
    const uint32_t numberStrings = reader.ReadUInt8();
    // 32 bits cover the language code and the segment count, the least that a string takes up.
    while (strings.size() < numberStrings && reader.GetBitsLeft() >= 32)
        strings.emplace_back(environment, reader);
}

// language must be in the converted form stored by ATSC_String. Without a match, the last string
// that has segments is used: from "A" and "B" in two other languages, "B" is returned.
CFStringRef ATSC_Multiple_String_Structure::GetString(uint32_t language) const
{
    CFStringRef firstNonEmpty = nullptr;
    CFStringRef candidate = nullptr;
    CFStringRef empty = EmptyText();
    for (const ATSC_String& s : strings) {
        if (s.segments.empty())
            continue;
        CFStringRef text = s.segments.front().text;
        candidate = text;
        const bool match = language == 0 || s.language == language;
        if (match)
            break;
        // Strings after a match aren't walked, so they can't serve as the fallback.
        if (!firstNonEmpty && CFStringCompare(text, empty, 0) != kCFCompareEqualTo)
            firstNonEmpty = text;
    }
    CFStringRef result = candidate;
    if (result && CFStringCompare(result, empty, 0) == kCFCompareEqualTo && firstNonEmpty)
        result = firstNonEmpty;
    if (!result)
        return empty;
    // result is borrowed from a segment, so it gets its own reference. On the path above, empty
    // itself is handed to the caller instead.
    CFRelease(empty);
    CFRetain(result);
    return result;
}

// ---- Ratings ----

ATSC_Rating_Dimension::ATSC_Rating_Dimension(const TSSectionEnvironmentRef& environment, BitStream& reader)
    : environment(environment)
{
    Parse(reader);
}

void ATSC_Rating_Dimension::Parse(BitStream& reader)
{
    rating_dimension_j = reader.ReadUInt8();
    // The upper four bits are dropped: 0xF3 gives 3.
    rating_value = uint8_t(reader.ReadUInt8() & 0x0F);
}

ATSC_Rating_Region::ATSC_Rating_Region(const TSSectionEnvironmentRef& environment, BitStream& reader)
    : environment(environment)
{
    Parse(reader);
}

void ATSC_Rating_Region::Parse(BitStream& reader)
{
    if (reader.GetBitsLeft() <= 15)
        return;
    rating_region = reader.ReadUInt8();
    const int32_t ratedDimensions = reader.ReadUInt8();
    // Each dimension takes 16 bits, and all are checked at once: 3 dimensions need 48 bits, or
    // none is added.
    if (reader.GetBitsLeft() < ratedDimensions * 16)
        return;
    for (int32_t i = 0; i < ratedDimensions; ++i) {
        dimensions.emplace_back();
        dimensions.back().Parse(reader);
    }
    if (reader.GetBitsLeft() <= 7)
        return;
    const int32_t length = reader.ReadUInt8();
    // A description longer than the data left isn't parsed. With length 20 and 5 bytes left, only
    // the skip to the end happens.
    if (reader.GetBytesLeft() >= length)
        rating_description.Parse(length, reader.GetData() + reader.GetBytePosition());
    reader.SkipBytes(length < reader.GetBytesLeft() ? length : reader.GetBytesLeft());
}

// ---- Dumps

void ATSC_Multiple_String_Structure::FillDebugEntry(TSDebugEntry& entry) const
{
    for (size_t i = 0; i < strings.size(); ++i) {
        TSDebugEntry& string = ATSCDumpChild(entry, "String_Structure", kTSDebugDecimal, i, 4);
        const std::vector<ATSC_String_Segment>& segments = strings[i].segments;
        // Only the dump is limited to 32 bytes including the NUL; the stored text stays whole.
        for (size_t j = 0; j < segments.size(); ++j)
            ATSCDumpText(ATSCDumpChild(string, "string", kTSDebugDecimal, j, 4), "name", segments[j].text, 32);
    }
}

void ATSC_Rating_Dimension::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "rating_dimension_j", kTSDebugDecimal, rating_dimension_j, 1);
    ATSCDumpNumber(entry, "rating_value", kTSDebugDecimal, rating_value, 1);
}

void ATSC_Rating_Region::FillDebugEntry(TSDebugEntry& entry) const
{
    ATSCDumpNumber(entry, "rating_region", kTSDebugDecimal, rating_region, 1);
    for (size_t i = 0; i < dimensions.size(); ++i)
        dimensions[i].FillDebugEntry(ATSCDumpChild(entry, "dimension", kTSDebugDecimal, i, 4));
    rating_description.FillDebugEntry(entry);
}
