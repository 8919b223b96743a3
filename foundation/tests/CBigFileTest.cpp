/*
 * Drives CBigFile on real files in a scratch folder: positions beyond 32 bits, reads at the end of
 * the file, the two forks, renaming, deletion and running out of descriptors. Each test creates an
 * empty file through NewFile and has to open it before any reading or writing. Reads and writes
 * return the position after the transfer, and failures arrive as thrown codes that are compared
 * through ThrownCode.
 */
#include "foundation/CBigFile.h"

#include "FileTestSupport.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {
// Cast before the shift, which would overflow an int. The value lies above 2^32, so a position cut
// to 32 bits would land at 1 GiB and be noticed.
constexpr SInt64 kFiveGiB = SInt64(5) << 30;

TFSSpec NewFile(const ScratchFolder& dir, const char* name)
{
    TFSSpec spec((dir / name).c_str());
    spec.CreateFile(0, 0);
    return spec;
}
} // namespace

TEST(CBigFileTest, PositionedIOPastFourGiBOnASparseFile)
{
    ScratchFolder dir;
    CBigFile file(NewFile(dir, "big"));
    file.Open(fsRdWrPerm);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.WriteAt("tail", 4, kFiveGiB), kFiveGiB + 4);
    // Writing the start after the end shows that a write at a low position does not shorten the
    // file.
    EXPECT_EQ(file.WriteAt("head", 4, 0), 4);
    EXPECT_EQ(file.GetSize(), kFiveGiB + 4);
    char buf[8] = {};
    EXPECT_EQ(file.ReadAt(buf, 4, kFiveGiB), kFiveGiB + 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(file.GetPosition(), kFiveGiB + 4);
    // A read past the end throws -39 and leaves the position alone.
    file.SetPosition(kFiveGiB);
    // Eight bytes are asked for where only four remain.
    EXPECT_EQ(ThrownCode([&] { file.Read(buf, 8); }), eofErr);
    EXPECT_EQ(file.GetPosition(), kFiveGiB);
    struct stat st;
    ASSERT_EQ(stat((dir / "big").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, so less than 1 MiB is really allocated for a file of 5
    // GiB.
    EXPECT_LT(st.st_blocks * 512, SInt64(1) << 20);   // still sparse
    file.SetSize(kFiveGiB);
    EXPECT_EQ(file.GetSize(), kFiveGiB);
}

TEST(CBigFileTest, ClampedReadsNeverPassTheEnd)
{
    ScratchFolder dir;
    CBigFile file(NewFile(dir, "f"));
    file.Open(fsRdWrPerm);
    std::vector<char> data(1000, 'd');
    file.Write(data.data(), SInt32(data.size()));
    std::vector<char> buf(4096);
    SInt64 actual = -1;
    file.SetPosition(900);
    // From 900, only 100 of the 4096 bytes asked for exist, so the count is 100 and the new
    // position 1000. Exactly at the end the count is 0 without an error, but starting beyond it
    // throws.
    EXPECT_EQ(file.ReadClamped(buf.data(), 4096, &actual), 1000);
    EXPECT_EQ(actual, 100);
    EXPECT_EQ(file.GetPosition(), 1000);
    EXPECT_EQ(file.ReadClamped(buf.data(), 4096, &actual), 1000);
    EXPECT_EQ(actual, 0);
    file.SetPosition(1001);
    EXPECT_EQ(ThrownCode([&] { file.ReadClamped(buf.data(), 1, &actual); }), paramErr);
    // A read of nothing changes nothing.
    file.SetPosition(10);
    EXPECT_EQ(file.Read(buf.data(), 0), 10);
    EXPECT_EQ(ThrownCode([&] { file.Read(buf.data(), -1); }), paramErr);
}

TEST(CBigFileTest, ForksAreIndependentAndStateFollowsOpens)
{
    ScratchFolder dir;
    TFSSpec spec = NewFile(dir, "both");
    // Two objects share one spec and each opens its own fork, so neither size may affect the
    // other.
    CBigFile data(spec);
    CBigFile rsrc(spec);
    data.Open(fsRdWrPerm);
    rsrc.OpenResourceFork(fsRdWrPerm);
    EXPECT_FALSE(data.WasWritten());
    data.Write("data fork", 9);
    rsrc.Write("rsrc", 4);
    EXPECT_TRUE(data.WasWritten());
    EXPECT_EQ(data.GetSize(), 9);
    EXPECT_EQ(rsrc.GetSize(), 4);
    EXPECT_EQ(spec.GetForkSize(false), 9);
    EXPECT_EQ(spec.GetForkSize(true), 4);
    SInt16 first = data.GetForkRef();
    data.Open(fsRdPerm);   // closes the previous fork first
    EXPECT_FALSE(data.WasWritten());
    EXPECT_EQ(data.GetPosition(), 0);
    char buf[9];
    data.Read(buf, 9);
    EXPECT_EQ(std::string(buf, 9), "data fork");
    EXPECT_EQ(ThrownCode([&] { data.Write("x", 1); }), wrPermErr);
    // Returns the previous setting: caching was on, and the second call finds it off.
    EXPECT_TRUE(data.SetCached(false));
    EXPECT_FALSE(data.SetCached(true));
    data.Close();
    // Closing a closed file is allowed, whereas asking for its size throws.
    data.Close();
    EXPECT_FALSE(data.IsOpen());
    EXPECT_EQ(ThrownCode([&] { (void)data.GetSize(); }), rfNumErr);
    (void)first;
    // Naming a missing file is no error by itself; only opening it throws.
    EXPECT_EQ(ThrownCode([] {
                  CBigFile missing(TFSSpec((std::string(KINOPORT_BINARY_DIR) + "/no-such-file").c_str()));
                  missing.Open(fsRdPerm);
              }),
              fnfErr);
}

TEST(CBigFileTest, SpecFollowsTheOpenFileAndDeleteCloses)
{
    ScratchFolder dir;
    CBigFile file(NewFile(dir, "old"));
    file.Open(fsRdWrPerm);
    // Renamed behind the object's back, so its spec is out of date until it is refreshed from the
    // open fork.
    ASSERT_EQ(rename((dir / "old").c_str(), (dir / "new").c_str()), 0);
    file.UpdateSpecFromOpenFork();
    EXPECT_EQ(Utf8(file.GetName()), "new");
    file.Rename(TCFString("third"));
    EXPECT_TRUE(PathExists(dir / "third"));
    EXPECT_EQ(file.Delete(), noErr);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(PathExists(dir / "third"));
    CFile plain;
    EXPECT_EQ(ThrownCode([&] { plain.Open(fsRdPerm); }), paramErr);
}

TEST(CBigFileTest, TooManyOpenFilesRaisesTheLimitOnce)
{
    ScratchFolder dir;
    TFSSpec spec = NewFile(dir, "many");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 1024)
        GTEST_SKIP() << "hard descriptor limit too low";
    // dup returns the lowest free descriptor. If that is 5, the limit becomes 13 and at most
    // descriptors 5 to 12 are left, too few for the 16 opens below unless Open raises the limit.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit low = saved;
    low.rlim_cur = rlim_t(probe + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::unique_ptr<CBigFile>> files;
    for (int i = 0; i < 16; ++i) {
        files.push_back(std::make_unique<CBigFile>(spec));
        files.back()->Open(fsRdPerm);
    }
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    // The raised limit has been read by now, so the files can be closed and the old limit restored
    // before the check.
    files.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
    // One raise of 256 is room enough for all 16 files, so a larger value would mean it was raised
    // again.
    EXPECT_EQ(now.rlim_cur, low.rlim_cur + 256);
}
