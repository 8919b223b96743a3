// The override over a recording handler on the built-in 'alis' handler: tie words, routing, the header
// area, the split output and the file sizes, and what happens when an object's callback throws.

#include "DHOverrideTestSupport.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using namespace dhotest;

// Drives the override directly as a component instance and compares what the client sees with what
// the captured handler was asked to do. An alias record's first word ties it to an object;
// DataHSetDataRef on that alias binds the object to the instance, and open, write and size calls
// then consult it. The recorder notes the calls that reach the captured handler, while the test
// object notes what was reported to it, so logical positions and offsets inside a piece can be
// checked separately. Tests clear the recorder after their setup calls where only later calls
// matter.
Handle NewRecord(uint32_t word)
{
    Handle h = NewHandleClear(64);
    std::memcpy(*h, &word, 4);
    return h;
}

// A tie word is the low 32 bits of the object's address XORed with the process's mask. Resolving
// one must end in a lookup among live objects, because any record may hold any first word.
TEST(DHOverrideTieTest, AWordResolvesOnlyToALiveObjectOfTheTable)
{
    ASSERT_NE(InstallOverride(), nullptr);
    const uint32_t mask = DHOverride::TagMask();
    auto* live = new TTestOverride;
    auto* gone = new TTestOverride;
    // The word is taken while the object lives; afterwards only the number is used, as a stale
    // record would hold it.
    const uint32_t goneWord = gone->TieWord();
    delete gone;
    // The cast matters: the word is built from the address of the DHOverride part, which need not
    // equal the address of the whole object.
    EXPECT_EQ(live->TieWord(), uint32_t(uintptr_t(static_cast<DHOverride*>(live))) ^ mask);
    struct Case {
        const char* name;
        uint32_t word;
        DHOverride* expected;
    } cases[] = {{"tied to a live object", live->TieWord(), live},
                 {"tied to a destroyed object", goneWord, nullptr},
                 {"a word of 0", 0, nullptr},
                 {"a word equal to the mask", mask, nullptr},
                 {"an untied record's own word", 0x12345678u ^ 0x00000001u, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = NewRecord(c.word);
        EXPECT_EQ(DHOverride::GetAliasOverride(h), c.expected);
        DisposeHandle(h);
    }
    EXPECT_EQ(DHOverride::GetAliasOverride(nullptr), nullptr);
    // Two bytes cannot hold a four-byte word, so the size has to be checked before the word is
    // read.
    Handle tiny = NewHandleClear(2);
    EXPECT_EQ(DHOverride::GetAliasOverride(tiny), nullptr);
    DisposeHandle(tiny);

    // Tying to null leaves the record alone, so an alias's own first word survives.
    Handle h = NewRecord(0xA1B2C3D4u);
    DHOverride::SetAliasOverride(h, nullptr);
    EXPECT_EQ(FirstWord(h), 0xA1B2C3D4u);
    DHOverride::SetAliasOverride(nullptr, live);   // nothing to write into
    DHOverride::SetAliasOverride(h, live);
    EXPECT_EQ(FirstWord(h), live->TieWord());
    EXPECT_EQ(DHOverride::GetAliasOverride(h), live);
    // The record still carries the word, but the destructor has taken the object out of the table,
    // so it now resolves to null.
    delete live;
    EXPECT_EQ(DHOverride::GetAliasOverride(h), nullptr);
    DisposeHandle(h);
}

TEST(DHOverrideTieTest, TheTableHoldsTwoHundredFiftySixObjects)
{
    ASSERT_NE(InstallOverride(), nullptr);
    std::vector<TTestOverride*> objects;
    int tied = 0;
    // Four objects more than the table holds are created. Those without a slot can be constructed
    // and deleted normally, but their aliases do not resolve to them, so exactly kTableSize ties
    // succeed.
    for (int i = 0; i < DHOverride::kTableSize + 4; ++i)
        objects.push_back(new TTestOverride);
    for (TTestOverride* o : objects) {
        Handle h = NewRecord(0);
        DHOverride::SetAliasOverride(h, o);
        tied += DHOverride::GetAliasOverride(h) == o;
        DisposeHandle(h);
    }
    EXPECT_EQ(tied, DHOverride::kTableSize);   // no other test holds an object meanwhile
    // The slots must be given back, since the table is shared by the whole process and later tests
    // need room in it.
    for (TTestOverride* o : objects)
        delete o;
}

class DHOverrideInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        override_ = InstallOverride();
        ASSERT_NE(override_, nullptr);
        // With one captured handler, every recorded call comes from the same delegate and the
        // counts below are unambiguous.
        ASSERT_EQ(DHOverride::CaptureCount(), 1);
        ASSERT_EQ(OpenAComponent(override_, &ci), noErr);
        Recorder().Clear();
    }
    void TearDown() override
    {
        // SetUp may stop before the instance is opened, so it can still be null here.
        if (ci)
            CloseComponent(ci);
        for (Handle h : handles)
            DisposeHandle(h);
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    Handle TiedAlias(const std::string& path, DHOverride* object)
    {
        Handle h = AliasOf(path);
        DHOverride::SetAliasOverride(h, object);
        // The fixture owns the handle until TearDown, so tests can pass the result straight to a
        // call without disposing it.
        handles.push_back(h);
        return h;
    }
    ComponentResult Write(int64_t position, const Bytes& data)
    {
        // The position is split into an unsigned low and a signed high word: 0x140000000 becomes
        // lo 0x40000000 and hi 1.
        wide at;
        at.lo = uint32_t(uint64_t(position));
        at.hi = int32_t(uint64_t(position) >> 32);
        return DataHWrite64(ci, Ptr(data.data()), &at, SInt32(data.size()), nullptr, nullptr);
    }
    // These are the writes as the captured handler received them, so their offsets count from the
    // start of the current piece file.
    std::vector<RecordedDataCall> Writes() const { return Recorder().Calls(kDataHWrite64Select); }

    TempDir dir;
    Component override_ = nullptr;
    ComponentInstance ci = nullptr;
    std::vector<Handle> handles;
};

