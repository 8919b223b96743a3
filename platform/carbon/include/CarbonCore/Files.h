#pragma once
// File Manager over the Linux file system. Volumes are mounts (vRefNum = -(mount id)); node ids are the
// volume root 2, its parent 1, st_ino where it fits, else an id from a per-user index; the resource fork
// and Finder info live in an AppleDouble sidecar "._name" beside the item. HFS names and POSIX names swap
// '/' and ':'. Records keep their Mac layouts.

#include <MacErrors.h>
#include <MacTypes.h>

#pragma pack(push, 2)

typedef SInt16 FSVolumeRefNum;
typedef SInt16 FSIORefNum;
typedef UInt32 FSCatalogInfoBitmap;

enum : OSErr {
    errFSForkExists = -1421,
    errFSNameTooLong = -1422,
    errFSMissingName = -1423,
    errFSBadForkName = -1404,
    errFSBadPosMode = -1408,
    errFSBadAllocFlags = -1410,
    errFSBadItemCount = -1412,
    errFSBadBuffer = -1405,
    errFSBadIteratorFlags = -1413,
    errFSIteratorNotFound = -1414,
    errFSIteratorNotSupported = -1415,
    errFSBadInfoBitmap = -1406,
    errFSQuotaExceeded = -1425,
    errFSOperationNotSupported = -1426,
};

// An opaque reference to an existing item.
struct FSRef {
    UInt8 hidden[80];
};

struct FSSpec {
    SInt16 vRefNum;
    SInt32 parID;
    Str63 name;   // length-prefixed, at most 63 bytes in the system encoding
};
typedef FSSpec* FSSpecPtr;
typedef const FSRef* ConstFSRefPtr;   // matching the FSSpec pointer spelling of callers

struct HFSUniStr255 {
    UInt16 length;
    UniChar unicode[255];
};
typedef const HFSUniStr255* ConstHFSUniStr255Param;

struct UTCDateTime {
    UInt16 highSeconds;
    UInt32 lowSeconds;
    UInt16 fraction;
};

struct FileInfo {
    OSType fileType;
    OSType fileCreator;
    UInt16 finderFlags;
    Point location;
    UInt16 reservedField;
};
struct FolderInfo {
    Rect windowBounds;
    UInt16 finderFlags;
    Point location;
    UInt16 reservedField;
};
struct ExtendedFileInfo {
    SInt16 reserved1[4];
    UInt16 extendedFinderFlags;
    SInt16 reserved2;
    SInt32 putAwayFolderID;
};

struct FSCatalogInfo {
    UInt16 nodeFlags;
    FSVolumeRefNum volume;
    UInt32 parentDirID;
    UInt32 nodeID;
    UInt8 sharingFlags;
    UInt8 userPrivileges;
    UInt8 reserved1;
    UInt8 reserved2;
    UTCDateTime createDate;
    UTCDateTime contentModDate;
    UTCDateTime attributeModDate;
    UTCDateTime accessDate;
    UTCDateTime backupDate;
    UInt32 permissions[4];   // owner id, group id, mode bits, reserved
    UInt8 finderInfo[16];
    UInt8 extFinderInfo[16];
    UInt64 dataLogicalSize;
    UInt64 dataPhysicalSize;
    UInt64 rsrcLogicalSize;
    UInt64 rsrcPhysicalSize;
    UInt32 valence;
    TextEncoding textEncodingHint;
};
typedef FSCatalogInfo* FSCatalogInfoPtr;

struct FSVolumeInfo {
    UTCDateTime createDate;
    UTCDateTime modifyDate;
    UTCDateTime backupDate;
    UTCDateTime checkedDate;
    UInt32 fileCount;
    UInt32 folderCount;
    UInt64 totalBytes;
    UInt64 freeBytes;
    UInt32 blockSize;
    UInt32 totalBlocks;
    UInt32 freeBlocks;
    UInt32 nextAllocation;
    UInt32 rsrcClump;
    UInt32 dataClump;
    UInt32 nextCatalogID;
    UInt8 finderInfo[32];
    UInt16 flags;
    UInt16 filesystemID;
    UInt16 signature;
    UInt16 driveNumber;
    SInt16 driverRefNum;
};

#pragma pack(pop)

