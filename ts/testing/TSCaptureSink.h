#pragma once
// A dump sink that records the (depth, line) pairs printed while it is installed.

#include "ts/core/TSDebugEntry.h"

#include <ostream>
#include <string>
#include <vector>

struct TSDumpLine {
    int depth;
    std::string line;
    bool operator==(const TSDumpLine&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TSDumpLine& line);

// Installs itself for its lifetime and restores the previous sink; one at a time.
class TSCaptureSink {
public:
    TSCaptureSink();
    TSCaptureSink(const TSCaptureSink&) = delete;
    TSCaptureSink& operator=(const TSCaptureSink&) = delete;
    ~TSCaptureSink();

    // The lines so far, and clears them.
    std::vector<TSDumpLine> Take();

private:
    TSDebugSink mPrevious;
};

// A sink that drops every line.
void TSNullSink(const char* line, int depth);
