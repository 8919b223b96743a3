/*
 * Checks resource files and alias records, largely against bytes laid out by hand.
 * WriteResourceFork and ReadResourceFork use the File Manager's fork calls, so what the Resource
 * Manager parses or writes is compared with bytes it did not produce itself. Resource calls depend
 * on shared state: the current file, the chain of open files and the last ResError. Tests
 * therefore close the files they open, and read ResError before the next resource call. The files
 * live in a ScratchFolder made by each test.
 */
#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>

#include "TestFolder.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Creates a file and writes the bytes at the start of its resource fork, with no check that they
// form a valid map, so malformed forks can be made too. Failures are reported with EXPECT because
// the ASSERT macros cannot be used in a function that returns a value.
FSRef WriteResourceFork(const ScratchFolder& dir, const char* name, const std::vector<uint8_t>& bytes)
{
    FSRef folder = dir.Ref();
    std::u16string n = U(name);
    FSRef ref;
    EXPECT_EQ(FSCreateFileUnicode(&folder, n.size(), UC(n), kFSCatInfoNone, nullptr, &ref, nullptr), noErr);
    HFSUniStr255 fork;
    FSGetResourceForkName(&fork);
    FSIORefNum r;
    EXPECT_EQ(FSOpenFork(&ref, fork.length, fork.unicode, fsRdWrPerm, &r), noErr);
    ByteCount done;
    EXPECT_EQ(FSWriteFork(r, fsFromStart, 0, ByteCount(bytes.size()), bytes.data(), &done), noErr);
    FSCloseFork(r);
    return ref;
}

// Returns the whole fork as raw bytes, sized from FSGetForkSize, so a comparison also catches
// extra bytes at the end. A fork of length zero gives an empty vector.
std::vector<uint8_t> ReadResourceFork(const FSRef& ref)
{
    HFSUniStr255 fork;
    FSGetResourceForkName(&fork);
    FSIORefNum r;
    EXPECT_EQ(FSOpenFork(&ref, fork.length, fork.unicode, fsRdPerm, &r), noErr);
    SInt64 size = 0;
    FSGetForkSize(r, &size);
    std::vector<uint8_t> b(static_cast<size_t>(size));
    ByteCount done;
    FSReadFork(r, fsFromStart, 0, ByteCount(size), b.data(), &done);
    FSCloseFork(r);
    return b;
}

// Turns a Pascal string into a std::string: the first byte is the length and the text follows
// without a terminator, so 3, 'a', 'b', 'c' gives "abc".
std::string P(const unsigned char* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

// A classic resource fork by hand: 'STR#' 128 with two strings, and 'TEXT' 200 named "Hi", purgeable.
std::vector<uint8_t> ClassicFixture()
{
    // Offsets in the map have different bases. Reference lists count from the type list, so 'TEXT'
    // has its list at 28 + 30 = 58 in the map. Names count from the name list at 70, and data
    // offsets from the data area, so 'TEXT' 200 begins at 16 + 15 = 31 in the fork with its length
    // word. Type and resource counts are stored less one. Inserting a byte anywhere means
    // adjusting these offsets and the lengths in the header.
    std::vector<uint8_t> f = {
        0x00, 0x00, 0x00, 0x10,   // data offset 16
        0x00, 0x00, 0x00, 0x29,   // map offset 41
        0x00, 0x00, 0x00, 0x19,   // data length 25
        0x00, 0x00, 0x00, 0x4A,   // map length 74
        // data area
        0x00, 0x00, 0x00, 0x0B,   // resource 1: 11 bytes
        0x00, 0x02,               // two strings
        0x03, 'o', 'n', 'e', 0x04, 't', 'w', 'o', '!',
        0x00, 0x00, 0x00, 0x06,   // resource 2: 6 bytes
        'h', 'e', 'l', 'l', 'o', '.',
        // map
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // header copy
        0x00, 0x00, 0x00, 0x00,   // next map
        0x00, 0x00,               // file reference
        0x00, 0x00,               // attributes
        0x00, 0x1C,               // type list at 28
        0x00, 0x46,               // name list at 70
        0x00, 0x01,               // two types
        'S', 'T', 'R', '#', 0x00, 0x00, 0x00, 0x12,   // one resource, references at 18
        'T', 'E', 'X', 'T', 0x00, 0x00, 0x00, 0x1E,   // one resource, references at 30
        0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0,   // id 128, no name, data at 0
        0x00, 0xC8, 0x00, 0x00, 0x20, 0x00, 0x00, 0x0F, 0, 0, 0, 0,   // id 200, name at 0, purgeable, data at 15
        0x02, 'H', 'i', 0x00,     // name list (padded)
    };
    return f;
}

} // namespace

