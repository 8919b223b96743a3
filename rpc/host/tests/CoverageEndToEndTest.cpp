// The methods of a Kinoport child that the other suites reach only by hand-built requests or not at all,
// called through typed clients: the proxies of the client's objects (each call goes on to the client
// object and brings its answer back), their generic peer operations, and the movie's graphics world.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostDHOverride64.h"
#include "rpc/host/CHostDivXExportOverride.h"
#include "rpc/host/CHostFactory.h"
#include "rpc/host/CHostPeerProxies.h"
#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostSharedPool.h"

#include "sharedpool/CSharedRawPointer.h"

#include "rpc/MxMethod.h"

#include "foundation/TFSSpec.h"

#include <LiveObjectRegistry.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Class names as the generic peer operations take them. The same text appears in the logged
// "::$sv" and "::$sd" lines, so a changed spelling breaks both the calls and the comparisons.
constexpr char kDataSource[] = "QT64MoviePropertyDataSourceObject";
constexpr char kProgress[] = "QT64MoviePropertyProgressObject";
constexpr char kDivXCallback[] = "CDivXExportOverrideCallback";
constexpr char kOverride[] = "DHOverride64";
// What Outcome gives for a refused call; a call that goes through gives "0".
const std::string kProtocolError = "-10101002 MxError";

std::string FourChars(uint32_t code)
{
    // Highest byte first: 0x77647468 gives "wdth", with 'w' from the shift by 24 and 'h' from the
    // shift by 0.
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(char(code >> shift));
    return s;
}

// Adds two typed clients to the child, both made on its module. The base is built first, so Linked
// and Module can be used in the constructor; without a link both pointers stay null. On
// destruction the clients go before the base, and so before the child they call.
class CCoverageChild : public CQTChild {
public:
    CCoverageChild() : CQTChild(KINOPORT_TEST_PROGRAM)
    {
        if (Linked()) {
            proxies = std::make_unique<CHostPeerProxies>(Module());
            divx = std::make_unique<CHostDivXExportOverride>(Module());
        }
    }
    std::unique_ptr<CHostPeerProxies> proxies;
    std::unique_ptr<CHostDivXExportOverride> divx;
};

// One child serves the whole suite, because starting it for every test would be slow to no gain.
// What a test leaves in the child is therefore seen by the next one, which is why tests dispose of
// what they make and compare counts with a value read beforehand.
class CoverageEndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite() { sChild = new CCoverageChild; }
    static void TearDownTestSuite()
    {
        delete sChild;
        sChild = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the accessors below can
        // dereference without a check. The log is then emptied, or calls left over from an earlier
        // test would appear in the first comparison.
        ASSERT_TRUE(sChild->qt) << "Kinoport-test did not link";
        (void)CHostCallbackLog::Take();
    }
    CHostQT64& QT() { return *sChild->qt; }
    CHostPeerProxies& Proxies() { return *sChild->proxies; }
    CHostDivXExportOverride& DivX() { return *sChild->divx; }
    MxModule* Module() { return sChild->Module(); }
    static CCoverageChild* sChild;
};
CCoverageChild* CoverageEndToEndTest::sChild = nullptr;

// ---- Calls through the proxies ----

