// The movie interface's callback peers, export bridges, movie-export and standard-compression methods,
// driven by the test parent in a real Kinoport child: the child calls the parent's data-source and
// progress objects back while it exports, and the files it writes are read by ffprobe and ffmpeg.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CKinoportParent.h"

#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LException.h"

#include <QuickTime/QTTypes.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The strings are the names under which the child looks up its functions, so a single changed
// character makes the call fail. Where types are given, the result type follows the name and the
// parameter types follow that, each after a slash. GetProperty, for example, answers an OSErr and
// takes an int, a QT64OSType and a QT64Handle, and the tests send exactly those three after the
// target.
constexpr char kSourceCtor[] = "QT64MoviePropertyDataSourceObject::QT64MoviePropertyDataSourceObject";
constexpr char kSourceDtor[] = "QT64MoviePropertyDataSourceObject::~QT64MoviePropertyDataSourceObject";
// The $ keys reach operations that are not declared methods. As the tests use them, $gr registers
// a client object to be told when the proxy is destroyed, $vd releases, $pc takes a code with a
// 16-byte module, and $qh answers a description of the proxy.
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
// The KinoportTest keys are answered by the program that the fixture starts from
// KINOPORT_TEST_PROGRAM. They let a test call the bridges directly, or install a component whose
// calls can be read back afterwards.
constexpr char kRegisterRecorder[] = "KinoportTest::RegisterRecordingExporter$st/QT64Component";
constexpr char kRecordedCalls[] = "KinoportTest::RecordedExportCalls$st/std::string";
constexpr char kRegisterCodec[] = "KinoportTest::RegisterTestCodec$st/QT64Component";
constexpr char kPropertyBridge[] =
    "KinoportTest::CallGetPropertyBridge$st/int/unsigned long long/int/QT64OSType/MxAtom &";
// The last three parameters are references, so they have to be sent and they come back after the
// status. The reply holds the status, the record, a hash of the data and the text of a kept
// exception.
constexpr char kDataBridge[] =
    "KinoportTest::CallGetDataBridge$st/int/unsigned long long/bool/MxAtom &/unsigned long long &/std::string &";
constexpr char kProgressBridge[] = "KinoportTest::CallProgressBridge$st/int/unsigned long long/short/short/int";

// An 8-byte value under any element type. The type number is checked by the child along with the
// value, so the same id under type 13, 14 or 18 is not interchangeable.
MxElement Typed(uint32_t type, uint64_t v) { return MxMakeTyped(type, &v, 8); }
// Names the proxy that a member call is for, and has to be the first argument. An id of 0 may be
// sent, and the destructor key accepts it.
MxElement Target(uint64_t id) { return Typed(13, id); }
// Carries the child's handles, movies and component instances by number, with 0 as null. A proxy
// passed as a pointer argument needs type 14 instead and is refused under this one.
MxElement Ref18(uint64_t v) { return Typed(18, v); }
// The digit in these helper names is the element type and not a width: Int8 carries 32 bits under
// type 8, Short6 carries 16 bits under type 6, and Type7 a four-character code.
MxElement Int8(int32_t v) { return MxMakeTyped(8, v); }
MxElement Type7(uint32_t v) { return MxMakeTyped(7, v); }
MxElement Short6(int16_t v) { return MxMakeTyped(6, v); }
MxElement U64(uint64_t v) { return Typed(9, v); }
MxElement String48(const std::string& s) { return MxMakeString(s); }
MxElement Spec(const MxUID& uid, uint64_t id) { return MxWriteObjectSpec(MxObjectSpec{uid, id}); }
// A reference whose bytes are all zero, with a chosen length so that wrong sizes can be sent too.
// The length must not exceed 32, because the element's bytes are taken from the array below.
MxElement ZeroSpec(uint32_t length)
{
    const uint8_t zeros[32] = {};
    return MxElement(FourCC("OjSp"), length, zeros);
}

// T has to fit the element type: int16_t for 6, int32_t for 8, uint64_t for 9, 13 and 18. The
// outcome of the read is not looked at, so callers compare the value, which starts as zero.
template <class T> T ValueOf(const MxElement& e, uint32_t type)
{
    T v{};
    MxReadTypedValue(e.Bytes(), type, &v, sizeof v);
    return v;
}

// The length is given explicitly, so zero bytes inside the payload are kept and binary records can
// be compared as strings.
std::string BytesOf(const MxElement& e) { return std::string(reinterpret_cast<const char*>(e.Payload()), e.Length()); }
// Steps by 3 modulo 256, so a byte repeats only after 256 positions and a copy shifted by less
// than that is noticed. Pattern(4, 0x10) gives 10 13 16 19 in hexadecimal.
std::string Pattern(size_t n, uint8_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + i * 3);
    return s;
}

// Holds the connection to one child that the tests of a suite share. The suites derived from this
// class inherit SetUpTestSuite and so start a child of their own. Whatever a test leaves in the
// child is still there for the next test, which is why the tests destroy their proxies and dispose
// their handles.
class QT64ExportEndToEndTest : public TSharedChildTest<QT64ExportEndToEndTest, CQTChild> {
protected:
    static void SetUpTestSuite() { sChild = new CQTChild(KINOPORT_TEST_PROGRAM); }
    // Emptying the callback log first matters because the tests compare it exactly, and lines from
    // an earlier test would be counted as their own. A failed assertion here keeps the test body
    // from running.
    void SetUp() override
    {
        ASSERT_TRUE(sChild->qt) << "Kinoport-test did not link";
        (void)CHostCallbackLog::Take();
    }
    CHostQT64& QT() { return *sChild->qt; }
    // Goes around the typed methods of CHostQT64, so a test can send arguments of the wrong type
    // or length, leave some out, and look at the reply element by element.
    std::vector<MxElement> Raw(const std::string& key, const std::vector<MxElement>& args)
    {
        return QT().Raw(key, args);
    }
    // Creates a proxy from any reference, including malformed ones, and takes its id from the
    // type-13 element of the reply. An empty reply gives 0, which callers test for before using
    // the id.
    uint64_t NewProxy(const MxElement& spec)
    {
        const std::vector<MxElement> reply = Raw(kSourceCtor, {spec});
        EXPECT_EQ(reply.size(), 1u);
        return reply.empty() ? 0 : ValueOf<uint64_t>(reply[0], 13);
    }
    // The key has to match the class of the proxy: kSourceDtor for data sources, kProgressDtor for
    // progress objects. After the call the id must not be used, except to show that it is refused.
    void Destroy(const char* key, uint64_t proxy) { (void)Raw(key, {Target(proxy)}); }
};

// ---- Peers ----

