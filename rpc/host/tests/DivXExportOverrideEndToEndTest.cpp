// The DivX exporter override driven by the test parent in the test build of Kinoport, which installs the
// exporter double (the shipped program has none, and its getter answers 0: the shim interface's tests).
// The parent exports its own frames and sound through the override, which asks the parent's callback
// object for the export's shape over the link; the double's output holds what the parent delivered.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostDivXExportOverride.h"
#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostUQTShims64.h"

#include "sharedpool/CSharedRawPointer.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 8, kHeight = 4, kFrames = 4, kRate = 8000, kBlock = 320, kBlocks = 4;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2, kBlockBytes = kBlock * 4;

const std::vector<std::string> kQuestions = {"GetDstWidth",        "GetDstHeight",         "GetTotalDuration true",
                                             "GetSoundSampleRate", "GetSoundChannelCount", "GetImageFrameRate",
                                             "GetYUVToRGBScaling"};

// ---- The test build, with the exporter double ----

using DivXTestChild = TClientsChild<CHostQT64, CHostDivXExportOverride, CHostUQTShims64>;

// One sample of the double's output: {track id, track type, time, size} big-endian, then the bytes.
struct RecordedSample {
    uint32_t trackID, type, time;
    Bytes bytes;
};

uint32_t BE32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

// The 'RECX' layout; empty when the file is not one.
std::vector<RecordedSample> ReadRecording(const std::string& path)
{
    const std::string s = ReadAll(path);
    std::vector<RecordedSample> out;
    if (s.size() < 8 || s.compare(0, 4, "RECX") != 0)
        return out;
    const uint32_t count = BE32(s, 4);
    if (count > (s.size() - 8) / 16)
        return out;
    size_t data = 8 + size_t(count) * 16;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 8 + size_t(i) * 16;
        const uint32_t size = BE32(s, at + 12);
        if (size > s.size() - data)
            return {};
        out.push_back({BE32(s, at), BE32(s, at + 4), BE32(s, at + 8),
                       Bytes(s.begin() + long(data), s.begin() + long(data + size))});
        data += size;
    }
    return out;
}

class DivXExportOverrideEndToEndTest : public TSharedChildTest<DivXExportOverrideEndToEndTest, DivXTestChild> {
protected:
    static void SetUpTestSuite() { sChild = new DivXTestChild(KINOPORT_TEST_PROGRAM); }
    void SetUp() override
    {
        ASSERT_TRUE(sChild->Linked()) << "Kinoport-test did not link";
        // The double first, then the override in front of it: the same one on every call.
        ASSERT_NE(Divx().InstallDivXExporter(), 0u);
        override_ = Shims().GetDivXExportOverrideExporter();
        ASSERT_NE(override_, 0u);
        EXPECT_EQ(Shims().GetDivXExportOverrideExporter(), override_);

        shared = std::make_unique<CHostSharedChunk>(kFrames * kFrameBytes + kBlocks * kBlockBytes);
        ASSERT_TRUE(shared->IsMapped());
        for (uint64_t i = 0; i < shared->Size(); ++i)
            shared->Bytes()[i] = uint8_t(i * 11 + (i >> 7));
        ServeFrames();
        ServeSound();
        callback.width = kWidth;
        callback.height = kHeight;
        callback.duration = {kFrames, 25, 0, 16};
        callback.sampleRate = kRate;
        callback.channels = 2;
        callback.frameRate = 25 << 16;

        ASSERT_FALSE(dir.path.empty());
        target = dir.path + "/Show.avi";
        std::ofstream(target, std::ios::binary).flush();
        alias = AliasOf(target);
        ASSERT_NE(alias, 0u);
        (void)CHostCallbackLog::Take();
    }
    void TearDown() override
    {
        if (alias)
            QT().DisposeHandle(alias);
        shared.reset();
    }
    CHostQT64& QT() { return sChild->Get<CHostQT64>(); }
    CHostDivXExportOverride& Divx() { return sChild->Get<CHostDivXExportOverride>(); }
    CHostUQTShims64& Shims() { return sChild->Get<CHostUQTShims64>(); }

