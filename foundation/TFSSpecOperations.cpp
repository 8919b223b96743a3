// The operations of TFSSpec that change the file system or search it: create, delete, move, rename, free
// names, aliases, standard folders, listings and volumes.

#include "foundation/TFSSpec.h"

#include "foundation/CAutoHandle.h"
#include "foundation/LException.h"
#include "foundation/TFSSpecHelpers.h"

#include <CarbonCore/CFURLFSRef.h>
#include <CarbonCore/Folders.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace fileitems;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Names

// The extension with its dot: after the last dot, when at most 13 characters follow and none is a space.
CFIndex ExtensionStart(CFStringRef name)
{
    CFIndex n = CFStringGetLength(name);
    // The scan runs backwards, so a space met before any dot means there is no extension: "Vol. 2
    // final" has none.
    for (CFIndex i = n - 1; i >= 0; --i) {
        UniChar c = CFStringGetCharacterAtIndex(name, i);
        if (c == ' ')
            return kCFNotFound;
        // In "a.tar.gz" the last dot is at 5 of 8 units, 2 characters follow, and the result is 5
        // (".gz"). A name such as ".profile" gives 0, so all of it counts as extension and its
        // base is empty.
        if (c == '.')
            return n - i - 1 > 13 ? kCFNotFound : i;
    }
    return kCFNotFound;
}

// Together with NameWithoutExtension this splits a name without loss. Both cut at ExtensionStart,
// so base followed by extension gives the name back.
TCFString NameExtension(CFStringRef name)
{
    CFIndex at = ExtensionStart(name);
    if (at == kCFNotFound)
        return kEmptyTCFString;
    return TCFString(CFStringCreateWithSubstring(nullptr, name, CFRangeMake(at, CFStringGetLength(name) - at)));
}

TCFString NameWithoutExtension(CFStringRef name)
{
    CFIndex at = ExtensionStart(name);
    if (at == kCFNotFound)
        return TCFString(name, kTCFRetain);
    return TCFString(CFStringCreateWithSubstring(nullptr, name, CFRangeMake(0, at)));
}

// Decomposed, ':' as '_', at most `maximum` characters keeping the extension.
TCFString FileSystemName(CFStringRef name, CFIndex maximum)
{
    CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, name);
    if (!m)
        return TCFString(name, kTCFRetain);
    // Decomposing must come before the length is measured, because it can lengthen the name: a
    // precomposed "é" becomes two units.
    CFStringNormalize(m, kCFStringNormalizationFormD);
    CFStringFindAndReplace(m, CFSTR(":"), CFSTR("_"), CFRangeMake(0, CFStringGetLength(m)), 0);
    TCFString result(m);
    CFIndex n = result.Length();
    if (n <= maximum)
        return result;
    TCFString ext = NameExtension(result);
    // With maximum 255 and a 300-unit name ending in ".jpeg", the extension takes 5 units, 250 are
    // kept from the front, and the result has 255. The name is longer than maximum here, so the
    // range below stays inside it.
    CFIndex keep = std::max<CFIndex>(0, maximum - ext.Length());
    CFMutableStringRef cut = CFStringCreateMutable(nullptr, 0);
    TCFString base(CFStringCreateWithSubstring(nullptr, result, CFRangeMake(0, keep)));
    CFStringAppend(cut, base);
    CFStringAppend(cut, ext);
    return TCFString(cut);
}

TCFString Concat(CFStringRef a, CFStringRef b, CFStringRef c)
{
    CFMutableStringRef m = CFStringCreateMutable(nullptr, 0);
    CFStringAppend(m, a);
    CFStringAppend(m, b);
    CFStringAppend(m, c);
    return TCFString(m);
}

// The decimal digits of a 32-bit random number, at most 10 of them. Nothing here checks that the
// name is free; callers do that.
TCFString RandomName()
{
    char text[24];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(arc4random()));
    return TCFString(text);
}

// ---------------------------------------------------------------------------------------------------------
// Recursive deletion

OSErr DeleteRecursively(const std::vector<FSRef>& refs)
{
    // Stops at the first error that is returned: items already deleted stay deleted, and the later
    // ones are not touched.
    for (const FSRef& ref : refs) {
        FSCatalogInfo info;
        if (OSErr e = FSGetCatalogInfo(&ref, kFSCatInfoNodeFlags, &info, nullptr, nullptr, nullptr))
            return e;
        // The path is taken while the item still exists, because the unlink fallback below needs
        // it after the File Manager has refused.
        UInt8 path[4096];
        if (OSErr e = FSRefMakePath(&ref, path, sizeof path))
            return e;
        // A locked item would refuse deletion, so the lock bit is cleared first and the other node
        // flags are written back as read.
        if (info.nodeFlags & kFSNodeLockedMask) {
            FSCatalogInfo unlocked = info;
            unlocked.nodeFlags = UInt16(info.nodeFlags & ~kFSNodeLockedMask);
            (void)FSSetCatalogInfo(&ref, kFSCatInfoNodeFlags, &unlocked);   // the delete reports what remains
        }
        if (info.nodeFlags & kFSNodeIsDirectoryMask) {
            FSIterator it;
            if (OSErr e = FSOpenIterator(&ref, kFSIterateFlat, &it))
                return e;
            // The children are collected first and deleted only after the iterator is closed, so
            // the folder does not change while it is being iterated.
            std::vector<FSRef> children;
            while (true) {
                ItemCount n = 0;
                FSRef child;
                OSErr e = FSGetCatalogInfoBulk(it, 1, &n, nullptr, kFSCatInfoNone, nullptr, &child, nullptr, nullptr);
                if (e == afpAccessDenied || (e == noErr && n == 0))
                    continue;
                // Any other error ends the collecting, including the one that reports the end of
                // the folder.
                if (e)
                    break;
                children.push_back(child);
            }
            FSCloseIterator(it);
            // Contents go before the folder itself, since FSDeleteObject refuses a folder that is
            // not empty.
            if (OSErr e = DeleteRecursively(children))
                return e;
            if (OSErr e = FSDeleteObject(&ref))
                return e;
        } else {
            // Through the File Manager so that the sidecar goes too; a failure reports errno as the File Manager does.
            if (OSErr e = FSDeleteObject(&ref))
                return unlink(reinterpret_cast<char*>(path)) == 0 ? OSErr(noErr) : (errno ? OSErr(errno) : e);
        }
    }
    return noErr;
}

