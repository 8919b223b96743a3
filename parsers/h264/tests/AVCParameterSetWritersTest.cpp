/*
 * Exercises the code that writes H.264 parameter sets, SEI payloads, avcC-style configuration
 * records and QuickTime image descriptions from an AVCStreamInfo. Record builds the stream
 * description in memory; the tests write it out, then either read it back through the parser and
 * compare whole structures, or check the bytes at known offsets. Two output forms are covered,
 * Annex B and the configuration record, along with the conversions between them. The closing tests
 * feed broken or oversized data, which must be refused with 0 or null.
 */
#include "parsers/h264/AVCFraming.h"
#include "parsers/h264/AVCParameterSetWriters.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A High-profile record: 720 x 576 (interlaced when asked), two PPS slots, optionally an SPS extension.
std::unique_ptr<AVCStreamInfo> Record(bool interlaced, bool extension, int widthMbs = 45, int heightMbs = 36)
{
    // The structure starts zero-filled. That matters because callers compare it with memcmp, so a
    // field left out here must come back from the parser as zero.
    auto info = std::make_unique<AVCStreamInfo>();
    AVCSequenceParameterSet& s = info->sps;
    // Profile 100 is one of those whose SPS carries the chroma format and scaling matrix fields
    // set below.
    s.profile_idc = 100;
    s.constraint_flags = 0x0C;
    s.level_idc = 40;
    s.chroma_format_idc = 1;
    s.log2_max_pic_order_cnt_lsb_minus4 = 2;
    s.max_num_ref_frames = 3;
    s.pic_width_in_mbs_minus1 = widthMbs - 1;
    s.frame_mbs_only_flag = interlaced ? 0 : 1;
    // With frame_mbs_only_flag 0 a map unit covers two macroblock rows: 36 rows become 18 units,
    // stored as 17. Progressive content stores 35. Both describe 576 lines.
    s.pic_height_in_map_units_minus1 = (interlaced ? heightMbs / 2 : heightMbs) - 1;
    // The standard requires this flag to be 1 when frame_mbs_only_flag is 0.
    s.direct_8x8_inference_flag = 1;
    s.seq_scaling_matrix_present_flag = 1;
    s.seq_scaling_list_present_flag[1] = 1;
    for (int i = 0; i < 16; i++)
        s.scaling_list_4x4[1][i] = 10 + i;
    // Flags 0 to 5 belong to the 4x4 lists and flag 6 to the first 8x8 list. Its first coded step,
    // from 8 to 200, is 192 and has to be written as 192 - 256 = -64.
    s.seq_scaling_list_present_flag[6] = 1;
    for (int i = 0; i < 64; i++)
        s.scaling_list_8x8[0][i] = 200 - i;   // deltas past +-128 wrap
    s.vui_parameters_present_flag = 1;
    s.vui.aspect_ratio_info_present_flag = 1;
    s.vui.aspect_ratio_idc = 2;
    s.vui.timing_info_present_flag = 1;
    s.vui.num_units_in_tick = 1;
    s.vui.time_scale = 50;
    s.vui.nal_hrd_parameters_present_flag = 1;
    // Two buffer entries, with the values in the second one, so a writer or reader that handles a
    // single entry is caught.
    s.vui.nal_hrd.cpb_cnt_minus1 = 1;
    s.vui.nal_hrd.bit_rate_value_minus1[1] = 77;
    s.vui.nal_hrd.cpb_size_value_minus1[1] = 99;
    // These lengths size the SEI fields tested further down: 24 bits for the initial delay, 16 for
    // the removal delay, 6 for the output delay and 24 for the time offset.
    s.vui.nal_hrd.initial_cpb_removal_delay_length_minus1 = 23;
    s.vui.nal_hrd.cpb_removal_delay_length_minus1 = 15;
    s.vui.nal_hrd.dpb_output_delay_length_minus1 = 5;
    s.vui.nal_hrd.time_offset_length = 24;
    s.vui.pic_struct_present_flag = 1;
    for (int slot = 0; slot < 2; slot++) {
        AVCPictureParameterSet& p = info->pps[slot];
        p.valid = 1;
        p.pic_parameter_set_id = slot;
        p.entropy_coding_mode_flag = 1;
        p.num_ref_idx_l0_default_active_minus1 = 2;
        p.weighted_bipred_idc = 2;
        p.pic_init_qp_minus26 = -3;
        p.chroma_qp_index_offset = -2;
        // Slot 0 needs the optional tail of the PPS for its 8x8 transform flag. Slot 1 has that
        // flag clear but an offset of 1 instead of -2, so it needs the tail as well: without it a
        // reader would take the second offset to be equal to the first.
        p.second_chroma_qp_index_offset = slot == 0 ? -2 : 1;
        p.deblocking_filter_control_present_flag = 1;
        p.transform_8x8_mode_flag = slot == 0;
    }
    // The writers go by these bits, not by the contents, to see which sets the record holds.
    info->found = kAVCFoundSPS | kAVCFoundPPS;
    if (extension) {
        info->found |= kAVCFoundSPSExtension;
        info->spsExtension.aux_format_idc = 1;
        // With the auxiliary bit depth left at 8 the alpha values are 9 bits wide, and 511 is the
        // largest that fits.
        info->spsExtension.alpha_opaque_value = 511;
        info->spsExtension.alpha_transparent_value = 3;
    }
    info->width = 16 * widthMbs;
    info->height = 16 * heightMbs;
    return info;
}

