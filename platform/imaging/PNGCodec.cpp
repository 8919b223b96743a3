// PNG through libpng. Errors arrive through longjmp from libpng's error callback; nothing with a
// destructor is created between setjmp and the calls that may jump.
#include "platform/imaging/StillImages.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace imaging {
namespace {

struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count)
{
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // The position never passes size, so the subtraction cannot wrap: with size 100 and at 96, a
    // request for 8 exceeds the 4 left. png_error does not return, because FailWithJump jumps to
    // the setjmp in ReadRows.
    if (count > r->size - r->at)
        png_error(png, "read past the end");
    std::memcpy(out, r->data + r->at, count);
    r->at += count;
}

void Quiet(png_structp, png_const_charp) {}

// libpng requires that an error callback not return. The 1 is what setjmp then yields in ReadRows
// or WriteRows, which turn it into false.
void FailWithJump(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void WriteToVector(png_structp png, png_bytep data, png_size_t count)
{
    auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    v->insert(v->end(), data, data + count);
}

// Passed as a real function because a null flush callback makes libpng fall back on one that
// treats the io pointer as a FILE*.
void FlushNothing(png_structp) {}

// The caller owns out and rows, so a jump back to the setjmp skips no destructor of theirs and
// DecodePNG can still free the libpng structs.
bool ReadRows(png_structp png, png_infop info, RGBAImage& out, std::vector<png_bytep>& rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int colorType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool hasTRNS = png_get_valid(png, info, PNG_INFO_tRNS);
    const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) || hasTRNS;
    // 32768 x 32768 is within the user limits set in DecodePNG but makes 2^30 pixels, above the
    // 2^26 cap, so the product is tested here, before the pixels are allocated.
    if (!DimensionsAllowed(w, h))
        return false;
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (hasTRNS)
        png_set_tRNS_to_alpha(png);
    if (depth == 16)
        png_set_scale_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (!hasAlpha)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The transforms aim at four 8-bit channels: 1-bit grey, for instance, becomes 8-bit grey,
    // then RGB, then gains a 0xFF filler. Row() spaces rows width x 4 bytes apart, so any other
    // row size would not fit the buffer.
    if (png_get_rowbytes(png, info) != size_t(w) * 4)
        return false;
    if (!out.Allocate(w, h))
        return false;
    out.alpha = hasAlpha ? Alpha::kStraight : Alpha::kOpaque;
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y)
        rows[y] = out.Row(y);
    png_read_image(png, rows.data());
    // An error raised after the last row still fails the decode, although the pixels are already
    // filled.
    png_read_end(png, nullptr);
    return true;
}

bool WriteRows(png_structp png, png_infop info, const EncodeSource& s, std::vector<png_bytep>& rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, s.width, s.height, 8, s.hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // On writing, the filler call makes libpng drop the fourth byte of each source pixel. It
    // follows png_write_info because libpng consults the colour type recorded when the header is
    // written.
    if (!s.hasAlpha)
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    return true;
}

}   // namespace

bool DecodePNG(const uint8_t* data, size_t size, RGBAImage& out)
{
    MemoryReader reader{data, size, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, FailWithJump, Quiet);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_set_user_limits(png, kMaxDimension, kMaxDimension);
    std::vector<png_bytep> rows;
    const bool ok = ReadRows(png, info, out, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    // A jump may come after Allocate, when some rows are still uninitialised.
    if (!ok)
        out = RGBAImage();
    return ok;
}

bool EncodePNG(const EncodeSource& s, std::vector<uint8_t>& out)
{
    out.clear();
    if (!DimensionsAllowed(s.width, s.height) || !s.pixels || s.rowBytes < size_t(s.width) * 4)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, FailWithJump, Quiet);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    png_set_write_fn(png, &out, WriteToVector, FlushNothing);
    std::vector<png_bytep> rows(s.height);
    for (uint32_t y = 0; y < s.height; ++y)
        rows[y] = const_cast<png_bytep>(s.pixels + s.rowBytes * y);
    const bool ok = WriteRows(png, info, s, rows);
    png_destroy_write_struct(&png, &info);
    if (!ok)
        out.clear();
    return ok;
}

}   // namespace imaging
