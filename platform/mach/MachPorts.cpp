// Port names, rights, port sets and no-senders notifications.

#include "MachSpace.h"
#include "MachWire.h"

#include <mach/mach_init.h>
#include <mach/mach_port.h>
#include <mach/notify.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mach_impl {

// The descriptor closes when its last FdRef is dropped, so any holder, such as a connection, can
// keep it open past the others. A negative number means there is nothing to close.
FileDescriptor::~FileDescriptor()
{
    if (mFd >= 0)
        ::close(mFd);
}

// Ownership passes to the returned reference, so the caller must not close the number itself. A
// failed call's -1 can be passed straight in and gives a null FdRef.
FdRef AdoptFd(int fd)
{
    return fd < 0 ? nullptr : std::make_shared<FileDescriptor>(fd);
}

// The space is built once, on first use, and is never deleted, so code that still runs while the
// process exits can keep using it.
Space& TheSpace()
{
    static Space* space = [] {
        auto* s = new Space;
        uint64_t nonce = 0;
        // If the kernel gives no full 8 random bytes, the process id in the upper half, mixed with
        // the heap address, stands in, so that two processes are still unlikely to share a nonce.
        if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce)
            nonce = uint64_t(getpid()) << 32 ^ uint64_t(reinterpret_cast<uintptr_t>(s));
        s->idNonce = nonce | 1;  // never the null identity
        return s;
    }();
    return *space;
}

bool IsTask(mach_port_t task)
{
    return task == kTaskSelfName;
}

// Names are handed out in rising order rather than reusing the lowest free one, so a name just
// released is not given out again at once. Nothing is reserved here: the caller must insert the
// entry under the same lock, or the next call could find the name free as well.
mach_port_name_t NewNameLocked(Space& space)
{
    for (;;) {
        mach_port_name_t name = space.nextName++;
        // When the counter wraps to zero it restarts at the first dynamic name, which keeps the
        // lower names out of reach. After a wrap, or when a caller has picked its own name, the
        // candidate may be in use, hence the table check and the loop.
        if (space.nextName < kFirstDynamicName)
            space.nextName = kFirstDynamicName;
        if (MACH_PORT_VALID(name) && name >= kFirstDynamicName && space.names.find(name) == space.names.end())
            return name;
    }
}

// The nonce sets this process apart from others and the counter sets its ports apart from each
// other, so together they identify a port beyond this process.
PortId NewPortIdLocked(Space& space)
{
    return PortId{space.idNonce, ++space.idCounter};
}

// The result points into the table: use it only while the lock is held, and not after the name is
// erased.
Entry* FindLocked(Space& space, mach_port_name_t name)
{
    auto it = space.names.find(name);
    return it == space.names.end() ? nullptr : &it->second;
}

// SOCK_SEQPACKET keeps each frame whole and in order, and lets the receiver see when the sending
// end is closed everywhere. Only the receiving end is made non-blocking; the sending end stays
// blocking. On failure both outputs are left untouched.
bool MakeConnectionPair(FdRef& receiveEnd, FdRef& sendEnd)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::shutdown(fds[0], SHUT_WR);  // one-way: nothing travels back to a sender
    // The sending end may travel to other processes: each frame then says which one wrote it.
    const int on = 1;
    (void)::setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    receiveEnd = AdoptFd(fds[0]);
    sendEnd = AdoptFd(fds[1]);
    return true;
}

// Each waiter has its own event descriptor, and the count written stays there until it is read, so
// a wake that comes before the waiter starts to poll is not lost. The list itself is not changed.
void WakeAllLocked(std::vector<Waiter*>& waiters)
{
    for (Waiter* w : waiters) {
        const uint64_t one = 1;
        ssize_t r = ::write(w->eventFd, &one, sizeof one);
        (void)r;  // a full counter already wakes the waiter
    }
}

// A thread may wait on the port itself or on the set that holds it, so a change to the port has to
// reach both lists.
void WakePortLocked(ReceivePort& port)
{
    WakeAllLocked(port.waiters);
    if (port.set)
        WakeAllLocked(port.set->waiters);
}

