/*
 * Checks how Matroska track records turn into QuickTime codec types, image and sound descriptions,
 * and the atoms appended to them. A typical test builds a Track, passes its record with a settings
 * struct to a description maker, copies the returned handle with HandleBytes and compares it with
 * bytes assembled by Cat, Atom, BE16 and BE32. Expected data is big-endian, while the fixed
 * description fields are read through the native structs. The offsets 86 (image) and 36, 52 or 72
 * (sound version 0, 1 or 2) mark where extensions begin. Description handles go back through
 * DisposeHandle, and raw atom buffers through free.
 */
#include "parsers/matroska/MatroskaCodecMapping.h"

#include <CarbonCore/MacMemory.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A track record as the walker leaves it, owning its strings and private data.
struct Track {
    // The id and private data are allocated on the C heap because the destructor hands the whole
    // record to EBMLFreeRecord, so the record must own its buffers. The audio defaults of 48000 Hz
    // and 2 channels apply to video tracks too; tests overwrite fields of t afterwards where they
    // need other values.
    Track(uint64_t type, const char* codecID, const Bytes& codecPrivate = {})
    {
        t.TrackType = type;
        t.TrackNumber = 1;
        t.CodecID = strdup(codecID);
        // Empty private data leaves the pointer null and the size 0, as t{} set them, so "no
        // private data" is a distinct case and not a zero-length allocation.
        if (!codecPrivate.empty()) {
            t.CodecPrivate.data = static_cast<uint8_t*>(std::malloc(codecPrivate.size()));
            std::memcpy(t.CodecPrivate.data, codecPrivate.data(), codecPrivate.size());
            t.CodecPrivate.size = static_cast<int32_t>(codecPrivate.size());
        }
        t.Audio.SamplingFrequency = 48000;
        t.Audio.Channels = 2;
    }
    ~Track() { EBMLFreeRecord(kTrackEntrySchema, &t); }
    // Value-initialised before the constructor body runs, so fields the constructor doesn't set,
    // such as TrackUID and Video.ColourSpace, start at zero.
    MatroskaTrack t{};
};

// Shifting the value, not copying its memory, gives the same big-endian bytes on hosts of either
// byte order.
Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes BE16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The size field counts its own 8-byte header: an 8-byte payload gives a 16-byte atom whose size
// reads 16. The type must supply at least four characters; exactly four are used.
Bytes Atom(const char* type, const Bytes& payload)
{
    return Cat({BE32(8 + payload.size()), Bytes(type, type + 4), payload});
}
// A bare header of size 8 and type 0, which closes the atom list inside a "wave" atom.
Bytes Terminator() { return Bytes{0, 0, 0, 8, 0, 0, 0, 0}; }

// Returns a copy, so the bytes stay usable after the handle is resized or disposed. The length
// comes from GetHandleSize and not from the description's own size field, which lets tests check
// the two separately.
Bytes HandleBytes(void* handle)
{
    Handle h = static_cast<Handle>(handle);
    return Bytes(reinterpret_cast<uint8_t*>(*h), reinterpret_cast<uint8_t*>(*h) + GetHandleSize(h));
}

// The extensions behind base, as {type, payload}.
std::vector<std::pair<std::string, Bytes>> Extensions(const Bytes& d, size_t base)
{
    // Base must not exceed d.size(), because the loop subtracts unsigned values. The size check
    // below keeps pos within the data after each step.
    std::vector<std::pair<std::string, Bytes>> out;
    size_t pos = base;
    while (d.size() - pos >= 8) {
        const uint32_t size = (d[pos] << 24) | (d[pos + 1] << 16) | (d[pos + 2] << 8) | d[pos + 3];
        // A size below 8 couldn't cover its own header, and a size of 0 would never advance. The
        // walk ends quietly here, so callers check the number or content of the entries to notice
        // a broken tail.
        if (size < 8 || size > d.size() - pos)
            break;
        out.emplace_back(std::string(d.begin() + pos + 4, d.begin() + pos + 8), Bytes(d.begin() + pos + 8, d.begin() + pos + size));
        pos += size;
    }
    return out;
}

