/*
 * Builds QuickTime image and sound descriptions in newly allocated handles from little-endian
 * Windows format headers. Each maker reads the header's fields, fills a fixed-size description
 * struct, collects the extension atoms in a byte vector, and copies both back to back into one
 * handle that the caller then owns. Atom sizes and types are written big-endian, while the struct
 * and the stream values keep host order. The audio path first maps the format tag to a codec and
 * packet layout, which steers the steps after it.
 */
#include "WMSampleDescriptions.h"

#include "qtutils/support/UQTUtilsAudio.h"
#include "qtutils/support/UQTUtilsSoundDescription.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void AppendBE32(std::vector<uint8_t>& v, uint32_t x)
{
    // Shifting out the highest byte first gives big-endian order on any host: 12 is appended as 00
    // 00 00 0C.
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(uint8_t(x >> s));
}
// The width of T decides how many bytes are appended, so changing the type of a variable passed
// here shifts everything behind it.
template <class T> void AppendHost(std::vector<uint8_t>& v, T x)
{
    uint8_t b[sizeof x];
    std::memcpy(b, &x, sizeof x);
    v.insert(v.end(), b, b + sizeof x);
}
// The size counts the whole atom with these 8 bytes, so callers pass the payload size plus 8.
void AppendAtomHeader(std::vector<uint8_t>& v, uint32_t size, OSType type)
{
    AppendBE32(v, size);
    AppendBE32(v, type);
}
// The "ASF " extension: the two stream values in host order.
void AppendASF(std::vector<uint8_t>& v, int32_t a, int32_t b)
{
    AppendAtomHeader(v, 16, FourCC("ASF "));
    AppendHost(v, a);
    AppendHost(v, b);
}

constexpr uint32_t kMaxHeaderSize = 0x10000000;   // far beyond any real header; keeps the sizes in range

// Classify fills this by position, so the order of the members matters.
struct AudioKind {
    OSType codec;
    int16_t compressionID;
    bool packetFields;   // samples per packet, block align twice, 2
    uint32_t samplesPerPacket;   // 0: the computed S
    bool enda;
    int optionsOffset;   // encoder options in the extra bytes, -1 none
};

// Integer samples take the narrowest codec that holds them: 12 bits give sowt, 20 give in24.
// Widths that no case holds and unlisted tags get a code made of "ms" and the tag, so tag 0x55
// becomes 0x6D730055.
AudioKind Classify(uint16_t tag, uint16_t bits)
{
    switch (tag) {
    case 1:
        if (bits <= 8)
            return {FourCC("raw "), -1, false, 0, false, -1};
        if (bits <= 16)
            return {FourCC("sowt"), -1, false, 0, false, -1};
        // Unlike sowt, which is little-endian by definition, in24 and in32 do not tell the byte
        // order, so they ask for an enda atom.
        if (bits <= 24)
            return {FourCC("in24"), -1, false, 0, true, -1};
        if (bits <= 32)
            return {FourCC("in32"), -1, false, 0, true, -1};
        return {0x6D730001, -1, false, 0, false, -1};
    case 3:
        if (bits == 32)
            return {FourCC("fl32"), -1, false, 0, true, -1};
        if (bits == 64)
            return {FourCC("fl64"), -1, false, 0, true, -1};
        return {0x6D730003, -1, false, 0, false, -1};
    case 6: return {FourCC("alaw"), -1, false, 0, false, -1};
    case 7: return {FourCC("ulaw"), -1, false, 0, false, -1};
    case 0x45: return {0x54530045, -2, false, 0, false, -1};
    case 0xFF:
    case 0x706D: return {FourCC("mp4a"), -2, true, 1024, false, -1};
    // Zero samples per packet here selects the count computed from the byte rate and block size.
    // The place of the options differs from tag to tag.
    case 0x160: return {FourCC("WMA1"), -2, true, 0, false, 2};
    case 0x161: return {FourCC("WMA2"), -2, true, 0, false, 4};
    case 0x162: return {FourCC("WMA3"), -2, true, 0, false, 14};
    case 0x163: return {FourCC("WMAL"), -2, true, 0, false, 14};
    case 0x2000: return {0x6D732000, -2, true, 1536, false, -1};
    default: return {0x6D730000u + tag, -2, false, 0, false, -1};
    }
}

}   // namespace

