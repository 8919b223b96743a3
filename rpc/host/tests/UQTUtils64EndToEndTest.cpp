// The utility interface called by the test parent in a real Kinoport child over the link: its inspection
// method in the production program, and every element form through the echo methods of Kinoport-test.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostUQTUtils64.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "sharedpool/CRawPointerArg.h"
#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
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

// The registered spelling, including the space before each "&". Lookup compares the text, as the
// test with "int&" shows.
const char* const kDoubleToRational = "UQTUtils64::DoubleToRational$st/bool/double/int/int/int &/int &";
// What Outcome returns when the call layer rejects the arguments: the error code, then the name of
// the exception class.
const std::string kRefused = "-10101002 MxError";

// The 8 is the number of the wire type, not a width: the value is a 32-bit int. The 12 in the next
// helper is the number for a double.
MxElement Int8(int32_t value) { return MxMakeTyped(8, value); }
MxElement Double12(double value) { return MxMakeTyped(12, value); }

// The value starts zeroed, so if nothing is read into it the caller gets zero and not an
// uninitialised value.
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
using UtilsChild = CQTAndUtilsChild;

// The production program serves the method under its normalised key only.
TEST(UQTUtils64ProductionEndToEndTest, DoubleToRationalIsServedByKinoport)
{
    UtilsChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.qt) << "Kinoport did not link";
    uint64_t typed = 0, message = 0;
    // A served method has two identifiers, one for typed calls and one for messages; both must be
    // nonzero.
    EXPECT_EQ(child.qt->Lookup(kDoubleToRational, &typed, &message), 0);
    EXPECT_NE(typed, 0u);
    EXPECT_NE(message, 0u);
    // The same signature without the space before "&" is not found.
    EXPECT_EQ(child.qt->Lookup("UQTUtils64::DoubleToRational$st/bool/double/int/int/int&/int&", &typed, &message),
              -10101010);
    // The echo methods are the test build's only.
    EXPECT_EQ(child.qt->Lookup("FormEcho::Swap$st/void/int &/int &", &typed, &message), -10101010);

    // The bool tells whether the fraction is exact. 1.5 is 3/2, while 0.3333333 is only close to
    // 1/3. 1000 can't be reached with a numerator up to 255, and the expected fallback is 1/1 with
    // false.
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
        // No case expects -7, so the checks prove that both outputs were written.
        int numerator = -7, denominator = -7;
        EXPECT_EQ(child.client->DoubleToRational(c.value, c.numeratorLimit, c.denominatorLimit, numerator, denominator),
                  c.exact);
        EXPECT_EQ(numerator, c.numerator);
        EXPECT_EQ(denominator, c.denominator);

        // The reply: the bool as type 2, then the two in/out values as type 8.
        const std::vector<MxElement> reply = child.qt->Raw(
            kDoubleToRational, {Double12(c.value), Int8(c.numeratorLimit), Int8(c.denominatorLimit), Int8(0), Int8(0)});
        // Fatal on purpose, because the lines below index the reply. The arguments passed by value
        // are not sent back.
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(reply[0].Tag(), MxTypedTag(2));
        EXPECT_EQ(TypedValue<uint8_t>(reply[0], 2), c.exact ? 1 : 0);
        EXPECT_EQ(TypedValue<int32_t>(reply[1], 8), c.numerator);
        EXPECT_EQ(TypedValue<int32_t>(reply[2], 8), c.denominator);
    }

    // A limit of the right value and width is still refused when it comes as type 7 instead of
    // type 8. Tags must match exactly; there is no conversion.
    const uint32_t limit = 255;
    EXPECT_EQ(Outcome([&] {
                  child.qt->Raw(kDoubleToRational, {Double12(1.5), MxMakeTyped(7, limit), Int8(255), Int8(0), Int8(0)});
              }),
              kRefused);
    // Four arguments where the method takes five: the two outputs must be present in the request
    // too.
    EXPECT_EQ(Outcome([&] {
                  child.qt->Raw(kDoubleToRational, {Double12(1.5), Int8(255), Int8(255), Int8(0)});
              }),
              kRefused);
    // A sixth argument is tolerated. It is neither used nor sent back, so the reply still has
    // three elements with 3 and 2.
    const std::vector<MxElement> surplus =
        child.qt->Raw(kDoubleToRational, {Double12(1.5), Int8(255), Int8(255), Int8(0), Int8(0), Int8(99)});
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
    // The type names given to a stub are normalised into the key.
    // "std::vector<ChapterMarkersSample> &" here becomes "std::vector< ChapterMarkersSample> &" in
    // the raw calls further down, with a space after the bracket.
    MxStub<int(std::vector<ChapterMarkersSample>&)> chapters{
        kMxStatic, "FormEcho::Chapters", {"int", "std::vector<ChapterMarkersSample> &"}};
    MxStub<std::vector<ClosedCaptionSample>(const std::vector<ClosedCaptionSample>&)> captions{
        kMxStatic,
        "FormEcho::Captions",
        {"std::vector<ClosedCaptionSample>", "const std::vector<ClosedCaptionSample> &"}};
    MxStub<int(std::vector<int>&)> ints{kMxStatic, "FormEcho::Ints", {"int", "std::vector<int> &"}};
    // The key is built from the names, not from the C++ type: the set holds uint64_t here but must
    // be declared as a set of QT64Track to match the child's method.
    MxStub<int(std::set<uint64_t>&)> tracks{kMxStatic, "FormEcho::Tracks", {"int", "std::set<QT64Track> &"}};
    MxStub<TCFType<CFArrayRef>(const TCFType<CFArrayRef>&)> array{
        kMxStatic, "FormEcho::Array", {"TCFType<CFArrayRef>", "const TCFType<CFArrayRef> &"}};
    MxStub<int(const TCFType<CFArrayRef>&)> arrayCount{
        kMxStatic, "FormEcho::ArrayCount", {"int", "const TCFType<CFArrayRef> &"}};
    // The records travel as plain byte arrays of fixed size under the declared record names. The
    // order of the arguments must follow the order of the names below.
    MxStub<void(TimeBytes&, AudioBytes&, BitMapBytes&, MovieInfoBytes&, CookieBytes&, AC3Bytes&, MuxBytes&, FieldBytes&,
                ColourBytes&)>
        records{kMxStatic,
                "FormEcho::Records",
                {"void", "QT64TimeRecord &", "QT64AudioStreamBasicDescription &", "QT64BitMapInfoHeader &",
                 "BasicMovieInfo &", "QT64LosslessCookie &", "QTAC3Params &", "ASFStreamMuxInfo &",
                 "QT64FieldInfoImageDescriptionExtension2 &", "QT64NCLCColorInfoImageDescriptionExtension &"}};
    MxStub<int(int, int, MxAtom&)> fillAtom{kMxStatic, "FormEcho::FillAtom", {"int", "int", "int", "MxAtom &"}};
    // Both pointers are declared as raw pointers but passed as atoms, which lets a test marshal an
    // address itself, including null and ranges that run off the chunk.
    MxStub<int(MxAtom, MxAtom, int)> copyBytes{
        kMxStatic, "FormEcho::CopyBytes", {"int", "const char *", "unsigned char *", "int"}};
    MxStub<int(MxAtom, int, char*&)> pointerAt{
        kMxStatic, "FormEcho::PointerAt", {"int", "const char *", "int", "char *&"}};
    MxStub<void(int&, int&)> swap{kMxStatic, "FormEcho::Swap", {"void", "int &", "int &"}};

    // A stub needs its module before it is called, so one added to this struct needs its own line
    // here.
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

