/*
 * Checks the bytes of the image and sound descriptions made from Windows Media format headers.
 * BitmapInfo and WaveFormat build little-endian input headers, the Make functions turn them into
 * handles, and the tests compare fields, atoms and total sizes at fixed offsets. WaveChildren
 * splits a sound description's "wave" extension into its atoms, so their order can be checked too.
 * Atom sizes and types are read as big-endian, while the ASF values and the packed vendor fields
 * are read in host order through Host. The tests dispose of each handle after its last use.
 */
#include "parsers/asf/WMSampleDescriptions.h"

#include "qtutils/support/UQTUtilsSoundDescription.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes instead of casting the pointer, because the fields read this way can lie at odd
// or unaligned offsets.
template <class T> T Host(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A bitmap information header of 40 bytes followed by private data; its size field counts both.
Bytes BitmapInfo(const char (&compression)[5], int32_t width, int32_t height, const Bytes& privateData)
{
    Bytes b;
    // Four private bytes give a size field of 44.
    AppendLE32(b, uint32_t(40 + privateData.size()));
    AppendLE32(b, uint32_t(width));
    AppendLE32(b, uint32_t(height));
    AppendLE16(b, 1);    // planes
    AppendLE16(b, 24);   // bit count
    // The array reference admits four-character literals; the fifth element is the terminating
    // zero and is not copied.
    b.insert(b.end(), compression, compression + 4);
    // Fills the fields behind the compression code with zeros up to byte 40, where the private
    // data has to start.
    b.resize(40, 0);
    b.insert(b.end(), privateData.begin(), privateData.end());
    return b;
}

Bytes WaveFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t bytesPerSecond, uint16_t align, uint16_t bits,
                 const Bytes& extra)
{
    Bytes w;
    AppendLE16(w, tag);
    AppendLE16(w, channels);
    AppendLE32(w, rate);
    AppendLE32(w, bytesPerSecond);
    AppendLE16(w, align);
    AppendLE16(w, bits);
    // With this count the fixed part is 18 bytes long; the extra bytes begin at offset 18.
    AppendLE16(w, uint16_t(extra.size()));
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
}

// Returns a copy, which stays usable after the handle is disposed of.
Bytes Contents(Handle h) { return Bytes(*h, *h + GetHandleSize(h)); }

