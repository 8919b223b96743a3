// The movie interface's handle, memory and CoreFoundation methods, called by the test parent in a real
// Kinoport child over the link.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CKinoportParent.h"

#include "sharedpool/CSharedRawPointer.h"
#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxMarshalPeer.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Drives a child's handle, CoreFoundation, component, atom container and movie methods through
// CHostQT64. Typed calls check results, while Raw sends hand-built elements under a method key, to
// see the exact reply or to send what the typed calls cannot. The child's objects are known here
// by numeric references, and since a suite shares one child, tests release what they make and also
// use stale references to see them refused. The production tests start children of their own and
// check that the keys resolve there. A malformed request throws, seen as an MxError text from
// Outcome; a method that ran and failed answers a status.
const char* const kNewFromData = "QT64::NewHandleFromData$st/QT64Handle/const MxAtomRef &";
// A key is the method name, then "$st", then the return type followed by the argument types,
// separated by slashes. This one returns void and takes a single QT64Handle.
const char* const kDispose = "QT64::DisposeHandle$st/void/QT64Handle";
const char* const kSetSize = "QT64::SetHandleSize$st/OSErr/QT64Handle/int";
const char* const kGetSize = "QT64::GetHandleSize$st/int/QT64Handle";
const char* const kGetState = "QT64::HGetState$st/OSErr/QT64Handle/char &";
const char* const kSetData = "QT64::SetHandleData$st/OSErr/QT64Handle/const MxAtomRef &";
const char* const kGetData = "QT64::GetHandleData$st/MxAtom/QT64Handle";
// Same method name as the key above but another signature. Since the signature is part of the key,
// the two overloads resolve to separate methods.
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

// The number in these helpers' names is the element type, not a size: Ref18 carries a 64-bit
// reference under type 18, and Int8 a 32-bit value under type 8.
MxElement Ref18(uint64_t value) { return MxMakeTyped(18, value); }
MxElement Int8(int32_t value) { return MxMakeTyped(8, value); }

// Built from the element's length, so zero bytes in the payload are kept and compared too.
std::string BytesOf(const MxElement& atom)
{
    return std::string(reinterpret_cast<const char*>(atom.Payload()), atom.Length());
}

// One child for the whole suite: started, linked and registered before the first test, released after
// the last, when it must end with status 0.
class QT64EndToEndTest : public TSharedChildTest<QT64EndToEndTest, CQTChild> {
protected:
    // This is the test program, not the production one: it also serves the KinoportTest methods
    // that some tests below call.
    static void SetUpTestSuite() { sChild = new CQTChild(KINOPORT_TEST_PROGRAM); }
    void SetUp() override { ASSERT_TRUE(sChild->qt) << "Kinoport-test did not link"; }
    CHostQT64& QT() { return *sChild->qt; }
    // Stubs that a test declares itself must be given this module before their first call.
    MxModule* Child() { return sChild->parent.GetChildModule(); }
};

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
        // An empty argument list leaves the data element out altogether, which is a different
        // request from an element of length 0. Both give a handle of size 0.
        const std::vector<MxElement> reply =
            QT().Raw(kNewFromData, c.present ? std::vector<MxElement>{c.element} : std::vector<MxElement>{});
        ASSERT_EQ(reply.size(), 1u);
        uint64_t h = 0;
        MxReadTypedValue(reply[0].Bytes(), 18, &h, 8);
        ASSERT_NE(h, 0u);
        EXPECT_LE(h, 0xFFFFFFFFu);   // zero-extended
        EXPECT_EQ(QT().GetHandleSize(h), int(c.bytes.size()));
        const MxElement data = QT().GetHandleData(h);
        // The data comes back under 'qRwd' whatever tag it was sent with; the tag 'zzzz' of the
        // third case is not kept.
        EXPECT_EQ(data.Tag(), FourCC("qRwd"));
        EXPECT_EQ(BytesOf(data), c.bytes);
        QT().DisposeHandle(h);
    }

    // No data element: resized to 0.
    const uint64_t h = QT().NewHandleFromData(MxElement(FourCC("data"), 4, "abcd"));
    // The data argument is missing, yet the call is accepted and empties the handle, as in the
    // first case above.
    const std::vector<MxElement> emptied = QT().Raw(kSetData, {Ref18(h)});
    ASSERT_EQ(emptied.size(), 1u);
    EXPECT_EQ(QT().GetHandleSize(h), 0);

    // Locked, it cannot grow: -108 and its bytes untouched.
    EXPECT_EQ(QT().SetHandleData(h, MxElement(FourCC("data"), 4, "wxyz")), 0);
    // The four bytes are stored before the lock, since their survival is what the refused calls
    // below are checked against.
    EXPECT_EQ(QT().HLock(h), 0);
    char state = 0;
    EXPECT_EQ(QT().HGetState(h, state), 0);
    // 0x80 is the lock bit of the Memory Manager's handle state. The cast matters because a signed
    // char would hold -128.
    EXPECT_EQ(uint8_t(state), 0x80);
    // The char reference travels both ways: the request must carry a value, and the reply has the
    // status first and the state second. The next request omits it and is refused.
    const std::vector<MxElement> stateReply = QT().Raw(kGetState, {Ref18(h), MxMakeTyped(4, char(0))});
    ASSERT_EQ(stateReply.size(), 2u);
    EXPECT_EQ(stateReply[1].Tag(), MxTypedTag(4));
    EXPECT_EQ(Outcome([&] { (void)QT().Raw(kGetState, {Ref18(h)}); }), "-10101002 MxError");
    EXPECT_EQ(QT().SetHandleData(h, MxElement(FourCC("data"), 100000)), -108);
    EXPECT_EQ(QT().SetHandleSize(h, 1 << 20), -108);
    EXPECT_EQ(BytesOf(QT().GetHandleData(h)), "wxyz");
    EXPECT_EQ(QT().HUnlock(h), 0);
    // Setting the state locks the handle just as HLock does; setting it to 0 below unlocks it
    // again.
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
    // A null handle gives an empty 'qRwd' element, the same answer as a real handle of size 0 just
    // below.
    EXPECT_EQ(QT().GetHandleData(0).Tag(), FourCC("qRwd"));
    EXPECT_EQ(QT().GetHandleData(0).Length(), 0u);
    const uint64_t empty = QT().NewHandle(0);
    EXPECT_EQ(QT().GetHandleData(empty).Length(), 0u);
    QT().DisposeHandle(empty);

    std::vector<uint8_t> bytes(1 << 20);
    // i * 7 alone repeats every 256 bytes. Adding i >> 11 changes the pattern every 2048 bytes, so
    // a block that lands 2048 bytes off does not match.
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
    // The test data is made of the letters A to Z, so a byte that still reads 0xEE was not
    // written.
    std::memset(chunk.Bytes(), 0xEE, kSize);
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(char('A' + i % 26));
    const uint64_t h = QT().NewHandleFromData(MxElement(FourCC("data"), 40, forty.data()));
    auto at = [&](uint64_t offset) { return MarshalRawPointer(chunk.Bytes() + offset); };
    // Checks the half-open range from 'from' up to but not including 'to'.
    auto untouched = [&](uint64_t from, uint64_t to) {
        for (uint64_t i = from; i < to; ++i)
            if (chunk.Bytes()[i] != 0xEE)
                return false;
        return true;
    };
    ASSERT_EQ(at(1000).Tag(), kSharedRawPointerTag);

    // The capacity of 100 exceeds the 40 bytes held, so 40 are copied and 40 is returned. The
    // check up to 1200 covers the unused capacity and the 100 bytes after it.
    EXPECT_EQ(QT().GetHandleData(h, at(1000), 100), 40);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.Bytes()) + 1000, 40), forty);
    EXPECT_TRUE(untouched(1040, 1200));
    // With a capacity of 10 the copy is cut to the first 10 bytes, and the return value is the
    // number copied, not the size of the handle.
    EXPECT_EQ(QT().GetHandleData(h, at(2000), 10), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.Bytes()) + 2000, 10), forty.substr(0, 10));
    EXPECT_TRUE(untouched(2010, 2100));
    // A null pointer asks only for the count: the smaller of the 40 bytes and the capacity 100,
    // with nothing written.
    EXPECT_EQ(QT().GetHandleData(h, MarshalRawPointer(nullptr), 100), 40);
    EXPECT_EQ(QT().GetHandleData(0, at(3000), 100), 0);
    EXPECT_EQ(QT().GetHandleData(h, at(3000), -1), 0);
    EXPECT_TRUE(untouched(2100, kSize));
    // 40 bytes from 20 before the end would run past the chunk: refused, nothing written.
    EXPECT_EQ(Outcome([&] { (void)QT().GetHandleData(h, at(kSize - 20), 40); }), "-10101002 MxError");
    EXPECT_TRUE(untouched(2100, kSize));
    // Exactly 20 bytes fit before the end, so this call passes where 40 was refused. It has to
    // follow the untouched check, because it writes inside that range.
    EXPECT_EQ(QT().GetHandleData(h, at(kSize - 20), 20), 20);
    QT().DisposeHandle(h);
}

