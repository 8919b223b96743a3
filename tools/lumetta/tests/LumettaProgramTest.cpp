// The built Lumetta run as a child process in a temporary folder, over fixtures made here: TIFFs written
// with libtiff, a handwritten XML list and a binary list written through the property-list writer.
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using PixelFn = std::function<void(uint32_t x, uint32_t y, uint8_t* rgba)>;

// A fresh folder for one test, deleted with everything in it when the object goes out of scope,
// also when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // literal.
        char pattern[] = "/tmp/lumetta-test-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(mPath); }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// A file that cannot be opened reads as empty, the same as an empty file.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // child process looks for it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An 8-bit RGB (or RGBA, unassociated alpha) TIFF.
void WriteTIFF(const std::string& path, uint32_t w, uint32_t h, bool alpha, const PixelFn& pixel)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const uint16_t spp = alpha ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (alpha) {
        // Unassociated alpha means the colours are not multiplied by it, so a fully transparent
        // pixel can still be stored as white.
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // The default strip size is worked out from the row size, so the width, sample count and bit
    // depth have to be set before this.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    std::vector<uint8_t> row(size_t(w) * spp);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Pixels start as opaque black, so a callback sets only the channels it cares about.
            uint8_t px[4] = {0, 0, 0, 255};
            pixel(x, y, px);
            // Without alpha only three bytes are copied, and the fourth is dropped.
            std::copy(px, px + spp, &row[size_t(x) * spp]);
        }
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    TIFFClose(tif);
}

// The top half is red and the bottom half blue, so a flipped thumbnail is noticed. For a height of
// 1080, rows 0 to 539 are red. The height is captured by value because the returned function
// outlives this call.
PixelFn RedOverBlue(uint32_t h)
{
    return [h](uint32_t, uint32_t y, uint8_t* p) {
        p[0] = y < h / 2 ? 255 : 0;
        p[2] = y < h / 2 ? 0 : 255;
    };
}

// What the checks need from a thumbnail. The fields stay zero when the file cannot be opened, and
// At may be used only once rgba has been filled.
struct Thumbnail {
    uint32_t w = 0, h = 0;
    uint16_t samples = 0, bits = 0, extraCount = 0, extraKind = 0;
    Bytes rgba;
    const uint8_t* At(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * w + x) * 4]; }
};

Thumbnail ReadThumbnail(const std::string& path)
{
    Thumbnail t;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return t;
    uint16_t* kinds = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.h);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    // The array of kinds belongs to libtiff, so its first value is copied out before the file is
    // closed.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &t.extraCount, &kinds) && t.extraCount)
        t.extraKind = kinds[0];
    // Pixels are read only in the expected layout of four 8-bit samples, where a row is exactly w
    // * 4 bytes. With other layouts rgba stays empty, which is why the tests assert its size
    // before using At.
    if (t.samples == 4 && t.bits == 8) {
        t.rgba.resize(size_t(t.w) * t.h * 4);
        for (uint32_t y = 0; y < t.h; ++y)
            TIFFReadScanline(tif, &t.rgba[size_t(y) * t.w * 4], y, 0);
    }
    TIFFClose(tif);
    return t;
}

struct RunResult {
    // Stays -1 when the fork fails or the child is ended by a signal, so it matches no expected
    // exit status.
    int status = -1;
    std::string out, err;
};

// Runs Lumetta with the arguments in the folder and waits for it to exit.
RunResult RunLumetta(const std::string& folder, const std::vector<std::string>& args)
{
    RunResult r;
    // The captured output goes beside the folder and not into it, since the tests compare the
    // folder's listing before and after a run.
    const std::string outPath = folder + "/../" + fs::path(folder).filename().string() + ".stdout";
    const std::string errPath = folder + "/../" + fs::path(folder).filename().string() + ".stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The output files are opened before the change of folder, so their paths still resolve
        // from the parent's folder. Changing to the test folder lets a test pass a bare list name.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(LUMETTA_PROGRAM));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(LUMETTA_PROGRAM, argv.data());
        _exit(127);
    }
    int status = 0;
    // The output is read only after the child has ended, when everything it wrote is in the files.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    const Bytes out = ReadFile(outPath), err = ReadFile(errPath);
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
}

