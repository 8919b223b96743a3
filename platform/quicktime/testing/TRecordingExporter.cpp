/*
 * Registers a QuickTime movie export component that logs the calls it receives and keeps the media
 * samples it pulls, so a test can inspect both. The component's refcon holds a number, which Entry
 * looks up in a process-wide table to find the owning exporter before it dispatches the selector.
 * Exports to a file or data reference borrow the data procedures of the default 'MooV' exporter,
 * while exports from procedures use sources added beforehand. Both ways end by writing a small
 * tagged file and storing the samples in the owner. The owner's record is shared by its instances
 * and guarded by its mutex.
 */
#include <QuickTimeTesting/TRecordingExporter.h>

#include "../private/DataHandlers.h"
#include "../private/MovieModel.h"

#include <ByteOrder.h>
#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>

namespace {

struct Exporters {
    // Guards both the table and the counter; it is a different lock from each exporter's own
    // mLock.
    std::mutex lock;
    std::map<SInt32, TRecordingExporter*> byID;
    // Numbering starts at 1, so a refcon of zero matches no exporter.
    SInt32 next = 1;
};
Exporters& All()
{
    // Allocated once and not deleted, so exporters destroyed during process exit still find the
    // table.
    static Exporters* e = new Exporters;
    return *e;
}

// Copies the contents, so the result outlives the handle. The handle must not be null, since it is
// dereferenced before its size is asked for; callers check this first.
std::vector<UInt8> BytesOf(Handle h)
{
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    return std::vector<UInt8>(p, p + GetHandleSize(h));
}

}   // namespace

// One open instance: the procedures it was given.
struct RecordingExporterInstance {
    // Not owned. The exporter closes its open instances in its destructor, so this pointer stays
    // good for as long as an instance lives.
    TRecordingExporter* owner;
    struct Source {
        OSType type;
        TimeScale scale;
        // Becomes the trackID in each request and in the recorded samples: the 1-based position
        // for added sources, or 1 for video and 2 for sound in a movie export.
        SInt32 id;
        // Kept with the source, but Pull asks for data alone and does not call it.
        MovieExportGetPropertyProcPtr getProperty;
        MovieExportGetDataProcPtr getData;
        SRefCon refcon;
    };
    std::vector<Source> sources;
    // Starts as a copy of the owner's configured settings and can be replaced for this instance
    // without touching the owner's.
    std::vector<UInt8> settings;

    // Pulls one source to its end; the samples go to the owner's record.
    OSErr Pull(const Source& s, std::vector<RecordedExportSample>* got)
    {
        // Each request asks for the time where the previous sample ended, starting from zero. With
        // actualTime 0, one sample and a duration of 1001, the next request is for 1001.
        TimeValue t = 0;
        for (;;) {
            MovieExportGetDataParams p{};
            p.recordSize = sizeof(p);
            p.trackID = s.id;
            p.sourceTimeScale = s.scale;
            p.requestedTime = t;
            // An eofErr from the source comes back through here like any other error; the callers
            // treat it as a normal end.
            const OSErr err = StatusOfCall([&] { return OSErr(s.getData(s.refcon, &p)); });
            if (err)
                return err;
            // A successful call that delivers no data also ends the source, and counts as success.
            if (p.dataSize <= 0 || !p.dataPtr)
                return noErr;
            // The bytes are copied before the next request, because the source may reuse its
            // buffer.
            const UInt8* d = reinterpret_cast<const UInt8*>(p.dataPtr);
            got->push_back({s.id, s.type, p.actualTime, p.actualSampleCount, p.durationPerSample, p.sampleFlags,
                            p.descType, std::vector<UInt8>(d, d + p.dataSize)});
            // A sample count of zero is taken as one, so the time still moves on by one duration.
            const TimeValue next = p.actualTime + std::max<SInt32>(p.actualSampleCount, 1) * p.durationPerSample;
            // The time must grow with each round, or the loop would ask for the same sample
            // without end. A sample of zero duration at time 0 gives next = 0 and stops here,
            // though that sample has already been recorded.
            if (next <= t)
                return paramErr;
            t = next;
        }
    }

