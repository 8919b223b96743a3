/*
 * Answers questions about an open movie by finding a track by media type or characteristic, going
 * on to its media and handler, and reading times, matrices or sample descriptions from them. The
 * small helpers at the top accept null, which lets callers chain them without checks between. Most
 * functions report failure through a status or a neutral value. The stream summary instead throws
 * inside its two readers, and GetMovieStreamSummary turns the exception into a status.
 */
#include "qtutils/movies/UQTUtilsMovieInspection.h"

#include "qtutils/video/UQTUtilsCodecNames.h"
#include "qtutils/video/UQTUtilsMPEGDescription.h"

#include "foundation/LException.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTimeComponents.h>

#include <cmath>
#include <cstring>

namespace UQTUtils {

namespace {

constexpr SInt32 kByMediaType = 1;
constexpr SInt32 kByCharacteristic = 2;
// The characteristic search flag 2 combined with the enabled-only flag 4.
constexpr SInt32 kByEnabledCharacteristic = 6;

bool HandlerHas(MediaHandler handler, OSType characteristic)
{
    Boolean has = false;
    return handler && MediaHasCharacteristic(handler, characteristic, &has) == noErr && has;
}

MediaHandler HandlerOf(Track track)
{
    Media media = track ? GetTrackMedia(track) : nullptr;
    return media ? GetMediaHandler(media) : nullptr;
}

OSType SubtypeOf(Media media)
{
    OSType subtype = 0;
    if (media)
        GetMediaHandlerDescription(media, &subtype, nullptr, nullptr);
    return subtype;
}

bool CountsAsRotated(const MatrixRecord& m)
{
    // The decision rests on the matrix type, not on an angle. A pure scale gives false, while the
    // same scale with an offset has a different type and gives true.
    const SInt16 type = GetMatrixType(&m);
    return type != identityMatrixType && type != scaleMatrixType && type != linearMatrixType;
}

void ThrowMoviesError()
{
    // Toolbox getters that return an object have no status of their own, so this is called
    // straight after each of them, before another call can replace the error.
    if (const OSErr err = GetMoviesError())
        throw LException(err, "movie toolbox");
}

}   // namespace

double GetMovieTimeCodeReference(Movie movie)
{
    Track track = GetMovieIndTrackType(movie, 1, FourCC("tc64"), kByMediaType);
    // Remembers which track kind was found, because the two need different calls and frame number
    // widths below.
    const bool wide = track != nullptr;
    if (!track)
        track = GetMovieIndTrackType(movie, 1, FourCC("tmcd"), kByMediaType);
    if (!track)
        return 0;
    Media media = GetTrackMedia(track);
    MediaHandler handler = media ? GetMediaHandler(media) : nullptr;
    const int64_t movieScale = GetMovieTimeScale(movie);
    const int64_t mediaScale = media ? GetMediaTimeScale(media) : 0;
    int64_t t = TrackTimeToMediaTime(0, track);
    if (t < 0) {
        // The track starts later than the movie: count back from its first sample.
        TimeValue next = -1;
        // The edge flag lets a sample that begins exactly at the search time count as found.
        GetTrackNextInterestingTime(track, nextTimeMediaSample | nextTimeEdgeOK, 0, Fixed(0x00010000), &next, nullptr);
        const int64_t m = next >= 0 ? TrackTimeToMediaTime(next, track) : -1;
        // The track offset is converted from movie to media units. With scales 600 and 2500, a
        // first sample at movie time 1200 and media time 10000 gives 10000 - 1200 * 2500 / 600 =
        // 5000. Multiplying first in 64 bits keeps the precision and avoids overflow; without a
        // usable sample the time is 0.
        t = (next >= 0 && m >= 0 && movieScale > 0) ? m - int64_t(next) * mediaScale / movieScale : 0;
    }
    TimeCodeDef def{};
    double frame = 0;
    if (wide) {
        SInt64 frameNumber = 0;
        if (TCGetFrameAndTimeCodeDefAtTime(handler, t, &frameNumber, &def) != noErr)
            return 0;
        frame = double(frameNumber);
    } else {
        SInt32 frameNumber = 0;
        TimeCodeRecord record{};
        if (TCGetTimeCodeAtTime(handler, TimeValue(t), &frameNumber, &def, &record, nullptr) != noErr)
            return 0;
        frame = double(frameNumber);
    }
    if (def.fTimeScale == 0)
        return 0;
    // Frames times units per frame, over units per second: frame 90000 with duration 100 and scale
    // 2500 is 3600 seconds. The zero scale was turned away above because it is the divisor.
    return frame * double(def.frameDuration) / double(def.fTimeScale);
}

OSStatus SetMovieCleanApertureMode(Movie movie, OSType& previousMode)
{
    Boolean has = false;
    OSErr err = QTGetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_HasApertureModeDimensions,
                                   sizeof has, &has, nullptr);
    if (err)
        return err;
    // The aperture dimensions are generated when the movie has none, before the mode is switched,
    // so that the clean mode has sizes to work with.
    if (!has && (err = GenerateMovieApertureModeDimensions(movie)) != noErr)
        return err;
    // Read before the switch, so the caller can restore it later. If the final set fails,
    // previousMode has already been filled in.
    err = QTGetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_ApertureMode, sizeof previousMode,
                             &previousMode, nullptr);
    if (err)
        return err;
    const OSType clean = FourCC("clea");
    return QTSetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_ApertureMode, sizeof clean, &clean);
}

