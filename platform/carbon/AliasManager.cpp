// Alias records and alias files.

#include <ByteOrder.h>
#include <CarbonCore/Aliases.h>

#include "CarbonInternal.h"

#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace carbon;

namespace {

// Length of the fixed part of a version 2 record; its tags begin right after it. Build zero-fills
// this part, so fields it does not set read as 0.
constexpr size_t kFixedPart = 150;
// A tag is stored as a two-byte number, a two-byte length and the data, padded to an even size.
// Build writes all of these; Parse uses the Unicode names and the two POSIX strings and passes
// over the parent name and the absolute path.
enum : uint16_t {
    kTagParentName = 0,
    kTagAbsolutePath = 2,
    kTagUnicodeName = 14,
    kTagUnicodeVolumeName = 15,
    kTagPosixPath = 18,
    kTagPosixMountPoint = 19,
    kTagEnd = 0xFFFF,
};

// MacRoman form of a UTF-16 text for the classic fields (lossy: '?' for what MacRoman lacks).
std::string ToMacRoman(const std::u16string& u, size_t maximum)
{
    std::string out;
    CFStringRef s = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(u.data()), CFIndex(u.size()));
    if (!s)
        return out;
    // The buffer size is also the limit: longer text is cut off without an error. Build depends on
    // this for the fixed fields: 27 bytes from offset 11 end at 38, and 63 bytes from offset 51
    // end at 114, just where the node ID starts.
    std::vector<UInt8> buf(maximum);
    CFIndex used = 0;
    CFStringGetBytes(s, CFRangeMake(0, CFStringGetLength(s)), kCFStringEncodingMacRoman, '?', false, buf.data(),
                     CFIndex(maximum), &used);
    CFRelease(s);
    out.assign(reinterpret_cast<char*>(buf.data()), size_t(used));
    return out;
}

// Everything Build needs to write a record. DescribeExisting fills it from an existing item;
// FSNewAliasMinimalUnicode fills it by hand for an item that is not there, leaving the node ID,
// type and creator at 0.
struct Target {
    Volume vol;
    std::string folderPath;   // POSIX path of the folder
    std::string name;         // POSIX name (empty: the volume root)
    UInt32 parentID = 0;
    UInt32 nodeID = 0;
    bool isDir = false;
    OSType type = 0, creator = 0;
    // Left at -1 when there is no file to start from; Build then stores 0xFFFF in both fields.
    int nlvlFrom = -1, nlvlTo = -1;
};

void AddTag(std::vector<uint8_t>& rec, uint16_t tag, const void* data, size_t length)
{
    // The length field has only two bytes, so longer data is left out and the record goes without
    // this tag.
    if (length > 0xFFFF)
        return;
    size_t at = rec.size();
    // Odd data gets a zero byte of padding that the length field does not count: 5 bytes of data
    // take 10 in the record, with a stored length of 5.
    rec.resize(at + 4 + length + (length & 1), 0);
    StoreBE16(rec.data() + at, tag);
    StoreBE16(rec.data() + at + 2, uint16_t(length));
    if (length)
        std::memcpy(&rec[at + 4], data, length);
}

// The data begins with its own count of UTF-16 units, all big-endian: "ab" becomes 00 02 00 61 00
// 62, a tag length of 6.
void AddUnicodeTag(std::vector<uint8_t>& rec, uint16_t tag, const std::u16string& u)
{
    std::vector<uint8_t> d(2 + u.size() * 2);
    StoreBE16(d.data(), uint16_t(u.size()));
    for (size_t i = 0; i < u.size(); ++i)
        StoreBE16(d.data() + 2 + i * 2, uint16_t(u[i]));
    AddTag(rec, tag, d.data(), d.size());
}

