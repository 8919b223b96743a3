// The PSIP tables against libdvbpsi's ATSC decoders: sections from the test builder with fields drawn from a
// seeded generator, packetised and decoded by both; fields, counts and descriptors must agree, and texts are
// compared through the raw structure bytes libdvbpsi keeps.

#include "ts/tables/atsc/TSSectionATSCEIT.h"
#include "ts/tables/atsc/TSSectionMGT.h"
#include "ts/tables/atsc/TSSectionVCT.h"

#include "TSATSCTestSupport.h"

#include "ts/testing/TSPacketiser.h"

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/atsc_eit.h>
#include <dvbpsi/atsc_ett.h>
#include <dvbpsi/atsc_mgt.h>
#include <dvbpsi/atsc_stt.h>
#include <dvbpsi/atsc_vct.h>
}

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace atsctest;

// Rounds in each test. The channel table test runs this many for each of its two table ids, so 80
// sections, and the last test builds two sections per round.
constexpr int kSectionsPerTable = 40;

// Common form for the descriptors of both decoders. It owns its bytes, and the defaulted
// comparison covers tag and data, so comparing two Descriptors vectors checks count, order and
// content at once.
struct Descriptor {
    uint8_t tag;
    Bytes data;
    bool operator==(const Descriptor&) const = default;
};
using Descriptors = std::vector<Descriptor>;
// Lets a failed comparison print readable descriptors. The casts to int matter because a uint8_t
// would be streamed as a character; tag 0xB1 with bytes 1 and 255 prints as "tag 177 [ 1 255 ]".
std::ostream& operator<<(std::ostream& out, const Descriptor& d)
{
    out << "tag " << int(d.tag) << " [";
    for (uint8_t b : d.data)
        out << ' ' << int(b);
    return out << " ]";
}

// Flattens libdvbpsi's linked list. A null head gives an empty vector, so a loop without
// descriptors compares equal to an empty one on our side.
Descriptors Copy(const dvbpsi_descriptor_t* d)
{
    Descriptors out;
    for (; d; d = d->p_next)
        out.push_back({d->i_tag, Bytes(d->p_data, d->p_data + d->i_length)});
    return out;
}

Descriptors Copy(const std::vector<TSSectionDescriptor>& descriptors)
{
    Descriptors out;
    for (const TSSectionDescriptor& d : descriptors)
        out.push_back({d.tag, Bytes(d.data, d.data + d.length)});
    return out;
}

// Strings of a structure as (language, segment texts).
using Texts = std::vector<std::pair<uint32_t, std::vector<std::u16string>>>;
// Keeps the split into strings and segments instead of joining the text, so "AB" in one segment
// differs from "A" and "B" in two.
Texts TextsOf(const ATSC_Multiple_String_Structure& m)
{
    Texts out;
    for (const ATSC_String& s : m.strings) {
        std::vector<std::u16string> segments;
        for (const ATSC_String_Segment& segment : s.segments)
            segments.push_back(Text(segment.text));
        out.push_back({s.language, segments});
    }
    return out;
}
// Runs libdvbpsi's raw bytes through our own string parser, so equality shows that both decoders
// cut the same bytes out of the section. Two structures that yield no strings would also be equal,
// which is why the tests check separately that ours is not empty.
Texts TextsOf(const uint8_t* bytes, size_t length)
{
    return TextsOf(ATSC_Multiple_String_Structure(nullptr, int32_t(length), bytes));
}

// Source of all random fields. Each call advances the one engine, so adding, removing or
// reordering a draw changes every later value in that test.
class Draw {
public:
    explicit Draw(uint32_t seed) : mEngine(seed) {}
    // The low n bits of one engine output; Bits(5) masks with 31. The full mask is a case of its
    // own because shifting a 32-bit 1 by 32 is undefined.
    uint64_t Bits(int n) { return mEngine() & ((n >= 32) ? 0xFFFFFFFFu : ((1u << n) - 1)); }
    // Both ends are included: Upto(2) gives 0, 1 or 2. Upto(0) always gives 0 but still advances
    // the engine.
    int Upto(int n) { return int(mEngine() % uint32_t(n + 1)); }

