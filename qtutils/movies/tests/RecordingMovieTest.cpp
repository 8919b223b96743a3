// Recordings opened as movies with the component hooks filled by fakes: test data handlers of the
// recording subtypes that serve an ffmpeg AIFF through the alias handler, probes and registrations that
// answer as each case says, and a cover-picture reader. The handler choice, the still picture of an
// audio-only recording (cover, picture resource, desktop picture, none), the desktop picture's
// preferences and the box of DV movies.

#include "qtutils/movies/UQTUtilsRecordingMovie.h"

#include "qtutils/movies/QTUtilsComponentHooks.h"
#include "qtutils/movies/UQTUtilsOpenMovie.h"
#include "qtutils/movies/UQTUtilsPictureMovies.h"

#include "foundation/LException.h"
#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <CoreFoundation/CoreFoundation.h>
#include <QuickTime/GraphicsImport.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// What the fakes answer, per recording kind: the probe and whether the registration gives a component.
struct FakeKind {
    bool probe = false;
    bool registers = false;
    // Kept once it has been registered, since the registration outlasts a test. SetUp and the case
    // loop carry it over when they replace the two answers.
    Component component = nullptr;
};
// These are globals because the hooks are plain function pointers: the lambdas that read them
// cannot capture anything.
FakeKind sAC3, sDTS, sTS;
bool sCover = false;
int sCoverCalls = 0;
std::string sCoverPath;

Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A test data handler of a recording subtype: an alias handler underneath serves the file as it is.
ComponentResult FakeHandlerEntry(ComponentParameters* cp, Handle storage)
{
    // Storage holds the alias handler's instance. It is null until the open call has stored one.
    ComponentInstance inner = reinterpret_cast<ComponentInstance>(storage);
    switch (cp->what) {
    case kComponentOpenSelect: {
        // For an open call, parameter 0 is the instance being opened, which is where the storage
        // has to be set.
        ComponentInstance me = reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0));
        ComponentInstance alias = OpenDefaultComponent(DataHandlerType, FourCC("alis"));
        if (!alias)
            return -2003;
        // From here on the Component Manager passes the alias instance as storage with each call
        // to this instance, which is how the delegation below finds it.
        SetComponentInstanceStorage(me, reinterpret_cast<Handle>(alias));
        return noErr;
    }
    case kComponentCloseSelect:
        // Storage is still null if the alias handler could not be opened, and then there is
        // nothing to close.
        if (inner)
            CloseComponent(inner);
        return noErr;
    // Reading, sizes and the rest go to the alias handler unchanged. The movie therefore gets the
    // AIFF's real bytes while its data reference carries the recording subtype.
    default: return inner ? DelegateComponentCall(cp, inner) : ComponentResult(badComponentInstance);
    }
}

Component Registered(FakeKind& kind, OSType subtype)
{
    // Tested before the stored component, so a kind that registered in an earlier case still
    // answers null when the present case says it does not register.
    if (!kind.registers)
        return nullptr;
    // Registers at the first request and gives the same component afterwards, so repeated cases do
    // not pile up handlers of one subtype.
    if (!kind.component) {
        ComponentDescription cd{DataHandlerType, subtype, FourCC("test"), 0, 0};
        kind.component = RegisterComponent(&cd, FakeHandlerEntry, 0, nullptr, nullptr, nullptr);
    }
    return kind.component;
}

void* FakeCover(const TFSSpec&, UInt32* size, OSType* type)
{
    // Counted before the refusal below, so that a test can tell "asked, but had no cover" (1) from
    // "not asked" (0).
    ++sCoverCalls;
    if (!sCover)
        return nullptr;
    const Bytes bytes = ReadFile(sCoverPath);
    // bytes is gone when the function returns, so the caller gets a malloc copy of its own, the
    // same kind of buffer that the hook test frees with std::free.
    void* copy = std::malloc(bytes.size());
    std::memcpy(copy, bytes.data(), bytes.size());
    *size = UInt32(bytes.size());
    *type = FourCC("PNG\0");
    return copy;
}

// Runs while the program's globals are initialised, so the hooks are filled before the first test.
// The lambdas look at sAC3, sDTS and sTS when called, so a test changes the answers by assigning
// to those, without setting the hooks again.
const bool sHooks = [] {
    QTUtilsComponentHooks hooks;
    hooks.registerAC3DataHandler = [] { return Registered(sAC3, FourCC("AC-3")); };
    hooks.registerDTSDataHandler = [] { return Registered(sDTS, FourCC("DTS ")); };
    hooks.registerTSDataHandler = [] { return Registered(sTS, FourCC("MPTS")); };
    hooks.isAC3File = [](const TFSSpec&) { return sAC3.probe; };
    hooks.isDTSFile = [](const TFSSpec&) { return sDTS.probe; };
    hooks.isTSFile = [](const TFSSpec&) { return sTS.probe; };
    hooks.readEmbeddedPicture = &FakeCover;
    SetQTUtilsComponentHooks(hooks);
    return true;
}();

