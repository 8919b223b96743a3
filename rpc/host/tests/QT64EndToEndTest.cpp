// The movie interface's handle, memory and CoreFoundation methods, called by the test parent in a real
// Kinoport child over the link.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CKinoportParent.h"

#include "sharedpool/CSharedRawPointer.h"
#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxMarshalPeer.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kNewFromData = "QT64::NewHandleFromData$st/QT64Handle/const MxAtomRef &";
const char* const kDispose = "QT64::DisposeHandle$st/void/QT64Handle";
const char* const kSetSize = "QT64::SetHandleSize$st/OSErr/QT64Handle/int";
const char* const kGetSize = "QT64::GetHandleSize$st/int/QT64Handle";
const char* const kGetState = "QT64::HGetState$st/OSErr/QT64Handle/char &";
const char* const kSetData = "QT64::SetHandleData$st/OSErr/QT64Handle/const MxAtomRef &";
const char* const kGetData = "QT64::GetHandleData$st/MxAtom/QT64Handle";
const char* const kGetDataTo = "QT64::GetHandleData$st/int/QT64Handle/void */int";
const char* const kRetain = "QT64::CFRetain$st/QT64CFArrayRef/QT64CFArrayRef";

// The keys of the handle, memory and CoreFoundation family.
const char* const kFamily[] = {
    "QT64::NewHandle$st/QT64Handle/int",
    "QT64::NewHandleClear$st/QT64Handle/int",
    kNewFromData,
    kDispose,
    "QT64::DerefHandle$st/char */QT64Handle",
    kSetSize,
    kGetSize,
    kGetState,
    "QT64::HSetState$st/OSErr/QT64Handle/char",
    "QT64::HLock$st/OSErr/QT64Handle",
    "QT64::HUnlock$st/OSErr/QT64Handle",
    kSetData,
    kGetData,
    kGetDataTo,
    kRetain,
    "QT64::CFRelease$st/void/QT64CFArrayRef",
};

// "code text" of the exception a call ends with, or "0".
template <class F> std::string Outcome(F call)
{
    try {
        call();
        return "0";
    } catch (const LException& e) {
        return std::to_string(e.GetCode()) + " " + e.what();
    }
}

MxElement Ref18(uint64_t value) { return MxMakeTyped(18, value); }
MxElement Int8(int32_t value) { return MxMakeTyped(8, value); }

std::string BytesOf(const MxElement& atom)
{
    return std::string(reinterpret_cast<const char*>(atom.Payload()), atom.Length());
}

// One child for the whole suite: started, linked and registered before the first test, released after
// the last, when it must end with status 0.
class KinoportChild {
public:
    explicit KinoportChild(const char* program)
    {
        if (!parent.Link(program, {}, CKinoportParent::DefaultLimitMs()))
            return;
        qt = std::make_unique<CHostQT64>(parent.GetChildModule());
    }
    ~KinoportChild()
    {
        if (!qt)
            return;
        qt.reset();
        EXPECT_EQ(Outcome([&] { parent.ReleaseFactory(); }), "0");
        EXPECT_TRUE(parent.WaitForExit(CKinoportParent::DefaultLimitMs()));
        EXPECT_EQ(parent.GetChild().DescribeStatus(), "exit status 0");
        parent.Close();
    }
    CKinoportParent parent;
    std::unique_ptr<CHostQT64> qt;
};

class QT64EndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite() { sChild = new KinoportChild(KINOPORT_TEST_PROGRAM); }
    static void TearDownTestSuite()
    {
        delete sChild;
        sChild = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(sChild->qt) << "Kinoport-test did not link"; }
    CHostQT64& QT() { return *sChild->qt; }
    MxModule* Child() { return sChild->parent.GetChildModule(); }
    static KinoportChild* sChild;
};
KinoportChild* QT64EndToEndTest::sChild = nullptr;

