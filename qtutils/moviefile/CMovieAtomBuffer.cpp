/*
 * Edits a tree of big-endian atoms kept in one flat heap block, where an atom is named by its byte
 * offset and offset 0 is the root. Look-ups of atoms and structural edits go through Locate, which
 * walks down from the root, checks sizes on the way and gathers the enclosing atoms. Edits then
 * shift the bytes behind them and let AddToSizes correct the ancestors, so that the root's size
 * stays equal to mLength. An edit can move later atoms and Reserve the whole block, so offsets
 * behind an edit and raw pointers must be fetched again.
 */
#include "qtutils/moviefile/CMovieAtomBuffer.h"

#include "foundation/LException.h"

#include <ByteOrder.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kNilPointer = 0x6E696C50;   // 'nilP'

// Where the children of a container begin, relative to the atom; 0 for no container.
SInt32 FirstChildDistance(OSType type)
{
    // Children start after the 8-byte header, or after 16 bytes where a version word and an entry
    // count come first. Types left out, 'meta' among them, are leaves: their content moves as a
    // whole and is never walked.
    switch (type) {
    case FourCC("moov"):
    case FourCC("trak"):
    case FourCC("mdia"):
    case FourCC("minf"):
    case FourCC("stbl"):
    case FourCC("dinf"):
    case FourCC("edts"):
    case FourCC("udta"):
    case FourCC("tref"):
    case FourCC("tapt"): return 8;
    case FourCC("stsd"):
    case FourCC("dref"): return 16;
    default: return 0;
    }
}

// An atom handed in by a caller: present, typed and of a size the block can hold.
bool UsableAtom(const void* atom, UInt32* size)
{
    if (atom == nullptr)
        return false;
    const auto* p = static_cast<const UInt8*>(atom);
    *size = LoadBE32(p);
    // The upper bound keeps a later cast to SInt32 positive. Only the header is looked at, so the
    // caller must really hold that many bytes.
    return LoadBE32(p + 4) != 0 && *size >= 8 && *size < 0x80000000u;
}

}   // namespace

CMovieAtomBuffer::CMovieAtomBuffer(UInt8* block, SInt32 usedLength, SInt32 capacity)
{
    if (block == nullptr || usedLength < 8 || capacity < usedLength || LoadBE32(block) != UInt32(usedLength))
        ThrowLException(-50);
    mBlock = block;
    mLength = usedLength;
    mCapacity = capacity;
}

CMovieAtomBuffer::CMovieAtomBuffer(OSType type)
{
    mBlock = static_cast<UInt8*>(std::calloc(1, 4096 + kSpare));
    if (mBlock == nullptr)
        ThrowLException(kNilPointer);
    mCapacity = 4096;
    mLength = 8;
    StoreBE32(mBlock, 8);
    StoreBE32(mBlock + 4, type);
}

CMovieAtomBuffer::~CMovieAtomBuffer() { std::free(mBlock); }

UInt8* CMovieAtomBuffer::Release()
{
    UInt8* block = mBlock;
    mBlock = nullptr;
    mLength = mCapacity = 0;
    return block;
}

UInt32 CMovieAtomBuffer::Read32(SInt32 offset) const
{
    if (offset < 0 || SInt64(offset) + 4 > mLength)
        return 0;
    return LoadBE32(mBlock + offset);
}

void CMovieAtomBuffer::Write32(SInt32 offset, UInt32 value)
{
    if (offset >= 0 && SInt64(offset) + 4 <= mLength)
        StoreBE32(mBlock + offset, value);
}

