// The low arena: size-classed free lists over one region reserved below 2 GiB (MAP_32BIT); large blocks
// are page runs taken straight from the kernel with MAP_32BIT.

#include <LowArena.h>

#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

// Under AddressSanitizer the leak checker scans only the memory it allocated: the arena's used part is
// registered as a root region, so objects reachable only from arena blocks are not reported as leaks.
#if defined(__SANITIZE_ADDRESS__)
#define KINOPORT_LEAK_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KINOPORT_LEAK_ROOTS 1
#endif
#endif
#if defined(KINOPORT_LEAK_ROOTS)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr size_t kHeader = 16;                  // keeps blocks 16-byte aligned
constexpr size_t kSmallestClass = 16;
constexpr int kClasses = 9;                     // 16 .. 4096 bytes of payload
constexpr size_t kLargestSmall = kSmallestClass << (kClasses - 1);
constexpr size_t kRegionSizes[] = {size_t(1) << 30, size_t(256) << 20, size_t(64) << 20};
constexpr size_t kRootStep = size_t(1) << 20;   // the scanned part of the region grows a MiB at a time
constexpr uint32_t kMagicSmall = 0x4C4F5753;    // marks blocks of the small region
constexpr uint32_t kMagicLarge = 0x4C4F574C;

struct BlockHeader {
    uint32_t magic;
    uint32_t sizeClass;   // small: class index; large: unused
    uint64_t size;        // usable bytes
};
static_assert(sizeof(BlockHeader) == kHeader);

struct FreeBlock {
    FreeBlock* next;
};

class Arena {
public:
    void* Allocate(size_t size)
    {
        if (size == 0)
            size = 1;
        if (size > kLargestSmall)
            return AllocateLarge(size);
        int c = 0;
        while ((kSmallestClass << c) < size)
            c++;
        std::lock_guard<std::mutex> guard(mLock);
        char* block = nullptr;
        if (mFree[c]) {
            block = reinterpret_cast<char*>(mFree[c]);
            mFree[c] = mFree[c]->next;
        } else {
            const size_t total = kHeader + (kSmallestClass << c);
            if (!Reserve() || size_t(mEnd - mNext) < total)
                return nullptr;
            block = mNext;
            mNext += total;
            AddRoots();
        }
        auto* h = reinterpret_cast<BlockHeader*>(block - kHeader);   // every block's header sits in front of it
        h->magic = kMagicSmall;
        h->sizeClass = uint32_t(c);
        h->size = kSmallestClass << c;
        std::memset(block, 0, h->size);
        return block;
    }

    void Free(void* p)
    {
        if (!p)
            return;
        auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader);
        if (h->magic == kMagicLarge) {
            const size_t total = RoundToPages(h->size + kHeader);
#if defined(KINOPORT_LEAK_ROOTS)
            __lsan_unregister_root_region(h, total);
#endif
            munmap(h, total);
            return;
        }
#if defined(KINOPORT_LEAK_ROOTS)
        std::memset(p, 0, h->size);   // stale pointers in free blocks would hide leaks
#endif
        std::lock_guard<std::mutex> guard(mLock);
        auto* f = static_cast<FreeBlock*>(p);
        f->next = mFree[h->sizeClass];
        mFree[h->sizeClass] = f;
    }

    static size_t BlockSize(const void* p)
    {
        return p ? size_t(reinterpret_cast<const BlockHeader*>(static_cast<const char*>(p) - kHeader)->size) : 0;
    }

private:
    static size_t RoundToPages(size_t n)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        return (n + page - 1) / page * page;
    }

    // Requires mLock.
    void AddRoots()
    {
#if defined(KINOPORT_LEAK_ROOTS)
        if (mNext <= mRooted)
            return;
        char* end = mRegion + ((size_t(mNext - mRegion) + kRootStep - 1) / kRootStep) * kRootStep;
        if (end > mEnd)
            end = mEnd;
        __lsan_register_root_region(mRooted, size_t(end - mRooted));
        mRooted = end;
#endif
    }

    // Requires mLock.
    bool Reserve()
    {
        if (mRegion)
            return true;
        for (size_t size : kRegionSizes) {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) {
                mRegion = static_cast<char*>(p);
                mRooted = mRegion;
                mNext = mRegion + kHeader;
                mEnd = mRegion + size;
                return true;
            }
        }
        return false;
    }

    static void* AllocateLarge(size_t size)
    {
        if (size > (size_t(1) << 31))
            return nullptr;
        const size_t total = RoundToPages(size + kHeader);
        void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
#if defined(KINOPORT_LEAK_ROOTS)
        __lsan_register_root_region(p, total);
#endif
        auto* h = static_cast<BlockHeader*>(p);
        h->magic = kMagicLarge;
        h->sizeClass = 0;
        h->size = total - kHeader;
        return static_cast<char*>(p) + kHeader;
    }

    std::mutex mLock;
    char* mRegion = nullptr;
    char* mNext = nullptr;   // the payload of the next fresh block; its header is the 16 bytes before it
    char* mEnd = nullptr;
    char* mRooted = nullptr;   // the region up to here is registered with the leak checker
    FreeBlock* mFree[kClasses] = {};
};

Arena& TheArena()
{
    static Arena* arena = new Arena;   // outlives every static object that may still free into it
    return *arena;
}

}   // namespace

void* LowArenaAllocate(size_t size) { return TheArena().Allocate(size); }

void LowArenaFree(void* block) { TheArena().Free(block); }

size_t LowArenaBlockSize(const void* block) { return Arena::BlockSize(block); }

void* CLowArenaObject::operator new(size_t size)
{
    void* p = LowArenaAllocate(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* CLowArenaObject::operator new[](size_t size)
{
    void* p = LowArenaAllocate(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}