TEST_F(DHOverrideInstanceTest, SetDataRefHidesTheTagAndGetDataRefPutsItBack)
{
    TTestOverride object;
    Handle alias = TiedAlias(Path("out.mov"), &object);
    // The tagged word is kept for comparison, because the override swaps it out of the caller's
    // own record during the call.
    const uint32_t tag = FirstWord(alias);
    ASSERT_EQ(DataHSetDataRef(ci, alias), noErr);
    EXPECT_EQ(FirstWord(alias), tag);   // the caller's record has its tag back
    EXPECT_EQ(StorageOf(ci)->object, &object);
    EXPECT_EQ(StorageOf(ci)->segmentIndex, 0);

    // What the captured handler keeps is the record it was handed: first word 0.
    Handle seen = nullptr;
    ASSERT_EQ(DataHGetDataRef(StorageOf(ci)->delegate, &seen), noErr);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(FirstWord(seen), 0u);
    DisposeHandle(seen);
    const auto calls = Recorder().Calls(kDataHSetDataRefSelect);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, Path("out.mov"));

    Handle copy = nullptr;
    // Asked through the override, the copy carries the tie word again, so a client that opens
    // another instance with it reaches the same object.
    ASSERT_EQ(DataHGetDataRef(ci, &copy), noErr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(FirstWord(copy), object.TieWord());
    EXPECT_EQ(DHOverride::GetAliasOverride(copy), &object);
    DisposeHandle(copy);

    SInt32 flags = 0;
    // This query also passes the alias on to the handler, so the caller's tag has to survive it
    // too.
    ASSERT_EQ(DataHCanUseDataRef(ci, alias, &flags), noErr);
    EXPECT_EQ(FirstWord(alias), tag);
    EXPECT_NE(flags & kDataHCanWrite, 0);

    // An untied alias leaves the object unset; its own first word reaches the handler.
    Handle plain = AliasOf(Path("plain.mov"));
    handles.push_back(plain);
    // The same instance is set a second time, which shows that an untied alias replaces the
    // earlier object with null.
    ASSERT_EQ(DataHSetDataRef(ci, plain), noErr);
    EXPECT_EQ(StorageOf(ci)->object, nullptr);
    EXPECT_EQ(DataHSetDataRef(ci, nullptr), paramErr);
}

