/*
 * Implements the Core Foundation string calls on top of UTF-16 text held in a std::u16string, so
 * lengths, indexes and ranges count 16-bit units and not characters. Byte input is decoded to
 * UTF-16 before a string object is made, and byte output is encoded from it on request. Calls that
 * change a string go through one check that lets only mutable strings pass. Searches meet in one
 * function, while comparisons first bring both texts to a common form and then walk them unit by
 * unit. The table of constant strings is the state shared between calls, and a mutex guards it;
 * edits to a string take no lock here.
 */
#include "CFInternal.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

using cf::Text;

// Compares unit by unit with no folding or normalizing, so a precomposed letter and its decomposed
// spelling are unequal. The cast is unchecked: the caller must already know that the other object
// is a string.
bool __CFString::Equal(const CFObject& other) const
{
    return mText == static_cast<const __CFString&>(other).mText;
}

// Mixes in every unit, so texts that are equal under Equal hash alike. The hash of a mutable
// string changes with its text, so it must not be edited while a hashed container relies on it.
CFHashCode __CFString::Hash() const
{
    uint64_t h = 1469598103934665603ULL;
    for (char16_t u : mText)
        h = (h ^ u) * 1099511628211ULL;
    return CFHashCode(h);
}

namespace cf {
namespace {

// The gate for all editing calls: null, an object of another type and an immutable string all give
// nullptr, on which the callers leave everything unchanged. Immutable strings are shared by
// CFStringCreateCopy, so writing past this check would change the text for other holders.
__CFString* Mut(CFMutableStringRef s)
{
    return s && s->Type() == kTypeString && s->mMutable ? s : nullptr;
}

// Clamps a caller's range to the text; an invalid range becomes empty at the nearest valid place.
void ClampRange(const std::u16string& t, CFRange& r)
{
    // With 10 units, {8, 5} becomes {8, 2} and {12, 3} becomes {10, 0}. A negative location moves
    // to 0 without shortening the length, so {-3, 5} becomes {0, 5}.
    CFIndex n = CFIndex(t.size());
    if (r.location < 0)
        r.location = 0;
    if (r.location > n)
        r.location = n;
    if (r.length < 0)
        r.length = 0;
    // Location is already within 0 to n here, so the subtraction cannot go negative; adding
    // location and length instead could overflow for huge lengths.
    if (r.length > n - r.location)
        r.length = n - r.location;
}

// Reads the code point that starts at unit i, which must be inside the text, and sets span to the
// units it takes. An unpaired surrogate comes back as its own value with span 1, so malformed text
// still moves forward.
char32_t CodePointAt(const std::u16string& t, size_t i, size_t* span)
{
    char16_t u = t[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
        *span = 2;
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (t[i + 1] - 0xDC00);
    }
    *span = 1;
    return u;
}

// Simple case folding, code point by code point: it keeps the unit count, so indexes into the folded text
// are indexes into the original.
std::u16string Fold(const std::u16string& t)
{
    std::u16string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        size_t span;
        char32_t cp = CodePointAt(t, i, &span);
        char32_t f = char32_t(u_foldCase(UChar32(cp), U_FOLD_CASE_DEFAULT));
        // A folding that would move between one unit and two is dropped in favour of the original
        // code point; otherwise every later index would shift against the source text, and FindIn
        // would report wrong places.
        if ((f >= 0x10000) != (cp >= 0x10000))
            f = cp;
        if (f >= 0x10000) {
            out.push_back(char16_t(0xD800 + ((f - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((f - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(f));
        }
        i += span;
    }
    return out;
}

// Writes the normalized text to out and returns false for an unknown form or an ICU error,
// including a result too long for the buffer. Callers must then keep the text they had, since out
// may hold only scratch contents.
bool Normalize(const std::u16string& in, CFStringNormalizationForm form, std::u16string& out)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = nullptr;
    switch (form) {
    case kCFStringNormalizationFormD: n = unorm2_getNFDInstance(&status); break;
    case kCFStringNormalizationFormKD: n = unorm2_getNFKDInstance(&status); break;
    case kCFStringNormalizationFormC: n = unorm2_getNFCInstance(&status); break;
    case kCFStringNormalizationFormKC: n = unorm2_getNFKCInstance(&status); break;
    default: return false;
    }
    if (U_FAILURE(status))
        return false;
    // ICU needs a destination separate from the source, with its capacity given up front. The
    // buffer is cut to the real length after the call.
    out.assign(in.size() * 4 + 16, u'\0');
    int32_t len = unorm2_normalize(n, reinterpret_cast<const UChar*>(in.data()), int32_t(in.size()),
                                   reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &status);
    if (U_FAILURE(status))
        return false;
    out.resize(size_t(len));
    return true;
}

enum class CaseMap { Upper, Lower, Title };

// Case mapping can change the length, as when the German sharp s becomes SS, so the result goes to
// a larger buffer and is trimmed. On an ICU error the input comes back unchanged. Unlike Fold, it
// does not keep indexes aligned.
std::u16string MapCase(const std::u16string& in, CaseMap how, const char* locale)
{
    if (in.empty())
        return in;
    std::u16string out(in.size() * 3 + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const UChar* src = reinterpret_cast<const UChar*>(in.data());
    UChar* dst = reinterpret_cast<UChar*>(out.data());
    int32_t len = 0;
    switch (how) {
    case CaseMap::Upper: len = u_strToUpper(dst, int32_t(out.size()), src, int32_t(in.size()), locale, &status); break;
    case CaseMap::Lower: len = u_strToLower(dst, int32_t(out.size()), src, int32_t(in.size()), locale, &status); break;
    case CaseMap::Title:
        // The null break iterator makes ICU open its own one for finding the words to capitalize.
        len = u_strToTitle(dst, int32_t(out.size()), src, int32_t(in.size()), nullptr, locale, &status);
        break;
    }
    if (U_FAILURE(status))
        return in;
    out.resize(size_t(len));
    return out;
}

// Prepares a text for comparing with the options that change what counts as the same text.
std::u16string ForComparison(std::u16string t, CFStringCompareFlags options)
{
    // Diacritic removal needs the decomposed form: a precomposed é first becomes e plus U+0301,
    // and only then is there a separate mark to erase. The compatibility form also maps full-width
    // and half-width letters to their ordinary ones.
    if (options & (kCFCompareNonliteral | kCFCompareDiacriticInsensitive | kCFCompareWidthInsensitive)) {
        std::u16string n;
        if (Normalize(t, (options & kCFCompareWidthInsensitive) ? kCFStringNormalizationFormKD
                                                                : kCFStringNormalizationFormD, n))
            t = std::move(n);
        // Works on single units, so only marks within the first 65536 code points are removed;
        // surrogate halves have a different character type and stay.
        if (options & kCFCompareDiacriticInsensitive)
            std::erase_if(t, [](char16_t u) { return u_charType(u) == U_NON_SPACING_MARK; });
    }
    // Folding comes last so that it also sees the base letters that decomposition has set free.
    if (options & kCFCompareCaseInsensitive)
        t = Fold(t);
    return t;
}

bool IsDigit(char16_t u) { return u >= '0' && u <= '9'; }

// Returns -1, 0 or 1 by the first difference in unit values, and a text that is a prefix of the
// other sorts first. In numeric mode, runs of ASCII digits are compared by value without being
// turned into integers, so long runs cannot overflow.
int CompareUnits(const std::u16string& a, const std::u16string& b, bool numerically)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (numerically && IsDigit(a[i]) && IsDigit(b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && IsDigit(a[ei]))
                ++ei;
            while (ej < b.size() && IsDigit(b[ej]))
                ++ej;
            size_t si = i, sj = j;
            // Skips leading zeros but keeps the last digit, so "000" is still compared as "0".
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            // Without leading zeros the longer run is the larger number: in "file10" against
            // "file9" the runs have 2 and 1 digits, so the first sorts later. Only runs of equal
            // length need comparing digit by digit.
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (; si < ei; ++si, ++sj)
                if (a[si] != b[sj])
                    return a[si] < b[sj] ? -1 : 1;
            // Equal values may have runs of different lengths, such as "007" and "7", so each side
            // moves on by its own run.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

bool IsWhitespace(char16_t u) { return u_isUWhiteSpace(u) || u == '\n' || u == '\r' || u == 0x85; }

// A function-local static is built on first use, so constant strings can be requested from static
// initializers in other files, whatever order those run in.
std::mutex& ConstantsMutex()
{
    static std::mutex m;
    return m;
}

}   // namespace

// Searches the clamped range and, on a match, stores its place in the coordinates of the whole
// text; result may be null and is left untouched when nothing is found. An empty search text never
// matches, which also lets CFStringFindAndReplace loop without getting stuck.
bool FindIn(const std::u16string& text, const std::u16string& what, CFRange range, CFStringCompareFlags options,
            CFRange* result)
{
    ClampRange(text, range);
    // This check also keeps the size subtraction for a backwards anchored search from wrapping
    // around.
    if (what.empty() || CFIndex(what.size()) > range.length)
        return false;
    std::u16string hay = text.substr(size_t(range.location), size_t(range.length));
    std::u16string needle = what;
    if (options & kCFCompareCaseInsensitive) {
        hay = Fold(hay);
        needle = Fold(needle);
    }
    const bool backwards = options & kCFCompareBackwards;
    const bool anchored = options & kCFCompareAnchored;
    size_t pos;
    if (anchored) {
        // An anchored search tries one place only: the start of the range, or its end when
        // searching backwards.
        size_t at = backwards ? hay.size() - needle.size() : 0;
        pos = hay.compare(at, needle.size(), needle) == 0 ? at : std::u16string::npos;
    } else {
        pos = backwards ? hay.rfind(needle) : hay.find(needle);
    }
    if (pos == std::u16string::npos)
        return false;
    // The position counts from the start of the range. Finding "bc" in "abcabc" within {2, 4}
    // searches "cabc", matches at 2 and reports location 4.
    if (result)
        *result = CFRangeMake(range.location + CFIndex(pos), CFIndex(needle.size()));
    return true;
}

}   // namespace cf

using namespace cf;

CFTypeID CFStringGetTypeID(void) { return kTypeString; }

// Returns one shared object per distinct C string, looked up by content and not by pointer.
// Callers do not own a reference to it. cStr must not be null.
CFStringRef __CFStringMakeConstantString(const char* cStr)
{
    // Held from lookup to insertion, so two threads asking for the same text cannot both create an
    // object for it.
    std::lock_guard<std::mutex> lock(ConstantsMutex());
    // The map is allocated once and never deleted, so its strings remain usable while static
    // objects are destroyed at exit. The transparent comparator allows lookup by string_view
    // without building a std::string.
    static std::map<std::string, __CFString*, std::less<>>* constants = new std::map<std::string, __CFString*, std::less<>>;
    auto it = constants->find(std::string_view(cStr));
    if (it != constants->end())
        return it->second;
    std::u16string text;
    // Literals are ASCII or UTF-8 in our sources.
    if (!Decode(reinterpret_cast<const UInt8*>(cStr), strlen(cStr), kCFStringEncodingUTF8, false, text))
        Decode(reinterpret_cast<const UInt8*>(cStr), strlen(cStr), kCFStringEncodingMacRoman, false, text);
    __CFString* s = new __CFString(std::move(text));
    // The table hands out the same pointer again and again without retaining it, so the object
    // must outlive any releases by callers.
    s->MakeImmortal();
    constants->emplace(cStr, s);
    return s;
}

// Returns null for a negative count, for null bytes with a positive count and for bytes that do
// not decode. Null bytes with a count of zero pass the check.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation)
{
    if (numBytes < 0 || (!bytes && numBytes > 0))
        return nullptr;
    std::u16string text;
    if (!Decode(bytes, size_t(numBytes), encoding, isExternalRepresentation, text))
        return nullptr;
    return MakeString(std::move(text));
}

// Any deallocator except kCFAllocatorNull, a null one included, leads to free, so the buffer must
// then come from malloc and the caller must not touch it afterwards.
CFStringRef CFStringCreateWithBytesNoCopy(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                          CFStringEncoding encoding, Boolean isExternalRepresentation,
                                          CFAllocatorRef contentsDeallocator)
{
    CFStringRef s = CFStringCreateWithBytes(alloc, bytes, numBytes, encoding, isExternalRepresentation);
    // The bytes were copied; a buffer handed over to be freed is freed now.
    if (contentsDeallocator != kCFAllocatorNull)
        free(const_cast<UInt8*>(bytes));
    return s;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding)
{
    if (!cStr)
        return nullptr;
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr), CFIndex(strlen(cStr)), encoding, false);
}

CFStringRef CFStringCreateWithCStringNoCopy(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding,
                                            CFAllocatorRef contentsDeallocator)
{
    CFStringRef s = CFStringCreateWithCString(alloc, cStr, encoding);
    if (contentsDeallocator != kCFAllocatorNull)
        free(const_cast<char*>(cStr));
    return s;
}

// The first byte holds the length, so at most 255 bytes follow it and no terminator is needed.
CFStringRef CFStringCreateWithPascalString(CFAllocatorRef alloc, ConstStr255Param pStr, CFStringEncoding encoding)
{
    if (!pStr)
        return nullptr;
    return CFStringCreateWithBytes(alloc, pStr + 1, pStr[0], encoding, false);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars)
{
    if (numChars < 0 || (!chars && numChars > 0))
        return nullptr;
    return MakeString(std::u16string(reinterpret_cast<const char16_t*>(chars), size_t(numChars)));
}

CFStringRef CFStringCreateWithCharactersNoCopy(CFAllocatorRef alloc, const UniChar* chars, CFIndex numChars,
                                               CFAllocatorRef contentsDeallocator)
{
    CFStringRef s = CFStringCreateWithCharacters(alloc, chars, numChars);
    if (contentsDeallocator != kCFAllocatorNull)
        free(const_cast<UniChar*>(chars));
    return s;
}

CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef str, CFRange range)
{
    if (!Str(str))
        return nullptr;
    const std::u16string& t = Text(str);
    ClampRange(t, range);
    return MakeString(t.substr(size_t(range.location), size_t(range.length)));
}

// An immutable string is retained and handed back instead of copied, since its text cannot change;
// a mutable one is copied to cut the result off from later edits. Either way the caller owes one
// release.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString)
{
    const __CFString* s = Str(theString);
    if (!s)
        return nullptr;
    if (!s->mMutable)
        return static_cast<CFStringRef>(CFRetain(theString));
    return MakeString(s->mText);
}

// The capacity argument is ignored: the text may grow past it.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) { return new __CFString(std::u16string(), true); }

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef theString)
{
    return new __CFString(Text(theString), true);
}

CFIndex CFStringGetLength(CFStringRef theString) { return CFIndex(Text(theString).size()); }

// An index outside the text gives 0, which cannot be told apart from a real zero unit at a valid
// index.
UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx)
{
    const std::u16string& t = Text(theString);
    return idx >= 0 && size_t(idx) < t.size() ? t[size_t(idx)] : 0;
}

