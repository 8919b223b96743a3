/*
 * Checks the MPEG-4 descriptors of a transport stream and the nested MPEG-4 object descriptors
 * that the IOD descriptor carries. Simple descriptors are covered by table rows run through
 * RunDescriptorCases, and a complete IOD payload is followed from bytes to object tree to dump.
 * The later tests build nested descriptors directly from a body through Make, or call
 * TSMP4ReadSubDescriptor on raw bytes, to pin down where reading stops and how sizes are bounded.
 * Limits are tested from both sides: missing bytes, surplus bytes, and sizes that reach past the
 * payload.
 */
#include "ts/descriptors/TSMPEG4Descriptors.h"

#include "TSDescriptorTestSupport.h"

#include "ts/core/TSDebugEntry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Case = TSDescriptorCase;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<TSDumpLine>;

// Rows read: name, builder, tag, payload without tag and length, member check, expected dump lines
// with depth. Short payloads differ by type: SL keeps the byte it has, so 01 gives 0x0100, while
// MultiplexBuffer goes to zero as a whole.
const std::vector<Case> kCases = {
    {"MPEG-4 video", Build<TSSectionDescriptor_MPEG4_Video>, 0x1B, "F3",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_MPEG4_Video>(d).MPEG_4_visual_profile_and_level, 0xF3); },
     {{1, "MPEG_4_visual_profile_and_level 0xF3 "}}},
    {"MPEG-4 video without payload reads 0", Build<TSSectionDescriptor_MPEG4_Video>, 0x1B, "",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_MPEG4_Video>(d).MPEG_4_visual_profile_and_level, 0); },
     {{1, "MPEG_4_visual_profile_and_level 0x0 "}}},
    {"MPEG-4 audio: the video label", Build<TSSectionDescriptor_MPEG4_Audio>, 0x1C, "52",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_MPEG4_Audio>(d).MPEG_4_audio_profile_and_level, 0x52); },
     {{1, "MPEG_4_visual_profile_and_level 0x52 "}}},
    {"SL", Build<TSSectionDescriptor_SL>, 0x1E, "01 02",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_SL>(d).ES_ID, 0x0102); },
     {{1, "ES_ID 0x102 "}}},
    {"SL of one byte: the missing byte reads 0", Build<TSSectionDescriptor_SL>, 0x1E, "01",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_SL>(d).ES_ID, 0x0100); },
     {{1, "ES_ID 0x100 "}}},
    {"FMC of 7 bytes: two entries", Build<TSSectionDescriptor_FMC>, 0x1F, "00 65 01 00 66 02 FF",
     [](const TSSectionDescriptor& d) {
         // An entry takes three bytes, a 16-bit ES_ID and a channel, so 7 / 3 gives two entries
         // and the trailing FF is ignored.
         const auto& f = As<TSSectionDescriptor_FMC>(d);
         ASSERT_EQ(f.count, 2);
         EXPECT_EQ(f.entries[0].ES_ID, 0x65);
         EXPECT_EQ(f.entries[0].FlexMuxChannel, 1);
         EXPECT_EQ(f.entries[1].ES_ID, 0x66);
         EXPECT_EQ(f.entries[1].FlexMuxChannel, 2);
     },
     {{1, "ES_ID 101 "}, {1, "FlexMuxChannel 1 "}, {1, "ES_ID 102 "}, {1, "FlexMuxChannel 2 "}}},
    {"FMC of 2 bytes: no array", Build<TSSectionDescriptor_FMC>, 0x1F, "00 65",
     [](const TSSectionDescriptor& d) {
         // 2 / 3 is 0 entries: the pointer stays null and no line is printed, even though a
         // complete ES_ID is there.
         EXPECT_EQ(As<TSSectionDescriptor_FMC>(d).count, 0);
         EXPECT_EQ(As<TSSectionDescriptor_FMC>(d).entries, nullptr);
     },
     {}},
    {"External ES_ID", Build<TSSectionDescriptor_External_ES_ID>, 0x20, "12 34",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<TSSectionDescriptor_External_ES_ID>(d).External_ES_ID, 0x1234); },
     {{1, "External_ES_ID 4660 "}}},
    {"MultiplexBuffer", Build<TSSectionDescriptor_MultiplexBuffer>, 0x23, "01 00 00 00 20 00",
     [](const TSSectionDescriptor& d) {
         // Two 24-bit fields, most significant byte first: 01 00 00 is 65536 and 00 20 00 is 8192.
         EXPECT_EQ(As<TSSectionDescriptor_MultiplexBuffer>(d).MB_buffer_size, 0x10000u);
         EXPECT_EQ(As<TSSectionDescriptor_MultiplexBuffer>(d).TB_leak_rate, 0x2000u);
     },
     {{1, "MB_buffer_size 65536 "}, {1, "TB_leak_rate 8192 "}}},
    {"MultiplexBuffer under 6 bytes: zeros", Build<TSSectionDescriptor_MultiplexBuffer>, 0x23, "01 00 00 00 20",
     [](const TSSectionDescriptor& d) {
         // The first three bytes would be a complete MB_buffer_size, but with 5 of 6 bytes present
         // neither field is taken.
         EXPECT_EQ(As<TSSectionDescriptor_MultiplexBuffer>(d).MB_buffer_size, 0u);
         EXPECT_EQ(As<TSSectionDescriptor_MultiplexBuffer>(d).TB_leak_rate, 0u);
     },
     {{1, "MB_buffer_size 0 "}, {1, "TB_leak_rate 0 "}}},
};

