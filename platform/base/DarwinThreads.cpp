// Darwin thread extensions on POSIX threads and Linux.

#include <DarwinPthread.h>
#include <libkern/OSAtomic.h>
#include <mach/thread_info.h>
#include <mach/thread_policy.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// ---- Targetable condition waits ----
//
// Each waiting thread sleeps on a private condition of its own; the pthread_cond_t the caller names is only
// the key of the queue of its waiters. That lets a signal pick one waiter in particular.

struct Waiter {
    // Refreshed by CurrentWaiter at each wait; FindWaiter compares it when a signal names a
    // thread.
    pthread_t thread{};
    // Guards signalled while the waiter is queued; the queue links belong to RegistryLock. Where
    // both are held, RegistryLock is taken first.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    // Tells a real wake from a spurious one: the sleep ends on this flag or on the deadline.
    bool signalled = false;
    pthread_cond_t* queue = nullptr;   // the condition waited on, null when not queued
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
};

// Waiters hang in a fixed table of buckets chosen by the condition's address, oldest first, so a wait
// allocates nothing; a bucket may hold the waiters of several conditions.
struct WaitQueue {
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
};

constexpr size_t kBuckets = 257;

// One lock for all buckets and all queue links, whatever the condition.
std::mutex& RegistryLock()
{
    static std::mutex* lock = new std::mutex;   // never destroyed: threads may wait during exit
    return *lock;
}

// The shift drops the low four address bits: 0x1000 gives 256 and 0x1010 gives 257 % 257 = 0.
// Conditions that collide share a queue, which is why FindWaiter compares the condition as well.
WaitQueue& Bucket(const pthread_cond_t* cond)
{
    static WaitQueue* buckets = new WaitQueue[kBuckets];
    return buckets[(reinterpret_cast<uintptr_t>(cond) >> 4) % kBuckets];
}

// One node per thread is enough, since a thread sleeps in one wait at a time and WaitOn returns
// with the node off its queue.
Waiter& CurrentWaiter()
{
    thread_local Waiter waiter;
    waiter.thread = pthread_self();
    return waiter;
}

// Requires RegistryLock.
void Enqueue(pthread_cond_t* cond, Waiter& w)
{
    // The node must not be queued already, as its old links are overwritten. Joining at the tail
    // keeps the queue oldest first.
    WaitQueue& q = Bucket(cond);
    w.queue = cond;
    w.next = nullptr;
    w.prev = q.tail;
    if (q.tail)
        q.tail->next = &w;
    else
        q.head = &w;
    q.tail = &w;
}

// Requires RegistryLock; w must be queued.
void Dequeue(Waiter& w)
{
    // The bucket is found through w.queue, so this has to come before that field is cleared.
    WaitQueue& q = Bucket(w.queue);
    if (w.prev)
        w.prev->next = w.next;
    else
        q.head = w.next;
    if (w.next)
        w.next->prev = w.prev;
    else
        q.tail = w.prev;
    w.queue = nullptr;
    w.next = w.prev = nullptr;
}

// Requires RegistryLock: the oldest waiter on cond that thread (if given) names, or null.
Waiter* FindWaiter(pthread_cond_t* cond, const pthread_t* thread)
{
    // Walking from the head meets the oldest waiter first.
    for (Waiter* w = Bucket(cond).head; w; w = w->next)
        if (w->queue == cond && (!thread || pthread_equal(w->thread, *thread)))
            return w;
    return nullptr;
}

// Requires RegistryLock; dequeues w and wakes it.
void Wake(Waiter& w)
{
    // Off the queue before the flag is set: once the waiter sees the flag it may return and reuse
    // this node for another wait. It also means no second signal can pick the same waiter.
    Dequeue(w);
    pthread_mutex_lock(&w.lock);
    w.signalled = true;
    // Signalled with the lock held, so the waiter cannot see the flag, return and end its thread,
    // and the node with it, before this call is done.
    pthread_cond_signal(&w.wake);
    pthread_mutex_unlock(&w.lock);
}

