#pragma once
// QuickTime sample descriptions for Windows Media and other AVI/ASF-style streams, from a bitmap information
// header (video) or a wave format header (audio), the little-endian Windows structures as AVI and ASF files
// store them. Any thread.

#include <QuickTime/QTTypes.h>

#include <cstdint>

/// An image description (version 1, host order) with a "strf" extension holding the header and its private
/// data, an "ASF " extension when both stream values are above 0 and, for vendor "POPW", a "WMVE" extension
/// with the codec name. The header's size field counts the private data after its 40 bytes. Null when the
/// handle cannot be allocated.
ImageDescriptionHandle MakeImageDescriptionFromBitmapInfo(const uint8_t* bitmapInfo, OSType vendor, int32_t asfValue1,
                                                          int32_t asfValue2, const char* codecName);
/// A version 1 sound description whose codec type and packet fields follow the format tag, with a "wave"
/// extension carrying the header (or, for vendor "POPW" and Windows Media Audio, the packed encoder
/// settings). Null when the handle cannot be allocated.
SoundDescriptionHandle MakeSoundDescriptionFromWaveFormat(const uint8_t* waveFormat, OSType vendor, int32_t asfValue1,
                                                          int32_t asfValue2);
