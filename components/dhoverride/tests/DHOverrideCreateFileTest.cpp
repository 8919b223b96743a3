// Creating the output file through the File Manager, from an existing target or from the name a missing
// target's alias record holds, and the captured handler's turn whenever that attempt fails.

#include "DHOverrideTestSupport.h"

#include "foundation/TFSSpec.h"

#include <ByteOrder.h>
#include <CarbonCore/Resources.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace dhotest;

// Returns 0 both when the path leads to no item and when its catalog information can't be read.
// The Finder information arrives as raw bytes and is therefore copied into a FileInfo.
OSType CreatorOf(const std::string& path)
{
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr)
        return 0;
    FSCatalogInfo info{};
    if (FSGetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr) != noErr)
        return 0;
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    return fi.fileCreator;
}

// Reads the Finder information, changes creator and type and writes it back, so that the other
// fields in the same bytes keep their values. A failed ASSERT leaves this function only; the
// calling test goes on.
void SetCreator(const std::string& path, OSType creator)
{
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    FSCatalogInfo info{};
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr), noErr);
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    fi.fileCreator = creator;
    fi.fileType = FourCC("MooV");
    std::memcpy(info.finderInfo, &fi, sizeof fi);
    ASSERT_EQ(FSSetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info), noErr);
}

bool HasResourceFork(const std::string& path)
{
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr)
        return false;
    // Permission 1 is read only, so the check does not alter the file. A fork that can't be opened
    // as a resource file gives no positive reference number and counts as absent.
    const ResFileRefNum r = FSOpenResFile(&ref, 1);
    if (r <= 0)
        return false;
    CloseResFile(r);
    return true;
}

/// An alias of an item that need not exist: the folder and a name.
Handle AliasOfMissing(const std::string& folder, const std::string& name)
{
    FSRef parent;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &parent, nullptr), noErr);
    // Widens byte by byte, so the name has to be ASCII. The folder must exist for FSPathMakeRef to
    // resolve it, whereas the name is only text in the record.
    std::vector<UniChar> u(name.begin(), name.end());
    AliasHandle alias = nullptr;
    Boolean isDirectory = false;
    EXPECT_EQ(FSNewAliasMinimalUnicode(&parent, u.size(), u.data(), &alias, &isDirectory), noErr);
    return reinterpret_cast<Handle>(alias);
}

/// The offset of the record's tag-14 item (version 2), or 0.
size_t NameItem(Handle h)
{
    const auto* p = reinterpret_cast<const uint8_t*>(*h);
    const size_t total = LoadBE16(p + 4);
    // Items begin at byte 150, each with a tag and a length of two big-endian bytes. The limit is
    // the size the record declares at offset 4, not the size of the handle.
    for (size_t at = 150; at + 4 < total;) {
        const uint16_t tag = LoadBE16(p + at), length = LoadBE16(p + at + 2);
        if (tag == 14)
            return at;
        // Data of odd length is followed by a padding byte: length 5 advances by 4 + 5 + 1 = 10,
        // length 8 by 12.
        at += 4 + length + (length & 1);
    }
    return 0;
}

class DHOverrideCreateFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        override_ = InstallOverride();
        ASSERT_NE(override_, nullptr);
        ASSERT_EQ(OpenAComponent(override_, &ci), noErr);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, and the instance may then still be
        // null.
        if (ci)
            CloseComponent(ci);
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    /// Creates through the override on the alias; the result and whether the captured handler was asked.
    std::pair<ComponentResult, size_t> Create(Handle alias, OSType creator, bool deleteExisting, UInt32 flags,
                                              bool withFlags = true)
    {
        EXPECT_EQ(DataHSetDataRef(ci, alias), noErr);
        // The alias is given up to this function: it is disposed as soon as the data reference is
        // set, so a caller must not use it afterwards.
        DisposeHandle(alias);
        // Cleared after the data reference is set, so that only calls made during the creation are
        // counted. The form without flags is counted under the flags selector too, since the
        // captured handler is asked through that one.
        Recorder().Clear();
        const ComponentResult r = withFlags ? DataHCreateFileWithFlags(ci, creator, deleteExisting, flags)
                                            : DataHCreateFile(ci, creator, deleteExisting);
        return {r, Recorder().Calls(kDataHCreateFileWithFlagsSelect).size()};
    }
    TempDir dir;
    Component override_ = nullptr;
    ComponentInstance ci = nullptr;
};

