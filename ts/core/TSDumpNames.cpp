/*
 * Turns numeric codes from transport streams and MP4 descriptors into readable text. The names sit
 * in constant tables searched by bisection, and the build fails if a table is out of order. The
 * functions that take a buffer write a NUL-terminated text cut to its size, give hex or an
 * "Unknown" text for values without a name, and return that same buffer. The genre and stream kind
 * lookups take no buffer and return a pointer to constant text, or null. Stream types go further:
 * descriptors of the program and of the stream can replace the name found in the table. Nothing
 * here changes at run time, so threads only need separate buffers.
 */
#include "TSDumpNames.h"

#include "TSSectionDescriptor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

struct TSNameEntry {
    uint32_t value;
    // Each view covers a whole string literal, so name.data() is NUL-terminated.
    // TSContentGenreName and TSStreamKindName rely on this when they return it as a C string; a
    // view of part of a string would break them.
    std::string_view name;
};
// One row of consecutive values sharing a name.
struct TSNameRange {
    // Both ends belong to the row, so a single value has first equal to last.
    uint32_t first;
    uint32_t last;
    std::string_view name;
};

// Looks for a neighbouring pair where the first value is not below the second; finding none means
// the table ascends. Equal values count as a failure as well, because Find could only ever reach
// the first of two rows with the same value.
template <class Table> constexpr bool IsStrictlyAscending(const Table& table)
{
    return std::adjacent_find(std::begin(table), std::end(table),
                              [](const auto& a, const auto& b) { return a.value >= b.value; }) == std::end(table);
}
// Holds when no row is reversed and each starts after the end of the one before. Gaps are fine:
// 0x50-0x59 followed by 0x60-0x69 passes, but a row starting at 0x59 in second place would not.
// TSTableIDName needs this, since its search compares only the upper ends.
template <class Table> constexpr bool RangesAscending(const Table& table)
{
    for (size_t i = 0; i < std::size(table); i++) {
        if (table[i].first > table[i].last)
            return false;
        if (i > 0 && table[i - 1].last >= table[i].first)
            return false;
    }
    return true;
}

// Values in the gaps have no name and come out as hex, such as 0x43, which falls between the rows
// for 0x42 and 0x46.
constexpr TSNameRange kTableIDNames[] = {
    {0x00, 0x00, "TID_PAT"},         {0x01, 0x01, "TID_CAT"},         {0x02, 0x02, "TID_PMT"},
    {0x03, 0x03, "TID_TSDT"},        {0x04, 0x04, "TID_MP4_SCENE"},   {0x05, 0x05, "TID_MP4_OBJECT"},
    {0x06, 0x06, "TID_META"},        {0x3E, 0x3E, "TID_MPE"},         {0x40, 0x40, "TID_NIT_ACT"},
    {0x41, 0x41, "TID_NIT_OTH"},     {0x42, 0x42, "TID_SDT_ACT"},     {0x46, 0x46, "TID_SDT_OTH"},
    {0x4A, 0x4A, "TID_BAT"},         {0x4C, 0x4C, "TID_INT"},         {0x4E, 0x4E, "TID_EIT_ACT"},
    {0x4F, 0x4F, "TID_EIT_OTH"},     {0x50, 0x59, "TID_EIT_ACT_SCH"}, {0x60, 0x69, "TID_EIT_OTH_SCH"},
    {0x70, 0x70, "TID_TDT"},         {0x71, 0x71, "TID_RST"},         {0x72, 0x72, "TID_ST"},
    {0x73, 0x73, "TID_TOT"},         {0x78, 0x78, "TID_MPE_FEC"},     {0x7E, 0x7E, "TID_DIT"},
    {0x7F, 0x7F, "TID_SIT"},         {0x80, 0x80, "TID_CA_ECM_0"},    {0x81, 0x81, "TID_CA_ECM_1"},
    {0xC0, 0xC0, "TID_ATSC_PIM"},    {0xC1, 0xC1, "TID_ATSC_PNM"},    {0xC2, 0xC2, "TID_ATSC_NIT"},
    {0xC3, 0xC3, "TID_ATSC_NTT"},    {0xC4, 0xC4, "TID_ATSC_SVCT"},   {0xC7, 0xC7, "TID_MGT"},
    {0xC8, 0xC8, "TID_TVCT"},        {0xCB, 0xCB, "TID_ATSC_EIT"},    {0xCC, 0xCC, "TID_ETT"},
    {0xCD, 0xCD, "TID_STT"},         {0xFE, 0xFE, "TID_QRT"},
};
// A new row must go in its sorted place and the count must be raised with it, or the build stops.
// The same holds for the tables below that check their size.
static_assert(std::size(kTableIDNames) == 38 && RangesAscending(kTableIDNames));

