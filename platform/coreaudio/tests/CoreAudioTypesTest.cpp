/*
 * Checks three things about the audio types: the byte layout of the structures, the values of the
 * channel layout tags, and how codec calls arrive at a decoder. The layout tests write through the
 * structure's fields and read the raw bytes back at fixed offsets. The codec test registers a
 * decoder entry that records each call in one shared global. The next recorded call overwrites
 * that record, so the expectations for a call must stand directly after it.
 */
#include <AudioUnit/AudioCodec.h>
#include <CoreAudio/CoreAudioTypes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

UInt32 Load32(const UInt8* p)
{
    // Copying through memcpy avoids any alignment or aliasing demand on p. The word comes back in
    // the machine's own byte order.
    UInt32 v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(CoreAudioTypesTest, StreamDescriptionIsADoubleThenEightWords)
{
    AudioStreamBasicDescription asbd{};
    asbd.mSampleRate = 44100.0;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    asbd.mBytesPerPacket = 4;
    asbd.mFramesPerPacket = 1;
    asbd.mBytesPerFrame = 4;
    asbd.mChannelsPerFrame = 2;
    asbd.mBitsPerChannel = 16;
    // A non-zero pattern proves that the last word is really stored, since the initialiser has
    // already zeroed the structure.
    asbd.mReserved = 0xA5A5A5A5;

    // 8 bytes for the double and 8 words of 4 make 40.
    UInt8 bytes[40];
    std::memcpy(bytes, &asbd, sizeof bytes);
    double rate;
    std::memcpy(&rate, bytes, 8);
    EXPECT_EQ(rate, 44100.0);
    // 0x0C is the signed integer flag (4) combined with the packed flag (8).
    const UInt32 words[8] = {FourCC("lpcm"), 0x0C, 4, 1, 4, 2, 16, 0xA5A5A5A5};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Load32(bytes + 8 + 4 * i), words[i]) << "word at byte " << 8 + 4 * i;
}

TEST(CoreAudioTypesTest, ChannelLayoutIsATwelveByteHeadAndTwentyBytesPerChannel)
{
    constexpr UInt32 n = 3;
    // For three channels this is 12 + 60 = 72 bytes, which gives the trailing descriptions their
    // room.
    std::vector<UInt8> storage(12 + 20 * n);
    auto* layout = reinterpret_cast<AudioChannelLayout*>(storage.data());
    layout->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    layout->mChannelBitmap = 0;
    layout->mNumberChannelDescriptions = n;
    for (UInt32 i = 0; i < n; ++i) {
        layout->mChannelDescriptions[i].mChannelLabel = kAudioChannelLabel_Left + i;
        layout->mChannelDescriptions[i].mChannelFlags = 0;
        layout->mChannelDescriptions[i].mCoordinates[2] = 1.5f;
    }
    EXPECT_EQ(Load32(&storage[8]), n);
    for (UInt32 i = 0; i < n; ++i) {
        EXPECT_EQ(Load32(&storage[12 + 20 * i]), 1 + i);   // the label opens each description
        float z;
        // The third coordinate follows label, flags and two floats, so it starts 16 bytes into its
        // description.
        std::memcpy(&z, &storage[12 + 20 * i + 16], 4);
        EXPECT_EQ(z, 1.5f);
    }
}

