// The built-in movie importers as 'eat ' components, and the importer choice NewMovieFromDataRef makes
// for data that is no movie file: the handler's Mac OS file type, then the file-name extension, then the
// MIME type, then the importers' own look at the first 64 KiB.

#include "ImportSupport.h"
#include "MPEGMediaHandler.h"

#include "platform/quicktime/private/MovieFile.h"

#include <QuickTime/Movies.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace qtimport;

namespace {

// Validate reads this much, and FindByContent puts at most this much into its inline reference, so
// in the content search an importer sees the whole of what it is given.
constexpr size_t kValidateBytes = 64 * 1024;

// The subtype and byExtension together are the key, since 'MPEG', 'AIFF' and 'AIFC' each occur
// both as a file type and as an extension. RegisterImporters makes one component of each row, and
// Entry finds the row again by the same pair when an instance opens.
struct ImporterRow {
    OSType subType;
    bool byExtension;
    ImporterKind kind;
};

// AIFC also names the virtual files of the AC-3, DTS, pattern and export data handlers.
const ImporterRow kImporters[] = {
    {FourCC("AIFF"), false, ImporterKind::kAIFF}, {FourCC("AIFC"), false, ImporterKind::kAIFF},
    {FourCC("WAVE"), false, ImporterKind::kAIFF}, {FourCC("AIF "), true, ImporterKind::kAIFF},
    {FourCC("AIFF"), true, ImporterKind::kAIFF},  {FourCC("AIFC"), true, ImporterKind::kAIFF},
    {FourCC("WAV "), true, ImporterKind::kAIFF},  {FourCC("MPEG"), false, ImporterKind::kMPEG},
    {FourCC("MPG "), true, ImporterKind::kMPEG},  {FourCC("MPEG"), true, ImporterKind::kMPEG},
    {FourCC("M1V "), true, ImporterKind::kMPEG},  {FourCC("M2V "), true, ImporterKind::kMPEG},
    {FourCC("VOB "), true, ImporterKind::kMPEG},  {FourCC("M2P "), true, ImporterKind::kMPEG},
    {FourCC("MP2 "), true, ImporterKind::kMPEG},  {FourCC("MPA "), true, ImporterKind::kMPEG},
    {FourCC("AVI "), true, ImporterKind::kGeneric}, {FourCC("DIVX"), true, ImporterKind::kGeneric},
    {FourCC("DV  "), true, ImporterKind::kGeneric}, {FourCC("DIF "), true, ImporterKind::kGeneric},
    {FourCC("MXF "), true, ImporterKind::kGeneric}, {FourCC("WMV "), true, ImporterKind::kGeneric},
    {FourCC("ASF "), true, ImporterKind::kGeneric}, {FourCC("WMA "), true, ImporterKind::kGeneric},
    {FourCC("MP3 "), true, ImporterKind::kGeneric}, {FourCC("AC3 "), true, ImporterKind::kGeneric},
    {FourCC("DTS "), true, ImporterKind::kGeneric},
};

// OffersMime compares whole strings, so "audio/mpeg2" here and "audio/mpeg" in the general list
// lead to different importers, and a type with parameters after it matches neither.
const char* const kAIFFMime[] = {"audio/aiff", "audio/x-aiff", "audio/wav", "audio/x-wav"};
const char* const kMPEGMime[] = {"video/x-mpeg", "video/mpeg", "audio/mpeg2", "video/mp2p"};
const char* const kGenericMime[] = {"video/avi", "video/x-msvideo", "video/x-dv", "application/mxf",
                                    "video/x-ms-asf", "video/x-ms-wmv", "audio/x-ms-wma", "audio/mpeg",
                                    "audio/ac3", "audio/vnd.dts"};

// One per open instance: allocated at open, kept as the instance's storage and deleted at close.
struct ImporterState {
    ImporterKind kind;
};

// The index leaves out the component instance for the import selectors, so 0 is the first argument
// after it. The file and data-reference calls differ by one from the movie onwards, because a data
// reference takes two arguments.
template <class T>
T Arg(ComponentParameters* cp, int i)
{
    return ComponentSlots::FromSlot<T>(ComponentParameter(cp, i));
}

OSErr Import(ImporterKind kind, Handle dataRef, OSType type, Movie movie, TimeValue atTime, TimeValue* added)
{
    if (!movie)
        return paramErr;
    switch (kind) {
    case ImporterKind::kAIFF: return ImportAIFF(dataRef, type, movie, atTime, added);
    case ImporterKind::kMPEG: return ImportMPEG(dataRef, type, movie, atTime, added);
    default: return ImportGeneric(dataRef, type, movie, atTime, added);
    }
}

// The answer goes into valid as a score, which FindByContent compares between importers. Data that
// cannot be opened score 0 with noErr, so a caller tells "not mine" from a bad call by the
// paramErr for a null pointer.
OSErr Validate(ImporterKind kind, Handle dataRef, OSType type, UInt8* valid)
{
    if (!valid)
        return paramErr;
    *valid = 0;
    CImportSource src;
    if (src.Open(dataRef, type) != noErr)
        return noErr;   // unreadable data are simply not ours
    std::vector<UInt8> head(kValidateBytes);
    // The buffer shrinks to what was really read, so a short source never shows the validators the
    // zeros it was created with.
    head.resize(src.ReadSome(0, head.data(), head.size()));
    *valid = kind == ImporterKind::kAIFF   ? ValidateAIFF(head.data(), head.size())
           : kind == ImporterKind::kMPEG ? ValidateMPEG(head.data(), head.size())
                                         : ValidateGeneric(head.data(), head.size());
    return noErr;
}

// On success the caller owns the container and must dispose of it, as OffersMime does. Atom ids
// count from 1, and the strings are stored without a terminator, so readers must go by the atom's
// size.
OSErr MimeList(ImporterKind kind, QTAtomContainer* out)
{
    if (!out)
        return paramErr;
    if (const OSErr err = QTNewAtomContainer(out))
        return err;
    const auto add = [&](const char* const* list, size_t n) {
        for (size_t i = 0; i < n; ++i)
            QTInsertChild(*out, kParentAtomIsContainer, FourCC("mime"), QTAtomID(i + 1), 0,
                          SInt32(std::strlen(list[i])), list[i], nullptr);
    };
    if (kind == ImporterKind::kAIFF)
        add(kAIFFMime, std::size(kAIFFMime));
    else if (kind == ImporterKind::kMPEG)
        add(kMPEGMime, std::size(kMPEGMime));
    else
        add(kGenericMime, std::size(kGenericMime));
    return noErr;
}

ComponentResult Dispatch(ComponentParameters* cp, ImporterState* s)
{
    switch (cp->what) {
    case kMovieImportDataRefSelect: {
        TimeValue* added = Arg<TimeValue*>(cp, 6);
        SInt32* outFlags = Arg<SInt32*>(cp, 8);
        if (Track* used = Arg<Track*>(cp, 4))
            *used = nullptr;
        // Cleared before the import, so a failure leaves no stale completion flag with the caller.
        if (outFlags)
            *outFlags = 0;
        const OSErr err = Import(s->kind, Arg<Handle>(cp, 0), Arg<OSType>(cp, 1), Arg<Movie>(cp, 2),
                                 Arg<TimeValue>(cp, 5), added);
        if (err == noErr && outFlags)
            *outFlags = movieImportResultComplete;
        return err;
    }
    case kMovieImportFileSelect: {
        const FSSpec* spec = Arg<const FSSpec*>(cp, 0);
        if (!spec)
            return paramErr;
        FSRef ref;
        if (const OSErr err = FSpMakeFSRef(spec, &ref))
            return err;
        // The file is turned into an alias so that it takes the same path as any 'alis' data
        // reference. The early returns above and here come before there is an alias to release.
        AliasHandle alias = nullptr;
        if (const OSErr err = FSNewAliasMinimal(&ref, &alias))
            return err;
        SInt32* outFlags = Arg<SInt32*>(cp, 7);
        if (Track* used = Arg<Track*>(cp, 3))
            *used = nullptr;
        const OSErr err = Import(s->kind, reinterpret_cast<Handle>(alias), FourCC("alis"), Arg<Movie>(cp, 1),
                                 Arg<TimeValue>(cp, 4), Arg<TimeValue*>(cp, 5));
        // The alias is ours and has to outlive Import, which receives it as the data reference; it
        // goes on success and failure alike.
        DisposeHandle(reinterpret_cast<Handle>(alias));
        if (outFlags)
            *outFlags = err == noErr ? movieImportResultComplete : 0;
        return err;
    }
    case kMovieImportValidateDataRefSelect:
        return Validate(s->kind, Arg<Handle>(cp, 0), Arg<OSType>(cp, 1), Arg<UInt8*>(cp, 2));
    case kMovieImportGetMIMETypeListSelect:
        return MimeList(s->kind, Arg<QTAtomContainer*>(cp, 0));
    default:
        return badComponentSelector;
    }
}

ComponentResult Entry(ComponentParameters* cp, Handle storage)
{
    ImporterState* s = reinterpret_cast<ImporterState*>(storage);
    switch (cp->what) {
    case kComponentOpenSelect: {
        ComponentInstance self = Arg<ComponentInstance>(cp, 0);
        ComponentDescription cd;
        // The instance stands in for its component, which tells which registration was opened. All
        // rows share this entry point, so the description is the one clue to the importer kind.
        if (GetComponentInfo(reinterpret_cast<Component>(self), &cd, nullptr, nullptr, nullptr) != noErr)
            return invalidComponentID;
        auto* state = new ImporterState{ImporterKind::kAIFF};
        // No pair of subtype and extension flag occurs twice in the table, so at most one row
        // matches; without a match the kind stays kAIFF.
        for (const ImporterRow& row : kImporters)
            if (row.subType == cd.componentSubType &&
                row.byExtension == ((cd.componentFlags & movieImportSubTypeIsFileExtension) != 0))
                state->kind = row.kind;
        SetComponentInstanceStorage(self, reinterpret_cast<Handle>(state));
        return noErr;
    }
    case kComponentCloseSelect:
        delete s;
        return noErr;
    case kComponentCanDoSelect: {
        const SInt16 what = Arg<SInt16>(cp, 0);
        // Keep this list in step with the cases in Dispatch: a selector missing here is reported
        // as unsupported even when Dispatch handles it.
        return what == kMovieImportDataRefSelect || what == kMovieImportFileSelect ||
               what == kMovieImportValidateDataRefSelect || what == kMovieImportGetMIMETypeListSelect;
    }
    case kComponentVersionSelect:
        return 0x00010000;
    default:
        // Everything but the standard selectors above needs the state made at open, so a null
        // storage is refused before Dispatch reads the kind from it.
        if (!s)
            return badComponentInstance;
        return ComponentEntryGuard([&] { return Dispatch(cp, s); });
    }
}

// ---- The choice

std::string Lower(std::string s)
{
    // The character goes in as unsigned, because tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The first byte is the length, so no terminator is needed and the text may have up to 255
// characters.
std::string FromPascal(const UInt8* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// The extension as an importer subtype: upper case, padded with spaces; 0 when it has none or is longer
// than four characters.
OSType ExtensionSubType(const std::string& name)
{
    const size_t dot = name.find_last_of('.');
    // "a.aiff" has its dot at 1 and size 6, leaving 4 letters, and passes; "a.mpeg2" leaves 5 and
    // gives 0, as does a name ending in its dot. "x.m2v" becomes 'M2V '.
    if (dot == std::string::npos || dot + 1 >= name.size() || name.size() - dot - 1 > 4)
        return 0;
    char four[4] = {' ', ' ', ' ', ' '};
    for (size_t i = dot + 1, j = 0; i < name.size(); ++i, ++j)
        four[j] = char(std::toupper(static_cast<unsigned char>(name[i])));
    return OSType(UInt8(four[0])) << 24 | OSType(UInt8(four[1])) << 16 | OSType(UInt8(four[2])) << 8 | UInt8(four[3]);
}

Component FindImporter(OSType subType, bool byExtension)
{
    // Zero is the Component Manager's wildcard for a subtype, so searching with it would return
    // some importer instead of none.
    if (!subType)
        return nullptr;
    // The mask holds just the extension flag: components are told apart by that bit and may differ
    // in every other flag. Without it in the mask, an 'MPEG' file type could find the extension
    // row.
    ComponentDescription looking{MovieImportType, subType, 0, byExtension ? UInt32(movieImportSubTypeIsFileExtension) : 0u,
                                 movieImportSubTypeIsFileExtension};
    return FindNextComponent(nullptr, &looking);
}

bool OffersMime(Component c, const std::string& mime)
{
    ComponentInstance ci = nullptr;
    if (OpenAComponent(c, &ci) != noErr)
        return false;
    QTAtomContainer list = nullptr;
    bool found = false;
    if (MovieImportGetMIMETypeList(ci, &list) == noErr && list) {
        for (SInt16 i = 1;; ++i) {
            QTAtomID id = 0;
            // Indexes count from 1, and a zero atom marks the end of the list.
            const QTAtom atom = QTFindChildByIndex(list, kParentAtomIsContainer, FourCC("mime"), i, &id);
            if (!atom)
                break;
            SInt32 size = 0;
            Ptr data = nullptr;
            if (QTGetAtomDataPtr(list, atom, &size, &data) == noErr && data &&
                Lower(std::string(data, size_t(size))) == mime)
                found = true;
        }
        QTDisposeAtomContainer(list);
    }
    CloseComponent(ci);
    return found;
}

Component FindByMime(const std::string& mime)
{
    if (mime.empty())
        return nullptr;
    // Zero fields and a zero mask match any importer, including ones registered elsewhere, so the
    // search is not bound to the table above.
    ComponentDescription any{MovieImportType, 0, 0, 0, 0};
    for (Component c = FindNextComponent(nullptr, &any); c; c = FindNextComponent(c, &any))
        if (OffersMime(c, mime))
            return c;
    return nullptr;
}

// Every importer looks at the same first bytes, given inline so none of them reads further; the most
// confident wins, the first found on a tie.
Component FindByContent(const MediaDataRef& ref, const std::string& name)
{
    CImportSource src;
    if (src.Open(ref.type, ref.bytes) != noErr)
        return nullptr;
    std::vector<UInt8> head(kValidateBytes);
    head.resize(src.ReadSome(0, head.data(), head.size()));
    if (head.empty())
        return nullptr;
    // The name goes along with the bytes, so an importer that asks the handler for a file name
    // still gets one.
    Handle inlineRef = HandleFromBytes(InlineHandleRef(head, name));
    if (!inlineRef)
        return nullptr;
    Component best = nullptr;
    UInt8 bestScore = 0;
    ComponentDescription any{MovieImportType, 0, 0, 0, 0};
    for (Component c = FindNextComponent(nullptr, &any); c; c = FindNextComponent(c, &any)) {
        ComponentInstance ci = nullptr;
        if (OpenAComponent(c, &ci) != noErr)
            continue;
        UInt8 valid = 0;
        // The strict comparison keeps the earlier importer on a tie and lets a score of 0 never
        // win, so best stays null when nobody recognises the data.
        if (MovieImportValidateDataRef(ci, inlineRef, FourCC("hndl"), &valid) == noErr && valid > bestScore)
            best = c, bestScore = valid;
        CloseComponent(ci);
    }
    DisposeHandle(inlineRef);
    return best;
}

// A fact the handler could not give stays zero or empty, and each finder takes that as no match,
// so the choice simply moves on to the next step.
struct Facts {
    OSType fileType = 0;
    std::string name, mime;
};

Facts AskHandler(const MediaDataRef& ref)
{
    Facts f;
    DataHandler dh = nullptr;
    if (OpenDataHandlerFor(ref.type, ref.bytes, &dh) != noErr)
        return f;
    OSType type = 0;
    if (DataHGetMacOSFileType(dh, &type) == noErr)
        f.fileType = type;
    Str255 text{};
    if (DataHGetFileName(dh, text) == noErr)
        f.name = FromPascal(text);
    // The buffer still holds the file name; emptying it keeps that name from being taken for a
    // MIME type if the handler succeeds without writing.
    text[0] = 0;
    if (DataHGetMIMEType(dh, text) == noErr)
        f.mime = Lower(FromPascal(text));
    CloseComponent(dh);
    return f;
}

// The first step that finds an importer decides: if that importer then fails, its error is
// returned and no other is tried. The content search comes last because it reads data and opens
// every importer. On success the caller owns the movie.
OSErr ImportHook(const MediaDataRef& ref, SInt16 flags, Movie* out)
{
    *out = nullptr;
    const Facts facts = AskHandler(ref);
    Component importer = FindImporter(facts.fileType, false);
    if (!importer)
        importer = FindImporter(ExtensionSubType(facts.name), true);
    if (!importer)
        importer = FindByMime(facts.mime);
    if (!importer)
        importer = FindByContent(ref, facts.name);
    if (!importer)
        return noMovieFound;
    ComponentInstance ci = nullptr;
    if (const OSErr err = OpenAComponent(importer, &ci))
        return err;
    Movie movie = NewMovie((flags & newMovieActive) ? newMovieActive : 0);
    Handle dataRef = HandleFromBytes(ref.bytes);
    // Either allocation may have failed; the shared cleanup below copes with each being null on
    // its own.
    OSErr err = movie && dataRef ? OSErr(noErr) : OSErr(memFullErr);
    if (err == noErr) {
        TimeValue added = 0;
        SInt32 outFlags = 0;
        err = OSErr(MovieImportDataRef(ci, dataRef, ref.type, movie, nullptr, nullptr, 0, &added,
                                       movieImportCreateTrack, &outFlags));
    }
    if (dataRef)
        DisposeHandle(dataRef);
    CloseComponent(ci);
    if (err != noErr) {
        // A failed import may have left tracks behind, so the movie is dropped whole and out stays
        // null.
        if (movie)
            DisposeMovie(movie);
        return err;
    }
    *out = movie;
    return noErr;
}

// A row that fails to register does not stop the others, and the hook is set in any case; the
// first failure is what gets returned.
OSErr RegisterImporters()
{
    OSErr first = noErr;
    for (const ImporterRow& row : kImporters) {
        ComponentDescription cd{MovieImportType, row.subType, FourCC("appl"),
                                (row.byExtension ? UInt32(movieImportSubTypeIsFileExtension) : 0u) |
                                    canMovieImportDataReferences | canMovieImportValidateDataReferences,
                                0};
        const char* text = row.kind == ImporterKind::kAIFF   ? "AIFF Movie Importer"
                         : row.kind == ImporterKind::kMPEG ? "MPEG Movie Importer"
                                                           : "General Movie Importer";
        Str255 pascal;
        pascal[0] = UInt8(std::strlen(text));
        std::memcpy(pascal + 1, text, pascal[0]);
        Handle name = nullptr;
        // The size counts the length byte as well as the text, as a Pascal string needs.
        PtrToHand(pascal, &name, Size(pascal[0]) + 1);
        if (!RegisterComponent(&cd, Entry, 0, name, nullptr, nullptr) && first == noErr)
            first = -1;
        DisposeHandle(name);
    }
    QTSetMovieImportHook(ImportHook);
    return first;
}

// The comma expression runs both calls while this constant is initialised and then yields true, so
// the modules are added without anyone calling into this code.
[[maybe_unused]] const bool kAdded = (QTAddModule(kQTModuleRankImporters, "movie importers", RegisterImporters),
                                      QTAddModule(kQTModuleRankMediaHandlers, "MPEG media handler",
                                                  RegisterMPEGMediaHandler),
                                      true);

}   // namespace
