#pragma once
// The pool owner's side of the shared pool, as the test parent keeps it: a default pool that hands out
// memory of one chunk of its own (never reusing it, so that what was written stays readable), and blocks
// taken from it. Both answer their remote methods for Kinoport; pointers go as 'ShRP' into the chunk.

#include "rpc/host/CHostSharedChunk.h"

#include "rpc/MxMethod.h"
#include "rpc/MxPeer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CHostSharedPool;
template <>
struct MxClassNameOf<CHostSharedPool> {
    static const char* Get() { return "CSharedPool"; }
};
class CHostSharedBlock;
template <>
struct MxClassNameOf<CHostSharedBlock> {
    static const char* Get() { return "CSharedBlock"; }
};

class CHostSharedPool : public MxPeer<CHostSharedPool> {
public:
    explicit CHostSharedPool(uint64_t size);
    ~CHostSharedPool();

    /// The pool's remote methods: offsets 16-byte aligned; a request that does not fit fails with -108.
    CSharedRawPointer MallocRaw(unsigned long long count);
    CSharedRawPointer ReallocRaw(const CSharedRawPointer& pointer, unsigned long long count);
    void FreeRaw(const CSharedRawPointer& pointer);
    /// The default pool as a counted reference ('SmPt', no export to claim).
    static MxAtom GetDefaultPool();
    /// The default pool stays: a release from a peer is only counted.
    void Release() { ++mReleases; }
    int Releases() const { return mReleases; }

    static void SetDefault(CHostSharedPool* pool);
    CHostSharedChunk& Chunk() { return *mChunk; }

    struct Allocation {
        uint64_t offset, count;
        bool freed;
    };
    std::vector<Allocation> Allocations();

private:
    std::unique_ptr<CHostSharedChunk> mChunk;
    std::mutex mMutex;
    uint64_t mNext = 64;                  // guarded by mMutex
    std::vector<Allocation> mAllocations; // guarded by mMutex
    int mReleases = 0;
};

class CHostSharedBlock : public MxPeer<CHostSharedBlock> {
public:
    CHostSharedBlock(CHostSharedPool& pool, uint64_t size);
    ~CHostSharedBlock();

    CSharedRawPointer _FetchPointer() const;
    MxAtom GetPool() const;
    /// The block as a counted reference for a peer ('SmPt', no export to claim).
    MxCountedPointer Reference() const { return {PeerID(), MxMakeProcessUID(), 0}; }
    const CSharedRawPointer& Memory() const { return mMemory; }

    /// How often any block of this process was asked _FetchPointer.
    static int CountFetches();

private:
    CHostSharedPool& mPool;
    CSharedRawPointer mMemory;
};