TEST_F(DHOverrideInstanceTest, FlagsAreClearedBeforeAnythingElse)
{
    Handle alias = TiedAlias(Path("a.mov"), nullptr);
    Boolean flag = true;
    // Calling the static method with null storage forces the earliest failure. The flag starts
    // true, so false afterwards proves it was cleared before the error return.
    EXPECT_EQ(DHOverride::CompareDataRef(nullptr, alias, &flag), paramErr);
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_EQ(DHOverride::ResolveDataRef(nullptr, alias, &flag, false), paramErr);
    EXPECT_FALSE(flag);
    // The output starts as a real handle so that a null result can only come from the call.
    Handle out = reinterpret_cast<Handle>(alias);
    EXPECT_EQ(DHOverride::GetDataRef(nullptr, &out), paramErr);
    EXPECT_EQ(out, nullptr);
    // Both words start at 7 for the same reason: an unwritten size would show.
    wide size{7, 7};
    EXPECT_EQ(DHOverride::GetFileSize64(nullptr, &size), paramErr);
    EXPECT_EQ(size.lo, 0u);
    EXPECT_EQ(size.hi, 0);

    ASSERT_EQ(DataHSetDataRef(ci, alias), noErr);
    flag = false;
    EXPECT_EQ(DataHCompareDataRef(ci, alias, &flag), noErr);
    EXPECT_TRUE(flag);   // the captured handler's answer comes through
}

TEST_F(DHOverrideInstanceTest, UnroutedSelectorsArriveUnchanged)
{
    Handle alias = TiedAlias(Path("u.mov"), nullptr);
    ASSERT_EQ(DataHSetDataRef(ci, alias), noErr);
    // Setting the reference was itself recorded; clearing here leaves exactly the two calls under
    // test.
    Recorder().Clear();
    char buffer[8] = {};
    wide at{12345, 0};
    // The low word comes first in this initialiser, so the position is 12,345.
    DataHScheduleData64(ci, buffer, &at, 8, nullptr, nullptr, nullptr);
    OSType type = 0;
    DataHGetMacOSFileType(ci, &type);
    const auto calls = Recorder().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].selector, kDataHScheduleData64Select);
    EXPECT_EQ(calls[0].offset, 12345);
    EXPECT_EQ(calls[0].size, 8);
    // The handler sees its own instance, not the override's.
    EXPECT_EQ(calls[0].instance, StorageOf(ci)->delegate);
    EXPECT_EQ(calls[1].selector, kDataHGetMacOSFileTypeSelect);
    // A selector the handler has no storage for answers paramErr.
    EXPECT_EQ(DHOverride::Dispatch(nullptr, nullptr, 0), paramErr);
}

// One row of the header test: the starting file, the size the object asks for, and the writes
// expected at the captured handler as pairs of offset and length.
struct HeaderCase {
    const char* name;
    size_t existing;   // bytes in the file before the open
    int64_t header;
    std::vector<std::pair<int64_t, int32_t>> writes;
};

