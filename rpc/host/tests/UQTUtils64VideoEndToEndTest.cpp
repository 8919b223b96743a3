// The video-format methods of the utility interface called by the test parent in the real Kinoport: image
// descriptions built there and read back as handles, descriptions placed in a chunk the parent shares
// (built here and lifted from ffmpeg files) read by the extension readers and the configuration methods,
// the atom buffers' capacity rule, the records' tags and sizes, and codec names.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostUQTUtils64.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils/support/UQTUtilsVideoConfiguration.h"
#include "qtutils/video/UQTUtilsImageDescription.h"
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include "sharedpool/CSharedRawPointer.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// The bounds tests compare Outcome's whole text with this, so a call that fails with another code
// does not pass as a refusal.
const std::string kRefused = "-10101002 MxError";

// A failed conversion is recorded as a test failure, yet whatever text there is still comes back,
// so the caller's comparison runs too.
std::string Text(const TCFString& s)
{
    std::string out;
    EXPECT_TRUE(CFStringToStdString(s, out, kCFStringEncodingUTF8));
    return out;
}

// The 8 is the type number on the wire, not a width: the value is a 32-bit integer.
MxElement Int8(int32_t value) { return MxMakeTyped(8, value); }
MxElement Bool2(bool value) { return MxMakeTyped(2, uint8_t(value ? 1 : 0)); }

// T must have the size of the type's value, because sizeof value is the room the reader is given:
// int32_t for type 8, uint8_t for type 2.
template <class T> T TypedValue(const MxElement& e, uint32_t type)
{
    T value{};
    MxReadTypedValue(e.Bytes(), type, &value, sizeof value);
    return value;
}

// An 86-byte head in host order (size, type, clutID -1) followed by the extensions.
Bytes Description(OSType type, const Bytes& extensions, int width = 64, int height = 48)
{
    Bytes d(86, 0);
    // The declared size counts the head and the extensions: one 'rowb' extension of 12 bytes gives
    // 86 + 12 = 98. The bounds test overwrites this field to claim one byte more.
    const uint32_t size = uint32_t(86 + extensions.size());
    std::memcpy(&d[0], &size, 4);
    std::memcpy(&d[4], &type, 4);
    // A clutID of -1 says that no colour table follows the head, so the extensions begin right at
    // byte 86.
    const int16_t w = int16_t(width), h = int16_t(height), clut = -1;
    std::memcpy(&d[32], &w, 2);
    std::memcpy(&d[34], &h, 2);
    std::memcpy(&d[84], &clut, 2);
    d.insert(d.end(), extensions.begin(), extensions.end());
    return d;
}

// The length counts its own eight bytes of size and type, so a 4-byte payload gives 12. Both
// numbers are big-endian whatever the order of the head, which is why BigEndian leaves the
// extensions alone.
Bytes Extension(OSType type, const Bytes& payload)
{
    Bytes e;
    AppendBE32(e, uint32_t(8 + payload.size()));
    AppendBE32(e, type);
    e.insert(e.end(), payload.begin(), payload.end());
    return e;
}

// The same description wholly big-endian: the head's 32- and 16-bit fields swapped, the name and the
// extensions as they are.
Bytes BigEndian(const Bytes& host)
{
    // The input must hold the full 86-byte head, since the last swap touches bytes 84 and 85. A
    // size of 98, stored 62 00 00 00 in host order, becomes 00 00 00 62.
    Bytes d = host;
    for (size_t at : {0, 4, 8, 20, 24, 28, 36, 40, 44})
        std::reverse(d.begin() + long(at), d.begin() + long(at + 4));
    // Bytes 50 to 81 are missing from both lists because they hold the name, which is text and has
    // no byte order.
    for (size_t at : {12, 14, 16, 18, 32, 34, 48, 82, 84})
        std::reverse(d.begin() + long(at), d.begin() + long(at + 2));
    return d;
}

// The video description of an ffmpeg-made file as the file stores it.
Bytes FileVideoDescription(const std::string& path)
{
    // The first video track wins. A file without one gives an empty vector, which the caller has
    // to check for if it matters.
    for (const TFileSampleDescription& d : FileSampleDescriptions(path))
        if (d.handlerType == FourCC("vide"))
            return d.bytes;
    return {};
}

