// Arbitrary bytes through the movie-atom writer: a selector byte picks either sample descriptions and
// 18- and 22-byte sample-reference records for a media of a chosen type, serialised and opened again, or
// the parameters of a blank movie (seven numbers and two flags), bounded so the records fit in memory.

#include "qtutils/atoms/CMovieAtom.h"
#include "qtutils/movies/UQTUtilsBlankMovies.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Hands out the input from the front. Running dry is no error: values then come out as zero, so
// short inputs still reach the later steps.
struct Reader {
    const uint8_t* p;
    size_t n;
    template <class T> T Take()
    {
        T v{};
        // With 2 bytes left, a 4-byte value gets those two and zeros for the rest.
        const size_t k = n < sizeof v ? n : sizeof v;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    // Copies what is left, up to k, and leaves the remainder of the target untouched, so callers
    // clear their buffers first.
    size_t TakeBytes(void* out, size_t k)
    {
        k = k < n ? k : n;
        std::memcpy(out, p, k);
        p += k;
        n -= k;
        return k;
    }
};

// The modulus 5 in FuzzTables must match the length of this list. The last two types have no field
// list of their own in the description conversion.
const OSType kTypes[] = {FourCC("vide"), FourCC("soun"), FourCC("text"), FourCC("tmcd"), FourCC("clcp")};

void FuzzTables(Reader& in)
{
    CMovieAtom movie;
    CTrackAtom* track = movie.AddTrack(in.Take<Fixed>(), in.Take<Fixed>(), in.Take<short>());
    CMediaAtom* media = track->NewMedia(kTypes[in.Take<uint8_t>() % 5], in.Take<TimeScale>(), nullptr, 0);
    const Size refSize = in.Take<uint8_t>() % 64;
    Handle ref = NewHandleClear(refSize);
    if (ref)
        in.TakeBytes(*ref, size_t(refSize));
    media->AddDataRef(nullptr, ref, in.Take<uint8_t>() & 1 ? FourCC("alis") : 0);
    if (ref)
        DisposeHandle(ref);
    for (int round = 0; round < 4 && in.n > 0; ++round) {
        // Gives 0 to 255 bytes, or 100 to 355 with the flag set, so sizes fall on both sides of
        // the minimum lengths.
        const Size descSize = in.Take<uint8_t>() + (in.Take<uint8_t>() & 1 ? 100 : 0);
        Handle description = NewHandleClear(descSize);
        if (!description)
            return;
        in.TakeBytes(*description, size_t(descSize));
        // At most 7, so the arrays of 8 records below cannot be overrun; 0 tries an empty
        // addition.
        const uint8_t count = in.Take<uint8_t>() % 8;
        TimeValue start = 0;
        if (in.Take<uint8_t>() & 1) {
            SampleReferenceRecord records[8];
            std::memset(records, 0, sizeof records);
            in.TakeBytes(records, sizeof(SampleReferenceRecord) * count);
            media->AddSampleReferences(description, count, records, &start);
        } else {
            SampleReference64Record records[8];
            std::memset(records, 0, sizeof records);
            in.TakeBytes(records, sizeof(SampleReference64Record) * count);
            media->AddSampleReferences64(description, count, records, &start);
        }
        DisposeHandle(description);
    }
    // The edit takes its length from the media just built, while its start, media time and rate
    // are arbitrary.
    track->InsertMedia(in.Take<TimeValue>(), in.Take<TimeValue>(), TimeValue(media->GetDuration()), in.Take<Fixed>());
    Handle h = movie.CreateMovieHandle();
    if (!h)
        return;
    // The serialisation contract: the handle holds exactly the tree.
    if (UInt32(GetHandleSize(h)) != movie.GetSize())
        __builtin_trap();
    Movie opened = nullptr;
    // A refusal to open the handle is an accepted outcome; only the size check above traps.
    if (NewMovieFromHandle(&opened, h, 0, nullptr) == noErr && opened)
        DisposeMovie(opened);
    DisposeHandle(h);
}

// fmod keeps the sign, so -250 with limit 240 gives -10. NaN and infinities pass through unchanged
// to reach the code under test.
double Bounded(double v, double limit) { return std::isfinite(v) ? std::fmod(v, limit) : v; }

void FuzzBlank(Reader& in)
{
    // The remainder of a negative number is negative, so both range from -2047 to 2047.
    const int width = in.Take<int16_t>() % 2048, height = in.Take<int16_t>() % 2048;
    const double frameRate = Bounded(in.Take<double>(), 240);
    const double duration = Bounded(in.Take<double>(), 600);
    const int sampleRate = in.Take<int32_t>() % 200000;
    const short channels = short(in.Take<int8_t>() % 9);
    const int videoScale = in.Take<int32_t>();
    const uint8_t flags = in.Take<uint8_t>();
    Handle h = UQTUtils::MakeBlankMovieAtom(width, height, frameRate, duration, sampleRate, channels, videoScale,
                                            flags & 1, flags & 2);
    if (!h)
        return;
    Movie opened = nullptr;
    if (NewMovieFromHandle(&opened, h, 0, nullptr) == noErr && opened)
        DisposeMovie(opened);
    DisposeHandle(h);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser runs EnterMovies once per process, before the first input is used.
    static const bool entered = (EnterMovies(), true);
    (void)entered;
    if (size < 1)
        return 0;
    Reader in{data + 1, size - 1};
    // Only the lowest bit of the first byte selects the path; the reader starts after that byte.
    if (data[0] & 1)
        FuzzBlank(in);
    else
        FuzzTables(in);
    return 0;
}
