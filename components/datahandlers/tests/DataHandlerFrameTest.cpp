// The frame every data handler stands on: registration once per process (also from several threads at
// once), the one CanDo list, and the utility library's hook that this library fills before main.

#include "components/datahandlers/DataHandlerFrame.h"
#include "components/datahandlers/MPVDataHandler.h"
#include "components/datahandlers/MovieExportDataHandler.h"
#include "components/datahandlers/PatternDataHandler.h"
#include "components/datahandlers/TSDataHandler.h"
#include "qtutils/movies/QTUtilsComponentHooks.h"

#include "DataHandlerTestSupport.h"

#include <cstring>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace dhtest;

// Two entry points with the same answer but different addresses, so that a test can offer a second
// one and see which registration was kept. The components registered with them here are only
// counted and looked up, not opened.
ComponentResult NoCalls(ComponentParameters*, Handle) { return badComponentSelector; }
ComponentResult OtherNoCalls(ComponentParameters*, Handle) { return badComponentSelector; }

// The components a search for the handler's description finds, one FindNextComponent after the other.
SInt32 CountRegistered(OSType subtype)
{
    ComponentDescription looking = DataHandlerDescription(subtype);
    SInt32 n = 0;
    for (Component c = FindNextComponent(nullptr, &looking); c; c = FindNextComponent(c, &looking))
        ++n;
    // The Component Manager's own count for the same description must agree with the walk. This is
    // an EXPECT, so the walked count is still returned when the two differ.
    EXPECT_EQ(n, CountComponents(&looking));
    return n;
}

TEST(DataHandlerFrameTest, DescriptionIsDataHandlerOfOurMaker)
{
    const ComponentDescription d = DataHandlerDescription(FourCC("MPV "));
    EXPECT_EQ(d.componentType, FourCC("dhlr"));
    EXPECT_EQ(d.componentSubType, FourCC("MPV "));
    EXPECT_EQ(d.componentManufacturer, FourCC("VrNw"));
    EXPECT_EQ(d.componentFlags, 0u);
    // CountRegistered uses the same description as its search pattern, and a mask of 0 there means
    // that no component flags are compared.
    EXPECT_EQ(d.componentFlagsMask, 0u);
}