    // An alias record made here; the child resolves it the same way (volumes and node ids agree).
    uint64_t AliasOf(const std::string& path)
    {
        FSRef ref{};
        AliasHandle a = nullptr;
        if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
            FSNewAliasMinimal(&ref, &a) != noErr)
            return 0;
        const Handle h = reinterpret_cast<Handle>(a);
        const uint64_t made = QT().NewHandleFromData(MxElement(FourCC("qRwd"), uint32_t(GetHandleSize(h)), *h));
        DisposeHandle(h);
        return made;
    }
    // Four distinct '2vuy' frames from the chunk's start, one per call at 25 per second.
    void ServeFrames()
    {
        video.onData = [this](CHostGetDataRecord& r) {
            const int32_t at = int32_t(r.words[3]);
            r.words[4] = uint32_t(at);
            r.words[6] = at >= 0 && at < kFrames ? kFrameBytes : 0;
            r.words[8] = FourCC("2vuy");
            r.words[11] = 1;
            r.words[12] = 1;
            r.pointer = MarshalRawPointer(shared->Bytes() + uint64_t(at >= 0 && at < kFrames ? at : 0) * kFrameBytes);
            ++videoCalls;
            return CHostQT64Status(0);
        };
    }
    // Blocks of 320 stereo 16-bit frames after the frames' bytes.
    void ServeSound()
    {
        sound.onData = [this](CHostGetDataRecord& r) {
            const int32_t at = int32_t(r.words[3]);
            const int32_t block = at / kBlock;
            const bool inside = at >= 0 && block < kBlocks;
            r.words[4] = uint32_t(at);
            r.words[6] = inside ? kBlockBytes : 0;
            r.words[8] = FourCC("sowt");
            r.words[11] = kBlock;
            r.words[12] = 1;
            r.pointer = MarshalRawPointer(SoundBytes() + uint64_t(inside ? block : 0) * kBlockBytes);
            ++soundCalls;
            return CHostQT64Status(0);
        };
    }
    uint8_t* SoundBytes() { return shared->Bytes() + kFrames * kFrameBytes; }
    // The client's side of the export: the override opened, both sources added, the peer named (or not),
    // the export to the alias; the export's result, or the code and text of its exception.
    std::string Export(bool namePeer)
    {
        const uint64_t exporter = QT().OpenComponent(override_);
        EXPECT_NE(exporter, 0u);
        const uint64_t v = QT().NewDataSourceProxy(video.Spec());
        const uint64_t s = QT().NewDataSourceProxy(sound.Spec());
        peer = Divx().NewCallbackProxy(callback.Spec());
        EXPECT_NE(peer, 0u);
        EXPECT_EQ(peer >> 32, 0u);
        int32_t videoTrack = 0, soundTrack = 0;
        EXPECT_EQ(QT().MovieExportAddDataSourceObject(exporter, FourCC("vide"), 25, videoTrack, v), 0);
        EXPECT_EQ(QT().MovieExportAddDataSourceObject(exporter, FourCC("soun"), kRate, soundTrack, s), 0);
        if (namePeer) {
            EXPECT_EQ(QT().QTSetComponentProperty(exporter, FourCC("VrNw"), FourCC("AVeX"),
                                                  CHostDivXExportOverride::PeerReference(peer)),
                      0);
        }
        int32_t result = 0;
        std::string outcome =
            Outcome([&] { result = QT().MovieExportFromProceduresToDataRef(exporter, alias, FourCC("alis")); });
        if (outcome == "0")
            outcome = std::to_string(result);
        EXPECT_EQ(QT().CloseComponent(exporter), 0);
        log = CHostCallbackLog::Take();
        Divx().DeleteCallbackProxy(peer);
        for (const uint64_t proxy : {v, s})
            (void)QT().Raw("QT64MoviePropertyDataSourceObject::~QT64MoviePropertyDataSourceObject",
                           {MxMakeTyped(13, proxy)});
        return outcome;
    }
    // The log up to the first data call, and whether every call after it is a data call.
    std::vector<std::string> BeforeData() const
    {
        const auto first =
            std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("GetData", 0) == 0; });
        return std::vector<std::string>(log.begin(), first);
    }
    bool OnlyDataAfterQuestions() const
    {
        const auto first =
            std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("GetData", 0) == 0; });
        return first != log.end() &&
               std::all_of(first, log.end(), [](const std::string& l) { return l.rfind("GetData", 0) == 0; });
    }
    // The double's output holds the parent's frames and sound blocks, in order, byte for byte.
    void ExpectTheClientsSamples()
    {
        const std::vector<RecordedSample> samples = ReadRecording(target);
        std::vector<Bytes> frames, blocks;
        for (const RecordedSample& r : samples)
            (r.type == FourCC("vide") ? frames : blocks).push_back(r.bytes);
        ASSERT_EQ(frames.size(), size_t(kFrames));
        ASSERT_EQ(blocks.size(), size_t(kBlocks));
        for (int k = 0; k < kFrames; ++k)
            EXPECT_EQ(frames[size_t(k)],
                      Bytes(shared->Bytes() + k * kFrameBytes, shared->Bytes() + (k + 1) * kFrameBytes))
                << "frame " << k;
        for (int k = 0; k < kBlocks; ++k)
            EXPECT_EQ(blocks[size_t(k)], Bytes(SoundBytes() + k * kBlockBytes, SoundBytes() + (k + 1) * kBlockBytes))
                << "block " << k;
        EXPECT_EQ(videoCalls, kFrames + 1);   // the last one ends the source
        EXPECT_EQ(soundCalls, kBlocks + 1);
    }

    uint64_t override_ = 0;
    // Made in SetUp: a peer object's destructor may throw, which a fixture's may not.
    std::unique_ptr<CHostSharedChunk> shared;
    CHostDataSource video, sound;
    CHostDivXCallback callback;
    int videoCalls = 0, soundCalls = 0;
    CPrivateFolder dir{"divx-override-e2e"};
    std::string target;
    uint64_t alias = 0, peer = 0;
    std::vector<std::string> log;
};

