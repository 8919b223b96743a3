/*
 * Carries one element, port right or memory region each way between two tasks as Mach messages.
 * The helpers of CMachExchanger choose a form and a message id and go through Exchange, which
 * builds the outgoing message, makes one mach_msg call for send and receive together, then checks
 * the arrival and hands its contents to the caller. Around it stand the storage callbacks that let
 * large elements live in memory sent without a byte copy, and thin wrappers for port rights and
 * the bootstrap service. Shared state is the count of live region blocks and the cached bootstrap
 * port, both atomic.
 */
#include "rpc/link/CMachExchanger.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <servers/bootstrap.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {
#pragma pack(push, 4)
// The element starts at byte 28, right after the body. In a complex message the first descriptor
// sits at the same place, so Exchange reads either one through this array. Packing to 4 keeps a
// descriptor that holds a pointer from moving to an 8-byte boundary.
struct ElementMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    uint8_t element[kMachReceiveBufferSize - sizeof(mach_msg_header_t) - sizeof(mach_msg_body_t)];
};
struct PortMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t port;
};
struct RegionMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t region;
};
#pragma pack(pop)
constexpr uint32_t kBaseSize = sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t);
static_assert(kBaseSize == 28, "message base layout");
static_assert(sizeof(PortMessage) == 40, "port message layout");
static_assert(sizeof(ElementMessage) == kMachReceiveBufferSize, "receive buffer");
// The kernel appends its trailer behind the message, so the largest inline element must leave room
// for it in the receive buffer.
static_assert(kBaseSize + kMachInlineElementMax + MAX_TRAILER_SIZE <= kMachReceiveBufferSize, "inline limit");

// One buffer serves both directions: mach_msg writes the arriving message over the sent one, so
// nothing of the outgoing message may be read after a receive.
union Buffer {
    mach_msg_header_t header;
    ElementMessage element;
    PortMessage port;
    RegionMessage region;
};

mach_port_t TaskPort()
{
    static const mach_port_t task = mach_task_self();
    return task;
}

// MACH_PORT_NULL until MachGetBootstrapPort has fetched the port for the first time.
std::atomic<mach_port_t> sBootstrapPort{MACH_PORT_NULL};

// Release callback for regions that arrived in a message. They did not come from AllocateRegion,
// so sRegionBlocks must not be lowered here.
void ReleaseRegion(uint8_t* block, int32_t capacity)
{
    (void)vm_deallocate(TaskPort(), vm_address_t(block), vm_size_t(capacity));   // nothing to do if it fails
}

// Each allocated block holds a file descriptor while it lives, so only so many are made at once; the
// rest come from the C heap and are copied when sent.
constexpr int kMaxRegionBlocks = 64;
std::atomic<int> sRegionBlocks{0};