// Doubles the capacity from at least 4096 until it fits: 10000 asked of a new block gives 16384.
// Growing invalidates pointers into the block, while offsets stay good.
void CMovieAtomBuffer::Reserve(SInt32 required)
{
    if (required <= mCapacity)
        return;
    if (required > kMaxCapacity)
        ThrowLException(-50);
    SInt64 capacity = mCapacity > 4096 ? mCapacity : 4096;
    while (capacity < required)
        capacity *= 2;
    if (capacity > kMaxCapacity)
        capacity = kMaxCapacity;
    auto* grown = static_cast<UInt8*>(std::calloc(1, size_t(capacity) + kSpare));
    if (grown == nullptr)
        ThrowLException(kNilPointer);
    if (mLength > 0)
        std::memcpy(grown, mBlock, size_t(mLength));
    std::free(mBlock);
    mBlock = grown;
    mCapacity = SInt32(capacity);
}

// Steps over atoms that end before target and descends into the containers around it, so only a
// true atom start is accepted. Parents come out nearest first: with a 'moov' at 0, a 108-byte
// 'mvhd' at 8 and a 'trak' at 116 whose first child is at 124, target 124 gives {116, 0, -1, ...}.
bool CMovieAtomBuffer::Locate(SInt32 target, SInt32 parents[kMaxDepth], SInt32* firstChild) const
{
    SInt32 scratch[kMaxDepth];
    SInt32* out = parents != nullptr ? parents : scratch;
    for (int i = 0; i < kMaxDepth; ++i)
        out[i] = -1;
    if (firstChild != nullptr)
        *firstChild = -1;
    if (target < 0 || SInt64(target) + 8 > mLength)
        return false;
    SInt32 stack[kMaxDepth];
    int depth = 0;
    SInt64 position = 0;
    SInt64 end = mLength;
    for (;;) {
        // Having passed target means that it points into an atom's header or data, not at an atom.
        if (position + 8 > end || position > target)
            return false;
        const UInt32 size = LoadBE32(mBlock + position);
        const OSType type = LoadBE32(mBlock + position + 4);
        if (size < 8 || position + size > end)
            return false;
        const SInt64 atomEnd = position + size;
        const SInt32 distance = FirstChildDistance(type);
        const SInt64 first = distance != 0 ? position + distance : -1;
        // A container too short for its fixed fields fails here, for instance an 'stsd' of 12
        // bytes, whose children would start at 16.
        if (first > atomEnd)
            return false;
        if (position == target) {
            for (int i = 0; i < depth; ++i)
                out[i] = stack[depth - 1 - i];
            if (firstChild != nullptr)
                *firstChild = SInt32(first);
            return true;
        }
        // A target between a container's header and its first child is not entered; the step to
        // atomEnd then makes the next test end the search.
        if (first >= 0 && first <= target && target < atomEnd) {
            if (depth == kMaxDepth)
                return false;
            stack[depth++] = SInt32(position);
            end = atomEnd;
            position = first;
        } else {
            position = atomEnd;
        }
    }
}

SInt32 CMovieAtomBuffer::GetParent(SInt32 offset) const
{
    SInt32 parents[kMaxDepth];
    if (!Locate(offset, parents, nullptr))
        return -1;
    return parents[0];
}

bool CMovieAtomBuffer::ChildRange(SInt32 parent, SInt32* first, SInt32* end) const
{
    if (!Locate(parent, nullptr, first) || *first < 0)
        return false;
    *end = parent + SInt32(LoadBE32(mBlock + parent));
    return true;
}

template <class F> bool CMovieAtomBuffer::ForEachChild(SInt32 parent, F f) const
{
    SInt32 position;
    SInt32 end;
    if (!ChildRange(parent, &position, &end))
        return false;
    // Fewer than 8 bytes left, such as the 4-byte zero that may close a 'udta', end the walk. A
    // child with a bad size also ends it, still with true, so callers see the children in front of
    // it.
    while (SInt64(position) + 8 <= end) {
        const UInt32 size = LoadBE32(mBlock + position);
        if (size < 8 || SInt64(position) + size > end)
            break;
        if (!f(position, OSType(LoadBE32(mBlock + position + 4))))
            break;
        position += SInt32(size);
    }
    return true;
}