TEST(TSMPEG4DescriptorsTest, TransportStreamDescriptors) { RunDescriptorCases(kCases, true); }

// IOD descriptor: scope 0x10, label 1, then an initial object descriptor holding one ES descriptor (its size
// in four size bytes) with an AAC decoder configuration, its DecSpecificInfo, and SL configuration 2.
const char kIOD[] =
    "10 01"
    " 02 25 00 5F FF FE 29 FD FC"                  // IOD: ID 1, inline flag, five profile levels
    " 03 80 80 80 19 01 01 03"                     // ES: ID 0x101, priority 3
    " 04 11 40 15 00 06 00 00 01 F4 00 00 01 77 00"   // DecoderConfig: 14496-3 audio, 1536, 128000, 96000
    " 05 02 12 10"                                 // DecSpecificInfo
    " 06 01 02";                                   // SLConfig predefined 2

// Follows one payload through every level of the tree: IOD, object descriptor, ES descriptor,
// decoder configuration, decoder specific info. The ASSERT lines stand before each pointer or
// element that is dereferenced, so a missing level ends the test instead of crashing it.
TEST(TSMPEG4DescriptorsTest, InitialObjectDescriptorTree)
{
    const Bytes bytes = Hex(kIOD);
    // Guards the sizes written into kIOD: 41 bytes less scope, label, tag and size byte leave 37,
    // the 0x25 of the object descriptor. Adding a byte inside the tree means raising the size of
    // each descriptor around it.
    ASSERT_EQ(bytes.size(), 41u);
    const auto d = Build<TSSectionDescriptor_IOD>(0x1D, bytes);
    const auto& iod = As<TSSectionDescriptor_IOD>(*d);
    EXPECT_EQ(iod.Scope_of_IOD_label, 0x10);
    EXPECT_EQ(iod.IOD_label, 0x01);
    ASSERT_NE(iod.InitialObjectDescriptor, nullptr);
    const TSMP4DescriptorOD& od = *iod.InitialObjectDescriptor;
    EXPECT_EQ(od.tag, 2);
    EXPECT_EQ(od.length, 37);
    // 0x005F is 0000000001 0 1 1111 in bits: a ten-bit ID, URL_Flag, the inline flag, and four
    // reserved bits.
    EXPECT_EQ(od.ObjectDescriptorID, 1);
    EXPECT_EQ(od.URL_Flag, 0);
    EXPECT_EQ(od.includeInlineProfileLevelFlag, 1);
    EXPECT_EQ(od.ODProfileLevelIndication, 0xFF);
    EXPECT_EQ(od.sceneProfileLevelIndication, 0xFE);
    EXPECT_EQ(od.audioProfileLevelIndication, 0x29);
    EXPECT_EQ(od.visualProfileLevelIndication, 0xFD);
    EXPECT_EQ(od.graphicsProfileLevelIndication, 0xFC);
    ASSERT_EQ(od.esDescr.size(), 1u);
    EXPECT_TRUE(od.ociDescr.empty() && od.ipmpDescrPtr.empty() && od.extDescr.empty());
    const TSMP4DescriptorES& es = *od.esDescr[0];
    // The size bytes 80 80 80 19 carry seven bits each, so they decode to 25: 3 bytes of ES
    // fields, 19 of decoder configuration and 3 of SL configuration, the last two counted with
    // their headers.
    EXPECT_EQ(es.length, 25);
    EXPECT_EQ(es.ES_ID, 0x101);
    EXPECT_EQ(es.streamPriority, 3);
    ASSERT_NE(es.decConfigDescr, nullptr);
    const TSMP4DescriptorDecoderConfig& dc = *es.decConfigDescr;
    EXPECT_EQ(dc.objectTypeIndication, 0x40);
    // 0x15 is 000101 0 1 in bits: a six-bit stream type of 5, upStream 0, and a reserved bit. A
    // 24-bit buffer size and two 32-bit rates follow.
    EXPECT_EQ(dc.streamType, 5);
    EXPECT_EQ(dc.upStream, 0);
    EXPECT_EQ(dc.bufferSizeDB, 1536u);
    EXPECT_EQ(dc.maxBitrate, 128000u);
    EXPECT_EQ(dc.avgBitrate, 96000u);
    ASSERT_NE(dc.decSpecificInfo, nullptr);
    EXPECT_EQ(dc.decSpecificInfo->length, 2);
    EXPECT_EQ(dc.decSpecificInfo->data[0], 0x12);
    EXPECT_EQ(dc.decSpecificInfo->data[1], 0x10);
    EXPECT_EQ(dc.decSpecificInfo->data[2], 0);   // zero-filled
    ASSERT_NE(es.slConfigDescr, nullptr);
    EXPECT_EQ(es.slConfigDescr->predefined, 2);
    // Not in the payload: predefined value 2 implies this flag. The dump expected below shows only
    // tag, length and predefined for this configuration.
    EXPECT_EQ(es.slConfigDescr->useTimeStampsFlag, 1);

    // Each nested descriptor prints its own lines one level below the line that names it, in the
    // order in which the fields are stored. List elements such as esDescr are numbered from 1,
    // single ones are not.
    const Lines expected = {
        {1, "Scope_of_IOD_label 0x10 "},
        {1, "IOD_label 0x1 "},
        {1, "InitialObjectDescriptor "},
        {2, "tag InitialObjectDescrTag "},
        {2, "length 0x25 "},
        {2, "ObjectDescriptorID 0x1 "},
        {2, "URL_Flag 0 "},
        {2, "includeInlineProfileLevelFlag 1 "},
        {2, "ODProfileLevelIndication 0xFF "},
        {2, "sceneProfileLevelIndication 0xFE "},
        {2, "audioProfileLevelIndication 0x29 "},
        {2, "visualProfileLevelIndication 0xFD "},
        {2, "graphicsProfileLevelIndication 0xFC "},
        {2, "esDescr #1 "},
        {3, "tag ES_DescrTag "},
        {3, "length 0x19 "},
        {3, "ES_ID 0x101 "},
        {3, "streamDependenceFlag 0 "},
        {3, "URL_Flag 0 "},
        {3, "OCRstreamFlag 0 "},
        {3, "streamPriority 3 "},
        {3, "decConfigDescr "},
        {4, "tag DecoderConfigDescrTag "},
        {4, "length 0x11 "},
        {4, "objectTypeIndication Audio ISO/IEC 14496-3 "},
        {4, "streamType AudioStream "},
        {4, "upStream 0 "},
        {4, "bufferSizeDB 1536 "},
        {4, "maxBitrate 128000 "},
        {4, "avgBitrate 96000 "},
        {4, "decSpecificInfo "},
        {5, "tag DecSpecificInfoTag "},
        {5, "length 0x2 "},
        {5, "data 12 10 "},
        {3, "slConfigDescr "},
        {4, "tag SLConfigDescrTag "},
        {4, "length 0x1 "},
        {4, "predefined 2 "},
    };
    Lines lines = DumpLines(*d, true);
    ASSERT_FALSE(lines.empty());
    // The first line belongs to the IOD descriptor itself, at the level above the expected ones,
    // so it is dropped before comparing.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, expected);
}

