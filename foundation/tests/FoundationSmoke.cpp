// Builds a program association section with the bit writer, stamps its CRC, reads it back and checks it.

#include "foundation/BitStream.h"
#include "foundation/CRC32MPEG2.h"

#include <cstdio>

int main()
{
    uint8_t section[16] = {};
    BitStream w(section, sizeof section);
    w.WriteUInt8(0x00);          // table_id
    w.WriteBits(1, 1);           // section_syntax_indicator
    w.WriteBits(1, 0);
    w.WriteBits(2, 3);
    w.WriteBits(12, 13);         // section_length
    w.WriteUInt16(1);            // transport_stream_id
    w.WriteBits(2, 3);
    w.WriteBits(5, 0);           // version
    w.WriteBits(1, 1);           // current_next
    w.WriteUInt8(0);
    w.WriteUInt8(0);
    w.WriteUInt16(1);            // program 1
    w.WriteBits(3, 7);
    w.WriteBits(13, 0x100);      // PMT PID
    w.WriteUInt32(CRC32MPEG2(section, w.GetBytePosition(), 0xFFFFFFFF));

    BitStream r(section, sizeof section);
    r.SkipBytes(10);
    const uint32_t pid = r.ReadUInt16() & 0x1FFF;
    const bool valid = CRC32MPEG2(section, sizeof section, 0xFFFFFFFF) == 0;
    std::printf("PAT section:");
    for (uint8_t b : section)
        std::printf(" %02X", b);
    std::printf("\nprogram 1 -> PMT PID 0x%X, CRC %s\n", pid, valid ? "valid" : "INVALID");
    return valid && pid == 0x100 ? 0 : 1;
}
