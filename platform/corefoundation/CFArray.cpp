/*
 * Implements CFArray as a vector of untyped pointers, together with the string functions that
 * split, join and search by way of arrays. Each array carries its own copy of the callbacks that
 * retain, release, describe and compare its values. Functions that take an array first resolve the
 * reference, then check the index or range; a failed check changes nothing and yields null, zero
 * or kCFNotFound where there is a result. Values enter through Keep and leave through Drop, which
 * keeps the retain and release calls in balance.
 */
#include "CFInternal.h"

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFData.h>

#include <LiveObjectRegistry.h>
#include <LowArena.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
const void* RetainValue(CFAllocatorRef, const void* v) { return CFRetain(v); }
void ReleaseValue(CFAllocatorRef, const void* v) { CFRelease(v); }
CFStringRef DescribeValue(const void* v) { return CFCopyDescription(v); }
Boolean EqualValues(const void* a, const void* b) { return CFEqual(a, b); }
}   // namespace

// With these callbacks an array owns a reference to each value, so the values must be CF objects.
// The leading 0 is the structure's version.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainValue, ReleaseValue, DescribeValue, EqualValues};

// Arrays are handed to peers by their address in 32 bits: they live in the low arena and are looked up
// in their registry before a peer's value is used.
struct __CFArray : cf::CFObject, CLowArenaObject {
    // Null callbacks become a table of null pointers: values are then stored without retaining,
    // compared by address and described as addresses.
    __CFArray(const CFArrayCallBacks* callBacks, bool isMutable)
        : CFObject(cf::kTypeArray), mCallBacks(callBacks ? *callBacks : CFArrayCallBacks{}), mMutable(isMutable)
    {
        TLiveObjectRegistry<__CFArray>::Add(this);
    }
    ~__CFArray() override
    {
        // The array leaves the registry before its values are released, so a lookup made from a
        // release callback no longer finds it.
        TLiveObjectRegistry<__CFArray>::Remove(this);
        for (const void* v : mValues)
            Drop(v);
    }
    // The result must be stored in place of v, because a retain callback may return a different
    // pointer.
    const void* Keep(const void* v) const { return mCallBacks.retain ? mCallBacks.retain(nullptr, v) : v; }
    void Drop(const void* v) const
    {
        if (mCallBacks.release)
            mCallBacks.release(nullptr, v);
    }
    bool Same(const void* a, const void* b) const { return mCallBacks.equal ? mCallBacks.equal(a, b) : a == b; }
    // The cast does not check the type, so o must already be known to be an array. Elements are
    // compared in order with this array's callback, not the other's.
    bool Equal(const CFObject& o) const override
    {
        const __CFArray& other = static_cast<const __CFArray&>(o);
        if (mValues.size() != other.mValues.size())
            return false;
        for (size_t i = 0; i < mValues.size(); ++i)
            if (!Same(mValues[i], other.mValues[i]))
                return false;
        return true;
    }
    // Equal arrays have equal counts, so the count alone is a valid hash. It changes when a
    // mutable array grows or shrinks.
    CFHashCode Hash() const override { return CFHashCode(mValues.size()); }
    std::u16string Description() const override
    {
        std::u16string out = u"(\n";
        for (size_t i = 0; i < mValues.size(); ++i) {
            std::u16string item;
            if (mCallBacks.copyDescription) {
                CFStringRef d = mCallBacks.copyDescription(mValues[i]);
                item = cf::Text(d);
                // The callback hands over its own reference to the string, which ends here once
                // the text has been copied into item.
                CFRelease(d);
            } else {
                char text[32];
                snprintf(text, sizeof text, "%p", mValues[i]);
                item = cf::Ascii(text);
            }
            out += u"    " + cf::Indent(item) + (i + 1 < mValues.size() ? u",\n" : u"\n");
        }
        return out + u")";
    }
    // Held by value, so the caller's table need not outlive the creating call.
    CFArrayCallBacks mCallBacks;
    bool mMutable;
    // Holds what Keep returned. A value that appears twice was kept twice and is dropped twice.
    std::vector<const void*> mValues;
};

