/*
 * Serves the samples of a movie track over a time range to callers that pull properties and data
 * through two procedures and a refcon. QTNewSourceCursor picks the track and makes a Cursor, which
 * GetProperty and GetData look up through Find on each call. Data takes one of three paths: stored
 * samples, converted if another uncompressed form was asked for; a CDecodedSource for compressed
 * ones; or a media handler that decodes its own. Live cursors and handler-made sources sit in two
 * lists under one lock, filed by owner, until QTDisposeSourceCursor or QTDisposeCursorsOf removes
 * them.
 */
#include "SourceCursor.h"

#include "DecodingCursor.h"
#include "MovieClip.h"

#include "platform/quicktime/private/DataHandlers.h"
#include "platform/quicktime/private/MovieModel.h"

#include <CarbonCore/MacMemory.h>
#include <ExceptionStatus.h>

#include <algorithm>
#include <optional>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The state of one source between calls. Its address is the refcon the caller holds, so it must
// not move; held by unique_ptr, it keeps that address while the list grows or shrinks.
struct Cursor {
    const void* owner = nullptr;
    Track track = nullptr;   // checked on every call: the movie may be gone
    OSType type = 0;
    TimeScale movieScale = 600;
    TimeValue64 rangeDuration = 0;   // movie scale
    SampleList samples;
    // Subtracted from the sample table's times on the way out and added back on the way in, so the
    // caller sees the range begin at 0.
    TimeValue64 base = 0;            // decode time of the first sample of the range
    TimeValue64 shownFrom = 0, shownFor = 0;   // what the range shows, media scale, from `base`
    TimeValue64 shownAfter = 0;                // media scale after the range's start that begins
    // An index into `samples`, not a sample number. At samples.size() the range is used up.
    size_t next = 0;
    // In the caller's time, pauses included. A request equal to it carries on from `next`; the
    // initial 0 lets a first request for 0 begin without a search.
    TimeValue64 expected = 0;        // the time the next sample starts at
    std::vector<UInt8> format;       // the asked-for description; empty: as stored
    // GetData hands out a pointer into `buffer`, so that data lasts only until the next GetData
    // call on this cursor. `converted` is where a conversion is built before the two are swapped.
    std::vector<UInt8> buffer, converted;
    // Owned here although GetData hands it out. A changed description disposes it, so a caller
    // must not hold on to an old one.
    Handle desc = nullptr;
    // Description indexes count from 1, so -1 matches none.
    SInt32 descOf = -1;              // the source description the delivered one was made from
    // Goes up each time `desc` is made anew, which lets a caller notice a new description without
    // comparing bytes.
    SInt32 seed = 0;
    Float64 rate = 0;                // the source's sound rate, for what a 16.16 rate cannot hold
    std::unique_ptr<CDecodedSource> decoded;   // compressed samples decoded into the asked form
    // Pauses in the range (empty edits between media that runs on): from media time `at` (media scale,
    // from `base`) on, samples are delivered `later` after their decode time.
    struct Pause {
        // `later` is the total of the pauses up to this one, not its own length: two half-second
        // pauses at a scale of 44100 give 22050 and then 44100.
        TimeValue64 at, later;
    };
    std::vector<Pause> pauses;
    TimeValue64 LaterAt(TimeValue64 media) const
    {
        // The list runs in ascending `at`, so the last entry not after `media` wins. With one
        // pause {44100, 22050}, media time 44099 has no delay and 44100 has 22050.
        TimeValue64 later = 0;
        for (const Pause& q : pauses)
            if (q.at <= media)
                later = q.later;
        return later;
    }
    // The media time (from `base`) a delivered time stands for; within a pause, the media after it.
    TimeValue64 MediaOf(TimeValue64 delivered) const
    {
        TimeValue64 media = delivered;
        for (const Pause& q : pauses)
            if (delivered >= q.at)
                media = std::max(q.at, delivered - q.later);
        return media;
    }
    ~Cursor()
    {
        if (desc)
            DisposeHandle(desc);
    }
};

struct Cursors {
    std::mutex lock;
    std::vector<std::unique_ptr<Cursor>> live;
};
Cursors& All()
{
    static Cursors* c = new Cursors;   // never destroyed: procedures may run late
    return *c;
}

// Compares addresses without reading through `refcon`, so a value that is not in the list gives
// nullptr. The lock covers the search alone: a cursor must not be disposed while a call on it is
// still running.
Cursor* Find(SRefCon refcon)
{
    Cursors& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    for (auto& c : all.live)
        if (c.get() == refcon)
            return c.get();
    return nullptr;
}

// The little-endian codes such as '42ni' are not in this list, so they count as compressed here,
// and QTNewSourceCursor turns to QTNewDecodedSound for them when PCM is asked for.
bool IsPCM(OSType f)
{
    switch (f) {
    case FourCC("twos"):
    case FourCC("sowt"):
    case FourCC("raw "):
    case FourCC("NONE"):
    case FourCC("in24"):
    case FourCC("in32"):
    case FourCC("fl32"):
    case FourCC("fl64"):
    case FourCC("lpcm"):
        return true;
    default:
        return false;
    }
}

// The forms ConvertVideo reads and writes. 'raw ' at another depth, such as 16, does not count, so
// a source of that kind goes to QTNewDecodedVideo when one of these forms is asked for.
bool IsUncompressedVideo(OSType f, SInt16 depth)
{
    return f == FourCC("2vuy") || (f == FourCC("raw ") && (depth == 24 || depth == 32));
}

// Image and sound descriptions both start with a 4-byte size followed by the format code, so one
// reader serves both. Too short a description gives 0.
OSType FormatOf(const std::vector<UInt8>& d)
{
    OSType f = 0;
    if (d.size() >= 8)
        std::memcpy(&f, &d[4], 4);
    return f;
}