// The parameter sets written as Annex B and parsed again into a fresh record.
std::unique_ptr<AVCStreamInfo> Reparse(const AVCStreamInfo* info)
{
    Bytes annexB(4096, 0xFF);
    // The stated capacity is half the buffer.
    const int32_t n = MakeAVCAnnexBParameterSets(info, annexB.data(), 2048);
    EXPECT_GT(n, 0);
    // Each parameter set needs 128 bytes after its header: spread them out with 0xFF.
    Bytes spread;
    // Cuts the output at each 00 00 00 01 and copies a set with its start code, followed by 160
    // bytes of 0xFF. The padding is more than the 128 bytes the parser asks for and cannot be
    // mistaken for a start code.
    for (int32_t i = 0; i < n;) {
        int32_t j = i + 4;
        while (j + 3 < n && LoadBE32(&annexB[size_t(j)]) != 1)
            j++;
        // No further start code was found, so the last set runs to the end of the data.
        if (j + 3 >= n)
            j = n;
        spread.insert(spread.end(), annexB.begin() + i, annexB.begin() + j);
        spread.insert(spread.end(), 160, 0xFF);
        i = j;
    }
    auto back = std::make_unique<AVCStreamInfo>();
    EXPECT_EQ(ParseAVCStreamInfo(spread.data(), int32_t(spread.size()), back.get()), 0);
    return back;
}

TEST(AVCParameterSetWritersTest, WrittenSetsReadBackEqual)
{
    for (bool interlaced : {false, true}) {
        for (bool extension : {false, true}) {
            SCOPED_TRACE(std::to_string(interlaced) + std::to_string(extension));
            auto info = Record(interlaced, extension);
            auto back = Reparse(info.get());
            // Comparing raw memory checks every field at once, including the ones Record left at
            // zero.
            EXPECT_EQ(std::memcmp(&back->sps, &info->sps, sizeof info->sps), 0);
            EXPECT_EQ(std::memcmp(&back->pps[0], &info->pps[0], sizeof info->pps[0]), 0);
            EXPECT_EQ(std::memcmp(&back->pps[1], &info->pps[1], sizeof info->pps[1]), 0);
            EXPECT_EQ(back->found & kAVCFoundSPSExtension, info->found & kAVCFoundSPSExtension);
            if (extension) {
                EXPECT_EQ(std::memcmp(&back->spsExtension, &info->spsExtension, sizeof info->spsExtension), 0);
            }
            // The size is worked out by the parser from macroblock counts: 45 * 16 = 720 and 36 *
            // 16 = 576, for the interlaced record too.
            EXPECT_EQ(back->width, 720);
            EXPECT_EQ(back->height, 576);
        }
    }
}

TEST(AVCParameterSetWritersTest, TrailingBitsAndScalingListEnd)
{
    // Starting from all ones shows that the zero bits of the trailing pattern are really written.
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    BitStream w(bytes, 0, 4);
    WriteAVCTrailingBits(w);
    EXPECT_EQ(bytes[0], 0x80);
    // Three zero bits, the stop bit and four more zeros make 0001 0000. On a byte boundary, as
    // above, the pattern takes a whole byte.
    w.WriteBits(3, 0);
    WriteAVCTrailingBits(w);
    EXPECT_EQ(bytes[1], 0x10);
    // A 0 value ends the list: the reader repeats the last value, the writer writes nothing more.
    int32_t list[16] = {8, 9, 0};
    uint8_t out[16] = {};
    BitStream lw(out, 0, 16);
    WriteAVCScalingList(lw, list, 16);
    // Raster 0, 1 and 4 (8, 9, 0): se(0), se(1), se(-9) of 1, 3 and 9 bits, then nothing.
    EXPECT_EQ(lw.GetBytePosition() * 8 + lw.GetBitOffset(), 1 + 3 + 9);
}