namespace {
const __CFArray* Arr(CFArrayRef a) { return cf::As<__CFArray>(a, cf::kTypeArray); }
// Null, another type or an immutable array all give null, which turns the changing functions into
// no-ops.
__CFArray* MutArr(CFMutableArrayRef a) { return a && a->Type() == cf::kTypeArray && a->mMutable ? a : nullptr; }
bool InRange(const __CFArray* a, CFRange r)
{
    // The length is compared with what remains after location, since adding the two could
    // overflow. With 5 values, {3, 2} and the empty {5, 0} pass, while {4, 2} fails because only 1
    // remains. A null array fails too, so callers need no separate test.
    return a && r.location >= 0 && r.length >= 0 && r.location <= CFIndex(a->mValues.size()) &&
           r.length <= CFIndex(a->mValues.size()) - r.location;
}
}   // namespace

CFTypeID CFArrayGetTypeID(void) { return cf::kTypeArray; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks)
{
    __CFArray* a = new __CFArray(callBacks, false);
    // Null values or a count of zero or less give an empty array.
    for (CFIndex i = 0; values && i < numValues; ++i)
        a->mValues.push_back(a->Keep(values[i]));
    return a;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef theArray)
{
    const __CFArray* src = Arr(theArray);
    if (!src)
        return nullptr;
    // The copy is a new object that takes over the source's callbacks and keeps every value again,
    // so either array can go first.
    __CFArray* a = new __CFArray(&src->mCallBacks, false);
    for (const void* v : src->mValues)
        a->mValues.push_back(a->Keep(v));
    return a;
}

// The capacity argument is ignored; the vector grows as needed.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks)
{
    return new __CFArray(callBacks, true);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef theArray)
{
    const __CFArray* src = Arr(theArray);
    // A null source gives an empty array with the CF callbacks, whereas CFArrayCreateCopy returns
    // null.
    __CFArray* a = new __CFArray(src ? &src->mCallBacks : &kCFTypeArrayCallBacks, true);
    if (src)
        for (const void* v : src->mValues)
            a->mValues.push_back(a->Keep(v));
    return a;
}

CFIndex CFArrayGetCount(CFArrayRef theArray)
{
    const __CFArray* a = Arr(theArray);
    return a ? CFIndex(a->mValues.size()) : 0;
}

CFIndex CFArrayGetCountOfValue(CFArrayRef theArray, CFRange range, const void* value)
{
    const __CFArray* a = Arr(theArray);
    if (!InRange(a, range))
        return 0;
    CFIndex n = 0;
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        n += a->Same(a->mValues[size_t(i)], value);
    return n;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void* value)
{
    return CFArrayGetFirstIndexOfValue(theArray, range, value) != kCFNotFound;
}

// The pointer is returned without a retain, so the caller must retain it to hold it longer than
// the array does.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx)
{
    const __CFArray* a = Arr(theArray);
    return a && idx >= 0 && size_t(idx) < a->mValues.size() ? a->mValues[size_t(idx)] : nullptr;
}

// The caller's buffer needs room for range.length pointers, which are copied without being
// retained.
void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void** values)
{
    const __CFArray* a = Arr(theArray);
    if (InRange(a, range) && values)
        std::copy_n(a->mValues.begin() + range.location, range.length, values);
}

void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier, void* context)
{
    const __CFArray* a = Arr(theArray);
    if (!InRange(a, range) || !applier)
        return;
    // The applier may change the array, which would invalidate iterators into it, so the loop runs
    // over a copy of the pointers.
    std::vector<const void*> values(a->mValues.begin() + range.location,
                                    a->mValues.begin() + range.location + range.length);
    for (const void* v : values)
        applier(v, context);
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void* value)
{
    const __CFArray* a = Arr(theArray);
    if (!InRange(a, range))
        return kCFNotFound;
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        if (a->Same(a->mValues[size_t(i)], value))
            return i;
    return kCFNotFound;
}

