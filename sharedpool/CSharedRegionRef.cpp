/*
 * Keeps both sides of lending memory regions between processes: what this process has offered and
 * exported to peers, and what it has mapped of theirs. On the lending side, a region must be noted
 * as offered to a peer before that peer's query gets a memory entry, and a later comparison of
 * address space snapshots withdraws exports whose region changed. On the borrowing side, the first
 * use of a peer's region queries its owner, maps the entry and records the pair of regions, so
 * addresses translate in both directions. Each side has its own table and recursive lock, shared
 * by all threads.
 */
#include "sharedpool/CSharedRegionRef.h"

#include "foundation/LXMutex.h"
#include "rpc/MxErrors.h"
#include "rpc/MxModule.h"

#include <mach/mach.h>
#include <mach/vm_region_list.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// One region handed to one peer. The pair of region and peer is unique in the list, so a region
// lent to two peers has two records. The notifier is borrowed and may be null, in which case a
// withdrawal is not announced.
struct RegionExport {
    CSharedRegionID region;
    MxUID peer;
    CSharedRegionNotifier* notifier;
};

// The same pages under two identities: local has this process as owner and our mapping's base,
// remote is the owner's own description. Both have the same size, so an offset into one is valid
// in the other unchanged.
struct RegionImport {
    CSharedRegionID local;
    CSharedRegionID remote;
};

// Permission for a peer to query a region. It exists before any export does, and is dropped
// together with the exports when the region is withdrawn.
struct RegionOffer {
    CSharedRegionID region;
    MxUID peer;
};

// The attributes that decide whether a region counts as unchanged. A difference in any of them
// between two snapshots withdraws the region's exports.
struct SnapshotEntry {
    uint64_t start;
    uint64_t size;
    bool notReserved;
    int32_t protection;
};

struct ExportState {
    LXRecursiveMutex mutex;
    std::vector<RegionExport> exports;
    std::vector<RegionOffer> offers;
    // Tells a missing baseline from an empty one. It is set by the first export and cleared by a
    // refresh that finds no exports left.
    bool haveSnapshot = false;
    std::vector<SnapshotEntry> snapshot;
};

// Has a lock apart from the export side's because ImportRegion holds it while waiting for a peer.
// A query from that peer arriving meanwhile needs only the export lock and can still be answered.
struct ImportState {
    LXRecursiveMutex mutex;
    std::vector<RegionImport> imports;
};

// Never destroyed: the link's notifier and inbound threads, which outlive static destruction, use them.
ExportState& Exports()
{
    static ExportState* state = new ExportState;
    return *state;
}

ImportState& Imports()
{
    static ImportState* state = new ImportState;
    return *state;
}

std::atomic<SharedRegionQueryProc> sQuery{nullptr};

// For an address in a gap, vm_region_64 succeeds with the next region above it. A true result
// therefore does not mean that the region holds the address; the caller has to compare start and
// size itself.
bool AskRegion(uint64_t address, uint64_t& start, uint64_t& size, vm_region_basic_info_data_64_t& info,
               kern_return_t& status)
{
    vm_address_t where = vm_address_t(address);
    vm_size_t length = 0;
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t object = MACH_PORT_NULL;
    status = vm_region_64(mach_task_self(), &where, &length, VM_REGION_BASIC_INFO_64,
                          reinterpret_cast<vm_region_info_t>(&info), &count, &object);
    start = where;
    size = length;
    return status == KERN_SUCCESS;
}

// One read of the region table for the whole address space: the walk runs under the export lock, which
// every marshalled raw pointer also needs.
bool ReadSnapshot(std::vector<SnapshotEntry>& entries)
{
    entries.clear();
    std::vector<vm_region_entry_64> regions;
    if (vm_region_64_list(mach_task_self(), 0, regions) != KERN_SUCCESS)
        return false;
    entries.reserve(regions.size());
    for (const vm_region_entry_64& r : regions)
        entries.push_back({r.address, r.size, !r.info.reserved, r.info.protection});
    return true;
}

std::vector<SnapshotEntry> TakeSnapshot()
{
    std::vector<SnapshotEntry> entries;
    if (!ReadSnapshot(entries))
        MxThrowError(kMxErrRegionAnswer);
    return entries;
}