// A body that can't be used must not cost the two fixed bytes: the label is still read, and the
// pointer stays null for callers to test.
TEST(TSMPEG4DescriptorsTest, IODWithoutAnInitialObjectDescriptor)
{
    for (const char* payload : {"10 01", "10 01 01 02 00 5F", "10 01 02 09 00 5F", "10 01 02 82"}) {
        SCOPED_TRACE(payload);   // no body, an OD of tag 1, a body past the payload, size bytes past it
        const auto d = Build<TSSectionDescriptor_IOD>(0x1D, Hex(payload));
        EXPECT_EQ(As<TSSectionDescriptor_IOD>(*d).InitialObjectDescriptor, nullptr);
        EXPECT_EQ(As<TSSectionDescriptor_IOD>(*d).IOD_label, 0x01);
    }
}

// Builds a nested descriptor from its body alone, with tag and size passed separately, as they
// stand after the header has been read. Several callers pass a temporary that dies with the
// statement and read the members later, so these tests rely on T keeping its own copy of the data.
template <class T> std::unique_ptr<T> Make(uint8_t tag, const Bytes& body)
{
    return std::make_unique<T>(tag, int32_t(body.size()), body.data());
}

// With all three flags of 0xE0 set, the optional fields come in a fixed order: dependsOn_ES_ID,
// URL length and text, OCR_ES_ID. The sub-descriptors start right after them, so a slip in any
// optional field would also lose the decoder configuration.
TEST(TSMPEG4DescriptorsTest, ESDescriptorKeepsTheFirstDecoderConfig)
{
    const Bytes body = Hex("00 07 E0 00 09 05 61 62 63 64 65 00 21"   // dependence, URL "abcde", OCR ES 0x21
                           " 04 0D 20 10 00 00 00 00 00 00 00 00 00 00 00"
                           " 04 0D 21 10 00 00 00 00 00 00 00 00 00 00 00"
                           " 06 01 02");
    const auto es = Make<TSMP4DescriptorES>(3, body);
    EXPECT_EQ(es->ES_ID, 7);
    EXPECT_EQ(es->streamDependenceFlag, 1);
    EXPECT_EQ(es->URL_Flag, 1);
    EXPECT_EQ(es->OCRstreamFlag, 1);
    EXPECT_EQ(es->dependsOn_ES_ID, 9);
    EXPECT_EQ(es->URLlength, 5);
    EXPECT_STREQ(es->URLstring, "abcde");
    EXPECT_EQ(es->OCR_ES_ID, 0x21);
    ASSERT_NE(es->decConfigDescr, nullptr);
    // 0x20 comes from the first configuration, 0x21 would be the second. A repeated configuration
    // neither replaces the stored one nor lets reading go on, which is why the SL configuration
    // behind it is missing.
    EXPECT_EQ(es->decConfigDescr->objectTypeIndication, 0x20);
    EXPECT_EQ(es->decConfigDescr->streamType, 4);
    EXPECT_EQ(es->slConfigDescr, nullptr);   // after the second configuration: not read
}

