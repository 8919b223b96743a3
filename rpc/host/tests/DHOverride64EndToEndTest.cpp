// The override object driven by the test parent in a real Kinoport child: the child calls the parent's
// object back at every write of an export through the override, for the chunk information and for the
// header size, and the files it writes are read by ffprobe and ffmpeg.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostDHOverride64.h"
#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostUQTUtils64Inspection.h"
#include "rpc/host/CKinoportParent.h"

#include "sharedpool/CSharedRawPointer.h"
#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxMarshalPeer.h"

#include "foundation/LException.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>
#include <mach/mach.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

/// The bytes of an alias record of an item that need not exist yet.
MxElement AliasBytes(const std::string& folder, const std::string& name)
{
    FSRef parent;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &parent, nullptr), noErr);
    std::vector<UniChar> u(name.begin(), name.end());
    AliasHandle alias = nullptr;
    Boolean isDirectory = false;
    EXPECT_EQ(FSNewAliasMinimalUnicode(&parent, u.size(), u.data(), &alias, &isDirectory), noErr);
    if (!alias)
        return MxElement(FourCC("data"), 0);
    const Size size = GetHandleSize(reinterpret_cast<Handle>(alias));
    MxElement e(FourCC("data"), uint32_t(size), *alias);
    DisposeHandle(reinterpret_cast<Handle>(alias));
    return e;
}

// Made, tied, read back, called nested and deleted, in the child the parent started.
void CheckTieCycle(CQTChild& child, const std::string& folder)
{
    ASSERT_TRUE(child.qt) << "the child did not link";
    CHostQT64& qt = *child.qt;
    CHostDHOverride64 object(child.parent.GetChildModule());
    ASSERT_NE(object.Remote(), 0u);
    EXPECT_LE(object.Remote(), 0xFFFFFFFFu);
    EXPECT_NE(object.GetDataHandler(), 0u);
    EXPECT_EQ(object.GetDataHandler(), object.GetDataHandler());

    const uint64_t alias = qt.NewHandleFromData(AliasBytes(folder, "never.mov"));
    EXPECT_EQ(object.GetAliasOverride(alias), 0u);
    object.SetAliasOverride(alias, object.Remote());
    EXPECT_EQ(object.GetAliasOverride(alias), object.Remote());
    // Null handle and null object: nothing changes.
    object.SetAliasOverride(0, object.Remote());
    object.SetAliasOverride(alias, 0);
    EXPECT_EQ(object.GetAliasOverride(alias), object.Remote());
    // A value that names no object, or no handle, is refused.
    EXPECT_EQ(CodeOf([&] { object.SetAliasOverride(alias, 0x7777); }), -10101002);
    EXPECT_EQ(CodeOf([&] { (void)object.GetAliasOverride(0x7778); }), -10101002);

    // The kind-3 method goes on to this object, nested inside the call: our bytes go to the child and
    // come back to us as our own address.
    vm_address_t at = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &at, 4096, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    char* bytes = reinterpret_cast<char*>(at);
    std::memcpy(bytes + 40, "abcdef", 6);
    MxElement pointer;
    {
        const MxMarshalPeerScope to(child.parent.GetChildModule()->GetUID());
        pointer = MarshalRawPointer(bytes + 40);
    }
    ASSERT_EQ(pointer.Tag(), kSharedRegionRefTag);
    const char* seenAt = nullptr;
    bool inside = false, seenInside = false;
    object.onWrite = [&](const CHostDHOverride64::Write& w) {
        seenInside = inside;
        if (!w.bytes.empty())
            seenAt = w.at;
    };
    inside = true;
    object.CallWriteCallback(pointer, 6, int64_t(1) << 33);
    object.CallWriteCallback(MarshalRawPointer(nullptr), 6, 7);
    inside = false;
    EXPECT_TRUE(seenInside);
    const auto writes = object.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].position, int64_t(1) << 33);
    EXPECT_EQ(writes[0].length, 6);
    EXPECT_EQ(writes[0].bytes, "abcdef");
    EXPECT_EQ(seenAt, bytes + 40);
    EXPECT_EQ(writes[1].position, 7);
    EXPECT_TRUE(writes[1].bytes.empty());   // the null pointer names no bytes
    (void)vm_deallocate(mach_task_self(), at, 4096);

    object.DeleteRemote();
    EXPECT_EQ(object.GetAliasOverride(alias), 0u);
    EXPECT_EQ(CodeOf([&] { object.SetAliasOverride(alias, 0x1000); }), -10101002);
    qt.DisposeHandle(alias);
}