TEST(AVCParameterSetWritersTest, SEIPayloadsRoundTrip)
{
    auto info = Record(false, false);
    // One delay is set in entry 0 and one offset in entry 1, so swapped arrays or entries would
    // show. 90000 needs 17 of the 24 bits available.
    info->bufferingPeriod.nal_initial_cpb_removal_delay[0] = 90000;
    info->bufferingPeriod.nal_initial_cpb_removal_delay_offset[1] = 12345;
    info->pictureTiming.cpb_removal_delay = 77;
    info->pictureTiming.dpb_output_delay = 9;
    // Value 3 stands for a top and a bottom field and brings two clock timestamps, so clock[1] is
    // the last one written. The first stays empty.
    info->pictureTiming.pic_struct = 3;
    info->pictureTiming.clock[1] = {1, 2, 1, 4, 1, 0, 0, 24, 1, 59, 1, 58, 1, 23, 0x123456};
    info->recoveryPoint = {5, 1, 0, 2};
    for (int which = 0; which < 3; which++) {
        SCOPED_TRACE(which);
        uint8_t bytes[128] = {};
        BitStream w(bytes, 0, sizeof bytes);
        const int32_t n = which == 0   ? WriteAVCBufferingPeriodSEI(w, info.get())
                          : which == 1 ? WriteAVCPictureTimingSEI(w, info.get())
                                       : WriteAVCRecoveryPointSEI(w, info.get());
        ASSERT_GT(n, 0);
        auto back = std::make_unique<AVCStreamInfo>();
        // The SEI readers take their field widths from the SPS, so the fresh record needs the same
        // one and the bit saying that it is there.
        back->found = kAVCFoundSPS;
        back->sps = info->sps;
        // The reader is limited to the n bytes that the writer reported.
        BitStream r(bytes, n);
        if (which == 0) {
            ASSERT_TRUE(ReadAVCBufferingPeriodSEI(r, back.get()));
            EXPECT_EQ(std::memcmp(&back->bufferingPeriod, &info->bufferingPeriod, sizeof info->bufferingPeriod), 0);
        } else if (which == 1) {
            ASSERT_TRUE(ReadAVCPictureTimingSEI(r, back.get()));
            EXPECT_EQ(std::memcmp(&back->pictureTiming, &info->pictureTiming, sizeof info->pictureTiming), 0);
        } else {
            ASSERT_TRUE(ReadAVCRecoveryPointSEI(r, back.get()));
            EXPECT_EQ(std::memcmp(&back->recoveryPoint, &info->recoveryPoint, sizeof info->recoveryPoint), 0);
        }
    }
    // Without an SPS the field widths are unknown, and these two writers give 0.
    AVCStreamInfo empty{};
    uint8_t bytes[8];
    BitStream w(bytes, 0, 8);
    EXPECT_EQ(WriteAVCBufferingPeriodSEI(w, &empty), 0);
    EXPECT_EQ(WriteAVCPictureTimingSEI(w, &empty), 0);
}

