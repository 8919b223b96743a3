/*
 * Tests the scripting calls against a fake component that logs what reaches it. The fixture
 * registers and opens the component before each test; its entry point appends to the shared
 * sCalls, which the tests compare with what they passed in.
 */
#include <OpenScripting/OSA.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A component that records each call's selector and arguments and answers through its out-pointers.
struct Call {
    SInt16 what;
    // Raw parameter values: pointers are compared by address, not by what they point to.
    std::vector<intptr_t> args;
};
std::vector<Call> sCalls;

ComponentResult RecorderEntry(ComponentParameters* cp, Handle)
{
    // Opening and closing the instance is left out of the log, so it holds the scripting calls
    // alone.
    if (cp->what == kComponentOpenSelect || cp->what == kComponentCloseSelect)
        return noErr;
    Call call{cp->what, {}};
    // paramSize counts bytes, four per parameter: the 16 bytes of an execute call give four
    // arguments.
    for (int i = 0; i < cp->paramSize / 4; ++i)
        call.args.push_back(ComponentParameter(cp, i));
    sCalls.push_back(call);
    switch (cp->what) {
    case kOSASelectLoad:
        *reinterpret_cast<OSAID*>(ComponentParameter(cp, 2)) = 41;
        return noErr;
    case kOSASelectExecuteEvent:
        *reinterpret_cast<OSAID*>(ComponentParameter(cp, 3)) = 42;
        // An error together with a written result shows that status and out-value travel back
        // independently.
        return errOSAScriptError;
    case kOSASelectScriptError:
    case kOSASelectDisplay: {
        // The descriptor is the last argument of both calls, at index 3 for display and 2 for the
        // script error.
        auto* out = reinterpret_cast<AEDesc*>(ComponentParameter(cp, cp->what == kOSASelectDisplay ? 3 : 2));
        return AECreateDesc(typeChar, "msg", 3, out);
    }
    case kOSASelectDispose:
        return -1;
    }
    return badComponentSelector;
}

class OSATest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log is global and would otherwise still hold the previous test's calls.
        sCalls.clear();
        ComponentDescription cd{kOSAComponentType, FourCC("test"), FourCC("KnPt"), 0, 0};
        mComponent = RegisterComponent(&cd, RecorderEntry, 0, nullptr, nullptr, nullptr);
        ASSERT_NE(mComponent, nullptr);
        mInstance = OpenDefaultComponent(kOSAComponentType, FourCC("test"));
        ASSERT_NE(mInstance, nullptr);
    }
    void TearDown() override
    {
        // The instance is closed before its component is unregistered.
        EXPECT_EQ(CloseComponent(mInstance), noErr);
        EXPECT_EQ(UnregisterComponent(mComponent), noErr);
    }
    Component mComponent = nullptr;
    ComponentInstance mInstance = nullptr;
};

intptr_t P(const void* p) { return reinterpret_cast<intptr_t>(p); }

TEST_F(OSATest, EachCallIsOneComponentCallWithItsArgumentsInOrder)
{
    AEDesc script, event, text;
    ASSERT_EQ(AECreateDesc(typeOSAGenericStorage, "s", 1, &script), noErr);
    ASSERT_EQ(AECreateDesc(typeAppleEvent, nullptr, 0, &event), noErr);
    OSAID scriptID = 0, valueID = 0;

    EXPECT_EQ(OSALoad(mInstance, &script, kOSAModeNull, &scriptID), noErr);
    EXPECT_EQ(scriptID, 41u);
    EXPECT_EQ(OSAExecuteEvent(mInstance, &event, scriptID, 7, &valueID), errOSAScriptError);
    EXPECT_EQ(valueID, 42u);
    EXPECT_EQ(OSAScriptError(mInstance, kOSAErrorMessage, typeChar, &text), noErr);
    EXPECT_EQ(AEGetDescDataSize(&text), 3);
    // Frees the first descriptor before OSADisplay fills the same variable again.
    ASSERT_EQ(AEDisposeDesc(&text), noErr);
    EXPECT_EQ(OSADisplay(mInstance, valueID, typeChar, kOSAModeNull, &text), noErr);
    EXPECT_EQ(text.descriptorType, typeChar);
    ASSERT_EQ(AEDisposeDesc(&text), noErr);
    // The id has its top bit set, so the log also shows that large ids arrive unaltered.
    EXPECT_EQ(OSADispose(mInstance, 0xFFFFFFF0u), -1);   // the component's status comes back

    const std::vector<Call> kExpected = {
        {kOSASelectLoad, {P(&script), 0, P(&scriptID)}},
        {kOSASelectExecuteEvent, {P(&event), 41, 7, P(&valueID)}},
        {kOSASelectScriptError, {intptr_t(kOSAErrorMessage), intptr_t(typeChar), P(&text)}},
        {kOSASelectDisplay, {42, intptr_t(typeChar), 0, P(&text)}},
        {kOSASelectDispose, {intptr_t(0xFFFFFFF0u)}},
    };
    // Has to stop the test on a mismatch, since the loop indexes sCalls by the expected length.
    ASSERT_EQ(sCalls.size(), kExpected.size());
    for (size_t i = 0; i < kExpected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sCalls[i].what, kExpected[i].what);
        EXPECT_EQ(sCalls[i].args, kExpected[i].args);
    }
    AEDisposeDesc(&script);
    AEDisposeDesc(&event);
}

TEST_F(OSATest, CallsToAnInstanceThatIsNotOpenAreRefused)
{
    OSAID id = 5;
    EXPECT_EQ(OSALoad(nullptr, nullptr, kOSAModeNull, &id), badComponentInstance);
    // The address of a local variable stands for a non-null instance that was never opened. The
    // untouched id and the empty log show that neither call reached the entry point.
    EXPECT_EQ(OSADispose(reinterpret_cast<ComponentInstance>(&id), 1), badComponentInstance);
    EXPECT_EQ(id, 5u);
    EXPECT_TRUE(sCalls.empty());
}

}   // namespace
