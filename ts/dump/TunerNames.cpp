/*
 * Turns numeric tuning values into display text, translates them to and from DVB descriptor codes,
 * and describes which parameters and values each delivery system offers. The values double as
 * indexes into the name tables and as bit positions in the allowed-value masks, so an enum, its
 * name table and its masks have to change together. Callers that hold a parameter number go
 * through one dispatcher per direction, which picks the specific converter. The text for a whole
 * tuning is assembled from the same name functions. Apart from constant tables, the shared state
 * is one set of label and unit strings, built on first use. An analog tuning needs its default
 * width filled in before its edges are computed.
 */
#include "TunerNames.h"

#include "foundation/TCFString.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Gives the caller a reference to release on both paths: the shared empty string is retained
// before it is returned, so releasing it balances just like releasing a newly created string.
CFStringRef Make(const char* text)
{
    if (!text)
        return static_cast<CFStringRef>(CFRetain(EmptyCFString()));
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// The array length is deduced from the argument, so a table can grow without a separate count.
// Null comes back both for a value outside the table and for a gap inside it, and Make turns
// either into the empty string.
template <size_t N> const char* Pick(const char* const (&names)[N], int32_t value)
{
    // The sign test comes before the cast, because a negative value converted to size_t would
    // become a huge index.
    return value >= 0 && size_t(value) < N ? names[value] : nullptr;
}

// The position is the TunerFEC value, for example 6 gives "5/6". This order differs from the DVB
// code order, which is why the FEC converters use a switch instead of arithmetic.
const char* const kFECNames[] = {"Auto", "1/2", "2/3", "3/4", "3/5", "4/5", "5/6", "7/8", "8/9", "9/10", "None"};
const char* const kOuterFECNames[] = {"Auto", "None", "RS"};
const char* const kPolarizationNames[] = {"H", "V"};
const char* const kModulationNames[] = {"Auto",    "QPSK",    "8PSK",    "16APSK",  "32APSK",
                                        "VPSK",    "QAM",     " 16-QAM", " 32-QAM", " 64-QAM",
                                        "128-QAM", "256-QAM", "8-VSB",   "16-VSB",  "None"};
const char* const kHierarchyNames[] = {"Auto", "None", "alpha-1", "alpha-2", "alpha-4"};
const char* const kGuardIntervalNames[] = {"Auto", "1/32", "1/16", "1/8", "1/4"};
const char* const kTransmissionModeNames[] = {"Auto", "2k", "8k"};
const char* const kModulationSystemNames[] = {"DVB-S", "DVB-S2"};
// The null entries at 0 and 8 keep the later names at their enum values; FM is 9, and
// TunerTVSystem has no 8.
const char* const kTVSystemNames[] = {nullptr, "PAL B/G", "PAL I", "NTSC", "SECAM", "PAL BG7",
                                      "PAL D/K", "NTSC-J",  nullptr, "FM"};
const char* const kInputNames[] = {nullptr, "Antenna", "Cable"};
const char* const kVideoInputNames[] = {nullptr, "Composite", "S-Video", "Tuner", "Digital Tuner", "Component"};
const char* const kDeliverySystemNames[] = {nullptr, "DVB-S", "DVB-T", "DVB-C", "Analog",
                                            "ATSC",  "External", "ISDB", "DAB"};
// One label for each parameter 0 to 15, in enum order. InfoOf indexes this table without a range
// check, so a new parameter used in a row needs its label here.
const char* const kParameterLabels[] = {"Frequency", "Channel", "Bandwidth", "Symbol Rate", "FEC", "FEC outer",
                                        "FEC HP", "FEC LP", "Polarization", "Modulation", "Hierarchy",
                                        "Guard Interval", "Transmission Mode", "Modulation System", "Mirror",
                                        "TV System"};

bool SatelliteOrCable(int32_t system) { return system == kTunerDeliveryDVBS || system == kTunerDeliveryDVBC; }

// Lets the retained result of a name function be nested straight into a string expression, with
// the local TCFString holding it during the conversion.
std::string UTF8(CFStringRef adopted)
{
    const TCFString text(adopted);
    char buffer[256];
    // The conversion fails when the text and its terminator need more than 256 bytes, and the
    // result is then an empty string, not a truncated one.
    if (!CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8))
        return {};
    return buffer;
}