// A counted connection holds off the no-senders notification for as long as it is listed; an
// uncounted one has no effect on it. The returned reference is what RemoveConnectionLocked later
// needs to find the connection.
ConnectionRef AddConnectionLocked(ReceivePort& port, FdRef fd, bool counted, bool sendOnce)
{
    auto c = std::make_shared<Connection>(Connection{std::move(fd), counted, sendOnce});
    port.connections.push_back(c);
    if (counted)
        ++port.countedConnections;
    WakePortLocked(port);  // waiters must poll the new connection too
    return c;
}

// Pass a reference held outside port.connections, because the connection is read again after the
// erase. One that is no longer listed is ignored, so removing it twice, or after the port was
// destroyed, cannot lower the count a second time.
void RemoveConnectionLocked(Space& space, ReceivePort& port, const ConnectionRef& connection)
{
    auto it = std::find(port.connections.begin(), port.connections.end(), connection);
    if (it == port.connections.end())
        return;
    port.connections.erase(it);
    if (connection->counted) {
        --port.countedConnections;
        // The count is lowered first, since this may have been the last sender and the check reads
        // the new total.
        CheckNoSendersLocked(space, port);
    }
}

namespace {

Frame NoSendersFrame(mach_port_mscount_t count)
{
    mach_no_senders_notification_t n{};
    n.not_header.msgh_bits = 0;
    // The trailer is left out of the message size, and so out of the bytes copied below. The frame
    // is the wire header followed directly by the message without its trailer.
    n.not_header.msgh_size = sizeof n - sizeof n.trailer;
    n.not_header.msgh_id = MACH_NOTIFY_NO_SENDERS;
    n.NDR.int_rep = 1;  // little-endian integers
    n.not_count = count;
    WireHeader h{kFrameMagic, n.not_header.msgh_size, 0, MACH_MSG_TYPE_PORT_SEND_ONCE, 0, 0};
    Frame f;
    f.bytes.resize(sizeof h + n.not_header.msgh_size);
    std::memcpy(f.bytes.data(), &h, sizeof h);
    std::memcpy(f.bytes.data() + sizeof h, &n, n.not_header.msgh_size);
    return f;
}

}  // namespace

// Call this after anything that may have removed the last sender. It fires only when the port is
// armed and alive, no sender of any sort is left, and the make-send count has reached the
// requested sync value.
void CheckNoSendersLocked(Space& space, ReceivePort& port)
{
    if (!port.noSendersArmed || port.dead)
        return;
    // Senders are counted in three places: counted connections, send references held in this
    // process, and listeners. One left in any of them is enough to hold the notification back.
    if (port.countedConnections + port.localSendRefs + port.listeners.size() != 0)
        return;
    // The request stays armed here. With a sync of 3 and a make-send count of 2, nothing is sent
    // until a third send right has been made and the senders are gone again.
    if (port.mscount < port.noSendersSync)
        return;
    // A request fires once. It is disarmed before the target is looked up, so it is used up even
    // when the target no longer exists.
    port.noSendersArmed = false;
    Entry* target = FindLocked(space, port.noSendersNotify);
    if (!target || target->kind != Kind::Receive)
        return;  // the notification port is gone: the notification is lost, as a dead send-once right's
    // The target is a receive right in this same space, so the frame goes straight into its queue
    // without passing through a socket.
    target->port->queue.push_back(NoSendersFrame(port.mscount));
    WakePortLocked(*target->port);
}

