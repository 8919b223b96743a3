#pragma once
// Virtual AIFC files of raw audio recordings: a 98-byte header followed by the stream decoded to stereo
// 32-bit float, little-endian, produced frame by frame when a read reaches it. CQTBigFile is the contract
// the data handlers read through; CQTDecodedAudioFile holds what the AC-3 and DTS kinds share: the header,
// the mapping of positions to frames and the 16-slot cache of decoded frames.

#include "foundation/CBigFile.h"

#include <MacTypes.h>

#include "foundation/TFSSpec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

inline constexpr SInt32 kVirtualAIFCHeaderBytes = 98;
inline constexpr SInt32 kDecodedFrameSlots = 16;
inline constexpr SInt32 kCompressedFrameBufferBytes = 0x11000;
inline constexpr SInt32 kNotAStreamErr = -208;
inline constexpr SInt32 kAllocationFailedCode = 0x6E696C50;   // 'nilP'

class CQTBigFile : public CBigFile {
public:
    /// Cached I/O and alias resolution on, no file yet.
    CQTBigFile() : CBigFile(true, true) {}
    ~CQTBigFile() override = default;

    /// 98 + the sample data bytes.
    virtual UInt64 GetVirtualSize() = 0;
    /// count bytes at the virtual position; position is lowered by 98 when the read starts in the data.
    virtual void ReadVirtual(void* buffer, SInt32 count, SInt64& position) = 0;
};

/// What FindFrameHeader found.
enum class FrameHeaderSearch { kInPlace, kMoved, kNone };

/// The header of the frame at i, headerBytes long: read at i when isSync accepts it; else the first place
/// within window bytes of i (never past end) that isSync accepts, with i moved onto it; kNone when the
/// window holds none, i then on its last candidate. window holds at least windowBytes.
template <class Sync>
FrameHeaderSearch FindFrameHeader(CBigFile& file, SInt64& i, SInt64 end, UInt8* header, SInt32 headerBytes,
                                  UInt8* window, SInt32 windowBytes, Sync isSync)
{
    file.ReadAt(header, headerBytes, i);
    if (isSync(header))
        return FrameHeaderSearch::kInPlace;
    const SInt32 n = SInt32(std::min<SInt64>(windowBytes, end - i));
    std::memcpy(window, header, size_t(headerBytes));
    if (n > headerBytes)
        file.ReadAt(window + headerBytes, n - headerBytes, i + headerBytes);
    for (SInt32 pos = 1; pos <= n - headerBytes; ++pos) {
        ++i;
        if (isSync(window + pos)) {
            std::memcpy(header, window + pos, size_t(headerBytes));
            return FrameHeaderSearch::kMoved;
        }
    }
    return FrameHeaderSearch::kNone;
}

/// The end of a frame scan: the index closes with the stream's end when the scan ran to it (the stream
/// was not regular), else it is emptied and the fixed spacing serves.
inline void CloseFrameIndex(std::vector<UInt32>& index, SInt64 limit, SInt64 end)
{
    if (limit >= end)
        index.push_back(UInt32(end));
    else
        index.clear();
}

/// A probe of a recording: examine (file, size) on the file opened read-only; false when it throws.
template <class Examine> bool ProbeRecording(const TFSSpec& spec, Examine examine)
{
    bool answer = false;
    try {
        const SInt64 size = spec.GetForkSize(false);
        CBigFile file(spec, true);
        file.Open(fsRdPerm);
        answer = examine(file, size);
        file.Close();
    } catch (...) {
    }
    return answer;
}

/// The 80-bit extended-precision form of a double, big-endian (sign and exponent first).
void DoubleToExtended80(double value, UInt8 out[10]);

/// The 98-byte AIFC header of a stereo 'fl32' little-endian file of frameCount frames of samplesPerFrame.
void BuildVirtualAIFCHeader(SInt32 samplesPerFrame, UInt32 frameCount, SInt32 sampleRate,
                            UInt8 out[kVirtualAIFCHeaderBytes]);

class CQTDecodedAudioFile : public CQTBigFile {
public:
    ~CQTDecodedAudioFile() override;