// The format must consume exactly one long long, as "%lld" does. Callers pass int32_t values,
// which the parameter widens, so the variadic call gets the type it expects. The longest such
// number takes 20 characters, which fits the buffer.
std::string Format(const char* format, long long value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}   // namespace

// ---- Names

CFStringRef TunerDeliverySystemName(int32_t system, int32_t input)
{
    // This case has to be tested before the table lookup, which would give "ATSC" regardless of
    // the input.
    if (system == kTunerDeliveryATSC && input == 2)
        return Make("QAM");
    const char* name = Pick(kDeliverySystemNames, system);
    // Unlike the other table-based names, a missing entry becomes "Unknown" here, so system 0 and
    // numbers above 8 still give visible text.
    return Make(name ? name : "Unknown");
}
CFStringRef TunerFECName(int32_t value) { return Make(Pick(kFECNames, value)); }
CFStringRef TunerOuterFECName(int32_t value) { return Make(Pick(kOuterFECNames, value)); }
CFStringRef TunerPolarizationName(int32_t value) { return Make(Pick(kPolarizationNames, value)); }
CFStringRef TunerModulationName(int32_t value) { return Make(Pick(kModulationNames, value)); }
CFStringRef TunerHierarchyName(int32_t value) { return Make(Pick(kHierarchyNames, value)); }
CFStringRef TunerGuardIntervalName(int32_t value) { return Make(Pick(kGuardIntervalNames, value)); }
CFStringRef TunerTransmissionModeName(int32_t value) { return Make(Pick(kTransmissionModeNames, value)); }
CFStringRef TunerModulationSystemName(int32_t value) { return Make(Pick(kModulationSystemNames, value)); }
CFStringRef TunerMirrorName(int32_t value)
{
    return Make(value == kTunerMirrorOn ? "On" : value == kTunerMirrorOff ? "Off" : "Auto");
}
CFStringRef TunerTVSystemName(int32_t value) { return Make(Pick(kTVSystemNames, value)); }
CFStringRef TunerInputName(int32_t value) { return Make(Pick(kInputNames, value)); }
CFStringRef TunerVideoInputName(int32_t value) { return Make(Pick(kVideoInputNames, value)); }
CFStringRef TunerOriginName(int32_t value)
{
    // The origin values are sparse, so they are matched one by one instead of indexing a table;
    // the numbers between them give the empty string.
    switch (value) {
    case 0: return Make("Internal");
    case 16: return Make("OTH");
    case 17: return Make("ACT");
    case 32: return Make("User");
    default: return Make(nullptr);
    }
}
// The temporary std::string lives until the end of the full expression, long enough for Make to
// copy its characters.
CFStringRef TunerBandwidthName(int32_t megahertz) { return Make(Format("%lld", megahertz).c_str()); }

// The numeric parameters are printed as plain decimals without a unit, and the three inner FEC
// parameters share one name table.
CFStringRef TunerParameterValueName(int32_t parameter, int32_t value)
{
    switch (parameter) {
    case kTunerParameterFrequency:
    case kTunerParameterChannel:
    case kTunerParameterSymbolRate: return Make(Format("%lld", value).c_str());
    case kTunerParameterBandwidth: return TunerBandwidthName(value);
    case kTunerParameterFEC:
    case kTunerParameterFECHP:
    case kTunerParameterFECLP: return TunerFECName(value);
    case kTunerParameterFECOuter: return TunerOuterFECName(value);
    case kTunerParameterPolarization: return TunerPolarizationName(value);
    case kTunerParameterModulation: return TunerModulationName(value);
    case kTunerParameterHierarchy: return TunerHierarchyName(value);
    case kTunerParameterGuardInterval: return TunerGuardIntervalName(value);
    case kTunerParameterTransmissionMode: return TunerTransmissionModeName(value);
    case kTunerParameterModulationSystem: return TunerModulationSystemName(value);
    case kTunerParameterMirror: return TunerMirrorName(value);
    case kTunerParameterTVSystem: return TunerTVSystemName(value);
    default: return Make(nullptr);
    }
}

// ---- DVB codes

int32_t TunerBandwidthFromDVB(int32_t code) { return code == 1 ? 7 : code == 2 ? 6 : 8; }

