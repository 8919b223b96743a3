// Preview pictures of real frames: an ffmpeg JPEG picture and an H.264 I-frame (with its 'avcC'), at the
// frame's size and larger, decoded by djpeg and compared with ffmpeg's scaling of the same frame.

#include "components/shims64/UQTShims.h"

#include "foundation/TFSSpec.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickDraw.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error, so callers check the
// size or the first bytes.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An 86-byte description in host order, then the extension atom when there is one.
ImageDescriptionHandle MakeDescription(OSType type, int width, int height, OSType extension, const Bytes& payload)
{
    Bytes ext;
    if (extension) {
        // The atom's size counts its own 8-byte header: a 40-byte payload is stored as 48, and
        // idSize becomes 86 + 48 = 134.
        AppendBE32(ext, uint32_t(8 + payload.size()));
        AppendBE32(ext, extension);
        ext.insert(ext.end(), payload.begin(), payload.end());
    }
    ImageDescription id{};
    id.idSize = SInt32(86 + ext.size());
    id.cType = type;
    id.dataRefIndex = 1;
    id.width = SInt16(width);
    id.height = SInt16(height);
    // Resolutions are 16.16 fixed point, so 72 dpi is 72 << 16.
    id.hRes = id.vRes = 72 << 16;
    id.frameCount = 1;
    id.depth = 24;
    id.clutID = -1;
    // Exactly 86 bytes are copied instead of sizeof, because trailing padding in the struct would
    // push the atom away from where idSize says it lies.
    Bytes bytes(reinterpret_cast<uint8_t*>(&id), reinterpret_cast<uint8_t*>(&id) + 86);
    bytes.insert(bytes.end(), ext.begin(), ext.end());
    Handle h = nullptr;
    // A fatal assertion cannot be used in a function that returns a value, hence EXPECT. The
    // caller owns the handle.
    EXPECT_EQ(PtrToHand(bytes.data(), &h, Size(bytes.size())), noErr);
    return reinterpret_cast<ImageDescriptionHandle>(h);
}

// djpeg's picture: width, height and RGB bytes; empty when djpeg refused the file.
struct Picture {
    int width = 0, height = 0;
    Bytes rgb;
};

Picture Djpeg(const std::string& path)
{
    int status = -1;
    const std::string pnm = RunCapture("djpeg -pnm " + ShellQuote(path) + " 2>/dev/null", &status);
    Picture p;
    std::istringstream in(pnm);
    std::string magic;
    int maxValue = 0;
    // Only binary RGB with one byte per sample is accepted, since the pixels are compared byte by
    // byte with rgb24 output.
    if (status != 0 || !(in >> magic >> p.width >> p.height >> maxValue) || magic != "P6" || maxValue != 255)
        return {};
    // A single whitespace byte separates the header from the pixels. Skipping whitespace with >>
    // instead could swallow leading pixels whose values happen to be 10 or 32.
    in.get();
    const size_t at = size_t(in.tellg());
    p.rgb.assign(pnm.begin() + std::ptrdiff_t(at), pnm.end());
    return p;
}

