/*
 * Puts a component in front of the installed 'alis' data handlers and forwards calls to the
 * handler it captured, so that a DHOverride object can watch writes, reserve space at the start of
 * a file and spread output over several files. An alias names its object by a masked address in
 * its first four bytes; SetDataRef looks that up in the table of live objects and keeps the
 * pointer in the instance's storage, where the later calls find it. Register must run before an
 * alias is tied, because it sets the mask.
 */
#include "components/dhoverride/DHOverride.h"

#include "foundation/LException.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <DriverServices.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Objects are made and destroyed on the threads that serve the client while the handlers read the table
// on the exporting thread: atomics, no lock.
std::array<std::atomic<DHOverride*>, DHOverride::kTableSize> sObjects{};
std::atomic<uint32_t> sTagMask{0};
std::atomic<int> sCaptureCount{0};
std::array<std::atomic<Component>, DHOverride::kMaxCaptures> sCaptured{};

// One instantiation per capture slot: the routine itself carries K, which Open needs before there
// is any storage to hold it.
template <int K> ComponentResult Entry(ComponentParameters* cp, Handle storage)
{
    return DHOverride::Dispatch(cp, reinterpret_cast<DHOverrideStorage*>(storage), K);
}
constexpr ComponentRoutineUPP kEntries[DHOverride::kMaxCaptures] = {Entry<0>, Entry<1>, Entry<2>, Entry<3>,
                                                                    Entry<4>, Entry<5>, Entry<6>, Entry<7>};

// In an alias record these four bytes are userType, which the Alias Manager leaves to
// applications. Callers check HasWord first.
uint32_t ReadWord(Handle h)
{
    uint32_t word;
    std::memcpy(&word, *h, 4);
    return word;
}
void WriteWord(Handle h, uint32_t word) { std::memcpy(*h, &word, 4); }
// A record that can carry a tie: a live handle of at least one word.
bool HasWord(Handle h) { return h && *h && GetHandleSize(h) >= 4; }

// The shift is done unsigned, so a negative hi keeps its bits; hi 1 and lo 2 give 0x100000002.
int64_t ToInt64(const wide& w) { return int64_t((uint64_t(uint32_t(w.hi)) << 32) | w.lo); }
wide ToWide(int64_t v)
{
    wide w;
    w.lo = uint32_t(uint64_t(v));
    w.hi = int32_t(uint64_t(v) >> 32);
    return w;
}

bool Usable(const DHOverrideStorage* s) { return s && s->delegate; }

// Hides the tie word from the captured handler for one call and puts the caller's back.
template <class Call> ComponentResult WithTagHidden(Handle h, Call&& call)
{
    if (!HasWord(h))
        return call();
    const uint32_t saved = ReadWord(h);
    WriteWord(h, 0);
    // A destructor does the restoring, so the caller gets the word back even when the call throws.
    // *h is tested again because the callee may have left the handle empty.
    struct Restore {
        Handle h;
        uint32_t word;
        ~Restore()
        {
            if (*h)
                WriteWord(h, word);
        }
    } restore{h, saved};
    return call();
}

}   // namespace

// Takes the first free slot. When all slots are taken the object stays unlisted, and
// GetAliasOverride gives null for aliases tied to it.
DHOverride::DHOverride()
{
    for (auto& slot : sObjects) {
        DHOverride* expected = nullptr;
        if (slot.compare_exchange_strong(expected, this))
            return;
    }
}

DHOverride::~DHOverride() noexcept(false)
{
    // Only the slot holding this object is cleared. From then on GetAliasOverride no longer
    // matches it, though aliases may still carry its word.
    for (auto& slot : sObjects) {
        DHOverride* expected = this;
        if (slot.compare_exchange_strong(expected, nullptr))
            return;
    }
}