    UInt64 GetVirtualSize() override;
    void ReadVirtual(void* buffer, SInt32 count, SInt64& position) override;
    /// Examines the opened file: stream information, frame count, samples per frame, index; empties the
    /// cache. Throws LException -208 when the file is not a stream of the kind.
    virtual void ScanFrames() = 0;
    /// count bytes of sample data from data offset position, which advances by what was copied.
    virtual void ReadPCM(void* buffer, SInt32 count, SInt64& position);
    /// Scans after the data fork opened; an exception from the scan leaves the fork open.
    SInt16 OpenFork(SInt8 permission, bool resourceFork) override;

    /// The slot holding frame k's samples (current samples per frame x 8 bytes); silence when the frame
    /// cannot be produced.
    const UInt8* GetDecodedFrame(UInt32 k);

    SInt32 CurrentSamplesPerFrame() const { return mCurrentSamples; }
    UInt32 FrameCount() const { return mFrameCount; }
    SInt32 SampleRate() const { return mSampleRate; }
    /// The frame each slot holds (-1 for none), for tests of the eviction order.
    UInt32 SlotFrame(SInt32 slot) const { return mSlotFrame[slot]; }

protected:
    /// slotBytes per slot; initialSamples before the first scan. Throws 'nilP' when a block cannot be had.
    CQTDecodedAudioFile(SInt32 slotBytes, SInt32 initialSamples);

    /// Decodes frame k (< frame count) into slot; on success sets the current samples per frame from the
    /// frame's own header and returns true. On false the caller writes silence.
    virtual bool DecodeFrame(UInt32 k, UInt8* slot) = 0;

    /// Empties every slot and sets the current samples per frame.
    void ResetCache(SInt32 samplesPerFrame);
    /// Forgets the last scan: no frames, no rate, no index, initialSamples per frame.
    void BeginScan(SInt32 initialSamples);
    /// Takes a scan's result.
    void EndScan(UInt32 frameCount, SInt32 sampleRate, SInt32 samplesPerFrame, std::vector<UInt32> index);
    /// Takes the header of the frame read (read bytes): false when its samples do not fit a slot; else
    /// sets the current samples per frame and tells whether the whole frame lies within what was read.
    bool TakeFrameHeader(SInt32 samplesPerFrame, SInt32 frameBytes, SInt32 read);
    /// The scan's index: frames come from it when it covers the frame count, else from the fixed spacing.
    void SetFrameIndex(std::vector<UInt32> index);

    /// Reads frame k's span into the read buffer and returns the bytes read, 0 for none. The span comes
    /// from the index, or from the kind's fixed spacing; when a frame located by fixed spacing does not
    /// start with a sync word (the spacing lost its place), the whole stream is indexed once and frames
    /// are taken from that index from then on, silence past its last entry.
    SInt32 ReadFrameSpan(UInt32 k);
    virtual void FixedSpacing(UInt32 k, SInt64* offset, SInt64* length) const = 0;
    virtual bool StartsWithSync(const UInt8* bytes, SInt32 count) const = 0;
    /// The index of the whole stream (no 1 MiB limit); false when it cannot be had.
    virtual bool IndexWholeStream(std::vector<UInt32>& index) = 0;
    /// Reads [offset, offset + length) of the real file into the read buffer: at most the buffer's size,
    /// nothing when the span passes the end of the file. Returns the bytes read, 0 for none.
    SInt32 ReadSpan(SInt64 offset, SInt64 length);

    SInt32 SlotBytes() const { return mSlotBytes; }
    /// The largest samples per frame a slot holds.
    SInt32 MaxSlotSamples() const { return mSlotBytes / 8; }

    UInt32 mFrameCount = 0;
    SInt32 mSampleRate = 0;
    SInt32 mCurrentSamples;
    std::vector<UInt32> mIndex;   // frame offsets, with the end as a closing entry when whole
    std::unique_ptr<UInt8[]> mReadBuffer;

private:
    bool LocateFrame(UInt32 k, SInt64* offset, SInt64* length) const;

    bool mWholeIndex = false;   // frames come from the index
    bool mReindexed = false;    // the whole-stream scan after a lost position ran
    SInt32 mSlotBytes;
    UInt32 mSlotFrame[kDecodedFrameSlots];
    SInt32 mSlotSamples[kDecodedFrameSlots];
    std::unique_ptr<UInt8[]> mCache;
};
