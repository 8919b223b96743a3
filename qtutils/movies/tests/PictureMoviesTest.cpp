// Picture movies and their data references: handle and URL references byte for byte, reference-movie
// atoms against hand-written bytes and opened from a file, silent movies and their tables, a recorded
// picture drawn back, failing steps, the silent samples and a recording-length silent track; an audio
// movie joined with a picture.

#include "qtutils/movies/UQTUtilsPictureMovies.h"

#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/movies/QTUtilsComponentHooks.h"
#include "qtutils/movies/UQTUtilsBlankMovies.h"
#include "qtutils/movies/UQTUtilsOpenMovie.h"
#include "qtutils/support/UQTUtilsSoundDescription.h"

#include "BlankMovieTestSupport.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/GraphicsImport.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickDraw.h>
#include <QuickTimeTesting/TRecordingAliasHandler.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace blank_test;

// Copies the bytes out, so the result outlives the handle. A null handle gives an empty vector,
// which then fails the comparison with the expected bytes instead of crashing the test.
Bytes HandleBytes(Handle h)
{
    if (!h)
        return {};
    const auto* p = reinterpret_cast<const uint8_t*>(*h);
    return Bytes(p, p + GetHandleSize(h));
}

// Nested braces become byte vectors here: {0} is one zero byte and {0, 0, 0, 0} is four, not
// vectors of that length.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the characters without a terminating NUL, so where a NUL belongs to the expected bytes it
// is added as a separate {0}.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Big-endian, as atom fields are stored: Word(1000) is 00 00 03 E8. Negative values are passed as
// their two's complement.
Bytes Word(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Gives every test an initialised Movie Toolbox, the registered pattern handler and a folder of
// its own. The toolbox and the handler are set up once for the suite, the folder once for each
// test.
class PictureMovies : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(EnterMovies(), noErr);
        // The silent sound tracks refer to 'PATN' data, which is read through this handler.
        // Without it their samples could not be fetched.
        ASSERT_NE(QTUtilsComponents::RegisterPatternDataHandler(), nullptr);
    }
    void SetUp() override
    {
        std::string tmpl = testing::TempDir() + "picturemovies.XXXXXX";
        // mkdtemp replaces the six X characters in the string itself, so it needs a writable
        // buffer, and tmpl holds the real path only after the call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        mFolder = tmpl;
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp stops at its assertion. mFolder is still empty then, and
        // there is nothing to remove.
        if (!mFolder.empty())
            std::system(("rm -rf '" + mFolder + "'").c_str());
    }
    std::string mFolder;
};

// A 16 x 12 picture of a fixed pattern, compressed to PNG by the layer's compressor.
struct PngPicture {
    // MakePng fills all three members. The struct owns desc and releases it at the end of the
    // test, so pass it by reference: a copy would dispose the same handle twice.
    Bytes bytes;
    ImageDescriptionHandle desc = nullptr;
    Bytes pixels;   // the world's rows as drawn
    ~PngPicture()
    {
        if (desc)
            DisposeHandle(Handle(desc));
    }
};

// Width and height differ, so a function that swaps them fails the size checks.
constexpr int kW = 16, kH = 12;

// Builds the same pixels on every run because the seed is fixed. The caller owns the world and
// must dispose it. Failures are reported with EXPECT because ASSERT needs a function that returns
// void.
GWorldPtr PatternWorld()
{
    const Rect r{0, 0, kH, kW};
    GWorldPtr gw = nullptr;
    EXPECT_EQ(NewGWorld(&gw, 32, &r, nullptr, nullptr, 0), noErr);
    PixMapHandle pm = GetGWorldPixMap(gw);
    auto* base = reinterpret_cast<uint8_t*>(GetPixBaseAddr(pm));
    // A row may be padded beyond the 4 * 16 = 64 bytes of its pixels, so rows are stepped by this
    // value and not by the width.
    const long row = GetPixRowBytes(pm);
    uint32_t seed = 12345;   // noise, so that the PNG holds well over 100 bytes
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = base + y * row + 4 * x;
            // The first byte of each pixel is constant, but it still takes part in the later
            // comparison, since Rows copies all four bytes.
            p[0] = 0xFF;
            for (int c = 1; c < 4; ++c) {
                // The low bits of such a generator repeat after short periods, so bits 16 to 23
                // are used. The first step turns 12345 into 3554416254, which gives the byte 220.
                seed = seed * 1103515245u + 12345u;
                p[c] = uint8_t(seed >> 16);
            }
        }
    return gw;
}

// Leaves out row padding, whose contents are undefined, so worlds with different row lengths can
// be compared. The result is 12 rows of 64 bytes, 768 in all.
Bytes Rows(GWorldPtr gw)
{
    PixMapHandle pm = GetGWorldPixMap(gw);
    const auto* base = reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pm));
    const long row = GetPixRowBytes(pm);
    Bytes out;
    for (int y = 0; y < kH; ++y)
        out.insert(out.end(), base + y * row, base + y * row + 4 * kW);
    return out;
}

