// Locales and date formatters on ICU.
#include "CFInternal.h"

#include <CoreFoundation/CoreFoundation.h>

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/uloc.h>
#include <unicode/ulocdata.h>
#include <unicode/unum.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

CF_CONSTANT_STRING(kCFLocaleIdentifier, "kCFLocaleIdentifierKey");
CF_CONSTANT_STRING(kCFLocaleLanguageCode, "kCFLocaleLanguageCodeKey");
CF_CONSTANT_STRING(kCFLocaleCountryCode, "kCFLocaleCountryCodeKey");
CF_CONSTANT_STRING(kCFLocaleScriptCode, "kCFLocaleScriptCodeKey");
CF_CONSTANT_STRING(kCFLocaleVariantCode, "kCFLocaleVariantCodeKey");
CF_CONSTANT_STRING(kCFLocaleUsesMetricSystem, "kCFLocaleUsesMetricSystemKey");
CF_CONSTANT_STRING(kCFLocaleDecimalSeparator, "kCFLocaleDecimalSeparatorKey");
CF_CONSTANT_STRING(kCFLocaleGroupingSeparator, "kCFLocaleGroupingSeparatorKey");
CF_CONSTANT_STRING(kCFDateFormatterTimeZone, "kCFDateFormatterTimeZoneKey");
CF_CONSTANT_STRING(kCFDateFormatterIsLenient, "kCFDateFormatterIsLenientKey");

// Locale object built around one ICU id. The constructor takes the id as it is, so callers
// canonicalise first: CFLocaleCreate runs ToICU, and thus "de-DE" and "de_DE" give equal locales.
// mID and mIdentifier do not change after construction and are read without the lock; only mValues
// needs it.
struct __CFLocale : cf::CFObject {
    explicit __CFLocale(std::string id) : CFObject(cf::kTypeLocale), mID(std::move(id))
    {
        mIdentifier = cf::MakeString(mID.c_str());
    }
    ~__CFLocale() override
    {
        CFRelease(mIdentifier);
        // Each entry in the list owns one reference, taken over from MakeString in
        // CFLocaleGetValue, so pointers handed out there die with the locale.
        for (CFTypeRef v : mValues)
            CFRelease(v);
    }
    bool Equal(const CFObject& o) const override { return mID == static_cast<const __CFLocale&>(o).mID; }
    std::u16string Description() const override { return cf::Utf8ToUtf16(mID); }
    std::string mID;   // ICU form
    CFStringRef mIdentifier;
    // Mutable because CFLocaleGetValue adds to the list through a const CFLocaleRef.
    mutable std::mutex mMutex;
    mutable std::vector<CFTypeRef> mValues;   // answers of CFLocaleGetValue, kept for the locale's life
};

// Formatter object, made by Open once ICU has accepted the arguments. The functions below
// therefore use mFormat, mLocale and mZone without null checks, and a new way of creating one has
// to fill all three.
struct __CFDateFormatter : cf::CFObject {
    __CFDateFormatter() : CFObject(cf::kTypeDateFormatter) {}
    ~__CFDateFormatter() override
    {
        if (mFormat)
            udat_close(mFormat);
        CFRelease(mLocale);
        CFRelease(mZone);
        CFRelease(mPattern);
    }
    std::mutex mMutex;   // ICU formatters are not for concurrent use
    UDateFormat* mFormat = nullptr;
    CFLocaleRef mLocale = nullptr;
    CFTimeZoneRef mZone = nullptr;
    // Kept only to answer the two style getters. CFDateFormatterSetFormat leaves them as they
    // were, so they describe how the formatter was created, not its present pattern.
    CFDateFormatterStyle mDateStyle = 0, mTimeStyle = 0;
    CFStringRef mPattern = nullptr;   // last answer of CFDateFormatterGetFormat
};

