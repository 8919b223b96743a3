// The pattern data handler through the Component Manager: its selector table, the completion of reads,
// its data references, its sizes and the bytes of its virtual file.

#include "components/datahandlers/PatternDataHandler.h"

#include "DataHandlerTestSupport.h"

#include <CoreFoundation/CFString.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace {

using namespace dhtest;

// Drives one instance of the pattern data handler through the Component Manager calls, as a client
// would. Most tests first give the instance a 16-byte reference holding a four-byte pattern and a
// 64-bit size, and then check the reads, sizes and references that follow from it. The virtual
// file repeats the pattern from offset 0 up to the size, so the byte at an offset depends only on
// the offset modulo 4. Destination buffers are filled with 0xEE beforehand where a test has to
// show that a refused or empty read wrote nothing.
class PatternDataHandlerTest : public ::testing::Test {
protected:
    // The member ci has already been initialised, with a Register call of its own, when this runs.
    // The check turns a failed registration into a failure of the test.
    void SetUp() override { ASSERT_NE(PatternDataHandler::Register(), nullptr); }
    /// Sets a reference on the instance; the result of SetDataRef.
    static ComponentResult SetRef(ComponentInstance ci, const Bytes& ref)
    {
        Handle h = HandleOf(ref);
        const ComponentResult r = DataHSetDataRef(ci, h);
        // The handle goes away at once although the tests go on to read through the instance, so
        // the handler must not depend on the caller's handle after the call.
        DisposeHandle(h);
        return r;
    }
    Instance ci{PatternDataHandler::Register()};
};

TEST_F(PatternDataHandlerTest, SelectorTable)
{
    ASSERT_EQ(SetRef(ci, PatternRefBytes(0x11223344, 10)), noErr);
    SInt32 size32 = 0;
    UInt8 str[256] = {};
    OSType type = 0;
    UInt32 flags = 0;
    CFStringRef name = nullptr;
    // The rows capture the local outputs by reference and share them, so a check has to run
    // straight after its own call and before the next row writes the same variable.
    struct Row {
        const char* name;
        std::function<ComponentResult()> call;
        ComponentResult expected;
        std::function<void()> check;   // what the call wrote
    };
    // What CanDo says and what is answered are two separate things: 38 is claimed but refused, 8
    // is denied but works. Unanswered selectors split by sign: negative ones such as -7 and -300
    // give paramErr, others such as 2 and 600 give badComponentSelector. A selector that is
    // answered, but called without its argument or with a null one, gives paramErr too.
    const Row rows[] = {
        {"CanDo(38) although 38 is not answered", [&] { return CallComponentCanDo(ci, 38); }, 1, nullptr},
        {"38 GetAvailableFileSize", [&] { return DataHGetAvailableFileSize(ci, &size32); }, badComponentSelector,
         nullptr},
        {"CanDo(8) although 8 is answered", [&] { return CallComponentCanDo(ci, 8); }, 0, nullptr},
        {"8 OpenForRead", [&] { return DataHOpenForRead(ci); }, noErr, nullptr},
        {"9 CloseForRead", [&] { return DataHCloseForRead(ci); }, noErr, nullptr},
        {"CanDo(13)", [&] { return CallComponentCanDo(ci, 13); }, 0, nullptr},
        {"CanDo(45)", [&] { return CallComponentCanDo(ci, 45); }, 0, nullptr},
        {"CanDo(-13)", [&] { return CallComponentCanDo(ci, -13); }, 0, nullptr},
        {"-7", [&] { return CallComponent(ci, -7); }, paramErr, nullptr},
        {"-13 SetComponentProperty", [&] { return CallComponent(ci, kQTSetComponentPropertySelect); }, paramErr,
         nullptr},
        {"-300", [&] { return CallComponent(ci, -300); }, paramErr, nullptr},
        {"Version", [&] { return GetComponentVersion(ci); }, 0x10000, nullptr},
        {"Register", [&] { return CallComponent(ci, kComponentRegisterSelect); }, noErr, nullptr},
        {"13 Task", [&] { return DataHTask(ci); }, noErr, nullptr},
        {"15 FinishData", [&] { return DataHFinishData(ci, nullptr, false); }, noErr, nullptr},
        {"37 GetFileName", [&] { return DataHGetFileName(ci, str); }, noErr,
         [&] {
             EXPECT_EQ(str[0], 9);
             EXPECT_EQ(TextOf(str), "audio.aif");
         }},
        {"76 GetFileNameCFString", [&] { return DataHGetFileNameCFString(ci, &name); }, noErr,
         [&] {
             ASSERT_NE(name, nullptr);
             EXPECT_EQ(CFStringCompare(name, CFSTR("audio.aif"), 0), kCFCompareEqualTo);
             CFRelease(name);   // retained for the caller
         }},
        {"40 GetMIMEType", [&] { return DataHGetMIMEType(ci, str); }, noErr,
         [&] { EXPECT_EQ(TextOf(str), "audio/x-aiff"); }},
        {"39 GetMacOSFileType", [&] { return DataHGetMacOSFileType(ci, &type); }, noErr,
         [&] { EXPECT_EQ(type, FourCC("AIFC")); }},
        {"45 GetInfoFlags", [&] { return DataHGetInfoFlags(ci, &flags); }, noErr, [&] { EXPECT_EQ(flags, 2u); }},
        {"18 GetFileSize", [&] { return DataHGetFileSize(ci, &size32); }, noErr, [&] { EXPECT_EQ(size32, 10); }},
        {"30 GetScheduleAheadTime", [&] { return DataHGetScheduleAheadTime(ci, &size32); }, badComponentSelector,
         nullptr},
        {"2 GetData", [&] { return DataHGetData(ci, nullptr, 0, 0, 1); }, badComponentSelector, nullptr},
        {"5 OpenForWrite", [&] { return DataHOpenForWrite(ci); }, badComponentSelector, nullptr},
        {"47 Write64", [&] { return CallComponent(ci, kDataHWrite64Select); }, badComponentSelector, nullptr},
        {"600", [&] { return CallComponent(ci, 600); }, badComponentSelector, nullptr},
        {"18 without its argument", [&] { return CallComponent(ci, kDataHGetFileSizeSelect); }, paramErr, nullptr},
        {"37 with a null name", [&] { return DataHGetFileName(ci, nullptr); }, paramErr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), row.expected);
        if (row.check)
            row.check();
    }
    // A Str255 holds the length byte and the text only.
    EXPECT_EQ(DataHGetFileName(ci, str), noErr);
    // The MIME type row had put a longer string into the same buffer, so only the first ten bytes
    // are compared: the length 9 and its nine characters.
    EXPECT_EQ(Bytes(str, str + 10), Bytes({9, 'a', 'u', 'd', 'i', 'o', '.', 'a', 'i', 'f'}));
}