// ---------------------------------------------------------------------------------------------------------
// File-system kinds

struct KindRow {
    // Equal to the row's index in kKinds, because Row() uses the kind as an index.
    int kind;
    int id;          // -1: none
    int signature;   // -1: none
    // The value GetVolumeKindFlag returns for volumes of this kind.
    bool flag;
    // The characters GetIllegalNameCharacters reports for this kind.
    const char* characters;
    const char* name;
};
// Packs two characters into the 16-bit form of the volume ids, first character high: Two("BD") is
// 0x42 << 8 | 0x44 = 0x4244. The parameter type accepts only literals of two characters plus the
// NUL.
constexpr int Two(const char (&s)[3]) { return (UInt8(s[0]) << 8) | UInt8(s[1]); }
constexpr const char* kSetW = "\\/:*?\"<>|";
constexpr const char* kSetWPlus = "\\/:*?\"<>| ";
constexpr const char* kSetP = " !\"#$%&'()*+,-./:;<=>?@[\\]^`{|}~";
// The order carries meaning twice: each row must sit at the index given by its kind, and
// GetFileSystemKind takes the first row that matches. SMBFS and FAT share the signature "BD", so
// moving FAT up would change what a signature search finds.
const KindRow kKinds[] = {
    {0, -1, -1, false, kSetWPlus, "Unknown"},
    {1, 0, Two("BD"), true, ":", "HFS"},
    {2, 0, Two("H+"), false, ":", "HFS+"},
    {3, -1, 0xD2D7, true, ":", "MFS"},
    {4, Two("cu"), Two("KH"), true, "/", "UFS"},
    {5, -1, Two("NJ"), false, "/", "NFS"},
    {6, Two("cu"), Two("BD"), false, kSetWPlus, "SMBFS"},
    {7, Two("cu"), Two("CA"), true, kSetWPlus, "WebDAV"},
    {8, Two("IS"), Two("BD"), true, kSetW, "FAT"},
    {9, Two("cu"), Two("AG"), true, kSetP, "ISO9660"},
    {10, 0x55DF, -1, false, kSetP, "UDF"},
    {11, Two("JH"), Two("JH"), true, kSetP, "AudioCD"},
    {12, Two("MK"), -1, true, kSetP, "PhotoCD"},
    {13, Two("as"), -1, false, kSetW, "AppleShare"},
    {14, -1, Two("HX"), false, ":", "HFSX"},
    {15, -1, Two("BB"), true, kSetP, "HighSierra"},
    {16, Two("cu"), Two("NT"), false, kSetW, "NTFS"},
    {17, Two("cu"), Two("Z!"), false, ":", "ZFS"},
};
// Guards the literal 18 in Row(); a new row needs both numbers changed.
static_assert(sizeof(kKinds) / sizeof(kKinds[0]) == 18);

// On false the outputs are left unset, so callers must test the result before reading them. Volume
// 0 is refused without asking the File Manager.
bool VolumeIDs(SInt16 volume, UInt16& id, UInt16& signature, UInt16* flags = nullptr)
{
    if (volume == 0)
        return false;
    FSVolumeInfo info;
    if (FSGetVolumeInfo(volume, 0, nullptr, kFSVolInfoFSInfo | kFSVolInfoFlags, &info, nullptr, nullptr) != noErr)
        return false;
    id = info.filesystemID;
    signature = info.signature;
    if (flags)
        *flags = info.flags;
    return true;
}

// A kind outside the table falls back to row 0, "Unknown", so the index stays in range.
const KindRow& Row(int kind) { return kKinds[kind >= 0 && kind < 18 ? kind : 0]; }

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Creating, renaming, moving, deleting

void TFSSpec::CreateFile(OSType creator, OSType type) const
{
    FSRef folder = GetParentFSRef();
    HFSUniStr255 name = ToHFS(mName);
    FSCatalogInfo info;
    std::memset(&info, 0, sizeof info);
    FSCatalogInfoBitmap which = kFSCatInfoNone;
    // With both codes zero the bitmap stays empty and the file is created without Finder
    // information being set.
    if (creator || type) {
        // FileInfo holds the type before the creator, the reverse of this method's parameters.
        FileInfo fi{type, creator, 0, {0, 0}, 0};
        std::memcpy(info.finderInfo, &fi, sizeof fi);
        which = kFSCatInfoFinderInfo;
    }
    if (OSErr e = FSCreateFileUnicode(&folder, name.length, name.unicode, which, &info, nullptr, nullptr))
        ThrowLException(e);
}