// The system decides how the code is read. Satellite code 4 is first lowered to 3 and gives 5/6,
// while terrestrial code 3 gives 5/6 directly. Satellite code 15 becomes 14, meaning no inner
// coding. Codes without a case give Auto.
int32_t TunerFECFromDVB(int32_t code, int32_t system)
{
    // FEC_inner of satellite and cable counts from 1 (0 is "not defined").
    if (SatelliteOrCable(system) && code > 0)
        code--;
    switch (code) {
    case 0: return kTunerFEC1_2;
    case 1: return kTunerFEC2_3;
    case 2: return kTunerFEC3_4;
    case 3: return kTunerFEC5_6;
    case 4: return kTunerFEC7_8;
    case 5: return kTunerFEC8_9;
    case 6: return kTunerFEC3_5;
    case 7: return kTunerFEC4_5;
    case 8: return kTunerFEC9_10;
    case 14: return kTunerFECNone;
    default: return kTunerFECAuto;
    }
}

int32_t TunerOuterFECFromDVB(int32_t code)
{
    return code == 1 ? kTunerOuterFECNone : code == 2 ? kTunerOuterFECRS : kTunerOuterFECAuto;
}

// The four DVB codes collapse to two values: circular left (2) is reported as H and circular right
// (3) as V. TunerValueToDVB can therefore return only the linear codes 0 and 1.
int32_t TunerPolarizationFromDVB(int32_t code)
{
    return code == 1 || code == 3 ? kTunerPolarizationV : kTunerPolarizationH;
}

// The same code means different modulations in each system: 1 is QPSK for satellite but 16-QAM for
// terrestrial and cable. Systems without a table here give Auto.
int32_t TunerModulationFromDVB(int32_t code, int32_t system)
{
    if (system == kTunerDeliveryDVBS) {
        static constexpr int32_t kSatellite[] = {kTunerModulationNone, kTunerModulationQPSK, kTunerModulation8PSK,
                                                 kTunerModulationQAM16};
        // The mask keeps the index within the four entries for whatever code arrives and ignores
        // the higher bits: code 5 reads entry 1, QPSK.
        return kSatellite[code & 3];
    }
    if (system == kTunerDeliveryDVBT) {
        static constexpr int32_t kTerrestrial[] = {kTunerModulationQPSK, kTunerModulationQAM16, kTunerModulationQAM64};
        return code >= 0 && code < 3 ? kTerrestrial[code] : kTunerModulationAuto;
    }
    if (system == kTunerDeliveryDVBC) {
        static constexpr int32_t kCable[] = {kTunerModulationNone,   kTunerModulationQAM16,  kTunerModulationQAM32,
                                             kTunerModulationQAM64,  kTunerModulationQAM128, kTunerModulationQAM256};
        return code >= 0 && code < 6 ? kCable[code] : kTunerModulationAuto;
    }
    return kTunerModulationAuto;
}

int32_t TunerModulationSystemFromDVB(int32_t code, int32_t system)
{
    // Code 1 counts as DVB-S2 for satellite alone; every other combination gives DVB-S, whose
    // value is 0.
    return system == kTunerDeliveryDVBS && code == 1 ? kTunerModulationSystemDVBS2 : kTunerModulationSystemDVBS;
}

int32_t TunerHierarchyFromDVB(int32_t code)
{
    static constexpr int32_t kHierarchy[] = {kTunerHierarchyNone, kTunerHierarchyAlpha1, kTunerHierarchyAlpha2,
                                             kTunerHierarchyAlpha4};
    return code >= 0 && code < 4 ? kHierarchy[code] : kTunerHierarchyAuto;
}

int32_t TunerGuardIntervalFromDVB(int32_t code)
{
    // The enum lists the intervals in DVB code order after Auto, so adding one is enough: code 2
    // becomes 3, which is 1/8. Reordering TunerGuardInterval would break this.
    return code >= 0 && code < 4 ? code + 1 : kTunerGuardIntervalAuto;
}

int32_t TunerTransmissionModeFromDVB(int32_t code)
{
    return code == 0 ? kTunerTransmissionMode2k : code == 1 ? kTunerTransmissionMode8k : kTunerTransmissionModeAuto;
}