void DisableNonAudioTracks(Movie movie)
{
    const SInt32 count = GetMovieTrackCount(movie);
    for (SInt32 i = 1; i <= count; ++i) {
        Track track = GetMovieIndTrack(movie, i);
        Media media = track ? GetTrackMedia(track) : nullptr;
        if (!media)
            continue;
        // Tween media supply changing values to other tracks and are not audible themselves, so
        // they are spared by their subtype.
        if (!HandlerHas(GetMediaHandler(media), FourCC("ears")) && SubtypeOf(media) != FourCC("twen"))
            SetTrackEnabled(track, false);
    }
}

Track GetFirstEnabledSoundTrack(Movie movie)
{
    // No track count is needed: an index past the last matching track returns null and ends the
    // loop.
    for (SInt32 i = 1;; ++i) {
        Track track = GetMovieIndTrackType(movie, i, FourCC("soun"), kByMediaType);
        if (!track)
            return nullptr;
        if (GetTrackEnabled(track))
            return track;
    }
}

OSStatus GetTrackSourceFile(Track track, TFSSpec& file)
{
    if (!track)
        return -50;
    Handle dataRef = nullptr;
    OSType type = 0;
    SInt32 attributes = 0;
    // On success the data reference is a handle this function must dispose of; each path below
    // that holds one does so.
    if (const OSErr err = GetMediaDataRef(GetTrackMedia(track), 1, &dataRef, &type, &attributes))
        return err;
    if (!dataRef)
        return -43;
    // An empty reference is the movie's own file: the media lies in the file the movie was opened from.
    if (GetHandleSize(dataRef) == 0) {
        Handle own = nullptr;
        OSType ownType = 0;
        // The movie's default reference replaces the empty one and the old handle is disposed of
        // first, so the single DisposeHandle at the end releases whichever is held. If the lookup
        // gives nothing, the empty reference goes on to the conversion, whose status is returned.
        if (GetMovieDefaultDataRef(GetTrackMovie(track), &own, &ownType) == noErr && own) {
            DisposeHandle(dataRef);
            dataRef = own;
            type = ownType;
        }
    }
    const OSErr err = TFSSpec::FromDataRef(dataRef, type, &file);
    DisposeHandle(dataRef);
    return err;
}

OSStatus GetMovieSourceFile(Movie movie, OSType characteristic, TFSSpec& file)
{
    if (!movie)
        return -50;
    // The search takes the first match whether or not the track is enabled.
    Track track = GetMovieIndTrackType(movie, 1, characteristic, kByCharacteristic);
    if (!track)
        return -50;
    return GetTrackSourceFile(track, file);
}

bool MovieHasRotation(Movie movie)
{
    if (!movie)
        return false;
    MatrixRecord m;
    GetMovieMatrix(movie, &m);
    if (CountsAsRotated(m))
        return true;
    const SInt32 count = GetMovieTrackCount(movie);
    for (SInt32 i = 1; i <= count; ++i) {
        Track track = GetMovieIndTrack(movie, i);
        // Disabled and non-visual tracks are passed over, so a hidden track's matrix does not
        // affect the answer.
        if (!track || !GetTrackEnabled(track) || !HandlerHas(HandlerOf(track), FourCC("eyes")))
            continue;
        GetTrackMatrix(track, &m);
        if (CountsAsRotated(m))
            return true;
    }
    return false;
}

