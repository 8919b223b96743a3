/*
 * Implements CFDictionary as a list of key and value pairs in insertion order, with a hash index
 * from each key to its place in the list. Retaining, releasing, comparing and hashing go through
 * the callbacks given at creation; without them, keys and values are plain pointers compared by
 * identity. All changes pass through Set, Remove and Clear, which keep list and index in step. The
 * public functions check the reference first and ignore edits to an immutable dictionary.
 */
#include "CFInternal.h"

#include <CoreFoundation/CFDictionary.h>

#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {
const void* RetainValue(CFAllocatorRef, const void* v) { return CFRetain(v); }
void ReleaseValue(CFAllocatorRef, const void* v) { CFRelease(v); }
CFStringRef DescribeValue(const void* v) { return CFCopyDescription(v); }
Boolean EqualValues(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode HashValue(const void* v) { return CFHash(v); }
// A string key is copied so that later edits to a mutable original cannot change the hash under
// which it is filed. Keys of other types are only retained.
const void* CopyString(CFAllocatorRef, const void* v)
{
    return CFGetTypeID(v) == CFStringGetTypeID() ? CFStringCreateCopy(nullptr, static_cast<CFStringRef>(v)) : CFRetain(v);
}
}   // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,           RetainValue, ReleaseValue,
                                                                DescribeValue, EqualValues, HashValue};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0,           CopyString, ReleaseValue,
                                                                      DescribeValue, EqualValues, HashValue};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainValue, ReleaseValue, DescribeValue,
                                                                    EqualValues};

struct __CFDictionary : cf::CFObject {
    // Reads the callbacks through the owner at each call, so the index is bound to one dictionary
    // object and cannot be handed to another.
    struct KeyHash {
        const __CFDictionary* owner;
        size_t operator()(const void* k) const
        {
            return owner->mKeys.hash ? owner->mKeys.hash(k) : std::hash<const void*>()(k);
        }
    };
    struct KeyEqual {
        const __CFDictionary* owner;
        bool operator()(const void* a, const void* b) const
        {
            // Identity is tested first, so the same pointer matches without asking the callback.
            return a == b || (owner->mKeys.equal && owner->mKeys.equal(a, b));
        }
    };

    // Copies the callback tables, so the caller's structures need not outlive the call. A null
    // table becomes one with no callbacks at all.
    __CFDictionary(const CFDictionaryKeyCallBacks* keys, const CFDictionaryValueCallBacks* values, bool isMutable)
        : CFObject(cf::kTypeDictionary),
          mKeys(keys ? *keys : CFDictionaryKeyCallBacks{}),
          mValues(values ? *values : CFDictionaryValueCallBacks{}),
          mMutable(isMutable),
          mIndex(8, KeyHash{this}, KeyEqual{this})
    {
    }
    // Runs while the callback tables still exist, since Clear needs them to release what is held.
    ~__CFDictionary() override { Clear(); }

    // The callback may return a different object from the one passed in, as CopyString does. The
    // returned pointer is the one to store and later release.
    const void* KeepKey(const void* k) const { return mKeys.retain ? mKeys.retain(nullptr, k) : k; }
    void DropKey(const void* k) const
    {
        if (mKeys.release)
            mKeys.release(nullptr, k);
    }
    const void* KeepValue(const void* v) const { return mValues.retain ? mValues.retain(nullptr, v) : v; }
    void DropValue(const void* v) const
    {
        if (mValues.release)
            mValues.release(nullptr, v);
    }
    bool SameValue(const void* a, const void* b) const { return a == b || (mValues.equal && mValues.equal(a, b)); }