// The system matters only to the FEC, modulation and modulation system converters. Channel has no
// DVB code here and falls to the default 0.
int32_t TunerValueFromDVB(int32_t parameter, int32_t code, int32_t system)
{
    switch (parameter) {
    case kTunerParameterFrequency:
    case kTunerParameterSymbolRate:
    case kTunerParameterMirror:
    case kTunerParameterTVSystem: return code;
    case kTunerParameterBandwidth: return TunerBandwidthFromDVB(code);
    case kTunerParameterFEC:
    case kTunerParameterFECHP:
    case kTunerParameterFECLP: return TunerFECFromDVB(code, system);
    case kTunerParameterFECOuter: return TunerOuterFECFromDVB(code);
    case kTunerParameterPolarization: return TunerPolarizationFromDVB(code);
    case kTunerParameterModulation: return TunerModulationFromDVB(code, system);
    case kTunerParameterHierarchy: return TunerHierarchyFromDVB(code);
    case kTunerParameterGuardInterval: return TunerGuardIntervalFromDVB(code);
    case kTunerParameterTransmissionMode: return TunerTransmissionModeFromDVB(code);
    case kTunerParameterModulationSystem: return TunerModulationSystemFromDVB(code, system);
    default: return 0;
    }
}

namespace {

// Reverses TunerFECFromDVB: the switch yields the terrestrial numbering and the last line shifts
// it for satellite and cable. For example, 5/6 becomes 3 for DVB-T and 4 for DVB-S. Auto has no
// code of its own and is written like 1/2.
int32_t FECToDVB(int32_t value, int32_t system)
{
    int32_t code = 0;
    switch (value) {
    case kTunerFEC2_3: code = 1; break;
    case kTunerFEC3_4: code = 2; break;
    case kTunerFEC3_5: code = 6; break;
    case kTunerFEC4_5: code = 7; break;
    case kTunerFEC5_6: code = 3; break;
    case kTunerFEC7_8: code = 4; break;
    case kTunerFEC8_9: code = 5; break;
    case kTunerFEC9_10: code = 8; break;
    // 14 turns into 15 through the shift below, the satellite and cable code for no inner coding;
    // the other systems get 0.
    case kTunerFECNone: code = SatelliteOrCable(system) ? 14 : 0; break;
    default: code = 0; break;
    }
    return SatelliteOrCable(system) ? code + 1 : code;
}

// A value the system has no code for gives 0. For DVB-T that is also the code of QPSK, so Auto and
// QPSK cannot be told apart afterwards.
int32_t ModulationToDVB(int32_t value, int32_t system)
{
    if (system == kTunerDeliveryDVBT)
        return value == kTunerModulationQAM16 ? 1 : value == kTunerModulationQAM64 ? 2 : 0;
    if (system == kTunerDeliveryDVBC)
        switch (value) {
        case kTunerModulationQAM16: return 1;
        case kTunerModulationQAM32: return 2;
        case kTunerModulationQAM64: return 3;
        case kTunerModulationQAM128: return 4;
        case kTunerModulationQAM256: return 5;
        default: return 0;
        }
    if (system == kTunerDeliveryDVBS)
        return value == kTunerModulationQPSK ? 1 : value == kTunerModulation8PSK ? 2 : 0;
    return 0;
}

}   // namespace

int32_t TunerValueToDVB(int32_t parameter, int32_t value, int32_t system)
{
    switch (parameter) {
    case kTunerParameterFrequency:
    case kTunerParameterSymbolRate:
    case kTunerParameterMirror:
    case kTunerParameterTVSystem: return value;
    // 8 MHz and every unlisted width share code 0, matching the fallback to 8 in
    // TunerBandwidthFromDVB.
    case kTunerParameterBandwidth: return value == 6 ? 2 : value == 7 ? 1 : 0;
    case kTunerParameterFEC:
    case kTunerParameterFECHP:
    case kTunerParameterFECLP: return FECToDVB(value, system);
    // Anything but RS, Auto included, is written as 1, so Auto comes back as None after a round
    // trip.
    case kTunerParameterFECOuter: return value == kTunerOuterFECRS ? 2 : 1;
    case kTunerParameterPolarization: return value == kTunerPolarizationV ? 1 : 0;
    case kTunerParameterModulation: return ModulationToDVB(value, system);
    case kTunerParameterHierarchy:
        return value == kTunerHierarchyAlpha1 ? 1 : value == kTunerHierarchyAlpha2 ? 2 : value == kTunerHierarchyAlpha4 ? 3 : 0;
    case kTunerParameterGuardInterval:
        // Auto shares code 0 with 1/32 and so reads back as 1/32.
        return value == kTunerGuardInterval1_16 ? 1 : value == kTunerGuardInterval1_8 ? 2 : value == kTunerGuardInterval1_4 ? 3 : 0;
    case kTunerParameterTransmissionMode: return value == kTunerTransmissionMode8k ? 1 : 0;
    case kTunerParameterModulationSystem:
        return system == kTunerDeliveryDVBS && value == kTunerModulationSystemDVBS2 ? 1 : 0;
    default: return 0;
    }
}

