// NewMovieFromDataRef over 'hndl' references with inline data and a chosen file name, so that every
// importer's parser sees the bytes: the first byte picks the name, the rest is the data.

#include <ByteOrder.h>
#include <QuickTime/Movies.h>

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const char* const kNames[] = {"audio.aif", "x.wav", "test.mpg", "video.m2v", "a.mp2", "x.vob", "clip.avi",
                              "a.dv", "x.mxf", "x.asf", "a.mp3", "a.ac3", "a.dts", "unknown"};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool entered = EnterMovies() == noErr;
    if (!entered || size < 1)
        return 0;
    const std::string name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
    std::vector<uint8_t> ref(4, 0);
    ref.push_back(uint8_t(name.size()));
    ref.insert(ref.end(), name.begin(), name.end());
    AppendBE32(ref, uint32_t(8 + size - 1));
    AppendBE32(ref, FourCC("data"));
    ref.insert(ref.end(), data + 1, data + size);
    Handle h = nullptr;
    if (PtrToHand(ref.data(), &h, Size(ref.size())) != noErr)
        return 0;
    Movie movie = nullptr;
    if (NewMovieFromDataRef(&movie, 0, nullptr, h, FourCC("hndl")) == noErr && movie) {
        // Read what the importer described, as a player would.
        for (SInt32 t = 1; t <= GetMovieTrackCount(movie); ++t) {
            Media media = GetTrackMedia(GetMovieIndTrack(movie, t));
            std::vector<UInt8> buf(1 << 16);
            ByteCount got = 0;
            for (TimeValue64 at = 0; at < GetMediaDuration(media) && at < 100000; at += 997)
                (void)GetMediaSample2(media, buf.data(), buf.size(), &got, at, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 1, nullptr, nullptr);
        }
        DisposeMovie(movie);
    }
    DisposeHandle(h);
    return 0;
}
