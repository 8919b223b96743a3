// Still-image codec components through the ICM, pictures recorded and drawn, picture movies, and Quartz
// contexts on worlds.

#include "GripTestSupport.h"

#include <ByteOrder.h>
#include <QuickTime/Movies.h>

#include <CoreGraphics/CoreGraphics.h>

using namespace grip_test;

namespace {

// Takes generated images through the codecs, pictures, movies, sequences and Quartz contexts, and
// compares the pixels that come back. Compress and PNGImage produce compressed data with its
// description, DecompressImage or DrawPicture turns that into pixels in a World, and the tests
// compare its RGBA bytes with the source. The open picture and the current graphics world are
// state outside the test objects, so a test closes what it opens and resets the world it set
// before its local worlds go away. Movies must be entered first, which the fixture does.
class PicturesCodecsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};

// A smooth opaque picture, the kind JPEG is made for.
imaging::RGBAImage Smooth(uint32_t w, uint32_t h)
{
    imaging::RGBAImage img;
    img.Allocate(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            UInt8* p = img.Row(y) + x * 4;
            // x stays below w, so the value never passes 255: at w = 64 the last column gives 255
            // x 63 / 64 = 251.
            p[0] = UInt8(255 * x / w);
            p[1] = UInt8(255 * y / h);
            // The sine keeps this between 28 and 228, so the conversion to a byte does not wrap.
            p[2] = UInt8(128 + 100 * std::sin(double(x + y) / 9));
            p[3] = 255;
        }
    // Has to agree with the alpha of 255 written to each pixel above.
    img.alpha = imaging::Alpha::kOpaque;
    return img;
}

// The outcome of one Compress call. It owns the description handle, so it is handed around by
// reference and not copied.
struct Compressed {
    OSErr err = noErr;
    long bound = 0;
    // Holds the bound plus 64 guard bytes while compressing, and just the compressed bytes after a
    // success.
    Bytes data;
    ImageDescriptionHandle desc = nullptr;
    ~Compressed() { DisposeHandle(Handle(desc)); }
};

// Asks for the bound, compresses into a buffer of that size with a guard behind it, then checks
// the guard and trims. Its assertions return from this helper only, and the codec's own result is
// left in out.err for the test to judge.
void Compress(PixMapHandle pm, CodecType type, CodecQ q, Compressed& out)
{
    ASSERT_EQ(GetMaxCompressionSize(pm, nullptr, 32, q, type, nullptr, &out.bound), noErr);
    ASSERT_GT(out.bound, 0);
    // Guard bytes past the bound catch a write beyond it.
    out.data.assign(size_t(out.bound) + 64, 0xA5);
    out.desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
    // Stored instead of asserted, so that the guard bytes are checked after a failed call too.
    out.err = CompressImage(pm, nullptr, q, type, out.desc, reinterpret_cast<Ptr>(out.data.data()));
    for (size_t i = size_t(out.bound); i < out.data.size(); ++i)
        ASSERT_EQ(out.data[i], 0xA5) << "written past the bound";
    // The size in the description is meaningful only after success.
    if (out.err == noErr)
        out.data.resize(size_t((**out.desc).dataSize));
}

