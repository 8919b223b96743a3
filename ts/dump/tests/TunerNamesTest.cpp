/*
 * Checks the functions that turn tuner codes into text, translate between DVB codes and the
 * tuner's own values, describe the tunable parameters and work out channel edges. The tests walk
 * tables of literal expected results, with SCOPED_TRACE identifying the row that failed. Text is
 * the common step for strings: it consumes a CFString reference and returns a std::string to
 * compare. The tests share no state, so they can run in any order.
 */
#include "ts/dump/TunerNames.h"

#include "foundation/TCFString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Takes over the caller's reference and drops it when the wrapper goes out of scope. Results of
// the name functions can therefore be passed straight in, while a borrowed string must be retained
// first, as ParameterTables does for labels and units.
std::string Text(CFStringRef adopted)
{
    const TCFString text(adopted);
    char buffer[512] = {};
    // The text and its terminator must fit the 512 bytes, else the conversion reports false.
    // EXPECT_TRUE records that and lets the function go on to return.
    EXPECT_TRUE(CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8));
    return buffer;
}

TEST(TunerNamesTest, Names)
{
    // The rows are built before the loop starts, so the functions under test have run by the time
    // the first SCOPED_TRACE is set. A row's got holds one reference and may go through Text once.
    struct Case {
        const char* name;
        CFStringRef got;
        const char* expected;
    };
    // The second argument decides the name of system 5: input 2, which TunerInputName calls Cable,
    // gives QAM, and input 1 gives ATSC. Out-of-range modulation, polarization and FEC values give
    // an empty string, but an unknown delivery system gives Unknown and mirror 7 gives Auto.
    const Case kCases[] = {
        {"ATSC over cable", TunerDeliverySystemName(5, 2), "QAM"},
        {"ATSC over antenna", TunerDeliverySystemName(5, 1), "ATSC"},
        {"unknown system", TunerDeliverySystemName(9, 0), "Unknown"},
        {"no system", TunerDeliverySystemName(0, 0), "Unknown"},
        {"DAB", TunerDeliverySystemName(8, 0), "DAB"},
        {"64-QAM keeps its blank", TunerModulationName(kTunerModulationQAM64), " 64-QAM"},
        {"16-QAM keeps its blank", TunerModulationName(kTunerModulationQAM16), " 16-QAM"},
        {"128-QAM has none", TunerModulationName(kTunerModulationQAM128), "128-QAM"},
        {"modulation past the list", TunerModulationName(15), ""},
        {"polarization 2", TunerPolarizationName(2), ""},
        {"polarization V", TunerPolarizationName(1), "V"},
        {"FEC 9/10", TunerFECName(kTunerFEC9_10), "9/10"},
        {"FEC -1", TunerFECName(-1), ""},
        {"outer RS", TunerOuterFECName(2), "RS"},
        {"hierarchy", TunerHierarchyName(4), "alpha-4"},
        {"guard", TunerGuardIntervalName(1), "1/32"},
        {"mode", TunerTransmissionModeName(2), "8k"},
        {"S2", TunerModulationSystemName(1), "DVB-S2"},
        {"mirror on", TunerMirrorName(1), "On"},
        {"mirror 7 is Auto", TunerMirrorName(7), "Auto"},
        {"TV system 0", TunerTVSystemName(0), ""},
        {"TV system 8", TunerTVSystemName(8), ""},
        {"TV system FM", TunerTVSystemName(9), "FM"},
        {"TV system D/K", TunerTVSystemName(6), "PAL D/K"},
        {"input", TunerInputName(2), "Cable"},
        {"input 0", TunerInputName(0), ""},
        {"video input", TunerVideoInputName(4), "Digital Tuner"},
        {"origin OTH", TunerOriginName(16), "OTH"},
        {"origin User", TunerOriginName(32), "User"},
        {"origin 1", TunerOriginName(1), ""},
        {"bandwidth", TunerBandwidthName(7), "7"},
        {"value: frequency", TunerParameterValueName(kTunerParameterFrequency, 474000000), "474000000"},
        {"value: FEC LP", TunerParameterValueName(kTunerParameterFECLP, kTunerFEC7_8), "7/8"},
        {"value: bandwidth", TunerParameterValueName(kTunerParameterBandwidth, 8), "8"},
        {"value: TV system", TunerParameterValueName(kTunerParameterTVSystem, 3), "NTSC"},
        {"value: parameter 16", TunerParameterValueName(16, 1), ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(c.got), c.expected);
    }
}

