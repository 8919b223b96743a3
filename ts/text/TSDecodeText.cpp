/*
 * Turns service-information bytes into a string by choosing an encoding and a byte form, removing
 * control codes and handing the rest to Core Foundation. The ISDB flag is tested first and sends
 * the bytes to the ARIB decoder, which appends; the other paths replace the caller's string. After
 * that the first byte decides: from 0x20 up it is already text and the language picks the table,
 * below that it is a selector and is skipped. The length-prefixed and zero-terminated entry points
 * work out a byte count and then go through the same decoder.
 */
#include "TSDecodeText.h"

#include "TSARIBText.h"
#include "TSISO6937.h"

#include "foundation/CFStringUtils.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Packed ISO 639 codes as the language converter writes them (a blank, then two letters), with the top
// byte forced to 0x20 so that a top byte of 0 or 0x20 matches.
constexpr uint32_t kCzech = 0x20206373;
constexpr uint32_t kSlovak = 0x2020736B;
constexpr uint32_t kHungarian = 0x20206875;

constexpr CFStringEncoding kLatin1 = 0x0201;
constexpr CFStringEncoding kLatin2 = 0x0202;
constexpr CFStringEncoding kUnicodeHost = 0x0100;
constexpr CFStringEncoding kUnicode10646 = 0x0101;
constexpr CFStringEncoding kEUCCN = 0x0930;
constexpr CFStringEncoding kEUCKR = 0x0940;

// How the bytes behind the selector are prepared for conversion. The encoding is chosen
// separately, and the UTF8 form does not use it.
enum class Form {
    SingleByte,
    TwoByteHostOrder,
    TwoByteStreamOrder,   // converted as a multi-byte encoding, high byte first
    UTF8,
};

// Drops the control codes 0x80-0x9F, 0x8A becoming a line feed.
std::vector<uint8_t> SingleByteText(const uint8_t* p, uint32_t n)
{
    std::vector<uint8_t> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        if (p[i] == 0x8A)
            out.push_back(0x0A);
        else if (p[i] < 0x80 || p[i] > 0x9F)
            out.push_back(p[i]);
    }
    return out;
}

// Big-endian units (a last odd byte ignored) without 0xE080-0xE09F, 0xE08A becoming a line feed.
std::vector<uint8_t> TwoByteText(const uint8_t* p, uint32_t n, bool hostOrder)
{
    std::vector<uint8_t> out;
    out.reserve(n);
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        uint16_t unit = uint16_t(p[i] << 8 | p[i + 1]);
        if (unit == 0xE08A)
            unit = 0x000A;
        else if (unit >= 0xE080 && unit <= 0xE09F)
            continue;
        // The two Unicode encodings take units in the machine's own byte order, so the unit is
        // copied as it lies in memory: 00 41 from the stream becomes 41 00 on a little-endian
        // machine.
        if (hostOrder) {
            uint8_t bytes[2];
            std::memcpy(bytes, &unit, 2);
            out.insert(out.end(), bytes, bytes + 2);
        } else if (unit == 0x000A) {
            // In the EUC encodings a line feed is one byte; written as 00 0A it would put a zero
            // character in front of it.
            out.push_back(0x0A);
        } else {
            out.push_back(uint8_t(unit >> 8));
            out.push_back(uint8_t(unit));
        }
    }
    return out;
}

TCFString CannotDecode() { return TCFString("<CANNOT DECODE>", GetSystemTextEncoding()); }

// Null when the bytes are not valid in the encoding; the empty string for no bytes.
CFStringRef Convert(const std::vector<uint8_t>& bytes, CFStringEncoding encoding)
{
    // Retained so that the caller owns a reference here just as it does with the newly created
    // string below.
    if (bytes.empty())
        return static_cast<CFStringRef>(CFRetain(EmptyCFString()));
    return CFStringCreateWithBytes(nullptr, bytes.data(), CFIndex(bytes.size()), encoding, false);
}

// UTF-8 text keeps its bytes; its control characters U+0080-U+009F go as in the single-byte tables.
CFStringRef ConvertUTF8(const uint8_t* p, uint32_t n)
{
    CFStringRef raw = CFStringCreateWithBytes(nullptr, p, CFIndex(n), kCFStringEncodingUTF8, false);
    if (!raw)
        return nullptr;
    const TCFString s(raw);
    const CFIndex count = s.Length();
    std::vector<UniChar> units(static_cast<size_t>(count));
    CFStringGetCharacters(s, CFRangeMake(0, count), units.data());
    std::vector<UniChar> kept;
    kept.reserve(units.size());
    // The filter works on decoded units because in UTF-8 the bytes 0x80-0x9F are also continuation
    // bytes: U+00C9 is C3 89, and dropping the 89 would break the character.
    for (UniChar u : units) {
        if (u == 0x008A)
            kept.push_back(0x000A);
        else if (u < 0x0080 || u > 0x009F)
            kept.push_back(u);
    }
    return CFStringCreateWithCharacters(nullptr, kept.data(), CFIndex(kept.size()));
}

}   // namespace