TEST_F(CoverageEndToEndTest, DataSourceAndProgressProxiesAnswerWhatTheirClientObjectsAnswer)
{
    CHostDataSource source;
    source.timeScale = 90000;
    const uint64_t proxy = QT().NewDataSourceProxy(source.Spec());
    ASSERT_NE(proxy, 0u);
    EXPECT_EQ(Proxies().DataSourceTimeScale(proxy), 90000);
    // Take hands over the logged calls and empties the log, so each comparison covers just the
    // calls since the previous one. Comparing the whole vector also catches a call that was made
    // twice.
    EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"GetTimeScale"});

    // A property: the client fills the child's handle by a nested call, and the status comes back as it
    // was sent.
    const uint64_t handle = QT().NewHandle(0);
    ASSERT_NE(handle, 0u);
    struct PropertyCase {
        int track;
        uint32_t property;
        uint64_t handle;
        int16_t status;
        std::string logged;
    };
    // The first two cases use the same handle, so the second has to replace the contents the first
    // left there. Track -1 checks that the sign survives, status -9 that an error does not stop
    // the data from arriving, and the null handle that nothing is written.
    const PropertyCase kProperties[] = {
        {3, FourCC("wdth"), handle, 0, "GetProperty 3 'wdth' handle"},
        {-1, FourCC("hegt"), handle, -9, "GetProperty -1 'hegt' handle"},
        {7, FourCC("dura"), 0, -50, "GetProperty 7 'dura' null"},
    };
    for (const PropertyCase& c : kProperties) {
        SCOPED_TRACE(c.logged);
        // Runs while DataSourceProperty below is still waiting for its answer, so the QT calls
        // made in here are nested in that call. It is set anew for each case because it reads the
        // status from c.
        source.onProperty = [&](int track, uint32_t property, uint64_t h) -> CHostQT64Status {
            if (h == 0)
                return CHostQT64Status(c.status);
            // Track 3 and 'wdth' give the five bytes "wdth3", and track -1 and 'hegt' the six
            // bytes "hegt-1". Property and track are both in the text, so a mix-up of either shows
            // in the read-back below.
            const std::string value = FourChars(property) + std::to_string(track);
            EXPECT_EQ(QT().SetHandleData(h, MxElement(FourCC("qRwd"), uint32_t(value.size()), value.data())), 0);
            return CHostQT64Status(c.status);
        };
        EXPECT_EQ(Proxies().DataSourceProperty(proxy, c.track, c.property, c.handle), c.status);
        EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{c.logged});
        if (c.handle) {
            // Read from the child and not from anything kept here, which proves that the nested
            // write reached the child's handle.
            const MxElement data = QT().GetHandleData(c.handle);
            const std::string value = FourChars(c.property) + std::to_string(c.track);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.Payload()), data.Length()), value);
        }
    }
    QT().DisposeHandle(handle);

    // The get-data record: the client sees the words the caller sent and the caller gets the client's.
    std::vector<uint32_t> seen;
    // Copies the words before overwriting them; in the other order seen would hold the answer and
    // not what was sent. The words change in place, and the record has to travel back along with
    // the status -3.
    source.onData = [&](CHostGetDataRecord& r) {
        seen.assign(r.words, r.words + 14);
        for (uint32_t i = 0; i < 14; ++i)
            r.words[i] = 0xA0000000u + i * 0x01010101u;
        return CHostQT64Status(-3);
    };
    CHostGetDataRecord record;
    // The four bytes of a word differ and every word has its own value, so swapped bytes or words
    // cannot go unnoticed. Word 3, for example, is 0x01020304 * 4 = 0x04080C10.
    for (uint32_t i = 0; i < 14; ++i)
        record.words[i] = 0x01020304u * (i + 1);
    const std::vector<uint32_t> sent(record.words, record.words + 14);
    EXPECT_EQ(Proxies().DataSourceData(proxy, record), -3);
    EXPECT_EQ(seen, sent);
    for (uint32_t i = 0; i < 14; ++i)
        EXPECT_EQ(record.words[i], 0xA0000000u + i * 0x01010101u) << "word " << i;
    // The log names the record by word 3 as a signed number, here 0x04080C10, which is "GetData
    // 67636240".
    EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"GetData " + std::to_string(int32_t(sent[3]))});

    // Progress: movie, message and operation with their signs and the fixed-point percentage.
    CHostProgress progress;
    const uint64_t progressProxy = QT().NewProgressProxy(progress.Spec());
    ASSERT_NE(progressProxy, 0u);
    // Only message 2 is answered with -128, so the two calls below must return different statuses
    // and a fixed answer from the proxy would fail.
    progress.onProgress = [](short message, short, int32_t) { return CHostQT64Status(message == 2 ? -128 : 0); };
    EXPECT_EQ(Proxies().Progress(progressProxy, 0x1234, -3, 12, 0x8000), 0);
    // 0x10000 needs 17 bits: a percentage cut to 16 bits on the way would arrive as 0. In the log
    // it is 65536, and the 0x8000 of the first call is 32768.
    EXPECT_EQ(Proxies().Progress(progressProxy, 0, 2, 1, 0x10000), -128);
    const std::vector<CHostProgress::Call> calls = progress.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, -3);
    EXPECT_EQ(calls[0].operation, 12);
    EXPECT_EQ(calls[0].percent, 0x8000);
    EXPECT_EQ(calls[1].percent, 0x10000);
    EXPECT_EQ(CHostCallbackLog::Take(),
              (std::vector<std::string>{"Progress -3 12 32768 movie 4660", "Progress 2 1 65536 movie 0"}));

    // The proxies go while their client objects, locals of this test, are still alive. The last
    // check then shows that the child no longer accepts the old identity.
    Proxies().Destroy(kDataSource, proxy);
    Proxies().Destroy(kProgress, progressProxy);
    EXPECT_EQ(Outcome([&] { (void)Proxies().DataSourceTimeScale(proxy); }), kProtocolError);
}

