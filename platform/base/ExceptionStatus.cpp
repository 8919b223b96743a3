#include <ExceptionStatus.h>

#include <atomic>

namespace {

std::atomic<ExceptionStatusHook> sHook{nullptr};

}   // namespace

ExceptionStatusHook SetExceptionStatusHook(ExceptionStatusHook hook)
{
    return sHook.exchange(hook);
}

OSStatus CurrentExceptionStatus() noexcept
{
    const ExceptionStatusHook hook = sHook.load();
    if (!hook)
        return -1;
    try {
        return hook();
    } catch (...) {
        return -1;   // a hook that lets the exception out has no status for it
    }
}
