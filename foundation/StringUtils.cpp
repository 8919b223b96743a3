/*
 * Searches, compares, edits and converts C strings and Pascal strings, whose first byte holds a
 * length of up to 255, and reads a few system values. PStringAppend clips at 255 bytes, and
 * appended numbers and resource entries go through it. The extension functions share ExtensionDot,
 * and the truncating copies share KeepBytes. Results go into buffers the caller provides. Between
 * calls only a byte table per thread and the answer about the Japanese encoding are kept.
 */
#include "StringUtils.h"

#include <Carbon/Carbon.h>
#include <DriverServices.h>
#include <Gestalt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The byte-type table of the current script, rebuilt when the script changes.
const CharByteTable& ParseTable()
{
    thread_local CharByteTable table;
    // -100 is no real script code, so the first call on each thread fills the table.
    thread_local ScriptCode script = -100;
    ScriptCode now = GetApplicationScript();
    if (now != script) {
        FillParseTable(table, now);
        script = now;
    }
    return table;
}

// How many of the first `size` bytes to keep so that no two-byte character is cut in half.
int KeepBytes(const UInt8* text, int length, int size)
{
    if (length < size)
        return length;
    const CharByteTable& table = ParseTable();
    // Has to walk from the start, because only the bytes before it tell whether a byte begins a
    // character or is the second half of one. With size 3 and the bytes a, b, lead, trail, the
    // lead byte sits at index 2 and 2 bytes are kept.
    for (int i = 0; i < size;) {
        if (table[text[i]]) {
            if (i == size - 1)
                return size - 1;   // its second byte would be cut off
            i += 2;
        } else {
            ++i;
        }
    }
    return size;
}

// Index of the dot among the last six characters, from the end (1-based), or 0.
int ExtensionDot(ConstStr255Param name)
{
    const int n = name[0];
    // At most five characters may follow the dot: "page.html" has length 9, positions 9 down to 4
    // are tested, and 5 is returned.
    for (int p = n; p >= 1 && p > n - 6; --p)
        if (name[p] == '.')
            return p;
    return 0;
}

void Append(UInt8* scratch, int& length, const UInt8* bytes, int n)
{
    // Excess bytes are dropped without notice; length never passes 255.
    int room = std::min(n, 255 - length);
    if (room > 0) {
        memcpy(scratch + length, bytes, size_t(room));
        length += room;
    }
}

}   // namespace

const char* CStringFindWithin(const char* text, const char* pattern, int n)
{
    if (!text || !pattern)
        return nullptr;
    const size_t p = strlen(pattern);
    if (p == 0)
        return text;
    for (int i = 0; i < n && text[i]; ++i) {
        // The whole match must lie within the first n bytes: searching "abcdef" for "ef" with n =
        // 5 finds nothing.
        if (size_t(n - i) < p)
            return nullptr;
        if (strncmp(text + i, pattern, p) == 0)
            return text + i;
    }
    return nullptr;
}

bool BytesEqual(const void* a, const void* b, int n) { return n <= 0 || memcmp(a, b, size_t(n)) == 0; }

// The lengths are compared first, so memcmp never reads past the shorter string.
bool PStringEqual(ConstStr255Param a, ConstStr255Param b) { return a[0] == b[0] && memcmp(a + 1, b + 1, a[0]) == 0; }

bool PStringPrefixEqual(ConstStr255Param a, ConstStr255Param b, int n)
{
    return n >= 0 && a[0] >= n && b[0] >= n && memcmp(a + 1, b + 1, size_t(n)) == 0;
}

bool PStringContains(ConstStr255Param text, ConstStr255Param needle)
{
    if (needle[0] == 0)
        return true;
    // The last start tested is the one where the needle still fits: a text of 5 and a needle of 3
    // give starts 1 to 3.
    for (int i = 1; i + needle[0] - 1 <= text[0]; ++i)
        if (memcmp(text + i, needle + 1, needle[0]) == 0)
            return true;
    return false;
}

bool PStringEndsWith(ConstStr255Param text, ConstStr255Param suffix)
{
    return text[0] >= suffix[0] && memcmp(text + 1 + text[0] - suffix[0], suffix + 1, suffix[0]) == 0;
}

bool PStringContainsChar(ConstStr255Param text, UInt8 ch) { return memchr(text + 1, ch, text[0]) != nullptr; }

