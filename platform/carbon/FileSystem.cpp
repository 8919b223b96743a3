// Volumes, node ids, names and AppleDouble sidecars: the Linux side of the File Manager.

#include "CarbonInternal.h"

#include <ByteOrder.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace carbon {

// Callers hand over errno right after the failing call, since a later library call may overwrite
// it. Several errno values share a result, for example EACCES and EPERM both give permErr, so the
// original cause can't be recovered. Values without a case become ioErr.
OSErr ErrnoToOSErr(int e)
{
    switch (e) {
    case 0: return noErr;
    case ENOENT: return fnfErr;
    case ENOTDIR: return dirNFErr;
    case EEXIST: return dupFNErr;
    case EACCES:
    case EPERM: return permErr;
    case EROFS: return wPrErr;
    case ENOSPC:
    case EDQUOT: return dskFulErr;
    case EMFILE:
    case ENFILE: return tmfoErr;
    case ENAMETOOLONG: return bdNamErr;
    case ENOTEMPTY: return fBsyErr;
    case EBUSY: return fBsyErr;
    case EXDEV: return diffVolErr;
    case EINVAL: return paramErr;
    case EISDIR: return notAFileErr;
    case ENOMEM: return memFullErr;
    default: return ioErr;
    }
}

// Returns false at the first unpaired surrogate, and out then holds the part converted so far, so
// callers must not use it after a failure. The reserve is a starting guess: a unit from 0x80 up
// takes more than one byte and lets the string grow.
bool Utf16ToUtf8(const UniChar* s, size_t n, std::string& out)
{
    out.clear();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The length test comes first, so a high surrogate in the last position is rejected
            // without reading past the end.
            if (i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            // For the pair D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
            // leaves below as the bytes F0 9F 98 80. The extra ++i keeps the low surrogate from
            // being seen again as an unpaired one.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// Decodes straight into a buffer sized for the worst case. On false, out still has its full
// starting length with zeros after the decoded part, so a caller that goes on has to clear it
// first.
bool Utf8ToUtf16(const std::string& s, std::u16string& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    out.assign(n, u'\0');   // never more units than bytes; cut to what is written
    char16_t* o = out.data();
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        if (c < 0x80) {   // names are mostly ASCII
            *o++ = char16_t(c);
            ++i;
            continue;
        }
        size_t extra;
        if (c < 0x80)
            extra = 0;
        else if ((c >> 5) == 6)
            extra = 1;
        else if ((c >> 4) == 14)
            extra = 2;
        else if ((c >> 3) == 30)
            extra = 3;
        else
            return false;
        // Makes sure the continuation bytes exist before the loop reads them. The subtraction
        // can't wrap, because i is below n here.
        if (extra > n - i - 1)
            return false;
        if (extra) {
            // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for one,
            // two or three extra bytes. For E2 82 AC the value goes 0x02, then 0x82, then 0x20AC.
            c &= 0x3Fu >> extra;
            for (size_t k = 1; k <= extra; ++k) {
                if ((p[i + k] & 0xC0) != 0x80)
                    return false;
                c = (c << 6) | (p[i + k] & 0x3F);
            }
        }
        i += extra + 1;
        // Surrogate code points are not characters of their own in UTF-8, and values above
        // 0x10FFFF would not fit a surrogate pair: F4 90 80 80 decodes to 0x110000 and is refused.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            *o++ = char16_t(0xD800 + (c >> 10));
            *o++ = char16_t(0xDC00 + (c & 0x3FF));
        } else {
            *o++ = char16_t(c);
        }
    }
    out.resize(size_t(o - out.data()));
    return true;
}

// Swaps the separators of the two systems, so that "a/b" is stored as "a:b"; PosixNameToUtf16HFS
// swaps them back. The 255 limit counts UTF-16 units, not the bytes of the result. A zero length
// is settled before the pointer is looked at, so a null name is acceptable together with
// allowEmpty.
OSErr HFSNameToPosix(const UniChar* name, size_t length, bool allowEmpty, std::string& out)
{
    out.clear();
    if (length == 0)
        return allowEmpty ? OSErr(noErr) : OSErr(bdNamErr);
    if (!name || length > 255)
        return bdNamErr;
    std::u16string n(reinterpret_cast<const char16_t*>(name), length);
    for (char16_t& c : n) {
        // A colon on disk stands for a slash in the name, so a real colon would come back as a
        // slash. A zero unit would cut the name short once it is passed on as a C string.
        if (c == u':' || c == 0)
            return bdNamErr;
        if (c == u'/')
            c = u':';
    }
    // These would resolve to the folder itself or to its parent instead of naming an item in it.
    if (n == u"." || n == u"..")
        return bdNamErr;
    if (!Utf16ToUtf8(reinterpret_cast<const UniChar*>(n.data()), n.size(), out))
        return bdNamErr;
    return noErr;
}

// Conversion can't fail: a lone byte E9, which is not valid UTF-8, becomes U+00E9. The clear
// before that fallback is needed because the failed decode leaves a padded string behind.
std::u16string PosixNameToUtf16HFS(const std::string& name)
{
    std::u16string u;
    if (!Utf8ToUtf16(name, u)) {
        // Bytes that are not UTF-8 are read as Latin-1, so that every name can be shown.
        u.clear();
        for (unsigned char c : name)
            u += char16_t(c);
    }
    for (char16_t& c : u)
        if (c == u':')
            c = u'/';
    return u;
}

// Both routes give the same result for ASCII names; the first merely avoids building a temporary
// string. A longer name is cut to its first 255 units to fit the fixed array, so the result may
// differ from the full name on disk.
void PosixNameToHFS(const std::string& name, HFSUniStr255* out)
{
    // An ASCII name that fits is one unit per byte, ':' read back as '/'.
    if (name.size() <= 255 &&
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (size_t i = 0; i < name.size(); ++i)
            out->unicode[i] = name[i] == ':' ? u'/' : UniChar(name[i]);
        out->length = UInt16(name.size());
        return;
    }
    std::u16string u = PosixNameToUtf16HFS(name);
    size_t n = std::min<size_t>(u.size(), 255);
    out->length = UInt16(n);
    std::memcpy(out->unicode, u.data(), n * sizeof(UniChar));
}

// The length test asks for something after the prefix, so an item called just "._" counts as an
// ordinary name.
bool IsSidecarName(const std::string& name) { return name.size() > 2 && name[0] == '.' && name[1] == '_'; }

