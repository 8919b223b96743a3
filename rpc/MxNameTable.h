#pragma once
// Open-addressing hash table for names and method ids: lock-free readers, writers under the table's own
// mutex. A replaced slot array stays allocated as long as the table, so a reader that started on it never
// scans freed memory, however many growths overlap its scan.

#include "foundation/LXMutex.h"

#include <atomic>
#include <cstdint>
#include <vector>

/// The first size at or above n of the list that starts at 53; throws -10100995 above its last entry.
uint32_t MxNextPrimeSize(uint32_t n);
/// The same list from 769 up (per-peer binding tables).
uint32_t MxNextLargePrimeSize(uint32_t n);

class MxNameTable {
public:
    enum KeyKind { kTextKeys, kIntegerKeys };
    /// Two 64-bit words per entry (the method table keeps two entries, the others one).
    struct Value {
        uint64_t first = 0;
        uint64_t second = 0;
    };

    MxNameTable(KeyKind kind, uint32_t requestedSize);
    /// Frees every array the table ever had and its text keys (no reader may be left).
    ~MxNameTable();
    MxNameTable(const MxNameTable&) = delete;
    MxNameTable& operator=(const MxNameTable&) = delete;

    bool Find(const char* text, Value* value = nullptr) const;
    bool Find(uint64_t key, Value* value = nullptr) const;
    /// True when the key was already there and its value was replaced. A text key is copied.
    bool Enter(const char* text, const Value& value);
    bool Enter(uint64_t key, const Value& value);
    bool Remove(const char* text);
    bool Remove(uint64_t key);
    void Grow(uint32_t requestedSize);

    uint32_t Size() const;
    uint32_t Count() const;        // slots in use, tombstones included
    uint32_t Tombstones() const;
    /// Calls f(key, value) for each live entry (text tables: the key is the text's address).
    template <class F>
    void ForEach(F&& f) const;

private:
    struct Slot {
        std::atomic<uint64_t> key;
        std::atomic<uint64_t> first;
        std::atomic<uint64_t> second;
    };
    struct Array {
        uint32_t count;
        uint32_t tombstones;
        uint32_t size;
        uint32_t limit;
        Slot* slots;
    };
    static constexpr uint64_t kEmpty = 0;
    static constexpr uint64_t kTombstone = ~uint64_t(0);

    static Array* NewArray(uint32_t size);
    uint32_t Hash(uint64_t key) const;
    bool Matches(uint64_t slotKey, uint64_t key) const;
    /// Index of the key's slot, or -1; for writers also the first empty slot met.
    int64_t Probe(const Array* array, uint64_t key, int64_t* empty) const;
    bool FindKey(uint64_t key, Value* value) const;
    bool EnterKey(uint64_t key, const Value& value, bool copyText);
    bool RemoveKey(uint64_t key);
    void GrowLocked(uint32_t requestedSize) LX_REQUIRES(mMutex);

    const KeyKind mKind;
    LXMutex mMutex;
    std::atomic<Array*> mCurrent;
    std::vector<Array*> mRetired LX_GUARDED_BY(mMutex);   // freed only with the table
};

template <class F>
void MxNameTable::ForEach(F&& f) const
{
    const Array* a = mCurrent.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < a->size; ++i) {
        const uint64_t k = a->slots[i].key.load(std::memory_order_acquire);
        if (k != kEmpty && k != kTombstone)
            f(k, Value{a->slots[i].first.load(std::memory_order_relaxed), a->slots[i].second.load(std::memory_order_relaxed)});
    }
}