// ---- PCM: every sample through a double, so any of the source layouts reaches 16-bit or float.
using PCMLayout = QTPCMLayout;
bool LayoutOf(OSType format, int sampleSize, PCMLayout* out) { return QTPCMLayoutOf(format, sampleSize, out); }

// Gathers the bytes most significant first, whatever the stored order, then scales integers so
// that full scale is 1.0. Unsigned samples are taken as 8 bits wide: 0x80 gives 0 and 0xFF gives
// 127 / 128.
double ReadPCM(const UInt8* p, const PCMLayout& l)
{
    const int n = l.bits / 8;
    UInt64 v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[l.little ? n - 1 - i : i];
    if (l.isFloat) {
        if (n == 4) {
            UInt32 w = UInt32(v);
            float f;
            std::memcpy(&f, &w, 4);
            return f;
        }
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }
    if (l.isUnsigned)
        return (double(v) - 128.0) / 128.0;
    // Moves the sign bit to the top and shifts back down to extend it: 16-bit 0xC000 becomes
    // -16384, and -16384 / 32768 is -0.5.
    const SInt64 s = SInt64(v << (64 - l.bits)) >> (64 - l.bits);
    return double(s) / double(1ull << (l.bits - 1));
}

// Float targets take the value as it comes, even beyond 1.0 either way; only the integer branch
// clamps.
void WritePCM(UInt8* p, const PCMLayout& l, double x)
{
    const int n = l.bits / 8;
    UInt64 v = 0;
    if (l.isFloat) {
        if (n == 4) {
            const float f = float(x);
            UInt32 w;
            std::memcpy(&w, &f, 4);
            v = w;
        } else {
            std::memcpy(&v, &x, 8);
        }
    } else {
        const double scale = double(1ull << (l.bits - 1));
        const double r = std::nearbyint(std::clamp(x, -1.0, 1.0) * scale);
        // Two's complement has no positive full scale: 1.0 at 16 bits scales to 32768 and is held
        // to 32767, while -1.0 reaches -32768.
        v = UInt64(SInt64(std::clamp(r, -scale, scale - 1)));
    }
    // The low byte comes off first and goes to the front for little-endian or to the back for
    // big-endian: 0x1234 is stored as 34 12 or 12 34.
    for (int i = 0; i < n; ++i)
        p[l.little ? i : n - 1 - i] = UInt8(v >> (8 * i));
}

// ---- Video: '2vuy' and 32-bit ARGB (or 24-bit RGB) through BT.601 studio range.
UInt8 Clip(int v) { return UInt8(std::clamp(v, 0, 255)); }

// Goes through an RGB array in the middle, so each form needs only one reader and one writer. Rows
// are taken as packed, width times pixel size with no padding, and input shorter than that is
// refused; extra bytes at the end are ignored.
bool ConvertVideo(const std::vector<UInt8>& in, OSType from, SInt16 fromDepth, OSType to, SInt16 toDepth, int width,
                  int height, std::vector<UInt8>* out)
{
    // '2vuy' stores one pair of chroma values for two pixels, so the loops step by two and an odd
    // width would run past the row.
    if (width <= 0 || height <= 0 || (width & 1))
        return false;
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<int> rgb(pixels * 3);
    if (from == FourCC("2vuy")) {
        if (in.size() < pixels * 2)
            return false;
        for (size_t i = 0; i < pixels; i += 2) {
            const UInt8* q = &in[i * 2];
            const int u = q[0] - 128, y0 = q[1] - 16, v = q[2] - 128, y1 = q[3] - 16;
            for (int k = 0; k < 2; ++k) {
                // Fixed point with 8 fraction bits: 298 / 256 stretches luma 16..235 to 0..255.
                // With neutral chroma, luma 235 gives (298 * 219 + 128) >> 8 = 255.
                const int y = 298 * (k ? y1 : y0);
                rgb[(i + k) * 3 + 0] = Clip((y + 409 * v + 128) >> 8);
                rgb[(i + k) * 3 + 1] = Clip((y - 100 * u - 208 * v + 128) >> 8);
                rgb[(i + k) * 3 + 2] = Clip((y + 516 * u + 128) >> 8);
            }
        }
    } else {
        const size_t bpp = fromDepth == 32 ? 4 : 3;
        if (in.size() < pixels * bpp)
            return false;
        // bpp - 3 skips the leading alpha byte of 32-bit pixels and is 0 for 24-bit ones. Alpha is
        // dropped here, and a 32-bit output gets 0xFF.
        for (size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c)
                rgb[i * 3 + c] = in[i * bpp + (bpp - 3) + c];
    }
    if (to == FourCC("2vuy")) {
        out->resize(pixels * 2);
        for (size_t i = 0; i < pixels; i += 2) {
            int ys[2], us = 0, vs = 0;
            for (int k = 0; k < 2; ++k) {
                const int r = rgb[(i + k) * 3], g = rgb[(i + k) * 3 + 1], b = rgb[(i + k) * 3 + 2];
                // The way back into studio range: white, 255 in all three, gives (220 * 255 + 128)
                // >> 8 = 219, plus 16 = 235.
                ys[k] = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
                us += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
                vs += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
            }
            UInt8* q = &(*out)[i * 2];
            // us and vs are sums over two pixels, so halving them gives the average the pair
            // shares.
            q[0] = Clip(us / 2), q[1] = Clip(ys[0]), q[2] = Clip(vs / 2), q[3] = Clip(ys[1]);
        }
    } else {
        const size_t bpp = toDepth == 32 ? 4 : 3;
        out->resize(pixels * bpp);
        for (size_t i = 0; i < pixels; ++i) {
            UInt8* q = &(*out)[i * bpp];
            if (bpp == 4)
                *q++ = 0xFF;
            for (int c = 0; c < 3; ++c)
                q[c] = UInt8(rgb[i * 3 + c]);
        }
    }
    return true;
}