// A BITMAPINFOHEADER: 40 bytes, little-endian, compression at 16 in reading order.
Bytes BitmapInfo(const char* compression, const Bytes& extra = {})
{
    Bytes b(40, 0);
    // Only the low byte of the size is written, so extra has to stay below 216 bytes for the field
    // to match the real length. The Theora case adds 12 bytes, which gives 52.
    b[0] = 40 + extra.size();
    std::memcpy(b.data() + 16, compression, 4);
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// Xiph lacing of packets.
Bytes XiphLaced(const std::vector<Bytes>& packets)
{
    // The first byte is the packet count minus one, so the list must hold 1 to 256 packets. The
    // last packet's size is not written; a reader takes whatever remains. Packets of 7, 4 and 300
    // bytes start with 2, 7, 4.
    Bytes out{uint8_t(packets.size() - 1)};
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        size_t n = packets[i].size();
        // A size is a run of 255s ended by a byte below 255. A 255-byte packet is therefore
        // written as 255, 0; without that closing 0 the reader would run on into the next size.
        for (; n >= 255; n -= 255)
            out.push_back(255);
        out.push_back(uint8_t(n));
    }
    for (const Bytes& p : packets)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each row gives a track type, codec id, private data and colour space with the code expected from
// them. The "too short" rows sit just below a length limit for the image cases: 39 bytes against a
// 40-byte bitmap header and 85 against an 86-byte image description. Both then fall back to
// ColourSpace. The "other type" row shows that a known video id yields 0 when the track type is 3.
TEST(MatroskaCodecMappingTest, FourCCsFromCodecIDs)
{
    struct Case {
        const char* name;
        uint64_t type;
        const char* codecID;
        Bytes codecPrivate;
        uint64_t colourSpace;
        OSType expected;
    };
    // An image description that begins with its size field, so the codec type is at offset 4. The
    // size itself stays zero, which means the type has to be found without a valid size.
    Bytes qtImage(86, 0);
    std::memcpy(qtImage.data() + 4, "SVQ3", 4);
    // The same length but with the size field left out, which moves the type to offset 0.
    Bytes qtImageNoSize(86, 0);
    std::memcpy(qtImageNoSize.data(), "SVQ1", 4);
    // 36 bytes is the length of a version 0 sound description; the 35-byte row below must give 0.
    Bytes qtSound(36, 0);
    std::memcpy(qtSound.data() + 4, "QDM2", 4);
    // For ACM tracks the code is "ms" in the upper 16 bits and the little-endian format tag in the
    // lower ones: bytes 55 00 read as 0x0055 and give 0x6D730055.
    const Case kCases[] = {
        {"AVC", 1, "V_MPEG4/ISO/AVC", {}, 0, FourCC("avc1")},
        {"ASP", 1, "V_MPEG4/ISO/ASP", {}, 0, FourCC("mp4v")},
        {"Theora", 1, "V_THEORA", {}, 0, FourCC("XiTh")},
        {"VFW DIVX", 1, "V_MS/VFW/FOURCC", BitmapInfo("DIVX"), 0, FourCC("DIVX")},
        {"VFW too short", 1, "V_MS/VFW/FOURCC", Bytes(39, 0), FourCC("I420"), FourCC("I420")},
        {"unknown video with ColourSpace", 1, "V_NOPE", {}, FourCC("I420"), FourCC("I420")},
        {"QuickTime video with size", 1, "V_QUICKTIME", qtImage, 0, FourCC("SVQ3")},
        {"QuickTime video without size", 1, "V_QUICKTIME", qtImageNoSize, 0, FourCC("SVQ1")},
        {"QuickTime video too short", 1, "V_QUICKTIME", Bytes(85, 1), 7, 7},
        {"ACM MP3", 2, "A_MS/ACM", Cat({{0x55, 0x00}, Bytes(16, 0)}), 0, 0x6D730055},
        {"ACM too short", 2, "A_MS/ACM", Bytes(13, 1), 0, 0},
        {"QuickTime audio", 2, "A_QUICKTIME", qtSound, 0, FourCC("QDM2")},
        {"QuickTime audio too short", 2, "A_QUICKTIME", Bytes(35, 1), 0, 0},
        {"AAC HE", 2, "A_AAC/MPEG4/LC/SBR", {}, 0, FourCC("mp4a")},
        {"AC-3", 2, "A_AC3", {}, 0, FourCC("ac-3")},
        {"float PCM", 2, "A_PCM/FLOAT/IEEE", {}, 0, FourCC("lpcm")},
        {"unknown audio", 2, "A_NOPE", {}, 0, 0},
        {"subtitles", 0x11, "S_TEXT/UTF8", {}, 0, FourCC("SRT ")},
        {"other type", 3, "V_MPEG4/ISO/AVC", {}, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Track track(c.type, c.codecID, c.codecPrivate);
        track.t.Video.ColourSpace = c.colourSpace;
        EXPECT_EQ(MatroskaCodecFourCC(&track.t), c.expected);
    }
    EXPECT_EQ(MatroskaCodecFourCC(nullptr), 0u);
}

// Compares the fields of a freshly built description one by one, then covers a call without a
// track and a call without a codec type.
TEST(MatroskaCodecMappingTest, ImageDescriptionFields)
{
    const MatroskaVideoSettings settings{FourCC("avc1"), 320, 240, 1.0, 25.0, 0};
    Bytes avcC = {0x01, 0x64, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x00};
    Track track(1, "V_MPEG4/ISO/AVC", avcC);
    ImageDescriptionHandle h = nullptr;
    ASSERT_EQ(MakeMatroskaImageDescription(settings, &track.t, &h), 0);
    const Bytes d = HandleBytes(h);
    // 86 fixed bytes plus the "avcC" atom, which is an 8-byte header and the 8 private bytes. This
    // must hold before the code below slices d at 86.
    ASSERT_EQ(d.size(), 86u + 16u);
    // Points into the handle's block, so it is valid only until DisposeHandle below.
    const ImageDescription* id = *h;
    EXPECT_EQ(id->idSize, 102);
    EXPECT_EQ(id->cType, FourCC("avc1"));
    EXPECT_EQ(id->dataRefIndex, 1);
    EXPECT_EQ(id->version, 1);
    EXPECT_EQ(id->revisionLevel, 1);
    EXPECT_EQ(id->vendor, 0);
    EXPECT_EQ(id->temporalQuality, 512u);
    EXPECT_EQ(id->spatialQuality, 512u);
    EXPECT_EQ(id->width, 320);
    EXPECT_EQ(id->height, 240);
    // Resolutions are 16.16 fixed point: 0x0048 in the upper half is 72 dpi.
    EXPECT_EQ(id->hRes, 0x00480000);
    EXPECT_EQ(id->vRes, 0x00480000);
    EXPECT_EQ(id->dataSize, 0);
    EXPECT_EQ(id->frameCount, 1);
    // The name is a Pascal string: byte 0 holds the length and the text starts at byte 1, with no
    // terminator to rely on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id->name + 1), id->name[0]), "AVC/H.264");
    EXPECT_EQ(id->depth, 24);
    EXPECT_EQ(id->clutID, -1);
    EXPECT_EQ(Bytes(d.begin() + 86, d.end()), Atom("avcC", avcC));
    DisposeHandle(reinterpret_cast<Handle>(h));

    // With no track there is no codec id to name and no private data to attach, so the name is
    // empty and the handle is the bare 86 bytes. The "raw " type also raises the depth from 24 to
    // 32.
    const MatroskaVideoSettings raw{FourCC("raw "), 16, 16, 1.0, 25.0, 0};
    ASSERT_EQ(MakeMatroskaImageDescription(raw, nullptr, &h), 0);
    EXPECT_EQ((*h)->depth, 32);
    EXPECT_EQ((*h)->name[0], 0);
    EXPECT_EQ(GetHandleSize(reinterpret_cast<Handle>(h)), 86);
    DisposeHandle(reinterpret_cast<Handle>(h));

    const MatroskaVideoSettings none{0, 16, 16, 1.0, 25.0, 0};
    // A non-null marker that is never dereferenced. It proves that the failing call clears the
    // output itself; starting from null would hide a call that left it untouched.
    h = reinterpret_cast<ImageDescriptionHandle>(1);
    EXPECT_EQ(MakeMatroskaImageDescription(none, nullptr, &h), -50);
    EXPECT_EQ(h, nullptr);
}

// Covers the cases where the codec type or the extensions differ from what the settings ask for,
// mostly depending on whether private data is present and readable.
TEST(MatroskaCodecMappingTest, VideoEdgeCases)
{
    {   // a Windows "DIVX" track is MPEG-4 with its bitmap header kept as "strf"
        const Bytes bih = BitmapInfo("DIVX");
        Track track(1, "V_MS/VFW/FOURCC", bih);
        ImageDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaImageDescription({MatroskaCodecFourCC(&track.t), 640, 480, 1, 25, 0}, &track.t, &h), 0);
        EXPECT_EQ((*h)->cType, FourCC("DIVX"));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*h)->name + 1), (*h)->name[0]), "MPEG-4");
        const Bytes d = HandleBytes(h);
        EXPECT_EQ(Bytes(d.begin() + 86, d.end()), Atom("strf", bih));
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    {   // AVC without private data becomes "H264" without extension
        Track track(1, "V_MPEG4/ISO/AVC");
        ImageDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaImageDescription({FourCC("avc1"), 8, 8, 1, 25, 0}, &track.t, &h), 0);
        EXPECT_EQ((*h)->cType, FourCC("H264"));
        // An idSize equal to the 86-byte base means that no extension was appended.
        EXPECT_EQ((*h)->idSize, 86);
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    {   // MPEG-4 Visual without private data becomes "DIVX"; with it, an "esds"
        Track bare(1, "V_MPEG4/ISO/ASP");
        ImageDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaImageDescription({FourCC("mp4v"), 8, 8, 1, 25, 0}, &bare.t, &h), 0);
        EXPECT_EQ((*h)->cType, FourCC("DIVX"));
        EXPECT_EQ((*h)->idSize, 86);
        DisposeHandle(reinterpret_cast<Handle>(h));
        const Bytes vol = {0x00, 0x00, 0x01, 0xB0, 0x01};
        Track track(1, "V_MPEG4/ISO/ASP", vol);
        // A track number wider than 16 bits: 0x10002 must appear in the ES_ID as 00 02.
        track.t.TrackNumber = 0x10002;
        ASSERT_EQ(MakeMatroskaImageDescription({FourCC("mp4v"), 8, 8, 1, 25, 0}, &track.t, &h), 0);
        const Bytes d = HandleBytes(h);
        // Each descriptor has a 5-byte header, a tag and a four-byte size, and sizes count what
        // follows the header. The 5 private bytes become 10 with their header. The decoder
        // configuration holds 13 fixed bytes plus those 10, so 23. The outer size is 3 for ES_ID
        // and flags, 5 for the inner header, 13 + 10, and 6 for the last descriptor, so 37.
        const Bytes esds = Cat({
            {0, 0, 0, 0},                                     // version, flags
            {0x03, 0x80, 0x80, 0x80, 3 + 5 + 13 + 10 + 6},   // ES_Descriptor
            {0x00, 0x02, 0x00},                               // ES_ID (low 16 bits of the track number), flags
            {0x04, 0x80, 0x80, 0x80, 13 + 10},               // DecoderConfigDescriptor
            {0x20, 0x11},                                     // MPEG-4 Visual, visual stream
            Bytes(11, 0),                                     // buffer size, bit rates
            {0x05, 0x80, 0x80, 0x80, 5},                      // DecoderSpecificInfo
            vol,
            {0x06, 0x80, 0x80, 0x80, 0x01, 0x02},             // SLConfigDescriptor
        });
        EXPECT_EQ(Bytes(d.begin() + 86, d.end()), Atom("esds", esds));
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    {   // Theora inside a Windows header: "strf" and then the Theora headers from byte 40 as "XdxT"
        // Laced, these are 02 03 02 and then the packets; the last size, 4, is implied. The first
        // bytes 0x80, 0x81 and 0x82 mark the three Theora header packets, which end up in "tCtH",
        // "tCt#" and "tCtC".
        const Bytes headers = XiphLaced({{0x80, 't', 'h'}, {0x81, 'c'}, {0x82, 's', 's', 's'}});
        const Bytes bih = BitmapInfo("theo", headers);
        Track track(1, "V_MS/VFW/FOURCC", bih);
        // Wider than 32 bits on purpose: the "oCtN" atom holds just the low half, 0x34567890.
        track.t.TrackUID = 0x1234567890ull;
        ImageDescriptionHandle h = nullptr;
        // The requested type "theo" is replaced by "XiTh" in the result.
        ASSERT_EQ(MakeMatroskaImageDescription({FourCC("theo"), 8, 8, 1, 25, 0}, &track.t, &h), 0);
        EXPECT_EQ((*h)->cType, FourCC("XiTh"));
        const auto ext = Extensions(HandleBytes(h), 86);
        ASSERT_EQ(ext.size(), 2u);
        EXPECT_EQ(ext[0].first, "strf");
        EXPECT_EQ(ext[0].second, bih);
        EXPECT_EQ(ext[1].first, "XdxT");
        EXPECT_EQ(ext[1].second, Cat({Atom("oCtN", BE32(0x34567890)), Atom("tCtH", {0x80, 't', 'h'}),
                                      Atom("tCt#", {0x81, 'c'}), Atom("tCtC", {0x82, 's', 's', 's'})}));
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    {   // Theora whose lacing runs out: the description stays, without extension
        // The count byte promises two explicit sizes, but both remaining bytes are 255, so not
        // even the first size ends. The call still returns 0, because unusable private data costs
        // the extension and not the description.
        Track track(1, "V_THEORA", {0x02, 0xFF, 0xFF});
        ImageDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaImageDescription({FourCC("XiTh"), 8, 8, 1, 25, 0}, &track.t, &h), 0);
        EXPECT_EQ((*h)->idSize, 86);
        EXPECT_EQ(GetHandleSize(reinterpret_cast<Handle>(h)), 86);
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
}

