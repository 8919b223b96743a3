// The path-opened, stdio, fork and CBigFile sockets over a 100-byte file.

#include "datasockets/CBigFilePullSocket.h"
#include "datasockets/CDataFILESocket.h"
#include "datasockets/CDataFSReadSocket.h"
#include "datasockets/CDataFileSocket.h"

#include "DataTestSupport.h"

#include <CarbonCore/Files.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A private directory for one test. Each test declares it first, so it is destroyed last, after
// the sockets that hold its files open.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp overwrites the six X's in place, so the string has to be writable, and it holds
        // the real path afterwards.
        std::string pattern = std::string(KINOPORT_BINARY_DIR) + "/dsfile-XXXXXX";
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        mPath = pattern;
    }
    ~Scratch() { (void)std::system(("rm -rf '" + mPath + "'").c_str()); }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Byte i holds i + 1, so a value read back tells its offset: 51 can only come from offset 50. No
// byte is 0, which sets written data apart from the zeros of a gap.
std::vector<uint8_t> Hundred()
{
    std::vector<uint8_t> v(100);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = uint8_t(i + 1);
    return v;
}

// The file is closed before the path is returned. That flushes the stdio buffer, so a socket that
// opens the path finds all 100 bytes.
std::string MakeFile(const Scratch& dir, const char* name)
{
    const std::string path = dir / name;
    const auto bytes = Hundred();
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

// Reads through a descriptor of its own and so sees just what has reached the kernel, not what a
// FILE still buffers. It makes a single read of at most 4096 bytes, enough for these files; a
// missing file gives an empty vector.
std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::vector<uint8_t> v(4096);
    const int fd = open(path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? read(fd, v.data(), v.size()) : 0;
    if (fd >= 0)
        close(fd);
    // A failed read returns -1, which would become a huge size if it were cast without the clamp.
    v.resize(size_t(std::max<ssize_t>(n, 0)));
    return v;
}

// Goes from path to FSRef to data fork, so the file must already exist. The caller has to see to
// the closing, either by giving the fork to a socket that owns it or with FSCloseFork.
FSIORefNum OpenFork(const std::string& path, SInt8 permission, FSRef* refOut = nullptr)
{
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), 0);
    HFSUniStr255 name;
    EXPECT_EQ(FSGetDataForkName(&name), 0);
    FSIORefNum fork = 0;
    EXPECT_EQ(FSOpenFork(&ref, name.length, name.unicode, permission, &fork), 0);
    if (refOut)
        *refOut = ref;
    return fork;
}

}   // namespace

TEST(FileSocketTest, BigFilePullSocketCutsReadsToTheSize)
{
    Scratch dir;
    const std::string path = MakeFile(dir, "hundred");
    CBigFilePullSocket socket(TFSSpec(path.c_str()), fsRdPerm);
    EXPECT_EQ(socket.GetLength(), 100);
    std::vector<uint8_t> out(64);
    // From offset 50 only 50 of the 64 bytes asked for are left, so the count is cut and the last
    // byte, out[49], is the file's 100.
    EXPECT_EQ(socket.Read(out.data(), 64, 50), 50);
    EXPECT_EQ(out[0], 51);
    EXPECT_EQ(out[49], 100);
    EXPECT_EQ(socket.Read(out.data(), 64, 150), 0);   // past the end: nothing
    EXPECT_EQ(socket.Read(out.data(), 10, 0), 10);
    // The read before took bytes 0 to 9 and left the position at 10, where the value is 11.
    EXPECT_EQ(socket.Read(out.data(), 10, kPositionCurrent), 10);   // on from the file's position
    EXPECT_EQ(out[0], 11);
    // The lambda only constructs the socket, so the failure must come from the constructor. The
    // path-opened sockets differ: they report a missing file at the first transfer.
    EXPECT_NE(DataStatusOf([&] { CBigFilePullSocket missing(TFSSpec((dir / "none").c_str()), fsRdPerm); }), 0);
}