TEST_F(PatternDataHandlerTest, TargetReplacesTheSelfInstance)
{
    // Fetches the storage and dereferences the handle afresh on each call, so that it sees the
    // present value. Unlike the exporter override's, this storage is a real handle with the
    // structure behind it.
    auto self = [&] {
        Handle h = GetComponentInstanceStorage(ci);
        return h ? reinterpret_cast<PatternDataHandlerStorage*>(*h)->self : nullptr;
    };
    EXPECT_EQ(self(), ComponentInstance(ci));
    Instance other(PatternDataHandler::Register());
    // Setting a target makes the stored self the outermost instance, so that calls the handler
    // makes on itself can go through the instance that targets it.
    EXPECT_EQ(ComponentSetTarget(ci, other), noErr);
    EXPECT_EQ(self(), ComponentInstance(other));
}

TEST_F(PatternDataHandlerTest, CompletionIsCalledOnceBeforeTheCallReturnsWithItsResult)
{
    ASSERT_EQ(SetRef(ci, PatternRefBytes(0xA1B2C3D4, 64)), noErr);
    // The file has 64 bytes, and a read may end exactly there: 0 + 64 passes, while 60 + 8 = 68
    // and 63 + 2 = 65 are refused. A read of nothing at offset 64 succeeds, and it is completed
    // like the others.
    struct Case {
        const char* name;
        bool wide;
        SInt64 offset;
        SInt32 count;
        ComponentResult expected;
    } cases[] = {
        {"ScheduleData inside", false, 4, 8, noErr},
        {"ScheduleData past the end", false, 60, 8, paramErr},
        {"ScheduleData64 inside", true, 0, 64, noErr},
        {"ScheduleData64 past the end", true, 63, 2, paramErr},
        {"ScheduleData64 negative offset", true, -1, 1, paramErr},
        {"ScheduleData64 of nothing", true, 64, 0, noErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UInt8 buffer[64] = {};
        Ptr dst = reinterpret_cast<Ptr>(buffer);
        CompletionLog log;
        const wide at = Wide(c.offset);
        const ComponentResult r =
            c.wide ? DataHScheduleData64(ci, dst, &at, c.count, &log, nullptr, &CompletionLog::Proc)
                   : DataHScheduleData(ci, dst, SInt32(c.offset), c.count, &log, nullptr, &CompletionLog::Proc);
        // Set only once the call has returned, so a completion that came later would find it true
        // and could be told from one made during the call.
        log.done = true;
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(log.calls, 1);
        EXPECT_TRUE(log.calledBeforeReturn);
        // The completion gets a 16-bit OSErr, so the result is narrowed before the comparison.
        EXPECT_EQ(log.result, OSErr(r));
        EXPECT_EQ(log.destination, dst);
    }
    // Without a completion procedure the result alone tells.
    UInt8 four[4] = {};
    // The pattern bytes are A1 B2 C3 D4. A read of four from offset 1 begins with B2 and wraps
    // round to A1.
    const wide at = Wide(1);
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(four), &at, 4, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(Bytes(four, four + 4), Bytes({0xB2, 0xC3, 0xD4, 0xA1}));
    // A missing offset record is refused, and still completed.
    CompletionLog log;
    // Refusing the call does not excuse the handler from completing it: a client that waits for
    // its completion would otherwise wait for ever.
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(four), nullptr, 4, &log, nullptr, &CompletionLog::Proc),
              paramErr);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.result, paramErr);
}