// The open only fills what the file lacks up to the header size, in writes of at most 1,048,576
// bytes. For 3,000,000 that is two full writes and a rest of 902,848; for 100 existing bytes it is
// 4096 - 100 = 3996 bytes from offset 100.
TEST_F(DHOverrideInstanceTest, OpenForWriteReservesTheHeaderAreaAsAFreeAtom)
{
    const HeaderCase cases[] = {
        {"4096 on an empty file", 0, 4096, {{0, 4096}}},
        {"3,000,000 on an empty file", 0, 3000000, {{0, 1048576}, {1048576, 1048576}, {2097152, 902848}}},
        {"4096 on a file of 100 bytes", 100, 4096, {{100, 3996}}},
        {"a file that holds the header already", 5000, 4096, {}},
        {"no header", 0, 0, {}},
        {"a negative header", 0, -10, {}},
    };
    int n = 0;
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("h" + std::to_string(n++) + ".mov");
        Bytes before(c.existing);
        // The values run from 0xA0 to 0xA6, never 0, so existing bytes cannot be mistaken for the
        // filling.
        for (size_t i = 0; i < before.size(); ++i)
            before[i] = UInt8(0xA0 + i % 7);
        WriteFile(path, before);
        TTestOverride object;
        object.headerSize = c.header;
        ASSERT_EQ(DataHSetDataRef(ci, TiedAlias(path, &object)), noErr);
        Recorder().Clear();
        ASSERT_EQ(DataHOpenForWrite(ci), noErr);
        EXPECT_EQ(object.headerQuestions, 1);
        EXPECT_TRUE(object.writes.empty());   // the area is not reported as writes
        std::vector<std::pair<int64_t, int32_t>> seen;
        for (const RecordedDataCall& w : Writes())
            seen.push_back({w.offset, w.size});
        EXPECT_EQ(seen, c.writes);
        ASSERT_EQ(DataHCloseForWrite(ci), noErr);
        const Bytes after = ReadFile(path);
        // The open never shortens a file: 5000 existing bytes with a header of 4096 stay 5000, and
        // a negative header counts as 0.
        const size_t expectedSize = std::max<size_t>(c.existing, c.header > 0 ? size_t(c.header) : 0);
        ASSERT_EQ(after.size(), expectedSize);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
        // Zeros are expected right after the existing bytes. Only a file that was empty gets the
        // eight-byte atom head, which moves the start of the zeros to 8.
        size_t from = c.existing;
        if (c.existing == 0 && c.header > 0) {
            const uint32_t h = uint32_t(c.header);
            const Bytes head = {UInt8(h >> 24), UInt8(h >> 16), UInt8(h >> 8), UInt8(h), 'f', 'r', 'e', 'e'};
            EXPECT_EQ(Bytes(after.begin(), after.begin() + 8), head);
            from = 8;
        }
        EXPECT_EQ(std::count(after.begin() + std::ptrdiff_t(from), after.end(), 0),
                  std::ptrdiff_t(after.size() - from));
    }
}

TEST_F(DHOverrideInstanceTest, AnUntiedOpenAsksNoHeaderAndWritesNothing)
{
    const std::string path = Path("plain.mov");
    Handle alias = AliasOf(path);
    handles.push_back(alias);
    ASSERT_EQ(DataHSetDataRef(ci, alias), noErr);
    Recorder().Clear();
    ASSERT_EQ(DataHOpenForWrite(ci), noErr);
    EXPECT_TRUE(Writes().empty());
    ASSERT_EQ(Write(0, Bytes(10, 1)), noErr);
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0].offset, 0);
}

class DHOverrideSplitTest : public DHOverrideInstanceTest {
protected:
    // Opens a tied output whose segments are files[0..], starts 0, 3600, 7200, ... (the default factors).
    void Start(size_t files, size_t listed)
    {
        // More names can be made than the object lists, so a test can check that an unlisted file
        // never appears.
        for (size_t k = 0; k < files; ++k)
            paths.push_back(Path("part" + std::to_string(k) + ".mov"));
        object.haveInfo = true;
        object.info = ChunkList(std::vector<std::string>(paths.begin(), paths.begin() + std::ptrdiff_t(listed)), 3600);
        // The first name is both the alias's target and the first listed segment; the object must
        // be bound before the open, which already consults it.
        ASSERT_EQ(DataHSetDataRef(ci, TiedAlias(paths[0], &object)), noErr);
        ASSERT_EQ(DataHOpenForWrite(ci), noErr);
    }
    static Bytes Block(size_t size, int k)
    {
        Bytes b(size);
        // The content depends on k, so blocks written to the wrong piece or in the wrong order
        // make the joined bytes differ.
        for (size_t i = 0; i < size; ++i)
            b[i] = UInt8(i * 31 + size_t(k) * 7);
        return b;
    }
    // Held by pointer: the object's destructor may throw, a fixture's may not.
    std::unique_ptr<TTestOverride> owned = std::make_unique<TTestOverride>();
    // The reference is bound from the pointer above, so that member has to be declared first.
    TTestOverride& object = *owned;
    std::vector<std::string> paths;
};

