// Frames forged by a process that does not use this layer, sent straight to a registered service: what
// the receiving side accepts as a right, what it refuses, and that a refused frame leaves nothing behind.

#include "MachTestSupport.h"
#include "../MachWire.h"
#include "platform/mach/testing/MachForgedFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace machtest;
using namespace mach_impl;

namespace {

int CountDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Mappings of memory files, which is what out-of-line data arrives as (a sanitizer's own mappings come
// and go meanwhile).
int CountMappings()
{
    int n = 0;
    if (FILE* f = std::fopen("/proc/self/maps", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f))
            n += std::strstr(line, "/memfd:") != nullptr ? 1 : 0;
        std::fclose(f);
    }
    return n;
}

// Forged as a process without the layer writes it; id 'bad!' unless the case says otherwise.
struct Forged : machforge::ForgedFrame {
    Forged() { id = FourCC("bad!"); }
};

int Memfd(uint64_t size, bool sealed)
{
    const int fd = memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
    if (sealed) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
    }
    return fd;
}

class MachForgedFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mPort = NewReceivePort();
        mach_port_t bootstrap = MACH_PORT_NULL;
        ASSERT_EQ(task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &bootstrap), KERN_SUCCESS);
        const std::string name = UniqueServiceName("forged");
        ASSERT_EQ(mach_port_insert_right(mach_task_self(), mPort, mPort, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
        ASSERT_EQ(bootstrap_register(bootstrap, name.c_str(), mPort), KERN_SUCCESS);
        mConnection = machforge::ConnectToService(name);
        ASSERT_GE(mConnection, 0);
        ExpectSentinel();   // the layer has taken the connection in
    }
    void TearDown() override
    {
        if (mConnection >= 0)
            close(mConnection);
        mach_port_destroy(mach_task_self(), mPort);
    }

    // A plain message after the forged one: it must be the next to arrive.
    void ExpectSentinel()
    {
        Forged good;
        good.id = FourCC("good");
        ASSERT_TRUE(good.Send(mConnection));
        ReceiveBuffer b;
        ASSERT_EQ(ReceiveOn(mPort, b, 10000), KERN_SUCCESS);
        EXPECT_EQ(b.header.msgh_id, FourCC("good"));
        if (b.header.msgh_id != FourCC("good"))
            mach_msg_destroy(&b.header);
    }

    mach_port_t mPort = MACH_PORT_NULL;
    int mConnection = -1;
};

struct Refused {
    const char* what;
    std::function<void(Forged&, std::vector<int>& keep)> build;
};

int PipeEnd(std::vector<int>& keep)
{
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    keep.push_back(p[0]);
    return p[1];
}

int Socket(int type, bool closePeer, std::vector<int>& keep)
{
    int s[2];
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, s), 0);
    if (closePeer)
        close(s[0]);
    else
        keep.push_back(s[0]);
    return s[1];
}

TEST_F(MachForgedFrameTest, RightsThatAreNotConnectionsAreRefusedAndClosed)
{
    const Refused kCases[] = {
        {"/dev/null as a send right", [](Forged& f, std::vector<int>&) { f.AddPort(kWireSend, open("/dev/null", O_RDWR | O_CLOEXEC)); }},
        {"a pipe as a send right", [](Forged& f, std::vector<int>& k) { f.AddPort(kWireSend, PipeEnd(k)); }},
        {"a memfd as a send right", [](Forged& f, std::vector<int>&) { f.AddPort(kWireSend, Memfd(4096, true)); }},
        {"a socket whose other end is closed", [](Forged& f, std::vector<int>& k) { f.AddPort(kWireSend, Socket(SOCK_SEQPACKET, true, k)); }},
        {"a datagram socket", [](Forged& f, std::vector<int>& k) { f.AddPort(kWireSend, Socket(SOCK_DGRAM, false, k)); }},
        {"an unconnected socket", [](Forged& f, std::vector<int>&) { f.AddPort(kWireSend, socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)); }},
        {"a pipe as a send-once reply right", [](Forged& f, std::vector<int>& k) { f.hasReply = true; f.AddRecord(kWireSendOnce, PipeEnd(k), 0); }},
        {"a pipe as a memory entry", [](Forged& f, std::vector<int>& k) { f.AddPort(kWireMemoryEntry, PipeEnd(k)); }},
        {"an unsealed memfd as out-of-line data", [](Forged& f, std::vector<int>&) { f.AddOutOfLine(kWireOolMemory, Memfd(8192, false), 8192); }},
        {"out-of-line data longer than its memfd", [](Forged& f, std::vector<int>&) { f.AddOutOfLine(kWireOolMemory, Memfd(4096, true), 65536); }},
        {"a good right beside a bad one", [](Forged& f, std::vector<int>& k) {
             f.AddPort(kWireSend, Socket(SOCK_SEQPACKET, false, k));
             f.AddPort(kWireSend, PipeEnd(k));
         }},
        {"a null right that names a descriptor", [](Forged& f, std::vector<int>& k) { f.AddPort(kWireNull, PipeEnd(k)); }},
        {"a null right that names a descriptor past the end", [](Forged& f, std::vector<int>&) {
             f.AddPort(kWireNull, -1);
             f.records.back().fdIndex = 7;
         }},
        {"a descriptor no record names", [](Forged& f, std::vector<int>& k) {
             f.AddPort(kWireSend, Socket(SOCK_SEQPACKET, false, k));
             f.fds.push_back(PipeEnd(k));
         }},
    };
    const int descriptors = CountDescriptors(), mappings = CountMappings();
    for (const Refused& c : kCases) {
        SCOPED_TRACE(c.what);
        Forged forged;
        std::vector<int> keep;
        c.build(forged, keep);
        ASSERT_TRUE(forged.Send(mConnection));
        for (int fd : forged.fds)
            close(fd);
        ExpectSentinel();
        for (int fd : keep)
            close(fd);
        // Nothing the refused frame carried stayed open or mapped here.
        EXPECT_EQ(CountDescriptors(), descriptors);
        EXPECT_EQ(CountMappings(), mappings);
    }
}

