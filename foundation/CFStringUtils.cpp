/*
 * Converts CFString text to and from C, Pascal, Unicode and byte buffers, parses numbers, and
 * edits, searches and compares strings. Edits work on a mutable copy, so the caller's text stays
 * as it was. Ranges given by callers to the replace and find functions pass through Clamp before
 * they reach Core Foundation, which needs them inside the text. Strings read from resources are
 * kept in a process-wide table guarded by a mutex.
 */
#include "CFStringUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// A range clamped to a text of n units: a start at or past the end becomes the last unit (0 for an empty
// text) with length 0; a negative start counts from 0 and keeps only what lies inside; the length is cut to
// end at n.
CFRange Clamp(CFIndex n, CFIndex start, CFIndex length)
{
    if (start >= n)
        return CFRangeMake(n > 0 ? n - 1 : 0, 0);
    if (start < 0) {
        // The part before the text is taken off the length: start -3 with length 5 becomes start 0
        // with length 2.
        length += start;
        start = 0;
    }
    // For n 10, start 8 and length 5 the length becomes 2; a length that has gone negative becomes
    // 0.
    return CFRangeMake(start, std::clamp<CFIndex>(length, 0, n - start));
}

// Copy of the text that can be edited; null when it cannot be made.
CFMutableStringRef MutableCopy(const TCFString& text) { return CFStringCreateMutableCopy(nullptr, 0, text); }

template <class Edit> TCFString EditedCopy(const TCFString& text, Edit edit)
{
    CFMutableStringRef m = MutableCopy(text);
    if (!m)
        return TCFString();
    edit(m);
    // The wrapper takes over the reference from the create call; strings that are merely borrowed
    // are wrapped with kTCFRetain instead.
    return TCFString(m);
}

// The number of units that a cut at `at` keeps, one fewer when it would split a surrogate pair.
CFIndex CutPoint(CFStringRef s, CFIndex at)
{
    // A cut at 0 or at the end has no unit on one side, so there is no pair to split. For U+1F600,
    // stored as D83D DE00, a cut between the two units moves back by one and drops the whole
    // character.
    if (at > 0 && at < CFStringGetLength(s)) {
        UniChar before = CFStringGetCharacterAtIndex(s, at - 1);
        UniChar after = CFStringGetCharacterAtIndex(s, at);
        if (before >= 0xD800 && before <= 0xDBFF && after >= 0xDC00 && after <= 0xDFFF)
            return at - 1;
    }
    return at;
}

CFStringRef Placeholder(int i)
{
    static const CFStringRef kPlaceholders[4] = {CFSTR("^0"), CFSTR("^1"), CFSTR("^2"), CFSTR("^3")};
    // The index is not checked here; callers must keep it from 0 to 3.
    return kPlaceholders[i];
}

}   // namespace

CFStringEncoding GetSystemTextEncoding()
{
    static const CFStringEncoding encoding = CFStringGetSystemEncoding();
    return encoding;
}

char* CFStringToUTF8(const TCFString& text, CFIndex bufferSize, char* buffer)
{
    // bufferSize includes the terminating zero. Text that does not fit or cannot be converted
    // gives an empty string, not a shortened one.
    if (buffer && bufferSize > 0 && !CFStringGetCString(text, buffer, bufferSize, kCFStringEncodingUTF8))
        buffer[0] = 0;
    return buffer;
}

char* CFStringCreateUTF8CString(const TCFString& text)
{
    // This is the worst case for the encoding plus the terminator, so the block is often larger
    // than the text. The caller must free it with free().
    CFIndex size = CFStringGetMaximumSizeForEncoding(text.Length(), kCFStringEncodingUTF8) + 1;
    char* copy = static_cast<char*>(malloc(size_t(size)));
    if (copy && !CFStringGetCString(text, copy, size, kCFStringEncodingUTF8))
        copy[0] = 0;
    return copy;
}

size_t CFStringUTF8Length(const TCFString& text)
{
    char* copy = CFStringCreateUTF8CString(text);
    size_t n = copy ? strlen(copy) : 0;
    free(copy);
    return n;
}

UniChar* CFStringToUniChars(const TCFString& text, CFIndex count, UniChar* buffer)
{
    // No terminator is written, so the caller must work out from count and the text's length how
    // many units are valid.
    if (buffer && count > 0)
        CFStringGetCharacters(text, CFRangeMake(0, std::min(count, text.Length())), buffer);
    return buffer;
}

