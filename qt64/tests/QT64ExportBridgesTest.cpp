// The export bridges' own pieces in one process: the widened get-data record and its wire form byte for
// byte, the type-14 proxy references, and the callback scope that keeps a client's exception.

#include "qt64/QT64ExportBridges.h"
#include "qt64/CQT64CallbackScope.h"

#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <vector>

namespace {

using Params64 = QT64MovieExportGetDataParams64;

// Turns the outcome into a number: 0 when nothing was thrown, else the exception's code.
// Exceptions of other types pass through to the test.
template <class F> int32_t CodeOf(F f)
{
    try {
        f();
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

// Appends the low byte first, as the wire holds it: 0x44000021 becomes 21 00 00 44. Spelling the
// bytes out keeps the expected form independent of the code under test.
void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// The fields set here differ from each other, so two swapped words would show. The requested time
// is negative to check that the sign survives the trip through unsigned words.
MovieExportGetDataParams SampleRecord(Ptr data, SampleDescriptionHandle desc)
{
    MovieExportGetDataParams p{};
    p.recordSize = sizeof p;
    p.trackID = 3;
    p.sourceTimeScale = 600;
    p.requestedTime = -20;
    p.actualTime = 40;
    p.dataPtr = data;
    p.dataSize = 1234;
    p.desc = desc;
    p.descType = FourCC("2vuy");
    p.descSeed = 9;
    p.requestedSampleCount = 5;
    p.actualSampleCount = 6;
    p.durationPerSample = 7;
    p.sampleFlags = 0x10000;
    return p;
}

TEST(QT64ExportBridgesTest, RecordsAreWidenedWordForWordAndNarrowedBack)
{
    Handle desc = NewHandle(16);
    ASSERT_NE(desc, nullptr);
    // A pointer above 4 GiB has no 32-bit word: word 5 is 0, word 14 carries it.
    struct Case {
        const char* name;
        Ptr data;
        uint32_t word5;
    };
    // Without MAP_FIXED the address is only a hint, so the asserts after it make sure the mapping
    // really lies above 4 GiB.
    void* high = mmap(reinterpret_cast<void*>(uintptr_t(1) << 40), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    ASSERT_GT(uintptr_t(high), 0xFFFFFFFFu);
    const Case kCases[] = {
        {"low", reinterpret_cast<Ptr>(uintptr_t(0x12345678)), 0x12345678u},
        {"high", static_cast<Ptr>(high), 0},
        {"null", nullptr, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const MovieExportGetDataParams p = SampleRecord(c.data, reinterpret_cast<SampleDescriptionHandle>(desc));
        const Params64 w = QT64WidenGetDataParams(p);
        // Word 0 is the size of the 32-bit record, 14 words of 4 bytes = 56, and not the native
        // record's own size. -20 is held as 0xFFFFFFEC.
        const std::vector<uint32_t> expected = {
            56, 3, 600, uint32_t(-20), 40, c.word5, 1234, LowAddressWord(desc), FourCC("2vuy"), 9, 5, 6, 7, 0x10000};
        EXPECT_EQ(std::vector<uint32_t>(w.words, w.words + 14), expected);
        EXPECT_EQ(w.data, c.data);

        // Back: the record's own size stays and word 5 is never read; the pointer is word 14's.
        Params64 answer = w;
        // Moving each word by 100 shows that it is really copied back: track 3 becomes 103, and
        // 0xFFFFFFEC + 100 wraps to 80. Word 5 is changed too, yet the pointer below must come out
        // as 0xABC0.
        for (int i = 1; i < 14; ++i)
            answer.words[i] += 100;
        answer.words[Params64::kRecordSize] = 999;
        // The description has to name the handle again; its word plus 100 would be some other
        // address.
        answer.words[Params64::kDescription] = LowAddressWord(desc);
        answer.data = reinterpret_cast<void*>(uintptr_t(0xABC0));
        MovieExportGetDataParams back = p;
        QT64NarrowGetDataParams(answer, back);
        // The 999 put into word 0 must not reach the native record, which keeps the size it had.
        EXPECT_EQ(back.recordSize, SInt32(sizeof back));
        EXPECT_EQ(back.trackID, 103);
        EXPECT_EQ(back.sourceTimeScale, 700);
        EXPECT_EQ(back.requestedTime, 80);
        EXPECT_EQ(back.actualTime, 140);
        EXPECT_EQ(back.dataPtr, reinterpret_cast<Ptr>(uintptr_t(0xABC0)));
        EXPECT_EQ(back.dataSize, 1334);
        EXPECT_EQ(reinterpret_cast<Handle>(back.desc), desc);
        EXPECT_EQ(back.descType, FourCC("2vuy") + 100);
        EXPECT_EQ(back.descSeed, 109);
        EXPECT_EQ(back.requestedSampleCount, 105);
        EXPECT_EQ(back.actualSampleCount, 106);
        EXPECT_EQ(back.durationPerSample, 107);
        EXPECT_EQ(back.sampleFlags, 0x10000 + 100);
    }
    munmap(high, 4096);
    DisposeHandle(desc);
}

TEST(QT64ExportBridgesTest, TheRecordTravelsAsWordsAndAPointer)
{
    Params64 w;
    // Each of the four bytes of a word equals the word's index, up to 0x0D0D0D0D, so a misplaced
    // byte is easy to spot.
    for (int i = 0; i < 14; ++i)
        w.words[i] = 0x01010101u * uint32_t(i);
    MxElement c(FourCC("Rcal"), 0);
    MxWire<Params64>::Write(c, w);
    std::vector<uint8_t> expected;
    Put32(expected, FourCC("qEGD"));
    // An element's length leaves out its own header but includes the headers of its children: 8 +
    // 56 for the words and 8 + 1 for the pointer make 73. Nothing pads the one-byte null.
    Put32(expected, 8 + 56 + 8 + 1);   // the words' element and the one-byte null form
    Put32(expected, FourCC("qS6R"));
    Put32(expected, 56);
    for (int i = 0; i < 14; ++i)
        Put32(expected, 0x01010101u * uint32_t(i));
    Put32(expected, 0x44000000u + 33);   // the null pointer: type 33, one zero byte
    Put32(expected, 1);
    expected.push_back(0);
    MxElementReader r(c);
    const uint8_t* e = r.Next();
    ASSERT_NE(e, nullptr);
    // Next gives the address of the element's header, so the whole element is 8 bytes plus its
    // length.
    EXPECT_EQ(std::vector<uint8_t>(e, e + 8 + MxLengthOf(e)), expected);

    const Params64 read = MxWire<Params64>::Read(e);
    EXPECT_EQ(std::memcmp(read.words, w.words, 56), 0);
    EXPECT_EQ(read.data, nullptr);

    // Malformed forms are refused; a missing pointer or one of another tag is null.
    auto record = [&](uint32_t tag, uint32_t wordsTag, uint32_t wordsLength, const MxElement* pointer) {
        uint8_t bytes[64] = {};
        MxElement outer(tag, 0);
        outer.Append(MxElement(wordsTag, wordsLength, bytes));
        if (pointer)
            outer.Append(*pointer);
        return outer;
    };
    const MxElement other(FourCC("zzzz"), 4, "abcd");
    struct Case {
        const char* name;
        MxElement element;
        int32_t code;
    };
    // The words must be exactly 56 bytes under 'qS6R' inside 'qEGD'. Tags are compared with case,
    // so 'qS6r' and 'qEGd' are refused like any other tag.
    const Case kCases[] = {
        {"56 bytes, no pointer", record(FourCC("qEGD"), FourCC("qS6R"), 56, nullptr), 0},
        {"another pointer tag", record(FourCC("qEGD"), FourCC("qS6R"), 56, &other), 0},
        {"52 bytes", record(FourCC("qEGD"), FourCC("qS6R"), 52, nullptr), -10101002},
        {"60 bytes", record(FourCC("qEGD"), FourCC("qS6R"), 60, nullptr), -10101002},
        {"words under another tag", record(FourCC("qEGD"), FourCC("qS6r"), 56, nullptr), -10101002},
        {"another outer tag", record(FourCC("qEGd"), FourCC("qS6R"), 56, nullptr), -10101002},
        {"empty", MxElement(FourCC("qEGD"), 0), -10101002},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        // The inner check runs only where the read is accepted; a malformed record throws first
        // and CodeOf returns its code.
        EXPECT_EQ(CodeOf([&] { EXPECT_EQ(MxWire<Params64>::Read(k.element.Bytes()).data, nullptr); }), k.code);
    }
    EXPECT_EQ(CodeOf([] { (void)MxWire<Params64>::Read(nullptr); }), -10101002);
}

TEST(QT64ExportBridgesTest, ProxyReferencesNameLiveProxiesInThirtyTwoBits)
{
    // The empty spec binds the proxy to no object, which the calls further down rely on. The test
    // owns the proxy and deletes it near the end.
    const uint64_t id = QT64::NewMoviePropertyDataSourceObject(MxObjectSpec{}).id;
    ASSERT_NE(id, 0u);
    ASSERT_LE(id, 0xFFFFFFFFu);
    // The id is the proxy's address, which is why it can be turned back into a pointer, and it
    // must fit in 32 bits.
    auto* proxy = QT64FindLiveProxy<QT64MoviePropertyDataSourceObject>(reinterpret_cast<void*>(uintptr_t(id)));
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(QT64DataSourceFromRefcon(proxy), proxy);
    EXPECT_EQ(QT64FindLiveProxy<QT64MoviePropertyProgressObject>(proxy), nullptr);   // not of that class

    using Wire = MxWire<QT64MoviePropertyDataSourceObject*>;
    auto read = [](uint64_t v) { return Wire::Read(MxMakeTyped(14, &v, 8).Bytes()); };
    EXPECT_EQ(read(id), proxy);
    EXPECT_EQ(read(id | (uint64_t(0xFFFF) << 32)), proxy);   // the high word is ignored
    EXPECT_EQ(read(0), nullptr);
    EXPECT_EQ(read(uint64_t(0x7) << 32), nullptr);   // 0 in the low word
    // A nonzero reference that names no live proxy is an error, while 0 is a plain null.
    EXPECT_EQ(CodeOf([&] { (void)read(id + 16); }), -10101002);
    // The same id under type 18, the type of handle references, is refused: the type is checked as
    // well as the value.
    EXPECT_EQ(CodeOf([&] { (void)Wire::Read(MxMakeTyped(18, &id, 8).Bytes()); }), -10101002);

    MxElement c(FourCC("Rcal"), 0);
    Wire::Write(c, proxy);
    Wire::Write(c, nullptr);
    // A null proxy is written as a full type-14 element with eight zero bytes, not as the one-byte
    // type-33 null.
    std::vector<uint8_t> expected;
    for (uint64_t v : {id, uint64_t(0)}) {
        Put32(expected, 0x44000000u + 14);
        Put32(expected, 8);
        Put32(expected, uint32_t(v));
        Put32(expected, 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(c.Payload(), c.Payload() + c.Length()), expected);

    // An unbound proxy answers "unresolvable stub"; a bridge on it keeps that inside a scope.
    try {
        (void)proxy->GetTimeScale();
        ADD_FAILURE() << "an unbound proxy answered";
    } catch (const LException& e) {
        EXPECT_STREQ(e.what(), "unresolvable stub");
    }
    TimeRecord dura{};
    {
        CQT64CallbackScope scope;
        // Within a scope the bridge returns -128 instead of throwing, and the exception waits in
        // the scope until RethrowKept.
        EXPECT_EQ(QT64MovieExportGetPropertyProc(proxy, 1, FourCC("dura"), &dura), -128);
        EXPECT_TRUE(scope.HasKept());
        try {
            scope.RethrowKept();
            ADD_FAILURE() << "nothing kept";
        } catch (const LException& e) {
            EXPECT_STREQ(e.what(), "unresolvable stub");
        }
    }
    delete proxy;
    // The stale reference gets -50 as a status. No scope is open here, so an exception would have
    // left the call.
    EXPECT_EQ(QT64MovieExportGetPropertyProc(reinterpret_cast<void*>(uintptr_t(id)), 1, FourCC("dura"), &dura), -50);
}

TEST(QT64ExportBridgesTest, AScopeKeepsTheFirstExceptionAndCancelsTheRest)
{
    int calls = 0;
    // The return type is spelled out because the body has no return statement to deduce short
    // from.
    auto fails = [&]() -> short {
        ++calls;
        ThrowLException(-43);
    };
    auto succeeds = [&]() -> short {
        ++calls;
        return 5;
    };
    // Outside a scope the exception goes on to the caller (the exporter's guard).
    EXPECT_EQ(CodeOf([&] { (void)CQT64CallbackScope::Run(fails); }), -43);
    EXPECT_EQ(CQT64CallbackScope::Current(), nullptr);
    // The run outside a scope has already counted one call.
    calls = 0;
    {
        CQT64CallbackScope outer;
        EXPECT_EQ(CQT64CallbackScope::Current(), &outer);
        EXPECT_EQ(CQT64CallbackScope::Run(succeeds), 5);
        EXPECT_EQ(CQT64CallbackScope::Run(fails), -128);
        EXPECT_EQ(CQT64CallbackScope::Run(succeeds), -128);   // not called
        // Only the first success and the failure were run. Once an exception is kept, later
        // callbacks in that scope get -128 without being called.
        EXPECT_EQ(calls, 2);
        {
            // An export nested in a callback has its own scope.
            CQT64CallbackScope inner;
            // The outer scope already holds an exception, yet this callback runs, since only the
            // innermost scope decides.
            EXPECT_EQ(CQT64CallbackScope::Run(succeeds), 5);
            EXPECT_FALSE(inner.HasKept());
            // Exceptions that are not an LException are kept too, and come out again with their
            // own type.
            EXPECT_EQ(CQT64CallbackScope::Run([]() -> short { throw std::runtime_error("inner"); }), -128);
            EXPECT_THROW(inner.RethrowKept(), std::runtime_error);
            // Rethrowing hands the exception over, so the scope is empty afterwards.
            EXPECT_FALSE(inner.HasKept());
        }
        EXPECT_EQ(CQT64CallbackScope::Current(), &outer);
        // The outer scope's own exception came through the inner scope's life unchanged.
        EXPECT_EQ(CodeOf([&] { outer.RethrowKept(); }), -43);
    }
    EXPECT_EQ(CQT64CallbackScope::Current(), nullptr);
}

}   // namespace
