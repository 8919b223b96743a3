/*
 * Turns text into bytes and back in buffers the caller supplies, and does divisor arithmetic.
 * Decoding works a character at a time through small value functions whose -1 marks a character
 * that is no digit; percent-encoding uses a table built on first use. ParseSpropParameterSets
 * finds its attribute, then hands the text of a set to B64Decode. FormatByteSize chooses unit and
 * precision and leaves the digits to FormatScaled, while LCM and FindLargestGCDInRange rest on
 * GCD. ReadBufferLine alone carries state from call to call, in the reader's position.
 */
#include "UQTUtilsText.h"

#include <cstdio>
#include <cstring>

namespace UQTUtils {

namespace {

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool KeptInURL(unsigned char c, bool escapeSlash)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    if (c == '/')
        return !escapeSlash;
    // strchr also matches the NUL that ends its string, so without the second test a zero byte
    // would count as kept.
    return std::strchr("!()*-._~", c) != nullptr && c != 0;
}

// -1 for bytes outside the standard alphabet.
int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}   // namespace

// "%41" gives "A", "%4G" gives the byte 4 and then "G", and "%G1" stays as it is. A step never
// writes more bytes than it reads, so the text cannot grow.
int URLDecode(const char* text, int length, char* destination)
{
    int out = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The bound is tested before the look-ahead, so a percent sign that ends the text is
        // copied literally and nothing past length is read.
        const int high = c == '%' && i + 1 < length ? HexValue(static_cast<unsigned char>(text[i + 1])) : -1;
        if (high < 0) {
            destination[out++] = static_cast<char>(c);
            continue;
        }
        const int low = i + 2 < length ? HexValue(static_cast<unsigned char>(text[i + 2])) : -1;
        if (low < 0) {
            destination[out++] = static_cast<char>(high);
            i += 1;
        } else {
            destination[out++] = static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    destination[out] = '\0';
    return out;
}

int URLEncode(const void* bytes, int length, char* destination, bool escapeSlash)
{
    static const char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that bytes from 0x80 up index the table at 128 to 255 and not below its start.
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    int out = 0;
    // Which bytes stay, looked up once per call rather than searched for at every byte.
    static const auto kKept = [] {
        struct {
            bool withSlash[256], withoutSlash[256];
        } t{};
        for (int c = 0; c < 256; ++c) {
            t.withSlash[c] = KeptInURL(static_cast<unsigned char>(c), false);
            t.withoutSlash[c] = KeptInURL(static_cast<unsigned char>(c), true);
        }
        return t;
    }();
    const bool* kept = escapeSlash ? kKept.withoutSlash : kKept.withSlash;
    for (int i = 0; i < length; ++i) {
        // Runs of kept bytes go over in one copy.
        int run = i;
        while (run < length && kept[in[run]])
            ++run;
        if (run > i) {
            std::memcpy(destination + out, in + i, static_cast<size_t>(run - i));
            out += run - i;
            i = run;
            if (i == length)
                break;
        }
        // The run stopped at this byte, so it needs escaping: a space, 0x20, becomes "%20".
        const unsigned char c = in[i];
        {
            destination[out++] = '%';
            destination[out++] = kHex[c >> 4];
            destination[out++] = kHex[c & 15];
        }
    }
    destination[out] = '\0';
    return out;
}

// With size 3, "ab\ncd" comes out as "ab", "\n" and "cd", then null: a line longer than the room
// is handed out in pieces.
char* ReadBufferLine(char* destination, int size, BufferLineReader* reader)
{
    // A size of 1 has room for the NUL alone and is refused, since it would report success without
    // moving the position.
    const bool readable = reader->position >= 0 && reader->position < reader->length && size > 1;
    if (!readable) {
        if (size > 0)
            destination[0] = '\0';
        return nullptr;
    }
    const char* from = reader->text + reader->position;
    const int64_t available = reader->length - reader->position;
    const int64_t room = size - 1;
    const int64_t limit = available < room ? available : room;
    const void* lineFeed = std::memchr(from, '\n', static_cast<size_t>(limit));
    const int64_t count = lineFeed ? static_cast<const char*>(lineFeed) - from + 1 : limit;
    std::memcpy(destination, from, static_cast<size_t>(count));
    destination[count] = '\0';
    reader->position += count;
    return destination;
}

namespace {

// "%.<decimals>lf" of bytes / 2^shift followed by unit, for bytes below 2^53 (so that the double the value
// would be held in is exact): the digits are the quotient rounded to nearest, ties to even, as printf rounds.
char* FormatScaled(char* destination, int64_t bytes, int shift, int decimals, char unit)
{
    // 1536 bytes with shift 10 and one decimal: 15360 >> 10 is 15 with no rest, so "1.5K". 1280
    // bytes give 12 and exactly half, and the even 12 stays: "1.2K".
    const int64_t scale = decimals == 3 ? 1000 : decimals == 2 ? 100 : 10;
    const uint64_t scaled = uint64_t(bytes) * uint64_t(scale);
    uint64_t q = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t(1) << shift) - 1), half = uint64_t(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1)))
        q += 1;
    char digits[24];
    int n = 0;
    uint64_t whole = q / uint64_t(scale), fraction = q % uint64_t(scale);
    // Digits come out lowest first and are reversed below; the do loop gives a whole part of 0 its
    // one digit.
    do {
        digits[n++] = char('0' + whole % 10);
        whole /= 10;
    } while (whole);
    char* out = destination;
    while (n)
        *out++ = digits[--n];
    *out++ = '.';
    for (int64_t d = scale / 10; d >= 1; d /= 10)
        *out++ = char('0' + (fraction / uint64_t(d)) % 10);
    *out++ = unit;
    *out = '\0';
    return destination;
}

}   // namespace

