/*
 * Implements the CFData calls on a byte vector held by a reference-counted object, plus the
 * conversions between strings and encoded bytes. Readers go through Data, which turns a null or
 * wrongly typed reference into null, and writers through MutData, which also refuses immutable
 * objects. A refused call returns zero or null, or does nothing. Ranges from callers pass through
 * Clamp before they reach the vector.
 */
#include "CFInternal.h"

#include <CoreFoundation/CFData.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

struct __CFData : cf::CFObject {
    __CFData(std::vector<UInt8> bytes, bool isMutable)
        : CFObject(cf::kTypeData), mBytes(std::move(bytes)), mMutable(isMutable)
    {
    }
    // The cast is unchecked, so the caller must have made sure that both objects have the same
    // type.
    bool Equal(const CFObject& o) const override { return mBytes == static_cast<const __CFData&>(o).mBytes; }
    CFHashCode Hash() const override
    {
        // Folds in each byte by xor, then multiplies, with unsigned wrap-around, so the order of
        // bytes matters. The result depends on the contents alone: equal data hash alike, and
        // editing mutable data changes its hash.
        uint64_t h = 1469598103934665603ULL;
        for (UInt8 b : mBytes)
            h = (h ^ b) * 1099511628211ULL;
        return CFHashCode(h);
    }
    std::u16string Description() const override
    {
        // Two hex digits a byte with a space before every fourth byte but the first: 01 02 03 04
        // ff gives <01020304 ff>, and empty data gives <>.
        static const char kHex[] = "0123456789abcdef";
        std::u16string out = u"<";
        for (size_t i = 0; i < mBytes.size(); ++i) {
            if (i && i % 4 == 0)
                out.push_back(u' ');
            out.push_back(char16_t(kHex[mBytes[i] >> 4]));
            out.push_back(char16_t(kHex[mBytes[i] & 15]));
        }
        out.push_back(u'>');
        return out;
    }
    std::vector<UInt8> mBytes;
    bool mMutable;
};

namespace {
const __CFData* Data(CFDataRef d) { return cf::As<__CFData>(d, cf::kTypeData); }
// Null for immutable data too, which makes every editing call below a silent no-op on it.
__CFData* MutData(CFMutableDataRef d) { return d && d->Type() == cf::kTypeData && d->mMutable ? d : nullptr; }
// Forces the range inside the bytes. With 10 bytes, {8, 5} becomes {8, 2} and {20, 5} becomes {10,
// 0}. A negative location moves to 0 without shortening the length.
void Clamp(const std::vector<UInt8>& b, CFRange& r)
{
    CFIndex n = CFIndex(b.size());
    r.location = std::clamp<CFIndex>(r.location, 0, n);
    r.length = std::clamp<CFIndex>(r.length, 0, n - r.location);
}
}   // namespace

CFTypeID CFDataGetTypeID(void) { return cf::kTypeData; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    // A null pointer is accepted only with length 0, which gives empty data.
    if (length < 0 || (!bytes && length > 0))
        return nullptr;
    return new __CFData(std::vector<UInt8>(bytes, bytes + length), false);
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator)
{
    // The bytes are copied at once, so the result never refers to the caller's buffer. Unless the
    // deallocator is kCFAllocatorNull, the buffer is then released with free, and the caller must
    // not touch it afterwards.
    CFDataRef d = CFDataCreate(allocator, bytes, length);
    if (bytesDeallocator != kCFAllocatorNull)
        free(const_cast<UInt8*>(bytes));
    return d;
}

CFDataRef CFDataCreateCopy(CFAllocatorRef, CFDataRef theData)
{
    const __CFData* d = Data(theData);
    if (!d)
        return nullptr;
    // Immutable bytes cannot change, so another reference serves as the copy; only mutable data
    // needs a real one.
    if (!d->mMutable)
        return static_cast<CFDataRef>(CFRetain(d));
    return new __CFData(d->mBytes, false);
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex) { return new __CFData({}, true); }

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef theData)
{
    // Anything that is not data yields an empty mutable object here, where CFDataCreateCopy
    // returns null.
    const __CFData* d = Data(theData);
    return new __CFData(d ? d->mBytes : std::vector<UInt8>(), true);
}