// Needs a held name, since mName is what gets created in the parent folder. When creation fails it
// throws before this object is changed.
SInt32 TFSSpec::CreateFolder()
{
    FSRef folder = GetParentFSRef();
    HFSUniStr255 name = ToHFS(mName);
    FSRef made;
    UInt32 id = 0;
    if (OSErr e = FSCreateDirectoryUnicode(&folder, name.length, name.unicode, kFSCatInfoNone, nullptr, &made, nullptr, &id))
        ThrowLException(e);
    *this = TFSSpec(made);
    return SInt32(id);
}

// This object keeps its old name and so no longer denotes the renamed item; callers must go on
// with the returned location.
TFSSpec TFSSpec::Rename(const TCFString& newName) const
{
    FSRef ref = MakeFSRef();
    HFSUniStr255 name = ToHFS(newName);
    FSRef renamed;
    if (OSErr e = FSRenameUnicode(&ref, name.length, name.unicode, 0, &renamed))
        ThrowLException(e);
    return TFSSpec(renamed);
}

TFSSpec TFSSpec::MoveTo(const TFSSpec& destination) const
{
    if (destination.mVolume != mVolume)
        ThrowLException(paramErr);
    FSRef source = MakeFSRef();
    FSRef sourceFolder = GetParentFSRef();
    FSRef targetFolder;
    TCFString newName;
    // An existing folder as destination means "into it, under the present name". Anything else
    // names the new place itself, so both the folder and the new name come from the destination.
    if (destination.Exists() && destination.IsDirectory()) {
        targetFolder = destination.MakeFSRef();
        newName = GetName();
    } else {
        targetFolder = destination.GetParentFSRef();
        newName = destination.GetName();
    }
    // A taken name gets a counter: "a.txt" becomes "a[1].txt". If the destination is the folder
    // the item is already in, the item's own name counts as taken.
    TFSSpec target = TFSSpec(targetFolder, newName).GetUniqueSpec();
    TCFString finalName = target.GetName();
    HFSUniStr255 finalHFS = ToHFS(finalName);
    FSRef result;
    // Within one folder a single rename is enough and no temporary name is needed.
    if (FSCompareFSRefs(&sourceFolder, &targetFolder) == noErr) {
        if (OSErr e = FSRenameUnicode(&source, finalHFS.length, finalHFS.unicode, 0, &result))
            ThrowLException(e);
        return TFSSpec(result);
    }
    TCFString temporary;
    // The candidate must be free in both folders, because the item carries it first in the source
    // folder and then in the target folder.
    for (int i = 0; i < 999 && temporary.IsEmpty(); ++i) {
        TCFString candidate = RandomName();
        if (!TFSSpec(sourceFolder, candidate).Exists() && !TFSSpec(targetFolder, candidate).Exists())
            temporary = candidate;
    }
    if (temporary.IsEmpty())
        ThrowLException(paramErr);
    HFSUniStr255 tmp = ToHFS(temporary);
    FSRef step;
    // Rename, move, rename: FSMoveObject keeps the item's name, so moving under the old name could
    // clash in the target folder, and taking the final name first could clash in the source
    // folder. Each step goes on with the FSRef that the step before returned.
    if (OSErr e = FSRenameUnicode(&source, tmp.length, tmp.unicode, 0, &step))
        ThrowLException(e);
    FSRef moved;
    if (OSErr e = FSMoveObject(&step, &targetFolder, &moved))
        ThrowLException(e);
    if (OSErr e = FSRenameUnicode(&moved, finalHFS.length, finalHFS.unicode, 0, &result))
        ThrowLException(e);
    return TFSSpec(result);
}

OSStatus TFSSpec::MoveToTrash() const
{
    FSRef ref = MakeFSRef();
    // The null argument means that the item's new place in the trash is not reported back.
    return FSMoveObjectToTrashSync(&ref, nullptr, kFSFileOperationDefaultOptions);
}

OSErr TFSSpec::Delete(bool throwOnError, bool recursive) const
{
    FSRef ref;
    // A missing item is reported by the return value even when throwOnError is set; only errors of
    // the deletion itself are thrown.
    if (!GetFSRef(&ref))
        return fnfErr;
    // Without recursive, a folder that still holds something is refused by FSDeleteObject. A plain
    // file goes straight there too, so the unlocking done in DeleteRecursively does not apply to
    // it.
    OSErr e = recursive && IsDirectory() ? DeleteRecursively({ref}) : FSDeleteObject(&ref);
    if (e && throwOnError)
        ThrowLException(e);
    return e;
}

void TFSSpec::EmptyFolder() const
{
    if (!IsDirectory())
        return;
    // The list is complete before the first deletion. It holds subfolders and invisible items as
    // well, because ListDirectory filters neither out here.
    std::vector<TFSSpec> items;
    ListDirectory(items, false);
    for (const TFSSpec& item : items)
        (void)item.Delete(false, true);   // what cannot be deleted stays
}

void TFSSpec::CreateSymbolicLink(const TCFString& target, const TFSSpec& link)
{
    if (link.Exists())
        ThrowLException(dupFNErr);
    char targetText[1024], linkPath[1024];
    // Both texts must fit in 1023 bytes of UTF-8 plus the NUL. The target is stored as given and
    // need not exist.
    if (!CFStringGetCString(target, targetText, sizeof targetText, kCFStringEncodingUTF8) ||
        !CFStringGetCString(link.CopyPath(), linkPath, sizeof linkPath, kCFStringEncodingUTF8))
        ThrowLException(paramErr);
    // The code thrown here is errno, a positive number, unlike the negative File Manager codes
    // thrown above.
    if (symlink(targetText, linkPath) != 0)
        ThrowLException(errno);
}

