#pragma once
// Editor of one movie atom held in a growable memory block: look-ups by byte offset, inserts, removals and
// replacements that keep every enclosing size right, and the chunk-offset shift of every track.

#include <MacTypes.h>

#include <cstdint>

class CMovieAtomBuffer {
public:
    static constexpr SInt32 kMaxDepth = 16;
    static constexpr SInt32 kMaxCapacity = 0x10000000;
    static constexpr SInt32 kSpare = 4096;

    /// Takes ownership of a calloc'ed block; throws -50 (and frees nothing) when it is unusable.
    CMovieAtomBuffer(UInt8* block, SInt32 usedLength, SInt32 capacity);
    /// A new block holding the empty atom {8, type}.
    explicit CMovieAtomBuffer(OSType type);
    ~CMovieAtomBuffer();
    CMovieAtomBuffer(const CMovieAtomBuffer&) = delete;
    CMovieAtomBuffer& operator=(const CMovieAtomBuffer&) = delete;

    UInt8* GetBlock() const { return mBlock; }
    SInt32 GetLength() const { return mLength; }
    SInt32 GetCapacity() const { return mCapacity; }
    /// Gives the block to the caller (to free); the editor is left empty.
    UInt8* Release();

    void Reserve(SInt32 required);
    bool Locate(SInt32 offset, SInt32 parents[kMaxDepth], SInt32* firstChild) const;
    SInt32 GetParent(SInt32 offset) const;
    SInt32 FindChild(SInt32 parent, OSType type, SInt32 index) const;
    SInt32 GetChild(SInt32 parent, SInt32 index, OSType* type) const;
    SInt32 CountChildren(SInt32 parent) const;
    SInt32 CountChildrenOfType(SInt32 parent, OSType type) const;
    SInt32 GetTrack(SInt32 index) const { return FindChild(0, FourCC("trak"), index); }
    SInt32 CountTracks() const { return CountChildrenOfType(0, FourCC("trak")); }
    SInt32 GetSampleDescription(SInt32 track, SInt32 index) const;
    SInt32 GetSampleDescriptionCount(SInt32 track) const;
    OSType GetTrackHandlerType(SInt32 track) const;

    OSStatus InsertChild(SInt32 parent, SInt32 index, const void* atom, SInt32* newOffset);
    OSStatus RemoveAtom(SInt32 offset);
    OSStatus ReplaceAtom(SInt32 offset, const void* atom);
    OSStatus OffsetChunkOffsets(SInt32 delta);

    /// Big-endian field access inside the used bytes; out-of-range reads give 0.
    UInt32 Read32(SInt32 offset) const;
    void Write32(SInt32 offset, UInt32 value);

private:
    // Calls f(childOffset, childType) for each child until it returns false; false for a non-container.
    template <class F> bool ForEachChild(SInt32 parent, F f) const;
    bool ChildRange(SInt32 parent, SInt32* first, SInt32* end) const;
    SInt32 StblOf(SInt32 track) const;
    void AddToSizes(SInt32 offset, const SInt32 parents[kMaxDepth], SInt32 difference);

    UInt8* mBlock = nullptr;
    SInt32 mLength = 0;
    SInt32 mCapacity = 0;
};