// Searched only when the caller asks for MPEG tags, and then before the DVB table. The two share
// no value, as this one ends at 0x2A and the other begins at 0x40, so the order of the searches
// does not change a result.
constexpr TSNameEntry kMpegDescriptorNames[] = {
    {0x02, "DESCR_VIDEO_STREAM"},
    {0x03, "DESCR_AUDIO_STREAM"},
    {0x04, "DESCR_HIERARCHY"},
    {0x05, "DESCR_REGISTRATION"},
    {0x06, "DESCR_DATA_STREAM_ALIGN"},
    {0x07, "DESCR_TARGET_BACKGRID"},
    {0x08, "DESCR_VIDEO_WINDOW"},
    {0x09, "DESCR_CA"},
    {0x0A, "DESCR_ISO_639_LANGUAGE"},
    {0x0B, "DESCR_SYSTEM_CLOCK"},
    {0x0C, "DESCR_MULTIPLEX_BUFFER_UTIL"},
    {0x0D, "DESCR_COPYRIGHT"},
    {0x0E, "DESCR_MAXIMUM_BITRATE"},
    {0x0F, "DESCR_PRIVATE_DATA_IND"},
    {0x10, "DESCR_SMOOTHING_BUFFER"},
    {0x11, "DESCR_STD"},
    {0x12, "DESCR_IBP"},
    {0x13, "DESCR_CAROUSEL"},
    {0x14, "DESCR_ASSOCIATION"},
    {0x15, "DESCR_DEFERRED_ASSOCIATION"},
    {0x16, "DESCR_ISO13818_6_RESERVED"},
    {0x17, "DESCR_NTP_REFERENCE"},
    {0x18, "DESCR_NTP_ENDPOINT"},
    {0x19, "DESCR_STREAM_MODE"},
    {0x1A, "DESCR_STREAM_EVENT"},
    {0x1B, "DESCR_MPEG4_VIDEO"},
    {0x1C, "DESCR_MPEG4_AUDIO"},
    {0x1D, "DESCR_IOD"},
    {0x1E, "DESCR_SL"},
    {0x1F, "DESCR_FMC"},
    {0x20, "DESCR_EXTERNAL_ES_ID"},
    {0x21, "DESCR_MUX_CODE"},
    {0x22, "DESCR_FMX_BUFFERSIZE"},
    {0x23, "DESCR_MULTIPLEX_BUFFER"},
    {0x24, "DESCR_CONTENT_LABELING"},
    {0x25, "DESCR_METADATA_PTR"},
    {0x26, "DESCR_METADATA"},
    {0x27, "DESCR_METADATA_STD"},
    {0x28, "DESCR_AVC_VIDEO"},
    {0x29, "DESCR_IPMP"},
    {0x2A, "DESCR_AVC_TIMING"},
};
static_assert(std::size(kMpegDescriptorNames) == 41 && IsStrictlyAscending(kMpegDescriptorNames));

