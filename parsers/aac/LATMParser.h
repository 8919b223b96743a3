#pragma once
// LATM/LOAS and ADTS framing of MPEG-4 audio: the AudioMuxElement with its StreamMuxConfig, the
// AudioSpecificConfig of every stream and the PayloadLengthInfo that locates each payload, kept in one
// state record per stream, and the ADTS header. LATMState is about 100 KB and zero-filled by its owner:
// keep it on the heap or inside its owner, never on a thread's stack.

#include "foundation/BitStream.h"

#include <cstdint>

struct ProgramConfigElement {
    int32_t element_instance_tag;
    int32_t object_type;
    int32_t sampling_frequency_index;
    int32_t num_front_channel_elements;
    int32_t num_side_channel_elements;
    int32_t num_back_channel_elements;
    int32_t num_lfe_channel_elements;
    int32_t num_assoc_data_elements;
    int32_t num_valid_cc_elements;
    int32_t mono_mixdown_present;
    int32_t mono_mixdown_element_number;
    int32_t stereo_mixdown_present;
    int32_t stereo_mixdown_element_number;
    int32_t matrix_mixdown_idx_present;
    int32_t matrix_mixdown_idx;
    int32_t pseudo_surround_enable;
    int32_t front_element_is_cpe[16];
    int32_t front_element_tag_select[16];
    int32_t side_element_is_cpe[16];
    int32_t side_element_tag_select[16];
    int32_t back_element_is_cpe[16];
    int32_t back_element_tag_select[16];
    int32_t lfe_element_tag_select[4];
    int32_t assoc_data_element_tag_select[16];
    int32_t cc_element_is_ind_sw[16];
    int32_t valid_cc_element_tag_select[16];
    int32_t comment_field_bytes;
    uint8_t comment_field_data[255];
};

struct GASpecificConfig {
    int32_t frameLengthFlag;
    int32_t dependsOnCoreCoder;
    int32_t coreCoderDelay;
    int32_t extensionFlag;
    ProgramConfigElement pce;
    int32_t layerNr;
    int32_t numOfSubFrame;
    int32_t layer_length;
    int32_t aacSectionDataResilienceFlag;
    int32_t aacScalefactorDataResilienceFlag;
    int32_t aacSpectralDataResilienceFlag;
    int32_t extensionFlag3;
};

struct CelpSpecificConfig {
    int32_t isBaseLayer;
    int32_t ExcitationMode;
    int32_t SampleRateMode;
    int32_t FineRateControl;
    int32_t SilenceCompression;
    int32_t RPE_Configuration;
    int32_t MPE_Configuration;
    int32_t NumEnhLayers;
    int32_t BandwidthScalabilityMode;
    int32_t isBWSLayer;
    int32_t BWS_configuration;
    int32_t CELP_BRS_id;
};

struct HvxcSpecificConfig {
    int32_t isBaseLayer;
    int32_t HVXCvarMode;
    int32_t HVXCrateMode;
    int32_t extensionFlag;
    int32_t var_ScalableFlag;
};

struct ParametricSpecificConfig {
    int32_t isBaseLayer;
    int32_t PARAmode;
    int32_t HVXCvarMode;
    int32_t HVXCrateMode;
    int32_t extensionFlag;
    int32_t var_ScalableFlag;
    int32_t HILNquantMode;
    int32_t HILNmaxNumLine;
    int32_t HILNsampleRateCode;
    int32_t HILNframeLength;
    int32_t HILNcontMode;
    int32_t PARAextensionFlag;
    int32_t HILNenhaLayer;
    int32_t HILNenhaQuantMode;
};

struct AudioSpecificConfig {
    int32_t audioObjectType;   // the core object type, after the SBR and PS indirection
    int32_t samplingFrequencyIndex;
    int32_t samplingFrequency;   // Hz
    int32_t channelConfiguration;
    int32_t channelCount;
    int32_t sbrPresentFlag;   // -1 when not signalled
    int32_t psPresentFlag;    // -1 when not signalled
    int32_t extensionAudioObjectType;
    int32_t extensionSamplingFrequencyIndex;
    int32_t extensionSamplingFrequency;
    int32_t extensionChannelConfiguration;
    GASpecificConfig ga;
    CelpSpecificConfig celp;
    HvxcSpecificConfig hvxc;
    ParametricSpecificConfig parametric;
    int32_t epConfig;
    int32_t directMapping;
    int32_t syncExtensionType;
    int32_t syncExtensionType2;
};

struct LATMStreamConfig {
    int32_t useSameConfig;
    int32_t ascLen;   // bits, read only with audioMuxVersion 1
    AudioSpecificConfig asc;
    int32_t frameLengthType;
    int32_t latmBufferFullness;
    int32_t coreFrameOffset;
    // By frameLengthType: the 9-bit frameLength, the 6-bit CELP or the 1-bit HVXC table index; else 0.
    int32_t frameLength;
};