// The description delivered with the samples of a source description: the asked-for format where the
// source is uncompressed and the conversion exists, else the source's own; empty for uncompressed sound
// asked for in a PCM layout that cannot be read, which is refused rather than delivered as it is.
std::vector<UInt8> DeliveredDescription(const Cursor& c, const std::vector<UInt8>& source)
{
    if (c.format.empty())
        return source;
    if (c.type == FourCC("vide") && source.size() >= sizeof(ImageDescription) &&
        c.format.size() >= sizeof(ImageDescription)) {
        const auto* s = reinterpret_cast<const ImageDescription*>(source.data());
        const auto* f = reinterpret_cast<const ImageDescription*>(c.format.data());
        // An odd width is turned away here already, so that no description is promised that
        // ConvertVideo would then refuse to fill.
        if (!IsUncompressedVideo(s->cType, s->depth) || !IsUncompressedVideo(f->cType, f->depth) || (s->width & 1))
            return source;
        // Only the fixed part is copied. Extensions of the source are left behind, so idSize has
        // to be set to match.
        std::vector<UInt8> d(source.begin(), source.begin() + sizeof(ImageDescription));
        auto* o = reinterpret_cast<ImageDescription*>(d.data());
        o->idSize = sizeof(ImageDescription);
        o->cType = f->cType;
        o->depth = f->cType == FourCC("2vuy") ? 24 : f->depth;
        o->dataSize = 0;
        return d;
    }
    if (c.type == FourCC("soun") && source.size() >= sizeof(SoundDescription) &&
        c.format.size() >= sizeof(SoundDescription)) {
        const auto* f = reinterpret_cast<const SoundDescription*>(c.format.data());
        PCMLayout a, b;
        UInt32 channels = 0;
        Float64 rate = 0;
        // Comes before the source's layout is read: compressed sound, or an asked-for kind
        // LayoutOf does not know, goes out as stored. PCM whose layout fails below gives an empty
        // result instead, which Convert turns into badFormat.
        if (!IsPCM(FormatOf(source)) || !LayoutOf(f->dataFormat, f->sampleSize, &b))
            return source;
        if (!QTPCMLayoutOfDescription(source, &a, &channels, &rate))
            return {};
        // The result is version 0 whatever the source was. Channels and rate come from the parsed
        // values, because a version 2 source keeps the real ones outside the fields copied here.
        std::vector<UInt8> d(source.begin(), source.begin() + sizeof(SoundDescription));
        auto* o = reinterpret_cast<SoundDescription*>(d.data());
        o->descSize = sizeof(SoundDescription);
        o->dataFormat = f->dataFormat;
        o->version = o->revlevel = 0;
        o->vendor = 0;
        o->numChannels = SInt16(channels);
        o->sampleSize = SInt16(b.bits);
        o->compressionID = o->packetSize = 0;
        // 16.16 ends just below 65536: 48000 becomes 3145728000, while 96000 does not fit and is
        // written as 0. For 'isbd', GetProperty then falls back on the cursor's `rate`.
        o->sampleRate = rate < 65536 ? UnsignedFixed(std::lround(rate * 65536)) : 0;
        return d;
    }
    return source;
}

// Turns `buffer` from the stored form into the delivered one. The result is built in `converted`
// and swapped in, so GetData can use `buffer` afterwards whether or not anything was converted,
// and both vectors keep their memory for the next call.
OSErr Convert(Cursor& c, const std::vector<UInt8>& source, const std::vector<UInt8>& delivered, size_t frames)
{
    if (c.type == FourCC("vide")) {
        const auto* s = reinterpret_cast<const ImageDescription*>(source.data());
        const auto* d = reinterpret_cast<const ImageDescription*>(delivered.data());
        if (s->cType == d->cType && s->depth == d->depth)
            return noErr;
        if (!ConvertVideo(c.buffer, s->cType, s->depth, d->cType, d->depth, s->width, s->height, &c.converted))
            return paramErr;
        c.buffer.swap(c.converted);
        return noErr;
    }
    if (delivered == source)
        return noErr;
    if (delivered.size() < sizeof(SoundDescription))
        return badFormat;
    const auto* d = reinterpret_cast<const SoundDescription*>(delivered.data());
    PCMLayout a, b;
    UInt32 channels = 0;
    Float64 rate = 0;
    if (!QTPCMLayoutOfDescription(source, &a, &channels, &rate) || !LayoutOf(d->dataFormat, d->sampleSize, &b))
        return badFormat;
    // Headers can differ while the sample bytes agree, as when a version 1 source is delivered as
    // version 0; the data then stands. At 8 bits there is no byte order to compare.
    if (a.bits == b.bits && a.isFloat == b.isFloat && a.isUnsigned == b.isUnsigned &&
        (a.little == b.little || a.bits == 8))
        return noErr;
    // One value per channel and frame: 1000 stereo frames are 2000 values, 4000 bytes at 16 bits
    // in and 8000 bytes as 32-bit float out.
    const size_t values = frames * size_t(channels);
    if (c.buffer.size() < values * size_t(a.bits / 8))
        return paramErr;
    c.converted.resize(values * size_t(b.bits / 8));
    for (size_t i = 0; i < values; ++i)
        WritePCM(&c.converted[i * size_t(b.bits / 8)], b, ReadPCM(&c.buffer[i * size_t(a.bits / 8)], a));
    c.buffer.swap(c.converted);
    return noErr;
}