// A path that ends in a slash gives an empty string, so pass paths without one.
std::string LastComponent(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can be used as a
// folder in each case.
std::string ParentPath(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------------------------------------------------
// Volumes

namespace {

// Compared with the file system type when the mounts are read. A mount of a listed type gets no
// volume number, so paths on it have no volume; tmpfs is not listed and therefore counts as a
// volume.
const char* const kPseudoFileSystems[] = {
    "proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs", "tracefs", "securityfs", "pstore",
    "bpf", "configfs", "fusectl", "hugetlbfs", "binfmt_misc", "autofs", "rpc_pipefs", "nsfs", "efivarfs",
    "selinuxfs", "devtmpfs", "ramfs"};

// Mount points escape space, tab, newline and backslash as three octal digits.
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Three more characters must follow the backslash, otherwise it is copied as it stands.
        // With "\040" the value runs 0, 4, 32, which gives a space.
        if (s[i] == '\\' && i + 3 < s.size()) {
            bool ok = true;
            int v = 0;
            for (size_t k = 1; k <= 3; ++k) {
                char c = s[i + k];
                ok = ok && c >= '0' && c <= '7';
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += char(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Load and Ensure don't take the lock themselves: the caller must hold it for the call and for as
// long as it looks at the volumes, because Load empties and refills the vector.
struct VolumeTable {
    std::mutex lock;
    std::vector<Volume> volumes;
    bool loaded = false;

    void Load()
    {
        volumes.clear();
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string id, parent, devs, root, point, opts;
            ls >> id >> parent >> devs >> root >> point >> opts;
            std::string field, fstype;
            // The number of optional fields varies between mounts, so they are skipped up to the
            // lone "-", after which the type comes. A line such as "29 1 8:2 / /home rw,relatime
            // shared:7 - ext4" gives mount id 29, volume number -29 and the name "home".
            while (ls >> field && field != "-") {
            }
            ls >> fstype;
            if (std::find(std::begin(kPseudoFileSystems), std::end(kPseudoFileSystems), fstype) !=
                std::end(kPseudoFileSystems))
                continue;
            Volume v;
            v.mountID = std::atoi(id.c_str());
            // The negated mount id has to fit the signed 16-bit volume number, so mounts with
            // larger ids are left out of the table.
            if (v.mountID <= 0 || v.mountID > 32767)
                continue;
            v.vRefNum = FSVolumeRefNum(-v.mountID);
            v.mountPoint = Unescape(point);
            v.fsType = fstype;
            // Looks at the start of the mount's own options: "ro" and "ro,nosuid" count as
            // read-only, while "rw,relatime" does not.
            v.readOnly = opts == "ro" || opts.rfind("ro,", 0) == 0;
            struct stat st;
            // A mount point that can't be examined is skipped, since the device and root inode
            // taken next are what NodeIDFor needs to recognise the volume's root.
            if (stat(v.mountPoint.c_str(), &st) != 0)
                continue;
            v.dev = st.st_dev;
            v.rootIno = st.st_ino;
            v.name = v.mountPoint == "/" ? "root" : LastComponent(v.mountPoint);
            // A mount hidden by a later one on the same point is replaced.
            volumes.erase(std::remove_if(volumes.begin(), volumes.end(),
                                         [&](const Volume& o) { return o.mountPoint == v.mountPoint; }),
                          volumes.end());
            volumes.push_back(v);
        }
        // Set even when the mount list could not be read, so Ensure won't try again; the second
        // pass of the lookups reloads regardless of this flag.
        loaded = true;
    }
    void Ensure()
    {
        if (!loaded)
            Load();
    }
};

VolumeTable& Volumes()
{
    // The table is created on first use and not freed, so it stays usable while other static
    // objects are being destroyed at exit.
    static VolumeTable* t = new VolumeTable;
    return *t;
}

} // namespace

// Searches the cached table first and rereads the mounts on a miss, so a volume mounted since the
// last load is still found. An unknown number costs a full reload. The volume is copied out under
// the lock, because a later Load would invalidate a pointer into the table.
bool VolumeByRefNum(FSVolumeRefNum v, Volume& out)
{
    VolumeTable& t = Volumes();
    std::lock_guard<std::mutex> g(t.lock);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0)
            t.Ensure();
        else
            t.Load();
        for (const Volume& vol : t.volumes)
            if (vol.vRefNum == v) {
                out = vol;
                return true;
            }
    }
    return false;
}

// The index starts at 1. The mounts are read again on each call, so positions can shift between
// two calls when something is mounted or unmounted during an enumeration.
bool VolumeByIndex(ItemCount index, Volume& out)
{
    VolumeTable& t = Volumes();
    std::lock_guard<std::mutex> g(t.lock);
    t.Load();
    if (index < 1 || index > t.volumes.size())
        return false;
    out = t.volumes[index - 1];
    return true;
}

// Matches by the kernel's mount id when it is available, which also tells apart two mounts of the
// same device. Without it the longest mount point that is a prefix of the path decides. A known id
// that is in neither the cached nor the fresh table gives false, with no fallback to the prefix
// search.
bool VolumeOfPath(const std::string& path, Volume& out)
{
    struct statx sx;
    // The call can succeed without supplying a mount id, so the returned mask is tested as well.
    bool haveID = statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID | STATX_INO, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID);
    VolumeTable& t = Volumes();
    std::lock_guard<std::mutex> g(t.lock);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0)
            t.Ensure();
        else
            t.Load();
        if (haveID) {
            for (const Volume& v : t.volumes)
                if (uint64_t(v.mountID) == sx.stx_mnt_id) {
                    out = v;
                    return true;
                }
        } else {
            const Volume* best = nullptr;
            for (const Volume& v : t.volumes) {
                const std::string& m = v.mountPoint;
                // The separator after the prefix matters: with "/" and "/home" mounted, "/home/a"
                // matches both and the longer one wins, while "/homework" matches "/" alone.
                bool prefix = m == "/" || path == m || (path.size() > m.size() && path.compare(0, m.size(), m) == 0 &&
                                                        path[m.size()] == '/');
                if (prefix && (!best || m.size() > best->mountPoint.size()))
                    best = &v;
            }
            if (best) {
                out = *best;
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Node ids and the node table

namespace {

constexpr UInt32 kRefMagic = 0x4B667352;   // 'KfsR'
// Ids from here up are handed out by BigID. Smaller ones, apart from the root's, are the inode
// numbers themselves, so the two groups can't collide.
constexpr UInt32 kFirstIndexedID = 0x80000000u;

// An entry knows its name and its parent's id, not its path. When a folder is renamed or moved,
// the entries below it stay valid as they are, since ComposePath builds their paths anew.
struct NodeEntry {
    UInt32 parent = 0;
    std::string name;
    uint64_t ino = 0;
    uint64_t dev = 0;
    bool isDir = false;
    bool indexed = false;   // written to the shared index under this path
};

// The cast to 16 bits stops a negative volume number from spreading sign bits over the upper half:
// volume -29 with id 5 gives 0x0000FFE300000005.
uint64_t Key(FSVolumeRefNum vol, UInt32 id) { return (uint64_t(uint16_t(vol)) << 32) | id; }

// Every listed item is registered, so threads listing folders at once would queue on one lock: the nodes
// are spread over shards by key, each with its own lock. No operation holds two shard locks.
struct alignas(64) NodeShard {
    std::mutex lock;
    std::unordered_map<uint64_t, NodeEntry> nodes;   // (vol, id) -> entry
};

constexpr unsigned kNodeShardBits = 6;

struct NodeTable {
    NodeShard shards[1u << kNodeShardBits];
    std::mutex idLock;
    std::unordered_map<uint64_t, UInt32> bigIDs;   // guarded by idLock; (mount id, ino) hash -> id
    // Used when the shared index can't supply an id. Such ids hold within this process alone.
    UInt32 nextLocalID = kFirstIndexedID;          // guarded by idLock
};

NodeTable& Nodes()
{
    static NodeTable* t = new NodeTable;
    return *t;
}

// The multiplication mixes the key and the top six bits, 0 to 63, pick the shard. Neighbouring
// inode numbers, common within one folder, are thereby spread over different locks.
NodeShard& ShardOf(uint64_t key) { return Nodes().shards[(key * 0x9E3779B97F4A7C15ull) >> (64 - kNodeShardBits)]; }

// The per-user id index shared by the processes of one user: "<mount id>.<node id>" -> path for folders,
// and "<mount id>.i<inode>" -> node id for inodes that do not fit.
const std::string& IndexFolder()
{
    // Worked out once per process, so later changes to the environment have no effect. An empty
    // result means there is no shared index, and callers test for that before they build a link
    // name.
    static const std::string folder = [] {
        std::string base;
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        struct stat st;
        if (runtime && *runtime == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
            base = std::string(runtime) + "/kinoport-ids";
        else
            base = "/tmp/kinoport-ids-" + std::to_string(getuid());
        // The result is ignored because the folder usually exists already; the checks below
        // decide. They use lstat, so a symbolic link in that place is judged as a link and
        // refused.
        mkdir(base.c_str(), 0700);
        // Only a folder of our own that nobody else can write is trusted.
        if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)))
            return std::string();
        return base;
    }();
    return folder;
}

bool ReadLink(const std::string& link, std::string& target)
{
    // readlink adds no terminating zero, so the string is built from the returned length. An empty
    // result counts as a failure too.
    char buf[PATH_MAX + 1];
    ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0)
        return false;
    target.assign(buf, size_t(n));
    return true;
}

// Writes or replaces one index link atomically.
void WriteIndexLink(const std::string& name, const std::string& target)
{
    const std::string& folder = IndexFolder();
    if (folder.empty())
        return;
    // symlink can't replace an existing name, so the link is made under a temporary name and
    // renamed over the old one. The process id keeps two processes from using the same temporary
    // name.
    std::string tmp = folder + "/.tmp." + std::to_string(getpid()) + "." + name;
    // A leftover from an earlier process with the same id would make symlink fail.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0)
        return;
    if (rename(tmp.c_str(), (folder + "/" + name).c_str()) != 0)
        unlink(tmp.c_str());
}

// Finds the id in the process's own map, then in the shared index, and otherwise claims a new one.
// The id lock is released during the index work, so slow file system calls don't hold up other
// threads that need an id.
UInt32 BigID(const Volume& vol, uint64_t ino, const std::string& path)
{
    NodeTable& t = Nodes();
    uint64_t key = (uint64_t(vol.mountID) << 48) ^ ino;
    {
        std::lock_guard<std::mutex> g(t.idLock);
        auto it = t.bigIDs.find(key);
        if (it != t.bigIDs.end())
            return it->second;
    }
    UInt32 id = 0;
    const std::string& folder = IndexFolder();
    if (!folder.empty()) {
        std::string reverse = folder + "/" + std::to_string(vol.mountID) + ".i" + std::to_string(ino);
        std::string text;
        if (ReadLink(reverse, text)) {
            unsigned long v = strtoul(text.c_str(), nullptr, 10);
            // Text that isn't a number reads as 0 and falls outside the range, so a damaged link
            // is treated like a missing one.
            if (v >= kFirstIndexedID && v <= 0xFFFFFFF0u)
                id = UInt32(v);
        }
        if (!id) {
            uint32_t h = uint32_t((ino * 0x9E3779B97F4A7C15ull) >> 36) & 0x3FFFFFFF;
            for (int probe = 0; probe < 4096 && !id; ++probe) {
                UInt32 candidate = kFirstIndexedID + ((h + uint32_t(probe)) & 0x3FFFFFFF) * 1u;
                if (candidate > 0xFFFFFFF0u)
                    continue;
                std::string forward = folder + "/" + std::to_string(vol.mountID) + "." + std::to_string(candidate);
                // Creating the link is both the test and the claim: it fails when the name exists,
                // so two processes can't take the same candidate. On failure the loop moves on to
                // the next number.
                if (symlink(path.c_str(), forward.c_str()) == 0) {
                    if (symlink(std::to_string(candidate).c_str(), reverse.c_str()) == 0) {
                        id = candidate;
                    } else if (ReadLink(reverse, text)) {
                        // Another process won the race for this inode: use its id.
                        unlink(forward.c_str());
                        id = UInt32(strtoul(text.c_str(), nullptr, 10));
                    }
                }
            }
        }
    }
    std::lock_guard<std::mutex> g(t.idLock);
    // Reached with no id when there is no index folder or the probing found nothing.
    if (!id)
        id = t.nextLocalID++;
    t.bigIDs[key] = id;
    return id;
}

// Inode 1234 gives id 1234, while inode 5 or 0x80000000 goes through BigID. Inodes below 16 are
// kept out because they could equal the fixed ids such as fsRtDirID. The root test must come
// first, since the root's own inode may lie in the direct range.
UInt32 NodeIDFor(const Volume& vol, const struct stat& st, const std::string& path)
{
    if (st.st_dev == vol.dev && st.st_ino == vol.rootIno)
        return fsRtDirID;
    if (st.st_ino >= 16 && st.st_ino < 0x80000000ull)
        return UInt32(st.st_ino);
    return BigID(vol, st.st_ino, path);
}

// The layout must match DecodeRef byte for byte. Values are stored in host order, and clearing the
// structure first makes unused bytes zero, so equal data gives identical refs.
void EncodeRef(const RefData& d, FSRef* ref)
{
    std::memset(ref, 0, sizeof(*ref));
    UInt8* h = ref->hidden;
    std::memcpy(h, &kRefMagic, 4);
    std::memcpy(h + 4, &d.vol, 2);
    h[6] = d.isDir ? 1 : 0;
    std::memcpy(h + 8, &d.nodeID, 4);
    std::memcpy(h + 12, &d.parentID, 4);
    std::memcpy(h + 16, &d.ino, 8);
    std::memcpy(h + 24, &d.dev, 8);
}

void Register(const RefData& d, const std::string& name)
{
    // The root needs no entry: ComposePath takes its path from the volume and ends there.
    if (d.nodeID == fsRtDirID)
        return;
    const uint64_t key = Key(d.vol, d.nodeID);
    NodeShard& t = ShardOf(key);
    std::lock_guard<std::mutex> g(t.lock);
    NodeEntry& e = t.nodes[key];
    // Listing a folder again registers the same items: an entry that holds them already is left unwritten.
    if (e.parent == d.parentID && e.ino == d.ino && e.dev == d.dev && e.isDir == d.isDir && e.name == name)
        return;
    // A new parent, name or inode means the link in the shared index may be out of date. Clearing
    // the flag makes the next IndexFolderNode write it again.
    if (e.parent != d.parentID || e.name != name || e.ino != d.ino) {
        e.indexed = false;
    }
    e.parent = d.parentID;
    e.name = name;
    e.ino = d.ino;
    e.dev = d.dev;
    e.isDir = d.isDir;
}

// Folders go into the shared index so that another process can find them by (volume, id).
void IndexFolderNode(const RefData& d, const std::string& path)
{
    if (!d.isDir || d.nodeID == fsRtDirID)
        return;
    const uint64_t key = Key(d.vol, d.nodeID);
    NodeShard& t = ShardOf(key);
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.nodes.find(key);
        // Register must have run first, because a node without an entry is not indexed.
        if (it == t.nodes.end() || it->second.indexed)
            return;
        // The flag is set under the lock before the link is written, so a second thread turns back
        // above, and the file system work happens with the lock released.
        it->second.indexed = true;
    }
    // Negating the volume number gives back the mount id: volume -29 and node 1234 are stored as
    // "29.1234", the name FromIndex looks up.
    WriteIndexLink(std::to_string(-int(d.vol)) + "." + std::to_string(d.nodeID), path);
}

