// The movie interface's callback peers, export bridges, movie-export and standard-compression methods,
// driven by the test parent in a real Kinoport child: the child calls the parent's data-source and
// progress objects back while it exports, and the files it writes are read by ffprobe and ffmpeg.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CKinoportParent.h"

#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LException.h"

#include <QuickTime/QTTypes.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kSourceCtor[] = "QT64MoviePropertyDataSourceObject::QT64MoviePropertyDataSourceObject";
constexpr char kSourceDtor[] = "QT64MoviePropertyDataSourceObject::~QT64MoviePropertyDataSourceObject";
constexpr char kSourceGr[] = "QT64MoviePropertyDataSourceObject::$gr";
constexpr char kSourceVd[] = "QT64MoviePropertyDataSourceObject::$vd";
constexpr char kSourcePc[] = "QT64MoviePropertyDataSourceObject::$pc";
constexpr char kSourceQh[] = "QT64MoviePropertyDataSourceObject::$qh";
constexpr char kTimeScale[] = "QT64MoviePropertyDataSourceObject::GetTimeScale$c/QT64TimeScale";
constexpr char kGetProperty[] = "QT64MoviePropertyDataSourceObject::GetProperty/OSErr/int/QT64OSType/QT64Handle";
constexpr char kGetData[] = "QT64MoviePropertyDataSourceObject::GetData/OSErr/QT64MovieExportGetDataParams64 &";
constexpr char kProgressDtor[] = "QT64MoviePropertyProgressObject::~QT64MoviePropertyProgressObject";
constexpr char kProgress[] = "QT64MoviePropertyProgressObject::Progress/OSErr/QT64Movie/short/short/QT64Fixed";
constexpr char kAddSource[] = "QT64::MovieExportAddDataSourceObject$st/QT64ComponentResult/QT64MovieExportComponent/"
                              "QT64OSType/QT64TimeScale/int &/QT64MoviePropertyDataSourceObject *";
constexpr char kSetProgress[] = "QT64::MovieExportSetProgressObject$st/QT64ComponentResult/QT64MovieExportComponent/"
                                "QT64MoviePropertyProgressObject *";
constexpr char kSetMovieProperty[] = "QT64::MovieExportSetGetMoviePropertyObject$st/QT64ComponentResult/"
                                     "QT64MovieExportComponent/QT64MoviePropertyDataSourceObject *";
constexpr char kSCGetInfo[] = "QT64::SCGetInfo$st/QT64ComponentResult/QT64ComponentInstance/QT64OSType/MxAtom &";
constexpr char kSCSetInfo[] =
    "QT64::SCSetInfo$st/QT64ComponentResult/QT64ComponentInstance/QT64OSType/const MxAtomRef &";
constexpr char kRegisterRecorder[] = "KinoportTest::RegisterRecordingExporter$st/QT64Component";
constexpr char kRecordedCalls[] = "KinoportTest::RecordedExportCalls$st/std::string";
constexpr char kRegisterCodec[] = "KinoportTest::RegisterTestCodec$st/QT64Component";
constexpr char kPropertyBridge[] =
    "KinoportTest::CallGetPropertyBridge$st/int/unsigned long long/int/QT64OSType/MxAtom &";
constexpr char kDataBridge[] =
    "KinoportTest::CallGetDataBridge$st/int/unsigned long long/bool/MxAtom &/unsigned long long &/std::string &";
constexpr char kProgressBridge[] = "KinoportTest::CallProgressBridge$st/int/unsigned long long/short/short/int";

uint32_t Code(const char* s)
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