TEST(WMSampleDescriptionsTest, ImageDescriptionLayouts)
{
    const Bytes privateData = {0x4F, 0x1A, 0x02, 0x07};
    // The negative height shows that the sign survives the way into the description.
    const Bytes bi = BitmapInfo("WMV2", 320, -240, privateData);
    struct Case {
        const char* name;
        OSType vendor;
        int32_t asf1, asf2;
        size_t size;
    };
    // Each size is 44 bytes of bitmap header plus 98 of fixed parts, plus 16 for "ASF " and 272
    // for the vendor's "WMVE". The third case shows that "ASF " is left out unless both values are
    // above 0.
    const Case kCases[] = {{"plain", 0, 0, 0, 44 + 98},
                           {"ASF values", 0, 3, 5, 44 + 98 + 16},
                           {"one ASF value 0", 0, 3, 0, 44 + 98},
                           {"POPW", FourCC("POPW"), 0, 0, 44 + 98 + 272},
                           {"POPW with ASF values", FourCC("POPW"), 7, 9, 44 + 98 + 16 + 272}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ImageDescriptionHandle h = MakeImageDescriptionFromBitmapInfo(bi.data(), c.vendor, c.asf1, c.asf2, "Windows Media Video 8");
        ASSERT_NE(h, nullptr);
        const Bytes d = Contents(reinterpret_cast<Handle>(h));
        ASSERT_EQ(d.size(), c.size);
        // Refers into the handle's memory, so it must not be used after DisposeHandle.
        const ImageDescription& id = **h;
        EXPECT_EQ(size_t(id.idSize), c.size);
        EXPECT_EQ(id.cType, c.vendor ? FourCC("WMV ") : FourCC("WMV2"));
        EXPECT_EQ(id.dataRefIndex, 1);
        EXPECT_EQ(id.version, 1);
        EXPECT_EQ(id.vendor, SInt32(c.vendor));
        EXPECT_EQ(id.temporalQuality, 512u);
        EXPECT_EQ(id.spatialQuality, 512u);
        EXPECT_EQ(id.width, 320);
        EXPECT_EQ(id.height, -240);
        EXPECT_EQ(id.hRes, 72 << 16);
        EXPECT_EQ(id.frameCount, 1);
        EXPECT_EQ(id.name[0], 0);
        EXPECT_EQ(id.depth, 24);
        EXPECT_EQ(id.clutID, -1);
        // "strf": the header and private data unchanged.
        EXPECT_EQ(LoadBE32(&d[86]), 52u);
        EXPECT_EQ(LoadBE32(&d[90]), FourCC("strf"));
        // The payload starts at 94, behind 86 bytes of description and the atom's 8-byte header.
        EXPECT_EQ(Bytes(d.begin() + 94, d.begin() + 94 + 44), bi);
        // 86 + 52: the first byte after "strf". From here at moves past the optional atoms that
        // the case expects.
        size_t at = 138;
        if (c.asf1 > 0 && c.asf2 > 0) {
            EXPECT_EQ(LoadBE32(&d[at]), 16u);
            EXPECT_EQ(LoadBE32(&d[at + 4]), FourCC("ASF "));
            // The atom's size and type are big-endian, but its two values are in host order.
            EXPECT_EQ(Host<int32_t>(&d[at + 8]), c.asf1);
            EXPECT_EQ(Host<int32_t>(&d[at + 12]), c.asf2);
            at += 16;
        }
        if (c.vendor) {
            EXPECT_EQ(LoadBE32(&d[at]), 272u);
            EXPECT_EQ(LoadBE32(&d[at + 4]), FourCC("WMVE"));
            // "WMVE" consists of an 8-byte header, 256 bytes for the name with its zero, the first
            // four private bytes at 264 and the compression code at 268, which makes 272.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[at + 8])), "Windows Media Video 8");
            EXPECT_EQ(Bytes(d.begin() + long(at) + 264, d.begin() + long(at) + 268), privateData);
            EXPECT_EQ(Bytes(d.begin() + long(at) + 268, d.begin() + long(at) + 272), (Bytes{'W', 'M', 'V', '2'}));
            at += 272;
        }
        // Four bytes must remain for the end of the list. With both optional atoms, at is 138 + 16
        // + 272 = 426 and the size is 430.
        EXPECT_EQ(at + 4, d.size());
        EXPECT_EQ(LoadBE32(&d[at]), 0u);   // end of the list
        DisposeHandle(reinterpret_cast<Handle>(h));
    }

    // 40 bytes without private data: the private-data word of "WMVE" is 0; long names stop at 255 characters.
    const Bytes bare = BitmapInfo("WMV1", 16, 16, {});
    const std::string longName(300, 'n');
    ImageDescriptionHandle h = MakeImageDescriptionFromBitmapInfo(bare.data(), FourCC("POPW"), 0, 0, longName.c_str());
    ASSERT_NE(h, nullptr);
    const Bytes d = Contents(reinterpret_cast<Handle>(h));
    ASSERT_EQ(d.size(), 40u + 98 + 272);
    // "strf" is 48 bytes here, 8 of header and 40 of bitmap header, so "WMVE" starts at 134.
    const size_t wmve = 86 + 48;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[wmve + 8])), std::string(255, 'n'));
    EXPECT_EQ(Bytes(d.begin() + wmve + 264, d.begin() + wmve + 268), Bytes(4, 0));
    DisposeHandle(reinterpret_cast<Handle>(h));
}

// The children of the "wave" extension of a sound description: {type, payload}.
std::vector<std::pair<OSType, Bytes>> WaveChildren(const Bytes& d)
{
    std::vector<std::pair<OSType, Bytes>> children;
    // The extension follows the 52-byte version 1 description and has to fill the rest of the
    // handle exactly. Otherwise the list stays empty, and the callers' checks on the number of
    // children fail.
    if (d.size() < 60 || LoadBE32(&d[56]) != FourCC("wave") || LoadBE32(&d[52]) != d.size() - 52)
        return children;
    for (size_t at = 60; at + 8 <= d.size();) {
        const uint32_t size = LoadBE32(&d[at]);
        // A size under 8 could keep the loop from advancing, and one beyond the end would copy
        // bytes outside the description.
        if (size < 8 || at + size > d.size())
            break;
        // The terminator is an atom of 8 bytes with type 0, so it appears as a last child with an
        // empty payload and is part of the expected counts.
        children.push_back({LoadBE32(&d[at + 4]), Bytes(d.begin() + long(at) + 8, d.begin() + long(at + size))});
        at += size;
    }
    return children;
}

