/*
 * Locates a file or folder by volume, directory ID and name, and asks the Carbon File Manager
 * about it. With a name, the object means that entry of the directory, which need not exist; with
 * an empty name it means the directory itself. The constructors bring references, specs, URLs and
 * paths into one of these forms. The queries go the other way: GetFSRef builds a new FSRef from
 * the three values on each call, so a missing item shows up there. mFolderRef caches the
 * directory's reference, and const methods may fill it too.
 */
#include "foundation/TFSSpec.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"
#include "foundation/TFSSpecHelpers.h"

#include <CarbonCore/CFURLFSRef.h>
#include <CarbonCore/Files.h>
#include <CoreFoundation/CFBundle.h>
#include <LaunchServices/LaunchServices.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

using namespace fileitems;

namespace {

// Enough to choose between the two forms: the flags tell folder from file, a folder is stored by
// its node ID, and a file by its parent's ID.
constexpr FSCatalogInfoBitmap kIdentityInfo =
    kFSCatInfoNodeFlags | kFSCatInfoVolume | kFSCatInfoParentDirID | kFSCatInfoNodeID;

// The empty Pascal name makes the File Manager resolve the volume and directory ID to the
// directory itself instead of an entry in it. It fails if no such directory exists.
OSErr MakeFolderRef(SInt16 volume, SInt32 directoryID, FSRef* out)
{
    FSRefParam pb;
    std::memset(&pb, 0, sizeof pb);
    static const unsigned char kEmpty[1] = {0};
    pb.ioNamePtr = kEmpty;
    pb.ioVRefNum = volume;
    pb.ioDirID = directoryID;
    pb.newRef = out;
    return PBMakeFSRefSync(&pb);
}

} // namespace

TFSSpec::TFSSpec() : mVolume(0), mDirectoryID(0), mName(EmptyCFString(), kTCFRetain), mFolderRefValid(false)
{
    // Assignment copies these bytes even while mFolderRefValid is false, so they start out
    // defined.
    std::memset(&mFolderRef, 0, sizeof mFolderRef);
}

// The cached folder reference is not taken over; the copy looks its folder up again when it first
// needs it.
TFSSpec::TFSSpec(const TFSSpec& other) : TFSSpec()
{
    mVolume = other.mVolume;
    mDirectoryID = other.mDirectoryID;
    mName = other.mName;
}

// The source keeps its volume and directory ID but loses its name, so afterwards it denotes the
// directory and no longer the item.
TFSSpec::TFSSpec(TFSSpec&& other) noexcept
    : mVolume(other.mVolume), mDirectoryID(other.mDirectoryID), mName(std::move(other.mName)), mFolderRefValid(false)
{
    std::memset(&mFolderRef, 0, sizeof mFolderRef);
}

TFSSpec::TFSSpec(const FSRef& ref) : TFSSpec() { FromFSRef(ref); }

// The folder must exist and be a directory; the named item may be missing. Errors from the catalog
// are thrown as they come, and a file passed as the folder gives paramErr.
TFSSpec::TFSSpec(const FSRef& folder, const TCFString& name) : TFSSpec()
{
    FSCatalogInfo info;
    if (OSErr e = FSGetCatalogInfo(&folder, kIdentityInfo, &info, nullptr, nullptr, nullptr))
        ThrowLException(e);
    if (!(info.nodeFlags & kFSNodeIsDirectoryMask))
        ThrowLException(paramErr);
    mVolume = info.volume;
    mDirectoryID = SInt32(info.nodeID);
    mName = name;
    // Set before Canonicalise, which then takes the folder from the cache and needs no lookup by
    // ID.
    mFolderRef = folder;
    mFolderRefValid = true;
    Canonicalise();
}

// Does not throw for a missing folder or item: Canonicalise then leaves the three values as given.
TFSSpec::TFSSpec(SInt16 volume, SInt32 directoryID, const TCFString& name) : TFSSpec()
{
    mVolume = volume;
    mDirectoryID = directoryID;
    mName = name;
    Canonicalise();
}

