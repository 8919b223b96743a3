/*
 * Checks the MPEG video header readers against independent descriptions of the same streams. For
 * MPEG-2, ffmpeg's header trace is parsed into a list, the file is scanned for start codes and
 * read into a second list, and the two are compared entry by entry. MPEG-1 streams are checked
 * against ffprobe. Hand-built bytes cover what an encoder would not produce: out-of-range sequence
 * headers and private fields.
 */
#include "parsers/mpegps/MPEGVideoHeaders.h"

#include "FfmpegFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using mpegpstest::Bytes;

// The headers ffmpeg's trace_headers filter prints for a stream, in stream order (the copy of the first
// sequence header that it prints as extradata left out).
struct TracedHeader {
    // The heading as ffmpeg prints it; ReadHeaders must produce the same words, since the test
    // compares them before any field.
    std::string kind;
    std::map<std::string, int64_t> fields;
};

std::vector<TracedHeader> TraceHeaders(const std::string& path)
{
    std::istringstream lines(
        mpegpstest::Run("ffmpeg -hide_banner -nostats -i '" + path + "' -c copy -bsf:v trace_headers -f null - 2>&1"));
    std::vector<TracedHeader> headers;
    // Two separate filters: the first drops the extradata section up to the next packet line, the
    // second drops fields that belong to slices.
    bool inExtradata = false, skipping = false;
    for (std::string line; std::getline(lines, line);) {
        const size_t tag = line.find("[trace_headers @");
        if (tag == std::string::npos)
            continue;
        // Skips the closing bracket of the tag and the space behind it.
        const std::string text = line.substr(line.find(']', tag) + 2);
        if (text == "Extradata") {
            inExtradata = true;
            continue;
        }
        if (text.rfind("Packet:", 0) == 0) {
            inExtradata = false;
            continue;
        }
        if (inExtradata)
            continue;
        // A line without an equals sign is a heading and starts a new header. Slice headings start
        // none, so their fields must be skipped or they would overwrite those of the header
        // before. "Extension Data" starts none either, as the heading that names the extension
        // comes later.
        const size_t eq = text.find(" = ");
        if (eq == std::string::npos) {
            skipping = text == "Slice Header";
            if (text != "Extension Data" && text != "Slice Header")
                headers.push_back({text, {}});
            continue;
        }
        std::istringstream fields(text);
        std::string position, name;
        // A field line begins with its bit position, then the name; the value is taken from behind
        // the equals sign.
        fields >> position >> name;
        if (!headers.empty() && !skipping)
            headers.back().fields[name] = std::stoll(text.substr(eq + 3));
    }
    return headers;
}

// Reads every header of an elementary stream in order with its own record, as the traced kinds.
std::vector<std::pair<std::string, MPEGVideoInfo>> ReadHeaders(const Bytes& s)
{
    std::vector<std::pair<std::string, MPEGVideoInfo>> out;
    // Moves one byte at a time and looks for 00 00 01 plus a code byte. The bound keeps the code
    // byte inside the buffer, and start codes not handled below, such as slices, add nothing to
    // the list.
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
            continue;
        const uint8_t code = s[i + 3];
        // The readers start behind the four-byte start code and may read up to the end of the
        // file.
        BitStream stream(s.data() + i + 4, int32_t(s.size() - i - 4));
        MPEGVideoInfo info;
        if (code == 0xB3) {
            ReadVideoSequenceHeader(stream, &info);
            out.push_back({"Sequence Header", info});
        } else if (code == 0xB5) {
            // Peeking leaves the position alone, because the extension reader has to read the same
            // four id bits itself.
            const uint32_t id = stream.PeekBits(4);
            ReadVideoExtension(stream, &info);
            out.push_back({id == 1 ? "Sequence Extension" : id == 2 ? "Sequence Display Extension"
                           : id == 8 ? "Picture Coding Extension" : "other extension", info});
        } else if (code == 0xB8) {
            ReadGOPHeader(stream, &info);
            out.push_back({"Group of Pictures Header", info});
        } else if (code == 0x00) {
            ReadPictureHeader(stream, &info);
            out.push_back({"Picture Header", info});
        }
    }
    return out;
}