// Follows symbolic links, so d describes the target. The volume's root gets fsRtParID as its
// parent whatever the caller passed. On an error d is left as it was.
OSErr StatNode(const Volume& vol, const std::string& path, UInt32 parentID, RefData& d, struct stat* stOut)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return ErrnoToOSErr(errno);
    d.vol = vol.vRefNum;
    d.nodeID = NodeIDFor(vol, st, path);
    d.parentID = d.nodeID == fsRtDirID ? UInt32(fsRtParID) : parentID;
    d.ino = st.st_ino;
    d.dev = st.st_dev;
    d.isDir = S_ISDIR(st.st_mode);
    if (stOut)
        *stOut = st;
    return noErr;
}

// The path of (vol, id) from the table, without checking it.
bool ComposePath(FSVolumeRefNum volRef, UInt32 id, std::string& path, const Volume& vol, int depth = 0)
{
    // Climbs from the item to the root and builds the path on the way back. With volume "/home",
    // id 50 named "a" under the root and id 60 named "b" under 50, asking for 60 yields "/home",
    // "/home/a" and then "/home/a/b".
    if (id == fsRtDirID) {
        path = vol.mountPoint;
        return true;
    }
    // Stops a chain of parents that leads back to itself, which would otherwise recurse without
    // end.
    if (depth > 512)
        return false;
    UInt32 parent;
    std::string name;
    {
        // The entry is copied and the lock released before the recursion: the parent may live in
        // the same shard, and locking a std::mutex twice in one thread is not allowed.
        const uint64_t key = Key(volRef, id);
        NodeShard& t = ShardOf(key);
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.nodes.find(key);
        if (it == t.nodes.end())
            return false;
        parent = it->second.parent;
        name = it->second.name;
    }
    std::string folder;
    if (!ComposePath(volRef, parent, folder, vol, depth + 1))
        return false;
    path = JoinPath(folder, name);
    return true;
}

