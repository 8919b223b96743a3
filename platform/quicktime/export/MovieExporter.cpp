// The QuickTime movie exporter 'spit'/'MooV'/'appl': a movie (or one of its tracks) over a range
// flattened into a self-contained movie file, samples delivered by procedures written into one, and the
// data-source cursors (selectors 256 and 257) through which every other exporter reads a movie.

#include "ExporterFrame.h"
#include "MovieClip.h"
#include "SourceCursor.h"

#include "platform/quicktime/private/MovieFile.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

const ExporterTraits kMovieTraits{FourCC("MooV"),
                                  FourCC("appl"),
                                  movieExportMustGetSourceMediaType,
                                  0x00010000,
                                  FourCC("MooV"),
                                  FourCC("TVOD"),
                                  FourCC("mov "),
                                  0,
                                  "QuickTime Movie",
                                  "QuickTime Movie"};

void Put32(UInt8* p, UInt32 v) { p[0] = UInt8(v >> 24), p[1] = UInt8(v >> 16), p[2] = UInt8(v >> 8), p[3] = UInt8(v); }

// One data source of an export from procedures, and the media it fills.
struct ProcedureTrack {
    ExportSource source;
    TimeValue64 duration = 0;   // in the source's scale
    TimeValue64 next = 0;       // the next requested time
    bool done = false;
    Fixed width = 0, height = 0;
    // Sound format from the properties, for samples delivered without a description.
    UnsignedFixed rate = 0;
    OSType format = 0;
    SInt16 channels = 0, sampleSize = 0;
    TrackRecord* track = nullptr;   // owned by the movie
};