// Requests the typed stubs never build: a missing argument, one too many, the wrong element type and a
// reference with a high word.
TEST_F(QT64EndToEndTest, MalformedRequestsAreRefusedBeforeTheMethodRuns)
{
    const uint64_t h = QT().NewHandle(8);
    // The size argument is missing. The request is refused before the method runs, so the size is
    // still 8 afterwards.
    EXPECT_EQ(Outcome([&] { (void)QT().Raw(kSetSize, {Ref18(h)}); }), "-10101002 MxError");
    EXPECT_EQ(QT().GetHandleSize(h), 8);
    // A surplus argument is ignored rather than refused: the handle takes the size 3, and the 77
    // has no effect.
    const std::vector<MxElement> extra = QT().Raw(kSetSize, {Ref18(h), Int8(3), Int8(77)});
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(QT().GetHandleSize(h), 3);
    // The right value under the wrong element type is refused; a handle argument has to be of type
    // 18.
    EXPECT_EQ(Outcome([&] { (void)QT().Raw(kGetSize, {MxMakeTyped(14, h)}); }), "-10101002 MxError");
    // Only the low 32 bits name the handle, so a request with bits set above them still finds it
    // and reads the size 3.
    EXPECT_EQ(QT().GetHandleSize(h | (uint64_t(0x12345678) << 32)), 3);
    QT().DisposeHandle(h);
}

TEST_F(QT64EndToEndTest, ArraysAreRetainedAndReleasedByReference)
{
    // These two methods belong to the test program and have no typed call in CHostQT64, so the
    // stubs are declared here. The first name in the list is the return type, the rest are the
    // arguments.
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
    // A null reference is accepted by both calls and changes no count, unlike the bogus references
    // below.
    EXPECT_EQ(QT().CFRetain(0), 0u);
    QT().CFRelease(0);
    EXPECT_EQ(retainCount({array}), 1);
    const uint64_t handle = QT().NewHandle(4);
    // Three numbers that are not arrays: a live handle of another kind, a small number, and the
    // array's own reference plus 8. Each must be refused by both calls, and the array's count must
    // stay at 1.
    for (const uint64_t bogus : {handle, uint64_t(0x1000), array + 8}) {
        SCOPED_TRACE(bogus);
        EXPECT_EQ(Outcome([&] { (void)QT().CFRetain(bogus); }), "-10101002 MxError");
        EXPECT_EQ(Outcome([&] { QT().CFRelease(bogus); }), "-10101002 MxError");
    }
    EXPECT_EQ(retainCount({array}), 1);
    QT().DisposeHandle(handle);
    // The count is 1 here, so this release destroys the array, and the same reference is refused
    // from then on.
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
    // An empty, a null and a disposed handle all answer with type 33 instead of a region
    // reference, so the tag has to be checked before the element is used as an address.
    EXPECT_EQ(QT().DerefHandle(empty).Tag(), MxTypedTag(33));
    EXPECT_EQ(QT().DerefHandle(0).Tag(), MxTypedTag(33));
    QT().DisposeHandle(empty);
    EXPECT_EQ(QT().DerefHandle(empty).Tag(), MxTypedTag(33));   // disposed: never dereferenced

    std::vector<uint8_t> bytes(65536);
    // i * 5 repeats every 256 bytes, and i >> 9 shifts the pattern every 512 bytes, so a mapping
    // that starts 512 bytes off does not match.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 5 + (i >> 9));
    const uint64_t h = QT().NewHandleFromData(MxElement(FourCC("data"), uint32_t(bytes.size()), bytes.data()));
    const MxElement lent = QT().DerefHandle(h);
    ASSERT_EQ(lent.Tag(), kSharedRegionRefTag);
    // Turns the child's region reference into an address in this process. The bytes behind it are
    // the handle's own, not a copy.
    auto* at = static_cast<uint8_t*>(UnmarshalRawPointer(lent.Bytes()));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(std::memcmp(at, bytes.data(), bytes.size()), 0);
    at[100] = 0xC7;   // written here, read there
    // The expected bytes get the same change, so the comparison passes only if the write through
    // the mapping reached the child.
    bytes[100] = 0xC7;
    const MxElement data = QT().GetHandleData(h);
    ASSERT_EQ(data.Length(), bytes.size());
    EXPECT_EQ(std::memcmp(data.Payload(), bytes.data(), bytes.size()), 0);

    // Growing from 64 KB to 1 MB moves the block. From here on 'lent' and 'at' name the old place,
    // and the test reads through a new reference.
    EXPECT_EQ(QT().SetHandleSize(h, 1 << 20), 0);
    const MxElement moved = QT().DerefHandle(h);
    ASSERT_EQ(moved.Tag(), kSharedRegionRefTag);
    EXPECT_NE(BytesOf(moved), BytesOf(lent));
    auto* now = static_cast<uint8_t*>(UnmarshalRawPointer(moved.Bytes()));
    ASSERT_NE(now, nullptr);
    // The first 65536 bytes, including the one written through the mapping, moved along with the
    // handle.
    EXPECT_EQ(std::memcmp(now, bytes.data(), bytes.size()), 0);
    QT().DisposeHandle(h);
}