// The buffer must have room for the clamped range. No terminator is written.
void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer)
{
    const std::u16string& t = Text(theString);
    ClampRange(t, range);
    if (buffer)
        std::copy_n(t.data() + range.location, range.length, buffer);
}

// Only immutable strings give out their storage, because an edit to a mutable one could move it
// and leave the pointer dangling. The pointer lasts no longer than the string.
const UniChar* CFStringGetCharactersPtr(CFStringRef theString)
{
    const __CFString* s = Str(theString);
    return s && !s->mMutable ? reinterpret_cast<const UniChar*>(s->mText.data()) : nullptr;
}

// The caller must convert: no direct pointer to 8-bit contents exists.
const char* CFStringGetCStringPtr(CFStringRef, CFStringEncoding) { return nullptr; }

// All or nothing: the buffer ends up with the whole text and a terminator, or with an empty C
// string and a false result.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    if (!buffer || bufferSize <= 0)
        return false;
    buffer[0] = 0;
    if (!Str(theString))
        return false;
    const std::u16string& t = Text(theString);
    CFIndex used = 0;
    // One byte is held back for the terminator. Encode returns how many units it converted, so a
    // count below the text size means the output is incomplete.
    size_t done = Encode(t.data(), t.size(), encoding, 0, false, reinterpret_cast<UInt8*>(buffer), bufferSize - 1, &used);
    if (done != t.size()) {
        buffer[0] = 0;
        return false;
    }
    buffer[used] = 0;
    return true;
}

