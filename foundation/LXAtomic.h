#pragma once
// Atomic add and compare-and-swap with full barriers, and the identity of the process and its threads.

#include "foundation/LXTime.h"

#include <cstdint>
#include <pthread.h>

/// Adds amount; returns the new value.
int32_t LXAtomicAdd(int32_t amount, volatile int32_t* value);
/// True when *value held oldValue and now holds newValue.
bool LXAtomicCompareAndSwap(int32_t oldValue, int32_t newValue, volatile int32_t* value);
bool LXAtomicCompareAndSwapPtr(void* oldValue, void* newValue, void* volatile* value);
/// A 32-bit store for a word that is otherwise changed by compare-and-swap.
void LXAtomicStore(int32_t value, volatile int32_t* address);

int LXGetProcessID();
/// pthread_self zero-extended to 64 bits.
uint64_t LXCurrentThreadID();

// Thread-specific data (keys without destructor).
int LXCreateThreadKey(pthread_key_t* key);
int LXDeleteThreadKey(pthread_key_t key);
void* LXGetThreadSpecific(pthread_key_t key);
int LXSetThreadSpecific(pthread_key_t key, const void* value);

/// The thread's scheduling priority. For the real-time classes it is sched_priority; for the normal class
/// (whose only sched_priority is 0) a virtual range 1..kLXNormalPriorityMaximum mapped onto nice values.
/// Returns 0 or the POSIX error code.
int LXGetThreadPriority(pthread_t thread, int* priority);
/// Sets the priority in the thread's present class (see LXGetThreadPriority); 0 or the POSIX error.
int LXSetThreadPriority(pthread_t thread, int priority);
/// Top of the virtual priority range of the normal class: nice 0.
constexpr int kLXNormalPriorityMaximum = 31;

/// A joinable thread with default attributes; null when it cannot be created.
pthread_t LXCreateThread(void* (*entry)(void*), void* argument);
bool LXJoinThread(pthread_t thread);
int LXCancelThread(pthread_t thread);
/// Ends the calling thread. LX threads never use it: they return from their entry.
[[noreturn]] void LXExitThread(void* result);

/// The thread's user and system processor times; false (both 0) when they cannot be read.
bool LXGetThreadCPUTimes(pthread_t thread, LXTime& user, LXTime& system);