TEST(CoreAudioTypesTest, LayoutTagsCarryTheirChannelCount)
{
    struct Case {
        AudioChannelLayoutTag tag;
        UInt32 value;
    };
    // A tag holds an identifier in its upper 16 bits and the channel count in its lower 16.
    // DiscreteInOrder and UseChannelBitmap have zero there, as the tag itself fixes no count.
    const Case cases[] = {
        {kAudioChannelLayoutTag_Mono, (100u << 16) | 1},       {kAudioChannelLayoutTag_Stereo, (101u << 16) | 2},
        {kAudioChannelLayoutTag_MPEG_5_1_D, (124u << 16) | 6}, {kAudioChannelLayoutTag_AAC_6_1, (142u << 16) | 7},
        {kAudioChannelLayoutTag_MPEG_7_1_B, (127u << 16) | 8}, {kAudioChannelLayoutTag_DiscreteInOrder, 147u << 16},
        {kAudioChannelLayoutTag_DVD_9, (137u << 16) | 5},      {kAudioChannelLayoutTag_UseChannelBitmap, 1u << 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.tag, c.value);
    EXPECT_EQ(AudioChannelLayoutTag_GetNumberOfChannels(kAudioChannelLayoutTag_AAC_Octagonal), 8u);
}

// The codec calls are selector calls: a decoder entry sees the selector and the arguments in call order.
struct Seen {
    SInt16 what = 0;
    // The full argument count of the call, even if it exceeds the six that args can hold.
    int count = 0;
    intptr_t args[6] = {};
};
Seen sSeen;

ComponentResult RecordingDecoder(ComponentParameters* cp, Handle)
{
    // Open and close are answered but not recorded, so the record shows codec calls alone.
    if (cp->what == kComponentOpenSelect || cp->what == kComponentCloseSelect)
        return noErr;
    sSeen.what = cp->what;
    // paramSize counts four bytes per argument: 16 means four arguments.
    sSeen.count = cp->paramSize / 4;
    // Slots past the count keep values from an earlier call, so check count before trusting args.
    for (int i = 0; i < sSeen.count && i < 6; ++i)
        sSeen.args[i] = ComponentParameter(cp, i);
    return noErr;
}

TEST(CoreAudioTypesTest, CodecCallsReachTheDecoderWithTheirSelectors)
{
    ComponentDescription cd{kAudioDecoderComponentType, FourCC("tst1"), FourCC("test"), 0, 0};
    Component c = RegisterComponent(&cd, RecordingDecoder, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);

    AudioStreamBasicDescription in{}, out{};
    UInt8 cookie[4];
    UInt32 size = 0, packets = 0, status = 0;
    AudioStreamPacketDescription pd{};
    Boolean writable = 0;

    EXPECT_EQ(AudioCodecInitialize(ci, &in, &out, cookie, 4), noErr);
    EXPECT_EQ(sSeen.what, kAudioCodecInitializeSelect);
    ASSERT_EQ(sSeen.count, 4);
    EXPECT_EQ(sSeen.args[0], reinterpret_cast<intptr_t>(&in));
    EXPECT_EQ(sSeen.args[1], reinterpret_cast<intptr_t>(&out));
    EXPECT_EQ(sSeen.args[2], reinterpret_cast<intptr_t>(cookie));
    EXPECT_EQ(sSeen.args[3], 4);

    EXPECT_EQ(AudioCodecProduceOutputPackets(ci, cookie, &size, &packets, &pd, &status), noErr);
    EXPECT_EQ(sSeen.what, kAudioCodecProduceOutputDataSelect);
    // The instance is not counted among the five. The cookie buffer merely serves as the output
    // address here.
    ASSERT_EQ(sSeen.count, 5);
    EXPECT_EQ(sSeen.args[4], reinterpret_cast<intptr_t>(&status));

    EXPECT_EQ(AudioCodecGetPropertyInfo(ci, kAudioCodecPropertySupportedOutputFormats, &size, &writable), noErr);
    EXPECT_EQ(sSeen.what, kAudioCodecGetPropertyInfoSelect);
    EXPECT_EQ(sSeen.args[0], intptr_t(FourCC("ofm#")));

    EXPECT_EQ(AudioCodecReset(ci), noErr);
    EXPECT_EQ(sSeen.what, kAudioCodecResetSelect);
    // Reset passes nothing besides the instance, so only the selector and the zero count are worth
    // checking.
    EXPECT_EQ(sSeen.count, 0);

    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(UnregisterComponent(c), noErr);
}

}  // namespace