void Compare(const TracedHeader& t, const MPEGVideoInfo& info)
{
    // A field missing from the trace becomes -12345, so it fails the comparison instead of passing
    // as a plausible 0.
    auto f = [&](const char* name) { return t.fields.count(name) ? t.fields.at(name) : -12345; };
    if (t.kind == "Sequence Header") {
        EXPECT_EQ(info.width, f("horizontal_size_value"));
        EXPECT_EQ(info.height, f("vertical_size_value"));
        EXPECT_EQ(info.aspectRatioCode, f("aspect_ratio_information"));
        EXPECT_EQ(info.frameRateCode, f("frame_rate_code"));
        // The header stores the rate in units of 400 bit/s, while the record holds bit/s.
        EXPECT_EQ(info.bitRate, f("bit_rate_value") * 400);
        EXPECT_EQ(info.vbvBufferSize, f("vbv_buffer_size_value"));
        EXPECT_EQ(info.constrainedParameters, f("constrained_parameters_flag"));
    } else if (t.kind == "Sequence Extension") {
        EXPECT_EQ(info.progressiveSequence, f("progressive_sequence"));
    } else if (t.kind == "Sequence Display Extension") {
        EXPECT_EQ(info.displayWidth, f("display_horizontal_size"));
        EXPECT_EQ(info.displayHeight, f("display_vertical_size"));
    } else if (t.kind == "Group of Pictures Header") {
        // time_code: drop frame, hours (5), minutes (6), marker, seconds (6), pictures (6).
        const int64_t tc = f("time_code");
        // The code is 25 bits wide with the marker at bit 12. For picture 12 of the first second
        // it is 4096 + 12 = 4108: shifting by 6 gives 64, whose low six bits are 0 seconds, and
        // the lowest six bits of the code are 12.
        EXPECT_EQ(info.dropFrame, (tc >> 24) & 1);
        EXPECT_EQ(info.gopHours, (tc >> 19) & 31);
        EXPECT_EQ(info.gopMinutes, (tc >> 13) & 63);
        EXPECT_EQ(info.gopSeconds, (tc >> 6) & 63);
        EXPECT_EQ(info.gopPictures, tc & 63);
        EXPECT_EQ(info.closedGOP, f("closed_gop"));
        EXPECT_EQ(info.brokenLink, f("broken_link"));
    } else if (t.kind == "Picture Header") {
        EXPECT_EQ(info.temporalReference, f("temporal_reference"));
        EXPECT_EQ(info.pictureCodingType, f("picture_coding_type"));
    } else if (t.kind == "Picture Coding Extension") {
        EXPECT_EQ(info.pictureStructure, f("picture_structure"));
        EXPECT_EQ(info.topFieldFirst, f("top_field_first"));
        EXPECT_EQ(info.repeatFirstField, f("repeat_first_field"));
        EXPECT_EQ(info.progressiveFrame, f("progressive_frame"));
    }
}