char* FormatByteSize(char* destination, int64_t bytes)
{
    // Listings format a size per line: sizes a double holds exactly are written by integer arithmetic.
    if (bytes < 0)
        return FormatScaled(destination, 0, 10, 3, 'K');
    // Tiny sizes get more decimals so that they do not round to zero: one byte reads "0.001K".
    if (bytes <= 9)
        return FormatScaled(destination, bytes, 10, 3, 'K');
    if (bytes <= 99)
        return FormatScaled(destination, bytes, 10, 2, 'K');
    // The unit is chosen before rounding, so 1048575 bytes read "1024.0K", not "1.0M".
    if (bytes < 1048576)
        return FormatScaled(destination, bytes, 10, 1, 'K');
    if (bytes < 1073741824)
        return FormatScaled(destination, bytes, 20, 1, 'M');
    if (bytes < (int64_t(1) << 53))
        return FormatScaled(destination, bytes, 30, 1, 'G');
    std::sprintf(destination, "%.1lfG", static_cast<double>(bytes) / 1073741824.0);
    return destination;
}

// "TWFu" packs the values 19, 22, 5 and 46 into 24 bits, the bytes 4D 61 6E. Padding needs no case
// of its own: it is skipped, and the count of characters held tells how many bytes the tail
// carries.
int B64Decode(const char* text, int length, void* destination)
{
    unsigned char* out = static_cast<unsigned char*>(destination);
    int written = 0;
    uint32_t bits = 0;
    int held = 0;   // alphabet characters in the current group
    for (int i = 0; i < length && text[i] != '\0'; ++i) {
        const int v = Base64Value(static_cast<unsigned char>(text[i]));
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++held == 4) {
            out[written++] = static_cast<unsigned char>(bits >> 16);
            out[written++] = static_cast<unsigned char>(bits >> 8);
            out[written++] = static_cast<unsigned char>(bits);
            bits = 0;
            held = 0;
        }
    }
    // A trailing group of two or three characters carries one or two whole bytes; one alone carries none.
    if (held == 2) {
        // Two characters hold 12 bits: eight of data and four spare ones that are shifted out.
        // Three hold 18, with two to spare.
        out[written++] = static_cast<unsigned char>(bits >> 4);
    } else if (held == 3) {
        out[written++] = static_cast<unsigned char>(bits >> 10);
        out[written++] = static_cast<unsigned char>(bits >> 2);
    }
    out[written] = 0;
    return written;
}

int ParseSpropParameterSets(const char* text, int length, void* destination)
{
    static const char kAttribute[] = "sprop-parameter-sets=";
    const int attributeLength = static_cast<int>(sizeof kAttribute - 1);
    int start = -1;
    // The extra 1 asks for at least one byte after the equals sign. The comparison is
    // case-sensitive.
    for (int s = 0; s + attributeLength + 1 <= length; ++s) {
        if (std::memcmp(text + s, kAttribute, static_cast<size_t>(attributeLength)) == 0) {
            start = s;
            break;
        }
    }
    if (start < 0)
        return 0;
    unsigned char* out = static_cast<unsigned char*>(destination);
    int written = 0;
    int pos = start + attributeLength;
    while (pos < length) {
        int end = pos;
        while (end < length) {
            const unsigned char c = static_cast<unsigned char>(text[end]);
            // A comma leads to another set; a semicolon or a control character such as a line end
            // closes the list.
            if (c == ',' || c == ';' || c < 0x20)
                break;
            ++end;
        }
        // An empty set ends the parsing before its start code is written, so nothing after a
        // doubled comma is read.
        if (end == pos)
            break;
        out[written++] = 0;
        out[written++] = 0;
        out[written++] = 0;
        out[written++] = 1;
        // B64Decode puts a NUL behind its bytes that is not counted: the next start code
        // overwrites it, and the last one takes the extra byte of the destination. "TWFu,TWE="
        // yields 4 + 3 + 4 + 2 = 13 bytes.
        written += B64Decode(text + pos, end - pos, out + written);
        if (end >= length || text[end] != ',')
            break;
        pos = end + 1;
    }
    return written;
}

// The remainder takes the sign of the dividend, so negative input can give a negative result:
// GCD(4, -6) is -2.
int64_t GCD(int64_t a, int64_t b)
{
    while (b != 0) {
        const int64_t r = b == -1 ? 0 : a % b;   // INT64_MIN % -1 traps
        a = b;
        b = r;
    }
    return a;
}

int64_t LCM(int64_t a, int64_t b)
{
    if (a == 0 || b == 0)
        return 0;
    const int64_t g = GCD(a, b);
    if (g == -1 && a == INT64_MIN)
        return 0;   // the quotient does not fit
    int64_t result = 0;
    // Dividing before multiplying keeps the product as small as it can be: for 4 and 6, 6 x (4 /
    // 2) = 12.
    if (__builtin_mul_overflow(b, a / g, &result))
        return 0;   // no common multiple that fits
    return result;
}

int64_t FindLargestGCDInRange(int64_t n, int64_t first, int64_t last)
{
    if (first <= 0)
        first = 1;
    if (last <= 0)
        last = 1;
    if (first > last)
        return last;
    int64_t best = first;
    int64_t bestGCD = 0;
    // The end is tested inside the loop, so a last of INT64_MAX does not overflow i. One GCD is
    // computed per candidate, so the time grows with the width of the range.
    for (int64_t i = first;; ++i) {
        const int64_t g = GCD(n, i);
        // Ties go to the later candidate: for n = 7 in [2, 4] all divisors are 1 and the answer is
        // 4.
        if (g >= bestGCD) {
            bestGCD = g;
            best = i;
        }
        if (i == last)
            break;
    }
    return best;
}

}   // namespace UQTUtils
