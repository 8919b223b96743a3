/*
 * Decodes a track's media on demand into uncompressed pictures or PCM for an exporter.
 * QTDecodedSpans first maps the movie range through the edit list to stretches of media, and each
 * source lays its output timeline over them when it is constructed. After that Get does the work:
 * video feeds samples to a decompression sequence until the wanted picture is drawn, and sound
 * fills a PCM buffer from an audio codec and hands out up to half a second of it. Both run cheaply
 * forward and restart for a jump back. The data pointer Get returns belongs to the source and
 * holds until its next Get, and a decoding error is kept and returned by every later call.
 */
#include "DecodingCursor.h"

#include "platform/quicktime/icm/FramePlanes.h"
#include "platform/quicktime/icm/SequenceTimes.h"
#include "platform/quicktime/private/DataHandlers.h"

#include <AudioUnit/AudioCodec.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickDraw.h>

#include <algorithm>
#include <optional>
#include <cmath>
#include <cstring>
#include <set>

// Gives the sample layout of a PCM format: size in bits, then little-endian, float and unsigned.
// sampleSize counts just for 'twos' and 'sowt'; the other formats fix their own, so 'in24' is 24
// whatever is passed.
bool QTPCMLayoutOf(OSType format, int sampleSize, QTPCMLayout* out)
{
    switch (format) {
    case FourCC("twos"): *out = {format, sampleSize, false, false, false}; break;
    case FourCC("sowt"): *out = {format, sampleSize, true, false, false}; break;
    case FourCC("raw "):
    case FourCC("NONE"): *out = {format, 8, false, false, true}; break;
    case FourCC("in24"): *out = {format, 24, false, false, false}; break;
    case FourCC("in32"): *out = {format, 32, false, false, false}; break;
    case FourCC("fl32"): *out = {format, 32, false, true, false}; break;
    case FourCC("fl64"): *out = {format, 64, false, true, false}; break;
    default: return false;
    }
    // *out has already been written when a size is refused: 'twos' with 12 bits fills it in and
    // returns false, so callers have to go by the result.
    return out->bits == 8 || out->bits == 16 || out->bits == 24 || out->bits == 32 || out->bits == 64;
}

namespace {

// Converts a time between scales, rounding to nearest with halves away from zero: 1 from scale 2
// to scale 1 gives (1 + 1) / 2 = 1, and -1 gives -1. The 128-bit product keeps long times from
// overflowing. A source scale of zero or less returns the value unchanged instead of dividing by
// it.
TimeValue64 Rescale(TimeValue64 v, SInt64 to, SInt64 from)
{
    if (from <= 0)
        return v;
    const __int128 p = __int128(v) * to;
    return TimeValue64((p >= 0 ? p + from / 2 : p - from / 2) / from);
}

TimeValue64 DisplayTime(const MediaRecord& md, size_t s)
{
    return md.samples.DisplayTime(SInt64(s));
}

// Returns the 1-based description index of a sample, or 0 if the sample is in no chunk or its
// chunk names a description the media lacks. Callers subtract 1 to index md.descriptions, so they
// have to test for 0 first.
SInt32 DescriptionOf(const MediaRecord& md, SInt64 sample, SInt64* offset)
{
    const std::optional<ChunkRecord> c = md.ChunkOfSample(sample, offset);
    if (!c || c->descriptionIndex < 1 || size_t(c->descriptionIndex) > md.descriptions.size())
        return 0;
    return c->descriptionIndex;
}

OSErr ReadSample(MediaRecord& md, SInt64 sample, std::vector<UInt8>* into, SInt32* descIndex)
{
    SInt64 offset = 0;
    const SInt32 d = DescriptionOf(md, sample, &offset);
    if (!d)
        return invalidSampleDescIndex;
    if (descIndex)
        *descIndex = d;
    const UInt32 size = md.samples.Size(size_t(sample));
    // A sample of size 0 leaves the buffer empty, which Ensure takes as a picture that will not
    // come.
    into->resize(size);
    return QTReadMediaData(md, QTDataRefIndexOfDescription(md, d), offset, into->data(), size);
}

// ---- Video: decompression sequences drawing into a world over our own buffer.

struct Slot {
    TimeValue64 display;   // media display time
    TimeValue64 out;       // output time
    // All three times are in the media's time scale. The duration is at least 1.
    TimeValue64 duration;
    SInt64 sample;
};

// Delivers one picture per slot. Ensure brings the slot's picture into the buffer, Restart begins
// a decoding run at a given sample, and Picture works out which display time a new picture belongs
// to. The run state from mRunStart to mPictureTime is meaningful for the current sequence alone
// and is reset by Restart.
class CDecodedVideo final : public CDecodedSource {
public:
    CDecodedVideo(const TrackRecord& t, TimeValue64 start, TimeValue64 duration, OSType cType, SInt16 depth);
    ~CDecodedVideo() override { EndSequence(); }

    const std::vector<UInt8>& Description() const override { return mDescription; }
    TimeScale Scale() const override { return mScale; }
    OSErr Get(MediaRecord& md, TimeValue64 requested, MovieExportGetDataParams* params) override;

private:
    OSErr Ensure(MediaRecord& md, const Slot& slot);
    OSErr Restart(MediaRecord& md, SInt64 sample);
    OSErr Picture(TimeValue64* time);   // the display time a newly drawn picture stands for
    void EndSequence();
    SInt64 SyncAtOrBefore(SInt64 sample) const;

    TimeScale mScale = 600;
    std::vector<UInt8> mDescription;
    std::vector<Slot> mSlots;
    std::vector<SInt64> mSyncs;   // sync samples, ascending
    size_t mNext = 0;
    // The output time right after the last delivered frame. A request for exactly this time takes
    // mNext without a search; -1 makes the first ordinary request search.
    TimeValue64 mExpected = -1;
    int mWidth = 0, mHeight = 0, mBytesPerPixel = 2;
    OSType mPixelFormat = k2vuyPixelFormat;
    bool mPlanar = false;    // 'y420' from the decoder's planes; '2vuy' once a sequence cannot give them
    OSErr mFailed = noErr;   // a codec that could not be opened stays failed
    std::vector<UInt8> mPlanes;   // the last picture as packed 'y420'

