// Random bytes as ATSC sections (through the factory and the dumps) and as multiple string structures,
// rating regions and the three ATSC descriptors.
#include "ts/tables/atsc/TSATSCDescriptors.h"
#include "ts/tables/atsc/TSATSCStrings.h"
#include "ts/tables/atsc/TSSectionPNM.h"
#include "ts/tables/atsc/TSSectionVCT.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/core/TSSection.h"

#include "foundation/BitStream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {
// Discards each line, so the dump code runs in full without flooding the fuzzer's output.
void Drop(const char*, int) {}
constexpr uint8_t kTableIDs[] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                                 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD};
}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A function-local static is initialised once, so the sink is installed on the first input and
    // stays for the later ones.
    static const TSDebugSink kInstalled = TSSetDebugSink(&Drop);
    (void)kInstalled;
    // The cap is applied before the cast, so length cannot turn negative for a huge input.
    const int32_t length = int32_t(size > 4096 ? 4096 : size);

    // The structure itself, from an exact-size copy.
    std::vector<uint8_t> copy(data, data + length);
    ATSC_Multiple_String_Structure strings(nullptr, length, copy.data());
    // Asks for language 0 and for the last string's language, or 1 when there are no strings.
    // GetString has to return a string in both cases, and the caller releases it.
    for (uint32_t language : {0u, strings.strings.empty() ? 1u : strings.strings.back().language}) {
        CFStringRef s = strings.GetString(language);
        if (!s)
            __builtin_trap();
        CFRelease(s);
    }
    BitStream reader(copy.data(), length);
    // Regions are read back to back. A region that consumes nothing would repeat for ever, so lack
    // of progress ends the loop.
    while (reader.GetBitsLeft() > 15) {
        const int32_t before = reader.GetBitsLeft();
        ATSC_Rating_Region region(nullptr, reader);
        if (reader.GetBitsLeft() >= before)
            break;
    }
    // A descriptor's length field is one byte, so 255 is the longest payload a real one can have.
    const uint32_t descriptorLength = uint32_t(length > 255 ? 255 : length);
    TSSectionDescriptor_ATSC_Content_Advisory advisory(nullptr, 0x87, descriptorLength, copy.data());
    TSSectionDescriptor_ATSC_Component_Name name(nullptr, 0xA3, descriptorLength, copy.data());
    TSSectionDescriptor_ATSC_Extended_Channel_Name longName(nullptr, 0xA0, descriptorLength, copy.data());
    advisory.Dump();
    name.Dump();
    longName.Dump();

    // Every ATSC table_id over the same body.
    if (length >= 1) {
        for (uint8_t id : kTableIDs) {
            // Just the first byte changes between rounds, so each table parser sees the same body.
            copy[0] = id;
            auto section = TSSection::Create(nullptr, copy.data(), length);
            section->Dump();
            // The names are thrown away; collecting them runs the descriptor name parsing on the
            // channels found.
            std::vector<ATSC_Language_Text> names;
            if (const auto* tvct = dynamic_cast<const TSSectionTVCT*>(section.get()))
                for (const TSSectionTVCT_Channel& channel : tvct->channels)
                    channel.GetNames(names);
            if (const auto* lvct = dynamic_cast<const TSSectionATSC_LVCT*>(section.get()))
                for (const TSSectionATSC_LVCT_Channel& channel : lvct->channels)
                    channel.GetNames(names);
        }
        // The factory never makes this one.
        TSSectionPCI(nullptr, copy.data(), length).Dump();
    }
    return 0;
}