// Used in both modes of TSDescriptorName. Besides the DVB tags it holds ATSC and ISDB names in the
// upper half, so one lookup serves all three. Holes such as 0x7D and 0x82 print as hex.
constexpr TSNameEntry kDvbDescriptorNames[] = {
    {0x40, "DESCR_NW_NAME"},
    {0x41, "DESCR_SERVICE_LIST"},
    {0x42, "DESCR_STUFFING"},
    {0x43, "DESCR_SAT_DEL_SYS"},
    {0x44, "DESCR_CABLE_DEL_SYS"},
    {0x45, "DESCR_VBI_DATA"},
    {0x46, "DESCR_VBI_TELETEXT"},
    {0x47, "DESCR_BOUQUET_NAME"},
    {0x48, "DESCR_SERVICE"},
    {0x49, "DESCR_COUNTRY_AVAIL"},
    {0x4A, "DESCR_LINKAGE"},
    {0x4B, "DESCR_NVOD_REF"},
    {0x4C, "DESCR_TIME_SHIFTED_SERVICE"},
    {0x4D, "DESCR_SHORT_EVENT"},
    {0x4E, "DESCR_EXTENDED_EVENT"},
    {0x4F, "DESCR_TIME_SHIFTED_EVENT"},
    {0x50, "DESCR_COMPONENT"},
    {0x51, "DESCR_MOSAIC"},
    {0x52, "DESCR_STREAM_ID"},
    {0x53, "DESCR_CA_IDENT"},
    {0x54, "DESCR_CONTENT"},
    {0x55, "DESCR_PARENTAL_RATING"},
    {0x56, "DESCR_TELETEXT"},
    {0x57, "DESCR_TELEPHONE"},
    {0x58, "DESCR_LOCAL_TIME_OFF"},
    {0x59, "DESCR_SUBTITLING"},
    {0x5A, "DESCR_TERR_DEL_SYS"},
    {0x5B, "DESCR_ML_NW_NAME"},
    {0x5C, "DESCR_ML_BQ_NAME"},
    {0x5D, "DESCR_ML_SERVICE_NAME"},
    {0x5E, "DESCR_ML_COMPONENT"},
    {0x5F, "DESCR_PRIV_DATA_SPEC"},
    {0x60, "DESCR_SERVICE_MOVE"},
    {0x61, "DESCR_SHORT_SMOOTH_BUF"},
    {0x62, "DESCR_FREQUENCY_LIST"},
    {0x63, "DESCR_PARTIAL_TP_STREAM"},
    {0x64, "DESCR_DATA_BROADCAST"},
    {0x65, "DESCR_CA_SYSTEM"},
    {0x66, "DESCR_DATA_BROADCAST_ID"},
    {0x67, "DESCR_TRANSPORT_STREAM"},
    {0x68, "DESCR_DSNG"},
    {0x69, "DESCR_PDC"},
    {0x6A, "DESCR_AC3"},
    {0x6B, "DESCR_ANCILLARY_DATA"},
    {0x6C, "DESCR_CELL_LIST"},
    {0x6D, "DESCR_CELL_FREQ_LINK"},
    {0x6E, "DESCR_ANNOUNCEMENT_SUPPORT"},
    {0x6F, "DESCR_APPLICATION_SIGNALLING"},
    {0x70, "DESCR_APPLICATION_FIELD_DATA"},
    {0x71, "DESCR_SERVICE_IDENTIFIER"},
    {0x72, "DESCR_SERVICE_AVAILABILITY"},
    {0x73, "DESCR_DEFAULT_AUTHORITY"},
    {0x74, "DESCR_RELATED_CONTENT"},
    {0x75, "DESCR_TVA_ID"},
    {0x76, "DESCR_CONTENT_IDENTIFIER"},
    {0x77, "DESCR_TIMESLICE_FEC_IDENTIFIER"},
    {0x78, "DESCR_ECM_REPETITION_RATE"},
    {0x79, "DESCR_S2_SATELLITE_DELIVERY_SYSTEM"},
    {0x7A, "DESCR_ENHANCED_AC3"},
    {0x7B, "DESCR_DTS"},
    {0x7C, "DESCR_AAC"},
    {0x7F, "DESCR_EXTENSION_DVB"},
    {0x81, "DESCR_AC3_ATSC"},
    {0x83, "DESCR_LCN"},
    {0x87, "DESCR_ATSC_CONTENT_ADVISORY"},
    {0x88, "DESCR_ATSC_CA"},
    {0x89, "DESCR_ATSC_CA_SYSTEM_USE"},
    {0xA0, "DESCR_ATSC_EXTENDED_CHANNEL_NAME"},
    {0xA3, "DESCR_ATSC_COMPONENT_NAME"},
    {0xC0, "DESCR_HIERARCHICAL_TRANSMISSION"},
    {0xC1, "DESCR_DIGITAL_COPY_CONTROL"},
    {0xC2, "DESCR_NETWORK_IDENTIFICATION"},
    {0xC3, "DESCR_PARTIAL_TRANSPORT_STREAM_TIME"},
    {0xC4, "DESCR_AUDIO_COMPONENT"},
    {0xC5, "DESCR_HYPERLINK"},
    {0xC6, "DESCR_TARGET_AREA"},
    {0xC7, "DESCR_DATA_CONTENTS"},
    {0xC8, "DESCR_VIDEO_DECODE_CONTROL"},
    {0xC9, "DESCR_DOWNLOAD_CONTENT"},
    {0xCA, "DESCR_CA_EMM_TS"},
    {0xCB, "DESCR_CA_CONTACT_INFO"},
    {0xCC, "DESCR_CA_SERVICE"},
    {0xCD, "DESCR_TS_INFORMATION"},
    {0xCE, "DESCR_EXTENDED_BROADCASTER"},
    {0xCF, "DESCR_LOGO_TRANSMISSION"},
    {0xD0, "DESCR_BASIC_LOCAL_EVENT"},
    {0xD1, "DESCR_REFERENCE"},
    {0xD2, "DESCR_NODE_RELATION"},
    {0xD3, "DESCR_SHORT_NODE_INFORMATION"},
    {0xD4, "DESCR_STC_REFERENCE"},
    {0xD5, "DESCR_SERIES"},
    {0xD6, "DESCR_EVENT_GROUP"},
    {0xD7, "DESCR_SI_TRANSMISSION_PARAMETER"},
    {0xD8, "DESCR_BROADCASTER_NAME"},
    {0xD9, "DESCR_COMPONENT_GROUP"},
    {0xDA, "DESCR_SI_PRIME_TS"},
    {0xDB, "DESCR_BOARD_INFORMATION"},
    {0xDC, "DESCR_LDT_LINKAGE"},
    {0xDD, "DESCR_CONNECTED_TRANSMISSION"},
    {0xDE, "DESCR_CONTENT_AVAILABILITY"},
    {0xDF, "DESCR_EXTENDED_TAG"},
    {0xE0, "DESCR_SERVICE_GROUP"},
    {0xF7, "DESCR_CAROUSEL_COMPOSITE"},
    {0xF8, "DESCR_CONDITIONAL_PLAYBACK"},
    {0xFA, "DESCR_ISDB_TERR_DEL_SYS"},
    {0xFB, "DESCR_PARTIAL_RECEPTION"},
    {0xFC, "DESCR_EMERGENCY_INFORMATION"},
    {0xFD, "DESCR_DATA_CODING_SYSTEM"},
    {0xFE, "DESCR_QRT"},
};
static_assert(std::size(kDvbDescriptorNames) == 109 && IsStrictlyAscending(kDvbDescriptorNames));