    // mWorld draws straight into this memory, so it must not be resized while the world exists.
    std::vector<UInt8> mPixels;   // the world's rows, packed
    GWorldPtr mWorld = nullptr;
    ImageSequence mSequence = nullptr;
    SInt32 mSequenceDesc = 0;
    SInt64 mRunStart = -1;   // the sample the running sequence started at
    SInt64 mFed = 0;         // the next sample to give it
    // A multiset, since two samples may share a display time and each is then owed a picture.
    std::multiset<TimeValue64> mPending;   // display times fed and not yet drawn
    std::set<TimeValue64> mMissing;        // display times the decoder did not give
    // A picture drawn earlier in the run has been overwritten, so asking for its time again needs
    // a new run.
    std::set<TimeValue64> mDrawnInRun;
    bool mHavePicture = false;
    TimeValue64 mPictureTime = 0;
    std::vector<UInt8> mSample;
};

CDecodedVideo::CDecodedVideo(const TrackRecord& t, TimeValue64 start, TimeValue64 duration, OSType cType,
                             SInt16 depth)
{
    const MediaRecord& md = *t.media;
    mScale = md.timeScale;
    // 4:2:0 planes are taken from the decoder; the world they would be drawn into is '2vuy'.
    mPlanar = cType == FourCC("y420");
    if (mPlanar)
        cType = FourCC("2vuy"), depth = 24;
    // 'raw ' at depth 24 gives 3-byte RGB, and other depths give 4-byte ARGB. mBytesPerPixel below
    // has to follow the same choice, because the row length is computed from it.
    mPixelFormat = cType == FourCC("2vuy") ? OSType(k2vuyPixelFormat)
                   : depth == 24          ? OSType(k24RGBPixelFormat)
                                          : OSType(k32ARGBPixelFormat);
    mBytesPerPixel = cType == FourCC("2vuy") ? 2 : depth == 24 ? 3 : 4;
    const size_t count = md.samples.Count();
    for (size_t s = 0; s < count; ++s)
        if (md.samples.IsSync(s))
            mSyncs.push_back(SInt64(s));

    // Every display time in order, so a frame lasts until the next one.
    std::vector<std::pair<TimeValue64, SInt64>> byDisplay(count);
    // Samples are numbered in decode order, which differs from display order when frames are
    // reordered. The pairs sort by display time, then by sample number.
    for (size_t s = 0; s < count; ++s)
        byDisplay[s] = {DisplayTime(md, s), SInt64(s)};
    std::sort(byDisplay.begin(), byDisplay.end());
    for (const QTDecodedSpan& span : QTDecodedSpans(t, start, duration)) {
        // Sample -1 sorts ahead of every real sample with the same time, so a frame displayed
        // exactly at span.from is included.
        auto it = std::lower_bound(byDisplay.begin(), byDisplay.end(), std::make_pair(span.from, SInt64(-1)));
        for (; it != byDisplay.end() && it->first < span.to; ++it) {
            const auto following = it + 1;
            // A frame shows until the next one or the end of the span, whichever is first. With a
            // span from 100 placed at 40, a frame at 130 followed by one at 160 comes out at 40 +
            // 30 = 70 and lasts 30.
            TimeValue64 end = following != byDisplay.end() ? std::min(following->first, span.to) : span.to;
            // Two samples with the same display time would give the first a length of zero; its
            // own sample duration, or at least 1, is used instead.
            if (end <= it->first)
                end = it->first + std::max<TimeValue64>(md.samples.Duration(size_t(it->second)), 1);
            mSlots.push_back({it->first, span.at + (it->first - span.from), end - it->first, it->second});
        }
    }

    // The output description: the source's, retyped to the decoded form at the track's size.
    const std::vector<UInt8>* source = nullptr;
    if (!mSlots.empty()) {
        if (const SInt32 d = DescriptionOf(md, mSlots.front().sample, nullptr))
            source = &md.descriptions[size_t(d) - 1];
    } else if (!md.descriptions.empty()) {
        source = &md.descriptions.front();
    }
    // The record starts as zeros and takes just the fixed part of the source's. Its extensions
    // describe the compressed form, and idSize below is set to match their absence.
    mDescription.assign(sizeof(ImageDescription), 0);
    auto* o = reinterpret_cast<ImageDescription*>(mDescription.data());
    if (source && source->size() >= sizeof(ImageDescription))
        std::memcpy(o, source->data(), sizeof(ImageDescription));
    // The track size is 16.16 fixed point rounded to whole pixels: 640.5 becomes 641. A track
    // without a size uses the source description's.
    mWidth = t.width > 0 ? int((t.width + 0x8000) >> 16) : o->width;
    mHeight = t.height > 0 ? int((t.height + 0x8000) >> 16) : o->height;
    if (mPixelFormat == k2vuyPixelFormat && (mWidth & 1))
        ++mWidth;   // 4:2:2 pixels come in pairs
    o->idSize = sizeof(ImageDescription);
    o->cType = mPlanar ? FourCC("y420") : cType;
    o->resvd1 = 0;
    o->resvd2 = 0;
    o->dataRefIndex = 1;
    o->width = SInt16(std::clamp(mWidth, 0, 32767));
    o->height = SInt16(std::clamp(mHeight, 0, 32767));
    // Resolution falls back to 72 dpi in 16.16 when the source gives none.
    if (!o->hRes)
        o->hRes = o->vRes = 72 << 16;
    o->dataSize = 0;
    o->frameCount = 1;
    std::memset(o->name, 0, sizeof(o->name));
    o->depth = cType == FourCC("2vuy") ? 24 : depth;
    o->clutID = -1;
}

// With sync samples 0, 12 and 24, sample 12 gives 12 and sample 11 gives 0. With no sync sample at
// or before it, decoding starts from sample 0.
SInt64 CDecodedVideo::SyncAtOrBefore(SInt64 sample) const
{
    auto it = std::upper_bound(mSyncs.begin(), mSyncs.end(), sample);
    return it == mSyncs.begin() ? 0 : *(it - 1);
}

// The sequence draws into the world, so it ends first. Both pointers are nulled, which lets Get
// call this after an error and the destructor call it again.
void CDecodedVideo::EndSequence()
{
    if (mSequence)
        (void)CDSequenceEnd(mSequence);   // whatever it still draws is not wanted
    mSequence = nullptr;
    if (mWorld)
        DisposeGWorld(mWorld);
    mWorld = nullptr;
}

// Begins a new decoding run at `sample`, which should be decodable by itself: Ensure passes a sync
// sample, or the first sample that uses another description. The world and its pixels are kept
// between runs.
OSErr CDecodedVideo::Restart(MediaRecord& md, SInt64 sample)
{
    if (mSequence)
        (void)CDSequenceEnd(mSequence);
    mSequence = nullptr;
    mPending.clear();
    mMissing.clear();
    mDrawnInRun.clear();
    mHavePicture = false;
    mRunStart = sample;
    mFed = sample;
    const SInt32 d = DescriptionOf(md, sample, nullptr);
    if (!d)
        return invalidSampleDescIndex;
    const std::vector<UInt8>& source = md.descriptions[size_t(d) - 1];
    // The size is checked before the bytes are read as an ImageDescription below.
    if (source.size() < sizeof(ImageDescription))
        return invalidSampleDescIndex;
    if (!mWorld) {
        // The size is limited before the pixel buffer is allocated and before the values are
        // narrowed to the 16-bit Rect fields.
        if (mWidth <= 0 || mHeight <= 0 || mWidth > 8192 || mHeight > 8192)
            return paramErr;
        mPixels.assign(size_t(mWidth) * size_t(mHeight) * size_t(mBytesPerPixel), 0);
        const Rect bounds{0, 0, SInt16(mHeight), SInt16(mWidth)};
        // Rows are packed with no padding, so 640 pixels of '2vuy' have a row length of 1280, and
        // Get can deliver mPixels as one block.
        if (const OSErr err = QTNewGWorldFromPtr(&mWorld, mPixelFormat, &bounds, nullptr, nullptr, 0, mPixels.data(),
                                                 SInt32(mWidth * mBytesPerPixel)))
            return err;
    }
    Handle desc = nullptr;
    if (PtrToHand(source.data(), &desc, Size(source.size())) != noErr)
        return memFullErr;
    const auto* id = reinterpret_cast<const ImageDescription*>(source.data());
    MatrixRecord matrix;
    SetIdentityMatrix(&matrix);
    // The matrix scales the picture when the track's size differs from the coded one, for example
    // 720 by 480 shown at 640 by 480.
    if (id->width > 0 && id->height > 0 && (id->width != mWidth || id->height != mHeight)) {
        const Rect from{0, 0, id->height, id->width};
        const Rect to{0, 0, SInt16(mHeight), SInt16(mWidth)};
        RectMatrix(&matrix, &from, &to);
    }
    const OSErr err = DecompressSequenceBeginS(&mSequence, reinterpret_cast<ImageDescriptionHandle>(desc), nullptr, 0,
                                               mWorld, nullptr, nullptr, &matrix, 0, nullptr, 0, codecNormalQuality,
                                               nullptr);
    DisposeHandle(desc);
    if (err) {
        mSequence = nullptr;
        return err;
    }
    // Falling back needs no new world, as the constructor already chose '2vuy' for the planar
    // case. The description changes with it, so Description() can differ from what it returned
    // before the first Get.
    if (mPlanar && ICMSequenceSetPlanarOutput(mSequence, &mPlanes, mWidth, mHeight) != noErr) {
        // A decompressor that draws for itself: its pictures come as '2vuy' from here on.
        mPlanar = false;
        reinterpret_cast<ImageDescription*>(mDescription.data())->cType = FourCC("2vuy");
    }
    // Ensure stops feeding this sequence at the first sample whose description is not this one.
    mSequenceDesc = d;
    return noErr;
}

OSErr CDecodedVideo::Picture(TimeValue64* time)
{
    // The time the sequence reports is trusted if it belongs to a sample that was fed. With 0, 100
    // and 200 pending and 100 drawn, 0 moves to mMissing, 100 is taken out and 200 stays pending.
    const TimeValue64 drawn = ICMSequenceDrawnTime(mSequence);
    if (drawn != kICMNoFrameTime && mPending.count(drawn)) {
        // Pictures come in display order: what is still pending before this one never comes out.
        *time = drawn;
        const auto before = mPending.lower_bound(drawn);
        mMissing.insert(mPending.begin(), before);
        mPending.erase(mPending.begin(), before);
        // Erasing by iterator removes one entry, so a second sample with the same time stays
        // pending.
        if (const auto self = mPending.find(drawn); self != mPending.end())
            mPending.erase(self);
    } else {
        // A decoder that does not carry the times through: its pictures are the earliest still pending.
        if (mPending.empty())
            return codecErr;
        *time = *mPending.begin();
        mPending.erase(mPending.begin());
    }
    mHavePicture = true;
    mPictureTime = *time;
    mDrawnInRun.insert(*time);
    return noErr;
}

// On success the buffer holds the slot's picture, or the nearest one the decoder gave if that
// picture never comes out. Damaged or empty samples do not make it fail; errors from starting or
// draining the sequence do.
OSErr CDecodedVideo::Ensure(MediaRecord& md, const Slot& slot)
{
    const TimeValue64 t = slot.display;
    if (mHavePicture && mPictureTime == t)
        return noErr;
    if (mSequence && mMissing.count(t) && mHavePicture)
        return noErr;   // the picture before (or after) it stands in
    // The buffer holds one picture, so a time before it, or one this run has already drawn and
    // replaced, can be had just by decoding again.
    const bool backward = mHavePicture && (t < mPictureTime || mDrawnInRun.count(t));
    // With sync samples 0, 30 and 60 and mFed at 10, sample 25 goes on from 10, since its sync
    // sample 0 has been passed. Sample 45 restarts at 30, which skips 20 samples of decoding.
    const SInt64 sync = SyncAtOrBefore(slot.sample);
    // Forward through the running sequence; a new one only for a jump back, or ahead past a sync sample.
    if (!mSequence || slot.sample < mRunStart || backward || sync > mFed)
        if (const OSErr err = Restart(md, sync))
            return err;
    const SInt64 count = SInt64(md.samples.Count());
    // Each round feeds one sample or, when none is left for this sequence, asks it for a picture
    // it still holds. The loop ends when the wanted picture or a later one is drawn, or when the
    // media is used up.
    while (true) {
        CodecFlags out = 0;
        bool fed = false;
        // A sequence is built for one description, so feeding stops where the description changes
        // even if samples remain.
        if (mFed < count && DescriptionOf(md, mFed, nullptr) == mSequenceDesc) {
            const SInt64 s = mFed++;
            fed = true;
            OSErr err = ReadSample(md, s, &mSample, nullptr);
            if (!err && !mSample.empty())
                err = ICMSequenceFrameAt(mSequence, reinterpret_cast<Ptr>(mSample.data()), long(mSample.size()),
                                         DisplayTime(md, size_t(s)), &out);
            if (err || mSample.empty()) {
                // The time is marked as missing so that a request for it is met by another picture
                // and not by decoding the same sample again.
                mMissing.insert(DisplayTime(md, size_t(s)));   // time goes on without it
                continue;
            }
            // This has to come before Picture is called below, which looks for the drawn time
            // among the pending ones.
            mPending.insert(DisplayTime(md, size_t(s)));
        } else if (const OSErr err = DecompressSequenceFrameS(mSequence, nullptr, 0, 0, &out, nullptr)) {
            return err;
        }
        if (out & codecFlagUsedNewImageBuffer) {
            TimeValue64 got = 0;
            if (Picture(&got))
                continue;   // a picture for no sample: not one of ours to deliver
            if (got == t)
                return noErr;
            // Pictures come in display order, so once a later one is out the wanted one will not
            // follow. The later picture stands in for it.
            if (got > t) {
                mMissing.insert(t);
                return noErr;
            }
            continue;
        }
        // The decoder took the sample without drawing, as it does while it holds frames back for
        // reordering; the next sample may bring the picture out.
        if (fed)
            continue;
        // Drained: what is still pending never came out.
        mMissing.insert(mPending.begin(), mPending.end());
        mPending.clear();
        // The old sequence has been drained by now, so its last pictures were not lost by starting
        // the new one.
        if (mFed < count) {
            // The next samples use another description: a new sequence from there.
            if (const OSErr err = Restart(md, mFed))
                return err;
            continue;
        }
        mMissing.insert(t);
        // At the end of the media the last picture drawn stands in. Without one in this run there
        // is nothing to show, and the source fails.
        return mHavePicture ? OSErr(noErr) : OSErr(codecErr);
    }
}

OSErr CDecodedVideo::Get(MediaRecord& md, TimeValue64 requested, MovieExportGetDataParams* params)
{
    if (mFailed)
        return mFailed;
    // With slots at 0, 100 and 200 lasting 100 each, a request for 150 finds 200 as the first
    // later slot and steps back to 100.
    if (requested != mExpected) {
        // The frame showing at the requested time.
        auto it = std::upper_bound(mSlots.begin(), mSlots.end(), requested,
                                   [](TimeValue64 v, const Slot& s) { return v < s.out; });
        mNext = it == mSlots.begin() ? 0 : size_t(it - mSlots.begin()) - 1;
        // The request falls in a gap after the slot, as an empty edit leaves, so the next slot is
        // given. actualTime then tells the caller that it starts later than was asked.
        if (mNext < mSlots.size() && requested >= mSlots[mNext].out + mSlots[mNext].duration)
            ++mNext;
    }
    if (mNext >= mSlots.size())
        return eofErr;
    const Slot& slot = mSlots[mNext];
    if (const OSErr err = Ensure(md, slot)) {
        // The error is kept, so no later call would use the sequence and the world; they are
        // released now.
        EndSequence();
        mFailed = err;
        return err;
    }
    if (mPlanar) {
        params->dataPtr = reinterpret_cast<Ptr>(mPlanes.data());
        params->dataSize = SInt32(icm::PlanarBytes(mWidth, mHeight));
    } else {
        params->dataPtr = reinterpret_cast<Ptr>(mPixels.data());
        params->dataSize = SInt32(mPixels.size());
    }
    params->actualTime = TimeValue(slot.out);
    params->actualSampleCount = 1;
    params->durationPerSample = TimeValue(slot.duration);
    params->sampleFlags = 0;
    ++mNext;
    // Set to the end of this frame, so a caller that asks for the next time in turn skips the
    // search.
    mExpected = slot.out + slot.duration;
    return noErr;
}

// ---- Sound: the audio decoders into PCM, one packet of pre-roll before every start.

// The first atom of `type` in a run of atoms, looking into 'wave'; its whole bytes.
bool FindAtom(const UInt8* p, size_t size, OSType type, const UInt8** at, size_t* atSize)
{
    size_t pos = 0;
    // pos stays at or below size because n is checked against what is left, so the unsigned
    // subtraction cannot wrap.
    while (size - pos >= 8) {
        const UInt32 n = UInt32(p[pos]) << 24 | UInt32(p[pos + 1]) << 16 | UInt32(p[pos + 2]) << 8 | p[pos + 3];
        const OSType t = OSType(p[pos + 4]) << 24 | OSType(p[pos + 5]) << 16 | OSType(p[pos + 6]) << 8 | p[pos + 7];
        // Less than 8 bytes cannot hold the header, and a size of 0 would keep the loop in place
        // for ever. Either that or a size past the end stops the search.
        if (n < 8 || n > size - pos)
            return false;
        if (t == type) {
            *at = p + pos;
            *atSize = n;
            return true;
        }
        // The children of 'wave' begin after its 8-byte header. If the type is not in there, the
        // search goes on with the atoms that follow.
        if (t == FourCC("wave") && FindAtom(p + pos + 8, n - 8, type, at, atSize))
            return true;
        pos += n;
    }
    return false;
}

// Keeps a window of decoded PCM that moves forward through the media. mAt is the frame number of
// the bytes at mPCM[mRead]; DecodeNext appends at the end and Drop advances the front, and the two
// have to keep that pairing. Seek starts the window elsewhere, and Get cuts its answers from it.
class CDecodedSound final : public CDecodedSource {
public:
    CDecodedSound(const TrackRecord& t, TimeValue64 start, TimeValue64 duration, const QTPCMLayout& layout);
    ~CDecodedSound() override { Close(); }