TEST_F(QT64ExportEndToEndTest, UnboundProxiesSendNothingAndReleaseDeletesThem)
{
    // A full reference is 24 bytes, a 16-byte module followed by an 8-byte object id. With all of
    // them zero there is no client object to bind to.
    const uint64_t proxy = NewProxy(ZeroSpec(24));
    ASSERT_NE(proxy, 0u);
    EXPECT_LE(proxy, 0xFFFFFFFFu);              // named in 32 bits
    EXPECT_NE(NewProxy(ZeroSpec(24)), proxy);   // each request a fresh proxy (the second one is left)
    // Outcome turns the result of a call into text: "0" when it went through, otherwise the error
    // code followed by the error's text. Here the proxy exists but has nobody to pass the call to.
    const std::string outcome = Outcome([&] {
        (void)Raw(kGetProperty, {Target(proxy), Int8(1), Type7(Code("dura")), Ref18(0)});
    });
    EXPECT_NE(outcome.find("unresolvable stub"), std::string::npos) << outcome;
    // Searching backwards from position 0 can match only at the very start, so this says that the
    // text does not begin with the "0" of a successful call.
    EXPECT_NE(outcome.rfind("0", 0), 0u);
    EXPECT_TRUE(CHostCallbackLog::Take().empty());   // nothing reached the parent

    // With no client object to pass the release on to, the proxy itself is deleted. A bound proxy
    // behaves differently and survives the same call, as the next test shows.
    const std::vector<MxElement> released = Raw(kSourceVd, {Target(proxy)});
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(CHostCallbackLog::Take().empty());
    // Deleted: its id names nothing any more.
    EXPECT_EQ(Outcome([&] { (void)Raw(kSourceVd, {Target(proxy)}); }), "-10101002 MxError");
    // The error tells the two states apart: a living but unbound proxy answers "unresolvable
    // stub", while an id that no longer names a proxy gives -10101002.
    EXPECT_EQ(Outcome([&] { (void)Raw(kTimeScale, {Target(proxy)}); }), "-10101002 MxError");

    // The reference must be 24 bytes; a proxy is made for an id of 0 or a zero module, unbound.
    EXPECT_EQ(Outcome([&] { (void)Raw(kSourceCtor, {ZeroSpec(23)}); }), "-10101002 MxError");
    // A missing reference is refused with the same error as a short one, so the constructor never
    // falls back to an unbound proxy when its argument is absent.
    EXPECT_EQ(Outcome([&] { (void)Raw(kSourceCtor, {}); }), "-10101002 MxError");
    // The object id is 77, but the module is zero, and that alone leaves the proxy unbound. It
    // still has to be destroyed, since it was created like the others.
    const uint64_t zeroModule = NewProxy(Spec(MxUID{}, 77));
    EXPECT_NE(Outcome([&] { (void)Raw(kTimeScale, {Target(zeroModule)}); }).find("unresolvable stub"),
              std::string::npos);
    Destroy(kSourceDtor, zeroModule);
    // The destructor key with target 0 does nothing.
    const std::vector<MxElement> none = Raw(kSourceDtor, {Target(0)});
    ASSERT_EQ(none.size(), 1u);
    // The reply still holds one element, of type 1, so a caller that expects an answer to its
    // destructor call gets one even for target 0.
    EXPECT_EQ(none[0].Tag(), MxTypedTag(1));
}