Boolean CFStringGetPascalString(CFStringRef theString, StringPtr buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    if (!buffer || bufferSize <= 0)
        return false;
    buffer[0] = 0;
    if (!Str(theString))
        return false;
    const std::u16string& t = Text(theString);
    CFIndex used = 0;
    // The length must fit in the leading byte: a buffer of 300 bytes still offers only 255 for
    // text, and one of 10 offers 9.
    CFIndex room = std::min<CFIndex>(bufferSize - 1, 255);
    size_t done = Encode(t.data(), t.size(), encoding, 0, false, buffer + 1, room, &used);
    if (done != t.size()) {
        buffer[0] = 0;
        return false;
    }
    buffer[0] = UInt8(used);
    return true;
}

// Returns the number of UTF-16 units converted, while usedBufLen receives the number of bytes. The
// two differ for most encodings, so a caller working in pieces must advance its range by the
// return value.
CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen)
{
    const std::u16string& t = Text(theString);
    ClampRange(t, range);
    CFIndex used = 0;
    // A null buffer is passed on with capacity -1, which asks for the byte count without writing,
    // so a caller can measure first and allocate afterwards.
    size_t done = Encode(t.data() + range.location, size_t(range.length), encoding, lossByte, isExternalRepresentation,
                         buffer, buffer ? maxBufLen : -1, &used);
    if (usedBufLen)
        *usedBufLen = used;
    return CFIndex(done);
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    CFIndex per = MaxBytesPerUnit(encoding);
    return per == 0 ? kCFNotFound : length * per;
}

