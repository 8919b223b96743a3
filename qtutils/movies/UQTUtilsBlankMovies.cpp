/*
 * Builds movies of one solid colour and silence whose samples come from the pattern data handler,
 * and copies or saves existing movies. Both builders run Plan first and turn each TrackPlan into
 * sample references with Records, so they write no media data. MakeBlankMovieAtom goes through
 * CMovieAtom, and MakeBlankMovieWithAtoms opens its handle; MakeBlankMovieWithDataHandler uses the
 * Toolbox and can point the tracks at a caller's data. Inputs that Plan refuses give null, while a
 * failed description or pattern allocation is thrown.
 */
#include "UQTUtilsBlankMovies.h"

#include "PatternDataRef.h"
#include "QTUtilsComponentHooks.h"

#include "foundation/LException.h"
#include "qtutils/atoms/CMovieAtom.h"
#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/support/UQTUtilsSoundDescription.h"
#include "qtutils/video/UQTUtilsImageDescription.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTimeComponents.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr OSStatus kParamErr = -50;
constexpr UInt32 kBlue = 0x000000C0;

// What one track's records are made of; every value checked to fit the 64-bit records.
struct TrackPlan {
    SInt64 unitBytes = 0;   // one frame, or one audio frame
    SInt64 units = 0;       // frames, or audio frames
    SInt64 unitsPerChunk = 1;
    TimeValue unitDuration = 1;
};

struct BlankPlan {
    bool hasVideo = false;
    TrackPlan video, audio;
};

// The derived quantities of both builders; false for inputs that would divide by zero or overflow.
bool Plan(int width, int height, double frameRate, double duration, int sampleRate, short channels, int videoTimeScale,
          bool use2vuy, bool floatAudio, BlankPlan* plan)
{
    if (sampleRate <= 0 || channels <= 0 || !std::isfinite(frameRate) || !std::isfinite(duration))
        return false;
    // A zero side or a frame rate of 0 or less means a movie with sound only, not an error; a
    // negative side is refused only when video is wanted.
    plan->hasVideo = width != 0 && height != 0 && frameRate > 0;
    if (plan->hasVideo) {
        if (width < 0 || height < 0 || videoTimeScale <= 0)
            return false;
        TrackPlan& v = plan->video;
        // SInt64 comes first so that the product is computed in 64 bits; a raw 640x480 frame takes
        // 1,228,800 bytes.
        v.unitBytes = SInt64(use2vuy ? 2 : 4) * width * height;
        const double frames = frameRate * duration + 0.5;
        const double sampleDuration = double(videoTimeScale) / frameRate;
        // Negated less-than tests also refuse infinity and NaN, whose conversion to an integer
        // below would be undefined.
        if (!(frames < double(INT32_MAX)) || !(sampleDuration < double(INT32_MAX)))
            return false;
        // The added 0.5 makes the truncation round to nearest: 30 frames per second for 10 seconds
        // is 300.5 and gives 300. A negative duration gives no frames.
        v.units = frames > 0 ? SInt64(frames) : 0;
        // A frame rate under 1 still gives chunks of one frame.
        v.unitsPerChunk = frameRate >= 1 ? SInt64(std::min(frameRate, double(INT32_MAX))) : 1;
        v.unitDuration = TimeValue(sampleDuration);
        // A record's dataSize has 32 bits, so the largest chunk must fit; the min covers movies
        // shorter than one chunk.
        if (v.unitBytes * std::min(v.units, v.unitsPerChunk) > SInt64(UINT32_MAX))
            return false;
    }
    TrackPlan& a = plan->audio;
    a.unitBytes = SInt64(floatAudio ? 4 : 2) * channels;
    const double frames = double(sampleRate) * duration;
    if (!(frames < double(INT32_MAX)))
        return false;
    a.units = frames > 0 ? SInt64(frames) : 0;
    // One second of sound per chunk.
    a.unitsPerChunk = sampleRate;
    a.unitDuration = 1;
    if (a.unitBytes * std::min(a.units, a.unitsPerChunk) > SInt64(UINT32_MAX))
        return false;
    return true;
}

