/*
 * Thin wrappers over the system's atomics, pthread and Mach calls, together with a process
 * identifier built once on first use. Thread priorities take one of two paths: real-time threads
 * use their scheduler priority directly, while other threads go through a virtual scale converted
 * to and from nice values. Failures come back as results, such as an error code, false or a null
 * thread.
 */
#include "LXAtomic.h"
#include "MxUID.h"

#include <DarwinPthread.h>
#include <libkern/OSAtomic.h>
#include <mach/thread_info.h>

#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

int32_t LXAtomicAdd(int32_t amount, volatile int32_t* value) { return OSAtomicAdd32Barrier(amount, value); }

bool LXAtomicCompareAndSwap(int32_t oldValue, int32_t newValue, volatile int32_t* value)
{
    return OSAtomicCompareAndSwap32Barrier(oldValue, newValue, value);
}

bool LXAtomicCompareAndSwapPtr(void* oldValue, void* newValue, void* volatile* value)
{
    return OSAtomicCompareAndSwapPtrBarrier(oldValue, newValue, value);
}

void LXAtomicStore(int32_t value, volatile int32_t* address)
{
    // Atomic so that readers using compare-and-swap on the same word see a whole value.
    __atomic_store_n(address, value, __ATOMIC_RELAXED);
}

int LXGetProcessID() { return int(getpid()); }

uint64_t LXCurrentThreadID() { return uint64_t(pthread_self()); }

namespace {

MxUID MakeProcessUID(const void* storage)
{
    MxUID u{};
    // Time and random() vary word 0, the storage address and entropy word 2, and the process id
    // word 3.
    u.words[0] = uint32_t(uint64_t(int64_t(LXCurrentTime()))) ^ uint32_t(random());
    u.words[1] = 0x7F000001;
    // Static data sits at the same address in every process of a non-PIE program, so the storage address
    // alone would not tell simultaneously started processes apart: mix in bytes of the entropy source.
    uint32_t entropy = 0;
    // If no entropy can be read, the address of this stack variable stands in for it, so building
    // the identifier cannot fail.
    if (getentropy(&entropy, sizeof entropy) != 0)
        entropy = uint32_t(reinterpret_cast<uintptr_t>(&entropy));
    u.words[2] = uint32_t(reinterpret_cast<uintptr_t>(storage)) ^ entropy;
    u.words[3] = uint32_t(getpid());
    return u;
}

}   // namespace

const MxUID& MxMakeProcessUID()
{
    // Passing the object's own address into its initialiser works because MakeProcessUID uses just
    // the address, not the contents. Initialisation of a local static runs once even with
    // concurrent first callers, so later calls return the same identifier.
    static const MxUID uid = MakeProcessUID(&uid);
    return uid;
}

int LXCreateThreadKey(pthread_key_t* key) { return pthread_key_create(key, nullptr); }
int LXDeleteThreadKey(pthread_key_t key) { return pthread_key_delete(key); }
void* LXGetThreadSpecific(pthread_key_t key) { return pthread_getspecific(key); }
int LXSetThreadSpecific(pthread_key_t key, const void* value) { return pthread_setspecific(key, value); }

namespace {

bool IsRealTime(int policy) { return policy == SCHED_RR || policy == SCHED_FIFO; }

// Virtual priority 31 is nice 0, priority 1 is nice 19.
int NiceFromVirtual(int priority)
{
    if (priority > kLXNormalPriorityMaximum)
        priority = kLXNormalPriorityMaximum;
    if (priority < 1)
        priority = 1;
    // Adding 15 rounds to the nearest nice value: 31 gives 15/30 = 0, 16 gives 300/30 = 10 and 1
    // gives 585/30 = 19.
    return ((kLXNormalPriorityMaximum - priority) * 19 + 15) / 30;
}

int VirtualFromNice(int nice)
{
    if (nice < 0)
        nice = 0;
    if (nice > 19)
        nice = 19;
    // Thirty-one priorities share twenty nice values, so a round trip may shift: 16 maps to nice
    // 10, which reads back as 31 - 309/19 = 15. The ends 31 and 1 survive exactly.
    return kLXNormalPriorityMaximum - (nice * 30 + 9) / 19;
}

}   // namespace

int LXGetThreadPriority(pthread_t thread, int* priority)
{
    int policy = 0;
    struct sched_param param {};
    if (int rc = pthread_getschedparam(thread, &policy, &param))
        return rc;
    if (IsRealTime(policy)) {
        *priority = param.sched_priority;
        return 0;
    }
    const mach_port_t tid = pthread_mach_thread_np(thread);
    if (tid == MACH_PORT_NULL)
        return ESRCH;
    // A return of -1 from getpriority can be a real nice value, so errno is cleared first and
    // tells the two cases apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(tid));
    if (nice == -1 && errno != 0)
        return errno;
    *priority = VirtualFromNice(nice);
    return 0;
}

int LXSetThreadPriority(pthread_t thread, int priority)
{
    int policy = 0;
    struct sched_param param {};
    if (int rc = pthread_getschedparam(thread, &policy, &param))
        return rc;
    if (IsRealTime(policy)) {
        // Passed on without clamping; a value outside the policy's range comes back as the error
        // of pthread_setschedparam.
        param.sched_priority = priority;
        return pthread_setschedparam(thread, policy, &param);
    }
    const mach_port_t tid = pthread_mach_thread_np(thread);
    if (tid == MACH_PORT_NULL)
        return ESRCH;
    return setpriority(PRIO_PROCESS, id_t(tid), NiceFromVirtual(priority)) == 0 ? 0 : errno;
}

pthread_t LXCreateThread(void* (*entry)(void*), void* argument)
{
    pthread_t thread{};
    return pthread_create(&thread, nullptr, entry, argument) == 0 ? thread : pthread_t();
}

bool LXJoinThread(pthread_t thread) { return pthread_join(thread, nullptr) == 0; }
int LXCancelThread(pthread_t thread) { return pthread_cancel(thread); }
void LXExitThread(void* result) { pthread_exit(result); }

bool LXGetThreadCPUTimes(pthread_t thread, LXTime& user, LXTime& system)
{
    // Cleared before anything can fail, so a false return leaves both times at 0.
    user = 0;
    system = 0;
    thread_basic_info info{};
    mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
    const mach_port_t port = pthread_mach_thread_np(thread);
    if (port == MACH_PORT_NULL ||
        thread_info(port, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count) != KERN_SUCCESS)
        return false;
    // Widening to 64 bits before multiplying avoids overflow. The result is in nanoseconds: 2 s
    // and 5 us give 2000005 us, then 2000005000.
    user = (int64_t(info.user_time.seconds) * 1000000 + info.user_time.microseconds) * 1000;
    system = (int64_t(info.system_time.seconds) * 1000000 + info.system_time.microseconds) * 1000;
    return true;
}