TEST_F(QT64EndToEndTest, HandlesAreMadeFilledAndSized)
{
    struct Case {
        const char* name;
        bool present;
        MxElement element;
        std::string bytes;
    };
    const Case kCases[] = {
        {"no element", false, MxElement(), ""},
        {"length 0", true, MxElement(FourCC("qRwd"), 0), ""},
        {"five bytes under another tag", true, MxElement(FourCC("zzzz"), 5, "hello"), "hello"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<MxElement> reply =
            QT().Raw(kNewFromData, c.present ? std::vector<MxElement>{c.element} : std::vector<MxElement>{});
        ASSERT_EQ(reply.size(), 1u);
        uint64_t h = 0;
        MxReadTypedValue(reply[0].Bytes(), 18, &h, 8);
        ASSERT_NE(h, 0u);
        EXPECT_LE(h, 0xFFFFFFFFu);   // zero-extended
        EXPECT_EQ(QT().GetHandleSize(h), int(c.bytes.size()));
        const MxElement data = QT().GetHandleData(h);
        EXPECT_EQ(data.Tag(), FourCC("qRwd"));
        EXPECT_EQ(BytesOf(data), c.bytes);
        QT().DisposeHandle(h);
    }

    // No data element: resized to 0.
    const uint64_t h = QT().NewHandleFromData(MxElement(FourCC("data"), 4, "abcd"));
    const std::vector<MxElement> emptied = QT().Raw(kSetData, {Ref18(h)});
    ASSERT_EQ(emptied.size(), 1u);
    EXPECT_EQ(QT().GetHandleSize(h), 0);

    // Locked, it cannot grow: -108 and its bytes untouched.
    EXPECT_EQ(QT().SetHandleData(h, MxElement(FourCC("data"), 4, "wxyz")), 0);
    EXPECT_EQ(QT().HLock(h), 0);
    char state = 0;
    EXPECT_EQ(QT().HGetState(h, state), 0);
    EXPECT_EQ(uint8_t(state), 0x80);
    const std::vector<MxElement> stateReply = QT().Raw(kGetState, {Ref18(h), MxMakeTyped(4, char(0))});
    ASSERT_EQ(stateReply.size(), 2u);
    EXPECT_EQ(stateReply[1].Tag(), MxTypedTag(4));
    EXPECT_EQ(Outcome([&] { (void)QT().Raw(kGetState, {Ref18(h)}); }), "-10101002 MxError");
    EXPECT_EQ(QT().SetHandleData(h, MxElement(FourCC("data"), 100000)), -108);
    EXPECT_EQ(QT().SetHandleSize(h, 1 << 20), -108);
    EXPECT_EQ(BytesOf(QT().GetHandleData(h)), "wxyz");
    EXPECT_EQ(QT().HUnlock(h), 0);
    EXPECT_EQ(QT().HSetState(h, char(0x80)), 0);
    EXPECT_EQ(QT().HGetState(h, state), 0);
    EXPECT_EQ(uint8_t(state), 0x80);
    EXPECT_EQ(QT().HSetState(h, 0), 0);

    // Disposed: one void element, then the stale handle answers size 0 and -109.
    const std::vector<MxElement> disposed = QT().Raw(kDispose, {Ref18(h)});
    ASSERT_EQ(disposed.size(), 1u);
    EXPECT_EQ(disposed[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(QT().GetHandleSize(h), 0);
    EXPECT_EQ(QT().HLock(h), -109);
}

TEST_F(QT64EndToEndTest, HandleDataComesBackWhole)
{
    EXPECT_EQ(QT().GetHandleData(0).Tag(), FourCC("qRwd"));
    EXPECT_EQ(QT().GetHandleData(0).Length(), 0u);
    const uint64_t empty = QT().NewHandle(0);
    EXPECT_EQ(QT().GetHandleData(empty).Length(), 0u);
    QT().DisposeHandle(empty);

    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + (i >> 11));
    const uint64_t big = QT().NewHandleFromData(MxElement(FourCC("blob"), uint32_t(bytes.size()), bytes.data()));
    ASSERT_NE(big, 0u);
    const MxElement back = QT().GetHandleData(big);
    ASSERT_EQ(back.Length(), bytes.size());
    EXPECT_EQ(std::memcmp(back.Payload(), bytes.data(), bytes.size()), 0);
    QT().DisposeHandle(big);
}

// The bulk path: the child writes straight into a chunk of the parent, never past what the pointer names.
TEST_F(QT64EndToEndTest, HandleDataGoesIntoAChunkOfTheParent)
{
    constexpr uint64_t kSize = 1 << 16;
    CHostSharedChunk chunk(kSize);
    ASSERT_TRUE(chunk.IsMapped());
    std::memset(chunk.Bytes(), 0xEE, kSize);
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(char('A' + i % 26));
    const uint64_t h = QT().NewHandleFromData(MxElement(FourCC("data"), 40, forty.data()));
    auto at = [&](uint64_t offset) { return MarshalRawPointer(chunk.Bytes() + offset); };
    auto untouched = [&](uint64_t from, uint64_t to) {
        for (uint64_t i = from; i < to; ++i)
            if (chunk.Bytes()[i] != 0xEE)
                return false;
        return true;
    };
    ASSERT_EQ(at(1000).Tag(), kSharedRawPointerTag);

    EXPECT_EQ(QT().GetHandleData(h, at(1000), 100), 40);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.Bytes()) + 1000, 40), forty);
    EXPECT_TRUE(untouched(1040, 1200));
    EXPECT_EQ(QT().GetHandleData(h, at(2000), 10), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.Bytes()) + 2000, 10), forty.substr(0, 10));
    EXPECT_TRUE(untouched(2010, 2100));
    EXPECT_EQ(QT().GetHandleData(h, MarshalRawPointer(nullptr), 100), 40);
    EXPECT_EQ(QT().GetHandleData(0, at(3000), 100), 0);
    EXPECT_EQ(QT().GetHandleData(h, at(3000), -1), 0);
    EXPECT_TRUE(untouched(2100, kSize));
    // 40 bytes from 20 before the end would run past the chunk: refused, nothing written.
    EXPECT_EQ(Outcome([&] { (void)QT().GetHandleData(h, at(kSize - 20), 40); }), "-10101002 MxError");
    EXPECT_TRUE(untouched(2100, kSize));
    EXPECT_EQ(QT().GetHandleData(h, at(kSize - 20), 20), 20);
    QT().DisposeHandle(h);
}