namespace cf {
namespace {

// Brings an id into ICU's canonical form. If ICU fails, or produces nothing, the input comes back
// unchanged, so the caller always has an id to work with.
std::string Canonical(const std::string& id)
{
    char out[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uloc_canonicalize(id.c_str(), out, sizeof out, &status);
    if (U_FAILURE(status) || n <= 0)
        return id;
    // Built from the length, because ICU adds no terminating zero when the result fills the buffer
    // exactly.
    return std::string(out, size_t(n));
}

// Turns a CF identifier into the form stored in mID. Dashes become underscores before ICU sees the
// id, so "zh-Hant-TW" goes in as "zh_Hant_TW". The argument must already have passed Str.
std::string ToICU(CFStringRef identifier)
{
    std::string id = Utf16ToUtf8(Text(identifier));
    for (char& c : id)
        c = c == '-' ? '_' : c;
    return Canonical(id);
}

// Maps a CF style to the ICU one. Values outside the four listed, the no-style constant among
// them, become UDAT_NONE, which Open treats as "leave this half out".
UDateFormatStyle ToICUStyle(CFDateFormatterStyle s)
{
    switch (s) {
    case kCFDateFormatterShortStyle: return UDAT_SHORT;
    case kCFDateFormatterMediumStyle: return UDAT_MEDIUM;
    case kCFDateFormatterLongStyle: return UDAT_LONG;
    case kCFDateFormatterFullStyle: return UDAT_FULL;
    default: return UDAT_NONE;
    }
}

std::u16string ZoneName(CFTimeZoneRef z) { return Text(CFTimeZoneGetName(z)); }

// GMT offsets are not zone names for ICU: write them in its "GMT+hh:mm" form.
std::u16string ICUZone(CFTimeZoneRef z)
{
    // An eight-character name such as "GMT+0530" splits after the hour: "GMT+05", then ":", then
    // "30". Plain "GMT" and names like "Europe/Berlin" fail the test and pass through unchanged.
    std::u16string name = ZoneName(z);
    if (name.size() == 8 && name.compare(0, 3, u"GMT") == 0)
        return name.substr(0, 6) + u":" + name.substr(6);
    return name;
}

// Reads the formatter's current pattern in its unlocalised form. Patterns longer than 256 units
// make ICU report an overflow, which is a failure status, and give an empty string. The caller
// holds the formatter's mutex.
std::u16string Pattern(UDateFormat* f)
{
    UErrorCode status = U_ZERO_ERROR;
    UChar buf[256];
    int32_t n = udat_toPattern(f, false, buf, 256, &status);
    if (U_FAILURE(status))
        return std::u16string();
    return std::u16string(reinterpret_cast<char16_t*>(buf), size_t(std::min(n, 256)));
}

// Opens the ICU formatter first and allocates the CF object only when that worked, so a failure
// returns null with nothing to undo. The result retains the zone and the locale, and the caller
// keeps its own references.
CFDateFormatterRef Open(CFLocaleRef locale, CFDateFormatterStyle dateStyle, CFDateFormatterStyle timeStyle,
                        CFTimeZoneRef zone)
{
    const std::string id = locale ? locale->mID : std::string();
    std::u16string tz = ICUZone(zone);
    UErrorCode status = U_ZERO_ERROR;
    UDateFormat* f;
    UDateFormatStyle d = ToICUStyle(dateStyle), t = ToICUStyle(timeStyle);
    // With neither a date nor a time style there is no ICU style to open, so the formatter starts
    // from an empty pattern and prints nothing until CFDateFormatterSetFormat gives it one.
    if (d == UDAT_NONE && t == UDAT_NONE) {
        static const UChar kEmpty[1] = {0};
        f = udat_open(UDAT_PATTERN, UDAT_PATTERN, id.c_str(), reinterpret_cast<const UChar*>(tz.data()),
                      int32_t(tz.size()), kEmpty, 0, &status);
    } else {
        // ICU takes the time style before the date style, the reverse of the CF order.
        f = udat_open(t, d, id.c_str(), reinterpret_cast<const UChar*>(tz.data()), int32_t(tz.size()), nullptr, -1,
                      &status);
    }
    if (U_FAILURE(status) || !f)
        return nullptr;
    __CFDateFormatter* df = new __CFDateFormatter;
    df->mFormat = f;
    // A null locale still gets a locale object, because CFDateFormatterSetProperty reads
    // mLocale->mID unchecked.
    df->mLocale = locale ? static_cast<CFLocaleRef>(CFRetain(locale)) : CFLocaleCreate(nullptr, CFSTR(""));
    df->mZone = static_cast<CFTimeZoneRef>(CFRetain(zone));
    df->mDateStyle = dateStyle;
    df->mTimeStyle = timeStyle;
    return df;
}

}   // namespace
}   // namespace cf

using namespace cf;

CFTypeID CFLocaleGetTypeID(void) { return kTypeLocale; }

CFLocaleRef CFLocaleCreate(CFAllocatorRef, CFStringRef localeIdentifier)
{
    if (!Str(localeIdentifier))
        return nullptr;
    return new __CFLocale(ToICU(localeIdentifier));
}

// Tries the AppleLocale preference, which itself falls back to the environment's LC_TIME locale,
// and then "en_US". A preference of another type than string is ignored. The caller owns the
// result.
CFLocaleRef CFLocaleCopyCurrent(void)
{
    CFTypeRef pref = CFPreferencesCopyAppValue(CFSTR("AppleLocale"), kCFPreferencesCurrentApplication);
    CFLocaleRef l = nullptr;
    if (pref && CFGetTypeID(pref) == CFStringGetTypeID())
        l = CFLocaleCreate(nullptr, static_cast<CFStringRef>(pref));
    CFRelease(pref);
    return l ? l : CFLocaleCreate(nullptr, CFSTR("en_US"));
}

CFLocaleRef CFLocaleGetSystem(void)
{
    // Built once, on the first call; the language makes that initialisation thread-safe. The
    // function hands out the same object each time, without a reference for the caller to release.
    static CFLocaleRef system = [] {
        __CFLocale* l = new __CFLocale("");
        l->MakeImmortal();
        return static_cast<CFLocaleRef>(l);
    }();
    return system;
}

CFStringRef CFLocaleGetIdentifier(CFLocaleRef locale) { return locale ? locale->mIdentifier : nullptr; }

// Answers one property of the locale. Subtag keys fill buf and set n, separator keys set value
// directly, and the identifier and metric keys return at once because their objects need no
// keeping. An unknown key leaves n at -1 and value null, and so yields null.
CFTypeRef CFLocaleGetValue(CFLocaleRef locale, CFStringRef key)
{
    if (!locale || !Str(key))
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    char buf[ULOC_FULLNAME_CAPACITY];
    int32_t n = -1;
    CFTypeRef value = nullptr;
    const char* id = locale->mID.c_str();
    if (CFEqual(key, kCFLocaleIdentifier))
        return locale->mIdentifier;
    if (CFEqual(key, kCFLocaleLanguageCode))
        n = uloc_getLanguage(id, buf, sizeof buf, &status);
    else if (CFEqual(key, kCFLocaleCountryCode))
        n = uloc_getCountry(id, buf, sizeof buf, &status);
    else if (CFEqual(key, kCFLocaleScriptCode))
        n = uloc_getScript(id, buf, sizeof buf, &status);
    else if (CFEqual(key, kCFLocaleVariantCode))
        n = uloc_getVariant(id, buf, sizeof buf, &status);
    else if (CFEqual(key, kCFLocaleUsesMetricSystem)) {
        UMeasurementSystem m = ulocdata_getMeasurementSystem(id, &status);
        if (U_FAILURE(status))
            return nullptr;
        // Only the US system counts as non-metric. ICU reports a separate UK system for "en_GB",
        // which therefore answers true.
        return m == UMS_US ? kCFBooleanFalse : kCFBooleanTrue;
    } else if (CFEqual(key, kCFLocaleDecimalSeparator) || CFEqual(key, kCFLocaleGroupingSeparator)) {
        UNumberFormat* nf = unum_open(UNUM_DECIMAL, nullptr, 0, id, nullptr, &status);
        if (U_FAILURE(status))
            return nullptr;
        UChar sym[16];
        int32_t len = unum_getSymbol(nf, CFEqual(key, kCFLocaleDecimalSeparator) ? UNUM_DECIMAL_SEPARATOR_SYMBOL
                                                                                 : UNUM_GROUPING_SEPARATOR_SYMBOL,
                                     sym, 16, &status);
        // Closed before the status check, so that the early return below cannot leak it.
        unum_close(nf);
        if (U_FAILURE(status))
            return nullptr;
        value = MakeString(std::u16string(reinterpret_cast<char16_t*>(sym), size_t(std::min(len, 16))));
    }
    // ICU returns length 0 without an error for a missing subtag. Locale "de" asked for its
    // country thus gives null, not an empty string.
    if (n > 0 && U_SUCCESS(status))
        value = MakeString(std::string(buf, size_t(n)).c_str());
    if (!value)
        return nullptr;
    // The caller does not own the answer: the locale keeps it.
    std::lock_guard<std::mutex> lock(locale->mMutex);
    // Each call builds a new string, so an equal one already in the list is returned and the new
    // one released. Repeated queries neither grow the list nor change the pointer a caller sees.
    for (CFTypeRef v : locale->mValues)
        if (CFEqual(v, value)) {
            CFRelease(value);
            return v;
        }
    locale->mValues.push_back(value);
    return value;
}

// Names a language, country, script or whole locale in the language of displayLocale. Other keys
// return null, as does a value ICU has no name for. The caller owns the string.
CFStringRef CFLocaleCopyDisplayNameForPropertyValue(CFLocaleRef displayLocale, CFStringRef key, CFStringRef value)
{
    if (!displayLocale || !Str(key) || !Str(value))
        return nullptr;
    const std::string v = ToICU(value);
    const char* display = displayLocale->mID.c_str();
    UErrorCode status = U_ZERO_ERROR;
    UChar buf[256];
    int32_t n = 0;
    if (CFEqual(key, kCFLocaleLanguageCode))
        n = uloc_getDisplayLanguage(v.c_str(), display, buf, 256, &status);
    else if (CFEqual(key, kCFLocaleCountryCode))
        n = uloc_getDisplayCountry(("und_" + v).c_str(), display, buf, 256, &status);
    else if (CFEqual(key, kCFLocaleScriptCode))
        n = uloc_getDisplayScript(("und_" + v).c_str(), display, buf, 256, &status);
    else if (CFEqual(key, kCFLocaleIdentifier))
        n = uloc_getDisplayName(v.c_str(), display, buf, 256, &status);
    else
        return nullptr;
    // U_USING_DEFAULT_WARNING counts as success in ICU but means it found no name and echoed the
    // code back. Treating it as no answer lets the caller tell the difference.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || n <= 0)
        return nullptr;
    return MakeString(std::u16string(reinterpret_cast<char16_t*>(buf), size_t(std::min(n, 256))));
}

// Passes the preference on with the reference it came with. Only when it is not an array is it
// released and replaced by a list holding "en".
CFArrayRef CFLocaleCopyPreferredLanguages(void)
{
    CFTypeRef langs = CFPreferencesCopyAppValue(CFSTR("AppleLanguages"), kCFPreferencesCurrentApplication);
    if (langs && CFGetTypeID(langs) == CFArrayGetTypeID())
        return static_cast<CFArrayRef>(langs);
    CFRelease(langs);
    const void* en[] = {CFSTR("en")};
    return CFArrayCreate(nullptr, en, 1, &kCFTypeArrayCallBacks);
}

namespace {
// Copies a null-terminated list of C strings into a new array owned by the caller. A null list
// gives an empty array.
CFArrayRef ArrayOf(const char* const* list)
{
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (; list && *list; ++list) {
        CFStringRef s = MakeString(*list);
        CFArrayAppendValue(a, s);
        // The array took its own reference on append, so the one from MakeString has to go.
        CFRelease(s);
    }
    return a;
}
}   // namespace

CFArrayRef CFLocaleCopyAvailableLocaleIdentifiers(void)
{
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (int32_t i = 0; i < uloc_countAvailable(); ++i) {
        CFStringRef s = MakeString(uloc_getAvailable(i));
        CFArrayAppendValue(a, s);
        CFRelease(s);
    }
    return a;
}

CFArrayRef CFLocaleCopyISOLanguageCodes(void) { return ArrayOf(uloc_getISOLanguages()); }
CFArrayRef CFLocaleCopyISOCountryCodes(void) { return ArrayOf(uloc_getISOCountries()); }

// Returns the same form that CFLocaleCreate stores: "de-DE" becomes "de_DE".
CFStringRef CFLocaleCreateCanonicalLocaleIdentifierFromString(CFAllocatorRef, CFStringRef localeIdentifier)
{
    return Str(localeIdentifier) ? MakeString(ToICU(localeIdentifier).c_str()) : nullptr;
}

// Goes through the ICU form and then to a language tag, so "de_DE" and "de-DE" both give "de-DE".
// If no tag can be made, the ICU form with its underscores is returned.
CFStringRef CFLocaleCreateCanonicalLanguageIdentifierFromString(CFAllocatorRef, CFStringRef localeIdentifier)
{
    if (!Str(localeIdentifier))
        return nullptr;
    std::string id = ToICU(localeIdentifier);
    char tag[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    // The false argument asks for lenient conversion: ICU leaves out fields that do not fit a tag
    // instead of failing.
    int32_t n = uloc_toLanguageTag(id.c_str(), tag, sizeof tag, false, &status);
    if (U_FAILURE(status) || n <= 0)
        return MakeString(id.c_str());
    return MakeString(std::string(tag, size_t(n)).c_str());
}

// Date formatters.

CFTypeID CFDateFormatterGetTypeID(void) { return kTypeDateFormatter; }

// The default time zone is read once, here. Open retains it for the formatter, so the local
// reference is released whether or not Open succeeded.
CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef, CFLocaleRef locale, CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle)
{
    CFTimeZoneRef zone = CFTimeZoneCopyDefault();
    CFDateFormatterRef f = Open(locale, dateStyle, timeStyle, zone);
    CFRelease(zone);
    return f;
}

CFLocaleRef CFDateFormatterGetLocale(CFDateFormatterRef formatter) { return formatter ? formatter->mLocale : nullptr; }
CFDateFormatterStyle CFDateFormatterGetDateStyle(CFDateFormatterRef formatter)
{
    return formatter ? formatter->mDateStyle : 0;
}
CFDateFormatterStyle CFDateFormatterGetTimeStyle(CFDateFormatterRef formatter)
{
    return formatter ? formatter->mTimeStyle : 0;
}

// Returns a string the formatter owns. It stays valid until a later call finds that the pattern
// has changed and replaces it, so a caller that needs it longer must retain it.
CFStringRef CFDateFormatterGetFormat(CFDateFormatterRef formatter)
{
    if (!formatter)
        return nullptr;
    std::lock_guard<std::mutex> lock(formatter->mMutex);
    std::u16string p = Pattern(formatter->mFormat);
    // Asking again with an unchanged pattern keeps the old string, and with it the pointers
    // already handed out.
    if (!formatter->mPattern || Text(formatter->mPattern) != p) {
        CFRelease(formatter->mPattern);
        formatter->mPattern = MakeString(p);
    }
    return formatter->mPattern;
}

// Replaces the ICU pattern, read with the unlocalised pattern letters. mPattern is left alone,
// since CFDateFormatterGetFormat compares it with ICU's pattern on its next call.
void CFDateFormatterSetFormat(CFDateFormatterRef formatter, CFStringRef formatString)
{
    if (!formatter || !Str(formatString))
        return;
    std::lock_guard<std::mutex> lock(formatter->mMutex);
    const std::u16string& p = Text(formatString);
    udat_applyPattern(formatter->mFormat, false, reinterpret_cast<const UChar*>(p.data()), int32_t(p.size()));
}

CFStringRef CFDateFormatterCreateStringWithAbsoluteTime(CFAllocatorRef, CFDateFormatterRef formatter, CFAbsoluteTime at)
{
    if (!formatter)
        return nullptr;
    std::lock_guard<std::mutex> lock(formatter->mMutex);
    UErrorCode status = U_ZERO_ERROR;
    UChar buf[512];
    // CF counts seconds from the start of 2001, ICU milliseconds from 1970. A time of 0 becomes (0
    // + 978307200) * 1000 = 978307200000. Output longer than 512 units is a failure status and
    // returns null.
    int32_t n = udat_format(formatter->mFormat, (at + kCFAbsoluteTimeIntervalSince1970) * 1000.0, buf, 512, nullptr,
                            &status);
    if (U_FAILURE(status))
        return nullptr;
    return MakeString(std::u16string(reinterpret_cast<char16_t*>(buf), size_t(std::min(n, 512))));
}

CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef allocator, CFDateFormatterRef formatter, CFDateRef date)
{
    if (!date)
        return nullptr;
    return CFDateFormatterCreateStringWithAbsoluteTime(allocator, formatter, CFDateGetAbsoluteTime(date));
}

