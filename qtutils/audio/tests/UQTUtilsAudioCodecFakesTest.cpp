// The decoder search and the 16-bit PCM test over recording fake components only: this program never
// enters the Movie Toolbox, so none of the layer's own codecs is registered beside the fakes.

#include "qtutils/audio/UQTUtilsAudioCodecs.h"

#include <AudioUnit/AudioCodec.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A second code for the same codec as 'ac-3'. The test below registers a decoder under this code
// alone and expects a search for 'ac-3' to find it; kMPEGTag and '.mp2' are tried the other way
// round.
constexpr OSType kAC3Tag = 0x6D732000;
constexpr OSType kMPEGTag = 0x6D730050;

// The fakes share one manufacturer and have no flags, so a search can tell them apart by type and
// subtype alone.
FakeComponentTable Codec(OSType type, OSType subtype, std::vector<FakeAnswer> answers = {})
{
    return FakeComponentTable{
        {type, subtype, FourCC("fake"), 0, 0}, "fake codec", std::move(answers), badComponentSelector, {}};
}

TEST(UQTUtilsAudioCodecFakesTest, DecoderFoundThroughTheOtherCodeOfItsCodec)
{
    // A real AC-3 or MPEG decoder in the registry could be found in place of a fake, and the
    // comparisons with ac3 and mp2 below would then mean nothing.
    ASSERT_EQ(CountComponents(nullptr), 0) << "a built-in component is registered";
    TFakeComponent ac3(Codec(kAudioDecoderComponentType, kAC3Tag));
    TFakeComponent mp2(Codec(kAudioDecoderComponentType, FourCC(".mp2")));
    // Its subtype matches the 'dts ' search below exactly, so the null expected there shows that
    // the component type takes part in the match.
    TFakeComponent encoder(Codec(kAudioEncoderComponentType, FourCC("dts ")));   // not a decoder
    ASSERT_NE(ac3.Component(), nullptr);
    ASSERT_NE(mp2.Component(), nullptr);

    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(FourCC("ac-3")), ac3.Component());
    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(kAC3Tag), ac3.Component());
    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(kMPEGTag), mp2.Component());
    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(FourCC(".mp2")), mp2.Component());
    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(FourCC("dts ")), nullptr);
    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(FourCC("ec-3")), nullptr);

    // A decoder under the format's own code wins over the other code.
    TFakeComponent direct(Codec(kAudioDecoderComponentType, FourCC("ac-3")));
    // Both decoders are registered now and each code leads to its own, so the other code is a
    // fallback and not a replacement.
    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(FourCC("ac-3")), direct.Component());
    EXPECT_EQ(UQTUtils::FindDecoderForCoreAudioFormat(kAC3Tag), ac3.Component());
    // Nothing was opened for the searches.
    EXPECT_TRUE(ac3.Calls().empty());
    EXPECT_TRUE(direct.Calls().empty());
}

// The byte and frame counts stay zero, so the results expected in these tests rest on the format
// ID, the bits and the flags.
AudioStreamBasicDescription Format(OSType id, UInt32 bits, UInt32 flags)
{
    AudioStreamBasicDescription f = {};
    f.mSampleRate = 48000;
    f.mFormatID = id;
    f.mFormatFlags = flags;
    f.mBitsPerChannel = bits;
    f.mChannelsPerFrame = 2;
    return f;
}

