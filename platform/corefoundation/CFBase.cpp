#include "CFInternal.h"

#include <cstdio>

// Allocators are tags: constant-initialised, so they are right even in static initialisers.
struct __CFAllocator {
    int tag;
};
namespace {
constinit const __CFAllocator kSystemTag{1}, kMallocTag{2}, kNullTag{3};
}   // namespace

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFAllocatorRef kCFAllocatorSystemDefault = &kSystemTag;
const CFAllocatorRef kCFAllocatorMalloc = &kMallocTag;
const CFAllocatorRef kCFAllocatorNull = &kNullTag;

namespace cf {

void CFObject::Retain() const
{
    if (!mImmortal)
        mCount.fetch_add(1, std::memory_order_relaxed);
}

void CFObject::Release() const
{
    if (mImmortal)
        return;
    if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

CFIndex CFObject::RetainCount() const
{
    return mImmortal ? CFIndex(0x7fffffff) : CFIndex(mCount.load(std::memory_order_relaxed));
}

std::u16string CFObject::Description() const
{
    char text[64];
    CFStringRef name = CFCopyTypeIDDescription(mType);
    std::string typeName = Utf16ToUtf8(Text(name));
    CFRelease(name);
    snprintf(text, sizeof text, "<%s %p>", typeName.c_str(), static_cast<const void*>(this));
    return Ascii(text);
}

std::u16string Ascii(const char* s)
{
    std::u16string out;
    for (; *s; ++s)
        out.push_back(char16_t(UInt8(*s)));
    return out;
}

std::u16string DescriptionOf(CFTypeRef cf)
{
    if (!cf)
        return u"(null)";
    return Obj(cf)->Description();
}

std::u16string Indent(const std::u16string& text)
{
    std::u16string out;
    for (char16_t u : text) {
        out.push_back(u);
        if (u == u'\n')
            out += u"    ";
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string& s)
{
    std::u16string out;
    if (!Decode(reinterpret_cast<const UInt8*>(s.data()), s.size(), kCFStringEncodingUTF8, false, out)) {
        // Invalid sequences are kept byte by byte as Latin-1 so that no text is lost entirely.
        out.clear();
        for (unsigned char c : s)
            out.push_back(char16_t(c));
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& s)
{
    CFIndex used = 0;
    Encode(s.data(), s.size(), kCFStringEncodingUTF8, '?', false, nullptr, -1, &used);
    std::string out(size_t(used), '\0');
    Encode(s.data(), s.size(), kCFStringEncodingUTF8, '?', false, reinterpret_cast<UInt8*>(out.data()), used, &used);
    return out;
}

}   // namespace cf

CFTypeRef CFRetain(CFTypeRef cf)
{
    if (cf)
        cf::Obj(cf)->Retain();
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    if (cf)
        cf::Obj(cf)->Release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return cf ? cf::Obj(cf)->RetainCount() : 0; }

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf ? cf::Obj(cf)->Type() : 0; }

CFStringRef CFCopyTypeIDDescription(CFTypeID typeID)
{
    const char* name = "CFType";
    switch (typeID) {
    case cf::kTypeString: name = "CFString"; break;
    case cf::kTypeData: name = "CFData"; break;
    case cf::kTypeNumber: name = "CFNumber"; break;
    case cf::kTypeBoolean: name = "CFBoolean"; break;
    case cf::kTypeArray: name = "CFArray"; break;
    case cf::kTypeDictionary: name = "CFDictionary"; break;
    case cf::kTypeDate: name = "CFDate"; break;
    case cf::kTypeURL: name = "CFURL"; break;
    case cf::kTypeLocale: name = "CFLocale"; break;
    case cf::kTypeDateFormatter: name = "CFDateFormatter"; break;
    case cf::kTypeRunLoop: name = "CFRunLoop"; break;
    case cf::kTypeRunLoopTimer: name = "CFRunLoopTimer"; break;
    case cf::kTypeRunLoopSource: name = "CFRunLoopSource"; break;
    case cf::kTypeBundle: name = "CFBundle"; break;
    case cf::kTypeNull: name = "CFNull"; break;
    case cf::kTypeCharacterSet: name = "CFCharacterSet"; break;
    case cf::kTypeTimeZone: name = "CFTimeZone"; break;
    case cf::kTypeError: name = "CFError"; break;
    case cf::kTypeRunLoopObserver: name = "CFRunLoopObserver"; break;
    default: break;
    }
    return cf::MakeString(cf::Ascii(name));
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    if (cf1 == cf2)
        return true;
    if (!cf1 || !cf2)
        return false;
    const cf::CFObject* a = cf::Obj(cf1);
    const cf::CFObject* b = cf::Obj(cf2);
    return a->Type() == b->Type() && a->Equal(*b);
}

CFHashCode CFHash(CFTypeRef cf) { return cf ? cf::Obj(cf)->Hash() : 0; }

CFStringRef CFCopyDescription(CFTypeRef cf) { return cf::MakeString(cf::DescriptionOf(cf)); }

void CFShow(CFTypeRef obj)
{
    std::string text = cf::Utf16ToUtf8(cf::DescriptionOf(obj));
    fprintf(stderr, "%s\n", text.c_str());
}

CFAllocatorRef CFGetAllocator(CFTypeRef) { return kCFAllocatorDefault; }
