#pragma once
// Chapter and closed-caption tracks: their sample data, the track atoms lifted from a scratch movie, the
// text sample description, the stand-alone adders that grow a movie file's media data in place, and the
// chapter tracks a movie names.

#include "qtutils/chapters/ChapterSamples.h"

#include "foundation/TFSSpec.h"

#include <MacTypes.h>
#include <QuickTime/Movies.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

class CMovieAtomBuffer;

namespace UQTUtils {

/// A sample reference record as the Movie Toolbox takes it (one sample each, flags 0).
using SampleReference = SampleReference64Record;

/// The caption 'cdat' atoms back to back (calloc'ed; the caller frees it), their references from base on,
/// durations in the media time scale. Null with length 0 for an empty list, a block too large for one
/// atom, a duration past 32 bits, or no memory.
UInt8* MakeCaptionSampleData(const std::vector<ClosedCaptionSample>& captions, SInt64 basePosition,
                             TimeScale mediaTimeScale, std::vector<SampleReference>& sampleRefs, SInt32& blockLength);
/// The chapter text samples (UTF-16 with its mark, then 'encd' Unicode), 4096 spare bytes behind them.
UInt8* MakeChapterSampleData(const std::vector<ChapterMarkersSample>& markers, SInt64 basePosition,
                             TimeScale mediaTimeScale, std::vector<SampleReference>& sampleRefs, SInt32& blockLength);

/// A whole 'trak' atom (in a calloc'ed block with 4096 spare bytes) of 'clcp' media over the references,
/// with the given track ID; null with length 0 when it cannot be made.
UInt8* MakeCaptionTrackAtom(const std::vector<SampleReference>& sampleRefs, int width, int height,
                            TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID, SInt32& atomLength);
/// The same of 'text' media, the track disabled.
UInt8* MakeChapterTrackAtom(const std::vector<SampleReference>& sampleRefs, int width, int height,
                            TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID, SInt32& atomLength);

/// 'tx3g' (72 bytes) or, for any other format, 'text' (65 bytes), fixed fields in host order.
SampleDescriptionHandle CreateTextSampleDescription(OSType format, int width, int height);

/// One more caption track (or chapter track) whose samples are appended to the last media data atom.
/// 0; -43 missing file; -50 empty list; -208 a file it cannot safely extend (see the folder's README).
OSStatus AddClosedCaptionTrack(const TFSSpec& file, const std::vector<ClosedCaptionSample>& captions);
OSStatus AddChapterTrack(const TFSSpec& file, const std::vector<ChapterMarkersSample>& markers);

/// Every track some track of the movie names as its chapter list; their number.
int GetChapterTracks(Movie movie, std::set<Track>& tracks);

/// What a caption track takes from the movie's (last) video track.
struct VideoReferenceValues {
    TimeScale mediaTimeScale = 2997;
    int descriptionWidth = 720, descriptionHeight = 480;
    int trackWidth = 720, trackHeight = 480;   // integer parts
    UInt8 matrix[36] = {};                     // big-endian, as in 'tkhd'
    std::vector<UInt8> tapt;                   // a copy of a 9 to 256 byte 'tapt', or empty
    VideoReferenceValues();
};

/// The values of one 'trak' of the buffer; a field that lies outside its atom keeps its default.
void ReadVideoReferenceValues(const CMovieAtomBuffer& moov, SInt32 track, VideoReferenceValues* values);

/// What the adders read from a movie atom before they add a track.
struct MovieTrackPlan {
    VideoReferenceValues video;   // of the last 'vide' track, else the defaults
    SInt32 lastTrackIndex = -1;   // child index of the last 'trak' in the 'moov'
    TimeScale movieTimeScale = 0;
    SInt32 newTrackID = 0;
};

/// Reads the plan; the new track takes the next track ID (raised above every existing ID). -208 when the
/// 'moov' does not begin with a usable 'mvhd'.
OSStatus PlanNewTrack(const CMovieAtomBuffer& moov, MovieTrackPlan* plan);

/// The sample data of a new track and its 'trak' atom.
struct NewTrackAtoms {
    std::unique_ptr<UInt8, void (*)(void*)> data{nullptr, &std::free};
    SInt32 dataLength = 0;
    std::unique_ptr<UInt8, void (*)(void*)> trak{nullptr, &std::free};
};
/// A caption (or chapter) track of the plan whose samples will lie from base on; false when its data or
/// its atom cannot be made.
bool MakeCaptionTrack(const std::vector<ClosedCaptionSample>& captions, const MovieTrackPlan& plan, SInt64 base,
                      NewTrackAtoms* atoms);
bool MakeChapterTrack(const std::vector<ChapterMarkersSample>& markers, const MovieTrackPlan& plan, SInt64 base,
                      NewTrackAtoms* atoms);
/// Inserts the 'trak' after the last track (behind 'mvhd' when there is none), stores the next track ID,
/// and shapes the track after the video track ('tkhd' size and matrix, a copy of 'tapt').
OSStatus InsertCaptionTrack(CMovieAtomBuffer& moov, const MovieTrackPlan& plan, const UInt8* trak);
/// The same, and a 'chap' reference to it in the first video or sound track, in child order.
OSStatus InsertChapterTrack(CMovieAtomBuffer& moov, const MovieTrackPlan& plan, const UInt8* trak);

}   // namespace UQTUtils
