// The DivX interface called by the test parent in the production Kinoport over the link: every key served,
// each reply's elements in order, configuration of a container built with the movie interface's atom calls
// read back by copying the container, refusals of malformed records, and the XML read through the pointer.

#include "rpc/host/CHostDivXUtils64.h"
#include "rpc/host/CHostQT64.h"
#include "rpc/host/CKinoportParent.h"
#include "rpc/host/tests/EndToEndSupport.h"

#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPropertyList.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// What Outcome returns when the child refuses a call: the exception's code and text. A call that
// throws nothing gives "0" instead.
const std::string kRefused = "-10101002 MxError";

// The string is borrowed: nothing here releases it, so a value still owned by a dictionary can be
// passed. Room for 255 bytes and the terminator.
std::string Utf8(CFStringRef s)
{
    char buffer[256] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The profile and encode mode differ from what the configuration test expects afterwards
// (HighDefinition, 1Pass), so values left over from this text cannot pass for configured ones.
const Bytes kXML660 = Text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "<key>ActiveProfile</key><string>Handheld</string>\n"
                           "<key>EncodeMode</key><string>2Pass</string>\n</dict>\n</plist>\n");

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. There is no bounds check: the caller must know that at + 4 bytes exist.
uint32_t BE32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The leaf's bytes of a top-level atom in a container image (the published layout: headers big-endian, the
// root at byte 12, atoms of 20-byte headers).
Bytes TopLevelAtom(const Bytes& image, uint32_t type)
{
    // Skips the 12 bytes before the root and the root's own 20-byte header, so the first child is
    // looked for at byte 32.
    size_t at = 12 + 20;
    // The root's size counts its header. An empty container has a root of 20, so end is 32, equal
    // to the start, and the loop never runs.
    const size_t end = 12 + BE32(image, 12);
    while (at + 20 <= end) {
        const uint32_t size = BE32(image, at);
        // A size under 20 cannot cover its own header, and a size of 0 would keep the loop at the
        // same place for ever. One that passes the end would make the copy below read outside the
        // image.
        if (size < 20 || at + size > end)
            break;
        // The type follows the size, at offset 4, and the leaf's bytes follow the header. A leaf
        // of 84 bytes has an atom size of 104, and bytes 20 to 103 are returned.
        if (BE32(image, at + 4) == type)
            return Bytes(image.begin() + long(at + 20), image.begin() + long(at + size));
        at += size;
    }
    // An atom with no bytes gives the same answer as a missing one, so callers check the size
    // before they index.
    return {};
}

using DivXChild = TQTAndClientChild<CHostDivXUtils64>;

// The production program, linked once for the suite and released at the end with status 0.
class DivXUtils64EndToEndTest : public TSharedChildTest<DivXUtils64EndToEndTest, DivXChild> {
protected:
    static void SetUpTestSuite() { sChild = new DivXChild(KINOPORT_PROGRAM); }
    // A fatal failure in SetUp keeps the test body from running, so DivX() does not dereference a
    // client that was never made.
    void SetUp() override { ASSERT_TRUE(sChild->client) << "Kinoport did not link"; }
    CHostDivXUtils64& DivX() { return *sChild->client; }
    CHostQT64& Raw() { return *sChild->qt; }

    // A container of top-level atoms (id 1), built with the movie interface's atom calls.
    uint64_t NewSettings(const std::vector<std::pair<uint32_t, Bytes>>& atoms)
    {
        uint64_t c = 0;
        EXPECT_EQ(Raw().QTNewAtomContainer(c), 0);
        for (const auto& [type, bytes] : atoms) {
            int32_t leaf = 0;
            // Parent 0 is the root, and index 0 appends, so the atoms stand in the order of the
            // list. The data's length travels as the length of the 'qRwd' element; the new atom's
            // offset is not needed.
            EXPECT_EQ(Raw().QTInsertChild(c, 0, int32_t(type), 1, 0,
                                          MxElement(FourCC("qRwd"), uint32_t(bytes.size()), bytes.data()), leaf),
                      0);
        }
        // The container lives in the child and belongs to the test that asked for it, which must
        // end with QTDisposeAtomContainer.
        return c;
    }
    Bytes Image(uint64_t container)
    {
        // A copy taken at this moment. Later calls that change the container do not show in it, so
        // a test must fetch the image again after each change it wants to see.
        const MxElement e = Raw().GetHandleData(container);
        return Bytes(e.Payload(), e.Payload() + e.Length());
    }
};

