#pragma once
// The task's port name space and the objects behind its names. Internal to the Mach layer.
//
// A receive right owns the receiving ends of its incoming connections (AF_UNIX SOCK_SEQPACKET); a send
// right is the sending end of one connection, so counting open connections counts senders. Frames on
// a connection are this layer's own wire format (MachWire.h).

#include <mach/message.h>
#include <mach/port.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mach_impl {

// Fixed names lie above every thread port name (thread ports are kernel thread ids, below 2^22).
constexpr mach_port_name_t kTaskSelfName = 0x40000103;
constexpr mach_port_name_t kBootstrapName = 0x40000207;
constexpr mach_port_name_t kFirstDynamicName = 0x40001003;
constexpr mach_port_name_t kFirstOwnName = 0x40000000;

// Owns one file descriptor; closed when the last holder lets go, so no thread polls a reused number.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : mFd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};
using FdRef = std::shared_ptr<FileDescriptor>;
FdRef AdoptFd(int fd);

// Identity of a port across processes, so that rights to one port merge under one name.
struct PortId {
    uint64_t hi = 0;
    uint64_t lo = 0;
    bool IsNull() const { return hi == 0 && lo == 0; }
    bool operator==(const PortId&) const = default;
};

struct Connection {
    FdRef fd;
    bool counted;   // a send right: counts toward no-senders
    bool sendOnce;  // closes after one message
    int32_t peerPid = 0;  // the process that opened a bootstrap connection; 0 for connections made here
};
using ConnectionRef = std::shared_ptr<Connection>;

// One thread blocked in a receive; woken through its event descriptor.
struct Waiter {
    int eventFd = -1;
};

// A message waiting in a port's own queue (notifications, or one kept by MACH_RCV_LARGE).
struct Frame {
    std::vector<uint8_t> bytes;
    std::vector<FdRef> fds;
    int32_t senderPid = 0;
};

struct PortSet;

struct ReceivePort {
    mach_port_name_t name = 0;
    PortId id;
    bool dead = false;
    std::vector<ConnectionRef> connections;
    std::vector<FdRef> listeners;  // bootstrap registrations: each one is a permanent sender
    std::deque<Frame> queue;
    FdRef selfSend;  // this task's own way in (not a sender)
    uint32_t localSendRefs = 0;
    uint32_t mscount = 0;
    uint32_t countedConnections = 0;
    bool noSendersArmed = false;
    mach_port_name_t noSendersNotify = 0;
    uint32_t noSendersSync = 0;
    PortSet* set = nullptr;
    std::vector<Waiter*> waiters;
};
using PortRef = std::shared_ptr<ReceivePort>;

struct PortSet {
    mach_port_name_t name = 0;
    bool dead = false;
    std::vector<PortRef> members;
    std::vector<Waiter*> waiters;
};
using SetRef = std::shared_ptr<PortSet>;

struct MemoryObject {
    FdRef fd;
    uint64_t offset = 0;
    uint64_t size = 0;
    vm_prot_t prot = 0;
};

enum class Kind { Receive, PortSet, Send, SendOnce, DeadName, MemoryEntry };

struct Entry {
    Kind kind = Kind::DeadName;
    uint32_t urefs = 1;  // send, dead-name and memory-entry references
    PortRef port;        // Receive
    SetRef set;          // PortSet
    FdRef fd;            // Send, SendOnce: the sending end of the connection
    PortId id;           // Send: the port's identity, null when unknown
    MemoryObject memory; // MemoryEntry
};

struct Space {
    std::mutex mutex;
    std::unordered_map<mach_port_name_t, Entry> names;
    mach_port_name_t nextName = kFirstDynamicName;
    uint64_t idNonce = 0;
    uint64_t idCounter = 0;
};

// The process's name space; never destroyed, so threads still running at exit stay safe.
Space& TheSpace();

bool IsTask(mach_port_t task);
mach_port_name_t NewNameLocked(Space& space);
PortId NewPortIdLocked(Space& space);
Entry* FindLocked(Space& space, mach_port_name_t name);
// Creates a connected pair; the receiving end is non-blocking.
bool MakeConnectionPair(FdRef& receiveEnd, FdRef& sendEnd);
ConnectionRef AddConnectionLocked(ReceivePort& port, FdRef fd, bool counted, bool sendOnce);
void RemoveConnectionLocked(Space& space, ReceivePort& port, const ConnectionRef& connection);
void CheckNoSendersLocked(Space& space, ReceivePort& port);
void WakePortLocked(ReceivePort& port);
void WakeAllLocked(std::vector<Waiter*>& waiters);

// Below this size out-of-line data is copied: remapping costs more than the copy.
constexpr uint64_t kMinLendSize = 256 * 1024;
// Out-of-line data that begins an allocation of this layer, whose file nothing else holds, travels as
// that file itself instead of a copy: the sender's whole allocation becomes a private copy-on-write view
// of the file and the file is write-sealed. The allocation is then ordinary private memory (no memory
// entry can be made from it). Null when the range does not qualify.
FdRef LendAllocation(const void* address, uint64_t size);

}  // namespace mach_impl
