// The MPEG-2 and DVB tables against libdvbpsi's decoders, on sections built with libbitstream's builders,
// and against ffprobe on streams that ffmpeg writes here.
#include "ts/tables/TSSectionEIT.h"
#include "ts/tables/TSSectionNIT.h"
#include "ts/tables/TSSectionPAT.h"
#include "ts/tables/TSSectionSDT.h"
#include "ts/tables/TSSectionTDT.h"

#include "ts/descriptors/TSDVBServiceDescriptors.h"
#include "ts/testing/TSPacketiser.h"

#include "foundation/CFStringUtils.h"

extern "C" {
#include <bitstream/dvb/si/bat.h>
#include <bitstream/dvb/si/eit.h>
#include <bitstream/dvb/si/nit.h>
#include <bitstream/dvb/si/rst.h>
#include <bitstream/dvb/si/sdt.h>
#include <bitstream/dvb/si/tdt.h>
#include <bitstream/dvb/si/tot.h>
#include <bitstream/mpeg/psi/cat.h>
#include <bitstream/mpeg/psi/pat.h>
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/bat.h>
#include <dvbpsi/cat.h>
#include <dvbpsi/eit.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/rst.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/tot.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A descriptor as plain tag and bytes, the common form into which both parsers' results are
// brought so that == can compare them.
struct Record {
    uint8_t tag;
    Bytes data;
    bool operator==(const Record&) const = default;
};
using Records = std::vector<Record>;

// Follows the library's linked list in order; a null head, meaning no descriptors, gives an empty
// list.
Records Copy(const dvbpsi_descriptor_t* d)
{
    Records out;
    for (; d; d = d->p_next)
        out.push_back({d->i_tag, Bytes(d->p_data, d->p_data + d->i_length)});
    return out;
}

// The same for the parser under test. The bytes are copied out from behind d.data, so the
// section's buffer has to be alive at the time of the call.
Records Copy(const std::vector<TSSectionDescriptor>& descriptors)
{
    Records out;
    for (const TSSectionDescriptor& d : descriptors)
        out.push_back({d.tag, Bytes(d.data, d.data + d.length)});
    return out;
}

// Writes a descriptor loop behind its 12-bit length field at descs; returns the bytes written.
size_t PutDescriptors(uint8_t* descs, const Records& records)
{
    // Each record takes two bytes for tag and length plus its data. For kNetwork that is 2 + 3 + 2
    // + 7 = 14, and the function returns 16 with the length field.
    size_t total = 0;
    for (const Record& r : records)
        total += 2 + r.data.size();
    descs_set_length(descs, uint16_t(total));
    uint8_t* d = descs + DESCS_HEADER_SIZE;
    for (const Record& r : records) {
        desc_set_tag(d, r.tag);
        // The length has one byte, so a record can hold at most 255 bytes of data.
        desc_set_length(d, uint8_t(r.data.size()));
        std::memcpy(d + DESC_HEADER_SIZE, r.data.data(), r.data.size());
        d += DESC_HEADER_SIZE + r.data.size();
    }
    return DESCS_HEADER_SIZE + total;
}

// The section that ends at end: section_length set, then the CRC when it has one.
Bytes Finish(uint8_t* p, const uint8_t* end, bool crc = true)
{
    // section_length does not count the three bytes up to and including itself but does count the
    // CRC. The PAT below has 8 + 3 * 4 bytes, so size becomes 24 and the length 21.
    const auto size = size_t(end - p) + (crc ? PSI_CRC_SIZE : 0);
    psi_set_length(p, uint16_t(size - PSI_HEADER_SIZE));
    // The CRC comes last because it covers the length field too, and its place follows from that
    // length.
    if (crc)
        psi_set_crc(p);
    return Bytes(p, p + size);
}

// Marks the section as current and as number 0 of 0, so that one section is already a complete
// table for libdvbpsi. Call it after the table's init function.
void Header(uint8_t* p, uint16_t extension, uint8_t version)
{
    psi_set_tableidext(p, extension);
    psi_set_version(p, version);
    psi_set_current(p);
    psi_set_section(p, 0);
    psi_set_lastsection(p, 0);
}

// 40-bit MJD and BCD time -> seconds since 2001-01-01, by the Unix epoch (MJD 40587).
int64_t AbsoluteTime(uint64_t mjdBCD)
{
    // Two decimal digits per byte: 0x45 gives 4 * 10 + 5 = 45.
    const auto bcd = [](uint32_t v) { return int64_t((v >> 4) * 10 + (v & 0x0F)); };
    // The upper 16 bits are the day, the lower 24 the time. 0xE7A1 is 59297, which is 18710 days
    // after the Unix epoch.
    const int64_t days = int64_t(mjdBCD >> 24) - 40587;
    const int64_t seconds = bcd((mjdBCD >> 16) & 0xFF) * 3600 + bcd((mjdBCD >> 8) & 0xFF) * 60 + bcd(mjdBCD & 0xFF);
    // 978307200 is 2001-01-01 in Unix time. 18710 days and 08:15:30 give 1616573730, less that
    // 638266530, the value the TDT test expects.
    return days * 86400 + seconds - 978307200;
}

// Puts the duration on day 40587, so the days cancel out, and adds back the epoch that
// AbsoluteTime subtracts: 0x013000 gives 5400 seconds.
int64_t BCDDuration(uint32_t bcd) { return AbsoluteTime(uint64_t(40587) << 24 | bcd) + 978307200; }

// Everything libdvbpsi decoded from one section, owned until the end.
struct Decoded {
    // One slot per kind of table, null until a callback fills it; TDT and TOT share tot. The
    // destructor deletes what the slots hold, so a Decoded is passed by reference and must not be
    // copied.
    dvbpsi_pat_t* pat = nullptr;
    dvbpsi_cat_t* cat = nullptr;
    dvbpsi_nit_t* nit = nullptr;
    dvbpsi_bat_t* bat = nullptr;
    dvbpsi_sdt_t* sdt = nullptr;
    dvbpsi_eit_t* eit = nullptr;
    dvbpsi_tot_t* tot = nullptr;
    dvbpsi_rst_t* rst = nullptr;
    ~Decoded()
    {
        if (pat) dvbpsi_pat_delete(pat);
        if (cat) dvbpsi_cat_delete(cat);
        if (nit) dvbpsi_nit_delete(nit);
        if (bat) dvbpsi_bat_delete(bat);
        if (sdt) dvbpsi_sdt_delete(sdt);
        if (eit) dvbpsi_eit_delete(eit);
        if (tot) dvbpsi_tot_delete(tot);
        if (rst) dvbpsi_rst_delete(rst);
    }
};

// The callback owns the table it is given. The first one stays in the slot, and a later one is
// deleted at once, so that it neither leaks nor replaces a table in use.
template <class T> void Keep(T*& slot, T* table, void (*drop)(T*))
{
    if (slot)
        drop(table);   // a repetition
    else
        slot = table;
}

// The demultiplexer calls this when it meets a table_id and extension it has no decoder for yet.
// The decoder attached here then takes the sections of that subtable. The lambdas capture nothing,
// as C callbacks require, and get the Decoded through their void pointer.
void OnSubtable(dvbpsi_t* h, uint8_t tableID, uint16_t extension, void* data)
{
    auto* d = static_cast<Decoded*>(data);
    switch (tableID) {
    case 0x40:
    case 0x41:
        dvbpsi_nit_attach(h, tableID, extension, [](void* p, dvbpsi_nit_t* t) { Keep(static_cast<Decoded*>(p)->nit, t, dvbpsi_nit_delete); }, d);
        break;
    case 0x4A:
        dvbpsi_bat_attach(h, tableID, extension, [](void* p, dvbpsi_bat_t* t) { Keep(static_cast<Decoded*>(p)->bat, t, dvbpsi_bat_delete); }, d);
        break;
    case 0x42:
    case 0x46:
        dvbpsi_sdt_attach(h, tableID, extension, [](void* p, dvbpsi_sdt_t* t) { Keep(static_cast<Decoded*>(p)->sdt, t, dvbpsi_sdt_delete); }, d);
        break;
    // One libdvbpsi decoder handles both TDT (0x70) and TOT (0x73).
    case 0x70:
    case 0x73:
        dvbpsi_tot_attach(h, tableID, extension, [](void* p, dvbpsi_tot_t* t) { Keep(static_cast<Decoded*>(p)->tot, t, dvbpsi_tot_delete); }, d);
        break;
    default:
        // The table_ids of the EITs, present/following and schedule. For other ids no decoder is
        // attached, the slot stays null and the caller's ASSERT_NE reports it.
        if (tableID >= 0x4E && tableID <= 0x6F)
            dvbpsi_eit_attach(h, tableID, extension, [](void* p, dvbpsi_eit_t* t) { Keep(static_cast<Decoded*>(p)->eit, t, dvbpsi_eit_delete); }, d);
        break;
    }
}

// Feeds the sections, packetised on one PID, to the decoder that table_id of the first calls for.
void Decode(const std::vector<Bytes>& sections, Decoded& out)
{
    // The ASSERT macros return from Decode alone, which is why it is void and fills out; callers
    // check their slot for null themselves.
    dvbpsi_t* h = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    ASSERT_NE(h, nullptr);
    // The first section decides for the whole list, so the list must not be empty and its sections
    // must be of one kind.
    const uint8_t tableID = sections.front()[0];
    bool attached = false;
    if (tableID == 0x00)
        attached = dvbpsi_pat_attach(h, [](void* p, dvbpsi_pat_t* t) { Keep(static_cast<Decoded*>(p)->pat, t, dvbpsi_pat_delete); }, &out);
    else if (tableID == 0x01)
        attached = dvbpsi_cat_attach(h, [](void* p, dvbpsi_cat_t* t) { Keep(static_cast<Decoded*>(p)->cat, t, dvbpsi_cat_delete); }, &out);
    else if (tableID == 0x71)
        attached = dvbpsi_rst_attach(h, [](void* p, dvbpsi_rst_t* t) { Keep(static_cast<Decoded*>(p)->rst, t, dvbpsi_rst_delete); }, &out);
    else
        attached = dvbpsi_AttachDemux(h, &OnSubtable, &out);
    ASSERT_TRUE(attached);
    // One packetiser serves the whole list, so a repeated section goes on in the same packet
    // stream.
    TSPacketiser packetiser(0x100);
    for (const Bytes& s : sections) {
        const Bytes ts = packetiser.Packetise(s);
        for (size_t at = 0; at + 188 <= ts.size(); at += 188)
            dvbpsi_packet_push(h, const_cast<uint8_t*>(&ts[at]));
    }
    // The detach call has to match the attach call above and comes before the handle is deleted.
    // Tables already delivered belong to out and outlive both.
    if (tableID == 0x00)
        dvbpsi_pat_detach(h);
    else if (tableID == 0x01)
        dvbpsi_cat_detach(h);
    else if (tableID == 0x71)
        dvbpsi_rst_detach(h);
    else
        dvbpsi_DetachDemux(h);
    dvbpsi_delete(h);
}

// Two records with the same tag but different lengths, so that a wrong order or a wrong step from
// one to the next shows up.
const Records kCA = {{0x09, {0x0B, 0x00, 0xE1, 0x23}}, {0x09, {0x18, 0x10, 0xE2, 0x00, 0xAA}}};
const Records kNetwork = {{0x40, {'N', 'e', 't'}}, {0x4A, {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x01}}};
// Bytes(11, 0x1F) needs the round brackets: it is eleven bytes of 0x1F, where braces would make
// two bytes, 11 and 0x1F.
const Records kTransport = {{0x41, {0x01, 0x01, 0x01, 0x01, 0x02, 0x02}}, {0x5A, Bytes(11, 0x1F)}};
const Records kService = {{0x48, {0x01, 0x03, 'P', 'r', 'v', 0x04, 'N', 'a', 'm', 'e'}}};
const Records kEvent = {{0x4D, {'e', 'n', 'g', 0x02, 'T', 'i', 0x00}}, {0x54, {0x10, 0x00}}};
const Records kLocalTime = {{0x58, {'D', 'E', 'U', 0x02, 0x01, 0x00, 0xC0, 0x79, 0x02, 0x00, 0x00, 0x02, 0x00}}};

class Builder {
public:
    // Filled with 0xFF, so bits that the setters leave alone, such as reserved ones, read as 1.
    // The vector is not resized later, so pointers from p() hold as long as the Builder.
    Builder() : mBuffer(PSI_MAX_SIZE + PSI_HEADER_SIZE, 0xFF) {}
    uint8_t* p() { return mBuffer.data(); }

private:
    Bytes mBuffer;
};

TEST(TSSectionTablesOracleTest, PATAndCAT)
{
    Builder b;
    pat_init(b.p());
    Header(b.p(), 0x1234, 5);
    // Program 0 gives the network PID instead of a PMT PID, and 0x1FFE lies one below the largest
    // 13-bit value.
    const uint16_t programs[][2] = {{0, 0x10}, {1, 0x100}, {0x7FFF, 0x1FFE}};
    uint8_t* n = b.p() + PAT_HEADER_SIZE;
    for (const auto& program : programs) {
        patn_init(n);
        patn_set_program(n, program[0]);
        patn_set_pid(n, program[1]);
        n += PAT_PROGRAM_SIZE;
    }
    const Bytes pat = Finish(b.p(), n);
    const TSSectionPAT ours(nullptr, pat.data(), int32_t(pat.size()));
    Decoded d;
    Decode({pat}, d);
    ASSERT_NE(d.pat, nullptr);
    EXPECT_EQ(ours.table_id_extension, d.pat->i_ts_id);
    EXPECT_EQ(ours.version_number, d.pat->i_version);
    EXPECT_EQ(ours.current_next_indicator, d.pat->b_current_next);
    // The library's PAT stands for a whole table and has no section numbers, so these are compared
    // with what libbitstream reads from the bytes.
    EXPECT_EQ(ours.section_number, psi_get_section(pat.data()));
    EXPECT_EQ(ours.last_section_number, psi_get_lastsection(pat.data()));
    std::vector<std::pair<int, int>> theirs, mine;
    for (const dvbpsi_pat_program_t* p = d.pat->p_first_program; p; p = p->p_next)
        theirs.emplace_back(p->i_number, p->i_pid);
    for (const TSSectionPAT_Program& p : ours.programs)
        mine.emplace_back(p.program_number, p.PID);
    EXPECT_EQ(mine, theirs);
    // Two empty lists would be equal as well, so the count is checked on its own.
    EXPECT_EQ(mine.size(), 3u);

    Builder c;
    cat_init(c.p());
    psi_set_version(c.p(), 9);
    psi_set_current(c.p());
    psi_set_lastsection(c.p(), 0);
    psi_set_length(c.p(), PSI_MAX_SIZE);   // room while the descriptors go in
    // The CAT's descriptors follow the header directly, with no loop length of their own, so
    // PutDescriptors does not fit and the records are written here. Finish then replaces the
    // provisional section length.
    uint8_t* end = cat_get_descl(c.p());
    for (const Record& r : kCA) {
        desc_set_tag(end, r.tag);
        desc_set_length(end, uint8_t(r.data.size()));
        std::memcpy(end + 2, r.data.data(), r.data.size());
        end += 2 + r.data.size();
    }
    const Bytes cat = Finish(c.p(), end);
    const TSSectionCAT ourCAT(nullptr, cat.data(), int32_t(cat.size()));
    Decoded e;
    Decode({cat}, e);
    ASSERT_NE(e.cat, nullptr);
    EXPECT_EQ(ourCAT.version_number, e.cat->i_version);
    EXPECT_EQ(Copy(ourCAT.descriptors), Copy(e.cat->p_first_descriptor));
    // Checked against the input too, so an error that both decoders shared would still be found.
    EXPECT_EQ(Copy(ourCAT.descriptors), kCA);
}

// A NIT or BAT: network descriptors, then two transport streams.
Bytes NetworkSection(bool bouquet)
{
    // Static, so the second call writes over the bytes of the first. Both kinds have the same
    // layout and lengths, and Finish returns a copy, so the section from the first call is not
    // affected.
    static Builder b;
    if (bouquet)
        bat_init(b.p());
    else
        nit_init(b.p(), false);
    Header(b.p(), bouquet ? 0x3003 : 0x2002, 7);
    // The descriptor loop's length field stands at offset 8. With the 16 bytes that PutDescriptors
    // returns, the second header starts at 24.
    uint8_t* h2 = b.p() + 8 + PutDescriptors(nit_get_descs(b.p()), kNetwork);
    nith_init(h2);
    uint8_t* n = h2 + NIT_HEADER2_SIZE;
    const uint16_t streams[][2] = {{0x0001, 0x2002}, {0x0002, 0x2002}};
    for (int i = 0; i < 2; i++) {
        nitn_init(n);
        nitn_set_tsid(n, streams[i][0]);
        nitn_set_onid(n, streams[i][1]);
        // Four bytes of ids, then the loop. The first stream takes 4 + 23 = 27 bytes; the second
        // has an empty loop and takes 4 + 2 = 6.
        n += 4 + PutDescriptors(nitn_get_descs(n), i == 0 ? kTransport : Records{});
    }
    // The length of the stream loop is known only after its entries are written: 27 + 6 = 33,
    // without the two bytes of the field itself.
    nith_set_tslength(h2, uint16_t(n - h2 - NIT_HEADER2_SIZE));
    return Finish(b.p(), n);
}

// Takes the list of a NIT or of a BAT: the library has a separate type for each, with the same
// field names.
template <class TS> std::vector<std::pair<std::pair<int, int>, Records>> Streams(const TS* ts)
{
    std::vector<std::pair<std::pair<int, int>, Records>> out;
    for (; ts; ts = ts->p_next)
        out.push_back({{ts->i_ts_id, ts->i_orig_network_id}, Copy(ts->p_first_descriptor)});
    return out;
}

// The counterpart for the parser's own entries. Both overloads give ((transport stream, original
// network), descriptors) in section order, so one == checks ids, descriptors, order and count.
template <class Entry> std::vector<std::pair<std::pair<int, int>, Records>> Streams(const std::vector<Entry>& entries)
{
    std::vector<std::pair<std::pair<int, int>, Records>> out;
    for (const Entry& e : entries)
        out.push_back({{e.transport_stream_id, e.original_network_id}, Copy(e.descriptors)});
    return out;
}

TEST(TSSectionTablesOracleTest, NITAndBAT)
{
    // The false selects the NIT form with extension 0x2002; the BAT further down uses 0x3003 over
    // the same loops.
    const Bytes nit = NetworkSection(false);
    const TSSectionNIT ours(nullptr, nit.data(), int32_t(nit.size()));
    Decoded d;
    Decode({nit}, d);
    ASSERT_NE(d.nit, nullptr);
    EXPECT_EQ(ours.table_id, d.nit->i_table_id);
    EXPECT_EQ(ours.table_id_extension, d.nit->i_network_id);
    EXPECT_EQ(ours.version_number, d.nit->i_version);
    EXPECT_EQ(Copy(ours.descriptors), Copy(d.nit->p_first_descriptor));
    EXPECT_EQ(Streams(ours.transportStreams), Streams(d.nit->p_first_ts));
    EXPECT_EQ(ours.transportStreams.size(), 2u);

    const Bytes bat = NetworkSection(true);
    const TSSectionBAT ourBAT(nullptr, bat.data(), int32_t(bat.size()));
    Decoded e;
    Decode({bat}, e);
    ASSERT_NE(e.bat, nullptr);
    EXPECT_EQ(ourBAT.table_id_extension, e.bat->i_extension);
    EXPECT_EQ(ourBAT.version_number, e.bat->i_version);
    EXPECT_EQ(Copy(ourBAT.descriptors), Copy(e.bat->p_first_descriptor));
    EXPECT_EQ(Streams(ourBAT.transportStreams), Streams(e.bat->p_first_ts));
    EXPECT_EQ(ourBAT.transportStreams.size(), 2u);
}

TEST(TSSectionTablesOracleTest, SDT)
{
    Builder b;
    sdt_init(b.p(), true);
    Header(b.p(), 0x0011, 3);
    sdt_set_onid(b.p(), 0x2002);
    uint8_t* s = b.p() + SDT_HEADER_SIZE;
    // The three services differ in their flags: the first has both EIT flags, the second lacks the
    // schedule flag and has the CA bit, the third lacks the present/following flag. Values read
    // from the wrong bit or service would therefore not match.
    for (int i = 0; i < 3; i++) {
        sdtn_init(s);
        sdtn_set_sid(s, uint16_t(0x100 + i));
        if (i != 1)
            sdtn_set_eitschedule(s);
        if (i != 2)
            sdtn_set_eitpresent(s);
        sdtn_set_running(s, uint8_t(i + 2));
        if (i == 1)
            sdtn_set_ca(s);
        // running_status and the CA bit share a byte with the top of the loop length, so writing
        // the 12-bit length must leave the upper four bits as they were set above.
        s += 3 + PutDescriptors(sdtn_get_descs(s), i == 0 ? kService : Records{});
    }
    const Bytes sdt = Finish(b.p(), s);
    const TSSectionSDT ours(nullptr, sdt.data(), int32_t(sdt.size()));
    Decoded d;
    Decode({sdt}, d);
    ASSERT_NE(d.sdt, nullptr);
    EXPECT_EQ(ours.table_id_extension, d.sdt->i_extension);
    EXPECT_EQ(ours.original_network_id, d.sdt->i_network_id);
    EXPECT_EQ(ours.version_number, d.sdt->i_version);
    // Declared outside the loop because it also counts the library's services for the check after
    // it.
    size_t i = 0;
    for (const dvbpsi_sdt_service_t* t = d.sdt->p_first_service; t; t = t->p_next, i++) {
        SCOPED_TRACE(i);
        // Stops the test before the index below could run past the end.
        ASSERT_LT(i, ours.services.size());
        const TSSectionSDT_Service& o = ours.services[i];
        EXPECT_EQ(o.service_id, t->i_service_id);
        EXPECT_EQ(o.EIT_schedule_flag, t->b_eit_schedule);
        EXPECT_EQ(o.EIT_present_following_flag, t->b_eit_present);
        EXPECT_EQ(o.running_status, t->i_running_status);
        EXPECT_EQ(o.free_CA_mode, t->b_free_ca);
        EXPECT_EQ(Copy(o.descriptors), Copy(t->p_first_descriptor));
    }
    EXPECT_EQ(i, 3u);
    EXPECT_EQ(ours.services.size(), 3u);
}

TEST(TSSectionTablesOracleTest, EIT)
{
    Builder b;
    eit_init(b.p(), true);
    Header(b.p(), 0x0101, 12);
    eit_set_tsid(b.p(), 0x0011);
    eit_set_onid(b.p(), 0x2002);
    eit_set_segment_last_sec_number(b.p(), 0);
    eit_set_last_table_id(b.p(), 0x4E);
    // 16 bits of day number over 24 bits of BCD time: 12:45:00 in the first event, and 23:59:59,
    // the last second of a day, in the second.
    const uint64_t starts[] = {uint64_t(0xC079) << 24 | 0x124500, uint64_t(0xE7A1) << 24 | 0x235959};
    const uint32_t durations[] = {0x013000, 0x000045};
    uint8_t* n = b.p() + EIT_HEADER_SIZE;
    for (int i = 0; i < 2; i++) {
        eitn_set_event_id(n, uint16_t(0x5000 + i));
        eitn_set_start_time(n, starts[i]);
        eitn_set_duration_bcd(n, durations[i]);
        eitn_set_running(n, uint8_t(4 - i));
        if (i == 0)
            eitn_set_ca(n);
        // Ten bytes come before the loop length: event_id 2, start time 5 and duration 3. The
        // second event has no descriptors.
        n += 10 + PutDescriptors(eitn_get_descs(n), i == 0 ? kEvent : Records{});
    }
    const Bytes eit = Finish(b.p(), n);
    const TSSectionEIT ours(nullptr, eit.data(), int32_t(eit.size()));
    Decoded d;
    Decode({eit, eit}, d);   // the decoder hands a table over when it repeats
    ASSERT_NE(d.eit, nullptr);
    EXPECT_EQ(ours.table_id_extension, d.eit->i_extension);
    EXPECT_EQ(ours.version_number, d.eit->i_version);
    EXPECT_EQ(ours.transport_stream_id, d.eit->i_ts_id);
    EXPECT_EQ(ours.original_network_id, d.eit->i_network_id);
    EXPECT_EQ(ours.segment_last_section_number, d.eit->i_segment_last_section_number);
    EXPECT_EQ(ours.last_table_id, d.eit->i_last_table_id);
    size_t i = 0;
    for (const dvbpsi_eit_event_t* t = d.eit->p_first_event; t; t = t->p_next, i++) {
        SCOPED_TRACE(i);
        ASSERT_LT(i, ours.events.size());
        const TSSectionEIT_Event& o = ours.events[i];
        EXPECT_EQ(o.event_id, t->i_event_id);
        // The library leaves start time and duration as the raw BCD fields, so they are converted
        // here by code that does not depend on the parser under test.
        EXPECT_EQ(o.start_time, AbsoluteTime(t->i_start_time));
        EXPECT_EQ(o.duration, BCDDuration(t->i_duration));
        EXPECT_EQ(o.running_status, t->i_running_status);
        EXPECT_EQ(o.free_CA_mode, t->b_free_ca);
        EXPECT_EQ(Copy(o.descriptors), Copy(t->p_first_descriptor));
    }
    EXPECT_EQ(i, 2u);
    // A fixed number beside the comparison: 01:30:00 is 5400 seconds, which also checks
    // BCDDuration.
    EXPECT_EQ(ours.events[0].duration, 5400);
}

TEST(TSSectionTablesOracleTest, TDTTOTAndRST)
{
    const uint64_t utc = uint64_t(0xE7A1) << 24 | 0x081530;   // 2021-03-24 08:15:30
    Builder t;
    tdt_init(t.p());
    tdt_set_utc(t.p(), utc);
    // A TDT has neither loop nor CRC, so the section is just these bytes and Finish is not needed.
    const Bytes tdt(t.p(), t.p() + TDT_HEADER_SIZE);
    const TSSectionTDT ourTDT(nullptr, tdt.data(), int32_t(tdt.size()));
    Decoded d;
    Decode({tdt}, d);
    ASSERT_NE(d.tot, nullptr);
    EXPECT_EQ(ourTDT.UTC_time, AbsoluteTime(d.tot->i_utc_time));
    EXPECT_EQ(ourTDT.UTC_time, 638266530);

    Builder o;
    tot_init(o.p());
    tot_set_utc(o.p(), utc);
    // Unlike the TDT, the TOT ends in a CRC. The 8 bytes are the 3-byte header and 5 bytes of
    // time; the loop adds 2 + 15 and the CRC 4, 29 in all.
    const Bytes tot = Finish(o.p(), o.p() + 8 + PutDescriptors(tot_get_descs(o.p()), kLocalTime));
    const TSSectionTOT ourTOT(nullptr, tot.data(), int32_t(tot.size()));
    Decoded e;
    Decode({tot}, e);
    ASSERT_NE(e.tot, nullptr);
    EXPECT_EQ(ourTOT.UTC_time, AbsoluteTime(e.tot->i_utc_time));
    EXPECT_EQ(Copy(ourTOT.descriptors), Copy(e.tot->p_first_descriptor));
    EXPECT_EQ(Copy(ourTOT.descriptors), kLocalTime);

    Builder r;
    rst_init(r.p());
    // An RST has no CRC either, so its length is just the two entries.
    rst_set_length(r.p(), 2 * RST_STATUS_SIZE);
    for (uint8_t i = 0; i < 2; i++) {
        uint8_t* n = rst_get_status(r.p(), i);
        rstn_init(n);
        rstn_set_tsid(n, uint16_t(1 + i));
        rstn_set_onid(n, 0x2002);
        rstn_set_service_id(n, uint16_t(0x100 + i));
        rstn_set_event_id(n, uint16_t(0x5000 + i));
        // Gives 1 for the first entry and 4 for the second.
        rstn_set_running(n, uint8_t(1 + 3 * i));
    }
    const Bytes rst(r.p(), r.p() + RST_HEADER_SIZE + 2 * RST_STATUS_SIZE);
    const TSSectionRST ourRST(nullptr, rst.data(), int32_t(rst.size()));
    Decoded f;
    Decode({rst}, f);
    ASSERT_NE(f.rst, nullptr);
    size_t i = 0;
    for (const dvbpsi_rst_event_t* ev = f.rst->p_first_event; ev; ev = ev->p_next, i++) {
        SCOPED_TRACE(i);
        ASSERT_LT(i, ourRST.infos.size());
        EXPECT_EQ(ourRST.infos[i].transport_stream_id, ev->i_ts_id);
        EXPECT_EQ(ourRST.infos[i].original_network_id, ev->i_orig_network_id);
        EXPECT_EQ(ourRST.infos[i].service_id, ev->i_service_id);
        EXPECT_EQ(ourRST.infos[i].event_id, ev->i_event_id);
        EXPECT_EQ(ourRST.infos[i].running_status, ev->i_running_status);
    }
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(ourRST.infos.size(), 2u);
}

// ---- Streams that ffmpeg writes

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// Returns what the command writes to standard output. If it cannot be started the result is empty,
// which Probe turns into an empty list and the test then rejects.
std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// The first section that starts in a packet of the PID and ends in it (ffmpeg's tables here all do).
Bytes FirstSection(const Bytes& ts, uint16_t pid)
{
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        // Wanted is a packet with the sync byte, the payload_unit_start bit, the right 13-bit PID
        // and the payload bit; without the start bit there is no pointer_field to read.
        if (p[0] != 0x47 || !(p[1] & 0x40) || uint16_t((p[1] & 0x1F) << 8 | p[2]) != pid || !(p[3] & 0x10))
            continue;
        size_t offset = 4;
        // An adaptation field comes before the payload: one length byte and as many bytes as it
        // says.
        if (p[3] & 0x20)
            offset += 1 + p[4];
        // A long adaptation field can use up the packet, and the pointer_field must not be read
        // beyond it.
        if (offset >= 188)
            continue;
        // Skips the pointer_field and the bytes it counts, which are the tail of an earlier
        // section.
        offset += 1 + p[offset];   // pointer_field
        if (offset + 3 > 188)
            continue;
        // The low 12 bits after table_id are the section_length; 3 more bytes cover the part up to
        // and including that field.
        const size_t length = size_t((p[offset + 1] & 0x0F) << 8 | p[offset + 2]) + 3;
        if (offset + length <= 188)
            return Bytes(p + offset, p + offset + length);
    }
    // No match gives an empty result, which the test also uses to tell that a stream has no NIT.
    return {};
}

