/*
 * Runs the alert, debugger-string, sound and theme calls with no user to answer them, and checks
 * their results. The alert tests build a parameter record, create a dialog from it, run it, and
 * compare both the item reported as hit and the text captured from stderr. The remaining tests
 * make direct calls and check the status or output, including refusals of bad arguments.
 */
#include <CarbonCore/Debugging.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonSound/Sound.h>
#include <HIToolbox/Appearance.h>
#include <HIToolbox/Dialogs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

AlertStdCFStringAlertParamRec ThreeButtons()
{
    AlertStdCFStringAlertParamRec p;
    // Starting from the library's defaults gives defined values to the fields that are not set
    // below.
    EXPECT_EQ(GetStandardAlertDefaultParams(&p, kStdCFStringAlertVersionOne), noErr);
    p.defaultText = CFSTR("Continue");
    p.cancelText = CFSTR("Debugger");
    p.otherText = CFSTR("Quit");
    p.defaultButton = kAlertStdAlertOKButton;
    p.cancelButton = kAlertStdAlertCancelButton;
    return p;
}

TEST(StandardAlertsTest, RunAnswersTheDefaultButtonAndWritesOneLine)
{
    struct Case { const char* name; SInt16 defaultButton; DialogItemIndex expected; };
    // The item numbers follow the button, not its position in the table: OK answers 1 and the
    // other button 3. A default of 0 names no button, and the run must still end with 1.
    const Case kCases[] = {{"ok", kAlertStdAlertOKButton, 1}, {"other", kAlertStdAlertOtherButton, 3}, {"none", 0, 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AlertStdCFStringAlertParamRec p = ThreeButtons();
        p.defaultButton = c.defaultButton;
        DialogRef d = nullptr;
        ASSERT_EQ(CreateStandardAlert(kAlertStopAlert, CFSTR("Signal Raised\n\nCondition: x > 0"),
                                      CFSTR("Function: f\nFile: a.cpp\nLine: #3\n"), &p, &d),
                  noErr);
        DialogItemIndex hit = 0;
        // Capture starts after the dialog is created, so only what the run itself writes is
        // counted.
        testing::internal::CaptureStderr();
        ASSERT_EQ(RunStandardAlert(d, nullptr, &hit), noErr);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(hit, c.expected);
        // The two texts hold five newlines, two in the first and three in the second, yet one may
        // reach stderr. The next check requires it to be the final character.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        EXPECT_EQ(out.back(), '\n');
        EXPECT_NE(out.find("Condition: x > 0"), std::string::npos);
        EXPECT_NE(out.find("Line: #3"), std::string::npos);
        EXPECT_NE(out.find("[Continue]"), std::string::npos);
    }
}

TEST(StandardAlertsTest, BadArgumentsAreRefused)
{
    AlertStdCFStringAlertParamRec p;
    EXPECT_EQ(GetStandardAlertDefaultParams(&p, 2), paramErr);
    EXPECT_EQ(GetStandardAlertDefaultParams(nullptr, 1), paramErr);
    DialogRef d = nullptr;
    EXPECT_EQ(CreateStandardAlert(9, CFSTR("x"), nullptr, nullptr, &d), paramErr);
    EXPECT_EQ(RunStandardAlert(nullptr, nullptr, nullptr), paramErr);
    // Null param: the defaults, whose button is "OK".
    ASSERT_EQ(CreateStandardAlert(kAlertNoteAlert, CFSTR("x"), nullptr, nullptr, &d), noErr);
    DialogItemIndex hit = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(RunStandardAlert(d, nullptr, &hit), noErr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[OK]"), std::string::npos);
    EXPECT_EQ(hit, 1);
}

TEST(StandardAlertsTest, DebugStrWritesItsTextAsOneLine)
{
    // A Pascal string: the length byte 5, then five characters. The hex escape ends at the minus
    // sign; a digit directly after it would be read as part of the escape.
    const unsigned char msg[] = "\x05-1234";
    testing::internal::CaptureStderr();
    DebugStr(msg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-1234\n");
}

TEST(StandardAlertsTest, SndPlayAcceptsOnlySoundResources)
{
    EXPECT_EQ(SndPlay(nullptr, nullptr, false), paramErr);
    struct Case { const char* name; std::string bytes; OSErr expected; };
    // The first two bytes are a big-endian format number, so 00 01 is format 1. The explicit
    // lengths are needed because building a string from a bare literal would stop at the first
    // zero byte.
    const Case kCases[] = {{"format 1", std::string("\x00\x01\x00\x00", 4), noErr},
                           {"format 2", std::string("\x00\x02\x00\x00", 4), noErr},
                           {"format 3", std::string("\x00\x03\x00\x00", 4), badFormatErr},
                           {"too short", std::string("\x00", 1), badFormatErr}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Handle h = NewHandle(Size(c.bytes.size()));
        ASSERT_NE(h, nullptr);
        std::copy(c.bytes.begin(), c.bytes.end(), *h);
        EXPECT_EQ(SndPlay(nullptr, h, false), c.expected);
        DisposeHandle(h);
    }
}

TEST(StandardAlertsTest, NoThemeIsKnown)
{
    // Starts non-null, so the null check below proves that the failing call cleared it.
    CFStringRef id = CFSTR("x");
    EXPECT_EQ(CopyThemeIdentifier(&id), unimpErr);
    EXPECT_EQ(id, nullptr);
}

}   // namespace
