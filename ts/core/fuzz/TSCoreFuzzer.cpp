// Random bytes as a generic section (created and dumped) and as a descriptor loop (each record dumped),
// all printed to a sink that drops the lines.
#include "ts/core/TSDebugEntry.h"
#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include "foundation/BitStream.h"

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

    TSSectionEnvironmentRef environment(new TSSectionEnvironment);
    auto section = TSSection::Create(environment, data, length);
    section->Dump();
    section->GetSummary();
    const uint8_t value[8] = {uint8_t(size ? data[0] : 0), 0, 0, 0, 0, 0, 0, 0};
    const uint8_t mask[8] = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0xFF};
    (void)section->Matches(value, mask, 8);
    (void)section->CreateTyped();

    BitStream reader(data, length);
    std::vector<TSSectionDescriptor> records;
    const int loopLength = size > 0 ? int(int8_t(data[0])) * 4 : 0;   // negative lengths too
    reader.SetBytePosition(size > 1 ? data[1] % 8 : 0);
    TSReadDescriptorLoop(environment, records, reader, loopLength);
    TSReadDescriptorLoop(environment, records, reader, length);
    for (const TSSectionDescriptor& record : records)
        record.Dump();
    return 0;
}