TEST_F(QT64ExportEndToEndTest, BoundProxiesPassReleaseOnAndNotifyTheirPeersWhenDestroyed)
{
    // The time scale is set on the parent's object before the proxy exists. Reading 90000 through
    // the child then shows that the answer came back from this object.
    CHostDataSource source;
    source.timeScale = 90000;
    const uint64_t proxy = QT().NewDataSourceProxy(source.Spec());
    ASSERT_NE(proxy, 0u);
    EXPECT_EQ(ValueOf<int32_t>(Raw(kTimeScale, {Target(proxy)}).at(0), 8), 90000);
    // Take hands over the lines gathered so far and empties the log, so each comparison covers
    // only the calls made since the one before it.
    EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"GetTimeScale"});

    // Release goes to the client object; the proxy stays.
    (void)Raw(kSourceVd, {Target(proxy)});
    EXPECT_EQ(CHostCallbackLog::Take(),
              std::vector<std::string>{"::$sv QT64MoviePropertyDataSourceObject " + std::to_string(source.ID())});
    // Asking again after the release proves that the proxy is both alive and still bound, since
    // the value has to come from the client.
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
    // Code 7 was accepted with 16 bytes just above, so the length of the module is the only
    // difference that can cause the refusal.
    EXPECT_EQ(Outcome([&] {
                  (void)Raw(kSourcePc, {Target(proxy), Int8(7), MxElement(FourCC("MuID"), 15, self.words)});
              }),
              "-10101002 MxError");
    EXPECT_TRUE(CHostCallbackLog::Take().empty());

    // The descriptor: its own address and the class name with its zero byte.
    const std::vector<MxElement> described = Raw(kSourceQh, {Target(proxy)});
    ASSERT_EQ(described.size(), 1u);
    ASSERT_EQ(described[0].Tag(), FourCC("MxDM"));
    // The reader walks the nested elements in order, the address first and the name second. Its
    // pointers lead into the bytes of the reply, so the reply has to stay alive while they are
    // used.
    MxElementReader d(described[0]);
    const uint8_t* identity = d.Next();
    const uint8_t* name = d.Next();
    ASSERT_TRUE(identity && name);
    EXPECT_EQ(ValueOf<uint64_t>(MxElement::CopyOf(identity), 9), proxy);
    EXPECT_EQ(MxTagOf(name), kMxStringTag);
    // The class name has 33 letters, and its closing zero byte is counted in the length, which
    // makes 34.
    ASSERT_EQ(MxLengthOf(name), 34u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(MxPayloadOf(name)), 34),
              std::string("QT64MoviePropertyDataSourceObject") + '\0');

    // Three registrations, one repeated: notified last first, the repeated one twice.
    for (uint64_t object : {101u, 202u, 101u})
        (void)Raw(kSourceGr, {Target(proxy), Spec(self, object)});
    (void)Raw(kSourceDtor, {Target(proxy)});
    const std::string sd = "::$sd QT64MoviePropertyDataSourceObject ";
    // Registering 101 twice gives two notices, so registrations are kept as a list and not merged
    // by object. The notices must be in the log by the time the destructor call has returned.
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
    // The movie and the percentage are plain numbers chosen here: 0x1234 is logged as 4660, and
    // 0x8000, one half in 16.16 fixed point, as 32768. The -3 checks that a 16-bit value keeps its
    // sign on the way.
    const std::vector<MxElement> p =
        Raw(kProgress, {Target(progressProxy), Ref18(0x1234), Short6(-3), Short6(12), Int8(0x8000)});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(ValueOf<int16_t>(p[0], 6), -9);
    EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"Progress -3 12 32768 movie 4660"});

    // One client reply and what the caller in the child must see for it. The value is compared
    // only when the outcome is "0", because a refused reply leaves no status to read.
    struct Case {
        const char* name;
        CHostQT64Status status;
        std::string outcome;
        int16_t value;
    };
    // A status has to come back as type 6. Sending the same number as type 8 makes the proxy
    // refuse the reply instead of converting it.
    CHostQT64Status type8(5);
    type8.type = 8;
    // An extra mTAc element goes ahead of the status, and the proxy has to step over it and still
    // find the -7.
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
        // The client was called in the refused case as well: the check concerns its reply, so
        // whatever the callback did has already happened. A handle of 0 is logged as "null".
        EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"GetProperty 4 'wdth' null"});
    }

    // GetData: words as plain bytes, a null pointer as the null form both ways.
    std::vector<uint32_t> seen;
    std::string pointerTag;
    // Keeps what arrived, then overwrites all 14 words and drops the pointer, so that the reply
    // can be told apart from the request when it is read back below.
    source.onData = [&](CHostGetDataRecord& r) {
        seen.assign(r.words, r.words + 14);
        // Subtracting kMxTypedTag leaves the element type number. The text "none" would mean that
        // no pointer element was there at all, which is different from a null pointer sent as type
        // 33.
        pointerTag = r.pointer.IsEmpty() ? "none" : std::to_string(r.pointer.Tag() - kMxTypedTag);
        for (int i = 0; i < 14; ++i)
            r.words[i] = 1000 + i;
        r.pointer = MxElement();
        return CHostQT64Status(0);
    };
    uint32_t words[14];
    for (int i = 0; i < 14; ++i)
        words[i] = 0x01020304u * uint32_t(i + 1);
    // The record nests two elements in a fixed order: 14 words of 4 bytes, 56 in all, and then the
    // pointer. The reply is read back in the same order.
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
        // Copied byte by byte because nothing here promises that the payload is aligned for a
        // 32-bit read.
        std::memcpy(&w, MxPayloadOf(backWords) + 4 * i, 4);
        EXPECT_EQ(w, uint32_t(1000 + i));
    }
    // The callback left an empty element in place of the pointer, and the caller still receives
    // the type-33 null form, so the record keeps both of its parts.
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
        // The reference constant is the id of the proxy. The bridge answers its status as type 8,
        // unlike the proxy's own method, which answers type 6. Using at() makes a short reply fail
        // the test instead of reading past its end.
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
    // The handle's first size depends on the property type and not on the caller's 80-byte buffer.
    // The bytes copied back are the smaller of that size and what the client leaves: 'dura' gives
    // min(16, 64) = 16, 'sptl' gives min(14, 4) = 4, and the unknown 'zzzz' gives min(0, 8) = 0.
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
        // At 80 bytes the buffer is longer than the largest handle the client makes, 64 bytes, so
        // bytes copied beyond the property's size would land inside it and show in the comparison.
        const std::string buffer = Pattern(80, 0x10);
        std::string found;
        source.onProperty = [&](int, uint32_t, uint64_t h) {
            // Nested calls into the child while its bridge waits.
            found = BytesOf(QT().GetHandleData(h));
            // Writing the data also gives the handle its new size, which is how the client makes
            // it longer or shorter than the bridge created it.
            EXPECT_EQ(QT().SetHandleData(h, MxElement(FourCC("qRwd"), uint32_t(c.grown.size()), c.grown.data())), 0);
            return CHostQT64Status(-2);
        };
        // A status other than zero does not stop the copy: the client answers -2 and its bytes
        // still have to arrive in the caller's buffer.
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
    // The id of a destroyed proxy has to be recognised as naming nothing, just like 0, because an
    // exporter may still hold it after the client has let go. The buffer comes back unchanged.
    for (uint64_t refcon : {uint64_t(0), gone}) {
        EXPECT_EQ(Property(refcon, Code("dura"), Pattern(16, 1)), std::make_pair(-50, Pattern(16, 1)));
        // The element is made with a length but no contents, so its bytes are set to zero before
        // they are sent.
        MxElement rec(FourCC("qRwd"), 72);
        std::memset(rec.Payload(), 0, 72);
        const std::vector<MxElement> r =
            Raw(kDataBridge, {U64(refcon), MxMakeTyped(2, uint8_t(1)), rec, U64(0), String48("")});
        EXPECT_EQ(ValueOf<int32_t>(r.at(0), 8), -50);
        EXPECT_EQ(ValueOf<int32_t>(Raw(kProgressBridge, {U64(refcon), Short6(1), Short6(2), Int8(3)}).at(0), 8), -50);
    }
    // The bool says whether the bridge is given a record. The proxy is alive here, so the null
    // record is the only reason for the -50.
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
    // The client's range must end inside the 65536-byte chunk. From offset 65024, 512 bytes end
    // exactly at 65536 and pass, while 513 end at 65537 and are refused. The last case sends back
    // 52 bytes, 13 words instead of 14, with a range that is otherwise good.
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
        // Plays a client that fills in one block of data. It copies the request first, because the
        // words it is about to write replace the ones that the test wants to check.
        source.onData = [&](CHostGetDataRecord& r) {
            seen.assign(r.words, r.words + 14);
            pointerTag = r.pointer.IsEmpty() ? "none" : std::to_string(r.pointer.Tag() - kMxTypedTag);
            r.words[4] = r.words[3];         // actual time
            r.words[5] = 0xDEADBEEF;         // means nothing to the child
            r.words[6] = uint32_t(c.size);   // data size
            r.words[11] = 1;
            r.words[12] = 10;
            // Only the address travels. The child has to work out where the same bytes lie in its
            // own view of the chunk, and the size in word 6 decides whether the range fits.
            r.pointer = MarshalRawPointer(chunk.Bytes() + c.offset);
            r.wordsLength = c.wordsLength;
            return CHostQT64Status(0);
        };
        // Fields not set here stay zero, and the comparison of the words the client saw relies on
        // that.
        MovieExportGetDataParams params{};
        params.recordSize = 72;
        params.trackID = 2;
        params.sourceTimeScale = 600;
        params.requestedTime = 1200;
        params.descType = Code("2vuy");
        params.requestedSampleCount = 5;
        MxElement rec(FourCC("qRwd"), sizeof params, &params);
        // The zero hash and the empty string only fill the places of the reference parameters.
        // Their values after the call are r[2] and r[3].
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
            // The pointer is an address in the child's memory, which the parent cannot follow. It
            // is therefore only tested for null, and the data behind it is compared through the
            // hash.
            EXPECT_NE(after.dataPtr, nullptr);
            // The 64-bit FNV-1a hash, taking the XOR before the multiplication. The order has to
            // match the child's computation, or equal bytes would give different values.
            uint64_t hash = 0xCBF29CE484222325ull;
            for (int32_t i = 0; i < c.size; ++i)
                hash = (hash ^ uint8_t(bytes[c.offset + i])) * 0x100000001B3ull;
            EXPECT_EQ(ValueOf<uint64_t>(r[2], 9), hash);
        } else {
            EXPECT_EQ(ValueOf<int32_t>(r[0], 8), -128);   // cancelled, the exception kept
            // On a refused reply none of the client's words may reach the exporter's record, so it
            // must be identical to the one that went in.
            EXPECT_EQ(std::memcmp(&after, &params, sizeof params), 0);
        }
        (void)CHostCallbackLog::Take();
    }

    // A progress call passes a negative message and gives the client's status.
    CHostProgress progress;
    progress.onProgress = [](short, short, int32_t) { return CHostQT64Status(7); };
    const uint64_t p = QT().NewProgressProxy(progress.Spec());
    // The reference constant is now a progress proxy. 0x10000 is one whole in 16.16 fixed point,
    // the value for a finished operation.
    EXPECT_EQ(ValueOf<int32_t>(Raw(kProgressBridge, {U64(p), Short6(-5), Short6(12), Int8(0x10000)}).at(0), 8), 7);
    ASSERT_EQ(progress.Calls().size(), 1u);
    EXPECT_EQ(progress.Calls()[0].message, -5);
    EXPECT_EQ(progress.Calls()[0].operation, 12);
    EXPECT_EQ(progress.Calls()[0].percent, 0x10000);
    Destroy(kProgressDtor, p);
    Destroy(kSourceDtor, proxy);
}

// ---- Exports that call the client back ----

constexpr int kWidth = 320, kHeight = 240, kFrames = 50, kFrameBytes = kWidth * kHeight * 2;
// Two seconds are 96000 sound frames, and a frame is two channels of two bytes, which makes 384000
// bytes.
constexpr int kRate = 48000, kSoundFrames = 2 * kRate, kSoundBytes = kSoundFrames * 4;