TEST_F(CoverageEndToEndTest, DivXCallbackProxyAnswersTheClientsSevenValues)
{
    CHostDivXCallback client;
    client.width = 720;
    client.height = 576;
    // Value, scale, base and record length, in that order. The value sets bit 40, so a transfer
    // through 32 bits would leave just 0x1234. The length of 16 is the one that is shortened to 12
    // further down.
    client.duration = {int64_t(1) << 40 | 0x1234, 90000, 0x55, 16};
    client.sampleRate = 48000;
    client.channels = 6;
    // The shift binds tighter than the or, so this is 0x198000, which is 25.5 with 16 fraction
    // bits. The set fraction shows whether the low half survives.
    client.frameRate = 25 << 16 | 0x8000;
    client.yuvScaling = true;
    const uint64_t proxy = DivX().NewCallbackProxy(client.Spec());
    ASSERT_NE(proxy, 0u);

    struct Case {
        const char* logged;
        std::function<int64_t()> call;
        int64_t expected;
    };
    // The six getters that take no argument and answer one number share this table, with results
    // widened to int64_t so that one type fits them. The duration is checked apart because it
    // takes a flag and returns a record.
    const Case kCases[] = {
        {"GetDstWidth", [&] { return Proxies().DivXDstWidth(proxy); }, 720},
        {"GetDstHeight", [&] { return Proxies().DivXDstHeight(proxy); }, 576},
        {"GetSoundSampleRate", [&] { return Proxies().DivXSoundSampleRate(proxy); }, 48000},
        {"GetSoundChannelCount", [&] { return Proxies().DivXSoundChannelCount(proxy); }, 6},
        {"GetImageFrameRate", [&] { return Proxies().DivXImageFrameRate(proxy); }, 25 << 16 | 0x8000},
        {"GetYUVToRGBScaling", [&] { return int64_t(Proxies().DivXYUVToRGBScaling(proxy)); }, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{c.logged});
    }
    // The table saw true; without this second value a proxy that answers true whatever the client
    // says would pass.
    client.yuvScaling = false;
    EXPECT_FALSE(Proxies().DivXYUVToRGBScaling(proxy));
    (void)CHostCallbackLog::Take();

    // The client gives the same record for both flags. Only the logged text differs, and that is
    // what proves the flag reached it unchanged.
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole);
        const CHostTimeRecord d = Proxies().DivXTotalDuration(proxy, whole);
        EXPECT_EQ(d.value, int64_t(1) << 40 | 0x1234);
        EXPECT_EQ(d.scale, 90000);
        EXPECT_EQ(d.base, 0x55);
        EXPECT_EQ(CHostCallbackLog::Take(),
                  std::vector<std::string>{std::string("GetTotalDuration ") + (whole ? "true" : "false")});
    }
    // A duration record shorter than 16 bytes is the client's fault: refused, not read short.
    client.duration.length = 12;
    EXPECT_EQ(Outcome([&] { (void)Proxies().DivXTotalDuration(proxy, true); }), kProtocolError);
    // The client was asked before the call was refused, so the error comes from checking its
    // answer and not from the request.
    EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"GetTotalDuration true"});
    DivX().DeleteCallbackProxy(proxy);

    // A proxy bound to nothing sends nothing.
    const uint64_t unbound = DivX().NewCallbackProxy(MxObjectSpec{});
    // The message is searched for a part of its text because the rest is not fixed here. The empty
    // log below is the real proof that no client object was called.
    const std::string outcome = Outcome([&] { (void)Proxies().DivXDstWidth(unbound); });
    EXPECT_NE(outcome.find("unresolvable stub"), std::string::npos) << outcome;
    EXPECT_TRUE(CHostCallbackLog::Take().empty());
    DivX().DeleteCallbackProxy(unbound);
}

