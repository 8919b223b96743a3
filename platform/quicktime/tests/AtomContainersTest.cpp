/*
 * Checks QuickTime atom containers down to the byte. A container is one handle holding a 12-byte
 * prefix and then a tree of atoms with 20-byte big-endian headers. A QTAtom is the byte offset of
 * its header, or 0 for the root, so an edit ahead of an atom makes its old value stale and the
 * tests look it up again. Hand-built images fix the layout, a small fixture tree tests edits and
 * refusals, and damaged images must be refused unchanged. Last, random edits run on a container
 * and on a separate tree model, whose bytes must agree after each step.
 */
#include <QuickTime/QTAtomContainers.h>

#include <CarbonCore/MacMemory.h>
#include <MacErrors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<UInt8>;

// Returns a copy, so the result stays usable after later calls grow, move or dispose the handle.
Bytes HandleBytes(Handle h)
{
    const Size size = GetHandleSize(h);
    return Bytes(reinterpret_cast<UInt8*>(*h), reinterpret_cast<UInt8*>(*h) + size);
}

// The handle owns a copy of the bytes, and the caller disposes it.
Handle HandleOf(const Bytes& bytes)
{
    Handle h = nullptr;
    EXPECT_EQ(PtrToHand(bytes.data(), &h, Size(bytes.size())), noErr);
    return h;
}

// Appends a big-endian atom header.
void Header(Bytes& out, UInt32 size, const char (&type)[5], UInt32 id, UInt16 count)
{
    // The fields are size at byte 0, type at 4, ID at 8 and child count at 14. Shifts put the high
    // byte first whatever the host's byte order. The size is passed in, not computed, so that a
    // test can also state a wrong one.
    const UInt32 t = FourCC(type);
    const UInt8 h[20] = {UInt8(size >> 24), UInt8(size >> 16), UInt8(size >> 8), UInt8(size),
                         UInt8(t >> 24),    UInt8(t >> 16),    UInt8(t >> 8),    UInt8(t),
                         UInt8(id >> 24),   UInt8(id >> 16),   UInt8(id >> 8),   UInt8(id),
                         0,                 0,                 UInt8(count >> 8), UInt8(count),
                         0,                 0,                 0,                0};
    out.insert(out.end(), h, h + 20);
}

// An empty container is 12 + 20 = 32 bytes: the prefix and a root without children. The root's
// size field says 20, because it leaves out the prefix.
TEST(AtomContainersTest, EmptyContainerImage)
{
    QTAtomContainer c = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&c), noErr);
    const Bytes expected = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // reserved
        0x00, 0x00,                     // lock count
        0x00, 0x00, 0x00, 0x14,         // root size 20
        's', 'e', 'a', 'n',             // root type
        0x00, 0x00, 0x00, 0x01,         // root ID 1
        0x00, 0x00,                     // reserved
        0x00, 0x00,                     // child count
        0x00, 0x00, 0x00, 0x00,         // reserved
    };
    EXPECT_EQ(HandleBytes(c), expected);
    EXPECT_EQ(QTDisposeAtomContainer(c), noErr);
    // The second disposal gets a handle that is already gone and has to report that.
    EXPECT_EQ(QTDisposeAtomContainer(c), nilHandleErr);
}

