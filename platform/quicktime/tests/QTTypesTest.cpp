#include <QuickTime/QTTypes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Descriptions are kept in host order; this host is little-endian, so the images below are too.
template <class T>
std::vector<UInt8> BytesOf(const T& record)
{
    std::vector<UInt8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

TEST(QTTypesTest, ImageDescriptionFieldsLieAtTheirBytes)
{
    ImageDescription d{};
    d.idSize = 86 + 10;
    d.cType = FourCC("avc1");
    d.resvd1 = 0;
    d.resvd2 = 0;
    d.dataRefIndex = 1;
    d.version = 1;
    d.revisionLevel = 2;
    d.vendor = SInt32(FourCC("appl"));
    d.temporalQuality = 0x200;
    d.spatialQuality = 0x300;
    d.width = 720;
    d.height = 576;
    d.hRes = IntToFixed(72);
    d.vRes = IntToFixed(96);
    d.dataSize = 0x01020304;
    d.frameCount = 1;
    d.name[0] = 3;
    std::memcpy(&d.name[1], "AVC", 3);
    d.depth = 24;
    d.clutID = -1;

    std::vector<UInt8> expected = {
        0x60, 0x00, 0x00, 0x00,   // idSize 96
        '1', 'c', 'v', 'a',       // cType
        0x00, 0x00, 0x00, 0x00,   // resvd1
        0x00, 0x00,               // resvd2
        0x01, 0x00,               // dataRefIndex
        0x01, 0x00,               // version
        0x02, 0x00,               // revisionLevel
        'l', 'p', 'p', 'a',       // vendor
        0x00, 0x02, 0x00, 0x00,   // temporalQuality
        0x00, 0x03, 0x00, 0x00,   // spatialQuality
        0xD0, 0x02,               // width 720
        0x40, 0x02,               // height 576
        0x00, 0x00, 0x48, 0x00,   // hRes 72.0
        0x00, 0x00, 0x60, 0x00,   // vRes 96.0
        0x04, 0x03, 0x02, 0x01,   // dataSize
        0x01, 0x00,               // frameCount
        0x03, 'A', 'V', 'C',      // name: length byte, then text
    };
    expected.resize(82, 0x00);    // rest of the 32-byte name
    expected.insert(expected.end(), {
        0x18, 0x00,               // depth 24
        0xFF, 0xFF,               // clutID -1
    });
    EXPECT_EQ(BytesOf(d), expected);
}

TEST(QTTypesTest, SoundDescriptionV1FieldsLieAtTheirBytes)
{
    SoundDescriptionV1 d{};
    d.desc.descSize = 52;
    d.desc.dataFormat = FourCC("ac-3");
    d.desc.dataRefIndex = 1;
    d.desc.version = 1;
    d.desc.revlevel = 0;
    d.desc.vendor = 0;
    d.desc.numChannels = 2;
    d.desc.sampleSize = 16;
    d.desc.compressionID = -2;
    d.desc.packetSize = 0;
    d.desc.sampleRate = UnsignedFixed(48000) << 16;
    d.samplesPerPacket = 1536;
    d.bytesPerPacket = 0x11223344;
    d.bytesPerFrame = 5;
    d.bytesPerSample = 2;

    const std::vector<UInt8> expected = {
        0x34, 0x00, 0x00, 0x00,   // descSize 52
        '3', '-', 'c', 'a',       // dataFormat
        0x00, 0x00, 0x00, 0x00,   // resvd1
        0x00, 0x00,               // resvd2
        0x01, 0x00,               // dataRefIndex
        0x01, 0x00,               // version 1
        0x00, 0x00,               // revlevel
        0x00, 0x00, 0x00, 0x00,   // vendor
        0x02, 0x00,               // numChannels
        0x10, 0x00,               // sampleSize
        0xFE, 0xFF,               // compressionID -2
        0x00, 0x00,               // packetSize
        0x00, 0x00, 0x80, 0xBB,   // sampleRate 48000.0 (16.16)
        0x00, 0x06, 0x00, 0x00,   // samplesPerPacket 1536
        0x44, 0x33, 0x22, 0x11,   // bytesPerPacket
        0x05, 0x00, 0x00, 0x00,   // bytesPerFrame
        0x02, 0x00, 0x00, 0x00,   // bytesPerSample
    };
    EXPECT_EQ(BytesOf(d), expected);
    // The version 0 head is the first 36 bytes of the version 1 record.
    EXPECT_EQ(std::vector<UInt8>(expected.begin(), expected.begin() + 36), BytesOf(d.desc));
}

TEST(QTTypesTest, SoundDescriptionV2FieldsLieAtTheirBytes)
{
    SoundDescriptionV2 d{};
    d.descSize = 72;
    d.dataFormat = FourCC("lpcm");
    d.dataRefIndex = 1;
    d.version = 2;
    d.always3 = 3;
    d.always16 = 16;
    d.alwaysMinus2 = -2;
    d.always0 = 0;
    d.always65536 = 65536;
    d.sizeOfStructOnly = 72;
    d.audioSampleRate = 96000.0;
    d.numAudioChannels = 6;
    d.always7F000000 = 0x7F000000;
    d.constBitsPerChannel = 24;
    d.formatSpecificFlags = 0x0C;
    d.constBytesPerAudioPacket = 18;
    d.constLPCMFramesPerAudioPacket = 1;

    const std::vector<UInt8> expected = {
        0x48, 0x00, 0x00, 0x00,   // descSize 72
        'm', 'c', 'p', 'l',       // dataFormat
        0x00, 0x00, 0x00, 0x00,   // resvd1
        0x00, 0x00,               // resvd2
        0x01, 0x00,               // dataRefIndex
        0x02, 0x00,               // version 2
        0x00, 0x00,               // revlevel
        0x00, 0x00, 0x00, 0x00,   // vendor
        0x03, 0x00,               // always3
        0x10, 0x00,               // always16
        0xFE, 0xFF,               // alwaysMinus2
        0x00, 0x00,               // always0
        0x00, 0x00, 0x01, 0x00,   // always65536
        0x48, 0x00, 0x00, 0x00,   // sizeOfStructOnly 72
        0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xF7, 0x40,   // audioSampleRate 96000.0 (IEEE double)
        0x06, 0x00, 0x00, 0x00,   // numAudioChannels
        0x00, 0x00, 0x00, 0x7F,   // always7F000000
        0x18, 0x00, 0x00, 0x00,   // constBitsPerChannel 24
        0x0C, 0x00, 0x00, 0x00,   // formatSpecificFlags
        0x12, 0x00, 0x00, 0x00,   // constBytesPerAudioPacket 18
        0x01, 0x00, 0x00, 0x00,   // constLPCMFramesPerAudioPacket
    };
    EXPECT_EQ(BytesOf(d), expected);
}

UInt32 Load32(const UInt8* p)
{
    UInt32 v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(QTTypesTest, TimeRecordIsValueScaleAndBase)
{
    TimeRecord t{};
    t.value = 0x0102030405060708;
    t.scale = 600;
    const std::vector<UInt8> expected = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // value, 64 bits
        0x58, 0x02, 0x00, 0x00,                           // scale 600
        0x00, 0x00, 0x00, 0x00,                           // base: written 0
    };
    EXPECT_EQ(BytesOf(t), expected);
}

ComponentResult AcceptingEntry(ComponentParameters*, Handle)
{
    return noErr;
}

TEST(QTTypesTest, SpatialSettingsFieldsLieAtBytesZeroFourEightTen)
{
    ComponentDescription cd{FourCC("imco"), FourCC("tst2"), FourCC("test"), 0, 0};
    Component codec = RegisterComponent(&cd, AcceptingEntry, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(codec, nullptr);

    SCSpatialSettings s{};
    s.codecType = FourCC("avc1");
    s.codec = codec;
    s.depth = 24;
    s.spatialQuality = 0x300;
    UInt8 bytes[14];
    std::memcpy(bytes, &s, sizeof bytes);
    EXPECT_EQ(Load32(bytes), FourCC("avc1"));
    EXPECT_EQ(Load32(bytes + 4), LowAddressWord(codec));
    SInt16 depth;
    std::memcpy(&depth, bytes + 8, 2);
    EXPECT_EQ(depth, 24);
    EXPECT_EQ(Load32(bytes + 10), 0x300u);

    EXPECT_EQ(s.codec.Get(), codec);
    EXPECT_EQ(UnregisterComponent(codec), noErr);
    EXPECT_EQ(s.codec.Get(), nullptr);   // a stale component word reads as none
}

TEST(QTTypesTest, SampleReferenceAndExportRecordOffsets)
{
    SampleReference64Record r{};
    r.dataOffset.hi = 1;
    r.dataOffset.lo = 2;
    SInt64 offset;
    std::memcpy(&offset, &r, 8);
    EXPECT_EQ(offset, (SInt64(1) << 32) | 2);   // a native 64-bit offset at byte 0

    static_assert(offsetof(SampleReferenceRecord, sampleFlags) == 16 && sizeof(SampleReferenceRecord) == 18);
    static_assert(offsetof(SampleReference64Record, sampleFlags) == 20 && sizeof(SampleReference64Record) == 22);
    static_assert(offsetof(MovieExportGetDataParams, dataPtr) == 24 && offsetof(MovieExportGetDataParams, desc) == 40);
    SampleReferenceRecord records[2]{};
    records[1].dataOffset = 0x11223344;
    UInt8 bytes[36];
    std::memcpy(bytes, records, sizeof bytes);
    EXPECT_EQ(Load32(bytes + 18), 0x11223344u);   // records lie back to back, 18 bytes apart
}

TEST(QTTypesTest, Ref32RoundTripsAndForgetsDeadObjects)
{
    Handle h = NewHandle(4);
    ASSERT_NE(h, nullptr);
    Ref32<Handle> rh(h);
    EXPECT_EQ(rh.Word(), LowAddressWord(h));
    EXPECT_EQ(rh.Get(), h);
    EXPECT_EQ(Ref32<Handle>::FromWord(rh.Word()).Get(), h);
    DisposeHandle(h);
    EXPECT_EQ(rh.Get(), nullptr);

    ComponentDescription cd{FourCC("tsti"), FourCC("tst3"), FourCC("test"), 0, 0};
    Component c = RegisterComponent(&cd, AcceptingEntry, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    Ref32<ComponentInstance> ri(ci);
    EXPECT_EQ(ri.Get(), ci);
    EXPECT_EQ(Ref32<ComponentInstance>::FromWord(LowAddressWord(c)).Get(), nullptr);   // a component is no instance
    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(ri.Get(), nullptr);
    EXPECT_EQ(UnregisterComponent(c), noErr);

    EXPECT_EQ(Ref32<Handle>::FromWord(0x1234).Get(), nullptr);   // a made-up word names nothing
    EXPECT_EQ(Ref32<Handle>().Get(), nullptr);
}

}  // namespace