TEST(DataHandlerFrameTest, RegistrationKeepsTheFirstComponentAndRetriesAfterAFailure)
{
    // This subtype is used by no other test here, so the count can be expected to start at 0.
    const OSType subtype = FourCC("tRG1");
    CDataHandlerRegistration registration;
    EXPECT_EQ(registration.Register(subtype, nullptr), nullptr);   // RegisterComponent refuses it
    // A refused attempt must not use up the one registration: the object stays empty, and the next
    // call with a real entry point succeeds.
    EXPECT_EQ(registration.Registered(), nullptr);
    EXPECT_EQ(CountRegistered(subtype), 0);

    const Component c = registration.Register(subtype, &NoCalls);
    ASSERT_NE(c, nullptr);
    // The second entry point is ignored once a component is held. A repeated registration would
    // show as another component here or as a count of 2 below.
    EXPECT_EQ(registration.Register(subtype, &OtherNoCalls), c);
    EXPECT_EQ(registration.Registered(), c);
    EXPECT_EQ(CountRegistered(subtype), 1);
    ComponentDescription d{};
    ASSERT_EQ(GetComponentInfo(c, &d, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(d.componentSubType, subtype);
    EXPECT_EQ(d.componentManufacturer, FourCC("VrNw"));
}

// One row for each handler. The two flags mark the selectors on which the handlers differ; the
// tests expect everything else to be the same for all of them.
struct HandlerCase {
    const char* name;
    Component (*registerOnce)();
    OSType subtype;
    bool availableFileSize;   // answers selector 38
    bool exportSource;        // answers -13 and 30, the movie-export handler's own
};
const HandlerCase kHandlers[] = {
    {"PATN", &PatternDataHandler::Register, FourCC("PATN"), false, false},
    {"MExp", &MovieExportDataHandler::Register, FourCC("MExp"), false, true},
    {"MPTS", &TSDataHandler::Register, FourCC("MPTS"), true, false},
    {"MPV ", &MPVDataHandler::Register, FourCC("MPV "), true, false},
};

TEST(DataHandlerFrameTest, HandlersRegisterOnceWithTheirDescriptions)
{
    for (const HandlerCase& h : kHandlers) {
        SCOPED_TRACE(h.name);
        // Another test in the same process may have registered the handler already, so nothing is
        // assumed about the count before this call, only that it is 1 afterwards.
        const Component first = h.registerOnce();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(h.registerOnce(), first);
        EXPECT_EQ(CountRegistered(h.subtype), 1);
        ComponentDescription d{};
        ASSERT_EQ(GetComponentInfo(first, &d, nullptr, nullptr, nullptr), noErr);
        EXPECT_EQ(d.componentType, FourCC("dhlr"));
        EXPECT_EQ(d.componentSubType, h.subtype);
        EXPECT_EQ(d.componentManufacturer, FourCC("VrNw"));
        EXPECT_EQ(d.componentFlags, 0u);
        EXPECT_EQ(d.componentFlagsMask, 0u);
    }
}

// The rows every handler shares: fixed answers, selectors answered without a call, those refused.
TEST(DataHandlerFrameTest, SharedSelectorRowsOfEveryHandler)
{
    for (const HandlerCase& h : kHandlers) {
        SCOPED_TRACE(h.name);
        Instance ci(h.registerOnce());
        EXPECT_EQ(CallComponentVersion(ci), kDataHandlerVersion);
        // These selectors are answered with noErr although CanDo denies them, so a 0 from CanDo
        // does not mean that the call fails.
        for (const SInt16 selector : {kDataHOpenForReadSelect, kDataHCloseForReadSelect, kDataHTaskSelect}) {
            EXPECT_EQ(CallComponent(ci, selector), noErr) << selector;
            EXPECT_EQ(CallComponentCanDo(ci, selector), 0) << selector;
        }
        // Unknown negative selectors give paramErr, while an unknown positive one such as 999
        // gives badComponentSelector.
        EXPECT_EQ(CallComponent(ci, -7), paramErr);
        EXPECT_EQ(CallComponent(ci, -12), paramErr);
        EXPECT_EQ(CallComponent(ci, 999), badComponentSelector);
        // Starts at -1 so that an answer of 0 can be told from a call that wrote nothing: the
        // movie-export handler leaves 0 here, the others leave -1.
        SInt32 value = -1;
        const UInt32 any = 0;
        // Only the movie-export handler takes -13 (its end-of-file property) and answers 30.
        EXPECT_EQ(QTSetComponentProperty(ci, FourCC("dhlr"), FourCC("eofs"), 4, &any),
                  h.exportSource ? ComponentResult(noErr) : ComponentResult(paramErr));
        EXPECT_EQ(DataHGetScheduleAheadTime(ci, &value),
                  h.exportSource ? ComponentResult(noErr) : badComponentSelector);
        EXPECT_EQ(value, h.exportSource ? 0 : -1);
        // Both are denied even for the movie-export handler, which has just answered them.
        EXPECT_EQ(CallComponentCanDo(ci, kQTSetComponentPropertySelect), 0);
        EXPECT_EQ(CallComponentCanDo(ci, kDataHGetScheduleAheadTimeSelect), 0);
        // Answered or not; before a reference is set the answer itself may be an error (no open file).
        EXPECT_EQ(DataHGetAvailableFileSize(ci, &value) != badComponentSelector, h.availableFileSize);
        UInt32 flags = 0;
        EXPECT_EQ(DataHGetInfoFlags(ci, &flags), noErr);
        EXPECT_EQ(flags, 2u);
        // The opposite case: CanDo affirms this selector for every handler, also for 'PATN' and
        // 'MExp', whose call was refused above.
        EXPECT_EQ(CallComponentCanDo(ci, kDataHGetAvailableFileSizeSelect), 1);
    }
}

// Eight first calls released at once: one registered component, the same for all.
template <class RegisterFn> void RegisterFromEightThreads(RegisterFn registerOnce, OSType subtype)
{
    constexpr int kThreads = 8;
    // The count must equal the number of threads started. With fewer arrivals the latch would
    // never open and the joins below would hang.
    std::latch start(kThreads);
    std::vector<Component> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. The other captures are
    // references, which stay valid since all threads are joined before the function returns.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element and the vector is not resized meanwhile, so no
            // lock is needed.
            got[size_t(i)] = registerOnce();
        });
    // Joining comes first for two reasons: the results may be read only once the threads are done,
    // and a std::thread still joinable when destroyed, as on the early return of the ASSERT, ends
    // the program.
    for (std::thread& t : threads)
        t.join();
    ASSERT_NE(got[0], nullptr);
    for (Component c : got)
        EXPECT_EQ(c, got[0]);
    // Equal pointers are not enough: a thread that lost the race could have registered an extra
    // component and then returned the winner's.
    EXPECT_EQ(CountRegistered(subtype), 1);
}

