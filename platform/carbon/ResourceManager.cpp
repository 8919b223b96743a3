// Resource Manager over resource forks in the classic format.

#include <ByteOrder.h>
#include <CarbonCore/Resources.h>

#include "CarbonInternal.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace carbon;

namespace {

// One result per thread: a call's outcome is read back with ResError on the same thread, and calls
// on other threads do not disturb it.
thread_local OSErr tResError = noErr;

void SetRes(OSErr e) { tResError = e; }

uint32_t BE24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
void Put24(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    v[at] = uint8_t(x >> 16);
    v[at + 1] = uint8_t(x >> 8);
    v[at + 2] = uint8_t(x);
}

struct ResFile;

// Entries are held by unique_ptr, so an entry keeps its address while the vector grows;
// State::handles relies on that, as it stores plain pointers to them.
struct ResEntry {
    ResFile* file = nullptr;
    ResType type = 0;
    ResID id = 0;
    // Kept apart from name because a resource may have a name of length zero, which differs from
    // having none (offset 0xFFFF in the map).
    bool hasName = false;
    std::string name;          // the length-prefixed name's bytes
    UInt8 attrs = 0;
    std::vector<uint8_t> data; // the bytes on disk (or last written)
    Handle handle = nullptr;   // loaded: owned by the map
};

struct ResFile {
    ResFileRefNum refNum = 0;
    FSIORefNum fork = 0;
    bool writable = false;
    UInt8 mapAttrs = 0;
    // Covers changes that no entry's resChanged bit shows, such as a removed resource or a new ID.
    bool changed = false;
    uint64_t dev = 0, ino = 0;
    std::vector<std::unique_ptr<ResEntry>> entries;
};

struct State {
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<ResFile>> chain;   // in opening order; searches go from the current one down
    // A reference number from chain, or 0 for no current file. SearchOrder gives an empty list
    // when it matches no open file.
    ResFileRefNum current = 0;
    bool load = true;
    // The way back from a handle to its entry. It must agree with ResEntry::handle: Load and
    // AddResource set both, Forget clears both.
    std::unordered_map<Handle, ResEntry*> handles;
};
// Allocated once and not deleted, so the state still exists for calls made while static objects
// are being destroyed at exit.
State& S()
{
    static State* s = new State;
    return *s;
}

int IndexOf(State& s, ResFileRefNum ref)
{
    for (size_t i = 0; i < s.chain.size(); ++i)
        if (s.chain[i]->refNum == ref)
            return int(i);
    return -1;
}

// The handle serves as a key and is not dereferenced, so one that is not in the map just gives
// null.
ResEntry* EntryOf(State& s, Handle h)
{
    if (!h)
        return nullptr;
    auto it = s.handles.find(h);
    return it == s.handles.end() ? nullptr : it->second;
}

// One entry point's hold on the state, with the look-ups that set ResError when they fail.
class Session {
public:
    // s must be declared before mGuard, since members are initialised in that order and the guard
    // locks s.lock. The lock is held for the life of the Session; being recursive, it can be taken
    // again on the same thread.
    Session() : s(S()), mGuard(s.lock) {}
    State& s;

    // The entry behind a resource handle; null with resNotFound for any other handle, and null with
    // `refusal` when the entry has one of the attributes `refused`.
    ResEntry* Entry(Handle h, UInt8 refused = 0, OSErr refusal = noErr)
    {
        // On success ResError is left alone, so each caller sets noErr itself once its work is
        // done. With the default mask of 0 nothing is refused.
        ResEntry* e = EntryOf(s, h);
        if (!e)
            SetRes(resNotFound);
        else if (e->attrs & refused)
            SetRes(refusal);
        else
            return e;
        return nullptr;
    }