SampleDescriptionHandle GetIndMediaSampleDescription(Media media, int index)
{
    if (index < 1 || index > GetMediaSampleDescriptionCount(media))
        return nullptr;
    // Starts empty because the toolbox resizes the handle to fit the description.
    Handle h = NewHandle(0);
    if (!h)
        return nullptr;
    GetMediaSampleDescription(media, index, reinterpret_cast<SampleDescriptionHandle>(h));
    // 16 bytes is the head that sample descriptions of every media type share. A failed fetch
    // leaves the handle empty, so this test catches that too.
    if (GetHandleSize(h) < 16) {
        DisposeHandle(h);
        return nullptr;
    }
    return reinterpret_cast<SampleDescriptionHandle>(h);
}

Fixed GetMediaFrameRate(Media media)
{
    Fixed rate = 0;
    Size size = sizeof rate;
    MediaHandler handler = media ? GetMediaHandler(media) : nullptr;
    // The handler's own rate is preferred; the average over the whole media below is the fallback.
    if (handler && MediaGetPublicInfo(handler, FourCC("orat"), &rate, &size) == noErr)
        return rate;
    const double count = media ? GetMediaSampleCount(media) : 0;
    const double duration = media ? GetMediaDuration(media) : 0;
    if (count <= 0 || duration <= 0)
        return 0;
    // 300 samples over 6000 units at scale 600 give 30 frames per second, or 30 * 65536 = 1966080
    // in 16.16.
    const double value = std::round(count * double(GetMediaTimeScale(media)) * 65536.0 / duration);
    // Out of the 16.16 range the rate saturates instead of wrapping.
    if (!(value < 2147483647.0))
        return Fixed(0x7FFFFFFF);
    return Fixed(value);
}

Fixed GetMovieFrameRate(Movie movie)
{
    Track track = GetMovieIndTrackType(movie, 1, FourCC("vfrr"), kByCharacteristic);
    return track ? GetMediaFrameRate(GetTrackMedia(track)) : 0;
}

void GetMovieNormalSize(Movie movie, int& width, int& height)
{
    width = 0;
    height = 0;
    Rect box;
    GetMovieBox(movie, &box);
    MatrixRecord m, inverse;
    GetMovieMatrix(movie, &m);
    // A box of 1280 by 720 under a doubling matrix comes back as 640 by 360. A matrix that cannot
    // be inverted leaves the box as it was.
    if (InverseMatrix(&m, &inverse))
        TransformRect(&inverse, &box, nullptr);
    width = box.right - box.left;
    height = box.bottom - box.top;
}

int GetMovieDataRate(Movie movie)
{
    const int64_t duration = GetMovieDuration(movie);
    if (duration == 0)
        return 0;
    SInt64 size = 0;
    // The 32-bit call stands in when the 64-bit one fails.
    if (GetMovieDataSize64(movie, 0, TimeValue(duration), &size) != noErr)
        size = GetMovieDataSize(movie, 0, TimeValue(duration));
    // Bytes times 8 over seconds, with the multiplication first to keep precision: 1000000 bytes
    // over 4800 units at scale 600, which is 8 seconds, give 1000000 bits per second.
    return int(uint32_t(size * (int64_t(GetMovieTimeScale(movie)) * 8) / duration));
}

