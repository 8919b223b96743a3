#pragma once
// The MPEG-2 program association (0x00), conditional access (0x01) and transport stream description (0x03)
// tables.

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"
#include "ts/core/TSSectionPart.h"

#include <cstdint>
#include <vector>

class TSSectionPAT_Program : public TSSectionPart {
public:
    TSSectionPAT_Program(uint16_t programNumber, uint16_t pid) : program_number(programNumber), PID(pid) {}
    ~TSSectionPAT_Program() override;

    // "program_number" (widened to 4 bytes), "network_or_program_map_PID".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t program_number = 0;   // 0: PID is the network PID
    uint16_t PID = 0;              // 13 bits
};

class TSSectionPAT : public TSSection {
public:
    TSSectionPAT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionPAT() override;

    // The header, then each "Program".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    std::vector<TSSectionPAT_Program> programs;
};

class TSSectionCAT : public TSSection {
public:
    TSSectionCAT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionCAT() override;

    // The header, then each CA "Descriptor".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    std::vector<TSSectionDescriptor> descriptors;
};

class TSSectionTSDT : public TSSection {
public:
    TSSectionTSDT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionTSDT() override;

    // The header, then each "Descriptor".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    std::vector<TSSectionDescriptor> descriptors;
};