TEST(AtomContainersTest, SpatialSettingsUnderVideoImage)
{
    QTAtomContainer c = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&c), noErr);
    QTAtom vide = 0, sptl = 0;
    // A size of 0 and no data give an atom that may still take children.
    ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, FourCC("vide"), 1, 0, 0, nullptr, &vide), noErr);
    const UInt8 record[14] = {'a', 'v', 'c', '1', 0, 0, 0, 0, 0, 24, 0, 0, 3, 0};   // stored as given
    ASSERT_EQ(QTInsertChild(c, vide, FourCC("sptl"), 1, 0, sizeof record, record, &sptl), noErr);

    Bytes expected(10, 0);
    expected.insert(expected.end(), {0x00, 0x00});        // lock count
    // An atom's size counts its own header and all that lies below it, so the sizes nest: 34 for
    // the leaf, 20 + 34 = 54 for its parent, 20 + 54 = 74 for the root.
    Header(expected, 20 + 20 + 20 + 14, "sean", 1, 1);     // root: 74 bytes, one child
    Header(expected, 20 + 20 + 14, "vide", 1, 1);          // 'vide': 54 bytes, one child
    Header(expected, 20 + 14, "sptl", 1, 0);               // 'sptl': 34 bytes, a leaf
    expected.insert(expected.end(), record, record + 14);
    const Bytes got = HandleBytes(c);
    EXPECT_EQ(got, expected);
    // The root starts at byte 12 and its type 4 bytes later. Spelling the four letters out here
    // checks their order without relying on Header.
    EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 20), (Bytes{'s', 'e', 'a', 'n'}));
    // Atom values are offsets from the start of the handle: 12 + 20 = 32 for the first child of
    // the root, and 32 + 20 = 52 for the first child of that one.
    EXPECT_EQ(vide, 32);
    EXPECT_EQ(sptl, 52);
    QTDisposeAtomContainer(c);
}

// One container with root > 'vide' (1) > {'sptl' (1), 'sptl' (3)} and root > 'leaf' (1) with 4 bytes.
class AtomEdgeTest : public ::testing::Test {
protected:
    // The resulting offsets are 32 for 'vide', 52 and 74 for its two children of 22 bytes each,
    // and 32 + 64 = 96 for 'leaf'.
    void SetUp() override
    {
        ASSERT_EQ(QTNewAtomContainer(&c), noErr);
        ASSERT_EQ(QTInsertChild(c, 0, FourCC("vide"), 1, 0, 0, nullptr, &vide), noErr);
        ASSERT_EQ(QTInsertChild(c, vide, FourCC("sptl"), 1, 0, 2, "ab", nullptr), noErr);
        ASSERT_EQ(QTInsertChild(c, vide, FourCC("sptl"), 3, 0, 2, "cd", nullptr), noErr);
        const UInt8 four[4] = {0x00, 0x00, 0xAC, 0x44};
        ASSERT_EQ(QTInsertChild(c, 0, FourCC("leaf"), 1, 0, 4, four, &leaf), noErr);
        // Looked up again after the inserts, as a stored offset holds only until the container is
        // edited.
        vide = QTFindChildByID(c, 0, FourCC("vide"), 1, nullptr);
    }
    void TearDown() override { QTDisposeAtomContainer(c); }
    Bytes Data(QTAtom atom)
    {
        // The pointer leads into the container itself, so the bytes are copied out before another
        // call can move them.
        Ptr p;
        SInt32 n;
        EXPECT_EQ(QTGetAtomDataPtr(c, atom, &n, &p), noErr);
        return Bytes(p, p + n);
    }
    QTAtomContainer c = nullptr;
    // Offsets as of the end of SetUp. A test that edits ahead of one of them must find it again
    // before using it.
    QTAtom vide = 0, leaf = 0;
};

