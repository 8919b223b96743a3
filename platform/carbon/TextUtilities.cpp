// Script Manager, text utilities, text-encoding choice and Unicode collation.
#include <CarbonCore/TextUtils.h>

#include <CarbonCore/TextCommon.h>
#include <CarbonCore/UnicodeUtilities.h>

#include <CoreFoundation/CoreFoundation.h>
#include <MacErrors.h>

#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Yields the first entry of the language preference. An entry that is not a string, or does not
// fit in 64 bytes with its terminator, leaves the result empty, and EncodingForLanguage then falls
// through to MacRoman.
std::string FirstPreferredLanguage()
{
    std::string lang;
    CFTypeRef langs = CFPreferencesCopyAppValue(CFSTR("AppleLanguages"), kCFPreferencesCurrentApplication);
    if (langs && CFGetTypeID(langs) == CFArrayGetTypeID() && CFArrayGetCount(static_cast<CFArrayRef>(langs)) > 0) {
        // The array still owns this entry, so its text is copied out before the array is released.
        CFTypeRef first = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(langs), 0);
        char buf[64];
        if (CFGetTypeID(first) == CFStringGetTypeID() &&
            CFStringGetCString(static_cast<CFStringRef>(first), buf, sizeof buf, kCFStringEncodingUTF8))
            lang = buf;
    }
    CFRelease(langs);
    return lang;
}

bool Starts(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

TextEncoding EncodingForLanguage(const std::string& l)
{
    if (Starts(l, "ja"))
        return kTextEncodingMacJapanese;
    if (Starts(l, "ko"))
        return kTextEncodingMacKorean;
    // Script or region decides between the two Chinese encodings: "zh-Hant" and "zh_TW" give
    // Traditional, "zh-CN" and plain "zh" give Simplified.
    if (Starts(l, "zh"))
        return l.find("Hant") != std::string::npos || l.find("TW") != std::string::npos ||
                       l.find("HK") != std::string::npos
                   ? kTextEncodingMacChineseTrad
                   : kTextEncodingMacChineseSimp;
    // The code must be the whole tag or be followed by a separator: "be" and "be-BY" match, while
    // "bem", another language, does not.
    for (const char* c : {"ru", "uk", "be", "bg", "sr", "mk"})
        if (l == c || Starts(l, (std::string(c) + "-").c_str()) || Starts(l, (std::string(c) + "_").c_str()))
            return kTextEncodingMacCyrillic;
    for (const char* c : {"pl", "cs", "sk", "hu", "sl", "hr", "ro", "lt", "lv", "et"})
        if (l == c || Starts(l, (std::string(c) + "-").c_str()) || Starts(l, (std::string(c) + "_").c_str()))
            return kTextEncodingMacCentralEurRoman;
    return kTextEncodingMacRoman;
}

// The two placeholder scripts become the application's script, which is worked out anew from the
// language preference at each call.
ScriptCode Resolve(ScriptCode script)
{
    return script == smSystemScript || script == smCurrentScript ? GetApplicationScript() : script;
}

// Changes the case of single-byte characters of a Roman or Cyrillic script through Unicode.
void ChangeCase(Ptr textPtr, SInt16 len, ScriptCode script, bool upper)
{
    if (!textPtr || len <= 0)
        return;
    script = Resolve(script);
    CharByteTable table;
    // The table flags lead bytes of two-byte characters; for the single-byte scripts it is all
    // zero, so the skip below never happens there.
    FillParseTable(table, script);
    CFStringEncoding encoding = kCFStringEncodingMacRoman;
    if (script == smCyrillic)
        encoding = kCFStringEncodingMacCyrillic;
    else if (script == smCentralEuroRoman)
        encoding = kCFStringEncodingMacCentralEurRoman;
    const bool singleByteScript = script == smRoman || script == smCyrillic || script == smCentralEuroRoman;
    for (SInt16 i = 0; i < len; ++i) {
        UInt8 b = UInt8(textPtr[i]);
        // Both bytes are stepped over because a second byte can look like an ASCII letter: in
        // Shift-JIS it may be 0x61, and uppercasing it would produce a different character.
        if (table[b]) {
            ++i;   // the second byte of a two-byte character
            continue;
        }
        if (b < 0x80) {
            textPtr[i] = char(upper ? toupper(b) : tolower(b));
            continue;
        }
        // High bytes that are not lead bytes, such as half-width katakana in Shift-JIS, are left
        // as they are.
        if (!singleByteScript)
            continue;
        CFStringRef one = CFStringCreateWithBytes(nullptr, &b, 1, encoding, false);
        if (!one)
            continue;
        UniChar u = CFStringGetCharacterAtIndex(one, 0);
        CFRelease(one);
        // This is the one-to-one mapping, which keeps the text length fixed; ß stays ß because its
        // full uppercase form is two letters.
        UniChar mapped = UniChar(upper ? u_toupper(u) : u_tolower(u));
        if (mapped == u)
            continue;
        CFStringRef m = CFStringCreateWithCharacters(nullptr, &mapped, 1);
        UInt8 out = 0;
        CFIndex used = 0;
        // The byte is replaced only if the mapped character exists in the same encoding as one
        // byte. In MacRoman, µ maps to a Greek capital Mu that the encoding lacks, so µ stays.
        if (CFStringGetBytes(m, CFRangeMake(0, 1), encoding, 0, false, &out, 1, &used) == 1 && used == 1)
            textPtr[i] = char(out);
        CFRelease(m);
    }
}

// The cache keeps ownership of the collator, so callers must not close it. Null means it could not
// be built; failures are not cached, and the next call tries again.
UCollator* CollatorFor(UCCollateOptions options)
{
    struct Close {
        void operator()(UCollator* c) const { ucol_close(c); }
    };
    // Collators are configured once per option set and used by one thread each.
    thread_local std::map<UCCollateOptions, std::unique_ptr<UCollator, Close>> cache;
    auto it = cache.find(options);
    if (it != cache.end())
        return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &status);
    if (U_FAILURE(status))
        return nullptr;
    // Tertiary strength tells accents and case apart, secondary ignores case, primary ignores
    // both. When only accents are to be ignored, the case level is added back to primary, so "e"
    // equals "é" but not "E".
    UCollationStrength strength = UCOL_TERTIARY;
    if (options & kUCCollateDiacritInsensitiveMask) {
        strength = UCOL_PRIMARY;
        if (!(options & kUCCollateCaseInsensitiveMask))
            ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_ON, &status);
    } else if (options & kUCCollateCaseInsensitiveMask) {
        strength = UCOL_SECONDARY;
    }
    ucol_setStrength(c, strength);
    ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    // Shifted handling ignores spaces and punctuation at these strengths, so "black-bird" equals
    // "blackbird" unless punctuation is declared significant.
    ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING,
                      (options & kUCCollatePunctuationSignificantMask) ? UCOL_NON_IGNORABLE : UCOL_SHIFTED, &status);
    // With digits taken as numbers, "file2" sorts before "file10".
    ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, (options & kUCCollateDigitsAsNumberMask) ? UCOL_ON : UCOL_OFF,
                      &status);
    // ICU calls do nothing once status holds an error, so this one test covers all the attribute
    // settings above.
    if (U_FAILURE(status)) {
        ucol_close(c);
        return nullptr;
    }
    cache.emplace(options, std::unique_ptr<UCollator, Close>(c));
    return c;
}

