#pragma once
// Decoding of 'MPEG' media: the video or audio stream of the muxed samples, demuxed by our pack and PES
// reader from a byte offset on, split by libavcodec's parsers and decoded by its decoders.

#include "MPEGStream.h"

#include <memory>
#include <vector>

struct AVFrame;

namespace qtimport {

class CMPEGDecoder {
public:
    CMPEGDecoder();
    ~CMPEGDecoder();
    CMPEGDecoder(const CMPEGDecoder&) = delete;
    CMPEGDecoder& operator=(const CMPEGDecoder&) = delete;

    /// Starts at a file offset where a sample begins; firstIndex is the decode index (video pictures) of
    /// the first coded frame found there. Audio frames are counted from 0.
    OSErr Open(const MPEGTiming& timing, bool video, bool mpeg2, OSType dataRefType,
               const std::vector<UInt8>& dataRef, SInt64 offset, SInt64 firstIndex);
    /// The next picture in display order, its display index in pts; false at the end.
    bool NextPicture(AVFrame* out);
    /// The next audio frame as interleaved signed 16-bit samples; false at the end.
    bool NextAudio(std::vector<SInt16>* pcm, UInt32* channels, UInt32* rate);
    /// Audio frames of another rate are resampled to this one, of another channel count mixed to this
    /// one (0, the default: each keeps its own).
    void SetAudioOutput(UInt32 rate, UInt32 channels);

private:
    struct State;
    bool Pull();   // demuxes and splits more coded data into the queue; false at the end
    bool Feed();   // gives the decoder one more coded frame (or the flush); false when nothing is left
    std::unique_ptr<State> mState;
};

}   // namespace qtimport
