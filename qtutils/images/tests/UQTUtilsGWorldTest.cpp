/*
 * Checks how graphics worlds are created, measured, inverted, saved and restored, and how file
 * names are sorted into audio, MPEG and image kinds. The world tests make a world, look straight
 * at its pixel map and bytes, and dispose of it, confirming along the way that the caller's port
 * is current again. The scratch world differs in being shared: one pointer serves all callers and
 * is not disposed of here. The file name test needs no world and no file on disk.
 */
#include "qtutils/images/UQTUtilsGWorld.h"

#include "ImagesTestSupport.h"

#include "foundation/LException.h"

#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace images_test;

class UQTUtilsGWorldTest : public MarkerPortTest {};

// Start of row y. The stride comes from the pixel map because rows may be padded beyond their used
// bytes.
UInt8* Row(PixMapHandle pm, int y)
{
    return reinterpret_cast<UInt8*>(GetPixBaseAddr(pm)) + ptrdiff_t(y) * GetPixRowBytes(pm);
}

TEST_F(UQTUtilsGWorldTest, CreateGWorldOverEveryDepth)
{
    // A requested depth and the pixel map it should give. The two differ above 32, where the depth
    // is 32 plus the bits per pixel and asks for a grey table.
    struct Case {
        int depth;
        int pixelSize;
        SInt32 tableSeed;   // 0: direct
        int tableEntries;
    };
    // Depth 34, for example, gives 34 - 32 = 2 bits per pixel and so 4 table entries. For indexed
    // worlds the seed equals the requested depth, which is what tells the grey table of 40 from
    // the colour table of 8.
    const Case cases[] = {
        {1, 1, 1, 2},   {2, 2, 2, 4},   {4, 4, 4, 16},  {8, 8, 8, 256},  {16, 16, 0, 0},   {24, 24, 0, 0},
        {32, 32, 0, 0}, {33, 1, 33, 2}, {34, 2, 34, 4}, {36, 4, 36, 16}, {40, 8, 40, 256},
    };
    const Rect bounds{10, 20, 17, 31};   // 11 x 7, off the origin
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        GWorldPtr w = UQTUtils::CreateGWorld(bounds, c.depth);
        ASSERT_NE(w, nullptr);
        ExpectMarkerCurrent();
        PixMapHandle pm = GetGWorldPixMap(w);
        EXPECT_EQ((**pm).pixelSize, c.pixelSize);
        EXPECT_EQ(UQTUtils::GetGWorldWidth(w), 11);
        EXPECT_EQ(UQTUtils::GetGWorldHeight(w), 7);
        const Rect b = UQTUtils::GetGWorldBounds(w);
        // Rect is four 16-bit fields with no padding, so comparing memory compares all four edges,
        // origin included.
        EXPECT_EQ(std::memcmp(&b, &bounds, sizeof b), 0);
        if (c.tableSeed) {
            ASSERT_NE((**pm).pmTable, nullptr);
            EXPECT_EQ((**(**pm).pmTable).ctSeed, c.tableSeed);
            // ctSize is one less than the number of entries.
            EXPECT_EQ((**(**pm).pmTable).ctSize + 1, c.tableEntries);
            const RGBColor white = (**(**pm).pmTable).ctTable[0].rgb;   // what erasing writes
            // The AND is 0xFFFF only if all three components are; the OR below is 0 only if all
            // three are. White has to be first and black last.
            EXPECT_EQ(white.red & white.green & white.blue, 0xFFFF);
            const int last = c.tableEntries - 1;
            const RGBColor black = (**(**pm).pmTable).ctTable[last].rgb;
            EXPECT_EQ(black.red | black.green | black.blue, 0);
        }
        for (int y = 0; y < 7; ++y) {
            const UInt8* row = Row(pm, y);
            for (int x = 0; x < 11; ++x) {
                // New worlds start white except at depth 32, which starts fully zero, alpha
                // included. In 16-bit pixels white is 0x7FFF: three 5-bit components with the top
                // bit clear.
                switch (c.depth) {
                case 32: EXPECT_EQ(row[x * 4] | row[x * 4 + 1] | row[x * 4 + 2] | row[x * 4 + 3], 0); break;
                case 24: EXPECT_EQ(row[x * 3] & row[x * 3 + 1] & row[x * 3 + 2], 0xFF); break;
                case 16: EXPECT_EQ(row[x * 2] << 8 | row[x * 2 + 1], 0x7FFF); break;
                default: {
                    const int bits = c.pixelSize;
                    // Pixels are packed from the high bits down. At 2 bits, pixel 5 is in byte 10
                    // / 8 = 1, shifted by 8 - 2 - 2 = 4 and masked with 3. Index 0 is the white
                    // entry checked above.
                    const int index = (row[x * bits / 8] >> (8 - bits - (x * bits) % 8)) & ((1 << bits) - 1);
                    EXPECT_EQ(index, 0);
                }
                }
            }
        }
        DisposeGWorld(w);
    }
    // An empty rectangle and an unknown depth both give null, and neither may disturb the current
    // port.
    EXPECT_EQ(UQTUtils::CreateGWorld(Rect{0, 0, 0, 10}, 32), nullptr);
    EXPECT_EQ(UQTUtils::CreateGWorld(bounds, 7), nullptr);
    ExpectMarkerCurrent();
}