TEST_F(PicturesCodecsTest, CodecsAreRegisteredUnderApple)
{
    const struct {
        OSType kind, type;
        const char* name;
    } expected[] = {
        {decompressorComponentType, FourCC("png "), "PNG"},    {decompressorComponentType, FourCC("jpeg"), "Photo - JPEG"},
        {decompressorComponentType, FourCC("tiff"), "TIFF"},   {decompressorComponentType, FourCC("gif "), "GIF"},
        {decompressorComponentType, FourCC("WRLE"), "BMP"},    {decompressorComponentType, FourCC("qdrw"), "Picture"},
        {compressorComponentType, FourCC("png "), "PNG"},      {compressorComponentType, FourCC("jpeg"), "Photo - JPEG"},
        {compressorComponentType, FourCC("tiff"), "TIFF"},
    };
    for (const auto& e : expected) {
        // Zero for the manufacturer, flags and mask matches any component of that type and
        // subtype, so the manufacturer checked below is a finding and not part of the search.
        ComponentDescription looking{e.kind, e.type, 0, 0, 0};
        Component c = FindNextComponent(nullptr, &looking);
        ASSERT_NE(c, nullptr) << e.name;
        ComponentDescription cd{};
        ASSERT_EQ(GetComponentInfo(c, &cd, nullptr, nullptr, nullptr), noErr);
        EXPECT_EQ(cd.componentManufacturer, FourCC("appl"));
        // The version and codec info are asked of an open instance, not of the component found.
        ComponentInstance ci = OpenComponent(c);
        ASSERT_NE(ci, nullptr);
        EXPECT_EQ(GetComponentVersion(ci), 0x00010000);
        CodecInfo info{};
        ASSERT_EQ(ImageCodecGetCodecInfo(ci, &info), noErr);
        EXPECT_EQ(info.vendor, SInt32(FourCC("appl")));
        // The name is a Pascal string: byte 0 holds the length, 3 for PNG, and the characters
        // follow it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.typeName + 1), info.typeName[0]), e.name);
        CloseComponent(ci);
    }
    // Decompress only.
    for (OSType type : {FourCC("gif "), FourCC("WRLE"), FourCC("qdrw")}) {
        // The same types were found as decompressors above; as compressors they must be missing.
        ComponentDescription looking{compressorComponentType, type, 0, 0, 0};
        EXPECT_EQ(FindNextComponent(nullptr, &looking), nullptr);
    }
}

// Compresses each case at the highest quality, checks the bound and the description, then decodes
// into a second world. How the pixels are compared depends on minPSNR; 0 asks only that decoding
// succeeds, since noise gives JPEG no useful floor.
TEST_F(PicturesCodecsTest, StillCompressorsStayWithinTheirBoundAndDecodeBack)
{
    struct Case {
        CodecType type;
        // At 1 x 1 almost all of the output is format overhead, which a bound worked out from the
        // pixels alone would miss.
        int w, h;
        bool noise, alpha;
        double minPSNR;   // 99: exact
    } cases[] = {
        {FourCC("png "), 1, 1, true, true, 99},     {FourCC("png "), 37, 23, true, true, 99},
        {FourCC("png "), 64, 64, false, false, 99}, {FourCC("tiff"), 1, 1, true, false, 99},
        {FourCC("tiff"), 37, 23, true, false, 99},  {FourCC("jpeg"), 1, 1, true, false, 0},
        {FourCC("jpeg"), 37, 23, true, false, 0},   {FourCC("jpeg"), 64, 48, false, false, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&c.type), 4) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        imaging::RGBAImage img =
            c.type == FourCC("jpeg") ? Smooth(uint32_t(c.w), uint32_t(c.h)) : Pattern(uint32_t(c.w), uint32_t(c.h), c.alpha);
        if (c.noise) {
            // Incompressible content: the worst case for the bound.
            uint32_t seed = 12345;
            for (size_t i = 0; i < img.ByteCount(); ++i) {
                // A linear congruential step that wraps at 32 bits. The byte is taken from bits 16
                // to 23 because the low bits of such a generator repeat quickly.
                seed = seed * 1103515245 + 12345;
                // Without alpha in the case, every fourth byte keeps its value, so the noise does
                // not make an opaque image translucent.
                if (c.alpha || i % 4 != 3)
                    img.pixels[i] = UInt8(seed >> 16);
            }
        }
        World src(c.w, c.h);
        src.Fill(img);
        Compressed out;
        Compress(src.pm(), c.type, codecMaxQuality, out);
        ASSERT_EQ(out.err, noErr);
        // Compress has trimmed the data to the size in the description, so this compares the
        // reported size with the bound.
        EXPECT_LE(long(out.data.size()), out.bound);
        EXPECT_EQ((**out.desc).cType, c.type);
        EXPECT_EQ((**out.desc).vendor, SInt32(FourCC("appl")));
        EXPECT_EQ((**out.desc).width, c.w);
        EXPECT_EQ((**out.desc).height, c.h);
        World back(c.w, c.h);
        ASSERT_EQ(DecompressImage(reinterpret_cast<Ptr>(out.data.data()), out.desc, back.pm(), nullptr, nullptr, 0,
                                  nullptr),
                  noErr);
        if (c.minPSNR >= 99) {
            // Compared with what the source world holds, not with img, so that only the codec's
            // own changes count.
            EXPECT_EQ(back.RGBA(), src.RGBA());
        } else if (c.minPSNR > 0) {
            EXPECT_GE(PSNR(back.RGBA(), src.RGBA(), true), c.minPSNR);
        }
    }
}

