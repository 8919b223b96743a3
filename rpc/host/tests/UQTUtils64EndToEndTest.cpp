// The utility interface called by the test parent in a real Kinoport child over the link: its inspection
// method in the production program, and every element form through the echo methods of Kinoport-test.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostUQTUtils64.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "sharedpool/CRawPointerArg.h"
#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kDoubleToRational = "UQTUtils64::DoubleToRational$st/bool/double/int/int/int &/int &";
const std::string kRefused = "-10101002 MxError";

// "code text" of the exception a call ends with, or "0".
template <class F> std::string Outcome(F call)
{
    try {
        call();
        return "0";
    } catch (const LException& e) {
        return std::to_string(e.GetCode()) + " " + e.what();
    }
}

MxElement Int8(int32_t value) { return MxMakeTyped(8, value); }
MxElement Double12(double value) { return MxMakeTyped(12, value); }

template <class T> T TypedValue(const MxElement& e, uint32_t type)
{
    T value{};
    MxReadTypedValue(e.Bytes(), type, &value, sizeof value);
    return value;
}

std::string Utf8(CFStringRef s)
{
    char buffer[512] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

// One child per fixture: started, linked and registered first, released at the end, when it must end
// with status 0.
class UtilsChild {
public:
    explicit UtilsChild(const char* program)
    {
        if (!parent.Link(program, {}, CKinoportParent::DefaultLimitMs()))
            return;
        raw = std::make_unique<CHostQT64>(parent.GetChildModule());
        utils = std::make_unique<CHostUQTUtils64>(parent.GetChildModule());
    }
    ~UtilsChild()
    {
        if (!raw)
            return;
        utils.reset();
        raw.reset();
        EXPECT_EQ(Outcome([&] { parent.ReleaseFactory(); }), "0");
        EXPECT_TRUE(parent.WaitForExit(CKinoportParent::DefaultLimitMs()));
        EXPECT_EQ(parent.GetChild().DescribeStatus(), "exit status 0");
        parent.Close();
    }
    CKinoportParent parent;
    std::unique_ptr<CHostQT64> raw;
    std::unique_ptr<CHostUQTUtils64> utils;
};

// The production program serves the method under its normalised key only.
TEST(UQTUtils64ProductionEndToEndTest, DoubleToRationalIsServedByKinoport)
{
    UtilsChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.raw) << "Kinoport did not link";
    uint64_t typed = 0, message = 0;
    EXPECT_EQ(child.raw->Lookup(kDoubleToRational, &typed, &message), 0);
    EXPECT_NE(typed, 0u);
    EXPECT_NE(message, 0u);
    EXPECT_EQ(child.raw->Lookup("UQTUtils64::DoubleToRational$st/bool/double/int/int/int&/int&", &typed, &message),
              -10101010);
    // The echo methods are the test build's only.
    EXPECT_EQ(child.raw->Lookup("FormEcho::Swap$st/void/int &/int &", &typed, &message), -10101010);

    const struct {
        double value;
        int numeratorLimit, denominatorLimit;
        bool exact;
        int numerator, denominator;
    } kCases[] = {
        {1.5, 255, 255, true, 3, 2},
        {0.3333333, 255, 255, false, 1, 3},
        {1000, 255, 255, false, 1, 1},
        {2.0, 10, 10, true, 2, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        int numerator = -7, denominator = -7;
        EXPECT_EQ(child.utils->DoubleToRational(c.value, c.numeratorLimit, c.denominatorLimit, numerator, denominator),
                  c.exact);
        EXPECT_EQ(numerator, c.numerator);
        EXPECT_EQ(denominator, c.denominator);

        // The reply: the bool as type 2, then the two in/out values as type 8.
        const std::vector<MxElement> reply = child.raw->Raw(
            kDoubleToRational, {Double12(c.value), Int8(c.numeratorLimit), Int8(c.denominatorLimit), Int8(0), Int8(0)});
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply[0].Tag(), MxTypedTag(2));
        EXPECT_EQ(TypedValue<uint8_t>(reply[0], 2), c.exact ? 1 : 0);
        EXPECT_EQ(TypedValue<int32_t>(reply[1], 8), c.numerator);
        EXPECT_EQ(TypedValue<int32_t>(reply[2], 8), c.denominator);
    }

    const uint32_t limit = 255;
    EXPECT_EQ(
        Outcome([&] {
            child.raw->Raw(kDoubleToRational, {Double12(1.5), MxMakeTyped(7, limit), Int8(255), Int8(0), Int8(0)});
        }),
        kRefused);
    EXPECT_EQ(Outcome([&] {
                  child.raw->Raw(kDoubleToRational, {Double12(1.5), Int8(255), Int8(255), Int8(0)});
              }),
              kRefused);
    const std::vector<MxElement> surplus =
        child.raw->Raw(kDoubleToRational, {Double12(1.5), Int8(255), Int8(255), Int8(0), Int8(0), Int8(99)});
    ASSERT_EQ(surplus.size(), 3u);
    EXPECT_EQ(TypedValue<int32_t>(surplus[1], 8), 3);
    EXPECT_EQ(TypedValue<int32_t>(surplus[2], 8), 2);
}