// A UTF-16 unit needs at most 3 bytes in UTF-8, and a surrogate pair takes 4 bytes for its 2
// units; the extra byte is for the terminator.
CFIndex CFStringGetMaximumSizeOfFileSystemRepresentation(CFStringRef string)
{
    return CFStringGetLength(string) * 3 + 1;
}

// File names on Linux are UTF-8 as they stand: no decomposition.
Boolean CFStringGetFileSystemRepresentation(CFStringRef string, char* buffer, CFIndex maxBufLen)
{
    return CFStringGetCString(string, buffer, maxBufLen, kCFStringEncodingUTF8);
}

CFStringRef CFStringCreateWithFileSystemRepresentation(CFAllocatorRef alloc, const char* buffer)
{
    return CFStringCreateWithCString(alloc, buffer, kCFStringEncodingUTF8);
}

// Follows strtol in base 10: leading white space is skipped and reading stops at the first
// character that does not fit, so "12abc" gives 12 and "abc" gives 0.
SInt32 CFStringGetIntValue(CFStringRef str)
{
    std::string s = Utf16ToUtf8(Text(str));
    return SInt32(strtol(s.c_str(), nullptr, 10));
}

double CFStringGetDoubleValue(CFStringRef str)
{
    std::string s = Utf16ToUtf8(Text(str));
    return strtod(s.c_str(), nullptr);
}

