/*
 * Turns each transfer into one File Manager call, with the frame position expressed as a
 * positioning mode and a byte offset. Both directions size the transfer with TransferByteCount,
 * which refuses a count too large for 32 bits before the fork is touched, and pass errors to
 * ThrowIfError.
 */
#include "CDataFSReadSocket.h"

#include "CDataFildesSocket.h"
#include "DataSocketErrors.h"

namespace {

constexpr OSErr kEndOfFork = -39;

UInt16 ModeOf(int64_t position) { return position == kPositionCurrent ? UInt16(fsAtMark) : UInt16(fsFromStart); }

// Frame 10 of 4-byte frames starts at byte 40; a transfer at the mark has no offset to give, so 0
// is passed.
SInt64 OffsetOf(int64_t position, int32_t frameSize)
{
    return position == kPositionCurrent ? 0 : SInt64(position) * frameSize;
}

}   // namespace

CDataFSReadSocket::CDataFSReadSocket(FSIORefNum fork, bool ownsFork, int32_t frameSize)
    : CDataPullSocket(frameSize), mFork(fork), mOwnsFork(ownsFork)
{
}

CDataFSReadSocket::~CDataFSReadSocket()
{
    if (mOwnsFork)
        (void)FSCloseFork(mFork);   // nothing to report to from a destructor
}

int64_t CDataFSReadSocket::Read(void* buffer, int64_t frames, int64_t position)
{
    const int32_t bytes = TransferByteCount(frames, mFrameSize);
    ByteCount actual = 0;
    const OSErr err = FSReadFork(mFork, ModeOf(position), OffsetOf(position, mFrameSize), ByteCount(bytes), buffer,
                                 &actual);
    // Reaching the end is an ordinary short read: actual then holds the bytes that were delivered,
    // possibly none.
    if (err != 0 && err != kEndOfFork)
        ThrowIfError(err);
    // The division drops a trailing partial frame: 10 bytes of 4-byte frames count as 2.
    return mFrameSize > 0 ? int64_t(actual) / mFrameSize : int64_t(actual);
}

int64_t CDataFSReadSocket::GetLength()
{
    SInt64 size = 0;
    ThrowIfError(FSGetForkSize(mFork, &size));
    // With a frame size of 0 the length is given in bytes.
    return mFrameSize > 0 ? size / mFrameSize : size;
}

CDataFSWriteSocket::CDataFSWriteSocket(FSIORefNum fork, bool ownsFork, int32_t frameSize)
    : CDataPushSocket(frameSize), mFork(fork), mOwnsFork(ownsFork)
{
}

CDataFSWriteSocket::~CDataFSWriteSocket()
{
    if (mOwnsFork)
        (void)FSCloseFork(mFork);
}

void CDataFSWriteSocket::Write(const void* data, int64_t frames, int64_t position)
{
    const int32_t bytes = TransferByteCount(frames, mFrameSize);
    ByteCount actual = 0;
    ThrowIfError(FSWriteFork(mFork, ModeOf(position), OffsetOf(position, mFrameSize), ByteCount(bytes), data, &actual));
    // A short write would lose the rest without a word.
    if (actual < ByteCount(bytes))
        ThrowIfError(kDataSocketIOErr);
}