// One record per chunk of equal samples, in a block owned for the call.
std::vector<SampleReference64Record> Records(const TrackPlan& p)
{
    std::vector<SampleReference64Record> records;
    // Rounds up so that a remainder gets its own record: 310 frames at 30 per chunk give 11
    // records, the last with 10 frames. No units give no records.
    const SInt64 chunks = (p.units + p.unitsPerChunk - 1) / p.unitsPerChunk;
    try {
        records.resize(size_t(chunks));
    } catch (const std::bad_alloc&) {
        ThrowLException(memFullErr);
    }
    for (SInt64 i = 0; i < chunks; ++i) {
        // Chunks lie back to back from offset 0: with 30 raw 640x480 frames each, the second
        // begins at 36,864,000.
        const SInt64 offset = i * p.unitsPerChunk * p.unitBytes;
        const SInt64 n = std::min(p.unitsPerChunk, p.units - i * p.unitsPerChunk);
        SampleReference64Record& r = records[size_t(i)];
        r.dataOffset.hi = SInt32(UInt64(offset) >> 32);
        r.dataOffset.lo = UInt32(UInt64(offset));
        r.dataSize = UInt32(p.unitBytes * n);
        r.durationPerSample = p.unitDuration;
        r.numberOfSamples = UInt32(n);
        r.sampleFlags = 0;
    }
    return records;
}

Handle VideoDescription(int width, int height, bool use2vuy, SInt64 frameBytes)
{
    Handle h = NewHandleClear(sizeof(ImageDescription));
    if (!h)
        ThrowLException(memFullErr);
    auto* d = reinterpret_cast<ImageDescription*>(*h);
    d->idSize = sizeof(ImageDescription);
    d->cType = use2vuy ? FourCC("2vuy") : FourCC("raw ");
    // Index 1 is the media's first data reference, which the track builders add before the
    // samples.
    d->dataRefIndex = 1;
    d->version = 1;
    d->temporalQuality = d->spatialQuality = 0x400;
    d->width = SInt16(width);
    d->height = SInt16(height);
    d->hRes = d->vRes = 72 << 16;
    d->dataSize = SInt32(frameBytes);
    d->frameCount = 1;
    d->depth = use2vuy ? 24 : 32;
    d->clutID = -1;
    return h;
}

// Core Audio format flags: float 1, big-endian 2, signed integer 4, packed 8.
Handle AudioDescription(int sampleRate, short channels, bool floatAudio, unsigned integerFlags)
{
    // 11 is float, big-endian and packed; integerFlags applies only to the 16-bit form.
    return reinterpret_cast<Handle>(UQTUtils::CreatePCMSoundDescription(sampleRate, channels, floatAudio ? 32 : 16,
                                                                        floatAudio ? 11u : integerFlags));
}

Handle VideoPattern(bool use2vuy, const TrackPlan& p)
{
    // The pattern is four bytes, one raw pixel or two 2vuy pixels, so it repeats evenly through a
    // frame. The stated size covers all frames.
    const UInt32 pattern = use2vuy ? UQTUtils::RGBToYUV422(kBlue) : kBlue;
    Handle h = PatternDataRef{pattern, p.unitBytes * p.units}.NewHandle();
    if (!h)
        ThrowLException(memFullErr);
    return h;
}

Handle AudioPattern(const TrackPlan& p)
{
    // Zero bytes are silence in floats and in signed integers of either byte order.
    Handle h = PatternDataRef{0, p.unitBytes * p.units}.NewHandle();
    if (!h)
        ThrowLException(memFullErr);
    return h;
}

// Disposes its handle on leaving the scope, also after a throw. Null is allowed, as for a pattern
// that is not needed; copying is barred because two owners would dispose the same handle.
class CHandleOwner {
public:
    explicit CHandleOwner(Handle h) : mHandle(h) {}
    ~CHandleOwner()
    {
        if (mHandle)
            DisposeHandle(mHandle);
    }
    CHandleOwner(const CHandleOwner&) = delete;
    CHandleOwner& operator=(const CHandleOwner&) = delete;
    Handle Get() const { return mHandle; }

private:
    Handle mHandle;
};

// The order matters: the data reference comes before the samples that name it by index, and the
// samples before InsertMedia, which takes the media's duration. The handles stay with the caller.
// 0x00010000 is a rate of 1.0.
void AddWriterTrack(CMovieAtom& movie, Fixed width, Fixed height, short volume, OSType mediaType, TimeScale scale,
                    Handle description, Handle patternRef, const TrackPlan& plan)
{
    CTrackAtom* track = movie.AddTrack(width, height, volume);
    CMediaAtom* media = track->NewMedia(mediaType, scale, nullptr, 0);
    media->AddDataRef(nullptr, patternRef, PatternDataRef::kType);
    const std::vector<SampleReference64Record> records = Records(plan);
    media->AddSampleReferences64(description, long(records.size()), records.data(), nullptr);
    track->InsertMedia(0, 0, TimeValue(media->GetDuration()), 0x00010000);
}