TFSSpec::TFSSpec(SInt16 volume, SInt32 directoryID) : TFSSpec()
{
    FSSpec location;
    // Zeroing also sets the name length to 0, so the spec stands for the directory itself. Any
    // failure to resolve it is reported as fnfErr.
    std::memset(&location, 0, sizeof location);
    location.vRefNum = volume;
    location.parID = directoryID;
    FSRef ref;
    if (FSpMakeFSRef(&location, &ref) != noErr)
        ThrowLException(fnfErr);
    FromFSRef(ref);
}

TFSSpec::TFSSpec(const FSSpec& location) : TFSSpec()
{
    FSRef ref;
    if (FSpMakeFSRef(&location, &ref) == noErr) {
        FromFSRef(ref);
        return;
    }
    // FSMakeFSSpec returns fnfErr when the folder exists but the item does not, and still fills in
    // a usable spec. After any other error that record cannot be relied on, so the caller's values
    // are kept as they are.
    FSSpec made;
    OSErr e = FSMakeFSSpec(location.vRefNum, location.parID, location.name, &made);
    const FSSpec& use = (e == noErr || e == fnfErr) ? made : location;
    mVolume = use.vRefNum;
    mDirectoryID = use.parID;
    mName = TCFString(CFStringCreateWithPascalString(nullptr, use.name, GetSystemTextEncoding()));
}

TFSSpec::TFSSpec(CFURLRef url) : TFSSpec()
{
    if (!url)
        ThrowLException(fnfErr);
    FSRef ref;
    if (CFURLGetFSRef(url, &ref)) {
        FromFSRef(ref);
        return;
    }
    // The item does not exist yet, so only its parent has to resolve. The last component is in
    // POSIX form, where a colon stands for the slash of an HFS name: "1:2" is stored as "1/2".
    TCFType<CFURLRef> parent(CFURLCreateCopyDeletingLastPathComponent(nullptr, url));
    TCFString last(CFURLCopyLastPathComponent(url));
    TCFString name = ReplaceAll(last, CFSTR(":"), CFSTR("/"));
    FSRef folder;
    if (!parent || !CFURLGetFSRef(parent, &folder))
        ThrowLException(fnfErr);
    *this = TFSSpec(folder, name);
}

// Accepts a URL or a path. An item that does not exist is accepted as long as its folder does.
TFSSpec::TFSSpec(const char* text) : TFSSpec()
{
    if (!text)
        ThrowLException(fnfErr);
    const char* colon = std::strchr(text, ':');
    const char* scheme = std::strstr(text, "://");
    const char* slash = std::strchr(text, '/');
    if (colon && scheme && slash && colon < slash && colon == scheme) {
        TCFType<CFURLRef> url(CFURLCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text), CFIndex(std::strlen(text)),
                                                   kCFStringEncodingUTF8, nullptr));
        if (!url)
            ThrowLException(fnfErr);
        *this = TFSSpec(url.Get());
        return;
    }
    std::string path = text;
    if (path.empty() || path[0] != '/') {
        // Only relative paths are resolved here. realpath allocates its result, which must be
        // freed, and fails for a missing item; the path then stays relative and is refused below
        // unless FSPathMakeRef accepts it.
        if (char* real = realpath(text, nullptr)) {
            path = real;
            std::free(real);
        }
    }
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) == noErr) {
        FromFSRef(ref);
        return;
    }
    // Without this, "/a/b/" would split into the folder "/a/b" and an empty name. One slash is
    // removed, and a lone "/" is left alone.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t last = path.find_last_of('/');
    if (last == std::string::npos || path[0] != '/')
        ThrowLException(fnfErr);
    std::string name = path.substr(last + 1);
    // "/a/b" splits at index 2 into "/a" and "b". For "/b" the split is at index 0, where the part
    // before it would be empty, so the root is written out.
    std::string folder = last == 0 ? "/" : path.substr(0, last);
    if (name.empty() || name.size() > 1023 || folder.size() > 1023)
        ThrowLException(fnfErr);
    FSRef folderRef;
    if (OSErr e = FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &folderRef, nullptr))
        ThrowLException(e);
    TCFString cfName = FromUtf8(name);
    *this = TFSSpec(folderRef, ReplaceAll(cfName, CFSTR(":"), CFSTR("/")));
}

