/*
 * Checks the VC-1 header code mainly by round trips: helpers build a record, write its header,
 * read the bytes into a fresh record and compare. Derived sizes, aspects, durations and bit rates
 * are compared with values worked out by hand, and refusals are fed as raw bytes. The timing test
 * sends one frame per call through a single record, so it depends on the state that record keeps
 * and on the sequence header being parsed first.
 */
#include "parsers/vc1/VC1StreamInfo.h"

#include "foundation/BitStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Packs the first letter into the highest byte, the order IsVC1FourCC compares. The array
// reference accepts four-letter literals and nothing longer or shorter.
constexpr uint32_t Code(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// An advanced-profile record of a picture size, 4:2:0, without display extension or HRD.
VC1StreamInfo Advanced(int width, int height, std::function<void(VC1StreamInfo&)> change = {})
{
    VC1StreamInfo s{};
    s.form = 2;
    s.PROFILE = 3;
    s.LEVEL = 2;
    s.COLORDIFF_FORMAT = 1;
    // 0 with 31 is the pair that gives neither a frame rate nor a bit rate, so unless a case
    // changes it the duration falls back on the picture size.
    s.FRMRTQ_POSTPROC = 0;
    s.BITRTQ_POSTPROC = 31;
    // Inverse of the reader's 2 * x + 2: 720 is stored as 359. Odd sizes would not survive the
    // round trip.
    s.MAX_CODED_WIDTH = width / 2 - 1;
    s.MAX_CODED_HEIGHT = height / 2 - 1;
    // Runs last, so a case can override any default set above.
    if (change)
        change(s);
    return s;
}

VC1StreamInfo SimpleMain(int width, int height, std::function<void(VC1StreamInfo::SimpleMain&)> change = {})
{
    VC1StreamInfo s{};
    s.form = 1;
    s.simple.codedWidth = width;
    s.simple.codedHeight = height;
    s.simple.PROFILE = 1;
    // These defaults stand for 22 frames per second and (64 * 10 + 32) * 1000 = 672000 bits per
    // second.
    s.simple.FRMRTQ_POSTPROC = 5;
    s.simple.BITRTQ_POSTPROC = 10;
    s.simple.LOOPFILTER = 1;
    // Not 0, so frame headers of this record use the longer picture-type codes unless a case
    // changes it.
    s.simple.MAXBFRAMES = 1;
    if (change)
        change(s.simple);
    return s;
}

std::vector<uint8_t> SequenceBytes(const VC1StreamInfo& s)
{
    std::vector<uint8_t> bytes(1024, 0);
    BitStream w(bytes.data(), 0, int32_t(bytes.size()));
    // The writer returns the byte count, and the zero-filled buffer is cut to it so that readers
    // see the header and no padding.
    bytes.resize(size_t(WriteVC1SequenceHeader(w, s)));
    return bytes;
}

// Writes the record's sequence header and reads it into a fresh record.
VC1StreamInfo ReadBack(const VC1StreamInfo& written, bool* ok = nullptr)
{
    const std::vector<uint8_t> bytes = SequenceBytes(written);
    VC1StreamInfo back{};
    BitStream r(bytes.data(), int32_t(bytes.size()));
    // A caller that passes ok judges the result itself; otherwise a failed read fails the test
    // here.
    const bool read = ReadVC1SequenceHeader(r, back);
    if (ok)
        *ok = read;
    else
        EXPECT_TRUE(read);
    return back;
}

// Items 3 and 4 of the record: both sequence-header forms.
bool SameHeaders(const VC1StreamInfo& a, const VC1StreamInfo& b)
{
    // Compares raw bytes over the range that ReadVC1SequenceHeader clears. The range holds just
    // int32_t fields, so no padding takes part, and a field that is skipped in the stream has to
    // be 0 in both records.
    const size_t from = offsetof(VC1StreamInfo, PROFILE), to = offsetof(VC1StreamInfo, entryPoint);
    return a.form == b.form &&
           std::memcmp(reinterpret_cast<const uint8_t*>(&a) + from, reinterpret_cast<const uint8_t*>(&b) + from, to - from) == 0;
}

TEST(VC1StreamInfoTest, EmulationPrevention)
{
    struct Case {
        std::vector<uint8_t> in, out;
    };
    // In the first input the dropped 3 is followed by a real one that must stay. In the second,
    // two fresh zeros after a dropped 3 arm the check again. In the third no 3 follows two zeros
    // in a row.
    const Case removes[] = {{{0, 0, 3, 3}, {0, 0, 3}}, {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}}, {{0, 3, 0, 3}, {0, 3, 0, 3}}};
    for (const Case& c : removes) {
        std::vector<uint8_t> out(c.in.size());
        out.resize(size_t(RemoveVC1EmulationPrevention(c.in.data(), out.data(), int32_t(c.in.size()))));
        EXPECT_EQ(out, c.out);
    }
    // A third zero needs an escape, while 4 is the first value that does not. The last input shows
    // that two escapes in one buffer do not disturb each other.
    const Case inserts[] = {{{0, 0, 0}, {0, 0, 3, 0}}, {{0, 0, 4}, {0, 0, 4}}, {{0, 0, 1, 0, 0, 2}, {0, 0, 3, 1, 0, 0, 3, 2}}};
    for (const Case& c : inserts) {
        // The worst case adds one byte per two input bytes, so this leaves room for any input.
        std::vector<uint8_t> out(c.in.size() * 3 / 2 + 2);
        out.resize(size_t(InsertVC1EmulationPrevention(c.in.data(), out.data(), int32_t(c.in.size()))));
        EXPECT_EQ(out, c.out);
    }
}