TEST_F(AtomEdgeTest, Rules)
{
    // 77 is no index in this container, so the check for 1 below proves that the call wrote it.
    SInt16 index = 77;
    QTAtomID id = 0;
    QTAtom atom = 0;

    // A second set replaces the data; no second atom appears.
    QTAtom first = QTFindChildByID(c, vide, FourCC("sptl"), 1, &index);
    ASSERT_NE(first, 0);
    EXPECT_EQ(index, 1);
    // The data grows from 2 to 3 bytes, which moves the atoms behind it up by one. This atom keeps
    // its offset, since only bytes after its header change.
    ASSERT_EQ(QTSetAtomData(c, first, 3, "xyz"), noErr);
    first = QTFindChildByID(c, vide, FourCC("sptl"), 1, nullptr);
    EXPECT_EQ(Data(first), (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(QTFindChildByIndex(c, vide, FourCC("sptl"), 3, nullptr), 0);

    // Index 0 appends after the existing atoms of the type; ID 0 takes the smallest unused ID.
    ASSERT_EQ(QTInsertChild(c, vide, FourCC("sptl"), 0, 0, 1, "e", &atom), noErr);
    atom = QTFindChildByIndex(c, vide, FourCC("sptl"), 3, &id);
    // IDs 1 and 3 are taken, so 2 is the smallest free one.
    EXPECT_EQ(id, 2);
    EXPECT_EQ(Data(atom), Bytes{'e'});
    ASSERT_EQ(QTInsertChild(c, vide, FourCC("sptl"), 0, 1, 1, "f", &atom), noErr);   // index 1: first
    QTFindChildByIndex(c, vide, FourCC("sptl"), 1, &id);
    // IDs 1 to 3 are in use by now, so the new first atom gets 4. The IDs in index order are 4, 1,
    // 3, 2.
    EXPECT_EQ(id, 4);

    // Refusals.
    EXPECT_EQ(QTInsertChild(c, vide, FourCC("sptl"), 3, 0, 0, nullptr, &atom), duplicateAtomTypeAndIDErr);
    // The variable still held the offset from the last successful insert, so a refused insert must
    // have cleared it.
    EXPECT_EQ(atom, 0);
    // With four atoms of the type, 0 to 5 are valid indexes: 0 and 5 both append, and 6 would
    // leave a gap.
    EXPECT_EQ(QTInsertChild(c, vide, FourCC("sptl"), 9, 6, 0, nullptr, nullptr), invalidIndexErr);   // count 4
    EXPECT_EQ(QTInsertChild(c, vide, FourCC("sptl"), 9, 5, 0, nullptr, nullptr), noErr);            // count + 1
    // An atom holds either data or children. 'leaf' has 4 bytes of data and so cannot take a
    // child.
    EXPECT_EQ(QTInsertChild(c, QTFindChildByID(c, 0, FourCC("leaf"), 1, nullptr), FourCC("kid "), 1, 0, 0, nullptr,
                            nullptr),
              notLeafAtomErr);
    // 5 lies inside the prefix, where no atom header starts.
    EXPECT_EQ(QTInsertChild(c, 5, FourCC("kid "), 1, 0, 0, nullptr, nullptr), invalidAtomErr);
    EXPECT_EQ(QTInsertChild(c, 0, FourCC("kid "), 1, 0, -1, nullptr, nullptr), paramErr);
    // The reverse of the rule above: an atom with children takes no data, and neither does the
    // root.
    EXPECT_EQ(QTSetAtomData(c, vide, 1, "z"), notLeafAtomErr);
    EXPECT_EQ(QTSetAtomData(c, 0, 1, "z"), notLeafAtomErr);

    // A failed find leaves the index as given.
    index = 42;
    EXPECT_EQ(QTFindChildByID(c, vide, FourCC("sptl"), 99, &index), 0);
    EXPECT_EQ(index, 42);
    EXPECT_EQ(QTFindChildByID(c, 0, FourCC("nope"), 1, &index), 0);
    EXPECT_EQ(index, 42);
}

// With the flag clear, the buffer size must equal the data size. With it set, the buffer may also
// be larger. A buffer that is too small is refused either way.
TEST_F(AtomEdgeTest, CopyDataToPtrSizes)
{
    leaf = QTFindChildByID(c, 0, FourCC("leaf"), 1, nullptr);
    struct Case {
        const char* name;
        Boolean sizeOrLess;
        SInt32 size;
        OSErr result;
        SInt32 actual;
        bool copied;
    };
    // The data is 4 bytes long. A refusal over a wrong size still reports 4, so a caller can retry
    // with the right buffer, while a negative size reports 0.
    const Case cases[] = {
        {"exact size, flag clear", 0, 4, noErr, 4, true},
        {"exact size, flag set", 1, 4, noErr, 4, true},
        {"larger buffer, flag set", 1, 100, noErr, 4, true},
        {"larger buffer, flag clear", 0, 100, paramErr, 4, false},
        {"smaller buffer, flag set", 1, 3, paramErr, 4, false},
        {"smaller buffer, flag clear", 0, 3, paramErr, 4, false},
        {"negative size", 1, -1, paramErr, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        UInt8 buffer[100];
        // A fill byte that does not occur in the data shows which bytes the call wrote.
        std::memset(buffer, 0xEE, sizeof buffer);
        // No case expects -7, so each one proves that the call set the value, on refusal too.
        SInt32 actual = -7;
        EXPECT_EQ(QTCopyAtomDataToPtr(c, leaf, k.sizeOrLess, k.size, buffer, &actual), k.result);
        EXPECT_EQ(actual, k.actual);
        if (k.copied)
            EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x00, 0x00, 0xAC, 0x44}));
        else
            EXPECT_EQ(buffer[0], 0xEE);
        // The byte just past the data stays as it was even when the buffer has room for 100, so
        // only the actual 4 bytes are copied.
        EXPECT_EQ(buffer[4], 0xEE);
    }
    // The handle starts empty, so the call has to size it to the data.
    Handle h = NewHandle(0);
    EXPECT_EQ(QTCopyAtomDataToHandle(c, leaf, h), noErr);
    EXPECT_EQ(HandleBytes(h), (Bytes{0x00, 0x00, 0xAC, 0x44}));
    EXPECT_EQ(QTCopyAtomDataToHandle(c, vide, h), notLeafAtomErr);
    DisposeHandle(h);
    EXPECT_EQ(QTCopyAtomDataToHandle(c, leaf, h), nilHandleErr);
}