    // An open file; null with resFNotFound for any other reference number. `index`: its place in the chain.
    ResFile* File(ResFileRefNum ref, int* index = nullptr)
    {
        const int i = IndexOf(s, ref);
        // Written before the check, so on failure the caller gets -1 here.
        if (index)
            *index = i;
        if (i < 0) {
            SetRes(resFNotFound);
            return nullptr;
        }
        return s.chain[size_t(i)].get();
    }

private:
    std::lock_guard<std::recursive_mutex> mGuard;
};

// Parses a resource fork image; mapReadErr for anything that does not hold together.
OSErr Parse(const std::vector<uint8_t>& img, ResFile& f)
{
    const size_t size = img.size();
    if (size < 16)
        return mapReadErr;
    const uint32_t dataOff = LoadBE32(&img[0]), mapOff = LoadBE32(&img[4]), dataLen = LoadBE32(&img[8]),
                   mapLen = LoadBE32(&img[12]);
    // Each length is compared with what is left after its offset, so the sum cannot overflow. With
    // size 1000 and dataOff 256, a dataLen of 800 exceeds 744 and is rejected. The 30 is the
    // 28-byte map header plus the 2-byte type count.
    if (dataOff > size || dataLen > size - dataOff || mapOff > size || mapLen > size - mapOff || mapLen < 30)
        return mapReadErr;
    const uint8_t* map = &img[mapOff];
    const uint8_t* data = &img[dataOff];
    f.mapAttrs = UInt8(LoadBE16(map + 22));
    const uint32_t typeListOff = LoadBE16(map + 24), nameListOff = LoadBE16(map + 26);
    if (typeListOff + 2u > mapLen)
        return mapReadErr;
    const uint8_t* typeList = map + typeListOff;
    // Stored as the count less one. The cast back to 16 bits makes 0xFFFF wrap to 0, which is how
    // an empty map is written.
    const uint32_t typeCount = uint16_t(LoadBE16(typeList) + 1);
    if (typeListOff + 2u + typeCount * 8u > mapLen)
        return mapReadErr;
    for (uint32_t t = 0; t < typeCount; ++t) {
        const uint8_t* te = typeList + 2 + t * 8;
        const ResType type = LoadBE32(te);
        const uint32_t count = uint32_t(LoadBE16(te + 4)) + 1;
        const uint32_t refOff = LoadBE16(te + 6);
        // refOff counts from the type list, not from the map. The sum is taken in 64 bits, and
        // passing here means the whole 12-byte reference list lies within the map.
        if (count > 0x10000 || typeListOff + uint64_t(refOff) + uint64_t(count) * 12 > mapLen)
            return mapReadErr;
        for (uint32_t r = 0; r < count; ++r) {
            // A reference is the ID (2 bytes), name offset (2), attributes (1), data offset (3)
            // and 4 bytes that are not read.
            const uint8_t* re = typeList + refOff + r * 12;
            auto e = std::make_unique<ResEntry>();
            e->file = &f;
            e->type = type;
            e->id = ResID(LoadBE16(re));
            const uint16_t nameOff = LoadBE16(re + 2);
            e->attrs = re[4];
            const uint32_t off = BE24(re + 5);
            if (nameOff != 0xFFFF) {
                uint64_t at = uint64_t(nameListOff) + nameOff;
                // The first test makes the length byte map[at] readable; the second then uses it
                // to check that the name's bytes fit.
                if (at + 1 > mapLen || at + 1 + map[at] > mapLen)
                    return mapReadErr;
                e->hasName = true;
                e->name.assign(reinterpret_cast<const char*>(map + at + 1), map[at]);
            }
            if (uint64_t(off) + 4 > dataLen)
                return mapReadErr;
            const uint32_t len = LoadBE32(data + off);
            // The check above ensures off + 4 <= dataLen, so this subtraction cannot wrap. With
            // dataLen 20 and off 10, at most 6 bytes may follow the length.
            if (len > dataLen - off - 4)
                return mapReadErr;
            e->data.assign(data + off + 4, data + off + 4 + len);
            // What was just read equals the fork, so a bit left set on disk must not make
            // NeedsWrite ask for a write.
            e->attrs &= UInt8(~resChanged);
            f.entries.push_back(std::move(e));
        }
    }
    return noErr;
}

// The bytes in a filled handle win, whatever their length. With no handle, or an empty one as made
// under SetResLoad(false), the stored copy stands in, so a resource that was not loaded keeps its
// data when the file is rewritten.
std::vector<uint8_t> CurrentData(const ResEntry& e)
{
    if (e.handle && *e.handle) {
        Size n = GetHandleSize(e.handle);
        return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(*e.handle), reinterpret_cast<uint8_t*>(*e.handle) + n);
    }
    return e.data;
}

