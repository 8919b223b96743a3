#pragma once
// Descriptor sockets over a file they open by path and close when destroyed. A failed open leaves the
// descriptor at -1: every transfer is then -36 and the length is not available.

#include "datasockets/CDataFildesSocket.h"

#include <cstdint>
#include <sys/types.h>

/// open(path, flags | O_CLOEXEC, mode); the rest is the descriptor pull socket.
class CDataFilePullSocket : public CDataFildesPullSocket {
public:
    CDataFilePullSocket(const char* path, int32_t frameSize, int flags, mode_t mode);
    ~CDataFilePullSocket() override;
};

class CDataFilePushSocket : public CDataFildesPushSocket {
public:
    CDataFilePushSocket(const char* path, int32_t frameSize, int flags, mode_t mode);
    ~CDataFilePushSocket() override;
};

/// Both directions on the one descriptor it opened.
class CDataFileSocket : public CDataFildesSocket {
public:
    CDataFileSocket(const char* path, int32_t frameSize, int flags, mode_t mode);
    ~CDataFileSocket() override;
};