using TimeBytes = TRecordBytes<FourCC("qTiR"), 16>;
using AudioBytes = TRecordBytes<FourCC("qABD"), 40>;
using BitMapBytes = TRecordBytes<FourCC("qBIH"), 40>;
using MovieInfoBytes = TRecordBytes<FourCC("qBMI"), 292>;
using CookieBytes = TRecordBytes<FourCC("qLCk"), 56>;
using AC3Bytes = TRecordBytes<FourCC("qACP"), 32>;
using MuxBytes = TRecordBytes<FourCC("qAMI"), 8>;
using FieldBytes = TRecordBytes<FourCC("qFDe"), 2>;
using ColourBytes = TRecordBytes<FourCC("qCDe"), 10>;

// The client's stubs of the echo methods.
struct EchoStubs {
    MxStub<int(std::vector<ChapterMarkersSample>&)> chapters{
        kMxStatic, "FormEcho::Chapters", {"int", "std::vector<ChapterMarkersSample> &"}};
    MxStub<std::vector<ClosedCaptionSample>(const std::vector<ClosedCaptionSample>&)> captions{
        kMxStatic,
        "FormEcho::Captions",
        {"std::vector<ClosedCaptionSample>", "const std::vector<ClosedCaptionSample> &"}};
    MxStub<int(std::vector<int>&)> ints{kMxStatic, "FormEcho::Ints", {"int", "std::vector<int> &"}};
    MxStub<int(std::set<uint64_t>&)> tracks{kMxStatic, "FormEcho::Tracks", {"int", "std::set<QT64Track> &"}};
    MxStub<TCFType<CFArrayRef>(const TCFType<CFArrayRef>&)> array{
        kMxStatic, "FormEcho::Array", {"TCFType<CFArrayRef>", "const TCFType<CFArrayRef> &"}};
    MxStub<int(const TCFType<CFArrayRef>&)> arrayCount{
        kMxStatic, "FormEcho::ArrayCount", {"int", "const TCFType<CFArrayRef> &"}};
    MxStub<void(TimeBytes&, AudioBytes&, BitMapBytes&, MovieInfoBytes&, CookieBytes&, AC3Bytes&, MuxBytes&, FieldBytes&,
                ColourBytes&)>
        records{kMxStatic,
                "FormEcho::Records",
                {"void", "QT64TimeRecord &", "QT64AudioStreamBasicDescription &", "QT64BitMapInfoHeader &",
                 "BasicMovieInfo &", "QT64LosslessCookie &", "QTAC3Params &", "ASFStreamMuxInfo &",
                 "QT64FieldInfoImageDescriptionExtension2 &", "QT64NCLCColorInfoImageDescriptionExtension &"}};
    MxStub<int(int, int, MxAtom&)> fillAtom{kMxStatic, "FormEcho::FillAtom", {"int", "int", "int", "MxAtom &"}};
    MxStub<int(MxAtom, MxAtom, int)> copyBytes{
        kMxStatic, "FormEcho::CopyBytes", {"int", "const char *", "unsigned char *", "int"}};
    MxStub<int(MxAtom, int, char*&)> pointerAt{
        kMxStatic, "FormEcho::PointerAt", {"int", "const char *", "int", "char *&"}};
    MxStub<void(int&, int&)> swap{kMxStatic, "FormEcho::Swap", {"void", "int &", "int &"}};

