// Handle churn (new, grow, dispose, of mixed sizes) against the same churn over malloc, realloc and free,
// alternating in one run. Handle data lives in shareable segments below 4 GiB and every handle is
// entered in the registry of live handles; the goal is at most 1.5 times malloc's time.

#include <CarbonCore/MacMemory.h>

#include "bench/BenchRatioReporter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kSlots = 512;
constexpr int kSteps = 200000;

struct Step {
    uint16_t slot;
    uint32_t size;   // the size to make or grow to
};

// A fixed sequence: mostly small blocks, some of tens of KiB, a few large ones.
std::vector<Step> MakeSteps()
{
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    std::vector<Step> steps(kSteps);
    for (Step& s : steps) {
        const uint64_t r = next();
        s.slot = uint16_t(r % kSlots);
        const uint32_t kind = uint32_t(r >> 16) % 100;
        s.size = kind < 85   ? 16 + uint32_t(r >> 24) % 2048
                 : kind < 99 ? 8192 + uint32_t(r >> 24) % 65536
                             : 300000 + uint32_t(r >> 24) % 400000;
    }
    return steps;
}

// Empty slot: make; otherwise grow by half of the drawn size or dispose, alternating per slot. Each made or
// grown block is written at both ends, through bytes().
template <class Make, class Grow, class Drop, class Bytes>
void Churn(const std::vector<Step>& steps, std::vector<void*>& slots, std::vector<uint32_t>& sizes, Make make,
           Grow grow, Drop drop, Bytes bytes)
{
    std::vector<uint8_t> turn(kSlots, 0);
    for (const Step& s : steps) {
        void*& slot = slots[s.slot];
        if (!slot) {
            slot = make(s.size);
            sizes[s.slot] = s.size;
            bytes(slot)[0] = 1;
        } else if ((turn[s.slot] ^= 1) != 0) {
            sizes[s.slot] += s.size / 2;
            slot = grow(slot, sizes[s.slot]);
            bytes(slot)[sizes[s.slot] - 1] = 2;
        } else {
            drop(slot);
            slot = nullptr;
        }
    }
    for (void*& slot : slots) {
        if (slot)
            drop(slot);
        slot = nullptr;
    }
}

}   // namespace

int main()
{
    const std::vector<Step> steps = MakeSteps();
    std::vector<void*> slots(kSlots, nullptr);
    std::vector<uint32_t> sizes(kSlots, 0);
    auto handles = [&] {
        Churn(
            steps, slots, sizes, [](uint32_t n) -> void* { return NewHandle(Size(n)); },
            [](void* h, uint32_t n) -> void* {
                SetHandleSize(static_cast<Handle>(h), Size(n));
                return h;
            },
            [](void* h) { DisposeHandle(static_cast<Handle>(h)); },
            [](void* h) { return *static_cast<Handle>(h); });   // through the master pointer
    };
    auto heap = [&] {
        Churn(
            steps, slots, sizes, [](uint32_t n) -> void* { return std::malloc(n); },
            [](void* p, uint32_t n) -> void* { return std::realloc(p, n); }, [](void* p) { std::free(p); },
            [](void* p) { return static_cast<char*>(p); });
    };
    const std::vector<double> ratios = BenchAlternate(handles, heap, 15);
    BenchPrintRatios("HandleChurn.NewGrowDispose", ratios, "goal at most 1.50");
    return 0;
}
