// The 'AC-3' and 'DTS ' data handlers through the Component Manager: the frame's selector rows for both
// subtypes, the subtype check at open, the virtual file they serve, and their entries in the utility
// library's hooks.

#include "components/rawaudio/AudioStreamDataHandler.h"
#include "components/rawaudio/CQTAC3File.h"
#include "components/rawaudio/CQTDTSFile.h"

#include "AC3TestStreams.h"
#include "DTSTestFrames.h"
#include "RawAudioTestSupport.h"

#include "qtutils/movies/QTUtilsComponentHooks.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using rawtest::Bytes;
using rawtest::MinimalAlias;

// Owns an open component instance for one scope. The conversion operator lets it be passed
// straight to the DataH calls, and the destructor closes it even when an ASSERT leaves the test
// early.
struct Instance {
    ComponentInstance ci = nullptr;
    // A constructor cannot use ASSERT, which returns a value-less return from the function, so a
    // failed open is recorded here and leaves ci null.
    explicit Instance(Component c) { EXPECT_EQ(OpenAComponent(c, &ci), noErr); }
    ~Instance()
    {
        if (ci)
            CloseComponent(ci);
    }
    operator ComponentInstance() const { return ci; }
};

// Points the handler at path through a temporary alias. The alias is disposed as soon as the call
// returns, so the reads that follow show that the handler does not depend on the caller's handle.
ComponentResult Target(ComponentInstance ci, const std::string& path)
{
    Handle alias = MinimalAlias(path);
    const ComponentResult r = DataHSetDataRef(ci, alias);
    DisposeHandle(alias);
    return r;
}

Bytes Read(ComponentInstance ci, SInt64 offset, SInt32 count, ComponentResult* result)
{
    // The 0xEE fill makes bytes the handler did not write stand out from silence, which is zero.
    Bytes b(size_t(count), 0xEE);
    // The offset is split into an unsigned low and a signed high half: 98 becomes {98, 0}. Going
    // through UInt64 keeps the bits of a negative offset.
    const wide at{UInt32(UInt64(offset)), SInt32(UInt64(offset) >> 32)};
    *result = DataHScheduleData64(ci, reinterpret_cast<Ptr>(b.data()), &at, count, 0, nullptr, nullptr);
    return b;
}

SInt64 Size64(ComponentInstance ci)
{
    wide w{};
    EXPECT_EQ(DataHGetFileSize64(ci, &w), noErr);
    // The low half must stay unsigned when the halves are joined, or a size with bit 31 set would
    // come out negative.
    return SInt64(UInt64(UInt32(w.hi)) << 32 | w.lo);
}

Bytes DTSStream(int frames)
{
    Bytes s;
    for (int i = 0; i < frames; ++i) {
        const Bytes f = dtstest::CoreFrame({.fsize = 1005});
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

class AudioStreamDataHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This runs before each test in the same process. Registering again returns the component
        // already there, so the registry does not fill with duplicates.
        ac3 = AC3DataHandler::Register();
        dts = DTSDataHandler::Register();
        ASSERT_NE(ac3, nullptr);
        ASSERT_NE(dts, nullptr);
    }
    Component ac3 = nullptr, dts = nullptr;
};

TEST_F(AudioStreamDataHandlerTest, RegisteredOnceEachWithTheirDescriptions)
{
    EXPECT_EQ(AC3DataHandler::Register(), ac3);
    EXPECT_EQ(DTSDataHandler::Register(), dts);
    EXPECT_NE(ac3, dts);
    for (const auto& [component, subtype] : {std::pair{ac3, FourCC("AC-3")}, std::pair{dts, FourCC("DTS ")}}) {
        ComponentDescription d{};
        ASSERT_EQ(GetComponentInfo(component, &d, nullptr, nullptr, nullptr), noErr);
        EXPECT_EQ(d.componentType, FourCC("dhlr"));
        EXPECT_EQ(d.componentSubType, subtype);
        EXPECT_EQ(d.componentManufacturer, FourCC("VrNw"));
        EXPECT_EQ(d.componentFlags, 0u);
        EXPECT_EQ(d.componentFlagsMask, 0u);
        // With a flags mask of zero the search matches on type, subtype and manufacturer alone.
        ComponentDescription look = {FourCC("dhlr"), subtype, FourCC("VrNw"), 0, 0};
        EXPECT_EQ(FindNextComponent(nullptr, &look), component);
    }
}

