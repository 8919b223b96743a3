#pragma once
// A bundle's resource files: "<executable name>.rsrc" among its resources and "Localized.rsrc" of its
// preferred localisation, opened read-only into the resource chain (the localised one above the other).

#include <CarbonCore/Resources.h>
#include <CoreFoundation/CFBundle.h>

// The reference of the topmost file opened, or -1 when the bundle has none.
ResFileRefNum CFBundleOpenBundleResourceMap(CFBundleRef bundle);
void CFBundleCloseBundleResourceMap(CFBundleRef bundle, ResFileRefNum refNum);
