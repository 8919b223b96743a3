#pragma once
// MPEG-1 and MPEG-2 program streams: our own pack and PES reader, which never trusts a length past the
// data, and the sequence-header fields the 'MPEG' descriptions carry.

#include "ImportSupport.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace qtimport {

// What the description's 'time' record says about the media (our own layout, six 32-bit host words).
enum class MPEGLayout : UInt8 { kProgramStream = 1, kVideoElementary = 2, kAudioElementary = 3 };
enum class PrivateMode : UInt8 { kNone = 0, kRawAC3 = 1, kDVDSubstreams = 2 };
enum class AudioKind : UInt8 { kNone = 0, kMPEG = 1, kAC3 = 2 };

struct MPEGTiming {
    MPEGLayout layout = MPEGLayout::kProgramStream;
    UInt8 videoId = 0;   // PES stream id, 0: none
    UInt8 audioId = 0;   // PES stream id (0xBD: private stream 1), 0: none
    PrivateMode privateMode = PrivateMode::kNone;
    AudioKind audioKind = AudioKind::kNone;
    TimeScale scale = 0;
    TimeValue frameDuration = 0;   // media units per video frame (per audio frame without video)
    UInt32 frameCount = 0;
    // Audio samples by which the sound's first PTS follows the first picture's (negative: precedes it);
    // the media's time 0 is the first picture.
    SInt32 audioLead = 0;

    void Store(UInt8 out[24]) const;
    static bool Load(const UInt8 in[24], MPEGTiming* out);
};

// One PES payload: the stream id (for private stream 1 in DVD form, the substream id in substream),
// where a sample holding it would begin (its pack header when that leads the packet, else the packet),
// and the payload.
struct PESPayload {
    UInt8 streamId;
    UInt8 substream;
    SInt64 packStart;
    SInt64 payloadOffset;
    const UInt8* data;
    size_t size;
    SInt64 pts = -1;   // 90 kHz, 33 bits; -1: the packet has none
};

// Walks [start, end) of a program stream sequentially in large reads; calls back for each PES payload of
// the audio and video streams and private stream 1. Malformed packets are skipped by resyncing on the next
// start code; a length past the data ends the packet at the data's end.
class CPackReader {
public:
    CPackReader(CImportSource& src, SInt64 start, SInt64 end);
    /// Stops early when the callback answers false. DVD substream heads are taken off in that mode.
    void Walk(PrivateMode privateMode, const std::function<bool(const PESPayload&)>& each);
    /// The next payload; its data stay valid until the next call. False at the end.
    bool Next(PrivateMode privateMode, PESPayload* out);

private:
    bool Fill(size_t need);   // at least need bytes from mPos in the buffer (false at the end)
    CImportSource& mSrc;
    SInt64 mEnd;
    std::vector<UInt8> mBuf;
    SInt64 mBufStart;   // file offset of mBuf[0]
    SInt64 mPackStart;  // the last pack header seen
    SInt64 mLastEnd;    // the end of the last packet
    size_t mPos = 0;    // into mBuf
};

// Sequence header (and MPEG-2 sequence extension) fields.
struct MPEGSequence {
    bool valid = false;
    bool mpeg2 = false;
    UInt32 width = 0, height = 0;
    UInt8 aspectCode = 0, frameRateCode = 0;
    UInt32 bitRateValue = 0;   // units of 400 bit/s, extension bits included
    bool progressive = true;   // MPEG-1 is always progressive
};
/// Scans ES bytes for a sequence header and (MPEG-2) its extension; fills what it finds.
void ParseSequence(const UInt8* p, size_t n, MPEGSequence* seq);
/// The frame rate of a code as num/den; false for a reserved code.
bool FrameRateOfCode(UInt8 code, UInt32* num, UInt32* den);

// The picture headers of one coded frame: type (1 I, 2 P, 3 B) and temporal reference; whether a GOP
// header precedes the picture.
struct MPEGPicture {
    int type = 0;
    int temporalReference = 0;
    bool gop = false;
};
MPEGPicture ParsePicture(const UInt8* p, size_t n);

}   // namespace qtimport