// Builds the classic image: header, 240 reserved bytes, data area, then the map.
OSErr Serialise(const ResFile& f, std::vector<uint8_t>& img)
{
    img.assign(256, 0);
    std::vector<const ResEntry*> order;
    for (const auto& e : f.entries)
        order.push_back(e.get());
    // Types are listed in order of first appearance, which groups the reference lists while the
    // data area keeps the order of the entries.
    std::vector<ResType> types;
    for (const ResEntry* e : order)
        if (std::find(types.begin(), types.end(), e->type) == types.end())
            types.push_back(e->type);
    std::vector<uint32_t> dataOffsets;
    for (const ResEntry* e : order) {
        std::vector<uint8_t> d = CurrentData(*e);
        size_t at = img.size() - 256;
        // The map has three bytes for a data offset, so a resource may start at 0xFFFFFF at the
        // latest. Offsets count from the data area, hence the 256 taken off.
        if (at > 0xFFFFFF || d.size() > 0xFFFFFFFFu - 4)
            return writingPastEnd;
        dataOffsets.push_back(uint32_t(at));
        size_t pos = img.size();
        img.resize(pos + 4 + d.size());
        StoreBE32(img.data() + pos, uint32_t(d.size()));
        // For empty data pos + 4 is the end of img, which must not be indexed.
        if (!d.empty())
            std::memcpy(&img[pos + 4], d.data(), d.size());
    }
    const size_t dataLen = img.size() - 256;
    const size_t mapOff = img.size();
    // Map header (28), type list (2 + 8 per type), reference lists (12 per resource), then names.
    const size_t typeListOff = 28;
    // With two types and three resources the reference lists start at 28 + 2 + 16 = 46 and the
    // names at 46 + 36 = 82.
    const size_t refListsOff = typeListOff + 2 + types.size() * 8;
    const size_t nameListOff = refListsOff + order.size() * 12;
    std::vector<uint8_t> map(nameListOff, 0);
    std::string names;
    size_t refAt = refListsOff;
    for (size_t t = 0; t < types.size(); ++t) {
        size_t count = 0;
        size_t first = refAt;
        for (size_t i = 0; i < order.size(); ++i) {
            const ResEntry* e = order[i];
            if (e->type != types[t])
                continue;
            StoreBE16(map.data() + refAt, uint16_t(e->id));
            if (e->hasName) {
                // 0xFFFF is the mark for no name, so 0xFFFE is the last offset a name can have.
                if (names.size() > 0xFFFE)
                    return writingPastEnd;
                StoreBE16(map.data() + refAt + 2, uint16_t(names.size()));
                names += char(std::min<size_t>(e->name.size(), 255));
                names += e->name.substr(0, 255);
            } else {
                StoreBE16(map.data() + refAt + 2, 0xFFFF);
            }
            map[refAt + 4] = UInt8(e->attrs & ~resChanged);
            // dataOffsets follows the order of the entries, not the grouping by type, so it is
            // indexed by i and not by the place in the reference list.
            Put24(map, refAt + 5, dataOffsets[i]);
            refAt += 12;
            ++count;
        }
        const size_t te = typeListOff + 2 + t * 8;
        StoreBE32(map.data() + te, types[t]);
        StoreBE16(map.data() + te + 4, uint16_t(count - 1));
        // Relative to the type list, as Parse expects: a first list at 46 is stored as 18.
        StoreBE16(map.data() + te + 6, uint16_t(first - typeListOff));
    }
    StoreBE16(map.data() + typeListOff, uint16_t(types.size() - 1));   // 0xFFFF for an empty map
    // The name list's offset has 16 bits, which limits the number of resources: with one type, 38
    // + 12 * 5458 = 65534 is the largest that fits. The reference lists end where the names begin,
    // so this also catches a list offset cut short by the casts above.
    if (nameListOff > 0xFFFF)
        return writingPastEnd;
    // The pending state lives in ResFile::changed, so the bit is kept out of the fork.
    StoreBE16(map.data() + 22, UInt16(f.mapAttrs & ~mapChanged));
    StoreBE16(map.data() + 24, uint16_t(typeListOff));
    StoreBE16(map.data() + 26, uint16_t(nameListOff));
    map.insert(map.end(), names.begin(), names.end());
    const size_t mapLen = map.size();
    StoreBE32(img.data(), 256);
    StoreBE32(img.data() + 4, uint32_t(mapOff));
    StoreBE32(img.data() + 8, uint32_t(dataLen));
    StoreBE32(img.data() + 12, uint32_t(mapLen));
    std::memcpy(map.data(), img.data(), 16);   // the map starts with a copy of the header
    img.insert(img.end(), map.begin(), map.end());
    return noErr;
}

// Rewrites the whole fork. The image is built first, so a map that cannot be expressed leaves the
// fork untouched, and the change marks are cleared last, so after a failed write NeedsWrite still
// reports the changes.
OSErr WriteFile(ResFile& f)
{
    if (!f.writable || (f.mapAttrs & mapReadOnly))
        return wrPermErr;
    std::vector<uint8_t> img;
    if (OSErr e = Serialise(f, img))
        return e;
    ByteCount actual = 0;
    if (OSErr e = FSWriteFork(f.fork, fsFromStart, 0, ByteCount(img.size()), img.data(), &actual))
        return e;
    // The new image may be shorter than the old one, for example after RemoveResource; this cuts
    // off the old tail.
    if (OSErr e = FSSetForkSize(f.fork, fsFromStart, SInt64(img.size())))
        return e;
    for (auto& e : f.entries) {
        // Must come before the bit is cleared. The stored copy now matches the fork, so
        // GetResourceSizeOnDisk and a later load after ReleaseResource see the written bytes.
        if (e->attrs & resChanged)
            e->data = CurrentData(*e);
        e->attrs &= UInt8(~resChanged);
    }
    f.changed = false;
    return noErr;
}

