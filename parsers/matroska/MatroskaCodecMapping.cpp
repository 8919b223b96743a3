/*
 * Turns a Matroska track's codec id and CodecPrivate into QuickTime terms: a four-character code,
 * and an image or sound description with the decoder setup attached. The description builders take
 * such a code in settings.format, fill in the fixed fields, then either adopt an embedded
 * QuickTime description or append codec-specific atoms. The esds and Xiph builders return malloc'd
 * buffers, which AppendOwned attaches and frees. Fixed description fields are in host order while
 * the atoms behind them stay big-endian, which is why embedded descriptions are swapped field by
 * field. A codec extension that cannot be built or attached is left out, and the plain description
 * is still returned.
 */
#include "MatroskaCodecMapping.h"

#include "parsers/h264/AVCStreamInfo.h"
#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// LookUp stops at the null codecID, so that row must stay last in this table and in the two below.
// Ids are compared whole, so every profile variant needs its own row.
const MatroskaCodecEntry kMatroskaVideoCodecs[] = {
    {"V_UNCOMPRESSED", FourCC("raw ")},
    {"V_MPEG4/ISO/ASP", FourCC("mp4v")},
    {"V_MPEG4/ISO/SP", FourCC("mp4v")},
    {"V_MPEG4/ISO/AP", FourCC("mp4v")},
    {"V_MPEG4/ISO/AVC", FourCC("avc1")},
    {"V_MPEG4/MS/V3", FourCC("MP43")},
    {"V_MPEG1", FourCC("mp1v")},
    {"V_MPEG2", FourCC("mp2v")},
    {"V_VC1", FourCC("WVC1")},
    {"V_REAL/RV10", FourCC("RV10")},
    {"V_REAL/RV20", FourCC("RV20")},
    {"V_REAL/RV30", FourCC("RV30")},
    {"V_REAL/RV40", FourCC("RV40")},
    {"V_THEORA", FourCC("XiTh")},
    {"V_SNOW", FourCC("SNOW")},
    {nullptr, 0},
};

const MatroskaCodecEntry kMatroskaAudioCodecs[] = {
    {"A_AAC", FourCC("mp4a")},
    {"A_AAC/MPEG4/LC", FourCC("mp4a")},
    {"A_AAC/MPEG4/MAIN", FourCC("mp4a")},
    {"A_AAC/MPEG4/LC/SBR", FourCC("mp4a")},
    {"A_AAC/MPEG4/SSR", FourCC("mp4a")},
    {"A_AAC/MPEG4/LTP", FourCC("mp4a")},
    {"A_AAC/MPEG2/LC", FourCC("mp4a")},
    {"A_AAC/MPEG2/MAIN", FourCC("mp4a")},
    {"A_AAC/MPEG2/LC/SBR", FourCC("mp4a")},
    {"A_AAC/MPEG2/SSR", FourCC("mp4a")},
    {"A_MPEG/L1", FourCC(".mp1")},
    {"A_MPEG/L2", FourCC(".mp2")},
    {"A_MPEG/L3", FourCC(".mp3")},
    {"A_AC3", FourCC("ac-3")},
    {"A_AC3/BSID9", FourCC("ac-3")},
    {"A_AC3/BSID10", FourCC("ac-3")},
    {"A_EAC3", FourCC("ec-3")},
    {"A_QUICKTIME/QDMC", FourCC("QDMC")},
    {"A_QUICKTIME/QDM2", FourCC("QDM2")},
    {"A_VORBIS", FourCC("XiVs")},
    {"A_FLAC", FourCC("XiFL")},
    {"A_SPEEX", FourCC("XiSp")},
    {"A_PCM/INT/LIT", FourCC("lpcm")},
    {"A_PCM/INT/BIG", FourCC("lpcm")},
    {"A_PCM/FLOAT/IEEE", FourCC("lpcm")},
    {"A_DTS", FourCC("DTS ")},
    {"A_TTA1", FourCC("TTA1")},
    {"A_WAVPACK4", FourCC("WVPK")},
    {"A_REAL/14_4", FourCC("14_4")},
    {"A_REAL/28_8", FourCC("28_8")},
    {"A_REAL/COOK", FourCC("COOK")},
    {"A_REAL/SIPR", FourCC("SIPR")},
    {"A_REAL/RALF", FourCC("RALF")},
    {"A_REAL/ATRC", FourCC("ATRC")},
    {"A_MLP", FourCC("mlp ")},
    {"A_TRUEHD", FourCC("trhd")},
    {nullptr, 0},
};

// These codes share the image description path: MakeMatroskaImageDescription has branches for "SPU
// " and "SSA " that attach the private data.
const MatroskaCodecEntry kMatroskaSubtitleCodecs[] = {
    {"S_TEXT/SSA", FourCC("SSA ")},
    {"S_SSA", FourCC("SSA ")},
    {"S_TEXT/ASS", FourCC("ASS ")},
    {"S_ASS", FourCC("ASS ")},
    {"S_TEXT/UTF8", FourCC("SRT ")},
    {"S_TEXT/ASCII", FourCC("SRT ")},
    {"S_VOBSUB", FourCC("SPU ")},
    {"S_IMAGE/BMP", FourCC("WRLE")},
    {"S_TEXT/USF", FourCC("USF ")},
    {nullptr, 0},
};