// Returns null when the limit is reached or the kernel refuses. Every block returned must go back
// through ReleaseAllocatedRegion, or its place in the count is lost.
uint8_t* AllocateRegion(uint32_t size, bool copied)
{
    // fetch_add returns the count before this block: 63 lets the 64th block through, 64 is
    // refused. The add is undone on refusal, so the counter may briefly stand above the limit.
    if (sRegionBlocks.fetch_add(1, std::memory_order_relaxed) >= kMaxRegionBlocks) {
        sRegionBlocks.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    vm_address_t address = 0;
    if (vm_allocate(TaskPort(), &address, size, VM_FLAGS_ANYWHERE) != KERN_SUCCESS) {
        sRegionBlocks.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
#ifdef MADV_POPULATE_WRITE
    // An element written in place is written whole at once: its pages are made in one call rather than
    // one fault each. Copied bytes go in through WriteRegion, which makes the pages as it fills them.
    if (!copied)
        (void)::madvise(reinterpret_cast<void*>(address), size, MADV_POPULATE_WRITE);   // a hint only
#endif
    return reinterpret_cast<uint8_t*>(address);
}

// Filling through vm_write reports a failure as false, where a plain copy into the block would
// fault.
bool WriteRegion(uint8_t* block, uint32_t offset, const void* source, uint32_t size)
{
    return vm_write(TaskPort(), vm_address_t(block + offset), vm_offset_t(source), size) == KERN_SUCCESS;
}

// The memory goes first and the count after it, so that a thread let in by the lower count does
// not find the old block still alive.
void ReleaseAllocatedRegion(uint8_t* block, int32_t capacity)
{
    ReleaseRegion(block, capacity);
    sRegionBlocks.fetch_sub(1, std::memory_order_relaxed);
}

constexpr MxLargeStorage kRegionStorage{1u << 20, &AllocateRegion, &ReleaseAllocatedRegion, &WriteRegion};
// The initialiser exists for its side effect: it installs the storage while this file's statics
// are set up, without a call from elsewhere.
const bool sRegionStorageInstalled = [] {
    MxSetLargeStorage(&kRegionStorage);
    return true;
}();

/// The descriptor type lives in the last byte of a descriptor's first 12 bytes whatever its kind.
uint32_t DescriptorType(const uint8_t* descriptor) { return descriptor[11]; }

// COPY_SEND leaves the caller's send right in place, so the same port can be used for the next
// message. No local port is named, so the message carries no reply right. The complex bit makes
// the kernel process the descriptors; without it they would travel as plain bytes.
void InitHeader(mach_msg_header_t& h, mach_port_t remote, uint32_t id, uint32_t size, bool complex)
{
    h.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0) | (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h.msgh_size = size;
    h.msgh_remote_port = remote;
    h.msgh_local_port = MACH_PORT_NULL;
    h.msgh_reserved = 0;
    h.msgh_id = mach_msg_id_t(id);
}
}   // namespace

// Codes without a link status of their own pass through unchanged, so callers can get either a
// kLink status or a raw Mach code.
int32_t MachErrorToLinkStatus(int32_t machCode)
{
    switch (uint32_t(machCode)) {
    case MACH_SEND_TIMED_OUT:
    case MACH_RCV_TIMED_OUT:
        return kLinkTimedOut;
    case MACH_SEND_INVALID_DEST:
        return kLinkDestinationInvalid;
    case MACH_RCV_PORT_DIED:
        return kLinkPeerGone;
    case MACH_SEND_INTERRUPTED:
    case MACH_RCV_INTERRUPTED:
        return kLinkInterrupted;
    default:
        return machCode;
    }
}

// A null sendSource makes this a pure receive, a null receiveTarget a pure send. sendForm is
// kSendElement, kSendRegion or, for any other value, the disposition of the port right that
// sendSource points to. The result is 0, a link status, a raw Mach code, or -1 for unusable input
// or an unexpected message.
int32_t CMachExchanger::Exchange(void* receiveTarget, int32_t receiveForm, uint32_t* expectedId, const void* sendSource,
                                 int32_t sendForm, uint32_t sendId, LXTime deadline, mach_port_t* arrivalPort,
                                 int32_t* senderProcess)
{
    if (senderProcess)
        *senderProcess = 0;
    mach_msg_option_t options = 0;
    mach_msg_timeout_t timeout = MACH_MSG_TIMEOUT_NONE;
    const bool timed = deadline != kLXDeadlineForever;
    if (timed) {
        // The remaining time is divided by 1,000,000 to get milliseconds: 2,500,000 left gives 2,
        // while 400,000 left or a deadline already past is raised to 1. An immediate deadline
        // therefore also waits up to 1 ms.
        int64_t ms = deadline == kLXDeadlineImmediate ? 1 : (int64_t(deadline) - int64_t(LXCurrentTime())) / 1000000;
        if (ms < 1)
            ms = 1;
        // Without the cap, a distant deadline would wrap in the 32-bit timeout and become a short
        // one.
        if (ms > int64_t(UINT32_MAX))
            ms = UINT32_MAX;
        timeout = mach_msg_timeout_t(ms);
    }
    Buffer buffer;
    uint32_t sendSize = 0;
    if (sendSource) {
        // Rejects both the null and the dead port name before anything is built.
        if (!MACH_PORT_VALID(mSendPort))
            return -1;
        options |= MACH_SEND_MSG | (timed ? MACH_SEND_TIMEOUT : 0);
        if (sendForm == kSendElement) {
            const MxElement& e = *static_cast<const MxElement*>(sendSource);
            if (e.IsEmpty())
                return -1;
            const uint32_t whole = e.WholeSize();
            if (whole <= kMachInlineElementMax) {
                // Rounded up to a multiple of 8: an element of 101 bytes needs 129 and is sent as
                // 136. The receiver thus can't take the element's length from the message size and
                // reads it from the element's header.
                sendSize = (kBaseSize + whole + 7) & ~7u;
                InitHeader(buffer.header, mSendPort, sendId, sendSize, false);
                buffer.element.body.msgh_descriptor_count = 0;
                std::memcpy(buffer.element.element, e.Bytes(), whole);
            } else {
                // Too large to go inline: the descriptor points at the element's own storage. With
                // deallocate 0 the sender keeps that storage, and the virtual copy gives the
                // receiver its own view of the bytes.
                sendSize = sizeof(RegionMessage);
                InitHeader(buffer.header, mSendPort, sendId, sendSize, true);
                buffer.region.body.msgh_descriptor_count = 1;
                buffer.region.region = {};
                buffer.region.region.address = const_cast<uint8_t*>(e.Bytes());
                buffer.region.region.size = whole;
                buffer.region.region.deallocate = 0;
                buffer.region.region.copy = MACH_MSG_VIRTUAL_COPY;
                buffer.region.region.type = MACH_MSG_OOL_DESCRIPTOR;
            }
        } else if (sendForm == kSendRegion) {
            const CMachSendRegion& r = *static_cast<const CMachSendRegion*>(sendSource);
            // The size is signed in the source, so zero and negative values must be stopped before
            // the cast to uint32_t below.
            if (!r.address || r.size <= 0)
                return -1;
            sendSize = sizeof(RegionMessage);
            InitHeader(buffer.header, mSendPort, sendId, sendSize, true);
            buffer.region.body.msgh_descriptor_count = 1;
            buffer.region.region = {};
            buffer.region.region.address = const_cast<void*>(r.address);
            buffer.region.region.size = uint32_t(r.size);
            buffer.region.region.copy = MACH_MSG_VIRTUAL_COPY;
            buffer.region.region.type = MACH_MSG_OOL_DESCRIPTOR;
        } else {
            // sendForm itself is the disposition here and decides whether the right is copied,
            // moved or made from the receive right.
            sendSize = sizeof(PortMessage);
            InitHeader(buffer.header, mSendPort, sendId, sendSize, true);
            buffer.port.body.msgh_descriptor_count = 1;
            buffer.port.port = {};
            buffer.port.port.name = *static_cast<const mach_port_t*>(sendSource);
            buffer.port.port.disposition = mach_msg_type_name_t(sendForm);
            buffer.port.port.type = MACH_MSG_PORT_DESCRIPTOR;
        }
    }
    // The audit trailer is requested only when the caller wants the sender's process; otherwise
    // the read after the receive would find no such trailer.
    if (receiveTarget)
        options |= MACH_RCV_MSG | (timed ? MACH_RCV_TIMEOUT : 0) |
                   (senderProcess ? MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT) : 0);
    mach_msg_return_t kr;
    {
        // The wait happens outside the LX scheduler: the main thread's group is lent for it.
        LXMainGroupLoan loan;
        kr = mach_msg(&buffer.header, options, sendSize, receiveTarget ? kMachReceiveBufferSize : 0,
                      receiveTarget ? mReceivePort : MACH_PORT_NULL, timeout, MACH_PORT_NULL);
    }
    // The kernel puts the port the message came in on into msgh_local_port; when mReceivePort is a
    // port set, this names the member. It is stored before the message is checked, so the caller
    // has it even when the status below is an error such as kLinkPeerGone.
    if (arrivalPort)
        *arrivalPort = receiveTarget && kr == MACH_MSG_SUCCESS ? buffer.header.msgh_local_port : MACH_PORT_NULL;
    if (kr != MACH_MSG_SUCCESS)
        return MachErrorToLinkStatus(int32_t(kr));
    if (!receiveTarget)
        return 0;

    mach_msg_header_t& h = buffer.header;
    if (senderProcess) {
        mach_msg_audit_trailer_t trailer;
        // The trailer begins where the message ends, at msgh_size bytes. Value 5 of the audit
        // token is the sender's process id.
        std::memcpy(&trailer, reinterpret_cast<const uint8_t*>(&buffer) + h.msgh_size, sizeof trailer);
        *senderProcess = int32_t(trailer.msgh_audit.val[5]);
    }
    // Whatever is not handed to the caller goes with the message.
    auto drop = [&](int32_t status) {
        // Releases the port rights and out-of-line memory the message brought, which would
        // otherwise stay with this task.
        mach_msg_destroy(&h);
        return status;
    };
    const uint32_t received = uint32_t(h.msgh_id);
    // Tested before the expected id, so that a receive waiting for any particular id still learns
    // that the peer has gone. *expectedId stays as it came.
    if (received == kMachIdNoSenders)
        return drop(kLinkPeerGone);
    // An expected id of 0 accepts any message and returns its id; ReceiveAny relies on this.
    if (expectedId) {
        if (*expectedId == 0)
            *expectedId = received;
        else if (*expectedId != received)
            return drop(-1);
    }
    const mach_msg_type_name_t replyType = MACH_MSGH_BITS_REMOTE(h.msgh_bits);
    if (MACH_PORT_VALID(h.msgh_remote_port) &&
        (replyType == MACH_MSG_TYPE_PORT_SEND || replyType == MACH_MSG_TYPE_PORT_SEND_ONCE)) {
        // A pure receive without a send port takes the peer's right as its own, so later sends go
        // to that peer. In every other case the right is given back, or one reference would pile
        // up per message. This happens before the contents are checked, so a send port can be
        // gained even when -1 is returned.
        if (!sendSource && mSendPort == MACH_PORT_NULL)
            mSendPort = h.msgh_remote_port;   // kept as the send port: it is released with it
        else
            (void)MachPortDeallocate(h.msgh_remote_port);
    }
    // The right has been kept or released above. Left in the header, it would be released again by
    // a later drop.
    h.msgh_remote_port = MACH_PORT_NULL;

    const bool complex = (h.msgh_bits & MACH_MSGH_BITS_COMPLEX) != 0;
    const uint32_t size = h.msgh_size;
    // A message shorter than 28 bytes has no descriptor count; that field would still hold
    // whatever was in the buffer before the receive.
    const uint32_t count = size >= kBaseSize ? buffer.element.body.msgh_descriptor_count : 0;
    const uint8_t* first = buffer.element.element;   // the first descriptor, or the inline element
    switch (receiveForm) {
    case kPort:
    case kOptionalPort: {
        mach_port_t& target = *static_cast<mach_port_t*>(receiveTarget);
        target = MACH_PORT_NULL;
        // A message without descriptors holds no port. That is an error for kPort, but success
        // with a null port for kOptionalPort.
        if (!complex)
            return receiveForm == kOptionalPort ? 0 : -1;
        // Exactly one descriptor is accepted, since further ones would bring rights or memory that
        // the caller never hears of.
        if (size < sizeof(PortMessage) || count != 1 || DescriptorType(first) != MACH_MSG_PORT_DESCRIPTOR)
            return drop(-1);
        // The right now belongs to the caller, who must release it.
        target = buffer.port.port.name;
        return 0;
    }
    case kRegion: {
        CMachRegion& target = *static_cast<CMachRegion*>(receiveTarget);
        // A plain message counts as success and leaves the target as it was, so the caller sees
        // its own address and size again.
        if (!complex)
            return 0;
        if (size < sizeof(RegionMessage) || count != 1 || DescriptorType(first) != MACH_MSG_OOL_DESCRIPTOR ||
            !buffer.region.region.address || buffer.region.region.size < 1)
            return drop(-1);
        // The mapped memory passes to the caller, who must deallocate it.
        target.address = buffer.region.region.address;
        target.size = buffer.region.region.size;
        return 0;
    }
    case kElement: {
        MxElement& target = *static_cast<MxElement*>(receiveTarget);
        if (!complex) {
            // The lower bound also guards the subtractions below: with less than a whole element
            // header, body - kMxHeaderSize would wrap to a huge number.
            if (size < kBaseSize + kMxHeaderSize || size > sizeof(ElementMessage) || count != 0)
                return -1;
            const uint32_t body = size - kBaseSize;
            const uint32_t length = MxLengthOf(first);
            // The length may be smaller than the space because of the padding to 8 bytes, but
            // never larger.
            if (length > body - kMxHeaderSize)
                return -1;
            target.Assign(MxTagOf(first), length, MxPayloadOf(first));
            return 0;
        }
        if (size < sizeof(RegionMessage) || count != 1 || DescriptorType(first) != MACH_MSG_OOL_DESCRIPTOR)
            return drop(-1);
        const mach_msg_ool_descriptor_t& d = buffer.region.region;
        if (!d.address)
            return drop(-1);
        uint8_t* bytes = static_cast<uint8_t*>(d.address);
        // The order matters: the size is known to cover the header before the length is read from
        // it and before the subtraction. The upper bound is there because the capacity is handed
        // on as int32_t.
        if (d.size < kMxHeaderSize || d.size > uint32_t(INT32_MAX) || MxLengthOf(bytes) > d.size - kMxHeaderSize)
            return drop(-1);
        // The region is this task's private copy: the element keeps it as its storage.
        target.AdoptExternal(bytes, int32_t(d.size), &ReleaseRegion);
        return 0;
    }
    default:
        return drop(-1);
    }
}

