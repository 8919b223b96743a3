// DivX settings from the input through every reader and writer of them. The first byte chooses the form:
// 0 the whole input is a container image; 1 the rest is a 'D64O' block after "<?xml" (and a DivXSettings
// of its own); otherwise the rest is split into settings atoms, each type with a length from one byte. A
// source record is taken from the input's last 136 bytes when there are that many.
#include "divx/DivXUtils.h"

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Exercise(QTAtomContainer c, const AVSourceInfo& source)
{
    (void)DivXUtils::GetSettingsVersion(c);
    float rate = 0;
    int w = 0, h = 0, length = 0;
    bool multi = false;
    char* bytes = nullptr;
    (void)DivXUtils::GetVideoFrameRate(c, rate);
    (void)DivXUtils::GetVideoDimensions(c, w, h);
    (void)DivXUtils::GetMultiPassMode(c, multi);
    if (DivXUtils::GetOutputSettingsXmlAtomPtr(c, bytes, length) == 0 && (!bytes || length < 100))
        __builtin_trap();
    for (QTAtomContainer (*convert)(QTAtomContainer) : {&DivXUtils::GetVideoSettings, &DivXUtils::GetAudioSettings}) {
        try {
            if (QTAtomContainer made = convert(c))
                QTDisposeAtomContainer(made);
        } catch (...) {   // the Memory Manager error of an unreadable handle
        }
    }
    (void)DivXUtils::ConfigureSettings(c, source);
    (void)DivXUtils::SetBestVideoFrameRate(c, rate);
    (void)DivXUtils::SetMultiPassMode(c, !multi);
    (void)DivXUtils::GetSettingsVersion(c);
}

void EveryAccessor(uint8_t* data, int size)
{
    DivXSettings s(data, size);
    for (int key = -1; key <= kDivXSettingKeyCount; ++key) {
        const int v = s.GetInt(key);
        s.SetInt(key, int(uint32_t(v) + 1u));
        (void)s.GetFieldPointer(key);
    }
    s.SetFPS(s.GetFPS() / 2);
    s.SetModulation(s.GetModulation() + 1);
    char id[9];
    s.GetCodecFourCCs(id);
    s.SetCodecFourCCs(id);
    int length = 0;
    const uint8_t* out = s.GetOutputData(length);
    if (s.GetVersion() >= kDivXSettings660 && out) {
        // What the writer gives back must read as a dictionary again.
        std::vector<uint8_t> copy(out, out + length);
        DivXSettings again(copy.data(), int(copy.size()));
        if (!again.IsValid())
            __builtin_trap();
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    AVSourceInfo source;
    std::memset(&source, 0, sizeof source);
    if (size > sizeof source)
        std::memcpy(&source, data + size - sizeof source, sizeof source);
    const uint8_t form = data[0];
    const uint8_t* p = data + 1;
    size_t left = size - 1;

    if (form == 0) {
        Handle h = nullptr;
        if (PtrToHand(p, &h, Size(left)) != noErr)
            return 0;
        Exercise(h, source);
        DisposeHandle(h);
        return 0;
    }

    QTAtomContainer c = nullptr;
    if (QTNewAtomContainer(&c) != noErr)
        return 0;
    if (form == 1) {
        std::vector<uint8_t> xml{'<', '?', 'x', 'm', 'l'};
        xml.insert(xml.end(), p, p + left);
        EveryAccessor(xml.data(), int(xml.size()));
        const std::vector<uint8_t> input(left % 2 ? 88 : 84, 0);
        QTInsertChild(c, 0, QTAtomType(FourCC("D64I")), 1, 0, SInt32(input.size()), input.data(), nullptr);
        QTInsertChild(c, 0, QTAtomType(FourCC("D64O")), 1, 0, SInt32(xml.size()), xml.data(), nullptr);
    } else {
        const OSType types[] = {FourCC("DX52"), FourCC("D60I"), FourCC("D60O"),
                                FourCC("D64I"), FourCC("D64O"), FourCC("D60P")};
        // Lengths that hit the recognised sizes often.
        const int sizes[] = {672, 72, 156, 172, 84, 88, 1, 2, 80, 0};
        while (left >= 2) {
            const OSType type = types[p[0] % 6];
            int length = (p[1] & 0x80) ? sizes[p[1] % 10] : int(p[1]) * 4;
            p += 2;
            left -= 2;
            std::vector<uint8_t> bytes(size_t(length), 0);
            const size_t taken = std::min(left, size_t(length));
            if (taken)
                std::memcpy(bytes.data(), p, taken);
            p += taken;
            left -= taken;
            if (type != FourCC("DX52") && type != FourCC("D60P"))
                EveryAccessor(bytes.data(), length);
            QTInsertChild(c, 0, QTAtomType(type), 1, 0, SInt32(bytes.size()), bytes.data(), nullptr);
        }
    }
    Exercise(c, source);
    QTDisposeAtomContainer(c);
    return 0;
}
