/*
 * Stores a tree of typed, numbered atoms in one relocatable handle and edits it in place. Calls
 * that read or change a container first run Parse, which validates the whole handle and lists its
 * atoms in a Tree; Find then maps the caller's atom value, a byte offset, to a node. Edits go
 * through Splice, which moves bytes and corrects the sizes of the enclosing atoms, while child
 * counts are left to the caller. Since atom values are offsets, an edit that shifts bytes makes
 * earlier values for later atoms stale.
 */
#include <ByteOrder.h>
#include <QuickTime/QTAtomContainers.h>

#include "private/MoviesErrors.h"

#include <CarbonCore/MacMemory.h>
#include <MacErrors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr size_t kContainerHead = 12;   // 10 reserved bytes and the lock count
constexpr size_t kAtomHeader = 20;
// The smallest container is 12 + 20 = 32 bytes: the head and a root without children.
constexpr size_t kEmptySize = kContainerHead + kAtomHeader;
constexpr OSType kRootType = FourCC("sean");
// Sizes are handed out as signed 32-bit values, so no container may grow past this.
constexpr size_t kMaxContainer = 0x7FFFFFFF;

// Writes the big-endian header: size at 0, type at 4, id at 8 and child count at 14. The remaining
// bytes are zero.
void WriteHeader(UInt8* p, UInt32 size, UInt32 type, UInt32 id, UInt16 count)
{
    std::memset(p, 0, kAtomHeader);
    StoreBE32(p, size);
    StoreBE32(p + 4, type);
    StoreBE32(p + 8, id);
    StoreBE16(p + 14, count);
}

struct Node {
    // Also the public QTAtom value of this atom.
    size_t offset;   // of the header in the handle
    size_t size;     // header included
    QTAtomType type;
    QTAtomID id;
    // Direct children only. Zero marks a leaf, whose bytes after the header are data.
    UInt16 count;
    // An index into Tree::nodes, lower than this node's own because parents are listed before
    // their children.
    int parent;      // -1 for the root
};

// The atoms of a container in file order (the root first). Built, and thereby checked, by every call.
struct Tree {
    Handle handle = nullptr;
    size_t handleSize = 0;
    std::vector<Node> nodes;

    // Reads the master pointer afresh each time, because resizing the handle may move the block.
    UInt8* Bytes() const { return reinterpret_cast<UInt8*>(*handle); }
    // The root is never a leaf, even when it has no children.
    bool IsLeaf(int n) const { return n > 0 && nodes[size_t(n)].count == 0; }
    // The node an atom value names, or -1.
    int Find(QTAtom atom) const
    {
        if (atom == kParentAtomIsContainer)
            return 0;
        if (atom < 0)
            return -1;
        // File order means rising offsets, so a binary search works. With the root at 12 and its
        // first child at 32, value 32 gives node 1 and 33 gives -1.
        const auto at = std::lower_bound(nodes.begin(), nodes.end(), size_t(atom),
                                         [](const Node& n, size_t offset) { return n.offset < offset; });
        return at != nodes.end() && at->offset == size_t(atom) ? int(at - nodes.begin()) : -1;
    }
    std::vector<int> ChildrenOfType(int parent, QTAtomType type) const
    {
        std::vector<int> out;
        // Children come after their parent in the list. The result keeps file order, so an entry's
        // position plus one is its public index.
        for (size_t i = size_t(parent) + 1; i < nodes.size(); ++i)
            if (nodes[i].parent == parent && nodes[i].type == type)
                out.push_back(int(i));
        return out;
    }
};

