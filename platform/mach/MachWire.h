#pragma once
// Frames between tasks: a frame header, the Mach message as the sender laid it out, then one right
// record per carried right (the reply right first, then each descriptor in order). Descriptors in the
// copied message are rewritten by the receiver from the records; file descriptors travel alongside.

#include <mach/message.h>

#include <cstddef>
#include <cstdint>

namespace mach_impl {

constexpr uint32_t kFrameMagic = 0x4B504D31;  // "KPM1"

struct WireHeader {
    uint32_t magic;
    uint32_t messageSize;
    uint16_t recordCount;
    uint8_t destType;   // right the message was sent through: MACH_MSG_TYPE_PORT_SEND or _SEND_ONCE
    uint8_t hasReply;   // the first record is the reply right
    uint32_t reserved;
};
static_assert(sizeof(WireHeader) == 16);

enum WireKind : uint8_t {
    kWireNull = 0,        // MACH_PORT_NULL
    kWireDead = 1,        // MACH_PORT_DEAD
    kWireSend = 2,        // a send right: the connection's sending end
    kWireSendOnce = 3,    // a send-once right
    kWireMemoryEntry = 4, // a memory entry: a sealed shareable memfd
    kWireOolMemory = 5,   // out-of-line data: a write-sealed memfd of exactly the size
    kWireOolEmpty = 6,    // out-of-line data of size 0
};

struct WireRight {
    uint8_t kind;
    uint8_t type;  // received right type for ports
    uint16_t reserved;
    int32_t fdIndex;  // -1 when no descriptor travels
    uint64_t idHi;
    uint64_t idLo;
    uint64_t offset;
    uint64_t size;
    int32_t prot;
    uint32_t reserved2;
};
static_assert(sizeof(WireRight) == 48);

// Rights that travel in one message are limited by what one SCM_RIGHTS message carries.
constexpr uint32_t kMaxRights = 250;
constexpr size_t kMaxFrame = sizeof(WireHeader) + MACH_MSG_SIZE_MAX_INLINE + kMaxRights * sizeof(WireRight);

}  // namespace mach_impl