TEST(DataHandlerFrameTest, EightThreadsAtOnceRegisterOneComponent)
{
    RegisterFromEightThreads([] { return PatternDataHandler::Register(); }, FourCC("PATN"));
    RegisterFromEightThreads([] { return MovieExportDataHandler::Register(); }, FourCC("MExp"));
    // The two handlers above may have been registered by earlier tests, and then their threads
    // only read the result. A fresh object with an unused subtype makes the first registration
    // itself the contested step.
    CDataHandlerRegistration registration;
    RegisterFromEightThreads([&] { return registration.Register(FourCC("tRG8"), &NoCalls); }, FourCC("tRG8"));
}

TEST(DataHandlerFrameTest, CanDoAnswersTheOneListWhateverTheHandlerServes)
{
    // The list is not derived from what a handler serves: 38 is in it though two handlers refuse
    // that call, and 30 is missing though one answers it.
    const std::set<int> listed = {-6, -5, -4, -3, -2, -1, 10, 11, 12, 14, 15, 17, 18, 19, 37, 38, 39, 40, 46, 48, 76};
    for (const HandlerCase& h : kHandlers) {
        SCOPED_TRACE(h.name);
        Instance ci(h.registerOnce());
        // The range runs well past both ends of the list, so selectors that must be denied are
        // checked as well as the listed ones.
        for (int selector = -40; selector <= 600; ++selector) {
            SCOPED_TRACE(selector);
            const ComponentResult expected = listed.count(selector) ? 1 : 0;
            EXPECT_EQ(DataHandlerFrame::CanDo(SInt16(selector)), expected == 1);
            // The same answer must come through the component's dispatch as from the static
            // function.
            EXPECT_EQ(CallComponentCanDo(ci, SInt16(selector)), expected);
        }
    }
}

TEST(DataHandlerFrameTest, PatternEntryOfTheUtilityHooksIsSetBeforeMain)
{
    // Nothing in this program sets it: the library's static initialiser did.
    EXPECT_EQ(GetQTUtilsComponentHooks().registerPatternDataHandler, &PatternDataHandler::Register);
    // The utility library's call and the direct one must end at the same component, whichever of
    // them registers it.
    const Component viaHook = QTUtilsComponents::RegisterPatternDataHandler();
    ASSERT_NE(viaHook, nullptr);
    EXPECT_EQ(viaHook, PatternDataHandler::Register());
}

