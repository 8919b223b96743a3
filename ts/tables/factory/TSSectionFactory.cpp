/*
 * Maps the table_id in a section's first byte to the class that parses it. A constant table pairs
 * table_ids with a class name and a maker function, and a binary search over it finds the row. The
 * search function is registered with the core by a static initialiser, so no setup call is needed,
 * but this object file must be linked into the program for the rows to take effect. The same table
 * is handed out as a span, so a listing and the lookup cannot disagree.
 */
#include "TSFactoryTables.h"

#include "ts/tables/TSSectionEIT.h"
#include "ts/tables/TSSectionINT.h"
#include "ts/tables/TSSectionMP4Object.h"
#include "ts/tables/TSSectionMPE.h"
#include "ts/tables/TSSectionNIT.h"
#include "ts/tables/TSSectionPAT.h"
#include "ts/tables/TSSectionPMT.h"
#include "ts/tables/TSSectionQRT.h"
#include "ts/tables/TSSectionSDT.h"
#include "ts/tables/TSSectionTDT.h"
#include "ts/tables/atsc/TSSectionATSCEIT.h"
#include "ts/tables/atsc/TSSectionMGT.h"
#include "ts/tables/atsc/TSSectionOutOfBand.h"
#include "ts/tables/atsc/TSSectionPNM.h"
#include "ts/tables/atsc/TSSectionVCT.h"

#include <algorithm>
#include <iterator>

namespace {

// Gives every section class a plain function of one signature, so that its address fits the make
// column of a row. T needs a constructor taking the environment, the bytes and the length.
template <class T>
std::unique_ptr<TSSection> Make(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
{
    return std::make_unique<T>(environment, bytes, length);
}

// One row per table_id, sorted; table_ids without a row (0xFF among them) give the generic section.
constexpr TSSectionFactoryRow kRows[] = {
    {0x00, "TSSectionPAT", &Make<TSSectionPAT>},
    {0x01, "TSSectionCAT", &Make<TSSectionCAT>},
    {0x02, "TSSectionPMT", &Make<TSSectionPMT>},
    {0x03, "TSSectionTSDT", &Make<TSSectionTSDT>},
    {0x05, "TSSectionMP4Object", &Make<TSSectionMP4Object>},
    {0x3E, "TSSectionMPE", &Make<TSSectionMPE>},
    {0x40, "TSSectionNIT", &Make<TSSectionNIT>}, {0x41, "TSSectionNIT", &Make<TSSectionNIT>},
    {0x42, "TSSectionSDT", &Make<TSSectionSDT>},
    {0x46, "TSSectionSDT", &Make<TSSectionSDT>},
    {0x4A, "TSSectionBAT", &Make<TSSectionBAT>},
    {0x4C, "TSSectionINT", &Make<TSSectionINT>},
#define TS_EIT(id) {id, "TSSectionEIT", &Make<TSSectionEIT>}
    TS_EIT(0x4E), TS_EIT(0x4F), TS_EIT(0x50), TS_EIT(0x51), TS_EIT(0x52), TS_EIT(0x53), TS_EIT(0x54), TS_EIT(0x55),
    TS_EIT(0x56), TS_EIT(0x57), TS_EIT(0x58), TS_EIT(0x59), TS_EIT(0x60), TS_EIT(0x61), TS_EIT(0x62), TS_EIT(0x63),
    TS_EIT(0x64), TS_EIT(0x65), TS_EIT(0x66), TS_EIT(0x67), TS_EIT(0x68), TS_EIT(0x69),
#undef TS_EIT
    {0x70, "TSSectionTDT", &Make<TSSectionTDT>},
    {0x71, "TSSectionRST", &Make<TSSectionRST>},
    {0x73, "TSSectionTOT", &Make<TSSectionTOT>},
    {0x78, "TSSectionMPEFEC", &Make<TSSectionMPEFEC>},
    {0x7E, "TSSectionDIT", &Make<TSSectionDIT>},
    {0x7F, "TSSectionSIT", &Make<TSSectionSIT>},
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

// Compares neighbours with >=, so a repeated table_id fails as well as one out of order. The
// binary search in CreateSection relies on this order.
constexpr bool StrictlyAscending()
{
    for (size_t i = 1; i < std::size(kRows); i++)
        if (kRows[i - 1].tableID >= kRows[i].tableID)
            return false;
    return true;
}
static_assert(StrictlyAscending(), "section factory rows must be sorted by table_id and unique");

// Needs at least one byte, because the table_id is read before length is used. A null result means
// that no row matches, not that parsing failed.
std::unique_ptr<TSSection> CreateSection(const TSSectionEnvironmentRef& environment, const uint8_t* bytes,
                                         int32_t length)
{
    const uint8_t tableID = bytes[0];
    // Finds the first row whose table_id is not below the wanted one, which may be a different
    // one: 0x43 lands on the row of 0x46, and 0xFF runs off the end. Both tests below are
    // therefore needed, the end test first.
    const auto* row = std::lower_bound(std::begin(kRows), std::end(kRows), tableID,
                                       [](const TSSectionFactoryRow& r, uint8_t id) { return r.tableID < id; });
    if (row == std::end(kRows) || row->tableID != tableID)
        return nullptr;
    return row->make(environment, bytes, length);
}

// Installed before main; the core reads the hook only afterwards.
const TSSectionFactory kInstalled = TSSetSectionFactory(&CreateSection);

}   // namespace

// The span views a constant array of static storage, so it stays valid for the whole run.
std::span<const TSSectionFactoryRow> TSSectionFactoryRows() { return kRows; }
