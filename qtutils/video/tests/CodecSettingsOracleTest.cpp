// Compression and codec settings read by third-party readers: the output size a settings container asks
// of the movie exporter, and lossless and AAC cookies in the 'wave' atoms of ffmpeg's own movies.

#include "qtutils/video/UQTUtilsCodecSettings.h"

#include "qtutils/support/UQTUtilsAtomData.h"

#include <ByteOrder.h>
#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Holds what the tests below share: the start-up of QuickTime once for the suite, the check for
// the two command-line tools before a test, and the file naming. Fixtures, exports and patched
// movies get the same prefix in one folder, so a test that writes a new file must pick a name that
// no other test here uses.
class CodecSettingsOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so a machine without the tools
        // reports a skip instead of a row of failed fixtures.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
    static std::string Path(const std::string& name) { return FixtureFolder() + "/codecsettings_" + name; }
};

// A path that cannot be opened yields an empty vector, not an error. WavePayload then finds
// nothing and returns 0, which is where the tests stop.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Where the payload of the file's one 'wave' atom begins, and its size; 0 when there is none.
size_t WavePayload(const Bytes& file, size_t& size)
{
    // This is a plain byte search for the type code, not a walk through the atom tree. It starts
    // at 4 because the atom's size field lies in the four bytes before the type.
    for (size_t at = 4; at + 4 <= file.size(); ++at) {
        if (std::memcmp(file.data() + at, "wave", 4) != 0)
            continue;
        const uint32_t atomSize = LoadBE32(file.data() + at - 4);
        // Drops a chance match of the four letters whose preceding bytes make no plausible size.
        // The size counts from four bytes before the match, so atomSize - 4 bytes must still
        // follow from there. Testing for less than 8 first keeps both subtractions from wrapping
        // around.
        if (atomSize < 8 || atomSize - 4 > file.size() - at)
            continue;
        // The eight header bytes are taken off: an atom of 64 bytes gives a payload of 56,
        // beginning right after the type code.
        size = atomSize - 8;
        return at + 4;
    }
    size = 0;
    return 0;
}

// Returns a new alias handle that the caller has to dispose of. It serves both for files that
// exist and for export targets that do not exist yet.
Handle AliasOf(const std::string& path)
{
    // Append mode creates a missing file but leaves the content of an existing one alone. The file
    // has to exist before FSPathMakeRef can make a reference to it.
    if (FILE* f = std::fopen(path.c_str(), "ab"))
        std::fclose(f);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

// ffmpeg's MD5 of the first audio stream decoded to the sample format.
std::string PcmMD5(const std::string& path, const char* codec)
{
    int status = -1;
    const std::string out = RunCapture(
        "ffmpeg -v error -i " + ShellQuote(path) + " -map 0:a -c:a " + codec + " -f md5 - 2>/dev/null", &status);
    // The failure text cannot begin with "MD5=", so a caller can tell a digest from a command that
    // failed.
    return status == 0 ? out : "failed: " + out;
}

TEST_F(CodecSettingsOracleTest, MovieExporterHonoursTheOutputSize)
{
    // The source is 640x480 and the settings ask for 320x240, so the exported size cannot simply
    // have been carried over from the movie. Both are 4:3, so fitting one into the other needs no
    // bars.
    const std::string source = Path("source640_2vuy.mov");
    ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc2=size=640x480:rate=25:duration=0.4 -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy"));
    Handle alias = AliasOf(source);
    Movie movie = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&movie, 0, nullptr, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);

    QTAtomContainer settings = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&settings), noErr);
    // The record is packed: codec at 0, four bytes left zero, depth at 8, quality at 10. The
    // fields are copied in with memcpy because a 32-bit value at offset 10 is not aligned. They
    // are in host order here, and the swap argument of the call below covers the conversion.
    uint8_t spatial[14] = {};
    const uint32_t codec = FourCC("avc1"), quality = codecNormalQuality;
    const int16_t depth = 24;
    std::memcpy(spatial, &codec, 4);
    std::memcpy(spatial + 8, &depth, 2);
    std::memcpy(spatial + 10, &quality, 4);
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(settings, FourCC("vide"), FourCC("sptl"), 14, spatial,
                                           UQTUtils::kSwapSpatialSettings),
              noErr);
    ASSERT_EQ(UQTUtils::SetVideoSizeAtomData(settings, 320, 240, FourCC("letb")), noErr);
    // Reading the size back before the export separates a container that was written wrongly from
    // an exporter that ignores it. Mask 7 is 1 for the width, 2 for the height and 4 for the mode.
    int width = 0, height = 0, mask = 0;
    OSType mode = 0;
    UQTUtils::GetVideoSizeAtomInfo(settings, width, height, mode, mask);
    EXPECT_EQ(mask, 7);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(mode, FourCC("letb"));

    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(exporter, nullptr);
    ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, settings), noErr);
    QTDisposeAtomContainer(settings);
    const std::string path = Path("export320.mov");
    // Removes the movie of an earlier run, so that the probe below cannot pass on old output.
    // AliasOf then creates the file again, empty.
    std::remove(path.c_str());
    Handle out = AliasOf(path);
    // An expectation rather than an assertion, so that a failed export still reaches the calls
    // below that release the alias, the exporter and the movie.
    EXPECT_EQ(MovieExportToDataRef(exporter, out, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie)), noErr);
    DisposeHandle(out);
    CloseComponent(exporter);
    DisposeMovie(movie);

    TJsonValue probe;
    ASSERT_TRUE(FFprobe(path, {}, &probe));
    const TJsonValue* video = nullptr;
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == "video")
            video = &s;
    // Stays null when the export has no video stream, and stopping here protects the dereferences
    // that follow.
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["codec_name"].text, "h264");
    EXPECT_EQ((*video)["width"].Int(), 320);
    EXPECT_EQ((*video)["height"].Int(), 240);
}

