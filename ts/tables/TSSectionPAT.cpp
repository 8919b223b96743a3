/*
 * Parses three tables in their constructors, on top of the header handling in TSSection, and dumps
 * the results. The program table reads fixed 4-byte entries itself, while the other two share
 * ReadSectionLoop, which must run while the reader still stands at the start of the descriptors.
 */
#include "TSSectionPAT.h"

#include "ts/core/TSDebugEntry.h"

#include "foundation/BitStream.h"

namespace {

// The loop between the 5-byte extension and the CRC_32; nothing when section_length is under 9.
void ReadSectionLoop(TSSection& section, std::vector<TSSectionDescriptor>& out)
{
    // The 9 is 5 extension bytes plus 4 CRC bytes: section_length 20 leaves 11 bytes of
    // descriptors. The test keeps the subtraction from going below zero.
    if (section.section_length >= 9)
        TSReadDescriptorLoop(section.environment, out, section.reader, section.section_length - 9);
}

}   // namespace

TSSectionPAT_Program::~TSSectionPAT_Program() = default;

void TSSectionPAT_Program::FillDebugEntry(TSDebugEntry& entry) const
{
    // The 4-byte copy exists because the field is added with a length of 4, and program_number
    // itself has only 2 bytes.
    const uint32_t number = program_number;
    TSDebugAddField(entry, "program_number", kTSDebugDecimal, &number, 4);
    TSDebugAddField(entry, "network_or_program_map_PID", kTSDebugDecimal, &PID, 2);
}

TSSectionPAT::TSSectionPAT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // An entry is 16 + 3 + 13 = 32 bits, so 00 01 E1 00 gives program 1 with PID 0x100. One to
    // three leftover bytes are ignored, and repeated program numbers are kept in section order.
    while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() >= 32) {
        const auto number = uint16_t(reader.ReadBits(16));
        reader.SkipBits(3);
        const auto pid = uint16_t(reader.ReadBits(13));
        programs.emplace_back(number, pid);
    }
}

TSSectionPAT::~TSSectionPAT() = default;

void TSSectionPAT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddPartList(entry, "Program", programs);
}

TSSectionCAT::TSSectionCAT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    ReadSectionLoop(*this, descriptors);
}

TSSectionCAT::~TSSectionCAT() = default;

void TSSectionCAT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddDescriptorList(entry, descriptors);
}

TSSectionTSDT::TSSectionTSDT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    ReadSectionLoop(*this, descriptors);
}

TSSectionTSDT::~TSSectionTSDT() = default;

void TSSectionTSDT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddDescriptorList(entry, descriptors);
}
