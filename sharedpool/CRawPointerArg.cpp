/*
 * Turns a raw-pointer wire element into a local address for a stated byte count, choosing the
 * conversion by the element's tag, and writes such an argument back out.
 */
#include "sharedpool/CRawPointerArg.h"

#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxErrors.h"

void* CRawPointerArg::Resolve(uint64_t count) const
{
    if (!mElement)
        return nullptr;
    const uint32_t tag = MxTagOf(mElement);
    if (tag == kSharedRawPointerTag)
        return ReadSharedRawPointer(mElement).PeerAddress(count);
    if (tag == kSharedRegionRefTag) {
        const CSharedRegionRef ref = CSharedRegionRef::Read(mElement);
        const uint64_t size = ref.GetRegion().size;
        // Subtracting avoids an overflow in offset + count, and the first test keeps the
        // subtraction from wrapping. With size 100 and offset 90, count 10 passes and 11 throws.
        if (ref.GetOffset() > size || count > size - ref.GetOffset())
            MxThrowProtocolError();
        return UnmarshalRawPointer(mElement);
    }
    return nullptr;
}

bool CRawPointerArg::IsNull() const
{
    if (!mElement)
        return true;
    const uint32_t tag = MxTagOf(mElement);
    // These are the two tags Resolve accepts; keep both lists in step.
    return tag != kSharedRawPointerTag && tag != kSharedRegionRefTag;
}

void MxWire<CRawPointerArg>::Write(MxElement& container, const CRawPointerArg& value)
{
    if (value.Element()) {
        container.Append(value.Element());
        return;
    }
    const uint8_t zero = 0;
    container.Append(MxMakeTyped(kMxNullPointerType, &zero, 1));
}