// Both directions use the same id. Either pointer may be null, which leaves out that direction.
int32_t CMachExchanger::ExchangeElement(MxElement* received, const MxElement* sent, uint32_t id, LXTime deadline)
{
    uint32_t expected = id;
    return Exchange(received, kElement, &expected, sent, kSendElement, id, deadline);
}

int32_t CMachExchanger::ExchangePort(mach_port_t* received, const mach_port_t* sent, int32_t disposition, uint32_t id,
                                     LXTime deadline)
{
    uint32_t expected = id;
    return Exchange(received, kPort, &expected, sent, disposition, id, deadline);
}

// The request goes out as a call and the answer must carry the region port id;
// SendPortReceiveElement is the mirror image, sending a port and waiting for a call.
int32_t CMachExchanger::SendElementReceivePort(mach_port_t* received, const MxElement& sent, LXTime deadline)
{
    uint32_t expected = kMachIdRegionPort;
    return Exchange(received, kPort, &expected, &sent, kSendElement, kMachIdCall, deadline);
}

int32_t CMachExchanger::SendPortReceiveElement(MxElement& received, const mach_port_t* sent, int32_t disposition,
                                               LXTime deadline)
{
    uint32_t expected = kMachIdCall;
    return Exchange(&received, kElement, &expected, sent, disposition, kMachIdRegionPort, deadline);
}