// Lays out a version 2 record in a vector, where it can grow tag by tag, and copies it to a new
// handle at the end. The caller owns the handle; on an error *out is not touched.
OSErr Build(const Target& t, AliasHandle* out)
{
    std::vector<uint8_t> rec(kFixedPart, 0);
    StoreBE16(rec.data() + 6, 2);
    StoreBE16(rec.data() + 8, t.isDir ? 1 : 0);
    std::string vname = ToMacRoman(PosixNameToUtf16HFS(t.vol.name), 27);
    // Both names in the fixed part are Pascal strings, a length byte followed by the text.
    rec[10] = uint8_t(vname.size());
    std::memcpy(&rec[11], vname.data(), vname.size());
    StoreBE16(rec.data() + 42, 0x482B);   // 'H+'
    StoreBE32(rec.data() + 46, t.parentID);
    // A volume root has no name of its own, so the volume's name stands in for it.
    std::u16string uname = PosixNameToUtf16HFS(t.name.empty() ? t.vol.name : t.name);
    std::string fname = ToMacRoman(uname, 63);
    rec[50] = uint8_t(fname.size());
    std::memcpy(&rec[51], fname.data(), fname.size());
    StoreBE32(rec.data() + 114, t.nodeID);
    StoreBE32(rec.data() + 122, t.type);
    StoreBE32(rec.data() + 126, t.creator);
    StoreBE16(rec.data() + 130, uint16_t(t.nlvlFrom));
    StoreBE16(rec.data() + 132, uint16_t(t.nlvlTo));

    std::string full = t.name.empty() ? t.folderPath : JoinPath(t.folderPath, t.name);
    std::string parentName = ToMacRoman(PosixNameToUtf16HFS(LastComponent(t.folderPath)), 255);
    AddTag(rec, kTagParentName, parentName.data(), parentName.size());
    // Volume name, then the absolute path with '/' as ':' (HFS '/' in names is written as the POSIX ':' is).
    std::string hfsPath = ToMacRoman(PosixNameToUtf16HFS(t.vol.name), 255);
    // The two separators swap roles: on a volume named Disk, /Users/a:b becomes Disk:Users:a/b.
    for (size_t i = 0; i < full.size(); ++i) {
        char c = full[i];
        hfsPath += c == '/' ? ':' : c == ':' ? '/' : c;
    }
    if (full == "/")
        hfsPath += ":";
    AddTag(rec, kTagAbsolutePath, hfsPath.data(), hfsPath.size());
    AddUnicodeTag(rec, kTagUnicodeName, uname);
    AddUnicodeTag(rec, kTagUnicodeVolumeName, PosixNameToUtf16HFS(t.vol.name));
    // The path is stored relative to the mount point: with the mount point /Volumes/X,
    // /Volumes/X/a/b becomes /a/b. The root of that volume leaves nothing, which is written as
    // "/".
    std::string within = t.vol.mountPoint == "/" ? full : full.substr(t.vol.mountPoint.size());
    if (within.empty())
        within = "/";
    AddTag(rec, kTagPosixPath, within.data(), within.size());
    AddTag(rec, kTagPosixMountPoint, t.vol.mountPoint.data(), t.vol.mountPoint.size());
    AddTag(rec, kTagEnd, nullptr, 0);
    // The total must fit the two-byte size field at offset 4.
    if (rec.size() > 0xFFFF)
        return paramErr;
    // Written last, because the size is known only once all the tags are in place.
    StoreBE16(rec.data() + 4, uint16_t(rec.size()));
    Handle h = NewHandle(Size(rec.size()));
    if (!h)
        return memFullErr;
    std::memcpy(*h, rec.data(), rec.size());
    *out = reinterpret_cast<AliasHandle>(h);
    return noErr;
}

// Fills in a Target from an item that exists. A failure to resolve the reference or to find its
// volume ends the call with an error.
OSErr DescribeExisting(const FSRef* ref, Target& t)
{
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(ref, d, path))
        return e;
    if (!VolumeByRefNum(d.vol, t.vol))
        return nsvErr;
    t.isDir = d.isDir;
    t.nodeID = d.nodeID;
    t.parentID = d.parentID;
    // For the volume root the folder path is the root itself and the name stays empty; Build takes
    // the empty name as the sign of a root.
    if (d.nodeID == fsRtDirID) {
        t.folderPath = path;
        t.name.clear();
    } else {
        t.folderPath = ParentPath(path);
        t.name = LastComponent(path);
    }
    FSCatalogInfo info;
    // Finder information is optional: for folders, or when the query fails, type and creator stay
    // 0 and the alias is still made.
    if (!d.isDir && FSGetCatalogInfo(ref, kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr) == noErr) {
        FileInfo fi;
        std::memcpy(&fi, info.finderInfo, sizeof fi);
        t.type = fi.fileType;
        t.creator = fi.fileCreator;
    }
    return noErr;
}

