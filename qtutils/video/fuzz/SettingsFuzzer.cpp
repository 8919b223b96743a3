// Settings containers and codec settings handles from the input. The first byte picks the form: atom
// containers (the second byte picks the path and the capacity) go through every swap kind of the atom reads and through the settings readers; handles go
// through the codec settings patch, which must stay inside them and leave them unchanged when it refuses.
#include "qtutils/support/UQTUtilsAtomData.h"
#include "qtutils/video/UQTUtilsCodecSettings.h"

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define SETTINGS_FUZZER_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SETTINGS_FUZZER_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef SETTINGS_FUZZER_POISON
#define SETTINGS_FUZZER_POISON(p, n) ((void)(p), (void)(n))
#define SETTINGS_FUZZER_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr QTAtomType kTypes[] = {
    0, FourCC("vide"), FourCC("sptl"), FourCC("cdec"), FourCC("isiz"), FourCC("iwdt"), FourCC("soun"), FourCC("rate")};

// Handle blocks come in power-of-two classes of at least 16 bytes: the slack after the handle's bytes is
// made unreadable while nothing resizes it, so that a read past its end shows.
size_t Slack(size_t size)
{
    size_t capacity = 16;
    while (capacity < size)
        capacity <<= 1;
    return capacity - size;
}

Handle HandleOf(const uint8_t* data, size_t size)
{
    Handle h = NewHandle(Size(size));
    if (!h)
        return nullptr;
    std::memcpy(*h, data, size);
    SETTINGS_FUZZER_POISON(*h + size, Slack(size));
    return h;
}

// Before the handle may grow in place.
void Unpoison(Handle h, size_t size) { SETTINGS_FUZZER_UNPOISON(*h + size, Slack(size)); }

void Containers(uint8_t control, const uint8_t* data, size_t size)
{
    Handle container = HandleOf(data, size);
    if (!container)
        return;
    const QTAtomType parent = kTypes[control & 7];
    const QTAtomType child = kTypes[(control >> 3) & 7];
    static constexpr int kCapacities[] = {0, 4, 14, 40};
    const int capacity = kCapacities[control >> 6];
    for (int kind = -1; kind <= 9; ++kind) {
        // Exactly the capacity, so that a conversion past it shows.
        auto* buffer = new uint8_t[size_t(capacity) + 1];
        (void)UQTUtils::GetAtomData(container, parent, child, capacity, capacity ? buffer : nullptr, kind);
        delete[] buffer;
    }
    if (Handle copy = UQTUtils::GetAtomDataAsHandle(container, parent, child))
        DisposeHandle(copy);
    int width, height, mask;
    OSType mode;
    UQTUtils::GetVideoSizeAtomInfo(container, width, height, mode, mask);
    volatile OSType preset = UQTUtils::GetIntermediatePreset(container);
    (void)preset;
    // Writing into what was read: the edits stay inside the container's own validation.
    Unpoison(container, size);
    uint8_t record[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    (void)UQTUtils::FindAndSetAtomData(container, parent, child, int(control % 15), record, control % 10);
    (void)UQTUtils::SetVideoSizeAtomData(container, 320, 240, FourCC("letb"));
    DisposeHandle(container);
}

void Settings(const uint8_t* data, size_t size)
{
    if (size < 6)
        return;
    static constexpr int kRates[] = {0, 8000, 22050, 44100, 48000, 96000, 7350, -1};
    const int rate = kRates[data[0] & 7];
    const int channels = int(int8_t(data[1]));
    const int depth = int(int8_t(data[2]));
    Handle h = HandleOf(data + 3, size - 3);
    if (!h)
        return;
    const std::vector<uint8_t> before(data + 3, data + size);
    if (UQTUtils::AdjustCodecSettings(h, rate, channels, depth) != 0 &&
        std::memcmp(*h, before.data(), before.size()) != 0)
        __builtin_trap();   // a refused layout must stay as it was
    if (size_t(GetHandleSize(h)) != before.size())
        __builtin_trap();
    Unpoison(h, before.size());
    DisposeHandle(h);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    if (data[0] & 1)
        Settings(data + 1, size - 1);
    else
        Containers(data[1], data + 2, size - 2);
    return 0;
}
