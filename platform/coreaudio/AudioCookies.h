#pragma once
// Magic cookies of the audio codecs: reading the decoder configuration out of what files and clients pass,
// and building the cookies our encoders hand out. Every walk stays inside the bytes it was given.

#include <MacTypes.h>

#include <cstddef>
#include <vector>

namespace coreaudio {

/// A WAVEFORMATEX as ASF-born sound carries it (stored little-endian), with its cbSize extra bytes.
struct WaveFormat {
    UInt16 tag = 0;
    UInt16 channels = 0;
    UInt32 sampleRate = 0;
    UInt32 bytesPerSecond = 0;
    UInt16 blockAlign = 0;
    UInt16 bitsPerSample = 0;
    std::vector<UInt8> extra;
};

/// Why a WAVEFORMATEX cookie was refused.
enum class WaveFormatStatus {
    OK,
    Missing,        // no bytes at all
    NoWaveFormat,   // a run of atoms without 'wfex'
    BadAtom,        // an atom below its header or past the end of what holds it
    Short,          // fewer than the 18 bytes of the fixed fields
    ExtraPastEnd,   // cbSize reaches past the end
    WrongTag,       // the format tag is not the one the codec decodes
};

/// The WAVEFORMATEX of a cookie: bare, as a 'wfex' atom, or in a run of atoms that holds one (the 'wave'
/// body 'frma', 'wfex', terminator, or the 'wave' atom itself). Bytes after the extra data are ignored.
WaveFormatStatus WaveFormatFromCookie(const UInt8* cookie, size_t size, UInt16 tag, WaveFormat& format);

/// The AudioSpecificConfig inside an AAC cookie: an elementary-stream descriptor (tag 3), an 'esds' atom
/// (with its size, type, version and flags) or a run of atoms holding one ('frma', 'mp4a', 'esds', ...).
/// False for anything malformed or without a decoder-specific descriptor.
bool AACConfigFromCookie(const UInt8* cookie, size_t size, std::vector<UInt8>& config);

/// The 36-byte 'alac' atom of an Apple Lossless cookie: the 56-byte form ('frma', 'alac', terminator), a
/// bare 'alac' atom or a bare 24-byte configuration (wrapped into an atom). False for anything else.
bool ALACAtomFromCookie(const UInt8* cookie, size_t size, std::vector<UInt8>& atom);

/// An elementary-stream descriptor without atom header around an AudioSpecificConfig (lengths in the
/// four-byte form, object type 0x40, audio stream, SL predefined 2).
std::vector<UInt8> BuildAACCookie(const std::vector<UInt8>& config, UInt32 avgBitRate, UInt32 maxBitRate);

/// The 56-byte lossless cookie around a 36-byte 'alac' atom.
std::vector<UInt8> BuildALACCookie(const std::vector<UInt8>& alacAtom);

/// The 'dac3' atom (11 bytes) of an AC-3 stream with this sample rate, bit rate and channel arrangement;
/// empty when the rate or bit rate has no AC-3 code.
std::vector<UInt8> BuildAC3Cookie(UInt32 sampleRate, UInt32 bitRate, UInt32 acmod, bool lfe);

}   // namespace coreaudio
