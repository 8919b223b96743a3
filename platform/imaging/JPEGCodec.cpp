// JPEG through libjpeg-turbo. Its errors, and the warning for data that ends early, leave through longjmp
// so that a truncated or damaged file is a failure rather than a grey-filled image.
#include "platform/imaging/StillImages.h"

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>

namespace imaging {
namespace {

// Decodes JPEG to opaque RGBA, encodes RGBA to JPEG, and reads a JPEG's size from its header. Each
// public function owns the library struct and an ErrorManager, and hands both to a helper that
// calls setjmp and then drives the library. A fault jumps back into that helper, which returns
// false, and the public function then destroys the struct on either path. base must remain the
// first member, because the callbacks cast the library's error pointer back to ErrorManager.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void FailWithJump(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings (level -1) are faults too: corrupt entropy data or a premature end.
void Message(j_common_ptr cinfo, int level)
{
    // Levels of 0 and above are trace messages and are dropped without output.
    if (level < 0)
        longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void SetUpErrors(ErrorManager& err)
{
    // This call fills in the whole handler table, so the two replacements must come after it.
    jpeg_std_error(&err.base);
    err.base.error_exit = FailWithJump;
    err.base.emit_message = Message;
}

bool ReadRows(jpeg_decompress_struct& cinfo, ErrorManager& err, const uint8_t* data, size_t size, RGBAImage& out)
{
    // The jump target must be set before the first library call, and it holds only while this
    // function is running.
    if (setjmp(err.jump))
        return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    // Checked before jpeg_start_decompress, which allocates working memory according to the
    // image's size.
    if (!DimensionsAllowed(cinfo.image_width, cinfo.image_height))
        return false;
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK)
        return false;
    // Must follow jpeg_read_header, which sets a default output colour space, and precede
    // jpeg_start_decompress, which fixes it.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    // Row buffers are sized for four bytes a pixel at the header's dimensions, so any other output
    // shape is refused before a line is written.
    if (cinfo.output_width != cinfo.image_width || cinfo.output_height != cinfo.image_height ||
        cinfo.output_components != 4)
        return false;
    if (!out.Allocate(cinfo.output_width, cinfo.output_height))
        return false;
    out.alpha = Alpha::kOpaque;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.Row(cinfo.output_scanline);
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            return false;
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

bool WriteRows(jpeg_compress_struct& cinfo, ErrorManager& err, const EncodeSource& s, int quality,
               unsigned char** buffer, unsigned long* length)
{
    if (setjmp(err.jump))
        return false;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, length);
    cinfo.image_width = s.width;
    cinfo.image_height = s.height;
    cinfo.input_components = 4;
    // The fourth byte of each pixel is ignored, so alpha is dropped and a transparent pixel is
    // stored with its plain colour.
    cinfo.in_color_space = JCS_EXT_RGBX;
    // The defaults depend on in_color_space, and they would overwrite a quality set earlier, hence
    // this order.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(s.pixels + s.rowBytes * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}   // namespace

namespace {
bool ReadHeader(jpeg_decompress_struct& cinfo, ErrorManager& err, const uint8_t* data, size_t size)
{
    if (setjmp(err.jump))
        return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    return jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK;
}
}   // namespace

bool ReadJPEGSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height)
{
    // Zeroed so that the destroy call finds no memory manager, and does nothing, if creation
    // itself jumps out.
    jpeg_decompress_struct cinfo{};
    ErrorManager err;
    SetUpErrors(err);
    cinfo.err = &err.base;
    const bool ok = ReadHeader(cinfo, err, data, size);
    width = ok ? cinfo.image_width : 0;
    height = ok ? cinfo.image_height : 0;
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

bool DecodeJPEG(const uint8_t* data, size_t size, RGBAImage& out)
{
    jpeg_decompress_struct cinfo{};
    ErrorManager err;
    SetUpErrors(err);
    cinfo.err = &err.base;
    const bool ok = ReadRows(cinfo, err, data, size, out);
    jpeg_destroy_decompress(&cinfo);
    // Rows decoded before the fault are thrown away, so the caller does not see a partial image.
    if (!ok)
        out = RGBAImage();
    return ok;
}

bool EncodeJPEG(const EncodeSource& s, int quality, std::vector<uint8_t>& out)
{
    out.clear();
    if (!DimensionsAllowed(s.width, s.height) || !s.pixels || s.rowBytes < size_t(s.width) * 4)
        return false;
    quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    jpeg_compress_struct cinfo{};
    ErrorManager err;
    SetUpErrors(err);
    cinfo.err = &err.base;
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    const bool ok = WriteRows(cinfo, err, s, quality, &buffer, &length);
    jpeg_destroy_compress(&cinfo);
    // length holds the encoded size once jpeg_finish_compress has run, so the buffer is copied
    // only on success.
    if (ok && buffer)
        out.assign(buffer, buffer + length);
    free(buffer);
    return ok && !out.empty();
}

}   // namespace imaging
