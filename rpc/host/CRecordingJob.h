#pragma once
// The job the system exists for, driven from the parent's side of the link: a recording is opened as a
// movie in Kinoport and inspected, exported to MPEG-4 with the parent's progress object, flattened into
// a QuickTime movie split over files by an override object, the parent's own sound is exported from its
// data source, and the MPEG-4 file is finished in place with chapters, captions and metadata. Every step is a
// remote call into the child; the callbacks are answered here.

#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostUQTUtils64Inspection.h"

#include "qtutils/chapters/ChapterSamples.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

class MxModule;

/// A field of the basic movie information, where the child lays it out (host order, 4-byte packing).
template <class T> T RecordingJobInfoField(const CHostBasicMovieInfo& info, size_t offset)
{
    T value;
    std::memcpy(&value, info.bytes + offset, sizeof value);
    return value;
}
namespace RecordingJobInfo {
constexpr size_t kDuration = 0, kVideoCodec = 24, kWidth = 28, kHeight = 32, kFrameRate = 44, kAudioCount = 60;
/// Of audio track i: format, sample rate, channels.
constexpr size_t AudioFormat(int i) { return 68 + 28 * size_t(i); }
constexpr size_t AudioRate(int i) { return AudioFormat(i) + 8; }
constexpr size_t AudioChannels(int i) { return AudioFormat(i) + 12; }
}   // namespace RecordingJobInfo

struct CRecordingJobOptions {
    std::string recording;   // an MPEG-2 program stream
    std::string folder;      // the outputs' folder, which exists
    std::string name;        // the outputs' base name; the recording's own when empty

    bool mpeg4 = true;
    /// The recording's sound is AC-3 and stays AC-3 in the MPEG-4 file (else the exporter's AAC). The
    /// application knows what it recorded; an MPEG program stream's movie says only 'm1a '.
    bool keepAC3 = false;
    /// The flatten goes over this many files (1: one file, 0: no flatten).
    int splitParts = 1;
    /// A second, unsplit flatten beside the split one.
    bool unsplitFlatten = false;
    /// Seconds of the parent's own 48 kHz stereo sound exported from its data source (0: none).
    double ownSoundSeconds = 0;
    bool finish = true;
    std::vector<ChapterMarkersSample> chapters;
    std::vector<ClosedCaptionSample> captions;
    /// The finished file's metadata (empty: not set).
    std::string title, show, description;
    /// When > 0 and no chapters or captions are given: a marker every this many seconds of the movie, or
    /// four over a shorter one ("Chapter 1", ...), each with a caption of its title from 1 s to 3 s after it.
    double markEvery = 0;

    /// Called from the progress callbacks: the step ("mpeg4", "flatten", "sound") and the fraction done.
    std::function<void(const std::string& step, double fraction)> onProgress;
    /// The MPEG-4 export's progress callback answers a cancel once this fraction is reached (< 0: never).
    double cancelMpeg4At = -1;
};

struct CRecordingJobComponents {
    uint64_t dataHandlerOverride = 0;
    uint64_t movieExportDataHandler = 0;   // 0 where the child offers no getter for it
    uint64_t movieExporterOverride = 0;    // likewise
};

struct CRecordingJobResult {
    int32_t status = 0;       // 0, or the first failure
    std::string failedStep;   // where it failed
    CRecordingJobComponents components;
    CHostBasicMovieInfo info;
    int32_t frameRate = 0;   // fixed 16.16
    int normalWidth = 0, normalHeight = 0;

    std::string mpeg4;                // the finished MPEG-4 file
    std::vector<std::string> parts;   // the split flatten's files, in order
    std::string unsplit;              // the unsplit flatten
    std::string ownSound;             // the parent's own sound as MPEG-4
    std::vector<CHostProgress::Call> mpeg4Progress, flattenProgress, ownSoundProgress;
    std::vector<ChapterMarkersSample> chapters;   // what the finished file was given
    std::vector<ClosedCaptionSample> captions;
    int64_t mpeg4Bytes = 0, flattenBytes = 0;
};

/// The parent's own sound: a sweep on each channel, so that no shift of it looks like itself.
int16_t RecordingJobToneAt(int64_t frame, int channel);
constexpr int kRecordingJobSoundRate = 48000;

/// Pop-on 608 byte pairs (with odd parity) that show the text, and the pairs that clear it.
std::vector<unsigned char> RecordingJobCaptionShow(const std::string& text);
std::vector<unsigned char> RecordingJobCaptionClear();

/// A marker every `every` seconds over the duration, titled "Chapter 1", "Chapter 2" ...
std::vector<ChapterMarkersSample> RecordingJobChapters(double seconds, double every);

class CRecordingJob {
public:
    explicit CRecordingJob(MxModule* child);
    ~CRecordingJob();
    CRecordingJob(const CRecordingJob&) = delete;
    CRecordingJob& operator=(const CRecordingJob&) = delete;

    /// Runs the job; everything made in the child is released before it returns. A file is given its
    /// name only once its step has succeeded: a failed or cancelled step leaves none under that name.
    CRecordingJobResult Run(const CRecordingJobOptions& options);

private:
    struct State;
    MxModule* mChild;
};
