/*
 * Keeps sideband entries in a doubly linked list sorted by frame position, which lets range scans
 * stop early and trimming work from the ends. Insert is where the order is made; the copying
 * operations go through it, while SplitBefore relinks existing nodes. The running position is a
 * cursor separate from the entries: PutRange, TakeRange and TakeUpTo advance it, and clearing or
 * assigning leaves it alone.
 */
#include "CSidebandList.h"

#include "DataSocketErrors.h"

#include <cmath>
#include <limits>

CSidebandList::CSidebandList(const CSidebandEntry& entry) { Insert(entry); }

CSidebandList::CSidebandList(const CSidebandList& other) { AppendAll(other); }

CSidebandList& CSidebandList::operator=(const CSidebandList& other)
{
    Assign(other);
    return *this;
}

CSidebandList::CSidebandList(CSidebandList&& other) noexcept
    : mHead(other.mHead), mTail(other.mTail), mCount(other.mCount), mRunningPosition(other.mRunningPosition)
{
    // The nodes now belong to this list; without the reset both destructors would delete them.
    other.mHead = other.mTail = nullptr;
    other.mCount = 0;
}

CSidebandList::~CSidebandList() { Clear(); }

void CSidebandList::Insert(const CSidebandEntry& entry)
{
    Node* node = new Node{entry};
    if (!mHead) {
        mHead = mTail = node;
    } else if (entry.mPosition < mHead->entry.mPosition) {
        node->next = mHead;
        mHead->previous = node;
        mHead = node;
    } else {
        // Entries usually arrive in order, so the search starts at the tail.
        Node* after = mTail;
        // The strict comparison puts an equal position last. With 10, 20, 20 in the list, a new 20
        // goes to the end, and 15 walks back past both to follow 10.
        while (after->entry.mPosition > entry.mPosition)
            after = after->previous;   // stops at the head at the latest: its position is <= entry's
        node->previous = after;
        node->next = after->next;
        if (after->next)
            after->next->previous = node;
        else
            mTail = node;
        after->next = node;
    }
    ++mCount;
}

void CSidebandList::AppendAll(const CSidebandList& other)
{
    // Walking the list while inserting into it would keep meeting the new copies and never end, so
    // a snapshot is appended instead.
    if (&other == this) {
        const CSidebandList copy(other);
        AppendAll(copy);
        return;
    }
    for (const Node* n = other.mHead; n; n = n->next)
        Insert(n->entry);
}

void CSidebandList::Assign(const CSidebandList& other)
{
    if (&other == this)
        return;
    Clear();
    AppendAll(other);
}

void CSidebandList::Clear()
{
    Node* n = mHead;
    while (n) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    mHead = mTail = nullptr;
    mCount = 0;
}

void CSidebandList::RemoveNode(Node* node)
{
    if (node->previous)
        node->previous->next = node->next;
    else
        mHead = node->next;
    if (node->next)
        node->next->previous = node->previous;
    else
        mTail = node->previous;
    delete node;
    --mCount;
}

void CSidebandList::InsertRange(const CSidebandList& other, int64_t from, int64_t to)
{
    if (&other == this) {
        const CSidebandList copy(other);
        InsertRange(copy, from, to);
        return;
    }
    // Sorted order allows the stop at the first position not below the upper bound.
    for (const Node* n = other.mHead; n && n->entry.mPosition < to; n = n->next)
        if (n->entry.mPosition >= from)
            Insert(n->entry);
}

void CSidebandList::PutRange(const CSidebandList& other, int64_t frames, int64_t position)
{
    if (position == kPositionCurrent)
        position = mRunningPosition;
    InsertRange(other, position, position + frames);
    mRunningPosition = position + frames;
}

CSidebandList CSidebandList::CopyRange(int64_t from, int64_t to) const
{
    CSidebandList result;
    result.InsertRange(*this, from, to);
    return result;
}

int64_t CSidebandList::TakeRange(CSidebandList& out, int64_t frames, int64_t position)
{
    if (position == kPositionCurrent)
        position = mRunningPosition;
    // The range is copied into a temporary before out is cleared, and the entries also stay in
    // this list.
    out.Assign(CopyRange(position, position + frames));
    mRunningPosition = position + frames;
    return frames;
}

int64_t CSidebandList::TakeNext(CSidebandList& out, int64_t frames)
{
    return TakeRange(out, frames, mRunningPosition);
}

CSidebandList CSidebandList::SplitBefore(int64_t position)
{
    CSidebandList front;
    Node* n = mHead;
    int32_t moved = 0;
    while (n && n->entry.mPosition < position) {
        n = n->next;
        ++moved;
    }
    // With nothing to move there may be no node before n, and the relinking below needs one as the
    // new tail.
    if (moved == 0)
        return front;
    front.mHead = mHead;
    front.mTail = n ? n->previous : mTail;
    front.mTail->next = nullptr;
    front.mCount = moved;
    mHead = n;
    if (n)
        n->previous = nullptr;
    else
        mTail = nullptr;
    mCount -= moved;
    return front;
}

int64_t CSidebandList::TakeUpTo(CSidebandList& out, int64_t frames)
{
    // The cursor moves first and is then the cut. From 0 with 100 frames, an entry at 40 moves out
    // and one at 100 stays for the next call.
    mRunningPosition += frames;
    CSidebandList moved = SplitBefore(mRunningPosition);
    out.Assign(moved);
    return frames;
}

void CSidebandList::DropBefore(int64_t position)
{
    while (mHead && mHead->entry.mPosition < position)
        RemoveNode(mHead);
}

void CSidebandList::Trim(int64_t from, int64_t to)
{
    DropBefore(from);
    while (mTail && mTail->entry.mPosition >= to)
        RemoveNode(mTail);
}

CSidebandEntry CSidebandList::EntryAt(int32_t index) const
{
    if (index < 0 || index >= mCount)
        return CSidebandEntry{};
    const Node* n = mHead;
    while (index-- > 0)
        n = n->next;
    return n->entry;
}

CSidebandEntry CSidebandList::LatestAt(int64_t position) const
{
    if (!mHead || mHead->entry.mPosition > position)
        return CSidebandEntry{};
    const Node* n = mHead;
    // Among entries of equal position this settles on the one inserted last.
    while (n->next && n->next->entry.mPosition <= position)
        n = n->next;
    return n->entry;
}

void CSidebandList::Rescale(int64_t offset, double factor)
{
    // A NaN factor is refused like a non-positive one: it gives no position at all.
    if (!(factor > 0))
        ThrowIfError(kDataSocketParamErr);
    // Converting a double outside the int64_t range is undefined, so the value is clamped before
    // the cast. The negated comparisons also catch a NaN, which position 0 times an infinite
    // factor gives.
    constexpr double kLimit = 9.2e18;   // inside the range of int64_t
    for (Node* n = mHead; n; n = n->next) {
        double scaled = std::trunc(double(n->entry.mPosition) * factor);
        if (!(scaled < kLimit))
            scaled = kLimit;
        if (!(scaled > -kLimit))
            scaled = -kLimit;
        // Position 11 with factor 0.5 and offset 100 becomes 5 + 100 = 105. A positive factor
        // keeps the list sorted.
        n->entry.mPosition = int64_t(scaled) + offset;
    }
}
