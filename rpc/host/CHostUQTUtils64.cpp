/*
 * Calls a large set of movie, image description, atom, component and codec utilities in a child
 * module through typed remote stubs. The constructor creates the stubs and binds them all to the
 * child, after which each public method is a thin forwarder to one of them. Inputs given as
 * elements are copied into temporary atoms, 64-bit references are wrapped by Ref() and unwrapped
 * through value, and outputs are written straight into the caller's variables. No result is
 * computed or kept here, so what a caller gets back is the child's answer.
 */
#include "rpc/host/CHostUQTUtils64.h"

#include "rpc/host/CHostQT64.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxMethod.h"

// Holds one stub per remote function. The template signature gives the C++ types used for the
// call, while the string list names the remote types, the result first and then the arguments in
// order. A change to one needs the same change to the other. Where a remote structure is an output
// or is sent whole, a type from the forms header, such as ColourInfoBytes, takes its place on this
// side.
struct CHostUQTUtils64::Stubs {
    // Six names for five arguments, since the leading "bool" is the result. The two limits are
    // inputs by value; the numerator and denominator are outputs, hence the references.
    MxStub<bool(double, int, int, int&, int&)> doubleToRational{
        kMxStatic, "UQTUtils64::DoubleToRational", {"bool", "double", "int", "int", "int &", "int &"}};