TFSSpec TFSSpec::GetUniqueSpec() const
{
    // Works on a copy and creates nothing on disk, so the name returned is free as of the check
    // and is not reserved.
    TFSSpec copy(*this);
    bool existingFolder = copy.Exists() && copy.IsDirectory();
    // A name that is yet to be created is brought into file-system form first, so that the test
    // for existence uses the name that would be written. An existing folder keeps its name as it
    // is.
    if (!existingFolder)
        copy.SetName(FileSystemName(copy.mName, 255));
    if (!copy.Exists())
        return copy;
    TCFString name = copy.GetName();
    TCFString base = NameWithoutExtension(name);
    TCFString ext = NameExtension(name);
    // The folder form holds no name of its own, so it is rebuilt from its parent and its real name
    // before numbered names are set on it.
    if (existingFolder && copy.mName.IsEmpty()) {
        FSRef parent = copy.GetParentFSRef();
        copy = TFSSpec(parent, name);
    }
    // For "Song.mp3" this tries "Song[1].mp3", then "Song[2].mp3" and so on; after 9999 taken
    // names it throws paramErr. The counter goes before the extension so that the file keeps its
    // extension.
    for (int n = 1; n <= 9999; ++n) {
        char counter[16];
        std::snprintf(counter, sizeof counter, "[%d]", n);
        copy.SetName(Concat(base, TCFString(counter), ext));
        if (!copy.Exists())
            return copy;
    }
    ThrowLException(paramErr);
}

bool TFSSpec::IsWritable() const
{
    if (!Exists())
        return false;
    char path[1024];
    if (!CFStringGetCString(CopyPath(), path, sizeof path, kCFStringEncodingUTF8))
        return false;
    if (access(path, W_OK) != 0)
        return false;
    // A folder, or the root, needs only its own write permission. A file must also pass the check
    // of its enclosing folder below.
    if (IsDirectory() || std::strcmp(path, "/") == 0)
        return true;
    std::string folder = path;
    size_t slash = folder.find_last_of('/');
    // "/Users/a.txt" has its last slash at 6 and gives "/Users"; "/a.txt" has it at 0, where
    // substr would give an empty path, so "/" is used.
    folder = slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
    return access(folder.c_str(), W_OK) == 0;
}

bool TFSSpec::ContainsNoFiles() const
{
    FSRef ref;
    FSIterator it;
    // An item that is missing or cannot be iterated counts as containing no files.
    if (!GetFSRef(&ref) || FSOpenIterator(&ref, kFSIterateFlat, &it) != noErr)
        return true;
    bool none = true;
    while (none) {
        ItemCount n = 0;
        FSCatalogInfo info;
        OSErr e = FSGetCatalogInfoBulk(it, 1, &n, nullptr, kFSCatInfoNodeFlags, &info, nullptr, nullptr, nullptr);
        if (e == afpAccessDenied || (e == noErr && n == 0))
            continue;
        if (e)
            break;
        // Only direct children are looked at: a subfolder does not count as a file, and files
        // inside it are not seen. The first file found ends the loop, and the iterator is still
        // closed below.
        if (!(info.nodeFlags & kFSNodeIsDirectoryMask))
            none = false;
    }
    FSCloseIterator(it);
    return none;
}

// ---------------------------------------------------------------------------------------------------------
// Aliases and data references

TFSSpec TFSSpec::ResolveAliasFile(bool allowUI) const
{
    FSRef ref;
    // An item that does not exist has nothing to resolve and is returned unchanged.
    if (!GetFSRef(&ref))
        return *this;
    Boolean isFolder = false, wasAliased = false;
    // ref is both input and output: after the call it denotes the target. The true asks for chains
    // of aliases to be followed to the end.
    if (OSErr e = FSResolveAliasFileWithMountFlags(&ref, true, &isFolder, &wasAliased, allowUI ? 0u : UInt32(kResolveAliasFileNoUI)))
        ThrowLException(e);
    return wasAliased ? TFSSpec(ref) : *this;
}

