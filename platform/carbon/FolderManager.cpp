// Folder Manager, Launch Services and Process Manager.

#include <CarbonCore/Folders.h>
#include <HIServices/Processes.h>
#include <LaunchServices/LaunchServices.h>

#include "CarbonInternal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace carbon;

namespace {

// Accepts the variable only when it holds an absolute path. Unset, empty and relative values all
// give the fallback, so XDG_CACHE_HOME=cache counts as not set.
std::string EnvFolder(const char* name, const std::string& fallback)
{
    const char* v = getenv(name);
    return v && *v == '/' ? std::string(v) : fallback;
}

// A folder named in the user's user-dirs.dirs ("$HOME/Videos" style), else the default under the home.
std::string UserDir(const char* key, const char* fallback)
{
    std::string home = HomeFolder();
    std::ifstream in(EnvFolder("XDG_CONFIG_HOME", home + "/.config") + "/user-dirs.dirs");
    // The prefix takes in the opening quote and must start the line, so commented or indented
    // entries do not match. With home /home/u, the line XDG_VIDEOS_DIR="$HOME/Clips" leaves
    // $HOME/Clips after the cut at the closing quote, and then becomes /home/u/Clips.
    std::string line, prefix = std::string(key) + "=\"";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::string v = line.substr(prefix.size());
        size_t q = v.find('"');
        if (q == std::string::npos)
            break;
        v.resize(q);
        if (v.rfind("$HOME", 0) == 0)
            v = home + v.substr(5);
        if (!v.empty() && v[0] == '/')
            return v;
        // The first matching line decides. If its value is not an absolute path after $HOME is
        // replaced, the search ends and the default is used, just as when the file cannot be
        // opened.
        break;
    }
    return JoinPath(home, fallback);
}

// Creates a folder and its missing ancestors, working upwards by recursion until it meets
// something that exists, then making each level on the way back. Every level created gets the same
// mode, subject to the umask. If an existing ancestor is not a directory, nothing is created below
// it and the result is false.
bool MakeFolders(const std::string& path, mode_t mode)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = ParentPath(path);
    // A root is its own parent, and this comparison stops the recursion there.
    if (parent != path && !MakeFolders(parent, mode))
        return false;
    // Another process may create the folder between the stat above and this call, so EEXIST counts
    // as success.
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// Maps a folder type to a path, where an empty string means there is no such folder. Order
// matters: temporary types ignore vRefNum, then the three shared domains give fixed system paths,
// and any other vRefNum falls through to the user's own folders. The create flag only reaches the
// temporary folder; FSFindFolder makes the others.
std::string FolderPath(SInt16 vRefNum, OSType type, bool create)
{
    const std::string home = HomeFolder();
    if (type == kTemporaryFolderType || type == kChewableItemsFolderType)
        return PrivateTemporaryFolder(create);
    if (vRefNum == kLocalDomain || vRefNum == kSystemDomain || vRefNum == kNetworkDomain) {
        if (type == kApplicationSupportFolderType)
            return vRefNum == kLocalDomain ? "/usr/local/share" : "/usr/share";
        if (type == kPreferencesFolderType)
            return "/etc/xdg";
        return std::string();
    }
    if (type == kTrashFolderType) {
        std::string trash = UserTrashFolder() + "/files";
        Volume vol, homeVol;
        // Only a known volume other than the one holding the home folder gets its own trash. For
        // user 1000 and a volume mounted at /mnt/usb that is /mnt/usb/.Trash-1000/files; otherwise
        // the trash in the home folder stands.
        if (vRefNum < 0 && vRefNum > -32762 && VolumeByRefNum(vRefNum, vol) && VolumeOfPath(home, homeVol) &&
            vol.vRefNum != homeVol.vRefNum)
            trash = JoinPath(vol.mountPoint, ".Trash-" + std::to_string(getuid())) + "/files";
        return trash;
    }
    switch (type) {
    case kApplicationSupportFolderType: return EnvFolder("XDG_DATA_HOME", home + "/.local/share");
    case kPreferencesFolderType: return EnvFolder("XDG_CONFIG_HOME", home + "/.config");
    case kCachedDataFolderType: return EnvFolder("XDG_CACHE_HOME", home + "/.cache");
    case kCurrentUserFolderType: return home;
    case kDesktopFolderType:
    case kSystemDesktopFolderType:
    case FourCC("dtop"): return UserDir("XDG_DESKTOP_DIR", "Desktop");
    case kDocumentsFolderType: return UserDir("XDG_DOCUMENTS_DIR", "Documents");
    case kMusicDocumentsFolderType: return UserDir("XDG_MUSIC_DIR", "Music");
    case kPictureDocumentsFolderType: return UserDir("XDG_PICTURES_DIR", "Pictures");
    case kMovieDocumentsFolderType: return UserDir("XDG_VIDEOS_DIR", "Videos");
    default: return std::string();
    }
}

} // namespace

