#pragma once
// DV frames (80-byte DIF blocks): codec types, the auxiliary packs that carry audio format, display shape,
// field order and time codes, and raw DV files (".dv", ".dif") with DV inside QuickTime movie files.

#include "foundation/CBigFile.h"
#include "foundation/TFSSpec.h"

#include <MacTypes.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>

inline constexpr int32_t kDVFrameError = -27345;   // packs missing or inconsistent
inline constexpr int32_t kDVMaxFrameBytes = 144000;  // one 625/50 frame

/// What the packs of a frame say; each field -1 when not found.
struct DVFrameInfo {
    int32_t audioSampleRate;     // Hz
    int32_t audioQuantization;   // bits
    int32_t displayMode;         // BCSYS << 3 | DISP
    int32_t fieldFlags;          // FF << 1 | FS
    int32_t system50Hz;          // 0 or 1
    int32_t interlace;
    int32_t bit2Inverted;        // VAUX source control PC3 bit 2, inverted
    int32_t bit3;                // VAUX source control PC3 bit 3
};
static_assert(sizeof(DVFrameInfo) == 32);

namespace UQTShims {
/// The specific DV codec type for a generic one ("dv  ", "dvp ", "dvp5"); other types unchanged.
OSType GetDVCodecType(OSType codecType, bool ntsc);
}  // namespace UQTShims

/// True for "dvc ", "dvcp", "dvpn", "dvpp", "dv5n" and "dv5p".
bool IsDVCodecType(OSType codecType);

/// True when a video track's first sample description (at least a full image description) is of a DV type.
bool MovieHasDVVideo(Movie movie);
/// Reads the sample at media time 0 of the first DV video track into `sample`; true when it is at least one
/// block long. Only the first DV track is tried.
bool GetFirstDVSample(Movie movie, Handle sample);
/// The frame information of the movie's first DV sample; false on any failure, the outputs (any may be null)
/// then at their defaults: interlaced, field 1 first, not 16:9.
bool GetMovieDVFrameInfo(Movie movie, DVFrameInfo* info, bool* interlaced, bool* field1First, bool* is16x9);

// The pack readers walk the blocks of one frame (at most 144000 bytes; a longer buffer counts as a complete
// frame). A block is looked at only when more than 80 bytes remain from its start. They answer 0 (or the flag),
// -1 when a short buffer lacks the pack and kDVFrameError when a complete frame lacks it or it is inconsistent.
int32_t ReadDVAudioSource(const uint8_t* frame, int32_t length, int32_t* sampleRate, int32_t* quantization);
/// 0 or 1 from the first VAUX source or AAUX source pack, whichever comes first.
int32_t ReadDVSystemFlag(const uint8_t* frame, int32_t length);
int32_t ReadDVVideoControl(const uint8_t* frame, int32_t length, int32_t* displayMode, uint8_t* interlace,
                           uint8_t* bit2Inverted, int32_t* fieldFlags, uint8_t* bit3);
/// Fills info from one frame; throws LException kDVFrameError without video control or system flag.
void ParseDVFrameInfo(DVFrameInfo* info, const uint8_t* frame, int32_t length);
/// Title time code (seconds and frames), audio format, recording-start flag and recording time of day from
/// the blocks of a buffer. recordingStart may be null; the recording outputs are both null or both given.
/// In strict mode an invalid pack is an error rather than skipped. 0 or kDVFrameError.
int32_t ReadDVTimecodes(const uint8_t* frame, int32_t length, int32_t* timecodeSeconds, int32_t* timecodeFrames,
                        int32_t* sampleRate, int32_t* quantization, bool strict, uint8_t* recordingStart,
                        int32_t* recordingSeconds, int32_t* recordingFrames);

/// A raw DV file: an existing file named ".dv"/".dif" (or of type "dvc!"), of at least two 625/50 frames,
/// that starts with DIF header and subcode blocks. File errors are thrown.
bool IsDVFile(const TFSSpec& spec);
/// The payload of the movie data atom of a QuickTime movie file; the file position is kept.
bool FindMovieDataStart(CBigFile& file, int64_t* dataStart, int64_t* dataSize);
/// Reads up to `frames` frames from the file position until each pack reader has succeeded once; throws
/// kDVFrameError without system flag or video control.
void ReadDVFrameInfoFromFile(DVFrameInfo* info, CBigFile& file, int32_t frames);
/// The frame information of a raw DV file or of the DV data of a movie file; false on any failure, the
/// outputs (any may be null) then at their defaults: interlaced, field 1 first, not 16:9.
bool GetFileDVFrameInfo(const TFSSpec& spec, DVFrameInfo* info, bool* interlaced, bool* field1First, bool* is16x9);