    // Layout: the tag, the sample count, one 16-byte record per sample (track, type, time,
    // length), then the sample bytes in the same order. No offsets are stored, so a reader adds up
    // the lengths. With two samples of 3 and 5 bytes the data begins at 8 + 2 * 16 = 40, the
    // second sample at 43, and the file is 48 bytes long.
    OSErr Write(const MediaDataRef& target, const std::vector<RecordedExportSample>& samples)
    {
        std::vector<UInt8> out;
        AppendBE32(out, kRecordingExportTag);
        AppendBE32(out, UInt32(samples.size()));
        for (const RecordedExportSample& s : samples) {
            AppendBE32(out, UInt32(s.trackID));
            AppendBE32(out, s.trackType);
            AppendBE32(out, UInt32(s.time));
            AppendBE32(out, UInt32(s.bytes.size()));
        }
        for (const RecordedExportSample& s : samples)
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        // The output replaces the target, whatever the handler's create leaves of it.
        CDataHandlerWriter w;
        if (const OSErr err = w.Open(target.type, target.bytes, true, true, FourCC("test"), 0))
            return err;
        if (const OSErr err = w.Write(0, out.data(), SInt32(out.size())))
            return err;
        SInt64 size = 0;
        if (const OSErr err = w.Size(&size))
            return err;
        // A longer file from earlier would leave old bytes after the new data, so the end is
        // pulled back to what was just written. A file of equal length needs nothing.
        if (size > SInt64(out.size())) {
            const wide end{UInt32(out.size()), 0};
            if (const ComponentResult err = DataHSetFileSize64(w.Handler(), &end))
                return OSErr(err);
        }
        return w.Close();
    }

    // Stores the samples even when pulling or writing failed, so a test can see how far the export
    // got. After a failed pull nothing is written to the target.
    OSErr Finish(const MediaDataRef& target, OSErr pulled, std::vector<RecordedExportSample> samples)
    {
        const OSErr written = pulled ? pulled : Write(target, samples);
        std::lock_guard<std::mutex> hold(owner->mLock);
        owner->mSamples = std::move(samples);
        return written;
    }

    OSErr ToDataRef(const MediaDataRef& target, Movie movie, Track track, TimeValue start, TimeValue duration)
    {
        // This component supplies the procedures that read the movie; it does not write the
        // output.
        ComponentInstance moov = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        if (!moov)
            return noDataHandler;
        std::vector<RecordedExportSample> samples;
        OSErr result = noErr;
        std::map<OSType, OSErr> pulls;
        // Video is pulled to its end before sound, so the samples are grouped by type rather than
        // interleaved by time.
        for (OSType type : {FourCC("vide"), FourCC("soun")}) {
            // The wanted format has to be set before the procedures are requested, so that the
            // exporter can take it into account. Types without an entry in the options keep the
            // exporter's own choice.
            const auto format = owner->mOptions.sampleDescriptions.find(type);
            if (format != owner->mOptions.sampleDescriptions.end()) {
                Handle h = nullptr;
                PtrToHand(format->second.data(), &h, Size(format->second.size()));
                (void)CallComponent(moov, kMovieExportSetSampleDescriptionSelect, h, type);
                DisposeHandle(h);
            }
            TimeScale scale = 0;
            MovieExportGetPropertyProcPtr gp = nullptr;
            MovieExportGetDataProcPtr gd = nullptr;
            SRefCon refcon = nullptr;
            const ComponentResult r = MovieExportNewGetDataAndPropertiesProcs(moov, type, &scale, movie, track, start,
                                                                              duration, &gp, &gd, &refcon);
            // A type that yields no procedures, such as sound in a silent movie, is noted in the
            // pull results but does not fail the export.
            if (r != noErr || !gd) {
                pulls[type] = OSErr(r);
                continue;
            }
            const OSErr pulled = Pull({type, scale, SInt32(type == FourCC("vide") ? 1 : 2), gp, gd, refcon}, &samples);
            pulls[type] = pulled;
            // The first real error becomes the result, but the other type is still pulled and
            // recorded.
            if (pulled != noErr && pulled != eofErr && !result)
                result = pulled;
            (void)MovieExportDisposeGetDataAndPropertiesProcs(moov, gp, gd, refcon);
        }
        CloseComponent(moov);
        {
            // The lock is released before Finish is called, because Finish takes the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> hold(owner->mLock);
            owner->mPulls = pulls;
        }
        return Finish(target, result, std::move(samples));
    }

