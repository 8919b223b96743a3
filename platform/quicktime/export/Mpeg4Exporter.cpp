// The MPEG-4 exporters 'spit'/'mpg4'/'appl' and 'spit'/'M4V '/'appl': H.264 or MPEG-4 Part 2 video with
// AAC or AC-3 sound in the ISO form of our movie files. A movie reaches them only through the movie
// exporter's data-source procedures (selector 256 on 'spit'/'MooV'), so that an exporter override
// standing in front of it can serve them; procedures added to them are written the same way.

#include "ExportWriter.h"
#include "ExporterFrame.h"
#include "MovieClip.h"
#include "SourceCursor.h"

#include "platform/quicktime/private/MovieModel.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

const ExporterTraits kMpeg4Traits{FourCC("mpg4"),
                                  FourCC("appl"),
                                  movieExportMustGetSourceMediaType,
                                  0x00010000,
                                  FourCC("mpg4"),
                                  FourCC("TVOD"),
                                  FourCC("mp4 "),
                                  0,
                                  "MPEG-4",
                                  "MPEG-4"};
const ExporterTraits kM4VTraits{FourCC("M4V "),
                                FourCC("appl"),
                                movieExportMustGetSourceMediaType,
                                0x00010000,
                                FourCC("M4V "),
                                FourCC("TVOD"),
                                FourCC("m4v "),
                                0,
                                "MPEG-4 Video (M4V)",
                                "M4V"};

bool CarriedVideo(OSType c) { return c == FourCC("avc1") || c == FourCC("mp4v"); }
bool CarriedSound(OSType c) { return c == FourCC("mp4a") || c == FourCC("ac-3"); }
bool EncodedSound(OSType c) { return c == FourCC("aac ") || CarriedSound(c); }

// The codec type of a host-order description (the same word in image and sound descriptions).
OSType CodecOf(const std::vector<UInt8>& description)
{
    if (description.size() < 8)
        return 0;
    OSType c;
    std::memcpy(&c, &description[4], 4);
    return c;
}

class CMpeg4Exporter final : public CExporter {
public:
    CMpeg4Exporter(ComponentInstance self, const ExporterTraits& traits) : CExporter(self), mTraits(traits) {}

    const ExporterTraits& Traits() const override { return mTraits; }
    ComponentResult ToDataRef(const MediaDataRef& target, Movie movie, Track onlyThisTrack, TimeValue start,
                              TimeValue duration) override;
    ComponentResult FromProcedures(const MediaDataRef& target) override;
    OSErr DefaultSettings(QTAtomContainer* out) const override;

private:
    bool NamesVideoCodec() const { return mVideo.present && mVideo.spatial.codecType; }
    bool NamesSoundCodec() const { return mSound.present && mSound.format; }
    OSErr CheckSettings() const;
    // The encoder of a track: the settings' codec, else none for what the file carries as it is (unless
    // `reorders`: samples of a reordering source lose their display offsets on the way), else H.264 or AAC
    // with the defaults.
    OSErr EncoderFor(const ExportTrackInfo& info, bool reorders, std::unique_ptr<CExportEncoder>* encoder) const;
    ExportWriterOptions Options(const std::vector<ExportSource>& sources) const;

    const ExporterTraits& mTraits;
};

OSErr CMpeg4Exporter::CheckSettings() const
{
    if (NamesVideoCodec() && !CarriedVideo(mVideo.spatial.codecType))
        return paramErr;
    if (NamesSoundCodec() && !EncodedSound(mSound.format))
        return paramErr;
    return noErr;
}