// What FindLocalRegion(region.base, true) == region tells, looked up in a snapshot.
bool IsExportableIn(const std::vector<SnapshotEntry>& snapshot, const CSharedRegionID& region)
{
    if (!(region.owner == MxMakeProcessUID()))
        return false;
    // The binary search needs the snapshot in ascending order of start address. It finds the first
    // entry not below the base, so the start must still be compared for equality: an address
    // inside a region, rather than at its start, does not match.
    auto it = std::lower_bound(snapshot.begin(), snapshot.end(), region.base,
                               [](const SnapshotEntry& e, uint64_t base) { return e.start < base; });
    return it != snapshot.end() && it->start == region.base && it->size == region.size && it->notReserved &&
           it->protection == (VM_PROT_READ | VM_PROT_WRITE);
}

} // namespace

CSharedRegionID FindLocalRegion(const void* address, bool exportableOnly)
{
    uint64_t start = 0, size = 0;
    vm_region_basic_info_data_64_t info{};
    kern_return_t status = KERN_SUCCESS;
    const uint64_t a = reinterpret_cast<uintptr_t>(address);
    // Rejects the region above a gap: asking for 0x3000 may yield a start of 0x5000. The upper
    // bound is tested by subtraction, after a < start is ruled out, so start + size is never
    // computed and cannot overflow.
    if (!AskRegion(a, start, size, info, status) || size == 0 || a < start || a - start >= size)
        return {};
    // The protection must equal read-write exactly. Read-only regions are refused, and so are
    // those that are also executable.
    if (exportableOnly && (info.reserved || info.protection != (VM_PROT_READ | VM_PROT_WRITE)))
        return {};
    return {MxMakeProcessUID(), start, size};
}

CSharedRegionRef::CSharedRegionRef(const void* address, bool exportableOnly)
    : mRegion(FindLocalRegion(address, exportableOnly))
{
    if (!mRegion.IsNone())
        mOffset = reinterpret_cast<uintptr_t>(address) - mRegion.base;
}

void* CSharedRegionRef::Resolve(bool allowMapping) const
{
    // An offset equal to the size is already outside: with size 0x4000 the last valid offset is
    // 0x3fff. Testing this first also means a bad offset never causes a query or a mapping.
    if (IsNull() || mOffset >= mRegion.size)
        return nullptr;
    if (mRegion.owner == MxMakeProcessUID())
        return reinterpret_cast<void*>(uintptr_t(mRegion.base + mOffset));
    if (!allowMapping)
        return nullptr;
    const CSharedRegionRef local = MapToLocal();
    return local.IsNull() ? nullptr : reinterpret_cast<void*>(uintptr_t(local.mRegion.base + local.mOffset));
}

CSharedRegionRef CSharedRegionRef::MapToLocal() const
{
    // Only the region is swapped. The offset is carried over because our mapping begins at the
    // start of the owner's region.
    const CSharedRegionID local = ImportRegion(mRegion);
    return local.IsNone() ? CSharedRegionRef() : CSharedRegionRef(local, mOffset);
}

CSharedRegionRef CSharedRegionRef::FindLocal() const
{
    const CSharedRegionID local = FindImportedRegion(mRegion);
    return local.IsNone() ? CSharedRegionRef() : CSharedRegionRef(local, mOffset);
}

MxElement CSharedRegionRef::WriteRegion(const CSharedRegionID& region)
{
    MxElement rs(kSharedRegionIDTag, 0, nullptr, 56);
    MxAppendMxUID(rs, region.owner);
    MxAppendType9(rs, region.base);
    MxAppendType9(rs, region.size);
    return rs;
}

MxElement CSharedRegionRef::Write() const
{
    MxElement ad(kSharedRegionRefTag, 0, nullptr, 80);
    ad.Append(WriteRegion(mRegion));
    MxAppendType9(ad, mOffset);
    return ad;
}

