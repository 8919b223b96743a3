// mach_msg: frames over the connections of the port name space.

#include "MachSpace.h"
#include "MachWire.h"

#include <mach/mach_port.h>
#include <mach/message.h>
#include <mach/vm_map.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mach_impl {
namespace {

// Carries messages between tasks as SOCK_SEQPACKET frames: a header, the message bytes and a
// record per right or memory region, with descriptors passed alongside. Sending resolves names
// under the name space lock, writes without it, then settles references or takes back the
// connections it made. Receiving serves frames queued on the port first, then polls connections
// and listeners. A frame is checked before its records become names and mappings. Each thread has
// its own buffers, used by both directions, so a received frame must be delivered before the next
// read.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(int) * (kMaxRights + 3)) + CMSG_SPACE(sizeof(ucred));

size_t PageSize()
{
    static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

// Describes the poll entry at the same index: entry 0, the wake descriptor, has three nulls, the
// others a port with either a connection or a listener. The plain port pointer stays valid because
// the member list of the thread holds references during the call.
struct PollRef {
    ReceivePort* port;
    ConnectionRef connection;
    FdRef listener;
};

// Per-thread wake descriptor and buffers, so the message path allocates nothing.
struct ThreadState {
    Waiter waiter;
    // Sized once. A larger outgoing frame gets a temporary buffer in Send, while a larger incoming
    // one is truncated and dropped.
    std::vector<uint8_t> frame;
    std::vector<uint8_t> control;
    std::vector<pollfd> pollFds;
    std::vector<PollRef> pollRefs;
    std::vector<PortRef> members;
    // Keeps counting across calls; Receive reduces it modulo the number of polled descriptors.
    size_t rotation = 0;
    ThreadState()
    {
        // A failure leaves a negative value here. Receive refuses to run then, but sending does
        // not use this descriptor.
        waiter.eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        frame.resize(kMaxFrame);
        control.resize(kControlSize);
    }
    ~ThreadState()
    {
        if (waiter.eventFd >= 0)
            ::close(waiter.eventFd);
    }
};

ThreadState& This()
{
    // One instance per thread, so the buffers can be used while the name space is unlocked.
    thread_local ThreadState state;
    return state;
}

// A fixed end point on the monotonic clock, so repeated waits share one time budget instead of
// starting it afresh, and changes to the wall clock do not move it.
class Deadline {
public:
    Deadline(bool limited, mach_msg_timeout_t ms) : mLimited(limited)
    {
        if (limited) {
            ::clock_gettime(CLOCK_MONOTONIC, &mAt);
            mAt.tv_sec += ms / 1000;
            // With 2500 ms and a clock fraction of 700000000 ns, this gives two more seconds and
            // 1200000000 ns; the carry below turns that into three seconds and 200000000 ns.
            mAt.tv_nsec += long(ms % 1000) * 1000000L;
            if (mAt.tv_nsec >= 1000000000L) {
                mAt.tv_nsec -= 1000000000L;
                ++mAt.tv_sec;
            }
        }
    }
    // Time left for ppoll; null without a limit.
    const timespec* Remaining(timespec& out) const
    {
        if (!mLimited)
            return nullptr;
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        out.tv_sec = mAt.tv_sec - now.tv_sec;
        out.tv_nsec = mAt.tv_nsec - now.tv_nsec;
        // Borrows a second when the fraction is negative: from 8.6 s to 10.1 s gives 2 s and
        // -500000000 ns, which becomes 1 s and 500000000 ns.
        if (out.tv_nsec < 0) {
            out.tv_nsec += 1000000000L;
            --out.tv_sec;
        }
        // A deadline in the past becomes zero, which ppoll takes as "do not wait"; a negative time
        // would be an error.
        if (out.tv_sec < 0)
            out = timespec{0, 0};
        return &out;
    }
    bool Expired() const
    {
        timespec left;
        // Without a limit the result is null, so such a deadline does not expire.
        const timespec* r = Remaining(left);
        return r && r->tv_sec == 0 && r->tv_nsec == 0;
    }

private:
    bool mLimited;
    timespec mAt{};
};

void DrainEvent(int fd)
{
    uint64_t value;
    // One read resets the counter to zero however many wakes were added to it, and the descriptor
    // is non-blocking, so this cannot hang.
    ssize_t r = ::read(fd, &value, sizeof value);
    (void)r;  // empty counter: nothing to drain
}

void RemoveWaiter(std::vector<Waiter*>& waiters, Waiter* w)
{
    auto it = std::find(waiters.begin(), waiters.end(), w);
    // An absent waiter is accepted, so the caller need not know whether the list was changed while
    // it slept.
    if (it != waiters.end())
        waiters.erase(it);
}

mach_vm_size_t RoundPage(uint64_t size)
{
    const uint64_t page = PageSize();
    // Works because a page size is a power of two. With 4096-byte pages, 5000 becomes 9095 and is
    // cut down to 8192, while 4096 stays 4096.
    return (size + page - 1) & ~(page - 1);
}

// ---------------------------------------------------------------------------------------------------------
// Sending

// One right resolved for a frame, with what to do to the sender's names once the frame has gone.
struct OutRight {
    // The part that goes into the frame; the rest of the struct stays with the sender.
    WireRight record{};
    FdRef fd;
    // after a successful send
    mach_port_name_t consumeName = 0;
    // Address of the object behind the name when it was resolved. The references kept in this
    // struct stop that address from being reused, so a later comparison shows whether the name
    // still means the same right.
    const void* consumeIdentity = nullptr;
    bool consumeLocalSend = false;
    // after a failed send: the connection made for it is taken back
    PortRef madePort;
    // Kept together with its port so that a failed send can find the connection and remove it
    // again.
    ConnectionRef madeConnection;
    // Set when the make-send count was raised too, which a rollback must then lower.
    bool madeSend = false;
};

struct OutOfLine {
    size_t offset;  // of the descriptor in the message
    const void* address;
    mach_msg_size_t size;
    bool deallocate;
};

// Gives the object that tells one use of a name from another: socket, port or memory descriptor. A
// dead name holds none of these and yields null.
const void* IdentityOf(const Entry& e)
{
    if (e.fd)
        return e.fd.get();
    if (e.port)
        return e.port.get();
    return e.memory.fd.get();
}

// Resolves a right named in a message. Returns false for a right the sender does not hold.
bool ResolveRightLocked(Space& space, mach_port_name_t name, mach_msg_type_name_t disposition, OutRight& out)
{
    WireRight& r = out.record;
    // Means "no descriptor"; Send replaces it when it collects the descriptors for the frame.
    r.fdIndex = -1;
    if (name == MACH_PORT_NULL) {
        r.kind = kWireNull;
        return true;
    }
    if (name == MACH_PORT_DEAD) {
        r.kind = kWireDead;
        return true;
    }
    Entry* e = FindLocked(space, name);
    if (!e)
        return false;
    // Gives the right its own socket pair: the receiving end joins the port and the sending end
    // travels in the message. Both the port and the connection are recorded at once so that
    // RollBackLocked can undo the step.
    auto makeConnection = [&](bool counted, bool sendOnce) {
        FdRef receiveEnd, sendEnd;
        if (!MakeConnectionPair(receiveEnd, sendEnd))
            return false;
        out.madePort = e->port;
        out.madeConnection = AddConnectionLocked(*e->port, receiveEnd, counted, sendOnce);
        out.fd = sendEnd;
        r.kind = sendOnce ? kWireSendOnce : kWireSend;
        r.type = sendOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
        // The port's id travels along so that a receiver can recognise a right it already has, or
        // one to its own port.
        r.idHi = e->port->id.hi;
        r.idLo = e->port->id.lo;
        return true;
    };
    switch (disposition) {
    case MACH_MSG_TYPE_MAKE_SEND:
        if (e->kind != Kind::Receive || !makeConnection(true, false))
            return false;
        ++e->port->mscount;
        out.madeSend = true;
        return true;
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
        // A send-once connection is not counted as a sender, and the make-send count stays as it
        // is.
        return e->kind == Kind::Receive && makeConnection(false, true);
    case MACH_MSG_TYPE_COPY_SEND:
    case MACH_MSG_TYPE_MOVE_SEND: {
        const bool move = disposition == MACH_MSG_TYPE_MOVE_SEND;
        switch (e->kind) {
        case Kind::Receive:
            // A receive right alone does not permit this: the task must also hold a send right to
            // its own port.
            if (e->port->localSendRefs == 0 || !makeConnection(true, false))
                return false;
            out.consumeLocalSend = move;
            break;
        // No new connection is needed: the existing socket is passed on, so both holders write to
        // the same connection.
        case Kind::Send:
            r.kind = kWireSend;
            r.type = MACH_MSG_TYPE_PORT_SEND;
            r.idHi = e->id.hi;
            r.idLo = e->id.lo;
            out.fd = e->fd;
            break;
        case Kind::DeadName:
            r.kind = kWireDead;
            break;
        case Kind::MemoryEntry:
            // Offset, size and protection go into the record because the descriptor alone stands
            // for the whole file.
            r.kind = kWireMemoryEntry;
            r.type = MACH_MSG_TYPE_PORT_SEND;
            r.offset = e->memory.offset;
            r.size = e->memory.size;
            r.prot = e->memory.prot;
            out.fd = e->memory.fd;
            break;
        default:
            return false;
        }
        if (move) {
            out.consumeName = name;
            out.consumeIdentity = IdentityOf(*e);
        }
        return true;
    }
    case MACH_MSG_TYPE_MOVE_SEND_ONCE:
        if (e->kind != Kind::SendOnce)
            return false;
        r.kind = kWireSendOnce;
        r.type = MACH_MSG_TYPE_PORT_SEND_ONCE;
        out.fd = e->fd;
        out.consumeName = name;
        out.consumeIdentity = IdentityOf(*e);
        return true;
    default:
        return false;
    }
}

void RollBackLocked(Space& space, OutRight& r)
{
    if (r.madeConnection && r.madePort) {
        auto& list = r.madePort->connections;
        // The lock was released during the write, so another thread may have removed the
        // connection already. The count is lowered only together with the list entry, or it would
        // be lowered twice.
        auto it = std::find(list.begin(), list.end(), r.madeConnection);
        if (it != list.end()) {
            list.erase(it);
            if (r.madeConnection->counted)
                --r.madePort->countedConnections;
        }
        if (r.madeSend && r.madePort->mscount > 0)
            --r.madePort->mscount;
        // The connection taken back may have been the last counted one, so the port is tested for
        // having no senders.
        CheckNoSendersLocked(space, *r.madePort);
    }
}

void ConsumeLocked(Space& space, const OutRight& r)
{
    if (r.consumeLocalSend && r.madePort) {
        // The test for remaining senders is needed only at the step from one to zero.
        if (r.madePort->localSendRefs > 0 && --r.madePort->localSendRefs == 0)
            CheckNoSendersLocked(space, *r.madePort);
    }
    if (!r.consumeName)
        return;
    Entry* e = FindLocked(space, r.consumeName);
    if (!e || IdentityOf(*e) != r.consumeIdentity)
        return;  // the name changed meanwhile; the caller released it itself
    if (e->kind == Kind::SendOnce || --e->urefs == 0)
        space.names.erase(r.consumeName);
}

// A sealed memfd holding a copy of the caller's memory: the sender keeps its own pages.
mach_msg_return_t CopyToMemfd(const void* address, size_t size, FdRef& out)
{
    int fd = ::memfd_create("mach-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return MACH_SEND_NO_BUFFER;
    FdRef holder = AdoptFd(fd);
    const uint8_t* p = static_cast<const uint8_t*>(address);
    size_t done = 0;
    while (done < size) {
        // A write may take just a part of the data, so the loop goes on from the number of bytes
        // done.
        ssize_t w = ::write(fd, p + done, size - done);
        if (w < 0 && errno == EINTR)
            continue;
        // The kernel reads the caller's memory here, so a bad address comes back as EFAULT instead
        // of a fault in this process.
        if (w <= 0)
            return errno == EFAULT ? MACH_SEND_INVALID_MEMORY : MACH_SEND_NO_BUFFER;
        done += size_t(w);
    }
    // The seals come after the writing, since the write seal would refuse it. The receiver insists
    // on the shrink and write seals, and the last flag stops further changes to the set.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return MACH_SEND_NO_BUFFER;
    out = std::move(holder);
    return MACH_MSG_SUCCESS;
}

struct DestRight {
    FdRef fd;
    // Tells the receiver what kind of right the message came in on; Deliver puts it into the
    // header bits.
    uint8_t type = MACH_MSG_TYPE_PORT_SEND;
    mach_port_name_t name = 0;
    // Compared again after the write, when the name may stand for something else. It stays null
    // for a port of this task.
    const void* identity = nullptr;
    bool consume = false;          // move-send or send-once: the name loses a reference
    PortRef localPort;             // destination in this task
    bool consumeLocalSend = false; // move-send of this task's own send right
};

// Picks the socket to write to and notes what a successful send uses up. No reference is given up
// here, because the write may still fail.
bool ResolveDestLocked(Space& space, mach_port_name_t name, mach_msg_type_name_t disposition, DestRight& d)
{
    Entry* e = MACH_PORT_VALID(name) ? FindLocked(space, name) : nullptr;
    if (!e)
        return false;
    d.name = name;
    switch (e->kind) {
    case Kind::Receive: {
        ReceivePort& port = *e->port;
        if (disposition == MACH_MSG_TYPE_MAKE_SEND) {
            ++port.mscount;
        } else if (disposition == MACH_MSG_TYPE_MAKE_SEND_ONCE) {
            d.type = MACH_MSG_TYPE_PORT_SEND_ONCE;
        } else if (disposition == MACH_MSG_TYPE_COPY_SEND || disposition == MACH_MSG_TYPE_MOVE_SEND) {
            if (port.localSendRefs == 0)
                return false;
            d.consumeLocalSend = disposition == MACH_MSG_TYPE_MOVE_SEND;
        } else {
            return false;
        }
        // Messages to a port of this task go through one connection, made at first use and reused
        // afterwards. It is added as uncounted, so that it does not pass for an outside sender.
        if (!port.selfSend) {
            FdRef receiveEnd, sendEnd;
            if (!MakeConnectionPair(receiveEnd, sendEnd))
                return false;
            AddConnectionLocked(port, receiveEnd, false, false);
            port.selfSend = sendEnd;
        }
        d.fd = port.selfSend;
        d.localPort = e->port;
        return true;
    }
    case Kind::Send:
        if (disposition != MACH_MSG_TYPE_COPY_SEND && disposition != MACH_MSG_TYPE_MOVE_SEND)
            return false;
        d.fd = e->fd;
        d.consume = disposition == MACH_MSG_TYPE_MOVE_SEND;
        d.identity = e->fd.get();
        return true;
    case Kind::SendOnce:
        if (disposition != MACH_MSG_TYPE_MOVE_SEND_ONCE)
            return false;
        d.fd = e->fd;
        d.type = MACH_MSG_TYPE_PORT_SEND_ONCE;
        // A send-once right is used up by one successful send, whatever user references its entry
        // shows.
        d.consume = true;
        d.identity = e->fd.get();
        return true;
    default:
        return false;
    }
}

// The destination's port has gone: its send right becomes a dead name.
void MarkDeadLocked(Space& space, const DestRight& d)
{
    Entry* e = FindLocked(space, d.name);
    // The name may have been reused during the write; an entry with another socket is left alone.
    // A local destination has no identity and also ends here.
    if (!e || !d.identity || e->fd.get() != d.identity)
        return;
    // The user references carry over, so that the caller's later releases still balance. A
    // send-once right becomes a single reference.
    uint32_t refs = e->kind == Kind::SendOnce ? 1 : e->urefs;
    *e = Entry{};
    e->kind = Kind::DeadName;
    e->urefs = refs;
}

mach_msg_return_t SendFrame(int fd, const uint8_t* frame, size_t size, const std::vector<int>& fds,
                            std::vector<uint8_t>& control, const Deadline& deadline, bool interruptible)
{
    iovec iov{const_cast<uint8_t*>(frame), size};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // Without descriptors no control data is attached at all. Three descriptors on a 64-bit system
    // give a control length of 32 and a cmsg_len of 28; the rest is alignment padding, zeroed with
    // the buffer.
    if (!fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        std::memset(control.data(), 0, mh.msg_controllen);
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // A sequenced-packet socket takes the frame whole or not at all, so there is no partial
        // write to continue. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
        ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return MACH_MSG_SUCCESS;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // These errors say nothing about the receiver, so they must not share the code below,
            // which makes Send turn the destination into a dead name.
            if (errno == EMSGSIZE || errno == ENOBUFS || errno == ENOMEM)
                return MACH_SEND_NO_BUFFER;
            return MACH_SEND_INVALID_DEST;  // EPIPE, ECONNRESET, ENOTCONN, ENOTSOCK: the receiver is gone
        }
        pollfd p{fd, POLLOUT, 0};
        timespec left;
        const timespec* limit = deadline.Remaining(left);
        // A timeout of 0 ends here: the frame is tried once and there is no wait.
        if (limit && limit->tv_sec == 0 && limit->tv_nsec == 0)
            return MACH_SEND_TIMED_OUT;
        int r = ::ppoll(&p, 1, limit, nullptr);
        // When the caller did not ask for interruption, a signal leads to another attempt with the
        // time that remains.
        if (r < 0 && errno == EINTR && interruptible)
            return MACH_SEND_INTERRUPTED;
        if (r == 0)
            return MACH_SEND_TIMED_OUT;
    }
}

// Works in stages: check the layout, prepare memory, resolve rights under the lock, write the
// frame without it, then settle names under the lock again. Failures before the rights are
// resolved need no rollback.
mach_msg_return_t Send(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t sendSize,
                       mach_msg_timeout_t timeout)
{
    // The size must be a multiple of four; the receiving side refuses other sizes too.
    if (sendSize < sizeof(mach_msg_header_t) || (sendSize & 3))
        return MACH_SEND_MSG_TOO_SMALL;
    if (sendSize > MACH_MSG_SIZE_MAX_INLINE)
        return MACH_SEND_TOO_LARGE;
    const Deadline deadline(option & MACH_SEND_TIMEOUT, timeout);
    const mach_msg_bits_t bits = msg->msgh_bits;
    const bool complex = bits & MACH_MSGH_BITS_COMPLEX;
    const mach_msg_type_name_t remoteDisposition = MACH_MSGH_BITS_REMOTE(bits);
    const mach_msg_type_name_t localDisposition = MACH_MSGH_BITS_LOCAL(bits);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);

    // Walk the descriptors before touching any right.
    struct Desc {
        size_t offset;
        mach_msg_descriptor_type_t type;
    };
    std::vector<Desc> descs;
    if (complex) {
        if (sendSize < sizeof(mach_msg_base_t))
            return MACH_SEND_MSG_TOO_SMALL;
        mach_msg_size_t count;
        std::memcpy(&count, bytes + sizeof(mach_msg_header_t), sizeof count);
        // The limit bounds the reservation below and keeps the descriptor list within the control
        // buffer, which has room for more than this number.
        if (count > kMaxRights)
            return MACH_SEND_TOO_LARGE;
        size_t at = sizeof(mach_msg_base_t);
        descs.reserve(count);
        for (mach_msg_size_t i = 0; i < count; ++i) {
            // The position stays at or below the message size, since each step is checked before
            // it is taken; the subtraction therefore cannot wrap.
            if (sendSize - at < sizeof(mach_msg_type_descriptor_t))
                return MACH_SEND_MSG_TOO_SMALL;
            // The kind sits at the same byte in each descriptor, so it can be read before the
            // descriptor's size is known.
            const mach_msg_descriptor_type_t type = bytes[at + 11];
            size_t size;
            if (type == MACH_MSG_PORT_DESCRIPTOR)
                size = sizeof(mach_msg_port_descriptor_t);
            else if (type == MACH_MSG_OOL_DESCRIPTOR || type == MACH_MSG_OOL_VOLATILE_DESCRIPTOR)
                size = sizeof(mach_msg_ool_descriptor_t);
            else
                return MACH_SEND_INVALID_TYPE;
            if (sendSize - at < size)
                return MACH_SEND_MSG_TOO_SMALL;
            descs.push_back({at, type});
            at += size;
        }
    }

    // Out-of-line data is copied (or its allocation lent) before the lock is taken.
    std::vector<OutOfLine> ools;
    // Runs parallel to the list above. An empty region gets an empty reference, which keeps the
    // indexes in step.
    std::vector<FdRef> oolFds;
    for (const Desc& d : descs) {
        if (d.type == MACH_MSG_PORT_DESCRIPTOR)
            continue;
        mach_msg_ool_descriptor_t od;
        std::memcpy(&od, bytes + d.offset, sizeof od);
        ools.push_back({d.offset, od.address, od.size, bool(od.deallocate)});
        FdRef fd;
        if (od.size > 0) {
            if (!od.address)
                return MACH_SEND_INVALID_MEMORY;
            // An empty result means the region cannot be lent, and its contents are copied
            // instead.
            fd = LendAllocation(od.address, od.size);
            if (!fd) {
                mach_msg_return_t mr = CopyToMemfd(od.address, od.size, fd);
                if (mr != MACH_MSG_SUCCESS)
                    return mr;
            }
        }
        oolFds.push_back(std::move(fd));
    }

    Space& space = TheSpace();
    DestRight dest;
    std::vector<OutRight> rights;
    rights.reserve(descs.size() + 1);
    std::unique_lock lock(space.mutex);
    if (!ResolveDestLocked(space, msg->msgh_remote_port, remoteDisposition, dest))
        return MACH_SEND_INVALID_DEST;
    // Goes through the whole list, including the right that has just failed; one without a new
    // connection is skipped by the rollback.
    auto failLocked = [&](mach_msg_return_t code) {
        for (OutRight& r : rights)
            RollBackLocked(space, r);
        return code;
    };
    // The reply right has to be the first record: with hasReply set the receiver takes record 0 as
    // the reply and shifts the others by one.
    const bool hasReply = localDisposition != 0 && msg->msgh_local_port != MACH_PORT_NULL;
    if (hasReply) {
        rights.emplace_back();
        if (!ResolveRightLocked(space, msg->msgh_local_port, localDisposition, rights.back()))
            return failLocked(MACH_SEND_INVALID_REPLY);
    }
    size_t oolIndex = 0;
    for (const Desc& d : descs) {
        rights.emplace_back();
        OutRight& r = rights.back();
        if (d.type == MACH_MSG_PORT_DESCRIPTOR) {
            mach_msg_port_descriptor_t pd;
            std::memcpy(&pd, bytes + d.offset, sizeof pd);
            if (!ResolveRightLocked(space, pd.name, pd.disposition, r))
                return failLocked(MACH_SEND_INVALID_RIGHT);
        } else {
            // The index moves on for memory descriptors alone, matching the order in which the
            // list was filled.
            const OutOfLine& o = ools[oolIndex];
            r.record.fdIndex = -1;
            r.record.size = o.size;
            r.record.kind = o.size ? kWireOolMemory : kWireOolEmpty;
            r.fd = oolFds[oolIndex];
            ++oolIndex;
        }
    }
    // The write may wait for a receiver, possibly a thread of this task, that needs this lock to
    // make progress. The references in the destination and the rights keep the descriptors open
    // meanwhile.
    lock.unlock();

    // Frame: header, the message as laid out by the sender, then the right records.
    ThreadState& ts = This();
    std::vector<int> fds;
    fds.reserve(rights.size());
    for (OutRight& r : rights) {
        // Numbers the descriptors in record order. A dead reply right, a memory region and a port
        // right get the indexes -1, 0 and 1.
        if (r.fd) {
            r.record.fdIndex = int32_t(fds.size());
            fds.push_back(r.fd->Get());
        }
    }
    const size_t frameSize = sizeof(WireHeader) + sendSize + rights.size() * sizeof(WireRight);
    std::vector<uint8_t> large;
    uint8_t* frame = ts.frame.data();
    if (frameSize > ts.frame.size()) {
        large.resize(frameSize);
        frame = large.data();
    }
    WireHeader h{kFrameMagic, sendSize, uint16_t(rights.size()), dest.type, uint8_t(hasReply ? 1 : 0), 0};
    std::memcpy(frame, &h, sizeof h);
    // The names and addresses inside are still the sender's and mean nothing elsewhere; the
    // receiver overwrites them from the records.
    std::memcpy(frame + sizeof h, msg, sendSize);
    for (size_t i = 0; i < rights.size(); ++i)
        std::memcpy(frame + sizeof h + sendSize + i * sizeof(WireRight), &rights[i].record, sizeof(WireRight));

    mach_msg_return_t mr =
        SendFrame(dest.fd->Get(), frame, frameSize, fds, ts.control, deadline, option & MACH_SEND_INTERRUPT);

    // A plain message sent by copy leaves nothing to settle: the name space is not touched again.
    if (mr == MACH_MSG_SUCCESS && rights.empty() && !dest.consume && !dest.consumeLocalSend)
        return MACH_MSG_SUCCESS;
    lock.lock();
    if (mr != MACH_MSG_SUCCESS) {
        // The name of a remote port becomes dead. A port of this task keeps its entry, as its name
        // is the receive right.
        if (mr == MACH_SEND_INVALID_DEST && !dest.localPort)
            MarkDeadLocked(space, dest);
        return failLocked(mr);
    }
    // References named in the message are given up after the frame has gone, so a failed send
    // leaves them with the caller.
    for (const OutRight& r : rights)
        ConsumeLocked(space, r);
    if (dest.consume) {
        Entry* e = FindLocked(space, dest.name);
        // The entry is looked up and compared again, since another thread may have released or
        // reused the name during the write.
        if (e && e->fd.get() == dest.identity && (e->kind == Kind::SendOnce || --e->urefs == 0))
            space.names.erase(dest.name);
    }
    if (dest.consumeLocalSend && dest.localPort && dest.localPort->localSendRefs > 0 &&
        --dest.localPort->localSendRefs == 0)
        CheckNoSendersLocked(space, *dest.localPort);
    lock.unlock();
    // Comes last because a failed send returns earlier and must leave the caller's pages in place.
    for (const OutOfLine& o : ools) {
        if (o.deallocate && o.size > 0)
            (void)vm_deallocate(kTaskSelfName, vm_address_t(o.address), o.size);  // the sender gave its pages away
    }
    return MACH_MSG_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Receiving

struct ParsedDesc {
    size_t offset;
    mach_msg_descriptor_type_t type;
};

// Checks a frame from a peer; false drops it.
bool ParseFrame(const uint8_t* data, size_t len, size_t fdCount, WireHeader& h, std::vector<ParsedDesc>& descs)
{
    if (len < sizeof h)
        return false;
    std::memcpy(&h, data, sizeof h);
    if (h.magic != kFrameMagic || h.messageSize < sizeof(mach_msg_header_t) || (h.messageSize & 3) ||
        h.messageSize > MACH_MSG_SIZE_MAX_INLINE)
        return false;
    // The bytes after the message must be exactly the announced records, with nothing left over.
    // The first test keeps the second subtraction from wrapping.
    if (len - sizeof h < h.messageSize || (len - sizeof h - h.messageSize) != h.recordCount * sizeof(WireRight))
        return false;
    const uint8_t* m = data + sizeof h;
    mach_msg_header_t header;
    std::memcpy(&header, m, sizeof header);
    descs.clear();
    if (header.msgh_bits & MACH_MSGH_BITS_COMPLEX) {
        if (h.messageSize < sizeof(mach_msg_base_t))
            return false;
        mach_msg_size_t count;
        std::memcpy(&count, m + sizeof(mach_msg_header_t), sizeof count);
        if (count > kMaxRights)
            return false;
        size_t at = sizeof(mach_msg_base_t);
        for (mach_msg_size_t i = 0; i < count; ++i) {
            // The same walk as in Send, repeated because the frame comes from another process and
            // its counts cannot be taken as given.
            if (h.messageSize - at < sizeof(mach_msg_type_descriptor_t))
                return false;
            const mach_msg_descriptor_type_t type = m[at + 11];
            size_t size = type == MACH_MSG_PORT_DESCRIPTOR ? sizeof(mach_msg_port_descriptor_t)
                                                           : sizeof(mach_msg_ool_descriptor_t);
            if ((type != MACH_MSG_PORT_DESCRIPTOR && type != MACH_MSG_OOL_DESCRIPTOR &&
                 type != MACH_MSG_OOL_VOLATILE_DESCRIPTOR) ||
                h.messageSize - at < size)
                return false;
            descs.push_back({at, type});
            at += size;
        }
    }
    // One record for each descriptor and one for the reply: three descriptors with a reply need
    // four records.
    if (h.recordCount != descs.size() + (h.hasReply ? 1 : 0))
        return false;
    // Each passed descriptor may be claimed once. Deliver moves it out of the list, so a second
    // claim would find an empty reference.
    std::vector<bool> used(fdCount, false);
    for (size_t i = 0; i < h.recordCount; ++i) {
        WireRight r;
        std::memcpy(&r, m + h.messageSize + i * sizeof(WireRight), sizeof r);
        // With a reply, record 0 belongs to it and record 2 to the descriptor with index 1.
        const bool isPortRecord = (h.hasReply && i == 0) || descs[i - (h.hasReply ? 1 : 0)].type == MACH_MSG_PORT_DESCRIPTOR;
        const bool needsFd = r.kind == kWireSend || r.kind == kWireSendOnce || r.kind == kWireMemoryEntry ||
                             r.kind == kWireOolMemory;
        // Relies on the order of the kinds: port kinds up to the memory entry, then the
        // out-of-line kinds. A record must match its descriptor, or memory could be taken for a
        // port right.
        if (isPortRecord != (r.kind <= kWireMemoryEntry))
            return false;
        if (r.kind > kWireOolEmpty)
            return false;
        if (needsFd) {
            if (r.fdIndex < 0 || size_t(r.fdIndex) >= fdCount || used[r.fdIndex])
                return false;
            used[r.fdIndex] = true;
        }
    }
    return true;
}

bool HasSeals(int fd, int seals)
{
    // The call fails for a file that does not support seals, which counts as having none.
    int have = ::fcntl(fd, F_GET_SEALS);
    return have >= 0 && (have & seals) == seals;
}

bool FileCovers(int fd, uint64_t end)
{
    struct stat st;
    // Touching a mapped page beyond the end of the file would raise SIGBUS, so the size is checked
    // before mapping.
    return ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= end;
}

// Maps received out-of-line data as private memory of this task. Its pages fault in as they are touched
// (several at a time): a receiver that reads little or nothing of it pays nothing for the rest.
void* MapOutOfLine(int fd, uint64_t size)
{
    // The shrink seal comes first: with it in place, the size found afterwards cannot become
    // smaller. The write seal keeps the sender from changing the data once it has been received.
    if (!HasSeals(fd, F_SEAL_SHRINK | F_SEAL_WRITE) || !FileCovers(fd, size))
        return nullptr;
    // A private mapping may be writable although the file is sealed, because changes go to this
    // task's own copies of the pages.
    void* p = ::mmap(nullptr, RoundPage(size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    return p;
}

// A send right is only ever the sending end of one of this layer's connections: a connected AF_UNIX
// SOCK_SEQPACKET socket whose other end is still open. Anything else a peer passes is refused.
bool IsConnectionEnd(int fd)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX)
        return false;
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_SEQPACKET)
        return false;
    length = sizeof value;
    // A listening socket passes the two tests above but cannot carry frames.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 0)
        return false;
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    pollfd p{fd, POLLOUT, 0};
    // A zero timeout only samples the state. A full send buffer is accepted, as it sets no flag; a
    // closed other end shows up as a hang-up.
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Every descriptor of a frame must be what its record says it is, and every one must be named by a record.
bool RightsAcceptable(const uint8_t* m, const WireHeader& h, const std::vector<FdRef>& fds)
{
    size_t used = 0;
    for (size_t i = 0; i < h.recordCount; ++i) {
        WireRight r;
        std::memcpy(&r, m + h.messageSize + i * sizeof(WireRight), sizeof r);
        if (r.fdIndex < 0)
            continue;
        if (size_t(r.fdIndex) >= fds.size())
            return false;
        const int fd = fds[size_t(r.fdIndex)]->Get();
        ++used;
        switch (r.kind) {
        case kWireSend:
        case kWireSendOnce:
            if (!IsConnectionEnd(fd))
                return false;
            break;
        case kWireMemoryEntry:
            // The sum is tested for wrap-around first, because a wrapped end would look small and
            // pass the size test.
            if (r.offset + r.size < r.offset || !HasSeals(fd, F_SEAL_SHRINK) || !FileCovers(fd, r.offset + r.size))
                return false;
            break;
        case kWireOolMemory:
            // The upper bound matches the 32-bit size field in the message descriptor, which would
            // otherwise cut the value.
            if (r.size == 0 || r.size > 0xFFFFFFFFu || !HasSeals(fd, F_SEAL_SHRINK | F_SEAL_WRITE) ||
                !FileCovers(fd, r.size))
                return false;
            break;
        default:
            return false;  // no descriptor travels with the other kinds
        }
    }
    // ParseFrame has refused double claims, so equal counts mean that each descriptor is named by
    // exactly one record.
    return used == fds.size();
}

// Gives a received right a name in this task, reusing an existing one where the port id matches.
// The descriptor passes to the new entry; when a name is reused it is not stored.
mach_port_name_t NameForRightLocked(Space& space, const WireRight& r, FdRef fd)
{
    switch (r.kind) {
    case kWireNull:
        return MACH_PORT_NULL;
    case kWireDead:
        return MACH_PORT_DEAD;
    case kWireSend: {
        const PortId id{r.idHi, r.idLo};
        // A right without an id cannot be matched, so it gets a new name each time it arrives.
        if (!id.IsNull()) {
            for (auto& [name, e] : space.names) {
                if (e.kind == Kind::Receive && e.port->id == id) {
                    ++e.port->localSendRefs;  // a right to our own port comes home under its name
                    return name;
                }
                if (e.kind == Kind::Send && e.id == id) {
                    // A second copy of a known right adds a reference to the same name, so the
                    // task must release it once more.
                    ++e.urefs;
                    return name;
                }
            }
        }
        Entry e;
        e.kind = Kind::Send;
        e.fd = std::move(fd);
        e.id = id;
        mach_port_name_t name = NewNameLocked(space);
        space.names.emplace(name, std::move(e));
        return name;
    }
    case kWireSendOnce: {
        Entry e;
        e.kind = Kind::SendOnce;
        e.fd = std::move(fd);
        mach_port_name_t name = NewNameLocked(space);
        space.names.emplace(name, std::move(e));
        return name;
    }
    case kWireMemoryEntry: {
        const uint64_t end = r.offset + r.size;
        if (end < r.offset || !HasSeals(fd->Get(), F_SEAL_SHRINK) || !FileCovers(fd->Get(), end))
            return MACH_PORT_NULL;
        Entry e;
        e.kind = Kind::MemoryEntry;
        // Protection bits outside the known set are masked off, as the value comes from the peer.
        e.memory = MemoryObject{std::move(fd), r.offset, r.size, vm_prot_t(r.prot & VM_PROT_ALL)};
        mach_port_name_t name = NewNameLocked(space);
        space.names.emplace(name, std::move(e));
        return name;
    }
    default:
        return MACH_PORT_NULL;
    }
}

// Tells Receive what to do next: Dropped means look for another frame, while the other two end the
// call. Delivered also covers a failed mapping, where the return code carries the error.
enum class Outcome { Delivered, TooLarge, Dropped };

// Turns a checked frame into the caller's message; rights become names of this task.
// Bytes of the trailer the receive options ask for.
mach_msg_size_t TrailerSize(mach_msg_option_t option)
{
    // The sizes are growing prefixes of the audit trailer: type and size take 8 bytes, the
    // sequence number makes 12 and the sender token 20.
    switch (GET_RCV_ELEMENTS(option)) {
    case MACH_RCV_TRAILER_NULL:
        return MACH_MSG_TRAILER_MINIMUM_SIZE;
    case MACH_RCV_TRAILER_SEQNO:
        return 12;
    case MACH_RCV_TRAILER_SENDER:
        return 20;
    default:
        return sizeof(mach_msg_audit_trailer_t);
    }
}

// Checks come first, then mappings, and names last, because making a name has no undo here while a
// mapping has.
mach_msg_return_t Deliver(Space& space, mach_port_name_t arrival, const uint8_t* data, size_t len,
                          std::vector<FdRef>& fds, mach_msg_header_t* msg, mach_msg_size_t rcvSize,
                          mach_msg_option_t option, Frame* keep, Outcome& outcome, int32_t senderPid)
{
    WireHeader h;
    std::vector<ParsedDesc> descs;
    // A refused frame names nothing here: its descriptors close with it.
    if (!ParseFrame(data, len, fds.size(), h, descs) || !RightsAcceptable(data + sizeof h, h, fds)) {
        outcome = Outcome::Dropped;
        return MACH_MSG_SUCCESS;
    }
    const mach_msg_size_t trailerSize = TrailerSize(option);
    // Added in 64 bits so that the sum cannot wrap. A 100-byte message with an 8-byte trailer
    // needs 108 bytes, and a 104-byte buffer is refused.
    const uint64_t needed = uint64_t(h.messageSize) + trailerSize;
    if (needed > rcvSize) {
        // The needed size is reported only when the buffer has room for a header to hold it.
        if (rcvSize >= sizeof(mach_msg_header_t))
            msg->msgh_size = mach_msg_size_t(needed);
        // The frame has left its socket or queue already, so it is handed back whole with its
        // descriptors for Receive to queue. Without the option it is discarded.
        if ((option & MACH_RCV_LARGE) && keep) {
            keep->bytes.assign(data, data + len);
            keep->fds = std::move(fds);
            keep->senderPid = senderPid;
        }
        outcome = Outcome::TooLarge;
        return MACH_RCV_TOO_LARGE;
    }
    const uint8_t* m = data + sizeof h;
    // Copied out, since the records follow a message of variable length and may not be aligned for
    // their 64-bit fields.
    auto record = [&](size_t i) {
        WireRight r;
        std::memcpy(&r, m + h.messageSize + i * sizeof(WireRight), sizeof r);
        return r;
    };
    // Moves the descriptor out of the list; those not taken are released with it.
    auto takeFd = [&](const WireRight& r) { return r.fdIndex >= 0 ? std::move(fds[r.fdIndex]) : FdRef(); };
    uint8_t* out = reinterpret_cast<uint8_t*>(msg);
    std::memcpy(out, m, h.messageSize);
    mach_msg_audit_trailer_t trailer{};
    trailer.msgh_trailer_type = MACH_MSG_TRAILER_FORMAT_0;
    trailer.msgh_trailer_size = trailerSize;
    trailer.msgh_sender.val[0] = trailer.msgh_audit.val[1] = trailer.msgh_audit.val[3] = unsigned(::geteuid());
    trailer.msgh_sender.val[1] = trailer.msgh_audit.val[2] = trailer.msgh_audit.val[4] = unsigned(::getegid());
    // The process id is the sender's, whereas the user and group ids above are this process's own.
    trailer.msgh_audit.val[5] = unsigned(senderPid);
    std::memcpy(out + h.messageSize, &trailer, trailerSize);

    // Out-of-line data is mapped without the lock. When a mapping fails nothing of the message is kept.
    const size_t first = h.hasReply ? 1 : 0;
    // Remembers the mappings made so far, so that a later failure can remove them.
    std::vector<std::pair<void*, uint64_t>> mapped;
    for (size_t i = 0; i < descs.size(); ++i) {
        if (descs[i].type == MACH_MSG_PORT_DESCRIPTOR)
            continue;
        WireRight r = record(first + i);
        mach_msg_ool_descriptor_t od{};
        od.type = descs[i].type;
        od.copy = MACH_MSG_VIRTUAL_COPY;
        od.deallocate = 0;
        // An empty region keeps the null address and zero size set above, which replace the
        // sender's address in the message.
        if (r.kind == kWireOolMemory) {
            FdRef fd = takeFd(r);
            od.address = MapOutOfLine(fd->Get(), r.size);
            // Earlier mappings are undone, and no right has been given a name yet, so the error
            // leaves nothing for the caller to release.
            if (!od.address) {
                for (const auto& [address, size] : mapped)
                    ::munmap(address, RoundPage(size));
                outcome = Outcome::Delivered;
                return MACH_RCV_BODY_ERROR;
            }
            od.size = mach_msg_size_t(r.size);
            mapped.emplace_back(od.address, r.size);
        }
        std::memcpy(out + descs[i].offset, &od, sizeof od);
    }

    mach_msg_header_t header;
    std::memcpy(&header, out, sizeof header);
    // Only rights that become names need the name space.
    std::unique_lock lock(space.mutex, std::defer_lock);
    if (h.recordCount > 0)
        lock.lock();
    mach_msg_type_name_t replyType = 0;
    // The sender's reply port becomes the receiver's remote port. Without a reply it stays null,
    // with a disposition of 0.
    header.msgh_remote_port = MACH_PORT_NULL;
    if (h.hasReply) {
        WireRight r = record(0);
        header.msgh_remote_port = NameForRightLocked(space, r, takeFd(r));
        if (header.msgh_remote_port != MACH_PORT_NULL)
            replyType = r.kind == kWireSendOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
    }
    for (size_t i = 0; i < descs.size(); ++i) {
        if (descs[i].type != MACH_MSG_PORT_DESCRIPTOR)
            continue;
        WireRight r = record(first + i);
        mach_msg_port_descriptor_t pd{};
        pd.type = MACH_MSG_PORT_DESCRIPTOR;
        pd.name = NameForRightLocked(space, r, takeFd(r));
        // The disposition describes the right as received, whichever way the sender asked for it
        // to be copied, moved or made.
        pd.disposition = r.kind == kWireSendOnce ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
        std::memcpy(out + descs[i].offset, &pd, sizeof pd);
    }
    const mach_msg_type_name_t destType =
        h.destType == MACH_MSG_TYPE_PORT_SEND_ONCE ? MACH_MSG_TYPE_PORT_SEND_ONCE : MACH_MSG_TYPE_PORT_SEND;
    // Of the sender's bits only the complex flag survives. The reply takes the remote place and
    // the port of arrival the local one.
    header.msgh_bits = (header.msgh_bits & MACH_MSGH_BITS_COMPLEX) | MACH_MSGH_BITS(replyType, destType);
    header.msgh_size = h.messageSize;
    // For a port set this is the member the message came in on, so the receiver can tell the ports
    // apart.
    header.msgh_local_port = arrival;
    header.msgh_voucher_port = 0;
    std::memcpy(out, &header, sizeof header);
    outcome = Outcome::Delivered;
    return MACH_MSG_SUCCESS;
}

// Takes every pending connection of a bootstrap registration; peers of another user are refused.
void AcceptLocked(ReceivePort& port, const FdRef& listener)
{
    for (;;) {
        int fd = ::accept4(listener->Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These two errors concern a single attempt; others, including an empty backlog, end
            // the loop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        ::shutdown(fd, SHUT_WR);
        ++port.mscount;
        // Counted as a sender, as a made send right would be. The process id from the connection
        // takes precedence over the one Receive finds with a frame.
        AddConnectionLocked(port, AdoptFd(fd), true, false)->peerPid = int32_t(cred.pid);
    }
}

// Each round serves queued frames, then waits on the sockets and scans the ready ones. The lock is
// given up for waiting, reading and delivering, so what was known about ports and connections is
// checked again after each of these.
mach_msg_return_t Receive(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t rcvSize,
                          mach_port_name_t rcvName, mach_msg_timeout_t timeout)
{
    const Deadline deadline(option & MACH_RCV_TIMEOUT, timeout);
    ThreadState& ts = This();
    if (ts.waiter.eventFd < 0)
        return MACH_RCV_IN_PROGRESS;  // no wake descriptor for this thread
    Space& space = TheSpace();
    std::vector<PollRef>& refs = ts.pollRefs;
    std::vector<PortRef>& members = ts.members;
    // Created before the lock and so destroyed after it: the references are dropped with the mutex
    // already released.
    struct Release {
        ThreadState& ts;
        ~Release()
        {
            ts.pollRefs.clear();  // ports and connections are not kept alive past the call
            ts.members.clear();
        }
    } release{ts};
    std::unique_lock lock(space.mutex);
    for (;;) {
        // Looked up anew in each round, since the name may have been released or reused during the
        // wait.
        Entry* e = FindLocked(space, rcvName);
        if (!e || (e->kind != Kind::Receive && e->kind != Kind::PortSet))
            return MACH_RCV_INVALID_NAME;
        // Own references keep the port or set, and the waiter list inside it, alive while the lock
        // is not held.
        const PortRef port = e->kind == Kind::Receive ? e->port : nullptr;
        const SetRef set = e->kind == Kind::PortSet ? e->set : nullptr;
        members.clear();
        if (port)
            members.push_back(port);
        else
            members = set->members;

        bool dropped = false;
        for (const PortRef& m : members) {
            if (m->queue.empty())
                continue;
            Frame frame = std::move(m->queue.front());
            // Taken off the queue before unlocking, so two receivers cannot deliver the same
            // frame.
            m->queue.pop_front();
            const mach_port_name_t arrival = m->name;
            lock.unlock();
            Outcome outcome;
            Frame keep;
            mach_msg_return_t mr = Deliver(space, arrival, frame.bytes.data(), frame.bytes.size(), frame.fds, msg,
                                           rcvSize, option, &keep, outcome, frame.senderPid);
            if (outcome == Outcome::Dropped) {
                lock.lock();
                dropped = true;
                break;
            }
            if (outcome == Outcome::TooLarge && !keep.bytes.empty()) {
                lock.lock();
                // Back to the front, so that a retry with a larger buffer gets this frame before
                // later ones.
                if (!m->dead)
                    m->queue.push_front(std::move(keep));
            }
            return mr;
        }
        if (dropped)
            continue;  // look again: other queued messages are not announced by any descriptor

        ts.pollFds.clear();
        refs.clear();
        // The wake descriptor is always entry 0, which the scan below skips by starting at 1.
        ts.pollFds.push_back({ts.waiter.eventFd, POLLIN, 0});
        refs.push_back({nullptr, nullptr, nullptr});
        for (const PortRef& m : members) {
            for (const ConnectionRef& c : m->connections) {
                ts.pollFds.push_back({c->fd->Get(), POLLIN, 0});
                refs.push_back({m.get(), c, nullptr});
            }
            for (const FdRef& l : m->listeners) {
                ts.pollFds.push_back({l->Get(), POLLIN, 0});
                refs.push_back({m.get(), nullptr, l});
            }
        }
        std::vector<Waiter*>& waitList = port ? port->waiters : set->waiters;
        // Registered before the lock is released: a change made from then on finds this waiter, so
        // no wake is lost between building the list and polling.
        waitList.push_back(&ts.waiter);
        lock.unlock();

        timespec left;
        const timespec* limit = deadline.Remaining(left);
        int n = ::ppoll(ts.pollFds.data(), ts.pollFds.size(), limit, nullptr);
        // Saved at once, because the calls that follow may overwrite errno.
        const int err = errno;

        lock.lock();
        RemoveWaiter(waitList, &ts.waiter);
        if (ts.pollFds[0].revents)
            DrainEvent(ts.waiter.eventFd);
        // Tested before the poll result, so a port that died during the wait is reported even if
        // descriptors are ready or the time is up.
        if ((port && port->dead) || (set && set->dead))
            return MACH_RCV_PORT_DIED;
        if (n < 0) {
            if (err == EINTR) {
                if (option & MACH_RCV_INTERRUPT)
                    return MACH_RCV_INTERRUPTED;
                continue;
            }
            return MACH_RCV_INVALID_NAME;
        }
        if (n == 0) {
            if (deadline.Expired())
                return MACH_RCV_TIMED_OUT;
            continue;
        }
        // Start the scan at a different descriptor each time, so one busy sender cannot starve the rest.
        const size_t count = ts.pollFds.size() - 1;
        // With three descriptors and a rotation of 4, the start is 1 and the loop below visits
        // entries 2, 3 and 1.
        const size_t first = count ? ts.rotation++ % count : 0;
        for (size_t k = 0; k < count; ++k) {
            const size_t i = 1 + (first + k) % count;
            const short revents = ts.pollFds[i].revents;
            if (!revents)
                continue;
            ReceivePort* m = refs[i].port;
            // The port may have died or left the set while the lock was released; its messages are
            // then no longer for this call.
            if (m->dead || (set && m->set != set.get()))
                continue;
            if (refs[i].listener) {
                if (std::find(m->listeners.begin(), m->listeners.end(), refs[i].listener) != m->listeners.end())
                    AcceptLocked(*m, refs[i].listener);
                continue;
            }
            const ConnectionRef& c = refs[i].connection;
            // Another receiver may have removed the connection since the poll, and removing it
            // again must be avoided.
            if (std::find(m->connections.begin(), m->connections.end(), c) == m->connections.end())
                continue;
            // A hang-up with no data left. If data is still there, POLLIN is set too and the
            // remaining frames are read first.
            if (!(revents & POLLIN)) {
                RemoveConnectionLocked(space, *m, c);
                continue;
            }
            const mach_port_name_t arrival = m->name;
            int32_t senderPid = c->peerPid;
            // The read takes no lock: the descriptor stays open while we hold the connection, and a frame
            // goes whole to whichever receiver reads it first. Every path back into the scan relocks.
            lock.unlock();
            iovec iov{ts.frame.data(), ts.frame.size()};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ts.control.data();
            mh.msg_controllen = ts.control.size();
            // One call takes one whole frame. The flag marks received descriptors close-on-exec as
            // they arrive, leaving no gap in which a new program could inherit them.
            ssize_t got = ::recvmsg(c->fd->Get(), &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                lock.lock();
                continue;  // another receiver took it
            }
            std::vector<FdRef> fds;
            for (cmsghdr* cm = got > 0 ? CMSG_FIRSTHDR(&mh) : nullptr; cm; cm = CMSG_NXTHDR(&mh, cm)) {
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS &&
                    cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    // The writer of this frame, whoever holds the sending end now.
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(cm), sizeof cred);
                    // The process id learned when the connection was accepted is kept; the frame's
                    // own is used where none is known.
                    if (senderPid == 0)
                        senderPid = int32_t(cred.pid);
                    continue;
                }
                if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
                    continue;
                // Undoes the length calculation of the sender: on a 64-bit system a cmsg_len of 28
                // less 16 for the header leaves 12 bytes, or three descriptors.
                const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t k = 0; k < count; ++k) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(cm) + k * sizeof(int), sizeof fd);
                    // Adopted at once, so each way out of this round releases them.
                    fds.push_back(AdoptFd(fd));
                }
            }
            if (got <= 0) {
                lock.lock();
                RemoveConnectionLocked(space, *m, c);  // end of file: that sender has gone
                continue;
            }
            if (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
                fds.clear();  // not one of our frames: dropped with its descriptors
                lock.lock();
                continue;
            }
            // Such a connection carries a single frame, so it goes as soon as that frame is read,
            // even if delivery then fails.
            if (c->sendOnce) {
                lock.lock();
                RemoveConnectionLocked(space, *m, c);
                lock.unlock();
            }
            Outcome outcome;
            Frame keep;
            mach_msg_return_t mr = Deliver(space, arrival, ts.frame.data(), size_t(got), fds, msg, rcvSize, option,
                                           &keep, outcome, senderPid);
            // The scan goes on with the other ready descriptors, and the lock must be held again
            // for that.
            if (outcome == Outcome::Dropped) {
                lock.lock();
                continue;
            }
            if (outcome == Outcome::TooLarge && !keep.bytes.empty()) {
                lock.lock();
                // A socket cannot take a frame back, so an oversized one moves to the port's
                // queue, which the next call looks at first.
                if (!m->dead)
                    m->queue.push_front(std::move(keep));
            }
            return mr;
        }
    }
}

}  // namespace
}  // namespace mach_impl