// The starting text for a stream type, before any descriptor is looked at. Values from 0x80 up are
// only sparsely filled, because their meaning depends on who registered the stream; 0x80 itself
// has no row and gets its name from the HDMV cases.
constexpr TSNameEntry kStreamTypeTexts[] = {
    {0x00, "ITU-T | ISO-IE Reserved"},
    {0x01, "ISO/IEC 11172 Video"},
    {0x02, "ITU-T Rec. H.262 | ISO/IEC 13818-2 Video | ISO/IEC 11172-2 constr. parameter video stream"},
    {0x03, "ISO/IEC 11172 Audio"},
    {0x04, "ISO/IEC 13818-3 Audio"},
    {0x05, "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 private sections"},
    {0x06, "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 PES packets containing private data"},
    {0x07, "ISO/IEC 13552 MHEG"},
    {0x08, "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 Annex B DSM CC"},
    {0x09, "ITU-T Rec. H.222.1"},
    {0x0A, "ISO/IEC 13818-6 type A, Multiprotocol encapsulation"},
    {0x0B, "ISO/IEC 13818-6 type B, DSM-CC U-N Messages"},
    {0x0C, "ISO/IEC 13818-6 type C, Stream Descriptors"},
    {0x0D, "ISO/IEC 13818-6 type D, Sections (any type, including private data)"},
    {0x0E, "ITU-T Rec. H.222.0 | ISO/IEC 13818-1 auxiliary"},
    {0x0F, "ISO/IEC 13818-7 Audio with ADTS transport sytax"},
    {0x10, "ISO/IEC 14496-2 Visual"},
    {0x11, "ISO/IEC 14496-3 Audio with LATM transport syntax as def. in ISO/IEC 14496-3/AMD1"},
    {0x12, "ISO/IEC 14496-1 SL-packetized stream or FlexMux stream carried in PES packets"},
    {0x13, "ISO/IEC 14496-1 SL-packetized stream or FlexMux stream carried in ISO/IEC 14496 sections"},
    {0x14, "ISO/IEC 13818-6 synchronized download protocol"},
    {0x15, "Metadata carried in PES packets using the Metadata Access Unit Wrapper"},
    {0x16, "Metadata carried in metadata_sections"},
    {0x17, "Metadata carried in ISO/IEC 13818-6 (DSM-CC) Data Carousel"},
    {0x18, "Metadata carried in ISO/IEC 13818-6 (DSM-CC) Object Carousel"},
    {0x19, "Metadata carried in ISO/IEC 13818-6 Synchronized Download Protocol using the Metadata Access "
           "UnitWrapper"},
    {0x1A, "IPMP Stream defined in ISO/IEC 13818-11, MPEG-2 IPMP"},
    {0x1B, "ITU-T Rec. H.264 | ISO/IEC 14496-10 AVC video stream"},
    {0x1C, "ISO/IEC 14496-3 audio without additional transport syntax"},
    {0x1D, "ISO/IEC 14496-17 streaming text"},
    {0x1E, "ISO/IEC 23002-3 auxiliary video"},
    {0x1F, "SVC video substream"},
    {0x81, "AC-3 audio stream"},
    {0x87, "AC-3 Plus audio stream"},
    {0x90, "DVB-H stream"},
    {0xEA, "VC1 video stream"},
};
static_assert(std::size(kStreamTypeTexts) == 36 && IsStrictlyAscending(kStreamTypeTexts));