// The client's side of an export from procedures: 50 '2vuy' frames at 25 per second and 2 s of 16-bit
// stereo PCM, all in one shared chunk of the parent; only pointers into it cross the link.
class CClientRecording {
public:
    // Places the frames first, 50 times 153600 = 7680000 bytes, with the sound directly behind
    // them. The callbacks keep the address of this object, so it must stay where it is and outlive
    // any export that uses its two sources.
    explicit CClientRecording(CHostQT64& qt) : mQT(qt), mChunk(kFrames * kFrameBytes + kSoundBytes)
    {
        uint8_t* b = mChunk.Bytes();
        // A row is 640 bytes, so the value rises along the row and by one per row. The frame
        // number adds 5 each time, at most 245, which is below 256, so no two frames are equal and
        // a swapped or repeated one is noticed.
        for (int f = 0; f < kFrames; ++f)
            for (int i = 0; i < kFrameBytes; ++i)
                b[f * kFrameBytes + i] = uint8_t((i % 640) / 3 + f * 5 + (i / 640));
        // The shifted term changes the sequence every 512 bytes, which keeps the sound from being
        // one 256-byte cycle repeated.
        for (int i = 0; i < kSoundBytes; ++i)
            b[kFrames * kFrameBytes + i] = uint8_t(i * 11 + (i >> 9));
        // Describes one uncompressed '2vuy' frame. There are no extensions, so idSize is just the
        // size of the structure. The resolution is 72 in 16.16 fixed point, and -1 means that no
        // colour table belongs to it.
        ImageDescription d{};
        d.idSize = sizeof d;
        d.cType = Code("2vuy");
        d.dataRefIndex = 1;
        d.width = kWidth;
        d.height = kHeight;
        d.hRes = d.vRes = 72 << 16;
        d.frameCount = 1;
        d.depth = 24;
        d.clutID = -1;
        // The description lives in the child's memory and this object keeps only its number, which
        // the destructor gives back. The connection therefore has to be alive when the recording
        // goes away.
        mDescription = qt.NewHandleFromData(MxElement(FourCC("qRwd"), sizeof d, &d));
        video.onProperty = [this](int, uint32_t p, uint64_t h) { return VideoProperty(p, h); };
        sound.onProperty = [this](int, uint32_t p, uint64_t h) { return SoundProperty(p, h); };
        video.onData = [this](CHostGetDataRecord& r) { return VideoData(r); };
        sound.onData = [this](CHostGetDataRecord& r) { return SoundData(r); };
    }
    ~CClientRecording() { mQT.DisposeHandle(mDescription); }

    // Leaves the sound out, so the result can be written to a file as raw video and read by
    // ffmpeg.
    std::string Frames() const
    {
        return std::string(reinterpret_cast<const char*>(mChunk.Bytes()), size_t(kFrames) * kFrameBytes);
    }
    /// The description word sent with every frame (a stale one makes the exporter take its default).
    uint32_t descriptionWord = 0;
    // Lets a test ask for the handle's size after an export, to see that the exporter has not
    // disposed of the client's description.
    uint64_t Description() const { return mDescription; }

    CHostDataSource video, sound;

private:
    // Replaces the handle's contents and size, and passes the child's own status on as the answer
    // to the property request, so a failure to store it reaches the exporter.
    CHostQT64Status Set(uint64_t h, const void* bytes, uint32_t n)
    {
        return CHostQT64Status(mQT.SetHandleData(h, MxElement(FourCC("qRwd"), n, bytes)));
    }
    // Builds a 16-byte record with the value in bytes 0 to 7, the scale in 8 to 11 and zeros after
    // that. Video gives 50 at scale 25 and sound 96000 at 48000, so both tracks last 2 seconds.
    CHostQT64Status Duration(uint64_t h, int64_t value, int32_t scale)
    {
        uint8_t record[16] = {};
        std::memcpy(record, &value, 8);
        std::memcpy(record + 8, &scale, 4);
        return Set(h, record, 16);
    }
    // Width and height are 16.16 fixed-point numbers, hence the shift. A property that is not
    // listed is answered with -50, and the handle is left as it was.
    CHostQT64Status VideoProperty(uint32_t p, uint64_t h)
    {
        const int32_t width = kWidth << 16, height = kHeight << 16;
        if (p == Code("dura"))
            return Duration(h, kFrames, 25);
        if (p == Code("wdth"))
            return Set(h, &width, 4);
        if (p == Code("hegt"))
            return Set(h, &height, 4);
        return CHostQT64Status(-50);
    }
    // The rate is kept unsigned because 48000 shifted by 16 is 3145728000, more than a signed
    // 32-bit number holds. Rate and format take 4 bytes, channel count and sample size only 2, and
    // the size given to Set has to follow that.
    CHostQT64Status SoundProperty(uint32_t p, uint64_t h)
    {
        const uint32_t rate = uint32_t(kRate) << 16, format = Code("twos");
        const int16_t two = 2, sixteen = 16;
        if (p == Code("dura"))
            return Duration(h, kSoundFrames, kRate);
        if (p == Code("ssrt"))
            return Set(h, &rate, 4);
        if (p == Code("ssct"))
            return Set(h, &format, 4);
        if (p == Code("sscc"))
            return Set(h, &two, 2);
        if (p == Code("ssss"))
            return Set(h, &sixteen, 2);
        return CHostQT64Status(-50);
    }
    // Answers for one frame at a time. The source was added at time scale 25, so the requested
    // time in word 3 is the frame number itself, and a duration of 1 in word 12 is one
    // twenty-fifth of a second.
    CHostQT64Status VideoData(CHostGetDataRecord& r)
    {
        const int32_t at = int32_t(r.words[3]);
        // A data size of 0 tells the exporter that the track has ended. Without this test the
        // pointer below would run on into the sound bytes.
        if (at >= kFrames) {
            r.words[6] = 0;
            return CHostQT64Status(0);
        }
        r.words[4] = uint32_t(at);
        r.words[6] = kFrameBytes;
        // The words are 32 bits wide, so only the low half of the handle's number travels. A
        // descriptionWord of 0 means that the real description is used.
        r.words[7] = descriptionWord ? descriptionWord : uint32_t(mDescription);
        r.words[8] = Code("2vuy");
        r.words[11] = 1;
        r.words[12] = 1;
        r.words[13] = 0;
        r.pointer = MarshalRawPointer(mChunk.Bytes() + size_t(at) * kFrameBytes);
        return CHostQT64Status(0);
    }
    // Serves the sound from any requested time, counted in sound frames. No description is sent,
    // so the exporter has to rely on the format given through SoundProperty.
    CHostQT64Status SoundData(CHostGetDataRecord& r)
    {
        const int32_t at = int32_t(r.words[3]);
        // Gives half a second at a time, or less at the end. At time 72000 it is min(24000,
        // 24000), a block of 96000 bytes, and at 96000 nothing is left, so the size becomes 0.
        const int32_t n = std::min(kRate / 2, kSoundFrames - at);
        if (n <= 0) {
            r.words[6] = 0;
            return CHostQT64Status(0);
        }
        r.words[4] = uint32_t(at);
        r.words[6] = uint32_t(n * 4);
        r.words[7] = 0;
        r.words[8] = Code("twos");
        r.words[11] = uint32_t(n);
        r.words[12] = 1;
        r.pointer = MarshalRawPointer(mChunk.Bytes() + size_t(kFrames) * kFrameBytes + size_t(at) * 4);
        return CHostQT64Status(0);
    }

    CHostQT64& mQT;
    // Pointers handed to the exporter lead into this mapping, so they lose their meaning when the
    // recording is destroyed.
    CHostSharedChunk mChunk;
    uint64_t mDescription = 0;
};

