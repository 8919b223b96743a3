/*
 * Gives a test its own directory under the build folder, which lives as long as the ScratchFolder
 * object, and helpers for paths, an FSRef and UTF-16 strings.
 */
#pragma once
// A scratch folder per test, removed afterwards.

#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string tmpl = std::string(KINOPORT_BINARY_DIR) + "/scratch-XXXXXX";
        // mkdtemp replaces the six X characters in place, so tmpl holds the real name afterwards.
        char* p = mkdtemp(tmpl.data());
        EXPECT_NE(p, nullptr);
        mPath = tmpl;
    }
    ~ScratchFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    const std::string& Path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }
    FSRef Ref() const
    {
        FSRef ref;
        EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(mPath.c_str()), &ref, nullptr), noErr);
        return ref;
    }

private:
    std::string mPath;
};

// Widens byte by byte, as Latin-1: a two-byte UTF-8 character would become two code units.
inline std::u16string U(const char* s)
{
    std::u16string out;
    while (*s)
        out += char16_t(static_cast<unsigned char>(*s++));
    return out;
}
inline const UniChar* UC(const std::u16string& s) { return reinterpret_cast<const UniChar*>(s.data()); }
