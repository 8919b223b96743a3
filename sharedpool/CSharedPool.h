#pragma once
// The proxy of a pool its owner (the client of this process) keeps: allocation calls go to the owner, and
// the pointers it answers name chunks that are attached here when first met.

#include "sharedpool/CSharedChunk.h"
#include "sharedpool/CSharedRawPointer.h"

#include "foundation/CCountedObject.h"
#include "rpc/MxRefCountedShadow.h"

#include <cstdint>

class CSharedPool;
using CSharedPoolPtr = CCountedPtr<CSharedPool>;

class CSharedPool : public MxRefCountedShadow<CSharedPool, 1>, public virtual CCountedObject {
public:
    explicit CSharedPool(const MxShadowArgs& args) : MxRefCountedShadow(args) {}
    /// A new pool of the given size in the owner; this proxy owns it and destroys it with itself.
    explicit CSharedPool(unsigned long long size);
    ~CSharedPool() override;

    /// The owner's pool calls; their pointers are attached here as they arrive.
    CSharedRawPointer MallocRaw(unsigned long long count);
    CSharedRawPointer ReallocRaw(const CSharedRawPointer& pointer, unsigned long long count);
    void FreeRaw(const CSharedRawPointer& pointer);
    /// The owner's default pool.
    static CSharedPoolPtr GetDefaultPool();
};

class CSharedBlock;
using CSharedBlockPtr = CCountedPtr<CSharedBlock>;

/// The proxy of a block of a pool: its memory, fetched once from the owner when the proxy is made.
class CSharedBlock : public MxRefCountedShadow<CSharedBlock, 1>, public virtual CCountedObject {
public:
    /// From the owner's reference: fetches the block's pointer at once.
    explicit CSharedBlock(const MxShadowArgs& args);
    /// A new block of the given size in the owner's pool; this proxy owns it.
    CSharedBlock(unsigned long long size, const CSharedPoolPtr& pool);
    ~CSharedBlock() override;

    /// The block's memory as the owner answered it.
    const CSharedRawPointer& GetPointer() const { return mPointer; }
    /// Its local address; null when its chunk could not be mapped.
    void* GetAddress() const { return mPointer.chunk ? mPointer.LocalAddress() : nullptr; }
    CSharedRawPointer _FetchPointer() const;
    CSharedPoolPtr GetPool() const;

private:
    void CachePointer() { mPointer = _FetchPointer(); }
    CSharedRawPointer mPointer;
};

/// 'SmPt' as the wire form of a pool reference; the receiver claims the export.
template <>
struct MxWire<CSharedPoolPtr> {
    using Local = CSharedPoolPtr;
    static CSharedPoolPtr Read(const uint8_t* element);
    static void Write(MxElement& container, const CSharedPoolPtr& value);
};

/// Allocation in the owner's default pool at plain local addresses; each call releases the pool
/// reference it took, on every path.
void* SharedPoolMalloc(uint64_t count);
void* SharedPoolRealloc(void* address, uint64_t count);
void SharedPoolFree(void* address);
