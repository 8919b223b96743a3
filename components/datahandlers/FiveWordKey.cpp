/*
 * Converts a key between five 32-bit words and 20 big-endian bytes, and orders keys word by word
 * from word 0.
 */
#include "FiveWordKey.h"

#include <algorithm>

const FiveWordKey kZeroFiveWordKey;

FiveWordKey::FiveWordKey(CFDataRef data) {
    if (data == nullptr) return;
    uint8_t external[20] = {};
    // The range passed to CFDataGetBytes must lie inside the data, so short input is cut to its
    // own length and the zeroed buffer supplies the rest: bytes 01 02 03 04 05 06 give word 0 =
    // 0x01020304 and word 1 = 0x05060000.
    const CFIndex length = std::min<CFIndex>(20, CFDataGetLength(data));
    if (length > 0) CFDataGetBytes(data, CFRange{0, length}, external);
    for (int i = 0; i < 5; ++i)
        mWords[i] = uint32_t(external[4 * i]) << 24 | uint32_t(external[4 * i + 1]) << 16 |
                    uint32_t(external[4 * i + 2]) << 8 | external[4 * i + 3];
}

CFDataRef FiveWordKey::CopyData() const {
    uint8_t external[20];
    for (int i = 0; i < 5; ++i) {
        external[4 * i] = uint8_t(mWords[i] >> 24);
        external[4 * i + 1] = uint8_t(mWords[i] >> 16);
        external[4 * i + 2] = uint8_t(mWords[i] >> 8);
        external[4 * i + 3] = uint8_t(mWords[i]);
    }
    return CFDataCreate(kCFAllocatorDefault, external, 20);
}

bool FiveWordKey::operator==(const FiveWordKey& other) const {
    return std::equal(mWords, mWords + 5, other.mWords);
}

bool FiveWordKey::operator<(const FiveWordKey& other) const {
    for (int i = 0; i < 5; ++i)
        if (mWords[i] != other.mWords[i]) return mWords[i] < other.mWords[i];
    return false;
}

int32_t FiveWordKey::TopBits(int index) const {
    if (index != 1 && index != 2) return -1;
    // The shift leaves 0 to 31, so -1 cannot be mistaken for a result.
    return int32_t(mWords[index] >> 27);
}
