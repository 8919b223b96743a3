// GetMoviePict: the frame at a time of the movie's enabled visual tracks, drawn into a world of the movie
// box and kept in a picture as one lossless compressed image.

#include "GripInternal.h"

#include "platform/quicktime/icm/SequenceTimes.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace grip {
namespace {

struct SampleInfo {
    TimeValue64 decode, display, duration;
    bool sync;
};

// Every sample of the media in decode order (sizes only: nothing is read).
bool IndexSamples(Media media, std::vector<SampleInfo>& out)
{
    const SInt32 count = GetMediaSampleCount(media);
    TimeValue64 t = 0;
    for (SInt32 i = 0; i < count; ++i) {
        ByteCount size = 0;
        TimeValue64 at = 0, duration = 0, offset = 0;
        ItemCount n = 0;
        MediaSampleFlags flags = 0;
        if (GetMediaSample2(media, nullptr, 0, &size, t, &at, &duration, &offset, nullptr, nullptr, 1, &n, &flags) !=
                noErr ||
            n == 0 || duration <= 0)
            return !out.empty();
        out.push_back({at, at + offset, duration, !(flags & mediaSampleNotSync)});
        t = at + duration;
    }
    return !out.empty();
}

// The bytes and description of the sample decoded at time t.
OSErr ReadSample(Media media, TimeValue64 t, std::vector<UInt8>& bytes, Handle desc)
{
    ByteCount size = 0;
    OSErr err = GetMediaSample2(media, nullptr, 0, &size, t, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                                nullptr);
    if (err != noErr)
        return err;
    if (size > (ByteCount(256) << 20))
        return memFullErr;
    bytes.resize(size_t(size));
    return GetMediaSample2(media, bytes.data(), size, &size, t, nullptr, nullptr, nullptr, desc, nullptr, 1, nullptr,
                           nullptr);
}

bool IsStill(OSType cType) { return cType == kPictureCodec || FormatOfCodec(cType) != imaging::ImageFormat::kUnknown; }

// Decodes from the sync sample before the target until the frame of the target's display time comes out,
// through an ICM sequence drawing into the world, taking what the decoder still holds at the end one frame
// at a time; the world keeps the target frame. A decoder that carries no times is matched by its frames'
// rank in display order instead.
OSErr DrawThroughSequence(Media media, const std::vector<SampleInfo>& samples, size_t target, Handle desc,
                          GWorldPtr world)
{
    size_t first = target;
    while (first > 0 && !samples[first].sync)
        --first;
    const TimeValue64 wanted = samples[target].display;
    size_t rank = 0;
    for (size_t i = first; i < samples.size(); ++i)
        if (samples[i].display < wanted)
            ++rank;
    PixMapHandle pm = GetGWorldPixMap(world);
    Rect bounds;
    GetPixBounds(pm, &bounds);
    const ImageDescription& id = **reinterpret_cast<ImageDescriptionHandle>(desc);
    const Rect image{0, 0, id.height, id.width};
    MatrixRecord m;
    RectMatrix(&m, &image, &bounds);
    ImageSequence seq = nullptr;
    OSErr err = DecompressSequenceBeginS(&seq, reinterpret_cast<ImageDescriptionHandle>(desc), nullptr, 0, world,
                                         nullptr, nullptr, &m, 0, nullptr, 0, 0, nullptr);
    if (err != noErr)
        return err;
    const size_t total = size_t(GetPixRowBytes(pm)) * size_t(bounds.bottom - bounds.top);
    const UInt8* pixels = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
    std::vector<UInt8> byTime, byRank;
    bool timesMissing = false;
    size_t shown = 0;
    auto take = [&](CodecFlags out) {
        if (!(out & codecFlagUsedNewImageBuffer))
            return;
        const TimeValue64 drawn = ICMSequenceDrawnTime(seq);
        if (drawn == kICMNoFrameTime)
            timesMissing = true;
        else if (drawn == wanted)
            byTime.assign(pixels, pixels + total);
        if (shown++ == rank)
            byRank.assign(pixels, pixels + total);
    };
    auto found = [&] { return !byTime.empty() || (timesMissing && !byRank.empty()); };
    std::vector<UInt8> bytes;
    Handle sampleDesc = NewHandle(0);
    for (size_t i = first; i < samples.size() && !found() && err == noErr; ++i) {
        err = ReadSample(media, samples[i].decode, bytes, sampleDesc);
        CodecFlags out = 0;
        if (err == noErr)
            err = ICMSequenceFrameAt(seq, reinterpret_cast<Ptr>(bytes.data()), long(bytes.size()), samples[i].display,
                                     &out);
        if (err == noErr)
            take(out);
    }
    DisposeHandle(sampleDesc);
    // Frames a reordering decoder gives out only when drained, one per call without data.
    while (!found() && err == noErr) {
        CodecFlags out = 0;
        err = DecompressSequenceFrameS(seq, nullptr, 0, 0, &out, nullptr);
        if (err != noErr || !(out & codecFlagUsedNewImageBuffer))
            break;
        take(out);
    }
    const OSErr endErr = CDSequenceEnd(seq);
    const std::vector<UInt8>& kept = !byTime.empty() ? byTime : byRank;
    if (!kept.empty())
        std::memcpy(GetPixBaseAddr(pm), kept.data(), total);
    return err != noErr ? err : endErr;
}

// Draws the track's frame at the media time into the world; false when there is none.
bool DrawTrackFrame(Track track, TimeValue mediaTime, GWorldPtr world)
{
    Media media = GetTrackMedia(track);
    if (!media)
        return false;
    PixMapHandle pm = GetGWorldPixMap(world);
    if (ComponentInstance mh = GetMediaHandler(media); mh && CallComponentCanDo(mh, kMediaDrawFrameAtTimeSelect) > 0)
        return MediaDrawFrameAtTime(mh, mediaTime, pm) == noErr;
    std::vector<SampleInfo> samples;
    if (!IndexSamples(media, samples))
        return false;
    size_t target = samples.size();
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].display <= mediaTime && mediaTime < samples[i].display + samples[i].duration) {
            target = i;
            break;
        }
    if (target == samples.size())
        return false;
    std::vector<UInt8> bytes;
    Handle desc = NewHandle(0);
    bool drew = false;
    if (desc && ReadSample(media, samples[target].decode, bytes, desc) == noErr &&
        GetHandleSize(desc) >= Size(sizeof(ImageDescription))) {
        auto idh = reinterpret_cast<ImageDescriptionHandle>(desc);
        if (IsStill((**idh).cType)) {
            // A still sample needs nothing before it; its size is the sample's (picture descriptions say 0).
            (**idh).dataSize = SInt32(bytes.size());
            drew = DecompressImage(reinterpret_cast<Ptr>(bytes.data()), idh, pm, nullptr, nullptr, 0, nullptr) == noErr;
        } else {
            drew = DrawThroughSequence(media, samples, target, desc, world) == noErr;
        }
    }
    DisposeHandle(desc);
    return drew;
}

