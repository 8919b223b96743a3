/*
 * Checks the functions that turn table ids, descriptor tags, stream types and MP4 codes into text.
 * Small wrappers give each function a local buffer and return its text as a string, and one table
 * of cases pairs such calls with the exact text expected. The descriptor lists built ahead of the
 * table feed the stream type cases, where the name can depend on the descriptors of the stream or
 * of its program. A separate test covers buffers too small for the whole text.
 */
#include "ts/core/TSDumpNames.h"

#include "ts/core/TSSectionDescriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The length is fixed at 4, so id must point to at least four characters, as "HDMV" does.
TSSectionDescriptor Registration(const char* id)
{
    return TSSectionDescriptor(nullptr, 0x05, 4, reinterpret_cast<const uint8_t*>(id));
}
// The length is taken from the payload, so the two can't disagree. The payload dies when the
// function returns, so the record has to hold its own copy of the bytes.
TSSectionDescriptor Plain(uint8_t tag, std::vector<uint8_t> payload = {})
{
    return TSSectionDescriptor(nullptr, tag, uint32_t(payload.size()), payload.data());
}

using Descriptors = std::vector<TSSectionDescriptor>;

// A null list stands for no descriptors at that level. The text is copied into the returned string
// before the local buffer goes out of scope.
std::string StreamType(uint64_t type, const Descriptors* es = nullptr, const Descriptors* program = nullptr)
{
    char buffer[1024];
    return TSStreamTypeName(type, buffer, sizeof buffer, es, program);
}

// Fits any naming function that takes a value, a buffer and its size. Expected texts must stay
// under 128 characters, or they would be cut and the comparison would fail.
template <class F> std::string Name(F f, uint32_t value)
{
    char buffer[128];
    return f(value, buffer, sizeof buffer);
}
// With mpeg true the MPEG tags are named as well: 0x0A gives DESCR_ISO_639_LANGUAGE, but plain
// "0x0A" with false. A DVB tag such as 0x48 has its name either way.
std::string Descriptor(uint32_t tag, bool mpeg)
{
    char buffer[128];
    return TSDescriptorName(tag, buffer, sizeof buffer, mpeg);
}

// The call is stored rather than its result, so the naming function runs inside the test, where
// the trace with the case's name is already set.
struct NameCase {
    const char* what;
    std::function<std::string()> call;
    const char* expected;
};

// The same two descriptors in both orders. For stream type 0x06 the later one decides: this list
// gives AC-3, the reversed one SMPTE 302M.
const Descriptors kBssdThenAc3 = {Registration("BSSD"), Plain(0x6A)};
const Descriptors kAc3ThenBssd = {Plain(0x6A), Registration("BSSD")};
// The 0x0A descriptor is passed over, but ABCD is the first registration and settles the program's
// identifier, so the HDMV behind it has no effect and 0x80 stays unknown.
const Descriptors kOtherThenHdmv = {Plain(0x0A), Registration("ABCD"), Registration("HDMV")};
const Descriptors kHdmv = {Registration("HDMV")};
// HDMV stops the search, so the 0x6A behind it does not turn the result into AC-3.
const Descriptors kHdmvThenAc3 = {Registration("HDMV"), Plain(0x6A)};
// The two payload bytes form the broadcast id 0x000B, which gives the IP/MAC name and ends the
// walk before 0x6A is reached. The next list differs in its id, 0x000C, and leaves the normal
// stream type name in place.
const Descriptors kIpMac = {Plain(0x66, {0x00, 0x0B}), Plain(0x6A)};
const Descriptors kOtherBroadcastID = {Plain(0x66, {0x00, 0x0C})};
const Descriptors kAtscAc3 = {Plain(0x81), Plain(0x7A)};
// Tag 0x7A renames stream type 0x06 only; type 0x87 with this list keeps its own name, "AC-3 Plus
// audio stream".
const Descriptors kEnhanced = {Plain(0x7A)};
const Descriptors kDts = {Registration("DTS2")};
// Two bytes can't make up a four-character identifier, so this registration must match nothing,
// whether it belongs to the stream or to the program.
const Descriptors kShortRegistration = {Plain(0x05, {'H', 'D'})};

