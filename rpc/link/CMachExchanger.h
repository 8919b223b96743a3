#pragma once
// One Mach message exchange (send, receive, or both in one call) carrying an RPC element, a raw memory
// region or one port right; the port operations of the link; and the mapping of Mach failures to the
// link status codes.

#include "rpc/MxElement.h"

#include "foundation/LXTime.h"

#include <mach/mach.h>

#include <cstdint>

/// Link status codes.
enum : int32_t {
    kLinkTimedOut = -30393,
    kLinkSocketWaitFailed = -30394,
    kLinkDestinationInvalid = -30395,
    kLinkPeerGone = -30396,
    kLinkDescriptorLimit = -30397,
    kLinkInterrupted = -30399,
};

/// Message ids of the link.
constexpr uint32_t kMachIdConnect = FourCC("MxCt");
constexpr uint32_t kMachIdPort = FourCC("MxPt");
constexpr uint32_t kMachIdCall = FourCC("MxCl");
constexpr uint32_t kMachIdRegionPort = FourCC("MxMq");
constexpr uint32_t kMachIdNoSenders = 70;

/// Elements up to this whole size travel inline.
constexpr uint32_t kMachInlineElementMax = 512;
/// Receive buffer: the largest inline message and the trailer.
constexpr uint32_t kMachReceiveBufferSize = 552;

/// A raw memory region of an exchange.
struct CMachRegion {
    void* address = nullptr;
    uint32_t size = 0;
};
struct CMachSendRegion {
    const void* address = nullptr;
    int32_t size = 0;
};

/// An exchange over a receive port and a send port that it does not own.
class CMachExchanger {
public:
    enum ReceiveForm : int32_t { kElement = 0, kRegion = 1, kPort = 2, kOptionalPort = 3 };
    enum SendForm : int32_t { kSendElement = 0, kSendRegion = 1 };   // any other value: a port disposition

    CMachExchanger(mach_port_t receivePort, mach_port_t sendPort) : mReceivePort(receivePort), mSendPort(sendPort) {}
    virtual ~CMachExchanger() = default;

    /// One mach_msg call. The receive target is an MxElement (form 0), a CMachRegion (1) or a port name
    /// (2, 3); the send source an MxElement (form 0), a CMachSendRegion (1) or a port name (a disposition).
    /// Expected id 0 takes any id and is replaced by the received one. 0, -1 for a malformed, unexpected or
    /// impossible message, a link status, or an unmapped Mach code.
    /// A received message that is not what was asked for is dropped with everything it carries (its reply
    /// right, port rights, out-of-line memory). With senderProcess the receive asks for the audit trailer
    /// and gives the sending process where the connection tells it (0 otherwise).
    virtual int32_t Exchange(void* receiveTarget, int32_t receiveForm, uint32_t* expectedId, const void* sendSource,
                             int32_t sendForm, uint32_t sendId, LXTime deadline, mach_port_t* arrivalPort = nullptr,
                             int32_t* senderProcess = nullptr);

    int32_t ExchangeElement(MxElement* received, const MxElement* sent, uint32_t id, LXTime deadline);
    int32_t ExchangePort(mach_port_t* received, const mach_port_t* sent, int32_t disposition, uint32_t id,
                         LXTime deadline);
    int32_t SendElementReceivePort(mach_port_t* received, const MxElement& sent, LXTime deadline);
    int32_t SendPortReceiveElement(MxElement& received, const mach_port_t* sent, int32_t disposition, LXTime deadline);
    /// Receives any message with an optional port; all outs are preset to 0.
    int32_t ReceiveAny(mach_port_t* arrivalPort, uint32_t* id, mach_port_t* port, LXTime deadline,
                       int32_t* senderProcess = nullptr);
    /// The received region (when both outs are given) belongs to the caller (vm_deallocate).
    int32_t ExchangeRegion(void** receivedAddress, uint32_t* receivedSize, const void* address, int32_t size,
                           uint32_t id, LXTime deadline);

    mach_port_t GetReceivePort() const { return mReceivePort; }
    mach_port_t GetSendPort() const { return mSendPort; }

private:
    mach_port_t mReceivePort;
    mach_port_t mSendPort;
};

/// Mach failure to link status (time-outs -30393, invalid destination -30395, port died -30396,
/// interrupted -30399); any other value unchanged.
int32_t MachErrorToLinkStatus(int32_t machCode);

/// Right 1 (receive) or 3 (port set), kernel-chosen name; the Mach result.
int32_t MachPortAllocate(mach_port_t* name, mach_port_right_t right);
/// The same; a failure throws LException with the Mach code.
mach_port_t MachPortAllocateOrThrow(mach_port_right_t right);
/// No-senders notification (sync 1) delivered to the port itself.
int32_t MachPortRequestNoSenders(mach_port_t port);
int32_t MachPortAddToSet(mach_port_t set, mach_port_t port);
int32_t MachPortRemoveFromSet(mach_port_t port);
/// Releases one send reference.
int32_t MachPortDeallocate(mach_port_t port);
/// Releases a receive right (or port set): a thread waiting on it wakes with port-died.
int32_t MachPortDestroy(mach_port_t port);
/// -1 when the task port is null or dead; the bootstrap port is cached process-wide.
int32_t MachGetBootstrapPort(mach_port_t* taskPort, mach_port_t* bootstrapPort);
int32_t MachBootstrapLookUp(mach_port_t* port, const char* serviceName);
/// The look-up of a service that the expected process registered (0: any process of this user): 1100
/// when another process did. The registering process goes to registrant (may be null) when known.
int32_t MachBootstrapLookUpRegisteredBy(mach_port_t* port, const char* serviceName, int32_t expected,
                                        int32_t* registrant);
/// A new receive right with a send right under the same name, registered under the name.
int32_t MachBootstrapRegister(mach_port_t* port, const char* serviceName);

/// Looks the name up (null: the value of MX_MACH_BOOTSTRAP_NAME); the port, or 0 with the status in status.
mach_port_t MachBootstrapLookUpNamed(const char* serviceName, int32_t* status = nullptr);
/// Writes "MX_MACH_BOOTSTRAP_NAME=<name>" over the environment array's second entry when that is a
/// placeholder beginning with "LX" (at most 254 bytes and the NUL); the formatting's result, else 0.
int32_t MachBootstrapSetEnvironment(const char* serviceName, char** environment);
/// Registers the name into ports[0] and sets ports[1] to 0; failures throw LException with their code.
int32_t MachBootstrapRegisterOrThrow(mach_port_t (&ports)[2], const char* serviceName);
