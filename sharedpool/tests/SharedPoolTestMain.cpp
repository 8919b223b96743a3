// The test processes of this folder run with the LX runtime, their main thread being the main LX thread.

#include "foundation/LXThread.h"

#include <gtest/gtest.h>

namespace {

class LXEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(LXInitialize(), 0); }
};

const testing::Environment* const kLXEnvironment = testing::AddGlobalTestEnvironment(new LXEnvironment);

}   // namespace