TEST(TSMPEG4DescriptorsTest, SubDescriptorLists)
{
    // ES: a stored descriptor of each listed kind, then an unknown tag that ends the reading.
    const Bytes esBody = Hex("00 01 00 09 01 AA 07 00 08 00 0A 00 43 00 0C 00 0D 00 80 00 FE 00 0B 00 09 00");
    const auto es = Make<TSMP4DescriptorES>(3, esBody);
    // The body ends with another descriptor of tag 09, placed behind the unlisted 0B. A size of 1
    // shows that reading stopped at 0B instead of skipping it.
    EXPECT_EQ(es->ipiPtr.size(), 1u);
    EXPECT_EQ(es->ipiPtr[0]->data[0], 0xAA);
    // Tags 07 and 08 share one list.
    EXPECT_EQ(es->ipIDS.size(), 2u);
    EXPECT_EQ(es->ipmpDescrPtr.size(), 1u);
    EXPECT_EQ(es->langDescr.size(), 1u);
    EXPECT_EQ(es->qosDescr.size(), 1u);
    EXPECT_EQ(es->regDescr.size(), 1u);
    // 80 and FE both land in the extension list.
    EXPECT_EQ(es->extDescr.size(), 2u);

    // OD whose first sub-descriptor is 0x0B: nothing is read.
    const auto skipped = Make<TSMP4DescriptorOD>(1, Hex("00 5F 0B 00 03 03 00 01 00"));
    // The ID is read before the sub-descriptors, so it survives. The valid ES descriptor behind 0B
    // is not reached.
    EXPECT_EQ(skipped->ObjectDescriptorID, 1);
    EXPECT_TRUE(skipped->esDescr.empty() && skipped->ociDescr.empty() && skipped->ipmpDescrPtr.empty() &&
                skipped->extDescr.empty());

    // OD of tag 1: sub-descriptors right after the first two bytes.
    const auto od = Make<TSMP4DescriptorOD>(1, Hex("00 9F 03 03 00 02 00 40 00 0A 01 01 81 00"));
    // 0x009F >> 6 is 2, and the URL flag below the ID is 0.
    EXPECT_EQ(od->ObjectDescriptorID, 2);
    ASSERT_EQ(od->esDescr.size(), 1u);
    EXPECT_EQ(od->esDescr[0]->ES_ID, 2);
    EXPECT_EQ(od->ociDescr.size(), 1u);
    EXPECT_EQ(od->ipmpDescrPtr.size(), 1u);
    EXPECT_EQ(od->extDescr.size(), 1u);
    // GetChildren returns direct children only, so the fields inside each sub-descriptor don't
    // appear among the names. The inline flag and the profile levels are absent, as they are
    // expected for tag 2 and not for tag 1.
    TSDebugEntry root("root");
    od->FillDebugEntry(root);
    std::vector<std::string> names;
    for (const auto& child : root.GetChildren())
        names.emplace_back(child->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"tag", "length", "ObjectDescriptorID", "URL_Flag", "esDescr #1",
                                               "ociDescr #1", "ipmpDescrPtr #1", "extDescr #1"}));
}

