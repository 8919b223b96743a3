/*
 * Exercises the allocator that keeps its blocks below 4 GiB, the registry that tells live objects
 * from stale or unknown addresses, and the conversion of function pointers to 32-bit words and
 * back. Proxy ties the first two together: it is allocated from the arena, and it is in the
 * registry from its constructor to its destructor. The threaded tests only count failures inside
 * the threads and compare the totals after joining them.
 */
#include <LiveObjectRegistry.h>
#include <LowArena.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Proxy : CLowArenaObject {
    Proxy() { TLiveObjectRegistry<Proxy>::Add(this); }
    ~Proxy() { TLiveObjectRegistry<Proxy>::Remove(this); }
    int value = 42;
};

int OurProcedure(int x) { return x + 1; }

}   // namespace

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Heap memory whose only pointer sits in an arena block is reachable for the leak checker; once the
// block is freed it is a leak again.
TEST(LowArenaTest, LeakCheckerScansTheArena)
{
    // A leak that exists already would make both later checks meaningless, so the test needs a
    // clean start.
    if (__lsan_do_recoverable_leak_check() != 0)
        GTEST_SKIP() << "the program already leaks, or leak checking is off";
    auto** holder = static_cast<int**>(LowArenaAllocate(64));
    ASSERT_NE(holder, nullptr);
    // The pointer sits 24 bytes into the block, so the checker has to scan the contents of the
    // block, not just its first word.
    holder[3] = new int[16];
    // The test keeps the address only in a disguised form, which the leak checker cannot follow.
    volatile uintptr_t disguised = reinterpret_cast<uintptr_t>(holder[3]) ^ 0x5A5A5A5A5A5A5A5Au;
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    LowArenaFree(holder);
    EXPECT_NE(__lsan_do_recoverable_leak_check(), 0) << "the freed block no longer holds the pointer";
    // Applying the same XOR again gives the address back, so the array is freed and the program
    // does not end with a real leak.
    delete[] reinterpret_cast<int*>(disguised ^ 0x5A5A5A5A5A5A5A5Au);
}
#endif

TEST(LowArenaTest, BlocksLieBelow4GiBAlignedAndZeroed)
{
    // The sizes sit on and around 16 and 4096, where rounding errors would show, and end with a
    // block of 3 MiB (3145728 bytes).
    const size_t sizes[] = {1, 15, 16, 17, 100, 4096, 4097, 65536, 3 << 20};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(LowArenaAllocate(size));
        ASSERT_NE(p, nullptr);
        // The last byte is tested because a block could start below 4 GiB and still run past it.
        EXPECT_TRUE(IsLowAddress(p + size - 1));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // The block may be larger than requested, for instance through rounding, but never
        // smaller.
        EXPECT_GE(LowArenaBlockSize(p), size);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(p[i], 0) << i;
        // Writing the whole block shows that all the requested bytes are usable, and leaves it
        // dirty for whatever allocation reuses it.
        std::memset(p, 0xAB, size);
        LowArenaFree(p);
    }
    // A freed block comes back zero-filled when reused.
    auto* a = static_cast<unsigned char*>(LowArenaAllocate(32));
    // The block is dirtied so that stale bytes would show up if the next request of the same size
    // gets the same memory.
    std::memset(a, 0xFF, 32);
    LowArenaFree(a);
    auto* b = static_cast<unsigned char*>(LowArenaAllocate(32));
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(b[i], 0);
    LowArenaFree(b);
    LowArenaFree(nullptr);
}

TEST(LowArenaTest, ObjectsAndContainersUseTheArena)
{
    auto proxy = std::make_unique<Proxy>();
    EXPECT_TRUE(IsLowAddress(proxy.get()));
    EXPECT_EQ(LowAddressWord(proxy.get()), uint32_t(reinterpret_cast<uintptr_t>(proxy.get())));
    std::vector<int, TLowArenaAllocator<int>> v(1000, 7);
    // The address tested is one past the last element, 4000 bytes from the start, so the whole
    // buffer is covered.
    EXPECT_TRUE(IsLowAddress(v.data() + v.size()));
    int high = 0;
    if (!IsLowAddress(&high)) {   // a stack address of a 64-bit process is high
        EXPECT_EQ(LowAddressWord(&high), 0u);
    }
}

