// Builds a TFSSpec from (volume, directory id, name) on the command line; prints its path and node id.

#include "foundation/LException.h"
#include "foundation/TFSSpec.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    try {
        TFSSpec location(SInt16(std::atoi(argv[1])), SInt32(std::strtol(argv[2], nullptr, 10)), TCFString(argv[3]));
        if (!location.Exists()) {
            std::printf("missing");
            return 1;
        }
        char path[4096];
        if (!CFStringGetCString(location.CopyPath(), path, sizeof path, kCFStringEncodingUTF8))
            return 1;
        std::printf("%s %u", path, location.GetNodeID());
        return 0;
    } catch (const LException& e) {
        std::printf("error %d", e.GetCode());
        return 1;
    }
}