// The tests of a suite share one child and one chunk, and Place writes to the same offset unless
// told otherwise. An element from an earlier Place therefore names whatever was put there last,
// not the bytes it was made for.
class UQTUtils64VideoEndToEndTest : public TSharedChildTest<UQTUtils64VideoEndToEndTest, CQTAndUtilsChild> {
protected:
    static void SetUpTestSuite()
    {
        sChild = new CQTAndUtilsChild(KINOPORT_PROGRAM);
        // 65536 bytes; the bounds test repeats this number as its own constant, so the two must
        // change together.
        sChunk = new CHostSharedChunk(1 << 16);
    }
    static void TearDownTestSuite()
    {
        // This function hides the base's, so it has to call it for the child's own teardown. The
        // file suite below inherits the pair and runs it again, which is why the pointer goes back
        // to null here.
        delete sChunk;
        sChunk = nullptr;
        TSharedChildTest::TearDownTestSuite();
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use the
        // child and the chunk without checking them.
        ASSERT_TRUE(sChild->qt) << "Kinoport did not link";
        ASSERT_TRUE(sChunk->IsMapped());
    }
    CHostQT64& Raw() { return *sChild->qt; }
    CHostUQTUtils64& Utils() { return *sChild->client; }
    // Copies the bytes into the chunk at the offset; the raw-pointer element naming them.
    MxElement Place(const Bytes& bytes, uint64_t offset = 1024)
    {
        // Nothing here checks the range: the caller keeps offset plus size within the chunk's
        // 65536 bytes. Empty input copies nothing and leaves the chunk's earlier contents in
        // place.
        std::memcpy(sChunk->Bytes() + offset, bytes.data(), bytes.size());
        return MarshalRawPointer(sChunk->Bytes() + offset);
    }
    // A view into the vector, not a copy: it is good for as long as the vector lives and is not
    // resized.
    static const ImageDescription* Local(const Bytes& b) { return reinterpret_cast<const ImageDescription*>(b.data()); }

    static CHostSharedChunk* sChunk;
};
CHostSharedChunk* UQTUtils64VideoEndToEndTest::sChunk = nullptr;

// Tests below pick keys by position (2 colour, 3 field, 7 AVC, 9 bitmap header, 11 WMV, 12 codec
// name), so a new key belongs at the end. Where no comma follows a literal, the next line
// continues the same key.
const char* const kKeys[] = {
    "UQTUtils64::CreateImageDescription$st/QT64ImageDescriptionHandle/QT64OSType/int/int/int/double/unsigned "
    "char/unsigned char",
    "UQTUtils64::GetPixelAspectRatioFromImageDescriptionExtension$st/double/const QT64ImageDescription *",
    "UQTUtils64::GetNativeColorInfoFromImageDescriptionExtension$st/bool/const QT64ImageDescription "
    "*/QT64NCLCColorInfoImageDescriptionExtension &",
    "UQTUtils64::GetFieldInfoFromImageDescriptionExtension$st/bool/const QT64ImageDescription "
    "*/QT64FieldInfoImageDescriptionExtension2 &",
    "UQTUtils64::GetRowBytesFromImageDescriptionExtension$st/int/const QT64ImageDescription *",
    "UQTUtils64::RGBToYUV422$st/unsigned/unsigned",
    "UQTUtils64::YUV422ToRGB$st/unsigned/unsigned",
    "UQTUtils64::GetAVCVideoConfiguration$st/int/const QT64ImageDescription */MxAtom &/int/bool/int &",
    "UQTUtils64::GetMPEG4VideoConfiguration$st/int/const QT64ImageDescription */MxAtom &/int",
    "UQTUtils64::GetMPEG4VideoConfigurationFromBitMapInfo$st/int/const QT64BitMapInfoHeader &/int/MxAtom &/int",
    "UQTUtils64::GetMPEG4VideoObjectType$st/int/const QT64ImageDescription *",
    "UQTUtils64::GetWMVVideoConfiguration$st/int/const QT64ImageDescription */MxAtom &/int/bool/ASFStreamMuxInfo &",
    "UQTUtils64::GetCodecName$st/TCFString/QT64OSType/QT64OSType/QT64OSType",
    "UQTUtils64::GetVideoCodecName$st/TCFString/QT64OSType",
};

TEST_F(UQTUtils64VideoEndToEndTest, KinoportServesEveryKey) { ExpectServed(Raw(), kKeys); }