// ---- Parameter tables

namespace {

// One table entry. Kind 0 uses minimum, maximum and step; kind 1 uses the mask, where bit n allows
// value n. Range and Set fill the fields the other kind uses with zeros.
struct Row {
    int32_t parameter;
    int32_t kind;
    uint32_t mask;
    int32_t minimum, maximum, step;
    int32_t divisor;
    const char* unit;
};
constexpr Row Range(int32_t p, int32_t lo, int32_t hi, int32_t step, int32_t divisor = 1, const char* unit = nullptr)
{
    return {p, 0, 0, lo, hi, step, divisor, unit};
}
constexpr Row Set(int32_t p, uint32_t mask, const char* unit = nullptr) { return {p, 1, mask, 0, 0, 0, 1, unit}; }

// A bandwidth value is the number of megahertz itself, so bits 6, 7 and 8 stand for 6, 7 and 8
// MHz.
constexpr uint32_t kBandwidth678 = 1u << 6 | 1u << 7 | 1u << 8;
constexpr uint32_t kFECTerrestrial = 0xCF;   // Auto, 1/2, 2/3, 3/4, 5/6, 7/8

// Satellite frequencies are in kHz, so the divisor 1000 gives MHz: 12000000 is shown as 12000. FEC
// mask 0x3FF has bits 0 to 9, every value but None. Modulation mask 0x409F has bits 0 to 4, 7 and
// 14: Auto, QPSK, 8PSK, 16APSK, 32APSK, 16-QAM and None.
const Row kDVBS[] = {Range(kTunerParameterFrequency, 1000000, 900000000, 1000000, 1000, "MHz"),
                     Range(kTunerParameterSymbolRate, 500, 45000, 1, 1, "KSyms"),
                     Set(kTunerParameterPolarization, 0x3),
                     Set(kTunerParameterFEC, 0x3FF),
                     Set(kTunerParameterModulation, 0x409F),
                     Set(kTunerParameterModulationSystem, 0x3)};
// Here the frequency is in Hz and the same divisor gives kHz: 474000000 is shown as 474000.
// Modulation mask 0x281 has bits 0, 7 and 9: Auto, 16-QAM and 64-QAM.
const Row kDVBT[] = {Range(kTunerParameterFrequency, 174000000, 862000000, 500000, 1000, "kHz"),
                     Set(kTunerParameterBandwidth, kBandwidth678, "MHz"),
                     Set(kTunerParameterFECHP, kFECTerrestrial),
                     Set(kTunerParameterFECLP, kFECTerrestrial),
                     Set(kTunerParameterModulation, 0x281),
                     Set(kTunerParameterHierarchy, 0x1F),
                     Set(kTunerParameterGuardInterval, 0x1F),
                     Set(kTunerParameterTransmissionMode, 0x7)};
// Modulation mask 0xF81 has bit 0 and bits 7 to 11: Auto and the QAM sizes from 16 to 256.
const Row kDVBC[] = {Range(kTunerParameterFrequency, 51000000, 858000000, 1000000, 1000, "kHz"),
                     Set(kTunerParameterBandwidth, kBandwidth678, "MHz"),
                     Range(kTunerParameterSymbolRate, 870, 7240, 1, 1, "KSyms"),
                     Set(kTunerParameterFECOuter, 0x7),
                     Set(kTunerParameterFEC, kFECTerrestrial),
                     Set(kTunerParameterMirror, 0x7),
                     Set(kTunerParameterModulation, 0xF81)};
// TV system mask 0xFE has bits 1 to 7, from PAL B/G to NTSC-J. FM, value 9, is not offered, and
// TunerValueOrder lists the same seven values.
const Row kAnalog[] = {Range(kTunerParameterFrequency, 41000000, 862000000, 250000, 1000, "kHz"),
                       Range(kTunerParameterChannel, 0, 99999, 1),
                       Set(kTunerParameterBandwidth, kBandwidth678, "MHz"),
                       Set(kTunerParameterTVSystem, 0xFE)};
// Modulation mask 0x1A01 has bits 0, 9, 11 and 12: Auto, 64-QAM, 256-QAM and 8-VSB.
const Row kATSC[] = {Range(kTunerParameterFrequency, 57000000, 869000000, 1000000, 1000, "kHz"),
                     Range(kTunerParameterChannel, 0, 99999, 1),
                     Set(kTunerParameterBandwidth, 1u << 6, "MHz"),
                     Set(kTunerParameterModulation, 0x1A01)};
const Row kExternal[] = {Range(kTunerParameterChannel, 0, 99999, 1)};
const Row kISDB[] = {Range(kTunerParameterFrequency, 474000000, 768000000, 6000000, 1000, "kHz"),
                     Range(kTunerParameterChannel, 0, 99999, 1),
                     Set(kTunerParameterBandwidth, 1u << 6, "MHz")};
const Row kDAB[] = {Range(kTunerParameterFrequency, 174000000, 1495000000, 1500000, 1000, "kHz"),
                    Range(kTunerParameterChannel, 0, 99999, 1)};

struct Table {
    const Row* rows;
    size_t count;
};
template <size_t N> constexpr Table Of(const Row (&rows)[N]) { return {rows, N}; }
// The order must follow TunerDeliverySystem from 1 to 8, since TableOf finds a table by
// subtracting one from the system number.
const Table kTables[] = {Of(kDVBS), Of(kDVBT), Of(kDVBC), Of(kAnalog), Of(kATSC), Of(kExternal), Of(kISDB), Of(kDAB)};

// Labels and units live as long as the process: one string per text, made once.
CFStringRef Constant(const char* text)
{
    if (!text)
        return nullptr;
    // The static initialiser runs once, even when several threads arrive together, and the vector
    // is never freed. Callers of Constant get a borrowed reference, unlike callers of the name
    // functions, and must not release it without retaining it first.
    static const auto* strings = [] {
        auto* made = new std::vector<std::pair<std::string, CFStringRef>>;
        for (const char* label : kParameterLabels)
            made->emplace_back(label, Make(label));
        // Each unit used in a row has to appear in this list; one that is absent would come back
        // as null, which TunerParameterInfo reads as no unit.
        for (const char* unit : {"MHz", "kHz", "KSyms"})
            made->emplace_back(unit, Make(unit));
        return made;
    }();
    for (const auto& [name, string] : *strings)
        if (name == text)
            return string;
    return nullptr;
}

// The record borrows its label and unit from Constant, so copying or dropping records needs no
// reference counting.
TunerParameterInfo InfoOf(const Row& row)
{
    TunerParameterInfo info{};
    info.parameter = row.parameter;
    info.kind = row.kind;
    info.allowedMask = row.mask;
    info.minimum = row.minimum;
    info.maximum = row.maximum;
    info.step = row.step;
    info.label = Constant(kParameterLabels[row.parameter]);
    info.displayDivisor = row.divisor;
    info.unit = Constant(row.unit);
    return info;
}

const Table* TableOf(int32_t system)
{
    return system >= 1 && system <= 8 ? &kTables[system - 1] : nullptr;
}

}   // namespace

