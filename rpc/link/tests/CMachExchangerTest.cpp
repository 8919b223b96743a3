#include "rpc/link/CMachExchanger.h"

#include "foundation/LException.h"
#include "foundation/LXSemaphore.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"

#include <servers/bootstrap.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {
struct Ports {
    mach_port_t receive = MachPortAllocateOrThrow(MACH_PORT_RIGHT_RECEIVE);
    Ports() { EXPECT_EQ(mach_port_insert_right(mach_task_self(), receive, receive, MACH_MSG_TYPE_MAKE_SEND), 0); }
    ~Ports() { (void)MachPortDestroy(receive); }
};

class FunctionRunner : public LXThreadRunner {
public:
    FunctionRunner(std::function<void()> body, LXSemaphore& deleted) : mBody(std::move(body)), mDeleted(deleted) {}
    ~FunctionRunner() override { mDeleted.Signal(); }
    void Run() override { mBody(); }

private:
    std::function<void()> mBody;
    LXSemaphore& mDeleted;
};

MxElement Filled(uint32_t tag, uint32_t length)
{
    MxElement e(tag, length);
    for (uint32_t i = 0; i < length; ++i)
        e.Payload()[i] = uint8_t(i * 7 + 3);
    return e;
}
}   // namespace

TEST(CMachExchangerTest, StatusMapping)
{
    const struct {
        uint32_t mach;
        int32_t status;
    } kCases[] = {{0x10000004, -30393}, {0x10004003, -30393}, {0x10000003, -30395}, {0x10004009, -30396},
                  {0x10000007, -30399}, {0x10004005, -30399}, {0x1000000e, 0x1000000e}, {5, 5}};
    for (const auto& c : kCases)
        EXPECT_EQ(MachErrorToLinkStatus(int32_t(c.mach)), c.status) << std::hex << c.mach;
}

// Elements cross whole, inline up to 512 bytes in all and out of line beyond (the largest from storage
// whose pages the send lends).
TEST(CMachExchangerTest, ElementsRoundTripInlineAndOutOfLine)
{
    Ports p;
    CMachExchanger x(p.receive, p.receive);
    for (uint32_t length : {0u, 1u, 16u, 503u, 504u, 505u, 70000u, 3u << 20}) {
        SCOPED_TRACE(length);
        const MxElement sent = Filled(FourCC("Qcal"), length);
        ASSERT_EQ(x.ExchangeElement(nullptr, &sent, kMachIdCall, kLXDeadlineForever), 0);
        MxElement got;
        ASSERT_EQ(x.ExchangeElement(&got, nullptr, kMachIdCall, LXCurrentTime() + 1000000000), 0);
        ASSERT_EQ(got.WholeSize(), sent.WholeSize());
        EXPECT_EQ(std::memcmp(got.Bytes(), sent.Bytes(), sent.WholeSize()), 0);
    }
}

// Large elements built by copying (a by-value argument appended to a request) cross as they were when
// sent; the sender's later writes stay its own.
TEST(CMachExchangerTest, CopiedLargeElementsCrossAsSent)
{
    Ports p;
    CMachExchanger x(p.receive, p.receive);
    const MxElement argument = Filled(FourCC("BDat"), (3u << 20) + 5);
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form == 0 ? "copy of an element" : "container with the element appended");
        MxElement sent;
        if (form == 0) {
            sent = MxElement::CopyOf(argument.Bytes());
        } else {
            sent.Reset(FourCC("Qcal"));
            MxAppendType9(sent, 0x0102030405060708ull);
            sent.Append(argument);
        }
        const std::vector<uint8_t> before(sent.Bytes(), sent.Bytes() + sent.WholeSize());
        ASSERT_EQ(x.ExchangeElement(nullptr, &sent, kMachIdCall, kLXDeadlineForever), 0);
        sent.Payload()[sent.Length() - 1] ^= 0xFF;   // after the send
        sent.Payload()[100] ^= 0xFF;
        MxElement got;
        ASSERT_EQ(x.ExchangeElement(&got, nullptr, kMachIdCall, LXCurrentTime() + 1000000000), 0);
        ASSERT_EQ(got.WholeSize(), before.size());
        EXPECT_EQ(std::memcmp(got.Bytes(), before.data(), before.size()), 0);
        EXPECT_EQ(sent.Payload()[100], uint8_t(before[108] ^ 0xFF));
        got.Payload()[7] ^= 0xFF;   // the receiver's own copy is writable too
        EXPECT_EQ(sent.Payload()[7], before[15]);
    }
    EXPECT_EQ(std::memcmp(argument.Bytes() + 8, Filled(FourCC("BDat"), (3u << 20) + 5).Payload(), (3u << 20) + 5), 0);
}