namespace {

// The caller must hold its own reference to the port, because erasing the member drops the one the
// set held. The set's waiters are woken as its membership has changed.
void RemoveFromSetLocked(ReceivePort& port)
{
    if (!port.set)
        return;
    PortSet& set = *port.set;
    auto it = std::find_if(set.members.begin(), set.members.end(), [&](const PortRef& p) { return p.get() == &port; });
    if (it != set.members.end())
        set.members.erase(it);
    port.set = nullptr;
    WakeAllLocked(set.waiters);
}

// Kills the port: senders' rights turn dead, queued messages and their rights are destroyed, waiters
// see MACH_RCV_PORT_DIED.
void DestroyReceiveLocked(ReceivePort& port)
{
    // The port is marked dead before any waiter is woken, so a woken thread that takes the lock
    // finds it already dead.
    port.dead = true;
    RemoveFromSetLocked(port);
    for (const ConnectionRef& c : port.connections)
        ::shutdown(c->fd->Get(), SHUT_RDWR);  // waiters may still hold the descriptor; senders learn now
    port.connections.clear();
    // The count is reset directly instead of through RemoveConnectionLocked, so tearing the port
    // down does not send a no-senders notification.
    port.countedConnections = 0;
    port.listeners.clear();
    port.queue.clear();
    port.selfSend.reset();
    port.noSendersArmed = false;
    WakeAllLocked(port.waiters);
}

// Member ports outlive the set. Their back pointers are plain pointers, so they must be cleared
// here or they would dangle once the set is freed.
void DestroySetLocked(PortSet& set)
{
    set.dead = true;
    for (const PortRef& p : set.members)
        p->set = nullptr;
    set.members.clear();
    WakeAllLocked(set.waiters);
}

// Destroys the receive right under the name; remaining send references become dead-name references.
void DestroyReceiveEntryLocked(Space& space, mach_port_name_t name, Entry& e)
{
    // This copy keeps the port alive while its entry is overwritten or erased below.
    PortRef port = e.port;
    uint32_t sendRefs = port->localSendRefs;
    port->localSendRefs = 0;
    DestroyReceiveLocked(*port);
    if (sendRefs > 0) {
        // The name stays in use until the caller has released each reference. With 3 send
        // references left, the name becomes a dead name with 3 user references; with none, it is
        // freed at once.
        e = Entry{};
        e.kind = Kind::DeadName;
        e.urefs = sendRefs;
    } else {
        space.names.erase(name);
    }
}

// The name must be free, since emplace does not replace an existing entry. An unknown right
// returns before the table is touched.
kern_return_t AllocateLocked(Space& space, mach_port_right_t right, mach_port_name_t name)
{
    Entry e;
    switch (right) {
    case MACH_PORT_RIGHT_RECEIVE:
        e.kind = Kind::Receive;
        // A receive entry does not use urefs: its send references are counted in the port's
        // localSendRefs, which is why the calls below treat this kind separately.
        e.urefs = 0;
        e.port = std::make_shared<ReceivePort>();
        e.port->name = name;
        e.port->id = NewPortIdLocked(space);
        break;
    case MACH_PORT_RIGHT_PORT_SET:
        e.kind = Kind::PortSet;
        e.urefs = 0;
        e.set = std::make_shared<PortSet>();
        e.set->name = name;
        break;
    case MACH_PORT_RIGHT_DEAD_NAME:
        e.kind = Kind::DeadName;
        e.urefs = 1;
        break;
    default:
        return KERN_INVALID_VALUE;
    }
    space.names.emplace(name, std::move(e));
    return KERN_SUCCESS;
}

}  // namespace

}  // namespace mach_impl

using namespace mach_impl;

namespace {

// The entry under a name, the space's lock held: KERN_INVALID_NAME when the name is unused.
kern_return_t LookUpLocked(Space& space, mach_port_name_t name, Entry*& e)
{
    e = FindLocked(space, name);
    return e ? KERN_SUCCESS : KERN_INVALID_NAME;
}

// As above, and KERN_INVALID_RIGHT when the name holds another kind of right than `want`.
kern_return_t LookUpLocked(Space& space, mach_port_name_t name, Kind want, Entry*& e)
{
    // KERN_SUCCESS is zero, so a non-zero result is an error to pass on. The same pattern is used
    // by the callers below.
    if (kern_return_t kr = LookUpLocked(space, name, e))
        return kr;
    return e->kind == want ? KERN_SUCCESS : KERN_INVALID_RIGHT;
}

}  // namespace

mach_port_t mach_task_self(void)
{
    return kTaskSelfName;
}

kern_return_t mach_port_allocate_full(ipc_space_t task, mach_port_right_t right, mach_port_t /*proto*/,
                                      mach_port_qos_t* qos, mach_port_name_t* name)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    if (!name)
        return KERN_INVALID_ARGUMENT;
    if (right != MACH_PORT_RIGHT_RECEIVE && right != MACH_PORT_RIGHT_PORT_SET && right != MACH_PORT_RIGHT_DEAD_NAME)
        return KERN_INVALID_VALUE;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    mach_port_name_t chosen;
    // With qos->name set, the caller picks the name, and it may lie outside the dynamic range. The
    // task and bootstrap names are refused by value, whether or not the table has an entry for
    // them.
    if (qos && qos->name) {
        chosen = *name;
        if (!MACH_PORT_VALID(chosen))
            return KERN_INVALID_VALUE;
        if (FindLocked(space, chosen) || chosen == kTaskSelfName || chosen == kBootstrapName)
            return KERN_NAME_EXISTS;
    } else {
        chosen = NewNameLocked(space);
    }
    kern_return_t kr = AllocateLocked(space, right, chosen);
    if (kr == KERN_SUCCESS)
        *name = chosen;
    return kr;
}

