// File Manager calls: references, catalog information, iteration, item changes, volumes and forks.

#include <CarbonCore/Files.h>

#include "CarbonInternal.h"

#include <CoreFoundation/CFString.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

using namespace carbon;

namespace {

// Has no terminating zero, so its size is exactly the 13 characters that ForkKind compares and
// FSGetResourceForkName copies.
constexpr UniChar kResourceForkName[] = {'R', 'E', 'S', 'O', 'U', 'R', 'C', 'E', '_', 'F', 'O', 'R', 'K'};

// ---------------------------------------------------------------------------------------------------------
// MacRoman names of FSSpecs

bool PascalToUtf16(ConstStr255Param p, std::u16string& out)
{
    out.clear();
    // A missing or empty name is a success with an empty result; LocateItem reads that as the
    // folder itself.
    if (!p || p[0] == 0)
        return true;
    CFStringRef s = CFStringCreateWithPascalString(nullptr, p, kCFStringEncodingMacRoman);
    if (!s)
        return false;
    // The length counts UTF-16 units, which is just what the output string is sized in.
    CFIndex n = CFStringGetLength(s);
    out.resize(size_t(n));
    CFStringGetCharacters(s, CFRangeMake(0, n), reinterpret_cast<UniChar*>(out.data()));
    CFRelease(s);
    return true;
}

// Writes a length byte and up to capacity bytes after it, so the buffer needs capacity + 1 bytes:
// 64 for the 63 used with an FSSpec. Characters without a MacRoman form become '?', longer names
// are cut, and a failed conversion leaves an empty name.
void Utf16ToPascal(const std::u16string& u, unsigned char* out, size_t capacity)
{
    out[0] = 0;
    CFStringRef s = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(u.data()), CFIndex(u.size()));
    if (!s)
        return;
    CFIndex used = 0;
    CFStringGetBytes(s, CFRangeMake(0, CFStringGetLength(s)), kCFStringEncodingMacRoman, '?', false, out + 1,
                     CFIndex(capacity), &used);
    out[0] = UInt8(std::min<CFIndex>(used, CFIndex(capacity)));
    CFRelease(s);
}

// ---------------------------------------------------------------------------------------------------------
// Open forks

struct Fork {
    int fd = -1;              // -1: a resource fork that has no sidecar yet (read only: empty)
    bool resource = false;
    // Whether the fork was really opened for writing. This can be false although permissions holds
    // fsCurPerm, which falls back to reading.
    bool write = false;
    // The access asked for, without the upper bits. FSGetForkCBInfo reports it, and ForkIsOpen
    // uses it to recognize shared writers.
    SInt8 permissions = 0;
    uint64_t base = 0;        // where the fork's bytes start in the file
    uint32_t lengthField = 0; // resource fork: where the sidecar records its length
    // The current position, counted from the start of the fork; base is added only when the file
    // itself is addressed.
    SInt64 mark = 0;
    // The item as resolved at opening. Its device and inode numbers are what the open-fork checks
    // compare, so they hold across a rename.
    RefData node;
    std::mutex markLock;
    // Runs when the last shared_ptr goes, so a read or write still in progress keeps its
    // descriptor after FSCloseFork.
    ~Fork()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A closed fork leaves a null slot that a later opening fills. Slots are not removed, because that
// would change the reference numbers of the forks behind them.
struct ForkTable {
    std::mutex lock;
    std::vector<std::shared_ptr<Fork>> slots;   // refNum = index + 1
};
ForkTable& Forks()
{
    // Allocated once and not destroyed, so forks remain usable while static objects are torn down
    // at exit.
    static ForkTable* t = new ForkTable;
    return *t;
}

// Returns a shared reference, which keeps the fork alive after the table lock is released. A
// number out of range and a closed slot both give null, which callers report as rfNumErr.
std::shared_ptr<Fork> FindFork(FSIORefNum refNum)
{
    ForkTable& t = Forks();
    std::lock_guard<std::mutex> g(t.lock);
    if (refNum < 1 || size_t(refNum) > t.slots.size())
        return nullptr;
    return t.slots[size_t(refNum) - 1];
}

// Finds the current length of a fork: zero without a descriptor, the file size for a data fork,
// and for a resource fork the recorded length limited to the bytes that are present.
OSErr ForkSize(Fork& f, SInt64& size)
{
    if (f.fd < 0) {
        size = 0;
        return noErr;
    }
    if (f.resource) {
        uint8_t len[4];
        // The length lives in the sidecar's entry table: another opening may have changed it. A sidecar
        // written elsewhere may also be shorter than it claims.
        if (pread(f.fd, len, 4, f.lengthField) != 4)
            return ioErr;
        // The length is stored big-endian: the bytes 00 00 01 2C give 300.
        size = SInt64(uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3]);
        struct stat st;
        if (fstat(f.fd, &st) != 0)
            return ErrnoToOSErr(errno);
        // With base 100, a file of 350 bytes and a recorded length of 300, only 250 bytes are
        // available, so the size becomes 250.
        SInt64 avail = st.st_size > SInt64(f.base) ? st.st_size - SInt64(f.base) : 0;
        size = std::min(size, avail);
        return noErr;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0)
        return ErrnoToOSErr(errno);
    size = st.st_size;
    return noErr;
}

// Turns a position mode and offset into an offset from the start of the fork, without moving the
// mark. With a fork of 100 bytes, fsFromLEOF and -20 give 80, while -120 gives posErr. A position
// past the end is accepted.
OSErr Position(Fork& f, UInt16 positionMode, SInt64 offset, SInt64& at)
{
    // The low two bits select the base, and the four cases cover all their values. Other bits,
    // such as the cache hint FSReadFork looks at, must be masked off first.
    switch (positionMode & 3) {
    // The offset is ignored in this mode.
    case fsAtMark: at = f.mark; break;
    case fsFromStart: at = offset; break;
    case fsFromLEOF: {
        SInt64 size;
        if (OSErr e = ForkSize(f, size))
            return e;
        at = size + offset;
        break;
    }
    case fsFromMark: at = f.mark + offset; break;
    }
    return at < 0 ? OSErr(posErr) : OSErr(noErr);
}

// Searches the open forks for one of this device and inode. which is 0 for data, 1 for resource
// and 2 for either. With writersOnly, forks that are read-only or were opened as shared writers do
// not count.
bool ForkIsOpen(uint64_t dev, uint64_t ino, int which, bool writersOnly)
{
    ForkTable& t = Forks();
    std::lock_guard<std::mutex> g(t.lock);
    for (const auto& f : t.slots)
        if (f && f->node.dev == dev && f->node.ino == ino && (which == 2 || f->resource == (which == 1)) &&
            (!writersOnly || (f->write && f->permissions != fsRdWrShPerm)))
            return true;
    return false;
}

// Node flags of the open forks of a node (data, resource), under one hold of the table's lock.
UInt16 OpenForkFlags(uint64_t dev, uint64_t ino)
{
    // Combines the flags of all matching forks, so a file with both forks open gets the general
    // mask and both specific ones. Zero means none is open.
    ForkTable& t = Forks();
    std::lock_guard<std::mutex> g(t.lock);
    UInt16 flags = 0;
    for (const auto& f : t.slots)
        if (f && f->node.dev == dev && f->node.ino == ino)
            flags |= UInt16(kFSNodeForkOpenMask | (f->resource ? kFSNodeResOpenMask : kFSNodeDataOpenMask));
    return flags;
}

// ---------------------------------------------------------------------------------------------------------
// Catalog information

UInt32 Valence(const std::string& path)
{
    // Counts the entries of a folder as a listing would show them, without the sidecars. A folder
    // that cannot be read counts as 0.
    DIR* d = opendir(path.c_str());
    if (!d)
        return 0;
    UInt32 n = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && !IsSidecarName(name))
            ++n;
    }
    closedir(d);
    return n;
}

