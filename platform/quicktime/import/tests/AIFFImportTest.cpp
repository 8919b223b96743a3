// The AIFF, AIFC and WAVE importer: the virtual AIFC layout the AC-3 and DTS handlers serve (byte for
// byte), files ffmpeg writes against ffprobe, and headers that lie about their data.

#include "ImportTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace importtest;

namespace {

class AIFFImportTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests, since every one of them opens movies and needs the
    // toolbox started.
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

// The 98-byte header of a virtual AIFC file: stereo little-endian 32-bit float at 48 kHz.
std::vector<UInt8> VirtualAIFC(UInt32 frames, const std::vector<UInt8>& samples)
{
    // Two channels of 4 bytes make 8 bytes a frame. The caller must pass exactly this many sample
    // bytes, or the sizes written below will not fit the data.
    const UInt32 d = frames * 8;
    std::vector<UInt8> f;
    PutTag(f, "FORM");                     // 0
    // The FORM size leaves out its own tag and size field: 98 header bytes less 8, plus the
    // samples.
    AppendBE32(f, d + 90);                 // 4: D + 90
    PutTag(f, "AIFC");                     // 8
    PutTag(f, "COMM");                     // 12
    // 2 + 4 + 2 + 10 for the fixed fields, then 4 for the compression type and 2 for the empty
    // name with its pad.
    AppendBE32(f, 24);                     // 16: COMM body
    AppendBE16(f, 2);                      // 20: channels
    AppendBE32(f, d / 8);                  // 22: sample frames
    AppendBE16(f, 32);                     // 26: bits
    // The exponent 400E is 16383 + 15 and the mantissa begins with BB80, which is 48000, so the
    // value is exactly 48000.
    const UInt8 rate48000[10] = {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), rate48000, rate48000 + 10);   // 28: 80-bit rate
    PutTag(f, "fl32");                     // 38: compression type
    f.push_back(0);                        // 42: empty compression name
    f.push_back(0);                        // 43: pad
    PutTag(f, "wave");                     // 44
    // The three atoms inside take 12 + 10 + 8 bytes, each size counting its own 8-byte head. The 1
    // in 'enda' marks the samples as little-endian.
    AppendBE32(f, 30);                     // 48: wave body
    AppendBE32(f, 12), PutTag(f, "frma"), PutTag(f, "fl32");   // 52
    AppendBE32(f, 10), PutTag(f, "enda"), AppendBE16(f, 1);    // 64
    AppendBE32(f, 8), AppendBE32(f, 0);                        // 74: terminator
    PutTag(f, "SSND");                     // 82
    AppendBE32(f, d + 8);                  // 86
    AppendBE32(f, 0), AppendBE32(f, 0);    // 90: offset, block size
    // Guards the offsets noted above, which the refusal test also relies on when it overwrites
    // bytes 38 and 60.
    EXPECT_EQ(f.size(), 98u);
    f.insert(f.end(), samples.begin(), samples.end());
    return f;
}

