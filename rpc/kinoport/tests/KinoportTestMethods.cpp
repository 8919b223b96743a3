// Remote methods of the test build of Kinoport (the Kinoport-test program) only: they let the test
// parent show its pointers reaching Kinoport's own code. The production program does not contain them.

#include "sharedpool/CRawPointerArg.h"
#include "sharedpool/CSharedChunk.h"
#include "sharedpool/CSharedPool.h"
#include "sharedpool/CSharedRawPointer.h"
#include "sharedpool/CSharedRegionRef.h"

#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFNumber.h>

#include <cstdint>
#include <cstring>

namespace {

// FNV-1a, 64 bits: every byte and its position count.
uint64_t Fnv1a64(const uint8_t* bytes, uint64_t count)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < count; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

uint64_t ChecksumOf(const void* bytes, uint64_t count)
{
    if (!bytes)
        ThrowLException(-50);   // the null pointer, or memory that could not be had here
    return Fnv1a64(static_cast<const uint8_t*>(bytes), count);
}

/// The pool's typed pointer: count bytes in a chunk of the owner.
unsigned long long Checksum(const CSharedRawPointer& pointer, unsigned long long count)
{
    return ChecksumOf(pointer.PeerAddress(count), count);
}

/// Any raw-pointer element ('ShRP', 'vmAd' or the null form), as the media interfaces pass buffers.
unsigned long long ChecksumAt(const CRawPointerArg& pointer, unsigned long long count)
{
    return ChecksumOf(pointer.Resolve(count), count);
}

int AttachedChunks() { return int(SharedChunkAttachment::CountAttached()); }

/// Memory of the owner's default pool, written here: count bytes of the value, grown to twice the count
/// (the second half written too), then freed.
int FillFromDefaultPool(unsigned long long count, int value)
{
    auto* bytes = static_cast<uint8_t*>(SharedPoolMalloc(count));
    if (!bytes)
        ThrowLException(-108);
    std::memset(bytes, value, count);
    auto* grown = static_cast<uint8_t*>(SharedPoolRealloc(bytes, 2 * count));
    if (!grown)
        ThrowLException(-108);
    std::memset(grown + count, value + 1, count);
    SharedPoolFree(grown);
    return 0;
}

/// A block of the owner's, passed as a counted reference: its proxy fetches the block's pointer once.
unsigned long long ChecksumBlock(const MxCountedPointer& reference, unsigned long long count)
{
    const CSharedBlockPtr block = CSharedBlock::FromCountedPointer(reference);
    if (!block)
        ThrowLException(-50);
    return ChecksumOf(block->GetPointer().PeerAddress(count), count);
}

// One byte of every page: the memory is reached without being copied again.
unsigned long long SumPagesOf(const uint8_t* bytes, uint64_t count)
{
    unsigned long long sum = 0;
    for (uint64_t i = 0; i < count; i += 4096)
        sum += bytes[i];
    return sum;
}

/// Bytes passed in a chunk of the owner.
unsigned long long SumPages(const CSharedRawPointer& pointer, unsigned long long count)
{
    const auto* bytes = static_cast<const uint8_t*>(pointer.PeerAddress(count));
    if (!bytes)
        ThrowLException(-50);
    return SumPagesOf(bytes, count);
}

/// Bytes passed in the message itself (out of line beyond the inline limit).
unsigned long long SumDataPages(const MxAtomRef& data) { return SumPagesOf(data.Bytes(), data.Length()); }

/// A new array of the numbers 1 to n, the caller's to release.
QT64CFArrayRef NewNumberArray(int count)
{
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (int i = 1; i <= count; ++i) {
        CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &i);
        CFArrayAppendValue(array, number);
        CFRelease(number);
    }
    return QT64CFArrayRef(array);
}

/// The retain count of a live array (the reference is checked on the way in).
int RetainCount(QT64CFArrayRef array) { return array ? int(CFGetRetainCount(array.Get())) : 0; }

/// A handle whose master pointer is null, as an emptied or purged one has.
QT64Handle NewEmptyHandle() { return QT64Handle(::NewEmptyHandle()); }

const MxMethodRow kRows[] = {
    MxServe<&Checksum>(kMxStatic, "KinoportTest::Checksum",
                       {"unsigned long long", "const CSharedRawPointer &", "unsigned long long"}),
    MxServe<&ChecksumAt>(kMxStatic, "KinoportTest::ChecksumAt", {"unsigned long long", "void *", "unsigned long long"}),
    MxServe<&AttachedChunks>(kMxStatic, "KinoportTest::AttachedChunks", {"int"}),
    MxServe<&FillFromDefaultPool>(kMxStatic, "KinoportTest::FillFromDefaultPool", {"int", "unsigned long long", "int"}),
    MxServe<&ChecksumBlock>(kMxStatic, "KinoportTest::ChecksumBlock",
                            {"unsigned long long", "const CSharedBlockPtr &", "unsigned long long"}),
    MxServe<&SumPages>(kMxStatic, "KinoportTest::SumPages",
                       {"unsigned long long", "const CSharedRawPointer &", "unsigned long long"}),
    MxServe<&SumDataPages>(kMxStatic, "KinoportTest::SumDataPages", {"unsigned long long", "const MxAtom &"}),
    MxServe<&NewNumberArray>(kMxStatic, "KinoportTest::NewNumberArray", {"QT64CFArrayRef", "int"}),
    MxServe<&RetainCount>(kMxStatic, "KinoportTest::RetainCount", {"int", "QT64CFArrayRef"}),
    MxServe<&NewEmptyHandle>(kMxStatic, "KinoportTest::NewEmptyHandle", {"QT64Handle"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
