// Descriptions of DTS frames from their headers: core fields and their limits, the rate factor of the low
// core rates, extension substreams behind a core, LBR initialisation and later headers, speaker masks.

#include "components/rawaudio/DTSFrameInfo.h"

#include "DTSTestFrames.h"

#include <gtest/gtest.h>

namespace {

using namespace dtstest;

// A negative length stands for the whole buffer. Any other value is passed on as it is, so a test
// can present a frame cut short without copying it.
SInt32 Parse(const Bytes& b, DTSFrameInfo* info, bool substreams = false, DTSLBRDecoderData* lbr = nullptr,
             SInt32 length = -1)
{
    return ParseDTSFrameInfo(b.data(), length < 0 ? SInt32(b.size()) : length, info, substreams, lbr);
}

TEST(DTSFrameInfo, CoreFramesDescribed)
{
    // The expected columns follow from the header fields. frameBytes is FSIZE + 1, and samples is
    // (NBLKS + 1) * 32 times the factor that lifts a low core rate to the reported one. The 8 kHz
    // row has factor 4: 8000 * 4 gives 32000 Hz and 128 * 32 * 4 gives 16384 samples. The LFE adds
    // one channel whatever nonzero LFF is used, so AMODE 9 with LFF 1 gives 5 + 1 = 6.
    const struct {
        const char* name;
        CoreHeader h;
        SInt32 channels, rate, bitRate, frameBytes, samples, lfe;
    } cases[] = {
        {"48 kHz stereo", {}, 2, 48000, 768000, 2013, 512, 0},
        {"48 kHz 5.1", {.fsize = 1005, .amode = 9, .rate = 11, .lff = 1}, 6, 48000, 448000, 1006, 512, 1},
        {"24 kHz core reported at 48 kHz", {.sfreq = 12}, 2, 48000, 768000, 2013, 1024, 0},
        {"8 kHz core, 128 blocks", {.nblks = 127, .sfreq = 1}, 2, 32000, 768000, 2013, 16384, 0},
        {"11.025 kHz", {.nblks = 7, .sfreq = 6}, 2, 44100, 768000, 2013, 1024, 0},
        {"RATE 16 is 960 kbit/s", {.rate = 16}, 2, 48000, 960000, 2013, 512, 0},
        {"RATE 0", {.rate = 0}, 2, 48000, 32000, 2013, 512, 0},
        {"RATE 22", {.rate = 22}, 2, 48000, 1411200, 2013, 512, 0},
        {"RATE 29 reads as 28", {.rate = 29}, 2, 48000, 3840000, 2013, 512, 0},
        {"RATE 31 reads as 28", {.rate = 31}, 2, 48000, 3840000, 2013, 512, 0},
        {"mono", {.amode = 0}, 1, 48000, 768000, 2013, 512, 0},
        {"eight channels and LFE", {.amode = 15, .lff = 2}, 9, 48000, 768000, 2013, 512, 1},
        {"NBLKS 5, FSIZE 95 (the smallest)", {.nblks = 5, .fsize = 95}, 2, 48000, 768000, 96, 192, 0},
    };
    for (const auto& c : cases) {
        DTSFrameInfo info{};
        ASSERT_EQ(Parse(CoreFrame(c.h), &info), 0) << c.name;
        EXPECT_EQ(info.format, kDTSFormat) << c.name;
        EXPECT_EQ(info.coding, 0u) << c.name;
        EXPECT_EQ(info.channels, c.channels) << c.name;
        EXPECT_EQ(info.sampleRate, c.rate) << c.name;
        EXPECT_EQ(info.bitRate, c.bitRate) << c.name;
        EXPECT_EQ(info.frameBytes, c.frameBytes) << c.name;
        EXPECT_EQ(info.samplesPerFrame, c.samples) << c.name;
        // The arrangement is the AMODE field unchanged, and the LFE shows only in lfe and in the
        // channel count.
        EXPECT_EQ(info.arrangement, SInt32(c.h.amode)) << c.name;
        EXPECT_EQ(info.lfe, c.lfe) << c.name;
    }
}

TEST(DTSFrameInfo, CoreFieldsOutsideTheirLimitsAreRefused)
{
    const struct {
        const char* name;
        CoreHeader h;
    } cases[] = {
        {"NBLKS 4", {.nblks = 4}}, {"NBLKS 0", {.nblks = 0}}, {"FSIZE 94", {.fsize = 94}}, {"SFREQ 0", {.sfreq = 0}},
        {"SFREQ 4", {.sfreq = 4}}, {"SFREQ 9", {.sfreq = 9}}, {"SFREQ 15", {.sfreq = 15}}, {"LFF 3", {.lff = 3}},
    };
    for (const auto& c : cases) {
        DTSFrameInfo info{};
        // The 77 is a marker no header here can yield. It shows whether a failing parse wrote to
        // the record: a refused field leaves 0, too short an input leaves 77.
        info.channels = 77;
        EXPECT_EQ(Parse(CoreFrame(c.h), &info), kDTSNotAFrameErr) << c.name;
        EXPECT_EQ(info.channels, 0) << c.name << ": the record is zeroed";
    }
    // Too few bytes comes before anything else, and leaves the record as it was.
    const Bytes good = CoreFrame({});
    // 11 is the longest length still refused. The buffer holds a good frame each time, so only the
    // length argument can cause the error.
    for (SInt32 length : {0, 1, 11}) {
        DTSFrameInfo info{};
        info.channels = 77;
        EXPECT_EQ(Parse(good, &info, false, nullptr, length), kDTSTooFewBytesErr) << length;
        EXPECT_EQ(info.channels, 77);
    }
    DTSFrameInfo info{};
    EXPECT_EQ(Parse(good, &info, false, nullptr, 12), 0) << "twelve bytes describe a core frame";
    Bytes wrong = good;
    // Changes the last byte of the sync word from 01 to 02 and leaves the rest of the frame valid,
    // so the refusal can come from the sync word alone.
    wrong[3] = 0x02;
    EXPECT_EQ(Parse(wrong, &info), kDTSNotAFrameErr);
}

TEST(DTSFrameInfo, SubstreamsBehindACoreAreCountedOnlyWhenAsked)
{
    // FSIZE 999 makes the core exactly 1000 bytes long, so the first substream starts at offset
    // 1000 and the sums below are easy to follow.
    Bytes frame = CoreFrame({.fsize = 999});
    const Bytes xll = Substream(300, 16, false);
    // One substream uses the short size fields and the other the long ones, so the walk has to
    // read both layouts to get from one to the next and reach 6300.
    const Bytes longForm = Substream(5000, 40, true);
    frame.insert(frame.end(), xll.begin(), xll.end());
    frame.insert(frame.end(), longForm.begin(), longForm.end());
    DTSFrameInfo info{};
    ASSERT_EQ(Parse(frame, &info, false), 0);
    EXPECT_EQ(info.frameBytes, 1000);
    ASSERT_EQ(Parse(frame, &info, true), 0);
    EXPECT_EQ(info.frameBytes, 1000 + 300 + 5000);
    // Only substreams whose first twelve bytes were given count.
    ASSERT_EQ(Parse(frame, &info, true, nullptr, 1000 + 300 + 11), 0);
    // The second substream has 11 of its twelve bytes here and adds nothing, while the first still
    // counts with its full 300.
    EXPECT_EQ(info.frameBytes, 1300);

    SInt32 h = 0, s = 0;
    DTSSubstreamSizes(longForm.data(), &h, &s);
    EXPECT_EQ(h, 40);
    EXPECT_EQ(s, 5000);
    DTSSubstreamSizes(xll.data(), &h, &s);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(s, 300);
}

TEST(DTSFrameInfo, LBRNeedsItsInitialisationHeaderFirst)
{
    // The two bit rates are 20-bit values with different top digits, A and 5, which share one byte
    // in the header. A reader that swapped the halves of that byte would fail the checks below.
    const LBRInit init{.rateCode = 12,
                       .speakerMask = 0x000F,
                       .version = 0x0812,
                       .flags = 0x02,
                       .bitRate = 0xA1234,
                       .bitRate2 = 0x5BCDE};
    const Bytes type2 = Substream(700, 24, false, LBRHeader(2, init));
    const Bytes type0 = Substream(700, 24, false, LBRHeader(0));
    const Bytes type1 = Substream(900, 24, true, LBRHeader(1));
    DTSLBRDecoderData lbr{};
    DTSFrameInfo info{};
    EXPECT_EQ(Parse(type0, &info, false, &lbr), kDTSNotAFrameErr) << "type 0 before any type 2";
    EXPECT_EQ(Parse(type1, &info, false, &lbr), kDTSNotAFrameErr);
    // Refused headers leave the decoder data untouched, so headerType stays 0 until a type 2
    // header is accepted.
    EXPECT_EQ(lbr.headerType, 0);

    ASSERT_EQ(Parse(type2, &info, false, &lbr), 0);
    EXPECT_EQ(lbr.headerType, 2);
    EXPECT_EQ(lbr.rateCode, 12);
    EXPECT_EQ(lbr.speakerMask, 0x000Fu);
    EXPECT_EQ(lbr.version, 0x0812u);
    // The flag byte 0x02 is kept in the upper half of the field, which turns its bit 1 into bit 9,
    // the one that goes with the LFE.
    EXPECT_EQ(lbr.flags, 0x0200u);
    EXPECT_EQ(lbr.bitRate, 0xA1234u);
    EXPECT_EQ(lbr.bitRate2, 0x5BCDEu);
    EXPECT_EQ(info.format, kDTSFormat);
    EXPECT_EQ(info.coding, kDTSCodingLBR);
    EXPECT_EQ(info.channels, 6) << "C, L/R, Ls/Rs and the LFE (mask bit 3 with flag bit 9)";
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.bitRate, 0xA1234);
    EXPECT_EQ(info.frameBytes, 700);
    EXPECT_EQ(info.samplesPerFrame, 4096);
    // Mask bit 3 plays no part in the arrangement: 0x000F gives 9, just as 0x0007 does.
    EXPECT_EQ(info.arrangement, 9);
    EXPECT_EQ(info.lfe, 1);

