/*
 * Builds a non-blocking pair of connected local sockets, so that a control message written at one
 * end wakes a thread waiting on the other, which then reads and dispatches it.
 */
#include "CNetworkSocketControlAgent.h"

#include "CDataSocket.h"
#include "DataSocketErrors.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

CNetworkSocketControlAgent::CNetworkSocketControlAgent()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        ThrowIfError(kDataSocketParamErr);
    for (int fd : pair) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            // The destructor does not run when the constructor throws, so both ends are closed
            // here.
            close(pair[0]);
            close(pair[1]);
            ThrowIfError(kDataSocketParamErr);
        }
    }
    mWriteEnd = pair[0];
    mReadEnd = pair[1];
}

CNetworkSocketControlAgent::~CNetworkSocketControlAgent()
{
    close(mWriteEnd);
    close(mReadEnd);
}

void CNetworkSocketControlAgent::HandleMessage(int32_t, int32_t) {}

void* CNetworkSocketControlAgent::EnterBlocking() { return nullptr; }

void CNetworkSocketControlAgent::LeaveBlocking(void*) {}

int CNetworkSocketControlAgent::SendControl(int32_t word0, int32_t word1)
{
    int32_t words[2] = {word0, word1};
    // A full buffer or a closed peer gives -1 at once instead of a wait or SIGPIPE.
    return int(send(mWriteEnd, words, sizeof words, MSG_NOSIGNAL | MSG_DONTWAIT));
}

void CNetworkSocketControlAgent::DrainControl()
{
    int32_t words[2];
    if (read(mReadEnd, words, sizeof words) == ssize_t(sizeof words))
        HandleMessage(words[0], words[1]);
}
