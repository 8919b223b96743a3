#pragma once
// Shared by the sound-encoder tests: settings and PCM descriptions built by hand, a loop that runs an
// encoder to its end, and a small movie file (QuickTime or ISO form) holding what it gave.

#include "ExportTestSupport.h"
#include "platform/quicktime/export/ExportEncoders.h"
#include "platform/quicktime/private/MovieFile.h"
#include "platform/quicktime/private/MovieModel.h"

#include <ByteOrder.h>
#include <CoreAudio/CoreAudioTypes.h>

#include <cmath>
#include <memory>

namespace soundtest {

using exporttest::Bytes;

struct EsdsShape {
    UInt8 esFlags = 0;                 // the flags byte after the stream id
    OSType frma = FourCC("mp4a");
    UInt32 version = 0;
    bool withFrma = true;
};

/// What a sound compression dialog leaves in 'cdec' for 'mp4a': 'frma', an empty 'mp4a', 'esds' whose
/// decoder configuration holds avgBitrate, and the terminator.
inline Bytes MP4ACodecSettings(UInt32 avgBitRate, const EsdsShape& shape = {})
{
    Bytes v;
    if (shape.withFrma) {
        AppendBE32(v, 12), AppendBE32(v, FourCC("frma")), AppendBE32(v, shape.frma);
    }
    AppendBE32(v, 12), AppendBE32(v, FourCC("mp4a")), AppendBE32(v, 0);
    const Bytes dsi{0x05, 0x02, 0x12, 0x10};   // AAC LC, 44.1 kHz, stereo
    Bytes dcd{0x04, UInt8(13 + dsi.size()), 0x40, 0x15, 0x00, 0x18, 0x00};
    AppendBE32(dcd, avgBitRate * 2);   // maxBitrate
    AppendBE32(dcd, avgBitRate);
    dcd.insert(dcd.end(), dsi.begin(), dsi.end());
    Bytes es{0x03, UInt8(3 + dcd.size() + 3), 0x00, 0x01, shape.esFlags};
    es.insert(es.end(), dcd.begin(), dcd.end());
    es.insert(es.end(), {0x06, 0x01, 0x02});
    AppendBE32(v, UInt32(12 + es.size())), AppendBE32(v, FourCC("esds")), AppendBE32(v, shape.version);
    v.insert(v.end(), es.begin(), es.end());
    AppendBE32(v, 8), AppendBE32(v, 0);
    return v;
}

inline ExportSoundSettings Settings(OSType format, UInt32 rate, SInt16 channels, SInt16 size, Bytes cdec = {})
{
    ExportSoundSettings s;
    s.present = true;
    s.format = format;
    s.rate = UnsignedFixed(rate << 16);
    s.channels = channels;
    s.sampleSize = size;
    s.codecSettings = std::move(cdec);
    return s;
}

/// A host-order PCM description: version 0, or 1 (with an 'enda' 1 in 'wave' when little), or 2.
inline Bytes PCMDescription(OSType format, SInt16 size, double rate, UInt32 channels, int version = 0,
                            bool enda = false, UInt32 v2Flags = 0)
{
    Bytes d(version == 2 ? 72 : version == 1 ? 52 : 36, 0);
    Bytes wave;
    if (enda) {
        AppendBE32(wave, 8 + 12 + 10 + 8), AppendBE32(wave, FourCC("wave"));
        AppendBE32(wave, 12), AppendBE32(wave, FourCC("frma")), AppendBE32(wave, format);
        AppendBE32(wave, 10), AppendBE32(wave, FourCC("enda")), wave.push_back(0), wave.push_back(1);
        AppendBE32(wave, 8), AppendBE32(wave, 0);
    }
    if (version == 2) {
        SoundDescriptionV2 v{};
        v.descSize = SInt32(d.size() + wave.size());
        v.dataFormat = format;
        v.version = 2;
        v.always3 = 3, v.always16 = 16, v.alwaysMinus2 = -2, v.always65536 = 65536, v.sizeOfStructOnly = 72;
        v.audioSampleRate = rate;
        v.numAudioChannels = channels;
        v.always7F000000 = 0x7F000000;
        v.constBitsPerChannel = UInt32(size);
        v.formatSpecificFlags = v2Flags;
        v.constBytesPerAudioPacket = UInt32(size / 8) * channels;
        v.constLPCMFramesPerAudioPacket = 1;
        std::memcpy(d.data(), &v, sizeof v);
    } else {
        SoundDescriptionV1 v{};
        v.desc.descSize = SInt32(d.size() + wave.size());
        v.desc.dataFormat = format;
        v.desc.version = SInt16(version);
        v.desc.numChannels = SInt16(channels);
        v.desc.sampleSize = size;
        v.desc.sampleRate = UnsignedFixed(std::lround(rate * 65536.0));
        v.samplesPerPacket = 1;
        v.bytesPerPacket = UInt32(size / 8);
        v.bytesPerFrame = UInt32(size / 8) * channels;
        v.bytesPerSample = UInt32(size / 8);
        std::memcpy(d.data(), &v, d.size());
    }
    d.insert(d.end(), wave.begin(), wave.end());
    return d;
}

/// Interleaved 16-bit samples stored big-endian.
inline Bytes BigEndian16(const std::vector<SInt16>& v)
{
    Bytes b;
    for (SInt16 s : v)
        b.push_back(UInt8(UInt16(s) >> 8)), b.push_back(UInt8(s));
    return b;
}

/// A sum of tones with some noise in it, so coded formats have to spend their bit rate.
inline std::vector<SInt16> Program(double rate, UInt32 channels, double seconds, double noise = 0.0)
{
    std::vector<SInt16> v;
    UInt32 seed = 12345;
    const size_t n = size_t(rate * seconds);
    for (size_t i = 0; i < n; ++i)
        for (UInt32 c = 0; c < channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double r = (double(seed >> 8) / double(1 << 24)) * 2 - 1;
            const double t = double(i) / rate;
            const double x = 0.4 * std::sin(2 * M_PI * (440.0 + 110 * c) * t) + 0.2 * std::sin(2 * M_PI * 3000 * t) +
                             noise * r;
            v.push_back(SInt16(std::lround(std::clamp(x, -1.0, 1.0) * 32000)));
        }
    return v;
}

struct Encoded {
    std::vector<ExportEncodedSample> samples;
    Bytes description;
    TimeScale scale = 0;
    bool ranged = false;
    TimeValue64 start = 0, duration = 0;
    OSErr pushed = noErr, finished = noErr;
    TimeValue64 Frames() const
    {
        TimeValue64 n = 0;
        for (const auto& s : samples)
            n += s.frames;
        return n;
    }
    size_t TotalBytes() const
    {
        size_t n = 0;
        for (const auto& s : samples)
            n += s.data.size();
        return n;
    }
};

/// Pushes `frames` frames in blocks of `block`, finishes and collects everything.
inline Encoded EncodeAll(CExportEncoder& e, const Bytes& description, const Bytes& pcm, SInt32 frames, SInt32 block)
{
    Encoded out;
    const size_t frameBytes = frames ? pcm.size() / size_t(frames) : 0;
    ExportEncodedSample s;
    for (SInt32 at = 0; at < frames && out.pushed == noErr; at += block) {
        const SInt32 n = std::min(block, frames - at);
        out.pushed = e.Push(description, pcm.data() + size_t(at) * frameBytes, size_t(n) * frameBytes, n, at, 1);
        while (e.Next(&s))
            out.samples.push_back(std::move(s));
    }
    out.finished = e.Finish();
    while (e.Next(&s))
        out.samples.push_back(std::move(s));
    out.description = e.Description();
    out.scale = e.Scale();
    out.ranged = e.SignalRange(&out.start, &out.duration);
    return out;
}

/// A movie file holding one sound track of the encoded samples: 'ftyp', 'mdat', 'moov', the edit
/// showing the signal range. ISO: brands 'mp42'/'isom' and ISO sample entries.
inline void WriteSoundMovie(const std::string& path, const Encoded& e, bool iso)
{
    exporttest::WriteFile(path, {});
    Handle alias = exporttest::AliasOf(path);
    const MediaDataRef self{FourCC("alis"),
                            Bytes(reinterpret_cast<UInt8*>(*alias), reinterpret_cast<UInt8*>(*alias) + GetHandleSize(alias)),
                            0};
    DisposeHandle(alias);
    Bytes file;
    AppendBE32(file, 24), AppendBE32(file, FourCC("ftyp"));
    AppendBE32(file, iso ? FourCC("mp42") : FourCC("qt  ")), AppendBE32(file, 0);
    AppendBE32(file, iso ? FourCC("mp42") : FourCC("qt  ")), AppendBE32(file, iso ? FourCC("isom") : FourCC("qt  "));
    const size_t mdat = file.size();
    AppendBE32(file, 0), AppendBE32(file, FourCC("mdat"));

    std::unique_ptr<MovieRecord> movie(new MovieRecord);
    movie->timeScale = e.scale;
    TrackRecord* t = new TrackRecord;
    t->movie = movie.get();
    t->id = 1;
    t->volume = 0x100;
    MediaRecord* md = new MediaRecord;
    md->track = t;
    t->media = md;
    md->handlerType = FourCC("soun");
    md->timeScale = e.scale;
    md->dataRefs.push_back(self);
    md->descriptions.push_back(e.description);
    movie->tracks.push_back(t);
    movie->nextTrackID = 2;
    for (const ExportEncodedSample& s : e.samples) {
        md->AppendChunk(1, SInt64(file.size()), SampleRun{1, UInt32(s.data.size()), TimeValue(s.duration), 0, true});
        file.insert(file.end(), s.data.begin(), s.data.end());
    }
    const UInt32 mdatSize = UInt32(file.size() - mdat);
    file[mdat] = UInt8(mdatSize >> 24), file[mdat + 1] = UInt8(mdatSize >> 16), file[mdat + 2] = UInt8(mdatSize >> 8),
    file[mdat + 3] = UInt8(mdatSize);
    if (e.ranged)
        t->edits.push_back({e.duration, e.start, 0x10000});
    else
        t->edits.push_back({md->DecodeEnd(), 0, 0x10000});
    QTWriteOptions options;
    options.target = &self;
    options.iso = iso;
    Bytes moov;
    ASSERT_EQ(QTWriteMovieAtom(*movie, options, &moov), noErr);
    file.insert(file.end(), moov.begin(), moov.end());
    exporttest::WriteFile(path, file);
}

/// The first atom of this type anywhere in the bytes (its header included), searched atom by atom
/// through the containers on the way.
inline Bytes FindAtom(const Bytes& b, OSType type)
{
    for (size_t i = 4; i + 4 <= b.size(); ++i)
        if (LoadBE32(&b[i]) == type) {
            const UInt32 size = LoadBE32(&b[i - 4]);
            if (size >= 8 && i - 4 + size <= b.size())
                return Bytes(b.begin() + std::ptrdiff_t(i - 4), b.begin() + std::ptrdiff_t(i - 4 + size));
        }
    return {};
}

}   // namespace soundtest