// Expects an absolute path and starts behind its leading slash: "/a/b" gives a and b, "/" gives
// nothing.
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> out;
    size_t start = 1;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// The parsed record: only what lies within the handle's real size is read.
struct Parsed {
    bool ok = false;
    bool isDir = false;
    std::string volumeName;        // MacRoman
    UInt32 parentID = 0, nodeID = 0;
    std::string classicName;       // MacRoman
    OSType type = 0, creator = 0;
    std::u16string unicodeName, unicodeVolume;
    bool haveUnicodeName = false, haveUnicodeVolume = false;
    std::string posixPath, mountPoint;
};

// Reads the fixed fields by version, then the tags. A null or invalid handle, an unknown version
// or a size below the fixed part returns with ok false, which callers must check before using the
// other fields.
Parsed Parse(AliasHandle alias)
{
    Parsed p;
    Handle h = reinterpret_cast<Handle>(alias);
    if (!h || !IsHandleValid(h) || !*h)
        return p;
    const size_t real = size_t(GetHandleSize(h));
    const auto* r = reinterpret_cast<const uint8_t*>(*h);
    // Eight bytes are needed to read the size at offset 4 and the version at offset 6.
    if (real < 8)
        return p;
    // The record may claim more than the handle holds, or the handle may have extra bytes after
    // the record; the smaller figure counts.
    const size_t size = std::min<size_t>(real, LoadBE16(r + 4));
    const uint16_t version = LoadBE16(r + 6);
    size_t start;
    if (version == 2)
        start = kFixedPart;
    else if (version == 3)
        start = 58;
    else
        return p;
    // This check covers the fixed fields read below: the last one ends at offset 130 in version 2
    // and at 28 in version 3.
    if (size < start)
        return p;
    p.ok = true;
    if (version == 2) {
        p.isDir = LoadBE16(r + 8) == 1;
        // The length byte can say up to 255, so it is capped at the size of the field.
        p.volumeName.assign(reinterpret_cast<const char*>(r + 11), std::min<size_t>(r[10], 27));
        p.parentID = LoadBE32(r + 46);
        p.classicName.assign(reinterpret_cast<const char*>(r + 51), std::min<size_t>(r[50], 63));
        p.nodeID = LoadBE32(r + 114);
        p.type = LoadBE32(r + 122);
        p.creator = LoadBE32(r + 126);
    } else {
        // For version 3 only the folder flag and the two IDs are read here; names and paths have
        // to come from the tags.
        p.isDir = LoadBE16(r + 8) == 1;
        p.parentID = LoadBE32(r + 20);
        p.nodeID = LoadBE32(r + 24);
    }
    size_t at = start;
    while (size - at >= 4) {
        const uint16_t tag = LoadBE16(r + at), len = LoadBE16(r + at + 2);
        if (tag == kTagEnd)
            break;
        if (len > size - at - 4)
            break;
        const uint8_t* d = r + at + 4;
        auto unicode = [&](std::u16string& out) {
            if (len < 2)
                return false;
            // The stored count is limited to the units that fit in the tag: a length of 6 leaves
            // room for two, whatever the count says.
            size_t count = std::min<size_t>(LoadBE16(d), (len - 2) / 2);
            out.clear();
            for (size_t i = 0; i < count; ++i)
                out += char16_t(LoadBE16(d + 2 + i * 2));
            return true;
        };
        if (tag == kTagUnicodeName)
            p.haveUnicodeName = unicode(p.unicodeName);
        else if (tag == kTagUnicodeVolumeName)
            p.haveUnicodeVolume = unicode(p.unicodeVolume);
        else if (tag == kTagPosixPath)
            p.posixPath.assign(reinterpret_cast<const char*>(d), len);
        else if (tag == kTagPosixMountPoint)
            p.mountPoint.assign(reinterpret_cast<const char*>(d), len);
        at += 4 + len + (len & 1);
    }
    return p;
}