TEST_F(PatternDataHandlerTest, ScheduleDataSignExtendsItsOffsetWhileScheduleData64ReadsPastFourGiB)
{
    // The size is 2^32 + 16, so offsets on both sides of the 32-bit limit lie inside the file.
    ASSERT_EQ(SetRef(ci, PatternRefBytes(0x11223344, SInt64(0x100000010))), noErr);
    UInt8 dst[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // As a signed value 0xFFFFFFFC is -4, which is refused. Were it zero-extended, the read would
    // end at 2^32, well inside the file, and would succeed.
    EXPECT_EQ(DataHScheduleData(ci, reinterpret_cast<Ptr>(dst), SInt32(0xFFFFFFFCu), 4, nullptr, nullptr, nullptr),
              paramErr);   // offset -4
    EXPECT_EQ(Bytes(dst, dst + 4), Bytes(4, 0xEE));
    // The same bits as a 64-bit offset are positive. The offset is a multiple of 4, so the read
    // begins with the first pattern byte.
    const wide at = Wide(SInt64(0xFFFFFFFC));
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(dst), &at, 4, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(Bytes(dst, dst + 4), Bytes({0x11, 0x22, 0x33, 0x44}));
    // This offset is 2 modulo 4, so the bytes are 33 44. Two bytes end exactly at the size of
    // 0x100000010, and a third would go one past it.
    const wide last = Wide(SInt64(0x10000000E));
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(dst), &last, 2, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(Bytes(dst, dst + 2), Bytes({0x33, 0x44}));
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(dst), &last, 3, nullptr, nullptr, nullptr), paramErr);
}

TEST_F(PatternDataHandlerTest, ReadsOfATenByteFile)
{
    ASSERT_EQ(SetRef(ci, PatternRefBytes(0x11223344, 10)), noErr);
    // A read is done whole or not at all: 2 at 9 writes nothing although byte 9 exists. A count of
    // zero or less succeeds without looking at the offset, even at 100. At the largest offset,
    // adding the count would overflow a signed 64-bit value, so the bounds have to hold without
    // relying on that sum.
    struct Case {
        const char* name;
        SInt64 offset;
        SInt32 count;
        ComponentResult expected;
        Bytes bytes;   // the destination afterwards, of count bytes (at least 1)
    } cases[] = {
        {"6 at 1", 1, 6, noErr, {0x22, 0x33, 0x44, 0x11, 0x22, 0x33}},
        {"2 at 9", 9, 2, paramErr, {0xEE, 0xEE}},
        {"1 at 9", 9, 1, noErr, {0x22}},
        {"10 at 0", 0, 10, noErr, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0x11, 0x22}},
        {"11 at 0", 0, 11, paramErr, Bytes(11, 0xEE)},
        {"1 at 10", 10, 1, paramErr, {0xEE}},
        {"1 at 3", 3, 1, noErr, {0x44}},
        {"2 at 2", 2, 2, noErr, {0x33, 0x44}},
        {"0 at 10", 10, 0, noErr, {0xEE}},
        {"0 at 100", 100, 0, noErr, {0xEE}},
        {"-1 at 0", 0, -1, noErr, {0xEE}},
        {"1 at -1", -1, 1, paramErr, {0xEE}},
        {"1 at the largest offset", INT64_MAX, 1, paramErr, {0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dst(c.bytes.size(), 0xEE);
        const wide at = Wide(c.offset);
        EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(dst.data()), &at, c.count, nullptr, nullptr, nullptr),
                  c.expected);
        EXPECT_EQ(dst, c.bytes);
    }
}

