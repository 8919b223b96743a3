#include "TSFactoryTables.h"

#include "ts/descriptors/TSSectionDescriptor_Teletext.h"

#include <algorithm>
#include <array>

namespace {

template <class T>
std::unique_ptr<TSSectionDescriptor> Make(const TSSectionEnvironmentRef& environment, uint8_t tag, uint8_t length,
                                          const uint8_t* bytes)
{
    return std::make_unique<T>(environment, tag, length, bytes);
}

// MPEG-2 and MPEG-4 systems descriptors: used only when MPEG tags are asked for.
constexpr std::array<TSDescriptorFactoryRow, 0> kMpegRows{};

// DVB, ATSC and ISDB descriptors: used whatever the flag.
constexpr auto kDvbRows = std::to_array<TSDescriptorFactoryRow>({
    {0x46, "TSSectionDescriptor_Teletext", &Make<TSSectionDescriptor_Teletext>},
    {0x56, "TSSectionDescriptor_Teletext", &Make<TSSectionDescriptor_Teletext>},
});

constexpr bool StrictlyAscending(std::span<const TSDescriptorFactoryRow> rows)
{
    for (size_t i = 1; i < rows.size(); i++)
        if (rows[i - 1].tag >= rows[i].tag)
            return false;
    return true;
}
static_assert(StrictlyAscending(kMpegRows), "MPEG descriptor rows must be sorted by tag and unique");
static_assert(StrictlyAscending(kDvbRows), "DVB descriptor rows must be sorted by tag and unique");

const TSDescriptorFactoryRow* Find(std::span<const TSDescriptorFactoryRow> rows, uint8_t tag)
{
    const auto row = std::lower_bound(rows.begin(), rows.end(), tag,
                                      [](const TSDescriptorFactoryRow& r, uint8_t t) { return r.tag < t; });
    return row != rows.end() && row->tag == tag ? &*row : nullptr;
}

std::unique_ptr<TSSectionDescriptor> CreateDescriptor(const TSSectionEnvironmentRef& environment, uint8_t tag,
                                                      uint8_t length, const uint8_t* bytes, bool mpegTags)
{
    const TSDescriptorFactoryRow* row = mpegTags ? Find(kMpegRows, tag) : nullptr;
    if (!row)
        row = Find(kDvbRows, tag);
    return row ? row->make(environment, tag, length, bytes) : nullptr;
}

const TSDescriptorFactory kInstalled = TSSetDescriptorFactory(&CreateDescriptor);

}   // namespace

std::span<const TSDescriptorFactoryRow> TSMpegDescriptorFactoryRows() { return kMpegRows; }

std::span<const TSDescriptorFactoryRow> TSDvbDescriptorFactoryRows() { return kDvbRows; }