    const std::vector<UInt8>& Description() const override { return mDescription; }
    TimeScale Scale() const override { return mScale; }
    OSErr Get(MediaRecord& md, TimeValue64 requested, MovieExportGetDataParams* params) override;

private:
    OSErr Open(MediaRecord& md, SInt32 descIndex);
    void Close();
    OSErr Seek(MediaRecord& md, TimeValue64 frame);
    OSErr DecodeNext(MediaRecord& md);
    void EndAt(TimeValue64 frame);
    void Append(const UInt8* frames, size_t count);
    TimeValue64 FrameOf(TimeValue64 mediaTime) const { return Rescale(mediaTime, mScale, mMediaScale); }
    size_t Buffered() const { return (mPCM.size() - mRead) / mFrameBytes; }
    // The caller must not drop more than Buffered() frames.
    void Drop(size_t frames)
    {
        mRead += frames * mFrameBytes;
        mAt += TimeValue64(frames);
        // The spent front is erased once it is over 1 MiB and more than half the buffer, so that a
        // small read does not move all the remaining bytes: with 1.5 MiB read of 2 MiB, just 0.5
        // MiB is moved.
        if (mRead > (size_t(1) << 20) && mRead > mPCM.size() / 2) {
            mPCM.erase(mPCM.begin(), mPCM.begin() + std::ptrdiff_t(mRead));
            mRead = 0;
        }
    }