TEST_F(PicturesCodecsTest, JPEGQualityFollowsTheCodecQuality)
{
    const imaging::RGBAImage img = Smooth(64, 64);
    World src(64, 64);
    src.Fill(img);
    long previous = 0;
    double previousPSNR = 0;
    // The order from lowest to highest matters: each step must give both more bytes and a higher
    // PSNR than the one before.
    for (CodecQ q : {codecMinQuality, codecNormalQuality, codecHighQuality, codecMaxQuality}) {
        Compressed out;
        Compress(src.pm(), FourCC("jpeg"), q, out);
        ASSERT_EQ(out.err, noErr);
        EXPECT_GT(long(out.data.size()), previous);
        previous = long(out.data.size());
        World back(64, 64);
        ASSERT_EQ(DecompressImage(reinterpret_cast<Ptr>(out.data.data()), out.desc, back.pm(), nullptr, nullptr, 0,
                                  nullptr),
                  noErr);
        const double psnr = PSNR(back.RGBA(), src.RGBA(), true);
        EXPECT_GT(psnr, previousPSNR);
        previousPSNR = psnr;
        // The absolute floor applies to normal quality alone; the other levels are judged by their
        // order.
        if (q == codecNormalQuality) {
            EXPECT_GE(psnr, 35);
        }
    }
}

// A PNG of the image in an 86-byte description.
struct PNGImage {
    // Fills the description by hand. The handle starts cleared, so the fields not set here are
    // zero.
    explicit PNGImage(const imaging::RGBAImage& img)
    {
        data = EncodePNG(img);
        desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
        (**desc).idSize = sizeof(ImageDescription);
        (**desc).cType = FourCC("png ");
        (**desc).width = SInt16(img.width);
        (**desc).height = SInt16(img.height);
        (**desc).dataSize = SInt32(data.size());
    }
    // Frees the description with the object, so a PNGImage must not be copied and must outlive the
    // calls that use desc.
    ~PNGImage() { DisposeHandle(Handle(desc)); }
    // Points into data and holds only as long as data is not resized.
    Ptr ptr() { return reinterpret_cast<Ptr>(data.data()); }
    Bytes data;
    ImageDescriptionHandle desc;
};