    // 0 to 2 descriptors of ATSC-range tags that the loops do not interpret.
    Descriptors SomeDescriptors()
    {
        Descriptors out(size_t(Upto(2)));
        for (Descriptor& d : out) {
            // Reaches from 0xB0 to 0xB0 + 0x3F = 0xEF. Two descriptors in a loop may get the same
            // tag.
            d.tag = uint8_t(0xB0 + Upto(0x3F));
            // Zero is a possible length, so descriptors with an empty payload occur too.
            d.data.resize(size_t(Upto(6)));
            for (uint8_t& b : d.data)
                b = uint8_t(Bits(8));
        }
        return out;
    }
    // A structure of 1 or 2 strings of 1 or 2 printable segments.
    Bytes SomeStrings()
    {
        static const char* kLanguages[] = {"eng", "spa", "fra", "kor"};
        // At least one string and, below, at least one segment, so the tests can insist on a
        // non-empty result. The upper limit is 2 x 2 x 12 = 48 letters, which keeps an event title
        // well within its 8-bit length field.
        std::vector<std::pair<const char*, std::vector<std::string>>> strings(size_t(1 + Upto(1)));
        for (auto& [language, segments] : strings) {
            // Drawn for each string on its own, so both strings may carry the same language.
            language = kLanguages[Upto(3)];
            segments.resize(size_t(1 + Upto(1)));
            // The letter count is drawn once per segment, from 0 to 12, so empty segments occur.
            for (std::string& text : segments)
                for (int i = Upto(12); i > 0; --i)
                    text.push_back(char('A' + Upto(25)));
        }
        return Strings(strings);
    }

private:
    std::mt19937 mEngine;
};

// Writes the descriptors back to back without a length. Where the table has a length field, the
// caller must put BeginLoop and EndLoop around the call; the system time table has none and its
// descriptors run to the end of the section.
void AddDescriptors(TSSectionBuilder& b, const Descriptors& descriptors)
{
    for (const Descriptor& d : descriptors)
        b.Descriptor(d.tag, d.data);
}

// ---- libdvbpsi side

struct Decoded {
    // Owns at most one table of each kind. A slot stays null until its callback has fired, which
    // the tests check before reading it. Pass it by reference only: a copy would delete the same
    // tables twice.
    dvbpsi_atsc_mgt_t* mgt = nullptr;
    dvbpsi_atsc_vct_t* vct = nullptr;
    dvbpsi_atsc_eit_t* eit = nullptr;
    dvbpsi_atsc_ett_t* ett = nullptr;
    dvbpsi_atsc_stt_t* stt = nullptr;
    ~Decoded()
    {
        if (mgt)
            dvbpsi_atsc_DeleteMGT(mgt);
        if (vct)
            dvbpsi_atsc_DeleteVCT(vct);
        if (eit)
            dvbpsi_atsc_DeleteEIT(eit);
        if (ett)
            dvbpsi_atsc_DeleteETT(ett);
        if (stt)
            dvbpsi_atsc_DeleteSTT(stt);
    }
};

// Takes over a table that libdvbpsi hands to a callback. Later ones are deleted at once, since
// nothing else would free them. The shared T ties slot, table and delete function to one type.
template <class T> void Keep(T*& slot, T* table, void (*del)(T*))
{
    if (slot)
        del(table);   // only the first one counts
    else
        slot = table;
}

// Called by the demux when it meets a new pair of table id and extension, to attach the matching
// decoder. The lambdas capture nothing, as they must convert to C function pointers, so the
// Decoded travels through the data pointer.
void OnNewSubtable(dvbpsi_t* handle, uint8_t tableID, uint16_t extension, void* data)
{
    switch (tableID) {
    case 0xC7:
        dvbpsi_atsc_AttachMGT(handle, tableID, extension, [](void* d, dvbpsi_atsc_mgt_t* t) {
            Keep(static_cast<Decoded*>(d)->mgt, t, &dvbpsi_atsc_DeleteMGT);
        }, data);
        break;
    // Terrestrial and cable channel tables share one decoder and one slot; b_cable_vct tells them
    // apart afterwards.
    case 0xC8:
    case 0xC9:
        dvbpsi_atsc_AttachVCT(handle, tableID, extension, [](void* d, dvbpsi_atsc_vct_t* t) {
            Keep(static_cast<Decoded*>(d)->vct, t, &dvbpsi_atsc_DeleteVCT);
        }, data);
        break;
    case 0xCB:
        dvbpsi_atsc_AttachEIT(handle, tableID, extension, [](void* d, dvbpsi_atsc_eit_t* t) {
            Keep(static_cast<Decoded*>(d)->eit, t, &dvbpsi_atsc_DeleteEIT);
        }, data);
        break;
    case 0xCC:
        dvbpsi_atsc_AttachETT(handle, tableID, extension, [](void* d, dvbpsi_atsc_ett_t* t) {
            Keep(static_cast<Decoded*>(d)->ett, t, &dvbpsi_atsc_DeleteETT);
        }, data);
        break;
    case 0xCD:
        dvbpsi_atsc_AttachSTT(handle, tableID, extension, [](void* d, dvbpsi_atsc_stt_t* t) {
            Keep(static_cast<Decoded*>(d)->stt, t, &dvbpsi_atsc_DeleteSTT);
        }, data);
        break;
    // No decoder is attached for other ids, so their sections leave all slots null.
    default:
        break;
    }
}