template <class F> std::string Outcome(F call)
{
    try {
        call();
        return "0";
    } catch (const LException& e) {
        return std::to_string(e.GetCode()) + " " + e.what();
    }
}
template <class F> int CodeOf(F call)
{
    try {
        call();
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

MxElement Typed(uint32_t type, uint64_t v) { return MxMakeTyped(type, &v, 8); }
MxElement Target(uint64_t id) { return Typed(13, id); }
MxElement Ref18(uint64_t v) { return Typed(18, v); }
MxElement Int8(int32_t v) { return MxMakeTyped(8, v); }
MxElement Type7(uint32_t v) { return MxMakeTyped(7, v); }
MxElement Short6(int16_t v) { return MxMakeTyped(6, v); }
MxElement U64(uint64_t v) { return Typed(9, v); }
MxElement String48(const std::string& s) { return MxMakeString(s); }
MxElement Spec(const MxUID& uid, uint64_t id) { return MxWriteObjectSpec(MxObjectSpec{uid, id}); }
MxElement ZeroSpec(uint32_t length)
{
    const uint8_t zeros[32] = {};
    return MxElement(FourCC("OjSp"), length, zeros);
}

template <class T> T ValueOf(const MxElement& e, uint32_t type)
{
    T v{};
    MxReadTypedValue(e.Bytes(), type, &v, sizeof v);
    return v;
}

std::string BytesOf(const MxElement& e) { return std::string(reinterpret_cast<const char*>(e.Payload()), e.Length()); }
std::string Pattern(size_t n, uint8_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + i * 3);
    return s;
}

class KinoportChild {
public:
    KinoportChild(const char* program, const std::vector<std::pair<std::string, std::string>>& settings = {})
    {
        if (!parent.Link(program, settings, CKinoportParent::DefaultLimitMs()))
            return;
        qt = std::make_unique<CHostQT64>(parent.GetChildModule());
    }
    ~KinoportChild()
    {
        if (!qt)
            return;
        qt.reset();
        EXPECT_EQ(Outcome([&] { parent.ReleaseFactory(); }), "0");
        EXPECT_TRUE(parent.WaitForExit(CKinoportParent::DefaultLimitMs()));
        EXPECT_EQ(parent.GetChild().DescribeStatus(), "exit status 0");
        parent.Close();
    }
    CKinoportParent parent;
    std::unique_ptr<CHostQT64> qt;
};

class QT64ExportEndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite() { sChild = new KinoportChild(KINOPORT_TEST_PROGRAM); }
    static void TearDownTestSuite()
    {
        delete sChild;
        sChild = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(sChild->qt) << "Kinoport-test did not link";
        (void)CHostCallbackLog::Take();
    }
    CHostQT64& QT() { return *sChild->qt; }
    std::vector<MxElement> Raw(const std::string& key, const std::vector<MxElement>& args)
    {
        return QT().Raw(key, args);
    }
    uint64_t NewProxy(const MxElement& spec)
    {
        const std::vector<MxElement> reply = Raw(kSourceCtor, {spec});
        EXPECT_EQ(reply.size(), 1u);
        return reply.empty() ? 0 : ValueOf<uint64_t>(reply[0], 13);
    }
    void Destroy(const char* key, uint64_t proxy) { (void)Raw(key, {Target(proxy)}); }
    static KinoportChild* sChild;
};
KinoportChild* QT64ExportEndToEndTest::sChild = nullptr;

// ---- Peers ----

TEST_F(QT64ExportEndToEndTest, UnboundProxiesSendNothingAndReleaseDeletesThem)
{
    const uint64_t proxy = NewProxy(ZeroSpec(24));
    ASSERT_NE(proxy, 0u);
    EXPECT_LE(proxy, 0xFFFFFFFFu);              // named in 32 bits
    EXPECT_NE(NewProxy(ZeroSpec(24)), proxy);   // each request a fresh proxy (the second one is left)
    const std::string outcome = Outcome([&] {
        (void)Raw(kGetProperty, {Target(proxy), Int8(1), Type7(Code("dura")), Ref18(0)});
    });
    EXPECT_NE(outcome.find("unresolvable stub"), std::string::npos) << outcome;
    EXPECT_NE(outcome.rfind("0", 0), 0u);
    EXPECT_TRUE(CHostCallbackLog::Take().empty());   // nothing reached the parent

    const std::vector<MxElement> released = Raw(kSourceVd, {Target(proxy)});
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(CHostCallbackLog::Take().empty());
    // Deleted: its id names nothing any more.
    EXPECT_EQ(Outcome([&] { (void)Raw(kSourceVd, {Target(proxy)}); }), "-10101002 MxError");
    EXPECT_EQ(Outcome([&] { (void)Raw(kTimeScale, {Target(proxy)}); }), "-10101002 MxError");

    // The reference must be 24 bytes; a proxy is made for an id of 0 or a zero module, unbound.
    EXPECT_EQ(Outcome([&] { (void)Raw(kSourceCtor, {ZeroSpec(23)}); }), "-10101002 MxError");
    EXPECT_EQ(Outcome([&] { (void)Raw(kSourceCtor, {}); }), "-10101002 MxError");
    const uint64_t zeroModule = NewProxy(Spec(MxUID{}, 77));
    EXPECT_NE(Outcome([&] { (void)Raw(kTimeScale, {Target(zeroModule)}); }).find("unresolvable stub"),
              std::string::npos);
    Destroy(kSourceDtor, zeroModule);
    // The destructor key with target 0 does nothing.
    const std::vector<MxElement> none = Raw(kSourceDtor, {Target(0)});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].Tag(), MxTypedTag(1));
}