static_assert(sizeof(FSRef) == 80);
static_assert(sizeof(FSSpec) == 70);
static_assert(sizeof(HFSUniStr255) == 512);
static_assert(sizeof(UTCDateTime) == 8);
static_assert(sizeof(FileInfo) == 16 && sizeof(FolderInfo) == 16 && sizeof(ExtendedFileInfo) == 16);
static_assert(sizeof(FSCatalogInfo) == 144);
static_assert(sizeof(FSVolumeInfo) == 126);

// Catalog information bits.
enum : FSCatalogInfoBitmap {
    kFSCatInfoNone = 0,
    kFSCatInfoTextEncoding = 0x00000001,
    kFSCatInfoNodeFlags = 0x00000002,
    kFSCatInfoVolume = 0x00000004,
    kFSCatInfoParentDirID = 0x00000008,
    kFSCatInfoNodeID = 0x00000010,
    kFSCatInfoCreateDate = 0x00000020,
    kFSCatInfoContentMod = 0x00000040,
    kFSCatInfoAttrMod = 0x00000080,
    kFSCatInfoAccessDate = 0x00000100,
    kFSCatInfoBackupDate = 0x00000200,
    kFSCatInfoPermissions = 0x00000400,
    kFSCatInfoFinderInfo = 0x00000800,
    kFSCatInfoFinderXInfo = 0x00001000,
    kFSCatInfoValence = 0x00002000,
    kFSCatInfoDataSizes = 0x00004000,
    kFSCatInfoRsrcSizes = 0x00008000,
    kFSCatInfoSharingFlags = 0x00010000,
    kFSCatInfoUserPrivs = 0x00020000,
    kFSCatInfoUserAccess = 0x00080000,
    kFSCatInfoAllDates = 0x000003E0,
    kFSCatInfoGettableInfo = 0x0003FFFF,
    kFSCatInfoSettableInfo = 0x00001FE3,
};

// Node flags.
enum : UInt16 {
    kFSNodeLockedBit = 0,
    kFSNodeLockedMask = 0x0001,
    kFSNodeResOpenMask = 0x0004,
    kFSNodeDataOpenMask = 0x0008,
    kFSNodeIsDirectoryBit = 4,
    kFSNodeIsDirectoryMask = 0x0010,
    kFSNodeForkOpenMask = 0x0080,
};

// Finder flags.
enum : UInt16 {
    kIsOnDesk = 0x0001,
    kHasCustomIcon = 0x0400,
    kIsStationery = 0x0800,
    kNameLocked = 0x1000,
    kHasBundle = 0x2000,
    kIsInvisible = 0x4000,
    kIsAlias = 0x8000,
};

// Fork permissions and position modes.
enum : SInt8 {
    fsCurPerm = 0x00,
    fsRdPerm = 0x01,
    fsWrPerm = 0x02,
    fsRdWrPerm = 0x03,
    fsRdWrShPerm = 0x04,
    fsRdDenyPerm = 0x10,
    fsWrDenyPerm = 0x20,
};
enum : UInt16 {
    fsAtMark = 0,
    fsFromStart = 1,
    fsFromLEOF = 2,
    fsFromMark = 3,
    kFSNoCacheBit = 5,
    kFSNoCacheMask = 0x0020,
    noCacheMask = 0x0020,
};

// Directory ids and volume flags.
enum : SInt32 {
    fsRtParID = 1,
    fsRtDirID = 2,
};
enum : UInt16 {
    kFSVolFlagHardwareLockedMask = 0x0080,
    kFSVolFlagSoftwareLockedMask = 0x8000,
};
enum : FSVolumeRefNum { kFSInvalidVolumeRefNum = 0 };

typedef UInt32 FSVolumeInfoBitmap;
enum : FSVolumeInfoBitmap {
    kFSVolInfoNone = 0,
    kFSVolInfoCreateDate = 0x0001,
    kFSVolInfoModDate = 0x0002,
    kFSVolInfoBackupDate = 0x0004,
    kFSVolInfoCheckedDate = 0x0008,
    kFSVolInfoFileCount = 0x0010,
    kFSVolInfoDirCount = 0x0020,
    kFSVolInfoSizes = 0x0040,
    kFSVolInfoBlocks = 0x0080,
    kFSVolInfoNextAlloc = 0x0100,
    kFSVolInfoRsrcClump = 0x0200,
    kFSVolInfoDataClump = 0x0400,
    kFSVolInfoNextID = 0x0800,
    kFSVolInfoFinderInfo = 0x1000,
    kFSVolInfoFlags = 0x2000,
    kFSVolInfoFSInfo = 0x4000,
    kFSVolInfoDriveInfo = 0x8000,
    kFSVolInfoGettableInfo = 0xFFFF,
};

