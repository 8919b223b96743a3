/*
 * Holds the boolean, null and number objects. The two booleans and null are static objects
 * exported as constants, while numbers are allocated by CFNumberCreate. A number widens its input
 * to a 64-bit integer or a double, with mFloat telling which, and remembers the type it was
 * created with. CFNumberGetValue narrows the value to the requested type and reports whether it
 * survived exactly; both functions rely on Describe for size and kind. Equality goes through
 * CFNumberCompare, which lets integers and floats match, so Hash has to agree across the two.
 */
#include "CFInternal.h"

#include <CoreFoundation/CFNumber.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

struct __CFBoolean : cf::CFObject {
    explicit constexpr __CFBoolean(bool v) : CFObject(cf::kTypeBoolean, true), mValue(v) {}
    std::u16string Description() const override { return mValue ? u"true" : u"false"; }
    bool mValue;
};

struct __CFNull : cf::CFObject {
    constexpr __CFNull() : CFObject(cf::kTypeNull, true) {}
    std::u16string Description() const override { return u"<null>"; }
};

struct __CFNumber : cf::CFObject {
    __CFNumber() : CFObject(cf::kTypeNumber) {}
    bool Equal(const CFObject& o) const override
    {
        return CFNumberCompare(this, static_cast<const __CFNumber*>(&o), nullptr) == kCFCompareEqualTo;
    }
    // Equal treats 5 and 5.0 as the same, so they must hash alike. A whole double is hashed as its
    // integer, here 5, and 2.5 goes through the double hash.
    CFHashCode Hash() const override
    {
        if (!mFloat)
            return CFHashCode(mInt);
        double i;
        // The bound lies just under 2^63, about 9.223e18, so the cast to int64_t stays defined.
        // Infinity has no fraction but fails the bound, and NaN fails both tests.
        return std::modf(mDouble, &i) == 0 && std::fabs(mDouble) < 9.2e18 ? CFHashCode(int64_t(mDouble))
                                                                          : CFHashCode(std::hash<double>()(mDouble));
    }
    std::u16string Description() const override
    {
        char text[64];
        // Seventeen significant digits are enough to read back the same double, at the price of
        // output like 0.10000000000000001 for 0.1.
        if (mFloat)
            snprintf(text, sizeof text, "%.17g", mDouble);
        else
            snprintf(text, sizeof text, "%lld", static_cast<long long>(mInt));
        return cf::Ascii(text);
    }
    CFNumberType mType = kCFNumberSInt32Type;
    // Selects the field that holds the value: mDouble if true, mInt if not. The other one stays 0.
    bool mFloat = false;
    int64_t mInt = 0;
    double mDouble = 0;
};

namespace {
// constinit makes these ready before any dynamic initialiser runs, so static objects elsewhere can
// already use the constants.
constinit __CFBoolean sTrue{true};
constinit __CFBoolean sFalse{false};
constinit __CFNull sNull;

const __CFNumber* Num(CFNumberRef n) { return cf::As<__CFNumber>(n, cf::kTypeNumber); }

// Size in bytes and whether the type is floating, with platform types resolved.
bool Describe(CFNumberType t, size_t& size, bool& isFloat)
{
    // On an unknown type the function returns false with size not written, so callers must test
    // the result before using it.
    isFloat = false;
    switch (t) {
    case kCFNumberSInt8Type: case kCFNumberCharType: size = 1; return true;
    case kCFNumberSInt16Type: case kCFNumberShortType: size = 2; return true;
    case kCFNumberSInt32Type: case kCFNumberIntType: size = 4; return true;
    case kCFNumberSInt64Type: case kCFNumberLongType: case kCFNumberLongLongType: case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: size = 8; return true;
    case kCFNumberFloat32Type: case kCFNumberFloatType: size = 4; isFloat = true; return true;
    case kCFNumberFloat64Type: case kCFNumberDoubleType: case kCFNumberCGFloatType: size = 8; isFloat = true; return true;
    default: return false;
    }
}

// Stores the low bits even when the value does not fit, and returns whether it did. 300 as int8_t
// stores 44 (300 - 256) and returns false.
template <class T> bool StoreInt(int64_t v, void* out)
{
    T t = T(v);
    memcpy(out, &t, sizeof t);
    return int64_t(t) == v;
}

// Returns true only if the double is a whole number within range; something is stored either way.
// For int8_t, 300.7 stores 127 and 2.9 stores 2, both returning false. NaN and infinity store 0.
template <class T> bool StoreIntFromDouble(double d, void* out)
{
    const double lo = double(std::numeric_limits<T>::min());
    // The largest int64_t has no exact double and would round up to 2^63. Comparing with the power
    // of two by >= keeps the cast below within range.
    const double hi = std::ldexp(1.0, int(sizeof(T) * 8 - 1));   // one past the largest value
    T t = 0;
    bool exact = false;
    if (std::isfinite(d)) {
        // Out-of-range values saturate; in range the fraction is cut toward zero.
        t = d < lo ? std::numeric_limits<T>::min() : d >= hi ? std::numeric_limits<T>::max() : T(d);
        exact = d >= lo && d < hi && double(t) == d;
    }
    memcpy(out, &t, sizeof t);
    return exact;
}
}   // namespace

