// Sound recompression for our exporters: the settings checked against what each codec takes, the PCM a
// source delivers converted (sample kind, rate, channel count) by libswresample, then encoded by the
// 'aenc' codec of the format; descriptions in the QuickTime form (v1/v2 with 'wave') or the ISO form (v0
// with the codec's atom in the entry).

#include "ExportEncoders.h"
#include "SoundPCMLayout.h"

#include <AudioUnit/AudioCodec.h>
#include <ByteOrder.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>

namespace {

// ---- Settings: what each codec takes.

enum class Codec { AAC, AC3, ALAC, PCM };

// The linear PCM flags of a stored kind (8-bit samples have no byte order).
UInt32 FlagsOf(const QTPCMLayout& k)
{
    // The flags describe packed samples. A float kind gets the float flag alone and an unsigned
    // integer kind gets neither kind flag, so 16-bit signed little-endian comes out as packed plus
    // signed integer.
    UInt32 flags = kAudioFormatFlagIsPacked;
    if (k.isFloat)
        flags |= kAudioFormatFlagIsFloat;
    else if (!k.isUnsigned)
        flags |= kAudioFormatFlagIsSignedInteger;
    if (!k.little && k.bits > 8)
        flags |= kAudioFormatFlagIsBigEndian;
    return flags;
}

// Filled and checked by TargetOf, then copied into the encoder. The later steps rely on its rate,
// channel count and size having passed those checks and don't repeat them.
struct Target {
    Codec codec = Codec::PCM;
    OSType stored = 0;     // the description's data format
    OSType aenc = 0;       // the 'aenc' subtype
    UInt32 rate = 0;
    UInt32 channels = 0;
    UInt32 bitRate = 0;    // 0: the codec's default
    QTPCMLayout pcm;       // PCM: the stored kind; ALAC: bits only
};

// Both rate tables must stay in ascending order, because NearestRate searches them with
// lower_bound.
constexpr UInt32 kAACRates[] = {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
constexpr UInt32 kAC3Rates[] = {32000, 44100, 48000};
constexpr UInt32 kMinLinearRate = 1000, kMaxLinearRate = 384000;   // PCM and ALAC

// The coded formats take only the listed rates, while PCM and ALAC take any whole rate in the
// linear range.
bool RateTaken(const Target& t, UInt32 rate)
{
    switch (t.codec) {
    case Codec::AAC: return std::find(std::begin(kAACRates), std::end(kAACRates), rate) != std::end(kAACRates);
    case Codec::AC3: return std::find(std::begin(kAC3Rates), std::end(kAC3Rates), rate) != std::end(kAC3Rates);
    default: return rate >= kMinLinearRate && rate <= kMaxLinearRate;
    }
}

// Serves both as the limit on an asked channel count and as the clamp for a count taken from the
// source.
UInt32 MaxChannels(const Target& t)
{
    switch (t.codec) {
    case Codec::AAC:
    case Codec::AC3: return 6;
    case Codec::ALAC: return 8;
    default: return 64;
    }
}

// The codec's rate nearest to a source's: the lowest at or above it, else the highest.
UInt32 NearestRate(const Target& t, double source)
{
    // The range test comes before the rounding because TargetOf calls this before it has checked
    // the source's rate. Zero, negative, huge and NaN rates all fail the comparisons and become
    // 44100.
    const UInt32 wanted = source >= 1 && source <= 4e6 ? UInt32(std::lround(source)) : 44100;
    if (RateTaken(t, wanted))
        return wanted;
    if (t.codec == Codec::AAC || t.codec == Codec::AC3) {
        const UInt32* begin = t.codec == Codec::AAC ? std::begin(kAACRates) : std::begin(kAC3Rates);
        const UInt32* end = t.codec == Codec::AAC ? std::end(kAACRates) : std::end(kAC3Rates);
        // For example, AAC from 37800 gives 44100 and AC-3 from 22050 gives 32000. AC-3 from 96000
        // finds nothing at or above it and gets the last entry, 48000.
        const UInt32* at = std::lower_bound(begin, end, wanted);
        return at == end ? end[-1] : *at;
    }
    return std::clamp(wanted, kMinLinearRate, kMaxLinearRate);
}

// An expandable descriptor length of at most four bytes within count; -1 when it does not end there.
SInt32 DescriptorLength(const UInt8* p, SInt64 count, SInt32* used)
{
    *used = 0;
    SInt32 size = 0;
    for (SInt32 i = 0; i < std::min<SInt64>(count, 4); ++i) {
        // Each byte adds seven bits, high part first, and a clear top bit ends the number: 0x81
        // 0x05 gives 1 * 128 + 5 = 133 with two bytes used. Four bytes make 28 bits at most, so
        // the sum fits in SInt32.
        size = size << 7 | (p[i] & 0x7F);
        *used = i + 1;
        if (!(p[i] & 0x80))
            return size;
    }
    // Reached when the four bytes or the given count run out with the top bit still set, and also
    // when count is zero or negative. Callers test for a minimum length, which turns -1 away as
    // well.
    return -1;
}

// The avgBitrate of the 'esds' in MPEG-4 audio decompression parameters ('frma', 'mp4a', 'esds', ...);
// 0 when there is none or the walk meets anything it does not accept.
UInt32 AverageBitRate(const std::vector<UInt8>& params)
{
    const UInt8* p = params.data();
    const SInt64 n = SInt64(params.size());
    SInt64 at = 0;
    // Steps from atom to atom as long as a whole size and type header is left.
    while (n - at >= 8) {
        const UInt32 size = LoadBE32(p + at);
        const OSType type = LoadBE32(p + at + 4);
        // A size of at least 8 guarantees that the walk moves forward, and the check against the
        // remaining bytes keeps later reads inside the vector. Type 0 is the terminator, so
        // meeting it before an 'esds' means no rate was given.
        if (size < 8 || type == 0 || size > n - at)
            return 0;
        const UInt8* a = p + at;
        if (type == FourCC("frma")) {
            if (size != 12 || LoadBE32(a + 8) != FourCC("mp4a"))
                return 0;
        } else if (type == FourCC("esds")) {
            // The smallest size that can hold the rate: with one-byte lengths the ES body starts
            // at 14 and avgBitrate at 14 + 4 + 1 + 9 = 28, ending at 32. Byte 12, after the
            // version and flags, must be the ES descriptor tag, 3.
            if (size < 32 || LoadBE32(a + 8) != 0 || a[12] != 3)
                return 0;
            SInt32 used = 0;
            const SInt32 esLength = DescriptorLength(a + 13, SInt64(size) - 13, &used);
            // The declared length must fit in the atom, since the reads below are bounded by
            // esLength and not by the atom's size.
            if (esLength < 16 || 13 + used + SInt64(esLength) > size)
                return 0;
            const UInt8* es = a + 13 + used;
            // The top three bits of the flags announce optional fields between the flags and the
            // next descriptor. With any of them set, the decoder config tag, 4, would not be at
            // es[3], so such a descriptor is not accepted.
            if ((es[2] & 0xE0) != 0 || es[3] != 4)
                return 0;
            SInt32 dcdUsed = 0;
            const SInt32 dcdLength = DescriptorLength(es + 4, esLength - 4, &dcdUsed);
            // Thirteen bytes are the fixed part of the decoder config, whose last four are the
            // average rate. The check also bounds the read below.
            if (dcdLength < 13 || 4 + dcdUsed + dcdLength > esLength)
                return 0;
            // Inside the config, the object type (1 byte), stream type (1), buffer size (3) and
            // maximum rate (4) come first, which puts avgBitrate at offset 9.
            return LoadBE32(es + 4 + dcdUsed + 9);
        }
        // Other atoms, such as the 'mp4a' between 'frma' and 'esds', are stepped over unread.
        at += size;
    }
    return 0;
}

// The stored kind a PCM settings code names at a sample size (0: the kind's usual size); false when the
// size is not one the kind has.
bool PCMTarget(OSType format, SInt16 size, QTPCMLayout* k)
{
    *k = QTPCMLayout{};
    k->format = format;
    // Accepts size 0 or exactly the given size, and stores the bits only on success.
    auto only = [&](int bits) { return size == 0 || size == bits ? (k->bits = bits, true) : false; };
    switch (format) {
    case FourCC("NONE"):
        // 'NONE' is replaced by a concrete kind: unsigned 'raw ' at 8 bits, otherwise 'twos'. Size
        // 0 therefore means 16-bit, and 24 is refused by the call to only().
        k->format = size == 8 ? FourCC("raw ") : FourCC("twos");
        k->isUnsigned = size == 8;
        return only(size == 8 ? 8 : 16);
    case FourCC("twos"):
    case FourCC("sowt"):
        k->little = format == FourCC("sowt");
        // These two also exist as signed 8-bit, so 8 is let through before the usual 16 is asked
        // for.
        return size == 8 ? (k->bits = 8, true) : only(16);
    case FourCC("raw "): k->isUnsigned = true; return only(8);
    case FourCC("in24"): return only(24);
    case FourCC("in32"): return only(32);
    case FourCC("fl32"): k->isFloat = true; return only(32);
    case FourCC("fl64"): k->isFloat = true; return only(64);
    case FourCC("lpcm"):
        // Signed big-endian integers of the asked size.
        if (size == 0)
            size = 16;
        if (size != 8 && size != 16 && size != 24 && size != 32)
            return false;
        k->bits = size;
        return true;
    default: return false;
    }
}

// Settles the format and size first, because the rate and channel limits depend on the codec, and
// the bit rate last, because its range depends on the final rate and channel count. On an error
// the target may be partly filled and must not be used.
OSErr TargetOf(const ExportSoundSettings& s, const ExportSoundInput& in, ExportForm form, Target* t)
{
    switch (s.format) {
    // Both codes ask for AAC, and the description stores 'mp4a' for either.
    case FourCC("aac "):
    case FourCC("mp4a"): t->codec = Codec::AAC, t->stored = FourCC("mp4a"), t->aenc = kAudioFormatMPEG4AAC; break;
    case FourCC("ac-3"): t->codec = Codec::AC3, t->stored = t->aenc = kAudioFormatAC3; break;
    case FourCC("alac"): t->codec = Codec::ALAC, t->stored = t->aenc = kAudioFormatAppleLossless; break;
    default:
        t->codec = Codec::PCM;
        if (!PCMTarget(s.format, s.sampleSize, &t->pcm))
            return paramErr;
        // An MPEG-4 file holds coded sound only.
        if (form == ExportForm::ISO)
            return paramErr;
        t->stored = t->aenc = t->pcm.format;
        break;
    }
    if (t->codec == Codec::ALAC) {
        // Size 0 stands for 16 bits here. The chosen size later decides both the PCM fed to the
        // codec and the sample size in the description.
        if (s.sampleSize != 0 && s.sampleSize != 16 && s.sampleSize != 24)
            return paramErr;
        t->pcm.bits = s.sampleSize == 24 ? 24 : 16;
    } else if (t->codec != Codec::PCM) {
        // The coded formats decide their own precision; the size only has to be a sensible one.
        if (s.sampleSize != 0 && s.sampleSize != 8 && s.sampleSize != 16 && s.sampleSize != 24 && s.sampleSize != 32)
            return paramErr;
    }

    // The setting is 16.16 fixed point, so the shift drops the fraction. A whole part of zero
    // means no rate was asked for and one is picked from the source.
    const UInt32 rate = s.rate >> 16;
    if (rate != 0) {
        // An asked rate is never moved to a neighbour: AC-3 at 22050 is an error, while a 22050
        // source with no asked rate gives 32000.
        if (!RateTaken(*t, rate))
            return paramErr;
        t->rate = rate;
    } else {
        // With no source rate either, AC-3 starts from 48000 and the others from 44100.
        t->rate = NearestRate(*t, in.rate > 0 ? in.rate : t->codec == Codec::AC3 ? 48000 : 44100);
    }
    if (s.channels < 0 || UInt32(s.channels) > MaxChannels(*t))
        return paramErr;
    // An asked count is used as it is; otherwise the source's count is clamped to the codec's
    // limit, so an 8-channel source becomes 6 channels for AAC. With neither known, the result is
    // stereo.
    t->channels = s.channels ? UInt32(s.channels) : std::clamp<UInt32>(in.channels ? in.channels : 2, 1, MaxChannels(*t));
    // Zero means that the source's rate is unknown and is allowed. Writing the range test as a
    // negation also refuses NaN, for which every comparison is false.
    if (in.channels > 64 || (in.rate != 0 && !(in.rate >= 1 && in.rate <= 4e6)))
        return paramErr;
    // A different channel count is mixed between the standard layouts of the two counts: both need one.
    if (in.channels && in.channels != t->channels) {
        // For a count without a standard layout, such as 64, the default layout comes back with
        // unspecified order, and there would be no matrix to mix with. 64 channels to 64 pass,
        // because equal counts skip this test.
        AVChannelLayout a{}, b{};
        av_channel_layout_default(&a, int(in.channels));
        av_channel_layout_default(&b, int(t->channels));
        if (a.order != AV_CHANNEL_ORDER_NATIVE || b.order != AV_CHANNEL_ORDER_NATIVE)
            return paramErr;
    }

    if (t->codec == Codec::AAC) {
        const UInt32 asked = AverageBitRate(s.codecSettings);
        // 8 kbit/s per channel at least; at most the 6144 bits per channel of a 1024-frame packet.
        const UInt64 low = 8000ull * t->channels, high = 6ull * t->rate * t->channels;
        // Zero means that the settings named no rate. It passes, and Open then leaves the codec at
        // its default.
        if (asked && (asked < low || asked > high))
            return paramErr;
        t->bitRate = asked;
    }
    return noErr;
}

// ---- Input PCM: every kind a source cursor or a client delivers.

struct PCMInput {
    // The defaulted comparison covers all the fields, and Push uses it to decide whether the
    // current converter still fits. A field added here therefore also becomes a reason to rebuild
    // the converter.
    QTPCMLayout kind;
    bool signed8 = false;
    UInt32 channels = 0;
    double rate = 0;
    AVSampleFormat Format() const
    {
        if (kind.isFloat)
            return kind.bits == 32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_DBL;
        // libswresample has no packed 24-bit format, so LoadPCM widens 24-bit samples to 32 and
        // they are declared as S32. Signed 8-bit has no format either and is shifted to U8.
        return kind.bits == 8 ? AV_SAMPLE_FMT_U8 : kind.bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    }
    UInt32 FrameBytes() const { return kind.Bytes() * channels; }
    bool operator==(const PCMInput&) const = default;
};

bool ParseInput(const std::vector<UInt8>& d, PCMInput* in)
{
    *in = PCMInput{};
    QTPCMLayout l;
    UInt32 channels = 0;
    Float64 rate = 0;
    if (!QTPCMLayoutOfDescription(d, &l, &channels, &rate))
        return false;
    in->kind = l;
    // Kept apart because Format() reports U8 for every 8-bit kind, and LoadPCM needs to know
    // whether to shift the samples.
    in->signed8 = l.bits == 8 && !l.isUnsigned;
    in->channels = channels;
    in->rate = rate;
    return true;
}

// Stored samples to the interleaved host-order form of PCMInput::Format.
void LoadPCM(const PCMInput& in, const UInt8* p, size_t samples, std::vector<UInt8>& out)
{
    const QTPCMLayout& k = in.kind;
    const UInt32 bytes = k.Bytes();
    // The width written must match the sample size of PCMInput::Format, where only 24-bit samples
    // grow, from 3 bytes to 4. The count passed in is of single samples, that is frames times
    // channels.
    const size_t width = k.bits == 24 ? 4 : bytes;
    out.resize(samples * width);
    UInt8* o = out.data();
    constexpr bool hostLittle = std::endian::native == std::endian::little;
    for (size_t i = 0; i < samples; ++i, p += bytes, o += width) {
        // Flipping the top bit moves signed samples to the unsigned midpoint: silence goes from
        // 0x00 to 0x80, and -1 from 0xFF to 0x7F.
        if (bytes == 1) {
            *o = in.signed8 ? UInt8(*p ^ 0x80) : *p;
            continue;
        }
        // Most significant byte first, then to the host's order (24 bits go to the top of 32).
        UInt8 be[8];
        for (UInt32 j = 0; j < bytes; ++j)
            be[j] = k.little ? p[bytes - 1 - j] : p[j];
        // The zero byte becomes the lowest of the four, so 0x123456 turns into 0x12345600 and
        // keeps its sign and its level relative to full scale.
        if (k.bits == 24)
            be[3] = 0;
        for (size_t j = 0; j < width; ++j)
            o[j] = hostLittle ? be[width - 1 - j] : be[j];
    }
}

// ---- Descriptions.

struct Fields {
    OSType format;
    UInt32 rate, channels;
    SInt16 sampleSize;
    UInt32 framesPerPacket;   // 1 for PCM
    UInt32 bytesPerFrame;     // PCM only
    UInt32 lpcmFlags;         // v2 PCM
    UInt32 bitsPerChannel;    // v2 PCM
};

// The size counts the 8-byte header too: a 3-byte body makes an atom of size 11.
std::vector<UInt8> Wrap(OSType type, const std::vector<UInt8>& body)
{
    std::vector<UInt8> v;
    AppendBE32(v, UInt32(8 + body.size()));
    AppendBE32(v, type);
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

// Returns the fixed part only, but descSize already counts the extensions. Their size has to be
// the exact number of bytes that Compose appends afterwards.
std::vector<UInt8> Header(const Fields& f, int version, size_t extensions)
{
    // The version 0 description is 36 bytes, version 1 adds four 32-bit packet fields to reach 52,
    // and version 2 has its own 72-byte layout.
    const size_t base = version == 2 ? 72 : version == 1 ? 52 : 36;
    std::vector<UInt8> d(base);
    if (version == 2) {
        // The "always" fields hold the constants that version 2 prescribes in the places of the
        // older fields. The real rate and channel count go into the wider fields, so rates above
        // 65535 fit.
        SoundDescriptionV2 v{};
        v.descSize = SInt32(base + extensions);
        v.dataFormat = f.format;
        v.dataRefIndex = 1;
        v.version = 2;
        v.always3 = 3;
        v.always16 = 16;
        v.alwaysMinus2 = -2;
        v.always65536 = 65536;
        v.sizeOfStructOnly = 72;
        v.audioSampleRate = f.rate;
        v.numAudioChannels = f.channels;
        v.always7F000000 = 0x7F000000;
        v.constBitsPerChannel = f.bitsPerChannel;
        v.formatSpecificFlags = f.lpcmFlags;
        // Coded packets vary in size, so their constant byte count is 0.
        v.constBytesPerAudioPacket = f.framesPerPacket == 1 ? f.bytesPerFrame : 0;
        v.constLPCMFramesPerAudioPacket = f.framesPerPacket;
        std::memcpy(d.data(), &v, sizeof v);
        return d;
    }
    // The version 1 structure starts with the version 0 fields, so one structure serves both and
    // the final copy takes only the first base bytes.
    SoundDescriptionV1 v{};
    v.desc.descSize = SInt32(base + extensions);
    v.desc.dataFormat = f.format;
    v.desc.dataRefIndex = 1;
    v.desc.version = SInt16(version);
    v.desc.numChannels = SInt16(f.channels);
    v.desc.sampleSize = f.sampleSize;
    v.desc.compressionID = version == 1 ? -2 : 0;
    // The field is 16.16 fixed point and holds whole rates up to 65535. Shifting 96000 would
    // overflow 32 bits, so 0 is written for a higher rate.
    v.desc.sampleRate = f.rate <= 65535 ? UnsignedFixed(f.rate << 16) : 0;
    if (version == 1) {
        const bool pcm = f.framesPerPacket == 1;
        v.samplesPerPacket = f.framesPerPacket;
        // For PCM, the packet and sample sizes count one channel while bytesPerFrame counts all:
        // stereo 'fl32' has 4, 4 and 8. The max() avoids a division by zero.
        v.bytesPerPacket = pcm ? f.bytesPerFrame / std::max<UInt32>(f.channels, 1) : 0;
        v.bytesPerFrame = pcm ? f.bytesPerFrame : 0;
        v.bytesPerSample = pcm ? f.bytesPerFrame / std::max<UInt32>(f.channels, 1) : 2;
    }
    std::memcpy(d.data(), &v, base);
    return d;
}

std::vector<UInt8> Compose(const Fields& f, int version, const std::vector<UInt8>& extensions)
{
    std::vector<UInt8> d = Header(f, version, extensions.size());
    d.insert(d.end(), extensions.begin(), extensions.end());
    return d;
}

// The 'wave' extension of a QuickTime entry: 'frma', the codec's atoms, the terminator.
std::vector<UInt8> Wave(OSType format, const std::vector<UInt8>& atoms)
{
    std::vector<UInt8> body;
    AppendBE32(body, 12);
    AppendBE32(body, FourCC("frma"));
    AppendBE32(body, format);
    body.insert(body.end(), atoms.begin(), atoms.end());
    // The terminator is an atom of 8 bytes with type 0 and no body, the same end that
    // AverageBitRate recognises.
    AppendBE32(body, 8);
    AppendBE32(body, 0);
    return Wrap(FourCC("wave"), body);
}

// The fields of an AC-3 sync frame's header as a 'dac3' atom; empty when the bytes are no sync frame.
std::vector<UInt8> AC3SpecificFromFrame(const std::vector<UInt8>& f)
{
    // 0x0B77 is the AC-3 sync word. Requiring eight bytes covers the reads up to f[7] below.
    if (f.size() < 8 || f[0] != 0x0B || f[1] != 0x77)
        return {};
    const UInt32 fscod = f[4] >> 6, frmsizecod = f[4] & 0x3F;
    const UInt32 bsid = f[5] >> 3, bsmod = f[5] & 7;
    const UInt32 acmod = f[6] >> 5;
    // lfeon follows the mix levels and the surround mode that this arrangement carries.
    UInt32 bit = 3;
    // The centre mix level is present when there is a centre beside other front channels, the
    // surround mix level when acmod has surrounds, and the surround mode for plain stereo. For
    // 3/2, acmod 7, the position is 3 + 2 + 2 = 7, the lowest bit of f[6].
    if ((acmod & 1) && acmod != 1)
        bit += 2;
    if (acmod & 4)
        bit += 2;
    if (acmod == 2)
        bit += 2;
    const UInt32 tail = UInt32(f[6]) << 8 | f[7];
    const UInt32 lfeon = (tail >> (15 - bit)) & 1;
    // Sample rate code 3 is reserved, and the frame size codes end at 37.
    if (fscod == 3 || frmsizecod > 37)
        return {};
    // Two neighbouring frame size codes share one bit rate, so halving gives the bit rate code.
    // With fscod 0, bsid 8, bsmod 0, acmod 7, lfeon 1 and frmsizecod 30, the atom's three bytes
    // are 10 3D E0 in hex.
    const UInt32 bits = fscod << 22 | bsid << 17 | bsmod << 14 | acmod << 11 | lfeon << 10 | (frmsizecod >> 1) << 5;
    return Wrap(FourCC("dac3"), {UInt8(bits >> 16), UInt8(bits >> 8), UInt8(bits)});
}

// ---- The encoder.

class CSoundEncoder final : public CExportEncoder {
public:
    // Only copies its arguments. Open must succeed before any other call, since the codec, the
    // packet buffers and the descriptions are set up there.
    CSoundEncoder(const Target& t, const ExportSoundInput& in, ExportForm form) : mTarget(t), mInput(in), mForm(form) {}
    ~CSoundEncoder() override
    {
        // This also runs after a failed Open. swr_free accepts a null context, and mCodec stays
        // null when no component could be opened.
        swr_free(&mConvert);
        if (mCodec)
            CloseComponent(mCodec);
    }
    OSErr Open();

    const std::vector<UInt8>& InputDescription() const override { return mInputDescription; }
    OSErr Push(const std::vector<UInt8>& description, const UInt8* data, size_t size, SInt32 count, TimeValue64 time,
               TimeValue64 duration) override;
    OSErr Finish() override;
    bool Next(ExportEncodedSample* sample) override;
    // Times are counted in output frames, so the time scale is the output rate and a PCM sample
    // lasts 1.
    TimeScale Scale() const override { return TimeScale(mTarget.rate); }
    const std::vector<UInt8>& Description() const override { return mDescription; }
    bool SignalRange(TimeValue64* mediaStart, TimeValue64* duration) const override;

private:
    // What the codec is fed: interleaved host-order PCM at the output rate and channel count.
    AVSampleFormat FedFormat() const;
    UInt32 FedBytes() const { return UInt32(av_get_bytes_per_sample(FedFormat())); }
    OSErr Reconvert(const PCMInput& in);
    OSErr Convert(const UInt8* loaded, int frames);
    OSErr Feed(const UInt8* p, UInt32 frames);
    OSErr Drain();
    void BuildDescription(const std::vector<UInt8>& firstPacket);
    std::vector<UInt8> Cookie() const;

    Target mTarget;
    ExportSoundInput mInput;
    ExportForm mForm;
    AudioCodec mCodec = nullptr;
    UInt32 mPacketFrames = 1;
    UInt32 mPriming = 0;
    SwrContext* mConvert = nullptr;
    // The input that mConvert was built for; it has meaning only while mConvert is set.
    PCMInput mConverting;
    std::vector<int> mOrder;   // codec channel i takes converted channel mOrder[i]
    // Working buffers kept between calls so that their storage is reused. Their contents don't
    // outlast the call that filled them.
    std::vector<UInt8> mLoaded, mConverted, mOrdered, mPacketBuffer;
    std::vector<AudioStreamPacketDescription> mPackets;
    // Drain appends finished samples here and Next takes them from the front, so pushing and
    // reading can be interleaved freely.
    std::deque<ExportEncodedSample> mReady;
    std::vector<UInt8> mInputDescription, mDescription;
    // mFedFrames counts frames the codec has accepted, at the output rate. mOutFrames is the
    // decode time of the next sample and grows by the frames of each packet.
    TimeValue64 mFedFrames = 0, mOutFrames = 0;
    // mDescribed stays false for AC-3 until a packet has been seen, which makes Drain rebuild the
    // description once.
    bool mDescribed = false, mFinished = false;
};

// Must agree with the format given to the codec in Open and to the resampler in Reconvert, which
// is why both ask here. Narrow and packed targets are fed wider samples, 16-bit for 8 and 32-bit
// for 24, and the codec makes the stored form.
AVSampleFormat CSoundEncoder::FedFormat() const
{
    switch (mTarget.codec) {
    case Codec::AAC:
    case Codec::AC3: return AV_SAMPLE_FMT_FLT;
    case Codec::ALAC: return mTarget.pcm.bits == 24 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16;
    case Codec::PCM:
        if (mTarget.pcm.isFloat)
            return mTarget.pcm.bits == 64 ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_FLT;
        return mTarget.pcm.bits <= 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    }
    return AV_SAMPLE_FMT_S16;
}

OSErr CSoundEncoder::Open()
{
    if (const OSErr err = OpenADefaultComponent(kAudioEncoderComponentType, mTarget.aenc, &mCodec))
        return err;
    // The bit rate is set before AudioCodecInitialize so that the codec starts up with it. A codec
    // that doesn't know the property can't honour the asked rate, which counts as a bad parameter.
    if (mTarget.bitRate) {
        const UInt32 rate = mTarget.bitRate;
        if (const ComponentResult err = AudioCodecSetProperty(mCodec, kAudioCodecPropertyCurrentTargetBitRate, 4, &rate))
            return OSErr(err == kAudioCodecUnknownPropertyError ? paramErr : err);
    }
    const AVSampleFormat fed = FedFormat();
    const UInt32 bytes = FedBytes();
    AudioStreamBasicDescription in{};
    in.mSampleRate = mTarget.rate;
    in.mFormatID = kAudioFormatLinearPCM;
    QTPCMLayout fedKind;
    fedKind.bits = bytes * 8;
    fedKind.isFloat = fed == AV_SAMPLE_FMT_FLT || fed == AV_SAMPLE_FMT_DBL;
    fedKind.little = std::endian::native == std::endian::little;
    in.mFormatFlags = FlagsOf(fedKind);
    in.mFramesPerPacket = 1;
    in.mChannelsPerFrame = mTarget.channels;
    in.mBitsPerChannel = bytes * 8;
    in.mBytesPerFrame = in.mBytesPerPacket = bytes * mTarget.channels;
    // For coded formats the packet and size fields stay zero, which leaves them to the codec; only
    // PCM spells out its layout.
    AudioStreamBasicDescription out{};
    out.mSampleRate = mTarget.rate;
    out.mFormatID = mTarget.aenc;
    out.mChannelsPerFrame = mTarget.channels;
    if (mTarget.codec == Codec::PCM) {
        const QTPCMLayout& k = mTarget.pcm;
        out.mBitsPerChannel = k.bits;
        out.mFormatFlags = FlagsOf(k);
        out.mFramesPerPacket = 1;
        out.mBytesPerFrame = out.mBytesPerPacket = k.Bytes() * mTarget.channels;
    }
    // An unsupported combination of formats is reported as the caller's mistake, and other
    // failures as the codec's.
    if (const ComponentResult err = AudioCodecInitialize(mCodec, &in, &out, nullptr, 0))
        return err == ComponentResult(kAudioCodecUnsupportedFormatError) ? OSErr(paramErr) : OSErr(codecErr);
    // The packet size, priming and buffer limit are read after initialization because they can
    // depend on the formats just set. Without a usable packet size, one frame to a packet is
    // assumed.
    UInt32 size = 4;
    if (AudioCodecGetProperty(mCodec, kAudioCodecPropertyPacketFrameSize, &size, &mPacketFrames) || !mPacketFrames)
        mPacketFrames = 1;
    AudioCodecPrimeInfo prime{};
    size = sizeof prime;
    if (AudioCodecGetProperty(mCodec, kAudioCodecPropertyPrimeInfo, &size, &prime) == noErr)
        mPriming = prime.leadingFrames;
    UInt32 maxPacket = 0;
    size = 4;
    AudioCodecGetProperty(mCodec, kAudioCodecPropertyMaximumPacketByteSize, &size, &maxPacket);
    // Sixteen of the largest packets, to match the sixteen packet descriptions Drain offers per
    // call, but at least 64 KB for codecs that report little or nothing.
    mPacketBuffer.resize(std::max<size_t>(size_t(maxPacket) * 16, 1 << 16));
    mPackets.resize(16);

    // The form we take best: 16-bit host order for 16-bit and coded targets, float for wider ones.
    const bool wide = (mTarget.codec == Codec::PCM && mTarget.pcm.bits > 16) ||
                      (mTarget.codec == Codec::ALAC && mTarget.pcm.bits == 24);
    const bool dbl = mTarget.codec == Codec::PCM && mTarget.pcm.bits == 64;
    Fields f{};
    // The source's own rate is suggested where the 16.16 field can hold it, rounded to a whole
    // number, so that resampling happens here and not before the data arrives.
    f.rate = mInput.rate >= 1 && mInput.rate <= 65535 ? UInt32(std::lround(mInput.rate)) : mTarget.rate;
    f.channels = mInput.channels ? mInput.channels : mTarget.channels;
    f.framesPerPacket = 1;
    if (!wide) {
        f.format = std::endian::native == std::endian::little ? FourCC("sowt") : FourCC("twos");
        f.sampleSize = 16;
        mInputDescription = Compose(f, 0, {});
    } else {
        f.format = dbl ? FourCC("fl64") : FourCC("fl32");
        f.sampleSize = dbl ? 64 : 32;
        f.bytesPerFrame = (dbl ? 8 : 4) * f.channels;
        mInputDescription = Compose(f, 1, {});
    }
    // Gives callers a description before any sound is pushed. For AC-3 it is provisional, built
    // from the cookie alone.
    BuildDescription({});
    return noErr;
}

// Asks for the size first, then trims the vector to the size the codec really wrote. A codec
// without a cookie, or an error, gives an empty vector.
std::vector<UInt8> CSoundEncoder::Cookie() const
{
    UInt32 size = 0;
    Boolean writable = false;
    if (AudioCodecGetPropertyInfo(mCodec, kAudioCodecPropertyMagicCookie, &size, &writable) || size == 0)
        return {};
    std::vector<UInt8> c(size);
    if (AudioCodecGetProperty(mCodec, kAudioCodecPropertyMagicCookie, &size, c.data()))
        return {};
    c.resize(size);
    return c;
}

// Called by Open without a packet and, for AC-3, again by Drain with the first one. The second
// call replaces the whole description, so a copy taken earlier can be out of date.
void CSoundEncoder::BuildDescription(const std::vector<UInt8>& firstPacket)
{
    const Target& t = mTarget;
    const bool iso = mForm == ExportForm::ISO;
    Fields f{};
    f.format = t.stored;
    f.rate = t.rate;
    f.channels = t.channels;
    f.sampleSize = 16;
    f.framesPerPacket = mPacketFrames;
    const std::vector<UInt8> cookie = Cookie();
    std::vector<UInt8> atom;   // the codec's atom
    switch (t.codec) {
    case Codec::AAC: {
        // The four zero bytes are the version and flags of the 'esds' atom; the cookie follows as
        // its body.
        std::vector<UInt8> body{0, 0, 0, 0};
        body.insert(body.end(), cookie.begin(), cookie.end());
        atom = Wrap(FourCC("esds"), body);
        if (!iso) {
            // QuickTime keeps an empty 'mp4a' atom between 'frma' and 'esds'.
            std::vector<UInt8> mp4a{0, 0, 0, 0};
            atom.insert(atom.begin(), mp4a.begin(), mp4a.end());
            // Inserted at the front after the four zero bytes, so header and zeros join into one
            // 12-byte atom ahead of 'esds'.
            atom.insert(atom.begin(), {0, 0, 0, 12, 'm', 'p', '4', 'a'});
        }
        break;
    }
    case Codec::AC3: {
        // The header of the first frame is what a reader checks the stream against.
        atom = firstPacket.empty() ? cookie : AC3SpecificFromFrame(firstPacket);
        // A packet whose header can't be read falls back to the codec's cookie.
        if (atom.empty())
            atom = cookie;
        break;
    }
    case Codec::ALAC:
        f.sampleSize = SInt16(t.pcm.bits);
        // The cookie is 'frma', the 36-byte 'alac' atom and a terminator.
        if (cookie.size() >= 48 && LoadBE32(&cookie[16]) == FourCC("alac"))
            atom.assign(cookie.begin() + 12, cookie.begin() + 48);
        break;
    case Codec::PCM: {
        const QTPCMLayout& k = t.pcm;
        f.sampleSize = SInt16(k.bits);
        f.framesPerPacket = 1;
        f.bytesPerFrame = k.Bytes() * t.channels;
        f.bitsPerChannel = k.bits;
        f.lpcmFlags = FlagsOf(k);
        // Version 0 holds 8- and 16-bit integers; wider kinds need the packet fields; 'lpcm' and rates
        // beyond 16 bits need version 2.
        const int version = k.format == FourCC("lpcm") || t.rate > 65535 ? 2 : k.bits <= 16 && !k.isFloat ? 0 : 1;
        mDescription = Compose(f, version, {});
        mDescribed = true;
        return;
    }
    }
    if (iso) {
        f.sampleSize = t.codec == Codec::ALAC ? SInt16(t.pcm.bits) : 16;
        mDescription = Compose(f, 0, atom);
    } else {
        // 'mp4a' at 64000 still fits version 1, while 88200 and 96000 need version 2.
        mDescription = Compose(f, t.rate > 65535 ? 2 : 1, Wave(t.stored, atom));
    }
    mDescribed = !firstPacket.empty() || t.codec != Codec::AC3;
}

OSErr CSoundEncoder::Reconvert(const PCMInput& in)
{
    // Flushing must come before swr_free, because freeing the context drops the frames still held
    // in its filter. The flushed frames reach the codec first, so the sound stays in order across
    // a change of input.
    if (mConvert) {
        // What the resampler still holds belongs before the new input.
        if (const OSErr err = Convert(nullptr, 0))
            return err;
        swr_free(&mConvert);
    }
    mConverting = in;
    AVChannelLayout from{}, to{};
    // With equal counts the layouts are left unspecified, so the channels pass straight through
    // without a mixing matrix, whatever they stand for.
    if (in.channels == mTarget.channels) {
        from.order = to.order = AV_CHANNEL_ORDER_UNSPEC;
        from.nb_channels = to.nb_channels = int(in.channels);
    } else {
        av_channel_layout_default(&from, int(in.channels));
        av_channel_layout_default(&to, int(mTarget.channels));
        if (from.order != AV_CHANNEL_ORDER_NATIVE || to.order != AV_CHANNEL_ORDER_NATIVE)
            return paramErr;
    }
    // On failure swr_free also sets the pointer to null, so the next Push builds a converter again
    // instead of using a half-made one.
    if (swr_alloc_set_opts2(&mConvert, &to, FedFormat(), int(mTarget.rate), &from, in.Format(),
                            int(std::lround(in.rate)), 0, nullptr) < 0 ||
        swr_init(mConvert) < 0) {
        swr_free(&mConvert);
        return paramErr;
    }
    // AAC takes its channels centre first (C, L, R, Ls, Rs, LFE); the others the standard order.
    mOrder.clear();
    if (mTarget.codec == Codec::AAC && mTarget.channels > 2) {
        AVChannelLayout l{};
        av_channel_layout_default(&l, int(mTarget.channels));
        static const AVChannel kRank[] = {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT,  AV_CHAN_FRONT_RIGHT,
                                          AV_CHAN_SIDE_LEFT,    AV_CHAN_SIDE_RIGHT,  AV_CHAN_BACK_LEFT,
                                          AV_CHAN_BACK_RIGHT,   AV_CHAN_BACK_CENTER, AV_CHAN_LOW_FREQUENCY};
        // The place in kRank is the main key and the index breaks ties; the factor 64 keeps the
        // two apart. For 5.1 in the order L, R, C, LFE, Ls, Rs, the sorted order is 2, 0, 1, 4, 5,
        // 3.
        auto rank = [&](int i) {
            const AVChannel c = av_channel_layout_channel_from_index(&l, unsigned(i));
            return int(std::find(std::begin(kRank), std::end(kRank), c) - std::begin(kRank)) * 64 + i;
        };
        for (int i = 0; i < int(mTarget.channels); ++i)
            mOrder.push_back(i);
        std::sort(mOrder.begin(), mOrder.end(), [&](int a, int b) { return rank(a) < rank(b); });
    }
    return noErr;
}

// A null pointer with zero frames flushes the resampler: swr_convert is then given no input and
// returns what it still holds.
OSErr CSoundEncoder::Convert(const UInt8* loaded, int frames)
{
    // An upper bound that includes frames buffered inside the resampler. swr_convert may return
    // fewer, so everything after it uses got.
    const int room = swr_get_out_samples(mConvert, frames);
    if (room < 0)
        return paramErr;
    if (room == 0)
        return noErr;
    const size_t frameBytes = size_t(FedBytes()) * mTarget.channels;
    mConverted.resize(size_t(room) * frameBytes);
    uint8_t* outPlanes[1] = {mConverted.data()};
    const uint8_t* inPlanes[1] = {loaded};
    const int got = swr_convert(mConvert, outPlanes, room, loaded ? inPlanes : nullptr, loaded ? frames : 0);
    if (got < 0)
        return paramErr;
    const UInt8* fed = mConverted.data();
    if (!mOrder.empty()) {
        mOrdered.resize(size_t(got) * frameBytes);
        const size_t bytes = FedBytes();
        // Reorders each frame on its own, writing to a second buffer because an in-place copy
        // would overwrite channels not yet moved.
        for (size_t i = 0; i < size_t(got); ++i)
            for (size_t c = 0; c < mOrder.size(); ++c)
                std::memcpy(&mOrdered[i * frameBytes + c * bytes],
                            &mConverted[i * frameBytes + size_t(mOrder[c]) * bytes], bytes);
        fed = mOrdered.data();
    }
    return Feed(fed, UInt32(got));
}

OSErr CSoundEncoder::Feed(const UInt8* p, UInt32 frames)
{
    const UInt32 frameBytes = FedBytes() * mTarget.channels;
    int stalls = 0;
    while (frames > 0) {
        // bytes goes in as the amount offered and comes back as the amount taken, which may be
        // less than offered.
        UInt32 bytes = frames * frameBytes, packets = 0;
        if (AudioCodecAppendInputData(mCodec, p, &bytes, &packets, nullptr))
            return codecErr;
        const UInt32 took = std::min(bytes / frameBytes, frames);
        p += size_t(took) * frameBytes;
        frames -= took;
        // Counted after resampling and only as the codec accepts frames, so SignalRange reports
        // the length at the output rate.
        mFedFrames += took;
        // Producing makes room for the rest; a codec that takes nothing twice running is stuck.
        if (const OSErr err = Drain())
            return err;
        // One call that takes nothing is tolerated, because the Drain above may just have made
        // room; the second in a row ends in an error instead of an endless loop.
        stalls = took ? 0 : stalls + 1;
        if (stalls > 1)
            return codecErr;
    }
    return noErr;
}

OSErr CSoundEncoder::Drain()
{
    const bool pcm = mTarget.codec == Codec::PCM;
    const UInt32 frameBytes = pcm ? mTarget.pcm.Bytes() * mTarget.channels : 1;
    // The limit ends the loop with codecErr if a codec keeps reporting more output without end.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        UInt32 bytes = UInt32(mPacketBuffer.size()), status = 0;
        // For PCM a packet is one frame, so the buffer is offered as whole frames: 65536 bytes
        // hold 16384 frames of 16-bit stereo. Coded output is limited by the number of packet
        // descriptions.
        UInt32 packets = pcm ? bytes / frameBytes : UInt32(mPackets.size());
        if (AudioCodecProduceOutputPackets(mCodec, mPacketBuffer.data(), &bytes, &packets,
                                           pcm ? nullptr : mPackets.data(), &status))
            return codecErr;
        if (pcm) {
            // Uncompressed sound has one frame to a sample.
            for (UInt32 i = 0; i < packets; ++i) {
                ExportEncodedSample s;
                s.data.assign(mPacketBuffer.begin() + std::ptrdiff_t(i * frameBytes),
                              mPacketBuffer.begin() + std::ptrdiff_t((i + 1) * frameBytes));
                s.decodeTime = mOutFrames++;
                s.duration = 1;
                s.frames = 1;
                mReady.push_back(std::move(s));
            }
        } else {
            for (UInt32 i = 0; i < packets; ++i) {
                const AudioStreamPacketDescription& d = mPackets[i];
                ExportEncodedSample s;
                s.data.assign(mPacketBuffer.begin() + d.mStartOffset,
                              mPacketBuffer.begin() + d.mStartOffset + d.mDataByteSize);
                // A zero count in the packet description means the codec's constant packet size
                // applies.
                const UInt32 frames = d.mVariableFramesInPacket ? d.mVariableFramesInPacket : mPacketFrames;
                s.decodeTime = mOutFrames;
                s.duration = frames;
                s.frames = SInt32(frames);
                mOutFrames += frames;
                // Done before the sample is queued, so whoever gets the first AC-3 sample from
                // Next already finds the final description.
                if (!mDescribed)
                    BuildDescription(s.data);
                mReady.push_back(std::move(s));
            }
        }
        // Checked after the packets are queued, so output delivered together with a failure can
        // still be read.
        if (status == kAudioCodecProduceOutputPacketFailure)
            return codecErr;
        // Any other status, such as needing more input or having reached the end, means nothing
        // more can be had for now.
        if (status != kAudioCodecProduceOutputPacketSuccessHasMore)
            return noErr;
    }
    return codecErr;
}

// The times passed in are ignored. Output is timed by counting frames, so gaps between deliveries
// are not represented and the data must come in playing order.
OSErr CSoundEncoder::Push(const std::vector<UInt8>& description, const UInt8* data, size_t size, SInt32 count,
                          TimeValue64, TimeValue64)
{
    if (mFinished || count < 0 || (count > 0 && !data))
        return paramErr;
    PCMInput in;
    // The description is checked even for an empty delivery, so a kind that can't be read is
    // reported at once.
    if (!ParseInput(description, &in))
        return paramErr;
    if (count == 0)
        return noErr;
    // Dividing the size avoids the overflow that count times frame size could cause. Bytes beyond
    // count frames are ignored.
    if (size / in.FrameBytes() < size_t(count))
        return paramErr;
    // The converter is kept while the input stays the same, so the resampler's filter runs on
    // across deliveries without a seam.
    if (!mConvert || !(in == mConverting))
        if (const OSErr err = Reconvert(in))
            return err;
    // In pieces, so a large delivery needs no large buffers.
    constexpr SInt32 kPiece = 8192;
    // A delivery of 20000 frames is handled as 8192, 8192 and 3616. An error part way leaves the
    // earlier pieces encoded.
    for (SInt32 at = 0; at < count; at += kPiece) {
        const SInt32 n = std::min(kPiece, count - at);
        LoadPCM(in, data + size_t(at) * in.FrameBytes(), size_t(n) * in.channels, mLoaded);
        if (const OSErr err = Convert(mLoaded.data(), n))
            return err;
    }
    return noErr;
}

OSErr CSoundEncoder::Finish()
{
    if (mFinished)
        return noErr;
    // Set before the work, so that Push is refused from here on and a repeated call returns noErr
    // without flushing again, even if this one fails.
    mFinished = true;
    // The resampler's tail has to reach the codec before the end of input is announced.
    if (mConvert)
        if (const OSErr err = Convert(nullptr, 0))
            return err;
    // Appending zero bytes marks the end of the input, which lets the codec give out its last,
    // partly filled packet in the Drain below.
    UInt32 bytes = 0, packets = 0;
    if (AudioCodecAppendInputData(mCodec, nullptr, &bytes, &packets, nullptr))
        return codecErr;
    return Drain();
}

// False means only that nothing is ready now; more can follow after another Push or Finish.
bool CSoundEncoder::Next(ExportEncodedSample* sample)
{
    if (mReady.empty())
        return false;
    *sample = std::move(mReady.front());
    mReady.pop_front();
    return true;
}

// The real sound starts after the codec's priming frames and lasts as many frames as were fed,
// which leaves out the padding of the last packet. The duration grows with each Push and is
// complete only after Finish.
bool CSoundEncoder::SignalRange(TimeValue64* mediaStart, TimeValue64* duration) const
{
    *mediaStart = mPriming;
    *duration = mFedFrames;
    return true;
}

}   // namespace

OSErr ExportMakeSoundEncoder(const ExportSoundSettings& settings, const ExportSoundInput& input, ExportForm form,
                             std::unique_ptr<CExportEncoder>* encoder)
{
    if (!encoder)
        return paramErr;
    // Cleared first, so each failure below leaves the caller with a null encoder.
    encoder->reset();
    // Absent settings are not an error: the result is noErr with a null encoder, so callers must
    // test the pointer as well as the result.
    if (!settings.present || settings.format == 0)
        return noErr;
    Target t;
    if (const OSErr err = TargetOf(settings, input, form, &t))
        return err;
    // The encoder is handed over only after Open succeeds. On a failure the local pointer destroys
    // it, which also closes a codec that was already opened.
    auto made = std::make_unique<CSoundEncoder>(t, input, form);
    if (const OSErr err = made->Open())
        return err;
    *encoder = std::move(made);
    return noErr;
}