// The hash column of ffmpeg's framemd5 lines.
std::vector<std::string> Hashes(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // framemd5 starts its output with header lines marked by '#', which describe the stream
        // and could differ between two inputs whose frames are equal.
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last column. Any blank after the comma stays in the string, which does
        // no harm because both sides of a comparison are cut in the same way.
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

class QT64ExportFileTest : public QT64ExportEndToEndTest {
protected:
    // The base class goes first, because it checks the link and empties the log. A missing tool
    // then skips the test instead of failing it.
    void SetUp() override
    {
        QT64ExportEndToEndTest::SetUp();
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg or ffprobe missing";
    }
    // Deletes the file at that path first, so a result left by an earlier run cannot be taken for
    // a new export. It must therefore not be used for a file that is to be read. The caller
    // disposes of the handle.
    uint64_t UrlRef(const std::string& path)
    {
        std::remove(path.c_str());
        const std::string url = "file://" + path;
        return QT().NewHandleFromData(MxElement(FourCC("qRwd"), uint32_t(url.size()), url.data()));
    }
    // The QuickTime movie exporter with the recording's two sources and a progress object.
    int32_t ExportRecording(CClientRecording& recording, CHostProgress& progress, const std::string& path)
    {
        const uint64_t exporter = QT().OpenDefaultComponent(Code("spit"), Code("MooV"));
        EXPECT_NE(exporter, 0u);
        const uint64_t v = QT().NewDataSourceProxy(recording.video.Spec());
        const uint64_t s = QT().NewDataSourceProxy(recording.sound.Spec());
        const uint64_t p = QT().NewProgressProxy(progress.Spec());
        int32_t videoTrack = 0, soundTrack = 0;
        // The time scale given here is the unit of the times the source is asked for: 25 makes
        // them frame numbers, and kRate makes them sound frames.
        EXPECT_EQ(QT().MovieExportAddDataSourceObject(exporter, Code("vide"), 25, videoTrack, v), 0);
        EXPECT_EQ(QT().MovieExportAddDataSourceObject(exporter, Code("soun"), kRate, soundTrack, s), 0);
        EXPECT_NE(videoTrack, soundTrack);
        EXPECT_EQ(QT().MovieExportSetProgressObject(exporter, p), 0);
        const uint64_t ref = UrlRef(path);
        int32_t result = 0;
        // An export can fail in two ways: the call can throw, which CodeOf turns into a number, or
        // it can return a status. Both are kept until the clean-up is done.
        const int code = CodeOf([&] { result = QT().MovieExportFromProceduresToDataRef(exporter, ref, Code("url ")); });
        // The exporter is closed before the proxies are destroyed, because it holds their ids as
        // reference constants and could still call them while it is open.
        EXPECT_EQ(QT().CloseComponent(exporter), 0);
        QT().DisposeHandle(ref);
        for (uint64_t proxy : {v, s})
            Destroy(kSourceDtor, proxy);
        Destroy(kProgressDtor, p);
        // A thrown code goes before the status, since result is still 0 when the call never
        // returned. A 0 from here means that neither kind of failure occurred.
        return code ? code : result;
    }
};

TEST_F(QT64ExportFileTest, ClientsFramesAndSoundBecomeAMovieThatFFprobeReads)
{
    CClientRecording recording(QT());
    CHostProgress progress;
    const std::string path = FixtureFolder() + "/qt64-export-from-client.mov";
    ASSERT_EQ(ExportRecording(recording, progress, path), 0);
    // Every callback came before the reply, none after it.
    const std::vector<std::string> log = CHostCallbackLog::Take();
    // 50 frames and four half-second blocks of sound need at least 54 calls. More are allowed, as
    // the exporter may also ask past the end of a track.
    EXPECT_GE(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("GetData", 0) == 0; }),
              kFrames + 4);
    // The handle must still exist at its full size after the export. The request also makes
    // another round trip to the child, so a callback sent late would show up in the log read next.
    EXPECT_EQ(QT().GetHandleSize(recording.Description()), int(sizeof(ImageDescription)));
    EXPECT_TRUE(CHostCallbackLog::Take().empty());

    const std::vector<CHostProgress::Call> calls = progress.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().message, 0);
    EXPECT_EQ(calls.back().message, 2);
    int32_t last = 0;
    // Leaves out the first and last calls, which are checked above. Adding 1 to i, instead of
    // subtracting 1 from the size, keeps the unsigned arithmetic from wrapping.
    for (size_t i = 1; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].message, 1);
        EXPECT_GE(calls[i].percent, last);
        last = calls[i].percent;
    }
    for (const CHostProgress::Call& c : calls)
        EXPECT_EQ(c.operation, 12);

    TJsonValue probe;
    ASSERT_TRUE(FFprobe(path, {true}, &probe));
    const TJsonValue* v = nullptr;
    const TJsonValue* a = nullptr;
    // Chooses the streams by their kind, so the test does not depend on the order of the tracks in
    // the file.
    for (const TJsonValue& s : probe["streams"].items)
        (s["codec_type"].text == "video" ? v : a) = &s;
    ASSERT_TRUE(v && a);
    EXPECT_EQ((*v)["pix_fmt"].text, "uyvy422");
    EXPECT_EQ((*v)["width"].Int(), kWidth);
    EXPECT_EQ((*v)["height"].Int(), kHeight);
    // This number comes from reading the frames and not from the file's header, so a track table
    // that promises more than the file holds would be caught.
    EXPECT_EQ((*v)["nb_read_frames"].Int(), kFrames);
    EXPECT_EQ((*a)["codec_name"].text, "pcm_s16be");
    EXPECT_EQ((*a)["channels"].Int(), 2);
    EXPECT_EQ((*a)["sample_rate"].Int(), kRate);
    EXPECT_NEAR(std::stod((*a)["duration"].text), 2.0, 0.001);

    // The frames are the client's bytes: the same framemd5 as ffmpeg's of the raw frames.
    const std::string raw = FixtureFolder() + "/qt64-export-from-client.uyvy";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // has to happen before ffmpeg opens the file below.
    std::ofstream(raw, std::ios::binary) << recording.Frames();
    const std::vector<std::string> ours =
        Hashes(RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:v -f framemd5 -"));
    const std::vector<std::string> theirs = Hashes(RunCapture(
        "ffmpeg -v error -f rawvideo -pix_fmt uyvy422 -s 320x240 -r 25 -i " + ShellQuote(raw) + " -f framemd5 -"));
    ASSERT_EQ(ours.size(), size_t(kFrames));
    EXPECT_EQ(ours, theirs);
}

TEST_F(QT64ExportFileTest, AStaleDescriptionLeavesTheExportersOwn)
{
    CClientRecording recording(QT());
    // Creating a handle and disposing of it at once gives a number that was valid but names
    // nothing any more. It is not 0, which the recording would replace with its real description.
    const uint64_t stale = QT().NewHandle(8);
    QT().DisposeHandle(stale);
    recording.descriptionWord = uint32_t(stale);
    CHostProgress progress;
    const std::string path = FixtureFolder() + "/qt64-export-stale-description.mov";
    ASSERT_EQ(ExportRecording(recording, progress, path), 0);
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(path, {true}, &probe));
    const TJsonValue& v = probe["streams"].items.at(0);
    EXPECT_EQ(v["pix_fmt"].text, "uyvy422");
    EXPECT_EQ(v["width"].Int(), kWidth);
    EXPECT_EQ(v["nb_read_frames"].Int(), kFrames);
}