TEST(ResourceManagerTest, ReadsClassicFixture)
{
    ScratchFolder dir;
    std::vector<uint8_t> bytes = ClassicFixture();
    // The map is the last part of the fork, so its offset plus its length must equal the total,
    // 115. This catches an edit to the fixture that forgot the header.
    ASSERT_EQ(bytes.size(), 41u + 74u);
    FSRef ref = WriteResourceFork(dir, "fixture", bytes);
    ResFileRefNum file = FSOpenResFile(&ref, fsRdPerm);
    ASSERT_GT(file, 0) << ResError();
    EXPECT_EQ(CurResFile(), file);
    Str255 s;
    GetIndString(s, 128, 2);
    EXPECT_EQ(P(s), "two!");
    // String indexes start at 1 and the list holds two, so index 3 must give an empty string and
    // not leave "two!" in the buffer.
    GetIndString(s, 128, 3);
    EXPECT_EQ(P(s), "");
    Handle text = Get1NamedResource(FourCC("TEXT"), reinterpret_cast<const UInt8*>("\x02Hi"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(GetHandleSize(text), 6);
    EXPECT_EQ(std::string(*text, 6), "hello.");
    EXPECT_EQ(GetResAttrs(text), resPurgeable);
    EXPECT_EQ(ResError(), noErr);
    ResID id;
    ResType type;
    Str255 name;
    GetResInfo(text, &id, &type, name);
    EXPECT_EQ(id, 200);
    EXPECT_EQ(type, FourCC("TEXT"));
    EXPECT_EQ(P(name), "Hi");
    EXPECT_EQ(Get1Resource(FourCC("TEXT"), 200), text);   // loaded once
    EXPECT_EQ(Count1Resources(FourCC("STR#")), 1);
    EXPECT_EQ(Count1Types(), 2);
    // The file does hold 'TEXT' resources, so this shows that a known type with an unknown id
    // gives null and resNotFound.
    EXPECT_EQ(Get1Resource(FourCC("TEXT"), 201), nullptr);
    EXPECT_EQ(ResError(), resNotFound);
    CloseResFile(file);
    EXPECT_EQ(ResError(), noErr);
}

TEST(ResourceManagerTest, MalformedMapsAreRefused)
{
    ScratchFolder dir;
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // Each case changes one low byte of the fixture, whose map starts at 41. Byte 7 moves the map
    // to 42, so it ends at 116 of 115 bytes. Byte 78 is map byte 37: the 'STR#' list goes to 28 +
    // 255 = 283 in a map of 74. Byte 106 is map byte 65: the 'TEXT' data offset becomes 64 in a
    // data area of 25. Byte 102 is map byte 61: the name goes to 70 + 64 = 134. A change to the
    // fixture's layout must change these positions too.
    const Case cases[] = {{"map past end", 7, 0x2A},
                          {"reference list past map", 78, 0xFF},
                          {"data offset past data", 106, 0x40},
                          {"name past map", 102, 0x40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = ClassicFixture();
        bytes[c.at] = c.value;
        // The case text is also the file name, so it must be unique within the folder and valid as
        // a name.
        FSRef ref = WriteResourceFork(dir, c.what, bytes);
        EXPECT_EQ(FSOpenResFile(&ref, fsRdPerm), -1);
        EXPECT_EQ(ResError(), mapReadErr);
    }
}

TEST(ResourceManagerTest, WrittenFileReadsBackByteForByte)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    std::u16string n = u"res";
    FSRef ref;
    FSCreateResFile(&folder, n.size(), UC(n), kFSCatInfoNone, nullptr, &ref, nullptr);
    ASSERT_EQ(ResError(), noErr);
    FSCreateResFile(&folder, n.size(), UC(n), kFSCatInfoNone, nullptr, nullptr, nullptr);
    EXPECT_EQ(ResError(), dupFNErr);
    ResFileRefNum file = FSOpenResFile(&ref, fsRdWrPerm);
    ASSERT_GT(file, 0);
    Handle h = NewHandle(3);
    std::memcpy(*h, "abc", 3);
    AddResource(h, FourCC("TEXT"), 5, reinterpret_cast<const UInt8*>("\x01N"));
    ASSERT_EQ(ResError(), noErr);
    // The refused call must leave no trace: the expected bytes below hold only id 5 with its name.
    AddResource(h, FourCC("TEXT"), 6, nullptr);
    EXPECT_EQ(ResError(), addResFailed);   // already a resource
    UpdateResFile(file);
    ASSERT_EQ(ResError(), noErr);
    CloseResFile(file);
    // The data area starts at 256, and what the 16-byte header leaves of that space is zero. The
    // header reads data at 256, map at 256 + 7 = 263, data length 4 + 3 = 7 and map length 52,
    // which is 28 fixed bytes, 2 for the type count, 8 for the type, 12 for the reference and 2
    // for the name.
    std::vector<uint8_t> expected(256, 0);
    const uint8_t tail[] = {
        0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c',   // data at 256
        // map at 263
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x34,   // header copy
        0x00, 0x00, 0x00, 0x00,   // next map
        0x00, 0x00,               // file reference
        0x00, 0x00,               // attributes
        0x00, 0x1C,               // type list at 28
        0x00, 0x32,               // name list at 50
        0x00, 0x00,               // one type
        'T', 'E', 'X', 'T', 0x00, 0x00, 0x00, 0x0A,   // one resource, references at 10
        0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0,   // id 5, name at 0, data at 0
        0x01, 'N',
    };
    const uint8_t head[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x34};
    std::memcpy(expected.data(), head, sizeof head);
    expected.insert(expected.end(), std::begin(tail), std::end(tail));
    EXPECT_EQ(ReadResourceFork(ref), expected);
}

TEST(ResourceManagerTest, RoundTripChainAndHandleOwnership)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    std::u16string n1 = u"first", n2 = u"second";
    FSRef r1, r2;
    FSCreateResFile(&folder, n1.size(), UC(n1), kFSCatInfoNone, nullptr, &r1, nullptr);
    FSCreateResFile(&folder, n2.size(), UC(n2), kFSCatInfoNone, nullptr, &r2, nullptr);
    ResFileRefNum f1 = FSOpenResFile(&r1, fsRdWrPerm);
    ASSERT_GT(f1, 0);
    // 'STR#' with three entries, a 'STR ' and a named resource with attributes.
    const uint8_t list[] = {0x00, 0x03, 0x01, 'a', 0x00, 0x02, 'c', 'c'};
    // AddResource hands the handle to the open resource file, so the three handles added here are
    // not disposed by the test.
    Handle h = NewHandle(sizeof list);
    std::memcpy(*h, list, sizeof list);
    AddResource(h, FourCC("STR#"), 300, nullptr);
    Handle s = NewHandle(4);
    std::memcpy(*s, "\x03" "abc", 4);
    AddResource(s, FourCC("STR "), 301, nullptr);
    Handle named = NewHandle(1);
    **named = 7;
    AddResource(named, FourCC("blob"), 1, reinterpret_cast<const UInt8*>("\x04" "Name"));
    SetResAttrs(named, resProtected | resPurgeable);
    // There is no UpdateResFile before this, so the close itself has to write the added resources
    // and their attributes. The reads after reopening depend on it.
    CloseResFile(f1);
    ASSERT_EQ(ResError(), noErr);

    // The order of opening matters: the file opened last becomes the current one and is searched
    // first. The second file has no resources, so whatever is found below comes from the first
    // file by way of the chain, while Get1Resource stops at the current file.
    f1 = FSOpenResFile(&r1, fsRdPerm);
    ResFileRefNum f2 = FSOpenResFile(&r2, fsRdWrPerm);
    ASSERT_GT(f2, 0);
    EXPECT_EQ(CurResFile(), f2);
    Str255 out;
    GetIndString(out, 300, 1);
    EXPECT_EQ(P(out), "a");
    GetIndString(out, 300, 2);
    EXPECT_EQ(P(out), "");
    GetIndString(out, 300, 3);
    EXPECT_EQ(P(out), "cc");
    StringHandle str = GetString(301);
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(P(*str), "abc");
    EXPECT_EQ(Get1Resource(FourCC("STR "), 301), nullptr);   // not in the current file
    Handle blob = GetNamedResource(FourCC("blob"), reinterpret_cast<const UInt8*>("\x04" "Name"));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(GetResAttrs(blob), resProtected | resPurgeable);
    EXPECT_EQ(HomeResFile(blob), f1);
    // A released resource loads afresh; a detached one becomes a plain handle.
    ReleaseResource(blob);
    EXPECT_EQ(ResError(), noErr);
    Handle again = GetResource(FourCC("blob"), 1);
    ASSERT_NE(again, nullptr);
    // Detaching passes ownership to the caller. The resource calls no longer know the handle, and
    // the DisposeHandle below is then the right way to free it.
    DetachResource(again);
    GetResAttrs(again);
    EXPECT_EQ(ResError(), resNotFound);
    DisposeHandle(again);
    EXPECT_EQ(MemError(), noErr);
    Handle plain = NewHandle(1);
    GetResAttrs(plain);
    EXPECT_EQ(ResError(), resNotFound);
    DisposeHandle(plain);
    UseResFile(f1);
    EXPECT_NE(Get1Resource(FourCC("STR "), 301), nullptr);
    // With both files closed no current file is left, so CurResFile gives 0 and the chain search
    // finds nothing. The 0 also relies on earlier tests in the same process having closed their
    // files.
    CloseResFile(f2);
    CloseResFile(f1);
    EXPECT_EQ(CurResFile(), 0);
    EXPECT_EQ(GetResource(FourCC("STR "), 301), nullptr);
}

TEST(ResourceManagerTest, AliasRecordsAndAliasFiles)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    std::u16string n = u"a:b";   // a name with the HFS '/', passed in its POSIX form
    FSRef target;
    std::u16string real = u"a/b";
    ASSERT_EQ(FSCreateFileUnicode(&folder, real.size(), UC(real), kFSCatInfoNone, nullptr, &target, nullptr), noErr);
    AliasHandle alias = nullptr;
    ASSERT_EQ(FSNewAlias(&folder, &target, &alias), noErr);
    // Tag 2: the volume name, then the absolute path with '/' as ':'.
    const auto* rec = reinterpret_cast<const uint8_t*>(*alias);
    Size size = GetHandleSize(reinterpret_cast<Handle>(alias));
    EXPECT_EQ(rec[6] << 8 | rec[7], 2);
    EXPECT_EQ(Size(rec[4] << 8 | rec[5]), size);
    HFSUniStr255 volName;
    FSCatalogInfo fi;
    FSGetCatalogInfo(&folder, kFSCatInfoVolume, &fi, nullptr, nullptr, nullptr);
    FSGetVolumeInfo(fi.volume, 0, nullptr, kFSVolInfoNone, nullptr, &volName, nullptr);
    std::string expectPath;
    for (UInt16 i = 0; i < volName.length; ++i)
        expectPath += char(volName.unicode[i]);
    // Builds the path the record should hold by swapping the two separators. On a volume called
    // "Disk", "/tmp/x/a:b" becomes "Disk:tmp:x:a/b", so the slash in the item's name is not taken
    // for a folder boundary.
    for (char c : dir / "a:b")
        expectPath += c == '/' ? ':' : c == ':' ? '/' : c;
    std::string tag2;
    // Walks the tagged entries that follow the 150 fixed bytes. Each has a two-byte tag and a
    // two-byte length, both big-endian, then data padded to an even size: a length of 5 advances
    // by 4 + 5 + 1 = 10. Tag 0xFFFF ends the list.
    for (Size at = 150; at + 4 <= size;) {
        int tag = rec[at] << 8 | rec[at + 1], len = rec[at + 2] << 8 | rec[at + 3];
        if (tag == 0xFFFF)
            break;
        if (tag == 2)
            tag2.assign(reinterpret_cast<const char*>(rec + at + 4), size_t(len));
        at += 4 + len + (len & 1);
    }
    EXPECT_EQ(tag2, expectPath);
    EXPECT_EQ(rec[130] << 8 | rec[131], 1);   // same folder: one level each way
    FSRef resolved;
    ASSERT_EQ(FSResolveAlias(nullptr, alias, &resolved, nullptr), noErr);
    EXPECT_EQ(FSCompareFSRefs(&resolved, &target), noErr);
    // A record whose declared size is larger than its handle is read within the handle: cut after its
    // fixed part, the classic fields still find the item; cut inside it, it is refused.
    Handle cut = reinterpret_cast<Handle>(alias);
    // HandToHand puts a copy in cut, so the resizing below leaves alias whole for the alias file
    // made later.
    ASSERT_EQ(HandToHand(&cut), noErr);
    SetHandleSize(cut, 160);
    FSRef viaClassic;
    ASSERT_EQ(FSResolveAlias(nullptr, reinterpret_cast<AliasHandle>(cut), &viaClassic, nullptr), noErr);
    EXPECT_EQ(FSCompareFSRefs(&viaClassic, &target), noErr);
    // 100 bytes is less than the 150 of the fixed part, so the classic fields are incomplete and
    // the record must be rejected as a bad parameter.
    SetHandleSize(cut, 100);
    EXPECT_EQ(FSResolveAlias(nullptr, reinterpret_cast<AliasHandle>(cut), &viaClassic, nullptr), paramErr);
    DisposeHandle(cut);

    // A missing item: -43 with the folder and the name.
    AliasHandle missing = nullptr;
    std::u16string gone = u"gone.mov";
    // The item does not exist, yet the alias can be made, because this call takes a folder and a
    // name and needs no FSRef of the target.
    ASSERT_EQ(FSNewAliasMinimalUnicode(&folder, gone.size(), UC(gone), &missing, nullptr), noErr);
    FSSpec spec;
    EXPECT_EQ(ResolveAlias(nullptr, missing, &spec, nullptr), fnfErr);
    EXPECT_EQ(SInt16(spec.vRefNum), fi.volume);
    EXPECT_EQ(P(spec.name), "gone.mov");
    FSCatalogInfo folderInfo;
    FSGetCatalogInfo(&folder, kFSCatInfoNodeID, &folderInfo, nullptr, nullptr, nullptr);
    EXPECT_EQ(UInt32(spec.parID), folderInfo.nodeID);
    HFSUniStr255 targetName;
    CFStringRef path = nullptr;
    ASSERT_EQ(FSCopyAliasInfo(missing, &targetName, nullptr, &path, nullptr, nullptr), noErr);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(targetName.unicode), targetName.length), gone);
    ASSERT_NE(path, nullptr);
    // FSCopyAliasInfo returns a path that the caller owns, so it has to be released here.
    CFRelease(path);
    DisposeHandle(reinterpret_cast<Handle>(missing));

    // Names in a record that would climb out of their folder are refused.
    AliasHandle bad = nullptr;
    ASSERT_EQ(FSNewAliasMinimalUnicode(&folder, n.size(), UC(n), &bad, nullptr), noErr);
    DisposeHandle(reinterpret_cast<Handle>(bad));
    std::u16string dots = u"..";
    EXPECT_EQ(FSNewAliasMinimalUnicode(&folder, dots.size(), UC(dots), &bad, nullptr), bdNamErr);

    // An alias file resolves to its target.
    std::u16string aliasName = u"link";
    FSCatalogInfo info;
    // The kIsAlias Finder flag is set when the file is created and marks it as an alias file. The
    // rest of the catalog info is cleared so that no stray values go in with it.
    std::memset(&info, 0, sizeof info);
    FileInfo finder{0, 0, kIsAlias, {0, 0}, 0};
    std::memcpy(info.finderInfo, &finder, sizeof finder);
    FSRef aliasFile;
    FSCreateResFile(&folder, aliasName.size(), UC(aliasName), kFSCatInfoFinderInfo, &info, &aliasFile, nullptr);
    ASSERT_EQ(ResError(), noErr);
    ResFileRefNum file = FSOpenResFile(&aliasFile, fsRdWrPerm);
    ASSERT_GT(file, 0);
    // From here the file owns the alias handle, so the test does not dispose it. The record
    // reaches the disk in CloseResFile, which must come before the file is resolved.
    AddResource(reinterpret_cast<Handle>(alias), FourCC("alis"), 0, reinterpret_cast<const UInt8*>(""));
    CloseResFile(file);
    ASSERT_EQ(ResError(), noErr);
    // Resolving overwrites the FSRef it is given, so a copy is passed. The two flags start as the
    // opposite of what is expected, so a call that leaves them unset fails the test.
    FSRef walk = aliasFile;
    Boolean isFolder = true, wasAliased = false;
    ASSERT_EQ(FSResolveAliasFile(&walk, true, &isFolder, &wasAliased), noErr);
    EXPECT_TRUE(wasAliased);
    EXPECT_FALSE(isFolder);
    EXPECT_EQ(FSCompareFSRefs(&walk, &target), noErr);
}

