#pragma once
// Data sockets over a stdio stream, and a variant that reads a file of a given length as an endlessly
// repeating stream.

#include "datasockets/CDataSocket.h"

#include <cstdint>
#include <cstdio>

/// Both a pull and a push socket on one stream; positions go through fseeko/ftello.
class CDataFILESocket : public CDataPullSocket, public CDataPushSocket {
public:
    /// The stream is closed by the destructor when ownsStream is set.
    CDataFILESocket(FILE* stream, bool ownsStream, int32_t frameSize);
    ~CDataFILESocket() override;

    /// Whole frames read; 0 frames when an explicit position cannot be sought (a pipe).
    int64_t Read(void* buffer, int64_t frames, int64_t position) override;
    /// The length in frames; kPositionCurrent when the stream has no offset (a pipe).
    int64_t GetLength() override;
    /// -50 when an explicit position cannot be sought; -36 when fewer frames are written.
    void Write(const void* data, int64_t frames, int64_t position) override;
    void Flush(bool flag) override;

    using CDataPullSocket::ReadWithSideband;
    using CDataPushSocket::WriteWithSideband;
    int32_t GetFrameSize() const { return CDataPullSocket::GetFrameSize(); }
    FILE* GetStream() const { return mStream; }

protected:
    FILE* mStream;
    bool mOwnsStream;
};

/// Explicit positions wrap at the wrap length (when above 0); a read at the current position goes on from
/// the stream's offset. Its length is never known. Writes do not wrap.
class CDataFILESocketEndless : public CDataFILESocket {
public:
    CDataFILESocketEndless(FILE* stream, bool ownsStream, int32_t frameSize, int64_t wrapLength);
    ~CDataFILESocketEndless() override = default;

    int64_t Read(void* buffer, int64_t frames, int64_t position) override;
    int64_t GetLength() override { return kPositionCurrent; }

private:
    int64_t mWrapLength;
};
