/*
 * Checks that the hook answers null while empty and passes through the registrar's component once
 * filled. The two registering calls must count two, which shows that nothing is remembered between
 * them.
 */
#include "components/shims64/UQTShims64Hooks.h"

#include <gtest/gtest.h>

namespace {

// Only compared, never used as a component.
alignas(16) char sFakeRecordBytes[16];
const Component sFake = reinterpret_cast<Component>(sFakeRecordBytes);
int sCalls = 0;

Component FakeRegistrar()
{
    ++sCalls;
    return sFake;
}

TEST(UQTShims64HooksTest, EmptyEntryAnswersNullAndAFilledOneIsCalledEachTime)
{
    UQTShims64Hooks::SetDivXExportRegistrar(nullptr);
    EXPECT_EQ(UQTShims64Hooks::GetDivXExportRegistrar(), nullptr);
    EXPECT_EQ(UQTShims64Hooks::RegisterDivXExportOverride(), nullptr);

    sCalls = 0;
    UQTShims64Hooks::SetDivXExportRegistrar(&FakeRegistrar);
    EXPECT_EQ(UQTShims64Hooks::GetDivXExportRegistrar(), &FakeRegistrar);
    EXPECT_EQ(UQTShims64Hooks::RegisterDivXExportOverride(), sFake);
    EXPECT_EQ(UQTShims64Hooks::RegisterDivXExportOverride(), sFake);
    EXPECT_EQ(sCalls, 2);

    // Empties the process-wide entry for later tests; the count staying at 2 shows the registrar
    // is no longer reached.
    UQTShims64Hooks::SetDivXExportRegistrar(nullptr);
    EXPECT_EQ(UQTShims64Hooks::RegisterDivXExportOverride(), nullptr);
    EXPECT_EQ(sCalls, 2);
}

}   // namespace
