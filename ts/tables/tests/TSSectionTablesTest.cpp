// The MPEG-2, DVB and data-broadcast tables through the section factory: loop conditions, fields in order
// and the edges where the data runs short.
#include "ts/tables/TSSectionEIT.h"
#include "ts/tables/TSSectionINT.h"
#include "ts/tables/TSSectionMPE.h"
#include "ts/tables/TSSectionNIT.h"
#include "ts/tables/TSSectionPAT.h"
#include "ts/tables/TSSectionSDT.h"
#include "ts/tables/TSSectionTDT.h"

#include "ts/text/TSMJDTime.h"
#include "ts/testing/TSSectionBuilder.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using B = TSSectionBuilder;

// 1993-10-13 12:45:00 UTC, the example time of the DVB SI standard, in seconds since 2001-01-01.
constexpr int64_t kAnnexCTime = -227790900;

// Wraps the given flag bits in a fresh environment for each call, so no two cases share one. Flags
// can be combined with a bitwise or, as the EIT variant case does.
TSSectionEnvironmentRef Environment(uint32_t flags)
{
    auto e = boost::make_shared<TSSectionEnvironment>();
    e->flags = flags;
    return e;
}

// One row of the test: the section bytes, the check to run on the parsed result and the
// environment to parse under. The name appears in the trace of a failure, since the failing line
// alone sits in a lambda that several rows may share.
struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(const TSSection&)> check;
    // Rows that leave this out pass a null environment to the factory. The Annex C rows show the
    // result: times come back as plain UTC, with no shift.
    TSSectionEnvironmentRef environment = nullptr;
};

// The check of one typed class: fails when the factory made another.
template <class T> std::function<void(const TSSection&)> Expect(std::function<void(const T&)> check)
{
    // The typed check is captured by value, so the returned function stays valid inside the static
    // case list after Expect has returned.
    return [check](const TSSection& s) {
        const auto* typed = dynamic_cast<const T*>(&s);
        // ASSERT_NE returns from this lambda alone on failure. That is enough to keep the next
        // line from dereferencing null, and the test loop still goes on to the next case.
        ASSERT_NE(typed, nullptr) << "wrong class";
        check(*typed);
    };
}

// Takes its vector by value, so a shared constant such as kMPEHeader can be passed without being
// changed. Only the tail is dropped: the section_length inside the bytes still states the full
// size, which is what makes the result a cut copy and not merely a shorter section. An n above the
// current size would pad with zeros instead.
Bytes Cut(Bytes bytes, size_t n)
{
    bytes.resize(n);
    return bytes;
}

// Copies the payload, without tag and length bytes, into a vector so that EXPECT_EQ can compare
// contents and not pointers. A descriptor of length 0 gives an empty vector.
Bytes Data(const TSSectionDescriptor& d) { return Bytes(d.data, d.data + d.length); }

// Builds 24 bytes: 8 of header, three entries of 4 and 4 of CRC. The entries therefore start at
// bytes 8, 12 and 16, and the cut cases depend on these offsets.
Bytes ThreeProgramPAT()
{
    return B::Long(0x00, 1).Field(16, 1).Field(3, 7).Field(13, 0x100).Field(16, 2).Field(3, 7).Field(13, 0x200)
        .Field(16, 0).Field(3, 7).Field(13, 0x10).Build();
}

// Two events, the first with a descriptor and the second without. The second can be read correctly
// only if the parser leaves the first event's descriptor loop at the right byte.
Bytes AnnexCEIT()
{
    auto b = B::Long(0x4E, 0x0101, 3).Field(16, 0x22).Field(16, 0x33).Field(8, 5).Field(8, 0x4F);
    // 0xC079 is day 49273 in Modified Julian Date, 2637 days before 2001-01-01, and 0x124500 is
    // 12:45:00 in BCD. That gives -2637 * 86400 + 45900 = -227790900, the value of kAnnexCTime.
    // The duration 0x013000 is BCD as well: 1 h 30 min, or 5400 seconds.
    b.Field(16, 0x1234).Field(16, 0xC079).Field(24, 0x124500).Field(24, 0x013000).Field(3, 4);
    b.BeginLoop(1).Descriptor(0x4D, {'e', 'n', 'g', 1, 'T', 0}).EndLoop();   // free_CA_mode 1, then the length
    // All ones in the 40 start time bits mark an undefined start in DVB. The duration after it is
    // still valid BCD for 5 seconds, so the case shows that such a start does not upset the fields
    // that follow.
    b.Field(16, 0x1235).Field(16, 0xFFFF).Field(24, 0xFFFFFF).Field(24, 0x000005).Field(3, 1).Field(1, 0).Field(12, 0);
    return b.Build();
}