// Returns void so that ASSERT can be used. An assertion only leaves this function, which is why
// the tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void MakePng(PngPicture& png)
{
    GWorldPtr gw = PatternWorld();
    PixMapHandle pm = GetGWorldPixMap(gw);
    const Rect r{0, 0, kH, kW};
    long max = 0;
    // The buffer must hold the worst case before compression starts, as the real length is known
    // only afterwards.
    ASSERT_EQ(GetMaxCompressionSize(pm, &r, 32, codecNormalQuality, FourCC("png "), nullptr, &max), noErr);
    Bytes data(static_cast<size_t>(max));
    png.desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
    ASSERT_EQ(CompressImage(pm, &r, codecNormalQuality, FourCC("png "), png.desc, reinterpret_cast<Ptr>(data.data())),
              noErr);
    // CompressImage writes the length it used into the description. Cutting the buffer to it
    // matters, because the tests compare these bytes and their count with what the movie stores.
    data.resize(size_t((**png.desc).dataSize));
    png.bytes = data;
    // The pixels are copied before the world goes, to be compared with the drawn movie frame
    // later.
    png.pixels = Rows(gw);
    DisposeGWorld(gw);
}

// The PNG drawn while a picture records: a picture of one compressed-image opcode.
PicHandle RecordPicture(const PngPicture& png)
{
    const Rect r{0, 0, kH, kW};
    GWorldPtr gw = nullptr;
    EXPECT_EQ(NewGWorld(&gw, 32, &r, nullptr, nullptr, 0), noErr);
    PicHandle pic = OpenPicture(&r);
    EXPECT_EQ(DecompressImage(reinterpret_cast<Ptr>(const_cast<uint8_t*>(png.bytes.data())), png.desc,
                              GetGWorldPixMap(gw), nullptr, nullptr, 0, nullptr),
              noErr);
    // The picture is complete only once recording is closed, so this comes before the handle is
    // used. The caller releases the result with KillPicture.
    ClosePicture();
    DisposeGWorld(gw);
    return pic;
}

// Track indexes start at 1. The first media with the wanted handler type is returned, and null
// when there is none, so callers check the result before using it.
Media MediaOfType(Movie m, OSType type)
{
    for (SInt32 i = 1; i <= GetMovieTrackCount(m); ++i) {
        Media media = GetTrackMedia(GetMovieIndTrack(m, i));
        OSType t = 0;
        GetMediaHandlerDescription(media, &t, nullptr, nullptr);
        if (t == type)
            return media;
    }
    return nullptr;
}

// The flattened movie and its track of a handler type.
struct Flat {
    Handle h = nullptr;
    AtomView moov;
    // PutMovieIntoHandle resizes a handle it is given, so an empty one has to exist first.
    explicit Flat(Movie m) : h(NewHandle(0))
    {
        EXPECT_EQ(PutMovieIntoHandle(m, h), noErr);
        moov = Moov(h);
    }
    // The flattened bytes go away here, so the tests read their atoms inside the block that holds
    // the Flat.
    ~Flat() { DisposeHandle(h); }
    AtomView Track(OSType handler) const
    {
        for (const AtomView& t : Tracks(moov)) {
            // The path goes through mdia because a track can hold a second 'hdlr' atom under minf,
            // which names the data handler and not the media type.
            const AtomView hdlr = Path(t, "mdia/hdlr");
            // In the atom's body four bytes of version and flags and four of component type come
            // before the subtype, hence the offset of 8.
            if (hdlr && LoadBE32(hdlr.Body() + 8) == handler)
                return t;
        }
        // An empty view counts as false, which the tests check with ASSERT_TRUE before following a
        // path into it.
        return {};
    }
};

}   // namespace

// ---- Data references ----

