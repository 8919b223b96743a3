// mach_msg within one process: bodies, rights, sizes, time-outs and interruptions.

#include "MachTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

using namespace machtest;

namespace {

using Clock = std::chrono::steady_clock;

// Sends Mach messages between ports of the same task and checks the return codes, headers and
// bodies that come back. Port gives a test one name that holds both the receive right and a send
// right, and drops it at the end of the scope. Two tests work with raw port names instead, because
// they destroy the port halfway through. Single-threaded tests queue messages first and receive
// them afterwards, while the threaded ones run senders or receivers beside the test's own thread
// and join them before the ports go out of scope.
struct Port {
    mach_port_t name = NewReceivePort();
    // MAKE_SEND derives a send right from the receive right and files it under the same name.
    // Without it the COPY_SEND sends to this name would find no send right to copy.
    Port() { EXPECT_EQ(mach_port_insert_right(mach_task_self(), name, name, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS); }
    // Destroying the name gives up its receive and send rights together. The result is ignored, so
    // a test that has already destroyed the port sets the name to null first.
    ~Port() { mach_port_destroy(mach_task_self(), name); }
};

TEST(MachMessageTest, SendAndReceiveInOneCall)
{
    Port server, client;
    // The server's request arrives with a send-once reply right; the client sends and waits in one call.
    std::thread serverThread([&] {
        ReceiveBuffer b;
        // A failed ASSERT here leaves only the lambda. The client then gets no reply, and its own
        // 5000 ms receive time-out ends the test's wait.
        ASSERT_EQ(ReceiveOn(server.name, b, 5000), KERN_SUCCESS);
        // Delivery swaps the header's two ports: what the client put in msgh_local_port as its
        // reply port is the remote port here.
        EXPECT_EQ(MACH_MSGH_BITS_REMOTE(b.header.msgh_bits), unsigned(MACH_MSG_TYPE_PORT_SEND_ONCE));
        EXPECT_EQ(SendInline(b.header.msgh_remote_port, MACH_MSG_TYPE_MOVE_SEND_ONCE, 2,
                             reinterpret_cast<InlineMessage*>(&b)->words[0] * 2),
                  KERN_SUCCESS);
        // The send-once right is used up.
        mach_port_type_t type;
        EXPECT_EQ(mach_port_type(mach_task_self(), b.header.msgh_remote_port, &type), KERN_INVALID_NAME);
    });
    // One mach_msg call sends from and receives into the same address, so the reply overwrites the
    // request. The union makes the buffer large enough for the bigger of the two.
    union {
        InlineMessage request;
        ReceiveBuffer reply;
    } u{};
    // The first argument describes the remote port, the second the local one. COPY_SEND leaves the
    // client its send right to the server, and MAKE_SEND_ONCE creates the reply right from
    // client's receive right.
    u.request.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
    u.request.header.msgh_remote_port = server.name;
    u.request.header.msgh_local_port = client.name;
    u.request.header.msgh_id = 1;
    u.request.words[0] = 21;
    // The time-out flag covers only the receive half. The send size is the small request, the
    // receive size the whole reply buffer.
    ASSERT_EQ(mach_msg(&u.request.header, MACH_SEND_MSG | MACH_RCV_MSG | MACH_RCV_TIMEOUT, sizeof(InlineMessage),
                       sizeof u.reply, client.name, 5000, MACH_PORT_NULL),
              KERN_SUCCESS);
    serverThread.join();
    EXPECT_EQ(u.reply.header.msgh_id, 2);
    // 21 went out and the server doubled it.
    EXPECT_EQ(reinterpret_cast<InlineMessage*>(&u.reply)->words[0], 42u);
}

TEST(MachMessageTest, MessageLargerThanTheReceiveSize)
{
    Port port;
    // A 24-byte header and 600 bytes of body make 624 bytes, more than the 552-byte receive buffer
    // below even before a trailer is added.
    struct {
        mach_msg_header_t header;
        uint8_t body[600];
    } big{};
    big.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    big.header.msgh_remote_port = port.name;
    big.header.msgh_id = 3;
    std::memset(big.body, 0x5A, sizeof big.body);
    // The size is passed as an argument, so msgh_size is not filled in. COPY_SEND keeps the port's
    // send right, which lets the same message be sent twice.
    auto send = [&] {
        return mach_msg(&big.header, MACH_SEND_MSG, sizeof big, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
    };
    uint8_t small[552];
    auto* h = reinterpret_cast<mach_msg_header_t*>(small);

    // Without MACH_RCV_LARGE the message is destroyed.
    ASSERT_EQ(send(), KERN_SUCCESS);
    EXPECT_EQ(mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof small, port.name, 1000, MACH_PORT_NULL),
              MACH_RCV_TOO_LARGE);
    // A second receive that times out shows the message is gone from the queue and was not merely
    // reported as too large.
    EXPECT_EQ(mach_msg(h, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof small, port.name, 20, MACH_PORT_NULL),
              MACH_RCV_TIMED_OUT);

    // With it the message stays queued and the size needed is reported.
    ASSERT_EQ(send(), KERN_SUCCESS);
    EXPECT_EQ(mach_msg(h, MACH_RCV_MSG | MACH_RCV_LARGE | MACH_RCV_TIMEOUT, 0, sizeof small, port.name, 1000,
                       MACH_PORT_NULL),
              MACH_RCV_TOO_LARGE);
    // The size reported for a retry includes room for the largest trailer, while msgh_size of a
    // message actually delivered, checked below, leaves the trailer out.
    EXPECT_EQ(h->msgh_size, sizeof big + MAX_TRAILER_SIZE);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(port.name, b, 1000), KERN_SUCCESS);
    EXPECT_EQ(b.header.msgh_size, sizeof big);
    // Index 599 is the last body byte, so this catches a message cut short.
    EXPECT_EQ(b.rest[sizeof big.body - 1], 0x5A);