    // Headers of type 0 and 1 carry no rate or speaker mask, so the 48000 Hz and six channels must
    // come from lbr as the type 2 header left it. Only the frame size, 700 or 900, is read from
    // the substream at hand.
    for (const Bytes* later : {&type0, &type1}) {
        DTSFrameInfo next{};
        ASSERT_EQ(Parse(*later, &next, false, &lbr), 0);
        EXPECT_EQ(next.sampleRate, 48000);
        EXPECT_EQ(next.frameBytes, SInt32(later->size()));
        EXPECT_EQ(next.channels, 6);
    }
    // Through the substream parser directly, and not at all for a type above 2.
    EXPECT_EQ(ParseDTSLBRFrameInfo(type0.data(), SInt32(type0.size()), &info, &lbr), 0);
    // lbr is initialised by now, so the missing type 2 header cannot be the reason for this
    // refusal; the type alone is.
    const Bytes type3 = Substream(700, 24, false, LBRHeader(3));
    EXPECT_EQ(Parse(type3, &info, false, &lbr), kDTSNotAFrameErr);
    // A substream without LBR at its header's end is not a frame this reader describes.
    EXPECT_EQ(Parse(Substream(700, 24, false), &info, false, &lbr), kDTSNotAFrameErr);
    EXPECT_EQ(ParseDTSLBRFrameInfo(CoreFrame({}).data(), 2013, &info, &lbr), kDTSNotAFrameErr);
    // Header size plus 16 bytes must be there.
    EXPECT_EQ(Parse(type2, &info, false, &lbr, 24 + 15), kDTSTooFewBytesErr);
    // 40 bytes are enough to describe a substream of 700, because the payload behind the LBR
    // header is not needed.
    EXPECT_EQ(Parse(type2, &info, false, &lbr, 24 + 16), 0);
}