const CFStringRef kDesktop = CFSTR("com.apple.desktop");

// The "Background" value: {"default": {"ImageFilePath": value}}; null removes it.
void SetDesktopPreference(CFTypeRef background)
{
    CFPreferencesSetAppValue(CFSTR("Background"), background, kDesktop);
    // A failed ASSERT in a helper returns from the helper only; the test that called it is marked
    // as failed but goes on.
    ASSERT_TRUE(CFPreferencesAppSynchronize(kDesktop));
}

// The caller owns the result and must release it. The callbacks retain the key and the value, so
// the caller may release its own reference to the value right after.
CFDictionaryRef Dictionary(CFStringRef key, CFTypeRef value)
{
    const void* keys[] = {key};
    const void* values[] = {value};
    return CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

// Takes any Core Foundation type, not just a string, so that a test can put a number where the
// path belongs.
void SetDesktopPicture(CFTypeRef imageFilePath)
{
    CFDictionaryRef inner = Dictionary(CFSTR("ImageFilePath"), imageFilePath);
    CFDictionaryRef outer = Dictionary(CFSTR("default"), inner);
    SetDesktopPreference(outer);
    CFRelease(outer);
    CFRelease(inner);
}

void SetDesktopPath(const std::string& path)
{
    TCFString text(path.c_str());
    SetDesktopPicture(text.Get());
}

// The type of the first sound track's data reference shows which handler opened the recording:
// 'alis' for an ordinary file, else the recording's subtype. 0 means no sound track or no
// reference.
OSType DataRefTypeOf(Movie m)
{
    for (SInt32 i = 1; i <= GetMovieTrackCount(m); ++i) {
        Media media = GetTrackMedia(GetMovieIndTrack(m, i));
        OSType handler = 0;
        GetMediaHandlerDescription(media, &handler, nullptr, nullptr);
        if (handler != FourCC("soun"))
            continue;
        Handle ref = nullptr;
        OSType type = 0;
        SInt32 attributes = 0;
        if (GetMediaDataRef(media, 1, &ref, &type, &attributes) != noErr)
            return 0;
        if (ref)
            DisposeHandle(ref);
        return type;
    }
    return 0;
}

OSType VideoCodecOf(Movie m)
{
    for (SInt32 i = 1; i <= GetMovieTrackCount(m); ++i) {
        Media media = GetTrackMedia(GetMovieIndTrack(m, i));
        OSType handler = 0;
        GetMediaHandlerDescription(media, &handler, nullptr, nullptr);
        if (handler != FourCC("vide"))
            continue;
        Handle d = NewHandle(0);
        GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(d));
        // cType follows the 4-byte size at the start of the description and ends at byte 8, so 8
        // bytes are enough to read it.
        const OSType codec = GetHandleSize(d) >= 8 ? reinterpret_cast<ImageDescription*>(*d)->cType : 0;
        DisposeHandle(d);
        return codec;
    }
    return 0;
}

std::pair<int, int> BoxOf(Movie m)
{
    // Width and height are taken as differences, so the box need not start at 0, 0.
    Rect r{};
    GetMovieBox(m, &r);
    return {r.right - r.left, r.bottom - r.top};
}

class RecordingMovies : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The preferences of this program only.
        sPrefs = testing::TempDir() + "recordingprefs.XXXXXX";
        // mkdtemp fills in the X's in place, and the next line needs the finished name. Both come
        // before the first preference is written.
        ASSERT_NE(mkdtemp(sPrefs.data()), nullptr);
        setenv("XDG_CONFIG_HOME", sPrefs.c_str(), 1);
        ASSERT_EQ(EnterMovies(), noErr);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + sPrefs + "'").c_str()); }
    void SetUp() override
    {
        ASSERT_TRUE(sHooks);
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        // The sizes are chosen so that the box names the source: the cover gives 64 x 48, while
        // the desktop picture of 1280 x 960 comes out as 160 x 120.
        aiff = FixtureFolder() + "/recording-sound.aiff";
        cover = FixtureFolder() + "/recording-cover.png";
        desktop = FixtureFolder() + "/recording-desktop.png";
        ASSERT_TRUE(MakeFixture(aiff, "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a pcm_s16be"));
        ASSERT_TRUE(MakeFixture(cover, "-f lavfi -i testsrc2=size=64x48 -frames:v 1"));
        ASSERT_TRUE(MakeFixture(desktop, "-f lavfi -i testsrc2=size=1280x960 -frames:v 1"));
        sCoverPath = cover;
        // Clears both answers but keeps the component. Dropping it would make Registered add a
        // second handler of the same subtype.
        sAC3 = {false, false, sAC3.component};
        sDTS = {false, false, sDTS.component};
        sTS = {false, false, sTS.component};
        sCover = true;
        sCoverCalls = 0;
        // Set anew before each test, because some tests leave the preference removed or pointing
        // at something unusable.
        SetDesktopPath(desktop);
    }
    std::string aiff, cover, desktop;
    static std::string sPrefs;
};
std::string RecordingMovies::sPrefs;

}   // namespace