    QTPCMLayout mLayout;
    TimeScale mScale = 0;        // frames per second: the unit of every time below
    TimeScale mMediaScale = 0;
    Float64 mRate = 0;
    UInt32 mChannels = 1;
    size_t mFrameBytes = 2;
    bool mCentreFirst = false;   // the output's channel order puts the centre ahead of the front pair
    std::vector<QTDecodedSpan> mSpans;   // in frames
    std::vector<UInt8> mDescription;
    OSErr mFailed = noErr;

    AudioCodec mCodec = nullptr;
    SInt32 mCodecDesc = 0;
    size_t mCodecFrameBytes = 2;   // of what the decoder gives
    std::vector<int> mSpread;      // the output channel of each it gives; empty: all, in order
    UInt32 mLeadingCut = 0;        // of the silence it puts ahead of its first output, what is taken out
    UInt32 mLeading = 0;           // that silence, once the decoder has given output and so knows it
    bool mLeadingKnown = false;
    bool mStarted = false;
    SInt64 mNextPacket = 0;
    TimeValue64 mAt = 0;          // the frame at mPCM[mRead]
    std::vector<UInt8> mPCM;
    size_t mRead = 0;
    TimeValue64 mExpected = -1;
    std::vector<UInt8> mOut, mSample, mProduced;
};

CDecodedSound::CDecodedSound(const TrackRecord& t, TimeValue64 start, TimeValue64 duration,
                             const QTPCMLayout& layout)
    : mLayout(layout)
{
    const MediaRecord& md = *t.media;
    mMediaScale = md.timeScale;
    const std::vector<UInt8>* source = md.descriptions.empty() ? nullptr : &md.descriptions.front();
    const std::vector<QTDecodedSpan> spans = QTDecodedSpans(t, start, duration);
    if (!spans.empty() && !md.samples.Empty()) {
        // The description is taken from the sample where the first span starts, as a media may
        // hold several and the first need not be the one heard.
        const SInt64 s = std::max<SInt64>(0, md.samples.LastStartingAtOrBefore(spans.front().from));
        if (const SInt32 d = DescriptionOf(md, s, nullptr))
            source = &md.descriptions[size_t(d) - 1];
    }
    if (source && source->size() >= sizeof(SoundDescription)) {
        const auto* sd = reinterpret_cast<const SoundDescription*>(source->data());
        mCentreFirst = sd->dataFormat == FourCC("mp4a") || sd->dataFormat == FourCC("dts ");
        if (sd->version == 2 && source->size() >= sizeof(SoundDescriptionV2)) {
            const auto* v2 = reinterpret_cast<const SoundDescriptionV2*>(source->data());
            mRate = v2->audioSampleRate;
            mChannels = v2->numAudioChannels;
        } else {
            // The rate is 16.16 fixed point: 0xAC440000 / 65536 = 44100.
            mRate = Float64(sd->sampleRate) / 65536.0;
            mChannels = UInt32(std::max<SInt16>(sd->numChannels, 1));
        }
    }
    // Written as a negated range so that a NaN from the description also fails it and falls back
    // to the media's time scale.
    if (!(mRate >= 1 && mRate < 1e6))
        mRate = mMediaScale;
    mChannels = std::clamp<UInt32>(mChannels, 1, 64);
    mScale = TimeScale(std::lround(mRate));
    if (std::abs(mRate - mMediaScale) < 0.5)
        mScale = mMediaScale;
    // Six channels of 24 bits make 6 × 3 = 18 bytes per frame. A size below 8 bits would give 0,
    // which Buffered divides by; QTNewDecodedSound refuses such layouts.
    mFrameBytes = size_t(mChannels) * size_t(mLayout.bits / 8);
    for (const QTDecodedSpan& s : spans) {
        const QTDecodedSpan f{FrameOf(s.from), FrameOf(s.to), FrameOf(s.at)};
        // A span shorter than half a frame can round to nothing and is left out.
        if (f.to > f.from)
            mSpans.push_back(f);
    }
    mDescription.assign(sizeof(SoundDescription), 0);
    auto* o = reinterpret_cast<SoundDescription*>(mDescription.data());
    o->descSize = sizeof(SoundDescription);
    o->dataFormat = mLayout.format;
    o->dataRefIndex = 1;
    o->numChannels = SInt16(mChannels);
    o->sampleSize = SInt16(mLayout.bits);
    // The 16.16 field cannot hold 65536 or more, so a rate such as 96000 is written as 0.
    o->sampleRate = mRate < 65536 ? UnsignedFixed(std::lround(mRate * 65536)) : 0;
}

void CDecodedSound::Close()
{
    if (mCodec)
        (void)CloseComponent(mCodec);
    mCodec = nullptr;
    // Clearing the index makes DecodeNext open a decoder for its next sample, without calling
    // EndAt for one that is gone.
    mCodecDesc = 0;
}

// Opens a decoder for one description: the input format comes from its fields, the codec's
// configuration from its extensions and the output format from mLayout. After a failure no codec
// is left open.
OSErr CDecodedSound::Open(MediaRecord& md, SInt32 descIndex)
{
    Close();
    const std::vector<UInt8>& d = md.descriptions[size_t(descIndex) - 1];
    if (d.size() < sizeof(SoundDescription))
        return invalidSampleDescIndex;
    const auto* sd = reinterpret_cast<const SoundDescription*>(d.data());
    AudioStreamBasicDescription in{};
    in.mFormatID = sd->dataFormat;
    if (in.mFormatID == FourCC("mp4a"))
        in.mFormatID = kAudioFormatMPEG4AAC;
    else if (in.mFormatID == 0x6D730055)   // MPEG layer 3 under its wave tag
        in.mFormatID = kAudioFormatMPEGLayer3;
    // base is where the extensions begin, which depends on the record's version. A record too
    // short for the version it claims is read as version 0.
    size_t base = kQTSoundDescriptionV0Size;
    if (sd->version == 2 && d.size() >= sizeof(SoundDescriptionV2)) {
        const auto* v2 = reinterpret_cast<const SoundDescriptionV2*>(d.data());
        in.mSampleRate = v2->audioSampleRate;
        in.mChannelsPerFrame = v2->numAudioChannels;
        in.mBitsPerChannel = v2->constBitsPerChannel;
        in.mFormatFlags = v2->formatSpecificFlags;
        in.mBytesPerPacket = v2->constBytesPerAudioPacket;
        in.mFramesPerPacket = v2->constLPCMFramesPerAudioPacket;
        base = kQTSoundDescriptionV2Size;
    } else {
        in.mSampleRate = Float64(sd->sampleRate) / 65536.0;
        in.mChannelsPerFrame = UInt32(std::max<SInt16>(sd->numChannels, 1));
        in.mBitsPerChannel = UInt32(std::max<SInt16>(sd->sampleSize, 0));
        if (sd->version == 1 && d.size() >= sizeof(SoundDescriptionV1)) {
            const auto* v1 = reinterpret_cast<const SoundDescriptionV1*>(d.data());
            in.mFramesPerPacket = v1->samplesPerPacket;
            // Version 1 counts bytes per packet for one channel, so 34 bytes in stereo make a
            // packet of 68.
            in.mBytesPerPacket = v1->bytesPerPacket * in.mChannelsPerFrame;
            in.mBytesPerFrame = v1->bytesPerFrame;
            base = kQTSoundDescriptionV1Size;
        }
    }
    // The extensions end at the description's own size.
    const size_t end = sd->descSize > 0 ? std::min(d.size(), size_t(sd->descSize)) : d.size();
    const UInt8* ext = d.data() + std::min(base, end);
    // Guarded because the unsigned difference would wrap if the description ends before its
    // extensions begin.
    const size_t extSize = end > base ? end - base : 0;
    // The whole extension is the configuration unless a better part is found. For AAC and Apple
    // Lossless that is the 'esds' or 'alac' atom with its header; otherwise, or if that atom is
    // absent, it is the contents of 'wave' without the 8-byte header.
    const UInt8* cookie = ext;
    size_t cookieSize = extSize;
    const UInt8* atom = nullptr;
    size_t atomSize = 0;
    if (in.mFormatID == kAudioFormatMPEG4AAC && FindAtom(ext, extSize, FourCC("esds"), &atom, &atomSize))
        cookie = atom, cookieSize = atomSize;
    else if (in.mFormatID == kAudioFormatAppleLossless && FindAtom(ext, extSize, FourCC("alac"), &atom, &atomSize))
        cookie = atom, cookieSize = atomSize;
    else if (FindAtom(ext, extSize, FourCC("wave"), &atom, &atomSize))
        cookie = atom + 8, cookieSize = atomSize - 8;

    // The decoders only mix down: a mono or stereo part of a wider output is decoded as it is and goes to
    // the output's centre or front pair here.
    UInt32 channels = mChannels;
    // Cleared at each open because descriptions of the same track can differ in channel count, and
    // a spread left from the last one would misplace the samples.
    mSpread.clear();
    if (mChannels > 2 && in.mChannelsPerFrame >= 1 && in.mChannelsPerFrame <= 2) {
        channels = in.mChannelsPerFrame;
        // In a centre-first output a mono part goes to channel 0 and a stereo part to 1 and 2;
        // otherwise mono goes to 2 and stereo to 0 and 1.
        const int left = mCentreFirst ? 1 : 0, centre = mCentreFirst ? 0 : 2;
        mSpread = channels == 1 ? std::vector<int>{centre} : std::vector<int>{left, left + 1};
    }
    mCodecFrameBytes = size_t(channels) * size_t(mLayout.bits / 8);

    AudioStreamBasicDescription out{};
    out.mSampleRate = mRate;
    out.mFormatID = kAudioFormatLinearPCM;
    const UInt32 kind = mLayout.isFloat ? UInt32(kAudioFormatFlagIsFloat)
                        : mLayout.isUnsigned ? 0u
                                             : UInt32(kAudioFormatFlagIsSignedInteger);
    out.mFormatFlags = kind | (mLayout.little ? 0u : UInt32(kAudioFormatFlagIsBigEndian)) | kAudioFormatFlagIsPacked;
    out.mBitsPerChannel = UInt32(mLayout.bits);
    out.mChannelsPerFrame = channels;
    out.mBytesPerFrame = UInt32(mCodecFrameBytes);
    out.mFramesPerPacket = 1;
    out.mBytesPerPacket = UInt32(mCodecFrameBytes);

    ComponentDescription looking{kAudioDecoderComponentType, in.mFormatID, 0, 0, 0};
    const Component found = FindNextComponent(nullptr, &looking);
    if (!found)
        return noCodecErr;
    if (const OSErr err = OpenAComponent(found, &mCodec)) {
        mCodec = nullptr;
        return err;
    }
    const ComponentResult r = AudioCodecInitialize(mCodec, &in, &out, cookieSize ? cookie : nullptr, UInt32(cookieSize));
    if (r != noErr) {
        Close();
        // OSErr has 16 bits, so a wider result could be cut to something else, even to noErr:
        // 0x10000 would become 0. Such results are returned as codecErr.
        return r >= -32768 && r < 0 ? OSErr(r) : OSErr(codecErr);
    }
    // Set once the codec is ready, so a failed open does not count as a decoder for this
    // description.
    mCodecDesc = descIndex;
    mLeadingCut = 0;
    mLeadingKnown = false;
    return noErr;
}

OSErr CDecodedSound::Seek(MediaRecord& md, TimeValue64 frame)
{
    // The packet holding the frame, and one before it: a decoder's first packet only primes it.
    const TimeValue64 media = Rescale(frame, mMediaScale, mScale);
    const SInt64 holding = std::max<SInt64>(0, md.samples.LastStartingAtOrBefore(media));
    mNextPacket = std::max<SInt64>(0, holding - 1);
    if (mCodec)
        (void)AudioCodecReset(mCodec);
    mLeadingCut = 0;
    mLeadingKnown = false;
    mPCM.clear();
    mRead = 0;
    // The window starts at the pre-roll packet, not at the wanted frame; Get drops what lies
    // between. With packets of 1024 frames and equal scales, frame 3000 is in packet 2, so
    // decoding starts with packet 1 at frame 1024 and 1976 frames are dropped.
    mAt = mNextPacket < SInt64(md.samples.Count()) ? FrameOf(md.samples.DecodeTime(size_t(mNextPacket))) : frame;
    mStarted = true;
    return noErr;
}

// A new decoder's first packet starts where the sample table puts it: what the last decoder gave past
// that (an encoder's padding in a last packet the table cuts short) goes, what it held back is silence.
void CDecodedSound::EndAt(TimeValue64 frame)
{
    const TimeValue64 have = mAt + TimeValue64(Buffered());
    if (have > frame) {
        // The cut stops at what is still buffered, since frames already delivered cannot be taken
        // back. With 5000 frames reached and the new packet due at 4800, the last 200 go.
        const size_t cut = size_t(std::min<TimeValue64>(have - frame, TimeValue64(Buffered())));
        mPCM.resize(mPCM.size() - cut * mFrameBytes);
        if (Buffered() == 0)
            mAt = frame;
    } else if (have < frame) {
        // Padding is limited to one second.
        const size_t pad = size_t(std::min<TimeValue64>(frame - have, mScale));
        // Silence is 0x80 for unsigned samples, the middle of their 8-bit range, and 0 for signed
        // and float ones.
        mPCM.insert(mPCM.end(), pad * mFrameBytes, mLayout.isUnsigned ? 0x80 : 0);
    }
}

void CDecodedSound::Append(const UInt8* frames, size_t count)
{
    // Without a spread the decoder's frames have the same size as the output's, so they are copied
    // in one piece.
    if (mSpread.empty()) {
        mPCM.insert(mPCM.end(), frames, frames + count * mFrameBytes);
        return;
    }
    const size_t bytes = size_t(mLayout.bits / 8), at = mPCM.size();
    // The new frames start out silent, and the channels the decoder does not supply stay that way.
    // With 16-bit samples, six channels and a spread of 1 and 2, the decoder's second sample lands
    // 4 bytes into each 12-byte frame.
    mPCM.resize(at + count * mFrameBytes, mLayout.isUnsigned ? 0x80 : 0);
    for (size_t f = 0; f < count; ++f)
        for (size_t c = 0; c < mSpread.size(); ++c)
            std::memcpy(&mPCM[at + f * mFrameBytes + size_t(mSpread[c]) * bytes], frames + (f * mSpread.size() + c) * bytes,
                        bytes);
}

// Decodes the next sample, or a run of one-frame samples, onto the end of mPCM. mNextPacket must
// be below the sample count, which Get checks. Input the codec refuses is not an error but turns
// into silence; a bad description, a failed open or a failed read is returned.
OSErr CDecodedSound::DecodeNext(MediaRecord& md)
{
    const SInt64 q = mNextPacket++;
    SInt64 offset = 0;
    const std::optional<ChunkRecord> chunk = md.ChunkOfSample(q, &offset);
    const SInt32 desc = DescriptionOf(md, q, nullptr);
    if (!chunk || !desc)
        return invalidSampleDescIndex;
    if (desc != mCodecDesc) {
        // This comes before Open so that the old decoder's output is cut or padded to the new
        // sample's start before anything from the new one is appended.
        if (mCodecDesc)
            EndAt(FrameOf(md.samples.DecodeTime(size_t(q))));
        if (const OSErr err = Open(md, desc))
            return err;
    }
    // Samples of one frame each (the PCM-like kinds) go in as runs of a chunk, not one by one.
    const SInt64 count = SInt64(md.samples.Count());
    UInt64 size = md.samples.Size(size_t(q));
    bool run = md.samples.Duration(size_t(q)) == 1;
    // A run ends with its chunk, because the single read below needs the samples to lie one after
    // another from `offset`. It also ends at 4096 samples.
    while (run && mNextPacket < count && mNextPacket - q < 4096 &&
           mNextPacket < chunk->firstSample + chunk->sampleCount && md.samples.Duration(size_t(mNextPacket)) == 1)
        size += md.samples.Size(size_t(mNextPacket++));
    // Limits one read to 64 MiB, so that a false size in the sample table does not cause a huge
    // allocation.
    if (size > (UInt64(1) << 26))
        return memFullErr;
    mSample.resize(size_t(size));
    if (const OSErr err = QTReadMediaData(md, QTDataRefIndexOfDescription(md, desc), offset, mSample.data(), mSample.size()))
        return err;
    // Frames the samples stand for, by the sample table; what the decoder gives is taken as it comes.
    const TimeValue64 wanted = FrameOf(md.samples.DecodeTime(size_t(mNextPacket - 1)) + md.samples.Duration(size_t(mNextPacket - 1))) -
                               FrameOf(md.samples.DecodeTime(size_t(q)));
    bool failed = mSample.empty();
    size_t got = 0, fed = 0;
    // Taken after EndAt, so the cut of leading silence below touches just what this call appended.
    const size_t from = mPCM.size();
    // Empties the decoder of all it can give for the input so far. An error counts as a failure if
    // this call has produced nothing; after some output it merely ends the loop.
    auto produce = [&] {
        while (true) {
            const size_t room = 8192;
            mProduced.resize(room * mCodecFrameBytes);
            UInt32 out = UInt32(mProduced.size()), frames = UInt32(room), status = 0;
            if (AudioCodecProduceOutputPackets(mCodec, mProduced.data(), &out, &frames, nullptr, &status) != noErr) {
                failed = got == 0;
                break;
            }
            Append(mProduced.data(), out / mCodecFrameBytes);
            got += out / mCodecFrameBytes;
            if (status != kAudioCodecProduceOutputPacketSuccessHasMore)
                break;
        }
    };
    // The codec may take less than it is offered, so the rest is offered again. Accepting 0 bytes
    // counts as a refusal, as the loop would otherwise not end.
    while (!failed && fed < mSample.size()) {
        UInt32 bytes = UInt32(mSample.size() - fed), packets = 1;
        AudioStreamPacketDescription pd{0, 0, bytes};
        if (AudioCodecAppendInputData(mCodec, mSample.data() + fed, &bytes, &packets, run ? nullptr : &pd) != noErr ||
            bytes == 0) {
            failed = got == 0;
            break;
        }
        fed += bytes;
        produce();
    }
    if (!failed && mNextPacket >= count) {
        // The end of the media: a decoder that holds its last frame back (WMA) gives it now.
        UInt32 none = 0, packets = 0;
        if (AudioCodecAppendInputData(mCodec, nullptr, &none, &packets, nullptr) == noErr)
            produce();
    }
    // A decoder that resamples puts its filter's delay ahead of its first output as silence: out with it,
    // so that the part starts on time (what it holds back at a change of description, EndAt makes up).
    // The delay is asked once per decoder start, after its first output: not a component call per packet.
    if (got && !mLeadingKnown) {
        AudioCodecPrimeInfo prime{};
        UInt32 primeSize = sizeof(prime);
        mLeading = AudioCodecGetProperty(mCodec, kAudioCodecPropertyPrimeInfo, &primeSize, &prime) == noErr
                       ? prime.leadingFrames
                       : 0;
        mLeadingKnown = true;
    }
    // The silence may be longer than one packet's output. With 1600 leading frames and 1024 per
    // packet, the first call cuts 1024 and the second the remaining 576.
    if (got && mLeading > mLeadingCut) {
        const size_t cut = std::min<size_t>(mLeading - mLeadingCut, got);
        mPCM.erase(mPCM.begin() + std::ptrdiff_t(from), mPCM.begin() + std::ptrdiff_t(from + cut * mFrameBytes));
        mLeadingCut += UInt32(cut);
    }
    if (failed && wanted > 0) {
        // Samples the decoder does not take still last their time: silence in their place.
        const UInt8 zero = mLayout.isUnsigned ? 0x80 : 0;
        // The silence keeps mAt plus the buffered count in step with the sample table, so the
        // sound after a bad packet is not early. The reset codec starts afresh, and its leading
        // silence is measured again.
        mPCM.insert(mPCM.end(), size_t(wanted) * mFrameBytes, zero);
        (void)AudioCodecReset(mCodec);
        mLeadingCut = 0;
        mLeadingKnown = false;
    }
    return noErr;
}

// Delivers up to half a second per call, and less at the end of a span or of the media. Requests
// before the first span are moved up to its start.
OSErr CDecodedSound::Get(MediaRecord& md, TimeValue64 requested, MovieExportGetDataParams* params)
{
    if (mFailed)
        return mFailed;
    if (mSpans.empty() || md.samples.Empty())
        return eofErr;
    const TimeValue64 half = std::max<TimeValue64>(mScale / 2, 1);
    TimeValue64 req = std::max(requested, mSpans.front().at);
    const QTDecodedSpan* span = nullptr;
    for (const QTDecodedSpan& s : mSpans) {
        // The spans are in output order, so a request below s.at that did not fall in an earlier
        // span lies in a gap.
        if (req < s.at) {
            // Between two stretches (an empty edit): silence up to the next.
            const TimeValue64 n = std::min(half, s.at - req);
            mOut.assign(size_t(n) * mFrameBytes, mLayout.isUnsigned ? 0x80 : 0);
            span = nullptr;
            params->dataPtr = reinterpret_cast<Ptr>(mOut.data());
            params->dataSize = SInt32(mOut.size());
            params->actualTime = TimeValue(req);
            params->actualSampleCount = SInt32(n);
            params->durationPerSample = 1;
            params->sampleFlags = 0;
            mExpected = req + n;
            return noErr;
        }
        if (req < s.at + (s.to - s.from)) {
            span = &s;
            break;
        }
    }
    if (!span)
        return eofErr;
    // With a span from 1000 to 5000 placed at 200, a request for 700 is media frame 1500, and at
    // most 3500 frames of the span are left.
    const TimeValue64 frame = span->from + (req - span->at);
    const TimeValue64 want = std::min(half, span->to - frame);
    OSErr err = noErr;
    if (!mCodec) {
        SInt64 offset = 0;
        const TimeValue64 media = Rescale(frame, mMediaScale, mScale);
        const SInt64 s = std::max<SInt64>(0, md.samples.LastStartingAtOrBefore(media));
        const SInt32 d = DescriptionOf(md, s, &offset);
        err = d ? Open(md, d) : OSErr(invalidSampleDescIndex);
        // A new codec has no decoded position, so this forces the Seek below.
        mStarted = false;
    }
    // Forward within about a second of what is decoded; anything else starts over.
    const TimeValue64 have = mAt + TimeValue64(Buffered());
    // Frames before mAt have been dropped, so going back needs a Seek. A short step forward is
    // decoded through, which keeps the codec's state continuous.
    if (!err && (!mStarted || frame < mAt || frame > have + mScale))
        err = Seek(md, frame);
    const SInt64 count = SInt64(md.samples.Count());
    while (!err) {
        // Frames ahead of the wanted one are dropped on each round, which uses up the pre-roll and
        // stops the buffer from growing while decoding catches up.
        if (frame > mAt)
            Drop(size_t(std::min<TimeValue64>(frame - mAt, TimeValue64(Buffered()))));
        if (mAt + TimeValue64(Buffered()) >= frame + want || mNextPacket >= count)
            break;
        err = DecodeNext(md);
    }
    if (err) {
        Close();
        mFailed = err;
        return err;
    }
    // After the loop a mismatch means decoding ended short of the wanted frame.
    if (mAt != frame || Buffered() == 0)
        return eofErr;   // the media ends before the range does
    const size_t n = std::min(size_t(want), Buffered());
    params->dataPtr = reinterpret_cast<Ptr>(mPCM.data() + mRead);
    params->dataSize = SInt32(n * mFrameBytes);
    params->actualTime = TimeValue(req);
    params->actualSampleCount = SInt32(n);
    params->durationPerSample = 1;
    params->sampleFlags = 0;
    mExpected = req + TimeValue64(n);
    // The delivered frames stay in place until the next call.
    mOut.assign(mPCM.begin() + std::ptrdiff_t(mRead), mPCM.begin() + std::ptrdiff_t(mRead + n * mFrameBytes));
    // The pointer has to go to the copy, because Drop may erase the front of mPCM and later
    // decoding may reallocate it.
    params->dataPtr = reinterpret_cast<Ptr>(mOut.data());
    Drop(n);
    return noErr;
}

}   // namespace

