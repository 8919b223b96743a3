#pragma once
// The QuickTime image description of a VC-1 stream: a bitmap information header carrying the stream's codec
// private data, through the Windows Media description builder.

#include "VC1StreamInfo.h"

#include <QuickTime/QTTypes.h>

/// A new image description of the record's picture with codec type codec, whose "strf" extension holds a
/// 40-byte bitmap information header followed by the codec private data; null when no handle can be made.
ImageDescriptionHandle MakeVC1ImageDescription(const VC1StreamInfo& info, OSType codec, OSType vendor);
