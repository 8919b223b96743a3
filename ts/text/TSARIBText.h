#pragma once
// ARIB STD-B24 8-unit code text: four graphic sets invoked into GL and GR, designated by escape sequences,
// with presentation controls that are dropped (line breaks and spaces are kept).

#include "foundation/TCFString.h"

#include <cstdint>

// Appends the decoded text to text's string (which is not cleared). variant selects the other initial sets.
void DecodeARIBText(const uint8_t* bytes, TCFString& text, uint32_t length, bool variant);

// The lookups behind the two-byte sets; code is b1 << 8 | b2 with both in 0x21-0x7E.
// The UTF-16 units of a kanji cell of plane 1 or 2 (0, 1 or 2 of them; 0: no character).
int TSARIBKanji(int plane, uint16_t code, UniChar units[2]);
// The additional symbol of a cell, or 0 when it has none.
UniChar TSARIBAdditionalSymbol(uint16_t code);