TEST_F(AIFFImportTest, VirtualAIFCOpensWithLittleEndianFloatSamplesInPlace)
{
    // The 123 frames past the full second leave enough for a read of up to 100 at time 48000, near
    // the end of the media.
    const UInt32 frames = 48000 + 123;
    std::vector<UInt8> samples;
    for (UInt32 i = 0; i < frames; ++i) {
        // The right channel is the left negated, so swapped channels would show, and the period of
        // 97 makes most shifts by whole frames visible too.
        const float l = float(i % 97) / 97.0f, r = -l;
        UInt32 bl, br;
        std::memcpy(&bl, &l, 4), std::memcpy(&br, &r, 4);
        AppendLE32(samples, bl), AppendLE32(samples, br);
    }
    const std::vector<UInt8> file = VirtualAIFC(frames, samples);
    Movie movie = nullptr;
    ASSERT_EQ(OpenMovie(HandleRef(file, "audio.aif", FourCC("AIFC")), FourCC("hndl"), &movie), noErr);
    Media media = FirstMedia(movie, FourCC("soun"));
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(GetMediaTimeScale(media), 48000);
    EXPECT_EQ(GetMediaDuration(media), TimeValue(frames));
    EXPECT_EQ(GetMediaSampleCount(media), SInt32(frames));
    const std::vector<UInt8> d = Description(media);
    ASSERT_GE(d.size(), sizeof(SoundDescriptionV1));
    SoundDescriptionV1 v{};
    std::memcpy(&v, d.data(), sizeof(v));
    EXPECT_EQ(v.desc.dataFormat, FourCC("fl32"));
    EXPECT_EQ(v.desc.version, 1);
    EXPECT_EQ(v.desc.numChannels, 2);
    EXPECT_EQ(v.desc.sampleSize, 32);
    // 48000 << 16 is above the largest signed 32-bit value, so the shift has to be done unsigned.
    EXPECT_EQ(v.desc.sampleRate, UnsignedFixed(48000u << 16));
    EXPECT_EQ(v.bytesPerFrame, 8u);
    // The 'wave' extension says the samples are little-endian.
    const UInt8 wave[] = {0, 0, 0, 38, 'w', 'a', 'v', 'e', 0, 0, 0, 12, 'f', 'r', 'm', 'a', 'f', 'l', '3', '2',
                          0, 0, 0, 10, 'e', 'n', 'd', 'a', 0, 1, 0, 0, 0, 8, 0, 0, 0, 0};
    ASSERT_EQ(d.size(), sizeof(SoundDescriptionV1) + sizeof(wave));
    EXPECT_EQ(std::memcmp(d.data() + sizeof(SoundDescriptionV1), wave, sizeof(wave)), 0);
    // Samples come back as written, from the source's own bytes after the header.
    std::vector<UInt8> got(100 * 8);
    ByteCount size = 0;
    ItemCount count = 0;
    for (const TimeValue64 at : {TimeValue64(0), TimeValue64(48000)}) {
        ASSERT_EQ(GetMediaSample2(media, got.data(), got.size(), &size, at, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, 100, &count, nullptr),
                  noErr);
        // A read may return fewer than the 100 frames asked for, so the size is checked against
        // the count that came back, not against the buffer.
        ASSERT_EQ(size, count * 8);
        EXPECT_EQ(std::memcmp(got.data(), samples.data() + at * 8, size), 0);
    }
    Handle ref = nullptr;
    OSType refType = 0;
    ASSERT_EQ(GetMediaDataRef(media, 1, &ref, &refType, nullptr), noErr);
    // The media still refers to the inline handle, so the samples are described where they lie and
    // not copied to a new place.
    EXPECT_EQ(refType, FourCC("hndl"));
    DisposeHandle(ref);
    DisposeMovie(movie);
}

TEST_F(AIFFImportTest, HeadersThatDoNotFitTheDataAreRefused)
{
    struct Case {
        const char* name;
        std::vector<UInt8> bytes;
        OSErr expected;
    };
    const std::vector<UInt8> good = SmallAIFF(1000);
    // Overwrites bytes in a copy without changing its length, so at plus the size of with must
    // stay inside the file.
    auto broken = [&](size_t at, std::vector<UInt8> with) {
        std::vector<UInt8> b = good;
        std::memcpy(&b[at], with.data(), with.size());
        return b;
    };
    // The SSND offset field sits at 46, so its chunk begins at 38 and 40 bytes end in the middle
    // of its tag; the COMM chunk is still whole.
    std::vector<UInt8> truncated(good.begin(), good.begin() + 40);
    // The unchanged file comes first and must open, which ties each refusal below to the one thing
    // its case alters.
    const Case cases[] = {
        {"good", good, noErr},
        {"more frames than data", SmallAIFF(1000, 2, 1001), -208},
        {"COMM length past the end", broken(16, {0x7F, 0, 0, 0}), -208},
        {"COMM too short", broken(16, {0, 0, 0, 4}), -208},
        {"SSND offset past its chunk", broken(46, {0x00, 0x10, 0, 0}), -208},
        {"no sample data", truncated, -208},
        {"zero channels", broken(20, {0, 0}), -208},
        {"zero rate", broken(28, {0, 0}), -208},
        {"unknown compression in AIFC", [&] {
             std::vector<UInt8> b = VirtualAIFC(10, std::vector<UInt8>(80, 0));
             // The type stands both in COMM at 38 and in 'frma' at 60; changing the two together
             // keeps them in agreement, so the unknown type is the sole reason to refuse. The 80
             // bytes match 10 frames of 8.
             std::memcpy(&b[38], "ulaw", 4), std::memcpy(&b[60], "ulaw", 4);
             return b;
         }(), -208},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Movie movie = nullptr;
        EXPECT_EQ(OpenMovie(HandleRef(c.bytes, "x.aif"), FourCC("hndl"), &movie), c.expected);
        if (movie)
            DisposeMovie(movie);
    }
}

