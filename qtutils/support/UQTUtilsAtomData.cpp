/*
 * Reads and writes settings atoms two levels deep: a parent found by type, or the container's root
 * for type 0, and under it the child with ID 1. Writers find or create the parent, convert the
 * caller's bytes to stored order, write them and convert them back; readers copy first and convert
 * the copy. All conversions go through one table of swap kinds, bounded by a byte limit that each
 * caller chooses. The remaining functions clear a time record, read a component's version from its
 * resource and forward property calls.
 */
#include "UQTUtilsAtomData.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr OSErr kNullComponent = -8961;
// A component description takes 20 bytes and each resource reference 6 (a four-byte type and a
// two-byte ID), so the version starts at 20 + 4 * 6 = 44.
constexpr int kVersionOffset = 44;   // after the description and four resource references

void Reverse(uint8_t* p, int width) { std::reverse(p, p + width); }

// Reverses each value of the width that lies wholly within limit bytes from offset.
void ReverseField(uint8_t* p, int offset, int width, int limit)
{
    if (offset + width <= limit)
        Reverse(p + offset, width);
}

// Bytes after the last whole value stay as they are: with size 7 and width 4, only bytes 0 to 3
// are reversed. A zero or negative size converts nothing.
void ReverseArray(uint8_t* p, int size, int width)
{
    for (int at = 0; size > 0 && at <= size - width; at += width)
        Reverse(p + at, width);
}

// Offset and width of each field of the packed 14-byte record. The last field starts at 10, not at
// a multiple of four, so the record cannot be treated as an array of 32-bit values.
constexpr int kSpatialFields[][2] = {{0, 4}, {4, 4}, {8, 2}, {10, 4}};

// The table of swap kinds; fields past limit are left alone, so a record kind never reaches past a buffer
// of known size.
int Swap(void* data, int size, int kind, int limit)
{
    // Comes before the check of the kind, so a null address succeeds even with an unknown kind.
    if (!data)
        return noErr;   // whatever the kind
    if (kind < UQTUtils::kSwapNone || kind > UQTUtils::kSwapAudioStreamBasicDescription)
        return paramErr;
    auto* p = static_cast<uint8_t*>(data);
    switch (kind) {
    case UQTUtils::kSwap16: ReverseField(p, 0, 2, limit); break;
    case UQTUtils::kSwap32: ReverseField(p, 0, 4, limit); break;
    case UQTUtils::kSwap64: ReverseField(p, 0, 8, limit); break;
    case UQTUtils::kSwap16Array: ReverseArray(p, size, 2); break;
    case UQTUtils::kSwap32Array: ReverseArray(p, size, 4); break;
    case UQTUtils::kSwap64Array: ReverseArray(p, size, 8); break;
    case UQTUtils::kSwapSpatialSettings:
        for (const auto& field : kSpatialFields)
            ReverseField(p, field[0], field[1], limit);
        break;
    case UQTUtils::kSwapAudioStreamBasicDescription:
        ReverseField(p, 0, 8, limit);
        // After the eight-byte sample rate come eight 32-bit fields, at offsets 8 to 36, which
        // makes 40 bytes in all.
        for (int at = 8; at < 40; at += 4)
            ReverseField(p, at, 4, limit);
        break;
    default: break;
    }
    return noErr;
}

// The parent atom: the root for type 0, else the first of the type under the root (0 when missing).
QTAtom FindParent(QTAtomContainer container, QTAtomType parentType)
{
    if (parentType == 0)
        return kParentAtomIsContainer;
    return QTFindChildByIndex(container, kParentAtomIsContainer, parentType, 1, nullptr);
}

// The parent, inserted (ID 1, after the existing ones) when missing.
OSErr FindOrMakeParent(QTAtomContainer container, QTAtomType parentType, QTAtom& parent)
{
    parent = FindParent(container, parentType);
    // The root's atom value is itself 0, so a parent of 0 means "missing" only when a type was
    // asked for. The readers below make the same distinction.
    if (parentType == 0 || parent != 0)
        return noErr;
    return QTInsertChild(container, kParentAtomIsContainer, parentType, 1, 0, 0, nullptr, &parent);
}

// An existing child keeps its place and has its data replaced; otherwise a new one is inserted
// with ID 1, the ID that the lookups use. Index 0 puts it after the existing ones.
OSErr WriteChild(QTAtomContainer container, QTAtom parent, QTAtomType childType, int size, const void* data)
{
    const QTAtom child = QTFindChildByID(container, parent, childType, 1, nullptr);
    if (child != 0)
        return QTSetAtomData(container, child, size, data);
    return QTInsertChild(container, parent, childType, 1, 0, size, data, nullptr);
}

}   // namespace