namespace {

// Ties a full codec id to the MPEG-4 audio object type that MakeMatroskaAACConfig writes into the
// top five bits of the config.
struct AACProfile {
    const char* codecID;
    int objectType;
};

// The bare id "A_AAC" has no row; MakeMatroskaAACConfig then keeps its default of 2 (LC).
const AACProfile kMatroskaAACProfiles[] = {
    {"A_AAC/MPEG2/MAIN", 1}, {"A_AAC/MPEG2/LC", 2},   {"A_AAC/MPEG2/LC/SBR", 5}, {"A_AAC/MPEG2/SSR", 3},
    {"A_AAC/MPEG4/MAIN", 1}, {"A_AAC/MPEG4/LC", 2},   {"A_AAC/MPEG4/LC/SBR", 5}, {"A_AAC/MPEG4/SSR", 3},
    {"A_AAC/MPEG4/LTP", 4},
};

// The position in this array is the sampling frequency index written to the AAC config (44100 is
// index 4), so the order is fixed by the MPEG-4 standard. Index 15 is the escape for a rate that
// is not listed.
const int kAACRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Size of the fixed part of an image description; extension atoms start at this offset.
constexpr int32_t kImageDescriptionSize = 86;

// Big-endian fields of an embedded description turned to host order in place.
void SwapAt16(uint8_t* p, int offset)
{
    // Going through memcpy keeps this valid for offsets that are not aligned for the type. On a
    // big-endian host the bytes end up unchanged.
    const uint16_t v = LoadBE16(p + offset);
    std::memcpy(p + offset, &v, 2);
}
void SwapAt32(uint8_t* p, int offset)
{
    const uint32_t v = LoadBE32(p + offset);
    std::memcpy(p + offset, &v, 4);
}
void SwapAt64(uint8_t* p, int offset)
{
    // Used for the 64-bit floating-point sample rate of a version 2 sound description, moved as
    // plain bits so that no floating-point conversion touches it.
    const uint64_t v = (uint64_t{LoadBE32(p + offset)} << 32) | LoadBE32(p + offset + 4);
    std::memcpy(p + offset, &v, 8);
}

// Exact, case-sensitive match. Returns 0 for a null or unknown id, which callers treat as "no
// format".
OSType LookUp(const MatroskaCodecEntry* table, const char* codecID)
{
    if (!codecID)
        return 0;
    for (; table->codecID; ++table)
        if (std::strcmp(table->codecID, codecID) == 0)
            return table->fourCC;
    return 0;
}

bool CodecIs(const MatroskaTrack* track, const char* codecID)
{
    return track && track->CodecID && std::strcmp(track->CodecID, codecID) == 0;
}

// The format of an embedded QuickTime description, with or without its size field.
OSType EmbeddedFormat(const EBMLBinary& cp) { return cp.data[0] != 0 ? LoadBE32(cp.data) : LoadBE32(cp.data + 4); }

// Hands a vector's bytes to the caller as a malloc'd buffer to be released with free. On failure
// it returns null and leaves *length untouched.
uint8_t* Copy(const std::vector<uint8_t>& bytes, int32_t* length)
{
    // Asks for at least one byte, because malloc(0) may return null and an empty result would then
    // look like a failed allocation.
    auto* out = static_cast<uint8_t*>(std::malloc(std::max<size_t>(bytes.size(), 1)));
    if (!out)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    *length = static_cast<int32_t>(bytes.size());
    return out;
}

// Appends one QuickTime atom: a big-endian size that includes the 8 header bytes, the type, then
// the payload. With type 0 and no payload it writes the terminator atom 00 00 00 08 00 00 00 00
// that closes a 'wave' list.
void PutAtom(std::vector<uint8_t>& out, OSType type, const uint8_t* payload, size_t length)
{
    uint8_t head[8];
    StoreBE32(head, static_cast<uint32_t>(8 + length));
    StoreBE32(head + 4, type);
    out.insert(out.end(), head, head + 8);
    if (length)
        out.insert(out.end(), payload, payload + length);
}

// The Xiph atom lists built here all start with this atom holding a 32-bit stream serial; the
// callers in this code pass the low 32 bits of TrackUID.
void PutSerial(std::vector<uint8_t>& out, uint32_t serial)
{
    uint8_t value[4];
    StoreBE32(value, serial);
    PutAtom(out, FourCC("oCtN"), value, 4);
}

// A view into the caller's private data, not a copy; it is valid only while that buffer lives.
struct Packet {
    const uint8_t* data;
    size_t size;
};

// Splits Xiph-laced data: a count byte, the sizes of all but the last packet, the packets.
bool SplitXiphPackets(const uint8_t* data, int32_t length, std::vector<Packet>& packets)
{
    if (!data || length < 1)
        return false;
    const size_t total = static_cast<size_t>(length);
    // The first byte holds the number of packets minus one, so 2 means three packets, of which two
    // have a stored size.
    const int count = data[0] + 1;
    size_t pos = 1;
    std::vector<size_t> sizes;
    for (int i = 0; i + 1 < count; ++i) {
        size_t size = 0;
        // A size is the sum of its bytes up to and including the first one below 255: FF 05 gives
        // 260, and an exact 255 is stored as FF 00. Running out of data inside a size rejects the
        // whole buffer.
        for (;;) {
            if (pos >= total)
                return false;
            const uint8_t byte = data[pos++];
            size += byte;
            if (byte != 255)
                break;
        }
        sizes.push_back(size);
    }
    for (size_t size : sizes) {
        // pos never exceeds total, so the subtraction cannot wrap; comparing this way also avoids
        // an overflow in pos + size.
        if (size > total - pos)
            return false;
        packets.push_back({data + pos, size});
        pos += size;
    }
    // The last packet has no stored size and takes whatever remains, which may be zero bytes.
    packets.push_back({data + pos, total - pos});
    return true;
}

enum class XiphCodec { Vorbis, Theora, Speex };

// Builds the serial atom followed by one atom per recognised header packet, in file order. Returns
// null when the lacing is malformed; packets of an unknown kind are dropped without failing the
// rest.
uint8_t* MakeXiphAtoms(XiphCodec codec, const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength)
{
    std::vector<Packet> packets;
    if (!SplitXiphPackets(data, length, packets))
        return nullptr;
    std::vector<uint8_t> out;
    PutSerial(out, serial);
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        OSType type = 0;
        // Speex headers carry no type byte, so their role comes from position: first the header,
        // then the comment. Vorbis and Theora packets are identified by their first byte, whatever
        // their order.
        if (codec == XiphCodec::Speex) {
            type = i == 0 ? FourCC("sCtH") : i == 1 ? FourCC("sCt#") : 0;
        } else if (p.size > 0) {
            const uint8_t first = p.data[0];
            if (codec == XiphCodec::Vorbis)
                type = first == 1 ? FourCC("vCtH") : first == 3 ? FourCC("vCt#") : first == 5 ? FourCC("vCtC") : 0;
            else
                type = first == 0x80 ? FourCC("tCtH") : first == 0x81 ? FourCC("tCt#") : first == 0x82 ? FourCC("tCtC") : 0;
        }
        if (type)
            PutAtom(out, type, p.data, p.size);
    }
    // Vorbis and Speex lists go into a 'wave' atom, which needs a terminator. The Theora list
    // becomes the content of an 'XdxT' image extension and gets none.
    if (codec != XiphCodec::Theora)
        PutAtom(out, 0, nullptr, 0);
    return Copy(out, outLength);
}

