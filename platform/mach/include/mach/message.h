#pragma once
// Mach messages: header, descriptors, trailer, options, return codes and mach_msg.
//
// Layouts are those of a 64-bit task: the out-of-line descriptor carries a 64-bit address, so it is
// 16 bytes while a port descriptor is 12. Every descriptor keeps its type in its last byte of the
// first 12, so a reader can tell them apart before knowing the size. Build messages with sizeof,
// never with literal sizes.

#include <mach/kern_return.h>
#include <mach/mach_types.h>

#include <cstdint>

typedef unsigned int mach_msg_bits_t;
typedef natural_t mach_msg_size_t;
typedef integer_t mach_msg_id_t;
typedef natural_t mach_msg_timeout_t;
typedef integer_t mach_msg_option_t;
typedef kern_return_t mach_msg_return_t;
typedef unsigned int mach_msg_type_name_t;
typedef unsigned int mach_msg_copy_options_t;
typedef unsigned int mach_msg_descriptor_type_t;
typedef unsigned int mach_msg_trailer_type_t;
typedef unsigned int mach_msg_trailer_size_t;
typedef natural_t mach_port_seqno_t;

#define MACH_MSG_TIMEOUT_NONE ((mach_msg_timeout_t)0)

// Header bits: remote disposition in bits 0-4, local (reply) disposition in bits 8-12.
#define MACH_MSGH_BITS_ZERO 0x00000000u
#define MACH_MSGH_BITS_REMOTE_MASK 0x0000001fu
#define MACH_MSGH_BITS_LOCAL_MASK 0x00001f00u
#define MACH_MSGH_BITS_VOUCHER_MASK 0x001f0000u
#define MACH_MSGH_BITS_PORTS_MASK (MACH_MSGH_BITS_REMOTE_MASK | MACH_MSGH_BITS_LOCAL_MASK | MACH_MSGH_BITS_VOUCHER_MASK)
#define MACH_MSGH_BITS_COMPLEX 0x80000000u
#define MACH_MSGH_BITS(remote, local) ((remote) | ((local) << 8))
#define MACH_MSGH_BITS_REMOTE(bits) ((bits) & MACH_MSGH_BITS_REMOTE_MASK)
#define MACH_MSGH_BITS_LOCAL(bits) (((bits) & MACH_MSGH_BITS_LOCAL_MASK) >> 8)
#define MACH_MSGH_BITS_PORTS(bits) ((bits) & MACH_MSGH_BITS_PORTS_MASK)
#define MACH_MSGH_BITS_OTHER(bits) ((bits) & ~MACH_MSGH_BITS_PORTS_MASK)

// Dispositions (what the sender does with its right) and received right types.
#define MACH_MSG_TYPE_MOVE_RECEIVE 16
#define MACH_MSG_TYPE_MOVE_SEND 17
#define MACH_MSG_TYPE_MOVE_SEND_ONCE 18
#define MACH_MSG_TYPE_COPY_SEND 19
#define MACH_MSG_TYPE_MAKE_SEND 20
#define MACH_MSG_TYPE_MAKE_SEND_ONCE 21
#define MACH_MSG_TYPE_COPY_RECEIVE 22
#define MACH_MSG_TYPE_DISPOSE_RECEIVE 24
#define MACH_MSG_TYPE_DISPOSE_SEND 25
#define MACH_MSG_TYPE_DISPOSE_SEND_ONCE 26
#define MACH_MSG_TYPE_PORT_NAME 15
#define MACH_MSG_TYPE_PORT_RECEIVE MACH_MSG_TYPE_MOVE_RECEIVE
#define MACH_MSG_TYPE_PORT_SEND MACH_MSG_TYPE_MOVE_SEND
#define MACH_MSG_TYPE_PORT_SEND_ONCE MACH_MSG_TYPE_MOVE_SEND_ONCE

// Descriptor types and out-of-line copy options.
#define MACH_MSG_PORT_DESCRIPTOR 0
#define MACH_MSG_OOL_DESCRIPTOR 1
#define MACH_MSG_OOL_PORTS_DESCRIPTOR 2
#define MACH_MSG_OOL_VOLATILE_DESCRIPTOR 3
#define MACH_MSG_PHYSICAL_COPY 0
#define MACH_MSG_VIRTUAL_COPY 1
#define MACH_MSG_ALLOCATE 2
#define MACH_MSG_OVERWRITE 3

#pragma pack(push, 4)

struct mach_msg_header_t {
    mach_msg_bits_t msgh_bits;
    mach_msg_size_t msgh_size;
    mach_port_t msgh_remote_port;
    mach_port_t msgh_local_port;
    mach_port_name_t msgh_voucher_port;
    mach_msg_id_t msgh_id;
};
#define msgh_reserved msgh_voucher_port

struct mach_msg_body_t {
    mach_msg_size_t msgh_descriptor_count;
};

struct mach_msg_type_descriptor_t {
    natural_t pad1;
    mach_msg_size_t pad2;
    unsigned int pad3 : 24;
    mach_msg_descriptor_type_t type : 8;
};

struct mach_msg_port_descriptor_t {
    mach_port_t name;
    mach_msg_size_t pad1;
    unsigned int pad2 : 16;
    mach_msg_type_name_t disposition : 8;
    mach_msg_descriptor_type_t type : 8;
};

struct mach_msg_ool_descriptor_t {
    void* address;
    unsigned int deallocate : 8;
    mach_msg_copy_options_t copy : 8;
    unsigned int pad1 : 8;
    mach_msg_descriptor_type_t type : 8;
    mach_msg_size_t size;
};