// Replaces the general text when the program is registered as HDMV. The same number can then mean
// something else: 0x90 is a DVB-H stream in the table above and Presentation Graphics here.
constexpr TSNameEntry kHdmvStreamTexts[] = {
    {0x80, "HDMV LPCM audio stream"},
    {0x81, "AC-3 audio stream"},
    {0x82, "DTS audio stream"},
    {0x83, "MLP audio stream"},
    {0x84, "Enhanced AC-3 stream"},
    {0x85, "DTS HD audio stream"},
    {0x86, "DTS HD XLL audio stream"},
    {0x90, "HDMV Presentation Graphics stream"},
    {0x91, "HDMV Interactive Graphics stream"},
    {0x92, "HDMV Text Subtitle stream"},
    {0xA1, "Enhanced AC-3 (2) audio stream"},
    {0xA2, "DTS HD LBR audio stream"},
};
// Only the order is checked here, so a new row needs no count changed.
static_assert(IsStrictlyAscending(kHdmvStreamTexts));

// Covers 0 to 15 without a hole, so only values from 16 up have no genre. The repeated text for 12
// to 14 is harmless, since only the values must differ.
constexpr TSNameEntry kContentGenres[] = {
    {0, "undefined content"},
    {1, "Movie / Drama"},
    {2, "News / Current Affairs"},
    {3, "Show / Game show"},
    {4, "Sports"},
    {5, "Children's / Youth programmes"},
    {6, "Musik / Ballt / Dance"},
    {7, "Arts / Culture"},
    {8, "Social / Political issues / Economics"},
    {9, "Education / Science / Factual topics"},
    {10, "Leisure hobbies"},
    {11, "Special Characteristics"},
    {12, "undefined content"},
    {13, "undefined content"},
    {14, "undefined content"},
    {15, "user defined"},
};
static_assert(std::size(kContentGenres) == 16 && IsStrictlyAscending(kContentGenres));

// There is no row for 23, which is why 30 rows reach up to 30. A dump entry of that kind finds no
// name and prints TYPE_23.
constexpr TSNameEntry kStreamKinds[] = {
    {0, "MPEG-1/2 Video"},
    {1, "MPEG-1/2 Audio"},
    {2, "VBI"},
    {3, "PCR"},
    {4, "PMT"},
    {5, "Unspecified"},
    {6, "AC3 Audio"},
    {7, "DTS Audio"},
    {8, "S302M Audio"},
    {9, "PSI Section"},
    {10, "MPEG-4 Video"},
    {11, "MPEG-4 Audio"},
    {12, "AAC Audio"},
    {13, "H264 Video"},
    {14, "Subtitles"},
    {15, "DVB-H Stream"},
    {16, "H.263 Video"},
    {17, "VC-1 Video"},
    {18, "AMR Audio"},
    {19, "WMA Audio"},
    {20, "Dolby Digital Plus Audio"},
    {21, "MLP Audio"},
    {22, "HDMV LPCM Audio"},
    {24, "HDMV Presentation Graphics"},
    {25, "HDMV Interactive Graphics"},
    {26, "HDMV Text Subtitle"},
    {27, "DVD PCM Audio"},
    {28, "DVD-A PCM Audio"},
    {29, "HD DVD PCM Audio"},
    {30, "DVD Subpicture"},
};
static_assert(std::size(kStreamKinds) == 30 && IsStrictlyAscending(kStreamKinds));

constexpr TSNameEntry kMP4StreamTypes[] = {
    {1, "ObjectDescriptorStream"}, {2, "ClockReferenceStream"}, {3, "SceneDescriptionStream"},
    {4, "VisualStream"},           {5, "AudioStream"},          {6, "MPEG7Stream"},
    {7, "IPMPStream"},             {8, "ObjectContentInfoStream"}, {9, "MPEGJStream"},
};
static_assert(std::size(kMP4StreamTypes) == 9 && IsStrictlyAscending(kMP4StreamTypes));

