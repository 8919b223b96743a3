// Graphics importers: the importer chosen for a data reference, descriptions, offsets and limits, and the
// pixels they draw, through file URLs and 'hndl' references with inline data.

#include "GripTestSupport.h"

#include <QuickTime/Movies.h>

#include <unistd.h>

using namespace grip_test;

namespace {

// Gives each test its own scratch directory, removed in TearDown, and two helpers that take an
// open importer and leave closing it to the caller.
class GraphicsImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        dir = TempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // The importer's kind is its component subtype, so asking the open instance for its
    // description tells which importer was chosen.
    OSType KindOf(ComponentInstance gi)
    {
        ComponentDescription cd{};
        EXPECT_EQ(GetComponentInfo(Component(gi), &cd, nullptr, nullptr, nullptr), noErr);
        return cd.componentSubType;
    }

    // Draws through the importer into a cleared world of its natural size; the world's RGBA.
    Bytes Drawn(ComponentInstance gi, Rect* natural = nullptr)
    {
        // Zeroed first, so that when the bounds call fails without writing, the size test below
        // returns an empty result instead of reading an unset rectangle.
        Rect r{};
        EXPECT_EQ(GraphicsImportGetNaturalBounds(gi, &r), noErr);
        if (natural)
            *natural = r;
        if (r.right <= 0 || r.bottom <= 0)
            return {};
        // The right and bottom edges serve as width and height, which holds for natural bounds
        // that start at 0,0.
        World w(r.right, r.bottom);
        // Unless the caller has set a bounds rectangle, Draw fills the world's bounds. As the
        // world has the image's natural size, pixels land one to one and can be compared without
        // scaling.
        EXPECT_EQ(GraphicsImportSetGWorld(gi, w.gw, nullptr), noErr);
        EXPECT_EQ(GraphicsImportDraw(gi), noErr);
        return w.RGBA();
    }

    std::string dir;
};

// A picture file: 512 zero bytes, then a picture of the PNG drawn onto its frame.
Bytes PictFile(const Bytes& png, int w, int h)
{
    // A cleared handle leaves the remaining description fields zero; those set below identify the
    // codec, the size and the length of the PNG data.
    ImageDescriptionHandle desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
    (**desc).idSize = sizeof(ImageDescription);
    (**desc).cType = FourCC("png ");
    (**desc).width = SInt16(w);
    (**desc).height = SInt16(h);
    (**desc).dataSize = SInt32(png.size());
    World world(w, h);
    // Rect lists top, left, bottom, right, so the height comes before the width.
    const Rect frame{0, 0, SInt16(h), SInt16(w)};
    // Recording must be open before DecompressImage, because that call becomes the picture's
    // content. The world above is there to give the call a destination; its pixels are not used.
    PicHandle pic = OpenPicture(&frame);
    EXPECT_NE(pic, nullptr);
    EXPECT_EQ(DecompressImage(reinterpret_cast<Ptr>(const_cast<UInt8*>(png.data())), desc, world.pm(), nullptr,
                              nullptr, 0, nullptr),
              noErr);
    ClosePicture();
    DisposeHandle(Handle(desc));
    // These 512 bytes stand for the picture file header, which is why the tests expect an offset
    // of 512 for a picture file.
    Bytes file(512, 0);
    // The length comes from the handle because picSize keeps just the low 16 bits: a picture of
    // 70000 bytes would read there as 4464.
    file.insert(file.end(), reinterpret_cast<UInt8*>(*pic), reinterpret_cast<UInt8*>(*pic) + GetHandleSize(Handle(pic)));
    KillPicture(pic);
    return file;
}

