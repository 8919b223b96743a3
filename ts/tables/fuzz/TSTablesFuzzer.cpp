// Random sections through the PMT and private-table constructors, the factory, the stream classification,
// the writer and the dumps, all printed to a sink that drops the lines.
#include "ts/tables/TSSectionPMT.h"
#include "ts/tables/TSSectionQRT.h"

#include "ts/core/TSDebugEntry.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {
void Drop(const char*, int) {}
}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TSDebugSink kInstalled = TSSetDebugSink(&Drop);
    (void)kInstalled;
    const int32_t length = int32_t(size > 65536 ? 65536 : size);
    const bool promote = size > 0 && (data[size - 1] & 1);

    TSSectionPMT pmt(nullptr, data, length);
    std::vector<TSStreamEntry> streams;
    pmt.GetStreams(streams, promote);
    for (const TSSectionPMT_Stream& s : pmt.streams) {
        (void)s.IsAudio();
        s.Dump();
    }
    pmt.Dump();
    static uint8_t buffer[kTSSectionPMTBufferSize];
    const int written = pmt.Serialize(buffer);
    if (written < 0 || written > kTSSectionPMTBufferSize)
        __builtin_trap();
    TSSectionPMT again(nullptr, buffer, written);
    again.GetStreams(streams, !promote);

    TSSectionQRT qrt(nullptr, data, length);
    qrt.Dump();
    (void)qrt.IsSameVersion(pmt);

    // Through the factory: whichever class the first byte picks.
    auto typed = TSSection::Create(nullptr, data, length);
    typed->Dump();
    (void)typed->CreateTyped();
    return 0;
}
