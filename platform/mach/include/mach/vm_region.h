/*
 * Describes a region query's answer: the flavor that selects it, the record, and the record's
 * length for callers that pass it as an int pointer.
 */
#pragma once
// Region information returned by vm_region_64 and mach_vm_region.

#include <mach/mach_types.h>
#include <mach/vm_inherit.h>

typedef int vm_region_flavor_t;
typedef int* vm_region_info_t;
typedef int* vm_region_info_64_t;
typedef int vm_behavior_t;

#define VM_REGION_BASIC_INFO_64 9

#pragma pack(push, 4)
struct vm_region_basic_info_64 {
    vm_prot_t protection;
    vm_prot_t max_protection;
    vm_inherit_t inheritance;
    boolean_t shared;
    boolean_t reserved;
    memory_object_offset_t offset;
    vm_behavior_t behavior;
    unsigned short user_wired_count;
};
#pragma pack(pop)
typedef vm_region_basic_info_64* vm_region_basic_info_64_t;
typedef vm_region_basic_info_64 vm_region_basic_info_data_64_t;

// Counted in ints, not bytes; 4-byte packing still pads the tail, so the division is exact.
#define VM_REGION_BASIC_INFO_COUNT_64 ((mach_msg_type_number_t)(sizeof(vm_region_basic_info_data_64_t) / sizeof(int)))