TEST(AVCParameterSetWritersTest, ConfigRecordLayoutAndAnnexB)
{
    for (bool extension : {false, true}) {
        SCOPED_TRACE(extension);
        auto info = Record(false, extension);
        Bytes record(1024);
        // A stated capacity of 511 bytes is refused even though the buffer itself is larger.
        EXPECT_EQ(MakeAVCConfigRecord(info.get(), record.data(), 511), 0);
        const int32_t n = MakeAVCConfigRecord(info.get(), record.data(), int32_t(record.size()));
        ASSERT_GT(n, 20);
        record.resize(size_t(n));
        // Version, profile, constraint flags and level come first. 0xFF is six reserved bits and a
        // length size of 4 stored as 3; 0xE1 is three reserved bits and a count of one SPS.
        EXPECT_EQ(record[0], 1);
        EXPECT_EQ(record[1], 100);
        EXPECT_EQ(record[2], 0x0C);
        EXPECT_EQ(record[3], 40);
        EXPECT_EQ(record[4], 0xFF);
        EXPECT_EQ(record[5], 0xE1);
        const size_t spsLength = size_t(record[6] << 8 | record[7]);
        EXPECT_EQ(record[8], 0x67);
        // Six header bytes and the two-byte length come before the SPS entry.
        size_t at = 8 + spsLength;
        ASSERT_LT(at, record.size());
        EXPECT_EQ(record[at], 2) << "two PPS entries";
        at++;
        for (int i = 0; i < 2; i++) {
            const size_t length = size_t(record[at] << 8 | record[at + 1]);
            EXPECT_EQ(record[at + 2], 0x68);
            at += 2 + length;
        }
        if (extension) {
            // Four header bytes, a two-byte length and the 5-byte extension. In the header, 0xFD
            // carries chroma format 1, both 0xF8 bytes carry a depth of 8 bits, and the last byte
            // counts one extension.
            ASSERT_EQ(record.size() - at, 4 + 2 + 5u);
            EXPECT_EQ(record[at], 0xFD);
            EXPECT_EQ(record[at + 1], 0xF8);
            EXPECT_EQ(record[at + 2], 0xF8);
            EXPECT_EQ(record[at + 3], 1);
            EXPECT_EQ(record[at + 6], 0x6D);
            // The SPS entry ends with the same extension.
            EXPECT_EQ(std::memcmp(&record[8 + spsLength - 5], &record[at + 6], 5), 0);
        } else {
            EXPECT_EQ(at, record.size()) << "no trailing block";
        }

        Bytes annexB(2048, 0);
        const int32_t m = AVCConfigToAnnexB(record.data(), n, annexB.data(), int32_t(annexB.size()));
        ASSERT_GT(m, 0);
        // The rest of the output is filled with 0xFF up to its capacity. This gives the parser the
        // bytes it wants behind the last set, which is why the whole buffer is parsed below.
        EXPECT_EQ(annexB[size_t(m)], 0xFF);
        EXPECT_EQ(annexB.back(), 0xFF);
        // Start codes: SPS, then (with an extension: split from the SPS entry, then the trailing block's) PPS x 2.
        std::vector<int> types;
        // Stopping at i + 4 < m keeps the header byte behind a start code inside the written part.
        for (int32_t i = 0; i + 4 < m; i++)
            if (LoadBE32(&annexB[size_t(i)]) == 1)
                types.push_back(annexB[size_t(i) + 4] & 0x1F);
        // The extension shows up twice, since the record holds it both at the end of the SPS entry
        // and in the trailing block.
        EXPECT_EQ(types, extension ? std::vector<int>({7, 13, 13, 8, 8}) : std::vector<int>({7, 8, 8}));
        auto back = std::make_unique<AVCStreamInfo>();
        EXPECT_EQ(ParseAVCStreamInfo(annexB.data(), int32_t(annexB.size()), back.get()), 0);
        EXPECT_EQ(std::memcmp(&back->sps, &info->sps, sizeof info->sps), 0);
        EXPECT_EQ(back->found & kAVCFoundSPSExtension, info->found & kAVCFoundSPSExtension);

        // The record again from the Annex B parameter sets.
        Bytes sets(2048);
        const int32_t k = MakeAVCAnnexBParameterSets(info.get(), sets.data(), int32_t(sets.size()));
        // The room given is the input plus 11 bytes, and the result has to stay within it.
        Bytes rebuilt(size_t(k) + 11);
        const int32_t r = MakeAVCConfigRecordFromAnnexB(sets.data(), k, rebuilt.data());
        ASSERT_GT(r, 0);
        EXPECT_LE(r, k + 11);
        // The extension is its own entry area here, not packed into the SPS entry.
        Bytes annexB2(2048, 0);
        EXPECT_GT(AVCConfigToAnnexB(rebuilt.data(), r, annexB2.data(), int32_t(annexB2.size())), 0);
    }
}

