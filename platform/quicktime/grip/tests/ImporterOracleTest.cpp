// Graphics importers against third-party decoders: files ffmpeg writes at run time from our patterns, drawn
// through the importers and compared with ffmpeg's rgba decode (djpeg's for JPEG).

#include "GripTestSupport.h"

#include <QuickTime/Movies.h>

#include <cctype>

using namespace grip_test;

namespace {

// Runs still images that ffmpeg encodes through the graphics importers and checks the drawn bytes.
// SetUp writes two raw patterns into a fresh directory, Encode turns one of them into an image
// file, and an outside decoder turns that file back into samples for the reference. Imported draws
// the same file bytes into a world, and ExpectSame compares the two RGBA buffers. The steps share
// the directory in dir, which must exist before Encode runs and is removed after the test.
constexpr int kW = 37, kH = 23;

// How far a drawn byte may lie from the reference: not at all, by one, or not at all except for
// the colour bytes of pixels whose reference alpha is 0.
enum class Compare { kExact, kWithinOne, kAlphaThenVisibleColour };

class ImporterOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here still leads to TearDown, with dir empty.
        if (!HaveTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_EQ(EnterMovies(), noErr);
        dir = TempDir();
        ASSERT_FALSE(dir.empty());
        WriteFile(dir + "/opaque.rgba", ToBytes(Pattern(kW, kH, false)));
        WriteFile(dir + "/alpha.rgba", ToBytes(Pattern(kW, kH, true)));
    }
    void TearDown() override
    {
        // An empty dir means SetUp stopped before making the directory, so there is nothing to
        // remove.
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    // Raw video has no header, so the size and pixel format are given before the input. The args
    // go in unquoted and may therefore hold several options with quotes of their own, as the GIF
    // filter does.
    bool Encode(const std::string& source, const std::string& args, const std::string& out)
    {
        return Run("ffmpeg -y -v error -f rawvideo -pix_fmt rgba -s " + std::to_string(kW) + "x" + std::to_string(kH) +
                   " -i '" + dir + "/" + source + "' " + args + " '" + dir + "/" + out + "'");
    }
    // An empty result stands for a failed decode; callers notice it through the size comparison.
    Bytes FfmpegRGBA(const std::string& file)
    {
        const std::string raw = dir + "/" + file + ".ref.rgba";
        if (!Run("ffmpeg -y -v error -i '" + dir + "/" + file + "' -frames:v 1 -f rawvideo -pix_fmt rgba '" + raw + "'"))
            return {};
        return ReadFile(raw);
    }
    // The importer's drawing of the data, read through a file URL or a 'hndl' reference with inline data.
    Bytes Imported(const Bytes& file, const std::string& name, bool inlineData, OSType* codec)
    {
        Bytes ref;
        OSType refType;
        // The inline branch writes nothing to disk: the reference itself carries the bytes, and
        // the name is only a label beside them.
        if (inlineData) {
            ref = HandleRef(name, 0, "", file);
            refType = FourCC("hndl");
        } else {
            WriteFile(dir + "/" + name, file);
            ref = URLRef(dir + "/" + name);
            refType = FourCC("url ");
        }
        Handle h = ToHandle(ref);
        ComponentInstance gi = nullptr;
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // After a failure the empty result also fails the size check in ExpectSame.
        EXPECT_EQ(GetGraphicsImporterForDataRef(h, refType, &gi), noErr);
        DisposeHandle(h);
        if (!gi)
            return {};
        ImageDescriptionHandle desc = nullptr;
        EXPECT_EQ(GraphicsImportGetImageDescription(gi, &desc), noErr);
        Bytes out;
        // Without a description, codec keeps the caller's value and out stays empty, so both of
        // the caller's checks fail.
        if (desc) {
            *codec = (**desc).cType;
            EXPECT_EQ((**desc).width, kW);
            EXPECT_EQ((**desc).height, kH);
            // The description has to count the whole file as image data, headers included.
            EXPECT_EQ((**desc).dataSize, SInt32(file.size()));
            DisposeHandle(Handle(desc));
            World w(kW, kH);
            EXPECT_EQ(GraphicsImportSetGWorld(gi, w.gw, nullptr), noErr);
            EXPECT_EQ(GraphicsImportDraw(gi), noErr);
            out = w.RGBA();
        }
        CloseComponent(gi);
        return out;
    }
    std::string dir;
};

void ExpectSame(const Bytes& ours, const Bytes& reference, Compare compare)
{
    ASSERT_EQ(ours.size(), reference.size());
    size_t bad = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        int d = std::abs(int(ours[i]) - int(reference[i]));
        // The alpha byte itself is still compared. For i = 9 the pixel starts at 8 and its alpha
        // is byte 9 - 1 + 3 = 11.
        if (compare == Compare::kAlphaThenVisibleColour && i % 4 != 3 && reference[i - i % 4 + 3] == 0)
            d = 0;   // ffmpeg writes transparent pixels white, giflib leaves them as they are
        // The increment runs just for bytes over the limit, so bad counts them all while only the
        // first five are printed.
        if (d > (compare == Compare::kWithinOne ? 1 : 0) && bad++ < 5)
            ADD_FAILURE() << "byte " << i << " (pixel " << i / 4 << ") is " << int(ours[i]) << ", expected "
                          << int(reference[i]);
    }
    EXPECT_EQ(bad, 0u);
}

