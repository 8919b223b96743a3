/*
 * Pulls samples from a set of sources and writes them into one movie file, copied or encoded.
 * ExportWriteFromSources reads the properties, holds a first sample per source while encoders are
 * chosen, then opens the output and loops: the source furthest behind is asked through Fetch, and
 * CWriter stores what came at one shared, growing file offset. Meanwhile the sample tables build
 * up in the movie's MediaRecords and the gaps in WriterTrack's stretches. After the loop TimingOf,
 * MovieScaleFor and EditsOf run in that order, because edits can be computed only once the movie's
 * time scale is settled. The 'moov' follows the media, and the 'mdat' size is patched last. A
 * separate table of encoder makers, guarded by a mutex, serves the functions that make encoders.
 */
#include "ExportWriter.h"

#include "platform/quicktime/private/MovieFile.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// One source of the export, and the media it fills.
struct WriterTrack {
    size_t index = 0;
    ExportTrackInfo info;
    TimeValue64 next = 0;        // the next requested time, in the source's scale
    // Set when the source ends or `next` reaches its duration; from then on the source is not
    // asked again.
    bool done = false;
    TrackRecord* track = nullptr;   // owned by the movie
    // Null for a copied track. Writing, timing and edits all branch on this.
    std::unique_ptr<CExportEncoder> encoder;
    // Where the delivered samples lie in the source's time: a stretch starts at the first sample and
    // after every gap in the times delivered (an empty edit of the source, a late start).
    struct Stretch {
        TimeValue64 at;      // source time of its first sample
        TimeValue64 media;   // media decode time of that sample (copied samples)
    };
    // In order of delivery. For encoded tracks `media` is stored as 0, since the encoder gives its
    // samples their own times.
    std::vector<Stretch> stretches;
    // Moves forward only, so an overlapping or late sample cannot make the following one look like
    // a gap.
    TimeValue64 deliveredEnd = 0;   // source time after the last sample written
};

// What one get-data call delivered.
struct Delivered {
    // Also set by the write loop on a held first sample once it is written, so there it means that
    // nothing is held.
    bool end = false;
    // Borrowed from the source until Hold points it at `owned`. Copying a held Delivered would
    // leave the copy pointing into the other one's vector.
    const UInt8* data = nullptr;
    SInt32 size = 0;
    SInt32 count = 1;
    TimeValue perSample = 1;
    TimeValue64 time = 0;
    bool sync = true;
    std::vector<UInt8> description;
    std::vector<UInt8> owned;   // the bytes, when the sample is held past the next call
};

// A description for samples delivered without one, from the source's properties.
std::vector<UInt8> DefaultDescription(const ExportTrackInfo& p, OSType descType)
{
    if (p.source.trackType == FourCC("vide")) {
        std::vector<UInt8> d(sizeof(ImageDescription), 0);
        auto* id = reinterpret_cast<ImageDescription*>(d.data());
        id->idSize = sizeof(ImageDescription);
        id->cType = descType ? descType : FourCC("2vuy");
        id->dataRefIndex = 1;
        // Sizes are 16.16 fixed point and the description takes whole pixels: 0x02800000 becomes
        // 640.
        id->width = SInt16(p.width >> 16);
        id->height = SInt16(p.height >> 16);
        id->hRes = id->vRes = 72 << 16;
        id->frameCount = 1;
        id->depth = 24;
        // -1 says that no colour table goes with the image.
        id->clutID = -1;
        return d;
    }
    std::vector<UInt8> d(sizeof(SoundDescription), 0);
    auto* sd = reinterpret_cast<SoundDescription*>(d.data());
    sd->descSize = sizeof(SoundDescription);
    sd->dataFormat = descType ? descType : (p.format ? p.format : FourCC("twos"));
    sd->dataRefIndex = 1;
    sd->numChannels = p.channels > 0 ? p.channels : 2;
    sd->sampleSize = p.sampleSize > 0 ? p.sampleSize : 16;
    // With no rate known, the source's time scale stands in for it, as if one time unit were one
    // frame: scale 44100 gives 44100.0.
    sd->sampleRate = p.rate ? p.rate : UnsignedFixed(p.source.scale) << 16;
    return d;
}

