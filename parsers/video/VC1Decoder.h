#pragma once
// VC-1 frames to pictures through the installed 'imdc'/'WVC1'/'TELE' decompressor, drawing into an offscreen
// world of "2vuy" or "yuvs" pixels that is copied or converted into the caller's layout. The decompression
// chain is rebuilt when the stream's picture size changes. One thread at a time per context.

#include "VideoCodecSettings.h"

#include "parsers/vc1/VC1StreamInfo.h"

#include <QuickTime/ImageCompression.h>

#include <cstdint>

struct VC1DecoderContext {
    VideoCodecSettings settings;
    ComponentInstance component;        // an open instance of the decompressor, or null
    ImageSequence sequence;
    GWorldPtr gworld;
    uint8_t* gworldPixels;              // owned
    uint8_t* planarPixels;              // owned, "y420" only
    ImageDescriptionHandle imageDescription;   // owned
    VC1StreamInfo vc1Info;
};

/// Clears the context; the decompressor component (null when there is none).
Component VC1DecoderInit(VC1DecoderContext* context);
/// Closes, forgets the stream, copies the settings when given and opens a decompressor instance; -50 for a
/// pixel format other than "2vuy", "yuvs" and "y420", else 0.
OSErr VC1DecoderOpen(VC1DecoderContext* context, const VideoCodecSettings* settings);
/// Ends the sequence, closes the instance and frees the world, the description and the pixel memory.
void VC1DecoderClose(VC1DecoderContext* context);
/// One frame; the bytes of the picture (height x rowBytes packed, sizeof(PlanarPicture) planar) or 0. The image
/// description may throw LException (-50, 'nilP').
int32_t VC1DecoderDecode(VC1DecoderContext* context, const uint8_t* frame, int32_t length, void* destination);

/// The first 'imdc'/'WVC1'/'TELE' component, looked up once per process.
Component FindVC1Decompressor();
ComponentInstance OpenVC1Decompressor();
bool IsVC1DecompressorAvailable();
/// The stream's image description, kept in the context (reused while the size stays). Throws LException -50
/// without a frame start code or when the private data would pass 4096 bytes, 'nilP' without a handle.
ImageDescriptionHandle MakeVC1DecoderImageDescription(VC1DecoderContext* context, int32_t width, int32_t height,
                                                      const uint8_t* frame, int32_t length);