// Checks the whole container and lists its atoms. Nothing outside the handle is read.
OSErr Parse(QTAtomContainer container, Tree& tree)
{
    if (!container || !IsHandleValid(container))
        return nilHandleErr;
    const Size size = GetHandleSize(container);
    // Has to precede the reads of the root header, which need all 32 bytes.
    if (size < Size(kEmptySize) || !*container)
        return invalidAtomContainerErr;
    tree.handle = container;
    tree.handleSize = size_t(size);
    const UInt8* bytes = tree.Bytes();

    // An atom whose children are being read: cursor is at the next child's header, end just past
    // the atom.
    struct Open {
        int node;
        size_t cursor, end;
        UInt32 remaining;   // children still to read
    };
    // An explicit stack instead of recursion, so deep nesting costs heap memory and not call
    // stack.
    std::vector<Open> stack;
    tree.nodes.clear();
    try {
        const size_t rootSize = LoadBE32(bytes + kContainerHead);
        // The root has to fill the handle exactly: 32 bytes in all require a root size of 20.
        if (rootSize != tree.handleSize - kContainerHead || LoadBE32(bytes + kContainerHead + 4) != kRootType)
            return invalidAtomContainerErr;
        const UInt16 rootCount = LoadBE16(bytes + kContainerHead + 14);
        if (rootCount == 0 && rootSize != kAtomHeader)
            return invalidAtomContainerErr;   // the root holds children, never data
        tree.nodes.push_back({kContainerHead, rootSize, QTAtomType(kRootType),
                              QTAtomID(LoadBE32(bytes + kContainerHead + 8)), rootCount, -1});
        stack.push_back({0, kContainerHead + kAtomHeader, tree.handleSize, rootCount});
        while (!stack.empty()) {
            Open& top = stack.back();
            if (top.remaining == 0) {
                if (top.cursor != top.end)
                    return invalidAtomContainerErr;   // bytes after the last counted child
                stack.pop_back();
                continue;
            }
            // The subtraction cannot wrap, because no child is accepted that passes its parent's
            // end.
            if (top.end - top.cursor < kAtomHeader)
                return invalidAtomContainerErr;   // fewer children than counted
            const UInt8* h = bytes + top.cursor;
            const size_t atomSize = LoadBE32(h);
            // The lower bound also guarantees progress: a size of 0 would leave the cursor where
            // it is.
            if (atomSize < kAtomHeader || atomSize > top.end - top.cursor)
                return invalidAtomContainerErr;   // an atom past its parent
            const UInt16 count = LoadBE16(h + 14);
            const int index = int(tree.nodes.size());
            tree.nodes.push_back(
                {top.cursor, atomSize, QTAtomType(LoadBE32(h + 4)), QTAtomID(LoadBE32(h + 8)), count, top.node});
            --top.remaining;
            // The cursor skips the child with everything inside it, so the parent resumes at the
            // next sibling once the child is popped. The child's own start is therefore kept here.
            const size_t start = top.cursor;
            top.cursor += atomSize;
            if (count > 0)
                stack.push_back({index, start + kAtomHeader, start + atomSize, count});   // invalidates top
        }
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

// Replaces bytes [pos, pos + oldLength) of the handle with newBytes and adds the difference to the size
// of node n and of every atom enclosing it. The tree is stale afterwards.
OSErr Splice(Tree& tree, int n, size_t pos, size_t oldLength, const std::vector<UInt8>& newBytes)
{
    const size_t oldSize = tree.handleSize;
    // The first comparison keeps the unsigned difference in the second from wrapping.
    if (newBytes.size() > oldLength && newBytes.size() - oldLength > kMaxContainer - oldSize)
        return memFullErr;
    const size_t newSize = oldSize - oldLength + newBytes.size();
    const size_t tail = oldSize - pos - oldLength;
    // Growing comes before the move, because the tail needs the room; shrinking comes after it,
    // because the tail still lies in the part to be cut off.
    if (newSize > oldSize) {
        SetHandleSize(tree.handle, Size(newSize));
        if (const OSErr err = MemError())
            return err;
    }
    UInt8* bytes = tree.Bytes();
    std::memmove(bytes + pos + newBytes.size(), bytes + pos + oldLength, tail);
    if (!newBytes.empty())
        std::memcpy(bytes + pos, newBytes.data(), newBytes.size());
    if (newSize < oldSize) {
        SetHandleSize(tree.handle, Size(newSize));
        if (const OSErr err = MemError())
            return err;
        bytes = tree.Bytes();
    }
    tree.handleSize = newSize;
    // Walks from n up to the root. Giving 8 bytes of data to an empty atom in a 52-byte container
    // turns its size from 20 into 28 and the root's from 40 into 48. Counts are not touched.
    for (int a = n; a >= 0; a = tree.nodes[size_t(a)].parent) {
        // Headers before pos have not moved.
        Node& node = tree.nodes[size_t(a)];
        node.size = node.size - oldLength + newBytes.size();
        StoreBE32(bytes + node.offset, UInt32(node.size));
    }
    return noErr;
}

std::vector<UInt8> CopyOut(const void* data, size_t size)
{
    // The vector starts zeroed, so null data with a size yields zero bytes. Callers catch the
    // bad_alloc it may throw.
    std::vector<UInt8> out(size);
    if (size && data)
        std::memcpy(out.data(), data, size);
    return out;
}

}   // namespace

OSErr QTNewAtomContainer(QTAtomContainer* atomData)
{
    if (!atomData)
        return QTReportMoviesError(paramErr);
    *atomData = nullptr;
    Handle h = NewHandleClear(Size(kEmptySize));
    if (!h)
        return QTReportMoviesError(MemError() ? MemError() : OSErr(memFullErr));
    // The root gets id 1 and no children; the 12 bytes before it stay zero from the cleared
    // allocation. The caller owns the handle.
    WriteHeader(reinterpret_cast<UInt8*>(*h) + kContainerHead, kAtomHeader, kRootType, 1, 0);
    *atomData = h;
    return QTReportMoviesError(noErr);
}

OSErr QTDisposeAtomContainer(QTAtomContainer atomData)
{
    if (!atomData || !IsHandleValid(atomData))
        return QTReportMoviesError(nilHandleErr);
    DisposeHandle(atomData);
    return QTReportMoviesError(MemError());
}

// Index 0 appends after the last sibling of the type, and 1 to n inserts before that sibling. Id 0
// picks the lowest one free within the type: with 1, 2 and 4 taken it is 3. An id needs to be
// unique only among siblings of the same type.
OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, SInt16 index,
                    SInt32 dataSize, const void* atomData, QTAtom* newAtom)
{
    if (newAtom)
        *newAtom = 0;
    Tree tree;
    if (const OSErr err = Parse(container, tree))
        return QTReportMoviesError(err);
    const int parent = tree.Find(parentAtom);
    if (parent < 0)
        return QTReportMoviesError(invalidAtomErr);
    // An empty leaf is accepted and becomes a parent through this insertion.
    if (tree.IsLeaf(parent) && tree.nodes[size_t(parent)].size > kAtomHeader)
        return QTReportMoviesError(notLeafAtomErr);   // a leaf with data takes no children
    if (dataSize < 0 || index < 0)
        return QTReportMoviesError(dataSize < 0 ? OSErr(paramErr) : OSErr(invalidIndexErr));
    // The header's count field has 16 bits, so one more child would wrap it to 0.
    if (tree.nodes[size_t(parent)].count == 0xFFFF)
        return QTReportMoviesError(paramErr);
    const std::vector<int> siblings = tree.ChildrenOfType(parent, atomType);
    // With two siblings of the type, 0 to 3 are valid: 3 appends, like 0.
    if (size_t(index) > siblings.size() + 1)
        return QTReportMoviesError(invalidIndexErr);
    if (id == 0) {
        id = 1;
        while (std::any_of(siblings.begin(), siblings.end(), [&](int s) { return QTReportMoviesError(tree.nodes[size_t(s)].id == id); }))
            ++id;
    } else if (std::any_of(siblings.begin(), siblings.end(), [&](int s) { return QTReportMoviesError(tree.nodes[size_t(s)].id == id); })) {
        return QTReportMoviesError(duplicateAtomTypeAndIDErr);
    }
    if (size_t(dataSize) > kMaxContainer - kAtomHeader)
        return QTReportMoviesError(memFullErr);

    const Node& p = tree.nodes[size_t(parent)];
    size_t pos;
    // Appending keeps atoms of one type together when others follow them; the first atom of a new
    // type goes to the parent's end.
    if (siblings.empty() || index == 0 || size_t(index) == siblings.size() + 1) {
        const Node& last = siblings.empty() ? p : tree.nodes[size_t(siblings.back())];
        pos = last.offset + last.size;   // after the last of the type, or at the parent's end
    } else {
        // Taking over the sibling's offset pushes that sibling and all that follows it upwards.
        pos = tree.nodes[size_t(siblings[size_t(index - 1)])].offset;
    }
    std::vector<UInt8> bytes;
    try {
        bytes.resize(kAtomHeader + size_t(dataSize));   // the source may lie in this handle: copy it first
    } catch (const std::bad_alloc&) {
        return QTReportMoviesError(memFullErr);
    }
    WriteHeader(bytes.data(), UInt32(bytes.size()), UInt32(atomType), UInt32(id), 0);
    // With null atomData the new atom keeps the zero bytes from the resize.
    if (dataSize > 0 && atomData)
        std::memcpy(bytes.data() + kAtomHeader, atomData, size_t(dataSize));
    const UInt16 count = UInt16(p.count + 1);
    const size_t parentOffset = p.offset;
    if (const OSErr err = Splice(tree, parent, pos, 0, bytes))
        return QTReportMoviesError(err);
    // Splice has corrected the sizes but not the count. The parent's header lies before pos, so
    // its offset still holds after the move.
    StoreBE16(tree.Bytes() + parentOffset + 14, count);
    if (newAtom)
        *newAtom = QTAtom(pos);
    return QTReportMoviesError(noErr);
}