// The source pointer leads into the container being edited. The edit moves bytes within the handle
// and may move the handle itself, so the old bytes must survive until they are copied.
TEST_F(AtomEdgeTest, SetDataFromInsideTheSameContainer)
{
    leaf = QTFindChildByID(c, 0, FourCC("leaf"), 1, nullptr);
    QTAtom first = QTFindChildByID(c, vide, FourCC("sptl"), 1, nullptr);
    Ptr p;
    SInt32 n;
    ASSERT_EQ(QTGetAtomDataPtr(c, leaf, &n, &p), noErr);
    // Same size, from its own bytes.
    ASSERT_EQ(QTSetAtomData(c, leaf, n, p), noErr);
    EXPECT_EQ(Data(leaf), (Bytes{0x00, 0x00, 0xAC, 0x44}));
    // Larger: the handle grows (and may move) while the source is read.
    ASSERT_EQ(QTGetAtomDataPtr(c, leaf, &n, &p), noErr);
    // The target grows from 2 to 4 bytes, which pushes 'leaf' from offset 96 to 98 while p still
    // points to where its data was.
    ASSERT_EQ(QTSetAtomData(c, first, n, p), noErr);   // an earlier atom: the source moves
    first = QTFindChildByID(c, vide, FourCC("sptl"), 1, nullptr);
    EXPECT_EQ(Data(first), (Bytes{0x00, 0x00, 0xAC, 0x44}));
    // The stored offset is 2 too low by now, so it is looked up again.
    leaf = QTFindChildByID(c, 0, FourCC("leaf"), 1, nullptr);
    ASSERT_EQ(QTGetAtomDataPtr(c, leaf, &n, &p), noErr);
    // The insert below adds 20 + 4096 bytes ahead of 'leaf', so its source shifts by 4116 during
    // the call.
    std::vector<UInt8> big(4096, 0x5A);
    ASSERT_EQ(QTSetAtomData(c, leaf, 4096, big.data()), noErr);
    leaf = QTFindChildByID(c, 0, FourCC("leaf"), 1, nullptr);
    ASSERT_EQ(QTGetAtomDataPtr(c, leaf, &n, &p), noErr);
    ASSERT_EQ(QTInsertChild(c, vide, FourCC("copy"), 1, 0, n, p, nullptr), noErr);   // insert from inside, too
    EXPECT_EQ(Data(QTFindChildByID(c, vide, FourCC("copy"), 1, nullptr)), big);
}