// Tries three ways in turn: the FSRef call, the FSSpec call, which can also tell where a missing
// target would be, and last the paths stored in the record. Failures come back as codes, with
// LException caught at each construction.
OSErr TFSSpec::ResolveAlias(AliasHandle alias, TFSSpec* out)
{
    if (!alias)
        return paramErr;
    FSRef ref;
    if (FSResolveAlias(nullptr, alias, &ref, nullptr) == noErr) {
        try {
            *out = TFSSpec(ref);
            return noErr;
        } catch (const LException& e) {
            return OSErr(e.GetCode());
        }
    }
    FSSpec location;
    std::memset(&location, 0, sizeof location);
    OSErr result = ::ResolveAlias(nullptr, alias, &location, nullptr);
    // The parent folder was found but the item in it was not. The full Unicode name is then read
    // from the alias and *out is set to the place where the target would be, so with fnfErr the
    // caller may have a usable location.
    if (result == fnfErr && location.vRefNum != 0 && location.parID != 0) {
        HFSUniStr255 name;
        if (FSCopyAliasInfo(alias, &name, nullptr, nullptr, nullptr, nullptr) != noErr || name.length == 0)
            return paramErr;
        FSRef folder;
        FSRefParam pb;
        std::memset(&pb, 0, sizeof pb);
        static const unsigned char kEmpty[1] = {0};
        // The parameter block identifies the parent folder by volume and directory id.
        pb.ioNamePtr = kEmpty;
        pb.ioVRefNum = location.vRefNum;
        pb.ioDirID = location.parID;
        pb.newRef = &folder;
        if (OSErr e = PBMakeFSRefSync(&pb))
            return e;
        try {
            *out = TFSSpec(folder, FromHFS(name));
        } catch (const LException& e) {
            return OSErr(e.GetCode());
        }
        return fnfErr;
    }
    // The FSSpec call succeeded although the FSRef call failed. The code is made an error here so
    // that the early returns below cannot report success with *out unset.
    if (result == noErr)
        result = paramErr;
    // The POSIX path stored in the record, walked within the handle's real size.
    Handle h = reinterpret_cast<Handle>(alias);
    if (!*h)
        return result;
    const auto* r = reinterpret_cast<const UInt8*>(*h);
    const size_t real = size_t(GetHandleSize(h));
    // Bytes 4 to 7, the record's size and version, are read next.
    if (real < 8)
        return result;
    // The record states its own length in bytes 4 and 5, high byte first, so 0x01 0x2C means 300.
    // The smaller of that and the handle's size is used.
    const size_t size = std::min<size_t>(real, size_t(r[4] << 8 | r[5]));
    const int version = r[6] << 8 | r[7];
    // Tagged data begins at byte 150 in version 2 and at byte 58 in version 3. Any other version
    // gives 0 and ends the attempt.
    const size_t start = version == 2 ? 150 : version == 3 ? 58 : 0;
    if (!start || size < start + 4)
        return result;
    std::string path, mount;
    for (size_t at = start; size - at >= 4;) {
        const int tag = r[at] << 8 | r[at + 1];
        const size_t len = size_t(r[at + 2] << 8 | r[at + 3]);
        if (len > size - at - 4)
            break;
        if (tag == 18)
            path.assign(reinterpret_cast<const char*>(r + at + 4), len);
        else if (tag == 19)
            mount.assign(reinterpret_cast<const char*>(r + at + 4), len);
        at += 4 + len + (len & 1);
        if (tag == 0xFFFF)
            break;
    }
    if (path.empty() || mount.empty() || mount[0] != '/' || path.size() + mount.size() > 1023)
        return result;
    // The stored path is relative to the mount point: "/Volumes/Disk" and "/a.txt" give
    // "/Volumes/Disk/a.txt".
    std::string text = mount + path;
    // The constructor below takes a C string, so an embedded NUL would silently shorten the path
    // to a different item.
    if (text.find('\0') != std::string::npos)
        return result;
    // Here a path that cannot be turned into a location yields the earlier result, not the
    // exception's code. A location that can be built is stored even if nothing exists there, and
    // fnfErr tells the two cases apart.
    try {
        TFSSpec location(text.c_str());
        *out = location;
        return location.Exists() ? OSErr(noErr) : OSErr(fnfErr);
    } catch (const LException&) {
        return result;
    }
}

OSErr TFSSpec::NewAliasMinimal(AliasHandle* out) const
{
    *out = nullptr;
    if (!IsValid())
        return paramErr;
    FSRef ref;
    // An existing item gets its alias straight from its FSRef. What follows builds one for an item
    // that does not exist yet, from its parent folder and name.
    if (GetFSRef(&ref))
        return FSNewAliasMinimal(&ref, out);
    FSRef folder;
    if (!TryGetParentFSRef(&folder))
        return paramErr;
    HFSUniStr255 name = ToHFS(mName);
    if (name.length == 0)
        return FSNewAliasMinimalUnicode(&folder, 0, nullptr, out, nullptr);
    bool turned = false;
    // The name is handed over with ':' for '/', and turned records whether the Unicode name in the
    // finished record has to be changed back.
    for (UInt16 i = 0; i < name.length; ++i)
        if (name.unicode[i] == '/') {
            name.unicode[i] = ':';
            turned = true;
        }
    OSErr e = FSNewAliasMinimalUnicode(&folder, name.length, name.unicode, out, nullptr);
    if (e == noErr && turned && *out && **out) {
        // The Unicode name (tag 14) keeps the item's '/'.
        Handle h = reinterpret_cast<Handle>(*out);
        auto* r = reinterpret_cast<UInt8*>(*h);
        const size_t size = std::min<size_t>(size_t(GetHandleSize(h)), size_t(r[4] << 8 | r[5]));
        for (size_t at = 150; size >= 4 && at <= size - 4;) {
            const int tag = r[at] << 8 | r[at + 1];
            const size_t len = size_t(r[at + 2] << 8 | r[at + 3]);
            if (tag == 0xFFFF || len > size - at - 4)
                break;
            if (tag == 14 && len >= 2) {
                // The data starts with a count of units, high byte first, which is limited to what
                // the data can hold: a length of 12 leaves room for (12 - 2) / 2 = 5 units.
                const size_t count = std::min<size_t>(size_t(r[at + 4] << 8 | r[at + 5]), (len - 2) / 2);
                for (size_t i = 0; i < count; ++i) {
                    UInt8* c = r + at + 6 + i * 2;
                    // Units are stored high byte first, so ':' is 0x00 0x3A. Testing both bytes
                    // leaves alone other characters whose low byte happens to be 0x3A.
                    if (c[0] == 0 && c[1] == ':')
                        c[1] = '/';
                }
            }
            // Data of odd length is followed by a pad byte: a length of 5 advances by 4 + 5 + 1 =
            // 10.
            at += 4 + len + (len & 1);
        }
    }
    return e;
}

