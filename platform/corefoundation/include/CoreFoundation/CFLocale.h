#pragma once
// Locales by ICU identifier ("de_DE", "ja_JP", "en_US_POSIX").

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

typedef const struct __CFLocale* CFLocaleRef;

extern const CFStringRef& kCFLocaleIdentifier;
extern const CFStringRef& kCFLocaleLanguageCode;
extern const CFStringRef& kCFLocaleCountryCode;
extern const CFStringRef& kCFLocaleScriptCode;
extern const CFStringRef& kCFLocaleVariantCode;
extern const CFStringRef& kCFLocaleUsesMetricSystem;
extern const CFStringRef& kCFLocaleDecimalSeparator;
extern const CFStringRef& kCFLocaleGroupingSeparator;

CFTypeID CFLocaleGetTypeID(void);
// The user's locale: the "AppleLocale" preference (from the environment when unset).
CFLocaleRef CFLocaleCopyCurrent(void);
// The root locale.
CFLocaleRef CFLocaleGetSystem(void);
CFLocaleRef CFLocaleCreate(CFAllocatorRef allocator, CFStringRef localeIdentifier);
CFStringRef CFLocaleGetIdentifier(CFLocaleRef locale);
// A string for the code keys, a boolean for kCFLocaleUsesMetricSystem; null when the locale has none.
CFTypeRef CFLocaleGetValue(CFLocaleRef locale, CFStringRef key);
// The name of a language, country or locale identifier in the display locale's language.
CFStringRef CFLocaleCopyDisplayNameForPropertyValue(CFLocaleRef displayLocale, CFStringRef key, CFStringRef value);
// The "AppleLanguages" preference.
CFArrayRef CFLocaleCopyPreferredLanguages(void);
CFArrayRef CFLocaleCopyAvailableLocaleIdentifiers(void);
CFArrayRef CFLocaleCopyISOLanguageCodes(void);
CFArrayRef CFLocaleCopyISOCountryCodes(void);
CFStringRef CFLocaleCreateCanonicalLocaleIdentifierFromString(CFAllocatorRef allocator, CFStringRef localeIdentifier);
CFStringRef CFLocaleCreateCanonicalLanguageIdentifierFromString(CFAllocatorRef allocator, CFStringRef localeIdentifier);