CFIndex CFDataGetLength(CFDataRef theData)
{
    const __CFData* d = Data(theData);
    return d ? CFIndex(d->mBytes.size()) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef theData)
{
    const __CFData* d = Data(theData);
    return d ? d->mBytes.data() : nullptr;
}

// The pointer goes straight into the vector, so a later call that changes the length can leave it
// dangling.
UInt8* CFDataGetMutableBytePtr(CFMutableDataRef theData)
{
    __CFData* d = MutData(theData);
    return d ? d->mBytes.data() : nullptr;
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer)
{
    const __CFData* d = Data(theData);
    if (!d || !buffer)
        return;
    // Only the clamped part is written. The rest of the buffer stays as it was, and the caller is
    // not told how much was copied.
    Clamp(d->mBytes, range);
    std::copy_n(d->mBytes.data() + range.location, range.length, buffer);
}

void CFDataSetLength(CFMutableDataRef theData, CFIndex length)
{
    // Growing fills the new bytes with zero; a negative length is ignored.
    if (__CFData* d = MutData(theData); d && length >= 0)
        d->mBytes.resize(size_t(length), 0);
}

void CFDataIncreaseLength(CFMutableDataRef theData, CFIndex extraLength)
{
    if (__CFData* d = MutData(theData); d && extraLength > 0)
        d->mBytes.resize(d->mBytes.size() + size_t(extraLength), 0);
}

void CFDataAppendBytes(CFMutableDataRef theData, const UInt8* bytes, CFIndex length)
{
    if (__CFData* d = MutData(theData); d && bytes && length > 0) {
        std::vector<UInt8> copy(bytes, bytes + length);   // the bytes may be our own
        d->mBytes.insert(d->mBytes.end(), copy.begin(), copy.end());
    }
}

void CFDataReplaceBytes(CFMutableDataRef theData, CFRange range, const UInt8* newBytes, CFIndex newLength)
{
    __CFData* d = MutData(theData);
    if (!d || newLength < 0 || (!newBytes && newLength > 0))
        return;
    Clamp(d->mBytes, range);
    // Copied before the erase because newBytes may point into this same object. Replacing {2, 3}
    // of "abcdef" with "XY" erases "cde", then inserts at 2 to give "abXYf". A location past the
    // end is clamped to it, which turns the call into an append.
    std::vector<UInt8> copy(newBytes, newBytes + newLength);
    d->mBytes.erase(d->mBytes.begin() + range.location, d->mBytes.begin() + range.location + range.length);
    d->mBytes.insert(d->mBytes.begin() + range.location, copy.begin(), copy.end());
}

void CFDataDeleteBytes(CFMutableDataRef theData, CFRange range)
{
    CFDataReplaceBytes(theData, range, nullptr, 0);
}

// String external representations live here, beside the bytes they produce.

CFStringRef CFStringCreateFromExternalRepresentation(CFAllocatorRef alloc, CFDataRef data, CFStringEncoding encoding)
{
    return CFStringCreateWithBytes(alloc, CFDataGetBytePtr(data), CFDataGetLength(data), encoding, true);
}

CFDataRef CFStringCreateExternalRepresentation(CFAllocatorRef, CFStringRef theString, CFStringEncoding encoding,
                                               UInt8 lossByte)
{
    const std::u16string& t = cf::Text(theString);
    CFIndex used = 0;
    // The first pass has no buffer and only measures. It stops early at a unit the encoding cannot
    // express when lossByte is 0, and the whole conversion then fails with null. The second pass
    // repeats the same arguments so that its output fits the measured size exactly.
    size_t done = cf::Encode(t.data(), t.size(), encoding, lossByte, true, nullptr, -1, &used);
    if (done != t.size())
        return nullptr;
    std::vector<UInt8> bytes(static_cast<size_t>(used));
    cf::Encode(t.data(), t.size(), encoding, lossByte, true, bytes.data(), used, &used);
    return new __CFData(std::move(bytes), false);
}
