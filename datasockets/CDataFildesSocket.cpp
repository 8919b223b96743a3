/*
 * Moves frames through a POSIX descriptor with one transfer call each, after an lseek when a
 * position is given. The pull half turns the bytes read into whole frames, while the push half
 * picks its call by the kind of descriptor found at construction. Neither half keeps a position of
 * its own: the offset lives in the descriptor, so on a seekable file a combined socket's read also
 * moves the place where its next write at kPositionCurrent lands.
 */
#include "CDataFildesSocket.h"

#include "DataSocketErrors.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t TransferByteCount(int64_t frames, int32_t frameSize)
{
    if (frames <= 0 || frameSize <= 0)
        return 0;
    // The limit is divided because multiplying first could overflow; with 4-byte frames the
    // largest count let through is 536870911, or 2147483644 bytes.
    if (frames > std::numeric_limits<int32_t>::max() / frameSize)
        ThrowIfError(kDataSocketParamErr);
    return int32_t(frames * frameSize);
}

namespace {

void SeekTo(int32_t descriptor, int64_t position, int32_t frameSize)
{
    // An unseekable descriptor transfers at its current offset.
    if (position != kPositionCurrent)
        (void)lseek(descriptor, off_t(position * frameSize), SEEK_SET);
}

int64_t Frames(int64_t bytes, int32_t frameSize) { return frameSize > 0 ? bytes / frameSize : bytes; }

// A write to a pipe whose reader is gone: SIGPIPE is blocked for the call and a signal it raised is
// taken back, so the caller sees EPIPE alone.
ssize_t WriteToPipe(int descriptor, const void* data, size_t bytes)
{
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // A SIGPIPE that was pending before the write is not this call's to consume, so it is looked
    // up first and left in place afterwards.
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const ssize_t written = write(descriptor, data, bytes);
    // The signal calls below can change errno, so the write's own value is kept and put back at
    // the end.
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec zero{0, 0};
        // The zero timeout collects a signal that is already pending without waiting for one; an
        // interrupted call is repeated.
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    // The signal has to be consumed before the mask is restored, or it would be delivered at this
    // point.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

}   // namespace

CDataFildesPullSocket::CDataFildesPullSocket(int32_t descriptor, int32_t frameSize)
    : CDataPullSocket(frameSize), mDescriptor(descriptor)
{
}

int64_t CDataFildesPullSocket::Read(void* buffer, int64_t frames, int64_t position)
{
    SeekTo(mDescriptor, position, mFrameSize);
    const ssize_t got = read(mDescriptor, buffer, size_t(TransferByteCount(frames, mFrameSize)));
    if (got < 0)
        ThrowIfError(kDataSocketIOErr);
    return Frames(got, mFrameSize);
}

int64_t CDataFildesPullSocket::GetLength()
{
    const off_t current = lseek(mDescriptor, 0, SEEK_CUR);
    if (current < 0)
        return kPositionCurrent;
    const off_t end = lseek(mDescriptor, 0, SEEK_END);
    (void)lseek(mDescriptor, current, SEEK_SET);
    return Frames(end, mFrameSize);
}

CDataFildesPushSocket::CDataFildesPushSocket(int32_t descriptor, int32_t frameSize)
    : CDataPushSocket(frameSize), mDescriptor(descriptor), mKind(Kind::kOther)
{
    struct stat st;
    // A descriptor that is negative or cannot be examined stays kOther and goes through plain
    // write.
    if (descriptor >= 0 && fstat(descriptor, &st) == 0)
        mKind = S_ISSOCK(st.st_mode) ? Kind::kSocket : S_ISFIFO(st.st_mode) ? Kind::kPipe : Kind::kOther;
}

void CDataFildesPushSocket::Write(const void* data, int64_t frames, int64_t position)
{
    SeekTo(mDescriptor, position, mFrameSize);
    const size_t bytes = size_t(TransferByteCount(frames, mFrameSize));
    ssize_t written;
    switch (mKind) {
    case Kind::kSocket:
        written = send(mDescriptor, data, bytes, MSG_NOSIGNAL);
        break;
    case Kind::kPipe:
        written = WriteToPipe(mDescriptor, data, bytes);
        break;
    default:
        written = write(mDescriptor, data, bytes);
        break;
    }
    // A short write is not resumed: the bytes already taken stay written when this throws.
    if (written < 0 || int64_t(written) != frames * mFrameSize)
        ThrowIfError(kDataSocketIOErr);
}

void CDataFildesPushSocket::Flush(bool) {}

CDataFildesSocket::CDataFildesSocket(int32_t descriptor, int32_t frameSize)
    : CDataFildesPullSocket(descriptor, frameSize), CDataFildesPushSocket(descriptor, frameSize)
{
}
