#pragma once
// The Darwin extensions to POSIX threads that the runtime calls.
//
// A targeted wake (pthread_cond_signal_thread_np) needs to know who waits on a condition, which POSIX
// does not expose; so waits that may be targeted go through DarwinCondWait/DarwinCondTimedWait, and
// signals and broadcasts on such a condition go through DarwinCondSignal/DarwinCondBroadcast. The
// condition object itself is an ordinary pthread_cond_t that serves as the identity of the wait queue.

#include <mach/mach_types.h>
#include <pthread.h>
#include <time.h>

// Waits on cond, releasing mutex meanwhile (the caller holds it). Returns 0 when woken.
int DarwinCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex);
// As DarwinCondWait, until the absolute wall-clock time; ETIMEDOUT when it passes unsignalled.
int DarwinCondTimedWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
// Wakes the longest-waiting thread on cond; 0 also when nobody waits.
int DarwinCondSignal(pthread_cond_t* cond);
// Wakes every thread waiting on cond.
int DarwinCondBroadcast(pthread_cond_t* cond);
// Wakes that one thread if it waits on cond (0); ESRCH when it does not wait there.
int pthread_cond_signal_thread_np(pthread_cond_t* cond, pthread_t thread);

// Highest address of the thread's stack (stacks grow down from it).
void* pthread_get_stackaddr_np(pthread_t thread);
size_t pthread_get_stacksize_np(pthread_t thread);
// 1 on the process's initial thread, else 0.
int pthread_main_np(void);
// The thread's kernel port (its Linux thread id); MACH_PORT_NULL for a thread that never called into the
// platform layer and is not the caller.
mach_port_t pthread_mach_thread_np(pthread_t thread);
// Makes the calling thread known to pthread_mach_thread_np; thread starters call this first.
void DarwinRegisterCurrentThread(void);
// The caller's thread port (mach_thread_self).
mach_port_t mach_thread_self(void);
