#pragma once
// A transport-stream recording read as a program stream that exists only in memory: packet i of the file
// becomes the 198-byte block at i x 198. Blocks of the one video and one audio stream chosen at open carry
// the packet's payload behind a pack header or a short PES header; every other block is zero bytes. The
// conversion happens inside each read, so any position can be read at no storage cost.

#include "foundation/CBigFile.h"
#include "foundation/TFSSpec.h"

#include <MacTypes.h>

#include <memory>

struct QSXScanResult;

inline constexpr SInt32 kTSPacketSize = 188;
inline constexpr SInt32 kTSBlockSize = 198;
inline constexpr SInt32 kTSBatchPackets = 128;
inline constexpr SInt32 kTSBufferSize = kTSBatchPackets * kTSPacketSize;   // 24,064

/// The PID and stream id of a chosen stream; -1 when none.
struct TSStreamChoice {
    SInt32 pid = -1;
    SInt32 streamId = -1;
};
struct TSStreamChoices {
    TSStreamChoice video;
    TSStreamChoice audio;
};
/// video[0], and audio[0] unless there is an audio[1] and audio[0] is AC-3 or has fewer channels. E-AC-3
/// that the prober names 0xC0 is chosen as 0xBD, the private stream its packets are in.
TSStreamChoices ChooseTSStreams(const QSXScanResult& result);

class CTSFile : public CBigFile {
public:
    /// Closed and not converting; throws 'nilP' when the packet buffer cannot be had.
    explicit CTSFile(const TFSSpec& spec, bool resolveAliases);
    CTSFile(bool cached, bool resolveAliases);
    ~CTSFile() override;

    void Close() override;
    void SetSize(SInt64 size) override;
    SInt64 GetSize() override;
    SInt64 SetPosition(SInt64 position) override;
    SInt64 GetPosition() override;
    void AllocateSize(SInt64 size) override;
    /// Opens the fork; a read-only data fork that qualifies as a recording is converted from then on.
    SInt16 OpenFork(SInt8 permission, bool resourceFork) override;
    SInt64 ReadAt(void* buffer, SInt32 count, SInt64 position) override;
    SInt64 WriteAt(const void* buffer, SInt32 count, SInt64 position) override;
    SInt64 Read(void* buffer, SInt32 count) override;
    SInt64 Write(const void* buffer, SInt32 count) override;

    virtual bool IsConverting() { return mConverting; }
    /// count packets of 188 bytes into count blocks of 198 bytes; the buffers do not overlap.
    virtual void ConvertPackets(const UInt8* packets, UInt8* blocks, SInt32 count);

    /// The streams converted; tests and the fuzz target set them to drive ConvertPackets alone.
    TSStreamChoices Streams() const { return {{mVideoPID, mVideoStreamId}, {mAudioPID, mAudioStreamId}}; }
    void SetStreams(const TSStreamChoices& streams);
    /// 2 (MPEG-2 PES headers) or 1 (MPEG-1), as the last converted PES start left it.
    SInt32 PESMode() const { return mPESMode; }

private:
    void ResetConversion();
    void Qualify();
    bool ReadOnlyOrConverting() const { return mConverting || mPermission == 1; }   // 1: read only

    SInt16 mPermission = 0;
    bool mConverting = false;
    SInt32 mVideoPID = -1;
    SInt32 mVideoStreamId = -1;
    SInt32 mAudioPID = -1;
    SInt32 mAudioStreamId = -1;
    std::unique_ptr<UInt8[]> mPackets;
    SInt64 mVirtualPosition = 0;
    SInt64 mVirtualSize = 0;
    SInt32 mPESMode = 2;
};

/// Whether the file opens as a converted recording; any failure is false.
bool IsTSFile(const TFSSpec& file);
