/*
 * Checks the byte-level helpers that move H.264 NAL units between Annex B start codes and length
 * prefixes, and the small readers that work on such buffers. Expected outputs are mostly spelled
 * out byte by byte; one test instead compares the converter with a slow model of the same rules on
 * random input. The conversions report the bytes they produced, 0 when they can do nothing, and in
 * one case a negative count when a later unit is broken. Buffers are often reused from one check
 * to the next, so the order of the calls within a test matters.
 */
#include "parsers/h264/AVCFraming.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AVCFramingTest, AnnexBToLengthPrefixed)
{
    const Bytes in = {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0xBB};
    // A 3-byte start code becomes a 4-byte length, so output can outgrow input. Here 11 bytes give
    // 12, since only the first of the two start codes is short; the 0xEE fill makes a missing
    // write visible.
    Bytes out(in.size() + 2, 0xEE);
    ASSERT_EQ(ConvertAVCAnnexBToLengthPrefixed(in.data(), out.data(), int32_t(in.size())), 12);
    out.resize(12);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 2, 0x41, 0xBB}));
    const Bytes noStart = {0, 1, 0x65, 0xAA};
    EXPECT_EQ(ConvertAVCAnnexBToLengthPrefixed(noStart.data(), out.data(), 4), 0);
    // A start code with no unit behind it also counts as nothing to convert.
    const Bytes bare = {0, 0, 0, 1};
    EXPECT_EQ(ConvertAVCAnnexBToLengthPrefixed(bare.data(), out.data(), 4), 0);
    // The filtered form leaves out the SPS and keeps the slice.
    const Bytes mixed = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 1, 0x65, 0x88, 0x84};
    // The zero after 0x42 goes with the start code that follows it, and the whole SPS is left out
    // anyway, so 13 input bytes shrink to one 3-byte unit behind its length.
    Bytes filtered(mixed.size() + 2);
    const int32_t n = ConvertAVCAnnexBToFilteredLengthPrefixed(mixed.data(), filtered.data(), int32_t(mixed.size()));
    filtered.resize(size_t(n));
    EXPECT_EQ(filtered, (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
}

// The framing rules one byte at a time: each 00 00 01 after the leading start code (not the last
// byte) ends a unit before its zeros and before a third zero in front of them.
Bytes ReferenceLengthPrefixed(const Bytes& in)
{
    const int32_t size = int32_t(in.size());
    int32_t lead = 0;
    if (size >= 3 && in[0] == 0 && in[1] == 0 && in[2] == 1)
        lead = 3;
    else if (size >= 4 && in[0] == 0 && in[1] == 0 && in[2] == 0 && in[3] == 1)
        lead = 4;
    // A start code alone yields an empty result, which matches the 0 that the converter returns.
    if (lead == 0 || size <= lead)
        return {};
    Bytes out;
    // Writes one unit as a big-endian 32-bit length and its bytes; from equal to to gives a bare
    // zero length.
    auto unit = [&](int32_t from, int32_t to) {
        const uint32_t n = uint32_t(to - from);
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), in.begin() + from, in.begin() + to);
    };
    int32_t from = lead;
    // Starting at lead + 2 keeps the tested bytes behind the leading start code. Stopping before
    // the last byte leaves a final 00 00 01 inside the last unit: 00 00 01 65 00 00 01 gives one
    // unit of four bytes.
    for (int32_t j = lead + 2; j < size - 1;) {
        if (in[j] == 1 && in[j - 1] == 0 && in[j - 2] == 0) {
            unit(from, (j - lead >= 3 && in[j - 3] == 0) ? j - 3 : j - 2);
            from = j + 1;
            // The next 1 that can end a unit needs two fresh zeros, so it lies at least three
            // bytes on.
            j += 3;
        } else {
            j++;
        }
    }
    unit(from, size);
    return out;
}