// Ranges are tried at their edges: 0x50 and 0x55 share a name, 0x69 still has one and 0x6A falls
// back to hex. Table ids use the low byte, so 0x302 is named as 0x02, while stream types use the
// whole value, so 0x102 is unknown and not taken for 0x02.
const std::vector<NameCase> kNameCases = {
    {"table 0x5A", [] { return Name(TSTableIDName, 0x5A); }, "0x5A"},
    {"table 0x55", [] { return Name(TSTableIDName, 0x55); }, "TID_EIT_ACT_SCH"},
    {"table 0x50", [] { return Name(TSTableIDName, 0x50); }, "TID_EIT_ACT_SCH"},
    {"table 0x69", [] { return Name(TSTableIDName, 0x69); }, "TID_EIT_OTH_SCH"},
    {"table 0x6A", [] { return Name(TSTableIDName, 0x6A); }, "0x6A"},
    {"table 0x00", [] { return Name(TSTableIDName, 0x00); }, "TID_PAT"},
    {"table 0xFE", [] { return Name(TSTableIDName, 0xFE); }, "TID_QRT"},
    {"table 0xFF", [] { return Name(TSTableIDName, 0xFF); }, "0xFF"},
    {"table low byte", [] { return Name(TSTableIDName, 0x302); }, "TID_PMT"},
    {"tag 0x0A MPEG", [] { return Descriptor(0x0A, true); }, "DESCR_ISO_639_LANGUAGE"},
    {"tag 0x0A DVB", [] { return Descriptor(0x0A, false); }, "0x0A"},
    {"tag 0x48 MPEG", [] { return Descriptor(0x48, true); }, "DESCR_SERVICE"},
    {"tag 0x48 DVB", [] { return Descriptor(0x48, false); }, "DESCR_SERVICE"},
    {"tag 0x2B MPEG", [] { return Descriptor(0x2B, true); }, "0x2B"},
    {"tag 0x2B DVB", [] { return Descriptor(0x2B, false); }, "0x2B"},
    {"tag 0x00", [] { return Descriptor(0x00, true); }, "0x00"},
    {"tag 0x01", [] { return Descriptor(0x01, true); }, "0x01"},
    {"tag 0x2A", [] { return Descriptor(0x2A, true); }, "DESCR_AVC_TIMING"},
    {"tag 0xFE", [] { return Descriptor(0xFE, false); }, "DESCR_QRT"},
    {"tag 0xFF", [] { return Descriptor(0xFF, false); }, "0xFF"},
    {"stream 0x0F", [] { return StreamType(0x0F); }, "0x0F - ISO/IEC 13818-7 Audio with ADTS transport sytax"},
    {"stream 0x19", [] { return StreamType(0x19); },
     "0x19 - Metadata carried in ISO/IEC 13818-6 Synchronized Download Protocol using the Metadata Access "
     "UnitWrapper"},
    {"stream 0x99", [] { return StreamType(0x99); }, "0x99 - Unknown stream type 0x99"},
    {"stream whole value", [] { return StreamType(0x102); }, "0x102 - Unknown stream type 0x102"},
    {"BSSD then AC-3", [] { return StreamType(0x06, &kBssdThenAc3); }, "0x06 - AC-3 audio stream"},
    {"AC-3 then BSSD", [] { return StreamType(0x06, &kAc3ThenBssd); }, "0x06 - SMPTE 302M audio stream"},
    {"DTS2", [] { return StreamType(0x06, &kDts); }, "0x06 - DTS audio stream"},
    {"short registration", [] { return StreamType(0x80, &kShortRegistration, &kShortRegistration); },
     "0x80 - Unknown stream type 0x80"},
    {"first program registration only", [] { return StreamType(0x80, nullptr, &kOtherThenHdmv); },
     "0x80 - Unknown stream type 0x80"},
    {"program HDMV", [] { return StreamType(0x80, nullptr, &kHdmv); }, "0x80 - HDMV LPCM audio stream"},
    {"program HDMV 0x90", [] { return StreamType(0x90, nullptr, &kHdmv); },
     "0x90 - HDMV Presentation Graphics stream"},
    {"program HDMV unlisted type", [] { return StreamType(0x1B, nullptr, &kHdmv); },
     "0x1B - ITU-T Rec. H.264 | ISO/IEC 14496-10 AVC video stream"},
    {"stream HDMV over program", [] { return StreamType(0x80, &kHdmv, &kHdmv); }, "0x80 - HDMV PCM audio stream"},
    {"HDMV ends the walk", [] { return StreamType(0x80, &kHdmvThenAc3); }, "0x80 - HDMV PCM audio stream"},
    {"IP/MAC ends the walk", [] { return StreamType(0x0D, &kIpMac); }, "0x0D - IP/MAC Notification Table"},
    {"other broadcast id", [] { return StreamType(0x05, &kOtherBroadcastID); },
     "0x05 - ITU-T Rec. H.222.0 | ISO/IEC 13818-1 private sections"},
    {"ATSC AC-3 ends the walk", [] { return StreamType(0x81, &kAtscAc3); }, "0x81 - AC-3 audio stream"},
    {"ATSC enhanced", [] { return StreamType(0x87, &kAtscAc3); }, "0x87 - Enhanced AC-3 audio stream"},
    {"enhanced AC-3", [] { return StreamType(0x06, &kEnhanced); }, "0x06 - Enhanced AC-3 audio stream"},
    {"enhanced AC-3 on another type", [] { return StreamType(0x87, &kEnhanced); }, "0x87 - AC-3 Plus audio stream"},
    {"MP4 stream type 9", [] { return Name(TSMP4StreamTypeName, 9); }, "MPEGJStream"},
    {"MP4 stream type 10", [] { return Name(TSMP4StreamTypeName, 10); }, "0x0A"},
    {"MP4 object 0x37", [] { return Name(TSMP4ObjectTypeName, 0x37); }, "Audio ISO/IEC 13818-7 LowComplexity Profile"},
    {"MP4 object 0x67", [] { return Name(TSMP4ObjectTypeName, 0x67); }, "0x67"},
    {"MP4 object 0xFF", [] { return Name(TSMP4ObjectTypeName, 0xFF); }, "no object type specified"},
    {"MP4 command 7", [] { return Name(TSMP4CommandTagName, 7); }, "ES_DescrRemoveRefTag"},
    {"MP4 command 8", [] { return Name(TSMP4CommandTagName, 8); }, "0x08"},
    {"MP4 tag 0x13", [] { return Name(TSMP4DescriptorTagName, 0x13); }, "ExtendedProfileLebelDescrTag"},
    {"MP4 tag 0x4A", [] { return Name(TSMP4DescriptorTagName, 0x4A); }, "SmpteCameraPositionDescrTag"},
    {"MP4 tag 0x15", [] { return Name(TSMP4DescriptorTagName, 0x15); }, "0x15"},
};

TEST(TSDumpNamesTest, NamesAndFallbacks)
{
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }
}

// The size counts the terminator: 8 bytes leave room for seven characters, so both "TID_EIT" and
// "0x02 - " fill the buffer exactly.
TEST(TSDumpNamesTest, TextsAreCutToTheBuffer)
{
    char small[8];
    EXPECT_STREQ(TSTableIDName(0x4E, small, sizeof small), "TID_EIT");
    EXPECT_STREQ(TSStreamTypeName(0x02, small, sizeof small), "0x02 - ");
    // The size passed is 3 although the array has 8 bytes, so the cut follows the argument: "0x9A"
    // becomes "0x".
    EXPECT_STREQ(TSDescriptorName(0x9A, small, 3, false), "0x");
}

}   // namespace
