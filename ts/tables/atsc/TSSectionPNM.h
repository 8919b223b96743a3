#pragma once
// Program name (0xC1) and program information (0xC0) messages of the ATSC table_id range, and the content
// identification section, which no table_id leads to.

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include "foundation/TCFString.h"

#include <cstdint>
#include <vector>

class TSDebugEntry;

// Short header; the version and program identifier go into the base fields (version_number,
// table_id_extension). The names are DVB SI texts in the message's language, cut at the section's end.
class TSSectionATSC_PNM : public TSSection {
public:
    TSSectionATSC_PNM(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionATSC_PNM() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint32_t ISO_639_language_code = 0;   // the 24 bits as read
    uint8_t sequence = 0;
    uint8_t program_epoch_number = 0;
    uint8_t display_name_when_not_auth = 0;
    uint8_t use_alt_name_in_purchase_history = 0;
    uint8_t use_alt_name_if_not_auth = 0;
    uint8_t display_ratings = 0;
    TCFString program_name;
    TCFString alternate_program_name;
    int32_t additional_name_count = 0;
    std::vector<TCFString> additional_names;
    std::vector<TSSectionDescriptor> descriptors;   // up to the CRC
};

// Short header; the body is not parsed.
class TSSectionATSC_PIM : public TSSection {
public:
    TSSectionATSC_PIM(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionATSC_PIM() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;
};

class TSSectionPCI : public TSSection {
public:
    TSSectionPCI(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionPCI() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint32_t contentID = 0;
    uint32_t durationHMS = 0;   // the 24 bits as read
    std::vector<TSSectionDescriptor> descriptors;
};