TEST_F(PictureMovies, HandleDataRefsHoldTheGivenPartsInOrder)
{
    const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    Handle own = NewHandleClear(3);
    ASSERT_NE(own, nullptr);
    // The field has four bytes, so on a 64-bit build only the low half of the pointer is expected
    // in it.
    uint32_t ownWord = uint32_t(uintptr_t(own));
    Bytes ownBytes(4);
    std::memcpy(ownBytes.data(), &ownWord, 4);   // the handle field is native order
    const uint8_t name[] = {9, 'i', 'm', 'a', 'g', 'e', '.', 'p', 'n', 'g'};
    const uint8_t mime[] = {9, 'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g'};
    const uint8_t empty[] = {0};
    // Each expected value is the handle field, then a Pascal name, then atoms for type, MIME type
    // and data. An atom's size counts its 8-byte header: five data bytes give 13, and a
    // nine-character MIME type with its length byte gives 18. Once an atom follows, a name must be
    // present, even an empty one, or the first size byte would be read as the name's length.
    const struct Case {
        const char* name;
        Handle handle;
        const uint8_t* fileName;
        OSType type;
        const uint8_t* mime;
        bool withData;
        Bytes expected;
    } kCases[] = {
        {"data only", nullptr, nullptr, 0, nullptr, true,
         Join({{0, 0, 0, 0},   // no handle
               {0},            // empty name
               Word(8 + 5),
               Text("data"),
               data})},
        {"a handle with data takes no data part", own, name, 0, nullptr, true,
         Join({ownBytes, Bytes(name, name + 10)})},
        {"name, type, MIME and data", nullptr, name, FourCC("PNGf"), mime, true,
         Join({{0, 0, 0, 0},
               Bytes(name, name + 10),   // length-prefixed name
               Word(12),
               Text("ftyp"),
               Text("PNGf"),   // file type
               Word(9 + 9),
               Text("mime"),
               Bytes(mime, mime + 10),   // MIME type as a Pascal string
               Word(8 + 5),
               Text("data"),
               data})},
        {"nothing but the handle field", nullptr, nullptr, 0, nullptr, false, {0, 0, 0, 0}},
        {"an empty name given", nullptr, empty, 0, nullptr, false, {0, 0, 0, 0, 0}},
        {"a type alone gets an empty name", nullptr, nullptr, FourCC("JPEG"), nullptr, false,
         Join({{0, 0, 0, 0, 0}, Word(12), Text("ftyp"), Text("JPEG")})},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Handle h = UQTUtils::CreateHandleDataRef(c.handle, c.fileName, c.type, c.mime,
                                                 c.withData ? data.data() : nullptr, c.withData ? int(data.size()) : 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(HandleBytes(h), c.expected);
        DisposeHandle(h);
    }
    // A negative count adds no data.
    Handle h = UQTUtils::CreateHandleDataRef(nullptr, nullptr, 0, nullptr, data.data(), -3);
    EXPECT_EQ(HandleBytes(h), (Bytes{0, 0, 0, 0}));
    DisposeHandle(h);
    // Disposing a reference frees only the reference's own bytes, not the handle whose value it
    // stores, so this one is released separately.
    DisposeHandle(own);
}

// Covers three states of the target: the file exists, only its folder exists, and neither exists.
// The first two give a 'url ' reference that the caller disposes, the last gives an error and no
// handle.
TEST_F(PictureMovies, URLDataRefsNameFilesThatExistAndFilesToCome)
{
    const std::string existing = mFolder + "/there.mov";
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // next call. Its content is no movie, and naming a file does not need one.
    std::ofstream(existing) << "x";
    // Both outputs start with values that are neither null nor right, so an output left unwritten
    // is noticed.
    Handle ref = reinterpret_cast<Handle>(1);
    OSType type = 1;
    ASSERT_EQ(UQTUtils::CreateURLDataRef(TFSSpec(existing.c_str()), &ref, &type), noErr);
    EXPECT_EQ(type, FourCC("url "));
    const Bytes url = HandleBytes(ref);
    EXPECT_EQ(std::string(url.begin(), url.end()), "file://" + existing);
    // The handle holds the characters of the URL alone, with no terminator. Its length is the
    // handle's size.
    EXPECT_EQ(std::count(url.begin(), url.end(), 0), 0);
    DisposeHandle(ref);

    // A name to come with a '/' (the file system's ':') and a blank: the folder's URL and the name escaped.
    FSRef folder;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(mFolder.c_str()), &folder, nullptr), noErr);
    const TFSSpec toCome(folder, TCFString("a/b c.mov"));
    // This must hold for the call to take the path for files to come, which builds the URL from
    // the folder and the name.
    ASSERT_FALSE(toCome.Exists());
    ASSERT_EQ(UQTUtils::CreateURLDataRef(toCome, &ref, &type), noErr);
    const Bytes later = HandleBytes(ref);
    EXPECT_EQ(std::string(later.begin(), later.end()), "file://" + mFolder + "/a:b%20c.mov");
    EXPECT_EQ(type, FourCC("url "));
    DisposeHandle(ref);

    // The folder is missing too: -50 and both outputs cleared.
    const std::string gone = mFolder + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    // The spec is made while its folder still exists, and the folder is removed before the call.
    // The failure therefore comes from the missing folder and not from building the spec.
    const TFSSpec orphan((gone + "/x.mov").c_str());
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    // Set again to wrong values, since the earlier calls left their own results here and the
    // clearing has to be visible.
    ref = reinterpret_cast<Handle>(1);
    type = 1;
    EXPECT_EQ(UQTUtils::CreateURLDataRef(orphan, &ref, &type), -50);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(type, 0u);
}

// ---- Reference movies ----

TEST_F(PictureMovies, ReferenceAtomsAsWrittenByHand)
{
    // The fixed part of 45 bytes is 8 for the 'rmda' header, 16 for 'rmdr' and 21 for 'rdrf':
    // header 8, flags 4, type 4, length 4 and the NUL. With the two characters of "ab" the whole
    // is 47.
    const Bytes kPlain = Join({
        Word(45 + 2),
        Text("rmda"),   // 45 + n
        Word(21 + 2),
        Text("rdrf"),
        Word(0),
        Text("url "),
        Word(3),   // flags, type, n + 1
        Text("ab"),
        {0},   // the URL and its NUL
        Word(16),
        Text("rmdr"),
        Word(0),
        Word(1000),   // data rate
    });
    // The mobile form adds a 26-byte 'rmvc' atom: header 8, flags 4, type 4, value 4, mask 4 and
    // check type 2. So 45 + 26 + 1 for "c" gives 72.
    const Bytes kMobile = Join({
        Word(71 + 1), Text("rmda"),   // 71 + n
        Word(21 + 1), Text("rdrf"), Word(0), Text("url "),     Word(2), Text("c"), {0},
        Word(16),     Text("rmdr"), Word(0), Word(0xFFFFFFF9),                               // a rate of -7
        Word(26),     Text("rmvc"), Word(0), Text("mobi"),     Word(1), Word(1),   {0, 1},   // value, mask, check type
    });
    // The entries with an empty and a null URL must be skipped without leaving a gap. The other
    // two give 47 + 72 = 119 bytes, and the two headers bring the result to 135.
    const ReferenceMovieEntry entries[] = {{"ab", 1000, false}, {"", 5, true}, {nullptr, 5, false}, {"c", -7, true}};
    // Sized as the caller is told to: 16 plus 71 + n per entry; guard bytes behind.
    const size_t room = 16 + (71 + 2) + 71 + 71 + (71 + 1);
    Bytes buffer(room + 32, 0xEE);
    const size_t n = UQTUtils::MakeReferenceMovieAtom(buffer.data(), 4, entries);
    const Bytes expected = Join({Word(uint32_t(16 + kPlain.size() + kMobile.size())), Text("moov"),
                                 Word(uint32_t(8 + kPlain.size() + kMobile.size())), Text("rmra"), kPlain, kMobile});
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + long(n)), expected);
    // The buffer has 303 + 32 = 335 bytes and 135 are written. The remaining 200 must be
    // untouched, both the room of the skipped entries and the guard bytes.
    EXPECT_TRUE(std::all_of(buffer.begin() + long(n), buffer.end(), [](uint8_t b) { return b == 0xEE; }));

    Bytes one(80, 0xEE);
    EXPECT_EQ(UQTUtils::MakeReferenceMovieDescriptor(one.data(), "ab", 1000, false), 47u);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 47), kPlain);
    // The byte directly behind the descriptor is unchanged, so the function writes exactly the
    // length it returns.
    EXPECT_EQ(one[47], 0xEE);
    EXPECT_EQ(UQTUtils::MakeReferenceMovieDescriptor(one.data(), "", 1, true), 0u);
    EXPECT_EQ(UQTUtils::MakeReferenceMovieDescriptor(one.data(), nullptr, 1, true), 0u);
    // No entries: the two headers alone.
    EXPECT_EQ(UQTUtils::MakeReferenceMovieAtom(one.data(), 0, nullptr), 16u);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 16), Join({Word(16), Text("moov"), Word(8), Text("rmra")}));
}