std::u16string FromMacRoman(const std::string& s)
{
    std::u16string out;
    CFStringRef t = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), CFIndex(s.size()),
                                            kCFStringEncodingMacRoman, false);
    if (!t)
        return out;
    out.resize(size_t(CFStringGetLength(t)));
    CFStringGetCharacters(t, CFRangeMake(0, CFIndex(out.size())), reinterpret_cast<UniChar*>(out.data()));
    CFRelease(t);
    return out;
}

// The Unicode name is preferred because the classic one is cut at 63 bytes and has '?' for
// characters MacRoman lacks.
std::u16string TargetName(const Parsed& p) { return p.haveUnicodeName ? p.unicodeName : FromMacRoman(p.classicName); }

// Where the record says the item is: (folder ref, POSIX name); fnfErr with the folder when the item is missing.
OSErr Locate(const Parsed& p, FSRef* target, RefData* folderOut, std::string* nameOut)
{
    if (!p.ok)
        return paramErr;
    std::u16string uname = TargetName(p);
    std::string posixName;
    // The result is kept and not returned yet, because the lookup by path below does not need this
    // name.
    OSErr nameErr = HFSNameToPosix(reinterpret_cast<const UniChar*>(uname.data()), uname.size(), false, posixName);
    // The POSIX path first (tags 19 and 18).
    if (!p.mountPoint.empty() && p.mountPoint[0] == '/' && !p.posixPath.empty() &&
        p.mountPoint.size() + p.posixPath.size() <= 1023) {
        std::string path = p.mountPoint + p.posixPath;
        if (path.find('\0') == std::string::npos) {
            // A hit by path ends the search, without comparing the IDs in the record.
            if (MakeRefFromPath(path, target) == noErr)
                return noErr;
            RefData folder;
            FSRef folderRef;
            // The item is missing but its folder may still exist. If so, the answer is fnfErr with
            // the folder and the name, and the classic fields are not tried.
            std::string leaf = LastComponent(path);
            if (!IsSidecarName(leaf) && leaf != "." && leaf != ".." && !leaf.empty() &&
                MakeRefFromPath(ParentPath(path), &folderRef, &folder) == noErr && folder.isDir) {
                if (folderOut)
                    *folderOut = folder;
                if (nameOut)
                    *nameOut = leaf;
                return fnfErr;
            }
        }
    }
    // Then the classic fields: the volume by name, the folder by id, the item by name.
    if (nameErr)
        return nameErr;
    std::u16string vname = p.haveUnicodeVolume ? p.unicodeVolume : FromMacRoman(p.volumeName);
    std::string vposix;
    if (!vname.empty() && HFSNameToPosix(reinterpret_cast<const UniChar*>(vname.data()), vname.size(), false, vposix))
        return nsvErr;
    Volume vol;
    bool found = false;
    // Volume indexes start at 1 and the loop ends when no volume is left. The first one with the
    // recorded name is taken.
    for (ItemCount i = 1; VolumeByIndex(i, vol); ++i)
        if (vol.name == vposix) {
            found = true;
            break;
        }
    if (!found)
        return nsvErr;
    std::string folderPath;
    RefData folder;
    // A vanished parent folder is reported as a missing file. The two outputs stay unfilled then,
    // since there is no folder to give.
    if (OSErr e = DirectoryPath(vol.vRefNum, p.parentID, folderPath, &folder))
        return e == dirNFErr ? OSErr(fnfErr) : e;
    OSErr e = MakeChildRef(folder, folderPath, posixName, target);
    if (e == fnfErr) {
        if (folderOut)
            *folderOut = folder;
        if (nameOut)
            *nameOut = posixName;
    }
    return e;
}

} // namespace