// The declared length and the stored text are kept apart: URLlength reports what the payload
// claims, URLstring holds the bytes that exist and ends with a zero. Code that walks the string by
// URLlength would run past its end.
TEST(TSMPEG4DescriptorsTest, URLsAreCutAtThePayloadEnd)
{
    const auto od = Make<TSMP4DescriptorOD>(2, Hex("00 7F 0A 61 62 63 64"));   // URL of 10 bytes, 4 there
    EXPECT_EQ(od->URL_Flag, 1);
    EXPECT_EQ(od->URLlength, 10);
    EXPECT_STREQ(od->URLstring, "abcd");
    // An object descriptor with a URL carries no profile levels, so this stays 0.
    EXPECT_EQ(od->ODProfileLevelIndication, 0);
    // Flag byte 0x40 sets only the URL flag, so the length byte FF comes straight after it.
    const auto es = Make<TSMP4DescriptorES>(3, Hex("00 01 40 FF 61"));   // URL of 255 bytes, 1 there
    EXPECT_EQ(es->URLlength, 255);
    EXPECT_STREQ(es->URLstring, "a");
}

// The first byte selects the form: 1 and 2 imply fixed settings, while 0 means that the settings
// themselves follow.
TEST(TSMPEG4DescriptorsTest, SyncLayerConfigurations)
{
    const auto one = Make<TSMP4DescriptorSLConfig>(6, Hex("01 00 00 00 10 00 00 00 20"));
    // Resolution and length are implied by value 1. The two 32-bit start stamps are read from the
    // payload.
    EXPECT_EQ(one->timeStampResolution, 1000u);
    EXPECT_EQ(one->timeStampLength, 32);
    EXPECT_EQ(one->startDecodingTimeStamp, 0x10u);
    EXPECT_EQ(one->startCompositionTimeStamp, 0x20u);

    const auto two = Make<TSMP4DescriptorSLConfig>(6, Hex("02 FF FF FF FF FF FF FF FF"));
    // Value 2 implies time stamps in use and no start stamps, so the FF bytes must leave both at
    // 0.
    EXPECT_EQ(two->useTimeStampsFlag, 1);
    EXPECT_EQ(two->timeStampLength, 0);
    EXPECT_EQ(two->startDecodingTimeStamp, 0u);
    EXPECT_EQ(two->startCompositionTimeStamp, 0u);

    // Custom: flags E1 (three access-unit flags, duration), 90 kHz, 33-bit stamps, duration fields, then
    // the stamps 0x100000001 and 3 packed without a gap.
    const auto custom = Make<TSMP4DescriptorSLConfig>(6, Hex("00 E1 00 01 5F 90 00 00 00 00 21 00 00 00 21 93"
                                                            " 00 00 03 E8 00 28 00 28"
                                                            " 80 00 00 00 80 00 00 00 C0"));
    EXPECT_EQ(custom->useAccessUnitStartFlag, 1);
    EXPECT_EQ(custom->useAccessUnitEndFlag, 1);
    EXPECT_EQ(custom->useRandomAccessPointFlag, 1);
    EXPECT_EQ(custom->hasRandomAccessUnitsOnlyFlag, 0);
    // MPEG-4 carries the start stamps only while this flag is clear, so setting it in 0xE1 would
    // also remove the last nine bytes from the layout.
    EXPECT_EQ(custom->useTimeStampsFlag, 0);
    EXPECT_EQ(custom->durationFlag, 1);
    EXPECT_EQ(custom->timeStampResolution, 90000u);
    EXPECT_EQ(custom->timeStampLength, 33);
    // 0x2193 packs three lengths of 4, 5 and 5 bits and two reserved bits: 0010 00011 00100 11
    // gives 2, 3 and 4.
    EXPECT_EQ(custom->degradationPriorityLength, 2);
    EXPECT_EQ(custom->AU_seqNumLength, 3);
    EXPECT_EQ(custom->packetSeqNumLength, 4);
    EXPECT_EQ(custom->timeScale, 1000u);
    EXPECT_EQ(custom->accessUnitDuration, 40);
    EXPECT_EQ(custom->compositionUnitDuration, 40);
    // Two 33-bit stamps take 66 bits, so nine bytes with six bits of padding. The first ends with
    // the top bit of the fifth byte, 1 followed by 31 zeros and a 1. The second starts one bit
    // later and ends with the two ones of C0, giving 3.
    EXPECT_EQ(custom->startDecodingTimeStamp, 0x100000001ull);
    EXPECT_EQ(custom->startCompositionTimeStamp, 3u);

    TSDebugEntry root("root");
    custom->FillDebugEntry(root);
    std::vector<std::string> names;
    for (const auto& child : root.GetChildren())
        names.emplace_back(child->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "tag", "length", "predefined", "useAccessUnitStartFlag", "useAccessUnitEndFlag",
                         "useRandomAccessPointFlag", "hasRandomAccessUnitsOnlyFlag", "usePaddingFlag",
                         "useTimeStampsFlag", "useIdleFlag", "durationFlag", "timeStampResolution", "OCRResolution",
                         "timeStampLength", "OCRLength", "AU_Length", "instantBitrateLength",
                         "degradationPriorityLength", "AU_seqNumLength", "packetSeqNumLength", "timeScale",
                         "accessUnitDuration", "compositionUnitDuration", "startDecodingTimeStamp",
                         "startCompositionTimeStamp"}));
    // A stamp may exceed 32 bits, as the first one here does, so its entry spans eight bytes.
    EXPECT_EQ(root.GetChildren().back()->GetLength(), 8);
}

