#pragma once
// A raw AC-3 or E-AC-3 elementary stream as a virtual AIFC file of stereo float samples, and the probe
// that decides whether a file is one.

#include "CQTBigFile.h"

#include "foundation/TFSSpec.h"

#include <MacTypes.h>

#include <cstdint>
#include <memory>
#include <vector>

struct AC3DecoderState;

struct AC3StreamInfo {
    UInt32 format;     // 'ac-3' or 'ec-3'
    UInt16 channels;   // including the LFE
    UInt16 reserved0;
    SInt32 sampleRate;
    SInt32 bitRate;
    SInt32 frameBytes;
    SInt32 samplesPerFrame;
    SInt32 channelLayout;
    UInt8 byteSwapped;   // every 16-bit word stored with its bytes exchanged
    UInt8 reserved1[3];
    UInt32 frameCount;
    double averageFrameBytes;   // bitRate x (samplesPerFrame / 8) / sampleRate
    UInt32 gap;                 // bytes in front of each frame in the fixed-spacing model
};

inline constexpr SInt32 kAC3SlotBytes = 0x3000;
inline constexpr SInt32 kAC3InitialSamples = 1536;
/// Indexes hold 32-bit offsets: longer files are refused.
inline constexpr SInt64 kAC3LargestFile = 0x7FFFFFFF;

/// With info null only decides; with info also fills the stream information of the whole file. Never throws.
bool IsAC3File(const TFSSpec& spec, AC3StreamInfo* info);
bool IsAC3FileType(const TFSSpec& spec);
/// ".ac3" or ".ec3" in any case.
bool HasAC3FileExtension(const TFSSpec& spec);

/// info zeroed, then filled from the header at bytes; 0 or the header reader's failure.
SInt32 ReadAC3StreamInfo(const UInt8* bytes, SInt32 length, AC3StreamInfo* info);
/// Two consecutive frames within the first 20 word positions of each search; may byte-swap the buffer.
bool ProbeAC3Stream(UInt8* buffer, SInt32 length, AC3StreamInfo* info);
/// The frame offsets of the file and the size as a closing entry, or nothing when the first MiB is regular
/// (the fixed spacing then serves). wholeFile scans past the first MiB from the start. 0 or a failure code.
SInt32 IndexAC3Frames(CBigFile& file, UInt32 gap, std::vector<UInt32>& index, bool byteSwapped, bool wholeFile = false);

class CQTAC3File : public CQTDecodedAudioFile {
public:
    CQTAC3File();
    ~CQTAC3File() override;

    void ScanFrames() override;
    void GetStreamInfo(AC3StreamInfo* out) const { *out = mInfo; }
    /// The frame-offset index (empty under the fixed spacing).
    const std::vector<UInt32>& FrameIndex() const { return mIndex; }

protected:
    bool DecodeFrame(UInt32 k, UInt8* slot) override;
    /// Frame k at gap + k x (L + gap), L bytes long (L: the average frame length).
    void FixedSpacing(UInt32 k, SInt64* offset, SInt64* length) const override;
    bool StartsWithSync(const UInt8* bytes, SInt32 count) const override;
    bool IndexWholeStream(std::vector<UInt32>& index) override;

private:
    AC3StreamInfo mInfo{};
    std::unique_ptr<AC3DecoderState> mDecoder;
};