TEST_F(DHOverrideCreateFileTest, AnExistingTargetIsKeptOrMadeAgain)
{
    // Flags 0 asks for a resource fork and 1 leaves it out. A kept file ignores the creator
    // passed, so NEWC leaves OLDC in place; a file made again is empty and takes the given
    // creator, or the old one when 0 is passed.
    struct Case {
        const char* name;
        bool deleteExisting;
        OSType creator;
        UInt32 flags;
        size_t sizeAfter;
        OSType creatorAfter;
        bool resourceFork;
    } cases[] = {
        {"kept, fork requested", false, 0, 0, 5, FourCC("OLDC"), true},
        {"kept, no fork", false, FourCC("NEWC"), 1, 5, FourCC("OLDC"), false},
        {"made again, old creator", true, 0, 1, 0, FourCC("OLDC"), false},
        {"made again, new creator and a fork", true, FourCC("NEWC"), 0, 0, FourCC("NEWC"), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("e" + std::to_string(n++) + ".mov");
        WriteFile(path, Bytes{1, 2, 3, 4, 5});
        SetCreator(path, FourCC("OLDC"));
        const auto [result, asked] = Create(AliasOf(path), c.creator, c.deleteExisting, c.flags);
        EXPECT_EQ(result, noErr);
        EXPECT_EQ(asked, 0u);
        EXPECT_EQ(ReadFile(path).size(), c.sizeAfter);
        EXPECT_EQ(CreatorOf(path), c.creatorAfter);
        EXPECT_EQ(HasResourceFork(path), c.resourceFork);
    }
    // An existing fork counts as made.
    const std::string twice = Path("twice.mov");
    WriteFile(twice, {});
    EXPECT_EQ(Create(AliasOf(twice), 0, false, 0).first, noErr);
    const auto again = Create(AliasOf(twice), 0, false, 0);
    EXPECT_EQ(again.first, noErr);
    EXPECT_EQ(again.second, 0u);
}

TEST_F(DHOverrideCreateFileTest, AMissingTargetIsMadeFromTheNameInItsRecord)
{
    for (const UInt32 flags : {0u, 1u}) {
        SCOPED_TRACE(flags);
        const std::string name = flags ? "ninechar1" : "ninechar0";
        Handle alias = AliasOfMissing(dir.path, name);
        const size_t item = NameItem(alias);
        ASSERT_NE(item, 0u);
        EXPECT_EQ(LoadBE16(reinterpret_cast<uint8_t*>(*alias) + item + 2), 20);   // count and nine characters
        // deleteExisting is true although there is nothing to delete, and the missing file must
        // not turn that into an error.
        const auto [result, asked] = Create(alias, 0, true, flags);
        EXPECT_EQ(result, noErr);
        EXPECT_EQ(asked, 0u);
        ASSERT_TRUE(Exists(Path(name)));
        // With creator 0 and no old file to take one from, the new file gets 'TVOD'.
        EXPECT_EQ(CreatorOf(Path(name)), FourCC("TVOD"));
        EXPECT_EQ(HasResourceFork(Path(name)), flags == 0);
    }
    const auto given = Create(AliasOfMissing(dir.path, "given.mov"), FourCC("GIVN"), false, 1);
    EXPECT_EQ(given.first, noErr);
    EXPECT_EQ(CreatorOf(Path("given.mov")), FourCC("GIVN"));
}

TEST_F(DHOverrideCreateFileTest, TheCapturedHandlerDecidesWhenTheOwnAttemptFails)
{
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    // The rows hold functions because Create disposes of the alias it is given. A folder exists
    // but can't serve as the output file; the counts 0 and 256 lie just outside 1 to 255, the
    // lengths an HFSUniStr255 can hold for a name.
    struct Case {
        const char* name;
        std::function<Handle()> alias;
        bool plainCreate;
    } cases[] = {
        {"a folder", [&] { return AliasOf(Path("folder")); }, false},
        {"a folder, the 32-bit selector", [&] { return AliasOf(Path("folder")); }, true},
        {"a count of 0",
         [&] {
             Handle h = AliasOfMissing(dir.path, "c0.mov");
             StoreBE16(reinterpret_cast<uint8_t*>(*h) + NameItem(h) + 4, 0);
             return h;
         },
         false},
        {"a count of 256",
         [&] {
             Handle h = AliasOfMissing(dir.path, "c256.mov");
             StoreBE16(reinterpret_cast<uint8_t*>(*h) + NameItem(h) + 4, 256);
             return h;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [result, asked] = Create(c.alias(), 0, false, 0, !c.plainCreate);
        EXPECT_EQ(asked, 1u);   // the caller sees that handler's answer
        (void)result;
    }
    EXPECT_EQ(DHOverride::CreateFileWithFlags(nullptr, 0, false, 0), paramErr);
    EXPECT_EQ(DHOverride::CreateFile(nullptr, 0, false), paramErr);
}

TEST(DHOverrideAliasNameTest, OnlyAWellFormedPlainNameIsRead)
{
    Handle base = AliasOfMissing("/tmp", "abc");
    ASSERT_NE(base, nullptr);
    // The rows patch at fixed distances from the item: its length at +2, the count at +4 and the
    // characters from +6, two bytes each. For "abc" the length is 2 + 3 x 2 = 8, and +8 is the
    // 'b'.
    const size_t item = NameItem(base);
    ASSERT_NE(item, 0u);
    const Size size = GetHandleSize(base);
    // The item takes 12 bytes, 4 of header and 8 of data. A declared size of item + 8 therefore
    // cuts it off, a count of 4 would need 10 bytes of data, and a length of 2 has room for the
    // count but for no character.
    struct Case {
        const char* name;
        std::function<void(Handle)> edit;
        OSErr expected;
        std::u16string read;
    } cases[] = {
        {"as made", [](Handle) {}, noErr, u"abc"},
        {"version 3 start", [](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + 6, 3); }, paramErr, u""},
        {"version 4", [](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + 6, 4); }, paramErr, u""},
        {"a declared size beyond the handle",
         [&](Handle h) {
             // The record claims far more than the handle holds, which ends right after the count.
             // The declared size alone is thus no sufficient bound for reading the name.
             StoreBE16(reinterpret_cast<uint8_t*>(*h) + 4, 0xFFF0);
             SetHandleSize(h, Size(item + 6));   // the item's data lies past the handle
         },
         paramErr, u""},
        {"a declared size of 7", [](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + 4, 7); }, paramErr, u""},
        {"an item ending past the declared size",
         [&](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + 4, uint16_t(item + 8)); }, paramErr, u""},
        {"a negative item length", [&](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + item + 2, 0x8004); },
         paramErr, u""},
        {"an item length below 3", [&](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + item + 2, 2); }, paramErr,
         u""},
        {"a count longer than the item", [&](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + item + 4, 3 + 1); },
         paramErr, u""},
        {"the name \"..\"",
         [&](Handle h) {
             auto* p = reinterpret_cast<uint8_t*>(*h) + item + 4;
             StoreBE16(p, 2);
             StoreBE16(p + 2, '.');
             StoreBE16(p + 4, '.');
         },
         paramErr, u""},
        {"a name with ':'", [&](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + item + 8, ':'); }, paramErr,
         u""},
        {"a name with '/'", [&](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + item + 8, '/'); }, paramErr,
         u""},
        {"a name with NUL", [&](Handle h) { StoreBE16(reinterpret_cast<uint8_t*>(*h) + item + 8, 0); }, paramErr, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row edits its own copy, since an edit may shrink the handle or spoil the record for
        // the rows after it.
        Handle h = NewHandle(size);
        std::memcpy(*h, *base, size_t(size));
        c.edit(h);
        HFSUniStr255 name{};
        EXPECT_EQ(DHOverride::AliasTargetName(h, name), c.expected);
        if (c.expected == noErr) {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.unicode), name.length), c.read);
        }
        DisposeHandle(h);
    }
    HFSUniStr255 name{};
    EXPECT_EQ(DHOverride::AliasTargetName(nullptr, name), paramErr);
    DisposeHandle(base);
}

}   // namespace
