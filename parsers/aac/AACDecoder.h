#pragma once
// AAC access units (ADTS or LOAS frames) to interleaved stereo PCM, 1024 frames a unit or 2048 with 2x
// upsampling, as floats or 16-bit samples: CAACDecoder through the 'adec'/'aac ' audio codec component,
// CAACDecoderMC through the multichannel decoder framework "mc_dec_aac.framework". AAC LC only; every
// refusal gives silence of the expected length. One caller at a time per object.

#include "LATMParser.h"
#include "platform/frameworks/MCDecoderFramework.h"
#include "qtutils/support/UQTUtilsAudio.h"

#include <AudioUnit/AudioCodec.h>
#include <MacTypes.h>

#include <cstdint>

class CAACDecoder {
public:
    CAACDecoder();
    virtual ~CAACDecoder();
    CAACDecoder(const CAACDecoder&) = delete;
    CAACDecoder& operator=(const CAACDecoder&) = delete;

    virtual void SetUpsample2x(bool upsample);
    virtual bool GetUpsample2x() const;
    /// The configured rate, doubled when upsampling applies to it (1 to 31999 Hz).
    virtual int32_t GetOutputSampleRate() const;
    /// Two output frames per input stereo frame: the last frame seen, then its average with the new one.
    virtual void Upsample2x(const void* input, void* output, int32_t frames, bool floats);
    /// One access unit of format 'aac ' (ADTS) or 'loas' into output (2 x sample size x 1024 x 2 bytes
    /// of room with upsampling); the bytes written.
    virtual int32_t Decode(const uint8_t* unit, int32_t size, bool floatOutput, void* output, uint32_t format);
    virtual OSStatus Init(const AACFrameInfo& info, bool floatOutput);

    OSErr OpenCodec();
    void CloseCodec();

protected:
    struct Unit {
        AACFrameInfo info;
        const uint8_t* payload;
        int32_t payloadBytes;
        int32_t frames;   // n
        int32_t factor;   // f
    };
    // Steps shared by both classes: describes the unit, initialises for it and finds its payload; false
    // means silence (already written; *written its size).
    bool PrepareUnit(const uint8_t* unit, int32_t size, bool floatOutput, void* output, uint32_t format,
                     Unit* prepared, int32_t* written);
    int32_t Silence(void* output, bool floatOutput, int32_t frames, int32_t factor);
    void LoadMixMatrix(int32_t channels);
    bool UpsamplingApplies(int32_t sampleRate) const { return upsample2x && sampleRate >= 1 && sampleRate <= 31999; }

    AudioCodec codec = nullptr;
    OSType codecSubType = 0;
    AACFrameInfo current{};
    uint8_t floatOutput = 1;
    uint8_t upsample2x = 0;
    union {
        float f[2];
        int16_t s[2];
    } lastFrame{};
    StereoMixMatrix mixMatrix{};
    uint8_t* decodeBuffer;     // 69632 bytes
    uint8_t* upsampleBuffer;   // 20480 bytes
    uint8_t* payloadBuffer;    // 65536 bytes
    LATMState* latm;
};

class CAACDecoderMC : public CAACDecoder {
public:
    CAACDecoderMC();
    ~CAACDecoderMC() override;
    int32_t Decode(const uint8_t* unit, int32_t size, bool floatOutput, void* output, uint32_t format) override;
    OSStatus Init(const AACFrameInfo& info, bool floatOutput) override;

private:
    int32_t Control(int32_t command, void* data, int32_t size);
    bool KeepUnfed(const Unit& unit, int32_t consumed);

    MCDecoderObject* decoder = nullptr;
    uint32_t closeArgument = 0;
    int32_t params[32];
    MCDecoderOutputBuffer outputBuffer{};
    uint8_t* carryBuffer;   // 65536 bytes
    int32_t carryLength = 0;
    int32_t carryPosition = 0;
};

/// The AudioSpecificConfig of an AAC LC stream (with SBR/PS signalling for object types 5 and 29 up to
/// 31999 Hz): 2, 5 or 7 bytes.
int32_t MakeAACAudioSpecificConfig(uint8_t* output, const AACFrameInfo& info);
/// An MPEG-4 elementary stream descriptor around that configuration, optionally inside an "esds" atom
/// header: 39 bytes (51 with the header) for a 2-byte configuration.
int32_t MakeAACESDescriptor(uint8_t* output, const AACFrameInfo& info, bool withAtomHeader);

/// Mixing weights of 1 to 8 channels in AAC order (other counts clamp), the ninth entry {0, 0}.
const StereoMixMatrix& GetAACStereoMixMatrix(int32_t channels);

OSErr LoadMCAACDecoderFramework();
OSErr GetMCAACDecoderFrameworkPath(char* path);   // 1024 bytes
bool IsMCAACDecoderAvailable();