// A codec whose format list holds the formats, announcing `announced` bytes (0: the list's own size),
// failing its info or get call when asked. The get call copies at most the size it is given.
struct FormatsCodec {
    // The get answer below captures this object's address, so a FormatsCodec has to stay where it
    // was built for as long as its component can be called.
    FormatsCodec(OSType type, std::vector<AudioStreamBasicDescription> list, UInt32 announced = 0,
                 ComponentResult infoResult = noErr, ComponentResult getResult = noErr)
        : formats(std::move(list))
    {
        // A record takes 40 bytes, so two formats announce 80 unless the test names another size.
        const UInt32 size = announced ? announced : UInt32(formats.size() * sizeof(AudioStreamBasicDescription));
        FakeAnswer info{kAudioCodecGetPropertyInfoSelect, 0, [size, infoResult](ComponentParameters* cp, Handle) {
                            if (auto* out = reinterpret_cast<UInt32*>(ComponentParameter(cp, 1)))
                                *out = size;
                            return infoResult;
                        }};
        // Argument 0 is the property ID, 1 points to the size, which goes both in and out, and 2
        // is the buffer.
        FakeAnswer get{kAudioCodecGetPropertySelect, 0, [this, getResult](ComponentParameters* cp, Handle) {
                           auto* io = reinterpret_cast<UInt32*>(ComponentParameter(cp, 1));
                           // The size asked for has to be noted here, because the same variable is
                           // overwritten below with the number of bytes copied.
                           sizesAsked.push_back(*io);
                           // With 120 formats the list has 4800 bytes, so a caller asking for 4000
                           // gets 4000. An empty list gives 0, and the copy is then skipped
                           // because the vector may have no storage.
                           const size_t bytes = std::min<size_t>(*io, formats.size() * sizeof formats[0]);
                           if (bytes)
                               std::memcpy(reinterpret_cast<void*>(ComponentParameter(cp, 2)), formats.data(), bytes);
                           *io = UInt32(bytes);
                           // The data has been copied even when this is an error, so a caller that
                           // ignored the result would still find a usable format in its buffer.
                           return getResult;
                       }};
        fake = std::make_unique<TFakeComponent>(Codec(type, FourCC("test"), {info, get}));
    }
    std::vector<AudioStreamBasicDescription> formats;
    std::vector<UInt32> sizesAsked;
    // Declared last and so destroyed first: the component is gone before the two vectors its get
    // answer uses.
    std::unique_ptr<TFakeComponent> fake;
};