void CFStringToHFSUniStr255(const TCFString& text, HFSUniStr255* name)
{
    if (!name)
        return;
    // HFSUniStr255 has room for 255 units and carries its own length, so longer text is cut and no
    // terminator is needed.
    name->length = UInt16(std::min<CFIndex>(text.Length(), 255));
    CFStringGetCharacters(text, CFRangeMake(0, name->length), name->unicode);
}

char* CFStringToCString(const TCFString& text, int maximumLength, char* buffer)
{
    buffer[0] = 0;
    if (text.IsEmpty())
        return buffer;
    // maximumLength leaves out the terminator, so the caller's buffer needs one byte more: a
    // char[256] goes with 255.
    const CFIndex room = CFIndex(std::max(maximumLength, 0)) + 1;
    if (CFStringGetCString(text, buffer, room, GetSystemTextEncoding()) ||
        CFStringGetCString(text, buffer, room, CFStringGetSystemEncoding()))
        return buffer;
    // As a rule the text is too long: convert it whole and cut.
    char scratch[1024];
    // A text of 300 bytes with maximumLength 255 fails above, fits here, and is then cut to 255
    // bytes. Text that fits neither buffer or has no form in the encoding becomes the marker,
    // which is cut in the same way.
    if (!CFStringGetCString(text, scratch, sizeof scratch, GetSystemTextEncoding()) &&
        !CFStringGetCString(text, scratch, sizeof scratch, CFStringGetSystemEncoding()))
        strcpy(scratch, "<CANNOT DISPLAY>");
    size_t n = maximumLength > 0 ? std::min(strlen(scratch), size_t(maximumLength)) : 0;
    memcpy(buffer, scratch, n);
    buffer[n] = 0;
    return buffer;
}

StringPtr CFStringToPascalString(const TCFString& text, Str255 buffer, int maximumLength)
{
    buffer[0] = 0;
    if (text.IsEmpty())
        return buffer;
    maximumLength = std::clamp(maximumLength, 0, 255);   // the buffer holds 255 characters
    ByteCount length = 0;
    TextEncoding encoding;
    // The characters go in from byte 1 because byte 0 of a Pascal string is its length. The clamp
    // above keeps that length within one byte.
    if (GetTextAndEncodingFromCFString(text, buffer + 1, ByteCount(maximumLength), &length, &encoding) == noErr) {
        buffer[0] = UInt8(length);
        return buffer;
    }
    // The size given here includes the length byte, hence the extra 1.
    if (CFStringGetPascalString(text, buffer, maximumLength + 1, CFStringGetSystemEncoding()))
        return buffer;
    // At 255 the scratch string would offer no more room than the attempt just made, so this step
    // helps only with smaller limits, where the text is converted whole and then cut.
    if (maximumLength <= 254) {
        Str255 scratch;
        if (CFStringGetPascalString(text, scratch, sizeof scratch, GetSystemTextEncoding())) {
            int n = std::min(int(scratch[0]), maximumLength);
            memcpy(buffer + 1, scratch + 1, size_t(n));
            buffer[0] = UInt8(n);
            return buffer;
        }
    }
    char scratch[1024];
    // The last resort always produces something, if need be the marker text. The scratch array is
    // larger than the 256 bytes that the clamped limit can require.
    CFStringToCString(text, maximumLength, scratch);
    size_t n = std::min<size_t>(strlen(scratch), 255);
    memcpy(buffer + 1, scratch, n);
    buffer[0] = UInt8(n);
    return buffer;
}

bool CFStringToCStringInEncoding(const TCFString& text, int maximumLength, char* buffer, CFStringEncoding encoding)
{
    buffer[0] = 0;
    if (text.IsEmpty())
        return true;
    // Unlike CFStringToCString, this does not shorten: text that does not fit or cannot be
    // converted returns false.
    return CFStringGetCString(text, buffer, CFIndex(std::max(maximumLength, 0)) + 1, encoding);
}

bool CFStringToPascalStringInEncoding(const TCFString& text, Str255 buffer, int maximumLength, CFStringEncoding encoding)
{
    buffer[0] = 0;
    if (text.IsEmpty())
        return true;
    return CFStringGetPascalString(text, buffer, CFIndex(std::clamp(maximumLength, 0, 255)) + 1, encoding);
}

