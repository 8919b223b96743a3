// TIFF through libtiff over memory: the first directory read through the RGBA interface, and 8-bit RGBA
// written with associated alpha. libtiff's messages are silenced: callers report failures themselves.
#include "platform/imaging/StillImages.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace imaging {
namespace {

// The in-memory file behind libtiff's callbacks. A non-null grow selects writing, and size then
// follows the vector's length; otherwise data is borrowed and must outlive the TIFF handle.
struct MemoryFile {
    std::vector<uint8_t>* grow = nullptr;   // writing
    const uint8_t* data = nullptr;          // reading
    size_t size = 0;
    size_t at = 0;
};

tmsize_t Read(thandle_t h, void* buf, tmsize_t n)
{
    auto* f = static_cast<MemoryFile*>(h);
    // Seek may leave the position beyond the end when reading, so this test must precede the
    // subtraction below, which would otherwise wrap.
    if (n <= 0 || f->at >= f->size)
        return 0;
    const size_t count = std::min(size_t(n), f->size - f->at);
    // The vector's address is fetched on each call because a resize in Write or Seek can move its
    // storage.
    const uint8_t* src = f->grow ? f->grow->data() : f->data;
    std::memcpy(buf, src + f->at, count);
    f->at += count;
    return tmsize_t(count);
}

tmsize_t Write(thandle_t h, void* buf, tmsize_t n)
{
    auto* f = static_cast<MemoryFile*>(h);
    if (!f->grow || n < 0)
        return -1;
    // Grows only past the current end, so libtiff can seek back and overwrite earlier bytes. At
    // position 90 of 100, writing 20 bytes extends the vector to 110.
    if (f->at + size_t(n) > f->grow->size())
        f->grow->resize(f->at + size_t(n));
    std::memcpy(f->grow->data() + f->at, buf, size_t(n));
    f->at += size_t(n);
    f->size = f->grow->size();
    return n;
}

toff_t Seek(thandle_t h, toff_t off, int whence)
{
    auto* f = static_cast<MemoryFile*>(h);
    uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->at : f->size;
    // With the position at 100, a move of -8 wraps round to 92. From position 4 the same move
    // gives 2^64 - 4, which the limit below rejects, leaving the position unchanged.
    const uint64_t to = base + off;   // libtiff passes negative moves as wrapped values
    if (to > (uint64_t(1) << 40))
        return toff_t(-1);
    if (f->grow && to > f->grow->size()) {
        // The gap is filled with zeros, and size must follow because Seek and Size both report
        // from it.
        f->grow->resize(to);
        f->size = to;
    }
    f->at = to;
    return to;
}

int Close(thandle_t) { return 0; }
toff_t Size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
// Returning 0 declines memory mapping, so libtiff goes through Read instead.
int Map(thandle_t, void**, toff_t*) { return 0; }
void Unmap(thandle_t, void*, toff_t) {}

void SilenceLibrary()
{
    // The handlers are global to the process, hence a single installation even when several
    // threads open files.
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

// Bounds libtiff's own allocations (strip buffers and the like) so that a header cannot make it reserve
// more than the largest image we accept.
TIFF* OpenMemory(MemoryFile& f, const char* mode)
{
    SilenceLibrary();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    // The limit is 2^28 bytes for the largest accepted RGBA image, plus 64 KiB of slack.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxPixels * 4 + 65536));
    TIFF* tif = TIFFClientOpenExt("memory", mode, &f, Read, Write, Seek, Close, Size, Map, Unmap, options);
    // libtiff copies the settings while opening, so the options can go at once; f, however, is
    // kept by address and must live until TIFFClose.
    TIFFOpenOptionsFree(options);
    return tif;
}

}   // namespace

bool ReadTIFFSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height)
{
    MemoryFile f;
    f.data = data;
    f.size = size;
    width = height = 0;
    // The "m" turns off memory mapping.
    TIFF* tif = OpenMemory(f, "rm");
    if (!tif)
        return false;
    const bool ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFClose(tif);
    return ok;
}

bool DecodeTIFF(const uint8_t* data, size_t size, RGBAImage& out)
{
    MemoryFile f;
    f.data = data;
    f.size = size;
    TIFF* tif = OpenMemory(f, "rm");
    if (!tif)
        return false;
    bool ok = false;
    uint32_t w = 0, h = 0;
    uint16_t extraCount = 0;
    uint16_t* extraKinds = nullptr;
    char message[1024];
    // The order matters: the size is checked before Allocate, and TIFFRGBAImageOK turns away
    // layouts the RGBA interface cannot convert. It needs the message buffer for its reason, which
    // is dropped.
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) &&
        DimensionsAllowed(w, h) && TIFFRGBAImageOK(tif, message) && out.Allocate(w, h)) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds);
        // The kind of extra sample is not consulted, since the RGBA interface itself multiplies
        // colour by unassociated alpha.
        out.alpha = extraCount > 0 ? Alpha::kPremultiplied : Alpha::kOpaque;
        // The raster holds A B G R from the high byte down, so its bytes on this little-endian host are
        // R G B A.
        ok = TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(out.pixels.get()),
                                       ORIENTATION_TOPLEFT, 1) == 1;
    }
    TIFFClose(tif);
    // The final 1 passed to the read call stops it at the first error, so the raster may be only
    // partly filled.
    if (!ok)
        out = RGBAImage();
    return ok;
}

bool EncodeTIFF(const EncodeSource& s, uint16_t compression, std::vector<uint8_t>& out)
{
    out.clear();
    if (!DimensionsAllowed(s.width, s.height) || !s.pixels || s.rowBytes < size_t(s.width) * 4)
        return false;
    if (compression != kTIFFCompressionNone && compression != kTIFFCompressionLZW &&
        compression != kTIFFCompressionDeflate && compression != kTIFFCompressionPackBits)
        return false;
    MemoryFile f;
    f.grow = &out;
    TIFF* tif = OpenMemory(f, "w");
    if (!tif)
        return false;
    const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    // RGB accounts for three of the four samples; this tag declares the fourth as associated
    // alpha, matching the premultiplied rows written below.
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    // Comes after the other fields because the default is worked out from the scanline size and
    // the codec they establish.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    std::vector<uint8_t> row(size_t(s.width) * 4);
    bool ok = true;
    for (uint32_t y = 0; ok && y < s.height; ++y) {
        const uint8_t* src = s.pixels + s.rowBytes * y;
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint8_t a = s.hasAlpha ? src[4 * x + 3] : 255;
            // Colour 200 with alpha 128 gives (25600 + 127) / 255 = 100; with alpha 255 the colour
            // is unchanged.
            for (int c = 0; c < 3; ++c)
                row[4 * x + c] = Premultiply(src[4 * x + c], a);
            row[4 * x + 3] = a;
        }
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    // TIFFClose returns nothing, so flushing first is how a failure to write the last strip or the
    // directory reaches ok.
    ok = ok && TIFFFlush(tif) == 1;
    TIFFClose(tif);
    if (!ok)
        out.clear();
    return ok;
}

}   // namespace imaging