// Offset at which extensions begin in a sound description of this version; any version other than
// 1 or 2 is treated as 0.
int32_t SoundBaseSize(int16_t version)
{
    return version == 2 ? kQTSoundDescriptionV2Size : version == 1 ? kQTSoundDescriptionV1Size : kQTSoundDescriptionV0Size;
}

// Writes an atom behind the last well-formed extension from base and makes the description end there.
OSErr AppendExtension(Handle h, int32_t base, const void* payload, int32_t length, OSType type)
{
    if (!h || !*h || length < 0 || (length > 0 && !payload))
        return -50;
    int32_t descSize = 0;
    std::memcpy(&descSize, *h, 4);
    // The size field and the real handle size may disagree, so the walk is bounded by the smaller
    // one.
    const int64_t limit = std::min<int64_t>(descSize, GetHandleSize(h));
    int64_t offset = base;
    // Steps over existing atoms and stops at the first whose size is below 8 or runs past the
    // limit. Whatever follows that point is overwritten or cut off, so the result is always a
    // contiguous chain of atoms. If the description is shorter than base, the new atom lands
    // exactly at base.
    while (limit - offset >= 8) {
        const uint32_t size = LoadBE32(reinterpret_cast<uint8_t*>(*h) + offset);
        if (size < 8 || size > limit - offset)
            break;
        offset += size;
    }
    // Computed in 64 bits so that a large payload is refused below instead of wrapping around.
    const int64_t end = offset + 8 + length;
    if (end > INT32_MAX)
        return -50;
    // Resizing may move the block, so the handle is dereferenced again afterwards and payload must
    // not point into h.
    SetHandleSize(h, static_cast<Size>(end));
    if (const OSErr err = MemError())
        return err;
    auto* p = reinterpret_cast<uint8_t*>(*h);
    StoreBE32(p + offset, static_cast<uint32_t>(8 + length));
    StoreBE32(p + offset + 4, type);
    if (length)
        std::memcpy(p + offset + 8, payload, length);
    // The description's own size field is in host order, unlike the atom header written just
    // above.
    const int32_t newSize = static_cast<int32_t>(end);
    std::memcpy(p, &newSize, 4);
    return 0;
}

// Replaces the handle's bytes by an embedded big-endian description, adding the size field when missing.
OSErr TakeEmbedded(Handle h, const EBMLBinary& cp)
{
    // A description under 16 MB that begins with its big-endian size has a zero first byte, while
    // one that begins with its format code starts with a printable letter. The caller must have
    // checked that cp is not empty.
    const bool sized = cp.data[0] == 0;
    const int32_t size = cp.size + (sized ? 0 : 4);
    SetHandleSize(h, size);
    if (const OSErr err = MemError())
        return err;
    auto* p = reinterpret_cast<uint8_t*>(*h);
    std::memcpy(p + (sized ? 0 : 4), cp.data, cp.size);
    // Written last so that it replaces the embedded big-endian size, or fills the 4-byte gap left
    // for a missing one, with the true size in host order. The remaining fields are still
    // big-endian; the caller swaps them.
    std::memcpy(p, &size, 4);
    return 0;
}

