#pragma once
// Atomic operations with full barriers.

#include <cstdint>

int32_t OSAtomicAdd32Barrier(int32_t amount, volatile int32_t* value);
int32_t OSAtomicAdd32(int32_t amount, volatile int32_t* value);
int64_t OSAtomicAdd64Barrier(int64_t amount, volatile int64_t* value);
bool OSAtomicCompareAndSwap32Barrier(int32_t oldValue, int32_t newValue, volatile int32_t* value);
bool OSAtomicCompareAndSwap64Barrier(int64_t oldValue, int64_t newValue, volatile int64_t* value);
bool OSAtomicCompareAndSwapPtrBarrier(void* oldValue, void* newValue, void* volatile* value);
void OSMemoryBarrier(void);

// A spin lock on one 32-bit word: 0 is unlocked (OS_SPINLOCK_INIT). A waiter spins with a pause instruction
// for a while and then yields the processor between tries.
typedef int32_t OSSpinLock;
#define OS_SPINLOCK_INIT 0

void OSSpinLockLock(volatile OSSpinLock* lock);
void OSSpinLockUnlock(volatile OSSpinLock* lock);
/// Takes the lock when it is free; false, without waiting, when it is held.
bool OSSpinLockTry(volatile OSSpinLock* lock);
