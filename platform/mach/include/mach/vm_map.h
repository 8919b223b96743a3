#pragma once
// Virtual memory calls in the task's own address space, in the pointer-sized forms.

#include <mach/memory_object_types.h>
#include <mach/vm_region.h>
#include <mach/vm_statistics.h>

typedef mach_port_t vm_map_t;

// Allocates zero-filled, page-aligned memory from a shareable file, so that a memory entry can name it.
kern_return_t vm_allocate(vm_map_t target, vm_address_t* address, vm_size_t size, int flags);
// Unmaps the pages that hold [address, address + size).
kern_return_t vm_deallocate(vm_map_t target, vm_address_t address, vm_size_t size);
// Copies count bytes from data into [address, address + count) of the task's memory; KERN_INVALID_ADDRESS
// when that range is not writable memory.
kern_return_t vm_write(vm_map_t target, vm_address_t address, vm_offset_t data, mach_msg_type_number_t count);
// The region that contains *address, or the first one above it (KERN_INVALID_ADDRESS when none).
kern_return_t vm_region_64(vm_map_t target, vm_address_t* address, vm_size_t* size, vm_region_flavor_t flavor,
                           vm_region_info_t info, mach_msg_type_number_t* count, mach_port_t* object_name);
// Makes a memory entry for [offset, offset + *size) of this task's memory. Only memory this layer mapped
// from a shareable file qualifies (vm_allocate, mach_vm_allocate, mach_vm_map); any other range fails
// with KERN_INVALID_ADDRESS. *size comes back rounded to whole pages.
kern_return_t mach_make_memory_entry_64(vm_map_t target, memory_object_size_t* size,
                                        memory_object_offset_t offset, vm_prot_t permission,
                                        mach_port_t* object_handle, mem_entry_name_port_t parent_entry);