bool NeedsWrite(const ResFile& f)
{
    if (f.changed)
        return true;
    for (const auto& e : f.entries)
        if (e->attrs & resChanged)
            return true;
    return false;
}

// An entry has one handle at a time: the first look-up makes it and later ones get the same. On
// failure ResError is already memFullErr, so callers must not overwrite it with noErr.
Handle Load(State& s, ResEntry& e)
{
    if (e.handle)
        return e.handle;
    // With loading off the handle is empty but still registered, so LoadResource can find the
    // entry and fill it later.
    Handle h = s.load ? NewHandle(Size(e.data.size())) : NewEmptyHandle();
    if (!h) {
        SetRes(memFullErr);
        return nullptr;
    }
    if (s.load && !e.data.empty())
        std::memcpy(*h, e.data.data(), e.data.size());
    e.handle = h;
    s.handles[h] = &e;
    return h;
}

// Files to search: the current one only, or it and every file opened before it.
std::vector<ResFile*> SearchOrder(State& s, bool oneFile)
{
    std::vector<ResFile*> out;
    int i = IndexOf(s, s.current);
    if (i < 0)
        return out;
    // With A, B and C opened in that order and B current, this gives B, then A; C is not searched.
    for (int k = i; k >= 0; --k) {
        out.push_back(s.chain[size_t(k)].get());
        if (oneFile)
            break;
    }
    return out;
}

// Takes the first entry in search order that satisfies match, so a resource in the current file
// hides one with the same type and ID in a file opened earlier.
template <class Match>
Handle Find(bool oneFile, Match match)
{
    Session session;
    State& s = session.s;
    std::vector<ResFile*> files = SearchOrder(s, oneFile);
    if (files.empty()) {
        SetRes(resFNotFound);
        return nullptr;
    }
    for (ResFile* f : files)
        for (auto& e : f->entries)
            if (match(*e)) {
                Handle h = Load(s, *e);
                if (h)
                    SetRes(noErr);
                return h;
            }
    SetRes(resNotFound);
    return nullptr;
}

// The index starts at 1 and runs on through the files in search order. With two matches in the
// current file and three in the one before it, index 4 is the second match of the older file.
// Duplicated IDs are counted separately, as in CountOf.
Handle FindIndexed(bool oneFile, ResType type, ResourceIndex index)
{
    Session session;
    State& s = session.s;
    if (index < 1) {
        SetRes(resNotFound);
        return nullptr;
    }
    int n = 0;
    for (ResFile* f : SearchOrder(s, oneFile))
        for (auto& e : f->entries)
            if (e->type == type && ++n == index) {
                Handle h = Load(s, *e);
                if (h)
                    SetRes(noErr);
                return h;
            }
    SetRes(resNotFound);
    return nullptr;
}

// A null name matches nothing. The length byte is compared first, so memcmp stays within both
// names.
bool SameName(const ResEntry& e, ConstStr255Param name)
{
    return name && e.hasName && e.name.size() == name[0] && std::memcmp(e.name.data(), name + 1, name[0]) == 0;
}

ResourceCount CountOf(bool oneFile, ResType type)
{
    Session session;
    State& s = session.s;
    int n = 0;
    for (ResFile* f : SearchOrder(s, oneFile))
        for (auto& e : f->entries)
            if (e->type == type)
                ++n;
    SetRes(noErr);
    // The result type has 16 signed bits, so larger counts are reported as 32767.
    return ResourceCount(std::min(n, 32767));
}

std::vector<ResType> TypesOf(bool oneFile)
{
    Session session;
    State& s = session.s;
    std::vector<ResType> types;
    for (ResFile* f : SearchOrder(s, oneFile))
        for (auto& e : f->entries)
            if (std::find(types.begin(), types.end(), e->type) == types.end())
                types.push_back(e->type);
    SetRes(noErr);
    return types;
}

// Breaks the link in both directions but does not dispose the handle; that is left to the caller.
// The entry stays in its file, so a later look-up makes a new handle from the stored data.
void Forget(State& s, ResEntry& e)
{
    if (e.handle) {
        s.handles.erase(e.handle);
        e.handle = nullptr;
    }
}

} // namespace

bool IsResourceHandle_Internal(Handle h)
{
    Session session;
    State& s = session.s;
    return EntryOf(s, h) != nullptr;
}

// Uses a temporary ResFile that does not join the chain, and leaves the fork open. The result is
// 286 bytes: the 256-byte start and a 30-byte map with no types, the smallest that Parse accepts.
OSErr WriteEmptyResourceMap_Internal(FSIORefNum fork)
{
    ResFile empty;
    empty.writable = true;
    empty.fork = fork;
    return WriteFile(empty);
}

OSErr ResError(void) { return tResError; }