namespace UQTUtils {

// INT_MAX switches the limit off: a single value or record is converted in full whatever size
// says, so the caller must supply a buffer large enough for the kind.
int SwapAtomData(void* data, int size, int kind) { return Swap(data, size, kind, INT_MAX); }

OSStatus FindAndSetAtomData(QTAtomContainer container, QTAtomType parentType, QTAtomType childType, int size,
                            void* data, int kind)
{
    QTAtom parent = 0;
    if (const OSErr err = FindOrMakeParent(container, parentType, parent))
        return err;
    // The caller's size bounds the record kinds too: nothing past its data is touched.
    if (const int status = Swap(data, size, kind, size))
        return status;
    // The result is held back so that the caller's bytes are restored even when the write fails.
    // The second swap undoes the first because each kind is its own inverse.
    const OSErr written = WriteChild(container, parent, childType, size, data);
    (void)Swap(data, size, kind, size);   // the same kind cannot fail twice
    return written;
}

OSStatus FindAndSetAtomDataFromHandle(QTAtomContainer container, QTAtomType parentType, QTAtomType childType,
                                      Handle data)
{
    QTAtom parent = 0;
    // The parent is looked up or made before the handle is checked, so it can exist even when the
    // handle is then refused.
    if (const OSErr err = FindOrMakeParent(container, parentType, parent))
        return err;
    if (!data || !IsHandleValid(data) || !*data)
        return paramErr;
    // The handle is locked because its contents are passed by address while the container may
    // allocate and move memory. The saved state is put back afterwards, so a handle that the
    // caller had locked stays locked.
    const SInt8 state = HGetState(data);
    HLock(data);
    const OSErr written = WriteChild(container, parent, childType, int(GetHandleSize(data)), *data);
    HSetState(data, state);
    return written;
}

OSStatus GetAtomData(QTAtomContainer container, QTAtomType parentType, QTAtomType childType, int capacity, void* buffer,
                     int kind)
{
    const QTAtom parent = FindParent(container, parentType);
    if (parentType != 0 && parent == 0)
        return paramErr;
    const QTAtom child = QTFindChildByID(container, parent, childType, 1, nullptr);
    if (child == 0)
        return paramErr;
    SInt32 copied = 0;
    // false asks for exactly capacity bytes and no fewer, so a child of another size gives an
    // error and nothing is converted.
    if (const OSErr err = QTCopyAtomDataToPtr(container, child, false, capacity, buffer, &copied))
        return err;
    // The number of bytes copied serves as both array size and limit, so the conversion stays
    // within what was written to the buffer.
    return Swap(buffer, copied, kind, copied);
}

Handle GetAtomDataAsHandle(QTAtomContainer container, QTAtomType parentType, QTAtomType childType)
{
    Handle copy = NewHandle(0);
    if (!copy)
        return nullptr;
    const QTAtom parent = FindParent(container, parentType);
    // Without the test for a missing parent, its 0 would be taken for the root, and a child of the
    // same type there would be returned by mistake.
    const QTAtom child = parentType != 0 && parent == 0 ? 0 : QTFindChildByID(container, parent, childType, 1, nullptr);
    if (child == 0 || QTCopyAtomDataToHandle(container, child, copy) != noErr) {
        DisposeHandle(copy);
        return nullptr;
    }
    return copy;
}

TimeRecord& ResetTimeRecord(TimeRecord& record)
{
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    return record;
}

OSStatus GetComponentVersionFromComponentResource(Component component, SInt16 resourceID, int& version)
{
    // Cleared first, so each error return also leaves a defined version.
    version = 0;
    if (!component)
        return kNullComponent;
    Handle resource = nullptr;
    const OSErr err = GetComponentResource(component, FourCC("thng"), resourceID, &resource);
    if (err != noErr) {
        // The handle is released on this path too, in case the call set it before it failed.
        if (resource)
            DisposeHandle(resource);
        return err;
    }
    if (!resource)
        return noErr;
    // A shorter resource is no error: the version just stays 0.
    if (GetHandleSize(resource) >= kVersionOffset + 4) {
        int32_t value;
        // Copied bytewise, so the address inside the handle need not be aligned for a 32-bit read.
        std::memcpy(&value, *resource + kVersionOffset, sizeof value);   // as the Component Manager gave it
        version = value;
    }
    DisposeHandle(resource);
    return noErr;
}

ComponentResult SetComponentProperty(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                     ComponentPropertyID propertyID, ByteCount size, ConstComponentValuePtr value)
{
    return QTSetComponentProperty(instance, propertyClass, propertyID, size, value);
}

ComponentResult GetComponentProperty(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                     ComponentPropertyID propertyID, ByteCount capacity, ComponentValuePtr buffer,
                                     ByteCount* sizeUsed)
{
    return QTGetComponentProperty(instance, propertyClass, propertyID, capacity, buffer, sizeUsed);
}

ComponentResult GetComponentPropertyInfo(ComponentInstance instance, ComponentPropertyClass propertyClass,
                                         ComponentPropertyID propertyID, ComponentValueType* type, ByteCount* size,
                                         UInt32* flags)
{
    return QTGetComponentPropertyInfo(instance, propertyClass, propertyID, type, size, flags);
}

}   // namespace UQTUtils