// Answers from the description GetData would deliver first, not from the stored one, so a caller
// that sets itself up from these values gets matching data. Each answer is copied to `value` as
// raw bytes, so the caller must provide room for the size of that property.
OSErr GetProperty(SRefCon refcon, SInt32, OSType property, void* value)
{
    Cursor* c = Find(refcon);
    if (!c || !value)
        return paramErr;
    TrackRecord* t = LookUpTrack(c->track);
    if (!t || !t->media)
        return invalidTrack;
    const MediaRecord& md = *t->media;
    const std::vector<UInt8>* first = nullptr;
    // The range's first sample decides, as later chunks may use other descriptions. An empty range
    // falls back on the media's first description.
    if (!c->samples.empty()) {
        const std::optional<ChunkRecord> ch = md.ChunkOfSample(c->samples.front(), nullptr);
        if (ch && ch->descriptionIndex >= 1 && size_t(ch->descriptionIndex) <= md.descriptions.size())
            first = &md.descriptions[size_t(ch->descriptionIndex) - 1];
    } else if (!md.descriptions.empty()) {
        first = &md.descriptions.front();
    }
    std::vector<UInt8> delivered = c->decoded ? c->decoded->Description()
                                   : first    ? DeliveredDescription(*c, *first)
                                              : std::vector<UInt8>{};
    const bool video = c->type == FourCC("vide") && delivered.size() >= sizeof(ImageDescription);
    const bool sound = c->type == FourCC("soun") && delivered.size() >= sizeof(SoundDescription);
    const auto* id = video ? reinterpret_cast<const ImageDescription*>(delivered.data()) : nullptr;
    const auto* sd = sound ? reinterpret_cast<const SoundDescription*>(delivered.data()) : nullptr;
    switch (property) {
    // In movie scale, unlike the times of GetData, which use the scale QTNewSourceCursor returned.
    // The record carries its scale with it.
    case FourCC("dura"): {
        TimeRecord r{};
        r.value = c->rangeDuration;
        r.scale = c->movieScale;
        std::memcpy(value, &r, sizeof(r));
        return noErr;
    }
    case FourCC("wdth"):
    case FourCC("hegt"): {
        if (!video)
            return paramErr;
        // The track's size comes first and is 16.16 already. Only when it is zero or negative are
        // the image's whole pixels used, 640 becoming 640 << 16.
        Fixed v = property == FourCC("wdth") ? t->width : t->height;
        if (v <= 0)
            v = Fixed(property == FourCC("wdth") ? id->width : id->height) << 16;
        std::memcpy(value, &v, 4);
        return noErr;
    }
    case FourCC("sptl"): {
        if (!video)
            return paramErr;
        // Field by field: the record is packed, so it is not built in place.
        const UInt32 codec = 0, quality = codecNormalQuality;
        auto* out = static_cast<UInt8*>(value);
        std::memcpy(out, &id->cType, 4);
        std::memcpy(out + 4, &codec, 4);
        std::memcpy(out + 8, &id->depth, 2);
        std::memcpy(out + 10, &quality, 4);
        return noErr;
    }
    case FourCC("ssrt"): {
        if (!sound)
            return paramErr;
        const UnsignedFixed rate = sd->version == 2 ? UnsignedFixed(reinterpret_cast<const SoundDescriptionV2*>(
                                                                        delivered.data())->audioSampleRate * 65536)
                                                    : sd->sampleRate;
        std::memcpy(value, &rate, 4);
        return noErr;
    }
    case FourCC("ssct"): {
        if (!sound)
            return paramErr;
        std::memcpy(value, &sd->dataFormat, 4);
        return noErr;
    }
    case FourCC("ssss"):
    case FourCC("sscc"): {
        if (!sound)
            return paramErr;
        const SInt16 v = property == FourCC("ssss") ? sd->sampleSize : sd->numChannels;
        std::memcpy(value, &v, 2);
        return noErr;
    }
    case FourCC("isbd"): {
        if (!sound)
            return paramErr;
        // Filled by offset in the field order of AudioStreamBasicDescription: an 8-byte rate, then
        // 4-byte fields. The last four bytes are the reserved field and stay zero.
        UInt8 asbd[40] = {};
        const Float64 rate =
            sd->version == 2 ? reinterpret_cast<const SoundDescriptionV2*>(delivered.data())->audioSampleRate
            : sd->sampleRate ? Float64(sd->sampleRate) / 65536.0
                             : c->rate;   // above 16.16: the source's own
        PCMLayout l;
        // Only a version 0 description of a known PCM kind is reported as 'lpcm'. Others keep
        // their own code as format ID, with flags, sizes and bits left at 0.
        const bool pcm = sd->version == 0 && LayoutOf(sd->dataFormat, sd->sampleSize, &l);
        const UInt32 formatID = pcm ? FourCC("lpcm") : sd->dataFormat;
        const UInt32 channels = UInt32(std::max<SInt16>(sd->numChannels, 1));
        const UInt32 bits = pcm ? UInt32(l.bits) : 0;
        // The bits are 1 for float, 2 for big-endian, 4 for signed integer and 8 for packed.
        // Signed 16-bit little-endian stereo gives 4 | 8 = 12, with 2 * 16 / 8 = 4 bytes per
        // frame.
        const UInt32 flags = pcm ? ((l.isFloat ? 1u : 0u) | (l.little ? 0u : 2u) | (l.isFloat || l.isUnsigned ? 0u : 4u) | 8u) : 0u;
        const UInt32 bytesPerFrame = pcm ? channels * bits / 8 : 0;
        const UInt32 framesPerPacket = pcm ? 1 : 0;
        std::memcpy(asbd, &rate, 8);
        std::memcpy(asbd + 8, &formatID, 4);
        std::memcpy(asbd + 12, &flags, 4);
        std::memcpy(asbd + 16, &bytesPerFrame, 4);
        std::memcpy(asbd + 20, &framesPerPacket, 4);
        std::memcpy(asbd + 24, &bytesPerFrame, 4);
        std::memcpy(asbd + 28, &channels, 4);
        std::memcpy(asbd + 32, &bits, 4);
        std::memcpy(value, asbd, 40);
        return noErr;
    }
    default:
        return paramErr;
    }
}

