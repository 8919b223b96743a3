#pragma once
// Conversions between ISO 639-2 (three-letter), ISO 639-1 (two-letter) and Mac language codes through two
// fixed tables. Codes are packed big-endian into 32 bits: 'eng' is 0x656E67 in the low 24 bits, 'en' 0x656E
// in the low 16. Any thread.

#include <cstdint>

namespace UQTUtils {

/// The two-letter code with a space in bits 16-23 ('eng' gives 0x20656E), or the argument's low 24 bits when
/// the code is unknown.
uint32_t ISO639_2ToISO639_1(uint32_t code);
/// The stored two-letter entry (0x2020656E for 'eng'); 0 when out of range or unknown.
uint32_t ISO639_2ToISO639_1ByTable(uint32_t code);
/// The stored three-letter entry of the first row with that two-letter code (0x20656E67 for 'en'); 0 when
/// out of range or unknown.
uint32_t ISO639_1ToISO639_2(uint32_t code);
/// 1 when the code is in range and a three-letter code of the table, else 0.
int IsISO639_2Code(uint32_t code);
/// 1 when the code is in range and a two-letter code of the table, else 0.
int IsISO639_1Code(uint32_t code);
/// The Mac language code of the first row with that three-letter code; 32767 when out of range or unknown.
int ISO639_2ToMacLanguageCode(uint32_t code);
/// The stored three-letter entry (space in the top byte) of the first row with that Mac code; 0 when the code
/// is above 32766 or unknown.
uint32_t MacLanguageCodeToISO639_2(int macCode);

}   // namespace UQTUtils