TEST(FileSocketTest, ForkSocketsReadShortAtTheEndAndCloseOwnedForks)
{
    Scratch dir;
    const std::string path = MakeFile(dir, "fork");
    FSIORefNum fork = OpenFork(path, fsRdPerm);
    {
        // The true hands the fork to the socket, and the 1 is the frame size in bytes. The inner
        // block ends the socket's life so that the fork can be probed afterwards.
        CDataFSReadSocket socket(fork, true, 1);
        std::vector<uint8_t> out(64);
        EXPECT_EQ(socket.Read(out.data(), 64, 50), 50);
        EXPECT_EQ(socket.Read(out.data(), 10, 100), 0);   // at the end: no error
        EXPECT_EQ(socket.Read(out.data(), 5, 20), 5);
        // The read of 5 bytes at 20 left the mark at 25, and offset 25 holds 26.
        EXPECT_EQ(socket.Read(out.data(), 5, kPositionCurrent), 5);   // at the fork's mark
        EXPECT_EQ(out[0], 26);
        SInt64 size = 0;
        ASSERT_EQ(FSGetForkSize(fork, &size), 0);
        EXPECT_EQ(socket.GetLength(), size);
    }
    SInt64 size = 0;
    EXPECT_EQ(FSGetForkSize(fork, &size), -51);   // the owned fork was closed

    FSIORefNum borrowed = OpenFork(path, fsRdPerm);
    {
        CDataFSReadSocket wide(borrowed, false, 4);
        // Lengths count frames: 100 bytes in frames of 4 are 25.
        EXPECT_EQ(wide.GetLength(), 25);
    }
    EXPECT_EQ(FSGetForkSize(borrowed, &size), 0);   // not owned: still open
    (void)FSCloseFork(borrowed);
    // The fork number is stale by now. The constructor accepts it, and the bad reference number
    // shows only when the socket is used, as -51.
    CDataFSReadSocket closed(borrowed, false, 1);
    uint8_t byte;
    EXPECT_EQ(DataStatusOf([&] { (void)closed.Read(&byte, 1, 0); }), -51);
    EXPECT_EQ(DataStatusOf([&] { (void)closed.GetLength(); }), -51);

    FSIORefNum writable = OpenFork(path, fsRdWrPerm);
    CDataFSWriteSocket writer(writable, true, 2);
    const uint8_t data[] = {9, 8, 7, 6};
    // Count and position are both in 2-byte frames, so 2 frames at position 10 are 4 bytes from
    // byte 20.
    writer.Write(data, 2, 10);   // bytes 20..23
    // Goes on at byte 24 and puts the first frame, 9 and 8, there again.
    writer.Write(data, 1, kPositionCurrent);
    // The writer is still open here, so the check also shows that the fork socket holds no written
    // bytes back. The size stays 100 because the writes only replace bytes.
    const auto bytes = FileBytes(path);
    ASSERT_EQ(bytes.size(), 100u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 26), (std::vector<uint8_t>{9, 8, 7, 6, 9, 8}));
}

TEST(FileSocketTest, StdioSocketsSeekWrapAndMeasure)
{
    Scratch dir;
    const std::string path = MakeFile(dir, "stdio");
    // A looping socket has no end to measure, so it answers kPositionCurrent for its length
    // whatever the frame size is.
    for (const int32_t fs : {1, 4}) {
        CDataFILESocketEndless endless(fopen(path.c_str(), "rb"), true, fs, 10);
        EXPECT_EQ(endless.GetLength(), kPositionCurrent);
    }
    CDataFILESocketEndless endless(fopen(path.c_str(), "rb"), true, 1, 10);
    uint8_t byte = 0;
    // The loop is 10 frames long, so position 23 wraps to 23 - 20 = 3, and frame 3 holds the value
    // 4.
    EXPECT_EQ(endless.Read(&byte, 1, 23), 1);
    EXPECT_EQ(byte, 4);   // frame 3
    EXPECT_EQ(endless.Read(&byte, 1, kPositionCurrent), 1);
    EXPECT_EQ(byte, 5);   // on from the stream's offset

    CDataFILESocket file(fopen(path.c_str(), "r+b"), true, 4);
    EXPECT_EQ(file.GetLength(), 25);
    std::vector<uint8_t> out(16);
    // Frame 24 is the last of the 25. Four frames are asked for, 4 bytes remain, and the result
    // counts frames, not bytes.
    EXPECT_EQ(file.Read(out.data(), 4, 24), 1);
    const uint8_t data[] = {1, 2, 3, 4};
    // Frame 2 starts at byte 2 * 4 = 8, the offset checked below.
    file.Write(data, 1, 2);
    // Without the flush the frame could still sit in the stdio buffer, where the separate
    // descriptor in FileBytes would not see it.
    file.Flush(false);
    EXPECT_EQ(FileBytes(path)[8], 1);
    // 2^30 frames of 4 bytes are 2^32 bytes. The request has to be refused before any transfer,
    // since the buffer holds only 16 bytes.
    EXPECT_EQ(DataStatusOf([&] { (void)file.Read(out.data(), int64_t(1) << 30, 0); }), -50);
}