namespace {

void ReadVideoSummary(Movie movie, MovieStreamSummary& s, OSStatus& status)
{
    Track track = GetMovieIndTrackType(movie, 1, FourCC("vfrr"), kByEnabledCharacteristic);
    ThrowMoviesError();
    if (!track)
        return;
    Media media = GetTrackMedia(track);
    ThrowMoviesError();
    MediaHandler handler = GetMediaHandler(media);
    ThrowMoviesError();
    const bool mpeg = HandlerHas(handler, FourCC("mpeg"));
    Fixed rate = 0;
    Size size = sizeof rate;
    // A failure here does not throw: the rate is then averaged from the sample count, and the
    // status stays set for the caller unless the audio reader replaces it.
    status = OSStatus(MediaGetPublicInfo(handler, FourCC("orat"), &rate, &size));
    if (status == noErr) {
        s.videoFrameRate = double(rate) / 65536.0;
    } else if (GetMediaSampleCount(media) > 0 && GetMediaDuration(media) > 0) {
        s.videoFrameRate =
            double(GetMediaSampleCount(media)) * double(GetMediaTimeScale(media)) / double(GetMediaDuration(media));
    }
    SampleDescriptionHandle d = reinterpret_cast<SampleDescriptionHandle>(NewHandle(0));
    GetMediaSampleDescription(media, 1, d);
    // The handle has no owner object, so it is disposed of by hand before the throw.
    if (const OSErr err = GetMoviesError()) {
        DisposeHandle(reinterpret_cast<Handle>(d));
        throw LException(err, "sample description");
    }
    s.videoCodec = reinterpret_cast<ImageDescription*>(*d)->cType;
    if (mpeg) {
        MPEGDescriptionInfo info;
        if (GetMPEGDescriptionInfo(d, info) && info.hasVideo) {
            uint32_t bits;
            // Copied rather than read through a cast pointer, which avoids any alignment demand on
            // the byte offset. The product is unsigned, so a large value wraps without undefined
            // behaviour.
            memcpy(&bits, info.videoGeneral + 28, 4);
            s.videoBitRate = int32_t(bits * 8u);
        }
    } else {
        // The vendor field lies beyond the common head, so a description shorter than a full image
        // description passes 0 instead of reading past its end.
        s.videoCodecName =
            GetCodecName(FourCC("imdc"), reinterpret_cast<ImageDescription*>(*d)->cType,
                         GetHandleSize(Handle(d)) >= 86 ? reinterpret_cast<ImageDescription*>(*d)->vendor : 0);
    }
    DisposeHandle(reinterpret_cast<Handle>(d));
}

void ReadAudioSummary(Movie movie, MovieStreamSummary& s, OSStatus& status)
{
    Track track = GetMovieIndTrackType(movie, 1, FourCC("ears"), kByEnabledCharacteristic);
    ThrowMoviesError();
    if (!track)
        return;
    Media media = GetTrackMedia(track);
    ThrowMoviesError();
    MediaHandler handler = GetMediaHandler(media);
    ThrowMoviesError();
    Boolean mpeg = false;
    // Replaces the status left by the video reader. Without an enabled audible track the function
    // has returned by now and the video status stands.
    status = OSStatus(MediaHasCharacteristic(handler, FourCC("mpeg"), &mpeg));
    SampleDescriptionHandle d = reinterpret_cast<SampleDescriptionHandle>(NewHandle(0));
    GetMediaSampleDescription(media, 1, d);
    if (const OSErr err = GetMoviesError()) {
        DisposeHandle(reinterpret_cast<Handle>(d));
        throw LException(err, "sample description");
    }
    // The format code sits at the same offset in image and sound descriptions, so the image type
    // serves for reading it here.
    s.audioCodec = reinterpret_cast<ImageDescription*>(*d)->cType;
    if (status == noErr && mpeg) {
        MPEGDescriptionInfo info;
        if (GetMPEGDescriptionInfo(d, info) && info.hasAudio) {
            uint32_t bits, rate;
            memcpy(&bits, info.audioGeneral + 20, 4);
            memcpy(&rate, info.audioGeneral + 28, 4);
            s.audioBitRate = int32_t(bits * 8u);
            s.audioSampleRate = int32_t(rate);
        }
    } else if (GetHandleSize(Handle(d)) >= SInt32(sizeof(SoundDescription))) {
        const SoundDescription* sd = reinterpret_cast<SoundDescription*>(*d);
        // The rate is unsigned 16.16: 44100 Hz is stored as 0xAC440000, which would be negative as
        // a signed value, so the cast comes before the shift.
        s.audioSampleRate = int32_t(uint32_t(sd->sampleRate) >> 16);
        s.audioCodecName = GetCodecName(FourCC("sdec"), sd->dataFormat, sd->vendor);
    }
    DisposeHandle(reinterpret_cast<Handle>(d));
}

}   // namespace

OSStatus GetMovieStreamSummary(Movie movie, MovieStreamSummary& summary)
{
    try {
        if (!movie)
            throw LException(FourCC("nilP"), "no movie");
        // The movie gets its task time even when the request is 0 and nothing is read.
        for (int i = 0; i < 3; ++i)
            MoviesTask(movie, 0);
        OSStatus status = 0;
        if (summary.request == 0)
            return 0;
        // Fields filled before an exception keep their new values, so a failing status can come
        // with a partly filled summary.
        ReadVideoSummary(movie, summary, status);
        ReadAudioSummary(movie, summary, status);
        return status;
    } catch (const LException& e) {
        return OSStatus(e.GetCode());
    } catch (...) {
        return -1;
    }
}

}   // namespace UQTUtils