// A record handler of the test with the selectors only the movie-export handler has (property -13 and
// schedule-ahead time 30) and its own CanUseDataRef rule: its record is 8 bytes, "tREC" and a value.
struct TestRecordStorage {
    ComponentInstance self;
    // The last four bytes of the record, copied as they are with no change of byte order.
    UInt32 value;
};
// The base template receives this class as a parameter and supplies Dispatch, the entry point
// registered below; the static functions here are the parts particular to this handler. The
// storage is a Handle, hence the double pointer.
class TestRecordHandler : public TRecordDataHandler<TestRecordHandler, TestRecordStorage**> {
public:
    static ComponentResult Open(Storage, ComponentInstance self)
    {
        return DataHandlerFrame::OpenHandleStorage<TestRecordStorage>(self);
    }
    static ComponentResult Close(Storage s, ComponentInstance) { return DataHandlerFrame::CloseHandleStorage(s); }
    // Reports success without touching the buffer; no test here reads data through this handler.
    static ComponentResult GetData(Storage, Ptr, SInt64, SInt32) { return noErr; }
    static ComponentResult GetFileSize(Storage, SInt32* size)
    {
        *size = 0;
        return noErr;
    }
    static ComponentResult GetFileSize64(Storage, wide* size)
    {
        *size = wide{0, 0};
        return noErr;
    }
    static ComponentResult GetScheduleAheadTime(Storage, SInt32* ms)
    {
        *ms = 0;
        return noErr;
    }
    static ComponentResult SetComponentProperty(Storage s, ComponentPropertyClass c, ComponentPropertyID id, ByteCount,
                                                ConstComponentValuePtr)
    {
        // Only the property 'eofs' of class 'dhlr' is taken, and only when the instance has
        // storage. The value and its size are ignored, so nothing is kept.
        return s && c == FourCC("dhlr") && id == FourCC("eofs") ? ComponentResult(noErr) : ComponentResult(paramErr);
    }
    // Its own rule: a reference that does not decode is an error here.
    static ComponentResult CanUseDataRef(Storage, Handle dataRef, SInt32* useFlags)
    {
        *useFlags = DecodeDataRef(dataRef, nullptr) ? kDataHCanRead : 0;
        // The result follows the flags: a record that decodes gives kDataHCanRead with noErr, any
        // other gives 0 with paramErr. The flags are written in both cases.
        return *useFlags ? ComponentResult(noErr) : ComponentResult(paramErr);
    }
    // Borrowed from the MPEG video handler, which is why the file name expected below is
    // "video.mpg".
    static const DataHandlerFileKind& FileKind() { return MPEGVideoDataHandlerFileKind(); }

    using DataRef = UInt32;
    // With a null out this only checks the record, as CanUseDataRef needs.
    static bool DecodeDataRef(Handle h, DataRef* out)
    {
        // The order matters: the handle must have contents before its size is asked for, and the
        // size must be exactly 8 before the tag and the value are read.
        if (!DataHandlerFrame::HasContents(h) || GetHandleSize(h) != 8 || std::memcmp(*h, "tREC", 4) != 0)
            return false;
        if (out)
            std::memcpy(out, *h + 4, 4);
        return true;
    }
    // The inverse of DecodeDataRef: tag first, then the value in memory order, so bytes 1, 2, 3, 4
    // come back unchanged.
    static Handle NewDataRefHandle(const DataRef& v)
    {
        Handle h = NewHandleClear(8);
        std::memcpy(*h, "tREC", 4);
        std::memcpy(*h + 4, &v, 4);
        return h;
    }
    static DataRef StoredDataRef(const TestRecordStorage& s) { return s.value; }
    static void StoreDataRef(TestRecordStorage& s, const DataRef& v) { s.value = v; }
};