// Returns 0 or ETIMEDOUT and holds the caller's mutex again either way. A null deadline waits
// without limit.
int WaitOn(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline)
{
    Waiter& w = CurrentWaiter();
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        // The node is reused and the last wait may have left the flag set. No signaller can reach
        // it until Enqueue.
        w.signalled = false;
        Enqueue(cond, w);
    }
    // Queued before the caller's mutex is released, so a signaller that holds the mutex cannot miss us.
    pthread_mutex_unlock(mutex);
    int result = 0;
    // A signal sent since the caller's mutex was released has already set the flag; the loop is
    // then skipped and nothing is lost.
    pthread_mutex_lock(&w.lock);
    while (!w.signalled) {
        // The deadline is an absolute time on the realtime clock, the default for a statically
        // initialised condition.
        int rc = deadline ? pthread_cond_timedwait(&w.wake, &w.lock, deadline) : pthread_cond_wait(&w.wake, &w.lock);
        if (rc == ETIMEDOUT) {
            result = ETIMEDOUT;
            break;
        }
    }
    // Must be released before RegistryLock is taken below: Wake locks in the opposite order, and
    // holding both here could deadlock.
    pthread_mutex_unlock(&w.lock);
    if (result == ETIMEDOUT) {
        std::lock_guard<std::mutex> guard(RegistryLock());
        // Still queued means no signaller chose this waiter, so it leaves by itself; a node left
        // behind would later absorb a signal meant for another thread.
        if (w.queue)
            Dequeue(w);
        else
            result = 0;   // a signal arrived while the timeout was being taken: it counts
    }
    // Retaken with no internal lock held, because a signaller may own this mutex while it waits
    // for RegistryLock.
    pthread_mutex_lock(mutex);
    return result;
}

// ---- Thread ports ----

std::mutex& PortLock()
{
    // Never destroyed, since ~PortRegistration takes it when a thread ends.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Maps a pthread_t to its kernel thread id. Each thread enters itself, because gettid answers only
// for the caller.
std::unordered_map<pthread_t, pid_t>& Ports()
{
    static auto* ports = new std::unordered_map<pthread_t, pid_t>;
    return *ports;
}

pid_t CurrentTid() { return pid_t(syscall(SYS_gettid)); }

// Ties a thread's entry in Ports to the thread's life: made on demand by Register, removed by the
// destructor of the thread_local instance.
struct PortRegistration {
    pthread_t self{};
    bool registered = false;
    void Register()
    {
        // Read without the lock, as the instance belongs to the calling thread alone.
        if (registered)
            return;
        self = pthread_self();
        std::lock_guard<std::mutex> guard(PortLock());
        Ports()[self] = CurrentTid();
        registered = true;
    }
    // The entry must go when the thread ends: a pthread_t value can be reused, and a new thread
    // would then be found under the dead one's id.
    ~PortRegistration()
    {
        if (!registered)
            return;
        std::lock_guard<std::mutex> guard(PortLock());
        Ports().erase(self);
    }
};

PortRegistration& CurrentRegistration()
{
    thread_local PortRegistration registration;
    return registration;
}

// On success low is the lowest address of the stack, not its starting point.
bool StackBounds(pthread_t thread, char*& low, size_t& size)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(thread, &attr) != 0)
        return false;
    void* addr = nullptr;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    // Destroyed before rc is looked at, so the attribute's storage is released on failure too.
    pthread_attr_destroy(&attr);
    low = static_cast<char*>(addr);
    return rc == 0;
}

}   // namespace

int DarwinCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex) { return WaitOn(cond, mutex, nullptr); }

int DarwinCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline)
{
    // WaitOn would read a null deadline as a wait without limit.
    if (!deadline)
        return EINVAL;
    return WaitOn(cond, mutex, deadline);
}

// With nobody waiting the signal is dropped, not remembered, and the result is still 0.
int DarwinCondSignal(pthread_cond_t* cond)
{
    std::lock_guard<std::mutex> guard(RegistryLock());
    if (Waiter* w = FindWaiter(cond, nullptr))
        Wake(*w);
    return 0;
}

int DarwinCondBroadcast(pthread_cond_t* cond)
{
    std::lock_guard<std::mutex> guard(RegistryLock());
    // Ends because each Wake takes one waiter off the queue while the held lock keeps new ones
    // out.
    while (Waiter* w = FindWaiter(cond, nullptr))
        Wake(*w);
    return 0;
}

// Wakes the named thread even if others have waited longer; ESRCH means it is not waiting on this
// condition.
int pthread_cond_signal_thread_np(pthread_cond_t* cond, pthread_t thread)
{
    std::lock_guard<std::mutex> guard(RegistryLock());
    Waiter* w = FindWaiter(cond, &thread);
    if (!w)
        return ESRCH;
    Wake(*w);
    return 0;
}

