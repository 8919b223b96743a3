#pragma once
// Settings atoms addressed as (container, parent type, child type with ID 1), their data converted between
// host order and big-endian by a numbered swap kind; time records, component versions and the three
// component-property calls. Stateless; any thread, one container or handle per thread at a time.

#include <QuickTime/Components.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QTTypes.h>

namespace UQTUtils {

/// Swap kinds: 0 none, 1/2/3 one 16/32/64-bit value, 4/5/6 arrays of them over size bytes, 7 the 14-byte
/// spatial settings record, 8 an AudioStreamBasicDescription.
enum : int {
    kSwapNone = 0,
    kSwap16 = 1,
    kSwap32 = 2,
    kSwap64 = 3,
    kSwap16Array = 4,
    kSwap32Array = 5,
    kSwap64Array = 6,
    kSwapSpatialSettings = 7,
    kSwapAudioStreamBasicDescription = 8,
};

/// Converts the data in place (each kind is its own inverse); the size counts only for the array kinds.
/// 0, or -50 for an unknown kind with the data untouched; a null address converts nothing.
[[nodiscard]] int SwapAtomData(void* data, int size, int kind);

/// Writes the caller's host-order data, converted, as the child's data, creating the parent (ID 1, after
/// its kind) and the child as needed; the caller's bytes read as before on return.
[[nodiscard]] OSStatus FindAndSetAtomData(QTAtomContainer container, QTAtomType parentType, QTAtomType childType,
                                          int size, void* data, int kind);
/// The handle's whole contents become the child's data, unconverted; -50 for a null or emptied handle.
[[nodiscard]] OSStatus FindAndSetAtomDataFromHandle(QTAtomContainer container, QTAtomType parentType,
                                                    QTAtomType childType, Handle data);
/// Copies the child's data, exactly capacity bytes, into the buffer in host order; -50 when the parent
/// or child is missing, else the copy's error or the conversion's status.
[[nodiscard]] OSStatus GetAtomData(QTAtomContainer container, QTAtomType parentType, QTAtomType childType, int capacity,
                                   void* buffer, int kind);
/// A new handle with the child's data as stored, owned by the caller; null when it is missing.
Handle GetAtomDataAsHandle(QTAtomContainer container, QTAtomType parentType, QTAtomType childType);

/// All 16 bytes zero, the time base included.
TimeRecord& ResetTimeRecord(TimeRecord& record);

/// The 32-bit version at byte 44 of the component's 'thng' resource, when it has at least 48 bytes; the
/// version is 0 otherwise. -8961 for a null component, else the resource error or 0.
[[nodiscard]] OSStatus GetComponentVersionFromComponentResource(Component component, SInt16 resourceID, int& version);

/// The Component Manager's property calls, each one call of the instance; its result unchanged.
[[nodiscard]] ComponentResult SetComponentProperty(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                                   ComponentPropertyID propertyID, ByteCount size,
                                                   ConstComponentValuePtr value);
[[nodiscard]] ComponentResult GetComponentProperty(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                                   ComponentPropertyID propertyID, ByteCount capacity,
                                                   ComponentValuePtr buffer, ByteCount* sizeUsed);
[[nodiscard]] ComponentResult GetComponentPropertyInfo(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                                       ComponentPropertyID propertyID, ComponentValueType* type,
                                                       ByteCount* size, UInt32* flags);

}   // namespace UQTUtils
