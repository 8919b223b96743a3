#pragma once
// The object model behind the opaque CoreFoundation references: every object derives from CFObject,
// whose reference count is atomic. Constants are immortal: retain and release leave them alone.

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

#include <atomic>
#include <string>

namespace cf {

enum TypeID : CFTypeID {
    kTypeString = 7,
    kTypeData = 20,
    kTypeNumber = 22,
    kTypeBoolean = 21,
    kTypeArray = 19,
    kTypeDictionary = 18,
    kTypeDate = 42,
    kTypeURL = 29,
    kTypeLocale = 43,
    kTypeDateFormatter = 45,
    kTypeRunLoop = 44,
    kTypeRunLoopTimer = 47,
    kTypeRunLoopSource = 46,
    kTypeBundle = 31,
    kTypeNull = 16,
    kTypeCharacterSet = 25,
    kTypeTimeZone = 41,
    kTypeRunLoopObserver = 48,
    kTypePreferences = 49,
    kTypeError = 50,
};

class CFObject {
public:
    explicit constexpr CFObject(CFTypeID type, bool immortal = false) : mType(type), mImmortal(immortal) {}
    virtual ~CFObject() = default;
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;

    virtual bool Equal(const CFObject& other) const { return this == &other; }
    virtual CFHashCode Hash() const { return CFHashCode(reinterpret_cast<uintptr_t>(this) >> 4); }
    // Text that %@ and CFShow print.
    virtual std::u16string Description() const;

    CFTypeID Type() const { return mType; }
    void Retain() const;
    void Release() const;
    CFIndex RetainCount() const;
    void MakeImmortal() { mImmortal = true; }

private:
    CFTypeID mType;
    bool mImmortal = false;
    mutable std::atomic<int32_t> mCount{1};
};

inline const CFObject* Obj(CFTypeRef cf) { return static_cast<const CFObject*>(cf); }
inline CFObject* MutObj(CFTypeRef cf) { return const_cast<CFObject*>(static_cast<const CFObject*>(cf)); }

// Checked down-cast: null when cf is null or of another type.
template <class T> const T* As(CFTypeRef cf, CFTypeID type)
{
    return cf && Obj(cf)->Type() == type ? static_cast<const T*>(Obj(cf)) : nullptr;
}

std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);
std::u16string Ascii(const char* s);
// The description of any object (a string's text).
std::u16string DescriptionOf(CFTypeRef cf);
// Indents every line after the first by four spaces (nested container descriptions).
std::u16string Indent(const std::u16string& text);

// Encoding conversion (CFStringEncoding.cpp).
// Decodes bytes; false when they are not valid text in the encoding.
bool Decode(const UInt8* bytes, size_t length, CFStringEncoding encoding, bool externalRepresentation,
            std::u16string& out);
// Encodes units [begin, end) into at most maxBytes bytes (no limit when buffer is null and maxBytes < 0).
// Stops at the first unit without a form when lossByte is 0. Returns the units consumed; *usedBytes the bytes.
size_t Encode(const char16_t* units, size_t count, CFStringEncoding encoding, UInt8 lossByte, bool externalRepresentation,
              UInt8* buffer, CFIndex maxBytes, CFIndex* usedBytes);
bool EncodingAvailable(CFStringEncoding encoding);
CFIndex MaxBytesPerUnit(CFStringEncoding encoding);
const char* EncodingName(CFStringEncoding encoding);
// Finds what in the range of text (CFStringFindWithOptions).
bool FindIn(const std::u16string& text, const std::u16string& what, CFRange range, CFStringCompareFlags options,
            CFRange* result);
// The identifier of the running application: the main bundle's, else the executable's name.
std::u16string CurrentApplicationID();
// printf-style formatting with %@.
std::u16string Format(const std::u16string& format, va_list args);

// Holder of a string constant, made before any static initialiser of default priority runs, so that other
// libraries' static objects can use the constants.
struct ConstantString {
    explicit ConstantString(const char* text) : ref(__CFStringMakeConstantString(text)) {}
    CFStringRef ref;
};

}   // namespace cf

// Defines the constant `name` (declared `extern const CFStringRef& name`) with the text.
#define CF_CONSTANT_STRING(name, text)                                                       \
    __attribute__((init_priority(200))) static cf::ConstantString name##Holder(text);        \
    const CFStringRef& name = name##Holder.ref

struct __CFString : cf::CFObject {
    explicit __CFString(std::u16string text, bool isMutable = false)
        : CFObject(cf::kTypeString), mText(std::move(text)), mMutable(isMutable) {}
    bool Equal(const CFObject& other) const override;
    CFHashCode Hash() const override;
    std::u16string Description() const override { return mText; }

    std::u16string mText;
    bool mMutable;
};

namespace cf {
inline const __CFString* Str(CFTypeRef s) { return As<__CFString>(s, kTypeString); }
inline const std::u16string& Text(CFStringRef s)
{
    static const std::u16string kNone;
    const __CFString* p = Str(s);
    return p ? p->mText : kNone;
}
inline CFStringRef MakeString(std::u16string text) { return new __CFString(std::move(text)); }
inline CFStringRef MakeString(const char* utf8) { return new __CFString(Utf8ToUtf16(utf8)); }
}   // namespace cf
