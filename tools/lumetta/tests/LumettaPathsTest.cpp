// Geometry and path derivation of the thumbnail tool.
#include "tools/lumetta/LumettaPaths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pins the truncation of the width and the zero returned for sizes that give no usable thumbnail.
TEST(LumettaGeometry, WidthTable)
{
    struct Case {
        size_t w, h, expected;
    };
    // 720x576 gives 150 / 0.8 = 187.5 and so 187, which rounding would turn into 188. 1x2000 gives
    // 0.075 and so 0, and 100x0 divides by zero.
    const Case cases[] = {{1920, 1080, 266}, {1280, 720, 266}, {720, 576, 187}, {720, 480, 225},
                          {640, 480, 200},   {1440, 1080, 200}, {1, 2000, 0},    {150, 150, 150},
                          {100, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(lumetta::ThumbnailWidth(c.w, c.h), c.expected) << c.w << "x" << c.h;
    // With a height of 150, each column costs 4 * 150 + 15 = 615 bytes and the fixed part is 15 *
    // 150 + 100 = 2350.
    EXPECT_EQ(lumetta::PixelBufferSize(266), 615u * 266 + 2350);
}

CFStringRef Str(const char* s) { return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8); }

// A null string becomes readable text, so a failed derivation shows up as a mismatch instead of a
// crash.
std::string Utf8(CFStringRef s)
{
    char buffer[1024] = {};
    if (!s || !CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8))
        return "<null>";
    return buffer;
}

TEST(LumettaPaths, ExtensionRules)
{
    struct Case {
        const char* path;
        const char* deleted;
        const char* appended;   // with "tiff"
    };
    // Covers a dot in a folder name, a leading dot, a trailing slash and an empty extension.
    // "Rec." loses its dot when the extension is deleted, yet gets a second one when "tiff" is
    // appended.
    const Case cases[] = {
        {"/a/b/Rec.mpg", "/a/b/Rec", "/a/b/Rec.mpg.tiff"},
        {"/a/b/Rec.part.ts", "/a/b/Rec.part", "/a/b/Rec.part.ts.tiff"},
        {"/a/b.d/Rec", "/a/b.d/Rec", "/a/b.d/Rec.tiff"},
        {"/a/b/.hidden", "/a/b/.hidden", "/a/b/.hidden.tiff"},
        {"/a/b/Rec.mpg/", "/a/b/Rec", "/a/b/Rec.mpg.tiff"},
        {"Rec.mpg", "Rec", "Rec.mpg.tiff"},
        {"/a/b/Rec.", "/a/b/Rec", "/a/b/Rec..tiff"},
    };
    for (const Case& c : cases) {
        CFStringRef path = Str(c.path);
        CFStringRef deleted = lumetta::CopyDeletingPathExtension(path);
        CFStringRef appended = lumetta::CopyAppendingPathExtension(path, CFSTR("tiff"));
        EXPECT_EQ(Utf8(deleted), c.deleted) << c.path;
        EXPECT_EQ(Utf8(appended), c.appended) << c.path;
        CFRelease(appended);
        CFRelease(deleted);
        CFRelease(path);
    }
}

TEST(LumettaPaths, DerivedPaths)
{
    struct Case {
        const char* location;
        const char* thumbnail;   // null: missing
        const char* image;
    };
    // In the doubled prefix only the first copy goes, which leaves a relative path. The missing
    // cases are a non-hex escape, an escaped NUL, a byte that is not valid UTF-8 and an escape cut
    // short.
    const Case cases[] = {
        {"file://localhost/v/Rec%20One.mpg", "/v/Rec One.thumbnail.tiff", "/v/Rec One.tiff"},
        {"/v/plain.ts", "/v/plain.thumbnail.tiff", "/v/plain.tiff"},
        // The prefix counts only at the start.
        {"x/file://localhost/v/a.mpg", "x/file://localhost/v/a.thumbnail.tiff", "x/file://localhost/v/a.tiff"},
        {"file://localhostfile://localhost/v/a.mpg", "file://localhost/v/a.thumbnail.tiff", "file://localhost/v/a.tiff"},
        {"/v/caf%C3%A9.mpg", "/v/caf\xC3\xA9.thumbnail.tiff", "/v/caf\xC3\xA9.tiff"},
        {"/v/bad%zz.mpg", nullptr, nullptr},
        {"/v/nul%00x.mpg", nullptr, nullptr},
        {"/v/invalid%FF.mpg", nullptr, nullptr},
        {"/v/cut%2", nullptr, nullptr},
        // The escape is undone after the extension is taken off: an escaped dot is not an extension.
        {"/v/a%2Empg", "/v/a.mpg.thumbnail.tiff", "/v/a.mpg.tiff"},
    };
    for (const Case& c : cases) {
        CFStringRef location = Str(c.location);
        lumetta::DerivedPaths paths;
        const bool ok = lumetta::DerivePaths(location, paths);
        CFRelease(location);
        // On failure the contents of the paths are not specified, so only the result is checked.
        if (!c.thumbnail) {
            EXPECT_FALSE(ok) << c.location;
            continue;
        }
        ASSERT_TRUE(ok) << c.location;
        EXPECT_EQ(paths.thumbnail, c.thumbnail);
        EXPECT_EQ(paths.image, c.image);
    }
    lumetta::DerivedPaths paths;
    // A null location has to be refused before its type is asked for.
    EXPECT_FALSE(lumetta::DerivePaths(nullptr, paths));
}

}   // namespace