    explicit EchoStubs(MxModule* child)
    {
        chapters.SetModule(child);
        captions.SetModule(child);
        ints.SetModule(child);
        tracks.SetModule(child);
        array.SetModule(child);
        arrayCount.SetModule(child);
        records.SetModule(child);
        fillAtom.SetModule(child);
        copyBytes.SetModule(child);
        pointerAt.SetModule(child);
        swap.SetModule(child);
    }
};

class UQTUtils64FormsEndToEndTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sChild = new UtilsChild(KINOPORT_TEST_PROGRAM);
        if (sChild->raw)
            sEcho = new EchoStubs(sChild->parent.GetChildModule());
    }
    static void TearDownTestSuite()
    {
        delete sEcho;
        sEcho = nullptr;
        delete sChild;
        sChild = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(sEcho) << "Kinoport-test did not link"; }
    EchoStubs& Echo() { return *sEcho; }
    CHostQT64& Raw() { return *sChild->raw; }
    static UtilsChild* sChild;
    static EchoStubs* sEcho;
};
UtilsChild* UQTUtils64FormsEndToEndTest::sChild = nullptr;
EchoStubs* UQTUtils64FormsEndToEndTest::sEcho = nullptr;

TEST_F(UQTUtils64FormsEndToEndTest, ChapterMarkersRoundTrip)
{
    const std::vector<ChapterMarkersSample> sent = {
        {0, 90000 * 60, TCFString("Vorspann – Größe")},
        {90000 * 60, -1, TCFString("第二章")},
        {INT64_MAX, INT64_MIN, TCFString()},
    };
    std::vector<ChapterMarkersSample> samples = sent;
    EXPECT_EQ(Echo().chapters(samples), 3);
    ASSERT_EQ(samples.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].start, sent[i].start);
        EXPECT_EQ(samples[i].duration, sent[i].duration);
        EXPECT_EQ(Utf8(samples[i].title), Utf8(sent[i].title));
    }
    std::vector<ChapterMarkersSample> none;
    EXPECT_EQ(Echo().chapters(none), 0);
    EXPECT_TRUE(none.empty());
    // The vector must come even though the method only fills it.
    EXPECT_EQ(Outcome([&] { Raw().Raw("FormEcho::Chapters$st/int/std::vector< ChapterMarkersSample> &", {}); }),
              kRefused);
}

TEST_F(UQTUtils64FormsEndToEndTest, CaptionSamplesRoundTrip)
{
    ClosedCaptionSample big{3003, 1501, {}};
    for (int i = 0; i < 1000; ++i)
        big.bytes.push_back(uint8_t(i * 7 + 3));
    const std::vector<ClosedCaptionSample> sent = {big, {-1, 0, {}}};
    const std::vector<ClosedCaptionSample> back = Echo().captions(sent);
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].time, sent[i].time);
        EXPECT_EQ(back[i].duration, sent[i].duration);
        EXPECT_EQ(back[i].bytes, sent[i].bytes);
    }
}