CFStringEncoding CFStringGetSystemEncoding(void) { return kCFStringEncodingMacRoman; }

Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) { return EncodingAvailable(encoding); }

CFStringEncoding CFStringGetFastestEncoding(CFStringRef) { return kCFStringEncodingUnicode; }

// Tries each encoding with a measuring run and returns the first that can hold the whole text. The
// order decides: ASCII wins whenever it is enough, and UTF-16 remains when none of the 8-bit sets
// fits.
CFStringEncoding CFStringGetSmallestEncoding(CFStringRef theString)
{
    const std::u16string& t = Text(theString);
    for (CFStringEncoding e : {kCFStringEncodingASCII, kCFStringEncodingMacRoman, kCFStringEncodingISOLatin1,
                               kCFStringEncodingWindowsLatin1})
        if (Encode(t.data(), t.size(), e, 0, false, nullptr, -1, nullptr) == t.size())
            return e;
    return kCFStringEncodingUnicode;
}

// The name comes from the constant string table, so the caller must not release it. An encoding
// without a name gives null.
CFStringRef CFStringGetNameOfEncoding(CFStringEncoding encoding)
{
    const char* name = EncodingName(encoding);
    return name ? __CFStringMakeConstantString(name) : nullptr;
}

// The range narrows only the first string; the second is compared whole. The locale is ignored.
CFComparisonResult CFStringCompareWithOptionsAndLocale(CFStringRef theString1, CFStringRef theString2,
                                                       CFRange rangeToCompare, CFStringCompareFlags compareOptions,
                                                       CFLocaleRef)
{
    const std::u16string& t1 = Text(theString1);
    ClampRange(t1, rangeToCompare);
    std::u16string a = ForComparison(t1.substr(size_t(rangeToCompare.location), size_t(rangeToCompare.length)),
                                     compareOptions);
    std::u16string b = ForComparison(Text(theString2), compareOptions);
    int r = CompareUnits(a, b, compareOptions & kCFCompareNumerically);
    // Breaks ties left by the looser options by comparing the raw units. With case ignored, "a"
    // and "A" first tie, then 0x61 against 0x41 gives 1.
    if (r == 0 && (compareOptions & kCFCompareForcedOrdering))
        r = CompareUnits(t1, Text(theString2), false);
    return r;
}