uint32_t DHOverride::TagMask() { return sTagMask.load(); }
int DHOverride::CaptureCount() { return sCaptureCount.load(); }
// Low 32 bits of the address, masked: an object at 0x00501000 under mask 0x1234ABCD gives
// 0x1264BBCD, and the same XOR turns that back into 0x00501000.
uint32_t DHOverride::TieWord() const { return uint32_t(uintptr_t(this)) ^ TagMask(); }

// Returns the override of the first handler found, or null when there was none to capture.
Component DHOverride::Register()
{
    // Once per process; a caller that comes while the first registration runs waits for its result.
    static const Component first = [] {
        const AbsoluteTime now = UpTime();
        sTagMask.store(now.lo ^ now.hi);
        ComponentDescription looking{DataHandlerType, FourCC("alis"), 0, 0, 0};
        Component found[kMaxCaptures] = {};
        int count = 0;
        // The search ends before anything is registered: the overrides carry the same type and
        // subtype and would otherwise turn up in it.
        for (Component c = FindNextComponent(nullptr, &looking); c && count < kMaxCaptures;
             c = FindNextComponent(c, &looking))
            found[count++] = c;
        Component overrides[kMaxCaptures] = {};
        for (int k = 0; k < count; ++k) {
            Handle name = NewHandle(0), info = NewHandle(0), icon = NewHandle(0);
            // The override takes over the handler's description, name, info and icon, so a
            // client's search matches it as it matched the original.
            ComponentDescription cd{};
            (void)GetComponentInfo(found[k], &cd, name, info, icon);
            overrides[k] = RegisterComponent(&cd, kEntries[k], 0, name, info, icon);
            DisposeHandle(name);
            DisposeHandle(info);
            DisposeHandle(icon);
            // Capturing hides the original from component searches; the component returned here is
            // the one Open uses to reach it.
            sCaptured[k].store(CaptureComponent(found[k], overrides[k]));
        }
        // Stored last: Open checks its index against this count, so an index that passes finds its
        // slot already filled.
        sCaptureCount.store(count);
        return overrides[0];
    }();
    return first;
}

void DHOverride::SetAliasOverride(Handle alias, DHOverride* object)
{
    if (!object || !HasWord(alias))
        return;
    WriteWord(alias, object->TieWord());
}

DHOverride* DHOverride::GetAliasOverride(Handle alias)
{
    if (!HasWord(alias))
        return nullptr;
    const uint32_t word = ReadWord(alias);
    const uint32_t mask = TagMask();
    // Zero means no tie, and a word equal to the mask would decode to address 0.
    if (word == 0 || word == mask)
        return nullptr;
    const uint32_t address = word ^ mask;
    // The decoded number is only compared with listed objects and never used as a pointer, so an
    // unrelated word in the alias simply gives null.
    for (auto& slot : sObjects) {
        DHOverride* o = slot.load();
        if (o && uint32_t(uintptr_t(o)) == address)
            return o;
    }
    return nullptr;
}

// ---- Dispatch