ImageDescriptionHandle MakeImageDescriptionFromBitmapInfo(const uint8_t* bi, OSType vendor, int32_t asfValue1,
                                                          int32_t asfValue2, const char* codecName)
{
    if (!bi)
        return nullptr;
    const uint32_t L = LoadLE32(bi);
    if (L > kMaxHeaderSize)
        return nullptr;
    const bool asf = asfValue1 > 0 && asfValue2 > 0;
    const bool popw = vendor == FourCC("POPW");
    // 98 is the 86-byte description, the 8-byte strf header and the 4-byte list end. The handle
    // gets its size before the extensions are built, so whatever is appended below must add up to
    // exactly this: a 40-byte header for POPW without stream values gives 40 + 98 + 272 = 410.
    const uint32_t total = L + 98 + (asf ? 16 : 0) + (popw ? 272 : 0);
    Handle h = NewHandleClear(Size(total));
    if (!h)
        return nullptr;

    // The compression code is stored as its four characters, so it reads as a code in file order.
    const OSType compression = OSType(bi[16]) << 24 | OSType(bi[17]) << 16 | OSType(bi[18]) << 8 | bi[19];
    ImageDescription d{};
    d.idSize = SInt32(total);
    // POPW descriptions share one codec type; the real compression code then travels at the end of
    // the WMVE atom.
    d.cType = popw ? FourCC("WMV ") : compression;
    d.dataRefIndex = 1;
    d.version = 1;
    d.revisionLevel = 0;
    d.vendor = SInt32(vendor);
    d.temporalQuality = d.spatialQuality = 512;
    d.width = SInt16(LoadLE32(bi + 4));
    d.height = SInt16(LoadLE32(bi + 8));
    // Resolutions are 16.16 fixed point, here 72 dots per inch.
    d.hRes = d.vRes = 72 << 16;
    d.frameCount = 1;
    d.depth = 24;
    d.clutID = -1;

    std::vector<uint8_t> ext;
    ext.reserve(total - sizeof d);
    AppendAtomHeader(ext, L + 8, FourCC("strf"));
    ext.insert(ext.end(), bi, bi + L);
    if (asf)
        AppendASF(ext, asfValue1, asfValue2);
    if (popw) {
        AppendAtomHeader(ext, 272, FourCC("WMVE"));
        // At most 255 characters go into the zeroed 256 bytes, so a longer name still ends in a
        // NUL and a null name leaves zeros.
        char name[256] = {};
        if (codecName)
            std::strncpy(name, codecName, 255);
        ext.insert(ext.end(), name, name + 256);
        uint8_t privateWord[4] = {};
        // Bytes 40 to 43 belong to the header only when its size field counts at least 44;
        // otherwise the word stays zero.
        if (L > 43)
            std::memcpy(privateWord, bi + 40, 4);
        ext.insert(ext.end(), privateWord, privateWord + 4);
        ext.insert(ext.end(), bi + 16, bi + 20);   // the compression code as the host reads it in place
    }
    ext.insert(ext.end(), 4, 0);   // end of the extension list
    std::memcpy(*h, &d, sizeof d);
    std::memcpy(*h + sizeof d, ext.data(), ext.size());
    return reinterpret_cast<ImageDescriptionHandle>(h);
}

