// The transport-stream handler through the Component Manager: a recording named by an alias is served as
// its program stream, any other file as its own bytes, sizes above 4 GiB as the frame answers them.

#include "components/datahandlers/TSDataHandler.h"

#include "DataHandlerTestSupport.h"
#include "TSRecordingFixtures.h"

#include "qtutils/movies/QTUtilsComponentHooks.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

using namespace dhtest;
using tsfixtures::Recording;

// The file must exist, since an FSRef can't be made for a missing one. The caller disposes of the
// handle.
Handle MinimalAlias(const std::string& path)
{
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

// Reads without a completion procedure and returns the buffer at once, so the data has to be in
// place when the call returns. The 0xEE filling makes bytes the handler didn't write stand out.
Bytes Read(ComponentInstance ci, SInt64 offset, SInt32 count, ComponentResult* result)
{
    Bytes b(size_t(count), 0xEE);
    const wide at = Wide(offset);
    *result = DataHScheduleData64(ci, reinterpret_cast<Ptr>(b.data()), &at, count, nullptr, nullptr, nullptr);
    return b;
}

class TSDataHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        component = TSDataHandler::Register();
        ASSERT_NE(component, nullptr);
    }
    // Sets the alias of the file into the instance.
    void Target(ComponentInstance ci, const std::string& path)
    {
        // The handle is disposed of right after the call, yet the later reads and DataHGetDataRef
        // must work, so the instance can't depend on the caller's handle.
        Handle alias = MinimalAlias(path);
        ASSERT_EQ(DataHSetDataRef(ci, alias), noErr);
        DisposeHandle(alias);
    }
    Component component = nullptr;
    scantest::TempFolder folder;
};