using namespace mach_impl;

// Sends, receives or does both in that order with the same buffer, so a reply overwrites the
// request.
mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t send_size,
                           mach_msg_size_t rcv_size, mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t /*notify*/)
{
    if (!msg)
        return (option & MACH_SEND_MSG) ? MACH_SEND_INVALID_DATA : MACH_RCV_INVALID_DATA;
    if (option & MACH_SEND_MSG) {
        mach_msg_return_t mr = Send(msg, option, send_size, timeout);
        // A failed send skips the receive, as waiting for an answer to a message that never left
        // could last forever.
        if (mr != MACH_MSG_SUCCESS)
            return mr;
    }
    if (option & MACH_RCV_MSG)
        return Receive(msg, option, rcv_size, rcv_name, timeout);
    return MACH_MSG_SUCCESS;
}

// Releases the rights and memory that a received message brought in. Each field is cleared after
// its release, so a second call on the same message does not release it twice.
void mach_msg_destroy(mach_msg_header_t* msg)
{
    if (!msg)
        return;
    const mach_msg_type_name_t replyType = MACH_MSGH_BITS_REMOTE(msg->msgh_bits);
    // Null and dead names hold no reference to give back, and other dispositions do not stand for
    // a received right.
    if (MACH_PORT_VALID(msg->msgh_remote_port) &&
        (replyType == MACH_MSG_TYPE_PORT_SEND || replyType == MACH_MSG_TYPE_PORT_SEND_ONCE))
        (void)mach_port_deallocate(kTaskSelfName, msg->msgh_remote_port);
    msg->msgh_remote_port = MACH_PORT_NULL;
    if (!(msg->msgh_bits & MACH_MSGH_BITS_COMPLEX) || msg->msgh_size < sizeof(mach_msg_base_t))
        return;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(msg);
    mach_msg_size_t count;
    std::memcpy(&count, bytes + sizeof(mach_msg_header_t), sizeof count);
    size_t at = sizeof(mach_msg_base_t);
    // The position never passes the message size, so the subtraction cannot wrap; a count that is
    // too large ends at the last whole descriptor.
    for (mach_msg_size_t i = 0; i < count && msg->msgh_size - at >= sizeof(mach_msg_type_descriptor_t); ++i) {
        const mach_msg_descriptor_type_t type = bytes[at + 11];
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            mach_msg_port_descriptor_t pd;
            std::memcpy(&pd, bytes + at, sizeof pd);
            if (MACH_PORT_VALID(pd.name))
                (void)mach_port_deallocate(kTaskSelfName, pd.name);
            pd.name = MACH_PORT_NULL;
            std::memcpy(bytes + at, &pd, sizeof pd);
            at += sizeof pd;
        } else if (type == MACH_MSG_OOL_DESCRIPTOR || type == MACH_MSG_OOL_VOLATILE_DESCRIPTOR) {
            // A memory descriptor can be longer than the common part tested by the loop, so its
            // own size is checked before it is read.
            if (msg->msgh_size - at < sizeof(mach_msg_ool_descriptor_t))
                return;
            mach_msg_ool_descriptor_t od;
            std::memcpy(&od, bytes + at, sizeof od);
            if (od.address && od.size)
                (void)vm_deallocate(kTaskSelfName, vm_address_t(od.address), od.size);
            od.address = nullptr;
            od.size = 0;
            std::memcpy(bytes + at, &od, sizeof od);
            at += sizeof od;
        } else {
            // The size of an unknown kind is not known either, so the next descriptor cannot be
            // found and the walk ends.
            return;
        }
    }
}
