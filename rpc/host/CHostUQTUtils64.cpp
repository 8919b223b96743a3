#include "rpc/host/CHostUQTUtils64.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxMethod.h"

struct CHostUQTUtils64::Stubs {
    MxStub<bool(double, int, int, int&, int&)> doubleToRational{
        kMxStatic, "UQTUtils64::DoubleToRational", {"bool", "double", "int", "int", "int &", "int &"}};

    MxStub<int32_t(const TFSSpec&, bool, int)> enforceMovieAtomInFront{
        kMxStatic, "UQTUtils64::EnforceMovieAtomInFront", {"QT64OSStatus", "const TFSSpec &", "bool", "int"}};
    MxStub<int32_t(const TFSSpec&, bool)> placeMovieAtomInFront{
        kMxStatic, "UQTUtils64::PlaceMovieAtomInFront", {"QT64OSStatus", "const TFSSpec &", "bool"}};
    MxStub<int32_t(const TFSSpec&)> removeDuplicateMovieAtom{
        kMxStatic, "UQTUtils64::RemoveDuplicateMovieAtom", {"QT64OSStatus", "const TFSSpec &"}};
    MxStub<int32_t(const TFSSpec&)> fixupMediaDataAtom{
        kMxStatic, "UQTUtils64::FixupMediaDataAtom", {"QT64OSStatus", "const TFSSpec &"}};
    MxStub<int64_t(const TFSSpec&)> getMovieFileDuration{
        kMxStatic, "UQTUtils64::GetMovieFileDuration", {"Int64", "const TFSSpec &"}};
    using Ref = CHostQT64Ref;
    using Description = MxAtom;
    MxStub<Ref(uint32_t, int, int, int, double, uint8_t, uint8_t)> createImageDescription{
        kMxStatic,
        "UQTUtils64::CreateImageDescription",
        {"QT64ImageDescriptionHandle", "QT64OSType", "int", "int", "int", "double", "unsigned char", "unsigned char"}};
    MxStub<double(Description)> pixelAspectRatio{kMxStatic,
                                                 "UQTUtils64::GetPixelAspectRatioFromImageDescriptionExtension",
                                                 {"double", "const QT64ImageDescription *"}};
    MxStub<bool(Description, ColourInfoBytes&)> colourInfo{
        kMxStatic,
        "UQTUtils64::GetNativeColorInfoFromImageDescriptionExtension",
        {"bool", "const QT64ImageDescription *", "QT64NCLCColorInfoImageDescriptionExtension &"}};
    MxStub<bool(Description, FieldInfoBytes&)> fieldInfo{
        kMxStatic,
        "UQTUtils64::GetFieldInfoFromImageDescriptionExtension",
        {"bool", "const QT64ImageDescription *", "QT64FieldInfoImageDescriptionExtension2 &"}};
    MxStub<int(Description)> rowBytes{
        kMxStatic, "UQTUtils64::GetRowBytesFromImageDescriptionExtension", {"int", "const QT64ImageDescription *"}};
    MxStub<unsigned(unsigned)> rgbToYUV{kMxStatic, "UQTUtils64::RGBToYUV422", {"unsigned", "unsigned"}};
    MxStub<unsigned(unsigned)> yuvToRGB{kMxStatic, "UQTUtils64::YUV422ToRGB", {"unsigned", "unsigned"}};
    MxStub<int(Description, MxAtom&, int, bool, int&)> avc{
        kMxStatic,
        "UQTUtils64::GetAVCVideoConfiguration",
        {"int", "const QT64ImageDescription *", "MxAtom &", "int", "bool", "int &"}};
    MxStub<int(Description, MxAtom&, int)> mpeg4{kMxStatic,
                                                 "UQTUtils64::GetMPEG4VideoConfiguration",
                                                 {"int", "const QT64ImageDescription *", "MxAtom &", "int"}};
    MxStub<int(BitMapInfoBytes, int, MxAtom&, int)> mpeg4FromBitMapInfo{
        kMxStatic,
        "UQTUtils64::GetMPEG4VideoConfigurationFromBitMapInfo",
        {"int", "const QT64BitMapInfoHeader &", "int", "MxAtom &", "int"}};
    MxStub<int(Description)> mpeg4ObjectType{
        kMxStatic, "UQTUtils64::GetMPEG4VideoObjectType", {"int", "const QT64ImageDescription *"}};
    MxStub<int(Description, MxAtom&, int, bool, MuxInfoBytes&)> wmv{
        kMxStatic,
        "UQTUtils64::GetWMVVideoConfiguration",
        {"int", "const QT64ImageDescription *", "MxAtom &", "int", "bool", "ASFStreamMuxInfo &"}};
    MxStub<TCFString(uint32_t, uint32_t, uint32_t)> codecName{
        kMxStatic, "UQTUtils64::GetCodecName", {"TCFString", "QT64OSType", "QT64OSType", "QT64OSType"}};
    MxStub<TCFString(uint32_t)> videoCodecName{kMxStatic, "UQTUtils64::GetVideoCodecName", {"TCFString", "QT64OSType"}};

