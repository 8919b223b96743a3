// A sound description from the input, exactly as long as the input with its size field capped to it (in the
// order the first byte picks), through the two MPEG-4 audio readers and the M4A rewrite.
#include "qtutils/audio/UQTUtilsMPEG4Audio.h"

#include "qtutils/support/UQTUtilsSoundDescription.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A copy on the heap of exactly the bytes, so that a read past them shows.
struct Held {
    explicit Held(const std::vector<uint8_t>& bytes) : size(bytes.size()), data(new uint8_t[bytes.size()])
    {
        std::memcpy(data, bytes.data(), size);
    }
    ~Held() { delete[] data; }
    size_t size;
    uint8_t* data;
};

std::vector<uint8_t> Capped(std::vector<uint8_t> bytes, bool bigEndian)
{
    uint32_t declared;
    std::memcpy(&declared, bytes.data(), 4);
    if (bigEndian)
        declared = __builtin_bswap32(declared);
    if (declared > bytes.size())
        declared = uint32_t(bytes.size());
    const uint32_t stored = bigEndian ? __builtin_bswap32(declared) : declared;
    std::memcpy(bytes.data(), &stored, 4);
    return bytes;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> input(data + 1, data + size);
    if (input.size() < 4)
        input.resize(4, 0);

    {
        Held d(Capped(input, (control & 1) != 0));
        const auto* description = reinterpret_cast<const SoundDescription*>(d.data);
        const int type = UQTUtils::GetMPEG4AudioObjectType(description);
        if (type < -1 || type > 255)
            std::abort();
        const int capacity = (control >> 1) & 0x7F;
        std::vector<uint8_t> out(size_t(capacity) + 1, 0xA5);
        const int n = UQTUtils::GetMPEG4AudioConfiguration(description, out.data(), capacity);
        if (n < 0 || n > capacity || out[size_t(capacity)] != 0xA5)
            std::abort();   // never past the capacity
    }

    // The rewrite works on big-endian descriptions; it keeps the byte count or leaves the bytes alone.
    Held m(Capped(input, true));
    const std::vector<uint8_t> before(m.data, m.data + m.size);
    const OSStatus status = UQTUtils::ConvertSoundDescriptionForM4A(reinterpret_cast<SoundDescription*>(m.data));
    if (status != 0 && std::memcmp(before.data(), m.data, m.size) != 0)
        std::abort();
    if (status == 0 && std::memcmp(before.data(), m.data, m.size) != 0) {
        uint32_t old;
        std::memcpy(&old, before.data(), 4);
        old = __builtin_bswap32(old);
        uint32_t fresh;
        std::memcpy(&fresh, m.data, 4);
        fresh = __builtin_bswap32(fresh);
        uint32_t freeSize;
        std::memcpy(&freeSize, m.data + fresh, 4);
        if (fresh + __builtin_bswap32(freeSize) != old)
            std::abort();   // the 'free' atom ends where the description did
    }
    return 0;
}