// known: the item's stat when the caller has just taken it; noSidecar: the caller's listing of the folder
// has no sidecar for the item, so there is none to open.
OSErr FillCatalogInfo(const RefData& d, const std::string& path, FSCatalogInfoBitmap which, FSCatalogInfo* info,
                      const struct stat* known = nullptr, bool noSidecar = false)
{
    // Fills only the fields whose bits are set, apart from the reserved words, which are cleared.
    // A null record or an empty bitmap succeeds without touching the disk.
    if (!info || which == kFSCatInfoNone)
        return noErr;
    struct stat st;
    if (known)
        st = *known;
    else if (stat(path.c_str(), &st) != 0)
        return ErrnoToOSErr(errno);
    // Starts out as zeros, so an item without a sidecar reports empty Finder info, no lock and no
    // resource fork.
    SidecarInfo side;
    // The sidecar is read only for the four groups of fields that come from it, which spares other
    // requests a file access.
    if (!noSidecar &&
        (which & (kFSCatInfoNodeFlags | kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo | kFSCatInfoRsrcSizes)))
        (void)ReadSidecar(path, side);   // unreadable sidecar: no Finder info, no resource fork
    bool dir = S_ISDIR(st.st_mode);
    if (which & kFSCatInfoTextEncoding)
        info->textEncodingHint = 0;
    if (which & kFSCatInfoNodeFlags) {
        UInt16 flags = dir ? kFSNodeIsDirectoryMask : 0;
        if (side.locked)
            flags |= kFSNodeLockedMask;
        // Forks are opened only on files, so a folder needs no search of the fork table.
        if (!dir)
            flags |= OpenForkFlags(d.dev, d.ino);
        info->nodeFlags = flags;
    }
    if (which & kFSCatInfoVolume)
        info->volume = d.vol;
    if (which & kFSCatInfoParentDirID)
        info->parentDirID = d.parentID;
    if (which & kFSCatInfoNodeID)
        info->nodeID = d.nodeID;
    if (which & kFSCatInfoSharingFlags)
        info->sharingFlags = 0;
    if (which & kFSCatInfoUserPrivs)
        info->userPrivileges = 0;
    info->reserved1 = info->reserved2 = 0;
    if (which & kFSCatInfoCreateDate) {
        struct statx sx;
        // Not every file system records a creation time. The returned mask tells whether this one
        // did; otherwise the modification time is used.
        if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
            struct timespec ts{sx.stx_btime.tv_sec, long(sx.stx_btime.tv_nsec)};
            FillDate(ts, &info->createDate);
        } else {
            FillDate(st.st_mtim, &info->createDate);
        }
    }
    if (which & kFSCatInfoContentMod)
        FillDate(st.st_mtim, &info->contentModDate);
    if (which & kFSCatInfoAttrMod)
        FillDate(st.st_ctim, &info->attributeModDate);
    if (which & kFSCatInfoAccessDate)
        FillDate(st.st_atim, &info->accessDate);
    if (which & kFSCatInfoBackupDate)
        std::memset(&info->backupDate, 0, sizeof(info->backupDate));
    if (which & kFSCatInfoPermissions) {
        // Owner id, group id, then (reserved, user access, mode) and a reserved word, as the Mac lays them out.
        info->permissions[0] = st.st_uid;
        info->permissions[1] = st.st_gid;
        UInt8* p = reinterpret_cast<UInt8*>(&info->permissions[2]);
        p[0] = 0;
        // The user access byte adds 2 for read, 4 for write and 8 for execute or search, so an
        // item that can be read and written but not executed gives 6.
        p[1] = UInt8((access(path.c_str(), R_OK) == 0 ? 2 : 0) | (access(path.c_str(), W_OK) == 0 ? 4 : 0) |
                     (access(path.c_str(), X_OK) == 0 ? 8 : 0));
        UInt16 mode = UInt16(st.st_mode);
        // The mode occupies the last two bytes of the word, the place FSSetCatalogInfo reads it
        // from; both sides have to change together.
        std::memcpy(p + 2, &mode, 2);
        info->permissions[3] = 0;
    }
    // The sidecar keeps 32 bytes: the first 16 are the Finder info and the last 16 the extended
    // Finder info.
    if (which & kFSCatInfoFinderInfo)
        std::memcpy(info->finderInfo, side.finderInfo, 16);
    if (which & kFSCatInfoFinderXInfo)
        std::memcpy(info->extFinderInfo, side.finderInfo + 16, 16);
    if (which & kFSCatInfoDataSizes) {
        info->dataLogicalSize = dir ? 0 : UInt64(st.st_size);
        // st_blocks counts units of 512 bytes whatever the block size of the file system, so a
        // sparse file can have a physical size below its logical one.
        info->dataPhysicalSize = dir ? 0 : UInt64(st.st_blocks) * 512;
    }
    if (which & kFSCatInfoRsrcSizes) {
        info->rsrcLogicalSize = dir ? 0 : side.rsrcLength;
        // Rounds up to whole blocks of 4096: 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192.
        info->rsrcPhysicalSize = dir ? 0 : (side.rsrcLength + 4095) / 4096 * 4096;
    }
    if (which & kFSCatInfoValence)
        info->valence = dir ? Valence(path) : 0;
    return noErr;
}

// Describes an item by volume, parent directory id and MacRoman name. A null spec is accepted, so
// callers can pass on an optional output unchecked.
void FillSpec(const RefData& d, const std::string& path, FSSpec* spec)
{
    if (!spec)
        return;
    spec->vRefNum = d.vol;
    spec->parID = SInt32(d.parentID);
    Volume vol;
    // The root of a volume goes by the volume's name, which for "/" could not be taken from the
    // path.
    std::string name = d.nodeID == fsRtDirID && VolumeByRefNum(d.vol, vol) ? vol.name : LastComponent(path);
    Utf16ToPascal(PosixNameToUtf16HFS(name), spec->name, 63);
}

// The item (folder path + POSIX name) of a parent ref and an HFS name.
OSErr ChildPath(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name, RefData& parent,
                std::string& parentPath, std::string& posixName)
{
    // The parent is checked before the name, so a bad parent is reported first. An empty name is
    // refused here, unlike in FSMakeFSRefUnicode.
    if (OSErr e = ResolveRef(parentRef, parent, parentPath))
        return e;
    if (!parent.isDir)
        return errFSNotAFolder;
    return HFSNameToPosix(name, nameLength, false, posixName);
}

// Runs rename(2) without ever replacing an existing item.
int RenameNoReplace(const std::string& from, const std::string& to)
{
    // The kernel tests for the target and renames in one step, so an item that appears there at
    // the last moment makes the call fail with EEXIST and is not overwritten.
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// Lets the sidecar follow an item that has already been renamed from one path to the other. Having
// no sidecar is normal, and a failure is ignored because the item itself has moved by then.
void MoveSidecar(const std::string& from, const std::string& to)
{
    std::string sFrom = SidecarPath(from), sTo = SidecarPath(to);
    struct stat st;
    if (lstat(sFrom.c_str(), &st) == 0)
        (void)rename(sFrom.c_str(), sTo.c_str());   // what sits at the target is an orphan: its item did not exist
}

// Records the Finder info and lock given at creation. Without either of them no sidecar is
// written, so a plain new file stays a single file on disk.
OSErr ApplyCreateInfo(const std::string& path, FSCatalogInfoBitmap which, const FSCatalogInfo* info)
{
    if (!info)
        return noErr;
    UInt8 fi[32] = {};
    bool any = false;
    if (which & kFSCatInfoFinderInfo) {
        std::memcpy(fi, info->finderInfo, 16);
        any = true;
    }
    if (which & kFSCatInfoFinderXInfo) {
        std::memcpy(fi + 16, info->extFinderInfo, 16);
        any = true;
    }
    // Only a set lock needs recording; a cleared one is the default of a new item.
    bool locked = (which & kFSCatInfoNodeFlags) && (info->nodeFlags & kFSNodeLockedMask);
    if (any || locked)
        return WriteSidecarInfo(path, fi, locked);
    return noErr;
}

} // namespace

// Counts readers as well as writers.
bool carbon::IsForkOpen(uint64_t dev, uint64_t ino, int which) { return ForkIsOpen(dev, ino, which, false); }

// ---------------------------------------------------------------------------------------------------------
// References