// Runs before the first Fetch, since DefaultDescription builds on what is stored here.
OSErr ReadProperties(ExportTrackInfo& p)
{
    const ExportSource& s = p.source;
    TimeRecord dura{};
    // Without a duration the export cannot be laid out: that status ends it.
    if (const OSErr err = ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("dura"), &dura))
        return err;
    if (dura.value <= 0)
        return invalidDuration;
    // An answer without a scale is taken to be in the source's own.
    const TimeScale scale = dura.scale > 0 ? dura.scale : s.scale;
    // Converts to the source's scale and rounds up, so the tail is still requested: 1001 at scale
    // 30000 is 20.02 units at 600 and becomes 21. The 128-bit product cannot overflow on a long
    // duration.
    p.duration = TimeValue64((__int128(dura.value) * s.scale + scale - 1) / scale);
    // Everything else is optional: a refusal, or an answer that cannot be used, leaves the default.
    if (s.trackType == FourCC("vide")) {
        // Accepts 1.0 to 16384.0 in 16.16 fixed point. Width and height are judged separately, so
        // one may stay 0; Fetch then takes both from a description.
        Fixed w = 0, h = 0;
        if (ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("wdth"), &w) == noErr && w >= 0x10000 &&
            w <= (16384 << 16))
            p.width = w;
        if (ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("hegt"), &h) == noErr && h >= 0x10000 &&
            h <= (16384 << 16))
            p.height = h;
    } else if (s.trackType == FourCC("soun")) {
        // Laid out as Core Audio's AudioStreamBasicDescription: sample rate at byte 0, format at
        // 8, channels per frame at 28, bits per channel at 32.
        UInt8 asbd[40] = {};
        if (ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("isbd"), asbd) == noErr) {
            Float64 rate = 0;
            UInt32 formatID = 0, channels = 0, bits = 0;
            std::memcpy(&rate, asbd, 8);
            std::memcpy(&formatID, asbd + 8, 4);
            std::memcpy(&channels, asbd + 28, 4);
            std::memcpy(&bits, asbd + 32, 4);
            // The upper bound keeps the 16.16 result within 32 bits: 44100 becomes 0xAC440000,
            // while 65536 would not fit.
            if (rate >= 1 && rate < 65536)
                p.rate = UnsignedFixed(rate * 65536);
            if (channels > 0 && channels <= 64)
                p.channels = SInt16(channels);
            if (bits > 0 && bits <= 64)
                p.sampleSize = SInt16(bits);
            // 'lpcm' does not tell the sample layout, so `format` stays 0 and the 'ssct' property
            // below may still name one.
            if (formatID && formatID != FourCC("lpcm"))
                p.format = formatID;
        }
        // The single-value properties fill just the fields that the stream description left at 0.
        UnsignedFixed rate = 0;
        OSType format = 0;
        SInt16 size = 0, channels = 0;
        if (!p.rate && ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("ssrt"), &rate) == noErr &&
            rate >= 0x10000)
            p.rate = rate;
        if (!p.format && ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("ssct"), &format) == noErr)
            p.format = format;
        if (!p.sampleSize && ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("ssss"), &size) == noErr &&
            size > 0 && size <= 64)
            p.sampleSize = size;
        if (!p.channels && ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("sscc"), &channels) == noErr &&
            channels > 0 && channels <= 64)
            p.channels = channels;
    }
    return noErr;
}

// One get-data call at the track's next time.
OSErr Fetch(WriterTrack& p, Delivered* d)
{
    MovieExportGetDataParams params{};
    params.recordSize = sizeof(params);
    params.trackID = p.info.source.trackID;
    params.sourceTimeScale = p.info.source.scale;
    params.requestedTime = TimeValue(p.next);
    const OSErr got = ExportCallGetData(p.info.source.getData, p.info.source.refcon, &params);
    // An empty delivery ends the source just as eofErr does.
    if (got == eofErr || (got == noErr && params.dataSize == 0)) {
        d->end = true;
        return noErr;
    }
    if (got)
        return got;
    if (!params.dataPtr || params.dataSize < 0)
        return paramErr;
    SInt32 count = std::max<SInt32>(params.actualSampleCount, 1);
    TimeValue perSample = params.durationPerSample;
    if (perSample <= 0)
        return paramErr;   // a source that does not advance would never end
    // When the bytes do not divide evenly among the samples, no single sample size exists, so the
    // delivery becomes one sample of the whole duration: 1001 bytes as 4 samples of 100 units turn
    // into 1 sample of 400. The duration is capped at the largest 32-bit value.
    if (params.dataSize % count)
        count = 1, perSample = TimeValue(std::min<SInt64>(SInt64(perSample) * params.actualSampleCount, 0x7FFFFFFF));
    d->data = reinterpret_cast<const UInt8*>(params.dataPtr);
    d->size = params.dataSize;
    d->count = count;
    d->perSample = perSample;
    d->time = params.actualTime;
    d->sync = !(params.sampleFlags & mediaSampleNotSync);
    // 16 bytes is the header shared by all sample descriptions; a shorter handle is ignored in
    // favour of the default description.
    if (params.desc && IsHandleValid(params.desc) && GetHandleSize(params.desc) >= 16) {
        const UInt8* b = reinterpret_cast<const UInt8*>(*params.desc);
        d->description.assign(b, b + GetHandleSize(params.desc));
        // Bytes 14 and 15 hold the data reference index. The source's value refers to its own
        // file, while the written media has a single reference, number 1.
        const SInt16 one = 1;
        std::memcpy(&d->description[14], &one, 2);
    } else {
        d->description = DefaultDescription(p.info, params.descType);
    }
    // A missing width or height is made up from the description, and both are replaced together.
    // During the first Fetch the track does not exist yet, so the size waits in `info` until the
    // track is built.
    if (p.info.source.trackType == FourCC("vide") && (!p.info.width || !p.info.height) &&
        d->description.size() >= sizeof(ImageDescription)) {
        const auto* id = reinterpret_cast<const ImageDescription*>(d->description.data());
        p.info.width = Fixed(id->width) << 16;
        p.info.height = Fixed(id->height) << 16;
        if (p.track)
            p.track->width = p.info.width, p.track->height = p.info.height;
    }
    // The time after this sample: what the source says it delivered, and never back.
    const TimeValue64 advanced = TimeValue64(params.actualTime) + TimeValue64(count) * perSample;
    // At least one unit of progress per call, so the loop reaches the duration even when a source
    // repeats itself: asked at 500 and given a sample covering 300 to 400, it is asked at 501
    // next.
    p.next = std::max(advanced, p.next + 1);
    return noErr;
}

