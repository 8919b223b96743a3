/*
 * Checks how the artwork-cache reader finds the picture embedded in a synthesised .itc file, and
 * how importers and movies are made from such a file or from a plain picture. Headers are built
 * from an accepted default with a few fields changed, so a boundary can be tried from both sides.
 * Real PNG data is then wrapped by Embed and opened through the importer and movie calls, whose
 * results must match those of the same picture stored plainly. Refusals must also clear the
 * outputs.
 */
#include "qtutils/images/UQTUtilsArtwork.h"

#include "ImagesTestSupport.h"

#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace images_test;

class UQTUtilsArtworkTest : public TempFolderTest {};

// The default file has H = 284, D = 208 and S = 4096 - 284 = 3812, which puts the image at 492
// with 3604 bytes. Cases come in pairs around a limit where they can; -208 is the File Manager's
// bad-format error.
TEST_F(UQTUtilsArtworkTest, HeaderRules)
{
    struct Case {
        const char* name;
        Itc itc;
        OSErr expected;
    };
    // Returns a changed copy of the default, so no case inherits a change from another.
    auto with = [](auto change) {
        Itc c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"smallest accepted", Itc{}, noErr},
        {"4095 bytes", with([](Itc& c) { c.fileSize = 4095; }), -208},
        {"16 MiB accepted", with([](Itc& c) { c.fileSize = int64_t(16) << 20; }), noErr},
        {"16 MiB + 1", with([](Itc& c) {
             c.fileSize = (int64_t(16) << 20) + 1;
             // S is set explicitly because 0 would stretch the item to the end of the larger file;
             // this way the file size is the only thing that differs from an accepted file.
             c.itemSize = 4096 - 284;
         }),
         -208},
        {"H 283", with([](Itc& c) { c.headerSize = 283; }), -208},
        {"H + 208 past 4096", with([](Itc& c) {
             // 3889 + 208 = 4097, one byte past the first 4096.
             c.headerSize = 3889;
             c.itemHeader = 1;
         }),
         -208},
        {"H wraps in 32 bits", with([](Itc& c) { c.headerSize = 0xFFFFFF40; }), -208},
        {"no itch", with([](Itc& c) { c.itch = "itcH"; }), -208},
        {"no artw", with([](Itc& c) { c.artw = "artx"; }), -208},
        {"no item", with([](Itc& c) { c.item = "iten"; }), -208},
        {"D 207", with([](Itc& c) { c.itemHeader = 207; }), -208},
        {"H + D + 100 at 4096", with([](Itc& c) {
             // 284 + 3712 + 100 = 4096 exactly. The 8192-byte file gives S = 7908, so the item
             // itself has ample room and only the 4096 limit decides this case and the next.
             c.itemHeader = 3712;
             c.fileSize = 8192;
         }),
         noErr},
        {"H + D + 100 past 4096", with([](Itc& c) {
             c.itemHeader = 3713;
             c.fileSize = 8192;
         }),
         -208},
        {"D wraps in 32 bits", with([](Itc& c) { c.itemHeader = 0xFFFFFFF0; }), -208},
        {"S = D + 100", with([](Itc& c) { c.itemSize = 308; }), noErr},
        {"S = D + 99", with([](Itc& c) { c.itemSize = 307; }), -208},
        {"H + S past the file", with([](Itc& c) { c.itemSize = 4096 - 284 + 1; }), -208},
        {"S wraps in 32 bits", with([](Itc& c) { c.itemSize = 0xFFFFFFFF; }), -208},
        {"GIF data", with([](Itc& c) {
             c.image = {'G', 'I', 'F', '8'};
         }),
         -208},
        {"JPEG data", with([](Itc& c) {
             c.image = {0xFF, 0xD8, 0xFF, 0xE0};
         }),
         noErr},
        {"BMP data", with([](Itc& c) {
             c.image = {'B', 'M', 0, 0};
         }),
         noErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("a.itc", Build(c.itc));
        // Non-zero starting values make it visible that a refusal writes zeros instead of leaving
        // the outputs alone.
        uint32_t offset = 1, size = 1;
        OSType type = 1;
        EXPECT_EQ(UQTUtils::GetArtworkCacheImageInfo(TFSSpec(path.c_str()), offset, size, type), c.expected);
        if (c.expected == noErr) {
            // Repeats the rule of Build: an item size of 0 stands for everything from H to the end
            // of the file.
            const uint32_t s = c.itc.itemSize ? c.itc.itemSize : uint32_t(c.itc.fileSize - c.itc.headerSize);
            EXPECT_EQ(offset, c.itc.headerSize + c.itc.itemHeader);
            EXPECT_EQ(size, s - c.itc.itemHeader);
            // The first byte is enough here, because the accepted cases hold only JPEG, BMP or PNG
            // data.
            const OSType expectedType = c.itc.image[0] == 0xFF  ? FourCC("JPEG")
                                        : c.itc.image[0] == 'B' ? FourCC("BMPf")
                                                                : FourCC("PNGf");
            EXPECT_EQ(type, expectedType);
        } else {
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(type, 0u);
        }
    }
}