TEST(AVCParameterSetWritersTest, MalformedRecordsAndSplit)
{
    auto info = Record(false, true);
    Bytes record(1024);
    const int32_t n = MakeAVCConfigRecord(info.get(), record.data(), int32_t(record.size()));
    record.resize(size_t(n));
    const size_t spsLength = size_t(record[6] << 8 | record[7]);
    Bytes out(2048);
    // 23 bytes end inside the SPS entry, whose two scaling lists alone take more room than that.
    EXPECT_EQ(AVCConfigToAnnexB(record.data(), 23, out.data(), int32_t(out.size())), 0);
    // The byte after the SPS entry is the number of PPS entries; a record that claims none is
    // refused.
    Bytes noPPS = record;
    noPPS[8 + spsLength] = 0;
    EXPECT_EQ(AVCConfigToAnnexB(noPPS.data(), n, out.data(), int32_t(out.size())), 0);
    // Ending right after the SPS entry: the SPS units alone, nothing filled.
    Bytes spsOnly(record.begin(), record.begin() + long(8 + spsLength));
    std::fill(out.begin(), out.end(), 0xEE);
    const int32_t m = AVCConfigToAnnexB(spsOnly.data(), int32_t(spsOnly.size()), out.data(), int32_t(out.size()));
    // The packed entry falls into two units with a start code each: the SPS without the last 5
    // bytes, and the 5-byte extension.
    EXPECT_EQ(m, 4 + int32_t(spsLength) - 5 + 4 + 5);
    EXPECT_EQ(out[size_t(m)], 0xEE);
    // The first entry now carries a PPS header where an SPS is required.
    Bytes badType = record;
    badType[8] = 0x68;
    EXPECT_EQ(AVCConfigToAnnexB(badType.data(), n, out.data(), int32_t(out.size())), 0);
    EXPECT_EQ(AVCConfigToAnnexB(record.data(), n, out.data(), n - 5), 0) << "capacity below the record size - 4";

    // The packed entry splits into SPS and extension; a plain SPS entry does not.
    Bytes split(2048);
    const int32_t s = SplitAVCPackedSPSExtension(&record[8], int32_t(spsLength), split.data());
    ASSERT_GT(s, 0);
    EXPECT_EQ(LoadBE32(split.data()), 1u);
    EXPECT_EQ(split[4], 0x67);
    // The output ends with the extension: 4 bytes of start code at s - 9 and its header byte at s
    // - 5.
    EXPECT_EQ(LoadBE32(&split[size_t(s) - 9]), 1u);
    EXPECT_EQ(split[size_t(s) - 5], 0x6D);
    auto plain = Record(false, false);
    Bytes plainRecord(1024);
    MakeAVCConfigRecord(plain.get(), plainRecord.data(), 1024);
    EXPECT_EQ(SplitAVCPackedSPSExtension(&plainRecord[8], plainRecord[6] << 8 | plainRecord[7], split.data()), 0);
}

TEST(AVCParameterSetWritersTest, RecordFromAnnexBKeepsExtensionsInTheirArea)
{
    auto info = Record(false, false);
    Bytes sets(2048);
    const int32_t k = MakeAVCAnnexBParameterSets(info.get(), sets.data(), int32_t(sets.size()));
    sets.resize(size_t(k));
    // Fifteen 100-byte extensions (1530 bytes of entries) between the SPS and the first PPS.
    const size_t ppsAt = [&] {
        // Starting at 4 steps over the start code of the SPS, so the first match is the one in
        // front of the first PPS.
        for (size_t i = 4; i + 4 < sets.size(); i++)
            if (LoadBE32(&sets[i]) == 1)
                return i;
        return sets.size();
    }();
    Bytes input(sets.begin(), sets.begin() + long(ppsAt));
    // A start code, the header byte and 99 filler bytes make a unit of 100. The filler runs from
    // 0x40 to 0x4E, with no zeros that could look like a start code.
    for (int e = 0; e < 15; e++) {
        input.insert(input.end(), {0, 0, 0, 1, 0x6D});
        input.insert(input.end(), 99, uint8_t(0x40 + e));
    }
    input.insert(input.end(), sets.begin() + long(ppsAt), sets.end());
    Bytes out(input.size() + 11, 0xEE);
    const int32_t r = MakeAVCConfigRecordFromAnnexB(input.data(), int32_t(input.size()), out.data());
    ASSERT_GT(r, 0);
    EXPECT_LE(r, int32_t(input.size()) + 11);
    // The extension area is the record's tail: header and as many 102-byte entries as fit in 1024 bytes.
    const int32_t area = 4 + 10 * 102;
    EXPECT_EQ(out[size_t(r - area)], 0xFD);
    EXPECT_EQ(out[size_t(r - area) + 3], 10);
    // The byte right behind the record still holds the fill value, so nothing was written past the
    // reported length.
    EXPECT_EQ(out[size_t(r)], 0xEE);
    // A PPS with no SPS before or after it makes no record.
    const Bytes ppsOnly(sets.begin() + long(ppsAt), sets.end());
    EXPECT_EQ(MakeAVCConfigRecordFromAnnexB(ppsOnly.data(), int32_t(ppsOnly.size()), out.data()), 0);
    const Bytes noStart = {1, 2, 3, 4};
    EXPECT_EQ(MakeAVCConfigRecordFromAnnexB(noStart.data(), 4, out.data()), 0);
}