// The production program: every key of the family is found, the two overloads are two methods, and an
// unknown key is refused.
TEST(QT64ProductionEndToEndTest, KeysResolveInTheProductionProgram)
{
    // A child of its own, running the production program rather than the suite's shared test
    // program.
    CQTChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.qt) << "Kinoport did not link";
    // A failed insert below means that two keys resolved to the same method, as the overloads
    // would if their signatures were ignored.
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
    // An unknown key is reported in the return value, not by an exception.
    EXPECT_EQ(child.qt->Lookup("QT64::NoSuchMethod$st/int", &typed, &message), -10101010);

    // Each of the two GetHandleData ids runs its own form: the bytes, or the count.
    const uint64_t h = child.qt->NewHandleFromData(MxElement(FourCC("data"), 6, "abcdef"));
    EXPECT_EQ(BytesOf(child.qt->GetHandleData(h)), "abcdef");
    // The null pointer form answers a count: the smaller of 6 bytes held and a capacity of 4.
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

// ---- Components, properties, atom containers and movies ----

namespace {

// The class and the two property IDs that the test component answers: a 4-byte property that can
// be set, and a 40-byte one that can only be read.
constexpr uint32_t kPropertyClass = FourCC("kino");
constexpr uint32_t kReadWrite4 = FourCC("rw04");
constexpr uint32_t kReadOnly40 = FourCC("ro40");
constexpr int32_t kShortBuffer = -2184;
constexpr int32_t kNotSupported = -2195;
// As a signed 32-bit result this is -2147450879. A method that returns a 16-bit OSErr passes on
// only the low half, 0x8001, which reads as -32767.
constexpr int32_t kBadInstance = int32_t(0x80008001);

const char* const kFindNext = "QT64::FindNextComponent$st/QT64Component/QT64Component/QT64ComponentDescription &";
const char* const kInfo =
    "QT64::GetComponentInfo$st/OSErr/QT64Component/QT64ComponentDescription &/QT64Handle/QT64Handle/QT64Handle";
const char* const kCanDo = "QT64::CallComponentCanDo$st/QT64ComponentResult/QT64ComponentInstance/short";
const char* const kClose = "QT64::CloseComponent$st/OSErr/QT64ComponentInstance";
// A non-const reference in a signature is sent with the request and comes back after the result.
// With three of them, this reply has four elements.
const char* const kPropInfo = "QT64::QTGetComponentPropertyInfo$st/QT64ComponentResult/QT64ComponentInstance/"
                              "QT64ComponentPropertyClass/QT64ComponentPropertyID/QT64ComponentValueType &/unsigned "
                              "&/unsigned &";
const char* const kGetProp = "QT64::QTGetComponentProperty$st/QT64ComponentResult/QT64ComponentInstance/"
                             "QT64ComponentPropertyClass/QT64ComponentPropertyID/unsigned/MxAtom &";
// The const reference is input only, so the reply holds just the result.
const char* const kSetProp = "QT64::QTSetComponentProperty$st/QT64ComponentResult/QT64ComponentInstance/"
                             "QT64ComponentPropertyClass/QT64ComponentPropertyID/const MxAtomRef &";
const char* const kNewContainer = "QT64::QTNewAtomContainer$st/OSErr/QT64AtomContainer &";
const char* const kDisposeContainer = "QT64::QTDisposeAtomContainer$st/OSErr/QT64AtomContainer";
const char* const kInsertChild = "QT64::QTInsertChild$st/OSErr/QT64AtomContainer/QT64Atom/QT64AtomType/QT64AtomID/"
                                 "short/const MxAtomRef &/QT64Atom &";
const char* const kCopyToAtom = "QT64::QTCopyAtomDataToMxAtom$st/OSErr/QT64AtomContainer/QT64Atom/bool/int/MxAtom &";
const char* const kMovieBox = "QT64::GetMovieBox$st/void/QT64Movie/QT64Rect &";
const char* const kSetGWorld = "QT64::SetMovieGWorld$st/void/QT64Movie/QT64GWorldPtr";
const char* const kDisposeGWorld = "QT64::DisposeGWorld$st/void/QT64GWorldPtr";
const char* const kGetActive = "QT64::GetMovieActive$st/bool/QT64Movie";

MxElement Typed7(uint32_t value) { return MxMakeTyped(7, value); }
MxElement Typed6(int16_t value) { return MxMakeTyped(6, value); }
// Sends the record's bytes as they lie in memory: five 4-byte fields, the 20 bytes that the child
// insists on.
MxElement Description(const CHostQT64Description& d) { return MxElement(FourCC("qCDe"), sizeof d, &d); }

// Reads an integer element of 1 to 8 bytes as a signed number. The payload is copied into the low
// bytes, so this relies on a little-endian host. Callers cast the result when the element is
// unsigned.
int64_t ValueOf(const MxElement& typed)
{
    int64_t v = 0;
    std::memcpy(&v, typed.Payload(), std::min<size_t>(typed.Length(), sizeof v));
    // Sign-extend from the element's own width.
    const int bits = int(typed.Length()) * 8;
    // Two bytes 0xFFFF first read as 65535; bit 15 is set, so the bits above are filled and the
    // result is -1. An 8-byte value is left alone, since a shift by 64 is undefined.
    if (bits < 64 && (v >> (bits - 1)) & 1)
        v |= ~int64_t(0) << bits;
    return v;
}

// Requires the length byte to match the payload exactly, so "kino" must come as 5 bytes starting
// with 4. Otherwise the returned text states the size, and the caller's comparison fails with it
// in the message.
std::string PascalOf(const MxElement& bytes)
{
    if (bytes.Length() == 0 || bytes.Payload()[0] + 1u != bytes.Length())
        return "(not a Pascal string: " + std::to_string(bytes.Length()) + " bytes)";
    return std::string(reinterpret_cast<const char*>(bytes.Payload()) + 1, bytes.Length() - 1);
}

}   // namespace

// gtest runs the inherited suite set-up again for this class, so these tests get a fresh child of
// their own, shared among them.
class QT64ObjectsEndToEndTest : public QT64EndToEndTest {
protected:
    void SetUp() override
    {
        QT64EndToEndTest::SetUp();
        // Runs before each test while the child lives on, so registering again in the same child
        // must also answer 0.
        ASSERT_EQ(QT().RegisterTestComponents(), 0);
    }
    // The caller owns the instance and has to close it with CloseComponent.
    uint64_t OpenProperties()
    {
        const uint64_t ci = QT().OpenDefaultComponent(FourCC("kPrp"), FourCC("test"));
        EXPECT_NE(ci, 0u);
        return ci;
    }
};

