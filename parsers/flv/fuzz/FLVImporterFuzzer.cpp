// Fuzz target over the FLV importer: the probe, Open, the two configurations, key-frame access and the
// metadata reader on a file made from the input. Nothing may read or write out of bounds, leak or hang.
#include "parsers/flv/FLVImporter.h"

#include "foundation/LException.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        char folder[] = "/tmp/flv-fuzz-XXXXXX";
        return mkdtemp(folder) ? std::string(folder) + "/f.flv" : std::string();
    }();
    if (path.empty())
        return 0;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    (void)FLVImporter::IsFLVFile(path.c_str());
    FLVImporter importer;
    // An odd size opens with a time limit, so that key-frame access indexes on.
    if (importer.Open(path.c_str(), size & 1 ? 0 : -1) == 0) {
        FLVVideoConfiguration video;
        FLVAudioConfiguration audio;
        (void)importer.GetVideoConfiguration(&video);
        (void)importer.GetAudioConfiguration(&audio);
        for (int64_t time : {int64_t{0}, int64_t{90000}, int64_t{1} << 40}) {
            int32_t frameSize = 0;
            ImageDescriptionHandle description = nullptr;
            int64_t t = time;
            if (const uint8_t* bytes = importer.GetVideoKeyFrame(&t, &frameSize, &description)) {
                volatile uint8_t sink = frameSize > 0 ? bytes[frameSize - 1] : 0;
                (void)sink;
            }
        }
    }
    try {
        std::unique_ptr<CAMFObject> meta(FLVImporter::ReadFLVMetaData(path.c_str()));
    } catch (const LException&) {
    }
    std::remove(path.c_str());
    return 0;
}