// Sparse, so an exact match matters: 0x67 has no row and prints as hex, not as its neighbour 0x68.
// The row for 0xFF can be reached because the lookup masks with 0xFF and so keeps that value.
constexpr TSNameEntry kMP4ObjectTypes[] = {
    {0x01, "Systems ISO/IEC 14496-1 v1"},
    {0x02, "Systems ISO/IEC 14496-1 v2"},
    {0x20, "Visual ISO/IEC 14496-2"},
    {0x21, "Visual ISO/IEC 14496-10"},
    {0x22, "Visual ISO/IEC 14496-10 Parameter Sets"},
    {0x37, "Audio ISO/IEC 13818-7 LowComplexity Profile"},
    {0x40, "Audio ISO/IEC 14496-3"},
    {0x60, "Visual ISO/IEC 13818-2 Simple Profile"},
    {0x61, "Visual ISO/IEC 13818-2 Main Profile"},
    {0x62, "Visual ISO/IEC 13818-2 SNR Profile"},
    {0x63, "Visual ISO/IEC 13818-2 Spatial Profile"},
    {0x64, "Visual ISO/IEC 13818-2 High Profile"},
    {0x65, "Visual ISO/IEC 13818-2 422 Profile"},
    {0x66, "Audio ISO/IEC 13818-7 Main Profile"},
    {0x68, "Audio ISO/IEC 13818-7 Scaleable Sampling Rate Profile"},
    {0x69, "Audio ISO/IEC 13818-3"},
    {0x6A, "Visual ISO/IEC 11172-2"},
    {0x6B, "Audio ISO/IEC 11172-3"},
    {0x6C, "Visual ISO/IEC 10918-1"},
    {0xFF, "no object type specified"},
};
static_assert(std::size(kMP4ObjectTypes) == 20 && IsStrictlyAscending(kMP4ObjectTypes));

// Commands are numbered apart from the descriptors in the next table: 3 is ES_DescrUpdateTag here
// and ES_DescrTag there. The caller has to pick the function that fits the field.
constexpr TSNameEntry kMP4CommandTags[] = {
    {1, "ObjectDescrUpdateTag"}, {2, "ObjectDescrRemoveTag"}, {3, "ES_DescrUpdateTag"},
    {4, "ES_DescrRemoveTag"},    {5, "IPMP_DescrUpdateTag"},  {6, "IPMP_DescrRemoveTag"},
    {7, "ES_DescrRemoveRefTag"},
};
static_assert(std::size(kMP4CommandTags) == 7 && IsStrictlyAscending(kMP4CommandTags));

// The tags come in two blocks, 0x01-0x14 and 0x40-0x4A; whatever lies between or above them prints
// as hex.
constexpr TSNameEntry kMP4DescriptorTags[] = {
    {0x01, "ObjectDescrTag"},
    {0x02, "InitialObjectDescrTag"},
    {0x03, "ES_DescrTag"},
    {0x04, "DecoderConfigDescrTag"},
    {0x05, "DecSpecificInfoTag"},
    {0x06, "SLConfigDescrTag"},
    {0x07, "ContentIdentDescrTag"},
    {0x08, "SupplContentIdentDescrTag"},
    {0x09, "IPI_DescrPointerTag"},
    {0x0A, "IPMP_DescrPointerTag"},
    {0x0B, "IPMP_DescrTag"},
    {0x0C, "QoS_DescrTag"},
    {0x0D, "RegistrationDescrTag"},
    {0x0E, "ES_ID_IncTag"},
    {0x0F, "ES_ID_RefTag"},
    {0x10, "MP4_IOD_Tag"},
    {0x11, "MP4_OD_Tag"},
    {0x12, "IPL_DescrPointerRefTag"},
    {0x13, "ExtendedProfileLebelDescrTag"},
    {0x14, "ProfileLevelIndicationIndexDescrTag"},
    {0x40, "ContentClassificationDescrTag"},
    {0x41, "KeyWordDescrTag"},
    {0x42, "RatingDescrTag"},
    {0x43, "LanguageDescrTag"},
    {0x44, "ShortTextualDescrTag"},
    {0x45, "ExpandedTextualDescrTag"},
    {0x46, "ContentCreatorNameDescrTag"},
    {0x47, "ContentCreationDateDescrTag"},
    {0x48, "OCICreatorNameDescrTag"},
    {0x49, "OCICreationDateDescrTag"},
    {0x4A, "SmpteCameraPositionDescrTag"},
};
static_assert(std::size(kMP4DescriptorTags) == 31 && IsStrictlyAscending(kMP4DescriptorTags));