// Runs the whole chain: save two movies, name them by URL, write a reference movie to a file and
// open that. The length of the opened movie tells which target was chosen.
TEST_F(PictureMovies, ASavedReferenceMovieOpensAsItsFirstTarget)
{
    // Two targets of different lengths, each a saved movie over the pattern handler.
    std::string urls[2];
    TimeValue durations[2] = {};
    for (int i = 0; i < 2; ++i) {
        // The first target lasts one second and the second two, both sound only.
        Movie m =
            UQTUtils::MakeSilentMovieWithImageData(nullptr, 0, nullptr, 0, 0, 0, 1.0 + i, 8000, 1, 600, false, false);
        ASSERT_NE(m, nullptr);
        durations[i] = GetMovieDuration(m);
        const std::string path = mFolder + "/target" + std::to_string(i) + ".mov";
        ASSERT_EQ(UQTUtils::SaveMovieWithDependencies(m, TFSSpec(path.c_str())), noErr);
        DisposeMovie(m);
        Handle ref = nullptr;
        OSType type = 0;
        ASSERT_EQ(UQTUtils::CreateURLDataRef(TFSSpec(path.c_str()), &ref, &type), noErr);
        const Bytes url = HandleBytes(ref);
        urls[i].assign(url.begin(), url.end());
        DisposeHandle(ref);
    }
    // With equal lengths the final check could not tell the targets apart, so the test stops here
    // in that case.
    ASSERT_NE(durations[0], durations[1]);
    const ReferenceMovieEntry entries[] = {{urls[0].c_str(), 256000, false}, {urls[1].c_str(), 28000, true}};
    // Both URL lengths are counted for each entry, which is more than the needed 71 + n apiece.
    // The next line cuts the buffer to the length written, so no spare zeros follow the atom in
    // the file.
    Bytes atom(16 + 2 * (71 + urls[0].size() + urls[1].size()));
    atom.resize(UQTUtils::MakeReferenceMovieAtom(atom.data(), 2, entries));
    const std::string refPath = mFolder + "/reference.mov";
    std::ofstream(refPath, std::ios::binary).write(reinterpret_cast<const char*>(atom.data()), long(atom.size()));

    Movie opened = nullptr;
    ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(refPath.c_str()), 0, &opened), noErr);
    ASSERT_NE(opened, nullptr);
    // The opened movie may use another time scale, so its duration is converted to the 600 units
    // per second of the targets before comparing.
    EXPECT_EQ(GetMovieDuration(opened) * 600 / GetMovieTimeScale(opened), durations[0]);
    DisposeMovie(opened);
}

// ---- Silent movies ----