TEST_F(QT64ExportFileTest, ACancelOrAClientExceptionEndsTheExport)
{
    {
        CClientRecording recording(QT());
        CHostProgress progress;
        // Cancels on the opening message alone and answers 0 to the others, so the -128 that the
        // export returns can only come from that first answer.
        progress.onProgress = [](short message, short, int32_t) { return CHostQT64Status(message == 0 ? -128 : 0); };
        EXPECT_EQ(ExportRecording(recording, progress, FixtureFolder() + "/qt64-export-cancelled.mov"), -128);
    }
    {
        CClientRecording recording(QT());
        int calls = 0;
        // The return type is written out because the body has no return statement from which it
        // could be deduced.
        recording.video.onData = [&](CHostGetDataRecord&) -> CHostQT64Status {
            ++calls;
            ThrowLException(-43);
        };
        CHostProgress progress;
        EXPECT_EQ(ExportRecording(recording, progress, FixtureFolder() + "/qt64-export-failed.mov"), -43);
        EXPECT_EQ(calls, 1);   // the scope answers for the client after the first exception
        // The child is still serving.
        EXPECT_EQ(QT().GetHandleSize(recording.Description()), int(sizeof(ImageDescription)));
    }
}

// The baseline the benchmark measures against: the same frames from procedures inside the child give
// the same movie frames as from the client's data source.
TEST_F(QT64ExportFileTest, InProcessProceduresOverTheSameBytesGiveTheSameFrames)
{
    // Twelve frames are taken from four different pictures, so each picture is used three times.
    // Small frames keep the test quick.
    constexpr int kW = 64, kH = 48, kDistinct = 4, kCount = 12;
    constexpr uint32_t kBytes = kW * kH * 2;
    // The chunk holds exactly four frames of 6144 bytes, 24576 in all. The request for kDistinct +
    // 1 further down would need 30720 and so reaches past its end.
    CHostSharedChunk chunk(uint64_t(kDistinct) * kBytes);
    // A frame is 24 times 256 bytes, so the first term alone would make all four pictures the
    // same. The shifted term adds 24 from one picture to the next and sets them apart.
    for (uint64_t i = 0; i < chunk.Size(); ++i)
        chunk.Bytes()[i] = uint8_t(i * 13 + (i >> 8));
    CHostDataSource source;
    CHostServeFrameCycle(source, QT(), chunk, kW, kH, kDistinct, kCount);
    const uint64_t proxy = QT().NewDataSourceProxy(source.Spec());
    const std::string fromClient = FixtureFolder() + "/qt64-export-cycle-client.mov";
    const std::string inProcess = FixtureFolder() + "/qt64-export-cycle-in-process.mov";

    const uint64_t exporter = QT().OpenDefaultComponent(Code("spit"), Code("MooV"));
    int32_t track = 0;
    ASSERT_EQ(QT().MovieExportAddDataSourceObject(exporter, Code("vide"), 25, track, proxy), 0);
    const uint64_t clientRef = UrlRef(fromClient);
    ASSERT_EQ(QT().MovieExportFromProceduresToDataRef(exporter, clientRef, Code("url ")), 0);
    EXPECT_EQ(QT().CloseComponent(exporter), 0);
    const uint64_t localRef = UrlRef(inProcess);
    // The child reads the frames through the shared chunk itself and asks no data source. What
    // differs from the export above is the way the bytes are obtained, not the bytes.
    const std::vector<MxElement> r =
        Raw("KinoportTest::ExportFramesInProcess$st/int/void */int/int/int/int/QT64Handle/QT64OSType",
            {MarshalRawPointer(chunk.Bytes()), Int8(kDistinct), Int8(kCount), Int8(kW), Int8(kH), Ref18(localRef),
             Type7(Code("url "))});
    EXPECT_EQ(ValueOf<int32_t>(r.at(0), 8), 0);
    // Past the chunk: refused.
    EXPECT_EQ(Outcome([&] {
                  (void)Raw("KinoportTest::ExportFramesInProcess$st/int/void */int/int/int/int/QT64Handle/QT64OSType",
                            {MarshalRawPointer(chunk.Bytes()), Int8(kDistinct + 1), Int8(kCount), Int8(kW), Int8(kH),
                             Ref18(localRef), Type7(Code("url "))});
              }),
              "-10101002 MxError");
    QT().DisposeHandle(clientRef);
    QT().DisposeHandle(localRef);
    Destroy(kSourceDtor, proxy);

    auto hashes = [](const std::string& path) {
        return Hashes(RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:v -f framemd5 -"));
    };
    const std::vector<std::string> ours = hashes(fromClient);
    ASSERT_EQ(ours.size(), size_t(kCount));
    EXPECT_EQ(ours, hashes(inProcess));
    // Frame 4 uses picture 4 modulo 4 = 0 again, so its hash equals that of frame 0, while frame 1
    // shows another picture.
    EXPECT_EQ(ours[0], ours[kDistinct]);   // the frames were used in turn
    EXPECT_NE(ours[0], ours[1]);
}

// ---- The recording exporter ----

TEST_F(QT64ExportEndToEndTest, ExportersAreHandedTheBridgesAndTheProxies)
{
    // Registers an exporter that notes down the calls it receives, so the test can see what the
    // child hands to a component. Registering gives only the component, and an instance still has
    // to be opened.
    const uint64_t component = ValueOf<uint64_t>(Raw(kRegisterRecorder, {}).at(0), 18);
    ASSERT_NE(component, 0u);
    const uint64_t exporter = QT().OpenComponent(component);
    ASSERT_NE(exporter, 0u);
    CHostDataSource a, b;
    CHostProgress progress;
    const uint64_t pa = QT().NewDataSourceProxy(a.Spec());
    const uint64_t pb = QT().NewDataSourceProxy(b.Spec());
    const uint64_t pp = QT().NewProgressProxy(progress.Spec());
    ASSERT_NE(pa, pb);

    std::vector<int32_t> ids;
    // The second proxy is sent with 0xABCD in the upper 32 bits. The child has to go by the lower
    // half alone, which the check on the recorded calls confirms by looking for plain pb.
    for (const auto& [type, proxy] :
         {std::pair{Code("vide"), uint64_t(pa)}, std::pair{Code("soun"), uint64_t(pb | (0xABCDull << 32))}}) {
        // The -1 is the track id going in. It is a reference parameter, so the number chosen by
        // the exporter comes back as the second element.
        const std::vector<MxElement> r =
            Raw(kAddSource, {Ref18(exporter), Type7(type), Int8(600), Int8(-1), Typed(14, proxy)});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(ValueOf<int32_t>(r[0], 8), 0);
        ids.push_back(ValueOf<int32_t>(r[1], 8));
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2}));
    // A type-18 proxy is refused before the exporter hears of it; 0 installs a null reference.
    EXPECT_EQ(Outcome([&] { (void)Raw(kSetProgress, {Ref18(exporter), Ref18(pp)}); }), "-10101002 MxError");
    // The type is right this time, but 0x10 names no proxy, so the number is checked as well as
    // the type.
    EXPECT_EQ(Outcome([&] { (void)Raw(kSetProgress, {Ref18(exporter), Typed(14, 0x10)}); }), "-10101002 MxError");
    EXPECT_EQ(QT().MovieExportSetGetMoviePropertyObject(exporter, 0), 0);
    const uint64_t movie = QT().NewMovie(0);
    const uint64_t ref = QT().NewHandleFromData(MxElement(FourCC("qRwd"), 4, "none"));
    (void)QT().MovieExportToDataRef(exporter, ref, Code("hndl"), movie, 0, 7, 1234);

    const std::string calls = BytesOf(Raw(kRecordedCalls, {}).at(0));
    // Each recorded line starts with the selector number. Searching for it with the following
    // blank keeps a short number from matching the start of a longer one.
    auto lines = [&](int selector) {
        std::vector<std::string> out;
        std::istringstream in(calls);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(std::to_string(selector) + " ", 0) == 0)
                out.push_back(line);
        return out;
    };
    const std::vector<std::string> added = lines(138);
    ASSERT_EQ(added.size(), 2u);
    // The exporter receives the two bridge functions and, as their reference constant, the id of
    // the proxy. This is how a later call from the exporter finds its way to the right client
    // object.
    EXPECT_NE(added[0].find(" getProperty getData " + std::to_string(pa)), std::string::npos) << added[0];
    EXPECT_NE(added[1].find(" getProperty getData " + std::to_string(pb)), std::string::npos) << added[1];
    // Both attempts to set a progress object were refused, and no line for that selector means
    // that the refusal came before the component was called.
    EXPECT_TRUE(lines(132).empty());
    EXPECT_EQ(lines(145), std::vector<std::string>{"145 getProperty 0"});   // a null reference constant
    const std::vector<std::string> exported = lines(136);
    ASSERT_EQ(exported.size(), 1u);
    // The arguments have to arrive in order and unchanged: the movie, a track of 0, the start 7
    // and the duration 1234.
    const std::string tail = " " + std::to_string(movie) + " 0 7 1234";
    EXPECT_EQ(exported[0].substr(exported[0].size() - tail.size()), tail);

    EXPECT_EQ(QT().CloseComponent(exporter), 0);
    QT().DisposeMovie(movie);
    QT().DisposeHandle(ref);
    Destroy(kSourceDtor, pa);
    Destroy(kSourceDtor, pb);
    Destroy(kProgressDtor, pp);
}