// Random streams dense in zeros and ones, at every length around the block sizes, into an output of
// exactly the converted size: the units match the byte-at-a-time rules and nothing is written past them.
TEST(AVCFramingTest, AnnexBToLengthPrefixedMatchesTheRulesAndStaysInItsOutput)
{
    // A fixed seed makes a failing stream come back on the next run.
    std::mt19937 random(7);
    // Out of ten draws, zeroShare give 0 and one gives 1; the rest are random bytes. At 9 the
    // stream holds nothing but zeros and ones.
    for (const int zeroShare : {2, 5, 9}) {
        for (int32_t size = 0; size < 200; size++) {
            for (int round = 0; round < 4; round++) {
                Bytes in(static_cast<size_t>(size));
                for (uint8_t& b : in) {
                    const int r = int(random() % 10);
                    b = r < zeroShare ? 0 : r == zeroShare ? 1 : uint8_t(random());
                }
                // Round 0 plants 00 00 01 followed by 01, round 2 plants 00 00 00 01; rounds 1 and
                // 3 keep whatever start the generator gave, so inputs without a leading start code
                // are covered too.
                if (size >= 4 && round % 2 == 0)
                    in[0] = in[1] = 0, in[2] = uint8_t(round == 0 ? 1 : 0), in[3] = 1;
                const Bytes expected = ReferenceLengthPrefixed(in);
                // The 32 bytes behind the expected size are a guard area that must still read 0xEE
                // after the call.
                Bytes out(expected.size() + 32, 0xEE);
                const int32_t n = ConvertAVCAnnexBToLengthPrefixed(in.data(), out.data(), size);
                SCOPED_TRACE(testing::Message() << "size " << size << ", zeros " << zeroShare << ", round " << round);
                // This has to stop the test on a mismatch, because the ranges below are cut at n.
                ASSERT_EQ(n, int32_t(expected.size()));
                EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
                EXPECT_EQ(Bytes(out.begin() + n, out.end()), Bytes(32, 0xEE));
            }
        }
    }
}

TEST(AVCFramingTest, LengthPrefixedToAnnexB)
{
    Bytes one = {0, 0, 0, 2, 0x65, 0xAA};
    Bytes out(one.size());
    EXPECT_EQ(ConvertAVCLengthPrefixedToAnnexB(one.data(), out.data(), 6), 6);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x65, 0xAA}));
    // Start code and length are both four bytes here, so no byte moves and input and output may be
    // the same buffer.
    EXPECT_EQ(ConvertAVCLengthPrefixedToAnnexB(one.data(), one.data(), 6), 6) << "in place";
    EXPECT_EQ(one, (Bytes{0, 0, 0, 1, 0x65, 0xAA}));
    const Bytes zero = {0, 0, 0, 0, 0x65, 0xAA};
    EXPECT_EQ(ConvertAVCLengthPrefixedToAnnexB(zero.data(), out.data(), 6), 0);
    // The second unit claims 9 bytes and 1 is left. The result is minus the 6 bytes converted
    // before it, and those 6 stay valid in the output.
    Bytes two = {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 9, 0x41};
    Bytes out2(two.size());
    EXPECT_EQ(ConvertAVCLengthPrefixedToAnnexB(two.data(), out2.data(), int32_t(two.size())), -6);
    EXPECT_EQ(Bytes(out2.begin(), out2.begin() + 6), (Bytes{0, 0, 0, 1, 0x65, 0xAA}));
    // A length with its top bit set is refused at the first unit, so the count is 0.
    const Bytes top = {0x80, 0, 0, 2, 0x65, 0xAA};
    EXPECT_EQ(ConvertAVCLengthPrefixedToAnnexB(top.data(), out.data(), 6), 0);

    // Two-byte lengths grow to four-byte start codes, two bytes more per unit: 7 bytes become 11.
    const Bytes short2 = {0, 2, 0x65, 0xAA, 0, 1, 0x41};
    Bytes out3(16);
    ASSERT_EQ(ConvertAVCNALUnitsToAnnexB(short2.data(), out3.data(), int32_t(short2.size()), 2), 11);
    out3.resize(11);
    EXPECT_EQ(out3, (Bytes{0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41}));
    const Bytes oneByte = {2, 0x65, 0xAA};
    Bytes out4(8);
    EXPECT_EQ(ConvertAVCNALUnitsToAnnexB(oneByte.data(), out4.data(), 3, 1), 6);
    EXPECT_EQ(ConvertAVCNALUnitsToAnnexB(oneByte.data(), out4.data(), 3, 7), 0) << "7 counts as 4";
}

