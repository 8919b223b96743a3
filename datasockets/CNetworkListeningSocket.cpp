/*
 * Binds and listens in the constructor, then hands out accepted descriptors one per Accept call.
 * Accept alternates between waiting for readiness and trying accept4, and the caller owns the
 * descriptor it gets. RemoveStaleSocketPath is static because it has to run before a listener
 * binds to the path.
 */
#include "CNetworkListeningSocket.h"

#include "DataSocketErrors.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

CNetworkListeningSocket::CNetworkListeningSocket(const CNetworkAddress& localAddress,
                                                 const CCountedPtr<CNetworkSocketControlAgent>& agent, int backlog)
    : CNetworkSocket(CreateBoundStreamSocket(localAddress, -1), agent, 1, Ownership::kOursOnFailure)
{
    // The base is complete by now, so its destructor closes the descriptor when this throws.
    if (listen(GetDescriptor(), backlog) != 0)
        ThrowIfError(kDataSocketParamErr);
}

namespace {

// Errors of a connection that failed between its arrival and accept: the listener waits for the next one.
bool IsAbortedConnection(int error)
{
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

}   // namespace

int CNetworkListeningSocket::Accept()
{
    for (;;) {
        if (!WaitReady(true, false))
            ThrowIfError(kNetworkDeadlineErr);
        // An interrupted accept is retried here at once; no connection or an aborted one leaves
        // this loop and waits again.
        for (;;) {
            sockaddr_storage address;
            socklen_t length = sizeof address;
            void* token = EnterBlocking();
            const int descriptor =
                accept4(GetDescriptor(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
            const int error = errno;
            // LeaveBlocking may throw for a stop request. The new connection has no owner yet, so
            // it is closed here or it would leak.
            try {
                LeaveBlocking(token);
            } catch (...) {
                if (descriptor >= 0)
                    close(descriptor);
                throw;
            }
            if (descriptor >= 0)
                return descriptor;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK || IsAbortedConnection(error))
                break;
            ThrowIfError(kDataSocketParamErr);
        }
    }
}

bool CNetworkListeningSocket::RemoveStaleSocketPath(const CNetworkAddress& address)
{
    // A path that begins with a zero byte names no file, so there is nothing to remove.
    if (address.Family() != kUnixAddressFamily || address.Path()[0] == '\0')
        return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a socket is left in place.
    if (lstat(address.Path(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    return unlink(address.Path()) == 0;
}
