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
// belong to this process's user, so a foreign name space is refused (BOOTSTRAP_NOT_PRIVILEGED); so is a
// service that another process than the expected one registered (expected 0: any). The registering
// process goes to registrant (may be null) whenever it is known.
kern_return_t BootstrapLookUpInNameSpaceOf(uid_t uid, const char* serviceName, mach_port_t* sp, pid_t expected = 0,
                                           pid_t* registrant = nullptr);

}  // namespace mach_impl
