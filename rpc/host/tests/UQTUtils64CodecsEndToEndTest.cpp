// The audio codec, data-rate, audio-name and file-probe methods of the utility interface called by the test
// parent in a real Kinoport child over the link: components and movies of the child, containers and handles
// the client built, and files the parent wrote.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostUQTUtils64Codecs.h"
#include "rpc/host/CHostUQTUtils64Inspection.h"
#include "rpc/host/CKinoportParent.h"
#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
#include <CoreFoundation/CFString.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// CFStringGetCString fails when the text can't be converted or needs more than 512 bytes with its
// terminator. The marker text then makes the comparison fail with a readable message.
std::string Utf8(const TCFString& s)
{
    char text[512] = {};
    if (!CFStringGetCString(s.Get(), text, sizeof text, kCFStringEncodingUTF8))
        return "<not UTF-8>";
    return text;
}

// The size field counts its own eight header bytes, so four bytes of data give a size of 12. With
// type 0 and no data the result is the eight-byte terminator: size 8, type 0.
Bytes Atom(uint32_t type, const Bytes& data)
{
    Bytes b;
    AppendBE32(b, uint32_t(8 + data.size()));
    AppendBE32(b, type);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// frma, mp4a and an 'esds' with the average bit rate, then the terminator.
Bytes DecompressionParameters(uint32_t avg)
{
    Bytes config = {0x40, 0x15, 0, 0x18, 0};
    // The rate goes into both the maximum and the average field, so the value a test reads back
    // does not show which of the two was used.
    AppendBE32(config, avg);
    AppendBE32(config, avg);
    config.insert(config.end(), {5, 2, 0x12, 0x10});
    // Lengths take one byte here, which in MPEG-4 descriptors holds up to 127. The config is 5 + 8
    // + 4 = 17 bytes, and the enclosing descriptor is 5 + 17 + 3 = 25.
    Bytes es = {0, 1, 0, 4, uint8_t(config.size())};
    es.insert(es.end(), config.begin(), config.end());
    es.insert(es.end(), {6, 1, 2});
    Bytes esds = {0, 0, 0, 0, 3, uint8_t(es.size())};
    esds.insert(esds.end(), es.begin(), es.end());
    Bytes b = Atom(FourCC("frma"), {'m', 'p', '4', 'a'});
    // The atoms follow each other without padding: 'frma' 12 bytes, 'mp4a' 12, 'esds' 39 and the
    // terminator 8, 71 in all. The truncation test depends on this order and these sizes.
    for (const Bytes& a : {Atom(FourCC("mp4a"), {0, 0, 0, 0}), Atom(FourCC("esds"), esds), Atom(0, {})})
        b.insert(b.end(), a.begin(), a.end());
    return b;
}

using CodecsChild = TClientsChild<CHostQT64, CHostUQTUtils64Codecs, CHostUQTUtils64Inspection>;

// The child is static and serves the whole suite, while gtest builds a new fixture object, and
// with it a new mFolder, for each test. Files therefore don't carry over between tests, but
// handles, containers and movies left open in the child do.
class UQTUtils64CodecsEndToEndTest : public TSharedChildTest<UQTUtils64CodecsEndToEndTest, CodecsChild> {
protected:
    static void SetUpTestSuite() { sChild = new CodecsChild(KINOPORT_PROGRAM); }
    // A fatal failure here makes gtest skip the test body, so the accessors below aren't used on a
    // child that did not link.
    void SetUp() override
    {
        ASSERT_TRUE(sChild->Linked()) << "Kinoport did not link";
        ASSERT_FALSE(mFolder.path.empty());
    }
    CHostQT64& Raw() { return sChild->Get<CHostQT64>(); }
    CHostUQTUtils64Codecs& Codecs() { return sChild->Get<CHostUQTUtils64Codecs>(); }
    std::string Path(const std::string& name) const { return mFolder.path + "/" + name; }

    CPrivateFolder mFolder{"codecs-remote"};
};

TEST_F(UQTUtils64CodecsEndToEndTest, ProductionProgramServesTheThirteenKeys)
{
    // A key is the method name, "$st", the return type and the argument types, separated by
    // slashes. The spacing belongs to the key, so "bool &" must not be shortened to "bool&".
    const char* const kKeys[] = {
        "UQTUtils64::FindDecoderForCoreAudioFormat$st/QT64Component/QT64OSType",
        "UQTUtils64::GetCoreAudioFormatForSoundMedia$st/QT64OSType/QT64Movie",
        "UQTUtils64::AudioCodecSupports16BitPCM$st/bool/QT64OSType/QT64OSType",
        "UQTUtils64::PrintAudioCodecCapabilities$st/void/QT64OSType/QT64OSType",
        "UQTUtils64::PlaySoundFile$st/QT64OSStatus/const TFSSpec &/bool",
        "UQTUtils64::GetMPEG4AudioDataRate$st/int/QT64Handle",
        "UQTUtils64::GetSoundDataRate$st/int/QT64AtomContainer/QT64OSType",
        "UQTUtils64::GetAudioCodecName$st/TCFString/QT64OSType",
        "UQTUtils64::GetNumChannelsDescription$st/TCFString/short",
        "UQTUtils64::GetLanguageExtensionString$st/TCFString/unsigned char",
        "UQTUtils64::IsElementaryStream$st/bool/const TFSSpec &/QT64OSType &",
        "UQTUtils64::IsMPEGPS$st/bool/const TFSSpec &/bool &/bool &",
        "UQTUtils64::IsMPEGTS$st/bool/const TFSSpec &/bool &",
    };
    ExpectServed(Raw(), kKeys);
}

TEST_F(UQTUtils64CodecsEndToEndTest, DecodersAndCodecsOfTheChild)
{
    const uint64_t decoder = Codecs().FindDecoderForCoreAudioFormat(FourCC("ac-3"));
    ASSERT_NE(decoder, 0u);
    CHostQT64Description description;
    EXPECT_EQ(Raw().GetComponentInfo(decoder, description, 0, 0, 0), 0);
    EXPECT_EQ(description.type, FourCC("adec"));
    EXPECT_EQ(description.subtype, FourCC("ac-3"));
    EXPECT_EQ(Codecs().FindDecoderForCoreAudioFormat(FourCC("zzzz")), 0u);

    EXPECT_TRUE(Codecs().AudioCodecSupports16BitPCM(FourCC("aenc"), FourCC("aac ")));
    EXPECT_TRUE(Codecs().AudioCodecSupports16BitPCM(FourCC("adec"), FourCC("ac-3")));
    // Two ways to get false: a component type that is not an audio codec, and an audio decoder
    // type with an unknown subtype.
    EXPECT_FALSE(Codecs().AudioCodecSupports16BitPCM(FourCC("imco"), FourCC("aac ")));
    EXPECT_FALSE(Codecs().AudioCodecSupports16BitPCM(FourCC("adec"), FourCC("zzzz")));
    // A debugging aid: it prints in the child and answers with the void element.
    EXPECT_EQ(Outcome([&] { Codecs().PrintAudioCodecCapabilities(FourCC("aenc"), FourCC("aac ")); }), "0");
    // The pair that AudioCodecSupports16BitPCM turned down above still ends in a normal void
    // reply, not in an exception.
    EXPECT_EQ(Outcome([&] { Codecs().PrintAudioCodecCapabilities(FourCC("imco"), FourCC("aac ")); }), "0");
}

TEST_F(UQTUtils64CodecsEndToEndTest, DataRatesOfTheClientsContainersAndHandles)
{
    uint64_t container = 0;
    ASSERT_EQ(Raw().QTNewAtomContainer(container), 0);
    int32_t soun = 0, atom = 0;
    ASSERT_EQ(Raw().QTInsertChild(container, 0, FourCC("soun"), 1, 0, MxElement(FourCC("qRwd"), 0), soun), 0);
    // Atom data is big-endian. The rate is 16.16 fixed point: 0xAC44 in the upper half is 44100,
    // and the fraction is zero.
    const uint8_t format[4] = {'t', 'w', 'o', 's'}, rate[4] = {0xAC, 0x44, 0, 0}, channels[2] = {0, 2},
                  bits[2] = {0, 16};
    ASSERT_EQ(Raw().QTInsertChild(container, soun, FourCC("ssct"), 1, 0, MxElement(FourCC("qRwd"), 4, format), atom),
              0);
    ASSERT_EQ(Raw().QTInsertChild(container, soun, FourCC("ssrt"), 1, 0, MxElement(FourCC("qRwd"), 4, rate), atom), 0);
    ASSERT_EQ(Raw().QTInsertChild(container, soun, FourCC("sscc"), 1, 0, MxElement(FourCC("qRwd"), 2, channels), atom),
              0);
    // Without the sample size nothing can be worked out.
    EXPECT_EQ(Codecs().GetSoundDataRate(container, FourCC("soun")), 0);
    ASSERT_EQ(Raw().QTInsertChild(container, soun, FourCC("ssss"), 1, 0, MxElement(FourCC("qRwd"), 2, bits), atom), 0);
    // 44100 frames a second times 2 channels times 16 bits is 1411200 bits a second.
    EXPECT_EQ(Codecs().GetSoundDataRate(container, FourCC("soun")), 1411200);
    // The settings atoms sit under the 'soun' parent, so asking with parent type 0 does not find
    // them and the rate is 0.
    EXPECT_EQ(Codecs().GetSoundDataRate(container, 0), 0);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(container), 0);
    EXPECT_EQ(Codecs().GetSoundDataRate(0, FourCC("soun")), 0);

    const Bytes parameters = DecompressionParameters(128000);
    // The handle lives in the child and stays there until DisposeHandle is called below.
    const uint64_t h =
        Raw().NewHandleFromData(MxElement(FourCC("qRwd"), uint32_t(parameters.size()), parameters.data()));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Codecs().GetMPEG4AudioDataRate(h), 128000);
    // Cut inside the 'esds': the atom runs past the handle.
    EXPECT_EQ(Raw().SetHandleSize(h, int(parameters.size()) - 20), 0);
    // Of the 71 bytes 51 remain. The 'esds' starts at 24 and claims 39 bytes, so it would end at
    // 63, and the method answers 0 instead of reading on.
    EXPECT_EQ(Codecs().GetMPEG4AudioDataRate(h), 0);
    Raw().DisposeHandle(h);
    EXPECT_EQ(Codecs().GetMPEG4AudioDataRate(0), 0);
}