// A big-endian image description as a QuickTime file holds it, 86 bytes plus one extension.
Bytes BigEndianImageDescription(bool withSize)
{
    // These fields take 50 bytes. The 32-byte name, the depth and the colour table id bring them
    // to 86, and the "SMI " atom adds 12, which is the 98 in the size field. The values differ
    // from one another in many places so that a swapped or shifted field shows up.
    Bytes d = Cat({BE32(86 + 12), Bytes{'S', 'V', 'Q', '3'}, BE32(0x01020304), BE16(0x0506), BE16(1), BE16(2),
                   BE16(3), BE32(FourCC("appl")), BE32(0x200), BE32(0x300), BE16(352), BE16(288), BE32(0x00480000),
                   BE32(0x00480000), BE32(1000), BE16(1)});
    Bytes name(32, 0);
    name[0] = 4;
    std::memcpy(name.data() + 1, "SVQ3", 4);
    d = Cat({d, name, BE16(24), BE16(0xFFFF), Atom("SMI ", {1, 2, 3, 4})});
    // Without the size the data is 94 bytes and starts at the codec type. The result must still be
    // a full 98-byte description.
    return withSize ? d : Bytes(d.begin() + 4, d.end());
}

// Private data that is itself an image description takes precedence over the settings: these ask
// for 1 by 1 pixels, yet 352 by 288 must come out. Fixed fields are converted to native order, and
// both layouts must give the same result.
TEST(MatroskaCodecMappingTest, EmbeddedQuickTimeImageDescriptions)
{
    for (bool withSize : {true, false}) {
        SCOPED_TRACE(withSize ? "with size" : "without size");
        Track track(1, "V_QUICKTIME", BigEndianImageDescription(withSize));
        ImageDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaImageDescription({MatroskaCodecFourCC(&track.t), 1, 1, 1, 25, 0}, &track.t, &h), 0);
        // Checked first because the struct reads and the slice at 86 below depend on this length.
        ASSERT_EQ(GetHandleSize(reinterpret_cast<Handle>(h)), 98);
        const ImageDescription* id = *h;
        EXPECT_EQ(id->idSize, 98);
        EXPECT_EQ(id->cType, FourCC("SVQ3"));
        EXPECT_EQ(id->resvd1, 0x01020304);
        EXPECT_EQ(id->resvd2, 0x0506);
        EXPECT_EQ(id->dataRefIndex, 1);
        EXPECT_EQ(id->version, 2);
        EXPECT_EQ(id->revisionLevel, 3);
        EXPECT_EQ(id->vendor, static_cast<SInt32>(FourCC("appl")));
        EXPECT_EQ(id->temporalQuality, 0x200u);
        EXPECT_EQ(id->spatialQuality, 0x300u);
        EXPECT_EQ(id->width, 352);
        EXPECT_EQ(id->height, 288);
        EXPECT_EQ(id->hRes, 0x00480000);
        EXPECT_EQ(id->dataSize, 1000);
        EXPECT_EQ(id->frameCount, 1);
        EXPECT_EQ(id->name[0], 4);
        EXPECT_EQ(id->depth, 24);
        EXPECT_EQ(id->clutID, -1);
        const Bytes d = HandleBytes(h);
        EXPECT_EQ(Bytes(d.begin() + 86, d.end()), Atom("SMI ", {1, 2, 3, 4}));   // extensions stay big-endian
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
}

