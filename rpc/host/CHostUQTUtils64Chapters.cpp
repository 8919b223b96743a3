/*
 * Forwards chapter, caption and text-description calls to a child process through typed stubs.
 * Each public method hands its arguments to one stub and returns the reply, wrapping 64-bit movie
 * numbers in Ref on the way out and taking .value from a returned Ref. The constructor must create
 * the stubs and bind them to the child's module before a method can be used.
 */
#include "rpc/host/CHostUQTUtils64Chapters.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxMethod.h"

namespace {
using Ref = CHostQT64Ref;
using Markers = std::vector<ChapterMarkersSample>;
using Captions = std::vector<ClosedCaptionSample>;
}   // namespace

// The strings after each key name the result type first, then the parameters in order. The
// compiler checks only the template signature, so the two must be kept in step by hand.
struct CHostUQTUtils64Chapters::Stubs {
    MxStub<int32_t(TFSSpec, Captions)> addCaptions{
        kMxStatic,
        "UQTUtils64::AddClosedCaptionTrack",
        {"QT64OSStatus", "const TFSSpec &", "const std::vector<ClosedCaptionSample> &"}};
    MxStub<int32_t(TFSSpec, Markers)> addChapters{
        kMxStatic,
        "UQTUtils64::AddChapterTrack",
        {"QT64OSStatus", "const TFSSpec &", "const std::vector<ChapterMarkersSample> &"}};
    MxStub<int32_t(TFSSpec, Markers&)> importFile{
        kMxStatic,
        "UQTUtils64::ImportChapterMarkers",
        {"QT64OSStatus", "const TFSSpec &", "std::vector<ChapterMarkersSample> &"}};
    MxStub<int32_t(Ref, Markers&)> importMovie{kMxStatic,
                                               "UQTUtils64::ImportChapterMarkersFromMovie",
                                               {"QT64OSStatus", "QT64Movie", "std::vector<ChapterMarkersSample> &"}};
    // The set holds plain uint64_t numbers although the child's type is QT64Track, so callers get
    // track references without a Ref to unwrap.
    MxStub<int(Ref, std::set<uint64_t>&)> chapterTracks{
        kMxStatic, "UQTUtils64::GetChapterTracks", {"int", "QT64Movie", "std::set<QT64Track> &"}};
    MxStub<Ref(uint32_t, int, int)> textDescription{kMxStatic,
                                                    "UQTUtils64::CreateTextSampleDescription",
                                                    {"QT64SampleDescriptionHandle", "QT64OSType", "int", "int"}};
    // This key is under KinoportTest, unlike the UQTUtils64 keys above.
    MxStub<Ref(TFSSpec)> openMovieFile{kMxStatic, "KinoportTest::OpenMovieFile", {"QT64Movie", "const TFSSpec &"}};

    // A stub added to the struct needs its own line here, or it never receives the module.
    void Bind(MxModule* child)
    {
        addCaptions.SetModule(child);
        addChapters.SetModule(child);
        importFile.SetModule(child);
        importMovie.SetModule(child);
        chapterTracks.SetModule(child);
        textDescription.SetModule(child);
        openMovieFile.SetModule(child);
    }
};

CHostUQTUtils64Chapters::CHostUQTUtils64Chapters(MxModule* child) : mStubs(std::make_unique<Stubs>())
{
    mStubs->Bind(child);
}

// Defined here because unique_ptr can delete Stubs only where the struct is complete; the header
// merely declares it.
CHostUQTUtils64Chapters::~CHostUQTUtils64Chapters() = default;

int32_t CHostUQTUtils64Chapters::AddClosedCaptionTrack(const TFSSpec& file, const Captions& captions)
{
    return mStubs->addCaptions(file, captions);
}

int32_t CHostUQTUtils64Chapters::AddChapterTrack(const TFSSpec& file, const Markers& markers)
{
    return mStubs->addChapters(file, markers);
}

int32_t CHostUQTUtils64Chapters::ImportChapterMarkers(const TFSSpec& file, Markers& markers)
{
    return mStubs->importFile(file, markers);
}

int32_t CHostUQTUtils64Chapters::ImportChapterMarkersFromMovie(uint64_t movie, Markers& markers)
{
    return mStubs->importMovie(Ref{movie}, markers);
}

int CHostUQTUtils64Chapters::GetChapterTracks(uint64_t movie, std::set<uint64_t>& tracks)
{
    return mStubs->chapterTracks(Ref{movie}, tracks);
}

uint64_t CHostUQTUtils64Chapters::CreateTextSampleDescription(uint32_t format, int width, int height)
{
    return mStubs->textDescription(format, width, height).value;
}

uint64_t CHostUQTUtils64Chapters::OpenMovieFile(const TFSSpec& file) { return mStubs->openMovieFile(file).value; }
