/*
 * Answers reads of a file that exists nowhere in storage: each call computes its bytes from the
 * pattern and size kept in the instance storage. No read position is kept, so reads may come in
 * any order. While the size is 0, every read of one or more bytes fails.
 */
#include "PatternDataHandler.h"

#include <algorithm>
#include <cstdint>

Component PatternDataHandler::Register()
{
    // Allocated once and never deleted, so no destructor runs on it at process exit.
    static CDataHandlerRegistration& sRegistration = *new CDataHandlerRegistration;
    return sRegistration.Register(PatternDataRef::kType, &PatternDataHandler::Dispatch);
}

ComponentResult PatternDataHandler::Open(Storage, ComponentInstance self)
{
    return DataHandlerFrame::OpenHandleStorage<PatternDataHandlerStorage>(self);
}

ComponentResult PatternDataHandler::Close(Storage storage, ComponentInstance)
{
    return DataHandlerFrame::CloseHandleStorage(storage);
}

ComponentResult PatternDataHandler::GetData(Storage storage, Ptr destination, SInt64 offset, SInt32 count)
{
    if (count <= 0)
        return noErr;
    const PatternDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
    // Compared against what remains, so that no offset near the top of the range can overflow.
    if (!s || !destination || offset < 0 || offset > s->size || count > s->size - offset)
        return paramErr;
    // Shifting puts the most significant byte first whatever the host's byte order: 0x11223344
    // gives 11 22 33 44.
    const UInt8 bytes[4] = {UInt8(s->pattern >> 24), UInt8(s->pattern >> 16), UInt8(s->pattern >> 8),
                            UInt8(s->pattern)};
    UInt8* out = reinterpret_cast<UInt8*>(destination);
    size_t remaining = size_t(count);
    // Offset 6 with count 7 starts at k = 2: two bytes finish that group, one whole group follows,
    // and the last copy writes one byte.
    size_t k = size_t(offset & 3);
    if (k != 0) {   // finish the group the offset falls in
        const size_t n = std::min(remaining, 4 - k);
        std::copy(bytes + k, bytes + k + n, out);
        out += n;
        remaining -= n;
    }
    for (; remaining >= 4; remaining -= 4, out += 4)
        std::copy(bytes, bytes + 4, out);
    std::copy(bytes, bytes + remaining, out);
    return noErr;
}

ComponentResult PatternDataHandler::GetFileSize(Storage storage, SInt32* size)
{
    if (!size)
        return paramErr;
    const PatternDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
    // Without storage the size is reported as 0 with noErr.
    const SInt64 v = s ? s->size : 0;
    *size = SInt32(std::clamp<SInt64>(v, INT32_MIN, INT32_MAX));
    return noErr;
}

ComponentResult PatternDataHandler::GetFileSize64(Storage storage, wide* size)
{
    if (!size)
        return paramErr;
    const PatternDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
    *size = DataHandlerFrame::WideOf(s ? s->size : 0);
    return noErr;
}