// The outputs are reset first, and the id of 0 is what makes Exchange accept any message. On
// kLinkPeerGone the id stays 0 while arrivalPort names the port that lost its senders.
int32_t CMachExchanger::ReceiveAny(mach_port_t* arrivalPort, uint32_t* id, mach_port_t* port, LXTime deadline,
                                   int32_t* senderProcess)
{
    *arrivalPort = MACH_PORT_NULL;
    *id = 0;
    *port = MACH_PORT_NULL;
    return Exchange(port, kOptionalPort, id, nullptr, 0, 0, deadline, arrivalPort, senderProcess);
}

int32_t CMachExchanger::ExchangeRegion(void** receivedAddress, uint32_t* receivedSize, const void* address,
                                       int32_t size, uint32_t id, LXTime deadline)
{
    CMachRegion region;
    const bool receive = receivedAddress && receivedSize;
    // Seeded with the caller's values because Exchange writes the region only when one arrives;
    // after a failure or a plain message the copy back changes nothing.
    if (receive) {
        region.address = *receivedAddress;
        region.size = *receivedSize;
    }
    const CMachSendRegion source{address, size};
    // A null address or a size below 1 means there is nothing to send, not an error: the exchange
    // then only receives.
    const bool send = address && size > 0;
    uint32_t expected = id;
    const int32_t status = Exchange(receive ? &region : nullptr, kRegion, &expected, send ? &source : nullptr,
                                    kSendRegion, id, deadline);
    if (receive) {
        *receivedAddress = region.address;
        *receivedSize = region.size;
    }
    return status;
}