// The zeroed qos leaves its name flag off, so the value passed in through name is ignored and a
// fresh name is chosen.
kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t* name)
{
    mach_port_qos_t qos{};
    return mach_port_allocate_full(task, right, MACH_PORT_NULL, &qos, name);
}

// Here poly names the right to take from in this space, and name is where the result goes. The two
// may be equal, which only adjusts the counts.
kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t polyPoly)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    if (!MACH_PORT_VALID(name) || !MACH_PORT_VALID(poly))
        return KERN_INVALID_VALUE;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry* source = nullptr;
    if (kern_return_t kr = LookUpLocked(space, poly, source))
        return kr;
    switch (polyPoly) {
    case MACH_MSG_TYPE_MAKE_SEND:
        if (source->kind != Kind::Receive)
            return KERN_INVALID_RIGHT;
        if (name != poly)
            return KERN_INVALID_VALUE;  // a receive right and its send rights share one name
        // Only making a send right from the receive right raises mscount; copying one does not.
        // Two MAKE_SEND calls and one COPY_SEND leave 3 send references and an mscount of 2.
        ++source->port->localSendRefs;
        ++source->port->mscount;
        return KERN_SUCCESS;
    case MACH_MSG_TYPE_COPY_SEND:
    case MACH_MSG_TYPE_MOVE_SEND: {
        const bool move = polyPoly == MACH_MSG_TYPE_MOVE_SEND;
        if (source->kind == Kind::Receive) {
            if (source->port->localSendRefs == 0)
                return KERN_INVALID_CAPABILITY;
            if (name != poly)
                return KERN_INVALID_VALUE;
            // Moving a send right onto its own name gives up one reference and gains one, so the
            // count stays as it is.
            if (!move)
                ++source->port->localSendRefs;
            return KERN_SUCCESS;
        }
        if (source->kind != Kind::Send && source->kind != Kind::MemoryEntry)
            return KERN_INVALID_CAPABILITY;
        if (name == poly) {
            if (!move)
                ++source->urefs;
            return KERN_SUCCESS;
        }
        if (FindLocked(space, name))
            return KERN_NAME_EXISTS;
        // The copy is taken first because the erase below may free the source. Moving from a name
        // with 3 references leaves 2 there and 1 under the new name; moving the only reference
        // removes the old name.
        Entry copy = *source;
        copy.urefs = 1;
        if (move && --source->urefs == 0)
            space.names.erase(poly);
        space.names.emplace(name, std::move(copy));
        return KERN_SUCCESS;
    }
    default:
        return KERN_INVALID_VALUE;
    }
}

// A port belongs to at most one set, so joining another set first takes it out of the current one.
// A null target only takes it out.
kern_return_t mach_port_move_member(ipc_space_t task, mach_port_name_t member, mach_port_name_t after)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry* m = nullptr;
    if (kern_return_t kr = LookUpLocked(space, member, Kind::Receive, m))
        return kr;
    if (after == MACH_PORT_NULL) {
        if (!m->port->set)
            return KERN_NOT_IN_SET;
        RemoveFromSetLocked(*m->port);
        return KERN_SUCCESS;
    }
    Entry* s = nullptr;
    if (kern_return_t kr = LookUpLocked(space, after, Kind::PortSet, s))
        return kr;
    if (m->port->set == s->set.get())
        return KERN_SUCCESS;
    RemoveFromSetLocked(*m->port);
    s->set->members.push_back(m->port);
    m->port->set = s->set.get();
    // Threads already waiting on the set must take in the new member, which may have messages
    // queued from before it joined.
    WakeAllLocked(s->set->waiters);
    return KERN_SUCCESS;
}

