#pragma once
// The 'MPEG' media handler: characteristics and frame rate from the media's description, and decoding of
// its muxed samples (libavcodec) for pictures at a time.

#include <MacTypes.h>

/// Registers 'mhlr'/'MPEG'.
OSErr RegisterMPEGMediaHandler();