// Copying an atom gives a new container with that atom and its subtree under the root. Replacing
// an atom swaps its contents, while its type, ID and place stay.
TEST_F(AtomEdgeTest, CopyAndReplace)
{
    QTAtomContainer copy = nullptr;
    ASSERT_EQ(QTCopyAtom(c, vide, &copy), noErr);
    const QTAtom copied = QTFindChildByID(copy, 0, FourCC("vide"), 1, nullptr);
    // The copied atom is the only child of the new root, so it starts at 12 + 20 = 32.
    EXPECT_EQ(copied, 32);
    EXPECT_NE(QTFindChildByID(copy, copied, FourCC("sptl"), 3, nullptr), 0);
    EXPECT_EQ(QTFindChildByID(copy, 0, FourCC("leaf"), 1, nullptr), 0);

    // The leaf takes the subtree of 'vide' from the copy and keeps its own type and ID.
    leaf = QTFindChildByID(c, 0, FourCC("leaf"), 1, nullptr);
    ASSERT_EQ(QTReplaceAtom(c, leaf, copy, copied), noErr);
    leaf = QTFindChildByID(c, 0, FourCC("leaf"), 1, nullptr);
    ASSERT_NE(leaf, 0);
    SInt32 n;
    Ptr p;
    // 'leaf' took over children and lost its 4 bytes of data, so it no longer has data to point
    // to.
    EXPECT_EQ(QTGetAtomDataPtr(c, leaf, &n, &p), notLeafAtomErr);
    EXPECT_EQ(Data(QTFindChildByID(c, leaf, FourCC("sptl"), 3, nullptr)), (Bytes{'c', 'd'}));

    // An atom replaced by its own child, in one container.
    vide = QTFindChildByID(c, 0, FourCC("vide"), 1, nullptr);
    // The source lies inside the subtree that the call discards, so its bytes must be saved before
    // the target is overwritten. 'vide' ends as a leaf holding "ab".
    ASSERT_EQ(QTReplaceAtom(c, vide, c, QTFindChildByID(c, vide, FourCC("sptl"), 1, nullptr)), noErr);
    vide = QTFindChildByID(c, 0, FourCC("vide"), 1, nullptr);
    EXPECT_EQ(Data(vide), (Bytes{'a', 'b'}));

    // The root holds children only.
    EXPECT_EQ(QTReplaceAtom(c, 0, c, vide), cannotBeLeafAtomErr);
    QTAtomContainer whole = nullptr;
    // Copying atom 0 copies the whole tree, so both handles must match byte for byte.
    ASSERT_EQ(QTCopyAtom(c, 0, &whole), noErr);
    EXPECT_EQ(HandleBytes(whole), HandleBytes(c));
    QTDisposeAtomContainer(whole);
    QTDisposeAtomContainer(copy);
}

