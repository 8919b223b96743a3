#pragma once
// A file with one open fork (data or resource), read and written at signed 64-bit positions through the
// process-wide CFileIOPrimitives. Its virtual operations are the interface that stream files override.

#include "foundation/CFile.h"
#include "foundation/CFileIOPrimitives.h"

class CBigFile : public CFile {
public:
    explicit CBigFile(bool cached = true, bool resolveAliases = false);
    explicit CBigFile(const TFSSpec& spec, bool resolveAliases = false);
    ~CBigFile() override;

    void Open(SInt8 permission) override { OpenFork(permission, false); }
    void Close() override;
    bool IsOpen() const override { return mForkRef > 0; }

    virtual void SetSize(SInt64 size);
    virtual SInt64 GetSize();
    virtual SInt64 SetPosition(SInt64 position) { return mPosition = position; }
    virtual SInt64 GetPosition() { return mPosition; }
    virtual void AllocateSize(SInt64 size);
    virtual SInt16 OpenResourceFork(SInt8 permission) { return OpenFork(permission, true); }
    /// Closes an open fork first; returns the fork reference.
    virtual SInt16 OpenFork(SInt8 permission, bool resourceFork);
    virtual bool WasWritten() { return mWritten; }
    /// Returns the previous value.
    virtual bool SetCached(bool cached);
    /// Moves the position to position + count; errors are thrown and leave the position unchanged.
    virtual SInt64 ReadAt(void* buffer, SInt32 count, SInt64 position);
    /// Never reads past the end: the count is cut to what remains; -50 for a position past the end.
    virtual SInt64 ReadAtClamped(void* buffer, SInt32 count, SInt64 position, SInt64* actualCount);
    virtual SInt64 WriteAt(const void* buffer, SInt32 count, SInt64 position);
    virtual SInt64 Read(void* buffer, SInt32 count) { return ReadAt(buffer, count, mPosition); }
    virtual SInt64 ReadClamped(void* buffer, SInt32 count, SInt64* actualCount)
    {
        return ReadAtClamped(buffer, count, GetPosition(), actualCount);
    }
    virtual SInt64 Write(const void* buffer, SInt32 count) { return WriteAt(buffer, count, mPosition); }
    virtual SInt16 ForkControl(SInt32 value, bool flag);
    virtual SInt16 ForkReset();
    /// The spec follows the open file after a rename or move; a failure changes nothing.
    virtual void UpdateSpecFromOpenFork();

    SInt16 GetForkRef() const { return mForkRef; }

protected:
    /// The primitives of an open fork; a closed file has none (-51, rfNumErr).
    CFileIOPrimitives& Primitives() const;

    CFileIOPrimitives* mPrimitives = nullptr;
    SInt16 mForkRef = 0;
    bool mCached;
    SInt64 mPosition = 0;
    bool mWritten = false;
};
