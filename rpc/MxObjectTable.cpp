/*
 * Maps nonzero ids to untyped pointers by linear probing from the id modulo the capacity. Find
 * probes under a Reading count without the mutex. Enter and Remove probe the same way first, then
 * take the mutex, check that the array is still the one they probed, and probe again before
 * writing. When used slots reach the threshold, Enter goes through RehashLocked, which copies the
 * live entries to a fresh array, publishes it and frees the replaced ones if it sees no reader.
 */
#include "rpc/MxObjectTable.h"

#include "rpc/MxNameTable.h"

#include <algorithm>

MxIdTable::Array* MxIdTable::NewArray(uint32_t requestedSize)
{
    const uint32_t capacity = MxNextPrimeSize(requestedSize);   // throws above the largest size
    auto* a = new Array;
    a->used = 0;
    a->tombstones = 0;
    a->capacity = int32_t(capacity);
    // Compared with used, which includes tombstones because probes must walk over them too: 53
    // slots give a threshold of 5.
    a->growThreshold = int32_t(capacity / 10);
    a->slots = new Slot[capacity];
    for (uint32_t i = 0; i < capacity; ++i) {
        a->slots[i].key.store(0, std::memory_order_relaxed);
        a->slots[i].value.store(nullptr, std::memory_order_relaxed);
    }
    return a;
}

void MxIdTable::FreeArray(Array* a)
{
    delete[] a->slots;
    delete a;
}

MxIdTable::MxIdTable(bool wideKeys, uint32_t requestedSize)
    : mTombstone(wideKeys ? ~uint64_t(0) : 0xFFFFFFFFu), mSlots(NewArray(requestedSize))
{
}

// The values are left alone: the table does not own the objects or records it points to.
MxIdTable::~MxIdTable()
{
    FreeArray(mSlots.load());
    LXMutexHolder hold(mMutex);
    for (Array* a : mRetired)
        FreeArray(a);
}

// With 53 slots, id 107 starts at slot 1 and moves up, wrapping at the end. A tombstone matches
// neither test and is passed over, since a key entered before that removal may lie beyond it.
int32_t MxIdTable::Probe(const Array* a, uint64_t key, bool* found) const
{
    uint32_t i = Home(key, a);
    for (int32_t n = 0; n < a->capacity; ++n) {
        const uint64_t k = a->slots[i].key.load(std::memory_order_acquire);
        if (k == key) {
            *found = true;
            return int32_t(i);
        }
        if (k == 0) {
            *found = false;
            return int32_t(i);
        }
        i = i + 1 == uint32_t(a->capacity) ? 0 : i + 1;
    }
    *found = false;
    return -1;
}

void* MxIdTable::Find(uint64_t key) const
{
    Reading reading(*this);
    const Array* a = reading.Load();
    for (;;) {
        bool found = false;
        const int32_t i = Probe(a, key, &found);
        if (!found)
            return nullptr;
        void* value = a->slots[i].value.load(std::memory_order_acquire);
        // The slot may have been emptied and reused meanwhile: the value counts only if the key stayed.
        if (a->slots[i].key.load(std::memory_order_acquire) == key)
            return value;
    }
}