// Returns the row with exactly this value, or null; the pointer refers to a constant table and
// stays valid for the whole run. The value is compared in 64 bits, so 0x100000002 does not pass
// for 2.
template <class Table> const TSNameEntry* Find(const Table& table, uint64_t value)
{
    auto it = std::lower_bound(std::begin(table), std::end(table), value,
                               [](const TSNameEntry& e, uint64_t v) { return e.value < v; });
    // lower_bound stops at the first row that is not below the value, which for a value in a gap
    // is the next larger one. Hence the test for equality, and the test for the end before it,
    // since a value above the last row leaves nothing to dereference.
    return it != std::end(table) && it->value == value ? &*it : nullptr;
}

// Copies as much as fits and adds the NUL: with size 8, "TID_EIT_ACT" becomes "TID_EIT".
char* Write(char* buffer, size_t size, std::string_view text)
{
    // With no room even for the NUL the buffer is left alone; going on would also make size - 1
    // wrap to a huge number.
    if (size == 0)
        return buffer;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return buffer;
}

// The shared ending of the name functions: the row's name, or the number with at least two hex
// digits when entry is null, so 5 gives "0x05". Callers pass the value already masked, so the hex
// shows the same byte that was looked up.
char* WriteNameOrHex(const TSNameEntry* entry, uint32_t value, char* buffer, size_t size)
{
    if (entry)
        return Write(buffer, size, entry->name);
    if (size > 0)
        snprintf(buffer, size, "0x%02X", value);
    return buffer;
}

// The parameter type accepts only arrays of five characters, that is, a literal of four and its
// NUL, so a code of the wrong length does not compile. The NUL is not compared, and upper and
// lower case differ.
bool HasFormat(const TSSectionDescriptor& d, const char (&id)[5])
{
    return std::memcmp(d.data, id, 4) == 0;
}

}   // namespace

char* TSTableIDName(uint32_t tableID, char* buffer, size_t size)
{
    // Only the low byte counts: 0x150 is named like 0x50.
    const uint32_t v = tableID & 0xFF;
    // Finds the first row whose upper end is not below v. That row holds v only if it also starts
    // at or before v. For 0x55 it is 0x50-0x59, a match; for 0x5A it is 0x60-0x69, which starts
    // too late, so the result is "0x5A".
    auto row = std::lower_bound(std::begin(kTableIDNames), std::end(kTableIDNames), v,
                                [](const TSNameRange& r, uint32_t value) { return r.last < value; });
    if (row != std::end(kTableIDNames) && v >= row->first)
        return Write(buffer, size, row->name);
    return WriteNameOrHex(nullptr, v, buffer, size);
}

char* TSDescriptorName(uint32_t tag, char* buffer, size_t size, bool mpegTags)
{
    const uint32_t v = tag & 0xFF;
    const TSNameEntry* entry = mpegTags ? Find(kMpegDescriptorNames, v) : nullptr;
    // A tag missing from the MPEG table still gets its DVB name, so 0x48 is DESCR_SERVICE in both
    // modes. It does not work the other way round: without mpegTags, 0x05 gives "0x05", not
    // DESCR_REGISTRATION.
    if (!entry)
        entry = Find(kDvbDescriptorNames, v);
    return WriteNameOrHex(entry, v, buffer, size);
}

