// A four-argument component call (CallComponent, dispatch through the registry, typed unpacking) against a
// direct call of the same handler, alternating in one run. Every sample a movie reads pays this once, so
// the goal is under 100 ns above the direct call.

#include <QuickTime/Components.h>

#include "bench/BenchRatioReporter.h"

#include <cstdio>
#include <string>

namespace {

constexpr SInt16 kReadSelect = 46;
constexpr int kCalls = 1 << 20;

__attribute__((noinline)) ComponentResult Read(Handle storage, Ptr into, const wide* offset, SInt32 size, void* refCon)
{
    benchmark::DoNotOptimize(storage);
    benchmark::DoNotOptimize(into);
    benchmark::DoNotOptimize(refCon);
    return ComponentResult(offset->lo + UInt32(size)) & 1;
}

ComponentResult Entry(ComponentParameters* cp, Handle storage)
{
    switch (cp->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
        return noErr;
    case kReadSelect:
        return CallComponentFunctionWithStorage(storage, cp, Read);
    default:
        return badComponentSelector;
    }
}

}   // namespace

int main()
{
    ComponentDescription cd{FourCC("dhlr"), FourCC("bnch"), FourCC("test"), 0, 0};
    Component c = RegisterComponent(&cd, Entry, 0, nullptr, nullptr, nullptr);
    ComponentInstance ci = OpenComponent(c);
    if (!ci)
        return 1;
    char buffer[16];
    wide offset{0, 0};
    ComponentResult sink = 0;
    auto throughComponent = [&] {
        for (int i = 0; i < kCalls; ++i) {
            offset.lo = UInt32(i);
            sink += CallComponent(ci, kReadSelect, (Ptr)buffer, (const wide*)&offset, SInt32(16), (void*)buffer);
        }
    };
    auto direct = [&] {
        for (int i = 0; i < kCalls; ++i) {
            offset.lo = UInt32(i);
            sink += Read(nullptr, buffer, &offset, 16, buffer);
        }
    };
    double ours = 0, base = 0;
    const std::vector<double> ratios = BenchAlternate(
        [&] { ours += BenchSeconds(throughComponent); }, [&] { base += BenchSeconds(direct); }, 15);
    char extra[96];
    std::snprintf(extra, sizeof extra, "%.1f ns above the direct call", (ours - base) / 15 / kCalls * 1e9);
    BenchPrintRatios("CallComponent.FourArguments", ratios, extra);
    benchmark::DoNotOptimize(sink);
    CloseComponent(ci);
    UnregisterComponent(c);
    return 0;
}