bool HasPrivate(const MatroskaTrack* track) { return track && track->CodecPrivate.data && track->CodecPrivate.size > 0; }

// Takes ownership of bytes and frees them on every path. A null or empty buffer counts as "nothing
// to attach" and returns 0, so builder results can be passed in unchecked.
OSErr AppendOwned(Handle h, int32_t base, uint8_t* bytes, int32_t length, OSType type)
{
    OSErr err = 0;
    if (bytes && length > 0)
        err = AppendExtension(h, base, bytes, length, type);
    std::free(bytes);
    return err;
}

}  // namespace

// Selects by TrackType: 1 is video, 2 audio and 0x11 subtitles. Wrapper ids such as V_QUICKTIME
// and A_MS/ACM take the code from the private data; the others go through the tables. Returns 0
// when nothing matches.
OSType MatroskaCodecFourCC(const MatroskaTrack* track)
{
    if (!track)
        return 0;
    const EBMLBinary& cp = track->CodecPrivate;
    // Treats missing data as length 0, so the size checks below also guard the pointer.
    const int32_t cpSize = cp.data ? cp.size : 0;
    switch (track->TrackType) {
    case 1: {
        OSType format = 0;
        if (CodecIs(track, "V_MS/VFW/FOURCC")) {
            if (cpSize >= 40)
                format = LoadBE32(cp.data + 16);   // biCompression: its letters in reading order
        } else if (CodecIs(track, "V_QUICKTIME")) {
            // 86 bytes is the fixed part of an image description, well beyond the 8 bytes
            // EmbeddedFormat may read.
            if (cpSize >= 86)
                format = EmbeddedFormat(cp);
        } else {
            format = LookUp(kMatroskaVideoCodecs, track->CodecID);
        }
        // A video track with no match falls back to its ColourSpace element, which holds the
        // FourCC of uncompressed video; if that is absent too, the result is 0.
        return format ? format : static_cast<OSType>(track->Video.ColourSpace);
    }
    case 2:
        // The little-endian format tag that opens a WAVEFORMATEX goes into the low half of a code
        // starting with 'ms': tag 0x0055 (MP3) gives 0x6D730055. 14 bytes is the smallest wave
        // format header.
        if (CodecIs(track, "A_MS/ACM"))
            return cpSize >= 14 ? 0x6D730000u + (cp.data[0] | (cp.data[1] << 8)) : 0;
        if (CodecIs(track, "A_QUICKTIME"))
            return cpSize >= 36 ? EmbeddedFormat(cp) : 0;
        return LookUp(kMatroskaAudioCodecs, track->CodecID);
    case 0x11:
        return LookUp(kMatroskaSubtitleCodecs, track->CodecID);
    default:
        return 0;
    }
}