// The shift is in seconds and applies to the start time only; duration and the other fields must
// be the same under every environment. ISDB sections carry Japanese local time, 9 hours ahead of
// UTC, so 12:45 becomes 03:45 UTC with a shift of -32400. The variant is expected to add 3 hours,
// giving 15:45 UTC, and to win when both flags are set.
std::function<void(const TSSection&)> ExpectAnnexCEIT(int64_t shift)
{
    return Expect<TSSectionEIT>([shift](const TSSectionEIT& e) {
        EXPECT_EQ(e.table_id_extension, 0x0101);   // service_id
        EXPECT_EQ(e.transport_stream_id, 0x22);
        EXPECT_EQ(e.original_network_id, 0x33);
        EXPECT_EQ(e.segment_last_section_number, 5);
        EXPECT_EQ(e.last_table_id, 0x4F);
        // ASSERT and not EXPECT, because the lines below index into the vector and would read out
        // of bounds if an event were absent. The other checks guard their indexing in the same
        // way.
        ASSERT_EQ(e.events.size(), 2u);
        EXPECT_EQ(e.events[0].event_id, 0x1234);
        EXPECT_EQ(e.events[0].start_time, kAnnexCTime + shift);
        EXPECT_EQ(e.events[0].duration, 5400);
        EXPECT_EQ(e.events[0].running_status, 4);
        EXPECT_EQ(e.events[0].free_CA_mode, 1);
        ASSERT_EQ(e.events[0].descriptors.size(), 1u);
        EXPECT_EQ(e.events[0].descriptors[0].tag, 0x4D);
        EXPECT_EQ(e.events[1].event_id, 0x1235);
        // A duration is a length of time, not a point in it, so neither the undefined start nor
        // the environment may alter it.
        EXPECT_EQ(e.events[1].duration, 5);
        EXPECT_EQ(e.events[1].running_status, 1);
        EXPECT_TRUE(e.events[1].descriptors.empty());
    });
}

// Build(false) leaves out the CRC, as a TDT has none. Only the 5 time bytes follow the header,
// which is why ExpectTDT wants a section_length of 5.
Bytes AnnexCTDT() { return B::Short(0x70).Field(16, 0xC079).Field(24, 0x124500).Build(false); }

// Takes the complete expected time, where ExpectAnnexCEIT takes a shift. The variant row here sets
// the variant flag without the ISDB flag and still expects 3 hours more, so that flag has to work
// alone.
std::function<void(const TSSection&)> ExpectTDT(int64_t time)
{
    return Expect<TSSectionTDT>([time](const TSSectionTDT& t) {
        EXPECT_EQ(t.section_length, 5);
        EXPECT_EQ(t.UTC_time, time);
    });
}

// MPE header bytes: b[3] b[4] MAC_address_6 and 5; b[5] scrambling 3 and 2, LLC/SNAP, current; section
// numbers; b[8] to b[11] the real-time parameters.
const Bytes kMPEHeader = {0x3E, 0xB0, 0x0D, 0x55, 0x66, 0x3B, 0x07, 0x09, 0xAB, 0xCD, 0x12, 0x34};

// Appends the checksum for raw byte arrays that do not go through the builder. The 12 header bytes
// become 16, which agrees with their section_length of 0x00D: 3 + 13 = 16.
Bytes WithCRC(Bytes bytes)
{
    const uint32_t crc = TSTestCRC32(bytes.data(), bytes.size());
    // Shifts of 24, 16, 8 and 0 write the most significant byte first, the byte order of MPEG
    // sections.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(uint8_t(crc >> shift));
    return bytes;
}

