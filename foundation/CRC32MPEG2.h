#pragma once
// CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, MSB first, no reflection, no final XOR. Callers start
// from 0xFFFFFFFF; the result is the next call's initial value, so a buffer may be processed in pieces.
// A section is valid when the CRC over the whole section, its CRC_32 field included, is 0.

#include <cstdint>

uint32_t CRC32MPEG2(const uint8_t* data, int32_t length, uint32_t initial);
