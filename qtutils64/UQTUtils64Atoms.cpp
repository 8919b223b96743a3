/*
 * Forwards atom, component-property, audio-name and file-probe calls to UQTUtils, unwrapping QT64
 * handles with Get() on the way in and wrapping returned handles and components on the way out.
 * Where a call carries variable-length data there are two layers: the overload taking an atom
 * turns it into a pointer and a size, then calls the raw overload of the same name, which passes
 * its arguments to the library unchanged. Outputs go through a local where the library's type
 * differs from the caller's. No state is kept between calls.
 */
#include "qtutils64/UQTUtils64Atoms.h"

#include "qtutils/audio/UQTUtilsAudioCodecs.h"
#include "qtutils/support/UQTUtilsAtomData.h"
#include "qtutils/support/UQTUtilsFileProbes.h"

#include <vector>

namespace UQTUtils64 {

// The library's result is dropped because this form returns void, so a caller sees only the
// record.
void ResetTimeRecord(QT64TimeRecord& record) { (void)UQTUtils::ResetTimeRecord(record); }

QT64OSStatus FindAndSetAtomData(QT64AtomContainer container, QT64AtomType parentType, QT64AtomType childType,
                                const MxAtomRef& data, int kind)
{
    // The conversion works on its own copy, never on the request.
    std::vector<uint8_t> bytes(AtomBytes(data), AtomBytes(data) + AtomCount(data));
    // An empty vector may return any pointer from data(), so null is passed explicitly with size
    // 0. Get() yields the library's container type, which selects the raw overload below instead
    // of calling this one again. The copy has to outlive the call, as the library receives a
    // pointer into it.
    return FindAndSetAtomData(container.Get(), parentType, childType, AtomCount(data),
                              bytes.empty() ? nullptr : bytes.data(), kind);
}

// The data pointer is not const and no copy is made here, so the library works on the caller's own
// buffer. A caller that needs its bytes intact must copy them first, as the atom form does.
QT64OSStatus FindAndSetAtomData(QTAtomContainer container, QTAtomType parentType, QTAtomType childType, int size,
                                void* data, int kind)
{
    return UQTUtils::FindAndSetAtomData(container, parentType, childType, size, data, kind);
}

QT64OSStatus FindAndSetAtomDataFromHandle(QT64AtomContainer container, QT64AtomType parentType, QT64AtomType childType,
                                          QT64Handle data)
{
    return UQTUtils::FindAndSetAtomDataFromHandle(container.Get(), parentType, childType, data.Get());
}

QT64OSStatus GetAtomData(QT64AtomContainer container, QT64AtomType parentType, QT64AtomType childType, int capacity,
                         MxAtom& data, int kind)
{
    // The payload points into the atom's own storage, so the library writes straight into the
    // value the caller gets back. Nothing may resize the atom between this line and the end of the
    // call.
    uint8_t* payload = PrepareAtomBuffer(data, capacity);
    return GetAtomData(container.Get(), parentType, childType, capacity, payload, kind);
}

QT64OSStatus GetAtomData(QTAtomContainer container, QTAtomType parentType, QTAtomType childType, int capacity,
                         void* buffer, int kind)
{
    return UQTUtils::GetAtomData(container, parentType, childType, capacity, buffer, kind);
}

QT64Handle GetAtomDataAsHandle(QT64AtomContainer container, QT64AtomType parentType, QT64AtomType childType)
{
    return UQTUtils::GetAtomDataAsHandle(container.Get(), parentType, childType);
}

QT64OSStatus GetComponentVersionFromComponentResource(QT64Component component, short resourceID, int& version)
{
    // The version is written directly into the caller's variable, so after a failure it holds
    // whatever the library left there.
    return UQTUtils::GetComponentVersionFromComponentResource(component.Get(), resourceID, version);
}

QT64ComponentResult GetComponentPropertyInfo(QT64ComponentInstance instance, QT64OSType propertyClass,
                                             QT64OSType propertyID, QT64OSType& type, int& size, unsigned& flags)
{
    // The library writes through pointers to its own types, so each output needs a local, seeded
    // with the caller's value. All three are copied back whatever the result, which is why an
    // unseeded local would hand garbage to the caller when the component writes nothing.
    ComponentValueType valueType = type;
    ByteCount valueSize = ByteCount(size);
    UInt32 valueFlags = flags;
    const ComponentResult result = UQTUtils::GetComponentPropertyInfo(instance.Get(), propertyClass, propertyID,
                                                                      &valueType, &valueSize, &valueFlags);
    type = valueType;
    size = int(valueSize);
    flags = valueFlags;
    return result;
}

QT64ComponentResult GetComponentProperty(QT64ComponentInstance instance, QT64OSType propertyClass,
                                         QT64OSType propertyID, int capacity, MxAtom& value)
{
    uint8_t* payload = PrepareAtomBuffer(value, capacity);
    ByteCount used = 0;
    // The ByteCount and pointer arguments select the raw overload. The atom is trimmed after the
    // call even if the result is an error: with a capacity of 64 and 12 bytes reported, it ends up
    // 12 long, and with nothing reported it ends up empty.
    const ComponentResult result =
        GetComponentProperty(instance.Get(), propertyClass, propertyID, ByteCount(capacity), payload, &used);
    SetAtomSizeUsed(value, int(used));   // a size past INT_MAX reads as negative: none
    return result;
}

QT64ComponentResult GetComponentProperty(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                         ComponentPropertyID propertyID, ByteCount capacity, ComponentValuePtr buffer,
                                         ByteCount* sizeUsed)
{
    return UQTUtils::GetComponentProperty(instance, propertyClass, propertyID, capacity, buffer, sizeUsed);
}

QT64ComponentResult SetComponentProperty(QT64ComponentInstance instance, QT64OSType propertyClass,
                                         QT64OSType propertyID, const MxAtomRef& value)
{
    // The atom's bytes are passed without the copy FindAndSetAtomData makes, because the raw
    // overload takes them through a const pointer.
    return SetComponentProperty(instance.Get(), propertyClass, propertyID, ByteCount(AtomCount(value)),
                                AtomBytes(value));
}

QT64ComponentResult SetComponentProperty(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                         ComponentPropertyID propertyID, ByteCount size, ConstComponentValuePtr value)
{
    return UQTUtils::SetComponentProperty(instance, propertyClass, propertyID, size, value);
}

QT64Component FindDecoderForCoreAudioFormat(QT64OSType format)
{
    return QT64Component(UQTUtils::FindDecoderForCoreAudioFormat(format));
}

QT64OSType GetCoreAudioFormatForSoundMedia(QT64Movie movie)
{
    return UQTUtils::GetCoreAudioFormatForSoundMedia(movie.Get());
}

bool AudioCodecSupports16BitPCM(QT64OSType componentType, QT64OSType componentSubType)
{
    return UQTUtils::AudioCodecSupports16BitPCM(componentType, componentSubType);
}

void PrintAudioCodecCapabilities(QT64OSType componentType, QT64OSType componentSubType)
{
    UQTUtils::PrintAudioCodecCapabilities(componentType, componentSubType);
}

QT64OSStatus PlaySoundFile(const TFSSpec& file, bool) { return UQTUtils::PlaySoundFile(file); }

int GetMPEG4AudioDataRate(QT64Handle parameters) { return UQTUtils::GetMPEG4AudioDataRate(parameters.Get()); }

int GetSoundDataRate(QT64AtomContainer settings, QT64OSType parentType)
{
    return UQTUtils::GetSoundDataRate(settings.Get(), parentType);
}

TCFString GetAudioCodecName(QT64OSType format) { return UQTUtils::GetAudioCodecName(format); }

TCFString GetNumChannelsDescription(short channels) { return UQTUtils::GetNumChannelsDescription(channels); }

TCFString GetLanguageExtensionString(unsigned char kind) { return UQTUtils::GetLanguageExtensionString(kind); }

bool IsElementaryStream(const TFSSpec& file, QT64OSType& codecType)
{
    // The caller's codec type is overwritten even when the probe returns false. Starting from 0
    // means a miss that sets nothing reports 0 and not the caller's earlier value.
    OSType type = 0;
    const bool found = UQTUtils::IsElementaryStream(file, type);
    codecType = type;
    return found;
}

bool IsMPEGPS(const TFSSpec& file, bool& isMPEG2, bool& isScrambled)
{
    // Both flags are the caller's own variables, with no local or default in between, so after a
    // false return they hold whatever the library left in them.
    return UQTUtils::IsMPEGPS(file, isMPEG2, isScrambled);
}

bool IsMPEGTS(const TFSSpec& file, bool& hasRecordingFile) { return UQTUtils::IsMPEGTS(file, hasRecordingFile); }

}   // namespace UQTUtils64