// Parses a date from the string, or from the part given by rangep. On success rangep receives the
// part actually consumed, which may be shorter than the one asked for. On failure neither rangep
// nor atp is written.
Boolean CFDateFormatterGetAbsoluteTimeFromString(CFDateFormatterRef formatter, CFStringRef string, CFRange* rangep,
                                                 CFAbsoluteTime* atp)
{
    if (!formatter || !Str(string))
        return false;
    const std::u16string& t = Text(string);
    // Both ends are clamped into the text, and end never falls below begin. With ten units of text
    // and the range {4, 100}, begin is 4 and end is 10, so ICU gets six units.
    int32_t begin = rangep ? int32_t(std::clamp<CFIndex>(rangep->location, 0, CFIndex(t.size()))) : 0;
    int32_t end = rangep ? int32_t(std::clamp<CFIndex>(rangep->location + rangep->length, begin, CFIndex(t.size())))
                         : int32_t(t.size());
    std::lock_guard<std::mutex> lock(formatter->mMutex);
    UErrorCode status = U_ZERO_ERROR;
    int32_t pos = 0;
    UDate d = udat_parse(formatter->mFormat, reinterpret_cast<const UChar*>(t.data() + begin), end - begin, &pos, &status);
    if (U_FAILURE(status))
        return false;
    if (rangep)
        *rangep = CFRangeMake(begin, pos);
    if (atp)
        *atp = d / 1000.0 - kCFAbsoluteTimeIntervalSince1970;
    return true;
}