// Pushes one section through a fresh libdvbpsi handle and leaves the result in out. An ASSERT here
// returns from this function only; the caller carries on and then stops at its own null check on
// the slot.
void Decode(const Bytes& section, Decoded& out)
{
    dvbpsi_t* handle = dvbpsi_new(nullptr, DVBPSI_MSG_NONE);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(dvbpsi_AttachDemux(handle, &OnNewSubtable, &out));
    // 0x1FFB is the PID on which ATSC carries its base PSIP tables.
    TSPacketiser packetiser(0x1FFB);
    Bytes packets = packetiser.Packetise(section);
    // Steps through whole 188-byte transport packets: 376 bytes give pushes at 0 and 188. Order
    // matters, as a section longer than one packet is put together from consecutive ones.
    for (size_t at = 0; at + 188 <= packets.size(); at += 188)
        dvbpsi_packet_push(handle, &packets[at]);
    // The demux and its attached decoders must go before the handle. Tables already passed to the
    // callbacks belong to out and outlive both.
    dvbpsi_DetachDemux(handle);
    dvbpsi_delete(handle);
}

// ---- The tables

TEST(TSATSCOracle, MasterGuideTable)
{
    Draw draw(0xC7);
    for (int n = 0; n < kSectionsPerTable; ++n) {
        SCOPED_TRACE(n);
        // Zero is included, so the empty table loop is covered as well.
        const int count = draw.Upto(4);
        TSSectionBuilder b = TSSectionBuilder::Long(0xC7, 0, uint8_t(draw.Bits(5)));
        b.Field(8, 0).Field(16, uint64_t(count));
        struct Entry {
            uint16_t type, pid;
            uint8_t version;
            uint32_t size;
            Descriptors descriptors;
        };
        std::vector<Entry> entries;
        for (int i = 0; i < count; ++i) {
            // Braced initialisers are evaluated from left to right, so the draws happen in member
            // order.
            Entry e{uint16_t(draw.Bits(16)), uint16_t(draw.Bits(13)), uint8_t(draw.Bits(5)), uint32_t(draw.Bits(32)),
                    draw.SomeDescriptors()};
            // The reserved bits before the PID and the version are written as ones. The fields add
            // up to 16 + 3 + 13 + 3 + 5 + 32 = 72 bits, so the descriptor loop starts on a byte
            // boundary.
            b.Field(16, e.type).Field(3, 7).Field(13, e.pid).Field(3, 7).Field(5, e.version).Field(32, e.size);
            b.BeginLoop();
            AddDescriptors(b, e.descriptors);
            b.EndLoop();
            entries.push_back(e);
        }
        const Descriptors outer = draw.SomeDescriptors();
        b.BeginLoop();
        AddDescriptors(b, outer);
        b.EndLoop();
        const Bytes bytes = b.Build();

        Decoded decoded;
        Decode(bytes, decoded);
        ASSERT_NE(decoded.mgt, nullptr);
        const Parsed<TSSectionMGT> ours(bytes);
        EXPECT_EQ(ours->version_number, decoded.mgt->i_version);
        EXPECT_EQ(ours->protocol_version, decoded.mgt->i_protocol);
        size_t i = 0;
        // Walks libdvbpsi's list with i as the index into ours. The assertion guards the indexing
        // if ours is shorter; the check of i after the loop catches ours being longer.
        for (const dvbpsi_atsc_mgt_table_t* t = decoded.mgt->p_first_table; t; t = t->p_next, ++i) {
            ASSERT_LT(i, ours->tables.size());
            const TSSectionMGT_Table& o = ours->tables[i];
            EXPECT_EQ(o.table_type, t->i_table_type) << i;
            EXPECT_EQ(o.table_type_PID, t->i_table_type_pid) << i;
            EXPECT_EQ(o.table_type_version_number, t->i_table_type_version) << i;
            EXPECT_EQ(o.number_bytes, t->i_number_bytes) << i;
            EXPECT_EQ(Copy(o.descriptors), Copy(t->p_first_descriptor)) << i;
        }
        EXPECT_EQ(i, ours->tables.size());
        // Against the drawn count, since two decoders that lose the same entry would still agree
        // with each other.
        EXPECT_EQ(ours->tables.size(), size_t(count));
        // libdvbpsi 1.3 drops the table's own descriptor loop: ours against what was built.
        EXPECT_EQ(decoded.mgt->p_first_descriptor, nullptr);
        EXPECT_EQ(Copy(ours->descriptors), outer);
    }
}

