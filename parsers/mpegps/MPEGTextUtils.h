#pragma once
// Small text and memory helpers that live beside the program-stream readers.

#include <cstddef>
#include <cstdint>

/// Sets count bytes to 0 (by 32-bit words when pointer and count allow).
void ZeroFill(void* buffer, int32_t count);
/// Copies source with a backslash before each double quote and terminates it, writing at most capacity
/// bytes (terminator included, an escape pair never split); a null source gives "". Returns destination.
char* EscapeQuotes(char* destination, const char* source, size_t capacity);
/// Packed version: major (BCD) << 24 | minor << 20 | bug fix << 16 | stage << 8 | non-release (BCD).
/// "1.2.3b4" is 0x01236004; null or empty text 0x8000.
uint32_t ParseVersionString(const char* text);
/// True when a unit lies in 0x3000-0x9FFF or 0xFF00-0xFFEF.
bool HasCJKCharacters(const uint16_t* units, int32_t count);
/// Decodes zero-terminated UTF-8 (one to three bytes per character) to UTF-16 with ':' turned into '/';
/// the output is not terminated. 0, -50 for a bad byte, -108 when the output (capacity in bytes) is full.
int32_t DecodeUTF8ToUTF16(const char* text, int32_t capacity, uint16_t* output, int32_t* unitCount);
