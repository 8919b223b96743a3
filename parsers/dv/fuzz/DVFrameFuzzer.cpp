// Fuzz targets over the DV readers: the pack readers and the time-code reader on the input as a frame, or
// (with DV_FUZZ_FILE) the file probe and frame reader on a file made from it. Nothing may read or write out
// of bounds.
#include "parsers/dv/DVFrameInfo.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef DV_FUZZ_FILE
#define DV_FUZZ_FILE 0
#endif

namespace {

// The file lives in a private folder of its own; the first input byte picks its name.
struct Scratch {
    std::string folder;
    Scratch()
    {
        char tmpl[] = "/tmp/dv-fuzz-XXXXXX";
        folder = mkdtemp(tmpl) ? tmpl : "";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int runtime = LXInitialize();   // exceptions register with the LX thread they are raised on
    (void)runtime;
#if !DV_FUZZ_FILE
    // A copy of exactly the input's size, so that a read past it shows.
    std::vector<uint8_t> frame(data, data + size);
    const int32_t length = int32_t(size);
    int32_t rate, quant, mode, flags, seconds, frames, recSeconds, recFrames;
    uint8_t il, b2, b3, start;
    (void)ReadDVAudioSource(frame.data(), length, &rate, &quant);
    (void)ReadDVSystemFlag(frame.data(), length);
    (void)ReadDVVideoControl(frame.data(), length, &mode, &il, &b2, &flags, &b3);
    (void)ReadDVTimecodes(frame.data(), length, &seconds, &frames, &rate, &quant, size & 1, &start, &recSeconds,
                          &recFrames);
    DVFrameInfo info;
    try {
        ParseDVFrameInfo(&info, frame.data(), length);
    } catch (const LException&) {
    }
#else
    static Scratch* scratch = new Scratch;
    if (scratch->folder.empty() || size < 1)
        return 0;
    // Small inputs become a file padded to two frames, so that the probe reads its header.
    static const char* const kNames[] = {"f.dv", "f.DIF", "f.mov"};
    const std::string path = scratch->folder + "/" + kNames[data[0] % 3];
    std::vector<uint8_t> file(data, data + size);
    if (data[0] & 0x80)
        file.resize(std::max<size_t>(file.size(), 288000), 0);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    const TFSSpec spec(path.c_str());
    try {
        (void)IsDVFile(spec);
    } catch (const LException&) {
    }
    bool interlaced, field1First, is16x9;
    DVFrameInfo info;
    (void)GetFileDVFrameInfo(spec, &info, &interlaced, &field1First, &is16x9);
    std::remove(path.c_str());
#endif
    return 0;
}