// Returns 0 when nothing matches, which cannot be a real atom because the root already starts at
// 12. The index counts from 1 among siblings of the same type and is written only on a match.
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, SInt16* index)
{
    Tree tree;
    if (Parse(container, tree) != noErr)
        return 0;
    const int parent = tree.Find(parentAtom);
    if (parent < 0)
        return 0;
    const std::vector<int> siblings = tree.ChildrenOfType(parent, atomType);
    for (size_t i = 0; i < siblings.size(); ++i)
        if (tree.nodes[size_t(siblings[i])].id == id) {
            if (index)
                *index = SInt16(i + 1);
            return QTAtom(tree.nodes[size_t(siblings[i])].offset);
        }
    return 0;
}

QTAtom QTFindChildByIndex(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, SInt16 index,
                          QTAtomID* id)
{
    Tree tree;
    if (Parse(container, tree) != noErr)
        return 0;
    const int parent = tree.Find(parentAtom);
    if (parent < 0 || index < 1)
        return 0;
    const std::vector<int> siblings = tree.ChildrenOfType(parent, atomType);
    if (size_t(index) > siblings.size())
        return 0;
    // Public indexes start at 1, vector positions at 0.
    const Node& n = tree.nodes[size_t(siblings[size_t(index - 1)])];
    if (id)
        *id = n.id;
    return QTAtom(n.offset);
}