    void Bind(MxModule* child)
    {
        doubleToRational.SetModule(child);
        enforceMovieAtomInFront.SetModule(child);
        placeMovieAtomInFront.SetModule(child);
        removeDuplicateMovieAtom.SetModule(child);
        fixupMediaDataAtom.SetModule(child);
        getMovieFileDuration.SetModule(child);
        createImageDescription.SetModule(child);
        pixelAspectRatio.SetModule(child);
        colourInfo.SetModule(child);
        fieldInfo.SetModule(child);
        rowBytes.SetModule(child);
        rgbToYUV.SetModule(child);
        yuvToRGB.SetModule(child);
        avc.SetModule(child);
        mpeg4.SetModule(child);
        mpeg4FromBitMapInfo.SetModule(child);
        mpeg4ObjectType.SetModule(child);
        wmv.SetModule(child);
        codecName.SetModule(child);
        videoCodecName.SetModule(child);
    }
};

CHostUQTUtils64::CHostUQTUtils64(MxModule* child) : mStubs(std::make_unique<Stubs>()) { mStubs->Bind(child); }

CHostUQTUtils64::~CHostUQTUtils64() = default;

bool CHostUQTUtils64::DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator,
                                       int& denominator)
{
    return mStubs->doubleToRational(value, numeratorLimit, denominatorLimit, numerator, denominator);
}

int32_t CHostUQTUtils64::EnforceMovieAtomInFront(const TFSSpec& file, bool writeFileType, int extraFreeSpace)
{
    return mStubs->enforceMovieAtomInFront(file, writeFileType, extraFreeSpace);
}

int32_t CHostUQTUtils64::PlaceMovieAtomInFront(const TFSSpec& file, bool writeFileType)
{
    return mStubs->placeMovieAtomInFront(file, writeFileType);
}

int32_t CHostUQTUtils64::RemoveDuplicateMovieAtom(const TFSSpec& file)
{
    return mStubs->removeDuplicateMovieAtom(file);
}

int32_t CHostUQTUtils64::FixupMediaDataAtom(const TFSSpec& file) { return mStubs->fixupMediaDataAtom(file); }

int64_t CHostUQTUtils64::GetMovieFileDuration(const TFSSpec& file) { return mStubs->getMovieFileDuration(file); }
uint64_t CHostUQTUtils64::CreateImageDescription(uint32_t codecType, int width, int height, int rowBytes,
                                                 double pixelAspectRatio, uint8_t fieldCount, uint8_t fieldOrdering)
{
    return mStubs
        ->createImageDescription(codecType, width, height, rowBytes, pixelAspectRatio, fieldCount, fieldOrdering)
        .value;
}

double CHostUQTUtils64::GetPixelAspectRatioFromImageDescriptionExtension(const MxElement& description)
{
    return mStubs->pixelAspectRatio(MxAtom(description));
}

bool CHostUQTUtils64::GetNativeColorInfoFromImageDescriptionExtension(const MxElement& description,
                                                                      ColourInfoBytes& info)
{
    return mStubs->colourInfo(MxAtom(description), info);
}

bool CHostUQTUtils64::GetFieldInfoFromImageDescriptionExtension(const MxElement& description, FieldInfoBytes& info)
{
    return mStubs->fieldInfo(MxAtom(description), info);
}

int CHostUQTUtils64::GetRowBytesFromImageDescriptionExtension(const MxElement& description)
{
    return mStubs->rowBytes(MxAtom(description));
}

unsigned CHostUQTUtils64::RGBToYUV422(unsigned rgb) { return mStubs->rgbToYUV(rgb); }

unsigned CHostUQTUtils64::YUV422ToRGB(unsigned yuv) { return mStubs->yuvToRGB(yuv); }

int CHostUQTUtils64::GetAVCVideoConfiguration(const MxElement& description, MxAtom& atom, int capacity, bool annexB,
                                              int& nalLengthSize)
{
    return mStubs->avc(MxAtom(description), atom, capacity, annexB, nalLengthSize);
}

int CHostUQTUtils64::GetMPEG4VideoConfiguration(const MxElement& description, MxAtom& atom, int capacity)
{
    return mStubs->mpeg4(MxAtom(description), atom, capacity);
}

int CHostUQTUtils64::GetMPEG4VideoConfigurationFromBitMapInfo(const BitMapInfoBytes& header, int length, MxAtom& atom,
                                                              int capacity)
{
    return mStubs->mpeg4FromBitMapInfo(header, length, atom, capacity);
}

int CHostUQTUtils64::GetMPEG4VideoObjectType(const MxElement& description)
{
    return mStubs->mpeg4ObjectType(MxAtom(description));
}

int CHostUQTUtils64::GetWMVVideoConfiguration(const MxElement& description, MxAtom& atom, int capacity,
                                              bool addSequenceHeader, MuxInfoBytes& muxInfo)
{
    return mStubs->wmv(MxAtom(description), atom, capacity, addSequenceHeader, muxInfo);
}

TCFString CHostUQTUtils64::GetCodecName(uint32_t componentType, uint32_t componentSubType,
                                        uint32_t componentManufacturer)
{
    return mStubs->codecName(componentType, componentSubType, componentManufacturer);
}

TCFString CHostUQTUtils64::GetVideoCodecName(uint32_t codecType) { return mStubs->videoCodecName(codecType); }