// Video media, and media whose handler says it is visual.
bool IsVisual(Track track)
{
    Media media = GetTrackMedia(track);
    if (!media)
        return false;
    OSType type = 0;
    GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    if (type == FourCC("vide"))
        return true;
    ComponentInstance mh = GetMediaHandler(media);
    Boolean visual = false;
    return mh && CallComponentCanDo(mh, kMediaHasCharacteristicSelect) > 0 &&
           MediaHasCharacteristic(mh, VisualMediaCharacteristic, &visual) == noErr && visual;
}

}   // namespace
}   // namespace grip

using namespace grip;

PicHandle GetMoviePict(Movie theMovie, TimeValue time)
{
    const SInt32 tracks = GetMovieTrackCount(theMovie);
    if (GetMoviesError() != noErr)
        return nullptr;
    // The end of the movie shows its last frame, as a player stopped there does.
    if (const TimeValue duration = GetMovieDuration(theMovie); duration > 0 && time == duration)
        time = duration - 1;
    Rect box;
    GetMovieBox(theMovie, &box);
    if (box.right <= box.left || box.bottom <= box.top)
        GetMovieNaturalBoundsRect(theMovie, &box);
    const int w = box.right - box.left, h = box.bottom - box.top;
    if (w <= 0 || h <= 0 || !imaging::DimensionsAllowed(uint64_t(w), uint64_t(h)))
        return NewEmptyPicture(Rect{});
    const Rect bounds{0, 0, SInt16(h), SInt16(w)};
    const RecordingPause pause;   // a picture the client has open gets nothing of this
    GWorldPtr world = nullptr;
    if (QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0) != noErr)
        return nullptr;
    bool drew = false;
    for (SInt32 i = 1; i <= tracks; ++i) {
        Track track = GetMovieIndTrack(theMovie, i);
        if (!track || !GetTrackEnabled(track) || !IsVisual(track))
            continue;
        const TimeValue mediaTime = TrackTimeToMediaTime(time, track);
        if (mediaTime < 0)
            continue;
        drew = DrawTrackFrame(track, mediaTime, world) || drew;
    }
    PicHandle picture = nullptr;
    if (!drew) {
        picture = NewEmptyPicture(Rect{});
    } else {
        PixMapHandle pm = GetGWorldPixMap(world);
        // Frames are opaque: the picture keeps colour only.
        for (int y = 0; y < h; ++y) {
            UInt8* row = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm)) + ptrdiff_t(y) * GetPixRowBytes(pm);
            for (int x = 0; x < w; ++x)
                row[x * 4] = 255;
        }
        long bound = 0;
        ImageDescriptionHandle desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
        if (desc && GetMaxCompressionSize(pm, &bounds, 32, codecNormalQuality, FourCC("png "), nullptr, &bound) == noErr) {
            std::vector<UInt8> data(static_cast<size_t>(bound));
            if (CompressImage(pm, &bounds, codecNormalQuality, FourCC("png "), desc, reinterpret_cast<Ptr>(data.data())) ==
                noErr)
                picture = NewPictureOfImage(box, desc, data.data(), size_t((**desc).dataSize));
        }
        if (desc)
            DisposeHandle(Handle(desc));
    }
    DisposeGWorld(world);
    return picture;
}
