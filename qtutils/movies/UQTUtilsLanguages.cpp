/*
 * Converts the language text of the current locale and of the preferences into packed integer
 * codes, and turns such codes back into names. Both readers go through CodeFromLanguageText, so
 * they pack alike; the name lookup unpacks a code with KeyText and tries a bundle, then a locale,
 * then the bare letters. The bundle is the one piece of shared state and is opened on first use.
 */
#include "qtutils/movies/UQTUtilsLanguages.h"

#include "qtutils/support/UQTUtilsLanguage.h"

#include "foundation/CFStringUtils.h"

#include <QuickTime/Components.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace UQTUtils {

namespace {

// Two printable ASCII letters lead the text; whatever follows them does not count.
int CodeFromLanguageText(CFTypeRef value)
{
    if (!value || CFGetTypeID(value) != CFStringGetTypeID())
        return 0;
    // The zero fill makes a one-letter text fail the test below, since its second byte is 0; text
    // that does not fit the buffer gives 0 as well.
    char text[256] = {};
    if (!CFStringGetCString(CFStringRef(value), text, sizeof text, kCFStringEncodingUTF8))
        return 0;
    const auto printable = [](unsigned char c) { return c >= 0x21 && c <= 0x7E; };
    if (!printable(text[0]) || !printable(text[1]))
        return 0;
    const uint32_t pair = uint32_t(uint8_t(text[0])) << 8 | uint8_t(text[1]);
    const uint32_t code = ISO639_1ToISO639_2(pair);
    // A pair the table lacks keeps its letters with a space in the low byte: 'x' and 'q' give
    // 0x7871 and then 0x787120.
    return int(code ? code : (pair << 8 | 0x20));
}

CFBundleRef gLanguageBundle = nullptr;
std::once_flag gLanguageBundleOnce;

// Opened at most once per process; a missing bundle is not tried again. Serving threads can make the first
// call at the same time, so the opening is guarded.
CFBundleRef LanguageBundle()
{
    std::call_once(gLanguageBundleOnce, [] {
        const TCFString path("/System/Library/PrivateFrameworks/IntlPreferences.framework");
        CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path.Get(), kCFURLPOSIXPathStyle, true);
        if (url) {
            gLanguageBundle = CFBundleCreate(nullptr, url);
            CFRelease(url);
        }
    });
    return gLanguageBundle;
}

std::string KeyText(int code)
{
    const uint32_t form = ISO639_2ToISO639_1(uint32_t(code));
    std::string key;
    // Walks the low three bytes from high to low and drops spaces and zeros, so 0x656E20 becomes
    // "en".
    for (int shift = 16; shift >= 0; shift -= 8) {
        const char c = char((form >> shift) & 0xFF);
        if (c != ' ' && c != 0)
            key += c;
    }
    return key;
}

bool Empty(CFStringRef s) { return !s || CFStringGetLength(s) == 0; }

}   // namespace

int GetDefaultLanguageCode()
{
    CFLocaleRef locale = CFLocaleCopyCurrent();
    if (!locale)
        return 0;
    // The locale still owns this value, so the code is computed before the release.
    const int code = CodeFromLanguageText(CFLocaleGetValue(locale, kCFLocaleLanguageCode));
    CFRelease(locale);
    return code;
}

int GetLanguageCodes(std::vector<int>& codes)
{
    codes.clear();
    CFPropertyListRef value = CFPreferencesCopyAppValue(CFSTR("AppleLanguages"), kCFPreferencesCurrentApplication);
    if (!value)
        return 0;
    if (CFGetTypeID(value) == CFArrayGetTypeID()) {
        const CFArrayRef list = CFArrayRef(value);
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            const int code = CodeFromLanguageText(CFArrayGetValueAtIndex(list, i));
            // Entries that differ after the first two letters share a code: "zh-Hans" and
            // "zh-Hant" add one element, at the place of the first.
            if (code && std::find(codes.begin(), codes.end(), code) == codes.end())
                codes.push_back(code);
        }
    }
    CFRelease(value);
    return int(codes.size());
}

TCFString GetLanguageStringFromISO639Code(int code)
{
    if (code == 0)
        return TCFString("");
    const std::string keyText = KeyText(code);
    const TCFString key(keyText.c_str());
    CFStringRef name = nullptr;
    if (CFBundleRef bundle = LanguageBundle())
        name = CFBundleCopyLocalizedString(bundle, key.Get(), CFSTR(""), CFSTR("Language"));
    // A result equal to the key is no translation, so it is released and the system locale is
    // asked instead. This path also runs when the bundle could not be opened.
    if (Empty(name) || CFStringCompare(name, key.Get(), 0) == kCFCompareEqualTo) {
        if (name)
            CFRelease(name);
        name = nullptr;
        if (CFLocaleRef locale = CFLocaleCreate(nullptr, key.Get())) {
            const CFTypeRef language = CFLocaleGetValue(locale, kCFLocaleLanguageCode);
            // The same locale supplies the code and the display language, so "fr" is named in
            // French.
            if (language && CFGetTypeID(language) == CFStringGetTypeID())
                name = CFLocaleCopyDisplayNameForPropertyValue(locale, kCFLocaleLanguageCode, CFStringRef(language));
            CFRelease(locale);
        }
    }
    if (Empty(name) || CFStringCompare(name, CFSTR("[]"), 0) == kCFCompareEqualTo) {
        if (name)
            CFRelease(name);
        return key;
    }
    return TCFString(name);
}

TCFString GetMediaName(OSType mediaType)
{
    ComponentInstance handler = OpenDefaultComponent(FourCC("mhlr"), mediaType);
    if (!handler)
        return TCFString("");
    Str255 name = {};
    SInt32 actual = 0;
    TCFString result("");
    if (MediaGetName(handler, name, 0, &actual) == noErr) {
        CFStringRef s = CFStringCreateWithPascalString(nullptr, name, GetSystemTextEncoding());
        if (s)
            result = TCFString(s);
    }
    // The component instance is closed on success and failure alike; the name was already copied
    // into the result.
    CloseComponent(handler);
    return result;
}

}   // namespace UQTUtils