ResFileRefNum FSOpenResFile(const FSRef* ref, SInt8 permission)
{
    Session session;
    State& s = session.s;
    RefData d;
    std::string path;
    if (OSErr e = ResolveRef(ref, d, path)) {
        SetRes(e);
        return -1;
    }
    // Files are matched by device and inode, so another path to the same file is recognised and
    // one fork does not get two maps. No count of openings is kept: one CloseResFile closes it for
    // everyone, and the permission asked for now is not considered.
    for (auto& f : s.chain)
        if (f->dev == d.dev && f->ino == d.ino) {
            // Opened already: the same file, made current.
            s.current = f->refNum;
            SetRes(noErr);
            return f->refNum;
        }
    HFSUniStr255 forkName;
    (void)FSGetResourceForkName(&forkName);
    const SInt8 access = permission & 0x0F;
    const bool wantWrite = access != fsRdPerm;
    FSIORefNum fork = 0;
    OSErr e = FSOpenFork(ref, forkName.length, forkName.unicode, wantWrite && access != fsCurPerm ? permission : SInt8(fsRdPerm),
                         &fork);
    bool writable = wantWrite && access != fsCurPerm;
    // fsCurPerm means whatever access can be had. The fork was opened for reading above; if it
    // also opens for writing, that one replaces it, even when the first attempt failed.
    if (access == fsCurPerm) {
        FSIORefNum rw = 0;
        if (FSOpenFork(ref, forkName.length, forkName.unicode, fsRdWrPerm, &rw) == noErr) {
            if (!e)
                FSCloseFork(fork);
            fork = rw;
            e = noErr;
            writable = true;
        }
    }
    if (e) {
        SetRes(e);
        return -1;
    }
    SInt64 size = 0;
    // An empty fork gives eofErr, which tells a missing map from a damaged one. The upper limit is
    // checked before memory is taken for the image.
    if ((e = FSGetForkSize(fork, &size)) || size == 0 || size > 16 * 1024 * 1024) {
        FSCloseFork(fork);
        SetRes(e ? e : size == 0 ? OSErr(eofErr) : OSErr(mapReadErr));
        return -1;
    }
    std::vector<uint8_t> img(static_cast<size_t>(size));
    ByteCount actual = 0;
    e = FSReadFork(fork, fsFromStart, 0, ByteCount(size), img.data(), &actual);
    auto f = std::make_unique<ResFile>();
    // Parsed into a ResFile outside the chain, so on failure only the fork has to be closed.
    // Moving the unique_ptr into the chain later does not move the ResFile, so the entries' file
    // pointers stay right.
    if (!e)
        e = Parse(img, *f);
    if (e) {
        FSCloseFork(fork);
        SetRes(e);
        return -1;
    }
    f->refNum = fork;
    f->fork = fork;
    f->writable = writable;
    f->dev = d.dev;
    f->ino = d.ino;
    s.current = fork;
    s.chain.push_back(std::move(f));
    SetRes(noErr);
    return fork;
}

void FSCreateResFile(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name, FSCatalogInfoBitmap whichInfo,
                     const FSCatalogInfo* catalogInfo, FSRef* newRef, FSSpec* newSpec)
{
    FSRef ref;
    OSErr e = FSCreateFileUnicode(parentRef, nameLength, name, whichInfo, catalogInfo, &ref, newSpec);
    // Remembers whether the file was made here, since the cleanup below must not delete one that
    // already existed.
    bool created = e == noErr;
    if (e == dupFNErr) {
        // An existing file gets a map unless it has one.
        e = FSMakeFSRefUnicode(parentRef, nameLength, name, 0, &ref);
        if (!e) {
            FSCatalogInfo info;
            e = FSGetCatalogInfo(&ref, kFSCatInfoRsrcSizes | kFSCatInfoNodeFlags, &info, nullptr, newSpec, nullptr);
            if (!e && (info.nodeFlags & kFSNodeIsDirectoryMask))
                e = notAFileErr;
            // The resource fork already has content, so the original error is reported and nothing
            // is written.
            if (!e && info.rsrcLogicalSize > 0)
                e = dupFNErr;
        }
    }
    if (!e) {
        HFSUniStr255 forkName;
        (void)FSGetResourceForkName(&forkName);
        FSIORefNum fork = 0;
        e = FSOpenFork(&ref, forkName.length, forkName.unicode, fsRdWrPerm, &fork);
        if (!e) {
            ResFile empty;
            empty.writable = true;
            empty.fork = fork;
            e = WriteFile(empty);
            FSCloseFork(fork);
        }
        if (e && created)
            (void)FSDeleteObject(&ref);   // leave nothing half made
    }
    if (!e && newRef)
        *newRef = ref;
    SetRes(e);
}

