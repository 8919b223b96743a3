#pragma once
// Chapter markers read back from a movie: through the Movie Toolbox from an open movie, or at the atom
// level from a movie file, with the atom-level sample-table reader they use.

#include "qtutils/chapters/ChapterSamples.h"

#include "foundation/TFSSpec.h"

#include <MacTypes.h>
#include <QuickTime/Movies.h>

#include <set>
#include <vector>

class CMovieAtomBuffer;

namespace UQTUtils {

/// One sample found by the sample-table reader; times are 90 kHz ticks from media time 0.
struct TrackSampleRecord {
    SInt64 offset;
    SInt64 size;
    OSType format;   // of the track's first sample description
    SInt64 displayTime;
    SInt64 decodeTime;
};

/// The markers of the movie's first text chapter track. 0, or -43 for a null movie.
OSStatus ImportChapterMarkersFromMovie(Movie movie, std::vector<ChapterMarkersSample>& markers);
/// The same read from the file's movie atom. 0, -43 when the file does not exist, -208 without a movie atom.
OSStatus ImportChapterMarkers(const TFSSpec& file, std::vector<ChapterMarkersSample>& markers);

/// The non-zero track IDs every 'chap' reference of the movie names; their number.
int FindChapterTrackIDs(const CMovieAtomBuffer& moov, std::set<int>& trackIDs);

/// The samples of a 'trak' (which must lie whole in memory) of that handler; its first sample description
/// entry, or null when the track is not of the handler or lacks a part (nothing is read then).
const UInt8* ReadTrackSamples(const UInt8* trak, OSType handlerType, std::vector<TrackSampleRecord>& samples);
/// The samples of an 'stbl' (lying whole in memory); a table its counts or atoms cannot hold is dropped.
void ReadSampleTable(const UInt8* stbl, OSType handlerType, TimeScale timeScale,
                     std::vector<TrackSampleRecord>& samples);
/// The samples of the first track of the handler in a 'moov', shifted by the track's offset; its first
/// sample description entry, or null.
const UInt8* ReadMovieTrackSamples(const UInt8* moov, OSType handlerType, std::vector<TrackSampleRecord>& samples,
                                   SInt32& count);
/// The first atom of the type in a run of atoms, or null.
const UInt8* FindAtom(const UInt8* run, SInt64 length, OSType type);
bool HasByteOrderMark(const UInt8* text, SInt64 length);

/// The title of one text sample, or null when it yields none (an owned string otherwise).
CFStringRef DecodeTextSample(const UInt8* sample, SInt64 size);

/// Tables with more samples than this are dropped before anything is allocated (tests lower it).
SInt64 GetSampleTableBudget();
void SetSampleTableBudget(SInt64 samples);

}   // namespace UQTUtils
