#pragma once
// Per-class tables of objects referable from another process: owner object id -> local shadow
// (MxObjectTable<T>) and export id -> export record (MxRelayTable<T>). Open addressing, kept at most a
// tenth full; lookups take no lock, writers serialise on the table's mutex. A replaced slot array is
// freed only at a moment when no lookup is in progress, so a reader never probes freed memory.

#include "foundation/LXMutex.h"
#include "foundation/LXTime.h"

#include <atomic>
#include <cstdint>
#include <vector>

/// The untyped table behind both kinds: 64-bit keys (tombstone all 64 bits set) or 32-bit keys
/// (tombstone all 32 bits set); 0 is the empty key and is never entered.
class MxIdTable {
public:
    MxIdTable(bool wideKeys, uint32_t requestedSize);
    ~MxIdTable();
    MxIdTable(const MxIdTable&) = delete;
    MxIdTable& operator=(const MxIdTable&) = delete;

    void* Find(uint64_t key) const;
    /// True when the key was present and its value replaced, false when a new entry was added.
    bool Enter(uint64_t key, void* value);
    /// True when the key was present and is now removed.
    bool Remove(uint64_t key);
    /// Rebuilds the slots for the requested size (tombstones dropped).
    void Rehash(uint32_t requestedSize);

    int32_t Capacity() const;
    int32_t Used() const;         // live entries and tombstones
    int32_t Tombstones() const;
    int32_t GrowThreshold() const;
    /// Replaced arrays not yet freed (a lookup was running when they were replaced).
    size_t RetiredCount() const;

private:
    struct Slot {
        std::atomic<uint64_t> key;
        std::atomic<void*> value;
    };
    struct Array {
        std::atomic<int32_t> used;
        std::atomic<int32_t> tombstones;
        int32_t capacity;
        int32_t growThreshold;
        Slot* slots;
    };
    /// Counts a lookup in progress for as long as it probes an array.
    class Reading {
    public:
        explicit Reading(const MxIdTable& t) : mTable(t) { mTable.mReaders.fetch_add(1, std::memory_order_seq_cst); }
        ~Reading() { mTable.mReaders.fetch_sub(1, std::memory_order_seq_cst); }
        Array* Load() const { return mTable.mSlots.load(std::memory_order_seq_cst); }

    private:
        const MxIdTable& mTable;
    };

    static Array* NewArray(uint32_t requestedSize);
    static void FreeArray(Array* a);
    uint32_t Home(uint64_t key, const Array* a) const { return uint32_t(key & 0xFFFFFFFFu) % uint32_t(a->capacity); }
    /// Index of the key, or of the first empty slot when the key is absent (-1 when neither exists).
    int32_t Probe(const Array* a, uint64_t key, bool* found) const;
    void RehashLocked(uint32_t requestedSize) LX_REQUIRES(mMutex);

    const uint64_t mTombstone;
    mutable LXMutex mMutex;
    std::atomic<Array*> mSlots;
    mutable std::atomic<int32_t> mReaders{0};
    std::vector<Array*> mRetired LX_GUARDED_BY(mMutex);
};

/// Owner object id -> the local shadow of T that stands for it.
template <class T>
class MxObjectTable {
public:
    explicit MxObjectTable(uint32_t requestedSize = 64) : mTable(true, requestedSize) {}
    T* Find(uint64_t id) const { return static_cast<T*>(mTable.Find(id)); }
    bool Enter(uint64_t id, T* shadow) { return mTable.Enter(id, shadow); }
    bool Remove(uint64_t id) { return mTable.Remove(id); }
    MxIdTable& Table() { return mTable; }

private:
    MxIdTable mTable;
};

/// A counted reference exported to another process and not yet claimed.
template <class T>
struct MxExportRecord {
    LXTime expiry;
    T* object;
};

/// Export id (32-bit) -> its export record.
template <class T>
class MxRelayTable {
public:
    explicit MxRelayTable(uint32_t requestedSize = 64) : mTable(false, requestedSize) {}
    MxExportRecord<T>* Find(uint32_t id) const { return static_cast<MxExportRecord<T>*>(mTable.Find(id)); }
    bool Enter(uint32_t id, MxExportRecord<T>* record) { return mTable.Enter(id, record); }
    bool Remove(uint32_t id) { return mTable.Remove(id); }
    MxIdTable& Table() { return mTable; }

private:
    MxIdTable mTable;
};