TEST(LowArenaTest, ConcurrentAllocationKeepsBlocksDistinct)
{
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &failures] {
            std::mt19937 rng(t);
            std::vector<std::pair<unsigned char*, size_t>> live;
            for (int i = 0; i < kRounds; i++) {
                size_t size = 1 + rng() % 600;
                auto* p = static_cast<unsigned char*>(LowArenaAllocate(size));
                // Each thread fills its blocks with its own value, 1 to 8. If two threads were
                // given overlapping memory, one of them would later find the other's value; 0 is
                // not used because fresh blocks are zero-filled.
                std::memset(p, t + 1, size);
                live.push_back({p, size});
                if (rng() % 2 && !live.empty()) {
                    auto [q, n] = live[rng() % live.size()];
                    for (size_t k = 0; k < n; k++)
                        if (q[k] != t + 1)
                            failures++;
                }
                // Beyond 50 live blocks the oldest is freed, so frees from all the threads mix
                // with allocations and freed memory goes back into use during the test.
                if (live.size() > 50) {
                    LowArenaFree(live.front().first);
                    live.erase(live.begin());
                }
            }
            for (auto& [p, n] : live)
                LowArenaFree(p);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
}

TEST(LiveObjectRegistryTest, AcceptsLiveRefusesUnknownAndFreed)
{
    auto* proxy = new Proxy;
    const uint64_t address = reinterpret_cast<uintptr_t>(proxy);
    EXPECT_EQ(TLiveObjectRegistry<Proxy>::Find(address), proxy);
    // Only the exact registered address matches; one 8 bytes further on is refused.
    EXPECT_EQ(TLiveObjectRegistry<Proxy>::Find(address + 8), nullptr);
    EXPECT_EQ(TLiveObjectRegistry<Proxy>::Find(0), nullptr);
    EXPECT_EQ(TLiveObjectRegistry<Proxy>::Find(0xFFFFFFFFFFFFFFF0ull), nullptr);
    int stackObject = 0;
    EXPECT_EQ(TLiveObjectRegistry<Proxy>::Find(reinterpret_cast<uintptr_t>(&stackObject)), nullptr);
    // The address was saved as a number before the delete, so the lookup afterwards does not use a
    // dangling pointer.
    delete proxy;
    EXPECT_EQ(TLiveObjectRegistry<Proxy>::Find(address), nullptr);
    // Registries of different kinds are separate.
    CLiveObjectRegistry other("other");
    other.Add(&stackObject);
    EXPECT_TRUE(other.Contains(reinterpret_cast<uintptr_t>(&stackObject)));
    EXPECT_EQ(TLiveObjectRegistry<Proxy>::Find(reinterpret_cast<uintptr_t>(&stackObject)), nullptr);
}

TEST(LiveObjectRegistryTest, ConcurrentCreateLookUpDestroy)
{
    constexpr int kThreads = 8, kRounds = 3000;
    std::atomic<uint64_t> lastFreed{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                auto* p = new Proxy;
                const uint64_t mine = reinterpret_cast<uintptr_t>(p);
                // The object belongs to this thread until the delete below, so the lookup must
                // succeed whatever the other threads are doing.
                if (TLiveObjectRegistry<Proxy>::Find(mine) != p)
                    wrong++;
                else if (TLiveObjectRegistry<Proxy>::Find(mine)->value != 42)
                    wrong++;
                // Another thread's freed object may have been reused; a lookup must never crash.
                (void)TLiveObjectRegistry<Proxy>::Find(lastFreed.load());
                delete p;
                // Published after the delete, so other threads look up an address that is either
                // unregistered or already taken by a new Proxy. Both are valid, which is why their
                // result is ignored.
                lastFreed = mine;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
    // The count covers the whole registry, so a Proxy left alive by an earlier test would fail
    // here too.
    EXPECT_EQ(TLiveObjectRegistry<Proxy>::Registry().Count(), 0u);
}

TEST(ProcedureWordTest, OnlyOurFunctionsConvertBack)
{
    const uint32_t word = ProcToWord(&OurProcedure);
    ASSERT_NE(word, 0u);
    auto* back = WordToProc<int(int)>(word);
    // This has to be an ASSERT: the next line calls through the pointer.
    ASSERT_EQ(back, &OurProcedure);
    EXPECT_EQ(back(1), 2);
    EXPECT_EQ(WordToProc<int(int)>(word + 1), nullptr);   // not a word we made
    EXPECT_EQ(WordToProc<int(int)>(0), nullptr);
    int data = 0;
    EXPECT_EQ(ProcedureToWord(&data), 0u);   // not code
    EXPECT_EQ(ProcedureToWord(dlsym(RTLD_DEFAULT, "strlen")), 0u);   // code, but a shared library's
}