// Registers every folder from the volume root down to the path's parent; returns the parent's id.
OSErr RegisterAncestors(const Volume& vol, const std::string& path, UInt32& parentID)
{
    parentID = fsRtParID;
    const std::string& root = vol.mountPoint;
    if (path == root)
        return noErr;
    // A root of "/" already ends in the separator, so one character is cut; for "/home" six are,
    // turning "/home/a/b" into "a/b". This relies on the path lying inside the volume, which
    // callers establish beforehand.
    std::string rel = root == "/" ? path.substr(1) : path.substr(root.size() + 1);
    std::string current = root;
    UInt32 id = fsRtDirID;
    size_t start = 0;
    while (true) {
        size_t slash = rel.find('/', start);
        // The last component has no slash after it, so the loop ends before the item itself;
        // registering that is left to the caller.
        if (slash == std::string::npos)
            break;
        std::string comp = rel.substr(start, slash - start);
        current = JoinPath(current, comp);
        RefData d;
        if (OSErr e = StatNode(vol, current, id, d, nullptr))
            return e;
        Register(d, comp);
        IndexFolderNode(d, current);
        id = d.nodeID;
        start = slash + 1;
    }
    parentID = id;
    return noErr;
}

OSErr FromIndex(const Volume& vol, UInt32 id, std::string& path)
{
    const std::string& folder = IndexFolder();
    if (folder.empty())
        return fnfErr;
    std::string target;
    if (!ReadLink(folder + "/" + std::to_string(vol.mountID) + "." + std::to_string(id), target))
        return fnfErr;
    // Verified by stat: the link is only a hint.
    struct stat st;
    if (target.empty() || target[0] != '/' || stat(target.c_str(), &st) != 0)
        return fnfErr;
    Volume actual;
    // The link may be stale, so the target must lie on the same volume and still yield the same
    // id. A different folder created later at that path has another inode and normally fails here.
    if (!VolumeOfPath(target, actual) || actual.vRefNum != vol.vRefNum || NodeIDFor(vol, st, target) != id)
        return fnfErr;
    UInt32 parentID;
    // The ancestors are entered before the item, so that the next lookup can use ComposePath and
    // doesn't need the index.
    if (OSErr e = RegisterAncestors(vol, target, parentID))
        return e;
    RefData d;
    if (OSErr e = StatNode(vol, target, parentID, d, nullptr))
        return e;
    Register(d, LastComponent(target));
    path = target;
    return noErr;
}

} // namespace

