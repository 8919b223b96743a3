#include "foundation/CFStringUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CFStringUtilsTest, CFStringToCStringCutsToMaximum)
{
    TCFString longText(std::string(300, 'a').c_str());
    char buffer[512];
    EXPECT_EQ(CFStringToCString(longText, 255, buffer), buffer);
    EXPECT_EQ(std::string(buffer), std::string(255, 'a'));
    EXPECT_STREQ(CFStringToCString(longText, 0, buffer), "");

    TCFString accented("d\xC3\xA9j\xC3\xA0");   // system encoding (MacRoman) bytes
    CFStringToCString(accented, 255, buffer);
    EXPECT_STREQ(buffer, "d\x8Ej\x88");
    CFStringToCString(kEmptyTCFString, 10, buffer);
    EXPECT_STREQ(buffer, "");
}

TEST(CFStringUtilsTest, CFStringToCStringOfUnconvertibleText)
{
    TCFString han("\xE6\x97\xA5\xE6\x9C\xAC");   // no MacRoman form
    char buffer[32];
    EXPECT_STREQ(CFStringToCString(han, 31, buffer), "<CANNOT DISPLAY>");
    EXPECT_STREQ(CFStringToCString(han, 6, buffer), "<CANNO");
}

TEST(CFStringUtilsTest, FormatCFString)
{
    TCFString name("LX");
    TCFString s = FormatCFString(CFSTR("(ID=%d) %@"), -43, name.Get());
    char buffer[64];
    EXPECT_STREQ(CFStringToCString(s, 63, buffer), "(ID=-43) LX");
    EXPECT_EQ(GetSystemTextEncoding(), kCFStringEncodingMacRoman);
}

}   // namespace
