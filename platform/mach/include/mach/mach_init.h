#pragma once
// The task's own port.

#include <mach/mach_types.h>

// The name of this task's own port; every task call takes it.
mach_port_t mach_task_self(void);
