// Raw AC-3 and E-AC-3 files made by ffmpeg at run time, edited here: where the frames are found, what the
// probe reports, and that the virtual file's samples are exactly the per-frame decodes of those frames.

#include "components/rawaudio/CQTAC3File.h"

#include "AC3TestStreams.h"
#include "RawAudioTestSupport.h"

#include "components/ac3/AC3FrameInfo.h"
#include "components/datahandlers/SampleSwapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <map>

#include <unistd.h>

namespace {

using namespace rawtest;

// Streams by name, made once per run.
const Bytes& Stream(const std::string& layout, int rate, int kbps, double seconds, const std::string& codec = "ac3")
{
    // Tests hold several of the returned references at once. A std::map keeps its elements in
    // place when others are inserted, so these stay valid; a container that moves its elements
    // would break them.
    static std::map<std::string, Bytes> made;
    const std::string key = layout + std::to_string(rate) + std::to_string(kbps) + std::to_string(seconds) + codec;
    auto it = made.find(key);
    if (it == made.end())
        it = made.emplace(key, ac3test::MakeStream(layout, rate, kbps, seconds, codec)).first;
    return it->second;
}

class CQTAC3FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the tests can take it that Stream
        // has an encoder.
        if (!ac3test::HaveFfmpeg())
            GTEST_SKIP() << "ffmpeg makes the streams";
    }
};

