/*
 * Decodes the tuning parameters of satellite, cable, terrestrial and ISDB networks, along with
 * cell positions and cell frequencies, and writes them out as debug lines. The three DVB delivery
 * constructors read a fixed layout of 11 bytes or nothing at all. The two cell lists are nested
 * loops that keep the complete cells found before a payload runs out. Values are stored as
 * transmitted codes apart from the ISDB frequencies. For the DVB systems, FillDebugEntry turns
 * many codes into names through the tuner lookup functions, which happens only in the dump and
 * leaves the fields unchanged.
 */
#include "TSDeliveryDescriptors.h"

#include "TSDescriptorSupport.h"

#include "ts/dump/TunerNames.h"

// Supplies the constructor head for the body that follows each use. The bodies write this->length
// because the constructor's own length parameter hides the base member.
#define TS_BASE(Class)                                                                                          \
    Class::Class(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes) \
        : TSSectionDescriptor(environment, tag, length, bytes)

namespace {
// A tuner value's display name as a text line.
void AddNamed(TSDebugEntry& entry, const char* name, CFStringRef adopted)
{
    // The name has to fit 256 bytes as UTF-8 with its NUL, or the line comes out empty.
    TSAddText(entry, name, TCFString(adopted), 256);
}
}   // namespace

// ---- Satellite

TS_BASE(TSSectionDescriptor_Delivery_Satellite)
{
    BitStream r(data, this->length);
    // The fields below add up to 88 bits, exactly 11 bytes. A shorter payload leaves every field
    // at 0, and bytes after the eleventh are ignored.
    if (r.GetBytesLeft() < 11)
        return;
    // The BCD digits are not converted to a number: 0x01175000 stands for 1175000 units of 10 kHz,
    // which is 11.75 GHz.
    frequency = r.ReadBits(32);
    orbital_position = uint16_t(r.ReadBits(16));
    west_east_flag = uint8_t(r.ReadBits(1));
    polarization = uint8_t(r.ReadBits(2));
    roll_off = uint8_t(r.ReadBits(2));
    modulation_system = uint8_t(r.ReadBits(1));
    modulation_type = uint8_t(r.ReadBits(2));
    // Seven BCD digits and the 4-bit FEC code share one 32-bit word. A symbol_rate of 0x0275000
    // means 275000 units of 100, or 27.5 million symbols per second.
    symbol_rate = r.ReadBits(28);
    FEC_inner = uint8_t(r.ReadBits(4));
}
TSSectionDescriptor_Delivery_Satellite::~TSSectionDescriptor_Delivery_Satellite() = default;
void TSSectionDescriptor_Delivery_Satellite::FillDebugEntry(TSDebugEntry& entry) const
{
    // Hexadecimal output shows BCD digits as they are meant to be read; decimal output would turn
    // 0x01175000 into an unrelated number.
    TSAddValue(entry, "frequency", kTSDebugHex, frequency);
    TSAddValue(entry, "orbital_position", kTSDebugHex, orbital_position);
    TSAddValue(entry, "west_east_flag", kTSDebugDecimal, west_east_flag);
    AddNamed(entry, "polarization", TunerPolarizationName(TunerPolarizationFromDVB(polarization)));
    TSAddValue(entry, "roll_off", kTSDebugDecimal, roll_off);
    // The lookups shared between systems need the delivery constant, since the same code can mean
    // different things for satellite, cable and terrestrial.
    AddNamed(entry, "modulation_system",
             TunerModulationSystemName(TunerModulationSystemFromDVB(modulation_system, kTunerDeliveryDVBS)));
    AddNamed(entry, "modulation", TunerModulationName(TunerModulationFromDVB(modulation_type, kTunerDeliveryDVBS)));
    TSAddValue(entry, "symbol_rate", kTSDebugHex, symbol_rate);
    AddNamed(entry, "FEC_inner", TunerFECName(TunerFECFromDVB(FEC_inner, kTunerDeliveryDVBS)));
}

// ---- Cable

TS_BASE(TSSectionDescriptor_Delivery_Cable)
{
    BitStream r(data, this->length);
    // This layout also fills 88 bits, with different fields after the frequency.
    if (r.GetBytesLeft() < 11)
        return;
    // BCD as for satellite but in units of 100 Hz, so 0x03460000 is 346 MHz.
    frequency = r.ReadBits(32);
    reserved_future_use = uint16_t(r.ReadBits(12));
    FEC_outer = uint8_t(r.ReadBits(4));
    modulation = uint8_t(r.ReadBits(8));
    symbol_rate = r.ReadBits(28);
    FEC_inner = uint8_t(r.ReadBits(4));
}
TSSectionDescriptor_Delivery_Cable::~TSSectionDescriptor_Delivery_Cable() = default;
void TSSectionDescriptor_Delivery_Cable::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "frequency", kTSDebugHex, frequency);
    TSAddValue(entry, "reserved_future_use", kTSDebugDecimal, reserved_future_use);
    AddNamed(entry, "FEC_outer", TunerOuterFECName(TunerOuterFECFromDVB(FEC_outer)));
    AddNamed(entry, "FEC_inner", TunerFECName(TunerFECFromDVB(FEC_inner, kTunerDeliveryDVBC)));
    AddNamed(entry, "modulation", TunerModulationName(TunerModulationFromDVB(modulation, kTunerDeliveryDVBC)));
    TSAddValue(entry, "symbol_rate", kTSDebugHex, symbol_rate);
}

