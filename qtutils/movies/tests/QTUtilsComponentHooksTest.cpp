// In a program that links no component library every entry is empty; filling entries is checked in child
// processes, since an entry once filled stays filled.

#include "qtutils/movies/QTUtilsComponentHooks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Neither this test nor the other fills an entry in this process, so the result does not depend on
// the order the tests run in.
TEST(QTUtilsComponentHooksTest, EmptyEntriesAnswerNo)
{
    const QTUtilsComponentHooks hooks = GetQTUtilsComponentHooks();
    EXPECT_EQ(hooks.registerPatternDataHandler, nullptr);
    EXPECT_EQ(hooks.isTSFile, nullptr);
    EXPECT_EQ(hooks.readEmbeddedPicture, nullptr);

    EXPECT_EQ(QTUtilsComponents::RegisterPatternDataHandler(), nullptr);
    EXPECT_EQ(QTUtilsComponents::RegisterAC3DataHandler(), nullptr);
    EXPECT_EQ(QTUtilsComponents::RegisterDTSDataHandler(), nullptr);
    EXPECT_EQ(QTUtilsComponents::RegisterTSDataHandler(), nullptr);
    const TFSSpec file("/");
    EXPECT_FALSE(QTUtilsComponents::IsAC3File(file));
    EXPECT_FALSE(QTUtilsComponents::IsDTSFile(file));
    EXPECT_FALSE(QTUtilsComponents::IsTSFile(file));
    // Both outputs start at a nonzero value, so the zeros expected below can come only from the
    // call clearing them, even with no reader set.
    UInt32 size = 77;
    OSType type = 77;
    EXPECT_EQ(QTUtilsComponents::ReadEmbeddedPicture(file, &size, &type), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, 0u);
}

// Compared by address and not opened, so no real component has to stand behind it.
Component sFakeComponent = reinterpret_cast<Component>(0x1234);
int sProbed = 0;
Component FakeRegister() { return sFakeComponent; }
bool FakeIsTSFile(const TFSSpec&)
{
    ++sProbed;
    return true;
}
void* FakePicture(const TFSSpec&, UInt32* size, OSType* type)
{
    *size = 3;
    *type = FourCC("PNG\0");
    // FillAndCall releases this with std::free, so it must come from the malloc family, not from
    // new.
    return std::calloc(3, 1);
}

// Exits with 0 when every check holds, else with the number of the first that failed.
int FillAndCall()
{
    QTUtilsComponentHooks first;
    first.registerTSDataHandler = &FakeRegister;
    first.isTSFile = &FakeIsTSFile;
    SetQTUtilsComponentHooks(first);
    // Its isTSFile stays null. If the setter copied null members too, this second call would wipe
    // the first one's probe and check 5 would fail.
    QTUtilsComponentHooks second;
    second.readEmbeddedPicture = &FakePicture;
    SetQTUtilsComponentHooks(second);   // leaves the first library's entries in place
    const TFSSpec file("/");
    if (QTUtilsComponents::RegisterTSDataHandler() != sFakeComponent)
        return 1;
    // The left side runs first, so sProbed is read after the probe has been called; 1 proves that
    // the answer came from the fake.
    if (!QTUtilsComponents::IsTSFile(file) || sProbed != 1)
        return 2;
    if (QTUtilsComponents::RegisterPatternDataHandler() != nullptr || QTUtilsComponents::IsAC3File(file))
        return 3;
    UInt32 size = 0;
    OSType type = 0;
    void* picture = QTUtilsComponents::ReadEmbeddedPicture(file, &size, &type);
    if (!picture || size != 3 || type != FourCC("PNG\0"))
        return 4;
    std::free(picture);
    if (GetQTUtilsComponentHooks().isTSFile != &FakeIsTSFile)
        return 5;
    return 0;
}

TEST(QTUtilsComponentHooksTest, EachSetterFillsOnlyItsOwnEntries)
{
    // This style starts the program afresh for the child, so FillAndCall begins with empty
    // entries.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(FillAndCall()), ::testing::ExitedWithCode(0), "");
}

}   // namespace