    // Pulls the sources in the order they were added. The list is left as it was, so a second
    // export on this instance asks the same procedures again. Results are keyed by media type:
    // with two video sources, the entry for 'vide' is that of the later one.
    OSErr FromProcedures(const MediaDataRef& target)
    {
        std::vector<RecordedExportSample> samples;
        OSErr result = noErr;
        std::map<OSType, OSErr> pulls;
        for (const Source& s : sources) {
            const OSErr pulled = Pull(s, &samples);
            pulls[s.type] = pulled;
            if (pulled != noErr && pulled != eofErr && !result)
                result = pulled;
        }
        {
            std::lock_guard<std::mutex> hold(owner->mLock);
            owner->mPulls = pulls;
        }
        return Finish(target, result, std::move(samples));
    }
};

TRecordingExporter::TRecordingExporter(RecordingExporterOptions options) : mOptions(std::move(options))
{
    // A Pascal string: one length byte, then at most 255 characters. The name "Test" becomes five
    // bytes, the first being 4. mOptions is read here because the parameter has already been moved
    // from.
    std::string pascal(1, char(std::min<size_t>(mOptions.name.size(), 255)));
    pascal += mOptions.name.substr(0, 255);
    Handle name = nullptr;
    (void)PtrToHand(pascal.data(), &name, Size(pascal.size()));
    SInt32 id;
    {
        Exporters& all = All();
        std::lock_guard<std::mutex> hold(all.lock);
        // Taken under the lock, so two exporters built at the same time get different ids.
        id = all.next++;
        all.byID[id] = this;
    }
    mComponent = RegisterComponent(&mOptions.description, Entry, 0, name, nullptr, nullptr);
    if (name)
        DisposeHandle(name);
    // Entry finds its exporter through this refcon, so the id must be in place before anyone opens
    // the component.
    if (mComponent)
        SetComponentRefcon(mComponent, id);
}

TRecordingExporter::~TRecordingExporter()
{
    // Works on a copy with the lock released: CloseComponent comes back into Entry, which takes
    // mLock and removes the instance from mOpen. Holding the lock here would deadlock, and walking
    // mOpen itself would break the iteration.
    std::vector<ComponentInstance> open;
    {
        std::lock_guard<std::mutex> hold(mLock);
        open = mOpen;
    }
    for (ComponentInstance ci : open)
        (void)CloseComponent(ci);
    // Read while the component is still registered.
    SInt32 id = mComponent ? GetComponentRefcon(mComponent) : 0;
    if (mComponent)
        (void)UnregisterComponent(mComponent);
    Exporters& all = All();
    std::lock_guard<std::mutex> hold(all.lock);
    // Comes last, since the close calls above still have to find this exporter in the table.
    all.byID.erase(id);
}

// Returns a copy taken under the lock, so the caller can read it while further calls are being
// recorded.
std::vector<RecordedExportCall> TRecordingExporter::Calls() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mCalls;
}

// Filters a snapshot and keeps the order in which the calls arrived.
std::vector<RecordedExportCall> TRecordingExporter::CallsOf(SInt16 selector) const
{
    std::vector<RecordedExportCall> out;
    for (const RecordedExportCall& c : Calls())
        if (c.selector == selector)
            out.push_back(c);
    return out;
}