// Requests the typed stubs never build: a missing argument, one too many, the wrong element type and a
// reference with a high word.
TEST_F(QT64EndToEndTest, MalformedRequestsAreRefusedBeforeTheMethodRuns)
{
    const uint64_t h = QT().NewHandle(8);
    EXPECT_EQ(Outcome([&] { (void)QT().Raw(kSetSize, {Ref18(h)}); }), "-10101002 MxError");
    EXPECT_EQ(QT().GetHandleSize(h), 8);
    const std::vector<MxElement> extra = QT().Raw(kSetSize, {Ref18(h), Int8(3), Int8(77)});
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(QT().GetHandleSize(h), 3);
    EXPECT_EQ(Outcome([&] { (void)QT().Raw(kGetSize, {MxMakeTyped(14, h)}); }), "-10101002 MxError");
    EXPECT_EQ(QT().GetHandleSize(h | (uint64_t(0x12345678) << 32)), 3);
    QT().DisposeHandle(h);
}

TEST_F(QT64EndToEndTest, ArraysAreRetainedAndReleasedByReference)
{
    MxStub<CHostQT64Ref(int)> newArray(kMxStatic, "KinoportTest::NewNumberArray", {"QT64CFArrayRef", "int"});
    MxStub<int(CHostQT64Ref)> retainCount(kMxStatic, "KinoportTest::RetainCount", {"int", "QT64CFArrayRef"});
    newArray.SetModule(Child());
    retainCount.SetModule(Child());
    const uint64_t array = newArray(3).value;
    ASSERT_NE(array, 0u);
    EXPECT_EQ(retainCount({array}), 1);
    EXPECT_EQ(QT().CFRetain(array), array);
    EXPECT_EQ(retainCount({array}), 2);
    QT().CFRelease(array);
    EXPECT_EQ(retainCount({array}), 1);
    EXPECT_EQ(QT().CFRetain(0), 0u);
    QT().CFRelease(0);
    EXPECT_EQ(retainCount({array}), 1);
    const uint64_t handle = QT().NewHandle(4);
    for (const uint64_t bogus : {handle, uint64_t(0x1000), array + 8}) {
        SCOPED_TRACE(bogus);
        EXPECT_EQ(Outcome([&] { (void)QT().CFRetain(bogus); }), "-10101002 MxError");
        EXPECT_EQ(Outcome([&] { QT().CFRelease(bogus); }), "-10101002 MxError");
    }
    EXPECT_EQ(retainCount({array}), 1);
    QT().DisposeHandle(handle);
    QT().CFRelease(array);
    EXPECT_EQ(Outcome([&] { (void)retainCount({array}); }), "-10101002 MxError");   // gone
}