TEST_F(AudioStreamDataHandlerTest, SelectorRowsForBothSubtypes)
{
    for (Component c : {ac3, dts}) {
        Instance ci(c);
        ASSERT_NE(ci.ci, nullptr);
        // The selectors are sent bare, without parameters. The rows separate calls that succeed as
        // they are, calls refused as unsupported, and calls answered with a parameter error.
        const struct {
            SInt16 selector;
            ComponentResult result;
        } calls[] = {
            {kDataHOpenForReadSelect, noErr},
            {kDataHCloseForReadSelect, noErr},
            {kDataHTaskSelect, noErr},
            {kDataHGetScheduleAheadTimeSelect, badComponentSelector},
            {kDataHFlushCacheSelect, badComponentSelector},
            {kDataHWrite64Select, badComponentSelector},
            {kDataHGetAvailableFileSize64Select, badComponentSelector},
            {-7, paramErr},
            {kQTSetComponentPropertySelect, paramErr},
        };
        for (const auto& call : calls)
            EXPECT_EQ(CallComponent(ci.ci, call.selector), call.result) << call.selector;
        EXPECT_EQ(DataHFinishData(ci, nullptr, false), noErr);
        EXPECT_EQ(CallComponentVersion(ci), 0x10000);
        // The negative selectors are the Component Manager's own requests, such as open (-1),
        // close (-2) and version (-4). The handler has to claim those as well as the data handler
        // calls.
        for (SInt16 s : {10, 11, 12, 14, 15, 17, 18, 19, 37, 38, 39, 40, 46, 48, 76, -1, -2, -3, -4, -5, -6})
            EXPECT_EQ(CallComponentCanDo(ci, s), 1) << s;
        for (SInt16 s : {8, 9, 13, 30, 45, -13, 16, 47, 78})
            EXPECT_EQ(CallComponentCanDo(ci, s), 0) << s;

        UInt8 name[256] = {};
        ASSERT_EQ(DataHGetFileName(ci, name), noErr);
        // The name is a Pascal string: the first byte is the length, 9 for "audio.aif", and the
        // MIME type below is read the same way.
        EXPECT_EQ(Bytes(name, name + 10), (Bytes{9, 'a', 'u', 'd', 'i', 'o', '.', 'a', 'i', 'f'}));
        UInt8 mime[256] = {};
        ASSERT_EQ(DataHGetMIMEType(ci, mime), noErr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(mime + 1), mime[0]), "audio/x-aiff");
        OSType type = 0;
        ASSERT_EQ(DataHGetMacOSFileType(ci, &type), noErr);
        EXPECT_EQ(type, FourCC("AIFC"));
        UInt32 flags = 0;
        ASSERT_EQ(DataHGetInfoFlags(ci, &flags), noErr);
        EXPECT_EQ(flags, 2u);
        CFStringRef text = nullptr;
        ASSERT_EQ(DataHGetFileNameCFString(ci, &text), noErr);
        EXPECT_EQ(CFStringCompare(text, CFSTR("audio.aif"), 0), kCFCompareEqualTo);
        // The string is handed over to the caller, who has to release it.
        CFRelease(text);

        // Before any data reference: the header of an empty stream.
        EXPECT_EQ(Size64(ci), 98);
        SInt32 size = 0;
        EXPECT_EQ(DataHGetFileSize(ci, &size), noErr);
        EXPECT_EQ(size, 98);
        EXPECT_EQ(DataHGetAvailableFileSize(ci, &size), noErr);
        EXPECT_EQ(size, 98);
        ComponentResult r = 0;
        const Bytes head = Read(ci, 0, 12, &r);
        EXPECT_EQ(r, noErr);
        // The FORM size leaves out its own eight bytes of id and size, so a 98-byte header states
        // 90.
        EXPECT_EQ(head, (Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 90, 'A', 'I', 'F', 'C'}));
        EXPECT_EQ(DataHSetDataRef(ci, nullptr), paramErr);
    }
}