SoundDescriptionHandle MakeSoundDescriptionFromWaveFormat(const uint8_t* wf, OSType vendor, int32_t asfValue1,
                                                          int32_t asfValue2)
{
    if (!wf)
        return nullptr;
    const uint16_t tag = LoadLE16(wf);
    const uint16_t channels = LoadLE16(wf + 2);
    const uint32_t samplesPerSecond = LoadLE32(wf + 4);
    const uint32_t averageBytes = LoadLE32(wf + 8);
    const uint16_t blockAlign = LoadLE16(wf + 12);
    const uint16_t bits = LoadLE16(wf + 14);
    // For tag 1 the header is taken to end after 16 bytes, so the extra size at offset 16 is not
    // read.
    const uint16_t extraSize = tag == 1 ? 0 : LoadLE16(wf + 16);
    const AudioKind kind = Classify(tag, bits);

    // Samples per packet of Windows Media Audio, rounded to a multiple of 128; a zero byte rate gives 0.
    const uint64_t perPacket = averageBytes ? uint64_t(samplesPerSecond) * blockAlign / averageBytes : 0;
    // Adding 64 before the division rounds to the nearest multiple: 44100 Hz, block 5945 and 16000
    // bytes per second give 16385, which becomes 16384.
    const uint32_t S = uint32_t((perPacket + 64) / 128 * 128);

    SoundDescriptionV1 d{};
    d.desc.dataFormat = kind.codec;
    d.desc.dataRefIndex = 1;
    d.desc.version = 1;
    d.desc.vendor = SInt32(vendor);
    // The description shows at most 2 channels and 16 bits. The wave extension keeps the real
    // values, such as 6 and 24.
    d.desc.numChannels = SInt16(std::min<uint16_t>(channels, 2));
    d.desc.sampleSize = SInt16(std::min<uint16_t>(bits, 16));
    d.desc.compressionID = kind.compressionID;
    d.desc.sampleRate = samplesPerSecond * 65536u;
    if (kind.packetFields) {
        d.samplesPerPacket = kind.samplesPerPacket ? kind.samplesPerPacket : S;
        d.bytesPerPacket = d.bytesPerFrame = blockAlign;
        d.bytesPerSample = 2;
    }

    std::vector<uint8_t> wave;
    // The tag range also guarantees that optionsOffset is not -1 when it is used below.
    if (vendor == FourCC("POPW") && tag >= 0x160 && tag <= 0x163) {
        d.desc.dataFormat = FourCC("WMA ");
        // 52 is the 8-byte header plus 24 zeros, 16 bytes of settings and 8 zeros; a changed field
        // must change it too.
        AppendAtomHeader(wave, 52, FourCC("wave"));
        wave.insert(wave.end(), 24, 0);
        AppendHost(wave, tag);
        AppendHost(wave, blockAlign);
        AppendHost(wave, averageBytes);
        // Encoder options that the header does not carry read as 0.
        const uint16_t options =
            extraSize >= kind.optionsOffset + 2 ? LoadLE16(wf + 18 + kind.optionsOffset) : uint16_t(0);
        AppendHost(wave, options);
        wave.push_back(uint8_t(channels));
        wave.push_back(uint8_t(bits));
        wave.insert(wave.end(), 8, 0);
    } else {
        // Without an extra size field 16 bytes are copied; otherwise the 18-byte header and its
        // extra bytes.
        const uint32_t carried = tag == 1 ? 16 : uint32_t(extraSize) + 18;
        AppendAtomHeader(wave, 0, FourCC("wave"));   // size patched below
        AppendAtomHeader(wave, 12, FourCC("frma"));
        AppendBE32(wave, kind.codec);
        AppendAtomHeader(wave, carried + 8, kind.codec);
        wave.insert(wave.end(), wf, wf + carried);
        if (kind.codec == FourCC("mp4a")) {
            uint8_t esds[256] = {};
            const int n = UQTUtils::MakeM4ADescriptor(esds, int(samplesPerSecond),
                                                      UQTUtils::GetDefaultAudioLayoutTag(channels),
                                                      int(averageBytes * 8), true, 2);
            wave.insert(wave.end(), esds, esds + n);
        }
        if (kind.enda) {
            AppendAtomHeader(wave, 10, FourCC("enda"));
            wave.push_back(0);
            wave.push_back(1);   // little-endian samples
        }
        if (asfValue1 > 0 && asfValue2 > 0)
            AppendASF(wave, asfValue1, asfValue2);
        AppendAtomHeader(wave, 8, 0);   // terminator
        // The size is known only now that the atoms are in. 16-bit integer samples without stream
        // values give 8 + 12 + 24 + 8 = 52.
        const uint32_t size = uint32_t(wave.size());
        wave[0] = uint8_t(size >> 24);
        wave[1] = uint8_t(size >> 16);
        wave[2] = uint8_t(size >> 8);
        wave[3] = uint8_t(size);
    }
    const uint32_t total = uint32_t(sizeof d + wave.size());
    d.desc.descSize = SInt32(total);
    Handle h = NewHandleClear(Size(total));
    if (!h)
        return nullptr;
    std::memcpy(*h, &d, sizeof d);
    std::memcpy(*h + sizeof d, wave.data(), wave.size());
    return reinterpret_cast<SoundDescriptionHandle>(h);
}