OSErr CMpeg4Exporter::EncoderFor(const ExportTrackInfo& info, bool reorders,
                                 std::unique_ptr<CExportEncoder>* encoder) const
{
    encoder->reset();
    const OSType codec = CodecOf(info.firstDescription);
    if (info.source.trackType == FourCC("vide")) {
        if (NamesVideoCodec())
            return ExportMakeVideoEncoderFor(mVideo, ExportVideoInputOf(info), ExportForm::ISO, encoder);
        if (CarriedVideo(codec) && !reorders)
            return noErr;
        ExportVideoSettings v;
        v.present = true;
        v.spatial.codecType = FourCC("avc1");
        v.spatial.depth = 24;
        v.spatial.spatialQuality = codecNormalQuality;
        return ExportMakeVideoEncoderFor(v, ExportVideoInputOf(info), ExportForm::ISO, encoder);
    }
    if (info.source.trackType == FourCC("soun")) {
        if (NamesSoundCodec())
            return ExportMakeSoundEncoderFor(mSound, ExportSoundInputOf(info), ExportForm::ISO, encoder);
        if (CarriedSound(codec))
            return noErr;
        const ExportSoundInput in = ExportSoundInputOf(info);
        ExportSoundSettings s;
        s.present = true;
        s.format = FourCC("aac ");
        // Rate and channels left to the encoder: the nearest rate AAC takes, at most the channels it takes.
        s.rate = 0;
        s.channels = 0;
        s.sampleSize = 16;
        return ExportMakeSoundEncoderFor(s, in, ExportForm::ISO, encoder);
    }
    return noErr;   // other media are carried as they come
}

ExportWriterOptions CMpeg4Exporter::Options(const std::vector<ExportSource>& sources) const
{
    const bool soundOnly = std::none_of(sources.begin(), sources.end(),
                                        [](const ExportSource& s) { return s.trackType == FourCC("vide"); });
    ExportWriterOptions o;
    o.form = ExportForm::ISO;
    o.creator = mTraits.creator;
    if (soundOnly) {
        o.majorBrand = FourCC("M4A ");
        o.compatibleBrands = {FourCC("M4A "), FourCC("mp42"), FourCC("isom")};
        o.fileType = FourCC("M4A ");
    } else if (mTraits.subType == FourCC("M4V ")) {
        o.majorBrand = FourCC("M4V ");
        o.compatibleBrands = {FourCC("M4V "), FourCC("M4A "), FourCC("mp42"), FourCC("isom")};
        o.fileType = FourCC("M4V ");
    } else {
        o.majorBrand = FourCC("mp42");
        o.compatibleBrands = {FourCC("mp42"), FourCC("isom")};
        o.fileType = FourCC("mpg4");
    }
    return o;
}

ComponentResult CMpeg4Exporter::FromProcedures(const MediaDataRef& target)
{
    if (mSources.empty())
        return paramErr;
    if (const OSErr err = CheckSettings())
        return err;
    ExportWriterOptions options = Options(mSources);
    options.chooseEncoder = [this](const std::vector<ExportTrackInfo>& tracks, size_t i,
                                   std::unique_ptr<CExportEncoder>* encoder) {
        return EncoderFor(tracks[i], false, encoder);
    };
    CExportProgress progress(mProgress, mProgressRefcon, nullptr);
    return ExportWriteFromSources(target, mSources, options, progress);
}

// A source opened through the movie exporter's selector 256, closed through 257.
struct MovieSource {
    ComponentInstance from = nullptr;
    ExportSource source{};
    ExportTrackInfo info;
    std::unique_ptr<CExportEncoder> encoder;
    bool open = false;
    void Close()
    {
        if (open)
            MovieExportDisposeGetDataAndPropertiesProcs(from, source.getProperty, source.getData, source.refcon);
        open = false;
    }
    ~MovieSource() { Close(); }
};

OSErr OpenMovieSource(ComponentInstance from, OSType type, Movie movie, Track track, TimeValue start,
                      TimeValue duration, MovieSource* s)
{
    TimeScale scale = 0;
    MovieExportGetPropertyProcPtr gp = nullptr;
    MovieExportGetDataProcPtr gd = nullptr;
    SRefCon refcon = nullptr;
    if (const ComponentResult r =
            MovieExportNewGetDataAndPropertiesProcs(from, type, &scale, movie, track, start, duration, &gp, &gd, &refcon))
        return OSErr(r);
    if (!gp || !gd || scale <= 0) {
        if (gp || gd)
            MovieExportDisposeGetDataAndPropertiesProcs(from, gp, gd, refcon);
        return paramErr;
    }
    s->from = from;
    s->source = {type, scale, 0, gp, gd, refcon};
    s->open = true;
    return noErr;
}