TEST_F(QT64ObjectsEndToEndTest, ExportersAreWalkedWithTheirDescriptions)
{
    // Zero fields match anything in a component search, so this finds every component of type
    // 'spit'.
    const CHostQT64Description looking{FourCC("spit"), 0, 0, 0, 0};
    std::vector<CHostQT64Description> found;
    uint64_t c = 0;
    // Each search starts after the component found by the previous one, and 0 begins the walk. The
    // limit stops a walk that would go round in circles; the check after the loop shows that it
    // ended with a 0.
    for (int i = 0; i < 1000; ++i) {
        const std::vector<MxElement> reply = QT().Raw(kFindNext, {Ref18(c), Description(looking)});
        ASSERT_EQ(reply.size(), 2u);
        ASSERT_EQ(reply[0].Tag(), MxTypedTag(18));
        ASSERT_EQ(reply[1].Tag(), FourCC("qCDe"));
        ASSERT_EQ(reply[1].Length(), 20u);
        EXPECT_EQ(std::memcmp(reply[1].Payload(), &looking, 20), 0);   // a search leaves it as it was
        MxReadTypedValue(reply[0].Bytes(), 18, &c, 8);
        if (c == 0)
            break;
        // With three null handles only the description is filled in.
        CHostQT64Description d;
        ASSERT_EQ(QT().GetComponentInfo(c, d, 0, 0, 0), 0);
        EXPECT_EQ(d.type, FourCC("spit"));
        found.push_back(d);
    }
    EXPECT_EQ(c, 0u);
    ASSERT_FALSE(found.empty());
    bool movieExporter = false;
    for (const CHostQT64Description& d : found)
        movieExporter |= d.subtype == FourCC("MooV") && d.manufacturer == FourCC("appl");
    EXPECT_TRUE(movieExporter);
    // Only ever 20 bytes: the colour record shares the tag.
    for (const uint32_t length : {10u, 16u, 21u}) {
        SCOPED_TRACE(length);
        const MxElement wrong(FourCC("qCDe"), length);
        EXPECT_EQ(Outcome([&] { (void)QT().Raw(kFindNext, {Ref18(0), wrong}); }), "-10101002 MxError");
        // The other method that takes a description checks its length as well.
        EXPECT_EQ(Outcome([&] {
                      (void)QT().Raw(kInfo, {Ref18(0), wrong, Ref18(0), Ref18(0), Ref18(0)});
                  }),
                  "-10101002 MxError");
    }
}

TEST_F(QT64ObjectsEndToEndTest, ComponentsAreDescribedOpenedAskedAndClosed)
{
    CHostQT64Description wanted{FourCC("kPrp"), FourCC("test"), FourCC("kino"), 0, 0};
    const uint64_t c = QT().FindNextComponent(0, wanted);
    ASSERT_NE(c, 0u);
    // The info handle starts with 5 bytes on purpose: its text must replace them and set the size,
    // since PascalOf accepts no bytes left over.
    const uint64_t name = QT().NewHandle(0), info = QT().NewHandle(5), icon = QT().NewHandle(0);
    // Filled with values that match no expected field, so a field that was not written would show.
    CHostQT64Description d{1, 2, 3, 4, 5};
    EXPECT_EQ(QT().GetComponentInfo(c, d, name, info, icon), 0);
    EXPECT_EQ(d.type, FourCC("kPrp"));
    EXPECT_EQ(d.subtype, FourCC("test"));
    EXPECT_EQ(d.manufacturer, FourCC("kino"));
    EXPECT_EQ(PascalOf(QT().GetHandleData(name)), "Kinoport property test");
    EXPECT_EQ(PascalOf(QT().GetHandleData(info)), "Answers a 4-byte and a 40-byte property");
    EXPECT_EQ(QT().GetHandleSize(icon), 0);
    for (const uint64_t h : {name, info, icon})
        QT().DisposeHandle(h);

    // Three null handles: the status and the description, nothing else.
    const std::vector<MxElement> bare = QT().Raw(kInfo, {Ref18(c), Description({}), Ref18(0), Ref18(0), Ref18(0)});
    // The two elements are the status and the description; the null handles add nothing to the
    // reply.
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare[0].Tag(), MxTypedTag(6));
    EXPECT_EQ(ValueOf(bare[0]), 0);
    ASSERT_EQ(bare[1].Tag(), FourCC("qCDe"));
    ASSERT_EQ(bare[1].Length(), 20u);
    // The request carried an all-zero description, so equality with the earlier one shows that all
    // 20 bytes were written.
    EXPECT_EQ(std::memcmp(bare[1].Payload(), &d, 20), 0);

    // No component has this subtype, so the result is a null instance, not an exception.
    EXPECT_EQ(QT().OpenDefaultComponent(FourCC("kPrp"), FourCC("none")), 0u);
    EXPECT_EQ(QT().OpenComponent(0x10), 0u);   // not a component

    // This test component remembers the last selector it was asked about, which shows what value
    // really arrived.
    const uint64_t recorder = QT().OpenDefaultComponent(FourCC("kCnD"), FourCC("test"));
    ASSERT_NE(recorder, 0u);
    struct Case {
        uint16_t wire;
        int widened;
    };
    // The selector is a signed 16-bit value on the link and must be widened with its sign: 0xFFFF
    // has to reach the component as -1, not 65535.
    for (const Case k : {Case{0xFFFF, -1}, Case{0x8000, -32768}, Case{0x0005, 5}}) {
        SCOPED_TRACE(k.widened);
        const std::vector<MxElement> reply = QT().Raw(kCanDo, {Ref18(recorder), MxMakeTyped(6, k.wire)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0].Tag(), MxTypedTag(8));
        EXPECT_EQ(ValueOf(reply[0]), 1);
        EXPECT_EQ(QT().LastCanDoSelector(), k.widened);
    }
    // The same selector under type 8 is refused; the method takes only the short type.
    EXPECT_EQ(Outcome([&] { (void)QT().Raw(kCanDo, {Ref18(recorder), Int8(5)}); }), "-10101002 MxError");

    const std::vector<MxElement> closed = QT().Raw(kClose, {Ref18(recorder)});
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].Tag(), MxTypedTag(6));
    EXPECT_EQ(closed[0].Length(), 2u);
    EXPECT_EQ(ValueOf(closed[0]), 0);
    // The instance is dead: the Component Manager's error, nothing reaches the component.
    EXPECT_EQ(QT().CallComponentCanDo(recorder, 7), kBadInstance);
    // Still 5, from the last accepted case: the 7 sent to the closed instance did not arrive.
    EXPECT_EQ(QT().LastCanDoSelector(), 5);
    // The status is 16 bits wide here, so only the low half of the error comes back.
    EXPECT_EQ(QT().CloseComponent(recorder), int16_t(kBadInstance));
    MxElement value;
    EXPECT_EQ(QT().QTGetComponentProperty(recorder, kPropertyClass, kReadWrite4, 8, value), kBadInstance);
}