// Does nothing on a sample already held: assigning again would read from the very vector being
// overwritten.
void Hold(Delivered* d)
{
    if (d->end || d->owned.data() == d->data)
        return;
    d->owned.assign(d->data, d->data + d->size);
    d->data = d->owned.data();
}

// Appends media to the output. All tracks share the one offset, so the order of calls is the order
// of the bytes in the file. The options and the output are kept by reference and must outlive the
// writer.
class CWriter {
public:
    CWriter(const ExportWriterOptions& options, CExportOutput& out) : mOptions(options), mOut(out)
    {
    }
    OSErr Copy(WriterTrack& p, const Delivered& d);
    OSErr Encode(WriterTrack& p, const Delivered& d);
    OSErr Finish(WriterTrack& p);
    // The end of the media written so far, which is where the 'moov' goes.
    SInt64 At() const { return mAt; }
    // Must be called once the head is written and before any sample; with the initial 0 the
    // samples would overwrite the head.
    void Start(SInt64 at) { mAt = at; }

private:
    OSErr Drain(WriterTrack& p);
    // `from` is the source time where the delivered sound stopped before the gap.
    OSErr Silence(WriterTrack& p, const Delivered& d, TimeValue64 from);
    const ExportWriterOptions& mOptions;
    CExportOutput& mOut;
    // Passed to Write as it is; chunk offsets in the sample tables add the output's Base().
    SInt64 mAt = 0;
};

// Notes where the sample goes in the source's time; true when it follows a gap (or comes first).
bool NoteTime(WriterTrack& p, const Delivered& d, TimeValue64 media)
{
    // With delivery up to 1000, a sample at 1200 opens a new stretch, while one at 1000 or 900
    // continues the current one.
    const bool gap = p.stretches.empty() || d.time > p.deliveredEnd;
    if (gap)
        p.stretches.push_back({d.time, media});
    p.deliveredEnd = std::max(p.deliveredEnd, d.time + TimeValue64(d.count) * d.perSample);
    return gap;
}

// Stores a delivery unchanged as one chunk.
OSErr CWriter::Copy(WriterTrack& p, const Delivered& d)
{
    MediaRecord& md = *p.track->media;
    // Has to precede AppendChunk: the media's decode end is still the decode time at which this
    // sample begins.
    NoteTime(p, d, md.DecodeEnd());
    // Description indexes count from 1, so the size of the list is the index of its last entry.
    // Only that last entry is compared; a source alternating between two descriptions adds an
    // entry at each change.
    SInt32 descIndex = SInt32(md.descriptions.size());
    if (md.descriptions.empty() || md.descriptions.back() != d.description) {
        md.descriptions.push_back(d.description);
        descIndex = SInt32(md.descriptions.size());
    }
    // Divides exactly, because Fetch turns uneven deliveries into a single sample.
    const UInt32 each = UInt32(d.size / d.count);
    // A SampleRun has one offset for all its samples, so the options are asked only about single
    // samples. When they answer false, whatever they left in `offset` is dropped.
    SInt32 offset = 0;
    if (!(d.count == 1 && mOptions.displayOffset && mOptions.displayOffset(p.index, d.time, &offset)))
        offset = 0;
    md.AppendChunk(descIndex, mOut.Base() + mAt, SampleRun{d.count, each, d.perSample, offset, d.sync});
    if (const OSErr err = mOut.Write(mAt, d.data, d.size))
        return err;
    mAt += d.size;
    return noErr;
}

OSErr CWriter::Encode(WriterTrack& p, const Delivered& d)
{
    // Read before NoteTime, which moves deliveredEnd past the new sample and would hide where the
    // gap began.
    const TimeValue64 before = p.deliveredEnd;
    // The first stretch is no gap to fill: a late start becomes an empty edit. Silence goes in
    // before the sample so that the encoder gets the frames in order.
    if (NoteTime(p, d, 0) && p.stretches.size() > 1 && p.track->media->handlerType == FourCC("soun"))
        if (const OSErr err = Silence(p, d, before))
            return err;
    if (const OSErr err = p.encoder->Push(d.description, d.data, size_t(d.size), d.count, d.time, d.perSample))
        return err;
    return Drain(p);
}

