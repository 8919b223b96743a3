#pragma once
// Windows Media exporter settings (an atom container: the current "WPar" form or the older "WMV "/"WMA "
// form) read into the standard-compression video and sound settings containers, the older form's
// frame-rate index table, and its readers and writers. Values inside the exporter's atoms are big-endian;
// every lookup is ID 1. Stateless; any thread.

#include <QuickTime/QTAtomContainers.h>

#include <cstdint>

struct AVSourceInfo;   // the client's description of an export source; not read here

#pragma pack(push, 1)
/// The older video settings, host order: the children of "WMV " packed in this order.
struct WMVLegacySettings {
    uint8_t hasVideo;          // "HASV"
    uint32_t dataRate;         // "RATE", kilobits per second
    int16_t width;             // "WIDT"
    int16_t height;            // "HEIG"
    int32_t frameRateIndex;    // "FPSI"
    uint32_t frpr;             // "FRPR"
    int16_t profile;           // "PROF"
    int16_t mode;              // "MODE"
    int16_t frmo;              // "FRMO"
    uint32_t bufferTime;       // "BUFT"
    uint32_t quality;          // "PQUA"
};
/// The older audio settings, host order: the children of "WMA " packed in this order.
struct WMALegacySettings {
    uint8_t hasAudio;          // "HASA"
    uint32_t averageRate;      // "ARAT", kilobits per second
    int16_t channels;          // "CHAN"
    uint32_t sampleRate;       // "RATE", 16.16 fixed point
    int16_t sampleSize;        // "SSIZ"
};
#pragma pack(pop)
static_assert(sizeof(WMVLegacySettings) == 31 && sizeof(WMALegacySettings) == 13);

namespace UQTShims {

/// Always -50; nothing is changed.
OSStatus ConfigureWMSettings(QTAtomContainer settings, const AVSourceInfo& source);
/// A new "vide" settings container (empty when the settings cannot be read); null only when no container
/// can be made. The caller disposes of it.
QTAtomContainer GetWMVideoSettings(QTAtomContainer settings);
/// The picture size held in the settings (both 0 when not found); -50 without either settings form.
OSStatus GetWMVideoDimensions(QTAtomContainer settings, int& width, int& height);
/// A new "soun" settings container (empty when the settings cannot be read); null only when no container
/// can be made. The caller disposes of it.
QTAtomContainer GetWMAudioSettings(QTAtomContainer settings);

}   // namespace UQTShims

/// The rate of an older-form frame-rate index: fixed rates, the source rate (0, or an index outside 0 to
/// 20) or the source rate divided by k (entries -k).
float GetWMFrameRateFromIndex(int32_t index, float sourceRate);
/// The index 0 to 20 of the fixed rate nearest to a rate (by ratio; a tie goes to the higher).
int32_t GetWMFrameRateIndex(float rate);

/// Each child of exactly its size is copied (cleared record first): 0 when one was, else the status of the
/// last data access; -50 without the parent or any child.
OSStatus ReadWMVLegacySettings(QTAtomContainer settings, WMVLegacySettings& record);
OSStatus ReadWMALegacySettings(QTAtomContainer settings, WMALegacySettings& record);
/// Overwrites the data of each existing child of exactly its size; nothing is inserted. Results as the readers.
OSStatus WriteWMVLegacySettings(QTAtomContainer settings, const WMVLegacySettings& record);
OSStatus WriteWMALegacySettings(QTAtomContainer settings, const WMALegacySettings& record);