CFDateRef CFDateFormatterCreateDateFromString(CFAllocatorRef, CFDateFormatterRef formatter, CFStringRef string,
                                              CFRange* rangep)
{
    CFAbsoluteTime at;
    // The parser fills at before returning true, so it is read only when it holds a value.
    return CFDateFormatterGetAbsoluteTimeFromString(formatter, string, rangep, &at) ? CFDateCreate(nullptr, at) : nullptr;
}

// Changes the zone or the leniency. Other keys, and values of the wrong type for their key, are
// ignored.
void CFDateFormatterSetProperty(CFDateFormatterRef formatter, CFStringRef key, CFTypeRef value)
{
    if (!formatter || !key || !value)
        return;
    if (CFEqual(key, kCFDateFormatterTimeZone) && CFGetTypeID(value) == CFTimeZoneGetTypeID()) {
        std::lock_guard<std::mutex> lock(formatter->mMutex);
        std::u16string tz = ICUZone(static_cast<CFTimeZoneRef>(value));
        UErrorCode status = U_ZERO_ERROR;
        // The zone is changed by giving the formatter a new calendar, opened for its own locale.
        // If that fails, the old calendar and mZone both stay, so CFDateFormatterCopyProperty
        // keeps reporting the zone in use.
        UCalendar* cal = ucal_open(reinterpret_cast<const UChar*>(tz.data()), int32_t(tz.size()),
                                   formatter->mLocale->mID.c_str(), UCAL_DEFAULT, &status);
        if (U_FAILURE(status))
            return;
        udat_setCalendar(formatter->mFormat, cal);
        // udat_setCalendar makes its own copy, so this one still has to be closed here.
        ucal_close(cal);
        CFRelease(formatter->mZone);
        formatter->mZone = static_cast<CFTimeZoneRef>(CFRetain(value));
    } else if (CFEqual(key, kCFDateFormatterIsLenient) && CFGetTypeID(value) == CFBooleanGetTypeID()) {
        std::lock_guard<std::mutex> lock(formatter->mMutex);
        udat_setLenient(formatter->mFormat, CFBooleanGetValue(static_cast<CFBooleanRef>(value)));
    }
}

