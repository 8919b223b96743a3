// The utility interface's audio format methods called by the test parent in the production Kinoport over the
// link: formats and layouts, the description builders against the same builders in this process, conversions
// and rewrites on data in shared chunks, and the high-resolution settings of a container built over the link.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostUQTUtils64Audio.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils/support/UQTUtilsAudio.h"
#include "qtutils/support/UQTUtilsSoundDescription.h"

#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPropertyList.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Helpers build big-endian atoms and descriptions, which the tests copy into shared chunks or
// insert into atom containers in the child. The audio calls then run over the link, and results
// are compared with fixed values or with the UQTUtils functions called in this process on the same
// input. Handles and containers made in the child are references that the test has to release
// through Raw(), since one child serves the whole suite. Malformed calls must end in the exception
// text kRefused, while failures of the library come back as a status or a default value.
const std::string kRefused = "-10101002 MxError";

// The buffer holds 511 bytes of UTF-8 and a terminator, ample for the short strings compared here.
std::string Utf8(CFStringRef s)
{
    char buffer[512] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

// Writes the low bytes of the value, highest first: 1024 with width 4 becomes 00 00 04 00. The
// caller must provide room for that many bytes.
void PutBE(uint8_t* b, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        b[i] = uint8_t(value >> (8 * (width - 1 - i)));
}
// The size field counts its own 8 header bytes, so 4 bytes of payload give an atom of size 12. The
// array parameter of 5 admits literals of four characters and their terminator.
Bytes Atom(const char (&type)[5], const Bytes& payload)
{
    Bytes a(8, 0);
    PutBE(a.data(), 8 + payload.size(), 4);
    PutBE(a.data() + 4, FourCC(type), 4);
    a.insert(a.end(), payload.begin(), payload.end());
    return a;
}
// Joins parts in the order given; used to place child atoms one after another inside a parent.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}
// The library writes into a caller's buffer and returns the length used, so 256 bytes are offered
// and then cut. For these parameters 51 remain, header included.
Bytes Esds()
{
    Bytes b(256);
    b.resize(size_t(UQTUtils::MakeM4ADescriptor(b.data(), 44100, kAudioChannelLayoutTag_Stereo, 128000, true, 2)));
    return b;
}
// A big-endian version 1 'mp4a' description with 'wave' > 'frma', 'mp4a', 'esds', terminator.
Bytes Mp4aDescription()
{
    // 36 bytes of sound description and 16 more for version 1 make the fixed part of 52; the
    // 'wave' atom follows it.
    Bytes d(52, 0);
    PutBE(d.data() + 4, FourCC("mp4a"), 4);
    PutBE(d.data() + 14, 1, 2);
    PutBE(d.data() + 16, 1, 2);
    PutBE(d.data() + 24, 2, 2);
    PutBE(d.data() + 26, 16, 2);
    // 0xFFFE is -2 as a signed value, the compression ID that marks variable bit rate data.
    PutBE(d.data() + 28, 0xFFFE, 2);
    // The rate is 16.16 fixed point. The unsigned suffix matters, since 44100 shifted by 16 is
    // above the largest signed 32-bit value.
    PutBE(d.data() + 32, 44100u << 16, 4);
    const Bytes wave =
        Atom("wave", Cat({Atom("frma", {'m', 'p', '4', 'a'}), Atom("mp4a", {0, 0, 0, 0}), Esds(), Bytes(8, 0)}));
    d.insert(d.end(), wave.begin(), wave.end());
    // The total is known after 'wave' has been appended. With a 51-byte 'esds' atom, 'wave' takes
    // 8 + 12 + 12 + 51 + 8 = 91 bytes and the description 143.
    PutBE(d.data(), d.size(), 4);
    return d;
}

// Copies the contents and disposes the handle, so the caller must not use it afterwards. It works
// on handles of this process; the child's references are read with GetHandleData instead.
Bytes HandleBytes(Handle h)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*h);
    Bytes b(p, p + GetHandleSize(h));
    DisposeHandle(h);
    return b;
}

// The production program, linked once for the suite and released at the end with status 0.
using AudioChild = TQTAndClientChild<CHostUQTUtils64Audio>;

class UQTUtils64AudioEndToEndTest : public TSharedChildTest<UQTUtils64AudioEndToEndTest, AudioChild> {
protected:
    static void SetUpTestSuite() { sChild = new AudioChild(KINOPORT_PROGRAM); }
    // A fatal failure here keeps gtest from running the test body, where Audio() would dereference
    // an empty client.
    void SetUp() override { ASSERT_TRUE(sChild->client) << "Kinoport did not link"; }
    CHostUQTUtils64Audio& Audio() { return *sChild->client; }
    CHostQT64& Raw() { return *sChild->qt; }