TEST_F(UQTUtilsGWorldTest, InvertTwiceIsTheIdentity)
{
    for (int depth : {32, 8, 24}) {
        SCOPED_TRACE(depth);
        GWorldPtr w = UQTUtils::CreateGWorld(Rect{0, 0, 5, 6}, depth);
        ASSERT_NE(w, nullptr);
        PixMapHandle pm = GetGWorldPixMap(w);
        const int bytes = depth / 8;
        // Only the used bytes are set: 6 pixels of 1, 3 or 4 bytes. Alpha bytes get pattern values
        // too, so the test can see whether they are left alone.
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6 * bytes; ++x)
                Row(pm, y)[x] = UInt8(y * 41 + x * 7 + 3);
        std::vector<UInt8> before;
        // Rows are stored without padding, so byte x of row y is at y * 6 * bytes + x in the copy.
        for (int y = 0; y < 5; ++y)
            before.insert(before.end(), Row(pm, y), Row(pm, y) + 6 * bytes);
        UQTUtils::InvertGWorld(w);
        ExpectMarkerCurrent();
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6 * bytes; ++x) {
                const UInt8 was = before[size_t(y * 6 * bytes + x)];
                // 32-bit pixels keep their alpha byte.
                const UInt8 expected = depth == 32 && x % 4 == 0 ? was : UInt8(~was);
                EXPECT_EQ(Row(pm, y)[x], expected) << x << "," << y;
            }
        UQTUtils::InvertGWorld(w);
        std::vector<UInt8> after;
        for (int y = 0; y < 5; ++y)
            after.insert(after.end(), Row(pm, y), Row(pm, y) + 6 * bytes);
        EXPECT_EQ(after, before);
        DisposeGWorld(w);
    }
}

TEST_F(UQTUtilsGWorldTest, SaverRestoresThePortWhenItThrows)
{
    GWorldPtr other = UQTUtils::CreateGWorld(Rect{0, 0, 2, 2}, 32);
    ASSERT_NE(other, nullptr);
    try {
        // Has to be constructed before the port is switched, since it saves what is current at
        // that moment. Its destructor runs while the exception unwinds, before the catch body.
        CGWorldSaver saver;
        SetGWorld(other, nullptr);
        ThrowLException(-50);
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -50);
    }
    ExpectMarkerCurrent();
    // The same round trip with the explicit pair, where the restore is an ordinary call that the
    // code has to reach.
    SavedGWorld saved;
    UQTUtils::SaveGWorld(saved);
    SetGWorld(other, nullptr);
    UQTUtils::RestoreGWorld(saved);
    ExpectMarkerCurrent();
    DisposeGWorld(other);
}