// Releases one user reference. Null, dead, task and bootstrap names succeed with no effect, as no
// references are counted for them here.
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    if (!MACH_PORT_VALID(name) || name == kTaskSelfName || name == kBootstrapName)
        return KERN_SUCCESS;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry* e = FindLocked(space, name);
    if (!e)
        return name < kFirstOwnName ? KERN_SUCCESS : KERN_INVALID_NAME;  // thread ports are not counted
    switch (e->kind) {
    case Kind::Receive:
        // This call drops send references only. The receive right itself goes through
        // mach_port_mod_refs with -1 or through mach_port_destroy.
        if (e->port->localSendRefs == 0)
            return KERN_INVALID_RIGHT;
        if (--e->port->localSendRefs == 0)
            CheckNoSendersLocked(space, *e->port);
        return KERN_SUCCESS;
    case Kind::PortSet:
        return KERN_INVALID_RIGHT;
    case Kind::SendOnce:
        space.names.erase(name);
        return KERN_SUCCESS;
    case Kind::Send:
    case Kind::DeadName:
    case Kind::MemoryEntry:
        if (--e->urefs == 0)
            space.names.erase(name);
        return KERN_SUCCESS;
    }
    return KERN_INVALID_RIGHT;
}

// Removes everything under the name at once, however many references it has. Unlike
// mach_port_mod_refs with -1 on a receive right, it leaves no dead name behind, even if send
// references were held.
kern_return_t mach_port_destroy(ipc_space_t task, mach_port_name_t name)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    if (!MACH_PORT_VALID(name))
        return KERN_SUCCESS;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry* e = nullptr;
    if (kern_return_t kr = LookUpLocked(space, name, e))
        return kr;
    if (e->kind == Kind::Receive) {
        PortRef port = e->port;
        port->localSendRefs = 0;
        DestroyReceiveLocked(*port);
    } else if (e->kind == Kind::PortSet) {
        DestroySetLocked(*e->set);
    }
    space.names.erase(name);
    return KERN_SUCCESS;
}

// A receive right, port set or send-once right exists once per name, so only a delta of 0 or -1 is
// accepted for it. Send and dead-name references are counted and take larger steps either way.
kern_return_t mach_port_mod_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry* e = nullptr;
    if (kern_return_t kr = LookUpLocked(space, name, e))
        return kr;
    switch (right) {
    case MACH_PORT_RIGHT_RECEIVE:
        if (e->kind != Kind::Receive)
            return KERN_INVALID_RIGHT;
        if (delta == 0)
            return KERN_SUCCESS;
        if (delta != -1)
            return KERN_INVALID_VALUE;
        DestroyReceiveEntryLocked(space, name, *e);
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_PORT_SET:
        if (e->kind != Kind::PortSet)
            return KERN_INVALID_RIGHT;
        if (delta == 0)
            return KERN_SUCCESS;
        if (delta != -1)
            return KERN_INVALID_VALUE;
        DestroySetLocked(*e->set);
        space.names.erase(name);
        return KERN_SUCCESS;
    case MACH_PORT_RIGHT_SEND:
    case MACH_PORT_RIGHT_DEAD_NAME: {
        const Kind want = right == MACH_PORT_RIGHT_SEND ? Kind::Send : Kind::DeadName;
        if (right == MACH_PORT_RIGHT_SEND && e->kind == Kind::Receive) {
            ReceivePort& port = *e->port;
            // Removing more references than are held is refused before anything changes: with 2
            // held, a delta of -3 fails and leaves 2.
            if (delta < 0 && uint32_t(-delta) > port.localSendRefs)
                return KERN_INVALID_VALUE;
            // References can be added only to a send right that already exists. The first one has
            // to be made from the receive right, which also raises mscount.
            if (delta > 0 && port.localSendRefs == 0)
                return KERN_INVALID_RIGHT;
            port.localSendRefs += delta;
            if (port.localSendRefs == 0)
                CheckNoSendersLocked(space, port);
            return KERN_SUCCESS;
        }
        // A memory entry counts as a send right here, as it does in the other calls on send
        // rights.
        if (e->kind != want && !(want == Kind::Send && e->kind == Kind::MemoryEntry))
            return KERN_INVALID_RIGHT;
        if (delta < 0 && uint32_t(-delta) > e->urefs)
            return KERN_INVALID_VALUE;
        e->urefs += delta;
        if (e->urefs == 0)
            space.names.erase(name);
        return KERN_SUCCESS;
    }
    case MACH_PORT_RIGHT_SEND_ONCE:
        if (e->kind != Kind::SendOnce)
            return KERN_INVALID_RIGHT;
        if (delta == -1)
            space.names.erase(name);
        else if (delta != 0)
            return KERN_INVALID_VALUE;
        return KERN_SUCCESS;
    default:
        return KERN_INVALID_VALUE;
    }
}