CSharedRegionRef CSharedRegionRef::Read(const uint8_t* element)
{
    if (!element || MxTagOf(element) != kSharedRegionRefTag)
        MxThrowProtocolError();
    // Two readers walk the nested form. The outer one steps over the region element, so its next
    // value is the offset, while the inner one yields owner, base and size in the order
    // WriteRegion appended them. The numbers are not range checked here; Resolve and
    // UnmarshalRawPointer compare offset with size.
    MxElementReader outer(element);
    const uint8_t* rs = outer.Next();
    if (!rs || MxTagOf(rs) != kSharedRegionIDTag)
        MxThrowProtocolError();
    MxElementReader inner(rs);
    CSharedRegionRef ref;
    ref.mRegion.owner = MxReadMxUID(inner);
    ref.mRegion.base = MxReadType9(inner);
    ref.mRegion.size = MxReadType9(inner);
    ref.mOffset = MxReadType9(outer);
    return ref;
}

SharedRegionQueryProc SetSharedRegionQuery(SharedRegionQueryProc query) { return sQuery.exchange(query); }

void NoteRegionOffered(const CSharedRegionID& region)
{
    if (const MxUID* peer = MxCurrentMarshalPeer())
        NoteRegionOffered(region, *peer);
}

void NoteRegionOffered(const CSharedRegionID& region, const MxUID& peer)
{
    ExportState& s = Exports();
    LXRecursiveMutexHolder hold(s.mutex);
    // A region sent repeatedly to the same peer keeps a single record, so the list does not grow
    // with every marshalled pointer.
    for (const RegionOffer& o : s.offers)
        if (o.region == region && o.peer == peer)
            return;
    s.offers.push_back({region, peer});
}

bool WasRegionOffered(const CSharedRegionID& region, const MxUID& peer)
{
    ExportState& s = Exports();
    LXRecursiveMutexHolder hold(s.mutex);
    bool offered = false;
    for (const RegionOffer& o : s.offers)
        offered = offered || (o.region == region && o.peer == peer);
    // The record alone is not enough, since the address space may have changed after the offer. If
    // a region offered as base 0x10000, size 0x8000 now has size 0x4000, the fresh lookup gives a
    // different identity and the answer is false.
    return offered && region.owner == MxMakeProcessUID() &&
           FindLocalRegion(reinterpret_cast<const void*>(uintptr_t(region.base)), true) == region;
}

int32_t AnswerRegionQuery(const MxUID& peer, const CSharedRegionID& region, CSharedRegionNotifier* notifier,
                          mach_port_t* port)
{
    *port = MACH_PORT_NULL;
    ExportState& s = Exports();
    // Held over both the check and the export, so no other thread can withdraw the offer between
    // them. WasRegionOffered and ExportRegion lock the same mutex again, which works because it is
    // recursive.
    LXRecursiveMutexHolder hold(s.mutex);
    if (!WasRegionOffered(region, peer))
        return kMxErrRegionAnswer;
    return ExportRegion(port, region, peer, notifier);
}

int32_t ExportRegion(mach_port_t* port, const CSharedRegionID& region, const MxUID& peer,
                     CSharedRegionNotifier* notifier)
{
    *port = MACH_PORT_NULL;
    ExportState& s = Exports();
    LXRecursiveMutexHolder hold(s.mutex);
    // A second entry for the same region and peer is refused until the first export has been
    // withdrawn. Another peer asking for the same region is not affected.
    for (const RegionExport& e : s.exports)
        if (e.region == region && e.peer == peer)
            return kMxErrTableFull;
    // Passed in as the wanted length and overwritten by the kernel with the length the entry
    // really covers, hence the comparison after the call.
    memory_object_size_t size = region.size;
    mach_port_t entry = MACH_PORT_NULL;
    const kern_return_t made = mach_make_memory_entry_64(mach_task_self(), &size, region.base,
                                                         VM_PROT_READ | VM_PROT_WRITE, &entry, MACH_PORT_NULL);
    if (made != KERN_SUCCESS)
        return made;
    if (size < region.size) {
        (void)mach_port_deallocate(mach_task_self(), entry); // too short to serve; nothing else to report
        return KERN_FAILURE;
    }
    // The baseline that RefreshExportedRegions compares against. Later exports keep the existing
    // one, so changes since the last refresh remain detectable.
    if (!s.haveSnapshot) {
        s.snapshot = TakeSnapshot();
        s.haveSnapshot = true;
    }
    s.exports.push_back({region, peer, notifier});
    *port = entry;
    return KERN_SUCCESS;
}