TEST_F(QT64ExportEndToEndTest, ExporterSettingsComeBackWithUnknownAtomsIntact)
{
    const uint64_t exporter = QT().OpenDefaultComponent(Code("spit"), Code("MooV"));
    ASSERT_NE(exporter, 0u);
    uint64_t settings = 0;
    ASSERT_EQ(QT().MovieExportGetSettingsAsAtomContainer(exporter, settings), 0);
    ASSERT_NE(settings, 0u);
    const std::string unknown = Pattern(37, 0x41);
    int32_t atom = 0;
    // The atom is added to the exporter's own settings at the top level, so the container that
    // goes back in holds what the exporter wrote together with something it does not know.
    ASSERT_EQ(QT().QTInsertChild(settings, 0, int32_t(Code("zzzz")), 1, 0,
                                 MxElement(FourCC("qRwd"), uint32_t(unknown.size()), unknown.data()), atom),
              0);
    EXPECT_EQ(QT().MovieExportSetSettingsFromAtomContainer(exporter, settings), 0);
    uint64_t again = 0x77;   // a placeholder that is replaced
    ASSERT_EQ(QT().MovieExportGetSettingsAsAtomContainer(exporter, again), 0);
    ASSERT_NE(again, 0x77u);
    int16_t index = 0;
    const int32_t found = QT().QTFindChildByID(again, 0, int32_t(Code("zzzz")), 1, index);
    ASSERT_NE(found, 0);
    MxElement data;
    // The length of 100 is an upper limit, and the 37 bytes that are there have to come back
    // without padding.
    EXPECT_EQ(QT().QTCopyAtomDataToMxAtom(again, found, 1, 100, data), 0);
    EXPECT_EQ(BytesOf(data), unknown);
    EXPECT_EQ(QT().QTDisposeAtomContainer(settings), 0);
    EXPECT_EQ(QT().QTDisposeAtomContainer(again), 0);
    EXPECT_EQ(QT().CloseComponent(exporter), 0);
}

TEST_F(QT64ExportFileTest, MoviesAreExportedWholeAndOverARange)
{
    const std::string source = FixtureFolder() + "/qt64-export-source-h264-aac.mov";
    // A key frame every 25 frames puts one at exactly 1.0 second, where the range export starts,
    // so its packets can be copied without encoding again. Without B-frames, packet order and
    // display order are the same.
    ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                    "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -pix_fmt yuv420p -g 25 "
                                    "-bf 0 -c:a aac -b:a 96k"));
    const std::string url = "file://" + source;
    // The handle is made by hand because UrlRef would delete the source file.
    const uint64_t sourceRef = QT().NewHandleFromData(MxElement(FourCC("qRwd"), uint32_t(url.size()), url.data()));
    const uint64_t movie = QT().NewMovieFromDataRef(sourceRef, Code("url "));
    ASSERT_NE(movie, 0u);
    const int32_t scale = QT().GetMovieTimeScale(movie);
    const int32_t duration = QT().GetMovieDuration(movie);
    ASSERT_GT(scale, 0);

    struct Case {
        const char* name;
        double start, seconds;
    };
    // The times are in seconds and are multiplied by the movie's time scale for the call. The
    // range runs from 1.0 to 3.0 seconds.
    for (const Case& c : {Case{"whole", 0, double(duration) / scale}, Case{"range", 1.0, 2.0}}) {
        SCOPED_TRACE(c.name);
        const uint64_t exporter = QT().OpenDefaultComponent(Code("spit"), Code("MooV"));
        const std::string path = FixtureFolder() + "/qt64-export-movie-" + c.name + ".mov";
        const uint64_t ref = UrlRef(path);
        ASSERT_EQ(QT().MovieExportToDataRef(exporter, ref, Code("url "), movie, 0, int32_t(c.start * scale),
                                            int32_t(c.seconds * scale)),
                  0);
        EXPECT_EQ(QT().CloseComponent(exporter), 0);
        QT().DisposeHandle(ref);

        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, {}, &probe));
        std::vector<std::string> kinds;
        for (const TJsonValue& s : probe["streams"].items) {
            kinds.push_back(s["codec_name"].text);
            // The tolerance is needed for the sound: an AAC packet holds 1024 samples, about 0.021
            // seconds at 48000 Hz, so a track made of whole packets cannot end at just any time.
            EXPECT_NEAR(std::stod(s["duration"].text), c.seconds, 0.05) << s["codec_name"].text;
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"h264", "aac"}));
        // The video's packets are the source's over the range, byte for byte.
        auto videoHashes = [](const std::string& file, double from, double to) {
            std::vector<std::string> out;
            // With -c copy ffmpeg hashes the packets as they are stored, without decoding them.
            // Equal lists therefore mean that the video was carried over and not compressed again.
            std::istringstream in(
                RunCapture("ffmpeg -v error -i " + ShellQuote(file) + " -map 0:v -c copy -f framemd5 -"));
            for (std::string line; std::getline(in, line);) {
                if (line.empty() || line[0] == '#')
                    continue;
                std::vector<std::string> f;
                std::istringstream fields(line);
                for (std::string x; std::getline(fields, x, ',');)
                    f.push_back(x);
                // The third column is the presentation time, counted here in units of 1/12800
                // second. A frame at 25 per second lasts 512 of them, so the range starts at 12800
                // and ends before 38400.
                const double pts = std::stod(f.at(2)) / 12800.0;
                // An end of 0 takes the whole file, and the time is then not looked at. The small
                // margin keeps rounding from losing the packet at the start or admitting the one
                // at the end.
                if (f.size() >= 6 && (to <= 0 || (pts >= from - 1e-6 && pts < to - 1e-6)))
                    out.push_back(f.back());
            }
            return out;
        };
        const std::vector<std::string> ours = videoHashes(path, 0, 0);
        // Adding one half before the conversion rounds to the nearest whole number: 2.0 seconds
        // give 50.5, which is cut to 50.
        EXPECT_EQ(ours.size(), size_t(c.seconds * 25 + 0.5));
        EXPECT_EQ(ours, videoHashes(source, c.start, c.start + c.seconds));
    }
    QT().DisposeMovie(movie);
    QT().DisposeHandle(sourceRef);
}

// ---- Standard compression and codec settings ----