OSErr FSMakeFSRefUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name, TextEncoding,
                         FSRef* newRef)
{
    RefData parent;
    std::string folder, posix;
    if (OSErr e = ResolveRef(parentRef, parent, folder))
        return e;
    if (!parent.isDir)
        return errFSNotAFolder;
    // No name means the parent itself, and its ref is copied as it stands.
    if (nameLength == 0) {
        if (newRef)
            *newRef = *parentRef;
        return noErr;
    }
    if (OSErr e = HFSNameToPosix(name, nameLength, false, posix))
        return e;
    return MakeChildRef(parent, folder, posix, newRef);
}

namespace {
// (volume, directory id, Pascal name): the shared core of FSMakeFSSpec, FSpMakeFSRef and PBMakeFSRefSync.
OSErr LocateItem(SInt16 vRefNum, SInt32 dirID, ConstStr255Param name, FSRef* ref, FSSpec* spec)
{
    // Goes from the Pascal name to UTF-16 to the POSIX form, then finds the folder and looks the
    // name up in it. An empty name selects the folder itself. Either output may be null, which is
    // how the three callers share this.
    std::u16string u;
    if (!PascalToUtf16(name, u))
        return bdNamErr;
    std::string posix;
    if (OSErr e = HFSNameToPosix(reinterpret_cast<const UniChar*>(u.data()), u.size(), true, posix))
        return e;
    RefData folder;
    std::string folderPath;
    // An unknown volume keeps its own error; any other failure to find the folder is reported as
    // dirNFErr.
    if (OSErr e = DirectoryPath(vRefNum, UInt32(dirID), folderPath, &folder))
        return e == nsvErr ? e : OSErr(dirNFErr);
    FSRef tmp;
    if (posix.empty()) {
        // Passing the folder data again refreshes it from the path, so the spec below describes
        // the folder as an item with its own parent.
        OSErr e = MakeRefFromPath(folderPath, &tmp, &folder);
        if (e)
            return e;
        if (ref)
            *ref = tmp;
        FillSpec(folder, folderPath, spec);
        return noErr;
    }
    RefData item;
    OSErr e = MakeChildRef(folder, folderPath, posix, &tmp, &item);
    // A missing item still yields a complete spec, made of the folder's id and the name as given,
    // along with fnfErr. A caller can use that spec to name an item it is about to create.
    if (e == fnfErr && spec) {
        spec->vRefNum = folder.vol;
        spec->parID = SInt32(folder.nodeID);
        Utf16ToPascal(u, spec->name, 63);
    }
    if (e)
        return e;
    if (ref)
        *ref = tmp;
    FillSpec(item, JoinPath(folderPath, posix), spec);
    return noErr;
}
} // namespace

OSErr FSMakeFSSpec(SInt16 vRefNum, SInt32 dirID, ConstStr255Param fileName, FSSpec* spec)
{
    if (!spec)
        return paramErr;
    return LocateItem(vRefNum, dirID, fileName, nullptr, spec);
}

OSErr FSpMakeFSRef(const FSSpec* source, FSRef* newRef)
{
    if (!source || !newRef)
        return paramErr;
    return LocateItem(source->vRefNum, source->parID, source->name, newRef, nullptr);
}

OSErr PBMakeFSRefSync(FSRefParam* pb)
{
    if (!pb)
        return paramErr;
    // The result goes both into the block and back to the caller, as in the other parameter-block
    // calls that get a block.
    pb->ioResult = LocateItem(pb->ioVRefNum, pb->ioDirID, pb->ioNamePtr, pb->newRef, nullptr);
    return pb->ioResult;
}

OSErr FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory)
{
    if (!path || !*path || !ref)
        return paramErr;
    RefData d;
    OSErr e = MakeRefFromPath(reinterpret_cast<const char*>(path), ref, &d);
    // Written only on success, so on an error the caller's value stays as it was.
    if (!e && isDirectory)
        *isDirectory = d.isDir;
    return e;
}

OSErr FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize)
{
    if (!path || maxPathSize == 0)
        return paramErr;
    RefData d;
    std::string p;
    if (OSErr e = ResolveRef(ref, d, p))
        return e;
    // The terminating zero needs room too: a path of 10 bytes fits a buffer of 11 but not one of
    // 10. Nothing is written when it does not fit.
    if (p.size() + 1 > maxPathSize)
        return -2110;   // pathTooLongErr
    std::memcpy(path, p.c_str(), p.size() + 1);
    return noErr;
}

OSErr FSCompareFSRefs(const FSRef* ref1, const FSRef* ref2)
{
    RefData a, b;
    // The refs are only decoded, not resolved to paths, so this comparison does not need the items
    // to exist still.
    if (!DecodeRef(ref1, a) || !DecodeRef(ref2, b))
        return paramErr;
    // Volume and node id together identify an item; node ids alone are compared only within one
    // volume.
    return a.vol == b.vol && a.nodeID == b.nodeID ? OSErr(noErr) : OSErr(errFSRefsDifferent);
}

// ---------------------------------------------------------------------------------------------------------
// Catalog information

OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfo,
                       HFSUniStr255* outName, FSSpec* fsSpec, FSRef* parentRef)
{
    // The ref is resolved once, and every output is then derived from the same path. Outputs are
    // filled one after another, so an error at a later one leaves the earlier ones written.
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(ref, d, path))
        return e;
    if (OSErr e = FillCatalogInfo(d, path, whichInfo, catalogInfo))
        return e;
    if (outName) {
        Volume vol;
        // For the root of a volume the name is that of the volume, as in FillSpec.
        if (d.nodeID == fsRtDirID && VolumeByRefNum(d.vol, vol))
            PosixNameToHFS(vol.name, outName);
        else
            PosixNameToHFS(LastComponent(path), outName);
    }
    FillSpec(d, path, fsSpec);
    if (parentRef) {
        if (d.nodeID == fsRtDirID)
            std::memset(parentRef, 0, sizeof(*parentRef));   // the root has no parent folder on its volume
        else if (OSErr e = MakeRefFromPath(ParentPath(path), parentRef))
            return e;
    }
    return noErr;
}

OSErr FSSetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* info)
{
    if (!info)
        return paramErr;
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(ref, d, path))
        return e;
    SidecarInfo side;
    // The current sidecar is read first because Finder info and lock are written back as a whole;
    // the halves that whichInfo leaves out must keep their old bytes.
    if (OSErr e = ReadSidecar(path, side))
        return e;
    bool locked = side.locked;
    UInt8 fi[32];
    std::memcpy(fi, side.finderInfo, 32);
    bool changeSidecar = false;
    // The new lock state is worked out before the check below. A call that unlocks an item and
    // changes its dates at once therefore passes, while one that leaves it locked gets fLckdErr.
    if (whichInfo & kFSCatInfoNodeFlags) {
        bool want = (info->nodeFlags & kFSNodeLockedMask) != 0;
        changeSidecar = changeSidecar || want != locked;
        locked = want;
    }
    // A locked item takes no other change than its unlocking.
    if (side.locked && locked && (whichInfo & (kFSCatInfoFinderInfo | kFSCatInfoFinderXInfo | kFSCatInfoContentMod |
                                               kFSCatInfoAccessDate | kFSCatInfoPermissions)))
        return fLckdErr;
    if (whichInfo & kFSCatInfoFinderInfo) {
        std::memcpy(fi, info->finderInfo, 16);
        changeSidecar = true;
    }
    if (whichInfo & kFSCatInfoFinderXInfo) {
        std::memcpy(fi + 16, info->extFinderInfo, 16);
        changeSidecar = true;
    }
    // Skipped when nothing in the sidecar changes, so setting the lock to its present state writes
    // no file. Once written, it stays even if a later step fails.
    if (changeSidecar)
        if (OSErr e = WriteSidecarInfo(path, fi, locked))
            return e;
    if (whichInfo & (kFSCatInfoContentMod | kFSCatInfoAccessDate)) {
        // Entry 0 is the access time and entry 1 the modification time. UTIME_OMIT leaves a time
        // alone that was not asked for.
        struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
        UInt32 ns;
        if (whichInfo & kFSCatInfoAccessDate) {
            ts[0].tv_sec = UTCDateTimeToUnix(info->accessDate, &ns);
            ts[0].tv_nsec = long(ns);
        }
        if (whichInfo & kFSCatInfoContentMod) {
            ts[1].tv_sec = UTCDateTimeToUnix(info->contentModDate, &ns);
            ts[1].tv_nsec = long(ns);
        }
        if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
            return ErrnoToOSErr(errno);
    }
    if (whichInfo & kFSCatInfoPermissions) {
        UInt16 mode;
        std::memcpy(&mode, reinterpret_cast<const UInt8*>(&info->permissions[2]) + 2, 2);
        // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644
        // becomes 0644.
        if (chmod(path.c_str(), mode & 07777) != 0)
            return ErrnoToOSErr(errno);
    }
    return noErr;
}