// Changes one byte of a valid image, or cuts it short, and expects the calls to refuse the
// container before they read or change an atom.
TEST(AtomContainersTest, MalformedContainersAreRefused)
{
    // root > 'a' (1) > 'b' (1) with 2 data bytes: 12 + 20 + 20 + 22 = 74 bytes.
    Bytes good(12, 0);
    // The atoms start at 12, 32 and 52, and the two data bytes are at 72 and 73.
    Header(good, 62, "sean", 1, 1);
    Header(good, 42, "aaaa", 1, 1);
    Header(good, 22, "bbbb", 1, 0);
    good.insert(good.end(), {0x01, 0x02});
    struct Case {
        const char* name;
        size_t at;       // byte to change
        UInt8 value;
        size_t length;   // the handle's length (0: all)
    };
    // An offset plus 3 is the low byte of an atom's size, and plus 15 the low byte of its child
    // count. For example, a size of 43 at offset 32 ends at 75, one past the 74-byte handle, and a
    // size of 21 at offset 52 leaves one byte of the parent's room unused.
    const Case cases[] = {
        {"atom past its parent", 32 + 3, 43, 0},
        {"child count too high", 32 + 15, 2, 0},
        {"child count zero but children follow under the root", 12 + 15, 0, 0},
        {"root size disagrees with the handle", 12 + 3, 61, 0},
        {"root not 'sean'", 12 + 4, 'x', 0},
        {"atom smaller than its header", 52 + 3, 19, 0},
        {"leaf shorter than its parent's room", 52 + 3, 21, 0},
        {"truncated handle", 0, 0, 70},
        {"shorter than an empty container", 0, 0, 31},
    };
    {
        Handle h = HandleOf(good);
        // Without this check, the refusals below could come from a mistake in the base image and
        // not from the one change under test.
        EXPECT_NE(QTFindChildByID(h, 0, FourCC("aaaa"), 1, nullptr), 0);   // the good image is accepted
        DisposeHandle(h);
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case starts from the valid image again, so the changes do not add up.
        Bytes bad = good;
        if (k.length)
            bad.resize(k.length);
        else
            bad[k.at] = k.value;
        Handle h = HandleOf(bad);
        // Starts nonzero so that the check for 0 shows the refused insert cleared it.
        QTAtom atom = 9;
        EXPECT_EQ(QTInsertChild(h, 0, FourCC("cccc"), 1, 0, 0, nullptr, &atom), invalidAtomContainerErr);
        EXPECT_EQ(atom, 0);
        // The finds return an atom and not an error code, so 0 is their refusal.
        EXPECT_EQ(QTFindChildByID(h, 0, FourCC("aaaa"), 1, nullptr), 0);
        EXPECT_EQ(QTFindChildByIndex(h, 0, FourCC("aaaa"), 1, nullptr), 0);
        SInt32 n = 5;
        Ptr p = nullptr;
        // 52 is the valid offset of 'bbbb' in the good image, so the refusal is due to the
        // container and not to the atom value.
        EXPECT_EQ(QTGetAtomDataPtr(h, 52, &n, &p), invalidAtomContainerErr);
        EXPECT_EQ(QTSetAtomData(h, 52, 1, "x"), invalidAtomContainerErr);
        EXPECT_EQ(QTCopyAtomDataToPtr(h, 52, 1, 8, &n, &n), invalidAtomContainerErr);
        QTAtomContainer copy = nullptr;
        EXPECT_EQ(QTCopyAtom(h, 0, &copy), invalidAtomContainerErr);
        EXPECT_EQ(HandleBytes(h), bad);   // never changed
        DisposeHandle(h);
    }
    // A dead handle is never looked at.
    Handle dead = HandleOf(good);
    DisposeHandle(dead);
    // A disposed handle gives nilHandleErr and not the error for a malformed container, so the
    // handle is checked before its contents.
    EXPECT_EQ(QTInsertChild(dead, 0, FourCC("cccc"), 1, 0, 0, nullptr, nullptr), nilHandleErr);
    EXPECT_EQ(QTSetAtomData(dead, 52, 1, "x"), nilHandleErr);
    EXPECT_EQ(QTFindChildByID(dead, 0, FourCC("aaaa"), 1, nullptr), 0);
}

// A tree model of a container, serialised independently of the code under test.
struct Model {
    // The defaults describe the root: type 'sean' and ID 1.
    QTAtomType type = QTAtomType(FourCC("sean"));
    QTAtomID id = 1;
    // Counts only while there are no children, as Size and Write both skip it otherwise.
    Bytes data;
    std::vector<Model> children;

