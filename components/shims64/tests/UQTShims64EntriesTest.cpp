// The shim interface in this process: its keys in registration order, and the message entries on
// hand-built requests (forms, surplus elements, absent and malformed arguments). Pointers into shared
// chunks are checked end to end, where a parent owns the chunk.

#include "components/shims64/UQTShims64.h"

#include "QT64TestCalls.h"

#include "components/datahandlers/TSDataHandler.h"

#include "rpc/MxErrors.h"
#include "rpc/MxFSSpecMarshal.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The key texts in registration order, from the golden list the end-to-end test reads too.
std::vector<std::string> ReadKeys()
{
    std::ifstream in(std::string(KINOPORT_TEST_DATA) + "/UQTShims64Keys.txt");
    std::vector<std::string> keys;
    // Blank lines and lines starting with # are skipped, so an index into this list is the row
    // number and not the line number.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            keys.push_back(line);
    return keys;
}
const std::vector<std::string> kKeys = ReadKeys();
// Row numbers in kKeys, so the names must keep the registration order: kTS is 15 and matches the
// sixteenth row. The last four getters are not named here.
enum {
    kDataRate,
    kCreateGWorld,
    kDVCodec,
    kWMDimensions,
    kWMConfigure,
    kWMVideo,
    kWMAudio,
    kDHOverride,
    kExportOverride,
    kDivX,
    kAlias,
    kResource,
    kFinish,
    kPreview,
    kPattern,
    kTS,
};

MxElement Typed8(uint32_t type, uint64_t v) { return MxMakeTyped(type, &v, 8); }
// Codes 7 and 8 both carry four bytes, unsigned and signed. The entries tell them apart, so
// sending one for the other is refused, as the DV case below shows.
MxElement U32(uint32_t v) { return MxMakeTyped(7, v); }
MxElement I32(int32_t v) { return MxMakeTyped(8, v); }
MxElement Byte(uint8_t v) { return MxMakeTyped(2, v); }
// The contents are all zero; only the tag and the size vary, which lets a case be one byte short.
MxElement Record(uint32_t tag, size_t size)
{
    std::vector<uint8_t> zeros(size, 0);
    return MxElement(tag, uint32_t(size), zeros.data());
}
// Present but without elements, which the finishing entry accepts; leaving the element out
// altogether is a protocol error.
MxElement EmptyVector() { return MxElement(FourCC("StVc"), 0); }
MxElement NoString() { return MxElement(MxTypedTag(48), 0); }

// Each object has a folder of its own holding one file with known contents, and removes it all
// when it goes.
class ScratchFile {
public:
    ScratchFile()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = std::string(KINOPORT_BINARY_DIR) + "/shims64-entries-XXXXXX";
        mFolder = mkdtemp(pattern.data());
        mPath = mFolder + "/file.dat";
        std::ofstream(mPath) << "data";
    }
    ~ScratchFile() { std::system(("rm -rf '" + mFolder + "'").c_str()); }
    TFSSpec Spec() const { return TFSSpec(mPath.c_str()); }
    // Names a path the fixture does not create, for the file-not-found cases.
    TFSSpec Missing() const { return TFSSpec((mFolder + "/missing").c_str()); }

private:
    std::string mFolder, mPath;
};

TEST(UQTShims64KeysTest, TwentyKeysInRegistrationOrder)
{
    std::vector<std::string> ours;
    for (const MxMethodRow& row : UQTShims64MethodRows())
        ours.push_back(row.signature.Text());
    // The fixed count catches a golden list that was not found, which would read as an empty one.
    ASSERT_EQ(kKeys.size(), 20u);
    ASSERT_EQ(ours.size(), kKeys.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], kKeys[i]) << i;
    // Registered as listed, and only these.
    std::vector<std::string> registered;
    // Position 0 from rfind means the text starts with the prefix; other classes in the same
    // registry are passed over.
    for (const std::string& s : MxListRegisteredSignatures())
        if (s.rfind("UQTShims64::", 0) == 0)
            registered.push_back(s);
    // Whole lists are compared, so a missing, extra or reordered registration fails.
    EXPECT_EQ(registered, ours);

    // The same entries again are accepted; other entries for a key are refused and the first stay.
    RegisterUQTShims64Methods();
    MxMethodEntries first;
    ASSERT_TRUE(MxFindMethodEntries(kKeys[kTS].c_str(), &first));
    MxSignature again(kMxStatic, "UQTShims64::GetTSDataHandler");
    again.AddTypes({"QT64Component"});
    try {
        // Only the message entry differs from the registered pair, the typed one being the same,
        // and that is enough for a refusal.
        MxRegisterMethod(again, first.typed, [](MxMessageContext&) -> int32_t { return 0; });
        ADD_FAILURE() << "registered twice";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -10101001);
    }
    MxMethodEntries still;
    ASSERT_TRUE(MxFindMethodEntries(kKeys[kTS].c_str(), &still));
    // The refused lambda has not replaced the entry found before.
    EXPECT_EQ(still.message, first.message);
}