// Each key is the method, then its return type, then its argument types. The tests below pick keys
// by position (7, 8, 13, 15, 16 and 18 among them), so a key put in the middle shifts those
// numbers and the case table with them.
const char* const kKeys[] = {
    "DivXUtils64::IsDivXCodecType$st/bool/QT64OSType",
    "DivXUtils64::GetDivXCodec$st/QT64Component",
    "DivXUtils64::GetCodecVersion$st/int",
    "DivXUtils64::GetExporterVersion$st/int/bool &",
    "DivXUtils64::GetSettingsVersion$st/int/QT64AtomContainer",
    "DivXUtils64::GetVersionString$st/TCFString/int",
    "DivXUtils64::GetCodecName$st/TCFString",
    "DivXUtils64::GetVideoSettings$st/QT64AtomContainer/QT64AtomContainer",
    "DivXUtils64::GetAudioSettings$st/QT64AtomContainer/QT64AtomContainer",
    "DivXUtils64::SetComponentMultiPassMode$st/QT64OSStatus/QT64ComponentInstance/bool",
    "DivXUtils64::SetMultiPassMode$st/QT64OSStatus/QT64AtomContainer/bool",
    "DivXUtils64::GetMultiPassMode$st/QT64OSStatus/QT64AtomContainer/bool &",
    "DivXUtils64::GetVideoFrameRate$st/QT64OSStatus/QT64AtomContainer/float &",
    "DivXUtils64::SetBestVideoFrameRate$st/QT64OSStatus/QT64AtomContainer/float",
    "DivXUtils64::GetVideoDimensions$st/QT64OSStatus/QT64AtomContainer/int &/int &",
    "DivXUtils64::ConfigureSettings$st/QT64OSStatus/QT64AtomContainer/const AVSourceInfo &",
    "DivXUtils64::GetProfileForIndex$st/void/int/DivXProfile64 &",
    "DivXUtils64::GetBitrateSettingsForProfile$st/void/int/int &/int &/int &",
    "DivXUtils64::GetOutputSettingsXmlAtomPtr$st/QT64OSStatus/QT64AtomContainer/char * &/int &",
};

TEST_F(DivXUtils64EndToEndTest, ProductionProgramServesEveryKey) { ExpectServed(Raw(), kKeys); }

MxElement Typed(uint32_t type, const void* value, uint32_t size) { return MxMakeTyped(type, value, size); }
MxElement Int(int32_t v) { return Typed(8, &v, 4); }
// References to the child's objects, such as containers and component instances, go as 8 bytes
// under type 18.
MxElement Ref(uint64_t v) { return Typed(18, &v, 8); }
MxElement Bool(bool v)
{
    // Sent as exactly one byte of 0 or 1, whatever size or representation the compiler gives a
    // bool.
    const uint8_t b = v ? 1 : 0;
    return Typed(2, &b, 1);
}

// The tags of a reply's elements, in order.
std::vector<uint32_t> Tags(const std::vector<MxElement>& reply)
{
    std::vector<uint32_t> tags;
    for (const MxElement& e : reply)
        tags.push_back(e.Tag());
    return tags;
}