void FSpCreateResFile(const FSSpec* spec, OSType creator, OSType fileType, ScriptCode)
{
    if (!spec) {
        SetRes(paramErr);
        return;
    }
    FSSpec folder;
    // With no name the spec stands for the folder parID itself, which becomes the parent of the
    // new file.
    OSErr e = FSMakeFSSpec(spec->vRefNum, spec->parID, nullptr, &folder);
    FSRef parent;
    if (!e)
        e = FSpMakeFSRef(&folder, &parent);
    if (e) {
        SetRes(e);
        return;
    }
    // The name: the FSSpec's MacRoman name as UTF-16.
    UniChar name[255];
    UniCharCount n = 0;
    if (CFStringRef text = CFStringCreateWithPascalString(nullptr, spec->name, kCFStringEncodingMacRoman)) {
        n = UniCharCount(std::min<CFIndex>(CFStringGetLength(text), 255));
        CFStringGetCharacters(text, CFRangeMake(0, CFIndex(n)), name);
        CFRelease(text);
    }
    FSCatalogInfo info;
    std::memset(&info, 0, sizeof info);
    FileInfo fi{fileType, creator, 0, {0, 0}, 0};
    std::memcpy(info.finderInfo, &fi, sizeof fi);
    // Without a creator or type the zeroed Finder information is not applied.
    FSCreateResFile(&parent, n, name, creator || fileType ? kFSCatInfoFinderInfo : kFSCatInfoNone, &info, nullptr, nullptr);
}

ResFileRefNum FSpOpenResFile(const FSSpec* spec, SInt8 permission)
{
    FSRef ref;
    OSErr e = FSpMakeFSRef(spec, &ref);
    if (e) {
        SetRes(e);
        return -1;
    }
    return FSOpenResFile(&ref, permission);
}

void UpdateResFile(ResFileRefNum refNum)
{
    Session session;
    ResFile* f = session.File(refNum);
    if (!f)
        return;
    // A file with nothing pending gives noErr without reaching WriteFile, even if it was opened
    // for reading; with changes pending, such a file gives wrPermErr.
    SetRes(NeedsWrite(*f) ? WriteFile(*f) : OSErr(noErr));
}

void CloseResFile(ResFileRefNum refNum)
{
    Session session;
    State& s = session.s;
    int i = -1;
    ResFile* file = session.File(refNum, &i);
    if (!file)
        return;
    ResFile& f = *file;
    // Has to come before the handles are disposed, as changed bytes may exist only there. A
    // failure does not stop the close; it is reported at the end, and the unsaved changes are
    // gone.
    OSErr e = f.writable && NeedsWrite(f) ? WriteFile(f) : OSErr(noErr);
    for (auto& entry : f.entries) {
        Handle h = entry->handle;
        // The handle is taken out of the map before it is disposed, since its address may be
        // reused and a stale key would make an unrelated handle look like a resource.
        Forget(s, *entry);
        if (h)
            DisposeHandle(h);
    }
    FSCloseFork(f.fork);
    // Destroys the ResFile, so neither f nor file may be used below.
    s.chain.erase(s.chain.begin() + i);
    if (s.current == refNum)
        s.current = s.chain.empty() ? 0 : s.chain[size_t(std::max(0, i - 1))]->refNum;
    SetRes(e);
}

void UseResFile(ResFileRefNum refNum)
{
    Session session;
    State& s = session.s;
    // 0 is accepted without a look-up and means no current file.
    if (refNum != 0 && IndexOf(s, refNum) < 0) {
        SetRes(resFNotFound);
        return;
    }
    s.current = refNum;
    SetRes(noErr);
}

ResFileRefNum CurResFile(void)
{
    Session session;
    State& s = session.s;
    SetRes(noErr);
    return s.current;
}

ResFileRefNum HomeResFile(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource);
    if (!e)
        return -1;
    SetRes(noErr);
    return e->file->refNum;
}

ResFileAttributes GetResFileAttrs(ResFileRefNum refNum)
{
    Session session;
    const ResFile* f = session.File(refNum);
    if (!f)
        return 0;
    SetRes(noErr);
    // mapChanged is worked out on request from the pending changes and not kept in mapAttrs.
    return ResFileAttributes(f->mapAttrs | (NeedsWrite(*f) ? mapChanged : 0));
}

void SetResFileAttrs(ResFileRefNum refNum, ResFileAttributes attrs)
{
    Session session;
    ResFile* f = session.File(refNum);
    if (!f)
        return;
    f->mapAttrs = UInt8(attrs & ~mapChanged);
    // Setting the bit requests a write, but leaving it out does not cancel one. Other attribute
    // changes do not mark the file by themselves.
    if (attrs & mapChanged)
        f->changed = true;
    SetRes(noErr);
}

