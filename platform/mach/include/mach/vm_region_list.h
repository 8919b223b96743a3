#pragma once
// Every region of the task in one pass: the answers of a vm_region_64 walk, region after region, from one
// read of the region table instead of one per region.

#include <mach/vm_map.h>

#include <vector>

struct vm_region_entry_64 {
    vm_address_t address;
    vm_size_t size;
    vm_region_basic_info_data_64_t info;
};

// The regions that vm_region_64 names when asked for address, then for the end of each region it named,
// in address order, until it answers KERN_INVALID_ADDRESS. On failure regions is empty.
kern_return_t vm_region_64_list(vm_map_t target, vm_address_t address, std::vector<vm_region_entry_64>& regions);
