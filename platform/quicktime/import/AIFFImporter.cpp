// The AIFF, AIFC and WAVE importer: our own chunk walk. One sound track whose samples reference the
// file's own sample data in place; nothing is copied.

#include "ImportSupport.h"

#include <CarbonCore/MacMemory.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace qtimport {
namespace {

// Far more than any header needs; the chunk walk stops at the sample data.
constexpr size_t kHeaderLimit = 1 << 20;

// Filled by ParseAIFF or ParseWAVE, then checked by ImportAIFF and turned into a description by
// SoundDescriptionFor. A dataOffset of -1 means no sample chunk was found, and a format of 0 means
// none was settled.
struct SoundLayout {
    OSType format = 0;       // the description's data format
    UInt32 channels = 0;
    UInt32 bits = 0;
    double rate = 0;
    UInt64 frames = 0;
    SInt64 dataOffset = -1;  // first sample byte in the file
    UInt64 dataBytes = 0;    // what the data chunk really holds
    bool littleEndian = false;   // set by the 'enda' atom of a 'wave' chunk
    bool isFloat = false;
};

// Rounds up to whole bytes: 12 bits take 2 bytes, 20 bits take 3.
UInt32 BytesPerSample(const SoundLayout& s) { return (s.bits + 7) / 8; }

// The QuickTime atoms of an AIFC 'wave' chunk: 'frma' names the format, 'enda' 1 says little-endian.
void ParseWaveAtoms(const UInt8* p, size_t n, SoundLayout* s)
{
    size_t at = 0;
    // at never passes n, because each size is checked against n - at before it is added; the
    // unsigned subtraction therefore cannot wrap.
    while (n - at >= 8) {
        const UInt32 size = LoadBE32(p + at);
        const OSType type = LoadBE32(p + at + 4);
        // A size below 8 would not even cover the atom's own header, and a size of 0 would keep
        // the loop on the same atom forever.
        if (size < 8 || size > n - at)
            return;
        if (type == 0)
            return;
        // The minimum sizes are the 8 header bytes plus the payload read here: 4 for 'frma', 2 for
        // 'enda'.
        if (type == FourCC("frma") && size >= 12)
            s->format = LoadBE32(p + at + 8);
        else if (type == FourCC("enda") && size >= 10)
            s->littleEndian = LoadBE16(p + at + 8) != 0;
        at += size;
    }
}

// The format of an AIFF or AIFC compression type, or 0 when we do not take it.
OSType FormatOfCompression(OSType compression, UInt32 bits, bool* isFloat)
{
    *isFloat = false;
    switch (compression) {
    case FourCC("NONE"):
    case FourCC("twos"):
        // The bit depth picks the smallest container that holds it, so 12 bits become 'twos' and
        // 20 bits 'in24'.
        if (bits <= 16)
            return FourCC("twos");
        if (bits <= 24)
            return FourCC("in24");
        if (bits <= 32)
            return FourCC("in32");
        return 0;
    case FourCC("sowt"):
        return bits <= 16 ? FourCC("sowt") : 0;
    case FourCC("raw "):
        return bits == 8 ? FourCC("raw ") : 0;
    case FourCC("in24"):
    case FourCC("in32"):
        return compression;
    case FourCC("fl32"):
    case FourCC("FL32"):
        *isFloat = true;
        return FourCC("fl32");
    case FourCC("fl64"):
    case FourCC("FL64"):
        *isFloat = true;
        return FourCC("fl64");
    default:
        return 0;
    }
}

// Walks the chunks up to SSND and settles the format afterwards, once both COMM and a possible
// 'wave' chunk have been read. The walk ends at SSND, so COMM has to come before it.
OSErr ParseAIFF(CImportSource& src, SoundLayout* s)
{
    UInt8 head[12];
    if (src.Read(0, head, sizeof(head)) != noErr || LoadBE32(head) != FourCC("FORM"))
        return badFormat;
    const bool aifc = LoadBE32(head + 8) == FourCC("AIFC");
    if (!aifc && LoadBE32(head + 8) != FourCC("AIFF"))
        return badFormat;
    // The FORM size is not trusted: some writers leave it 0 or too large; the real size bounds the walk.
    bool haveComm = false;
    // Plain AIFF has no compression field and keeps this value, which FormatOfCompression maps to
    // a big-endian integer format by bit depth.
    OSType compression = FourCC("NONE");
    SInt64 at = 12;
    std::vector<UInt8> body;
    while (src.Size() - at >= 8 && at < SInt64(kHeaderLimit) + 12) {
        UInt8 ch[8];
        if (src.Read(at, ch, 8) != noErr)
            break;
        const OSType id = LoadBE32(ch);
        const UInt64 size = LoadBE32(ch + 4);
        const SInt64 bodyAt = at + 8;
        const UInt64 left = UInt64(src.Size() - bodyAt);
        // Handled ahead of the general size check, so sample data cut short by the end of the file
        // is clamped to what is there instead of refused.
        if (id == FourCC("SSND")) {
            if (size < 8 || left < 8)
                return badFormat;
            UInt8 ssnd[8];
            if (src.Read(bodyAt, ssnd, 8) != noErr)
                return badFormat;
            // The SSND body opens with 8 bytes, the first four of which say how far the samples
            // lie behind them. With size 1008, all of it present, and skip 16, declared is 1000,
            // the samples start at bodyAt + 24 and 984 bytes remain.
            const UInt64 skip = LoadBE32(ssnd);
            const UInt64 declared = std::min<UInt64>(size, left) - 8;
            if (skip > declared)
                return badFormat;
            s->dataOffset = bodyAt + 8 + SInt64(skip);
            s->dataBytes = declared - skip;
            break;
        }
        if (size > left)
            return badFormat;
        if (id == FourCC("COMM") || id == FourCC("wave")) {
            // Bounds the allocation below, since size comes straight from the file.
            if (size > 4096)
                return badFormat;
            body.resize(size_t(size));
            if (src.Read(bodyAt, body.data(), body.size()) != noErr)
                return badFormat;
            if (id == FourCC("COMM")) {
                // The common part is 2 bytes of channels, 4 of frames, 2 of bits and a 10-byte
                // extended rate, 18 in all. AIFC adds the 4-byte compression type at offset 18.
                if (size < 18 || (aifc && size < 22))
                    return badFormat;
                s->channels = LoadBE16(&body[0]);
                s->frames = LoadBE32(&body[2]);
                s->bits = LoadBE16(&body[6]);
                s->rate = FromExtended80(&body[8]);
                if (aifc)
                    compression = LoadBE32(&body[18]);
                haveComm = true;
            } else {
                ParseWaveAtoms(body.data(), body.size(), s);
            }
        }
        // Chunks start on even offsets, so an odd body is followed by a pad byte its size leaves
        // out: a size of 5 advances 8 + 5 + 1 = 14 bytes.
        at = bodyAt + SInt64(size) + SInt64(size & 1);
    }
    if (!haveComm || s->dataOffset < 0)
        return badFormat;
    const OSType framed = s->format;   // a 'frma' atom names the real format
    s->format = FormatOfCompression(framed ? framed : compression, s->bits, &s->isFloat);
    if (!s->format)
        return badFormat;
    // 'sowt' is little-endian by definition, whatever an 'enda' atom said.
    if (s->format == FourCC("sowt"))
        s->littleEndian = true;
    return noErr;
}

// The same walk as ParseAIFF with little-endian sizes and fields; chunk ids are still loaded
// big-endian to match FourCC. 'fmt ' has to come before 'data', where the walk ends.
OSErr ParseWAVE(CImportSource& src, SoundLayout* s)
{
    UInt8 head[12];
    if (src.Read(0, head, sizeof(head)) != noErr || LoadBE32(head) != FourCC("RIFF") ||
        LoadBE32(head + 8) != FourCC("WAVE"))
        return badFormat;
    bool haveFmt = false;
    UInt16 tag = 0;
    SInt64 at = 12;
    while (src.Size() - at >= 8 && at < SInt64(kHeaderLimit) + 12) {
        UInt8 ch[8];
        if (src.Read(at, ch, 8) != noErr)
            break;
        const OSType id = LoadBE32(ch);
        const UInt64 size = LoadLE32(ch + 4);
        const SInt64 bodyAt = at + 8;
        const UInt64 left = UInt64(src.Size() - bodyAt);
        if (id == FourCC("data")) {
            s->dataOffset = bodyAt;
            s->dataBytes = std::min<UInt64>(size, left);   // streamed writers leave the size open
            break;
        }
        if (size > left)
            return badFormat;
        if (id == FourCC("fmt ")) {
            if (size < 16 || size > 4096)
                return badFormat;
            std::vector<UInt8> f(static_cast<size_t>(size));
            if (src.Read(bodyAt, f.data(), f.size()) != noErr)
                return badFormat;
            tag = LoadLE16(&f[0]);
            s->channels = LoadLE16(&f[2]);
            s->rate = LoadLE32(&f[4]);
            s->bits = LoadLE16(&f[14]);
            if (tag == 0xFFFE && size >= 26)   // extensible: the sub-format's first two bytes are the tag
                tag = LoadLE16(&f[24]);
            haveFmt = true;
        }
        at = bodyAt + SInt64(size) + SInt64(size & 1);
    }
    if (!haveFmt || s->dataOffset < 0)
        return badFormat;
    s->littleEndian = true;
    // Tag 1 is integer PCM and tag 3 is IEEE float. With other tags the format stays 0 and the
    // file is refused below.
    if (tag == 1) {
        s->format = s->bits == 8 ? FourCC("raw ") : s->bits <= 16 ? FourCC("sowt") : s->bits <= 24 ? FourCC("in24")
                  : s->bits <= 32 ? FourCC("in32") : 0;
    } else if (tag == 3) {
        s->isFloat = true;
        s->format = s->bits == 32 ? FourCC("fl32") : s->bits == 64 ? FourCC("fl64") : 0;
    }
    if (!s->format)
        return badFormat;
    // WAVE gets its frame count from the data size, dropping an incomplete last frame: 16-bit
    // stereo has 4 bytes a frame, so 1002 bytes give 250 frames. Zero channels or bits give 0
    // frames here, which ImportAIFF refuses.
    const UInt32 frameBytes = BytesPerSample(*s) * s->channels;
    s->frames = frameBytes ? s->dataBytes / frameBytes : 0;
    return noErr;
}

// Version 0 for 8- and 16-bit PCM; version 1 with a 'wave' extension for the rest, whose 'enda' atom
// keeps little-endian samples readable.
std::vector<UInt8> SoundDescriptionFor(const SoundLayout& s)
{
    const bool v1 = s.format != FourCC("twos") && s.format != FourCC("sowt") && s.format != FourCC("raw ");
    const UInt32 bps = BytesPerSample(s);
    std::vector<UInt8> wave;
    if (v1 && s.littleEndian) {
        // The size covers the whole 'wave' atom: its 8-byte header, 12 for 'frma', 10 for 'enda'
        // and 8 for the closing atom of type 0, together 38.
        AppendBE32(wave, 8 + 12 + 10 + 8);
        AppendBE32(wave, FourCC("wave"));
        AppendBE32(wave, 12), AppendBE32(wave, FourCC("frma")), AppendBE32(wave, s.format);
        AppendBE32(wave, 10), AppendBE32(wave, FourCC("enda")), wave.push_back(0), wave.push_back(1);
        AppendBE32(wave, 8), AppendBE32(wave, 0);
    }
    const size_t base = v1 ? sizeof(SoundDescriptionV1) : sizeof(SoundDescription);
    std::vector<UInt8> d(base + wave.size(), 0);
    SoundDescription sd{};
    // Counts the 'wave' extension too, so a reader can tell from descSize that something follows
    // the fixed fields.
    sd.descSize = SInt32(d.size());
    sd.dataFormat = s.format;
    sd.dataRefIndex = 1;
    sd.version = v1 ? 1 : 0;
    sd.numChannels = SInt16(s.channels);
    sd.sampleSize = SInt16(s.bits);
    sd.compressionID = v1 ? -2 : 0;
    // The field is unsigned 16.16 fixed point and cannot hold 65536 or more. A 96000 Hz file gets
    // 65535 here, while its media time scale in ImportAIFF keeps the real rate.
    const double rate = std::min(s.rate, 65535.0);
    sd.sampleRate = UnsignedFixed(std::lround(rate * 65536.0));
    std::memcpy(d.data(), &sd, sizeof(sd));
    if (v1) {
        SoundDescriptionV1 v{};
        v.desc = sd;
        // One packet is one sample of one channel and a frame spans all channels: 24-bit stereo
        // gives 3 bytes per packet and 6 per frame.
        v.samplesPerPacket = 1;
        v.bytesPerPacket = bps;
        v.bytesPerFrame = bps * s.channels;
        v.bytesPerSample = bps;
        std::memcpy(d.data(), &v, sizeof(v));
        if (!wave.empty())
            std::memcpy(d.data() + base, wave.data(), wave.size());
    }
    return d;
}

}   // namespace