const std::vector<Case>& Cases()
{
    // Built on the first call and not at program start, so kMPEHeader is already initialised when
    // the rows copy it.
    static const std::vector<Case> cases = {
        {"PAT of section_length 13: one entry", B::Long(0x00, 7).Field(16, 1).Field(3, 7).Field(13, 0x100).Build(),
         Expect<TSSectionPAT>([](const TSSectionPAT& p) {
             // section_length counts everything after its own field: 5 bytes of extended header, 4
             // for the one entry and 4 of CRC make 13.
             EXPECT_EQ(p.section_length, 13);
             EXPECT_EQ(p.table_id_extension, 7);
             ASSERT_EQ(p.programs.size(), 1u);
             EXPECT_EQ(p.programs[0].program_number, 1);
             EXPECT_EQ(p.programs[0].PID, 0x100);
         })},
        {"PAT of section_length 9: none", B::Long(0x00, 7).Build(),
         Expect<TSSectionPAT>([](const TSSectionPAT& p) {
             // 5 + 4 leaves no room for an entry, so the loop must not run even once and must not
             // take the CRC for a program.
             EXPECT_EQ(p.section_length, 9);
             EXPECT_TRUE(p.programs.empty());
         })},
        {"PAT with three programs, network PID last", ThreeProgramPAT(),
         Expect<TSSectionPAT>([](const TSSectionPAT& p) {
             ASSERT_EQ(p.programs.size(), 3u);
             EXPECT_EQ(p.programs[1].program_number, 2);
             EXPECT_EQ(p.programs[1].PID, 0x200);
             EXPECT_EQ(p.programs[2].program_number, 0);
             EXPECT_EQ(p.programs[2].PID, 0x10);
         })},
        {"PAT whose section_length ends mid-entry: the complete entry only",
         B::Long(0x00, 7).Field(16, 1).Field(3, 7).Field(13, 0x100).Field(16, 2).Build(),
         Expect<TSSectionPAT>([](const TSSectionPAT& p) {
             // 5 + 4 + 2 + 4: the second entry has its program number but no PID. The loop has to
             // ask for 4 whole bytes before each entry, or it would take the missing two from the
             // CRC.
             EXPECT_EQ(p.section_length, 15);
             ASSERT_EQ(p.programs.size(), 1u);
             EXPECT_EQ(p.programs[0].PID, 0x100);
         })},
        // A cut copy is taken to end in its CRC, so the loop stops 4 bytes before the cut.
        {"PAT copy cut in its CRC", Cut(ThreeProgramPAT(), 22),
         Expect<TSSectionPAT>([](const TSSectionPAT& p) {
             // The copy ends at 22, so entries may run up to byte 18. The second ends at 16, and
             // the 2 bytes left are too few for a third.
             ASSERT_EQ(p.programs.size(), 2u);
             EXPECT_EQ(p.programs[1].PID, 0x200);
         })},
        {"PAT copy cut in its third entry", Cut(ThreeProgramPAT(), 18),
         Expect<TSSectionPAT>([](const TSSectionPAT& p) {
             // With the limit at 18 - 4 = 14, only the entry at bytes 8 to 11 fits. The second is
             // dropped although all of its bytes are present in the copy.
             ASSERT_EQ(p.programs.size(), 1u);
             EXPECT_EQ(p.programs[0].PID, 0x100);
         })},
        {"CAT with one CA descriptor of 4 bytes", B::Long(0x01, 0xFFFF).Descriptor(0x09, {0x01, 0x00, 0xE1, 0x23}).Build(),
         Expect<TSSectionCAT>([](const TSSectionCAT& c) {
             // 5 of extended header, 2 + 4 for the descriptor and 4 of CRC.
             EXPECT_EQ(c.section_length, 15);
             ASSERT_EQ(c.descriptors.size(), 1u);
             EXPECT_EQ(c.descriptors[0].tag, 0x09);
             EXPECT_EQ(Data(c.descriptors[0]), (Bytes{0x01, 0x00, 0xE1, 0x23}));
         })},
        {"TSDT with two descriptors", B::Long(0x03, 0xFFFF).Descriptor(0x67, {'D', 'V', 'B'}).Descriptor(0x05, {}).Build(),
         Expect<TSSectionTSDT>([](const TSSectionTSDT& t) {
             ASSERT_EQ(t.descriptors.size(), 2u);
             EXPECT_EQ(Data(t.descriptors[0]), (Bytes{'D', 'V', 'B'}));
             // A descriptor without payload is still an entry of its own: two bytes, tag and
             // length 0.
             EXPECT_EQ(t.descriptors[1].tag, 0x05);
         })},
        {"NIT network loop longer than the section", B::Long(0x40, 1).Field(4, 15).Field(12, 40).Descriptor(0x40, {'A', 'B'}).Build(false),
         Expect<TSSectionNIT>([](const TSSectionNIT& n) {
             // The length is reported as written, 40, although only the 4 bytes of one descriptor
             // follow. Parsing is bounded by the data and not by this field.
             EXPECT_EQ(n.network_descriptors_length, 40);
             ASSERT_EQ(n.descriptors.size(), 1u);
             EXPECT_EQ(Data(n.descriptors[0]), (Bytes{'A', 'B'}));
             EXPECT_TRUE(n.transportStreams.empty());
             // The reader must stop at the end of the section and not 40 bytes on, beyond the
             // buffer.
             EXPECT_EQ(n.reader.GetBytePosition(), n.length);
         })},
        {"NIT with two transport streams, the first without descriptors",
         B::Long(0x41, 9, 2).BeginLoop().Descriptor(0x40, {'N'}).EndLoop().BeginLoop()
             .Field(16, 0x10).Field(16, 0x20).BeginLoop().EndLoop()
             .Field(16, 0x11).Field(16, 0x21).BeginLoop().Descriptor(0x41, {0, 1, 1}).EndLoop().EndLoop().Build(),
         Expect<TSSectionNIT>([](const TSSectionNIT& n) {
             EXPECT_EQ(n.table_id, 0x41);
             // Loop lengths include the 2 bytes of tag and length of each descriptor, so one with
             // a single payload byte counts 3.
             EXPECT_EQ(n.network_descriptors_length, 3);
             ASSERT_EQ(n.descriptors.size(), 1u);
             ASSERT_EQ(n.transportStreams.size(), 2u);
             EXPECT_EQ(n.transportStreams[0].transport_stream_id, 0x10);
             EXPECT_EQ(n.transportStreams[0].original_network_id, 0x20);
             // An empty descriptor loop must not end the outer loop: the parser steps over the 6
             // fixed bytes and goes on to the second stream.
             EXPECT_EQ(n.transportStreams[0].transport_descriptors_length, 0);
             EXPECT_TRUE(n.transportStreams[0].descriptors.empty());
             EXPECT_EQ(n.transportStreams[1].transport_stream_id, 0x11);
             // 2 + 3 bytes, again counting the descriptor's own header.
             EXPECT_EQ(n.transportStreams[1].transport_descriptors_length, 5);
             ASSERT_EQ(n.transportStreams[1].descriptors.size(), 1u);
             EXPECT_EQ(n.transportStreams[1].descriptors[0].tag, 0x41);
         })},
        {"BAT under 4 bytes after the extended header", B::Long(0x4A, 1).Bytes({0xF0, 0x02, 0x47}).Build(false),
         Expect<TSSectionBAT>([](const TSSectionBAT& b) {
             // The first two bytes would give a loop length of 2, but 3 bytes are fewer than the
             // two length fields of a BAT need. None of them is read, so the field stays 0, unlike
             // the NIT case above, where the length is kept.
             EXPECT_EQ(b.bouquet_descriptors_length, 0);
             EXPECT_TRUE(b.descriptors.empty());
             EXPECT_TRUE(b.transportStreams.empty());
         })},
        {"BAT with bouquet name and one transport stream",
         B::Long(0x4A, 0x3001).BeginLoop().Descriptor(0x47, {'B', 'q'}).EndLoop().BeginLoop()
             .Field(16, 0x44).Field(16, 0x55).BeginLoop().EndLoop().EndLoop().Build(),
         Expect<TSSectionBAT>([](const TSSectionBAT& b) {
             EXPECT_EQ(b.bouquet_descriptors_length, 4);
             ASSERT_EQ(b.descriptors.size(), 1u);
             EXPECT_EQ(Data(b.descriptors[0]), (Bytes{'B', 'q'}));
             ASSERT_EQ(b.transportStreams.size(), 1u);
             EXPECT_EQ(b.transportStreams[0].transport_stream_id, 0x44);
             EXPECT_EQ(b.transportStreams[0].original_network_id, 0x55);
             EXPECT_TRUE(b.transportStreams[0].descriptors.empty());
         })},
        {"SDT with services of 5 and 10 descriptor bytes",
         B::Long(0x46, 0x0A, 1).Field(16, 0x55).Field(8, 0xFF)
             .Field(16, 1).Field(6, 63).Field(1, 1).Field(1, 0).Field(3, 4)
             .BeginLoop(1).Descriptor(0x48, {0x01, 0x00, 0x00}).EndLoop()   // free_CA_mode 1
             .Field(16, 2).Field(6, 63).Field(1, 0).Field(1, 1).Field(3, 1).Field(1, 0).Field(12, 10)
             .Descriptor(0x48, {0x02, 0x01, 'P', 0x04, 'N', 'a', 'm', 'e'}).Build(),
         Expect<TSSectionSDT>([](const TSSectionSDT& s) {
             EXPECT_EQ(s.table_id, 0x46);
             EXPECT_EQ(s.original_network_id, 0x55);
             ASSERT_EQ(s.services.size(), 2u);
             const TSSectionSDT_Service& a = s.services[0];
             EXPECT_EQ(a.service_id, 1);
             // The two flags are set the opposite way round in the two services, so reading them
             // in the wrong order would fail in both.
             EXPECT_EQ(a.EIT_schedule_flag, 1);
             EXPECT_EQ(a.EIT_present_following_flag, 0);
             EXPECT_EQ(a.running_status, 4);
             EXPECT_EQ(a.free_CA_mode, 1);
             // The descriptors_loop_length of a service counts 2 + 3 bytes, while the length of
             // the descriptor itself, checked below, is the 3 payload bytes.
             EXPECT_EQ(a.descriptors_loop_length, 5);
             ASSERT_EQ(a.descriptors.size(), 1u);
             EXPECT_EQ(a.descriptors[0].length, 3);
             const TSSectionSDT_Service& b = s.services[1];
             EXPECT_EQ(b.service_id, 2);
             EXPECT_EQ(b.EIT_schedule_flag, 0);
             EXPECT_EQ(b.EIT_present_following_flag, 1);
             EXPECT_EQ(b.running_status, 1);
             EXPECT_EQ(b.free_CA_mode, 0);
             // The 2 + 8 bytes were written as a plain 12-bit field and not through BeginLoop, so
             // this also checks the layout independently of the builder's loop lengths.
             EXPECT_EQ(b.descriptors_loop_length, 10);
             ASSERT_EQ(b.descriptors.size(), 1u);
             EXPECT_EQ(Data(b.descriptors[0]), (Bytes{0x02, 0x01, 'P', 0x04, 'N', 'a', 'm', 'e'}));
         })},
        {"SDT service cut after its 5 fixed bytes",
         B::Long(0x42, 1).Field(16, 0x55).Field(8, 0xFF).Field(16, 7).Field(6, 63).Field(1, 1).Field(1, 1)
             .Field(3, 2).Field(1, 0).Field(12, 20).Bytes({0x48, 0x01, 0x01}).Build(false),
         Expect<TSSectionSDT>([](const TSSectionSDT& s) {
             // A service whose 5 fixed bytes are complete is kept even though its loop is cut
             // short.
             ASSERT_EQ(s.services.size(), 1u);
             EXPECT_EQ(s.services[0].service_id, 7);
             EXPECT_EQ(s.services[0].running_status, 2);
             // The declared 20 is kept as read. Only 3 bytes remain, just enough for one
             // descriptor with one byte of payload.
             EXPECT_EQ(s.services[0].descriptors_loop_length, 20);
             ASSERT_EQ(s.services[0].descriptors.size(), 1u);
             EXPECT_EQ(Data(s.services[0].descriptors[0]), (Bytes{0x01}));
         })},
        {"SIT without loops", B::Long(0x7F, 0xFFFF).Field(4, 0xA).Field(12, 0).Build(),
         Expect<TSSectionSIT>([](const TSSectionSIT& s) {
             // The upper 4 bits of the same 16-bit field as the loop length. The value 0xA with a
             // length of 0 shows that the two are separated.
             EXPECT_EQ(s.DVB_reserved_for_future_use, 0xA);
             EXPECT_EQ(s.transmission_info_loop_length, 0);
             EXPECT_TRUE(s.descriptors.empty());
             EXPECT_TRUE(s.services.empty());
         })},
        {"SIT with one service",
         B::Long(0x7F, 0xFFFF).BeginLoop().Descriptor(0x63, {0xC0, 0, 1}).EndLoop()
             .Field(16, 0x77).Field(1, 1).Field(3, 5).Field(12, 5).Descriptor(0x48, {1, 0, 0}).Build(),
         Expect<TSSectionSIT>([](const TSSectionSIT& s) {
             EXPECT_EQ(s.transmission_info_loop_length, 5);
             ASSERT_EQ(s.descriptors.size(), 1u);
             // The service list has no length field of its own: it starts where the transmission
             // loop ends and runs up to the CRC.
             ASSERT_EQ(s.services.size(), 1u);
             EXPECT_EQ(s.services[0].service_id, 0x77);
             // This 1 bit and the 3 bits of running_status share the top of the field whose lower
             // 12 bits hold the service loop length.
             EXPECT_EQ(s.services[0].DVB_reserved_future_use, 1);
             EXPECT_EQ(s.services[0].running_status, 5);
             EXPECT_EQ(s.services[0].service_loop_length, 5);
             ASSERT_EQ(s.services[0].descriptors.size(), 1u);
         })},
        {"EIT: Annex C start, duration 01 30 00, an all-ones start", AnnexCEIT(), ExpectAnnexCEIT(0)},
        {"EIT under ISDB", AnnexCEIT(), ExpectAnnexCEIT(-9 * 3600), Environment(TSSectionEnvironment::kISDB)},
        {"EIT under the ISDB variant", AnnexCEIT(), ExpectAnnexCEIT(3 * 3600),
         Environment(TSSectionEnvironment::kISDB | TSSectionEnvironment::kISDBVariant)},
        {"EIT schedule 0x59 and 0x69", B::Long(0x59, 1).Build(), Expect<TSSectionEIT>([](const TSSectionEIT&) {})},
        {"EIT other schedule 0x69", B::Long(0x69, 1).Build(), Expect<TSSectionEIT>([](const TSSectionEIT&) {})},
        {"TDT of the Annex C time", AnnexCTDT(), ExpectTDT(kAnnexCTime)},
        {"TDT under ISDB", AnnexCTDT(), ExpectTDT(kAnnexCTime - 9 * 3600), Environment(TSSectionEnvironment::kISDB)},
        {"TDT under the ISDB variant", AnnexCTDT(), ExpectTDT(kAnnexCTime + 3 * 3600),
         Environment(TSSectionEnvironment::kISDBVariant)},
        {"TOT with its local time offset loop",
         B::Short(0x73).Field(16, 0xC079).Field(24, 0x124500).BeginLoop()
             .Descriptor(0x58, {'D', 'E', 'U', 0x02, 0x01, 0x00, 0xC0, 0x79, 0x02, 0x00, 0x00, 0x02, 0x00}).EndLoop().Build(),
         Expect<TSSectionTOT>([](const TSSectionTOT& t) {
             // The TOT has the short header but ends in a CRC all the same, so the two must not be
             // tied together in the parser.
             EXPECT_FALSE(t.hasLongHeader);
             EXPECT_EQ(t.UTC_time, kAnnexCTime);
             ASSERT_EQ(t.descriptors.size(), 1u);
             EXPECT_EQ(t.descriptors[0].tag, 0x58);
             // 3 bytes of country code, 1 with region and polarity, 2 of offset, 5 of change time
             // and 2 of next offset.
             EXPECT_EQ(t.descriptors[0].length, 13);
             // Shows that the checksum was read without fixing its value here, which would have to
             // change with any byte of the section.
             EXPECT_NE(t.CRC_32, 0u);
         })},
        {"RST of section_length 18: two infos from byte 3",
         B::Short(0x71).Field(16, 1).Field(16, 2).Field(16, 3).Field(16, 4).Field(5, 0x1F).Field(3, 1)
             .Field(16, 5).Field(16, 6).Field(16, 7).Field(16, 8).Field(5, 0).Field(3, 4).Build(false),
         Expect<TSSectionRST>([](const TSSectionRST& r) {
             // Two infos of 9 bytes each and no CRC. Reserving 4 bytes for a CRC here would lose
             // the second info.
             EXPECT_EQ(r.section_length, 18);
             ASSERT_EQ(r.infos.size(), 2u);
             EXPECT_EQ(r.infos[0].transport_stream_id, 1);
             EXPECT_EQ(r.infos[0].original_network_id, 2);
             EXPECT_EQ(r.infos[0].service_id, 3);
             EXPECT_EQ(r.infos[0].event_id, 4);
             // The last byte of the first info is 0xF9: the upper 5 bits give 0x1F and the lower 3
             // give running status 1.
             EXPECT_EQ(r.infos[0].reserved_future_use, 0x1F);
             EXPECT_EQ(r.infos[0].running_status, 1);
             EXPECT_EQ(r.infos[1].transport_stream_id, 5);
             EXPECT_EQ(r.infos[1].event_id, 8);
             EXPECT_EQ(r.infos[1].running_status, 4);
         })},
        {"DIT 0xFF", B::Short(0x7E).Field(8, 0xFF).Build(false), Expect<TSSectionDIT>([](const TSSectionDIT& d) {
             // One byte split into 1 and 7 bits, hence 1 and 127.
             EXPECT_EQ(d.transition_flag, 1);
             EXPECT_EQ(d.reserved, 127);
         })},
        {"MPE bytes b[3] to b[11]", WithCRC(kMPEHeader), Expect<TSSectionMPE>([](const TSSectionMPE& m) {
             // The section sends MAC_address_6 before MAC_address_5, so b[4] = 0x66 lands at index
             // 0 and b[3] = 0x55 at index 1.
             EXPECT_EQ(m.mac_address_lo[0], 0x66);
             EXPECT_EQ(m.mac_address_lo[1], 0x55);
             // b[5] = 0x3B is 00 11 10 1 1 in binary: two reserved bits, then 3, 2, 1 and 1 for
             // this and the next three fields.
             EXPECT_EQ(m.payload_scrambling_control, 3);
             EXPECT_EQ(m.address_scrambling_control, 2);
             EXPECT_EQ(m.llc_snap_flag, 1);
             EXPECT_EQ(m.current_next_indicator, 1);
             EXPECT_EQ(m.section_number, 7);
             EXPECT_EQ(m.last_section_number, 9);
             // The 32 bits 0xABCD1234 split into 12, 1, 1 and 18. delta_t takes 0xABC, the digit D
             // (1101) gives both boundary flags and the top address bits 01, and 0x1234 completes
             // the address 0x11234.
             EXPECT_EQ(m.delta_t, 0xABC);
             EXPECT_EQ(m.table_boundary, 1);
             EXPECT_EQ(m.frame_boundary, 1);
             EXPECT_EQ(m.address, 0x11234u);
             // 16 bytes less the 12 of header and 4 of CRC.
             EXPECT_EQ(m.PayloadLength(), 0);
         })},
        {"MPE of 8 bytes: the real-time parameters stay 0", Cut(kMPEHeader, 8),
         Expect<TSSectionMPE>([](const TSSectionMPE& m) {
             EXPECT_EQ(m.mac_address_lo[0], 0x66);
             EXPECT_EQ(m.llc_snap_flag, 1);
             EXPECT_EQ(m.last_section_number, 9);
             // The buffer ends before b[8], so these fields must keep their zero defaults while
             // everything up to b[7] is still read.
             EXPECT_EQ(m.delta_t, 0);
             EXPECT_EQ(m.table_boundary, 0);
             EXPECT_EQ(m.address, 0u);
             // Header and CRC need 16 bytes and only 8 are there; the result must be 0 and not the
             // negative difference.
             EXPECT_EQ(m.PayloadLength(), 0);
         })},
        {"MPE-FEC bytes b[3] to b[11]", WithCRC({0x78, 0xB0, 0x0D, 0x2A, 0x5C, 0x3B, 0x01, 0x02, 0x12, 0x3A, 0xBC, 0xDE}),
         Expect<TSSectionMPEFEC>([](const TSSectionMPEFEC& m) {
             EXPECT_EQ(m.padding_columns, 0x2A);
             EXPECT_EQ(m.reserved_for_future_use, 0x5C);
             // b[5] is 0x3B again, but no scrambling or LLC/SNAP bits are taken from it here: 0x3B
             // >> 1 is 0x1D, and the lowest bit is current_next_indicator.
             EXPECT_EQ(m.reserved_for_future_use2, 0x1D);
             EXPECT_EQ(m.current_next_indicator, 1);
             EXPECT_EQ(m.section_number, 1);
             EXPECT_EQ(m.last_section_number, 2);
             // 0x123ABCDE is split as in the MPE case. The digit A (1010) sets table_boundary,
             // clears frame_boundary and gives the address its top bits 10, so 0xBCDE becomes
             // 0x2BCDE.
             EXPECT_EQ(m.delta_t, 0x123);
             EXPECT_EQ(m.table_boundary, 1);
             EXPECT_EQ(m.frame_boundary, 0);
             EXPECT_EQ(m.address, 0x2BCDEu);
         })},
        {"MPE-FEC of 4 bytes", {0x78, 0xB0, 0x0D, 0x2A}, Expect<TSSectionMPEFEC>([](const TSSectionMPEFEC& m) {
             // b[3] is the last byte present. It is still read, and the fields from b[4] on stay
             // 0.
             EXPECT_EQ(m.padding_columns, 0x2A);
             EXPECT_EQ(m.reserved_for_future_use, 0);
             EXPECT_EQ(m.section_number, 0);
         })},
        {"INT without notifications",
         B::Long(0x4C, 0x0112, 5).Field(24, 0x00015A).Field(8, 3).BeginLoop().Descriptor(0x0C, {'e', 'n', 'g', 'X'})
             .EndLoop().Build(),
         Expect<TSSectionINT>([](const TSSectionINT& i) {
             // table_id_extension carries two fields in an INT: 0x0112 gives action type 0x01 in
             // the high byte and the hash 0x12 in the low one.
             EXPECT_EQ(i.action_type, 0x01);
             EXPECT_EQ(i.platform_id_hash, 0x12);
             EXPECT_EQ(i.platform_id, 0x15Au);
             EXPECT_EQ(i.processing_order, 3);
             ASSERT_EQ(i.platformDescriptors.size(), 1u);
             EXPECT_EQ(Data(i.platformDescriptors[0]), (Bytes{'e', 'n', 'g', 'X'}));
             EXPECT_TRUE(i.notifications.empty());
         })},
        {"INT with two notifications",
         B::Long(0x4C, 0x0112).Field(24, 7).Field(8, 0).BeginLoop().EndLoop()
             .BeginLoop().Descriptor(0x09, {10, 0, 0, 1}).EndLoop().BeginLoop().Descriptor(0x13, {0, 1, 0, 2, 0, 3, 0, 4, 5}).EndLoop()
             .BeginLoop().EndLoop().BeginLoop().Descriptor(0x14, {1}).Descriptor(0x14, {2}).EndLoop().Build(),
         Expect<TSSectionINT>([](const TSSectionINT& i) {
             EXPECT_TRUE(i.platformDescriptors.empty());
             // After the platform loop the section holds pairs of loops, target first and
             // operational second. Four loops therefore make two notifications.
             ASSERT_EQ(i.notifications.size(), 2u);
             ASSERT_EQ(i.notifications[0].targetDescriptors.size(), 1u);
             EXPECT_EQ(i.notifications[0].targetDescriptors[0].tag, 0x09);
             ASSERT_EQ(i.notifications[0].operationalDescriptors.size(), 1u);
             EXPECT_EQ(i.notifications[0].operationalDescriptors[0].length, 9);
             // An empty target loop still takes its place in the pair. If it were skipped, the
             // operational loop after it would be read as targets.
             EXPECT_TRUE(i.notifications[1].targetDescriptors.empty());
             ASSERT_EQ(i.notifications[1].operationalDescriptors.size(), 2u);
             // The payloads 1 and 2 tell the two equal tags apart, so this also checks that the
             // order is kept.
             EXPECT_EQ(i.notifications[1].operationalDescriptors[1].data[0], 2);
         })},
    };
    // The reference stays valid for the rest of the program, as the list is a function-local
    // static.
    return cases;
}

