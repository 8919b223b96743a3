// Golden (depth, line) dumps of the MPEG-2 and DVB tables through TSSection::Dump.
#include "ts/core/TSDebugEntry.h"
#include "ts/core/TSSection.h"
#include "ts/testing/TSCaptureSink.h"
#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<TSDumpLine>;
using B = TSSectionBuilder;

// The expected text comes from the formatter itself, so the golden lines fix the seconds and not
// one spelling of a short-style date.
std::string TimeText(int64_t seconds) { return TSFormatTime(&seconds, kCFDateFormatterShortStyle); }

// The long header at depth 1 below the table_id line.
Lines LongHeader(const char* tableName, int pid, int sectionLength, int id, int version)
{
    // The values end in a space and the table_id line does not; both are part of the comparison.
    // current_next_indicator and the two section numbers are fixed, so a case that uses this
    // header has to build a current section 0 of 0.
    return {{0, std::string("table_id ") + tableName},
            {1, "PID " + std::to_string(pid) + " "},
            {1, "section_syntax_indicator 1 "},
            {1, "section_length " + std::to_string(sectionLength) + " "},
            {1, "ID " + std::to_string(id) + " "},
            {1, "version_number " + std::to_string(version) + " "},
            {1, "current_next_indicator 1 "},
            {1, "section_number 0 "},
            {1, "last_section_number 0 "}};
}

// The lines for a table without extension, version or section numbers: after section_length the
// table's own fields follow at once, still at depth 1.
Lines ShortHeader(const char* tableName, int pid, int syntax, int sectionLength)
{
    return {{0, std::string("table_id ") + tableName},
            {1, "PID " + std::to_string(pid) + " "},
            {1, "section_syntax_indicator " + std::to_string(syntax) + " "},
            {1, "section_length " + std::to_string(sectionLength) + " "}};
}

// Takes the header lines by value, so they can be extended and returned while the table's own
// lines are appended in dump order.
Lines Join(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One section and the complete dump expected from it; name is what a failure shows through
// SCOPED_TRACE.
struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Lines expected;
};

// 1993-10-13 12:45:00 UTC in seconds since 2001-01-01.
constexpr int64_t kAnnexCTime = -227790900;

// The section_length given to the header helpers counts what follows the length field, CRC
// included. For the PAT that is 5 bytes of long header, two programs of 4 bytes and 4 bytes of
// CRC, 17 in all. The EIT has 5 + 6 + 12 for the event, 3 for its descriptor and 4 for the CRC,
// which makes 30. A change to a case's fields has to be carried over to this number.
std::vector<Case> Cases()
{
    // The short sections end in Build(false) and carry no CRC: the TDT's length of 5 is just its
    // date and time. Depth follows nesting: an event's fields stand at 2 under its event_id at 1,
    // its descriptor's contents at 3 and the raw data at 4.
    return {
        {"PAT: each program under its number, the label never shows",
         B::Long(0x00, 3, 1).Field(16, 0).Field(3, 7).Field(13, 0x10).Field(16, 0x1234).Field(3, 7).Field(13, 0x100).Build(),
         Join(LongHeader("TID_PAT", 17, 17, 3, 1), {{1, "program_number 0 "},
                                                    {2, "network_or_program_map_PID 16 "},
                                                    {1, "program_number 4660 "},
                                                    {2, "network_or_program_map_PID 256 "}})},
        {"TDT: no extension lines", B::Short(0x70).Field(16, 0xC079).Field(24, 0x124500).Build(false),
         Join(ShortHeader("TID_TDT", 17, 0, 5), {{1, "time " + TimeText(kAnnexCTime)}})},
        {"EIT: table fields, events by their id",
         B::Long(0x4E, 0x0101, 2).Field(16, 0x22).Field(16, 0x33).Field(8, 5).Field(8, 0x4F)
             .Field(16, 0x1234).Field(16, 0xC079).Field(24, 0x124500).Field(24, 0x013005).Field(3, 4)
             .BeginLoop(1).Descriptor(0x13, {0x41}).EndLoop().Build(),
         Join(LongHeader("TID_EIT_ACT", 17, 30, 257, 2),
              {{1, "transport_stream_id 34 "},
               {1, "original_network_id 51 "},
               {1, "segment_last_section_number 5 "},
               {1, "last_table_id 79 "},
               {1, "event_id 4660 "},
               {2, "start_time " + TimeText(kAnnexCTime)},
               {2, "duration 01:30:05 "},
               {2, "running_status 4 "},
               {2, "free_CA_mode 1 "},
               {2, "Tag DESCR_CAROUSEL"},
               {3, "Length 1 "},
               {3, "Data 41 "},
               {3, "Data A "},
               {3, "Raw Data "},
               {4, "Length 1 "},
               {4, "Data 41 "},
               {4, "Data A "}})},
        {"SDT: original_network_id, services with running_status in decimal",
         B::Long(0x42, 9).Field(16, 0x55).Field(8, 0xFF).Field(16, 0x101).Field(6, 63).Field(1, 1).Field(1, 1)
             .Field(3, 5).Field(1, 0).Field(12, 0).Build(),
         Join(LongHeader("TID_SDT_ACT", 17, 17, 9, 0),
              {{1, "original_network_id 85 "},
               {1, "service_id 257 "},
               {2, "EIT_schedule_flag 1 "},
               {2, "EIT_present_following_flag 1 "},
               {2, "running_status 5 "},
               {2, "free_CA_mode 0 "}})},
        {"SIT: the services under \"Servicer\"",
         B::Long(0x7F, 0xFFFF).Field(4, 0xF).Field(12, 0).Field(16, 0x77).Field(1, 1).Field(3, 5).Field(12, 0).Build(),
         Join(LongHeader("TID_SIT", 17, 15, 65535, 0),
              {{1, "DVB_reserved_for_future_use 15 "},
               {1, "transmission_info_loop_length 0x0 "},
               {1, "service_id 119 "},
               {2, "DVB_reserved_future_use 1 "},
               {2, "running_status 5 "},
               {2, "service_loop_length 0 "}})},
        {"RST: the short header, running_status in hex",
         B::Short(0x71).Field(16, 1).Field(16, 2).Field(16, 3).Field(16, 4).Field(5, 0x1F).Field(3, 4).Build(false),
         Join(ShortHeader("TID_RST", 17, 0, 9),
              {{1, "transport_stream_id 1 "},
               {2, "original_network_id 2 "},
               {2, "service_id 3 "},
               {2, "event_id 4 "},
               {2, "reserved_future_use 0x1F "},
               {2, "running_status 0x4 "}})},
        {"DIT: the misspelt reserved line", B::Short(0x7E).Field(8, 0x80).Build(false),
         Join(ShortHeader("TID_DIT", 17, 0, 1), {{1, "transition_flag 0x1 "}, {1, "reserved_furure_use 0x0 "}})},
    };
}

TEST(TSSectionTablesDumpTest, GoldenLines)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        auto section = TSSection::Create(nullptr, c.bytes.data(), int32_t(c.bytes.size()));
        // The PID is not in the section's bytes, so it is set before the dump; 17 is the number
        // the expected headers carry.
        section->SetPID(17);
        // The sink has to exist before Dump runs in order to catch its lines, and a new one for
        // each case keeps the lines of one table out of the next.
        TSCaptureSink sink;
        section->Dump();
        // Compares the whole list, so a missing, extra, reordered or differently indented line
        // fails the case.
        EXPECT_EQ(sink.Take(), c.expected);
    }
}

}   // namespace
