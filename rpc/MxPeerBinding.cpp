/*
 * Finds or creates one method binding per call site and peer, without a lock on the lookup path.
 * Find scans linearly from the hash and claims an empty slot by compare-and-swap; at the load
 * limit it calls Grow and starts over on whatever array is then current. Arrays hold pointers to
 * separately allocated entries, so growth moves no binding.
 */
#include "rpc/MxPeerBinding.h"

#include "rpc/MxErrors.h"
#include "rpc/MxNameTable.h"

MxPeerBindingTable::Array* MxPeerBindingTable::NewArray(uint32_t size)
{
    Array* a = new Array;
    a->used.store(0, std::memory_order_relaxed);
    a->size = size;
    a->limit = size / 10;
    a->slots = new std::atomic<Entry*>[size];
    for (uint32_t i = 0; i < size; ++i)
        a->slots[i].store(nullptr, std::memory_order_relaxed);
    return a;
}

MxPeerBindingTable::MxPeerBindingTable(uint32_t requestedSize) : mCurrent(NewArray(MxNextLargePrimeSize(requestedSize))) {}

MxPeerBindingTable::~MxPeerBindingTable()
{
    Array* current = mCurrent.load(std::memory_order_acquire);
    // Replaced arrays point to the same entries, so deleting through them as well would free an
    // entry twice.
    for (uint32_t i = 0; i < current->size; ++i)
        delete current->slots[i].load(std::memory_order_relaxed);
    LXMutexHolder hold(mRetiredMutex);
    mRetired.push_back(current);
    for (Array* a : mRetired) {
        delete[] a->slots;
        delete a;
    }
}

uint32_t MxPeerBindingTable::Hash(uint64_t key, const MxUID& peer)
{
    // UID words 1, 2, 3, 4 give 4, key halves 5 and 6 give 3, and together they give 7.
    return peer.words[2] ^ peer.words[0] ^ peer.words[1] ^ peer.words[3] ^ uint32_t(key) ^ uint32_t(key >> 32);
}

uint32_t MxPeerBindingTable::Size() const { return mCurrent.load(std::memory_order_acquire)->size; }

void MxPeerBindingTable::Grow(Array* from)
{
    Array* a = NewArray(MxNextLargePrimeSize(from->size + 1));
    int32_t used = 0;
    for (uint32_t j = 0; j < from->size; ++j) {
        Entry* e = from->slots[j].load(std::memory_order_acquire);
        if (!e)
            continue;
        // An entry stores no peer UID, so its new position is worked out from the binding's
        // module.
        MxModule* m = e->binding.GetModule();
        if (!m)
            MxThrowError(kMxErrTableFull);
        uint32_t i = Hash(e->key, m->GetUID()) % a->size;
        while (a->slots[i].load(std::memory_order_relaxed))
            i = i + 1 == a->size ? 0 : i + 1;
        a->slots[i].store(e, std::memory_order_relaxed);
        ++used;
    }
    a->used.store(used, std::memory_order_relaxed);
    Array* expected = from;
    // Only one thread can replace a given array. Win or lose, Find reloads the current one
    // afterwards.
    if (!mCurrent.compare_exchange_strong(expected, a, std::memory_order_acq_rel)) {
        delete[] a->slots;   // another thread grew first; the entries are shared
        delete a;
        return;
    }
    LXMutexHolder hold(mRetiredMutex);
    mRetired.push_back(from);   // kept for readers still scanning it
}

// The returned reference stays valid until the table is destroyed.
MxMethodBinding& MxPeerBindingTable::Find(const void* callSite, const MxUID& peer)
{
    const uint64_t key = uint64_t(uintptr_t(callSite));
    for (;;) {
        Array* a = mCurrent.load(std::memory_order_acquire);
        uint32_t i = Hash(key, peer) % a->size;
        for (uint32_t n = 0; n < a->size; ++n, i = (i + 1 == a->size ? 0 : i + 1)) {
            Entry* e = a->slots[i].load(std::memory_order_acquire);
            if (e) {
                MxModule* m = e->binding.GetModule();
                if (e->key == key && m && m->GetUID() == peer)
                    return e->binding;
                continue;
            }
            // Entries are never removed, so an empty slot ends the search. The limit is tested
            // only here, so a binding found earlier in the scan never causes growth.
            if (a->used.load(std::memory_order_acquire) >= int32_t(a->limit))
                break;
            Entry* fresh = new Entry{key, {}};
            fresh->binding.SetKeepModule(true);
            // The module must be set before the swap, because other threads compare its UID as
            // soon as they see the entry.
            fresh->binding.SetModule(MxModule::FindOrCreate(peer));
            Entry* empty = nullptr;
            if (a->slots[i].compare_exchange_strong(empty, fresh, std::memory_order_acq_rel)) {
                a->used.fetch_add(1, std::memory_order_acq_rel);
                return fresh->binding;
            }
            delete fresh;
            // Another thread filled the slot first: look at it again.
            i = i == 0 ? a->size - 1 : i - 1;
            // Both steps back cancel the loop's own advance, even at 0, where n wraps round and
            // returns. Skipping the slot could duplicate a binding the other thread just entered.
            --n;
        }
        Grow(a);
    }
}