namespace {

/// Removes every export of the region; returns those that have someone to tell.
std::vector<RegionExport> RemoveExportsLocked(ExportState& s, const CSharedRegionID& region)
{
    // Copies are collected before the records are erased, because the caller notifies from them
    // after releasing the lock.
    std::vector<RegionExport> told;
    for (auto it = s.exports.begin(); it != s.exports.end();) {
        if (it->region == region) {
            if (it->notifier)
                told.push_back(*it);
            it = s.exports.erase(it);
        } else {
            ++it;
        }
    }
    // The offers go as well, so the peer cannot obtain a new entry until a pointer into the region
    // is sent to it again.
    std::erase_if(s.offers, [&](const RegionOffer& o) { return o.region == region; });
    return told;
}

// The withdrawals are told without the export list's lock: each waits for the peer's answer, and the
// peer may meanwhile be waiting for an answer to a region query of its own, which needs that lock here.
void Tell(const std::vector<RegionExport>& told)
{
    for (const RegionExport& e : told)
        e.notifier->ExportWithdrawn(e.region, e.peer);
}

} // namespace

void UnexportRegion(const CSharedRegionID& region)
{
    // Declared outside the block so that it outlives the lock: the records are removed inside, and
    // the notifiers are called only once the mutex is free.
    std::vector<RegionExport> told;
    {
        ExportState& s = Exports();
        LXRecursiveMutexHolder hold(s.mutex);
        told = RemoveExportsLocked(s, region);
    }
    Tell(told);
}

void RefreshExportedRegions()
{
    std::vector<RegionExport> told;
    {
        ExportState& s = Exports();
        LXRecursiveMutexHolder hold(s.mutex);
        if (s.exports.empty()) {
            // Nothing to withdraw: no walk of the address space. The next export takes a fresh snapshot;
            // offers of regions that have changed meanwhile are forgotten.
            s.haveSnapshot = false;
            s.snapshot.clear();
            if (!s.offers.empty()) {
                std::vector<SnapshotEntry> now;
                (void)ReadSnapshot(now);   // unreadable: no offer can be confirmed
                // A failed read leaves the list empty, so every offer is dropped. The peers then
                // need to be sent the reference again before they can query.
                std::erase_if(s.offers, [&](const RegionOffer& o) { return !IsExportableIn(now, o.region); });
            }
            return;
        }
        std::vector<SnapshotEntry> now = TakeSnapshot();
        if (!s.haveSnapshot) {
            s.snapshot = std::move(now);
            s.haveSnapshot = true;
            return;
        }
        // Both snapshots ascend by start address, so one forward pass is enough. With old starts
        // 0x1000 and 0x4000 and new starts 0x1000, 0x3000 and 0x4000, the cursor skips 0x3000, a
        // region that is merely new and withdraws nothing.
        size_t cursor = 0;
        for (const SnapshotEntry& old : s.snapshot) {
            while (cursor < now.size() && now[cursor].start < old.start)
                ++cursor;
            const bool same = cursor < now.size() && now[cursor].start == old.start
                && now[cursor].size == old.size && now[cursor].notReserved == old.notReserved
                && now[cursor].protection == old.protection;
            if (!same) {
                // Uses the old size because exports are matched by their full identity, as
                // recorded when they were made. For a changed region that was never exported or
                // offered this removes nothing.
                std::vector<RegionExport> gone = RemoveExportsLocked(s, {MxMakeProcessUID(), old.start, old.size});
                told.insert(told.end(), gone.begin(), gone.end());
            }
        }
        s.snapshot = std::move(now);
    }
    Tell(told);
}

int CountExportedRegions()
{
    ExportState& s = Exports();
    LXRecursiveMutexHolder hold(s.mutex);
    return int(s.exports.size());
}