TEST(MPEGVideoHeadersTest, Mpeg2StreamsAgreeWithTraceHeaders)
{
    NEED_FFMPEG();
    const std::string src = "-f lavfi -i testsrc=size=352x288:rate=25:duration=1 -c:v mpeg2video -g 12 -bf 2 ";
    struct Case {
        const char* name;
        std::string args;
        int32_t progressiveSequence, topFieldFirst, aspect;
    };
    // The numbers are the expected progressive flag, top-field-first flag and aspect code, where 1
    // means square samples and 3 means 16:9. The last case forces a display extension so that its
    // sizes can be checked.
    const Case cases[] = {
        {"progressive.m2v", src + "-f mpeg2video", 1, 0, 1},
        {"interlaced.m2v", src + "-flags +ilme+ildct -top 1 -f mpeg2video", 0, 1, 1},
        {"wide.m2v", src + "-aspect 16:9 -f mpeg2video", 1, 0, 3},
        {"ntsc.m2v", "-f lavfi -i testsrc=size=720x480:rate=30000/1001:duration=1 -c:v mpeg2video "
                     "-seq_disp_ext always -f mpeg2video", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mpegpstest::Make(c.name, c.args);
        ASSERT_FALSE(path.empty());
        const auto traced = TraceHeaders(path);
        const auto ours = ReadHeaders(mpegpstest::ReadFile(path));
        // A trace that could not be parsed would give a short or empty list; this stops the test
        // before it compares next to nothing.
        ASSERT_GT(traced.size(), 20u);
        // Entries are paired by index, so one header missed or invented by either side would
        // misalign everything behind it.
        ASSERT_EQ(ours.size(), traced.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE(testing::Message() << i << " " << traced[i].kind);
            // Must stop on a mismatch, because Compare chooses the fields by the traced kind.
            ASSERT_EQ(ours[i].first, traced[i].kind);
            Compare(traced[i], ours[i].second);
        }
        // The first headers as the stream describes itself (square samples but for the 16:9 one).
        const MPEGVideoInfo& sequence = ours[0].second;
        EXPECT_EQ(sequence.aspectRatioCode, c.aspect);
        // In MPEG-2 the sequence extension directly follows the sequence header, so it is the
        // second entry.
        EXPECT_EQ(ours[1].second.progressiveSequence, c.progressiveSequence);
        for (const auto& [kind, info] : ours)
            if (kind == "Picture Coding Extension") {
                EXPECT_EQ(info.topFieldFirst, c.topFieldFirst);
            }
        if (std::string(c.name) == "ntsc.m2v") {
            auto display = std::find_if(ours.begin(), ours.end(),
                                        [](const auto& h) { return h.first == "Sequence Display Extension"; });
            ASSERT_NE(display, ours.end());
            EXPECT_EQ(display->second.displayWidth, 720);
            EXPECT_EQ(display->second.displayHeight, 480);
            EXPECT_EQ(sequence.frameRateCode, 4);
            // The period counts 27 MHz ticks and the duration 90 kHz ticks. At 30000/1001 frames
            // per second that is 27000000 * 1001 / 30000 = 900900 and 90000 * 1001 / 30000 = 3003;
            // at 25 frames per second it is 1080000 and 3600.
            EXPECT_EQ(sequence.framePeriod, 900900);
            EXPECT_EQ(sequence.frameDuration, 3003);
        } else {
            EXPECT_EQ(sequence.framePeriod, 1080000);
            EXPECT_EQ(sequence.frameDuration, 3600);
        }
    }
}

TEST(MPEGVideoHeadersTest, Mpeg1StreamsAgreeWithFfprobe)
{
    NEED_FFMPEG();
    struct Case {
        const char* name;
        std::string args;
        const char* rate;
        int32_t rateCode;
    };
    // Frame rate code 3 stands for 25 frames per second and 4 for 30000/1001.
    const Case cases[] = {
        {"a.m1v", "-f lavfi -i testsrc=size=352x288:rate=25:duration=1 -c:v mpeg1video -f mpeg1video", "25/1", 3},
        {"b.m1v", "-f lavfi -i testsrc=size=320x240:rate=30000/1001:duration=1 -c:v mpeg1video -f mpeg1video",
         "30000/1001", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mpegpstest::Make(c.name, c.args);
        ASSERT_FALSE(path.empty());
        auto probe = mpegpstest::ProbeStream(path, "v");
        const Bytes s = mpegpstest::ReadFile(path);
        ASSERT_TRUE(HasVideoSequenceHeader(s.data(), int32_t(s.size())));
        MPEGVideoInfo info;
        // Steps over the start code, which HasVideoSequenceHeader has just confirmed at the
        // beginning of the file.
        BitStream stream(s.data() + 4, int32_t(s.size()) - 4);
        ReadVideoSequenceHeader(stream, &info);
        // ffprobe answers in text, so the numbers are converted to strings. A key it did not print
        // reads as empty and fails here.
        EXPECT_EQ(std::to_string(info.width), probe["width"]);
        EXPECT_EQ(std::to_string(info.height), probe["height"]);
        // Checks the stream rather than the reader: the expected rate code only holds if ffmpeg
        // really made this frame rate.
        EXPECT_EQ(probe["r_frame_rate"], c.rate);
        EXPECT_EQ(info.frameRateCode, c.rateCode);
        EXPECT_EQ(info.aspectRatioCode, 1);   // square pixels
        EXPECT_EQ(probe["sample_aspect_ratio"], "1:1");
    }
}

// A sequence header with chosen sizes and codes (after the start code).
Bytes SequenceHeader(int width, int height, int aspect, int rate)
{
    // Twelve bits each for width and height, then four each for aspect and rate. For 720, 576, 2
    // and 3 the word is 0x2D024023.
    const uint32_t a = uint32_t(width) << 20 | uint32_t(height) << 8 | uint32_t(aspect) << 4 | uint32_t(rate);
    // bit rate value 1000, marker, VBV 20, constrained 1, two more bits.
    const uint32_t b = 1000u << 14 | 1u << 13 | 20u << 3 | 1u << 2;
    return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 24), uint8_t(b >> 16),
            uint8_t(b >> 8), uint8_t(b)};
}