// Differs from the minimal form in one respect: given a starting file, it also records how many
// levels separate that file and the target from their shared folder.
OSErr FSNewAlias(const FSRef* fromFile, const FSRef* target, AliasHandle* inAlias)
{
    if (!inAlias)
        return paramErr;
    *inAlias = nullptr;
    Target t;
    if (OSErr e = DescribeExisting(target, t))
        return e;
    RefData fromData;
    std::string fromPath;
    // A starting file that cannot be resolved is no error; the alias is then made without the
    // level counts.
    if (fromFile && ResolveRef(fromFile, fromData, fromPath) == noErr) {
        // Levels from each side's folder up to the folder both share, counted from 1.
        std::vector<std::string> a = Components(fromData.isDir ? fromPath : ParentPath(fromPath));
        std::vector<std::string> b = Components(t.folderPath);
        // With the starting file in /a/b/c and the target in /a/d, one component is shared, so
        // nlvlFrom is 3 - 1 + 1 = 3 and nlvlTo is 2 - 1 + 1 = 2. Two items in the same folder get
        // 1 and 1.
        size_t common = 0;
        while (common < a.size() && common < b.size() && a[common] == b[common])
            ++common;
        t.nlvlFrom = int(a.size() - common) + 1;
        t.nlvlTo = int(b.size() - common) + 1;
    }
    return Build(t, inAlias);
}

OSErr FSNewAliasMinimal(const FSRef* target, AliasHandle* inAlias)
{
    if (!inAlias)
        return paramErr;
    *inAlias = nullptr;
    Target t;
    if (OSErr e = DescribeExisting(target, t))
        return e;
    return Build(t, inAlias);
}

// Makes an alias from a folder and a name, and so also works for an item that does not exist yet.
OSErr FSNewAliasMinimalUnicode(const FSRef* targetParentRef, UniCharCount targetNameLength, const UniChar* targetName,
                               AliasHandle* inAlias, Boolean* isDirectory)
{
    if (!inAlias)
        return paramErr;
    *inAlias = nullptr;
    // Without a name the reference itself is the target.
    if (targetNameLength == 0)
        return FSNewAliasMinimal(targetParentRef, inAlias);
    if (!targetName || targetNameLength > 255)
        return paramErr;
    // ':' is taken as the HFS '/' too: callers pass names in either form.
    std::u16string n(reinterpret_cast<const char16_t*>(targetName), targetNameLength);
    std::replace(n.begin(), n.end(), u':', u'/');
    std::string posix;
    if (OSErr e = HFSNameToPosix(reinterpret_cast<const UniChar*>(n.data()), n.size(), false, posix))
        return e;
    RefData parent;
    std::string folder;
    if (OSErr e = ResolveRef(targetParentRef, parent, folder))
        return e;
    if (!parent.isDir)
        return errFSNotAFolder;
    FSRef existing;
    // An existing item goes through its own reference, so the record gets its real node ID, type
    // and creator. Otherwise the record is built from the folder and the name alone.
    if (MakeChildRef(parent, folder, posix, &existing) == noErr) {
        OSErr e = FSNewAliasMinimal(&existing, inAlias);
        if (!e && isDirectory) {
            RefData d;
            DecodeRef(&existing, d);
            *isDirectory = d.isDir;
        }
        return e;
    }
    Target t;
    if (!VolumeByRefNum(parent.vol, t.vol))
        return nsvErr;
    t.folderPath = folder;
    t.name = posix;
    t.parentID = parent.nodeID;
    // The flag works both ways: for an existing item it is an output, but here the caller uses it
    // to say what the missing item will be. A null pointer means a file.
    t.isDir = isDirectory && *isDirectory;
    return Build(t, inAlias);
}

// The starting file and the mount flags have no influence on the search. The alias is only read,
// never updated, so wasChanged is set to false.
OSErr FSResolveAliasWithMountFlags(const FSRef*, AliasHandle inAlias, FSRef* target, Boolean* wasChanged, UInt32)
{
    if (wasChanged)
        *wasChanged = false;
    if (!inAlias || !target)
        return paramErr;
    Parsed p = Parse(inAlias);
    if (!p.ok)
        return paramErr;
    return Locate(p, target, nullptr, nullptr);
}