struct mach_msg_trailer_t {
    mach_msg_trailer_type_t msgh_trailer_type;
    mach_msg_trailer_size_t msgh_trailer_size;
};

struct mach_msg_base_t {
    mach_msg_header_t header;
    mach_msg_body_t body;
};

#pragma pack(pop)

static_assert(sizeof(mach_msg_header_t) == 24, "message header layout");
static_assert(sizeof(mach_msg_port_descriptor_t) == 12, "port descriptor layout");
static_assert(sizeof(mach_msg_ool_descriptor_t) == 16, "out-of-line descriptor layout");
static_assert(sizeof(mach_msg_type_descriptor_t) == 12, "descriptor type layout");
static_assert(sizeof(mach_msg_trailer_t) == 8, "trailer layout");

#define MACH_MSG_TRAILER_FORMAT_0 0
#define MACH_MSG_TRAILER_MINIMUM_SIZE ((mach_msg_size_t)sizeof(mach_msg_trailer_t))
// Every received message is followed by at least this many trailer bytes (more when a larger trailer is
// asked for), which the receive size must allow for.
#define MAX_TRAILER_SIZE MACH_MSG_TRAILER_MINIMUM_SIZE

// The audit trailer, asked for with MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT). Here the sender is
// known by the connection its message came over: val[5] of the audit token is the process that opened a
// bootstrap connection, 0 for every other connection (a right that may have changed hands).
typedef unsigned int mach_port_seqno_t;
struct security_token_t {
    unsigned int val[2];  // uid, gid
};
struct audit_token_t {
    unsigned int val[8];  // audit user, euid, egid, ruid, rgid, pid, session, pid version
};
struct mach_msg_audit_trailer_t {
    mach_msg_trailer_type_t msgh_trailer_type;
    mach_msg_trailer_size_t msgh_trailer_size;
    mach_port_seqno_t msgh_seqno;
    security_token_t msgh_sender;
    audit_token_t msgh_audit;
};
static_assert(sizeof(mach_msg_audit_trailer_t) == 52, "audit trailer layout");

// Options.
#define MACH_MSG_OPTION_NONE 0x00000000
#define MACH_SEND_MSG 0x00000001
#define MACH_RCV_MSG 0x00000002
#define MACH_RCV_LARGE 0x00000004
#define MACH_SEND_TIMEOUT 0x00000010
#define MACH_SEND_INTERRUPT 0x00000040
#define MACH_RCV_TIMEOUT 0x00000100
#define MACH_RCV_INTERRUPT 0x00000400
#define MACH_RCV_TRAILER_NULL 0
#define MACH_RCV_TRAILER_SEQNO 1
#define MACH_RCV_TRAILER_SENDER 2
#define MACH_RCV_TRAILER_AUDIT 3
#define MACH_RCV_TRAILER_ELEMENTS(x) (((x) & 0xf) << 24)
#define MACH_RCV_TRAILER_MASK (0xf << 24)
#define GET_RCV_ELEMENTS(y) (((y) >> 24) & 0xf)

// Return codes.
#define MACH_MSG_SUCCESS 0x00000000
#define MACH_SEND_IN_PROGRESS 0x10000001
#define MACH_SEND_INVALID_DATA 0x10000002
#define MACH_SEND_INVALID_DEST 0x10000003
#define MACH_SEND_TIMED_OUT 0x10000004
#define MACH_SEND_INTERRUPTED 0x10000007
#define MACH_SEND_MSG_TOO_SMALL 0x10000008
#define MACH_SEND_INVALID_REPLY 0x10000009
#define MACH_SEND_INVALID_RIGHT 0x1000000a
#define MACH_SEND_INVALID_NOTIFY 0x1000000b
#define MACH_SEND_INVALID_MEMORY 0x1000000c
#define MACH_SEND_NO_BUFFER 0x1000000d
#define MACH_SEND_TOO_LARGE 0x1000000e
#define MACH_SEND_INVALID_TYPE 0x1000000f
#define MACH_SEND_INVALID_HEADER 0x10000010
#define MACH_RCV_IN_PROGRESS 0x10004001
#define MACH_RCV_INVALID_NAME 0x10004002
#define MACH_RCV_TIMED_OUT 0x10004003
#define MACH_RCV_TOO_LARGE 0x10004004
#define MACH_RCV_INTERRUPTED 0x10004005
#define MACH_RCV_PORT_CHANGED 0x10004006
#define MACH_RCV_INVALID_NOTIFY 0x10004007
#define MACH_RCV_INVALID_DATA 0x10004008
#define MACH_RCV_PORT_DIED 0x10004009
#define MACH_RCV_IN_SET 0x1000400a
#define MACH_RCV_HEADER_ERROR 0x1000400b
#define MACH_RCV_BODY_ERROR 0x1000400c

// Largest message body that travels inline; larger ones must use out-of-line memory.
#define MACH_MSG_SIZE_MAX_INLINE ((mach_msg_size_t)(64 * 1024))

// Sends, receives, or both in one call. With MACH_RCV_MSG the received message is written to msg; its
// header names the port (or set member) it arrived on in msgh_local_port and the reply right in
// msgh_remote_port. A receive buffer too small for the message and its trailer gives MACH_RCV_TOO_LARGE
// (the message is destroyed, or kept queued with MACH_RCV_LARGE, msgh_size then holding the size needed).
mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t send_size,
                           mach_msg_size_t rcv_size, mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t notify);
// Releases everything a received message carries: its reply right, the rights of its port descriptors
// and the memory of its out-of-line descriptors. The names and addresses in the message are cleared.
void mach_msg_destroy(mach_msg_header_t* msg);