TEST_F(CoverageEndToEndTest, OverrideObjectFetchesChunkInfoAndHeaderSizeFromItsClient)
{
    CHostDHOverride64 object(Module());
    ASSERT_NE(object.Remote(), 0u);
    CPrivateFolder folder("coverage-override");
    ASSERT_FALSE(folder.path.empty());
    // The second segment starts above 32 bits and has a negative extra value, to check width and
    // sign. The files are not created in this test; their specifications are merely sent out and
    // compared on return.
    const std::vector<AVFileChunk> segments = {
        {TFSSpec((folder.path + "/part0.mov").c_str()), 0, 11},
        {TFSSpec((folder.path + "/part1.mov").c_str()), int64_t(3) << 32, -5},
    };
    object.info.SetSegments(segments);
    object.info.positionMultiplier = 7;
    object.info.positionDivisor = 1000;

    // The request goes to the object's counterpart in the child, which calls back to this object
    // for the information. The result is thus what crossed the process boundary twice, and
    // InfoFetches counts the calls back.
    const AVFileChunkInfo info = Proxies().OverrideChunkInfo(object.Remote());
    EXPECT_TRUE(info.enabled);
    ASSERT_EQ(info.segments.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(info.segments[i].file == segments[i].file);
        EXPECT_EQ(info.segments[i].start, segments[i].start);
        EXPECT_EQ(info.segments[i].extra, segments[i].extra);
    }
    EXPECT_EQ(info.positionMultiplier, 7);
    EXPECT_EQ(info.positionDivisor, 1000);
    EXPECT_EQ(object.InfoFetches(), 1);

    // An empty, disabled answer comes back as such.
    object.info = AVFileChunkInfo();
    const AVFileChunkInfo none = Proxies().OverrideChunkInfo(object.Remote());
    EXPECT_FALSE(none.enabled);
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(none.positionMultiplier, AVFileChunkInfo().positionMultiplier);
    // Two questions made two fetches, so the child keeps no copy: a change to info takes effect
    // with the next question.
    EXPECT_EQ(object.InfoFetches(), 2);

    // Zero, a size beyond 32 bits (8589934608) and a negative one. All three are plain values to
    // the child and have to come back unchanged; -1 is not treated as an error.
    for (const int64_t size : {int64_t(0), int64_t(1) << 33 | 0x10, int64_t(-1)}) {
        SCOPED_TRACE(size);
        // The second member is the type of the value. 10 is accepted together with a 64-bit size,
        // while the 8 used below is refused.
        object.headerSize = CHostHeaderSize{size, 10};
        EXPECT_EQ(Proxies().OverrideHeaderSize(object.Remote()), size);
    }
    EXPECT_EQ(object.HeaderQuestions(), 3);
    // A header size of another type is refused.
    object.headerSize = CHostHeaderSize{4096, 8};
    EXPECT_EQ(Outcome([&] { (void)Proxies().OverrideHeaderSize(object.Remote()); }), kProtocolError);
    // The refused answer counts as a question too: the client was asked, and its reply was then
    // rejected.
    EXPECT_EQ(object.HeaderQuestions(), 4);
}

// ---- Peer operations ----

TEST_F(CoverageEndToEndTest, EveryProxyClassDescribesReleasesAndNotifiesItsShadows)
{
    CHostDataSource source;
    CHostProgress progress;
    CHostDivXCallback callback;
    CHostDHOverride64 object(Module());
    struct Case {
        const char* className;
        uint64_t client;
        std::function<uint64_t()> make;
        std::function<void(uint64_t)> destroy;
    };
    // One row for each proxy class, with its own way to make and destroy the proxy. In the last
    // row the object already made its counterpart when it was constructed, so make just returns
    // that identity and destroy has to go through the object, which owns it.
    const Case kCases[] = {
        {kDataSource, source.ID(), [&] { return QT().NewDataSourceProxy(source.Spec()); },
         [&](uint64_t p) { Proxies().Destroy(kDataSource, p); }},
        {kProgress, progress.ID(), [&] { return QT().NewProgressProxy(progress.Spec()); },
         [&](uint64_t p) { Proxies().Destroy(kProgress, p); }},
        {kDivXCallback, callback.ID(), [&] { return DivX().NewCallbackProxy(callback.Spec()); },
         [&](uint64_t p) { DivX().DeleteCallbackProxy(p); }},
        {kOverride, object.ID(), [&] { return object.Remote(); }, [&](uint64_t) { object.DeleteRemote(); }},
    };
    // Names this process as the home of the shadows registered below, so the child's notices about
    // them come back here and land in the log.
    const MxUID self = MxMakeProcessUID();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.className);
        const uint64_t proxy = c.make();
        ASSERT_NE(proxy, 0u);
        const std::string name = c.className;

        const MxObjectDescriptor described = Proxies().Describe(name, proxy);
        EXPECT_EQ(described.identity, proxy);
        EXPECT_EQ(described.className, name);
        EXPECT_TRUE(described.children.empty());

        // Hold changes and export claims are accepted and send nothing.
        for (const int32_t code : {1, 2, 7})
            EXPECT_EQ(Outcome([&] { Proxies().HoldChange(name, proxy, code, self); }), "0") << code;
        EXPECT_TRUE(CHostCallbackLog::Take().empty());

        // Release of a bound proxy goes to its client object; the proxy stays.
        Proxies().Release(name, proxy);
        // The number sent is the client object's identity in this process, not the proxy's
        // identity in the child that Release was given. The proxy does that translation.
        EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"::$sv " + name + " " + std::to_string(c.client)});
        EXPECT_EQ(Proxies().Describe(name, proxy).identity, proxy);

        // Shadows registered with it are told of its end, the last registered first.
        Proxies().AddPeerRecord(name, proxy, MxObjectSpec{self, 101});
        // The identities 101 and 202 belong to no object made here. They are just distinct numbers
        // by which the order of the notices can be read.
        Proxies().AddPeerRecord(name, proxy, MxObjectSpec{self, 202});
        c.destroy(proxy);
        const std::string sd = "::$sd " + name + " ";
        // Nothing else may be logged: destroying the proxy does not send its client object another
        // release.
        EXPECT_EQ(CHostCallbackLog::Take(), (std::vector<std::string>{sd + "202", sd + "101"}));

        // Gone: every operation on it is refused.
        EXPECT_EQ(Outcome([&] { (void)Proxies().Describe(name, proxy); }), kProtocolError);
        EXPECT_EQ(Outcome([&] { Proxies().Release(name, proxy); }), kProtocolError);
        EXPECT_EQ(Outcome([&] { Proxies().AddPeerRecord(name, proxy, MxObjectSpec{self, 1}); }), kProtocolError);
        EXPECT_EQ(Outcome([&] { Proxies().HoldChange(name, proxy, 1, self); }), kProtocolError);
    }
}

