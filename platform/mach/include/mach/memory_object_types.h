#pragma once
// Memory entries: ports that name a range of shareable memory.

#include <mach/mach_types.h>

typedef mach_port_t mem_entry_name_port_t;
typedef mach_port_t memory_object_t;
