/*
 * Parses the DVB service description and selection information tables, which share one pattern: a
 * short fixed header, then entries that each carry their own descriptor loop. The section
 * constructor passes its reader from entry to entry, and each entry leaves it where the next one
 * begins. Fixed parts are read whole or not at all, so a truncated section gives zeros and fewer
 * entries.
 */
#include "TSSectionSDT.h"

#include "ts/core/TSDebugEntry.h"

#include "foundation/BitStream.h"

TSSectionSDT_Service::TSSectionSDT_Service(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // 16 + 6 + 1 + 1 + 3 + 1 + 12 = 40 bits come before the descriptors.
    if (reader.GetBitsLeft() < 40)
        return;
    service_id = uint16_t(reader.ReadBits(16));
    reader.SkipBits(6);
    EIT_schedule_flag = uint8_t(reader.ReadBits(1));
    EIT_present_following_flag = uint8_t(reader.ReadBits(1));
    running_status = uint8_t(reader.ReadBits(3));
    free_CA_mode = uint8_t(reader.ReadBits(1));
    descriptors_loop_length = uint16_t(reader.ReadBits(12));
    // The loop length has to be read first, as it tells how many bytes of descriptors belong to
    // this service.
    TSReadDescriptorLoop(environment, descriptors, reader, descriptors_loop_length);
}

TSSectionSDT_Service::~TSSectionSDT_Service() = default;

void TSSectionSDT_Service::FillDebugEntry(TSDebugEntry& entry) const
{
    TSDebugAddField(entry, "service_id", kTSDebugDecimal, &service_id, 2);
    TSDebugAddField(entry, "EIT_schedule_flag", kTSDebugDecimal, &EIT_schedule_flag, 1);
    TSDebugAddField(entry, "EIT_present_following_flag", kTSDebugDecimal, &EIT_present_following_flag, 1);
    TSDebugAddField(entry, "running_status", kTSDebugDecimal, &running_status, 1);
    TSDebugAddField(entry, "free_CA_mode", kTSDebugDecimal, &free_CA_mode, 1);
    TSDebugAddDescriptorList(entry, descriptors);
}

TSSectionSDT::TSSectionSDT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // More than 23 bits means the 16-bit network id and the 8 bits skipped after it are both
    // there. If they are not, the loop below finds too little for a service as well.
    if (reader.GetBitsLeft() > 23) {
        original_network_id = uint16_t(reader.ReadBits(16));
        reader.SkipBits(8);
    }
    // The limit equals the minimum the entry's constructor checks, so no empty service is added,
    // and each pass consumes at least 5 bytes. A change to one limit needs the same change to the
    // other.
    while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() >= 40)
        services.emplace_back(environment, reader);
}

TSSectionSDT::~TSSectionSDT() = default;

void TSSectionSDT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "original_network_id", kTSDebugDecimal, &original_network_id, 2);
    TSDebugAddPartList(entry, "Service", services);
}

TSSectionSIT_Service::TSSectionSIT_Service(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // This entry has no byte of EIT flags, so its fixed part is 16 + 1 + 3 + 12 = 32 bits, one
    // byte shorter than in the service description.
    if (reader.GetBitsLeft() < 32)
        return;
    service_id = uint16_t(reader.ReadBits(16));
    DVB_reserved_future_use = uint8_t(reader.ReadBits(1));
    running_status = uint8_t(reader.ReadBits(3));
    service_loop_length = uint16_t(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, service_loop_length);
}

TSSectionSIT_Service::~TSSectionSIT_Service() = default;

void TSSectionSIT_Service::FillDebugEntry(TSDebugEntry& entry) const
{
    TSDebugAddField(entry, "service_id", kTSDebugDecimal, &service_id, 2);
    TSDebugAddField(entry, "DVB_reserved_future_use", kTSDebugDecimal, &DVB_reserved_future_use, 1);
    TSDebugAddField(entry, "running_status", kTSDebugDecimal, &running_status, 1);
    TSDebugAddField(entry, "service_loop_length", kTSDebugDecimal, &service_loop_length, 2);
    TSDebugAddDescriptorList(entry, descriptors);
}

TSSectionSIT::TSSectionSIT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // The 4 reserved bits and the 12-bit loop length make the 16 bits needed here. The descriptors
    // that follow must be consumed before the services, which start right behind them.
    if (reader.GetBitsLeft() > 15) {
        DVB_reserved_for_future_use = uint8_t(reader.ReadBits(4));
        transmission_info_loop_length = uint16_t(reader.ReadBits(12));
        TSReadDescriptorLoop(environment, descriptors, reader, transmission_info_loop_length);
    }
    // 32 rather than 40, matching the shorter entry.
    while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() >= 32)
        services.emplace_back(environment, reader);
}

TSSectionSIT::~TSSectionSIT() = default;

void TSSectionSIT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "DVB_reserved_for_future_use", kTSDebugDecimal, &DVB_reserved_for_future_use, 1);
    TSDebugAddField(entry, "transmission_info_loop_length", kTSDebugHex, &transmission_info_loop_length, 2);
    TSDebugAddDescriptorList(entry, descriptors);
    TSDebugAddPartList(entry, "Servicer", services);
}
