// The input as MPEG-4 decompression parameters in a handle of exactly its size, and as a sound settings
// container: the first byte picks the parent and the format, the next 12 give the rate, channels and
// sample size, the rest is the 'cdec' atom.
#include "qtutils/audio/UQTUtilsAudioCodecs.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/QTAtomContainers.h>

#include <cstdint>
#include <cstring>

namespace {

const OSType kFormats[] = {FourCC("twos"), FourCC("ima4"), FourCC("MAC3"), FourCC("MAC6"), FourCC("Qclp"),
                           FourCC("QDM2"), FourCC("samr"), FourCC("mp4a"), FourCC("alaw"), 0x6D730011};

void Insert(QTAtomContainer c, QTAtom parent, OSType type, const uint8_t* data, SInt32 size)
{
    QTInsertChild(c, parent, type, 1, 0, size, const_cast<uint8_t*>(data), nullptr);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (Handle h = NewHandle(Size(size))) {
        if (size)
            std::memcpy(*h, data, size);
        UQTUtils::GetMPEG4AudioDataRate(h);
        DisposeHandle(h);
    }
    if (size < 13)
        return 0;
    QTAtomContainer settings = nullptr;
    if (QTNewAtomContainer(&settings) != 0)
        return 0;
    const bool atRoot = data[0] & 0x80;
    QTAtom parent = kParentAtomIsContainer;
    if (!atRoot)
        QTInsertChild(settings, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &parent);
    uint8_t format[4];
    const OSType code = kFormats[(data[0] & 0x7F) % (sizeof kFormats / sizeof kFormats[0])];
    for (int i = 0; i < 4; ++i)
        format[i] = uint8_t(code >> (24 - 8 * i));
    Insert(settings, parent, FourCC("ssct"), format, 4);
    Insert(settings, parent, FourCC("ssrt"), data + 1, 4);
    Insert(settings, parent, FourCC("sscc"), data + 5, 2);
    Insert(settings, parent, FourCC("ssss"), data + 7, 2 + (data[9] == 0xFF ? 1 : 0));   // now and then a bad size
    Insert(settings, parent, FourCC("cdec"), data + 13, SInt32(size - 13));
    UQTUtils::GetSoundDataRate(settings, atRoot ? 0 : FourCC("soun"));
    QTDisposeAtomContainer(settings);
    return 0;
}