TEST_F(QT64ObjectsEndToEndTest, PropertiesAreReadIntoBlocksOfTheirCapacity)
{
    const uint64_t ci = OpenProperties();
    // Stores the bytes that the 4-byte cases below expect to read back.
    ASSERT_EQ(QT().QTSetComponentProperty(ci, kPropertyClass, kReadWrite4, MxElement(FourCC("any "), 4, "wxyz")), 0);
    EXPECT_EQ(QT().LastPropertyCall(), "set 4 non-null");

    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(char(0xA0 + i));
    struct Case {
        const char* name;
        uint32_t id;
        uint32_t capacity;
        int32_t result;
        std::string bytes;   // the whole payload that comes back
    };
    // The block comes back with the property's real size, even when that is more than the
    // capacity. For 40 bytes with room for 4, the result is kShortBuffer and the payload is the
    // first 4 bytes and 36 zeros.
    const Case kCases[] = {
        {"room to spare", kReadWrite4, 100, 0, "wxyz"},
        {"inline block", kReadWrite4, 16, 0, "wxyz"},
        {"heap block", kReadWrite4, 17, 0, "wxyz"},
        {"exact", kReadOnly40, 40, 0, forty},
        {"short: grown, the rest zero", kReadOnly40, 4, kShortBuffer, forty.substr(0, 4) + std::string(36, '\0')},
        {"short by one", kReadOnly40, 39, kShortBuffer, forty.substr(0, 39) + std::string(1, '\0')},
        {"capacity 0", kReadOnly40, 0, kShortBuffer, std::string(40, '\0')},
        {"unknown property", FourCC("none"), 12, kNotSupported, ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        // Starts with a foreign tag and bytes, so a reply that left the caller's element alone
        // would be noticed.
        MxElement value(FourCC("junk"), 3, "abc");
        EXPECT_EQ(QT().QTGetComponentProperty(ci, kPropertyClass, k.id, k.capacity, value), k.result);
        EXPECT_EQ(value.Tag(), FourCC("qRwd"));
        EXPECT_EQ(BytesOf(value), k.bytes);
        if (k.id != FourCC("none")) {
            // The component is told the capacity that the caller gave, and gets a real address
            // even when that is 0.
            EXPECT_EQ(QT().LastPropertyCall(), "get " + std::to_string(k.capacity) + " non-null");
        }
    }

    // A large block sent in the value's place is never read or echoed.
    std::string big(1000, 'Z');
    for (const uint32_t tag : {FourCC("qRwd"), FourCC("zzzz"), MxTypedTag(8)}) {
        SCOPED_TRACE(tag);
        const std::vector<MxElement> reply =
            QT().Raw(kGetProp, {Ref18(ci), Typed7(kPropertyClass), Typed7(kReadWrite4), Typed7(100),
                                MxElement(tag, uint32_t(big.size()), big.data())});
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply[0].Tag(), MxTypedTag(8));
        EXPECT_EQ(ValueOf(reply[0]), 0);
        EXPECT_EQ(reply[1].Tag(), FourCC("qRwd"));
        EXPECT_EQ(BytesOf(reply[1]), "wxyz");
    }

    // A block no element can hold: memFullErr and an empty block, the component not called.
    ASSERT_EQ(QT().QTSetComponentProperty(ci, kPropertyClass, kReadWrite4, MxElement(FourCC("any "), 4, "1234")), 0);
    // These sizes must be turned down before the component is called. The record of the last call
    // shows it: it still names the set made just before the loop.
    for (const uint32_t capacity : {0xFFFFFFF0u, 0xFFFFFFFFu, 0x7FFFFFF8u}) {
        SCOPED_TRACE(capacity);
        MxElement value(FourCC("junk"), 3, "abc");
        EXPECT_EQ(QT().QTGetComponentProperty(ci, kPropertyClass, kReadWrite4, capacity, value), -108);
        EXPECT_EQ(value.Tag(), FourCC("qRwd"));
        EXPECT_EQ(value.Length(), 0u);
        EXPECT_EQ(QT().LastPropertyCall(), "set 4 non-null");
    }

    // Sets: the request's own element, a length-0 one with its address, none with a null one.
    EXPECT_EQ(QT().QTSetComponentProperty(ci, kPropertyClass, kReadWrite4, MxElement(FourCC("qRwd"), 0)), kShortBuffer);
    EXPECT_EQ(QT().LastPropertyCall(), "set 0 non-null");
    // The value element is left out, so the component sees size 0 and a null address. An element
    // of length 0, as sent above, gives size 0 with a real address.
    const std::vector<MxElement> none = QT().Raw(kSetProp, {Ref18(ci), Typed7(kPropertyClass), Typed7(kReadWrite4)});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(ValueOf(none[0]), kShortBuffer);
    EXPECT_EQ(QT().LastPropertyCall(), "set 0 null");
    // The size is right this time, so the refusal is due to the property being read-only.
    EXPECT_EQ(QT().QTSetComponentProperty(ci, kPropertyClass, kReadOnly40, MxElement(FourCC("qRwd"), 40)),
              kNotSupported);
    MxElement back;
    EXPECT_EQ(QT().QTGetComponentProperty(ci, kPropertyClass, kReadWrite4, 4, back), 0);
    EXPECT_EQ(BytesOf(back), "1234");   // what the last good set wrote

    EXPECT_EQ(QT().CloseComponent(ci), 0);
}

TEST_F(QT64ObjectsEndToEndTest, PropertyInfoComesBackAsFourElements)
{
    const uint64_t ci = OpenProperties();
    struct Case {
        uint32_t id;
        int32_t result;
        uint32_t type, size, flags;
    };
    // The flags are 3 for the property that can be set and 1 for the read-only one.
    const Case kCases[] = {
        {kReadWrite4, 0, FourCC("raw "), 4, 3},
        {kReadOnly40, 0, FourCC("raw "), 40, 1},
        {FourCC("none"), kNotSupported, 0x11, 0x22, 0x33},   // left alone: as they were sent
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.id);
        // The three output arguments are sent with distinct marks, so the reply for the unknown
        // property shows whether each came back unchanged and in its own place.
        const std::vector<MxElement> reply = QT().Raw(
            kPropInfo, {Ref18(ci), Typed7(kPropertyClass), Typed7(k.id), Typed7(0x11), Typed7(0x22), Typed7(0x33)});
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(reply[0].Tag(), MxTypedTag(8));
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(reply[i].Tag(), MxTypedTag(7)) << i;
        EXPECT_EQ(ValueOf(reply[0]), k.result);
        // ValueOf extends the sign, so the cast restores the unsigned 32-bit value.
        EXPECT_EQ(uint32_t(ValueOf(reply[1])), k.type);
        EXPECT_EQ(uint32_t(ValueOf(reply[2])), k.size);
        EXPECT_EQ(uint32_t(ValueOf(reply[3])), k.flags);
    }
    // The typed call must fill the same three values, each starting from a 9 that none of them
    // should keep.
    uint32_t type = 9, size = 9, flags = 9;
    EXPECT_EQ(QT().QTGetComponentPropertyInfo(ci, kPropertyClass, kReadWrite4, type, size, flags), 0);
    EXPECT_EQ(type, FourCC("raw "));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(QT().CloseComponent(ci), 0);
}