TEST(DTSFrameInfo, LBRInitialisationFieldsOutsideTheirLimits)
{
    // Samples per frame rise in steps with the rate, from 1024 at 8 kHz to 16384 at 192 kHz, and
    // stay at 16384 for 352.8 kHz. The mask 0x0008 has no bit in common with 0x817, so it names no
    // speaker that counts.
    const struct {
        const char* name;
        LBRInit init;
        SInt32 result, rate, samples;
    } cases[] = {
        {"rate code 15", {.rateCode = 15}, kDTSNotAFrameErr, 0, 0},
        {"no speaker of 0x817", {.speakerMask = 0x0008}, kDTSNotAFrameErr, 0, 0},
        {"version 7.x", {.version = 0x07FF}, kDTSNotAFrameErr, 0, 0},
        {"8 kHz", {.rateCode = 0}, 0, 8000, 1024},
        {"22.05 kHz", {.rateCode = 5}, 0, 22050, 2048},
        {"44.1 kHz", {.rateCode = 6}, 0, 44100, 4096},
        {"96 kHz", {.rateCode = 13}, 0, 96000, 8192},
        {"192 kHz", {.rateCode = 14}, 0, 192000, 16384},
        {"352.8 kHz", {.rateCode = 9}, 0, 352800, 16384},
    };
    for (const auto& c : cases) {
        // Fresh decoder data for each row keeps an accepted header from standing in for a later
        // one that is refused.
        DTSLBRDecoderData lbr{};
        DTSFrameInfo info{};
        EXPECT_EQ(Parse(Substream(500, 20, false, LBRHeader(2, c.init)), &info, false, &lbr), c.result) << c.name;
        EXPECT_EQ(info.sampleRate, c.rate) << c.name;
        EXPECT_EQ(info.samplesPerFrame, c.samples) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(info.lfe, 0) << c.name << ": no LFE without flag bit 9";
        }
    }
}