// The pointer leads into the container's own block: the caller must not free it, and it goes stale
// once the handle moves or is resized. For an empty leaf the size is 0 but the pointer is not
// null.
OSErr QTGetAtomDataPtr(QTAtomContainer container, QTAtom atom, SInt32* dataSize, Ptr* atomData)
{
    if (dataSize)
        *dataSize = 0;
    if (atomData)
        *atomData = nullptr;
    Tree tree;
    if (const OSErr err = Parse(container, tree))
        return QTReportMoviesError(err);
    const int n = tree.Find(atom);
    if (n < 0)
        return QTReportMoviesError(invalidAtomErr);
    if (!tree.IsLeaf(n))
        return QTReportMoviesError(notLeafAtomErr);
    const Node& node = tree.nodes[size_t(n)];
    if (dataSize)
        *dataSize = SInt32(node.size - kAtomHeader);
    if (atomData)
        *atomData = reinterpret_cast<Ptr>(tree.Bytes() + node.offset + kAtomHeader);
    return QTReportMoviesError(noErr);
}

// Replaces the whole data of a leaf. A size of 0 empties it, after which it can take children.
OSErr QTSetAtomData(QTAtomContainer container, QTAtom atom, SInt32 dataSize, const void* atomData)
{
    Tree tree;
    if (const OSErr err = Parse(container, tree))
        return QTReportMoviesError(err);
    const int n = tree.Find(atom);
    if (n < 0)
        return QTReportMoviesError(invalidAtomErr);
    if (!tree.IsLeaf(n))
        return QTReportMoviesError(notLeafAtomErr);
    if (dataSize < 0 || (dataSize > 0 && !atomData))
        return QTReportMoviesError(paramErr);
    std::vector<UInt8> bytes;
    try {
        bytes = CopyOut(atomData, size_t(dataSize));   // before the handle is resized under it
    } catch (const std::bad_alloc&) {
        return QTReportMoviesError(memFullErr);
    }
    const Node& node = tree.nodes[size_t(n)];
    return QTReportMoviesError(Splice(tree, n, node.offset + kAtomHeader, node.size - kAtomHeader, bytes));
}

OSErr QTCopyAtom(QTAtomContainer container, QTAtom atom, QTAtomContainer* targetContainer)
{
    if (!targetContainer)
        return QTReportMoviesError(paramErr);
    *targetContainer = nullptr;
    Tree tree;
    if (const OSErr err = Parse(container, tree))
        return QTReportMoviesError(err);
    const int n = tree.Find(atom);
    if (n < 0)
        return QTReportMoviesError(invalidAtomErr);
    const Node& node = tree.nodes[size_t(n)];
    Handle h;
    // Copying the root duplicates the handle byte for byte, including its 12 head bytes.
    if (n == 0) {
        h = NewHandle(Size(tree.handleSize));
        if (!h)
            return QTReportMoviesError(MemError() ? MemError() : OSErr(memFullErr));
        std::memcpy(*h, tree.Bytes(), tree.handleSize);
    } else {
        // Leaves room for the new head and root, so the sum below stays within the limit.
        if (node.size > kMaxContainer - kEmptySize)
            return QTReportMoviesError(memFullErr);
        h = NewHandleClear(Size(kEmptySize + node.size));
        if (!h)
            return QTReportMoviesError(MemError() ? MemError() : OSErr(memFullErr));
        UInt8* out = reinterpret_cast<UInt8*>(*h);
        // Any other atom becomes the only child of a new root: a 28-byte atom gives a root size of
        // 48 in a 60-byte container.
        WriteHeader(out + kContainerHead, UInt32(kAtomHeader + node.size), kRootType, 1, 1);
        // Headers store sizes and counts but no offsets, so a whole subtree can be copied
        // unchanged to another position.
        std::memcpy(out + kEmptySize, tree.Bytes() + node.offset, node.size);
    }
    *targetContainer = h;
    return QTReportMoviesError(noErr);
}

