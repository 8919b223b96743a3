#pragma once
// HTML escaping and entity decoding for the pages of the HTTP file server.

#include <cstddef>
#include <cstdint>

struct HTMLEntity {
    const char* name;   // "&amp;" and the like, ";" included
    uint8_t byte;       // Latin-1
};

inline constexpr size_t kHTMLEntityCount = 13;
extern const HTMLEntity kHTMLEntityTable[kHTMLEntityCount];

/// Escapes count bytes into output (6 x count + 1 bytes), NUL-terminated; returns the output length.
/// Markup characters become named references; a valid UTF-8 sequence becomes one reference to its code
/// point ("&#xE9;"); any other byte outside 32 to 126 becomes a reference to its value ("&#x09;").
int EscapeHTML(const void* bytes, int count, char* output);

/// Decodes "&#xH;", "&#D;" (1 to 4 digits, value modulo 256) and the table's names into output
/// (count + 1 bytes), NUL-terminated; anything else is copied. Returns the output length.
int DecodeHTMLEntities(const char* bytes, int count, char* output);