// ---------------------------------------------------------------------------------------------------------
// Iteration

struct OpaqueFSIterator {
    // Resolved when the iterator is opened and not looked up again, so the iterator goes on
    // working on this folder and path.
    RefData folder;
    std::string path;
    int fd = -1;   // the folder, for looking its items up by name
    Volume volume;   // the folder's, looked up once
    bool volumeKnown = false;
    // The names as read, one after another in one block (a string each would be an allocation each); the
    // views are made once the block is complete.
    std::string text;
    // Views into text, so text must not change once they exist: a reallocation would leave them
    // dangling.
    std::vector<std::string_view> names;           // sorted
    std::vector<std::string_view> sidecarOwners;   // sorted: the names whose sidecar the folder held when read
    std::string current;                           // the name being looked at
    // Index of the next name to deliver. It only moves forward, so a second pass needs a new
    // iterator.
    size_t next = 0;

    ~OpaqueFSIterator()
    {
        if (fd >= 0)
            close(fd);
    }
};

OSErr FSOpenIterator(const FSRef* container, FSIteratorFlags iteratorFlags, FSIterator* iterator)
{
    if (!iterator)
        return paramErr;
    *iterator = nullptr;
    // Descending into subfolders is not offered; only the flat listing of one folder is.
    if (iteratorFlags != kFSIterateFlat)
        return errFSIteratorNotSupported;
    auto it = std::make_unique<OpaqueFSIterator>();
    if (OSErr e = ResolveRef(container, it->folder, it->path))
        return e;
    if (!it->folder.isDir)
        return errFSNotAFolder;
    DIR* d = opendir(it->path.c_str());
    if (!d)
        return ErrnoToOSErr(errno);
    // A duplicate survives the closedir below. If it fails, fd is -1 and MakeChildRef gets no
    // folder descriptor.
    it->fd = fcntl(dirfd(d), F_DUPFD_CLOEXEC, 0);
    it->volumeKnown = VolumeByRefNum(it->folder.vol, it->volume);
    // Offsets are collected, not views, because text can still move in memory while names are
    // appended.
    std::vector<std::pair<size_t, bool>> ends;   // where each name ends in text; whether a sidecar's owner
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        const bool sidecar = name[0] == '.' && name[1] == '_' && name[2] != '\0';   // "._" and a name
        if (!sidecar && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0))
            continue;
        // A sidecar is stored under its owner's name. The entries "b", "._b" and "a" give the text
        // "bba" with ends 1, 2 and 3, hence the names "b" and "a" and the sidecar owner "b".
        it->text.append(sidecar ? name + 2 : name);
        ends.emplace_back(it->text.size(), sidecar);
    }
    closedir(d);
    size_t start = 0;
    for (const auto& [end, sidecar] : ends) {
        (sidecar ? it->sidecarOwners : it->names).push_back(std::string_view(it->text).substr(start, end - start));
        start = end;
    }
    // readdir promises no order, so sorting gives the listing a fixed one.
    std::sort(it->names.begin(), it->names.end());
    // FSGetCatalogInfoBulk searches this list with binary_search, which requires it to be sorted.
    std::sort(it->sidecarOwners.begin(), it->sidecarOwners.end());
    *iterator = it.release();
    return noErr;
}

OSErr FSCloseIterator(FSIterator iterator)
{
    if (!iterator)
        return errFSBadIteratorFlags;
    delete iterator;
    return noErr;
}

OSErr FSGetCatalogInfoBulk(FSIterator iterator, ItemCount maximumObjects, ItemCount* actualObjects,
                           Boolean* containerChanged, FSCatalogInfoBitmap whichInfo, FSCatalogInfo* catalogInfos,
                           FSRef* refs, FSSpec* specs, HFSUniStr255* names)
{
    if (actualObjects)
        *actualObjects = 0;
    if (containerChanged)
        *containerChanged = false;
    // The count is the only way to tell how many slots were filled, so it is required, while the
    // output arrays are optional.
    if (!iterator || !actualObjects)
        return paramErr;
    // A request for no items is refused, since its empty result would look like the end of the
    // listing.
    if (maximumObjects == 0)
        return errFSBadItemCount;
    ItemCount n = 0;
    // An item that cannot be read uses up its name but no output slot. With a, b and c, where b
    // has been deleted since, a call for three items returns two: a in slot 0 and c in slot 1.
    while (n < maximumObjects && iterator->next < iterator->names.size()) {
        iterator->current.assign(iterator->names[iterator->next++]);
        const std::string& name = iterator->current;
        RefData d;
        FSRef ref;
        struct stat st;
        // A listed file is named by its folder and name; only a ref handed out needs it in the node table,
        // and a listing that hands out none (the common one) spares every item that registration.
        if (MakeChildRef(iterator->folder, iterator->path, name, &ref, &d, &st, iterator->fd,
                         iterator->volumeKnown ? &iterator->volume : nullptr, refs != nullptr) != noErr)
            continue;   // gone since the folder was read, or a dangling link
        // The stat just taken, and the sidecars as the folder was read: an item is listed as it was then.
        const bool noSidecar =
            !std::binary_search(iterator->sidecarOwners.begin(), iterator->sidecarOwners.end(), std::string_view(name));
        // With the stat known and no sidecar to read, the catalog information needs the item's path only
        // for these; most listings ask for none of them.
        const bool pathUsed = specs || !noSidecar ||
                              (whichInfo & (kFSCatInfoCreateDate | kFSCatInfoPermissions | kFSCatInfoValence));
        const std::string path = pathUsed ? JoinPath(iterator->path, name) : std::string();
        // A failure comes before n is raised, so the next item overwrites this slot.
        if (catalogInfos && FillCatalogInfo(d, path, whichInfo, &catalogInfos[n], &st, noSidecar) != noErr)
            continue;
        if (refs)
            refs[n] = ref;
        if (specs)
            FillSpec(d, path, &specs[n]);
        if (names)
            PosixNameToHFS(name, &names[n]);
        ++n;
    }
    *actualObjects = n;
    // A batch smaller than requested still returns noErr. The end is reported only by a call that
    // delivers nothing.
    return n ? OSErr(noErr) : OSErr(errFSNoMoreItems);
}

// ---------------------------------------------------------------------------------------------------------
// Creating, renaming, moving, deleting

OSErr FSCreateFileUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                          FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo, FSRef* newRef,
                          FSSpec* newSpec)
{
    RefData parent;
    std::string folder, posix;
    if (OSErr e = ChildPath(parentRef, nameLength, name, parent, folder, posix))
        return e;
    std::string path = JoinPath(folder, posix);
    // O_EXCL makes the call fail when the name is taken, so an existing file is not truncated. The
    // process umask still reduces the 0666.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return ErrnoToOSErr(errno);
    close(fd);
    // A sidecar left behind by an item of the same name is not this file's.
    unlink(SidecarPath(path).c_str());
    // Creation succeeds as a whole or not at all: when the Finder info or lock cannot be stored,
    // the new file is removed again.
    if (OSErr e = ApplyCreateInfo(path, whichInfo, catalogInfo)) {
        unlink(path.c_str());
        return e;
    }
    RefData d;
    FSRef ref;
    // Built into a local ref because the id is needed for the spec even when the caller wants no
    // ref back.
    if (OSErr e = MakeChildRef(parent, folder, posix, &ref, &d))
        return e;
    if (newRef)
        *newRef = ref;
    FillSpec(d, path, newSpec);
    return noErr;
}