// Finds an atom by type behind the 86-byte description; null when absent.
const uint8_t* Atom(ImageDescriptionHandle h, const char (&type)[5])
{
    // The result points into the handle's memory and is good only until the handle is disposed of.
    const uint8_t* base = reinterpret_cast<const uint8_t*>(*h);
    for (int32_t at = 86; at + 8 <= (**h).idSize;) {
        const uint32_t size = LoadBE32(base + at);
        if (LoadBE32(base + at + 4) == FourCC(type))
            return base + at;
        // A size below 8 cannot even hold the atom's own header, and a size of 0 would keep the
        // loop in place.
        if (size < 8)
            break;
        at += int32_t(size);
    }
    return nullptr;
}

TEST(AVCParameterSetWritersTest, ImageDescriptionAtoms)
{
    auto pal = Record(true, false);
    ImageDescriptionHandle h = MakeAVCImageDescription(pal.get(), FourCC("avc1"), FourCC("appl"), nullptr, true);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((**h).width, 720);
    EXPECT_EQ((**h).height, 576);
    EXPECT_EQ((**h).depth, 24);
    EXPECT_EQ((**h).clutID, -1);
    // The size field inside the description has to agree with the real size of the handle.
    EXPECT_EQ(GetHandleSize(reinterpret_cast<Handle>(h)), (**h).idSize);
    ASSERT_NE(Atom(h, "avcC"), nullptr);
    const uint8_t* uuid = Atom(h, "uuid");
    ASSERT_NE(uuid, nullptr);
    // 8 bytes of header, a 16-byte identifier and a 4-byte value make 28, which puts the value at
    // offset 24.
    EXPECT_EQ(LoadBE32(uuid), 28u);
    EXPECT_EQ(uuid[8], 0x6B);
    EXPECT_EQ(LoadBE32(uuid + 24), 1u);
    const uint8_t colr[] = {0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 6, 0, 1, 0, 6};
    ASSERT_NE(Atom(h, "colr"), nullptr);
    EXPECT_EQ(std::memcmp(Atom(h, "colr"), colr, 18), 0);
    // The gamma is a 16.16 fixed-point number: 0x00023333 is 2 + 13107 / 65536, about 2.2.
    const uint8_t gama[] = {0, 0, 0, 12, 'g', 'a', 'm', 'a', 0, 2, 0x33, 0x33};
    ASSERT_NE(Atom(h, "gama"), nullptr);
    EXPECT_EQ(std::memcmp(Atom(h, "gama"), gama, 12), 0);
    const uint8_t fiel[] = {0, 0, 0, 10, 'f', 'i', 'e', 'l', 2, 1};
    ASSERT_NE(Atom(h, "fiel"), nullptr);
    EXPECT_EQ(std::memcmp(Atom(h, "fiel"), fiel, 10), 0);
    EXPECT_EQ(Atom(h, "pasp"), nullptr) << "no pixel aspect in the record";
    DisposeHandle(reinterpret_cast<Handle>(h));

    auto hd = Record(false, true, 120, 68);
    // The record keeps the pixel aspect as height over width, while the pasp atom lists horizontal
    // spacing first. 0.75 therefore comes out as 4 and 3.
    hd->pixelAspect = 0.75;
    // Even with picture timing marked as found, this frame-only record must get no fiel atom.
    hd->found |= kAVCFoundPictureTiming;
    // A Pascal string: the first byte is the length 4, so five bytes are compared below.
    const uint8_t name[] = "\x04H264";
    h = MakeAVCImageDescription(hd.get(), FourCC("avc1"), 0, name, false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((**h).depth, 32) << "an SPS extension";
    EXPECT_EQ(std::memcmp((**h).name, name, 5), 0);
    EXPECT_EQ(Atom(h, "uuid"), nullptr);
    EXPECT_EQ(Atom(h, "fiel"), nullptr);
    ASSERT_NE(Atom(h, "colr"), nullptr);
    // At 1920 x 1088 the first and last colour codes are 1, where the 720 x 576 record had 6.
    EXPECT_EQ(Atom(h, "colr")[13], 1);
    EXPECT_EQ(Atom(h, "colr")[17], 1);
    const uint8_t pasp[] = {0, 0, 0, 16, 'p', 'a', 's', 'p', 0, 0, 0, 4, 0, 0, 0, 3};
    ASSERT_NE(Atom(h, "pasp"), nullptr);
    EXPECT_EQ(std::memcmp(Atom(h, "pasp"), pasp, 16), 0);
    DisposeHandle(reinterpret_cast<Handle>(h));

    // This type replaces avcC with separate nalu, spsn and ppsn atoms.
    h = MakeAVCImageDescription(pal.get(), FourCC("Jvt2"), 0, nullptr, false);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Atom(h, "avcC"), nullptr);
    ASSERT_NE(Atom(h, "nalu"), nullptr);
    EXPECT_EQ(LoadBE32(Atom(h, "nalu")), 12u);
    const uint8_t* spsn = Atom(h, "spsn");
    ASSERT_NE(spsn, nullptr);
    // The first byte is profile_idc, not 0x67.
    EXPECT_EQ(spsn[8], 100) << "the SPS without its NAL header";
    ASSERT_NE(Atom(h, "ppsn"), nullptr);
    DisposeHandle(reinterpret_cast<Handle>(h));

    // With no parameter sets found there is nothing to describe, and the result is null.
    AVCStreamInfo empty{};
    EXPECT_EQ(MakeAVCImageDescription(&empty, FourCC("avc1"), 0, nullptr, false), nullptr);
}

}  // namespace