    // A message beyond the inline limit is refused at the sender.
    std::vector<uint8_t> huge(MACH_MSG_SIZE_MAX_INLINE + 8);
    auto* hh = reinterpret_cast<mach_msg_header_t*>(huge.data());
    hh->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    hh->msgh_remote_port = port.name;
    EXPECT_EQ(mach_msg(hh, MACH_SEND_MSG, huge.size(), 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), MACH_SEND_TOO_LARGE);
}

TEST(MachMessageTest, SendErrors)
{
    Port port;
    InlineMessage m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    m.header.msgh_remote_port = port.name;
    // 20 bytes cannot hold the 24-byte header. The next call's 26 bytes can, but 26 is not a
    // multiple of four, and the same code is returned.
    EXPECT_EQ(mach_msg(&m.header, MACH_SEND_MSG, 20, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), MACH_SEND_MSG_TOO_SMALL);
    EXPECT_EQ(mach_msg(&m.header, MACH_SEND_MSG, 26, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), MACH_SEND_MSG_TOO_SMALL);
    EXPECT_EQ(SendInline(MACH_PORT_NULL, MACH_MSG_TYPE_COPY_SEND, 1, 0), MACH_SEND_INVALID_DEST);
    EXPECT_EQ(SendInline(0x7FFF0002, MACH_MSG_TYPE_COPY_SEND, 1, 0), MACH_SEND_INVALID_DEST);
    // The name is valid but holds only receive and send rights, so there is no send-once right to
    // move.
    EXPECT_EQ(SendInline(port.name, MACH_MSG_TYPE_MOVE_SEND_ONCE, 1, 0), MACH_SEND_INVALID_DEST);
    // Here the destination is good and the right carried in the body is not, which gives a
    // different code from a bad destination. The call after it does the same for the reply port.
    EXPECT_EQ(SendPort(port.name, MACH_MSG_TYPE_COPY_SEND, 1, 0x7FFF0003, MACH_MSG_TYPE_COPY_SEND),
              MACH_SEND_INVALID_RIGHT);
    EXPECT_EQ(SendInline(port.name, MACH_MSG_TYPE_COPY_SEND, 1, 0, 0x7FFF0004, MACH_MSG_TYPE_MAKE_SEND),
              MACH_SEND_INVALID_REPLY);
    ReceiveBuffer b;
    EXPECT_EQ(ReceiveOn(port.name, b, 0), MACH_RCV_TIMED_OUT);  // nothing was sent by the failed calls
}

TEST(MachMessageTest, SendToDestroyedReceiverIsInvalidDestination)
{
    // These are plain names and not Port objects because the test destroys the first one itself
    // and then examines what is left.
    mach_port_t port = NewReceivePort();
    mach_port_t carrier = NewReceivePort();
    // A send right under a name of its own, as a peer would hold it.
    ASSERT_EQ(SendPort(carrier, MACH_MSG_TYPE_MAKE_SEND, 1, port, MACH_MSG_TYPE_MAKE_SEND_ONCE), KERN_SUCCESS);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(carrier, b, 1000), KERN_SUCCESS);
    // A received send-once right gets a new name, whereas a send right to a port this task
    // receives on would be merged into the existing name. That separate name survives the
    // destruction of port below.
    const mach_port_t once = reinterpret_cast<PortMessage*>(&b)->port.name;
    ASSERT_NE(once, port);
    ASSERT_EQ(mach_port_destroy(mach_task_self(), port), KERN_SUCCESS);
    // The failed send does not use up the right: the name still exists afterwards, now as a dead
    // name, and has to be deallocated.
    EXPECT_EQ(SendInline(once, MACH_MSG_TYPE_MOVE_SEND_ONCE, 1, 0), MACH_SEND_INVALID_DEST);
    mach_port_type_t type;
    ASSERT_EQ(mach_port_type(mach_task_self(), once, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_DEAD_NAME);
    mach_port_deallocate(mach_task_self(), once);
    mach_port_destroy(mach_task_self(), carrier);
}

// Milliseconds a timed call overran its time-out: the least of a few tries, since a loaded machine
// can delay any single wake-up. Negative when it returned early.
template <class Call>
long Overrun(Call call, mach_msg_return_t expected, long ms)
{
    // Starts far above any real overrun, so the first measured value always replaces it.
    long best = 1L << 30;
    // Stops as soon as a try is at most 5 ms late. For a 30 ms time-out, a first try of 41.9 ms
    // gives 11 and a second of 33 ms gives 3, so 3 is returned without a third.
    for (int attempt = 0; attempt < 3 && best > 5; ++attempt) {
        const auto start = Clock::now();
        EXPECT_EQ(call(), expected);
        const long took = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        // Compared in microseconds, because rounding could hide a slightly early return: 29,800 is
        // below 30,000 and yields -1. One early return is enough to fail, with no further tries.
        if (took < ms * 1000)
            return -1;
        best = std::min(best, took / 1000 - ms);
    }
    return best;
}

TEST(MachMessageTest, TimeOutsEndNearTheirDeadline)
{
    Port port;
    ReceiveBuffer b;
    // Zero is a poll: the receive must report the time-out without waiting.
    for (mach_msg_timeout_t ms : {0u, 30u, 120u}) {
        SCOPED_TRACE(ms);
        const long over = Overrun([&] { return ReceiveOn(port.name, b, ms); }, MACH_RCV_TIMED_OUT, long(ms));
        EXPECT_GE(over, 0);
        EXPECT_LE(over, 10);
    }

    // Fill the queue, then a send waits for its time-out.
    InlineMessage m{};
    m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
    m.header.msgh_remote_port = port.name;
    int queued = 0;
    mach_msg_return_t mr;
    // With a time-out of zero, a full queue ends the loop at once instead of blocking. The bound
    // of 100000 stops the loop should the queue never fill.
    while ((mr = mach_msg(&m.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof m, 0, MACH_PORT_NULL, 0,
                          MACH_PORT_NULL)) == KERN_SUCCESS)
        ASSERT_LT(++queued, 100000);
    EXPECT_EQ(mr, MACH_SEND_TIMED_OUT);
    EXPECT_GT(queued, 0);
    const long over = Overrun(
        [&] {
            return mach_msg(&m.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof m, 0, MACH_PORT_NULL, 60,
                            MACH_PORT_NULL);
        },
        MACH_SEND_TIMED_OUT, 60);
    EXPECT_GE(over, 0);
    EXPECT_LE(over, 10);
    // Everything queued is still there.
    int received = 0;
    // Polls until the queue is empty. An equal count shows that the timed-out sends neither added
    // a message nor pushed one out.
    while (ReceiveOn(port.name, b, 0) == KERN_SUCCESS)
        ++received;
    EXPECT_EQ(received, queued);
}

// Atomic because the handler runs on the waiting thread while the test thread reads the count.
std::atomic<int> gSignals{0};
void CountSignal(int)
{
    ++gSignals;
}

TEST(MachMessageTest, InterruptedWaitGivesTheInterruptedCodeOnlyWhenAsked)
{
    struct sigaction sa{};
    sa.sa_handler = CountSignal;  // no SA_RESTART
    struct sigaction old;
    // The old action is kept and put back at the end. The handler must be in place before the
    // first pthread_kill, since SIGUSR1 by default terminates the process.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    Port port;
    for (bool interruptible : {true, false}) {
        SCOPED_TRACE(interruptible);
        std::atomic<bool> done{false};
        mach_msg_return_t result = 0;
        ReceiveBuffer b;
        std::thread t([&] {
            result = mach_msg(&b.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT | (interruptible ? MACH_RCV_INTERRUPT : 0),
                              0, sizeof b, port.name, 3000, MACH_PORT_NULL);
            done = true;
        });
        const int before = gSignals;
        // Two seconds is shorter than the 3000 ms receive time-out, so a wait found finished in
        // this window was ended by a signal and not by its deadline.
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (!done && Clock::now() < until) {
            // The signal is repeated every 5 ms because one that lands before the thread has
            // entered mach_msg interrupts nothing.
            pthread_kill(t.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!interruptible) {
            EXPECT_FALSE(done);  // signals do not end a plain wait
            EXPECT_GT(gSignals, before);
            // Only a message ends this wait, so one is sent to let the thread finish with
            // KERN_SUCCESS.
            ASSERT_EQ(SendInline(port.name, MACH_MSG_TYPE_COPY_SEND, 9, 0), KERN_SUCCESS);
        }
        // result is a plain variable, so it is read only after the join.
        t.join();
        EXPECT_EQ(result, interruptible ? MACH_RCV_INTERRUPTED : KERN_SUCCESS);
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(MachMessageTest, OutOfLineDataIsAVirtualCopy)
{
    Port port;
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = PatternByte(i, 4);
    ASSERT_EQ(SendOol(port.name, MACH_MSG_TYPE_COPY_SEND, 7, data.data(), data.size()), KERN_SUCCESS);
    ASSERT_EQ(SendOol(port.name, MACH_MSG_TYPE_COPY_SEND, 8, nullptr, 0), KERN_SUCCESS);
    data[5] = 0;  // after the send: not seen by the receiver
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(port.name, b, 1000), KERN_SUCCESS);
    // m refers to the buffer itself, so after the second ReceiveOn it shows the second message.
    auto& m = *reinterpret_cast<OolMessage*>(&b);
    ASSERT_EQ(m.data.size, data.size());
    void* const address = m.data.address;  // a packed field: read by value
    ASSERT_NE(address, data.data());
    auto* got = static_cast<uint8_t*>(address);
    EXPECT_EQ(got[5], PatternByte(5, 4));
    // Starts at 6 to step over byte 5, which the sender has changed since.
    EXPECT_EQ(std::memcmp(got + 6, data.data() + 6, data.size() - 6), 0);
    got[0] ^= 1;  // the receiver's own memory
    // The received region belongs to this task, and must be freed with vm_deallocate.
    EXPECT_EQ(vm_deallocate(mach_task_self(), vm_address_t(got), m.data.size), KERN_SUCCESS);

    // An empty region still arrives as a message, with a null address and size zero.
    ASSERT_EQ(ReceiveOn(port.name, b, 1000), KERN_SUCCESS);
    EXPECT_EQ(m.header.msgh_id, 8);
    EXPECT_EQ(static_cast<void*>(m.data.address), nullptr);
    EXPECT_EQ(m.data.size, 0u);
}

TEST(MachMessageTest, ManyThreadsSendToOnePortSet)
{
    Port a, b;
    mach_port_t set;
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &set), KERN_SUCCESS);
    ASSERT_EQ(mach_port_move_member(mach_task_self(), a.name, set), KERN_SUCCESS);
    ASSERT_EQ(mach_port_move_member(mach_task_self(), b.name, set), KERN_SUCCESS);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_EQ(SendInline(t % 2 ? a.name : b.name, MACH_MSG_TYPE_COPY_SEND, t, i), KERN_SUCCESS);
        });
    // The next expected index for each sender. Messages from different senders may interleave
    // freely, but each sender uses one port, so its own must arrive in order.
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        ReceiveBuffer r;
        ASSERT_EQ(ReceiveOn(set, r, 5000), KERN_SUCCESS);
        const int t = r.header.msgh_id;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // The header names the member port the message was sent to, not the set that was received
        // on.
        EXPECT_EQ(r.header.msgh_local_port, t % 2 ? a.name : b.name);
        EXPECT_EQ(reinterpret_cast<InlineMessage*>(&r)->words[0], uint32_t(next[t]++));  // in order per sender
    }
    for (auto& s : senders)
        s.join();
    // Destroying the set leaves its members alive; the Port destructors deal with those.
    mach_port_destroy(mach_task_self(), set);
}

