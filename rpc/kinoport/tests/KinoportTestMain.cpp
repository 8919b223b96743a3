// The test processes of this folder run with the LX runtime, their main thread being the main LX thread,
// as in Kinoport itself.

#include "foundation/LXThread.h"

#include <gtest/gtest.h>

namespace {

class LXEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // Death tests run in a freshly started copy of the program, which has its own runtime.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(LXInitialize(), 0);
    }
};

const testing::Environment* const kLXEnvironment = testing::AddGlobalTestEnvironment(new LXEnvironment);

}   // namespace