TEST_F(UQTUtilsGWorldTest, ScratchWorldIsOneWorldForEveryThread)
{
    constexpr int kThreads = 8;
    // Each thread writes only its own element and the vector is not resized, so no lock is needed;
    // the results are read after the joins.
    std::vector<GWorldPtr> seen(kThreads, nullptr);
    // The count equals the number of threads, so none passes until the last has arrived. With a
    // different count the threads would hang or start apart.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing i while the threads run.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();   // every thread makes its first call at once
            seen[size_t(i)] = UQTUtils::GetScratchGWorld();
        });
    for (std::thread& t : threads)
        t.join();
    // A call from the main thread has to return the same world, not one per thread. It is not
    // disposed of, as later callers get this same pointer.
    GWorldPtr w = UQTUtils::GetScratchGWorld();
    ASSERT_NE(w, nullptr);
    for (GWorldPtr s : seen)
        EXPECT_EQ(s, w);
    EXPECT_EQ(UQTUtils::GetGWorldWidth(w), 128);
    EXPECT_EQ(UQTUtils::GetGWorldHeight(w), 96);
    const Rect b = UQTUtils::GetGWorldBounds(w);
    EXPECT_EQ(b.top, 0);
    EXPECT_EQ(b.left, 0);
    EXPECT_EQ((**GetGWorldPixMap(w)).pixelSize, 32);
    ExpectMarkerCurrent();
}

TEST_F(UQTUtilsGWorldTest, FileNameTables)
{
    struct Case {
        const char* name;
        bool audio, mpeg, image;
    };
    // No name belongs to more than one kind, and case does not matter. Some placings are easy to
    // get wrong: mp3 and mov count as MPEG, while mp4 belongs to none. The last rows show that a
    // bare "wav" is no extension and that only the final one counts, so "a.wav.txt" matches
    // nothing.
    const Case cases[] = {
        {"a.aif", true, false, false},   {"a.AIFF", true, false, false},     {"a.sd2", true, false, false},
        {"a.sd2f", true, false, false},  {"a.wav", true, false, false},      {"a.ac3", true, false, false},
        {"a.ec3", true, false, false},   {"a.aac", true, false, false},      {"a.m4a", true, false, false},
        {"a.cdda", true, false, false},  {"a.dts", true, false, false},      {"a.cpt", true, false, false},
        {"a.DtsHd", true, false, false}, {"a.mpg", false, true, false},      {"a.mpg1", false, true, false},
        {"a.mpg2", false, true, false},  {"a.mpeg", false, true, false},     {"a.mpeg1", false, true, false},
        {"a.mpeg2", false, true, false}, {"a.m1s", false, true, false},      {"a.m1v", false, true, false},
        {"a.m1a", false, true, false},   {"a.m2s", false, true, false},      {"a.m2v", false, true, false},
        {"a.m2a", false, true, false},   {"a.VOB", false, true, false},      {"a.evo", false, true, false},
        {"a.dat", false, true, false},   {"a.mmv", false, true, false},      {"a.mp1", false, true, false},
        {"a.mp2", false, true, false},   {"a.mp3", false, true, false},      {"a.mpv", false, true, false},
        {"a.mpa", false, true, false},   {"a.mov", false, true, false},      {"a.jpg", false, false, true},
        {"a.jpe", false, false, true},   {"a.JPEG", false, false, true},     {"a.png", false, false, true},
        {"a.gif", false, false, true},   {"a.tiff", false, false, true},     {"a.tif", false, false, true},
        {"a.bmp", false, false, true},   {"a.pdf", false, false, true},      {"a.icns", false, false, true},
        {"a.ps", false, false, true},    {"a.eps", false, false, true},      {"a.psd", false, false, true},
        {"a.pict", false, false, true},  {"a.pct", false, false, true},      {"a.qtif", false, false, true},
        {"a.tga", false, false, true},   {"a.sgi", false, false, true},      {"a.pntg", false, false, true},
        {"a.fpx", false, false, true},   {"a.jp2", false, false, true},      {"a.mp4", false, false, false},
        {"wav", false, false, false},    {"a.wav.txt", false, false, false}, {"a.mkv", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/tmp/") + c.name;   // the tests read names only
        const TFSSpec spec(path.c_str());
        EXPECT_EQ(UQTUtils::IsAudioFileName(spec), c.audio);
        EXPECT_EQ(UQTUtils::IsMPEGFileName(spec), c.mpeg);
        EXPECT_EQ(UQTUtils::IsImageFileName(spec), c.image);
    }
}

}   // namespace
