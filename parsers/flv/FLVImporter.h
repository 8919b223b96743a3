#pragma once
// Opens a Flash Video file, indexes its tags and builds a QuickTime reference movie (at most one video
// and one audio track) whose samples point into the file through an alias data reference.

#include "CAMFObject.h"
#include "FLVCodecHeaders.h"

#include <CarbonCore/Aliases.h>
#include <MacTypes.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

// Ten 32-bit words: the 64-bit fields sit on 4-byte boundaries, so copy them out rather than bind references.
#pragma pack(push, 4)
struct FLVTagRecord {
    uint32_t tagType;
    uint64_t dataOffset;      // after the tag header and the codec bytes consumed
    int32_t dataSize;         // DataSize minus the codec bytes consumed
    uint64_t timestamp;       // milliseconds, TimestampExtended as bits 24-31
    uint32_t streamID;
    uint32_t codecByte;       // first data byte of audio and video tags
    uint32_t packetType;      // AACPacketType, AVCPacketType or the VP6 adjustment byte
    int32_t compositionTime;  // AVC only, milliseconds
};
#pragma pack(pop)
static_assert(sizeof(FLVTagRecord) == 40);

struct FLVMovieInfo {
    double duration;   // seconds
    FLVVideoConfiguration video;
    int32_t audioCount;
    FLVAudioConfiguration audio[8];
};

/// Display offsets, in frames, of samples classified by their first slice: 0 unknown, 1 parameter set,
/// 2 intra, 3 other reference, 4 non-reference B, 5 reference B.
std::vector<int64_t> FLVOffsetsFromClasses(const std::vector<int>& classes);

class FLVImporter {
public:
    FLVImporter() = default;
    ~FLVImporter();
    FLVImporter(const FLVImporter&) = delete;
    FLVImporter& operator=(const FLVImporter&) = delete;

    static bool IsFLVFile(const char* path);
    /// limit: indexing time in units of 2000 ms, -1 for none.
    [[nodiscard]] OSErr Open(const char* path, int limit);
    void Close();
    /// The bytes in the read buffer (valid until the next read); null when they cannot all be read.
    const uint8_t* ReadAt(int64_t offset, int32_t count);
    int IndexTags(int64_t start, int limit);
    void ContinueIndexing();
    int IndexForMilliseconds(int milliseconds);
    bool IsIndexIncomplete() const { return mResumeOffset > 0; }
    double GetIndexingProgress() const;
    [[nodiscard]] int GetVideoConfiguration(FLVVideoConfiguration* config);
    [[nodiscard]] int GetAudioConfiguration(FLVAudioConfiguration* config);
    /// {numerator, denominator} that scale timestamps onto the audio clock.
    std::pair<int64_t, int64_t> GetTimestampScale();
    double GetDuration();
    int GetMovieInfo(FLVMovieInfo* info);
    /// The first key frame at or after *time90 (90 kHz; set to its time); bytes and description owned here.
    const uint8_t* GetVideoKeyFrame(int64_t* time90, int32_t* size, ImageDescriptionHandle* description);
    /// The movie (only when the result is 0). Throws LException -108 when memory runs out.
    [[nodiscard]] OSErr BuildMovie(Movie* movie);
    int WriteAudioFrames(const char* path);
    /// Writes the movie's 'moov' to a new (or truncated) file; -50 without a movie, -36 on a short write.
    [[nodiscard]] OSErr SaveMovie(Movie movie, const char* path);
    void PrintTags(FILE* out = nullptr) const;
    void PrintAudioFrames(FILE* out = nullptr) const;
    void PrintVideoFrames(FILE* out = nullptr) const;
    void PrintScriptData(FILE* out = nullptr) const;

    /// The ECMA array of the first script tag (the caller's), or null.
    static CAMFObject* ReadFLVMetaData(const char* path);

    const std::vector<FLVTagRecord>& Tags() const { return mTags; }
    const std::vector<int>& ScriptTags() const { return mScriptTags; }
    const std::vector<int>& VideoFrames() const { return mVideoFrames; }
    const std::vector<int>& AudioFrames() const { return mAudioFrames; }
    const std::vector<int>& AVCSequenceHeaders() const { return mAVCHeaders; }
    const std::vector<int>& AACSequenceHeaders() const { return mAACHeaders; }
    int64_t ResumeOffset() const { return mResumeOffset; }
    const std::vector<std::unique_ptr<CAMFObject>>& ScriptValues() const { return mScriptValues; }

private:
    int64_t Scaled(int64_t t, const std::pair<int64_t, int64_t>& scale) const;
    int ClassifySample(const FLVTagRecord& tag, int lengthSize);

    AliasHandle mAlias = nullptr;
    uint8_t* mBuffer = nullptr;
    int32_t mCapacity = 0;
    int32_t mValid = 0;
    int64_t mBufferOffset = 0;
    int mFd = -1;
    int64_t mFileSize = 0;
    std::vector<std::unique_ptr<CAMFObject>> mScriptValues;
    std::vector<FLVTagRecord> mTags;
    std::vector<int> mScriptTags;
    std::vector<int> mVideoFrames;
    std::vector<int> mAudioFrames;
    std::vector<int> mAVCHeaders;
    std::vector<int> mAACHeaders;
    int64_t mResumeOffset = 0;
    FLVVideoConfiguration mKeyFrameConfig{};
    Handle mKeyFrameDescription = nullptr;
};
