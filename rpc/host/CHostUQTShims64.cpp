/*
 * Calls the shim functions of a child module through typed remote stubs. The constructor creates
 * the stubs and binds them all to the child; each public method then passes its arguments to one
 * stub and returns the reply. On the way, plain 64-bit references are wrapped in Ref and unwrapped
 * again through value, and elements are turned into MxAtom. Nothing is cached or checked here, so
 * each call goes to its stub with the values as given.
 */
#include "rpc/host/CHostUQTShims64.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxFSSpecMarshal.h"

namespace {

using Ref = CHostQT64Ref;
using Getter = MxStub<Ref()>;

}   // namespace

// Kept out of the header, which only declares the struct, so users of the class don't see the stub
// types. A stub describes its function twice: the template signature gives the C++ types of the
// call, and the string list names the remote types, result first and then the arguments in order.
// The two must be changed together.
struct CHostUQTShims64::Stubs {
    // Seven names for six arguments, since the leading "int" is the result.
    MxStub<int32_t(uint32_t, int, int, int, uint32_t, double)> dataRate{
        kMxStatic,
        "UQTShims64::GetVideoCompressorDataRate",
        {"int", "QT64OSType", "int", "int", "int", "QT64CodecQ", "double"}};
    MxStub<Ref(CHostQT64Box, unsigned)> createGWorld{
        kMxStatic, "UQTShims64::CreateGWorld", {"QT64GWorldPtr", "const QT64Rect &", "unsigned"}};
    MxStub<uint32_t(uint32_t, bool)> dvCodecType{
        kMxStatic, "UQTShims64::GetDVCodecType", {"QT64OSType", "QT64OSType", "bool"}};
    // The two int references are outputs, so they stay non-const in the signature and have "int &"
    // as their names.
    MxStub<int32_t(Ref, int&, int&)> wmDimensions{
        kMxStatic, "UQTShims64::GetWMVideoDimensions", {"QT64OSStatus", "QT64AtomContainer", "int &", "int &"}};
    MxStub<int32_t(Ref, CHostSourceInfo)> wmConfigure{
        kMxStatic, "UQTShims64::ConfigureWMSettings", {"QT64OSStatus", "QT64AtomContainer", "const AVSourceInfo &"}};
    MxStub<Ref(Ref)> wmVideo{kMxStatic, "UQTShims64::GetWMVideoSettings", {"QT64AtomContainer", "QT64AtomContainer"}};
    MxStub<Ref(Ref)> wmAudio{kMxStatic, "UQTShims64::GetWMAudioSettings", {"QT64AtomContainer", "QT64AtomContainer"}};
    Getter dhOverride{kMxStatic, "UQTShims64::GetDHOverrideDataHandler", {"QT64Component"}};
    Getter exportOverride{kMxStatic, "UQTShims64::GetMovieExportOverrideExporter", {"QT64Component"}};
    Getter divxOverride{kMxStatic, "UQTShims64::GetDivXExportOverrideExporter", {"QT64Component"}};
    // The handle is a Ref& because it travels both ways, unlike the Ref arguments passed by value
    // in the other stubs.
    MxStub<int32_t(Ref&, TFSSpec)> alias{
        kMxStatic, "UQTShims64::NewAliasMinimal", {"QT64OSStatus", "QT64Handle &", "const TFSSpec &"}};
    MxStub<int32_t(TFSSpec, Ref, uint32_t, short, bool)> addResource{
        kMxStatic,
        "UQTShims64::AddResourceToFile",
        {"QT64OSStatus", "const TFSSpec &", "QT64Handle", "QT64OSType", "short", "bool"}};
    // The last argument is an atom on this side, though its remote name is a pointer type; the
    // element that the caller supplies stands for that pointer.
    MxStub<int32_t(TFSSpec, int, bool, TCFString, TCFString, std::vector<ClosedCaptionSample>,
                   std::vector<ChapterMarkersSample>, MxAtom)>
        finish{kMxStatic,
               "UQTShims64::AddMovieConverterTracksAndMetaData",
               {"QT64OSStatus", "const TFSSpec &", "int", "bool", "const TCFString &", "const TCFString &",
                "const std::vector<ClosedCaptionSample> &", "const std::vector<ChapterMarkersSample> &",
                "const QT64AtomHeader *"}};
    MxStub<int32_t(TFSSpec, int, int, int, int, Ref, MxAtom, int)> savePreview{
        kMxStatic,
        "UQTShims64::SavePreview",
        {"QT64OSStatus", "const TFSSpec &", "int", "int", "int", "int", "QT64ImageDescriptionHandle", "const void *",
         "int"}};
    Getter pattern{kMxStatic, "UQTShims64::GetPatternDataHandler", {"QT64Component"}};
    Getter ts{kMxStatic, "UQTShims64::GetTSDataHandler", {"QT64Component"}};
    Getter mpv{kMxStatic, "UQTShims64::GetMPVDataHandler", {"QT64Component"}};
    Getter movieExport{kMxStatic, "UQTShims64::GetMovieExportDataHandler", {"QT64Component"}};
    Getter ac3{kMxStatic, "UQTShims64::GetAC3DataHandler", {"QT64Component"}};
    Getter dts{kMxStatic, "UQTShims64::GetDTSDataHandler", {"QT64Component"}};