    // A container holding root > 'soun' > 'audi' > the atoms, built with the movie interface's calls.
    uint64_t NewSettings(const std::vector<std::pair<uint32_t, Bytes>>& atoms)
    {
        // The reference belongs to the child. The caller has to dispose of it with
        // QTDisposeAtomContainer.
        uint64_t c = 0;
        EXPECT_EQ(Raw().QTNewAtomContainer(c), 0);
        int32_t sound = 0, audio = 0, leaf = 0;
        // 'soun' goes under the root, parent 0, and 'audi' under 'soun'. Both have length 0, as
        // parents carry no data of their own.
        EXPECT_EQ(Raw().QTInsertChild(c, 0, int32_t(FourCC("soun")), 1, 0, MxElement(FourCC("qRwd"), 0), sound), 0);
        EXPECT_EQ(Raw().QTInsertChild(c, sound, int32_t(FourCC("audi")), 1, 0, MxElement(FourCC("qRwd"), 0), audio), 0);
        // Each atom gets ID 1, so a type may appear just once in the list.
        for (const auto& [type, bytes] : atoms)
            EXPECT_EQ(Raw().QTInsertChild(c, audio, int32_t(type), 1, 0,
                                          MxElement(FourCC("qRwd"), uint32_t(bytes.size()), bytes.data()), leaf),
                      0);
        return c;
    }
};

// The position matters as well as the text: a later test takes kKeys[21] and kKeys[24] for its raw
// calls, so inserting a key before them shifts those lookups.
const char* const kKeys[] = {
    "UQTUtils64::GetClassicPCMFormat$st/QT64OSType/int/int",
    "UQTUtils64::GetClassicAudioFormat$st/QT64OSType/const QT64AudioStreamBasicDescription &",
    "UQTUtils64::GetAudioChannelBitmap$st/unsigned/const QT64AudioChannelLayout *",
    "UQTUtils64::GetDefaultAudioLayoutTag$st/unsigned/int",
    "UQTUtils64::GetM4AChannelConfiguration$st/unsigned/QT64AudioChannelLayoutTag/bool",
    "UQTUtils64::GetM4ASampleRateIndex$st/unsigned/int/bool",
    "UQTUtils64::AudioChannelLayout_BN$st/void/const QT64AudioChannelLayout */QT64AudioChannelLayout */int",
    "UQTUtils64::ConvertShortSamplesToFloats$st/void/const short */float */int",
    "UQTUtils64::ConvertFloatSamplesToShorts$st/void/const float */short */int",
    "UQTUtils64::CreateAC3SoundDescription$st/QT64SoundDescriptionHandle/const QTAC3Params &",
    "UQTUtils64::CreatePCMSoundDescription$st/QT64SoundDescriptionHandle/int/int/int/int",
    "UQTUtils64::ConvertSoundDescriptionForM4A$st/QT64OSStatus/QT64SoundDescription *",
    "UQTUtils64::MakeM4ADescriptor$st/QT64Handle/int/QT64AudioChannelLayoutTag/int/bool/unsigned char",
    "UQTUtils64::GetMPEG4AudioObjectType$st/int/const QT64SoundDescription *",
    "UQTUtils64::GetMPEG4AudioConfiguration$st/int/const QT64SoundDescription */MxAtom &/int",
    "UQTUtils64::GetHiResAudioAtomPtr$st/QT64OSStatus/QT64AtomContainer/QT64OSType/char * &/int &",
    "UQTUtils64::GetHiResAudioDescription$st/QT64OSStatus/QT64AtomContainer/QT64AudioStreamBasicDescription &",
    "UQTUtils64::GetHiResAudioChannelLayout$st/QT64OSStatus/QT64AtomContainer/QT64AudioChannelLayout *",
    "UQTUtils64::GetHiResAudioSettingsArray$st/TCFType< CFArrayRef>/QT64AtomContainer",
    "UQTUtils64::GetHiResAudioSettingsArrayNative$st/QT64CFArrayRef/QT64AtomContainer",
    "UQTUtils64::GetHiResAudioConverterQuality$st/QT64OSStatus/QT64AtomContainer/unsigned &",
    "UQTUtils64::GetHiResAudioParameter$st/TCFString/const TCFType< CFArrayRef> &/const TCFString &/TCFString &/int &",
    "UQTUtils64::GetHiResAudioDataRateRange$st/void/const TCFString &/int &/int &",
    "UQTUtils64::GetHiResAudioUnit$st/int/const TCFString &",
    "UQTUtils64::GetHiResAudioDataRateFromSettingsArray$st/int/const TCFType< CFArrayRef> &/int",
    "UQTUtils64::GetHiResAudioDataRate$st/int/QT64AtomContainer",
};

TEST_F(UQTUtils64AudioEndToEndTest, ProductionProgramServesEveryAudioKey) { ExpectServed(Raw(), kKeys); }

