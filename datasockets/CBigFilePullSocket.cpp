/*
 * Reads and writes a big file through the data socket interface, counting in frames. Both sockets
 * open their file in the constructor and own it until destruction. A transfer either continues at
 * the file's current position or goes to a given frame, which is multiplied by the frame size to
 * get a byte offset.
 */
#include "CBigFilePullSocket.h"

#include "CDataFildesSocket.h"

#include <algorithm>

namespace {

constexpr OSType kCreatorCode = 0x43447233;   // 'CDr3'

// A new file object with cached I/O and alias resolution, opened on the given file; deleted again when that fails.
std::unique_ptr<CBigFile> OpenBigFile(const TFSSpec& spec, SInt8 permission)
{
    auto file = std::make_unique<CBigFile>(true, true);
    file->SetSpec(spec);
    file->Open(permission);
    return file;
}

}   // namespace

CBigFilePullSocket::CBigFilePullSocket(const TFSSpec& spec, SInt8 permission)
    : CDataPullSocket(1), mFile(OpenBigFile(spec, permission))
{
}

CBigFilePullSocket::~CBigFilePullSocket() = default;

int64_t CBigFilePullSocket::Read(void* buffer, int64_t frames, int64_t position)
{
    const int64_t size = mFile->GetSize();
    const int64_t from = position == kPositionCurrent ? mFile->GetPosition() : position * mFrameSize;
    // Past the end nothing is transferred.
    frames = std::clamp<int64_t>(frames, 0, std::max<int64_t>(0, (size - from) / mFrameSize));
    const int32_t bytes = TransferByteCount(frames, mFrameSize);
    if (bytes > 0) {
        if (position == kPositionCurrent)
            (void)mFile->Read(buffer, bytes);
        else
            (void)mFile->ReadAt(buffer, bytes, from);
    }
    return frames;
}

int64_t CBigFilePullSocket::GetLength() { return mFile->GetSize() / mFrameSize; }

CBigFilePushSocket::CBigFilePushSocket(const TFSSpec& spec, SInt8 permission, OSType fileType)
    : CDataPushSocket(1)
{
    // The file has to exist before it is opened, so mFile is assigned here in the body and not in
    // the initializer list.
    if (fileType != 0 && !spec.Exists())
        spec.CreateFile(kCreatorCode, fileType);
    mFile = OpenBigFile(spec, permission);
}

CBigFilePushSocket::~CBigFilePushSocket() = default;

void CBigFilePushSocket::Write(const void* data, int64_t frames, int64_t position)
{
    const int32_t bytes = TransferByteCount(frames, mFrameSize);
    if (bytes <= 0)
        return;
    if (position == kPositionCurrent)
        (void)mFile->Write(data, bytes);
    else
        (void)mFile->WriteAt(data, bytes, position * mFrameSize);
}