// Settles the text in three steps, each able to overwrite the one before: the general table, then
// the program's registration, then the stream's own descriptors. Either list may be null, which
// skips its step. The type is not masked, so a value above 0xFF matches no row.
char* TSStreamTypeName(uint64_t streamType, char* buffer, size_t size,
                       const std::vector<TSSectionDescriptor>* esDescriptors,
                       const std::vector<TSSectionDescriptor>* programDescriptors)
{
    // Declared out here because text may point into it until the final snprintf. The longest
    // result, with 16 hex digits, takes 38 characters and the NUL.
    char unknown[64];
    snprintf(unknown, sizeof unknown, "Unknown stream type 0x%02llX", (unsigned long long)streamType);
    const TSNameEntry* base = Find(kStreamTypeTexts, streamType);
    std::string_view text = base ? base->name : std::string_view(unknown);

    if (programDescriptors) {
        for (const TSSectionDescriptor& d : *programDescriptors) {
            if (d.tag != 0x05)
                continue;
            // A type without a row in the HDMV table keeps its general text: 0x1B is still the AVC
            // video stream in an HDMV program.
            if (HasFormat(d, "HDMV"))
                if (const TSNameEntry* hdmv = Find(kHdmvStreamTexts, streamType))
                    text = hdmv->name;
            break;   // only the first registration counts
        }
    }
    if (esDescriptors) {
        // Descriptors are taken in list order and a later match overwrites an earlier one, unless
        // a case sets last. For type 0x06, a "DTS1" registration followed by tag 0x6A ends as
        // "AC-3 audio stream", so the order of the list matters.
        for (const TSSectionDescriptor& d : *esDescriptors) {
            bool last = false;
            switch (d.tag) {
            case 0x05:
                // Type 0x06 only says that the packets carry private data, so the four-character
                // code of the registration tells which audio format is inside. An unknown code
                // leaves the text as it was.
                if (streamType == 0x06) {
                    if (HasFormat(d, "BSSD"))
                        text = "SMPTE 302M audio stream";
                    else if (HasFormat(d, "DTS1") || HasFormat(d, "DTS2") || HasFormat(d, "DTS3"))
                        text = "DTS audio stream";
                    else if (HasFormat(d, "AC-3"))
                        text = "AC-3 audio stream";
                } else if (streamType == 0x80 && HasFormat(d, "HDMV")) {
                    // The stream's own registration outranks the program's: this replaces "HDMV
                    // LPCM audio stream" if the step above chose it, and ends the search.
                    text = "HDMV PCM audio stream";
                    last = true;
                }
                break;
            case 0x66:
                // The first two data bytes are an identifier with the high byte first, here
                // 0x000B. It is only considered for the two stream types that carry sections.
                if ((streamType == 0x05 || streamType == 0x0D) && d.data[0] == 0x00 && d.data[1] == 0x0B) {
                    text = "IP/MAC Notification Table";
                    last = true;
                }
                break;
            case 0x6A:
                // Does not end the search, so a descriptor further on can still change the text.
                if (streamType == 0x06 || streamType == 0x81)
                    text = "AC-3 audio stream";
                break;
            case 0x7A:
                if (streamType == 0x06)
                    text = "Enhanced AC-3 audio stream";
                break;
            case 0x81:
                if (streamType == 0x81) {
                    text = "AC-3 audio stream";
                    last = true;
                } else if (streamType == 0x87) {
                    // Replaces the table's "AC-3 Plus audio stream" for this type.
                    text = "Enhanced AC-3 audio stream";
                    last = true;
                }
                break;
            default:
                break;
            }
            // A break inside the switch leaves only the switch, so the flag carries the wish to
            // stop out to the loop.
            if (last)
                break;
        }
    }
    // A string_view carries its length apart from the characters, so it is passed as the
    // precision. An unnamed type shows its number twice: 0x99 gives "0x99 - Unknown stream type
    // 0x99".
    if (size > 0)
        snprintf(buffer, size, "0x%02llX - %.*s", (unsigned long long)streamType, int(text.size()), text.data());
    return buffer;
}

char* TSMP4StreamTypeName(uint32_t value, char* buffer, size_t size)
{
    // Lookup and fallback use the same low byte: 0x104 gives "VisualStream", and 10, past the last
    // row, gives "0x0A".
    return WriteNameOrHex(Find(kMP4StreamTypes, value & 0xFF), value & 0xFF, buffer, size);
}

char* TSMP4ObjectTypeName(uint32_t value, char* buffer, size_t size)
{
    return WriteNameOrHex(Find(kMP4ObjectTypes, value & 0xFF), value & 0xFF, buffer, size);
}

char* TSMP4CommandTagName(uint32_t value, char* buffer, size_t size)
{
    // Numbers start at 1, so 0 has no name and gives "0x00".
    return WriteNameOrHex(Find(kMP4CommandTags, value & 0xFF), value & 0xFF, buffer, size);
}

char* TSMP4DescriptorTagName(uint32_t value, char* buffer, size_t size)
{
    return WriteNameOrHex(Find(kMP4DescriptorTags, value & 0xFF), value & 0xFF, buffer, size);
}

const char* TSContentGenreName(uint64_t value)
{
    // The value is not masked here, so 16 and everything above it give null. FormatLine passes
    // just the low byte and, on null, prints the number and arrow alone.
    const TSNameEntry* e = Find(kContentGenres, value);
    return e ? e->name.data() : nullptr;
}

const char* TSStreamKindName(uint64_t kind)
{
    // Compares the full value, unlike the masked MP4 lookups: 0x100 gives null, not the name for
    // 0. The caller must test for null before printing, as FormatLine does to choose its TYPE_
    // form.
    const TSNameEntry* e = Find(kStreamKinds, kind);
    return e ? e->name.data() : nullptr;
}