// ---- Shadows of the client's objects ----

// FNV-1a, 64 bits: what the test build's checksum methods answer.
uint64_t Fnv1a64(const uint8_t* bytes, uint64_t count)
{
    // Xor comes before the multiplication, as FNV-1a demands, and the product wraps modulo 2^64.
    // The child must compute the same, so any change here has to be made in its checksum methods
    // too. No bytes give the starting value.
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < count; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

TEST_F(CoverageEndToEndTest, ChildShadowsOfTheClientsObjectsAnswerTheOwnersOperations)
{
    // The strings spell the signature as the child knows it, while the template arguments are this
    // side's types: CHostPointerElement travels as "void *" and MxCountedPointer as "const
    // CSharedBlockPtr &". A change to one half needs the matching change to the other.
    MxStub<unsigned long long(CHostPointerElement, unsigned long long)> checksumAt{
        kMxStatic, "KinoportTest::ChecksumAt", {"unsigned long long", "void *", "unsigned long long"}};
    MxStub<int()> attachedChunks{kMxStatic, "KinoportTest::AttachedChunks", {"int"}};
    MxStub<int(unsigned long long, int)> fillFromDefaultPool{
        kMxStatic, "KinoportTest::FillFromDefaultPool", {"int", "unsigned long long", "int"}};
    MxStub<unsigned long long(MxCountedPointer, unsigned long long)> checksumBlock{
        kMxStatic,
        "KinoportTest::ChecksumBlock",
        {"unsigned long long", "const CSharedBlockPtr &", "unsigned long long"}};
    // The stubs are made without a module. Each has to be tied to this child before its first
    // call, or it would not know where to send it.
    for (MxMethodBinding* b :
         {&checksumAt.Binding(), &attachedChunks.Binding(), &fillFromDefaultPool.Binding(), &checksumBlock.Binding()})
        b->SetModule(Module());
    const MxUID child = Module()->GetUID();
    const MxUID self = MxMakeProcessUID();

    // A chunk: the child maps it when a pointer first names it, and registers its shadow here.
    CHostSharedChunk chunk(1 << 16);
    ASSERT_TRUE(chunk.IsMapped());
    // A pattern that starts at 1 and climbs by 7, wrapping at 256: byte 36 is 253 and byte 37 is
    // 4. A mapping of the wrong memory would give another checksum.
    for (int i = 0; i < 4096; ++i)
        chunk.Bytes()[i] = uint8_t(i * 7 + 1);
    // The child is shared by the suite and may have chunks attached already, so the checks below
    // look at the difference and not at the number itself.
    const int attachedBefore = attachedChunks();
    const MxElement pointer = MarshalRawPointer(chunk.Bytes());
    EXPECT_EQ(checksumAt(CHostPointerElement{pointer.Bytes()}, 4096), Fnv1a64(chunk.Bytes(), 4096));
    EXPECT_EQ(attachedChunks(), attachedBefore + 1);
    // The child's shadow registered itself with the chunk. Its record gives the identity by which
    // the shadow can be addressed from here; there is exactly one because a single child mapped
    // the chunk.
    const std::vector<MxObjectSpec> chunkShadows = chunk.PeerRecords();
    ASSERT_EQ(chunkShadows.size(), 1u);
    EXPECT_TRUE(chunkShadows[0].uid == child);
    const uint64_t chunkShadow = chunkShadows[0].identity;
    const MxObjectDescriptor chunkDescribed = Proxies().DescribeShadow("CSharedChunk", chunkShadow);
    EXPECT_EQ(chunkDescribed.identity, chunkShadow);
    EXPECT_EQ(chunkDescribed.className, "CSharedChunk");
    // Counts change nothing on a chunk shadow.
    for (const int32_t code : {1, 2, 7})
        EXPECT_EQ(Outcome([&] { Proxies().CountShadow("CSharedChunk", chunkShadow, code, self); }), "0") << code;
    EXPECT_EQ(attachedChunks(), attachedBefore + 1);
    EXPECT_EQ(Proxies().DescribeShadow("CSharedChunk", chunkShadow).identity, chunkShadow);
    // Deleted by its owner: unmapped, and named by nothing any more; a null target is nothing to do.
    Proxies().DeleteShadow("CSharedChunk", chunkShadow);
    // Back at the number from before the first use, so deleting the shadow also removed the
    // mapping. The two refused calls below show that its identity is gone as well.
    EXPECT_EQ(attachedChunks(), attachedBefore);
    EXPECT_EQ(Outcome([&] { (void)Proxies().DescribeShadow("CSharedChunk", chunkShadow); }), kProtocolError);
    EXPECT_EQ(Outcome([&] { Proxies().CountShadow("CSharedChunk", chunkShadow, 1, self); }), kProtocolError);
    EXPECT_EQ(Outcome([&] { Proxies().DeleteShadow("CSharedChunk", 0); }), "0");

    // The default pool and a block of it: from-reference shadows, which stay until their owner deletes them.
    CHostSharedPool pool(1 << 20);
    // The default has to be set before the child asks for it in fillFromDefaultPool. It is a plain
    // pointer to a local pool, so it is cleared again near the end of this test.
    CHostSharedPool::SetDefault(&pool);
    EXPECT_EQ(fillFromDefaultPool(1000, 0x61), 0);
    CHostSharedBlock block(pool, 4096);
    // A block has no memory of its own: its bytes lie in the pool's chunk at the block's offset.
    // This is the address in this process; the child reads the same bytes through its own mapping.
    uint8_t* blockBytes = pool.Chunk().Bytes() + block.Memory().offset;
    for (int i = 0; i < 4096; ++i)
        blockBytes[i] = uint8_t(i * 13);
    EXPECT_EQ(checksumBlock(block.Reference(), 4096), Fnv1a64(blockBytes, 4096));
    const std::vector<MxObjectSpec> poolShadows = pool.PeerRecords();
    const std::vector<MxObjectSpec> blockShadows = block.PeerRecords();
    ASSERT_EQ(poolShadows.size(), 1u);
    ASSERT_EQ(blockShadows.size(), 1u);
    struct Case {
        const char* className;
        uint64_t shadow;
    };
    const Case kCounted[] = {{"CSharedPool", poolShadows[0].identity}, {"CSharedBlock", blockShadows[0].identity}};
    for (const Case& c : kCounted) {
        SCOPED_TRACE(c.className);
        const MxObjectDescriptor described = Proxies().DescribeShadow(c.className, c.shadow);
        EXPECT_EQ(described.identity, c.shadow);
        EXPECT_EQ(described.className, c.className);
        // A hold for the owner and its end: the shadow is still there for the next reference.
        Proxies().CountShadow(c.className, c.shadow, 1, self);
        // Code 2 ends the hold that code 1 began just before. After this pair the count is back
        // where it was, and the shadow must still answer.
        Proxies().CountShadow(c.className, c.shadow, 2, self);
        EXPECT_EQ(Proxies().DescribeShadow(c.className, c.shadow).identity, c.shadow);
    }
    EXPECT_EQ(checksumBlock(block.Reference(), 4096), Fnv1a64(blockBytes, 4096));
    EXPECT_EQ(block.PeerRecords().size(), 1u);   // the same shadow served the second reference
    // Released to its owner: the owner is asked ("::$vd") and the shadow stays.
    const int releases = pool.Releases();
    // Unlike DeleteShadow, this asks the owner, and the count of releases shows that it was asked.
    // The pool is a local that survives the request, so its shadow survives too.
    Proxies().ReleaseShadow("CSharedPool", poolShadows[0].identity);
    EXPECT_EQ(pool.Releases(), releases + 1);
    EXPECT_EQ(Proxies().DescribeShadow("CSharedPool", poolShadows[0].identity).identity, poolShadows[0].identity);
    // The pool is destroyed when this test returns; left as the default, it would be a dangling
    // pointer for whatever asks for it next.
    CHostSharedPool::SetDefault(nullptr);

    // The child's factory, which the parent holds and lets go of by counts, describes itself too.
    const uint64_t factory = CHostFactory::GetRegistration().childFactory;
    ASSERT_NE(factory, 0u);
    const MxObjectDescriptor factoryDescribed = Proxies().DescribeShadow("CSubprocessBaseFactory", factory);
    EXPECT_EQ(factoryDescribed.identity, factory);
    EXPECT_EQ(factoryDescribed.className, "CSubprocessBaseFactory");

    // "::$gi" builds a shadow inside the child only: it has no message entry, so no peer can send it.
    for (const char* className : {"CSharedChunk", "CSharedPool", "CSharedBlock", "CSubprocessBaseFactory"}) {
        SCOPED_TRACE(className);
        // Both start at the opposite of what is expected, so a Lookup that reports success without
        // filling them in fails both checks.
        uint64_t typed = 0, message = 1;
        EXPECT_EQ(QT().Lookup(std::string(className) + "::$gi", &typed, &message), 0);
        EXPECT_NE(typed, 0u);
        EXPECT_EQ(message, 0u);
    }
}

// A from-reference shadow released to its owner asks the owner ("::$vd"); an owner object of this parent,
// bound to nothing, goes then, and its end deletes the child's shadow ("::$sd") while the release is
// still being served on both sides.
TEST_F(CoverageEndToEndTest, ChunkAndBlockShadowsReleasedToTheirOwnerGoWithIt)
{
    MxStub<unsigned long long(CHostPointerElement, unsigned long long)> checksumAt{
        kMxStatic, "KinoportTest::ChecksumAt", {"unsigned long long", "void *", "unsigned long long"}};
    MxStub<int()> attachedChunks{kMxStatic, "KinoportTest::AttachedChunks", {"int"}};
    MxStub<unsigned long long(MxCountedPointer, unsigned long long)> checksumBlock{
        kMxStatic,
        "KinoportTest::ChecksumBlock",
        {"unsigned long long", "const CSharedBlockPtr &", "unsigned long long"}};
    for (MxMethodBinding* b : {&checksumAt.Binding(), &attachedChunks.Binding(), &checksumBlock.Binding()})
        b->SetModule(Module());

    // Owned by the framework from here: the release deletes it.
    auto* chunk = new CHostSharedChunk(1 << 16);
    ASSERT_TRUE(chunk->IsMapped());
    // Taken while the chunk is alive. After the release the pointer must not be used, and this
    // number is the one way left to ask whether the object still exists.
    const uint64_t chunkID = chunk->PeerID();
    const int attachedBefore = attachedChunks();
    const MxElement pointer = MarshalRawPointer(chunk->Bytes());
    EXPECT_EQ(checksumAt(CHostPointerElement{pointer.Bytes()}, 1024), Fnv1a64(chunk->Bytes(), 1024));
    ASSERT_EQ(chunk->PeerRecords().size(), 1u);
    // Also read before the release, because the list of records goes with the chunk.
    const uint64_t chunkShadow = chunk->PeerRecords()[0].identity;
    EXPECT_EQ(attachedChunks(), attachedBefore + 1);
    // The whole exchange is over when this returns, so the checks follow without a wait: the chunk
    // has left the registry here and its mapping is gone in the child.
    Proxies().ReleaseShadow("CSharedChunk", chunkShadow);
    EXPECT_EQ(TLiveObjectRegistry<MxPeer<CHostSharedChunk>>::Find(chunkID), nullptr);
    EXPECT_EQ(attachedChunks(), attachedBefore);
    EXPECT_EQ(Outcome([&] { (void)Proxies().DescribeShadow("CSharedChunk", chunkShadow); }), kProtocolError);

    // The pool is a local and outlives the block, whose memory lies inside it. Only the block is
    // handed over to be deleted by the release.
    CHostSharedPool pool(1 << 16);
    auto* block = new CHostSharedBlock(pool, 512);
    const uint64_t blockID = block->PeerID();
    // Nothing is written to the block this time. The checksum is taken of whatever it holds, which
    // is enough to make the child build its shadow.
    const uint8_t* blockBytes = pool.Chunk().Bytes() + block->Memory().offset;
    EXPECT_EQ(checksumBlock(block->Reference(), 512), Fnv1a64(blockBytes, 512));
    ASSERT_EQ(block->PeerRecords().size(), 1u);
    const uint64_t blockShadow = block->PeerRecords()[0].identity;
    Proxies().ReleaseShadow("CSharedBlock", blockShadow);
    EXPECT_EQ(TLiveObjectRegistry<MxPeer<CHostSharedBlock>>::Find(blockID), nullptr);
    EXPECT_EQ(Outcome([&] { (void)Proxies().DescribeShadow("CSharedBlock", blockShadow); }), kProtocolError);
}

// ---- The movie's graphics world ----

TEST_F(CoverageEndToEndTest, MovieHoldsTheGraphicsWorldItWasGiven)
{
    MxStub<CHostQT64Ref(CHostQT64Ref)> movieWorld{
        kMxStatic, "KinoportTest::MovieGWorld", {"QT64GWorldPtr", "QT64Movie"}};
    movieWorld.SetModule(Module());
    const uint64_t movie = QT().NewMovie(0);
    ASSERT_NE(movie, 0u);
    const uint64_t first = QT().NewGWorld(32, 16);
    const uint64_t second = QT().NewGWorld(8, 8);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_NE(first, second);
    // Covers setting, replacing, clearing and setting again after a clear. It ends with first on
    // purpose, since the check after the loop expects to find that world still in place.
    for (const uint64_t world : {first, second, uint64_t(0), first}) {
        SCOPED_TRACE(world);
        QT().SetMovieGWorld(movie, world);
        EXPECT_EQ(movieWorld(CHostQT64Ref{movie}).value, world);
    }
    // A movie the child does not know is left alone, not written through.
    EXPECT_EQ(Outcome([&] { QT().SetMovieGWorld(0x7FF0, second); }), "0");
    // The call with the unknown movie carried second, so finding first here shows that it did not
    // fall through to this movie.
    EXPECT_EQ(movieWorld(CHostQT64Ref{movie}).value, first);
    // The movie lets go of its world before the worlds are disposed of, so at no point does it
    // hold one that is gone.
    QT().SetMovieGWorld(movie, 0);
    QT().DisposeGWorld(first);
    QT().DisposeGWorld(second);
    QT().DisposeMovie(movie);
}

}   // namespace