TEST_F(QT64ExportEndToEndTest, BoundProxiesPassReleaseOnAndNotifyTheirPeersWhenDestroyed)
{
    CHostDataSource source;
    source.timeScale = 90000;
    const uint64_t proxy = QT().NewDataSourceProxy(source.Spec());
    ASSERT_NE(proxy, 0u);
    EXPECT_EQ(ValueOf<int32_t>(Raw(kTimeScale, {Target(proxy)}).at(0), 8), 90000);
    EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"GetTimeScale"});

    // Release goes to the client object; the proxy stays.
    (void)Raw(kSourceVd, {Target(proxy)});
    EXPECT_EQ(CHostCallbackLog::Take(),
              std::vector<std::string>{"::$sv QT64MoviePropertyDataSourceObject " + std::to_string(source.ID())});
    EXPECT_EQ(ValueOf<int32_t>(Raw(kTimeScale, {Target(proxy)}).at(0), 8), 90000);
    (void)CHostCallbackLog::Take();

    // Hold changes and export claims change nothing; a 15-byte module is refused.
    const MxUID self = MxMakeProcessUID();
    for (int32_t code : {1, 2, 7}) {
        SCOPED_TRACE(code);
        const std::vector<MxElement> r =
            Raw(kSourcePc, {Target(proxy), Int8(code), MxElement(FourCC("MuID"), 16, self.words)});
        EXPECT_EQ(r.size(), 1u);
    }
    EXPECT_EQ(Outcome([&] {
                  (void)Raw(kSourcePc, {Target(proxy), Int8(7), MxElement(FourCC("MuID"), 15, self.words)});
              }),
              "-10101002 MxError");
    EXPECT_TRUE(CHostCallbackLog::Take().empty());

    // The descriptor: its own address and the class name with its zero byte.
    const std::vector<MxElement> described = Raw(kSourceQh, {Target(proxy)});
    ASSERT_EQ(described.size(), 1u);
    ASSERT_EQ(described[0].Tag(), FourCC("MxDM"));
    MxElementReader d(described[0]);
    const uint8_t* identity = d.Next();
    const uint8_t* name = d.Next();
    ASSERT_TRUE(identity && name);
    EXPECT_EQ(ValueOf<uint64_t>(MxElement::CopyOf(identity), 9), proxy);
    EXPECT_EQ(MxTagOf(name), kMxStringTag);
    ASSERT_EQ(MxLengthOf(name), 34u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(MxPayloadOf(name)), 34),
              std::string("QT64MoviePropertyDataSourceObject") + '\0');

    // Three registrations, one repeated: notified last first, the repeated one twice.
    for (uint64_t object : {101u, 202u, 101u})
        (void)Raw(kSourceGr, {Target(proxy), Spec(self, object)});
    (void)Raw(kSourceDtor, {Target(proxy)});
    const std::string sd = "::$sd QT64MoviePropertyDataSourceObject ";
    EXPECT_EQ(CHostCallbackLog::Take(), (std::vector<std::string>{sd + "101", sd + "202", sd + "101"}));
    EXPECT_EQ(Outcome([&] { (void)Raw(kTimeScale, {Target(proxy)}); }), "-10101002 MxError");
}