std::vector<RecordedExportSample> TRecordingExporter::Samples() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mSamples;
}

// Holds the outcome for each media type in the latest export, where eofErr is as good as noErr. A
// type that was not attempted has no entry.
std::map<OSType, OSErr> TRecordingExporter::PullResults() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mPulls;
}

ComponentResult TRecordingExporter::Entry(ComponentParameters* cp, Handle storage)
{
    const ComponentInstance self = ComponentParametersInstance(cp);
    TRecordingExporter* owner = nullptr;
    {
        Exporters& all = All();
        std::lock_guard<std::mutex> hold(all.lock);
        // The Component Manager accepts an instance where a component is expected, so the refcon
        // can be read from the instance itself.
        const auto at = all.byID.find(GetComponentRefcon(reinterpret_cast<::Component>(self)));
        owner = at == all.byID.end() ? nullptr : at->second;
    }
    if (!owner)
        return badComponentSelector;
    RecordedExportCall call{cp->what, {}};
    // Parameters are counted as four-byte slots: a paramSize of 24 gives six arguments.
    for (int i = 0; i < cp->paramSize / 4; ++i)
        call.arguments.push_back(ComponentParameter(cp, i));
    {
        std::lock_guard<std::mutex> hold(owner->mLock);
        // Logged before the dispatch, so calls that are refused or fail appear in the record too.
        owner->mCalls.push_back(call);
    }
    auto* inst = reinterpret_cast<RecordingExporterInstance*>(storage);
    auto arg = [&](int i) { return ComponentParameter(cp, i); };
    return ComponentEntryGuard([&]() -> ComponentResult {
        // These selectors are answered without instance storage: open has yet to create it, and
        // close may come after an open that failed, where deleting null does nothing.
        switch (cp->what) {
        case kComponentOpenSelect: {
            auto* made = new RecordingExporterInstance{owner, {}, owner->mOptions.settings};
            SetComponentInstanceStorage(self, reinterpret_cast<Handle>(made));
            std::lock_guard<std::mutex> hold(owner->mLock);
            owner->mOpen.push_back(self);
            return noErr;
        }
        case kComponentCloseSelect: {
            delete inst;
            std::lock_guard<std::mutex> hold(owner->mLock);
            owner->mOpen.erase(std::remove(owner->mOpen.begin(), owner->mOpen.end(), self), owner->mOpen.end());
            return noErr;
        }
        case kComponentVersionSelect:
            return owner->mOptions.version;
        case kComponentCanDoSelect: {
            // Selectors the options don't mention are reported as supported, whether or not Entry
            // handles them. A test lists the ones it wants denied.
            const auto at = owner->mOptions.canDo.find(SInt16(arg(0)));
            if (at != owner->mOptions.canDo.end())
                return at->second;
            return 1;
        }
        default:
            break;
        }
        // Everything below uses the storage set up by open.
        if (!inst)
            return badComponentInstance;
        switch (cp->what) {
        case kMovieExportToDataRefSelect: {
            Handle ref = reinterpret_cast<Handle>(arg(0));
            if (!ref || !IsHandleValid(ref))
                return nilHandleErr;
            return inst->ToDataRef({OSType(arg(1)), BytesOf(ref), 0}, reinterpret_cast<Movie>(arg(2)),
                                   reinterpret_cast<Track>(arg(3)), TimeValue(arg(4)), TimeValue(arg(5)));
        }
        case kMovieExportToFileSelect: {
            const auto* spec = reinterpret_cast<const FSSpec*>(arg(0));
            if (!spec)
                return paramErr;
            // An empty name with the parent's directory ID describes the folder itself, and
            // FSpMakeFSRef needs that folder to exist. The output file is then named by folder
            // plus name, so it need not exist yet.
            FSSpec folder{};
            FSRef parent;
            if (const OSErr err = FSMakeFSSpec(spec->vRefNum, spec->parID, nullptr, &folder))
                return err;
            if (const OSErr err = FSpMakeFSRef(&folder, &parent))
                return err;
            // The name is in the system encoding, as the File Manager reads it; no longer than its field.
            if (spec->name[0] >= sizeof spec->name)
                return bdNamErr;
            CFStringRef text = CFStringCreateWithPascalString(nullptr, spec->name, kCFStringEncodingMacRoman);
            if (!text)
                return bdNamErr;
            std::vector<UniChar> name(size_t(CFStringGetLength(text)));
            CFStringGetCharacters(text, CFRangeMake(0, CFIndex(name.size())), name.data());
            CFRelease(text);
            AliasHandle alias = nullptr;
            if (const OSErr err = FSNewAliasMinimalUnicode(&parent, name.size(), name.data(), &alias, nullptr))
                return err;
            // Takes its own copy of the alias, which is why the handle can be disposed before the
            // export starts.
            const MediaDataRef target{FourCC("alis"), BytesOf(reinterpret_cast<Handle>(alias)), 0};
            DisposeHandle(reinterpret_cast<Handle>(alias));
            // The arguments sit one place earlier than in the data reference call, as there is no
            // reference type among them.
            return inst->ToDataRef(target, reinterpret_cast<Movie>(arg(1)), reinterpret_cast<Track>(arg(2)),
                                   TimeValue(arg(3)), TimeValue(arg(4)));
        }
        case kMovieExportFromProceduresToDataRefSelect: {
            Handle ref = reinterpret_cast<Handle>(arg(0));
            if (!ref || !IsHandleValid(ref))
                return nilHandleErr;
            return inst->FromProcedures({OSType(arg(1)), BytesOf(ref), 0});
        }
        case kMovieExportAddDataSourceSelect: {
            auto* id = reinterpret_cast<SInt32*>(arg(2));
            if (!id)
                return paramErr;
            // The first source gets 1, the next 2. Sources are not removed, so ids stay unique
            // within an instance.
            const SInt32 n = SInt32(inst->sources.size()) + 1;
            inst->sources.push_back({OSType(arg(0)), TimeScale(arg(1)), n,
                                     reinterpret_cast<MovieExportGetPropertyProcPtr>(arg(3)),
                                     reinterpret_cast<MovieExportGetDataProcPtr>(arg(4)),
                                     reinterpret_cast<SRefCon>(arg(5))});
            *id = n;
            return noErr;
        }
        case kMovieExportGetSettingsAsAtomContainerSelect: {
            auto* out = reinterpret_cast<QTAtomContainer*>(arg(0));
            if (!out)
                return paramErr;
            // With no settings the caller still gets a valid, empty container. Either way the new
            // handle belongs to the caller.
            if (inst->settings.empty())
                return QTNewAtomContainer(out);
            return PtrToHand(inst->settings.data(), out, Size(inst->settings.size()));
        }
        case kMovieExportSetSettingsFromAtomContainerSelect: {
            Handle c = reinterpret_cast<Handle>(arg(0));
            if (!c || !IsHandleValid(c))
                return nilHandleErr;
            // Stored byte for byte without looking at the atoms, so a later get returns exactly
            // what was set.
            inst->settings = BytesOf(c);
            return noErr;
        }
        // Accepts any movie; the call's arguments are in the log for the test to check.
        case kMovieExportValidateSelect:
            if (auto* valid = reinterpret_cast<Boolean*>(arg(2)))
                *valid = true;
            return noErr;
        // Shows no dialog and answers as if the user had confirmed it, so tests run unattended.
        case kMovieExportDoUserDialogSelect:
            if (auto* canceled = reinterpret_cast<Boolean*>(arg(5)))
                *canceled = false;
            return noErr;
        // Accepted without effect, beyond the entry in the call log.
        case kMovieExportSetProgressProcSelect:
        case kMovieExportSetGetMoviePropertyProcSelect:
        case kMovieExportSetSampleDescriptionSelect:
            return noErr;
        default:
            return badComponentSelector;
        }
    });
}