// The record is zeroed before the search, so a failed lookup leaves no old data behind. Zero is
// also the number of Frequency, so the return value, not the record, tells whether an entry was
// found. The pointer must not be null.
bool TunerGetParameterInfo(int32_t parameter, TunerParameterInfo* info, int32_t system)
{
    *info = TunerParameterInfo{};
    if (const Table* table = TableOf(system))
        for (size_t i = 0; i < table->count; i++)
            if (table->rows[i].parameter == parameter) {
                *info = InfoOf(table->rows[i]);
                return true;
            }
    return false;
}

void TunerGetParameterInfos(int32_t system, std::vector<TunerParameterInfo>& infos)
{
    infos.clear();
    if (const Table* table = TableOf(system))
        for (size_t i = 0; i < table->count; i++)
            infos.push_back(InfoOf(table->rows[i]));
}

// The returned array is static, so the caller does not free it, and has to stop at -1 because no
// count is given.
const int32_t* TunerValueOrder(int32_t parameter)
{
    static constexpr int32_t kTVSystemOrder[] = {kTunerTVSystemPALBG, kTunerTVSystemPALBG7, kTunerTVSystemPALDK,
                                                 kTunerTVSystemPALI,  kTunerTVSystemSECAM,  kTunerTVSystemNTSC,
                                                 kTunerTVSystemNTSCJ, -1};
    return parameter == kTunerParameterTVSystem ? kTVSystemOrder : nullptr;
}