// Resolves the type through FolderPath, then creates the folder only if it is absent and
// createFolder is set. A path occupied by something other than a directory gives dirNFErr whether
// or not creation was asked for.
OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef)
{
    if (!foundRef)
        return paramErr;
    std::string path = FolderPath(vRefNum, folderType, createFolder);
    if (path.empty())
        return fnfErr;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (!createFolder)
            return fnfErr;
        // Trash contents are for their owner alone. The 0700 mode also applies to any missing
        // parents that MakeFolders creates on the way.
        bool privateFolder = folderType == kTrashFolderType;
        if (!MakeFolders(path, privateFolder ? 0700 : 0755))
            return ErrnoToOSErr(errno ? errno : EACCES);
    } else if (!S_ISDIR(st.st_mode)) {
        return dirNFErr;
    }
    return MakeRefFromPath(path, foundRef);
}

// The older form of the call: it lets FSFindFolder do the work and unpacks the volume and node
// number from the resulting FSRef. Either output may be null, and neither is written on failure.
OSErr FindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder, SInt16* foundVRefNum, SInt32* foundDirID)
{
    FSRef ref;
    if (OSErr e = FSFindFolder(vRefNum, folderType, createFolder, &ref))
        return e;
    RefData d;
    DecodeRef(&ref, d);
    if (foundVRefNum)
        *foundVRefNum = d.vol;
    if (foundDirID)
        *foundDirID = SInt32(d.nodeID);
    return noErr;
}

// ---------------------------------------------------------------------------------------------------------
// Launch Services

namespace {
// Looks only at the text after the last dot, ignoring case: "Foo.APP" matches, "a.app.zip" does
// not. A name whose only dot comes first, such as ".app", is a hidden name without an extension.
bool HasPackageExtension(const std::string& name)
{
    static const char* const kExtensions[] = {"app",   "bundle", "framework", "plugin", "kext", "component", "pkg",
                                              "mpkg",  "rtfd",   "nib",       "wdgt",   "xpc",  "qlgenerator"};
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string ext = name.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of UTF-8 names can be.
    for (char& c : ext)
        c = char(tolower(static_cast<unsigned char>(c)));
    for (const char* e : kExtensions)
        if (ext == e)
            return true;
    return false;
}
} // namespace

OSStatus LSCopyItemInfoForRef(const FSRef* inItemRef, LSRequestedInfo inWhichInfo, LSItemInfoRecord* outItemInfo)
{
    if (!outItemInfo)
        return paramErr;
    // Clearing the record first means that fields not requested, and all fields after a later
    // error, read as zero or null.
    std::memset(outItemInfo, 0, sizeof(*outItemInfo));
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(inItemRef, d, path))
        return e;
    FSCatalogInfo info;
    if (OSErr e = FSGetCatalogInfo(inItemRef, kFSCatInfoNodeFlags | kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr))
        return e;
    std::string name = LastComponent(path);
    FileInfo fi;
    // Folders keep the Finder flags at the same offset as files, so this one layout serves both.
    // The type and creator bytes hold window bounds in a folder, which is why they are used only
    // for files below.
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    LSItemInfoFlags flags = 0;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and the symlink flag could never be
    // set.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        flags |= kLSItemInfoIsSymlink;
    if (d.isDir) {
        flags |= kLSItemInfoIsContainer;
        if ((fi.finderFlags & kHasBundle) || HasPackageExtension(name))
            flags |= kLSItemInfoIsPackage;
        if (d.nodeID == fsRtDirID)
            flags |= kLSItemInfoIsVolume;
    } else {
        flags |= kLSItemInfoIsPlainFile;
        if (fi.finderFlags & kIsAlias)
            flags |= kLSItemInfoIsAliasFile;
    }
    if ((!name.empty() && name[0] == '.') || (fi.finderFlags & kIsInvisible))
        flags |= kLSItemInfoIsInvisible;
    outItemInfo->flags = flags;
    // Type and creator are left out only when the caller asks for basic flags alone;
    // kLSRequestAllInfo overrides that bit.
    if (!(inWhichInfo & kLSRequestBasicFlagsOnly) || inWhichInfo == kLSRequestAllInfo) {
        if (!d.isDir) {
            outItemInfo->filetype = fi.fileType;
            outItemInfo->creator = fi.fileCreator;
        } else {
            outItemInfo->filetype = FourCC("fold");
        }
    }
    if (inWhichInfo & kLSRequestExtension) {
        // "archive.tar.gz" gives "gz", while ".profile" has its dot at index 0 and leaves the
        // extension null. The caller owns the string created here and must release it.
        size_t dot = name.find_last_of('.');
        if (dot != std::string::npos && dot > 0) {
            std::u16string ext = PosixNameToUtf16HFS(name.substr(dot + 1));
            outItemInfo->extension =
                CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(ext.data()), CFIndex(ext.size()));
        }
    }
    return noErr;
}

