/*
 * Forwards movie opening, inspection and language queries to a child process. A movie reference
 * obtained from NewMovieExtended is passed back as a plain 64-bit number to the other methods,
 * which wrap it in Ref for their stub. Track, media and sample-description references follow the
 * same pattern. Statuses and rates are returned exactly as the stubs deliver them, so judging or
 * converting them is left to the caller.
 */
#include "rpc/host/CHostUQTUtils64Inspection.h"

#include "rpc/host/CHostQT64.h"

#include "rpc/MxMethod.h"

namespace {
using Ref = CHostQT64Ref;
using Info = CHostBasicMovieInfo;
}   // namespace

// Each entry pairs a C++ signature with a key and a list of type names, result first. For example,
// dimensions takes six parameters and therefore has seven strings, while defaultLanguage takes
// none and has just "int". Nothing at compile time ties the two lists together, so edit them as a
// pair.
struct CHostUQTUtils64Inspection::Stubs {
    // The movie is a Ref& here, not a uint64_t&, which is why NewMovieExtended needs a local Ref
    // to receive it.
    MxStub<int32_t(TFSSpec, int16_t, Ref&)> newMovie{
        kMxStatic, "UQTUtils64::NewMovieExtended", {"QT64OSStatus", "const TFSSpec &", "short", "QT64Movie &"}};
    MxStub<int32_t(Ref, Info&, bool)> basicInfo{
        kMxStatic, "UQTUtils64::GetBasicMovieInfo", {"QT64OSStatus", "QT64Movie", "BasicMovieInfo &", "bool"}};
    // Info goes in as an input here, whereas basicInfo takes it by reference to be filled. The
    // last two int& parameters carry the computed size back, next to the double result.
    MxStub<double(Info, double, int, int, int&, int&)> dimensions{
        kMxStatic,
        "UQTUtils64::GetDefaultDimensions",
        {"double", "const BasicMovieInfo &", "double", "int", "int", "int &", "int &"}};
    MxStub<double(Ref)> timeCode{kMxStatic, "UQTUtils64::GetMovieTimeCodeReference", {"double", "QT64Movie"}};
    MxStub<int32_t(Ref, uint32_t&)> cleanAperture{
        kMxStatic, "UQTUtils64::SetMovieCleanApertureMode", {"QT64OSStatus", "QT64Movie", "QT64OSType &"}};
    MxStub<void(Ref)> disable{kMxStatic, "UQTUtils64::DisableNonAudioTracks", {"void", "QT64Movie"}};
    // Movie and track are both Ref, so the signature does not show that the argument and the
    // result are different kinds of object; the type strings do.
    MxStub<Ref(Ref)> soundTrack{kMxStatic, "UQTUtils64::GetFirstEnabledSoundTrack", {"QT64Track", "QT64Movie"}};
    MxStub<int32_t(Ref, TFSSpec&)> trackFile{
        kMxStatic, "UQTUtils64::GetTrackSourceFile", {"QT64OSStatus", "QT64Track", "TFSSpec &"}};
    MxStub<int32_t(Ref, int, TFSSpec&)> movieFile{
        kMxStatic, "UQTUtils64::GetMovieSourceFile", {"QT64OSStatus", "QT64Movie", "int", "TFSSpec &"}};
    MxStub<bool(Ref)> rotation{kMxStatic, "UQTUtils64::MovieHasRotation", {"bool", "QT64Movie"}};
    MxStub<Ref(Ref, int)> description{
        kMxStatic, "UQTUtils64::GetIndMediaSampleDescription", {"QT64SampleDescriptionHandle", "QT64Media", "int"}};
    // QT64Fixed is carried as a bare int32_t here and in movieRate. No scaling is applied on the
    // way, so the caller receives the raw fixed-point number and not a count of frames.
    MxStub<int32_t(Ref)> mediaRate{kMxStatic, "UQTUtils64::GetMediaFrameRate", {"QT64Fixed", "QT64Media"}};
    MxStub<int32_t(Ref)> movieRate{kMxStatic, "UQTUtils64::GetMovieFrameRate", {"QT64Fixed", "QT64Movie"}};
    MxStub<void(Ref, int&, int&)> normalSize{
        kMxStatic, "UQTUtils64::GetMovieNormalSize", {"void", "QT64Movie", "int &", "int &"}};
    MxStub<int(Ref)> dataRate{kMxStatic, "UQTUtils64::GetMovieDataRate", {"int", "QT64Movie"}};
    MxStub<double(double)> frameDuration{kMxStatic, "UQTUtils64::GetFrameDuration90000", {"double", "double"}};
    MxStub<int()> defaultLanguage{kMxStatic, "UQTUtils64::GetDefaultLanguageCode", {"int"}};
    MxStub<int(std::vector<int>&)> languages{kMxStatic, "UQTUtils64::GetLanguageCodes", {"int", "std::vector<int> &"}};
    MxStub<TCFString(int)> languageName{kMxStatic, "UQTUtils64::GetLanguageStringFromISO639Code", {"TCFString", "int"}};
    MxStub<TCFString(uint32_t)> mediaName{kMxStatic, "UQTUtils64::GetMediaName", {"TCFString", "QT64OSType"}};

