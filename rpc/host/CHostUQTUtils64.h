#pragma once
// The client's side of the utility interface as the test parent calls it in a Kinoport child: one stub per
// key, bound to the child's module, the arguments in the interface's element forms.

#include "rpc/host/CHostQT64.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxMethod.h"
#include "rpc/MxModule.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>

class CHostUQTUtils64 {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostUQTUtils64(MxModule* child);
    ~CHostUQTUtils64();

    // A failed call throws LException.
    bool DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator, int& denominator);

    int32_t EnforceMovieAtomInFront(const TFSSpec& file, bool writeFileType, int extraFreeSpace);
    int32_t PlaceMovieAtomInFront(const TFSSpec& file, bool writeFileType);
    int32_t RemoveDuplicateMovieAtom(const TFSSpec& file);
    int32_t FixupMediaDataAtom(const TFSSpec& file);
    int64_t GetMovieFileDuration(const TFSSpec& file);
    // Video formats. A description is a raw-pointer element (MarshalRawPointer of memory the child can
    // reach); records travel as their bytes.
    using ColourInfoBytes = TRecordBytes<FourCC("qCDe"), 10>;
    using FieldInfoBytes = TRecordBytes<FourCC("qFDe"), 2>;
    using MuxInfoBytes = TRecordBytes<FourCC("qAMI"), 8>;
    using BitMapInfoBytes = TRecordBytes<FourCC("qBIH"), 40>;
    uint64_t CreateImageDescription(uint32_t codecType, int width, int height, int rowBytes, double pixelAspectRatio,
                                    uint8_t fieldCount, uint8_t fieldOrdering);
    double GetPixelAspectRatioFromImageDescriptionExtension(const MxElement& description);
    bool GetNativeColorInfoFromImageDescriptionExtension(const MxElement& description, ColourInfoBytes& info);
    bool GetFieldInfoFromImageDescriptionExtension(const MxElement& description, FieldInfoBytes& info);
    int GetRowBytesFromImageDescriptionExtension(const MxElement& description);
    unsigned RGBToYUV422(unsigned rgb);
    unsigned YUV422ToRGB(unsigned yuv);
    int GetAVCVideoConfiguration(const MxElement& description, MxAtom& atom, int capacity, bool annexB,
                                 int& nalLengthSize);
    int GetMPEG4VideoConfiguration(const MxElement& description, MxAtom& atom, int capacity);
    int GetMPEG4VideoConfigurationFromBitMapInfo(const BitMapInfoBytes& header, int length, MxAtom& atom, int capacity);
    int GetMPEG4VideoObjectType(const MxElement& description);
    int GetWMVVideoConfiguration(const MxElement& description, MxAtom& atom, int capacity, bool addSequenceHeader,
                                 MuxInfoBytes& muxInfo);
    TCFString GetCodecName(uint32_t componentType, uint32_t componentSubType, uint32_t componentManufacturer);
    TCFString GetVideoCodecName(uint32_t codecType);

    // Settings atoms, component properties and versions, compression and codec settings. References are
    // the 64-bit values the child sent (type 18); records travel as their bytes under their tags.
    using TimeRecordBytes = TRecordBytes<FourCC("qTiR"), 16>;
    using LosslessCookieBytes = TRecordBytes<FourCC("qLCk"), 56>;
    void ResetTimeRecord(TimeRecordBytes& record);
    /// data: the element whose payload is the atom's bytes, or an empty element for none.
    int32_t FindAndSetAtomData(uint64_t container, int32_t parentType, int32_t childType, const MxElement& data,
                               int kind);
    int32_t FindAndSetAtomDataFromHandle(uint64_t container, int32_t parentType, int32_t childType, uint64_t h);
    int32_t GetAtomData(uint64_t container, int32_t parentType, int32_t childType, int capacity, MxAtom& data,
                        int kind);
    uint64_t GetAtomDataAsHandle(uint64_t container, int32_t parentType, int32_t childType);
    int32_t GetComponentVersionFromComponentResource(uint64_t component, short resourceID, int& version);
    int32_t GetComponentPropertyInfo(uint64_t instance, uint32_t propertyClass, uint32_t propertyID, uint32_t& type,
                                     int& size, unsigned& flags);
    int32_t GetComponentProperty(uint64_t instance, uint32_t propertyClass, uint32_t propertyID, int capacity,
                                 MxAtom& value);
    int32_t SetComponentProperty(uint64_t instance, uint32_t propertyClass, uint32_t propertyID,
                                 const MxElement& value);
    void GetVideoSizeAtomInfo(uint64_t settings, int& width, int& height, uint32_t& scalingMode, int& mask);
    int32_t SetVideoSizeAtomData(uint64_t settings, int width, int height, uint32_t scalingMode);
    /// pairs: a raw-pointer element naming the client's {type, value} words.
    uint64_t CreateH264CompressorSettings(const MxElement& pairs, int count);
    uint32_t GetIntermediatePreset(uint64_t settings);
    uint32_t GetPreferredMPEG2CodecType();
    int GetM4VBitrateForDimensions(uint32_t codecType, int width, int height);
    void GetLosslessCookie(LosslessCookieBytes& cookie, short bitDepth, short channels, int sampleRate);
    int32_t AdjustCodecSettings(uint64_t settings, int sampleRate, int channels, int bitDepth);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