// ---- Calls through a proxy ----

TEST_F(QT64ExportEndToEndTest, ProxyCallsCarryTheirArgumentsAndCheckTheClientsReplies)
{
    CHostDataSource source;
    CHostProgress progress;
    const uint64_t sourceProxy = QT().NewDataSourceProxy(source.Spec());
    const uint64_t progressProxy = QT().NewProgressProxy(progress.Spec());

    // Progress: the movie as a reference, message then operation with their signs, the percentage.
    progress.onProgress = [](short, short, int32_t) { return CHostQT64Status(-9); };
    const std::vector<MxElement> p =
        Raw(kProgress, {Target(progressProxy), Ref18(0x1234), Short6(-3), Short6(12), Int8(0x8000)});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(ValueOf<int16_t>(p[0], 6), -9);
    EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"Progress -3 12 32768 movie 4660"});

    struct Case {
        const char* name;
        CHostQT64Status status;
        std::string outcome;
        int16_t value;
    };
    CHostQT64Status type8(5);
    type8.type = 8;
    CHostQT64Status led(-7);
    led.leadingMTAc = true;
    const Case kCases[] = {
        {"plain", CHostQT64Status(3), "0", 3},
        {"after mTAc", led, "0", -7},
        {"type 8", type8, "-10101002 MxError", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        source.onProperty = [&](int, uint32_t, uint64_t) { return c.status; };
        std::vector<MxElement> reply;
        EXPECT_EQ(Outcome([&] {
                      reply = Raw(kGetProperty, {Target(sourceProxy), Int8(4), Type7(Code("wdth")), Ref18(0)});
                  }),
                  c.outcome);
        if (c.outcome == "0") {
            ASSERT_EQ(reply.size(), 1u);
            EXPECT_EQ(ValueOf<int16_t>(reply[0], 6), c.value);
        }
        EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"GetProperty 4 'wdth' null"});
    }

    // GetData: words as plain bytes, a null pointer as the null form both ways.
    std::vector<uint32_t> seen;
    std::string pointerTag;
    source.onData = [&](CHostGetDataRecord& r) {
        seen.assign(r.words, r.words + 14);
        pointerTag = r.pointer.IsEmpty() ? "none" : std::to_string(r.pointer.Tag() - kMxTypedTag);
        for (int i = 0; i < 14; ++i)
            r.words[i] = 1000 + i;
        r.pointer = MxElement();
        return CHostQT64Status(0);
    };
    uint32_t words[14];
    for (int i = 0; i < 14; ++i)
        words[i] = 0x01020304u * uint32_t(i + 1);
    MxElement record(FourCC("qEGD"), 0);
    record.Append(MxElement(FourCC("qS6R"), 56, words));
    record.Append(MarshalRawPointer(nullptr));
    const std::vector<MxElement> got = Raw(kGetData, {Target(sourceProxy), record});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ValueOf<int16_t>(got[0], 6), 0);
    EXPECT_EQ(seen, std::vector<uint32_t>(words, words + 14));
    EXPECT_EQ(pointerTag, "33");
    ASSERT_EQ(got[1].Tag(), FourCC("qEGD"));
    MxElementReader back(got[1]);
    const uint8_t* backWords = back.Next();
    const uint8_t* backPointer = back.Next();
    ASSERT_TRUE(backWords && backPointer);
    ASSERT_EQ(MxLengthOf(backWords), 56u);
    for (int i = 0; i < 14; ++i) {
        uint32_t w;
        std::memcpy(&w, MxPayloadOf(backWords) + 4 * i, 4);
        EXPECT_EQ(w, uint32_t(1000 + i));
    }
    EXPECT_EQ(MxTagOf(backPointer), MxTypedTag(33));
    (void)CHostCallbackLog::Take();

    Destroy(kSourceDtor, sourceProxy);
    Destroy(kProgressDtor, progressProxy);
}

// ---- The bridges, called in the child as an exporter calls them ----

