// The NAL-unit and AC-3 scanners over streams that ffmpeg makes at run time: the units of a raw H.264
// stream against a plain splitter, and every frame start of an AC-3 file, in both byte orders.

#include "datasockets/CBitSource.h"
#include "datasockets/CDataBufferNONSocket.h"
#include "datasockets/CNALSource.h"

#include "NALTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// True only when the command can be run and exits with 0; its output is discarded. Without ffmpeg
// the tests are skipped and do not fail.
bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Runs ffmpeg into a temporary file and returns its bytes, or nothing on failure, which the
// callers catch by asserting a size. The arguments must name the format with -f, as the file name
// has no extension to tell it.
std::vector<uint8_t> Make(const std::string& arguments)
{
    char path[] = "/tmp/dsscanXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    // mkstemp has already created the file to reserve its name, so ffmpeg needs -y to write over
    // it.
    const std::string command = "ffmpeg -hide_banner -loglevel error -y " + arguments + " " + path;
    std::vector<uint8_t> data;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(path);
    return data;
}

}   // namespace

TEST(ScannerOracleTest, RawH264SplitsIntoTheSameUnitsAsAPlainSplitter)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    // Two seconds at 25 frames a second are 50 pictures. With at least one unit each and the
    // parameter sets on top, more than 50 units are expected.
    const auto stream = Make("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -g 10 -f h264");
    ASSERT_GT(stream.size(), 1000u);
    const auto reference = ReferenceUnits(stream.data(), int32_t(stream.size()));
    ASSERT_GT(reference.size(), 50u);
    // The stream opens with a sequence parameter set (an access unit delimiter may come first).
    const int firstType = stream[size_t(reference[0].header)] & 0x1F;
    EXPECT_TRUE(firstType == 7 || firstType == 9) << firstType;
    // The scanner has to find the same units whether the source tells its length or the end shows
    // only when a read comes up short.
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "length known" : "length unknown");
        MemoryNONSource source(stream.data(), int32_t(stream.size()), known);
        CNALSource nal(&source, 4096, 512, 2, 16, 256);
        size_t index = 0;
        int32_t length = 0;
        while (const uint8_t* unit = nal.Next(length)) {
            // Checked before indexing, so a scanner that yields too many units fails here and does
            // not run past the reference.
            ASSERT_LT(index, reference.size());
            const RefUnit& r = reference[index++];
            const uint8_t* raw = stream.data() + r.header;
            // The scanner strips emulation bytes, so a unit that holds 00 00 03 is compared with
            // its stripped form and any other with the raw bytes.
            const auto expected =
                r.emulation ? WithoutEmulationBytes(raw, r.length) : std::vector<uint8_t>(raw, raw + r.length);
            ASSERT_EQ(std::vector<uint8_t>(unit, unit + length), expected) << "unit " << index - 1;
        }
        // Catches a scanner that stops early, which the comparisons inside the loop cannot notice.
        EXPECT_EQ(index, reference.size());
    }
}

namespace {

// Finds every sync, stepping one 768-byte frame past each find.
std::vector<int64_t> FrameStarts(const std::vector<uint8_t>& stream, std::vector<int32_t>& codes)
{
    MemoryNONSource source(stream.data(), int32_t(stream.size()), true);
    // The bit source owns the buffer, and the buffer reads from the source above, which therefore
    // has to be declared first.
    CBitSource bits(std::make_unique<CDataBufferNONSocket>(&source, 1000, 256, 2, 8), 0);
    std::vector<int64_t> starts;
    int32_t fscod = -1, frmsizecod = -1;
    while (bits.FindAC3Sync(fscod, frmsizecod)) {
        starts.push_back(bits.GetAbsoluteBitPosition() / 8);
        // Packs both values as the AC-3 header byte does, with fscod in the top two bits and
        // frmsizecod in the lower six.
        codes.push_back(fscod << 6 | frmsizecod);
        // Moves past the whole frame. Without the step the same sync would be found again, and a
        // shorter one could stop at a chance match in the audio data.
        bits.mBitPosition += 768 * 8;
    }
    return starts;
}

}   // namespace

TEST(ScannerOracleTest, EveryAC3FrameStartIsFoundInBothByteOrders)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    const auto stream = Make("-f lavfi -i sine=frequency=440:duration=2 -c:a ac3 -b:a 192k -ar 48000 -f ac3");
    ASSERT_GT(stream.size(), 768u * 10);
    // An AC-3 frame carries 1536 samples, 32 ms at 48 kHz, and 192 kbit/s for 32 ms makes 768
    // bytes. Every frame start is thus a multiple of 768.
    ASSERT_EQ(stream.size() % 768, 0u);
    std::vector<int64_t> expected;
    for (size_t at = 0; at < stream.size(); at += 768)
        expected.push_back(int64_t(at));

    std::vector<int32_t> codes;
    EXPECT_EQ(FrameStarts(stream, codes), expected);
    // The shift drops the lowest bit, so 20 and 21 both give 10, while a nonzero fscod would add
    // at least 32.
    for (const int32_t code : codes)
        EXPECT_EQ(code >> 1, 10);   // 48 kHz (fscod 0), 192 kbit/s (frmsizecod 20 or 21)

    // Swapping each byte pair turns 0B 77 into 77 0B. Frames have an even length, so their starts
    // stay where they were.
    auto swapped = stream;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    std::vector<int32_t> swappedCodes;
    EXPECT_EQ(FrameStarts(swapped, swappedCodes), expected);
    // Equal codes show that the header fields are read correctly from swapped data too, not just
    // that the sync words are found.
    EXPECT_EQ(swappedCodes, codes);
}