TEST_F(TSDataHandlerTest, RegistersOnceAndFillsTheUtilityHooks)
{
    // SetUp has registered the handler already; a second call must return the same component and
    // not add another.
    EXPECT_EQ(TSDataHandler::Register(), component);
    ComponentDescription d{};
    ASSERT_EQ(GetComponentInfo(component, &d, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(d.componentType, FourCC("dhlr"));
    EXPECT_EQ(d.componentSubType, FourCC("MPTS"));
    EXPECT_EQ(d.componentManufacturer, FourCC("VrNw"));
    // Nothing in this program sets them: the library's static initialiser did.
    EXPECT_EQ(GetQTUtilsComponentHooks().registerTSDataHandler, &TSDataHandler::Register);
    EXPECT_EQ(GetQTUtilsComponentHooks().isTSFile, &IsTSFile);
    EXPECT_EQ(QTUtilsComponents::RegisterTSDataHandler(), component);
    const std::string rec = folder.Write("hook.ts", Recording(128));
    EXPECT_TRUE(QTUtilsComponents::IsTSFile(TFSSpec(rec.c_str())));
}

TEST_F(TSDataHandlerTest, ARecordingReadsAsItsProgramStream)
{
    const std::string path = folder.Write("rec.ts", Recording(128));
    Instance ci(component);
    Target(ci, path);
    wide size64{};
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
    // Each 188-byte transport packet is served as a block of 198 bytes, so 128 packets give 128 *
    // 198 = 25344.
    EXPECT_EQ(Value(size64), 25344);
    SInt32 size32 = 0;
    EXPECT_EQ(DataHGetFileSize(ci, &size32), noErr);
    EXPECT_EQ(size32, 25344);
    EXPECT_EQ(DataHGetAvailableFileSize(ci, &size32), noErr);
    EXPECT_EQ(size32, 25344);

    // Reading the same file directly gives the bytes to expect. IsConverting is asserted first, as
    // otherwise the comparison could be made with the raw packets.
    CTSFile direct(TFSSpec(path.c_str()), true);
    direct.Open(fsRdPerm);
    ASSERT_TRUE(direct.IsConverting());
    Bytes expected(25344);
    direct.ReadAt(expected.data(), 25344, 0);
    ComponentResult r = 1;
    EXPECT_EQ(Read(ci, 0, 25344, &r), expected);
    EXPECT_EQ(r, noErr);
    // Starts 11 bytes into block 5 (5 * 198 = 990) and ends inside block 8, so the read crosses
    // block borders at both ends.
    EXPECT_EQ(Read(ci, 1001, 777, &r), Bytes(expected.begin() + 1001, expected.begin() + 1778));
    EXPECT_EQ(r, noErr);
    Bytes b(16);
    // The call with a 32-bit offset, here at the start of the second block.
    EXPECT_EQ(DataHScheduleData(ci, reinterpret_cast<Ptr>(b.data()), 198, 16, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(b, Bytes(expected.begin() + 198, expected.begin() + 214));
    // One byte is left but two are asked for: the read fails with paramErr and isn't shortened.
    Read(ci, 25343, 2, &r);
    EXPECT_EQ(r, paramErr);

    UInt8 str[256] = {};
    EXPECT_EQ(DataHGetFileName(ci, str), noErr);
    // The name is that of the served stream and not rec.ts.
    EXPECT_EQ(TextOf(str), "test.mpg");
    EXPECT_EQ(DataHGetMIMEType(ci, str), noErr);
    EXPECT_EQ(TextOf(str), "video/x-mpeg");
    OSType type = 0;
    EXPECT_EQ(DataHGetMacOSFileType(ci, &type), noErr);
    EXPECT_EQ(type, FourCC("MPEG"));
    SInt32 ms = 0;
    EXPECT_EQ(DataHGetScheduleAheadTime(ci, &ms), badComponentSelector);

    // The alias it hands back names the same file.
    Handle got = nullptr;
    // The handle belongs to the caller, who disposes of it below.
    ASSERT_EQ(DataHGetDataRef(ci, &got), noErr);
    Boolean equal = false;
    EXPECT_EQ(DataHCompareDataRef(ci, got, &equal), noErr);
    EXPECT_TRUE(equal);
    DisposeHandle(got);
}

TEST_F(TSDataHandlerTest, AFileThatIsNoRecordingReadsAsItself)
{
    Bytes text(5000);
    // Lower-case letters run from 0x61 to 0x7A, so the transport stream's sync byte 0x47 doesn't
    // occur.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = UInt8('a' + i % 26);
    Instance ci(component);
    Target(ci, folder.Write("notes.txt", text));
    wide size64{};
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
    EXPECT_EQ(Value(size64), 5000);
    ComponentResult r = 1;
    EXPECT_EQ(Read(ci, 0, 5000, &r), text);
    EXPECT_EQ(r, noErr);

    // Re-targeting the instance reopens its file: now a recording.
    Target(ci, folder.Write("rec.ts", Recording(128)));
    // The size must change from 5000 to that of the recording; a file kept open from the first
    // target would show here.
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
    EXPECT_EQ(Value(size64), 25344);
}

TEST_F(TSDataHandlerTest, ARecordingAbove4GiBAnswersTheLow32Bits)
{
    // Sparse: a real recording in the first packets and in the prober's window, holes elsewhere.
    constexpr SInt64 kPackets = 23'000'000;
    // 23000000 * 188 = 4324000000 bytes, so the file itself is past 4 GiB, not just the stream
    // made from it.
    constexpr SInt64 kSize = kPackets * 188;
    const Bytes head = Recording(2000);
    const std::string path = folder.Path("big.ts");
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // A third of the size, rounded down to a whole packet: 7666666 * 188 = 1441333208. Unaligned,
    // the packets written there would be out of step with those at the start.
    const SInt64 window = kSize / 3 / 188 * 188;
    // ftruncate sets the length without filling the file. The first failure stops the later
    // writes, and the assertion waits until the descriptor is closed.
    bool written = ftruncate(fd, kSize) == 0;
    written = written && pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size());
    written = written && pwrite(fd, head.data(), head.size(), window) == ssize_t(head.size());
    close(fd);
    ASSERT_TRUE(written);

    Instance ci(component);
    Target(ci, path);
    const SInt64 v = kPackets * 198;
    wide size64{};
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
    EXPECT_EQ(Value(size64), v);
    SInt32 size32 = 0;
    EXPECT_EQ(DataHGetFileSize(ci, &size32), noErr);
    // 4554000000 doesn't fit in 32 bits; what remains is 4554000000 - 4294967296 = 259032704.
    EXPECT_EQ(UInt32(size32), UInt32(UInt64(v)));
    EXPECT_EQ(DataHGetAvailableFileSize(ci, &size32), noErr);
    // Unlike the call above, this one answers with the largest signed value when the size doesn't
    // fit.
    EXPECT_EQ(size32, 0x7FFFFFFF);
    // The hole past 4 GiB reads as zero blocks; the last byte is there, one past it is not.
    ComponentResult r = 1;
    // Ends exactly on the last byte. Read fills its buffer with 0xEE, so the zeros must have been
    // written by the handler.
    EXPECT_EQ(Read(ci, v - 1000, 1000, &r), Bytes(1000, 0));
    EXPECT_EQ(r, noErr);
    Read(ci, v - 1, 2, &r);
    EXPECT_EQ(r, paramErr);
    unlink(path.c_str());
}

}   // namespace