TEST(MatroskaCodecMappingTest, SoundDescriptionVersions)
{
    {   // stereo AAC at 48 kHz: version 1 with its packet fields and a "wave" holding the esds
        Track track(2, "A_AAC");
        track.t.TrackNumber = 2;
        const MatroskaAudioSettings settings{FourCC("mp4a"), 48000, 2, 16, 0, 1024, 1, 0};
        SoundDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaSoundDescription(settings, &track.t, &h), 0);
        const auto* v1 = reinterpret_cast<const SoundDescriptionV1*>(*h);
        EXPECT_EQ(v1->desc.dataFormat, FourCC("mp4a"));
        EXPECT_EQ(v1->desc.dataRefIndex, 1);
        EXPECT_EQ(v1->desc.version, 1);
        EXPECT_EQ(v1->desc.revlevel, 0);
        EXPECT_EQ(v1->desc.numChannels, 2);
        EXPECT_EQ(v1->desc.sampleSize, 16);
        EXPECT_EQ(v1->desc.compressionID, -2);
        EXPECT_EQ(v1->desc.packetSize, 0);
        // The rate is unsigned 16.16 fixed point, so 48000 sits in the upper 16 bits.
        EXPECT_EQ(v1->desc.sampleRate, 48000u << 16);
        EXPECT_EQ(v1->samplesPerPacket, 1024u);
        EXPECT_EQ(v1->bytesPerPacket, 1u);
        EXPECT_EQ(v1->bytesPerFrame, 2u);
        EXPECT_EQ(v1->bytesPerSample, 2u);
        const Bytes d = HandleBytes(h);
        // The track has no private data, so the two configuration bytes are made from its codec
        // id, rate and channels. Type 2 in 5 bits, rate index 3 in 4 bits, 2 channels in 4 bits
        // and three zero bits are 00010 0011 0010 000, or 0x11 0x90. With their header they take 7
        // bytes, which makes the outer size 3 + 5 + 13 + 7 + 6 = 34.
        const Bytes esds = Cat({{0, 0, 0, 0}, {0x03, 0x80, 0x80, 0x80, 3 + 5 + 13 + 7 + 6}, {0x00, 0x02, 0x00},
                                {0x04, 0x80, 0x80, 0x80, 13 + 7}, {0x40, 0x15}, Bytes(11, 0),
                                {0x05, 0x80, 0x80, 0x80, 2}, {0x11, 0x90},   // LC, 48 kHz, 2 channels
                                {0x06, 0x80, 0x80, 0x80, 1, 2}});
        const Bytes wave = Cat({Atom("frma", {'m', 'p', '4', 'a'}), Atom("mp4a", {0, 0, 0, 0}), Atom("esds", esds),
                                Terminator()});
        // The parts of "wave" are 12 for "frma", 12 for "mp4a", 51 for "esds" and 8 for the
        // terminator, 83 in all. With its 8-byte header and the 52-byte base the description is
        // 143 bytes long.
        EXPECT_EQ(v1->desc.descSize, static_cast<SInt32>(52 + 8 + wave.size()));
        EXPECT_EQ(Bytes(d.begin() + 52, d.end()), Atom("wave", wave));
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    {   // 6-channel AAC: version 2, and the configuration made without private data is 0x11 0xB0
        Track track(2, "A_AAC");
        track.t.Audio.Channels = 6;
        const MatroskaAudioSettings settings{FourCC("mp4a"), 48000, 6, 16, 0, 1024, 1, 0};
        SoundDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaSoundDescription(settings, &track.t, &h), 0);
        const auto* v2 = reinterpret_cast<const SoundDescriptionV2*>(*h);
        EXPECT_EQ(v2->version, 2);
        // Go by the values and not by the field names: in a built version 2 description always3
        // carries the channel count, and in the PCM case below always16 carries the 32-bit sample
        // size and always65536 the 16.16 rate.
        EXPECT_EQ(v2->always3, 6);
        EXPECT_EQ(v2->alwaysMinus2, -2);
        EXPECT_EQ(v2->sizeOfStructOnly, 72u);
        EXPECT_EQ(v2->audioSampleRate, 48000.0);
        EXPECT_EQ(v2->numAudioChannels, 6u);
        EXPECT_EQ(v2->always7F000000, 0x7F000000);
        EXPECT_EQ(v2->constBitsPerChannel, 0u);
        EXPECT_EQ(v2->formatSpecificFlags, 0u);
        EXPECT_EQ(v2->constBytesPerAudioPacket, 0u);
        EXPECT_EQ(v2->constLPCMFramesPerAudioPacket, 0u);
        const auto ext = Extensions(HandleBytes(h), 72);
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].first, "wave");
        const Bytes& wave = ext[0].second;
        // Tag 5, length 2 and the two configuration bytes. Searching for this run checks the
        // configuration without spelling out the whole "wave" atom again. Against the stereo case
        // only the channel bits change, from 0010 to 0110, so 0x90 becomes 0xB0.
        const Bytes config = {0x05, 0x80, 0x80, 0x80, 2, 0x11, 0xB0};
        EXPECT_NE(std::search(wave.begin(), wave.end(), config.begin(), config.end()), wave.end());
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    {   // PCM is always version 2, with its linear-PCM fields
        const MatroskaAudioSettings settings{FourCC("lpcm"), 44100, 2, 32, 0x9, 1, 1, 0};
        SoundDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaSoundDescription(settings, nullptr, &h), 0);
        const auto* v2 = reinterpret_cast<const SoundDescriptionV2*>(*h);
        EXPECT_EQ(v2->descSize, 72);
        EXPECT_EQ(v2->version, 2);
        EXPECT_EQ(v2->always16, 32);
        EXPECT_EQ(v2->always65536, 44100u << 16);
        EXPECT_EQ(v2->constBitsPerChannel, 32u);
        EXPECT_EQ(v2->formatSpecificFlags, 0x9u);
        // One packet is one frame: 2 channels of 32 bits are 8 bytes.
        EXPECT_EQ(v2->constBytesPerAudioPacket, 8u);
        EXPECT_EQ(v2->constLPCMFramesPerAudioPacket, 1u);
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    {   // more than 64 kHz is version 2; AC-3 private data goes raw behind the description
        // 96000 doesn't fit the 16 integer bits of the version 1 rate field, which end at 65535.
        const MatroskaAudioSettings settings{FourCC("ac-3"), 96000, 2, 16, 0, 1536, 1, 0};
        SoundDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaSoundDescription(settings, nullptr, &h), 0);
        EXPECT_EQ((*h)->version, 2);
        DisposeHandle(reinterpret_cast<Handle>(h));
        Track track(2, "A_AC3", {9, 8, 7});
        ASSERT_EQ(MakeMatroskaSoundDescription({FourCC("ac-3"), 48000, 2, 16, 0, 1536, 1, 0}, &track.t, &h), 0);
        const Bytes d = HandleBytes(h);
        // 52 for version 1 plus the 3 private bytes, which have no atom header here. Extensions
        // could not parse them, so the bytes are compared directly.
        EXPECT_EQ((*h)->descSize, 55);
        EXPECT_EQ(Bytes(d.begin() + 52, d.end()), Bytes({9, 8, 7}));
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    {   // ACM: "strf" only when the WAVEFORMATEX is longer than 17 bytes
        // 18 bytes, one more than the limit. The tag bytes 61 01 read little-endian as 0x0161,
        // which matches the 0x6D730161 in the settings.
        const Bytes wfx = Cat({{0x61, 0x01}, Bytes(16, 1)});
        Track track(2, "A_MS/ACM", wfx);
        SoundDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaSoundDescription({0x6D730161, 44100, 2, 16, 0, 1, 1, 0}, &track.t, &h), 0);
        EXPECT_EQ(Extensions(HandleBytes(h), 52), (std::vector<std::pair<std::string, Bytes>>{{"strf", wfx}}));
        DisposeHandle(reinterpret_cast<Handle>(h));
        Track shortTrack(2, "A_MS/ACM", Bytes(17, 1));
        ASSERT_EQ(MakeMatroskaSoundDescription({0x6D730101, 44100, 2, 16, 0, 1, 1, 0}, &shortTrack.t, &h), 0);
        EXPECT_EQ((*h)->descSize, 52);
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    // As in the image test, a marker that must be overwritten with null when the codec type is 0.
    SoundDescriptionHandle h = reinterpret_cast<SoundDescriptionHandle>(1);
    EXPECT_EQ(MakeMatroskaSoundDescription({0, 44100, 2, 16, 0, 1, 1, 0}, nullptr, &h), -50);
    EXPECT_EQ(h, nullptr);
}