// Compatibility normalization maps full-width "Ａ" to "A" and half-width katakana to the normal
// forms, but also folds other variants, such as the "ﬁ" ligature to "fi". If it fails, the text is
// returned unfolded.
std::u16string WidthFolded(const UniChar* p, UniCharCount n)
{
    std::u16string in(reinterpret_cast<const char16_t*>(p), n);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
    if (U_FAILURE(status))
        return in;
    // Three input units get room for 20. A result that needs more makes ICU report an overflow,
    // and the input is then returned unchanged.
    std::u16string out(in.size() * 4 + 8, u'\0');
    int32_t len = unorm2_normalize(nfkc, reinterpret_cast<const UChar*>(in.data()), int32_t(in.size()),
                                   reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), &status);
    if (U_FAILURE(status))
        return in;
    out.resize(size_t(len));
    return out;
}

}   // namespace

TextEncoding GetApplicationTextEncoding(void) { return EncodingForLanguage(FirstPreferredLanguage()); }

// The cast works because the Mac encodings chosen above share their numbers with the script codes,
// for example 1 for Japanese.
ScriptCode GetApplicationScript(void) { return ScriptCode(GetApplicationTextEncoding()); }

// Picks the first encoding that can hold the whole string, starting with the application's own, so
// plain ASCII text keeps that one. Nothing is written to the outputs unless the call succeeds.
OSStatus GetTextAndEncodingFromCFString(CFStringRef inString, UInt8* outText, ByteCount inTextMaxLength,
                                        ByteCount* outTextLength, TextEncoding* outEncoding)
{
    if (!inString)
        return paramErr;
    const CFIndex length = CFStringGetLength(inString);
    std::vector<TextEncoding> order = {GetApplicationTextEncoding()};
    for (TextEncoding e : {kTextEncodingMacRoman, kTextEncodingMacJapanese, kTextEncodingMacChineseTrad,
                           kTextEncodingMacKorean, kTextEncodingMacChineseSimp, kTextEncodingMacCyrillic,
                           kTextEncodingMacCentralEurRoman})
        if (e != order[0])
            order.push_back(e);
    for (TextEncoding e : order) {
        CFIndex needed = 0;
        // Without a buffer this only measures. Loss byte 0 stops the conversion at the first
        // character the encoding lacks, so a count below length rules the encoding out.
        if (CFStringGetBytes(inString, CFRangeMake(0, length), e, 0, false, nullptr, 0, &needed) != length)
            continue;
        // A short buffer ends the search instead of trying another encoding. A null outText is
        // accepted only when no bytes are needed.
        if (ByteCount(needed) > inTextMaxLength || (!outText && needed > 0))
            return kTECOutputBufferFullStatus;
        CFIndex used = 0;
        CFStringGetBytes(inString, CFRangeMake(0, length), e, 0, false, outText, CFIndex(inTextMaxLength), &used);
        if (outTextLength)
            *outTextLength = ByteCount(used);
        if (outEncoding)
            *outEncoding = e;
        return noErr;
    }
    return kTextUndefinedElementErr;
}