// Calls that take and return plain numbers, with one value for the usual answer and one for the
// fallback where a method has both.
TEST_F(UQTUtils64AudioEndToEndTest, FormatsAndLayoutsPassThrough)
{
    // Flag 4 is signed integer and flag 2 big-endian, so 4 is little-endian and gives 'sowt',
    // while 6 is big-endian and gives 'in24'.
    EXPECT_EQ(Audio().GetClassicPCMFormat(16, 4), FourCC("sowt"));
    EXPECT_EQ(Audio().GetClassicPCMFormat(24, 6), FourCC("in24"));
    // The client still hears 'NONE' for signed 8-bit samples; only descriptions say 'twos'.
    EXPECT_EQ(Audio().GetClassicPCMFormat(8, 4), FourCC("NONE"));
    // There is no classic code for 20-bit samples, so the general 'lpcm' is returned.
    EXPECT_EQ(Audio().GetClassicPCMFormat(20, 4), FourCC("lpcm"));
    CHostAudioDescription d;
    d.sampleRate = 48000;
    d.formatID = FourCC("lpcm");
    d.formatFlags = 4;
    d.bitsPerChannel = 16;
    EXPECT_EQ(Audio().GetClassicAudioFormat(d), FourCC("sowt"));
    // Flags and depth still describe PCM, but a format that is not PCM is returned as it stands.
    d.formatID = FourCC("aac ");
    EXPECT_EQ(Audio().GetClassicAudioFormat(d), FourCC("aac "));
    // A layout tag keeps the layout's number in the upper 16 bits and the channel count in the
    // lower 16. For 9 channels the answer is the discrete in order layout, 147.
    EXPECT_EQ(Audio().GetDefaultAudioLayoutTag(7), (142u << 16) | 7);
    EXPECT_EQ(Audio().GetDefaultAudioLayoutTag(9), (147u << 16) | 9);
    // The same four-channel layout gives configuration 4 or, with the flag set, 0.
    EXPECT_EQ(Audio().GetM4AChannelConfiguration((108u << 16) | 4, false), 4u);
    EXPECT_EQ(Audio().GetM4AChannelConfiguration((108u << 16) | 4, true), 0u);
    // 50000 is not in the MPEG-4 table of rates. Without the flag the near 48000 is taken, index
    // 3; with it the answer is 15, the index that stands for a rate written out in full.
    EXPECT_EQ(Audio().GetM4ASampleRateIndex(50000, false), 3u);
    EXPECT_EQ(Audio().GetM4ASampleRateIndex(50000, true), 15u);
}

// Builds each description twice, in the child and here, and compares whole contents, so a single
// differing field or length fails.
TEST_F(UQTUtils64AudioEndToEndTest, BuildersAnswerTheSameBytesAsInProcess)
{
    const struct {
        int rate, channels, bits, flags;
    } kPCM[] = {{48000, 2, 16, 4}, {48000, 2, 24, 4}, {96000, 2, 24, 4}, {48000, 6, 16, 4}, {22050, 1, 8, 4}};
    for (const auto& c : kPCM) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + "/" + std::to_string(c.bits));
        const uint64_t h = Audio().CreatePCMSoundDescription(c.rate, c.channels, c.bits, c.flags);
        ASSERT_NE(h, 0u);
        const MxElement there = Raw().GetHandleData(h);
        const Bytes here = HandleBytes(reinterpret_cast<Handle>(
            UQTUtils::CreatePCMSoundDescription(c.rate, c.channels, c.bits, unsigned(c.flags))));
        // Payload() leaves out the element's header, so exactly the bytes of the handle are
        // compared.
        EXPECT_EQ(Bytes(there.Payload(), there.Payload() + there.Length()), here);
        // HandleBytes has disposed the local handle; this one lives in the child and needs its own
        // call.
        Raw().DisposeHandle(h);
    }

    CHostAC3Params p;
    p.sampleRate = 48000;
    p.bsid = 8;
    p.acmod = 7;
    p.lfeon = 1;
    p.bitRateCode = 15;
    const uint64_t ac3 = Audio().CreateAC3SoundDescription(p);
    ASSERT_NE(ac3, 0u);
    const MxElement there = Raw().GetHandleData(ac3);
    QTAC3Params local;
    // The host's record is copied byte for byte into the library's type, which works as long as
    // both have the same layout.
    std::memcpy(&local, &p, sizeof local);
    EXPECT_EQ(Bytes(there.Payload(), there.Payload() + there.Length()),
              HandleBytes(reinterpret_cast<Handle>(UQTUtils::CreateAC3SoundDescription(local))));
    Raw().DisposeHandle(ac3);

    // The record must be exactly 32 bytes under its tag.
    const char* const kAC3 = "UQTUtils64::CreateAC3SoundDescription$st/QT64SoundDescriptionHandle/const QTAC3Params &";
    // As long as the largest size tried below, so no element reads beyond it.
    const Bytes zeros(36, 0);
    // One and four bytes to either side of 32, so neither a minimum nor a maximum check alone
    // would pass.
    for (uint32_t size : {28u, 31u, 33u, 36u})
        EXPECT_EQ(Outcome([&] { Raw().Raw(kAC3, {MxElement(FourCC("qACP"), size, zeros.data())}); }), kRefused) << size;
    // The length is right here and just the tag is wrong.
    EXPECT_EQ(Outcome([&] { Raw().Raw(kAC3, {MxElement(FourCC("qABD"), 32, zeros.data())}); }), kRefused);
    EXPECT_EQ(Outcome([&] { Raw().Raw(kAC3, {}); }), kRefused);
}

