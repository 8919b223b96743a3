#pragma once
// Delivery-system descriptors: DVB satellite, cable and terrestrial, cell list and cell frequency link, and
// ISDB terrestrial. BCD fields are held as transmitted (the digits read as hexadecimal); only the ISDB
// frequencies are converted, to Hz.

#include "TSTypedDescriptor.h"

#include <cstdint>
#include <vector>

class TSSectionDescriptor_Delivery_Satellite : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Delivery_Satellite);
    uint32_t frequency = 0;   // 8 BCD digits, 10 kHz
    uint16_t orbital_position = 0;
    uint8_t west_east_flag = 0, polarization = 0, roll_off = 0, modulation_system = 0, modulation_type = 0;
    uint32_t symbol_rate = 0;   // 7 BCD digits, 100 symbols/s
    uint8_t FEC_inner = 0;
};

class TSSectionDescriptor_Delivery_Cable : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Delivery_Cable);
    uint32_t frequency = 0;   // 8 BCD digits, 100 Hz
    uint16_t reserved_future_use = 0;
    uint8_t FEC_outer = 0, modulation = 0;
    uint32_t symbol_rate = 0;
    uint8_t FEC_inner = 0;
};

class TSSectionDescriptor_Delivery_Terrestrial : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_Delivery_Terrestrial);
    uint32_t centre_frequency = 0;   // 10 Hz
    uint8_t bandwidth = 0, reserved_future_use1 = 0, constellation = 0, hierarchy_information = 0,
            code_rate_HP_stream = 0, code_rate_LP_stream = 0, guard_interval = 0, transmission_mode = 0,
            other_frequency_flag = 0;
    uint32_t reserved_future_use2 = 0;
};

struct TSSubcellEntry {
    uint8_t cell_id_extension = 0;
    int16_t subcell_latitude = 0;
    int16_t subcell_longitude = 0;
    uint16_t subcell_extent_of_latitude = 0;
    uint16_t subcell_extent_of_longitude = 0;
};

struct TSCellEntry {
    uint16_t cell_id = 0;
    int16_t cell_latitude = 0;    // units of 90/2^15 degrees
    int16_t cell_longitude = 0;   // units of 180/2^15 degrees
    uint16_t cell_extent_of_latitude = 0;
    uint16_t cell_extent_of_longitude = 0;
    std::vector<TSSubcellEntry> subcells;
};

class TSSectionDescriptor_CellList : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_CellList);
    std::vector<TSCellEntry> cells;
};

struct TSSubcellFrequencyEntry {
    uint8_t cell_id_extension = 0;
    uint32_t transponder_frequency = 0;   // 10 Hz
};

struct TSCellFrequencyEntry {
    uint16_t cell_id = 0;
    uint32_t frequency = 0;   // 10 Hz
    std::vector<TSSubcellFrequencyEntry> subcells;
};

class TSSectionDescriptor_CellFrequencyLink : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_CellFrequencyLink);
    std::vector<TSCellFrequencyEntry> cells;
};

class TSSectionDescriptor_ISDB_Terrestrial_Delivery_System : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_ISDB_Terrestrial_Delivery_System);
    uint16_t area_code = 0;
    uint8_t guard_interval = 0, transmission_mode = 0;   // transmitted codes
    std::vector<int64_t> frequencies;                    // Hz: 64 bits, as codes above 15032 pass 2^31
};