OSErr FSCreateDirectoryUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                               FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo, FSRef* newRef,
                               FSSpec* newSpec, UInt32* newDirID)
{
    RefData parent;
    std::string folder, posix;
    if (OSErr e = ChildPath(parentRef, nameLength, name, parent, folder, posix))
        return e;
    std::string path = JoinPath(folder, posix);
    // mkdir fails when the name is taken, so reaching the next line means the folder is new and a
    // sidecar found beside it belongs to an earlier item.
    if (mkdir(path.c_str(), 0777) != 0)
        return ErrnoToOSErr(errno);
    unlink(SidecarPath(path).c_str());
    if (OSErr e = ApplyCreateInfo(path, whichInfo, catalogInfo)) {
        rmdir(path.c_str());
        return e;
    }
    RefData d;
    FSRef ref;
    if (OSErr e = MakeChildRef(parent, folder, posix, &ref, &d))
        return e;
    if (newRef)
        *newRef = ref;
    FillSpec(d, path, newSpec);
    // The id comes from the node table entry that MakeChildRef has just supplied, so it matches
    // the one inside newRef.
    if (newDirID)
        *newDirID = d.nodeID;
    return noErr;
}

OSErr FSRenameUnicode(const FSRef* ref, UniCharCount nameLength, const UniChar* name, TextEncoding, FSRef* newRef)
{
    RefData d;
    std::string path, posix;
    if (OSErr e = ResolveRef(ref, d, path))
        return e;
    if (d.nodeID == fsRtDirID)
        return paramErr;   // volumes are not renamed here
    if (OSErr e = HFSNameToPosix(name, nameLength, false, posix))
        return e;
    // Tested before anything changes on disk; moving, deleting and trashing make the same check.
    if (IsLocked(path))
        return fLckdErr;
    std::string target = JoinPath(ParentPath(path), posix);
    // Renaming an item to its present name succeeds without a call to rename, which would
    // otherwise fail with EEXIST on the item itself.
    if (target != path) {
        if (RenameNoReplace(path, target) != 0)
            return ErrnoToOSErr(errno);
        // The sidecar and the node table follow only after the rename has succeeded. Without the
        // second step, refs to the item would still lead to its old name.
        MoveSidecar(path, target);
        NodeMoved(d, d.parentID, posix);
    }
    if (newRef)
        return MakeRefFromPath(target, newRef);
    return noErr;
}

OSErr FSMoveObject(const FSRef* ref, const FSRef* destDirectory, FSRef* newRef)
{
    RefData d, dest;
    std::string path, destPath;
    if (OSErr e = ResolveRef(ref, d, path))
        return e;
    if (OSErr e = ResolveRef(destDirectory, dest, destPath))
        return e;
    if (!dest.isDir)
        return errFSNotAFolder;
    // rename cannot move between file systems, and this call does not copy, so another volume is
    // refused.
    if (d.vol != dest.vol)
        return diffVolErr;
    if (d.nodeID == fsRtDirID)
        return badMovErr;
    if (IsLocked(path))
        return fLckdErr;
    std::string name = LastComponent(path);
    std::string target = JoinPath(destPath, name);
    // A move into the folder that already holds the item changes nothing, but still returns a ref.
    if (target != path) {
        if (RenameNoReplace(path, target) != 0)
            return errno == EINVAL ? OSErr(badMovErr) : ErrnoToOSErr(errno);
        MoveSidecar(path, target);
        NodeMoved(d, dest.nodeID, name);
    }
    if (newRef)
        return MakeChildRef(dest, destPath, name, newRef);
    return noErr;
}

namespace {
// A folder that holds only orphaned sidecars is empty to the File Manager: they go with it.
bool RemoveOrphanSidecars(const std::string& folder)
{
    DIR* d = opendir(folder.c_str());
    if (!d)
        return false;
    // Names are collected first and removed only after the whole folder has been read, so one real
    // entry keeps every sidecar in place.
    std::vector<std::string> orphans;
    bool onlyOrphans = true;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // "._x" is an orphan when "x" is missing from the same folder. lstat counts a dangling
        // link as present, so its sidecar is kept.
        if (IsSidecarName(name) && lstat(JoinPath(folder, name.substr(2)).c_str(), &st) != 0)
            orphans.push_back(name);
        else
            onlyOrphans = false;
    }
    closedir(d);
    if (!onlyOrphans)
        return false;
    for (const std::string& o : orphans)
        unlink(JoinPath(folder, o).c_str());
    return true;
}
} // namespace

OSErr FSDeleteObject(const FSRef* ref)
{
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(ref, d, path))
        return e;
    // The root of a volume cannot be deleted; it is reported as busy.
    if (d.nodeID == fsRtDirID)
        return fBsyErr;
    if (IsLocked(path))
        return fLckdErr;
    if (d.isDir) {
        if (rmdir(path.c_str()) != 0) {
            // Saved at once because the cleanup below makes calls that change errno. The error of
            // the first rmdir is the one reported.
            int err = errno;
            if (!(err == ENOTEMPTY && RemoveOrphanSidecars(path) && rmdir(path.c_str()) == 0))
                return ErrnoToOSErr(err);
        }
    } else if (unlink(path.c_str()) != 0) {
        return ErrnoToOSErr(errno);
    }
    // The sidecar goes only after its item. If deleting the item fails, its Finder info and
    // resource fork are still there.
    unlink(SidecarPath(path).c_str());
    NodeDeleted(d);
    return noErr;
}

namespace {

// Percent-encodes each byte outside the listed set, as the Path entry of a trash info file
// requires. A space (hex 20) becomes %20, and the two UTF-8 bytes of "é" become %C3%A9.
std::string EscapeTrashPath(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be outside the range isalnum accepts and
    // would index hex wrongly.
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Creates a folder together with its missing parents. The recursion ends at the first ancestor
// that exists, or where a path is its own parent. An existing item that is not a folder gives
// false.
bool MakeFolders(const std::string& path, mode_t mode)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = ParentPath(path);
    if (parent != path && !MakeFolders(parent, mode))
        return false;
    // EEXIST counts as success because another process may have created the folder since the stat
    // above.
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

} // namespace

OSStatus FSMoveObjectToTrashSync(const FSRef* source, FSRef* target, OptionBits)
{
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(source, d, path))
        return e;
    // A volume root cannot go to the Trash.
    if (d.nodeID == fsRtDirID)
        return paramErr;
    if (IsLocked(path))
        return fLckdErr;
    // The home Trash for items on its device; otherwise the volume's own "$top/.Trash-$uid".
    std::string trash = UserTrashFolder();
    struct stat item, st;
    if (lstat(path.c_str(), &item) != 0)
        return ErrnoToOSErr(errno);
    // The final step is a rename, which works only within one device. The home Trash is therefore
    // usable only when its files folder exists and has the same device number as the item.
    if (!MakeFolders(trash + "/files", 0700) || !MakeFolders(trash + "/info", 0700) ||
        stat((trash + "/files").c_str(), &st) != 0 || st.st_dev != item.st_dev) {
        Volume vol;
        if (!VolumeByRefNum(d.vol, vol))
            return nsvErr;
        // The user id in the name gives each user a separate Trash on a shared volume.
        trash = JoinPath(vol.mountPoint, ".Trash-" + std::to_string(getuid()));
        if (!MakeFolders(trash + "/files", 0700) || !MakeFolders(trash + "/info", 0700))
            return ErrnoToOSErr(errno ? errno : EACCES);
    }
    std::string base = LastComponent(path);
    // Tries "a", "a.2", "a.3" and so on up to "a.9999", then gives up with dupFNErr.
    for (int n = 1; n < 10000; ++n) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        std::string info = trash + "/info/" + name + ".trashinfo";
        // The info file is the claim on the name: created exclusively, first.
        int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // The name is taken by an item trashed earlier, so the next one is tried. Any other
            // error would recur and ends the call.
            if (errno == EEXIST)
                continue;
            return ErrnoToOSErr(errno);
        }
        char date[32];
        time_t now = time(nullptr);
        struct tm tmNow;
        localtime_r(&now, &tmNow);
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tmNow);
        std::string text = "[Trash Info]\nPath=" + EscapeTrashPath(path) + "\nDeletionDate=" + date + "\n";
        // A partly written info file counts as a failure, and the item then stays where it is.
        bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        std::string dest = trash + "/files/" + name;
        if (!ok || RenameNoReplace(path, dest) != 0) {
            // Read before the unlink, which can change errno.
            int err = errno;
            unlink(info.c_str());
            // The files folder can hold an item without an info file. The claim on this name has
            // been withdrawn, and the next name is tried.
            if (err == EEXIST)
                continue;
            return ErrnoToOSErr(err ? err : EIO);
        }
        MoveSidecar(path, dest);
        // The item leaves the node table, and a ref to its place in the Trash is made anew from
        // the path.
        NodeDeleted(d);
        if (target)
            return MakeRefFromPath(dest, target);
        return noErr;
    }
    return dupFNErr;
}

