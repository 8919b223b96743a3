#pragma once
// Task calls.

#include <mach/task_special_ports.h>

// Only TASK_BOOTSTRAP_PORT is offered: the name of the per-user bootstrap name space.
kern_return_t task_get_special_port(task_t task, task_special_port_t which, mach_port_t* port);