TEST_F(DivXUtils64EndToEndTest, EveryReplyHasItsElementsInOrder)
{
    // All cases share this container and run in table order, so the later ones see what
    // SetMultiPassMode, SetBestVideoFrameRate and ConfigureSettings have already written to it.
    const uint64_t settings = NewSettings({{FourCC("D64I"), Bytes(84, 0)}, {FourCC("D64O"), kXML660}});
    CHostSourceInfo source;
    source.width = 720;
    source.height = 576;
    source.frameRate = 25;
    source.sampleRate = 48000;
    source.channelCount = 2;
    const MxElement record(FourCC("qAsi"), sizeof source, &source);
    CHostDivXProfile profile;
    const MxElement profileRecord(FourCC("qDP6"), sizeof profile, &profile);
    const float rate = 50.0f;
    // The method takes the pointer by reference, so the request must carry a value for it too.
    // Null serves as the placeholder that the reply replaces.
    const MxElement pointer = MarshalRawPointer(nullptr);
    const uint32_t t1 = MxTypedTag(1), t2 = MxTypedTag(2), t8 = MxTypedTag(8), t11 = MxTypedTag(11),
                   t18 = MxTypedTag(18), t48 = MxTypedTag(48);
    struct Case {
        const char* key;
        std::vector<MxElement> arguments;
        std::vector<uint32_t> tags;
    };
    // A reply starts with the return value, type 1 standing for void, and then holds each
    // non-const reference argument in order. GetVideoDimensions thus answers three ints, the
    // status, width and height, while the const source record of ConfigureSettings does not come
    // back.
    const Case cases[] = {
        {kKeys[0], {Typed(7, "XVID", 4)}, {t2}},
        {kKeys[1], {}, {t18}},
        {kKeys[2], {}, {t8}},
        {kKeys[3], {Bool(true)}, {t8, t2}},
        {kKeys[4], {Ref(settings)}, {t8}},
        {kKeys[5], {Int(680)}, {t48}},
        {kKeys[6], {}, {t48}},
        {kKeys[7], {Ref(settings)}, {t18}},
        {kKeys[8], {Ref(settings)}, {t18}},
        {kKeys[9], {Ref(0), Bool(true)}, {t8}},
        {kKeys[10], {Ref(settings), Bool(true)}, {t8}},
        {kKeys[11], {Ref(settings), Bool(false)}, {t8, t2}},
        {kKeys[12], {Ref(settings), Typed(11, &rate, 4)}, {t8, t11}},
        {kKeys[13], {Ref(settings), Typed(11, &rate, 4)}, {t8}},
        {kKeys[14], {Ref(settings), Int(0), Int(0)}, {t8, t8, t8}},
        {kKeys[15], {Ref(settings), record}, {t8}},
        {kKeys[16], {Int(5), profileRecord}, {t1, FourCC("qDP6")}},
        {kKeys[17], {Int(4), Int(0), Int(0), Int(0)}, {t1, t8, t8, t8}},
        {kKeys[18], {Ref(settings), pointer, Int(0)}, {t8, 0, t8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<MxElement> reply;
        ASSERT_EQ(Outcome([&] { reply = Raw().Raw(c.key, c.arguments); }), "0");
        std::vector<uint32_t> tags = Tags(reply);
        if (std::string(c.key) == kKeys[18]) {
            // The raw-pointer element: whatever form names the block, it must lead to the XML.
            ASSERT_EQ(tags.size(), 3u);
            // Only the start of the text is compared, because ConfigureSettings has rewritten the
            // XML by the time this case runs.
            const auto* there = static_cast<const char*>(UnmarshalRawPointer(reply[1].Bytes()));
            ASSERT_NE(there, nullptr);
            EXPECT_EQ(std::string(there, 5), "<?xml");
            // The pointer's own tag is not fixed, so once the pointer has been followed its tag is
            // set to the 0 that the table holds in that place.
            tags[1] = 0;
        }
        EXPECT_EQ(tags, c.tags);
        if (std::string(c.key) == kKeys[16]) {
            ASSERT_EQ(reply.size(), 2u);
            // Must hold before the memcpy, which reads 32 bytes from the payload and fills the
            // profile with them.
            ASSERT_EQ(reply[1].Length(), 32u);
            CHostDivXProfile p;
            std::memcpy(&p, reply[1].Payload(), 32);
            EXPECT_EQ(p.width, 720);
            EXPECT_EQ(p.height, 576);
            EXPECT_EQ(p.frameRate, 30.0f);
            EXPECT_EQ(p.flags, 16777217);
        }
        // These two calls make a new container for the caller on each call, so the reference is
        // read out of the raw reply and disposed of here.
        if (std::string(c.key) == kKeys[7] || std::string(c.key) == kKeys[8]) {
            uint64_t made = 0;
            MxReadTypedValue(reply[0].Bytes(), 18, &made, 8);
            EXPECT_NE(made, 0u);
            EXPECT_EQ(Raw().QTDisposeAtomContainer(made), 0);
        }
    }
    EXPECT_EQ(Raw().QTDisposeAtomContainer(settings), 0);
}

TEST_F(DivXUtils64EndToEndTest, ConfigurationOfAContainerBuiltOverTheLink)
{
    // The 0xCC filling marks the input record: bytes that the configuration leaves alone can be
    // told from those it writes, even where it writes zeros.
    const uint64_t settings = NewSettings({{FourCC("D64I"), Bytes(84, 0xCC)}, {FourCC("D64O"), kXML660}});
    EXPECT_EQ(DivX().GetSettingsVersion(settings), 660);
    CHostSourceInfo source;
    source.width = 1920;
    source.height = 1080;
    source.frameRate = 59.94;
    source.sampleRate = 44100;
    source.channelCount = 6;
    EXPECT_EQ(DivX().ConfigureSettings(settings, source), 0);

    // The container copied back: the XML holds the configured values.
    const Bytes image = Image(settings);
    const Bytes xml = TopLevelAtom(image, FourCC("D64O"));
    ASSERT_GT(xml.size(), 100u);
    CFDataRef data = CFDataCreate(nullptr, xml.data(), CFIndex(xml.size()));
    // The list does not depend on the data object, which can go at once. The list itself is owned
    // here and released after its last value has been read.
    CFPropertyListRef list = CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, nullptr);
    CFRelease(data);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(CFGetTypeID(list), CFDictionaryGetTypeID());
    auto dict = static_cast<CFDictionaryRef>(list);
    // The value is borrowed from the dictionary, so only the key is released. A missing key or a
    // value that is no number gives -12345, which none of the expectations below accepts.
    auto number = [&](const char* key) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        const void* v = CFDictionaryGetValue(dict, k);
        CFRelease(k);
        SInt32 n = -12345;
        if (v && CFGetTypeID(v) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n);
        return n;
    };
    auto text = [&](const char* key) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        const void* v = CFDictionaryGetValue(dict, k);
        CFRelease(k);
        return v && CFGetTypeID(v) == CFStringGetTypeID() ? Utf8(static_cast<CFStringRef>(v)) : "(none)";
    };
    EXPECT_EQ(text("ActiveProfile"), "HighDefinition");
    EXPECT_EQ(text("EncodeMode"), "1Pass");
    EXPECT_EQ(text("ResizeMode"), "Normal");
    // 1920 by 1080 comes out as 1280 by 720, two thirds of each side. Further down, the six source
    // channels become 2 while the sample rate of 44100 is kept.
    EXPECT_EQ(number("ResizeWidth"), 1280);
    EXPECT_EQ(number("ResizeHeight"), 720);
    EXPECT_EQ(number("MaxAvgBitrate"), 8000);
    EXPECT_EQ(number("AvgBitrate"), 4000000);
    EXPECT_EQ(number("AspectRatio"), 2);
    EXPECT_EQ(number("AudioFormat"), 1);
    EXPECT_EQ(number("AudioSampleRate"), 44100);
    EXPECT_EQ(number("AudioChannels"), 2);
    EXPECT_EQ(number("AudioBitrate"), 160000);
    // Read apart from the other numbers because the helper above converts to a 32-bit integer and
    // would lose the fraction.
    CFStringRef fpsKey = CFStringCreateWithCString(nullptr, "FPS", kCFStringEncodingUTF8);
    const void* fps = CFDictionaryGetValue(dict, fpsKey);
    CFRelease(fpsKey);
    Float32 f = 0;
    ASSERT_NE(fps, nullptr);
    // CFNumberGetValue answers false for a lossy conversion, so this also requires that the stored
    // number fits a Float32 exactly. The value expected is 30000/1001, about 29.97003, for a
    // source of 59.94.
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(fps), kCFNumberFloat32Type, &f));
    EXPECT_EQ(f, 29.97003f);
    // Not earlier: the frame rate's number is borrowed from the list.
    CFRelease(list);
    // The input record, little-endian at the offsets before 680: the display size of the source.
    const Bytes input = TopLevelAtom(image, FourCC("D64I"));
    ASSERT_EQ(input.size(), 84u);
    // 0x0780 is 1920 and 0x0438 is 1080: this record keeps the source's size, not the 1280 by 720
    // of the XML.
    EXPECT_EQ(Bytes(input.begin() + 8, input.begin() + 16), (Bytes{0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0}));
    // Likewise the source's 6 channels, not the 2 of the XML, followed by 0xAC44, which is 44100.
    EXPECT_EQ(Bytes(input.begin() + 48, input.begin() + 56), (Bytes{6, 0, 0, 0, 0x44, 0xAC, 0, 0}));
    EXPECT_EQ(input[0], 0xCC);

    // The accessors over the link.
    float rate = 0;
    int w = 0, h = 0;
    // Starts as the opposite of the expected answer, so a call that left it untouched would fail
    // the check.
    bool multi = true;
    EXPECT_EQ(DivX().GetVideoFrameRate(settings, rate), 0);
    EXPECT_EQ(rate, 29.97003f);
    EXPECT_EQ(DivX().GetVideoDimensions(settings, w, h), 0);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(DivX().GetMultiPassMode(settings, multi), 0);
    EXPECT_FALSE(multi);
    EXPECT_EQ(DivX().SetMultiPassMode(settings, true), 0);
    EXPECT_EQ(DivX().GetMultiPassMode(settings, multi), 0);
    EXPECT_TRUE(multi);
    // The result is 29.97f, a different float from the 29.97003f that ConfigureSettings stored for
    // the same source rate. The two comparisons are exact and not interchangeable.
    EXPECT_EQ(DivX().SetBestVideoFrameRate(settings, 59.94f), 0);
    EXPECT_EQ(DivX().GetVideoFrameRate(settings, rate), 0);
    EXPECT_EQ(rate, 29.97f);

    // The XML read through the pointer into Kinoport's container.
    MxAtom pointer;
    int length = -1;
    EXPECT_EQ(DivX().GetOutputSettingsXmlAtomPtr(settings, pointer, length), 0);
    // Fetched anew, since the pass mode and frame rate were changed after the first image. No call
    // from here to the comparison changes the container, so the pointer still leads to the same
    // bytes.
    const Bytes now = TopLevelAtom(Image(settings), FourCC("D64O"));
    // Fatal on a mismatch, because length decides how many bytes are read through the pointer
    // below.
    ASSERT_EQ(length, int(now.size()));
    const auto* there = static_cast<const uint8_t*>(UnmarshalRawPointer(pointer.Bytes()));
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(Bytes(there, there + length), now);

    // Video and sound settings come back as new containers of the client's.
    const uint64_t video = DivX().GetVideoSettings(settings);
    ASSERT_NE(video, 0u);
    const Bytes vide = Image(video);
    // Byte 36 is the type field of the first child: 12 bytes before the root, 20 of its header,
    // then the 4 of the child's size.
    EXPECT_EQ(BE32(vide, 12 + 20 + 4), FourCC("vide"));
    EXPECT_EQ(Raw().QTDisposeAtomContainer(video), 0);
    const uint64_t sound = DivX().GetAudioSettings(settings);
    ASSERT_NE(sound, 0u);
    EXPECT_EQ(BE32(Image(sound), 12 + 20 + 4), FourCC("soun"));
    EXPECT_EQ(Raw().QTDisposeAtomContainer(sound), 0);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(settings), 0);
}