// The end of the previous write chooses the piece, and a write is never divided. Pieces therefore
// run past the 144,000-byte mark: the first holds 200,000 bytes here.
TEST_F(DHOverrideSplitTest, TheWriteAfterTheOneReachingAStartBeginsTheNextFile)
{
    Start(3, 3);
    // Writes of 100,000 bytes: the second ends at 200,000 (scaled 3600), so the third begins file 1;
    // the third ends at 300,000 (scaled 7200), so the fourth begins file 2.
    Bytes whole;
    for (int k = 0; k < 6; ++k) {
        const Bytes b = Block(100000, k);
        ASSERT_EQ(Write(int64_t(k) * 100000, b), noErr) << k;
        whole.insert(whole.end(), b.begin(), b.end());
    }
    ASSERT_EQ(DataHCloseForWrite(ci), noErr);
    std::vector<int64_t> offsets;
    for (const RecordedDataCall& w : Writes())
        offsets.push_back(w.offset);
    // Each offset is the logical position minus the piece's base: 200,000 - 200,000 and 300,000 -
    // 300,000 both give 0, and the last two writes give 100,000 and 200,000.
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, 100000, 0, 0, 100000, 200000}));
    EXPECT_EQ(ReadFile(paths[0]).size(), 200000u);
    EXPECT_EQ(ReadFile(paths[1]).size(), 100000u);
    EXPECT_EQ(ReadFile(paths[2]).size(), 300000u);
    EXPECT_EQ(Join(paths), whole);
    EXPECT_EQ(StorageOf(ci)->segmentIndex, 2);
    EXPECT_EQ(StorageOf(ci)->segmentBase, 300000);
    // Every write was reported, each with one fetch of the chunk information.
    ASSERT_EQ(object.writes.size(), 6u);
    // The object is told the position in the whole output, although the handler received offset 0
    // for this write.
    EXPECT_EQ(object.writes[2].position, 200000);
    EXPECT_EQ(object.writes[2].head, Bytes(whole.begin() + 200000, whole.begin() + 200016));
    EXPECT_EQ(object.infoFetches, 6);

    wide size{};
    ASSERT_EQ(DataHGetFileSize64(ci, &size), noErr);
    EXPECT_EQ(size.lo, 600000u);
    // The size question fetches the information once more to learn whether splitting is on, which
    // makes seven.
    EXPECT_EQ(object.infoFetches, 7);
}

TEST_F(DHOverrideSplitTest, ASwitchPastTheListFailsThatWriteAndEveryLaterOne)
{
    // The third name exists for the test alone; the object lists two files.
    Start(3, 2);
    ASSERT_EQ(Write(0, Block(200000, 0)), noErr);
    ASSERT_EQ(Write(200000, Block(200000, 1)), noErr);   // file 1
    // The client's list now places every position in segment 0: each write asks for one more file,
    // and the list has none left.
    object.info.positionMultiplier = 0;
    EXPECT_EQ(Write(400000, Block(1000, 2)), eofErr);
    EXPECT_EQ(Write(401000, Block(1000, 3)), eofErr);
    // The index moves on even when the switch fails: from 1 to 2 with the first failure and to 3
    // with the second.
    EXPECT_EQ(StorageOf(ci)->segmentIndex, 3);
    // The base follows the position of the write that asked for the switch, even though that write
    // failed.
    EXPECT_EQ(StorageOf(ci)->segmentBase, 401000);
    EXPECT_EQ(Writes().size(), 2u);
    // Only the two successful writes count towards the logical size.
    EXPECT_EQ(StorageOf(ci)->totalSize, 400000);
    EXPECT_FALSE(Exists(paths[2]));
}