// Sound encoders take frames, not times: a gap in what the source delivers is filled with silence so that
// what follows stays in place (pictures keep their times through the encoder).
OSErr CWriter::Silence(WriterTrack& p, const Delivered& d, TimeValue64 from)
{
    // Fills no further than the track's duration: from 1000 with duration 5000 and a sample at
    // 9000 gives 4000 units. If `from` is already past the duration, the result is 0.
    const TimeValue64 gap = std::min(d.time, std::max(p.info.duration, from)) - from;
    if (gap <= 0 || d.count < 1 || d.size % d.count)
        return noErr;
    const size_t frameBytes = size_t(d.size / d.count);
    OSType format = 0;
    SInt16 bits = 0;
    if (d.description.size() >= sizeof(SoundDescription)) {
        const auto* sd = reinterpret_cast<const SoundDescription*>(d.description.data());
        format = sd->dataFormat, bits = sd->sampleSize;
    }
    // 8-bit 'raw ' and 'NONE' sound is unsigned with its midpoint at 0x80, where zero bytes would
    // be full negative level. Signed formats are silent at 0.
    const UInt8 zero = (format == FourCC("raw ") || format == FourCC("NONE")) && bits <= 8 ? 0x80 : 0;
    // Bounds the buffer for a long gap: 20000 single-unit frames go in as 8192, 8192 and 3616.
    constexpr TimeValue64 kPiece = 8192;
    std::vector<UInt8> quiet;
    for (TimeValue64 at = from; at < from + gap; at += kPiece * d.perSample) {
        // Rounds up, so a remainder shorter than a sample is still covered: 10 units at 3 per
        // sample take 4 samples.
        const SInt32 n = SInt32(std::min(kPiece, (from + gap - at + d.perSample - 1) / d.perSample));
        quiet.assign(size_t(n) * frameBytes, zero);
        if (const OSErr err = p.encoder->Push(d.description, quiet.data(), quiet.size(), n, at, d.perSample))
            return err;
        // Draining after each piece keeps encoded output from piling up over a long gap.
        if (const OSErr err = Drain(p))
            return err;
    }
    return noErr;
}

// Runs once for a track, when it becomes done, and collects the samples that the encoder held
// back. Copied tracks have nothing pending.
OSErr CWriter::Finish(WriterTrack& p)
{
    if (!p.encoder)
        return noErr;
    if (const OSErr err = p.encoder->Finish())
        return err;
    return Drain(p);
}

// The samples the encoder has ready, written back to back as one chunk.
OSErr CWriter::Drain(WriterTrack& p)
{
    MediaRecord& md = *p.track->media;
    std::vector<SampleRun> runs;
    // The chunk's start, kept because mAt moves with each sample written below.
    const SInt64 first = mAt;
    ExportEncodedSample s;
    while (p.encoder->Next(&s)) {
        // The sample tables take 32-bit sizes, durations and offsets; a value outside that range
        // ends the export instead of being cut down.
        if (s.data.size() > 0x7FFFFFFF || s.duration < 0 || s.duration > 0x7FFFFFFF || s.displayOffset < -0x7FFFFFFF ||
            s.displayOffset > 0x7FFFFFFF)
            return paramErr;
        if (const OSErr err = mOut.Write(mAt, s.data.data(), SInt32(s.data.size())))
            return err;
        mAt += SInt64(s.data.size());
        AddSampleRun(runs, {1, UInt32(s.data.size()), TimeValue(s.duration), SInt32(s.displayOffset), s.sync});
    }
    // An encoder may have nothing ready yet, and then no chunk is added. Description 1 is the only
    // one an encoded track has.
    if (!runs.empty())
        md.AppendChunk(1, mOut.Base() + first, runs);
    return noErr;
}

// What a track shows and when: media [first, end) from source time `at`; copied samples delivered after a
// gap in their times add stretches of their own.
struct TrackTiming {
    TimeValue64 first = 0, end = 0;   // media
    TimeValue64 at = 0;               // source time the first shown media time is shown at
};

// Starts from the samples' display span and narrows it: by the presentation for a copied track, by
// the signal range for an encoded one. For an encoded track the presentation moves only the start
// time: with lead 0, a first sample at 500 and a range from 300, the media is shown at 200.
TrackTiming TimingOf(const WriterTrack& p, const ExportWriterOptions& options)
{
    const MediaRecord& md = *p.track->media;
    TrackTiming t;
    // The samples' display span; an encoder's reordering delay starts it later.
    md.samples.DisplaySpan(&t.first, &t.end);
    t.end = std::max<TimeValue64>(t.end, 0);
    t.first = std::max<TimeValue64>(t.first, 0);
    const WriterTrack::Stretch start = p.stretches.empty() ? WriterTrack::Stretch{0, 0} : p.stretches.front();
    // Media and source times mix here because a copied track's media keeps the source's scale:
    // first sample delivered at 1000, decoded at 0 and displayed from 200 gives 1200. Encoded
    // tracks get their value at the end.
    t.at = start.at + t.first - start.media;
    TimeValue64 shownFrom = 0, shownFor = 0, lead = 0;
    const bool presented = options.presentation && options.presentation(p.index, &shownFrom, &shownFor, &lead);
    if (presented && !p.encoder) {
        // A range starting outside the media is ignored and the whole span stays, though the lead
        // still counts. One that runs too long is cut: media 0 to 5000, shown from 1000 for 6000,
        // gives 1000 to 5000.
        if (shownFor > 0 && t.first <= shownFrom && shownFrom < t.end) {
            t.first = shownFrom;
            t.end = std::min(t.end, shownFrom + shownFor);
        }
        t.at = lead;
    }
    // An encoder's priming and padding (AAC) lie in the media but are not shown; its first frame stands for
    // the first one pushed.
    TimeValue64 signalStart = 0, signalLength = 0;
    if (p.encoder && p.encoder->SignalRange(&signalStart, &signalLength) && signalLength > 0 &&
        t.first <= signalStart && signalStart < t.end) {
        // With 2112 frames of priming and 44100 of signal in media that ends at 47104, frames 2112
        // up to 46212 are shown.
        t.first = signalStart;
        t.end = std::min(t.end, signalStart + signalLength);
    }
    // The first sample pushed is shown when it was delivered: the range's start lies `shownFrom` into a
    // source of ours.
    if (p.encoder)
        t.at = presented ? std::max<TimeValue64>(lead + start.at - shownFrom, 0) : start.at;
    return t;
}