TEST_F(UQTUtils64FormsEndToEndTest, IntegerVectorsAndTrackSetsRoundTrip)
{
    std::vector<int> values = {INT_MIN, -5, 0, 7, INT_MAX};
    const std::vector<int> sent = values;
    EXPECT_EQ(Echo().ints(values), 5);
    EXPECT_EQ(values, sent);
    std::vector<int> empty;
    EXPECT_EQ(Echo().ints(empty), 0);
    EXPECT_EQ(Outcome([&] { Raw().Raw("FormEcho::Ints$st/int/std::vector< int> &", {}); }), kRefused);
    EXPECT_EQ(Outcome([&] { Raw().Raw("FormEcho::Ints$st/int/std::vector< int> &", {MxElement(FourCC("SSet"), 0)}); }),
              kRefused);

    std::set<uint64_t> tracks = {0x3000, 0x2000, 0x100002000ull};
    EXPECT_EQ(Echo().tracks(tracks), 2);
    EXPECT_EQ(tracks, (std::set<uint64_t>{0x2000, 0x3000}));
    const std::vector<MxElement> reply =
        Raw().Raw("FormEcho::Tracks$st/int/std::set< QT64Track> &", {MxElement(FourCC("SSet"), 0)});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(TypedValue<int32_t>(reply[0], 8), 0);
    EXPECT_EQ(reply[1].Tag(), FourCC("SSet"));
    EXPECT_EQ(reply[1].Length(), 0u);
}

TEST_F(UQTUtils64FormsEndToEndTest, PropertyListArraysRoundTrip)
{
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    const int one = 1;
    const double half = 2.5;
    CFNumberRef a = CFNumberCreate(nullptr, kCFNumberIntType, &one);
    CFNumberRef b = CFNumberCreate(nullptr, kCFNumberDoubleType, &half);
    CFArrayAppendValue(array, a);
    CFArrayAppendValue(array, b);
    CFArrayAppendValue(array, CFSTR("drei"));
    CFArrayAppendValue(array, CFSTR("vier – für"));
    CFRelease(a);
    CFRelease(b);
    const TCFType<CFArrayRef> sent(array);

    const TCFType<CFArrayRef> back = Echo().array(sent);
    ASSERT_TRUE(back);
    EXPECT_TRUE(CFEqual(back.Get(), sent.Get()));
    EXPECT_EQ(Echo().arrayCount(sent), 4);
    EXPECT_FALSE(Echo().array(TCFType<CFArrayRef>()));
    EXPECT_EQ(Echo().arrayCount(TCFType<CFArrayRef>()), -1);
    const char* const kCount = "FormEcho::ArrayCount$st/int/const TCFType< CFArrayRef> &";
    EXPECT_EQ(Outcome([&] { Raw().Raw(kCount, {MxElement(FourCC("cfAr"), 9, "not a pl!")}); }), kRefused);
    EXPECT_EQ(Outcome([&] { Raw().Raw(kCount, {}); }), kRefused);
}

template <class R> R Pattern(uint8_t seed)
{
    R record;
    for (size_t i = 0; i < sizeof record.bytes; ++i)
        record.bytes[i] = uint8_t(seed + i * 13);
    return record;
}

