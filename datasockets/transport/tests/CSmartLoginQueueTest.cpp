// The queue of connections that have not logged in, over a real listening socket and raw clients: the
// greeting on the wire, answers that come in pieces, the login window, the order of closing, and where
// the queue keeps its descriptors.

#include "datasockets/transport/CSmartLoginQueue.h"

#include "rpc/link/SmartHandshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kModes = 30;

/// A listening TCP socket on the loopback address, non-blocking, and raw clients of it.
struct Listener {
    int fd = -1;
    sockaddr_in address{};
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    int Connect() const
    {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(c);
            return -1;
        }
        return c;
    }
};

/// The bytes that arrive within the time, up to the count.
std::vector<uint8_t> ReadUpTo(int fd, size_t count, int ms)
{
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            break;
        uint8_t buffer[256];
        const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

/// Whether the server's end has been closed: the client reads the end of the stream.
bool ClosedByServer(int fd, int ms)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        uint8_t buffer[256];
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN))
            return true;
    }
}

/// Accepts one waiting connection, with the time given.
void AcceptOne(CSmartLoginQueue& queue, const Listener& listener, LXTime now)
{
    pollfd p{listener.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(queue.AcceptFrom(listener.fd, now), CSmartLoginQueue::Accepted::kOne);
}

/// Reads what the queue's connections have sent until the wanted number of answers came or time is up.
void ReadAnswers(CSmartLoginQueue& queue, std::vector<CSmartLoginQueue::Answered>& answered, size_t wanted, int ms)
{
    const LXTime end = LXTime::Now() + int64_t(ms) * 1000000;
    while (answered.size() < wanted && LXTime::Now() < end && queue.Size() > 0) {
        std::vector<pollfd> entries;
        queue.AddPollEntries(entries);
        if (poll(entries.data(), nfds_t(entries.size()), 50) > 0)
            queue.ReadReady(entries.data(), entries.size(), answered);
    }
}

std::vector<uint8_t> ImageOf(const MxElement& e) { return std::vector<uint8_t>(e.Bytes(), e.Bytes() + e.WholeSize()); }

/// Keeps the soft descriptor limit for the test's length.
struct LimitKeeper {
    rlimit saved{};
    LimitKeeper() { getrlimit(RLIMIT_NOFILE, &saved); }
    ~LimitKeeper() { setrlimit(RLIMIT_NOFILE, &saved); }
    bool Set(rlim_t soft)
    {
        rlimit l = saved;
        l.rlim_cur = soft;
        return setrlimit(RLIMIT_NOFILE, &l) == 0;
    }
};

}   // namespace

// The greeting, field by field: a 'Helo' of version 1, the allowed modes and the challenge that the
// answer is checked against later.
TEST(CSmartLoginQueueTest, GreetsEachConnectionWithAChallenge)
{
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    CSmartLoginQueue queue(kModes);
    const int client = listener.Connect();
    ASSERT_GE(client, 0);
    AcceptOne(queue, listener, LXTime::Now());
    EXPECT_EQ(queue.Size(), 1u);
    const std::vector<uint8_t> hello = ReadUpTo(client, 48, 2000);
    ASSERT_EQ(hello.size(), 48u);
    // An element travels as its image in memory, words in the host's order.
    const uint8_t expected[] = {
        'o', 'l', 'e', 'H', 0x28, 0x00, 0x00, 0x00,                               // 'Helo', payload 40
        0x08, 0x00, 0x00, 0x44, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,   // int32 version 1
        0x07, 0x00, 0x00, 0x44, 0x04, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00,   // uint32 modes 30
        0x0A, 0x00, 0x00, 0x44, 0x08, 0x00, 0x00, 0x00,                           // int64 challenge:
    };
    EXPECT_EQ(std::vector<uint8_t>(hello.begin(), hello.begin() + sizeof expected),
              std::vector<uint8_t>(expected, expected + sizeof expected));

    // The answer (a failure report keeps it short) comes back with the challenge it answers.
    MxElement answer(kHandshakeFail, 0);
    answer.Append(MxMakeTyped<int32_t>(8, -5));
    ASSERT_EQ(write(client, answer.Bytes(), answer.WholeSize()), ssize_t(answer.WholeSize()));
    std::vector<CSmartLoginQueue::Answered> answered;
    ReadAnswers(queue, answered, 1, 5000);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(queue.Size(), 0u);
    int64_t challenge = 0;
    std::memcpy(&challenge, hello.data() + 40, 8);
    EXPECT_EQ(answered[0].challenge, challenge);
    EXPECT_EQ(ImageOf(answered[0].answer), ImageOf(answer));
    close(answered[0].descriptor);
    close(client);
}