// References.
OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef);
// vRefNum/dirID/name: an empty (or null) name names the folder itself; -43 when the item is missing but its
// folder exists (the file specification is still filled in), -120 when the folder is missing.
OSErr FSMakeFSSpec(SInt16 vRefNum, SInt32 dirID, ConstStr255Param fileName, FSSpec* spec);
OSErr FSMakeFSRefUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                         TextEncoding textEncodingHint, FSRef* newRef);
OSErr FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory);
OSErr FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);
OSErr FSCompareFSRefs(const FSRef* ref1, const FSRef* ref2);

// Catalog information.
OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                       HFSUniStr255* outName, FSSpec* fsSpec, FSRef* parentRef);
// Settable: node flags (the locked bit), Finder info, dates (content modification and access), permissions.
OSErr FSSetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo);

// Folder iteration: entries in name order, sidecars hidden.
typedef struct OpaqueFSIterator* FSIterator;
typedef UInt32 FSIteratorFlags;
enum : FSIteratorFlags { kFSIterateFlat = 0, kFSIterateSubtree = 1, kFSIterateDelete = 2 };
OSErr FSOpenIterator(const FSRef* container, FSIteratorFlags iteratorFlags, FSIterator* iterator);
OSErr FSCloseIterator(FSIterator iterator);
// Ends with errFSNoMoreItems once every entry was delivered.
OSErr FSGetCatalogInfoBulk(FSIterator iterator, ItemCount maximumObjects, ItemCount* actualObjects,
                           Boolean* containerChanged, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfos,
                           FSRef* refs, FSSpec* specs, HFSUniStr255* names);

// Creating, renaming, moving, deleting. None of them ever replaces an existing item (-48).
OSErr FSCreateFileUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                          FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo, FSRef* newRef,
                          FSSpec* newSpec);
OSErr FSCreateDirectoryUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                               FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo, FSRef* newRef,
                               FSSpec* newSpec, UInt32* newDirID);
OSErr FSRenameUnicode(const FSRef* ref, UniCharCount nameLength, const UniChar* name, TextEncoding textEncodingHint,
                      FSRef* newRef);
// -1303 (diffVolErr) for another volume.
OSErr FSMoveObject(const FSRef* ref, const FSRef* destDirectory, FSRef* newRef);
// A non-empty folder gives -47, a locked item -45.
OSErr FSDeleteObject(const FSRef* ref);
typedef UInt32 OptionBits32;
enum : OptionBits { kFSFileOperationDefaultOptions = 0 };
// Moves to the user's freedesktop.org Trash (or the volume's own Trash folder on another volume).
OSStatus FSMoveObjectToTrashSync(const FSRef* source, FSRef* target, OptionBits options);

// Volumes: index 1, 2, ... when volume is kFSInvalidVolumeRefNum.
OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex, FSVolumeRefNum* actualVolume,
                      FSVolumeInfoBitmap whichInfo, FSVolumeInfo* info, HFSUniStr255* volumeName, FSRef* rootDirectory);

// Forks.
struct HFSUniStr255;
OSErr FSGetDataForkName(HFSUniStr255* dataForkName);
OSErr FSGetResourceForkName(HFSUniStr255* resourceForkName);
OSErr FSOpenFork(const FSRef* ref, UniCharCount forkNameLength, const UniChar* forkName, SInt8 permissions,
                 FSIORefNum* forkRefNum);
OSErr FSCloseFork(FSIORefNum forkRefNum);
// A read that reaches the end returns what it got and eofErr (-39).
OSErr FSReadFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset, ByteCount requestCount,
                 void* buffer, ByteCount* actualCount);
OSErr FSWriteFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset, ByteCount requestCount,
                  const void* buffer, ByteCount* actualCount);