TEST(FileSocketTest, StdioOnAPipeHasNoPositionsButCopiesEverything)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    CDataFILESocket reader(fdopen(fds[0], "rb"), true, 1);
    FILE* writeEnd = fdopen(fds[1], "wb");
    // The writer only borrows its stream, because the test has to close that end itself further
    // down; the reader owns its own.
    CDataFILESocket writer(writeEnd, false, 1);
    const auto bytes = Hundred();
    uint8_t byte = 0;
    // A write at an explicit position throws on a pipe, while a read at one quietly returns 0.
    // Neither moves a byte, so the copy below still has to deliver all 100.
    EXPECT_EQ(DataStatusOf([&] { writer.Write(bytes.data(), 1, 5); }), -50);
    writer.Write(bytes.data(), 100, kPositionCurrent);
    writer.Flush(false);
    EXPECT_EQ(reader.Read(&byte, 1, 0), 0);   // a pipe has no positions: a read at one gives nothing
    EXPECT_EQ(reader.GetLength(), kPositionCurrent);
    // Has to come before CopyTo: with a write end still open the pipe never reports its end, and
    // the copy would wait forever on this one thread.
    fclose(writeEnd);   // the end of the stream for the reader
    RecordingPushSocket sink(1);
    reader.CopyTo(sink, 30, nullptr);
    // The pieces are joined before comparing, so the test does not depend on how the copy divides
    // the stream.
    std::vector<uint8_t> copied;
    for (const auto& w : sink.mWrites)
        copied.insert(copied.end(), w.bytes.begin(), w.bytes.end());
    EXPECT_EQ(copied, bytes);
}