// Accepts a ref by its leading magic number, so a zeroed FSRef is refused. It checks nothing on
// disk; ResolveRef does that. The contents of out don't count when the result is false.
bool DecodeRef(const FSRef* ref, RefData& out)
{
    if (!ref)
        return false;
    const UInt8* h = ref->hidden;
    UInt32 magic;
    std::memcpy(&magic, h, 4);
    if (magic != kRefMagic)
        return false;
    std::memcpy(&out.vol, h + 4, 2);
    out.isDir = h[6] != 0;
    std::memcpy(&out.nodeID, h + 8, 4);
    std::memcpy(&out.parentID, h + 12, 4);
    std::memcpy(&out.ino, h + 16, 8);
    std::memcpy(&out.dev, h + 24, 8);
    return out.nodeID != 0;
}

// A path from the table is accepted if the inode and device there still match the ref, so another
// item that took over the name isn't mistaken for the old one. Files have just this route, while
// folders get a second chance through the shared index. Once decoding succeeds, data is filled
// even if the lookup then fails.
OSErr ResolveRef(const FSRef* ref, RefData& data, std::string& path)
{
    if (!DecodeRef(ref, data))
        return paramErr;
    Volume vol;
    if (!VolumeByRefNum(data.vol, vol))
        return nsvErr;
    struct stat st;
    if (ComposePath(data.vol, data.nodeID, path, vol) && stat(path.c_str(), &st) == 0 && st.st_ino == data.ino &&
        uint64_t(st.st_dev) == data.dev)
        return noErr;
    // Moved behind our back: folders can be found again through the index.
    if (data.isDir && FromIndex(vol, data.nodeID, path) == noErr && stat(path.c_str(), &st) == 0 &&
        st.st_ino == data.ino)
        return noErr;
    return fnfErr;
}