// A description for samples delivered without one, from the source's properties.
std::vector<UInt8> DefaultDescription(const ProcedureTrack& p, OSType descType)
{
    if (p.source.trackType == FourCC("vide")) {
        std::vector<UInt8> d(sizeof(ImageDescription), 0);
        auto* id = reinterpret_cast<ImageDescription*>(d.data());
        id->idSize = sizeof(ImageDescription);
        id->cType = descType ? descType : FourCC("2vuy");
        id->dataRefIndex = 1;
        id->width = SInt16(p.width >> 16);
        id->height = SInt16(p.height >> 16);
        id->hRes = id->vRes = 72 << 16;
        id->frameCount = 1;
        id->depth = 24;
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
    sd->sampleRate = p.rate ? p.rate : UnsignedFixed(p.source.scale) << 16;
    return d;
}

class CMovieExporter final : public CExporter {
public:
    explicit CMovieExporter(ComponentInstance self) : CExporter(self) {}
    ~CMovieExporter() override { QTDisposeCursorsOf(this); }

    const ExporterTraits& Traits() const override { return kMovieTraits; }

    ComponentResult ToDataRef(const MediaDataRef& target, Movie movie, Track onlyThisTrack, TimeValue start,
                              TimeValue duration) override;
    ComponentResult FromProcedures(const MediaDataRef& target) override;
    ComponentResult Other(ComponentParameters* cp) override;
    bool CanDoOther(SInt16 selector) const override
    {
        return selector == kMovieExportNewGetDataAndPropertiesProcsSelect ||
               selector == kMovieExportDisposeGetDataAndPropertiesProcsSelect;
    }

private:
    OSErr ReadProperties(ProcedureTrack& p);
};

ComponentResult CMovieExporter::ToDataRef(const MediaDataRef& target, Movie movie, Track onlyThisTrack,
                                          TimeValue start, TimeValue duration)
{
    MovieRecord* m = LookUpMovie(movie);
    if (!m)
        return invalidMovie;
    const TrackRecord* only = nullptr;
    if (onlyThisTrack) {
        only = LookUpTrack(onlyThisTrack);
        if (!only || only->movie != m)
            return invalidTrack;
    }
    if (start < 0 || duration < 0)
        return paramErr;
    std::unique_ptr<MovieRecord> clip(QTClipMovie(*m, only, start, duration));
    CExportProgress progress(mProgress, mProgressRefcon, movie);
    OSErr err = progress.Open();
    if (!err) {
        QTFlattenOptions options;
        options.progress = [&](double fraction, double seconds) { return progress.Update(fraction, seconds); };
        err = QTFlattenMovieToDataRef(*clip, target, kMovieTraits.creator, options);
    }
    const OSErr closed = progress.Close();
    return err ? err : closed;
}

OSErr CMovieExporter::ReadProperties(ProcedureTrack& p)
{
    const ExportSource& s = p.source;
    TimeRecord dura{};
    // Without a duration the export cannot be laid out: that status ends it.
    if (const OSErr err = ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("dura"), &dura))
        return err;
    if (dura.value <= 0)
        return invalidDuration;
    const TimeScale scale = dura.scale > 0 ? dura.scale : s.scale;
    p.duration = TimeValue64((__int128(dura.value) * s.scale + scale - 1) / scale);
    // Everything else is optional: a refusal, or an answer that cannot be used, leaves the default.
    if (s.trackType == FourCC("vide")) {
        Fixed w = 0, h = 0;
        if (ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("wdth"), &w) == noErr && w >= 0x10000 &&
            w <= (16384 << 16))
            p.width = w;
        if (ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("hegt"), &h) == noErr && h >= 0x10000 &&
            h <= (16384 << 16))
            p.height = h;
    } else if (s.trackType == FourCC("soun")) {
        UInt8 asbd[40] = {};
        if (ExportCallGetProperty(s.getProperty, s.refcon, s.trackID, FourCC("isbd"), asbd) == noErr) {
            Float64 rate = 0;
            UInt32 formatID = 0, channels = 0, bits = 0;
            std::memcpy(&rate, asbd, 8);
            std::memcpy(&formatID, asbd + 8, 4);
            std::memcpy(&channels, asbd + 28, 4);
            std::memcpy(&bits, asbd + 32, 4);
            if (rate >= 1 && rate < 65536)
                p.rate = UnsignedFixed(rate * 65536);
            if (channels > 0 && channels <= 64)
                p.channels = SInt16(channels);
            if (bits > 0 && bits <= 64)
                p.sampleSize = SInt16(bits);
            if (formatID && formatID != FourCC("lpcm"))
                p.format = formatID;
        }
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

ComponentResult CMovieExporter::FromProcedures(const MediaDataRef& target)
{
    if (mSources.empty())
        return paramErr;
    std::vector<ProcedureTrack> tracks;
    for (const ExportSource& s : mSources) {
        ProcedureTrack p;
        p.source = s;
        tracks.push_back(p);
    }
    std::unique_ptr<MovieRecord> movie(new MovieRecord);
    CExportProgress progress(mProgress, mProgressRefcon, nullptr);
    CExportOutput out;
    const MediaDataRef self{target.type, target.bytes, 0};

    auto run = [&]() -> OSErr {
        for (ProcedureTrack& p : tracks)
            if (const OSErr err = ReadProperties(p))
                return err;
        if (const OSErr err = out.Open(target, kMovieTraits.creator))
            return err;
        // 'ftyp', then an 'mdat' with a 64-bit size, known only at the end.
        UInt8 head[20 + 16] = {};
        Put32(head, 20);
        Put32(head + 4, FourCC("ftyp"));
        Put32(head + 8, FourCC("qt  "));
        Put32(head + 12, 0x20050300);
        Put32(head + 16, FourCC("qt  "));
        Put32(head + 20, 1);
        Put32(head + 24, FourCC("mdat"));
        if (const OSErr err = out.Write(0, head, sizeof(head)))
            return err;
        SInt64 at = sizeof(head);

        for (ProcedureTrack& p : tracks) {
            TrackRecord* t = new TrackRecord;
            t->movie = movie.get();
            t->id = p.source.trackID;
            t->width = p.width;
            t->height = p.height;
            t->volume = p.source.trackType == FourCC("soun") ? 0x100 : 0;
            MediaRecord* md = new MediaRecord;
            md->track = t;
            t->media = md;
            md->handlerType = p.source.trackType;
            md->timeScale = p.source.scale;
            md->dataRefs.push_back(self);
            movie->tracks.push_back(t);
            movie->nextTrackID = std::max(movie->nextTrackID, t->id + 1);
            p.track = t;
        }
        if (const OSErr err = progress.Open())
            return err;

        std::vector<UInt8> lastDescription;
        while (true) {
            // The source furthest behind in time goes next, so the samples come out interleaved.
            ProcedureTrack* p = nullptr;
            for (ProcedureTrack& q : tracks)
                if (!q.done && (!p || double(q.next) / q.source.scale < double(p->next) / p->source.scale))
                    p = &q;
            if (!p)
                break;
            MovieExportGetDataParams params{};
            params.recordSize = sizeof(params);
            params.trackID = p->source.trackID;
            params.sourceTimeScale = p->source.scale;
            params.requestedTime = TimeValue(p->next);
            const OSErr got = ExportCallGetData(p->source.getData, p->source.refcon, &params);
            if (got == eofErr || (got == noErr && params.dataSize == 0)) {
                p->done = true;
                continue;
            }
            if (got)
                return got;
            if (!params.dataPtr || params.dataSize < 0)
                return paramErr;
            SInt32 count = std::max<SInt32>(params.actualSampleCount, 1);
            TimeValue perSample = params.durationPerSample;
            if (perSample <= 0)
                return paramErr;   // a source that does not advance would never end
            if (params.dataSize % count)
                count = 1, perSample = TimeValue(std::min<SInt64>(SInt64(perSample) * params.actualSampleCount, 0x7FFFFFFF));
            MediaRecord& md = *p->track->media;
            std::vector<UInt8> description;
            if (params.desc && IsHandleValid(params.desc) && GetHandleSize(params.desc) >= 16) {
                const UInt8* d = reinterpret_cast<const UInt8*>(*params.desc);
                description.assign(d, d + GetHandleSize(params.desc));
                const SInt16 one = 1;
                std::memcpy(&description[14], &one, 2);
            } else {
                description = DefaultDescription(*p, params.descType);
            }
            SInt32 descIndex = SInt32(md.descriptions.size());
            if (md.descriptions.empty() || md.descriptions.back() != description) {
                md.descriptions.push_back(description);
                descIndex = SInt32(md.descriptions.size());
            }
            if (p->source.trackType == FourCC("vide") && (!p->width || !p->height) &&
                description.size() >= sizeof(ImageDescription)) {
                const auto* id = reinterpret_cast<const ImageDescription*>(description.data());
                p->width = p->track->width = Fixed(id->width) << 16;
                p->height = p->track->height = Fixed(id->height) << 16;
            }
            const UInt32 each = UInt32(params.dataSize / count);
            md.AppendChunk(descIndex, out.Base() + at, std::vector<UInt32>(size_t(count), each),
                           std::vector<TimeValue>(size_t(count), perSample), {},
                           std::vector<UInt8>(size_t(count), (params.sampleFlags & mediaSampleNotSync) ? 0 : 1));
            if (const OSErr err = out.Write(at, params.dataPtr, params.dataSize))
                return err;
            at += params.dataSize;
            const TimeValue64 advanced = TimeValue64(params.actualTime) + TimeValue64(count) * perSample;
            p->next = std::max(advanced, p->next + 1);
            if (p->next >= p->duration)
                p->done = true;
            double fraction = 1, seconds = 1e300;
            for (const ProcedureTrack& q : tracks) {
                fraction = std::min(fraction, q.done ? 1.0 : double(q.next) / double(q.duration));
                seconds = std::min(seconds, q.done ? 1e300 : double(q.next) / q.source.scale);
            }
            if (seconds == 1e300)
                seconds = double(p->next) / p->source.scale;
            if (const OSErr err = progress.Update(fraction, seconds))
                return err;
        }
        for (ProcedureTrack& p : tracks) {
            MediaRecord& md = *p.track->media;
            const TimeValue64 d = MediaToMovieTime(md.DecodeEnd(), md.timeScale, movie->timeScale, 0x10000);
            if (d > 0)
                p.track->edits.push_back({d, 0, 0x10000});
        }
        QTWriteOptions options;
        options.target = &self;
        std::vector<UInt8> moov;
        if (const OSErr err = QTWriteMovieAtom(*movie, options, &moov))
            return err;
        const SInt64 mdatSize = at - 20;
        if (const OSErr err = out.Write(at, moov.data(), SInt32(moov.size())))
            return err;
        UInt8 size64[8];
        Put32(size64, UInt32(UInt64(mdatSize) >> 32));
        Put32(size64 + 4, UInt32(mdatSize));
        return out.Patch(28, size64, 8);
    };
    OSErr err = run();
    const OSErr closedProgress = progress.Close();
    const OSErr closedOutput = out.Close();
    if (!err)
        err = closedProgress ? closedProgress : closedOutput;
    return err;
}

ComponentResult CMovieExporter::Other(ComponentParameters* cp)
{
    switch (cp->what) {
    case kMovieExportNewGetDataAndPropertiesProcsSelect:
        return CallComponentFunctionWithStorage(
            this, cp,
            +[](CMovieExporter* e, OSType trackType, TimeScale* scale, Movie movie, Track track, TimeValue start,
                TimeValue duration, MovieExportGetPropertyProcPtr* getProperty, MovieExportGetDataProcPtr* getData,
                SRefCon* refcon) -> ComponentResult {
                return QTNewSourceCursor(e, trackType, scale, movie, track, start, duration, e->mSampleDescription,
                                         getProperty, getData, refcon);
            });
    case kMovieExportDisposeGetDataAndPropertiesProcsSelect:
        return CallComponentFunctionWithStorage(
            this, cp,
            +[](CMovieExporter* e, MovieExportGetPropertyProcPtr getProperty, MovieExportGetDataProcPtr getData,
                SRefCon refcon) -> ComponentResult { return QTDisposeSourceCursor(e, getProperty, getData, refcon); });
    default:
        return badComponentSelector;
    }
}

ComponentResult MovieExporterEntry(ComponentParameters* cp, Handle storage)
{
    return CExporter::Dispatch(cp, storage, [](ComponentInstance self) -> CExporter* {
        return new (std::nothrow) CMovieExporter(self);
    });
}

OSErr RegisterMovieExporters()
{
    return CExporter::Register(kMovieTraits, MovieExporterEntry) ? noErr : -1;
}

[[maybe_unused]] const bool kAdded = (QTAddModule(kQTModuleRankExporters, "movie exporters", RegisterMovieExporters), true);

}   // namespace
