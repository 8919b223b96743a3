// Fuzz target over the Matroska reader: the probe, Open, GetInfo and key-frame fetching on a file made from
// the input. Nothing may read or write out of bounds, leak or hang.
#include "parsers/matroska/MatroskaReader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        char folder[] = "/tmp/mkv-fuzz-XXXXXX";
        return mkdtemp(folder) ? std::string(folder) + "/f.mkv" : std::string();
    }();
    if (path.empty())
        return 0;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    (void)MatroskaReader::IsMatroskaFile(path.c_str());
    MatroskaReader reader;
    // A partial open walks one cluster; fetching walks the rest on demand.
    if (reader.Open(path.c_str(), size & 1 ? 1 : -1) == 0) {
        MatroskaInfoSummary info;
        (void)reader.GetInfo(&info);
        for (int64_t time : {int64_t{0}, int64_t{90000}, int64_t{-1}, int64_t{1} << 40}) {
            int32_t frameSize = 0;
            ImageDescriptionHandle description = nullptr;
            int64_t t = time;
            if (const uint8_t* bytes = reader.FetchKeyFrame(&frameSize, &description, &t)) {
                volatile uint8_t sink = frameSize > 0 ? bytes[frameSize - 1] : 0;
                (void)sink;
            }
        }
    }
    std::remove(path.c_str());
    return 0;
}
