/*
 * Creates stream sockets and gives the derived classes their waiting. The constructor records the
 * local address and makes the descriptor close-on-exec and non-blocking; operations then call
 * WaitReady before the system call. Wait runs select on the descriptor and the agent's control
 * descriptor together, so a control request wakes a thread that waits for data. EnterBlocking and
 * LeaveBlocking enclose the blocking calls, and errno is saved between them.
 */
#include "CNetworkSocket.h"

#include "DataSocketErrors.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The record's family numbers are those of the Mac layout; socket() wants Linux's.
int LinuxFamily(int family)
{
    switch (family) {
    case kUnixAddressFamily: return AF_UNIX;
    case kInetAddressFamily: return AF_INET;
    case kInet6AddressFamily: return AF_INET6;
    default: return -1;
    }
}

// An fd_set has room for descriptors 0 to 1023; FD_SET with a higher one would write outside it.
constexpr int kHighestSelectDescriptor = 1023;

}   // namespace

int CreateBoundStreamSocket(const CNetworkAddress& localAddress, int family)
{
    const bool bind = !localAddress.IsUnset();
    if (bind) {
        // A family of -1 means to take the local address's own; any other value must agree with
        // it.
        if (family == -1)
            family = localAddress.Family();
        else if (family != localAddress.Family())
            ThrowIfError(kDataSocketParamErr);
    }
    const int linuxFamily = LinuxFamily(family);
    // An unsupported family or a failed socket call yields -1, which is returned as it is and
    // refused by the CNetworkSocket constructor.
    const int descriptor = linuxFamily < 0 ? -1 : socket(linuxFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind && descriptor >= 0) {
        // A server that restarts binds its port again while connections of its last run linger in
        // TIME_WAIT; a port with a live listener still refuses a second one.
        if (linuxFamily == AF_INET || linuxFamily == AF_INET6) {
            const int on = 1;
            (void)setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        sockaddr_storage address;
        const size_t length = ToSockaddr(localAddress, address);
        // The qualifier is needed because the local flag bind hides the function.
        if (length == 0 || ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), socklen_t(length)) != 0) {
            close(descriptor);
            ThrowIfError(kNetworkBindErr);
        }
    }
    return descriptor;
}

CNetworkSocket::CNetworkSocket(int descriptor, const CCountedPtr<CNetworkSocketControlAgent>& agent,
                               int32_t frameSize)
    : CNetworkSocket(descriptor, agent, frameSize, Ownership::kCallerOnFailure)
{
}

CNetworkSocket::CNetworkSocket(int descriptor, const CCountedPtr<CNetworkSocketControlAgent>& agent,
                               int32_t frameSize, Ownership ownership)
    : CDataFildesSocket(descriptor, frameSize), mAgent(agent), mDeadline(kLXDeadlineForever)
{
    // The destructor does not run for a constructor that throws, so a descriptor that is ours has
    // to be closed here. With kCallerOnFailure it stays open for the caller.
    auto fail = [&] {
        if (ownership == Ownership::kOursOnFailure && descriptor >= 0)
            close(descriptor);
        ThrowIfError(kDataSocketParamErr);
    };
    if (descriptor < 0)
        fail();
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length > sizeof(CNetworkAddress))
        fail();
    mLocalAddress = FromSockaddr(&address, length);
    const int fdFlags = fcntl(descriptor, F_GETFD);
    const int flags = fcntl(descriptor, F_GETFL);
    // Existing flags are read and kept. Without O_NONBLOCK, a call could hang past the deadline
    // when readiness has gone after select.
    if (fdFlags < 0 || flags < 0 || fcntl(descriptor, F_SETFD, fdFlags | FD_CLOEXEC) != 0 ||
        fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
        fail();
}

CNetworkSocket::~CNetworkSocket()
{
    mAgent.Reset();
    if (GetDescriptor() >= 0)
        close(GetDescriptor());
}

void CNetworkSocket::DisownDescriptor()
{
    // The pull and push bases each keep their own copy, so both are cleared; the destructor then
    // closes nothing.
    CDataFildesPullSocket::mDescriptor = -1;
    CDataFildesPushSocket::mDescriptor = -1;
}

// Returns true when the descriptor is ready and false once the deadline has passed. Control
// requests are drained on the way and do not end the wait by themselves.
bool CNetworkSocket::Wait(bool forReading, bool forWriting, int descriptor, LXTime deadline)
{
    const int control = mAgent ? mAgent->GetReadDescriptor() : -1;
    const int highest = std::max(control, descriptor);
    if (highest > kHighestSelectDescriptor)
        ThrowIfError(kNetworkDescriptorRangeErr);
    // With neither a descriptor nor an agent there is nothing to wait for, and select is not
    // called.
    if (highest < 0)
        return true;
    for (;;) {
        // Built anew each turn, because select overwrites the sets with its result.
        fd_set readSet, writeSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        if (descriptor >= 0) {
            if (forReading)
                FD_SET(descriptor, &readSet);
            if (forWriting)
                FD_SET(descriptor, &writeSet);
        }
        if (control >= 0)
            FD_SET(control, &readSet);
        timeval timeout{0, 0};
        timeval* limit = &timeout;
        // Forever passes no limit, immediate keeps the zero timeout and only polls. Other
        // deadlines are turned into the time left on each turn, so interruptions do not extend the
        // wait.
        if (deadline == kLXDeadlineForever) {
            limit = nullptr;
        } else if (deadline != kLXDeadlineImmediate) {
            // A deadline that has just passed still gets one short select, so ready data is seen.
            timeout = LXTimeToTimeval(std::max<int64_t>(deadline - LXTime::Now(), 1000));
        }
        void* token = EnterBlocking();
        const int result = select(highest + 1, &readSet, &writeSet, nullptr, limit);
        const int error = errno;
        LeaveBlocking(token);
        if (result == 0) {
            // Select may return a little early; the loop then waits for the rest.
            if (LXTime::Now() >= deadline)
                return false;
        } else if (result < 0 && error != EINTR) {
            ThrowIfError(kNetworkSelectErr);
        }
        // After EINTR select leaves the sets as they were given: a watched descriptor counts as ready and
        // the caller meets EAGAIN and waits again.
        if (control >= 0 && FD_ISSET(control, &readSet))
            mAgent->DrainControl();
        // Without a descriptor only control requests are served, until select times out.
        if (descriptor < 0)
            continue;
        if (FD_ISSET(descriptor, &readSet) || FD_ISSET(descriptor, &writeSet))
            return true;
    }
}

bool CNetworkSocket::WaitReady(bool forReading, bool forWriting)
{
    return Wait(forReading, forWriting, GetDescriptor(), mDeadline);
}

// Serves pending control requests without waiting for new ones.
bool CNetworkSocket::PollControl() { return Wait(false, false, -1, kLXDeadlineImmediate); }

int CNetworkSocket::Shutdown(bool first, bool second)
{
    // True and false give SHUT_WR, true and true SHUT_RDWR. When first is false, second is not
    // looked at and the result is SHUT_RD.
    const int how = !first ? SHUT_RD : second ? SHUT_RDWR : SHUT_WR;
    if (shutdown(GetDescriptor(), how) != 0)
        ThrowIfError(kDataSocketParamErr);
    return 0;
}