void* pthread_get_stackaddr_np(pthread_t thread)
{
    char* low = nullptr;
    size_t size = 0;
    if (!StackBounds(thread, low, size))
        return nullptr;
    // Darwin reports the high end, where a downward-growing stack starts: low 0x70000000 with size
    // 0x800000 gives 0x70800000.
    return low + size;
}

size_t pthread_get_stacksize_np(pthread_t thread)
{
    char* low = nullptr;
    size_t size = 0;
    return StackBounds(thread, low, size) ? size : 0;
}

// On Linux the main thread's id equals the process id.
int pthread_main_np(void) { return CurrentTid() == getpid() ? 1 : 0; }

// Lets other threads look up the caller's port; repeated calls do nothing.
void DarwinRegisterCurrentThread(void) { CurrentRegistration().Register(); }

mach_port_t mach_thread_self(void)
{
    DarwinRegisterCurrentThread();
    return mach_port_t(CurrentTid());
}

// The caller is registered on the spot, but another thread is found only if it registered earlier
// and has not ended; otherwise the result is MACH_PORT_NULL.
mach_port_t pthread_mach_thread_np(pthread_t thread)
{
    if (pthread_equal(thread, pthread_self()))
        return mach_thread_self();
    std::lock_guard<std::mutex> guard(PortLock());
    auto it = Ports().find(thread);
    return it == Ports().end() ? MACH_PORT_NULL : mach_port_t(it->second);
}

// ---- Atomics ----

int32_t OSAtomicAdd32Barrier(int32_t amount, volatile int32_t* value)
{
    // Returns the new value, not the old: adding 3 to 5 gives 8.
    return __atomic_add_fetch(value, amount, __ATOMIC_SEQ_CST);
}

int32_t OSAtomicAdd32(int32_t amount, volatile int32_t* value)
{
    // Atomic, but orders no other memory access; use the Barrier form to publish data.
    return __atomic_add_fetch(value, amount, __ATOMIC_RELAXED);
}

int64_t OSAtomicAdd64Barrier(int64_t amount, volatile int64_t* value)
{
    return __atomic_add_fetch(value, amount, __ATOMIC_SEQ_CST);
}