CSharedRegionID ImportRegion(const CSharedRegionID& remote)
{
    ImportState& s = Imports();
    LXRecursiveMutexHolder hold(s.mutex); // held across the query, so one region maps once
    for (const RegionImport& i : s.imports)
        if (i.remote == remote)
            return i.local;
    const SharedRegionQueryProc query = sQuery.load();
    // Without an installed query no peer region can be had. The size comes from the peer's
    // reference, so zero and anything beyond the range of a pointer difference is refused before
    // the owner is asked.
    if (!query || remote.size == 0 || remote.size > uint64_t(PTRDIFF_MAX))
        return {};
    mach_port_t entry = MACH_PORT_NULL;
    if (query(remote, &entry) != 0 || entry == MACH_PORT_NULL)
        return {};
    mach_vm_address_t address = 0;
    // The copy argument is false, so both processes see each other's writes to the pages. Current
    // and maximum protection are read-write, which leaves no way to make the mapping executable
    // later, and a forked child does not inherit it.
    const kern_return_t mapped = mach_vm_map(mach_task_self(), &address, remote.size, 0, VM_FLAGS_ANYWHERE, entry,
                                             0, false, VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE,
                                             VM_INHERIT_NONE);
    (void)mach_port_deallocate(mach_task_self(), entry); // the mapping keeps the pages
    if (mapped != KERN_SUCCESS)
        return {};
    // A peer gone for good takes its regions with it; made on the first import, kept for good (module
    // events may arrive on any thread until the process has gone).
    static MxModuleNotifications::LinkStateSingleton* sListener =
        new MxModuleNotifications::LinkStateSingleton(&OnPeerLinkState);
    (void)sListener;
    // Recorded only after the mapping succeeded. A failed attempt leaves no trace, so the next
    // call for the region queries the owner again.
    const CSharedRegionID local{MxMakeProcessUID(), address, remote.size};
    s.imports.push_back({local, remote});
    return local;
}

CSharedRegionRef FindImportedReference(const void* address)
{
    const uint64_t a = reinterpret_cast<uintptr_t>(address);
    ImportState& s = Imports();
    LXRecursiveMutexHolder hold(s.mutex);
    // With a local base of 0x9000, a remote base of 0x7000 and size 0x1000, address 0x9010 gives
    // offset 0x10 in the remote region, which the owner reads as 0x7010. Address 0xa000 is just
    // past the end and does not match.
    for (const RegionImport& i : s.imports)
        if (a >= i.local.base && a - i.local.base < i.local.size)
            return CSharedRegionRef(i.remote, a - i.local.base);
    return {};
}

CSharedRegionID FindImportedRegion(const CSharedRegionID& remote)
{
    ImportState& s = Imports();
    LXRecursiveMutexHolder hold(s.mutex);
    for (const RegionImport& i : s.imports)
        if (i.remote == remote)
            return i.local;
    return {};
}

void UnimportRegion(const CSharedRegionID& remote)
{
    ImportState& s = Imports();
    LXRecursiveMutexHolder hold(s.mutex);
    // ImportRegion keeps at most one record for a remote region, so the search ends at the first
    // match; an unknown region is ignored. Local addresses resolved earlier through this mapping
    // are invalid once it is released.
    for (auto it = s.imports.begin(); it != s.imports.end(); ++it) {
        if (it->remote == remote) {
            (void)vm_deallocate(mach_task_self(), vm_address_t(it->local.base), vm_size_t(it->local.size));
            s.imports.erase(it);
            return;
        }
    }
}

void OnPeerLinkState(const MxModuleDescription& module, int state)
{
    if (state == 0)
        UnimportRegionsOf(module.uid);
}

void UnimportRegionsOf(const MxUID& owner)
{
    ImportState& s = Imports();
    LXRecursiveMutexHolder hold(s.mutex);
    // Matches on the owner alone, whatever the base and size. Erasing returns the next record, so
    // the iterator is advanced only when one is kept.
    for (auto it = s.imports.begin(); it != s.imports.end();) {
        if (it->remote.owner == owner) {
            (void)vm_deallocate(mach_task_self(), vm_address_t(it->local.base), vm_size_t(it->local.size));
            it = s.imports.erase(it);
        } else {
            ++it;
        }
    }
}

int CountImportedRegions()
{
    ImportState& s = Imports();
    LXRecursiveMutexHolder hold(s.mutex);
    return int(s.imports.size());
}