    // Differs from placeMovieAtomInFront in its extra int, so the two need separate stubs and name
    // lists.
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
    // The two uint8_t arguments are named "unsigned char", and the returned handle arrives as a
    // Ref whose value the caller treats as opaque.
    MxStub<Ref(uint32_t, int, int, int, double, uint8_t, uint8_t)> createImageDescription{
        kMxStatic,
        "UQTUtils64::CreateImageDescription",
        {"QT64ImageDescriptionHandle", "QT64OSType", "int", "int", "int", "double", "unsigned char", "unsigned char"}};
    // Description is an atom, although the remote name is a pointer to an image description. The
    // caller decides which element stands for that pointer.
    MxStub<double(Description)> pixelAspectRatio{kMxStatic,
                                                 "UQTUtils64::GetPixelAspectRatioFromImageDescriptionExtension",
                                                 {"double", "const QT64ImageDescription *"}};
    // The result says whether there is an answer to read, and the answer itself comes through the
    // reference argument.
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
    // Has two outputs besides its result: the atom and the last int. The int and bool between them
    // are inputs.
    MxStub<int(Description, MxAtom&, int, bool, int&)> avc{
        kMxStatic,
        "UQTUtils64::GetAVCVideoConfiguration",
        {"int", "const QT64ImageDescription *", "MxAtom &", "int", "bool", "int &"}};
    MxStub<int(Description, MxAtom&, int)> mpeg4{kMxStatic,
                                                 "UQTUtils64::GetMPEG4VideoConfiguration",
                                                 {"int", "const QT64ImageDescription *", "MxAtom &", "int"}};
    // Takes the header by value as an input, unlike the other Bytes arguments in this struct,
    // which are references for output.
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
    // A function without a result still lists "void" first, so one argument needs two names.
    MxStub<void(TimeRecordBytes&)> resetTimeRecord{
        kMxStatic, "UQTUtils64::ResetTimeRecord", {"void", "QT64TimeRecord &"}};
    // The atom is an input here and is taken by value; getAtomData takes MxAtom& because there the
    // data comes back.
    MxStub<int32_t(Ref, int32_t, int32_t, MxAtom, int)> findAndSetAtomData{
        kMxStatic,
        "UQTUtils64::FindAndSetAtomData",
        {"QT64OSStatus", "QT64AtomContainer", "QT64AtomType", "QT64AtomType", "const MxAtomRef &", "int"}};
    // Sends the data as a handle, so both the container and the data are Ref values and only their
    // position tells them apart.
    MxStub<int32_t(Ref, int32_t, int32_t, Ref)> findAndSetAtomDataFromHandle{
        kMxStatic,
        "UQTUtils64::FindAndSetAtomDataFromHandle",
        {"QT64OSStatus", "QT64AtomContainer", "QT64AtomType", "QT64AtomType", "QT64Handle"}};
    MxStub<int32_t(Ref, int32_t, int32_t, int, MxAtom&, int)> getAtomData{
        kMxStatic,
        "UQTUtils64::GetAtomData",
        {"QT64OSStatus", "QT64AtomContainer", "QT64AtomType", "QT64AtomType", "int", "MxAtom &", "int"}};
    MxStub<Ref(Ref, int32_t, int32_t)> getAtomDataAsHandle{
        kMxStatic,
        "UQTUtils64::GetAtomDataAsHandle",
        {"QT64Handle", "QT64AtomContainer", "QT64AtomType", "QT64AtomType"}};
    MxStub<int32_t(Ref, short, int&)> getComponentVersion{kMxStatic,
                                                          "UQTUtils64::GetComponentVersionFromComponentResource",
                                                          {"QT64OSStatus", "QT64Component", "short", "int &"}};
    // Three outputs follow the two property codes, and the references must keep the order type,
    // size, flags to match the names.
    MxStub<int32_t(Ref, uint32_t, uint32_t, uint32_t&, int&, unsigned&)> getComponentPropertyInfo{
        kMxStatic,
        "UQTUtils64::GetComponentPropertyInfo",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "QT64OSType", "QT64OSType &", "int &",
         "unsigned &"}};
    MxStub<int32_t(Ref, uint32_t, uint32_t, int, MxAtom&)> getComponentProperty{
        kMxStatic,
        "UQTUtils64::GetComponentProperty",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "QT64OSType", "int", "MxAtom &"}};
    MxStub<int32_t(Ref, uint32_t, uint32_t, MxAtom)> setComponentProperty{
        kMxStatic,
        "UQTUtils64::SetComponentProperty",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "QT64OSType", "const MxAtomRef &"}};
    // Returns void, so all four answers come through the references and there is no status among
    // them.
    MxStub<void(Ref, int&, int&, uint32_t&, int&)> getVideoSizeAtomInfo{
        kMxStatic,
        "UQTUtils64::GetVideoSizeAtomInfo",
        {"void", "QT64AtomContainer", "int &", "int &", "QT64OSType &", "int &"}};
    MxStub<int32_t(Ref, int, int, uint32_t)> setVideoSizeAtomData{
        kMxStatic,
        "UQTUtils64::SetVideoSizeAtomData",
        {"QT64OSStatus", "QT64AtomContainer", "int", "int", "QT64OSType"}};
    // The remote side takes a pointer and a count. The atom stands for the pointer, and the count
    // travels separately.
    MxStub<Ref(MxAtom, int)> createH264CompressorSettings{
        kMxStatic, "UQTUtils64::CreateH264CompressorSettings", {"QT64AtomContainer", "const unsigned *", "int"}};
    MxStub<uint32_t(Ref)> getIntermediatePreset{
        kMxStatic, "UQTUtils64::GetIntermediatePreset", {"QT64OSType", "QT64AtomContainer"}};
    MxStub<uint32_t()> getPreferredMPEG2CodecType{kMxStatic, "UQTUtils64::GetPreferredMPEG2CodecType", {"QT64OSType"}};
    MxStub<int(uint32_t, int, int)> getM4VBitrateForDimensions{
        kMxStatic, "UQTUtils64::GetM4VBitrateForDimensions", {"int", "QT64OSType", "int", "int"}};
    // The output comes first in this signature, ahead of the inputs, whereas the other stubs that
    // mix the two put outputs after at least one input.
    MxStub<void(LosslessCookieBytes&, short, short, int)> getLosslessCookie{
        kMxStatic, "UQTUtils64::GetLosslessCookie", {"void", "QT64LosslessCookie &", "short", "short", "int"}};
    MxStub<int32_t(Ref, int, int, int)> adjustCodecSettings{
        kMxStatic, "UQTUtils64::AdjustCodecSettings", {"QT64OSStatus", "QT64Handle", "int", "int", "int"}};

    // Sets the module on each stub one by one. The order doesn't matter, but a new stub needs a
    // line here too: the compiler won't notice a missing one, and the stub would be called without
    // a module.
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
        resetTimeRecord.SetModule(child);
        findAndSetAtomData.SetModule(child);
        findAndSetAtomDataFromHandle.SetModule(child);
        getAtomData.SetModule(child);
        getAtomDataAsHandle.SetModule(child);
        getComponentVersion.SetModule(child);
        getComponentPropertyInfo.SetModule(child);
        getComponentProperty.SetModule(child);
        setComponentProperty.SetModule(child);
        getVideoSizeAtomInfo.SetModule(child);
        setVideoSizeAtomData.SetModule(child);
        createH264CompressorSettings.SetModule(child);
        getIntermediatePreset.SetModule(child);
        getPreferredMPEG2CodecType.SetModule(child);
        getM4VBitrateForDimensions.SetModule(child);
        getLosslessCookie.SetModule(child);
        adjustCodecSettings.SetModule(child);
    }
};

// The stubs exist before the body runs and are bound in it, so a constructed object has no unbound
// stub.
CHostUQTUtils64::CHostUQTUtils64(MxModule* child) : mStubs(std::make_unique<Stubs>()) { mStubs->Bind(child); }