// Finds the sample for the requested time, reads a run of samples in one go, converts it and moves
// the cursor on. The request need not fall on a sample: actualTime tells where the delivered data
// really begins.
OSErr GetData(SRefCon refcon, MovieExportGetDataParams* params)
{
    Cursor* c = Find(refcon);
    if (!c || !params)
        return paramErr;
    TrackRecord* t = LookUpTrack(c->track);
    if (!t || !t->media)
        return invalidTrack;
    MediaRecord& md = *t->media;
    // Set ahead of the steps that can fail, so that eofErr, for one, comes back with a size and
    // count of zero.
    params->recordSize = sizeof(*params);
    params->dataSize = 0;
    params->actualSampleCount = 0;
    if (c->decoded) {
        if (const OSErr err = c->decoded->Get(md, TimeValue64(params->requestedTime), params))
            return err;
        // A source that can no longer give 4:2:0 planes changes its description.
        const std::vector<UInt8>& d = c->decoded->Description();
        // Checked after Get, which may have changed the description. Comparing the bytes keeps the
        // same handle and seed for as long as the description stays the same.
        if (!c->desc || GetHandleSize(c->desc) != Size(d.size()) || std::memcmp(*c->desc, d.data(), d.size()) != 0) {
            if (c->desc)
                DisposeHandle(c->desc);
            c->desc = nullptr;
            if (PtrToHand(d.data(), &c->desc, Size(d.size())) != noErr)
                return memFullErr;
            ++c->seed;
        }
        params->desc = c->desc;
        params->descType = FormatOf(c->decoded->Description());
        params->descSeed = c->seed;
        return noErr;
    }
    // A request for another time than the one the last call ended at repositions the cursor.
    if (TimeValue64(params->requestedTime) != c->expected) {
        // The caller's times start at 0 with the range, the sample table's with the media, hence
        // the added base.
        const TimeValue64 want = c->MediaOf(TimeValue64(params->requestedTime)) + c->base;
        c->next = c->samples.PositionOf(md.samples.FirstStartingAtOrAfter(want));
    }
    // An empty range ends here on its first request.
    if (c->next >= c->samples.size())
        return eofErr;
    const SInt64 s0 = c->samples[c->next];
    SInt64 offset = 0;
    // The chunk yields both the place of the sample in its data and the description it was stored
    // under, whose index counts from 1.
    const std::optional<ChunkRecord> chunk = md.ChunkOfSample(s0, &offset);
    if (!chunk || chunk->descriptionIndex < 1 || size_t(chunk->descriptionIndex) > md.descriptions.size())
        return invalidSampleDescIndex;
    const std::vector<UInt8>& source = md.descriptions[size_t(chunk->descriptionIndex) - 1];
    const bool pcm = c->type == FourCC("soun") && source.size() >= sizeof(SoundDescription) &&
                     IsPCM(FormatOf(source));
    // PCM about half a second per call, within one chunk; everything else one sample per call.
    size_t n = 1;
    const SampleTable& st = md.samples;
    UInt64 bytes = st.Size(s0);
    if (pcm) {
        const TimeValue64 half = std::max<TimeValue64>(md.timeScale / 2, 1);
        // Following samples alike in time: consecutive in the list, the chunk and the duration run.
        SInt64 most = std::min({c->samples.RunFrom(c->next), chunk->firstSample + chunk->sampleCount - s0,
                                st.DurationRunEnd(s0) - s0});
        if (const TimeValue d = st.Duration(s0); d > 0) {
            // Rounds up to the sample that reaches half a second: 22050 samples of duration 1 at a
            // scale of 44100. A sample longer than that still gives 1.
            most = std::min<SInt64>(most, 1 + (half - 1) / d);
            // Not past the start of a pause.
            for (const Cursor::Pause& q : c->pauses)
                if (q.at + c->base > st.DecodeTime(s0))
                    most = std::min<SInt64>(most, std::max<SInt64>(1, (q.at + c->base - st.DecodeTime(s0) + d - 1) / d));
        }
        // A run that stopped at a pause lets the next call begin with the sample after it, whose
        // actualTime then carries the longer delay. Samples of zero duration skip the time limits
        // and keep only the run limits.
        n = size_t(std::max<SInt64>(most, 1));
        bytes = st.Bytes(s0, SInt64(n));
    }
    // Tested before the resize, so a sample table that states a huge size is refused rather than
    // allocated.
    if (bytes > (UInt64(1) << 30))
        return memFullErr;
    c->buffer.resize(size_t(bytes));
    if (const OSErr err =
            QTReadMediaData(md, QTDataRefIndexOfDescription(md, chunk->descriptionIndex), offset, c->buffer.data(), c->buffer.size()))
        return err;
    // Worked out for each call, since the next chunk may use another description.
    const std::vector<UInt8> delivered = DeliveredDescription(*c, source);
    if (const OSErr err = Convert(*c, source, delivered, n))
        return err;
    // The index is compared rather than the bytes, as the asked-for format is set once, when the
    // cursor is made. A handle that could not be allocated last time is tried again through the
    // null test.
    if (c->descOf != chunk->descriptionIndex || !c->desc) {
        if (c->desc)
            DisposeHandle(c->desc);
        c->desc = NewHandle(Size(delivered.size()));
        if (!c->desc)
            return memFullErr;
        std::memcpy(*c->desc, delivered.data(), delivered.size());
        c->descOf = chunk->descriptionIndex;
        ++c->seed;
    }
    // With pauses of 22050 in all before it, a sample 50000 into the range is reported at 72050.
    params->actualTime = TimeValue(st.DecodeTime(s0) - c->base + c->LaterAt(st.DecodeTime(s0) - c->base));
    params->dataPtr = reinterpret_cast<Ptr>(c->buffer.data());
    params->dataSize = SInt32(c->buffer.size());
    params->desc = c->desc;
    params->descType = FormatOf(delivered);
    params->descSeed = c->seed;
    params->actualSampleCount = SInt32(n);
    params->durationPerSample = st.Duration(s0);
    params->sampleFlags = st.IsSync(s0) ? 0 : mediaSampleNotSync;
    // Reached only on success, so the same request made again after an error leads back to the
    // same samples.
    c->next += n;
    c->expected = TimeValue64(params->actualTime) + TimeValue64(n) * params->durationPerSample;
    return noErr;
}

