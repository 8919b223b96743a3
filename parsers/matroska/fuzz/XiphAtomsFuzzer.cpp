// Fuzz target over the Xiph and FLAC packet-atom builders on raw private data: every atom they write must
// lie inside the result and inside the input's bytes.
#include "parsers/matroska/MatroskaCodecMapping.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);   // a copy, so that a read past it shows
    using Builder = uint8_t* (*)(const uint8_t*, int32_t, uint32_t, int32_t*);
    for (Builder build : {MakeXiphVorbisAtoms, MakeXiphTheoraAtoms, MakeXiphSpeexAtoms, MakeXiphFLACAtoms}) {
        int32_t length = -1;
        uint8_t* atoms = build(bytes.data(), static_cast<int32_t>(bytes.size()), 0x12345678, &length);
        if (!atoms)
            continue;
        // The atoms tile the result exactly, and together hold no more than the input plus their headers.
        int64_t pos = 0, headers = 0;
        while (pos < length) {
            if (length - pos < 8)
                __builtin_trap();
            const uint32_t atomSize = (uint32_t{atoms[pos]} << 24) | (atoms[pos + 1] << 16) | (atoms[pos + 2] << 8) | atoms[pos + 3];
            if (atomSize < 8 || atomSize > length - pos)
                __builtin_trap();
            pos += atomSize;
            headers += 8;
        }
        if (length - headers > static_cast<int64_t>(size) + 4)
            __builtin_trap();
        std::free(atoms);
    }
    return 0;
}