// ---- Terrestrial

TS_BASE(TSSectionDescriptor_Delivery_Terrestrial)
{
    BitStream r(data, this->length);
    if (r.GetBytesLeft() < 11)
        return;
    // Unlike the other two this is a binary number, so 47400000 units of 10 Hz are 474 MHz. That
    // is why its dump line is decimal.
    centre_frequency = r.ReadBits(32);
    bandwidth = uint8_t(r.ReadBits(3));
    // The five bits after the bandwidth are kept together as one value, which leaves the
    // constellation starting on a byte boundary.
    reserved_future_use1 = uint8_t(r.ReadBits(5));
    constellation = uint8_t(r.ReadBits(2));
    hierarchy_information = uint8_t(r.ReadBits(3));
    code_rate_HP_stream = uint8_t(r.ReadBits(3));
    code_rate_LP_stream = uint8_t(r.ReadBits(3));
    guard_interval = uint8_t(r.ReadBits(2));
    transmission_mode = uint8_t(r.ReadBits(2));
    other_frequency_flag = uint8_t(r.ReadBits(1));
    reserved_future_use2 = r.ReadBits(32);
}
TSSectionDescriptor_Delivery_Terrestrial::~TSSectionDescriptor_Delivery_Terrestrial() = default;
void TSSectionDescriptor_Delivery_Terrestrial::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "centre_frequency", kTSDebugDecimal, centre_frequency);
    AddNamed(entry, "bandwidth", TunerBandwidthName(TunerBandwidthFromDVB(bandwidth)));
    TSAddValue(entry, "reserved_future_use1", kTSDebugHex, reserved_future_use1);
    AddNamed(entry, "constellation", TunerModulationName(TunerModulationFromDVB(constellation, kTunerDeliveryDVBT)));
    AddNamed(entry, "hierarchy_information", TunerHierarchyName(TunerHierarchyFromDVB(hierarchy_information)));
    // Both code rates go through the same lookup, one for each priority stream of a hierarchical
    // transmission.
    AddNamed(entry, "code_rate_HP_stream", TunerFECName(TunerFECFromDVB(code_rate_HP_stream, kTunerDeliveryDVBT)));
    AddNamed(entry, "code_rate_LP_stream", TunerFECName(TunerFECFromDVB(code_rate_LP_stream, kTunerDeliveryDVBT)));
    AddNamed(entry, "guard_interval", TunerGuardIntervalName(TunerGuardIntervalFromDVB(guard_interval)));
    AddNamed(entry, "transmission_mode", TunerTransmissionModeName(TunerTransmissionModeFromDVB(transmission_mode)));
    TSAddValue(entry, "other_frequency_flag", kTSDebugDecimal, other_frequency_flag);
    TSAddValue(entry, "reserved_future_use2", kTSDebugHex, reserved_future_use2);
}

// ---- Cell list

TS_BASE(TSSectionDescriptor_CellList)
{
    BitStream r(data, this->length);
    while (r.GetBytePosition() < this->length) {
        // The fixed part of a cell is 80 bits, its subcell loop length included. A shorter tail is
        // dropped, and the cells already stored remain.
        if (r.GetBitsLeft() < 80)
            return;
        TSCellEntry cell;
        cell.cell_id = uint16_t(r.ReadBits(16));
        // The cast restores the sign of the 16-bit value: 0xC000 becomes -16384, which at 90/2^15
        // degrees per unit is 45 degrees south. The extents below are 12-bit and unsigned, so they
        // run from 0 to 4095.
        cell.cell_latitude = int16_t(r.ReadBits(16));
        cell.cell_longitude = int16_t(r.ReadBits(16));
        cell.cell_extent_of_latitude = uint16_t(r.ReadBits(12));
        cell.cell_extent_of_longitude = uint16_t(r.ReadBits(12));
        const int32_t loopLength = int32_t(r.ReadBits(8));
        // The loop length counts bytes from here, so the end must be computed after the length
        // byte is read. A subcell takes 8 bytes, so a length of 16 holds two.
        const int32_t end = r.GetBytePosition() + loopLength;
        // The second test covers a loop length that points past the payload: the cell is then
        // stored with the subcells that were complete.
        while (r.GetBytePosition() < end && r.GetBitsLeft() >= 64) {
            TSSubcellEntry sub;
            sub.cell_id_extension = uint8_t(r.ReadBits(8));
            sub.subcell_latitude = int16_t(r.ReadBits(16));
            sub.subcell_longitude = int16_t(r.ReadBits(16));
            sub.subcell_extent_of_latitude = uint16_t(r.ReadBits(12));
            sub.subcell_extent_of_longitude = uint16_t(r.ReadBits(12));
            cell.subcells.push_back(sub);
        }
        cells.push_back(std::move(cell));
    }
}
TSSectionDescriptor_CellList::~TSSectionDescriptor_CellList() = default;
void TSSectionDescriptor_CellList::FillDebugEntry(TSDebugEntry& entry) const
{
    for (const TSCellEntry& c : cells) {
        TSAddValue(entry, "cell_id", kTSDebugDecimal, c.cell_id);
        TSAddValue(entry, "cell_latitude", kTSDebugLatitude, c.cell_latitude);
        TSAddValue(entry, "cell_longitude", kTSDebugLongitude, c.cell_longitude);
        TSAddValue(entry, "cell_extend_of_latitude", kTSDebugLatitude, c.cell_extent_of_latitude);
        TSAddValue(entry, "cell_extend_of_longitude", kTSDebugLongitude, c.cell_extent_of_longitude);
        for (const TSSubcellEntry& s : c.subcells) {
            // Subcell lines are added to the same entry as their cell, and only the two leading
            // blanks in the names set them apart.
            TSAddValue(entry, "  cell_id_extension", kTSDebugDecimal, s.cell_id_extension);
            TSAddValue(entry, "  subcell_latitude", kTSDebugLatitude, s.subcell_latitude);
            TSAddValue(entry, "  subcell_longitude", kTSDebugLongitude, s.subcell_longitude);
            TSAddValue(entry, "  subcell_extend_of_latitude", kTSDebugLatitude, s.subcell_extent_of_latitude);
            TSAddValue(entry, "  subcell_extend_of_longitude", kTSDebugLongitude, s.subcell_extent_of_longitude);
        }
    }
}

