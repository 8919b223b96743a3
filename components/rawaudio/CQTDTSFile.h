#pragma once
// A raw DTS stream (core frames, possibly with extension substreams behind them, or LBR substreams),
// also inside the DTS-HD file container, as a virtual AIFC file of stereo float samples; and the probe
// that decides whether a file is one.

#include "CQTBigFile.h"
#include "DTSDecoderState.h"
#include "DTSFrameInfo.h"

#include "foundation/TFSSpec.h"

#include <MacTypes.h>

#include <memory>
#include <vector>

/// Slots hold the longest frame a header can announce.
inline constexpr SInt32 kDTSSlotBytes = kDTSMaxSamplesPerFrame * 8;
inline constexpr SInt32 kDTSInitialSamples = 512;
inline constexpr SInt64 kDTSLargestStreamEnd = 0x7FFFFFFF;

bool IsDTSFile(const TFSSpec& spec, DTSStreamInfo* info);
bool IsDTSFileType(const TFSSpec& spec);
/// ".dts", ".cpt" or ".dtshd" in any case.
bool HasDTSFileExtension(const TFSSpec& spec);

/// The stream's range in the file: the whole file, or the "STRMDATA" chunk of a DTS-HD container. False
/// when the file is not DTS (broken container, no sync word at the start of the stream).
bool ReadDTSStreamRange(CBigFile& file, SInt64 size, SInt64* start, SInt64* end);
/// The range over the first min(size, 8192) bytes of the file, without looking at the sync word.
bool FindDTSStreamRange(const UInt8* bytes, SInt32 count, SInt64 size, SInt64* start, SInt64* end);
/// Indexes the frames of [streamInfo.start, streamInfo.end): offsets and the end, or nothing when the first
/// MiB is regular. Fills the first frame's description and the frame distance. wholeStream scans past the
/// first MiB from the start; scanData, when given, receives the LBR initialisation the scan saw.
SInt32 IndexDTSFrames(CBigFile& file, DTSStreamInfo& streamInfo, std::vector<UInt32>& index, bool wholeStream = false,
                      DTSLBRDecoderData* scanData = nullptr);

class CQTDTSFile : public CQTDecodedAudioFile {
public:
    CQTDTSFile();
    ~CQTDTSFile() override;

    void ScanFrames() override;
    void GetStreamInfo(DTSStreamInfo* out) const { *out = mInfo; }
    const std::vector<UInt32>& FrameIndex() const { return mIndex; }
    const DTSDecoderState& Decoder() const { return *mDecoder; }

protected:
    bool DecodeFrame(UInt32 k, UInt8* slot) override;
    /// Frame k at start + k x frameDistance, frameDistance bytes long.
    void FixedSpacing(UInt32 k, SInt64* offset, SInt64* length) const override;
    bool StartsWithSync(const UInt8* bytes, SInt32 count) const override;
    bool IndexWholeStream(std::vector<UInt32>& index) override;

private:
    DTSStreamInfo mInfo{};
    std::unique_ptr<DTSDecoderState> mDecoder;
};
