#pragma once
// A poster frame of a movie: the first frame from a time on that is not all dark.

#include "AspectImage.h"

#include <QuickTime/Movies.h>

#include <cstdint>

namespace UQTUtils {

/// The frame at time (90 kHz ticks in; the movie time used out, in the movie's scale), or the next sync
/// frame after it, up to 15 frames, until one has a red, green or blue byte above 95; the last frame seen
/// when all are dark. Times within a second of the end (or past it) take the last frame. The movie's
/// world and activity are given back.
AspectImage CreateMoviePosterImage(Movie movie, int64_t& time);

}   // namespace UQTUtils
