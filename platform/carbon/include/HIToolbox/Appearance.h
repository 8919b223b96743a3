#pragma once
// The appearance the user chose. This host has no theme engine, so nothing is reported.

#include <CoreFoundation/CFString.h>
#include <MacTypes.h>

// unimpErr, with a null identifier: no appearance is known.
OSStatus CopyThemeIdentifier(CFStringRef* outIdentifier);