CFIndex CFArrayGetLastIndexOfValue(CFArrayRef theArray, CFRange range, const void* value)
{
    const __CFArray* a = Arr(theArray);
    if (!InRange(a, range))
        return kCFNotFound;
    // The index is signed, so a search from location 0 can step down to -1 and end. An empty range
    // starts below location and ends at once.
    for (CFIndex i = range.location + range.length - 1; i >= range.location; --i)
        if (a->Same(a->mValues[size_t(i)], value))
            return i;
    return kCFNotFound;
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value)
{
    if (__CFArray* a = MutArr(theArray))
        a->mValues.push_back(a->Keep(value));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value)
{
    __CFArray* a = MutArr(theArray);
    // An index equal to the count is allowed and appends.
    if (a && idx >= 0 && size_t(idx) <= a->mValues.size())
        a->mValues.insert(a->mValues.begin() + idx, a->Keep(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value)
{
    __CFArray* a = MutArr(theArray);
    if (!a || idx < 0 || size_t(idx) > a->mValues.size())
        return;
    // The new value is kept before the old one is dropped; otherwise storing a value over itself
    // could free it in between.
    const void* kept = a->Keep(value);
    if (size_t(idx) == a->mValues.size()) {
        a->mValues.push_back(kept);
        return;
    }
    const void* old = a->mValues[size_t(idx)];
    // The slot already holds the new value when Drop runs, so a release callback never meets the
    // old pointer there.
    a->mValues[size_t(idx)] = kept;
    a->Drop(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx)
{
    __CFArray* a = MutArr(theArray);
    if (!a || idx < 0 || size_t(idx) >= a->mValues.size())
        return;
    const void* old = a->mValues[size_t(idx)];
    a->mValues.erase(a->mValues.begin() + idx);
    a->Drop(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray)
{
    __CFArray* a = MutArr(theArray);
    if (!a)
        return;
    std::vector<const void*> old;
    // After the swap the array is already empty when the release callbacks run.
    old.swap(a->mValues);
    for (const void* v : old)
        a->Drop(v);
}

void CFArrayReplaceValues(CFMutableArrayRef theArray, CFRange range, const void** newValues, CFIndex newCount)
{
    __CFArray* a = MutArr(theArray);
    if (!InRange(a, range) || newCount < 0)
        return;
    std::vector<const void*> kept;
    // Keeping the new values first protects objects that also stand in the replaced range. Null
    // newValues inserts nothing, so the call only deletes.
    for (CFIndex i = 0; newValues && i < newCount; ++i)
        kept.push_back(a->Keep(newValues[i]));
    // Replacing {1, 2} in [a, b, c, d] with [x] saves b and c here, leaves [a, x, d], and then
    // drops b and c.
    std::vector<const void*> old(a->mValues.begin() + range.location, a->mValues.begin() + range.location + range.length);
    a->mValues.erase(a->mValues.begin() + range.location, a->mValues.begin() + range.location + range.length);
    a->mValues.insert(a->mValues.begin() + range.location, kept.begin(), kept.end());
    for (const void* v : old)
        a->Drop(v);
}

void CFArrayExchangeValuesAtIndices(CFMutableArrayRef theArray, CFIndex idx1, CFIndex idx2)
{
    __CFArray* a = MutArr(theArray);
    CFIndex n = a ? CFIndex(a->mValues.size()) : 0;
    // The two values only trade places, so nothing is kept or dropped.
    if (a && idx1 >= 0 && idx2 >= 0 && idx1 < n && idx2 < n)
        std::swap(a->mValues[size_t(idx1)], a->mValues[size_t(idx2)]);
}

void CFArraySortValues(CFMutableArrayRef theArray, CFRange range, CFComparatorFunction comparator, void* context)
{
    __CFArray* a = MutArr(theArray);
    if (!InRange(a, range) || !comparator)
        return;
    // Values that compare equal keep their order. The comparator must order values consistently,
    // returning a negative number when the first belongs before the second.
    std::stable_sort(a->mValues.begin() + range.location, a->mValues.begin() + range.location + range.length,
                     [&](const void* x, const void* y) { return comparator(x, y, context) < 0; });
}

void CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray, CFRange otherRange)
{
    __CFArray* a = MutArr(theArray);
    const __CFArray* b = Arr(otherArray);
    if (!a || !InRange(b, otherRange))
        return;
    // The two arrays may be the same one, and push_back could then move the storage being read, so
    // the pointers are copied first.
    std::vector<const void*> values(b->mValues.begin() + otherRange.location,
                                    b->mValues.begin() + otherRange.location + otherRange.length);
    for (const void* v : values)
        a->mValues.push_back(a->Keep(v));
}

// String functions that produce or take arrays.

CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef, CFStringRef theString, CFStringRef separatorString)
{
    const std::u16string& t = cf::Text(theString);
    const std::u16string& sep = cf::Text(separatorString);
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    size_t at = 0;
    while (true) {
        // An empty separator would match at the same place forever, so it is treated as not found
        // and the whole text becomes one piece.
        size_t next = sep.empty() ? std::u16string::npos : t.find(sep, at);
        CFStringRef piece = cf::MakeString(t.substr(at, next == std::u16string::npos ? std::u16string::npos : next - at));
        CFArrayAppendValue(a, piece);
        // The array has retained the piece, so the local reference is given up.
        CFRelease(piece);
        if (next == std::u16string::npos)
            break;
        // Adjacent separators give empty pieces: "a,,b" split at "," yields "a", "" and "b". A
        // separator at the very end leaves at equal to the length, which adds a last empty piece.
        at = next + sep.size();
    }
    return a;
}

CFStringRef CFStringCreateByCombiningStrings(CFAllocatorRef, CFArrayRef theArray, CFStringRef separatorString)
{
    std::u16string out;
    // The separator goes before every element but the first, and an empty array gives an empty
    // string. The elements must be strings, as the cast does not check them.
    for (CFIndex i = 0; i < CFArrayGetCount(theArray); ++i) {
        if (i)
            out += cf::Text(separatorString);
        out += cf::Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(theArray, i)));
    }
    return cf::MakeString(std::move(out));
}