namespace {

constexpr int32_t kInvalidContainer = -2106;

// An atom's header as the container layout has it: size, type, ID, 2 reserved bytes, child count, 4
// reserved bytes, all big-endian.
std::string AtomHeader(uint32_t size, const char* type, uint32_t id, uint16_t children)
{
    std::string s;
    AppendBE32(s, size);
    AppendBE32(s, Code(type));
    AppendBE32(s, id);
    s.append(2, '\0');
    // The count goes in high byte first, so 2 becomes 00 02. The fields add up to 20 bytes, the
    // header size used in the offsets below.
    s.push_back(char(children >> 8));
    s.push_back(char(children));
    s.append(4, '\0');
    return s;
}

// Puts 12 zero bytes and the root's header before the children, so the first child starts at 12 +
// 20 = 32. The root's size counts its own header: children of 24 and 20 bytes give 20 + 44 = 64,
// and an image of 76 bytes.
std::string ContainerImage(const std::string& rootChildren, uint16_t count)
{
    return std::string(12, '\0') + AtomHeader(uint32_t(20 + rootChildren.size()), "sean", 1, count) + rootChildren;
}

}   // namespace

TEST_F(QT64ObjectsEndToEndTest, AtomContainersAreBuiltAndSearched)
{
    // The new container comes back through the reference argument, so a null placeholder has to be
    // sent.
    const std::vector<MxElement> made = QT().Raw(kNewContainer, {Ref18(0)});
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].Tag(), MxTypedTag(6));
    EXPECT_EQ(ValueOf(made[0]), 0);
    ASSERT_EQ(made[1].Tag(), MxTypedTag(18));
    uint64_t c = 0;
    MxReadTypedValue(made[1].Bytes(), 18, &c, 8);
    ASSERT_NE(c, 0u);

    // The first child through a hand-built request: the atom comes back second, as type 8.
    const std::vector<MxElement> inserted =
        QT().Raw(kInsertChild, {Ref18(c), Int8(0), Int8(Code("data")), Int8(1), Typed6(0),
                                MxElement(FourCC("zzzz"), 4, "abcd"), Int8(0)});
    ASSERT_EQ(inserted.size(), 2u);
    EXPECT_EQ(inserted[0].Tag(), MxTypedTag(6));
    EXPECT_EQ(ValueOf(inserted[0]), 0);
    EXPECT_EQ(inserted[1].Tag(), MxTypedTag(8));
    const int32_t first = int32_t(ValueOf(inserted[1]));
    int32_t second = -1;
    EXPECT_EQ(QT().QTInsertChild(c, 0, Code("empt"), 2, 0, MxElement(FourCC("qRwd"), 0), second), 0);
    EXPECT_EQ(first, 32);    // right after the root's header
    EXPECT_EQ(second, 56);   // after the first child's 20 + 4 bytes

    const std::string image = ContainerImage(AtomHeader(24, "data", 1, 0) + "abcd" + AtomHeader(20, "empt", 2, 0), 2);
    // A container is itself a handle, so GetHandleData returns its whole layout for a byte-by-byte
    // comparison.
    EXPECT_EQ(BytesOf(QT().GetHandleData(c)), image);

    struct Find {
        const char* type;
        int32_t id;
        int16_t indexSent;
        int32_t atom;
        int16_t indexBack;
    };
    // The index is written only when the child is found, and it counts children of the same type:
    // 'empt' is the second child but has index 1. A search that fails returns atom 0 and leaves
    // the index as sent, here 7 and -3.
    for (const Find& f : {Find{"data", 1, 0, first, 1}, Find{"empt", 2, 5, second, 1}, Find{"data", 9, 7, 0, 7},
                          Find{"none", 1, -3, 0, -3}}) {
        SCOPED_TRACE(std::string(f.type) + " " + std::to_string(f.id));
        int16_t index = f.indexSent;
        EXPECT_EQ(QT().QTFindChildByID(c, 0, Code(f.type), f.id, index), f.atom);
        EXPECT_EQ(index, f.indexBack);
    }

    // The leaf's four bytes: whatever the capacity, the length is what was copied.
    struct Copy {
        const char* name;
        uint8_t flag;
        int32_t capacity;
        int16_t status;
        std::string bytes;
    };
    // A flag of 0 demands that the capacity equal the leaf's size, while a nonzero flag takes it
    // as an upper limit. When that fails, the status is -50 and the block is still as long as the
    // leaf, but zeroed. A negative capacity gives an empty block.
    const Copy kCopies[] = {
        {"size or less", 1, 100, 0, "abcd"},
        {"flag byte 2", 2, 100, 0, "abcd"},
        {"exact", 0, 4, 0, "abcd"},
        {"size must match", 0, 100, -50, std::string(4, '\0')},
        {"too small", 1, 2, -50, std::string(4, '\0')},
        {"inline", 1, 16, 0, "abcd"},
        {"heap", 1, 17, 0, "abcd"},
        {"negative capacity", 1, -1, -50, ""},
        {"empty leaf", 1, 10, 0, ""},
    };
    for (const Copy& k : kCopies) {
        SCOPED_TRACE(k.name);
        MxElement data(FourCC("junk"), 2, "zz");
        // The case's name picks the atom, so renaming "empty leaf" would quietly make it read the
        // first child instead.
        const int32_t atom = std::string(k.name) == "empty leaf" ? second : first;
        EXPECT_EQ(QT().QTCopyAtomDataToMxAtom(c, atom, k.flag, k.capacity, data), k.status);
        EXPECT_EQ(data.Tag(), FourCC("qRwd"));
        EXPECT_EQ(BytesOf(data), k.bytes);
    }
    const std::string big(1000, 'Q');
    // The large element in the output's place is neither used nor sent back; the reply holds just
    // the leaf's four bytes.
    const std::vector<MxElement> sent =
        QT().Raw(kCopyToAtom, {Ref18(c), Int8(first), MxMakeTyped(2, uint8_t(1)), Int8(100),
                               MxElement(FourCC("abcd"), uint32_t(big.size()), big.data())});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Tag(), MxTypedTag(6));
    EXPECT_EQ(BytesOf(sent[1]), "abcd");

    const uint64_t h = QT().NewHandle(0);
    // The handle starts at size 0 and is resized to hold the leaf's data.
    EXPECT_EQ(QT().QTCopyAtomDataToHandle(c, first, h), 0);
    EXPECT_EQ(BytesOf(QT().GetHandleData(h)), "abcd");
    QT().DisposeHandle(h);

    const std::vector<MxElement> disposed = QT().Raw(kDisposeContainer, {Ref18(c)});
    ASSERT_EQ(disposed.size(), 1u);
    EXPECT_EQ(disposed[0].Tag(), MxTypedTag(6));
    EXPECT_EQ(disposed[0].Length(), 2u);
    EXPECT_EQ(ValueOf(disposed[0]), 0);
    EXPECT_EQ(QT().QTDisposeAtomContainer(c), -109);   // stale: refused, never read
}

