// Layouts that callers build by field and size, and the bytes of received messages.

#include "MachTestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

using namespace machtest;

namespace {

// Pins down the byte layout that callers rely on when they build or read messages by hand. The
// expected images are literal bytes and words compared with memcmp, so padding and field order
// count as much as the named values, and the literals hold for a little-endian machine. The first
// two tests look only at types and macros. The other two pass a real message and a real no-senders
// notification through a port of their own, and compare what lands in the receive buffer, trailer
// included.
TEST(MachLayoutTest, HeaderAndDescriptorLayouts)
{
    EXPECT_EQ(offsetof(mach_msg_header_t, msgh_bits), 0u);
    EXPECT_EQ(offsetof(mach_msg_header_t, msgh_size), 4u);
    EXPECT_EQ(offsetof(mach_msg_header_t, msgh_remote_port), 8u);
    EXPECT_EQ(offsetof(mach_msg_header_t, msgh_local_port), 12u);
    EXPECT_EQ(offsetof(mach_msg_header_t, msgh_voucher_port), 16u);
    EXPECT_EQ(offsetof(mach_msg_header_t, msgh_id), 20u);

    // A port message: header, count, one 12-byte descriptor; the out-of-line one is 16 bytes with a 64-bit
    // address first, and follows the count without padding.
    EXPECT_EQ(sizeof(PortMessage) - sizeof(uint64_t), 40u);
    // 24 bytes of header and 4 of descriptor count give 28. The descriptor's 64-bit address is
    // therefore not 8-byte aligned, which holds only while the struct stays packed.
    EXPECT_EQ(offsetof(OolMessage, data), 28u);
    EXPECT_EQ(sizeof(OolMessage), 44u);

    // The braces zero the pad fields too; memcmp reads them, so leftover stack bytes would fail
    // the comparison.
    mach_msg_port_descriptor_t pd{};
    pd.name = 0x11223344;
    pd.disposition = MACH_MSG_TYPE_MAKE_SEND;
    pd.type = MACH_MSG_PORT_DESCRIPTOR;
    const uint8_t portBytes[12] = {0x44, 0x33, 0x22, 0x11,  // name
                                   0, 0, 0, 0,              // pad
                                   0, 0,                    // pad
                                   20,                      // disposition: make-send
                                   0};                      // type: port
    EXPECT_EQ(std::memcmp(&pd, portBytes, sizeof portBytes), 0);

    mach_msg_ool_descriptor_t od{};
    // Eight different byte values, so that a shifted or swapped address shows up in the image.
    od.address = reinterpret_cast<void*>(uintptr_t(0x0102030405060708ull));
    od.deallocate = 0;
    od.copy = MACH_MSG_VIRTUAL_COPY;
    od.type = MACH_MSG_OOL_DESCRIPTOR;
    od.size = 0x00ABCDEF;
    const uint8_t oolBytes[16] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // address
                                  0,                                               // deallocate
                                  1,                                               // copy: virtual
                                  0,                                               // pad
                                  1,                                               // type: out of line
                                  0xEF, 0xCD, 0xAB, 0x00};                         // size
    EXPECT_EQ(std::memcmp(&od, oolBytes, sizeof oolBytes), 0);
}

TEST(MachLayoutTest, BitsMacros)
{
    // The remote disposition sits in the low byte and the local one in the next: 19 is 0x13 and 21
    // is 0x15, which gives 0x1513.
    EXPECT_EQ(MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE), 0x1513u);
    // The top bit marks a complex message; both macros have to mask it away and still return the
    // plain dispositions.
    EXPECT_EQ(MACH_MSGH_BITS_REMOTE(0x80001513u), 19u);
    EXPECT_EQ(MACH_MSGH_BITS_LOCAL(0x80001513u), 21u);
    EXPECT_EQ(MACH_NOTIFY_NO_SENDERS, 70);
}

