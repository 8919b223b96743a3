/*
 * Collects dump lines in a static list, because the sink is a plain function pointer and can carry
 * no object. The constructor empties the list before it installs Capture, and the destructor puts
 * the previous sink back before it stops recording.
 */
#include "TSCaptureSink.h"

#include <cassert>
#include <mutex>

namespace {

std::mutex sLock;
bool sActive = false;           // guarded by sLock
std::vector<TSDumpLine> sLines;   // guarded by sLock

void Capture(const char* line, int depth)
{
    std::lock_guard<std::mutex> hold(sLock);
    if (sActive)
        sLines.push_back({depth, line});
}

}   // namespace

std::ostream& operator<<(std::ostream& out, const TSDumpLine& line)
{
    return out << "{" << line.depth << ", \"" << line.line << "\"}";
}

TSCaptureSink::TSCaptureSink()
{
    {
        std::lock_guard<std::mutex> hold(sLock);
        assert(!sActive && "one capturing sink at a time");
        sActive = true;
        sLines.clear();
    }
    mPrevious = TSSetDebugSink(&Capture);
}

TSCaptureSink::~TSCaptureSink()
{
    TSSetDebugSink(mPrevious);
    std::lock_guard<std::mutex> hold(sLock);
    sActive = false;
    sLines.clear();
}

std::vector<TSDumpLine> TSCaptureSink::Take()
{
    std::lock_guard<std::mutex> hold(sLock);
    std::vector<TSDumpLine> out;
    // The swap leaves the list empty, so a second Take returns only lines printed after the first.
    out.swap(sLines);
    return out;
}

void TSNullSink(const char*, int) {}
