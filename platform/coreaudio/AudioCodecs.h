#pragma once
// The 'adec' and 'aenc' components over libavcodec and libswresample: the codec table, the instances
// behind the AudioCodec selector calls and the helpers both directions share.

#include <AudioUnit/AudioCodec.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <vector>

namespace coreaudio {

// The order in which a codec gives (decoders) or takes (encoders) its channels.
enum class ChannelOrder {
    Native,   // libavcodec's: the WAVE order (L, R, C, LFE, Ls, Rs, ...)
    AAC,      // C, L, R, Ls, Rs, LFE (the order of the AAC channel configurations)
    DTS,      // the coded order, each left/right surround pair right first
};

struct CodecEntry {
    OSType componentType;   // 'adec' or 'aenc'
    OSType format;          // the component subtype
    OSType maker;
    const char* name;
    AVCodecID codec;        // AV_CODEC_ID_NONE for the linear PCM kinds, which depend on the description
    ChannelOrder order;
    UInt32 framesPerPacket;   // the codec's usual packet, 0 when the description gives it
};

/// Our entry for a registered component, null when it is not one of ours.
const CodecEntry* FindCodec(OSType componentType, OSType format, OSType maker);
const std::vector<CodecEntry>& Codecs();

/// For each of the codec's channels in its order, the index of that channel in the libavcodec layout.
std::vector<int> ChannelMap(const AVChannelLayout& layout, ChannelOrder order);

/// How linear PCM in a description is held: the libswresample format of one sample and the changes from
/// it to the stored bytes. False for what we do not store (non-interleaved, unpacked, odd sizes).
struct PCMForm {
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;   // interleaved
    UInt32 bytes = 0;                             // stored bytes per sample
    bool bigEndian = false;
    bool signed8 = false;                         // 8-bit signed stored, unsigned converted
    bool packed24 = false;                        // 24 bits stored, 32 converted (high bytes kept)
};
bool LPCMForm(const AudioStreamBasicDescription& asbd, PCMForm& form);
/// Converted samples (format as in form) to stored bytes, and back.
void StoreSamples(const PCMForm& form, const UInt8* in, size_t samples, UInt8* out);
void LoadSamples(const PCMForm& form, const UInt8* in, size_t samples, UInt8* out);
/// The libavcodec PCM codec of a PCM kind ('lpcm' by its flags, 'twos', 'sowt', 'in24', ...), NONE otherwise.
AVCodecID PCMCodec(const AudioStreamBasicDescription& asbd);

/// The instance behind a component; every call arrives on one of these.
class CodecInstance {
public:
    explicit CodecInstance(const CodecEntry& entry) : entry_(entry) {}
    virtual ~CodecInstance() = default;
    virtual OSStatus Initialize(const AudioStreamBasicDescription* in, const AudioStreamBasicDescription* out,
                                const void* cookie, UInt32 cookieSize) = 0;
    virtual void Uninitialize() = 0;
    virtual OSStatus AppendInputData(const void* data, UInt32* ioBytes, UInt32* ioPackets,
                                     const AudioStreamPacketDescription* descriptions) = 0;
    virtual OSStatus ProduceOutputPackets(void* out, UInt32* ioBytes, UInt32* ioPackets,
                                          AudioStreamPacketDescription* descriptions, UInt32* status) = 0;
    virtual void Reset() = 0;

    OSStatus GetPropertyInfo(AudioCodecPropertyID id, UInt32* size, Boolean* writable);
    OSStatus GetProperty(AudioCodecPropertyID id, UInt32* ioSize, void* data);
    OSStatus SetProperty(AudioCodecPropertyID id, UInt32 size, const void* data);

protected:
    // The values of the properties every codec answers; the codecs fill them.
    virtual std::vector<AudioStreamBasicDescription> InputFormats() const = 0;
    virtual std::vector<AudioStreamBasicDescription> OutputFormats() const = 0;
    virtual UInt32 MaximumPacketBytes() const = 0;
    virtual UInt32 PacketFrames() const = 0;
    virtual AudioCodecPrimeInfo PrimeInfo() const = 0;
    virtual bool BitRate(UInt32& bitRate) const { (void)bitRate; return false; }
    virtual OSStatus SetBitRate(UInt32 bitRate) { (void)bitRate; return kAudioCodecUnknownPropertyError; }

    const CodecEntry& entry_;
    bool initialized_ = false;
    AudioStreamBasicDescription input_{};
    AudioStreamBasicDescription output_{};
    std::vector<UInt8> cookie_;
};

CodecInstance* NewDecoder(const CodecEntry& entry);
CodecInstance* NewEncoder(const CodecEntry& entry);

}   // namespace coreaudio