// Trusts the caller's record and does not ask the disk. The record must have been read with the
// fields of kIdentityInfo; a folder's name is ignored because its node ID identifies it.
TFSSpec::TFSSpec(const FSCatalogInfo& info, const HFSUniStr255& name) : TFSSpec()
{
    mVolume = info.volume;
    if (info.nodeFlags & kFSNodeIsDirectoryMask) {
        mDirectoryID = SInt32(info.nodeID);
    } else {
        mDirectoryID = SInt32(info.parentDirID);
        mName = FromHFS(name);
    }
}

// Puts the same directory ID and name on another volume. MakeFSRef is called only for its check:
// it throws fnfErr unless an item exists there.
TFSSpec::TFSSpec(const TFSSpec& other, SInt16 volume) : TFSSpec()
{
    mVolume = volume;
    mDirectoryID = other.mDirectoryID;
    mName = other.mName;
    (void)MakeFSRef();
}

// Unlike the copy constructor, this carries the cached folder reference along, so a folder
// resolved for a temporary object need not be looked up again.
TFSSpec& TFSSpec::operator=(const TFSSpec& other)
{
    mVolume = other.mVolume;
    mDirectoryID = other.mDirectoryID;
    mName = other.mName;
    mFolderRef = other.mFolderRef;
    mFolderRefValid = other.mFolderRefValid;
    return *this;
}

// Compares the stored values without asking the disk; the name comparison is case-sensitive. A
// folder held by its own ID and the same folder held as parent and name are unequal, which is why
// the constructors bring existing items into one form.
bool TFSSpec::operator==(const TFSSpec& other) const
{
    return mVolume == other.mVolume && mDirectoryID == other.mDirectoryID &&
           (mName.Get() == other.mName.Get() || CFStringCompare(mName, other.mName, 0) == kCFCompareEqualTo);
}

void TFSSpec::SetName(const TCFString& name)
{
    // The cache survives only if both names are empty or both are not. Say folder 10 and the name
    // "sub" were canonicalised to folder 20 with no name: the cache still refers to 10. Naming an
    // entry "a" now means "a" in 20, so the old reference has to go.
    bool keep = mFolderRefValid && (mName.IsEmpty() == name.IsEmpty());
    mName = name;
    mFolderRefValid = keep;
}

// Replaces the three values with those of an existing item, throwing if the catalog cannot be
// read. It does not clear a cached folder reference; the constructors that call it here start
// without one.
void TFSSpec::FromFSRef(const FSRef& ref)
{
    FSCatalogInfo info;
    HFSUniStr255 name;
    FSRef parent;
    if (OSErr e = FSGetCatalogInfo(&ref, kIdentityInfo, &info, &name, nullptr, &parent))
        ThrowLException(e);
    mVolume = info.volume;
    if (info.nodeFlags & kFSNodeIsDirectoryMask) {
        mDirectoryID = SInt32(info.nodeID);
        mName = kEmptyTCFString;
        return;
    }
    mDirectoryID = SInt32(info.parentDirID);
    mName = FromHFS(name);
    if (!mName.IsEmpty())
        return;
    // The catalog gave no name: find the entry in its folder by its ids.
    FSIterator it;
    if (OSErr e = FSOpenIterator(&parent, kFSIterateFlat, &it))
        ThrowLException(e);
    bool found = false;
    while (!found) {
        ItemCount n = 0;
        FSCatalogInfo entry;
        HFSUniStr255 entryName;
        // Reads one entry per call, so the loop can stop at the match. The same bitmap as above is
        // requested because the volume, parent ID and node ID are all compared.
        OSErr e = FSGetCatalogInfoBulk(it, 1, &n, nullptr, kIdentityInfo, &entry, nullptr, nullptr, &entryName);
        if (e == afpAccessDenied)
            continue;
        if (e || n == 0)
            break;
        if (entry.volume == info.volume && entry.parentDirID == info.parentDirID && entry.nodeID == info.nodeID) {
            mName = FromHFS(entryName);
            found = true;
        }
    }
    // Closed before the throw below, so a failed search does not leave the iterator open.
    FSCloseIterator(it);
    if (!found)
        ThrowLException(fnfErr);
    mFolderRef = parent;
    mFolderRefValid = true;
}