OSErr FSGetForkSize(FSIORefNum forkRefNum, SInt64* forkSize);
OSErr FSSetForkSize(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset);
OSErr FSGetForkPosition(FSIORefNum forkRefNum, SInt64* position);
OSErr FSSetForkPosition(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset);
OSErr FSFlushFork(FSIORefNum forkRefNum);
// -1421 when the item already has a resource fork.
OSErr FSCreateResourceFork(const FSRef* ref, UniCharCount forkNameLength, const UniChar* forkName, UInt32 flags);
// The item an open fork belongs to (it follows renames and moves of the open file).
OSErr FSGetForkCBInfo(FSIORefNum desiredRefNum, FSVolumeRefNum volume, SInt16* iterator, FSIORefNum* actualRefNum,
                      struct FSForkInfo* forkInfo, FSRef* ref, HFSUniStr255* outForkName);

#pragma pack(push, 2)
struct FSForkInfo {
    SInt8 flags;
    SInt8 permissions;
    FSVolumeRefNum volume;
    UInt32 reserved2;
    UInt32 nodeID;
    UInt32 forkID;
    UInt64 currentPosition;
    UInt64 logicalEOF;
    UInt64 physicalEOF;
    UInt64 process;
};

// Parameter block of the fork calls.
struct FSForkIOParam {
    void* qLink;
    SInt16 qType;
    SInt16 ioTrap;
    Ptr ioCmdAddr;
    void* ioCompletion;
    OSErr ioResult;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    SInt16 forkRefNum;
    UInt8 reserved4;
    SInt8 permissions;
    const FSRef* ref;
    Ptr buffer;
    UInt32 requestCount;
    UInt32 actualCount;
    UInt16 positionMode;
    SInt64 positionOffset;
    UInt32 allocationFlags;
    UInt64 allocationAmount;
    UniCharCount forkNameLength;
    const UniChar* forkName;
    void* forkIterator;
    HFSUniStr255* outForkName;
};

struct FSForkCBInfoParam {
    void* qLink;
    SInt16 qType;
    SInt16 ioTrap;
    Ptr ioCmdAddr;
    void* ioCompletion;
    OSErr ioResult;
    SInt16 desiredRefNum;
    SInt16 volumeRefNum;
    SInt16 iterator;
    SInt16 actualRefNum;
    FSRef* ref;
    FSForkInfo* forkInfo;
    HFSUniStr255* forkName;
};

// Parameter block of PBMakeFSRefSync: (volume, directory id, name) to FSRef.
struct FSRefParam {
    void* qLink;
    SInt16 qType;
    SInt16 ioTrap;
    Ptr ioCmdAddr;
    void* ioCompletion;
    OSErr ioResult;
    ConstStringPtr ioNamePtr;
    SInt16 ioVRefNum;
    SInt16 reserved1;
    UInt8 reserved2;
    UInt8 reserved3;
    const FSRef* ref;
    FSCatalogInfoBitmap whichInfo;
    FSCatalogInfo* catInfo;
    UniCharCount nameLength;
    const UniChar* name;
    SInt32 ioDirID;
    FSSpec* spec;
    FSRef* parentRef;
    FSRef* newRef;
    TextEncoding textEncodingHint;
    HFSUniStr255* outName;
};
#pragma pack(pop)

OSErr PBMakeFSRefSync(FSRefParam* paramBlock);
OSErr PBOpenForkSync(FSForkIOParam* paramBlock);
OSErr PBCloseForkSync(FSForkIOParam* paramBlock);
OSErr PBReadForkSync(FSForkIOParam* paramBlock);
OSErr PBWriteForkSync(FSForkIOParam* paramBlock);
OSErr PBGetForkSizeSync(FSForkIOParam* paramBlock);
OSErr PBSetForkSizeSync(FSForkIOParam* paramBlock);
OSErr PBGetForkCBInfoSync(FSForkCBInfoParam* paramBlock);

// Dates: seconds since 1904-01-01 00:00 UTC, 48 bits, with a 16-bit fraction.
void UTCDateTimeFromUnix(SInt64 seconds, UInt32 nanoseconds, UTCDateTime* out);
SInt64 UTCDateTimeToUnix(const UTCDateTime& date, UInt32* nanoseconds);
