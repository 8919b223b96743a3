#pragma once
// The client's side of the utility interface's audio format methods as the test parent calls them in a Kinoport
// child: one stub per key, bound to the child's module. Raw pointers are the elements MarshalRawPointer makes;
// references are opaque 64-bit values; the two records travel under their tags.

#include "rpc/host/CHostQT64.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxModule.h"

#include "foundation/TCFString.h"

#include <cstdint>
#include <memory>

/// A Core Audio stream description as the client holds it ("qABD", 40 bytes).
struct CHostAudioDescription {
    double sampleRate = 0;
    uint32_t formatID = 0, formatFlags = 0, bytesPerPacket = 0, framesPerPacket = 0, bytesPerFrame = 0,
             channelsPerFrame = 0, bitsPerChannel = 0, reserved = 0;
};
static_assert(sizeof(CHostAudioDescription) == 40);
template <> struct MxWire<CHostAudioDescription> : MxWireRecord<CHostAudioDescription, FourCC("qABD")> {
};

/// An AC-3 stream's parameters ("qACP", 32 bytes).
struct CHostAC3Params {
    int32_t sampleRate = 0, spare = 0, fscod = 0, bsid = 0, bsmod = 0, acmod = 0, lfeon = 0, bitRateCode = 0;
};
static_assert(sizeof(CHostAC3Params) == 32);
template <> struct MxWire<CHostAC3Params> : MxWireRecord<CHostAC3Params, FourCC("qACP")> {
};

class CHostUQTUtils64Audio {
public:
    explicit CHostUQTUtils64Audio(MxModule* child);
    ~CHostUQTUtils64Audio();

    // A failed call throws LException.
    uint32_t GetClassicPCMFormat(int bitsPerChannel, int formatFlags);
    uint32_t GetClassicAudioFormat(const CHostAudioDescription& description);
    unsigned GetAudioChannelBitmap(const MxElement& layout);
    unsigned GetDefaultAudioLayoutTag(int channelCount);
    unsigned GetM4AChannelConfiguration(uint32_t tag, bool strict);
    unsigned GetM4ASampleRateIndex(int sampleRate, bool escape);
    void AudioChannelLayout_BN(const MxElement& bigEndian, const MxElement& native, int size);
    void ConvertShortSamplesToFloats(const MxElement& input, const MxElement& output, int count);
    void ConvertFloatSamplesToShorts(const MxElement& input, const MxElement& output, int count);
    uint64_t CreateAC3SoundDescription(const CHostAC3Params& params);
    uint64_t CreatePCMSoundDescription(int sampleRate, int channelCount, int bitsPerChannel, int formatFlags);
    int32_t ConvertSoundDescriptionForM4A(const MxElement& description);
    uint64_t MakeM4ADescriptor(int sampleRate, uint32_t tag, int bitRate, bool withAtom, uint8_t audioObjectType);
    int GetMPEG4AudioObjectType(const MxElement& description);
    int GetMPEG4AudioConfiguration(const MxElement& description, MxAtom& configuration, int capacity);
    /// data: the raw-pointer element the child answered.
    int32_t GetHiResAudioAtomPtr(uint64_t settings, uint32_t atomType, MxAtom& data, int& size);
    int32_t GetHiResAudioDescription(uint64_t settings, CHostAudioDescription& description);
    int32_t GetHiResAudioChannelLayout(uint64_t settings, const MxElement& layout);
    TCFType<CFArrayRef> GetHiResAudioSettingsArray(uint64_t settings);
    uint64_t GetHiResAudioSettingsArrayNative(uint64_t settings);
    int32_t GetHiResAudioConverterQuality(uint64_t settings, unsigned& quality);
    TCFString GetHiResAudioParameter(const TCFType<CFArrayRef>& settings, const TCFString& key, TCFString& unit,
                                     int& index);
    void GetHiResAudioDataRateRange(const TCFString& text, int& first, int& second);
    int GetHiResAudioUnit(const TCFString& unit);
    int GetHiResAudioDataRateFromSettingsArray(const TCFType<CFArrayRef>& settings, int channelCount);
    int GetHiResAudioDataRate(uint64_t settings);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