OSErr MakeRefFromPath(const std::string& input, FSRef* ref, RefData* dataOut)
{
    // The path must exist. The result is absolute and without links, "." or "..", which
    // RegisterAncestors relies on when it splits the path at slashes.
    char* real = realpath(input.c_str(), nullptr);
    if (!real)
        return ErrnoToOSErr(errno);
    std::string path(real);
    std::free(real);
    Volume vol;
    if (!VolumeOfPath(path, vol))
        return nsvErr;
    const std::string& root = vol.mountPoint;
    // A volume found by mount id need not have a mount point that prefixes this path, and
    // RegisterAncestors cuts the path by the length of that mount point.
    bool inside = root == "/" || path == root || (path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
    if (!inside)
        return nsvErr;
    UInt32 parentID;
    if (OSErr e = RegisterAncestors(vol, path, parentID))
        return e;
    RefData d;
    if (OSErr e = StatNode(vol, path, parentID, d, nullptr))
        return e;
    // The order matters: IndexFolderNode ignores a folder that has no entry yet.
    Register(d, LastComponent(path));
    IndexFolderNode(d, path);
    if (ref)
        EncodeRef(d, ref);
    if (dataOut)
        *dataOut = d;
    return noErr;
}

// A parentFD below zero means the lookup goes by path, and a null parentVolume means the volume is
// looked up here, so callers listing a folder can pass both to save work. With registerFile false
// a file gets a ref but no entry, and ResolveRef can't find it unless another call has registered
// it. Folders are entered in any case.
OSErr MakeChildRef(const RefData& parent, const std::string& parentPath, const std::string& posixName, FSRef* ref,
                   RefData* dataOut, struct stat* stOut, int parentFD, const Volume* parentVolume, bool registerFile)
{
    // The whole path is made only when something below needs it: a file with a small inode looked up
    // through the folder's descriptor needs none.
    std::string joined;
    auto path = [&]() -> const std::string& {
        if (joined.empty())
            joined = JoinPath(parentPath, posixName);
        return joined;
    };
    struct stat st;
    if ((parentFD >= 0 ? fstatat(parentFD, posixName.c_str(), &st, 0) : stat(path().c_str(), &st)) != 0)
        return ErrnoToOSErr(errno);
    if (stOut)
        *stOut = st;
    Volume looked;
    if (!parentVolume) {
        if (!VolumeByRefNum(parent.vol, looked))
            return nsvErr;
        parentVolume = &looked;
    }
    // Also reached when the item is a symbolic link to something on another device, since the
    // lookup follows links.
    if (uint64_t(st.st_dev) != uint64_t(parentVolume->dev))
        return MakeRefFromPath(path(), ref, dataOut);   // another volume mounted here
    // A folder is numbered on the volume its own path lies on.
    Volume folderVolume;
    // A folder can be the mount point of another mount of the same device, which the device
    // comparison above can't reveal; the volume of its own path does.
    if (S_ISDIR(st.st_mode) && (!VolumeOfPath(path(), folderVolume) || folderVolume.vRefNum != parent.vol))
        return MakeRefFromPath(path(), ref, dataOut);
    const Volume& vol = S_ISDIR(st.st_mode) ? folderVolume : *parentVolume;
    RefData d;
    d.vol = parent.vol;
    // NodeIDFor reads the path only for inodes that do not fit a node id.
    const bool smallInode = st.st_ino >= 16 && st.st_ino < 0x80000000ull;
    // For a small inode the still empty string may be passed, because NodeIDFor then doesn't look
    // at it.
    d.nodeID = NodeIDFor(vol, st, smallInode ? joined : path());
    d.parentID = parent.nodeID;
    d.ino = st.st_ino;
    d.dev = st.st_dev;
    d.isDir = S_ISDIR(st.st_mode);
    if (d.isDir || registerFile)
        Register(d, posixName);
    if (d.isDir)
        IndexFolderNode(d, path());
    if (ref)
        EncodeRef(d, ref);
    if (dataOut)
        *dataOut = d;
    return noErr;
}

// An id of 0 means the volume's root, and fsRtParID has no folder of its own. The path from the
// table counts if it still leads to a folder with the same id; otherwise the shared index is
// tried. On an error, path may have been changed.
OSErr DirectoryPath(FSVolumeRefNum volRef, UInt32 dirID, std::string& path, RefData* dataOut)
{
    Volume vol;
    if (!VolumeByRefNum(volRef, vol))
        return nsvErr;
    if (dirID == 0)
        dirID = fsRtDirID;
    if (dirID == fsRtParID)
        return dirNFErr;
    struct stat st;
    bool found = false;
    if (ComposePath(volRef, dirID, path, vol) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        NodeIDFor(vol, st, path) == dirID)
        found = true;
    if (!found && FromIndex(vol, dirID, path) == noErr && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        found = true;
    if (!found)
        return dirNFErr;
    if (dataOut) {
        UInt32 parent = fsRtParID;
        if (dirID != fsRtDirID) {
            const uint64_t key = Key(volRef, dirID);
            NodeShard& t = ShardOf(key);
            std::lock_guard<std::mutex> g(t.lock);
            auto it = t.nodes.find(key);
            // A folder without an entry reports parent 0.
            parent = it != t.nodes.end() ? it->second.parent : 0;
        }
        dataOut->vol = volRef;
        dataOut->nodeID = dirID;
        dataOut->parentID = parent;
        dataOut->ino = st.st_ino;
        dataOut->dev = st.st_dev;
        dataOut->isDir = true;
    }
    return noErr;
}

// Updates the table and the index but not the disk. What lies below a moved folder needs no change
// in the table, because those entries refer to it by id.
void NodeMoved(const RefData& node, UInt32 newParent, const std::string& newName)
{
    const uint64_t key = Key(node.vol, node.nodeID);
    NodeShard& t = ShardOf(key);
    std::string path;
    {
        std::lock_guard<std::mutex> g(t.lock);
        NodeEntry& e = t.nodes[key];
        e.parent = newParent;
        e.name = newName;
        e.ino = node.ino;
        e.dev = node.dev;
        e.isDir = node.isDir;
        // Without this reset IndexFolderNode would take the link as written and leave the old path
        // in it.
        e.indexed = false;
    }
    // The shard lock has to be released by now, because ComposePath and IndexFolderNode both lock
    // the same shard again.
    Volume vol;
    if (node.isDir && VolumeByRefNum(node.vol, vol) && ComposePath(node.vol, node.nodeID, path, vol))
        IndexFolderNode(node, path);
}

// Drops the entry from the table alone. A link in the shared index stays behind, which is harmless
// to lookups because FromIndex checks the target before it accepts it.
void NodeDeleted(const RefData& node)
{
    const uint64_t key = Key(node.vol, node.nodeID);
    NodeShard& t = ShardOf(key);
    std::lock_guard<std::mutex> g(t.lock);
    t.nodes.erase(key);
}

// ---------------------------------------------------------------------------------------------------------
// AppleDouble sidecars

namespace {

constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAppleDoubleVersion = 0x00020000;
constexpr uint32_t kEntryResourceFork = 2;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr uint32_t kEntryMacFileInfo = 10;
// Our layout: header (26) + three entries (36); Finder info at 62, file info at 94, resource fork at 98.
constexpr uint32_t kOurFinderOffset = 62;
constexpr uint32_t kOurFileInfoOffset = 94;
constexpr uint32_t kOurRsrcOffset = 98;
// Comes to 58. SetSidecarResourceLength writes to this place, so it must move along with the entry
// order in OurHeader.
constexpr uint32_t kOurRsrcLengthField = 26 + 2 * 12 + 8;   // third entry's length field

// One pread may deliver less than was asked for, so the loop goes on from where it stopped.
// Reaching the end of the file early is a failure, and a count of zero succeeds at once. The
// descriptor's own position is not moved.
bool PreadAll(int fd, void* buf, size_t n, off_t at)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
        at += r;
    }
    return true;
}

// Continues after partial writes in the same way. When it fails, the part already written stays in
// the file.
bool PwriteAll(int fd, const void* buf, size_t n, off_t at)
{
    auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        ssize_t r = pwrite(fd, p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
        at += r;
    }
    return true;
}

// Finder info is big-endian on disk and in host order in catalog records; files and folders lay out their
// fields differently. The swap is its own inverse.
void SwapFinderInfo(uint8_t fi[32], bool isDir)
{
    // Each table of field widths adds up to 32 bytes. The right one matters: 01 02 03 04 at the
    // start becomes 04 03 02 01 for a file but 02 01 04 03 for a folder.
    static const uint8_t kFile[] = {4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4};
    static const uint8_t kFolder[] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 2, 2, 4};
    const uint8_t* widths = isDir ? kFolder : kFile;
    const size_t count = isDir ? sizeof kFolder : sizeof kFile;
    size_t at = 0;
    for (size_t i = 0; i < count && at < 32; at += widths[i], ++i)
        std::reverse(fi + at, fi + at + widths[i]);
}

