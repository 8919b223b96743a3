/*
 * Lets Clang's thread-safety analysis check at compile time which lock guards a field and which
 * locks a function takes, needs or must not hold; the attributes generate no code.
 */
#pragma once
// Clang thread-safety attributes; empty under other compilers.

#if defined(__clang__)
#define LX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LX_THREAD_ATTRIBUTE(x)
#endif

#define LX_CAPABILITY(x) LX_THREAD_ATTRIBUTE(capability(x))
#define LX_SCOPED_CAPABILITY LX_THREAD_ATTRIBUTE(scoped_lockable)
#define LX_GUARDED_BY(x) LX_THREAD_ATTRIBUTE(guarded_by(x))
// Guards the data the pointer points to; LX_GUARDED_BY covers the pointer itself.
#define LX_PT_GUARDED_BY(x) LX_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define LX_ACQUIRED_BEFORE(...) LX_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define LX_ACQUIRED_AFTER(...) LX_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define LX_REQUIRES(...) LX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define LX_ACQUIRE(...) LX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define LX_RELEASE(...) LX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define LX_TRY_ACQUIRE(...) LX_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define LX_EXCLUDES(...) LX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// Exempts one function's body from the checks.
#define LX_NO_THREAD_SAFETY_ANALYSIS LX_THREAD_ATTRIBUTE(no_thread_safety_analysis)
