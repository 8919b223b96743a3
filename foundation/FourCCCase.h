#pragma once
// Four-character codes compared without regard to case, as the parsers recognise codec codes.

#include <cstdint>

/// The code with each of its four ASCII letters in upper case; other bytes unchanged.
constexpr uint32_t UpperCaseFourCC(uint32_t code)
{
    uint32_t upper = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t c = uint8_t(code >> shift);
        if (c >= 'a' && c <= 'z')
            c = uint8_t(c - 'a' + 'A');
        upper |= uint32_t(c) << shift;
    }
    return upper;
}
