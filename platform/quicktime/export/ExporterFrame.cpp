/*
 * Carries an export component from selector to output: Dispatch creates the exporter on open,
 * keeps its pointer as the instance storage and routes later selectors through ExporterCalls to
 * the members. Settings arrive as an atom container, are parsed into structs and kept as raw
 * bytes, so they can be handed back unchanged. Both file and data-reference targets end in the
 * virtual ToDataRef, which a concrete exporter supplies together with FromProcedures. The progress
 * and output classes keep the state of one export: each must be opened before use, and output
 * positions only move forward apart from a single patch.
 */
#include "ExporterFrame.h"

#include <ByteOrder.h>
#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>
#include <ExceptionStatus.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// A leaf's data under parent (ID 1, else the first of the type) if it has n bytes (n 0: any).
bool Leaf(QTAtomContainer c, QTAtom parent, OSType type, SInt32 n, std::vector<UInt8>* out)
{
    // ID 1 is preferred, but a client may have numbered its atoms differently, so the first atom
    // of the type is taken when no ID 1 exists.
    QTAtom a = QTFindChildByID(c, parent, type, 1, nullptr);
    if (!a)
        a = QTFindChildByIndex(c, parent, type, 1, nullptr);
    if (!a)
        return false;
    SInt32 size = 0;
    Ptr p = nullptr;
    // A leaf of the wrong size counts as absent, so callers can index up to n bytes without
    // checking again. On any failure out keeps its previous contents, which is why callers look at
    // it only after a true result.
    if (QTGetAtomDataPtr(c, a, &size, &p) != noErr || (n && size != n))
        return false;
    // The pointer leads into the container's own relocatable block, so the bytes are copied out at
    // once. assign replaces what was there, which lets a caller reuse one vector for leaf after
    // leaf.
    out->assign(reinterpret_cast<const UInt8*>(p), reinterpret_cast<const UInt8*>(p) + size);
    return true;
}

std::vector<UInt8> BytesOf(Handle h)
{
    // The handle must be non-null and valid; callers check that first. The result owns its bytes
    // and no longer depends on the handle.
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    return std::vector<UInt8>(p, p + GetHandleSize(h));
}

}   // namespace

