#pragma once
// The data-socket core: counted objects that hand out frames on request (pull sockets) or accept frames
// (push sockets), so that files, descriptors, connections, buffers and adapters chain into pipelines.
// Counts and positions are signed 64-bit numbers of frames, passed and returned by value.

#include "foundation/CCountedObject.h"

#include <cstdint>

class CSidebandList;

/// As a position: the socket's current position; as a length: not available. Compared by equality only.
constexpr int64_t kPositionCurrent = -2147483647;

/// Throws LException (status, no message) when status is not 0; returns 0 otherwise.
int32_t ThrowIfError(int32_t status);

/// The frame size (bytes per frame), fixed at construction.
class CDataTraits {
public:
    explicit CDataTraits(int32_t frameSize) : mFrameSize(frameSize) {}
    int32_t GetFrameSize() const { return mFrameSize; }

protected:
    const int32_t mFrameSize;
};

/// Base of every pull and push socket; CCountedObject is virtual so that a socket that is both has one count.
class CDataSocket : public virtual CCountedObject, public CDataTraits {
public:
    /// Told after each block of a copy how many frames that block carried.
    class Progress {
    public:
        virtual ~Progress() = default;
        virtual void Advance(int64_t frames) = 0;
    };

    explicit CDataSocket(int32_t frameSize) : CDataTraits(frameSize) {}
    ~CDataSocket() override = default;
};

class CDataPushSocket;

/// A socket that delivers frames. A delivery shorter than asked means the end of the data.
class CDataPullSocket : public CDataSocket {
public:
    explicit CDataPullSocket(int32_t frameSize) : CDataSocket(frameSize) {}
    ~CDataPullSocket() override = default;

    /// Default: ReadWithSideband with a fresh list that is discarded. Returns the frames delivered.
    virtual int64_t Read(void* buffer, int64_t frames, int64_t position);
    /// Default: Read; the list is not touched. The list receives the entries of the frames delivered.
    virtual int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband);
    /// Length in frames, or kPositionCurrent when it is not available.
    virtual int64_t GetLength() = 0;
    /// Copies everything to the destination in blocks; from position 0 when the length is known.
    virtual void CopyTo(CDataPushSocket& destination, int64_t blockFrames, Progress* progress);
    /// Copies frames (kPositionCurrent: until the source ends) between two positions; returns the total.
    virtual int64_t CopyRangeTo(CDataPushSocket& destination, int64_t frames, int64_t sourcePosition,
                                int64_t destinationPosition, int64_t blockFrames, Progress* progress);
    /// Reads and discards frames; returns the frames skipped.
    virtual int64_t Skip(int64_t frames, int64_t position, int64_t blockFrames);
};

/// A socket that accepts frames.
class CDataPushSocket : public CDataSocket {
public:
    explicit CDataPushSocket(int32_t frameSize) : CDataSocket(frameSize) {}
    ~CDataPushSocket() override = default;

    /// Default: WriteWithSideband with an empty list.
    virtual void Write(const void* data, int64_t frames, int64_t position);
    /// Default: Write; the list (entries for the frames written, in the write's coordinates) is ignored.
    virtual void WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                   const CSidebandList& sideband);
    /// Default: nothing. Adapters pass the flag on; the copies pass false.
    virtual void Flush(bool flag);
};