TEST(FileSocketTest, PathOpenedSocketsAndMissingFiles)
{
    Scratch dir;
    const std::string path = MakeFile(dir, "path");
    CDataFilePullSocket pull(path.c_str(), 4, O_RDONLY, 0);
    EXPECT_EQ(pull.GetLength(), 25);
    // With FD_CLOEXEC a program started by exec does not inherit the descriptor.
    EXPECT_TRUE(fcntl(pull.GetDescriptor(), F_GETFD) & FD_CLOEXEC);
    std::vector<uint8_t> out(8);
    // Frame 1 begins at byte 4, which holds 5, and two frames of 4 bytes just fill the buffer.
    EXPECT_EQ(pull.Read(out.data(), 2, 1), 2);
    EXPECT_EQ(out[0], 5);

    CDataFileSocket both((dir / "both").c_str(), 1, O_RDWR | O_CREAT, 0600);
    both.Write(out.data(), 8, 0);
    EXPECT_EQ(both.GetLength(), 8);
    EXPECT_EQ(both.Read(out.data(), 3, 5), 3);

    struct Case {
        const char* name;
        std::function<void()> call;
        int status;
    };
    // Neither constructor throws when its open fails. The socket then has descriptor -1 and an
    // unknown length, and the error waits for the first read or write.
    CDataFilePullSocket missing((dir / "missing").c_str(), 1, O_RDONLY, 0);
    // O_CREAT makes a file but no directories, so this open has to fail.
    CDataFilePushSocket nowhere((dir / "no/such/file").c_str(), 1, O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(missing.GetLength(), kPositionCurrent);
    EXPECT_EQ(missing.GetDescriptor(), -1);
    // -36 means that there is no open file to transfer with; -50 means that the request itself is
    // refused. In the last row 2^29 frames of 4 bytes are 2^31 bytes, one more than a signed
    // 32-bit count can hold.
    const Case cases[] = {
        {"read of a missing file", [&] { (void)missing.Read(out.data(), 1, 0); }, -36},
        {"read at the current position", [&] { (void)missing.Read(out.data(), 1, kPositionCurrent); }, -36},
        {"write where no file can be made", [&] { nowhere.Write(out.data(), 1, 0); }, -36},
        {"2 GiB in one transfer", [&] { (void)pull.Read(out.data(), int64_t(1) << 29, 0); }, -50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DataStatusOf(c.call), c.status);
    }
}

TEST(FileSocketTest, BigFilePushSocketCreatesMissingFilesOnlyWithAType)
{
    Scratch dir;
    const std::string untyped = dir / "untyped";
    // With type 0 the constructor fails for a missing file, and the next check makes sure that it
    // leaves no empty file behind.
    EXPECT_NE(DataStatusOf([&] { CBigFilePushSocket s(TFSSpec(untyped.c_str()), fsRdWrPerm, 0); }), 0);
    EXPECT_FALSE(TFSSpec(untyped.c_str()).Exists());

    const std::string typed = dir / "typed";
    {
        CBigFilePushSocket socket(TFSSpec(typed.c_str()), fsRdWrPerm, 0x54455854);   // 'TEXT'
        const auto bytes = Hundred();
        // The file is new, so starting at 5 leaves bytes 0 to 4 as zeros. The data takes 5 to 14
        // and the next write 15 to 17, which makes 18 bytes.
        socket.Write(bytes.data(), 10, 5);
        socket.Write(bytes.data() + 50, 3, kPositionCurrent);
    }
    const auto content = FileBytes(typed);
    ASSERT_EQ(content.size(), 18u);
    EXPECT_EQ(content[0], 0);
    EXPECT_EQ(content[5], 1);
    EXPECT_EQ(std::vector<uint8_t>(content.begin() + 15, content.end()), (std::vector<uint8_t>{51, 52, 53}));
    OSType creator = 0, type = 0;
    TFSSpec(typed.c_str()).GetCreatorAndType(&creator, &type);
    // The test passes only a type; the creator is set without being asked for.
    EXPECT_EQ(creator, OSType(0x43447233));   // 'CDr3'
    EXPECT_EQ(type, OSType(0x54455854));
}

// A file-size limit makes the kernel take only part of a write: the path-opened and fork sockets say -36
// and keep what was accepted.
TEST(FileSocketTest, ShortWritesUnderAFileSizeLimitAreIOErrors)
{
    Scratch dir;
    const auto bytes = Hundred();
    const std::string viaPath = dir / "limited-path";
    const std::string viaFork = MakeFile(dir, "limited-fork");
    // Both sockets are opened before the limit is lowered. This file starts empty, while the
    // fork's file already has 100 bytes.
    CDataFilePushSocket path(viaPath.c_str(), 1, O_WRONLY | O_CREAT, 0600);
    FSIORefNum fork = OpenFork(viaFork, fsRdWrPerm);
    CDataFSWriteSocket forkSocket(fork, true, 1);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write that starts at the limit raises SIGXFSZ, whose default action ends the process.
    // Ignored, it becomes an ordinary write error.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered. A process may raise it again up to the hard limit, so no
    // privilege is needed to restore it.
    limited.rlim_cur = 150;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    path.Write(bytes.data(), 100, 0);
    // The file holds 100 bytes and the limit is 150, so the kernel takes 50 of these 100. The fork
    // write below starts at 100 too and meets the same limit.
    const int pathStatus = DataStatusOf([&] { path.Write(bytes.data(), 100, kPositionCurrent); });
    const int forkStatus = DataStatusOf([&] { forkSocket.Write(bytes.data(), 100, 100); });
    // The limit holds for the whole process, including any file the test output goes to, so it is
    // lifted before the statuses are checked.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(pathStatus, -36);
    EXPECT_EQ(forkStatus, -36);
    EXPECT_EQ(FileBytes(viaPath).size(), 150u);
    EXPECT_EQ(FileBytes(viaFork).size(), 150u);
}
