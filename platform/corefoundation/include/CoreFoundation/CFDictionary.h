/*
 * Maps pointer-sized keys to pointer-sized values, leaving ownership and comparison to two tables
 * of callbacks chosen when the dictionary is made. Lookups go through the key table's hash and
 * equal; insertion and removal go through the retain and release of both tables. Reading takes the
 * const pointer type and editing the plain one, so a mutable dictionary can be handed to the
 * readers as it is.
 */
#pragma once
// Key-value collections, by default of CF objects that the dictionary retains, compared with CFEqual.

#include <CoreFoundation/CFBase.h>

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);
// Two keys that equal accepts must give the same hash, or a lookup can miss a stored key. For the
// same reason a key must not change in a way that alters its hash while it is in the dictionary.
struct CFDictionaryKeyCallBacks {
    CFIndex version;
    // The returned pointer is the one stored, so a callback may hand back a copy instead of the
    // object it was given.
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
};
struct CFDictionaryValueCallBacks {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
// For string keys: the key is copied on insertion, so editing a mutable string afterwards cannot
// disturb the entry.
extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
typedef void (*CFDictionaryApplierFunction)(const void* key, const void* value, void* context);

typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;

CFTypeID CFDictionaryGetTypeID(void);
// keys and values are parallel C arrays of numValues entries, keys[i] belonging to values[i].
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef theDict);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity, CFDictionaryRef theDict);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void* value);
// Null when the key is absent.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
// The result tells an absent key from one stored with a null value, which CFDictionaryGetValue
// answers alike.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value);
// Keys and values in the same (insertion) order.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values);
void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context);
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value);      // keeps an old value
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);      // replaces
void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key, const void* value);  // only if present
void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict);
