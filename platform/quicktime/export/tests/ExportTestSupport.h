/*
 * Builds known input for an export and records what the exporter did with it, so a test can
 * compare bytes. MakePatternMovie writes frames and sound to a file, points a movie's samples at
 * it and keeps the same bytes in PatternMovie; ContentOf reads a movie back for the comparison.
 * LocalSource and ProgressLog are passed as refcon beside their static callbacks, which work on
 * that object, so it has to outlive the export. Helpers that use ASSERT return void: a failure
 * leaves the helper but not the test that called it, which runs on.
 */
#pragma once
// Shared by the exporter tests: a temporary folder, aliases, a pattern movie whose raw video and 'twos'
// sound lie in a file made here, reading a movie's samples back, local export procedures, and an 'alis'
// override that reserves a header area after every file creation.

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TCapturingOverride.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace exporttest {

using Bytes = std::vector<UInt8>;

struct TempDir {
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qtexport.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
        // When it fails, path stays empty and the destructor removes nothing.
        if (mkdtemp(tmpl.data()))
            path = tmpl;
    }
    ~TempDir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

inline void WriteFile(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// Gives no bytes for a missing file, an empty file and a short read alike, so a test can tell
// failure apart only by expecting some content.
inline Bytes ReadFile(const std::string& path)
{
    Bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    std::fseek(f, 0, SEEK_END);
    b.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (!b.empty() && std::fread(b.data(), 1, b.size(), f) != b.size())
        b.clear();
    std::fclose(f);
    return b;
}

/// An alias of a file, made empty first when it does not exist.
inline Handle AliasOf(const std::string& path)
{
    // Append mode creates a missing file but leaves the bytes of an existing one alone. The file
    // has to exist because FSPathMakeRef makes a reference only to something on disk.
    if (FILE* f = std::fopen(path.c_str(), "ab"))
        std::fclose(f);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

// The caller owns the returned movie. A path that does not exist is left behind as an empty file,
// since AliasOf creates it.
inline Movie OpenMovie(const std::string& path)
{
    Handle alias = AliasOf(path);
    Movie m = nullptr;
    EXPECT_EQ(NewMovieFromDataRef(&m, 0, nullptr, alias, FourCC("alis")), noErr) << path;
    DisposeHandle(alias);
    return m;
}

// The smallest description naming a format, as an exporter sets it on the movie exporter's cursors
// (MovieExportSetSampleDescription): a source's own codec type asks for its samples as stored.
inline Bytes FormatDescription(OSType trackType, OSType format, SInt16 bits = 0)
{
    // A type other than 'vide' gets a sound description. Zero bits stands for a default, 24 for
    // video and 16 for sound; fields not set here, such as the image size, stay zero.
    if (trackType == FourCC("vide")) {
        Bytes d(sizeof(ImageDescription), 0);
        auto* id = reinterpret_cast<ImageDescription*>(d.data());
        id->idSize = sizeof(ImageDescription);
        id->cType = format;
        id->depth = bits ? bits : 24;
        return d;
    }
    Bytes d(sizeof(SoundDescription), 0);
    auto* sd = reinterpret_cast<SoundDescription*>(d.data());
    sd->descSize = sizeof(SoundDescription);
    sd->dataFormat = format;
    sd->sampleSize = bits ? bits : 16;
    return d;
}
inline void SetCursorFormat(ComponentInstance exporter, OSType trackType, OSType format, SInt16 bits = 0)
{
    const Bytes d = FormatDescription(trackType, format, bits);
    Handle h = nullptr;
    ASSERT_EQ(PtrToHand(d.data(), &h, Size(d.size())), noErr);
    ASSERT_EQ(MovieExportSetSampleDescription(exporter, h, trackType), noErr);
    DisposeHandle(h);
}

// A movie of raw '2vuy' frames (25 per second in a 600 scale) and 'twos' 16-bit stereo sound in
// chunks of half a second, both in one file.
struct PatternMovie {
    Movie movie = nullptr;
    std::vector<Bytes> frames;
    Bytes pcm;   // all sound frames, in order
    // Input to MakePatternMovie, which reads these from the object, so a test changes them before
    // the call.
    int width = 64, height = 48;
    SInt32 rate = 8000;
    ~PatternMovie()
    {
        if (movie)
            DisposeMovie(movie);
    }
};

// Byte i of frame k is (7i + 13k) mod 256: frame 0 starts 0, 7, 14 and frame 1 starts 13, 20, 27.
// Since 13 is odd, a frame's bytes come back only 256 frames later, so swapped or dropped frames
// show in a comparison.
inline Bytes PatternFrame(int w, int h, int k)
{
    Bytes f(size_t(w * h * 2));
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = UInt8((i * 7 + size_t(k) * 13) & 0xFF);
    return f;
}

// Appends to out's frames and pcm, so out should be freshly made. The movie only refers to the
// file, which must stay in place while the movie is read.
inline void MakePatternMovie(const std::string& path, int frames, double seconds, PatternMovie* out)
{
    const int w = out->width, h = out->height;
    Bytes file;
    std::vector<SInt64> frameOffsets;
    for (int k = 0; k < frames; ++k) {
        out->frames.push_back(PatternFrame(w, h, k));
        // Taken before the frame is appended: at 64 x 48 a frame has 6144 bytes, so frame k starts
        // at 6144k.
        frameOffsets.push_back(SInt64(file.size()));
        file.insert(file.end(), out->frames.back().begin(), out->frames.back().end());
    }
    const SInt64 soundAt = SInt64(file.size());
    const size_t soundFrames = size_t(seconds * out->rate);
    for (size_t i = 0; i < soundFrames * 2; ++i) {
        // One value per channel, between -16384 and 16383, stored high byte first as 'twos' wants;
        // the first is -16384, bytes C0 00.
        const SInt16 v = SInt16((i * 977) & 0x7FFF) - 0x4000;
        out->pcm.push_back(UInt8(UInt16(v) >> 8));
        out->pcm.push_back(UInt8(v));
    }
    file.insert(file.end(), out->pcm.begin(), out->pcm.end());
    WriteFile(path, file);
    Handle alias = AliasOf(path);
    Movie m = NewMovie(0);
    Track vt = NewMovieTrack(m, Fixed(w) << 16, Fixed(h) << 16, 0);
    Media vm = NewTrackMedia(vt, FourCC("vide"), 600, alias, FourCC("alis"));
    Handle vd = NewHandleClear(sizeof(ImageDescription));
    auto* id = reinterpret_cast<ImageDescription*>(*vd);
    id->idSize = sizeof(ImageDescription);
    id->cType = FourCC("2vuy");
    id->width = SInt16(w);
    id->height = SInt16(h);
    id->hRes = id->vRes = 72 << 16;
    id->frameCount = 1;
    id->depth = 24;
    id->clutID = -1;
    // A frame lasts 24 of 600 units, a 25th of a second. Frames 0, 10, 20 and so on count as sync;
    // the flag is a mere mark here, as raw frames do not depend on each other.
    for (int k = 0; k < frames; ++k)
        ASSERT_EQ(AddMediaSampleReference(vm, SInt32(frameOffsets[size_t(k)]), UInt32(w * h * 2), 24, vd, 1,
                                          k % 10 ? mediaSampleNotSync : 0, nullptr),
                  noErr);
    ASSERT_EQ(InsertMediaIntoTrack(vt, 0, 0, GetMediaDuration(vm), 0x10000), noErr);
    DisposeHandle(vd);
    Track st = NewMovieTrack(m, 0, 0, 0x100);
    Media sm = NewTrackMedia(st, FourCC("soun"), out->rate, alias, FourCC("alis"));
    Handle sd = NewHandleClear(sizeof(SoundDescription));
    auto* s = reinterpret_cast<SoundDescription*>(*sd);
    s->descSize = sizeof(SoundDescription);
    s->dataFormat = FourCC("twos");
    s->numChannels = 2;
    s->sampleSize = 16;
    s->sampleRate = UnsignedFixed(out->rate) << 16;
    // At 8000 frames per second a chunk has 4000, so 1.25 seconds become 4000, 4000 and 2000. The
    // rate must be at least 2, or the step would be 0.
    const size_t chunk = size_t(out->rate / 2);
    for (size_t at = 0; at < soundFrames; at += chunk) {
        const size_t n = std::min(chunk, soundFrames - at);
        ASSERT_EQ(AddMediaSampleReference(sm, SInt32(soundAt + SInt64(at * 4)), UInt32(n * 4), 1, sd, SInt32(n), 0,
                                          nullptr),
                  noErr);
    }
    ASSERT_EQ(InsertMediaIntoTrack(st, 0, 0, GetMediaDuration(sm), 0x10000), noErr);
    DisposeHandle(sd);
    DisposeHandle(alias);
    out->movie = m;
}

struct MediaContent {
    SInt32 samples = 0;
    std::vector<Bytes> each;   // per sample (video only; sound goes into all)
    Bytes all;
};

/// Every sample of the first track of the type, in decode order.
inline MediaContent ContentOf(Movie m, OSType type)
{
    MediaContent c;
    Track t = GetMovieIndTrackType(m, 1, type, movieTrackMediaType);
    if (!t)
        return c;
    Media md = GetTrackMedia(t);
    c.samples = GetMediaSampleCount(md);
    TimeValue64 at = 0;
    // A sample above 1 MiB does not fit, and the error ends the loop with what was read so far.
    Bytes buf(1 << 20);
    for (SInt32 i = 0; i < c.samples; ++i) {
        ByteCount size = 0;
        TimeValue64 time = 0, duration = 0;
        if (GetMediaSample2(md, buf.data(), buf.size(), &size, at, &time, &duration, nullptr, nullptr, nullptr, 1,
                            nullptr, nullptr) != noErr)
            break;
        if (type == FourCC("vide"))
            c.each.emplace_back(buf.begin(), buf.begin() + size);
        c.all.insert(c.all.end(), buf.begin(), buf.begin() + size);
        // Continues from the time the sample really starts. The minimum of 1 keeps a sample
        // without duration from being read again.
        at = time + std::max<TimeValue64>(duration, 1);
    }
    return c;
}

// ---- Local export procedures: 'dura', video 'wdth'/'hegt', sound 'ssrt'/'ssct'/'ssss'/'sscc' (or
// 'isbd'), frames of '2vuy' and blocks of PCM, with switches for every way a client can fail.
struct LocalSource {
    OSType type = FourCC("vide");
    // A frame lasts one unit, so the 50 video frames make two seconds; for sound, count is in
    // sound frames and scale should equal rate.
    TimeScale scale = 25;
    SInt32 count = 50;           // frames, or sound frames
    int width = 64, height = 48;
    SInt32 rate = 8000;
    SInt32 block = 1000;         // sound frames per call
    bool refuseDuration = false;
    bool offerASBD = false;
    OSErr failDataAt = 0;        // this status from the call ...
    // 0 fails the first call, 3 lets three through; a negative value means no failure.
    SInt32 failAfter = -1;       // ... after this many calls
    bool throwAt = false;
    bool answerEof = false;      // end with eofErr rather than an empty answer
    SInt32 calls = 0;
    std::vector<OSType> asked;
    // GetData's dataPtr points in here, so the bytes hold only until the next call.
    Bytes buffer;
    Handle desc = nullptr;
    ~LocalSource()
    {
        if (desc)
            DisposeHandle(desc);
    }

    Bytes FrameBytes(SInt32 k) const { return PatternFrame(width, height, int(k)); }
    // A value depends on its absolute frame and channel, so blocks of any size join into the same
    // sound. Frame 0 holds 0 and 31, frame 1 holds 62 and 93.
    Bytes PCMBytes(SInt32 first, SInt32 n) const
    {
        Bytes b;
        for (SInt32 i = first; i < first + n; ++i)
            for (int c = 0; c < 2; ++c) {
                const SInt16 v = SInt16(((i * 2 + c) * 31) & 0x7FFF);
                b.push_back(UInt8(UInt16(v) >> 8));
                b.push_back(UInt8(v));
            }
        return b;
    }

    // The answers do not depend on the source's own type, so a sound source has a width too. Types
    // not listed get -2, and asked records refused requests as well.
    static OSErr GetProperty(SRefCon refcon, SInt32, OSType type, void* value)
    {
        auto* s = static_cast<LocalSource*>(refcon);
        s->asked.push_back(type);
        switch (type) {
        case FourCC("dura"): {
            if (s->refuseDuration)
                return -5;
            TimeRecord r{};
            r.value = s->count;
            r.scale = s->scale;
            std::memcpy(value, &r, sizeof(r));
            return noErr;
        }
        case FourCC("wdth"): {
            const Fixed v = Fixed(s->width) << 16;
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("hegt"): {
            const Fixed v = Fixed(s->height) << 16;
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("isbd"): {
            if (!s->offerASBD)
                return -2;
            // Only the rate, format, channel count and bits per channel are filled in, at their
            // places in an AudioStreamBasicDescription; flags and packet sizes stay zero.
            UInt8 asbd[40] = {};
            const Float64 rate = s->rate;
            const UInt32 id = FourCC("lpcm"), ch = 2, bits = 16;
            std::memcpy(asbd, &rate, 8);
            std::memcpy(asbd + 8, &id, 4);
            std::memcpy(asbd + 28, &ch, 4);
            std::memcpy(asbd + 32, &bits, 4);
            std::memcpy(value, asbd, 40);
            return noErr;
        }
        case FourCC("ssrt"): {
            const UnsignedFixed v = UnsignedFixed(s->rate) << 16;
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("ssct"): {
            const OSType v = FourCC("twos");
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("ssss"): {
            const SInt16 v = 16;
            std::memcpy(value, &v, 2);
            return noErr;
        }
        case FourCC("sscc"): {
            const SInt16 v = 2;
            std::memcpy(value, &v, 2);
            return noErr;
        }
        default:
            return -2;
        }
    }

    static OSErr GetData(SRefCon refcon, MovieExportGetDataParams* p)
    {
        auto* s = static_cast<LocalSource*>(refcon);
        // Tested first, so a failing call leaves p untouched and calls unchanged.
        if (s->failAfter >= 0 && s->calls >= s->failAfter) {
            if (s->throwAt)
                throw 42;
            return s->failDataAt;
        }
        ++s->calls;
        // Times count frames from 0, so with 50 frames a request for 50 is past the end.
        if (p->requestedTime >= s->count) {
            p->dataSize = 0;
            return s->answerEof ? OSErr(eofErr) : OSErr(noErr);
        }
        if (s->type == FourCC("vide")) {
            s->buffer = s->FrameBytes(p->requestedTime);
            p->actualSampleCount = 1;
            p->durationPerSample = 1;
            p->descType = FourCC("2vuy");
        } else {
            // The last block is cut short: 2500 frames in blocks of 1000 come as 1000, 1000 and
            // 500.
            const SInt32 n = std::min(s->block, s->count - p->requestedTime);
            s->buffer = s->PCMBytes(p->requestedTime, n);
            p->actualSampleCount = n;
            p->durationPerSample = 1;
            p->descType = FourCC("twos");
        }
        p->actualTime = p->requestedTime;
        p->dataPtr = reinterpret_cast<Ptr>(s->buffer.data());
        p->dataSize = SInt32(s->buffer.size());
        p->desc = nullptr;
        p->sampleFlags = 0;
        return noErr;
    }
};

struct ProgressLog {
    struct Entry {
        SInt16 message, operation;
        Fixed percent;
    };
    std::vector<Entry> entries;
    // Returned for message 1 only, so a test can answer an update with an error.
    OSErr answerOnUpdate = 0;
    static OSErr Proc(Movie, SInt16 message, SInt16 operation, Fixed percent, SRefCon refcon)
    {
        auto* log = static_cast<ProgressLog*>(refcon);
        log->entries.push_back({message, operation, percent});
        return message == 1 ? log->answerOnUpdate : OSErr(noErr);
    }
};

/// Checks open, non-decreasing updates, close, all with the export operation.
inline void ExpectProgressSequence(const ProgressLog& log)
{
    ASSERT_GE(log.entries.size(), 2u);
    EXPECT_EQ(log.entries.front().message, 0);
    EXPECT_EQ(log.entries.back().message, 2);
    Fixed last = 0;
    for (size_t i = 0; i < log.entries.size(); ++i) {
        EXPECT_EQ(log.entries[i].operation, 12);
        // The first and last entries are the open and the close, whose percentages are not
        // compared. A log of just those two passes.
        if (i > 0 && i + 1 < log.entries.size()) {
            EXPECT_EQ(log.entries[i].message, 1);
            EXPECT_GE(log.entries[i].percent, last);
            last = log.entries[i].percent;
        }
    }
}

// ---- An 'alis' override that leaves a 4096-byte 'free' atom in front of every file it creates, as a
// data-handler override reserving room for a movie atom does.
class THeaderReservingAlias : public TCapturingOverride<THeaderReservingAlias, bool> {
public:
    THeaderReservingAlias() : TCapturingOverride({DataHandlerType, FourCC("alis"), 0, 0, 0}) {}
    static constexpr SInt32 kHeader = 4096;

private:
    friend class TCapturingOverride<THeaderReservingAlias, bool>;
    // The state: a file was created and is not open for writing yet.
    static ComponentResult Call(Instance& instance, ComponentParameters* cp)
    {
        const ComponentResult r = Pass(instance, cp);
        if (r == noErr && (cp->what == kDataHCreateFileWithFlagsSelect || cp->what == kDataHCreateFileSelect))
            instance.state = true;   // the header goes in once the file is open for writing
        if (r == noErr && cp->what == kDataHOpenForWriteSelect && instance.state) {
            // Cleared before the write, so a later open of the same file does not put the header
            // over its content.
            instance.state = false;
            Bytes free(kHeader, 0);
            // An atom starts with its big-endian size: 4096 is 00 00 10 00, followed by the type.
            free[2] = UInt8(kHeader >> 8), free[3] = UInt8(kHeader);
            std::memcpy(&free[4], "free", 4);
            const wide at{0, 0};
            // The write's result becomes the result of the open, so a header that cannot be
            // written fails the open.
            return DataHWrite64(instance.inner, reinterpret_cast<Ptr>(free.data()), &at, kHeader, nullptr, nullptr);
        }
        return r;
    }
};

}   // namespace exporttest
