/*
 * Checks how StatusOfCall turns a call's result or exception into a status with no hook, with a
 * hook that recognises one exception type, and with a hook that throws an exception of its own.
 * The hook in place beforehand is put back at the end.
 */
#include <ExceptionStatus.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

struct CodedError {
    OSStatus code;
};

OSStatus CodedHook()
{
    // The bare throw rethrows the exception being handled, so this hook works only when called
    // from inside a catch handler. Types other than CodedError pass on out of it.
    try {
        throw;
    } catch (const CodedError& e) {
        return e.code;
    }
}

OSStatus ThrowingHook()
{
    throw std::runtime_error("hook failed");
}

TEST(ExceptionStatusTest, ExceptionsBecomeStatuses)
{
    const ExceptionStatusHook saved = SetExceptionStatusHook(nullptr);
    EXPECT_EQ(StatusOfCall([] { return OSStatus(7); }), 7);
    EXPECT_EQ(StatusOfCall([]() -> OSStatus { throw CodedError{-43}; }), -1);   // no hook: no status known

    SetExceptionStatusHook(CodedHook);
    EXPECT_EQ(StatusOfCall([]() -> OSStatus { throw CodedError{-43}; }), -43);
    EXPECT_EQ(StatusOfCall([]() -> OSStatus { throw std::bad_alloc(); }), -1);   // the hook rethrows: -1
    EXPECT_EQ(StatusOfCall([]() -> OSErr { throw 5; }), -1);

    SetExceptionStatusHook(ThrowingHook);
    EXPECT_EQ(StatusOfCall([]() -> OSStatus { throw CodedError{-43}; }), -1);
    SetExceptionStatusHook(saved);
}

}  // namespace