// ffmpeg-made files opened through 'alis': ffprobe's rate, channels and sample count, and the first
// samples equal to the file's bytes where the data begin.
TEST_F(AIFFImportTest, FilesFromFFmpegMatchFFprobe)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    struct Fixture {
        const char* file;
        const char* args;
        OSType format;
    };
    // The third column is the sample format expected in the description, whatever the container
    // calls it: 16-bit little-endian WAVE data, for one, must come out as 'sowt'.
    const Fixture fixtures[] = {
        {"imp_s16be.aiff", "-c:a pcm_s16be", FourCC("twos")},
        {"imp_s24be.aiff", "-c:a pcm_s24be", FourCC("in24")},
        {"imp_sowt.aifc", "-c:a pcm_s16le -f aiff", FourCC("sowt")},
        {"imp_in24.aifc", "-c:a pcm_s24be -tag:a in24 -f aiff", FourCC("in24")},
        {"imp_twos.aifc", "-c:a pcm_s16be -tag:a twos -f aiff", FourCC("twos")},
        {"imp_s16le.wav", "-c:a pcm_s16le", FourCC("sowt")},
        {"imp_f32le.wav", "-c:a pcm_f32le", FourCC("fl32")},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file);
        const std::string path = FixtureFolder() + "/" + f.file;
        // 1.3 seconds at 22050 Hz are 28665 frames, not a whole number of seconds. Three channels
        // give frames of 6, 9 or 12 bytes, so code that assumes mono or stereo fails here.
        ASSERT_TRUE(MakeFixture(path, std::string("-f lavfi -i sine=frequency=300:sample_rate=22050:duration=1.3 "
                                                  "-ac 3 ") + f.args));
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, {}, &probe));
        const TJsonValue& stream = probe["streams"].items.at(0);
        Movie movie = nullptr;
        ASSERT_EQ(OpenMovie(AliasRef(path), FourCC("alis"), &movie), noErr);
        Media media = FirstMedia(movie, FourCC("soun"));
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(GetMediaTimeScale(media), stream["sample_rate"].Int());
        EXPECT_EQ(GetMediaDuration(media), stream["duration_ts"].Int());
        const std::vector<UInt8> d = Description(media);
        SoundDescription sd{};
        std::memcpy(&sd, d.data(), sizeof(sd));
        EXPECT_EQ(sd.numChannels, stream["channels"].Int());
        EXPECT_EQ(sd.dataFormat, f.format);
        // The first packet's bytes in the file are the first samples of the media.
        const TJsonValue& packet = probe["packets"].items.at(0);
        const long long pos = packet["pos"].Int(), bytes = packet["size"].Int();
        // The buffer holds just the first packet, so it is what limits the read below, where a
        // million samples are asked for.
        std::vector<UInt8> got(static_cast<size_t>(bytes));
        ByteCount size = 0;
        ItemCount count = 0;
        ASSERT_EQ(GetMediaSample2(media, got.data(), got.size(), &size, 0, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, 1000000, &count, nullptr),
                  noErr);
        // A block size of 1 makes skip and count plain byte numbers. The count is what the read
        // returned, so both sides cover the same stretch.
        const std::string whole = RunCapture("dd if=" + ShellQuote(path) + " bs=1 skip=" + std::to_string(pos) +
                                             " count=" + std::to_string(size) + " 2>/dev/null");
        // Stops the test on a short extract, so that the comparison never reads past its end.
        ASSERT_EQ(whole.size(), size_t(size));
        EXPECT_EQ(std::memcmp(got.data(), whole.data(), size), 0);
        DisposeMovie(movie);
    }
}

}   // namespace
