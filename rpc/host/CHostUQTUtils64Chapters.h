#pragma once
// The client's side of the utility interface's chapter and caption methods as the test parent calls them
// in a Kinoport child, and the test build's movie opener they are checked with.

#include "rpc/host/CHostQT64.h"

#include "qtutils/chapters/ChapterSamples.h"

#include "rpc/MxModule.h"

#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class CHostUQTUtils64Chapters {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostUQTUtils64Chapters(MxModule* child);
    ~CHostUQTUtils64Chapters();

    // A failed call throws LException.
    int32_t AddClosedCaptionTrack(const TFSSpec& file, const std::vector<ClosedCaptionSample>& captions);
    int32_t AddChapterTrack(const TFSSpec& file, const std::vector<ChapterMarkersSample>& markers);
    int32_t ImportChapterMarkers(const TFSSpec& file, std::vector<ChapterMarkersSample>& markers);
    int32_t ImportChapterMarkersFromMovie(uint64_t movie, std::vector<ChapterMarkersSample>& markers);
    /// Track references as the child sent them.
    int GetChapterTracks(uint64_t movie, std::set<uint64_t>& tracks);
    uint64_t CreateTextSampleDescription(uint32_t format, int width, int height);

    /// Kinoport-test only: the movie of a file, opened through an alias (0 when it cannot be opened).
    uint64_t OpenMovieFile(const TFSSpec& file);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