// A base descriptor stores at most 256 bytes. A larger length is cut, and a negative one counts as
// 0 and copies nothing, although the source here holds 300 bytes of 0x5A.
TEST(TSMPEG4DescriptorsTest, StoredPayloadIsClamped)
{
    const Bytes big(300, 0x5A);
    const TSMP4Descriptor over(0x05, 300, big.data());
    EXPECT_EQ(over.length, 256);
    EXPECT_EQ(over.data[255], 0x5A);
    const TSMP4Descriptor negative(0x05, -4, big.data());
    EXPECT_EQ(negative.length, 0);
    EXPECT_EQ(negative.data[0], 0);
}

// Each size byte gives seven bits, and its high bit says that another follows. The call fails if
// the size bytes or the body they announce run past the end, while a body that ends exactly there
// is accepted.
TEST(TSMPEG4DescriptorsTest, SizeFieldBoundaries)
{
    // size is the decoded length and body the offset of the first content byte, counted from the
    // start of the buffer with the tag included. So one size byte gives 2, and four give 5.
    struct SizeCase {
        const char* name;
        Bytes bytes;
        bool ok;
        int32_t size, body;
    };
    const std::vector<SizeCase> cases = {
        {"one size byte", {0x03, 0x02, 0xAA, 0xBB}, true, 2, 2},
        {"four size bytes", {0x03, 0x80, 0x80, 0x80, 0x00}, true, 0, 5},
        {"body past the end", {0x03, 0x03, 0xAA, 0xBB}, false, 0, 0},
        {"size bytes past the end", {0x03, 0x81}, false, 0, 0},
        {"only the tag", {0x03}, false, 0, 0},
        // Five size bytes: 29 significant bits, of which the low 28 stay (here 0x0000001).
        {"the low 28 bits", {0x03, 0x81, 0x80, 0x80, 0x80, 0x01, 0xAA}, true, 1, 6},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSMP4SubDescriptor sub{};
        ASSERT_EQ(TSMP4ReadSubDescriptor(c.bytes.data(), 0, int32_t(c.bytes.size()), sub), c.ok);
        // The two numbers have a meaning only after a successful read, so failing rows are checked
        // by the return value alone.
        if (!c.ok)
            continue;
        EXPECT_EQ(sub.tag, 0x03);
        EXPECT_EQ(sub.size, c.size);
        EXPECT_EQ(sub.body, c.body);
    }
}

}   // namespace