TEST_F(UQTUtilsArtworkTest, NamesAndMissingFiles)
{
    const Bytes good = Build(Itc{});
    uint32_t offset = 0, size = 0;
    OSType type = 0;
    // The extension matches in upper case as well.
    EXPECT_EQ(UQTUtils::GetArtworkCacheImageInfo(TFSSpec(Write("b.ITC", good).c_str()), offset, size, type), noErr);
    EXPECT_EQ(type, FourCC("PNGf"));
    EXPECT_EQ(offset, 492u);
    EXPECT_EQ(size, 3604u);
    // The same good bytes are refused when .itc is not the last extension. The offset still holds
    // 492 from the call above, so the 0 below shows it was cleared.
    EXPECT_EQ(UQTUtils::GetArtworkCacheImageInfo(TFSSpec(Write("b.itc.png", good).c_str()), offset, size, type), -208);
    EXPECT_EQ(offset, 0u);
    // -43 is the File Manager's file-not-found error, kept distinct from the bad-format one.
    EXPECT_EQ(UQTUtils::GetArtworkCacheImageInfo(TFSSpec((mDir + "/missing.itc").c_str()), offset, size, type), -43);
    GraphicsImportComponent gi = nullptr;
    EXPECT_EQ(UQTUtils::OpenGraphicsImporter(TFSSpec((mDir + "/missing.png").c_str()), gi), -43);
    EXPECT_EQ(gi, nullptr);
}

TEST_F(UQTUtilsArtworkTest, ImporterReadsTheEmbeddedImage)
{
    const Bytes png = EncodePNG(Gradient(53, 7));
    const std::string path = Write("art.itc", Embed(png));
    GraphicsImportComponent gi = nullptr;
    ASSERT_EQ(UQTUtils::OpenGraphicsImporter(TFSSpec(path.c_str()), gi), noErr);
    ASSERT_NE(gi, nullptr);
    Rect bounds{};
    EXPECT_EQ(GraphicsImportGetNaturalBounds(gi, &bounds), noErr);
    EXPECT_EQ(bounds.right - bounds.left, 53);
    EXPECT_EQ(bounds.bottom - bounds.top, 7);
    UInt32 offset = 0, size = 0;
    EXPECT_EQ(GraphicsImportGetDataOffsetAndSize(gi, &offset, &size), noErr);
    EXPECT_EQ(offset, 492u);
    // Embed leaves filler after the item, so this fails if the importer takes the rest of the file
    // instead of the item's own length.
    EXPECT_EQ(size, png.size());
    CloseComponent(gi);

    // The same picture as a plain file, and a file no importer takes.
    const std::string plain = Write("art.png", png);
    ASSERT_EQ(UQTUtils::OpenGraphicsImporter(TFSSpec(plain.c_str()), gi), noErr);
    EXPECT_EQ(GraphicsImportGetNaturalBounds(gi, &bounds), noErr);
    EXPECT_EQ(bounds.right, 53);
    CloseComponent(gi);
    const std::string text = Write("notes.txt", Bytes(100, 'x'));
    // gi still holds the value of the instance closed above, so the null check that follows proves
    // that the failing call resets it.
    EXPECT_NE(UQTUtils::OpenGraphicsImporter(TFSSpec(text.c_str()), gi), noErr);
    EXPECT_EQ(gi, nullptr);
}

struct MovieShape {
    int width, height;
    TimeValue sampleDuration;
    OSType codec;
};

// Reduces a movie of one track and one sample to the values the test compares. A description too
// small to be an image's leaves codec at 0, so the comparison fails without reading past the
// handle.
MovieShape Shape(Movie m)
{
    MovieShape s{0, 0, 0, 0};
    EXPECT_EQ(GetMovieTrackCount(m), 1);
    Track t = GetMovieIndTrack(m, 1);
    Fixed w = 0, h = 0;
    GetTrackDimensions(t, &w, &h);
    // Track dimensions are 16.16 fixed point; the shift keeps the whole pixels.
    s.width = w >> 16;
    s.height = h >> 16;
    Media md = GetTrackMedia(t);
    EXPECT_EQ(GetMediaSampleCount(md), 1);
    // With a single sample, the media's duration is that sample's duration.
    s.sampleDuration = GetMediaDuration(md);
    // Starts empty because the toolbox resizes the handle to fit the description.
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(md, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
    if (GetHandleSize(desc) >= Size(sizeof(ImageDescription)))
        s.codec = (**reinterpret_cast<ImageDescriptionHandle>(desc)).cType;
    DisposeHandle(desc);
    return s;
}

TEST_F(UQTUtilsArtworkTest, GraphicsFileMoviesOfOneFrame)
{
    const Bytes png = EncodePNG(Gradient(41, 9));
    const std::string itc = Write("cover.itc", Embed(png));
    const std::string plain = Write("cover.png", png);
    for (const std::string& path : {itc, plain}) {
        SCOPED_TRACE(path);
        Movie m = UQTUtils::NewMovieFromGraphicsFile(TFSSpec(path.c_str()), 6000);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(GetMovieTimeScale(m), 600);
        const MovieShape s = Shape(m);
        EXPECT_EQ(s.width, 41);
        EXPECT_EQ(s.height, 9);
        // At the movie's 600 units a second, the 40 units also seen in the movie duration below
        // last 1/15 second.
        EXPECT_EQ(s.sampleDuration, 40);
        EXPECT_EQ(s.codec, FourCC("png "));
        EXPECT_EQ(GetMovieDuration(m), 40);
        DisposeMovie(m);
        // A second argument of 0 still gives the frame a length, 200 units, and not an empty
        // movie.
        m = UQTUtils::NewMovieFromGraphicsFile(TFSSpec(path.c_str()), 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Shape(m).sampleDuration, 200);
        DisposeMovie(m);
    }
    EXPECT_EQ(UQTUtils::NewMovieFromGraphicsFile(TFSSpec((mDir + "/none.png").c_str()), 0), nullptr);
    EXPECT_EQ(UQTUtils::NewMovieFromGraphicsFile(TFSSpec(Write("x.txt", Bytes(64, 1)).c_str()), 0), nullptr);
}

}   // namespace