// A source time in movie units.
TimeValue64 MovieTimeOf(TimeValue64 t, TimeScale scale, TimeScale movieScale)
{
    // 0x10000 is a rate of 1.0, so the time is rescaled without change of speed. Times at or
    // before 0 map to 0.
    return t > 0 ? MediaToMovieTime(t, scale, movieScale, 0x10000) : 0;
}

// 600 unless a track starts (or resumes) between its ticks: then the finest scale of such a track, so the
// start is placed to the sample.
TimeScale MovieScaleFor(const std::vector<WriterTrack>& tracks, const std::vector<TrackTiming>& timings,
                        TimeScale scale)
{
    TimeScale finest = scale;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const TimeScale s = tracks[i].info.source.scale;
        if (s <= 0)
            continue;
        // True when the time does not fall on a tick of the given scale. At source scale 44100 and
        // movie scale 600, 22050 is exactly tick 300, but 1000 would be 13.6 and asks for a finer
        // scale.
        const auto off = [&](TimeValue64 at) { return at > 0 && __int128(at) * scale % s != 0; };
        bool between = off(timings[i].at);
        for (const WriterTrack::Stretch& r : tracks[i].stretches)
            between = between || off(r.at);
        // A coarser source never lowers the scale. If several tracks need a finer one, the largest
        // wins and the others are placed on its ticks.
        if (between && s > finest)
            finest = s;
    }
    return finest;
}

// The track's edits: an empty edit ahead of a late start and in every gap, the media shown between.
std::vector<EditRecord> EditsOf(const WriterTrack& p, const TrackTiming& t, TimeScale movieScale)
{
    const MediaRecord& md = *p.track->media;
    const TimeScale scale = p.info.source.scale;
    std::vector<EditRecord> edits;
    // Movie time covered by the edits so far. Measuring each empty edit from here keeps rounding
    // in earlier edits from shifting later starts.
    TimeValue64 written = 0;
    // Adds media [from, to) at source time `at`, behind an empty edit (media time -1) if that lies
    // past `written`: start 300 with nothing written gives an empty edit of 300. An empty range,
    // or one that rounds to no movie time, adds no media edit.
    const auto show = [&](TimeValue64 at, TimeValue64 from, TimeValue64 to) {
        if (to <= from)
            return;
        const TimeValue64 start = MovieTimeOf(at, scale, movieScale);
        if (start > written)
            edits.push_back({start - written, -1, 0x10000}), written = start;
        const TimeValue64 d = MediaToMovieTime(to - from, md.timeScale, movieScale, 0x10000);
        if (d > 0)
            edits.push_back({d, from, 0x10000}), written += d;
    };
    // Encoded samples keep the source's gaps themselves (pictures by their times, sound with silence).
    const std::vector<WriterTrack::Stretch>& s = p.stretches;
    if (p.encoder || s.size() < 2) {
        show(t.at, t.first, t.end);
        return edits;
    }
    // How far the presentation moved the track from where its times alone would put it; later
    // stretches move along. With a first stretch at 1000 (media 0), shown from media 200 at time
    // 0, the shift is -1200, and a stretch delivered at 5000 shows at 3800.
    const TimeValue64 shift = t.at - (s[0].at + t.first - s[0].media);
    for (size_t i = 0; i < s.size(); ++i) {
        // Each stretch runs to the media start of the next, cut to the shown range; one wholly
        // outside it gives to <= from, which `show` skips.
        const TimeValue64 from = i == 0 ? t.first : std::max(s[i].media, t.first);
        const TimeValue64 to = i + 1 < s.size() ? std::min(s[i + 1].media, t.end) : t.end;
        show(s[i].at + (from - s[i].media) + shift, from, to);
    }
    return edits;
}

// The result is 36 bytes and the media follows directly.
std::vector<UInt8> QuickTimeHead()
{
    // 'ftyp', then an 'mdat' with a 64-bit size, known only at the end.
    std::vector<UInt8> head(20 + 16, 0);
    StoreBE32(&head[0], 20);
    StoreBE32(&head[4], FourCC("ftyp"));
    StoreBE32(&head[8], FourCC("qt  "));
    StoreBE32(&head[12], 0x20050300);
    StoreBE32(&head[16], FourCC("qt  "));
    // A 32-bit size of 1 announces a 64-bit size behind the type, here at byte 28, where
    // ExportWriteFromSources patches it.
    StoreBE32(&head[20], 1);
    StoreBE32(&head[24], FourCC("mdat"));
    return head;
}

