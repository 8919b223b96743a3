/*
 * Opens a path while constructing the base and hands over the descriptor. The descriptor bases
 * only borrow it, so each destructor here supplies the matching close, and all transfers run
 * through the bases' code unchanged.
 */
#include "CDataFileSocket.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Descriptors never leak into programs the process starts.
int OpenPath(const char* path, int flags, mode_t mode) { return path ? open(path, flags | O_CLOEXEC, mode) : -1; }

// Skips the -1 that a failed open or a null path leaves behind.
void CloseValid(int fd)
{
    if (fd >= 0)
        close(fd);
}

}   // namespace

CDataFilePullSocket::CDataFilePullSocket(const char* path, int32_t frameSize, int flags, mode_t mode)
    : CDataFildesPullSocket(OpenPath(path, flags, mode), frameSize)
{
}

CDataFilePullSocket::~CDataFilePullSocket() { CloseValid(mDescriptor); }

CDataFilePushSocket::CDataFilePushSocket(const char* path, int32_t frameSize, int flags, mode_t mode)
    : CDataFildesPushSocket(OpenPath(path, flags, mode), frameSize)
{
}

CDataFilePushSocket::~CDataFilePushSocket() { CloseValid(mDescriptor); }

CDataFileSocket::CDataFileSocket(const char* path, int32_t frameSize, int flags, mode_t mode)
    : CDataFildesSocket(OpenPath(path, flags, mode), frameSize)
{
}

CDataFileSocket::~CDataFileSocket() { CloseValid(GetDescriptor()); }
