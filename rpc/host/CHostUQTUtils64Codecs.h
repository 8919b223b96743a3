#pragma once
// The client's side of the utility interface's audio codec, data-rate, audio-name and file-probe methods as
// the test parent calls them in a Kinoport child. References are the child's 64-bit values.

#include "rpc/MxModule.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>

class CHostUQTUtils64Codecs {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostUQTUtils64Codecs(MxModule* child);
    ~CHostUQTUtils64Codecs();

    // A failed call throws LException.
    uint64_t FindDecoderForCoreAudioFormat(uint32_t format);
    uint32_t GetCoreAudioFormatForSoundMedia(uint64_t movie);
    bool AudioCodecSupports16BitPCM(uint32_t componentType, uint32_t componentSubType);
    void PrintAudioCodecCapabilities(uint32_t componentType, uint32_t componentSubType);
    int32_t PlaySoundFile(const TFSSpec& file, bool flag);
    int GetMPEG4AudioDataRate(uint64_t parameters);
    int GetSoundDataRate(uint64_t settings, uint32_t parentType);
    TCFString GetAudioCodecName(uint32_t format);
    TCFString GetNumChannelsDescription(short channels);
    TCFString GetLanguageExtensionString(uint8_t kind);
    bool IsElementaryStream(const TFSSpec& file, uint32_t& codecType);
    bool IsMPEGPS(const TFSSpec& file, bool& isMPEG2, bool& isScrambled);
    bool IsMPEGTS(const TFSSpec& file, bool& hasRecordingFile);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