// On success the caller owns the handle in *description; on failure it is null. A null track is
// allowed and yields the plain description with no extensions.
OSErr MakeMatroskaImageDescription(const MatroskaVideoSettings& settings, const MatroskaTrack* track,
                                   ImageDescriptionHandle* description)
{
    if (!description)
        return -50;
    *description = nullptr;
    if (!settings.format)
        return -50;
    Handle h = NewHandleClear(kImageDescriptionSize);
    if (!h)
        return MemError();

    ImageDescription d{};
    d.idSize = kImageDescriptionSize;
    d.cType = settings.format;
    d.dataRefIndex = 1;
    d.version = 1;
    d.revisionLevel = 1;
    d.temporalQuality = 512;
    d.spatialQuality = 512;
    d.width = static_cast<SInt16>(settings.width);
    d.height = static_cast<SInt16>(settings.height);
    // 16.16 fixed point: 0x0048 is 72 dpi.
    d.hRes = 0x00480000;
    d.vRes = 0x00480000;
    d.frameCount = 1;
    const char* name = IsAVCFourCC(settings.format)           ? "AVC/H.264"
                       : IsMPEG4VisualFourCC(settings.format) ? "MPEG-4"
                                                              : "";
    // The name is a Pascal string, a length byte followed by the characters, so "AVC/H.264" stores
    // 9 first.
    d.name[0] = static_cast<unsigned char>(std::strlen(name));
    std::memcpy(d.name + 1, name, d.name[0]);
    d.depth = settings.format == FourCC("raw ") ? 32 : 24;
    // -1 means the description carries no colour table.
    d.clutID = -1;
    std::memcpy(*h, &d, sizeof d);
    *description = reinterpret_cast<ImageDescriptionHandle>(h);
    if (!track)
        return 0;

    // Dereferences h at each call, because appending an extension may have moved the block.
    auto setFormat = [&](OSType format) { reinterpret_cast<ImageDescription*>(*h)->cType = format; };
    const EBMLBinary& cp = track->CodecPrivate;
    const int32_t cpSize = HasPrivate(track) ? cp.size : 0;
    if (CodecIs(track, "V_MS/VFW/FOURCC")) {
        if (cpSize >= 40)
            (void)AppendExtension(h, kImageDescriptionSize, cp.data, cpSize, FourCC("strf"));   // kept without it
        OSType lower = 0;
        // Lower-cases the code one byte at a time from the top, so that any spelling of "theo" in
        // the file matches.
        for (int i = 0; i < 4; ++i)
            lower = (lower << 8) | static_cast<uint8_t>(std::tolower((settings.format >> (24 - 8 * i)) & 0xFF));
        if (lower == FourCC("theo")) {
            setFormat(FourCC("XiTh"));
            // The first 40 bytes are the bitmap header and the laced Theora headers follow it. A
            // leading 2 announces the three packets that Theora setup consists of.
            if (cpSize > 40 && cp.data[40] == 2) {
                int32_t length = 0;
                uint8_t* atoms = MakeXiphTheoraAtoms(cp.data + 40, cpSize - 40, static_cast<uint32_t>(track->TrackUID),
                                                     &length);
                (void)AppendOwned(h, kImageDescriptionSize, atoms, length, FourCC("XdxT"));
            }
        }
        return 0;
    }
    if (CodecIs(track, "V_QUICKTIME") && cpSize >= 86) {
        // The embedded description replaces the one just built. If the resize fails, the handle is
        // disposed of and *description reset, so the caller is never left with a half-built
        // description.
        if (const OSErr err = TakeEmbedded(h, cp)) {
            DisposeHandle(h);
            *description = nullptr;
            return err;
        }
        auto* p = reinterpret_cast<uint8_t*>(*h);
        // 32-bit fields: code, reserved, vendor, both qualities, both resolutions and data size.
        // The size at 0 was already set by TakeEmbedded, and the name at 50 to 81 is bytes that
        // need no swap.
        for (int offset : {4, 8, 20, 24, 28, 36, 40, 44})
            SwapAt32(p, offset);
        for (int offset : {12, 14, 16, 18, 32, 34, 48, 82, 84})
            SwapAt16(p, offset);
        return 0;
    }
    // From here the branch depends on the format code rather than the codec id, so different ids
    // that map to one code are treated alike.
    const OSType format = settings.format;
    const uint32_t serial = static_cast<uint32_t>(track->TrackUID);
    if (format == FourCC("RV10") || format == FourCC("RV20") || format == FourCC("RV30") || format == FourCC("RV40")) {
        if (cpSize)
            (void)AppendExtension(h, kImageDescriptionSize, cp.data, cpSize, FourCC("RVex"));
    } else if (format == FourCC("SPU ")) {
        if (cpSize)
            (void)AppendExtension(h, kImageDescriptionSize, cp.data, cpSize, FourCC(".IDX"));
    } else if (format == FourCC("SSA ")) {
        if (cpSize)
            (void)AppendExtension(h, kImageDescriptionSize, cp.data, cpSize, FourCC("SSA "));
    } else if (format == FourCC("XiTh")) {
        int32_t length = 0;
        uint8_t* atoms = MakeXiphTheoraAtoms(cpSize ? cp.data : nullptr, cpSize, serial, &length);
        (void)AppendOwned(h, kImageDescriptionSize, atoms, length, FourCC("XdxT"));
    } else if (format == FourCC("avc1")) {
        if (cpSize)
            (void)AppendExtension(h, kImageDescriptionSize, cp.data, cpSize, FourCC("avcC"));
        else
            setFormat(FourCC("H264"));
    } else if (format == FourCC("mp4v")) {
        // Without private data there is no decoder setup to wrap in an 'esds', so the track is
        // relabelled 'DIVX'. The avc1 branch above likewise switches to 'H264' when it has no
        // 'avcC'.
        if (cpSize) {
            int32_t length = 0;
            uint8_t* esds = MakeMatroskaESDS(track, &length);
            (void)AppendOwned(h, kImageDescriptionSize, esds, length, FourCC("esds"));
        } else {
            setFormat(FourCC("DIVX"));
        }
    }
    return 0;
}