    // Position of the key in the entry list, or -1.
    long Find(const void* key) const
    {
        auto it = mIndex.find(key);
        return it == mIndex.end() ? -1 : long(it->second);
    }
    // Serves three public calls by its flags: add without replace leaves an existing value alone,
    // replace without add ignores an unknown key, and both together store in either case. A value
    // that is replaced keeps its original key object and its position.
    void Set(const void* key, const void* value, bool add, bool replace)
    {
        long at = Find(key);
        if (at >= 0) {
            if (!replace)
                return;
            const void* old = mEntries[size_t(at)].second;
            // The new value is retained and stored before the old one is released. Setting the
            // same object again is therefore harmless, and the release callback already finds the
            // new value in place.
            mEntries[size_t(at)].second = KeepValue(value);
            DropValue(old);
            return;
        }
        if (!add)
            return;
        // List and index must hold the kept key, not the caller's, which may be changed or freed
        // after the call.
        const void* k = KeepKey(key);
        mEntries.emplace_back(k, KeepValue(value));
        mIndex.emplace(k, mEntries.size() - 1);
    }
    void Remove(const void* key)
    {
        long at = Find(key);
        if (at < 0)
            return;
        // Copies the pair, because erasing it from the list would lose the pointers still needed
        // for the release calls.
        auto entry = mEntries[size_t(at)];
        // Must come before DropKey: finding the index entry hashes and compares the key, which has
        // to be alive.
        mIndex.erase(entry.first);
        mEntries.erase(mEntries.begin() + at);
        // Positions behind the gap move down by one. With A, B, C at 0, 1, 2, removing B moves C
        // from 2 to 1. This walks the whole index, so removal takes time proportional to the
        // count.
        for (auto& [k, i] : mIndex)
            if (i > size_t(at))
                --i;
        DropKey(entry.first);
        DropValue(entry.second);
    }
    void Clear()
    {
        // The pairs are moved out and the index emptied before any release callback runs, so a
        // callback that looks at this dictionary finds it empty and consistent.
        std::vector<std::pair<const void*, const void*>> old;
        old.swap(mEntries);
        mIndex.clear();
        for (auto& [k, v] : old) {
            DropKey(k);
            DropValue(v);
        }
    }

    // Order does not matter. Keys are unique within each dictionary, so equal counts plus a match
    // for each key here are enough; no search in the other direction is needed. Lookups use the
    // other dictionary's key callbacks, value comparison uses this one's.
    bool Equal(const CFObject& o) const override
    {
        const __CFDictionary& other = static_cast<const __CFDictionary&>(o);
        if (mEntries.size() != other.mEntries.size())
            return false;
        for (auto& [k, v] : mEntries) {
            long at = other.Find(k);
            if (at < 0 || !SameValue(v, other.mEntries[size_t(at)].second))
                return false;
        }
        return true;
    }
    // Equal dictionaries have equal counts whatever their order, so the count satisfies the rule
    // that equal objects hash alike. Different dictionaries of one size collide.
    CFHashCode Hash() const override { return CFHashCode(mEntries.size()); }
    std::u16string Description() const override
    {
        // The callback returns a string the caller owns, so its text is copied out before the
        // release. Without a callback the pointer itself is printed.
        auto describe = [](CFDictionaryCopyDescriptionCallBack f, const void* p) {
            if (f) {
                CFStringRef d = f(p);
                std::u16string t = cf::Text(d);
                CFRelease(d);
                return t;
            }
            char text[32];
            snprintf(text, sizeof text, "%p", p);
            return cf::Ascii(text);
        };
        // One pair gives an opening brace, an indented line such as "a = 1;" and a closing brace.
        // Indent shifts the later lines of nested containers to match.
        std::u16string out = u"{\n";
        for (auto& [k, v] : mEntries)
            out += u"    " + cf::Indent(describe(mKeys.copyDescription, k)) + u" = " +
                   cf::Indent(describe(mValues.copyDescription, v)) + u";\n";
        return out + u"}";
    }

    CFDictionaryKeyCallBacks mKeys;
    CFDictionaryValueCallBacks mValues;
    bool mMutable;
    std::vector<std::pair<const void*, const void*>> mEntries;   // insertion order
    // Maps each kept key to its position in mEntries. Both always have the same number of
    // elements, and every position must be valid.
    std::unordered_map<const void*, size_t, KeyHash, KeyEqual> mIndex;
};