OSErr FSResolveAlias(const FSRef* fromFile, AliasHandle alias, FSRef* target, Boolean* wasChanged)
{
    return FSResolveAliasWithMountFlags(fromFile, alias, target, wasChanged, 0);
}

// Resolves to an FSSpec, which can also describe an item that does not exist: when only the item
// itself is missing, target is filled in and fnfErr is still returned.
OSErr ResolveAliasWithMountFlags(const FSSpec*, AliasHandle alias, FSSpec* target, Boolean* wasChanged, UInt32)
{
    if (wasChanged)
        *wasChanged = false;
    if (!alias || !target)
        return paramErr;
    Parsed p = Parse(alias);
    if (!p.ok)
        return paramErr;
    FSRef ref;
    RefData folder;
    std::string name;
    OSErr e = Locate(p, &ref, &folder, &name);
    if (e == noErr)
        return FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, target, nullptr);
    // A nonzero node ID shows that Locate filled in the folder; fnfErr also comes back when the
    // parent folder is gone, and then target is left alone.
    if (e == fnfErr && folder.nodeID != 0) {
        target->vRefNum = folder.vol;
        target->parID = SInt32(folder.nodeID);
        // The limit of 63 bytes matches the name field of an FSSpec, which has one length byte and
        // 63 characters.
        std::string mac = ToMacRoman(PosixNameToUtf16HFS(name), 63);
        target->name[0] = UInt8(mac.size());
        std::memcpy(target->name + 1, mac.data(), mac.size());
    }
    return e;
}

OSErr ResolveAlias(const FSSpec* fromFile, AliasHandle alias, FSSpec* target, Boolean* wasChanged)
{
    return ResolveAliasWithMountFlags(fromFile, alias, target, wasChanged, 0);
}

// Reports what the record says without looking for the target, so it also works for an item that
// is gone. Each output pointer may be null.
OSStatus FSCopyAliasInfo(AliasHandle inAlias, HFSUniStr255* targetName, HFSUniStr255* volumeName, CFStringRef* pathString,
                         FSAliasInfoBitmap* whichInfo, FSAliasInfo* info)
{
    if (pathString)
        *pathString = nullptr;
    if (whichInfo)
        *whichInfo = kFSAliasInfoNone;
    Parsed p = Parse(inAlias);
    if (!p.ok)
        return paramErr;
    auto fill = [](const std::u16string& u, HFSUniStr255* out) {
        // An HFSUniStr255 holds 255 units, while a name from a tag can be longer, so it is cut to
        // fit.
        out->length = UInt16(std::min<size_t>(u.size(), 255));
        std::memcpy(out->unicode, u.data(), out->length * sizeof(UniChar));
    };
    if (targetName)
        fill(TargetName(p), targetName);
    if (volumeName)
        fill(p.haveUnicodeVolume ? p.unicodeVolume : FromMacRoman(p.volumeName), volumeName);
    // Without a mount point in the record the string stays null. Otherwise the caller receives a
    // new string and has to release it.
    if (pathString && !p.mountPoint.empty()) {
        // Joining a root mount point to a path that starts with a slash would double the slash, so
        // the path is used alone there.
        std::string path = p.mountPoint == "/" ? p.posixPath : p.mountPoint + p.posixPath;
        *pathString = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(path.data()), CFIndex(path.size()),
                                              kCFStringEncodingUTF8, false);
    }
    if (info) {
        std::memset(info, 0, sizeof(*info));
        info->fileType = p.type;
        info->fileCreator = p.creator;
        info->parentDirID = p.parentID;
        info->nodeID = p.nodeID;
        info->isDirectory = p.isDir;
        info->signature = 0x482B;
        // The mask is set only when info is filled in as well; otherwise it remains
        // kFSAliasInfoNone.
        if (whichInfo)
            *whichInfo = kFSAliasInfoFinderInfo | kFSAliasInfoIsDirectory | kFSAliasInfoIDs;
    }
    return noErr;
}

