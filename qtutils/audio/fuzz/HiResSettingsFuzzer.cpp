// A settings container whose 'osbd', 'clay', 'srcq' and 'cdst' come from the input (the first three bytes give
// the lengths of the first three, the rest is 'cdst'), through every reader of the settings.
#include "qtutils/audio/UQTUtilsHiResAudio.h"

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // The moduli reach past the sizes the readers expect: 'osbd' gets up to 47 bytes around its
    // 40, 'clay' up to 63 around its 32-byte output and 'srcq' up to 7 around its 4.
    size_t lengths[4] = {size_t(data[0] % 48), size_t(data[1] % 64), size_t(data[2] % 8), 0};
    const uint8_t* p = data + 3;
    size_t left = size - 3;
    for (int i = 0; i < 3; ++i) {
        // Clamped so that p stays inside the input: with 7 bytes left and 40 wanted, the first
        // atom gets 7 and the next two none.
        if (lengths[i] > left)
            lengths[i] = left;
        left -= lengths[i];
    }
    lengths[3] = left;

    QTAtomContainer settings = nullptr;
    if (QTNewAtomContainer(&settings) != 0)
        return 0;
    QTAtom sound = 0, audio = 0;
    QTInsertChild(settings, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &sound);
    QTInsertChild(settings, sound, FourCC("audi"), 1, 0, 0, nullptr, &audio);
    const OSType types[4] = {FourCC("osbd"), FourCC("clay"), FourCC("srcq"), FourCC("cdst")};
    for (int i = 0; i < 4; ++i) {
        // A length of 0 leaves the atom out, which exercises the missing-atom path.
        if (lengths[i])
            QTInsertChild(settings, audio, QTAtomType(types[i]), 1, 0, SInt32(lengths[i]), p, nullptr);
        p += lengths[i];
    }

    for (OSType type : types) {
        char* at = nullptr;
        int length = 0;
        if (UQTUtils::GetHiResAudioAtomPtr(settings, type, at, length) == 0 && (!at || length <= 0))
            std::abort();
    }
    AudioStreamBasicDescription description;
    (void)UQTUtils::GetHiResAudioDescription(settings, description);
    uint8_t layout[33];
    // A guard byte behind the 32 the reader may write; a change to it shows an overrun.
    layout[32] = 0x5A;
    (void)UQTUtils::GetHiResAudioChannelLayout(settings, reinterpret_cast<AudioChannelLayout*>(layout));
    if (layout[32] != 0x5A)
        std::abort();   // 32 bytes and no more
    // Starts at a value other than 127, so a failure that leaves the output unset is caught.
    UInt32 quality = 0;
    if (UQTUtils::GetHiResAudioConverterQuality(settings, quality) != 0 && quality != 127)
        std::abort();

    CFArrayRef array = UQTUtils::GetHiResAudioSettingsArray(settings);
    CFStringRef unit = nullptr;
    int index = 0;
    CFStringRef value = UQTUtils::GetHiResAudioParameter(array, CFSTR("Bit Rate"), &unit, &index);
    int first = 0, second = 0;
    UQTUtils::GetHiResAudioDataRateRange(value, first, second);
    // Summed as unsigned numbers: the readers' answers may be any 32-bit values.
    volatile unsigned sink =
        unsigned(UQTUtils::GetHiResAudioUnit(unit)) + unsigned(first) + unsigned(second) + unsigned(index);
    // The channel count runs from -128 to 127, so zero and negative counts are tried as well.
    sink = sink + unsigned(UQTUtils::GetHiResAudioDataRateFromSettingsArray(array, int(data[0]) - 128));
    CFRelease(value);
    // Released only after the last use of unit, which is borrowed from the array.
    if (array)
        CFRelease(array);
    sink = sink + unsigned(UQTUtils::GetHiResAudioDataRate(settings));
    (void)sink;
    QTDisposeAtomContainer(settings);
    return 0;
}