// The child's handle holds what the library builds in this process, byte for byte.
TEST_F(UQTUtils64VideoEndToEndTest, CreateImageDescriptionGivesTheClientTheHandle)
{
    // The 'v210' row passes zero for row bytes, aspect, fields and ordering, so the library's
    // treatment of zero arguments is compared as well.
    const struct {
        OSType type;
        int width, height, rowBytes;
        double aspect;
        uint8_t fields, ordering;
    } kCases[] = {
        {FourCC("raw "), 64, 48, 256, 0.9, 2, 1},
        {FourCC("2vuy"), 64, 48, 128, 1.1, 2, 6},
        {FourCC("v210"), 1920, 1080, 0, 0, 0, 0},
        {FourCC("yuv2"), 720, 576, 1440, 16.0 / 15, 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.width);
        Handle local = reinterpret_cast<Handle>(
            UQTUtils::CreateImageDescription(c.type, c.width, c.height, c.rowBytes, c.aspect, c.fields, c.ordering));
        // The bytes are copied out before DisposeHandle, which frees the memory they are read
        // from.
        const Bytes expected(reinterpret_cast<uint8_t*>(*local),
                             reinterpret_cast<uint8_t*>(*local) + GetHandleSize(local));
        DisposeHandle(local);
        const uint64_t h =
            Utils().CreateImageDescription(c.type, c.width, c.height, c.rowBytes, c.aspect, c.fields, c.ordering);
        ASSERT_NE(h, 0u);
        // The child's handle travels in 64 bits but must fit in the lower 32.
        EXPECT_EQ(h >> 32, 0u);
        const MxElement data = Raw().GetHandleData(h);
        EXPECT_EQ(Bytes(data.Payload(), data.Payload() + data.Length()), expected);
        EXPECT_EQ(Raw().GetHandleSize(h), int(expected.size()));
        // The handle lives in the child and belongs to the caller, so it has to be released
        // through the child's DisposeHandle, not the local one.
        Raw().DisposeHandle(h);
    }
}

