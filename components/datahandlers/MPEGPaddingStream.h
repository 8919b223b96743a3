#pragma once
// An MPEG-1 program stream of padding packs in fixed-size sectors: each sector is one pack header followed
// by one padding packet that fills the sector, with system clock references advancing by 90000 /
// packsPerSecond from sector to sector.

#include <MacErrors.h>
#include <MacTypes.h>

/// Writes sectorSize bytes: the pack header with scr and the mux rate of packsPerSecond sectors of 2352
/// bytes, then the padding packet. -50 unless 2048 <= sectorSize <= 2352, packsPerSecond is not 0 and out
/// is not null.
OSErr MakeMPEGPaddingPack(UInt64 scr, UInt32 sectorSize, UInt32 packsPerSecond, UInt8* out);

/// count bytes at position of the stream whose sector n is MakeMPEGPaddingPack (startSCR + n x step).
/// -50 for the arguments MakeMPEGPaddingPack refuses or a null destination; a count of 0 is noErr.
OSErr ReadMPEGPaddingStream(UInt64 startSCR, UInt32 sectorSize, UInt32 packsPerSecond, UInt64 position,
                            UInt8* destination, UInt32 count);
