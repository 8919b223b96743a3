#pragma once
// Bundles: folders with an optional Info.plist, resources and a loadable executable. Three layouts are
// recognised: "Contents/" (Info.plist, Resources/, MacOS/, Frameworks/ inside), a framework's "Resources/"
// beside its executable, and a flat folder holding everything.

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>

typedef struct __CFBundle* CFBundleRef;

extern const CFStringRef& kCFBundleInfoDictionaryVersionKey;
extern const CFStringRef& kCFBundleExecutableKey;
extern const CFStringRef& kCFBundleIdentifierKey;
extern const CFStringRef& kCFBundleVersionKey;
extern const CFStringRef& kCFBundleDevelopmentRegionKey;
extern const CFStringRef& kCFBundleNameKey;
extern const CFStringRef& kCFBundleLocalizationsKey;

CFTypeID CFBundleGetTypeID(void);
// The bundle of the running program: X.app when the executable is X.app/Contents/MacOS/name, else the
// executable's folder as a flat bundle.
CFBundleRef CFBundleGetMainBundle(void);
// A bundle already made (or the main bundle) with that identifier, or null.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);
// Null when the URL names no folder.
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
CFDictionaryRef CFBundleGetLocalInfoDictionary(CFBundleRef bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
// CFBundleVersion "major.minor.bug", optionally followed by d, a, b or fc and a build number, as
// major << 24 | minor << 20 | bug << 16 | stage << 8 | build (stage 0x20 d, 0x40 a, 0x60 b, 0x80 release);
// 0 when it does not parse.
UInt32 CFBundleGetVersionNumber(CFBundleRef bundle);
// CFBundlePackageType and CFBundleSignature, else the PkgInfo file, else 'BNDL' and '????'.
void CFBundleGetPackageInfo(CFBundleRef bundle, UInt32* packageType, UInt32* packageCreator);
CFStringRef CFBundleGetDevelopmentRegion(CFBundleRef bundle);

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
CFURLRef CFBundleCopyPrivateFrameworksURL(CFBundleRef bundle);
CFURLRef CFBundleCopySharedFrameworksURL(CFBundleRef bundle);
CFURLRef CFBundleCopySharedSupportURL(CFBundleRef bundle);
CFURLRef CFBundleCopyBuiltInPlugInsURL(CFBundleRef bundle);
CFURLRef CFBundleCopySupportFilesDirectoryURL(CFBundleRef bundle);
// The file "name.type" in the resources (a subfolder when given), first unlocalised, then in the .lproj
// folders of the preferred languages, the development region and "Base"; null when there is none.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName);
CFArrayRef CFBundleCopyResourceURLsOfType(CFBundleRef bundle, CFStringRef resourceType, CFStringRef subDirName);
CFArrayRef CFBundleCopyBundleLocalizations(CFBundleRef bundle);
// The value for key in tableName.strings (Localizable.strings when null) of the preferred localisation;
// value (or key when value is null or empty) when it is missing.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value, CFStringRef tableName);

// Executable code, through the dynamic loader.
Boolean CFBundleLoadExecutable(CFBundleRef bundle);
Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
void CFBundleUnloadExecutable(CFBundleRef bundle);
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);
void* CFBundleGetDataPointerForName(CFBundleRef bundle, CFStringRef symbolName);
