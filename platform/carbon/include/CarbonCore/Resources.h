#pragma once
// Resource Manager: the classic resource-fork format (header, data area, map with type list, reference
// list and name list) over a file's resource fork, with the chain of open resource files. ResError is kept
// per thread.

#include <CarbonCore/Files.h>
#include <MacErrors.h>
#include <MacTypes.h>

typedef SInt16 ResID;
typedef SInt16 ResAttributes;
typedef SInt16 ResFileRefNum;
typedef SInt16 ResFileAttributes;
typedef SInt16 ResourceIndex;
typedef SInt16 ResourceCount;

enum : SInt16 {
    resSysHeap = 64,
    resPurgeable = 32,
    resLocked = 16,
    resProtected = 8,
    resPreload = 4,
    resChanged = 2,
};
enum : SInt16 {
    mapReadOnly = 128,
    mapCompact = 64,
    mapChanged = 32,
};
enum : OSErr {
    resourceInMemory = -188,
    writingPastEnd = -189,
    inputOutOfBounds = -190,
};

OSErr ResError(void);

// Resource files. The returned reference is above 0, or -1 with ResError set.
ResFileRefNum FSOpenResFile(const FSRef* ref, SInt8 permission);
// Creates the file (when missing) with an empty resource map; ResError -48 when it already has one.
void FSCreateResFile(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name, FSCatalogInfoBitmap whichInfo,
                     const FSCatalogInfo* catalogInfo, FSRef* newRef, FSSpec* newSpec);
// The FSSpec forms.
void FSpCreateResFile(const FSSpec* spec, OSType creator, OSType fileType, ScriptCode scriptTag);
ResFileRefNum FSpOpenResFile(const FSSpec* spec, SInt8 permission);
void CloseResFile(ResFileRefNum refNum);
void UpdateResFile(ResFileRefNum refNum);
void UseResFile(ResFileRefNum refNum);
// The current resource file; -1 when none is open.
ResFileRefNum CurResFile(void);
ResFileRefNum HomeResFile(Handle theResource);
ResFileAttributes GetResFileAttrs(ResFileRefNum refNum);
void SetResFileAttrs(ResFileRefNum refNum, ResFileAttributes attrs);

// Loading. The whole chain is searched from the current file down; the "1" forms search the current file.
Handle GetResource(ResType theType, ResID theID);
Handle Get1Resource(ResType theType, ResID theID);
Handle GetNamedResource(ResType theType, ConstStr255Param name);
Handle Get1NamedResource(ResType theType, ConstStr255Param name);
Handle GetIndResource(ResType theType, ResourceIndex index);
Handle Get1IndResource(ResType theType, ResourceIndex index);
ResourceCount CountResources(ResType theType);
ResourceCount Count1Resources(ResType theType);
ResourceCount CountTypes(void);
ResourceCount Count1Types(void);
void GetIndType(ResType* theType, ResourceIndex index);
void Get1IndType(ResType* theType, ResourceIndex index);
void SetResLoad(Boolean load);
// Disposes of the resource's handle; the resource stays in its file.
void ReleaseResource(Handle theResource);
// The handle stops being a resource and becomes the caller's plain handle.
void DetachResource(Handle theResource);
void LoadResource(Handle theResource);

// Information. GetResAttrs on a handle that is not a resource sets ResError -192.
ResAttributes GetResAttrs(Handle theResource);
void SetResAttrs(Handle theResource, ResAttributes attrs);
void GetResInfo(Handle theResource, ResID* theID, ResType* theType, Str255 name);
void SetResInfo(Handle theResource, ResID theID, ConstStr255Param name);
SInt32 GetResourceSizeOnDisk(Handle theResource);
SInt32 GetMaxResourceSize(Handle theResource);

// Changing. AddResource makes the handle a resource of the current file (the file then owns it).
void AddResource(Handle theData, ResType theType, ResID theID, ConstStr255Param name);
void ChangedResource(Handle theResource);
void RemoveResource(Handle theResource);
void WriteResource(Handle theResource);
ResID UniqueID(ResType theType);
ResID Unique1ID(ResType theType);

// Strings: 'STR ' and entries of 'STR#' (index from 1; an empty string when missing).
StringHandle GetString(SInt16 stringID);
void GetIndString(Str255 theString, SInt16 strListID, SInt16 index);