SInt32 CMovieAtomBuffer::FindChild(SInt32 parent, OSType type, SInt32 index) const
{
    if (index < 0)
        return -1;
    SInt32 found = -1;
    SInt32 seen = 0;
    ForEachChild(parent, [&](SInt32 child, OSType childType) {
        // seen advances only when the type matches, so index counts atoms of this type alone:
        // index 1 for 'trak' is the second track, whatever lies between.
        if (childType == type && seen++ == index) {
            found = child;
            return false;
        }
        return true;
    });
    return found;
}

SInt32 CMovieAtomBuffer::GetChild(SInt32 parent, SInt32 index, OSType* type) const
{
    if (type != nullptr)
        *type = 0;
    if (index < 0)
        return -1;
    SInt32 found = -1;
    SInt32 seen = 0;
    ForEachChild(parent, [&](SInt32 child, OSType childType) {
        if (seen++ == index) {
            found = child;
            if (type != nullptr)
                *type = childType;
            return false;
        }
        return true;
    });
    return found;
}

SInt32 CMovieAtomBuffer::CountChildren(SInt32 parent) const
{
    SInt32 count = 0;
    ForEachChild(parent, [&](SInt32, OSType) { return ++count, true; });
    return count;
}

SInt32 CMovieAtomBuffer::CountChildrenOfType(SInt32 parent, OSType type) const
{
    SInt32 count = 0;
    ForEachChild(parent, [&](SInt32, OSType childType) {
        count += childType == type;
        return true;
    });
    return count;
}

SInt32 CMovieAtomBuffer::StblOf(SInt32 track) const
{
    const SInt32 mdia = FindChild(track, FourCC("mdia"), 0);
    const SInt32 minf = mdia < 0 ? -1 : FindChild(mdia, FourCC("minf"), 0);
    return minf < 0 ? -1 : FindChild(minf, FourCC("stbl"), 0);
}

SInt32 CMovieAtomBuffer::GetSampleDescription(SInt32 track, SInt32 index) const
{
    const SInt32 stbl = StblOf(track);
    const SInt32 stsd = stbl < 0 ? -1 : FindChild(stbl, FourCC("stsd"), 0);
    return stsd < 0 ? -1 : GetChild(stsd, index, nullptr);
}

SInt32 CMovieAtomBuffer::GetSampleDescriptionCount(SInt32 track) const
{
    const SInt32 stbl = StblOf(track);
    const SInt32 stsd = stbl < 0 ? -1 : FindChild(stbl, FourCC("stsd"), 0);
    // A located 'stsd' is at least 16 bytes long, so its count lies inside it.
    return stsd < 0 ? 0 : SInt32(LoadBE32(mBlock + stsd + 12));
}

OSType CMovieAtomBuffer::GetTrackHandlerType(SInt32 track) const
{
    const SInt32 mdia = FindChild(track, FourCC("mdia"), 0);
    const SInt32 hdlr = mdia < 0 ? -1 : FindChild(mdia, FourCC("hdlr"), 0);
    // A handler atom too short to hold its subtype counts as missing.
    if (hdlr < 0 || LoadBE32(mBlock + hdlr) < 20)
        return 0;
    // The subtype follows the 8-byte header, the version word and the component type, hence offset
    // 16 and the minimum of 20 above.
    return LoadBE32(mBlock + hdlr + 16);
}

// A negative difference works through unsigned wrap-around: 100 plus UInt32(-20) is 80. offset
// names an atom whose own size changes too, like the parent in InsertChild; -1 leaves it out.
void CMovieAtomBuffer::AddToSizes(SInt32 offset, const SInt32 parents[kMaxDepth], SInt32 difference)
{
    if (offset >= 0)
        StoreBE32(mBlock + offset, LoadBE32(mBlock + offset) + UInt32(difference));
    for (int i = 0; i < kMaxDepth && parents[i] >= 0; ++i)
        StoreBE32(mBlock + parents[i], LoadBE32(mBlock + parents[i]) + UInt32(difference));
}