TEST(MachLayoutTest, ReceivedInlineMessageKeepsItsBodyBytes)
{
    mach_port_t port = NewReceivePort();
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    struct {
        mach_msg_header_t header;
        uint8_t body[20];
    } m{};
    // The body runs from 0xC0 to 0xD3, with no byte equal to the 0xEE that fills the receive
    // buffer below.
    for (size_t i = 0; i < sizeof m.body; ++i)
        m.body[i] = uint8_t(0xC0 + i);
    // Copy-send uses the send right inserted above, so the port must hold one before the send.
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    m.header.msgh_remote_port = port;
    m.header.msgh_id = 0x4D78436C;
    ASSERT_EQ(mach_msg(&m.header, MACH_SEND_MSG, sizeof m, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), KERN_SUCCESS);

    // 44 bytes of message, 8 of trailer and 16 spare bytes that show any write past the end.
    uint8_t buffer[sizeof m + 8 + 16];
    std::memset(buffer, 0xEE, sizeof buffer);
    auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
    // The limit passed is the message and its trailer, 52 bytes, and not the whole buffer. There
    // is no timeout flag, so this relies on the message having been queued by the send above.
    ASSERT_EQ(mach_msg(h, MACH_RCV_MSG, 0, sizeof m + 8, port, 0, MACH_PORT_NULL), KERN_SUCCESS);
    // On arrival the port fields have changed places: the sender put the port in the remote field,
    // and the receiver finds it in the local one.
    const uint32_t expectedHeader[6] = {
        MACH_MSGH_BITS(0, MACH_MSG_TYPE_PORT_SEND),  // bits: no reply right, sent through a send right
        uint32_t(sizeof m),                          // size
        0,                                           // remote: no reply port
        port,                                        // local: the port it arrived on
        0,                                           // voucher
        0x4D78436C,                                  // id 'MxCl'
    };
    EXPECT_EQ(std::memcmp(buffer, expectedHeader, sizeof expectedHeader), 0);
    EXPECT_EQ(std::memcmp(buffer + sizeof m.header, m.body, sizeof m.body), 0);
    const uint8_t trailer[8] = {0, 0, 0, 0, 8, 0, 0, 0};  // format 0, 8 bytes
    EXPECT_EQ(std::memcmp(buffer + sizeof m, trailer, sizeof trailer), 0);
    EXPECT_EQ(buffer[sizeof m + 8], 0xEE);  // nothing written past the trailer
    mach_port_destroy(mach_task_self(), port);
}

TEST(MachLayoutTest, NoSendersNotificationBytes)
{
    mach_port_t port = NewReceivePort();
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    mach_port_t previous;
    // The port is its own notification target: a send-once right made from it carries the notice
    // back to the queue read below.
    ASSERT_EQ(mach_port_request_notification(mach_task_self(), port, MACH_NOTIFY_NO_SENDERS, 1, port,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    // Drops the port's only send right, which is what sets off the notification; the request must
    // already be in place.
    ASSERT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
    mach_no_senders_notification_t n;
    // Filled with 0xEE so that a field the receive leaves unwritten differs from the zeros
    // expected below.
    std::memset(&n, 0xEE, sizeof n);
    ASSERT_EQ(mach_msg(&n.not_header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof n, port, 1000, MACH_PORT_NULL),
              KERN_SUCCESS);
    // Eleven words are 44 bytes: the 36 of the message (24 of header, 8 of NDR record, 4 of count)
    // and the 8 of the trailer. The count is 1 because one send right was made from the port.
    const uint32_t words[11] = {
        MACH_MSGH_BITS(0, MACH_MSG_TYPE_PORT_SEND_ONCE),  // bits
        36,                                              // size: header, NDR record, count
        0,                                               // remote
        port,                                            // local: the port itself
        0,                                               // voucher
        70,                                              // id: no senders
        0x00000000, 0x00000001,                          // NDR: little-endian integers
        1,                                               // make-send count
        0, 8,                                            // trailer
    };
    EXPECT_EQ(std::memcmp(&n, words, sizeof words), 0);
    mach_port_destroy(mach_task_self(), port);
}

}  // namespace
