#pragma once
// Frame times through a decompression sequence, for the layer's own readers that deliver pictures in
// display order (the exporters' data sources): a frame given with its time, and the time of the frame a
// call drew, so a reordering decoder's output is matched to its samples whatever it drops.

#include <QuickTime/ImageCompression.h>

#include <cstdint>

constexpr TimeValue64 kICMNoFrameTime = INT64_MIN;

/// DecompressSequenceFrameS with the frame's time (any value of the caller's, kICMNoFrameTime for none).
OSErr ICMSequenceFrameAt(ImageSequence seqID, Ptr data, long dataSize, TimeValue64 time, CodecFlags* outFlags);
/// The time of the frame the sequence drew last; kICMNoFrameTime when it drew none or its decoder did not
/// carry the time through.
TimeValue64 ICMSequenceDrawnTime(ImageSequence seqID);