    // Adds 20 for the header to the data or to the children's sizes. A leaf with 3 bytes gives 23,
    // and its parent 43.
    size_t Size() const
    {
        size_t n = 20;
        if (children.empty())
            n += data.size();
        for (const Model& c : children)
            n += c.Size();
        return n;
    }
    // Writes the header and then the data or the children in order, depth first. The header is
    // spelled out here so that the model shares no code with the container calls.
    void Write(Bytes& out) const
    {
        const UInt32 s = UInt32(Size()), t = UInt32(type), i = UInt32(id);
        const UInt16 count = UInt16(children.size());
        const UInt8 h[20] = {UInt8(s >> 24), UInt8(s >> 16), UInt8(s >> 8), UInt8(s), UInt8(t >> 24), UInt8(t >> 16),
                             UInt8(t >> 8),  UInt8(t),       UInt8(i >> 24), UInt8(i >> 16), UInt8(i >> 8), UInt8(i),
                             0, 0, UInt8(count >> 8), UInt8(count), 0, 0, 0, 0};
        out.insert(out.end(), h, h + 20);
        if (children.empty())
            out.insert(out.end(), data.begin(), data.end());
        for (const Model& c : children)
            c.Write(out);
    }
    // The prefix is all zero, which includes a lock count of 0.
    Bytes Image() const
    {
        Bytes out(12, 0);
        Write(out);
        return out;
    }
    // Every node with its atom value (the root is 0), in file order.
    void List(std::vector<std::pair<Model*, QTAtom>>& out, size_t offset, bool root)
    {
        // Stores pointers into the children vectors, so a list is good only until the next edit of
        // the model.
        out.push_back({this, root ? 0 : QTAtom(offset)});
        // Children start right after the 20-byte header, and each one begins where the one before
        // it ends.
        size_t at = offset + 20;
        for (Model& c : children) {
            c.List(out, at, false);
            at += c.Size();
        }
    }
};