TEST_F(UQTUtils64FormsEndToEndTest, RecordsRoundTripUnderTheirTags)
{
    TimeBytes time = Pattern<TimeBytes>(1);
    AudioBytes audio = Pattern<AudioBytes>(2);
    BitMapBytes bitmap = Pattern<BitMapBytes>(3);
    MovieInfoBytes info = Pattern<MovieInfoBytes>(4);
    CookieBytes cookie = Pattern<CookieBytes>(5);
    AC3Bytes ac3 = Pattern<AC3Bytes>(6);
    MuxBytes mux = Pattern<MuxBytes>(7);
    FieldBytes field = Pattern<FieldBytes>(8);
    ColourBytes colour = Pattern<ColourBytes>(9);
    Echo().records(time, audio, bitmap, info, cookie, ac3, mux, field, colour);
    EXPECT_TRUE(time == Pattern<TimeBytes>(1));
    EXPECT_TRUE(audio == Pattern<AudioBytes>(2));
    EXPECT_TRUE(bitmap == Pattern<BitMapBytes>(3));
    EXPECT_TRUE(info == Pattern<MovieInfoBytes>(4));
    EXPECT_TRUE(cookie == Pattern<CookieBytes>(5));
    EXPECT_TRUE(ac3 == Pattern<AC3Bytes>(6));
    EXPECT_TRUE(mux == Pattern<MuxBytes>(7));
    EXPECT_TRUE(field == Pattern<FieldBytes>(8));
    EXPECT_TRUE(colour == Pattern<ColourBytes>(9));

    // The reply: the one-byte void element, then the nine records under their tags and sizes.
    const struct {
        const char* tag;
        uint32_t size;
    } kRecords[] = {{"qTiR", 16}, {"qABD", 40}, {"qBIH", 40}, {"qBMI", 292}, {"qLCk", 56},
                    {"qACP", 32}, {"qAMI", 8},  {"qFDe", 2},  {"qCDe", 10}};
    auto tagOf = [](const char* t) {
        return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
               uint32_t(uint8_t(t[3]));
    };
    std::vector<MxElement> arguments;
    for (const auto& r : kRecords) {
        std::vector<uint8_t> bytes(r.size, uint8_t(r.size));
        arguments.push_back(MxElement(tagOf(r.tag), r.size, bytes.data()));
    }
    const char* const kKey = "FormEcho::Records$st/void/QT64TimeRecord &/QT64AudioStreamBasicDescription &/"
                             "QT64BitMapInfoHeader &/BasicMovieInfo &/QT64LosslessCookie &/QTAC3Params &/"
                             "ASFStreamMuxInfo &/QT64FieldInfoImageDescriptionExtension2 &/"
                             "QT64NCLCColorInfoImageDescriptionExtension &";
    const std::vector<MxElement> reply = Raw().Raw(kKey, arguments);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(reply[0].Length(), 1u);
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(kRecords[i].tag);
        EXPECT_EQ(reply[i + 1].Tag(), tagOf(kRecords[i].tag));
        ASSERT_EQ(reply[i + 1].Length(), kRecords[i].size);
        EXPECT_EQ(std::memcmp(reply[i + 1].Payload(), arguments[i].Payload(), kRecords[i].size), 0);
    }

    // One byte short, one too many, or under another tag: refused.
    for (size_t i : {size_t(0), size_t(5), size_t(8)}) {
        for (int change : {-1, +1}) {
            std::vector<MxElement> bad = arguments;
            std::vector<uint8_t> bytes(kRecords[i].size + 1, 0);
            bad[i] = MxElement(tagOf(kRecords[i].tag), uint32_t(int(kRecords[i].size) + change), bytes.data());
            EXPECT_EQ(Outcome([&] { Raw().Raw(kKey, bad); }), kRefused) << kRecords[i].tag << " " << change;
        }
    }
    std::vector<MxElement> swapped = arguments;
    std::swap(swapped[1], swapped[2]);   // qABD and qBIH are both 40 bytes
    EXPECT_EQ(Outcome([&] { Raw().Raw(kKey, swapped); }), kRefused);
}

TEST_F(UQTUtils64FormsEndToEndTest, AtomBuffersFollowTheCapacityRule)
{
    const uint32_t kTag = FourCC("zDat");
    const std::vector<uint8_t> ten(10, 0x11);
    MxAtom atom(MxElement(kTag, 10, ten.data()));
    EXPECT_EQ(Echo().fillAtom(4, 100, atom), 100);
    EXPECT_EQ(atom.Tag(), kTag);
    ASSERT_EQ(atom.Length(), 100u);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(atom.Payload()[i], i < 4 ? 0x5A : i < 10 ? 0x11 : 0) << i;

    MxAtom shorter(MxElement(kTag, 10, ten.data()));
    EXPECT_EQ(Echo().fillAtom(100, 4, shorter), 4);
    ASSERT_EQ(shorter.Length(), 10u);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(shorter.Payload()[i], i < 4 ? 0x5A : 0x11) << i;

    const std::vector<uint8_t> many(300, 0x22);
    MxAtom longer(MxElement(kTag, 300, many.data()));
    EXPECT_EQ(Echo().fillAtom(0, 100, longer), 100);
    EXPECT_EQ(longer.Length(), 300u);
    EXPECT_EQ(std::memcmp(longer.Payload(), many.data(), 300), 0);

    // No atom at all with capacity 100: 100 zero bytes come back.
    const std::vector<MxElement> absent = Raw().Raw("FormEcho::FillAtom$st/int/int/int/MxAtom &", {Int8(0), Int8(100)});
    ASSERT_EQ(absent.size(), 2u);
    ASSERT_EQ(absent[1].Length(), 100u);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(absent[1].Payload()[i], 0) << i;

    MxAtom any(MxElement(kTag, 10, ten.data()));
    EXPECT_EQ(Outcome([&] { Echo().fillAtom(0, -1, any); }), kRefused);
}