// Built descriptions in both byte orders, read in the child from the parent's chunk.
TEST_F(UQTUtils64VideoEndToEndTest, ExtensionReadersReadTheChunk)
{
    // The three 16-bit codes are 6, 7 and 8, all different, so a reader that mixed up their order
    // would be caught.
    Bytes colr = {'n', 'c', 'l', 'c', 0, 6, 0, 7, 0, 8};
    const Bytes host = Description(FourCC("2vuy"), [&] {
        // The row bytes are 0x05A0, which is 5 * 256 + 160 = 1440. The spacings 10 and 11 must
        // read as 11 / 10 = 1.1, the second over the first.
        Bytes e = Extension(FourCC("rowb"), {0, 0, 0x05, 0xA0});
        const Bytes pasp = Extension(FourCC("pasp"), {0, 0, 0, 10, 0, 0, 0, 11});
        const Bytes c = Extension(FourCC("colr"), colr);
        const Bytes fiel = Extension(FourCC("fiel"), {2, 9});
        e.insert(e.end(), pasp.begin(), pasp.end());
        e.insert(e.end(), c.begin(), c.end());
        e.insert(e.end(), fiel.begin(), fiel.end());
        return e;
    }());
    for (const Bytes& d : {host, BigEndian(host)}) {
        // The declared size is 86 + 12 + 16 + 18 + 10 = 142, or 0x8E, so the first byte is 0x8E in
        // host order and 0 in big-endian order.
        SCOPED_TRACE(d[0] == 0 ? "big-endian" : "host order");
        const MxElement at = Place(d);
        EXPECT_EQ(Utils().GetRowBytesFromImageDescriptionExtension(at), 1440);
        EXPECT_DOUBLE_EQ(Utils().GetPixelAspectRatioFromImageDescriptionExtension(at), 1.1);
        CHostUQTUtils64::ColourInfoBytes colour;
        // The filler makes any byte that the reply fails to overwrite show up in the comparison.
        std::memset(colour.bytes, 0xEE, sizeof colour.bytes);
        EXPECT_TRUE(Utils().GetNativeColorInfoFromImageDescriptionExtension(at, colour));
        // The record comes back in host order for both inputs: 'nclc' as a 32-bit value lies in
        // memory as c, l, c, n, and the code 6 as 06 00.
        const uint8_t expectedColour[10] = {'c', 'l', 'c', 'n', 6, 0, 7, 0, 8, 0};
        EXPECT_EQ(std::memcmp(colour.bytes, expectedColour, 10), 0);
        CHostUQTUtils64::FieldInfoBytes field;
        EXPECT_TRUE(Utils().GetFieldInfoFromImageDescriptionExtension(at, field));
        EXPECT_EQ(field.bytes[0], 2);
        EXPECT_EQ(field.bytes[1], 9);
    }

    // Without the extensions: 'fiel' answers false and {1, 0} whatever the request carried, 'colr' a
    // zeroed record.
    const MxElement bare = Place(Description(FourCC("raw "), {}));
    CHostUQTUtils64::FieldInfoBytes field;
    // Values the answer never has, so the {1, 0} checked below must have come from the reply.
    field.bytes[0] = 7, field.bytes[1] = 7;
    EXPECT_FALSE(Utils().GetFieldInfoFromImageDescriptionExtension(bare, field));
    EXPECT_EQ(field.bytes[0], 1);
    EXPECT_EQ(field.bytes[1], 0);
    // The raw call shows what the stub hides: the request carries {9, 9}, and the reply holds the
    // result first and then the record under the same tag.
    const std::vector<MxElement> reply = Raw().Raw(kKeys[3], {bare, MxElement(FourCC("qFDe"), 2, "\x09\x09")});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(2));
    EXPECT_EQ(TypedValue<uint8_t>(reply[0], 2), 0);
    EXPECT_EQ(reply[1].Tag(), FourCC("qFDe"));
    ASSERT_EQ(reply[1].Length(), 2u);
    EXPECT_EQ(reply[1].Payload()[0], 1);
    EXPECT_EQ(reply[1].Payload()[1], 0);
    CHostUQTUtils64::ColourInfoBytes colour;
    std::memset(colour.bytes, 0xEE, sizeof colour.bytes);
    EXPECT_FALSE(Utils().GetNativeColorInfoFromImageDescriptionExtension(bare, colour));
    EXPECT_EQ(colour, CHostUQTUtils64::ColourInfoBytes{});
    EXPECT_EQ(Utils().GetRowBytesFromImageDescriptionExtension(bare), 0);
    EXPECT_EQ(Utils().GetPixelAspectRatioFromImageDescriptionExtension(bare), 0);

    // No description at all: the library's answers for none.
    const MxElement none = MarshalRawPointer(nullptr);
    EXPECT_EQ(Utils().GetRowBytesFromImageDescriptionExtension(none), 0);
    // The object type answers -1 for no description, where the row bytes answer 0.
    EXPECT_EQ(Utils().GetMPEG4VideoObjectType(none), -1);
    EXPECT_FALSE(Utils().GetFieldInfoFromImageDescriptionExtension(none, field));
}