namespace {
const __CFDictionary* Dict(CFDictionaryRef d) { return cf::As<__CFDictionary>(d, cf::kTypeDictionary); }
__CFDictionary* MutDict(CFMutableDictionaryRef d)
{
    return d && d->Type() == cf::kTypeDictionary && d->mMutable ? d : nullptr;
}
// Copies the pairs in order and keeps each key and value again through the source's callbacks, so
// contained objects are shared unless a callback copies them. A null source gives an empty
// dictionary with the standard object callbacks.
__CFDictionary* CopyOf(const __CFDictionary* src, bool isMutable)
{
    __CFDictionary* d = new __CFDictionary(src ? &src->mKeys : &kCFTypeDictionaryKeyCallBacks,
                                           src ? &src->mValues : &kCFTypeDictionaryValueCallBacks, isMutable);
    if (src)
        for (auto& [k, v] : src->mEntries)
            d->Set(k, v, true, true);
    return d;
}
}   // namespace

CFTypeID CFDictionaryGetTypeID(void) { return cf::kTypeDictionary; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
{
    __CFDictionary* d = new __CFDictionary(keyCallBacks, valueCallBacks, false);
    // A repeated key takes the last value but keeps the place and key object of its first
    // occurrence. Without both arrays the result is empty.
    for (CFIndex i = 0; keys && values && i < numValues; ++i)
        d->Set(keys[i], values[i], true, true);
    return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict)
{
    // Only a valid dictionary can be copied here, while CFDictionaryCreateMutableCopy turns
    // anything else into an empty mutable one.
    return Dict(theDict) ? CopyOf(Dict(theDict), false) : nullptr;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks)
{
    return new __CFDictionary(keyCallBacks, valueCallBacks, true);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef theDict)
{
    return CopyOf(Dict(theDict), true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict)
{
    const __CFDictionary* d = Dict(theDict);
    return d ? CFIndex(d->mEntries.size()) : 0;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key)
{
    const __CFDictionary* d = Dict(theDict);
    return d && d->Find(key) >= 0;
}

Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void* value)
{
    // Values are not indexed, so this compares them one by one.
    const __CFDictionary* d = Dict(theDict);
    if (d)
        for (auto& [k, v] : d->mEntries)
            if (d->SameValue(v, value))
                return true;
    return false;
}

// Null means either an absent key or a stored null; CFDictionaryGetValueIfPresent tells them
// apart. The value is not retained for the caller.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key)
{
    const void* v = nullptr;
    CFDictionaryGetValueIfPresent(theDict, key, &v);
    return v;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value)
{
    const __CFDictionary* d = Dict(theDict);
    long at = d ? d->Find(key) : -1;
    if (at < 0)
        return false;
    if (value)
        *value = d->mEntries[size_t(at)].second;
    return true;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values)
{
    const __CFDictionary* d = Dict(theDict);
    if (!d)
        return;
    // Each array passed must have room for the full count. The same index in both belongs to one
    // pair, and either array may be null.
    for (size_t i = 0; i < d->mEntries.size(); ++i) {
        if (keys)
            keys[i] = d->mEntries[i].first;
        if (values)
            values[i] = d->mEntries[i].second;
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context)
{
    const __CFDictionary* d = Dict(theDict);
    if (!d || !applier)
        return;
    // Walks a copy of the list, since the applier may edit the dictionary and invalidate iterators
    // into the original. Pairs added meanwhile are not visited.
    auto entries = d->mEntries;
    for (auto& [k, v] : entries)
        applier(k, v, context);
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    if (__CFDictionary* d = MutDict(theDict))
        d->Set(key, value, true, false);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    if (__CFDictionary* d = MutDict(theDict))
        d->Set(key, value, true, true);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    if (__CFDictionary* d = MutDict(theDict))
        d->Set(key, value, false, true);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key)
{
    if (__CFDictionary* d = MutDict(theDict))
        d->Remove(key);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict)
{
    if (__CFDictionary* d = MutDict(theDict))
        d->Clear();
}