// ---- Cell frequency link

TS_BASE(TSSectionDescriptor_CellFrequencyLink)
{
    BitStream r(data, this->length);
    while (r.GetBytePosition() < this->length) {
        // A cell takes 7 bytes before its subcells: id, frequency and loop length.
        if (r.GetBitsLeft() < 56)
            return;
        TSCellFrequencyEntry cell;
        cell.cell_id = uint16_t(r.ReadBits(16));
        cell.frequency = r.ReadBits(32);
        const int32_t loopLength = int32_t(r.ReadBits(8));
        const int32_t end = r.GetBytePosition() + loopLength;
        // Each subcell is 5 bytes, so a loop length of 10 gives two and the whole cell takes 17
        // bytes.
        while (r.GetBytePosition() < end && r.GetBitsLeft() >= 40) {
            TSSubcellFrequencyEntry sub;
            sub.cell_id_extension = uint8_t(r.ReadBits(8));
            sub.transponder_frequency = r.ReadBits(32);
            cell.subcells.push_back(sub);
        }
        cells.push_back(std::move(cell));
    }
}
TSSectionDescriptor_CellFrequencyLink::~TSSectionDescriptor_CellFrequencyLink() = default;
void TSSectionDescriptor_CellFrequencyLink::FillDebugEntry(TSDebugEntry& entry) const
{
    for (const TSCellFrequencyEntry& c : cells) {
        TSAddValue(entry, "cell_id", kTSDebugDecimal, c.cell_id);
        TSAddValue(entry, "frequency", kTSDebugDecimal, c.frequency);
        for (const TSSubcellFrequencyEntry& s : c.subcells) {
            TSAddValue(entry, "  cell_id_extension", kTSDebugDecimal, s.cell_id_extension);
            TSAddValue(entry, "  transponder_frequency", kTSDebugDecimal, s.transponder_frequency);
        }
    }
}

// ---- ISDB terrestrial

TS_BASE(TSSectionDescriptor_ISDB_Terrestrial_Delivery_System)
{
    BitStream r(data, this->length);
    // The area code and the two mode codes fill the first 16 bits, so the frequency list starts on
    // a byte boundary.
    if (r.GetBitsLeft() < 16)
        return;
    area_code = uint16_t(r.ReadBits(12));
    guard_interval = uint8_t(r.ReadBits(2));
    transmission_mode = uint8_t(r.ReadBits(2));
    // The list has no count and runs to the end of the payload; an odd last byte is ignored.
    while (r.GetBytePosition() < this->length && r.GetBitsLeft() >= 16) {
        // Units of 1/7 MHz; the fraction of a kilohertz is dropped.
        const int64_t code = r.ReadBits(16);
        // The order of the operations matters: code 3312 gives 3312000, then 473142 kHz after the
        // integer division, then 473142000 Hz. Dividing first would lose the fraction of a
        // megahertz.
        frequencies.push_back(code * 1000 / 7 * 1000);
    }
}
TSSectionDescriptor_ISDB_Terrestrial_Delivery_System::~TSSectionDescriptor_ISDB_Terrestrial_Delivery_System() = default;
void TSSectionDescriptor_ISDB_Terrestrial_Delivery_System::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "area_code", kTSDebugDecimal, area_code);
    // The guard interval and transmission mode are shown here as plain codes, not as names like
    // the DVB terrestrial ones.
    TSAddValue(entry, "guard_interval", kTSDebugDecimal, guard_interval);
    TSAddValue(entry, "transmission_mode", kTSDebugDecimal, transmission_mode);
    for (const int64_t& f : frequencies)
        TSAddValue(entry, "frequency", kTSDebugDecimal, f);
}
