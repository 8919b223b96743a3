#pragma once
// A test fixture with a folder of its own, removed after each test, and whole-file reads and writes in it.

#include <MacTypes.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qtrec.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Writes the file of that name in the folder; its path.
    std::string Write(const std::string& name, const std::vector<UInt8>& bytes)
    {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (!f)
            return path;
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    // The file's bytes; empty when it cannot be read.
    static std::string Read(const std::string& path)
    {
        std::string s;
        FILE* f = std::fopen(path.c_str(), "rb");
        int c;
        while (f && (c = std::fgetc(f)) != EOF)
            s.push_back(char(c));
        if (f)
            std::fclose(f);
        return s;
    }
    std::string dir;
};