// atom must not point into this block: Reserve may free the block, and the move shifts its bytes
// before atom is copied.
OSStatus CMovieAtomBuffer::InsertChild(SInt32 parent, SInt32 index, const void* atom, SInt32* newOffset)
{
    if (newOffset != nullptr)
        *newOffset = -1;
    SInt32 parents[kMaxDepth];
    SInt32 first;
    UInt32 size;
    if (!Locate(parent, parents, &first) || first < 0 || index < 0 || !UsableAtom(atom, &size))
        return -50;
    const SInt32 parentEnd = parent + SInt32(LoadBE32(mBlock + parent));
    SInt32 count = 0;
    SInt32 position = -1;
    SInt32 childEnd = first;
    // Stops at the child now holding index, whose place the new atom takes. Otherwise it runs
    // through, leaving the number of children in count and the end of the last one in childEnd.
    ForEachChild(parent, [&](SInt32 child, OSType) {
        if (count == index)
            position = child;
        ++count;
        childEnd = child + SInt32(LoadBE32(mBlock + child));
        return position < 0;
    });
    if (position < 0) {
        if (index != count)
            return -50;
        const bool terminated = LoadBE32(mBlock + parent + 4) == FourCC("udta") && childEnd + 4 == parentEnd &&
                                LoadBE32(mBlock + childEnd) == 0;
        if (childEnd != parentEnd && !terminated)
            return -50;
        position = parentEnd;
    }
    // Tested here so that an oversized insert returns -50, where Reserve would throw.
    if (SInt64(mLength) + size > kMaxCapacity)
        return -50;
    Reserve(mLength + SInt32(size));
    std::memmove(mBlock + position + size, mBlock + position, size_t(mLength - position));
    mLength += SInt32(size);
    AddToSizes(parent, parents, SInt32(size));
    std::memcpy(mBlock + position, atom, size);
    if (newOffset != nullptr)
        *newOffset = position;
    return 0;
}

OSStatus CMovieAtomBuffer::RemoveAtom(SInt32 offset)
{
    SInt32 parents[kMaxDepth];
    if (!Locate(offset, parents, nullptr))
        return -50;
    const SInt32 size = SInt32(LoadBE32(mBlock + offset));
    std::memmove(mBlock + offset, mBlock + offset + size, size_t(mLength - offset - size));
    mLength -= size;
    std::memset(mBlock + mLength, 0, size_t(size));
    AddToSizes(-1, parents, -size);
    return 0;
}

// The new atom brings its own size field, so only the ancestors need correcting. When sizes differ
// the tail moves first: 100 bytes replaced by 60 pull it down by 40 and clear the last 40. As in
// InsertChild, atom must lie outside this block.
OSStatus CMovieAtomBuffer::ReplaceAtom(SInt32 offset, const void* atom)
{
    SInt32 parents[kMaxDepth];
    UInt32 size;
    if (!Locate(offset, parents, nullptr) || !UsableAtom(atom, &size))
        return -50;
    const SInt32 oldSize = SInt32(LoadBE32(mBlock + offset));
    const SInt64 difference = SInt64(size) - oldSize;
    if (difference != 0) {
        if (mLength + difference > kMaxCapacity)
            return -50;
        const SInt32 grown = SInt32(mLength + difference);
        Reserve(grown);
        std::memmove(mBlock + offset + size, mBlock + offset + oldSize, size_t(mLength - offset - oldSize));
        if (difference < 0)
            std::memset(mBlock + grown, 0, size_t(-difference));
        mLength = grown;
        AddToSizes(-1, parents, SInt32(difference));
    }
    std::memcpy(mBlock + offset, atom, size);
    return 0;
}