// Must stay in this file, where Stubs is complete, because the unique_ptr deletes it here.
CHostUQTUtils64::~CHostUQTUtils64() = default;

// The limits go to the child as given, and nothing is clamped on this side. The numerator and
// denominator are the caller's own variables, passed on by reference.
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
    // The parameter rowBytes has nothing to do with the stub of that name, which is reached only
    // through mStubs. The field count and field ordering are both uint8_t and adjacent, so
    // swapping them would still compile. The handle's value is copied out of the temporary Ref
    // before that goes away.
    return mStubs
        ->createImageDescription(codecType, width, height, rowBytes, pixelAspectRatio, fieldCount, fieldOrdering)
        .value;
}

double CHostUQTUtils64::GetPixelAspectRatioFromImageDescriptionExtension(const MxElement& description)
{
    // The conversion makes a temporary atom that lives until the call is over. The caller's
    // element is const and isn't changed; the other methods that take a description do the same.
    return mStubs->pixelAspectRatio(MxAtom(description));
}

bool CHostUQTUtils64::GetNativeColorInfoFromImageDescriptionExtension(const MxElement& description,
                                                                      ColourInfoBytes& info)
{
    // info is handed on without a local copy, so whatever the stub stores is in the caller's
    // object on return.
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

// The conversion is done by the child, and so is the reverse one in YUV422ToRGB. Comparing a
// colour with its round trip therefore exercises both remote functions and no arithmetic of this
// class.
unsigned CHostUQTUtils64::RGBToYUV422(unsigned rgb) { return mStubs->rgbToYUV(rgb); }

unsigned CHostUQTUtils64::YUV422ToRGB(unsigned yuv) { return mStubs->yuvToRGB(yuv); }

int CHostUQTUtils64::GetAVCVideoConfiguration(const MxElement& description, MxAtom& atom, int capacity, bool annexB,
                                              int& nalLengthSize)
{
    // The description is wrapped because it is an input, but atom is passed as it is: the stub
    // needs the caller's own MxAtom to write to. capacity and annexB are adjacent, and an int
    // converts to bool silently, so their order matters.
    return mStubs->avc(MxAtom(description), atom, capacity, annexB, nalLengthSize);
}

int CHostUQTUtils64::GetMPEG4VideoConfiguration(const MxElement& description, MxAtom& atom, int capacity)
{
    return mStubs->mpeg4(MxAtom(description), atom, capacity);
}

int CHostUQTUtils64::GetMPEG4VideoConfigurationFromBitMapInfo(const BitMapInfoBytes& header, int length, MxAtom& atom,
                                                              int capacity)
{
    // The two ints sit on either side of the atom: length belongs to the header before it,
    // capacity to the output. The header needs no MxAtom conversion because it is sent as its own
    // byte type.
    return mStubs->mpeg4FromBitMapInfo(header, length, atom, capacity);
}

int CHostUQTUtils64::GetMPEG4VideoObjectType(const MxElement& description)
{
    return mStubs->mpeg4ObjectType(MxAtom(description));
}

int CHostUQTUtils64::GetWMVVideoConfiguration(const MxElement& description, MxAtom& atom, int capacity,
                                              bool addSequenceHeader, MuxInfoBytes& muxInfo)
{
    // Writes to two of the caller's objects, the atom and the mux info, besides returning an int.
    return mStubs->wmv(MxAtom(description), atom, capacity, addSequenceHeader, muxInfo);
}

TCFString CHostUQTUtils64::GetCodecName(uint32_t componentType, uint32_t componentSubType,
                                        uint32_t componentManufacturer)
{
    // The three codes are all uint32_t, so only their order, type then subtype then manufacturer,
    // tells the child which is which.
    return mStubs->codecName(componentType, componentSubType, componentManufacturer);
}

TCFString CHostUQTUtils64::GetVideoCodecName(uint32_t codecType) { return mStubs->videoCodecName(codecType); }

namespace {
// Wraps a plain 64-bit reference for the stubs. Stubs has an alias of the same name, but that is
// visible only inside the struct; in the methods below, Ref(x) calls this function.
CHostQT64Ref Ref(uint64_t value) { return CHostQT64Ref{value}; }
}   // namespace

void CHostUQTUtils64::ResetTimeRecord(TimeRecordBytes& record) { mStubs->resetTimeRecord(record); }

int32_t CHostUQTUtils64::FindAndSetAtomData(uint64_t container, int32_t parentType, int32_t childType,
                                            const MxElement& data, int kind)
{
    // Here the data goes in, so it is copied to a temporary atom; GetAtomData passes its atom by
    // reference instead.
    return mStubs->findAndSetAtomData(Ref(container), parentType, childType, MxAtom(data), kind);
}

int32_t CHostUQTUtils64::FindAndSetAtomDataFromHandle(uint64_t container, int32_t parentType, int32_t childType,
                                                      uint64_t h)
{
    // The container and the handle are both plain uint64_t values, so the compiler can't catch a
    // swap: the container goes first, the handle last.
    return mStubs->findAndSetAtomDataFromHandle(Ref(container), parentType, childType, Ref(h));
}

int32_t CHostUQTUtils64::GetAtomData(uint64_t container, int32_t parentType, int32_t childType, int capacity,
                                     MxAtom& data, int kind)
{
    // capacity precedes the atom here, while the video configuration calls have it after the atom.
    return mStubs->getAtomData(Ref(container), parentType, childType, capacity, data, kind);
}

uint64_t CHostUQTUtils64::GetAtomDataAsHandle(uint64_t container, int32_t parentType, int32_t childType)
{
    // Only the number inside the returned Ref is kept. Nothing here releases the handle it stands
    // for.
    return mStubs->getAtomDataAsHandle(Ref(container), parentType, childType).value;
}

int32_t CHostUQTUtils64::GetComponentVersionFromComponentResource(uint64_t component, short resourceID, int& version)
{
    return mStubs->getComponentVersion(Ref(component), resourceID, version);
}

int32_t CHostUQTUtils64::GetComponentPropertyInfo(uint64_t instance, uint32_t propertyClass, uint32_t propertyID,
                                                  uint32_t& type, int& size, unsigned& flags)
{
    // The class and ID are inputs of one type, and the class goes first. type, size and flags are
    // passed on as the caller's variables, with no defaults set here before the call.
    return mStubs->getComponentPropertyInfo(Ref(instance), propertyClass, propertyID, type, size, flags);
}

int32_t CHostUQTUtils64::GetComponentProperty(uint64_t instance, uint32_t propertyClass, uint32_t propertyID,
                                              int capacity, MxAtom& value)
{
    // value is the caller's atom and receives the property. In SetComponentProperty the same
    // position in the call, after the ID, holds the input atom, with no capacity.
    return mStubs->getComponentProperty(Ref(instance), propertyClass, propertyID, capacity, value);
}

int32_t CHostUQTUtils64::SetComponentProperty(uint64_t instance, uint32_t propertyClass, uint32_t propertyID,
                                              const MxElement& value)
{
    return mStubs->setComponentProperty(Ref(instance), propertyClass, propertyID, MxAtom(value));
}

void CHostUQTUtils64::GetVideoSizeAtomInfo(uint64_t settings, int& width, int& height, uint32_t& scalingMode, int& mask)
{
    // With no result to return, the four references are the only way the answer gets out.
    // SetVideoSizeAtomData takes the first three of them by value and has no mask.
    mStubs->getVideoSizeAtomInfo(Ref(settings), width, height, scalingMode, mask);
}

int32_t CHostUQTUtils64::SetVideoSizeAtomData(uint64_t settings, int width, int height, uint32_t scalingMode)
{
    return mStubs->setVideoSizeAtomData(Ref(settings), width, height, scalingMode);
}

uint64_t CHostUQTUtils64::CreateH264CompressorSettings(const MxElement& pairs, int count)
{
    // count is not derived from the element, so the caller must pass one that fits the data in
    // pairs.
    return mStubs->createH264CompressorSettings(MxAtom(pairs), count).value;
}

uint32_t CHostUQTUtils64::GetIntermediatePreset(uint64_t settings)
{
    return mStubs->getIntermediatePreset(Ref(settings));
}

// Takes no input, so the answer depends only on the child, which is asked anew each time.
uint32_t CHostUQTUtils64::GetPreferredMPEG2CodecType() { return mStubs->getPreferredMPEG2CodecType(); }

int CHostUQTUtils64::GetM4VBitrateForDimensions(uint32_t codecType, int width, int height)
{
    return mStubs->getM4VBitrateForDimensions(codecType, width, height);
}

void CHostUQTUtils64::GetLosslessCookie(LosslessCookieBytes& cookie, short bitDepth, short channels, int sampleRate)
{
    // The order is bit depth, channels, sample rate, for example 16, 2, 48000. The first two are
    // short, as the remote names require.
    mStubs->getLosslessCookie(cookie, bitDepth, channels, sampleRate);
}

int32_t CHostUQTUtils64::AdjustCodecSettings(uint64_t settings, int sampleRate, int channels, int bitDepth)
{
    // The order is the reverse of GetLosslessCookie: sample rate, channels, bit depth, for example
    // 48000, 2, 16. All three are int here, so arguments copied from a cookie call would compile
    // and send 16 as the sample rate.
    return mStubs->adjustCodecSettings(Ref(settings), sampleRate, channels, bitDepth);
}