TEST_F(UQTUtils64CodecsEndToEndTest, NamesAsKinoportShowsThem)
{
    // Kinoport ships no string list for these texts: PCM names fall back to the FourCC, counts are empty.
    EXPECT_EQ(Utf8(Codecs().GetAudioCodecName(FourCC("twos"))), "TWOS");
    // Format 0 is named like 'twos'.
    EXPECT_EQ(Utf8(Codecs().GetAudioCodecName(0)), "TWOS");
    EXPECT_EQ(Utf8(Codecs().GetAudioCodecName(FourCC("ac-3"))), "Dolby Digital");
    EXPECT_EQ(Utf8(Codecs().GetAudioCodecName(0x6D730050)), "MPEG");
    // An unknown code is shown as its own characters in capitals, without the trailing space.
    EXPECT_EQ(Utf8(Codecs().GetAudioCodecName(FourCC("xyz "))), "XYZ");
    // The -1 checks that a count which makes no sense also gives an empty string and no error.
    for (const short channels : {1, 2, 5, 6, -1})
        EXPECT_EQ(Utf8(Codecs().GetNumChannelsDescription(channels)), "") << channels;
    for (const int kind : {0, 1, 2, 3, 200})
        EXPECT_EQ(Utf8(Codecs().GetLanguageExtensionString(uint8_t(kind))), "") << kind;
}