// Peak signal-to-noise ratio in dB over all samples. Buffers of different sizes, or empty ones,
// score 0 and so fail any threshold; identical ones score 99, which avoids dividing by zero. A
// constant difference of 8 gives a mean square of 64 and 10 * log10(65025 / 64), about 30.1.
double Psnr(const Bytes& a, const Bytes& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - b[i];
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

struct Frame {
    const char* name;
    std::string source;   // what ffmpeg scales for the reference
    Bytes data;
    ImageDescriptionHandle description = nullptr;
};

// Holds the scratch folder and the frames, whose description handles it owns until TearDown.
// MakeFrames must run before a test walks mFrames.
class PreviewOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe") || !HaveProgram("djpeg"))
            GTEST_SKIP() << "ffmpeg or djpeg is not installed";
        // mkdtemp overwrites the six X's in place, so the path has to be a writable string.
        std::string pattern = std::string(KINOPORT_BINARY_DIR) + "/shims64-preview-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mFolder = pattern;
    }
    void TearDown() override
    {
        for (Frame& f : mFrames)
            DisposeHandle(reinterpret_cast<Handle>(f.description));
        // TearDown also runs after a skip in SetUp, when no folder was made and the name is still
        // empty.
        if (!mFolder.empty())
            std::system(("rm -rf " + ShellQuote(mFolder)).c_str());
    }
    // A smooth picture, so that two scalers agree closely.
    const char* Source() const { return "-f lavfi -i testsrc=size=160x120:rate=25 -vf gblur=sigma=3 -frames:v 1"; }
    void MakeFrames()
    {
        const std::string jpeg = FixtureFolder() + "/shims64-frame-smooth.jpg";
        ASSERT_TRUE(MakeFixture(jpeg, std::string(Source()) + " -q:v 2"));
        mFrames.push_back({"jpeg", jpeg, ReadFile(jpeg), nullptr});
        // The handle is stored in a frame already in the list, so TearDown disposes it even when a
        // later assertion ends this function.
        mFrames.back().description = MakeDescription(FourCC("jpeg"), 160, 120, 0, {});

        const std::string movie = FixtureFolder() + "/shims64-iframe-smooth.mp4";
        ASSERT_TRUE(MakeFixture(movie, std::string(Source()) + " -c:v libx264 -pix_fmt yuv420p"));
        const std::string packet = mFolder + "/iframe.bin";
        int status = -1;
        // Copying the stream into the raw data muxer keeps the packet as the movie stores it:
        // length-prefixed units, with the parameter sets left in the extradata.
        RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(movie) + " -map 0:v -c copy -f data " +
                       ShellQuote(packet) + " 2>&1",
                   &status);
        ASSERT_EQ(status, 0);
        const Bytes avcC = FFprobeExtradata(movie);
        ASSERT_FALSE(avcC.empty());
        ASSERT_EQ(avcC[0], 1);   // a configuration record, so the packet is length-prefixed
        mFrames.push_back({"h264", movie, ReadFile(packet), nullptr});
        mFrames.back().description = MakeDescription(FourCC("avc1"), 160, 120, FourCC("avcC"), avcC);
        ASSERT_FALSE(mFrames.back().data.empty());
    }
    Bytes Reference(const std::string& source, int width, int height)
    {
        const std::string out = mFolder + "/reference.rgb";
        int status = -1;
        // Raw rgb24 has no header or row padding, so 160x120 yields 57600 bytes, the same layout
        // as djpeg's pixels. The output file is overwritten by each call and read back at once.
        RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(source) + " -vf scale=" + std::to_string(width) +
                       ":" + std::to_string(height) + " -f rawvideo -pix_fmt rgb24 " + ShellQuote(out) + " 2>&1",
                   &status);
        EXPECT_EQ(status, 0);
        return ReadFile(out);
    }

    std::string mFolder;
    std::vector<Frame> mFrames;
};

TEST_F(PreviewOracleTest, FramesBecomeJPEGPreviewsOfTheirSize)
{
    // A failed ASSERT inside the helper returns only from the helper; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(MakeFrames());
    GWorldPtr mine = nullptr;
    const Rect box{0, 0, 2, 2};
    ASSERT_EQ(NewGWorld(&mine, 32, &box, nullptr, nullptr, 0), noErr);
    // A small world of the test's own is made current, so that a port left changed by SavePreview
    // shows up in the comparison after the call.
    SetGWorld(mine, nullptr);

    const struct {
        int width, height;
    } sizes[] = {{160, 120}, {320, 240}};
    for (const Frame& f : mFrames) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(size.width));
            const std::string path = mFolder + "/" + f.name + std::to_string(size.width) + ".jpg";
            // An existing file of another kind is replaced.
            std::ofstream(path) << "not a picture";
            TFSSpec(path.c_str()).SetTypeAndCreator(FourCC("ttxt"), FourCC("TEXT"));
            // The wanted size and the frame's own 160x120 are passed separately; the second round
            // asks for twice the frame's size in each direction.
            ASSERT_EQ(UQTShims::SavePreview(TFSSpec(path.c_str()), size.width, size.height, 160, 120, f.description,
                                            f.data.data(), int(f.data.size())),
                      0);
            CGrafPtr port = nullptr;
            GDHandle device = nullptr;
            GetGWorld(&port, &device);
            EXPECT_EQ(port, mine);

            const TFSSpec written(path.c_str());
            EXPECT_EQ(written.GetFileType(), FourCC("prvw"));
            EXPECT_EQ(written.GetFileCreator(), FourCC("JPEG"));
            const Bytes bytes = ReadFile(path);
            // Fatal, because the lines below index into the bytes.
            ASSERT_GE(bytes.size(), 4u);
            EXPECT_EQ(bytes[0], 0xFF);
            EXPECT_EQ(bytes[1], 0xD8);   // nothing but the JPEG image
            const Picture picture = Djpeg(path);
            // A file that djpeg refuses comes back as 0 by 0 and stops here, before any pixels are
            // compared.
            ASSERT_EQ(picture.width, size.width);
            ASSERT_EQ(picture.height, size.height);
            const double psnr = Psnr(picture.rgb, Reference(f.source, size.width, size.height));
            EXPECT_GE(psnr, 30.0);
            // The key carries frame and width, as in jpeg_320_psnr, because a repeated key would
            // replace the earlier value in the test report.
            RecordProperty(std::string(f.name) + "_" + std::to_string(size.width) + "_psnr", std::to_string(psnr));
        }
    }
    SetGWorld(nullptr, nullptr);
    DisposeGWorld(mine);
}

}   // namespace