// A new resource fork opens as a resource file at once: it holds the empty map, byte for byte, whether the
// file had no fork or an empty one; a fork with data is refused and kept.
TEST(ResourceManagerTest, CreatedResourceForkHoldsAnEmptyMap)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    const std::u16string forkName = u"RESOURCE_FORK";
    // The expected fork is 286 bytes: a 256-byte header area and a 30-byte map. Data and map both
    // start at 256 because the data length is 0. The type count is stored less one, so 0xFFFF
    // means none, and the name list offset of 30 is the end of the map.
    const std::vector<uint8_t> emptyMap = [] {
        std::vector<uint8_t> b(256 + 30, 0);
        const uint8_t header[16] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 30};
        std::memcpy(b.data(), header, 16);
        std::memcpy(b.data() + 256, header, 16);   // the map starts with a copy of the header
        b[256 + 24] = 0, b[256 + 25] = 28;         // type list offset
        b[256 + 26] = 0, b[256 + 27] = 30;         // name list offset
        b[256 + 28] = 0xFF, b[256 + 29] = 0xFF;    // no types
        return b;
    }();

    struct Case {
        const char* name;
        bool emptyForkFirst;
    } cases[] = {{"no fork", false}, {"an empty fork", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string n = U(c.name);
        FSRef ref;
        ASSERT_EQ(FSCreateFileUnicode(&folder, n.size(), UC(n), kFSCatInfoNone, nullptr, &ref, nullptr), noErr);
        // Opening the fork for writing and closing it without a write leaves it at length zero,
        // which the read confirms. Creation must accept that state as it does a file without a
        // fork.
        if (c.emptyForkFirst) {
            HFSUniStr255 fork;
            FSGetResourceForkName(&fork);
            FSIORefNum r = 0;
            ASSERT_EQ(FSOpenFork(&ref, fork.length, fork.unicode, fsRdWrPerm, &r), noErr);
            FSCloseFork(r);
            ASSERT_TRUE(ReadResourceFork(ref).empty());
        }
        ASSERT_EQ(FSCreateResourceFork(&ref, forkName.size(), UC(forkName), 0), noErr);
        EXPECT_EQ(ReadResourceFork(ref), emptyMap);

        ResFileRefNum file = FSOpenResFile(&ref, fsRdWrPerm);
        ASSERT_GT(file, 0);
        EXPECT_EQ(ResError(), noErr);
        EXPECT_EQ(Count1Resources(FourCC("TEXT")), 0);
        Handle h = NewHandle(3);
        std::memcpy(*h, "abc", 3);
        // Adding a resource shows that the new map can be extended as well as read, and it gives
        // the fork the data that the second creation below must not disturb.
        AddResource(h, FourCC("TEXT"), 7, reinterpret_cast<const UInt8*>(""));
        ASSERT_EQ(ResError(), noErr);
        CloseResFile(file);
        ASSERT_EQ(ResError(), noErr);

        file = FSOpenResFile(&ref, fsRdPerm);
        ASSERT_GT(file, 0);
        Handle back = Get1Resource(FourCC("TEXT"), 7);
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(GetHandleSize(back), 3);
        EXPECT_EQ(std::memcmp(*back, "abc", 3), 0);
        CloseResFile(file);

        // Now the fork holds data: a second creation is refused and changes nothing.
        const std::vector<uint8_t> before = ReadResourceFork(ref);
        EXPECT_EQ(FSCreateResourceFork(&ref, forkName.size(), UC(forkName), 0), errFSForkExists);
        EXPECT_EQ(ReadResourceFork(ref), before);
    }
}
