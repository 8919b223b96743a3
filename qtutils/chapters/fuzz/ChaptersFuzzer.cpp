// Arbitrary bytes as a movie file for the chapter import, the two adders and the finisher (fixed lists,
// each on a fresh copy), as a 'trak', 'stbl' or 'moov' for the sample-table readers, and as a text sample.

#include "qtutils/chapters/CMovieFileFinisher.h"
#include "qtutils/chapters/UQTUtilsChapterImport.h"
#include "qtutils/chapters/UQTUtilsChapterTracks.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFString.h>
#include <QuickTime/Movies.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The folder is made once, on the first call, and the same path is returned from then on. All the
// file-based steps share this one file, so each must be preceded by WriteCopy. If mkdtemp fails,
// the path becomes /tmp/movie.mov.
const std::string& Path()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/chapters-fuzz-XXXXXX";
        const char* dir = mkdtemp(pattern);
        return std::string(dir ? dir : "/tmp") + "/movie.mov";
    }();
    return path;
}

void WriteCopy(const uint8_t* data, size_t size)
{
    // Mode "wb" truncates, so nothing a previous step appended survives into the next one. A
    // failed open or short write aborts, since the step after it would otherwise run on bytes that
    // are not the input.
    FILE* f = std::fopen(Path().c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

template <class F> void Guarded(F f)
{
    // Only LException counts as a refusal. Any other exception passes through and ends the run.
    try {
        f();
    } catch (const LException&) {
        // File-layer and editor refusals are thrown by design.
    }
}

// The input placed as one atom of the type whose size is the whole input.
std::vector<uint8_t> AsAtom(const uint8_t* data, size_t size, OSType type)
{
    // The first eight input bytes are overwritten, not pushed back, so a 16-byte input becomes an
    // atom of size 00 00 00 10 with eight bytes of payload. An empty result tells the caller to
    // skip the reader.
    std::vector<uint8_t> atom(data, data + size);
    if (atom.size() < 8 || atom.size() > 0x7FFFFFFF)
        return {};
    const uint32_t n = uint32_t(atom.size());
    const uint8_t header[8] = {uint8_t(n >> 24),    uint8_t(n >> 16),    uint8_t(n >> 8),    uint8_t(n),
                               uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
    std::memcpy(atom.data(), header, 8);
    return atom;
}

ChapterMarkersSample Marker(SInt64 start, const char* title)
{
    ChapterMarkersSample m;
    m.start = start;
    m.title = TCFString(title);
    return m;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The comma expression runs EnterMovies once per process, on the first input.
    static const bool entered = (EnterMovies(), true);
    (void)entered;
    // A few input bytes can declare a huge sample count; this limit of 4096 samples keeps such a
    // table from dominating a run.
    UQTUtils::SetSampleTableBudget(1 << 12);
    if (size > (1 << 20))
        return 0;

    (void)UQTUtils::HasByteOrderMark(data, SInt64(size));
    if (CFStringRef title = UQTUtils::DecodeTextSample(data, SInt64(size)))
        CFRelease(title);
    (void)UQTUtils::FindAtom(data, SInt64(size), FourCC("stbl"));
    // The vector is passed on without being cleared, so later readers also meet records left by
    // earlier ones.
    std::vector<UQTUtils::TrackSampleRecord> samples;
    for (OSType handler : {FourCC("text"), FourCC("vide")}) {
        const std::vector<uint8_t> trak = AsAtom(data, size, FourCC("trak"));
        if (!trak.empty())
            (void)UQTUtils::ReadTrackSamples(trak.data(), handler, samples);
    }
    const std::vector<uint8_t> stbl = AsAtom(data, size, FourCC("stbl"));
    if (!stbl.empty())
        UQTUtils::ReadSampleTable(stbl.data(), FourCC("text"), 600, samples);
    const std::vector<uint8_t> moov = AsAtom(data, size, FourCC("moov"));
    SInt32 count = 0;
    if (!moov.empty())
        (void)UQTUtils::ReadMovieTrackSamples(moov.data(), FourCC("text"), samples, count);

    const TFSSpec spec(Path().c_str());
    WriteCopy(data, size);
    Guarded([&] {
        std::vector<ChapterMarkersSample> markers;
        (void)UQTUtils::ImportChapterMarkers(spec, markers);
    });
    WriteCopy(data, size);
    // Times are in units of 90000 per second, so the second chapter starts at one second.
    Guarded([&] { (void)UQTUtils::AddChapterTrack(spec, {Marker(0, "One"), Marker(90000, "Two")}); });
    WriteCopy(data, size);
    Guarded([&] {
        ClosedCaptionSample c;
        c.time = 45000;
        c.bytes = {0x94, 0x20, 0xC8, 0x49};
        (void)UQTUtils::AddClosedCaptionTrack(spec, {c});
    });
    for (bool inFront : {true, false}) {
        WriteCopy(data, size);
        Guarded([&] {
            CMovieFileFinisher finisher;
            // This return leaves only the lambda: the finisher is destroyed and the loop goes on
            // with the other layout.
            if (finisher.Open(spec, inFront ? 4096 : 0, inFront) != 0)
                return;
            (void)finisher.SetChapterMarkers({Marker(45000, ""), Marker(90000, "Two")});
            ClosedCaptionSample c;
            c.time = 1000;
            c.bytes = {0x94, 0x2C};
            (void)finisher.SetClosedCaptions({c});
            (void)finisher.Finish();
        });
    }
    return 0;
}