ComponentResult DHOverride::Dispatch(ComponentParameters* cp, Storage* s, int k)
{
    if (!cp)
        return paramErr;
    // The last argument of each call packs sizes in two-bit fields from bit 4 up: result, storage,
    // then the parameters, with 3 for four bytes and 1 for one. ResolveDataRef ends in a one-byte
    // Boolean and so has 0x1FF0. It must change together with the handler's signature.
    switch (cp->what) {
    // No storage exists yet at open time, so the capture index travels in its place.
    case kComponentOpenSelect: return CallComponentFunctionWithStorageProcInfo(k, cp, &Open, 0x3F0);
    case kComponentCloseSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &Close, 0x3F0);
    case kDataHOpenForWriteSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &OpenForWrite, 0xF0);
    case kDataHCloseForWriteSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &CloseForWrite, 0xF0);
    case kDataHOpenForReadSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &OpenForRead, 0xF0);
    case kDataHCloseForReadSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &CloseForRead, 0xF0);
    case kDataHSetDataRefSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &SetDataRef, 0x3F0);
    case kDataHGetDataRefSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &GetDataRef, 0x3F0);
    case kDataHCompareDataRefSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &CompareDataRef, 0xFF0);
    case kDataHResolveDataRefSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &ResolveDataRef, 0x1FF0);
    case kDataHGetFileSizeSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &GetFileSize, 0x3F0);
    case kDataHCanUseDataRefSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &CanUseDataRef, 0xFF0);
    case kDataHWriteSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &Write, 0x3FFF0);
    case kDataHCreateFileSelect: return CallComponentFunctionWithStorageProcInfo(s, cp, &CreateFile, 0x7F0);
    case kDataHWrite64Select: return CallComponentFunctionWithStorageProcInfo(s, cp, &Write64, 0x3FFF0);
    case kDataHGetFileSize64Select: return CallComponentFunctionWithStorageProcInfo(s, cp, &GetFileSize64, 0x3F0);
    case kDataHCreateFileWithFlagsSelect:
        return CallComponentFunctionWithStorageProcInfo(s, cp, &CreateFileWithFlags, 0x37F0);
    // Selectors not listed above go to the captured handler as they came.
    default: return Usable(s) ? DelegateComponentCall(cp, s->delegate) : ComponentResult(paramErr);
    }
}

ComponentResult DHOverride::Open(int k, ComponentInstance self)
{
    if (k < 0 || k >= CaptureCount())
        return paramErr;
    const Component captured = sCaptured[k].load();
    if (!captured)
        return paramErr;
    // Zeroed memory is the starting state: no object, segment 0, and base, last write end and
    // total size all 0.
    auto* s = static_cast<Storage*>(std::calloc(1, sizeof(Storage)));
    if (!s)
        return paramErr;
    ComponentInstance delegate = nullptr;
    if (const OSErr err = OpenAComponent(captured, &delegate)) {
        std::free(s);
        return err;
    }
    s->self = self;
    s->delegate = delegate;
    SetComponentInstanceStorage(self, reinterpret_cast<Handle>(s));
    return noErr;
}

ComponentResult DHOverride::Close(Storage* s, ComponentInstance)
{
    // The Component Manager also sends a close after a failed open, when no storage was set.
    if (!s)
        return noErr;
    if (s->delegate)
        CloseComponent(s->delegate);
    std::free(s);
    return noErr;
}

ComponentResult DHOverride::CloseForWrite(Storage* s) { return Usable(s) ? DataHCloseForWrite(s->delegate) : paramErr; }
ComponentResult DHOverride::OpenForRead(Storage* s) { return Usable(s) ? DataHOpenForRead(s->delegate) : paramErr; }
ComponentResult DHOverride::CloseForRead(Storage* s) { return Usable(s) ? DataHCloseForRead(s->delegate) : paramErr; }

ComponentResult DHOverride::OpenForWrite(Storage* s)
{
    if (!Usable(s))
        return paramErr;
    if (const ComponentResult err = DataHOpenForWrite(s->delegate))
        return err;
    // The rest reserves the object's header space. A file already that long is left alone, so
    // reopening does not overwrite its start.
    const int64_t header = s->object ? s->object->GetHeaderSize() : 0;
    if (header <= 0)
        return noErr;
    wide size{};
    if (const ComponentResult err = DataHGetFileSize64(s->delegate, &size))
        return err;
    int64_t at = ToInt64(size);
    if (at >= header)
        return noErr;
    // Written in blocks of at most 1 MB: a header of 0x280000 on an empty file takes writes at 0,
    // 0x100000 and 0x200000, the last of 0x80000 bytes.
    const int64_t block = std::min<int64_t>(header - at, 0x100000);
    auto* buffer = static_cast<char*>(std::calloc(size_t(block) + 256, 1));
    if (!buffer)
        return noErr;
    ComponentResult err = noErr;
    while (at < header) {
        if (at == 0) {
            // In an empty file the space starts as one 'free' atom spanning the whole header,
            // which QuickTime readers skip. The size is big-endian: 0x280000 becomes 00 28 00 00.
            const uint32_t atomSize = uint32_t(header);
            const uint8_t head[8] = {uint8_t(atomSize >> 24),
                                     uint8_t(atomSize >> 16),
                                     uint8_t(atomSize >> 8),
                                     uint8_t(atomSize),
                                     'f',
                                     'r',
                                     'e',
                                     'e'};
            std::memcpy(buffer, head, 8);
        } else {
            // Wipes the atom head left in the shared buffer, so that later blocks are all zeros.
            std::memset(buffer, 0, 8);
        }
        const int64_t n = std::min(block, header - at);
        const wide where = ToWide(at);
        // Without a completion routine the write is synchronous, so the buffer can be reused and
        // freed afterwards.
        err = DataHWrite64(s->delegate, buffer, &where, SInt32(n), nullptr, nullptr);
        if (err)
            break;
        at += n;
    }
    std::free(buffer);
    return err;
}