TEST(VC1StreamInfoTest, SimpleMainRoundTrip)
{
    // The changed fields get values that differ from their neighbours or fill their width, such as
    // 7 in the 3-bit MAXBFRAMES, so a wrong width or order breaks the comparison.
    const VC1StreamInfo written = SimpleMain(352, 288, [](VC1StreamInfo::SimpleMain& s) {
        s.RES_SM = 0, s.MULTIRES = 1, s.FASTUVMC = 1, s.EXTENDED_MV = 1, s.DQUANT = 2, s.VSTRANSFORM = 1;
        s.OVERLAP = 1, s.SYNCMARKER = 1, s.RANGERED = 1, s.MAXBFRAMES = 7, s.QUANTIZER = 3, s.FINTERPFLAG = 1;
        s.RES_RTM_FLAG = 1;
    });
    const std::vector<uint8_t> bytes = SequenceBytes(written);
    EXPECT_EQ(bytes.size(), 8u) << "no stuffing after the 32-bit header";
    EXPECT_EQ(bytes[0], 0x01);   // 352
    EXPECT_EQ(bytes[1], 0x60);
    const VC1StreamInfo back = ReadBack(written);
    EXPECT_TRUE(SameHeaders(back, written));
    EXPECT_EQ(back.width, 352);
    EXPECT_EQ(back.height, 288);
    // Code 5 means 4 * 5 + 2 = 22 frames per second.
    EXPECT_DOUBLE_EQ(back.frameDuration, 90000.0 / 22);   // FRMRTQ_POSTPROC 5
    EXPECT_EQ(back.bitRate, (64 * 10 + 32) * 1000);
    // 352 / 288 is about 1.22, not above 1.5, so the 4:3 factor applies.
    EXPECT_DOUBLE_EQ(back.pixelAspect, 352 * 0.75 / 288);
}

