// The snapshot of the address space that withdrawing changed exports compares against, taken by
// RefreshExportedRegions with one region exported, against the walk it used to be: one vm_region_64 call
// per region, each reading the region table from its top. The process first gets extra mappings
// (argument 1, default 2000) so that its table is as long as a sanitizer build's.

#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxModule.h"

#include "bench/BenchRatioReporter.h"

#include <mach/mach.h>
#include <mach/vm_region_list.h>

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

size_t StepWalk()
{
    size_t regions = 0;
    for (vm_address_t next = 0;;) {
        vm_address_t at = next;
        vm_size_t size = 0;
        vm_region_basic_info_data_64_t info;
        mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
        mach_port_t object;
        if (vm_region_64(mach_task_self(), &at, &size, VM_REGION_BASIC_INFO_64,
                         reinterpret_cast<vm_region_info_t>(&info), &count, &object) != KERN_SUCCESS ||
            size == 0)
            break;
        ++regions;
        next = at + size;
    }
    return regions;
}

}   // namespace

int main(int argc, char** argv)
{
    const int extra = argc > 1 ? std::atoi(argv[1]) : 2000;
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // Alternate protections, so that the kernel cannot merge neighbours into one mapping.
    void* block = ::mmap(nullptr, size_t(extra) * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return 1;
    for (int i = 0; i < extra; i += 2)
        ::mprotect(static_cast<char*>(block) + size_t(i) * page, page, PROT_NONE);

    vm_address_t exported = 0;
    if (vm_allocate(mach_task_self(), &exported, 16 * page, VM_FLAGS_ANYWHERE) != KERN_SUCCESS)
        return 1;
    const CSharedRegionID region{MxMakeProcessUID(), exported, 16 * page};
    mach_port_t port = MACH_PORT_NULL;
    if (ExportRegion(&port, region, MxMakeProcessUID(), nullptr) != KERN_SUCCESS)
        return 1;

    std::vector<vm_region_entry_64> list;
    vm_region_64_list(mach_task_self(), 0, list);
    const size_t walked = StepWalk();
    std::printf("regions: %zu in one pass, %zu walked\n", list.size(), walked);
    if (list.size() != walked)
        return 1;

    // Warm up both, then alternate.
    RefreshExportedRegions();
    StepWalk();
    const int rounds = 15;
    double ours = 0, base = 0;
    std::vector<double> ratios = BenchAlternate([&] { ours += BenchSeconds([] { RefreshExportedRegions(); }); },
                                                [&] { base += BenchSeconds([] { StepWalk(); }); }, rounds);
    if (CountExportedRegions() != 1)
        return 1;   // nothing changed, so nothing may have been withdrawn
    char extraText[128];
    std::snprintf(extraText, sizeof extraText, "one pass %.3f ms, per-region walk %.3f ms (%.0fx)", ours / rounds * 1e3,
                  base / rounds * 1e3, ours > 0 ? base / ours : 0.0);
    BenchPrintRatios("snapshot (refresh) vs per-region walk", ratios, extraText);
    return 0;
}