void TSDecodeText(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, TCFString& text, uint32_t length,
                  uint32_t language)
{
    // A null environment counts as having no flags. The variant flag matters only together with
    // kISDB; alone it leaves the selector rules in force.
    const uint32_t flags = environment ? environment->flags : 0;
    if (flags & TSSectionEnvironment::kISDB) {
        DecodeARIBText(bytes, text, length, (flags & TSSectionEnvironment::kISDBVariant) != 0);
        return;
    }
    // Has to come before bytes[0] is read. ISDB input has already gone to its own decoder, null or
    // empty included.
    if (length == 0 || !bytes) {
        text = TCFString();
        return;
    }

    CFStringEncoding encoding = kLatin1;
    Form form = Form::SingleByte;
    uint32_t start = 0;
    const uint8_t selector = bytes[0];
    if (selector >= 0x20) {
        const uint32_t code = language | 0x20000000;
        if (code == kCzech || code == kSlovak) {
            // The first byte is passed on too, since it is text and not a selector. The result is
            // never null, so it needs none of the checks made further down.
            text.Adopt(DecodeISO6937Text(bytes, length));
            return;
        }
        if (code == kHungarian)
            encoding = kLatin2;
    } else {
        start = 1;
        switch (selector) {
        case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:   // ISO 8859-5 to -11
        case 0x09: case 0x0A: case 0x0B:                                               // ISO 8859-13 to -15
            // The low byte of the encoding is the ISO 8859 part, which is the selector plus 4:
            // 0x01 gives 0x0205 (part 5) and 0x0B gives 0x020F (part 15).
            encoding = 0x0204 + selector;
            break;
        case 0x10: {
            if (length < 3) {   // the table number is cut off
                text = TCFString();
                return;
            }
            const uint32_t n = uint32_t(bytes[1]) << 8 | bytes[2];
            // Table numbers 1-9 name the part directly, so 10 00 02 gives 0x0202. Zero and
            // anything above 9 fall back to ISO 8859-1.
            encoding = n >= 1 && n <= 9 ? 0x0200 + n : kLatin1;
            start = 3;
            break;
        }
        case 0x11: encoding = kUnicode10646; form = Form::TwoByteHostOrder; break;
        case 0x12: encoding = kEUCKR; form = Form::TwoByteStreamOrder; break;
        case 0x13: encoding = kEUCCN; form = Form::TwoByteStreamOrder; break;
        case 0x14: encoding = kUnicodeHost; form = Form::TwoByteHostOrder; break;
        case 0x15: form = Form::UTF8; break;
        default: break;   // 0x08 and the unassigned selectors: ISO 8859-1
        }
    }
    // A selector with no text behind it. start cannot exceed length, as the 0x10 case has already
    // returned for fewer than three bytes.
    if (start >= length) {
        text = TCFString();
        return;
    }
    const uint8_t* p = bytes + start;
    const uint32_t n = length - start;

    CFStringRef decoded = nullptr;
    switch (form) {
    case Form::SingleByte: decoded = Convert(SingleByteText(p, n), encoding); break;
    case Form::TwoByteHostOrder: decoded = Convert(TwoByteText(p, n, true), encoding); break;
    case Form::TwoByteStreamOrder: decoded = Convert(TwoByteText(p, n, false), encoding); break;
    case Form::UTF8:
        decoded = ConvertUTF8(p, n);
        if (!decoded)   // not UTF-8 after all: the default table
            decoded = Convert(SingleByteText(p, n), kLatin1);
        break;
    }
    // Null means that the bytes are not valid in the encoding. Text made only of control codes
    // converts to an empty string and so does not get the marker.
    if (!decoded) {
        text = CannotDecode();
        return;
    }
    text.Adopt(decoded);
    if (text.Length() == 0)
        text = TCFString();
}

int TSDecodeLengthPrefixedText(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t available,
                               TCFString& text, uint32_t language)
{
    // available is signed and must be checked before the subtraction below, or zero would turn
    // into a huge unsigned count.
    if (!bytes || available < 1) {
        text = TCFString();
        return 1;
    }
    const uint32_t n = bytes[0];
    // For 05 61 62 with available 3, n is 5 and present is min(5, 2) = 2: "ab" is decoded, yet the
    // result is 6. A caller stepping by the result must compare it with its own end.
    const uint32_t present = std::min<uint32_t>(n, uint32_t(available - 1));
    TSDecodeText(environment, bytes + 1, text, present, language);
    return int(n) + 1;
}

// Language 0 leaves text without a selector to ISO 8859-1. A null pointer gives the empty string.
TCFString TSDecodeCStringText(const TSSectionEnvironmentRef& environment, const char* text)
{
    TCFString out;
    if (text)
        TSDecodeText(environment, reinterpret_cast<const uint8_t*>(text), out, uint32_t(std::strlen(text)), 0);
    return out;
}