class QT64BridgeTest : public QT64ExportEndToEndTest {
protected:
    // The get-property bridge on a buffer of size bytes of a pattern: status and the buffer after.
    std::pair<int, std::string> Property(uint64_t refcon, uint32_t type, const std::string& buffer)
    {
        const std::vector<MxElement> r =
            Raw(kPropertyBridge,
                {U64(refcon), Int8(3), Type7(type), MxElement(FourCC("qRwd"), uint32_t(buffer.size()), buffer.data())});
        EXPECT_EQ(r.size(), 2u);
        return {ValueOf<int32_t>(r.at(0), 8), BytesOf(r.at(1))};
    }
};

TEST_F(QT64BridgeTest, PropertiesTravelInAHandleOfThePropertysSize)
{
    CHostDataSource source;
    const uint64_t proxy = QT().NewDataSourceProxy(source.Spec());
    struct Case {
        const char* type;
        int inHandle;        // the size the client finds
        std::string grown;   // what the client puts into the handle
        int back;            // bytes that reach the caller's buffer
    };
    const Case kCases[] = {
        {"dura", 16, std::string(64, '\xEE'), 16},
        {"ucfg", 1, std::string(8, '\xDD'), 1},
        {"sptl", 14, std::string(4, '\xCC'), 4},
        {"zzzz", 0, std::string(8, '\xBB'), 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.type);
        const std::string buffer = Pattern(80, 0x10);
        std::string found;
        source.onProperty = [&](int, uint32_t, uint64_t h) {
            // Nested calls into the child while its bridge waits.
            found = BytesOf(QT().GetHandleData(h));
            EXPECT_EQ(QT().SetHandleData(h, MxElement(FourCC("qRwd"), uint32_t(c.grown.size()), c.grown.data())), 0);
            return CHostQT64Status(-2);
        };
        const auto [status, after] = Property(proxy, Code(c.type), buffer);
        EXPECT_EQ(status, -2);
        EXPECT_EQ(found, buffer.substr(0, size_t(c.inHandle)));
        EXPECT_EQ(after, c.grown.substr(0, size_t(c.back)) + buffer.substr(size_t(c.back)));
        EXPECT_EQ(CHostCallbackLog::Take(),
                  std::vector<std::string>{std::string("GetProperty 3 '") + c.type + "' handle"});
    }

    // A null or destroyed reference constant and a null record: -50, nothing called.
    const uint64_t gone = QT().NewDataSourceProxy(source.Spec());
    Destroy(kSourceDtor, gone);
    for (uint64_t refcon : {uint64_t(0), gone}) {
        EXPECT_EQ(Property(refcon, Code("dura"), Pattern(16, 1)), std::make_pair(-50, Pattern(16, 1)));
        MxElement rec(FourCC("qRwd"), 72);
        std::memset(rec.Payload(), 0, 72);
        const std::vector<MxElement> r =
            Raw(kDataBridge, {U64(refcon), MxMakeTyped(2, uint8_t(1)), rec, U64(0), String48("")});
        EXPECT_EQ(ValueOf<int32_t>(r.at(0), 8), -50);
        EXPECT_EQ(ValueOf<int32_t>(Raw(kProgressBridge, {U64(refcon), Short6(1), Short6(2), Int8(3)}).at(0), 8), -50);
    }
    const std::vector<MxElement> noRecord =
        Raw(kDataBridge, {U64(proxy), MxMakeTyped(2, uint8_t(0)), MxElement(FourCC("qRwd"), 0), U64(0), String48("")});
    EXPECT_EQ(ValueOf<int32_t>(noRecord.at(0), 8), -50);
    EXPECT_TRUE(CHostCallbackLog::Take().empty());
    Destroy(kSourceDtor, proxy);
}