// ---------------------------------------------------------------------------------------------------------
// Volumes

namespace {
// Packs two characters into 16 bits, the first in the high byte: "HX" gives 0x4858. The array type
// accepts only two-letter literals, with the terminating zero as the third element.
constexpr UInt16 Sig(const char (&s)[3]) { return UInt16(UInt8(s[0]) << 8 | UInt8(s[1])); }

// Looks the file system type up by its exact name. Both outputs are set on every path, with the
// values after the loop used for types not in the table.
void VolumeKindOf(const std::string& fsType, UInt16& id, UInt16& signature)
{
    struct Row {
        const char* type;
        UInt16 id;
        UInt16 signature;
    };
    static const Row rows[] = {
        {"nfs", Sig("cu"), Sig("NJ")},  {"nfs4", Sig("cu"), Sig("NJ")},  {"cifs", Sig("cu"), Sig("BD")},   {"smb3", Sig("cu"), Sig("BD")},
        {"vfat", Sig("IS"), Sig("BD")}, {"msdos", Sig("IS"), Sig("BD")}, {"exfat", Sig("IS"), Sig("BD")},  {"iso9660", Sig("cu"), Sig("AG")},
        {"udf", 0x55DF, 0},   {"ntfs", Sig("cu"), Sig("NT")},  {"ntfs3", Sig("cu"), Sig("NT")},  {"zfs", Sig("cu"), Sig("Z!")},
    };
    for (const Row& r : rows)
        if (fsType == r.type) {
            id = r.id;
            signature = r.signature;
            return;
        }
    // Local Linux file systems are case-sensitive: HFSX.
    id = 0;
    signature = Sig("HX");
}
} // namespace

OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex, FSVolumeRefNum* actualVolume,
                      FSVolumeInfoBitmap whichInfo, FSVolumeInfo* info, HFSUniStr255* volumeName, FSRef* rootDirectory)
{
    Volume v;
    // An index above 0 takes precedence and the volume argument is then ignored; index 0 selects
    // the volume by its reference number.
    bool found = volumeIndex > 0 ? VolumeByIndex(volumeIndex, v) : VolumeByRefNum(volume, v);
    if (!found)
        return nsvErr;
    if (actualVolume)
        *actualVolume = v.vRefNum;
    if (info && whichInfo) {
        // Any set bit fills the whole record. What cannot be found out, such as the sizes when
        // statvfs fails, stays zero, and the call still succeeds.
        std::memset(info, 0, sizeof(*info));
        struct statvfs sv;
        bool haveStat = statvfs(v.mountPoint.c_str(), &sv) == 0;
        struct stat st;
        if (stat(v.mountPoint.c_str(), &st) == 0) {
            FillDate(st.st_ctim, &info->createDate);
            FillDate(st.st_mtim, &info->modifyDate);
        }
        if (haveStat) {
            info->totalBytes = UInt64(sv.f_blocks) * sv.f_frsize;
            // f_bavail leaves out blocks reserved for privileged users, so free space is what an
            // ordinary process can use.
            info->freeBytes = UInt64(sv.f_bavail) * sv.f_frsize;
            info->blockSize = UInt32(sv.f_frsize);
            // The block counts have only 32 bits and stop at the largest value instead of wrapping
            // around; the byte totals above are computed from the full counts.
            info->totalBlocks = UInt32(std::min<UInt64>(sv.f_blocks, 0xFFFFFFFFu));
            info->freeBlocks = UInt32(std::min<UInt64>(sv.f_bavail, 0xFFFFFFFFu));
        }
        // The lock flag is set when either the mount data or statvfs says read-only.
        if (v.readOnly || (haveStat && (sv.f_flag & ST_RDONLY)))
            info->flags |= kFSVolFlagSoftwareLockedMask;
        VolumeKindOf(v.fsType, info->filesystemID, info->signature);
        info->driverRefNum = 0;
    }
    if (volumeName)
        PosixNameToHFS(v.name, volumeName);
    if (rootDirectory)
        return MakeRefFromPath(v.mountPoint, rootDirectory);
    return noErr;
}

// ---------------------------------------------------------------------------------------------------------
// Forks

OSErr FSGetDataForkName(HFSUniStr255* dataForkName)
{
    if (!dataForkName)
        return paramErr;
    // The data fork has the empty name, which ForkKind turns back into 0.
    dataForkName->length = 0;
    return noErr;
}

OSErr FSGetResourceForkName(HFSUniStr255* resourceForkName)
{
    if (!resourceForkName)
        return paramErr;
    resourceForkName->length = 13;
    std::memcpy(resourceForkName->unicode, kResourceForkName, sizeof kResourceForkName);
    return noErr;
}

namespace {
// 0: data fork, 1: resource fork, -1: a fork this file system does not have.
int ForkKind(UniCharCount length, const UniChar* name)
{
    // The name pointer is not looked at for length 0, so a null name is fine for the data fork.
    if (length == 0)
        return 0;
    if (length == 13 && name && std::memcmp(name, kResourceForkName, sizeof kResourceForkName) == 0)
        return 1;
    return -1;
}
} // namespace

