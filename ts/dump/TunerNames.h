#pragma once
// The vocabulary of tuning: delivery systems, their parameters and value sets, the display names of every
// value, converters from and to the codes of DVB delivery-system descriptors, and text for frequencies and
// whole tunings. Every name comes back retained (the caller releases it); an unlisted value gives the
// empty string.

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <vector>

enum TunerDeliverySystem : int32_t {
    kTunerDeliveryNone = 0,
    kTunerDeliveryDVBS = 1,
    kTunerDeliveryDVBT = 2,
    kTunerDeliveryDVBC = 3,
    kTunerDeliveryAnalog = 4,
    kTunerDeliveryATSC = 5,
    kTunerDeliveryExternal = 6,
    kTunerDeliveryISDB = 7,
    kTunerDeliveryDAB = 8,
};

enum TunerParameter : int32_t {
    kTunerParameterFrequency = 0,
    kTunerParameterChannel = 1,
    kTunerParameterBandwidth = 2,
    kTunerParameterSymbolRate = 3,
    kTunerParameterFEC = 4,
    kTunerParameterFECOuter = 5,
    kTunerParameterFECHP = 6,
    kTunerParameterFECLP = 7,
    kTunerParameterPolarization = 8,
    kTunerParameterModulation = 9,
    kTunerParameterHierarchy = 10,
    kTunerParameterGuardInterval = 11,
    kTunerParameterTransmissionMode = 12,
    kTunerParameterModulationSystem = 13,
    kTunerParameterMirror = 14,
    kTunerParameterTVSystem = 15,
};

enum TunerFEC : int32_t {
    kTunerFECAuto, kTunerFEC1_2, kTunerFEC2_3, kTunerFEC3_4, kTunerFEC3_5, kTunerFEC4_5, kTunerFEC5_6,
    kTunerFEC7_8, kTunerFEC8_9, kTunerFEC9_10, kTunerFECNone,
};
enum TunerOuterFEC : int32_t { kTunerOuterFECAuto, kTunerOuterFECNone, kTunerOuterFECRS };
enum TunerPolarization : int32_t { kTunerPolarizationH, kTunerPolarizationV };
enum TunerModulation : int32_t {
    kTunerModulationAuto, kTunerModulationQPSK, kTunerModulation8PSK, kTunerModulation16APSK,
    kTunerModulation32APSK, kTunerModulationVPSK, kTunerModulationQAM, kTunerModulationQAM16,
    kTunerModulationQAM32, kTunerModulationQAM64, kTunerModulationQAM128, kTunerModulationQAM256,
    kTunerModulation8VSB, kTunerModulation16VSB, kTunerModulationNone,
};
enum TunerHierarchy : int32_t {
    kTunerHierarchyAuto, kTunerHierarchyNone, kTunerHierarchyAlpha1, kTunerHierarchyAlpha2, kTunerHierarchyAlpha4,
};
enum TunerGuardInterval : int32_t {
    kTunerGuardIntervalAuto, kTunerGuardInterval1_32, kTunerGuardInterval1_16, kTunerGuardInterval1_8,
    kTunerGuardInterval1_4,
};
enum TunerTransmissionMode : int32_t { kTunerTransmissionModeAuto, kTunerTransmissionMode2k, kTunerTransmissionMode8k };
enum TunerModulationSystem : int32_t { kTunerModulationSystemDVBS, kTunerModulationSystemDVBS2 };
enum TunerMirror : int32_t { kTunerMirrorAuto, kTunerMirrorOn, kTunerMirrorOff };
enum TunerTVSystem : int32_t {
    kTunerTVSystemPALBG = 1, kTunerTVSystemPALI = 2, kTunerTVSystemNTSC = 3, kTunerTVSystemSECAM = 4,
    kTunerTVSystemPALBG7 = 5, kTunerTVSystemPALDK = 6, kTunerTVSystemNTSCJ = 7, kTunerTVSystemFM = 9,
};

// ---- Names