TEST_F(QT64BridgeTest, DataComesBackAsAPointerIntoTheClientsChunk)
{
    constexpr uint64_t kChunk = 1 << 16;
    CHostSharedChunk chunk(kChunk);
    ASSERT_TRUE(chunk.IsMapped());
    const std::string bytes = Pattern(kChunk, 7);
    std::memcpy(chunk.Bytes(), bytes.data(), kChunk);
    CHostDataSource source;
    const uint64_t proxy = QT().NewDataSourceProxy(source.Spec());

    struct Case {
        const char* name;
        uint64_t offset;
        int32_t size;
        uint32_t wordsLength;
        std::string kept;
    };
    const Case kCases[] = {
        {"inside", 100, 4000, 56, ""},
        {"to the end", kChunk - 512, 512, 56, ""},
        {"past the end", kChunk - 512, 513, 56, "-10101002 MxError"},
        {"short words", 100, 4000, 52, "-10101002 MxError"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> seen;
        std::string pointerTag;
        source.onData = [&](CHostGetDataRecord& r) {
            seen.assign(r.words, r.words + 14);
            pointerTag = r.pointer.IsEmpty() ? "none" : std::to_string(r.pointer.Tag() - kMxTypedTag);
            r.words[4] = r.words[3];         // actual time
            r.words[5] = 0xDEADBEEF;         // means nothing to the child
            r.words[6] = uint32_t(c.size);   // data size
            r.words[11] = 1;
            r.words[12] = 10;
            r.pointer = MarshalRawPointer(chunk.Bytes() + c.offset);
            r.wordsLength = c.wordsLength;
            return CHostQT64Status(0);
        };
        MovieExportGetDataParams params{};
        params.recordSize = 72;
        params.trackID = 2;
        params.sourceTimeScale = 600;
        params.requestedTime = 1200;
        params.descType = Code("2vuy");
        params.requestedSampleCount = 5;
        MxElement rec(FourCC("qRwd"), sizeof params, &params);
        const std::vector<MxElement> r =
            Raw(kDataBridge, {U64(proxy), MxMakeTyped(2, uint8_t(1)), rec, U64(0), String48("")});
        ASSERT_EQ(r.size(), 4u);
        MovieExportGetDataParams after{};
        ASSERT_EQ(r[1].Length(), sizeof after);
        std::memcpy(&after, r[1].Payload(), sizeof after);
        EXPECT_EQ(MxStringOf(r[3].Bytes()), c.kept);
        // What the client saw: 56 as the size, the words as the child had them, no pointer (null).
        EXPECT_EQ(seen, (std::vector<uint32_t>{56, 2, 600, 1200, 0, 0, 0, 0, Code("2vuy"), 0, 5, 0, 0, 0}));
        EXPECT_EQ(pointerTag, "33");
        if (c.kept.empty()) {
            EXPECT_EQ(ValueOf<int32_t>(r[0], 8), 0);
            EXPECT_EQ(after.recordSize, 72);   // the record's own size stays
            EXPECT_EQ(after.actualTime, 1200);
            EXPECT_EQ(after.dataSize, c.size);
            EXPECT_EQ(after.durationPerSample, 10);
            EXPECT_NE(after.dataPtr, nullptr);
            uint64_t hash = 0xCBF29CE484222325ull;
            for (int32_t i = 0; i < c.size; ++i)
                hash = (hash ^ uint8_t(bytes[c.offset + i])) * 0x100000001B3ull;
            EXPECT_EQ(ValueOf<uint64_t>(r[2], 9), hash);
        } else {
            EXPECT_EQ(ValueOf<int32_t>(r[0], 8), -128);   // cancelled, the exception kept
            EXPECT_EQ(std::memcmp(&after, &params, sizeof params), 0);
        }
        (void)CHostCallbackLog::Take();
    }

    // A progress call passes a negative message and gives the client's status.
    CHostProgress progress;
    progress.onProgress = [](short, short, int32_t) { return CHostQT64Status(7); };
    const uint64_t p = QT().NewProgressProxy(progress.Spec());
    EXPECT_EQ(ValueOf<int32_t>(Raw(kProgressBridge, {U64(p), Short6(-5), Short6(12), Int8(0x10000)}).at(0), 8), 7);
    ASSERT_EQ(progress.Calls().size(), 1u);
    EXPECT_EQ(progress.Calls()[0].message, -5);
    EXPECT_EQ(progress.Calls()[0].operation, 12);
    EXPECT_EQ(progress.Calls()[0].percent, 0x10000);
    Destroy(kProgressDtor, p);
    Destroy(kSourceDtor, proxy);
}

}   // namespace