Bytes Concat(const std::vector<Bytes>& frames)
{
    Bytes all;
    for (const Bytes& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

TEST_F(CQTAC3FileTest, WhereFramesAreFoundAndWhatTheyDecodeTo)
{
    // At 448 kbit/s and 48 kHz a frame of 1536 samples takes 1792 bytes. That is 56000 bytes a
    // second, so 24 seconds make about 1.34 million bytes, above 1 MiB, and 2 seconds about
    // 112000, well below.
    const Bytes& longStream = Stream("stereo", 48000, 448, 24);
    const Bytes& shortStream = Stream("stereo", 48000, 448, 2);
    const Bytes& cd = Stream("stereo", 44100, 192, 2);
    ASSERT_GT(longStream.size(), 0x100000u);
    ASSERT_LT(shortStream.size(), 0x100000u);
    auto prefixed = [](const Bytes& s, size_t zeros) {
        Bytes b(zeros, 0);
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    // Takes the stream by value, so the cached original keeps its byte order.
    auto swapped = [](Bytes s) {
        SwapInt16SamplesInPlace(s.data(), SInt32(s.size()));
        return s;
    };
    // The cases turn on when the open builds a frame index. It does without one when the file
    // exceeds 1 MiB and starts with equal frames from byte 0; a shorter file, zeros in front or
    // frames of two sizes bring the index in.
    const struct {
        const char* name;
        Bytes file;
        const Bytes* frames;   // the stream whose frames it holds
        bool indexed;
        UInt32 gap;
        bool byteSwapped;
    } cases[] = {
        {"448 kbit/s above 1 MiB", longStream, &longStream, false, 0, false},
        {"448 kbit/s below 1 MiB", shortStream, &shortStream, true, 0, false},
        {"30 zero bytes in front", prefixed(shortStream, 30), &shortStream, true, 0, false},
        {"30 zero bytes in front, above 1 MiB", prefixed(longStream, 30), &longStream, true, 0, false},
        {"byte-swapped", swapped(shortStream), &shortStream, true, 0, true},
        {"byte-swapped above 1 MiB", swapped(longStream), &longStream, false, 0, true},
        {"44.1 kHz, frames of two sizes", cd, &cd, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference frames come from the untouched stream, without the zeros or the byte swap,
        // so the reader has to undo both to match.
        const std::vector<Bytes> frames = SplitAC3Frames(*c.frames);
        ASSERT_GT(frames.size(), 10u);
        const std::string path = WriteFile("stream.ac3", c.file);

        AC3StreamInfo probed{};
        ASSERT_TRUE(IsAC3File(TFSSpec(path.c_str()), &probed));
        EXPECT_TRUE(IsAC3File(TFSSpec(path.c_str()), nullptr));
        CQTAC3File file;
        ASSERT_EQ(OpenOn(file, path), 0);
        AC3StreamInfo info{};
        file.GetStreamInfo(&info);
        EXPECT_EQ(std::memcmp(&info, &probed, sizeof info), 0) << "the probe reports what the open scans";
        EXPECT_EQ(info.format, UInt32(kAC3FormatAC3));
        EXPECT_EQ(info.channels, 2);
        // With whole frames following one another, the 30 zeros in front are not reported as a
        // gap. They show up only in the first index entry.
        EXPECT_EQ(info.gap, c.gap);
        EXPECT_EQ(info.byteSwapped, c.byteSwapped);
        EXPECT_EQ(info.samplesPerFrame, 1536);
        EXPECT_EQ(file.CurrentSamplesPerFrame(), 1536);
        EXPECT_EQ(file.SampleRate(), info.sampleRate);
        if (c.indexed) {
            // The index has one entry more than there are frames. The last one is the end of the
            // file, so frame k spans entries k to k + 1.
            ASSERT_EQ(file.FrameIndex().size(), frames.size() + 1);
            EXPECT_EQ(file.FrameIndex().back(), UInt32(c.file.size()));
            // The bytes in front of the first frame: 30 for the prefixed cases, 0 for the others.
            const UInt32 front = UInt32(c.file.size() - c.frames->size());
            UInt32 at = front;
            for (size_t k = 0; k < frames.size(); ++k) {
                ASSERT_EQ(file.FrameIndex()[k], at) << k;
                at += UInt32(frames[k].size());
            }
            EXPECT_EQ(info.frameCount, UInt32(frames.size()));
        } else {
            EXPECT_TRUE(file.FrameIndex().empty()) << "the first MiB was regular";
            EXPECT_EQ(info.averageFrameBytes, 1792);
            // Without an index the count is a plain division by the frame size, so 1344000 bytes
            // give 750 frames.
            EXPECT_EQ(info.frameCount, UInt32(c.file.size() / 1792));
        }
        EXPECT_EQ(file.GetVirtualSize(), 98 + UInt64(info.frameCount) * 1536 * 8);
        // Reads of 40000 bytes do not line up with the 12288 bytes of a decoded frame, so frames
        // get split between reads.
        const Bytes samples = ReadAllSamples(file, 40000);
        const Bytes reference = DecodeAC3Frames(frames);
        ASSERT_EQ(samples.size(), UInt64(info.frameCount) * 12288);
        ASSERT_EQ(reference.size(), frames.size() * 12288);
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), samples.begin()))
            << "the virtual file holds the per-frame decodes";
        // Samples beyond the last reference frame, if the file reports more frames than the stream
        // was split into, must be silence.
        EXPECT_TRUE(
            std::all_of(samples.begin() + long(reference.size()), samples.end(), [](UInt8 b) { return b == 0; }));
        // If decoding failed on both sides, two runs of zeros would compare equal. The peak check
        // rules that out.
        const std::vector<float> f = Floats(samples);
        EXPECT_GT(*std::max_element(f.begin(), f.end()), 0.1f) << "not silence";
    }
}

TEST_F(CQTAC3FileTest, ProbeLimitsAndFirstFrameOffsets)
{
    const Bytes& s = Stream("stereo", 48000, 448, 2);
    const struct {
        size_t zeros;
        // A first frame at an even offset up to 38 is accepted, while 40 and 64 lie too far in and
        // 1 is odd.
        bool recognised;
    } cases[] = {{0, true}, {2, true}, {30, true}, {38, true}, {40, false}, {1, false}, {64, false}};
    for (const auto& c : cases) {
        Bytes b(c.zeros, 0);
        b.insert(b.end(), s.begin(), s.end());
        const std::string path = WriteFile("front.ac3", b);
        EXPECT_EQ(IsAC3File(TFSSpec(path.c_str()), nullptr), c.recognised) << c.zeros;
        CQTAC3File file;
        // The open must agree with the probe at each offset, or a file could be recognised and
        // then fail to open.
        EXPECT_EQ(OpenOn(file, path), c.recognised ? 0 : -208) << c.zeros;
    }
    // The probe's own rules over a buffer: one frame after 30 zero bytes, cut before a second.
    Bytes one(30, 0);
    // The six bytes after the frame are too few for a second header to be read.
    one.insert(one.end(), s.begin(), s.begin() + 1792 + 6);
    AC3StreamInfo info{};
    ASSERT_TRUE(ProbeAC3Stream(one.data(), SInt32(one.size()), &info));
    EXPECT_EQ(info.gap, 30u) << "with one frame, its offset";
    EXPECT_EQ(info.frameCount, 1u);
    EXPECT_EQ(info.bitRate, 448000);
    // A second header that fails keeps the first's information.
    Bytes bad = Bytes(s.begin(), s.begin() + 1792 + 8);
    // Byte 4 carries both fields, and neither value is valid: fscod 3 is reserved and frmsizecod
    // ends at 37.
    bad[1792 + 4] = 0xFF;   // fscod 3, frmsizecod 63
    ASSERT_TRUE(ProbeAC3Stream(bad.data(), SInt32(bad.size()), &info));
    EXPECT_EQ(info.bitRate, 448000);
    // The same info object held 30 after the previous probe, so the zero shows that this call
    // wrote the field.
    EXPECT_EQ(info.gap, 0u);
    // Short buffers: nothing read past them.
    for (SInt32 n : {0, 1, 2, 7}) {
        // A vector of exactly n bytes lets a memory checker see a read past the end.
        Bytes tiny(s.begin(), s.begin() + n);
        EXPECT_FALSE(ProbeAC3Stream(tiny.data(), n, &info)) << n;
    }
    Bytes frameAndByte(s.begin(), s.begin() + 1793);
    EXPECT_TRUE(ProbeAC3Stream(frameAndByte.data(), 1793, &info)) << "one whole frame, one byte of the next";
}

TEST_F(CQTAC3FileTest, NamesAndFinderTypes)
{
    const Bytes& s = Stream("stereo", 48000, 448, 2);
    const struct {
        const char* name;
        // The match ignores case and looks at the last extension alone, so "d.ac3.bin" fails, and
        // so does "ac3", which has no dot.
        bool extension;
    } cases[] = {{"a.ac3", true},  {"B.AC3", true}, {"c.Ec3", true},  {"d.ac3.bin", false},
                 {"e.mp2", false}, {"ac3", false},  {"f.eac3", false}};
    for (const auto& c : cases) {
        const std::string path = WriteFile(c.name, s);
        const TFSSpec spec(path.c_str());
        EXPECT_EQ(HasAC3FileExtension(spec), c.extension) << c.name;
        // The bytes are the same valid stream in each row, so the name alone decides.
        EXPECT_EQ(IsAC3File(spec, nullptr), c.extension) << c.name;
        std::remove(path.c_str());
    }
    for (OSType type : {FourCC("AC-3"), FourCC("ac-3"), FourCC("EC-3"), FourCC("ec-3")}) {
        const std::string path =
            WriteFile("typed-" + std::to_string(getpid()) + "-" + std::to_string(type) + ".bin", s);
        TFSSpec spec(path.c_str());
        // The file must start without the type, which is why its name carries the process id and
        // the type code: a leftover from another run could already have it set.
        EXPECT_FALSE(IsAC3FileType(spec));
        EXPECT_FALSE(IsAC3File(spec, nullptr)) << "neither the name nor the type says AC-3";
        spec.SetTypeAndCreator(FourCC("TVOD"), type);
        EXPECT_TRUE(IsAC3FileType(spec)) << type;
        EXPECT_TRUE(IsAC3File(spec, nullptr)) << type;
    }
    // Something else under the name.
    const std::string path = WriteFile("noise.ac3", Bytes(5000, 0x5A));
    // A run of 0x5A holds no AC-3 sync word, so the right name alone is not enough.
    EXPECT_FALSE(IsAC3File(TFSSpec(path.c_str()), nullptr));
    EXPECT_FALSE(IsAC3File(TFSSpec(rawtest::TempPath("missing.ac3").c_str()), nullptr)) << "and never throws";
}

// Frame size of an E-AC-3 frame from its frmsiz field.
size_t EAC3FrameBytes(const UInt8* f) { return (size_t((f[2] & 7) << 8 | f[3]) + 1) * 2; }

TEST_F(CQTAC3FileTest, DependentSubstreamsStayInTheSpanOfTheirIndependentFrame)
{
    const Bytes& s = Stream("stereo", 48000, 192, 2, "eac3");
    ASSERT_FALSE(s.empty());
    std::vector<Bytes> frames;
    // Walks the stream by each frame's own size field. At least 8 bytes must remain, and a last
    // frame that is cut short is dropped.
    for (size_t at = 0; at + 8 <= s.size();) {
        // A frmsiz of 383, for instance, gives (383 + 1) * 2 = 768 bytes.
        const size_t n = EAC3FrameBytes(&s[at]);
        if (at + n > s.size())
            break;
        frames.emplace_back(s.begin() + long(at), s.begin() + long(at + n));
        at += n;
    }
    ASSERT_GT(frames.size(), 10u);
    Bytes withCopies;
    for (const Bytes& f : frames) {
        withCopies.insert(withCopies.end(), f.begin(), f.end());
        Bytes copy = f;
        // Clearing just the top two bits keeps the size bits in the same byte, so the copy still
        // states its true length.
        copy[2] = UInt8((copy[2] & 0x3F) | 0x40);   // strmtyp 1: dependent
        withCopies.insert(withCopies.end(), copy.begin(), copy.end());
    }
    // The plain file is rebuilt from the split frames, so both files leave out the same incomplete
    // tail, if there was one.
    const std::string plainPath = WriteFile("plain.ec3", Concat(frames));
    const std::string copiesPath = WriteFile("copies.ec3", withCopies);
    CQTAC3File plain, copies;
    ASSERT_EQ(OpenOn(plain, plainPath), 0);
    ASSERT_EQ(OpenOn(copies, copiesPath), 0);
    AC3StreamInfo info{};
    copies.GetStreamInfo(&info);
    EXPECT_EQ(info.format, UInt32(kAC3FormatEAC3));
    ASSERT_EQ(copies.FrameIndex().size(), frames.size() + 1) << "only the independent frames";
    // Each frame is followed by a copy of the same length, so with frames of 768 bytes independent
    // frame 3 starts at 2 * 3 * 768 = 4608. This relies on equal frame sizes.
    for (size_t k = 0; k < frames.size(); ++k)
        EXPECT_EQ(copies.FrameIndex()[k], UInt32(2 * k * frames[0].size())) << k;
    EXPECT_EQ(info.frameCount, UInt32(frames.size()));
    const Bytes a = ReadAllSamples(plain), b = ReadAllSamples(copies);
    // The dependent copies must add nothing: neither extra frames nor altered samples.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, DecodeAC3Frames(frames));
    const std::vector<float> f = Floats(a);
    EXPECT_GT(*std::max_element(f.begin(), f.end()), 0.1f);
}

TEST_F(CQTAC3FileTest, OneLostByteAfterTheRegularStartOnlySilencesItsFrame)
{
    const Bytes& s = Stream("stereo", 48000, 448, 48);
    const std::vector<Bytes> frames = SplitAC3Frames(s);
    ASSERT_GT(s.size(), 0x200000u + 100 * 1792);
    // 0x200000 / 1792 is 1170, so the cut falls in frame 1173. That is past 2 MiB and well beyond
    // the first MiB, whose regular frames let the open go without an index.
    const size_t cutFrame = 0x200000 / 1792 + 3;
    Bytes damaged = s;
    // Byte 700 lies inside the frame's data, so its sync word and header survive and the frame is
    // still found.
    damaged.erase(damaged.begin() + long(cutFrame * 1792 + 700));
    const std::string path = WriteFile("cut.ac3", damaged);
    CQTAC3File file;
    ASSERT_EQ(OpenOn(file, path), 0);
    AC3StreamInfo info{};
    file.GetStreamInfo(&info);
    const UInt32 openedCount = info.frameCount;
    // The lost byte leaves the last frame one byte short, so the division gives one frame fewer:
    // 1500 whole frames would become 1499.
    EXPECT_EQ(openedCount, UInt32(damaged.size() / 1792));
    EXPECT_TRUE(file.FrameIndex().empty()) << "the first MiB is regular";
    const UInt64 size = file.GetVirtualSize();
    const Bytes samples = ReadAllSamples(file, 12288);
    // The index is still empty after the open and filled after the reads, so it is built while
    // reading. The size must not follow, since a caller may already have laid out its reads by it.
    EXPECT_EQ(file.GetVirtualSize(), size) << "the size stays as the open reported it";
    file.GetStreamInfo(&info);
    EXPECT_EQ(info.frameCount, openedCount);

    // Before the cut the frames themselves; from the cut on the whole-file index: the damaged frame's span
    // swallows the next one (whose sync is a byte early) and later frames follow one position earlier.
    ASSERT_EQ(file.FrameIndex().size(), frames.size());
    // For cut frame 1173 the next entry is 1175 * 1792 - 1 = 2105599, the start of frame 1175
    // moved one byte forward.
    EXPECT_EQ(file.FrameIndex()[cutFrame + 1], UInt32((cutFrame + 2) * 1792 - 1));
    std::vector<Bytes> expected(frames.begin(), frames.begin() + long(cutFrame));
    // This span is the 1791 bytes left of the damaged frame and the first byte of the next.
    expected.emplace_back(damaged.begin() + long(cutFrame * 1792), damaged.begin() + long((cutFrame + 1) * 1792));
    // The swallowed frame is left out, so the expected list is one shorter than the original and
    // matches the count from the open.
    expected.insert(expected.end(), frames.begin() + long(cutFrame) + 2, frames.end());
    const Bytes reference = DecodeAC3Frames(expected);
    ASSERT_EQ(samples.size(), size_t(openedCount) * 12288);
    ASSERT_EQ(reference.size(), samples.size());
    EXPECT_TRUE(reference == samples) << "every frame but the damaged one decodes as it is";
    const std::vector<float> got = Floats(samples);
    // A frame is 1536 samples of two channels, 3072 floats, and the damaged one must be silent
    // throughout.
    EXPECT_TRUE(std::all_of(got.begin() + long(cutFrame * 3072), got.begin() + long((cutFrame + 1) * 3072),
                            [](float x) { return x == 0; }));
    // Sound after the silent frame shows that decoding recovered from the damage.
    EXPECT_GT(*std::max_element(got.begin() + long((cutFrame + 1) * 3072), got.end()), 0.1f);
}

}   // namespace