CFComparisonResult CFStringCompareWithOptions(CFStringRef theString1, CFStringRef theString2, CFRange rangeToCompare,
                                              CFStringCompareFlags compareOptions)
{
    return CFStringCompareWithOptionsAndLocale(theString1, theString2, rangeToCompare, compareOptions, nullptr);
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2, CFStringCompareFlags compareOptions)
{
    return CFStringCompareWithOptions(theString1, theString2, CFRangeMake(0, CFStringGetLength(theString1)),
                                      compareOptions);
}

Boolean CFStringFindWithOptionsAndLocale(CFStringRef theString, CFStringRef stringToFind, CFRange rangeToSearch,
                                         CFStringCompareFlags searchOptions, CFLocaleRef, CFRange* result)
{
    return FindIn(Text(theString), Text(stringToFind), rangeToSearch, searchOptions, result);
}

Boolean CFStringFindWithOptions(CFStringRef theString, CFStringRef stringToFind, CFRange rangeToSearch,
                                CFStringCompareFlags searchOptions, CFRange* result)
{
    return FindIn(Text(theString), Text(stringToFind), rangeToSearch, searchOptions, result);
}

// Reports a miss as location kCFNotFound with length 0, so callers must test the location before
// using the range.
CFRange CFStringFind(CFStringRef theString, CFStringRef stringToFind, CFStringCompareFlags compareOptions)
{
    CFRange r;
    if (FindIn(Text(theString), Text(stringToFind), CFRangeMake(0, CFStringGetLength(theString)), compareOptions, &r))
        return r;
    return CFRangeMake(kCFNotFound, 0);
}

// A literal comparison of units. An empty prefix counts as no match, and CFStringHasSuffix treats
// an empty suffix the same way.
Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix)
{
    const std::u16string& t = Text(theString);
    const std::u16string& p = Text(prefix);
    return !p.empty() && t.size() >= p.size() && t.compare(0, p.size(), p) == 0;
}

Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix)
{
    const std::u16string& t = Text(theString);
    const std::u16string& s = Text(suffix);
    return !s.empty() && t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
}

void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString)
{
    if (__CFString* s = Mut(theString))
        s->mText += std::u16string(Text(appendedString));   // a copy: appending a string to itself
}

void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar* chars, CFIndex numChars)
{
    if (__CFString* s = Mut(theString); s && chars && numChars > 0)
        s->mText.append(reinterpret_cast<const char16_t*>(chars), size_t(numChars));
}