void TFSSpec::CreateAliasFile(const TFSSpec& aliasFile, OSType creator, OSType type) const
{
    FSRef target = MakeFSRef();
    if (aliasFile.Exists())
        ThrowLException(dupFNErr);
    FSRef folder = aliasFile.GetParentFSRef();
    HFSUniStr255 name = ToHFS(aliasFile.mName);
    FSCatalogInfo info;
    std::memset(&info, 0, sizeof info);
    // kIsAlias is the Finder flag that makes the file count as an alias; without it the resource
    // added below would not be followed.
    FileInfo fi{type, creator, kIsAlias, {0, 0}, 0};
    std::memcpy(info.finderInfo, &fi, sizeof fi);
    FSRef made;
    FSCreateResFile(&folder, name.length, name.unicode, kFSCatInfoFinderInfo, &info, &made, nullptr);
    // FSCreateResFile returns nothing, so its outcome has to be read from ResError before another
    // Resource Manager call replaces it.
    if (OSErr e = ResError())
        ThrowLException(e);
    AliasHandle alias = nullptr;
    OSErr e = FSNewAlias(nullptr, &target, &alias);
    // From here the handle has an owner on every way out, including the throw below, until it is
    // detached.
    CAutoHandle owned(reinterpret_cast<Handle>(alias));
    if (e == noErr) {
        // AddResource writes to the current resource file, which is global state, so the caller's
        // file is remembered here and made current again after closing.
        ResFileRefNum saved = CurResFile();
        ResFileRefNum file = FSOpenResFile(&made, fsRdWrPerm);
        if (file > 0) {
            UseResFile(file);
            AddResource(owned.Get(), FourCC("alis"), 0, reinterpret_cast<const UInt8*>(""));
            // A handle that was added belongs to the resource file and is released when that file
            // closes; keeping it in owned as well would dispose of it twice.
            if (ResError() == noErr)
                (void)owned.Detach();   // the resource file owns it now
            CloseResFile(file);
            UseResFile(saved);
        }
        e = ResError();
    }
    // The file was created before the alias, so on failure it is removed again. Errors of that
    // removal are ignored so that the first error is the one thrown.
    if (e) {
        (void)TFSSpec(made).Delete(false, false);
        ThrowLException(e);
    }
}

OSErr TFSSpec::FromDataRef(Handle dataRef, OSType type, TFSSpec* out)
{
    if (!dataRef || !IsHandleValid(dataRef) || !*dataRef)
        return paramErr;
    if (type == FourCC("alis"))
        return ResolveAlias(reinterpret_cast<AliasHandle>(dataRef), out);
    // Both types carry text that the const char* constructor understands, either a file URL or a
    // POSIX path.
    if (type == FourCC("url ") || type == FourCC("cios")) {
        Size size = GetHandleSize(dataRef);
        if (size < 1 || size > 4094)
            return paramErr;
        std::string text(*dataRef, size_t(size));
        text = text.c_str();   // the text ends at its NUL
        try {
            TFSSpec location(text.c_str());
            *out = location;
            // *out is set even when nothing exists there; fnfErr then comes with a usable
            // location, as in ResolveAlias.
            return location.Exists() ? OSErr(noErr) : OSErr(fnfErr);
        } catch (const LException& e) {
            return OSErr(e.GetCode());
        }
    }
    return paramErr;
}

TCFString TFSSpec::ConvertPathStyle(const TCFString& path, CFURLPathStyle from, CFURLPathStyle to)
{
    // The path is converted as text and need not name an existing item. When no URL can be made
    // from it the result is an empty string.
    TCFType<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path, from, false));
    if (!url)
        return TCFString(EmptyCFString(), kTCFRetain);
    return TCFString(CFURLCopyFileSystemPath(url, to));
}

// ---------------------------------------------------------------------------------------------------------
// Standard folders

TFSSpec TFSSpec::FindFolder(SInt16 domain, OSType type, bool create)
{
    FSRef ref;
    if (FSFindFolder(domain, type, create, &ref) != noErr)
        return TFSSpec();
    // Building the location from the FSRef can throw. That failure is turned into the same invalid
    // location as a folder that was not found, so callers need only test IsValid.
    try {
        return TFSSpec(ref);
    } catch (const LException&) {
        return TFSSpec();
    }
}

TFSSpec TFSSpec::GetApplicationSupportFolder(bool local, bool create)
{
    return FindFolder(local ? kLocalDomain : kUserDomain, kApplicationSupportFolderType, create);
}
TFSSpec TFSSpec::GetPreferencesFolder(bool create) { return FindFolder(kUserDomain, kPreferencesFolderType, create); }
TFSSpec TFSSpec::GetDesktopFolder(bool create) { return FindFolder(kUserDomain, kDesktopFolderType, create); }
TFSSpec TFSSpec::GetDocumentsFolder(bool create) { return FindFolder(kUserDomain, kDocumentsFolderType, create); }
TFSSpec TFSSpec::GetMusicFolder(bool create) { return FindFolder(kUserDomain, kMusicDocumentsFolderType, create); }
TFSSpec TFSSpec::GetPicturesFolder(bool create) { return FindFolder(kUserDomain, kPictureDocumentsFolderType, create); }
TFSSpec TFSSpec::GetMoviesFolder(bool create) { return FindFolder(kUserDomain, kMovieDocumentsFolderType, create); }
TFSSpec TFSSpec::GetDtopFolder() { return FindFolder(kUserDomain, FourCC("dtop"), false); }

