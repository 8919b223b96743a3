#include "UQTUtilsCompressionSettings.h"

#include <cstdint>

namespace UQTUtils {

QTAtomContainer CreateH264CompressorSettings(const unsigned* pairs, int count)
{
    QTAtomContainer container = nullptr;
    if (QTNewAtomContainer(&container) != noErr)
        return nullptr;
    for (int i = 0; pairs && i < count; ++i) {
        const uint32_t value = pairs[2 * i + 1];
        const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
        // A failed insertion leaves the container as far as it was built.
        (void)QTInsertChild(container, kParentAtomIsContainer, QTAtomType(pairs[2 * i]), 1, 0, 4, bytes, nullptr);
    }
    return container;
}

}   // namespace UQTUtils