TEST_F(PictureMovies, SilentMovieTablesFollowRateAndDuration)
{
    PngPicture png;
    ASSERT_NO_FATAL_FAILURE(MakePng(png));
    Movie m = UQTUtils::MakeSilentMovieWithImageData(png.bytes.data(), int(png.bytes.size()), png.desc, kW, kH, 25, 2,
                                                     48000, 2, 600, true, false);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(GetMovieTrackCount(m), 2);
    Media video = MediaOfType(m, FourCC("vide")), sound = MediaOfType(m, FourCC("soun"));
    ASSERT_NE(video, nullptr);
    ASSERT_NE(sound, nullptr);
    // 25 frames a second for 2 seconds make 50 samples. At a time scale of 600 each lasts 600 / 25
    // = 24 units, so the media is 1200 units long.
    EXPECT_EQ(GetMediaSampleCount(video), 50);
    EXPECT_EQ(GetMediaDuration(video), 50 * 24);
    EXPECT_EQ(GetMediaTimeScale(video), 600);
    EXPECT_EQ(GetMediaTimeScale(sound), 48000);
    {
        Flat flat(m);
        const AtomView v = flat.Track(FourCC("vide"));
        ASSERT_TRUE(v);
        const AtomView stts = Path(v, "mdia/minf/stbl/stts");
        // One row is enough for the time table, as all 50 frames last the same 24 units.
        EXPECT_EQ(Rows(stts, 2), (std::vector<std::vector<UInt32>>{{50, 24}}));
        const AtomView stsz = Path(v, "mdia/minf/stbl/stsz");
        ASSERT_TRUE(stsz);
        // The word after version and flags is the common sample size. When it is not zero it holds
        // for every sample and no table of sizes follows.
        EXPECT_EQ(LoadBE32(stsz.Body() + 4), UInt32(png.bytes.size()));   // every frame the same bytes
        // The picture lies inline in a 'hndl' reference with a null handle and an empty name.
        const std::vector<DataRefEntry> refs = DataRefs(Path(v, "mdia/minf/dinf/dref"));
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0].type, FourCC("hndl"));
        EXPECT_EQ(refs[0].bytes,
                  Join({{0, 0, 0, 0, 0}, Word(uint32_t(8 + png.bytes.size())), Text("data"), png.bytes}));
    }
    DisposeMovie(m);

    // 1.5 s of 48 kHz stereo: chunks of 48000 and 24000 frames, the second at byte 192000, 288000 bytes in all.
    m = UQTUtils::MakeSilentMovieWithImageData(nullptr, 0, nullptr, 0, 0, 0, 1.5, 48000, 2, 600, false, false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetMovieTrackCount(m), 1);
    {
        Flat flat(m);
        const AtomView s = flat.Track(FourCC("soun"));
        ASSERT_TRUE(s);
        const AtomView stbl = Path(s, "mdia/minf/stbl");
        EXPECT_EQ(ChunkOffsets(stbl), (std::vector<UInt64>{0, 192000}));
        // A row holds the first chunk, the samples in each chunk and the description index. The
        // shorter last chunk needs a second row.
        EXPECT_EQ(Rows(Child(stbl, FourCC("stsc")), 3),
                  (std::vector<std::vector<UInt32>>{{1, 48000, 1}, {2, 24000, 1}}));
        const std::vector<DataRefEntry> refs = DataRefs(Path(s, "mdia/minf/dinf/dref"));
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0].type, FourCC("PATN"));
        // The reference is the tag, the pattern 0 and the size as two words. 72000 frames of two
        // 2-byte samples make 288000 bytes, which are described here and not stored.
        EXPECT_EQ(refs[0].bytes, Join({Text("PATN"), Word(0), Word(0), Word(288000)}));
    }
    Media s = MediaOfType(m, FourCC("soun"));
    EXPECT_EQ(GetMediaSampleCount(s), 72000);
    Handle d = NewHandle(0);
    GetMediaSampleDescription(s, 1, reinterpret_cast<SampleDescriptionHandle>(d));
    Handle expected = reinterpret_cast<Handle>(UQTUtils::CreatePCMSoundDescription(48000, 2, 16, 14));
    Bytes got = HandleBytes(d), want = HandleBytes(expected);
    // The two descriptions may differ in length here, so both are cut to the shorter one. The
    // float case below demands equal lengths instead.
    got.resize(std::min(got.size(), want.size()));
    want.resize(got.size());
    // The first 16 bytes are the general sample description header with its size and data
    // reference index, which depend on the media. Only the sound fields behind it are compared.
    EXPECT_EQ(got.size() > 16 ? Bytes(got.begin() + 16, got.end()) : got,
              want.size() > 16 ? Bytes(want.begin() + 16, want.end()) : want);
    DisposeHandle(expected);
    DisposeHandle(d);
    DisposeMovie(m);

    // Float samples: 4 bytes each, format flags 11.
    m = UQTUtils::MakeSilentMovieWithImageData(nullptr, 0, nullptr, 0, 0, 0, 1.5, 48000, 2, 600, false, true);
    ASSERT_NE(m, nullptr);
    {
        Flat flat(m);
        const std::vector<DataRefEntry> refs = DataRefs(Path(flat.Track(FourCC("soun")), "mdia/minf/dinf/dref"));
        ASSERT_EQ(refs.size(), 1u);
        // 72000 frames of two 4-byte samples make 576000 bytes, and the second chunk starts after
        // 48000 * 8 = 384000.
        EXPECT_EQ(refs[0].bytes, Join({Text("PATN"), Word(0), Word(0), Word(576000)}));
        EXPECT_EQ(ChunkOffsets(Path(flat.Track(FourCC("soun")), "mdia/minf/stbl")), (std::vector<UInt64>{0, 384000}));
    }
    d = NewHandle(0);
    GetMediaSampleDescription(MediaOfType(m, FourCC("soun")), 1, reinterpret_cast<SampleDescriptionHandle>(d));
    expected = reinterpret_cast<Handle>(UQTUtils::CreatePCMSoundDescription(48000, 2, 32, 11));
    got = HandleBytes(d);
    want = HandleBytes(expected);
    ASSERT_GE(got.size(), 16u);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(Bytes(got.begin() + 16, got.end()), Bytes(want.begin() + 16, want.end()));
    DisposeHandle(expected);
    DisposeHandle(d);
    DisposeMovie(m);
}

