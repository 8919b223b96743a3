#pragma once
// Virtual memory calls in the 64-bit forms.

#include <mach/vm_map.h>

kern_return_t mach_vm_allocate(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t size, int flags);
kern_return_t mach_vm_deallocate(vm_map_t target, mach_vm_address_t address, mach_vm_size_t size);
kern_return_t mach_vm_region(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t* size,
                             vm_region_flavor_t flavor, vm_region_info_t info, mach_msg_type_number_t* count,
                             mach_port_t* object_name);
// Maps a memory entry: without copy, the same pages, shared with every other mapping of the entry; with
// copy, a private snapshot. object MACH_PORT_NULL maps fresh zero-filled memory.
kern_return_t mach_vm_map(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t size, mach_vm_offset_t mask,
                          int flags, mem_entry_name_port_t object, memory_object_offset_t offset, boolean_t copy,
                          vm_prot_t cur_protection, vm_prot_t max_protection, vm_inherit_t inheritance);