// An item that can't be examined counts as a file, so its Finder info is then swapped with the
// file layout.
bool IsDirPath(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Builds the 98 bytes that stand in front of the resource fork; the caller must write the fork
// directly after them. The lengths and offsets here have to agree with the fixed offsets used for
// updates in place.
std::vector<uint8_t> OurHeader(const UInt8 finderInfo[32], bool locked, uint64_t rsrcLength, bool isDir)
{
    std::vector<uint8_t> h(kOurRsrcOffset, 0);
    StoreBE32(&h[0], kAppleDoubleMagic);
    StoreBE32(&h[4], kAppleDoubleVersion);
    std::memcpy(&h[8], "Mac OS X        ", 16);
    StoreBE16(&h[24], 3);
    const uint32_t entries[3][3] = {{kEntryFinderInfo, kOurFinderOffset, 32},
                                    {kEntryMacFileInfo, kOurFileInfoOffset, 4},
                                    {kEntryResourceFork, kOurRsrcOffset, uint32_t(rsrcLength)}};
    // Entry i starts at 26 + 12 * i and holds id, offset and length, so the third entry's length
    // lands at 26 + 24 + 8 = 58.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            StoreBE32(&h[26 + i * 12 + k * 4], entries[i][k]);
    std::memcpy(&h[kOurFinderOffset], finderInfo, 32);
    // The swap is done on the copy, so the caller's Finder info stays in host order.
    SwapFinderInfo(&h[kOurFinderOffset], isDir);
    StoreBE32(&h[kOurFileInfoOffset], locked ? 1 : 0);
    return h;
}

// A file that is too short or has the wrong magic leaves info.exists false and still returns
// noErr. The caller passes a fresh info, because fields without an entry in the file are not set
// here.
OSErr ParseSidecar(int fd, SidecarInfo& info, bool isDir)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return ErrnoToOSErr(errno);
    uint8_t head[26];
    if (st.st_size < 26 || !PreadAll(fd, head, 26, 0) || LoadBE32(head) != kAppleDoubleMagic ||
        (LoadBE32(head + 4) != kAppleDoubleVersion && LoadBE32(head + 4) != 0x00010000))
        return noErr;   // not an AppleDouble file: treated as no sidecar
    uint16_t count = LoadBE16(head + 24);
    // Bounds the entry table to 64 * 12 = 768 bytes, whatever count the file claims.
    if (count > 64)
        return noErr;
    std::vector<uint8_t> table(size_t(count) * 12);
    if (count && !PreadAll(fd, table.data(), table.size(), 26))
        return noErr;
    info.exists = true;
    bool sawFinder = false, sawRsrc = false;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = &table[size_t(i) * 12];
        uint32_t id = LoadBE32(e), off = LoadBE32(e + 4), len = LoadBE32(e + 8);
        // The sum is made in 64 bits so that a large offset and length can't wrap around. The
        // resource fork is exempt because its length is cut to the available bytes below.
        if (uint64_t(off) + len > uint64_t(st.st_size) && id != kEntryResourceFork)
            continue;   // an entry that runs past the file is ignored
        if (id == kEntryFinderInfo) {
            uint8_t fi[32] = {};
            // Finder info shorter than 32 bytes is filled up with zeros, and longer info is read
            // up to the first 32.
            if (PreadAll(fd, fi, std::min<uint32_t>(len, 32), off)) {
                SwapFinderInfo(fi, isDir);
                std::memcpy(info.finderInfo, fi, 32);
            }
            sawFinder = off == kOurFinderOffset && len == 32;
        } else if (id == kEntryMacFileInfo && len >= 4) {
            uint8_t v[4];
            if (PreadAll(fd, v, 4, off))
                info.locked = (LoadBE32(v) & 1) != 0;
        } else if (id == kEntryResourceFork) {
            info.rsrcOffset = off;
            info.rsrcLengthField = 26u + uint32_t(i) * 12u + 8u;
            // In a file of 100 bytes, a fork at offset 98 that claims 50 bytes is reported with
            // length 2. An offset at or past the end gives 0 instead of a wrapped difference.
            uint64_t avail = uint64_t(st.st_size) > off ? uint64_t(st.st_size) - off : 0;
            info.rsrcLength = std::min<uint64_t>(len, avail);
            sawRsrc = off == kOurRsrcOffset;
        }
    }
    // This flag lets WriteSidecarInfo update at fixed offsets in place; without it the file is
    // rewritten first.
    info.ours = count == 3 && sawFinder && sawRsrc;
    return noErr;
}

} // namespace

// "/a/b" becomes "/a/._b" and a bare "b" becomes "._b", so the sidecar lies in the same folder as
// its item.
std::string SidecarPath(const std::string& itemPath)
{
    size_t slash = itemPath.find_last_of('/');
    if (slash == std::string::npos)
        return "._" + itemPath;
    return itemPath.substr(0, slash + 1) + "._" + itemPath.substr(slash + 1);
}

// A missing sidecar is a normal case: noErr with info.exists false. The reset at the start keeps
// values of an earlier call from showing through.
OSErr ReadSidecar(const std::string& itemPath, SidecarInfo& info)
{
    info = SidecarInfo();
    int fd = open(SidecarPath(itemPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? OSErr(noErr) : ErrnoToOSErr(errno);
    OSErr e = ParseSidecar(fd, info, IsDirPath(itemPath));
    close(fd);
    return e;
}

// A sidecar that can't be read counts as not locked.
bool IsLocked(const std::string& itemPath)
{
    SidecarInfo info;
    return ReadSidecar(itemPath, info) == noErr && info.locked;
}

namespace {
// Rewrites a sidecar in our layout, keeping what it holds.
OSErr Rewrite(const std::string& itemPath, const UInt8 finderInfo[32], bool locked, const SidecarInfo& old)
{
    std::string side = SidecarPath(itemPath);
    std::vector<uint8_t> rsrc;
    // The fork is read into memory before anything is written, because the rename at the end
    // replaces the file it comes from. Finder info, lock state and fork are what the new file
    // carries.
    if (old.exists && old.rsrcLength) {
        int fd = open(side.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return ErrnoToOSErr(errno);
        rsrc.resize(size_t(old.rsrcLength));
        bool ok = PreadAll(fd, rsrc.data(), rsrc.size(), old.rsrcOffset);
        close(fd);
        if (!ok)
            return ioErr;
    }
    std::vector<uint8_t> h = OurHeader(finderInfo, locked, rsrc.size(), IsDirPath(itemPath));
    // The temporary file lies in the item's folder so that the rename stays within one file system
    // and replaces the sidecar in one step. Its name starts with "._", so IsSidecarName recognises
    // it too.
    std::string tmp = ParentPath(itemPath) + "/._.kinoport-" + std::to_string(getpid()) + "-" + LastComponent(itemPath);
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ErrnoToOSErr(errno);
    bool ok = PwriteAll(fd, h.data(), h.size(), 0) && (rsrc.empty() || PwriteAll(fd, rsrc.data(), rsrc.size(), h.size()));
    // close and unlink may change errno, so the value is kept before they run.
    int err = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), side.c_str()) != 0) {
        err = ok ? errno : err;
        unlink(tmp.c_str());
        return ErrnoToOSErr(err);
    }
    return noErr;
}
} // namespace