// Several threads receive on one port while several send to it: every message reaches exactly one
// receiver, and each receiver sees any one sender's messages in the order they were sent. Some messages
// carry a reply right, so deliveries that name rights run beside plain ones.
TEST(MachMessageTest, ManyReceiversOnOnePortTakeEachMessageOnce)
{
    Port port, replies;
    constexpr int kSenders = 4, kReceivers = 4, kEach = 300, kTotal = kSenders * kEach;
    // One counter per message, at sender * 300 + index: message 5 of sender 2 is counted in slot
    // 605 of 1200.
    std::vector<std::atomic<int>> seen(kTotal);
    std::atomic<int> received{0}, bad{0};
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r)
        receivers.emplace_back([&] {
            // Starts at -1 so that index 0 counts as an advance.
            std::vector<int> last(kSenders, -1);
            for (;;) {
                ReceiveBuffer b;
                const mach_msg_return_t mr = ReceiveOn(port.name, b, 10000);
                // A receiver already waiting when the port is destroyed gets one code, and one
                // that calls afterwards gets the other. Both are the normal way out.
                if (mr == MACH_RCV_PORT_DIED || mr == MACH_RCV_INVALID_NAME)
                    break;   // the port is destroyed once everything has arrived
                if (mr != KERN_SUCCESS) {
                    ++bad;
                    break;
                }
                const int t = b.header.msgh_id;
                const int i = int(reinterpret_cast<InlineMessage*>(&b)->words[0]);
                // Other receivers take some of the messages, so gaps are expected and only a
                // repeat or a step backwards is an error. The range checks come first because t
                // indexes last and both values index seen.
                if (t < 0 || t >= kSenders || i < 0 || i >= kEach || i <= last[size_t(t)]) {
                    ++bad;
                    continue;
                }
                last[size_t(t)] = i;
                const bool carried = MACH_PORT_VALID(b.header.msgh_remote_port);
                // Indexes 0, 4, 8 and so on were sent with a reply right, the others without.
                if (carried != (i % 4 == 0))
                    ++bad;
                // The reply right is released unused; nothing receives on replies, which only
                // serves to make these rights.
                if (carried)
                    (void)mach_port_deallocate(mach_task_self(), b.header.msgh_remote_port);
                ++seen[size_t(t * kEach + i)];
                ++received;
            }
        });
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const bool withReply = i % 4 == 0;
                if (SendInline(port.name, MACH_MSG_TYPE_COPY_SEND, t, uint32_t(i), withReply ? replies.name : MACH_PORT_NULL,
                               withReply ? MACH_MSG_TYPE_MAKE_SEND_ONCE : 0) != KERN_SUCCESS)
                    ++bad;
            }
        });
    for (auto& s : senders)
        s.join();
    const auto until = Clock::now() + std::chrono::seconds(20);
    // Messages may still be queued after the senders have finished, and destroying the port would
    // discard them. An error ends the wait early, since the total may then never be reached.
    while (received < kTotal && bad == 0 && Clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(received, kTotal);
    ASSERT_EQ(mach_port_destroy(mach_task_self(), port.name), KERN_SUCCESS);
    for (auto& r : receivers)
        r.join();
    // Keeps the Port destructor from destroying the old name again, which could by then stand for
    // another port.
    port.name = mach_port_t(MACH_PORT_NULL);
    EXPECT_EQ(bad, 0);
    for (int k = 0; k < kTotal; ++k)
        EXPECT_EQ(seen[size_t(k)], 1) << "sender " << k / kEach << " message " << k % kEach;
}

}  // namespace