// The library fills a caller's buffer, while the child answers with a handle. Its size must be the
// length used, not that of a work buffer.
TEST_F(UQTUtils64AudioEndToEndTest, DescriptorHandleIsCutToItsLength)
{
    const uint64_t h = Audio().MakeM4ADescriptor(44100, kAudioChannelLayoutTag_Stereo, 128000, true, 2);
    ASSERT_NE(h, 0u);
    // 51 is the length of the descriptor for 44100 Hz stereo, the same bytes that Esds() gives.
    EXPECT_EQ(Raw().GetHandleSize(h), 51);
    const MxElement data = Raw().GetHandleData(h);
    EXPECT_EQ(Bytes(data.Payload(), data.Payload() + data.Length()), Esds());
    Raw().DisposeHandle(h);
    // The variant with the flag off has no fixed length here; it is compared with what the library
    // writes in this process.
    const uint64_t bare = Audio().MakeM4ADescriptor(48000, kAudioChannelLayoutTag_Stereo, 64000, false, 5);
    Bytes here(256);
    here.resize(
        size_t(UQTUtils::MakeM4ADescriptor(here.data(), 48000, kAudioChannelLayoutTag_Stereo, 64000, false, 5)));
    const MxElement bareData = Raw().GetHandleData(bare);
    EXPECT_EQ(Bytes(bareData.Payload(), bareData.Payload() + bareData.Length()), here);
    Raw().DisposeHandle(bare);
}

// One description in shared memory is read twice, rewritten in place, and finally placed at the
// chunk's end with a size that does not fit.
TEST_F(UQTUtils64AudioEndToEndTest, ReadersAndRewriteOnAChunk)
{
    constexpr uint64_t kSize = 1 << 12;
    CHostSharedChunk chunk(kSize);
    ASSERT_TRUE(chunk.IsMapped());
    uint8_t* bytes = chunk.Bytes();
    const Bytes description = Mp4aDescription();
    std::memcpy(bytes, description.data(), description.size());
    // Turns an offset in the chunk into the marshalled pointer that the calls take.
    auto at = [&](uint64_t offset) { return MarshalRawPointer(bytes + offset); };

    // 0x40 is the object type that stands for MPEG-4 audio.
    EXPECT_EQ(Audio().GetMPEG4AudioObjectType(at(0)), 0x40);
    MxAtom configuration;
    // The return value 2 is the number of configuration bytes, while the atom is grown to the full
    // capacity of 64. The rest is filled with 0xFF, as the expected bytes below show.
    EXPECT_EQ(Audio().GetMPEG4AudioConfiguration(at(0), configuration, 64), 2);
    ASSERT_EQ(configuration.Length(), 64u);
    Bytes expected(64, 0xFF);
    // The two bytes pack object type 2 in 5 bits, rate index 4 (44100 Hz) in 4 bits and 2 channels
    // in 4 bits: 00010 0100 0010 and three zero bits are 0x12 0x10.
    expected[0] = 0x12;
    expected[1] = 0x10;
    EXPECT_EQ(Bytes(configuration.Payload(), configuration.Payload() + 64), expected);
    // Capacity 15: nothing copied, the grown bytes zero as every adapter's are.
    MxAtom small;
    // The capacity is too small, so the result is 0 rather than a part of the data.
    EXPECT_EQ(Audio().GetMPEG4AudioConfiguration(at(0), small, 15), 0);
    EXPECT_EQ(Bytes(small.Payload(), small.Payload() + small.Length()), Bytes(15, 0));
    // A missing description is the library's null: -1 and 0.
    EXPECT_EQ(Audio().GetMPEG4AudioObjectType(MarshalRawPointer(nullptr)), -1);

    // The rewrite in place equals the one in this process.
    Bytes local = description;
    // Run on a private copy, because the chunk's description must still be unconverted when the
    // child gets it.
    ASSERT_EQ(UQTUtils::ConvertSoundDescriptionForM4A(reinterpret_cast<SoundDescription*>(local.data())), 0);
    EXPECT_EQ(Audio().ConvertSoundDescriptionForM4A(at(0)), 0);
    EXPECT_EQ(Bytes(bytes, bytes + description.size()), local);
    EXPECT_EQ(Audio().ConvertSoundDescriptionForM4A(MarshalRawPointer(nullptr)), -50);

    // A description whose declared size runs past the chunk is refused before the library reads it.
    std::memcpy(bytes + kSize - description.size(), description.data(), description.size());
    PutBE(bytes + kSize - description.size(), description.size() + 1, 4);
    const Bytes before(bytes, bytes + kSize);
    EXPECT_EQ(Outcome([&] { Audio().ConvertSoundDescriptionForM4A(at(kSize - description.size())); }), kRefused);
    EXPECT_EQ(Outcome([&] { Audio().GetMPEG4AudioObjectType(at(kSize - description.size())); }), kRefused);
    // The comparison covers the whole chunk, so a rewrite begun before the refusal would show.
    EXPECT_EQ(Bytes(bytes, bytes + kSize), before);
}