TEST(DataHandlerFrameTest, SelectorsAHandlerAddsOrAnswersItsOwnWay)
{
    CDataHandlerRegistration registration;
    Instance ci(registration.Register(FourCC("tREC"), &TestRecordHandler::Dispatch));
    SInt32 ms = -1;
    EXPECT_EQ(DataHGetScheduleAheadTime(ci, &ms), noErr);
    EXPECT_EQ(ms, 0);
    EXPECT_EQ(QTSetComponentProperty(ci, FourCC("dhlr"), FourCC("eofs"), 4, &ms), noErr);
    EXPECT_EQ(QTSetComponentProperty(ci, FourCC("dhlr"), FourCC("xxxx"), 4, &ms), paramErr);
    EXPECT_EQ(CallComponentCanDo(ci, kDataHGetScheduleAheadTimeSelect), 0);
    EXPECT_EQ(CallComponent(ci, -12), paramErr);   // other negative selectors stay refused
    // The class declares no function for the available file size, and the selector is then
    // refused.
    EXPECT_EQ(DataHGetAvailableFileSize(ci, &ms), badComponentSelector);

    Bytes record = {'t', 'R', 'E', 'C', 1, 2, 3, 4};
    Handle good = HandleOf(record);
    // The first handle already holds its own copy, so only the second one gets the tag "xREC". Its
    // size is still right, so it is the tag comparison that rejects it.
    record[0] = 'x';
    Handle bad = HandleOf(record);
    ASSERT_EQ(DataHSetDataRef(ci, good), noErr);
    SInt32 useFlags = -1;
    EXPECT_EQ(DataHCanUseDataRef(ci, bad, &useFlags), paramErr);   // its own rule
    EXPECT_EQ(useFlags, 0);
    EXPECT_EQ(DataHCanUseDataRef(ci, good, &useFlags), noErr);
    EXPECT_EQ(useFlags, 1);
    // The storage keeps just the four-byte value, so the record handed back is built anew. It is
    // therefore compared by its bytes, and disposed of separately from the handle that was set.
    Handle got = nullptr;
    ASSERT_EQ(DataHGetDataRef(ci, &got), noErr);   // the shape's
    EXPECT_EQ(BytesOf(got), BytesOf(good));
    Boolean equal = false;
    EXPECT_EQ(DataHCompareDataRef(ci, got, &equal), noErr);
    EXPECT_TRUE(equal);
    DisposeHandle(got);
    DisposeHandle(good);
    DisposeHandle(bad);
    // A Str255 needs 256 bytes: the length byte and up to 255 characters.
    UInt8 name[256] = {};
    EXPECT_EQ(DataHGetFileName(ci, name), noErr);
    EXPECT_EQ(TextOf(name), "video.mpg");
}

TEST(DataHandlerFrameTest, FileKindsOfTheHandlers)
{
    struct Case {
        const DataHandlerFileKind& kind;
        const char* name;
        const char* mime;
        OSType type;
    } cases[] = {{AudioDataHandlerFileKind(), "audio.aif", "audio/x-aiff", FourCC("AIFC")},
                 {TransportStreamDataHandlerFileKind(), "test.mpg", "video/x-mpeg", FourCC("MPEG")},
                 {MPEGVideoDataHandlerFileKind(), "video.mpg", "video/x-mpeg", FourCC("MPEG")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.kind.name, c.name);
        EXPECT_STREQ(c.kind.mimeType, c.mime);
        EXPECT_EQ(c.kind.fileType, c.type);
        char text[32] = {};
        // The conversion fails when the buffer is too small; the longest name here takes 9
        // characters and a terminator.
        ASSERT_TRUE(CFStringGetCString(c.kind.nameString(), text, sizeof text, kCFStringEncodingUTF8));
        EXPECT_STREQ(text, c.name);
        UInt8 str255[256] = {};
        DataHandlerFrame::CopyStr255(c.kind.name, str255);
        // TextOf relies on the length byte, so this checks that byte as well as the characters:
        // "test.mpg" must be stored as 8 and its text.
        EXPECT_EQ(TextOf(str255), c.name);
    }
}

}   // namespace
