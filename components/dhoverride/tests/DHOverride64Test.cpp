// The remote interface of the override object in this process: its keys in registration order, the
// message entries on hand-built requests (malformed ones refused), ties through the static methods and
// the peer operations.

#include "components/dhoverride/DHOverride64.h"

#include "DHOverrideTestSupport.h"
#include "QT64TestCalls.h"

#include "rpc/MxErrors.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace dhotest;

using Reply = QT64TestReply;

Reply CallEntry(const std::string& key, const std::vector<MxElement>& arguments)
{
    return QT64CallEntry(key.c_str(), arguments);
}

// The width asked for is that of T, so T has to match the type code: the codes read here, 9, 13,
// 14 and 18, go with uint64_t.
template <class T> T ValueOf(const uint8_t* element, uint32_t type)
{
    T v{};
    MxReadTypedValue(element, type, &v, sizeof v);
    return v;
}
MxElement Typed8(uint32_t type, uint64_t v) { return MxMakeTyped(type, &v, 8); }
MxElement Spec(const MxUID& uid, uint64_t id) { return MxWriteObjectSpec(MxObjectSpec{uid, id}); }

// Entries are found by the exact text of these keys. Those with $st belong to static methods and
// take no target; the instance methods expect the object's number first, as a type 13 element.
const char* const kCtor = "DHOverride64::DHOverride64";
const char* const kDtor = "DHOverride64::~DHOverride64";
const char* const kQh = "DHOverride64::$qh";
const char* const kVd = "DHOverride64::$vd";
const char* const kPc = "DHOverride64::$pc";
const char* const kWrite = "DHOverride64::DHWriteCallback64/void/char */int/Int64";
const char* const kInfo = "DHOverride64::DHGetFileChunkInfo64/AVFileChunkInfo";
const char* const kHeader = "DHOverride64::DHGetHeaderSize64/Int64";
const char* const kSetAlias = "DHOverride64::SetAliasOverride$st/void/QT64Handle/DHOverride64 *";
const char* const kGetAlias = "DHOverride64::GetAliasOverride$st/DHOverride64 */QT64Handle";
const char* const kGetHandler = "DHOverride64::GetDataHandler$st/QT64Component";

// Constructs through the message entry and returns the number from the reply, which later calls
// pass as their target. 0 means that no child came back, so the tests stop on 0 before they use
// it.
uint64_t NewObject(const MxElement& spec)
{
    const Reply r = CallEntry(kCtor, {spec});
    EXPECT_EQ(r.code, 0);
    const auto children = r.Children();
    EXPECT_EQ(children.size(), 1u);
    return children.empty() ? 0 : ValueOf<uint64_t>(children[0], 13);
}

TEST(DHOverride64KeysTest, TheGenericOperationsThenTheTenRowsInOrder)
{
    std::vector<std::string> ours;
    // The registry may hold signatures of other classes, so they are filtered out by prefix. The
    // rest keep their relative order, which the comparison below checks as well as the names.
    for (const std::string& s : MxListRegisteredSignatures())
        if (s.rfind("DHOverride64::", 0) == 0)
            ours.push_back(s);
    const std::vector<std::string> expected = {
        kDtor, "DHOverride64::$gr", kVd, kPc, kQh, kCtor, kWrite, kInfo, kHeader, kSetAlias, kGetAlias, kGetHandler,
    };
    EXPECT_EQ(ours, expected);
    // The $vi spellings are known to the stub registry but lead to no entries. The entries lie
    // under the names without $vi, those of kWrite, kInfo and kHeader.
    for (const char* declared :
         {"DHOverride64::DHWriteCallback64$vi/void/char */int/Int64",
          "DHOverride64::DHGetFileChunkInfo64$vi/AVFileChunkInfo", "DHOverride64::DHGetHeaderSize64$vi/Int64"}) {
        EXPECT_NE(MxGetStubRegistry().FindMethod(declared), nullptr) << declared;
        MxMethodEntries entries;
        EXPECT_FALSE(MxFindMethodEntries(declared, &entries)) << declared;
    }
    // The same entries again are accepted; other entries for a key are refused and the first stay.
    EXPECT_TRUE(RegisterDHOverride64Methods());
    MxMethodEntries first;
    ASSERT_TRUE(MxFindMethodEntries(kGetHandler, &first));
    // The static kind, the name and the one type together give the same key as kGetHandler.
    MxSignature again(kMxStatic, "DHOverride64::GetDataHandler");
    again.AddTypes({"QT64Component"});
    try {
        // The typed entry is the registered one and the message entry alone differs, which is
        // already enough for a refusal. Without an exception the next line fails the test.
        MxRegisterMethod(again, first.typed, [](MxMessageContext&) -> int32_t { return 0; });
        ADD_FAILURE() << "registered twice";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), kMxErrSignatureTwice);
    }
    MxMethodEntries still;
    ASSERT_TRUE(MxFindMethodEntries(kGetHandler, &still));
    EXPECT_EQ(still.message, first.message);
}