TEST_F(ImporterOracleTest, ImportersMatchFfmpeg)
{
    // Each row gives the raw source, the ffmpeg options, the output name whose extension selects
    // the file format, the codec type expected in the description, and the tolerance.
    const struct Case {
        const char* source;
        const char* args;
        const char* file;
        OSType codec;
        // Only the 48-bit PNG gets a tolerance of one: its 16-bit samples must be reduced to 8
        // bits, where two decoders can round differently.
        Compare compare;
    } cases[] = {
        {"opaque.rgba", "-pix_fmt rgb24", "rgb24.png", FourCC("png "), Compare::kExact},
        {"alpha.rgba", "-pix_fmt rgba", "rgba.png", FourCC("png "), Compare::kExact},
        {"opaque.rgba", "-pix_fmt pal8", "pal8.png", FourCC("png "), Compare::kExact},
        {"opaque.rgba", "-pix_fmt gray", "gray.png", FourCC("png "), Compare::kExact},
        {"alpha.rgba", "-pix_fmt ya8", "ya8.png", FourCC("png "), Compare::kExact},
        {"opaque.rgba", "-pix_fmt rgb48be", "rgb48.png", FourCC("png "), Compare::kWithinOne},
        {"opaque.rgba", "-pix_fmt rgb24 -compression_algo raw", "rgb-none.tif", FourCC("tiff"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt rgb24 -compression_algo lzw", "rgb-lzw.tif", FourCC("tiff"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt rgb24 -compression_algo deflate", "rgb-deflate.tif", FourCC("tiff"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt rgb24 -compression_algo packbits", "rgb-pb.tif", FourCC("tiff"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt gray -compression_algo lzw", "gray.tif", FourCC("tiff"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt pal8 -compression_algo packbits", "pal8.tif", FourCC("tiff"), Compare::kExact},
        {"alpha.rgba", "-pix_fmt bgra", "bgra.bmp", FourCC("WRLE"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt bgr24", "bgr24.bmp", FourCC("WRLE"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt rgb555le", "rgb555.bmp", FourCC("WRLE"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt pal8", "pal8.bmp", FourCC("WRLE"), Compare::kExact},
        {"opaque.rgba", "-pix_fmt monob", "monob.bmp", FourCC("WRLE"), Compare::kExact},
        {"alpha.rgba", "-vf 'split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128'",
         "t.gif", FourCC("gif "), Compare::kAlphaThenVisibleColour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(Encode(c.source, c.args, c.file));
        const Bytes reference = FfmpegRGBA(c.file);
        // 37 x 23 x 4 = 3404 bytes; a failed decode gives 0 and ends the test here.
        ASSERT_EQ(reference.size(), size_t(kW) * kH * 4);
        const Bytes file = ReadFile(dir + "/" + c.file);
        for (bool inlineData : {false, true}) {
            SCOPED_TRACE(inlineData ? "inline 'hndl' data" : "file URL");
            // Reset for each pass, so that a failed import cannot pass the codec check with the
            // value of the one before.
            OSType codec = 0;
            // Named so that only the content can choose the importer.
            ExpectSame(Imported(file, "image.dat", inlineData, &codec), reference, c.compare);
            EXPECT_EQ(codec, c.codec);
        }
    }
}

// Reverses the stored rows of a bottom-up file and negates its height. Both changes together
// describe the same picture, so ffmpeg's decode of the untouched file serves as the reference.
TEST_F(ImporterOracleTest, TopDownBMPMatchesBottomUp)
{
    for (const char* fmt : {"bgr24", "pal8", "monob"}) {
        SCOPED_TRACE(fmt);
        const std::string name = std::string("td-") + fmt + ".bmp";
        ASSERT_TRUE(Encode("opaque.rgba", std::string("-pix_fmt ") + fmt, name));
        const Bytes file = ReadFile(dir + "/" + name);
        // The 14-byte file header and the 40-byte info header; the reads at 10 and 22 depend on
        // it.
        ASSERT_GE(file.size(), 54u);
        // The little-endian offset of the pixel data. The top byte is widened first, so that the
        // shift by 24 cannot reach a sign bit.
        const uint32_t offset = file[10] | file[11] << 8 | file[12] << 16 | uint32_t(file[13]) << 24;
        int32_t height;
        std::memcpy(&height, &file[22], 4);
        ASSERT_EQ(height, kH);
        // Taking the stride from the file size includes the row padding: in bgr24, 37 x 3 = 111
        // bytes are padded to 112. It needs the pixel data to run to the end of the file.
        const size_t stride = (file.size() - offset) / kH;
        Bytes flipped(file.begin(), file.begin() + offset);
        // Output row 0 takes stored row 22 and output row 22 takes stored row 0; the headers and
        // any palette were copied unchanged before.
        for (size_t r = 0; r < size_t(kH); ++r)
            flipped.insert(flipped.end(), file.begin() + ptrdiff_t(offset + (kH - 1 - r) * stride),
                           file.begin() + ptrdiff_t(offset + (kH - r) * stride));
        height = -height;
        std::memcpy(&flipped[22], &height, 4);
        OSType codec = 0;
        ExpectSame(Imported(flipped, "flipped.bmp", false, &codec), FfmpegRGBA(name), Compare::kExact);
    }
}

TEST_F(ImporterOracleTest, JPEGMatchesDjpeg)
{
    if (!HaveTool("djpeg") || !HaveTool("jpegtran"))
        GTEST_SKIP() << "djpeg and jpegtran are not installed";
    ASSERT_TRUE(Encode("opaque.rgba", "-pix_fmt yuvj420p -q:v 3", "420.jpg"));
    ASSERT_TRUE(Encode("opaque.rgba", "-pix_fmt yuvj444p -q:v 3", "444.jpg"));
    // jpegtran rearranges the coefficients without decoding to pixels, so these two files cover
    // progressive and single-channel data without another lossy encode.
    ASSERT_TRUE(Run("jpegtran -progressive -outfile '" + dir + "/prog.jpg' '" + dir + "/420.jpg'"));
    ASSERT_TRUE(Run("jpegtran -grayscale -outfile '" + dir + "/grey.jpg' '" + dir + "/444.jpg'"));
    for (const char* name : {"420.jpg", "444.jpg", "prog.jpg", "grey.jpg"}) {
        SCOPED_TRACE(name);
        const std::string pnm = dir + "/" + name + ".pnm";
        ASSERT_TRUE(Run("djpeg -outfile '" + pnm + "' '" + dir + "/" + name + "'"));
        // A binary PGM or PPM: magic, width, height, maximum, one blank, then the samples.
        const Bytes p = ReadFile(pnm);
        ASSERT_GT(p.size(), 2u);
        // P5 is grey with one sample a pixel, P6 is colour with three.
        const int channels = p[1] == '5' ? 1 : 3;
        size_t at = 2;
        int fields[3] = {};
        // Reads 37, 23 and 255 in turn, stopping at the end of the data if the header is cut
        // short.
        for (int f = 0; f < 3; ++f) {
            while (at < p.size() && std::isspace(p[at]))
                ++at;
            while (at < p.size() && std::isdigit(p[at]))
                fields[f] = fields[f] * 10 + (p[at++] - '0');
        }
        // Skips exactly one byte, since a first sample may itself have the value of a blank.
        ++at;
        ASSERT_EQ(fields[0], kW);
        ASSERT_EQ(fields[1], kH);
        ASSERT_EQ(p.size() - at, size_t(kW) * kH * channels);
        Bytes reference;
        // Grey samples are repeated into red, green and blue, and alpha is set opaque, to match
        // the layout of World's RGBA.
        for (size_t i = at; i < p.size(); i += size_t(channels)) {
            for (int c = 0; c < 3; ++c)
                reference.push_back(p[i + (channels == 3 ? size_t(c) : 0)]);
            reference.push_back(255);
        }
        OSType codec = 0;
        ExpectSame(Imported(ReadFile(dir + "/" + name), name, false, &codec), reference, Compare::kExact);
        EXPECT_EQ(codec, FourCC("jpeg"));
    }
}

}   // namespace
