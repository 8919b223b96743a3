/*
 * Calls small fake components through the ordinary QuickTime functions and checks both what comes
 * back and what the fake logged. A table entry answers with a fixed result or with a function that
 * reads the parameter block, and a selector without an entry gets the table's fallback result. The
 * first test covers those answers and the name and info strings, the second the resources, the
 * third the argument lists of calls from several interface families. Each test makes its own fake,
 * so no log carries over from one to the next.
 */
#include <QuickTimeTesting/TFakeComponent.h>

#include <AudioUnit/AudioCodec.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTime.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>
#include <MacErrors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

// Gives a pointer the integer form in which the log keeps arguments, so expected lists can mix
// addresses with plain numbers.
template <class T>
intptr_t Slot(T* p)
{
    return reinterpret_cast<intptr_t>(p);
}

TEST(TFakeComponentTest, AnswersFromItsTableAndRecordsEveryCall)
{
    // The table has one entry of each sort: a function, a fixed error and a function that throws.
    // The close-for-read call further down has no entry and so meets the fallback,
    // badComponentSelector.
    TFakeComponent fake(
        {{FourCC("dhlr"), FourCC("test"), FourCC("test"), 0, 0},
         "Test handler",
         {{kDataHGetFileSize64Select, 0,
           [](ComponentParameters* cp, Handle) {
               // Parameter 0 is the first argument after the component instance, here the address
               // of the caller's wide. Writing through it is how the answer reaches the test's own
               // variable.
               auto* size = reinterpret_cast<wide*>(ComponentParameter(cp, 0));
               size->hi = 0;
               size->lo = 1234;
               return ComponentResult(noErr);
           }},
          {kDataHOpenForReadSelect, -43, nullptr},
          {kDataHTaskSelect, 0,
           [](ComponentParameters*, Handle) -> ComponentResult { throw std::runtime_error("handler failed"); }}},
         badComponentSelector,
         {}},
        "Reads test bytes");
    ASSERT_NE(fake.Component(), nullptr);
    // The starting sizes, 0 and 3, match neither string, so the size checks below hold only if
    // GetComponentInfo resizes both handles.
    Handle name = NewHandle(0), info = NewHandle(3);
    ComponentDescription cd;
    ASSERT_EQ(GetComponentInfo(fake.Component(), &cd, name, info, nullptr), noErr);
    EXPECT_EQ(cd.componentType, FourCC("dhlr"));
    // Names come back as Pascal strings: one length byte and 12 characters make 13, and the text
    // starts at byte 1. The info string is 1 + 16 = 17 in the same way.
    ASSERT_EQ(GetHandleSize(name), 13);
    EXPECT_EQ(std::memcmp(*name + 1, "Test handler", 12), 0);
    ASSERT_EQ(GetHandleSize(info), 17);
    EXPECT_EQ(**info, 16);
    EXPECT_EQ(std::memcmp(*info + 1, "Reads test bytes", 16), 0);
    DisposeHandle(name);
    DisposeHandle(info);

    DataHandler dh = OpenComponent(fake.Component());
    ASSERT_NE(dh, nullptr);
    wide size{};
    EXPECT_EQ(DataHGetFileSize64(dh, &size), noErr);
    EXPECT_EQ(size.lo, 1234u);
    EXPECT_EQ(DataHOpenForRead(dh), -43);
    EXPECT_EQ(DataHTask(dh), -1);   // a throwing handler answers -1
    EXPECT_EQ(DataHCloseForRead(dh), badComponentSelector);

    const std::vector<FakeCall> calls = fake.Calls();
    // The open and the four calls after it make five. The call that threw and the one without a
    // table entry are logged like the others.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].selector, kComponentOpenSelect);
    EXPECT_EQ(calls[1].selector, kDataHGetFileSize64Select);
    // Pointers are logged as addresses, not as what they point to, so the expected value is where
    // size lives and not 1234.
    EXPECT_EQ(calls[1].arguments, std::vector<intptr_t>{Slot(&size)});
    EXPECT_EQ(calls[1].instance, dh);
    EXPECT_EQ(fake.CallsOf(kDataHOpenForReadSelect).size(), 1u);
    // The fake closes what is still open when it goes.
}