TEST_F(PatternDataHandlerTest, EveryReadMatchesTheRepeatedPattern)
{
    // The four bytes 80, 90, A0 and B0 all differ, so a read begun at the wrong phase shows. They
    // also have their top bits set, which would bring out a sign extension.
    const UInt32 pattern = 0x8090A0B0;
    // Not a multiple of 4, so the last repeat is cut off after three bytes.
    const SInt64 size = 23;
    ASSERT_EQ(SetRef(ci, PatternRefBytes(pattern, size)), noErr);
    // Covers each range that lies inside the file, 276 reads in all, and so each starting phase
    // with lengths below, at and above one pattern. At offset 23 the inner loop has nothing to do.
    for (SInt64 offset = 0; offset <= size; ++offset) {
        for (SInt32 count = 1; offset + count <= size; ++count) {
            SCOPED_TRACE(std::to_string(count) + " at " + std::to_string(offset));
            Bytes dst(size_t(count) + 2, 0xEE);   // a guard byte after the read
            const wide at = Wide(offset);
            ASSERT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(dst.data()), &at, count, nullptr, nullptr, nullptr),
                      noErr);
            // The pattern is laid out with its highest byte first. For position 5 the remainder is
            // 1 and the shift 16, which gives 0x90.
            for (SInt32 i = 0; i < count; ++i)
                ASSERT_EQ(dst[size_t(i)], UInt8(pattern >> (8 * (3 - ((offset + i) % 4))))) << i;
            EXPECT_EQ(dst[size_t(count)], 0xEE);
        }
    }
}