TEST(AVCFramingTest, StartCodesAndLengthsInPlace)
{
    // The sizes count the units without their start codes: 4 + 3 + 4 + 2 covers the 13 bytes.
    Bytes buffer = {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1, 0x41, 0xCC};
    const int32_t sizes[] = {3, 2};
    EXPECT_EQ(ReplaceAVCStartCodesWithLengths(buffer.data(), int32_t(buffer.size()), sizes, 2), 13);
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 3, 0x65, 0xAA, 0xBB, 0, 0, 0, 2, 0x41, 0xCC}));
    int32_t found[4] = {};
    int32_t count = 0;
    EXPECT_EQ(ReplaceAVCLengthsWithStartCodes(buffer.data(), int32_t(buffer.size()), found, &count), 13);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(found[0], 3);
    EXPECT_EQ(found[1], 2);
    EXPECT_EQ(buffer[3], 1);
    // The second unit would end at 7 + 4 + 9 = 20, past the 13 bytes, so the walk stops after the
    // first and reports 7.
    const int32_t tooLong[] = {3, 9};
    EXPECT_EQ(ReplaceAVCStartCodesWithLengths(buffer.data(), int32_t(buffer.size()), tooLong, 2), 7);
    EXPECT_EQ(ReplaceAVCStartCodesWithLengths(buffer.data(), int32_t(buffer.size()), tooLong, 0), 0);
}

TEST(AVCFramingTest, FilterKeepsTheKeepSet)
{
    const Bytes in = {
        0, 0, 0, 2, 0x67, 0x42,         // SPS: dropped
        0, 0, 0, 2, 0x68, 0xCE,         // PPS: kept
        0, 0, 0, 3, 0x06, 0x03, 0x01,   // SEI led by filler payload: dropped
        0, 0, 0, 3, 0x06, 0x01, 0x02,   // picture-timing SEI: kept
        0, 0, 0, 2, 0x0C, 0xFF,         // filler data: dropped
        0, 0, 0, 2, 0x65, 0x88,         // IDR slice: kept
    };
    // Filtering can drop units but adds nothing, so the input size is enough room.
    Bytes out(in.size());
    const int32_t n = FilterAVCLengthPrefixedNALUnits(in.data(), out.data(), int32_t(in.size()));
    out.resize(size_t(n));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 3, 0x06, 0x01, 0x02, 0, 0, 0, 2, 0x65, 0x88}));
    // An SEI whose payload-type byte lies beyond the input is dropped.
    const Bytes cut = {0, 0, 0, 1, 0x06};
    Bytes out2(5);
    EXPECT_EQ(FilterAVCLengthPrefixedNALUnits(cut.data(), out2.data(), 5), 0);
}

TEST(AVCFramingTest, PeekSliceTypeAndStructure)
{
    // The bits are 1 for first_mb 0, then 0001000 for code 7, which is reported as type 7 - 5 = 2.
    // The -5 start values show that both outputs get written.
    uint8_t bytes[32] = {0x88, 0x80};
    int32_t first = -5, structure = -5;
    AVCSliceParsingParameters none{0, 1, 0};
    EXPECT_EQ(PeekAVCSliceType(bytes, &none, &first, &structure), 2);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(structure, 0);
    // first_mb 0, P (1), pps 0, frame_num 0000, field_pic_flag, bottom_field_flag.
    AVCSliceParsingParameters fields{4, 0, 0};
    // 0xE1 ends in a set field_pic_flag, and the top bit of the next byte picks structure 1 or 2.
    // 0xE0 has the flag clear and gives 3, a frame.
    for (auto [byte0, byte1, expected] : {std::tuple{0xE1, 0x00, 1}, std::tuple{0xE1, 0x80, 2}, std::tuple{0xE0, 0x00, 3}}) {
        uint8_t slice[32] = {uint8_t(byte0), uint8_t(byte1)};
        EXPECT_EQ(PeekAVCSliceType(slice, &fields, &first, &structure), 0 + 0);
        EXPECT_EQ(structure, expected);
    }
    uint8_t slice[32] = {0xE0};
    AVCSliceParsingParameters progressive{4, 1, 0};
    EXPECT_EQ(PeekAVCSliceType(slice, &progressive, &first, &structure), 0);
    EXPECT_EQ(structure, 3);
    // Without a 1 bit no Exp-Golomb code ends, so even first_mb cannot be read and is set to -1.
    uint8_t zero[32] = {};
    EXPECT_EQ(PeekAVCSliceType(zero, &progressive, &first, &structure), -1);
    EXPECT_EQ(first, -1);
    uint8_t noType[32] = {0x80, 0, 0, 0};   // first_mb only, no 1 bit left in the word
    EXPECT_EQ(PeekAVCSliceType(noType, &progressive, &first, &structure), -1);
}