// Brings an item that exists into the stored form: a folder becomes its own ID with an empty name,
// and a file takes the catalog's spelling of its name, so "readme" may turn into "ReadMe" on a
// volume that ignores case. If the lookup fails nothing changes, which is how an item yet to be
// created keeps its name.
void TFSSpec::Canonicalise()
{
    FSRef folder;
    if (GetDirectoryFSRef(&folder) != noErr || mName.IsEmpty())
        return;
    HFSUniStr255 u = ToHFS(mName);
    FSRef item;
    FSCatalogInfo info;
    HFSUniStr255 name;
    if (FSMakeFSRefUnicode(&folder, u.length, u.unicode, 0, &item) != noErr ||
        FSGetCatalogInfo(&item, kIdentityInfo, &info, &name, nullptr, nullptr) != noErr)
        return;
    mVolume = info.volume;
    if (info.nodeFlags & kFSNodeIsDirectoryMask) {
        mDirectoryID = SInt32(info.nodeID);
        mName = kEmptyTCFString;
    } else {
        mDirectoryID = SInt32(info.parentDirID);
        mName = FromHFS(name);
    }
}

// A stored name is returned even if the item is missing. For a folder held by ID the name comes
// from the catalog, and is empty if that fails.
TCFString TFSSpec::GetName() const
{
    if (!mName.IsEmpty())
        return mName;
    FSRef folder;
    HFSUniStr255 name;
    if (GetDirectoryFSRef(&folder) != noErr ||
        FSGetCatalogInfo(&folder, kFSCatInfoNone, nullptr, &name, nullptr, nullptr) != noErr)
        return kEmptyTCFString;
    return FromHFS(name);
}

// For a named item the stored directory is the parent already; a folder held by ID has to be asked
// for its own. 0 means the lookup failed.
SInt32 TFSSpec::GetParentDirID() const
{
    if (!mName.IsEmpty())
        return mDirectoryID;
    FSRef folder;
    FSCatalogInfo info;
    if (GetDirectoryFSRef(&folder) != noErr ||
        FSGetCatalogInfo(&folder, kFSCatInfoParentDirID, &info, nullptr, nullptr, nullptr) != noErr)
        return 0;
    return SInt32(info.parentDirID);
}

OSErr TFSSpec::GetDirectoryFSRef(FSRef* out) const
{
    // With an empty name the cache may still refer to the parent, as after Canonicalise, so it is
    // used for named items only. A cached reference is returned without asking the disk, so noErr
    // does not prove that the folder still exists.
    if (mFolderRefValid && !mName.IsEmpty()) {
        *out = mFolderRef;
        return noErr;
    }
    OSErr e = MakeFolderRef(mVolume, mDirectoryID, out);
    if (e == noErr) {
        mFolderRef = *out;
        mFolderRefValid = true;
    }
    return e;
}

// Succeeds only if the item exists at this moment, which is what lets Exists and the false or 0
// results of the queries rest on it.
bool TFSSpec::GetFSRef(FSRef* out) const
{
    if (!IsValid())
        return false;
    if (!mName.IsEmpty()) {
        FSRef folder;
        if (GetDirectoryFSRef(&folder) != noErr)
            return false;
        HFSUniStr255 u = ToHFS(mName);
        return FSMakeFSRefUnicode(&folder, u.length, u.unicode, 0, out) == noErr;
    }
    return MakeFolderRef(mVolume, mDirectoryID, out) == noErr;
}

FSRef TFSSpec::MakeFSRef() const
{
    FSRef ref;
    if (!GetFSRef(&ref))
        ThrowLException(fnfErr);
    return ref;
}

bool TFSSpec::Exists() const
{
    FSRef scratch;
    return GetFSRef(&scratch);
}

// Works for a named item that does not exist, as long as its folder can be resolved; CopyPath and
// CopyDisplayName depend on that. A folder held by ID yields the folder that encloses it.
FSRef TFSSpec::GetParentFSRef() const
{
    FSRef folder;
    if (OSErr e = GetDirectoryFSRef(&folder))
        ThrowLException(e);
    if (!mName.IsEmpty())
        return folder;
    FSRef parent;
    if (OSErr e = FSGetCatalogInfo(&folder, kFSCatInfoNone, nullptr, nullptr, nullptr, &parent))
        ThrowLException(e);
    return parent;
}