// Sets 1 for each byte that begins a two-byte character in the script and 0 for the rest. An
// unknown script returns false with the table cleared.
Boolean FillParseTable(CharByteTable table, ScriptCode script)
{
    // The size is taken from the type because the array parameter is really a pointer, whose own
    // size would be too small.
    memset(table, 0, sizeof(CharByteTable));
    auto mark = [&](int lo, int hi) {
        for (int b = lo; b <= hi; ++b)
            table[b] = 1;
    };
    switch (Resolve(script)) {
    case smRoman:
    case smCyrillic:
    case smCentralEuroRoman: return true;
    case smJapanese:   // Shift-JIS lead bytes
        mark(0x81, 0x9F);
        // The gap between the two ranges includes the single-byte half-width katakana, which must
        // stay 0.
        mark(0xE0, 0xFC);
        return true;
    case smTradChinese:   // Big5
        mark(0x81, 0xFE);
        return true;
    case smKorean:
    case smSimpChinese:   // EUC forms
        mark(0xA1, 0xFE);
        return true;
    default: return false;
    }
}

void UppercaseText(Ptr textPtr, SInt16 len, ScriptCode script) { ChangeCase(textPtr, len, script, true); }
void LowercaseText(Ptr textPtr, SInt16 len, ScriptCode script) { ChangeCase(textPtr, len, script, false); }

void NumToString(SInt32 theNum, Str255 theString)
{
    char buf[16];
    // The longest result, -2147483648, has 11 characters and fits. The terminator is not copied:
    // -42 becomes length byte 3 followed by the three characters.
    int n = snprintf(buf, sizeof buf, "%d", int(theNum));
    theString[0] = UInt8(n);
    memcpy(theString + 1, buf, size_t(n));
}

void StringToNum(ConstStr255Param theString, SInt32* theNum)
{
    if (!theString || !theNum)
        return;
    // Like the toolbox: an optional sign, then digits; other characters count by their low four bits.
    int64_t v = 0;
    // Index 0 holds the length, so the text starts at 1. An empty string or a lone sign gives 0.
    int i = 1;
    bool negative = false;
    if (theString[0] > 0 && (theString[1] == '-' || theString[1] == '+')) {
        negative = theString[1] == '-';
        i = 2;
    }
    // "7" is 0x37 and counts 7, while ":" is 0x3A and counts 10, so "12:" gives 12 * 10 + 10 =
    // 130.
    for (; i <= theString[0]; ++i)
        v = v * 10 + (theString[i] & 0x0F);
    *theNum = SInt32(uint32_t(negative ? -v : v));
}

OSStatus UCCompareTextDefault(UCCollateOptions options, const UniChar* text1Ptr, UniCharCount text1Length,
                              const UniChar* text2Ptr, UniCharCount text2Length, Boolean* equivalent, SInt32* order)
{
    // A null text is fine as long as its length is 0.
    if ((!text1Ptr && text1Length) || (!text2Ptr && text2Length))
        return paramErr;
    UCollator* c = CollatorFor(options);
    if (!c)
        return paramErr;
    UCollationResult r;
    // ICU has no width option among those set in CollatorFor, so both texts are folded before the
    // comparison.
    if (options & kUCCollateWidthInsensitiveMask) {
        std::u16string a = WidthFolded(text1Ptr, text1Length), b = WidthFolded(text2Ptr, text2Length);
        r = ucol_strcoll(c, reinterpret_cast<const UChar*>(a.data()), int32_t(a.size()),
                         reinterpret_cast<const UChar*>(b.data()), int32_t(b.size()));
    } else {
        r = ucol_strcoll(c, reinterpret_cast<const UChar*>(text1Ptr), int32_t(text1Length),
                         reinterpret_cast<const UChar*>(text2Ptr), int32_t(text2Length));
    }
    if (equivalent)
        *equivalent = r == UCOL_EQUAL;
    if (order)
        *order = r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
    return noErr;
}

// Moves the epoch from 1904 to 2001: 3061152000 seconds become 0.0, and earlier times become
// negative.
OSStatus UCConvertSecondsToCFAbsoluteTime(UInt32 iSeconds, CFAbsoluteTime* oCFTime)
{
    if (!oCFTime)
        return paramErr;
    *oCFTime = double(iSeconds) - kCFAbsoluteTimeIntervalSince1904;
    return noErr;
}

OSStatus UCConvertCFAbsoluteTimeToSeconds(CFAbsoluteTime iCFTime, UInt32* oSeconds)
{
    if (!oSeconds)
        return paramErr;
    // Fractions go to the earlier second: -0.5 gives 3061151999.
    double s = std::floor(iCFTime + kCFAbsoluteTimeIntervalSince1904);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too;
    // converting such a value to UInt32 would be undefined.
    if (!(s >= 0 && s <= 4294967295.0))
        return paramErr;
    *oSeconds = UInt32(s);
    return noErr;
}
