/*
 * Gives file tests a uniquely named folder that lives as long as its ScratchFolder object, plus
 * helpers to write and probe files and to turn a thrown LException into a comparable code.
 */
#pragma once
// A scratch folder per test and small file helpers.

#include "foundation/LException.h"
#include "foundation/TFSSpec.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

class ScratchFolder {
public:
    ScratchFolder()
    {
        // mkdtemp fills in the X characters in place, so the path is kept only after the call.
        std::string tmpl = std::string(KINOPORT_BINARY_DIR) + "/scratch-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        mPath = tmpl;
    }
    ~ScratchFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    const std::string& Path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }
    TFSSpec Location() const { return TFSSpec(mPath.c_str()); }

private:
    std::string mPath;
};

inline bool PathExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::string Utf8(CFStringRef s)
{
    char buf[4096];
    return CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8) ? std::string(buf) : std::string("<bad>");
}

// The code of the LException that `body` throws; 0 when nothing is thrown.
template <class Body>
int ThrownCode(Body body)
{
    // Exceptions of other types pass through to the caller.
    try {
        body();
    } catch (const LException& e) {
        return e.GetCode();
    }
    return 0;
}