// The pauses of a track over a range whose media edits run on from one another at the normal rate, for
// samples shown as they decode; none otherwise (the range's media is then delivered as one span).
std::vector<Cursor::Pause> PausesOf(const TrackRecord& t, TimeValue64 start, TimeValue64 duration, TimeValue64 base)
{
    std::vector<Cursor::Pause> out;
    const MediaRecord& md = *t.media;
    const TimeScale movieScale = t.movie->timeScale;
    if (md.samples.HasDisplayOffsets() || movieScale <= 0)
        return out;
    const TimeValue64 end = start + duration;
    // `at` is the movie time reached so far, `pending` is empty time not yet followed by media,
    // `paused` is the total of the pauses found, and mediaEnd is where the last media edit
    // stopped. It is -1 before the first one, so an empty edit ahead of all media is no pause.
    TimeValue64 at = 0, pending = 0, paused = 0, mediaEnd = -1;
    for (const EditRecord& e : t.edits) {
        // Cuts the edit down to the range. `at` moves on right after, which is why the edit's own
        // start is written at - e.trackDuration further down.
        const TimeValue64 a = std::max(at, start), b = std::min(at + e.trackDuration, end);
        at += e.trackDuration;
        if (a >= b)
            continue;
        if (e.mediaTime < 0) {
            if (mediaEnd >= 0)
                pending += b - a;   // counts once media follows it
            continue;
        }
        // 0x10000 is 1.0 in 16.16. An edit at another speed drops the pauses already found as
        // well, since the range is then treated as one span.
        if (e.mediaRate != 0x10000)
            return {};
        // The media time where the part inside the range begins. An edit starting at 600 in a
        // range from 900 is entered 300 late, which at scales of 600 and 30000 is 15000 media
        // ticks.
        const TimeValue64 from = e.mediaTime + (a - (at - e.trackDuration)) * md.timeScale / movieScale;
        if (pending > 0) {
            // One tick of slack takes up the rounding between movie and media scale.
            if (std::llabs(from - mediaEnd) > 1)
                return {};   // media that jumps: not a pause
            paused += pending;
            // Converted from the running total, so the rounding of single pauses does not add up.
            // A total of 300 at a movie scale of 600 is 22050 at 44100.
            out.push_back({from - base, (paused * md.timeScale + movieScale / 2) / movieScale});
            pending = 0;
        } else if (mediaEnd >= 0 && std::llabs(from - mediaEnd) > 1) {
            return {};
        }
        mediaEnd = e.mediaTime + ((b - (at - e.trackDuration)) * md.timeScale + movieScale - 1) / movieScale;
    }
    return out;
}

// Media whose handler decodes its own samples (muxed MPEG) serve 'vide' and 'soun' through it.
struct Delegated {
    // Compared together with the procedures and the refcon when a single source is disposed, and
    // alone when everything of an owner goes.
    const void* owner;
    MediaHandler handler;
    MovieExportGetPropertyProcPtr getProperty;
    MovieExportGetDataProcPtr getData;
    SRefCon refcon;
};
std::vector<Delegated>& AllDelegated()   // guarded by All().lock
{
    static auto* d = new std::vector<Delegated>;
    return *d;
}

// Asks the track's media handler for a source of its own and records it, so that the dispose
// functions can find the handler again. A handler without the call gives invalidTrack; an error of
// the handler itself is passed on unchanged.
ComponentResult Delegate(const void* owner, OSType trackType, TimeScale* scale, Movie movie, TrackRecord* t,
                         TimeValue start, TimeValue duration, SampleDescriptionHandle format,
                         MovieExportGetPropertyProcPtr* getProperty, MovieExportGetDataProcPtr* getData, SRefCon* refcon)
{
    if (!t || !t->media)
        return invalidTrack;
    MediaHandler mh = GetMediaHandler(reinterpret_cast<Media>(t->media));
    if (!mh || CallComponentCanDo(mh, kMediaNewDecodedSourceSelect) <= 0)
        return invalidTrack;
    const ComponentResult r = MediaNewDecodedSource(mh, trackType, movie, reinterpret_cast<Track>(t), start, duration,
                                                    format, scale, getProperty, getData, refcon);
    if (r != noErr)
        return r;
    // Taken only once the handler has returned: its code must not run under this lock, which is
    // not recursive.
    std::lock_guard<std::mutex> hold(All().lock);
    AllDelegated().push_back({owner, mh, *getProperty, *getData, *refcon});
    return noErr;
}

}   // namespace