// For callers that want a plain false: every exception is caught, and out is written only on
// success.
bool TFSSpec::TryGetParentFSRef(FSRef* out) const
{
    if (!IsValid())
        return false;
    try {
        *out = GetParentFSRef();
        return true;
    } catch (...) {
        return false;
    }
}

// For an existing item the catalog supplies the spec, so a folder held by ID comes back as its
// parent's ID and its name, not as mDirectoryID. Only a missing item is built from the stored
// values.
FSSpec TFSSpec::GetFSSpec() const
{
    FSSpec location;
    std::memset(&location, 0, sizeof location);
    FSRef ref;
    if (GetFSRef(&ref)) {
        if (OSErr e = FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &location, nullptr))
            ThrowLException(e);
        return location;
    }
    location.vRefNum = mVolume;
    location.parID = mDirectoryID;
    Str255 name;
    if (!CFStringGetPascalString(mName, name, sizeof name, GetSystemTextEncoding()))
        name[0] = 0;
    // Keeps at most 31 bytes of the name: a length of 40 becomes 31 and the rest is dropped. A
    // name that cannot be converted has length 0 here.
    location.name[0] = std::min<UInt8>(name[0], 31);
    std::memcpy(location.name + 1, name + 1, location.name[0]);
    return location;
}

TCFString TFSSpec::CopyPath(CFURLPathStyle style) const
{
    TCFString result = kEmptyTCFString;
    TCFType<CFURLRef> url;
    FSRef ref;
    if (GetFSRef(&ref)) {
        url.Adopt(CFURLCreateFromFSRef(nullptr, &ref));
    } else {
        // For a missing item the path is made from its folder, so this throws if the folder is
        // missing too. A slash in the stored name must become a colon, or "1/2" would read as two
        // path components.
        FSRef folder = GetParentFSRef();
        TCFString component = ReplaceAll(mName, CFSTR("/"), CFSTR(":"));
        TCFType<CFURLRef> folderURL(CFURLCreateFromFSRef(nullptr, &folder));
        if (folderURL)
            url.Adopt(CFURLCreateCopyAppendingPathComponent(nullptr, folderURL, component, false));
    }
    if (url) {
        CFStringRef path = CFURLCopyFileSystemPath(url, style);
        if (path)
            result.Adopt(path);
    }
    return result;
}

// The stored name is the fallback if Launch Services gives none; for a folder held by ID that is
// the empty string. A named item whose folder cannot be resolved makes this throw.
TCFString TFSSpec::CopyDisplayName() const
{
    TCFString result = mName;
    CFStringRef display = nullptr;
    FSRef ref;
    if (!mName.IsEmpty()) {
        if (GetFSRef(&ref)) {
            (void)LSCopyDisplayNameForRef(&ref, &display);
        } else {
            FSRef folder = GetParentFSRef();
            TCFString component = ReplaceAll(mName, CFSTR("/"), CFSTR(":"));
            TCFType<CFURLRef> folderURL(CFURLCreateFromFSRef(nullptr, &folder));
            if (folderURL) {
                TCFType<CFURLRef> url(CFURLCreateCopyAppendingPathComponent(nullptr, folderURL, component, false));
                if (url)
                    (void)LSCopyDisplayNameForURL(url, &display);
            }
        }
    } else if (GetDirectoryFSRef(&ref) == noErr) {
        (void)LSCopyDisplayNameForRef(&ref, &display);
    }
    if (display)
        result.Adopt(display);
    return result;
}

// Fills only the fields named in the bitmap, and info may be used only after a true result. The
// queries built on it therefore answer false or 0 for a missing item.
bool TFSSpec::ReadCatalog(FSCatalogInfoBitmap bitmap, FSCatalogInfo& info) const
{
    FSRef ref;
    return GetFSRef(&ref) && FSGetCatalogInfo(&ref, bitmap, &info, nullptr, nullptr, nullptr) == noErr;
}

bool TFSSpec::IsDirectory() const
{
    FSCatalogInfo info;
    return ReadCatalog(kFSCatInfoNodeFlags, info) && (info.nodeFlags & kFSNodeIsDirectoryMask);
}

