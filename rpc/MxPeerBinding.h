#pragma once
// Bindings per (peer module, call site), for operations sent to objects that live in a given peer. The
// table is lock-free: inserts and growth publish by compare-and-swap, and replaced arrays stay allocated
// as long as the table, so a reader never scans freed memory.

#include "rpc/MxModule.h"

#include "foundation/LXMutex.h"

#include <atomic>
#include <cstdint>
#include <vector>

class MxPeerBindingTable {
public:
    /// 10000 requested slots give 12289.
    explicit MxPeerBindingTable(uint32_t requestedSize = 10000);
    /// Frees the entries and every array (no reader may be left).
    ~MxPeerBindingTable();
    MxPeerBindingTable(const MxPeerBindingTable&) = delete;
    MxPeerBindingTable& operator=(const MxPeerBindingTable&) = delete;

    /// The binding for the call site and peer, created (module kept across resets) when missing.
    MxMethodBinding& Find(const void* callSite, const MxUID& peer);
    uint32_t Size() const;

private:
    struct Entry {
        uint64_t key;
        MxMethodBinding binding;
    };
    struct Array {
        std::atomic<int32_t> used;
        uint32_t size;
        uint32_t limit;
        std::atomic<Entry*>* slots;
    };
    static Array* NewArray(uint32_t size);
    static uint32_t Hash(uint64_t key, const MxUID& peer);
    void Grow(Array* from);

    std::atomic<Array*> mCurrent;
    LXMutex mRetiredMutex;
    std::vector<Array*> mRetired LX_GUARDED_BY(mRetiredMutex);   // replaced arrays, freed only with the table
};
