/*
 * Moves whole frames between a stdio stream and a caller's buffer, turning frame positions into
 * byte offsets by multiplying with the frame size. Reading and writing share the stream's one
 * offset, so a transfer at kPositionCurrent starts where the previous one of either kind stopped.
 * The endless variant folds explicit read positions and then uses the same Read.
 */
#include "CDataFILESocket.h"

#include "CDataFildesSocket.h"
#include "DataSocketErrors.h"

#include <sys/types.h>

CDataFILESocket::CDataFILESocket(FILE* stream, bool ownsStream, int32_t frameSize)
    : CDataPullSocket(frameSize), CDataPushSocket(frameSize), mStream(stream), mOwnsStream(ownsStream)
{
}

CDataFILESocket::~CDataFILESocket()
{
    if (mOwnsStream && mStream)
        fclose(mStream);
}

int64_t CDataFILESocket::Read(void* buffer, int64_t frames, int64_t position)
{
    const int32_t fs = GetFrameSize();
    (void)TransferByteCount(frames, fs);   // -50 for 2 GiB or more in one call
    if (frames <= 0)
        return 0;
    if (position != kPositionCurrent && fseeko(mStream, off_t(position) * fs, SEEK_SET) != 0)
        return 0;
    if (fs <= 0)
        return 0;
    // fread counts complete items, so with 4-byte frames and 10 bytes left it returns 2.
    return int64_t(fread(buffer, size_t(fs), size_t(frames), mStream));
}

int64_t CDataFILESocket::GetLength()
{
    // The offset is saved because finding the end moves it, and the next transfer at
    // kPositionCurrent depends on it.
    const off_t current = ftello(mStream);
    // Without an offset (a pipe) the length cannot be had: a copy then runs until a short block.
    if (current < 0)
        return kPositionCurrent;
    (void)fseeko(mStream, 0, SEEK_END);
    const off_t end = ftello(mStream);
    (void)fseeko(mStream, current, SEEK_SET);
    const int32_t fs = GetFrameSize();
    return fs > 0 ? int64_t(end) / fs : int64_t(end);
}

void CDataFILESocket::Write(const void* data, int64_t frames, int64_t position)
{
    const int32_t fs = GetFrameSize();
    (void)TransferByteCount(frames, fs);
    // A write of no frames still moves the stream to an explicit position, whereas Read returns
    // before it seeks.
    if (position != kPositionCurrent && fseeko(mStream, off_t(position) * fs, SEEK_SET) != 0)
        ThrowIfError(kDataSocketParamErr);
    if (frames <= 0 || fs <= 0)
        return;
    if (fwrite(data, size_t(fs), size_t(frames), mStream) != size_t(frames))
        ThrowIfError(kDataSocketIOErr);
}

void CDataFILESocket::Flush(bool) { (void)fflush(mStream); }

CDataFILESocketEndless::CDataFILESocketEndless(FILE* stream, bool ownsStream, int32_t frameSize, int64_t wrapLength)
    : CDataFILESocket(stream, ownsStream, frameSize), mWrapLength(wrapLength)
{
}

int64_t CDataFILESocketEndless::Read(void* buffer, int64_t frames, int64_t position)
{
    // With a wrap length of 100 frames, position 250 reads from frame 50.
    if (mWrapLength > 0 && position != kPositionCurrent)
        position %= mWrapLength;
    return CDataFILESocket::Read(buffer, frames, position);
}
