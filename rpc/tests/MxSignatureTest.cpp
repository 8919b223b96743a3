/*
 * Checks the texts that identify methods between processes, and the registry that is keyed by
 * them. A signature starts from a kind and a qualified name; types are then added, and the result
 * is one text with marks such as $c for constant and $st for static. The tests compare these texts
 * letter by letter, follow the growth of the text buffer, and then register entries under such a
 * text and look them up again by text and by address.
 */
#include "rpc/MxMethodRegistry.h"
#include "rpc/MxSignature.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(MxSignatureTest, DeclarationsAndTheirTexts)
{
    struct Case {
        const char* declaration;   // the C++ declaration the row stands for
        MxSignature signature;
        const char* text;
    };
    // Type texts lose their outer blanks and keep one blank between words. A blank follows '<' and
    // ',' in templates, so std::map<int,char> becomes std::map< int, char>, but none is put before
    // the '&' of "TFSSpec&". Generic operations keep only the class part of the name, and an
    // unknown kind drops the name altogether.
    const Case cases[] = {
        {"CSharedChunk::CSharedChunk(unsigned long long)",
         MxSignature(kMxConstructor, "CSharedChunk::CSharedChunk").AddType("unsigned long long"),
         "CSharedChunk::CSharedChunk/unsigned long long"},
        {"CSharedChunk::~CSharedChunk()", MxSignature(kMxDestructor, "CSharedChunk::CSharedChunk"), "CSharedChunk::~CSharedChunk"},
        {"MxUID CSharedChunk::GetUIDAndSize(unsigned long long &) const",
         MxSignature(kMxMethod, "CSharedChunk::GetUIDAndSize$c").AddTypes({"MxUID", "unsigned long long &"}),
         "CSharedChunk::GetUIDAndSize$c/MxUID/unsigned long long &"},
        {"the same, constant flag given", MxSignature(kMxMethod, "CSharedChunk::GetUIDAndSize", true).AddTypes({"MxUID", "unsigned long long &"}),
         "CSharedChunk::GetUIDAndSize$c/MxUID/unsigned long long &"},
        {"static void CSharedPool::FreeRaw(const CSharedRawPointer &)",
         MxSignature(kMxStatic, "CSharedPool::FreeRaw").AddTypes({"void", "  const \t CSharedRawPointer  &  "}),
         "CSharedPool::FreeRaw$st/void/const CSharedRawPointer &"},
        {"QT64TimeValue QT64::GetMovieDuration(QT64Movie)", MxSignature(kMxStatic, "QT64::GetMovieDuration").AddTypes({"QT64TimeValue", "QT64Movie"}),
         "QT64::GetMovieDuration$st/QT64TimeValue/QT64Movie"},
        {"virtual long Peer::Get() const, in the other process", MxSignature(kMxPeerVirtual, " Peer::Get ", true).AddType("long"),
         "Peer::Get$c$vi/long"},
        {"int f(std::vector<int>&)", MxSignature(kMxStatic, "U::F").AddTypes({"int", "std::vector<int> &"}),
         "U::F$st/int/std::vector< int> &"},
        {"reference written without a blank", MxSignature(kMxStatic, "U::G").AddTypes({"void", "TFSSpec&", "const TCFString &"}),
         "U::G$st/void/TFSSpec&/const TCFString &"},
        {"std::map<int,char>", MxSignature(kMxStatic, "U::H").AddTypes({"void", "std::map<int,char>"}),
         "U::H$st/void/std::map< int, char>"},
        {"destructor name keeps its tilde", MxSignature(kMxMethod, "A::~A").AddType("void"), "A::~A/void"},
        {"generic operation", MxSignature(kMxOpShadowDelete, "CSharedBlock"), "CSharedBlock::$sd"},
        {"class part before '('", MxSignature(kMxOpGetReference, "void CSharedPool::Make(int)"), "CSharedPool::$gr"},
        {"unknown kind", MxSignature(99, "X::Y").AddType("int"), "/int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declaration);
        EXPECT_STREQ(c.signature.Text(), c.text);
        EXPECT_EQ(c.signature.Length(), int32_t(std::strlen(c.text)));
    }
}

TEST(MxSignatureTest, GrowthDoublesFrom256)
{
    MxSignature s(kMxStatic, "X::F");
    EXPECT_EQ(s.Capacity(), 256);
    const std::string longType(200, 'a');
    s.AddType(longType.c_str());
    // The text is now 208 characters long, 7 for X::F$st, a slash and 200 more, so the buffer
    // doubles before 256 is reached.
    EXPECT_EQ(s.Capacity(), 512);
    EXPECT_EQ(MxSignature::Copy(s).Capacity(), 512);
}

namespace {
// EntryA and EntryB behave alike; only their addresses differ, and the registry tells them apart
// by these.
int32_t EntryA(MxMessageContext&) { return 0; }
int32_t EntryB(MxMessageContext&) { return 0; }
void TypedA() {}
}   // namespace

TEST(MxSignatureTest, RegisteringAgain)
{
    // The registry is shared by the whole process, so the name has to be one that no other test
    // registers.
    const MxSignature s = MxSignature(kMxStatic, "MxSignatureTest::Twice").AddType("void");
    MxRegisterMethod(s, &TypedA, &EntryA);
    MxRegisterMethod(s, &TypedA, &EntryA);   // the same entries: accepted
    int32_t code = 0;
    try {
        MxRegisterMethod(s, &TypedA, &EntryB);
    } catch (const LException& e) {
        code = e.GetCode();
    }
    EXPECT_EQ(code, -10101001);
    MxMethodEntries entries;
    ASSERT_TRUE(MxFindMethodEntries(s.Text(), &entries));
    EXPECT_EQ(entries.message, &EntryA);   // the first registration stays
    EXPECT_EQ(MxFindMethodSignature(uint64_t(uintptr_t(&EntryA))), s.Text());
    EXPECT_EQ(MxFindMethodSignature(0), "");
    // The refused registration left no trace of EntryB in the look-up by address.
    EXPECT_EQ(MxFindMethodSignature(uint64_t(uintptr_t(&EntryB))), "");
    // Registering also declared the method under its class, named by the part before "::".
    const MxStubMethod* declared = MxGetStubRegistry().FindMethod(s.Text());
    ASSERT_NE(declared, nullptr);
    ASSERT_NE(declared->owner, nullptr);
    EXPECT_EQ(declared->owner->name, "MxSignatureTest");
    EXPECT_TRUE(declared->owner->implementedHere);
}