// Bare names in a set, so two listings compare equal whatever order the directory is read in.
std::set<std::string> Listing(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// The location goes into the XML as it is, so it must not contain "&" or "<".
std::string Entry(const std::string& location)
{
    return "<dict><key>Location</key><string>" + location + "</string></dict>";
}

// One run over a list that mixes good entries with many kinds of bad ones, which shows that a bad
// entry does not stop the others. The only new files may be the four expected thumbnails.
TEST(LumettaProgram, OneListCoversEveryKindOfEntry)
{
    TempDir dir;
    const std::string d = dir.Path();
    WriteTIFF(dir / "Rec One.tiff", 1920, 1080, false, RedOverBlue(1080));
    WriteTIFF(dir / "plain.tiff", 720, 576, false, RedOverBlue(576));
    // White throughout, but the left half is fully transparent, so the result shows what
    // transparent pixels become.
    WriteTIFF(dir / "alpha.tiff", 64, 48, true, [](uint32_t x, uint32_t, uint8_t* p) {
        p[0] = 255, p[1] = 255, p[2] = 255, p[3] = x < 32 ? 0 : 255;
    });
    WriteTIFF(dir / "grey.tiff", 640, 480, false, [](uint32_t, uint32_t, uint8_t* p) { p[0] = p[1] = p[2] = 100; });
    // One pixel by 2000 gives a width of 150 / 2000 = 0.075, truncated to 0, so no thumbnail may
    // appear.
    WriteTIFF(dir / "tall.tiff", 1, 2000, false, RedOverBlue(2000));
    WriteTIFF(dir / "later.tiff", 64, 48, false, RedOverBlue(48));
    WriteTIFF(dir / "existing.tiff", 64, 48, false, RedOverBlue(48));
    // The image exists under the literal name, so a tool that fell back to the undecoded location
    // would leave a thumbnail here.
    WriteTIFF(dir / "bad%zz.tiff", 64, 48, false, RedOverBlue(48));
    WriteFile(dir / "existing.thumbnail.tiff", "an older thumbnail");
    WriteFile(dir / "empty.tiff", "");
    WriteFile(dir / "garbage.tiff", "II*\x00 this is not really a TIFF at all, only its signature");
    // The existing thumbnail is older than its image.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // A modification time far in the past makes a rewrite visible even when only whole seconds are
    // compared.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "existing.thumbnail.tiff").c_str(), times, 0), 0);
    struct stat before;
    ASSERT_EQ(stat((dir / "existing.thumbnail.tiff").c_str(), &before), 0);

    // Entry c has the prefix after other text, so later.tiff must stay without a thumbnail. Entry
    // f is a string where a dictionary belongs, g has no Location and h has a number for one.
    // Entry j would reach tall.tiff if its path were cut at the escaped NUL. Entry o spells the
    // "e" of grey as %65 and must still find its image.
    const std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict><key>Recordings</key><dict>"
        "<key>a</key>" + Entry("file://localhost" + d + "/Rec%20One.mpg") +
        "<key>b</key>" + Entry(d + "/plain.ts") +
        "<key>c</key>" + Entry("moved-file://localhost" + d + "/later.mov") +
        "<key>d</key>" + Entry(d + "/existing.mpg") +
        "<key>e</key>" + Entry(d + "/missing.mpg") +
        "<key>f</key><string>" + d + "/alpha.mpg</string>"
        "<key>g</key><dict><key>Place</key><string>" + d + "/alpha.mpg</string></dict>"
        "<key>h</key><dict><key>Location</key><integer>7</integer></dict>"
        "<key>i</key>" + Entry(d + "/bad%zz.mpg") +
        "<key>j</key>" + Entry(d + "/tall%00.mpg") +
        "<key>k</key>" + Entry(d + "/empty.mpg") +
        "<key>l</key>" + Entry(d + "/garbage.mpg") +
        "<key>m</key>" + Entry(d + "/tall.mpg") +
        "<key>n</key>" + Entry("file://localhost" + d + "/alpha.m2t") +
        "<key>o</key>" + Entry(d + "/gr%65y.mpg") +
        "</dict></dict></plist>\n";
    WriteFile(dir / "list.plist", list);
    // Taken after all fixtures and the list are written, so adding the four thumbnails gives the
    // exact listing expected after the run. Comparing whole sets catches both a missing thumbnail
    // and a stray file.
    std::set<std::string> expected = Listing(d);
    for (const char* t : {"Rec One.thumbnail.tiff", "plain.thumbnail.tiff", "alpha.thumbnail.tiff", "grey.thumbnail.tiff"})
        expected.insert(t);

    const RunResult r = RunLumetta(d, {dir / "list.plist"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Listing(d), expected);

    struct stat after;
    ASSERT_EQ(stat((dir / "existing.thumbnail.tiff").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    const Bytes kept = ReadFile(dir / "existing.thumbnail.tiff");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "an older thumbnail");

    struct Expect {
        const char* file;
        uint32_t w;
    };
    // Both 640x480 and 64x48 have a ratio of 0.75 and give 150 / 0.75 = 200, so a small image is
    // scaled up to the same height.
    for (const Expect& e : {Expect{"Rec One.thumbnail.tiff", 266}, Expect{"plain.thumbnail.tiff", 187},
                            Expect{"alpha.thumbnail.tiff", 200}, Expect{"grey.thumbnail.tiff", 200}}) {
        SCOPED_TRACE(e.file);
        const Thumbnail t = ReadThumbnail(dir / e.file);
        EXPECT_EQ(t.w, e.w);
        EXPECT_EQ(t.h, 150u);
        EXPECT_EQ(t.samples, 4);
        EXPECT_EQ(t.bits, 8);
        EXPECT_EQ(t.extraCount, 1);
        // Associated alpha means the stored colours are already multiplied by it.
        EXPECT_EQ(t.extraKind, EXTRASAMPLE_ASSOCALPHA);
        // A second opinion from the tiffinfo command, taken only where it is installed, so the
        // test does not depend on it.
        if (std::system("command -v tiffinfo >/dev/null 2>&1") == 0) {
            std::string info;
            // The quotes keep "Rec One.thumbnail.tiff" together as one argument.
            if (FILE* p = popen(("tiffinfo '" + dir / e.file + "' 2>/dev/null").c_str(), "r")) {
                char buffer[4096];
                size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
                    info.append(buffer, n);
                pclose(p);
            }
            EXPECT_NE(info.find("Image Width: " + std::to_string(e.w) + " Image Length: 150"), std::string::npos) << info;
            EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
            EXPECT_NE(info.find("Samples/Pixel: 4"), std::string::npos) << info;
            EXPECT_NE(info.find("Extra Samples: 1<assoc-alpha>"), std::string::npos) << info;
        }
    }
    for (const char* file : {"Rec One.thumbnail.tiff", "plain.thumbnail.tiff"}) {
        SCOPED_TRACE(file);
        const Thumbnail t = ReadThumbnail(dir / file);
        // Stops here if the pixels were not read, since At would index past an empty buffer.
        ASSERT_EQ(t.rgba.size(), size_t(t.w) * 150 * 4);
        for (uint32_t x = 0; x < t.w; x += 5) {
            // Rows 2 and 147 lie well away from the colour change near row 75, where scaling may
            // blend red and blue, so exact values can be expected.
            EXPECT_EQ(std::vector<uint8_t>(t.At(x, 2), t.At(x, 2) + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
            EXPECT_EQ(std::vector<uint8_t>(t.At(x, 147), t.At(x, 147) + 4), (std::vector<uint8_t>{0, 0, 255, 255}));
        }
    }
    const Thumbnail alpha = ReadThumbnail(dir / "alpha.thumbnail.tiff");
    ASSERT_EQ(alpha.rgba.size(), size_t(200) * 150 * 4);
    for (uint32_t y = 0; y < 150; y += 10) {
        // Column 10 of 200 falls on source column 3, which is transparent, and column 190 on
        // column 60, which is opaque. The transparent white has to come out as opaque black.
        EXPECT_EQ(std::vector<uint8_t>(alpha.At(10, y), alpha.At(10, y) + 4), (std::vector<uint8_t>{0, 0, 0, 255}));
        EXPECT_EQ(std::vector<uint8_t>(alpha.At(190, y), alpha.At(190, y) + 4),
                  (std::vector<uint8_t>{255, 255, 255, 255}));
    }
    const Thumbnail grey = ReadThumbnail(dir / "grey.thumbnail.tiff");
    ASSERT_EQ(grey.rgba.size(), size_t(200) * 150 * 4);
    // Every fourth byte is alpha and must be near 255, the others near the grey of 100. The margin
    // of 2 allows for small rounding differences, and ASSERT stops at the first bad byte out of
    // 120000.
    for (size_t i = 0; i < grey.rgba.size(); ++i)
        ASSERT_NEAR(grey.rgba[i], i % 4 == 3 ? 255 : 100, 2) << i;
}

// The same work from a binary list, named relative to the child's working folder.
TEST(LumettaProgram, BinaryListWrittenByTheWriter)
{
    TempDir dir;
    WriteTIFF(dir / "one.tiff", 1920, 1080, false, RedOverBlue(1080));
    WriteTIFF(dir / "two.tiff", 720, 576, false, RedOverBlue(576));
    CFMutableDictionaryRef recordings =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const char* name : {"one.mpg", "two.mpg"}) {
        CFMutableDictionaryRef entry =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        CFStringRef location = CFStringCreateWithCString(nullptr, (dir / name).c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(entry, CFSTR("Location"), location);
        CFStringRef key = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
        // The dictionary retains its keys and values through the callbacks it was created with, so
        // the local references can be released right after.
        CFDictionarySetValue(recordings, key, entry);
        CFRelease(key);
        CFRelease(location);
        CFRelease(entry);
    }
    CFMutableDictionaryRef top =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(top, CFSTR("Recordings"), recordings);
    CFDataRef data = CFPropertyListCreateData(nullptr, top, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
    ASSERT_NE(data, nullptr);
    // Built with an explicit length, because binary data may contain zero bytes.
    const std::string bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), size_t(CFDataGetLength(data)));
    // Makes sure the fixture really is in the binary format, or the test would only repeat the XML
    // case.
    ASSERT_EQ(bytes.compare(0, 8, "bplist00"), 0);
    WriteFile(dir / "list.bplist", bytes);
    CFRelease(data);
    CFRelease(top);
    CFRelease(recordings);

    const RunResult r = RunLumetta(dir.Path(), {"list.bplist"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(ReadThumbnail(dir / "one.thumbnail.tiff").w, 266u);
    EXPECT_EQ(ReadThumbnail(dir / "two.thumbnail.tiff").w, 187u);
}

// RunLumetta supplies the program name itself, so these runs have an argc of 1 and 3. The list and
// image are usable, so an unchanged folder shows that the tool stopped before processing the list.
TEST(LumettaProgram, ArgumentCountsOtherThanOneExitWithOne)
{
    TempDir dir;
    WriteTIFF(dir / "one.tiff", 64, 48, false, RedOverBlue(48));
    WriteFile(dir / "list.plist", "<plist version=\"1.0\"><dict><key>Recordings</key><dict><key>a</key>" +
                                      Entry(dir / "one.mpg") + "</dict></dict></plist>");
    const std::set<std::string> before = Listing(dir.Path());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"list.plist", "list.plist"}}) {
        const RunResult r = RunLumetta(dir.Path(), args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(Listing(dir.Path()), before);
    }
    // The same list with one argument does write (the fixture is sound).
    EXPECT_EQ(RunLumetta(dir.Path(), {"list.plist"}).status, 0);
    // 64 * 150 / 48 = 200 exactly, so the integer arithmetic here agrees with the tool's
    // truncation.
    EXPECT_EQ(ReadThumbnail(dir / "one.thumbnail.tiff").w, 64u * 150 / 48);
}

// A list that is missing, unreadable or of the wrong shape is not an error to the caller: the exit
// status is 0 and nothing is printed. Each case has its own folder with a usable image, so a too
// lenient walk would leave a thumbnail behind.
TEST(LumettaProgram, ListsWithoutUsableRecordingsWriteNothing)
{
    struct Case {
        const char* name;
        const char* content;   // null: no list file
    };
    const std::string entry = "<key>a</key><dict><key>Location</key><string>LOC</string></dict>";
    const Case cases[] = {
        {"missing list", nullptr},
        {"not a property list", "this is not a property list"},
        {"no Recordings", "<plist version=\"1.0\"><dict><key>Other</key><dict>ENTRY</dict></dict></plist>"},
        {"Recordings an array", "<plist version=\"1.0\"><dict><key>Recordings</key><array><dict><key>Location</key>"
                                "<string>LOC</string></dict></array></dict></plist>"},
        {"empty Recordings", "<plist version=\"1.0\"><dict><key>Recordings</key><dict/></dict></plist>"},
        {"top level an array", "<plist version=\"1.0\"><array><dict><key>Recordings</key><dict>ENTRY</dict></dict>"
                               "</array></plist>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteTIFF(dir / "one.tiff", 64, 48, false, RedOverBlue(48));
        if (c.content) {
            std::string text = c.content;
            // ENTRY is expanded first because its replacement contains LOC, which the next loop
            // fills in. The search is case-sensitive, so the "Location" key is not touched.
            for (size_t at; (at = text.find("ENTRY")) != std::string::npos;)
                text.replace(at, 5, entry);
            for (size_t at; (at = text.find("LOC")) != std::string::npos;)
                text.replace(at, 3, dir / "one.mpg");
            WriteFile(dir / "list.plist", text);
        }
        const std::set<std::string> before = Listing(dir.Path());
        // The path is passed even when no list was written, which is the missing list case.
        const RunResult r = RunLumetta(dir.Path(), {dir / "list.plist"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(Listing(dir.Path()), before);
    }
}

}   // namespace
