#pragma once
// Text, number and encoding helpers of the utility library: percent-encoding of URL paths, lines from a
// memory buffer, byte sizes for people, Base64 and the divisor functions. No state; any thread.
// Destination buffers are the caller's and are not bounded here: each function says what it needs.

#include <cstddef>
#include <cstdint>

/// A cursor over the caller's bytes; the caller sets the text and the length and a position of 0.
struct BufferLineReader {
    const char* text = nullptr;
    int64_t length = 0;
    int64_t position = 0;
};

namespace UQTUtils {

/// Percent-decodes length bytes of text into destination (length + 1 bytes) and NUL-terminates;
/// returns the bytes written, the NUL not counted.
int URLDecode(const char* text, int length, char* destination);

/// Percent-encodes all but A-Z a-z 0-9 ! ( ) * - . _ ~ (and "/" unless escapeSlash) into destination
/// (3 x length + 1 bytes) and NUL-terminates; returns the characters written.
int URLEncode(const void* bytes, int length, char* destination, bool escapeSlash);

/// Like fgets over memory: the bytes from the position up to and including a line feed, at most
/// size - 1 of them, then a NUL. Null, position unchanged, when nothing was copied.
char* ReadBufferLine(char* destination, int size, BufferLineReader* reader);

/// "1.5K", "1.0M", "3.0G" and the like; destination needs 32 bytes. Returns destination.
char* FormatByteSize(char* destination, int64_t bytes);

/// Decodes standard Base64 up to length bytes or a NUL, skipping every other byte ("=" included), into
/// destination (3 x length / 4 + 2 bytes) and NUL-terminates; returns the bytes written.
int B64Decode(const char* text, int length, void* destination);

/// Writes each set of the first "sprop-parameter-sets=" attribute as 00 00 00 01 and its decoded bytes
/// (destination: the decoded sizes plus 4 bytes a set plus 1); returns the bytes written, 0 without one.
int ParseSpropParameterSets(const char* text, int length, void* destination);

/// Euclid's algorithm; a when b is 0.
int64_t GCD(int64_t a, int64_t b);
/// b x (a / gcd(a, b)); 0 when a or b is 0, and 0 when the multiple does not fit in 64 bits.
int64_t LCM(int64_t a, int64_t b);
/// The last i in [first, last] whose gcd with n is the largest there; first and last below 1 count as 1,
/// and first > last gives last.
int64_t FindLargestGCDInRange(int64_t n, int64_t first, int64_t last);

}   // namespace UQTUtils
