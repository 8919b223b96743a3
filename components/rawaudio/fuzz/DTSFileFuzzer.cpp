// Arbitrary bytes as a ".dts" recording: both DTS header parsers at every length of the input, the probe
// with the stream information, then the virtual file opened on them and read at positions the input's last
// bytes choose. Beyond the sanitizers: the probe and the open agree.

#include "components/rawaudio/CQTDTSFile.h"
#include "components/rawaudio/DTSFrameInfo.h"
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
    static const std::string path = FuzzInputPath("rawaudio_dts_fuzzer", ".dts");
    return path;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each length as its own heap block, so a read past it is caught.
    DTSLBRDecoderData lbr{};
    for (size_t n = 0; n <= size && n <= 4096; ++n) {
        std::vector<UInt8> copy(data, data + n);
        DTSFrameInfo info{};
        const SInt32 rc = ParseDTSFrameInfo(copy.data(), SInt32(n), &info, (n & 1) != 0, &lbr);
        Check(rc == 0 || rc == kDTSTooFewBytesErr || rc == kDTSNotAFrameErr);
        Check(rc != 0 || (info.samplesPerFrame > 0 && info.samplesPerFrame <= kDTSMaxSamplesPerFrame));
        const SInt32 lrc = ParseDTSLBRFrameInfo(copy.data(), SInt32(n), &info, &lbr);
        Check(lrc == 0 || lrc == kDTSTooFewBytesErr || lrc == kDTSNotAFrameErr);
    }

    if (!WriteFuzzInput(FilePath(), data, size))
        return 0;
    const TFSSpec spec(FilePath().c_str());
    DTSStreamInfo info{};
    const bool recognised = IsDTSFile(spec, &info);
    try {
        CQTDTSFile file;
        file.SetSpec(spec);
        file.Open(fsRdPerm);
        DTSStreamInfo scanned{};
        file.GetStreamInfo(&scanned);
        Check(!recognised || std::memcmp(&scanned, &info, sizeof info) == 0);
        const UInt64 virtualSize = file.GetVirtualSize();
        const SInt32 span = SInt32(std::min<UInt64>(virtualSize + 4096, 1 << 18));
        std::vector<UInt8> whole(size_t(span), 0xEE);
        SInt64 at = 0;
        file.ReadVirtual(whole.data(), span, at);
        const UInt8* choose = size > 16 ? data + size - 8 : nullptr;
        for (int i = 0; choose && i < 4; ++i) {
            const SInt32 from = SInt32((UInt32(choose[2 * i]) << 10 | UInt32(choose[2 * i + 1]) << 2) % UInt32(span));
            const SInt32 count = std::min<SInt32>(span - from, 1 + choose[2 * i + 1] * 129);
            CheckVirtualRead(file, from, count);
        }
    } catch (const LException&) {
        Check(!recognised);
    }
    return 0;
}