// The bytes are decoded into a separate text first, so input that fails to decode leaves the
// string as it was.
void CFStringAppendCString(CFMutableStringRef theString, const char* cStr, CFStringEncoding encoding)
{
    __CFString* s = Mut(theString);
    if (!s || !cStr)
        return;
    std::u16string t;
    if (Decode(reinterpret_cast<const UInt8*>(cStr), strlen(cStr), encoding, false, t))
        s->mText += t;
}

void CFStringAppendPascalString(CFMutableStringRef theString, ConstStr255Param pStr, CFStringEncoding encoding)
{
    __CFString* s = Mut(theString);
    if (!s || !pStr)
        return;
    std::u16string t;
    if (Decode(pStr + 1, pStr[0], encoding, false, t))
        s->mText += t;
}

void CFStringAppendFormat(CFMutableStringRef theString, CFDictionaryRef formatOptions, CFStringRef format, ...)
{
    va_list args;
    va_start(args, format);
    CFStringAppendFormatAndArguments(theString, formatOptions, format, args);
    va_end(args);
}

void CFStringAppendFormatAndArguments(CFMutableStringRef theString, CFDictionaryRef formatOptions, CFStringRef format,
                                      va_list arguments)
{
    // The formatted text is complete before the target changes, so the target may itself be among
    // the arguments. The temporary string is owned here and must be released.
    CFStringRef t = CFStringCreateWithFormatAndArguments(nullptr, formatOptions, format, arguments);
    if (t) {
        CFStringAppend(theString, t);
        CFRelease(t);
    }
}

// An index equal to the length appends. One outside the text makes the call do nothing, unlike
// CFStringDelete and CFStringReplace, which clamp their range.
void CFStringInsert(CFMutableStringRef str, CFIndex idx, CFStringRef insertedStr)
{
    __CFString* s = Mut(str);
    if (!s || idx < 0 || size_t(idx) > s->mText.size())
        return;
    s->mText.insert(size_t(idx), std::u16string(Text(insertedStr)));
}

void CFStringDelete(CFMutableStringRef theString, CFRange range)
{
    __CFString* s = Mut(theString);
    if (!s)
        return;
    ClampRange(s->mText, range);
    s->mText.erase(size_t(range.location), size_t(range.length));
}

void CFStringReplace(CFMutableStringRef theString, CFRange range, CFStringRef replacement)
{
    __CFString* s = Mut(theString);
    if (!s)
        return;
    ClampRange(s->mText, range);
    s->mText.replace(size_t(range.location), size_t(range.length), std::u16string(Text(replacement)));
}

void CFStringReplaceAll(CFMutableStringRef theString, CFStringRef replacement)
{
    if (__CFString* s = Mut(theString))
        s->mText = std::u16string(Text(replacement));
}

// Returns the number of replacements. Replacing "aa" by "b" in "aaa" gives "ba" forwards and "ab"
// backwards, with one match either way, because matches do not overlap.
CFIndex CFStringFindAndReplace(CFMutableStringRef theString, CFStringRef stringToFind, CFStringRef replacementString,
                               CFRange rangeToSearch, CFStringCompareFlags compareOptions)
{
    __CFString* s = Mut(theString);
    if (!s)
        return 0;
    // Copies, because either argument may be the string being edited, whose text changes during
    // the replacement loop.
    const std::u16string find = Text(stringToFind);
    const std::u16string repl = Text(replacementString);
    ClampRange(s->mText, rangeToSearch);
    // Collect every match first (non-overlapping, in the search direction), then replace from the end so
    // that earlier indexes stay valid; a replacement is never searched again.
    std::vector<CFRange> hits;
    CFRange window = rangeToSearch;
    CFRange r;
    while (window.length > 0 && FindIn(s->mText, find, window, compareOptions, &r)) {
        hits.push_back(r);
        if (compareOptions & kCFCompareAnchored)
            break;
        // Backwards, the window keeps its start and ends where the match begins; forwards, it
        // keeps its end and starts after the match. Matches are never empty, so the window shrinks
        // each time and the loop ends.
        if (compareOptions & kCFCompareBackwards)
            window.length = r.location - window.location;
        else {
            CFIndex end = window.location + window.length;
            window.location = r.location + r.length;
            window.length = end - window.location;
        }
    }
    // Forward matches were collected in ascending order and need this; backward ones are already
    // descending.
    std::sort(hits.begin(), hits.end(), [](CFRange a, CFRange b) { return a.location > b.location; });
    for (CFRange h : hits)
        s->mText.replace(size_t(h.location), size_t(h.length), repl);
    return CFIndex(hits.size());
}

