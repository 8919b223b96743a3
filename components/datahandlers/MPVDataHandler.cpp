/*
 * Serves reads directly from a memory range that a 12-byte data reference names. SetDataRef
 * decodes the record, checks the range and keeps address and length in the instance storage, which
 * the size, compare and get calls then consult. GetData checks bounds and liveness again before it
 * copies, because the storage holds only numbers and does not keep the block alive.
 */
#include "MPVDataHandler.h"

#include <cstdint>
#include <cstring>

namespace {

const UInt8* AddressOf(UInt32 address) { return reinterpret_cast<const UInt8*>(uintptr_t(address)); }

}   // namespace

bool MPVDataRef::FromHandle(Handle h, MPVDataRef* out)
{
    // The record is read as three words: a shorter handle would be read past its end.
    if (!DataHandlerFrame::HasContents(h) || GetHandleSize(h) < kSize)
        return false;
    UInt32 words[3];
    std::memcpy(words, *h, sizeof words);
    if (words[0] != kType)
        return false;
    // A null out checks the format alone, which is how ResolveDataRef and CanUseDataRef use it.
    // They accept a well-formed record even if its range is not live.
    if (out)
        *out = {words[1], SInt32(words[2])};
    return true;
}

Handle MPVDataRef::NewHandle() const
{
    Handle h = NewHandleClear(kSize);
    if (!h || !*h)
        return nullptr;
    const UInt32 words[3] = {kType, address, UInt32(length)};
    std::memcpy(*h, words, sizeof words);
    return h;
}

bool MPVDataRef::NamesLiveMemory() const
{
    // The sign of length is tested first, so the range check is reached only with a positive size.
    return address != 0 && length > 0 && IsLiveMemoryRange(AddressOf(address), length);
}

Component MPVDataHandler::Register()
{
    // The registration object is allocated once and never deleted, so no destructor runs for it at
    // process exit.
    static CDataHandlerRegistration& sRegistration = *new CDataHandlerRegistration;
    return sRegistration.Register(MPVDataRef::kType, &MPVDataHandler::Dispatch);
}

ComponentResult MPVDataHandler::Open(Storage, ComponentInstance self)
{
    return DataHandlerFrame::OpenHandleStorage<MPVDataHandlerStorage>(self);
}

ComponentResult MPVDataHandler::Close(Storage storage, ComponentInstance)
{
    return DataHandlerFrame::CloseHandleStorage(storage);
}

ComponentResult MPVDataHandler::SetDataRef(Storage storage, Handle dataRef)
{
    MPVDataRef ref;
    MPVDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
    if (!s || !DecodeDataRef(dataRef, &ref))
        return paramErr;
    // A record with address 0 or no positive length still replaces the stored one although the
    // caller gets paramErr, so the former stream is no longer served. A dead range returns before
    // the store and leaves the former stream in place.
    const bool usable = ref.address != 0 && ref.length > 0;
    if (usable && !ref.NamesLiveMemory())
        return paramErr;
    StoreDataRef(*s, ref);
    return usable ? ComponentResult(noErr) : ComponentResult(paramErr);
}

ComponentResult MPVDataHandler::GetDataRef(Storage storage, Handle* dataRef)
{
    if (!dataRef)
        return paramErr;
    *dataRef = nullptr;
    const MPVDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
    if (!s)
        return paramErr;
    *dataRef = NewDataRefHandle(StoredDataRef(*s));
    return *dataRef ? ComponentResult(noErr) : ComponentResult(paramErr);
}

ComponentResult MPVDataHandler::CompareDataRef(Storage storage, Handle dataRef, Boolean* equal)
{
    if (!equal)
        return paramErr;
    *equal = false;
    MPVDataRef ref;
    const MPVDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
    // An undecodable handle counts as different, not as an error, so callers must look at equal
    // and not at the result.
    if (s && DecodeDataRef(dataRef, &ref))
        *equal = StoredDataRef(*s) == ref;
    return noErr;
}

ComponentResult MPVDataHandler::ResolveDataRef(Storage, Handle dataRef, Boolean* wasChanged, Boolean)
{
    if (!DecodeDataRef(dataRef, nullptr))
        return paramErr;
    if (wasChanged)
        *wasChanged = false;
    return noErr;
}

ComponentResult MPVDataHandler::CanUseDataRef(Storage, Handle dataRef, SInt32* useFlags)
{
    if (!useFlags)
        return paramErr;
    *useFlags = 0;
    if (!DecodeDataRef(dataRef, nullptr))
        return paramErr;
    *useFlags = kDataHCanRead;
    return noErr;
}

// The remaining length is compared with count, so no sum can overflow: with length 100 and offset
// 90, a count of 10 passes and 11 is refused.
ComponentResult MPVDataHandler::GetData(Storage storage, Ptr destination, SInt64 offset, SInt32 count)
{
    const MPVDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
    // The whole 64-bit offset is checked: an offset past 4 GiB must not wrap into the stream.
    if (!s || !s->address || count < 0 || offset < 0 || offset > s->length || count > s->length - offset)
        return paramErr;
    // An empty read succeeds before destination and liveness are looked at, even at offset ==
    // length or with a null destination.
    if (count == 0)
        return noErr;
    const UInt8* from = AddressOf(s->address) + offset;
    // The block may have been released or made smaller since the reference was set.
    if (!destination || !IsLiveMemoryRange(from, count))
        return paramErr;
    std::memcpy(destination, from, size_t(count));
    return noErr;
}

ComponentResult MPVDataHandler::GetFileSize(Storage storage, SInt32* size)
{
    if (!size)
        return paramErr;
    const MPVDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
    *size = s && s->address ? s->length : 0;
    return noErr;
}

ComponentResult MPVDataHandler::GetFileSize64(Storage storage, wide* size)
{
    if (!size)
        return paramErr;
    SInt32 low = 0;
    // The result can be ignored: with a non-null pointer GetFileSize has no failing path.
    GetFileSize(storage, &low);
    *size = wide{UInt32(low), 0};
    return noErr;
}
