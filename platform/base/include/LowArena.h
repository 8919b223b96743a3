#pragma once
// Memory below 4 GiB, for objects that some 32-bit field names by address (handle master pointers,
// component instances, proxies, records passed by address). Blocks are 16-byte aligned and zero-filled.

#include <cstddef>
#include <cstdint>
#include <new>

// A block of at least size bytes below 4 GiB, or null when the arena is exhausted.
void* LowArenaAllocate(size_t size);
// Returns a block to the arena; null is ignored.
void LowArenaFree(void* block);
// The usable size of a block from LowArenaAllocate.
size_t LowArenaBlockSize(const void* block);
// True for an address that a 32-bit field can hold.
inline bool IsLowAddress(const void* p) { return reinterpret_cast<uintptr_t>(p) <= 0xFFFFFFFFu; }
// The 32-bit word of a low address (checked: 0 for an address that does not fit).
inline uint32_t LowAddressWord(const void* p) { return IsLowAddress(p) ? uint32_t(reinterpret_cast<uintptr_t>(p)) : 0; }

// Base of classes whose objects are named by address in 32-bit fields: their storage comes from the arena.
class CLowArenaObject {
public:
    static void* operator new(size_t size);
    static void* operator new[](size_t size);
    static void operator delete(void* p) noexcept { LowArenaFree(p); }
    static void operator delete[](void* p) noexcept { LowArenaFree(p); }

protected:
    CLowArenaObject() = default;
    ~CLowArenaObject() = default;
};

// Standard allocator over the arena, for containers whose elements are named by address.
template <class T>
struct TLowArenaAllocator {
    using value_type = T;
    TLowArenaAllocator() noexcept = default;
    template <class U>
    TLowArenaAllocator(const TLowArenaAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        void* p = LowArenaAllocate(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { LowArenaFree(p); }
    template <class U>
    bool operator==(const TLowArenaAllocator<U>&) const noexcept { return true; }
};