// ---- Port operations ----

int32_t MachPortAllocate(mach_port_t* name, mach_port_right_t right)
{
    // A zeroed qos asks for no particular name, so the kernel picks one and returns it in name.
    mach_port_qos_t qos{};
    return mach_port_allocate_full(TaskPort(), right, MACH_PORT_NULL, &qos, name);
}

mach_port_t MachPortAllocateOrThrow(mach_port_right_t right)
{
    mach_port_t name = MACH_PORT_NULL;
    const int32_t kr = MachPortAllocate(&name, right);
    if (kr != 0)
        ThrowLException(kr);
    return name;
}

// The notice is sent to the port itself, through a send-once right made from its receive right, so
// this task must hold that receive right. Exchange reports the notice as kLinkPeerGone. The sync
// value 1 lets it fire at once if a send right was made before and all are already gone, but not
// on a port that never had one.
int32_t MachPortRequestNoSenders(mach_port_t port)
{
    mach_port_t previous = MACH_PORT_NULL;
    const int32_t kr = mach_port_request_notification(TaskPort(), port, MACH_NOTIFY_NO_SENDERS, 1, port,
                                                      MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
    if (kr == 0 && MACH_PORT_VALID(previous))
        (void)mach_port_deallocate(TaskPort(), previous);   // the previous request is not kept
    return kr;
}

int32_t MachPortAddToSet(mach_port_t set, mach_port_t port) { return mach_port_move_member(TaskPort(), port, set); }
// Moving a port to the null set takes it out of the set it is in.
int32_t MachPortRemoveFromSet(mach_port_t port) { return mach_port_move_member(TaskPort(), port, MACH_PORT_NULL); }
// Gives up one user reference of the name, whereas MachPortDestroy removes the name with all its
// rights, whatever their count.
int32_t MachPortDeallocate(mach_port_t port) { return mach_port_deallocate(TaskPort(), port); }
int32_t MachPortDestroy(mach_port_t port) { return mach_port_destroy(TaskPort(), port); }

int32_t MachGetBootstrapPort(mach_port_t* taskPort, mach_port_t* bootstrapPort)
{
    *taskPort = TaskPort();
    if (!MACH_PORT_VALID(*taskPort))
        return -1;
    // The acquire load pairs with the release store below; after the first success the kernel is
    // no longer asked.
    mach_port_t port = sBootstrapPort.load(std::memory_order_acquire);
    if (!MACH_PORT_VALID(port)) {
        const int32_t kr = task_get_special_port(*taskPort, TASK_BOOTSTRAP_PORT, &port);
        if (kr != 0)
            return kr;
        sBootstrapPort.store(port, std::memory_order_release);
    }
    *bootstrapPort = port;
    return 0;
}

int32_t MachBootstrapLookUp(mach_port_t* port, const char* serviceName)
{
    mach_port_t task, bootstrap;
    const int32_t status = MachGetBootstrapPort(&task, &bootstrap);
    if (status != 0)
        return status;
    return bootstrap_look_up(bootstrap, serviceName, port);
}

int32_t MachBootstrapLookUpRegisteredBy(mach_port_t* port, const char* serviceName, int32_t expected,
                                        int32_t* registrant)
{
    if (registrant)
        *registrant = 0;
    mach_port_t task, bootstrap;
    const int32_t status = MachGetBootstrapPort(&task, &bootstrap);
    if (status != 0)
        return status;
    pid_t found = 0;
    const int32_t result = bootstrap_look_up_registered_by(bootstrap, serviceName, pid_t(expected), port, &found);
    // Passed on even when the lookup fails, so the caller can see which process was found; it is 0
    // if none was reported.
    if (registrant)
        *registrant = int32_t(found);
    return result;
}

// On success the caller holds the receive right and a send right under the same name. If a step
// after the allocation fails, the port is destroyed and *port becomes null.
int32_t MachBootstrapRegister(mach_port_t* port, const char* serviceName)
{
    mach_port_t task, bootstrap;
    int32_t status = MachGetBootstrapPort(&task, &bootstrap);
    if (status != 0)
        return status;
    status = MachPortAllocate(port, MACH_PORT_RIGHT_RECEIVE);
    if (status != 0)
        return status;
    // A new port has a receive right alone; registering it needs a send right, which is made here
    // under the same name.
    status = mach_port_insert_right(task, *port, *port, MACH_MSG_TYPE_MAKE_SEND);
    if (status == 0)
        status = bootstrap_register(bootstrap, serviceName, *port);
    if (status != 0) {
        (void)mach_port_destroy(task, *port);
        *port = MACH_PORT_NULL;
    }
    return status;
}

mach_port_t MachBootstrapLookUpNamed(const char* serviceName, int32_t* status)
{
    // The fallback is the variable MachBootstrapSetEnvironment writes. With neither a name nor the
    // variable, the status is BOOTSTRAP_UNKNOWN_SERVICE.
    if (!serviceName)
        serviceName = std::getenv("MX_MACH_BOOTSTRAP_NAME");
    mach_port_t port = MACH_PORT_NULL;
    const int32_t result = serviceName ? MachBootstrapLookUp(&port, serviceName) : int32_t(BOOTSTRAP_UNKNOWN_SERVICE);
    if (status)
        *status = result;
    return result == 0 ? port : MACH_PORT_NULL;
}

// Overwrites the second environment entry in place, and only if it starts with "LX". Returns 0 if
// nothing was written, otherwise the length of the full text: the service "abc" gives 23 + 3 = 26.
// A name longer than 231 characters is cut, which shows as a result of 255 or more.
int32_t MachBootstrapSetEnvironment(const char* serviceName, char** environment)
{
    // environment[0] is tested before environment[1], because in an empty list the entry after the
    // terminating null must not be read.
    if (!serviceName || !environment || !environment[0] || !environment[1] || std::strncmp(environment[1], "LX", 2) != 0)
        return 0;
    // The placeholder is the parent's reserved slot of 255 bytes.
    return std::snprintf(environment[1], 255, "MX_MACH_BOOTSTRAP_NAME=%s", serviceName);
}

// Fills the first port and sets the second to null. A failure leaves by exception, so the returned
// value is always 0.
int32_t MachBootstrapRegisterOrThrow(mach_port_t (&ports)[2], const char* serviceName)
{
    ports[1] = MACH_PORT_NULL;
    const int32_t status = MachBootstrapRegister(&ports[0], serviceName);
    if (status != 0)
        ThrowLException(status);
    return 0;
}