OSErr FSOpenFork(const FSRef* ref, UniCharCount forkNameLength, const UniChar* forkName, SInt8 permissions,
                 FSIORefNum* forkRefNum)
{
    // Cleared before any check, so a failed opening leaves 0, which FindFork does not accept.
    if (forkRefNum)
        *forkRefNum = 0;
    if (!forkRefNum)
        return paramErr;
    int kind = ForkKind(forkNameLength, forkName);
    if (kind < 0)
        return errFSForkNotFound;
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(ref, d, path))
        return e;
    if (d.isDir)
        return notAFileErr;
    // Only the low four bits hold the access; the bits above are dropped here and are not kept in
    // the fork either.
    const SInt8 access = permissions & 0x0F;
    // fsCurPerm asks for the most that is possible. It starts out as writing and falls back to
    // reading on a lock or, for a data fork, a refused open.
    bool write = access == fsWrPerm || access == fsRdWrPerm || access == fsRdWrShPerm || access == fsCurPerm;
    if (write && IsLocked(path)) {
        if (access != fsCurPerm)
            return permErr;
        write = false;   // current permission: the most the file allows
    }
    // Keeps a second exclusive writer off the same fork. Readers and shared requests skip the
    // test, and the other fork of the file does not matter, since kind is part of the search.
    if (write && access != fsRdWrShPerm && ForkIsOpen(d.dev, d.ino, kind, true))
        return opWrErr;
    auto fork = std::make_shared<Fork>();
    fork->resource = kind == 1;
    fork->permissions = access;
    fork->node = d;
    if (kind == 0) {
        fork->fd = open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        // Only missing permission or a read-only file system leads to a second attempt for
        // reading. Other errors, and callers that asked for writing outright, get the first
        // result.
        if (fork->fd < 0 && write && access == fsCurPerm && (errno == EACCES || errno == EROFS)) {
            write = false;
            fork->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fork->fd < 0)
            return ErrnoToOSErr(errno);
    } else {
        SidecarInfo side;
        if (write) {
            if (OSErr e = PrepareSidecarForResourceFork(path, side))
                return e;
            // The first writable opening creates the sidecar: an empty file, then the Finder info
            // and lock, then the layout that supplies the offsets.
            if (!side.exists) {
                static const UInt8 zero[32] = {};
                int fd = open(SidecarPath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                // EEXIST is accepted, since another opening may have created the sidecar in the
                // meantime.
                if (fd < 0 && errno != EEXIST)
                    return ErrnoToOSErr(errno);
                if (fd >= 0)
                    close(fd);
                if (OSErr e = WriteSidecarInfo(path, zero, false))
                    return e;
                if (OSErr e = PrepareSidecarForResourceFork(path, side))
                    return e;
            }
        } else if (OSErr e = ReadSidecar(path, side)) {
            return e;
        }
        // For a reader without a sidecar the descriptor stays -1, and ForkSize and FSReadFork
        // treat that as an empty fork.
        if (side.exists) {
            fork->fd = open(SidecarPath(path).c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            if (fork->fd < 0)
                return ErrnoToOSErr(errno);
            // The offsets of the fork's data and length field inside the sidecar, which all later
            // reads and writes depend on.
            fork->base = side.rsrcOffset;
            fork->lengthField = side.rsrcLengthField;
        }
    }
    fork->write = write;
    ForkTable& t = Forks();
    std::lock_guard<std::mutex> g(t.lock);
    // The lowest free slot is used first: with forks 1 to 3 open and 2 closed again, the next
    // opening returns 2. A reference number is therefore valid only until its fork is closed.
    for (size_t i = 0; i < t.slots.size(); ++i)
        if (!t.slots[i]) {
            t.slots[i] = fork;
            *forkRefNum = FSIORefNum(i + 1);
            return noErr;
        }
    // Bounds the table; free slots were tried above, so this is reached only with 32767 forks
    // open.
    if (t.slots.size() >= 32767)
        return tmfoErr;
    t.slots.push_back(fork);
    *forkRefNum = FSIORefNum(t.slots.size());
    return noErr;
}

OSErr FSCloseFork(FSIORefNum forkRefNum)
{
    // Declared outside the locked block, so that a last reference is dropped, and the file closed,
    // after the table lock is released.
    std::shared_ptr<Fork> f;
    {
        ForkTable& t = Forks();
        std::lock_guard<std::mutex> g(t.lock);
        if (forkRefNum < 1 || size_t(forkRefNum) > t.slots.size() || !t.slots[size_t(forkRefNum) - 1])
            return rfNumErr;
        // Moving leaves the slot null, which marks it free and makes a second close return
        // rfNumErr.
        f = std::move(t.slots[size_t(forkRefNum) - 1]);
    }
    return noErr;   // the descriptor closes with the last user of the fork
}

OSErr FSReadFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset, ByteCount requestCount,
                 void* buffer, ByteCount* actualCount)
{
    if (actualCount)
        *actualCount = 0;
    std::shared_ptr<Fork> f = FindFork(forkRefNum);
    if (!f)
        return rfNumErr;
    if (!buffer && requestCount)
        return paramErr;
    SInt64 at;
    if (OSErr e = Position(*f, positionMode, positionOffset, at))
        return e;
    // A data fork needs no limit, as pread returns 0 at its end. A resource fork has to stop at
    // its recorded length, even where the sidecar file goes on.
    SInt64 limit = INT64_MAX;
    if (f->resource || f->fd < 0) {
        if (OSErr e = ForkSize(*f, limit))
            return e;
    }
    ByteCount done = 0;
    OSErr result = noErr;
    auto* p = static_cast<uint8_t*>(buffer);
    // pread may deliver less than asked, so this loops until the request is met. With a limit of
    // 100, a start at 90 and a request for 20, it reads 10 bytes and then returns eofErr with a
    // count of 10.
    while (done < requestCount) {
        SInt64 pos = at + SInt64(done);
        if (pos >= limit) {
            result = eofErr;
            break;
        }
        size_t want = size_t(std::min<SInt64>(SInt64(requestCount - done), limit - pos));
        // pread takes its own offset, so users of the same descriptor do not disturb one another's
        // position.
        ssize_t r = f->fd >= 0 ? pread(f->fd, p + done, want, off_t(f->base) + pos) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            result = ErrnoToOSErr(errno);
            break;
        }
        if (r == 0) {
            result = eofErr;
            break;
        }
        done += ByteCount(r);
    }
    if ((positionMode & kFSNoCacheMask) && f->fd >= 0 && done)
        (void)posix_fadvise(f->fd, off_t(f->base) + at, off_t(done), POSIX_FADV_DONTNEED);   // only a hint
    {
        std::lock_guard<std::mutex> g(f->markLock);
        // The mark moves past the bytes really read, also after eofErr or an I/O error. Even a
        // request for 0 bytes moves it to the chosen start.
        f->mark = at + SInt64(done);
    }
    if (actualCount)
        *actualCount = done;
    return result;
}