// Records one DecompressImage call, checks the picture byte by byte at fixed offsets, then draws
// it at its own size and doubled. Every multi-byte field is read as big-endian, whatever the
// host's order.
TEST_F(PicturesCodecsTest, PictureRecordedAroundDecompressImageDrawsTheSamePixels)
{
    const imaging::RGBAImage img = Pattern(12, 10, true);
    PNGImage png(img);
    World world(12, 10);
    // A Rect is top, left, bottom, right, so this is 12 wide and 10 high.
    const Rect frame{0, 0, 10, 12};
    PicHandle pic = OpenPicture(&frame);
    ASSERT_NE(pic, nullptr);
    // The refused second call must leave the first recording running, as the next lines still
    // record into it.
    EXPECT_EQ(OpenPicture(&frame), nullptr);   // one at a time
    ASSERT_EQ(DecompressImage(png.ptr(), png.desc, world.pm(), nullptr, nullptr, 0, nullptr), noErr);
    ClosePicture();
    ASSERT_EQ(QDError(), noErr);
    EXPECT_EQ(world.RGBA(), ToBytes(img));   // drawn while recorded

    // The layout: size, frame, version 2, the extended header, the clip, one 0x8200 opcode, the end.
    const UInt8* p = reinterpret_cast<const UInt8*>(*pic);
    const size_t size = size_t(GetHandleSize(Handle(pic)));
    // The size field has 16 bits, so a longer picture would store only the low part of its size.
    EXPECT_EQ(LoadBE16(p), UInt16(size));
    EXPECT_EQ(LoadBE16(p + 2), 0);
    EXPECT_EQ(LoadBE16(p + 4), 0);
    EXPECT_EQ(LoadBE16(p + 6), 10);
    EXPECT_EQ(LoadBE16(p + 8), 12);
    // The version opcode 0x0011 followed by 0x02FF, which marks version 2.
    EXPECT_EQ(LoadBE32(p + 10), 0x001102FFu);
    // The header opcode; its 24 bytes of data start at 16, which puts the clip opcode at 16 + 24 =
    // 40.
    EXPECT_EQ(LoadBE16(p + 14), 0x0C00);
    EXPECT_EQ(LoadBE16(p + 16), 0xFFFE);
    EXPECT_EQ(LoadBE16(p + 40), 0x0001);
    // A rectangular region takes 10 bytes, its own length included, so the next opcode stands at
    // 42 + 10 = 52.
    EXPECT_EQ(LoadBE16(p + 42), 10);
    // Fatal on a mismatch, because the offsets after it mean nothing for another opcode.
    ASSERT_EQ(LoadBE16(p + 52), 0x8200);
    const UInt32 length = LoadBE32(p + 54);
    // The opcode takes 2 bytes and its length 4, so the data starts at 52 + 6 = 58.
    const UInt8* op = p + 58;
    EXPECT_EQ(LoadBE16(op), 0);                  // version
    EXPECT_EQ(LoadBE32(op + 2), 0x00010000u);    // identity scale
    EXPECT_EQ(LoadBE32(op + 34), 0x40000000u);   // w = 1.0 in 2.30
    EXPECT_EQ(LoadBE32(op + 38), 0u);            // no matte
    EXPECT_EQ(LoadBE16(op + 56), 10);            // source rectangle bottom
    EXPECT_EQ(LoadBE16(op + 58), 12);            // and right
    EXPECT_EQ(LoadBE32(op + 64), 0u);            // no mask
    // With no matte and no mask, the description follows the 68 fixed bytes directly.
    const UInt8* d = op + 68;
    EXPECT_EQ(LoadBE32(d), 86u);
    EXPECT_EQ(LoadBE32(d + 4), FourCC("png "));
    EXPECT_EQ(LoadBE16(d + 32), 12);
    EXPECT_EQ(LoadBE16(d + 34), 10);
    EXPECT_EQ(LoadBE32(d + 44), png.data.size());
    // The length counts the fixed part, the description and the PNG, but neither the opcode nor
    // the length field itself.
    EXPECT_EQ(length, 68 + 86 + png.data.size());
    EXPECT_TRUE(std::equal(png.data.begin(), png.data.end(), d + 86));
    EXPECT_EQ(LoadBE16(p + size - 2), 0x00FF);
    Rect bounds;
    QDGetPictureBounds(pic, &bounds);
    EXPECT_EQ(bounds.right, 12);
    EXPECT_EQ(bounds.bottom, 10);

    // Drawn back into another world, and scaled: each 2 x 2 block of the doubled picture is one pixel.
    World again(12, 10);
    // DrawPicture has no destination argument; it draws into the current world.
    SetGWorld(again.gw, nullptr);
    DrawPicture(pic, &frame);
    EXPECT_EQ(QDError(), noErr);
    EXPECT_EQ(again.RGBA(), ToBytes(img));
    World doubled(24, 20);
    SetGWorld(doubled.gw, nullptr);
    const Rect twice{0, 0, 20, 24};
    PicHandle copy = OpenPicture(&twice);   // a picture recorded around DrawPicture
    DrawPicture(pic, &twice);
    ClosePicture();
    World fromCopy(24, 20);
    SetGWorld(fromCopy.gw, nullptr);
    DrawPicture(copy, &twice);
    // The copy was recorded while the first picture was drawn at double size. Drawn at its own
    // size it must give the same pixels, so the scale has to be recorded too.
    EXPECT_EQ(fromCopy.RGBA(), doubled.RGBA());
    // Resets the current world before the local worlds go out of scope.
    SetGWorld(nullptr, nullptr);
    KillPicture(copy);
    KillPicture(pic);
}

