/*
 * Independent helpers with no shared state: clearing memory, escaping quotes into a bounded
 * buffer, packing a version string into 32 bits, testing UTF-16 units against two ranges and
 * decoding UTF-8. Null inputs are handled inside the functions, while the string walkers rely on a
 * terminating zero to stop.
 */
#include "parsers/mpegps/MPEGTextUtils.h"

#include <cstring>

void ZeroFill(void* buffer, int32_t count)
{
    if (!buffer || count <= 0)
        return;
    // Word stores need both a 4-byte aligned pointer and a count divisible by 4; a count of 10
    // takes the byte loop even when aligned.
    if ((reinterpret_cast<uintptr_t>(buffer) & 3) == 0 && (count & 3) == 0) {
        uint32_t* words = static_cast<uint32_t*>(buffer);
        for (int32_t i = 0; i < count / 4; ++i)
            words[i] = 0;
    } else {
        uint8_t* bytes = static_cast<uint8_t*>(buffer);
        for (int32_t i = 0; i < count; ++i)
            bytes[i] = 0;
    }
}

char* EscapeQuotes(char* destination, const char* source, size_t capacity)
{
    if (!destination || capacity == 0)
        return destination;
    size_t out = 0;
    for (const char* p = source; p && *p; ++p) {
        const size_t need = *p == '"' ? 2 : 1;
        // One byte stays reserved for the terminator, and out never exceeds capacity - 1, so the
        // unsigned subtraction cannot wrap. With capacity 4 and source a"b, the pair fills bytes 1
        // and 2 and b is dropped.
        if (capacity - 1 - out < need)
            break;
        if (*p == '"')
            destination[out++] = '\\';
        destination[out++] = *p;
    }
    destination[out] = 0;
    return destination;
}

uint32_t ParseVersionString(const char* text)
{
    if (!text || !*text)
        return 0x8000;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char* p = text;
    while (*p && !digit(*p))
        ++p;
    uint32_t major = 0, minor = 0, bugFix = 0, stage = 0x80, nonRelease = 0;
    // Each decimal digit takes one nibble and the mask keeps the last two, so "10" gives 0x10 and
    // "123" gives 0x23.
    while (digit(*p))
        major = ((major << 4) | uint32_t(*p++ - '0')) & 0xFF;
    if (*p == '.' && digit(p[1])) {
        minor = uint32_t(p[1] - '0');
        p += 2;
        if (*p == '.' && digit(p[1])) {
            bugFix = uint32_t(p[1] - '0');
            p += 2;
        }
    }
    if (*p == '.')
        ++p;
    switch (*p) {
    case 'd': stage = 0x20; break;
    case 'a': stage = 0x40; break;
    case 'b': stage = 0x60; break;
    case 'r': stage = 0x80; break;
    default: break;
    }
    if (*p == 'd' || *p == 'a' || *p == 'b' || *p == 'r') {
        ++p;
        if (*p == '.')
            ++p;
    }
    while (digit(*p))
        nonRelease = ((nonRelease << 4) | uint32_t(*p++ - '0')) & 0xFF;
    return major << 24 | minor << 20 | bugFix << 16 | stage << 8 | nonRelease;
}

bool HasCJKCharacters(const uint16_t* units, int32_t count)
{
    for (int32_t i = 0; units && i < count; ++i)
        if ((units[i] >= 0x3000 && units[i] <= 0x9FFF) || (units[i] >= 0xFF00 && units[i] <= 0xFFEF))
            return true;
    return false;
}

int32_t DecodeUTF8ToUTF16(const char* text, int32_t capacity, uint16_t* output, int32_t* unitCount)
{
    if (!text || !output)
        return -50;
    // Capacity is in bytes and a unit takes two, so an odd last byte stays unused.
    const int32_t maxUnits = capacity > 0 ? capacity / 2 : 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    int32_t units = 0;
    for (;;) {
        const uint8_t lead = *p;
        if (lead == 0) {
            if (unitCount)
                *unitCount = units;
            return 0;
        }
        uint32_t value;
        int32_t trail;
        if (lead < 0x80) {
            value = lead;
            trail = 0;
        } else if (lead < 0xC0 || lead >= 0xF0) {
            // A continuation byte cannot start a character, and leads from 0xF0 need a surrogate
            // pair, which this decoder does not produce.
            return -50;
        } else if (lead < 0xE0) {
            value = lead & 0x1F;
            trail = 1;
        } else {
            value = lead & 0x0F;
            trail = 2;
        }
        ++p;
        for (int32_t i = 0; i < trail; ++i, ++p) {
            if (*p < 0x80 || *p > 0xBF)   // the terminator too: it never sits inside a sequence
                return -50;
            // Each trail byte adds six bits: E3 81 82 goes 0x3, 0xC1, 0x3042.
            value = value << 6 | (*p & 0x3F);
        }
        // Checked before the store; on this return, as on a bad byte, unitCount is left unwritten
        // although output may hold earlier units.
        if (units >= maxUnits)
            return -108;
        output[units++] = value == ':' ? uint16_t('/') : uint16_t(value);
    }
}
