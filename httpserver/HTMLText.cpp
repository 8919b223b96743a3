/*
 * Turns arbitrary bytes into printable ASCII for HTML, and turns character references back into
 * bytes. EscapeHTML copies runs of plain bytes found through a table built at compile time, and
 * writes the rest as named or hexadecimal references, reading UTF-8 through UTF8Sequence.
 * DecodeHTMLEntities scans once, trying a numeric reference or the name table at each '&'. The two
 * are not exact inverses: the euro sign's three bytes become "&#x20AC;", which decodes to the
 * single byte AC. Neither checks the output's size, so the caller must provide the room.
 */
#include "HTMLText.h"

#include <cstdio>
#include <cstring>

// The decoder walks all 13 entries, so the count in the header must match: a missing entry would
// leave a null name for strlen. Each name ends in ';', so none is the start of another and their
// order does not affect the result.
const HTMLEntity kHTMLEntityTable[kHTMLEntityCount] = {
    {"&amp;", 38},     {"&lt;", 60},      {"&gt;", 62},      {"&apos;", 39},    {"&quot;", 34},
    {"&ntilde;", 241}, {"&aacute;", 225}, {"&eacute;", 233}, {"&iacute;", 237}, {"&oacute;", 243},
    {"&uacute;", 250}, {"&iexcl;", 161},  {"&iquest;", 191},
};

namespace {

// The length of the valid UTF-8 sequence of two to four bytes at p (0 when there is none) and its code point.
int UTF8Sequence(const unsigned char* p, int available, uint32_t* codePoint)
{
    const unsigned char lead = p[0];
    int length;
    uint32_t value, minimum;
    // C0 and C1 could only begin overlong forms of ASCII, and F5 upwards would exceed 0x10FFFF, so
    // neither counts as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (available < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the end of Unicode. E0 80 AF gives 0x2F,
    // below the minimum of 0x800 for three bytes.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A numeric reference of 1 to 4 digits and ";" at p; its length, or 0.
int NumericReference(const char* p, int available, int base, unsigned* value)
{
    int digits = 0;
    unsigned v = 0;
    while (digits < available && digits <= 4) {
        const int d = base == 16 ? HexDigit(p[digits]) : (p[digits] >= '0' && p[digits] <= '9' ? p[digits] - '0' : -1);
        if (d < 0)
            break;
        v = v * unsigned(base) + unsigned(d);
        ++digits;
    }
    // The loop may take a fifth digit, which makes the reference too long here: "12345;" is
    // refused, "65;" returns 3. The bounds test must come before p[digits] is read.
    if (digits < 1 || digits > 4 || digits >= available || p[digits] != ';')
        return 0;
    *value = v;
    return digits + 1;
}

// Bytes 32 to 126 other than the five markup characters.
constexpr auto kStaysAsItIs = [] {
    struct {
        bool v[256];
        constexpr bool operator[](unsigned char c) const { return v[c]; }
    } t{};
    for (int c = 32; c <= 126; ++c)
        t.v[c] = c != '"' && c != '&' && c != '\'' && c != '<' && c != '>';
    return t;
}();

}   // namespace

int EscapeHTML(const void* bytes, int count, char* output)
{
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    char* out = output;
    for (int i = 0; i < count; ++i) {
        // Runs of bytes that stay as they are go over in one copy.
        int run = i;
        while (run < count && kStaysAsItIs[in[run]])
            ++run;
        if (run > i) {
            std::memcpy(out, in + i, size_t(run - i));
            out += run - i;
            i = run;
            // The run reached the end of the input, so in[i] below would be out of range.
            if (i == count)
                break;
        }
        const unsigned char c = in[i];
        const char* named = c == '"' ? "&quot;" : c == '&' ? "&amp;" : c == '\'' ? "&apos;" : c == '<' ? "&lt;"
                                                                                  : c == '>' ? "&gt;" : nullptr;
        if (named) {
            const size_t n = std::strlen(named);
            std::memcpy(out, named, n);
            out += n;
        } else {
            // Starts as the byte itself, which stays when no valid sequence is found: a lone E9
            // and the pair C3 A9 both give "&#xE9;".
            uint32_t codePoint = c;
            const int length = c >= 0x80 ? UTF8Sequence(in + i, count - i, &codePoint) : 0;
            if (length > 0)
                i += length - 1;
            // "&#x%02X;": at most 10 characters for 4 input bytes, so 6 per byte always holds.
            static const char kHex[] = "0123456789ABCDEF";
            // At least two digits, then as many as the value needs: 0x20AC goes from 2 to 4.
            // Stopping at 8 keeps the shift below 32 bits.
            int digits = 2;
            while (digits < 8 && (codePoint >> (4 * digits)) != 0)
                ++digits;
            *out++ = '&';
            *out++ = '#';
            *out++ = 'x';
            for (int d = digits - 1; d >= 0; --d)
                *out++ = kHex[(codePoint >> (4 * d)) & 15];
            *out++ = ';';
        }
    }
    *out = '\0';
    return int(out - output);
}

int DecodeHTMLEntities(const char* bytes, int count, char* output)
{
    char* out = output;
    for (int i = 0; i < count;) {
        const int left = count - i;
        const char* p = bytes + i;
        unsigned value = 0;
        int used = 0;
        if (p[0] == '&') {
            // Only a lowercase 'x' marks hexadecimal; "&#X41;" falls to the decimal branch, fails
            // on 'X' and is copied as text.
            if (left >= 3 && p[1] == '#' && p[2] == 'x')
                used = NumericReference(p + 3, left - 3, 16, &value), used = used ? used + 3 : 0;
            else if (left >= 2 && p[1] == '#')
                used = NumericReference(p + 2, left - 2, 10, &value), used = used ? used + 2 : 0;
            else
                for (const HTMLEntity& entity : kHTMLEntityTable) {
                    const int n = int(std::strlen(entity.name));
                    if (n <= left && std::memcmp(p, entity.name, size_t(n)) == 0) {
                        value = entity.byte;
                        used = n;
                        break;
                    }
                }
        }
        // Scanning resumes after the reference, so "&amp;lt;" becomes "&lt;" and is not decoded
        // again. Each reference shrinks to one byte, so the output never outgrows the input.
        if (used > 0) {
            *out++ = static_cast<char>(value & 0xFF);
            i += used;
        } else {
            *out++ = *p;
            i += 1;
        }
    }
    *out = '\0';
    return int(out - output);
}