// Raw pointers name the parent's own chunk: the child reads and writes it in place, and nothing past it.
TEST_F(UQTUtils64FormsEndToEndTest, RawPointersReachTheParentsChunk)
{
    constexpr uint64_t kSize = 1 << 16;
    CHostSharedChunk chunk(kSize);
    ASSERT_TRUE(chunk.IsMapped());
    uint8_t* bytes = chunk.Bytes();
    for (uint64_t i = 0; i < kSize; ++i)
        bytes[i] = uint8_t(i * 31 + 1);
    const std::vector<uint8_t> before(bytes, bytes + kSize);
    auto at = [&](uint64_t offset) { return MxAtom(MarshalRawPointer(bytes + offset)); };
    ASSERT_EQ(at(0).Tag(), kSharedRawPointerTag);

    EXPECT_EQ(Echo().copyBytes(at(100), at(5000), 256), 256);
    EXPECT_EQ(std::memcmp(bytes + 5000, before.data() + 100, 256), 0);
    EXPECT_EQ(std::memcmp(bytes, before.data(), 5000), 0);
    EXPECT_EQ(std::memcmp(bytes + 5256, before.data() + 5256, kSize - 5256), 0);
    EXPECT_EQ(Echo().copyBytes(MxAtom(MarshalRawPointer(nullptr)), at(0), 4), -50);

    // Running past the end, from either side: refused, nothing written.
    std::vector<uint8_t> now(bytes, bytes + kSize);
    EXPECT_EQ(Outcome([&] { Echo().copyBytes(at(kSize - 10), at(0), 20); }), kRefused);
    EXPECT_EQ(Outcome([&] { Echo().copyBytes(at(0), at(kSize - 10), 20); }), kRefused);
    EXPECT_EQ(std::memcmp(bytes, now.data(), kSize), 0);
    EXPECT_EQ(Echo().copyBytes(at(0), at(kSize - 20), 20), 20);

    // An address into the chunk comes back as a pointer the parent resolves into its own mapping.
    char* pointer = nullptr;
    EXPECT_EQ(Echo().pointerAt(at(0), 1234, pointer), 0);
    EXPECT_EQ(pointer, reinterpret_cast<char*>(bytes) + 1234);
    EXPECT_EQ(Echo().pointerAt(at(kSize - 1), 0, pointer), 0);
    EXPECT_EQ(pointer, reinterpret_cast<char*>(bytes) + kSize - 1);
    EXPECT_EQ(Outcome([&] { Echo().pointerAt(at(0), int(kSize), pointer); }), kRefused);
    // Whatever the request carries for the "char *&" is ignored.
    const std::vector<MxElement> reply = Raw().Raw("FormEcho::PointerAt$st/int/const char */int/char * &",
                                                   {at(8), Int8(2), MxElement(FourCC("junk"), 3, "abc")});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(UnmarshalRawPointer(reply[1].Bytes()), bytes + 10);
}

TEST_F(UQTUtils64FormsEndToEndTest, VoidMethodsLeadWithTheVoidElement)
{
    int a = 3, b = -4;
    Echo().swap(a, b);
    EXPECT_EQ(a, -4);
    EXPECT_EQ(b, 3);
    const std::vector<MxElement> reply = Raw().Raw("FormEcho::Swap$st/void/int &/int &", {Int8(10), Int8(20)});
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(reply[0].Length(), 1u);
    EXPECT_EQ(TypedValue<int32_t>(reply[1], 8), 20);
    EXPECT_EQ(TypedValue<int32_t>(reply[2], 8), 10);
}

}   // namespace
