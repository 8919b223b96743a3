#pragma once
// The codec kinds that streams are classified into, and the {PID, kind, language} records the PMT and the
// private table produce.

#include <cstdint>

enum TSStreamKind : int32_t {
    kTSStreamMPEG12Video = 0,
    kTSStreamMPEG12Audio = 1,
    kTSStreamVBI = 2,
    kTSStreamPCR = 3,
    kTSStreamPMT = 4,
    kTSStreamUnspecified = 5,
    kTSStreamAC3Audio = 6,
    kTSStreamDTSAudio = 7,
    kTSStreamS302MAudio = 8,
    kTSStreamPSISection = 9,
    kTSStreamMPEG4Video = 10,
    kTSStreamMPEG4Audio = 11,
    kTSStreamAACAudio = 12,
    kTSStreamH264Video = 13,
    kTSStreamSubtitles = 14,
    kTSStreamDVBH = 15,
    kTSStreamH263Video = 16,
    kTSStreamVC1Video = 17,
    kTSStreamAMRAudio = 18,
    kTSStreamWMAAudio = 19,
    kTSStreamDolbyDigitalPlusAudio = 20,
    kTSStreamMLPAudio = 21,
    kTSStreamHDMVLPCMAudio = 22,
    kTSStreamType23 = 23,
    kTSStreamHDMVPresentationGraphics = 24,
    kTSStreamHDMVInteractiveGraphics = 25,
    kTSStreamHDMVTextSubtitle = 26,
    kTSStreamDVDPCMAudio = 27,
    kTSStreamDVDAPCMAudio = 28,
    kTSStreamHDDVDPCMAudio = 29,
    kTSStreamDVDSubpicture = 30,
    kTSStreamPrivateH264Video = 31,   // only the private table carries these two
    kTSStreamPrivateAACAudio = 32,
};

namespace TSStreamKindDetail {
inline constexpr bool kAudio[] = {false, true,  false, false, false, false, true, true,  true,  false, false, true,
                                  true,  false, false, false, false, false, true, true,  true,  true,  true};
inline constexpr bool kVideo[] = {true,  false, false, false, false, false, false, false, false, false, true, false,
                                  false, true,  false, false, true,  true,  false, false, false, false, false};
constexpr uint32_t Mask(const bool (&set)[23])
{
    uint32_t mask = 0;
    for (int i = 0; i < 23; i++)
        if (set[i])
            mask |= 1u << i;
    return mask;
}
}   // namespace TSStreamKindDetail

// The audio and video classes as bit sets over kinds 0 to 22; later kinds belong to neither.
inline constexpr uint32_t kTSStreamAudioKinds = 0x7C19C2;
inline constexpr uint32_t kTSStreamVideoKinds = 0x32401;
static_assert(kTSStreamAudioKinds == TSStreamKindDetail::Mask(TSStreamKindDetail::kAudio));
static_assert(kTSStreamVideoKinds == TSStreamKindDetail::Mask(TSStreamKindDetail::kVideo));
static_assert((kTSStreamAudioKinds & kTSStreamVideoKinds) == 0);

constexpr bool TSIsAudioKind(int32_t kind) { return kind >= 0 && kind <= 22 && (kTSStreamAudioKinds >> kind & 1); }
constexpr bool TSIsVideoKind(int32_t kind) { return kind >= 0 && kind <= 22 && (kTSStreamVideoKinds >> kind & 1); }

struct TSStreamEntry {
    int32_t PID = -1;
    int32_t kind = 0;
    uint32_t language = 0;   // packed ISO 639 letters from the high byte down; 0 when none
    bool operator==(const TSStreamEntry&) const = default;
};