namespace {

TEST(AVCParameterSetWritersTest, SetsTooLargeForTheScratchAreaAreRefused)
{
    // 255 picture-order offsets of 2^30 take about 2 KB: more than a parameter set's 1024-byte area.
    auto info = Record(false, false);
    // The cycle offsets are part of the SPS only when the picture order count type is 1. A signed
    // code for 2^30 takes 63 bits, so 255 of them need 16065 bits, about 2008 bytes.
    info->sps.pic_order_cnt_type = 1;
    info->sps.num_ref_frames_in_pic_order_cnt_cycle = 255;
    for (int i = 0; i < 255; i++)
        info->sps.offset_for_ref_frame[i] = 1 << 30;
    Bytes out(4096);
    // The output has 4096 bytes, so the refusal comes from the scratch area and not from the
    // capacity passed in.
    EXPECT_EQ(MakeAVCConfigRecord(info.get(), out.data(), int32_t(out.size())), 0);
    EXPECT_EQ(MakeAVCAnnexBParameterSets(info.get(), out.data(), int32_t(out.size())), 0);
    EXPECT_EQ(MakeAVCImageDescription(info.get(), FourCC("avc1"), 0, nullptr, false), nullptr);
    EXPECT_EQ(MakeAVCImageDescription(info.get(), FourCC("Jvt2"), 0, nullptr, false), nullptr);
}

TEST(AVCParameterSetWritersTest, ACycleCountFromABadStreamEndsAtTheScratchEnd)
{
    // A stream's cycle count can be up to 2^32 - 1. Once codes of 33 to 65 bits no longer fit, the
    // writer drops them without moving: the walk must stop there and refuse the set, not spin through
    // the rest of the count.
    for (const int32_t offset : {1 << 30, INT32_MIN + 1, INT32_MAX, -5}) {
        SCOPED_TRACE(offset);
        auto info = Record(false, false);
        info->sps.pic_order_cnt_type = 1;
        // Read as unsigned, -1 is the largest count, 2^32 - 1.
        info->sps.num_ref_frames_in_pic_order_cnt_cycle = -1;
        for (int32_t& o : info->sps.offset_for_ref_frame)
            o = offset;
        Bytes out(4096, 0xEE);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(MakeAVCConfigRecord(info.get(), out.data(), int32_t(out.size())), 0);
        EXPECT_EQ(MakeAVCAnnexBParameterSets(info.get(), out.data(), int32_t(out.size())), 0);
        EXPECT_EQ(MakeAVCImageDescription(info.get(), FourCC("avc1"), 0, nullptr, false), nullptr);
        // A walk that stops takes a few thousand steps; one through the whole count takes minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

}  // namespace
