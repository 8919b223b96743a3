#pragma once
// Uncompressed audio: the classic sound format of a PCM format, channel bitmaps and default layouts, the
// MPEG-4 audio channel configuration and sampling-frequency index, the byte order of a stored channel
// layout, 16-bit/float sample conversion and the four down-mixers to interleaved stereo. Stateless; any thread.

#include <CoreAudio/CoreAudioTypes.h>

#include <cstdint>

/// One input channel's weights {to left, to right} in 8.8 fixed point (256 = 1.0).
struct StereoMixCoefficients {
    int32_t l;
    int32_t r;
};

/// Weights of up to nine input channels in interleaving order; counts above eight read all nine entries.
struct StereoMixMatrix {
    StereoMixCoefficients entry[9];
};

namespace UQTUtils {

/// 'fl32', 'fl64', 'raw ', 'NONE', 'twos', 'in24', 'in32' or 'lpcm'; little-endian forms byte-reversed
/// ('sowt' for 16 bits).
OSType GetClassicPCMFormat(int bitsPerChannel, unsigned formatFlags);
/// The format ID, or for 'lpcm' the classic code of its bits and flags.
OSType GetClassicAudioFormat(const AudioStreamBasicDescription& description);
/// The layout's channel bitmap: its own field, 0 for description layouts, else from the tag.
unsigned GetAudioChannelBitmap(const AudioChannelLayout& layout);
/// The AAC-order layout of 1 to 8 channels; any other count a discrete layout with that count.
AudioChannelLayoutTag GetDefaultAudioLayoutTag(int channelCount);
/// channelConfiguration 0 to 7 of a layout; strict gives 0 for layouts outside the standard seven.
unsigned GetM4AChannelConfiguration(AudioChannelLayoutTag tag, bool strict);
/// samplingFrequencyIndex of a rate: its exact index, else 15 with escape, else the index of its range.
unsigned GetM4ASampleRateIndex(int sampleRate, bool escape);
/// A movie atom's big-endian layout into a native buffer of size bytes (descriptions that fit; the count
/// as stored; the rest of the buffer past the declared descriptions cleared).
void AudioChannelLayout_BN(const AudioChannelLayout* bigEndian, AudioChannelLayout* native, unsigned size);

/// x / 32767 per sample, last to first, so that output may start where input does.
void ConvertShortSamplesToFloats(const int16_t* input, float* output, int count);
/// x * 32767 per sample truncated toward zero, saturated to 16 bits (NaN gives 0); may work in place.
void ConvertFloatSamplesToShorts(const float* input, int16_t* output, int count);

// Down-mixers: frames of channelCount interleaved samples into frames of two; output must not overlap
// input. The matrix may be null for one or two channels; with three or more and no matrix nothing is written.
void MixShortsToStereoShorts(const int16_t* input, int16_t* output, int frames, int channelCount,
                             const StereoMixMatrix* matrix);
void MixShortsToStereoFloats(const int16_t* input, float* output, int frames, int channelCount,
                             const StereoMixMatrix* matrix);
void MixFloatsToStereoFloats(const float* input, float* output, int frames, int channelCount,
                             const StereoMixMatrix* matrix);
/// Float input outside -1 ... 1 saturates to 16 bits on every path.
void MixFloatsToStereoShorts(const float* input, int16_t* output, int frames, int channelCount,
                             const StereoMixMatrix* matrix);

/// Rescales a table of 20 rows of rowLength samples (rows 1 to 19 with reference levels r/20) when any
/// sample exceeds its row's level; row 0 is cleared.
void NormalizeFloatLevelRows(float* table, int rowLength);
void NormalizeShortLevelRows(int16_t* table, int rowLength);

}   // namespace UQTUtils
