/*
 * Looks for a movie frame fit to stand for the whole movie. It draws one frame after another into
 * a private world, keeps an image of the latest and stops at the first with a bright enough pixel.
 * Meanwhile the movie itself plays into the shared scratch world, so its own port is not drawn on.
 * Port, movie world and activity are put back at the end.
 */
#include "UQTUtilsPoster.h"

#include "UQTUtilsCGImage.h"
#include "UQTUtilsGWorld.h"

#include <QuickTime/GraphicsImport.h>

namespace UQTUtils {
namespace {

constexpr int kRounds = 15;
constexpr int kBright = 95;

// Byte 0 of each pixel is alpha and is skipped, or an opaque black frame would count as bright. A
// value of 95 is still dark, 96 is not.
bool AnyBright(PixMapHandle pm, int width, int height)
{
    const uint8_t* base = reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pm));
    const ptrdiff_t rowBytes = GetPixRowBytes(pm);
    for (int y = 0; y < height; ++y) {
        const uint8_t* p = base + y * rowBytes;
        for (int x = 0; x < width; ++x, p += 4)
            if (p[1] > kBright || p[2] > kBright || p[3] > kBright)
                return true;
    }
    return false;
}

}   // namespace

AspectImage CreateMoviePosterImage(Movie movie, int64_t& time)
{
    if (!movie)
        return AspectImage();
    const int64_t scale = GetMovieTimeScale(movie), duration = GetMovieDuration(movie);
    // With a scale of 600, 180000 ticks become 1200; in a movie of 1500 units 1200 + 600 passes
    // the end, so t becomes 1500. A movie shorter than a second therefore always starts at its
    // end.
    int64_t t = time * scale / 90000;
    if (t + scale > duration)
        t = duration;
    if (t < 0)
        t = 0;
    Rect box{};
    GetMovieBox(movie, &box);
    GWorldPtr world = CreateGWorld(box, 32);
    if (!world) {
        time = t;
        return AspectImage();
    }
    CGWorldSaver saver;
    SetGWorld(world, nullptr);
    CGrafPtr moviePort = nullptr;
    GDHandle movieDevice = nullptr;
    GetMovieGWorld(movie, &moviePort, &movieDevice);
    SetMovieGWorld(movie, GetScratchGWorld(), nullptr);
    // MoviesTask serves only active movies, so an inactive one is switched on for the search.
    const bool wasActive = GetMovieActive(movie);
    if (!wasActive)
        SetMovieActive(movie, true);
    PixMapHandle pm = GetGWorldPixMap(world);
    const int width = GetGWorldWidth(world), height = GetGWorldHeight(world);
    AspectImage result;
    for (int round = 0; round < kRounds; ++round) {
        SetMovieTimeValue(movie, TimeValue(t));
        for (int i = 0; i < 3; ++i)
            MoviesTask(movie, 0);
        if (PicHandle pict = GetMoviePict(movie, TimeValue(t))) {
            Rect frame{};
            QDGetPictureBounds(pict, &frame);
            bool bright = false;
            if (frame.right > frame.left && frame.bottom > frame.top) {
                DrawPicture(pict, &box);
                // Each drawn frame replaces the one before, which leaves the last one as the
                // result if none is bright.
                result = CreateCGImageFromPixels(GetPixBaseAddr(pm), k32ARGBPixelFormat, width, height,
                                                 int(GetPixRowBytes(pm)), 1.0);
                bright = AnyBright(pm, width, height);
            }
            KillPicture(pict);
            if (bright)
                break;
        }
        if (round == kRounds - 1)
            break;   // the time handed back is the one of the frame handed back
        const OSType video = FourCC("vide");
        TimeValue next = -1;
        GetMovieNextInterestingTime(movie, nextTimeSyncSample, 1, &video, TimeValue(t), 0, &next, nullptr);
        // When no later sync frame is found, next does not pass t and the search ends; t thus only
        // grows.
        if (next <= t)
            break;
        t = next;
    }
    SetMovieActive(movie, false);
    SetMovieGWorld(movie, moviePort, movieDevice);
    if (wasActive)
        SetMovieActive(movie, true);
    DisposeGWorld(world);
    time = t;
    return result;
}

}   // namespace UQTUtils
