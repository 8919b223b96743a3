#pragma once
// Frame times through a decompression sequence, for the layer's own readers that deliver pictures in
// display order (the exporters' data sources): a frame given with its time, and the time of the frame a
// call drew, so a reordering decoder's output is matched to its samples whatever it drops.

#include <QuickTime/ImageCompression.h>

#include <cstdint>
#include <vector>

constexpr TimeValue64 kICMNoFrameTime = INT64_MIN;

/// DecompressSequenceFrameS with the frame's time (any value of the caller's, kICMNoFrameTime for none).
OSErr ICMSequenceFrameAt(ImageSequence seqID, Ptr data, long dataSize, TimeValue64 time, CodecFlags* outFlags);
/// The time of the frame the sequence drew last; kICMNoFrameTime when it drew none or its decoder did not
/// carry the time through.
TimeValue64 ICMSequenceDrawnTime(ImageSequence seqID);
/// The sequence's pictures as packed 'y420' planes (luma, then Cb and Cr, rows unpadded) of width x height
/// into *planes, in place of drawing them into its world: the decoder's planes as they stand when it gives
/// studio-range 4:2:0 of that size, scaled and converted otherwise. paramErr, and the world drawn as before, for a sequence
/// whose pictures the built-in decoders do not make.
OSErr ICMSequenceSetPlanarOutput(ImageSequence seqID, std::vector<UInt8>* planes, int width, int height);