// An answer in pieces is put together; what follows it stays on the connection for whoever serves it.
// Answers that announce too much, and connections that close, leave the queue closed.
TEST(CSmartLoginQueueTest, ReadsExactlyTheAnswer)
{
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    CSmartLoginQueue queue(kModes);
    const int pieces = listener.Connect(), huge = listener.Connect(), leaving = listener.Connect();
    for (int i = 0; i < 3; ++i)
        AcceptOne(queue, listener, LXTime::Now());
    ASSERT_EQ(queue.Size(), 3u);
    MxElement answer(kHandshakeLogin, 0);
    answer.Append(MxMakeTyped<int32_t>(8, 1));
    const std::vector<uint8_t> image = ImageOf(answer);
    const uint8_t after[] = {'Q', 'h', 's', 'k'};
    std::vector<CSmartLoginQueue::Answered> answered;
    // Two bytes of the header, then the rest of the header, then the payload and more.
    ASSERT_EQ(write(pieces, image.data(), 2), 2);
    ReadAnswers(queue, answered, 1, 200);
    ASSERT_EQ(write(pieces, image.data() + 2, 6), 6);
    ReadAnswers(queue, answered, 1, 200);
    EXPECT_TRUE(answered.empty());
    std::vector<uint8_t> rest(image.begin() + 8, image.end());
    rest.insert(rest.end(), after, after + sizeof after);
    ASSERT_EQ(write(pieces, rest.data(), rest.size()), ssize_t(rest.size()));
    const uint8_t tooLong[] = {'L', 'o', 'g', 'i', 0x00, 0x00, 0x10, 0x01};   // 4097 bytes announced
    ASSERT_EQ(write(huge, tooLong, sizeof tooLong), ssize_t(sizeof tooLong));
    close(leaving);
    ReadAnswers(queue, answered, 1, 5000);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(ImageOf(answered[0].answer), image);
    uint8_t left[8] = {};
    EXPECT_EQ(recv(answered[0].descriptor, left, sizeof left, MSG_DONTWAIT), ssize_t(sizeof after));
    EXPECT_EQ(std::memcmp(left, after, sizeof after), 0);
    close(answered[0].descriptor);
    EXPECT_TRUE(ClosedByServer(huge, 5000));
    for (int i = 0; i < 20 && queue.Size() > 0; ++i)
        ReadAnswers(queue, answered, 2, 100);
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(answered.size(), 1u);
    close(pieces);
    close(huge);
}

// A connection is closed once its login window has passed, not a moment before; the oldest goes first
// when room is made.
TEST(CSmartLoginQueueTest, WindowAndOrderOfClosing)
{
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    CSmartLoginQueue queue(kModes);
    const LXTime start = LXTime::Now();
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(listener.Connect());
        AcceptOne(queue, listener, LXTime(start + i * 1000000));   // accepted 1 ms apart
    }
    ASSERT_EQ(queue.Size(), 4u);
    EXPECT_EQ(queue.OldestAccepted(), start);
    queue.CloseExpired(LXTime(start + CSmartLoginQueue::kLoginWindow - 1));
    EXPECT_EQ(queue.Size(), 4u);
    queue.CloseExpired(LXTime(start + CSmartLoginQueue::kLoginWindow + 1000000));   // the first two
    EXPECT_EQ(queue.Size(), 2u);
    EXPECT_EQ(queue.OldestAccepted(), LXTime(start + 2000000));
    EXPECT_TRUE(queue.CloseOldest());
    EXPECT_EQ(queue.Size(), 1u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ClosedByServer(clients[size_t(i)], 5000)) << i;
    EXPECT_FALSE(ClosedByServer(clients[3], 100));
    EXPECT_TRUE(queue.CloseOldest());
    EXPECT_FALSE(queue.CloseOldest());
    EXPECT_EQ(queue.OldestAccepted(), kLXDeadlineForever);
    EXPECT_TRUE(ClosedByServer(clients[3], 5000));
    for (int c : clients)
        close(c);
}

// Waiting connections keep out of the descriptors that served connections need (select takes only
// those below 1024) when the process may hold enough, and leave a reserve for the rest of the process
// when it may not; a served connection is moved below that limit.
TEST(CSmartLoginQueueTest, DescriptorRoom)
{
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    LimitKeeper limit;
    if (limit.saved.rlim_max < 4096)
        GTEST_SKIP() << "the hard descriptor limit is below 4096 here";
    // Room above the select limit.
    ASSERT_TRUE(limit.Set(4096));
    {
        CSmartLoginQueue queue(kModes);
        const int client = listener.Connect();
        AcceptOne(queue, listener, LXTime::Now());
        std::vector<pollfd> entries;
        queue.AddPollEntries(entries);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_GE(entries[0].fd, 1024);
        EXPECT_LT(entries[0].fd, 4096 - CSmartLoginQueue::kDescriptorReserve);
        const int high = fcntl(entries[0].fd, F_DUPFD_CLOEXEC, 2000);
        ASSERT_GE(high, 2000);
        const int moved = CSmartLoginQueue::BelowSelectLimit(high);
        EXPECT_GE(moved, 0);
        EXPECT_LT(moved, 1024);
        EXPECT_EQ(fcntl(high, F_GETFD), -1);   // the high copy is gone
        close(moved);
        // Closing a waiting connection up there frees nothing that a served one could use.
        EXPECT_FALSE(queue.CloseOldestBelowSelectLimit());
        EXPECT_EQ(queue.Size(), 1u);
        close(client);
    }
    // The usual limit: waiting connections stay below it, the reserve kept free.
    const int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    const rlim_t soft = rlim_t(lowest + CSmartLoginQueue::kDescriptorReserve + 4);
    ASSERT_LT(soft, 1024u);
    ASSERT_TRUE(limit.Set(soft));
    CSmartLoginQueue queue(kModes);
    std::vector<int> clients;
    // The clients' own ends count here too: two descriptors per connection in this process.
    while (!queue.IsFull(listener.fd) && clients.size() < 8) {
        clients.push_back(listener.Connect());
        ASSERT_GE(clients.back(), 0);
        AcceptOne(queue, listener, LXTime::Now());
    }
    EXPECT_TRUE(queue.IsFull(listener.fd));
    EXPECT_GE(queue.Size(), 1u);
    std::vector<pollfd> entries;
    queue.AddPollEntries(entries);
    for (const pollfd& e : entries)
        EXPECT_LT(e.fd, int(soft) - CSmartLoginQueue::kDescriptorReserve);
    const size_t before = queue.Size();
    EXPECT_TRUE(queue.CloseOldestBelowSelectLimit());
    EXPECT_EQ(queue.Size(), before - 1);
    EXPECT_FALSE(queue.IsFull(listener.fd));
    EXPECT_TRUE(ClosedByServer(clients[0], 5000));
    for (int c : clients)
        close(c);
}