// Follows the same ownership rules as the image version. It writes a version 2 description for
// PCM, more than two channels or rates above 64000 Hz, and version 1 otherwise; base then marks
// where extensions start.
OSErr MakeMatroskaSoundDescription(const MatroskaAudioSettings& settings, const MatroskaTrack* track,
                                   SoundDescriptionHandle* description)
{
    if (!description)
        return -50;
    *description = nullptr;
    if (!settings.format)
        return -50;
    const bool lpcm = settings.format == FourCC("lpcm");
    const bool version2 = lpcm || settings.channels > 2 || settings.sampleRate > 64000;
    const int32_t base = version2 ? kQTSoundDescriptionV2Size : kQTSoundDescriptionV1Size;
    Handle h = NewHandleClear(base);
    if (!h)
        return MemError();
    // The 16.16 rate slot cannot hold rates of 65536 Hz and more; version 2 carries the real rate.
    const UnsignedFixed rateSlot = static_cast<UnsignedFixed>(static_cast<uint64_t>(settings.sampleRate) << 16);
    if (version2) {
        SoundDescriptionV2 d{};
        d.descSize = base;
        d.dataFormat = settings.format;
        d.dataRefIndex = 1;
        d.version = 2;
        d.always3 = static_cast<SInt16>(settings.channels);
        d.always16 = static_cast<SInt16>(settings.bitsPerChannel);
        d.alwaysMinus2 = -2;
        d.always65536 = rateSlot;
        d.sizeOfStructOnly = kQTSoundDescriptionV2Size;
        d.audioSampleRate = settings.sampleRate;
        d.numAudioChannels = static_cast<UInt32>(settings.channels);
        d.always7F000000 = 0x7F000000;
        // The constant per-packet fields are filled in for PCM and stay zero for compressed
        // formats. Bits are rounded up to whole bytes: 20-bit stereo gives 3 * 2 = 6.
        if (lpcm) {
            d.constBitsPerChannel = static_cast<UInt32>(settings.bitsPerChannel);
            d.formatSpecificFlags = settings.formatFlags;
            d.constBytesPerAudioPacket = static_cast<UInt32>((settings.bitsPerChannel + 7) / 8 * settings.channels);
            d.constLPCMFramesPerAudioPacket = static_cast<UInt32>(settings.framesPerPacket);
        }
        std::memcpy(*h, &d, sizeof d);
    } else {
        SoundDescriptionV1 d{};
        d.desc.descSize = base;
        d.desc.dataFormat = settings.format;
        d.desc.dataRefIndex = 1;
        d.desc.version = 1;
        d.desc.numChannels = static_cast<SInt16>(std::min(settings.channels, 2));
        d.desc.sampleSize = static_cast<SInt16>(std::min(settings.bitsPerChannel, 16));
        // -2 marks variable compression, where the packet fields that follow describe the data
        // instead of the sample size.
        d.desc.compressionID = -2;
        d.desc.sampleRate = rateSlot;
        d.samplesPerPacket = static_cast<UInt32>(settings.framesPerPacket);
        d.bytesPerPacket = static_cast<UInt32>(settings.bytesPerPacket);
        d.bytesPerFrame = static_cast<UInt32>(settings.channels * settings.bytesPerPacket);
        d.bytesPerSample = static_cast<UInt32>(settings.bitsPerChannel / 8);
        std::memcpy(*h, &d, sizeof d);
    }
    *description = reinterpret_cast<SoundDescriptionHandle>(h);
    if (!track)
        return 0;

    const EBMLBinary& cp = track->CodecPrivate;
    const int32_t cpSize = HasPrivate(track) ? cp.size : 0;
    if (CodecIs(track, "A_MS/ACM")) {
        if (cpSize > 17)
            (void)AppendExtension(h, base, cp.data, cpSize, FourCC("strf"));
        return 0;
    }
    if (CodecIs(track, "A_QUICKTIME") && cpSize >= 36) {
        const bool sized = cp.data[0] == 0;
        // The version is at offset 16 of a full description, or at 12 when the leading size field
        // is absent.
        const int16_t version = static_cast<int16_t>(LoadBE16(cp.data + (sized ? 16 : 12)));
        // An unknown version, or data shorter than the fixed part of its version, leaves the
        // generic description in place. The check must come before TakeEmbedded, since the swaps
        // below reach up to the end of that fixed part.
        if (version < 0 || version > 2 || cpSize + (sized ? 0 : 4) < SoundBaseSize(version))
            return 0;
        if (const OSErr err = TakeEmbedded(h, cp)) {
            DisposeHandle(h);
            *description = nullptr;
            return err;
        }
        auto* p = reinterpret_cast<uint8_t*>(*h);
        // These fields are common to all versions; the ones that versions 1 and 2 add are swapped
        // afterwards.
        for (int offset : {4, 8, 20, 32})
            SwapAt32(p, offset);
        for (int offset : {12, 14, 16, 18, 24, 26, 28, 30})
            SwapAt16(p, offset);
        if (version == 1) {
            for (int offset : {36, 40, 44, 48})
                SwapAt32(p, offset);
        } else if (version == 2) {
            SwapAt32(p, 36);
            SwapAt64(p, 40);
            for (int offset : {48, 52, 56, 60, 64, 68})
                SwapAt32(p, offset);
        }
        return 0;
    }
    const OSType format = settings.format;
    const uint32_t serial = static_cast<uint32_t>(track->TrackUID);
    int32_t length = 0;
    if (format == FourCC("XiFL") || format == FourCC("XiSp") || format == FourCC("XiVs")) {
        // These decoders cannot start without their header packets, so without private data there
        // is nothing to attach.
        if (!cpSize)
            return 0;
        uint8_t* atoms = format == FourCC("XiFL")   ? MakeXiphFLACAtoms(cp.data, cpSize, serial, &length)
                         : format == FourCC("XiSp") ? MakeXiphSpeexAtoms(cp.data, cpSize, serial, &length)
                                                    : MakeXiphVorbisAtoms(cp.data, cpSize, serial, &length);
        (void)AppendOwned(h, base, atoms, length, FourCC("wave"));
    } else if (format == FourCC("mp4a")) {
        // Called even without private data, because MakeMatroskaESDS can derive an AAC config from
        // the track's audio settings.
        uint8_t* esds = MakeMatroskaESDS(track, &length);
        (void)AppendOwned(h, base, esds, length, FourCC("wave"));
    } else if (cpSize) {
        // Other decoders take the private data as it is, right behind the description.
        int32_t descSize = 0;
        std::memcpy(&descSize, *h, 4);
        // Unlike AppendExtension this adds no atom header. If the resize fails, the size field is
        // not updated and the description still covers just its fixed part.
        SetHandleSize(h, descSize + cpSize);
        if (MemError() == 0) {
            std::memcpy(reinterpret_cast<uint8_t*>(*h) + descSize, cp.data, cpSize);
            descSize += cpSize;
            std::memcpy(*h, &descSize, 4);
        }
    }
    return 0;
}