// Passing false to Find searches the current file and those opened before it; the Get1 forms pass
// true and stop at the current file.
Handle GetResource(ResType t, ResID id)
{
    return Find(false, [&](const ResEntry& e) { return e.type == t && e.id == id; });
}
Handle Get1Resource(ResType t, ResID id)
{
    return Find(true, [&](const ResEntry& e) { return e.type == t && e.id == id; });
}
Handle GetNamedResource(ResType t, ConstStr255Param name)
{
    return Find(false, [&](const ResEntry& e) { return e.type == t && SameName(e, name); });
}
Handle Get1NamedResource(ResType t, ConstStr255Param name)
{
    return Find(true, [&](const ResEntry& e) { return e.type == t && SameName(e, name); });
}
Handle GetIndResource(ResType t, ResourceIndex index) { return FindIndexed(false, t, index); }
Handle Get1IndResource(ResType t, ResourceIndex index) { return FindIndexed(true, t, index); }
ResourceCount CountResources(ResType t) { return CountOf(false, t); }
ResourceCount Count1Resources(ResType t) { return CountOf(true, t); }
ResourceCount CountTypes(void) { return ResourceCount(TypesOf(false).size()); }
ResourceCount Count1Types(void) { return ResourceCount(TypesOf(true).size()); }

void GetIndType(ResType* theType, ResourceIndex index)
{
    std::vector<ResType> types = TypesOf(false);
    // The index starts at 1 in the order TypesOf found the types; outside the range the type is 0
    // while ResError stays noErr.
    if (theType)
        *theType = index >= 1 && size_t(index) <= types.size() ? types[size_t(index) - 1] : 0;
}

void Get1IndType(ResType* theType, ResourceIndex index)
{
    std::vector<ResType> types = TypesOf(true);
    if (theType)
        *theType = index >= 1 && size_t(index) <= types.size() ? types[size_t(index) - 1] : 0;
}

void SetResLoad(Boolean load)
{
    Session session;
    State& s = session.s;
    // Shared by all threads, and it affects handles made from now on. ResError is not touched.
    s.load = load != 0;
}

void LoadResource(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource);
    if (!e)
        return;
    // A handle that has bytes is left as it is, so edits in memory are not overwritten. An empty
    // one is filled whatever SetResLoad says.
    if (!*theResource) {
        ReallocateHandle(theResource, Size(e->data.size()));
        if (MemError()) {
            SetRes(MemError());
            return;
        }
        if (!e->data.empty())
            std::memcpy(*theResource, e->data.data(), e->data.size());
    }
    SetRes(noErr);
}

void ReleaseResource(Handle theResource)
{
    Session session;
    // A changed resource stays until it is written or its file closes.
    ResEntry* e = session.Entry(theResource, resChanged, resAttrErr);
    if (!e)
        return;
    Forget(session.s, *e);
    DisposeHandle(theResource);
    SetRes(noErr);
}

void DetachResource(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource, resChanged, resAttrErr);
    if (!e)
        return;
    // The handle now belongs to the caller and CloseResFile will not dispose it. The resource
    // itself stays in the file.
    Forget(session.s, *e);
    SetRes(noErr);
}

ResAttributes GetResAttrs(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource);
    if (!e)
        return 0;
    SetRes(noErr);
    return ResAttributes(e->attrs);
}

void SetResAttrs(Handle theResource, ResAttributes attrs)
{
    Session session;
    ResEntry* e = session.Entry(theResource);
    if (!e)
        return;
    // The caller can neither set nor clear resChanged here: with the entry at 0x02 and attrs 0x08
    // the result is 0x0A. ChangedResource sets the bit and a successful write clears it.
    e->attrs = UInt8((attrs & ~resChanged) | (e->attrs & resChanged));
    e->file->changed = true;
    SetRes(noErr);
}

void GetResInfo(Handle theResource, ResID* theID, ResType* theType, Str255 name)
{
    Session session;
    ResEntry* e = session.Entry(theResource);
    if (!e)
        return;
    if (theID)
        *theID = e->id;
    if (theType)
        *theType = e->type;
    if (name) {
        name[0] = UInt8(std::min<size_t>(e->name.size(), 255));
        std::memcpy(name + 1, e->name.data(), name[0]);
    }
    SetRes(noErr);
}

void SetResInfo(Handle theResource, ResID theID, ConstStr255Param name)
{
    Session session;
    ResEntry* e = session.Entry(theResource, resProtected, resAttrErr);
    if (!e)
        return;
    e->id = theID;
    // A null name keeps the old one, while an empty one gives the resource a name of length zero.
    if (name) {
        e->hasName = true;
        e->name.assign(reinterpret_cast<const char*>(name + 1), name[0]);
    }
    e->file->changed = true;
    SetRes(noErr);
}

SInt32 GetResourceSizeOnDisk(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource);
    if (!e)
        return -1;
    SetRes(noErr);
    // Taken from the stored copy, so a resource that was added but not yet written has size 0.
    return SInt32(e->data.size());
}