// Looks at the container id and form type alone, so a file that scores 128 can still be refused by
// ImportAIFF once its chunks are read.
UInt8 ValidateAIFF(const UInt8* p, size_t n)
{
    if (n < 12)
        return 0;
    if (LoadBE32(p) == FourCC("FORM") && (LoadBE32(p + 8) == FourCC("AIFF") || LoadBE32(p + 8) == FourCC("AIFC")))
        return 128;
    if (LoadBE32(p) == FourCC("RIFF") && LoadBE32(p + 8) == FourCC("WAVE"))
        return 128;
    return 0;
}

OSErr ImportAIFF(Handle dataRef, OSType dataRefType, Movie movie, TimeValue atTime, TimeValue* added)
{
    CImportSource src;
    if (const OSErr err = src.Open(dataRef, dataRefType))
        return err;
    UInt8 head[12];
    if (src.Read(0, head, sizeof(head)) != noErr)
        return badFormat;
    SoundLayout s;
    // Anything that is not RIFF goes to ParseAIFF, which refuses it unless it starts with FORM.
    const OSErr perr = LoadBE32(head) == FourCC("RIFF") ? ParseWAVE(src, &s) : ParseAIFF(src, &s);
    if (perr)
        return perr;
    // Zero when channels or bits are zero. The condition below tests both before it divides by
    // frameBytes, so that order must stay. Its negated rate test also refuses NaN, which fails
    // every comparison.
    const UInt32 frameBytes = BytesPerSample(s) * s.channels;
    // A header that claims more sample frames than the data hold is refused, not believed.
    if (s.channels == 0 || s.channels > 64 || s.bits == 0 || s.bits > 64 || !(s.rate >= 1 && s.rate <= 1e6) ||
        s.frames == 0 || s.frames > s.dataBytes / frameBytes || s.frames > 0x7FFFFFFF)
        return badFormat;
    // One media time unit is one sample frame, which is why each reference below has a
    // durationPerSample of 1.
    const TimeScale scale = TimeScale(std::lround(s.rate));
    OSErr err = noErr;
    Media media = NewImportMedia(movie, FourCC("soun"), scale, dataRef, dataRefType, 0, 0, 0x100, &err);
    if (!media)
        return err;
    const std::vector<UInt8> desc = SoundDescriptionFor(s);
    Handle dh = HandleFromBytes(desc);
    if (!dh)
        return memFullErr;
    // Chunks of about half a second, so readers and flattening work in reasonable pieces.
    const UInt64 perChunk = std::max<UInt64>(1, UInt64(scale) / 2);
    std::vector<SampleReference64Record> refs;
    // At 44100 Hz a chunk is 22050 frames, so 100000 frames become four full references and one of
    // 11800. The lower bound of 1 on perChunk matters at a scale of 1, where half rounds down to 0
    // and the loop would not advance.
    for (UInt64 done = 0; done < s.frames;) {
        const UInt64 n = std::min<UInt64>(perChunk, s.frames - done);
        const SInt64 offset = s.dataOffset + SInt64(done * frameBytes);
        SampleReference64Record r{};
        // The 64-bit offset is split with the low word first: 0x100000010 becomes low 0x10 and
        // high 1.
        r.dataOffset = wide{UInt32(offset), SInt32(offset >> 32)};
        // Fits 32 bits under the limits checked above: at most 500000 frames of 64 channels at 8
        // bytes, 256000000 bytes.
        r.dataSize = UInt32(n * frameBytes);
        r.durationPerSample = 1;
        r.numberOfSamples = UInt32(n);
        r.sampleFlags = 0;
        refs.push_back(r);
        done += n;
    }
    err = AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(dh), SInt32(refs.size()),
                                     refs.data(), nullptr);
    // Disposed before err is looked at, so the handle is released whether or not the references
    // were added.
    DisposeHandle(dh);
    if (err)
        return err;
    Track track = GetMediaTrack(media);
    // Inserts the whole media, from its time 0 for its full duration; 0x10000 is 1.0 in fixed
    // point, normal speed.
    err = InsertMediaIntoTrack(track, atTime, 0, GetMediaDuration(media), 0x10000);
    if (err)
        return err;
    // The caller may pass null, and the value is written only after every step has succeeded.
    if (added)
        *added = GetTrackDuration(track);
    return noErr;
}

}   // namespace qtimport
