#pragma once
// The client's side of the utility interface as the test parent calls it in a Kinoport child: one stub per
// key, bound to the child's module, the arguments in the interface's element forms.

#include "rpc/host/CHostQT64.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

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

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