// The target takes over the replacement's contents and child count but keeps its own type and id.
// Atom values inside the target or behind it have to be looked up again afterwards.
OSErr QTReplaceAtom(QTAtomContainer targetContainer, QTAtom targetAtom, QTAtomContainer replacementContainer,
                    QTAtom replacementAtom)
{
    Tree source;
    if (const OSErr err = Parse(replacementContainer, source))
        return QTReportMoviesError(err);
    const int r = source.Find(replacementAtom);
    if (r < 0)
        return QTReportMoviesError(invalidAtomErr);
    const Node& rn = source.nodes[size_t(r)];
    std::vector<UInt8> payload;
    try {
        // Copied out first: both atoms may lie in one handle, even one inside the other.
        payload = CopyOut(source.Bytes() + rn.offset + kAtomHeader, rn.size - kAtomHeader);
    } catch (const std::bad_alloc&) {
        return QTReportMoviesError(memFullErr);
    }
    // Tells whether the payload is children or data, so it has to go into the target's header
    // together with the payload.
    const UInt16 count = rn.count;

    Tree tree;
    if (const OSErr err = Parse(targetContainer, tree))
        return QTReportMoviesError(err);
    const int t = tree.Find(targetAtom);
    if (t < 0)
        return QTReportMoviesError(invalidAtomErr);
    if (t == 0 && count == 0 && !payload.empty())
        return QTReportMoviesError(cannotBeLeafAtomErr);   // the root holds children only
    const size_t offset = tree.nodes[size_t(t)].offset;
    const size_t oldPayload = tree.nodes[size_t(t)].size - kAtomHeader;
    if (const OSErr err = Splice(tree, t, offset + kAtomHeader, oldPayload, payload))
        return QTReportMoviesError(err);
    // The target's header was not moved by the splice, which starts right after it.
    StoreBE16(tree.Bytes() + offset + 14, count);
    return QTReportMoviesError(noErr);
}

OSErr QTCopyAtomDataToHandle(QTAtomContainer container, QTAtom atom, Handle targetHandle)
{
    if (!targetHandle || !IsHandleValid(targetHandle))
        return QTReportMoviesError(nilHandleErr);
    Ptr data;
    SInt32 size;
    if (const OSErr err = QTGetAtomDataPtr(container, atom, &size, &data))
        return QTReportMoviesError(err);
    // Resizing the container as its own target would replace the whole tree with one atom's data.
    if (targetHandle == container)
        return QTReportMoviesError(paramErr);
    // The container is not the target, so the data stay where they are while the target grows.
    return QTReportMoviesError(PtrToXHand(data, targetHandle, size));
}

OSErr QTCopyAtomDataToPtr(QTAtomContainer container, QTAtom atom, Boolean sizeOrLessOK, SInt32 size,
                          void* targetPtr, SInt32* actualSize)
{
    if (actualSize)
        *actualSize = 0;
    if (size < 0)
        return QTReportMoviesError(paramErr);
    Ptr data;
    SInt32 dataSize;
    if (const OSErr err = QTGetAtomDataPtr(container, atom, &dataSize, &data))
        return QTReportMoviesError(err);
    // Set before the size check, so a refused call still tells the size needed: size 0 on an
    // 8-byte atom returns paramErr with actualSize 8.
    if (actualSize)
        *actualSize = dataSize;
    // Data longer than size is refused rather than cut; shorter data passes only with
    // sizeOrLessOK.
    if (dataSize > size || (dataSize < size && !sizeOrLessOK))
        return QTReportMoviesError(paramErr);
    if (dataSize > 0) {
        if (!targetPtr)
            return QTReportMoviesError(paramErr);
        // memmove, because the target may overlap the atom's data within the container.
        std::memmove(targetPtr, data, size_t(dataSize));
    }
    return QTReportMoviesError(noErr);
}