TEST_F(DHOverrideSplitTest, APieceFileInTheWayFailsAndStaysUntouched)
{
    paths.clear();
    const std::string inTheWay = Path("part1.mov");
    // The file has to exist before the write that would switch to it, because the piece is created
    // at the switch and not at the open.
    WriteFile(inTheWay, Bytes{'k', 'e', 'e', 'p'});
    Start(2, 2);
    // This write passes the second start at 144,000 bytes, so the next one has to open part1.mov.
    ASSERT_EQ(Write(0, Block(200000, 0)), noErr);
    EXPECT_EQ(Write(200000, Block(100, 1)), dupFNErr);
    EXPECT_EQ(ReadFile(inTheWay), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(DHOverrideSplitTest, DisabledOrAbsentInformationWritesThrough)
{
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "absent" : "disabled");
        TTestOverride o;
        o.haveInfo = mode == 1;
        o.info = ChunkList({Path("x0.mov"), Path("x1.mov")}, 3600);
        // In the first mode the object gives no information at all; in the second it gives this
        // list with splitting turned off.
        o.info.enabled = false;
        const std::string out = Path("through" + std::to_string(mode) + ".mov");
        ASSERT_EQ(DataHSetDataRef(ci, TiedAlias(out, &o)), noErr);
        ASSERT_EQ(DataHOpenForWrite(ci), noErr);
        Recorder().Clear();
        // The first write would already pass two starts, so with splitting on the second could not
        // arrive at offset 300,000.
        ASSERT_EQ(Write(0, Block(300000, 0)), noErr);
        ASSERT_EQ(Write(300000, Block(300000, 1)), noErr);
        EXPECT_EQ(Writes().size(), 2u);
        EXPECT_EQ(Writes()[1].offset, 300000);
        EXPECT_EQ(o.writes.size(), 2u);
        // The split bookkeeping is left at 0 when writes go straight through, so the size question
        // below has to be answered by the captured handler.
        EXPECT_EQ(StorageOf(ci)->lastWriteEnd, 0);
        EXPECT_EQ(StorageOf(ci)->totalSize, 0);
        wide size{};
        ASSERT_EQ(DataHGetFileSize64(ci, &size), noErr);
        EXPECT_EQ(size.lo, 600000u);   // the captured handler's size
        ASSERT_EQ(DataHCloseForWrite(ci), noErr);
        EXPECT_FALSE(Exists(Path("x1.mov")));
    }
}

TEST_F(DHOverrideSplitTest, TheThirtyTwoBitSizeIsTheLowWordOfTheLogicalSize)
{
    Start(1, 1);
    // 5 x 2^30 is 0x140000000, one full 32-bit range plus 0x40000000. Setting the total directly
    // tests the split into words without writing 5 GB.
    StorageOf(ci)->totalSize = int64_t(5) << 30;
    wide size{};
    ASSERT_EQ(DataHGetFileSize64(ci, &size), noErr);
    EXPECT_EQ(size.hi, 1);
    EXPECT_EQ(size.lo, 0x40000000u);
    SInt32 small = 0;
    ASSERT_EQ(DataHGetFileSize(ci, &small), noErr);
    EXPECT_EQ(small, 0x40000000);
    // Write (32-bit) continues as Write64 with the offset zero-extended.
    Recorder().Clear();
    const Bytes b = Block(16, 0);
    // As a signed 32-bit value this offset is negative, and sign extension would turn it into a
    // huge 64-bit position. Zero extension keeps 2,415,919,104, and piece 0 with base 0 passes it
    // on unchanged.
    ASSERT_EQ(DataHWrite(ci, Ptr(b.data()), SInt32(0x90000000u), 16, nullptr, nullptr), noErr);
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0].offset, int64_t(0x90000000u));
    EXPECT_EQ(object.writes.back().position, int64_t(0x90000000u));
}

