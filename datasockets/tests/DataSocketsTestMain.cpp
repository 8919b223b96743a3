// The socket tests run with the LX runtime, the test program's main thread being the main LX thread.

#include "foundation/LXThread.h"
#include "foundation/LXThreadSet.h"

#include <gtest/gtest.h>

namespace {

class LXEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(LXInitialize(), 0); }
    // Threads that ended are joined by the main thread's scheduler passes: give the last ones theirs.
    void TearDown() override
    {
        const LXTime deadline = LXTime::Now() + 5000000000;
        while (LXGetAllThreads()->GetCount() > 1 && LXTime::Now() < deadline)
            LXSleepMilliseconds(1);
        LXSleepMilliseconds(1);
    }
};

const testing::Environment* const kLXEnvironment = testing::AddGlobalTestEnvironment(new LXEnvironment);

}   // namespace
