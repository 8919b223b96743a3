#pragma once
// Owning holders of CoreFoundation references: TCFString (never null) and TCFType<T> (may be null).

#include <CoreFoundation/CoreFoundation.h>

#include <utility>

// Tag for the constructors that retain instead of adopting.
enum TCFRetainTag { kTCFRetain };

// The program's constant empty string; never released.
CFStringRef EmptyCFString();

// Holds one reference to a CFString. A null string (a failed creation) becomes the empty string, so Get()
// never returns null. A new reference is adopted; copies retain; destruction releases.
class TCFString {
public:
    constexpr TCFString() noexcept : mString(nullptr) {}
    // Adopts a new reference (null: the empty string).
    explicit TCFString(CFStringRef adopted) noexcept : mString(adopted) {}
    // Retains a string the caller keeps.
    TCFString(CFStringRef retained, TCFRetainTag) noexcept : mString(retained) { CFRetain(mString); }
    // Text in the given encoding; the empty string when it is not valid in it.
    explicit TCFString(const char* text, CFStringEncoding encoding = kCFStringEncodingUTF8);
    TCFString(const TCFString& other) noexcept : mString(other.mString) { CFRetain(mString); }
    TCFString(TCFString&& other) noexcept : mString(std::exchange(other.mString, nullptr)) {}
    ~TCFString() { CFRelease(mString); }

    TCFString& operator=(const TCFString& other) noexcept;
    TCFString& operator=(TCFString&& other) noexcept;

    CFStringRef Get() const noexcept { return mString ? mString : EmptyCFString(); }
    operator CFStringRef() const noexcept { return Get(); }
    // A new reference for a caller that will release it.
    CFStringRef Retain() const noexcept { return static_cast<CFStringRef>(CFRetain(Get())); }
    // Releases the held string and adopts the given new reference.
    void Adopt(CFStringRef adopted) noexcept;
    // Releases the held string and retains the given one.
    void Assign(CFStringRef retained) noexcept;

    CFIndex Length() const noexcept { return CFStringGetLength(Get()); }
    // Identity with the empty string first, then a comparison without options.
    bool IsEmpty() const noexcept;

private:
    CFStringRef mString;   // null stands for EmptyCFString()
};

// The process-wide holder of the empty string.
extern const TCFString kEmptyTCFString;

// Holds one reference of CoreFoundation type T, or null.
template <class T> class TCFType {
public:
    constexpr TCFType() noexcept : mRef(nullptr) {}
    explicit TCFType(T adopted) noexcept : mRef(adopted) {}
    TCFType(T retained, TCFRetainTag) noexcept : mRef(retained)
    {
        if (mRef)
            CFRetain(mRef);
    }
    TCFType(const TCFType& other) noexcept : TCFType(other.mRef, kTCFRetain) {}
    TCFType(TCFType&& other) noexcept : mRef(std::exchange(other.mRef, nullptr)) {}
    ~TCFType() { Reset(); }

    TCFType& operator=(const TCFType& other) noexcept
    {
        if (mRef != other.mRef) {
            T old = mRef;
            mRef = other.mRef;
            if (mRef)
                CFRetain(mRef);
            if (old)
                CFRelease(old);
        }
        return *this;
    }
    TCFType& operator=(TCFType&& other) noexcept
    {
        if (this != &other) {
            Reset();
            mRef = std::exchange(other.mRef, nullptr);
        }
        return *this;
    }

    T Get() const noexcept { return mRef; }
    operator T() const noexcept { return mRef; }
    explicit operator bool() const noexcept { return mRef != nullptr; }
    T Retain() const noexcept { return mRef ? static_cast<T>(CFRetain(mRef)) : nullptr; }
    void Adopt(T adopted) noexcept
    {
        if (adopted && adopted == mRef) {
            CFRelease(adopted);   // one more reference to what we hold: keep just ours
            return;
        }
        Reset();
        mRef = adopted;
    }
    void Assign(T retained) noexcept { *this = TCFType(retained, kTCFRetain); }
    // Gives the reference to the caller, who releases it.
    T Detach() noexcept { return std::exchange(mRef, nullptr); }
    void Reset() noexcept
    {
        if (mRef)
            CFRelease(std::exchange(mRef, nullptr));
    }

private:
    T mRef;
};
