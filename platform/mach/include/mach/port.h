/*
 * Numbers the kinds of port right, derives a type bit from each, and holds the options for
 * allocating a name. A right number picks one kind; a type value is a mask, so one name can show
 * several kinds at once.
 */
#pragma once
// Port rights and allocation options.

#include <mach/mach_types.h>

typedef natural_t mach_port_right_t;
typedef natural_t mach_port_urefs_t;
typedef integer_t mach_port_delta_t;
typedef natural_t mach_port_mscount_t;
typedef natural_t mach_port_msgcount_t;
typedef natural_t mach_port_type_t;
typedef mach_port_t* mach_port_array_t;

#define MACH_PORT_RIGHT_SEND ((mach_port_right_t)0)
#define MACH_PORT_RIGHT_RECEIVE ((mach_port_right_t)1)
#define MACH_PORT_RIGHT_SEND_ONCE ((mach_port_right_t)2)
#define MACH_PORT_RIGHT_PORT_SET ((mach_port_right_t)3)
#define MACH_PORT_RIGHT_DEAD_NAME ((mach_port_right_t)4)
#define MACH_PORT_RIGHT_NUMBER ((mach_port_right_t)5)

// Right n becomes bit n + 16: RECEIVE is 1, giving 0x20000, and a name with both send and receive
// rights reads 0x30000.
#define MACH_PORT_TYPE(right) ((mach_port_type_t)(1u << ((right) + 16)))
#define MACH_PORT_TYPE_NONE ((mach_port_type_t)0)
#define MACH_PORT_TYPE_SEND MACH_PORT_TYPE(MACH_PORT_RIGHT_SEND)
#define MACH_PORT_TYPE_RECEIVE MACH_PORT_TYPE(MACH_PORT_RIGHT_RECEIVE)
#define MACH_PORT_TYPE_SEND_ONCE MACH_PORT_TYPE(MACH_PORT_RIGHT_SEND_ONCE)
#define MACH_PORT_TYPE_PORT_SET MACH_PORT_TYPE(MACH_PORT_RIGHT_PORT_SET)
#define MACH_PORT_TYPE_DEAD_NAME MACH_PORT_TYPE(MACH_PORT_RIGHT_DEAD_NAME)

// Allocation options: with name set, the caller chooses the name.
struct mach_port_qos_t {
    unsigned int name : 1;
    unsigned int prealloc : 1;
    unsigned int pad1 : 30;
    natural_t len;
};
typedef mach_port_qos_t* mach_port_qos_array_t;

#define MACH_PORT_QLIMIT_DEFAULT ((mach_port_msgcount_t)5)