    // Twenty stubs are declared above and twenty are bound here. Keep the two lists equal when
    // adding or removing one, since a stub left out gets no module.
    void Bind(MxModule* child)
    {
        newMovie.SetModule(child);
        basicInfo.SetModule(child);
        dimensions.SetModule(child);
        timeCode.SetModule(child);
        cleanAperture.SetModule(child);
        disable.SetModule(child);
        soundTrack.SetModule(child);
        trackFile.SetModule(child);
        movieFile.SetModule(child);
        rotation.SetModule(child);
        description.SetModule(child);
        mediaRate.SetModule(child);
        movieRate.SetModule(child);
        normalSize.SetModule(child);
        dataRate.SetModule(child);
        frameDuration.SetModule(child);
        defaultLanguage.SetModule(child);
        languages.SetModule(child);
        languageName.SetModule(child);
        mediaName.SetModule(child);
    }
};

// The class itself keeps just the stubs, not the child pointer, and it does not delete the module.
CHostUQTUtils64Inspection::CHostUQTUtils64Inspection(MxModule* child) : mStubs(std::make_unique<Stubs>())
{
    mStubs->Bind(child);
}

// Stubs is complete at this point, as the deletion done by unique_ptr requires; a destructor
// defaulted in the header would not compile where it is used.
CHostUQTUtils64Inspection::~CHostUQTUtils64Inspection() = default;

int32_t CHostUQTUtils64Inspection::NewMovieExtended(const TFSSpec& file, short flags, uint64_t& movie)
{
    // A uint64_t& cannot bind to the stub's Ref&, so a local stands in for it. It starts with the
    // caller's value, so that value is what remains if the call leaves the reference alone.
    Ref ref{movie};
    const int32_t status = mStubs->newMovie(file, int16_t(flags), ref);
    // Copied back whatever the status is, so callers must check the status before using movie. If
    // the call throws, this step is skipped and movie keeps its old value: a caller who passed 0
    // still has 0.
    movie = ref.value;
    return status;
}

int32_t CHostUQTUtils64Inspection::GetBasicMovieInfo(uint64_t movie, Info& info, bool videoRequired)
{
    return mStubs->basicInfo(Ref{movie}, info, videoRequired);
}

double CHostUQTUtils64Inspection::GetDefaultDimensions(const Info& info, double wantedAspect, int maxWidth,
                                                       int maxHeight, int& width, int& height)
{
    // Four ints in a row, two limits and then two results, make the order easy to get wrong. The
    // results are references, so maxWidth and maxHeight themselves stay unchanged.
    return mStubs->dimensions(info, wantedAspect, maxWidth, maxHeight, width, height);
}

double CHostUQTUtils64Inspection::GetMovieTimeCodeReference(uint64_t movie) { return mStubs->timeCode(Ref{movie}); }

int32_t CHostUQTUtils64Inspection::SetMovieCleanApertureMode(uint64_t movie, uint32_t& previousMode)
{
    return mStubs->cleanAperture(Ref{movie}, previousMode);
}

void CHostUQTUtils64Inspection::DisableNonAudioTracks(uint64_t movie) { mStubs->disable(Ref{movie}); }

uint64_t CHostUQTUtils64Inspection::GetFirstEnabledSoundTrack(uint64_t movie)
{
    return mStubs->soundTrack(Ref{movie}).value;
}

int32_t CHostUQTUtils64Inspection::GetTrackSourceFile(uint64_t track, TFSSpec& file)
{
    // Takes a track reference, such as the one from GetFirstEnabledSoundTrack, and not a movie;
    // both are uint64_t, so a mix-up compiles.
    return mStubs->trackFile(Ref{track}, file);
}

int32_t CHostUQTUtils64Inspection::GetMovieSourceFile(uint64_t movie, int characteristic, TFSSpec& file)
{
    return mStubs->movieFile(Ref{movie}, characteristic, file);
}

bool CHostUQTUtils64Inspection::MovieHasRotation(uint64_t movie) { return mStubs->rotation(Ref{movie}); }

uint64_t CHostUQTUtils64Inspection::GetIndMediaSampleDescription(uint64_t media, int index)
{
    // The index is passed on as given, with no range check or change of base on this side.
    return mStubs->description(Ref{media}, index).value;
}

int32_t CHostUQTUtils64Inspection::GetMediaFrameRate(uint64_t media) { return mStubs->mediaRate(Ref{media}); }

int32_t CHostUQTUtils64Inspection::GetMovieFrameRate(uint64_t movie) { return mStubs->movieRate(Ref{movie}); }

void CHostUQTUtils64Inspection::GetMovieNormalSize(uint64_t movie, int& width, int& height)
{
    mStubs->normalSize(Ref{movie}, width, height);
}

int CHostUQTUtils64Inspection::GetMovieDataRate(uint64_t movie) { return mStubs->dataRate(Ref{movie}); }

double CHostUQTUtils64Inspection::GetFrameDuration90000(double framesPerSecond)
{
    return mStubs->frameDuration(framesPerSecond);
}

int CHostUQTUtils64Inspection::GetDefaultLanguageCode() { return mStubs->defaultLanguage(); }

int CHostUQTUtils64Inspection::GetLanguageCodes(std::vector<int>& codes) { return mStubs->languages(codes); }

TCFString CHostUQTUtils64Inspection::GetLanguageStringFromISO639Code(int code) { return mStubs->languageName(code); }

TCFString CHostUQTUtils64Inspection::GetMediaName(uint32_t mediaType) { return mStubs->mediaName(mediaType); }