OSErr ExportParseSettings(QTAtomContainer c, ExportVideoSettings* video, ExportSoundSettings* sound)
{
    // QTCopyAtom validates the whole container first.
    QTAtomContainer probe = nullptr;
    // The copy serves only as a check and is disposed at once. A failure returns before either
    // output is touched.
    if (const OSErr err = QTCopyAtom(c, kParentAtomIsContainer, &probe))
        return err;
    QTDisposeAtomContainer(probe);
    // Both results are gathered in locals and moved out at the end, so fields with no leaf come
    // back as defaults, not as left-overs from the caller's structs.
    ExportVideoSettings v;
    std::vector<UInt8> b;
    // The first 'vide' is taken whatever its ID, and its mere presence sets the flag, even with no
    // leaves inside.
    if (const QTAtom vide = QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("vide"), 1, nullptr)) {
        v.present = true;
        // The leaf is packed big-endian: codec type at 0, codec at 4, a 16-bit depth at 8, quality
        // at 10. That makes 14 bytes with the last field off a 4-byte boundary, so it is read
        // field by field rather than cast to a struct.
        if (Leaf(c, vide, scSpatialSettingsType, 14, &b)) {
            v.spatial.codecType = LoadBE32(&b[0]);
            v.spatial.codec = Ref32<CodecComponent>::FromWord(LoadBE32(&b[4]));
            v.spatial.depth = SInt16(LoadBE16(&b[8]));
            v.spatial.spatialQuality = LoadBE32(&b[10]);
        }
        if (Leaf(c, vide, scTemporalSettingsType, 12, &b))
            v.temporal = {LoadBE32(&b[0]), Fixed(LoadBE32(&b[4])), SInt32(LoadBE32(&b[8]))};
        if (Leaf(c, vide, scDataRateSettingsType, 16, &b))
            v.dataRate = {SInt32(LoadBE32(&b[0])), SInt32(LoadBE32(&b[4])), LoadBE32(&b[8]), LoadBE32(&b[12])};
        // Size 0 accepts any length, because these bytes belong to the codec and are kept
        // uninterpreted.
        if (Leaf(c, vide, scCodecSettingsType, 0, &b))
            v.codecSettings = b;
    }
    // Unlike 'vide', this atom must have ID 1. Each leaf sets its own bit in sizeMask, so an
    // explicit zero differs from a missing value: width and height without a scaling mode give 1 |
    // 2 = 3.
    if (const QTAtom isiz = QTFindChildByID(c, kParentAtomIsContainer, FourCC("isiz"), 1, nullptr)) {
        if (Leaf(c, isiz, FourCC("iwdt"), 4, &b))
            v.sizeMask |= 1, v.width = SInt32(LoadBE32(&b[0]));
        if (Leaf(c, isiz, FourCC("ihgt"), 4, &b))
            v.sizeMask |= 2, v.height = SInt32(LoadBE32(&b[0]));
        if (Leaf(c, isiz, FourCC("scam"), 4, &b))
            v.sizeMask |= 4, v.scaling = LoadBE32(&b[0]);
    }
    ExportSoundSettings s;
    QTAtom soun = QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
    // Containers may hold the sound leaves directly at the root, so the root stands in when there
    // is no 'soun'. Here a leaf, not the parent atom, sets present: an empty 'soun' leaves it
    // false.
    const QTAtom parent = soun ? soun : kParentAtomIsContainer;
    if (Leaf(c, parent, scSoundCompressionType, 4, &b))
        s.present = true, s.format = LoadBE32(&b[0]);
    if (Leaf(c, parent, scSoundSampleRateType, 4, &b))
        s.present = true, s.rate = LoadBE32(&b[0]);
    if (Leaf(c, parent, scSoundChannelCountType, 2, &b))
        s.present = true, s.channels = SInt16(LoadBE16(&b[0]));
    if (Leaf(c, parent, scSoundSampleSizeType, 2, &b))
        s.present = true, s.sampleSize = SInt16(LoadBE16(&b[0]));
    // Codec settings are taken only from a real 'soun' parent, never from the root fallback, and
    // do not set present by themselves.
    if (soun && Leaf(c, soun, scCodecSettingsType, 0, &b))
        s.codecSettings = b;
    *video = std::move(v);
    *sound = std::move(s);
    return noErr;
}