OSErr AppendImageDescriptionExtension(const void* payload, int32_t length, ImageDescriptionHandle description,
                                      OSType type)
{
    return AppendExtension(reinterpret_cast<Handle>(description), kImageDescriptionSize, payload, length, type);
}

OSErr AppendSoundDescriptionExtension(const void* payload, int32_t length, SoundDescriptionHandle description,
                                      OSType type)
{
    // The version field is read next, so the handle must hold at least the 36 bytes of a version 0
    // description.
    if (!description || !*description || GetHandleSize(reinterpret_cast<Handle>(description)) < 36)
        return -50;
    return AppendExtension(reinterpret_cast<Handle>(description), SoundBaseSize((*description)->version), payload,
                           length, type);
}

// Writes the tag and a length that always takes four bytes, 7 bits each, with the high bit set on
// all but the last: 200 becomes 80 80 81 48. Lengths must fit in 28 bits. Returns the position
// just after the five bytes.
uint8_t* WriteDescriptorHeader(uint8_t* destination, uint8_t tag, uint32_t length)
{
    destination[0] = tag;
    destination[1] = static_cast<uint8_t>(0x80 | ((length >> 21) & 0x7F));
    destination[2] = static_cast<uint8_t>(0x80 | ((length >> 14) & 0x7F));
    destination[3] = static_cast<uint8_t>(0x80 | ((length >> 7) & 0x7F));
    destination[4] = static_cast<uint8_t>(length & 0x7F);
    return destination + 5;
}

// Builds the body of an 'esds' atom, without its atom header: version and flags, then an ES
// descriptor that contains the decoder config, the optional decoder-specific info and the SL
// config. Returns a calloc'd buffer, or null if infoLength is out of range or allocation fails, in
// which case *length is not set.
uint8_t* MakeStreamDescriptorBytes(const uint8_t* info, int32_t infoLength, int32_t* length, uint16_t esID,
                                   bool audio)
{
    const bool hasInfo = info && infoLength > 0;
    if (infoLength < 0 || infoLength > (1 << 27))
        return nullptr;
    // Sizes are computed from the innermost descriptor outwards, since each header stores the
    // length of everything inside it. They must match the writes below: two info bytes take 4 + 5
    // + 3 + 5 + 13 + 5 + 2 + 6 = 43 bytes.
    const int32_t config = 13 + (hasInfo ? DescriptorTotalSize(infoLength) : 0);
    const int32_t es = 3 + DescriptorTotalSize(config) + 6;
    const int32_t total = 4 + DescriptorTotalSize(es);
    auto* out = static_cast<uint8_t*>(std::calloc(1, total));
    if (!out)
        return nullptr;
    uint8_t* p = out + 4;   // version and flags of the full atom
    p = WriteDescriptorHeader(p, 3, es);
    *p++ = static_cast<uint8_t>(esID >> 8);
    *p++ = static_cast<uint8_t>(esID);
    *p++ = 0;
    // The next two bytes are the object type (0x40 MPEG-4 audio, 0x20 MPEG-4 visual) and the
    // stream type (5 audio or 4 visual) shifted left by two with the reserved low bit set.
    p = WriteDescriptorHeader(p, 4, config);
    *p++ = audio ? 0x40 : 0x20;
    *p++ = audio ? 0x15 : 0x11;
    // Skipped bytes stay zero because the buffer came from calloc.
    p += 11;   // buffer size, maximum and average bit rate
    if (hasInfo) {
        p = WriteDescriptorHeader(p, 5, infoLength);
        std::memcpy(p, info, infoLength);
        p += infoLength;
    }
    p = WriteDescriptorHeader(p, 6, 1);
    *p++ = 2;
    *length = total;
    return out;
}

// Writes an AudioSpecificConfig from the track's codec id, rate and channel count and returns its
// length: 2 bytes for a listed rate, 5 for any other, 0 for a null track.
int MakeMatroskaAACConfig(const MatroskaTrack* track, uint8_t config[5])
{
    if (!track)
        return 0;
    int objectType = 2;
    if (track->CodecID)
        for (const AACProfile& profile : kMatroskaAACProfiles)
            if (std::strcmp(profile.codecID, track->CodecID) == 0)
                objectType = profile.objectType;
    const double frequency = track->Audio.SamplingFrequency;
    // The explicit rate field is 24 bits wide, so anything outside its range, and NaN as well,
    // becomes 0.
    const uint32_t rate = frequency > 0 && frequency < 16777216.0 ? static_cast<uint32_t>(std::lround(frequency)) : 0;
    const uint32_t channels = static_cast<uint32_t>(track->Audio.Channels & 0xF);
    int index = 15;
    for (int i = 0; i < 13; ++i)
        if (kAACRates[i] == static_cast<int>(rate))
            index = i;
    if (index != 15) {
        // 5 bits of object type, 4 of rate index, 4 of channels and 3 zero bits. LC at 44100 Hz in
        // stereo gives 0x1000 | 0x200 | 0x10 = 0x1210.
        const uint32_t bits = (objectType << 11) | (index << 7) | (channels << 3);
        config[0] = static_cast<uint8_t>(bits >> 8);
        config[1] = static_cast<uint8_t>(bits);
        return 2;
    }
    // Same layout with index 15 followed by the 24-bit rate, 40 bits in all, hence the 64-bit
    // arithmetic.
    const uint64_t bits = (uint64_t(objectType) << 35) | (uint64_t{15} << 31) | (uint64_t{rate} << 7) | (channels << 3);
    for (int i = 0; i < 5; ++i)
        config[i] = static_cast<uint8_t>(bits >> (32 - 8 * i));
    return 5;
}