Size GetAliasSize(AliasHandle alias)
{
    Handle h = reinterpret_cast<Handle>(alias);
    // The size field takes bytes 4 and 5, so a shorter handle has none and counts as size 0.
    if (!h || !IsHandleValid(h) || !*h || GetHandleSize(h) < 6)
        return 0;
    // A 400-byte handle whose record says 300 gives 300; the rest does not belong to the alias
    // record.
    return std::min<Size>(GetHandleSize(h), LoadBE16(reinterpret_cast<const uint8_t*>(*h) + 4));
}

// Follows an alias file by reading its 'alis' resource and resolving that, in place: theRef moves
// on after each successful step. If a later link of a chain fails, theRef therefore stays at the
// last item reached. An item that is no alias succeeds at once, with wasAliased false.
OSErr FSResolveAliasFileWithMountFlags(FSRef* theRef, Boolean resolveAliasChains, Boolean* targetIsFolder,
                                       Boolean* wasAliased, UInt32 mountFlags)
{
    if (wasAliased)
        *wasAliased = false;
    if (!theRef)
        return paramErr;
    // Bounds the chain, which could otherwise run in a circle. Nine aliases in a row still
    // resolve, because the tenth pass is needed to see that the target is not an alias itself.
    for (int hops = 0; hops < 10; ++hops) {
        FSCatalogInfo info;
        if (OSErr e = FSGetCatalogInfo(theRef, kFSCatInfoNodeFlags | kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr))
            return e;
        bool dir = (info.nodeFlags & kFSNodeIsDirectoryMask) != 0;
        FileInfo fi;
        std::memcpy(&fi, info.finderInfo, sizeof fi);
        // A folder ends the search even if its finder bytes have the alias bit set, since only
        // files hold an alias resource.
        if (dir || !(fi.finderFlags & kIsAlias)) {
            if (targetIsFolder)
                *targetIsFolder = dir;
            return noErr;
        }
        // Opening a resource file makes it the current one, so the caller's choice is saved here
        // and restored after the close.
        ResFileRefNum saved = CurResFile();
        ResFileRefNum file = FSOpenResFile(theRef, fsRdPerm);
        if (file < 0)
            return ResError() ? ResError() : OSErr(fnfErr);
        Handle h = Get1Resource(FourCC("alis"), 0);
        // Taken at once, because the Resource Manager calls that follow set a new result.
        OSErr e = ResError();
        Handle copy = h;
        // Closing the file disposes of its resource handles, so the alias must be duplicated
        // first. HandToHand replaces the variable it is given, which leaves h to tell a missing
        // resource from a failed copy; after the close h is only compared with null.
        if (h && HandToHand(&copy) != noErr)
            copy = nullptr;
        CloseResFile(file);
        UseResFile(saved);
        if (!h)
            return e ? e : OSErr(resNotFound);
        if (!copy)
            return memFullErr;
        FSRef target;
        e = FSResolveAliasWithMountFlags(nullptr, reinterpret_cast<AliasHandle>(copy), &target, nullptr, mountFlags);
        // Disposed of before the error is examined, so the copy is freed on both ways out.
        DisposeHandle(copy);
        if (e)
            return e;
        *theRef = target;
        if (wasAliased)
            *wasAliased = true;
        // Without chain resolution the work ends after one step, even if the target is another
        // alias file; only its folder flag is looked up.
        if (!resolveAliasChains) {
            RefData d;
            DecodeRef(theRef, d);
            if (targetIsFolder)
                *targetIsFolder = d.isDir;
            return noErr;
        }
    }
    return paramErr;   // a chain of aliases that does not end
}

OSErr FSResolveAliasFile(FSRef* theRef, Boolean resolveAliasChains, Boolean* targetIsFolder, Boolean* wasAliased)
{
    return FSResolveAliasFileWithMountFlags(theRef, resolveAliasChains, targetIsFolder, wasAliased, kResolveAliasFileNoUI);
}
