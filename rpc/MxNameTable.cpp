/*
 * A hash table with open addressing and linear probing that readers search without a lock while
 * writers take a mutex. Keys are 64-bit words: integers in one kind of table, addresses of text in
 * the other, where the table keeps its own copies. A writer fills a slot's value and then
 * publishes its key, and a new array is filled before mCurrent points to it. Replaced arrays are
 * kept until the destructor, which must not run while a reader is active.
 */
#include "rpc/MxNameTable.h"

#include "rpc/MxErrors.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
const uint32_t kPrimes[] = {53, 97, 193, 389, 769, 1543, 3079, 6151, 12289, 24593, 49157, 98317, 196613,
                            393241, 786433, 1572869, 3145739, 6291469, 12582917, 50331653, 100663319};

uint32_t NextFrom(size_t first, uint32_t n)
{
    for (size_t i = first; i < sizeof kPrimes / sizeof kPrimes[0]; ++i)
        if (kPrimes[i] >= n)
            return kPrimes[i];
    MxThrowError(kMxErrTableFull);
}

uint32_t HashText(const char* text)
{
    uint32_t h = 953621347;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        h = uint32_t(*p) ^ ((h << 5) | (h >> 27));
    return h;
}
}   // namespace

uint32_t MxNextPrimeSize(uint32_t n) { return NextFrom(0, n); }
// Starts at the fifth entry: a request for 64 gives 769 here and 97 from MxNextPrimeSize.
uint32_t MxNextLargePrimeSize(uint32_t n) { return NextFrom(4, n); }

MxNameTable::Array* MxNameTable::NewArray(uint32_t size)
{
    // At most a tenth of the slots are used, which keeps probe runs short: size 97 has a limit of
    // 9. Relaxed stores are enough because no other thread has the array yet.
    Array* a = new Array{0, 0, size, size / 10, new Slot[size]};
    for (uint32_t i = 0; i < size; ++i) {
        a->slots[i].key.store(kEmpty, std::memory_order_relaxed);
        a->slots[i].first.store(0, std::memory_order_relaxed);
        a->slots[i].second.store(0, std::memory_order_relaxed);
    }
    return a;
}

MxNameTable::MxNameTable(KeyKind kind, uint32_t requestedSize)
    : mKind(kind), mCurrent(NewArray(MxNextPrimeSize(requestedSize)))
{
}

MxNameTable::~MxNameTable()
{
    Array* current = mCurrent.load(std::memory_order_acquire);
    // Only the current array's keys are freed: GrowLocked copies the pointers, so retired arrays
    // hold the same ones and would free them twice.
    if (mKind == kTextKeys)
        for (uint32_t i = 0; i < current->size; ++i) {
            const uint64_t k = current->slots[i].key.load(std::memory_order_relaxed);
            if (k != kEmpty && k != kTombstone)
                std::free(reinterpret_cast<void*>(uintptr_t(k)));
        }
    // Removed text keys stay unfreed: a reader may have compared against them (they are few).
    LXMutexHolder hold(mMutex);
    mRetired.push_back(current);
    for (Array* a : mRetired) {
        delete[] a->slots;
        delete a;
    }
}

uint32_t MxNameTable::Hash(uint64_t key) const
{
    return mKind == kTextKeys ? HashText(reinterpret_cast<const char*>(uintptr_t(key))) : uint32_t(key % 0xFFFFFFFFu);
}

bool MxNameTable::Matches(uint64_t slotKey, uint64_t key) const
{
    if (slotKey == key)
        return true;
    // Tombstones are not addresses, so they are excluded before strcmp reads through the word.
    return mKind == kTextKeys && slotKey != kTombstone && key != kTombstone
        && std::strcmp(reinterpret_cast<const char*>(uintptr_t(slotKey)), reinterpret_cast<const char*>(uintptr_t(key))) == 0;
}

int64_t MxNameTable::Probe(const Array* a, uint64_t key, int64_t* empty) const
{
    // GrowLocked picks the start slot by the same rule; if the two differed, moved keys would not
    // be found.
    const uint64_t h = mKind == kTextKeys ? Hash(key) : key;
    uint32_t i = uint32_t(h % a->size);
    for (uint32_t n = 0; n < a->size; ++n, i = (i + 1 == a->size ? 0 : i + 1)) {
        const uint64_t k = a->slots[i].key.load(std::memory_order_acquire);
        // An empty slot ends the chain; a tombstone does not, because a key entered before the
        // removal may lie behind it. In 97 slots, integer key 200 starts at slot 6 and goes on to
        // 7, wrapping from 96 to 0.
        if (k == kEmpty) {
            if (empty)
                *empty = i;
            return -1;
        }
        if (k != kTombstone && Matches(k, key))
            return i;
    }
    return -1;
}

bool MxNameTable::FindKey(uint64_t key, Value* value) const
{
    const Array* a = mCurrent.load(std::memory_order_acquire);
    const int64_t i = Probe(a, key, nullptr);
    if (i < 0)
        return false;
    if (value) {
        value->first = a->slots[i].first.load(std::memory_order_acquire);
        value->second = a->slots[i].second.load(std::memory_order_acquire);
    }
    return true;
}

bool MxNameTable::Find(const char* text, Value* value) const
{
    return text && FindKey(uint64_t(uintptr_t(text)), value);
}

bool MxNameTable::Find(uint64_t key, Value* value) const
{
    return key != kEmpty && key != kTombstone && FindKey(key, value);
}