// A description that does not lie inside the chunk, by its head or by its declared size, is refused
// before the library reads it; so is a record of the wrong size.
TEST_F(UQTUtils64VideoEndToEndTest, DescriptionsAndRecordsOutsideTheirBoundsAreRefused)
{
    const uint64_t size = 1 << 16;
    const Bytes fits = Description(FourCC("raw "), Extension(FourCC("rowb"), {0, 0, 1, 0}));
    // The 98 bytes start at 65536 - 98 = 65438 and end exactly with the chunk, the last position
    // that must still be accepted. The payload 00 00 01 00 reads as 256.
    EXPECT_EQ(Utils().GetRowBytesFromImageDescriptionExtension(Place(fits, size - fits.size())), 256);
    // From 65456 only 80 bytes remain, six short of the 86-byte head, so the size field must not
    // even be relied on.
    EXPECT_EQ(Outcome([&] { Utils().GetRowBytesFromImageDescriptionExtension(Place(Bytes(80, 0), size - 80)); }),
              kRefused);
    Bytes tooLong = fits;
    // The size claims 99 bytes where 98 are left, so the head lies inside the chunk and the
    // declared end is one byte past it.
    const uint32_t declared = uint32_t(fits.size() + 1);
    std::memcpy(&tooLong[0], &declared, 4);
    EXPECT_EQ(Outcome([&] { Utils().GetRowBytesFromImageDescriptionExtension(Place(tooLong, size - fits.size())); }),
              kRefused);
    EXPECT_EQ(Outcome([&] {
                  // In big-endian order the 99 is stored 00 00 00 63, and the bounds check has to
                  // refuse this form too.
                  Utils().GetRowBytesFromImageDescriptionExtension(Place(BigEndian(tooLong), size - fits.size()));
              }),
              kRefused);
    MxAtom atom;
    int nal = 0;
    // The configuration methods take their description through the same kind of check as the
    // extension readers.
    EXPECT_EQ(
        Outcome([&] { Utils().GetAVCVideoConfiguration(Place(tooLong, size - fits.size()), atom, 64, false, nal); }),
        kRefused);

    // Records one byte off their size.
    const MxElement at = Place(fits);
    // The colour record is 10 bytes and the field record 2. The length 20 shows that a whole
    // multiple of the size is refused like any other wrong length.
    for (const auto& [key, tag, length] :
         {std::tuple{kKeys[2], FourCC("qCDe"), 9u}, std::tuple{kKeys[2], FourCC("qCDe"), 11u},
          std::tuple{kKeys[2], FourCC("qCDe"), 20u}, std::tuple{kKeys[3], FourCC("qFDe"), 3u},
          std::tuple{kKeys[3], FourCC("qFDe"), 1u}}) {
        SCOPED_TRACE(length);
        const Bytes payload(length, 0);
        EXPECT_EQ(Outcome([&] { Raw().Raw(key, {at, MxElement(tag, length, payload.data())}); }), kRefused);
    }
    // The stream record is 8 bytes and the bitmap header 40; each is sent one byte short, with the
    // other arguments well formed.
    const Bytes seven(7, 0);
    EXPECT_EQ(Outcome([&] {
                  Raw().Raw(kKeys[11], {at, MxElement(FourCC("qRwd"), 0), Int8(16), Bool2(false),
                                        MxElement(FourCC("qAMI"), 7, seven.data())});
              }),
              kRefused);
    EXPECT_EQ(Outcome([&] {
                  Raw().Raw(kKeys[9], {MxElement(FourCC("qBIH"), 39, Bytes(39, 0).data()), Int8(40),
                                       MxElement(FourCC("qRwd"), 0), Int8(16)});
              }),
              kRefused);
}

TEST_F(UQTUtils64VideoEndToEndTest, ColourConversionsMatchTheLibrary)
{
    // One fixed answer, since the loop below compares two results and would not notice both being
    // wrong in the same way.
    EXPECT_EQ(Utils().RGBToYUV422(0x0000C0), 0xD4227222u);
    // The step gives 17 colours from 0 up to 0xF1F370, spread over the 24-bit range.
    for (unsigned v = 0; v < 0x1000000; v += 0x0F1F37) {
        SCOPED_TRACE(v);
        EXPECT_EQ(Utils().RGBToYUV422(v), UQTUtils::RGBToYUV422(v));
        // The unsigned product wraps modulo 2^32 and so spreads the samples over all four bytes of
        // the packed value.
        const unsigned yuv = v * 0x9E3779B1u;
        EXPECT_EQ(Utils().YUV422ToRGB(yuv), UQTUtils::YUV422ToRGB(yuv));
    }
}