// Settles the track first, then the samples of the range, then whether they are decoded or go out
// as stored, since scale and duration depend on that last choice. Media of another kind is handed
// to Delegate, and no Cursor is made for it.
ComponentResult QTNewSourceCursor(const void* owner, OSType trackType, TimeScale* scale, Movie movie, Track track,
                                  TimeValue start, TimeValue duration, SampleDescriptionHandle format,
                                  MovieExportGetPropertyProcPtr* getProperty, MovieExportGetDataProcPtr* getData,
                                  SRefCon* refcon)
{
    if (!scale || !getProperty || !getData || !refcon)
        return paramErr;
    MovieRecord* m = LookUpMovie(movie);
    if (!m)
        return invalidMovie;
    TrackRecord* t = nullptr;
    if (track) {
        t = LookUpTrack(track);
        if (!t || t->movie != m)
            return invalidTrack;
    } else {
        // Without a given track, the first enabled one of the right kind wins, in the movie's
        // order.
        for (TrackRecord* q : m->tracks)
            if (q->enabled && q->media && q->media->handlerType == trackType) {
                t = q;
                break;
            }
        if (!t) {
            // A handler that has the kind but cannot serve it says why; that is reported, not "no track".
            ComponentResult refused = invalidTrack;
            for (TrackRecord* q : m->tracks) {
                if (!q->enabled)
                    continue;
                const ComponentResult r =
                    Delegate(owner, trackType, scale, movie, q, start, duration, format, getProperty, getData, refcon);
                if (r == noErr)
                    return noErr;
                // Keeps the first refusal that says more than invalidTrack; later ones do not
                // replace it.
                if (refused == invalidTrack)
                    refused = r;
            }
            return refused;
        }
    }
    if (t->media && t->media->handlerType != trackType)
        return Delegate(owner, trackType, scale, movie, t, start, duration, format, getProperty, getData, refcon);
    if (!t->media)
        return invalidTrack;
    if (start < 0)
        return paramErr;
    // A duration of 0 or less means up to the movie's end, and a start beyond the end gives an
    // empty span.
    const TimeValue64 span = duration > 0 ? TimeValue64(duration) : std::max<TimeValue64>(m->Duration() - start, 0);
    auto c = std::make_unique<Cursor>();
    c->owner = owner;
    c->track = t;
    c->type = trackType;
    c->movieScale = m->timeScale;
    const TrackRange range = QTTrackRange(*t, start, span);
    c->samples = range.samples;
    c->rangeDuration = range.movieDuration;
    c->base = c->samples.empty() ? 0 : t->media->samples.DecodeTime(c->samples.front());
    if (!c->samples.empty() && m->timeScale > 0) {
        // The samples may begin ahead of the range so that decoding can start. With base at 30000
        // and the range opening at media time 45000, the first 15000 are decoded but not shown.
        c->shownFrom = std::max<TimeValue64>(range.mediaStart - c->base, 0);
        // Movie to media scale, rounded to the nearest tick: 1 at a movie scale of 600 is 73.5 at
        // 44100 and becomes 74.
        c->shownFor = (range.movieDuration * t->media->timeScale + m->timeScale / 2) / m->timeScale;
        c->shownAfter = (range.movieLead * t->media->timeScale + m->timeScale / 2) / m->timeScale;
        c->pauses = PausesOf(*t, start, span, c->base);
        // The last entry holds the sum of all pauses. They take up movie time but no media, so
        // they come off the media shown.
        if (!c->pauses.empty())
            c->shownFor -= c->pauses.back().later;
    }
    bool planar = false;   // 'y420' asked for
    // The bytes are copied, so this cursor does not need the caller's handle afterwards.
    if (format && IsHandleValid(format)) {
        const UInt8* p = reinterpret_cast<const UInt8*>(*format);
        c->format.assign(p, p + GetHandleSize(format));
        // 4:2:0 planes come from the decoders; samples stored uncompressed come as '2vuy', which every
        // encoder takes.
        if (trackType == FourCC("vide") && c->format.size() >= sizeof(ImageDescription)) {
            // `planar` carries the original request to QTNewDecodedVideo, while the path for
            // stored samples sees only the rewritten `format`.
            auto* f = reinterpret_cast<ImageDescription*>(c->format.data());
            if (f->cType == FourCC("y420"))
                f->cType = FourCC("2vuy"), f->depth = 24, planar = true;
        }
    }
    *scale = t->media->timeScale;
    // Compressed samples asked for in an uncompressed form go through the codecs.
    const MediaRecord& md = *t->media;
    // The first sample's description decides for the whole cursor whether samples are decoded or
    // go out from storage.
    const std::vector<UInt8>* source = nullptr;
    if (!c->samples.empty()) {
        if (const std::optional<ChunkRecord> ch = md.ChunkOfSample(c->samples.front(), nullptr);
            ch && ch->descriptionIndex >= 1 && size_t(ch->descriptionIndex) <= md.descriptions.size())
            source = &md.descriptions[size_t(ch->descriptionIndex) - 1];
    }
    if (trackType == FourCC("soun") && source && source->size() >= sizeof(SoundDescription)) {
        const auto* s = reinterpret_cast<const SoundDescription*>(source->data());
        c->rate = s->version == 2 && source->size() >= sizeof(SoundDescriptionV2)
                      ? reinterpret_cast<const SoundDescriptionV2*>(source->data())->audioSampleRate
                      : Float64(s->sampleRate) / 65536.0;
    }
    if (trackType == FourCC("vide") && source && source->size() >= sizeof(ImageDescription) &&
        c->format.size() >= sizeof(ImageDescription)) {
        const auto* s = reinterpret_cast<const ImageDescription*>(source->data());
        const auto* f = reinterpret_cast<const ImageDescription*>(c->format.data());
        // Only compressed samples wanted uncompressed need a decoder. Uncompressed ones are
        // converted in GetData, and if a compressed form is asked for, the samples go out as
        // stored, as they also do when this yields null.
        if (!IsUncompressedVideo(s->cType, s->depth) && IsUncompressedVideo(f->cType, f->depth))
            c->decoded = QTNewDecodedVideo(*t, start, span, planar ? FourCC("y420") : f->cType, f->depth);
    } else if (trackType == FourCC("soun") && source && source->size() >= sizeof(SoundDescription) &&
               c->format.size() >= sizeof(SoundDescription)) {
        const auto* f = reinterpret_cast<const SoundDescription*>(c->format.data());
        PCMLayout want;
        if (!IsPCM(FormatOf(*source)) && LayoutOf(f->dataFormat, f->sampleSize, &want))
            c->decoded = QTNewDecodedSound(*t, start, span, want);
    }
    // A decoded source has a time scale of its own, which replaces the media's set above.
    if (c->decoded) {
        *scale = c->decoded->Scale();
        // Decoded samples come at their time in the range: a late start comes first.
        c->rangeDuration += range.movieLead;
    } else if (!c->samples.empty() && md.timeScale > 0) {
        // Samples as stored run from the sync sample the range decodes from: the source lasts as long
        // as they do.
        const SInt64 last = c->samples.back();
        // In media scale, and rounded up on the way to movie scale so that the last sample still
        // fits: 30030 at 30000 is 600.6 at 600 and becomes 601.
        const TimeValue64 span = md.samples.DecodeTime(last) + md.samples.Duration(last) - c->base;
        c->rangeDuration = std::max<TimeValue64>(
            c->rangeDuration, (span * c->movieScale + md.timeScale - 1) / md.timeScale);
    }
    *getProperty = GetProperty;
    *getData = GetData;
    *refcon = c.get();
    // The list takes ownership. Moving the unique_ptr leaves the Cursor where it is, so the refcon
    // just returned holds until a dispose function erases the entry.
    Cursors& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    all.live.push_back(std::move(c));
    return noErr;
}

