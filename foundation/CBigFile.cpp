/*
 * Reads and writes one open fork at 64-bit positions, passing the work to the shared
 * CFileIOPrimitives. OpenFork obtains the primitives and the fork reference, Primitives() hands
 * them to the operations and throws while no fork is open, and Close gives both up. The position
 * is kept in this object and passed with each transfer.
 */
#include "foundation/CBigFile.h"

#include "foundation/LException.h"

#include <CarbonCore/Files.h>

#include <cstring>

CBigFile::CBigFile(bool cached, bool resolveAliases) : mCached(cached) { mResolveAliases = resolveAliases; }

CBigFile::CBigFile(const TFSSpec& spec, bool resolveAliases) : mCached(true)
{
    mResolveAliases = resolveAliases;
    CFile::SetSpec(spec);
}

CBigFile::~CBigFile()
{
    try {
        // Virtual dispatch inside a destructor stops at this class, so an override of Close in a
        // derived class does not run here.
        Close();
    } catch (...) {
        // a close that fails during destruction has nobody to tell
    }
}

CFileIOPrimitives& CBigFile::Primitives() const
{
    if (!mPrimitives || mForkRef < 1)
        ThrowLException(rfNumErr);
    return *mPrimitives;
}

void CBigFile::Close()
{
    if (mForkRef < 1)
        return;
    SInt16 ref = mForkRef;
    // The members are cleared before the fork is closed, so if CloseFork throws, the object
    // already counts as closed and a second Close returns at once.
    mForkRef = 0;
    CFileIOPrimitives* primitives = mPrimitives;
    mPrimitives = nullptr;
    primitives->CloseFork(ref);
}

SInt16 CBigFile::OpenFork(SInt8 permission, bool resourceFork)
{
    if (IsOpen())
        Close();
    mPrimitives = CFileIOPrimitives::GetInstance();
    try {
        mForkRef = mPrimitives->OpenFork(mSpec, permission, resourceFork);
    } catch (...) {
        // mForkRef is still 0 or less here, so dropping the primitives leaves a consistently
        // closed file.
        mPrimitives = nullptr;
        throw;
    }
    mPosition = 0;
    mWritten = false;
    return mForkRef;
}

void CBigFile::SetSize(SInt64 size) { Primitives().SetForkSize(mForkRef, size); }
SInt64 CBigFile::GetSize() { return Primitives().GetForkSize(mForkRef); }
void CBigFile::AllocateSize(SInt64 size) { Primitives().AllocateSize(mForkRef, size); }

bool CBigFile::SetCached(bool cached)
{
    bool was = mCached;
    mCached = cached;
    return was;
}

SInt64 CBigFile::ReadAt(void* buffer, SInt32 count, SInt64 position)
{
    Primitives().ReadWrite(mForkRef, buffer, count, position, false, mCached);
    mPosition = position + count;
    return mPosition;
}

SInt64 CBigFile::ReadAtClamped(void* buffer, SInt32 count, SInt64 position, SInt64* actualCount)
{
    SInt64 size = GetSize();
    if (position > size)
        ThrowLException(paramErr);
    // With size 100, position 90 and count 50, the count becomes 10; at position 100 it becomes 0.
    if (count > size - position)
        count = SInt32(std::min<SInt64>(size - position, 2147483647));
    SInt64 result = ReadAt(buffer, count, position);
    if (actualCount)
        *actualCount = count;
    return result;
}

SInt64 CBigFile::WriteAt(const void* buffer, SInt32 count, SInt64 position)
{
    Primitives().ReadWrite(mForkRef, const_cast<void*>(buffer), count, position, true, mCached);
    mPosition = position + count;
    mWritten = true;
    return mPosition;
}

SInt16 CBigFile::ForkControl(SInt32 value, bool flag) { return Primitives().ForkControl(mForkRef, value, flag); }
SInt16 CBigFile::ForkReset() { return Primitives().ForkReset(mForkRef); }

void CBigFile::UpdateSpecFromOpenFork()
{
    if (mForkRef < 1)
        return;
    FSRef ref;
    FSForkCBInfoParam pb;
    // Zeroed fields tell the File Manager which optional results are not wanted.
    std::memset(&pb, 0, sizeof pb);
    pb.desiredRefNum = mForkRef;
    pb.ref = &ref;
    if (PBGetForkCBInfoSync(&pb) != noErr)
        return;
    try {
        mSpec = TFSSpec(ref);
    } catch (const LException&) {
        // the file cannot be described any more: keep the file specification
    }
}