// An item with nothing to record gets no sidecar, one in our layout is updated in place, and
// otherwise the file is written anew. An existing sidecar is updated even when the values are all
// zero and unlocked, so old settings are cleared.
OSErr WriteSidecarInfo(const std::string& itemPath, const UInt8 finderInfo[32], bool locked)
{
    SidecarInfo info;
    if (OSErr e = ReadSidecar(itemPath, info))
        return e;
    if (!info.exists) {
        static const UInt8 zero[32] = {};
        if (!locked && std::memcmp(finderInfo, zero, 32) == 0)
            return noErr;   // nothing to keep: no sidecar
    }
    if (!info.ours)
        return Rewrite(itemPath, finderInfo, locked, info);
    int fd = open(SidecarPath(itemPath).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return ErrnoToOSErr(errno);
    uint8_t lockWord[4];
    StoreBE32(lockWord, locked ? 1 : 0);
    uint8_t onDisk[32];
    std::memcpy(onDisk, finderInfo, 32);
    SwapFinderInfo(onDisk, IsDirPath(itemPath));
    // Both writes end before offset 98, so the resource fork is untouched and needn't be read.
    bool ok = PwriteAll(fd, onDisk, 32, kOurFinderOffset) && PwriteAll(fd, lockWord, 4, kOurFileInfoOffset);
    int err = errno;
    close(fd);
    return ok ? OSErr(noErr) : ErrnoToOSErr(err);
}

// Creates a sidecar with an empty fork if there was none. Afterwards info is read again, because
// the rewrite moved the fork and the old offsets no longer describe the file.
OSErr PrepareSidecarForResourceFork(const std::string& itemPath, SidecarInfo& info)
{
    if (OSErr e = ReadSidecar(itemPath, info))
        return e;
    if (info.ours)
        return noErr;
    if (OSErr e = Rewrite(itemPath, info.finderInfo, info.locked, info))
        return e;
    return ReadSidecar(itemPath, info);
}

// The descriptor must belong to a sidecar in our layout, as PrepareSidecarForResourceFork
// provides, since the field's place is fixed. The field has 32 bits: 0xFFFFFFFF is accepted and
// 0x100000000 gives dskFulErr. The size of the file itself isn't changed.
OSErr SetSidecarResourceLength(int fd, uint64_t length)
{
    if (length > 0xFFFFFFFFull)
        return dskFulErr;
    uint8_t v[4];
    StoreBE32(v, uint32_t(length));
    return PwriteAll(fd, v, 4, kOurRsrcLengthField) ? OSErr(noErr) : ErrnoToOSErr(errno);
}

void FillDate(const struct timespec& ts, UTCDateTime* out)
{
    UTCDateTimeFromUnix(ts.tv_sec, UInt32(ts.tv_nsec), out);
}

// ---------------------------------------------------------------------------------------------------------
// Folders

std::string HomeFolder()
{
    const char* home = getenv("HOME");
    // A HOME that is unset or relative gives "/", so the result is an absolute path.
    return home && *home == '/' ? std::string(home) : std::string("/");
}

std::string PrivateTemporaryFolder(bool create)
{
    // Never the bare shared /tmp: a folder of our own, readable by nobody else.
    std::string base;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const char* tmpdir = getenv("TMPDIR");
    struct stat st;
    if (runtime && *runtime == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
        base = std::string(runtime) + "/TemporaryItems";
    else
        base = std::string(tmpdir && *tmpdir == '/' ? tmpdir : "/tmp") + "/TemporaryItems-" + std::to_string(getuid());
    // The outcome shows in the checks below, which also cover a folder that was there before.
    // Callers must expect an empty string when the folder is missing, belongs to another user, is
    // a link, or grants the group or others any permission.
    if (create)
        mkdir(base.c_str(), 0700);
    if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & (S_IRWXG | S_IRWXO)))
        return std::string();
    return base;
}

// Builds the path without creating the folder. With HOME set to "/home/x" and no usable
// XDG_DATA_HOME the result is "/home/x/.local/share/Trash".
std::string UserTrashFolder()
{
    const char* data = getenv("XDG_DATA_HOME");
    std::string base = data && *data == '/' ? std::string(data) : HomeFolder() + "/.local/share";
    return base + "/Trash";
}

} // namespace carbon

void UTCDateTimeFromUnix(SInt64 seconds, UInt32 nanoseconds, UTCDateTime* out)
{
    constexpr SInt64 k1904 = 2082844800;   // seconds from 1904-01-01 to 1970-01-01
    SInt64 mac = seconds + k1904;
    // Times before 1904 can't be expressed in the unsigned fields and become the earliest date.
    if (mac < 0)
        mac = 0;
    // The seconds are split over 48 bits. Unix time 0 gives high 0 and low 2082844800; the high
    // part becomes 1 at Unix time 2212122496.
    out->highSeconds = UInt16(uint64_t(mac) >> 32);
    out->lowSeconds = UInt32(uint64_t(mac));
    // The fraction counts 65536ths of a second, so 500000000 ns gives 32768. The nanoseconds must
    // be below one billion, or the result won't fit 16 bits.
    out->fraction = UInt16((uint64_t(nanoseconds) << 16) / 1000000000u);
}

// Reverses UTCDateTimeFromUnix: whole seconds come back exactly unless they were clamped, but
// nanoseconds are rounded down to steps of about 15 microseconds, so 1000 ns returns as 0. A zero
// date gives -2082844800. The nanoseconds pointer may be null.
SInt64 UTCDateTimeToUnix(const UTCDateTime& date, UInt32* nanoseconds)
{
    constexpr SInt64 k1904 = 2082844800;
    SInt64 mac = SInt64((uint64_t(date.highSeconds) << 32) | date.lowSeconds);
    if (nanoseconds)
        *nanoseconds = UInt32((uint64_t(date.fraction) * 1000000000u) >> 16);
    return mac - k1904;
}