// ffmpeg's lossless movies with their 'wave' cookie replaced by ours still decode to the source's samples.
TEST_F(CodecSettingsOracleTest, LosslessCookieDecodesFfmpegFrames)
{
    const std::string wav16 = Path("s16.wav"), wav24 = Path("s24.wav");
    ASSERT_TRUE(
        MakeFixture(wav16, "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 -ac 2 -c:a pcm_s16le"));
    ASSERT_TRUE(
        MakeFixture(wav24, "-f lavfi -i sine=frequency=330:sample_rate=48000:duration=0.5 -ac 2 -c:a pcm_s24le"));
    const std::string alac16 = Path("alac16.mov"), alac24 = Path("alac24.mov");
    ASSERT_TRUE(MakeFixture(alac16, "-i " + ShellQuote(wav16) + " -c:a alac"));
    ASSERT_TRUE(MakeFixture(alac24, "-i " + ShellQuote(wav24) + " -c:a alac"));

    QT64LosslessCookie cookie;
    UQTUtils::GetLosslessCookie(cookie, 16, 2, 44100);
    // The second cookie is not built directly for 24 bits. It starts as a copy of the 16-bit one
    // and goes through AdjustCodecSettings, so the decoder judges that function's result too.
    Handle adjusted = NewHandle(sizeof cookie);
    ASSERT_NE(adjusted, nullptr);
    std::memcpy(*adjusted, &cookie, sizeof cookie);
    ASSERT_EQ(UQTUtils::AdjustCodecSettings(adjusted, 48000, 2, 24), noErr);
    const auto* cookieBytes = reinterpret_cast<const uint8_t*>(&cookie);
    // Points into the handle's own block and is used by the cases below, which is why the handle
    // is disposed of only after the loop.
    const auto* adjustedBytes = reinterpret_cast<const uint8_t*>(*adjusted);

    const struct {
        const char* name;
        std::string movie, wav;
        const uint8_t* cookie;
        // The sample format to which both the WAV and the patched movie are decoded, so that their
        // digests can be compared. The 24-bit case uses 32-bit samples, which hold 24 bits without
        // loss.
        const char* pcm;
        bool same;
    } kCases[] = {
        {"16 bits, 44.1 kHz", alac16, wav16, cookieBytes, "pcm_s16le", true},
        {"adjusted to 24 bits, 48 kHz", alac24, wav24, adjustedBytes, "pcm_s32le", true},
        {"the 24-bit cookie does not fit 16-bit frames", alac16, wav16, adjustedBytes, "pcm_s16le", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes file = ReadFile(c.movie);
        size_t size = 0;
        const size_t at = WavePayload(file, size);
        ASSERT_NE(at, 0u);
        // Equal sizes allow the payload to be overwritten in place, with no atom size or offset in
        // the movie to correct. The cookie is 12 + 36 + 8 = 56 bytes.
        ASSERT_EQ(size, sizeof cookie) << "ffmpeg writes 'frma', 'alac' and the terminator";
        std::memcpy(file.data() + at, c.cookie, sizeof cookie);
        // The row's index goes into the name, giving patched_0 to patched_2, so the two rows that
        // start from the same movie do not share an output file.
        const std::string patched = Path(std::string("patched_") + std::to_string(&c - kCases) + ".mov");
        WriteFile(patched, file);
        const std::string source = PcmMD5(c.wav, c.pcm);
        // Without this check, two failing commands could return equal failure texts and count as a
        // match.
        ASSERT_EQ(source.rfind("MD5=", 0), 0u) << source;
        if (c.same)
            EXPECT_EQ(PcmMD5(patched, c.pcm), source);
        else
            EXPECT_NE(PcmMD5(patched, c.pcm), source);
    }
    DisposeHandle(adjusted);
}

TEST_F(CodecSettingsOracleTest, AacSettingsAdjustedInPlaceChangeTheRate)
{
    const std::string aac = Path("aac44100.mov");
    ASSERT_TRUE(
        MakeFixture(aac, "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 -ac 2 -c:a aac -b:a 96k"));
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(aac, {}, &probe));
    // Fixes the starting rate, so that the 48000 read at the end can only come from the patched
    // settings.
    ASSERT_EQ(probe["streams"].items.at(0)["sample_rate"].Int(), 44100);

    Bytes file = ReadFile(aac);
    size_t size = 0;
    const size_t at = WavePayload(file, size);
    ASSERT_NE(at, 0u);
    Handle h = NewHandle(Size(size));
    ASSERT_NE(h, nullptr);
    std::memcpy(*h, file.data() + at, size);
    ASSERT_EQ(UQTUtils::AdjustCodecSettings(h, 48000, 2, 16), noErr);
    // The adjusted settings have to keep their length, since they go back over the same bytes of
    // the file. The encoded audio frames stay as they were.
    ASSERT_EQ(size_t(GetHandleSize(h)), size);
    std::memcpy(file.data() + at, *h, size);
    DisposeHandle(h);
    const std::string patched = Path("aac48000.mov");
    WriteFile(patched, file);
    ASSERT_TRUE(FFprobe(patched, {}, &probe));
    const TJsonValue& stream = probe["streams"].items.at(0);
    EXPECT_EQ(stream["codec_name"].text, "aac");
    EXPECT_EQ(stream["sample_rate"].Int(), 48000);
    EXPECT_EQ(stream["channels"].Int(), 2);
}

}   // namespace