TEST_F(PicturesCodecsTest, ForeignPictureDrawsNothingAndSaysSo)
{
    // A version 2 picture holding a rectangle fill (opcode 0x0031), then one of version 1.
    const Bytes foreign2 = {0, 30, 0, 0, 0, 0, 0, 4, 0, 4, 0x00, 0x11, 0x02, 0xFF, 0x00, 0x31,
                            0, 0, 0, 0, 0, 4, 0, 4, 0x00, 0xFF};
    const Bytes foreign1 = {0, 14, 0, 0, 0, 0, 0, 4, 0, 4, 0x11, 0x01, 0xFF, 0x00};
    for (const Bytes* b : {&foreign2, &foreign1}) {
        Handle h = ToHandle(*b);
        World w(4, 4);
        // A known fill makes any drawing or erasing visible in the comparison below.
        std::memset(GetPixBaseAddr(w.pm()), 0x33, size_t(GetPixRowBytes(w.pm())) * 4);
        const Bytes before = w.RGBA();
        SetGWorld(w.gw, nullptr);
        const Rect r{0, 0, 4, 4};
        DrawPicture(reinterpret_cast<PicHandle>(h), &r);
        // DrawPicture returns nothing, so its failure is read through QDError.
        EXPECT_EQ(QDError(), -208);
        EXPECT_EQ(w.RGBA(), before);
        SetGWorld(nullptr, nullptr);
        DisposeHandle(h);
    }
    // Truncated data is refused without reading past it.
    const Bytes truncated = {0, 30, 0, 0, 0, 0, 0, 4, 0, 4, 0x00, 0x11, 0x02, 0xFF, 0x82, 0x00, 0x7F, 0, 0, 0};
    // The opcode announces 0x7F000000 bytes of data, but the handle ends right after that length.
    Handle h = ToHandle(truncated);
    const Rect r{0, 0, 4, 4};
    DrawPicture(reinterpret_cast<PicHandle>(h), &r);
    // Damaged data gives a different error from a readable picture with nothing to draw.
    EXPECT_EQ(QDError(), paramErr);
    DisposeHandle(h);
}