// A program as ffprobe reports it. The test builds the same from the PAT and SDT, and == compares
// the two.
struct Program {
    int id = 0, pmtPID = 0;
    std::string name, provider;
    bool operator==(const Program&) const = default;
};
// Lets GoogleTest print readable programs when the lists differ.
std::ostream& operator<<(std::ostream& out, const Program& p)
{
    return out << p.id << "/" << p.pmtPID << " '" << p.name << "' '" << p.provider << "'";
}

std::vector<Program> Probe(const std::filesystem::path& file)
{
    // The compact format prints one program per line as key=value fields, such as
    // program_id=1|pmt_pid=4096|tag:service_name=Alpha.
    std::istringstream lines(Capture("ffprobe -v error -show_entries program=program_id,pmt_pid:program_tags="
                                     "service_name,service_provider -of compact=p=0 '" + file.string() + "'"));
    std::vector<Program> programs;
    std::string line;
    while (std::getline(lines, line)) {
        Program p;
        std::istringstream fields(line);
        std::string field;
        // A '|' inside a name would split the field here, so the names in kStreams must not
        // contain one.
        while (std::getline(fields, field, '|')) {
            // Splits at the first '=', so a value may contain further ones.
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "program_id")
                p.id = std::atoi(value.c_str());
            else if (key == "pmt_pid")
                p.pmtPID = std::atoi(value.c_str());
            else if (key == "tag:service_name")
                p.name = value;
            else if (key == "tag:service_provider")
                p.provider = value;
        }
        // Lines without a program_id, such as blank ones, leave id at 0 and are dropped.
        if (p.id != 0)
            programs.push_back(p);
    }
    return programs;
}

