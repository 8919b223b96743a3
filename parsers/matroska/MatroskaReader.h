#pragma once
// Turns a Matroska file into a QuickTime reference movie: its tracks point through sample references at
// the frames inside the unchanged file (alias data reference). Keeps the first video track and at most
// eight audio tracks; builds a flat sample index with decode times and display offsets.

#include "EBMLStream.h"
#include "EBMLWalker.h"
#include "MatroskaCodecMapping.h"

#include <CarbonCore/Aliases.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>
#include <cstdio>
#include <vector>

struct MatroskaSample {
    uint64_t trackNumber;
    uint32_t flags;        // block flags: 0x80 key frame; 0x01 a video Block that references a later frame
    int64_t fileOffset;
    uint32_t size;
    int64_t time;          // timecode units
    int32_t displayOffset; // timecode units
};

struct MatroskaInfoSummary {
    double durationSeconds;
    MatroskaVideoSettings video;
    int32_t audioCount;
    MatroskaAudioSettings audio[8];
};

struct MPEGAudioFrameInfo {
    OSType format;   // ".mp1", ".mp2", ".mp3"
    int32_t sampleRate;
    int32_t channels;
    int32_t samplesPerFrame;
    int32_t frameBytes;
};

class MatroskaReader {
public:
    static constexpr int kMaxAudioTracks = 8;

    MatroskaReader();
    ~MatroskaReader();
    MatroskaReader(const MatroskaReader&) = delete;
    MatroskaReader& operator=(const MatroskaReader&) = delete;

    /// A quick look at the EBML header: true for a Matroska file of more than 64 bytes.
    static bool IsMatroskaFile(const char* path);
    /// Reads the headers and walks maxClusters clusters (negative: all); 0, -208, -36 or a file error.
    [[nodiscard]] OSErr Open(const char* path, int maxClusters);
    /// The reference movie (only when the result is 0). Throws LException -108 when memory runs out.
    [[nodiscard]] OSErr BuildMovie(Movie* movie);
    void Close();

    int FinishParsing();
    /// Walks clusters one at a time until none remain or the budget is used up.
    int ParseMore(int milliseconds);
    double ParseProgress() const;
    bool HasUnparsedClusters() const;
    [[nodiscard]] int GetVideoSettings(MatroskaVideoSettings* settings);
    [[nodiscard]] int GetAudioSettings(int index, MatroskaAudioSettings* settings);
    double EstimateDuration() const;
    int GetInfo(MatroskaInfoSummary* info);
    /// The first key frame at or after *time90 (90 kHz; set to the frame's time). The bytes and the
    /// description stay owned by the reader; null when there is none.
    const uint8_t* FetchKeyFrame(int32_t* size, ImageDescriptionHandle* description, int64_t* time90);
    /// Bytes read through a one-window cache, valid until the next call; null on a short read.
    const uint8_t* FetchBytes(int64_t offset, int32_t size);
    int DumpAudioTrack(int index, const char* path);
    void DumpSamples(FILE* out = nullptr) const;
    void DumpVideo(FILE* out = nullptr) const;
    void DumpAudio(FILE* out = nullptr) const;

    // What the index and the track choice hold (tests and tools).
    const std::vector<MatroskaSample>& Samples() const { return samples; }
    const std::vector<int>& VideoSamples() const { return videoSamples; }
    const std::vector<int>& AudioSamples(int index) const { return audioSamples[index]; }
    int AudioTrackCount() const { return audioTrackCount; }
    const MatroskaTrack* VideoTrack() const { return videoTrack; }
    const MatroskaTrack* AudioTrack(int index) const { return audioTracks[index]; }
    uint64_t TimeScale() const { return timeScale; }
    uint64_t TimecodeFactor() const { return timecodeFactor; }
    int ClusterCount() const { return segment.Cluster.count; }
    bool IsCueTime(int64_t time);

private:
    int ScanSegment();
    int ParseClusters(int first, int maxCount);
    void BuildIndex();
    bool IsVideoKeyBlock(const MatroskaBlockGroup& group, int64_t time);
    void CountFrames(const MatroskaTrack* track, int64_t* frames, int64_t* span) const;
    int64_t Convert(int64_t t, int64_t scale) const;
    void ReleaseSegment();

    AliasHandle alias = nullptr;
    uint8_t* cacheBuffer = nullptr;
    int32_t cacheCapacity = 0;
    int32_t cacheLength = 0;
    int64_t cacheBase = 0;
    int fd = -1;
    int64_t fileSize = 0;
    EBMLHeader header{};
    MatroskaSegment segment{};
    int parsedClusters = 0;
    int firstUnparsedCluster = 0;
    EBMLWalker walker;
    EBMLStream stream;
    MatroskaTrack* videoTrack = nullptr;
    MatroskaTrack* audioTracks[kMaxAudioTracks] = {};
    int audioTrackCount = 0;
    OSType videoFourCC = 0;
    OSType audioFourCC[kMaxAudioTracks] = {};
    uint64_t timeScale = 1000;
    uint64_t timecodeFactor = 1;
    int64_t durationTimecodes = 0;
    int referenceBlocksSeen = 0;
    int cueCursor = 0;
    bool indexBuilt = false;
    std::vector<MatroskaSample> samples;
    std::vector<int> videoSamples;
    std::vector<int> audioSamples[kMaxAudioTracks];
    MatroskaVideoSettings fetchSettings{};
    ImageDescriptionHandle fetchDescription = nullptr;
};

/// Writes the movie's 'moov' to a new (or truncated) file; -50 without a movie, -36 on a short write.
[[nodiscard]] OSErr SaveMovieToFile(Movie movie, const char* path);
/// An MPEG-1/2 audio frame header: 0, -50 for 4 bytes or fewer, -208 for a header that is not one.
[[nodiscard]] int ParseMPEGAudioHeader(const uint8_t* bytes, int32_t size, MPEGAudioFrameInfo* info);