TEST(TunerNamesTest, FromDVB)
{
    struct Case {
        const char* name;
        int32_t got, expected;
    };
    // The same code means different things per system. FEC counts from 1 on DVB-S, where 4 is 5/6,
    // but from 0 on DVB-T, where 2 is 3/4. Modulation on DVB-S uses the low two bits, so 5 is read
    // as 5 & 3 = 1, QPSK. The reverse direction need not undo the forward one: 16-QAM comes from
    // code 3 on DVB-S, yet goes back as 0.
    const Case kCases[] = {
        {"FEC 1 on DVB-S", TunerFECFromDVB(1, kTunerDeliveryDVBS), kTunerFEC1_2},
        {"FEC 0 on DVB-T", TunerFECFromDVB(0, kTunerDeliveryDVBT), kTunerFEC1_2},
        {"FEC 15 on DVB-C", TunerFECFromDVB(15, kTunerDeliveryDVBC), kTunerFECNone},
        {"FEC 0 on DVB-S", TunerFECFromDVB(0, kTunerDeliveryDVBS), kTunerFEC1_2},
        {"FEC 4 on DVB-S", TunerFECFromDVB(4, kTunerDeliveryDVBS), kTunerFEC5_6},
        {"FEC 9 on DVB-S", TunerFECFromDVB(9, kTunerDeliveryDVBS), kTunerFEC9_10},
        {"FEC 7 on DVB-T", TunerFECFromDVB(7, kTunerDeliveryDVBT), kTunerFEC4_5},
        {"FEC 12 on DVB-T", TunerFECFromDVB(12, kTunerDeliveryDVBT), kTunerFECAuto},
        {"bandwidth 0", TunerBandwidthFromDVB(0), 8},
        {"bandwidth 1", TunerBandwidthFromDVB(1), 7},
        {"bandwidth 2", TunerBandwidthFromDVB(2), 6},
        {"bandwidth 3", TunerBandwidthFromDVB(3), 8},
        {"outer 0", TunerOuterFECFromDVB(0), kTunerOuterFECAuto},
        {"outer 2", TunerOuterFECFromDVB(2), kTunerOuterFECRS},
        {"polarization 3", TunerPolarizationFromDVB(3), kTunerPolarizationV},
        {"polarization 2", TunerPolarizationFromDVB(2), kTunerPolarizationH},
        {"modulation 0 on DVB-S", TunerModulationFromDVB(0, kTunerDeliveryDVBS), kTunerModulationNone},
        {"modulation 3 on DVB-S", TunerModulationFromDVB(3, kTunerDeliveryDVBS), kTunerModulationQAM16},
        {"modulation 5 on DVB-S (two bits)", TunerModulationFromDVB(5, kTunerDeliveryDVBS), kTunerModulationQPSK},
        {"modulation 0 on DVB-T", TunerModulationFromDVB(0, kTunerDeliveryDVBT), kTunerModulationQPSK},
        {"modulation 3 on DVB-T", TunerModulationFromDVB(3, kTunerDeliveryDVBT), kTunerModulationAuto},
        {"modulation 5 on DVB-C", TunerModulationFromDVB(5, kTunerDeliveryDVBC), kTunerModulationQAM256},
        {"modulation 6 on DVB-C", TunerModulationFromDVB(6, kTunerDeliveryDVBC), kTunerModulationAuto},
        {"modulation on ATSC", TunerModulationFromDVB(1, kTunerDeliveryATSC), kTunerModulationAuto},
        {"S2 on DVB-S", TunerModulationSystemFromDVB(1, kTunerDeliveryDVBS), kTunerModulationSystemDVBS2},
        {"S2 code on DVB-T", TunerModulationSystemFromDVB(1, kTunerDeliveryDVBT), kTunerModulationSystemDVBS},
        {"hierarchy 0", TunerHierarchyFromDVB(0), kTunerHierarchyNone},
        {"hierarchy 4", TunerHierarchyFromDVB(4), kTunerHierarchyAuto},
        {"guard 3", TunerGuardIntervalFromDVB(3), kTunerGuardInterval1_4},
        {"guard 4", TunerGuardIntervalFromDVB(4), kTunerGuardIntervalAuto},
        {"mode 1", TunerTransmissionModeFromDVB(1), kTunerTransmissionMode8k},
        {"mode 2", TunerTransmissionModeFromDVB(2), kTunerTransmissionModeAuto},
        {"dispatch: channel gives 0", TunerValueFromDVB(kTunerParameterChannel, 7, kTunerDeliveryDVBT), 0},
        {"dispatch: frequency passes", TunerValueFromDVB(kTunerParameterFrequency, 1234, kTunerDeliveryDVBT), 1234},
        {"dispatch: FEC HP", TunerValueFromDVB(kTunerParameterFECHP, 2, kTunerDeliveryDVBT), kTunerFEC3_4},
        {"dispatch: unknown", TunerValueFromDVB(99, 2, kTunerDeliveryDVBT), 0},
        {"to DVB: 16-QAM on DVB-S", TunerValueToDVB(kTunerParameterModulation, kTunerModulationQAM16,
                                                     kTunerDeliveryDVBS), 0},
        {"to DVB: FEC None on DVB-T", TunerValueToDVB(kTunerParameterFEC, kTunerFECNone, kTunerDeliveryDVBT), 0},
        {"to DVB: FEC Auto on DVB-S", TunerValueToDVB(kTunerParameterFEC, kTunerFECAuto, kTunerDeliveryDVBS), 1},
        {"to DVB: outer Auto", TunerValueToDVB(kTunerParameterFECOuter, kTunerOuterFECAuto, 0), 1},
        {"to DVB: bandwidth 8", TunerValueToDVB(kTunerParameterBandwidth, 8, 0), 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

// Wherever a code maps to a value that maps back to it, the round trip holds.
TEST(TunerNamesTest, RoundTripsWhereTheMappingsAreInverse)
{
    // codes lists inputs that survive the trip. Codes that lose out to another with the same value
    // are left out: FEC 0 and 1 on DVB-S both become 1/2, which goes back as 1, and bandwidth 0
    // and 3 both become 8, which goes back as 0.
    struct Domain {
        int32_t parameter;
        int32_t system;
        std::vector<int32_t> codes;
    };
    const Domain kDomains[] = {
        {kTunerParameterFrequency, kTunerDeliveryDVBT, {0, 474000000, -5}},
        {kTunerParameterSymbolRate, kTunerDeliveryDVBS, {27500}},
        {kTunerParameterMirror, kTunerDeliveryDVBC, {0, 1, 2}},
        {kTunerParameterTVSystem, kTunerDeliveryAnalog, {1, 7}},
        {kTunerParameterBandwidth, kTunerDeliveryDVBT, {0, 1, 2}},
        {kTunerParameterFEC, kTunerDeliveryDVBS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 15}},
        {kTunerParameterFEC, kTunerDeliveryDVBC, {1, 2, 3, 4, 5, 6, 7, 8, 9, 15}},
        {kTunerParameterFECHP, kTunerDeliveryDVBT, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {kTunerParameterFECLP, kTunerDeliveryDVBT, {0, 1, 2, 3, 4}},
        {kTunerParameterFECOuter, kTunerDeliveryDVBC, {1, 2}},
        {kTunerParameterPolarization, kTunerDeliveryDVBS, {0, 1}},
        {kTunerParameterModulation, kTunerDeliveryDVBS, {1, 2}},
        {kTunerParameterModulation, kTunerDeliveryDVBT, {1, 2}},
        {kTunerParameterModulation, kTunerDeliveryDVBC, {1, 2, 3, 4, 5}},
        {kTunerParameterHierarchy, kTunerDeliveryDVBT, {1, 2, 3}},
        {kTunerParameterGuardInterval, kTunerDeliveryDVBT, {1, 2, 3}},
        {kTunerParameterTransmissionMode, kTunerDeliveryDVBT, {1}},
        {kTunerParameterModulationSystem, kTunerDeliveryDVBS, {0, 1}},
    };
    for (const Domain& d : kDomains)
        for (int32_t code : d.codes) {
            SCOPED_TRACE(std::to_string(d.parameter) + "/" + std::to_string(d.system) + "/" + std::to_string(code));
            // The same system goes into both conversions. Crossing them would break the trip: code
            // 1 on DVB-S is FEC 1/2, which DVB-T writes as 0.
            EXPECT_EQ(TunerValueToDVB(d.parameter, TunerValueFromDVB(d.parameter, code, d.system), d.system), code);
        }
}

// Sets bit v for a value v, the layout of allowedMask, so {6, 7, 8} gives 64 + 128 + 256 = 448.
// Values must lie in 0 to 31, because shifting a 32-bit word by a negative count or by 32 and more
// is undefined. Repeats have no effect and an empty list gives 0.
uint32_t MaskOf(std::initializer_list<int32_t> values)
{
    uint32_t mask = 0;
    for (int32_t v : values)
        mask |= 1u << v;
    return mask;
}

TEST(TunerNamesTest, ParameterTables)
{
    // Rows come in two shapes. With kind 0 the value is a number bounded by minimum, maximum and
    // step, and the mask is 0. With kind 1 it is a choice from the mask, and the three range
    // fields are 0.
    struct Expected {
        int32_t parameter;
        int32_t kind;
        uint32_t mask;
        // divisor turns the stored value into the one shown with unit: a satellite frequency is
        // stored in kHz, so 11750000 / 1000 reads 11750 MHz, while the other systems store Hz and
        // the same 1000 gives kHz.
        int32_t minimum, maximum, step, divisor;
        const char* label;
        const char* unit;   // null: none
    };
    using P = TunerParameter;
    const auto fecT = MaskOf({kTunerFECAuto, kTunerFEC1_2, kTunerFEC2_3, kTunerFEC3_4, kTunerFEC5_6, kTunerFEC7_8});
    const auto band = MaskOf({6, 7, 8});
    // The outer index is the delivery system minus one, so the tables must stay in the order of
    // systems 1 to 8. Rows are compared by position too, which makes the order of the parameters
    // part of the contract.
    const std::vector<std::vector<Expected>> kTables = {
        {{P::kTunerParameterFrequency, 0, 0, 1000000, 900000000, 1000000, 1000, "Frequency", "MHz"},
         {P::kTunerParameterSymbolRate, 0, 0, 500, 45000, 1, 1, "Symbol Rate", "KSyms"},
         {P::kTunerParameterPolarization, 1, MaskOf({0, 1}), 0, 0, 0, 1, "Polarization", nullptr},
         {P::kTunerParameterFEC, 1,
          MaskOf({kTunerFECAuto, kTunerFEC1_2, kTunerFEC2_3, kTunerFEC3_4, kTunerFEC3_5, kTunerFEC4_5, kTunerFEC5_6,
                  kTunerFEC7_8, kTunerFEC8_9, kTunerFEC9_10}),
          0, 0, 0, 1, "FEC", nullptr},
         {P::kTunerParameterModulation, 1,
          MaskOf({kTunerModulationAuto, kTunerModulationQPSK, kTunerModulation8PSK, kTunerModulation16APSK,
                  kTunerModulation32APSK, kTunerModulationQAM16, kTunerModulationNone}),
          0, 0, 0, 1, "Modulation", nullptr},
         {P::kTunerParameterModulationSystem, 1, MaskOf({0, 1}), 0, 0, 0, 1, "Modulation System", nullptr}},
        {{P::kTunerParameterFrequency, 0, 0, 174000000, 862000000, 500000, 1000, "Frequency", "kHz"},
         {P::kTunerParameterBandwidth, 1, band, 0, 0, 0, 1, "Bandwidth", "MHz"},
         {P::kTunerParameterFECHP, 1, fecT, 0, 0, 0, 1, "FEC HP", nullptr},
         {P::kTunerParameterFECLP, 1, fecT, 0, 0, 0, 1, "FEC LP", nullptr},
         {P::kTunerParameterModulation, 1, MaskOf({kTunerModulationAuto, kTunerModulationQAM16, kTunerModulationQAM64}),
          0, 0, 0, 1, "Modulation", nullptr},
         {P::kTunerParameterHierarchy, 1, MaskOf({0, 1, 2, 3, 4}), 0, 0, 0, 1, "Hierarchy", nullptr},
         {P::kTunerParameterGuardInterval, 1, MaskOf({0, 1, 2, 3, 4}), 0, 0, 0, 1, "Guard Interval", nullptr},
         {P::kTunerParameterTransmissionMode, 1, MaskOf({0, 1, 2}), 0, 0, 0, 1, "Transmission Mode", nullptr}},
        {{P::kTunerParameterFrequency, 0, 0, 51000000, 858000000, 1000000, 1000, "Frequency", "kHz"},
         {P::kTunerParameterBandwidth, 1, band, 0, 0, 0, 1, "Bandwidth", "MHz"},
         {P::kTunerParameterSymbolRate, 0, 0, 870, 7240, 1, 1, "Symbol Rate", "KSyms"},
         {P::kTunerParameterFECOuter, 1, MaskOf({0, 1, 2}), 0, 0, 0, 1, "FEC outer", nullptr},
         {P::kTunerParameterFEC, 1, fecT, 0, 0, 0, 1, "FEC", nullptr},
         {P::kTunerParameterMirror, 1, MaskOf({0, 1, 2}), 0, 0, 0, 1, "Mirror", nullptr},
         {P::kTunerParameterModulation, 1,
          MaskOf({kTunerModulationAuto, kTunerModulationQAM16, kTunerModulationQAM32, kTunerModulationQAM64,
                  kTunerModulationQAM128, kTunerModulationQAM256}),
          0, 0, 0, 1, "Modulation", nullptr}},
        {{P::kTunerParameterFrequency, 0, 0, 41000000, 862000000, 250000, 1000, "Frequency", "kHz"},
         {P::kTunerParameterChannel, 0, 0, 0, 99999, 1, 1, "Channel", nullptr},
         {P::kTunerParameterBandwidth, 1, band, 0, 0, 0, 1, "Bandwidth", "MHz"},
         {P::kTunerParameterTVSystem, 1, MaskOf({1, 2, 3, 4, 5, 6, 7}), 0, 0, 0, 1, "TV System", nullptr}},
        {{P::kTunerParameterFrequency, 0, 0, 57000000, 869000000, 1000000, 1000, "Frequency", "kHz"},
         {P::kTunerParameterChannel, 0, 0, 0, 99999, 1, 1, "Channel", nullptr},
         {P::kTunerParameterBandwidth, 1, MaskOf({6}), 0, 0, 0, 1, "Bandwidth", "MHz"},
         {P::kTunerParameterModulation, 1,
          MaskOf({kTunerModulationAuto, kTunerModulationQAM64, kTunerModulationQAM256, kTunerModulation8VSB}), 0, 0, 0,
          1, "Modulation", nullptr}},
        {{P::kTunerParameterChannel, 0, 0, 0, 99999, 1, 1, "Channel", nullptr}},
        {{P::kTunerParameterFrequency, 0, 0, 474000000, 768000000, 6000000, 1000, "Frequency", "kHz"},
         {P::kTunerParameterChannel, 0, 0, 0, 99999, 1, 1, "Channel", nullptr},
         {P::kTunerParameterBandwidth, 1, MaskOf({6}), 0, 0, 0, 1, "Bandwidth", "MHz"}},
        {{P::kTunerParameterFrequency, 0, 0, 174000000, 1495000000, 1500000, 1000, "Frequency", "kHz"},
         {P::kTunerParameterChannel, 0, 0, 0, 99999, 1, 1, "Channel", nullptr}},
    };
    for (int32_t system = 1; system <= 8; system++) {
        SCOPED_TRACE(system);
        // Starts with three elements so that appending, or leaving old ones behind, would show.
        // System 6 has a single parameter and has to shrink the vector from 3 to 1.
        std::vector<TunerParameterInfo> infos(3);
        TunerGetParameterInfos(system, infos);
        const auto& expected = kTables[size_t(system - 1)];
        // Has to be an ASSERT: the loop below indexes expected with positions from infos, and a
        // longer result would read past its end.
        ASSERT_EQ(infos.size(), expected.size());
        for (size_t i = 0; i < infos.size(); i++) {
            SCOPED_TRACE(expected[i].label);
            EXPECT_EQ(infos[i].parameter, expected[i].parameter);
            EXPECT_EQ(infos[i].kind, expected[i].kind);
            EXPECT_EQ(infos[i].reserved, 0);
            EXPECT_EQ(infos[i].allowedMask, expected[i].mask);
            EXPECT_EQ(infos[i].minimum, expected[i].minimum);
            EXPECT_EQ(infos[i].maximum, expected[i].maximum);
            EXPECT_EQ(infos[i].step, expected[i].step);
            EXPECT_EQ(infos[i].displayDivisor, expected[i].divisor);
            // The label is borrowed from the table, and Text releases what it is given. Without
            // the extra CFRetain the string would lose a reference that is not this test's to
            // drop.
            EXPECT_EQ(Text(CFStringRef(CFRetain(infos[i].label))), expected[i].label);
            if (expected[i].unit)
                EXPECT_EQ(Text(CFStringRef(CFRetain(infos[i].unit))), expected[i].unit);
            else
                EXPECT_TRUE(infos[i].unit == nullptr);   // packed: no reference to the member
            TunerParameterInfo one;
            EXPECT_TRUE(TunerGetParameterInfo(expected[i].parameter, &one, system));
            EXPECT_EQ(one.allowedMask, infos[i].allowedMask);
            EXPECT_EQ(one.minimum, infos[i].minimum);
        }
    }
    // Systems 9 and 0 lie just outside 1 to 8. The two initial elements prove that the call
    // empties the vector for them.
    std::vector<TunerParameterInfo> none(2);
    TunerGetParameterInfos(9, none);
    EXPECT_TRUE(none.empty());
    TunerGetParameterInfos(0, none);
    EXPECT_TRUE(none.empty());

    TunerParameterInfo info;
    // Fills the struct with a nonzero pattern, so that the zero parameter and null label after a
    // failed lookup must come from the call clearing it. The lookup fails because the DVB-T table
    // has no symbol rate.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_FALSE(TunerGetParameterInfo(kTunerParameterSymbolRate, &info, kTunerDeliveryDVBT));
    EXPECT_EQ(info.parameter, 0);
    EXPECT_TRUE(info.label == nullptr);
    EXPECT_FALSE(TunerGetParameterInfo(kTunerParameterFrequency, &info, 9));
    // The range shows that the system is honoured: DVB-C allows 870 to 7240, whereas DVB-S allows
    // 500 to 45000 for the same parameter.
    ASSERT_TRUE(TunerGetParameterInfo(kTunerParameterSymbolRate, &info, kTunerDeliveryDVBC));
    EXPECT_EQ(info.minimum, 870);
    EXPECT_EQ(info.maximum, 7240);

    // The order is a list ended by -1, so -1 cannot be a value in it. The null check has to come
    // before the loop, which dereferences the pointer at once.
    const int32_t* order = TunerValueOrder(kTunerParameterTVSystem);
    ASSERT_NE(order, nullptr);
    std::vector<int32_t> listed;
    for (; *order != -1; order++)
        listed.push_back(*order);
    // The parentheses around the vector keep the macro from splitting its braces at the commas.
    // The list holds the same seven values as the mask of the TV System row, in an order that a
    // mask cannot express.
    EXPECT_EQ(listed, (std::vector<int32_t>{1, 5, 6, 2, 4, 3, 7}));
    EXPECT_EQ(TunerValueOrder(kTunerParameterModulation), nullptr);
}

TEST(TunerNamesTest, FrequencyTextAndSnapping)
{
    // The trailing underscore keeps the type from hiding the function Text, which the loop below
    // calls.
    struct Text_ {
        int64_t hertz;
        const char* expected;
    };
    // The unit changes well above its own size: 1000 is still Hz, 1000000 still kHz and 20000
    // still MHz, while 22000000000 becomes 22 GHz. Whole numbers are written without decimals,
    // others with two, rounded: 474166000 is 474.166 MHz and reads 474.17.
    const Text_ kTexts[] = {
        {12000000, "12 MHz"},          {12500000, "12.50 MHz"}, {20000000000LL, "20000 MHz"},
        {22000000000LL, "22 GHz"},     {1000, "1000 Hz"},       {1500, "1.50 kHz"},
        {1000000, "1000 kHz"},         {474166000, "474.17 MHz"}, {0, "0 Hz"},
    };
    for (const Text_& t : kTexts) {
        SCOPED_TRACE(t.hertz);
        EXPECT_EQ(Text(TunerFrequencyText(t.hertz)), t.expected);
    }
    struct Snap {
        int64_t hertz, spacing, expected;
    };
    // Snapping acts on the part below one megahertz. For 474170000 that part is 170000: with
    // spacing 0 the offset 166000 is nearest, but with spacing 250000 it is not on offer, and
    // 250000, 80000 away, beats 0, 170000 away.
    const Snap kSnaps[] = {
        {474170000, 0, 474166000},
        {474170000, 250000, 474250000},
        {474950000, 0, 475000000},      // 1000000 rounds up to the next megahertz
        {474083000, 0, 474000000},      // a tie between 0 and 166000: the smaller wins
        {474600000, 500000, 474500000}, // only 0, 500000 and 1000000 are taken
        {474000000, 0, 474000000},
    };
    for (const Snap& s : kSnaps) {
        SCOPED_TRACE(s.hertz);
        EXPECT_EQ(TunerSnapFrequency(s.hertz, s.spacing), s.expected);
    }
}

TEST(TunerNamesTest, EdgesAndAnalogBandwidth)
{
    // A DVB-T frequency is the centre of the channel, so the edges lie half the width to both
    // sides: 474000000 - 4000000 and 474000000 + 4000000.
    TunerTuning t;
    t.deliverySystem = kTunerDeliveryDVBT;
    t.frequency = 474000000;
    t.channelWidth = 8000000;
    TunerComputeChannelEdges(t);
    EXPECT_EQ(t.lowerEdge, 470000000);
    EXPECT_EQ(t.upperEdge, 478000000);

    TunerTuning a;
    a.deliverySystem = kTunerDeliveryAnalog;
    a.tvSystem = kTunerTVSystemPALBG;
    a.frequency = 175250000;
    // Must run before the edges are computed, because they are derived from channelWidth, which
    // has not been set here. PAL B/G at 175250000 lies below 470 MHz and gets 7000000.
    TunerDefaultAnalogBandwidth(a);
    EXPECT_EQ(a.channelWidth, 7000000);
    TunerComputeChannelEdges(a);
    // An analogue frequency is the vision carrier, 1250000 above the lower edge, and not the
    // centre: 175250000 - 1250000 = 174000000, and adding the width of 7000000 gives the upper
    // edge.
    EXPECT_EQ(a.lowerEdge, 174000000);
    EXPECT_EQ(a.upperEdge, 181000000);

    struct Width {
        int32_t tvSystem, frequency, given, expected;
    };
    // The PAL and SECAM width depends on the band: 469999999 still gives 7000000 and 470000000
    // gives 8000000. PALBG7 keeps 7000000 even at 600000000. In the last row a width already
    // given, 5000000, is left alone.
    const Width kWidths[] = {
        {kTunerTVSystemPALI, 471250000, 0, 8000000}, {kTunerTVSystemSECAM, 469999999, 0, 7000000},
        {kTunerTVSystemPALDK, 470000000, 0, 8000000}, {kTunerTVSystemNTSC, 55250000, 0, 6000000},
        {kTunerTVSystemNTSCJ, 91250000, 0, 6000000}, {kTunerTVSystemPALBG7, 600000000, 0, 7000000},
        {kTunerTVSystemFM, 100000000, 0, 0},          {kTunerTVSystemNTSC, 55250000, 5000000, 5000000},
    };
    for (const Width& w : kWidths) {
        SCOPED_TRACE(w.tvSystem);
        TunerTuning x;
        x.deliverySystem = kTunerDeliveryAnalog;
        x.tvSystem = w.tvSystem;
        x.frequency = w.frequency;
        x.channelWidth = w.given;
        TunerDefaultAnalogBandwidth(x);
        EXPECT_EQ(x.channelWidth, w.expected);
    }

    TunerTuning fm;
    fm.deliverySystem = kTunerDeliveryAnalog;
    fm.tvSystem = kTunerTVSystemFM;
    fm.frequency = 100000000;
    fm.channelWidth = 200000;
    TunerComputeChannelEdges(fm);
    EXPECT_EQ(fm.lowerEdge, 0);
    // Like FM above, a satellite tuning gets no edges even with a width set. Its frequency is in
    // kHz while the width is in Hz, so the DVB-T sum would give 11750000 - 18000000, a negative
    // edge.
    TunerTuning s;
    s.deliverySystem = kTunerDeliveryDVBS;
    s.frequency = 11750000;
    s.channelWidth = 36000000;
    TunerComputeChannelEdges(s);
    EXPECT_EQ(s.lowerEdge, 0);
}

TEST(TunerNamesTest, ChannelDescriptions)
{
    TunerTuning s;
    s.deliverySystem = kTunerDeliveryDVBS;
    s.frequency = 11750000;   // kHz
    s.symbolRate = 27500;
    s.polarization = kTunerPolarizationV;
    s.modulationSystem = kTunerModulationSystemDVBS2;
    s.modulation = kTunerModulation8PSK;
    s.fec = kTunerFEC3_4;

    TunerTuning t;
    t.deliverySystem = kTunerDeliveryDVBT;
    t.frequency = 474000000;
    t.bandwidth = 8;
    t.modulation = kTunerModulationQAM64;
    t.fecHP = kTunerFEC2_3;
    t.guardInterval = kTunerGuardInterval1_4;
    t.transmissionMode = kTunerTransmissionMode8k;

    TunerTuning c;
    c.deliverySystem = kTunerDeliveryDVBC;
    c.frequency = 346000000;
    c.symbolRate = 6900;
    c.modulation = kTunerModulationQAM256;
    c.mirror = kTunerMirrorOff;

    TunerTuning atsc;
    atsc.deliverySystem = kTunerDeliveryATSC;
    atsc.rfInput = 2;
    atsc.frequency = 57000000;
    atsc.modulation = kTunerModulationQAM256;

    // Copies the cable tuning and changes both the input and the modulation. The input turns the
    // name from QAM to ATSC, and 8-VSB is left out of the verbose text although 256-QAM is shown.
    TunerTuning vsb = atsc;
    vsb.rfInput = 1;
    vsb.modulation = kTunerModulation8VSB;

    TunerTuning analog;
    analog.deliverySystem = kTunerDeliveryAnalog;
    analog.rfInput = 1;
    analog.tvSystem = kTunerTVSystemPALBG;
    analog.frequency = 175250000;

    struct Case {
        const char* name;
        const TunerTuning& tuning;
        const char* terse;
        const char* verbose;
    };
    // Blanks are part of the contract. DVB-T and DVB-C end in one blank in the terse form, the
    // verbose form adds another, and 64-QAM brings its own, hence the two blanks in front of it.
    const Case kCases[] = {
        {"DVB-S", s, "DVB-S", "DVB-S, 11750 MHz V, 27500 ksyms DVB-S2 8PSK 3/4"},
        {"DVB-T", t, "DVB-T ", "DVB-T  474 MHz, 8 MHz,  64-QAM, 2/3, 1/4, 8k"},
        {"DVB-C", c, "DVB-C ", "DVB-C  346 MHz, 6900 ksyms, 256-QAM, Mirror Off"},
        {"ATSC over cable", atsc, "QAM", "QAM 57 MHz, 256-QAM"},
        {"ATSC 8-VSB", vsb, "ATSC", "ATSC 57 MHz"},
        {"analogue", analog, "Analog PAL B/G", "Analog Antenna PAL B/G 175.25 MHz"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Text(TunerChannelDescription(k.tuning, false)), k.terse);
        EXPECT_EQ(Text(TunerChannelDescription(k.tuning, true)), k.verbose);
    }
}

}   // namespace
