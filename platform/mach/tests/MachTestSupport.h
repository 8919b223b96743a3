#pragma once
// Helpers shared by the Mach tests and their child program.

#include <mach/mach.h>
#include <servers/bootstrap.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace machtest {

constexpr mach_msg_id_t FourCC(const char (&s)[5])
{
    return mach_msg_id_t(uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
                         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3])));
}

#pragma pack(push, 4)
struct InlineMessage {
    mach_msg_header_t header;
    uint32_t words[4];
};
struct PortMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t port;
    uint64_t value;
};
struct OolMessage {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_ool_descriptor_t data;
};
#pragma pack(pop)

// Large enough for any test message and its trailer.
struct ReceiveBuffer {
    mach_msg_header_t header;
    uint8_t rest[4096];
};

mach_port_t NewReceivePort();
// Sends an inline message: four words, optional reply right.
mach_msg_return_t SendInline(mach_port_t dest, mach_msg_type_name_t destDisposition, mach_msg_id_t id,
                             uint32_t word, mach_port_t reply = MACH_PORT_NULL,
                             mach_msg_type_name_t replyDisposition = 0);
mach_msg_return_t SendPort(mach_port_t dest, mach_msg_type_name_t destDisposition, mach_msg_id_t id, mach_port_t port,
                           mach_msg_type_name_t disposition, uint64_t value = 0, mach_port_t reply = MACH_PORT_NULL,
                           mach_msg_type_name_t replyDisposition = 0);
mach_msg_return_t SendOol(mach_port_t dest, mach_msg_type_name_t destDisposition, mach_msg_id_t id,
                          const void* data, mach_msg_size_t size, mach_port_t reply = MACH_PORT_NULL,
                          mach_msg_type_name_t replyDisposition = 0);
// Receives with a time-out in milliseconds.
mach_msg_return_t ReceiveOn(mach_port_t port, ReceiveBuffer& buffer, mach_msg_timeout_t ms);
// Disposition to answer through a received reply right.
mach_msg_type_name_t ReplyDisposition(const mach_msg_header_t& header);

std::string UniqueServiceName(const char* tag);
// Retries the look-up every 50 ms until it succeeds or the time is up; counts the failed attempts.
kern_return_t LookUpWithRetry(const std::string& name, mach_port_t* port, std::chrono::milliseconds limit,
                              int* failures = nullptr);

// Starts the child program with the arguments (fork and exec).
pid_t StartChild(const std::vector<std::string>& args);
// Waits for the child's exit; -1 when it has not ended in time (it is killed then).
int WaitChild(pid_t pid, std::chrono::milliseconds limit);

// Fills the pattern used by the memory tests.
uint8_t PatternByte(uint64_t i, uint32_t seed);

}  // namespace machtest