// For video, returns the bare 'esds' body. For audio, wraps it in the atom list that belongs
// inside a 'wave' extension: 'frma', 'mp4a', 'esds' and a terminator. The caller frees the result.
uint8_t* MakeMatroskaESDS(const MatroskaTrack* track, int32_t* length)
{
    if (!track || !length)
        return nullptr;
    const bool audio = track->TrackType == 2;
    const uint8_t* info = HasPrivate(track) ? track->CodecPrivate.data : nullptr;
    int32_t infoLength = info ? track->CodecPrivate.size : 0;
    uint8_t config[5];
    // Audio without private data gets a config derived from the track; the local array is enough,
    // because its bytes are copied into the descriptor.
    if (audio && !info) {
        infoLength = MakeMatroskaAACConfig(track, config);
        info = config;
    }
    int32_t esdsLength = 0;
    uint8_t* esds = MakeStreamDescriptorBytes(info, infoLength, &esdsLength, static_cast<uint16_t>(track->TrackNumber),
                                              audio);
    if (!esds || !audio) {
        if (esds)
            *length = esdsLength;
        return esds;
    }
    std::vector<uint8_t> wave;
    const uint8_t mp4a[4] = {'m', 'p', '4', 'a'};
    const uint8_t zero[4] = {0, 0, 0, 0};
    try {
        PutAtom(wave, FourCC("frma"), mp4a, 4);
        PutAtom(wave, FourCC("mp4a"), zero, 4);
        PutAtom(wave, FourCC("esds"), esds, esdsLength);
        PutAtom(wave, 0, nullptr, 0);
    } catch (const std::bad_alloc&) {
        *length = esdsLength;
        return esds;
    }
    uint8_t* wrapped = Copy(wave, length);
    if (!wrapped) {
        *length = esdsLength;
        return esds;
    }
    // Copy has duplicated the wrapped list, so the bare buffer is no longer needed; the fallback
    // paths above return it instead of freeing it.
    std::free(esds);
    return wrapped;
}

uint8_t* MakeXiphVorbisAtoms(const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength)
{
    return MakeXiphAtoms(XiphCodec::Vorbis, data, length, serial, outLength);
}

uint8_t* MakeXiphTheoraAtoms(const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength)
{
    return MakeXiphAtoms(XiphCodec::Theora, data, length, serial, outLength);
}

uint8_t* MakeXiphSpeexAtoms(const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength)
{
    return MakeXiphAtoms(XiphCodec::Speex, data, length, serial, outLength);
}

// Expects native FLAC headers: the "fLaC" marker followed by metadata blocks. STREAMINFO becomes
// 'fCtS', and application, comment and picture blocks become 'fCtM'; other block types are
// skipped.
uint8_t* MakeXiphFLACAtoms(const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength)
{
    // 42 bytes is the minimum: marker 4, block header 4, STREAMINFO 34. The header word 0x00000022
    // means type 0, length 34, with the last-block flag clear.
    if (!data || length <= 41 || std::memcmp(data, "fLaC", 4) != 0 || LoadBE32(data + 4) != 0x00000022)
        return nullptr;
    std::vector<uint8_t> out;
    PutSerial(out, serial);
    int64_t pos = 4;
    for (int blocks = 0; blocks < 256 && length - pos > 4; ++blocks) {
        const uint32_t header = LoadBE32(data + pos);
        // The low 24 bits are the block length without its 4-byte header. A block that runs past
        // the data ends the loop, and the blocks collected so far are kept.
        const int64_t end = pos + 4 + (header & 0xFFFFFF);
        if (end > length)
            break;
        const int type = (header >> 24) & 0x7F;
        // The atom payload begins at pos, so the block's own 4-byte header is kept along with its
        // data.
        if (type == 0)
            PutAtom(out, FourCC("fCtS"), data + pos, end - pos);
        else if (type == 2 || type == 4 || type == 6)
            PutAtom(out, FourCC("fCtM"), data + pos, end - pos);
        pos = end;
        // The top bit marks the last metadata block.
        if (header & 0x80000000u)
            break;
    }
    PutAtom(out, 0, nullptr, 0);
    return Copy(out, outLength);
}

// Packs the first three characters into 24 bits, first letter highest: "eng" gives 0x656E67.
// Returns 0 for null, for "und" and for text with fewer than three characters; anything after the
// third is ignored.
uint32_t PackLanguageCode(const char* text)
{
    if (!text)
        return 0;
    uint32_t code = 0;
    for (int i = 0; i < 3; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        // Also catches the terminating zero, so a short string is never read past its end.
        if (c <= 0x20 || c >= 0x7F)
            return 0;
        code = (code << 8) | c;
    }
    // Sets the lower-case bit of each letter, so "ENG" and "eng" give the same code.
    code |= 0x202020;
    return code == 0x756E64 ? 0 : code;   // "und"
}