// ---- Frequencies and tunings

CFStringRef TunerFrequencyText(int64_t hertz)
{
    double value = double(hertz);
    const char* unit = "Hz";
    // The comparisons are strict and gigahertz starts only above 20 GHz, so 11778000000 reads
    // "11778 MHz" while 22000000000 reads "22 GHz". Exactly 1000000 stays in the lower unit as
    // "1000 kHz".
    if (hertz > 20000000000LL) {
        value /= 1e9;
        unit = "GHz";
    } else if (hertz > 1000000) {
        value /= 1e6;
        unit = "MHz";
    } else if (hertz > 1000) {
        value /= 1e3;
        unit = "kHz";
    }
    char buffer[64];
    // Whole numbers lose their decimals and others get two: 12500000 becomes 12.5 and prints
    // "12.50 MHz".
    std::snprintf(buffer, sizeof buffer, value == std::floor(value) ? "%.0f %s" : "%.2f %s", value, unit);
    return Make(buffer);
}

// Picks the nearest of the offsets that lie at least minimumSpacing apart. With 474170000 and a
// spacing of 100000, the remainder is 170000; 250000 is skipped as only 84000 above 166000, and
// the result is 474166000.
int64_t TunerSnapFrequency(int64_t hertz, int64_t minimumSpacing)
{
    static constexpr int64_t kOffsets[] = {0, 166000, 250000, 333000, 500000, 666000, 750000, 833000, 1000000};
    int64_t whole = hertz / 1000000 * 1000000;
    // Division truncates toward zero, so a negative frequency is moved down one more megahertz to
    // keep the remainder from 0 to 999999: -300000 gives whole -1000000 and remainder 700000.
    if (hertz < 0 && whole != hertz)
        whole -= 1000000;
    const int64_t remainder = hertz - whole;
    int64_t best = 0, previous = 0;
    for (int64_t offset : kOffsets) {
        if (offset != 0 && offset - previous < minimumSpacing)
            continue;
        // Spacing is measured from the last offset accepted, not the last one listed. At 250000
        // this leaves 0, 250000, 500000, 750000 and 1000000. Above 1000000 only 0 is left, and the
        // frequency is rounded down.
        previous = offset;
        const int64_t distance = offset > remainder ? offset - remainder : remainder - offset;
        const int64_t bestDistance = best > remainder ? best - remainder : remainder - best;
        // The strict comparison keeps the lower offset on a tie. The final offset of 1000000 lets
        // a remainder near the top move up to the next whole megahertz.
        if (distance < bestDistance)
            best = offset;
    }
    return whole + best;
}

// Needs frequency and channelWidth in Hz to be set already. Systems without a case, satellite
// among them, keep the edges they had.
void TunerComputeChannelEdges(TunerTuning& t)
{
    switch (t.deliverySystem) {
    case kTunerDeliveryDVBT:
    case kTunerDeliveryDVBC:
    case kTunerDeliveryATSC:
        t.lowerEdge = t.frequency - t.channelWidth / 2;
        // Adding the full width to the lower edge, instead of half to the centre, keeps the span
        // exact even for an odd width. A centre of 474000000 with 8000000 gives 470000000 to
        // 478000000.
        t.upperEdge = t.lowerEdge + t.channelWidth;
        break;
    case kTunerDeliveryAnalog:
        // The vision carrier lies 1.25 MHz above the channel's lower edge.
        if (t.tvSystem != 0 && t.tvSystem != 8 && t.tvSystem != kTunerTVSystemFM) {
            // A PAL B/G carrier at 471250000 with a width of 8000000 gives edges at 470000000 and
            // 478000000.
            t.lowerEdge = t.frequency - 1250000;
            t.upperEdge = t.lowerEdge + t.channelWidth;
        }
        break;
    default: break;
    }
}