TEST_F(MachForgedFrameTest, AConnectedSocketBecomesASendRight)
{
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s), 0);
    Forged forged;
    forged.AddPort(kWireSend, s[1]);
    ASSERT_TRUE(forged.Send(mConnection));
    close(s[1]);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(mPort, b, 10000), KERN_SUCCESS);
    ASSERT_EQ(b.header.msgh_id, FourCC("bad!"));
    const auto& m = *reinterpret_cast<const PortMessage*>(&b);
    ASSERT_TRUE(MACH_PORT_VALID(m.port.name));
    // What is sent through the right arrives at the socket's other end, as one of the layer's frames.
    ASSERT_EQ(SendInline(m.port.name, MACH_MSG_TYPE_COPY_SEND, FourCC("back"), 5), KERN_SUCCESS);
    uint8_t frame[512];
    ASSERT_GE(recv(s[0], frame, sizeof frame, MSG_DONTWAIT), ssize_t(sizeof(WireHeader)));
    WireHeader h;
    std::memcpy(&h, frame, sizeof h);
    EXPECT_EQ(h.magic, kFrameMagic);
    mach_msg_destroy(&b.header);
    mach_port_type_t type = 0;
    EXPECT_EQ(mach_port_type(mach_task_self(), m.port.name, &type), KERN_INVALID_NAME);   // destroyed: released
    close(s[0]);
}

// Everything a received message carries goes with mach_msg_destroy: the reply right, port rights and
// out-of-line memory.
TEST_F(MachForgedFrameTest, DestroyReleasesEveryRightAndMapping)
{
    const int descriptors = CountDescriptors(), mappings = CountMappings();
    std::vector<int> keep;
    Forged forged;
    forged.hasReply = true;
    forged.AddRecord(kWireSend, Socket(SOCK_SEQPACKET, false, keep), 0);
    forged.AddPort(kWireSend, Socket(SOCK_SEQPACKET, false, keep));
    forged.AddPort(kWireSend, Socket(SOCK_SEQPACKET, false, keep));
    forged.AddOutOfLine(kWireOolMemory, Memfd(1 << 20, true), 1 << 20);
    ASSERT_TRUE(forged.Send(mConnection));
    for (int fd : forged.fds)
        close(fd);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(mPort, b, 10000), KERN_SUCCESS);
    ASSERT_EQ(b.header.msgh_id, FourCC("bad!"));
    EXPECT_TRUE(MACH_PORT_VALID(b.header.msgh_remote_port));
    EXPECT_GT(CountDescriptors(), descriptors);
    mach_msg_destroy(&b.header);
    EXPECT_EQ(b.header.msgh_remote_port, MACH_PORT_NULL);
    for (int fd : keep)
        close(fd);
    EXPECT_EQ(CountDescriptors(), descriptors);
    // A large mapping is taken down by a helper thread, soon after its range was given back.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CountMappings() != mappings && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(CountMappings(), mappings);
}

