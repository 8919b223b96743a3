#pragma once
// The image codec table behind the 'imdc' components, and the decoder set-up from an image description.

#include <QuickTime/ImageCompression.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <vector>

namespace icm {

struct CodecEntry {
    OSType type;
    OSType maker;
    const char* name;   // the component name
    AVCodecID decoder;
};

struct CompressorEntry {
    OSType type;
    const char* name;   // the component name
};

/// The entry of a registered compressor (all are ours, under 'appl'), null for any other component.
const CompressorEntry* FindCompressor(OSType type, OSType maker);

/// The entry of a registered decompressor: by the component's subtype and manufacturer, null when the
/// component is not one of ours.
const CodecEntry* FindDecompressor(OSType type, OSType maker);

/// Whether the component is one of the built-in codecs registered by this layer (an instance: false).
bool IsBuiltInCodec(Component c);

// The largest picture side a description or decoder may announce.
constexpr int kMaxPictureSide = 8192;

/// An open decoder for the description: its extension atoms give the decoder's configuration. noCodecErr
/// for an unknown type, a malformed extension or an impossible size.
OSErr OpenDecoder(ImageDescriptionHandle desc, DecompressorComponent codec, AVCodecContext** out);

/// The decoder configuration of the description's extensions (the payload libavcodec takes as extradata);
/// false for a malformed extension. Exposed for the tests.
bool DecoderConfig(const UInt8* desc, size_t size, OSType type, std::vector<UInt8>& extradata);

/// An 'esds' payload (version and flags first) around an MPEG-4 visual configuration (VOS and VOL headers).
std::vector<UInt8> Mpeg4VisualEsds(const std::vector<UInt8>& config);

}   // namespace icm