// One lock covers both maps.
struct Makers {
    std::mutex lock;
    std::map<OSType, ExportVideoEncoderMaker> video;
    std::map<OSType, ExportSoundEncoderMaker> sound;
};
Makers& TheMakers()
{
    // Created on first use and never deleted, so code running during static construction or
    // destruction can still reach it.
    static Makers* m = new Makers;
    return *m;
}

}   // namespace

std::vector<UInt8> ExportISOFileType(OSType majorBrand, const std::vector<OSType>& compatibleBrands)
{
    std::vector<OSType> brands = compatibleBrands;
    // With the 8-byte 'wide' behind it, 'mdat' must start at 32 or at 40 or more.
    while (16 + 4 * brands.size() < 24 || 16 + 4 * brands.size() == 28)
        brands.push_back(0);
    // The sizes reached are 24, 32 and up: one brand (20) is padded to 24, three (28) to 32. Bytes
    // 12 to 15, the minor version, stay zero.
    std::vector<UInt8> f(16 + 4 * brands.size(), 0);
    StoreBE32(&f[0], UInt32(f.size()));
    StoreBE32(&f[4], FourCC("ftyp"));
    StoreBE32(&f[8], majorBrand);
    for (size_t i = 0; i < brands.size(); ++i)
        StoreBE32(&f[16 + 4 * i], brands[i]);
    return f;
}

ExportVideoInput ExportVideoInputOf(const ExportTrackInfo& info)
{
    ExportVideoInput in;
    in.width = info.width >> 16;
    in.height = info.height >> 16;
    // If either dimension is unknown, both come from the description, so they are not mixed from
    // two places.
    if ((!in.width || !in.height) && info.firstDescription.size() >= sizeof(ImageDescription)) {
        const auto* id = reinterpret_cast<const ImageDescription*>(info.firstDescription.data());
        in.width = id->width, in.height = id->height;
    }
    in.scale = info.source.scale;
    // Scale 30000 and a first duration of 1001 give 29.97 frames per second. The cap of 1000 keeps
    // the 16.16 value in range; without a first sample the field keeps its default.
    if (info.firstDuration > 0)
        in.frameRate = Fixed(std::min(double(info.source.scale) / info.firstDuration, 1000.0) * 65536.0);
    return in;
}

ExportSoundInput ExportSoundInputOf(const ExportTrackInfo& info)
{
    ExportSoundInput in;
    in.rate = Float64(info.rate) / 65536.0;
    in.channels = UInt32(std::max<SInt16>(info.channels, 0));
    // For sound the description overrides the properties, unlike the picture size above, as it
    // tells what the delivered bytes really are.
    if (info.firstDescription.size() >= sizeof(SoundDescription)) {
        const auto* sd = reinterpret_cast<const SoundDescription*>(info.firstDescription.data());
        // Version 2 keeps the real rate and channel count in its own wider fields; the older ones
        // hold fixed placeholders.
        if (sd->version == 2 && info.firstDescription.size() >= sizeof(SoundDescriptionV2)) {
            const auto* v2 = reinterpret_cast<const SoundDescriptionV2*>(info.firstDescription.data());
            in.rate = v2->audioSampleRate;
            in.channels = v2->numAudioChannels;
        } else {
            in.rate = Float64(sd->sampleRate) / 65536.0;
            in.channels = UInt32(std::max<SInt16>(sd->numChannels, 0));
        }
    }
    if (in.rate <= 0)
        in.rate = info.source.scale;
    return in;
}

// Registering a codec type again replaces its maker.
void ExportRegisterVideoEncoder(OSType codecType, ExportVideoEncoderMaker maker)
{
    Makers& m = TheMakers();
    std::lock_guard<std::mutex> hold(m.lock);
    if (maker)
        m.video[codecType] = maker;
    else
        m.video.erase(codecType);
}

void ExportRegisterSoundEncoder(OSType format, ExportSoundEncoderMaker maker)
{
    Makers& m = TheMakers();
    std::lock_guard<std::mutex> hold(m.lock);
    if (maker)
        m.sound[format] = maker;
    else
        m.sound.erase(format);
}

OSErr ExportMakeVideoEncoderFor(const ExportVideoSettings& settings, const ExportVideoInput& input, ExportForm form,
                                std::unique_ptr<CExportEncoder>* encoder)
{
    // The pointer is fetched under the lock and called after its release, so a maker that
    // registers another one does not deadlock on the mutex.
    ExportVideoEncoderMaker maker = nullptr;
    {
        Makers& m = TheMakers();
        std::lock_guard<std::mutex> hold(m.lock);
        const auto it = m.video.find(settings.spatial.codecType);
        if (settings.present && it != m.video.end())
            maker = it->second;
    }
    return maker ? maker(settings, input, form, encoder) : ExportMakeVideoEncoder(settings, input, form, encoder);
}

