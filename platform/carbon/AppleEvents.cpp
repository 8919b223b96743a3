/*
 * Creates, reads, copies and disposes of Apple event descriptors whose data handle points to a
 * heap object holding bytes, child items and attributes. ae::Adopt is the step that registers such
 * an object as live and hands its ownership to a descriptor. The other calls go through Storage,
 * which checks the handle against that registry before its contents are read. Getters return a
 * registered copy of the stored item, so the caller owns each result and releases it with
 * AEDisposeDesc.
 */
#include <AE/AEDataModel.h>

#include "AEInternal.h"

#include <LiveObjectRegistry.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using Registry = TLiveObjectRegistry<OpaqueAEDataStorageType>;

bool IsContainer(DescType type) { return type == typeAEList || type == typeAERecord || type == typeAppleEvent; }
bool IsKeyed(DescType type) { return type == typeAERecord || type == typeAppleEvent; }

// The storage of a descriptor: null for a null descriptor; *status errAENotAEDesc when the handle is not
// one of ours.
const OpaqueAEDataStorageType* Storage(const AEDesc* desc, OSErr* status)
{
    *status = noErr;
    // A null descriptor pointer is an error, while a descriptor without a handle returns null with
    // noErr. Callers therefore test the status first and the pointer second.
    if (!desc) {
        *status = paramErr;
        return nullptr;
    }
    if (!desc->dataHandle)
        return nullptr;
    auto* data = Registry::Find(uint64_t(reinterpret_cast<uintptr_t>(desc->dataHandle)));
    if (!data)
        *status = errAENotAEDesc;
    return data;
}

// No conversion between types takes place: anything but the wildcard must equal the stored type,
// and callers answer a mismatch with errAECoercionFail.
bool TypeFits(DescType actual, DescType desired) { return desired == typeWildCard || desired == actual; }

OSErr CopyOut(DescType type, const OpaqueAEDataStorageType& data, AEDesc* result)
{
    try {
        ae::Adopt(type, std::make_unique<OpaqueAEDataStorageType>(data), result);
        return noErr;
    } catch (const std::bad_alloc&) {
        // A failed copy leaves the result a null descriptor, which can be disposed of harmlessly.
        AEInitializeDesc(result);
        return memFullErr;
    }
}

}   // namespace

namespace ae {

void Adopt(DescType type, std::unique_ptr<OpaqueAEDataStorageType> data, AEDesc* result)
{
    // Registration runs while the unique_ptr still owns the object, so if Add throws, the storage
    // is freed and the result is untouched.
    Registry::Add(data.get());
    result->descriptorType = type;
    result->dataHandle = data.release();
}

// Keeps keys unique in a keyed container. An item with a known key is replaced in place and keeps
// its position; a new key goes to the end.
void PutKeyed(std::vector<AEItem>& items, AEItem item)
{
    auto same = std::find_if(items.begin(), items.end(), [&](const AEItem& i) { return i.key == item.key; });
    if (same != items.end())
        *same = std::move(item);
    else
        items.push_back(std::move(item));
}

}   // namespace ae

void AEInitializeDesc(AEDesc* desc)
{
    if (desc) {
        desc->descriptorType = typeNull;
        desc->dataHandle = nullptr;
    }
}

OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result)
{
    if (!result)
        return paramErr;
    // From here on a failure leaves a null descriptor. A handle the result held before is
    // overwritten, not released.
    AEInitializeDesc(result);
    if (dataSize < 0 || (dataSize > 0 && !dataPtr))
        return paramErr;
    if (typeCode == typeNull)
        return noErr;
    if (IsContainer(typeCode) && dataSize > 0)
        return paramErr;   // no flattened form of containers here
    try {
        auto data = std::make_unique<OpaqueAEDataStorageType>();
        const auto* bytes = static_cast<const UInt8*>(dataPtr);
        // A null pointer gets this far only with size 0, where the range is empty.
        data->bytes.assign(bytes, bytes + dataSize);
        ae::Adopt(typeCode, std::move(data), result);
        return noErr;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
}

OSErr AEDisposeDesc(AEDesc* theAEDesc)
{
    OSErr status;
    const OpaqueAEDataStorageType* data = Storage(theAEDesc, &status);
    if (status != noErr)
        return status;
    // The storage is deleted only when the registry confirms that it removed the entry.
    if (data && Registry::Remove(data))
        delete data;
    AEInitializeDesc(theAEDesc);
    return noErr;
}

Size AEGetDescDataSize(const AEDesc* theAEDesc)
{
    OSErr status;
    const OpaqueAEDataStorageType* data = Storage(theAEDesc, &status);
    // Zero stands for an empty descriptor, a null one and an unknown handle alike; child items are
    // not counted.
    return data ? Size(data->bytes.size()) : 0;
}

OSErr AEGetDescData(const AEDesc* theAEDesc, void* dataPtr, Size maximumSize)
{
    OSErr status;
    const OpaqueAEDataStorageType* data = Storage(theAEDesc, &status);
    if (status != noErr)
        return status;
    if (maximumSize < 0 || (maximumSize > 0 && !dataPtr))
        return paramErr;
    if (data) {
        // A short buffer gets the first bytes and still noErr: 10 stored bytes and a maximum of 4
        // copy 4.
        const size_t n = std::min(size_t(maximumSize), data->bytes.size());
        if (n)
            std::memcpy(dataPtr, data->bytes.data(), n);
    }
    return noErr;
}

OSErr AECountItems(const AEDescList* theAEDescList, SInt32* theCount)
{
    OSErr status;
    const OpaqueAEDataStorageType* data = Storage(theAEDescList, &status);
    if (status != noErr)
        return status;
    if (!theCount)
        return paramErr;
    if (!data || !IsContainer(theAEDescList->descriptorType))
        return errAEWrongDataType;
    *theCount = SInt32(data->items.size());
    return noErr;
}

OSErr AEGetNthDesc(const AEDescList* theAEDescList, SInt32 index, DescType desiredType, AEKeyword* theAEKeyword,
                   AEDesc* result)
{
    OSErr status;
    const OpaqueAEDataStorageType* data = Storage(theAEDescList, &status);
    if (status != noErr)
        return status;
    if (!result)
        return paramErr;
    AEInitializeDesc(result);
    if (!data || !IsContainer(theAEDescList->descriptorType))
        return errAEWrongDataType;
    if (index < 1 || size_t(index) > data->items.size())
        return errAEIllegalIndex;
    // Indexes start at 1, so with three items 1 to 3 are accepted and index 3 reads items[2].
    const AEItem& item = data->items[size_t(index) - 1];
    if (!TypeFits(item.type, desiredType))
        return errAECoercionFail;
    if (theAEKeyword)
        *theAEKeyword = item.key;
    return CopyOut(item.type, item.data, result);
}

OSErr AEGetParamDesc(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType, AEDesc* result)
{
    OSErr status;
    const OpaqueAEDataStorageType* data = Storage(theAppleEvent, &status);
    if (status != noErr)
        return status;
    if (!result)
        return paramErr;
    AEInitializeDesc(result);
    if (!data || !IsKeyed(theAppleEvent->descriptorType))
        return errAEWrongDataType;
    for (const AEItem& item : data->items) {
        if (item.key != theAEKeyword)
            continue;
        // The first item with the key decides: a type mismatch ends the search.
        if (!TypeFits(item.type, desiredType))
            return errAECoercionFail;
        return CopyOut(item.type, item.data, result);
    }
    return errAEDescNotFound;
}

OSErr AEGetAttributePtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                        DescType* typeCode, void* dataPtr, Size maximumSize, Size* actualSize)
{
    OSErr status;
    const OpaqueAEDataStorageType* data = Storage(theAppleEvent, &status);
    if (status != noErr)
        return status;
    if (maximumSize < 0 || (maximumSize > 0 && !dataPtr))
        return paramErr;
    // Only an Apple event has attributes; a record is refused here although AEGetParamDesc accepts
    // it.
    if (!data || theAppleEvent->descriptorType != typeAppleEvent)
        return errAENotAppleEvent;
    for (const AEItem& item : data->attributes) {
        if (item.key != theAEKeyword)
            continue;
        if (!TypeFits(item.type, desiredType))
            return errAECoercionFail;
        const std::vector<UInt8>& bytes = item.data.bytes;
        const size_t n = std::min(size_t(maximumSize), bytes.size());
        if (n)
            std::memcpy(dataPtr, bytes.data(), n);
        if (typeCode)
            *typeCode = item.type;
        // The full size is reported even when the copy was cut: 12 stored bytes and a maximum of 4
        // copy 4 and report 12.
        if (actualSize)
            *actualSize = Size(bytes.size());
        return noErr;
    }
    return errAEDescNotFound;
}
