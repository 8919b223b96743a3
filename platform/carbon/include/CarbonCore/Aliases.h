#pragma once
// Alias Manager: alias records (version 2 with tagged items) and alias files. The records written here
// carry the classic fields, the Unicode name (tag 14) and volume name (tag 15), the POSIX path within the
// volume (tag 18) and the volume's mount point (tag 19), and the volume name followed by the absolute path
// with '/' written as ':' (tag 2), which third-party readers follow.

#include <CarbonCore/Files.h>
#include <CoreFoundation/CFString.h>
#include <MacTypes.h>

struct AliasRecord {
    OSType userType;
    UInt16 aliasSize;   // the size the record declares; readers stay within the handle's real size
};
typedef AliasRecord* AliasPtr;
typedef AliasPtr* AliasHandle;

enum : UInt32 {
    kResolveAliasFileNoUI = 0x00000001,
    kResolveAliasTryFileIDFirst = 0x00000002,
};
enum : UInt32 {
    kARMMountVol = 0x00000001,
    kARMNoUI = 0x00000002,
    kARMMultVols = 0x00000008,
    kARMSearch = 0x00000100,
    kARMSearchMore = 0x00000200,
    kARMSearchRelFirst = 0x00000400,
    kARMTryFileIDFirst = 0x00000800,
};

typedef UInt32 FSAliasInfoBitmap;
enum : FSAliasInfoBitmap {
    kFSAliasInfoNone = 0x00000000,
    kFSAliasInfoVolumeCreateDate = 0x00000001,
    kFSAliasInfoTargetCreateDate = 0x00000002,
    kFSAliasInfoFinderInfo = 0x00000004,
    kFSAliasInfoIsDirectory = 0x00000008,
    kFSAliasInfoIDs = 0x00000010,
    kFSAliasInfoFSInfo = 0x00000020,
    kFSAliasInfoVolumeFlags = 0x00000040,
};

struct FSAliasInfo {
    UTCDateTime volumeCreateDate;
    UTCDateTime targetCreateDate;
    OSType fileType;
    OSType fileCreator;
    UInt32 parentDirID;
    UInt32 nodeID;
    UInt16 filesystemID;
    UInt16 signature;
    Boolean volumeIsBootVolume;
    Boolean volumeIsAutomounted;
    Boolean volumeIsEjectable;
    Boolean volumeHasPersistentFileIDs;
    Boolean isDirectory;
};

// A record of target; fromFile (may be null) adds the relative levels between the two.
OSErr FSNewAlias(const FSRef* fromFile, const FSRef* target, AliasHandle* inAlias);
OSErr FSNewAliasMinimal(const FSRef* target, AliasHandle* inAlias);
// A record of an item that need not exist: the folder and the name ('/' and ':' both stand for the HFS '/').
OSErr FSNewAliasMinimalUnicode(const FSRef* targetParentRef, UniCharCount targetNameLength, const UniChar* targetName,
                               AliasHandle* inAlias, Boolean* isDirectory);
OSErr FSResolveAlias(const FSRef* fromFile, AliasHandle alias, FSRef* target, Boolean* wasChanged);
OSErr FSResolveAliasWithMountFlags(const FSRef* fromFile, AliasHandle inAlias, FSRef* target, Boolean* wasChanged,
                                   UInt32 mountFlags);
// The FSSpec form: a missing item gives -43 with the FSSpec naming its folder and name, when the folder exists.
OSErr ResolveAlias(const FSSpec* fromFile, AliasHandle alias, FSSpec* target, Boolean* wasChanged);
OSErr ResolveAliasWithMountFlags(const FSSpec* fromFile, AliasHandle alias, FSSpec* target, Boolean* wasChanged,
                                 UInt32 mountFlags);
OSStatus FSCopyAliasInfo(AliasHandle inAlias, HFSUniStr255* targetName, HFSUniStr255* volumeName, CFStringRef* pathString,
                         FSAliasInfoBitmap* whichInfo, FSAliasInfo* info);
Size GetAliasSize(AliasHandle alias);

// An alias file (Finder flag kIsAlias, resource 'alis' 0) is replaced by its target; other items stay.
OSErr FSResolveAliasFileWithMountFlags(FSRef* theRef, Boolean resolveAliasChains, Boolean* targetIsFolder,
                                       Boolean* wasAliased, UInt32 mountFlags);
OSErr FSResolveAliasFile(FSRef* theRef, Boolean resolveAliasChains, Boolean* targetIsFolder, Boolean* wasAliased);