namespace {

// Senders, a receiver and a destroyer race on one port: every call ends with one of its documented codes.
TEST(MachMessageTest, DestroyRacingSendersAndReceiver)
{
    for (int round = 0; round < 20; ++round) {
        // A new port for each round, as the previous round destroyed its own.
        mach_port_t port = NewReceivePort();
        ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0}, received{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                while (!stop) {
                    // The message carries a send right to the very port it is sent to, so
                    // destroying the port also has to deal with queued messages that refer to it.
                    mach_msg_return_t mr = SendPort(port, MACH_MSG_TYPE_COPY_SEND, 1, port, MACH_MSG_TYPE_MAKE_SEND);
                    if (mr == MACH_SEND_INVALID_DEST)
                        break;
                    if (mr != KERN_SUCCESS)
                        ++bad;
                }
            });
        threads.emplace_back([&] {
            for (;;) {
                ReceiveBuffer b;
                mach_msg_return_t mr = ReceiveOn(port, b, 2000);
                if (mr == MACH_RCV_PORT_DIED || mr == MACH_RCV_INVALID_NAME)
                    break;
                if (mr != KERN_SUCCESS) {
                    ++bad;
                    break;
                }
                ++received;
                // The carried right comes back under the port's own name, so each deallocation
                // drops one send reference from it.
                mach_port_t carried = reinterpret_cast<PortMessage*>(&b)->port.name;
                (void)mach_port_deallocate(mach_task_self(), carried);  // may already be gone with the port
            }
        });
        const auto until = Clock::now() + std::chrono::seconds(5);
        // Ten deliveries show that traffic is flowing before the destroy; the deadline keeps a
        // stalled round from hanging.
        while (received < 10 && Clock::now() < until)  // destroy in the middle of the traffic
            std::this_thread::yield();
        ASSERT_EQ(mach_port_destroy(mach_task_self(), port), KERN_SUCCESS);
        // Set after the destroy, so that the senders are still running when the port goes away.
        stop = true;
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(bad, 0);
        (void)mach_port_deallocate(mach_task_self(), port);  // a dead name may remain from the send rights
    }
}

}  // namespace