// errorFlags bits.
enum : int32_t {
    kLATMErrorStreamMuxConfig = 0x1,
    kLATMErrorPayloadLengthInfo = 0x2,
    kLATMErrorPayload = 0x4,   // the payloads ran short, or one is longer than the data left
};

struct LATMState {
    int32_t configValid;
    int32_t errorFlags;
    int32_t audioMuxVersion;
    int32_t audioMuxVersionA;
    int32_t taraBufferFullness;
    int32_t streamCount;
    int32_t progSIndx[128];
    int32_t laySIndx[128];
    int32_t streamID[16][8];
    int32_t allStreamsSameTimeFraming;
    int32_t numSubFrames;   // as coded: one less than the count
    int32_t numProgram;     // as coded
    int32_t numLayer[16];   // as coded
    LATMStreamConfig streams[128];
    int32_t otherDataPresent;
    int32_t otherDataLenBits;
    int32_t crcCheckPresent;
    int32_t crcCheckSum;
    int32_t payloadStartBit[128];   // absolute bit position in the reader's buffer; 0 for no payload
    int32_t payloadLengthBits[128];
};

// One AAC access unit.
struct AACFrameInfo {
    uint32_t format;   // 'loas' or 'aac '
    int32_t channels;
    int32_t sampleRate;
    int32_t bitRate;   // always 128000
    int32_t frameBytes;   // the whole frame, header included
    int32_t samplesPerFrame;   // always 1024
    int32_t audioObjectType;
    int32_t packetCount;   // always 1
    int32_t payloadOffset;   // byte offset of the raw payload in the frame
};

constexpr uint32_t kAACFrameFormatLOAS = 0x6C6F6173;   // 'loas'
constexpr uint32_t kAACFrameFormatADTS = 0x61616320;   // 'aac '

// Sampling frequency of an index 0 to 15 (13 to 15 give 0).
int32_t GetAACSamplingFrequency(int32_t index);
// Channels of a channelConfiguration 0 to 15 (0 and 8 to 15 give 0).
int32_t GetAACChannelCount(int32_t channelConfiguration);

// Reads one AudioMuxElement at the reader; success leaves configValid set and errorFlags 0.
void ParseLATMAudioMuxElement(LATMState* state, bool muxConfigPresent, BitStream& reader);
void ParseLATMStreamMuxConfig(LATMState* state, BitStream& reader);
uint32_t LatmGetValue(BitStream& reader);
// Fills asc; ascLenBits is the declared length in bits, 0 when none. Returns the bits consumed.
int32_t ParseAudioSpecificConfig(AudioSpecificConfig* asc, BitStream& reader, int32_t ascLenBits);
int32_t ParseGASpecificConfig(GASpecificConfig* ga, int32_t samplingFrequencyIndex, int32_t channelConfiguration,
                              int32_t audioObjectType, BitStream& reader);
int32_t ParseCelpSpecificConfig(CelpSpecificConfig* celp, int32_t samplingFrequencyIndex, int32_t audioObjectType,
                                BitStream& reader);
int32_t ParseHvxcSpecificConfig(HvxcSpecificConfig* hvxc, int32_t audioObjectType, BitStream& reader);
int32_t ParseParametricSpecificConfig(ParametricSpecificConfig* parametric, int32_t audioObjectType,
                                      BitStream& reader);
void ParseProgramConfigElement(ProgramConfigElement* pce, BitStream& reader);
// Payload length in bits of a stream for its slot length or code. frameLengthType 3 offers two lengths per
// CELP row, for slot codes 0 and 1; codes 2 and 3 select none and give 0 (no payload).
int32_t GetLATMPayloadLengthBits(const LATMStreamConfig* config, int32_t streamIndex, int32_t slotLength);

// Describes the LOAS frame at bytes (syncword first) through the stream's state: 0, or -50 when refused.
[[nodiscard]] int32_t GetLOASFrameInfo(const uint8_t* bytes, int32_t count, AACFrameInfo* info, LATMState* state);
// Describes the ADTS frame at bytes: 0, -50 for fewer than 7 bytes, -208 for an unacceptable header.
[[nodiscard]] int32_t GetADTSFrameInfo(const uint8_t* bytes, int32_t count, AACFrameInfo* info);

// Frame-length tables in bits: CELP (six columns), CELP of streams other than 0 (four), HVXC (four).
extern const int16_t kLATMCelpFrameLengths[64][6];
extern const int16_t kLATMCelpOtherFrameLengths[64][4];
extern const int16_t kLATMHvxcFrameLengths[2][4];
