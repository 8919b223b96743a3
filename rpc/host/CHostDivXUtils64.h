#pragma once
// The client's side of the DivX interface as the test parent calls it in a Kinoport child: one stub per
// key, bound to the child's module. Containers and components are opaque 64-bit values; the source record
// and the profile travel under their tags; the XML pointer comes back as the raw-pointer element.

#include "rpc/host/CHostQT64.h"

#include "rpc/MxModule.h"

#include "foundation/TCFString.h"

#include <cstdint>
#include <memory>

/// The source of an export as the client holds it ('qAsi', 136 bytes).
struct CHostSourceInfo {
    uint8_t reserved0[8] = {};
    int32_t width = 0, height = 0;
    double pixelRatio = 1.0, frameRate = 0;
    uint8_t reserved1[56] = {};
    int16_t channelCount = 0;
    uint8_t reserved2[2] = {};
    int32_t sampleRate = 0;
    uint8_t reserved3[16] = {};
    double displayRatio = 0;
    uint8_t reserved4[16] = {};
};
static_assert(sizeof(CHostSourceInfo) == 136);
template <> struct MxWire<CHostSourceInfo> : MxWireRecord<CHostSourceInfo, FourCC("qAsi")> {
};

/// One encoding profile ('qDP6', 32 bytes).
struct CHostDivXProfile {
    int32_t width = 0, height = 0;
    float frameRate = 0;
    int32_t limit1 = 0, limit2 = 0, limit3 = 0, limit4 = 0, flags = 0;
};
static_assert(sizeof(CHostDivXProfile) == 32);
template <> struct MxWire<CHostDivXProfile> : MxWireRecord<CHostDivXProfile, FourCC("qDP6")> {
};

class CHostDivXUtils64 {
public:
    explicit CHostDivXUtils64(MxModule* child);
    ~CHostDivXUtils64();

    // A failed call throws LException.
    bool IsDivXCodecType(uint32_t type);
    uint64_t GetDivXCodec();
    int GetCodecVersion();
    int GetExporterVersion(bool& hasSettings);
    int GetSettingsVersion(uint64_t settings);
    TCFString GetVersionString(int version);
    TCFString GetCodecName();
    uint64_t GetVideoSettings(uint64_t settings);
    uint64_t GetAudioSettings(uint64_t settings);
    int32_t SetComponentMultiPassMode(uint64_t exporter, bool multiPass);
    int32_t SetMultiPassMode(uint64_t settings, bool multiPass);
    int32_t GetMultiPassMode(uint64_t settings, bool& multiPass);
    int32_t GetVideoFrameRate(uint64_t settings, float& rate);
    int32_t SetBestVideoFrameRate(uint64_t settings, float rate);
    int32_t GetVideoDimensions(uint64_t settings, int& width, int& height);
    int32_t ConfigureSettings(uint64_t settings, const CHostSourceInfo& source);
    void GetProfileForIndex(int index, CHostDivXProfile& profile);
    void GetBitrateSettingsForProfile(int index, int& first, int& second, int& third);
    /// bytes: the raw-pointer element the child answered.
    int32_t GetOutputSettingsXmlAtomPtr(uint64_t settings, MxAtom& bytes, int& length);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