TEST_F(QT64ObjectsEndToEndTest, AtomSubtreesAreCopiedAndReplaced)
{
    // root -> 'prnt' 1 -> {'data' 1 "abcd", 'empt' 2}
    auto build = [&](uint64_t& c, int32_t& parent) {
        ASSERT_EQ(QT().QTNewAtomContainer(c), 0);
        // The insert takes the new atom's offset as an argument to be overwritten, so it is set to
        // a known value first.
        parent = 0;
        ASSERT_EQ(QT().QTInsertChild(c, 0, Code("prnt"), 1, 0, MxElement(FourCC("qRwd"), 0), parent), 0);
        int32_t child = 0;
        ASSERT_EQ(QT().QTInsertChild(c, parent, Code("data"), 1, 0, MxElement(FourCC("qRwd"), 4, "abcd"), child), 0);
        ASSERT_EQ(QT().QTInsertChild(c, parent, Code("empt"), 2, 0, MxElement(FourCC("qRwd"), 0), child), 0);
    };
    uint64_t a = 0, direct = 0;
    int32_t parent = 0, directParent = 0;
    build(a, parent);
    build(direct, directParent);
    // Added to 'a' alone, after both trees were built: a correct copy of 'prnt' must leave this
    // sibling out. The variable directParent is reused here just to receive the offset.
    ASSERT_EQ(QT().QTInsertChild(a, 0, Code("more"), 1, 0, MxElement(FourCC("qRwd"), 2, "xy"), directParent), 0);

    uint64_t copy = 0x55;   // a placeholder: only written
    EXPECT_EQ(QT().QTCopyAtom(a, parent, copy), 0);
    ASSERT_NE(copy, 0x55u);
    ASSERT_NE(copy, 0u);
    // The copy of the subtree is a container of its own, byte for byte equal to the one built
    // directly with the same calls.
    EXPECT_EQ(BytesOf(QT().GetHandleData(copy)), BytesOf(QT().GetHandleData(direct)));

    // 'prnt' takes the subtree of 'sub ' in another container: its old children are gone.
    uint64_t r = 0;
    int32_t sub = 0, leaf = 0;
    ASSERT_EQ(QT().QTNewAtomContainer(r), 0);
    ASSERT_EQ(QT().QTInsertChild(r, 0, Code("sub "), 7, 0, MxElement(FourCC("qRwd"), 0), sub), 0);
    ASSERT_EQ(QT().QTInsertChild(r, sub, Code("x   "), 1, 0, MxElement(FourCC("qRwd"), 3, "xyz"), leaf), 0);
    EXPECT_EQ(QT().QTReplaceAtom(a, parent, r, sub), 0);
    int16_t index = 0;
    // Atom 0 means not found: the children that 'prnt' had before the replacement are gone.
    EXPECT_EQ(QT().QTFindChildByID(a, parent, Code("data"), 1, index), 0);
    const int32_t x = QT().QTFindChildByID(a, parent, Code("x   "), 1, index);
    ASSERT_NE(x, 0);
    MxElement data;
    EXPECT_EQ(QT().QTCopyAtomDataToMxAtom(a, x, 1, 10, data), 0);
    EXPECT_EQ(BytesOf(data), "xyz");
    EXPECT_NE(QT().QTFindChildByID(a, 0, Code("prnt"), 1, index), 0);   // it keeps its type and ID

    for (const uint64_t c : {a, direct, copy, r})
        EXPECT_EQ(QT().QTDisposeAtomContainer(c), 0);
}

// A handle of any bytes passed as a container is refused by every method that reads one.
TEST_F(QT64ObjectsEndToEndTest, HandlesOfAnyBytesAreRefusedAsContainers)
{
    uint64_t good = 0;
    int32_t leaf = 0;
    ASSERT_EQ(QT().QTNewAtomContainer(good), 0);
    ASSERT_EQ(QT().QTInsertChild(good, 0, Code("data"), 1, 0, MxElement(FourCC("qRwd"), 4, "abcd"), leaf), 0);
    uint32_t seed = 12345;
    // The sizes 0, 7 and 31 are too short for the 12 leading bytes and the 20-byte root header. At
    // 64 and 1000 there is room, so the contents have to be judged.
    for (const uint32_t size : {0u, 7u, 31u, 64u, 1000u}) {
        SCOPED_TRACE(size);
        std::string bytes;
        for (uint32_t i = 0; i < size; ++i) {
            // A fixed seed makes the bytes the same in every run, so a failure can be repeated.
            seed = seed * 1103515245u + 12345u;
            bytes.push_back(char(seed >> 16));
        }
        const uint64_t bad = QT().NewHandleFromData(MxElement(FourCC("qRwd"), size, bytes.data()));
        ASSERT_NE(bad, 0u);
        // A failed search must leave this 4 as it was.
        int16_t index = 4;
        EXPECT_EQ(QT().QTFindChildByID(bad, 0, Code("data"), 1, index), 0);
        EXPECT_EQ(index, 4);
        MxElement data;
        // In a well-formed container, offset 32 is where the first child starts, so the refusal is
        // due to the container and not to an odd offset.
        EXPECT_EQ(QT().QTCopyAtomDataToMxAtom(bad, 32, 1, 100, data), kInvalidContainer);
        EXPECT_EQ(data.Length(), 0u);
        const uint64_t h = QT().NewHandle(0);
        EXPECT_EQ(QT().QTCopyAtomDataToHandle(bad, 32, h), kInvalidContainer);
        QT().DisposeHandle(h);
        uint64_t copy = 0;
        EXPECT_EQ(QT().QTCopyAtom(bad, 0, copy), kInvalidContainer);
        // The bad handle is tried as the destination here and as the source in the next call; both
        // roles must be checked.
        EXPECT_EQ(QT().QTReplaceAtom(bad, 0, good, leaf), kInvalidContainer);
        EXPECT_EQ(QT().QTReplaceAtom(good, leaf, bad, 32), kInvalidContainer);
        int32_t atom = 0;
        EXPECT_EQ(QT().QTInsertChild(bad, 0, Code("data"), 2, 0, MxElement(FourCC("qRwd"), 1, "x"), atom),
                  kInvalidContainer);
        EXPECT_EQ(BytesOf(QT().GetHandleData(bad)), bytes);   // untouched
        // It is disposed of as a plain handle, since it was never a container.
        QT().DisposeHandle(bad);
    }
    EXPECT_EQ(QT().QTDisposeAtomContainer(good), 0);
}

