#pragma once
// The DivX exporter's settings atoms: the settings version of a container, and DivXSettings, which reads
// and edits one output-settings block in place (binary, big-endian) or through its parsed XML property
// list. One object per operation, one thread at a time.

#include <CoreFoundation/CoreFoundation.h>
#include <MacTypes.h>
#include <QuickTime/QTAtomContainers.h>

#include <cstdint>

/// A setting's index; 39 to 41 exist only in the binary form, 42 only in the XML form.
enum DivXSettingKey : int {
    kDivXActiveProfile = 0,
    kDivXOutputRestraint,
    kDivXOutputFileSize,
    kDivXDeleteLogFiles,
    kDivXResolutionMode,
    kDivXAspectRatio,
    kDivXResizeMode,
    kDivXResizeWidth,
    kDivXResizeHeight,
    kDivXCropLeft,
    kDivXCropRight,
    kDivXCropTop,
    kDivXCropBottom,
    kDivXRemoveBlackBars,
    kDivXPreProcessingMode,
    kDivXPsychovisualMode,
    kDivXFPS,
    kDivXInterlaceMode,
    kDivXPerformanceMode,
    kDivXEncodeMode,
    kDivXFastFirstPass,
    kDivXMaxAvgBitrate,
    kDivXAvgBitrate,
    kDivXQuantizer,
    kDivXChannelBitrate,
    kDivXModulation,
    kDivXSceneThreshold,
    kDivXMaxKeyframeInterval,
    kDivXBFramesMode,
    kDivXQuantizationMode,
    kDivXEnhanceTextureMode,
    kDivXAudioFormat,
    kDivXAudioSampleRate,
    kDivXAudioChannels,
    kDivXAudioBitrate,
    kDivXAutoCropLeft,
    kDivXAutoCropRight,
    kDivXAutoCropTop,
    kDivXAutoCropBottom,
    kDivXCodecFourCCs,
    kDivXModulationAlt,
    kDivXFPSAlt,
    kDivXOutputPAR,
    kDivXSettingKeyCount
};

/// Settings versions; 0 is none.
enum : int {
    kDivXSettings521 = 521,
    kDivXSettings600 = 600,
    kDivXSettings650 = 650,
    kDivXSettings660 = 660,
    kDivXSettings680 = 680,
};

constexpr int kDivXDX52Length = 672;

class DivXSettings {
public:
    /// Wraps the bytes (not copied, not owned) and finds their version; null gives version 0.
    DivXSettings(void* data, int length);
    ~DivXSettings();
    DivXSettings(const DivXSettings&) = delete;
    DivXSettings& operator=(const DivXSettings&) = delete;

    bool IsValid() const { return mVersion != 0; }
    int GetVersion() const { return mVersion; }

    /// The key text; null for index 39 to 41 and outside the table. Constant, not to be released.
    static CFStringRef GetKeyName(int index);
    /// The key's field in the binary form; null in the XML form, outside the table, or without a field.
    uint8_t* GetFieldPointer(int index) const;

    int GetInt(int index) const;
    void SetInt(int index, int value);
    float GetFPS() const;
    void SetFPS(float value);
    double GetModulation() const;
    void SetModulation(double value);
    /// Nine bytes: two four-character codes and a zero byte.
    void GetCodecFourCCs(char out[9]) const;
    void SetCodecFourCCs(const char in[9]);

    /// The bytes to store back into the atom: the wrapped ones (binary), else the regenerated XML, valid
    /// until the next call or the object's end.
    const uint8_t* GetOutputData(int& length);

private:
    CFTypeRef Value(int index) const;
    void Store(int index, CFTypeRef adopted);

    uint8_t* mData;
    int mLength;
    int mVersion = 0;
    CFMutableDictionaryRef mDictionary = nullptr;
    CFDataRef mXML = nullptr;
};

namespace DivXUtils {

/// The settings version of a container (first match wins), 0 when none is recognised. Never fails.
int GetSettingsVersion(QTAtomContainer settings);

}   // namespace DivXUtils

/// True when the text occurs in the bytes.
bool DivXContains(const uint8_t* bytes, int length, const char* text);
