// The QuickTime movie exporter 'spit'/'MooV'/'appl': a movie (or one of its tracks) over a range
// flattened into a self-contained movie file, samples delivered by procedures written into one, and the
// data-source cursors (selectors 256 and 257) through which every other exporter reads a movie.

#include "ExportWriter.h"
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

// Turns a movie, or sources added by a caller, into a QuickTime file along one of two paths. With
// no codec named in the settings, the movie is cut to the range and flattened directly. With one
// named, a cursor is opened on each chosen track and the set goes to ExportWriteFromSources, the
// writer that caller-supplied procedures also end in. Other hands the same kind of cursor to
// outside callers such as the MPEG-4 exporter. Cursors are opened in the name of the exporter
// instance, which ties their lifetime to it.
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

class CMovieExporter final : public CExporter {
public:
    explicit CMovieExporter(ComponentInstance self) : CExporter(self) {}
    // Cursors a caller opened through selector 256 and did not give back through 257 go with the
    // instance.
    ~CMovieExporter() override { QTDisposeCursorsOf(this); }

    const ExporterTraits& Traits() const override { return kMovieTraits; }

    ComponentResult ToDataRef(const MediaDataRef& target, Movie movie, Track onlyThisTrack, TimeValue start,
                              TimeValue duration) override;
    ComponentResult FromProcedures(const MediaDataRef& target) override;
    ComponentResult Other(ComponentParameters* cp) override;
    // Must list the same selectors as the switch in Other; a new one has to be added in both
    // places.
    bool CanDoOther(SInt16 selector) const override
    {
        return selector == kMovieExportNewGetDataAndPropertiesProcsSelect ||
               selector == kMovieExportDisposeGetDataAndPropertiesProcsSelect;
    }

private:
    // Settings can be present with a codec type of 0, which counts as no codec named and leaves
    // the samples to be copied.
    bool NamesVideoCodec() const { return mVideo.present && mVideo.spatial.codecType; }
    bool NamesSoundCodec() const { return mSound.present && mSound.format; }
    ComponentResult Recompress(const MediaDataRef& target, MovieRecord& m, const TrackRecord* only, TimeValue start,
                               TimeValue duration);
};

ComponentResult CMovieExporter::ToDataRef(const MediaDataRef& target, Movie movie, Track onlyThisTrack,
                                          TimeValue start, TimeValue duration)
{
    MovieRecord* m = nullptr;
    const TrackRecord* only = nullptr;
    if (const OSErr err = QTLookUpExportRange(movie, onlyThisTrack, start, duration, &m, &only))
        return err;
    // One named codec is enough to send the whole export through Recompress. With only a video
    // codec set, the sound track goes that way too, gets no encoder and is copied.
    if (NamesVideoCodec() || NamesSoundCodec())
        return Recompress(target, *m, only, start, duration);
    std::unique_ptr<MovieRecord> clip(QTClipMovie(*m, only, start, duration));
    CExportProgress progress(mProgress, mProgressRefcon, movie);
    // If Open fails nothing is flattened, but Close still runs. The first error wins, and Close's
    // own result is returned only when all before it went well.
    OSErr err = progress.Open();
    if (!err) {
        QTFlattenOptions options;
        options.progress = [&](double fraction, double seconds) { return progress.Update(fraction, seconds); };
        err = QTFlattenMovieToDataRef(*clip, target, kMovieTraits.creator, options);
    }
    const OSErr closed = progress.Close();
    return err ? err : closed;
}

