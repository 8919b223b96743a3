#pragma once
// Data sockets over an open File Manager fork: one FSReadFork or FSWriteFork per transfer, at the fork's
// mark for kPositionCurrent, else from its start.

#include "datasockets/CDataSocket.h"

#include <CarbonCore/Files.h>

#include <cstdint>

/// A read that reaches the end returns the frames it got.
class CDataFSReadSocket : public CDataPullSocket {
public:
    /// The fork is closed by the destructor when ownsFork is set.
    CDataFSReadSocket(FSIORefNum fork, bool ownsFork, int32_t frameSize);
    ~CDataFSReadSocket() override;

    /// Errors other than the end of the fork are thrown.
    int64_t Read(void* buffer, int64_t frames, int64_t position) override;
    /// FSGetForkSize in frames; its error is thrown.
    int64_t GetLength() override;

private:
    FSIORefNum mFork;
    bool mOwnsFork;
};

/// Every error is thrown; a write that the fork takes only in part is -36.
class CDataFSWriteSocket : public CDataPushSocket {
public:
    CDataFSWriteSocket(FSIORefNum fork, bool ownsFork, int32_t frameSize);
    ~CDataFSWriteSocket() override;

    void Write(const void* data, int64_t frames, int64_t position) override;

private:
    FSIORefNum mFork;
    bool mOwnsFork;
};