// Tells which part of the delivered samples is meant to be seen, in media scale: from *start on
// for *duration, appearing *lead after the range's start. On false the outputs are left untouched.
bool QTSourceCursorPresentation(MovieExportGetPropertyProcPtr getProperty, MovieExportGetDataProcPtr getData,
                                SRefCon refcon, TimeValue64* start, TimeValue64* duration, TimeValue64* lead)
{
    // Other procedures mean a source made elsewhere, whose refcon is not one of these cursors.
    if (getProperty != GetProperty || getData != GetData)
        return false;
    Cursors& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    for (const auto& c : all.live) {
        if (c.get() != refcon)
            continue;
        // Decoded samples already come at their time in the range, so there is nothing to trim or
        // shift for them.
        if (c->decoded || c->samples.empty() || c->shownFor <= 0)
            return false;
        *start = c->shownFrom;
        *duration = c->shownFor;
        *lead = c->shownAfter;
        return true;
    }
    return false;
}

// Looks among the delegated sources first, as their procedures belong to a handler and would fail
// the test against GetProperty and GetData below. The owner must match too, and disposing a cursor
// a second time gives paramErr.
ComponentResult QTDisposeSourceCursor(const void* owner, MovieExportGetPropertyProcPtr getProperty,
                                      MovieExportGetDataProcPtr getData, SRefCon refcon)
{
    MediaHandler delegatedTo = nullptr;
    {
        std::lock_guard<std::mutex> hold(All().lock);
        auto& d = AllDelegated();
        for (auto it = d.begin(); it != d.end(); ++it)
            if (it->owner == owner && it->getProperty == getProperty && it->getData == getData && it->refcon == refcon) {
                // The entry is removed under the lock, but the handler is called only after the
                // block has released it.
                delegatedTo = it->handler;
                d.erase(it);
                break;
            }
    }
    if (delegatedTo)   // a handler already closed took its sources with it
        return IsComponentInstanceValid(delegatedTo) ? MediaDisposeDecodedSource(delegatedTo, refcon) : noErr;
    if (getProperty != GetProperty || getData != GetData)
        return paramErr;
    // Declared ahead of `hold`, so it is destroyed after the lock is released: the cursor's handle
    // and decoder are freed without holding up other cursors.
    std::unique_ptr<Cursor> gone;
    Cursors& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    for (auto it = all.live.begin(); it != all.live.end(); ++it) {
        if (it->get() == refcon && (*it)->owner == owner) {
            gone = std::move(*it);
            all.live.erase(it);
            return noErr;
        }
    }
    return paramErr;
}

// Drops whatever an owner still has, delegated sources first and then cursors. Finding nothing is
// no error.
void QTDisposeCursorsOf(const void* owner)
{
    std::vector<Delegated> delegated;
    {
        std::lock_guard<std::mutex> hold(All().lock);
        auto& d = AllDelegated();
        for (auto it = d.begin(); it != d.end();)
            if (it->owner == owner) {
                // Copied out before the erase, since the handler and refcon are still needed once
                // the lock is gone.
                delegated.push_back(*it);
                it = d.erase(it);
            } else {
                ++it;
            }
    }
    for (const Delegated& x : delegated)   // outside the lock: the handler is someone else's code
        if (IsComponentInstanceValid(x.handler))
            (void)MediaDisposeDecodedSource(x.handler, x.refcon);   // nothing to report to anyone
    // As in QTDisposeSourceCursor, this outlives `hold`, so the cursors are destroyed outside the
    // lock.
    std::vector<std::unique_ptr<Cursor>> gone;
    Cursors& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    for (auto it = all.live.begin(); it != all.live.end();) {
        if ((*it)->owner == owner) {
            gone.push_back(std::move(*it));
            it = all.live.erase(it);
        } else {
            ++it;
        }
    }
}
