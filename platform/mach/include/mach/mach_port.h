#pragma once
// Port name operations on a task's own name space.

#include <mach/message.h>
#include <mach/port.h>

// KERN_NOT_IN_SET: the member is in no port set.
#ifndef KERN_NOT_IN_SET
#define KERN_NOT_IN_SET 12
#endif

// Allocates a receive right, a port set or a dead name; qos->name asks for the name in *name.
kern_return_t mach_port_allocate_full(ipc_space_t task, mach_port_right_t right, mach_port_t proto,
                                      mach_port_qos_t* qos, mach_port_name_t* name);
kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t* name);
// Makes a send right from the receive right under the same name (MACH_MSG_TYPE_MAKE_SEND), or copies or
// moves a send right to another name.
kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t polyPoly);
// Moves a receive right into a port set, or out of any set when after is MACH_PORT_NULL. Threads waiting
// on the set see the change at once.
kern_return_t mach_port_move_member(ipc_space_t task, mach_port_name_t member, mach_port_name_t after);
// Releases one user reference of a send, send-once or dead-name right (never a receive right or set).
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);
// Destroys every right under the name: a destroyed receive right or set wakes its waiters with
// MACH_RCV_PORT_DIED and its senders' rights turn dead.
kern_return_t mach_port_destroy(ipc_space_t task, mach_port_name_t name);
kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta);
kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_urefs_t* refs);
kern_return_t mach_port_type(ipc_space_t task, mach_port_name_t name, mach_port_type_t* ptype);
// Arms a notification for the port: only MACH_NOTIFY_NO_SENDERS, to a receive right of this task given
// as MACH_MSG_TYPE_MAKE_SEND_ONCE. It fires once, at once when the port already has no senders and its
// make-send count has reached sync. A port registered with the bootstrap server always has a sender.
kern_return_t mach_port_request_notification(ipc_space_t task, mach_port_name_t name, integer_t variant,
                                             mach_port_mscount_t sync, mach_port_t notify,
                                             mach_msg_type_name_t notifyPoly, mach_port_t* previous);