namespace {

// The owner ends the child's factory by deleting or by releasing it while the factory's export still
// holds it there: the factory stays until that reference goes with the export's claim, and only then
// destroys its owner object here and lets the child end as a let-go does.
TEST(CoverageFactoryEndToEndTest, AnOwnersDeleteOrReleaseWaitsForTheChildsLastReference)
{
    struct Case {
        const char* name;
        std::function<void(CHostPeerProxies&, uint64_t)> send;
    };
    const Case kCases[] = {
        {"delete", [](CHostPeerProxies& p, uint64_t f) { p.DeleteShadow("CSubprocessBaseFactory", f); }},
        {"release", [](CHostPeerProxies& p, uint64_t f) { p.ReleaseShadow("CSubprocessBaseFactory", f); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case needs a child of its own, because the case ends it.
        CKinoportParent parent;
        ASSERT_TRUE(parent.Link(KINOPORT_PROGRAM, {}, CKinoportParent::DefaultLimitMs()));
        // A copy, taken after Link: the identities in it stay usable below, while the number of
        // destroyed factories is read afresh from GetRegistration each time.
        const CHostFactoryRegistration made = CHostFactory::GetRegistration();
        ASSERT_NE(made.childFactory, 0u);
        ASSERT_NE(made.factory.exportID, 0);
        {
            // The block ends the proxies' life before the wait for the child's exit, since they
            // work on that child's module.
            CHostPeerProxies proxies(parent.GetChildModule());
            EXPECT_EQ(Outcome([&] { c.send(proxies, made.childFactory); }), "0");
            // The delete or release was accepted, yet the factory still answers and its owner
            // object here is not destroyed: the export's claim is holding it.
            EXPECT_EQ(proxies.DescribeShadow("CSubprocessBaseFactory", made.childFactory).identity, made.childFactory);
            EXPECT_EQ(CHostFactory::GetRegistration().destroyed, 0);
            // Gives up that claim. The export's own ID takes the place of the hold codes 1 and 2
            // used elsewhere, and the exporter says whose claim it is. This drops the last
            // reference, so the factory cannot be asked anything afterwards.
            proxies.CountShadow("CSubprocessBaseFactory", made.childFactory, made.factory.exportID,
                                made.factory.exporter);
        }
        // The test sends no request to quit; the end of the factory alone has to make the child
        // leave. Status 0 shows that it left by itself and was not killed.
        EXPECT_TRUE(parent.WaitForExit(CKinoportParent::DefaultLimitMs()));
        EXPECT_EQ(parent.GetChild().DescribeStatus(), "exit status 0");
        // Destroyed exactly once, though both the owner's request and the dropped claim concern
        // the same factory. The second case finds 0 again at its start, so the number belongs to
        // the current link and not to the whole run.
        EXPECT_EQ(CHostFactory::GetRegistration().destroyed, 1);
        parent.Close();
    }
}

}   // namespace