ComponentResult DHOverride::SetDataRef(Storage* s, Handle dataRef)
{
    if (!Usable(s))
        return paramErr;
    if (!dataRef || !*dataRef)
        return paramErr;
    // The lookup must come before the forwarded call, during which the word reads as zero.
    s->object = GetAliasOverride(dataRef);
    s->segmentIndex = 0;
    return WithTagHidden(dataRef, [&] { return DataHSetDataRef(s->delegate, dataRef); });
}

ComponentResult DHOverride::GetDataRef(Storage* s, Handle* dataRef)
{
    if (dataRef)
        *dataRef = nullptr;
    if (!Usable(s))
        return paramErr;
    if (const ComponentResult err = DataHGetDataRef(s->delegate, dataRef))
        return err;
    // The captured handler was given the reference with a zero word, so the tie is written again
    // into the handle it returns. A client that opens another instance with it reaches the same
    // object.
    if (s->object && dataRef && *dataRef)
        SetAliasOverride(*dataRef, s->object);
    return noErr;
}

ComponentResult DHOverride::CompareDataRef(Storage* s, Handle dataRef, Boolean* equal)
{
    if (equal)
        *equal = false;
    return Usable(s) ? DataHCompareDataRef(s->delegate, dataRef, equal) : paramErr;
}

ComponentResult DHOverride::ResolveDataRef(Storage* s, Handle dataRef, Boolean* wasChanged, Boolean allowUI)
{
    if (wasChanged)
        *wasChanged = false;
    return Usable(s) ? DataHResolveDataRef(s->delegate, dataRef, wasChanged, allowUI) : paramErr;
}

ComponentResult DHOverride::CanUseDataRef(Storage* s, Handle dataRef, SInt32* useFlags)
{
    if (!Usable(s))
        return paramErr;
    if (!dataRef || !*dataRef)
        return paramErr;
    return WithTagHidden(dataRef, [&] { return DataHCanUseDataRef(s->delegate, dataRef, useFlags); });
}

ComponentResult DHOverride::GetFileSize64(Storage* s, wide* size)
{
    if (size)
        *size = wide{};   // also when the object's callback throws
    wide value{};
    ComponentResult err = paramErr;
    if (Usable(s)) {
        const AVFileChunkInfo* info = s->object ? s->object->GetFileChunkInfo() : nullptr;
        // With output split over files the captured handler knows only the current one, so the
        // size reported is the furthest end of the writes so far.
        if (info && info->IsEnabled()) {
            value = ToWide(s->totalSize);
            err = noErr;
        } else {
            err = DataHGetFileSize64(s->delegate, &value);
        }
    }
    if (size)
        *size = value;
    return err;
}

ComponentResult DHOverride::GetFileSize(Storage* s, SInt32* size)
{
    wide value{};
    const ComponentResult err = GetFileSize64(s, &value);
    if (size)
        *size = SInt32(value.lo);
    return err;
}