    // The stubs are built without a module, so this must run before the first call. A new stub has
    // to be added to this list by hand, as nothing else here sets its module.
    void Bind(MxModule* child)
    {
        // The stubs are of different template types and can't share a loop themselves; their
        // Binding() parts have one common type, so pointers to those can.
        for (MxMethodBinding* b : {&dataRate.Binding(),     &createGWorld.Binding(), &dvCodecType.Binding(),
                                   &wmDimensions.Binding(), &wmConfigure.Binding(),  &wmVideo.Binding(),
                                   &wmAudio.Binding(),      &dhOverride.Binding(),   &exportOverride.Binding(),
                                   &divxOverride.Binding(), &alias.Binding(),        &addResource.Binding(),
                                   &finish.Binding(),       &savePreview.Binding(),  &pattern.Binding(),
                                   &ts.Binding(),           &mpv.Binding(),          &movieExport.Binding(),
                                   &ac3.Binding(),          &dts.Binding()})
            b->SetModule(child);
    }
};

// Binding in the constructor's body means that no method can reach a stub that has no module yet.
CHostUQTShims64::CHostUQTShims64(MxModule* child) : mStubs(std::make_unique<Stubs>()) { mStubs->Bind(child); }

// Defined here because deleting the unique_ptr's Stubs needs the complete type, which the header
// doesn't have.
CHostUQTShims64::~CHostUQTShims64() = default;

int32_t CHostUQTShims64::GetVideoCompressorDataRate(uint32_t codec, int width, int height, int depth, uint32_t quality,
                                                    double frameRate)
{
    return mStubs->dataRate(codec, width, height, depth, quality, frameRate);
}

uint64_t CHostUQTShims64::CreateGWorld(const CHostQT64Box& bounds, unsigned depth)
{
    return mStubs->createGWorld(bounds, depth).value;
}

uint32_t CHostUQTShims64::GetDVCodecType(uint32_t codecType, bool ntsc) { return mStubs->dvCodecType(codecType, ntsc); }

int32_t CHostUQTShims64::GetWMVideoDimensions(uint64_t settings, int& width, int& height)
{
    return mStubs->wmDimensions(Ref{settings}, width, height);
}

int32_t CHostUQTShims64::ConfigureWMSettings(uint64_t settings, const CHostSourceInfo& source)
{
    return mStubs->wmConfigure(Ref{settings}, source);
}

uint64_t CHostUQTShims64::GetWMVideoSettings(uint64_t settings) { return mStubs->wmVideo(Ref{settings}).value; }
uint64_t CHostUQTShims64::GetWMAudioSettings(uint64_t settings) { return mStubs->wmAudio(Ref{settings}).value; }

// The getters that take no arguments ask the child on each call, so two calls may give different
// answers if the child's state changes in between.
uint64_t CHostUQTShims64::GetDHOverrideDataHandler() { return mStubs->dhOverride().value; }
uint64_t CHostUQTShims64::GetMovieExportOverrideExporter() { return mStubs->exportOverride().value; }
uint64_t CHostUQTShims64::GetDivXExportOverrideExporter() { return mStubs->divxOverride().value; }
uint64_t CHostUQTShims64::GetPatternDataHandler() { return mStubs->pattern().value; }
uint64_t CHostUQTShims64::GetTSDataHandler() { return mStubs->ts().value; }
uint64_t CHostUQTShims64::GetMPVDataHandler() { return mStubs->mpv().value; }
uint64_t CHostUQTShims64::GetMovieExportDataHandler() { return mStubs->movieExport().value; }
uint64_t CHostUQTShims64::GetAC3DataHandler() { return mStubs->ac3().value; }
uint64_t CHostUQTShims64::GetDTSDataHandler() { return mStubs->dts().value; }

int32_t CHostUQTShims64::NewAliasMinimal(uint64_t& alias, const TFSSpec& file)
{
    // A uint64_t can't bind to the stub's Ref&, so the value goes through a local: an alias of 5
    // is sent as Ref{5}.
    Ref ref{alias};
    const int32_t status = mStubs->alias(ref, file);
    // Copied back whatever the status is. If the call throws, this line is not reached and the
    // caller's alias keeps its old value.
    alias = ref.value;
    return status;
}

int32_t CHostUQTShims64::AddResourceToFile(const TFSSpec& file, uint64_t data, uint32_t type, int16_t id,
                                           bool createFork)
{
    return mStubs->addResource(file, Ref{data}, type, id, createFork);
}

int32_t CHostUQTShims64::AddMovieConverterTracksAndMetaData(const TFSSpec& file, int reserve, bool inFront,
                                                            const TCFString& chapterPrefix,
                                                            const TCFString& firstChapterName,
                                                            const std::vector<ClosedCaptionSample>& captions,
                                                            const std::vector<ChapterMarkersSample>& chapters,
                                                            const MxElement& meta)
{
    // MxAtom(meta) builds a temporary atom for the stub, so the caller's element isn't changed.
    // The two TCFString arguments have the same type, and the compiler won't notice if they are
    // swapped.
    return mStubs->finish(file, reserve, inFront, chapterPrefix, firstChapterName, captions, chapters, MxAtom(meta));
}

int32_t CHostUQTShims64::SavePreview(const TFSSpec& file, int previewWidth, int previewHeight, int frameWidth,
                                     int frameHeight, uint64_t description, const MxElement& data, int count)
{
    // The four sizes are all int and go in the order preview width, preview height, frame width,
    // frame height. The count is sent as its own argument and must suit the element passed as
    // data.
    return mStubs->savePreview(file, previewWidth, previewHeight, frameWidth, frameHeight, Ref{description},
                               MxAtom(data), count);
}
