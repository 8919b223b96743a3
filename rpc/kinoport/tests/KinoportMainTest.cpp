#include "rpc/kinoport/KinoportMain.h"

#include "rpc/MxModule.h"

#include <gtest/gtest.h>

namespace {

// The module is named before main, so the list announced to the parent carries the name.
TEST(KinoportMainTest, ModuleIsNamedBeforeMain)
{
    const MxModuleList modules = MxListLocalModules();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].description.name, "Kinoport");
    EXPECT_EQ(modules[0].cost, 0);
    EXPECT_EQ(MxSetModuleName("Other"), "Kinoport");   // a later name does not replace it
}

}   // namespace
