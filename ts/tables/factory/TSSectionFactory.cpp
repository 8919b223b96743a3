#include "TSFactoryTables.h"

#include "ts/tables/TSSectionPMT.h"
#include "ts/tables/TSSectionQRT.h"
#include "ts/tables/atsc/TSSectionATSCEIT.h"
#include "ts/tables/atsc/TSSectionMGT.h"
#include "ts/tables/atsc/TSSectionOutOfBand.h"
#include "ts/tables/atsc/TSSectionPNM.h"
#include "ts/tables/atsc/TSSectionVCT.h"

#include <algorithm>
#include <iterator>

namespace {

template <class T>
std::unique_ptr<TSSection> Make(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
{
    return std::make_unique<T>(environment, bytes, length);
}

// One row per table_id, sorted; table_ids without a row (0xFF among them) give the generic section.
constexpr TSSectionFactoryRow kRows[] = {
    {0x02, "TSSectionPMT", &Make<TSSectionPMT>},
    {0xC0, "TSSectionATSC_PIM", &Make<TSSectionATSC_PIM>},
    {0xC1, "TSSectionATSC_PNM", &Make<TSSectionATSC_PNM>},
    {0xC2, "TSSectionATSC_NIT", &Make<TSSectionATSC_NIT>},
    {0xC3, "TSSectionNTT", &Make<TSSectionNTT>},
    {0xC4, "TSSectionATSC_SVCT", &Make<TSSectionATSC_SVCT>},
    {0xC7, "TSSectionMGT", &Make<TSSectionMGT>},
    {0xC8, "TSSectionTVCT", &Make<TSSectionTVCT>},
    {0xC9, "TSSectionATSC_LVCT", &Make<TSSectionATSC_LVCT>},
    {0xCB, "TSSectionATSC_EIT", &Make<TSSectionATSC_EIT>},
    {0xCC, "TSSectionETT", &Make<TSSectionETT>},
    {0xCD, "TSSectionSTT", &Make<TSSectionSTT>},
    {0xFE, "TSSectionQRT", &Make<TSSectionQRT>},
};

constexpr bool StrictlyAscending()
{
    for (size_t i = 1; i < std::size(kRows); i++)
        if (kRows[i - 1].tableID >= kRows[i].tableID)
            return false;
    return true;
}
static_assert(StrictlyAscending(), "section factory rows must be sorted by table_id and unique");

std::unique_ptr<TSSection> CreateSection(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                         int32_t length)
{
    const uint8_t tableID = bytes[0];
    const auto* row = std::lower_bound(std::begin(kRows), std::end(kRows), tableID,
                                       [](const TSSectionFactoryRow& r, uint8_t id) { return r.tableID < id; });
    if (row == std::end(kRows) || row->tableID != tableID)
        return nullptr;
    return row->make(environment, bytes, length);
}

// Installed before main; the core reads the hook only afterwards.
const TSSectionFactory kInstalled = TSSetSectionFactory(&CreateSection);

}   // namespace

std::span<const TSSectionFactoryRow> TSSectionFactoryRows() { return kRows; }
