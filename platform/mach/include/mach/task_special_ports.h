#pragma once
// Numbers of the ports every task holds: kernel, host, name and bootstrap.

#include <mach/mach_types.h>

typedef int task_special_port_t;

#define TASK_KERNEL_PORT 1
#define TASK_HOST_PORT 2
#define TASK_NAME_PORT 3
#define TASK_BOOTSTRAP_PORT 4