TEST(DTSSpeakerMask, ChannelsAndArrangements)
{
    // Some mask bits stand for a pair and count two channels: 0x0017 is 1 + 2 + 2 + 1 = 6. Bit 11
    // gives the same results as bit 2, as 0x0802 and 0x0006 show. 0xFFFF has sixteen bits, nine of
    // them pairs, hence 25 channels, and bits above the low sixteen count for nothing. The
    // arrangement looks only at the bits of 0x817, so 0xFFFF ends up at 11 like 0x0017.
    const struct {
        UInt32 mask;
        SInt32 channels, arrangement;
    } cases[] = {
        {0x0000, 0, 0}, {0x0001, 1, 0},   {0x0002, 2, 2},  {0x0003, 3, 5},  {0x0006, 4, 8}, {0x0007, 5, 9},
        {0x0012, 3, 6}, {0x0013, 4, 7},   {0x0016, 5, 10}, {0x0017, 6, 11}, {0x0802, 4, 8}, {0x0803, 5, 9},
        {0x0004, 2, 8}, {0x0010, 1, 6},   {0x0005, 3, 4},  {0x0015, 4, 6},  {0x0800, 2, 8}, {0x0801, 3, 4},
        {0x0008, 1, 0}, {0xFFFF, 25, 11}, {0x10000, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountSpeakerMaskChannels(c.mask), c.channels) << std::hex << c.mask;
        EXPECT_EQ(SpeakerMaskToArrangement(c.mask), c.arrangement) << std::hex << c.mask;
    }
}

}   // namespace