// Makes 20 runs of 100 random edits. For each edit the test works out the expected result from the
// model alone, makes the call, updates the model if it was accepted, and compares all bytes.
TEST(AtomContainersTest, RandomEditsAgreeWithATreeModel)
{
    const QTAtomType types[] = {QTAtomType(FourCC("aaaa")), QTAtomType(FourCC("bbbb")), QTAtomType(FourCC("cccc"))};
    int outcomes[3][2] = {};   // per operation: accepted, refused
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // The seed fixes the whole run, so a failure repeats under the seed named in the trace.
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return size_t(rng() % n); };
        Model model;
        QTAtomContainer c = nullptr;
        ASSERT_EQ(QTNewAtomContainer(&c), noErr);
        for (int step = 0; step < 100; ++step) {
            std::vector<std::pair<Model*, QTAtom>> nodes;
            // Rebuilt for each step, since an edit changes both the offsets and the model nodes
            // that the list points to.
            model.List(nodes, 12, true);
            auto [node, atom] = nodes[pick(nodes.size())];
            // 0 to 8 bytes. Empty data matters, because a leaf without data may still take
            // children.
            Bytes data(pick(9));
            for (UInt8& b : data)
                b = UInt8(rng());
            const bool isRoot = atom == 0;
            const Bytes before = HandleBytes(c);
            const size_t op = pick(10);   // mostly inserts, so that trees grow
            switch (op < 5 ? 0 : op < 8 ? 1 : 2) {
            case 0: {   // insert
                const QTAtomType type = types[pick(3)];
                // IDs 0 to 3 only: 0 asks for a free one, and the small range makes duplicates
                // frequent.
                QTAtomID id = QTAtomID(pick(4));
                std::vector<size_t> same;
                for (size_t i = 0; i < node->children.size(); ++i)
                    if (node->children[i].type == type)
                        same.push_back(i);
                // Runs from 0 to the count of the type plus 2. Only the last value is out of
                // range.
                const SInt16 index = SInt16(pick(same.size() + 3));
                OSErr expected = noErr;
                // The order of these checks matters when an insert breaks several rules: data in
                // the parent comes first, then the index, then a duplicate ID.
                if (!isRoot && node->children.empty() && !node->data.empty())
                    expected = notLeafAtomErr;
                else if (size_t(index) > same.size() + 1)
                    expected = invalidIndexErr;
                auto used = [&](QTAtomID v) {
                    for (size_t i : same)
                        if (node->children[i].id == v)
                            return true;
                    return false;
                };
                // Starts at 1 and counts up to the first ID not used by a sibling of the same
                // type.
                if (expected == noErr && id == 0)
                    while (used(++id)) {
                    }
                else if (expected == noErr && used(id))
                    expected = duplicateAtomTypeAndIDErr;
                ASSERT_EQ(QTInsertChild(c, atom, type, id, index, SInt32(data.size()), data.data(), nullptr), expected);
                if (expected == noErr) {
                    // The first atom of its type goes after all other children.
                    size_t at = node->children.size();
                    // Indexes count only atoms of the same type. With children a, b, a, another a
                    // goes to position 3 for index 0 or 3, and to position 2, ahead of the second
                    // a, for index 2.
                    if (!same.empty())
                        at = (index == 0 || size_t(index) == same.size() + 1) ? same.back() + 1 : same[size_t(index - 1)];
                    Model child;
                    child.type = type;
                    child.id = id;
                    child.data = data;
                    node->children.insert(node->children.begin() + ptrdiff_t(at), child);
                }
                break;
            }
            case 1: {   // set data
                const OSErr expected = (isRoot || !node->children.empty()) ? OSErr(notLeafAtomErr) : OSErr(noErr);
                ASSERT_EQ(QTSetAtomData(c, atom, SInt32(data.size()), data.data()), expected);
                if (expected == noErr)
                    node->data = data;
                break;
            }
            case 2: {   // replace by another atom of the same container
                auto [source, sourceAtom] = nodes[pick(nodes.size())];
                // A copy, because the source may be the target itself, its ancestor or a
                // descendant, and would change along with it.
                const Model replacement = *source;
                const bool leafWithData = sourceAtom != 0 && replacement.children.empty() && !replacement.data.empty();
                // Only the root can refuse, and only a leaf with data: a source without data or
                // children just empties it.
                const OSErr expected = (isRoot && leafWithData) ? OSErr(cannotBeLeafAtomErr) : OSErr(noErr);
                ASSERT_EQ(QTReplaceAtom(c, atom, c, sourceAtom), expected);
                if (expected == noErr) {
                    // Type and ID of the node stay as they are.
                    node->children = replacement.children;
                    node->data = replacement.children.empty() ? replacement.data : Bytes();
                }
                break;
            }
            }
            // Also runs after a refused edit. The model did not change then, so the container must
            // not have changed either.
            ASSERT_EQ(HandleBytes(c), model.Image()) << "after step " << step;
            // Sorted by whether the bytes changed, so an accepted edit that leaves the same bytes
            // counts in the second column too.
            ++outcomes[op < 5 ? 0 : op < 8 ? 1 : 2][HandleBytes(c) == before ? 1 : 0];
        }
        // The bytes alone make the container: a fresh handle holding them answers the same look-ups.
        Handle fresh = HandleOf(HandleBytes(c));
        std::vector<std::pair<Model*, QTAtom>> nodes;
        model.List(nodes, 12, true);
        for (auto [node, atom] : nodes)
            for (const Model& child : node->children) {
                SInt16 index = 0;
                // The lookup by ID gives the index, and the lookup by that index must lead back to
                // the same atom and ID.
                const QTAtom found = QTFindChildByID(fresh, atom, child.type, child.id, &index);
                ASSERT_NE(found, 0);
                QTAtomID id = 0;
                EXPECT_EQ(QTFindChildByIndex(fresh, atom, child.type, index, &id), found);
                EXPECT_EQ(id, child.id);
            }
        DisposeHandle(fresh);
        QTDisposeAtomContainer(c);
    }
    // Every kind of edit both changed containers and was refused along the way.
    for (const auto& o : outcomes) {
        // These limits keep the random mix honest: each kind of edit must have changed a container
        // more than 20 times in the 2000 steps, and left one unchanged at least once.
        EXPECT_GT(o[0], 20);
        EXPECT_GT(o[1], 0);
    }
}

}  // namespace