// Returns the item's full name, extension included, as a new string that the caller must release.
// The output is null after any failure past the argument check.
OSStatus LSCopyDisplayNameForRef(const FSRef* inRef, CFStringRef* outDisplayName)
{
    if (!outDisplayName)
        return paramErr;
    *outDisplayName = nullptr;
    HFSUniStr255 name;
    if (OSErr e = FSGetCatalogInfo(inRef, kFSCatInfoNone, nullptr, &name, nullptr, nullptr))
        return e;
    *outDisplayName = CFStringCreateWithCharacters(nullptr, name.unicode, name.length);
    return *outDisplayName ? OSStatus(noErr) : OSStatus(memFullErr);
}

// ---------------------------------------------------------------------------------------------------------
// Process Manager

namespace {
// A process can be named either by the kCurrentProcess constant or by its own pid in the low word,
// the form GetCurrentProcess hands out. Callers answer procNotFound for anything else, so only the
// calling process can be queried.
bool IsCurrent(const ProcessSerialNumber* psn)
{
    return psn && psn->highLongOfPSN == 0 && (psn->lowLongOfPSN == kCurrentProcess || psn->lowLongOfPSN == UInt32(getpid()));
}
constexpr OSErr procNotFound = -600;
} // namespace

OSErr GetCurrentProcess(ProcessSerialNumber* PSN)
{
    if (!PSN)
        return paramErr;
    PSN->highLongOfPSN = 0;
    PSN->lowLongOfPSN = UInt32(getpid());
    return noErr;
}

// The reference is made from Linux's /proc/self/exe link, so it stands for the running executable
// and not for a folder around it.
OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location)
{
    if (!location)
        return paramErr;
    if (!IsCurrent(psn))
        return procNotFound;
    return MakeRefFromPath("/proc/self/exe", location);
}

// Both lookups come before the first write, so a failure leaves the caller's record untouched.
// processName and processAppSpec are inputs as well: the caller must set each to a valid buffer or
// to null before the call.
OSErr GetProcessInformation(const ProcessSerialNumber* PSN, ProcessInfoRec* info)
{
    if (!info)
        return paramErr;
    if (!IsCurrent(PSN))
        return procNotFound;
    FSRef ref;
    if (OSErr e = MakeRefFromPath("/proc/self/exe", &ref))
        return e;
    HFSUniStr255 name;
    FSSpec spec;
    if (OSErr e = FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, &name, &spec, nullptr))
        return e;
    info->processNumber.highLongOfPSN = 0;
    info->processNumber.lowLongOfPSN = UInt32(getpid());
    info->processType = FourCC("APPL");
    info->processSignature = FourCC("????");
    info->processMode = 0;
    info->processLocation = nullptr;
    info->processSize = info->processFreeMem = 0;
    info->processLauncher = {0, UInt32(getppid())};
    info->processLaunchDate = info->processActiveTime = 0;
    if (info->processName) {
        // Both names are Pascal strings with the length in byte 0. The copy is capped at 31
        // characters, so the caller's buffer needs 32 bytes; a 40-character name loses its last 9.
        UInt8 n = std::min<UInt8>(spec.name[0], 31);
        info->processName[0] = n;
        std::memcpy(info->processName + 1, spec.name + 1, n);
    }
    if (info->processAppSpec)
        *info->processAppSpec = spec;
    return noErr;
}
