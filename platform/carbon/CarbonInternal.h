#pragma once
// Shared internals of the Carbon stand-in: the Linux side of volumes, node ids, names and sidecars.

#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

void SetMemError(OSErr e);
// Whether a handle belongs to a resource map (defined by the Resource Manager).
bool IsResourceHandle_Internal(Handle h);
// Writes a resource map with no resources over the open fork (defined by the Resource Manager).
OSErr WriteEmptyResourceMap_Internal(FSIORefNum fork);

namespace carbon {

// errno to File Manager code.
OSErr ErrnoToOSErr(int e);

// UTF-16 <-> UTF-8; false on a malformed sequence.
bool Utf16ToUtf8(const UniChar* s, size_t n, std::string& out);
bool Utf8ToUtf16(const std::string& s, std::u16string& out);

// An HFS name (UTF-16, '/' allowed, ':' not) to its POSIX form ('/' written as ':'). A name that is ".",
// "..", contains ':' or NUL, or is malformed is refused (bdNamErr); an empty one only when allowEmpty.
OSErr HFSNameToPosix(const UniChar* name, size_t length, bool allowEmpty, std::string& out);
// A POSIX name to its HFS form (':' read back as '/').
void PosixNameToHFS(const std::string& name, HFSUniStr255* out);
std::u16string PosixNameToUtf16HFS(const std::string& name);
// Whether a directory entry is a sidecar (hidden from listings).
bool IsSidecarName(const std::string& name);

struct Volume {
    int mountID = 0;
    FSVolumeRefNum vRefNum = 0;
    std::string mountPoint;
    std::string fsType;
    std::string name;   // the last component of the mount point; "root" for "/"
    dev_t dev = 0;
    ino_t rootIno = 0;
    bool readOnly = false;
};
bool VolumeByRefNum(FSVolumeRefNum v, Volume& out);
bool VolumeByIndex(ItemCount index, Volume& out);   // 1-based
// The volume of an existing path (statx mount id, else the longest mount-point prefix).
bool VolumeOfPath(const std::string& path, Volume& out);

// What an FSRef holds.
struct RefData {
    FSVolumeRefNum vol = 0;
    UInt32 nodeID = 0;
    UInt32 parentID = 0;
    uint64_t ino = 0;
    uint64_t dev = 0;
    bool isDir = false;
};
bool DecodeRef(const FSRef* ref, RefData& out);

// The item a ref names and its current path; fnfErr when it is gone, paramErr for a malformed ref.
OSErr ResolveRef(const FSRef* ref, RefData& data, std::string& path);
// The ref of an existing path (made canonical with realpath).
OSErr MakeRefFromPath(const std::string& path, FSRef* ref, RefData* data = nullptr);
// The ref of the entry `posixName` in the folder `parent` (known path); fnfErr when missing. parentFD, when
// not -1, is a descriptor of that folder to look the entry up in; stOut receives the entry's stat;
// parentVolume, when given, is the folder's volume as already looked up. registerFile false: a file entry is
// left out of the node table (only a ref of it, which the caller then must not hand out, needs it there).
OSErr MakeChildRef(const RefData& parent, const std::string& parentPath, const std::string& posixName, FSRef* ref,
                   RefData* data = nullptr, struct stat* stOut = nullptr, int parentFD = -1,
                   const Volume* parentVolume = nullptr, bool registerFile = true);
// The path of (volume, directory id); dirNFErr/nsvErr when unknown.
OSErr DirectoryPath(FSVolumeRefNum vol, UInt32 dirID, std::string& path, RefData* data = nullptr);
// Keeps the node table in step after a rename or move made through the File Manager.
void NodeMoved(const RefData& node, UInt32 newParent, const std::string& newName);
void NodeDeleted(const RefData& node);

inline std::string JoinPath(const std::string& folder, const std::string& name)
{
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    if (folder != "/")
        path += folder;
    path += '/';
    path += name;
    return path;
}
std::string LastComponent(const std::string& path);
std::string ParentPath(const std::string& path);

// Sidecar (AppleDouble v2 "._name"): Finder info (32 bytes), locked flag and resource fork.
std::string SidecarPath(const std::string& itemPath);
struct SidecarInfo {
    bool exists = false;
    bool ours = false;   // in the layout we write (resource fork last, so it can grow)
    UInt8 finderInfo[32] = {};
    bool locked = false;
    uint32_t rsrcOffset = 0;
    uint64_t rsrcLength = 0;
    uint32_t rsrcLengthField = 0;   // where the entry table keeps the resource fork's length
};
OSErr ReadSidecar(const std::string& itemPath, SidecarInfo& info);
// Writes Finder info and the locked flag (keeping the resource fork); creates the sidecar when needed.
OSErr WriteSidecarInfo(const std::string& itemPath, const UInt8 finderInfo[32], bool locked);
// Makes sure the sidecar exists in our layout (a foreign one is rewritten); returns its resource offset.
OSErr PrepareSidecarForResourceFork(const std::string& itemPath, SidecarInfo& info);
// Updates the recorded resource fork length.
OSErr SetSidecarResourceLength(int fd, uint64_t length);
bool IsLocked(const std::string& itemPath);

// Whether an open fork of this node exists (resource: the resource fork).
bool IsForkOpen(uint64_t dev, uint64_t ino, int which);   // which: 0 data, 1 resource, 2 either

// Date conversions from struct stat.
void FillDate(const struct timespec& ts, UTCDateTime* out);

// Folders (XDG) for the Folder Manager.
std::string HomeFolder();
std::string PrivateTemporaryFolder(bool create);
std::string UserTrashFolder();

} // namespace carbon