size_t OpenDescriptors()
{
    size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        count += fcntl(fd, F_GETFD) != -1;
    return count;
}

// Storage of large elements holds a descriptor each, so only a bounded number is made that way; the
// rest come from the heap and still cross intact.
TEST(CMachExchangerTest, LargeElementStorageHoldsBoundedDescriptors)
{
    Ports p;
    CMachExchanger x(p.receive, p.receive);
    const MxElement small = Filled(1, 4);   // the port's own connection and the wake descriptor are made first
    MxElement echo;
    ASSERT_EQ(x.ExchangeElement(&echo, &small, kMachIdCall, LXCurrentTime() + 1000000000), 0);
    const size_t before = OpenDescriptors();
    std::vector<MxElement> held;
    for (int i = 0; i < 100; ++i)
        held.push_back(Filled(FourCC("Qcal"), (1u << 20) + uint32_t(i)));
    const size_t grown = OpenDescriptors() - before;
    EXPECT_GE(grown, 1u);
    EXPECT_LE(grown, 64u);
    for (int i : {0, 99}) {
        ASSERT_EQ(x.ExchangeElement(nullptr, &held[size_t(i)], kMachIdCall, kLXDeadlineForever), 0);
        MxElement got;
        ASSERT_EQ(x.ExchangeElement(&got, nullptr, kMachIdCall, LXCurrentTime() + 1000000000), 0);
        ASSERT_EQ(got.WholeSize(), held[size_t(i)].WholeSize());
        EXPECT_EQ(std::memcmp(got.Bytes(), held[size_t(i)].Bytes(), got.WholeSize()), 0);
    }
    held.clear();
    EXPECT_EQ(OpenDescriptors(), before);
}

// The wire size: 512 bytes in all go inline in a 544-byte message, 513 out of line in a small one.
TEST(CMachExchangerTest, InlineLimitOnTheWire)
{
    Ports p;
    CMachExchanger x(p.receive, p.receive);
    for (const auto& c : {std::pair<uint32_t, uint32_t>{504, 544}, {505, 44}, {0, 40}}) {
        const MxElement sent = Filled(1, c.first);
        ASSERT_EQ(x.ExchangeElement(nullptr, &sent, kMachIdCall, kLXDeadlineForever), 0);
        uint8_t buffer[600] = {};
        auto* h = reinterpret_cast<mach_msg_header_t*>(buffer);
        ASSERT_EQ(mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, p.receive, 1000, 0), 0);
        EXPECT_EQ(h->msgh_size, c.second) << c.first;
        EXPECT_EQ(uint32_t(h->msgh_id), kMachIdCall);
        if (c.second == 44) {
            // The sender's copy arrives mapped; release it as the exchanger would.
            auto* d = reinterpret_cast<mach_msg_ool_descriptor_t*>(buffer + 28);
            EXPECT_EQ(d->size, c.first + 8);
            (void)vm_deallocate(mach_task_self(), vm_address_t(d->address), d->size);
        } else {
            EXPECT_EQ(MxLengthOf(buffer + 28), c.first);
        }
    }
}