bool TFSSpec::IsVolumeRoot() const
{
    FSCatalogInfo info;
    // The root folder of a volume has the reserved parent ID fsRtParID, which no other folder has.
    return ReadCatalog(kFSCatInfoNodeFlags | kFSCatInfoParentDirID, info) && (info.nodeFlags & kFSNodeIsDirectoryMask) &&
           info.parentDirID == UInt32(fsRtParID);
}

bool TFSSpec::IsLocked() const
{
    FSCatalogInfo info;
    return ReadCatalog(kFSCatInfoNodeFlags, info) && (info.nodeFlags & kFSNodeLockedMask);
}

// Returns the state before the call, whether or not the change succeeds; false can also mean that
// the item could not be read.
bool TFSSpec::SetLocked(bool locked)
{
    FSRef ref;
    FSCatalogInfo info;
    if (!GetFSRef(&ref) || FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags, &info, nullptr, nullptr, nullptr) != noErr)
        return false;
    bool was = (info.nodeFlags & kFSNodeLockedMask) != 0;
    if (was != locked) {
        // Starts from the flags just read, so only the lock bit differs when they are written
        // back.
        info.nodeFlags = UInt16(locked ? info.nodeFlags | kFSNodeLockedMask : info.nodeFlags & ~kFSNodeLockedMask);
        (void)FSSetCatalogInfo(&ref, kFSCatInfoNodeFlags, &info);   // a failed change leaves the old state
    }
    return was;
}

bool TFSSpec::IsInvisible() const
{
    TCFString name = GetName();
    if (!name.IsEmpty() && CFStringGetCharacterAtIndex(name, 0) == '.')
        return true;
    FSCatalogInfo info;
    if (!ReadCatalog(kFSCatInfoNodeFlags | kFSCatInfoFinderInfo, info))
        return false;
    // Works for folders as well, since FileInfo and FolderInfo hold finderFlags at the same
    // offset.
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    return (fi.finderFlags & kIsInvisible) != 0;
}

bool TFSSpec::IsPackage() const
{
    FSRef ref;
    return GetFSRef(&ref) && IsPackageRef(ref);
}

// Only folders can be packages. The bundle flag and the name suffix come from the one catalog
// call, so Launch Services is asked only if neither decides.
bool TFSSpec::IsPackageRef(const FSRef& ref)
{
    FSCatalogInfo info;
    HFSUniStr255 name;
    if (FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags | kFSCatInfoFinderInfo, &info, &name, nullptr, nullptr) != noErr ||
        !(info.nodeFlags & kFSNodeIsDirectoryMask))
        return false;
    FolderInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    if (fi.finderFlags & kHasBundle)
        return true;
    TCFString n = FromHFS(name);
    for (CFStringRef ext : {CFSTR(".nib"), CFSTR(".app"), CFSTR(".bundle"), CFSTR(".framework"), CFSTR(".quillon")})
        if (EndsWithNoCase(n, ext))
            return true;
    LSItemInfoRecord ls;
    if (LSCopyItemInfoForRef(&ref, kLSRequestBasicFlagsOnly, &ls) != noErr)
        return false;
    return (ls.flags & kLSItemInfoIsPackage) != 0;
}

OSType TFSSpec::GetFileType() const
{
    // An empty name always means a folder, so this is answered without reading the disk. For a
    // named item 0 can mean a failed read or a file with no type.
    if (mName.IsEmpty())
        return FourCC("fold");
    FSCatalogInfo info;
    if (!ReadCatalog(kFSCatInfoFinderInfo, info))
        return 0;
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    return fi.fileType;
}

OSType TFSSpec::GetFileCreator() const
{
    FSCatalogInfo info;
    if (!ReadCatalog(kFSCatInfoFinderInfo, info))
        return 0;
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    return fi.fileCreator;
}