class UQTUtils64FormsEndToEndTest : public TSharedChildTest<UQTUtils64FormsEndToEndTest, UtilsChild> {
protected:
    static void SetUpTestSuite()
    {
        sChild = new UtilsChild(KINOPORT_TEST_PROGRAM);
        // Without a link sEcho stays null, and SetUp then fails each test before it can use the
        // child.
        if (sChild->qt)
            sEcho = new EchoStubs(sChild->parent.GetChildModule());
    }
    static void TearDownTestSuite()
    {
        // The stubs keep a pointer to the child's module, so they go before the base class
        // releases the child.
        delete sEcho;
        sEcho = nullptr;
        TSharedChildTest::TearDownTestSuite();
    }
    void SetUp() override { ASSERT_TRUE(sEcho) << "Kinoport-test did not link"; }
    EchoStubs& Echo() { return *sEcho; }
    // Dereferencing is allowed because SetUp has checked sEcho, which is created only when qt
    // exists.
    CHostQT64& Raw() { return *sChild->qt; }
    static EchoStubs* sEcho;
};
EchoStubs* UQTUtils64FormsEndToEndTest::sEcho = nullptr;

TEST_F(UQTUtils64FormsEndToEndTest, ChapterMarkersRoundTrip)
{
    // The cases cover titles outside ASCII, a duration of -1, both ends of the 64-bit range and an
    // empty title.
    const std::vector<ChapterMarkersSample> sent = {
        {0, 90000 * 60, TCFString("Vorspann – Größe")},
        {90000 * 60, -1, TCFString("第二章")},
        {INT64_MAX, INT64_MIN, TCFString()},
    };
    // The method takes the vector by reference and the reply overwrites it, so the original is
    // kept for the comparison.
    std::vector<ChapterMarkersSample> samples = sent;
    EXPECT_EQ(Echo().chapters(samples), 3);
    ASSERT_EQ(samples.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(samples[i].start, sent[i].start);
        EXPECT_EQ(samples[i].duration, sent[i].duration);
        // Titles are compared as UTF-8 text because the returned strings are new objects and their
        // pointers say nothing.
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
    // The first sample is 1000 bytes long and the second has none, so an error in the length of
    // one would shift or lose the other.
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
    // Both limits of int are included to show that sign and full width survive.
    std::vector<int> values = {INT_MIN, -5, 0, 7, INT_MAX};
    const std::vector<int> sent = values;
    EXPECT_EQ(Echo().ints(values), 5);
    EXPECT_EQ(values, sent);
    std::vector<int> empty;
    EXPECT_EQ(Echo().ints(empty), 0);
    // An empty vector is a valid argument, a missing one is not. An element with the tag of a set
    // is refused as well, even though it is empty.
    EXPECT_EQ(Outcome([&] { Raw().Raw("FormEcho::Ints$st/int/std::vector< int> &", {}); }), kRefused);
    EXPECT_EQ(Outcome([&] { Raw().Raw("FormEcho::Ints$st/int/std::vector< int> &", {MxElement(FourCC("SSet"), 0)}); }),
              kRefused);

    // Three values go out and two come back. The low 32 bits of 0x100002000 are 0x2000, which is
    // already in the set, so the two merge.
    std::set<uint64_t> tracks = {0x3000, 0x2000, 0x100002000ull};
    EXPECT_EQ(Echo().tracks(tracks), 2);
    EXPECT_EQ(tracks, (std::set<uint64_t>{0x2000, 0x3000}));
    // An empty set is an element of length 0. It is accepted and returned in the same form, with a
    // count of 0 before it.
    const std::vector<MxElement> reply =
        Raw().Raw("FormEcho::Tracks$st/int/std::set< QT64Track> &", {MxElement(FourCC("SSet"), 0)});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(TypedValue<int32_t>(reply[0], 8), 0);
    EXPECT_EQ(reply[1].Tag(), FourCC("SSet"));
    EXPECT_EQ(reply[1].Length(), 0u);
}

TEST_F(UQTUtils64FormsEndToEndTest, PropertyListArraysRoundTrip)
{
    // The standard callbacks make the array retain what is appended. The two numbers can therefore
    // be released below while the array still uses them.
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
    // The array was rebuilt from the reply, so it is compared by content and not by address.
    EXPECT_TRUE(CFEqual(back.Get(), sent.Get()));
    EXPECT_EQ(Echo().arrayCount(sent), 4);
    // A null array may be sent. It comes back null, and the count of -1 tells it apart from an
    // empty array.
    EXPECT_FALSE(Echo().array(TCFType<CFArrayRef>()));
    EXPECT_EQ(Echo().arrayCount(TCFType<CFArrayRef>()), -1);
    const char* const kCount = "FormEcho::ArrayCount$st/int/const TCFType< CFArrayRef> &";
    // The tag is right, but the nine bytes are not a property list, so the call is refused before
    // the method could take it for a null array.
    EXPECT_EQ(Outcome([&] { Raw().Raw(kCount, {MxElement(FourCC("cfAr"), 9, "not a pl!")}); }), kRefused);
    EXPECT_EQ(Outcome([&] { Raw().Raw(kCount, {}); }), kRefused);
}

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27. Neighbouring bytes and different
// seeds differ, which exposes shifted or exchanged records.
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
    // The nine records are in/out arguments. Comparing each with a freshly made pattern shows that
    // its bytes survived the trip in both directions.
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
        // The rows stand in the order of the method's arguments, because the loop below builds the
        // request from them and compares the reply by index.
        const char* tag;
        uint32_t size;
    } kRecords[] = {{"qTiR", 16}, {"qABD", 40}, {"qBIH", 40}, {"qBMI", 292}, {"qLCk", 56},
                    {"qACP", 32}, {"qAMI", 8},  {"qFDe", 2},  {"qCDe", 10}};
    // Builds the tag at run time from a table string, first character in the top byte: "qTiR"
    // gives 0x71546952. The uint8_t casts keep a character above 127 from spreading its sign bit.
    auto tagOf = [](const char* t) {
        return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
               uint32_t(uint8_t(t[3]));
    };
    std::vector<MxElement> arguments;
    for (const auto& r : kRecords) {
        // Each payload is filled with its own size, cut to a byte: 292 becomes 36. The two 40-byte
        // records thus have equal bytes and differ by tag alone.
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
    // Element 0 is the void result, so record i is found at i + 1. The length check is fatal
    // because memcmp reads that many bytes.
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
            // One byte more than the record, so that the longer case also has real bytes to copy
            // from. For 'qTiR' the lengths tried are 15 and 17.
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
    // The arguments are the number of bytes to fill, the capacity and the atom. The ten bytes sent
    // grow to 100: four of 0x5A, the remaining six of 0x11, then zeros.
    EXPECT_EQ(Echo().fillAtom(4, 100, atom), 100);
    EXPECT_EQ(atom.Tag(), kTag);
    ASSERT_EQ(atom.Length(), 100u);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(atom.Payload()[i], i < 4 ? 0x5A : i < 10 ? 0x11 : 0) << i;

    MxAtom shorter(MxElement(kTag, 10, ten.data()));
    // The capacity limits the writing: asked to fill 100 bytes, the method gets room for 4. The
    // atom is not shortened, and bytes 4 to 9 keep their value.
    EXPECT_EQ(Echo().fillAtom(100, 4, shorter), 4);
    ASSERT_EQ(shorter.Length(), 10u);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(shorter.Payload()[i], i < 4 ? 0x5A : 0x11) << i;

    const std::vector<uint8_t> many(300, 0x22);
    MxAtom longer(MxElement(kTag, 300, many.data()));
    // With nothing filled, a capacity below the atom's length leaves both the length and the
    // content alone.
    EXPECT_EQ(Echo().fillAtom(0, 100, longer), 100);
    EXPECT_EQ(longer.Length(), 300u);
    EXPECT_EQ(std::memcmp(longer.Payload(), many.data(), 300), 0);

    // No atom at all with capacity 100: 100 zero bytes come back.
    const std::vector<MxElement> absent = Raw().Raw("FormEcho::FillAtom$st/int/int/int/MxAtom &", {Int8(0), Int8(100)});
    // Two elements come back, the status and the atom, although the request had no atom.
    ASSERT_EQ(absent.size(), 2u);
    ASSERT_EQ(absent[1].Length(), 100u);
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(absent[1].Payload()[i], 0) << i;

    MxAtom any(MxElement(kTag, 10, ten.data()));
    // A negative capacity is rejected by the call layer, so it shows up as an exception and not as
    // a return value.
    EXPECT_EQ(Outcome([&] { Echo().fillAtom(0, -1, any); }), kRefused);
}