// With codec settings the movie is read through our own cursors, which decode into the form each
// encoder takes, and written as from procedures.
ComponentResult CMovieExporter::Recompress(const MediaDataRef& target, MovieRecord& m, const TrackRecord* only,
                                           TimeValue start, TimeValue duration)
{
    // One entry per exported track. Its index in the vector is also the index in the source list
    // given to the writer, so the callbacks below can use i directly.
    struct Made {
        ExportSource source;
        std::unique_ptr<CExportEncoder> encoder;
        const TrackRecord* track = nullptr;   // set when copied samples need their display offsets
        TimeValue64 base = 0;
    };
    std::vector<Made> made;
    // Captures the vector by reference, so it closes whatever has been collected by the time it is
    // called, on the error exit as well as after the write.
    auto dispose = [&] {
        for (const Made& s : made)
            QTDisposeSourceCursor(this, s.source.getProperty, s.source.getData, s.source.refcon);
    };
    OSErr err = noErr;
    for (TrackRecord* t : m.tracks) {
        if (err)
            break;
        // A track asked for by name is exported even when disabled; without one, disabled tracks
        // are left out. Tracks with no samples are skipped here, which also makes sample 0 valid
        // for the duration read below.
        if ((only && t != only) || (!only && !t->enabled) || !t->media || t->media->samples.Empty())
            continue;
        const MediaRecord& md = *t->media;
        ExportTrackInfo info;
        info.source.scale = md.timeScale;
        info.width = t->width;
        info.height = t->height;
        if (!md.descriptions.empty())
            info.firstDescription = md.descriptions.front();
        info.firstDuration = md.samples.Duration(0);
        Made s;
        if (md.handlerType == FourCC("vide") && NamesVideoCodec())
            err = ExportMakeVideoEncoderFor(mVideo, ExportVideoInputOf(info), ExportForm::QuickTime, &s.encoder);
        else if (md.handlerType == FourCC("soun") && NamesSoundCodec())
            err = ExportMakeSoundEncoderFor(mSound, ExportSoundInputOf(info), ExportForm::QuickTime, &s.encoder);
        if (err)
            break;
        Handle format = nullptr;
        // The encoder is made before the cursor because it decides the format the cursor must
        // deliver. Without an encoder the format stays null and the samples are copied.
        if (s.encoder) {
            const std::vector<UInt8>& in = s.encoder->PreferredInputDescription();
            format = NewHandle(Size(in.size()));
            if (!format) {
                err = memFullErr;
                break;
            }
            std::memcpy(*format, in.data(), in.size());
        }
        TimeScale scale = 0;
        s.source.trackType = md.handlerType;
        // The cursor is the last thing that can fail for a track, and a successful one is stored
        // in the vector below, so the error exit finds it there to close.
        err = OSErr(QTNewSourceCursor(this, md.handlerType, &scale, &m, t, start, duration, format,
                                      &s.source.getProperty, &s.source.getData, &s.source.refcon));
        if (format)
            DisposeHandle(format);
        if (err)
            break;
        s.source.scale = scale;
        // Numbered by kept tracks: if the first of three is skipped, the other two get 1 and 2.
        s.source.trackID = SInt32(made.size()) + 1;
        // Copied samples keep the order they are shown in: the cursor times them from the range's first
        // sample.
        if (!s.encoder && md.samples.HasDisplayOffsets()) {
            // A duration of 0 stands for the rest of the movie: with a movie of 6000 and a start
            // of 1500 the span is 4500. A start past the end gives 0 rather than a negative span.
            const TimeValue64 span = duration > 0 ? TimeValue64(duration) : std::max<TimeValue64>(m.Duration() - start, 0);
            const TrackRange range = QTTrackRange(*t, start, span);
            if (!range.samples.empty())
                s.track = t, s.base = md.samples.DecodeTime(range.samples.front());
        }
        made.push_back(std::move(s));
    }
    // Reached when all tracks were skipped; the export fails before the target is handed to the
    // writer.
    if (!err && made.empty())
        err = invalidMovie;
    if (err) {
        dispose();
        return err;
    }
    std::vector<ExportSource> sources;
    for (const Made& s : made)
        sources.push_back(s.source);
    ExportWriterOptions options;
    options.form = ExportForm::QuickTime;
    options.creator = kMovieTraits.creator;
    // Moves the encoder out, so a second call for the same index would yield none.
    options.chooseEncoder = [&](const std::vector<ExportTrackInfo>&, size_t i, std::unique_ptr<CExportEncoder>* encoder) {
        *encoder = std::move(made[i].encoder);
        return noErr;
    };
    // Turns the cursor's time back into media decode time: with a base of 3000, a sample delivered
    // at 512 is looked up at 3512. The track is looked up afresh on each call before it is used,
    // and false means no offset is known.
    options.displayOffset = [&](size_t i, TimeValue64 time, SInt32* offset) {
        const TrackRecord* t = made[i].track;
        if (!t || !LookUpTrack(const_cast<TrackRecord*>(t)) || !t->media)
            return false;
        const SInt64 sample = t->media->SampleAtDecodeTime(time + made[i].base);
        if (sample < 0)
            return false;
        *offset = t->media->samples.DisplayOffset(sample);
        return true;
    };
    options.presentation = [&](size_t i, TimeValue64* from, TimeValue64* length, TimeValue64* lead) {
        const ExportSource& s = made[i].source;
        return QTSourceCursorPresentation(s.getProperty, s.getData, s.refcon, from, length, lead);
    };
    CExportProgress progress(mProgress, mProgressRefcon, &m);
    err = ExportWriteFromSources(target, sources, options, progress);
    // The cursors must stay open until the writer returns, since it pulls samples and presentation
    // from them.
    dispose();
    return err;
}