TEST_F(UQTUtils64VideoEndToEndTest, AVCConfigurationIntoTheGrownAtom)
{
    // A 40-byte record: one 24-byte SPS and one 5-byte PPS, NAL lengths of 2 bytes.
    Bytes avcC = {1, 0x64, 0, 0x1F, 0xFD, 0xE1, 0, 24, 0x67, 0x64, 0, 0x1F};
    // Four SPS bytes stand above, and these 20 complete the 24. The fifth byte of the record,
    // 0xFD, ends in the bits 01, which means NAL lengths of 1 + 1 = 2 bytes.
    for (int i = 0; i < 20; ++i)
        avcC.push_back(uint8_t(0x11 * i + 3));
    // One PPS, its 16-bit length 5, and its five bytes: 8 + 24 + 8 = 40 in total.
    avcC.insert(avcC.end(), {1, 0, 5, 0x68, 0xEB, 0xE3, 0xCB, 0x22});
    ASSERT_EQ(avcC.size(), 40u);
    const Bytes d = Description(FourCC("avc1"), Extension(FourCC("avcC"), avcC));
    Bytes expected(128, 0);
    int expectedNal = 0;
    const int length = UQTUtils::GetAVCVideoConfiguration(Local(d), expected.data(), 128, false, expectedNal);
    ASSERT_EQ(length, int(avcC.size()));
    ASSERT_EQ(expectedNal, 2);

    const MxElement at = Place(d);
    MxAtom atom;
    // A value the call does not give, so the 2 must come from the reply.
    int nal = -9;
    EXPECT_EQ(Utils().GetAVCVideoConfiguration(at, atom, 128, false, nal), length);
    EXPECT_EQ(nal, 2);
    ASSERT_EQ(atom.Length(), 128u);
    EXPECT_EQ(Bytes(atom.Payload(), atom.Payload() + 128), expected);
    // Bytes 40 to 127 are 0xFF in the atom, and so in expected as well, although that buffer began
    // as zeros: the library fills the room behind the record up to the capacity.
    for (size_t i = size_t(length); i < 128; ++i)
        ASSERT_EQ(atom.Payload()[i], 0xFF) << i;

    // The reply: result, atom, then the NAL length size as type 8.
    const std::vector<MxElement> reply =
        Raw().Raw(kKeys[7], {at, MxElement(FourCC("zAtm"), 0), Int8(128), Bool2(true), Int8(77)});
    ASSERT_EQ(reply.size(), 3u);
    Bytes annexB(128, 0);
    int unused = 0;
    EXPECT_EQ(TypedValue<int32_t>(reply[0], 8),
              UQTUtils::GetAVCVideoConfiguration(Local(d), annexB.data(), 128, true, unused));
    EXPECT_EQ(reply[1].Tag(), FourCC("zAtm"));
    ASSERT_EQ(reply[1].Length(), 128u);
    EXPECT_EQ(Bytes(reply[1].Payload(), reply[1].Payload() + 128), annexB);
    // The request carried 77; the reply replaces it with the record's own length size, in this
    // mode too.
    EXPECT_EQ(TypedValue<int32_t>(reply[2], 8), 2);

    // No configuration: 0, the atom grown with zeros, the NAL length size 4.
    MxAtom empty;
    nal = -9;
    EXPECT_EQ(Utils().GetAVCVideoConfiguration(Place(Description(FourCC("avc1"), {})), empty, 128, false, nal), 0);
    EXPECT_EQ(nal, 4);
    ASSERT_EQ(empty.Length(), 128u);
    EXPECT_EQ(Bytes(empty.Payload(), empty.Payload() + 128), Bytes(128, 0));

    // A longer atom keeps its length and the bytes past the capacity; a negative capacity is refused.
    const Bytes many(300, 0x22);
    // The atom is longer than the capacity of 100, and its 0x22 bytes differ from both the record
    // and the 0xFF filler, so a write past byte 100 would show.
    MxAtom longer(MxElement(FourCC("zAtm"), 300, many.data()));
    EXPECT_EQ(Utils().GetAVCVideoConfiguration(Place(d), longer, 100, false, nal), length);
    ASSERT_EQ(longer.Length(), 300u);
    // The bytes made for a capacity of 128 serve here as well, since the 40-byte record and the
    // filler behind it agree up to byte 100.
    EXPECT_EQ(Bytes(longer.Payload(), longer.Payload() + 100), Bytes(expected.begin(), expected.begin() + 100));
    EXPECT_EQ(Bytes(longer.Payload() + 100, longer.Payload() + 300), Bytes(200, 0x22));
    // The element made earlier names the same offset, where the full description was placed again
    // above, so the capacity of -1 is what gets refused.
    EXPECT_EQ(Outcome([&] { Utils().GetAVCVideoConfiguration(at, empty, -1, false, nal); }), kRefused);
}

TEST_F(UQTUtils64VideoEndToEndTest, MPEG4ConfigurationFromBitMapInfoIsAlwaysZero)
{
    CHostUQTUtils64::BitMapInfoBytes header;
    // Little-endian fields: header size 40, width 64, height 48, one plane, 24 bits, 'XVID'; the
    // rest are zeros.
    const uint8_t bih[40] = {40, 0, 0, 0, 64, 0, 0, 0, 48, 0, 0, 0, 1, 0, 24, 0, 'X', 'V', 'I', 'D'};
    std::memcpy(header.bytes, bih, 40);
    // The length is a plain number sent beside a fixed 40-byte header, so values that do not match
    // it, even negative or huge ones, must give the same answer: 0, with the atom still grown to
    // 64 zeros.
    for (int length : {-1, 0, 40, 56, 100, 1 << 20}) {
        SCOPED_TRACE(length);
        MxAtom atom;
        EXPECT_EQ(Utils().GetMPEG4VideoConfigurationFromBitMapInfo(header, length, atom, 64), 0);
        ASSERT_EQ(atom.Length(), 64u);
        EXPECT_EQ(Bytes(atom.Payload(), atom.Payload() + 64), Bytes(64, 0));
    }
}