TEST_F(PicturesCodecsTest, PictureMovieSampleDecodes)
{
    const imaging::RGBAImage img = Pattern(16, 12, false);
    PNGImage png(img);
    World world(16, 12);
    const Rect frame{0, 0, 12, 16};
    PicHandle pic = OpenPicture(&frame);
    ASSERT_EQ(DecompressImage(png.ptr(), png.desc, world.pm(), nullptr, nullptr, 0, nullptr), noErr);
    ClosePicture();
    // Copies the bytes out before KillPicture releases the handle.
    const Bytes picture(reinterpret_cast<UInt8*>(*pic), reinterpret_cast<UInt8*>(*pic) + GetHandleSize(Handle(pic)));
    KillPicture(pic);

    // The silent picture movie's layout: the whole picture inline in a 'hndl' reference, an 86-byte 'qdrw'
    // description of data size 0, one sample of the picture's bytes.
    Movie movie = NewMovie(0);
    ASSERT_NE(movie, nullptr);
    // Track sizes are 16.16 fixed point, hence the shifts by 16.
    Track track = NewMovieTrack(movie, 16 << 16, 12 << 16, 0);
    Handle ref = ToHandle(HandleRef("", 0, "", picture));
    Media media = NewTrackMedia(track, FourCC("vide"), 600, ref, FourCC("hndl"));
    ASSERT_NE(media, nullptr);
    ImageDescriptionHandle desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(86));
    (**desc).idSize = 86;
    (**desc).cType = FourCC("qdrw");
    (**desc).dataRefIndex = 1;
    (**desc).version = -2;
    (**desc).vendor = SInt32(FourCC("appl"));
    (**desc).temporalQuality = (**desc).spatialQuality = 512;
    (**desc).width = 16;
    (**desc).height = 12;
    (**desc).hRes = (**desc).vRes = 72 << 16;
    (**desc).frameCount = 1;
    (**desc).depth = 32;
    (**desc).clutID = -1;
    // One sample at offset 0 that covers the whole picture and lasts 600 units, one second at the
    // media's time scale of 600.
    ASSERT_EQ(AddMediaSampleReference(media, 0, UInt32(picture.size()), 600, SampleDescriptionHandle(desc), 1, 0,
                                      nullptr),
              noErr);
    // Places the sample at the start of the track at rate 1.0, which is 0x00010000 in fixed point.
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, 600, 0x00010000), noErr);

    // A picture open meanwhile records nothing of GetMoviePict's own decoding.
    const Rect other{0, 0, 4, 4};
    // Left open across GetMoviePict to prove that the decoding inside that call is not recorded
    // here.
    PicHandle open = OpenPicture(&other);
    PicHandle shown = GetMoviePict(movie, 300);
    // Closed before the assertions, so a failure cannot leave a picture open for the next test.
    ClosePicture();
    ASSERT_NE(open, nullptr);
    // 10 bytes of size and frame, 4 of version, 26 of header, 12 of clip and 2 of end make 54.
    EXPECT_EQ(GetHandleSize(Handle(open)), 54);   // header, clip and end only
    KillPicture(open);
    ASSERT_NE(shown, nullptr);
    Rect bounds;
    QDGetPictureBounds(shown, &bounds);
    EXPECT_EQ(bounds.right - bounds.left, 16);
    EXPECT_EQ(bounds.bottom - bounds.top, 12);
    World out(16, 12);
    SetGWorld(out.gw, nullptr);
    const Rect all{0, 0, 12, 16};
    DrawPicture(shown, &all);
    EXPECT_EQ(QDError(), noErr);
    SetGWorld(nullptr, nullptr);
    // Exact, because the PNG inside the recorded picture is lossless.
    EXPECT_EQ(out.RGBA(), ToBytes(img));
    KillPicture(shown);

    // Past the end there is no visual sample: empty bounds.
    PicHandle none = GetMoviePict(movie, 5000);
    // The call still returns a picture that the caller has to dispose of; only its bounds show
    // that it is empty.
    ASSERT_NE(none, nullptr);
    QDGetPictureBounds(none, &bounds);
    EXPECT_TRUE(bounds.right <= bounds.left || bounds.bottom <= bounds.top);
    KillPicture(none);

    // The same sample through DecompressImage with its size in the description.
    (**desc).dataSize = SInt32(picture.size());
    World direct(16, 12);
    // The cast only satisfies the non-const Ptr parameter.
    ASSERT_EQ(DecompressImage(reinterpret_cast<Ptr>(const_cast<UInt8*>(picture.data())), desc, direct.pm(), nullptr,
                              nullptr, 0, nullptr),
              noErr);
    EXPECT_EQ(direct.RGBA(), ToBytes(img));
    DisposeHandle(Handle(desc));
    DisposeHandle(ref);
    DisposeMovie(movie);
}