std::string UTF8(const TCFString& text)
{
    char buffer[512];
    // The text is copied into the returned string before the local buffer goes out of scope.
    return CFStringToUTF8(text, sizeof buffer, buffer);
}

// options goes between ffmpeg's general flags and the output file. serviceType is the service_type
// expected in the SDT, and nit says whether the stream should carry a NIT.
struct Stream {
    const char* name;
    const char* options;
    int serviceType;
    bool nit;
};

// serviceType and nit have to agree with the options beside them: digital_radio goes with 2, and
// only the first entry asks for a NIT. In Caf\xC3\xA9 the space that follows ends the hex escape,
// which would otherwise take in a following hex digit.
const Stream kStreams[] = {
    {"two_programs", "-f lavfi -i testsrc=size=64x64:rate=25:duration=0.4 -f lavfi -i sine=duration=0.4 -map 0:v "
                     "-map 1:a -c:v mpeg2video -c:a mp2 -program title=Alpha:st=0 -program title=Beta:st=1 "
                     "-mpegts_flags nit", 1, true},
    {"radio", "-f lavfi -i sine=duration=0.4 -c:a mp2 -metadata service_name=Radio1 -metadata service_provider=Prov "
              "-mpegts_service_type digital_radio", 2, false},
    {"utf8_name", "-f lavfi -i sine=duration=0.4 -c:a mp2 -metadata service_name=Caf\xC3\xA9 "
                  "-mpegts_service_type digital_radio", 2, false},
};

class TSSectionTablesFfmpegTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping returns before mDirectory is set. TearDown still runs, and therefore tests for
        // an empty path before it removes anything.
        if (!HaveTool("ffmpeg") || !HaveTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        // One folder per process: ctest runs the tests of this binary side by side.
        mDirectory = std::filesystem::path(KINOPORT_BINARY_DIR) / ("ts_tables_si_oracle." + std::to_string(getpid()));
        std::filesystem::create_directories(mDirectory);
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports a failure there instead of throwing, so cleaning
        // up cannot fail a test.
        std::error_code ignored;
        if (!mDirectory.empty())
            std::filesystem::remove_all(mDirectory, ignored);
    }
    std::filesystem::path mDirectory;
};

TEST_F(TSSectionTablesFfmpegTest, PATSDTAndNITAgreeWithFfprobeAndLibdvbpsi)
{
    for (const Stream& s : kStreams) {
        SCOPED_TRACE(s.name);
        const auto file = mDirectory / (std::string(s.name) + ".ts");
        ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + std::string(s.options) +
                               " -f mpegts '" + file.string() + "'").c_str()),
                  0);
        std::ifstream in(file, std::ios::binary);
        // Reads the whole file; the {} is the end iterator. The extra brackets around the first
        // argument keep it an expression and not a parameter declaration.
        const Bytes ts((std::istreambuf_iterator<char>(in)), {});
        const std::vector<Program> probed = Probe(file);
        ASSERT_FALSE(probed.empty());

        // PAT: the programs, their PMT PIDs.
        const Bytes pat = FirstSection(ts, 0x0000);
        ASSERT_FALSE(pat.empty());
        const auto patSection = TSSection::Create(nullptr, pat.data(), int32_t(pat.size()));
        // Create picks the class for the section, so the cast also checks that a PAT gives a
        // TSSectionPAT.
        const auto* ourPAT = dynamic_cast<const TSSectionPAT*>(patSection.get());
        ASSERT_NE(ourPAT, nullptr);
        Decoded d;
        Decode({pat}, d);
        ASSERT_NE(d.pat, nullptr);
        std::vector<Program> ours;
        // ffprobe does not list program 0, the network entry, so it is left out of ours but stays
        // in the comparison with libdvbpsi below. The names are still empty and are filled in from
        // the SDT.
        for (const TSSectionPAT_Program& p : ourPAT->programs)
            if (p.program_number != 0)
                ours.push_back({p.program_number, p.PID, {}, {}});
        std::vector<std::pair<int, int>> theirPrograms, ourPrograms;
        for (const dvbpsi_pat_program_t* p = d.pat->p_first_program; p; p = p->p_next)
            theirPrograms.emplace_back(p->i_number, p->i_pid);
        for (const TSSectionPAT_Program& p : ourPAT->programs)
            ourPrograms.emplace_back(p.program_number, p.PID);
        EXPECT_EQ(ourPrograms, theirPrograms);

        // SDT: one service per program, its names as texts.
        const Bytes sdt = FirstSection(ts, 0x0011);
        ASSERT_FALSE(sdt.empty());
        const auto sdtSection = TSSection::Create(nullptr, sdt.data(), int32_t(sdt.size()));
        const auto* ourSDT = dynamic_cast<const TSSectionSDT*>(sdtSection.get());
        ASSERT_NE(ourSDT, nullptr);
        Decoded e;
        Decode({sdt}, e);
        ASSERT_NE(e.sdt, nullptr);
        EXPECT_EQ(ourSDT->table_id_extension, e.sdt->i_extension);
        EXPECT_EQ(ourSDT->original_network_id, e.sdt->i_network_id);
        // Runs alongside our services: null too early means we have more, and the check after the
        // loop that it ended at null catches the opposite case.
        const dvbpsi_sdt_service_t* theirs = e.sdt->p_first_service;
        for (const TSSectionSDT_Service& service : ourSDT->services) {
            ASSERT_NE(theirs, nullptr);
            EXPECT_EQ(service.service_id, theirs->i_service_id);
            EXPECT_EQ(Copy(service.descriptors), Copy(theirs->p_first_descriptor));
            theirs = theirs->p_next;
            // A service belongs to the program whose program_number equals its service_id.
            for (Program& p : ours) {
                if (p.id != service.service_id)
                    continue;
                for (const TSSectionDescriptor& record : service.descriptors) {
                    // The section holds its descriptors as raw records. Create makes the typed
                    // form, and the cast passes over other kinds of descriptor.
                    const auto typed = TSSectionDescriptor::Create(nullptr, record.tag, record.length, record.data, false);
                    if (const auto* sd = dynamic_cast<const TSSectionDescriptor_Service*>(typed.get())) {
                        EXPECT_EQ(sd->service_type, s.serviceType);
                        p.name = UTF8(sd->service_name);
                        p.provider = UTF8(sd->service_provider_name);
                    }
                }
            }
        }
        EXPECT_EQ(theirs, nullptr);
        // Covers ids, PMT PIDs, names and providers at once, in the order of the PAT.
        EXPECT_EQ(ours, probed);

        // NIT, when ffmpeg writes one: against libdvbpsi.
        const Bytes nit = FirstSection(ts, 0x0010);
        // Checks both ways: a NIT that is missing where asked for fails, and so does one that
        // nobody asked for.
        ASSERT_EQ(nit.empty(), !s.nit);
        if (nit.empty())
            continue;
        const auto nitSection = TSSection::Create(nullptr, nit.data(), int32_t(nit.size()));
        const auto* ourNIT = dynamic_cast<const TSSectionNIT*>(nitSection.get());
        ASSERT_NE(ourNIT, nullptr);
        Decoded f;
        Decode({nit}, f);
        ASSERT_NE(f.nit, nullptr);
        EXPECT_EQ(ourNIT->table_id_extension, f.nit->i_network_id);
        EXPECT_EQ(Copy(ourNIT->descriptors), Copy(f.nit->p_first_descriptor));
        EXPECT_FALSE(ourNIT->descriptors.empty());
        EXPECT_EQ(Streams(ourNIT->transportStreams), Streams(f.nit->p_first_ts));
        ASSERT_EQ(ourNIT->transportStreams.size(), 1u);
        // The NIT's one stream entry must name the transport stream that the SDT gives in its
        // extension.
        EXPECT_EQ(ourNIT->transportStreams[0].transport_stream_id, ourSDT->table_id_extension);
    }
}

}   // namespace