TEST_F(DivXUtils64EndToEndTest, MalformedRecordsAreRefusedAndChangeNothing)
{
    const uint64_t settings = NewSettings({{FourCC("D64I"), Bytes(84, 0xCC)}, {FourCC("D64O"), kXML660}});
    // Compared with the container after all the refusals: a call that wrote part of its change
    // before refusing would show up as a difference.
    const Bytes before = Image(settings);
    const uint8_t short128[128] = {};
    EXPECT_EQ(Outcome([&] {
                  Raw().Raw(kKeys[15], {Ref(settings), MxElement(FourCC("qAsi"), 128, short128)});
              }),
              kRefused);
    const uint8_t wrongTag[136] = {};
    EXPECT_EQ(Outcome([&] {
                  Raw().Raw(kKeys[15], {Ref(settings), MxElement(FourCC("qAsj"), 136, wrongTag)});
              }),
              kRefused);
    EXPECT_EQ(Outcome([&] { Raw().Raw(kKeys[15], {Ref(settings)}); }), kRefused);
    // One byte short of the 32 that a profile takes.
    EXPECT_EQ(Outcome([&] { Raw().Raw(kKeys[16], {Int(5), MxElement(FourCC("qDP6"), 31, short128)}); }), kRefused);
    EXPECT_EQ(Outcome([&] { Raw().Raw(kKeys[13], {Ref(settings), Int(25)}); }), kRefused);   // not a float
    EXPECT_EQ(Image(settings), before);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(settings), 0);
}