TEST_F(AudioStreamDataHandlerTest, OpenRefusesAnotherSubtype)
{
    // The real dispatch function is registered under a foreign subtype, so the refusal has to come
    // from the handler's own open and not from a failed component lookup.
    const ComponentDescription d = DataHandlerDescription(FourCC("XYZ "));
    const Component other = RegisterComponent(&d, &AudioStreamDataHandler::Dispatch, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    ComponentInstance ci = nullptr;
    EXPECT_EQ(OpenAComponent(other, &ci), -3004);
    EXPECT_EQ(ci, nullptr);
    // A refused open leaves no storage behind, so close must accept null.
    EXPECT_EQ(AudioStreamDataHandler::Close(nullptr, nullptr), noErr);
    // The registry outlives the test, so the odd component is taken out again.
    UnregisterComponent(other);
}

TEST_F(AudioStreamDataHandlerTest, EachHandlerOpensItsOwnKindOnly)
{
    const std::string dtsPath = rawtest::WriteFile("handler.dts", DTSStream(40));
    {
        Instance ci(ac3);
        EXPECT_EQ(Target(ci, dtsPath), -208);
        // The refused file leaves the instance as it was before, serving the bare header of an
        // empty stream.
        EXPECT_EQ(Size64(ci), 98);
    }
    Instance ci(dts);
    ASSERT_EQ(Target(ci, dtsPath), noErr);
    // Each of the 40 frames holds 512 samples of 8 bytes, two 32-bit floats, so the size is 98 +
    // 163840 = 163938.
    EXPECT_EQ(Size64(ci), 98 + 40 * 512 * 8);
    ComponentResult r = 0;
    const Bytes head = Read(ci, 0, 98, &r);
    ASSERT_EQ(r, noErr);
    UInt8 expected[98];
    BuildVirtualAIFCHeader(512, 40, 48000, expected);
    EXPECT_EQ(head, Bytes(expected, expected + 98));
    // Past the header: the frames as silence (no decoder in this program), and the completion is called.
    struct Log {
        int calls = 0;
        // Starts at a value other than noErr, so the later check proves that the completion stored
        // its result.
        OSErr err = 1;
        static void Proc(Ptr, SRefCon refCon, OSErr err)
        {
            auto* log = static_cast<Log*>(refCon);
            ++log->calls;
            log->err = err;
        }
    } log;
    Bytes b(4096, 0xEE);
    // Offset 98 is the first byte after the header.
    const wide at{98, 0};
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(b.data()), &at, 4096, SRefCon(&log), nullptr, &Log::Proc),
              noErr);
    // The completion must have run exactly once by the time the call returns. The log lives on
    // this stack frame, so a later call would write to a dead object.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.err, noErr);
    EXPECT_EQ(b, Bytes(4096, 0));
    // These halves together are -5, an offset before the start of the virtual file.
    const wide negative{UInt32(-5), -1};
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(b.data()), &negative, 16, 0, nullptr, nullptr), paramErr);
}