TEST(AVCFramingTest, EncoderInfoSEI)
{
    // Type 5 with a 40-byte payload: 16 UUID bytes, 23 of text and one zero of padding. The
    // reported length is 40 - 16 = 24, padding included.
    Bytes sei = {0x06, 0x05, 40};
    for (int i = 0; i < 16; i++)
        sei.push_back(uint8_t(i));   // the UUID is not compared
    const char* text = "x264 - core 164 options";
    for (const char* p = text; *p; p++)
        sei.push_back(uint8_t(*p));
    while (sei.size() < 3 + 40)
        sei.push_back(0);
    sei.push_back(0x80);
    // A delimiter unit in front makes the search step over a unit by its length.
    Bytes stream = {0, 0, 0, 2, 0x09, 0xF0};
    stream.push_back(0);
    stream.push_back(0);
    stream.push_back(uint8_t(sei.size() >> 8));
    stream.push_back(uint8_t(sei.size()));
    stream.insert(stream.end(), sei.begin(), sei.end());
    int32_t length = 0;
    const uint8_t* found = FindAVCEncoderInfoSEI(stream.data(), int32_t(stream.size()), 4, &length);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found), 4), "x264");
    EXPECT_EQ(length, 24);
    // Skips the 6 delimiter bytes, the 4-byte length, the 3 SEI header bytes and the UUID, and so
    // hits the first letter of the text.
    stream[6 + 4 + 19] = 'y';
    EXPECT_EQ(FindAVCEncoderInfoSEI(stream.data(), int32_t(stream.size()), 4, &length), nullptr);
}

TEST(AVCFramingTest, WrappedDifferenceAndScrambling)
{
    int64_t v = 300;
    EXPECT_EQ(NearestWrappedDifference(&v, 256), 44);
    EXPECT_EQ(v, 44);
    v = -200;
    EXPECT_EQ(NearestWrappedDifference(&v, 256), 56);
    // Exactly half the modulus keeps its positive sign.
    v = 128;
    EXPECT_EQ(NearestWrappedDifference(&v, 256), 128);

    Bytes buffer = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB};
    const Bytes original = buffer;
    EXPECT_TRUE(UnscrambleAVCBuffer(buffer.data(), int32_t(buffer.size())));
    EXPECT_EQ(buffer, original) << "already plain";
    ASSERT_TRUE(ScrambleAVCBuffer(buffer.data(), int32_t(buffer.size())));
    EXPECT_NE(buffer, original);
    EXPECT_EQ(ReadScrambledAVCLength(buffer.data()), buffer.size());
    Bytes longer = buffer;
    longer.push_back(0x55);   // a size one more than the length is accepted
    EXPECT_TRUE(UnscrambleAVCBuffer(longer.data(), int32_t(longer.size())));
    EXPECT_EQ(Bytes(longer.begin(), longer.end() - 1), original);
    // The buffer is still scrambled here, because the check above worked on a copy.
    EXPECT_TRUE(UnscrambleAVCBuffer(buffer.data(), int32_t(buffer.size())));
    EXPECT_EQ(buffer, original);
    Bytes scrambled = original;
    ASSERT_TRUE(ScrambleAVCBuffer(scrambled.data(), int32_t(scrambled.size())));
    // The size passed is 19 - 3 = 16, less than the stored length, and is refused. The last check
    // below needs the buffer still scrambled after this.
    EXPECT_FALSE(UnscrambleAVCBuffer(scrambled.data(), int32_t(scrambled.size()) + 5 - 5 - 3));
    EXPECT_FALSE(UnscrambleAVCBuffer(nullptr, 10));
    EXPECT_FALSE(ScrambleAVCBuffer(scrambled.data(), int32_t(scrambled.size()))) << "not plain";
}

}  // namespace