OSErr ExportMakeSoundEncoderFor(const ExportSoundSettings& settings, const ExportSoundInput& input, ExportForm form,
                                std::unique_ptr<CExportEncoder>* encoder)
{
    ExportSoundEncoderMaker maker = nullptr;
    {
        Makers& m = TheMakers();
        std::lock_guard<std::mutex> hold(m.lock);
        const auto it = m.sound.find(settings.format);
        if (settings.present && it != m.sound.end())
            maker = it->second;
    }
    return maker ? maker(settings, input, form, encoder) : ExportMakeSoundEncoder(settings, input, form, encoder);
}

OSErr ExportWriteFromSources(const MediaDataRef& target, const std::vector<ExportSource>& sources,
                             const ExportWriterOptions& options, CExportProgress& progress)
{
    if (sources.empty())
        return paramErr;
    const bool iso = options.form == ExportForm::ISO;
    // Never resized afterwards, so pointers to its elements stay valid through the write loop.
    std::vector<WriterTrack> tracks(sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        tracks[i].index = i, tracks[i].info.source = sources[i];
    std::unique_ptr<MovieRecord> movie(new MovieRecord);
    CExportOutput out;
    // The media's data reference is the target itself, since the samples lie in the same file as
    // the 'moov'.
    const MediaDataRef self{target.type, target.bytes, 0};
    CWriter writer(options, out);
    // Tells the end of the function whether there is an output to close.
    bool opened = false;

    // A lambda, so that each early return still passes through the closing steps at the end.
    auto run = [&]() -> OSErr {
        for (WriterTrack& p : tracks)
            if (const OSErr err = ReadProperties(p.info))
                return err;
        // Each source's first sample, held, so that the encoders are chosen (and their settings refused)
        // before the output exists.
        std::vector<Delivered> firsts(tracks.size());
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (const OSErr err = Fetch(tracks[i], &firsts[i]))
                return err;
            // The other sources are called before this sample is written, so its bytes must be
            // kept.
            Hold(&firsts[i]);
            tracks[i].info.firstDescription = firsts[i].description;
            tracks[i].info.firstDuration = firsts[i].end ? 0 : firsts[i].perSample;
        }
        // Gathered after all first fetches, which may have filled in picture sizes, so each choice
        // sees complete data for all tracks, empty ones included.
        std::vector<ExportTrackInfo> infos;
        for (const WriterTrack& p : tracks)
            infos.push_back(p.info);
        if (options.chooseEncoder)
            for (size_t i = 0; i < tracks.size(); ++i)
                if (!firsts[i].end)
                    if (const OSErr err = options.chooseEncoder(infos, i, &tracks[i].encoder))
                        return err;

        if (const OSErr err = out.Open(target, options.creator, options.fileType))
            return err;
        opened = true;
        std::vector<UInt8> head;
        SInt64 mdatAt = 0;
        if (iso) {
            head = ExportISOFileType(options.majorBrand, options.compatibleBrands);
            const UInt8 wide[16] = {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
            // The 'mdat' header follows 'ftyp' and the 8-byte 'wide': a 24-byte 'ftyp' puts it at
            // 32 and the media at 40.
            mdatAt = SInt64(head.size()) + 8;
            head.insert(head.end(), wide, wide + 16);
        } else {
            head = QuickTimeHead();
            mdatAt = 20;
        }
        if (const OSErr err = out.Write(0, head.data(), SInt32(head.size())))
            return err;
        writer.Start(SInt64(head.size()));

        for (WriterTrack& p : tracks) {
            TrackRecord* t = new TrackRecord;
            t->movie = movie.get();
            t->id = p.info.source.trackID;
            t->width = p.info.width;
            t->height = p.info.height;
            // 0x100 is full volume in 8.8 fixed point.
            t->volume = p.info.source.trackType == FourCC("soun") ? 0x100 : 0;
            MediaRecord* md = new MediaRecord;
            md->track = t;
            t->media = md;
            md->handlerType = p.info.source.trackType;
            md->timeScale = p.info.source.scale;
            md->dataRefs.push_back(self);
            if (p.encoder) {
                // Encoded samples carry the encoder's times. Its description goes in now so that
                // Drain's index 1 has an entry; the final one replaces it after the loop.
                md->timeScale = p.encoder->Scale();
                md->descriptions.push_back(p.encoder->Description());
            }
            // From here the movie owns the track.
            movie->tracks.push_back(t);
            movie->nextTrackID = std::max(movie->nextTrackID, t->id + 1);
            p.track = t;
        }
        if (const OSErr err = progress.Open())
            return err;

        // A source that delivered nothing keeps its track in the movie, without samples or edits.
        for (size_t i = 0; i < tracks.size(); ++i)
            if (firsts[i].end)
                tracks[i].done = true;
        Delivered next;
        while (true) {
            // The source furthest behind in time goes next, so the samples come out interleaved. A held
            // first sample is written before anything else of its source.
            WriterTrack* p = nullptr;
            size_t index = 0;
            double best = 0;
            for (size_t i = 0; i < tracks.size(); ++i) {
                WriterTrack& q = tracks[i];
                const bool held = !firsts[i].end;
                if (q.done && !held)
                    continue;
                // Compared in seconds because scales differ. For a held sample `next` already lies
                // past it, so its own time counts. On a tie the earlier track goes first.
                const double at = double(held ? firsts[i].time : q.next) / q.info.source.scale;
                if (!p || at < best)
                    p = &q, index = i, best = at;
            }
            if (!p)
                break;
            const Delivered* d = nullptr;
            if (!firsts[index].end) {
                d = &firsts[index];
            } else {
                next = Delivered();
                if (const OSErr err = Fetch(*p, &next))
                    return err;
                d = &next;
            }
            // The end may come before the stated duration; the encoder still has to be flushed.
            if (d->end) {
                p->done = true;
                if (const OSErr err = writer.Finish(*p))
                    return err;
                continue;
            }
            if (const OSErr err = p->encoder ? writer.Encode(*p, *d) : writer.Copy(*p, *d))
                return err;
            // Frees the held bytes. `end` must be set because a fresh Delivered has it false and
            // would pass for a held sample.
            if (d == &firsts[index])
                firsts[index] = Delivered(), firsts[index].end = true;   // written: no longer held
            // The track is complete once the next request would fall at or past its duration, so
            // the source need not report its own end.
            if (!p->done && p->next >= p->info.duration) {
                p->done = true;
                if (const OSErr err = writer.Finish(*p))
                    return err;
            }
            // Progress is that of the track furthest behind, with finished tracks counting as
            // complete. 1e300 marks that no track is left running, and then the time of the last
            // one written is used.
            double fraction = 1, seconds = 1e300;
            for (const WriterTrack& q : tracks) {
                fraction = std::min(fraction, q.done ? 1.0 : double(q.next) / double(q.info.duration));
                seconds = std::min(seconds, q.done ? 1e300 : double(q.next) / q.info.source.scale);
            }
            if (seconds == 1e300)
                seconds = double(p->next) / p->info.source.scale;
            if (const OSErr err = progress.Update(fraction, seconds))
                return err;
        }
        for (WriterTrack& p : tracks) {
            MediaRecord& md = *p.track->media;
            if (p.encoder) {
                // The description is complete once the first sample came out.
                std::vector<UInt8> d = p.encoder->Description();
                if (d.size() >= 16) {
                    // As in Fetch, the data reference index at byte 14 is set to the file's single
                    // reference.
                    const SInt16 one = 1;
                    std::memcpy(&d[14], &one, 2);
                }
                md.descriptions.assign(1, d);
                // The track takes the size of the encoded pictures, which may differ from the
                // source's.
                if (md.handlerType == FourCC("vide") && d.size() >= sizeof(ImageDescription)) {
                    const auto* id = reinterpret_cast<const ImageDescription*>(d.data());
                    p.track->width = Fixed(id->width) << 16;
                    p.track->height = Fixed(id->height) << 16;
                }
            }
        }
        // Empty tracks keep zero timings, which never call for a finer movie scale.
        std::vector<TrackTiming> timings(tracks.size());
        for (size_t i = 0; i < tracks.size(); ++i)
            if (!tracks[i].track->media->samples.Empty())
                timings[i] = TimingOf(tracks[i], options);
        movie->timeScale = MovieScaleFor(tracks, timings, movie->timeScale);
        for (size_t i = 0; i < tracks.size(); ++i)
            if (!tracks[i].track->media->samples.Empty())
                tracks[i].track->edits = EditsOf(tracks[i], timings[i], movie->timeScale);
        QTWriteOptions writeOptions;
        writeOptions.target = &self;
        writeOptions.iso = iso;
        std::vector<UInt8> moov;
        if (const OSErr err = QTWriteMovieAtom(*movie, writeOptions, &moov))
            return err;
        const SInt64 at = writer.At();
        // Counts the header too: 1000 bytes of media in the QuickTime form end at 1036, and 1036 -
        // 20 gives 1016.
        const SInt64 mdatSize = at - mdatAt;
        if (const OSErr err = out.Write(at, moov.data(), SInt32(moov.size())))
            return err;
        if (!iso) {
            UInt8 size64[8];
            StoreBE32(size64, UInt32(UInt64(mdatSize) >> 32));
            StoreBE32(size64 + 4, UInt32(mdatSize));
            return out.Patch(28, size64, 8);
        }
        if (UInt64(mdatSize) <= 0xFFFFFFFF) {
            UInt8 size32[4];
            StoreBE32(size32, UInt32(mdatSize));
            return out.Patch(mdatAt, size32, 4);
        }
        // Past 4 GiB 'wide' and the 8-byte header become one 16-byte header.
        UInt8 big[16];
        StoreBE32(big, 1);
        StoreBE32(big + 4, FourCC("mdat"));
        // The new header starts where 'wide' did, so the atom grows by 8 bytes while the media
        // stays in place and the chunk offsets already written remain right.
        StoreBE32(big + 8, UInt32(UInt64(mdatSize + 8) >> 32));
        StoreBE32(big + 12, UInt32(mdatSize + 8));
        return out.Patch(mdatAt - 8, big, 16);
    };
    OSErr err = run();
    // Both are closed after a failure too. The first error wins: that of the run, then of the
    // progress, then of the output.
    const OSErr closedProgress = progress.Close();
    const OSErr closedOutput = opened ? out.Close() : OSErr(noErr);
    if (!err)
        err = closedProgress ? closedProgress : closedOutput;
    return err;
}