TEST_F(PatternDataHandlerTest, DataReferencesAreSixteenBytesBeginningWithPATN)
{
    const Bytes good = PatternRefBytes(0x11223344, 10);
    Bytes wrongTag = good;
    wrongTag[0] = 'Q';
    // SetDataRef and ResolveDataRef share the expected result. CanUseDataRef is different: it
    // returns noErr in every case and gives its verdict in the flags alone.
    struct Case {
        const char* name;
        Bytes bytes;
        ComponentResult set;
        SInt32 useFlags;
    } cases[] = {
        {"16 bytes", good, noErr, 1},
        {"15 bytes", Bytes(good.begin(), good.begin() + 15), paramErr, 0},
        {"17 bytes", [&] { Bytes b = good; b.push_back(0); return b; }(), paramErr, 0},
        {"another tag", wrongTag, paramErr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance for each case, so that the size read at the end cannot be left over from
        // the good reference of the first case.
        Instance fresh(PatternDataHandler::Register());
        Handle h = HandleOf(c.bytes);
        EXPECT_EQ(DataHSetDataRef(fresh, h), c.set);
        // Starts at a value that is no verdict, so the call has to write the 0 as well as the 1.
        SInt32 useFlags = 99;
        EXPECT_EQ(DataHCanUseDataRef(fresh, h, &useFlags), noErr);
        EXPECT_EQ(useFlags, c.useFlags);
        // Starts as true, so the false expected below has to be written by the call, also when it
        // refuses the reference.
        Boolean wasChanged = true;
        EXPECT_EQ(DataHResolveDataRef(fresh, h, &wasChanged, true), c.set);
        EXPECT_FALSE(wasChanged);
        DisposeHandle(h);
        // A refused reference leaves the storage as it was: an empty file.
        wide size64 = Wide(-1);
        EXPECT_EQ(DataHGetFileSize64(fresh, &size64), noErr);
        EXPECT_EQ(Value(size64), c.set == noErr ? 10 : 0);
    }
    // Null handles and handles without contents.
    Handle empty = NewEmptyHandle();
    // The two ways of having no contents: no handle at all, and a handle whose master pointer is
    // null. The handler has to test both before it reads a size or a tag.
    for (Handle h : {Handle(nullptr), empty}) {
        EXPECT_EQ(DataHSetDataRef(ci, h), paramErr);
        SInt32 useFlags = 99;
        EXPECT_EQ(DataHCanUseDataRef(ci, h, &useFlags), noErr);
        EXPECT_EQ(useFlags, 0);
        EXPECT_EQ(DataHResolveDataRef(ci, h, nullptr, false), paramErr);
        // Compare is refused here but still has to write false, so a caller that ignores the
        // result does not take the references for equal.
        Boolean equal = true;
        EXPECT_EQ(DataHCompareDataRef(ci, h, &equal), paramErr);
        EXPECT_FALSE(equal);
    }
    DisposeHandle(empty);
}

TEST_F(PatternDataHandlerTest, GetDataRefReturnsWhatWasSetAndCompareLooksAtEveryField)
{
    const Bytes set = PatternRefBytes(0xCAFEBABE, SInt64(0x123456789A));
    ASSERT_EQ(SetRef(ci, set), noErr);
    Handle got = nullptr;
    ASSERT_EQ(DataHGetDataRef(ci, &got), noErr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(BytesOf(got), set);
    // The handle returned belongs to the caller, who has to dispose of it.
    DisposeHandle(got);

    // Each unequal reference differs in one 32-bit field only: the pattern by its last bit, the
    // size in its low word or in its high word (0x12 against 0x13). A compare that skipped a field
    // would call that one equal.
    struct Case {
        const char* name;
        Bytes other;
        bool equal;
    } cases[] = {
        {"the same", set, true},
        {"another pattern", PatternRefBytes(0xCAFEBABF, SInt64(0x123456789A)), false},
        {"another low size word", PatternRefBytes(0xCAFEBABE, SInt64(0x123456789B)), false},
        {"another high size word", PatternRefBytes(0xCAFEBABE, SInt64(0x133456789A)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = HandleOf(c.other);
        // Starts as the opposite of the expected answer, so a call that writes nothing fails.
        Boolean equal = !c.equal;
        EXPECT_EQ(DataHCompareDataRef(ci, h, &equal), noErr);
        EXPECT_EQ(bool(equal), c.equal);
        DisposeHandle(h);
    }
    // An instance without a reference holds the empty one.
    Instance fresh(PatternDataHandler::Register());
    // The answer is still a full reference of 16 bytes with its tag, holding pattern 0 and size 0,
    // and not a null handle.
    ASSERT_EQ(DataHGetDataRef(fresh, &got), noErr);
    EXPECT_EQ(BytesOf(got), PatternRefBytes(0, 0));
    DisposeHandle(got);
    EXPECT_EQ(DataHGetDataRef(fresh, nullptr), paramErr);
}

TEST_F(PatternDataHandlerTest, SizesClampToTheSigned32BitRange)
{
    // Plain truncation to 32 bits would turn 2^32 + 5 into 5 and -2^31 - 1 into the largest
    // positive value. Clamping keeps the sign and the nearest limit, while values within range,
    // such as -5, pass unchanged.
    struct Case {
        const char* name;
        SInt64 size;
        SInt32 size32;
    } cases[] = {
        {"0", 0, 0},
        {"10", 10, 10},
        {"2^31 - 1", 0x7FFFFFFF, 0x7FFFFFFF},
        {"2^31", SInt64(0x80000000), 0x7FFFFFFF},
        {"2^32", SInt64(0x100000000), 0x7FFFFFFF},
        {"2^32 + 5", SInt64(0x100000005), 0x7FFFFFFF},
        {"-5", -5, -5},
        {"-2^31 - 1", -SInt64(0x80000001), INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SetRef(ci, PatternRefBytes(0x01020304, c.size)), noErr);
        SInt32 size32 = 0;
        EXPECT_EQ(DataHGetFileSize(ci, &size32), noErr);
        EXPECT_EQ(size32, c.size32);
        wide size64{};
        EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
        // The 64-bit call gives the size as it was set, without clamping, and so also a negative
        // one.
        EXPECT_EQ(Value(size64), c.size);
    }
    // A negative size is a file nothing can be read from.
    UInt8 b = 0xEE;
    const wide at = Wide(0);
    // The instance still holds the reference of the last case, with a size of -2147483649, so even
    // one byte at offset 0 lies past the end.
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(&b), &at, 1, nullptr, nullptr, nullptr), paramErr);
}

}   // namespace
