// The standard compression component: records copied at exactly their size, settings containers that
// survive into a fresh instance, and the headless settings request.

#include <ByteOrder.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Gives each test its own component instance, so settings made in one do not reach the next.
class StandardCompressionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        sc = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
        ASSERT_NE(sc, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when there may be no instance to close.
        if (sc)
            CloseComponent(sc);
        // The environment belongs to the whole process. Clearing it here keeps a cancel from
        // reaching later tests, even when an ASSERT ends its test early.
        unsetenv("QT_SC_DIALOG");
    }
    ComponentInstance sc = nullptr;
};

// Copies the data of the first atom of this type at the container's top level, so the result does
// not depend on the container staying around. A missing atom gives an empty vector, which the
// callers catch by checking the size.
std::vector<UInt8> LeafOf(QTAtomContainer c, OSType type)
{
    const QTAtom a = QTFindChildByIndex(c, kParentAtomIsContainer, type, 1, nullptr);
    SInt32 size = 0;
    Ptr p = nullptr;
    if (!a || QTGetAtomDataPtr(c, a, &size, &p) != noErr)
        return {};
    return std::vector<UInt8>(reinterpret_cast<UInt8*>(p), reinterpret_cast<UInt8*>(p) + size);
}

TEST_F(StandardCompressionTest, GetInfoWritesExactlyTheRecordSize)
{
    struct Case {
        OSType type;
        size_t size;
    } cases[] = {{scSpatialSettingsType, 14}, {scTemporalSettingsType, 12}, {scDataRateSettingsType, 16},
                 {scCodecFlagsType, 2},       {scCodecSettingsType, 4},     {scColorTableType, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(size_t(SCInfoRecordSize(c.type)), c.size);
        // The record is written 8 bytes into a patterned buffer, so a write too far on either side
        // shows. For a 14-byte record only bytes 8 to 21 may change.
        std::vector<UInt8> buffer(64, 0xA5);
        ASSERT_EQ(SCGetInfo(sc, c.type, buffer.data() + 8), noErr);
        for (size_t i = 0; i < buffer.size(); ++i) {
            if (i < 8 || i >= 8 + c.size) {
                EXPECT_EQ(buffer[i], 0xA5) << "byte " << i << " of type " << std::hex << c.type;
            }
        }
        // SCSetInfo reads exactly the record too: bytes past it do not matter.
        std::vector<UInt8> in(buffer.begin() + 8, buffer.begin() + 8 + c.size);
        // The tail gets another pattern than the one used for reading, and the record itself is
        // the one just obtained, so the values set are ones the component gave out.
        in.resize(64, 0x5A);
        EXPECT_EQ(SCSetInfo(sc, c.type, in.data()), noErr);
    }
    // The spatial default the instance starts with is written in full.
    alignas(4) SCSpatialSettings sp{};
    ASSERT_EQ(SCGetInfo(sc, scSpatialSettingsType, &sp), noErr);
    const CodecQ quality = sp.spatialQuality;   // a packed field: copied before comparing
    EXPECT_EQ(quality, UInt32(codecNormalQuality));
}

TEST_F(StandardCompressionTest, UnknownInfoTypeWritesNothing)
{
    for (OSType type : {FourCC("xxxx"), FourCC("prog"), OSType(0)}) {
        std::vector<UInt8> buffer(32, 0xC3);
        EXPECT_EQ(SCGetInfo(sc, type, buffer.data()), scTypeNotFoundErr);
        EXPECT_EQ(SCSetInfo(sc, type, buffer.data()), scTypeNotFoundErr);
        // Checked after both calls, so neither the get nor the set may have touched the buffer.
        EXPECT_EQ(std::vector<UInt8>(32, 0xC3), buffer);
        EXPECT_EQ(SCInfoRecordSize(type), 0);
    }
    // A known type with no place to write to is a different error from an unknown type.
    EXPECT_EQ(SCGetInfo(sc, scSpatialSettingsType, nullptr), paramErr);
}

TEST_F(StandardCompressionTest, SettingsSurviveAContainerIntoAFreshInstance)
{
    const Component codec = FindNextComponent(nullptr, nullptr);   // any live component stands for a codec
    alignas(4) SCSpatialSettings sp{FourCC("jpeg"), Ref32<CodecComponent>(codec), 24, codecHighQuality};
    SCTemporalSettings tp{codecLowQuality, 25 << 16, 12};
    SCDataRateSettings dr{500000, 40, codecMinQuality, codecLowQuality};
    CodecFlags flags = 0x0123;
    const char settingsBytes[] = "codec private settings";
    // The size counts the string's closing zero, so 23 bytes must come back later.
    Handle cdec = NewHandle(sizeof(settingsBytes));
    std::memcpy(*cdec, settingsBytes, sizeof(settingsBytes));
    // The record for codec settings is a 32-bit word that stands for the handle, not the settings
    // bytes themselves.
    UInt32 cdecWord = Ref32<Handle>(cdec).Word();
    ASSERT_EQ(SCSetInfo(sc, scSpatialSettingsType, &sp), noErr);
    ASSERT_EQ(SCSetInfo(sc, scTemporalSettingsType, &tp), noErr);
    ASSERT_EQ(SCSetInfo(sc, scDataRateSettingsType, &dr), noErr);
    ASSERT_EQ(SCSetInfo(sc, scCodecFlagsType, &flags), noErr);
    ASSERT_EQ(SCSetInfo(sc, scCodecSettingsType, &cdecWord), noErr);
    DisposeHandle(cdec);   // the instance keeps its own copy

    QTAtomContainer settings = nullptr;
    ASSERT_EQ(SCGetSettingsAsAtomContainer(sc, &settings), noErr);
    ASSERT_NE(settings, nullptr);
    // Big-endian atoms at the published sizes.
    const std::vector<UInt8> sptl = LeafOf(settings, scSpatialSettingsType);
    ASSERT_EQ(sptl.size(), 14u);
    EXPECT_EQ(LoadBE32(&sptl[0]), FourCC("jpeg"));
    // Depth 24 as a big-endian 16-bit value is the bytes 0 and 24. Bytes 4 to 7 before it hold the
    // codec component and are not compared here.
    EXPECT_EQ(sptl[8], 0);
    EXPECT_EQ(sptl[9], 24);
    EXPECT_EQ(LoadBE32(&sptl[10]), UInt32(codecHighQuality));
    const std::vector<UInt8> tprl = LeafOf(settings, scTemporalSettingsType);
    ASSERT_EQ(tprl.size(), 12u);
    // The frame rate is 16.16 fixed point, so 25 frames a second is 25 << 16. It follows the
    // 4-byte quality.
    EXPECT_EQ(LoadBE32(&tprl[4]), UInt32(25 << 16));
    const std::vector<UInt8> drat = LeafOf(settings, scDataRateSettingsType);
    ASSERT_EQ(drat.size(), 16u);
    EXPECT_EQ(LoadBE32(&drat[0]), 500000u);
    const std::vector<UInt8> cflg = LeafOf(settings, scCodecFlagsType);
    ASSERT_EQ(cflg.size(), 2u);
    EXPECT_EQ(cflg[0], 0x01);
    EXPECT_EQ(cflg[1], 0x23);
    // The atom carries the contents of the handle. A handle word would mean nothing to whoever
    // reads the container later.
    EXPECT_EQ(LeafOf(settings, scCodecSettingsType).size(), sizeof(settingsBytes));

    ComponentInstance fresh = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(SCSetSettingsFromAtomContainer(fresh, settings), noErr);
    // Disposed before anything is read back, so the fresh instance must answer from what it took
    // over.
    QTDisposeAtomContainer(settings);
    // Compares the raw records of both instances byte for byte. Codec settings are left out, since
    // their record is a handle word; their contents are compared below.
    auto same = [&](OSType type) {
        const size_t n = size_t(SCInfoRecordSize(type));
        std::vector<UInt8> a(n), b(n);
        EXPECT_EQ(SCGetInfo(sc, type, a.data()), noErr);
        EXPECT_EQ(SCGetInfo(fresh, type, b.data()), noErr);
        EXPECT_EQ(a, b) << std::hex << type;
    };
    same(scSpatialSettingsType);
    same(scTemporalSettingsType);
    same(scDataRateSettingsType);
    same(scCodecFlagsType);
    UInt32 word = 0;
    ASSERT_EQ(SCGetInfo(fresh, scCodecSettingsType, &word), noErr);
    // The word is turned back into a handle, which the caller owns and disposes of, apart from
    // closing the instance.
    Handle copy = Ref32<Handle>::FromWord(word).Get();
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(size_t(GetHandleSize(copy)), sizeof(settingsBytes));
    EXPECT_EQ(std::memcmp(*copy, settingsBytes, sizeof(settingsBytes)), 0);
    DisposeHandle(copy);
    CloseComponent(fresh);
}

TEST_F(StandardCompressionTest, MalformedContainerLeavesSettings)
{
    SCTemporalSettings tp{1, 2, 3};
    ASSERT_EQ(SCSetInfo(sc, scTemporalSettingsType, &tp), noErr);
    Handle junk = NewHandle(40);
    std::memset(*junk, 0xFF, 40);
    // Forty bytes of 0xFF do not form an atom container. Which error comes back is left open; what
    // counts is that the settings made before the call survive it.
    EXPECT_NE(SCSetSettingsFromAtomContainer(sc, junk), noErr);
    DisposeHandle(junk);
    SCTemporalSettings back{};
    ASSERT_EQ(SCGetInfo(sc, scTemporalSettingsType, &back), noErr);
    EXPECT_EQ(back.keyFrameRate, 3);
}

TEST_F(StandardCompressionTest, RequestImageSettingsAcceptsOrCancels)
{
    alignas(4) SCSpatialSettings before{};
    ASSERT_EQ(SCGetInfo(sc, scSpatialSettingsType, &before), noErr);
    EXPECT_EQ(SCRequestImageSettings(sc), noErr);
    // With the variable unset the request accepted at once; this value makes it answer as a user
    // who cancels.
    setenv("QT_SC_DIALOG", "cancel", 1);
    EXPECT_EQ(SCRequestImageSettings(sc), scUserCancelled);
    alignas(4) SCSpatialSettings after{};
    ASSERT_EQ(SCGetInfo(sc, scSpatialSettingsType, &after), noErr);
    // The first copy was taken before both requests, so neither accepting nor cancelling may
    // change the settings. Both records start zeroed, which lets the whole of them be compared.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
}

}   // namespace