TEST(MPEGVideoHeadersTest, InsaneSequenceHeadersChangeNothing)
{
    struct Case {
        const char* name;
        int w, h, aspect, rate;
        bool stored;
    };
    // The cases sit on both sides of the accepted limits: a size of 16 is stored and 15 refused,
    // rate code 8 is stored while 0 and 9 are refused, and aspect code 14 is stored while 0 and 15
    // are refused.
    const Case cases[] = {{"sane", 720, 576, 2, 3, true},     {"height 15", 720, 15, 2, 3, false},
                          {"width 15", 15, 576, 2, 3, false}, {"rate code 9", 720, 576, 2, 9, false},
                          {"rate code 0", 720, 576, 2, 0, false}, {"aspect 0", 720, 576, 0, 3, false},
                          {"aspect 15", 720, 576, 15, 3, false}, {"height 16", 720, 16, 14, 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes h = SequenceHeader(c.w, c.h, c.aspect, c.rate);
        BitStream stream(h.data(), int32_t(h.size()));
        MPEGVideoInfo info;
        // Preset so that a refused header can be shown to leave the record as it was.
        info.width = -7;
        info.bitRate = -7;
        ReadVideoSequenceHeader(stream, &info);
        // The eight bytes are consumed whether or not the header is accepted, so the caller's
        // position does not depend on the outcome.
        EXPECT_EQ(stream.GetBytePosition(), 8);
        if (!c.stored) {
            EXPECT_EQ(info.width, -7);
            EXPECT_EQ(info.bitRate, -7);
            continue;
        }
        EXPECT_EQ(info.width, c.w);
        EXPECT_EQ(info.height, c.h);
        EXPECT_EQ(info.bitRate, 400000);
        EXPECT_EQ(info.vbvBufferSize, 20);
        EXPECT_EQ(info.constrainedParameters, 1);
    }
}

TEST(MPEGVideoHeadersTest, PrivateFields)
{
    // Tag 1 (flag set, one more byte), an unknown tag of 4 bytes, tag 2 with a time stamp, then tag 0.
    const uint64_t t = 0x123456789ull & ((1ull << 33) - 1);
    // 5 bits, 3 bits of t, marker, 15 bits, marker, 15 bits = 40 bits.
    const uint64_t bits = uint64_t(0x1F) << 35 | ((t >> 30) & 7) << 32 | 1ull << 31 | ((t >> 15) & 0x7FFF) << 16 |
                          1ull << 15 | (t & 0x7FFF);
    // The length byte counts the tag and itself: the unknown tag 9 with length 4 has two data
    // bytes, which must be skipped to reach tag 2. That one has length 7 and so five bytes of time
    // stamp, appended next.
    Bytes b = {1, 4, 0x80, 0xEE, 9, 4, 0xAA, 0xBB, 2, 7};
    // Writes the 40 bits with the highest byte first, as the bit reader expects them.
    for (int i = 4; i >= 0; --i)
        b.push_back(uint8_t(bits >> (8 * i)));
    b.insert(b.end(), {0, 0, 0xCC});
    BitStream stream(b.data(), int32_t(b.size()));
    MPEGVideoInfo info;
    ReadMPEGPrivateFields(stream, &info);
    EXPECT_EQ(info.privateFlag, 1);
    EXPECT_EQ(info.privateTimestamp, int64_t(t));
    // Lengths 4 + 4 + 7 and the closing two bytes make 17, so the 0xCC behind them stays unread.
    EXPECT_EQ(stream.GetBytePosition(), 17);   // after the terminating tag and its length byte

    // The flag comes from the top bit of the data byte, clear here. The next entry has length 1,
    // less than its own two bytes, so the walk stops after reading them at 3 + 2 = 5.
    Bytes clear = {1, 3, 0x00, 5, 1, 0xDD};
    BitStream s2(clear.data(), int32_t(clear.size()));
    MPEGVideoInfo none;
    ReadMPEGPrivateFields(s2, &none);
    EXPECT_EQ(none.privateFlag, 0);
    EXPECT_EQ(s2.GetBytePosition(), 5);   // length 1 ends the walk
}

}  // namespace