// Returns true when the key was there and its value was overwritten, false when it was added.
bool MxNameTable::EnterKey(uint64_t key, const Value& value, bool copyText)
{
    LXMutexHolder hold(mMutex);
    for (;;) {
        Array* a = mCurrent.load(std::memory_order_relaxed);
        int64_t empty = -1;
        const int64_t i = Probe(a, key, &empty);
        if (i >= 0) {
            a->slots[i].first.store(value.first, std::memory_order_release);
            a->slots[i].second.store(value.second, std::memory_order_release);
            return true;
        }
        if (empty < 0 || a->count >= a->limit) {
            // count includes tombstones, live does not. Nine live keys in 97 slots ask for 180 and
            // get 193; if most are tombstones the size stays and the rebuild just drops them. The
            // loop then probes again, as slot numbers of the old array no longer apply.
            const uint32_t live = a->count - a->tombstones;
            GrowLocked(live * 20 > a->size ? live * 20 : a->size);
            continue;
        }
        uint64_t stored = key;
        if (copyText) {
            // Text copies live as long as the process: a reader may still compare against a removed key.
            const char* text = reinterpret_cast<const char*>(uintptr_t(key));
            char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
            if (!copy)
                throw std::bad_alloc();
            std::strcpy(copy, text);
            stored = uint64_t(uintptr_t(copy));
        }
        Slot& s = a->slots[empty];
        s.first.store(value.first, std::memory_order_relaxed);
        s.second.store(value.second, std::memory_order_relaxed);
        s.key.store(stored, std::memory_order_release);   // value before key
        ++a->count;
        return false;
    }
}

bool MxNameTable::Enter(const char* text, const Value& value)
{
    if (!text)
        return false;
    return EnterKey(uint64_t(uintptr_t(text)), value, mKind == kTextKeys);
}

bool MxNameTable::Enter(uint64_t key, const Value& value)
{
    // The two slot markers cannot be keys. The false returned for them is the same as for a newly
    // added key.
    if (key == kEmpty || key == kTombstone)
        return false;
    return EnterKey(key, value, false);
}

bool MxNameTable::RemoveKey(uint64_t key)
{
    LXMutexHolder hold(mMutex);
    Array* a = mCurrent.load(std::memory_order_relaxed);
    const int64_t found = Probe(a, key, nullptr);
    if (found < 0)
        return false;
    uint32_t i = uint32_t(found);
    // With keys in slots 6, 7 and 8, removing 7 leaves a tombstone, as 8 is still reached through
    // it. Removing 8 next, with 9 empty, turns 8 and then 7 back into empty slots and lowers count
    // by two.
    a->slots[i].key.store(kTombstone, std::memory_order_release);
    ++a->tombstones;
    const uint32_t next = i + 1 == a->size ? 0 : i + 1;
    if (a->slots[next].key.load(std::memory_order_relaxed) == kEmpty) {
        // The chain ends here: trailing tombstones can become empty slots again.
        while (a->slots[i].key.load(std::memory_order_relaxed) == kTombstone) {
            a->slots[i].key.store(kEmpty, std::memory_order_release);
            --a->count;
            --a->tombstones;
            i = i == 0 ? a->size - 1 : i - 1;
        }
    }
    return true;
}

bool MxNameTable::Remove(const char* text) { return text && RemoveKey(uint64_t(uintptr_t(text))); }
bool MxNameTable::Remove(uint64_t key) { return key != kEmpty && key != kTombstone && RemoveKey(key); }

// Call with mMutex held. The new array needs at least as many slots as there are live keys, or the
// search for an empty one below would not end.
void MxNameTable::GrowLocked(uint32_t requestedSize)
{
    Array* old = mCurrent.load(std::memory_order_relaxed);
    Array* a = NewArray(MxNextPrimeSize(requestedSize));
    for (uint32_t j = 0; j < old->size; ++j) {
        const uint64_t k = old->slots[j].key.load(std::memory_order_relaxed);
        if (k == kEmpty || k == kTombstone)
            continue;
        const uint64_t h = mKind == kTextKeys ? Hash(k) : k;
        uint32_t i = uint32_t(h % a->size);
        // Live keys are distinct and the new array has no tombstones, so the first empty slot will
        // do.
        while (a->slots[i].key.load(std::memory_order_relaxed) != kEmpty)
            i = i + 1 == a->size ? 0 : i + 1;
        a->slots[i].first.store(old->slots[j].first.load(std::memory_order_relaxed), std::memory_order_relaxed);
        a->slots[i].second.store(old->slots[j].second.load(std::memory_order_relaxed), std::memory_order_relaxed);
        a->slots[i].key.store(k, std::memory_order_relaxed);
        ++a->count;
    }
    mCurrent.store(a, std::memory_order_release);
    mRetired.push_back(old);   // kept for readers still scanning it (see the header)
}

void MxNameTable::Grow(uint32_t requestedSize)
{
    LXMutexHolder hold(mMutex);
    GrowLocked(requestedSize);
}

uint32_t MxNameTable::Size() const { return mCurrent.load(std::memory_order_acquire)->size; }
// Tombstones are included; the number of live keys is Count() minus Tombstones().
uint32_t MxNameTable::Count() const { return mCurrent.load(std::memory_order_acquire)->count; }
uint32_t MxNameTable::Tombstones() const { return mCurrent.load(std::memory_order_acquire)->tombstones; }