TEST_F(DivXUtils64EndToEndTest, ProfilesAndWhatThisSystemAnswers)
{
    CHostDivXProfile p;
    // A value no profile has, to show that the reply is copied back over the caller's record.
    p.width = -7;
    DivX().GetProfileForIndex(5, p);
    EXPECT_EQ(p.width, 720);
    EXPECT_EQ(p.height, 576);
    EXPECT_EQ(p.limit1, 40500);
    EXPECT_EQ(p.limit4, 3145728);
    DivX().GetProfileForIndex(4, p);
    EXPECT_EQ(p.width, 1920);
    int first = 0, second = 0, third = 0;
    DivX().GetBitrateSettingsForProfile(2, first, second, third);
    EXPECT_EQ(first, 4000000);
    EXPECT_EQ(second, 1300000);
    EXPECT_EQ(third, 6951200);

    // No DivX codec or exporter is installed in Kinoport.
    EXPECT_EQ(DivX().GetDivXCodec(), 0u);
    EXPECT_EQ(DivX().GetCodecVersion(), 0);
    bool hasSettings = true;
    EXPECT_EQ(DivX().GetExporterVersion(hasSettings), 0);
    EXPECT_FALSE(hasSettings);
    EXPECT_EQ(Utf8(DivX().GetCodecName()), "DivX Video");
    // The last two digits are the minor parts and a final zero is dropped: 521 gives 5.2.1, while
    // 1000 gives 10.0 and not 10.0.0.
    EXPECT_EQ(Utf8(DivX().GetVersionString(521)), "5.2.1");
    EXPECT_EQ(Utf8(DivX().GetVersionString(1000)), "10.0");
    EXPECT_TRUE(DivX().IsDivXCodecType(FourCC("div6")));
    EXPECT_FALSE(DivX().IsDivXCodecType(FourCC("DivX")));
    EXPECT_EQ(DivX().SetComponentMultiPassMode(0, true), -50);

    // A container without DivX settings.
    const uint64_t none = NewSettings({{FourCC("abcd"), Bytes{1, 2, 3}}});
    // Non-zero at first, because the failed call must still set both to 0.
    int w = 7, h = 7;
    EXPECT_EQ(DivX().GetVideoDimensions(none, w, h), -50);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(DivX().GetSettingsVersion(none), 0);
    // Missing settings give an empty container rather than 0: 12 bytes and a bare root of 20,
    // together 32. It still has to be disposed of.
    const uint64_t empty = DivX().GetVideoSettings(none);
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(Image(empty).size(), 32u);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(empty), 0);
    // Non-XML 'D64O': -50, and the pointer still names the bytes.
    const Bytes junk(200, 'x');
    const uint64_t notXML = NewSettings({{FourCC("D64O"), junk}});
    MxAtom pointer;
    int length = 0;
    EXPECT_EQ(DivX().GetOutputSettingsXmlAtomPtr(notXML, pointer, length), -50);
    EXPECT_EQ(length, 200);
    const auto* there = static_cast<const uint8_t*>(UnmarshalRawPointer(pointer.Bytes()));
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(Bytes(there, there + 200), junk);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(notXML), 0);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(none), 0);
}