// Takes the same steps in the same order as AddWriterTrack, but the type of the data reference is
// a parameter because the reference may be a caller's own.
void AddToolboxTrack(Movie movie, Fixed width, Fixed height, short volume, OSType mediaType, TimeScale scale,
                     Handle description, Handle dataRef, OSType dataRefType, const TrackPlan& plan)
{
    Track track = NewMovieTrack(movie, width, height, volume);
    Media media = NewTrackMedia(track, mediaType, scale, nullptr, 0);
    SInt16 index = 0;
    AddMediaDataRef(media, &index, dataRef, dataRefType);
    std::vector<SampleReference64Record> records = Records(plan);
    AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(description), SInt32(records.size()),
                               records.data(), nullptr);
    InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x00010000);
}

}   // namespace

namespace UQTUtils {

// The sound track is added whenever Plan succeeds, the video track only when it found one. The
// returned handle belongs to the caller.
Handle MakeBlankMovieAtom(int width, int height, double frameRate, double duration, int sampleRate, short channels,
                          int videoTimeScale, bool use2vuy, bool floatAudio)
{
    BlankPlan plan;
    if (!Plan(width, height, frameRate, duration, sampleRate, channels, videoTimeScale, use2vuy, floatAudio, &plan))
        return nullptr;
    auto movie = std::make_unique<CMovieAtom>();
    QTUtilsComponents::RegisterPatternDataHandler();
    if (plan.hasVideo) {
        CHandleOwner description(VideoDescription(width, height, use2vuy, plan.video.unitBytes));
        CHandleOwner ref(VideoPattern(use2vuy, plan.video));
        // Track sizes are 16.16 fixed point, 640 becoming 0x02800000. The volume is 8.8, so the
        // video track has 0 and the sound track's 0x0100 is 1.0.
        AddWriterTrack(*movie, Fixed(width) << 16, Fixed(height) << 16, 0, FourCC("vide"), videoTimeScale,
                       description.Get(), ref.Get(), plan.video);
    }
    CHandleOwner description(AudioDescription(sampleRate, channels, floatAudio, 14));
    CHandleOwner ref(AudioPattern(plan.audio));
    AddWriterTrack(*movie, 0, 0, 0x0100, FourCC("soun"), sampleRate, description.Get(), ref.Get(), plan.audio);
    return movie->CreateMovieHandle();
}

Movie MakeBlankMovieWithAtoms(int width, int height, double frameRate, double duration, int sampleRate, short channels,
                              int videoTimeScale, bool use2vuy, bool floatAudio)
{
    Handle movieHandle = MakeBlankMovieAtom(width, height, frameRate, duration, sampleRate, channels, videoTimeScale,
                                            use2vuy, floatAudio);
    if (!movieHandle)
        return nullptr;
    // The handle is only the source from which the movie is opened, and is disposed on return.
    CHandleOwner owner(movieHandle);
    CGWorldSaver saver;
    GWorldPtr scratch = GetScratchGWorld();
    SetGWorld(scratch, nullptr);
    Movie result = nullptr;
    if (NewMovieFromHandle(&result, movieHandle, 0, nullptr) != noErr)
        result = nullptr;
    if (result)
        SetMovieGWorld(result, scratch, nullptr);
    return result;
}

Movie MakeBlankMovieWithDataHandler(int width, int height, double frameRate, double duration, int sampleRate,
                                    short channels, int videoTimeScale, bool use2vuy, bool floatAudio,
                                    OSType videoDataRefType, Handle videoDataRef, OSType audioDataRefType,
                                    Handle audioDataRef)
{
    // A caller's reference is used only when both its type and its handle are given. The records
    // still follow Plan, so the caller's data must lie as equal frames from offset 0 without gaps.
    BlankPlan plan;
    if (!Plan(width, height, frameRate, duration, sampleRate, channels, videoTimeScale, use2vuy, floatAudio, &plan))
        return nullptr;
    CGWorldSaver saver;
    GWorldPtr scratch = GetScratchGWorld();
    SetGWorld(scratch, nullptr);
    Movie movie = NewMovie(0);
    if (!movie)
        return nullptr;
    SetMovieGWorld(movie, scratch, nullptr);
    QTUtilsComponents::RegisterPatternDataHandler();
    try {
        if (plan.hasVideo) {
            CHandleOwner description(VideoDescription(width, height, use2vuy, plan.video.unitBytes));
            const bool callers = videoDataRefType != 0 && videoDataRef != nullptr;
            // Null when the caller's reference is used, which this function does not dispose.
            CHandleOwner pattern(callers ? nullptr : VideoPattern(use2vuy, plan.video));
            AddToolboxTrack(movie, Fixed(width) << 16, Fixed(height) << 16, 0, FourCC("vide"), videoTimeScale,
                            description.Get(), callers ? videoDataRef : pattern.Get(),
                            callers ? videoDataRefType : PatternDataRef::kType, plan.video);
        }
        // 12 leaves out the big-endian flag, so integer samples are little-endian here, unlike the
        // 14 in MakeBlankMovieAtom, while floats stay big-endian. A caller's sound data must
        // match.
        CHandleOwner description(AudioDescription(sampleRate, channels, floatAudio, 12));
        const bool callers = audioDataRefType != 0 && audioDataRef != nullptr;
        CHandleOwner pattern(callers ? nullptr : AudioPattern(plan.audio));
        AddToolboxTrack(movie, 0, 0, 0x0100, FourCC("soun"), sampleRate, description.Get(),
                        callers ? audioDataRef : pattern.Get(), callers ? audioDataRefType : PatternDataRef::kType,
                        plan.audio);
    } catch (...) {
        // Nothing else owns the movie yet, so it is disposed before the error goes on.
        DisposeMovie(movie);
        throw;
    }
    return movie;
}

// First writes the movie to a handle and reopens it; if a step fails, inserts the source's whole
// duration into a new movie. Either way the copy gets the source's world and active state. The
// second way sets the copy even when the insertion reports an error, so the caller owns any movie
// that is not null.
OSStatus DuplicateMovie(Movie source, Movie* copy)
{
    if (!copy)
        return kParamErr;
    *copy = nullptr;
    if (!source)
        return kParamErr;
    const Boolean active = GetMovieActive(source);
    CGrafPtr port = nullptr;
    GDHandle device = nullptr;
    GetMovieGWorld(source, &port, &device);

    Handle flat = NewHandle(0);
    if (flat) {
        Movie reopened = nullptr;
        // 0x0804: do not ask about unresolved references, do not interact with the user.
        if (PutMovieIntoHandle(source, flat) == noErr &&
            NewMovieFromHandle(&reopened, flat, 0x0804, nullptr) == noErr && reopened) {
            DisposeHandle(flat);
            SetMovieGWorld(reopened, port, device);
            SetMovieActive(reopened, active);
            *copy = reopened;
            return noErr;
        }
        DisposeHandle(flat);
    }

    Movie made = NewMovie(0);
    if (!made)
        return GetMoviesError() ? GetMoviesError() : OSStatus(memFullErr);
    // Set before the segment goes in, so that the copy counts time in the source's units.
    SetMovieTimeScale(made, GetMovieTimeScale(source));
    Handle ref = nullptr;
    OSType refType = 0;
    SInt32 flags = 0;
    if (GetMovieAnchorDataRef(source, &ref, &refType, &flags) == noErr && ref) {
        SetMovieAnchorDataRef(made, ref, refType);
        DisposeHandle(ref);
    }
    // The handle just disposed must not pass for a result of the next query.
    ref = nullptr;
    if (GetMovieDefaultDataRef(source, &ref, &refType) == noErr && ref) {
        SetMovieDefaultDataRef(made, ref, refType);
        DisposeHandle(ref);
    }
    const OSStatus status = InsertMovieSegment(source, made, 0, GetMovieDuration(source), 0);
    SetMovieGWorld(made, port, device);
    SetMovieActive(made, active);
    *copy = made;
    return status;
}

OSStatus SaveMovieWithDependencies(Movie movie, const TFSSpec& file)
{
    // An FSRef can only be made for a file that exists, so one is created first;
    // CreateMovieStorage then replaces it.
    if (!file.Exists())
        file.CreateFile(FourCC("TVOD"), FourCC("MooV"));
    const FSRef ref = file.MakeFSRef();
    AliasHandle alias = nullptr;
    if (OSErr err = FSNewAliasMinimal(&ref, &alias))
        ThrowLException(err);
    CHandleOwner owner(reinterpret_cast<Handle>(alias));
    Handle dataRef = reinterpret_cast<Handle>(alias);
    // Delete the current file, create no movie and no resource fork.
    if (OSErr err =
            CreateMovieStorage(dataRef, FourCC("alis"), FourCC("TVOD"), -1, SInt32(0xD0000000), nullptr, nullptr))
        ThrowLException(err);
    ComponentInstance storage = nullptr;
    if (OSErr err = OpenMovieStorage(dataRef, FourCC("alis"), kDataHCanRead | kDataHCanWrite, &storage))
        ThrowLException(err);
    OSErr err = AddMovieToStorage(movie, storage);
    // Closed before either error is thrown, so a failed add does not leave the storage open; the
    // add's error goes first.
    const OSErr closed = CloseMovieStorage(storage);
    if (err)
        ThrowLException(err);
    if (closed)
        ThrowLException(closed);
    return noErr;
}

}   // namespace UQTUtils