// Raw pointers name the parent's own chunk: the child reads and writes it in place, and nothing past it.
TEST_F(UQTUtils64FormsEndToEndTest, RawPointersReachTheParentsChunk)
{
    constexpr uint64_t kSize = 1 << 16;
    CHostSharedChunk chunk(kSize);
    ASSERT_TRUE(chunk.IsMapped());
    uint8_t* bytes = chunk.Bytes();
    // Neighbouring bytes differ, so a copy that lands one byte off is noticed.
    for (uint64_t i = 0; i < kSize; ++i)
        bytes[i] = uint8_t(i * 31 + 1);
    const std::vector<uint8_t> before(bytes, bytes + kSize);
    // Makes a pointer argument from an offset. It may name any place in the chunk; whether the
    // range fits is checked when the call is made.
    auto at = [&](uint64_t offset) { return MxAtom(MarshalRawPointer(bytes + offset)); };
    ASSERT_EQ(at(0).Tag(), kSharedRawPointerTag);

    EXPECT_EQ(Echo().copyBytes(at(100), at(5000), 256), 256);
    EXPECT_EQ(std::memcmp(bytes + 5000, before.data() + 100, 256), 0);
    // The copy covers 5000 to 5255. This line and the next check everything below and above that
    // range against the snapshot.
    EXPECT_EQ(std::memcmp(bytes, before.data(), 5000), 0);
    EXPECT_EQ(std::memcmp(bytes + 5256, before.data() + 5256, kSize - 5256), 0);
    // A null pointer passes the layer and reaches the method, which answers -50 itself. That
    // differs from the refusal for a range outside the chunk.
    EXPECT_EQ(Echo().copyBytes(MxAtom(MarshalRawPointer(nullptr)), at(0), 4), -50);

    // Running past the end, from either side: refused, nothing written.
    std::vector<uint8_t> now(bytes, bytes + kSize);
    // 20 bytes from offset 65526 would end at 65546, ten past the 65536 of the chunk. The next
    // line tries the same with the destination.
    EXPECT_EQ(Outcome([&] { Echo().copyBytes(at(kSize - 10), at(0), 20); }), kRefused);
    EXPECT_EQ(Outcome([&] { Echo().copyBytes(at(0), at(kSize - 10), 20); }), kRefused);
    EXPECT_EQ(std::memcmp(bytes, now.data(), kSize), 0);
    // A range that ends exactly at the chunk's end is accepted: 65516 + 20 = 65536.
    EXPECT_EQ(Echo().copyBytes(at(0), at(kSize - 20), 20), 20);

    // An address into the chunk comes back as a pointer the parent resolves into its own mapping.
    char* pointer = nullptr;
    EXPECT_EQ(Echo().pointerAt(at(0), 1234, pointer), 0);
    EXPECT_EQ(pointer, reinterpret_cast<char*>(bytes) + 1234);
    EXPECT_EQ(Echo().pointerAt(at(kSize - 1), 0, pointer), 0);
    EXPECT_EQ(pointer, reinterpret_cast<char*>(bytes) + kSize - 1);
    // The last valid offset is one less than the size, as the call above shows. The address just
    // past the end can't be returned.
    EXPECT_EQ(Outcome([&] { Echo().pointerAt(at(0), int(kSize), pointer); }), kRefused);
    // Whatever the request carries for the "char *&" is ignored.
    const std::vector<MxElement> reply = Raw().Raw("FormEcho::PointerAt$st/int/const char */int/char * &",
                                                   {at(8), Int8(2), MxElement(FourCC("junk"), 3, "abc")});
    ASSERT_EQ(reply.size(), 2u);
    // The argument pointed at byte 8 and the offset is 2, hence byte 10 of the parent's own
    // mapping.
    EXPECT_EQ(UnmarshalRawPointer(reply[1].Bytes()), bytes + 10);
}