// A template because the terrestrial and cable channels are different types on our side, while
// libdvbpsi uses one for both.
template <class Channel> void CompareChannel(const Channel& o, const dvbpsi_atsc_vct_channel_t& c, bool cable)
{
    // Must hold before the loop, which reads seven characters by index. Short names keep their
    // zero padding, so even a one-letter name has length 7.
    ASSERT_EQ(o.short_name.Length(), 7);
    // libdvbpsi keeps the name as big-endian byte pairs: 0x00, 0x41 combine to 0x0041, the letter
    // A.
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(CFStringGetCharacterAtIndex(o.short_name, k), c.i_short_name[2 * k] << 8 | c.i_short_name[2 * k + 1]);
    EXPECT_EQ(o.major_channel_number, c.i_major_number);
    EXPECT_EQ(o.minor_channel_number, c.i_minor_number);
    EXPECT_EQ(o.modulation_mode, c.i_modulation);
    EXPECT_EQ(o.carrier_frequency, c.i_carrier_freq);
    EXPECT_EQ(o.channel_TSID, c.i_channel_tsid);
    EXPECT_EQ(o.program_number, c.i_program_number);
    EXPECT_EQ(o.access_controlled, c.b_access_controlled ? 1 : 0);
    EXPECT_EQ(o.hidden, c.b_hidden ? 1 : 0);
    EXPECT_EQ(o.hide_guide, c.b_hide_guide ? 1 : 0);
    EXPECT_EQ(o.service_type, c.i_service_type);
    EXPECT_EQ(o.source_id, c.i_source_id);
    EXPECT_EQ(Copy(o.descriptors), Copy(c.p_first_descriptor));
    // Chosen at compile time by whether the channel type has ETM_location; the other branch is not
    // instantiated, so its members need not exist. The cable flag makes the test fail if a
    // terrestrial channel ever lands in the else branch.
    if constexpr (requires { o.ETM_location; }) {
        EXPECT_EQ(o.ETM_location, c.i_etm_location);
    } else {
        EXPECT_TRUE(cable);
        EXPECT_EQ(o.path_select, c.b_path_select ? 1 : 0);
        EXPECT_EQ(o.out_of_band, c.b_out_of_band ? 1 : 0);
    }
}

