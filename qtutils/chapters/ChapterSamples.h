#pragma once
// The records in which the client, the utility library and the movie finisher pass chapter markers and
// caption samples. Times are 90 kHz ticks.

#include "foundation/TCFString.h"

#include <cstdint>
#include <vector>

struct ChapterMarkersSample {
    int64_t start = 0;
    int64_t duration = 0;
    TCFString title;   // owned; the empty string when untitled, never null
};

struct ClosedCaptionSample {
    int64_t time = 0;
    int64_t duration = 0;
    std::vector<unsigned char> bytes;   // one caption sample as the track stores it
};