// Checks the atoms made from Xiph-laced headers, first through a whole sound description and then
// by calling the atom makers directly, and ends with lacing that can't be split.
TEST(MatroskaCodecMappingTest, XiphAudioAtoms)
{
    const Bytes ident = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    const Bytes comment = {3, 'v', 'o', 'r'};
    // The parentheses matter: 300 bytes of value 5, where braces would make two bytes. The value
    // also serves as the packet's first byte, the 5 that marks a Vorbis setup header. As the last
    // packet its length is never laced.
    const Bytes setup(300, 5);
    Track vorbis(2, "A_VORBIS", XiphLaced({ident, comment, setup}));
    vorbis.t.TrackUID = 77;
    SoundDescriptionHandle h = nullptr;
    ASSERT_EQ(MakeMatroskaSoundDescription({FourCC("XiVs"), 44100, 2, 16, 0, 1024, 1, 0}, &vorbis.t, &h), 0);
    const Bytes d = HandleBytes(h);
    const Bytes wave = Cat({Atom("oCtN", BE32(77)), Atom("vCtH", ident), Atom("vCt#", comment), Atom("vCtC", setup),
                            Terminator()});
    EXPECT_EQ(Bytes(d.begin() + 52, d.end()), Atom("wave", wave));
    DisposeHandle(reinterpret_cast<Handle>(h));

    // Packets of unknown kinds are left out; Speex keeps the first two packets whatever they hold.
    int32_t length = 0;
    // Vorbis packets are chosen by their first byte: 7 and 9 match nothing, and {1, 2} becomes
    // "vCtH" although it is second. Speex goes by position, so {7, 7} and {1, 2} are kept and the
    // third packet is dropped.
    const Bytes laced = XiphLaced({{7, 7}, {1, 2}, {9}});
    uint8_t* atoms = MakeXiphVorbisAtoms(laced.data(), laced.size(), 1, &length);
    ASSERT_NE(atoms, nullptr);
    EXPECT_EQ(Bytes(atoms, atoms + length), Cat({Atom("oCtN", BE32(1)), Atom("vCtH", {1, 2}), Terminator()}));
    // The atom makers return a plain heap buffer that the caller owns, unlike the handles
    // elsewhere in this test.
    std::free(atoms);
    atoms = MakeXiphSpeexAtoms(laced.data(), laced.size(), 2, &length);
    ASSERT_NE(atoms, nullptr);
    EXPECT_EQ(Bytes(atoms, atoms + length),
              Cat({Atom("oCtN", BE32(2)), Atom("sCtH", {7, 7}), Atom("sCt#", {1, 2}), Terminator()}));
    std::free(atoms);

    struct Bad {
        const char* name;
        Bytes data;
    };
    // With a count byte of 2 two sizes must follow; the second row never finishes the first and
    // the third has just one. In the last row the first packet claims 9 bytes while 2 are left.
    const Bad kBad[] = {
        {"empty", {}},
        {"sizes run out", {0x02, 0xFF, 0xFF}},
        {"second size missing", {0x02, 0x01}},
        {"packets do not fit", {0x01, 0x09, 1, 2}},
    };
    for (const Bad& b : kBad) {
        SCOPED_TRACE(b.name);
        // A null result means the lacing was rejected. The same data then goes through the
        // description maker, which must still succeed with the bare 52 bytes.
        EXPECT_EQ(MakeXiphVorbisAtoms(b.data.data(), b.data.size(), 1, &length), nullptr);
        Track track(2, "A_VORBIS", b.data);
        ASSERT_EQ(MakeMatroskaSoundDescription({FourCC("XiVs"), 44100, 2, 16, 0, 1024, 1, 0}, &track.t, &h), 0);
        EXPECT_EQ((*h)->descSize, 52);   // kept, without extension
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
}

// Checks how the metadata blocks behind the "fLaC" marker are walked: which ones are kept, where
// the walk stops and which inputs give no atoms at all.
TEST(MatroskaCodecMappingTest, FLACMetadataBlocks)
{
    // A block header is one byte with the last-block flag in the top bit and the type in the lower
    // seven, then a 24-bit length. Here type 0 has 0x22 = 34 bytes, 38 with the header.
    const Bytes streamInfo = Cat({{0x00, 0x00, 0x00, 0x22}, Bytes(34, 0x11)});
    const Bytes padding = Cat({{0x01, 0x00, 0x00, 0x04}, Bytes(4, 0)});
    // 0x84 is the last-block flag plus type 4. The 0xEE bytes appended after this block must
    // therefore not show up in the output.
    const Bytes comment = Cat({{0x84, 0x00, 0x00, 0x03}, {'a', 'b', 'c'}});   // last block
    const Bytes flac = Cat({{'f', 'L', 'a', 'C'}, streamInfo, padding, comment, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}});
    int32_t length = 0;
    uint8_t* atoms = MakeXiphFLACAtoms(flac.data(), flac.size(), 3, &length);
    ASSERT_NE(atoms, nullptr);
    // Kept blocks are copied with their 4-byte headers. The padding block, type 1, is left out.
    EXPECT_EQ(Bytes(atoms, atoms + length),
              Cat({Atom("oCtN", BE32(3)), Atom("fCtS", streamInfo), Atom("fCtM", comment), Terminator()}));
    std::free(atoms);

    Track track(2, "A_FLAC", flac);
    track.t.TrackUID = 3;
    SoundDescriptionHandle h = nullptr;
    ASSERT_EQ(MakeMatroskaSoundDescription({FourCC("XiFL"), 44100, 2, 16, 0, 4096, 1, 0}, &track.t, &h), 0);
    const auto ext = Extensions(HandleBytes(h), 52);
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(ext[0].first, "wave");
    DisposeHandle(reinterpret_cast<Handle>(h));

    // A block running past the data ends the walk; the blocks before it stay.
    Bytes cut = Cat({{'f', 'L', 'a', 'C'}, streamInfo, {0x04, 0x00, 0x01, 0x00}, Bytes(10, 0)});
    atoms = MakeXiphFLACAtoms(cut.data(), cut.size(), 3, &length);
    ASSERT_NE(atoms, nullptr);
    EXPECT_EQ(Bytes(atoms, atoms + length), Cat({Atom("oCtN", BE32(3)), Atom("fCtS", streamInfo), Terminator()}));
    std::free(atoms);

    Bytes wrongMagic = flac;
    wrongMagic[0] = 'F';
    EXPECT_EQ(MakeXiphFLACAtoms(wrongMagic.data(), wrongMagic.size(), 3, &length), nullptr);
    Bytes lastStreamInfo = flac;
    // Offset 4 is the first block's header byte, right behind the marker. 0x80 flags the stream
    // information as the last block, and that input is expected to give null.
    lastStreamInfo[4] = 0x80;
    EXPECT_EQ(MakeXiphFLACAtoms(lastStreamInfo.data(), lastStreamInfo.size(), 3, &length), nullptr);
    // The marker and the first block need 4 + 38 = 42 bytes, so 41 is one short.
    EXPECT_EQ(MakeXiphFLACAtoms(flac.data(), 41, 3, &length), nullptr);
}

