// Fuzzes the thumbnail tool's list walk and path derivation. The input is parsed as a property list when
// it is one; otherwise a list is built from it (entries of every shape, locations from its bytes). File
// checks go to a stub that finds no file, so nothing is read or written.
#include "tools/lumetta/Lumetta.h"
#include "tools/lumetta/LumettaPaths.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class NoFiles : public lumetta::FileAccess {
public:
    bool Exists(const std::string&) override { return false; }
    CFDataRef CopyContents(const std::string&) override { __builtin_trap(); }
};

CFMutableDictionaryRef NewDict()
{
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// {"Recordings": {...}} from the bytes: each entry takes a kind byte, a length byte and that many bytes of text.
CFDictionaryRef BuildList(const uint8_t* data, size_t size)
{
    CFMutableDictionaryRef recordings = NewDict();
    size_t at = 0;
    for (int key = 0; at + 2 <= size; ++key) {
        const uint8_t kind = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        CFStringRef text = CFStringCreateWithBytes(nullptr, data + at + 2, CFIndex(length), kCFStringEncodingUTF8, false);
        if (!text)
            text = CFStringCreateWithBytes(nullptr, data + at + 2, CFIndex(length), kCFStringEncodingISOLatin1, false);
        at += 2 + length;
        CFTypeRef entry;
        if (kind % 4 == 0) {
            CFMutableDictionaryRef d = NewDict();
            CFDictionarySetValue(d, CFSTR("Location"), text);
            entry = d;
        } else if (kind % 4 == 1) {
            entry = CFRetain(text);
        } else if (kind % 4 == 2) {
            CFMutableDictionaryRef d = NewDict();
            const int32_t n = kind;
            CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
            CFDictionarySetValue(d, CFSTR("Location"), number);
            CFRelease(number);
            entry = d;
        } else {
            entry = NewDict();
        }
        CFStringRef k = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%d"), key);
        CFDictionarySetValue(recordings, k, entry);
        CFRelease(k);
        CFRelease(entry);
        // Each location's paths are also derived directly.
        lumetta::DerivedPaths paths;
        lumetta::DerivePaths(text, paths);
        CFRelease(text);
    }
    CFMutableDictionaryRef top = NewDict();
    CFDictionarySetValue(top, CFSTR("Recordings"), recordings);
    CFRelease(recordings);
    return top;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NoFiles files;
    CFDataRef bytes = CFDataCreate(nullptr, data, CFIndex(size));
    CFPropertyListRef parsed = CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(bytes);
    if (parsed) {
        lumetta::ProcessList(parsed, files);
        CFRelease(parsed);
    }
    CFDictionaryRef built = BuildList(data, size);
    lumetta::ProcessList(built, files);
    CFRelease(built);
    return 0;
}
