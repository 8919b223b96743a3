#pragma once
// Matroska CodecID to QuickTime codec mapping and the sample descriptions built from a track: image and
// sound descriptions in host order whose extension atoms ("strf", "avcC", "esds", "wave", Xiph packet
// atoms) are big-endian.

#include "EBMLWalker.h"

#include <MacTypes.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>

// What the reader derives from a video track.
struct MatroskaVideoSettings {
    OSType format;
    int32_t width;          // PixelWidth
    int32_t height;         // PixelHeight
    double pixelAspect;     // vertical over horizontal spacing of one pixel
    double frameRate;
    int32_t interlaced;     // FlagInterlaced
};

// What the reader derives from an audio track.
struct MatroskaAudioSettings {
    OSType format;
    int32_t sampleRate;
    int32_t channels;
    int32_t bitsPerChannel;
    uint32_t formatFlags;   // linear-PCM format flags
    int32_t framesPerPacket;
    int32_t bytesPerPacket; // always 1
    uint32_t language;      // packed ISO 639-2 code
};

struct MatroskaCodecEntry {
    const char* codecID;
    OSType fourCC;
};

extern const MatroskaCodecEntry kMatroskaVideoCodecs[];
extern const MatroskaCodecEntry kMatroskaAudioCodecs[];
extern const MatroskaCodecEntry kMatroskaSubtitleCodecs[];

// The QuickTime codec of a track from its CodecID (and private data for the Windows and QuickTime
// wrappers); 0 when unknown.
OSType MatroskaCodecFourCC(const MatroskaTrack* track);

// An 86-byte image description with the track's extensions; -50 without a format. track may be null.
OSErr MakeMatroskaImageDescription(const MatroskaVideoSettings& settings, const MatroskaTrack* track,
                                   ImageDescriptionHandle* description);
// A version 1 or 2 sound description with the track's extensions; -50 without a format.
OSErr MakeMatroskaSoundDescription(const MatroskaAudioSettings& settings, const MatroskaTrack* track,
                                   SoundDescriptionHandle* description);

// Appends one extension atom behind the description's valid extensions and sets its size.
OSErr AppendImageDescriptionExtension(const void* payload, int32_t length, ImageDescriptionHandle description,
                                      OSType type);
OSErr AppendSoundDescriptionExtension(const void* payload, int32_t length, SoundDescriptionHandle description,
                                      OSType type);

// The "esds" payload for a track: for audio wrapped as "wave" contents. Released with free; null on failure.
uint8_t* MakeMatroskaESDS(const MatroskaTrack* track, int32_t* length);
// An elementary stream descriptor with its decoder configuration (and info when given), after the 4 bytes of
// the full atom's version and flags. Released with free.
uint8_t* MakeStreamDescriptorBytes(const uint8_t* info, int32_t infoLength, int32_t* length, uint16_t esID,
                                   bool audio);
// The AudioSpecificConfig of an AAC track: 2 or 5 bytes, 0 without a track.
int MakeMatroskaAACConfig(const MatroskaTrack* track, uint8_t config[5]);

// Xiph packet atoms ("oCtN" and one atom per kept packet) from Xiph-laced private data; null when the
// lacing does not fit. Released with free.
uint8_t* MakeXiphVorbisAtoms(const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength);
uint8_t* MakeXiphTheoraAtoms(const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength);
uint8_t* MakeXiphSpeexAtoms(const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength);
// The same for FLAC private data ("fLaC" and its metadata blocks).
uint8_t* MakeXiphFLACAtoms(const uint8_t* data, int32_t length, uint32_t serial, int32_t* outLength);

// Three lower-cased letters as a 24-bit code; 0 for none, unusable text or "und".
uint32_t PackLanguageCode(const char* text);
// A descriptor tag with its length in the 4-byte expandable form; the position after it.
uint8_t* WriteDescriptorHeader(uint8_t* destination, uint8_t tag, uint32_t length);
inline int32_t DescriptorTotalSize(int32_t length) { return length + 5; }
