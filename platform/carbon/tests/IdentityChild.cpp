// Resolves (volume, directory id, name) given on the command line and prints the item's path.

#include <CarbonCore/Files.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    Str255 name;
    size_t n = std::strlen(argv[3]);
    if (n > 63)
        return 2;
    name[0] = UInt8(n);
    std::memcpy(name + 1, argv[3], n);
    FSSpec spec;
    OSErr e = FSMakeFSSpec(SInt16(std::atoi(argv[1])), SInt32(std::strtoul(argv[2], nullptr, 10)), name, &spec);
    FSRef ref;
    if (!e)
        e = FSpMakeFSRef(&spec, &ref);
    UInt8 path[4096];
    if (!e)
        e = FSRefMakePath(&ref, path, sizeof path);
    if (e) {
        std::printf("error %d", e);
        return 1;
    }
    std::fputs(reinterpret_cast<char*>(path), stdout);
    return 0;
}
