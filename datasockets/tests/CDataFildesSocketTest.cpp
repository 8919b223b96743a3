/*
 * Exercises the sockets that read and write whole frames through a file descriptor, on pipes, a
 * temporary file and a socket pair. Positions are frame numbers that become byte offsets, and
 * transfers at the current position go on from the descriptor's own offset. The descriptor stays
 * the caller's, so the tests open and close it themselves. System errors and incomplete writes are
 * expected as one I/O status, and a vanished reader must not raise a signal.
 */
#include "datasockets/CDataFildesSocket.h"

#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns both ends of a pipe. An end closed early is set to -1, so the destructor does not close
// that number again after the system may have reused it.
struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe()
    {
        if (r >= 0)
            close(r);
        if (w >= 0)
            close(w);
    }
    void CloseWrite()
    {
        close(w);
        w = -1;
    }
    void CloseRead()
    {
        close(r);
        r = -1;
    }
};

// An unlinked temporary file holding the given bytes.
int TemporaryFile(const std::vector<uint8_t>& bytes)
{
    FILE* f = tmpfile();
    if (!f)
        return -1;
    // fclose closes the stream's own descriptor. The duplicate keeps the unlinked file alive until
    // the caller closes it.
    const int fd = dup(fileno(f));
    fclose(f);
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        return -1;
    return fd;
}

}   // namespace

TEST(CDataFildesSocketTest, ReadCountsWholeFramesAndConsumesThePartialOne)
{
    Pipe p;
    ASSERT_EQ(write(p.w, "0123456789", 10), 10);
    // With the write end closed, the read that drains the pipe and the one after it see the end of
    // data and do not wait for more.
    p.CloseWrite();
    CDataFildesPullSocket socket(p.r, 4);
    char buffer[16] = {};
    // Ten bytes at 4 per frame are 2 whole frames and 2 bytes over, and the return value counts
    // only the whole ones.
    EXPECT_EQ(socket.Read(buffer, 3, kPositionCurrent), 2);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");   // the partial frame is in the buffer
    EXPECT_EQ(socket.Read(buffer, 3, kPositionCurrent), 0);   // and gone from the pipe: end of data
}

TEST(CDataFildesSocketTest, PositionedAndCurrentReadsOnAFile)
{
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    const int fd = TemporaryFile(bytes);
    ASSERT_GE(fd, 0);
    CDataFildesSocket socket(fd, 3);
    ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
    // 1000 bytes hold 333 frames of 3; the odd byte does not count.
    EXPECT_EQ(socket.CDataFildesPullSocket::GetLength(), 333);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);   // the length query put the offset back
    uint8_t frame[3];
    EXPECT_EQ(socket.Read(frame, 1, 100), 1);   // bytes 300..302
    EXPECT_EQ(frame[0], uint8_t(300 * 7));
    EXPECT_EQ(socket.Read(frame, 1, kPositionCurrent), 1);   // continues at 303
    EXPECT_EQ(frame[0], uint8_t(303 * 7));
    // Writes share the offset with reads.
    socket.Write("abc", 1, kPositionCurrent);
    // The read before the write ended at byte 306, which is where frame 102 begins, so the write
    // landed there.
    EXPECT_EQ(socket.Read(frame, 1, 102), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 3), "abc");
    uint8_t tail[9];
    EXPECT_EQ(socket.Read(tail, 3, 332), 1);   // 4 bytes are left from byte 996: one whole frame
    close(fd);
}

TEST(CDataFildesSocketTest, LengthOfAPipeIsNotAvailable)
{
    Pipe p;
    ASSERT_EQ(write(p.w, "abcd", 4), 4);
    CDataFildesPullSocket socket(p.r, 1);
    EXPECT_EQ(socket.GetLength(), kPositionCurrent);
    char buffer[4];
    EXPECT_EQ(read(p.r, buffer, 4), 4);   // untouched by the query
}

TEST(CDataFildesSocketTest, ErrorsAndShortWritesAreIOErrors)
{
    CDataFildesPullSocket badRead(-1, 1);
    char buffer[4];
    EXPECT_EQ(StatusOf([&] { (void)badRead.Read(buffer, 4, kPositionCurrent); }), -36);

    // A non-blocking pipe takes only what fits: the write fails, what it took stays written.
    Pipe p;
    // A blocking write would wait forever here, since nobody drains the pipe until afterwards.
    ASSERT_EQ(fcntl(p.w, F_SETFL, O_NONBLOCK), 0);
    const int capacity = fcntl(p.w, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // More than the pipe can hold by 4096 bytes, so the write cannot complete.
    std::vector<uint8_t> data(size_t(capacity) + 4096, 0x5A);
    CDataFildesPushSocket socket(p.w, 1);
    EXPECT_EQ(StatusOf([&] { socket.Write(data.data(), int64_t(data.size()), kPositionCurrent); }), -36);
    std::vector<uint8_t> got(data.size());
    EXPECT_EQ(read(p.r, got.data(), got.size()), capacity);
}

TEST(CDataFildesSocketTest, WritesToAGoneReaderFailWithoutSignal)
{
    // The default SIGPIPE action would end the test program.
    Pipe p;
    p.CloseRead();
    CDataFildesPushSocket toPipe(p.w, 1);
    EXPECT_EQ(StatusOf([&] { toPipe.Write("x", 1, kPositionCurrent); }), -36);

    DescriptorPair pair;
    close(pair.TakeB());
    CDataFildesPushSocket toSocket(pair.a, 1);
    EXPECT_EQ(StatusOf([&] { toSocket.Write("x", 1, kPositionCurrent); }), -36);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE held back during the writes must not be left pending, or it would strike as soon
    // as it was unblocked.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(CDataFildesSocketTest, DestroyingTheSocketLeavesTheDescriptorOpen)
{
    Pipe p;
    {
        CCountedPtr<CDataFildesSocket> socket(new CDataFildesSocket(p.w, 1));
    }
    EXPECT_EQ(write(p.w, "k", 1), 1);
}

TEST(CDataFildesSocketTest, TransfersOfTwoGigabytesOrMoreAreRefused)
{
    EXPECT_EQ(TransferByteCount(10, 4), 40);
    EXPECT_EQ(TransferByteCount(0, 4), 0);
    // The largest count allowed at 4 bytes per frame: (2^29 - 1) * 4 is 2^31 - 4. One frame more
    // gives 2^31, which no longer fits a signed 32-bit count.
    EXPECT_EQ(TransferByteCount((int64_t(1) << 29) - 1, 4), 0x7FFFFFFC);
    EXPECT_EQ(StatusOf([] { (void)TransferByteCount(int64_t(1) << 29, 4); }), -50);
    EXPECT_EQ(StatusOf([] { (void)TransferByteCount(int64_t(1) << 40, 1); }), -50);
}