TEST(TSSectionTablesTest, ParsesEachTableThroughTheFactory)
{
    for (const Case& c : Cases()) {
        // Adds the row's name to failures raised within this iteration, including those from
        // inside the check.
        SCOPED_TRACE(c.name);
        // An exact-size copy: a read past it shows under AddressSanitizer.
        const auto bytes = std::make_unique<uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.get());
        // The buffer is declared before the section and so is destroyed after it, which keeps the
        // bytes in place while the check follows descriptor data pointers.
        const auto section = TSSection::Create(c.environment, bytes.get(), int32_t(c.bytes.size()));
        c.check(*section);
    }
}

// Parses identical bytes twice and compares the two results. TDT and TOT carry no version number,
// so a receiver that treated a repeat as the same version could miss a time update.
TEST(TSSectionTablesTest, EveryTimeSectionIsNew)
{
    const Bytes tdt = AnnexCTDT();
    const Bytes tot = B::Short(0x73).Field(16, 0xC079).Field(24, 0x124500).BeginLoop().EndLoop().Build();
    const Bytes sdt = B::Long(0x42, 1, 4).Field(16, 0x55).Field(8, 0xFF).Build();
    // Iterates over addresses so that the last expectation can tell by pointer which of the three
    // sections is in hand.
    for (const Bytes* bytes : {&tdt, &tot, &sdt}) {
        const auto a = TSSection::Create(nullptr, bytes->data(), int32_t(bytes->size()));
        const auto b = TSSection::Create(nullptr, bytes->data(), int32_t(bytes->size()));
        SCOPED_TRACE(int(a->table_id));
        // Must hold for all three: refusing the same version does not make a time section belong
        // to another table.
        EXPECT_TRUE(a->IsSameTable(*b));
        // Only the time tables refuse: an SDT repeated unchanged is the same version.
        EXPECT_EQ(a->IsSameVersion(*b), bytes == &sdt);
    }
}

}   // namespace