TEST(TSATSCOracle, VirtualChannelTables)
{
    // One generator runs through both table ids, so the cable sections get different values from
    // the terrestrial ones.
    Draw draw(0xC8);
    for (uint8_t tableID : {0xC8, 0xC9}) {
        for (int n = 0; n < kSectionsPerTable; ++n) {
            // Packs id and round into one number: 0xC9 is 201, so round 7 shows as 201007.
            SCOPED_TRACE(int(tableID) * 1000 + n);
            const int count = draw.Upto(3);
            TSSectionBuilder b = TSSectionBuilder::Long(tableID, uint16_t(draw.Bits(16)), uint8_t(draw.Bits(5)));
            b.Field(8, 0).Field(8, uint64_t(count));
            for (int i = 0; i < count; ++i) {
                // Letters first, then zeros up to the fixed seven 16-bit units.
                const int letters = draw.Upto(7);
                for (int k = 0; k < 7; ++k)
                    b.Field(16, k < letters ? uint64_t('A' + draw.Upto(25)) : 0);
                // Chained calls are evaluated in order, so the draws follow the field order. With
                // the 112-bit name, the fields up to the loop take 240 bits, or 30 bytes.
                b.Field(4, 0xF).Field(10, draw.Bits(10)).Field(10, draw.Bits(10)).Field(8, draw.Bits(8));
                b.Field(32, draw.Bits(32)).Field(16, draw.Bits(16)).Field(16, draw.Bits(16));
                // The last two bits are path_select and out_of_band in the cable table. In the
                // terrestrial one they are reserved, still random here, and not compared.
                b.Field(2, draw.Bits(2)).Field(1, draw.Bits(1)).Field(1, draw.Bits(1)).Field(2, draw.Bits(2));
                b.Field(1, draw.Bits(1)).Field(3, 7).Field(6, draw.Bits(6)).Field(16, draw.Bits(16));
                // This table splits the two length bytes into 6 reserved bits and a 10-bit length.
                b.BeginLoop(6, 10);
                AddDescriptors(b, draw.SomeDescriptors());
                b.EndLoop();
            }
            b.BeginLoop(6, 10);
            AddDescriptors(b, draw.SomeDescriptors());
            b.EndLoop();
            const Bytes bytes = b.Build();

            Decoded decoded;
            Decode(bytes, decoded);
            ASSERT_NE(decoded.vct, nullptr);
            EXPECT_EQ(decoded.vct->b_cable_vct, tableID == 0xC9);
            std::vector<const dvbpsi_atsc_vct_channel_t*> theirs;
            for (const dvbpsi_atsc_vct_channel_t* c = decoded.vct->p_first_channel; c; c = c->p_next)
                theirs.push_back(c);
            // Stops before the indexed comparison if libdvbpsi found a different number of
            // channels than was built.
            ASSERT_EQ(theirs.size(), size_t(count));
            if (tableID == 0xC8) {
                const Parsed<TSSectionTVCT> ours(bytes);
                EXPECT_EQ(ours->table_id_extension, decoded.vct->i_extension);
                EXPECT_EQ(ours->version_number, decoded.vct->i_version);
                ASSERT_EQ(ours->channels.size(), theirs.size());
                for (size_t i = 0; i < theirs.size(); ++i)
                    CompareChannel(ours->channels[i], *theirs[i], false);
                EXPECT_EQ(Copy(ours->descriptors), Copy(decoded.vct->p_first_descriptor));
            } else {
                const Parsed<TSSectionATSC_LVCT> ours(bytes);
                EXPECT_EQ(ours->table_id_extension, decoded.vct->i_extension);
                EXPECT_EQ(ours->num_channels_in_section, count);
                ASSERT_EQ(ours->channels.size(), theirs.size());
                for (size_t i = 0; i < theirs.size(); ++i)
                    CompareChannel(ours->channels[i], *theirs[i], true);
                EXPECT_EQ(Copy(ours->descriptors), Copy(decoded.vct->p_first_descriptor));
            }
        }
    }
}

TEST(TSATSCOracle, EventInformationTable)
{
    Draw draw(0xCB);
    for (int n = 0; n < kSectionsPerTable; ++n) {
        SCOPED_TRACE(n);
        const int count = draw.Upto(3);
        const uint16_t source = uint16_t(draw.Bits(16));
        TSSectionBuilder b = TSSectionBuilder::Long(0xCB, source, uint8_t(draw.Bits(5)));
        b.Field(8, 0).Field(8, uint64_t(count));
        for (int i = 0; i < count; ++i) {
            // Built before the fields are written, because its size goes into the section ahead of
            // its bytes.
            const Bytes title = draw.SomeStrings();
            b.Field(2, 3).Field(14, draw.Bits(14)).Field(32, draw.Bits(32)).Field(2, 3).Field(2, draw.Bits(2));
            b.Field(20, draw.Bits(20)).Field(8, title.size()).Bytes(title);
            b.BeginLoop();
            AddDescriptors(b, draw.SomeDescriptors());
            b.EndLoop();
        }
        const Bytes bytes = b.Build();

        Decoded decoded;
        Decode(bytes, decoded);
        ASSERT_NE(decoded.eit, nullptr);
        const Parsed<TSSectionATSC_EIT> ours(bytes);
        EXPECT_EQ(ours->table_id_extension, decoded.eit->i_source_id);
        EXPECT_EQ(ours->table_id_extension, source);
        EXPECT_EQ(ours->version_number, decoded.eit->i_version);
        EXPECT_EQ(ours->current_next_indicator, decoded.eit->b_current_next ? 1 : 0);
        EXPECT_EQ(ours->protocol_version, decoded.eit->i_protocol);
        size_t i = 0;
        for (const dvbpsi_atsc_eit_event_t* e = decoded.eit->p_first_event; e; e = e->p_next, ++i) {
            ASSERT_LT(i, ours->events.size());
            const TSSectionATSC_EIT_Event& o = ours->events[i];
            EXPECT_EQ(o.event_id, e->i_event_id) << i;
            // Our parser has already converted the time, so libdvbpsi's raw GPS seconds go through
            // the same conversion before they are compared.
            EXPECT_EQ(o.start_time, TSGPSTimeToAbsoluteTime(e->i_start_time)) << i;
            EXPECT_EQ(o.ETM_location, e->i_etm_location) << i;
            EXPECT_EQ(o.length_in_seconds, int64_t(e->i_length_seconds)) << i;
            EXPECT_EQ(TextsOf(o.title), TextsOf(e->i_title, e->i_title_length)) << i;
            EXPECT_FALSE(o.title.strings.empty()) << i;
            EXPECT_EQ(Copy(o.descriptors), Copy(e->p_first_descriptor)) << i;
        }
        // Both sides against the drawn count, which also catches an event that both would drop.
        EXPECT_EQ(i, size_t(count));
        EXPECT_EQ(ours->events.size(), size_t(count));
    }
}