ComponentResult CMovieExporter::FromProcedures(const MediaDataRef& target)
{
    if (mSources.empty())
        return paramErr;
    ExportWriterOptions options;
    options.form = ExportForm::QuickTime;
    options.creator = kMovieTraits.creator;
    // Here the encoder is chosen from the track information the writer passes in, not from a
    // movie. A track whose medium has no codec named leaves the encoder unset and is copied.
    options.chooseEncoder = [this](const std::vector<ExportTrackInfo>& tracks, size_t i,
                                   std::unique_ptr<CExportEncoder>* encoder) -> OSErr {
        const ExportTrackInfo& t = tracks[i];
        if (t.source.trackType == FourCC("vide") && NamesVideoCodec())
            return ExportMakeVideoEncoderFor(mVideo, ExportVideoInputOf(t), ExportForm::QuickTime, encoder);
        if (t.source.trackType == FourCC("soun") && NamesSoundCodec())
            return ExportMakeSoundEncoderFor(mSound, ExportSoundInputOf(t), ExportForm::QuickTime, encoder);
        return noErr;
    };
    CExportProgress progress(mProgress, mProgressRefcon, nullptr);
    return ExportWriteFromSources(target, mSources, options, progress);
}

ComponentResult CMovieExporter::Other(ComponentParameters* cp)
{
    switch (cp->what) {
    case kMovieExportNewGetDataAndPropertiesProcsSelect:
        // The MPEG-4 exporter may come here twice for one track: first to learn its codec, then,
        // if it must encode, with a sample description set to the encoder's input form. The
        // leading plus turns the captureless lambda into a plain function pointer.
        return CallComponentFunctionWithStorage(
            this, cp,
            +[](CMovieExporter* e, OSType trackType, TimeScale* scale, Movie movie, Track track, TimeValue start,
                TimeValue duration, MovieExportGetPropertyProcPtr* getProperty, MovieExportGetDataProcPtr* getData,
                SRefCon* refcon) -> ComponentResult {
                // A format set for the other media type is not this cursor's.
                const SampleDescriptionHandle format =
                    e->mSampleDescriptionType == trackType ? e->mSampleDescription : nullptr;
                return QTNewSourceCursor(e, trackType, scale, movie, track, start, duration, format,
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
    // The nothrow form gives Dispatch a null pointer when memory runs out, instead of an exception
    // crossing the component call.
    return CExporter::Dispatch(cp, storage, [](ComponentInstance self) -> CExporter* {
        return new (std::nothrow) CMovieExporter(self);
    });
}

OSErr RegisterMovieExporters()
{
    return CExporter::Register(kMovieTraits, MovieExporterEntry) ? noErr : -1;
}

// The initializer exists for its side effect: it hands the registration function to the module
// list during static initialization, and the comma expression then yields true.
[[maybe_unused]] const bool kAdded = (QTAddModule(kQTModuleRankExporters, "movie exporters", RegisterMovieExporters), true);

}   // namespace