bool CFStringToStdString(const TCFString& text, std::string& out, CFStringEncoding encoding)
{
    CFIndex size = CFStringGetMaximumSizeForEncoding(text.Length(), encoding);
    if (size < 0)
        return false;
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    if (!CFStringGetCString(text, buffer.data(), CFIndex(buffer.size()), encoding))
        return false;
    // out is assigned only after a successful conversion, so on false the caller's string keeps
    // its old value. The copy ends at the first zero byte.
    out.assign(buffer.data());
    return true;
}

CFIndex CFStringToBytes(const TCFString& text, UInt8* buffer, CFIndex bufferSize, CFStringEncoding encoding, bool lossy,
                        bool externalRepresentation)
{
    CFIndex used = 0;
    // With lossy set, '?' replaces what the encoding cannot express. Otherwise the loss byte 0
    // stops the conversion at that character, and used covers only the part before it.
    CFStringGetBytes(text, CFRangeMake(0, text.Length()), encoding, lossy ? '?' : 0, externalRepresentation, buffer,
                     bufferSize, &used);
    return used;
}

CFIndex CFStringGetByteLength(const TCFString& text, CFStringEncoding encoding, bool lossy, bool externalRepresentation)
{
    // With a null buffer Core Foundation writes nothing and just counts the bytes needed.
    return CFStringToBytes(text, nullptr, 0, encoding, lossy, externalRepresentation);
}

std::ostream& operator<<(std::ostream& out, const TCFString& text)
{
    char buffer[256];
    return out << CFStringToCString(text, 255, buffer);
}

std::ostream& operator<<(std::ostream& out, CFStringRef text)
{
    return out << (text ? TCFString(text, kTCFRetain) : TCFString(EmptyCFString(), kTCFRetain));
}

TCFString CreateCFStringFromBytes(const UInt8* bytes, CFIndex length, CFStringEncoding encoding,
                                  bool externalRepresentation)
{
    CFStringRef s = CFStringCreateWithBytes(nullptr, bytes, length, encoding, externalRepresentation);
    // Bytes that are not valid in the encoding give a null string, which callers see as an empty
    // one.
    return s ? TCFString(s) : kEmptyTCFString;
}

double CFStringToDouble(const TCFString& text, bool* ok)
{
    char buffer[256];
    CFStringToCString(text, 255, buffer);
    char* end = nullptr;
    double v = strtod(buffer, &end);
    if (ok)
        *ok = end && *end == 0;
    return v;
}

SInt64 CFStringToSInt64(const TCFString& text, int base, bool* ok)
{
    char buffer[256];
    CFStringToCString(text, 255, buffer);
    char* end = nullptr;
    long long v = strtoll(buffer, &end, base);
    if (ok)
        *ok = end && *end == 0;
    // The number parsed so far is returned even when ok is false, whereas CFStringToSInt32 returns
    // 0 in that case.
    return SInt64(v);
}