// A big-endian sound description of the given version with one extension behind it.
Bytes BigEndianSoundDescription(int version, bool withSize)
{
    // Version 1 adds four 32-bit fields to the 36 common bytes, and version 2 adds 36 bytes. The
    // 12 added to the size field is the "wave" atom at the end.
    const int base = version == 2 ? 72 : version == 1 ? 52 : 36;
    Bytes d = Cat({BE32(base + 12), Bytes{'Q', 'D', 'M', '2'}, BE32(0x0A0B0C0D), BE16(0x0E0F), BE16(1),
                   BE16(uint16_t(version)), BE16(0), BE32(0), BE16(version == 2 ? 3 : 2), BE16(16), BE16(0xFFFE),
                   BE16(0), BE32(version == 2 ? 0x10000 : 44100u << 16)});
    if (version == 1)
        d = Cat({d, BE32(2048), BE32(1), BE32(2), BE32(2)});
    // The bytes 40 E7 70 00 and four zeros are the big-endian double 48000.0. It differs from the
    // 44100 in the settings, so the test can tell which of the two was kept.
    if (version == 2)
        d = Cat({d, BE32(72), {0x40, 0xE7, 0x70, 0x00, 0, 0, 0, 0}, BE32(6), BE32(0x7F000000), BE32(0), BE32(0),
                 BE32(0), BE32(2048)});
    d = Cat({d, Atom("wave", {1, 2, 3, 4})});
    return withSize ? d : Bytes(d.begin() + 4, d.end());
}

