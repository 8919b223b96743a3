// The input as a file named .mpg, .VOB and .ts (a ".quillonr" sibling beside the .mpg), through all three
// probes; a file error is the only exception they may raise.
#include "qtutils/support/UQTUtilsFileProbes.h"

#include "foundation/LException.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string& Folder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/file-probe-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            std::abort();
        const std::string path = made;
        if (FILE* f = std::fopen((path + "/in.quillonr").c_str(), "wb"))
            std::fclose(f);
        return path;
    }();
    return folder;
}

void Write(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const char* name : {"/in.mpg", "/in.VOB", "/in.ts"}) {
        const std::string path = Folder() + name;
        Write(path, data, size);
        const TFSSpec spec(path.c_str());
        OSType type = 0;
        bool a = false, b = false;
        try {
            if (UQTUtils::IsElementaryStream(spec, type) != (type != 0))
                std::abort();
            if (!UQTUtils::IsMPEGPS(spec, a, b) && (a || b))
                std::abort();
            if (b && !a)
                std::abort();   // only MPEG-2 streams are scrambled
            UQTUtils::IsMPEGTS(spec, a);
            if (a != (name[4] == 'm'))
                std::abort();   // the sibling exists for the .mpg name only
        } catch (const LException&) {
            std::abort();   // the file is there: nothing to throw for
        }
    }
    return 0;
}
