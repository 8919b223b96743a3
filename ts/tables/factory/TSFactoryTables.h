#pragma once
// The rows of the section and descriptor factories that this library installs into the transport-stream
// core at static initialisation: table_id or tag -> class. Each table is sorted by key, unique, and checked
// at compile time; a key without a row gives the generic class.

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>
#include <memory>
#include <span>

using TSSectionMaker = std::unique_ptr<TSSection> (*)(const TSSectionEnvironmentRef& environment,
                                                      const uint8_t* bytes, int32_t length);
using TSDescriptorMaker = std::unique_ptr<TSSectionDescriptor> (*)(const TSSectionEnvironmentRef& environment,
                                                                   uint8_t tag, uint8_t length, const uint8_t* bytes);

struct TSSectionFactoryRow {
    uint8_t tableID;
    const char* className;
    TSSectionMaker make;
};

struct TSDescriptorFactoryRow {
    uint8_t tag;
    const char* className;
    TSDescriptorMaker make;
};

// The section table by table_id.
std::span<const TSSectionFactoryRow> TSSectionFactoryRows();
// The descriptor table used only when MPEG tags are asked for.
std::span<const TSDescriptorFactoryRow> TSMpegDescriptorFactoryRows();
// The DVB, ATSC and ISDB descriptor table, always used.
std::span<const TSDescriptorFactoryRow> TSDvbDescriptorFactoryRows();
