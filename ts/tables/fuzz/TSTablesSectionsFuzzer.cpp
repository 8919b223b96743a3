// Random sections through the section factory and the dumps (to a sink that drops the lines). The first
// byte steers: bit 0 writes a valid CRC_32 where section_length puts it, bits 1 and 2 pick the ISDB
// environments; the section follows, its table_id in its own first byte.
#include "ts/descriptors/TSMPEG4Descriptors.h"
#include "ts/tables/TSSectionMPE.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/core/TSSection.h"

#include "foundation/CRC32MPEG2.h"

#include <boost/make_shared.hpp>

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
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> section(data + 1, data + (size > 4097 ? 4097 : size));
    if ((control & 1) && section.size() >= 3) {
        const size_t end = size_t((section[1] & 0x0F) << 8 | section[2]) + 3;
        if (end >= 7 && end <= section.size()) {
            const uint32_t crc = CRC32MPEG2(section.data(), end - 4, 0xFFFFFFFF);
            for (int i = 0; i < 4; i++)
                section[end - 4 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
        }
    }
    TSSectionEnvironmentRef environment;
    if (control & 6) {
        environment = boost::make_shared<TSSectionEnvironment>();
        environment->flags = (control & 2 ? TSSectionEnvironment::kISDB : 0) |
                             (control & 4 ? TSSectionEnvironment::kISDBVariant : 0);
    }

    const auto typed = TSSection::Create(environment, section.data(), int32_t(section.size()));
    typed->Dump();
    typed->GetSummary();
    (void)typed->IsSameVersion(*typed);
    (void)typed->CreateTyped();

    // The payload dumps and the 14496-1 objects over the raw bytes as well.
    TSDebugEntry root("root");
    TSDumpIPDatagram(root, section.data(), int32_t(section.size()));
    const TSMP4CmdObjectDescriptorUpdate command(1, int32_t(section.size()), section.data());
    command.FillDebugEntry(root);
    const TSMP4DescriptorOD od(2, int32_t(section.size()), section.data());
    od.FillDebugEntry(root);
    root.Print(0);
    return 0;
}