bool MxIdTable::Enter(uint64_t key, void* value)
{
    for (;;) {
        Array* seen;
        bool grow;
        {
            Reading reading(*this);
            seen = reading.Load();
            bool found = false;
            const int32_t i = Probe(seen, key, &found);
            // Replacing the value of a present key takes no new slot, so it does not grow the
            // table even at the threshold.
            grow = !found && (i < 0 || seen->used.load(std::memory_order_relaxed) >= seen->growThreshold);
        }
        LXMutexHolder hold(mMutex);
        Array* a = mSlots.load(std::memory_order_relaxed);
        if (a != seen)
            continue;   // replaced since the probe: probe the new array
        if (grow) {
            const int32_t live = a->used.load(std::memory_order_relaxed) - a->tombstones.load(std::memory_order_relaxed);
            // With 53 slots and 5 live entries this asks for 100. With 2 live and 3 tombstones it
            // asks for 53, so the size stays and only the tombstones go.
            RehashLocked(uint32_t(std::max<int64_t>(a->capacity, 20 * int64_t(live))));
            continue;
        }
        // Probe again under the mutex: another writer may have entered the key or taken the slot.
        bool found = false;
        const int32_t i = Probe(a, key, &found);
        // Other writers used up the room since the first probe; the next pass sees that and sets
        // grow.
        if (i < 0 || (!found && a->used.load(std::memory_order_relaxed) >= a->growThreshold))
            continue;
        a->slots[i].value.store(value, std::memory_order_release);
        if (found)
            return true;
        a->slots[i].key.store(key, std::memory_order_release);   // after the value, for lock-free readers
        a->used.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
}

bool MxIdTable::Remove(uint64_t key)
{
    for (;;) {
        Array* seen;
        {
            Reading reading(*this);
            seen = reading.Load();
            bool found = false;
            (void)Probe(seen, key, &found);
            // An absent key is answered here without touching the mutex.
            if (!found)
                return false;
        }
        LXMutexHolder hold(mMutex);
        Array* a = mSlots.load(std::memory_order_relaxed);
        if (a != seen)
            continue;
        bool found = false;
        const int32_t at = Probe(a, key, &found);
        if (!found)
            return false;
        // The slot cannot simply become empty: a probe for a key further along the chain would
        // stop here and miss it.
        a->slots[at].key.store(mTombstone, std::memory_order_release);
        a->tombstones.fetch_add(1, std::memory_order_relaxed);
        const uint32_t cap = uint32_t(a->capacity);
        // When the next slot is empty no probe runs past here: the tombstones ending the chain go.
        if (a->slots[(uint32_t(at) + 1) % cap].key.load(std::memory_order_relaxed) == 0) {
            uint32_t i = uint32_t(at);
            // If slot 7 is live, 8 a tombstone, 9 just removed and 10 empty, then 9 and 8 become
            // empty and both counts drop by 2. The walk back stops at the first live or empty
            // slot.
            while (a->slots[i].key.load(std::memory_order_relaxed) == mTombstone) {
                a->slots[i].value.store(nullptr, std::memory_order_relaxed);
                a->slots[i].key.store(0, std::memory_order_release);
                a->used.fetch_sub(1, std::memory_order_relaxed);
                a->tombstones.fetch_sub(1, std::memory_order_relaxed);
                i = i == 0 ? cap - 1 : i - 1;
            }
        }
        return true;
    }
}

void MxIdTable::Rehash(uint32_t requestedSize)
{
    LXMutexHolder hold(mMutex);
    RehashLocked(requestedSize);
}

void MxIdTable::RehashLocked(uint32_t requestedSize)
{
    Array* old = mSlots.load(std::memory_order_relaxed);
    // Allocated first, so a size too large for the list throws while the old array is still in
    // place.
    Array* fresh = NewArray(requestedSize);
    int32_t copies = 0;
    for (int32_t i = 0; i < old->capacity; ++i) {
        const uint64_t k = old->slots[i].key.load(std::memory_order_relaxed);
        if (k == 0 || k == mTombstone)
            continue;
        bool found = false;
        // The fresh array has no tombstones, and Enter asks for at least 20 slots per live entry,
        // so its rehash finds an empty slot for each key.
        const int32_t at = Probe(fresh, k, &found);
        fresh->slots[at].value.store(old->slots[i].value.load(std::memory_order_relaxed), std::memory_order_relaxed);
        fresh->slots[at].key.store(k, std::memory_order_relaxed);
        ++copies;
    }
    fresh->used = copies;
    // Reading raises the count before it loads the array, while this stores the array before it
    // reads the count. Sequential consistency on all four means a reader is either counted below
    // or gets the new array; weaker orders could miss both.
    mSlots.store(fresh, std::memory_order_seq_cst);
    // If a reader is running, the array waits here for a later rehash that sees none, or for the
    // destructor.
    mRetired.push_back(old);
    // A lookup that starts from now on loads the new array; with none running, no one holds an old one.
    if (mReaders.load(std::memory_order_seq_cst) == 0) {
        for (Array* a : mRetired)
            FreeArray(a);
        mRetired.clear();
    }
}

int32_t MxIdTable::Capacity() const { return mSlots.load()->capacity; }
int32_t MxIdTable::Used() const { return mSlots.load()->used.load(); }
int32_t MxIdTable::Tombstones() const { return mSlots.load()->tombstones.load(); }
int32_t MxIdTable::GrowThreshold() const { return mSlots.load()->growThreshold; }
size_t MxIdTable::RetiredCount() const
{
    LXMutexHolder hold(mMutex);
    return mRetired.size();
}
