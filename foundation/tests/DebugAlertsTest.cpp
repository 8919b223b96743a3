/*
 * Checks the debugging alerts by capturing stderr, and the exceptions that go with some of them by
 * catching LException and comparing its code. The pure virtual case needs the class pair at the
 * top, whose base constructor makes a virtual call before the derived part exists. The alert mode
 * is process-wide state, so the test that changes it sets it back at the end.
 */
#include "foundation/DebugAlerts.h"
#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

// Outside any anonymous namespace and opaque to the optimiser, so that the call really goes through the
// object's slot while it is still a PureShape, whose slot is pure.
class PureShape;
__attribute__((noipa)) int CallCornersOf(const PureShape* shape);

class PureShape {
public:
    PureShape() { CallCornersOf(this); }
    virtual ~PureShape() = default;
    virtual int Corners() const = 0;
};

class PureSquare : public PureShape {
public:
    int Corners() const override { return 4; }
};

int CallCornersOf(const PureShape* shape) { return shape->Corners(); }

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(DebugAlertsTest, CallThroughAPureVirtualSlotThrowsAfterTheMessage)
{
    CaptureStderr();
    int code = 0;
    try {
        // The exception leaves PureShape's constructor, so s never comes into being and its
        // destructor does not run.
        PureSquare s;
        (void)s;
    } catch (const LException& e) {
        code = e.GetCode();
    }
    EXPECT_EQ(GetCapturedStderr(), "pure virtual method called\n");
    EXPECT_EQ(code, 999999);
}

TEST(DebugAlertsTest, AlertsWriteOneLineAndReturn)
{
    // The lambdas capture nothing, which lets them convert to the plain function pointer.
    struct Case { const char* name; void (*show)(); const char* expected; };
    const Case kCases[] = {
        {"signal", [] { ShowSignalAlert("x > 0", "Run", "a.cpp", 12); }, "Signal Raised  Condition: x > 0"},
        {"status", [] { ShowStatusAlert(-50, "Run", "a.cpp", 12); }, "Signal Raised  Condition: Status Code = -50"},
        {"exception", [] { ShowExceptionAlert("disk full", "Run", "a.cpp", 12); }, "Exception Thrown  Error: disk full"},
        {"length-prefixed", [] {
             // The first byte is the length, 5 for both strings. The file name is split in two
             // literals because \x05b would be read as one longer hex escape.
             const unsigned char c[] = "\x05y < 1", f[] = "\x05" "b.cpp";
             ShowSignalAlert(c, "Run", f, 12);
         }, "Condition: y < 1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        c.show();
        const std::string out = GetCapturedStderr();
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        EXPECT_NE(out.find("Function: Run"), std::string::npos) << out;
        EXPECT_NE(out.find("Line: #12"), std::string::npos) << out;
        EXPECT_NE(out.find("[Continue]"), std::string::npos) << out;
        // The first newline is also the last character, so the alert is exactly one line.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    }
}

TEST(DebugAlertsTest, ThrowWithAlertReportsByModeAndThrows)
{
    struct Case { int mode; const char* expected; };
    const Case kCases[] = {{kThrowAlertNone, ""}, {kThrowAlertException, "Error: -43"}, {kThrowAlertDebugger, "-43\n"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mode);
        SetThrowWithAlertMode(c.mode);
        CaptureStderr();
        int code = 0;
        try {
            ThrowWithAlert(-43, "Open", "f.cpp", 3);
        } catch (const LException& e) {
            code = e.GetCode();
        }
        const std::string out = GetCapturedStderr();
        EXPECT_EQ(code, -43);
        // An empty text would be found in any output, so the silent mode needs the exact
        // comparison instead.
        if (*c.expected)
            EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
    // The mode outlives this test, so leaving it at the debugger value would make later throws
    // print.
    SetThrowWithAlertMode(kThrowAlertNone);
    EXPECT_EQ(GetThrowWithAlertMode(), 0);
}

TEST(DebugAlertsTest, DebugNumberAndStr255Copies)
{
    CaptureStderr();
    DebugNumber(-7);
    EXPECT_EQ(GetCapturedStderr(), "-7\n");

    Str255 s;
    // 300 characters are cut to 255, the most a length byte can express; s[255] is the last
    // element of the array.
    CopyCStringToStr255(s, std::string(300, 'a').c_str());
    EXPECT_EQ(s[0], 255);
    EXPECT_EQ(s[255], 'a');
    CopyCStringToStr255(s, "abc");
    // Four bytes are compared: the length 3, then the three letters.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s), 4), "\x03" "abc");
    // A null source gives an empty string.
    CopyCStringToStr255(s, nullptr);
    EXPECT_EQ(s[0], 0);
}

TEST(DebugAlertsDeathTest, LibraryAssertionEndsTheProcessSilently)
{
    // The call runs in a child process, so the abort does not end the test run; ^$ demands that
    // stderr stays empty.
    EXPECT_EXIT(LibraryAssertionFailed("p != 0", "get", "shared_ptr.hpp", 7), testing::KilledBySignal(SIGABRT), "^$");
}

}   // namespace
