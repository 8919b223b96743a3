#pragma once
// Error objects: a domain, a code and a description.

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>

typedef struct __CFError* CFErrorRef;

extern const CFStringRef& kCFErrorDomainPOSIX;
extern const CFStringRef& kCFErrorDomainOSStatus;
extern const CFStringRef& kCFErrorDomainCocoa;
extern const CFStringRef& kCFErrorLocalizedDescriptionKey;

CFTypeID CFErrorGetTypeID(void);
CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo);
CFStringRef CFErrorGetDomain(CFErrorRef err);
CFIndex CFErrorGetCode(CFErrorRef err);
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err);
// The user info's description, else one made from the domain and code.
CFStringRef CFErrorCopyDescription(CFErrorRef err);