OSErr FSWriteFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset, ByteCount requestCount,
                  const void* buffer, ByteCount* actualCount)
{
    if (actualCount)
        *actualCount = 0;
    std::shared_ptr<Fork> f = FindFork(forkRefNum);
    if (!f)
        return rfNumErr;
    // Tests how the fork was really opened, so one that fell back from fsCurPerm to reading is
    // refused here.
    if (!f->write || f->fd < 0)
        return wrPermErr;
    if (!buffer && requestCount)
        return paramErr;
    SInt64 at;
    if (OSErr e = Position(*f, positionMode, positionOffset, at))
        return e;
    ByteCount done = 0;
    OSErr result = noErr;
    auto* p = static_cast<const uint8_t*>(buffer);
    // Continues after partial writes. A start past the end is allowed; the file system fills the
    // gap with zeros.
    while (done < requestCount) {
        ssize_t r = pwrite(f->fd, p + done, requestCount - done, off_t(f->base) + at + SInt64(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // A write that makes no progress without an error is treated as a full disk; otherwise
            // the loop would not end.
            result = ErrnoToOSErr(r < 0 ? errno : ENOSPC);
            break;
        }
        done += ByteCount(r);
    }
    // A resource fork ends where its sidecar says, so bytes written past that are out of reach
    // until the length is raised. With 100 recorded, 20 bytes at 90 raise it to 110, while 10
    // bytes at 50 leave it alone.
    if (f->resource && done) {
        SInt64 size;
        if (ForkSize(*f, size) == noErr && at + SInt64(done) > size)
            if (OSErr e = SetSidecarResourceLength(f->fd, uint64_t(at + SInt64(done))))
                result = e;
    }
    {
        std::lock_guard<std::mutex> g(f->markLock);
        f->mark = at + SInt64(done);
    }
    if (actualCount)
        *actualCount = done;
    return result;
}

OSErr FSGetForkSize(FSIORefNum forkRefNum, SInt64* forkSize)
{
    std::shared_ptr<Fork> f = FindFork(forkRefNum);
    if (!f)
        return rfNumErr;
    if (!forkSize)
        return paramErr;
    return ForkSize(*f, *forkSize);
}

OSErr FSSetForkSize(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset)
{
    std::shared_ptr<Fork> f = FindFork(forkRefNum);
    if (!f)
        return rfNumErr;
    if (!f->write || f->fd < 0)
        return wrPermErr;
    SInt64 size;
    // The new size is given as a position, so fsFromLEOF with -10 shortens the fork by 10 bytes,
    // and a negative result is refused with posErr.
    if (OSErr e = Position(*f, positionMode, positionOffset, size))
        return e;
    if (f->resource) {
        // The sidecar keeps the length in four bytes, so a larger resource fork cannot be
        // recorded.
        if (size > 0xFFFFFFFFll)
            return dskFulErr;
        // Cutting the file here relies on the resource fork being the last part of the sidecar;
        // anything stored behind it would be lost. Growing fills with zeros.
        if (ftruncate(f->fd, off_t(f->base) + size) != 0)
            return ErrnoToOSErr(errno);
        // Recorded only after the file has its new size, so a failed ftruncate leaves the old
        // length in force.
        return SetSidecarResourceLength(f->fd, uint64_t(size));
    }
    return ftruncate(f->fd, size) == 0 ? OSErr(noErr) : ErrnoToOSErr(errno);
}

OSErr FSGetForkPosition(FSIORefNum forkRefNum, SInt64* position)
{
    std::shared_ptr<Fork> f = FindFork(forkRefNum);
    if (!f)
        return rfNumErr;
    if (!position)
        return paramErr;
    // The lock keeps this read from overlapping a store by another thread using the same fork.
    std::lock_guard<std::mutex> g(f->markLock);
    *position = f->mark;
    return noErr;
}

OSErr FSSetForkPosition(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset)
{
    std::shared_ptr<Fork> f = FindFork(forkRefNum);
    if (!f)
        return rfNumErr;
    SInt64 at;
    // The position is checked only against the start. A mark past the end is stored, and a read
    // from there then gives eofErr.
    if (OSErr e = Position(*f, positionMode, positionOffset, at))
        return e;
    std::lock_guard<std::mutex> g(f->markLock);
    f->mark = at;
    return noErr;
}

OSErr FSFlushFork(FSIORefNum forkRefNum)
{
    std::shared_ptr<Fork> f = FindFork(forkRefNum);
    if (!f)
        return rfNumErr;
    // Without a descriptor there is nothing to flush, and that counts as success.
    return f->fd < 0 || fdatasync(f->fd) == 0 ? OSErr(noErr) : ErrnoToOSErr(errno);
}

OSErr FSCreateResourceFork(const FSRef* ref, UniCharCount forkNameLength, const UniChar* forkName, UInt32)
{
    // The data fork comes into being with the file, so only the resource fork can be created here.
    if (ForkKind(forkNameLength, forkName) != 1)
        return errFSBadForkName;
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(ref, d, path))
        return e;
    if (d.isDir)
        return notAFileErr;
    SidecarInfo side;
    if (OSErr e = ReadSidecar(path, side))
        return e;
    // A sidecar may exist just for Finder info or a lock. Only a resource fork with contents
    // counts as existing; an empty one goes on and gets its map.
    if (side.exists && side.rsrcLength > 0)
        return errFSForkExists;
    if (IsLocked(path))
        return fLckdErr;
    UInt8 fi[32];
    std::memcpy(fi, side.finderInfo, 32);
    if (!side.exists) {
        // The exclusive open creates the sidecar or fails if one has appeared since it was read.
        int fd = open(SidecarPath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return ErrnoToOSErr(errno);
        close(fd);
    }
    if (OSErr e = PrepareSidecarForResourceFork(path, side))
        return e;
    // A fork without a map cannot be opened as a resource file, so the new fork starts with an empty one.
    FSIORefNum fork = 0;
    // Goes through the normal opening, so an exclusive writer of this fork elsewhere makes the
    // call end with opWrErr.
    if (OSErr e = FSOpenFork(ref, forkNameLength, forkName, fsRdWrPerm, &fork))
        return e;
    const OSErr written = WriteEmptyResourceMap_Internal(fork);
    // The fork is closed even when writing the map failed, so that its slot is not lost. The write
    // error is the one reported first.
    const OSErr closed = FSCloseFork(fork);
    return written ? written : closed;
}

OSErr FSGetForkCBInfo(FSIORefNum desiredRefNum, FSVolumeRefNum, SInt16* iterator, FSIORefNum* actualRefNum,
                      FSForkInfo* forkInfo, FSRef* ref, HFSUniStr255* outForkName)
{
    if (iterator && *iterator != 0 && desiredRefNum == 0)
        return paramErr;   // walking all open forks is not offered
    std::shared_ptr<Fork> f = FindFork(desiredRefNum);
    if (!f)
        return rfNumErr;
    if (actualRefNum)
        *actualRefNum = desiredRefNum;
    // The open descriptor knows where the file is now, after renames and moves.
    if (ref) {
        std::string path;
        char buf[4096];
        ssize_t n = f->fd >= 0 ? readlink(("/proc/self/fd/" + std::to_string(f->fd)).c_str(), buf, sizeof buf - 1) : -1;
        if (n > 0)
            path.assign(buf, size_t(n));
        // The descriptor of a resource fork belongs to the sidecar, so the owner's path is derived
        // from it: "/a/._doc" becomes "/a/doc". If the name is no longer that of a sidecar, the
        // path is dropped and fnfErr results.
        if (f->resource && !path.empty()) {
            std::string side = LastComponent(path);
            path = IsSidecarName(side) ? JoinPath(ParentPath(path), side.substr(2)) : std::string();
        }
        OSErr e = fnfErr;
        // Linux adds " (deleted)" to this link once the file has been removed, and such a path
        // would name nothing.
        if (!path.empty() && path[0] == '/' && path.find(" (deleted)") == std::string::npos)
            e = MakeRefFromPath(path, ref);
        if (e)
            return e;   // no descriptor to ask (an empty resource fork), or the file is gone
    }
    if (forkInfo) {
        std::memset(forkInfo, 0, sizeof(*forkInfo));
        forkInfo->permissions = f->permissions;
        forkInfo->volume = f->node.vol;
        forkInfo->nodeID = f->node.nodeID;
        // The same numbers as ForkKind uses: 0 for data and 1 for resource.
        forkInfo->forkID = f->resource ? 1 : 0;
        SInt64 size = 0;
        (void)ForkSize(*f, size);
        // Taken after the size lookup, which does not need it; only the mark is read under this
        // lock.
        std::lock_guard<std::mutex> g(f->markLock);
        forkInfo->currentPosition = UInt64(f->mark);
        forkInfo->logicalEOF = forkInfo->physicalEOF = UInt64(size);
    }
    if (outForkName) {
        if (f->resource)
            (void)FSGetResourceForkName(outForkName);
        else
            outForkName->length = 0;
    }
    return noErr;
}

// ---------------------------------------------------------------------------------------------------------
// Parameter-block forms

OSErr PBOpenForkSync(FSForkIOParam* pb)
{
    if (!pb)
        return paramErr;
    FSIORefNum ref = 0;
    // The local starts at 0 and is stored whatever the result, so after a failed opening the block
    // holds no stale reference number.
    pb->ioResult = FSOpenFork(pb->ref, pb->forkNameLength, pb->forkName, pb->permissions, &ref);
    pb->forkRefNum = ref;
    return pb->ioResult;
}

OSErr PBCloseForkSync(FSForkIOParam* pb)
{
    if (!pb)
        return paramErr;
    return pb->ioResult = FSCloseFork(pb->forkRefNum);
}

OSErr PBReadForkSync(FSForkIOParam* pb)
{
    if (!pb)
        return paramErr;
    ByteCount actual = 0;
    pb->ioResult = FSReadFork(pb->forkRefNum, pb->positionMode, pb->positionOffset, pb->requestCount, pb->buffer, &actual);
    // Stored also after an error, so that a read cut short by eofErr still tells how many bytes
    // arrived.
    pb->actualCount = actual;
    return pb->ioResult;
}

OSErr PBWriteForkSync(FSForkIOParam* pb)
{
    if (!pb)
        return paramErr;
    ByteCount actual = 0;
    pb->ioResult = FSWriteFork(pb->forkRefNum, pb->positionMode, pb->positionOffset, pb->requestCount, pb->buffer, &actual);
    // As with reading, a partial write reports its count together with the error.
    pb->actualCount = actual;
    return pb->ioResult;
}

OSErr PBGetForkSizeSync(FSForkIOParam* pb)
{
    if (!pb)
        return paramErr;
    SInt64 size = 0;
    pb->ioResult = FSGetForkSize(pb->forkRefNum, &size);
    // The block has the size returned in positionOffset, which overwrites any offset kept there
    // from an earlier read or write.
    pb->positionOffset = size;
    return pb->ioResult;
}

OSErr PBSetForkSizeSync(FSForkIOParam* pb)
{
    if (!pb)
        return paramErr;
    // Here positionMode and positionOffset are input and describe the new end of the fork.
    return pb->ioResult = FSSetForkSize(pb->forkRefNum, pb->positionMode, pb->positionOffset);
}

OSErr PBGetForkCBInfoSync(FSForkCBInfoParam* pb)
{
    if (!pb)
        return paramErr;
    FSIORefNum actual = 0;
    // The iterator is passed by address, but a nonzero value with reference number 0 is refused,
    // so this answers for one named fork at a time.
    pb->ioResult = FSGetForkCBInfo(pb->desiredRefNum, pb->volumeRefNum, &pb->iterator, &actual, pb->forkInfo, pb->ref,
                                   pb->forkName);
    pb->actualRefNum = actual;
    return pb->ioResult;
}