// Feeds two frames to one sequence and compares each result with a separate DecompressImage onto
// the same rectangle, then runs a second, unscaled sequence for an exact comparison.
TEST_F(PicturesCodecsTest, SequencesOfStillFramesDrawEachFrame)
{
    // Two PNG frames through one sequence, drawn doubled at an offset.
    const imaging::RGBAImage a = Pattern(6, 4, false), b = Pattern(6, 4, true);
    PNGImage first(a), second(b);
    World w(20, 12);
    std::memset(GetPixBaseAddr(w.pm()), 0x22, size_t(GetPixRowBytes(w.pm())) * 12);
    // The target is 15 - 3 = 12 wide and 10 - 2 = 8 high, twice the 6 x 4 image.
    const Rect image{0, 0, 4, 6}, place{2, 3, 10, 15};
    MatrixRecord m;
    RectMatrix(&m, &image, &place);
    ImageSequence seq = nullptr;
    // Begins with a description and no data; the frames arrive one by one below.
    ASSERT_EQ(DecompressSequenceBeginS(&seq, first.desc, nullptr, 0, w.gw, nullptr, nullptr, &m, 0, nullptr, 0, 0,
                                       nullptr),
              noErr);
    for (PNGImage* frame : {&first, &second}) {
        CodecFlags out = 0;
        ASSERT_EQ(DecompressSequenceFrameS(seq, frame->ptr(), long(frame->data.size()), 0, &out, nullptr), noErr);
        EXPECT_TRUE(out & codecFlagUsedNewImageBuffer);
        // The same as the image decompressed alone onto the same rectangle; nothing drawn outside it.
        World alone(20, 12);
        std::memset(GetPixBaseAddr(alone.pm()), 0x22, size_t(GetPixRowBytes(alone.pm())) * 12);
        // w is not cleared between frames, while alone starts from the plain fill. The second
        // frame, made with alpha, must therefore replace the first instead of blending over it.
        ASSERT_EQ(DecompressImage(frame->ptr(), frame->desc, alone.pm(), nullptr, &place, 0, nullptr), noErr);
        EXPECT_EQ(w.RGBA(), alone.RGBA());
        // (3, 2) is the top left of the target, so it shows image pixel (0, 0). Byte 0 of a world
        // pixel is alpha and byte 1 red, while the image row starts with red.
        EXPECT_EQ(w.At(3, 2)[1], frame == &first ? a.Row(0)[0] : b.Row(0)[0]);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 20; ++x)
                if (x < 3 || x >= 15 || y < 2 || y >= 10) {
                    EXPECT_EQ(w.At(x, y)[0], 0x22) << x << "," << y;
                }
    }
    ASSERT_EQ(CDSequenceEnd(seq), noErr);
    // Unscaled, the second frame's pixels come through exactly.
    World exact(6, 4);
    // A null matrix draws at the image's own size from the origin, so no scaling can disturb the
    // comparison. The variable seq is free again once the first sequence has ended.
    ASSERT_EQ(DecompressSequenceBeginS(&seq, second.desc, nullptr, 0, exact.gw, nullptr, nullptr, nullptr, 0, nullptr,
                                       0, 0, nullptr),
              noErr);
    ASSERT_EQ(DecompressSequenceFrameS(seq, second.ptr(), long(second.data.size()), 0, nullptr, nullptr), noErr);
    ASSERT_EQ(CDSequenceEnd(seq), noErr);
    EXPECT_EQ(exact.RGBA(), ToBytes(b));
}

// A media handler that decodes its own samples: visual, and it fills the frame with a grey of the time.
ComponentResult SelfDecodingHandler(ComponentParameters* cp, Handle)
{
    // Dispatches on the selector of the call; the second parameter, the instance storage, stays
    // unused as the handler keeps no state.
    switch (cp->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect: return noErr;
    // Says yes to the two media selectors only, which is how a caller learns that this handler can
    // draw frames itself.
    case kComponentCanDoSelect: {
        const SInt16 what = SInt16(ComponentParameter(cp, 0));
        return what == kMediaDrawFrameAtTimeSelect || what == kMediaHasCharacteristicSelect;
    }
    // Parameter 0 is the characteristic asked about and parameter 1 points to the answer, which is
    // true for 'eyes' alone.
    case kMediaHasCharacteristicSelect:
        *reinterpret_cast<Boolean*>(ComponentParameter(cp, 1)) = OSType(ComponentParameter(cp, 0)) == FourCC("eyes");
        return noErr;
    case kMediaDrawFrameAtTimeSelect: {
        const TimeValue t = TimeValue(ComponentParameter(cp, 0));
        PixMapHandle pm = reinterpret_cast<PixMapHandle>(ComponentParameter(cp, 1));
        Rect b;
        GetPixBounds(pm, &b);
        // Runs over the height and width instead of the coordinates, so bounds that do not start
        // at 0 work as well.
        for (int y = 0; y < b.bottom - b.top; ++y) {
            // Steps by the row bytes, which may exceed the width times 4.
            UInt8* row = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm)) + ptrdiff_t(y) * GetPixRowBytes(pm);
            for (int x = 0; x < b.right - b.left; ++x) {
                // Four bytes a pixel with alpha first, so this handler needs a 32-bit ARGB map.
                row[x * 4] = 255;
                row[x * 4 + 1] = row[x * 4 + 2] = row[x * 4 + 3] = UInt8(t / 10);
            }
        }
        return noErr;
    }
    default: return badComponentSelector;
    }
}