// What the procedures tell of a source before any sample: size, sound format, and the codec the
// samples come in ('sptl' or 'ssct').
void ReadSourceInfo(MovieSource& s)
{
    ExportTrackInfo& info = s.info;
    info = ExportTrackInfo();
    info.source = s.source;
    const ExportSource& src = s.source;
    OSType codec = 0;
    if (src.trackType == FourCC("vide")) {
        Fixed w = 0, h = 0;
        if (ExportCallGetProperty(src.getProperty, src.refcon, 0, FourCC("wdth"), &w) == noErr && w >= 0x10000 &&
            w <= (16384 << 16))
            info.width = w;
        if (ExportCallGetProperty(src.getProperty, src.refcon, 0, FourCC("hegt"), &h) == noErr && h >= 0x10000 &&
            h <= (16384 << 16))
            info.height = h;
        UInt8 sptl[14] = {};
        if (ExportCallGetProperty(src.getProperty, src.refcon, 0, FourCC("sptl"), sptl) == noErr)
            std::memcpy(&codec, sptl, 4);
    } else if (src.trackType == FourCC("soun")) {
        UnsignedFixed rate = 0;
        SInt16 channels = 0;
        if (ExportCallGetProperty(src.getProperty, src.refcon, 0, FourCC("ssrt"), &rate) == noErr && rate >= 0x10000)
            info.rate = rate;
        if (ExportCallGetProperty(src.getProperty, src.refcon, 0, FourCC("sscc"), &channels) == noErr &&
            channels > 0 && channels <= 64)
            info.channels = channels;
        ExportCallGetProperty(src.getProperty, src.refcon, 0, FourCC("ssct"), &codec);
    }
    if (codec) {
        // Only its type is looked at before the first sample.
        info.firstDescription.assign(16, 0);
        std::memcpy(&info.firstDescription[4], &codec, 4);
    }
}

// Whether the track 256 would serve shows its samples in another order than it decodes them.
bool Reorders(Movie movie, Track only, OSType type)
{
    const MovieRecord* m = LookUpMovie(movie);
    if (!m)
        return false;
    const TrackRecord* t = only ? LookUpTrack(only) : nullptr;
    if (!t)
        for (const TrackRecord* q : m->tracks)
            if (q->enabled && q->media && q->media->handlerType == type) {
                t = q;
                break;
            }
    if (!t || !t->media)
        return false;
    // Offset runs change value at every run start: more than one run means offsets differ.
    return t->media->samples.OffsetRuns().size() > 1;
}

