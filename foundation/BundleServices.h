#pragma once
// Answers about the running application and its host: display and sound, versions, the main bundle's
// identity, resources and localisation, file and bundle URLs, and loading of plug-in bundles. Answers
// about the host are computed once per process. None of these throws.

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Files.h>
#include <CarbonCore/Resources.h>
#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CFURL.h>
#include <CoreGraphics/CGDirectDisplay.h>
#include <MacTypes.h>

// Display, sound, components and versions

/// Whether the display (0: the main display) draws through OpenGL.
bool IsOpenGLAccelerated();
bool IsOpenGLAccelerated(CGDirectDisplayID display);
/// Plays the 'snd ' resource of the current resource file, or beeps when there is none.
void PlayAlertSound(SInt16 soundID);
/// Bit 6 of the 'ppcf' Gestalt answer; 0 when there is none.
SInt32 GetPowerPCFeatureBit6();
/// Cached: a component of type 'eat ' and subtype 'OggS' is registered.
bool HasOggImporter();
/// Cached: a component of type 'mhlr' and subtype 'm2s ' is registered.
bool HasMPEG2MediaHandler();
/// The same question for any type and subtype (any manufacturer and flags), uncached.
bool HasComponent(OSType type, OSType subType);
/// Cached; 0x01000000 when Gestalt does not know.
SInt32 GetQuickTimeVersion();

typedef OSErr (*GestaltFunction)(OSType selector, SInt32* response);
/// Cached: major * 1,000,000 + minor * 1,000 + bug fix.
SInt32 GetSystemVersion();
/// The same value from another Gestalt, uncached.
SInt32 GetSystemVersion(GestaltFunction gestalt);
bool IsSystem10_6OrLater();
bool IsSystem10_5OrLater();

// The main bundle (cached answers) and the same questions for any bundle (uncached)

/// "BuildNumber" as a number, negative values giving 0; 0 when missing or not a number.
SInt32 GetBuildNumber();
SInt32 GetBuildNumber(CFBundleRef bundle);
/// The bundle version as UTF-8, at most 255 bytes; empty when missing or not text.
const char* GetBundleVersionText();
/// Into text, which holds 256 bytes.
void GetBundleVersionText(CFBundleRef bundle, char* text);
/// The bundle name, else the executable name, else "###MISSING###"; the caller releases it.
CFStringRef CopyApplicationName();
CFStringRef CopyApplicationName(CFBundleRef bundle);
/// The resource of that name (in subfolder unless it is empty) as an FSRef; -43 when there is none.
OSErr GetBundleResourceFSRef(CFStringRef name, FSRef* outRef, CFStringRef subfolder);
OSErr GetBundleResourceFileSpec(CFStringRef name, TFSSpec* outSpec, CFStringRef subfolder);
/// Opens the main bundle's resource files once; their reference number (-1 when there are none).
ResFileRefNum OpenMainBundleResourceMap();
/// The localisation in use: the name, without extension, of the folder holding "Localizable.strings";
/// "English" when there is none. The caller releases it.
CFStringRef CopyCurrentLocalizationName();
CFStringRef CopyCurrentLocalizationName(CFBundleRef bundle);
/// The main executable exists, is not writable and lies on a locked volume.
bool IsRunningFromLockedVolume();
/// "LSUIElement" is the text "1".
bool IsUIElementApplication();
bool IsUIElementApplication(CFBundleRef bundle);

// URLs, processes and plug-in bundles. Copy and Create results are the caller's to release.

void ShowURL(CFURLRef url);
CFURLRef CreateRootURL();
/// The home folder of the user database's entry for this user; an empty path when it has none.
CFURLRef CreateHomeDirectoryURL();
CFURLRef CopyMainBundleURL();
CFURLRef CopyBuiltInPlugInsURL();
CFURLRef CopyResourcesDirectoryURL();
/// The item's URL; for an item that does not exist yet, its folder's URL with the name appended. Null when
/// neither can be made.
void CreateURLFromTFSSpec(CFURLRef* outURL, const TFSSpec& spec);
/// The absolute URL, optionally through realpath and with an alias file replaced by its target.
CFURLRef CopyResolvedURL(CFURLRef url, bool resolveLinks, bool resolveAliases);
/// 0 and the bundle's version number, or -50 (a version of 0 counts as a failure).
OSStatus GetBundleVersionOfPath(const char* posixPath, UInt32* outVersion);
/// The folder of the application's file.
OSErr GetApplicationLocation(SInt16* outVolume, SInt32* outDirectoryID);
/// -43 when there is no URL or no bundle.
OSStatus CreateBundleFromTFSSpec(const TFSSpec& spec, CFBundleRef* outBundle);
/// A system framework (private when asked) made and loaded; a Folder Manager error, or -4960.
OSStatus LoadFrameworkBundle(CFStringRef name, bool isPrivate, CFBundleRef* outBundle);
/// The bundle of that name in the application's folder, made and loaded; -4960 when it cannot be loaded.
OSStatus LoadBundleNextToApplication(CFStringRef name, CFBundleRef* outBundle);