// Registers a media handler for a made-up type and asks the movie for pictures at two times. The
// grey that comes back shows that the handler drew the frame and which time it was given.
TEST_F(PicturesCodecsTest, MoviePictureAsksAHandlerThatDecodesItself)
{
    ComponentDescription cd{MediaHandlerType, FourCC("sElf"), FourCC("test"), 0, 0};
    Component handler = RegisterComponent(&cd, SelfDecodingHandler, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(handler, nullptr);
    Movie movie = NewMovie(0);
    Track track = NewMovieTrack(movie, 8 << 16, 6 << 16, 0);
    // The sample is 16 zero bytes that the handler never reads.
    Handle ref = ToHandle(HandleRef("", 0, "", Bytes(16, 0)));
    Media media = NewTrackMedia(track, FourCC("sElf"), 600, ref, FourCC("hndl"));
    ASSERT_NE(media, nullptr);
    // The smallest description used here: 16 bytes whose first field is its own size.
    Handle desc = NewHandleClear(16);
    *reinterpret_cast<SInt32*>(*desc) = 16;
    ASSERT_EQ(AddMediaSampleReference(media, 0, 16, 600, SampleDescriptionHandle(desc), 1, 0, nullptr), noErr);
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, 600, 0x00010000), noErr);
    // Both times lie inside the one 600-unit sample. They must give 12 and 48; a handler told only
    // the start of the sample would give 0 twice.
    for (TimeValue t : {120, 480}) {
        PicHandle pic = GetMoviePict(movie, t);
        ASSERT_NE(pic, nullptr);
        World w(8, 6);
        SetGWorld(w.gw, nullptr);
        const Rect all{0, 0, 6, 8};
        DrawPicture(pic, &all);
        SetGWorld(nullptr, nullptr);
        EXPECT_EQ(w.At(5, 4)[1], UInt8(t / 10));
        EXPECT_EQ(w.At(0, 0)[3], UInt8(t / 10));
        KillPicture(pic);
    }
    DisposeHandle(desc);
    DisposeHandle(ref);
    DisposeMovie(movie);
    // Comes after DisposeMovie, so the handler stays registered while media made with it exist.
    UnregisterComponent(handler);
}

TEST_F(PicturesCodecsTest, QuartzContextOnAWorldKeepsTheTopRowOnTop)
{
    for (OSType format : {k32ARGBPixelFormat, k16BE555PixelFormat}) {
        SCOPED_TRACE(format);
        World w(8, 6, format);
        CGContextRef c = nullptr;
        ASSERT_EQ(QDBeginCGContext(w.gw, &c), noErr);
        ASSERT_NE(c, nullptr);
        CGContextSetRGBFillColor(c, 1, 0, 0, 1);
        // Quartz counts y upwards, so y = 5 in a world 6 rows high is row 0 in memory.
        CGContextFillRect(c, CGRectMake(0, 5, 8, 1));   // Quartz's top row
        ASSERT_EQ(QDEndCGContext(w.gw, &c), noErr);
        // Ending the context also clears the caller's pointer.
        EXPECT_EQ(c, nullptr);
        imaging::RGBAImage rgba;
        for (int y = 0; y < 6; ++y) {
            const UInt8* p = w.At(3, y);
            // In 16-bit 555 pixels red fills bits 10 to 14, so full red is 31 << 10 = 0x7C00, read
            // as big-endian.
            const bool red =
                format == k32ARGBPixelFormat ? (p[1] == 255 && p[2] == 0 && p[3] == 0) : (LoadBE16(p) == 0x7C00);
            // Tests all six rows, so a flipped image fails at row 0 and again at row 5.
            EXPECT_EQ(red, y == 0) << "row " << y;
        }
    }
}

}   // namespace