// Sample conversion both ways, then channel layouts, each with ranges that stop just inside or
// just outside the chunk.
TEST_F(UQTUtils64AudioEndToEndTest, ConversionsAndLayoutsOnAChunk)
{
    constexpr uint64_t kSize = 1 << 16;
    CHostSharedChunk chunk(kSize);
    ASSERT_TRUE(chunk.IsMapped());
    uint8_t* bytes = chunk.Bytes();
    auto at = [&](uint64_t offset) { return MarshalRawPointer(bytes + offset); };

    // 4000 samples take 8000 bytes as shorts and 16000 as floats. The offsets 0, 16384 and 40000
    // therefore keep the three ranges apart inside 65536 bytes.
    constexpr int kCount = 4000;
    std::vector<int16_t> shorts(kCount);
    // Rises from -30000 in steps of 17 and passes 32767 at i = 3693, where the cast wraps to
    // negative values, so both signs and nearly the full range are covered.
    for (int i = 0; i < kCount; ++i)
        shorts[size_t(i)] = int16_t(i * 17 - 30000);
    std::memcpy(bytes, shorts.data(), kCount * 2);
    Audio().ConvertShortSamplesToFloats(at(0), at(16384), kCount);
    std::vector<float> floats(kCount);
    UQTUtils::ConvertShortSamplesToFloats(shorts.data(), floats.data(), kCount);
    // Both sides run the same conversion, so the floats must agree bit for bit and no tolerance is
    // given.
    EXPECT_EQ(std::memcmp(bytes + 16384, floats.data(), kCount * 4), 0);
    // Reads the floats the child has just written, which makes this a round trip inside the chunk.
    Audio().ConvertFloatSamplesToShorts(at(16384), at(40000), kCount);
    std::vector<int16_t> back(kCount);
    UQTUtils::ConvertFloatSamplesToShorts(floats.data(), back.data(), kCount);
    EXPECT_EQ(std::memcmp(bytes + 40000, back.data(), kCount * 2), 0);
    // A count that reaches past the chunk on either side is refused, nothing written.
    const Bytes before(bytes, bytes + kSize);
    // 100 bytes hold 50 shorts and 200 hold 50 floats, so a count of 51 is one sample too many.
    // The four calls put the overrun on the source and on the destination of each conversion.
    EXPECT_EQ(Outcome([&] { Audio().ConvertShortSamplesToFloats(at(kSize - 100), at(0), 51); }), kRefused);
    EXPECT_EQ(Outcome([&] { Audio().ConvertShortSamplesToFloats(at(0), at(kSize - 200), 51); }), kRefused);
    EXPECT_EQ(Outcome([&] { Audio().ConvertFloatSamplesToShorts(at(kSize - 200), at(0), 51); }), kRefused);
    EXPECT_EQ(Outcome([&] { Audio().ConvertFloatSamplesToShorts(at(0), at(kSize - 100), 51); }), kRefused);
    EXPECT_EQ(Outcome([&] { Audio().ConvertFloatSamplesToShorts(MarshalRawPointer(nullptr), at(0), 1); }), kRefused);
    EXPECT_EQ(Bytes(bytes, bytes + kSize), before);
    Audio().ConvertShortSamplesToFloats(at(kSize - 100), at(0), 0);   // nothing to do, nothing resolved
    EXPECT_EQ(Bytes(bytes, bytes + kSize), before);

    // A big-endian layout that declares three descriptions into a 32-byte buffer: one copied, count 3.
    uint8_t* source = bytes + 1000;
    // 72 bytes are a 12-byte header and three descriptions of 20 bytes each. The destination of 32
    // has room for the header and one.
    std::memset(source, 0, 72);
    PutBE(source, 1u << 16, 4);   // the bitmap names the channels
    PutBE(source + 4, 0x3F, 4);
    PutBE(source + 8, 3, 4);
    PutBE(source + 12, 2, 4);
    PutBE(source + 16, 0x7, 4);
    // The marker covers 40 bytes, 8 more than the destination's size, so a write past 32 would be
    // seen.
    std::memset(bytes + 2000, 0xEE, 40);
    Audio().AudioChannelLayout_BN(at(1000), at(2000), 32);
    Bytes native(40, 0xEE);
    UQTUtils::AudioChannelLayout_BN(reinterpret_cast<const AudioChannelLayout*>(source),
                                    reinterpret_cast<AudioChannelLayout*>(native.data()), 32);
    EXPECT_EQ(Bytes(bytes + 2000, bytes + 2040), native);
    // The count sits at offset 8 and its low byte comes first after the conversion. It still says
    // 3 although one description was copied, so a reader cannot take it as the number present.
    EXPECT_EQ(bytes[2000 + 8], 3);
    EXPECT_EQ(Audio().GetAudioChannelBitmap(at(2000)), 0x3Fu);
    // The destination's size must lie in the chunk; the source only as far as it is copied.
    EXPECT_EQ(Outcome([&] { Audio().AudioChannelLayout_BN(at(1000), at(kSize - 31), 32); }), kRefused);
    // A header at the chunk's end that declares no description is read alone; one that declares one is not.
    std::memset(bytes + kSize - 12, 0, 12);
    // 12 bytes are a complete header, and with a count of 0 nothing after it is needed.
    EXPECT_EQ(Outcome([&] { Audio().AudioChannelLayout_BN(at(kSize - 12), at(2000), 32); }), "0");
    // Sets the count, the last field of the header, to 1. The 20 bytes of that description would
    // begin exactly at the chunk's end.
    PutBE(bytes + kSize - 4, 1, 4);
    EXPECT_EQ(Outcome([&] { Audio().AudioChannelLayout_BN(at(kSize - 12), at(2000), 32); }), kRefused);
    // 11 bytes remain, one short of a header.
    EXPECT_EQ(Outcome([&] { Audio().GetAudioChannelBitmap(at(kSize - 11)); }), kRefused);
    EXPECT_EQ(Outcome([&] { Audio().GetAudioChannelBitmap(MarshalRawPointer(nullptr)); }), kRefused);
}