bool PStringExtensionEquals(ConstStr255Param name, ConstStr255Param extension)
{
    int dot = ExtensionDot(name);
    if (dot == 0)
        return false;
    Str255 a, b;
    // The dot counts as part of the extension: for "a.TXT" the dot is at 2 and ".TXT" has length 5
    // - 2 + 1 = 4. The extension passed in must therefore include its dot. Uppercasing works on
    // copies, so the arguments stay unchanged.
    a[0] = UInt8(name[0] - dot + 1);
    memcpy(a + 1, name + dot, a[0]);
    PStringCopy(extension, b);
    UppercaseText(reinterpret_cast<Ptr>(a + 1), a[0], smSystemScript);
    UppercaseText(reinterpret_cast<Ptr>(b + 1), b[0], smSystemScript);
    return PStringEqual(a, b);
}

int CompareUnicodeText(const UniChar* text1, int length1, const UniChar* text2, int length2, bool caseSensitive,
                       bool equivalentIsEqual)
{
    // Empty text sorts before any other text and equals empty text, without a call to the
    // collation routine. A length below 0 counts as empty.
    if (length1 <= 0)
        return length2 > 0 ? -1 : 0;
    if (length2 <= 0)
        return 1;
    UCCollateOptions options = 0x38006 | (caseSensitive ? 0 : 0x8);
    Boolean equivalent = false;
    SInt32 order = 0;
    // A failed comparison returns 0, the same result as equal texts.
    if (UCCompareTextDefault(options, text1, UniCharCount(length1), text2, UniCharCount(length2), &equivalent, &order) !=
        noErr)
        return 0;
    if (equivalentIsEqual && equivalent)
        return 0;
    return int(order);
}

// Copies the length byte with the text, so the destination needs source[0] + 1 bytes. The two may
// overlap.
void PStringCopy(ConstStr255Param source, StringPtr destination) { memmove(destination, source, size_t(source[0]) + 1); }

int PStringAppend(StringPtr text, ConstStr255Param tail)
{
    int length = text[0];
    Str255 copy;
    PStringCopy(tail, copy);   // the tail may be the text itself
    Append(text + 1, length, copy + 1, copy[0]);
    text[0] = UInt8(length);
    return length;
}

void PStringAppendChar(StringPtr text, UInt8 ch)
{
    if (text[0] < 255)
        text[++text[0]] = ch;
}

void PStringAppendSpace(StringPtr text) { PStringAppendChar(text, ' '); }

int PStringAppendIndString(StringPtr text, SInt16 resourceID, SInt16 index)
{
    Str255 entry;
    // Set to empty beforehand, so nothing is appended if the call stores nothing.
    entry[0] = 0;
    GetIndString(entry, resourceID, index);
    return PStringAppend(text, entry);
}

int PStringAppendNumber(StringPtr text, SInt32 value)
{
    Str255 digits;
    NumToString(value, digits);
    return PStringAppend(text, digits);
}

int PStringSplitExtension(StringPtr name, StringPtr extension)
{
    extension[0] = 0;
    int dot = ExtensionDot(name);
    if (dot == 0)
        return name[0];
    // The extension must be copied before the name is shortened, because its length comes from
    // name[0]. "a.txt" splits into "a" and ".txt"; without a dot the extension is empty and the
    // name unchanged.
    extension[0] = UInt8(name[0] - dot + 1);
    memmove(extension + 1, name + dot, extension[0]);
    name[0] = UInt8(dot - 1);
    return name[0];
}

int PStringDeleteExtension(StringPtr name)
{
    int dot = ExtensionDot(name);
    if (dot != 0)
        name[0] = UInt8(dot - 1);
    return name[0];
}

void PStringTrimLeadingSpaces(ConstStr255Param source, StringPtr destination)
{
    int skip = 0;
    // Stops before the last character, so a text of three spaces becomes one space. The local copy
    // lets source and destination be the same string.
    while (skip + 1 < source[0] && source[1 + skip] == ' ')
        ++skip;
    Str255 copy;
    copy[0] = UInt8(source[0] - skip);
    memcpy(copy + 1, source + 1 + skip, copy[0]);
    PStringCopy(copy, destination);
}

void LowercaseASCII(UInt8* bytes, int length)
{
    for (int i = 0; i < length; ++i)
        if (bytes[i] >= 'A' && bytes[i] <= 'Z')
            bytes[i] = UInt8(bytes[i] + ('a' - 'A'));
}

void PStringLowercaseASCII(StringPtr text) { LowercaseASCII(text + 1, text[0]); }

void PStringUppercase(StringPtr text) { UppercaseText(reinterpret_cast<Ptr>(text + 1), text[0], smSystemScript); }

