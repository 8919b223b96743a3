#pragma once
// Adapters of the atom-container, component-property and component-version methods of the utility
// interface, with the raw forms that take the library's own arguments, and of its audio codec, data-rate,
// audio-name and file-probe methods.

#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64Records.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <QuickTime/Components.h>
#include <QuickTime/QTAtomContainers.h>

namespace UQTUtils64 {

/// The record comes back as 16 zero bytes.
void ResetTimeRecord(QT64TimeRecord& record);
/// The atom's bytes, or none, are written through a copy: the request is not converted in place.
QT64OSStatus FindAndSetAtomData(QT64AtomContainer container, QT64AtomType parentType, QT64AtomType childType,
                                const MxAtomRef& data, int kind);
QT64OSStatus FindAndSetAtomData(QTAtomContainer container, QTAtomType parentType, QTAtomType childType, int size,
                                void* data, int kind);
QT64OSStatus FindAndSetAtomDataFromHandle(QT64AtomContainer container, QT64AtomType parentType, QT64AtomType childType,
                                          QT64Handle data);
/// The atom is grown to the capacity (zeros added) and keeps that length whatever was copied.
QT64OSStatus GetAtomData(QT64AtomContainer container, QT64AtomType parentType, QT64AtomType childType, int capacity,
                         MxAtom& data, int kind);
QT64OSStatus GetAtomData(QTAtomContainer container, QTAtomType parentType, QTAtomType childType, int capacity,
                         void* buffer, int kind);
/// The new handle belongs to the client.
QT64Handle GetAtomDataAsHandle(QT64AtomContainer container, QT64AtomType parentType, QT64AtomType childType);
QT64OSStatus GetComponentVersionFromComponentResource(QT64Component component, short resourceID, int& version);
/// The outputs carry the values sent when the component leaves them alone.
QT64ComponentResult GetComponentPropertyInfo(QT64ComponentInstance instance, QT64OSType propertyClass,
                                             QT64OSType propertyID, QT64OSType& type, int& size, unsigned& flags);
/// The atom is grown to the capacity, then takes the length the component reports as used (from 0).
QT64ComponentResult GetComponentProperty(QT64ComponentInstance instance, QT64OSType propertyClass,
                                         QT64OSType propertyID, int capacity, MxAtom& value);
QT64ComponentResult GetComponentProperty(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                         ComponentPropertyID propertyID, ByteCount capacity, ComponentValuePtr buffer,
                                         ByteCount* sizeUsed);
/// (count, bytes) of the atom, or (0, none).
QT64ComponentResult SetComponentProperty(QT64ComponentInstance instance, QT64OSType propertyClass,
                                         QT64OSType propertyID, const MxAtomRef& value);
QT64ComponentResult SetComponentProperty(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                         ComponentPropertyID propertyID, ByteCount size, ConstComponentValuePtr value);

// Audio codecs, data rates, audio names and file probes: each passes through to the library.
QT64Component FindDecoderForCoreAudioFormat(QT64OSType format);
QT64OSType GetCoreAudioFormatForSoundMedia(QT64Movie movie);
bool AudioCodecSupports16BitPCM(QT64OSType componentType, QT64OSType componentSubType);
void PrintAudioCodecCapabilities(QT64OSType componentType, QT64OSType componentSubType);
/// The flag has no effect; the call returns when the sound has played.
QT64OSStatus PlaySoundFile(const TFSSpec& file, bool flag);
int GetMPEG4AudioDataRate(QT64Handle parameters);
int GetSoundDataRate(QT64AtomContainer settings, QT64OSType parentType);
TCFString GetAudioCodecName(QT64OSType format);
TCFString GetNumChannelsDescription(short channels);
TCFString GetLanguageExtensionString(unsigned char kind);
/// The probes open the named file themselves; a file error reaches the client as an exception.
bool IsElementaryStream(const TFSSpec& file, QT64OSType& codecType);
bool IsMPEGPS(const TFSSpec& file, bool& isMPEG2, bool& isScrambled);
bool IsMPEGTS(const TFSSpec& file, bool& hasRecordingFile);

}   // namespace UQTUtils64