class DHOverride64EndToEndTest : public TSharedChildTest<DHOverride64EndToEndTest, CQTChild> {
protected:
    static void SetUpTestSuite()
    {
        sChild = new CQTChild(KINOPORT_TEST_PROGRAM);
        sSource = FixtureFolder() + "/dhoverride64-h264-aac.mov";
        sHaveSource = HaveProgram("ffmpeg") && HaveProgram("ffprobe") &&
                      MakeFixture(sSource, "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                           "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -preset "
                                           "ultrafast -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k");
    }
    void SetUp() override
    {
        ASSERT_TRUE(sChild->qt) << "Kinoport-test did not link";
        ASSERT_FALSE(dir.path.empty());
        (void)CHostCallbackLog::Take();
    }
    void TearDown() override
    {
        for (uint64_t h : handles)
            QT().DisposeHandle(h);
        if (movie)
            QT().DisposeMovie(movie);
        if (exporter)
            QT().CloseComponent(exporter);
    }
    CHostQT64& QT() { return *sChild->qt; }
    MxModule* Child() { return sChild->parent.GetChildModule(); }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    uint64_t AliasHandle(const std::string& name)
    {
        const uint64_t h = QT().NewHandleFromData(AliasBytes(dir.path, name));
        handles.push_back(h);
        return h;
    }
    /// Opens the source movie in the child as a client opens every movie, and the exporter.
    void OpenSource()
    {
        if (!sHaveSource)
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        CHostUQTUtils64Inspection utilities(Child());
        ASSERT_EQ(utilities.NewMovieExtended(TFSSpec(sSource.c_str()), 0x800, movie), 0);
        ASSERT_NE(movie, 0u);
        exporter = QT().OpenDefaultComponent(Code("spit"), Code("MooV"));
        ASSERT_NE(exporter, 0u);
    }
    int32_t Export(uint64_t alias)
    {
        return QT().MovieExportToDataRef(exporter, alias, Code("alis"), movie, 0, 0, QT().GetMovieDuration(movie));
    }

    static std::string sSource;
    static bool sHaveSource;
    CPrivateFolder dir{"dhoverride64"};
    std::vector<uint64_t> handles;
    uint64_t movie = 0, exporter = 0;
};
std::string DHOverride64EndToEndTest::sSource;
bool DHOverride64EndToEndTest::sHaveSource = false;

TEST_F(DHOverride64EndToEndTest, TheObjectIsTiedReadBackAndUntiedByItsDeletion) { CheckTieCycle(*sChild, dir.path); }

TEST(DHOverride64KinoportTest, TheRealProgramServesTheObject)
{
    CPrivateFolder dir("dhoverride64");
    ASSERT_FALSE(dir.path.empty());
    CQTChild child(KINOPORT_PROGRAM);
    CheckTieCycle(child, dir.path);
}