// "QAM" for ATSC over the cable input (2); "Unknown" outside 1-8.
CFStringRef TunerDeliverySystemName(int32_t system, int32_t input);
CFStringRef TunerFECName(int32_t value);
CFStringRef TunerOuterFECName(int32_t value);
CFStringRef TunerPolarizationName(int32_t value);
CFStringRef TunerModulationName(int32_t value);   // the QAM names keep their leading blank
CFStringRef TunerHierarchyName(int32_t value);
CFStringRef TunerGuardIntervalName(int32_t value);
CFStringRef TunerTransmissionModeName(int32_t value);
CFStringRef TunerModulationSystemName(int32_t value);
CFStringRef TunerMirrorName(int32_t value);   // "Auto" for anything but On and Off
CFStringRef TunerTVSystemName(int32_t value);
CFStringRef TunerInputName(int32_t value);
CFStringRef TunerVideoInputName(int32_t value);
CFStringRef TunerOriginName(int32_t value);
CFStringRef TunerBandwidthName(int32_t megahertz);   // the decimal number
// The value named as its parameter names it; a parameter outside 0-15 gives the empty string.
CFStringRef TunerParameterValueName(int32_t parameter, int32_t value);

// ---- DVB descriptor codes

int32_t TunerBandwidthFromDVB(int32_t code);
int32_t TunerFECFromDVB(int32_t code, int32_t system);
int32_t TunerOuterFECFromDVB(int32_t code);
int32_t TunerPolarizationFromDVB(int32_t code);
int32_t TunerModulationFromDVB(int32_t code, int32_t system);
int32_t TunerModulationSystemFromDVB(int32_t code, int32_t system);
int32_t TunerHierarchyFromDVB(int32_t code);
int32_t TunerGuardIntervalFromDVB(int32_t code);
int32_t TunerTransmissionModeFromDVB(int32_t code);
// The parameter's converter; frequency, symbol rate, mirror and TV system pass through, others give 0.
int32_t TunerValueFromDVB(int32_t parameter, int32_t code, int32_t system);
int32_t TunerValueToDVB(int32_t parameter, int32_t value, int32_t system);

// ---- Parameter tables

// One parameter of a delivery system: ten 32-bit words, the label and unit held as native string
// references (the record never leaves the process, so it is 48 bytes here).
#pragma pack(push, 4)
struct TunerParameterInfo {
    int32_t parameter;      // -1 ends a list
    int32_t kind;           // 0 range, 1 set of values
    int32_t reserved;
    uint32_t allowedMask;   // set: bit n allows value n
    int32_t minimum;
    int32_t maximum;
    int32_t step;           // range
    CFStringRef label;
    int32_t displayDivisor;
    CFStringRef unit;       // null: none
};
#pragma pack(pop)
static_assert(sizeof(TunerParameterInfo) == 48, "seven words, a reference, a word and a reference");

// The first entry of the system's table for the parameter; false (and a zeroed record) when none.
bool TunerGetParameterInfo(int32_t parameter, TunerParameterInfo* info, int32_t system);
// The system's entries in table order (none outside 1-8).
void TunerGetParameterInfos(int32_t system, std::vector<TunerParameterInfo>& infos);
// The display order of the TV System values, ended by -1; null for every other parameter.
const int32_t* TunerValueOrder(int32_t parameter);

// ---- Frequencies and tunings

// "12 MHz", "12.50 MHz", "22 GHz" ...
CFStringRef TunerFrequencyText(int64_t hertz);
// The remainder below a whole megahertz moved to the nearest usable channel-raster offset.
int64_t TunerSnapFrequency(int64_t hertz, int64_t minimumSpacing);

// One tuning. Frequencies and edges are in Hz, except that a DVB-S tuning holds its frequency in kHz.
struct TunerTuning {
    int32_t deliverySystem = 0;
    int32_t tvSystem = 0;
    int32_t rfInput = 0;
    int32_t frequency = 0;
    int32_t lowerEdge = 0;
    int32_t upperEdge = 0;
    int32_t channelWidth = 0;
    int32_t bandwidth = 0;   // MHz
    int32_t modulation = 0;
    int32_t fecHP = 0;
    int32_t guardInterval = 0;
    int32_t transmissionMode = 0;
    int32_t symbolRate = 0;   // ksymbols/s
    int32_t mirror = 0;
    int32_t polarization = 0;
    int32_t fec = 0;
    int32_t modulationSystem = 0;
};

void TunerComputeChannelEdges(TunerTuning& tuning);
void TunerDefaultAnalogBandwidth(TunerTuning& tuning);
CFStringRef TunerChannelDescription(const TunerTuning& tuning, bool verbose);
