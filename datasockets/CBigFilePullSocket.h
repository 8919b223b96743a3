#pragma once
// Byte-frame data sockets over the system's 64-bit file class, which they open and own.

#include "datasockets/CDataSocket.h"

#include "foundation/CBigFile.h"
#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>

/// Reads are cut to the file's size; a read past the end delivers 0 frames.
class CBigFilePullSocket : public CDataPullSocket {
public:
    /// Opens the file (cached, aliases resolved) with the permission; the file's error is thrown.
    CBigFilePullSocket(const TFSSpec& spec, SInt8 permission);
    ~CBigFilePullSocket() override;

    int64_t Read(void* buffer, int64_t frames, int64_t position) override;
    int64_t GetLength() override;

    CBigFile* GetFile() const { return mFile.get(); }

private:
    std::unique_ptr<CBigFile> mFile;
};

/// Creates a missing file first (creator 'CDr3') when its type is not 0.
class CBigFilePushSocket : public CDataPushSocket {
public:
    CBigFilePushSocket(const TFSSpec& spec, SInt8 permission, OSType fileType);
    ~CBigFilePushSocket() override;

    void Write(const void* data, int64_t frames, int64_t position) override;

    CBigFile* GetFile() const { return mFile.get(); }

private:
    std::unique_ptr<CBigFile> mFile;
};
