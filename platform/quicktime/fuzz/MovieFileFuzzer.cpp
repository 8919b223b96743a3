// Arbitrary bytes as a movie file, served by a data handler of the fuzzer's own: the movie opens or is
// refused, every sample of what opens is read, and its handle form opens again. Nothing may read outside
// the file, the buffers or the tables.
#include "../private/MovieTesting.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const uint8_t* sData = nullptr;
size_t sSize = 0;

// 'FUZZ' data refs name the current input, whatever their bytes.
ComponentResult Entry(ComponentParameters* cp, Handle)
{
    switch (cp->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
    case kDataHSetDataRefSelect:
    case kDataHOpenForReadSelect:
    case kDataHCloseForReadSelect:
        return noErr;
    case kDataHGetFileSize64Select: {
        wide* out = reinterpret_cast<wide*>(ComponentParameter(cp, 0));
        out->lo = UInt32(sSize);
        out->hi = 0;
        return noErr;
    }
    case kDataHScheduleData64Select: {
        const wide* at = reinterpret_cast<const wide*>(ComponentParameter(cp, 1));
        const SInt64 offset = (SInt64(at->hi) << 32) | at->lo;
        const SInt32 n = SInt32(ComponentParameter(cp, 2));
        if (offset < 0 || n < 0 || offset > SInt64(sSize) || SInt64(n) > SInt64(sSize) - offset)
            return eofErr;
        if (n)
            std::memcpy(reinterpret_cast<void*>(ComponentParameter(cp, 0)), sData + offset, size_t(n));
        return noErr;
    }
    default:
        return badComponentSelector;
    }
}

void ReadEverySample(Movie m)
{
    static std::vector<UInt8> buffer(1 << 16);
    for (SInt32 i = 1; i <= GetMovieTrackCount(m); ++i) {
        Media md = GetTrackMedia(GetMovieIndTrack(m, i));
        if (!md)
            continue;
        TimeValue64 t = 0;
        for (int k = 0; k < 4096 && t < GetMediaDuration(md); ++k) {
            TimeValue64 at = 0, duration = 0;
            ByteCount size = 0;
            if (GetMediaSample2(md, buffer.data(), buffer.size(), &size, t, &at, &duration, nullptr, nullptr, nullptr,
                                4, nullptr, nullptr) != noErr &&
                GetMediaSample2(md, nullptr, 0, &size, t, &at, &duration, nullptr, nullptr, nullptr, 1, nullptr,
                                nullptr) != noErr)
                break;
            t = at + (duration > 0 ? duration : 1);
        }
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        EnterMovies();
        QTSetMovieSampleCap(1 << 20);   // the model keeps every sample in memory
        ComponentDescription cd{DataHandlerType, FourCC("FUZZ"), FourCC("test"), 0, 0};
        return RegisterComponent(&cd, Entry, 0, nullptr, nullptr, nullptr) != nullptr;
    }();
    if (!ready)
        return 0;
    sData = data;
    sSize = size;
    Handle ref = NewHandle(4);
    Movie m = nullptr;
    if (NewMovieFromDataRef(&m, 0, nullptr, ref, FourCC("FUZZ")) == noErr && m) {
        ReadEverySample(m);
        Handle h = NewHandle(0);
        if (PutMovieIntoHandle(m, h) == noErr) {
            Movie again = nullptr;
            if (NewMovieForDataRefFromHandle(&again, h, 0, nullptr, ref, FourCC("FUZZ")) == noErr && again) {
                ReadEverySample(again);
                DisposeMovie(again);
            }
        }
        DisposeHandle(h);
        DisposeMovie(m);
    }
    DisposeHandle(ref);
    return 0;
}