TEST_F(UQTUtils64FormsEndToEndTest, VoidMethodsLeadWithTheVoidElement)
{
    int a = 3, b = -4;
    Echo().swap(a, b);
    EXPECT_EQ(a, -4);
    EXPECT_EQ(b, 3);
    // The same call without the stub, to see the elements themselves: the one-byte void result
    // comes first, then the two references in argument order.
    const std::vector<MxElement> reply = Raw().Raw("FormEcho::Swap$st/void/int &/int &", {Int8(10), Int8(20)});
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(reply[0].Length(), 1u);
    EXPECT_EQ(TypedValue<int32_t>(reply[1], 8), 20);
    EXPECT_EQ(TypedValue<int32_t>(reply[2], 8), 10);
}

// ---- Settings atoms, component properties, compression and codec settings ----

using Bytes = std::vector<uint8_t>;

// Copies the payload, so the result stays usable after the element is gone.
Bytes PayloadOf(const MxElement& e) { return Bytes(e.Payload(), e.Payload() + e.Length()); }

// 12 + 36 + 8 = 56 bytes, compared byte for byte in several tests. The bit rate is half the
// uncompressed rate, 44100 * 2 * 16 / 2 = 705600. The maximum frame is two thirds of 4096 * 4 =
// 16384 bytes, rounded down to 10922.
const Bytes kCookie16Stereo44100 = {
    0, 0,    0,    12,   'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c',   // 'frma' names 'alac'
    0, 0,    0,    36,   'a', 'l', 'a', 'c', 0,   0,   0,   0,     // 'alac', version and flags
    0, 0,    0x10, 0,    0,   16,  40,  10,  14,  2,   0,   255,   // frame length, version, depth, rice, channels, run
    0, 0,    0x2A, 0xAA,                                           // maximum frame bytes 10922
    0, 0x0A, 0xC4, 0x40,                                           // average bit rate 705600
    0, 0,    0xAC, 0x44,                                           // 44100 Hz
    0, 0,    0,    8,    0,   0,   0,   0,                         // terminator
};

// All tests here share one production child, so what they create in it must be disposed by them.
// The statuses they expect come from the methods themselves, whereas kRefused means that the layer
// rejected the call.
class UQTUtils64SettingsEndToEndTest : public TSharedChildTest<UQTUtils64SettingsEndToEndTest, UtilsChild> {
protected:
    static void SetUpTestSuite() { sChild = new UtilsChild(KINOPORT_PROGRAM); }
    void SetUp() override { ASSERT_TRUE(sChild->qt) << "Kinoport did not link"; }
    CHostQT64& Raw() { return *sChild->qt; }
    CHostUQTUtils64& Utils() { return *sChild->client; }
    // The caller owns the container and must dispose it in the child. EXPECT is used because the
    // fatal gtest checks can't be used in a function that returns a value.
    uint64_t NewContainer()
    {
        uint64_t container = 0;
        EXPECT_EQ(Raw().QTNewAtomContainer(container), 0);
        return container;
    }
};

TEST_F(UQTUtils64SettingsEndToEndTest, ProductionProgramServesTheSeventeenKeys)
{
    // The literals that span two lines are joined by the compiler without a separator, so a space
    // or slash at the break has to be inside one of the halves.
    const char* const kKeys[] = {
        "UQTUtils64::ResetTimeRecord$st/void/QT64TimeRecord &",
        "UQTUtils64::FindAndSetAtomData$st/QT64OSStatus/QT64AtomContainer/QT64AtomType/QT64AtomType/const MxAtomRef "
        "&/int",
        "UQTUtils64::FindAndSetAtomDataFromHandle$st/QT64OSStatus/QT64AtomContainer/QT64AtomType/QT64AtomType/"
        "QT64Handle",
        "UQTUtils64::GetAtomData$st/QT64OSStatus/QT64AtomContainer/QT64AtomType/QT64AtomType/int/MxAtom &/int",
        "UQTUtils64::GetAtomDataAsHandle$st/QT64Handle/QT64AtomContainer/QT64AtomType/QT64AtomType",
        "UQTUtils64::GetComponentVersionFromComponentResource$st/QT64OSStatus/QT64Component/short/int &",
        "UQTUtils64::GetComponentPropertyInfo$st/QT64ComponentResult/QT64ComponentInstance/QT64OSType/QT64OSType/"
        "QT64OSType &/int &/unsigned &",
        "UQTUtils64::GetComponentProperty$st/QT64ComponentResult/QT64ComponentInstance/QT64OSType/QT64OSType/int/"
        "MxAtom &",
        "UQTUtils64::SetComponentProperty$st/QT64ComponentResult/QT64ComponentInstance/QT64OSType/QT64OSType/"
        "const MxAtomRef &",
        "UQTUtils64::GetVideoSizeAtomInfo$st/void/QT64AtomContainer/int &/int &/QT64OSType &/int &",
        "UQTUtils64::SetVideoSizeAtomData$st/QT64OSStatus/QT64AtomContainer/int/int/QT64OSType",
        "UQTUtils64::CreateH264CompressorSettings$st/QT64AtomContainer/const unsigned */int",
        "UQTUtils64::GetIntermediatePreset$st/QT64OSType/QT64AtomContainer",
        "UQTUtils64::GetPreferredMPEG2CodecType$st/QT64OSType",
        "UQTUtils64::GetM4VBitrateForDimensions$st/int/QT64OSType/int/int",
        "UQTUtils64::GetLosslessCookie$st/void/QT64LosslessCookie &/short/short/int",
        "UQTUtils64::AdjustCodecSettings$st/QT64OSStatus/QT64Handle/int/int/int",
    };
    ExpectServed(Raw(), kKeys);
}

