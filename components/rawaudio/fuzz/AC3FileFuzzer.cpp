// Arbitrary bytes as a ".ac3" recording: the probe with the stream information, then the virtual file opened
// on them and read at positions and sizes the input's last bytes choose. Beyond the sanitizers: the probe
// and the open agree on the frame count, and a read's position moves as the virtual file's contract says.
//
// Input: the file's bytes; its last 8 bytes (when there are more than 16) also choose the reads.

#include "components/rawaudio/CQTAC3File.h"
#include "components/rawaudio/fuzz/RawAudioFuzzSupport.h"

#include "foundation/LException.h"

#include <CarbonCore/Files.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string& FilePath()
{
    static const std::string path = FuzzInputPath("rawaudio_ac3_fuzzer", ".ac3");
    return path;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!WriteFuzzInput(FilePath(), data, size))
        return 0;
    const TFSSpec spec(FilePath().c_str());
    AC3StreamInfo info{};
    const bool recognised = IsAC3File(spec, &info);
    try {
        CQTAC3File file;
        file.SetSpec(spec);
        file.Open(fsRdPerm);
        AC3StreamInfo scanned{};
        file.GetStreamInfo(&scanned);
        Check(!recognised || scanned.frameCount == info.frameCount);
        const UInt64 virtualSize = file.GetVirtualSize();
        // The first 64 KiB in one read, then pieces the input chooses.
        const SInt32 span = SInt32(std::min<UInt64>(virtualSize + 4096, 65536));
        std::vector<UInt8> whole(size_t(span), 0xEE);
        SInt64 at = 0;
        file.ReadVirtual(whole.data(), span, at);
        const UInt8* choose = size > 16 ? data + size - 8 : nullptr;
        for (int i = 0; choose && i < 4; ++i) {
            const SInt32 from = SInt32((choose[2 * i] << 8 | choose[2 * i + 1]) % span);
            const SInt32 count = std::min<SInt32>(span - from, 1 + choose[2 * i] * 37);
            CheckVirtualRead(file, from, count);
        }
        // Far reads land past the frames or in them; either way they fill the buffer and return.
        std::vector<UInt8> tail(4096);
        SInt64 far = SInt64(virtualSize) - 2048;
        file.ReadVirtual(tail.data(), 4096, far);
    } catch (const LException&) {
        Check(!recognised);
    }
    return 0;
}
