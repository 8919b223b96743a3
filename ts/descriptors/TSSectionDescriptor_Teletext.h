#pragma once
// The DVB teletext descriptor (tags 0x46 and 0x56): one entry per announced page.

#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>
#include <vector>

struct TSTeletextEntry {
    uint32_t language = 0;   // converted to the two-letter form where the code is known
    uint8_t teletext_type = 0;
    uint8_t teletext_magazine_number = 0;
    uint8_t teletext_page_number = 0;   // as transmitted: two 4-bit page digits
};

class TSSectionDescriptor_Teletext : public TSSectionDescriptor {
public:
    // Reads five-byte entries while they fit; a shorter rest is ignored.
    TSSectionDescriptor_Teletext(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length,
                                 const uint8_t* bytes);
    ~TSSectionDescriptor_Teletext() override;

    // Per entry: language, type, magazine and page, all directly under entry.
    void FillDebugEntry(TSDebugEntry& entry) const override;

    std::vector<TSTeletextEntry> entries;
};