TEST_F(UQTUtils64SettingsEndToEndTest, AtomDataTravelsWithTheCapacityRule)
{
    const uint64_t container = NewContainer();
    int32_t soun = 0;
    ASSERT_EQ(Raw().QTInsertChild(container, 0, FourCC("soun"), 1, 0, MxElement(FourCC("qRwd"), 0), soun), 0);
    // 44100 as it is stored in the container, in big-endian order.
    const uint8_t stored[4] = {0x00, 0x00, 0xAC, 0x44};
    int32_t rate = 0;
    ASSERT_EQ(Raw().QTInsertChild(container, soun, FourCC("rate"), 1, 0, MxElement(FourCC("qRwd"), 4, stored), rate),
              0);

    // Capacity 4, kind 2, no bytes sent: 44100 in host order.
    MxAtom empty;
    EXPECT_EQ(Utils().GetAtomData(container, FourCC("soun"), FourCC("rate"), 4, empty, 2), 0);
    ASSERT_EQ(empty.Length(), 4u);
    int32_t host = 0;
    // Copied out because the payload has no promised alignment for an int.
    std::memcpy(&host, empty.Payload(), 4);
    EXPECT_EQ(host, 44100);

    // Capacity 64: the copy needs exactly 4 bytes and fails; the 4 bytes sent are kept, the rest are zeros.
    const uint8_t sent[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    MxAtom wide(MxElement(FourCC("zDat"), 4, sent));
    EXPECT_EQ(Utils().GetAtomData(container, FourCC("soun"), FourCC("rate"), 64, wide, 2), -50);
    EXPECT_EQ(wide.Tag(), FourCC("zDat"));
    ASSERT_EQ(wide.Length(), 64u);
    Bytes expected(64, 0);
    std::copy(sent, sent + 4, expected.begin());
    EXPECT_EQ(PayloadOf(wide), expected);

    // A longer atom keeps its length and the bytes past what was copied.
    const Bytes ten(10, 0x11);
    MxAtom longer(MxElement(FourCC("zDat"), 10, ten.data()));
    // Kind 0 means no conversion, so the stored big-endian bytes appear as they are, followed by
    // the six old bytes of the atom.
    EXPECT_EQ(Utils().GetAtomData(container, FourCC("soun"), FourCC("rate"), 4, longer, 0), 0);
    EXPECT_EQ(PayloadOf(longer), (Bytes{0, 0, 0xAC, 0x44, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));

    MxAtom missing;
    // A parent that doesn't exist gives the status -50. The negative capacity below is an
    // exception instead, because the layer rejects it.
    EXPECT_EQ(Utils().GetAtomData(container, FourCC("vide"), FourCC("rate"), 4, missing, 2), -50);
    MxAtom negative;
    EXPECT_EQ(Outcome([&] { Utils().GetAtomData(container, FourCC("soun"), FourCC("rate"), -1, negative, 2); }),
              kRefused);

    // Written with kind 7 from host order: stored big-endian, read back either way.
    Bytes spatial(14);
    const uint32_t codec = FourCC("avc1"), component = 0x01020304, quality = 0x300;
    const int16_t depth = 24;
    // The record is packed, with a 4-byte field at offset 10. A plain struct would get padding
    // after the 16-bit depth, so the fields are copied one by one.
    std::memcpy(spatial.data(), &codec, 4);
    std::memcpy(spatial.data() + 4, &component, 4);
    std::memcpy(spatial.data() + 8, &depth, 2);
    std::memcpy(spatial.data() + 10, &quality, 4);
    EXPECT_EQ(Utils().FindAndSetAtomData(container, FourCC("vide"), FourCC("sptl"),
                                         MxElement(FourCC("qRwd"), 14, spatial.data()), 7),
              0);
    MxAtom big;
    EXPECT_EQ(Utils().GetAtomData(container, FourCC("vide"), FourCC("sptl"), 14, big, 0), 0);
    // Each field was swapped by its own width: the depth 24 is now 0, 24 and the quality 0x300 is
    // 0, 0, 3, 0.
    EXPECT_EQ(PayloadOf(big), (Bytes{'a', 'v', 'c', '1', 1, 2, 3, 4, 0, 24, 0, 0, 3, 0}));
    MxAtom hostOrder;
    EXPECT_EQ(Utils().GetAtomData(container, FourCC("vide"), FourCC("sptl"), 14, hostOrder, 7), 0);
    EXPECT_EQ(PayloadOf(hostOrder), spatial);

    // An empty reference makes an empty child; the handle copy of it is empty.
    EXPECT_EQ(Utils().FindAndSetAtomData(container, FourCC("vide"), FourCC("none"), MxElement(), 2), 0);
    const uint64_t copy = Utils().GetAtomDataAsHandle(container, FourCC("vide"), FourCC("none"));
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(Raw().GetHandleSize(copy), 0);
    Raw().DisposeHandle(copy);
    // Sent raw to see the whole reply. In this form containers travel as type 18 and atom types as
    // type 8.
    const std::vector<MxElement> absent = Raw().Raw(
        "UQTUtils64::FindAndSetAtomData$st/QT64OSStatus/QT64AtomContainer/QT64AtomType/QT64AtomType/const MxAtomRef "
        "&/int",
        {MxMakeTyped(18, container), Int8(FourCC("vide")), Int8(FourCC("nul2")), MxElement(FourCC("qRwd"), 0),
         Int8(9)});
    ASSERT_EQ(absent.size(), 1u) << "nothing is sent back but the status";
    EXPECT_EQ(TypedValue<int32_t>(absent[0], 8), 0);
    // Kind 9 went through above, where there were no bytes to convert. With four bytes the same
    // kind is an error.
    EXPECT_EQ(
        Utils().FindAndSetAtomData(container, FourCC("vide"), FourCC("bad "), MxElement(FourCC("qRwd"), 4, sent), 9),
        -50);

    // A handle's bytes go in unconverted and come out as a new handle.
    const uint64_t h = Raw().NewHandleFromData(MxElement(FourCC("qRwd"), 4, sent));
    // Parent type 0 puts the atom at the top level of the container.
    EXPECT_EQ(Utils().FindAndSetAtomDataFromHandle(container, 0, FourCC("blob"), h), 0);
    const uint64_t back = Utils().GetAtomDataAsHandle(container, 0, FourCC("blob"));
    ASSERT_NE(back, 0u);
    EXPECT_EQ(PayloadOf(Raw().GetHandleData(back)), Bytes(sent, sent + 4));
    EXPECT_EQ(Utils().GetAtomDataAsHandle(container, 0, FourCC("nope")), 0u);
    // A handle of 0 is refused with -50. The bytes stored under 'blob' were copied out before this
    // call, so the check above does not depend on it.
    EXPECT_EQ(Utils().FindAndSetAtomDataFromHandle(container, 0, FourCC("blob"), 0), -50);
    Raw().DisposeHandle(back);
    Raw().DisposeHandle(h);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(container), 0);
}

TEST_F(UQTUtils64SettingsEndToEndTest, RecordsAreResetAndWrittenWhole)
{
    const char* const kReset = "UQTUtils64::ResetTimeRecord$st/void/QT64TimeRecord &";
    const Bytes pattern(16, 0x5C);
    const std::vector<MxElement> reply = Raw().Raw(kReset, {MxElement(FourCC("qTiR"), 16, pattern.data())});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(reply[0].Length(), 1u);
    EXPECT_EQ(reply[1].Tag(), FourCC("qTiR"));
    EXPECT_EQ(PayloadOf(reply[1]), Bytes(16, 0));
    // One byte less than the record's 16 is refused; a short record is not padded.
    EXPECT_EQ(Outcome([&] { Raw().Raw(kReset, {MxElement(FourCC("qTiR"), 15, pattern.data())}); }), kRefused);
    CHostUQTUtils64::TimeRecordBytes record;
    // Filled with a nonzero value first, so that equality with a fresh record proves all bytes
    // were reset.
    std::memset(record.bytes, 0x77, sizeof record.bytes);
    Utils().ResetTimeRecord(record);
    EXPECT_TRUE(record == CHostUQTUtils64::TimeRecordBytes{});

    const char* const kCookie = "UQTUtils64::GetLosslessCookie$st/void/QT64LosslessCookie &/short/short/int";
    // The cookie is an in/out argument and must be sent at its full 56 bytes, although its old
    // content plays no part in the result.
    const Bytes zeros(56, 0);
    const std::vector<MxElement> cookie =
        Raw().Raw(kCookie, {MxElement(FourCC("qLCk"), 56, zeros.data()), MxMakeTyped(6, int16_t(16)),
                            MxMakeTyped(6, int16_t(2)), Int8(44100)});
    ASSERT_EQ(cookie.size(), 2u);
    EXPECT_EQ(cookie[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(cookie[1].Tag(), FourCC("qLCk"));
    EXPECT_EQ(PayloadOf(cookie[1]), kCookie16Stereo44100);
    EXPECT_EQ(Outcome([&] {
                  Raw().Raw(kCookie, {MxElement(FourCC("qLCk"), 55, zeros.data()), MxMakeTyped(6, int16_t(16)),
                                      MxMakeTyped(6, int16_t(2)), Int8(44100)});
              }),
              kRefused);
    CHostUQTUtils64::LosslessCookieBytes filled;
    // The 0xEE filling would remain visible in any byte the method failed to write, including the
    // zeros of the expected cookie.
    std::memset(filled.bytes, 0xEE, sizeof filled.bytes);
    Utils().GetLosslessCookie(filled, 16, 2, 44100);
    EXPECT_EQ(Bytes(filled.bytes, filled.bytes + 56), kCookie16Stereo44100);
}

TEST_F(UQTUtils64SettingsEndToEndTest, CompressionSettingsOnClientContainers)
{
    // Pairs in the parent's chunk: the container the child builds, byte for byte.
    CHostSharedChunk chunk(4096);
    ASSERT_TRUE(chunk.IsMapped());
    const uint32_t pairs[6] = {FourCC("prof"), 77, FourCC("levl"), 0x01020304, FourCC("ent "), 0xFFFFFFFF};
    std::memcpy(chunk.Bytes() + 3, pairs, sizeof pairs);   // unaligned on purpose
    const uint64_t h264 = Utils().CreateH264CompressorSettings(MarshalRawPointer(chunk.Bytes() + 3), 3);
    ASSERT_NE(h264, 0u);
    // The container starts with 12 bytes, ten zeros and the lock count. The root atom follows with
    // a 20-byte header and three children of 24 bytes each, 104 bytes in total.
    Bytes expected(10, 0);
    expected.insert(expected.end(), {0, 0});   // lock count
    AppendBE32(expected, 20 + 3 * 24), AppendBE32(expected, FourCC("sean")), AppendBE32(expected, 1);
    expected.insert(expected.end(), {0, 0, 0, 3, 0, 0, 0, 0});   // reserved, three children, reserved
    for (int i = 0; i < 3; ++i) {
        // A child is a 20-byte header and one 4-byte value. The pairs are in host order in the
        // chunk, but both code and value are stored big-endian.
        AppendBE32(expected, 24), AppendBE32(expected, pairs[2 * i]), AppendBE32(expected, 1);
        expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0});
        AppendBE32(expected, pairs[2 * i + 1]);
    }
    EXPECT_EQ(PayloadOf(Raw().GetHandleData(h264)), expected);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(h264), 0);
    // Past the chunk's end: refused before anything is read.
    EXPECT_EQ(Outcome([&] { Utils().CreateH264CompressorSettings(MarshalRawPointer(chunk.Bytes() + 4000), 13); }),
              kRefused);
    const uint64_t none = Utils().CreateH264CompressorSettings(MarshalRawPointer(nullptr), 5);
    ASSERT_NE(none, 0u);
    // A null pointer gives a valid container whatever the count says. Its 32 bytes are the 12-byte
    // start and the 20-byte root atom, and the client has to dispose it as well.
    EXPECT_EQ(Raw().GetHandleSize(none), 32) << "an empty container";
    EXPECT_EQ(Raw().QTDisposeAtomContainer(none), 0);

    const uint64_t settings = NewContainer();
    int width = -1, height = -1, mask = -1;
    uint32_t mode = 1;
    Utils().GetVideoSizeAtomInfo(settings, width, height, mode, mask);
    // Widened to 64 bits so that the signed values and the unsigned mode can be compared in one
    // step. Without a size atom all four outputs are cleared from their starting values.
    EXPECT_EQ((std::vector<int64_t>{width, height, mode, mask}), (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(Utils().SetVideoSizeAtomData(settings, 320, 240, FourCC("trim")), 0);
    Utils().GetVideoSizeAtomInfo(settings, width, height, mode, mask);
    EXPECT_EQ((std::vector<int64_t>{width, height, mode, mask}), (std::vector<int64_t>{320, 240, FourCC("trim"), 7}));
    const std::vector<MxElement> info =
        Raw().Raw("UQTUtils64::GetVideoSizeAtomInfo$st/void/QT64AtomContainer/int &/int &/QT64OSType &/int &",
                  {MxMakeTyped(18, settings), Int8(9), Int8(9), MxMakeTyped(7, uint32_t(9)), Int8(9)});
    // The void element and the four references. The container was passed by value and is not
    // returned, and the nines sent for the outputs are overwritten.
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(TypedValue<int32_t>(info[1], 8), 320);
    EXPECT_EQ(TypedValue<int32_t>(info[2], 8), 240);
    EXPECT_EQ(TypedValue<uint32_t>(info[3], 7), FourCC("trim"));
    EXPECT_EQ(TypedValue<int32_t>(info[4], 8), 7);

    // Intermediate-codec settings written by the client name their preset.
    uint8_t spatial[14] = {};
    const uint32_t icod = FourCC("icod");
    std::memcpy(spatial, &icod, 4);
    // Checked before the atoms exist: a container without codec settings has no preset, and the
    // answer is 0.
    EXPECT_EQ(Utils().GetIntermediatePreset(settings), 0u);
    EXPECT_EQ(
        Utils().FindAndSetAtomData(settings, FourCC("vide"), FourCC("sptl"), MxElement(FourCC("qRwd"), 14, spatial), 7),
        0);
    Bytes cdec;
    // These bytes are written big-endian here and stored with kind 0, unconverted, unlike the
    // 'sptl' record above. The preset is the third value, at offset 8.
    AppendBE32(cdec, FourCC("icod")), AppendBE32(cdec, 0), AppendBE32(cdec, FourCC("apcn"));
    cdec.resize(84, 0);
    EXPECT_EQ(Utils().FindAndSetAtomData(settings, FourCC("vide"), FourCC("cdec"),
                                         MxElement(FourCC("qRwd"), 84, cdec.data()), 0),
              0);
    EXPECT_EQ(Utils().GetIntermediatePreset(settings), FourCC("apcn"));
    EXPECT_EQ(Raw().QTDisposeAtomContainer(settings), 0);

    EXPECT_EQ(Utils().GetPreferredMPEG2CodecType(), FourCC("xdhd"));
    EXPECT_EQ(Utils().GetM4VBitrateForDimensions(FourCC("M4VH"), 640, 480), 2325000);
    EXPECT_EQ(Utils().GetM4VBitrateForDimensions(FourCC("mp4v"), 320, 240), 700000);
    // The width times 480 would not fit into an int; the result is held at 5000000 and does not
    // wrap around.
    EXPECT_EQ(Utils().GetM4VBitrateForDimensions(FourCC("M4VH"), INT_MAX, 480), 5000000);
}

TEST_F(UQTUtils64SettingsEndToEndTest, CodecSettingsAdjustedInAClientHandle)
{
    const uint64_t h = Raw().NewHandleFromData(MxElement(FourCC("qRwd"), 56, kCookie16Stereo44100.data()));
    ASSERT_NE(h, 0u);
    // The order is rate, channels, depth, while GetLosslessCookie takes depth, channels, rate.
    EXPECT_EQ(Utils().AdjustCodecSettings(h, 48000, 2, 24), 0);
    Bytes expected = kCookie16Stereo44100;
    const Bytes patched = {24, 40, 10, 14, 2, 0, 255, 0, 0, 0x40, 0, 0, 0x11, 0x94, 0, 0, 0, 0xBB, 0x80};
    // The depth is at 29: 12 bytes of 'frma', 12 of header and version, 4 of frame length and 1 of
    // version. The 19 bytes end at 48, the end of the 'alac' atom, and hold a 16384-byte maximum
    // frame, a rate of 1152000 and 48000 Hz.
    std::copy(patched.begin(), patched.end(), expected.begin() + 29);
    EXPECT_EQ(PayloadOf(Raw().GetHandleData(h)), expected);
    // Cut short of its 'alac' atom: refused and unchanged.
    EXPECT_EQ(Raw().SetHandleSize(h, 47), 0);
    EXPECT_EQ(Utils().AdjustCodecSettings(h, 96000, 6, 16), -50);
    EXPECT_EQ(PayloadOf(Raw().GetHandleData(h)), Bytes(expected.begin(), expected.begin() + 47));
    Raw().DisposeHandle(h);
    EXPECT_EQ(Utils().AdjustCodecSettings(0, 48000, 2, 24), -50);

    int version = -1;
    EXPECT_EQ(Utils().GetComponentVersionFromComponentResource(0, 128, version), -8961);
    // The version started as -1, so a failing call clears it and does not leave it alone.
    EXPECT_EQ(version, 0);

    // Values that name nothing in the child are refused by the layer, never followed.
    const uint64_t kStale = 0x7F00;
    EXPECT_EQ(Utils().AdjustCodecSettings(kStale, 48000, 2, 24), -50);
    EXPECT_EQ(Utils().SetVideoSizeAtomData(kStale, 320, 240, FourCC("trim")), -109);
    int width = -1, height = -1, mask = -1;
    uint32_t mode = 1;
    Utils().GetVideoSizeAtomInfo(kStale, width, height, mode, mask);
    // The method returns nothing, so the mask of 0 is how the caller learns that no value was
    // found.
    EXPECT_EQ(mask, 0);
    MxAtom data;
    EXPECT_EQ(Utils().GetAtomData(kStale, 0, FourCC("sptl"), 4, data, 2), -50);
    EXPECT_EQ(Utils().GetAtomDataAsHandle(kStale, 0, FourCC("sptl")), 0u);
    EXPECT_EQ(Utils().FindAndSetAtomData(kStale, 0, FourCC("sptl"), MxElement(FourCC("qRwd"), 0), 0), -109);
    EXPECT_EQ(Utils().GetIntermediatePreset(kStale), 0u);
}

// The property component and its 'thng' live in the test build of the program.
class UQTUtils64PropertiesEndToEndTest : public TSharedChildTest<UQTUtils64PropertiesEndToEndTest, UtilsChild> {
protected:
    // The suite needs Kinoport-test because RegisterTestComponents and the component it provides
    // are used in SetUp.
    static void SetUpTestSuite() { sChild = new UtilsChild(KINOPORT_TEST_PROGRAM); }
    void SetUp() override
    {
        ASSERT_TRUE(sChild->qt) << "Kinoport-test did not link";
        // Runs before each test on the same child, so registering again must also answer 0.
        ASSERT_EQ(Raw().RegisterTestComponents(), 0);
        // Type, subtype and manufacturer pick the component; the two zeros leave the flags and
        // their mask out of the search.
        CHostQT64Description looking{FourCC("kPrp"), FourCC("test"), FourCC("kino"), 0, 0};
        component = Raw().FindNextComponent(0, looking);
        ASSERT_NE(component, 0u);
        instance = Raw().OpenComponent(component);
        ASSERT_NE(instance, 0u);
    }
    void TearDown() override
    {
        // gtest calls TearDown even when SetUp stopped early, and then there may be no open
        // instance to close.
        if (instance) {
            EXPECT_EQ(Raw().CloseComponent(instance), 0);
        }
    }
    CHostQT64& Raw() { return *sChild->qt; }
    CHostUQTUtils64& Utils() { return *sChild->client; }
    uint64_t component = 0, instance = 0;
};

const uint32_t kClass = FourCC("kino");

TEST_F(UQTUtils64PropertiesEndToEndTest, PropertyInformationAndValues)
{
    const struct {
        const char* name;
        uint32_t id;
        int32_t result;
        uint32_t type;
        int size;
        unsigned flags;
    } kInfo[] = {
        {"4 bytes, read and write", FourCC("rw04"), 0, FourCC("raw "), 4, 3},
        {"40 bytes, read only", FourCC("ro40"), 0, FourCC("raw "), 40, 1},
        {"unknown: outputs as sent", FourCC("none"), -2195, 7, 9, 11},
    };
    for (const auto& c : kInfo) {
        SCOPED_TRACE(c.name);
        // Starting values that no successful row expects. The row for the unknown property expects
        // exactly these, which shows that a failing call leaves the outputs as they were.
        uint32_t type = 7;
        int size = 9;
        unsigned flags = 11;
        EXPECT_EQ(Utils().GetComponentPropertyInfo(instance, kClass, c.id, type, size, flags), c.result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(flags, c.flags);
    }

    Bytes forty(40);
    for (int i = 0; i < 40; ++i)
        forty[size_t(i)] = uint8_t(0xA0 + i);
    // With room for two bytes, 0xA0 and 0xA1 are copied, but the component reports 40 as the size.
    // The atom takes that length, and the other 38 bytes are zeros.
    Bytes shortForty(40, 0);
    shortForty[0] = 0xA0, shortForty[1] = 0xA1;
    const struct {
        const char* name;
        uint32_t id;
        int capacity;
        int32_t result;
        Bytes value;
    } kGet[] = {
        {"4 of 64", FourCC("rw04"), 64, 0, {0x11, 0x22, 0x33, 0x44}},
        {"40 of 64", FourCC("ro40"), 64, 0, forty},
        {"40 of 2: the size used grows the atom with zeros", FourCC("ro40"), 2, -2184, shortForty},
        {"nothing reported: an empty atom", FourCC("none"), 64, -2195, {}},
    };
    // A new atom for each row, so that bytes and length of the row before can't show up in the
    // next result.
    for (const auto& c : kGet) {
        SCOPED_TRACE(c.name);
        MxAtom value;
        EXPECT_EQ(Utils().GetComponentProperty(instance, kClass, c.id, c.capacity, value), c.result);
        EXPECT_EQ(PayloadOf(value), c.value);
    }

    const uint8_t next[4] = {9, 8, 7, 6};
    EXPECT_EQ(Utils().SetComponentProperty(instance, kClass, FourCC("rw04"), MxElement(FourCC("zVal"), 4, next)), 0);
    // Recorded by the component in the child, so it shows what arrived there: four bytes and a
    // real pointer.
    EXPECT_EQ(Raw().LastPropertyCall(), "set 4 non-null");
    MxAtom value;
    EXPECT_EQ(Utils().GetComponentProperty(instance, kClass, FourCC("rw04"), 64, value), 0);
    EXPECT_EQ(PayloadOf(value), Bytes(next, next + 4));
    // The property can be read but not written, and the answer is the same -2195 as for an unknown
    // one.
    EXPECT_EQ(Utils().SetComponentProperty(instance, kClass, FourCC("ro40"), MxElement(FourCC("zVal"), 4, next)),
              -2195);
    // Here the missing last argument is not refused. It reaches the component as a null pointer
    // with size 0, and the status comes from there.
    const std::vector<MxElement> none =
        Raw().Raw("UQTUtils64::SetComponentProperty$st/QT64ComponentResult/QT64ComponentInstance/QT64OSType/QT64OSType/"
                  "const MxAtomRef &",
                  {MxMakeTyped(18, instance), MxMakeTyped(7, kClass), MxMakeTyped(7, uint32_t(FourCC("rw04")))});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(TypedValue<int32_t>(none[0], 8), -2184);
    EXPECT_EQ(Raw().LastPropertyCall(), "set 0 null");
    // Puts back the value the child started with. The child is shared and the table above expects
    // these four bytes.
    const uint8_t original[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(Utils().SetComponentProperty(instance, kClass, FourCC("rw04"), MxElement(FourCC("zVal"), 4, original)),
              0);
}

TEST_F(UQTUtils64PropertiesEndToEndTest, VersionFromTheThingResource)
{
    // The component and the instance are not known until SetUp has run, so 0 and 1 in the second
    // column select them. Any other number is passed on as it stands.
    const struct {
        const char* name;
        uint64_t component;
        short id;
        int32_t status;
        int version;
    } kCases[] = {
        {"'thng' 128 of 48 bytes", 0, 128, 0, 0x00030002},
        {"no 'thng' 129", 0, 129, -193, 0},
        {"the instance stands for its component", 1, 128, 0, 0x00030002},
        {"not a component", 0x7F00, 128, -3000, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starting at -1 separates a version that was cleared to 0 on failure from one that was
        // not written.
        int version = -1;
        const uint64_t which = c.component == 0 ? component : c.component == 1 ? instance : c.component;
        EXPECT_EQ(Utils().GetComponentVersionFromComponentResource(which, c.id, version), c.status);
        EXPECT_EQ(version, c.version);
    }
}

}   // namespace
