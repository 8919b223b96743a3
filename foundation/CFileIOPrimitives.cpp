/*
 * Carries out fork opens, closes, sizing and transfers with synchronous File Manager
 * parameter-block calls and throws any non-zero result as an LException. Each operation starts
 * from a zeroed block made by Block, fills in what its call needs and, except for closing, runs it
 * through Blocking. The instance holds no state, so the fork reference number is all that links
 * one call to the next.
 */
#include "foundation/CFileIOPrimitives.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Files.h>

#include <sys/resource.h>

#include <cstring>

namespace {

CHFSPlusFileIOPrimitives sInstance;

constexpr UniChar kResourceForkName[13] = {'R', 'E', 'S', 'O', 'U', 'R', 'C', 'E', '_', 'F', 'O', 'R', 'K'};

// A blocking File Manager call runs with the calling LX thread outside its exclusive group. A thread that
// may not leave its group (the main thread) or is no LX thread makes the call where it is.
template <class Call>
OSErr Blocking(Call call)
{
    // Records whether the push took place, because LXPopGroup may only undo a push that succeeded.
    const bool moved = LXGetCurrentThread() != nullptr && LXPushFreeGroup() == 0;
    OSErr e = call();
    if (moved)
        LXPopGroup();
    return e;
}

FSForkIOParam Block(SInt16 refNum)
{
    FSForkIOParam pb;
    std::memset(&pb, 0, sizeof pb);
    pb.forkRefNum = refNum;
    return pb;
}

} // namespace

CFileIOPrimitives* CFileIOPrimitives::GetInstance() { return &sInstance; }

void CHFSPlusFileIOPrimitives::SetForkSize(SInt16 refNum, SInt64 size)
{
    FSForkIOParam pb = Block(refNum);
    pb.positionMode = fsFromStart;
    pb.positionOffset = size;
    if (OSErr e = Blocking([&] { return PBSetForkSizeSync(&pb); }))
        ThrowLException(e);
}

SInt64 CHFSPlusFileIOPrimitives::GetForkSize(SInt16 refNum)
{
    FSForkIOParam pb = Block(refNum);
    if (OSErr e = Blocking([&] { return PBGetForkSizeSync(&pb); }))
        ThrowLException(e);
    return pb.positionOffset;
}

SInt16 CHFSPlusFileIOPrimitives::OpenFork(const TFSSpec& spec, SInt8 permission, bool resourceFork)
{
    FSRef ref = spec.MakeFSRef();
    FSForkIOParam pb = Block(0);
    pb.ref = &ref;
    // The length counts UTF-16 units and the name has no terminator, so 13 must match the array.
    // An empty name selects the data fork.
    pb.forkNameLength = resourceFork ? 13 : 0;
    pb.forkName = resourceFork ? kResourceForkName : nullptr;
    pb.permissions = permission;
    OSErr e = Blocking([&] { return PBOpenForkSync(&pb); });
    if (e == tmfoErr) {
        // Too many files open: raise the soft limit once, when the hard limit allows it.
        struct rlimit limit;
        // With a soft limit of 256 and a hard limit of 1024 the soft limit becomes 512. At 768 the
        // sum equals 1024, the test fails, and tmfoErr is thrown below.
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur + 256 < limit.rlim_max) {
            limit.rlim_cur += 256;
            if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
                e = Blocking([&] { return PBOpenForkSync(&pb); });
        }
    }
    if (e)
        ThrowLException(e);
    return pb.forkRefNum;
}

void CHFSPlusFileIOPrimitives::CloseFork(SInt16 refNum)
{
    FSForkIOParam pb = Block(refNum);
    if (OSErr e = PBCloseForkSync(&pb))
        ThrowLException(e);
}

void CHFSPlusFileIOPrimitives::ReadWrite(SInt16 refNum, void* buffer, SInt32 count, SInt64 position, bool write,
                                         bool cached)
{
    // Rejected before the cast to UInt32 below, which would turn -1 into a request for 4294967295
    // bytes.
    if (count < 0)
        ThrowLException(paramErr);
    if (count == 0)
        return;
    FSForkIOParam pb = Block(refNum);
    pb.buffer = static_cast<Ptr>(buffer);
    pb.requestCount = UInt32(count);
    // fsFromStart makes the position absolute, so a transfer does not depend on where the previous
    // one ended. The mask is a flag bit added to the mode, asking the File Manager to bypass its
    // cache.
    pb.positionMode = cached ? UInt16(fsFromStart) : UInt16(fsFromStart | kFSNoCacheMask);
    pb.positionOffset = position;
    if (OSErr e = Blocking([&] { return write ? PBWriteForkSync(&pb) : PBReadForkSync(&pb); }))
        ThrowLException(e);
}