ComponentResult DHOverride::Write(Storage* s, Ptr data, SInt32 offset, SInt32 size, DataHCompletionUPP completion,
                                  SRefCon refCon)
{
    // The offset is taken as unsigned, so writes from 2 to 4 GB work: -2147483648 becomes
    // 2147483648.
    const wide at = ToWide(int64_t(uint32_t(offset)));
    return Write64(s, data, &at, size, completion, refCon);
}

ComponentResult DHOverride::Write64(Storage* s, Ptr data, const wide* offset, SInt32 size,
                                    DataHCompletionUPP completion, SRefCon refCon)
{
    if (!Usable(s) || !offset)
        return paramErr;
    const int64_t p = ToInt64(*offset);
    if (DHOverride* object = s->object) {
        // The object sees the data before it is written, with its position in the whole output
        // rather than in the current file.
        object->WriteCallback(data, size, p);
        const AVFileChunkInfo* info = object->GetFileChunkInfo();
        if (info && info->IsEnabled()) {
            // The test uses the end of the previous write, not this one's position. A write that
            // crosses a segment boundary therefore stays whole in the current file, and the next
            // write starts the new one.
            if (info->FindSegment(s->lastWriteEnd) != s->segmentIndex)
                if (const ComponentResult err = SwitchFile(s, *info, p))
                    return err;
            const int64_t end = int64_t(uint64_t(p) + uint64_t(int64_t(size)));
            s->lastWriteEnd = end;
            // Only grows, so going back to rewrite earlier bytes does not shrink the total.
            if (end > s->totalSize)
                s->totalSize = end;
        }
    }
    // Positions inside a file count from the write that began it: with a base of 1000, a write at
    // 1500 lands at 500.
    const wide local = ToWide(int64_t(uint64_t(p) - uint64_t(s->segmentBase)));
    return DataHWrite64(s->delegate, data, &local, size, completion, refCon);
}

ComponentResult DHOverride::SwitchFile(Storage* s, const AVFileChunkInfo& info, int64_t position)
{
    // One file per write, whatever index the lookup gave.
    s->segmentIndex += 1;
    // The write that caused the switch becomes byte 0 of the new file.
    s->segmentBase = position;
    Handle current = nullptr;
    if (const ComponentResult err = DataHGetDataRef(s->delegate, &current))
        return err;
    FSRef ref{};
    Boolean changed = false;
    const OSErr resolved = FSResolveAlias(nullptr, reinterpret_cast<AliasHandle>(current), &ref, &changed);
    DisposeHandle(current);
    if (resolved)
        return resolved;
    // The current file is looked up only for its type and creator, which the next file is given.
    const TFSSpec output(ref);
    const OSType type = output.GetFileType();
    const OSType creator = output.GetFileCreator();
    // The reference next points into this copy, so it stays valid whatever happens to the object's
    // own list.
    const std::vector<AVFileChunk> segments = info.segments;
    // More switches than listed segments end the output with eofErr.
    if (s->segmentIndex < 0 || size_t(s->segmentIndex) >= segments.size())
        return eofErr;
    const TFSSpec& next = segments[size_t(s->segmentIndex)].file;
    next.CreateFile(creator, type);   // fails when the file exists
    // An FSRef can only name an existing file, hence the creation first.
    const FSRef nextRef = next.MakeFSRef();
    AliasHandle alias = nullptr;
    if (const OSErr err = FSNewAliasMinimal(&nextRef, &alias))
        return err;
    // The captured handler is closed on the old file before it is given the new one, then opened
    // again. Its own SetDataRef is called, not the one above, so the object and the segment index
    // stay as they are.
    ComponentResult err = DataHCloseForWrite(s->delegate);
    if (!err)
        err = DataHSetDataRef(s->delegate, reinterpret_cast<Handle>(alias));
    DisposeHandle(reinterpret_cast<Handle>(alias));
    if (!err)
        err = DataHOpenForWrite(s->delegate);
    return err;
}
