// A PDF 1.4 writer: objects are written as they are made, pages when they end, and the page tree, catalogue
// and cross-reference table when the document is closed. Object 1 is the catalogue, 2 the page tree.
#include "platform/imaging/ImagingInternal.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <map>

namespace imaging {
namespace {

// Writes drawing calls out as a PDF file. MakePDFContext opens the file and writes its header;
// BeginPage starts a page, and drawing appends operators to a content string and names to the
// page's resources. Image objects go to the file at once, while the content waits in memory until
// EndPage, because one object cannot be written inside another. Close ends an open page and writes
// the closing tables from the recorded offsets and page numbers. Print, Bytes and Begin share the
// file position, so objects must be written one after another.
std::string Number(double v)
{
    if (!std::isfinite(v))
        v = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", v);
    std::string s(text);
    // 12.5000 becomes 12.5 and 100.0000 becomes 100, as the decimal point stops the loop before
    // the whole part's zeros. A tiny negative such as -0.00001 prints as -0.0000, shrinks to -0
    // and is returned as 0.
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

struct PDFContext : CGContext {
    FILE* file = nullptr;
    bool failed = false;
    // The vector's size is also the next free object number, so the first object made gets number
    // 3. Entry 0 stands for no real object.
    std::vector<long> offsets = {0, 0, 0};   // by object number; 1 and 2 written last
    std::vector<int> pages;
    CGRect defaultBox{};
    bool inPage = false;
    CGRect pageBox{};
    std::string content;
    std::string xobjects;
    std::map<int, int> alphaStates;   // alpha in thousandths -> state number
    int imageCount = 0;

    // Close does nothing once file is null, so a context closed explicitly can still be destroyed
    // normally.
    ~PDFContext() override { Close(); }

    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        if (file && std::vfprintf(file, format, args) < 0)
            failed = true;
        va_end(args);
    }

    void Bytes(const void* data, size_t size)
    {
        if (file && size && std::fwrite(data, 1, size, file) != size)
            failed = true;
    }

    // Without a number it takes the next free one; Close passes 1 and 2 to fill the reserved
    // places. Each Begin needs its End before the next object starts.
    int Begin(int number = 0)
    {
        if (number == 0) {
            number = int(offsets.size());
            offsets.push_back(0);
        }
        // The position must be taken before the object's first line is printed, since the
        // cross-reference table points at that line.
        offsets[size_t(number)] = file ? std::ftell(file) : 0;
        Print("%d 0 obj\n", number);
        return number;
    }

    void End() { Print("endobj\n"); }

    // A Flate-compressed 8-bit image of the given components; returns its object number.
    int ImageObject(const std::vector<uint8_t>& samples, size_t width, size_t height, bool grey, int mask)
    {
        // compressBound gives the worst-case size for the buffer; compress2 then lowers length to
        // the bytes really used, which is what the stream dictionary must state.
        uLongf length = compressBound(uLong(samples.size()));
        std::vector<uint8_t> packed(length);
        if (compress2(packed.data(), &length, samples.data(), uLong(samples.size()), 6) != Z_OK) {
            failed = true;
            return 0;
        }
        const int number = Begin();
        Print("<< /Type /XObject /Subtype /Image /Width %zu /Height %zu /ColorSpace /%s /BitsPerComponent 8 "
              "/Filter /FlateDecode /Length %lu",
              width, height, grey ? "DeviceGray" : "DeviceRGB", static_cast<unsigned long>(length));
        if (mask)
            Print(" /SMask %d 0 R", mask);
        Print(" >>\nstream\n");
        Bytes(packed.data(), length);
        Print("\nendstream\n");
        End();
        return number;
    }

    void BeginPage(const CGRect* box) override
    {
        if (!file)
            return;
        // Starting a page while another is open ends the open one first, so its content is not
        // lost to the clearing below.
        if (inPage)
            EndPage();
        inPage = true;
        pageBox = CGRectStandardize(box ? *box : defaultBox);
        content.clear();
        xobjects.clear();
        // State numbers start again from 1 on each page, as every page carries its own resource
        // dictionary. imageCount is left running, so image names do not repeat within the
        // document.
        alphaStates.clear();
    }

    void EndPage() override
    {
        if (!file || !inPage)
            return;
        inPage = false;
        // The content stream is written first so that its object number is known when the page
        // refers to it.
        const int stream = Begin();
        Print("<< /Length %zu >>\nstream\n", content.size());
        Bytes(content.data(), content.size());
        Print("\nendstream\n");
        End();
        const int page = Begin();
        const CGRect& b = pageBox;
        Print("<< /Type /Page /Parent 2 0 R /MediaBox [%s %s %s %s] /Resources << /ProcSet [/PDF /ImageC]",
              Number(b.origin.x).c_str(), Number(b.origin.y).c_str(), Number(b.origin.x + b.size.width).c_str(),
              Number(b.origin.y + b.size.height).c_str());
        if (!xobjects.empty())
            Print(" /XObject <<%s >>", xobjects.c_str());
        if (!alphaStates.empty()) {
            Print(" /ExtGState <<");
            for (const auto& [alpha, n] : alphaStates)
                Print(" /GS%d << /ca %s >>", n, Number(alpha / 1000.0).c_str());
            Print(" >>");
        }
        Print(" >> /Contents %d 0 R >>\n", stream);
        End();
        pages.push_back(page);
    }

    void FillRect(CGRect r) override
    {
        if (!inPage)
            return;
        r = CGRectStandardize(r);
        const double a = std::clamp(fill[3], 0.0, 1.0);
        if (a <= 0 || r.size.width <= 0 || r.size.height <= 0)
            return;
        // The q and Q pair saves and restores the graphics state, so this colour and opacity do
        // not reach later drawing.
        content += "q ";
        if (a < 1) {
            // An opacity of 0.5 gives key 500; the first such fill on a page creates state 1,
            // written later as /ca 0.5, and further fills with that key reuse it. Opaque fills
            // need no state.
            const int key = int(std::lround(a * 1000));
            auto it = alphaStates.find(key);
            if (it == alphaStates.end())
                it = alphaStates.emplace(key, int(alphaStates.size()) + 1).first;
            content += "/GS" + std::to_string(it->second) + " gs ";
        }
        for (int k = 0; k < 3; ++k)
            content += Number(std::clamp(fill[k], 0.0, 1.0)) + " ";
        content += "rg " + Number(r.origin.x) + " " + Number(r.origin.y) + " " + Number(r.size.width) + " " +
                   Number(r.size.height) + " re f Q\n";
    }

    void ClearRect(CGRect) override {}

    void DrawImage(CGRect r, const CGImage& image) override
    {
        if (!inPage)
            return;
        r = CGRectStandardize(r);
        std::vector<uint8_t> rgba;
        bool hasAlpha = false;
        if (r.size.width <= 0 || r.size.height <= 0 || !ImageToStraightRGBA(&const_cast<CGImage&>(image), rgba, &hasAlpha))
            return;
        const size_t count = image.width * image.height;
        std::vector<uint8_t> rgb(count * 3), alpha;
        // The colours must be straight, not premultiplied, because a viewer applies the separate
        // mask to them when painting.
        for (size_t i = 0; i < count; ++i) {
            rgb[3 * i] = rgba[4 * i], rgb[3 * i + 1] = rgba[4 * i + 1], rgb[3 * i + 2] = rgba[4 * i + 2];
        }
        int mask = 0;
        if (hasAlpha) {
            alpha.resize(count);
            for (size_t i = 0; i < count; ++i)
                alpha[i] = rgba[4 * i + 3];
            // The mask is written before the colour image, which refers to it by object number. A
            // mask of 0 means none.
            mask = ImageObject(alpha, image.width, image.height, true, 0);
        }
        const int number = ImageObject(rgb, image.width, image.height, false, mask);
        if (!number)
            return;
        // A first image drawn at 10, 20 with size 200 by 100 adds the content line "q 200 0 0 100
        // 10 20 cm /Im1 Do Q".
        const std::string name = "Im" + std::to_string(++imageCount);
        xobjects += " /" + name + " " + std::to_string(number) + " 0 R";
        // The image's unit square, first row at the top, mapped onto the rectangle.
        content += "q " + Number(r.size.width) + " 0 0 " + Number(r.size.height) + " " + Number(r.origin.x) + " " +
                   Number(r.origin.y) + " cm /" + name + " Do Q\n";
    }

    void Close()
    {
        if (!file)
            return;
        // This must come before the page tree, because EndPage still needs the file and adds the
        // page's number to pages.
        if (inPage)
            EndPage();
        Begin(2);
        Print("<< /Type /Pages /Count %zu /Kids [", pages.size());
        for (int p : pages)
            Print(" %d 0 R", p);
        Print(" ] >>\n");
        End();
        Begin(1);
        Print("<< /Type /Catalog /Pages 2 0 R >>\n");
        End();
        // Taken after the last object and before the table, as startxref must give the table's own
        // position.
        const long xref = std::ftell(file);
        Print("xref\n0 %zu\n0000000000 65535 f \n", offsets.size());
        // Each entry must be exactly 20 bytes, which is why there is a space before the newline.
        // An object at offset 1234 gives 0000001234 00000 n.
        for (size_t i = 1; i < offsets.size(); ++i)
            Print("%010ld 00000 n \n", offsets[i]);
        Print("trailer\n<< /Size %zu /Root 1 0 R >>\nstartxref\n%ld\n%%%%EOF\n", offsets.size(), xref);
        std::fclose(file);
        file = nullptr;
    }
};

}   // namespace

CGContext* MakePDFContext(const std::string& path, const CGRect* mediaBox)
{
    if (path.empty())
        return nullptr;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return nullptr;
    auto* c = new PDFContext;
    c->file = file;
    // Pages begun without a box use this one; 612 by 792 units at 72 to the inch is 8.5 by 11
    // inches.
    c->defaultBox = mediaBox ? CGRectStandardize(*mediaBox) : CGRectMake(0, 0, 612, 792);
    // The bytes above 127 in the second line follow the PDF convention for marking a file as
    // binary.
    c->Print("%%PDF-1.4\n%%\xE2\xE3\xCF\xD3\n");
    return c;
}

void ClosePDFContext(CGContext* context)
{
    // Another kind of context, or null, fails the cast and is left alone. The object itself
    // survives, and since no page is open and file is null, later drawing calls have no effect.
    if (auto* c = dynamic_cast<PDFContext*>(context))
        c->Close();
}

}   // namespace imaging

CGContextRef CGPDFContextCreateWithURL(CFURLRef url, const CGRect* mediaBox, CFDictionaryRef)
{
    return imaging::MakePDFContext(imaging::PathOfURL(url), mediaBox);
}

void CGPDFContextClose(CGContextRef c)
{
    imaging::ClosePDFContext(const_cast<CGContext*>(cf::As<CGContext>(c, imaging::kTypeContext)));
}