TEST(TSATSCOracle, ExtendedTextAndSystemTimeTables)
{
    Draw draw(0xCC);
    for (int n = 0; n < kSectionsPerTable; ++n) {
        SCOPED_TRACE(n);
        const uint32_t etm = uint32_t(draw.Bits(32));
        const Bytes message = draw.SomeStrings();
        // The message has no length field of its own; it fills the rest of the section after the
        // 32-bit id.
        const Bytes ett = TSSectionBuilder::Long(0xCC, 0, uint8_t(draw.Bits(5))).Field(8, 0).Field(32, etm)
                              .Bytes(message).Build();
        Decoded decoded;
        Decode(ett, decoded);
        ASSERT_NE(decoded.ett, nullptr);
        const Parsed<TSSectionETT> ours(ett);
        EXPECT_EQ(ours->ETM_id, decoded.ett->i_etm_id);
        // The source id is the upper half of the ETM id: 0x12345678 gives 0x1234.
        EXPECT_EQ(ours->ETM_source_id, decoded.ett->i_etm_id >> 16);
        EXPECT_EQ(ours->version_number, decoded.ett->i_version);
        EXPECT_EQ(TextsOf(ours->extended_text_message), TextsOf(decoded.ett->p_etm_data, decoded.ett->i_etm_length));
        EXPECT_FALSE(ours->extended_text_message.strings.empty());

        const uint32_t time = uint32_t(draw.Bits(32));
        const uint8_t offset = uint8_t(draw.Bits(8));
        const uint16_t daylight = uint16_t(draw.Bits(16));
        const Descriptors descriptors = draw.SomeDescriptors();
        TSSectionBuilder s = TSSectionBuilder::Long(0xCD, 0);
        // After these 64 bits the descriptors follow directly, with no loop length.
        s.Field(8, 0).Field(32, time).Field(8, offset).Field(16, daylight);
        AddDescriptors(s, descriptors);
        const Bytes stt = s.Build();
        Decoded decodedSTT;
        Decode(stt, decodedSTT);
        ASSERT_NE(decodedSTT.stt, nullptr);
        const Parsed<TSSectionSTT> oursSTT(stt);
        EXPECT_EQ(oursSTT->system_time, TSGPSTimeToAbsoluteTime(decodedSTT.stt->i_system_time));
        EXPECT_EQ(oursSTT->GPS_UTC_offset, decodedSTT.stt->i_gps_utc_offset);
        // libdvbpsi 1.3 keeps the low byte of daylight_savings only; the whole field against what was built.
        EXPECT_EQ(oursSTT->daylight_savings & 0xFF, decodedSTT.stt->i_daylight_savings);
        EXPECT_EQ(oursSTT->daylight_savings, daylight);
        EXPECT_EQ(Copy(oursSTT->descriptors), Copy(decodedSTT.stt->p_first_descriptor));
        // Also against what was built, so that descriptors missed by both decoders would show.
        EXPECT_EQ(Copy(oursSTT->descriptors), descriptors);
    }
}

}   // namespace
