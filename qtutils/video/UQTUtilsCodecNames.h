#pragma once
// Display names of codecs (installed components' names, cleaned; a fixed table for well-known video
// types; the FourCC text last) and the fixed sets that classify codec and file types. Any thread.

#include "foundation/TCFString.h"

#include <MacTypes.h>

namespace UQTUtils {

/// The name of the first installed component matching the three codes (0 matches any), without one
/// trailing " Encoder", " Decoder", " Compressor" or " Decompressor" and a leading "Apple " (any case);
/// empty when there is none or it has no name.
TCFString GetCodecName(OSType componentType, OSType componentSubType, OSType componentManufacturer);

/// The table's name for the codec type, else an image compressor's or decompressor's name, else the
/// FourCC's text in upper case (one trailing space dropped).
TCFString GetVideoCodecName(OSType codecType);

/// 'MPEG', 'm1s ', 'm1v ', 'm1a ', 'm2s ', 'm2v ', 'm2a ', 'm2t ' or 'm2ts'.
bool IsMPEGMediaType(OSType type);
/// 'dvc ', 'dvcp', 'dvpn', 'dvpp', 'dv5n' or 'dv5p'.
bool IsDVCodecType(OSType type);
/// One of the 24 file types of MPEG program, system and elementary-stream files.
bool IsMPEGMuxedFileType(OSType type);

}   // namespace UQTUtils