TEST(TFakeComponentTest, CarriesItsResources)
{
    std::vector<UInt8> thng(48, 0);
    thng[44] = 0xFE;   // the version word at byte 44, as the Component Manager returns it
    thng[45] = 0x01;
    TFakeComponent fake({{FourCC("imdc"), FourCC("DIVX"), FourCC("DARC"), 0, 0}, "Double", {}, badComponentSelector,
                         {{FourCC("thng"), 128, thng}}});
    // The resource comes back in a handle that the test disposes of itself, after comparing all 48
    // bytes with what was registered.
    Handle h = nullptr;
    ASSERT_EQ(GetComponentResource(fake.Component(), FourCC("thng"), 128, &h), noErr);
    ASSERT_EQ(GetHandleSize(h), 48);
    EXPECT_EQ(std::memcmp(*h, thng.data(), 48), 0);
    DisposeHandle(h);
    // The type matches but only ID 128 was given, so the lookup has to compare the ID as well.
    EXPECT_EQ(GetComponentResource(fake.Component(), FourCC("thng"), 129, &h), resFNotFound);
}

// Every family's calls reach the component with their selector and their arguments in call order.
TEST(TFakeComponentTest, SelectorFunctionsOfEveryFamily)
{
    // With an empty table and a fallback of noErr, whatever selector arrives succeeds, so a
    // failure below points to the dispatch or the logged arguments.
    TFakeComponent fake({{FourCC("fake"), FourCC("any "), FourCC("test"), 0, 0}, "", {}, noErr, {}});
    ComponentInstance ci = OpenComponent(fake.Component());
    ASSERT_NE(ci, nullptr);
    UInt8 buffer[16];
    const wide offset{100, 0};
    // Neither value is a real handle or movie. That works because this fake has no functions that
    // would follow them; an entry that used them would break here. The movie is one byte further
    // on, so the two have different values and a swap would show.
    Handle dataRef = reinterpret_cast<Handle>(buffer);
    Movie movie = reinterpret_cast<Movie>(buffer + 1);
    Boolean flag;
    CodecInfo info;
    SInt32 trackID;
    SRefCon refCon = buffer;

    // One call to make, with the selector and the arguments it should be logged with. The instance
    // is left out of the arguments, being kept in a field of its own.
    struct Case {
        const char* name;
        ComponentResult (*call)(ComponentInstance, void*);
        SInt16 selector;
        std::vector<intptr_t> arguments;
    };
    // The lambdas convert to plain function pointers and so cannot capture; the test's locals
    // reach them through this struct. Its initializer goes by position, so keep the field order
    // and the list in step.
    struct Env {
        UInt8* buffer;
        const wide* offset;
        Handle dataRef;
        Movie movie;
        Boolean* flag;
        CodecInfo* info;
        SInt32* trackID;
        SRefCon refCon;
    } env{buffer, &offset, dataRef, movie, &flag, &info, &trackID, refCon};
    // Null pointers are expected as 0 and four-character codes as their integer value. The
    // arguments must stand in call order, since the vectors are compared element by element.
    const Case cases[] = {
        {"DataHScheduleData64",
         [](ComponentInstance c, void* e) {
             auto* v = static_cast<Env*>(e);
             return DataHScheduleData64(c, reinterpret_cast<Ptr>(v->buffer), v->offset, 16, v->refCon, nullptr, nullptr);
         },
         kDataHScheduleData64Select, {Slot(buffer), Slot(&offset), 16, Slot(buffer), 0, 0}},
        {"DataHWrite64",
         [](ComponentInstance c, void* e) {
             auto* v = static_cast<Env*>(e);
             // The negative size checks sign extension: it must be logged as -5, not as 4294967295
             // - 4 = 4294967291, which a 32-bit value widened without its sign would give.
             return DataHWrite64(c, reinterpret_cast<Ptr>(v->buffer), v->offset, -5, nullptr, nullptr);
         },
         kDataHWrite64Select, {Slot(buffer), Slot(&offset), -5, 0, 0}},
        {"DataHCreateFileWithFlags",
         [](ComponentInstance c, void*) { return DataHCreateFileWithFlags(c, FourCC("TVOD"), 1, 0x80000000u); },
         kDataHCreateFileWithFlagsSelect, {intptr_t(FourCC("TVOD")), 1, intptr_t(0x80000000u)}},
        {"MovieExportToDataRef",
         [](ComponentInstance c, void* e) {
             auto* v = static_cast<Env*>(e);
             return MovieExportToDataRef(c, v->dataRef, FourCC("alis"), v->movie, nullptr, 0, -1);
         },
         kMovieExportToDataRefSelect, {Slot(dataRef), intptr_t(FourCC("alis")), Slot(movie), 0, 0, -1}},
        {"MovieExportAddDataSource",
         [](ComponentInstance c, void* e) {
             auto* v = static_cast<Env*>(e);
             return MovieExportAddDataSource(c, FourCC("vide"), 600, v->trackID, nullptr, nullptr, v->refCon);
         },
         kMovieExportAddDataSourceSelect, {intptr_t(FourCC("vide")), 600, Slot(&trackID), 0, 0, Slot(buffer)}},
        {"MovieExportNewGetDataAndPropertiesProcs",
         [](ComponentInstance c, void* e) {
             auto* v = static_cast<Env*>(e);
             // The longest list in the table, nine arguments after the instance. The 1 and 2
             // differ so that two neighbouring numbers in the wrong order are noticed.
             return MovieExportNewGetDataAndPropertiesProcs(c, FourCC("soun"), nullptr, v->movie, nullptr, 1, 2,
                                                            nullptr, nullptr, nullptr);
         },
         kMovieExportNewGetDataAndPropertiesProcsSelect, {intptr_t(FourCC("soun")), 0, Slot(movie), 0, 1, 2, 0, 0, 0}},
        {"SCGetInfo",
         [](ComponentInstance c, void* e) { return SCGetInfo(c, scSpatialSettingsType, static_cast<Env*>(e)->buffer); },
         kSCGetInfoSelect, {intptr_t(FourCC("sptl")), Slot(buffer)}},
        {"SCRequestImageSettings", [](ComponentInstance c, void*) { return SCRequestImageSettings(c); },
         kSCRequestImageSettingsSelect, {}},
        {"ImageCodecGetCodecInfo",
         [](ComponentInstance c, void* e) { return ImageCodecGetCodecInfo(c, static_cast<Env*>(e)->info); },
         kImageCodecGetCodecInfoSelect, {Slot(&info)}},
        {"MediaHasCharacteristic",
         [](ComponentInstance c, void* e) {
             return MediaHasCharacteristic(c, VisualMediaCharacteristic, static_cast<Env*>(e)->flag);
         },
         kMediaHasCharacteristicSelect, {intptr_t(FourCC("eyes")), Slot(&flag)}},
        {"GraphicsImportDraw", [](ComponentInstance c, void*) { return GraphicsImportDraw(c); },
         kGraphicsImportDrawSelect, {}},
        {"DataCodecDecompress",
         [](ComponentInstance c, void* e) {
             auto* v = static_cast<Env*>(e);
             // The two halves of the 16-byte buffer serve as source and destination, which gives
             // the two pointers different values.
             return DataCodecDecompress(c, v->buffer, 8, v->buffer + 8, 8);
         },
         kDataCodecDecompressSelect, {Slot(buffer), 8, Slot(buffer + 8), 8}},
        {"AudioCodecAppendInputData",
         [](ComponentInstance c, void* e) {
             auto* v = static_cast<Env*>(e);
             return AudioCodecAppendInputData(c, v->buffer, nullptr, nullptr, nullptr);
         },
         kAudioCodecAppendInputDataSelect, {Slot(buffer), 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Drops the open call before the first case and the previous case's call before the
        // others; without it the count of one below would fail.
        fake.ClearCalls();
        EXPECT_EQ(k.call(ci, &env), noErr);
        const std::vector<FakeCall> calls = fake.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].selector, k.selector);
        EXPECT_EQ(calls[0].arguments, k.arguments);
    }
    EXPECT_EQ(CloseComponent(ci), noErr);
}

}  // namespace