OSErr ExportDefaultSettings(QTAtomContainer* out)
{
    QTAtomContainer c = nullptr;
    if (const OSErr err = QTNewAtomContainer(&c))
        return err;
    QTAtom vide = 0, soun = 0;
    // The arrays mirror the leaf layouts that ExportParseSettings reads, with the same sizes.
    // Whatever is not stored below stays zero, such as the codec and depth in sptl and all of tprl
    // and drat.
    UInt8 sptl[14] = {}, tprl[12] = {}, drat[16] = {}, ssct[4], ssrt[4], sscc[2], ssss[2];
    StoreBE32(sptl, FourCC("raw "));
    StoreBE32(sptl + 10, codecNormalQuality);
    StoreBE32(ssct, FourCC("twos"));
    // The rate is 16.16 fixed point: 44100 is 0xAC44, so the word is 0xAC440000. That exceeds a
    // signed 32-bit value, hence the unsigned literal.
    StoreBE32(ssrt, 44100u << 16);
    StoreBE16(sscc, 2);
    StoreBE16(ssss, 16);
    OSErr err = QTInsertChild(c, kParentAtomIsContainer, FourCC("vide"), 1, 0, 0, nullptr, &vide);
    if (!err)
        err = QTInsertChild(c, vide, scSpatialSettingsType, 1, 0, 14, sptl, nullptr);
    // A QTAtom is an offset into the container, and an insert can shift what it points to. The
    // parent is therefore looked up afresh before each further child goes in.
    if (!err)
        vide = QTFindChildByID(c, kParentAtomIsContainer, FourCC("vide"), 1, nullptr),
        err = QTInsertChild(c, vide, scTemporalSettingsType, 1, 0, 12, tprl, nullptr);
    if (!err)
        vide = QTFindChildByID(c, kParentAtomIsContainer, FourCC("vide"), 1, nullptr),
        err = QTInsertChild(c, vide, scDataRateSettingsType, 1, 0, 16, drat, nullptr);
    if (!err)
        err = QTInsertChild(c, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &soun);
    const struct {
        OSType type;
        SInt32 size;
        const UInt8* data;
    } sound[] = {{scSoundCompressionType, 4, ssct}, {scSoundSampleRateType, 4, ssrt},
                 {scSoundChannelCountType, 2, sscc}, {scSoundSampleSizeType, 2, ssss}};
    // The check at the top of the loop also catches an error from the inserts before it, so
    // nothing is added after the first failure.
    for (const auto& a : sound) {
        if (err)
            break;
        soun = QTFindChildByID(c, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
        err = QTInsertChild(c, soun, a.type, 1, 0, a.size, a.data, nullptr);
    }
    // A half-built container is disposed here, and out is written only on success, when ownership
    // passes to the caller.
    if (err) {
        QTDisposeAtomContainer(c);
        return err;
    }
    *out = c;
    return noErr;
}

OSErr ExportCallGetProperty(MovieExportGetPropertyProcPtr proc, SRefCon refcon, SInt32 trackID, OSType type,
                            void* value)
{
    // Without a procedure there is no data to ask for, so null is an error here, whereas a missing
    // progress procedure counts as success.
    if (!proc)
        return paramErr;
    return StatusOfCall([&] { return OSErr(proc(refcon, trackID, type, value)); });
}

OSErr ExportCallGetData(MovieExportGetDataProcPtr proc, SRefCon refcon, MovieExportGetDataParams* params)
{
    if (!proc)
        return paramErr;
    return StatusOfCall([&] { return OSErr(proc(refcon, params)); });
}

// ---- Progress

OSErr CExportProgress::Call(SInt16 message, Fixed percent)
{
    // Progress is optional: without a procedure every message succeeds, and the export code need
    // not test for it.
    if (!mProc)
        return noErr;
    return StatusOfCall(
        [&] { return OSErr(mProc(mMovie, message, kExportProgressOperation, percent, mRefcon)); });
}

OSErr CExportProgress::Open()
{
    // The flag is set before the call, so Close still sends its message when the client answers
    // the open message with an error.
    mOpen = true;
    return Call(kExportProgressOpen, 0);
}

OSErr CExportProgress::Update(double fraction, double mediaSeconds)
{
    if (!mOpen)
        return noErr;
    // Percent is 16.16 fixed point with 0x10000 for the whole, so one percent is 655 units. Both
    // the percent and the time threshold must be passed: a 200-second source reports every 2
    // seconds (one percent), a 10-second source every second (ten percent).
    const Fixed percent = Fixed(std::clamp(fraction, 0.0, 1.0) * 0x10000);
    // About once per percent or per second of media, whichever is rarer.
    if (percent - mLast < 0x10000 / 100 || mediaSeconds - mLastSeconds < 1.0)
        return noErr;
    // The marks move only when a message is sent, so small steps that were skipped add up until
    // they pass both thresholds.
    mLast = percent;
    mLastSeconds = mediaSeconds;
    return Call(kExportProgressUpdate, percent);
}

OSErr CExportProgress::Close()
{
    if (!mOpen)
        return noErr;
    // Clearing the flag first makes a second Close do nothing, whatever the client answers. The
    // final message reports the whole, 0x10000, however far the updates got.
    mOpen = false;
    return Call(kExportProgressClose, 0x10000);
}

// ---- Output

OSErr CExportOutput::Open(const MediaDataRef& target, OSType creator, OSType fileType)
{
    if (const OSErr err = mWriter.Open(target.type, target.bytes, true, true, creator, 0, fileType))
        return err;
    // The size at this moment becomes the base added to every later position, so callers count
    // from 0 even if the target does not start empty.
    if (const OSErr err = mWriter.Size(&mBase))
        return err;
    mEnd = 0;
    return noErr;
}

OSErr CExportOutput::Write(SInt64 position, const void* data, SInt32 size)
{
    // A position beyond the end is accepted and leaves a gap; one before it is refused, which also
    // rules out negatives since mEnd starts at 0. mEnd advances only after the write succeeds.
    if (position < mEnd || size < 0)
        return paramErr;
    if (const OSErr err = mWriter.Write(mBase + position, data, size))
        return err;
    mEnd = position + size;
    return noErr;
}

OSErr CExportOutput::Patch(SInt64 position, const void* data, SInt32 size)
{
    // The patch must lie wholly within what was written: after 1000 bytes, 8 bytes at 992 fit and
    // at 993 are refused. mEnd does not change.
    if (mPatched || position < 0 || position + size > mEnd)
        return paramErr;
    // The one patch is used up even if the write below fails.
    mPatched = true;
    return mWriter.Write(mBase + position, data, size);
}

OSErr CExportOutput::Close() { return mWriter.Close(); }

// ---- The exporter

ComponentResult CExporter::Validate(Movie movie, Track onlyThisTrack, Boolean* valid)
{
    if (!valid)
        return paramErr;
    *valid = false;
    MovieRecord* m = LookUpMovie(movie);
    if (!m)
        return invalidMovie;
    if (onlyThisTrack) {
        TrackRecord* t = LookUpTrack(onlyThisTrack);
        // A track that exists but belongs to another movie is rejected like an unknown one. The
        // answer is already false by then, so early returns leave it defined.
        if (!t || t->movie != m)
            return invalidTrack;
    }
    *valid = true;
    return noErr;
}

ComponentResult CExporter::Other(ComponentParameters*) { return badComponentSelector; }
bool CExporter::CanDoOther(SInt16) const { return false; }
OSErr CExporter::DefaultSettings(QTAtomContainer* out) const { return ExportDefaultSettings(out); }

ComponentResult CExporter::ToFile(const FSSpec* spec, Movie movie, Track onlyThisTrack, TimeValue start,
                                  TimeValue duration)
{
    if (!spec)
        return paramErr;
    // The file need not exist: the alias names its folder and its name.
    FSSpec folder{};
    // With no name given, the volume and parent ID yield the spec of the folder itself, which must
    // exist even when the file does not.
    if (const OSErr err = FSMakeFSSpec(spec->vRefNum, spec->parID, nullptr, &folder))
        return err;
    FSRef parent;
    if (const OSErr err = FSpMakeFSRef(&folder, &parent))
        return err;
    // The name is in the system encoding, as the File Manager reads it; no longer than its field.
    if (spec->name[0] >= sizeof spec->name)
        return bdNamErr;
    CFStringRef text = CFStringCreateWithPascalString(nullptr, spec->name, kCFStringEncodingMacRoman);
    if (!text)
        return bdNamErr;
    // The length counts UTF-16 units, which is what both the buffer and the alias call expect.
    std::vector<UniChar> name(size_t(CFStringGetLength(text)));
    CFStringGetCharacters(text, CFRangeMake(0, CFIndex(name.size())), name.data());
    CFRelease(text);
    AliasHandle alias = nullptr;
    if (const OSErr err = FSNewAliasMinimalUnicode(&parent, name.size(), name.data(), &alias, nullptr))
        return err;
    // The target holds its own copy of the alias bytes, so the handle can be disposed before the
    // export starts and no return path of ToDataRef has to free it.
    const MediaDataRef target{FourCC("alis"), BytesOf(reinterpret_cast<Handle>(alias)), 0};
    DisposeHandle(reinterpret_cast<Handle>(alias));
    return ToDataRef(target, movie, onlyThisTrack, start, duration);
}

ComponentResult CExporter::AddDataSource(OSType trackType, TimeScale scale, SInt32* trackID,
                                         MovieExportGetPropertyProcPtr getProperty,
                                         MovieExportGetDataProcPtr getData, SRefCon refcon)
{
    if (!trackID || !getProperty || !getData || scale <= 0 || !trackType)
        return paramErr;
    // IDs follow the order of adding, starting at 1: the first source gets 1, the second 2. The
    // client's procedures receive this number to tell tracks apart.
    const SInt32 id = SInt32(mSources.size()) + 1;
    mSources.push_back({trackType, scale, id, getProperty, getData, refcon});
    *trackID = id;
    return noErr;
}

ComponentResult CExporter::GetSettings(QTAtomContainer* out)
{
    if (!out)
        return paramErr;
    *out = nullptr;
    // No stored bytes means that no settings were ever accepted, so the exporter's defaults are
    // built afresh. Either way the caller receives a new container and must dispose it.
    if (mSettings.empty())
        return DefaultSettings(out);
    Handle h = NewHandle(Size(mSettings.size()));
    if (!h)
        return memFullErr;
    std::memcpy(*h, mSettings.data(), mSettings.size());
    *out = h;
    return noErr;
}

ComponentResult CExporter::SetSettings(QTAtomContainer settings)
{
    if (!settings)
        return paramErr;
    if (!IsHandleValid(settings))
        return nilHandleErr;
    ExportVideoSettings video;
    ExportSoundSettings sound;
    // Parsing goes into locals, so a malformed container leaves the previous settings, both raw
    // and parsed, in force.
    if (const OSErr err = ExportParseSettings(settings, &video, &sound))
        return err;
    mSettings = BytesOf(settings);   // given back as it came, unknown atoms and all
    mVideo = std::move(video);
    mSound = std::move(sound);
    return noErr;
}

ComponentResult CExporter::SetSampleDescription(SampleDescriptionHandle desc, OSType mediaType)
{
    if (desc && !IsHandleValid(desc))
        return nilHandleErr;
    // The old description goes before the new one is copied. A null desc thus simply clears it,
    // and a failed copy leaves none set rather than the old one.
    DisposeSampleDescription();
    if (!desc)
        return noErr;
    // HandToHand replaces the handle in copy with a duplicate, so the client's own handle stays
    // the client's to dispose.
    Handle copy = desc;
    if (HandToHand(&copy) != noErr)
        return memFullErr;
    mSampleDescription = copy;
    mSampleDescriptionType = mediaType;
    return noErr;
}

// mSampleDescription is a bare handle that the defaulted destructor does not release, so Dispatch
// calls this before deleting the exporter. Resetting the members makes repeated calls harmless.
void CExporter::DisposeSampleDescription()
{
    if (mSampleDescription)
        DisposeHandle(mSampleDescription);
    mSampleDescription = nullptr;
    mSampleDescriptionType = 0;
}

// The shared selectors, each unpacked by its own signature.
struct ExporterCalls {
    // In these functions the parameters after e are the selector's calling convention: changing
    // their order or types changes how Dispatch's callers are understood.
    static ComponentResult ToFile(CExporter* e, const FSSpec* spec, Movie m, Track t, TimeValue s, TimeValue d)
    {
        return e->ToFile(spec, m, t, s, d);
    }
    static ComponentResult ToDataRef(CExporter* e, Handle ref, OSType type, Movie m, Track t, TimeValue s,
                                     TimeValue d)
    {
        // The client's handle is checked and then copied into a byte vector, so the exporter never
        // keeps a handle it does not own.
        if (!ref || !IsHandleValid(ref))
            return nilHandleErr;
        return e->ToDataRef({type, BytesOf(ref), 0}, m, t, s, d);
    }
    static ComponentResult FromProcedures(CExporter* e, Handle ref, OSType type)
    {
        if (!ref || !IsHandleValid(ref))
            return nilHandleErr;
        return e->FromProcedures({type, BytesOf(ref), 0});
    }
    static ComponentResult SetProgress(CExporter* e, MovieProgressProcPtr proc, SRefCon refcon)
    {
        e->mProgress = proc;
        e->mProgressRefcon = refcon;
        return noErr;
    }
    static ComponentResult SetMovieProperty(CExporter* e, MovieExportGetPropertyProcPtr proc, SRefCon refcon)
    {
        e->mMovieProperty = proc;
        e->mMoviePropertyRefcon = refcon;
        return noErr;
    }
    static ComponentResult AddSource(CExporter* e, OSType type, TimeScale scale, SInt32* id,
                                     MovieExportGetPropertyProcPtr gp, MovieExportGetDataProcPtr gd, SRefCon r)
    {
        return e->AddDataSource(type, scale, id, gp, gd, r);
    }
    static ComponentResult DoUserDialog(CExporter* e, Movie m, Track t, TimeValue, TimeValue, Boolean* canceled)
    {
        // Only the status of Validate matters here, to reject an unknown movie or track; the time
        // range is ignored and canceled may be null.
        Boolean valid = false;
        if (const ComponentResult r = e->Validate(m, t, &valid))
            return r;
        if (canceled)
            *canceled = false;   // no user interface: the settings are accepted as they are
        return noErr;
    }
    static ComponentResult Creator(CExporter* e, OSType* creator)
    {
        if (!creator)
            return paramErr;
        *creator = e->Traits().creator;
        return noErr;
    }
    static ComponentResult Extension(CExporter* e, OSType* ext)
    {
        if (!ext)
            return paramErr;
        *ext = e->Traits().extension;
        return noErr;
    }
    static ComponentResult ShortType(CExporter* e, StringPtr text)
    {
        if (!text)
            return paramErr;
        // The result is a Pascal string: a length byte, then the characters, with no terminator.
        // Five characters write six bytes; the cap of 255 is the most the length byte can express,
        // so the caller's buffer may need 256.
        const size_t n = std::min<size_t>(std::strlen(e->Traits().shortTypeString), 255);
        text[0] = UInt8(n);
        std::memcpy(text + 1, e->Traits().shortTypeString, n);
        return noErr;
    }
    static ComponentResult SourceMediaType(CExporter* e, OSType* type)
    {
        if (!type)
            return paramErr;
        *type = e->Traits().sourceMediaType;
        return noErr;
    }
    static ComponentResult Validate(CExporter* e, Movie m, Track t, Boolean* valid) { return e->Validate(m, t, valid); }
    static ComponentResult GetSettings(CExporter* e, QTAtomContainer* out) { return e->GetSettings(out); }
    static ComponentResult SetSettings(CExporter* e, QTAtomContainer c) { return e->SetSettings(c); }
    static ComponentResult SetSampleDescription(CExporter* e, SampleDescriptionHandle d, OSType type)
    {
        return e->SetSampleDescription(d, type);
    }
};

ComponentResult CExporter::Dispatch(ComponentParameters* cp, Handle storage, Factory make)
{
    // The storage is the exporter pointer set on open, and null before that. The first switch
    // serves the selectors that must work without an instance; all others go on to the second,
    // which requires one.
    CExporter* e = reinterpret_cast<CExporter*>(storage);
    switch (cp->what) {
    case kComponentOpenSelect:
        return ComponentEntryGuard([&]() -> ComponentResult {
            const ComponentInstance self = ComponentParametersInstance(cp);
            CExporter* made = make(self);
            if (!made)
                return memFullErr;
            // Storage is set only once the exporter exists. After a failed open it stays unset,
            // and the close selector then finds nothing to delete.
            SetComponentInstanceStorage(self, reinterpret_cast<Handle>(made));
            return noErr;
        });
    case kComponentCloseSelect:
        if (e) {
            e->DisposeSampleDescription();
            delete e;
        }
        return noErr;
    case kComponentVersionSelect:
        return e ? e->Traits().version : 0;
    case kComponentCanDoSelect: {
        // The parameter is the number of the selector being asked about, not the one being called.
        const SInt16 w = SInt16(ComponentParameter(cp, 0));
        // This list must stay in step with the second switch: a selector served there but missing
        // here would be reported as unsupported unless CanDoOther claims it.
        switch (w) {
        case kComponentOpenSelect:
        case kComponentCloseSelect:
        case kComponentCanDoSelect:
        case kComponentVersionSelect:
        case kMovieExportToFileSelect:
        case kMovieExportSetProgressProcSelect:
        case kMovieExportSetSampleDescriptionSelect:
        case kMovieExportDoUserDialogSelect:
        case kMovieExportGetCreatorTypeSelect:
        case kMovieExportToDataRefSelect:
        case kMovieExportFromProceduresToDataRefSelect:
        case kMovieExportAddDataSourceSelect:
        case kMovieExportValidateSelect:
        case kMovieExportGetSettingsAsAtomContainerSelect:
        case kMovieExportSetSettingsFromAtomContainerSelect:
        case kMovieExportGetFileNameExtensionSelect:
        case kMovieExportGetShortFileTypeStringSelect:
        case kMovieExportGetSourceMediaTypeSelect:
        case kMovieExportSetGetMoviePropertyProcSelect:
            return 1;
        default:
            // Subclass selectors can be answered only with an instance; without one the answer is
            // 0.
            return e && e->CanDoOther(w);
        }
    }
    default:
        break;
    }
    if (!e)
        return badComponentInstance;
    switch (cp->what) {
    case kMovieExportToFileSelect: return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::ToFile);
    case kMovieExportToDataRefSelect: return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::ToDataRef);
    case kMovieExportFromProceduresToDataRefSelect:
        return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::FromProcedures);
    case kMovieExportSetProgressProcSelect: return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::SetProgress);
    case kMovieExportSetGetMoviePropertyProcSelect:
        return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::SetMovieProperty);
    case kMovieExportAddDataSourceSelect: return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::AddSource);
    case kMovieExportDoUserDialogSelect: return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::DoUserDialog);
    case kMovieExportGetCreatorTypeSelect: return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::Creator);
    case kMovieExportGetFileNameExtensionSelect:
        return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::Extension);
    case kMovieExportGetShortFileTypeStringSelect:
        return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::ShortType);
    case kMovieExportGetSourceMediaTypeSelect:
        return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::SourceMediaType);
    case kMovieExportValidateSelect: return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::Validate);
    case kMovieExportGetSettingsAsAtomContainerSelect:
        return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::GetSettings);
    case kMovieExportSetSettingsFromAtomContainerSelect:
        return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::SetSettings);
    case kMovieExportSetSampleDescriptionSelect:
        return CallComponentFunctionWithStorage(e, cp, &ExporterCalls::SetSampleDescription);
    default:
        // Selectors outside the shared set go to the subclass. An override of Other needs a
        // matching CanDoOther, or clients that ask first will not call it.
        return ComponentEntryGuard([&] { return e->Other(cp); });
    }
}

Component CExporter::Register(const ExporterTraits& traits, ComponentRoutineUPP entry)
{
    ComponentDescription cd{MovieExportType, traits.subType, traits.manufacturer, traits.flags, 0};
    // The component name is a Pascal string in a handle, so it is cut at 255 characters and the
    // handle gets one more byte for the length.
    const size_t n = std::min<size_t>(std::strlen(traits.name), 255);
    Handle name = NewHandle(Size(n + 1));
    if (!name)
        return nullptr;
    (*name)[0] = char(n);
    std::memcpy(*name + 1, traits.name, n);
    const Component c = RegisterComponent(&cd, entry, 0, name, nullptr, nullptr);
    // The name handle is needed only during registration and is released whether or not that
    // succeeded; the caller sees a failure as a null component.
    DisposeHandle(name);
    return c;
}