SInt32 CFStringToSInt32(const TCFString& text, int base, bool* ok)
{
    char buffer[256];
    CFStringToCString(text, 255, buffer);
    char* end = nullptr;
    long v = strtol(buffer, &end, base);
    bool whole = end && *end == 0;
    if (ok)
        *ok = whole;
    if (!whole)
        return 0;
    // A 32-bit strtol saturates; so does this one.
    return SInt32(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

TCFString CreateDateTimeCFString(CFAbsoluteTime time, CFDateFormatterStyle dateStyle, CFDateFormatterStyle timeStyle)
{
    TCFType<CFLocaleRef> locale(CFLocaleCopyCurrent());
    TCFType<CFDateFormatterRef> formatter(CFDateFormatterCreate(nullptr, locale, dateStyle, timeStyle));
    if (!formatter)
        return TCFString();
    return TCFString(CFDateFormatterCreateStringWithAbsoluteTime(nullptr, formatter, time));
}

TCFString NormalizeCFString(const TCFString& text, CFStringNormalizationForm form)
{
    return EditedCopy(text, [form](CFMutableStringRef m) { CFStringNormalize(m, form); });
}

TCFString TrimCFString(const TCFString& text)
{
    return EditedCopy(text, [](CFMutableStringRef m) { CFStringTrimWhitespace(m); });
}

TCFString CapitalizeCFString(const TCFString& text)
{
    // The null locale here and in the two functions below makes the case mapping independent of
    // the user's language.
    return EditedCopy(text, [](CFMutableStringRef m) { CFStringCapitalize(m, nullptr); });
}

TCFString UppercaseCFString(const TCFString& text)
{
    return EditedCopy(text, [](CFMutableStringRef m) { CFStringUppercase(m, nullptr); });
}

TCFString LowercaseCFString(const TCFString& text)
{
    return EditedCopy(text, [](CFMutableStringRef m) { CFStringLowercase(m, nullptr); });
}

TCFString ConcatCFStrings(const TCFString& a, const TCFString& b)
{
    return TCFString(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@%@"), a.Get(), b.Get()));
}

TCFString FormatCFString(CFStringRef format, ...)
{
    va_list args;
    va_start(args, format);
    CFStringRef s = CFStringCreateWithFormatAndArguments(nullptr, nullptr, format, args);
    va_end(args);
    return s ? TCFString(s) : kEmptyTCFString;
}

TCFString CFStringReplaceRange(const TCFString& text, CFRange range, const TCFString& replacement)
{
    // Negative values leave the text unchanged instead of being clamped; Clamp then deals with
    // ranges that run past the end.
    if (range.location < 0 || range.length < 0)
        return text;
    CFMutableStringRef m = MutableCopy(text);
    if (!m)
        return text;
    CFStringReplace(m, Clamp(CFStringGetLength(m), range.location, range.length), replacement);
    return TCFString(m);
}

TCFString ReplaceInCFString(const TCFString& text, const TCFString& find, const TCFString& replacement,
                            CFStringCompareFlags options, bool all)
{
    CFRange r = FindInCFString(text, find, options);
    if (r.location == kCFNotFound)
        return text;
    if (!all)
        return CFStringReplaceRange(text, r, replacement);
    if (FindInCFString(replacement, find, options).location != kCFNotFound) {
        // Searching again from the beginning would find the replacement itself for ever: replace every
        // occurrence of the original text once instead.
        return FindAndReplaceInCFString(text, find, replacement, 0, text.Length(), options);
    }
    // Searching the result again also catches matches that a replacement has just formed.
    // Replacing "::" with ":" in "a::::b" gives "a:::b", "a::b" and finally "a:b", where a single
    // sweep would stop at "a::b".
    TCFString result = CFStringReplaceRange(text, r, replacement);
    // Each pass removes one match; a bound keeps pathological inputs from running away all the same.
    for (CFIndex passes = 0; passes < (CFIndex(1) << 20); ++passes) {
        r = FindInCFString(result, find, options);
        if (r.location == kCFNotFound)
            break;
        result = CFStringReplaceRange(result, r, replacement);
    }
    return result;
}

TCFString FindAndReplaceInCFString(const TCFString& text, const TCFString& find, const TCFString& replacement,
                                   CFIndex start, CFIndex length, CFStringCompareFlags options)
{
    if (start < 0 || length < 0)
        return text;
    CFMutableStringRef m = MutableCopy(text);
    if (!m)
        return text;
    CFIndex n = CFStringFindAndReplace(m, find, replacement, Clamp(CFStringGetLength(m), start, length), options);
    if (n == 0) {
        // No wrapper owns the copy yet, so it must be released by hand before the original is
        // returned.
        CFRelease(m);
        return text;
    }
    return TCFString(m);
}

TCFString ReplaceCharactersInCFString(const TCFString& text, const TCFString& set, const TCFString& replacement)
{
    const CFIndex n = text.Length(), setLength = set.Length();
    std::vector<UniChar> units(static_cast<size_t>(n)), setUnits(static_cast<size_t>(setLength));
    CFStringGetCharacters(text, CFRangeMake(0, n), units.data());
    CFStringGetCharacters(set, CFRangeMake(0, setLength), setUnits.data());
    // Removal needs no repeated searches: one pass keeps the units that are not in the set, so
    // "a-b c" with the set "- " becomes "abc".
    if (replacement.IsEmpty()) {
        std::vector<UniChar> kept;
        for (UniChar u : units)
            if (std::find(setUnits.begin(), setUnits.end(), u) == setUnits.end())
                kept.push_back(u);
        return TCFString(CFStringCreateWithCharacters(nullptr, kept.data(), CFIndex(kept.size())));
    }
    // Unit by unit of the set, each occurrence in the text as it stands, once: a replacement holding the
    // unit itself is kept, not replaced again.
    CFMutableStringRef m = MutableCopy(text);
    if (!m)
        return TCFString();
    // The order of the set matters, since a later unit also matches text inserted for an earlier
    // one. With set "ab" and replacement "xb", the text "a" becomes "xb" and then "xxb".
    for (UniChar u : setUnits) {
        TCFString one(CFStringCreateWithCharacters(nullptr, &u, 1));
        CFStringFindAndReplace(m, one, replacement, CFRangeMake(0, CFStringGetLength(m)), 0);
    }
    return TCFString(m);
}

TCFString ReplaceCFStringPlaceholders(CFStringRef text, CFStringRef replacement0, CFStringRef replacement1,
                                      CFStringRef replacement2, CFStringRef replacement3)
{
    TCFString result(text ? text : EmptyCFString(), kTCFRetain);
    const CFStringRef replacements[4] = {replacement0, replacement1, replacement2, replacement3};
    for (int i = 0; i < 4; ++i) {
        // A null or empty replacement leaves its placeholder visible in the text.
        if (!replacements[i] || CFStringGetLength(replacements[i]) == 0)
            continue;
        // Only the first occurrence of each placeholder is replaced. The search runs on the result
        // so far, so a "^1" brought in by replacement0 can still be filled by replacement1.
        CFRange r = CFStringFind(result, Placeholder(i), 0);
        if (r.location != kCFNotFound)
            result = CFStringReplaceRange(result, r, TCFString(replacements[i], kTCFRetain));
    }
    return result;
}

TCFString CFStringGetExtension(const TCFString& name)
{
    CFRange dot = CFStringFind(name, CFSTR("."), kCFCompareBackwards);
    if (dot.location == kCFNotFound)
        return kEmptyTCFString;
    CFIndex tail = name.Length() - dot.location;   // the dot and what follows
    // At most 13 units may follow the dot; a longer tail is not taken for an extension. For
    // "photo.jpeg" the dot is at 5 and the length is 10, so the tail is 5 units, ".jpeg".
    if (tail < 1 || tail > 14)
        return kEmptyTCFString;
    return TCFString(CFStringCreateWithSubstring(nullptr, name, CFRangeMake(dot.location, tail)));
}

TCFString CFStringDeleteExtension(const TCFString& name)
{
    CFRange dot = CFStringFind(name, CFSTR("."), kCFCompareBackwards);
    CFRange space = CFStringFind(name, CFSTR(" "), kCFCompareBackwards);
    if (dot.location == kCFNotFound)
        return name;
    // A space after the last dot means that the dot belongs to the name itself, so "Mr. Smith" is
    // returned whole.
    if (space.location != kCFNotFound && space.location > dot.location)
        return name;
    // This is the same limit as in CFStringGetExtension, which counts the dot as well and so
    // compares with 14.
    if (name.Length() - dot.location - 1 > 13)
        return name;
    return TCFString(CFStringCreateWithSubstring(nullptr, name, CFRangeMake(0, dot.location)));
}

TCFString MakeFileSystemName(const TCFString& name, int maximumLength)
{
    // Decomposing can lengthen the text, as an accented letter may become a base letter and a
    // combining mark, so it has to come before the length is measured.
    TCFString result = NormalizeCFString(name, kCFStringNormalizationFormD);
    const CFIndex length = result.Length();
    // A maximum of 0 or less means no limit.
    if (maximumLength > 0 && maximumLength < length) {
        TCFString extension = CFStringGetExtension(result);
        const CFIndex extLength = extension.Length();
        if (extLength < maximumLength) {
            // The stem is shortened so that the extension survives: "longfilename.txt" with a
            // maximum of 10 keeps 6 units and becomes "longfi.txt".
            CFIndex keep = CutPoint(result, maximumLength - extLength);
            TCFString stem(CFStringCreateWithSubstring(nullptr, result, CFRangeMake(0, keep)));
            result = ConcatCFStrings(stem, extension);
        } else {
            // The extension alone would fill the limit, so the name is cut as a whole.
            result = TCFString(CFStringCreateWithSubstring(nullptr, result, CFRangeMake(0, CutPoint(result, maximumLength))));
        }
    }
    // The colon is the path separator of classic Mac file names. One unit replaces one unit, so
    // the length limit still holds.
    return ReplaceInCFString(result, TCFString(CFSTR(":"), kTCFRetain), TCFString(CFSTR("_"), kTCFRetain), 0, true);
}

CFRange FindInCFString(const TCFString& text, const TCFString& what, CFStringCompareFlags options)
{
    return CFStringFind(text, what, options);
}

CFRange FindInCFStringRange(const TCFString& text, CFIndex start, CFIndex length, const TCFString& what,
                            CFStringCompareFlags options)
{
    CFRange result;
    if (CFStringFindWithOptions(text, what, Clamp(text.Length(), start, length), options, &result))
        return result;
    return CFRangeMake(kCFNotFound, kCFNotFound);
}

bool CFStringHasPrefix(const TCFString& text, const TCFString& prefix, CFStringCompareFlags options)
{
    // The range compared below must lie inside the text, so a shorter text is ruled out first.
    if (text.Length() < prefix.Length())
        return false;
    return CFStringCompareWithOptions(text, prefix, CFRangeMake(0, prefix.Length()), options) == kCFCompareEqualTo;
}

bool CFStringEndsWithNoCase(const TCFString& text, const TCFString& suffix)
{
    // Anchored together with backwards ties the match to the end of the range, which makes this a
    // suffix test.
    return CFStringFindWithOptions(text, suffix, CFRangeMake(0, text.Length()),
                                   kCFCompareAnchored | kCFCompareBackwards | kCFCompareCaseInsensitive, nullptr);
}

int CompareCFStringsForSort(const TCFString& a, const TCFString& b, bool ordered)
{
    UniChar ua[255], ub[255];
    // Only the first 255 units take part, so texts that differ later compare as equal.
    const CFIndex na = std::min<CFIndex>(a.Length(), 255), nb = std::min<CFIndex>(b.Length(), 255);
    CFStringGetCharacters(a, CFRangeMake(0, na), ua);
    CFStringGetCharacters(b, CFRangeMake(0, nb), ub);
    Boolean equivalent = false;
    SInt32 order = 0;
    SInt32 r = 0;
    if (UCCompareTextDefault(0x3800E, ua, UniCharCount(na), ub, UniCharCount(nb), &equivalent, &order) == noErr &&
        !equivalent)
        r = order;
    // Without ordered, an order of 1 or -1 counts as equal and only larger differences decide: -2
    // gives -1 either way, while -1 gives 0. A failed comparison leaves r at 0, which is also
    // equal.
    if (!ordered && (r == 1 || r == -1))
        return 0;
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

namespace {
std::mutex sResourceStringsMutex;
// resource id -> string index -> string; made on first use, never emptied. Guarded by the mutex.
std::map<SInt16, std::map<SInt16, TCFString>>* sResourceStrings = nullptr;

TCFString FromPascal(ConstStr255Param p)
{
    CFStringRef s = CFStringCreateWithPascalString(nullptr, p, GetSystemTextEncoding());
    return s ? TCFString(s) : TCFString();
}
}   // namespace

TCFString GetResourceCFString(SInt16 resourceID, SInt16 index)
{
    // The lock also covers the Resource Manager calls, and the returned copy is made before it is
    // let go.
    std::lock_guard<std::mutex> lock(sResourceStringsMutex);
    if (!sResourceStrings)
        sResourceStrings = new std::map<SInt16, std::map<SInt16, TCFString>>;
    // The lookup creates an empty entry when there is none. Empty therefore means not loaded yet,
    // and a string that is missing or really empty is looked up again on each call.
    TCFString& entry = (*sResourceStrings)[resourceID][index];
    if (!entry.IsEmpty())
        return entry;
    // An index of 0 or less reads a single string resource, while a positive one picks from a
    // string list, whose entries count from 1.
    if (index <= 0) {
        StringHandle h = GetString(resourceID);
        if (!h)
            return kEmptyTCFString;
        entry = *h ? FromPascal(*h) : TCFString();
        // The characters have been copied into entry by now, so the resource can go.
        ReleaseResource(reinterpret_cast<Handle>(h));
    } else {
        Str255 text;
        // Starting with length 0 makes the result an empty string if the lookup writes nothing.
        text[0] = 0;
        GetIndString(text, resourceID, index);
        entry = FromPascal(text);
    }
    return entry;
}