// The settings array of an AAC encoder with "Bit Rate" choices, as the client stores it.
TCFType<CFArrayRef> BitRateSettings(const char* unit)
{
    // The result is an array of converters, each a dictionary whose "parameters" array holds one
    // dictionary per setting. Here there is one converter with one parameter.
    CFMutableArrayRef available = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const char* v : {"64", "128", "256"}) {
        CFStringRef s = CFStringCreateWithCString(nullptr, v, kCFStringEncodingUTF8);
        CFArrayAppendValue(available, s);
        // The array retains what is appended, so the reference from the create call is given up at
        // once. The same holds for the other values stored below.
        CFRelease(s);
    }
    const SInt32 one = 1;
    CFNumberRef current = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFMutableDictionaryRef parameter =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(parameter, CFSTR("key"), CFSTR("Bit Rate"));
    CFDictionarySetValue(parameter, CFSTR("available values"), available);
    // The current value is an index into the available ones, not a rate: 1 selects "128".
    CFDictionarySetValue(parameter, CFSTR("current value"), current);
    CFStringRef u = CFStringCreateWithCString(nullptr, unit, kCFStringEncodingUTF8);
    CFDictionarySetValue(parameter, CFSTR("unit"), u);
    CFRelease(u);
    CFRelease(available);
    CFRelease(current);
    CFMutableArrayRef parameters = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(parameters, parameter);
    CFRelease(parameter);
    CFMutableDictionaryRef converter =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(converter, CFSTR("converter"), CFSTR("CodecConverter"));
    CFDictionarySetValue(converter, CFSTR("parameters"), parameters);
    CFRelease(parameters);
    CFMutableArrayRef settings = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(settings, converter);
    CFRelease(converter);
    return TCFType<CFArrayRef>(settings);
}