TEST(UQTUtilsAudioCodecFakesTest, SixteenBitPCMAsksThePropertyOfItsDirection)
{
    const auto pcm16 = Format(kAudioFormatLinearPCM, 16, 0x0C);
    const auto float16 = Format(kAudioFormatLinearPCM, 16, 0x09);   // float flag set
    const auto pcm24 = Format(kAudioFormatLinearPCM, 24, 0x0C);
    const auto aac16 = Format(kAudioFormatMPEG4AAC, 16, 0);
    // An encoder is asked what it takes in ('ifm#') and a decoder what it gives out ('ofm#'). One
    // fitting format anywhere in the list is enough: the first case has it in second place, after
    // a 24-bit one.
    const struct {
        const char* what;
        OSType type;
        std::vector<AudioStreamBasicDescription> formats;
        bool supported;
        AudioCodecPropertyID property;
    } kCases[] = {
        {"encoder with 16-bit input", kAudioEncoderComponentType, {pcm24, pcm16}, true, FourCC("ifm#")},
        {"decoder with 16-bit output", kAudioDecoderComponentType, {pcm16}, true, FourCC("ofm#")},
        {"16-bit float only", kAudioDecoderComponentType, {float16, pcm24}, false, FourCC("ofm#")},
        {"16-bit AAC only", kAudioEncoderComponentType, {aac16}, false, FourCC("ifm#")},
        {"no formats", kAudioEncoderComponentType, {}, false, FourCC("ifm#")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        FormatsCodec codec(c.type, c.formats);
        ASSERT_NE(codec.fake->Component(), nullptr);
        EXPECT_EQ(UQTUtils::AudioCodecSupports16BitPCM(c.type, FourCC("test")), c.supported);
        const auto info = codec.fake->CallsOf(kAudioCodecGetPropertyInfoSelect);
        const auto get = codec.fake->CallsOf(kAudioCodecGetPropertySelect);
        // Exactly one call of each kind is expected, even for the empty list, whose announced size
        // is 0.
        ASSERT_EQ(info.size(), 1u);
        ASSERT_EQ(get.size(), 1u);
        EXPECT_EQ(AudioCodecPropertyID(info[0].arguments[0]), c.property);
        EXPECT_EQ(AudioCodecPropertyID(get[0].arguments[0]), c.property);
        // One open and one close: the instance made for the question is given back whatever the
        // answer was.
        EXPECT_EQ(codec.fake->CallsOf(kComponentOpenSelect).size(), 1u);
        EXPECT_EQ(codec.fake->CallsOf(kComponentCloseSelect).size(), 1u);
    }
}

TEST(UQTUtilsAudioCodecFakesTest, SixteenBitPCMCapsTheListAndClosesOnEveryPath)
{
    // 120 formats announced as 8000 bytes: only the first 4000 bytes (100 records) are asked for and read.
    std::vector<AudioStreamBasicDescription> many(120, Format(kAudioFormatLinearPCM, 24, 0x0C));
    // Record 110 starts at byte 4400, beyond the 4000 that are read, so the only 16-bit format
    // must go unnoticed.
    many[110] = Format(kAudioFormatLinearPCM, 16, 0x0C);
    {
        // The announced 8000 bytes are more than the 4800 the list has, so neither number can be
        // the source of the 4000 expected below.
        FormatsCodec codec(kAudioEncoderComponentType, many, 8000);
        EXPECT_FALSE(UQTUtils::AudioCodecSupports16BitPCM(kAudioEncoderComponentType, FourCC("test")));
        ASSERT_EQ(codec.sizesAsked.size(), 1u);
        EXPECT_EQ(codec.sizesAsked[0], 4000u);
    }
    // Record 99 fills bytes 3960 to 3999, the last place inside the cap. An off-by-one in the
    // record count would turn this result to false.
    many[99] = Format(kAudioFormatLinearPCM, 16, 0x0C);
    {
        FormatsCodec codec(kAudioEncoderComponentType, many, 8000);
        EXPECT_TRUE(UQTUtils::AudioCodecSupports16BitPCM(kAudioEncoderComponentType, FourCC("test")));
    }

    // A failed info call leaves no size to ask with, so no get call may follow it; a failed get
    // call has been made once.
    const struct {
        const char* what;
        ComponentResult info, get;
        size_t gets;
    } kFailures[] = {
        {"info fails", kAudioCodecUnknownPropertyError, noErr, 0},
        {"get fails", noErr, kAudioCodecBadPropertySizeError, 1},
    };
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.what);
        // The list holds a fitting 16-bit format, so without the failure the answer would be true.
        FormatsCodec codec(kAudioDecoderComponentType, {Format(kAudioFormatLinearPCM, 16, 0x0C)}, 0, c.info, c.get);
        EXPECT_FALSE(UQTUtils::AudioCodecSupports16BitPCM(kAudioDecoderComponentType, FourCC("test")));
        EXPECT_EQ(codec.fake->CallsOf(kAudioCodecGetPropertySelect).size(), c.gets);
        EXPECT_EQ(codec.fake->CallsOf(kComponentOpenSelect).size(), 1u);
        EXPECT_EQ(codec.fake->CallsOf(kComponentCloseSelect).size(), 1u);
        // Counts the instances still open, which catches a leak on the two failure paths.
        EXPECT_EQ(CountComponentInstances(codec.fake->Component()), 0);
    }

    // Another component type opens nothing, even when a component of it exists.
    FormatsCodec imageCodec(FourCC("imco"), {Format(kAudioFormatLinearPCM, 16, 0x0C)});
    // The fake has this very type and subtype and would report a fitting format, so false together
    // with an empty call list shows that the type is checked before anything is opened.
    EXPECT_FALSE(UQTUtils::AudioCodecSupports16BitPCM(FourCC("imco"), FourCC("test")));
    EXPECT_TRUE(imageCodec.fake->Calls().empty());
    // No component of the subtype: false.
    EXPECT_FALSE(UQTUtils::AudioCodecSupports16BitPCM(kAudioEncoderComponentType, FourCC("none")));
}

}   // namespace