TFSSpec TFSSpec::GetApplicationSupportItem(bool local, const TCFString& name, bool create)
{
    FSRef folder;
    if (FSFindFolder(local ? kLocalDomain : kUserDomain, kApplicationSupportFolderType, create, &folder) != noErr)
        return TFSSpec();
    TFSSpec item(folder, name);
    // With create, a missing item is made as a folder and item becomes its folder form. A failure
    // of CreateFolder is thrown, whereas a missing support folder gives the invalid location.
    if (create && !item.Exists())
        item.CreateFolder();
    return item;
}

TFSSpec TFSSpec::NewTemporaryItem(SInt16 volume)
{
    FSRef folder;
    if (OSErr e = FSFindFolder(volume, kTemporaryFolderType, kCreateFolder, &folder))
        ThrowLException(e);
    // Repeats until a random name is free in the volume's temporary folder. Nothing is created, so
    // the caller has to make the item.
    while (true) {
        TFSSpec item(folder, RandomName());
        if (!item.Exists())
            return item;
    }
}

namespace {
// Walks from `start` up through its folders until `stop` says so (true/false) or a step fails.
template <class Test>
bool Climb(const TFSSpec& start, Test test)
{
    // The test returns 1 for yes, 0 for no and -1 to go on to the enclosing folder. The start
    // itself is tested first, so a folder counts as being inside itself.
    TFSSpec current = start;
    // The limit ends the walk with false even if the test never decides.
    for (int depth = 0; depth < 4096; ++depth) {
        int verdict = test(current);
        if (verdict >= 0)
            return verdict == 1;
        // Above a volume's root there is no folder: the next step is the invalid location.
        if (current.GetRawName().IsEmpty() && current.GetDirectoryID() == fsRtDirID)
            current = TFSSpec();
        else
            current = TFSSpec(current.GetParentFSRef());
    }
    return false;
}
} // namespace

bool TFSSpec::IsInTemporaryFolder() const
{
    try {
        // The temporary folder is looked up on this item's own volume.
        TFSSpec temp = FindFolder(mVolume, kTemporaryFolderType, false);
        if (!temp.IsValid())
            return false;
        return Climb(*this, [&](const TFSSpec& s) {
            if (s == temp)
                return 1;
            // Reaching the root folder of the volume without a match settles the answer as no,
            // before Climb would step above it.
            return s.GetNodeID() == UInt32(fsRtDirID) && s.GetRawName().IsEmpty() ? 0 : -1;
        });
    } catch (...) {
        return false;
    }
}

bool TFSSpec::IsInTrash() const
{
    try {
        TFSSpec trash = FindFolder(kOnAppropriateDisk, kTrashFolderType, false);
        if (!trash.IsValid())
            return false;
        // The same walk as in IsInTemporaryFolder, so the trash folder itself also counts as in
        // the trash. Errors on the way give false.
        return Climb(*this, [&](const TFSSpec& s) {
            if (s == trash)
                return 1;
            return s.GetNodeID() == UInt32(fsRtDirID) && s.GetRawName().IsEmpty() ? 0 : -1;
        });
    } catch (...) {
        return false;
    }
}

bool TFSSpec::IsInside(const TFSSpec& folder) const
{
    // The invalid location that Climb produces above the root ends the walk with no. There is no
    // catch here, so an LException from a step reaches the caller.
    return Climb(*this, [&](const TFSSpec& s) {
        if (!s.IsValid())
            return 0;
        return s == folder ? 1 : -1;
    });
}

