// The bootstrap name space: listening sockets registered under per-user abstract names.

#include "MachBootstrap.h"
#include "MachSpace.h"

#include <mach/task.h>
#include <servers/bootstrap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

// Turns a user id and service name into an abstract AF_UNIX address, then listens there or
// connects to it. Registration hands the listening socket to the port behind a receive right,
// whose receivers accept connections from it. A look-up connects, checks the credentials of the
// process behind the name and stores the connected socket as a send right under a new name. Both
// change the shared name space under its mutex, and the socket belongs to a holder until that
// point.
mach_port_t bootstrap_port = mach_impl::kBootstrapName;

namespace mach_impl {

bool BootstrapAddress(const char* serviceName, uid_t uid, sockaddr_un& address, socklen_t& length)
{
    if (!serviceName)
        return false;
    const size_t nameLength = std::strlen(serviceName);
    // Refused before any copying: the size assertion below counts on this limit.
    if (nameLength == 0 || nameLength > BOOTSTRAP_NAME_LEN_LIMIT)
        return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Abstract name: a leading zero byte, then "kpm<uid in 8 hex digits>:<service name>" (at most 107 bytes).
    char prefix[16];
    const int prefixLength = std::snprintf(prefix, sizeof prefix, "kpm%08x:", unsigned(uid));
    // The fixed-width id keeps the prefix at 12 bytes, so zero byte, prefix and longest name fit
    // the two copies below.
    static_assert(1 + 12 + BOOTSTRAP_NAME_LEN_LIMIT <= sizeof(address.sun_path));
    std::memcpy(address.sun_path + 1, prefix, size_t(prefixLength));
    std::memcpy(address.sun_path + 1 + prefixLength, serviceName, nameLength);
    // The length stops at the last name byte, because padding inside it would count as part of an
    // abstract name. User 1000 and "audio" give "kpm000003e8:audio", 17 bytes, so the length is 2
    // + 1 + 17 = 20.
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(prefixLength) + nameLength);
    return true;
}

kern_return_t BootstrapLookUpInNameSpaceOf(uid_t uid, const char* serviceName, mach_port_t* sp, pid_t expected,
                                           pid_t* registrant)
{
    if (registrant)
        *registrant = 0;
    if (!sp)
        return KERN_INVALID_ARGUMENT;
    *sp = MACH_PORT_NULL;
    sockaddr_un address;
    socklen_t length;
    if (!BootstrapAddress(serviceName, uid, address, length))
        return KERN_INVALID_ARGUMENT;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return KERN_RESOURCE_SHORTAGE;
    // The holder takes over the descriptor, so the early returns below need no close.
    FdRef holder = AdoptFd(fd);
    // A service whose backlog stays full does not hold the caller forever.
    timeval limit{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int r;
    do
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    while (r != 0 && errno == EINTR);
    if (r != 0)
        return BOOTSTRAP_UNKNOWN_SERVICE;
    // A zero timeval switches the send timeout off again, so the limit covers the connect alone.
    timeval none{0, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    ucred cred{};
    socklen_t credLength = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0 || cred.uid != ::geteuid())
        return BOOTSTRAP_NOT_PRIVILEGED;
    if (registrant)
        *registrant = cred.pid;
    // The credentials are those of the process that listened, which a name squatter cannot borrow.
    if (expected != 0 && cred.pid != expected)
        return BOOTSTRAP_NOT_PRIVILEGED;
    ::shutdown(fd, SHUT_RD);  // one-way: the service never writes back on this connection
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    // No existing name is searched for: looking up one service twice yields two connections and
    // two names.
    Entry e;
    e.kind = Kind::Send;
    e.fd = std::move(holder);
    const mach_port_name_t name = NewNameLocked(space);
    space.names.emplace(name, std::move(e));
    *sp = name;
    return KERN_SUCCESS;
}

}  // namespace mach_impl

using namespace mach_impl;

kern_return_t task_get_special_port(task_t task, task_special_port_t which, mach_port_t* port)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    if (!port)
        return KERN_INVALID_ARGUMENT;
    if (which != TASK_BOOTSTRAP_PORT)
        return KERN_INVALID_ARGUMENT;
    *port = kBootstrapName;
    return KERN_SUCCESS;
}

kern_return_t bootstrap_register(mach_port_t bp, const_name_t service_name, mach_port_t sp)
{
    if (bp != kBootstrapName)
        return MACH_SEND_INVALID_DEST;
    sockaddr_un address;
    socklen_t length;
    if (!BootstrapAddress(service_name, ::geteuid(), address, length))
        return KERN_INVALID_ARGUMENT;
    // Non-blocking matters for the accept loop, which runs under the lock until no connection is
    // pending and would otherwise hang there.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return KERN_RESOURCE_SHORTAGE;
    FdRef listener = AdoptFd(fd);
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry* e = FindLocked(space, sp);
    if (!e)
        return KERN_INVALID_NAME;
    if (e->kind != Kind::Receive)
        return KERN_INVALID_RIGHT;
    // Binding waits until the right has been checked, so a bad port name does not claim the
    // service name.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return errno == EADDRINUSE ? BOOTSTRAP_NAME_IN_USE : KERN_FAILURE;
    if (::listen(fd, SOMAXCONN) != 0)
        return KERN_FAILURE;
    e->port->listeners.push_back(std::move(listener));
    // Receivers already waiting polled a list without this listener; waking them makes them build
    // it anew.
    WakePortLocked(*e->port);
    return KERN_SUCCESS;
}

kern_return_t bootstrap_look_up(mach_port_t bp, const_name_t service_name, mach_port_t* sp)
{
    if (bp != kBootstrapName)
        return MACH_SEND_INVALID_DEST;
    // The expected process is left at its default 0, so whichever process of this user registered
    // the name is accepted.
    return BootstrapLookUpInNameSpaceOf(::geteuid(), service_name, sp);
}

kern_return_t bootstrap_look_up_registered_by(mach_port_t bp, const_name_t service_name, pid_t expected,
                                              mach_port_t* sp, pid_t* registrant)
{
    if (registrant)
        *registrant = 0;
    if (bp != kBootstrapName)
        return MACH_SEND_INVALID_DEST;
    return BootstrapLookUpInNameSpaceOf(::geteuid(), service_name, sp, expected, registrant);
}