// A name that holds a different kind of right is not an error: the call succeeds with a count of
// 0. The output is also zeroed before the lookup, so an unused name leaves 0 along with its error.
kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_urefs_t* refs)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    if (!refs)
        return KERN_INVALID_ARGUMENT;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    *refs = 0;
    Entry* e = nullptr;
    if (kern_return_t kr = LookUpLocked(space, name, e))
        return kr;
    switch (right) {
    case MACH_PORT_RIGHT_RECEIVE:
        *refs = e->kind == Kind::Receive ? 1 : 0;
        break;
    case MACH_PORT_RIGHT_PORT_SET:
        *refs = e->kind == Kind::PortSet ? 1 : 0;
        break;
    case MACH_PORT_RIGHT_SEND:
        // Send references on a receive right are kept in the port, not in the entry's urefs, so
        // they are read from there.
        if (e->kind == Kind::Receive)
            *refs = e->port->localSendRefs;
        else if (e->kind == Kind::Send || e->kind == Kind::MemoryEntry)
            *refs = e->urefs;
        break;
    case MACH_PORT_RIGHT_SEND_ONCE:
        *refs = e->kind == Kind::SendOnce ? 1 : 0;
        break;
    case MACH_PORT_RIGHT_DEAD_NAME:
        *refs = e->kind == Kind::DeadName ? e->urefs : 0;
        break;
    default:
        return KERN_INVALID_VALUE;
    }
    return KERN_SUCCESS;
}

kern_return_t mach_port_type(ipc_space_t task, mach_port_name_t name, mach_port_type_t* ptype)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    if (!ptype)
        return KERN_INVALID_ARGUMENT;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry* e = nullptr;
    if (kern_return_t kr = LookUpLocked(space, name, e))
        return kr;
    switch (e->kind) {
    // One name can hold the receive right and send rights together, so both type bits are reported
    // while any send reference is held.
    case Kind::Receive:
        *ptype = MACH_PORT_TYPE_RECEIVE | (e->port->localSendRefs ? MACH_PORT_TYPE_SEND : 0);
        break;
    case Kind::PortSet:
        *ptype = MACH_PORT_TYPE_PORT_SET;
        break;
    case Kind::Send:
    case Kind::MemoryEntry:
        *ptype = MACH_PORT_TYPE_SEND;
        break;
    case Kind::SendOnce:
        *ptype = MACH_PORT_TYPE_SEND_ONCE;
        break;
    case Kind::DeadName:
        *ptype = MACH_PORT_TYPE_DEAD_NAME;
        break;
    }
    return KERN_SUCCESS;
}

// Each port keeps a single request: a new one replaces the old, and a null notify port cancels it.
kern_return_t mach_port_request_notification(ipc_space_t task, mach_port_name_t name, integer_t variant,
                                             mach_port_mscount_t sync, mach_port_t notify,
                                             mach_msg_type_name_t notifyPoly, mach_port_t* previous)
{
    if (!IsTask(task))
        return KERN_INVALID_TASK;
    if (previous)
        *previous = MACH_PORT_NULL;
    if (variant != MACH_NOTIFY_NO_SENDERS)
        return KERN_INVALID_VALUE;
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry* e = nullptr;
    if (kern_return_t kr = LookUpLocked(space, name, Kind::Receive, e))
        return kr;
    ReceivePort& port = *e->port;
    if (notify == MACH_PORT_NULL) {
        port.noSendersArmed = false;
        return KERN_SUCCESS;
    }
    Entry* target = FindLocked(space, notify);
    if (notifyPoly != MACH_MSG_TYPE_MAKE_SEND_ONCE || !target || target->kind != Kind::Receive)
        return KERN_INVALID_CAPABILITY;
    port.noSendersArmed = true;
    // Only the name is kept, not a reference, so the request does not keep the notification port
    // alive. CheckNoSendersLocked looks the name up again when it fires.
    port.noSendersNotify = notify;
    port.noSendersSync = sync;
    // The condition may already hold. With a sync of 0 and no senders the message is queued before
    // this call returns; with a sync of 1 on a port that never made a send right, it waits until
    // one has been made and released.
    CheckNoSendersLocked(space, port);
    return KERN_SUCCESS;
}
