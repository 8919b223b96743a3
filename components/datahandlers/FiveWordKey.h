#pragma once
// A small comparable record of five 32-bit words, held in host order; its external form is 20 bytes, the
// five words big-endian in order.

#include <CoreFoundation/CFData.h>

#include <cstdint>

class FiveWordKey {
public:
    FiveWordKey() = default;
    FiveWordKey(uint32_t a, uint32_t b) : mWords{a, b, 0, 0, 0} {}
    FiveWordKey(uint32_t a, uint32_t b, uint32_t c) : mWords{a, b, c, 0, 0} {}
    // Reads the first min(20, length) bytes of data over the external form; the rest stays 0.
    explicit FiveWordKey(CFDataRef data);

    // A new 20-byte CFData (default allocator) holding the external form; the caller owns it.
    CFDataRef CopyData() const;

    bool operator==(const FiveWordKey& other) const;
    bool operator!=(const FiveWordKey& other) const { return !(*this == other); }
    // Lexicographic unsigned comparison of the words.
    bool operator<(const FiveWordKey& other) const;
    bool operator>(const FiveWordKey& other) const { return *this != other && !(*this < other); }

    // The top five bits of word 1 or 2; -1 for any other index.
    int32_t TopBits(int index) const;

    uint32_t Word(int index) const { return mWords[index]; }

private:
    uint32_t mWords[5] = {0, 0, 0, 0, 0};
};

// The process-wide key with all words 0.
extern const FiveWordKey kZeroFiveWordKey;