TEST_F(DHOverrideSplitTest, AHeaderWithSplittingStartsTheOutputAtZero)
{
    // The size reported after the open is the logical size, 0, so the first write covers the 'free' atom.
    paths.push_back(Path("hs.mov"));
    object.haveInfo = true;
    object.info = ChunkList(paths, 3600);
    object.headerSize = 4096;
    ASSERT_EQ(DataHSetDataRef(ci, TiedAlias(paths[0], &object)), noErr);
    ASSERT_EQ(DataHOpenForWrite(ci), noErr);
    // The size starts nonzero so that the two zeros below must have been written by the call.
    wide size{1, 1};
    ASSERT_EQ(DataHGetFileSize64(ci, &size), noErr);
    EXPECT_EQ(size.lo, 0u);
    EXPECT_EQ(size.hi, 0);
    ASSERT_EQ(Write(0, Bytes{'m', 'd', 'a', 't'}), noErr);
    ASSERT_EQ(DataHCloseForWrite(ci), noErr);
    const Bytes file = ReadFile(paths[0]);
    // The four bytes replace the start of the reserved area, which is already on disk, so the file
    // keeps its 4096 bytes.
    ASSERT_EQ(file.size(), 4096u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'m', 'd', 'a', 't'}));
}

// The object is consulted before the data goes to the handler, so an exception there stops the
// write. An LException's code becomes the call's result and another std::exception gives -1;
// neither crosses the component call.
TEST_F(DHOverrideSplitTest, AThrowingCallbackEndsTheCallWithItsStatusAndWritesNothing)
{
    Start(2, 2);
    struct Case {
        const char* name;
        std::function<void(TTestOverride&)> arm;
        ComponentResult expected;
    } cases[] = {
        {"write callback, LException", [](TTestOverride& o) { o.onWrite = [] { throw LException(-36, "io"); }; }, -36},
        {"write callback, std::exception", [](TTestOverride& o) { o.onWrite = [] { throw std::runtime_error("no"); }; },
         -1},
        {"chunk information, LException", [](TTestOverride& o) { o.onInfo = [] { throw LException(-5551, "gone"); }; },
         -5551},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm(object);
        Recorder().Clear();
        EXPECT_EQ(Write(0, Block(64, 0)), c.expected);
        EXPECT_TRUE(Writes().empty());
        // Both callbacks are disarmed, so that each case fails for its own reason only.
        object.onWrite = nullptr;
        object.onInfo = nullptr;
    }
    // A throwing size question: the size is still written.
    object.onInfo = [] { throw LException(-5552, "gone"); };
    wide size{5, 5};
    // The call reports the callback's failure and still replaces the 5s, so a client that ignores
    // the result does not read an uninitialised size.
    EXPECT_EQ(DataHGetFileSize64(ci, &size), -5552);
    EXPECT_EQ(size.lo, 0u);
    object.onInfo = nullptr;
    // The instance stays usable: none of the failed calls moved it to another piece, and the same
    // write now succeeds.
    EXPECT_EQ(Write(0, Block(64, 0)), noErr);
}

// The header size is asked for before the area is written, so a throw there fails the open with
// the exception's code and no filling reaches the handler.
TEST_F(DHOverrideInstanceTest, AThrowingHeaderSizeFailsTheOpenWithoutWriting)
{
    TTestOverride object;
    object.headerSize = 4096;
    object.onHeader = [] { throw LException(-34, "full"); };
    ASSERT_EQ(DataHSetDataRef(ci, TiedAlias(Path("hx.mov"), &object)), noErr);
    Recorder().Clear();
    EXPECT_EQ(DataHOpenForWrite(ci), -34);
    EXPECT_TRUE(Writes().empty());
}

}   // namespace
