#pragma once
// Side information that travels beside frames: counted records tied to frame positions, kept in a short
// position-ordered list.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// Base of the records that travel beside frames; the sockets only hold, copy and release them.
class CSidebandData : public virtual CCountedObject {
public:
    ~CSidebandData() override = default;
};

/// One record at a frame position, with a value carried along unchanged.
struct CSidebandEntry {
    CCountedPtr<CSidebandData> mData;
    int64_t mPosition = kPositionCurrent;
    int32_t mExtra = 0;
};

/// Entries in ascending position order; equal positions keep their insertion order. Owns its nodes.
class CSidebandList {
public:
    CSidebandList() = default;
    explicit CSidebandList(const CSidebandEntry& entry);
    /// A new list (running position 0) with copies of all entries.
    CSidebandList(const CSidebandList& other);
    CSidebandList& operator=(const CSidebandList& other);
    CSidebandList(CSidebandList&& other) noexcept;
    ~CSidebandList();

    int32_t GetCount() const { return mCount; }
    int64_t GetRunningPosition() const { return mRunningPosition; }
    void SetRunningPosition(int64_t position) { mRunningPosition = position; }

    /// A copy at its place in position order, behind every entry of equal position.
    void Insert(const CSidebandEntry& entry);
    void AppendAll(const CSidebandList& other);
    /// Clear, then AppendAll; nothing for the same list. The running position stays.
    void Assign(const CSidebandList& other);
    /// Releases every entry; the running position stays.
    void Clear();
    /// Copies of the other list's entries with from <= position < to.
    void InsertRange(const CSidebandList& other, int64_t from, int64_t to);
    /// InsertRange of [position, position + frames) (kPositionCurrent: the running position); the running
    /// position becomes position + frames.
    void PutRange(const CSidebandList& other, int64_t frames, int64_t position);
    /// A new list with copies of the entries with from <= position < to.
    CSidebandList CopyRange(int64_t from, int64_t to) const;
    /// out = CopyRange(position, position + frames) (kPositionCurrent: the running position); the running
    /// position becomes position + frames. Returns frames.
    int64_t TakeRange(CSidebandList& out, int64_t frames, int64_t position);
    int64_t TakeNext(CSidebandList& out, int64_t frames);
    /// Moves the leading entries with position < P into the returned list.
    CSidebandList SplitBefore(int64_t position);
    /// Advances the running position by frames and moves the entries before it into out. Returns frames.
    int64_t TakeUpTo(CSidebandList& out, int64_t frames);
    /// Removes the leading entries with position < P.
    void DropBefore(int64_t position);
    /// Removes the leading entries before from and the trailing entries at or after to.
    void Trim(int64_t from, int64_t to);
    /// A copy of the entry at index, or the empty entry out of range.
    CSidebandEntry EntryAt(int32_t index) const;
    /// A copy of the last entry with position <= P, or the empty entry.
    CSidebandEntry LatestAt(int64_t position) const;
    /// position = trunc(position * factor) + offset for every entry; -50 when factor <= 0.
    void Rescale(int64_t offset, double factor);

private:
    struct Node {
        CSidebandEntry entry;
        Node* previous = nullptr;
        Node* next = nullptr;
    };
    void RemoveNode(Node* node);

    Node* mHead = nullptr;
    Node* mTail = nullptr;
    int32_t mCount = 0;
    int64_t mRunningPosition = 0;
};