TEST(WMSampleDescriptionsTest, SoundDescriptionsByFormatTag)
{
    struct Case {
        const char* name;
        Bytes wave;
        OSType codec;
        // -1 is QuickTime's fixed compression and -2 its variable compression, which the WMA and
        // the "ms" codes get.
        int16_t compressionID;
        uint32_t samplesPerPacket;
        bool enda;
    };
    // Tags without a code of their own give "ms" followed by the tag: 0x164 becomes 0x6D730164.
    // The formula below also fits AC-3: (48000 x 1536 / 48000 + 64) / 128 x 128 = 1536. Tag 0x164
    // expects 0 although its numbers equal those of WMA2, and a byte rate of 0 gives 0 as well.
    const Case kCases[] = {
        {"16-bit PCM", WaveFormat(1, 2, 48000, 192000, 4, 16, {}), FourCC("sowt"), -1, 0, false},
        {"24-bit PCM", WaveFormat(1, 2, 48000, 288000, 6, 24, {}), FourCC("in24"), -1, 0, true},
        {"8-bit PCM", WaveFormat(1, 1, 8000, 8000, 1, 8, {}), FourCC("raw "), -1, 0, false},
        {"float 32", WaveFormat(3, 2, 48000, 384000, 8, 32, {}), FourCC("fl32"), -1, 0, true},
        {"a-law", WaveFormat(6, 1, 8000, 8000, 1, 8, {}), FourCC("alaw"), -1, 0, false},
        // S = ((44100 x 2973 / 16000) + 64) / 128 x 128 = 8192
        {"WMA2", WaveFormat(0x161, 2, 44100, 16000, 2973, 16, {0, 0, 0, 0, 0x1F, 0, 0, 0, 0, 0}), FourCC("WMA2"), -2,
         8192, false},
        {"WMA lossless", WaveFormat(0x163, 2, 44100, 16000, 2973, 16, {}), FourCC("WMAL"), -2, 8192, false},
        {"tag 0x164", WaveFormat(0x164, 2, 44100, 16000, 2973, 16, {}), 0x6D730164, -2, 0, false},
        {"AC-3 tag 0x2000", WaveFormat(0x2000, 6, 48000, 48000, 1536, 0, {}), 0x6D732000, -2, 1536, false},
        {"zero byte rate", WaveFormat(0x160, 1, 8000, 0, 64, 16, {}), FourCC("WMA1"), -2, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SoundDescriptionHandle h = MakeSoundDescriptionFromWaveFormat(c.wave.data(), 0, 0, 0);
        ASSERT_NE(h, nullptr);
        const Bytes d = Contents(reinterpret_cast<Handle>(h));
        const SoundDescriptionV1& v = *reinterpret_cast<const SoundDescriptionV1*>(*h);
        EXPECT_EQ(size_t(v.desc.descSize), d.size());
        EXPECT_EQ(v.desc.dataFormat, c.codec);
        EXPECT_EQ(v.desc.dataRefIndex, 1);
        EXPECT_EQ(v.desc.version, 1);
        EXPECT_EQ(v.desc.compressionID, c.compressionID);
        // The description holds at most 2 channels and 16 bits, so six channels become 2, and 24
        // or 32 bits become 16. The low bytes suffice for the values in the table.
        EXPECT_EQ(v.desc.numChannels, std::min<int16_t>(int16_t(c.wave[2]), 2));
        EXPECT_EQ(v.desc.sampleSize, std::min<int16_t>(int16_t(c.wave[14]), 16));
        EXPECT_EQ(v.desc.sampleRate, (uint32_t(c.wave[4]) | uint32_t(c.wave[5]) << 8 | uint32_t(c.wave[6]) << 16) << 16);
        EXPECT_EQ(v.samplesPerPacket, c.samplesPerPacket);
        const auto children = WaveChildren(d);
        // Children 0 to 2 are indexed below, so a shorter list has to stop the test here.
        ASSERT_GE(children.size(), 3u);
        EXPECT_EQ(children[0].first, FourCC("frma"));
        EXPECT_EQ(LoadBE32(children[0].second.data()), c.codec);
        EXPECT_EQ(children[1].first, c.codec);
        // PCM carries the 16 bytes before the extra-size field; the other tags carry the header
        // whole, such as 18 + 10 = 28 bytes for WMA2.
        const size_t carried = c.wave[0] == 1 && c.wave[1] == 0 ? 16 : c.wave.size();
        EXPECT_EQ(children[1].second, Bytes(c.wave.begin(), c.wave.begin() + long(carried)));
        // Without "enda" the third child is already the terminator, with type 0.
        EXPECT_EQ(children[2].first, c.enda ? FourCC("enda") : 0u);
        if (c.enda) {
            // A big-endian 1, which marks the samples as little-endian.
            EXPECT_EQ(children[2].second, (Bytes{0, 1}));
        }
        EXPECT_EQ(children.back().first, 0u);
        EXPECT_EQ(children.size(), c.enda ? 4u : 3u);
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
}

TEST(WMSampleDescriptionsTest, AACDescriptionAndASFValues)
{
    const Bytes wave = WaveFormat(0xFF, 2, 44100, 16000, 1, 16, {0x12, 0x10});
    SoundDescriptionHandle h = MakeSoundDescriptionFromWaveFormat(wave.data(), 0, 4, 6);
    ASSERT_NE(h, nullptr);
    const Bytes d = Contents(reinterpret_cast<Handle>(h));
    const SoundDescriptionV1& v = *reinterpret_cast<const SoundDescriptionV1*>(*h);
    EXPECT_EQ(v.desc.dataFormat, FourCC("mp4a"));
    // AAC gets its fixed frame length. The formula used for WMA would give (44100 x 1 / 16000 +
    // 64) / 128 x 128 = 0 here.
    EXPECT_EQ(v.samplesPerPacket, 1024u);
    EXPECT_EQ(v.bytesPerPacket, 1u);
    EXPECT_EQ(v.bytesPerFrame, 1u);
    EXPECT_EQ(v.bytesPerSample, 2u);
    const auto children = WaveChildren(d);
    // "frma", the wave data, "esds", "ASF " and the terminator, in this order.
    ASSERT_EQ(children.size(), 5u);
    EXPECT_EQ(children[2].first, FourCC("esds"));
    uint8_t esds[256];
    // The expected descriptor takes bits per second: 16000 bytes x 8 = 128000.
    const int n = UQTUtils::MakeM4ADescriptor(esds, 44100, kAudioChannelLayoutTag_Stereo, 128000, true, 2);
    // WaveChildren strips the 8-byte atom header, so the same bytes are skipped in the expected
    // descriptor.
    EXPECT_EQ(children[2].second, Bytes(esds + 8, esds + n));
    EXPECT_EQ(children[3].first, FourCC("ASF "));
    EXPECT_EQ(Host<int32_t>(&children[3].second[0]), 4);
    EXPECT_EQ(Host<int32_t>(&children[3].second[4]), 6);
    EXPECT_EQ(children[4].first, 0u);
    DisposeHandle(reinterpret_cast<Handle>(h));
}

TEST(WMSampleDescriptionsTest, PackedEncoderSettingsForPOPW)
{
    // extra bytes 4-5 hold the WMA2 encoder options.
    const Bytes wave = WaveFormat(0x161, 2, 44100, 16000, 2973, 16, {0, 0, 0, 0, 0x1F, 0x00, 0, 0, 0, 0});
    SoundDescriptionHandle h = MakeSoundDescriptionFromWaveFormat(wave.data(), FourCC("POPW"), 1, 2);
    ASSERT_NE(h, nullptr);
    const Bytes d = Contents(reinterpret_cast<Handle>(h));
    // 52 bytes of description and a "wave" atom of 52. The ASF values 1 and 2 passed above add
    // nothing in this form.
    ASSERT_EQ(d.size(), 104u);
    const SoundDescriptionV1& v = *reinterpret_cast<const SoundDescriptionV1*>(*h);
    EXPECT_EQ(v.desc.descSize, 104);
    EXPECT_EQ(v.desc.dataFormat, FourCC("WMA "));
    EXPECT_EQ(v.desc.vendor, SInt32(FourCC("POPW")));
    EXPECT_EQ(LoadBE32(&d[52]), 52u);
    EXPECT_EQ(LoadBE32(&d[56]), FourCC("wave"));
    EXPECT_EQ(Bytes(d.begin() + 60, d.begin() + 84), Bytes(24, 0));
    // The packed fields run without gaps from here: tag, block align, bytes per second, encoder
    // options, then one byte each for channels and bits.
    EXPECT_EQ(Host<uint16_t>(&d[84]), 0x161);
    EXPECT_EQ(Host<uint16_t>(&d[86]), 2973);
    EXPECT_EQ(Host<uint32_t>(&d[88]), 16000u);
    EXPECT_EQ(Host<uint16_t>(&d[92]), 0x1F);
    EXPECT_EQ(d[94], 2);
    EXPECT_EQ(d[95], 16);
    EXPECT_EQ(Bytes(d.begin() + 96, d.end()), Bytes(8, 0));
    DisposeHandle(reinterpret_cast<Handle>(h));

    // A header too short for its options gives 0 there instead of reading past it.
    const Bytes shortWave = WaveFormat(0x162, 1, 22050, 4000, 742, 16, {1, 2});
    h = MakeSoundDescriptionFromWaveFormat(shortWave.data(), FourCC("POPW"), 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Host<uint16_t>(reinterpret_cast<const uint8_t*>(*h) + 92), 0);
    DisposeHandle(reinterpret_cast<Handle>(h));
}

}   // namespace
