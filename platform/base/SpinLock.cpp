// The spin lock of <libkern/OSAtomic.h>: an exchange takes the word, a release store frees it.

#include <libkern/OSAtomic.h>

#include <sched.h>

namespace {

// Spins before the first yield: long enough for a holder on another core to finish a short section.
constexpr int kSpinsBeforeYield = 1000;

inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}   // namespace

bool OSSpinLockTry(volatile OSSpinLock* lock)
{
    return __atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) == 0;
}

void OSSpinLockLock(volatile OSSpinLock* lock)
{
    int spins = 0;
    while (!OSSpinLockTry(lock)) {
        // Wait on plain loads so that the word's cache line is not written by every try.
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) {
            if (++spins < kSpinsBeforeYield) {
                Pause();
            } else {
                sched_yield();
            }
        }
    }
}

void OSSpinLockUnlock(volatile OSSpinLock* lock)
{
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}
