// Fuzz target over the packet demultiplexer and the PES header parser. The first byte picks the target:
// even, the rest is one PES header in a buffer of its exact size; odd, the rest is a run of packets whose
// sync bytes are set and whose PIDs come from a small set; PMT starts on PID 0x1000 get a good CRC, so that
// the PMT, PES and accumulator paths run.
#include "ts/prober/QSXFileInfo.h"

#include "foundation/CRC32MPEG2.h"

#include <cstring>
#include <vector>

namespace {

class FuzzDemux : public QSXDemux {
public:
    void Run(const uint8_t* packets, int32_t count)
    {
        QSXScanResult result{};
        for (auto& v : result.video)
            v.PID = -1;
        for (auto& a : result.audio)
            a.PID = -1;
        mResult = &result;
        DemuxPackets(packets, count);
        mResult = nullptr;
        if (result.videoCount < 0 || result.videoCount > 2 || result.audioCount < 0 || result.audioCount > 4)
            __builtin_trap();
    }
};

constexpr uint16_t kPIDs[] = {0x1000, 0x100, 0x101, 0x102, 0x103, 0x1FFE, 0x1FFF, 0x0000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0) {
        std::vector<uint8_t> bytes(data + 1, data + size);
        int64_t pts = 0, dts = 0;
        const int offset = QSXParsePESHeader(bytes.data(), int32_t(bytes.size()), pts, dts);
        if (offset >= int(bytes.size()) || pts < 0 || pts >= (int64_t(1) << 33) || dts < 0 || dts >= (int64_t(1) << 33))
            __builtin_trap();
        return 0;
    }
    // The demux keeps its classification from run to run, as a second scan does.
    static FuzzDemux* demux = new FuzzDemux;
    const size_t count = (size - 1) / 188;
    std::vector<uint8_t> packets(data + 1, data + 1 + count * 188);
    for (size_t n = 0; n < count; n++) {
        uint8_t* p = packets.data() + n * 188;
        const uint16_t pid = kPIDs[p[1] & 7];
        p[0] = 0x47;
        p[1] = uint8_t((p[1] & 0x40) | pid >> 8);
        p[2] = uint8_t(pid);
        // A PMT start gets a length in range and a good CRC, so that its streams classify PIDs.
        if (pid == 0x1000 && (p[1] & 0x40)) {
            const int sectionLength = 18 + p[7] % 163;
            p[3] = uint8_t(0x10 | (p[3] & 0x0F));
            p[4] = 0;
            p[5] = 0x02;
            p[6] = 0xB0;
            p[7] = uint8_t(sectionLength);
            const uint32_t crc = CRC32MPEG2(p + 5, sectionLength - 1, 0xFFFFFFFF);
            uint8_t* at = p + 5 + sectionLength - 1;
            at[0] = uint8_t(crc >> 24);
            at[1] = uint8_t(crc >> 16);
            at[2] = uint8_t(crc >> 8);
            at[3] = uint8_t(crc);
        }
    }
    demux->Run(packets.data(), int32_t(count));
    return 0;
}
