#pragma once
// Frames of the Mach layer's wire format written by hand, as a process that does not use the layer sends
// them straight to a service's socket: for the tests and fuzzers of what a receiving side accepts.

#include "platform/mach/MachWire.h"

#include <mach/message.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace machforge {

/// A connection to the service's abstract socket, opened without the layer; -1 when there is none.
int ConnectToService(const std::string& service);

/// One packet with the descriptors alongside it; true when the whole packet went (errno tells otherwise).
bool SendPacket(int connection, const void* bytes, size_t size, const std::vector<int>& fds, int flags = 0);

/// One forged message: the descriptors laid out as sent, the right records that describe them (the reply
/// right first) and the descriptors that travel. Each record names a port no other record names.
struct ForgedFrame {
    mach_msg_id_t id = 0;
    mach_msg_type_name_t portDisposition = MACH_MSG_TYPE_COPY_SEND;   // written in each port descriptor
    mach_msg_type_name_t localBits = 0;                               // the header's reply disposition
    uint32_t inlineBytes = 0;   // zero bytes after the header of a message without descriptors
    bool hasReply = false;      // the first record is the reply right
    std::vector<uint8_t> descriptors;
    std::vector<mach_impl::WireRight> records;
    std::vector<int> fds;

    void AddPort(uint8_t kind, int fd);
    void AddOutOfLine(uint8_t kind, int fd, uint64_t size);
    /// A record alone (a reply right, or one that no descriptor matches); fd -1 sends no descriptor.
    void AddRecord(uint8_t kind, int fd, uint64_t size);
    /// The frame header, the message and the records.
    std::vector<uint8_t> Bytes() const;
    bool Send(int connection, int flags = 0) const;
};

}   // namespace machforge