// The kinds are tried in the order AC-3, DTS, transport stream. One is taken when its probe says
// yes and its registration gives a component; otherwise the next is tried, and at the end the file
// is opened as an ordinary movie. In the third row AC-3 probes yes but does not register, so DTS
// opens the file.
TEST_F(RecordingMovies, TheFirstHandlerThatRegistersOpensTheRecording)
{
    const struct Case {
        const char* name;
        FakeKind ac3, dts, ts;
        OSType kind;
        // The rows expect the cover reader to be asked for DTS and ordinary files but not for AC-3
        // and transport streams, which go on to the desktop picture here.
        bool coverAsked;
        std::pair<int, int> box;   // the cover's 64 x 48, or the desktop picture halved to 160 x 120
    } kCases[] = {
        {"no probe: any movie file", {}, {}, {}, FourCC("alis"), true, {64, 48}},
        {"AC-3", {true, true}, {true, true}, {true, true}, FourCC("AC-3"), false, {160, 120}},
        {"AC-3 that does not register passes on", {true, false}, {true, true}, {}, FourCC("DTS "), true, {64, 48}},
        {"DTS", {}, {true, true}, {true, true}, FourCC("DTS "), true, {64, 48}},
        {"transport stream", {}, {true, false}, {true, true}, FourCC("MPTS"), false, {160, 120}},
        {"every probe, no registration", {true, false}, {true, false}, {true, false}, FourCC("alis"), true, {64, 48}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Only the two answers come from the table. The row's own component is null, so the one
        // already registered is put back.
        sAC3 = {c.ac3.probe, c.ac3.registers, sAC3.component};
        sDTS = {c.dts.probe, c.dts.registers, sDTS.component};
        sTS = {c.ts.probe, c.ts.registers, sTS.component};
        sCoverCalls = 0;
        // The same AIFF is opened in every row, since the fake probes ignore the file. What
        // differs is the handler that serves it.
        Movie m = UQTUtils::NewMovieForRecording(TFSSpec(aiff.c_str()));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(DataRefTypeOf(m), c.kind);
        EXPECT_EQ(sCoverCalls, c.coverAsked ? 1 : 0);
        // The cover and the desktop picture are both PNG, so the codec shows that a picture was
        // added and the box on the next line shows which.
        EXPECT_EQ(VideoCodecOf(m), FourCC("png "));
        EXPECT_EQ(BoxOf(m), c.box);
        // The sound is the recording's: a second at 48 kHz.
        EXPECT_EQ(GetMovieDuration(m) / GetMovieTimeScale(m), 1);
        DisposeMovie(m);
    }
}

TEST_F(RecordingMovies, AudioOnlyRecordingsTakeTheFirstPictureFound)
{
    // No cover: the picture resource 1304 of a resource file on the chain, behind a picture file's header.
    sCover = false;
    Bytes picture;
    {
        const Bytes png = ReadFile(cover);
        GraphicsImportComponent gi = nullptr;
        Handle ref = NewHandle(0);
        const std::string url = "file://" + cover;
        // The reference is the bare text of the URL, without a closing zero, so the handle gets
        // exactly url.size() bytes.
        ASSERT_EQ(PtrAndHand(url.data(), ref, Size(url.size())), noErr);
        ASSERT_EQ(GetGraphicsImporterForDataRef(ref, FourCC("url "), &gi), noErr);
        ImageDescriptionHandle desc = nullptr;
        // The importer is opened just for this description, which DecompressImage needs. The
        // handle belongs to the test, outlives the importer and is disposed of further down.
        ASSERT_EQ(GraphicsImportGetImageDescription(gi, &desc), noErr);
        CloseComponent(gi);
        DisposeHandle(ref);
        (**desc).dataSize = SInt32(png.size());
        // A Rect lists top, left, bottom, right, so this is 64 wide and 48 high, like the cover.
        const Rect frame{0, 0, 48, 64};
        GWorldPtr world = nullptr;
        ASSERT_EQ(NewGWorld(&world, 32, &frame, nullptr, nullptr, 0), noErr);
        // The picture records what is drawn until ClosePicture, so the decompression has to stand
        // between the two calls.
        PicHandle pic = OpenPicture(&frame);
        ASSERT_EQ(DecompressImage(reinterpret_cast<Ptr>(const_cast<uint8_t*>(png.data())), desc, GetGWorldPixMap(world),
                                  nullptr, nullptr, 0, nullptr),
                  noErr);
        ClosePicture();
        DisposeGWorld(world);
        DisposeHandle(Handle(desc));
        // Copies the bytes out before KillPicture frees the handle they are in.
        picture.assign(reinterpret_cast<uint8_t*>(*pic), reinterpret_cast<uint8_t*>(*pic) + GetHandleSize(Handle(pic)));
        KillPicture(pic);
    }
    const std::string resources = FixtureFolder() + "/recording-resources.rsrc";
    // A file left by an earlier run would already hold a resource 1304, so the test starts from a
    // new one. It is created empty at once because FSPathMakeRef needs an existing file.
    std::remove(resources.c_str());
    std::ofstream(resources).close();
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(resources.c_str()), &ref, nullptr), noErr);
    const FSSpec spec = TFSSpec(resources.c_str()).GetFSSpec();
    FSpCreateResFile(&spec, FourCC("test"), FourCC("rsrc"), 0);
    // An opened resource file becomes the current one. AddResource therefore writes into it, and a
    // search along the chain finds the picture there.
    const ResFileRefNum file = FSOpenResFile(&ref, 3);
    ASSERT_GT(file, 0);
    Handle h = NewHandle(0);
    ASSERT_EQ(PtrAndHand(picture.data(), h, Size(picture.size())), noErr);
    // The resource map owns the handle from here on, so the test does not dispose of it; closing
    // the file releases it.
    AddResource(h, FourCC("PICT"), 1304, reinterpret_cast<const UInt8*>("\0"));
    // AddResource returns nothing, so this is the one way to learn that it failed.
    ASSERT_EQ(ResError(), noErr);
    Movie m = UQTUtils::NewMovieForRecording(TFSSpec(aiff.c_str()));
    ASSERT_NE(m, nullptr);
    // 'qdrw' marks a QuickDraw picture. The cover and the desktop picture would have given 'png '
    // here, so the resource was used.
    EXPECT_EQ(VideoCodecOf(m), FourCC("qdrw"));
    EXPECT_EQ(BoxOf(m), std::make_pair(64, 48));
    // The cover reader was asked and had nothing, which is why the search went on to the resource.
    EXPECT_EQ(sCoverCalls, 1);
    DisposeMovie(m);
    // Takes the resource off the chain. While the file is open its picture comes before the
    // desktop picture, and the next step could not be reached.
    CloseResFile(file);

    // Then the desktop picture, halved while wider than 300: 1280 x 960 gives 160 x 120.
    m = UQTUtils::NewMovieForRecording(TFSSpec(aiff.c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(VideoCodecOf(m), FourCC("png "));
    // The widths 1280, 640 and 320 are all above 300, so three halvings lead to 160, and 960
    // becomes 120 along with it.
    EXPECT_EQ(BoxOf(m), std::make_pair(160, 120));
    DisposeMovie(m);

    // None: no movie, for a desktop picture that is missing and for the default one, which does not exist here.
    SetDesktopPath(FixtureFolder() + "/no-such-picture.png");
    // The sound alone could be opened, yet the result is null: an audio-only recording without a
    // picture gives no movie.
    EXPECT_EQ(UQTUtils::NewMovieForRecording(TFSSpec(aiff.c_str())), nullptr);
    SetDesktopPreference(nullptr);
    EXPECT_EQ(UQTUtils::NewMovieForRecording(TFSSpec(aiff.c_str())), nullptr);
}

TEST_F(RecordingMovies, TheDesktopPictureOfEachPreferenceShape)
{
    const std::string picture = desktop;
    // Turns a thrown LException into text, so that one string comparison covers both outcomes: a
    // path, or "thrown" with the error code.
    auto pathOf = []() -> std::string {
        try {
            const TCFString p = UQTUtils::GetDesktopPictureFile().CopyPath();
            // Zeroed, so a path that cannot be converted comes back as an empty string and matches
            // neither expectation.
            char buffer[2048] = {};
            CFStringGetCString(p.Get(), buffer, sizeof buffer, kCFStringEncodingUTF8);
            return buffer;
        } catch (const LException& e) {
            return "thrown " + std::to_string(e.GetCode());
        }
    };
    // The default picture's folder does not exist on this system: TFSSpec refuses it.
    const std::string kDefault = "thrown -43";
    SetDesktopPath(picture);
    EXPECT_EQ(pathOf(), picture);
    SetDesktopPreference(nullptr);
    EXPECT_EQ(pathOf(), kDefault);
    // The wrong type is put at each level in turn: here for the outer dictionary, then for the
    // inner one, then a number for the path. Each must lead to the default picture and not to a
    // failed cast.
    SetDesktopPreference(CFSTR("a string"));
    EXPECT_EQ(pathOf(), kDefault);
    CFDictionaryRef notADictionary = Dictionary(CFSTR("default"), CFSTR("a string"));
    SetDesktopPreference(notADictionary);
    CFRelease(notADictionary);
    EXPECT_EQ(pathOf(), kDefault);
    const int n = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &n);
    SetDesktopPicture(number);
    CFRelease(number);
    EXPECT_EQ(pathOf(), kDefault);
    // A path that takes 1024 bytes or more in UTF-8 does not fit.
    SetDesktopPath(FixtureFolder() + "/" + std::string(1100, 'x'));
    EXPECT_EQ(pathOf(), kDefault);
}