// 'strf' with private data behind its 40-byte header and an 'ASF ' record: result, atom and "qAMI".
TEST_F(UQTUtils64VideoEndToEndTest, WMVConfigurationRepliesWithTheStreamRecord)
{
    // The 40-byte header is left as zeros; the four bytes behind it are what the configuration
    // returns.
    Bytes strf(40, 0);
    const Bytes codecPrivate = {0x4F, 0xD1, 0x1A, 0x01};
    strf.insert(strf.end(), codecPrivate.begin(), codecPrivate.end());
    Bytes extensions = Extension(FourCC("strf"), strf);
    const Bytes asf = Extension(FourCC("ASF "), {1, 2, 3, 4, 5, 6, 7, 8});
    extensions.insert(extensions.end(), asf.begin(), asf.end());
    const Bytes d = Description(FourCC("WMV3"), extensions, 320, 240);
    for (const bool header : {false, true}) {
        SCOPED_TRACE(header);
        Bytes expected(32, 0);
        ASFStreamMuxInfo mux{};
        const int length = UQTUtils::GetWMVVideoConfiguration(Local(d), expected.data(), 32, header, mux);
        // Without the header the result is the 4 private bytes; with it, 8 more bytes come in
        // front, which makes 12.
        ASSERT_EQ(length, header ? 12 : 4);
        // The stream record goes out as eight 0xFF bytes, so the 1 to 8 checked below cannot be an
        // echo of the request.
        const std::vector<MxElement> reply =
            Raw().Raw(kKeys[11], {Place(d), MxElement(FourCC("qRwd"), 0), Int8(32), Bool2(header),
                                  MxElement(FourCC("qAMI"), 8, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF")});
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(TypedValue<int32_t>(reply[0], 8), length);
        ASSERT_EQ(reply[1].Length(), 32u);
        EXPECT_EQ(Bytes(reply[1].Payload(), reply[1].Payload() + 32), expected);
        EXPECT_EQ(reply[2].Tag(), FourCC("qAMI"));
        ASSERT_EQ(reply[2].Length(), 8u);
        EXPECT_EQ(std::memcmp(reply[2].Payload(), &mux, 8), 0);
        EXPECT_EQ(Bytes(reply[2].Payload(), reply[2].Payload() + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
        // The added bytes carry the description's size in big-endian order: 0x0140 is 320 and
        // 0x00F0 is 240. The private bytes follow unchanged.
        if (header) {
            EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 12),
                      Bytes({0, 0, 1, 0x0F, 0x01, 0x40, 0, 0xF0, 0x4F, 0xD1, 0x1A, 0x01}));
        }
    }
    // The stub's record.
    CHostUQTUtils64::MuxInfoBytes mux;
    MxAtom atom;
    EXPECT_EQ(Utils().GetWMVVideoConfiguration(Place(d), atom, 16, false, mux), 4);
    EXPECT_EQ(Bytes(mux.bytes, mux.bytes + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(UQTUtils64VideoEndToEndTest, CodecNames)
{
    EXPECT_EQ(Text(Utils().GetCodecName(FourCC("imdc"), FourCC("avc1"), 0)), "H.264");
    EXPECT_EQ(Text(Utils().GetVideoCodecName(FourCC("dvpp"))), "DVCPRO - PAL");
    EXPECT_EQ(Text(Utils().GetVideoCodecName(FourCC("yuv2"))), "Component Video");
    EXPECT_EQ(Text(Utils().GetVideoCodecName(FourCC("mjpa"))), "Motion JPEG A");
    // A code without a known name comes back as its own characters, in capitals and without the
    // trailing space.
    EXPECT_EQ(Text(Utils().GetVideoCodecName(FourCC("zz9 "))), "ZZ9");
    // No component: an empty string element, not an absent one.
    const std::vector<MxElement> reply =
        Raw().Raw(kKeys[12], {MxMakeTyped(7, FourCC("none")), MxMakeTyped(7, FourCC("none")), MxMakeTyped(7, 0u)});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(48));
    // An empty string still travels as one byte, its terminating zero.
    ASSERT_EQ(reply[0].Length(), 1u);
    EXPECT_EQ(reply[0].Payload()[0], 0);
}

// A fixture of its own, so that a machine without the ffmpeg programs skips these file tests and
// still runs the ones above.
class UQTUtils64VideoFileEndToEndTest : public UQTUtils64VideoEndToEndTest {
protected:
    void SetUp() override
    {
        UQTUtils64VideoEndToEndTest::SetUp();
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
    // The prefix keeps this suite's files apart from others in the same fixture folder.
    static std::string Path(const std::string& name) { return FixtureFolder() + "/uqtutils64video_" + name; }
};

// Descriptions lifted from ffmpeg files, as the files store them, read in the child from the chunk.
TEST_F(UQTUtils64VideoFileEndToEndTest, DescriptionsFromFFmpegFiles)
{
    // The options of each file are appended directly, so the trailing space is needed to separate
    // them.
    const char kSource[] = "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 ";
    const std::string x264 = Path("bt709.mov"), sar = Path("sar.mov"), fields = Path("bb.mov"),
                      mpeg4 = Path("mpeg4.mov");
    ASSERT_TRUE(MakeFixture(x264, std::string(kSource) +
                                      "-c:v libx264 -color_primaries bt709 -color_trc bt709 -colorspace bt709"));
    ASSERT_TRUE(MakeFixture(sar, std::string(kSource) + "-vf setsar=10/11 -c:v rawvideo -pix_fmt uyvy422"));
    ASSERT_TRUE(MakeFixture(fields, std::string(kSource) + "-c:v rawvideo -pix_fmt uyvy422 -field_order bb"));
    ASSERT_TRUE(MakeFixture(mpeg4, std::string(kSource) + "-c:v mpeg4"));

    const Bytes colour = FileVideoDescription(x264);
    // More than the bare head, so there are extensions to read; a file without a video description
    // would stop here as well.
    ASSERT_GT(colour.size(), 86u);
    CHostUQTUtils64::ColourInfoBytes info;
    EXPECT_TRUE(Utils().GetNativeColorInfoFromImageDescriptionExtension(Place(colour), info));
    // The BT.709 primaries, transfer and matrix each have the code 1, stored in host order as 01
    // 00.
    const uint8_t bt709[10] = {'c', 'l', 'c', 'n', 1, 0, 1, 0, 1, 0};
    EXPECT_EQ(std::memcmp(info.bytes, bt709, 10), 0);

    MxAtom atom;
    int nal = 0;
    const int avcLength = Utils().GetAVCVideoConfiguration(Place(colour), atom, 256, false, nal);
    const Bytes extradata = FFprobeExtradata(x264);
    ASSERT_FALSE(extradata.empty());
    // The atom is cut to the returned length before the comparison, because it is as long as the
    // capacity of 256.
    EXPECT_EQ(Bytes(atom.Payload(), atom.Payload() + avcLength), extradata);
    // The low two bits of the record's fifth byte hold the length size less one: 0xFF gives 3 + 1
    // = 4.
    EXPECT_EQ(nal, (extradata[4] & 3) + 1);

    // A sample aspect of 10/11 in the file reads as 11 / 10, the same way round as in the built
    // description.
    EXPECT_DOUBLE_EQ(Utils().GetPixelAspectRatioFromImageDescriptionExtension(Place(FileVideoDescription(sar))), 1.1);
    CHostUQTUtils64::FieldInfoBytes field;
    EXPECT_TRUE(Utils().GetFieldInfoFromImageDescriptionExtension(Place(FileVideoDescription(fields)), field));
    // Two fields per frame, with 6 as the detail that ffmpeg writes for the order bb.
    EXPECT_EQ(field.bytes[0], 2);
    EXPECT_EQ(field.bytes[1], 6);

    const MxElement visual = Place(FileVideoDescription(mpeg4));
    EXPECT_EQ(Utils().GetMPEG4VideoObjectType(visual), 0x20);
    MxAtom config;
    const int mpeg4Length = Utils().GetMPEG4VideoConfiguration(visual, config, 256);
    // The length is used as the end of a range below, so a zero or negative answer must stop the
    // test first.
    ASSERT_GT(mpeg4Length, 0);
    EXPECT_EQ(Bytes(config.Payload(), config.Payload() + mpeg4Length), FFprobeExtradata(mpeg4));
}

}   // namespace