TEST_F(DHOverride64EndToEndTest, EveryWriteReachesTheClientAndSplitPiecesAreTheUntiedExport)
{
    OpenSource();
    // The override is registered on demand, as a client asks for it; from then on the untied export
    // goes through it too (only delegating).
    CHostDHOverride64 object(Child());
    ASSERT_NE(object.GetDataHandler(), 0u);
    const uint64_t plain = AliasHandle("whole.mov");
    ASSERT_EQ(Export(plain), 0);
    const std::string whole = ReadAll(Path("whole.mov"));
    ASSERT_GT(whole.size(), 30000u);
    EXPECT_TRUE(object.Writes().empty());

    object.headerSize.value = 0;
    const uint64_t out = AliasHandle("part0.mov");
    object.SetAliasOverride(out, object.Remote());
    ASSERT_EQ(object.GetAliasOverride(out), object.Remote());
    const int64_t third = int64_t(whole.size() / 3);
    std::vector<AVFileChunk> segments;
    for (int k = 0; k < 3; ++k)
        segments.push_back({TFSSpec(Path("part" + std::to_string(k) + ".mov").c_str()), k * third, k});
    object.info.SetSegments(segments);
    object.info.positionMultiplier = 1;
    object.info.positionDivisor = 0;
    ASSERT_EQ(Export(out), 0);

    const std::string joined = ReadAll(Path("part0.mov")) + ReadAll(Path("part1.mov")) + ReadAll(Path("part2.mov"));
    EXPECT_FALSE(ReadAll(Path("part2.mov")).empty());
    EXPECT_TRUE(joined == whole) << joined.size() << " for " << whole.size();
    std::ofstream(Path("joined.mov"), std::ios::binary) << joined;
    EXPECT_EQ(FrameMD5(Path("joined.mov")), FrameMD5(sSource));

    // Each write was seen once, in order, with the bytes that landed at its position.
    const auto writes = object.Writes();
    ASSERT_FALSE(writes.empty());
    int64_t end = 0;
    for (const auto& w : writes) {
        ASSERT_EQ(w.position, end);
        ASSERT_EQ(int64_t(w.bytes.size()), int64_t(w.length));
        ASSERT_EQ(w.bytes, whole.substr(size_t(w.position), size_t(w.length))) << w.position;
        end += w.length;
    }
    EXPECT_EQ(end, int64_t(whole.size()));
    // One fetch per write and one for the exporter's size question; one header question.
    EXPECT_EQ(object.InfoFetches(), int(writes.size()) + 1);
    EXPECT_EQ(object.HeaderQuestions(), 1);
}

TEST_F(DHOverride64EndToEndTest, AHeaderAreaRunReadsInFFprobe)
{
    OpenSource();
    CHostDHOverride64 object(Child());
    ASSERT_NE(object.GetDataHandler(), 0u);
    object.headerSize.value = 4096;
    const uint64_t out = AliasHandle("header.mov");
    object.SetAliasOverride(out, object.Remote());
    ASSERT_EQ(Export(out), 0);
    const std::string file = ReadAll(Path("header.mov"));
    ASSERT_GT(file.size(), 4096u);
    EXPECT_EQ(file.substr(0, 8), std::string("\0\0\x10\0free", 8));
    EXPECT_EQ(file.substr(8, 4088), std::string(4088, '\0'));
    EXPECT_EQ(object.HeaderQuestions(), 1);
    ASSERT_FALSE(object.Writes().empty());
    EXPECT_EQ(object.Writes().front().position, 4096);
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(Path("header.mov"), {}, &probe));
    EXPECT_EQ(probe["streams"].items.size(), 2u);
    EXPECT_EQ(FrameMD5(Path("header.mov")), FrameMD5(sSource));
}

TEST_F(DHOverride64EndToEndTest, AMalformedHeaderAnswerEndsTheExport)
{
    OpenSource();
    CHostDHOverride64 object(Child());
    ASSERT_NE(object.GetDataHandler(), 0u);
    object.headerSize = CHostHeaderSize{4096, 8};
    const uint64_t out = AliasHandle("bad.mov");
    object.SetAliasOverride(out, object.Remote());
    // The protocol error, as far as the Toolbox's 16-bit status carries it.
    EXPECT_EQ(Export(out), int16_t(-10101002));
    EXPECT_EQ(object.HeaderQuestions(), 1);
    EXPECT_TRUE(object.Writes().empty());
}

}   // namespace