CFTypeRef CFDateFormatterCopyProperty(CFDateFormatterRef formatter, CFStringRef key)
{
    if (!formatter || !key)
        return nullptr;
    std::lock_guard<std::mutex> lock(formatter->mMutex);
    if (CFEqual(key, kCFDateFormatterTimeZone))
        return CFRetain(formatter->mZone);
    // The two booleans are static objects, so unlike the zone above they are returned without a
    // retain.
    if (CFEqual(key, kCFDateFormatterIsLenient))
        return udat_isLenient(formatter->mFormat) ? kCFBooleanTrue : kCFBooleanFalse;
    return nullptr;
}

// Orders the fields named in the template as the locale writes them: "yMMMd" gives "MMM d, y" for
// US English. The option flags are not used, and the caller owns the result.
CFStringRef CFDateFormatterCreateDateFormatFromTemplate(CFAllocatorRef, CFStringRef tmplate, CFOptionFlags,
                                                        CFLocaleRef locale)
{
    if (!Str(tmplate))
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UDateTimePatternGenerator* g = udatpg_open(locale ? locale->mID.c_str() : "", &status);
    if (U_FAILURE(status))
        return nullptr;
    const std::u16string& t = Text(tmplate);
    UChar buf[256];
    int32_t n = udatpg_getBestPattern(g, reinterpret_cast<const UChar*>(t.data()), int32_t(t.size()), buf, 256, &status);
    // The pattern is already in buf, so the generator can go before the status is looked at, which
    // covers the failure path too.
    udatpg_close(g);
    if (U_FAILURE(status))
        return nullptr;
    return MakeString(std::u16string(reinterpret_cast<char16_t*>(buf), size_t(std::min(n, 256))));
}