TEST_F(AudioStreamDataHandlerTest, AnAC3RecordingIsServedAsItsVirtualFile)
{
    if (!ac3test::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg makes the stream";
    const Bytes stream = ac3test::MakeStream("stereo", 44100, 192, 2);
    ASSERT_FALSE(stream.empty());
    const std::string path = rawtest::WriteFile("handler.ac3", stream);
    Instance ci(ac3);
    ASSERT_EQ(Target(ci, path), noErr);
    // A second reader opened directly on the same recording gives the reference for the size, the
    // frame count and the samples.
    CQTAC3File direct;
    ASSERT_EQ(rawtest::OpenOn(direct, path), 0);
    ASSERT_EQ(Size64(ci), SInt64(direct.GetVirtualSize()));
    ComponentResult r = 0;
    const Bytes head = Read(ci, 0, 98, &r);
    ASSERT_EQ(r, noErr);
    UInt8 expected[98];
    BuildVirtualAIFCHeader(1536, direct.FrameCount(), 44100, expected);
    EXPECT_EQ(head, Bytes(expected, expected + 98));
    // The sample rate is an 80-bit extended float: exponent 0x400E is 15 above the bias of 16383,
    // and the mantissa's top 16 bits, 0xAC44, are 44100, so the value is exactly 44100.
    EXPECT_EQ(Bytes(head.begin() + 28, head.begin() + 38), (Bytes{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}));
    // Reads through the handler are the virtual file's bytes, in any piece size.
    const Bytes all = rawtest::ReadAllSamples(direct, 12288);
    Bytes served;
    // A decoded frame takes 12288 bytes, so pieces of 30000 start and end inside frames and test
    // that the handler joins partial frames without a gap.
    for (SInt64 at = 98; at < Size64(ci); at += 30000) {
        const SInt32 n = SInt32(std::min<SInt64>(30000, Size64(ci) - at));
        const Bytes piece = Read(ci, at, n, &r);
        ASSERT_EQ(r, noErr);
        served.insert(served.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(served, all);
    // The data reference comes back as an alias of the same file.
    Handle back = nullptr;
    ASSERT_EQ(DataHGetDataRef(ci, &back), noErr);
    Boolean equal = false;
    EXPECT_EQ(DataHCompareDataRef(ci, back, &equal), noErr);
    EXPECT_TRUE(equal);
    // The handle from DataHGetDataRef belongs to the caller.
    DisposeHandle(back);
    // An alias whose target is gone fails and keeps the file.
    const std::string gone = rawtest::WriteFile("gone.ac3", stream);
    // The alias is made while the file still exists and the file is removed afterwards, so the
    // handler gets a well-formed alias that resolves to nothing.
    Handle alias = MinimalAlias(gone);
    std::remove(gone.c_str());
    EXPECT_NE(DataHSetDataRef(ci, alias), noErr);
    DisposeHandle(alias);
    EXPECT_EQ(Size64(ci), SInt64(direct.GetVirtualSize()));
}

TEST_F(AudioStreamDataHandlerTest, UtilityLibraryHooksReachTheHandlersAndProbes)
{
    const QTUtilsComponentHooks hooks = GetQTUtilsComponentHooks();
    ASSERT_NE(hooks.registerAC3DataHandler, nullptr);
    ASSERT_NE(hooks.registerDTSDataHandler, nullptr);
    // Getting back the components from SetUp shows that the hooks lead to the same registration
    // and do not add another.
    EXPECT_EQ(QTUtilsComponents::RegisterAC3DataHandler(), ac3);
    EXPECT_EQ(QTUtilsComponents::RegisterDTSDataHandler(), dts);
    const std::string dtsPath = rawtest::WriteFile("hooked.dts", DTSStream(10));
    // The same DTS bytes under an AC-3 name: the AC-3 probe must reject them by content, and the
    // DTS probe by name.
    const std::string notDts = rawtest::WriteFile("hooked.ac3", DTSStream(10));
    EXPECT_TRUE(QTUtilsComponents::IsDTSFile(TFSSpec(dtsPath.c_str())));
    EXPECT_FALSE(QTUtilsComponents::IsAC3File(TFSSpec(dtsPath.c_str()))) << "not by its name";
    EXPECT_FALSE(QTUtilsComponents::IsAC3File(TFSSpec(notDts.c_str()))) << "not by its bytes";
    EXPECT_FALSE(QTUtilsComponents::IsDTSFile(TFSSpec(notDts.c_str())));
    // Only the positive AC-3 case needs a real stream, so the checks above still count where
    // ffmpeg is absent.
    if (ac3test::HaveFfmpeg()) {
        const std::string ac3Path = rawtest::WriteFile("hooked2.ac3", ac3test::MakeStream("stereo", 48000, 192, 1));
        EXPECT_TRUE(QTUtilsComponents::IsAC3File(TFSSpec(ac3Path.c_str())));
    }
}

}   // namespace