// Gives the property list as XML, the form in which the 'cdst' atom stores the settings array.
Bytes XmlOf(CFPropertyListRef list)
{
    CFDataRef data = CFPropertyListCreateXMLData(nullptr, list);
    Bytes b(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
    CFRelease(data);
    return b;
}

// Builds the 40 bytes of a stream description in big-endian order. Flags and bytes per frame, at
// offsets 12 and 24, stay 0, and the sample size is fixed at 16 bits.
Bytes Osbd(double rate, uint32_t format, uint32_t bytesPerPacket, uint32_t framesPerPacket, uint32_t channels)
{
    Bytes b(40, 0);
    // The rate is a 64-bit float, so its bit pattern is taken as an integer and written like the
    // other fields.
    PutBE(b.data(), std::bit_cast<uint64_t>(rate), 8);
    PutBE(b.data() + 8, format, 4);
    PutBE(b.data() + 16, bytesPerPacket, 4);
    PutBE(b.data() + 20, framesPerPacket, 4);
    PutBE(b.data() + 28, channels, 4);
    PutBE(b.data() + 32, 16, 4);
    return b;
}

// Reads the four atoms of a full container one by one, then repeats the calls that have a fallback
// on a container with 'osbd' alone.
TEST_F(UQTUtils64AudioEndToEndTest, HighResolutionSettingsOfAContainerBuiltOverTheLink)
{
    const TCFType<CFArrayRef> settings = BitRateSettings("kbps/chan.");
    const Bytes osbd = Osbd(44100, FourCC("aac "), 0, 1024, 2);
    // A channel layout with one description, 12 + 20 bytes. The tag 101 with 2 channels is stereo.
    Bytes clay(32, 0);
    PutBE(clay.data(), (101u << 16) | 2, 4);
    PutBE(clay.data() + 8, 1, 4);
    PutBE(clay.data() + 12, 1, 4);
    const uint64_t c = NewSettings({{FourCC("osbd"), osbd},
                                    {FourCC("clay"), clay},
                                    {FourCC("srcq"), {0, 0, 0, 0x40}},
                                    {FourCC("cdst"), XmlOf(settings.Get())}});

    CHostAudioDescription d;
    // The atom is big-endian, and the values checked below are in this process's own order.
    EXPECT_EQ(Audio().GetHiResAudioDescription(c, d), 0);
    EXPECT_EQ(d.sampleRate, 44100);
    EXPECT_EQ(d.formatID, FourCC("aac "));
    EXPECT_EQ(d.framesPerPacket, 1024u);
    EXPECT_EQ(d.channelsPerFrame, 2u);
    EXPECT_EQ(d.bitsPerChannel, 16u);

    // The pointer names the 'osbd' bytes inside the container in Kinoport; the size sent in is not read.
    MxAtom data;
    int size = 12345;
    EXPECT_EQ(Audio().GetHiResAudioAtomPtr(c, FourCC("osbd"), data, size), 0);
    EXPECT_EQ(size, 40);
    // The marshalled pointer also resolves in this process, so the atom can be read where it lies,
    // still big-endian as it was inserted.
    const auto* there = static_cast<const uint8_t*>(UnmarshalRawPointer(data.Bytes()));
    ASSERT_NE(there, nullptr);
    EXPECT_EQ(Bytes(there, there + 40), osbd);
    size = 7;
    // A type the container lacks gives -50 and clears both outputs, the size to 0 and the pointer
    // to null.
    EXPECT_EQ(Audio().GetHiResAudioAtomPtr(c, FourCC("none"), data, size), -50);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(UnmarshalRawPointer(data.Bytes()), nullptr);

    unsigned quality = 0;
    EXPECT_EQ(Audio().GetHiResAudioConverterQuality(c, quality), 0);
    EXPECT_EQ(quality, 0x40u);

    CHostSharedChunk chunk(4096);
    ASSERT_TRUE(chunk.IsMapped());
    // The fill of 0x77 makes a write beyond the layout's 32 bytes visible.
    std::memset(chunk.Bytes(), 0x77, 4096);
    EXPECT_EQ(Audio().GetHiResAudioChannelLayout(c, MarshalRawPointer(chunk.Bytes() + 64)), 0);
    Bytes layout(32, 0);
    // The same layout as 'clay', in native byte order, since the call converts what it copies out.
    const uint32_t tag = (101u << 16) | 2, count = 1, label = 1;
    std::memcpy(layout.data(), &tag, 4);
    std::memcpy(layout.data() + 8, &count, 4);
    std::memcpy(layout.data() + 12, &label, 4);
    EXPECT_EQ(Bytes(chunk.Bytes() + 64, chunk.Bytes() + 96), layout);
    EXPECT_EQ(chunk.Bytes()[96], 0x77);   // 32 bytes, no more
    // 16 bytes remain after offset 4080, half of what the layout needs.
    EXPECT_EQ(Outcome([&] { Audio().GetHiResAudioChannelLayout(c, MarshalRawPointer(chunk.Bytes() + 4080)); }),
              kRefused);

    // The array comes back as it was stored; 128 kbit/s per channel of 2 channels.
    const TCFType<CFArrayRef> array = Audio().GetHiResAudioSettingsArray(c);
    ASSERT_TRUE(array);
    // CFEqual compares contents; the array returned is a different object from the one stored.
    EXPECT_TRUE(CFEqual(array.Get(), settings.Get()));
    // The unit is per channel, so "128" counts for each of the 2 channels of 'osbd': 128 * 1000 *
    // 2.
    EXPECT_EQ(Audio().GetHiResAudioDataRate(c), 256000);
    // The native form returns a reference to an array in the child, which the client owns and must
    // release.
    const uint64_t native = Audio().GetHiResAudioSettingsArrayNative(c);
    EXPECT_NE(native, 0u);
    Raw().CFRelease(native);
    // Released: the reference is no longer live, so a second release is a malformed call.
    EXPECT_EQ(Outcome([&] { Raw().CFRelease(native); }), kRefused);

    // Uncompressed stereo with 4 bytes to a packet of one frame, and no settings array, layout or
    // quality.
    const uint64_t bare = NewSettings({{FourCC("osbd"), Osbd(44100, FourCC("lpcm"), 4, 1, 2)}});
    EXPECT_EQ(Audio().GetHiResAudioSettingsArrayNative(bare), 0u);
    EXPECT_FALSE(Audio().GetHiResAudioSettingsArray(bare));
    // Worked out from the format, as there is no array: 44100 * 4 bytes * 8 bits = 1411200.
    EXPECT_EQ(Audio().GetHiResAudioDataRate(bare), 1411200);
    EXPECT_EQ(Audio().GetHiResAudioConverterQuality(bare, quality), -50);
    // The call fails without 'srcq', yet the output is set to 127, the highest converter quality.
    EXPECT_EQ(quality, 127u);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(bare), 0);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(c), 0);
}