// Walks down the order of precedence. Cases with known content carry conflicting hints that must
// lose; cases with unknown content drop the stronger hints one at a time until the name decides or
// nothing does.
TEST_F(GraphicsImportTest, ChoosesByContentThenFileTypeThenMimeThenName)
{
    const Bytes png = EncodePNG(Pattern(4, 3, false));
    const Bytes bmp = EncodeBMP24(Pattern(4, 3, false));
    const Bytes pict = PictFile(png, 4, 3);
    // A run of one repeated byte matches no image signature, so the result can come just from the
    // hints.
    const Bytes unknown(64, 0x5A);
    struct Case {
        const char* what;
        bool file;           // a file URL named `name`, else a 'hndl' reference
        const Bytes* content;
        const char* name;
        OSType fileType;
        const char* mime;
        OSType expected;     // 0: no importer
    } cases[] = {
        {"content beats every hint", false, &png, "image.jpg", FourCC("JPEG"), "image/gif", FourCC("PNGf")},
        {"BMP content", false, &bmp, "image.png", FourCC("PNGf"), "image/png", FourCC("BMPf")},
        {"picture behind its file header", false, &pict, "", 0, "", FourCC("PICT")},
        {"file type beats mime and name", false, &unknown, "image.bmp", FourCC("GIFf"), "image/png", FourCC("GIFf")},
        {"mime beats name", false, &unknown, "image.bmp", 0, "image/tiff", FourCC("TIFF")},
        {"mime of the picture kind", false, &unknown, "", 0, "image/pict", FourCC("PICT")},
        {"name last", false, &unknown, "image.pct", 0, "", FourCC("PICT")},
        {"name in capitals", false, &unknown, "COVER.JPEG", 0, "", FourCC("JPEG")},
        {"nothing to go by", false, &unknown, "image", 0, "", 0},
        {"unknown file type falls to mime", false, &unknown, "", FourCC("zzzz"), "image/x-bmp", FourCC("BMPf")},
        {"file content", true, &bmp, "a.gif", 0, "", FourCC("BMPf")},
        {"file name", true, &unknown, "cover.tif", 0, "", FourCC("TIFF")},
        {"file with no hint", true, &unknown, "cover.dat", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes ref;
        OSType refType;
        // A file URL carries neither a type nor a mime string, so for these cases the name's
        // extension is the one hint besides the content.
        if (c.file) {
            const std::string path = dir + "/" + c.name;
            WriteFile(path, *c.content);
            ref = URLRef(path);
            refType = FourCC("url ");
        } else {
            ref = HandleRef(c.name, c.fileType, c.mime, *c.content);
            refType = FourCC("hndl");
        }
        Handle h = ToHandle(ref);
        ComponentInstance gi = nullptr;
        const OSErr err = GetGraphicsImporterForDataRef(h, refType, &gi);
        // With no importer expected, both the error and the untouched null instance are checked,
        // and there is nothing to close.
        if (c.expected == 0) {
            EXPECT_EQ(err, cantFindHandler);
            EXPECT_EQ(gi, nullptr);
        } else {
            // This must stop the test on failure, since KindOf and CloseComponent need an open
            // instance.
            ASSERT_EQ(err, noErr);
            EXPECT_EQ(KindOf(gi), c.expected);
            CloseComponent(gi);
        }
        DisposeHandle(h);
    }
}

// Runs one 13 x 7 image through each importer and checks description, offset, size and pixels. The
// odd width brings row padding into play: a 24-bit BMP row is 39 bytes padded to 40.
TEST_F(GraphicsImportTest, DescriptionsBoundsAndPixels)
{
    const imaging::RGBAImage alpha = Pattern(13, 7, true);
    const imaging::RGBAImage opaque = Pattern(13, 7, false);
    const Bytes png = EncodePNG(alpha);
    Bytes jpeg, tiff;
    {
        // The last field tells the encoder whether to use alpha. JPEG cannot store it, so it gets
        // the opaque pattern, while the TIFF below keeps its alpha.
        imaging::EncodeSource s{opaque.width, opaque.height, opaque.RowBytes(), opaque.pixels.get(), false};
        ASSERT_TRUE(imaging::EncodeJPEG(s, 90, jpeg));
        imaging::EncodeSource t{alpha.width, alpha.height, alpha.RowBytes(), alpha.pixels.get(), true};
        ASSERT_TRUE(imaging::EncodeTIFF(t, imaging::kTIFFCompressionNone, tiff));
    }
    const Bytes bmp = EncodeBMP24(opaque);
    const Bytes pict = PictFile(EncodePNG(opaque), 13, 7);
    // The JPEG's own decode is what the importer must show; TIFF keeps colour within premultiplication.
    imaging::RGBAImage jpegPixels;
    // Decoding the JPEG directly makes the expected pixels include its compression loss, so the
    // importer can be held to a tolerance of 0.
    ASSERT_TRUE(imaging::DecodeJPEG(jpeg.data(), jpeg.size(), jpegPixels));
    // The offset is the number of file bytes before the image data; the description's dataSize and
    // the reported size must both equal the file size less that offset. The tolerance is the
    // largest difference allowed in a single channel byte.
    struct Case {
        const char* name;
        const Bytes* file;
        OSType importer, codec;
        SInt16 depth;
        UInt32 offset;
        Bytes expected;
        int tolerance;
    } cases[] = {
        {"a.png", &png, FourCC("PNGf"), FourCC("png "), 32, 0, ToBytes(alpha), 0},
        {"a.jpg", &jpeg, FourCC("JPEG"), FourCC("jpeg"), 24, 0, ToBytes(jpegPixels), 0},
        {"a.tif", &tiff, FourCC("TIFF"), FourCC("tiff"), 32, 0, ToBytes(alpha), 4},
        {"a.bmp", &bmp, FourCC("BMPf"), FourCC("WRLE"), 24, 0, ToBytes(opaque), 0},
        {"a.pct", &pict, FourCC("PICT"), FourCC("qdrw"), 32, 512, ToBytes(opaque), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        WriteFile(path, *c.file);
        Handle h = ToHandle(URLRef(path));
        ComponentInstance gi = nullptr;
        ASSERT_EQ(GetGraphicsImporterForDataRef(h, FourCC("url "), &gi), noErr);
        DisposeHandle(h);
        EXPECT_EQ(KindOf(gi), c.importer);
        ImageDescriptionHandle desc = nullptr;
        ASSERT_EQ(GraphicsImportGetImageDescription(gi, &desc), noErr);
        // 86 bytes is an image description with no extensions appended.
        EXPECT_EQ((**desc).idSize, 86);
        EXPECT_EQ((**desc).cType, c.codec);
        EXPECT_EQ((**desc).width, 13);
        EXPECT_EQ((**desc).height, 7);
        EXPECT_EQ((**desc).depth, c.depth);
        EXPECT_EQ((**desc).dataSize, SInt32(c.file->size() - c.offset));
        DisposeHandle(Handle(desc));
        // Starting at 99 makes an expected offset of 0 meaningful: it shows that the call wrote
        // the value.
        UInt32 offset = 99, size = 0;
        ASSERT_EQ(GraphicsImportGetDataOffsetAndSize(gi, &offset, &size), noErr);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, c.file->size() - c.offset);
        Rect natural;
        const Bytes drawn = Drawn(gi, &natural);
        EXPECT_EQ(natural.left, 0);
        EXPECT_EQ(natural.top, 0);
        EXPECT_EQ(natural.right, 13);
        EXPECT_EQ(natural.bottom, 7);
        // Must be fatal, because the loop below indexes both buffers by the length of the first.
        ASSERT_EQ(drawn.size(), c.expected.size());
        // Keeping the largest difference gives one failure message per image instead of up to 364,
        // one for each of the 13 x 7 x 4 bytes.
        int worst = 0;
        for (size_t i = 0; i < drawn.size(); ++i)
            worst = std::max(worst, std::abs(int(drawn[i]) - int(c.expected[i])));
        EXPECT_LE(worst, c.tolerance);
        CloseComponent(gi);
    }
}

// Reads a PNG embedded in a larger file through an offset and a limit, and requires the same
// pixels as the PNG in a file of its own. It then moves the limit to show that it is honoured
// exactly.
TEST_F(GraphicsImportTest, ArtworkCacheImageReadWithOffsetAndLimit)
{
    const imaging::RGBAImage img = Pattern(21, 9, true);
    const Bytes png = EncodePNG(img);
    // The artwork-cache layout: a 284-byte 'itch' header atom with the 'artw' marker, then an 'item' atom
    // whose 208-byte header precedes the image; the file is padded past 4096 bytes.
    const uint32_t H = 284, D = 208, S = D + uint32_t(png.size());
    Bytes itc;
    AppendBE32(itc, H);
    AppendBE32(itc, FourCC("itch"));
    itc.resize(24, 0);
    AppendBE32(itc, FourCC("artw"));
    // Pads the first atom to its declared length, so that the 'item' atom begins exactly at H.
    itc.resize(H, 0);
    AppendBE32(itc, S);
    AppendBE32(itc, FourCC("item"));
    AppendBE32(itc, D);
    itc.resize(H + D, 0);
    itc.insert(itc.end(), png.begin(), png.end());
    itc.resize(std::max<size_t>(itc.size() + 100, 4096), 0xEE);   // bytes after the image must not be read as it
    const std::string itcPath = dir + "/art.itc", pngPath = dir + "/art.png";
    WriteFile(itcPath, itc);
    WriteFile(pngPath, png);

    ComponentInstance plain = nullptr;
    Handle ph = ToHandle(URLRef(pngPath));
    ASSERT_EQ(GetGraphicsImporterForDataRef(ph, FourCC("url "), &plain), noErr);
    DisposeHandle(ph);
    const Bytes expected = Drawn(plain);
    CloseComponent(plain);
    // Ties the baseline to the source pixels; without this, two reads that were wrong in the same
    // way would still agree.
    ASSERT_EQ(expected, ToBytes(img));

    ComponentInstance gi = nullptr;
    // Opened by kind, as the file begins with the 'itch' atom and not with a PNG signature.
    ASSERT_EQ(OpenADefaultComponent(GraphicsImporterComponentType, FourCC("PNGf"), &gi), noErr);
    Handle h = ToHandle(URLRef(itcPath));
    ASSERT_EQ(GraphicsImportSetDataReference(gi, h, FourCC("url ")), noErr);
    DisposeHandle(h);
    // The limit is an end position in the file, not a length: the range runs from 492 to 492 plus
    // the PNG's size, and the reported size is the difference. It is set after the data reference
    // it applies to.
    ASSERT_EQ(GraphicsImportSetDataReferenceOffsetAndLimit(gi, H + D, H + D + UInt32(png.size())), noErr);
    UInt32 offset = 0, size = 0;
    ASSERT_EQ(GraphicsImportGetDataOffsetAndSize(gi, &offset, &size), noErr);
    EXPECT_EQ(offset, H + D);
    EXPECT_EQ(size, png.size());
    EXPECT_EQ(Drawn(gi), expected);

    // A limit short of the image's end cuts it exactly there: the PNG is then incomplete.
    ASSERT_EQ(GraphicsImportSetDataReferenceOffsetAndLimit(gi, H + D, H + D + UInt32(png.size()) - 20), noErr);
    ASSERT_EQ(GraphicsImportGetDataOffsetAndSize(gi, &offset, &size), noErr);
    EXPECT_EQ(size, png.size() - 20);
    Rect r;
    // PNG's closing chunk takes 12 bytes, so a cut of 20 also removes the last 8 bytes of the
    // chunk before it. The bounds call must already fail on such data.
    EXPECT_NE(GraphicsImportGetNaturalBounds(gi, &r), noErr);
    // A limit below the offset is refused.
    EXPECT_EQ(GraphicsImportSetDataReferenceOffsetAndLimit(gi, 100, 99), paramErr);
    CloseComponent(gi);
}

// Feeds the same bytes once through a file URL and once inline, and requires equal offsets, sizes
// and pixels. The file's results are the baseline, so no expected values are spelled out.
TEST_F(GraphicsImportTest, InlineHandleDataGivesThePlainFilePixels)
{
    const imaging::RGBAImage opaque = Pattern(9, 6, false);
    // The PNG keeps alpha to cover the straight-alpha path; the BMP encoder writes no alpha, so
    // the other two use the opaque image.
    const Bytes png = EncodePNG(Pattern(9, 6, true));
    const Bytes bmp = EncodeBMP24(opaque);
    const Bytes pict = PictFile(EncodePNG(opaque), 9, 6);
    struct Case {
        const char* name;
        const Bytes* data;
        OSType fileType;
        const char* mime;
    } cases[] = {{"image.png", &png, FourCC("PNGf"), "image/png"},
                 {"image.bmp", &bmp, FourCC("BMPf"), "image/x-bmp"},
                 {"image.pct", &pict, FourCC("PICT"), "image/pict"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        WriteFile(path, *c.data);
        Handle fh = ToHandle(URLRef(path));
        ComponentInstance fromFile = nullptr;
        ASSERT_EQ(GetGraphicsImporterForDataRef(fh, FourCC("url "), &fromFile), noErr);
        DisposeHandle(fh);
        const Bytes expected = Drawn(fromFile);
        UInt32 fileOffset = 0, fileSize = 0;
        ASSERT_EQ(GraphicsImportGetDataOffsetAndSize(fromFile, &fileOffset, &fileSize), noErr);
        CloseComponent(fromFile);

        Handle h = ToHandle(HandleRef(c.name, c.fileType, c.mime, *c.data));
        ComponentInstance gi = nullptr;
        ASSERT_EQ(GetGraphicsImporterForDataRef(h, FourCC("hndl"), &gi), noErr);
        DisposeHandle(h);   // the importer keeps its own copy of the reference
        UInt32 offset = 0, size = 0;
        ASSERT_EQ(GraphicsImportGetDataOffsetAndSize(gi, &offset, &size), noErr);
        EXPECT_EQ(offset, fileOffset);
        EXPECT_EQ(size, fileSize);
        // Drawn returns an empty buffer when the bounds are empty, and two empty buffers would
        // pass the comparison below.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(Drawn(gi), expected);
        CloseComponent(gi);
    }
}

TEST_F(GraphicsImportTest, DrawsSourceRectOntoBoundsOverTheWorld)
{
    const imaging::RGBAImage img = Pattern(8, 8, false);
    // With no name, type or mime string in the reference, the importer is found by content alone.
    Handle h = ToHandle(HandleRef("", 0, "", EncodePNG(img)));
    ComponentInstance gi = nullptr;
    ASSERT_EQ(GetGraphicsImporterForDataRef(h, FourCC("hndl"), &gi), noErr);
    DisposeHandle(h);
    World w(10, 10);
    // Fills the rows, padding included, with 0x11. A drawn opaque pixel has alpha 255, so this
    // value marks the pixels that Draw left alone.
    std::memset(GetPixBaseAddr(w.pm()), 0x11, size_t(GetPixRowBytes(w.pm())) * 10);
    const Rect src{2, 3, 6, 7};     // 4 x 4 from (3, 2)
    const Rect bounds{5, 1, 9, 5};  // unscaled at (1, 5)
    ASSERT_EQ(GraphicsImportSetGWorld(gi, w.gw, nullptr), noErr);
    ASSERT_EQ(GraphicsImportSetSourceRect(gi, &src), noErr);
    ASSERT_EQ(GraphicsImportSetBoundsRect(gi, &bounds), noErr);
    ASSERT_EQ(GraphicsImportDraw(gi), noErr);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            const UInt8* p = w.At(x, y);
            // Rectangles exclude their right and bottom edges: bounds {5, 1, 9, 5} cover x from 1
            // to 4 and y from 5 to 8.
            if (x >= 1 && x < 5 && y >= 5 && y < 9) {
                // Undoes the bounds origin and adds the source origin: world (1, 5) comes from
                // image (3, 2), and world (4, 8) from image (6, 5).
                const UInt8* s = img.Row(uint32_t(y - 5 + 2)) + (x - 1 + 3) * 4;
                // The world stores A, R, G, B and the image R, G, B, A, so the colour indices
                // differ by one.
                EXPECT_EQ(p[1], s[0]);
                EXPECT_EQ(p[2], s[1]);
                EXPECT_EQ(p[3], s[2]);
                EXPECT_EQ(p[0], 255);
            } else {
                EXPECT_EQ(p[0], 0x11) << x << "," << y;   // untouched
            }
        }
    CloseComponent(gi);
}

}   // namespace
