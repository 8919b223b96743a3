#pragma once
// Cover pictures stored in audio files: ID3v2 tags (at the start of the file or in an "ID3 " chunk of an
// AIFF, AIFC or RIFF file) and the 'covr' item of an MPEG-4 or QuickTime file's 'meta' atom. Pictures are
// calloc'd copies the caller frees; with no picture the result is null and the size and type are 0.

#include "foundation/CBigFile.h"
#include "foundation/TFSSpec.h"

#include <QuickTime/Movies.h>

#include <MacTypes.h>

inline constexpr OSType kPictureTypePNG = 0x504E4700;   // 'PNG\0'
inline constexpr OSType kPictureTypeJPG = 0x4A504700;   // 'JPG\0'
inline constexpr OSType kPictureTypeBMP = 0x424D5000;   // 'BMP\0'
inline constexpr OSType kID3FrameAPIC = 0x41504943;     // 'APIC'
inline constexpr OSType kID3FramePIC = 0x50494300;      // "PIC" of an ID3v2.2 tag
/// Files shorter than this hold no picture.
inline constexpr SInt64 kPictureMinFileBytes = 128;
/// The most bytes of a tag, chunk or atom read whole.
inline constexpr SInt64 kPictureMaxBlockBytes = 0x1000000;
/// An ID3v2 picture needs more image bytes than this.
inline constexpr SInt32 kID3MinPictureBytes = 99;

/// The cover picture of the file; never throws.
void* ReadEmbeddedPicture(const TFSSpec& spec, UInt32* size, OSType* type);

/// Bytes of the ID3v2 tag at offset (header, syncsafe size, footer), or 0 when none starts there or it
/// would end beyond the file.
SInt64 GetID3TagSize(CBigFile& file, SInt64 offset);
/// The first picture frame's picture of a tag held in memory; nothing else read is kept.
void* ReadID3Picture(const UInt8* tag, SInt32 length, UInt32* size, OSType* type);
/// The picture of one APIC ('APIC') or PIC (kID3FramePIC) frame's payload.
void* ReadID3PictureFrame(OSType frameID, const UInt8* payload, SInt32 length, UInt32* size, OSType* type);

/// The picture of the first "ID3 " chunk of an AIFF/AIFC (big-endian sizes) or RIFF (little-endian)
/// file that has one.
void* ReadPictureFromAIFF(CBigFile& file, UInt32* size, OSType* type);
void* ReadPictureFromRIFF(CBigFile& file, UInt32* size, OSType* type);
/// The 'covr' picture of the 'meta' atom that is the first child of moov/udta.
void* ReadPictureFromMPEG4(CBigFile& file, UInt32* size, OSType* type);
/// The 'covr' picture of a 'meta' atom held in memory.
void* ReadCoverFromMetaAtom(const UInt8* atom, SInt32 length, UInt32* size, OSType* type);

/// The file offset of the first atom of the type among the atoms of [*offset, *offset + *length), or -1.
/// *offset moves along as the atoms are walked; when found, *length is the atom's size (64-bit and
/// to-the-end sizes resolved).
SInt64 FindAtom(CBigFile& file, SInt64* offset, SInt64* length, OSType type);
/// The first atom of the type among the atoms of the buffer, or null.
const UInt8* FindAtomInBuffer(const UInt8* buffer, SInt32 length, OSType type);
/// A whole 'meta' atom (header, then the data) from the movie's 'meta' user data of 5 to 16 MiB bytes.
void* CopyMovieMetaAtom(Movie movie, UInt32* size);
/// A copy of the 'meta' atom that is the first child of moov/udta of the file.
void* ReadMetaAtomFromFile(const TFSSpec& spec, UInt32* size);