CFArrayRef CFStringCreateArrayWithFindResults(CFAllocatorRef, CFStringRef theString, CFStringRef stringToFind,
                                              CFRange rangeToSearch, CFStringCompareFlags compareOptions)
{
    std::vector<CFRange> hits;
    CFRange window = rangeToSearch, r;
    // The backwards flag is masked out because the window only moves forward; a hit taken from the
    // end would skip the earlier ones.
    while (window.length > 0 && cf::FindIn(cf::Text(theString), cf::Text(stringToFind), window,
                                           compareOptions & ~CFStringCompareFlags(kCFCompareBackwards), &r)) {
        hits.push_back(r);
        CFIndex end = window.location + window.length;
        // The window restarts just past the hit, so hits never overlap. A hit {2, 3} in the window
        // {0, 10} leaves {5, 5}.
        window.location = r.location + r.length;
        window.length = end - window.location;
    }
    // No hits gives null, not an empty array, so callers must test the result.
    if (hits.empty())
        return nullptr;
    // Ranges travel as CFData records of one CFRange each.
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const CFRange& h : hits) {
        CFTypeRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&h), sizeof h);
        CFArrayAppendValue(a, d);
        CFRelease(d);
    }
    return a;
}

// An array is in the registry from its constructor until its destructor starts.
CFArrayRef CFArrayFindLive(uint64_t address) { return TLiveObjectRegistry<__CFArray>::Find(address); }