// Sets the text to exactly the given length, cutting it or filling it from the pad. Padding "ab"
// to 6 with "xyz" from index 1 gives "abyzxy". An empty pad leaves a short text as it is.
void CFStringPad(CFMutableStringRef theString, CFStringRef padString, CFIndex length, CFIndex indexIntoPad)
{
    __CFString* s = Mut(theString);
    if (!s || length < 0)
        return;
    if (size_t(length) <= s->mText.size()) {
        s->mText.resize(size_t(length));
        return;
    }
    const std::u16string& pad = Text(padString);
    if (pad.empty())
        return;
    // A negative start index counts as 0 and one past the pad wraps around, so k is a valid index
    // into it.
    size_t k = size_t(std::max<CFIndex>(indexIntoPad, 0)) % pad.size();
    while (s->mText.size() < size_t(length)) {
        s->mText.push_back(pad[k]);
        k = (k + 1) % pad.size();
    }
}

// Removes whole copies of the trim string from both ends, not any of its single characters:
// "xyxyAxy" trimmed by "xy" leaves "A".
void CFStringTrim(CFMutableStringRef theString, CFStringRef trimString)
{
    __CFString* s = Mut(theString);
    const std::u16string trim = Text(trimString);
    if (!s || trim.empty())
        return;
    size_t begin = 0, end = s->mText.size();
    while (end - begin >= trim.size() && s->mText.compare(begin, trim.size(), trim) == 0)
        begin += trim.size();
    // Measuring what remains after the front pass keeps the two ends from overlapping: "aaa"
    // trimmed by "aa" loses the front pair, and the single "a" left is too short to match.
    while (end - begin >= trim.size() && s->mText.compare(end - trim.size(), trim.size(), trim) == 0)
        end -= trim.size();
    s->mText = s->mText.substr(begin, end - begin);
}

void CFStringTrimWhitespace(CFMutableStringRef theString)
{
    __CFString* s = Mut(theString);
    if (!s)
        return;
    size_t begin = 0, end = s->mText.size();
    while (begin < end && IsWhitespace(s->mText[begin]))
        ++begin;
    // The bound on begin matters for text that is all white space: the first loop has then reached
    // the end, and the result is empty.
    while (end > begin && IsWhitespace(s->mText[end - 1]))
        --end;
    s->mText = s->mText.substr(begin, end - begin);
}

void CFStringLowercase(CFMutableStringRef theString, CFLocaleRef)
{
    // The empty locale name selects ICU's root rules, so the result does not depend on the user's
    // language settings; the locale argument is not used.
    if (__CFString* s = Mut(theString))
        s->mText = MapCase(s->mText, CaseMap::Lower, "");
}

void CFStringUppercase(CFMutableStringRef theString, CFLocaleRef)
{
    if (__CFString* s = Mut(theString))
        s->mText = MapCase(s->mText, CaseMap::Upper, "");
}

void CFStringCapitalize(CFMutableStringRef theString, CFLocaleRef)
{
    if (__CFString* s = Mut(theString))
        s->mText = MapCase(s->mText, CaseMap::Title, "");
}

void CFStringNormalize(CFMutableStringRef theString, CFStringNormalizationForm theForm)
{
    __CFString* s = Mut(theString);
    std::u16string out;
    // The text is replaced only after success, so an unknown form or an ICU error leaves it
    // unchanged.
    if (s && Normalize(s->mText, theForm, out))
        s->mText = std::move(out);
}
