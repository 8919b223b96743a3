// GIF through giflib, record by record, so that an image's claimed size is checked before any line is
// read: the first image is drawn over a transparent logical screen.
#include "platform/imaging/StillImages.h"

#include <gif_lib.h>

#include <cstring>

namespace imaging {
namespace {

// Decodes a GIF held in memory into straight RGBA pixels. DecodeGIF opens giflib on a cursor over
// the caller's bytes, and ReadFirstImage pulls records through that cursor until an image
// descriptor turns up. A graphics control extension met on the way sets the transparent index for
// that image. A failed read leaves the caller with an empty image.
struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t at;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int count)
{
    auto* r = static_cast<MemoryReader*>(gif->UserData);
    if (count <= 0)
        return 0;
    size_t n = size_t(count);
    // at stays within size, so the subtraction cannot wrap. With size 100, at 90 and count 20, 10
    // bytes are copied, and the short count tells giflib that the data ended.
    if (n > r->size - r->at)
        n = r->size - r->at;
    std::memcpy(out, r->data + r->at, n);
    r->at += n;
    return int(n);
}

bool ReadFirstImage(GifFileType* gif, RGBAImage& out)
{
    if (!DimensionsAllowed(gif->SWidth, gif->SHeight) || !out.Allocate(gif->SWidth, gif->SHeight))
        return false;
    std::memset(out.pixels.get(), 0, out.ByteCount());
    out.alpha = Alpha::kStraight;
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return false;
        if (type == TERMINATE_RECORD_TYPE)
            return false;   // no image at all
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
                return false;
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                GraphicsControlBlock gcb;
                // TransparentColor is NO_TRANSPARENT_COLOR when the extension's flag is off, and
                // no palette index equals that.
                if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
                    transparent = gcb.TransparentColor;
            }
            // The remaining sub-blocks must be read until block is null, or the next record type
            // would be taken from the middle of this extension.
            while (block)
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
                    return false;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE)
            return false;
        if (DGifGetImageDesc(gif) == GIF_ERROR)
            return false;
        const GifImageDesc& desc = gif->Image;
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!map || desc.Width <= 0 || desc.Height <= 0 || !DimensionsAllowed(desc.Width, desc.Height))
            return false;
        std::vector<GifPixelType> line(size_t(desc.Width));
        // Interlaced images store rows in four passes.
        static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        // With 10 interlaced rows, the passes fill rows 0 and 8, then 4, then 2 and 6, then 1, 3,
        // 5, 7 and 9.
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int start = desc.Interlace ? kStart[pass] : 0;
            const int step = desc.Interlace ? kStep[pass] : 1;
            for (int row = start; row < desc.Height; row += step) {
                // The row is read even when it falls off the screen, because the compressed pixels
                // come strictly in sequence.
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
                    return false;
                const int64_t y = int64_t(desc.Top) + row;
                if (y < 0 || y >= int64_t(out.height))
                    continue;
                uint8_t* dst = out.Row(uint32_t(y));
                for (int col = 0; col < desc.Width; ++col) {
                    const int64_t x = int64_t(desc.Left) + col;
                    const int index = line[size_t(col)];
                    // A skipped pixel keeps the cleared, transparent value. The ColorCount test
                    // also stops an index from reading past the palette.
                    if (x >= int64_t(out.width) || index == transparent || index >= map->ColorCount)
                        continue;
                    const GifColorType& c = map->Colors[index];
                    uint8_t* p = dst + 4 * x;
                    p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
                }
            }
        }
        return true;
    }
}

}   // namespace

bool DecodeGIF(const uint8_t* data, size_t size, RGBAImage& out)
{
    MemoryReader reader{data, size, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
    if (!gif)
        return false;
    const bool ok = ReadFirstImage(gif, out);
    DGifCloseFile(gif, &error);
    if (!ok)
        out = RGBAImage();
    return ok;
}

}   // namespace imaging