const CFBooleanRef kCFBooleanTrue = &sTrue;
const CFBooleanRef kCFBooleanFalse = &sFalse;
const CFNullRef kCFNull = &sNull;

CFTypeID CFBooleanGetTypeID(void) { return cf::kTypeBoolean; }
Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean && boolean->Type() == cf::kTypeBoolean && boolean->mValue; }
CFTypeID CFNullGetTypeID(void) { return cf::kTypeNull; }

CFTypeID CFNumberGetTypeID(void) { return cf::kTypeNumber; }

// Copies the value with memcpy, so valuePtr needs no particular alignment. Small integers are read
// in their own signed type first, which extends the sign: the byte 0xFF becomes -1.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    size_t size;
    bool isFloat;
    if (!valuePtr || !Describe(theType, size, isFloat))
        return nullptr;
    __CFNumber* n = new __CFNumber;
    n->mType = theType;
    n->mFloat = isFloat;
    if (isFloat) {
        if (size == 4) {
            float f;
            memcpy(&f, valuePtr, 4);
            n->mDouble = f;
        } else {
            memcpy(&n->mDouble, valuePtr, 8);
        }
    } else {
        switch (size) {
        case 1: { int8_t v; memcpy(&v, valuePtr, 1); n->mInt = v; break; }
        case 2: { int16_t v; memcpy(&v, valuePtr, 2); n->mInt = v; break; }
        case 4: { int32_t v; memcpy(&v, valuePtr, 4); n->mInt = v; break; }
        default: memcpy(&n->mInt, valuePtr, 8); break;
        }
    }
    return n;
}

CFNumberType CFNumberGetType(CFNumberRef number)
{
    const __CFNumber* n = Num(number);
    return n ? n->mType : 0;
}

// Gives the size of the type named at creation, not of the 64-bit storage: 1 for an 8-bit number.
CFIndex CFNumberGetByteSize(CFNumberRef number)
{
    size_t size = 0;
    bool isFloat;
    const __CFNumber* n = Num(number);
    return n && Describe(n->mType, size, isFloat) ? CFIndex(size) : 0;
}

Boolean CFNumberIsFloatType(CFNumberRef number)
{
    const __CFNumber* n = Num(number);
    return n && n->mFloat;
}

// False does not always mean that nothing was written. With a bad number, pointer or type the
// buffer is untouched; after a lossy conversion it holds the nearest result the conversion gives.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    const __CFNumber* n = Num(number);
    size_t size;
    bool isFloat;
    if (!n || !valuePtr || !Describe(theType, size, isFloat))
        return false;
    if (isFloat) {
        double d = n->mFloat ? n->mDouble : double(n->mInt);
        // Doubles hold integers exactly only up to 2^53. 9007199254740993 becomes
        // 9007199254740992, differs on the way back, and is reported as inexact.
        bool exact = n->mFloat || int64_t(d) == n->mInt;
        if (size == 4) {
            float f = float(d);
            memcpy(valuePtr, &f, 4);
            // NaN never equals itself, so it needs its own test to count as exact.
            return exact && (std::isnan(d) || double(f) == d);
        }
        memcpy(valuePtr, &d, 8);
        return exact;
    }
    if (n->mFloat) {
        switch (size) {
        case 1: return StoreIntFromDouble<int8_t>(n->mDouble, valuePtr);
        case 2: return StoreIntFromDouble<int16_t>(n->mDouble, valuePtr);
        case 4: return StoreIntFromDouble<int32_t>(n->mDouble, valuePtr);
        default: return StoreIntFromDouble<int64_t>(n->mDouble, valuePtr);
        }
    }
    switch (size) {
    case 1: return StoreInt<int8_t>(n->mInt, valuePtr);
    case 2: return StoreInt<int16_t>(n->mInt, valuePtr);
    case 4: return StoreInt<int32_t>(n->mInt, valuePtr);
    default: return StoreInt<int64_t>(n->mInt, valuePtr);
    }
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void*)
{
    const __CFNumber* a = Num(number);
    const __CFNumber* b = Num(otherNumber);
    if (!a || !b)
        return kCFCompareEqualTo;
    // Two integers are compared as integers, because large neighbours would become equal as
    // doubles.
    if (!a->mFloat && !b->mFloat)
        return a->mInt < b->mInt ? kCFCompareLessThan : a->mInt > b->mInt ? kCFCompareGreaterThan : kCFCompareEqualTo;
    // Mixed pairs meet in long double, which is never narrower than double. Where it has a 64-bit
    // mantissa, as on x86, every int64_t converts exactly.
    long double x = a->mFloat ? (long double)a->mDouble : (long double)a->mInt;
    long double y = b->mFloat ? (long double)b->mDouble : (long double)b->mInt;
    return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