TEST(CMachExchangerTest, MalformedAndUnexpectedMessages)
{
    Ports p;
    CMachExchanger x(p.receive, p.receive);
    // Another id than expected: -1.
    const MxElement e = Filled(2, 4);
    ASSERT_EQ(x.ExchangeElement(nullptr, &e, kMachIdPort, kLXDeadlineForever), 0);
    MxElement got;
    EXPECT_EQ(x.ExchangeElement(&got, nullptr, kMachIdCall, LXCurrentTime() + 1000000000), -1);
    // An inline element longer than its body: -1, target unchanged.
    uint8_t raw[48] = {};
    auto* h = reinterpret_cast<mach_msg_header_t*>(raw);
    h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    h->msgh_size = 40;
    h->msgh_remote_port = p.receive;
    h->msgh_id = mach_msg_id_t(kMachIdCall);
    MxStore32(raw + 28, 7);
    MxStore32(raw + 32, 100);
    ASSERT_EQ(mach_msg(h, MACH_SEND_MSG, 40, 0, 0, 0, 0), 0);
    MxElement keep = Filled(9, 3);
    EXPECT_EQ(x.ExchangeElement(&keep, nullptr, kMachIdCall, LXCurrentTime() + 1000000000), -1);
    EXPECT_EQ(keep.Tag(), 9u);
    // Port forms: a message without descriptor is -1 for form 2 and port 0 for form 3.
    ASSERT_EQ(x.ExchangeElement(nullptr, &e, kMachIdPort, kLXDeadlineForever), 0);
    mach_port_t port = 77;
    EXPECT_EQ(x.ExchangePort(&port, nullptr, 0, kMachIdPort, LXCurrentTime() + 1000000000), -1);
    EXPECT_EQ(port, 0u);
    ASSERT_EQ(x.ExchangeElement(nullptr, &e, kMachIdPort, kLXDeadlineForever), 0);
    mach_port_t arrival, carried;
    uint32_t id;
    EXPECT_EQ(x.ReceiveAny(&arrival, &id, &carried, LXCurrentTime() + 1000000000), 0);
    EXPECT_EQ(arrival, p.receive);
    EXPECT_EQ(id, kMachIdPort);
    EXPECT_EQ(carried, 0u);
    // Impossible sends fail before any system call.
    CMachExchanger none(p.receive, 0);
    EXPECT_EQ(none.ExchangeElement(nullptr, &e, kMachIdCall, kLXDeadlineForever), -1);
    CMachExchanger dead(p.receive, MACH_PORT_DEAD);
    EXPECT_EQ(dead.ExchangeElement(nullptr, &e, kMachIdCall, kLXDeadlineForever), -1);
    const MxElement empty{};
    EXPECT_EQ(x.ExchangeElement(nullptr, &empty, kMachIdCall, kLXDeadlineForever), -1);
    const char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(x.ExchangeRegion(nullptr, nullptr, bytes, 0, 5, kLXDeadlineForever), 0);   // nothing to do
    CMachSendRegion zero{bytes, 0};
    uint32_t expected = 5;
    EXPECT_EQ(x.Exchange(nullptr, 1, &expected, &zero, 1, 5, kLXDeadlineForever), -1);
}

TEST(CMachExchangerTest, PortsRegionsAndNoSenders)
{
    Ports p;
    CMachExchanger x(p.receive, p.receive);
    // A port travels with make-send and arrives as a send right to the same receive right.
    Ports other;
    const mach_port_t give = other.receive;
    ASSERT_EQ(x.ExchangePort(nullptr, &give, MACH_MSG_TYPE_MAKE_SEND, kMachIdPort, kLXDeadlineForever), 0);
    mach_port_t got = 0;
    ASSERT_EQ(x.ExchangePort(&got, nullptr, 0, kMachIdPort, LXCurrentTime() + 1000000000), 0);
    ASSERT_TRUE(MACH_PORT_VALID(got));
    const MxElement e = Filled(3, 10);
    CMachExchanger toOther(other.receive, got);
    ASSERT_EQ(toOther.ExchangeElement(nullptr, &e, kMachIdCall, kLXDeadlineForever), 0);
    MxElement back;
    ASSERT_EQ(toOther.ExchangeElement(&back, nullptr, kMachIdCall, LXCurrentTime() + 1000000000), 0);
    EXPECT_EQ(back.Length(), 10u);
    // A raw region.
    std::vector<uint8_t> data(10000, 0x5A);
    ASSERT_EQ(x.ExchangeRegion(nullptr, nullptr, data.data(), int32_t(data.size()), 9, kLXDeadlineForever), 0);
    void* address = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(x.ExchangeRegion(&address, &size, nullptr, 0, 9, LXCurrentTime() + 1000000000), 0);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(std::memcmp(address, data.data(), size), 0);
    (void)vm_deallocate(mach_task_self(), vm_address_t(address), size);
    // The last sender gone: a waiting receive ends with -30396.
    ASSERT_EQ(MachPortDeallocate(got), 0);
    ASSERT_EQ(MachPortDeallocate(other.receive), 0);   // the send right made at allocation
    ASSERT_EQ(MachPortRequestNoSenders(other.receive), 0);
    EXPECT_EQ(toOther.ExchangeElement(&back, nullptr, kMachIdCall, LXCurrentTime() + 1000000000), -30396);
}

TEST(CMachExchangerTest, DeadlinesAtLeastOneMillisecond)
{
    Ports p;
    CMachExchanger x(p.receive, p.receive);
    MxElement got;
    for (int64_t ahead : {-5000000000LL, 0LL, 500000LL}) {
        const LXTime start = LXCurrentTime();
        EXPECT_EQ(x.ExchangeElement(&got, nullptr, kMachIdCall, start + ahead), -30393);
        const int64_t took = LXCurrentTime() - start;
        EXPECT_GE(took, 900000) << ahead;
        EXPECT_LT(took, 500000000) << ahead;
    }
}