// Fills in a width only when none is set, so a known width is kept. FM and unlisted TV systems
// leave it as it was.
void TunerDefaultAnalogBandwidth(TunerTuning& t)
{
    if (t.channelWidth > 0)
        return;
    switch (t.tvSystem) {
    case kTunerTVSystemPALBG:
    case kTunerTVSystemPALI:
    case kTunerTVSystemSECAM:
    // These systems use 7 MHz channels below 470 MHz and 8 MHz from there up: 175250000 gets
    // 7000000 and 471250000 gets 8000000.
    case kTunerTVSystemPALDK: t.channelWidth = t.frequency < 470000000 ? 7000000 : 8000000; break;
    case kTunerTVSystemNTSC:
    case kTunerTVSystemNTSCJ: t.channelWidth = 6000000; break;
    case kTunerTVSystemPALBG7: t.channelWidth = 7000000; break;
    default: break;
    }
}

// Builds the line piece by piece; the short form stops after the system and TV system names. A
// verbose satellite example is "DVB-S, 11778 MHz H, 27500 ksyms DVB-S2 8PSK 3/4".
CFStringRef TunerChannelDescription(const TunerTuning& t, bool verbose)
{
    const int32_t system = t.deliverySystem;
    std::string line = UTF8(TunerDeliverySystemName(system, t.rfInput));
    if (system == kTunerDeliveryAnalog && verbose)
        line += " " + UTF8(TunerInputName(t.rfInput));
    if (system == kTunerDeliveryAnalog || system == kTunerDeliveryDVBT || system == kTunerDeliveryDVBC)
        line += " " + UTF8(TunerTVSystemName(t.tvSystem));
    // Satellite is left out because its frequency is in kHz and is added separately below.
    const bool terrestrialLike = system == kTunerDeliveryAnalog || system == kTunerDeliveryDVBT ||
                                 system == kTunerDeliveryDVBC || system == kTunerDeliveryATSC ||
                                 system == kTunerDeliveryISDB || system == kTunerDeliveryDAB;
    if (!verbose)
        return Make(line.c_str());
    if (terrestrialLike)
        line += " " + UTF8(TunerFrequencyText(t.frequency));
    switch (system) {
    case kTunerDeliveryDVBS:
        // The cast comes before the multiplication because the result in Hz exceeds 32 bits:
        // 11778000 kHz becomes 11778000000.
        line += ", " + UTF8(TunerFrequencyText(int64_t(t.frequency) * 1000));
        // Polarization is printed without a test because its 0 means H. The fields tested below
        // use 0 for Auto, plain DVB-S or no symbol rate, and are then omitted.
        line += " " + UTF8(TunerPolarizationName(t.polarization));
        if (t.symbolRate > 0)
            line += ", " + Format("%lld", t.symbolRate) + " ksyms";
        if (t.modulationSystem)
            line += " " + UTF8(TunerModulationSystemName(t.modulationSystem));
        if (t.modulation)
            line += " " + UTF8(TunerModulationName(t.modulation));
        if (t.fec)
            line += " " + UTF8(TunerFECName(t.fec));
        break;
    case kTunerDeliveryDVBT:
        line += ", " + Format("%lld", t.bandwidth) + " MHz";
        if (t.modulation)
            line += ", " + UTF8(TunerModulationName(t.modulation));
        if (t.fecHP)
            line += ", " + UTF8(TunerFECName(t.fecHP));
        if (t.guardInterval)
            line += ", " + UTF8(TunerGuardIntervalName(t.guardInterval));
        if (t.transmissionMode)
            line += ", " + UTF8(TunerTransmissionModeName(t.transmissionMode));
        break;
    case kTunerDeliveryDVBC:
        if (t.symbolRate > 0)
            line += ", " + Format("%lld", t.symbolRate) + " ksyms";
        if (t.modulation)
            line += ", " + UTF8(TunerModulationName(t.modulation));
        if (t.mirror)
            line += ", Mirror " + UTF8(TunerMirrorName(t.mirror));
        break;
    case kTunerDeliveryATSC:
        if (t.modulation && t.modulation != kTunerModulation8VSB)
            line += ", " + UTF8(TunerModulationName(t.modulation));
        break;
    default: break;
    }
    return Make(line.c_str());
}