// Separates two outcomes. A rate, width, channel count or image that is zero or absent only drops
// its own track, and there is no movie when both tracks drop. A value out of range refuses the
// whole movie, even if the other track could be built.
TEST_F(PictureMovies, TracksAreLeftOutOrTheMovieRefused)
{
    PngPicture png;
    ASSERT_NO_FATAL_FAILURE(MakePng(png));
    const void* b = png.bytes.data();
    const int n = int(png.bytes.size());
    const struct Case {
        const char* name;
        const void* bytes;
        int count;
        ImageDescriptionHandle desc;
        int width;
        double rate, duration;
        int sampleRate;
        short channels;
        // The out-of-range rows ask for 1e9 * 10 = 1e10 video frames and 1e6 * 48000 = 4.8e10
        // audio frames. A Fixed has 16 integer bits with the sign, so 32767 is the largest whole
        // width and 40000 does not fit.
        int tracks;   // -1: no movie
    } kCases[] = {
        {"picture and sound", b, n, png.desc, kW, 25, 2, 8000, 1, 2},
        {"frame rate 0: sound only", b, n, png.desc, kW, 0, 2, 8000, 1, 1},
        {"frame rate and sample rate 0: none", b, n, png.desc, kW, 0, 2, 0, 1, -1},
        {"no image and no sound: none", nullptr, 0, nullptr, kW, 25, 2, 0, 0, -1},
        {"picture only", b, n, png.desc, kW, 25, 2, 0, 2, 1},
        {"no channels: picture only", b, n, png.desc, kW, 25, 2, 8000, 0, 1},
        {"width 0: sound only", b, n, png.desc, 0, 25, 2, 8000, 1, 1},
        {"frames past 32 bits: none", b, n, png.desc, kW, 1e9, 10, 8000, 1, -1},
        {"audio frames past 32 bits: none", nullptr, 0, nullptr, kW, 25, 1e6, 48000, 1, -1},
        {"a width Fixed cannot hold: none", b, n, png.desc, 40000, 25, 2, 8000, 1, -1},
        {"a duration that is not finite: none", b, n, png.desc, kW, 25, std::numeric_limits<double>::infinity(), 8000,
         1, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Movie m = UQTUtils::MakeSilentMovieWithImageData(c.bytes, c.count, c.desc, c.width, kH, c.rate, c.duration,
                                                         c.sampleRate, c.channels, 600, false, false);
        if (c.tracks < 0) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(GetMovieTrackCount(m), c.tracks);
        DisposeMovie(m);
    }

    // A description the Memory Manager does not know is never read.
    alignas(8) uint8_t fake[sizeof(ImageDescription) + 8] = {};
    // The address of this variable has the shape of a handle, a pointer to a master pointer, but
    // it lies on the stack and was never allocated as one.
    Ptr fakeMaster = reinterpret_cast<Ptr>(fake);
    EXPECT_EQ(UQTUtils::MakeSilentMovieWithImageData(b, n, reinterpret_cast<ImageDescriptionHandle>(&fakeMaster), kW,
                                                     kH, 25, 2, 8000, 1, 600, false, false),
              nullptr);
    Handle disposed = NewHandleClear(100);
    // The test allocates no handle between this line and the call, since a new one could take the
    // same address and make the old value valid again.
    DisposeHandle(disposed);
    EXPECT_EQ(UQTUtils::MakeSilentMovieWithPicHandle(reinterpret_cast<PicHandle>(disposed), kW, kH, 25, 2, 8000, 1, 600,
                                                     false, false),
              nullptr);
}

// Makes one Movie Toolbox call fail at a time and expects null, not a movie with one track
// missing. The last call shows that a failure leaves nothing behind that would spoil the next
// build.
TEST_F(PictureMovies, AFailingStepOfEitherTrackGivesNoMovie)
{
    PngPicture png;
    ASSERT_NO_FATAL_FAILURE(MakePng(png));
    const struct Case {
        const char* name;
        TMovieFailKind kind;
        int skip;   // calls of the kind that succeed first
        bool picture;
    } kCases[] = {
        {"the picture's sample references", kTMovieFailSampleReferences, 0, true},
        {"the picture's edit", kTMovieFailEdits, 0, true},
        {"the sound's sample references", kTMovieFailSampleReferences, 0, false},
        {"the sound's edit", kTMovieFailEdits, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TFailNextMovieCall(c.kind, -108);
        // The sound rows pass no image, so the failing step can only belong to the sound track.
        // The picture rows ask for both tracks.
        Movie m = c.picture ? UQTUtils::MakeSilentMovieWithImageData(png.bytes.data(), int(png.bytes.size()), png.desc,
                                                                     kW, kH, 25, 2, 8000, 1, 600, false, false)
                            : UQTUtils::MakeSilentMovieWithImageData(nullptr, 0, nullptr, 0, 0, 0, 2, 8000, 1, 600,
                                                                     false, false);
        EXPECT_EQ(m, nullptr);
        // Reached with a movie only when the expectation above has failed. It is disposed so that
        // the remaining rows start clean.
        if (m)
            DisposeMovie(m);
    }
    // The picture failing while the sound builds: still none.
    TFailNextMovieCall(kTMovieFailEdits, -108);
    EXPECT_EQ(UQTUtils::MakeSilentMovieWithImageData(png.bytes.data(), int(png.bytes.size()), png.desc, kW, kH, 25, 2,
                                                     8000, 1, 600, false, false),
              nullptr);
    // The switch is spent: the same call now builds.
    Movie m = UQTUtils::MakeSilentMovieWithImageData(png.bytes.data(), int(png.bytes.size()), png.desc, kW, kH, 25, 2,
                                                     8000, 1, 600, false, false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetMovieTrackCount(m), 2);
    DisposeMovie(m);
}

// Follows one recorded picture through the movie: its lock state, the sample description, the
// stored bytes and the pixels drawn from a frame.
TEST_F(PictureMovies, ARecordedPictureIsShownByEveryFrame)
{
    PngPicture png;
    ASSERT_NO_FATAL_FAILURE(MakePng(png));
    PicHandle pic = RecordPicture(png);
    ASSERT_NE(pic, nullptr);
    // Copied before the movie is built, so the stored sample is compared with the picture as it
    // was handed in.
    const Bytes picture = HandleBytes(Handle(pic));
    HLock(Handle(pic));
    // 10 frames a second for 3 seconds make 30 samples of 60 units each. The sample rate and
    // channel count of 0 leave the sound out.
    Movie m = UQTUtils::MakeSilentMovieWithPicHandle(pic, kW, kH, 10, 3, 0, 0, 600, false, false);
    // Bit 0x80 of the handle state is the lock. Building may need the picture locked, but it has
    // to restore the caller's state and not simply unlock.
    EXPECT_TRUE(HGetState(Handle(pic)) & 0x80) << "a locked picture stays locked";
    HUnlock(Handle(pic));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(HGetState(Handle(pic)) & 0x80, 0);
    Media video = MediaOfType(m, FourCC("vide"));
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(GetMediaSampleCount(video), 30);

    // The new 86-byte description, field by field.
    Handle d = NewHandle(0);
    GetMediaSampleDescription(video, 1, reinterpret_cast<SampleDescriptionHandle>(d));
    // 86 bytes is the plain ImageDescription without extensions, so the fields can be read through
    // the struct.
    ASSERT_EQ(GetHandleSize(d), 86);
    const ImageDescription& desc = *reinterpret_cast<ImageDescription*>(*d);
    EXPECT_EQ(desc.idSize, 86);
    EXPECT_EQ(desc.cType, FourCC("qdrw"));
    EXPECT_EQ(desc.dataRefIndex, 1);
    EXPECT_EQ(desc.version, -2);
    EXPECT_EQ(desc.revisionLevel, 0);
    EXPECT_EQ(desc.vendor, SInt32(FourCC("appl")));
    EXPECT_EQ(desc.temporalQuality, 512u);
    EXPECT_EQ(desc.spatialQuality, 512u);
    EXPECT_EQ(desc.width, kW);
    EXPECT_EQ(desc.height, kH);
    // Resolutions are Fixed numbers with 16 fraction bits, so 72 dots per inch is stored as 72 *
    // 65536 = 4718592.
    EXPECT_EQ(desc.hRes, 72 << 16);
    EXPECT_EQ(desc.vRes, 72 << 16);
    EXPECT_EQ(desc.dataSize, 0);
    EXPECT_EQ(desc.frameCount, 1);
    EXPECT_EQ(desc.name[0], 0);
    EXPECT_EQ(desc.depth, 32);
    EXPECT_EQ(desc.clutID, -1);
    DisposeHandle(d);

    // The whole picture is each frame's data, and a frame draws the recorded picture back.
    Handle sample = NewHandle(0);
    SInt32 size = 0;
    // Frame 29, the last of the 30, starts at 60 * 29 = 1740. Finding the whole picture there
    // shows that late frames refer to the same data as the first.
    ASSERT_EQ(GetMediaSample(video, sample, 0, &size, 60 * 29, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr),
              noErr);
    EXPECT_EQ(HandleBytes(sample), picture);
    DisposeHandle(sample);
    PicHandle shown = GetMoviePict(m, 60 * 7);
    ASSERT_NE(shown, nullptr);
    const Rect all{0, 0, kH, kW};
    GWorldPtr out = nullptr;
    ASSERT_EQ(NewGWorld(&out, 32, &all, nullptr, nullptr, 0), noErr);
    SavedGWorld saved;
    // The current port is saved before drawing moves to the new world and restored before that
    // world is disposed. Otherwise the current port would be a world that no longer exists.
    UQTUtils::SaveGWorld(saved);
    SetGWorld(out, nullptr);
    DrawPicture(shown, &all);
    EXPECT_EQ(QDError(), noErr);
    UQTUtils::RestoreGWorld(saved);
    // PNG loses nothing, so after compression, recording and drawing the pixels must match
    // exactly, with no tolerance.
    EXPECT_EQ(Rows(out), png.pixels);
    DisposeGWorld(out);
    KillPicture(shown);
    DisposeMovie(m);
    // Building did not take over the recorded picture, so the test still releases it.
    KillPicture(pic);
}

// 10800 seconds at 48000 frames make 518400000, which still fits a signed 32-bit time value.
// Stored as real samples this would be about 2 GB.
TEST_F(PictureMovies, SilentSamplesReadAsZeroAtRecordingLength)
{
    // Three hours of 48 kHz stereo: 10800 chunks, memory that grows with them and not with the samples.
    const size_t before = mallinfo2().uordblks;
    Movie m =
        UQTUtils::MakeSilentMovieWithImageData(nullptr, 0, nullptr, 0, 0, 0, 3 * 3600, 48000, 2, 600, false, false);
    ASSERT_NE(m, nullptr);
    // Taken before any sample is read, so the buffer for the last second is not counted.
    const size_t after = mallinfo2().uordblks;
    // The sizes are unsigned, so a shrinking heap is counted as 0 instead of wrapping to a huge
    // number. The limit of 8 MB allows about 776 bytes for each of the 10800 chunks.
    EXPECT_LT(after > before ? after - before : 0, size_t(8) << 20) << "heap bytes for 518,400,000 samples";
    Media s = MediaOfType(m, FourCC("soun"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(GetMediaSampleCount(s), 518400000);
    EXPECT_EQ(GetMediaDuration(s), 518400000);
    // The last chunk, read through the pattern handler: a second of zeros.
    Handle data = NewHandle(0);
    SInt32 size = 0, got = 0;
    TimeValue start = 0;
    // Starts at 518352000, one second before the end, and asks for 48000 frames. The start and
    // count that come back show that the whole chunk was delivered in one call.
    ASSERT_EQ(
        GetMediaSample(s, data, 0, &size, 518400000 - 48000, &start, nullptr, nullptr, nullptr, 48000, &got, nullptr),
        noErr);
    EXPECT_EQ(start, 518400000 - 48000);
    EXPECT_EQ(got, 48000);
    ASSERT_EQ(size, 48000 * 4);
    const Bytes bytes = HandleBytes(data);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
    DisposeHandle(data);
    DisposeMovie(m);
}

// ---- Audio and picture ----

TEST_F(PictureMovies, AnAudioMovieGainsOnePictureOfItsDuration)
{
    PngPicture png;
    ASSERT_NO_FATAL_FAILURE(MakePng(png));
    Movie audio = UQTUtils::MakeSilentMovieWithImageData(nullptr, 0, nullptr, 0, 0, 0, 2.5, 8000, 1, 600, false, false);
    ASSERT_NE(audio, nullptr);
    // Taken before the first build, because the same audio movie serves every case and each result
    // is compared with this length.
    const TimeValue duration = GetMovieDuration(audio);

    PicHandle pic = RecordPicture(png);
    // A picture file starts with 512 header bytes before the picture itself. They are zero here,
    // and the recorded picture is appended behind them.
    Bytes pict(512, 0);
    const Bytes recorded = HandleBytes(Handle(pic));
    pict.insert(pict.end(), recorded.begin(), recorded.end());
    KillPicture(pic);
    const struct Case {
        const char* name;
        const Bytes* bytes;
        OSType kind;
        OSType codec;
    } kCases[] = {
        {"PNG", &png.bytes, FourCC("PNG\0"), FourCC("png ")},
        {"PNG of an unknown kind, found by content", &png.bytes, FourCC("XYZ\0"), FourCC("png ")},
        {"a picture behind a file header", &pict, FourCC("PIC\0"), FourCC("qdrw")},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Shorter data is refused, so this confirms that the case tests the import and not the
        // length limit.
        ASSERT_GE(c.bytes->size(), 100u);
        Movie m = UQTUtils::BuildMovieFromAudioMovieAndImageData(audio, c.bytes->data(), int(c.bytes->size()), c.kind);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(GetMovieTrackCount(m), 2);
        EXPECT_EQ(GetMovieDuration(m), duration);
        Media video = MediaOfType(m, FourCC("vide"));
        ASSERT_NE(video, nullptr);
        // One sample stretched over the whole movie is enough for a still picture, unlike the
        // silent movies above, which hold one sample for each frame.
        EXPECT_EQ(GetMediaSampleCount(video), 1);
        EXPECT_EQ(GetMediaDuration(video), duration);
        Handle d = NewHandle(0);
        GetMediaSampleDescription(video, 1, reinterpret_cast<SampleDescriptionHandle>(d));
        ASSERT_GE(GetHandleSize(d), 86);
        EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->cType, c.codec);
        EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->width, kW);
        DisposeHandle(d);
        Rect box{};
        // No size is passed to the call, so the movie's box has to come from the image itself.
        GetMovieBox(m, &box);
        EXPECT_EQ(box.right - box.left, kW);
        EXPECT_EQ(box.bottom - box.top, kH);
        EXPECT_NE(MediaOfType(m, FourCC("soun")), nullptr);
        DisposeMovie(m);
    }
    // 99 bytes are too few; no audio movie, none either.
    EXPECT_EQ(UQTUtils::BuildMovieFromAudioMovieAndImageData(audio, png.bytes.data(), 99, FourCC("PNG\0")), nullptr);
    EXPECT_EQ(UQTUtils::BuildMovieFromAudioMovieAndImageData(nullptr, png.bytes.data(), int(png.bytes.size()),
                                                             FourCC("PNG\0")),
              nullptr);
    // Bytes no importer takes.
    const Bytes noise(400, 0x5A);
    EXPECT_EQ(UQTUtils::BuildMovieFromAudioMovieAndImageData(audio, noise.data(), int(noise.size()), FourCC("PNG\0")),
              nullptr);

    // The graphics-file form reads the picture in place.
    const std::string path = mFolder + "/cover.png";
    // The stream is a temporary and closes with this statement, so the file is complete before it
    // is imported.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.bytes.data()), long(png.bytes.size()));
    Movie fromFile = UQTUtils::BuildMovieFromAudioMovieAndGraphicsFile(audio, TFSSpec(path.c_str()));
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(GetMovieDuration(fromFile), duration);
    EXPECT_EQ(GetMediaSampleCount(MediaOfType(fromFile, FourCC("vide"))), 1);
    DisposeMovie(fromFile);
    // Every build left the audio movie with the test, so it is disposed once, after its last use.
    DisposeMovie(audio);
}