// The frames are 720 pixels wide in both cases, so the expected width follows from height and
// aspect: 576 x 16 / 9 is 1024, and 480 x 4 / 3 is 640.
TEST_F(RecordingMovies, DVMoviesGetTheBoxOfTheirDisplayAspect)
{
    const struct Case {
        const char* file;
        const char* args;
        std::pair<int, int> box;
    } kCases[] = {
        {"recording-pal-16x9.dv",
         "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.2 -pix_fmt yuv420p -c:v dvvideo -aspect 16:9 -f dv",
         {1024, 576}},
        {"recording-ntsc-4x3.dv",
         "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 0.2 -pix_fmt yuv411p -c:v dvvideo -aspect 4:3 -f dv",
         {640, 480}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string path = FixtureFolder() + "/" + c.file;
        ASSERT_TRUE(MakeFixture(path, c.args));
        // SetUp clears the count once per test, not once per case, so a call made for the first
        // file would otherwise show up in the second.
        sCoverCalls = 0;
        Movie m = UQTUtils::NewMovieForRecording(TFSSpec(path.c_str()));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(BoxOf(m), c.box);
        EXPECT_EQ(sCoverCalls, 0) << "a movie with a picture needs none";
        DisposeMovie(m);
    }
}

// One audio movie serves all the cases, so building must leave it usable. It stays the test's own
// and is disposed of after the loop.
TEST_F(RecordingMovies, EachPictureKindGivesItsCodec)
{
    Movie audio = nullptr;
    ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(aiff.c_str()), 0, &audio), noErr);
    ASSERT_NE(audio, nullptr);
    const struct Case {
        const char* extension;
        // The two codes are padded differently: the picture kinds end in a zero byte, as in
        // "PNG\0", while codecs such as 'png ' end in a space. The kind is what is passed in, and
        // the codec is what the new video track must show.
        OSType kind, codec;
    } kCases[] = {
        {"bmp", FourCC("BMP\0"), FourCC("WRLE")}, {"gif", FourCC("GIF\0"), FourCC("gif ")},
        {"jpg", FourCC("JPG\0"), FourCC("jpeg")}, {"png", FourCC("PNG\0"), FourCC("png ")},
        {"tif", FourCC("TIF\0"), FourCC("tiff")},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.extension);
        const std::string path = FixtureFolder() + "/recording-kind." + c.extension;
        ASSERT_TRUE(MakeFixture(path, "-f lavfi -i testsrc2=size=40x30 -frames:v 1"));
        const Bytes bytes = ReadFile(path);
        // Stops at a fixture that is empty or cut short, before its bytes are handed on as a
        // picture.
        ASSERT_GE(bytes.size(), 100u);
        Movie m = UQTUtils::BuildMovieFromAudioMovieAndImageData(audio, bytes.data(), int(bytes.size()), c.kind);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(VideoCodecOf(m), c.codec);
        EXPECT_EQ(BoxOf(m), std::make_pair(40, 30));
        // The added picture must not lengthen or shorten the movie. The durations are compared in
        // raw units, which holds only while both movies have the same time scale.
        EXPECT_EQ(GetMovieDuration(m), GetMovieDuration(audio));
        DisposeMovie(m);
    }
    DisposeMovie(audio);
}