TEST(DHOverride64EntriesTest, MalformedArgumentsAreProtocolErrorsAndSurplusIsIgnored)
{
    ASSERT_NE(InstallOverride(), nullptr);
    const uint64_t object = NewObject(Spec(MxUID{}, 0));
    ASSERT_NE(object, 0u);
    // The number travels in 8 bytes, yet its upper half must be zero.
    EXPECT_LE(object, 0xFFFFFFFFu);
    const uint8_t zeros[32] = {};
    // Rows that test a later argument use the object made above as a valid target, so the refusal
    // comes from that argument. The raw elements miss narrowly: 'OjSq' has 24 bytes under another
    // tag, 'OjSp' has 23, and 'MuID' has 15 where the next test passes 16.
    struct Case {
        const char* name;
        const char* key;
        std::vector<MxElement> arguments;
        int32_t expected;
    } cases[] = {
        {"constructor, other tag", kCtor, {MxElement(FourCC("OjSq"), 24, zeros)}, kMxErrProtocol},
        {"constructor, short 'OjSp'", kCtor, {MxElement(FourCC("OjSp"), 23, zeros)}, kMxErrProtocol},
        {"constructor, none", kCtor, {}, kMxErrProtocol},
        {"constructor, surplus", kCtor, {Spec(MxUID{}, 0), MxMakeTyped(8, int32_t(5))}, 0},
        {"write, code 8 for 10",
         kWrite,
         {Typed8(13, object), MarshalRawPointer(nullptr), MxMakeTyped(8, int32_t(4)), MxMakeTyped(8, int32_t(9))},
         kMxErrProtocol},
        {"write, unknown target",
         kWrite,
         {Typed8(13, 0x1234), MarshalRawPointer(nullptr), MxMakeTyped(8, int32_t(4)), Typed8(10, 9)},
         kMxErrProtocol},
        {"header size, no target", kHeader, {}, kMxErrProtocol},
        {"alias, code 8 for 18", kGetAlias, {MxMakeTyped(8, int32_t(0))}, kMxErrProtocol},
        {"alias, a handle that is not one", kGetAlias, {Typed8(18, 0x5678)}, kMxErrProtocol},
        {"tie, an object that is not one", kSetAlias, {Typed8(18, 0), Typed8(14, 0x9999)}, kMxErrProtocol},
        {"tie, code 13 for 14", kSetAlias, {Typed8(18, 0), Typed8(13, object)}, kMxErrProtocol},
        {"tie, nulls, surplus", kSetAlias, {Typed8(18, 0), Typed8(14, 0), Typed8(14, 0)}, 0},
        {"pc, short module",
         kPc,
         {Typed8(13, object), MxMakeTyped(8, int32_t(7)), MxElement(FourCC("MuID"), 15, zeros)},
         kMxErrProtocol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = CallEntry(c.key, c.arguments);
        EXPECT_EQ(r.code, c.expected);
    }
    // An unbound object's callbacks send nothing: they fail as an unresolvable stub.
    const Reply header = CallEntry(kHeader, {Typed8(13, object)});
    // Both checks are needed: the call must fail, but not with the protocol error, because its one
    // argument was well formed and the failure comes later, in the sending.
    EXPECT_NE(header.code, 0);
    EXPECT_NE(header.code, kMxErrProtocol);
    (void)CallEntry(kDtor, {Typed8(13, object)});
}

TEST(DHOverride64EntriesTest, TiesGoThroughTheStaticMethodsAndPeerOperationsAnswer)
{
    ASSERT_NE(InstallOverride(), nullptr);
    const uint64_t object = NewObject(Spec(MxUID{}, 0));
    ASSERT_NE(object, 0u);
    // Resolve leads from the number to the object in this process, so that its TieWord can be
    // compared with what the entry writes into the alias.
    DHOverride64* local = MxPeer<DHOverride64>::Resolve(object);
    ASSERT_NE(local, nullptr);

    // 64 zero bytes are no real alias record but are enough here: the tie is kept in the first
    // word, and a zero there reads as untied.
    Handle alias = NewHandleClear(64);
    const uint64_t h = uint64_t(uintptr_t(alias));
    ASSERT_LE(h, 0xFFFFFFFFu);
    // Untied: code 14 with 0.
    Reply got = CallEntry(kGetAlias, {Typed8(18, h)});
    ASSERT_EQ(got.code, 0);
    ASSERT_EQ(got.Children().size(), 1u);
    EXPECT_EQ(ValueOf<uint64_t>(got.Children()[0], 14), 0u);

    Reply set = CallEntry(kSetAlias, {Typed8(18, h), Typed8(14, object)});
    ASSERT_EQ(set.code, 0);
    ASSERT_EQ(set.Children().size(), 1u);
    EXPECT_EQ(MxTagOf(set.Children()[0]), MxTypedTag(1));
    EXPECT_EQ(FirstWord(alias), local->TieWord());
    got = CallEntry(kGetAlias, {Typed8(18, h)});
    ASSERT_EQ(got.Children().size(), 1u);
    const uint8_t* value = got.Children()[0];
    EXPECT_EQ(MxTagOf(value), MxTypedTag(14));
    ASSERT_EQ(MxLengthOf(value), 8u);
    EXPECT_EQ(ValueOf<uint64_t>(value, 14), object);   // the value the constructor answered

    // A tie to an object of another class reads as none.
    TTestOverride other;
    // The alias is still tied, but to an object that is no DHOverride64, so the entry must answer
    // 0 and not a number of the wrong type. The local object is tied again afterwards, because the
    // release check further down needs a tie to lose.
    DHOverride::SetAliasOverride(alias, &other);
    got = CallEntry(kGetAlias, {Typed8(18, h)});
    EXPECT_EQ(ValueOf<uint64_t>(got.Children()[0], 14), 0u);
    DHOverride::SetAliasOverride(alias, local);

    // The override component, as the registration handed it out.
    const Reply handler = CallEntry(kGetHandler, {});
    ASSERT_EQ(handler.Children().size(), 1u);
    EXPECT_EQ(ValueOf<uint64_t>(handler.Children()[0], 18), uint64_t(uintptr_t(InstallOverride())));

    // The descriptor: its address and the class name with its zero.
    const Reply described = CallEntry(kQh, {Typed8(13, object)});
    ASSERT_EQ(described.Children().size(), 1u);
    ASSERT_EQ(MxTagOf(described.Children()[0]), FourCC("MxDM"));
    // The first child is the object's number under code 9, the second the class name: the 12
    // characters of DHOverride64 and the zero make 13 bytes.
    MxElementReader d(described.Children()[0]);
    const uint8_t* id = d.Next();
    const uint8_t* name = d.Next();
    ASSERT_TRUE(id && name);
    EXPECT_EQ(ValueOf<uint64_t>(id, 9), object);
    ASSERT_EQ(MxLengthOf(name), 13u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(MxPayloadOf(name)), 13), std::string("DHOverride64") + '\0');

    // Claims 1 and 2 and any other change nothing.
    const MxUID self = MxMakeProcessUID();
    for (int32_t code : {1, 2, 9})
        EXPECT_EQ(
            CallEntry(kPc, {Typed8(13, object), MxMakeTyped(8, code), MxElement(FourCC("MuID"), 16, self.words)}).code,
            0);

    // Release of an unbound object deletes it: the tie no longer resolves.
    EXPECT_EQ(CallEntry(kVd, {Typed8(13, object)}).code, 0);
    // The lookup must not hand out a pointer to the deleted object. The old number is no longer a
    // valid target and gives the protocol error, while the alias entry answers 0, as it does for
    // an untied alias.
    EXPECT_EQ(DHOverride::GetAliasOverride(alias), nullptr);
    EXPECT_EQ(CallEntry(kQh, {Typed8(13, object)}).code, kMxErrProtocol);
    got = CallEntry(kGetAlias, {Typed8(18, h)});
    EXPECT_EQ(ValueOf<uint64_t>(got.Children()[0], 14), 0u);
    // The destructor with target 0 does nothing.
    EXPECT_EQ(CallEntry(kDtor, {Typed8(13, 0)}).code, 0);
    DisposeHandle(alias);
}

}   // namespace