TEST_F(QT64ObjectsEndToEndTest, MoviesAnswerTheirDurationBoxAndActiveState)
{
    const uint64_t movie = QT().NewMovie(0);
    ASSERT_NE(movie, 0u);
    EXPECT_EQ(QT().GetMovieDuration(movie), 0);

    // The byte goes on as it came; the answer is folded to 1.
    QT().SetMovieActive(movie, 2);
    EXPECT_EQ(QT().MovieActiveByte(movie), 2);
    const std::vector<MxElement> active = QT().Raw(kGetActive, {Ref18(movie)});
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].Tag(), MxTypedTag(2));
    EXPECT_EQ(active[0].Payload()[0], 1);
    QT().SetMovieActive(movie, 0);
    EXPECT_EQ(QT().MovieActiveByte(movie), 0);
    EXPECT_EQ(QT().GetMovieActive(movie), 0);

    // The void methods answer with the void element alone.
    const uint64_t world = QT().NewGWorld(64, 48);
    ASSERT_NE(world, 0u);
    // Both a null world and a real one must give the same reply, a lone void element.
    for (const uint64_t w : {uint64_t(0), world}) {
        SCOPED_TRACE(w);
        const std::vector<MxElement> reply = QT().Raw(kSetGWorld, {Ref18(movie), Ref18(w)});
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply[0].Tag(), MxTypedTag(1));
    }
    const std::vector<MxElement> gone = QT().Raw(kDisposeGWorld, {Ref18(world)});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].Tag(), MxTypedTag(1));
    QT().DisposeGWorld(world);   // stale: refused by the layer

    // A box only of 8 bytes; the placeholder never comes back.
    for (const uint32_t length : {7u, 9u}) {
        const MxElement wrong(FourCC("qRec"), length);
        EXPECT_EQ(Outcome([&] { (void)QT().Raw(kMovieBox, {Ref18(movie), wrong}); }), "-10101002 MxError");
    }
    // Four nonzero values, so a placeholder that came back unchanged could not pass for the empty
    // movie's box of zeros.
    const CHostQT64Box placeholder{0x1111, 0x2222, 0x3333, 0x4444};
    const std::vector<MxElement> box = QT().Raw(kMovieBox, {Ref18(movie), MxElement(FourCC("qRec"), 8, &placeholder)});
    ASSERT_EQ(box.size(), 2u);
    EXPECT_EQ(box[0].Tag(), MxTypedTag(1));
    ASSERT_EQ(box[1].Tag(), FourCC("qRec"));
    ASSERT_EQ(box[1].Length(), 8u);
    EXPECT_EQ(std::string(8, '\0'), BytesOf(box[1]));   // an empty movie's box

    QT().DisposeMovie(movie);
    // Once disposed, the movie's reference answers 0 to every question put to it here, without an
    // exception.
    EXPECT_EQ(QT().GetMovieDuration(movie), 0);
    EXPECT_EQ(QT().GetMovieActive(movie), 0);
    QT().DisposeMovie(movie);   // stale: nothing happens
    EXPECT_EQ(QT().GetMovieTimeScale(movie), 0);
}

// A movie file ffmpeg made, opened through a data reference the client built: its duration and box
// against ffprobe's reading of the same file.
TEST_F(QT64ObjectsEndToEndTest, MovieFromAFileAgreesWithFFprobe)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const std::string path = FixtureFolder() + "/qt64-h264-176x144.mov";
    // Sixty frames at 25 per second make a movie of 2.4 seconds with a single stream, so stream 0
    // is the video.
    ASSERT_TRUE(MakeFixture(path, "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 60 -c:v libx264 "
                                  "-pix_fmt yuv420p -g 25"));
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(path, {}, &probe));
    const TJsonValue& stream = probe["streams"].items.at(0);
    const long long width = stream["width"].Int(), height = stream["height"].Int();
    const double seconds = std::stod(probe["format"]["duration"].text);
    ASSERT_GT(seconds, 0.0);

    const std::string url = "file://" + path;
    const uint64_t ref = QT().NewHandleFromData(MxElement(FourCC("qRwd"), uint32_t(url.size()), url.data()));
    const uint64_t movie = QT().NewMovieFromDataRef(ref, FourCC("url "));
    ASSERT_NE(movie, 0u);
    const int32_t scale = QT().GetMovieTimeScale(movie);
    ASSERT_GT(scale, 0);
    // The duration counts units of the time scale, so 2.4 seconds at a scale of 600 would be 1440.
    // The two readings may differ by one frame, 0.04 seconds.
    EXPECT_NEAR(double(QT().GetMovieDuration(movie)) / scale, seconds, 1.0 / 25);

    const CHostQT64Box placeholder{-1, -1, -1, -1};
    const std::vector<MxElement> reply =
        QT().Raw(kMovieBox, {Ref18(movie), MxElement(FourCC("qRec"), 8, &placeholder)});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(1));
    ASSERT_EQ(reply[1].Tag(), FourCC("qRec"));
    ASSERT_EQ(reply[1].Length(), 8u);
    CHostQT64Box box;
    std::memcpy(&box, reply[1].Payload(), 8);
    // Only the differences are compared, so the box does not have to start at 0, 0.
    EXPECT_EQ(box.right - box.left, width);
    EXPECT_EQ(box.bottom - box.top, height);
    CHostQT64Box typed{9, 9, 9, 9};
    QT().GetMovieBox(movie, typed);
    // The typed call starts from another placeholder and must arrive at the same eight bytes as
    // the raw request.
    EXPECT_EQ(std::memcmp(&typed, &box, 8), 0);

    QT().DisposeMovie(movie);
    EXPECT_EQ(QT().GetMovieDuration(movie), 0);
    QT().DisposeHandle(ref);
}

// The production program serves every key of the three families and none of the test program's own.
TEST(QT64ProductionEndToEndTest, ObjectKeysResolveInTheProductionProgram)
{
    // The keys are read from a file, so this test checks the list kept there against the
    // production program.
    CQTChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.qt) << "Kinoport did not link";
    std::ifstream golden(std::string(QT64_KEYS_FILE));
    ASSERT_TRUE(golden.good());
    std::set<uint64_t> ids;
    int found = 0;
    for (std::string line; std::getline(golden, line);) {
        // A line holds a family, a middle column and the key, separated by tabs. Without a tab, a
        // + 1 wraps round to 0 and the second search fails too, so lines with fewer than two tabs
        // are skipped.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (line.empty() || line[0] == '#' || b == std::string::npos)
            continue;
        const std::string family = line.substr(0, a);
        if (family != "components" && family != "movies" && family != "atoms")
            continue;
        const std::string key = line.substr(b + 1);
        SCOPED_TRACE(key);
        uint64_t typed = 0, message = 0;
        EXPECT_EQ(child.qt->Lookup(key, &typed, &message), 0);
        EXPECT_NE(typed, 0u);
        EXPECT_TRUE(ids.insert(message).second);
        ++found;
    }
    // Fixes the number of keys looked up, so a shortened file or a renamed family cannot let the
    // loop pass with little or nothing checked.
    EXPECT_EQ(found, 26);
    uint64_t typed = 0, message = 0;
    // The production program must not know the test program's own methods, so this key is looked
    // up and has to fail.
    EXPECT_EQ(child.qt->Lookup("KinoportTest::RegisterTestComponents$st/int", &typed, &message), -10101010);
}
