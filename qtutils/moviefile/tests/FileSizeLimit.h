#pragma once
// A full disk for tests: files may not grow past a limit while the body runs (SIGXFSZ ignored, so a write
// past it fails instead of ending the process).

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <sys/resource.h>

namespace moviefile_test {

/// The code of the LException the body ends with under the limit, or 0 when it ends normally.
template <class F> int CodeUnderFileSizeLimit(uint64_t limit, F body)
{
    struct rlimit old;
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    tight.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    int code = 0;
    try {
        body();
    } catch (const LException& e) {
        code = e.GetCode();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    return code;
}

}   // namespace moviefile_test