TEST_F(DivXExportOverrideEndToEndTest, TheClientsFramesAndSoundReachTheExporter)
{
    EXPECT_EQ(Export(true), "0");
    EXPECT_EQ(BeforeData(), kQuestions);
    EXPECT_TRUE(OnlyDataAfterQuestions());
    ExpectTheClientsSamples();
}

TEST_F(DivXExportOverrideEndToEndTest, ThePeerCanComeFromTheVideoSource)
{
    video.onProperty = [this](int, uint32_t property, uint64_t handle) -> CHostQT64Status {
        if (property != FourCC("AVeX"))
            return CHostQT64Status(-50);
        return CHostQT64Status(QT().SetHandleData(handle, CHostDivXExportOverride::PeerReference(peer)));
    };
    EXPECT_EQ(Export(false), "0");
    std::vector<std::string> expected = {"GetProperty 0 'AVeX' handle"};
    expected.insert(expected.end(), kQuestions.begin(), kQuestions.end());
    EXPECT_EQ(BeforeData(), expected);
    EXPECT_TRUE(OnlyDataAfterQuestions());
    ExpectTheClientsSamples();
}

TEST_F(DivXExportOverrideEndToEndTest, AShortDurationIsTheExportCallsException)
{
    callback.duration.length = 12;
    EXPECT_EQ(Export(true), "-10101002 MxError");
    EXPECT_EQ(log, (std::vector<std::string>{"GetDstWidth", "GetDstHeight", "GetTotalDuration true"}));
    EXPECT_TRUE(ReadRecording(target).empty());
    // The child still serves.
    EXPECT_EQ(Shims().GetDivXExportOverrideExporter(), override_);
}

TEST_F(DivXExportOverrideEndToEndTest, WithoutAPeerTheExportIsRefused)
{
    EXPECT_EQ(Export(false), "-50");   // the video source answers nothing for 'AVeX'
    EXPECT_EQ(log, std::vector<std::string>{"GetProperty 0 'AVeX' handle"});
    // An 'AVeX' that names no proxy is refused before anyone is asked.
    const uint64_t exporter = QT().OpenComponent(override_);
    EXPECT_EQ(QT().QTSetComponentProperty(exporter, FourCC("VrNw"), FourCC("AVeX"),
                                          CHostDivXExportOverride::PeerReference(0x10)),
              int32_t(0x80008002));   // refused, and the double does not answer the property either
    EXPECT_EQ(QT().CloseComponent(exporter), 0);
}

TEST_F(DivXExportOverrideEndToEndTest, TheExportLandsAtTheTargetWhateverItsName)
{
    // Names that a file specification cannot hold (cut at 63 bytes, or not MacRoman) and one it can.
    const std::string kNames[] = {"Caf\xC3\xA9.avi", "\xE6\x97\xA5\xE6\x9C\xAC.avi", std::string(196, 'n') + ".avi",
                                  "\xF0\x9F\x8E\xAC Show.avi"};
    for (const std::string& name : kNames) {
        SCOPED_TRACE(name);
        CPrivateFolder here{"divx-override-names"};
        ASSERT_FALSE(here.path.empty());
        target = here.path + "/" + name;
        std::ofstream(target, std::ios::binary).flush();
        QT().DisposeHandle(alias);
        alias = AliasOf(target);
        ASSERT_NE(alias, 0u);
        videoCalls = soundCalls = 0;
        EXPECT_EQ(Export(true), "0");
        ExpectTheClientsSamples();
        // Nothing beside it but its own Finder-information sidecar.
        std::vector<std::string> listed;
        for (const auto& entry : std::filesystem::directory_iterator(here.path))
            if (entry.path().filename() != "._" + name)
                listed.push_back(entry.path().filename().string());
        EXPECT_EQ(listed, std::vector<std::string>{name});
    }
}

}   // namespace