// Cuts the edit list to a movie range. `from` and `to` are media times and `at` is the offset from
// `start`, all in the media's scale. With movie scale 600 and media scale 30000, an empty edit of
// 300 followed by 1200 from media time 0 gives, for the range 0 to 1500, one span from 0 to 60000
// at 15000.
std::vector<QTDecodedSpan> QTDecodedSpans(const TrackRecord& track, TimeValue64 start, TimeValue64 duration)
{
    std::vector<QTDecodedSpan> out;
    const MediaRecord* md = track.media;
    const MovieRecord* m = track.movie;
    if (!md || !m || duration <= 0)
        return out;
    const TimeScale movieScale = m->timeScale > 0 ? m->timeScale : 600;
    std::vector<EditRecord> edits = track.edits;
    if (edits.empty())   // no edit list: the media from movie time 0
        edits.push_back({MediaToMovieTime(md->DecodeEnd(), md->timeScale, movieScale, 0x10000), 0, 0x10000});
    const TimeValue64 end = start + duration;
    TimeValue64 at = 0;
    for (const EditRecord& e : edits) {
        const TimeValue64 a = std::max(at, start), b = std::min(at + e.trackDuration, end);
        // A negative media time marks an empty edit. It gives no span, but `at` still moves past
        // it, and that leaves the gap the sources handle.
        if (a < b && e.mediaTime >= 0) {
            const TimeValue64 from = e.mediaTime + Rescale(a - at, md->timeScale, movieScale);
            const TimeValue64 to = e.mediaTime + Rescale(b - at, md->timeScale, movieScale);
            // An overlap too short for one media unit rounds to nothing and is left out.
            if (to > from)
                out.push_back({from, to, Rescale(a - start, md->timeScale, movieScale)});
        }
        at += e.trackDuration;
    }
    return out;
}

std::unique_ptr<CDecodedSource> QTNewDecodedVideo(const TrackRecord& track, TimeValue64 start, TimeValue64 duration,
                                                  OSType cType, SInt16 depth)
{
    // The constructor dereferences the track's media, so a track without one is refused here.
    if (!track.media)
        return nullptr;
    return std::make_unique<CDecodedVideo>(track, start, duration, cType, depth);
}

std::unique_ptr<CDecodedSource> QTNewDecodedSound(const TrackRecord& track, TimeValue64 start, TimeValue64 duration,
                                                  const QTPCMLayout& layout)
{
    if (!track.media || layout.bits < 8)
        return nullptr;
    return std::make_unique<CDecodedSound>(track, start, duration, layout);
}