// A dereferenced handle is lent to the parent: the parent maps the child's memory and reads and writes
// the handle's own bytes; after the handle moves, a new dereference names the new place.
TEST_F(QT64EndToEndTest, DereferencedHandlesAreMappedByTheParent)
{
    MxStub<CHostQT64Ref()> newEmptyHandle(kMxStatic, "KinoportTest::NewEmptyHandle", {"QT64Handle"});
    newEmptyHandle.SetModule(Child());
    const uint64_t empty = newEmptyHandle().value;
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(QT().DerefHandle(empty).Tag(), MxTypedTag(33));
    EXPECT_EQ(QT().DerefHandle(0).Tag(), MxTypedTag(33));
    QT().DisposeHandle(empty);
    EXPECT_EQ(QT().DerefHandle(empty).Tag(), MxTypedTag(33));   // disposed: never dereferenced

    std::vector<uint8_t> bytes(65536);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 5 + (i >> 9));
    const uint64_t h = QT().NewHandleFromData(MxElement(FourCC("data"), uint32_t(bytes.size()), bytes.data()));
    const MxElement lent = QT().DerefHandle(h);
    ASSERT_EQ(lent.Tag(), kSharedRegionRefTag);
    auto* at = static_cast<uint8_t*>(UnmarshalRawPointer(lent.Bytes()));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(std::memcmp(at, bytes.data(), bytes.size()), 0);
    at[100] = 0xC7;   // written here, read there
    bytes[100] = 0xC7;
    const MxElement data = QT().GetHandleData(h);
    ASSERT_EQ(data.Length(), bytes.size());
    EXPECT_EQ(std::memcmp(data.Payload(), bytes.data(), bytes.size()), 0);

    EXPECT_EQ(QT().SetHandleSize(h, 1 << 20), 0);
    const MxElement moved = QT().DerefHandle(h);
    ASSERT_EQ(moved.Tag(), kSharedRegionRefTag);
    EXPECT_NE(BytesOf(moved), BytesOf(lent));
    auto* now = static_cast<uint8_t*>(UnmarshalRawPointer(moved.Bytes()));
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::memcmp(now, bytes.data(), bytes.size()), 0);
    QT().DisposeHandle(h);
}

// The production program: every key of the family is found, the two overloads are two methods, and an
// unknown key is refused.
TEST(QT64ProductionEndToEndTest, KeysResolveInTheProductionProgram)
{
    KinoportChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.qt) << "Kinoport did not link";
    std::set<uint64_t> ids;
    for (const char* key : kFamily) {
        SCOPED_TRACE(key);
        uint64_t typed = 0, message = 0;
        EXPECT_EQ(child.qt->Lookup(key, &typed, &message), 0);
        EXPECT_NE(typed, 0u);
        EXPECT_NE(message, 0u);
        EXPECT_TRUE(ids.insert(message).second);
    }
    uint64_t typed = 0, message = 0;
    EXPECT_EQ(child.qt->Lookup("QT64::NoSuchMethod$st/int", &typed, &message), -10101010);

    // Each of the two GetHandleData ids runs its own form: the bytes, or the count.
    const uint64_t h = child.qt->NewHandleFromData(MxElement(FourCC("data"), 6, "abcdef"));
    EXPECT_EQ(BytesOf(child.qt->GetHandleData(h)), "abcdef");
    EXPECT_EQ(child.qt->GetHandleData(h, MarshalRawPointer(nullptr), 4), 4);
    const std::vector<MxElement> whole = child.qt->Raw(kGetData, {Ref18(h)});
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].Tag(), FourCC("qRwd"));
    const std::vector<MxElement> counted = child.qt->Raw(kGetDataTo, {Ref18(h), MarshalRawPointer(nullptr), Int8(100)});
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].Tag(), MxTypedTag(8));
    child.qt->DisposeHandle(h);
}

}   // namespace
