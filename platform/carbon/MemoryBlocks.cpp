#include "MemoryBlocks.h"

#include <mach/mach.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

// Under AddressSanitizer the leak checker scans the segments (handle data may hold the only pointer to
// an object), and freed small blocks are poisoned so that a use after dispose is caught.
#if defined(__SANITIZE_ADDRESS__)
#define KINOPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KINOPORT_ASAN 1
#endif
#endif
#if defined(KINOPORT_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace carbon {
namespace {

constexpr size_t kHeader = 16;   // keeps blocks 16-byte aligned
constexpr size_t kSmallest = 16;
constexpr int kClasses = 15;   // 16 bytes .. 256 KiB
constexpr size_t kLargestSmall = kSmallest << (kClasses - 1);
constexpr size_t kSegmentSize = size_t(4) << 20;
constexpr uint32_t kMagicSmall = 0x4D4D5342;   // 'MMSB'
constexpr uint32_t kMagicLarge = 0x4D4D4C42;   // 'MMLB'
constexpr uint32_t kMagicFree = 0x4D4D4642;    // 'MMFB'
// Freed large segments kept for the next large blocks: making a segment costs a memory file and two
// mappings, and large blocks come and go in bursts (a growing handle moves through several).
constexpr size_t kCachedBytes = size_t(64) << 20;
constexpr int kCachedSegments = 16;

struct Header {
    uint32_t magic;
    uint32_t sizeClass;
    uint64_t capacity;   // small: the class's bytes; large: the segment's bytes after the header
};
static_assert(sizeof(Header) == kHeader);

struct FreeBlock {
    FreeBlock* next;
};

size_t PageSize()
{
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

Header* HeaderOf(const void* block)
{
    return reinterpret_cast<Header*>(static_cast<char*>(const_cast<void*>(block)) - kHeader);
}

void Unpoison(void* p, size_t n)
{
#if defined(KINOPORT_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void Poison(void* p, size_t n)
{
#if defined(KINOPORT_ASAN)
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// A free place of the size below 4 GiB: the low 2 GiB first, then above it; 0 when there is none.
uint64_t FindLowPlace(size_t size)
{
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        p = mmap(reinterpret_cast<void*>(uintptr_t(0x80000000u)), size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return 0;
        if (reinterpret_cast<uintptr_t>(p) + size > (uint64_t(1) << 32)) {
            munmap(p, size);
            return 0;
        }
    }
    return reinterpret_cast<uintptr_t>(p);
}

// A segment from a memory file of the Mach layer, mapped over a free place below 4 GiB.
void* NewSegment(size_t size)
{
    const uint64_t place = FindLowPlace(size);
    if (!place)
        return nullptr;
    vm_address_t address = vm_address_t(place);
    if (vm_allocate(mach_task_self(), &address, size, VM_FLAGS_FIXED | VM_FLAGS_OVERWRITE) != KERN_SUCCESS) {
        munmap(reinterpret_cast<void*>(uintptr_t(place)), size);
        return nullptr;
    }
#if defined(KINOPORT_ASAN)
    __lsan_register_root_region(reinterpret_cast<void*>(address), size);
#endif
    return reinterpret_cast<void*>(address);
}

void DropSegment(void* segment, size_t size)
{
#if defined(KINOPORT_ASAN)
    __lsan_unregister_root_region(segment, size);
#endif
    (void)vm_deallocate(mach_task_self(), vm_address_t(reinterpret_cast<uintptr_t>(segment)), size);
}

class Blocks {
public:
    void* Allocate(size_t size, size_t* capacity)
    {
        if (size == 0)
            size = 1;
        if (size > kLargestSmall)
            return AllocateLarge(size, capacity);
        int c = 0;
        while ((kSmallest << c) < size)
            ++c;
        const size_t bytes = kSmallest << c;
        char* block = nullptr;
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (mFree[c]) {
                block = reinterpret_cast<char*>(mFree[c]);
                Unpoison(block, bytes);
                mFree[c] = mFree[c]->next;
            } else {
                if (size_t(mEnd - mNext) < kHeader + bytes && !NewSmallSegment())
                    return nullptr;
                block = mNext + kHeader;
                mNext += kHeader + bytes;
            }
        }
        Header* h = HeaderOf(block);
        h->magic = kMagicSmall;
        h->sizeClass = uint32_t(c);
        h->capacity = bytes;
        *capacity = bytes;
        return block;
    }

    void Free(void* block)
    {
        if (!block)
            return;
        Header* h = HeaderOf(block);
        if (h->magic == kMagicLarge) {
            h->magic = kMagicFree;
            const size_t total = h->capacity + kHeader;
            {
                std::lock_guard<std::mutex> hold(mLock);
                if (mCachedCount < kCachedSegments && mCachedBytes + total <= kCachedBytes) {
                    mCached[mCachedCount++] = {h, total};
                    mCachedBytes += total;
                    return;
                }
            }
            DropSegment(h, total);
            return;
        }
        if (h->magic != kMagicSmall)
            return;   // not ours, or freed twice: the callers' registries keep this from happening
        h->magic = kMagicFree;
        const uint32_t c = h->sizeClass;
        std::lock_guard<std::mutex> hold(mLock);
        auto* f = static_cast<FreeBlock*>(block);
        f->next = mFree[c];
        mFree[c] = f;
        Poison(reinterpret_cast<char*>(block) + sizeof(FreeBlock), h->capacity - sizeof(FreeBlock));
    }

    static size_t Capacity(const void* block) { return block ? size_t(HeaderOf(block)->capacity) : 0; }

private:
    void* AllocateLarge(size_t size, size_t* capacity)
    {
        if (size > (size_t(1) << 31))
            return nullptr;
        const size_t total = (size + kHeader + PageSize() - 1) / PageSize() * PageSize();
        size_t segmentSize = total;
        void* segment = TakeCached(&segmentSize);
        if (!segment)
            segment = NewSegment(total);
        if (!segment)
            return nullptr;
        auto* h = static_cast<Header*>(segment);
        h->magic = kMagicLarge;
        h->sizeClass = 0;
        h->capacity = segmentSize - kHeader;
        *capacity = h->capacity;
        return static_cast<char*>(segment) + kHeader;
    }

    // The smallest cached segment that holds *size bytes without wasting more than as much again; its
    // size comes back in *size.
    void* TakeCached(size_t* size)
    {
        const size_t total = *size;
        std::lock_guard<std::mutex> hold(mLock);
        int best = -1;
        for (int i = 0; i < mCachedCount; ++i)
            if (mCached[i].size >= total && mCached[i].size <= 2 * total &&
                (best < 0 || mCached[i].size < mCached[best].size))
                best = i;
        if (best < 0)
            return nullptr;
        const Cached taken = mCached[best];
        mCached[best] = mCached[--mCachedCount];
        mCachedBytes -= taken.size;
        *size = taken.size;
        return taken.segment;
    }

    // Requires mLock. The rest of the current segment is given up.
    bool NewSmallSegment()
    {
        void* segment = NewSegment(kSegmentSize);
        if (!segment)
            return false;
        mNext = static_cast<char*>(segment);
        mEnd = mNext + kSegmentSize;
        return true;
    }

    std::mutex mLock;
    char* mNext = nullptr;   // the next fresh block's header
    char* mEnd = nullptr;
    FreeBlock* mFree[kClasses] = {};
    struct Cached {
        void* segment;
        size_t size;
    };
    Cached mCached[kCachedSegments] = {};
    int mCachedCount = 0;
    size_t mCachedBytes = 0;
};

Blocks& TheBlocks()
{
    static Blocks* blocks = new Blocks;   // never destroyed: handles may be disposed during exit
    return *blocks;
}

}   // namespace

void* AllocateBlock(size_t size, size_t* capacity) { return TheBlocks().Allocate(size, capacity); }

void FreeBlock(void* block) { TheBlocks().Free(block); }

size_t BlockCapacity(const void* block) { return Blocks::Capacity(block); }

}   // namespace carbon