// Works on one track at a time, so an error return can leave earlier tracks already shifted.
OSStatus CMovieAtomBuffer::OffsetChunkOffsets(SInt32 delta)
{
    const SInt32 tracks = CountTracks();
    for (SInt32 index = 0; index < tracks; ++index) {
        // Looked up afresh each round, because a table promoted in an earlier track moves the
        // tracks behind it.
        const SInt32 track = GetTrack(index);
        if (track < 0)
            break;
        const SInt32 stbl = StblOf(track);
        if (stbl < 0)
            continue;
        SInt32 table = FindChild(stbl, FourCC("stco"), 0);
        const bool wide = table < 0;
        if (wide)
            table = FindChild(stbl, FourCC("co64"), 0);
        if (table < 0)
            continue;
        const UInt32 atomSize = LoadBE32(mBlock + table);
        if (atomSize < 16)
            continue;   // too short to hold its count: no table
        const UInt32 count = LoadBE32(mBlock + table + 12);
        if (count == 0 || (count & 0x80000000u) != 0)
            continue;
        const UInt32 entrySize = wide ? 8 : 4;
        // The count comes from the file: one its atom cannot hold is refused, not trusted.
        if (UInt64(count) * entrySize > atomSize - 16)
            return -50;
        UInt8* entries = mBlock + table + 16;
        if (wide) {
            for (UInt32 i = 0; i < count; ++i) {
                UInt8* p = entries + 8 * size_t(i);
                // Sign extension turns a delta of -8 into 0xFFFFFFFFFFFFFFF8, so the unsigned
                // addition subtracts 8.
                const UInt64 value = ((UInt64(LoadBE32(p)) << 32) | LoadBE32(p + 4)) + UInt64(SInt64(delta));
                StoreBE32(p, UInt32(value >> 32));
                StoreBE32(p + 4, UInt32(value));
            }
            continue;
        }
        // The first pass only tests, so no entry is written before all are checked. One overflow
        // sends the whole table to 64 bits: 0xFFFFFFF0 plus 0x20 is 0x100000010.
        bool overflow = false;
        for (UInt32 i = 0; i < count; ++i) {
            const SInt64 value = SInt64(LoadBE32(entries + 4 * size_t(i))) + delta;
            if (value < 0)
                return -50;   // an offset before the file's start: refused with the table unchanged
            overflow |= value > 0xFFFFFFFFLL;
        }
        if (!overflow) {
            for (UInt32 i = 0; i < count; ++i)
                StoreBE32(entries + 4 * size_t(i), UInt32(LoadBE32(entries + 4 * size_t(i)) + UInt32(delta)));
            continue;
        }
        // Entries double in width: three of them take 28 bytes as 'stco' and 40 as 'co64'.
        const UInt64 newSize = 16 + 8 * UInt64(count);
        if (newSize >= 0x80000000u)
            return -50;
        // Built outside the editor, since entries still reads the old table and ReplaceAtom needs
        // a source that its own move cannot disturb.
        std::unique_ptr<UInt8, decltype(&std::free)> promoted(static_cast<UInt8*>(std::malloc(size_t(newSize))),
                                                              &std::free);
        if (!promoted)
            return -108;
        UInt8* q = promoted.get();
        StoreBE32(q, UInt32(newSize));
        StoreBE32(q + 4, FourCC("co64"));
        std::memcpy(q + 8, mBlock + table + 8, 8);
        for (UInt32 i = 0; i < count; ++i) {
            const UInt64 value = UInt64(SInt64(LoadBE32(entries + 4 * size_t(i))) + delta);
            StoreBE32(q + 16 + 8 * size_t(i), UInt32(value >> 32));
            StoreBE32(q + 20 + 8 * size_t(i), UInt32(value));
        }
        // From here entries may dangle. The movie atom is now 4 bytes per entry longer, so a
        // caller that worked out delta from the former length has to look at GetLength again.
        if (const OSStatus status = ReplaceAtom(table, q); status != 0)
            return status;
    }
    return 0;
}