TEST(CMachExchangerTest, DestroyedReceivePortWakesWaiterWithPeerGone)
{
    const mach_port_t port = MachPortAllocateOrThrow(MACH_PORT_RIGHT_RECEIVE);
    CMachExchanger x(port, 0);
    int32_t status = 0;
    std::thread waiter([&] {
        MxElement got;
        status = x.ExchangeElement(&got, nullptr, kMachIdCall, LXCurrentTime() + 5000000000LL);
    });
    LXSleepFor(50000000);
    ASSERT_EQ(MachPortDestroy(port), 0);
    waiter.join();
    EXPECT_EQ(status, -30396);
}

TEST(CMachExchangerTest, BootstrapHelpers)
{
    const std::string name = "com.kinoport.exchangertest." + std::to_string(getpid());
    mach_port_t ports[2] = {0, 77};
    ASSERT_EQ(MachBootstrapRegisterOrThrow(ports, name.c_str()), 0);
    EXPECT_EQ(ports[1], 0u);
    int32_t status = -1;
    const mach_port_t found = MachBootstrapLookUpNamed(name.c_str(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(MACH_PORT_VALID(found));
    EXPECT_THROW(MachBootstrapRegisterOrThrow(ports, name.c_str()), LException);   // name in use
    EXPECT_EQ(MachBootstrapLookUpNamed((name + ".none").c_str(), &status), 0u);
    EXPECT_EQ(status, BOOTSTRAP_UNKNOWN_SERVICE);
    (void)MachPortDeallocate(found);
    EXPECT_EQ(MachPortDestroy(ports[0]), 0);   // ends the registration

    char placeholder[255] = "LX-reserved";
    char first[] = "PATH=/bin";
    char* environment[] = {first, placeholder, nullptr};
    EXPECT_GT(MachBootstrapSetEnvironment("svc", environment), 0);
    EXPECT_STREQ(placeholder, "MX_MACH_BOOTSTRAP_NAME=svc");
    char other[] = "HOME=/root";
    char* untouched[] = {first, other, nullptr};
    EXPECT_EQ(MachBootstrapSetEnvironment("svc", untouched), 0);
    EXPECT_STREQ(other, "HOME=/root");
}

// A receive on the main LX thread waits outside the scheduler and leaves group 2 to a worker that raises and
// catches an LException meanwhile; the worker then sends the message the receive waits for. Held up in the
// raise, it would send nothing before the 2 s deadline. Runs in a child process, whose main thread becomes the
// main LX thread; the result is its exit status.
static int RaiseDuringMainReceive()
{
    if (LXInitialize() != 0)
        return 2;
    Ports p;
    CMachExchanger receiver(p.receive, MACH_PORT_NULL);
    std::atomic<bool> receiving{false}, caught{false};
    std::atomic<int32_t> sendStatus{-1};
    const MxElement sent = Filled(FourCC("Qcal"), 8);
    LXSemaphore deleted(0);
    (new FunctionRunner(
         [&] {
             while (!receiving.load())
                 LXSleepMilliseconds(1);
             try {
                 ThrowLException(-43);
             } catch (const LException& e) {
                 caught = e.GetCode() == -43;
             }
             CMachExchanger sender(MACH_PORT_NULL, p.receive);
             sendStatus = sender.ExchangeElement(nullptr, &sent, kMachIdCall, kLXDeadlineForever);
         },
         deleted))
        ->Start();
    MxElement got;
    receiving = true;
    const int32_t status = receiver.ExchangeElement(&got, nullptr, kMachIdCall, LXCurrentTime() + 2000000000LL);
    const bool ended = deleted.Wait(LXCurrentTime() + 5000000000LL) == 0;
    if (status != 0)
        return 3;
    if (!ended || !caught.load() || sendStatus.load() != 0 || got.WholeSize() != sent.WholeSize() ||
        std::memcmp(got.Bytes(), sent.Bytes(), sent.WholeSize()) != 0)
        return 4;
    return LXGetMainThread()->GetGroup() == 2 ? 0 : 5;
}

TEST(CMachExchangerTest, AWorkerRaisesWhileTheMainThreadWaitsInAReceive)
{
    // A freshly started child: earlier tests of this process leave threads, which a forked child would
    // inherit the state of.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(RaiseDuringMainReceive()), testing::ExitedWithCode(0), "");
}
