// Decompression sequences fed descriptions and frames from outside, in the fuzz target's layout: codec
// and world choice, width and height in fours, depth, a 16-bit extension length, the extension, the frame.
#include <CarbonCore/MacMemory.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadData(const std::string& name)
{
    std::ifstream in(std::string(KINOPORT_TEST_DATA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Input {
    ImageDescription id{};
    std::vector<uint8_t> extension, frame;
};

// Only the 'mp4v' entry of the fuzz target's codec list is used here.
Input Parse(const std::vector<uint8_t>& data)
{
    Input in;
    if (data.size() < 8)
        return in;
    const size_t extLength = std::min<size_t>(size_t(data[5]) << 8 | data[6], data.size() - 7);
    in.id.cType = FourCC("mp4v");
    in.id.width = SInt16(1 + data[2] * 4);
    in.id.height = SInt16(1 + data[3] * 4);
    in.id.depth = SInt16(data[4] & 0x3F);
    in.id.clutID = -1;
    in.extension.assign(data.begin() + 7, data.begin() + 7 + extLength);
    in.frame.assign(data.begin() + 7 + extLength, data.end());
    in.id.idSize = SInt32(86 + extLength);
    return in;
}

// Decodes the one frame into a fresh 32-bit ARGB world and returns its pixels.
std::vector<uint8_t> Draw(const Input& in)
{
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&in.id), reinterpret_cast<const uint8_t*>(&in.id) + 86);
    bytes.insert(bytes.end(), in.extension.begin(), in.extension.end());
    Handle desc = nullptr;
    EXPECT_EQ(PtrToHand(bytes.data(), &desc, Size(bytes.size())), noErr);
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, 37, 53};
    EXPECT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
    std::vector<uint8_t> pixels;
    if (!desc || !world)
        return pixels;
    ImageSequence seq = nullptr;
    EXPECT_EQ(DecompressSequenceBeginS(&seq, ImageDescriptionHandle(desc), nullptr, 0, world, nullptr, nullptr, nullptr,
                                       64, nullptr, 0, 1024, nullptr),
              noErr);
    if (seq) {
        std::vector<uint8_t> frame = in.frame;
        EXPECT_EQ(
            DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(frame.data()), long(frame.size()), 0, nullptr, nullptr),
            noErr);
        EXPECT_EQ(CDSequenceEnd(seq), noErr);
        PixMapHandle pm = GetGWorldPixMap(world);
        const auto* base = reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pm));
        const size_t rowBytes = size_t(GetPixRowBytes(pm));
        for (int y = 0; y < bounds.bottom; ++y)
            pixels.insert(pixels.end(), base + y * rowBytes, base + y * rowBytes + 4 * bounds.right);
    }
    DisposeGWorld(world);
    DisposeHandle(desc);
    return pixels;
}

class Decompression : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

// The frame's visual object names matrix code 140, which no standard defines: the frame still draws over
// the whole world, as it does with the BT.601 matrix stated.
TEST_F(Decompression, UnknownMatrixCodeDrawsAsBT601)
{
    const std::vector<uint8_t> data = ReadData("mp4v-matrix-140.bin");
    ASSERT_EQ(data.size(), 25u);
    const Input unknown = Parse(data);
    // The matrix code's eight bits sit in the low six bits of one byte and the high two of the next.
    const uint8_t visualObject[] = {0x00, 0x00, 0x01, 0xB5};
    auto at = std::search(unknown.frame.begin(), unknown.frame.end(), std::begin(visualObject), std::end(visualObject));
    ASSERT_NE(at, unknown.frame.end());
    const size_t matrix = size_t(at - unknown.frame.begin()) + 8;
    ASSERT_EQ((unknown.frame[matrix] & 0x3F) << 2 | unknown.frame[matrix + 1] >> 6, 140);
    auto withMatrix = [&](uint8_t code) {
        Input in = unknown;
        in.frame[matrix] = uint8_t((in.frame[matrix] & 0xC0) | code >> 2);
        in.frame[matrix + 1] = uint8_t((in.frame[matrix + 1] & 0x3F) | (code & 3) << 6);
        return in;
    };

    const std::vector<uint8_t> drawn = Draw(unknown);
    ASSERT_EQ(drawn.size(), size_t(37 * 53 * 4));
    for (size_t i = 0; i < drawn.size(); i += 4)
        ASSERT_EQ(drawn[i], 0xFF) << "pixel " << i / 4 << " was not drawn";
    EXPECT_EQ(drawn, Draw(withMatrix(6)));   // SMPTE 170M, the BT.601 matrix
}

}   // namespace
