#pragma once
// The status of an exception caught at an edge that must not let one through (component entries, layer
// calls that run a caller's procedure). The platform cannot name the system's exception class, so the
// system installs a hook at start-up that tells its status; any other exception is -1.

#include <MacTypes.h>

#include <utility>

// Called inside a catch block: rethrows the current exception and returns its status.
typedef OSStatus (*ExceptionStatusHook)();

/// Installs the hook (null: none); the previous hook is returned.
ExceptionStatusHook SetExceptionStatusHook(ExceptionStatusHook hook);
/// The status of the exception being handled: the hook's answer, or -1 without a hook (or when the hook
/// fails). Only to be called inside a catch block.
OSStatus CurrentExceptionStatus() noexcept;

/// Runs body and returns its result; an exception becomes its status instead.
template <class Body>
auto StatusOfCall(Body&& body) noexcept -> decltype(std::forward<Body>(body)())
{
    using Result = decltype(std::forward<Body>(body)());
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return Result(CurrentExceptionStatus());
    }
}