// Works on settings arrays passed directly, without a container, and on the unit and range texts.
TEST_F(UQTUtils64AudioEndToEndTest, ParametersUnitsAndNumbers)
{
    const TCFType<CFArrayRef> settings = BitRateSettings("kbps");
    // Recognisable start values: a parameter that is not found leaves the unit alone but sets the
    // index to -1.
    TCFString unit("as sent");
    int index = 99;
    EXPECT_EQ(Utf8(Audio().GetHiResAudioParameter(settings, TCFString("Sample Rate"), unit, index)), "");
    EXPECT_EQ(Utf8(unit), "as sent");
    EXPECT_EQ(index, -1);
    // The current value 1 selects the second choice, so both the text "128" and its index come
    // back.
    EXPECT_EQ(Utf8(Audio().GetHiResAudioParameter(settings, TCFString("Bit Rate"), unit, index)), "128");
    EXPECT_EQ(Utf8(unit), "kbps");
    EXPECT_EQ(index, 1);
    // "kbps" is for the whole stream, so the 2 channels do not multiply it; "kbps/chan." gave
    // 256000 in the test above.
    EXPECT_EQ(Audio().GetHiResAudioDataRateFromSettingsArray(settings, 2), 128000);

    // No array ("cfAr" of length 0) finds nothing; no element at all is malformed.
    EXPECT_EQ(Utf8(Audio().GetHiResAudioParameter(TCFType<CFArrayRef>(), TCFString("Bit Rate"), unit, index)), "");
    EXPECT_EQ(index, -1);
    EXPECT_EQ(Audio().GetHiResAudioDataRateFromSettingsArray(TCFType<CFArrayRef>(), 2), 0);
    const char* const kFromArray = kKeys[24];
    EXPECT_EQ(Outcome([&] { Raw().Raw(kFromArray, {}); }), kRefused);
    const int32_t two = 2;
    // An empty 'cfAr' is a valid way to say there is no array, and the reply is a rate of 0
    // instead of a refusal.
    const std::vector<MxElement> reply = Raw().Raw(kFromArray, {MxElement(FourCC("cfAr"), 0), MxMakeTyped(8, two)});
    ASSERT_EQ(reply.size(), 1u);
    // Starts at -1 so that the 0 read below must come from the reply.
    int32_t rate = -1;
    MxReadTypedValue(reply[0].Bytes(), 8, &rate, sizeof rate);
    EXPECT_EQ(rate, 0);
    const char* const kParameter = kKeys[21];
    EXPECT_EQ(Outcome([&] { Raw().Raw(kParameter, {}); }), kRefused);
    // The reply has three elements in order: the value, the unit and the index. With no array the
    // unit "u" comes back as sent.
    const std::vector<MxElement> empty =
        Raw().Raw(kParameter, {MxElement(FourCC("cfAr"), 0), MxWriteCFString(CFSTR("Bit Rate")),
                               MxWriteCFString(CFSTR("u")), MxMakeTyped(8, two)});
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(Utf8(MxReadCFString(empty[0].Bytes())), "");
    EXPECT_EQ(Utf8(MxReadCFString(empty[1].Bytes())), "u");
    int32_t gotIndex = 0;
    MxReadTypedValue(empty[2].Bytes(), 8, &gotIndex, sizeof gotIndex);
    EXPECT_EQ(gotIndex, -1);

    EXPECT_EQ(Audio().GetHiResAudioUnit(TCFString("Kbps")), 3);
    // The comparison minds case, and an unknown unit gives 0.
    EXPECT_EQ(Audio().GetHiResAudioUnit(TCFString("KBPS")), 0);
    // The per-channel spelling uses the full-width slash U+FF0F, not the ASCII one.
    EXPECT_EQ(Audio().GetHiResAudioUnit(TCFString("Kbps\uFF0F"
                                                  "Ch")),
              4);
    int first = -1, second = -1;
    Audio().GetHiResAudioDataRateRange(TCFString("32-320"), first, second);
    EXPECT_EQ(first, 32);
    EXPECT_EQ(second, 320);
    // With a single number in the text the first value is 0 and the number becomes the second, the
    // upper end.
    Audio().GetHiResAudioDataRateRange(TCFString("about 96"), first, second);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 96);
}

}   // namespace