void TFSSpec::GetCreatorAndType(OSType* creator, OSType* type) const
{
    *creator = 0;
    *type = 0;
    // Throws for a missing item; both results are already 0 by then.
    FSRef ref = MakeFSRef();
    FSCatalogInfo info;
    if (OSErr e = FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags | kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr))
        ThrowLException(e);
    if (!(info.nodeFlags & kFSNodeIsDirectoryMask)) {
        FileInfo fi;
        std::memcpy(&fi, info.finderInfo, sizeof fi);
        *creator = fi.fileCreator;
        *type = fi.fileType;
        return;
    }
    *creator = FourCC("MACS");
    *type = FourCC("fold");
    TCFType<CFURLRef> url(CFURLCreateFromFSRef(nullptr, &ref));
    if (url) {
        TCFType<CFBundleRef> bundle(CFBundleCreate(nullptr, url));
        if (bundle) {
            // The type comes first in this call and the creator second, the reverse of this
            // method's own order. Whatever the bundle reports replaces the folder defaults set
            // above.
            UInt32 t = 0, c = 0;
            CFBundleGetPackageInfo(bundle, &t, &c);
            *type = t;
            *creator = c;
        }
    }
}

void TFSSpec::SetTypeAndCreator(OSType creator, OSType type)
{
    FSRef ref = MakeFSRef();
    FSCatalogInfo info;
    if (OSErr e = FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags | kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr))
        ThrowLException(e);
    if (info.nodeFlags & kFSNodeIsDirectoryMask)
        return;
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    // Nothing is written if both codes already match, so the file's catalog entry is left alone.
    if (fi.fileCreator == creator && fi.fileType == type)
        return;
    fi.fileCreator = creator;
    fi.fileType = type;
    // The codes go back into the record that was read, so the Finder flags and the other fields in
    // it keep their values.
    std::memcpy(info.finderInfo, &fi, sizeof fi);
    if (OSErr e = FSSetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info))
        ThrowLException(e);
}

// Reports failure by its result instead of throwing, and leaves out untouched then. For a folder
// the copied bytes are laid out as a FolderInfo.
OSErr TFSSpec::GetFinderInfo(FileInfo* out) const
{
    FSRef ref;
    if (!GetFSRef(&ref))
        return fnfErr;
    FSCatalogInfo info;
    OSErr e = FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags | kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr);
    if (e == noErr)
        std::memcpy(out, info.finderInfo, sizeof *out);
    return e;
}

void TFSSpec::GetCatalogInfo(FSCatalogInfoBitmap bitmap, FSCatalogInfo* info) const
{
    FSRef ref = MakeFSRef();
    if (OSErr e = FSGetCatalogInfo(&ref, bitmap, info, nullptr, nullptr, nullptr))
        ThrowLException(e);
}

void TFSSpec::SetCatalogInfo(FSCatalogInfoBitmap bitmap, const FSCatalogInfo* info)
{
    FSRef ref = MakeFSRef();
    if (OSErr e = FSSetCatalogInfo(&ref, bitmap, info))
        ThrowLException(e);
}

// 0 stands for an empty fork, a folder and a failed read alike.
SInt64 TFSSpec::GetForkSize(bool resourceFork) const
{
    FSCatalogInfo info;
    if (!ReadCatalog(kFSCatInfoNodeFlags | kFSCatInfoDataSizes | kFSCatInfoRsrcSizes, info) ||
        (info.nodeFlags & kFSNodeIsDirectoryMask))
        return 0;
    return SInt64(resourceFork ? info.rsrcLogicalSize : info.dataLogicalSize);
}

SInt64 TFSSpec::GetPhysicalSize() const
{
    FSCatalogInfo info;
    if (!ReadCatalog(kFSCatInfoNodeFlags | kFSCatInfoDataSizes | kFSCatInfoRsrcSizes, info) ||
        (info.nodeFlags & kFSNodeIsDirectoryMask))
        return 0;
    // Adds the space allocated to both forks, so the sum can exceed the two logical sizes: forks
    // with 4096 bytes allocated each give 8192.
    return SInt64(info.dataPhysicalSize + info.rsrcPhysicalSize);
}

UInt64 TFSSpec::GetContentModDate() const
{
    FSCatalogInfo info;
    if (!ReadCatalog(kFSCatInfoContentMod, info))
        return 0;
    // Copies the eight bytes of the UTCDateTime record as they lie in memory; the result is not a
    // count of seconds. 0 is also returned if the read fails.
    UInt64 v;
    std::memcpy(&v, &info.contentModDate, sizeof v);
    return v;
}

UInt32 TFSSpec::GetNodeID() const
{
    FSCatalogInfo info;
    return ReadCatalog(kFSCatInfoNodeID, info) ? info.nodeID : 0;
}