// The audit trailer names the process that opened the connection a message came over.
TEST_F(MachForgedFrameTest, TheAuditTrailerNamesTheConnectingProcess)
{
    Forged plain;
    plain.id = FourCC("who?");
    ASSERT_TRUE(plain.Send(mConnection));
    ReceiveBuffer b{};
    ASSERT_EQ(mach_msg(&b.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT), 0,
                       sizeof b, mPort, 10000, MACH_PORT_NULL),
              KERN_SUCCESS);
    mach_msg_audit_trailer_t trailer;
    std::memcpy(&trailer, reinterpret_cast<const uint8_t*>(&b) + b.header.msgh_size, sizeof trailer);
    EXPECT_EQ(trailer.msgh_trailer_size, sizeof(mach_msg_audit_trailer_t));
    EXPECT_EQ(trailer.msgh_audit.val[5], unsigned(getpid()));
    EXPECT_EQ(trailer.msgh_audit.val[1], unsigned(geteuid()));
    // Too small a buffer for the message and the trailer asked for: the message is refused as too large.
    ASSERT_TRUE(plain.Send(mConnection));
    EXPECT_EQ(mach_msg(&b.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT), 0,
                       sizeof(mach_msg_header_t) + 40, mPort, 10000, MACH_PORT_NULL),
              MACH_RCV_TOO_LARGE);
}

// The writer lays a frame out as the layer reads it: frame header, message, then the records in order.
TEST(MachForgedFrameWriterTest, FramesAreLaidOutAsTheLayerReadsThem)
{
    Forged f;
    f.hasReply = true;
    f.localBits = MACH_MSG_TYPE_MAKE_SEND_ONCE;
    f.AddRecord(kWireSendOnce, -1, 0);
    f.AddPort(kWireSend, 7);
    f.AddOutOfLine(kWireOolMemory, 9, 8192);
    const std::vector<uint8_t> b = f.Bytes();
    const size_t message = sizeof(mach_msg_base_t) + sizeof(mach_msg_port_descriptor_t) + sizeof(mach_msg_ool_descriptor_t);
    ASSERT_EQ(b.size(), sizeof(WireHeader) + message + 3 * sizeof(WireRight));
    WireHeader h;
    std::memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.magic, kFrameMagic);
    EXPECT_EQ(h.messageSize, message);
    EXPECT_EQ(h.recordCount, 3);
    EXPECT_EQ(h.destType, MACH_MSG_TYPE_PORT_SEND);
    EXPECT_EQ(h.hasReply, 1);
    mach_msg_base_t base;
    std::memcpy(&base, b.data() + sizeof h, sizeof base);
    EXPECT_EQ(base.header.msgh_bits, MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE) |
                                         MACH_MSGH_BITS_COMPLEX);
    EXPECT_EQ(base.header.msgh_size, message);
    EXPECT_EQ(base.header.msgh_id, FourCC("bad!"));
    EXPECT_EQ(base.body.msgh_descriptor_count, 2u);   // the reply right has no descriptor
    mach_msg_port_descriptor_t port;
    std::memcpy(&port, b.data() + sizeof h + sizeof base, sizeof port);
    EXPECT_EQ(port.type, MACH_MSG_PORT_DESCRIPTOR);
    EXPECT_EQ(port.disposition, MACH_MSG_TYPE_COPY_SEND);
    mach_msg_ool_descriptor_t ool;
    std::memcpy(&ool, b.data() + sizeof h + sizeof base + sizeof port, sizeof ool);
    EXPECT_EQ(ool.type, MACH_MSG_OOL_DESCRIPTOR);
    EXPECT_EQ(ool.size, 8192u);
    WireRight r[3];
    std::memcpy(r, b.data() + sizeof h + message, sizeof r);
    EXPECT_EQ(r[0].kind, kWireSendOnce);
    EXPECT_EQ(r[0].fdIndex, -1);
    EXPECT_EQ(r[1].kind, kWireSend);
    EXPECT_EQ(r[1].fdIndex, 0);
    EXPECT_EQ(r[2].kind, kWireOolMemory);
    EXPECT_EQ(r[2].fdIndex, 1);
    EXPECT_EQ(r[2].size, 8192u);
    // Every record names a port of its own.
    EXPECT_FALSE(r[0].idLo == r[1].idLo || r[1].idLo == r[2].idLo || r[0].idLo == r[2].idLo);
    EXPECT_EQ(f.fds, (std::vector<int>{7, 9}));

    // Without descriptors: a simple message of the header and the inline bytes.
    Forged plain;
    plain.inlineBytes = 8;
    const std::vector<uint8_t> p = plain.Bytes();
    ASSERT_EQ(p.size(), sizeof(WireHeader) + sizeof(mach_msg_header_t) + 8);
    std::memcpy(&h, p.data(), sizeof h);
    EXPECT_EQ(h.messageSize, sizeof(mach_msg_header_t) + 8);
    EXPECT_EQ(h.recordCount, 0);
    EXPECT_EQ(h.hasReply, 0);
    mach_msg_header_t header;
    std::memcpy(&header, p.data() + sizeof h, sizeof header);
    EXPECT_EQ(header.msgh_bits, MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0));
    EXPECT_EQ(header.msgh_size, sizeof(mach_msg_header_t) + 8);
}

}   // namespace