TEST_F(DivXUtils64EndToEndTest, AStaleContainerIsTheMemoryManagersError)
{
    // The conversions lock the container first; a disposed one is answered with the Memory Manager's error
    // as an exception reply, the others with a status.
    const uint64_t stale = NewSettings({{FourCC("D64I"), Bytes(84, 0)}, {FourCC("D64O"), kXML660}});
    EXPECT_EQ(Raw().QTDisposeAtomContainer(stale), 0);
    // The comparison takes in the space after the code, so a longer code with the same digits
    // would not match; the text that follows is left open.
    EXPECT_EQ(Outcome([&] { DivX().GetVideoSettings(stale); }).substr(0, 5), "-109 ");
    EXPECT_EQ(Outcome([&] { DivX().GetAudioSettings(stale); }).substr(0, 5), "-109 ");
    // The same answers as for a live container without DivX settings: version 0, and -50 with the
    // dimensions cleared.
    EXPECT_EQ(DivX().GetSettingsVersion(stale), 0);
    int w = 1, h = 1;
    EXPECT_EQ(DivX().GetVideoDimensions(stale, w, h), -50);
    EXPECT_EQ(w, 0);
    // The link still serves.
    EXPECT_EQ(DivX().GetCodecVersion(), 0);
}

}   // namespace