// Runs each version with and without the leading size field. Version 0 is telling: building from
// the settings gives a 52-byte version 1 description, so a 36-byte base proves that the embedded
// one was used.
TEST(MatroskaCodecMappingTest, EmbeddedQuickTimeSoundDescriptions)
{
    for (int version : {0, 1, 2}) {
        for (bool withSize : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (withSize ? " with size" : " without size"));
            Track track(2, "A_QUICKTIME", BigEndianSoundDescription(version, withSize));
            SoundDescriptionHandle h = nullptr;
            ASSERT_EQ(MakeMatroskaSoundDescription({MatroskaCodecFourCC(&track.t), 44100, 2, 16, 0, 1, 1, 0}, &track.t, &h), 0);
            const int base = version == 2 ? 72 : version == 1 ? 52 : 36;
            ASSERT_EQ(GetHandleSize(reinterpret_cast<Handle>(h)), base + 12);
            const SoundDescription* sd = *h;
            EXPECT_EQ(sd->descSize, base + 12);
            EXPECT_EQ(sd->dataFormat, FourCC("QDM2"));
            EXPECT_EQ(sd->resvd1, 0x0A0B0C0D);
            EXPECT_EQ(sd->resvd2, 0x0E0F);
            EXPECT_EQ(sd->dataRefIndex, 1);
            EXPECT_EQ(sd->version, version);
            EXPECT_EQ(sd->sampleSize, 16);
            EXPECT_EQ(sd->compressionID, -2);
            // The meaning of the bytes after the first 36 depends on the version, so the struct
            // cast has to follow it.
            if (version == 1) {
                const auto* v1 = reinterpret_cast<const SoundDescriptionV1*>(sd);
                EXPECT_EQ(sd->sampleRate, 44100u << 16);
                EXPECT_EQ(v1->samplesPerPacket, 2048u);
                EXPECT_EQ(v1->bytesPerSample, 2u);
            } else if (version == 2) {
                const auto* v2 = reinterpret_cast<const SoundDescriptionV2*>(sd);
                EXPECT_EQ(v2->always3, 3);
                EXPECT_EQ(v2->sizeOfStructOnly, 72u);
                EXPECT_EQ(v2->audioSampleRate, 48000.0);
                EXPECT_EQ(v2->numAudioChannels, 6u);
                EXPECT_EQ(v2->always7F000000, 0x7F000000);
                EXPECT_EQ(v2->constLPCMFramesPerAudioPacket, 2048u);
            } else {
                EXPECT_EQ(sd->numChannels, 2);
            }
            const Bytes d = HandleBytes(h);
            EXPECT_EQ(Bytes(d.begin() + base, d.end()), Atom("wave", {1, 2, 3, 4}));
            DisposeHandle(reinterpret_cast<Handle>(h));
        }
    }
    // An unknown version, or a description shorter than its version's base, keeps the built one.
    Bytes v3 = BigEndianSoundDescription(0, true);
    // Byte 17 is the low byte of the big-endian version field, which lies behind size, type and
    // the reserved and data reference fields.
    v3[17] = 3;
    Bytes shortV2 = BigEndianSoundDescription(2, true);
    // The data still says version 2, which needs 72 bytes, but ends at 60.
    shortV2.resize(60);
    for (const Bytes& cp : {v3, shortV2}) {
        Track track(2, "A_QUICKTIME", cp);
        SoundDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaSoundDescription({FourCC("QDM2"), 44100, 2, 16, 0, 1, 1, 0}, &track.t, &h), 0);
        EXPECT_EQ((*h)->descSize, 52);
        EXPECT_EQ((*h)->version, 1);
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
}