struct Expected {
    int32_t code;                  // the exception's code, 0 for a reply
    std::vector<uint32_t> types;   // the reply's typed elements in order
};

// A call that ends in an exception is judged by its code alone. Otherwise number, order and type
// codes of the elements must match: {8, 8, 8} asks for a status followed by the two dimensions.
void ExpectReply(const QT64TestReply& r, const Expected& e)
{
    EXPECT_EQ(r.code, e.code);
    if (e.code != 0)
        return;
    const auto children = r.Children();
    ASSERT_EQ(children.size(), e.types.size());
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(MxTagOf(children[i]), MxTypedTag(e.types[i])) << i;
}

QT64TestReply Call(int key, const std::vector<MxElement>& arguments)
{
    return QT64CallEntry(kKeys[size_t(key)].c_str(), arguments);
}

class UQTShims64EntriesTest : public ::testing::Test {
protected:
    // The world and container calls need QuickTime started, once for the whole suite.
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

TEST_F(UQTShims64EntriesTest, FormsAbsentAndMalformedArguments)
{
    ScratchFile file;
    QTAtomContainer settings = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&settings), noErr);
    // The request carries the pointer as a plain 64-bit number, which the entry can use since it
    // runs in this same process.
    const uint64_t container = uint64_t(uintptr_t(settings));
    const MxElement spec = MxWriteTFSSpec(file.Spec());
    // Surplus elements are ignored, while a missing one, a wrong type code or a wrong record size
    // gives kMxErrProtocol instead of a reply. A well-formed call that the method itself rejects
    // still gives code 0, with the failure inside the status element. The alias of a missing file
    // differs: there the method throws, and -43 arrives as the exception's code.
    struct Case {
        const char* name;
        int key;
        std::vector<MxElement> arguments;
        Expected expected;
    } cases[] = {
        {"getter with elements", kTS, {I32(1), Byte(1), spec}, {0, {18}}},
        {"getter, code 18 sent", kPattern, {Typed8(18, 0x1234)}, {0, {18}}},
        {"DV type, surplus", kDVCodec, {U32(FourCC("dv  ")), Byte(1), I32(9)}, {0, {7}}},
        {"DV type, code 8 for 7", kDVCodec, {I32(1), Byte(1)}, {kMxErrProtocol, {}}},
        {"DV type, no flag", kDVCodec, {U32(FourCC("dv  "))}, {kMxErrProtocol, {}}},
        {"configure, well formed", kWMConfigure, {Typed8(18, container), Record(FourCC("qAsi"), 136)}, {0, {8}}},
        {"configure, 135 bytes",
         kWMConfigure,
         {Typed8(18, container), Record(FourCC("qAsi"), 135)},
         {kMxErrProtocol, {}}},
        {"configure, other tag",
         kWMConfigure,
         {Typed8(18, container), Record(FourCC("qAsj"), 136)},
         {kMxErrProtocol, {}}},
        {"dimensions", kWMDimensions, {Typed8(18, container), I32(5), I32(6)}, {0, {8, 8, 8}}},
        {"dimensions, no heights", kWMDimensions, {Typed8(18, container), I32(5)}, {kMxErrProtocol, {}}},
        {"world, 8-byte box", kCreateGWorld, {Record(FourCC("qRec"), 8), U32(32)}, {0, {18}}},
        {"world, 16-byte box", kCreateGWorld, {Record(FourCC("qRec"), 16), U32(32)}, {kMxErrProtocol, {}}},
        {"data rate, double as 8",
         kDataRate,
         {U32(FourCC("raw ")), I32(8), I32(8), I32(32), U32(0x200), I32(25)},
         {kMxErrProtocol, {}}},
        {"data rate",
         kDataRate,
         {U32(FourCC("raw ")), I32(8), I32(8), I32(32), U32(0x200), MxMakeTyped(12, 25.0)},
         {0, {8}}},
        {"video settings", kWMVideo, {Typed8(18, container)}, {0, {18}}},
        {"alias, code 8 for the handle", kAlias, {I32(0), spec}, {kMxErrProtocol, {}}},
        {"alias, missing file", kAlias, {Typed8(18, 0), MxWriteTFSSpec(file.Missing())}, {-43, {}}},
        {"resource, short id as 8", kResource, {spec, Typed8(18, 0), U32(1), I32(1), Byte(0)}, {kMxErrProtocol, {}}},
        {"finishing, no caption vector",
         kFinish,
         {spec, I32(0), Byte(0), NoString(), NoString()},
         {kMxErrProtocol, {}}},
        {"finishing, no chapter vector",
         kFinish,
         {spec, I32(0), Byte(0), NoString(), NoString(), EmptyVector()},
         {kMxErrProtocol, {}}},
        {"finishing, no strings and no pointer",
         kFinish,
         {MxWriteTFSSpec(file.Missing()), I32(0), Byte(0), NoString(), NoString(), EmptyVector(), EmptyVector()},
         {0, {8}}},
        {"preview, no pointer",
         kPreview,
         {spec, I32(8), I32(8), I32(8), I32(8), Typed8(18, 0), Byte(0), I32(64)},
         {0, {8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectReply(Call(c.key, c.arguments), c.expected);
    }

    // Values, where the forms alone say too little.
    EXPECT_EQ(QT64TypedValue<uint32_t>(Call(kDVCodec, {U32(FourCC("dvp5")), Byte(0)}).Children()[0], 7),
              FourCC("dv5p"));
    // A flag byte of 2 counts as true and selects the other answer.
    EXPECT_EQ(QT64TypedValue<uint32_t>(Call(kDVCodec, {U32(FourCC("dvp5")), Byte(2)}).Children()[0], 7),
              FourCC("dv5n"));
    // 136 zero bytes have the right form, so the entry accepts them, and it is the method that
    // answers -50 in its status.
    EXPECT_EQ(QT64TypedValue<int32_t>(
                  Call(kWMConfigure, {Typed8(18, container), Record(FourCC("qAsi"), 136)}).Children()[0], 8),
              -50);
    // Settings without dimensions: a status, then 0 and 0 whatever was sent in.
    const QT64TestReply dims = Call(kWMDimensions, {Typed8(18, container), I32(5), I32(6)});
    // Stops here if the size is wrong, since the next lines index the elements.
    ASSERT_EQ(dims.Children().size(), 3u);
    EXPECT_EQ(QT64TypedValue<int32_t>(dims.Children()[0], 8), -50);
    EXPECT_EQ(QT64TypedValue<int32_t>(dims.Children()[1], 8), 0);
    EXPECT_EQ(QT64TypedValue<int32_t>(dims.Children()[2], 8), 0);
    // No strings and no pointer reach the finisher as "" and null: only the missing file answers.
    EXPECT_EQ(QT64TypedValue<int32_t>(Call(kFinish, {MxWriteTFSSpec(file.Missing()), I32(0), Byte(0), NoString(),
                                                     NoString(), EmptyVector(), EmptyVector()})
                                          .Children()[0],
                                      8),
              -43);
    // No frame bytes: -43.
    EXPECT_EQ(
        QT64TypedValue<int32_t>(
            Call(kPreview, {spec, I32(8), I32(8), I32(8), I32(8), Typed8(18, 0), Byte(0), I32(64)}).Children()[0], 8),
        -43);
    // The world answered is a real one.
    const QT64TestReply world = Call(kCreateGWorld, {Record(FourCC("qRec"), 8), U32(32)});
    EXPECT_EQ(QT64TypedValue<uint64_t>(world.Children()[0], 18), 0u);   // an empty box makes none
    // Top, left, bottom, right: 12 high and 16 wide, as the bounds read back below confirm.
    QT64Rect box{0, 0, 12, 16};
    const QT64TestReply made = Call(kCreateGWorld, {MxElement(FourCC("qRec"), 8, &box), U32(32)});
    const uint64_t gworld = QT64TypedValue<uint64_t>(made.Children()[0], 18);
    ASSERT_NE(gworld, 0u);
    Rect bounds;
    GetPortBounds(reinterpret_cast<GWorldPtr>(uintptr_t(gworld)), &bounds);
    EXPECT_EQ(bounds.bottom, 12);
    EXPECT_EQ(bounds.right, 16);
    // The reply passed ownership of the world to its receiver.
    DisposeGWorld(reinterpret_cast<GWorldPtr>(uintptr_t(gworld)));
    QTDisposeAtomContainer(settings);
}

TEST_F(UQTShims64EntriesTest, AliasRepliesStatusThenHandleAndIgnoresTheValueSent)
{
    ScratchFile file;
    // A value that names no handle is sent in: it is read for its form only.
    const QT64TestReply r = Call(kAlias, {Typed8(18, 0x5678), MxWriteTFSSpec(file.Spec())});
    ASSERT_EQ(r.code, 0);
    const auto children = r.Children();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(QT64TypedValue<int32_t>(children[0], 8), 0);
    ASSERT_EQ(MxTagOf(children[1]), MxTypedTag(18));
    ASSERT_EQ(MxLengthOf(children[1]), 8u);
    const uint64_t alias = QT64TypedValue<uint64_t>(children[1], 18);
    ASSERT_NE(alias, 0u);
    // A reply echoing the number sent in would show up here.
    ASSERT_NE(alias, 0x5678u);
    AliasHandle h = reinterpret_cast<AliasHandle>(uintptr_t(alias));
    // Checked before the value is used as an alias, as it arrived as a bare number.
    ASSERT_TRUE(IsHandleValid(reinterpret_cast<Handle>(h)));
    // Resolving the alias and comparing file references shows that it leads to the scratch file,
    // however its path is spelled.
    FSRef resolved;
    Boolean changed = false;
    ASSERT_EQ(FSResolveAlias(nullptr, h, &resolved, &changed), noErr);
    const FSRef expected = file.Spec().MakeFSRef();
    EXPECT_EQ(FSCompareFSRefs(&resolved, &expected), noErr);
    DisposeHandle(reinterpret_cast<Handle>(h));
}

}   // namespace