TEST(VC1StreamInfoTest, AdvancedRoundTrips)
{
    struct Case {
        const char* name;
        VC1StreamInfo info;
        double pixelAspect, frameDuration;
        int32_t bitRate;
    };
    const Case cases[] = {
        {"aspect 15, frame rate by numerator, colour", Advanced(720, 576, [](VC1StreamInfo& s) {
             s.DISPLAY_EXT = 1, s.DISP_HORIZ_SIZE = 1023, s.DISP_VERT_SIZE = 575, s.ASPECT_RATIO_FLAG = 1;
             // The stored values are one below the ratio's terms: 15 / 16 = 0.9375, which is also
             // the 4:3 value of 720 x 576. Numerator 2 over denominator 1 is 25 frames per second,
             // so 3600 ticks.
             s.ASPECT_RATIO = 15, s.ASPECT_HORIZ_SIZE = 15, s.ASPECT_VERT_SIZE = 14, s.FRAMERATE_FLAG = 1;
             s.FRAMERATENR = 2, s.FRAMERATEDR = 1, s.COLOR_FORMAT_FLAG = 1, s.COLOR_PRIM = 5, s.TRANSFER_CHAR = 6;
             s.MATRIX_COEF = 7;
         }),
         0.9375, 3600, 0},
        {"frame rate by exponent, HRD with 3 buckets", Advanced(1920, 1080, [](VC1StreamInfo& s) {
             // Code 3 alone would mean 14 frames per second. The explicit exponent below must win
             // with 2880000 / 960 = 3000 ticks, while the bit rate still comes from code 20:
             // 1312000.
             s.FRMRTQ_POSTPROC = 3, s.BITRTQ_POSTPROC = 20, s.POSTPROCFLAG = 1, s.PULLDOWN = 1, s.INTERLACE = 1;
             s.TFCNTRFLAG = 1, s.FINTERPFLAG = 1, s.PSF = 1, s.DISPLAY_EXT = 1, s.DISP_HORIZ_SIZE = 1919;
             s.DISP_VERT_SIZE = 1079, s.FRAMERATE_FLAG = 1, s.FRAMERATEIND = 1, s.FRAMERATEEXP = 959;
             s.HRD_PARAM_FLAG = 1, s.HRD_NUM_LEAKY_BUCKETS = 3, s.BIT_RATE_EXPONENT = 5, s.BUFFER_SIZE_EXPONENT = 9;
             // Values from 0xF000 up set the top bit of the 16-bit field, so a sign extension or a
             // narrower field would show.
             for (int i = 0; i < 3; i++)
                 s.hrd[i] = {1000 * (i + 1), 0xF000 + i};
         }),
         1.0, 2880000.0 / 960, (64 * 20 + 32) * 1000},
        {"30000/1001", Advanced(720, 480, [](VC1StreamInfo& s) {
             // Numerator 3 is 30000 and denominator 2 stands for 1001: 90000 * 1001 / 30000 = 3003
             // ticks.
             s.DISPLAY_EXT = 1, s.FRAMERATE_FLAG = 1, s.FRAMERATENR = 3, s.FRAMERATEDR = 2;
         }),
         1.125, 3003, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VC1StreamInfo back = ReadBack(c.info);
        EXPECT_TRUE(SameHeaders(back, c.info));
        EXPECT_EQ(back.width, 2 * c.info.MAX_CODED_WIDTH + 2);
        EXPECT_EQ(back.height, 2 * c.info.MAX_CODED_HEIGHT + 2);
        EXPECT_DOUBLE_EQ(back.pixelAspect, c.pixelAspect);
        EXPECT_DOUBLE_EQ(back.frameDuration, c.frameDuration);
        EXPECT_EQ(back.bitRate, c.bitRate);
    }
}

TEST(VC1StreamInfoTest, EntryPointRoundTrip)
{
    VC1StreamInfo s = Advanced(1280, 720, [](VC1StreamInfo& v) {
        // The entry point has no bucket count of its own, so the three fullness bytes depend on
        // these two sequence-header fields.
        v.HRD_PARAM_FLAG = 1, v.HRD_NUM_LEAKY_BUCKETS = 3;
    });
    VC1StreamInfo::EntryPoint& e = s.entryPoint;
    e.BROKEN_LINK = 1, e.CLOSED_ENTRY = 1, e.PANSCAN_FLAG = 1, e.LOOPFILTER = 1, e.EXTENDED_MV = 1, e.DQUANT = 2;
    // Bucket 1 stays 0 between two different values, so a skipped or exchanged bucket changes the
    // result.
    e.QUANTIZER = 3, e.HRD_FULLNESS[0] = 0x11, e.HRD_FULLNESS[2] = 0xEE, e.CODED_SIZE_FLAG = 1, e.CODED_WIDTH = 639;
    e.CODED_HEIGHT = 359, e.EXTENDED_DMV = 1, e.RANGE_MAPY_FLAG = 1, e.RANGE_MAPY = 5, e.RANGE_MAPUV_FLAG = 1;
    e.RANGE_MAPUV = 7;
    uint8_t bytes[64] = {};
    BitStream w(bytes, 0, sizeof bytes);
    const int32_t n = WriteVC1EntryPointHeader(w, s);
    // The fields add up to 71 bits, so the stuffing is a single 1 bit that completes the ninth
    // byte.
    EXPECT_EQ(n, 9);   // 13 + 24 + 1 + 24 + 1 + 8 bits and stuffing
    // Copies the sequence-header fields the reader needs, then empties the entry point so that the
    // comparison sees nothing but what was read.
    VC1StreamInfo back = s;
    back.entryPoint = {};
    BitStream r(bytes, n);
    ASSERT_TRUE(ReadVC1EntryPointHeader(r, back));
    EXPECT_EQ(std::memcmp(&back.entryPoint, &s.entryPoint, sizeof s.entryPoint), 0);
    // The simple/main form has no entry point: the writer returns 0 bytes and the reader refuses.
    VC1StreamInfo simple = SimpleMain(352, 288);
    BitStream none(bytes, 0, sizeof bytes);
    EXPECT_EQ(WriteVC1EntryPointHeader(none, simple), 0);
    BitStream r2(bytes, n);
    EXPECT_FALSE(ReadVC1EntryPointHeader(r2, simple));
}

TEST(VC1StreamInfoTest, DerivedValueEdgeCases)
{
    struct Case {
        const char* name;
        VC1StreamInfo info;
        double pixelAspect, frameDuration;
    };
    auto withAspect = [](double aspect) {
        // ASPECT_RATIO 15 gives (v + 1) / (h + 1): 111/100 and 110/100.
        return Advanced(720, 480, [aspect](VC1StreamInfo& s) {
            s.DISPLAY_EXT = 1, s.ASPECT_RATIO_FLAG = 1, s.ASPECT_RATIO = 15, s.ASPECT_HORIZ_SIZE = 99;
            // The rounding term guards against a product just below the whole number: 1.11 gives
            // 111, stored as 110, and the reader divides 111 by 100.
            s.ASPECT_VERT_SIZE = int32_t(aspect * 100 + 0.5) - 1;
        });
    };
    // Frame-rate codes outside the table must act as if no rate were given: 720 x 480 then yields
    // 3003 and 720 x 576 yields 3600. The aspects 1.11 and 1.10 lie on either side of the 0.02
    // snapping distance from 1.125.
    const Case cases[] = {
        {"no rate at 576 lines", Advanced(720, 576), 0.9375, 3600},
        {"no rate at 480 lines", Advanced(720, 480), 1.125, 3003},
        {"no rate at 320x240", Advanced(320, 240), 1.0, 3600},
        {"1280x720 square", Advanced(1280, 720), 1.0, 3003},
        {"FRAMERATENR 0", Advanced(720, 480, [](VC1StreamInfo& s) { s.DISPLAY_EXT = 1, s.FRAMERATE_FLAG = 1, s.FRAMERATEDR = 1; }), 1.125, 3003},
        {"FRAMERATENR 8", Advanced(720, 576, [](VC1StreamInfo& s) { s.DISPLAY_EXT = 1, s.FRAMERATE_FLAG = 1, s.FRAMERATENR = 8, s.FRAMERATEDR = 1; }), 0.9375, 3600},
        {"FRAMERATEDR 0", Advanced(720, 480, [](VC1StreamInfo& s) { s.DISPLAY_EXT = 1, s.FRAMERATE_FLAG = 1, s.FRAMERATENR = 1; }), 1.125, 3003},
        {"FRAMERATEDR 3", Advanced(720, 480, [](VC1StreamInfo& s) { s.DISPLAY_EXT = 1, s.FRAMERATE_FLAG = 1, s.FRAMERATENR = 1, s.FRAMERATEDR = 3; }), 1.125, 3003},
        {"aspect 1.11 snaps", withAspect(1.11), 1.125, 3003},
        {"aspect 1.10 stays", withAspect(1.10), 1.10, 3003},
        {"ASPECT_RATIO 1", Advanced(720, 480, [](VC1StreamInfo& s) { s.DISPLAY_EXT = 1, s.ASPECT_RATIO_FLAG = 1, s.ASPECT_RATIO = 1; }), 1.0, 3003},
        {"q 0 r 30", Advanced(720, 480, [](VC1StreamInfo& s) { s.BITRTQ_POSTPROC = 30; }), 1.125, 45000},
        {"q 1 r 31", Advanced(720, 480, [](VC1StreamInfo& s) { s.FRMRTQ_POSTPROC = 1; }), 1.125, 15000},
        {"q 7", Advanced(720, 480, [](VC1StreamInfo& s) { s.FRMRTQ_POSTPROC = 7, s.BITRTQ_POSTPROC = 0; }), 1.125, 3000},
        {"simple/main at 320x240 takes q", SimpleMain(320, 240, [](VC1StreamInfo::SimpleMain& s) { s.FRMRTQ_POSTPROC = 7; }), 1.0, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VC1StreamInfo back = ReadBack(c.info);
        EXPECT_DOUBLE_EQ(back.pixelAspect, c.pixelAspect);
        EXPECT_DOUBLE_EQ(back.frameDuration, c.frameDuration);
        // The cases contain no duration of 1800, the other PAL value, so 3600 alone decides here.
        EXPECT_EQ(IsVC1PALFormat(back), c.frameDuration == 3600);
    }
    // q 0 r 30 and q 1 r 31 set their fixed bit rates.
    EXPECT_EQ(ReadBack(Advanced(720, 480, [](VC1StreamInfo& s) { s.BITRTQ_POSTPROC = 30; })).bitRate, 1952000);
    EXPECT_EQ(ReadBack(Advanced(720, 480, [](VC1StreamInfo& s) { s.FRMRTQ_POSTPROC = 1; })).bitRate, 2016000);
    // The default pair 0 and 31 sets no bit rate, so the zero of the fresh record remains.
    EXPECT_EQ(ReadBack(Advanced(720, 480)).bitRate, 0);
}

TEST(VC1StreamInfoTest, SimpleMainRefusals)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // 16384 is the first size refused, and 32768 sets the other bit of the same check. In the last
    // case the size is valid, but 0xC0 starts the next word with profile bits 11.
    const Case cases[] = {
        {"width 0", {0x00, 0x00, 0x01, 0x20, 0x40, 0, 0, 0}},
        {"height 0", {0x01, 0x60, 0x00, 0x00, 0x40, 0, 0, 0}},
        {"width 16384", {0x40, 0x00, 0x01, 0x20, 0x40, 0, 0, 0}},
        {"height 32768", {0x01, 0x60, 0x80, 0x00, 0x40, 0, 0, 0}},
        {"followed by an advanced header", {0x01, 0x60, 0x01, 0x20, 0xC0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VC1StreamInfo s{};
        BitStream r(c.bytes.data(), int32_t(c.bytes.size()));
        EXPECT_FALSE(ReadVC1SequenceHeader(r, s));
        EXPECT_EQ(s.form, 0);
        // In the last case the width 352 had already been read, so this shows that the refusal
        // takes it back.
        EXPECT_EQ(s.simple.codedWidth, 0);
    }
}

TEST(VC1StreamInfoTest, StuffingAndPrivateDataLimits)
{
    // Filled with ones to show that the stuffing also writes its zeros. On a byte boundary it
    // takes a whole byte, 0x80; after the bits 11 it adds 100000, which makes 0xE0.
    uint8_t bytes[2] = {0xFF, 0xFF};
    BitStream w(bytes, 0, 2);
    WriteVC1Stuffing(w);
    EXPECT_EQ(bytes[0], 0x80);
    w.WriteBits(2, 3);
    WriteVC1Stuffing(w);
    EXPECT_EQ(bytes[1], 0xE0);

    VC1StreamInfo s = Advanced(1920, 1080);
    std::vector<uint8_t> out(512);
    EXPECT_EQ(MakeVC1CodecPrivateData(s, out.data(), 512), 0) << "no sequence header found yet";
    s.found = kVC1FoundSequenceHeader;
    // One byte below the minimum capacity is refused although the data itself is far shorter.
    EXPECT_EQ(MakeVC1CodecPrivateData(s, out.data(), 511), 0);
    const int32_t n = MakeVC1CodecPrivateData(s, out.data(), 512);
    ASSERT_GT(n, 9);
    out.resize(size_t(n));
    const uint8_t head[] = {0x25, 0, 0, 1, 0x0F};
    EXPECT_EQ(std::memcmp(out.data(), head, 5), 0);
    // What follows parses back: the header, then the entry point behind its start code.
    VC1StreamInfo back{};
    EXPECT_EQ(ParseVC1StreamInfo(out.data(), n, back), -208) << "fewer than 32 bytes after the start code";
    std::vector<uint8_t> padded = out;
    // The walk wants 32 bytes behind a sequence start code and 40 behind an entry-point one; 64
    // zeros satisfy both without adding another start code.
    padded.resize(padded.size() + 64, 0);
    back = {};
    ASSERT_EQ(ParseVC1StreamInfo(padded.data(), int32_t(padded.size()), back), 0);
    EXPECT_EQ(back.found, kVC1FoundSequenceHeader | kVC1FoundEntryPoint);
    EXPECT_TRUE(SameHeaders(back, s));
    EXPECT_EQ(back.width, 1920);
    VC1StreamInfo simple = SimpleMain(176, 144);
    simple.found = kVC1FoundSequenceHeader;
    std::vector<uint8_t> smOut(512);
    // The 0x25 byte with the start code takes 5 bytes and the header 8. This size and these
    // defaults produce no escape bytes, and the form adds no entry point.
    EXPECT_EQ(MakeVC1CodecPrivateData(simple, smOut.data(), 512), 5 + 8);
}

// An advanced frame: start code, then PTYPE (progressive) and filler bits.
std::vector<uint8_t> Frame(int type)
{
    std::vector<uint8_t> bytes = {0, 0, 1, 0x0D};
    uint8_t body[8] = {};
    BitStream w(body, 0, sizeof body);
    // Mirrors the prefix code of the advanced reader: P 0, B 10, I 110, BI 1110 and 1111 for
    // skipped. It fits progressive streams, since no FCM bits are written.
    switch (type) {
    case kVC1PictureP: w.WriteBits(1, 0); break;
    case kVC1PictureB: w.WriteBits(2, 2); break;
    case kVC1PictureI: w.WriteBits(3, 6); break;
    case kVC1PictureBI: w.WriteBits(4, 14); break;
    default: w.WriteBits(4, 15); break;
    }
    w.WriteBits(8, 0x5A);
    bytes.insert(bytes.end(), body, body + sizeof body);
    return bytes;
}

std::vector<uint8_t> WithStartCode(uint8_t code, const std::vector<uint8_t>& body)
{
    // The 48 zeros after the body exceed the 32 and 40 bytes the walk demands behind sequence and
    // entry-point start codes.
    std::vector<uint8_t> out(4 + body.size() + 48, 0);
    out[2] = 1;
    out[3] = code;
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

TEST(VC1StreamInfoTest, PresentationAndKeyFrameTimes)
{
    for (int closed : {0, 1}) {
        SCOPED_TRACE(closed ? "closed entry" : "open entry");
        VC1StreamInfo s{};
        VC1StreamInfo source = Advanced(720, 576, [](VC1StreamInfo& v) { v.FRMRTQ_POSTPROC = 0; });
        source.entryPoint.CLOSED_ENTRY = closed;
        // The temporary vector lives until the end of the full expression, so its pointer is valid
        // during the call. The length passed repeats the sum used by WithStartCode.
        ASSERT_EQ(ParseVC1StreamInfo(WithStartCode(0x0F, SequenceBytes(source)).data(), 4 + int32_t(SequenceBytes(source).size()) + 48, s), 0);
        ASSERT_DOUBLE_EQ(s.frameDuration, 3600);
        std::vector<uint8_t> entry(16, 0);
        BitStream w(entry.data(), 0, 16);
        entry.resize(size_t(WriteVC1EntryPointHeader(w, source)));
        std::vector<uint8_t> unit = WithStartCode(0x0E, entry);
        // Goes into the same record as the sequence header. Without that header's form the entry
        // point would be refused.
        ASSERT_EQ(ParseVC1StreamInfo(unit.data(), int32_t(unit.size()), s), 0);
        ASSERT_TRUE(s.found & kVC1FoundEntryPoint);
        EXPECT_EQ(s.entryPoint.CLOSED_ENTRY, closed);
        const int D = 3600;
        struct Step {
            int type;
            double pts, key;
            int offset;
        };
        // Decode order I P B B P B B I B: the I after the B runs starts its GOP two frames early when open.
        const Step steps[] = {
            {kVC1PictureI, 0, 0, 0},
            {kVC1PictureP, 1.0 * D, 0, 1},
            {kVC1PictureB, 1.0 * D, 0, 1},
            {kVC1PictureB, 2.0 * D, 0, 2},
            {kVC1PictureP, 6.0 * D, 0, 6},
            {kVC1PictureB, 4.0 * D, 0, 4},
            {kVC1PictureB, 5.0 * D, 0, 5},
            {kVC1PictureI, 9.0 * D, closed ? 9.0 * D : 7.0 * D, closed ? 0 : 2},
            {kVC1PictureB, 7.0 * D, closed ? 9.0 * D : 7.0 * D, closed ? -2 : 0},
        };
        for (const Step& step : steps) {
            const std::vector<uint8_t> frame = Frame(step.type);
            ASSERT_EQ(ParseVC1StreamInfo(frame.data(), int32_t(frame.size()), s), 0);
            EXPECT_EQ(s.frame.advancedPictureType, step.type);
            // Skips the four start-code bytes, since the lookup expects the frame's data.
            EXPECT_EQ(GetVC1PictureType(frame.data() + 4, s), s.frame.advancedPictureType);
            EXPECT_DOUBLE_EQ(s.presentationTime, step.pts);
            EXPECT_DOUBLE_EQ(s.keyFrameTime, step.key);
            EXPECT_EQ(GetVC1FrameOffsetFromKeyFrame(s), step.offset);
        }
        EXPECT_EQ(s.longestBRun, 2);
        EXPECT_EQ(s.frameCount, 9);
    }
}

TEST(VC1StreamInfoTest, FrameHeaderFieldsAndPictureTypes)
{
    // Interlaced advanced: FCM codes, FPTYPE for field pictures, TFCNTR, TFF and RFF.
    VC1StreamInfo s = Advanced(1920, 1080, [](VC1StreamInfo& v) { v.INTERLACE = 1, v.TFCNTRFLAG = 1, v.PULLDOWN = 1; });
    s.found = kVC1FoundSequenceHeader;
    struct Case {
        uint32_t bits;
        int n;
        int fcm, type;
    };
    // The digit separator splits FCM from the picture type: 10'0 is frame interlace with P, and
    // 11'011 is field interlace with FPTYPE 3. The count n matters because leading zero bits are
    // part of the code.
    const Case cases[] = {
        {0b0'110, 4, 0, kVC1PictureI},   {0b10'0, 3, 1, kVC1PictureP},  {0b11'011, 5, 2, kVC1PictureP},
        {0b11'101, 5, 2, kVC1PictureB},  {0b11'001, 5, 2, kVC1PictureI}, {0b0'1111, 5, 0, kVC1PictureSkipped},
        {0b0'1110, 5, 0, kVC1PictureBI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        uint8_t bytes[8] = {};
        BitStream w(bytes, 0, sizeof bytes);
        w.WriteBits(uint32_t(c.n), c.bits);
        w.WriteBits(8, 0xA7);   // TFCNTR (not for skipped pictures)
        w.WriteBits(2, 2);      // TFF 1, RFF 0
        BitStream r(bytes, sizeof bytes);
        ASSERT_TRUE(ReadVC1FrameHeader(r, s));
        EXPECT_EQ(s.frame.FCM, c.fcm);
        EXPECT_EQ(s.frame.advancedPictureType, c.type);
        EXPECT_EQ(GetVC1PictureType(bytes, s), c.type);
        // A skipped picture has no TFCNTR, so its next bits are read as TFF and RFF, and the
        // values written above do not line up with the fields.
        if (c.type != kVC1PictureSkipped) {
            EXPECT_EQ(s.frame.TFCNTR, 0xA7);
            EXPECT_EQ(s.frame.TFF, 1);
            EXPECT_EQ(s.frame.RFF, 0);
        }
    }
    // Simple/main: MAXBFRAMES 0 needs one bit; otherwise 1 P, 01 I, 00 B; INTERPFRM and RANGEREDFRM first.
    VC1StreamInfo sm = SimpleMain(352, 288, [](VC1StreamInfo::SimpleMain& v) { v.MAXBFRAMES = 0; });
    const uint8_t oneBit[4] = {0b0010'0000, 0, 0, 0};   // FRMCNT 00, PTYPE 1: P
    BitStream r1(oneBit, 4);
    ASSERT_TRUE(ReadVC1FrameHeader(r1, sm));
    EXPECT_EQ(sm.frame.simplePictureType, kVC1PictureP);
    // Two bits of FRMCNT and one type bit: the reader must not take a second type bit when
    // MAXBFRAMES is 0.
    EXPECT_EQ(r1.GetBitOffset(), 3);
    EXPECT_EQ(GetVC1PictureType(oneBit, sm), kVC1PictureP);
    sm = SimpleMain(352, 288, [](VC1StreamInfo::SimpleMain& v) { v.MAXBFRAMES = 2, v.FINTERPFLAG = 1, v.RANGERED = 1; });
    // The separators mark INTERPFRM, FRMCNT, RANGEREDFRM and the type code, so 1'11'1'01 is an I.
    // Both the full reader and the short lookup must skip the same four bits before it.
    for (auto [byte, type] : {std::pair{uint8_t(0b1'11'1'01'00), kVC1PictureI}, {uint8_t(0b0'10'0'1'000), kVC1PictureP},
                              {uint8_t(0b0'00'0'00'00), kVC1PictureB}}) {
        const uint8_t frame[4] = {byte, 0, 0, 0};
        BitStream r(frame, 4);
        ASSERT_TRUE(ReadVC1FrameHeader(r, sm));
        EXPECT_EQ(sm.frame.simplePictureType, type);
        EXPECT_EQ(GetVC1PictureType(frame, sm), type);
    }
    // A zeroed record has form 0, so the frame layout is unknown: the reader fails and the lookup
    // returns -1.
    VC1StreamInfo none{};
    const uint8_t any[4] = {};
    BitStream r0(any, 4);
    EXPECT_FALSE(ReadVC1FrameHeader(r0, none));
    EXPECT_EQ(GetVC1PictureType(any, none), -1);
}

TEST(VC1StreamInfoTest, LookupsAndWalkResult)
{
    EXPECT_TRUE(IsVC1FourCC(Code("WVC1")));
    // Lower and mixed case must match as well, because the code is put in upper case before the
    // comparison.
    EXPECT_TRUE(IsVC1FourCC(Code("wmva")));
    EXPECT_TRUE(IsVC1FourCC(Code("Wmv3")));
    EXPECT_FALSE(IsVC1FourCC(Code("WMV2")));
    VC1StreamInfo s{};
    EXPECT_EQ(GetVC1PixelAspect(s), 1.0);
    const std::vector<uint8_t> noHeader = WithStartCode(0x0D, {0x12, 0x34});
    EXPECT_EQ(ParseVC1StreamInfo(noHeader.data(), int32_t(noHeader.size()), s), -208);
    EXPECT_EQ(s.found, 0u) << "frames before a sequence header are passed over";
    EXPECT_EQ(s.pixelAspect, 1.0);
    BitStream empty(noHeader.data(), int32_t(noHeader.size()));
    // Places the reader at the very end, where nothing is left to copy, so the parse fails before
    // any header is read.
    empty.SetBytePosition(int32_t(noHeader.size()));
    EXPECT_FALSE(ParseVC1SequenceHeader(empty, s));
}

}  // namespace
