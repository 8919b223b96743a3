/*
 * Locates an object descriptor update command behind a header whose length is not stored, by
 * trying start offsets until a size field ends exactly at the CRC, and dumps that header length
 * with the command.
 */
#include "TSSectionMP4Object.h"

#include "ts/core/TSDebugEntry.h"

namespace {

constexpr uint8_t kObjectDescrUpdateTag = 0x01;
constexpr int kMaxSizeBytes = 4;

}   // namespace

TSSectionMP4Object::TSSectionMP4Object(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                       int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // The section spans section_length + 3 bytes and its last four are the CRC, which therefore
    // starts at section_length - 1.
    const int32_t crcOffset = int32_t(section_length) - 1;
    if (section_length <= 9 || this->length < int32_t(section_length) + 3)
        return;
    const auto* b = reinterpret_cast<const uint8_t*>(this->bytes.Get());
    for (int32_t k = 8; k <= int32_t(section_length) - 4; k++) {
        if (b[k] != kObjectDescrUpdateTag)
            continue;
        uint32_t size = 0;
        int32_t i = k + 1;
        bool complete = false;
        for (int n = 0; n < kMaxSizeBytes && i < crcOffset; n++) {
            const uint8_t byte = b[i++];
            size = size << 7 | (byte & 0x7F);
            if (!(byte & 0x80)) {
                complete = true;
                break;
            }
        }
        // With section_length 20 the CRC is at 19: a tag at 10 and a size byte of 7 give i = 12,
        // and 12 + 7 = 19 fits, so hdrLength becomes 2. A size field that reaches the CRC or still
        // continues after four bytes is rejected.
        if (!complete || int64_t(i) + size != crcOffset)
            continue;
        hdrLength = k - 8;
        objectDescriptorUpdate = std::make_unique<TSMP4CmdObjectDescriptorUpdate>(kObjectDescrUpdateTag,
                                                                                   int32_t(size), b + i);
        return;
    }
}

TSSectionMP4Object::~TSSectionMP4Object() = default;

void TSSectionMP4Object::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "hdr length", kTSDebugHex, &hdrLength, 4);
    if (objectDescriptorUpdate)
        objectDescriptorUpdate->FillDebugEntry(
            *entry.AddChild(std::make_unique<TSDebugEntry>("ObjectDescriptorUpdate")));
}
