#pragma once
// Port notifications. The no-senders notification arrives on the port named in the request, as a
// message with id MACH_NOTIFY_NO_SENDERS carrying the port's make-send count.

#include <mach/message.h>
#include <mach/port.h>

#define MACH_NOTIFY_FIRST 0100
#define MACH_NOTIFY_PORT_DELETED (MACH_NOTIFY_FIRST + 001)
#define MACH_NOTIFY_PORT_DESTROYED (MACH_NOTIFY_FIRST + 005)
#define MACH_NOTIFY_NO_SENDERS (MACH_NOTIFY_FIRST + 006)
#define MACH_NOTIFY_SEND_ONCE (MACH_NOTIFY_FIRST + 007)
#define MACH_NOTIFY_DEAD_NAME (MACH_NOTIFY_FIRST + 010)
#define MACH_NOTIFY_LAST (MACH_NOTIFY_FIRST + 015)

static_assert(MACH_NOTIFY_NO_SENDERS == 70, "no-senders notification id");

#pragma pack(push, 4)
// Data representation record that precedes the arguments of kernel-generated messages.
struct NDR_record_t {
    unsigned char mig_vers;
    unsigned char if_vers;
    unsigned char reserved1;
    unsigned char mig_encoding;
    unsigned char int_rep;
    unsigned char char_rep;
    unsigned char float_rep;
    unsigned char reserved2;
};

struct mach_no_senders_notification_t {
    mach_msg_header_t not_header;
    NDR_record_t NDR;
    mach_port_mscount_t not_count;
    mach_msg_trailer_t trailer;
};
#pragma pack(pop)

static_assert(sizeof(mach_no_senders_notification_t) == 44, "no-senders notification layout");