// Replaces ^0 to ^3 by the matching value; a null value leaves nothing in its place. Inserted text
// is not scanned again, so a ^1 inside s0 stays as it is. The result is built in scratch and
// clipped at 255 bytes, and text is overwritten only at the end, so a value may be text itself.
void PStringReplacePlaceholders(StringPtr text, ConstStr255Param s0, ConstStr255Param s1, ConstStr255Param s2,
                                ConstStr255Param s3)
{
    const ConstStr255Param values[4] = {s0, s1, s2, s3};
    UInt8 scratch[255];
    int length = 0;
    const int n = text[0];
    for (int i = 1; i <= n && length < 255; ++i) {
        if (text[i] == '^' && i < n) {
            UInt8 next = text[i + 1];
            if (next >= '0' && next <= '3') {
                if (ConstStr255Param v = values[next - '0'])
                    Append(scratch, length, v + 1, v[0]);
            } else {
                // Any other character after ^ is copied along with it, so "^^0" stays "^^0": the
                // second ^ is consumed here and cannot start a placeholder. A ^ at the very end is
                // copied as plain text.
                Append(scratch, length, text + i, 2);
            }
            ++i;
            continue;
        }
        scratch[length++] = text[i];
    }
    text[0] = UInt8(length);
    memcpy(text + 1, scratch, size_t(length));
}

SInt16 CStringLength16(const char* text) { return text ? SInt16(strlen(text)) : 0; }

void CStringToPStringInPlace(char* text)
{
    if (!text)
        return;
    size_t n = std::min<size_t>(strlen(text), 255);
    // Needs no extra space: the text moves up one byte over its old terminator, and the length
    // goes in front. Text beyond 255 bytes is dropped.
    memmove(text + 1, text, n);
    text[0] = char(UInt8(n));
}

void PStringToCStringInPlace(UInt8* text)
{
    if (!text)
        return;
    // The length must be saved first, because the move overwrites it. The freed byte at the end
    // takes the terminator.
    UInt8 n = text[0];
    memmove(text, text + 1, n);
    text[n] = 0;
}

void CStringCopyTruncated(const char* source, char* destination, int size)
{
    if (size <= 0)
        return;
    // Up to size bytes are kept and the terminator comes after them, so the destination needs size
    // + 1 bytes.
    int keep = KeepBytes(reinterpret_cast<const UInt8*>(source), int(std::min<size_t>(strlen(source), 0x7fffffff)), size);
    memmove(destination, source, size_t(keep));
    destination[keep] = 0;
}

void PStringCopyTruncated(ConstStr255Param source, StringPtr destination, int maximum)
{
    if (maximum <= 0) {
        destination[0] = 0;
        return;
    }
    // The limit is held to 255, the most a length byte can express.
    int keep = KeepBytes(source + 1, source[0], std::min(maximum, 255));
    memmove(destination + 1, source + 1, size_t(keep));
    destination[0] = UInt8(keep);
}

double PStringToDouble(ConstStr255Param text)
{
    char buffer[256];
    memcpy(buffer, text + 1, text[0]);
    buffer[text[0]] = 0;
    double v = 0;
    // Reads a number at the start and ignores what follows, so "12abc" gives 12; text without a
    // leading number gives 0.
    if (sscanf(buffer, "%lf", &v) != 1)
        return 0;
    return v;
}

bool IsJapaneseApplicationEncoding()
{
    // Determined on the first call and kept for the life of the process.
    static const bool japanese = GetApplicationTextEncoding() == kTextEncodingMacJapanese;
    return japanese;
}

SInt32 GetGestaltValue(OSType selector)
{
    SInt32 response = 0;
    // An error also gives 0, so callers cannot tell a failed query from a response of 0.
    return Gestalt(selector, &response) == noErr ? response : 0;
}

void FillTimeStamp16(UInt8 out[16])
{
    UnsignedWide micro;
    Microseconds(&micro);
    const uint64_t ticks = TickCount();
    AbsoluteTime up = UpTime();
    // Both products wrap modulo 2^64. They are stored with the highest byte first: i = 0 shifts by
    // 56, i = 7 by 0.
    const uint64_t a = ((uint64_t(micro.hi) << 32) | micro.lo) * ticks;
    const uint64_t b = ((uint64_t(up.hi) << 32) | up.lo) * ticks;
    for (int i = 0; i < 8; ++i) {
        out[i] = UInt8(a >> (56 - 8 * i));
        out[8 + i] = UInt8(b >> (56 - 8 * i));
    }
}