TEST_F(QT64ExportEndToEndTest, CompressionRecordsAreCheckedCopiedAndCarriedInContainers)
{
    const uint64_t sc = QT().OpenDefaultComponent(Code("scdi"), Code("imag"));
    ASSERT_NE(sc, 0u);
    // A spatial record under any tag, through a container into another instance.
    uint8_t spatial[14] = {};
    // The record is packed, with the codec type at byte 0, the depth at 8 and the quality at 10.
    // That last offset is not a multiple of 4, so the value is copied in and not written through a
    // pointer.
    const uint32_t jpeg = Code("jpeg");
    std::memcpy(spatial, &jpeg, 4);
    spatial[8] = 24;
    const uint32_t quality = 0x300;
    std::memcpy(spatial + 10, &quality, 4);
    ASSERT_EQ(QT().SCSetInfo(sc, Code("sptl"), MxElement(FourCC("abcd"), 14, spatial)), 0);
    uint64_t settings = 0;
    ASSERT_EQ(QT().SCGetSettingsAsAtomContainer(sc, settings), 0);
    ASSERT_NE(settings, 0u);
    // The second instance has never been given the record directly, so it can only have learned it
    // from the container.
    const uint64_t other = QT().OpenDefaultComponent(Code("scdi"), Code("imag"));
    ASSERT_EQ(QT().SCSetSettingsFromAtomContainer(other, settings), 0);
    // Filled with 0x55 so that bytes the child failed to write would differ from the expected
    // record.
    MxElement back(FourCC("wxyz"), 14);
    std::memset(back.Payload(), 0x55, 14);
    ASSERT_EQ(QT().SCGetInfo(other, Code("sptl"), back), 0);
    EXPECT_EQ(back.Tag(), FourCC("wxyz"));
    EXPECT_EQ(BytesOf(back), std::string(reinterpret_cast<const char*>(spatial), 14));

    // The temporal record: exact and longer elements hold it (longer ones keep their tail), a short
    // one is refused and comes back as it went.
    uint8_t temporal[12] = {1, 0, 0, 0, 0, 0, 25, 0, 12, 0, 0, 0};
    ASSERT_EQ(QT().SCSetInfo(sc, Code("tprl"), MxElement(FourCC("qRwd"), 12, temporal)), 0);
    // The record set just before must survive this refusal, because the loop below still expects
    // to read it.
    EXPECT_EQ(QT().SCSetInfo(sc, Code("tprl"), MxElement(FourCC("qRwd"), 11, temporal)), -50);
    struct Case {
        uint32_t length;
        int32_t result;
    };
    for (const Case& c : {Case{12, 0}, Case{20, 0}, Case{10, -50}}) {
        SCOPED_TRACE(c.length);
        // The pattern marks the bytes that were sent. Of the 20-byte element, the first 12 become
        // the record and the last 8 must still be pattern.
        const std::string sent = Pattern(c.length, 0x60);
        const std::vector<MxElement> r =
            Raw(kSCGetInfo, {Ref18(sc), Type7(Code("tprl")), MxElement(FourCC("zzzz"), c.length, sent.data())});
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(ValueOf<int32_t>(r[0], 8), c.result);
        EXPECT_EQ(r[1].Tag(), FourCC("zzzz"));
        ASSERT_EQ(r[1].Length(), c.length);
        // Only the chosen branch is evaluated, and that matters for the 10-byte case: substr(12)
        // on so short a string would throw.
        const std::string expected =
            c.result ? sent : std::string(reinterpret_cast<const char*>(temporal), 12) + sent.substr(12);
        EXPECT_EQ(BytesOf(r[1]), expected);
    }
    // Instance and type alone: the result alone (the component answers -50 for no record).
    const std::vector<MxElement> bare = Raw(kSCGetInfo, {Ref18(sc), Type7(Code("tprl"))});
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(ValueOf<int32_t>(bare[0], 8), -50);
    EXPECT_EQ(ValueOf<int32_t>(Raw(kSCSetInfo, {Ref18(sc), Type7(Code("tprl"))}).at(0), 8), -50);
    // The second argument has the wrong type, so the call itself is refused. A record that is
    // merely missing still reaches the component and gives an ordinary status.
    EXPECT_EQ(Outcome([&] { (void)Raw(kSCGetInfo, {Ref18(sc), Int8(1)}); }), "-10101002 MxError");

    // Answers 0 in this child, which the test did not start with a dialog setting. The same call
    // answers 1 when the setting is "cancel", as the dialog test shows.
    EXPECT_EQ(QT().SCRequestImageSettings(sc), 0);
    EXPECT_EQ(QT().QTDisposeAtomContainer(settings), 0);
    EXPECT_EQ(QT().CloseComponent(other), 0);
    EXPECT_EQ(QT().CloseComponent(sc), 0);

    // The test codec's settings go into the client's handle.
    const uint64_t codec = QT().OpenComponent(ValueOf<uint64_t>(Raw(kRegisterCodec, {}).at(0), 18));
    ASSERT_NE(codec, 0u);
    // The handle starts empty, so the length found afterwards is the one that the codec gave it.
    const uint64_t h = QT().NewHandle(0);
    EXPECT_EQ(QT().ImageCodecGetSettings(codec, h), 0);
    EXPECT_EQ(BytesOf(QT().GetHandleData(h)), "kinoport test codec settings");
    QT().DisposeHandle(h);
    EXPECT_EQ(QT().CloseComponent(codec), 0);
}

TEST(QT64ExportDialogEndToEndTest, ACancelledDialogAnswersOne)
{
    // The setting is passed when the child is started, so this test needs a child of its own and
    // cannot use the shared one.
    CQTChild child(KINOPORT_TEST_PROGRAM, {{"QT_SC_DIALOG", "cancel"}});
    ASSERT_TRUE(child.qt) << "Kinoport-test did not link";
    const uint64_t sc = child.qt->OpenDefaultComponent(Code("scdi"), Code("imag"));
    ASSERT_NE(sc, 0u);
    EXPECT_EQ(child.qt->SCRequestImageSettings(sc), 1);
    EXPECT_EQ(child.qt->CloseComponent(sc), 0);
}

// The production program serves every key of the interface but the ones the client implements.
TEST(QT64ExportProductionEndToEndTest, EveryRegisteredKeyResolvesInTheProductionProgram)
{
    CQTChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.qt) << "Kinoport did not link";
    std::ifstream golden(std::string(QT64_KEYS_FILE));
    ASSERT_TRUE(golden.good());
    int found = 0, declared = 0;
    for (std::string line; std::getline(golden, line);) {
        // A usable line has three columns separated by tabs. Without a first tab, a is npos and a
        // + 1 wraps to 0, so the second search finds nothing either and b marks the line as one to
        // skip.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (line.empty() || line[0] == '#' || b == std::string::npos)
            continue;
        // The middle column is the form and the rest of the line is the key, so a key may hold
        // blanks and slashes without being cut.
        const std::string form = line.substr(a + 1, b - a - 1), key = line.substr(b + 1);
        SCOPED_TRACE(key);
        uint64_t typed = 0, message = 0;
        if (form == "declared") {
            EXPECT_EQ(child.qt->Lookup(key, &typed, &message), -10101010);   // the client's to serve
            ++declared;
            continue;
        }
        EXPECT_EQ(child.qt->Lookup(key, &typed, &message), 0);
        // A lookup that succeeds must also give a message number, since 0 would leave nothing to
        // send.
        EXPECT_NE(message, 0u);
        ++found;
    }
    // The fixed totals keep the test from passing on an empty or shortened list, where the loop
    // would check little or nothing. Adding a key to the list means changing the matching number
    // here.
    EXPECT_EQ(found, 71);
    EXPECT_EQ(declared, 4);
}

}   // namespace