// Appending first walks the extensions already present, keeps those with valid sizes, drops the
// rest and puts the new atom there. Both the size field and the handle must end up at the new
// length.
TEST(MatroskaCodecMappingTest, AppendWalksTheValidExtensions)
{
    struct Case {
        const char* name;
        Bytes existing;   // behind the 86 bytes
        size_t keep;      // bytes of it kept before the new atom
    };
    // The atom "aaaa" with one byte is 9 bytes long and "bbbb" with two is 10, so two good ones
    // keep 19. In the other damaged rows the walk stops after the first 9.
    const Case kCases[] = {
        {"none", {}, 0},
        {"two good ones", Cat({Atom("aaaa", {1}), Atom("bbbb", {2, 2})}), 19},
        {"size below 8", Cat({Atom("aaaa", {1}), BE32(4), Bytes{'b', 'a', 'd', '!'}}), 9},
        {"runs past the end", Cat({Atom("aaaa", {1}), BE32(100), Bytes{'b', 'a', 'd', '!', 0}}), 9},
        {"a short tail", Cat({Atom("aaaa", {1}), Bytes{0, 0, 0}}), 9},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ImageDescriptionHandle h = nullptr;
        ASSERT_EQ(MakeMatroskaImageDescription({FourCC("jpeg"), 8, 8, 1, 25, 0}, nullptr, &h), 0);
        // Resizing may move the block, which is why *h is read again afterwards and no pointer
        // into it is held across the call. The size field is then set to match, so the appender
        // sees a consistent description with a damaged tail.
        SetHandleSize(reinterpret_cast<Handle>(h), 86 + c.existing.size());
        if (!c.existing.empty())
            std::memcpy(reinterpret_cast<uint8_t*>(*h) + 86, c.existing.data(), c.existing.size());
        (*h)->idSize = static_cast<SInt32>(86 + c.existing.size());
        ASSERT_EQ(AppendImageDescriptionExtension("xyz", 3, h, FourCC("newA")), 0);
        const Bytes d = HandleBytes(h);
        const Bytes expected = Cat({Bytes(c.existing.begin(), c.existing.begin() + c.keep), Atom("newA", {'x', 'y', 'z'})});
        EXPECT_EQ(Bytes(d.begin() + 86, d.end()), expected);
        EXPECT_EQ((*h)->idSize, static_cast<SInt32>(86 + expected.size()));
        DisposeHandle(reinterpret_cast<Handle>(h));
    }
    // A sound description appends behind its version's base.
    SoundDescriptionHandle s = nullptr;
    // PCM gives a version 2 description, so the new atom must land at 72 and not at the version 1
    // offset of 52.
    ASSERT_EQ(MakeMatroskaSoundDescription({FourCC("lpcm"), 8000, 1, 8, 0, 1, 1, 0}, nullptr, &s), 0);
    ASSERT_EQ(AppendSoundDescriptionExtension("\x01", 1, s, FourCC("chan")), 0);
    const Bytes d = HandleBytes(s);
    EXPECT_EQ(Bytes(d.begin() + 72, d.end()), Atom("chan", {1}));
    DisposeHandle(reinterpret_cast<Handle>(s));
}

TEST(MatroskaCodecMappingTest, AACConfigurationsAndDescriptorHeaders)
{
    struct Case {
        const char* name;
        const char* codecID;
        double rate;
        uint64_t channels;
        Bytes expected;
    };
    // The fields are 5 bits of type, 4 of rate index and 4 of channels, padded to 16 bits. 44100
    // Hz has index 4, so type 2 with 2 channels is 00010 0100 0010 000, or 0x12 0x10. The rate
    // 7350.4 still matches the 7350 entry. 0xABCD matches no entry, so index 15 and a 24-bit rate
    // follow, making 37 bits padded to 5 bytes.
    const Case kCases[] = {
        {"LC 44.1 kHz stereo", "A_AAC", 44100, 2, {0x12, 0x10}},
        {"MPEG-2 main 32 kHz mono", "A_AAC/MPEG2/MAIN", 32000, 1, {0x0A, 0x88}},
        {"HE 24 kHz", "A_AAC/MPEG4/LC/SBR", 24000, 2, {0x2B, 0x10}},
        {"LTP 7350 Hz", "A_AAC/MPEG4/LTP", 7350.4, 1, {0x26, 0x08}},
        {"LC 6 channels 48 kHz", "A_AAC/MPEG4/LC", 48000, 6, {0x11, 0xB0}},
        // 5 bytes: type 2, index 15, 24-bit rate 0x00ABCD, 2 channels
        {"explicit rate", "A_AAC", 0xABCD, 2, {0x17, 0x80, 0x55, 0xE6, 0x90}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Track track(2, c.codecID);
        track.t.Audio.SamplingFrequency = c.rate;
        track.t.Audio.Channels = c.channels;
        // Five bytes hold the longest form, with an explicit rate. The return value says how many
        // were used, and only those are compared.
        uint8_t config[5] = {};
        const int n = MakeMatroskaAACConfig(&track.t, config);
        EXPECT_EQ(Bytes(config, config + n), c.expected);
    }
    uint8_t config[5];
    EXPECT_EQ(MakeMatroskaAACConfig(nullptr, config), 0);

    uint8_t header[5];
    // The largest size that four 7-bit groups can hold. The return value points just behind the 5
    // bytes, where the descriptor's content goes.
    EXPECT_EQ(WriteDescriptorHeader(header, 0x05, 0x0FFFFFFF), header + 5);
    EXPECT_EQ(Bytes(header, header + 5), Bytes({0x05, 0xFF, 0xFF, 0xFF, 0x7F}));
    // The size is always four bytes, padded in front with 0x80. 200 is 1 * 128 + 72, so the last
    // two bytes are 0x81 and 0x48; the clear top bit ends the number.
    WriteDescriptorHeader(header, 0x03, 200);
    EXPECT_EQ(Bytes(header, header + 5), Bytes({0x03, 0x80, 0x80, 0x81, 0x48}));
    EXPECT_EQ(DescriptorTotalSize(10), 15);

    int32_t length = 0;
    // Without private data the decoder-specific descriptor is left out altogether, so the inner
    // size is the bare 13 and the outer one 3 + 5 + 13 + 6 = 27. The false argument gives the
    // visual bytes 0x20 0x11, where the audio descriptions above have 0x40 0x15.
    uint8_t* bytes = MakeStreamDescriptorBytes(nullptr, 0, &length, 7, false);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes, bytes + length),
              Cat({{0, 0, 0, 0}, {0x03, 0x80, 0x80, 0x80, 3 + 5 + 13 + 6}, {0x00, 0x07, 0x00},
                   {0x04, 0x80, 0x80, 0x80, 13}, {0x20, 0x11}, Bytes(11, 0), {0x06, 0x80, 0x80, 0x80, 1, 2}}));
    std::free(bytes);
}

TEST(MatroskaCodecMappingTest, LanguageCodes)
{
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // Three ASCII letters are lower-cased and packed with the first one highest: 'g', 'e', 'r' are
    // 67 65 72. Text after the third letter is ignored, as "fra-CA" shows. "und" in either case,
    // fewer than three characters, a non-letter among the first three and null all give 0.
    const Case kCases[] = {
        {"ger", 0x676572}, {"ENG", 0x656E67}, {"fra-CA", 0x667261}, {"und", 0}, {"UND", 0},
        {"en", 0},         {"e g", 0},        {"\x01ng", 0},        {"\x7Fng", 0}, {"\xC3\xA9n", 0},
        {"", 0},           {nullptr, 0},
    };
    for (const Case& c : kCases) {
        // A trace message can't be built from a null string, so the null row gets a label of its
        // own.
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(PackLanguageCode(c.text), c.expected);
    }
}

}  // namespace
