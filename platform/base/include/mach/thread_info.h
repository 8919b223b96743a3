/*
 * Declares a query that fills a caller's record, seen as an array of integers, with one thread's
 * figures; flavor says which record is meant.
 */
#pragma once
// Thread information: the basic record carries the thread's user and system processor times.

#include <mach/mach_types.h>

struct time_value_t {
    integer_t seconds;
    integer_t microseconds;
};

typedef natural_t thread_flavor_t;
typedef integer_t* thread_info_t;

#define THREAD_BASIC_INFO 3

struct thread_basic_info {
    time_value_t user_time;
    time_value_t system_time;
    integer_t cpu_usage;
    integer_t policy;
    integer_t run_state;
    integer_t flags;
    integer_t suspend_count;
    integer_t sleep_time;
};
typedef thread_basic_info* thread_basic_info_t;
// Counted in 32-bit words, not bytes: two times of two words plus six integers make 10.
#define THREAD_BASIC_INFO_COUNT ((mach_msg_type_number_t)(sizeof(thread_basic_info) / sizeof(natural_t)))

#define TH_STATE_RUNNING 1
#define TH_STATE_STOPPED 2
#define TH_STATE_WAITING 3

kern_return_t thread_info(thread_act_t thread, thread_flavor_t flavor, thread_info_t info,
                          mach_msg_type_number_t* count);
