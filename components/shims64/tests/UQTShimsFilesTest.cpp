// The component getters against their registration routines, resources added to files with and without a
// fork, aliases, and the refusals of the preview picture; the current port survives every call.

#include "components/shims64/UQTShims.h"
#include "components/shims64/UQTShims64.h"
#include "components/shims64/UQTShims64Hooks.h"

#include "components/datahandlers/MPVDataHandler.h"
#include "components/datahandlers/MovieExportDataHandler.h"
#include "components/datahandlers/MovieExportOverride.h"
#include "components/datahandlers/PatternDataHandler.h"
#include "components/datahandlers/TSDataHandler.h"
#include "components/dhoverride/DHOverride.h"
#include "components/rawaudio/AudioStreamDataHandler.h"

#include "foundation/LException.h"

#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickDraw.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A fresh folder for one test, removed with everything in it when the test ends, so leftovers of
// one run cannot affect another.
class Folder {
public:
    Folder()
    {
        std::string pattern = std::string(KINOPORT_BINARY_DIR) + "/shims64-files-XXXXXX";
        mPath = mkdtemp(pattern.data());
    }
    ~Folder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    std::string File(const std::string& name, const std::string& contents) const
    {
        std::ofstream(mPath + "/" + name) << contents;
        return mPath + "/" + name;
    }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

// What the ICM itself answers for the frame drawn into a world of its size.
OSErr DecoderStatus(ImageDescriptionHandle description, const void* data, int count, int width, int height)
{
    const Rect box{0, 0, SInt16(height), SInt16(width)};
    GWorldPtr world = nullptr;
    if (OSErr err = NewGWorld(&world, 32, &box, nullptr, nullptr, 0))
        return err;
    ImageSequence sequence = 0;
    // Dither mode and quality match those SavePreview decodes with and only the matrix is left
    // out; the undecodable case expects the same error from both.
    OSErr err = DecompressSequenceBeginS(&sequence, description, static_cast<Ptr>(const_cast<void*>(data)), count,
                                         world, nullptr, &box, nullptr, 64, nullptr, 0, codecLosslessQuality, nullptr);
    if (!err) {
        CodecFlags flags = 0;
        err = DecompressSequenceFrameS(sequence, static_cast<Ptr>(const_cast<void*>(data)), count, 0, &flags, nullptr);
        CDSequenceEnd(sequence);
    }
    DisposeGWorld(world);
    return err;
}

// Puts a returned status and a thrown LException into one text, so a test can tell them apart: a
// returned -43 reads -43, a thrown one reads throws -43.
std::string Outcome(auto call)
{
    try {
        return std::to_string(call());
    } catch (const LException& e) {
        return "throws " + std::to_string(e.GetCode());
    }
}

class UQTShimsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

// The same component on every call, equal to the routine's own answer whichever asks first.
TEST_F(UQTShimsTest, GettersAnswerWhatTheRoutinesRegistered)
{
    // The flag decides which side asks first, so the table covers a getter that finds the
    // routine's component already registered as well as a getter that comes before the routine.
    const struct {
        const char* name;
        QT64Component (*getter)();
        Component (*routine)();
        bool routineFirst;
    } rows[] = {
        {"AC-3", &UQTShims64::GetAC3DataHandler, &AC3DataHandler::Register, true},
        {"DTS", &UQTShims64::GetDTSDataHandler, &DTSDataHandler::Register, false},
        {"MPTS", &UQTShims64::GetTSDataHandler, &TSDataHandler::Register, false},
        {"MPV", &UQTShims64::GetMPVDataHandler, &MPVDataHandler::Register, true},
        {"PATN", &UQTShims64::GetPatternDataHandler, &PatternDataHandler::Register, false},
        {"MExp", &UQTShims64::GetMovieExportDataHandler, &MovieExportDataHandler::Register, true},
        {"alias override", &UQTShims64::GetDHOverrideDataHandler, &DHOverride::Register, false},
        {"exporter override", &UQTShims64::GetMovieExportOverrideExporter, &MovieExportOverride::Register, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Left null in the getter-first rows and filled below, after the getter has answered.
        Component direct = row.routineFirst ? row.routine() : nullptr;
        const QT64Component first = row.getter();
        if (!row.routineFirst)
            direct = row.routine();
        // Two nulls would also be equal, so null is ruled out before the comparison.
        ASSERT_NE(first.Get(), nullptr);
        EXPECT_EQ(first.Get(), direct);
        EXPECT_EQ(row.getter().Get(), direct);
        ComponentDescription info{};
        EXPECT_EQ(GetComponentInfo(first.Get(), &info, nullptr, nullptr, nullptr), noErr);
    }
    // The data handlers are the system's own; the overrides carry the descriptions they stand in for.
    ComponentDescription info{};
    ASSERT_EQ(GetComponentInfo(UQTShims64::GetTSDataHandler().Get(), &info, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(info.componentType, FourCC("dhlr"));
    EXPECT_EQ(info.componentSubType, FourCC("MPTS"));
    EXPECT_EQ(info.componentManufacturer, FourCC("VrNw"));
    ASSERT_EQ(GetComponentInfo(UQTShims64::GetDHOverrideDataHandler().Get(), &info, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(info.componentSubType, FourCC("alis"));
}

// Only the address of this storage matters; it is compared and never opened as a component.
alignas(16) char sFakeExporter[16];
Component FakeDivXRegistrar() { return reinterpret_cast<Component>(sFakeExporter); }

TEST_F(UQTShimsTest, DivXGetterAsksTheHookOnly)
{
    // Two empty answers come first: the getter must not remember them, or the registrar set next
    // would go unasked.
    UQTShims64Hooks::SetDivXExportRegistrar(nullptr);
    EXPECT_EQ(UQTShims64::GetDivXExportOverrideExporter().Get(), nullptr);
    EXPECT_EQ(UQTShims64::GetDivXExportOverrideExporter().Get(), nullptr);
    UQTShims64Hooks::SetDivXExportRegistrar(&FakeDivXRegistrar);
    EXPECT_EQ(UQTShims64::GetDivXExportOverrideExporter().Get(), reinterpret_cast<Component>(sFakeExporter));
    // The entry belongs to the whole process, so it is emptied again for the tests that follow.
    UQTShims64Hooks::SetDivXExportRegistrar(nullptr);
}

Handle DataHandle(const char* text)
{
    // The size leaves out the terminating zero, so the handle's text compares equal to the string
    // itself.
    Handle h = NewHandle(Size(std::strlen(text)));
    std::memcpy(*h, text, std::strlen(text));
    return h;
}

std::string ResourceText(const std::string& path, OSType type, short id)
{
    const FSRef ref = TFSSpec(path.c_str()).MakeFSRef();
    const ResFileRefNum file = FSOpenResFile(&ref, fsRdPerm);
    if (file < 0)
        return "<no resource file>";
    // Get1Resource looks in the current resource file only, which is the one just opened, so a
    // resource of the same type and number elsewhere cannot answer.
    Handle h = Get1Resource(type, id);
    // Copied into a string before the close, which frees the handle.
    std::string text = h ? std::string(*h, size_t(GetHandleSize(h))) : "<none>";
    CloseResFile(file);
    return text;
}

// One file goes through the whole sequence, so each step builds on the fork and resources left by
// the one before, and the steps cannot be reordered.
TEST_F(UQTShimsTest, ResourcesAddedWithAndWithoutAFork)
{
    Folder folder;
    const std::string plain = folder.File("plain.dat", "data fork");
    Handle h = DataHandle("first");

    // No fork, no create flag: there is no resource file to open.
    EXPECT_EQ(UQTShims::AddResourceToFile(TFSSpec(plain.c_str()), h, FourCC("TEXT"), 128, false), -43);
    // The flag makes the fork; the resource reads back once the file is opened again.
    EXPECT_EQ(UQTShims::AddResourceToFile(TFSSpec(plain.c_str()), h, FourCC("TEXT"), 128, true), 0);
    EXPECT_EQ(ResourceText(plain, FourCC("TEXT"), 128), "first");
    // The handle is still the caller's: no resource, its bytes as they were.
    ASSERT_TRUE(IsHandleValid(h));
    EXPECT_EQ(std::string(*h, size_t(GetHandleSize(h))), "first");
    (void)GetResAttrs(h);
    // GetResAttrs reports -192, resource not found, for a handle that is no longer tied to a
    // resource file.
    EXPECT_EQ(ResError(), -192);
    // The fork exists now: the flag is refused and nothing is added; the handle stays usable.
    Handle second = DataHandle("second");
    // Creating a fork that exists gives -1421, and the call returns before the file is opened for
    // the resource.
    EXPECT_EQ(UQTShims::AddResourceToFile(TFSSpec(plain.c_str()), second, FourCC("TEXT"), 129, true), -1421);
    EXPECT_EQ(ResourceText(plain, FourCC("TEXT"), 129), "<none>");
    ASSERT_TRUE(IsHandleValid(second));
    // Resizing shows that the handle is still usable, and it cuts second to sec, which is what the
    // next step stores.
    SetHandleSize(second, 3);
    EXPECT_EQ(MemError(), noErr);
    // Without the flag it is added beside the first.
    EXPECT_EQ(UQTShims::AddResourceToFile(TFSSpec(plain.c_str()), second, FourCC("TEXT"), 129, false), 0);
    EXPECT_EQ(ResourceText(plain, FourCC("TEXT"), 129), "sec");
    EXPECT_EQ(ResourceText(plain, FourCC("TEXT"), 128), "first");
    // A handle that is none fails in AddResource, whose error comes back; nothing is added.
    EXPECT_EQ(UQTShims::AddResourceToFile(TFSSpec(plain.c_str()), nullptr, FourCC("TEXT"), 130, false), -194);
    EXPECT_EQ(ResourceText(plain, FourCC("TEXT"), 130), "<none>");
    // The data fork is untouched throughout.
    std::ifstream in(plain);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data fork");
    // A file that is not there is thrown to the caller.
    EXPECT_EQ(Outcome([&] {
                  // MakeFSRef throws before the fork or the resource file is reached, so no status
                  // is returned.
                  return UQTShims::AddResourceToFile(TFSSpec((folder.Path() + "/none").c_str()), h, FourCC("TEXT"), 1,
                                                     true);
              }),
              "throws -43");
    DisposeHandle(h);
    DisposeHandle(second);
}

TEST_F(UQTShimsTest, AliasOfAFileAndOfNone)
{
    Folder folder;
    const std::string path = folder.File("target.dat", "x");
    AliasHandle alias = reinterpret_cast<AliasHandle>(NewHandle(4));   // whatever it held goes
    // The old handle is kept here because the call overwrites the variable without disposing of
    // it; the test frees it at the end.
    Handle stale = reinterpret_cast<Handle>(alias);
    ASSERT_EQ(UQTShims::NewAliasMinimal(alias, TFSSpec(path.c_str())), 0);
    ASSERT_NE(alias, nullptr);
    EXPECT_NE(reinterpret_cast<Handle>(alias), stale);
    FSRef resolved;
    Boolean changed = false;
    ASSERT_EQ(FSResolveAlias(nullptr, alias, &resolved, &changed), noErr);
    const FSRef expected = TFSSpec(path.c_str()).MakeFSRef();
    EXPECT_EQ(FSCompareFSRefs(&resolved, &expected), noErr);
    DisposeHandle(reinterpret_cast<Handle>(alias));
    DisposeHandle(stale);

    AliasHandle none = nullptr;
    EXPECT_EQ(Outcome([&] { return UQTShims::NewAliasMinimal(none, TFSSpec((folder.Path() + "/gone").c_str())); }),
              "throws -43");
    EXPECT_EQ(none, nullptr);
}

TEST_F(UQTShimsTest, PreviewRefusalsKeepThePort)
{
    Folder folder;
    // A port of the test's own is made current, so a call that fails to put the port back is
    // noticed.
    GWorldPtr mine = nullptr;
    const Rect box{0, 0, 4, 4};
    ASSERT_EQ(NewGWorld(&mine, 32, &box, nullptr, nullptr, 0), noErr);
    SetGWorld(mine, nullptr);

    // An 'avc1' description with no configuration and bytes that are no picture.
    Handle h = NewHandleClear(86);
    // The 86 bytes of the handle are repeated in idSize; fields not set below stay zero from
    // NewHandleClear.
    auto description = reinterpret_cast<ImageDescriptionHandle>(h);
    (**description).idSize = 86;
    (**description).cType = FourCC("avc1");
    (**description).width = 16;
    (**description).height = 16;
    (**description).depth = 24;
    (**description).clutID = -1;
    const uint8_t junk[32] = {0, 0, 0, 28, 0x65, 1, 2, 3};
    const std::string file = folder.Path() + "/preview.jpg";
    const std::string existing = folder.File("kept.txt", "kept");
    // The two -43 cases are refused before any decoding. The last one gets as far as the decoder,
    // so its expected value is asked of the decoder itself and not written down as a number.
    const struct {
        const char* name;
        std::string path;
        const void* data;
        OSStatus expected;
    } cases[] = {
        {"no data", file, nullptr, -43},
        {"a folder", folder.Path(), junk, -43},
        {"undecodable", file, junk, DecoderStatus(description, junk, sizeof junk, 16, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OSStatus status =
            UQTShims::SavePreview(TFSSpec(c.path.c_str()), 16, 16, 16, 16, description, c.data, sizeof junk);
        // Guards the last case: were the decoder to accept the bytes, both sides would be 0 and
        // still agree.
        EXPECT_NE(status, 0);
        EXPECT_EQ(status, c.expected);
        CGrafPtr port = nullptr;
        GDHandle device = nullptr;
        GetGWorld(&port, &device);
        EXPECT_EQ(port, mine);
    }
    // Nothing was written by the refusals.
    std::ifstream probe(file);
    EXPECT_FALSE(probe.good());
    // The port is moved off the test's world before that world is disposed of.
    SetGWorld(nullptr, nullptr);
    DisposeGWorld(mine);
    DisposeHandle(h);
}

// The height and width of a JPEG file's frame header, big-endian; {0, 0} when it has none.
std::pair<int, int> JPEGSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    // Starts after the two-byte start marker. A segment is 0xFF, a marker byte and a two-byte
    // length; in a frame header one precision byte, the height and the width follow, so nine bytes
    // must be there. The walk ends at a byte other than 0xFF.
    for (size_t at = 2; at + 9 <= b.size() && b[at] == 0xFF;) {
        const uint8_t marker = b[at + 1];
        // Markers 0xC0 to 0xC2 are the frame headers looked for. A width of 8192 is stored as
        // 0x20, 0x00 and gives 32 * 256 = 8192.
        if (marker >= 0xC0 && marker <= 0xC2)
            return {b[at + 5] << 8 | b[at + 6], b[at + 7] << 8 | b[at + 8]};
        // The length counts its own two bytes but not the marker's two: at offset 2 a length of 16
        // leads on to 20.
        at += 2 + size_t(b[at + 2] << 8 | b[at + 3]);
    }
    return {0, 0};
}

// A side beyond the largest picture (8192) is refused, not cut to 16 bits: a preview 65616 wide would
// otherwise come out 80 wide, a frame 65552 wide be taken as 16.
TEST_F(UQTShimsTest, PreviewSizesOutsideTheCoordinatesAreRefused)
{
    Folder folder;
    // A 16 x 16 'png ' frame of our own.
    const Rect box{0, 0, 16, 16};
    GWorldPtr source = nullptr;
    ASSERT_EQ(NewGWorld(&source, 32, &box, nullptr, nullptr, 0), noErr);
    PixMapHandle pixels = GetGWorldPixMap(source);
    auto* base = reinterpret_cast<uint8_t*>(GetPixBaseAddr(pixels));
    // The row length is asked for since rows may be padded beyond 16 * 4 = 64 bytes. The factor 7
    // gives a pattern that repeats only after 256 bytes.
    for (int i = 0; i < 16 * GetPixRowBytes(pixels); ++i)
        base[i] = uint8_t(i * 7);
    Handle h = NewHandle(0);
    auto description = reinterpret_cast<ImageDescriptionHandle>(h);
    long capacity = 0;
    ASSERT_EQ(GetMaxCompressionSize(pixels, &box, 0, codecNormalQuality, FourCC("png "), nullptr, &capacity), noErr);
    std::vector<char> frame(static_cast<size_t>(capacity));
    ASSERT_EQ(CompressImage(pixels, &box, codecNormalQuality, FourCC("png "), description, frame.data()), noErr);
    const int count = (**description).dataSize;

    // Each refused row has one bad side, so the expected code does not depend on the order of the
    // checks. The negative sides matter: -65456 cut to 16 bits would be 80 and -65520 would be 16,
    // both of which look valid, so the check has to see the full int.
    const struct {
        const char* name;
        int previewWidth, previewHeight, frameWidth, frameHeight;
        OSStatus expected;
    } cases[] = {
        {"the frame's size", 16, 16, 16, 16, 0},
        {"widest picture", 8192, 1, 16, 16, 0},
        {"frame of the widest picture", 16, 16, 8192, 16, 0},
        {"65616 wide", 65616, 60, 16, 16, memFullErr},
        {"65596 high", 80, 65596, 16, 16, memFullErr},
        {"one past the widest picture", 8193, 1, 16, 16, memFullErr},
        {"one past the highest frame", 16, 16, 16, 8193, memFullErr},
        {"largest int", INT_MAX, 16, 16, 16, memFullErr},
        {"frame 65552 wide", 16, 16, 65552, 16, memFullErr},
        {"frame 65552 high", 16, 16, 16, 65552, memFullErr},
        {"no width", 0, 16, 16, 16, paramErr},
        {"negative height", 16, -1, 16, 16, paramErr},
        {"-65456 wide", -65456, 60, 16, 16, paramErr},
        {"smallest int", INT_MIN, 16, 16, 16, paramErr},
        {"frame of no height", 16, 16, 16, 0, paramErr},
        {"frame -65520 wide", 16, 16, -65520, 16, paramErr},
    };
    const std::string path = folder.Path() + "/preview.jpg";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a picture from the row before could pass for this row's result.
        std::remove(path.c_str());
        EXPECT_EQ(UQTShims::SavePreview(TFSSpec(path.c_str()), c.previewWidth, c.previewHeight, c.frameWidth,
                                        c.frameHeight, description, frame.data(), count),
                  c.expected);
        // The picture has the preview's size whatever the frame's was, so an 8192 wide frame still
        // gives 16 by 16.
        if (c.expected == 0)
            EXPECT_EQ(JPEGSize(path), std::make_pair(c.previewHeight, c.previewWidth));
        else
            EXPECT_FALSE(std::ifstream(path).good());
    }
    DisposeHandle(h);
    DisposeGWorld(source);
}

}   // namespace
