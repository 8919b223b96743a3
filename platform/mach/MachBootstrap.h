#pragma once
// Bootstrap names on this system: abstract AF_UNIX socket names per user.

#include <mach/mach_types.h>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace mach_impl {

// The socket address under which the user's service of that name listens; false for a bad name.
bool BootstrapAddress(const char* serviceName, uid_t uid, sockaddr_un& address, socklen_t& length);

// Looks up the service that the given user would have registered. The registering process must still
// belong to this process's user, so a foreign name space is refused (BOOTSTRAP_NOT_PRIVILEGED).
kern_return_t BootstrapLookUpInNameSpaceOf(uid_t uid, const char* serviceName, mach_port_t* sp);

}  // namespace mach_impl
