#pragma once
// The bootstrap name space: services registered under names, per user.

#include <mach/mach_types.h>

#include <sys/types.h>

typedef char name_t[128];
typedef const char* const_name_t;

#define BOOTSTRAP_MAX_NAME_LEN 128
// Longest service name this system accepts.
#define BOOTSTRAP_NAME_LEN_LIMIT 95

#define BOOTSTRAP_SUCCESS 0
#define BOOTSTRAP_NOT_PRIVILEGED 1100
#define BOOTSTRAP_NAME_IN_USE 1101
#define BOOTSTRAP_UNKNOWN_SERVICE 1102
#define BOOTSTRAP_SERVICE_ACTIVE 1103
#define BOOTSTRAP_BAD_COUNT 1104
#define BOOTSTRAP_NO_MEMORY 1105
#define BOOTSTRAP_NO_CHILDREN 1106

// The task's bootstrap port, as task_get_special_port returns it.
extern mach_port_t bootstrap_port;

// Offers the receive right under the name to every process of the same user until the right is destroyed.
// A name in use gives BOOTSTRAP_NAME_IN_USE; an empty name or one longer than BOOTSTRAP_NAME_LEN_LIMIT,
// KERN_INVALID_ARGUMENT. While registered, the port always has a sender.
kern_return_t bootstrap_register(mach_port_t bp, const_name_t service_name, mach_port_t sp);
// A send right to the service registered under the name: BOOTSTRAP_UNKNOWN_SERVICE before registration,
// BOOTSTRAP_NOT_PRIVILEGED when the registering process belongs to another user.
kern_return_t bootstrap_look_up(mach_port_t bp, const_name_t service_name, mach_port_t* sp);
// As bootstrap_look_up, for a service that the expected process registered (0: any process of the user):
// BOOTSTRAP_NOT_PRIVILEGED when another process did. The registering process, when known, goes to
// registrant (may be null).
kern_return_t bootstrap_look_up_registered_by(mach_port_t bp, const_name_t service_name, pid_t expected,
                                              mach_port_t* sp, pid_t* registrant);
