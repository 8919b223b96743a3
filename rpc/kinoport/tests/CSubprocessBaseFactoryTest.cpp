/*
 * Checks the factory's hub without a parent process. One test makes construction fail and compares
 * the process-wide counts before and after; the other looks up the registered methods by their
 * signature text.
 */
#include "rpc/kinoport/CSubprocessBaseFactory.h"

#include "foundation/LException.h"
#include "rpc/MxMethodRegistry.h"
#include "rpc/MxModule.h"
#include "rpc/MxSignature.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// No parent is linked here, so the remote constructor cannot be bound.
TEST(CSubprocessBaseFactoryTest, FailedConstructionLeavesNothingBehind)
{
    // The counts are compared with their values before the attempt, so the test does not depend on
    // what ran earlier in the process.
    const int32_t useCount = MxModuleNotifications::GetUseCount();
    const int32_t hubs = CSubprocessBaseFactory::HubList().Count();
    bool threw = false;
    try {
        CSubprocessBaseFactoryRef factory(new CSubprocessBaseFactory);
    } catch (const LException& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "unresolvable stub");
    }
    // A constructor that succeeded would skip the handler and its text check, so the throw itself
    // is checked too.
    EXPECT_TRUE(threw);
    EXPECT_EQ(CSubprocessBaseFactory::HubList().Count(), hubs);
    EXPECT_EQ(MxModuleNotifications::GetUseCount(), useCount);
}

// The generic operations the parent sends are served here; the class name drops the type name's digits.
TEST(CSubprocessBaseFactoryTest, GenericOperationsAreRegistered)
{
    EXPECT_STREQ(CSubprocessBaseFactory::ClassName(), "CSubprocessBaseFactory");
    for (const uint32_t kind : {kMxOpShadowDelete, kMxOpShadowRelease, kMxOpShadowCount, kMxOpShadowQuery}) {
        MxMethodEntries entries;
        const MxSignature signature(kind, "CSubprocessBaseFactory");
        SCOPED_TRACE(signature.Text());
        ASSERT_TRUE(MxFindMethodEntries(signature.Text(), &entries));
        EXPECT_NE(entries.typed, nullptr);
        EXPECT_NE(entries.message, nullptr);
    }
    MxMethodEntries instance;
    ASSERT_TRUE(MxFindMethodEntries(MxSignature(kMxOpGetInstance, "CSubprocessBaseFactory").Text(), &instance));
    EXPECT_NE(instance.typed, nullptr);
    // Unlike the operations above, the instance getter is registered with a typed entry alone.
    EXPECT_EQ(instance.message, nullptr);
}

}   // namespace
