#pragma once
// Decoded sources behind the data-source cursors: a track's compressed video through decompression
// sequences into '2vuy', 4:2:0 planes or 32/24-bit RGB, its compressed sound through the audio decoders into linear PCM,
// in display order over a movie-time range with the track's edits applied.

#include "SoundPCMLayout.h"
#include "platform/quicktime/private/MovieModel.h"

#include <QuickTime/QuickTimeComponents.h>

#include <memory>
#include <vector>

/// The layout of a PCM format ('twos', 'sowt', 'raw ', 'NONE', 'in24', 'in32', 'fl32', 'fl64'); false for
/// anything else.
bool QTPCMLayoutOf(OSType format, int sampleSize, QTPCMLayout* out);

// A stretch of media the range shows: media times [from, to) come out from output time `at`, all in the
// media's time scale (sound: in frames).
struct QTDecodedSpan {
    TimeValue64 from, to, at;
};
/// The stretches the track's edits map the movie-time range [start, start + duration) to, in range order.
std::vector<QTDecodedSpan> QTDecodedSpans(const TrackRecord& track, TimeValue64 start, TimeValue64 duration);

class CDecodedSource {
public:
    virtual ~CDecodedSource() = default;
    /// The description of the samples delivered.
    virtual const std::vector<UInt8>& Description() const = 0;
    /// The time scale of the times delivered.
    virtual TimeScale Scale() const = 0;
    /// One frame, or about half a second of PCM, from the output time `requested` on: data, times and
    /// counts into params (the description is the caller's). eofErr past the range; the codec's error
    /// when it cannot be opened.
    virtual OSErr Get(MediaRecord& md, TimeValue64 requested, MovieExportGetDataParams* params) = 0;
};

/// A decoded video source over the range, delivering `cType` ('2vuy', 'raw ' of `depth` 32 or 24, or
/// 'y420': the decoder's planes, or '2vuy' when its decompressor draws for itself) at the track's size.
/// The codec opens at the first Get.
std::unique_ptr<CDecodedSource> QTNewDecodedVideo(const TrackRecord& track, TimeValue64 start, TimeValue64 duration,
                                                  OSType cType, SInt16 depth);
/// A decoded sound source over the range, delivering PCM of `layout` at the source's rate and channels.
/// The decoder opens at the first Get.
std::unique_ptr<CDecodedSource> QTNewDecodedSound(const TrackRecord& track, TimeValue64 start, TimeValue64 duration,
                                                  const QTPCMLayout& layout);
