#pragma once
// Core types of the CoreFoundation stand-in: reference-counted objects named by opaque pointers.

#include <MacTypes.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef signed long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef const void* CFTypeRef;

typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef CFTypeRef CFPropertyListRef;

struct CFRange {
    CFIndex location;
    CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

enum : CFIndex { kCFNotFound = -1 };

typedef CFIndex CFComparisonResult;
enum : CFIndex { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };
typedef CFComparisonResult (*CFComparatorFunction)(const void* val1, const void* val2, void* context);

// Allocators exist so that calls keep their shape; every object lives on the C++ heap.
extern const CFAllocatorRef kCFAllocatorDefault;       // null
extern const CFAllocatorRef kCFAllocatorSystemDefault;
extern const CFAllocatorRef kCFAllocatorMalloc;
extern const CFAllocatorRef kCFAllocatorNull;          // "do not free" for the NoCopy creators

// Adds a reference and returns cf. Atomic; constants (CFSTR, kCFBooleanTrue...) ignore it.
CFTypeRef CFRetain(CFTypeRef cf);
// Drops a reference; the object is destroyed with the last one. Null is ignored.
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
// The type's name, such as "CFString".
CFStringRef CFCopyTypeIDDescription(CFTypeID typeID);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
// A readable description: a string's own text, a number's value, a container's elements.
CFStringRef CFCopyDescription(CFTypeRef cf);
// Writes the description to standard error, with a newline.
void CFShow(CFTypeRef obj);
CFAllocatorRef CFGetAllocator(CFTypeRef cf);
// Transfers ownership to the caller's autorelease pool equivalent: returns cf unchanged.
inline CFTypeRef CFMakeCollectable(CFTypeRef cf) { return cf; }