ComponentResult CMpeg4Exporter::ToDataRef(const MediaDataRef& target, Movie movie, Track onlyThisTrack,
                                          TimeValue start, TimeValue duration)
{
    MovieRecord* m = nullptr;
    const TrackRecord* only = nullptr;
    if (const OSErr err = QTLookUpExportRange(movie, onlyThisTrack, start, duration, &m, &only))
        return err;
    if (const OSErr err = CheckSettings())
        return err;
    ComponentInstance mooV = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    if (!mooV)
        return invalidComponentID;
    OSErr err = noErr;
    {
        std::vector<std::unique_ptr<MovieSource>> sources;
        std::vector<OSType> types;
        if (only)
            types.push_back(only->media ? only->media->handlerType : 0);
        else
            types = {FourCC("vide"), FourCC("soun")};
        for (OSType type : types) {
            if (type != FourCC("vide") && type != FourCC("soun")) {
                err = paramErr;   // nothing else goes into these files
                break;
            }
            auto s = std::make_unique<MovieSource>();
            const OSErr opened = OpenMovieSource(mooV, type, movie, onlyThisTrack, start, duration, s.get());
            if (opened == invalidTrack && !only)
                continue;   // the movie has no such track
            if ((err = opened))
                break;
            ReadSourceInfo(*s);
            if ((err = EncoderFor(s->info, Reorders(movie, onlyThisTrack, type), &s->encoder)))
                break;
            if (s->encoder) {
                // Asked again for the form the encoder takes.
                s->Close();
                const std::vector<UInt8>& in = s->encoder->PreferredInputDescription();
                Handle format = NewHandle(Size(in.size()));
                if (!format) {
                    err = memFullErr;
                    break;
                }
                std::memcpy(*format, in.data(), in.size());
                err = OSErr(MovieExportSetSampleDescription(mooV, format, type));
                DisposeHandle(format);
                if (!err)
                    err = OpenMovieSource(mooV, type, movie, onlyThisTrack, start, duration, s.get());
                MovieExportSetSampleDescription(mooV, nullptr, type);
                if (err)
                    break;
            }
            s->source.trackID = SInt32(sources.size()) + 1;
            sources.push_back(std::move(s));
        }
        if (!err && sources.empty())
            err = invalidMovie;
        if (!err) {
            std::vector<ExportSource> list;
            for (const auto& s : sources)
                list.push_back(s->source);
            ExportWriterOptions options = Options(list);
            options.chooseEncoder = [&](const std::vector<ExportTrackInfo>&, size_t i,
                                        std::unique_ptr<CExportEncoder>* encoder) {
                *encoder = std::move(sources[i]->encoder);
                return noErr;
            };
            // Copied samples show what the movie showed (a range past a sync sample, a priming edit),
            // when the movie exporter's own cursors serve them.
            options.presentation = [&](size_t i, TimeValue64* from, TimeValue64* length, TimeValue64* lead) {
                const ExportSource& s = sources[i]->source;
                return QTSourceCursorPresentation(s.getProperty, s.getData, s.refcon, from, length, lead);
            };
            CExportProgress progress(mProgress, mProgressRefcon, movie);
            err = ExportWriteFromSources(target, list, options, progress);
        }
    }
    CloseComponent(mooV);
    return err;
}

OSErr CMpeg4Exporter::DefaultSettings(QTAtomContainer* out) const
{
    // Ours, with the codecs of these files: H.264 at normal quality, AAC 44.1 kHz stereo.
    if (const OSErr err = ExportDefaultSettings(out))
        return err;
    QTAtomContainer c = *out;
    const QTAtom vide = QTFindChildByID(c, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
    const QTAtom sptl = vide ? QTFindChildByID(c, vide, scSpatialSettingsType, 1, nullptr) : 0;
    const QTAtom soun = QTFindChildByID(c, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
    const QTAtom ssct = soun ? QTFindChildByID(c, soun, scSoundCompressionType, 1, nullptr) : 0;
    OSErr err = sptl && ssct ? OSErr(noErr) : OSErr(paramErr);
    if (!err) {
        // The codec type leads 'sptl'; the rest stays the frame's default.
        UInt8 sptlData[14] = {'a', 'v', 'c', '1', 0, 0, 0, 0, 0, 24, 0, 0, 0x02, 0};
        err = QTSetAtomData(c, sptl, 14, sptlData);
    }
    if (!err) {
        UInt8 format[4] = {'a', 'a', 'c', ' '};
        err = QTSetAtomData(c, ssct, 4, format);
    }
    if (err) {
        QTDisposeAtomContainer(c);
        *out = nullptr;
    }
    return err;
}

template <const ExporterTraits& traits>
ComponentResult Mpeg4ExporterEntry(ComponentParameters* cp, Handle storage)
{
    return CExporter::Dispatch(cp, storage, [](ComponentInstance self) -> CExporter* {
        return new (std::nothrow) CMpeg4Exporter(self, traits);
    });
}

OSErr RegisterMpeg4Exporters()
{
    const bool mp4 = CExporter::Register(kMpeg4Traits, Mpeg4ExporterEntry<kMpeg4Traits>) != nullptr;
    const bool m4v = CExporter::Register(kM4VTraits, Mpeg4ExporterEntry<kM4VTraits>) != nullptr;
    return mp4 && m4v ? noErr : -1;
}

[[maybe_unused]] const bool kAdded = (QTAddModule(kQTModuleRankExporters, "MPEG-4 exporters", RegisterMpeg4Exporters), true);

}   // namespace