bool OSAtomicCompareAndSwap32Barrier(int32_t oldValue, int32_t newValue, volatile int32_t* value)
{
    // The strong form, so false means the value really differed. The value found is stored in the
    // local oldValue and is lost to the caller.
    return __atomic_compare_exchange_n(value, &oldValue, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool OSAtomicCompareAndSwap64Barrier(int64_t oldValue, int64_t newValue, volatile int64_t* value)
{
    return __atomic_compare_exchange_n(value, &oldValue, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool OSAtomicCompareAndSwapPtrBarrier(void* oldValue, void* newValue, void* volatile* value)
{
    return __atomic_compare_exchange_n(value, &oldValue, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void OSMemoryBarrier(void)
{
    // A full-barrier read-modify-write: same ordering as a fence, and visible to the thread sanitizer.
    static int32_t word = 0;
    __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
}

// ---- Thread information and policy ----

namespace {

// Gives CPU time in microseconds: from getrusage for the calling thread, else from procfs, which
// counts in whole clock ticks.
bool ReadTaskTimes(pid_t tid, int64_t& userMicros, int64_t& systemMicros)
{
    if (tid == CurrentTid()) {
        struct rusage usage {};
        if (getrusage(RUSAGE_THREAD, &usage) != 0)
            return false;
        userMicros = int64_t(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec;
        systemMicros = int64_t(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec;
        return true;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    FILE* f = std::fopen(path, "r");
    if (!f)
        return false;
    char buffer[1024];
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = 0;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const char* p = std::strrchr(buffer, ')');
    if (!p)
        return false;
    unsigned long long utime = 0, stime = 0;
    // Starred fields are skipped, so a full match counts three conversions.
    char state = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &utime, &stime) != 3)
        return false;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        ticks = 100;
    // Multiplied before dividing to keep fractions of a second: 250 ticks at 100 per second give
    // 2500000.
    userMicros = int64_t(utime) * 1000000 / ticks;
    systemMicros = int64_t(stime) * 1000000 / ticks;
    return true;
}

}   // namespace

kern_return_t thread_info(thread_act_t thread, thread_flavor_t flavor, thread_info_t info,
                          mach_msg_type_number_t* count)
{
    if (flavor != THREAD_BASIC_INFO || !info || !count)
        return KERN_INVALID_ARGUMENT;
    // On entry count is the room the caller has; on success it becomes the amount filled.
    if (*count < THREAD_BASIC_INFO_COUNT)
        return KERN_INVALID_ARGUMENT;
    if (thread == MACH_PORT_NULL)
        return KERN_INVALID_ARGUMENT;
    int64_t user = 0, system = 0;
    if (!ReadTaskTimes(pid_t(thread), user, system))
        return KERN_INVALID_ARGUMENT;
    thread_basic_info record{};
    // 2500000 microseconds split into 2 seconds and 500000 microseconds.
    record.user_time = {integer_t(user / 1000000), integer_t(user % 1000000)};
    record.system_time = {integer_t(system / 1000000), integer_t(system % 1000000)};
    record.run_state = TH_STATE_RUNNING;
    std::memcpy(info, &record, sizeof record);
    *count = THREAD_BASIC_INFO_COUNT;
    return KERN_SUCCESS;
}

// The port is used directly as a Linux thread id. Each flavor becomes a scheduling class or a nice
// value, and a refusal by the kernel, such as for lack of privilege, comes back as KERN_FAILURE.
kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t info,
                                mach_msg_type_number_t count)
{
    if (thread == MACH_PORT_NULL || !info)
        return KERN_INVALID_ARGUMENT;
    const pid_t tid = pid_t(thread);
    struct sched_param param {};
    switch (flavor) {
    case THREAD_EXTENDED_POLICY: {
        if (count < THREAD_EXTENDED_POLICY_COUNT)
            return KERN_INVALID_ARGUMENT;
        const auto* policy = reinterpret_cast<const thread_extended_policy*>(info);
        if (policy->timeshare) {
            // Linux accepts no priority but 0 for SCHED_OTHER.
            param.sched_priority = 0;
            return sched_setscheduler(tid, SCHED_OTHER, &param) == 0 ? KERN_SUCCESS : KERN_FAILURE;
        }
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        return sched_setscheduler(tid, SCHED_FIFO, &param) == 0 ? KERN_SUCCESS : KERN_FAILURE;
    }
    case THREAD_TIME_CONSTRAINT_POLICY: {
        if (count < THREAD_TIME_CONSTRAINT_POLICY_COUNT)
            return KERN_INVALID_ARGUMENT;
        const auto* policy = reinterpret_cast<const thread_time_constraint_policy*>(info);
        // The times are only checked; the scheduler receives none of them.
        if (policy->computation > policy->constraint || policy->period == 0)
            return KERN_INVALID_ARGUMENT;
        // Middle of the range: Linux's 1 to 99 gives 50.
        param.sched_priority = (sched_get_priority_min(SCHED_RR) + sched_get_priority_max(SCHED_RR)) / 2;
        return sched_setscheduler(tid, SCHED_RR, &param) == 0 ? KERN_SUCCESS : KERN_FAILURE;
    }
    case THREAD_PRECEDENCE_POLICY: {
        if (count < THREAD_PRECEDENCE_POLICY_COUNT)
            return KERN_INVALID_ARGUMENT;
        const auto* policy = reinterpret_cast<const thread_precedence_policy*>(info);
        // Importance rises with the value; nice falls. Keep within the nice range.
        int nice = -policy->importance;
        // Importance 5 becomes nice -5; 63 is held at -20 and -30 at 19.
        nice = nice < -20 ? -20 : nice > 19 ? 19 : nice;
        return setpriority(PRIO_PROCESS, id_t(tid), nice) == 0 ? KERN_SUCCESS : KERN_FAILURE;
    }
    default:
        return KERN_INVALID_ARGUMENT;
    }
}

kern_return_t thread_policy_get(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t info,
                                mach_msg_type_number_t* count, boolean_t* getDefault)
{
    if (thread == MACH_PORT_NULL || !info || !count)
        return KERN_INVALID_ARGUMENT;
    const pid_t tid = pid_t(thread);
    if (flavor == THREAD_EXTENDED_POLICY && *count >= THREAD_EXTENDED_POLICY_COUNT) {
        int policy = sched_getscheduler(tid);
        if (policy < 0)
            return KERN_FAILURE;
        // Batch threads count as timeshared; FIFO and round-robin ones do not.
        reinterpret_cast<thread_extended_policy*>(info)->timeshare = (policy == SCHED_OTHER || policy == SCHED_BATCH);
        *count = THREAD_EXTENDED_POLICY_COUNT;
        if (getDefault)
            *getDefault = 0;
        return KERN_SUCCESS;
    }
    return KERN_INVALID_ARGUMENT;
}