void TFSSpec::DeleteTemporaryItems(ConstStr255Param prefix)
{
    // An empty prefix would match every name and so empty the temporary folders of all volumes.
    if (!prefix || prefix[0] == 0)
        ThrowLException(paramErr);
    TCFString cfPrefix(CFStringCreateWithPascalString(nullptr, prefix, kCFStringEncodingMacRoman));
    // Volumes are numbered from 1, and the first index without a volume ends the loop.
    for (ItemCount index = 1;; ++index) {
        FSVolumeRefNum volume;
        if (FSGetVolumeInfo(kFSInvalidVolumeRefNum, index, &volume, kFSVolInfoNone, nullptr, nullptr, nullptr) != noErr)
            break;
        try {
            TFSSpec temp = FindFolder(volume, kTemporaryFolderType, false);
            if (!temp.IsValid())
                continue;
            std::vector<TFSSpec> items;
            temp.ListDirectory(items, false);
            // The prefix must match exactly, including case. Matching folders go with their
            // contents, and items that cannot be deleted are passed over.
            for (const TFSSpec& item : items)
                if (CFStringHasPrefix(item.GetName(), cfPrefix))
                    (void)item.Delete(false, true);
        } catch (...) {
            // one volume's trouble does not stop the others
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Listing

void TFSSpec::ListDirectory(std::vector<TFSSpec>& items, bool filesOnly) const
{
    ListDirectory(items, filesOnly, nullptr);
}

void TFSSpec::ListDirectory(std::vector<TFSSpec>& items, bool filesOnly, std::vector<FSCatalogInfo>* infos) const
{
    FSRef ref;
    FSIterator it;
    // A missing item, or one that is not a folder, leaves items as it was and reports no error.
    // Otherwise entries are appended; the vector is not cleared.
    if (!GetFSRef(&ref) || FSOpenIterator(&ref, kFSIterateFlat, &it) != noErr)
        return;
    // The date and sizes come from the same look at each item, so asking for them costs nothing more.
    const FSCatalogInfoBitmap which = kFSCatInfoNodeFlags | kFSCatInfoVolume | kFSCatInfoParentDirID | kFSCatInfoNodeID |
                                      (infos ? kFSCatInfoContentMod | kFSCatInfoDataSizes : kFSCatInfoNone);
    for (bool first = true;; first = false) {
        ItemCount n = 0;
        FSCatalogInfo info;
        HFSUniStr255 name;
        OSErr e = FSGetCatalogInfoBulk(it, 1, &n, nullptr, which, &info, nullptr, nullptr, &name);
        // Denied access on the first call ends the listing, while later on it passes over just
        // that entry.
        if (e == afpAccessDenied && !first)
            continue;
        if (e || n == 0)
            break;
        if (filesOnly && (info.nodeFlags & kFSNodeIsDirectoryMask))
            continue;
        // The location is built from the record just read. infos grows in the same step and only
        // for items kept, so equal indexes match if both vectors had the same length at the start.
        items.emplace_back(info, name);
        if (infos)
            infos->push_back(info);
    }
    FSCloseIterator(it);
}

void TFSSpec::ListDirectoryRecursive(std::vector<TFSSpec>& items, int depth, bool includeInvisible)
{
    // Files stay; each folder is replaced by what it holds while the depth allows (folders past it are dropped).
    std::vector<TFSSpec> out;
    for (const TFSSpec& item : items) {
        if (item.IsDirectory()) {
            // With one folder in items and depth 1, the folder is listed and its files are kept,
            // while its subfolders meet depth 0 and are dropped.
            if (depth <= 0)
                continue;
            std::vector<TFSSpec> inner;
            item.ListDirectory(inner, false);
            ListDirectoryRecursive(inner, depth - 1, includeInvisible);
            out.insert(out.end(), inner.begin(), inner.end());
        } else if (includeInvisible || !item.IsInvisible()) {
            // The invisible test applies to files only; an invisible folder is still entered. The
            // order of the items is kept, with a folder's contents standing in its place.
            out.push_back(item);
        }
    }
    items.swap(out);
}

// ---------------------------------------------------------------------------------------------------------
// Volumes

TCFString TFSSpec::GetVolumeName() const
{
    HFSUniStr255 name;
    if (FSGetVolumeInfo(mVolume, 0, nullptr, kFSVolInfoNone, nullptr, &name, nullptr) != noErr)
        return TCFString(EmptyCFString(), kTCFRetain);
    return FromHFS(name);
}

SInt64 TFSSpec::GetVolumeFreeBytes(SInt16 volume)
{
    FSVolumeInfo info;
    // An unknown amount is reported as the largest value, so a comparison with the space needed
    // finds enough room.
    if (FSGetVolumeInfo(volume, 0, nullptr, kFSVolInfoSizes, &info, nullptr, nullptr) != noErr)
        return INT64_MAX;
    return SInt64(info.freeBytes);
}

bool TFSSpec::IsVolumeLocked(SInt16 volume)
{
    FSVolumeInfo info;
    if (FSGetVolumeInfo(volume, 0, nullptr, kFSVolInfoFlags, &info, nullptr, nullptr) != noErr)
        return false;
    // Either kind of lock counts, and a volume that cannot be queried counts as unlocked.
    return (info.flags & (kFSVolFlagHardwareLockedMask | kFSVolFlagSoftwareLockedMask)) != 0;
}

int TFSSpec::GetFileSystemKind(UInt16 fileSystemID, UInt16 signature)
{
    // Id 0 is settled by signature alone among three kinds; any other signature with it is unknown
    // (0).
    if (fileSystemID == 0) {
        if (signature == Two("BD"))
            return 1;
        if (signature == Two("H+"))
            return 2;
        if (signature == Two("HX"))
            return 14;
        return 0;
    }
    // Several rows share the id "cu", so it cannot pick one and goes on to the signature search.
    // Any other listed id decides by itself: "as" gives 13 whatever the signature.
    if (fileSystemID != Two("cu"))
        for (const KindRow& r : kKinds)
            if (r.id != -1 && r.id == fileSystemID)
                return r.kind;
    // The first matching row wins. Id "cu" with signature "BD" gives 6, since SMBFS stands before
    // FAT; the HFS row has that signature too, but rows with id 0 are skipped.
    for (const KindRow& r : kKinds)
        if (r.signature == signature && r.id != 0)
            return r.kind;
    return 0;
}

int TFSSpec::GetVolumeKind() const
{
    UInt16 id, signature;
    if (!VolumeIDs(mVolume, id, signature))
        return 0;
    return GetFileSystemKind(id, signature);
}

bool TFSSpec::IsAppleShareVolume() const { return GetVolumeKind() == 13; }

bool TFSSpec::GetVolumeKindFlag() const { return GetVolumeKindFlag(mVolume); }

bool TFSSpec::GetVolumeKindFlag(SInt16 volume)
{
    UInt16 id, signature;
    if (!VolumeIDs(volume, id, signature))
        return false;
    return Row(GetFileSystemKind(id, signature)).flag;
}

TCFString TFSSpec::GetFileSystemName() const
{
    UInt16 id, signature;
    const char* name = VolumeIDs(mVolume, id, signature) ? Row(GetFileSystemKind(id, signature)).name : "Unknown";
    return TCFString(name, kCFStringEncodingMacRoman);
}

TCFString TFSSpec::GetIllegalNameCharacters() const
{
    UInt16 id, signature;
    // A volume that cannot be queried is treated as kind 0, whose set is that of kSetW with the
    // space added.
    int kind = VolumeIDs(mVolume, id, signature) ? GetFileSystemKind(id, signature) : 0;
    return TCFString(Row(kind).characters, kCFStringEncodingMacRoman);
}