SInt32 GetMaxResourceSize(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource);
    if (!e)
        return -1;
    SetRes(noErr);
    return e->handle && *e->handle ? std::max<SInt32>(GetHandleSize(e->handle), SInt32(e->data.size()))
                                   : SInt32(e->data.size());
}

void AddResource(Handle theData, ResType theType, ResID theID, ConstStr255Param name)
{
    Session session;
    State& s = session.s;
    // A handle may stand for one entry at most, so one that is already a resource is refused.
    if (!theData || !IsHandleValid(theData) || EntryOf(s, theData)) {
        SetRes(addResFailed);
        return;
    }
    ResFile* file = session.File(s.current);
    if (!file)
        return;
    ResFile& f = *file;
    if (!f.writable || (f.mapAttrs & mapReadOnly)) {
        SetRes(addResFailed);
        return;
    }
    auto e = std::make_unique<ResEntry>();
    e->file = &f;
    e->type = theType;
    e->id = theID;
    if (name && name[0]) {
        e->hasName = true;
        e->name.assign(reinterpret_cast<const char*>(name + 1), name[0]);
    }
    // The entry has no stored copy yet. The bit makes WriteFile take one from the handle, and
    // until then ReleaseResource and DetachResource refuse the handle.
    e->attrs = resChanged;
    e->handle = theData;
    // From here the map owns the handle and CloseResFile disposes it. The pointer must be taken
    // before e is moved away on the next line.
    s.handles[theData] = e.get();
    f.entries.push_back(std::move(e));
    f.changed = true;
    SetRes(noErr);
}

void ChangedResource(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource, resProtected, resAttrErr);
    if (!e)
        return;
    // No bytes are copied here; they are read from the handle at the next write, so edits made in
    // between are written too.
    e->attrs |= resChanged;
    e->file->changed = true;
    SetRes(noErr);
}

void RemoveResource(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource, resProtected, rmvResFailed);
    if (!e)
        return;
    ResFile& f = *e->file;
    // Must precede the erase, which destroys the entry. The handle is not disposed and passes to
    // the caller.
    Forget(session.s, *e);
    f.entries.erase(std::find_if(f.entries.begin(), f.entries.end(), [&](const auto& p) { return p.get() == e; }));
    f.changed = true;
    SetRes(noErr);
}

void WriteResource(Handle theResource)
{
    Session session;
    ResEntry* e = session.Entry(theResource);
    if (!e)
        return;
    if (!(e->attrs & resChanged) || (e->attrs & resProtected)) {
        SetRes(noErr);
        return;
    }
    // There is no writing of a single resource: the whole file goes out, with every other pending
    // change in it.
    SetRes(WriteFile(*e->file));
}

namespace {
ResID Unique(bool oneFile, ResType type)
{
    Session session;
    State& s = session.s;
    // Shared by all callers and guarded by the session's lock. The fixed seed makes each run of
    // the program draw the same sequence.
    static std::minstd_rand rng(12345);
    for (int tries = 0; tries < 100000; ++tries) {
        // The remainder is 0 to 32638, so IDs run from 128 to 32766. The ID is not reserved: it
        // stays free until a resource is added with it.
        ResID id = ResID(128 + rng() % (32767 - 128));
        bool used = false;
        for (ResFile* f : SearchOrder(s, oneFile))
            for (auto& e : f->entries)
                used = used || (e->type == type && e->id == id);
        if (!used)
            return id;
    }
    return 0;
}
} // namespace

ResID UniqueID(ResType theType) { return Unique(false, theType); }
ResID Unique1ID(ResType theType) { return Unique(true, theType); }

StringHandle GetString(SInt16 stringID)
{
    return reinterpret_cast<StringHandle>(GetResource(FourCC("STR "), stringID));
}

void GetIndString(Str255 theString, SInt16 strListID, SInt16 index)
{
    if (!theString)
        return;
    // Cleared first, so each early return below leaves an empty string.
    theString[0] = 0;
    Handle h = GetResource(FourCC("STR#"), strListID);
    if (!h || !*h || index < 1)
        return;
    // Walked within the handle's real size, whatever the count claims.
    const auto* p = reinterpret_cast<const uint8_t*>(*h);
    const size_t size = size_t(GetHandleSize(h));
    if (size < 2)
        return;
    const unsigned count = LoadBE16(p);
    if (unsigned(index) > count)
        return;
    size_t at = 2;
    for (int i = 1; i < index; ++i) {
        if (at >= size)
            return;
        // Steps over one length byte and its text. For the bytes 0 2, 3 a b c, 2 h i and index 2,
        // at goes from 2 to 6, and the three bytes from there are copied.
        at += 1 + p[at];
    }
    // The last step may land on or beyond the end, so the length byte is checked before it is
    // read, and then the text it announces.
    if (at >= size || at + 1 + p[at] > size)
        return;
    std::memcpy(theString, p + at, 1 + p[at]);
}
