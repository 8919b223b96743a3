/*
 * Turns a descriptor tag and its bytes into an object of the class that handles that tag. Two
 * constant tables, one for the MPEG systems tags and one for the DVB, ATSC and ISDB tags, pair a
 * tag with a class name and a creating function. CreateDescriptor looks the tag up by binary
 * search, which relies on the rows being sorted, and calls the function it finds. It is registered
 * through TSSetDescriptorFactory during static initialization, so nothing here has to be called
 * first. The two functions at the end hand out the tables themselves as read-only views.
 */
#include "TSFactoryTables.h"

#include "ts/descriptors/TSDVBEventDescriptors.h"
#include "ts/descriptors/TSDeliveryDescriptors.h"
#include "ts/descriptors/TSDVBServiceDescriptors.h"
#include "ts/descriptors/TSDVBStreamDescriptors.h"
#include "ts/descriptors/TSMPEG2Descriptors.h"
#include "ts/descriptors/TSMPEG4Descriptors.h"
#include "ts/descriptors/TSSectionDescriptor_Teletext.h"
#include "ts/tables/atsc/TSATSCDescriptors.h"

#include <algorithm>
#include <array>

namespace {

// Gives each class a creating function of one common signature, so that its address can stand in a
// constant table. T must derive from TSSectionDescriptor and have a constructor taking these four
// arguments. The caller owns the result.
template <class T>
std::unique_ptr<TSSectionDescriptor> Make(const TSSectionEnvironmentRef& environment, uint8_t tag, uint8_t length,
                                          const uint8_t* bytes)
{
    return std::make_unique<T>(environment, tag, length, bytes);
}

// MPEG-2 and MPEG-4 systems descriptors: used only when MPEG tags are asked for.
constexpr auto kMpegRows = std::to_array<TSDescriptorFactoryRow>({
    {0x02, "TSSectionDescriptor_Video_Stream", &Make<TSSectionDescriptor_Video_Stream>},
    {0x03, "TSSectionDescriptor_Audio_Stream", &Make<TSSectionDescriptor_Audio_Stream>},
    {0x04, "TSSectionDescriptor_Hierarchy", &Make<TSSectionDescriptor_Hierarchy>},
    {0x05, "TSSectionDescriptor_Registration", &Make<TSSectionDescriptor_Registration>},
    {0x06, "TSSectionDescriptor_Data_Stream_Alignement", &Make<TSSectionDescriptor_Data_Stream_Alignement>},
    {0x07, "TSSectionDescriptor_Target_Background_Grid", &Make<TSSectionDescriptor_Target_Background_Grid>},
    {0x09, "TSSectionDescriptor_CA", &Make<TSSectionDescriptor_CA>},
    {0x0A, "TSSectionDescriptor_ISO_639_Language", &Make<TSSectionDescriptor_ISO_639_Language>},
    {0x0B, "TSSectionDescriptor_System_Clock", &Make<TSSectionDescriptor_System_Clock>},
    {0x0C, "TSSectionDescriptor_Multiplex_Buffer_Utilization", &Make<TSSectionDescriptor_Multiplex_Buffer_Utilization>},
    {0x0D, "TSSectionDescriptor_Copyright", &Make<TSSectionDescriptor_Copyright>},
    {0x0E, "TSSectionDescriptor_Maximum_Bitrate", &Make<TSSectionDescriptor_Maximum_Bitrate>},
    {0x0F, "TSSectionDescriptor_Private_Data_Indicator", &Make<TSSectionDescriptor_Private_Data_Indicator>},
    {0x10, "TSSectionDescriptor_Smoothing_Buffer", &Make<TSSectionDescriptor_Smoothing_Buffer>},
    {0x11, "TSSectionDescriptor_STD", &Make<TSSectionDescriptor_STD>},
    {0x1B, "TSSectionDescriptor_MPEG4_Video", &Make<TSSectionDescriptor_MPEG4_Video>},
    {0x1C, "TSSectionDescriptor_MPEG4_Audio", &Make<TSSectionDescriptor_MPEG4_Audio>},
    {0x1D, "TSSectionDescriptor_IOD", &Make<TSSectionDescriptor_IOD>},
    {0x1E, "TSSectionDescriptor_SL", &Make<TSSectionDescriptor_SL>},
    {0x1F, "TSSectionDescriptor_FMC", &Make<TSSectionDescriptor_FMC>},
    {0x20, "TSSectionDescriptor_External_ES_ID", &Make<TSSectionDescriptor_External_ES_ID>},
    {0x23, "TSSectionDescriptor_MultiplexBuffer", &Make<TSSectionDescriptor_MultiplexBuffer>},
});

// DVB, ATSC and ISDB descriptors: used whatever the flag.
constexpr auto kDvbRows = std::to_array<TSDescriptorFactoryRow>({
    {0x40, "TSSectionDescriptor_Network_Name", &Make<TSSectionDescriptor_Network_Name>},
    {0x41, "TSSectionDescriptor_Service_List", &Make<TSSectionDescriptor_Service_List>},
    {0x43, "TSSectionDescriptor_Delivery_Satellite", &Make<TSSectionDescriptor_Delivery_Satellite>},
    {0x44, "TSSectionDescriptor_Delivery_Cable", &Make<TSSectionDescriptor_Delivery_Cable>},
    {0x45, "TSSectionDescriptor_VBI_Data", &Make<TSSectionDescriptor_VBI_Data>},
    {0x46, "TSSectionDescriptor_Teletext", &Make<TSSectionDescriptor_Teletext>},
    {0x47, "TSSectionDescriptor_Bouquet_Name", &Make<TSSectionDescriptor_Bouquet_Name>},
    {0x48, "TSSectionDescriptor_Service", &Make<TSSectionDescriptor_Service>},
    {0x49, "TSSectionDescriptor_Country_Availability", &Make<TSSectionDescriptor_Country_Availability>},
    {0x4A, "TSSectionDescriptor_Linkage", &Make<TSSectionDescriptor_Linkage>},
    {0x4D, "TSSectionDescriptor_Short_Event", &Make<TSSectionDescriptor_Short_Event>},
    {0x4E, "TSSectionDescriptor_Extended_Event", &Make<TSSectionDescriptor_Extended_Event>},
    {0x50, "TSSectionDescriptor_Component", &Make<TSSectionDescriptor_Component>},
    {0x52, "TSSectionDescriptor_Stream_Identifier", &Make<TSSectionDescriptor_Stream_Identifier>},
    {0x53, "TSSectionDescriptor_CA_Identifier", &Make<TSSectionDescriptor_CA_Identifier>},
    {0x54, "TSSectionDescriptor_Content", &Make<TSSectionDescriptor_Content>},
    {0x55, "TSSectionDescriptor_Parental_Rating", &Make<TSSectionDescriptor_Parental_Rating>},
    {0x56, "TSSectionDescriptor_Teletext", &Make<TSSectionDescriptor_Teletext>},
    {0x58, "TSSectionDescriptor_LocalTimeOffset", &Make<TSSectionDescriptor_LocalTimeOffset>},
    {0x5A, "TSSectionDescriptor_Delivery_Terrestrial", &Make<TSSectionDescriptor_Delivery_Terrestrial>},
    {0x5F, "TSSectionDescriptor_Private_Data_Specifier", &Make<TSSectionDescriptor_Private_Data_Specifier>},
    {0x64, "TSSectionDescriptor_Data_Broadcast", &Make<TSSectionDescriptor_Data_Broadcast>},
    {0x66, "TSSectionDescriptor_Data_Broadcast_ID", &Make<TSSectionDescriptor_Data_Broadcast_ID>},
    {0x6A, "TSSectionDescriptor_AC3", &Make<TSSectionDescriptor_AC3>},
    {0x6C, "TSSectionDescriptor_CellList", &Make<TSSectionDescriptor_CellList>},
    {0x6D, "TSSectionDescriptor_CellFrequencyLink", &Make<TSSectionDescriptor_CellFrequencyLink>},
    {0x83, "TSSectionDescriptor_LCN", &Make<TSSectionDescriptor_LCN>},
    {0x87, "TSSectionDescriptor_ATSC_Content_Advisory", &Make<TSSectionDescriptor_ATSC_Content_Advisory>},
    {0xA0, "TSSectionDescriptor_ATSC_Extended_Channel_Name", &Make<TSSectionDescriptor_ATSC_Extended_Channel_Name>},
    {0xA3, "TSSectionDescriptor_ATSC_Component_Name", &Make<TSSectionDescriptor_ATSC_Component_Name>},
    {0xFA, "TSSectionDescriptor_ISDB_Terrestrial_Delivery_System", &Make<TSSectionDescriptor_ISDB_Terrestrial_Delivery_System>},
});

// Compares neighbouring rows only, which is enough to prove the whole order. Equal tags fail as
// well, so a tag entered twice is caught: a second 0x0A after the first gives false. Being
// constexpr, it can run inside the static_asserts below.
constexpr bool StrictlyAscending(std::span<const TSDescriptorFactoryRow> rows)
{
    // Starting at 1 keeps rows[i - 1] in range, and a table of no rows or one row passes.
    for (size_t i = 1; i < rows.size(); i++)
        if (rows[i - 1].tag >= rows[i].tag)
            return false;
    return true;
}
// Find depends on this order. In an unsorted table the binary search could miss a row that is
// there, so a row added in the wrong place stops the build instead.
static_assert(StrictlyAscending(kMpegRows), "MPEG descriptor rows must be sorted by tag and unique");
// Each table is checked by itself, so this wouldn't notice a tag present in both. At present the
// MPEG tags end at 0x23 and these start at 0x40. One class may serve several tags, as the teletext
// class does for 0x46 and 0x56.
static_assert(StrictlyAscending(kDvbRows), "DVB descriptor rows must be sorted by tag and unique");

// Returns a pointer into the constant table, valid for the whole run and not to be freed, or null
// when the tag has no row.
const TSDescriptorFactoryRow* Find(std::span<const TSDescriptorFactoryRow> rows, uint8_t tag)
{
    // Finds the first row whose tag isn't below the one wanted, which need not be a match: 0x08 in
    // the MPEG table lands on the row for 0x09.
    const auto row = std::lower_bound(rows.begin(), rows.end(), tag,
                                      [](const TSDescriptorFactoryRow& r, uint8_t t) { return r.tag < t; });
    // The end test has to come first, because a tag above the last row, such as 0x30 in the MPEG
    // table, leaves no row to look at.
    return row != rows.end() && row->tag == tag ? &*row : nullptr;
}

// Tag 0x02 gives a video stream descriptor with mpegTags set and null without it, while 0x48 gives
// a service descriptor either way. The caller must be ready for null, the answer to any tag
// without a row.
std::unique_ptr<TSSectionDescriptor> CreateDescriptor(const TSSectionEnvironmentRef& environment, uint8_t tag,
                                                      uint8_t length, const uint8_t* bytes, bool mpegTags)
{
    // The MPEG table is asked first, so its row would win if a tag were ever listed in both.
    const TSDescriptorFactoryRow* row = mpegTags ? Find(kMpegRows, tag) : nullptr;
    if (!row)
        row = Find(kDvbRows, tag);
    // The bytes and length are passed on as they came; nothing is checked against the tag here.
    return row ? row->make(environment, tag, length, bytes) : nullptr;
}

// The call is what counts: initializing this constant installs the factory before this file's
// functions are used. The tables are compile-time constants and so are ready by then. The order
// among static initializers of different source files isn't fixed, so one elsewhere can't rely on
// the factory being in place.
const TSDescriptorFactory kInstalled = TSSetDescriptorFactory(&CreateDescriptor);

}   // namespace

// The view refers to the static table, so it stays valid and can be kept. Its rows come in
// ascending tag order.
std::span<const TSDescriptorFactoryRow> TSMpegDescriptorFactoryRows() { return kMpegRows; }

// The same kind of view, over the rows that CreateDescriptor uses whatever mpegTags says.
std::span<const TSDescriptorFactoryRow> TSDvbDescriptorFactoryRows() { return kDvbRows; }
