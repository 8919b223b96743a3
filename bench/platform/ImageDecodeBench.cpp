// PNG and JPEG decoding of a 1920 x 1080 picture through CGImageSourceCreateImageAtIndex, against libpng
// and libjpeg-turbo decoding the same bytes to RGBA directly, alternating in one run. Goal: within 1.1x.

#include <CoreFoundation/CoreFoundation.h>
#include <ImageIO/ImageIO.h>

#include "bench/BenchRatioReporter.h"
#include "platform/imaging/StillImages.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <memory>
#include <png.h>
#include <vector>

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// A picture with gradients, edges and some noise, so that both codecs have real work.
std::vector<uint8_t> Picture()
{
    std::vector<uint8_t> p(size_t(kW) * kH * 4);
    // The fixed start value gives the same noise, and so the same files, in every run.
    uint32_t x = 1;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t i = 0; i < kW; ++i) {
            // A linear congruential step that relies on 32-bit wraparound. Its high bits vary
            // best, which is why the noise below is taken from the top of x.
            x = x * 1664525u + 1013904223u;
            uint8_t* q = &p[(size_t(y) * kW + i) * 4];
            // The gradient reaches 254 and the noise adds 0 to 7. Sums above 255 wrap: 254 + 7 =
            // 261 is stored as 5, which leaves sharp speckles near the right edge.
            q[0] = uint8_t(i * 255 / kW + (x >> 29));
            q[1] = uint8_t(y * 255 / kH + ((x >> 26) & 3));
            // A checkerboard of 64-pixel squares supplies the hard edges.
            q[2] = uint8_t(((i / 64 + y / 64) % 2) ? 220 : 40);
            q[3] = 255;
        }
    return p;
}

// Holds both encoded files for the life of the process. CFDataCreate copies its input, so the PNG
// data doesn't depend on the vector that is used again for the JPEG.
struct Files {
    CFDataRef png = nullptr, jpeg = nullptr;
    Files()
    {
        const std::vector<uint8_t> rgba = Picture();
        imaging::EncodeSource s{kW, kH, size_t(kW) * 4, rgba.data(), false};
        std::vector<uint8_t> bytes;
        imaging::EncodePNG(s, bytes);
        png = CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
        imaging::EncodeJPEG(s, 90, bytes);
        jpeg = CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
    }
};

const Files& Fixtures()
{
    // Built on the first call. main makes that call before the paired runs, which keeps drawing
    // and encoding out of the measured time.
    static Files files;
    return files;
}

void DecodeThroughImageIO(benchmark::State& state, CFDataRef data)
{
    for (auto _ : state) {
        // The source is created inside the loop, so each iteration parses the file anew and can't
        // reuse an image held by an earlier source.
        CGImageSourceRef source = CGImageSourceCreateWithData(data, nullptr);
        CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
        if (!image)
            state.SkipWithError("no image");
        benchmark::DoNotOptimize(image);
        CGImageRelease(image);
        CFRelease(source);
    }
}

void BM_ImageIOPNG(benchmark::State& state) { DecodeThroughImageIO(state, Fixtures().png); }
void BM_ImageIOJPEG(benchmark::State& state) { DecodeThroughImageIO(state, Fixtures().jpeg); }

// A cursor over the file bytes. at never passes size, so size - at can't wrap below zero.
struct PNGReader {
    const uint8_t* data;
    size_t size, at;
};

void PNGRead(png_structp png, png_bytep out, png_size_t n)
{
    // libpng expects exactly n bytes or no return at all. With size 100 and at 90, a request for
    // 20 exceeds the 10 left, and png_error jumps back to the setjmp in DecodePNGDirectly.
    auto* r = static_cast<PNGReader*>(png_get_io_ptr(png));
    if (n > r->size - r->at)
        png_error(png, "short");
    std::memcpy(out, r->data + r->at, n);
    r->at += n;
}

// libpng straight to RGBA: the same transforms as an opaque 8-bit RGB file needs.
bool DecodePNGDirectly(CFDataRef data)
{
    PNGReader reader{CFDataGetBytePtr(data), size_t(CFDataGetLength(data)), 0};
    // Without handlers of its own, libpng reports errors by its default route, a longjmp through
    // png_jmpbuf.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::unique_ptr<uint8_t[]> pixels;
    std::vector<png_bytep> rows;
    bool ok = false;
    // setjmp returns zero at first and nonzero after an error. An error therefore skips the rest
    // of the block, leaves ok false and still reaches the destroy call.
    if (!setjmp(png_jmpbuf(png))) {
        png_set_read_fn(png, &reader, PNGRead);
        png_read_info(png, info);
        const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
        // Appends an alpha byte of 255 to each RGB pixel. It must come before
        // png_read_update_info, which settles the output layout; the rows below count on four
        // bytes a pixel.
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        png_read_update_info(png, info);
        pixels.reset(new uint8_t[size_t(w) * h * 4]);
        rows.resize(h);
        // png_read_image takes one pointer per row. They all point into the single block, 1920 * 4
        // = 7680 bytes apart.
        for (png_uint_32 y = 0; y < h; ++y)
            rows[y] = pixels.get() + size_t(y) * w * 4;
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(pixels.get());
    return ok;
}

bool DecodeJPEGDirectly(CFDataRef data)
{
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err;
    // The standard error manager ends the process on a fatal error, so there is no failure to
    // return and the result is always true.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, CFDataGetBytePtr(data), static_cast<unsigned long>(CFDataGetLength(data)));
    jpeg_read_header(&cinfo, TRUE);
    // A libjpeg-turbo extension that writes four bytes a pixel with opaque alpha. It is set after
    // jpeg_read_header, which chooses the default, and before jpeg_start_decompress, which fixes
    // it.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    // The output size is valid only once jpeg_start_decompress has run.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(cinfo.output_width) * cinfo.output_height * 4]);
    // jpeg_read_scanlines advances output_scanline itself, so the row pointer is worked out afresh
    // on each pass.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.get() + size_t(cinfo.output_scanline) * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(pixels.get());
    return true;
}

void BM_LibpngDirect(benchmark::State& state)
{
    for (auto _ : state)
        if (!DecodePNGDirectly(Fixtures().png))
            state.SkipWithError("libpng failed");
}

void BM_LibjpegDirect(benchmark::State& state)
{
    for (auto _ : state)
        DecodeJPEGDirectly(Fixtures().jpeg);
}

// Both members of a pair have the same fixed iteration count, so the library doesn't choose a
// different one for each side.
BENCHMARK(BM_ImageIOPNG)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LibpngDirect)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImageIOJPEG)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LibjpegDirect)->Unit(benchmark::kMillisecond)->Iterations(10);

}   // namespace

int main(int argc, char** argv)
{
    // Takes the benchmark library's own flags out of argv before anything is run.
    benchmark::Initialize(&argc, argv);
    (void)Fixtures();
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_ImageIOPNG", "BM_LibpngDirect"}, 9);
    BenchRunPaired(reporter, {"BM_ImageIOJPEG", "BM_LibjpegDirect"}, 9);
    reporter.PrintRatio("PNG 1920x1080 ImageIO vs libpng", "BM_ImageIOPNG", "BM_LibpngDirect");
    reporter.PrintRatio("JPEG 1920x1080 ImageIO vs libjpeg-turbo", "BM_ImageIOJPEG", "BM_LibjpegDirect");
    benchmark::Shutdown();
}