TEST_F(UQTUtils64CodecsEndToEndTest, SoundOfMoviesTheChildOpened)
{
    // The sound files are made with these programs, so the test is skipped where they are not
    // installed.
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // The WAV entry is needed twice: the playback part below reuses its file and relies on its
    // duration of 0.3 seconds.
    const struct {
        const char* name;
        const char* args;
        uint32_t format;
    } kCases[] = {
        {"e2e_codecs_tone.m4a", "-f lavfi -i sine=duration=0.5 -ac 2 -c:a aac", FourCC("aac ")},
        {"e2e_codecs_tone.wav", "-f lavfi -i sine=duration=0.3 -ac 2 -c:a pcm_s16le", FourCC("lpcm")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = FixtureFolder() + "/" + c.name;
        ASSERT_TRUE(MakeFixture(path, c.args));
        uint64_t movie = 0;
        ASSERT_EQ(sChild->Get<CHostUQTUtils64Inspection>().NewMovieExtended(TFSSpec(path.c_str()), 0, movie), 0);
        ASSERT_NE(movie, 0u);
        EXPECT_EQ(Codecs().GetCoreAudioFormatForSoundMedia(movie), c.format);
        // The child outlives this test, so each movie is given back before the next one is opened.
        Raw().DisposeMovie(movie);
    }
    EXPECT_EQ(Codecs().GetCoreAudioFormatForSoundMedia(0), 0u);

    // Playing takes the sound's length in the child whatever the flag says; a missing file is -43 both ways.
    const std::string wave = FixtureFolder() + "/e2e_codecs_tone.wav";
    for (const bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        // A steady clock is used because a change of the system time during playback would distort
        // the measured length.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Codecs().PlaySoundFile(TFSSpec(wave.c_str()), flag), 0);
        // This is a lower bound alone: the reply may come late on a busy machine, but it must not
        // come before the sound has ended.
        EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
        EXPECT_EQ(Codecs().PlaySoundFile(TFSSpec(Path("missing.wav").c_str()), flag), -43);
    }
}

TEST_F(UQTUtils64CodecsEndToEndTest, ProbesOfFilesTheParentWrote)
{
    // An H.264 start code followed by 0x67, the header byte of a sequence parameter set. The rest
    // is zero filling up to 4096 bytes.
    Bytes es = {0, 0, 0, 1, 0x67, 0x64};
    es.resize(4096, 0);
    WriteFile(Path("video.h264"), es);
    uint32_t type = 0;
    EXPECT_TRUE(Codecs().IsElementaryStream(TFSSpec(Path("video.h264").c_str()), type));
    EXPECT_EQ(type, FourCC("h264"));

    // An MPEG-2 pack, a system header and a scrambled video packet, under a DVD name and another.
    Bytes ps = {0, 0,    1, 0xBA, 0x44, 0,    4, 0, 4, 1,    1, 0x89, 0xC3, 0xF8, 0, 0,
                1, 0xBB, 0, 2,    0xFF, 0xFF, 0, 0, 1, 0xE0, 0, 4,    0x90, 0x80, 0, 0};
    // A start code begins with two zero bytes, so the 0xFF filling can't add another one to the
    // stream.
    ps.resize(6000, 0xFF);
    WriteFile(Path("VTS_01_1.VOB"), ps);
    WriteFile(Path("VTS_01_1.mpg"), ps);
    bool mpeg2 = false, scrambled = false;
    EXPECT_TRUE(Codecs().IsMPEGPS(TFSSpec(Path("VTS_01_1.VOB").c_str()), mpeg2, scrambled));
    // The byte after the pack start code is 0x44, binary 0100 0100. Its leading bits 01 mark an
    // MPEG-2 pack.
    EXPECT_TRUE(mpeg2);
    // The flag byte 0x90 of the video packet is binary 1001 0000; its second pair of bits, 01, is
    // the scrambling control.
    EXPECT_TRUE(scrambled);
    EXPECT_TRUE(Codecs().IsMPEGPS(TFSSpec(Path("VTS_01_1.mpg").c_str()), mpeg2, scrambled));
    EXPECT_TRUE(mpeg2);
    // The bytes are the same as before and the variable still held true, so the extension alone
    // decides and the method must write false itself.
    EXPECT_FALSE(scrambled);

    // 192-byte packets behind junk, named as a recording beside its recording-data file.
    Bytes ts(100, 0x11);
    // From 100 bytes, 47 packets are added until the size is 9124. The sync bytes stand at 104,
    // 296 and so on, and neither filling value equals 0x47.
    while (ts.size() < 9000) {
        Bytes packet(192, 0x22);
        packet[4] = 0x47;
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    WriteFile(Path("Rec.mpg"), ts);
    WriteFile(Path("Rec.quillonr"), {1});
    bool recording = false;
    EXPECT_TRUE(Codecs().IsMPEGTS(TFSSpec(Path("Rec.mpg").c_str()), recording));
    EXPECT_TRUE(recording);
    WriteFile(Path("Rec.ts"), ts);
    EXPECT_TRUE(Codecs().IsMPEGTS(TFSSpec(Path("Rec.ts").c_str()), recording));
    // The recording-data file still lies beside it under the same base name, but with the
    // extension "ts" the flag is set back to false.
    EXPECT_FALSE(recording);
}

TEST_F(UQTUtils64CodecsEndToEndTest, ProbesOfAMissingFile)
{
    const TFSSpec missing(Path("gone.mpg").c_str());
    // Both start as true so that the checks below prove the failing call clears them.
    bool mpeg2 = true, scrambled = true;
    EXPECT_FALSE(Codecs().IsMPEGPS(missing, mpeg2, scrambled));
    EXPECT_FALSE(mpeg2);
    EXPECT_FALSE(scrambled);

    // The file error comes back as an exception reply.
    uint32_t type = 0;
    const std::string elementary = Outcome([&] { Codecs().IsElementaryStream(missing, type); });
    // The text starts with the error code. Comparing the space as well keeps a longer number such
    // as -430 from matching.
    EXPECT_EQ(elementary.substr(0, 4), "-43 ") << elementary;
    bool recording = true;
    const std::string transport = Outcome([&] { Codecs().IsMPEGTS(missing, recording); });
    EXPECT_EQ(transport.substr(0, 4), "-43 ") << transport;
}

}   // namespace
